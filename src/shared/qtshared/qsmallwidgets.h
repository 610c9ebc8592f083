// Small widgets of the GUI plug-ins: a collapsible section header, a clickable label, a line
// edit that reports focus, a line edit for floating-point numbers with a range check, a spin
// box limited to a set of numbers, scroll areas that size themselves to their content and a
// bar of mutually exclusive buttons. GUI thread only.
#pragma once

#include <QDoubleValidator>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPixmap>
#include <QScrollArea>
#include <QSpinBox>
#include <QWidget>

class QHBoxLayout;
class QToolButton;

// A header of a section: a click folds away the first other widget of its parent (the
// section) and limits the parent's height, a second click restores both.
class QLabelWithIcon : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    explicit QLabelWithIcon(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    QString text() const;

    QPixmap openPixmap;
    QPixmap closedPixmap;
    QLabel* textLabel;
    QLabel* iconLabel;
    QLabel* rightIconLabel;
    QWidget* sectionWidget = nullptr;
    bool open = true;
    int savedMaxHeight = -1;

signals:
    void openStateChanged(bool open);
    void rightIconClicked();

public slots:
    void setText(const QString& text);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class QClickableLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class QFocusLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

signals:
    void focused(bool hasFocus);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// Accepts numbers within its range and says so in a tool tip when a keystroke would leave it.
class MyDoubleValidator : public QDoubleValidator
{
    Q_OBJECT
public:
    MyDoubleValidator(double bottom, double top, int decimals, QLineEdit* lineEdit);
    State validate(QString& input, int& position) const override;

    QLineEdit* lineEdit;

private:
    // Whether more digits typed after input (a whole number) can reach the range.
    bool canGrowIntoRange(const QString& input, double value) const;
};

class QDoubleLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit QDoubleLineEdit(QWidget* parent = nullptr);
    // The text as a number, a comma taken as the decimal point; 0 when it is none.
    double value() const;

    MyDoubleValidator* validator;
};

// Steps through a given list of numbers instead of counting.
class QSetSpinBox : public QSpinBox
{
    Q_OBJECT
public:
    explicit QSetSpinBox(QWidget* parent = nullptr);
    // The stepping order; the spin box's own range is left as it is.
    void setNumberSet(const QList<int>& numbers);
    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& position) const override;

    QList<int> numberSet;
};

// Scrolls sideways and is exactly as high as its content (plus the scroll bar when shown).
class QHorizontalScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    using QScrollArea::QScrollArea;
    QSize minimumSizeHint() const override;
    int getMinHeight() const;
};

// A row of checkable buttons of which exactly one is checked.
class QSwitchableButtonBar : public QWidget
{
    Q_OBJECT
public:
    explicit QSwitchableButtonBar(QWidget* parent = nullptr);
    // A new button at the end; the first one starts checked (without a signal).
    void addButton(const QString& text);

    QList<QToolButton*> switchButtons;
    QHBoxLayout* layout;
    int currentIndex = 0;

signals:
    void sigButtonChange(int index);

public slots:
    void onButtonClick(bool checked);
};

// Never grows beyond the size that shows its whole content.
class QAdjustingScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    using QScrollArea::QScrollArea;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
