/*
 * Stores each device's job as a dynamic property of one child object of the application, holding a
 * list of job name and whole percent. report and end write that property on the GUI thread, and
 * current reads it back. watch adds an event filter whose callback runs when the property changes,
 * so reporters and watchers meet only through the name propertyOf builds. Without an application
 * object, nothing is stored or watched.
 */
#include "devicejobs.h"

#include <QCoreApplication>
#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <utility>

#include "zv/IDev.h"

namespace {

constexpr const char* kBoardName = "zvDeviceJobs";

QByteArray propertyOf(const QString& device) { return "job:" + device.toUtf8(); }

// The application's board; made by whoever needs it first. GUI thread.
QObject* board()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    if (QObject* found = app->findChild<QObject*>(QLatin1String(kBoardName), Qt::FindDirectChildrenOnly))
        return found;
    auto* made = new QObject(app);
    made->setObjectName(QLatin1String(kBoardName));
    return made;
}

// Runs set on the GUI thread: at once there, queued from any other thread.
void onGuiThread(std::function<void()> set)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // On the GUI thread the change, watcher callbacks included, is finished on return; from
    // elsewhere it waits for the event loop.
    if (QThread::currentThread() == app->thread())
        set();
    else
        QMetaObject::invokeMethod(app, std::move(set), Qt::QueuedConnection);
}

int wholePercent(double percent)
{
    if (!std::isfinite(percent))
        return 0;
    // Rounds down, so 99.9 gives 99 and 100 appears only once it is reached.
    return std::clamp(int(std::floor(percent)), 0, 100);
}

// Being a child of owner, it dies with it, and Qt then drops the filter from the board.
class Watcher : public QObject {
public:
    Watcher(QObject* owner, QByteArray property, std::function<void()> changed)
        : QObject(owner), mProperty(std::move(property)), mChanged(std::move(changed))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::DynamicPropertyChange &&
            static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == mProperty && mChanged)
            mChanged();
        // Not consumed, so the filters of other watchers see the event too.
        return false;
    }

private:
    QByteArray mProperty;
    std::function<void()> mChanged;
};

} // namespace

namespace devicejobs {

QString keyOf(zv::IDev* device) { return device ? QString::fromStdString(device->fullName()) : QString(); }

void report(const QString& device, const QString& job, double percent)
{
    const int whole = wholePercent(percent);
    // Captures copies, since a queued call can run after the caller's strings are gone.
    onGuiThread([device, job, whole] {
        if (QObject* b = board())
            b->setProperty(propertyOf(device), QVariantList{job, whole});
    });
}

void end(const QString& device)
{
    onGuiThread([device] {
        if (QObject* b = board())
            b->setProperty(propertyOf(device), QVariant());
    });
}

Job current(const QString& device)
{
    Job job;
    QObject* b = board();
    if (!b)
        return job;
    const QVariantList value = b->property(propertyOf(device)).toList();
    // A removed or never set property gives an empty list, leaving the job not running.
    if (value.size() == 2) {
        job.name = value[0].toString();
        job.percent = value[1].toInt();
    }
    return job;
}

void watch(QObject* owner, const QString& device, std::function<void()> changed)
{
    QObject* b = board();
    if (!b || !owner)
        return;
    b->installEventFilter(new Watcher(owner, propertyOf(device), std::move(changed)));
}

QString describe(const Job& job)
{
    return job.running() ? QStringLiteral("%1 %2 %").arg(job.name).arg(job.percent) : QString();
}

} // namespace devicejobs
