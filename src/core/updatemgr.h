// The update check: once when the core has started and once when it shuts down, asks the
// update server (plain HTTP over TCP) whether a newer program version exists, reporting
// the connected devices, the program version, the platform and the core's state. A new
// version that the user has not been told about is logged and shown in a message box;
// "update.ini" in the configuration directory remembers the last version announced.
//
// The server is a setting of the main configuration, section "Settings": "UpdateHost"
// (empty by default: no request is made and nothing leaves the machine) and "UpdatePort"
// (80 by default).
//
// Every check runs on a detached thread of its own and works only on copies made when it
// started, so neither start-up nor shutdown waits for the server and the manager may be
// deleted while a check still runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv {

class IDev;
class IGUI;
class IZarvo;

// The right of the check threads to call one GUI, which the host may withdraw at any moment
// (a new GUI, the shutdown, the manager's end). Once close() has returned no check starts a
// call any more, and a call already under way has returned, so the host may destroy its GUI
// then. close() does not wait where waiting could never end: on the GUI thread, to which
// the GUI hands the call and on which it waits, and on a thread that is itself inside a
// call (the GUI calling back into the core while its box is open).
class GuiGate {
public:
    // Runs call (a call into gui) while the gate is open and returns true; false, without
    // calling, once it is closed. The gate's lock is not held during the call.
    bool callIfOpen(IGUI* gui, const std::function<void()>& call);
    bool isOpen() const;
    // Closes the gate for good and waits for calls still under way (see above).
    void close();

private:
    struct Call {
        std::thread::id thread;
        IGUI* gui;
    };

    mutable std::mutex mLock;
    std::condition_variable mCallEnded;
    std::vector<Call> mCalls;
    bool mOpen = true;
};

// One request: one device (or none) of one check.
struct UpdateInfo {
    int devSerial = 0;
    int devType = 0;
    int devVendor = 0;
    int chipCount = 0;
    int port = 80;
    // 0 when the core starts, 1 when it shuts down.
    int state = 0;
    std::string zarvoVersion;
    // URL-encoded.
    std::string devName;
    // URL-encoded chip-set summary; empty for devices without chips.
    std::string chipSerial;
    std::string host;
    std::string iniPath;
    // Null: the result is only logged and "update.ini" stays as it is.
    IGUI* gui = nullptr;
    // Closed when the GUI may go away (shutdown, a new GUI, the manager's end); the check
    // thread calls the GUI only through it.
    std::shared_ptr<GuiGate> guiGate;
};

// The update server's reply, read incrementally: lines "ZV_<KEY>=<value>" up to the first
// line that is not one. Bounded, so that a hostile or endless server can neither hold the
// check nor fill the memory: at most MAX_BYTES bytes and MAX_LINES lines are looked at.
class UpdateReply {
public:
    static constexpr size_t MAX_BYTES = 64 * 1024;
    static constexpr size_t MAX_LINES = 100;

    // Takes the next received bytes. Returns false once the reply is over (a line that is
    // not a "ZV_" line, or a bound reached); later bytes are ignored.
    bool feed(const char* data, size_t size);
    // The peer closed the connection: a last line without a line feed still counts.
    void endOfStream();
    bool isDone() const { return mDone; }
    // Key (with its "ZV_" prefix) to value; a later line with the same key wins.
    const std::map<std::string, std::string>& values() const { return mValues; }

private:
    // Acts on one complete line; false ends the reply.
    bool takeLine(const std::string& line);

    std::map<std::string, std::string> mValues;
    std::string mLine;
    size_t mBytes = 0;
    size_t mLines = 0;
    bool mDone = false;
};

class Refresher {
public:
    // Takes the configuration directory ("update.ini") and the server settings from core,
    // which must outlive the manager.
    explicit Refresher(IZarvo* core);
    // A check still running carries on with its own copies but no longer calls the GUI; a
    // message box it shows now is waited for (GuiGate::close).
    virtual ~Refresher();

    Refresher(const Refresher&) = delete;
    Refresher& operator=(const Refresher&) = delete;

    // The GUI services of the host, or null. A check already running stops using the
    // previous GUI; a message box it shows now is waited for (GuiGate::close).
    void setGui(IGUI* gui);

    // Starts one check on a detached thread: state 0 at start-up, 1 at shutdown. At
    // shutdown the result is only logged, and a start-up check still running no longer
    // calls the GUI (as with setGui). Nothing is sent while "UpdateHost" is empty. Returns 0.
    int checkUpdates(int state);

    // The requests one check sends: one per device in device-list order, or one record
    // "NO DEVICE" when there is none; empty while "UpdateHost" is empty or "UpdatePort" is
    // not a port.
    std::vector<UpdateInfo> buildRequests(int state);

    // Body of the check thread: sends the records of list (a std::vector<UpdateInfo>*, which
    // it deletes) in order and stops at the first that fails.
    static void checkThread(void* list);
    // Sends one request and acts on its reply. 0; -1 when connecting or sending failed.
    static int sendRequest(UpdateInfo* info);
    // The request text for one record (at most REQUEST_SIZE - 1 bytes).
    static std::string formatRequest(const UpdateInfo& info);
    // Acts on one reply: a new version is logged; when it was not announced before and the
    // GUI may be called (gui set, gate open or none), it is remembered in iniPath and shown.
    static void checkNewVersion(const std::string& iniPath, IGUI* gui, const std::map<std::string, std::string>& reply,
                                GuiGate* guiGate = nullptr);

    static constexpr size_t REQUEST_SIZE = 5120;
    // Platform code sent as "os".
    static constexpr int PLATFORM_CODE = 1;

private:
    // Reads the server settings; mLock held (or the constructor).
    void loadServerSettings();

    IZarvo* mCore;
    // Guards the server settings, the GUI and its gate: the checks are started from any thread.
    std::mutex mLock;
    IGUI* mGui = nullptr;
    std::string mHost;
    std::string mIniPath;
    int mPort = 80;
    bool mPortValid = true;
    std::shared_ptr<GuiGate> mGuiGate;
};

} // namespace zv
