#include "windowretire.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QDialog>
#include <QWidget>

#include <chrono>
#include <list>
#include <thread>
#include <utility>

#include "jobdevicehold.h"
#include "windowend.h"

namespace PluginAssaykit {

namespace {
// The windows handed to retireWindow and not deleted yet (GUI thread), for the plug-in's close.
struct Retiring {
    QPointer<QWidget> window;
    std::function<bool()> busy;
};
std::list<Retiring>& retiringWindows()
{
    static std::list<Retiring> list;
    return list;
}
} // namespace

bool belongsTo(const QWidget* w, const QWidget* owner)
{
    for (const QWidget* p = w; p; p = p->parentWidget())
        if (p == owner)
            return true;
    return false;
}

namespace {

QWidget* openModalOf(QWidget* window)
{
    QWidget* top = QApplication::activeModalWidget();
    if (top && top != window && top->isVisible() && belongsTo(top, window))
        return top;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != window && w->isVisible() && w->isModal() && belongsTo(w, window))
            return w;
    return nullptr;
}

} // namespace

int closeModalDialogsOf(QWidget* window)
{
    if (!window)
        return 0;
    int closed = 0;
    // Bounded: a window that refuses to close is hidden, so each round removes one.
    for (int round = 0; round < 64; ++round) {
        QWidget* w = openModalOf(window);
        if (!w)
            break;
        zvwin::closeModalWindow(w);
        ++closed;
    }
    return closed;
}

namespace {

void deleteWhenIdle(QWidget* window, std::function<bool()> busy)
{
    // A modal window of another (a box over the window's own dialog) keeps the slot that
    // opened the dialog on the stack below its loop: the deletion waits until none is open,
    // and until the window's job has ended (the GUI thread never waits for it).
    zvwin::whenNoModalWindow(window, [window, busy] {
        if (busy && busy()) {
            QTimer::singleShot(zvwin::kModalPollMs, window, [window, busy] { deleteWhenIdle(window, busy); });
            return;
        }
        window->deleteLater();
    });
}

} // namespace

void retireWindow(QWidget* window, std::function<bool()> busy)
{
    if (!window)
        return;
    closeModalDialogsOf(window);
    window->hide();
    auto& list = retiringWindows();
    list.remove_if([](const Retiring& r) { return r.window.isNull(); });
    list.push_back({QPointer<QWidget>(window), busy});
    deleteWhenIdle(window, std::move(busy));
}

void buildRetiredWindows() { retiringWindows(); }

bool endRetiredWindows(int boundMs, const void* anchor)
{
    auto& list = retiringWindows();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        for (auto it = list.begin(); it != list.end();) {
            if (!it->window) {
                it = list.erase(it);
            } else if (!(it->busy && it->busy())) {
                QWidget* window = it->window.data();
                it = list.erase(it);
                // Once: a deletion already handed to the event loop is taken back first.
                QCoreApplication::removePostedEvents(window, QEvent::DeferredDelete);
                delete window;
            } else {
                ++it;
            }
        }
        if (list.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (list.empty())
        return true;
    // Windows whose jobs still run stay, and so does the code their timers and destructors
    // run; they go (or not) with the process.
    zvwin::keepLibraryLoaded(anchor);
    list.clear();
    return false;
}

namespace {

class RetireOnClose : public QObject
{
public:
    RetireOnClose(QWidget* window, std::function<bool()> busy) : QObject(window), mBusy(std::move(busy)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close && watched == parent() && !mRetiring) {
            // The window's own close handling runs first: only a close it accepted retires it,
            // from the event loop rather than from within the close.
            QPointer<QWidget> window(static_cast<QWidget*>(watched));
            QTimer::singleShot(0, this, [this, window] {
                if (window && !window->isVisible() && !mRetiring) {
                    mRetiring = true;
                    retireWindow(window, mBusy);
                }
            });
        }
        return false;
    }

private:
    std::function<bool()> mBusy;
    bool mRetiring = false;
};

} // namespace

void retireOnClose(QWidget* window, std::function<bool()> busy)
{
    if (!window)
        return;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->installEventFilter(new RetireOnClose(window, std::move(busy)));
}

} // namespace PluginAssaykit
