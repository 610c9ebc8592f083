// One core device as clients see it through zv::IDev: identity and pass-through to the
// hardware device, the busy lock across threads with its messages, log callbacks and
// hardware messages, status changes, menus and events, and configuration files. Each
// scenario runs the built core in a child process over the simulated hardware library.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "devhost.h"
#include "zv/IHwDev.h"
#include "zv/IMenuItem.h"
#include "zv/IObject.h"
#include "zv/IParam.h"
#include "zv/ISettings.h"

using namespace coretest;
using namespace devtest;

namespace {

// Returning a std::string by value gives the caller its own copy of the text, so a transcript line
// keeps its words when a later call changes the device's last error.
std::string lastErrorOf(zv::IDev* dev) { return dev->lastError(); }

// The body writes what it sees as lines into c.t, and the list that comes back is compared whole,
// in order. A new line in the body therefore needs its counterpart at the same place in the
// expected list. The leading "start 0" is not written by the body.
TEST(Dev, IdentityAndPassThroughToTheHardwareDevice)
{
    TempAppDir app;
    auto out = withProbe(app, [&](DevCtx& c) {
        zv::_DevInfo info{};
        // The call has a statement of its own because C++ leaves the evaluation order of arguments
        // open: inside the addf call below, info.name could be read before deviceInfo has filled
        // it.
        int infoResult = c.dev->deviceInfo(&info);
        c.t.addf("type %d info %d %s %u %u %u", c.dev->deviceType(), infoResult, info.name ? info.name : "null",
                 info.type, info.vendor, info.serial);
        c.t.add("name " + c.dev->fullName() + " id " + c.dev->deviceID());
        c.t.addf("config file %d", c.dev->defaultConfigFileName() == std::string(c.zarvo->configsDir()) + "/Probe7.xml");
        // Loading and restarting are separate statements for the same reason: as arguments of one
        // call they could run in either order, and hasDefaultConfig could be asked before them.
        int factory = c.dev->loadFactoryConfig();
        int restart = c.dev->restartDevice();
        c.t.addf("factory %d restart %d default %d", factory, restart, c.dev->hasDefaultConfig());
        // Both knobs are turned away from the idle state. The lock scenario further down reads
        // connected as 1 on an untouched simulation, so the 0 here shows that the answer follows
        // the hardware.
        c.sim->setBusyState(true);
        c.sim->setConnectedState(false);
        bool busy = c.dev->isBusy();
        c.t.addf("busy %d connected %d", busy, c.dev->isConnected());
        c.t.addf("private is the hardware's %d", simOf(c.dev) == c.sim);
        zv::IParamMgr* params = c.dev->parameters();
        // Compared as bare addresses: statusCE has to hand out the very object that parameters()
        // returns, not an equal one.
        bool sameStatus = c.dev->statusCE() == static_cast<void*>(params);
        void* lastData = c.dev->lastDataCE();
        c.t.addf("params %u statusCE same %d lastDataCE %p destroyCE %d", params ? params->count() : 0, sameStatus,
                 lastData, c.dev->destroyCE());
        // Three bytes go out and the simulation gives them back. The receive buffer has room for
        // 8, yet the answer is 3, so the result is the number of bytes delivered and not the size
        // of the buffer.
        uint8_t bytes[3] = {1, 2, 3};
        uint8_t back[8] = {0};
        int sent = c.dev->sendRawData(bytes, 3, 1, 2, 3);
        int received = c.dev->receiveRawData(back, sizeof(back), 0, 0, 0);
        c.t.addf("raw %d %d back %u %u %u", sent, received, back[0], back[1], back[2]);
        // The made-up result -77 has to come back from executeCE unchanged, and the command number
        // 42 has to reach the hardware. at(0) throws if no command was recorded, so a swallowed
        // command cannot pass unnoticed.
        c.sim->setCommandResult(-77);
        int command = c.dev->executeCE(42, nullptr, nullptr);
        c.t.addf("command %d seen %u", command, c.sim->commands().at(0));
        c.t.addf("user settings %d", c.dev->userSettings() != nullptr);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "type 13 info 0 Probe 99 1 7", "name Probe 7 id 7",
                                             "config file 1", "factory -1027 restart 0 default 0",
                                             "busy 1 connected 0", "private is the hardware's 1",
                                             "params 3 statusCE same 1 lastDataCE (nil) destroyCE 0",
                                             "raw 3 3 back 1 2 3", "command -77 seen 42", "user settings 1"}));
}

TEST(Dev, EventsAndMenu)
{
    TempAppDir app;
    auto out = withProbe(app, [&](DevCtx& c) {
        Recorder events;
        std::vector<Recorder::Tagged> tags;
        // The listeners get the addresses of the elements as their user values, so the vector must
        // not reallocate while it is being filled. The reserve has to cover the number of event
        // names in the loop below; a sixth name needs a larger number here.
        tags.reserve(5);
        for (const char* name : {ZV_EVENT_DEV_CFG_CHANGED, ZV_EVENT_DEV_MENU_CHANGED, ZV_EVENT_DEV_STATUS_CHANGED,
                                 ZV_EVENT_DEV_SETTINGS_CHANGED, ZV_EVENT_LOCK_CHANGED}) {
            tags.push_back({&events, name});
            // The pointer travels as a long, which needs a platform where long is as wide as a
            // pointer. A result above zero means success, hence the test for <= 0.
            if (c.dev->registerEvent(name, Recorder::eventListener, reinterpret_cast<long>(&tags.back())) <= 0)
                c.t.addf("cannot listen to %s", name);
        }
        c.t.addf("unknown event %d", c.dev->registerEvent("NoSuchEvent", dropListener, 0));
        // The event is known and has a listener, but dropListener is not the one registered for
        // it. That gives -1003, a different code from the -1002 of an unknown event name.
        c.t.addf("unknown listener %d", c.dev->unregisterEvent(ZV_EVENT_LOCK_CHANGED, dropListener, 0));
        uint32_t id = 0;
        // The item goes into a submenu "Tools" that does not exist yet and is made on the way. The
        // root then has one child, "Tools", and "Calibrate" sits below it. The id written here is
        // what removeMenuItem needs later.
        c.t.addf("add %d", c.dev->addMenuItem("test", "Calibrate", "Tools", 0, 0, nullptr, 5, &id));
        zv::IMenuItem* root = c.dev->menu();
        c.t.addf("menu %u tools %d", root->childrenCount(), root->hasChild("Tools"));
        // Kept in a variable so that the real item is removed before the unknown id 999 is tried,
        // whatever order the arguments are evaluated in.
        int removed = c.dev->removeMenuItem(id);
        c.t.addf("remove %d unknown %d", removed, c.dev->removeMenuItem(999));
        c.t.addf("reconnect %d", c.dev->reconnect());
        c.sim->raiseEvent(ZV_HWEVT_SETTINGS_CHANGED, 77);
        // Codes the base leaves to the subclasses fire nothing.
        c.sim->raiseEvent(ZV_HWEVT_DATA_READY, 0);
        c.sim->raiseEvent(ZV_HWEVT_BUSY_CHANGED, 1);
        for (const std::string& line : events.take())
            c.t.add(line);
        // A registration is found by event name, function and user value together. tags[0] belongs
        // to the configuration event because that name comes first in the loop above.
        c.t.addf("unregister %d", c.dev->unregisterEvent(ZV_EVENT_DEV_CFG_CHANGED, Recorder::eventListener,
                                                         reinterpret_cast<long>(&tags[0])));
        // Reconnecting fired the configuration event earlier. The recorder was emptied by the
        // take() above, so a count of 0 now shows that the removed listener is no longer called.
        c.dev->reconnect();
        c.t.addf("after unregister %zu", events.take().size());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "unknown event -1002", "unknown listener -1003", "add 0",
                                             "menu 1 tools 1", "remove 0 unknown -1", "reconnect 0",
                                             // "Tools" made, "Calibrate" added, "Calibrate" removed
                                             "DevMenuChanged 0", "DevMenuChanged 0", "DeviceCfgChanged 0",
                                             "DeviceSettingsChanged 77", "unregister 0", "after unregister 0"}));
}

// A listener asks for the device's menu while another thread is inside registerEvent, which
// holds the device lock and waits for the event lock that the listener's delivery holds. The
// menu must come at once: had it waited for the device lock, neither thread could go on.
TEST(Dev, MenuAskedByAListenerWhileAnotherThreadRegistersComesAtOnce)
{
    TempAppDir app;
    auto out = withProbe(app, [&](DevCtx& c) {
        // The listener is a lambda without captures, as a plain function pointer is wanted, so
        // what it shares with the test goes through this object and the user value. The object
        // lives on the stack of the body: both threads must be joined and the listener
        // unregistered before it goes.
        struct Scene {
            zv::IDev* dev;
            std::thread registrar;
            std::thread asker;
            std::promise<void> answered;
            bool atOnce = false;
        } scene{c.dev};
        auto listener = [](long, long user) {
            auto* s = reinterpret_cast<Scene*>(user);
            // The scene plays on the first delivery alone. A second pass would assign to a
            // std::thread that is still joinable, which ends the program, and would ask the
            // promise for its future twice, which throws.
            if (s->registrar.joinable())
                return;
            s->registrar = std::thread([s] { s->dev->registerEvent(ZV_EVENT_LOCK_CHANGED, dropListener, 0); });
            // The registrar now holds the device lock and waits for this delivery to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::future<void> answer = s->answered.get_future();
            // The menu is asked for on a third thread, so that a blocked call holds up that thread
            // and not the delivery itself.
            s->asker = std::thread([s] {
                s->dev->menu();
                s->answered.set_value();
            });
            // The wait has a limit so that a failure is reported instead of hanging: if menu()
            // blocks, the delivery ends after 3 s, the registrar gets the event lock and later
            // frees the device lock, the asker goes on, and the transcript says 0.
            s->atOnce = answer.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        };
        const long user = reinterpret_cast<long>(&scene);
        c.t.addf("listen %d", c.dev->registerEvent(ZV_EVENT_DEV_SETTINGS_CHANGED, listener, user) > 0);
        c.sim->raiseEvent(ZV_HWEVT_SETTINGS_CHANGED, 1);
        // Once the delivery has ended both threads go on, whatever the answer was.
        if (scene.registrar.joinable())
            scene.registrar.join();
        // A listener that was not called leaves both threads unstarted, and joining such a thread
        // throws. A started one has to be joined, as destroying a joinable std::thread ends the
        // program.
        if (scene.asker.joinable())
            scene.asker.join();
        c.t.addf("menu at once %d", scene.atOnce);
        // The user value points to the local scene, so the registration has to end before the
        // scene does. The next line takes back what the registrar thread added.
        c.dev->unregisterEvent(ZV_EVENT_DEV_SETTINGS_CHANGED, listener, user);
        c.dev->unregisterEvent(ZV_EVENT_LOCK_CHANGED, dropListener, 0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "listen 1", "menu at once 1"}));
}

TEST(Dev, BusyLockBelongsToOneThreadWithItsMessagesAndCodes)
{
    TempAppDir app;
    auto out = withProbe(app, [&](DevCtx& c) {
        Recorder log, events;
        Recorder::Tagged lockTag{&events, "lock"};
        c.t.addf("log %d", c.dev->registerLogEvent(Recorder::logCallback, reinterpret_cast<long>(&log)));
        c.dev->registerEvent(ZV_EVENT_LOCK_CHANGED, Recorder::eventListener, reinterpret_cast<long>(&lockTag));
        // Gathers what one step caused: events in square brackets, log lines in braces, then the
        // state of the lock. Both recorders are emptied on the way, so a line does not carry over
        // messages of an earlier step.
        auto flush = [&](const char* step) {
            std::string text = step;
            for (const std::string& line : events.take())
                text += " [" + line + "]";
            for (const std::string& line : log.take())
                text += " {" + line + "}";
            text += c.dev->isDeviceLocked() ? " locked" : " free";
            c.t.add(text);
        };
        // The same thread locks twice, which nests: both calls answer 0 and both fire "lock 1".
        // The two levels are what the unlock steps below take down one at a time.
        int first = c.dev->lockDevice();
        c.t.addf("A lock %d %d", first, c.dev->lockDevice());
        flush("");
        onOtherThread([&] {
            c.t.addf("B registerLogEvent %d", c.dev->registerLogEvent(dropLog, 0));
            // Read before B's other refused calls, so the text belongs to the registerLogEvent
            // just refused.
            c.t.addf("B last error %s", lastErrorOf(c.dev).c_str());
            // Only the device mutex: works while A owns the device.
            c.t.addf("B registerEvent %d", c.dev->registerEvent(ZV_EVENT_DEV_CFG_CHANGED, dropListener, 0) > 0);
            c.t.addf("B isConnected %d", c.dev->isConnected());
            // B's refused reconnect cannot be seen in its result, which is 0. It shows in the log:
            // the three BUSY lines of this step come from registerLogEvent, reconnect and
            // lockDevice, while registerEvent and isConnected add none.
            int reconnect = c.dev->reconnect();
            c.t.addf("B reconnect %d lock %d", reconnect, c.dev->lockDevice());
        });
        flush("B tried");
        // An unlock by a thread that does not own the lock answers 0 as well. The refusal shows in
        // the log line, the missing event and the lock still being held.
        onOtherThread([&] { c.t.addf("B unlock %d", c.dev->unlockDevice(false)); });
        flush("B unlock");
        // Takes one of A's two levels: the "lock 0" event is fired for this release although the
        // device stays locked.
        c.t.addf("A unlock %d", c.dev->unlockDevice(false));
        flush("A unlock");
        // A forced unlock works from a thread that is not the owner and also takes one level. It
        // was the last one, so the device is free afterwards.
        onOtherThread([&] { c.t.addf("B forced unlock %d", c.dev->unlockDevice(true)); });
        flush("B forced");
        // With the lock free A is no longer its owner, so this gives the same message as B's
        // attempt and no event. It is the second of the two entries counted in the core log at the
        // end.
        c.t.addf("A unlock free %d", c.dev->unlockDevice(false));
        flush("A unlock free");
        // On a free device reconnect leaves no trace here: no lock event, no log line, and the
        // device is free afterwards.
        c.t.addf("A reconnect %d", c.dev->reconnect());
        flush("A free");
    });
    std::string notOwner = "1|Cannot unlock device Probe 7. This thread is not the owner";
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0", "log 0", "A lock 0 0", " [lock 1] [lock 1] locked",
                       "B registerLogEvent -1024", std::string("B last error ") + BUSY, "B registerEvent 1",
                       "B isConnected 1",
                       // The instrument device's reconnect answers 0 whatever the base did.
                       "B reconnect 0 lock -1024",
                       std::string("B tried {1|") + BUSY + "} {1|" + BUSY + "} {1|" + BUSY + "} locked",
                       "B unlock 0", "B unlock {" + notOwner + "} locked", "A unlock 0", "A unlock [lock 0] locked",
                       "B forced unlock 0", "B forced [lock 0] free", "A unlock free 0",
                       "A unlock free {" + notOwner + "} free", "A reconnect 0", "A free free"}));
    // The core log carries the device's full name instead of the time.
    std::vector<std::string> log = logEntries(app / "logs/log.log");
    // Three refused calls by B give three entries, so the core log has one entry for each report.
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("[core]: Probe 7: ") + BUSY), 3);
    EXPECT_EQ(std::count(log.begin(), log.end(), "[core]: Probe 7: Cannot unlock device Probe 7. This thread is not the owner"), 2);
}

TEST(Dev, LogCallbacksAndHardwareMessages)
{
    TempAppDir app;
    auto out = withProbe(
        app,
        [&](DevCtx& c) {
            Recorder log;
            long user = reinterpret_cast<long>(&log);
            // The same function and user value can be registered twice, and both registrations
            // count. The first two messages are heard twice; after one unregister "still heard"
            // comes once, which makes the five recorded lines.
            int first = c.dev->registerLogEvent(Recorder::logCallback, user);
            c.t.addf("register twice %d %d", first, c.dev->registerLogEvent(Recorder::logCallback, user));
            // Text from the library is never a format, whatever it holds.
            c.sim->sendLog(3, "50% done, %s %n");
            // Level 0 from the library reaches the callbacks as "1|" and becomes the device's last
            // error. The messages of levels 3 and 2 arrive as "0|".
            c.sim->sendLog(0, "read failed");
            c.t.add("last error " + lastErrorOf(c.dev));
            c.t.addf("unregister %d", c.dev->unregisterLogEvent(Recorder::logCallback, user));
            c.sim->sendLog(2, "still heard");
            // This removes the second registration. One more attempt finds nothing and answers
            // -1027, and it leaves the entry in the core log that the last check looks for.
            int second = c.dev->unregisterLogEvent(Recorder::logCallback, user);
            c.t.addf("unregister %d %d", second, c.dev->unregisterLogEvent(Recorder::logCallback, user));
            c.t.addf("null %d", c.dev->registerLogEvent(nullptr, 0));
            for (const std::string& line : log.take())
                c.t.add(line);
        },
        nullptr, "LogStackTrace = true\n");
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "register twice 0 0", "last error Probe 7: read failed",
                                             "unregister 0", "unregister 0 -1027", "null -1005",
                                             "0|Probe 7: 50% done, %s %n", "0|Probe 7: 50% done, %s %n",
                                             "1|Probe 7: read failed", "1|Probe 7: read failed",
                                             "0|Probe 7: still heard"}));
    std::vector<std::string> log = logEntries(app / "logs/log.log");
    // The name stands twice: once where a log entry would carry the time, and once at the head of
    // the message text itself.
    auto at = std::find(log.begin(), log.end(), "[core]: Probe 7: Probe 7: 50% done, %s %n");
    // An ASSERT, because the lines below step to the next entry, and moving past end() is
    // undefined.
    ASSERT_NE(at, log.end());
    // With LogStackTrace every report is followed by the call stack.
    ASSERT_NE(at + 1, log.end());
    // rfind with position 0 can match only at the very start, so this is a test for a prefix; the
    // stack itself differs from run to run.
    EXPECT_EQ((at + 1)->rfind("[core]: Stack Trace:", 0), 0u) << *(at + 1);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "[core]: Probe 7: Cannot unregister log event func. Function not registered."),
              log.end());
}

// The last argument of withProbe sets the simulation to a failure before the device starts, so the
// first part sees the status found at initialisation. The listeners are registered after that,
// which is why the report "boot failure" is looked for in the core log and not in the recorder.
TEST(Dev, StatusFromInitialisationAndFromHardwareEvents)
{
    TempAppDir app;
    auto out = withProbe(
        app,
        [&](DevCtx& c) {
            zv::String text;
            c.dev->deviceStatusTextString(&text);
            c.t.addf("status %d %s, last error %s", c.dev->deviceStatus(), text.get(), lastErrorOf(c.dev).c_str());
            Recorder events, log;
            Recorder::Tagged tag{&events, "status"};
            c.dev->registerEvent(ZV_EVENT_DEV_STATUS_CHANGED, Recorder::eventListener, reinterpret_cast<long>(&tag));
            c.dev->registerLogEvent(Recorder::logCallback, reinterpret_cast<long>(&log));
            // The status event is taken as it comes: no comparison and no failure message.
            c.sim->setStatus(1, "warm", true);
            // An exact repeat still fires an event: three calls give "status 1", "status 1",
            // "status 2". The status thread differs, as it reports changes alone.
            c.sim->setStatus(1, "warm", true);
            c.sim->setStatus(2, "overheated", true);
            c.dev->deviceStatusTextString(&text);
            c.t.addf("status %d %s", c.dev->deviceStatus(), text.get());
            for (const std::string& line : events.take())
                c.t.add(line);
            // Status 2 was reported as a failure at initialisation, but coming as an event it adds
            // no log line, so the count is 0.
            c.t.addf("log lines %zu", log.take().size());
        },
        [](simhw::ISimDev* sim) { sim->setStatus(2, "boot failure", false); });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "status 2 boot failure, last error Device failure: boot failure",
                                             "status 2 overheated", "status 1", "status 1", "status 2",
                                             "log lines 0"}));
    std::vector<std::string> log = logEntries(app / "logs/log.log");
    EXPECT_NE(std::find(log.begin(), log.end(), "[core]: Probe 7: Device failure: boot failure"), log.end());
}

// With an empty text from the hardware the message would end after its colon; a fixed reason takes
// the place of the missing one.
TEST(Dev, AFailureStatusWithoutTextStillSaysWhatFailed)
{
    TempAppDir app;
    auto out = withProbe(
        app, [&](DevCtx& c) { c.t.addf("status %d, last error %s", c.dev->deviceStatus(), lastErrorOf(c.dev).c_str()); },
        [](simhw::ISimDev* sim) { sim->setStatus(2, "", false); });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "status 2, last error Device failure: the hardware gave no reason"}));
}

// A settings kind of the test's own, registered with the core for one extension: items held
// by full path ("section/key"), saved into a map the test reads.
std::map<std::string, std::map<std::string, std::string>> gExtFiles;
// Creations and destructions in the order they happen, so that the scenario can check that the
// core destroys each store it was given, also after a load that failed. The body copies it into
// the transcript itself, since it runs in the child process and the parent does not see that copy
// of the globals.
std::vector<std::string> gExtJournal;

// The setters change this object's own items, and gExtFiles changes in save() alone. A store that
// is destroyed without saving leaves the "file" as it was.
class MapSettings final : public zv::ISettings {
public:
    // The parameter hides the member, and joining a literal to it would add two char pointers;
    // this->path names the std::string.
    explicit MapSettings(const char* path) : path(path) { gExtJournal.push_back("create " + this->path); }
    // An unknown path fails and leaves the items as they were. The text set here ends up in the
    // device's message, in brackets: "Cannot read settings from file none.cfg (no such file)".
    int32_t load() override
    {
        auto it = gExtFiles.find(path);
        if (it == gExtFiles.end()) {
            error = "no such file";
            return -1;
        }
        items = it->second;
        return 0;
    }
    int32_t save() override
    {
        // Replaces the whole entry, so items of an earlier save under the same path do not
        // survive.
        gExtFiles[path] = items;
        return 0;
    }
    void setString(const char* s, const char* k, const char* v) override { items[key(s, k)] = v; }
    void setInt(const char* s, const char* k, int32_t v) override { items[key(s, k)] = std::to_string(v); }
    // std::to_string writes six decimals: 0.1234567 is kept as "0.123457".
    void setDouble(const char* s, const char* k, double v) override { items[key(s, k)] = std::to_string(v); }
    // getBool takes exactly "true" for true. Other text that is present, such as "1", reads as
    // false and not as the default.
    void setBool(const char* s, const char* k, bool v) override { items[key(s, k)] = v ? "true" : "false"; }
    // Items are text here, so binary data is refused with the same code for writing and reading.
    int32_t setBuffer(const char*, const char*, const void*, uint64_t) override { return -1026; }
    void getStringStr(const char* s, const char* k, const char* def, zv::IString* value) const override
    {
        auto it = items.find(key(s, k));
        value->set(it == items.end() ? def : it->second.c_str());
    }
    int32_t getInt(const char* s, const char* k, int32_t def) const override
    {
        auto it = items.find(key(s, k));
        // The default stands in for a missing item. Text that is present but does not begin with a
        // number makes std::stoi throw.
        return it == items.end() ? def : std::stoi(it->second);
    }
    double getDouble(const char* s, const char* k, double def) const override
    {
        auto it = items.find(key(s, k));
        return it == items.end() ? def : std::stod(it->second);
    }
    bool getBool(const char* s, const char* k, bool def) const override
    {
        auto it = items.find(key(s, k));
        return it == items.end() ? def : it->second == "true";
    }
    int32_t getBuffer(const char*, const char*, void*, uint64_t*) const override { return -1026; }
    // Lists the names directly below a path, sections and items alike. For "UserSettings" the
    // prefix has 13 characters; in "UserSettings/Window/Width" the next slash is at 19, so 6
    // characters, "Window", are taken. Without a further slash find gives npos, and substr stops
    // at the end of the string. The set keeps a section with several items from being listed
    // twice.
    int32_t getPathItemsList(const char* p, zv::IStrList* list) const override
    {
        // An empty or null path gives an empty prefix, which matches every item and so lists the
        // top level.
        std::string prefix = p && *p ? std::string(p) + "/" : "";
        std::set<std::string> names;
        for (const auto& item : items)
            if (item.first.rfind(prefix, 0) == 0)
                names.insert(item.first.substr(prefix.size(), item.first.find('/', prefix.size()) - prefix.size()));
        for (const std::string& name : names)
            list->add(name.c_str());
        return 0;
    }
    // Sections exist through their items: "UserSettings/Window" is found because
    // "UserSettings/Window/Width" begins with it and a slash. The added slash keeps "Win" from
    // matching "Window".
    bool itemExists(const char* s, const char* k) const override
    {
        std::string full = key(s, k);
        for (const auto& item : items)
            if (item.first == full || item.first.rfind(full + "/", 0) == 0)
                return true;
        return false;
    }
    // The pointer leads into this object's string and is good until the error changes or the
    // object is destroyed.
    const char* getLastError() const override { return error.c_str(); }
    void getFilePathStr(zv::IString* p) const override { p->set(path.c_str()); }
    void setFilePath(const char* p) override { path = p; }
    // The journal line is written first because path goes with the object. Deleting itself
    // requires an object made with new, as createSettings does.
    int32_t destroy() override
    {
        gExtJournal.push_back("destroy " + path);
        delete this;
        return 0;
    }

private:
    // "Window" and "Width" give "Window/Width"; an empty or null section gives the bare key. The
    // section may hold slashes itself, which is how deeper levels are stored.
    static std::string key(const char* s, const char* k)
    {
        return s && *s ? std::string(s) + "/" + k : std::string(k);
    }
    std::string path;
    std::string error;
    std::map<std::string, std::string> items;
};

class MapKind final : public zv::IExtSettings {
public:
    explicit MapKind(const char* extension) : ext(extension) {}
    // The caller owns the new store and ends it with destroy().
    zv::ISettings* createSettings(const char* path) override { return new MapSettings(path); }
    const char* extension() override { return ext; }

private:
    // The text is not copied, so it has to outlive this object; the string literals used below do.
    const char* ext;
};

TEST(Dev, ConfigurationFilesByExtension)
{
    TempAppDir app;
    std::string dir = app.path();
    // Parameters only: loading it leaves the user settings alone.
    app.writeFile("bare.xml", "<?xml version=\"1.0\"?>\n<xml><Parameters><Gain>4</Gain></Parameters></xml>\n");
    auto out = withProbe(app, [&](DevCtx& c) {
        // The same parameter object is read after each load, so loading has to set its value in
        // place.
        zv::IParam* gain = c.dev->parameters()->get("Gain");
        zv::ISettings* user = c.dev->userSettings();
        user->setInt("Window", "Width", 640);
        // The default of -1 would show a width that is missing, as opposed to one that was not
        // read back and still is 1.
        auto check = [&](const std::string& label) {
            c.t.addf("%s: gain %d width %d", label.c_str(), gain->getI32(), user->getInt("Window", "Width", -1));
        };
        // Moves both values away from what was just saved, so that a load which does nothing
        // cannot pass: gain 3 and width 640 become 9 and 1, and reading the file has to bring the
        // old ones back.
        auto change = [&] {
            gain->setI32(9);
            user->setInt("Window", "Width", 1);
        };
        // Every kind the core knows by the name's ending, whatever its letter case.
        for (const char* name : {"/probe.xml", "/PROBE.XML", "/probe.mcf"}) {
            std::string path = dir + name;
            c.t.addf("save %s %d", name, c.dev->saveConfigToFile(path.c_str()));
            change();
            c.t.addf("load %s %d", name, c.dev->loadConfigFromFile(path.c_str()));
            check(name);
        }
        // The gain becomes 4 from the file. The width stays at the 1 that the MCF round left
        // behind.
        c.t.addf("load bare %d", c.dev->loadConfigFromFile((dir + "/bare.xml").c_str()));
        check("bare");
        for (const char* name : {"/probe.zbc", "/probe.txt", "/a.x"}) {
            std::string path = dir + name;
            // The result is kept first: as arguments of one call, the last error could be read
            // before the save had set it.
            int saved = c.dev->saveConfigToFile(path.c_str());
            c.t.addf("save %s %d: %s", name, saved, lastErrorOf(c.dev).c_str());
            int loaded = c.dev->loadConfigFromFile(path.c_str());
            c.t.addf("load %s %d: %s", name, loaded, lastErrorOf(c.dev).c_str());
        }
        int absent = c.dev->loadConfigFromFile((dir + "/missing.xml").c_str());
        c.t.addf("load missing %d: %s", absent, lastErrorOf(c.dev).c_str());
        int unsaved = c.dev->saveConfigToFile((dir + "/none/x.xml").c_str());
        c.t.addf("save into missing dir %d: %s", unsaved, lastErrorOf(c.dev).c_str());
        // Registered kinds serve the endings the core does not know, ".zbc" included for saving.
        MapKind zbc("zbc"), cfg("cfg");
        c.zarvo->registerExtSettings(&zbc);
        c.zarvo->registerExtSettings(&cfg);
        // A gain of 5 was used in no earlier file, so finding it after the load shows that it came
        // from the registered store.
        gain->setI32(5);
        user->setInt("Window", "Width", 640);
        // Saved in a statement of its own, which fixes the order of the journal: "mem.cfg" is
        // created and destroyed before "mem.zbc". The names are mere keys of gExtFiles, so no such
        // file appears on disk.
        int savedCfg = c.dev->saveConfigToFile("mem.cfg");
        c.t.addf("save ext %d %d", savedCfg, c.dev->saveConfigToFile("mem.zbc"));
        change();
        c.t.addf("load ext %d", c.dev->loadConfigFromFile("mem.cfg"));
        check("ext");
        int missing = c.dev->loadConfigFromFile("none.cfg");
        c.t.addf("load missing ext %d: %s", missing, lastErrorOf(c.dev).c_str());
        // Looks into the store directly to check the paths the core writes: parameters under
        // "Parameters", user settings under "UserSettings" with their section, the version under
        // "Info". at() throws on a missing item, while Counter is counted because it must be
        // absent.
        const auto& saved = gExtFiles["mem.cfg"];
        c.t.addf("ext items %s %s %s %d %d", saved.at("Parameters/Gain").c_str(), saved.at("Parameters/Label").c_str(),
                 saved.at("UserSettings/Window/Width").c_str(), static_cast<int>(saved.count("Parameters/Counter")),
                 saved.at("Info/ZarvoVersion") == c.zarvo->zarvoVersion());
        for (const std::string& line : gExtJournal)
            c.t.add(line);
        // Both kinds are locals of the body and were registered by address, so the core has to let
        // go of them before they end.
        c.zarvo->unregisterExtSettings(&zbc);
        c.zarvo->unregisterExtSettings(&cfg);
    });
    std::vector<std::string> expected = {
        "start 0",
        "save /probe.xml 0", "load /probe.xml 0", "/probe.xml: gain 3 width 640",
        "save /PROBE.XML 0", "load /PROBE.XML 0", "/PROBE.XML: gain 3 width 640",
        // An MCF file keeps sections of items only: no "UserSettings" item, so the user
        // settings are not read back; neither from a file that has none.
        "save /probe.mcf 0", "load /probe.mcf 0", "/probe.mcf: gain 3 width 1",
        "load bare 0", "bare: gain 4 width 1",
        "save /probe.zbc -1033: Unknown file type " + dir + "/probe.zbc",
        // Offered for loading only; the binary store has no text of its own, so its code
        // gives the reason.
        "load /probe.zbc -1011: Cannot read settings from file " + dir + "/probe.zbc (the file cannot be opened)",
        "save /probe.txt -1033: Unknown file type " + dir + "/probe.txt",
        "load /probe.txt -1033: Unknown file type " + dir + "/probe.txt",
        "save /a.x -1033: Unknown file type " + dir + "/a.x",
        "load /a.x -1033: Unknown file type " + dir + "/a.x",
        "load missing -1011: Cannot read settings from file " + dir +
            "/missing.xml (Error=XML_ERROR_FILE_NOT_FOUND ErrorID=3 (0x3) Line number=0: filename=" + dir +
            "/missing.xml)",
        "save into missing dir -1011: Cannot save settings to file " + dir + "/none/x.xml (Cannot open file " + dir +
            "/none/x.xml (No such file or directory))",
        "save ext 0 0", "load ext 0", "ext: gain 5 width 640",
        "load missing ext -1011: Cannot read settings from file none.cfg (no such file)",
        "ext items 5 sim 640 0 1",
        "create mem.cfg", "destroy mem.cfg", "create mem.zbc", "destroy mem.zbc",
        "create mem.cfg", "destroy mem.cfg", "create none.cfg", "destroy none.cfg",
    };
    EXPECT_EQ(out, expected);
    // What an XML configuration holds: the saved parameters only, the core's version, the
    // time in two forms, and the user settings.
    std::string xml = readFile(dir + "/probe.xml");
    // This file was written in the first round, before change() ran, hence 3 and 640.
    for (const char* part : {"<Gain>3</Gain>", "<Label>sim</Label>", "<Width>640</Width>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    EXPECT_EQ(xml.find("Counter"), std::string::npos) << xml;
    std::smatch match;
    // An ASSERT, as the next line converts the captured digits. The match refers to characters
    // inside xml, so that string has to stay alive and unchanged while match is used.
    ASSERT_TRUE(std::regex_search(xml, match, std::regex("<DateTime>(\\d+)</DateTime>"))) << xml;
    long long seconds = std::stoll(match[1]);
    // The file was written a little earlier than this check runs, so up to 60 s of difference is
    // accepted.
    EXPECT_LE(std::llabs(seconds - static_cast<long long>(time(nullptr))), 60);
    // The text form has English-style day and month names of three letters, a day of the month
    // padded with a blank or a digit, and six digits of fractional seconds before the year.
    EXPECT_TRUE(std::regex_search(
        xml, std::regex("<DateTimeStr>[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\d{4}</DateTimeStr>")))
        << xml;
}

} // namespace
