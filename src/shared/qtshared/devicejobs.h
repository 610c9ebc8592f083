// What runs on a device, for every window of that device. A window that runs a job of its own
// on a device (a threshold scan, an equalization) reports the job's name and progress and its
// end; the device window shows them in its status bar, so that the user sees what the detector
// is busy with and how far it is, also when the job's own window is hidden.
//
// The plug-ins each carry their own copy of this library: the board they share is a plain
// object of the application, found by its name, and what changes on it reaches the watchers
// as its property events.
#pragma once

#include <QString>

#include <functional>

class QObject;

namespace zv {
class IDev;
}

namespace devicejobs {

// The name under which a device's job is reported: the device's full name.
QString keyOf(zv::IDev* device);

// Reports that job (a name a user reads: "Threshold scan", "Equalization") runs on the device
// and has come percent of the way (clamped to 0-100, shown in whole percent). Any thread: from
// another one the report is carried out on the GUI thread.
void report(const QString& device, const QString& job, double percent);
// The job that ran on the device has ended (done, failed or aborted). Any thread.
void end(const QString& device);

struct Job {
    QString name; // empty when nothing runs
    int percent = 0;
    bool running() const { return !name.isEmpty(); }
};
// The job reported for the device; GUI thread.
Job current(const QString& device);

// Calls changed on the GUI thread after each report and end for the device, as long as owner
// lives. GUI thread.
void watch(QObject* owner, const QString& device, std::function<void()> changed);

// "Threshold scan 45 %": a job's name with its progress in whole percent.
QString describe(const Job& job);

// One window's job on one device. It ends only a job it reported itself, once, at the latest
// when it goes with its window: a window that closes idle leaves another window's job on the
// device as it was, and one that closes while its job runs leaves no stale job behind. GUI
// thread (report and end themselves may be called from any thread).
class Reporter
{
public:
    Reporter() = default;
    explicit Reporter(zv::IDev* device) : mDevice(keyOf(device)) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter() { end(); }
    void setDevice(zv::IDev* device) { mDevice = keyOf(device); }
    void report(const QString& job, double percent)
    {
        mReported = true;
        devicejobs::report(mDevice, job, percent);
    }
    void end()
    {
        if (!mReported)
            return;
        mReported = false;
        devicejobs::end(mDevice);
    }

private:
    QString mDevice;
    bool mReported = false;
};

} // namespace devicejobs
