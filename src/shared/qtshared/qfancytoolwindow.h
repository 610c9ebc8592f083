// Window parts the GUI plug-ins assemble their windows from: a tool window with a dark title
// bar and a close button, a splitter with one-pixel handles and a two-tone separator line.
// GUI thread only.
#pragma once

#include <QFrame>
#include <QSplitter>
#include <QSplitterHandle>
#include <QWidget>

class QLabel;
class QToolButton;

class QFancyToolWindowTitle : public QFrame
{
    Q_OBJECT
public:
    explicit QFancyToolWindowTitle(const QString& title, QWidget* parent = nullptr);

    QLabel* titleLabel;
    QToolButton* closeButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class QFancyToolWindow : public QWidget
{
    Q_OBJECT
public:
    // An empty content widget and an empty title.
    explicit QFancyToolWindow(QWidget* parent = nullptr);
    // content becomes a child of the window; the window starts hidden unless visible.
    QFancyToolWindow(const QString& title, QWidget* content, bool visible, QWidget* parent = nullptr);

    QFancyToolWindowTitle* title;
    QWidget* contentWidget;

signals:
    // The close button was clicked; the window stays visible until its owner hides it.
    void closed();

public slots:
    void onCloseButtonClicked();

private:
    void initialize();
};

class QMiniSplitter : public QSplitter
{
    Q_OBJECT
public:
    explicit QMiniSplitter(QWidget* parent = nullptr);
    explicit QMiniSplitter(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    QSplitterHandle* createHandle() override;

private:
    void setup();
};

// Takes mouse events over a few pixels around its one-pixel line, and paints nothing.
class QMiniSplitterHandle : public QSplitterHandle
{
    Q_OBJECT
public:
    QMiniSplitterHandle(Qt::Orientation orientation, QSplitter* parent);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class QVLine : public QWidget
{
    Q_OBJECT
public:
    explicit QVLine(QWidget* parent = nullptr) : QWidget(parent) {}
    QSize sizeHint() const override { return {2, 20}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};
