#include "windowretire.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QDialog>
#include <QWidget>

#include "windowend.h"

namespace PluginAssaykit {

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
    deleteWhenIdle(window, std::move(busy));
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
