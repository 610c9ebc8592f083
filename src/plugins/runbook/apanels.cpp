#include "apanels.h"

#include "windowfit.h"

#include "widgetkit.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTabBar>

#include <cmath>

// Outside any namespace: the macro names a function of the global namespace.
void initDarkWidgetResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(atabwidgets);
        initKitResources();
        return true;
    }();
    (void)done;
}

namespace {

QColor baseColor(const QWidget* widget)
{
    return widget->palette().color(QPalette::Window);
}

// An outline whose corners are the two given pixels (QPainter adds the pen width to a
// rectangle's size, so the far corner is passed as the size).
void outline(QPainter& painter, int x1, int y1, int x2, int y2)
{
    painter.drawRect(x1, y1, x2 - x1, y2 - y1);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// QDarkStyle

QPalette QDarkStyle::palette()
{
    QPalette p;
    const QColor window(49, 52, 60);
    const QColor text(201, 203, 207);
    // setBrush without a group sets every colour group.
    p.setBrush(QPalette::Window, QBrush(window));
    p.setBrush(QPalette::WindowText, QBrush(text));
    p.setBrush(QPalette::Base, QBrush(QColor(23, 21, 27)));
    p.setBrush(QPalette::AlternateBase, QBrush(window));
    p.setBrush(QPalette::ToolTipBase, QBrush(text));
    p.setBrush(QPalette::ToolTipText, QBrush(text));
    p.setBrush(QPalette::Text, QBrush(text));
    p.setBrush(QPalette::Button, QBrush(window));
    p.setBrush(QPalette::ButtonText, QBrush(text));
    p.setBrush(QPalette::BrightText, QBrush(QColor(Qt::red)));
    p.setBrush(QPalette::Link, QBrush(QColor(42, 130, 218)));
    p.setBrush(QPalette::Highlight, QBrush(QColor(38, 64, 88)));
    p.setBrush(QPalette::HighlightedText, QBrush(QColor(Qt::white)));
    return p;
}

// ---------------------------------------------------------------------------------------------
// ASidePanel

ASidePanel::ASidePanel(QWidget* parent)
    : QWidget(parent)
{
    initDarkWidgetResources();
    setMouseTracking(true);
    scrollArea = new QScrollArea;
    content_ = new QWidget;
    scrollArea->setWidget(content_);
    scrollArea->setWidgetResizable(true);
    scrollArea->setStyleSheet(QStringLiteral("QScrollArea {background: rgb(23, 21, 27);} "));
    scrollArea->viewport()->setStyleSheet(QStringLiteral("background: rgb(23, 21, 27);"));
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto* column = new QVBoxLayout(content_);
    column->addStretch(1);
    column->setContentsMargins(0, 0, 1, 0);
    column->setSpacing(1);

    // The 10-pixel left margin is the handle strip.
    auto* row = new QHBoxLayout(this);
    row->addWidget(scrollArea);
    row->setSpacing(0);
    row->setContentsMargins(10, 0, 0, 0);
}

void ASidePanel::addPanel(QWidget* widget)
{
    auto* column = static_cast<QVBoxLayout*>(content_->layout());
    auto* panel = new QCollapsiblePanel;
    column->insertWidget(column->count() - 1, panel);
    panel->setWidget(widget);
}

void ASidePanel::setExpanded(bool expand)
{
    expanded = expand;
    // As wishes, so that the window's fit to a small screen neither widens a folded panel nor
    // holds an open one wider than the screen allows.
    if (!expand) {
        savedMinimumWidth = minimumWidth();
        setWishedMinimumSize(this, QSize(0, minimumHeight()));
    } else {
        setWishedMinimumSize(this, QSize(savedMinimumWidth, minimumHeight()));
    }
    for (QObject* child : children())
        if (child->isWidgetType())
            static_cast<QWidget*>(child)->setVisible(expand);
}

void ASidePanel::toggle(bool expand)
{
    setExpanded(expand);
}

void ASidePanel::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    const QColor base = baseColor(this);
    const int h = height();
    p.setPen(Qt::black);
    p.drawLine(0, 0, 0, h - 1);
    p.fillRect(QRect(1, 0, 9, h - 1), base.darker(140));
    p.drawLine(9, 0, 9, h - 1);
    p.setPen(base.darker(140).lighter(120));
    p.drawLine(1, 0, 1, h - 1);
    p.drawLine(8, 0, 8, h - 1);

    const int c = h / 2;
    handleRect = QRect(0, c - 20, 10, 40);
    p.fillRect(QRect(1, c - 20, 8, 40), hovered ? base.darker(200) : base.darker(160));
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    outline(p, 0, c - 20, 8, c + 19);
    p.setPen(base.darker(200));
    p.drawLine(1, c - 19, 1, c + 19);
    p.drawLine(2, c - 19, 2, c + 19);
    p.drawLine(2, c - 19, 8, c - 19);
    p.setPen(base.lighter(200));
    if (expanded) {
        p.drawLine(4, c - 2, 4, c + 2);
        p.drawLine(5, c - 1, 5, c + 1);
        p.drawLine(6, c, 7, c);
    } else {
        p.drawLine(7, c - 2, 7, c + 2);
        p.drawLine(6, c - 1, 6, c + 1);
        p.drawLine(4, c, 5, c);
    }
}

void ASidePanel::mousePressEvent(QMouseEvent*)
{
    if (!hovered)
        return;
    setExpanded(!expanded);
    hovered = false;
    update();
}

void ASidePanel::mouseReleaseEvent(QMouseEvent*) {}

void ASidePanel::mouseMoveEvent(QMouseEvent* event)
{
    const bool over = handleRect.contains(event->position().toPoint());
    if (over != hovered) {
        hovered = over;
        update();
    }
}

void ASidePanel::enterEvent(QEnterEvent*)
{
    update();
}

void ASidePanel::leaveEvent(QEvent*)
{
    hovered = false;
    update();
}

// ---------------------------------------------------------------------------------------------
// ABottomPanel

ABottomPanel::ABottomPanel(QWidget* parent)
    : QWidget(parent)
{
    setMouseTracking(true);
    QMargins m = contentsMargins();
    m.setTop(10);
    setContentsMargins(m);
}

void ABottomPanel::setExpanded(bool expand)
{
    expanded = expand;
    for (QObject* child : children())
        if (child->isWidgetType())
            static_cast<QWidget*>(child)->setVisible(expand);
}

void ABottomPanel::toggle(bool expand)
{
    setExpanded(expand);
}

void ABottomPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QColor base = baseColor(this);
    const int w = width();
    p.setPen(Qt::black);
    p.drawLine(0, 0, w, 0);
    p.fillRect(QRect(0, 1, w, 8), base.darker(140));
    p.drawLine(0, 9, w, 9);
    p.setPen(base.darker(140).lighter(120));
    p.drawLine(0, 1, w, 1);
    p.drawLine(0, 8, w, 8);

    const int c = w / 2;
    handleRect = QRect(c - 20, 0, 40, 10);
    p.fillRect(QRect(c - 20, 1, 40, 8), hovered ? base.darker(200) : base.darker(160));
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    outline(p, c - 20, 0, c + 19, 8);
    p.setPen(base.darker(200));
    p.drawLine(c - 19, 1, c + 19, 1);
    p.drawLine(c - 19, 2, c + 19, 2);
    p.drawLine(c - 19, 2, c - 19, 8);
    p.setPen(base.lighter(200));
    if (expanded) {
        p.drawLine(c - 2, 4, c + 2, 4);
        p.drawLine(c - 1, 5, c + 1, 5);
        p.drawLine(c, 6, c, 7);
    } else {
        p.drawLine(c - 2, 7, c + 2, 7);
        p.drawLine(c - 1, 6, c + 1, 6);
        p.drawLine(c, 4, c, 5);
    }
}

void ABottomPanel::mousePressEvent(QMouseEvent*)
{
    if (!hovered)
        return;
    setExpanded(!expanded);
    hovered = false;
    update();
}

void ABottomPanel::mouseReleaseEvent(QMouseEvent*) {}

void ABottomPanel::mouseMoveEvent(QMouseEvent* event)
{
    const bool over = handleRect.contains(event->position().toPoint());
    if (over != hovered) {
        hovered = over;
        update();
    }
}

void ABottomPanel::enterEvent(QEnterEvent*)
{
    update();
}

void ABottomPanel::leaveEvent(QEvent*)
{
    hovered = false;
    update();
}

// ---------------------------------------------------------------------------------------------
// QCollapsiblePanel

QCollapsiblePanel::QCollapsiblePanel(QWidget* parent)
    : QWidget(parent)
{
    initDarkWidgetResources();
    layout = new QVBoxLayout;
    // The top 23 pixels are the caption bar.
    layout->setContentsMargins(0, 23, 1, 1);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    setLayout(layout);
}

void QCollapsiblePanel::setWidget(QWidget* w)
{
    widget = w;
    if (w)
        layout->addWidget(w);
}

void QCollapsiblePanel::collapsePanel(bool collapse)
{
    collapsed = collapse;
    if (widget)
        widget->setVisible(!collapse);
}

void QCollapsiblePanel::paintEvent(QPaintEvent* event)
{
    {
        QPainter p(this);
        const int w = width();
        const QColor top(86, 87, 98);
        const QColor bottom(65, 67, 79);
        QLinearGradient gradient(w / 2, 0, w / 2, 23);
        gradient.setColorAt(0, top);
        gradient.setColorAt(1, bottom);
        p.fillRect(QRect(0, 0, w, 23), gradient);
        p.setPen(top.lighter(120));
        p.drawLine(0, 0, w, 0);
        p.setPen(bottom.darker(120));
        p.drawLine(0, 22, w, 22);
        p.setPen(QColor(198, 198, 198));
        p.drawText(QRect(5, 0, w - 23, 22), Qt::AlignLeft | Qt::AlignVCenter,
                   widget ? widget->windowTitle() : QString());
        p.drawPixmap(w - 15, 9,
                     QPixmap(collapsed ? QStringLiteral(":/atabwidgets/resources/down.png")
                                       : QStringLiteral(":/atabwidgets/resources/up.png")));
    }
    QWidget::paintEvent(event);
}

void QCollapsiblePanel::mouseReleaseEvent(QMouseEvent* event)
{
    if (!widget || event->position().y() > 25)
        return;
    collapsed = !collapsed;
    widget->setVisible(!collapsed);
    updateGeometry();
    update();
}

// ---------------------------------------------------------------------------------------------
// ATabWidget

QString ATabWidget::tabBarStyleSheet()
{
    return QStringLiteral(
        ".QTabBar { qproperty-drawBase: 0; border-bottom: 1px solid rgb(139, 155, 215); left: 15px; }"
        ".QTabBar:focus { border: 0px solid black; }"
        ".QTabBar::close-button  { image: url(:/atabwidgets/resources/closetab.png); background: transparent; }"
        ".QTabBar::close-button:hover { image: url(:/atabwidgets/resources/closetabh.png); background: "
        "transparent; }"
        ".QTabBar::close-button:pressed { image: url(:/atabwidgets/resources/closetabp.png); background: "
        "transparent; }"
        ".QTabBar::tab:top { color: white; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(103, "
        "129, 201), stop:1 rgb(67, 87, 148));border-left: 1px solid rgb(139, 155, 215); border-top: 1px solid "
        "rgb(139, 155, 215); border-right: 1px solid rgb(139, 155, 215); padding: 5px; border-top-left-radius: "
        "6px; border-top-right-radius: 6px;}"
        ".QTabBar::tab:top:!selected{color: #b1b1b1; background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
        "stop:0.5 rgb(62, 66, 80), stop:1 rgb(50, 52, 62)); border-bottom: 1px solid rgb(38, 38, 43); "
        "border-left: 1px solid rgb(38, 38, 43); border-top: 1px solid rgb(38, 38, 43); border-right: 1px solid "
        "rgb(38, 38, 43);border-top-left-radius: 6px; border-top-right-radius: 6px; margin-left: 1px; "
        "margin-right: 1px; margin-bottom: 1px; padding-top: 5px; padding-bottom: 3px; padding-left: 4px; "
        "padding-right: 4px;}"
        ".QTabBar::tab:top:!selected:hover { /*background-color: #48576b;*/ }"
        ".QTabBar::tab:bottom { color: #b1b1b1; border: 1px solid #4A4949; border-top: 1px transparent black; "
        "background-color: #302F2F; padding: 5px; border-bottom-left-radius: 2px; border-bottom-right-radius: "
        "2px; }"
        ".QTabBar::tab:bottom:!selected { color: #b1b1b1; background-color: #201F1F; border: 1px transparent "
        "#4A4949; border-top: 1px transparent #4A4949; border-bottom-left-radius: 0px; "
        "border-bottom-right-radius: 0px; }"
        ".QTabBar::tab:bottom:!selected:hover { background-color: #78879b; }");
}

QString ATabWidget::tabWidgetStyleSheet()
{
    return QStringLiteral(
        "ATabWidget{ border: 1px transparent; }"
        "ATabWidget::pane { border-radius: 0px; margin-top: -1px; border-top: 5px solid qlineargradient(x1:0, "
        "y1:0, x2:0, y2:1, stop:0 rgb(137, 184, 245), stop:0.2 rgb(71, 82, 148)); padding-top: 1px; }"
        "ATabWidget::tab-bar { border-bottom: 5px solid rgb(65, 95, 150); left: 10px; }");
}

ATabWidget::ATabWidget(QWidget* parent)
    : QTabWidget(parent)
{
    initDarkWidgetResources();
    tabBar()->setStyleSheet(tabBarStyleSheet());
    setStyleSheet(tabWidgetStyleSheet());
}

void ATabWidget::paintEvent(QPaintEvent* event)
{
    QTabWidget::paintEvent(event);
    QPainter p(this);
    const int t = tabBar()->height();
    p.setPen(QColor(18, 18, 18));
    p.drawLine(0, t + 4, width(), t + 4);
}

// ---------------------------------------------------------------------------------------------
// AToggleButton

AToggleButton::AToggleButton(int number, const QString& title_, QWidget* parent)
    : QFancyToggleButton(number, title_, parent)
{
    initDarkWidgetResources();
}

// ---------------------------------------------------------------------------------------------
// AStatusBar

AStatusBar::AStatusBar(QWidget* parent)
    : QFancyStatusBar(parent)
{
}

QFancyToggleButton* AStatusBar::newButton(int number, const QString& title)
{
    return new AToggleButton(number, title, this);
}

void AStatusBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QColor base = baseColor(this);
    const int w = width();
    p.fillRect(rect(), base.darker(140));
    p.setPen(QColor(44, 44, 44));
    p.drawLine(0, 0, w - 1, 0);
    p.setPen(base.lighter(150));
    p.drawLine(0, 1, w - 1, 1);
}
