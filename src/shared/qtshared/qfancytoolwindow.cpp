/*
 * Stacks a title bar above a content widget and draws the thin separators between panes. Both tool
 * window constructors create the children first and then share initialize(), which lays them out
 * and routes the close button's click through onCloseButtonClicked() to the closed() signal. The
 * splitter supplies its own handle class through createHandle(); that handle separates the area it
 * shows from the area that takes the mouse.
 */
#include "qfancytoolwindow.h"

#include "widgetkit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

QFancyToolWindowTitle::QFancyToolWindowTitle(const QString& title, QWidget* parent)
    : QFrame(parent), titleLabel(new QLabel(title, this)), closeButton(new QToolButton(this))
{
    initKitResources();
    // Ignoring the width hint keeps a long title from widening the window; the label is cut off
    // instead.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMaximumHeight(21);
    titleLabel->setStyleSheet(QStringLiteral("color: white;"));
    closeButton->setMaximumSize(20, 20);
    closeButton->setStyleSheet(QStringLiteral(
        "QToolButton { border: none; background: url(:/qfancytoolwindow/button_close.png) top center no-repeat; "
        "padding-left: 6px; }QToolButton:hover { background-color: rgb(103, 103, 103); }QToolButton:pressed { "
        "background-color: rgb(59, 59, 59); }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 2, 0, 2);
    layout->setSpacing(0);
    layout->addWidget(titleLabel, 1);
    layout->addWidget(closeButton);
}

void QFancyToolWindowTitle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintDarkBar(painter, width(), height(), true);
}

QFancyToolWindow::QFancyToolWindow(QWidget* parent)
    : QWidget(parent), title(new QFancyToolWindowTitle(QString(), this)), contentWidget(new QWidget(this))
{
    initialize();
}

QFancyToolWindow::QFancyToolWindow(const QString& titleText, QWidget* content, bool visible, QWidget* parent)
    : QWidget(parent), title(new QFancyToolWindowTitle(titleText, this)),
      contentWidget(content ? content : new QWidget(this))
{
    initialize();
    if (!visible)
        hide();
}

void QFancyToolWindow::initialize()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(title);
    // The layout reparents a caller's content to this window, which from then on deletes it.
    layout->addWidget(contentWidget, 1);
    connect(title->closeButton, &QToolButton::clicked, this, &QFancyToolWindow::onCloseButtonClicked);
}

void QFancyToolWindow::onCloseButtonClicked()
{
    emit closed();
}

QMiniSplitter::QMiniSplitter(QWidget* parent) : QSplitter(parent)
{
    setup();
}

QMiniSplitter::QMiniSplitter(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent)
{
    setup();
}

void QMiniSplitter::setup()
{
    setHandleWidth(1);
    setChildrenCollapsible(false);
    setProperty("minisplitter", true);
}

QSplitterHandle* QMiniSplitter::createHandle()
{
    return new QMiniSplitterHandle(orientation(), this);
}

QMiniSplitterHandle::QMiniSplitterHandle(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent)
{
    setMask(contentsRect());
    // Without this attribute the mask would clip mouse events too, leaving a single pixel to grab.
    setAttribute(Qt::WA_MouseNoMask, true);
}

void QMiniSplitterHandle::resizeEvent(QResizeEvent* event)
{
    // QSplitter positions a handle by its contents rectangle, so two pixels of margin on either
    // side of the one-pixel line make a grab area of five, overlapping the neighbouring panes. The
    // mask has to follow, since it is taken from these margins.
    if (orientation() == Qt::Horizontal)
        setContentsMargins(2, 0, 2, 0);
    else
        setContentsMargins(0, 2, 0, 2);
    setMask(contentsRect());
    QSplitterHandle::resizeEvent(event);
}

void QMiniSplitterHandle::paintEvent(QPaintEvent*) {}

void QVLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QColor(60, 60, 60));
    // Line ends are inclusive: a height of 20 fills rows 0 to 19.
    painter.drawLine(0, 0, 0, height() - 1);
    painter.setPen(QColor(110, 110, 110));
    painter.drawLine(1, 0, 1, height() - 1);
}
