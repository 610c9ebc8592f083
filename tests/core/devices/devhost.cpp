/*
 * Runs device scenarios in a child process against a copied hardware library and hands back the
 * transcript as lines. The test opens the copy itself and adds its device before the core starts;
 * the core then loads the same path, so both sides work on one library instance. Log callbacks and
 * event listeners feed a mutex-guarded list, which the test empties or polls with a time limit.
 */
#include "devhost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace devtest {

// The two texts differ only in the word "The", so a test that compares whole lines can tell which
// refusal it got.
const char* const BUSY = "Cannot perform operation - The device is busy or locked.";
const char* const MUTEX_BUSY = "Cannot perform operation - device is busy or locked.";

std::vector<std::string> withProbe(const coretest::TempAppDir& app, const std::function<void(DevCtx&)>& body,
                                   const std::function<void(simhw::ISimDev*)>& setup, const std::string& settings)
{
    std::string path = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({path}, settings));
    return coretest::runInChild([&](coretest::Transcript& t) {
        // Must come before the core starts, so that the device and whatever setup changed are in
        // place when the core looks for hardware.
        SimLib lib(path);
        simhw::ISimDev* sim = lib->addDevice(ZV_DEVTYPE_AUX, "Probe", 7);
        if (setup)
            setup(sim);
        coretest::HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IDev* dev = core.getZarvo()->device(0);
        if (!dev) {
            t.add("no device");
        } else {
            DevCtx ctx{t, core.getZarvo(), dev, sim};
            body(ctx);
        }
        core.exit(0);
    });
}

void onOtherThread(const std::function<void()>& f)
{
    // Joining before the return lets f use the caller's locals by reference.
    std::thread other(f);
    other.join();
}

void dropListener(long, long) {}
void dropLog(uint32_t, const char*, long) {}

std::string copySimLib(const coretest::TempAppDir& app, const std::string& name, bool nullFactory)
{
    fs::create_directories(app / "hwlibs");
    std::string target = app / ("hwlibs/" + name);
    std::error_code error;
    fs::copy_file(nullFactory ? ZV_SIMHW_NULLFACTORY_LIBRARY : ZV_SIMHW_LIBRARY, target,
                  fs::copy_options::overwrite_existing, error);
    // A failed copy marks the test as failed but does not stop it; the path is returned either
    // way.
    EXPECT_FALSE(error) << error.message();
    return target;
}

SimLib::SimLib(const std::string& path)
{
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
        return;
    }
    auto factory = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
    lib = factory ? simhw::control(factory()) : nullptr;
}

std::string iniWithHwlibs(const std::vector<std::string>& items, const std::string& settings)
{
    std::string text = "[Settings]\nLogRotateCount = 0\n" + settings + "\n[Hwlibs]\n";
    for (const std::string& item : items)
        text += "Hwlibs = " + item + "\n";
    return text + "[Plugins]\n";
}

simhw::ISimDev* simOf(zv::IDev* device) { return device ? simhw::control(device->privateInterface()) : nullptr; }

// The entry matching "from" is included and is not tested against "to", so both may share a
// prefix. An empty "to" collects up to the end of the log, and without a match for "from" the
// result is empty.
std::vector<std::string> logSection(const coretest::TempAppDir& app, const std::string& from, const std::string& to)
{
    std::vector<std::string> result;
    bool inside = false;
    for (const std::string& entry : coretest::logEntries(app / "logs/log.log")) {
        if (!inside && entry.rfind(from, 0) == 0)
            inside = true;
        else if (inside && !to.empty() && entry.rfind(to, 0) == 0)
            break;
        if (inside)
            result.push_back(entry);
    }
    return result;
}

void Recorder::add(const std::string& line)
{
    std::lock_guard<std::mutex> hold(mLock);
    mLines.push_back(line);
}

// Swapping under the lock hands over the lines and empties the record in one step, so no line is
// lost or returned twice.
std::vector<std::string> Recorder::take()
{
    std::lock_guard<std::mutex> hold(mLock);
    std::vector<std::string> lines;
    lines.swap(mLines);
    return lines;
}

// The lock is held only for the look, not for the sleep, so callbacks can add lines meanwhile.
// Lines already removed by take() do not count.
bool Recorder::waitFor(size_t count, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mLines.size() >= count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Polls like waitFor() and leaves the matching line in the record.
bool Recorder::waitForLineStarting(const std::string& prefix, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> hold(mLock);
            for (const std::string& line : mLines)
                if (line.rfind(prefix, 0) == 0)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void Recorder::logCallback(uint32_t level, const char* text, long user)
{
    static const std::regex prefix("^\\(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\) ");
    std::string line = text ? text : "<null>";
    // The prefix is 15 characters long: "(12:34:56.789) ready" at level 2 becomes "2|ready". A
    // null text has no prefix and ends as "BADTIME <null>".
    std::string shown = std::regex_search(line, prefix) ? line.substr(15) : "BADTIME " + line;
    reinterpret_cast<Recorder*>(user)->add(std::to_string(level) + "|" + shown);
}

void Recorder::eventListener(long value, long user)
{
    // The number carries a pointer, so the Tagged and its Recorder must live as long as the
    // listener can be called.
    auto* tagged = reinterpret_cast<Tagged*>(user);
    tagged->recorder->add(tagged->tag + " " + std::to_string(value));
}

} // namespace devtest
