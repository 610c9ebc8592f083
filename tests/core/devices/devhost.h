// Fixtures of the device scenarios, on top of the start-up fixtures: copies of the simulated
// hardware library in the temporary application directory, its controls, a main ini file
// that lists them, and recorders for device events and log callbacks.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corehost.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDev.h"
#include "zv/IZarvo.h"

namespace devtest {

// Copies the simulated library (or its null-factory build) into "<app>/hwlibs/<name>" and
// returns the absolute path. Every copy is a library of its own.
std::string copySimLib(const coretest::TempAppDir& app, const std::string& name, bool nullFactory = false);

// The controls of a library file, loaded by the test before the core loads the same file.
struct SimLib {
    explicit SimLib(const std::string& path);
    void* handle = nullptr;
    simhw::ISimHwLib* lib = nullptr;
    simhw::ISimHwLib* operator->() const { return lib; }
};

// "zarvo.ini" with rotation off, the given further [Settings] lines (by default no stack
// traces in the log) and one Hwlibs line per item.
std::string iniWithHwlibs(const std::vector<std::string>& items, const std::string& settings = "LogStackTrace = false\n");

// The controls of a core device's hardware device (through its private interface).
simhw::ISimDev* simOf(zv::IDev* device);

// Log entries of the core log without the time stamps, from the first entry that starts
// with "from" up to (without) the first later one that starts with "to".
std::vector<std::string> logSection(const coretest::TempAppDir& app, const std::string& from, const std::string& to);

// The two messages of a refused guarded operation: busy lock of another thread, device
// mutex not free within 4 s.
extern const char* const BUSY;
extern const char* const MUTEX_BUSY;

struct DevCtx {
    coretest::Transcript& t;
    zv::IZarvo* zarvo;
    zv::IDev* dev;
    simhw::ISimDev* sim;
};

// A child process with one library that holds one auxiliary device "Probe" 7 (prepared by
// setup before the core starts); body gets the core device.
std::vector<std::string> withProbe(const coretest::TempAppDir& app, const std::function<void(DevCtx&)>& body,
                                   const std::function<void(simhw::ISimDev*)>& setup = nullptr,
                                   const std::string& settings = "LogStackTrace = false\n");

// Runs f on a thread of its own and waits for it: a second client of the device.
void onOtherThread(const std::function<void()>& f);

// A listener and a log callback that do nothing.
void dropListener(long, long);
void dropLog(uint32_t, const char*, long);

// Collects what log callbacks and event listeners receive; any thread.
class Recorder {
public:
    void add(const std::string& line);
    std::vector<std::string> take();
    // Waits up to timeoutMs for at least count lines.
    bool waitFor(size_t count, int timeoutMs);
    // Waits up to timeoutMs for a line that starts with prefix.
    bool waitForLineStarting(const std::string& prefix, int timeoutMs);

    // A device log callback: "level|text" with the "(hh:mm:ss.mmm) " prefix checked and cut
    // ("level|BADTIME text" when the prefix has another form). user: the Recorder.
    static void logCallback(uint32_t level, const char* text, long user);
    // An event listener: "<tag> <value>". user: a Tagged.
    static void eventListener(long value, long user);

    struct Tagged {
        Recorder* recorder;
        std::string tag;
    };

private:
    std::mutex mLock;
    std::vector<std::string> mLines;
};

} // namespace devtest
