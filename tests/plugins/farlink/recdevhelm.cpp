/*
 * Stands in for the device-control plug-in: the core loads it through zvGetPlugin and reaches the
 * IDevhelm calls through privateInterface. Those calls append a line to a journal that the test
 * drains, and mostly just answer 0. Once setRun has given a frame count, startInFolder also runs a
 * real acquisition on a worker thread, whose end waitForRun awaits. The server's calls, the test's
 * settings and the worker share one mutex, and onClose joins the worker.
 */
#include "recdevhelm.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "heldfolder.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IZvPlugin.h"

namespace {

// Gives "?" for a null device, a failed query or a missing name, so journalling a call never fails
// on its device.
std::string nameOf(zv::IDev* dev)
{
    zv::_DevInfo info{};
    if (!dev || dev->deviceInfo(&info) != 0 || !info.name)
        return "?";
    return info.name;
}

class Recorder final : public RecordingDevhelm, public zv::IZvPlugin {
public:
    // zv::IZvPlugin
    int initialize(zv::IZarvo*) override { return 0; }
    int onStart() override { return 0; }
    int onClose() override
    {
        // A std::thread destroyed while joinable terminates the process, so a run still going is
        // waited for here, not cut short.
        if (worker.joinable())
            worker.join();
        return 0;
    }
    const char* name() const override { return "devhelm"; }
    const char* description() const override { return "Recording device control"; }
    // The cast fixes which base is handed out: the test casts the result back to IDevhelm before
    // looking for RecordingDevhelm.
    zv::IObject* privateInterface() override { return static_cast<IDevhelm*>(this); }

    // zv::IObject
    uint32_t getObjectID() override { return IDevhelm::OBJECT_ID; }
    const char* getObjectName() override { return "DevhelmInterface"; }

    // IDevhelm
    int showFrame(zv::IDev* dev, zv::IMpxFrame*) override { return add("showFrame " + nameOf(dev)); }
    int setOutputFile(zv::IDev* dev, const char* file, bool on) override
    {
        return add("setOutputFile " + nameOf(dev) + " " + file + " " + (on ? "1" : "0"));
    }
    int setAcqParams(zv::IDev* dev, int, double) override { return add("setAcqParams " + nameOf(dev)); }
    int setAcqType(zv::IDev* dev, int) override { return add("setAcqType " + nameOf(dev)); }
    int setRepeat(zv::IDev* dev, int, bool) override { return add("setRepeat " + nameOf(dev)); }
    int start(zv::IDev* dev) override { return add("start " + nameOf(dev)); }
    int stop(zv::IDev* dev) override { return add("stop " + nameOf(dev)); }
    bool isRunning(zv::IDev* dev) override
    {
        // Journalled before the lock is taken, since add locks the same non-recursive mutex.
        add("isRunning " + nameOf(dev));
        std::lock_guard<std::mutex> hold(lock);
        return running || runGoing;
    }
    int setColorMap(zv::IDev* dev, int) override { return add("setColorMap " + nameOf(dev)); }
    int setRange(zv::IDev* dev, double, double) override { return add("setRange " + nameOf(dev)); }
    int setWindowAll(zv::IDev* dev, int) override { return add("setWindowAll " + nameOf(dev)); }
    int setCurrentSubFrame(zv::IDev* dev, int) override { return add("setCurrentSubFrame " + nameOf(dev)); }
    int setAcqMode(zv::IDev* dev, int) override { return add("setAcqMode " + nameOf(dev)); }
    int setRepeatFileParams(zv::IDev* dev, unsigned, int) override { return add("setRepeatFileParams " + nameOf(dev)); }
    int setOutputFlags(zv::IDev* dev, unsigned) override { return add("setOutputFlags " + nameOf(dev)); }
    int setRefreshParams(zv::IDev* dev, bool, bool) override { return add("setRefreshParams " + nameOf(dev)); }
    int lastAcqResult(zv::IDev* dev) override { return add("lastAcqResult " + nameOf(dev)); }
    int show(bool) override { return add("show"); }
    int startUnattended(zv::IDev* dev) override
    {
        // Journalled as "start", like the other two ways to start and even when refused, so a
        // journal's "start M2" counts attempts.
        add("start " + nameOf(dev));
        std::lock_guard<std::mutex> hold(lock);
        return refusal;
    }
    int startInFolder(zv::IDev* dev, int folder, const char* file) override
    {
        add("start " + nameOf(dev));
        auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
        std::unique_lock<std::mutex> hold(lock);
        if (refusal != 0)
            return refusal;
        // With no run set, a device that is not an IDevMpx or a run still going, the start is only
        // recorded and still answers 0.
        if (runCount <= 0 || !mpx || runGoing)
            return 0;
        // The worker outlives this call, so it gets its own duplicate of the caller's descriptor;
        // the path built from it needs it open until doAcquisition returns.
        const int held = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (held < 0)
            return -1;
        // Assigning to a joinable std::thread would terminate the process, so the previous,
        // finished worker is joined first.
        if (worker.joinable()) {
            hold.unlock();
            worker.join();
            hold.lock();
        }
        runGoing = true;
        const std::string name = zv::pathInHeldFolder(held, file);
        // Copied under the lock, so a later setRun affects only the next run.
        const int count = runCount, repeats = runRepeats;
        const double time = runTime;
        worker = std::thread([this, mpx, held, name, count, time, repeats] {
            zv::_MpxAcqParams acq{ZV_ACQTYPE_FRAMES, static_cast<uint32_t>(count), time, 0, ZV_FTYPE_AUTODETECT,
                                  0, 1, false, false, false, name.c_str()};
            // With repeats 3 the flag is ZV_REPEAT_DIR; with 1 it is 0.
            zv::_MpxRepeatParams repeat{static_cast<uint32_t>(repeats), 0, repeats > 1 ? ZV_REPEAT_DIR : 0u, 0};
            const int rc = mpx->doAcquisition(&acq, &repeat, nullptr);
            ::close(held);
            std::lock_guard<std::mutex> done(lock);
            runResult = rc;
            runGoing = false;
            ended.notify_all();
        });
        return 0;
    }

    // RecordingDevhelm
    std::vector<std::string> journal() override
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        // The swap empties the journal, so each call is reported once.
        out.swap(calls);
        return out;
    }
    void setRunning(bool value) override
    {
        std::lock_guard<std::mutex> hold(lock);
        running = value;
    }
    void setRun(int count, double time, int repeats) override
    {
        std::lock_guard<std::mutex> hold(lock);
        runCount = count;
        runTime = time;
        runRepeats = repeats;
    }
    void setStartRefusal(int code) override
    {
        std::lock_guard<std::mutex> hold(lock);
        refusal = code;
    }
    int waitForRun(double seconds) override
    {
        std::unique_lock<std::mutex> hold(lock);
        // Returns at once when no run is going, giving the last result, or 0 before the first run.
        if (!ended.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return !runGoing; }))
            return 1;
        return runResult;
    }

private:
    // Callers must not hold the lock.
    int add(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
        return 0;
    }
    std::mutex lock;
    std::vector<std::string> calls;
    bool running = false;
    int runCount = 0, runRepeats = 1;
    double runTime = 0;
    // Set before the worker starts and cleared together with storing runResult.
    bool runGoing = false;
    int runResult = 0;
    int refusal = 0;
    std::condition_variable ended;
    std::thread worker;
};

// Static, so the pointer zvGetPlugin returns is not the caller's to delete.
Recorder recorder;

} // namespace

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &recorder; }
