// A text instrument behind a simulated FTDI chip: the host's bytes are cut into commands at
// the terminator, every command is recorded and answered with what `answer` gives (nothing
// for an empty text). Faults come from the chip's own knobs (lost, late, corrupt replies,
// stalls, unplugging); `split` sends each reply in two parts, the second a little later.
//
// Also the helpers that the instrument tests share: a temporary directory with a core
// object that hands out the core's parameter lists, waiting for a condition, reading a file.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ftdisim.h"
#include "idlezarvo.h"

namespace instrsim {

class TextInstrument : public ftdisim::Handler {
public:
    explicit TextInstrument(char terminator) : mTerminator(terminator) {}

    void received(ftdisim::Chip& chip, const uint8_t* data, size_t size) override;

    // The reply to a command (without its terminator); runs on the host's writing thread.
    std::function<std::string(const std::string& command)> answer;
    // Each reply goes out in two parts, the second after this many milliseconds (0: whole).
    // Tests change it while a monitor thread of the device polls.
    std::atomic<double> splitMs{0};

    std::vector<std::string> commands();
    void clearCommands();
    // Waits until a command for which pred holds has come; false after ms.
    bool waitFor(const std::function<bool(const std::string&)>& pred, int ms = 3000);

private:
    char mTerminator;
    std::mutex mMutex;
    std::string mPending;
    std::vector<std::string> mCommands;
};

// A core object over a fresh temporary directory (application, application-data and logs
// directory at once), removed at the end.
struct TestCore : IdleZarvo {
    TestCore();
    ~TestCore();
    zv::IParamMgr* createParamMgr() override;
    const char* logsDir() override { return dir.c_str(); }
    const char* appDir() override { return dir.c_str(); }
    const char* appDataDir() override { return dir.c_str(); }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// Polls f every 5 ms until it holds; false when ms pass first.
bool eventually(const std::function<bool()>& f, int ms = 3000);

// Records device events: the code and the text the value points at.
struct EventLog {
    static void callback(uint32_t event, long value, void* user);
    std::vector<std::pair<int, std::string>> events();
    void clear();
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> list;
};

} // namespace instrsim
