// What the probe plug-ins of the whole-program tests share: they run on a thread of their
// own, write what they see as "key=value" lines into a report file that the test reads
// (probereport.h), and look at the windows on the GUI thread through IGUI::runInGuiThread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace probekit {

inline std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The probe's side: a report and the GUI thread of the core it was given.
struct Probe {
    zv::IZarvo* core = nullptr;
    std::ofstream report;
    std::mutex reportLock;

    // One line each: a line break in a value is written as the two characters \n.
    void note(const std::string& key, std::string value)
    {
        // Noted from the probe's thread and from the GUI thread.
        std::lock_guard<std::mutex> hold(reportLock);
        for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 2))
            value.replace(at, 1, "\\n");
        report << key << "=" << value << std::endl;
    }
    void note(const std::string& key, long long value) { note(key, std::to_string(value)); }

    // Runs fn on the GUI thread and returns when it has run.
    void onGui(const std::function<void()>& fn)
    {
        core->gui()->runInGuiThread(
            [](unsigned long long user) { (*reinterpret_cast<const std::function<void()>*>(user))(); },
            reinterpret_cast<unsigned long long>(&fn), true);
    }

    // Polls pred on the GUI thread every 20 ms for at most timeoutMs; its last answer.
    bool waitOnGui(const std::function<bool()>& pred, int timeoutMs)
    {
        for (int waited = 0;; waited += 20) {
            bool ok = false;
            onGui([&] { ok = pred(); });
            if (ok || waited >= timeoutMs)
                return ok;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

} // namespace probekit
