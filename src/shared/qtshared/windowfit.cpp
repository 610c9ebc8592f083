#include "windowfit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QLayout>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// Set on the application once a filter is installed: every plug-in carries its own copy of
// this library, and one filter is enough.
constexpr const char* kInstalled = "zvWindowFitInstalled";

// The object name of the scroll area a window's content is moved into.
constexpr const char* kScrollName = "zvWindowFitScroll";

// A widget's wished minimum size (a QSize), set by setWishedMinimumSize.
constexpr const char* kWish = "zvWindowFitWish";

// Set on a shown window while a fit after its layouts' next passes is on its way.
constexpr const char* kPending = "zvWindowFitPending";

// One side: a length of at most room (at least 1) and at least the minimum where room allows;
// the start moved so that the length lies in [areaStart, areaStart + areaLength).
int fitLength(int length, int minimum, int room)
{
    room = std::max(room, 1);
    return std::max(std::min(length, room), std::min(minimum, room));
}

int fitStart(int start, int length, int areaStart, int areaLength)
{
    const int last = areaStart + areaLength - length;
    return std::max(areaStart, std::min(start, last));
}

// The available area of a window's screen: the screen under the window's centre (a window put
// back where it was on a larger screen may lie off every screen), else the one it is on. Empty
// without a screen.
QRect screenArea(const QWidget* window)
{
    QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
    if (!screen)
        screen = window->screen();
    return screen ? screen->availableGeometry() : QRect();
}

QMargins frameOf(const QWidget* window)
{
    // Known once the window system has framed the window. A system that frames it only after
    // it is mapped reports nothing at the first show; its window manager then keeps the frame
    // within the work area itself.
    return window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
}

QSize clientRoom(const QRect& area, const QMargins& frame)
{
    return QSize(std::max(area.width() - frame.left() - frame.right(), 1),
                 std::max(area.height() - frame.top() - frame.bottom(), 1));
}

bool minimumExceedsScreen(const QWidget* window)
{
    const QRect area = screenArea(window);
    if (area.isEmpty())
        return false;
    const QSize room = clientRoom(area, frameOf(window));
    return window->minimumWidth() > room.width() || window->minimumHeight() > room.height();
}

// The least size the window's content asks: its layout's (a main window's holds the menu,
// tool and status bars around the central widget), else its own hint.
QSize contentMinimum(const QWidget* window)
{
    if (QLayout* layout = window->layout())
        return layout->totalMinimumSize();
    return window->minimumSizeHint();
}

QScrollArea* makeScrollArea(QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(QString::fromLatin1(kScrollName));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    return scroll;
}

bool scrollLayout(QWidget* window);

// The status bar at the end of a top-to-bottom box layout, if that is what it ends with.
QStatusBar* statusBarAtEnd(QLayout* layout)
{
    auto* box = qobject_cast<QBoxLayout*>(layout);
    if (!box || box->direction() != QBoxLayout::TopToBottom || box->count() < 2)
        return nullptr;
    QLayoutItem* last = box->itemAt(box->count() - 1);
    return last && last->widget() ? qobject_cast<QStatusBar*>(last->widget()) : nullptr;
}

// A main window's central widget goes into a scroll area; its menu, tool and status bars and
// docks stay where they are. A central widget that ends in a status bar of its own keeps it
// below the scroll area, as a dialog does. False when there is nothing to move or it scrolls
// already.
bool scrollCentralWidget(QMainWindow* window)
{
    QWidget* central = window->centralWidget();
    if (!central || qobject_cast<QScrollArea*>(central))
        return false;
    if (statusBarAtEnd(central->layout()))
        return scrollLayout(central);
    const bool hidden = central->isHidden();
    window->takeCentralWidget();
    QScrollArea* scroll = makeScrollArea(window);
    scroll->setWidget(central);
    if (hidden)
        central->hide();
    window->setCentralWidget(scroll);
    return true;
}

// A dialog's or plain window's layout moves into an inner widget of a scroll area that takes
// its place. Its menu bar and a status bar at its end stay outside, at the top and the bottom.
bool scrollLayout(QWidget* window)
{
    QLayout* layout = window->layout();
    if (!layout)
        return false;
    QWidget* menuBar = layout->menuBar();
    if (menuBar)
        layout->setMenuBar(nullptr);
    QStatusBar* statusBar = statusBarAtEnd(layout);
    if (statusBar)
        layout->removeWidget(statusBar);
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("zvWindowFitContent"));
    // Takes the layout from the window and its widgets with it.
    inner->setLayout(layout);
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    if (menuBar)
        outer->setMenuBar(menuBar);
    QScrollArea* scroll = makeScrollArea(window);
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);
    if (statusBar)
        outer->addWidget(statusBar);
    return true;
}

// Lets the layouts inside the window take in changed minimums now: each pass of a nested
// layout asks its parent's for one more, so a few rounds reach the window.
void settleLayouts(QWidget* window)
{
    for (int round = 0; round < 8; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout* layout = window->layout())
        layout->activate();
}

// A minimum set on a widget of a page not shown (a tab's) still counts, as a stack lays out
// its pages at the largest one's minimum; the layouts above it learn of the change now, as a
// hidden widget's own pass would not tell them.
void setMinimumNow(QWidget* widget, const QSize& size, const QWidget* window)
{
    widget->setMinimumSize(size);
    for (QWidget* up = widget; up; up = up->parentWidget()) {
        up->updateGeometry();
        if (QLayout* layout = up->layout())
            layout->invalidate();
        if (up == window)
            break;
    }
}

// How deep the widget lies below the window.
int depthIn(const QWidget* widget, const QWidget* window)
{
    int depth = 0;
    for (const QWidget* up = widget; up && up != window; up = up->parentWidget())
        ++depth;
    return depth;
}

// The wished minimums of the window's widgets (those of pages not shown too) give way, each side by what the content
// asks beyond the room and at most down to the widget's least size, before anything scrolls:
// a picture readable at a size is still a picture below it, a control cut is not. The deepest
// first, so that a wish over a wish (a splitter over its picture) is judged on what its
// content asks once that gave way. A wish is the start of every fit, so a window moved to a
// larger screen gets its wished sizes back.
void giveWishesWay(QWidget* window, const QSize& room)
{
    QList<QWidget*> wishing;
    for (QWidget* widget : window->findChildren<QWidget*>())
        if (widget->property(kWish).isValid() && widget->window() == window)
            wishing << widget;
    if (wishing.isEmpty())
        return;
    std::stable_sort(wishing.begin(), wishing.end(), [window](const QWidget* a, const QWidget* b) {
        return depthIn(a, window) > depthIn(b, window);
    });
    bool reset = false;
    for (QWidget* widget : wishing) {
        const QSize wish = widget->property(kWish).toSize();
        if (widget->minimumSize() != wish) {
            setMinimumNow(widget, wish, window);
            reset = true;
        }
    }
    if (reset)
        settleLayouts(window);
    bool changed = true;
    // Again while a wish gave way: a wish lowered to its least size leaves the rest of the
    // excess to the wishes inside it.
    for (int pass = 0; pass < 4 && changed; ++pass) {
        changed = false;
        for (QWidget* widget : wishing) {
            const QSize excess = contentMinimum(window) - room;
            if (excess.width() <= 0 && excess.height() <= 0)
                return;
            const QSize least = widget->minimumSizeHint().expandedTo(QSize(0, 0));
            const QSize now = widget->minimumSize();
            const QSize lowered(
                excess.width() > 0 ? std::max(now.width() - excess.width(), std::min(least.width(), now.width()))
                                   : now.width(),
                excess.height() > 0 ? std::max(now.height() - excess.height(), std::min(least.height(), now.height()))
                                    : now.height());
            if (lowered == now)
                continue;
            setMinimumNow(widget, lowered, window);
            settleLayouts(window);
            changed = true;
        }
    }
}

// Moves the content of a window that cannot hold it on the screen into a scroll area, once,
// so that the window may be smaller than its content while each control keeps its size. The
// window's size grows by a scroll bar on the side that does not scroll, where the room allows.
void scrollContentBeyond(QWidget* window, const QSize& room)
{
    // Once: the scroll area stays the window's child for as long as it holds the content (a
    // central widget set anew takes its place, and may be moved in its turn).
    if (window->findChild<QScrollArea*>(QString::fromLatin1(kScrollName), Qt::FindDirectChildrenOnly))
        return;
    auto* main = qobject_cast<QMainWindow*>(window);
    if (main && main->centralWidget() &&
        main->centralWidget()->findChild<QScrollArea*>(QString::fromLatin1(kScrollName), Qt::FindDirectChildrenOnly))
        return;
    const QSize content = contentMinimum(window);
    const bool tall = content.height() > room.height();
    const bool wide = content.width() > room.width();
    if (!tall && !wide)
        return;
    if (!(main ? scrollCentralWidget(main) : scrollLayout(window)))
        return;
    // The window's minimum is now that of the scroll area, not of what it holds.
    settleLayouts(window);
    const int bar = window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window);
    QSize size = window->size();
    if (tall && !wide)
        size.rwidth() = std::max(size.width(), content.width() + bar);
    if (wide && !tall)
        size.rheight() = std::max(size.height(), content.height() + bar);
    size = size.boundedTo(room);
    if (size != window->size())
        window->resize(size);
}

class WindowFitFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The show event comes before the window system sees the window, so the size and
        // place set here are the first it shows; a spontaneous one (restored from an icon)
        // keeps what the user made of the window.
        if (event->type() == QEvent::Show && !event->spontaneous() && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow())
                fitWindowToScreen(widget);
        }
        // A shown window whose content raised its minimum beyond the screen (a tab shown for
        // the first time, a panel added) was grown by its layout past the screen's edge. It is
        // judged once what was shown has settled: a tab's own steps on its first show (a
        // minimum it sets once its layouts have placed it) come in the turns right after.
        if (event->type() == QEvent::Resize && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow() && widget->isVisible() && !widget->property(kPending).toBool() &&
                minimumExceedsScreen(widget)) {
                widget->setProperty(kPending, true);
                QTimer::singleShot(0, widget, [widget] {
                    widget->setProperty(kPending, QVariant());
                    settleLayouts(widget);
                    if (widget->isVisible() && minimumExceedsScreen(widget))
                        fitWindowToScreen(widget);
                });
            }
        }
        return false;
    }
};

} // namespace

QRect fitClientRect(const QRect& client, const QMargins& frame, const QSize& minimum, const QRect& area)
{
    if (area.isEmpty())
        return client;
    const int frameWidth = frame.left() + frame.right();
    const int frameHeight = frame.top() + frame.bottom();
    const int width = fitLength(client.width(), minimum.width(), area.width() - frameWidth);
    const int height = fitLength(client.height(), minimum.height(), area.height() - frameHeight);
    const int left = fitStart(client.x() - frame.left(), width + frameWidth, area.x(), area.width());
    const int top = fitStart(client.y() - frame.top(), height + frameHeight, area.y(), area.height());
    return QRect(left + frame.left(), top + frame.top(), width, height);
}

void fitWindowToScreen(QWidget* window)
{
    if (!window || !window->isWindow())
        return;
    switch (window->windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::Desktop:
    case Qt::ForeignWindow:
    case Qt::CoverWindow:
        // Qt places popups and tooltips on the screen itself.
        return;
    default:
        break;
    }
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))
        return;
    const QRect area = screenArea(window);
    if (area.isEmpty())
        return;
    const QMargins frame = frameOf(window);
    const QSize room = clientRoom(area, frame);
    // Judged on the minimums of what is shown now, not of what the layouts last passed on.
    settleLayouts(window);
    // Wishes give way first; content the screen still cannot hold scrolls rather than being
    // squeezed below its controls' sizes.
    giveWishesWay(window, room);
    scrollContentBeyond(window, room);
    const QRect now = window->geometry();
    // A minimum of the window's own that the screen cannot hold would keep the window larger
    // than the screen whatever size it is given: it gives way.
    const QSize minimum = window->minimumSize();
    // Each side on its own, so that the layout keeps setting the other.
    if (minimum.width() > room.width())
        window->setMinimumWidth(room.width());
    if (minimum.height() > room.height())
        window->setMinimumHeight(room.height());
    const QRect fitted = fitClientRect(now, frame, window->minimumSize(), area);
    if (fitted.size() != now.size())
        window->resize(fitted.size());
    // The position of a window is that of its frame.
    if (fitted.topLeft() != now.topLeft())
        window->move(fitted.topLeft() - QPoint(frame.left(), frame.top()));
}

QSize roomOnScreen(const QWidget* widget)
{
    if (!widget)
        return QSize();
    const QWidget* window = widget->window();
    const QRect area = screenArea(window);
    if (area.isEmpty())
        return QSize();
    const QSize room = clientRoom(area, frameOf(window));
    const QSize besides = window->size() - widget->size();
    return QSize(std::max(room.width() - besides.width(), 0), std::max(room.height() - besides.height(), 0));
}

void setWishedMinimumSize(QWidget* widget, const QSize& size)
{
    if (!widget)
        return;
    widget->setProperty(kWish, size);
    widget->setMinimumSize(size);
}

void installWindowFit(QApplication* application)
{
    if (!application || application->property(kInstalled).toBool())
        return;
    application->setProperty(kInstalled, true);
    auto* filter = new WindowFitFilter(application);
    filter->setObjectName(QStringLiteral("zvWindowFit"));
    application->installEventFilter(filter);
}
