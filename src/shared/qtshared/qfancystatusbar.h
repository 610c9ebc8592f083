// The dark bottom bar of the tool windows: numbered toggle buttons, each opening and closing
// one tool widget (at most one open at a time) and able to show a round badge with a number,
// and a small painted progress bar that fits into the same bar. GUI thread only.
#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QStatusBar>
#include <QToolButton>

class QLabel;

class QFancyToggleButton : public QToolButton
{
    Q_OBJECT
public:
    QFancyToggleButton(int id, const QString& text, QWidget* parent = nullptr);

    // A non-zero number shows the badge (at the next resize); 0 hides it.
    void setIconBadgeNumber(int number);
    int getIconBadgeNumber() const { return iconBadgeNumber; }
    QSize sizeHint() const override;

    QString idText;
    QString text;
    QLabel* badgeLabel;
    int iconBadgeNumber = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The badge follows the check state however it is set (also with signals blocked).
    void checkStateSet() override;
};

class QFancyStatusBar : public QStatusBar
{
    Q_OBJECT
public:
    explicit QFancyStatusBar(QWidget* parent = nullptr);

    // A new button for widget (not owned; may be null or be deleted later). The widget's
    // closed() signal, when
    // it has one, closes it through the bar.
    void addButton(int id, const QString& text, QWidget* widget);
    // Shows the button's widget, clears its badge and closes every other open widget; or
    // hides the button's widget.
    void showWidget(QFancyToggleButton* button, bool show);
    // Shows the widget at index without checking its button; other indexes are ignored.
    void openWidget(int index);
    // Other indexes are ignored.
    void setButtonBadgeNumber(int index, int number);

    QList<QFancyToggleButton*> buttons;
    // Guarded: a tool widget its owner deletes simply drops out of the bar's reach.
    QList<QPointer<QWidget>> widgets;

public slots:
    void buttonToggled(bool checked);
    void widgetClosed();

protected:
    // Makes the button addButton adds; a bar of another look makes its own kind.
    virtual QFancyToggleButton* newButton(int id, const QString& text);
    void paintEvent(QPaintEvent* event) override;
};

class QFancyProgressBar : public QFrame
{
    Q_OBJECT
public:
    explicit QFancyProgressBar(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // A value outside the new range becomes its minimum.
    void setRange(int minimum, int maximum);
    // Values outside minimum ... maximum are ignored.
    void setValue(int value);
    // The right end of the filled part for a bar width.
    int fillEnd(int width) const;

    int minimum = 0;
    int maximum = 100;
    int value = 0;
    // Paints the filled part red-orange instead of green (the owner repaints with update()).
    bool failed = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};
