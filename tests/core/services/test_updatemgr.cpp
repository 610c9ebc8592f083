/*
 * Tests the update check in its stages: building one request per device, sending it, parsing the
 * reply and deciding whether to show a message box. Server is a real loopback peer that stores
 * requests and lets each test write the answer, while Gui stores message boxes instead of showing
 * them. The version last announced is kept in "update.ini", which the tests read back to see
 * whether a reply was acted on. The later tests use HeldBoxGui to keep a box open while the GUI is
 * withdrawn, which checks the waiting rules of the gate shared between a request and its
 * Refresher. Checks started by checkUpdates finish on their own time, so those tests wait for the
 * server or the file before they look at results.
 */
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "updatemgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "fakes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records message boxes as "title|message|type" and answers every other dialog with a fixed value.
// A check may call it from its own thread while the test reads, hence the mutex.
class Gui : public zv::IGUI {
public:
    void showSplash(bool) override {}
    void setSplashMessage(const char*) override {}
    void setSplashVersion(const char*) override {}
    void setSplashBuild(const char*) override {}
    void showAboutBox(const char*, const char*, const char*, const char*, const char*) override {}
    void setMenu(zv::IMenuItem*) override {}
    void showMessageBox(const char* title, const char* message, int type) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        boxes.push_back(std::string(title) + "|" + message + "|" + std::to_string(type));
    }
    int showConfirmMessageBox(const char*, const char*, int, int) override { return 0; }
    int showInputDialog(const char*, const char*, const char*, char*) override { return 1; }
    int showProgressDialog(const char*, const char*, int, int, int, unsigned) override { return 1; }
    int showOptionDialog(const char*, const char*, const char*, unsigned) override { return -1; }
    int showOpenFileDialog(const char*, const char*, const char*, char*) override { return 1; }
    int showSaveFileDialog(const char*, const char*, const char*, char*) override { return 1; }
    // Runs the function at once on the calling thread, whatever the last argument says.
    void runInGuiThread(void (*function)(unsigned long long), unsigned long long user, bool) override { function(user); }
    bool isGuiThread() override { return true; }
    int showMultipleChoiceDialog(const char*, const char*, const char*, const char*, int*, unsigned, unsigned) override
    {
        return 0;
    }

    // Returns a copy made under the lock, so the caller can compare it while a check is still
    // running.
    std::vector<std::string> shown()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return boxes;
    }

    std::mutex mutex;
    std::vector<std::string> boxes;
};

// A one-thread TCP server on 127.0.0.1 that records each request (up to the empty line)
// and answers with what the test chooses. Bounded in connections and time.
class Server {
public:
    // reply(fd) writes the answer; returning closes the connection.
    explicit Server(std::function<void(int)> reply) : mReply(std::move(reply))
    {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, which getsockname reads back below. Tests
        // running side by side therefore do not collide.
        addr.sin_port = 0;
        int yes = 1;
        setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        // On failure port stays 0 and no thread starts. Tests check for port 0, and the destructor
        // copes with a thread that was never started.
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(mListen, 8) != 0)
            return;
        socklen_t len = sizeof(addr);
        getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Started last, when the socket and all members are ready for use by run().
        mThread = std::thread([this] { run(); });
    }
    ~Server()
    {
        // The thread is joined before the listening socket is closed, so run() never polls a
        // closed descriptor. It notices the flag within one 20 ms poll, but a reply in progress is
        // waited for.
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        ::close(mListen);
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mRequests;
    }
    // Waits (at most timeoutMs) until count requests were answered.
    bool waitFor(size_t count, int timeoutMs = 5000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            // mServed rises after the reply was written and the connection closed, so the matching
            // request is already in requests(). The client may still be working on the answer at
            // that moment.
            if (mServed >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool stopped() const { return mStop; }

    unsigned short port = 0;

private:
    void run()
    {
        while (!mStop) {
            pollfd p{mListen, POLLIN, 0};
            // The short timeout brings the loop back to mStop even if nobody connects.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int fd = ::accept(mListen, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::string request;
            char buf[1024];
            // A client that never completes its request holds the server for at most three
            // seconds.
            auto end = Clock::now() + std::chrono::seconds(3);
            // The end of the header may be split over several reads, so the search covers all text
            // received so far.
            while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < end && !mStop) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 20) <= 0)
                    continue;
                ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                // Zero means the client closed and a negative value is an error. What arrived
                // before is still recorded and answered.
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> guard(mMutex);
                // Stored before the reply goes out, so a test that sees the effect of an answer
                // also finds its request.
                mRequests.push_back(request);
            }
            // Called without the lock, so requests() stays usable during a slow reply.
            mReply(fd);
            ::close(fd);
            ++mServed;
        }
    }

    std::function<void(int)> mReply;
    int mListen = -1;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<size_t> mServed{0};
    std::mutex mMutex;
    std::vector<std::string> mRequests;
};

// MSG_NOSIGNAL turns writing to a closed connection into an error result instead of a SIGPIPE that
// would end the test program. The result is ignored because a client may hang up early.
void sendAll(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::function<void(int)> answer(const std::string& text)
{
    // The text is captured by value, since the server thread calls this after answer() has
    // returned.
    return [text](int fd) { sendAll(fd, text); };
}

// There is no status line or header in front, because the parser stops at the first line that does
// not start with "ZV_".
const char* ANNOUNCE = "ZV_UPDATE=1\nZV_UPDATE_MSG=Version 2.0 is available\nZV_UPDATE_VER=2.0\n";

std::string lastVersion(const std::string& iniPath)
{
    CSimpleIniCaseA ini;
    ini.SetUnicode(true);
    if (ini.LoadFile(iniPath.c_str()) < 0)
        return "<none>";
    return ini.GetValue("Settings", "LastVersion", "<none>");
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // The settings are read when requests are built, so this has to come before checkUpdates but
    // may follow the creation of the Refresher.
    void pointAt(const Server& server)
    {
        ASSERT_NE(server.port, 0);
        core.settings.setString("Settings", "UpdateHost", "127.0.0.1");
        core.settings.setInt("Settings", "UpdatePort", server.port);
    }

    // A ready request for calling sendRequest directly, without settings or a device list. It
    // carries no gate, so a test that needs one adds it.
    zv::UpdateInfo record(unsigned short port)
    {
        zv::UpdateInfo info;
        info.host = "127.0.0.1";
        info.port = port;
        info.devName = "NO%20DEVICE";
        info.zarvoVersion = "1.0";
        info.iniPath = dir.file("update.ini");
        info.gui = &gui;
        return info;
    }

    // Declared before core, whose initializer uses its path, and destroyed after it.
    fakes::TempDir dir;
    fakes::Zarvo core{dir.path()};
    Gui gui;
};

TEST(UpdateReply, ReadsZvLinesUpToTheFirstOtherLine)
{
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::string bytes;
        // Whether the connection ended after these bytes. Only then does a last line without a
        // newline count.
        bool closed;
        Map expected;
    };
    // The two "last line" rows hold the same bytes: closed gives ZV_A and ZV_B, still open gives
    // only ZV_A. The carriage return kept in "cr stays" makes the value "1\r", which is not equal
    // to "1". The row with the zero byte passes its length of 19 (12 bytes up to the first
    // newline, 7 after it), as the string would otherwise end at the zero.
    const std::vector<Case> cases = {
        {"announce", ANNOUNCE, false,
         Map{{"ZV_UPDATE", "1"}, {"ZV_UPDATE_MSG", "Version 2.0 is available"}, {"ZV_UPDATE_VER", "2.0"}}},
        {"http status first", std::string("HTTP/1.1 200 OK\r\n") + ANNOUNCE, true, Map{}},
        {"cr stays", "ZV_UPDATE=1\r\n", false, Map{{"ZV_UPDATE", "1\r"}}},
        {"second = dropped, later key wins", "ZV_A=1=2\nZV_B=x\nZV_A=3\n", false, Map{{"ZV_A", "3"}, {"ZV_B", "x"}}},
        {"empty value", "ZV_A=\nZV_B=2\n", false, Map{{"ZV_A", ""}, {"ZV_B", "2"}}},
        {"line without =", "ZV_A=1\nZV_B\nZV_C=3\n", true, Map{{"ZV_A", "1"}}},
        {"short line", "ZV_A=1\n\nZV_C=3\n", true, Map{{"ZV_A", "1"}}},
        {"lower case prefix", "zv_A=1\n", true, Map{}},
        {"last line on close", "ZV_A=1\nZV_B=2", true, Map{{"ZV_A", "1"}, {"ZV_B", "2"}}},
        {"last line cut off", "ZV_A=1\nZV_B=2", false, Map{{"ZV_A", "1"}}},
        {"nul ends the text", std::string("ZV_A=1\0junk\nZV_B=2\n", 19), false, Map{{"ZV_A", "1"}, {"ZV_B", "2"}}},
    };
    for (const Case& c : cases) {
        // Every case once in one piece and once byte by byte.
        for (size_t piece : {c.bytes.size(), size_t{1}}) {
            zv::UpdateReply reply;
            // Pieces of one byte split every line across calls, so the parser has to keep
            // unfinished text between feeds. Both passes must give the same map.
            for (size_t at = 0; at < c.bytes.size(); at += piece)
                reply.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            if (c.closed)
                reply.endOfStream();
            EXPECT_EQ(reply.values(), c.expected) << c.what << " piece " << piece;
        }
    }
}

TEST(UpdateReply, StaysWithinItsBounds)
{
    zv::UpdateReply lines;
    bool more = true;
    int fed = 0;
    // feed returns false once the parser wants no more. The limit of 1000 just keeps the test from
    // running on if that never happens.
    while (more && fed < 1000) {
        const std::string line = "ZV_K" + std::to_string(fed++) + "=v\n";
        more = lines.feed(line.data(), line.size());
    }
    EXPECT_TRUE(lines.isDone());
    // Every key is different, so the size of the map equals the number of lines taken.
    EXPECT_EQ(lines.values().size(), zv::UpdateReply::MAX_LINES);
    EXPECT_FALSE(lines.feed("ZV_X=1\n", 7));

    zv::UpdateReply longLine;
    std::string chunk(4096, 'a');
    longLine.feed("ZV_A=", 5);
    size_t total = 5;
    // This line never ends, so the line limit cannot stop it and the byte limit has to. The factor
    // of ten is only a stop for the test itself.
    while (longLine.feed(chunk.data(), chunk.size()) && total < 10 * zv::UpdateReply::MAX_BYTES)
        total += chunk.size();
    EXPECT_TRUE(longLine.isDone());
    // Data comes in whole chunks, so the limit may be passed by part of one chunk.
    EXPECT_LE(total, zv::UpdateReply::MAX_BYTES + chunk.size());
    // The end of the stream must not turn the cut-off line into a value.
    longLine.endOfStream();
    EXPECT_TRUE(longLine.values().empty());
}

TEST_F(UpdateTest, RequestLineCarriesTheRecord)
{
    zv::UpdateInfo info;
    // The device name is already escaped in the record and goes out as it is; escaping it again
    // would give "%252F". The program version is escaped while formatting: its spaces become %20
    // and its parentheses %28 and %29.
    info.devName = "Tam%2Fx";
    info.devSerial = 123;
    info.devType = 5;
    info.devVendor = 2;
    info.chipSerial = "W0005_E09-4";
    info.chipCount = 4;
    info.state = 1;
    info.zarvoVersion = "1.8.4 Build 55cb1927 (Aug 31 2025)";
    info.host = "updates.example";
    EXPECT_EQ(zv::Refresher::formatRequest(info),
              "GET /update.php?devname=Tam%2Fx&devserial=123&devtype=5&devvendor=2&chipserial=W0005_E09-4&chipcount=4"
              "&zarvover=1.8.4%20Build%2055cb1927%20%28Aug%2031%202025%29&os=1&state=1 HTTP/1.1\r\n"
              "Host: updates.example\r\n\r\n");

    // Longer text is cut at the request buffer.
    info.devName = std::string(6000, 'x');
    // The result stops one character below REQUEST_SIZE, however long the fields are.
    EXPECT_EQ(zv::Refresher::formatRequest(info).size(), zv::Refresher::REQUEST_SIZE - 1);
}

TEST_F(UpdateTest, RequestsFollowTheDeviceList)
{
    zv::Refresher refresher(&core);
    refresher.setGui(&gui);
    // No server configured: nothing at all is sent.
    EXPECT_TRUE(refresher.buildRequests(0).empty());
    // Having no server to ask counts as success, not as an error.
    EXPECT_EQ(refresher.checkUpdates(0), 0);

    core.settings.setString("Settings", "UpdateHost", "127.0.0.1");
    core.settings.setInt("Settings", "UpdatePort", 70000);
    // 70000 does not fit a 16-bit port. Cut down to 16 bits it would become 4464 and address a
    // port nobody configured, so no request is built.
    EXPECT_TRUE(refresher.buildRequests(0).empty());
    core.settings.setInt("Settings", "UpdatePort", 8080);

    std::vector<zv::UpdateInfo> none = refresher.buildRequests(0);
    // An empty device list still produces one request, with a placeholder name and zero numbers.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].devName, "NO%20DEVICE");
    EXPECT_EQ(none[0].devSerial + none[0].devType + none[0].devVendor + none[0].chipCount, 0);
    EXPECT_EQ(none[0].chipSerial, "");
    EXPECT_EQ(none[0].port, 8080);
    EXPECT_EQ(none[0].host, "127.0.0.1");
    EXPECT_EQ(none[0].iniPath, dir.file("update.ini"));
    EXPECT_EQ(none[0].zarvoVersion, core.version);
    EXPECT_EQ(none[0].gui, &gui);

    fakes::Dev motor("Stage X", 11, 42), file("File Device", 10, 0), xray("Tube", 12, 9);
    motor.hwType = 6;
    motor.vendor = 1000;
    // The null entry is not skipped: it becomes a "NO%20DEVICE" record at its own position, so
    // four list entries give four requests in the same order.
    core.devices = {&motor, nullptr, &file, &xray};
    std::vector<zv::UpdateInfo> all = refresher.buildRequests(1);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].devName, "Stage%20X");
    EXPECT_EQ(all[0].devSerial, 42);
    EXPECT_EQ(all[0].devType, 6);
    EXPECT_EQ(all[0].devVendor, 1000);
    EXPECT_EQ(all[0].chipCount, 0);
    EXPECT_EQ(all[0].chipSerial, "");
    // The argument of buildRequests is passed on as the state, 1 for the shutdown check and 0 at
    // start-up.
    EXPECT_EQ(all[0].state, 1);
    EXPECT_EQ(all[0].gui, nullptr); // the shutdown check only logs
    EXPECT_EQ(all[1].devName, "NO%20DEVICE");
    EXPECT_EQ(all[2].devName, "File%20Device");
    EXPECT_EQ(all[3].devName, "Tube");
}

TEST_F(UpdateTest, NewVersionIsShownOnce)
{
    const std::string ini = dir.file("update.ini");
    const std::map<std::string, std::string> announce = {
        {"ZV_UPDATE", "1"}, {"ZV_UPDATE_MSG", "Version 2.0 is available"}, {"ZV_UPDATE_VER", "2.0"}};

    // Incomplete or negative replies do nothing.
    const std::vector<std::map<std::string, std::string>> quiet = {
        {},
        {{"ZV_UPDATE", "0"}, {"ZV_UPDATE_MSG", "m"}, {"ZV_UPDATE_VER", "2.0"}},
        {{"ZV_UPDATE", "1\r"}, {"ZV_UPDATE_MSG", "m"}, {"ZV_UPDATE_VER", "2.0"}},
        {{"ZV_UPDATE", "1"}, {"ZV_UPDATE_VER", "2.0"}},
        {{"ZV_UPDATE", "1"}, {"ZV_UPDATE_MSG", "m"}},
    };
    for (const auto& reply : quiet)
        zv::Refresher::checkNewVersion(ini, &gui, reply);
    EXPECT_TRUE(gui.shown().empty());
    EXPECT_FALSE(std::filesystem::exists(ini));

    // Without a GUI, or once the GUI may no longer be called, only the log hears of it.
    zv::GuiGate closed;
    closed.close();
    zv::Refresher::checkNewVersion(ini, nullptr, announce);
    zv::Refresher::checkNewVersion(ini, &gui, announce, &closed);
    EXPECT_TRUE(gui.shown().empty());
    // The version is not stored when no box was shown, so a later check can still tell the user.
    EXPECT_EQ(lastVersion(ini), "<none>");

    zv::Refresher::checkNewVersion(ini, &gui, announce);
    EXPECT_EQ(gui.shown(), (std::vector<std::string>{"New Version|Version 2.0 is available|0"}));
    EXPECT_EQ(lastVersion(ini), "2.0");
    // The stored "2.0" equals the announced version, so the second call stays silent.
    zv::Refresher::checkNewVersion(ini, &gui, announce);
    EXPECT_EQ(gui.shown().size(), 1u);

    // An unwritable "update.ini" still lets the user know.
    std::filesystem::remove(ini);
    // A directory in place of the file makes writing fail whatever rights the test runs with.
    std::filesystem::create_directory(ini);
    auto next = announce;
    // A version not announced before, so a missing box could not be blamed on the stored one.
    next["ZV_UPDATE_VER"] = "2.1";
    zv::Refresher::checkNewVersion(ini, &gui, next);
    EXPECT_EQ(gui.shown().size(), 2u);
}

TEST_F(UpdateTest, CheckAgainstALoopbackServer)
{
    Server server(answer(ANNOUNCE));
    pointAt(server);
    fakes::Dev motor("Stage X", 11, 42), xray("Tube", 12, 9);
    core.devices = {&motor, &xray};
    zv::Refresher refresher(&core);
    refresher.setGui(&gui);

    ASSERT_EQ(refresher.checkUpdates(0), 0);
    // Each of the two devices sends its own request.
    ASSERT_TRUE(server.waitFor(2));
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0],
              "GET /update.php?devname=Stage%20X&devserial=42&devtype=5&devvendor=2&chipserial=&chipcount=0"
              "&zarvover=1.8.4%20Build%2055cb1927%20%28Aug%2031%202025%29&os=1&state=0 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n\r\n");
    EXPECT_NE(requests[1].find("devname=Tube&devserial=9&"), std::string::npos);

    // The second reply announces the same version: one box for both.
    auto end = Clock::now() + std::chrono::seconds(5);
    // The server is finished before the client has handled the answer, so the stored version
    // serves as the sign that a reply was processed.
    while (lastVersion(dir.file("update.ini")) != "2.0" && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lastVersion(dir.file("update.ini")), "2.0");
    // Leaves time for an unwanted second box to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gui.shown(), (std::vector<std::string>{"New Version|Version 2.0 is available|0"}));
}

TEST_F(UpdateTest, ShutdownCheckNeverCallsTheGui)
{
    Server server(answer("ZV_UPDATE=1\nZV_UPDATE_MSG=Version 3.0\nZV_UPDATE_VER=3.0\n"));
    pointAt(server);
    zv::Refresher refresher(&core);
    refresher.setGui(&gui);
    ASSERT_EQ(refresher.checkUpdates(1), 0);
    ASSERT_TRUE(server.waitFor(1));
    EXPECT_NE(server.requests()[0].find("&state=1 HTTP/1.1\r\n"), std::string::npos);
    // Nothing is expected to happen, so there is no event to wait for and a fixed pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(gui.shown().empty());
    EXPECT_EQ(lastVersion(dir.file("update.ini")), "<none>");

    // A start-up check still running when the shutdown begins stops short of the GUI too.
    zv::UpdateInfo info = record(server.port);
    info.guiGate = std::make_shared<zv::GuiGate>();
    // The record still names a GUI, so the closed gate alone keeps the box away. sendRequest works
    // on the calling thread here, which is why no pause follows, and it returns 0 because the
    // exchange itself went well.
    info.guiGate->close();
    EXPECT_EQ(zv::Refresher::sendRequest(&info), 0);
    EXPECT_TRUE(gui.shown().empty());
}

// A GUI whose message box stays open until the test lets it close. Asked whether it runs
// on the GUI thread, it answers onGuiThread; a "no" means the asker is about to wait for the
// box, which then closes.
class HeldBoxGui : public Gui {
public:
    // Announces that the box is open, then blocks the showing thread until mayClose is set. The
    // box is recorded and counted as closed only after that, so closedBoxes tells whether a
    // withdrawal really waited.
    void showMessageBox(const char* title, const char* message, int type) override
    {
        std::unique_lock<std::mutex> lock(state);
        open = true;
        changed.notify_all();
        changed.wait(lock, [&] { return mayClose; });
        // Released before insideBox runs, because that function may lead back to isGuiThread,
        // which takes the same mutex and would deadlock.
        lock.unlock();
        if (insideBox)
            insideBox();
        Gui::showMessageBox(title, message, type);
        lock.lock();
        open = false;
        ++closedBoxes;
    }
    bool isGuiThread() override
    {
        std::lock_guard<std::mutex> lock(state);
        asked = true;
        // The caller is about to wait for the box, so the box is let go here; otherwise both
        // threads would wait for each other.
        if (!onGuiThread)
            mayClose = true;
        changed.notify_all();
        return onGuiThread;
    }
    // Meant for a box that is still held: with mayClose already set the box could open and close
    // before this looks, and the wait would not end.
    void waitUntilOpen()
    {
        std::unique_lock<std::mutex> lock(state);
        changed.wait(lock, [&] { return open; });
    }

    // Guards the flags below. The recorded boxes have their own mutex in the base class.
    std::mutex state;
    // Signals in both directions: to the test that the box is open, and to the box that it may
    // close.
    std::condition_variable changed;
    bool onGuiThread = false;
    bool open = false;
    bool mayClose = false;
    bool asked = false;
    int closedBoxes = 0;
    // Runs on the thread that shows the box, while the box still counts as open. Left empty, it is
    // skipped.
    std::function<void()> insideBox;
};

const std::map<std::string, std::string> ANNOUNCED = {
    {"ZV_UPDATE", "1"}, {"ZV_UPDATE_MSG", "Version 2.0 is available"}, {"ZV_UPDATE_VER", "2.0"}};

TEST_F(UpdateTest, WithdrawingTheGuiWaitsForTheBoxACheckShows)
{
    core.settings.setString("Settings", "UpdateHost", "127.0.0.1");
    core.settings.setInt("Settings", "UpdatePort", 8080);
    // Off the GUI thread the withdrawal returns only once the box is closed, so the host may
    // destroy its GUI then; on the GUI thread, which has to show the box, it cannot wait.
    for (bool onGuiThread : {false, true}) {
        SCOPED_TRACE(onGuiThread ? "on the GUI thread" : "on another thread");
        HeldBoxGui held;
        held.onGuiThread = onGuiThread;
        zv::Refresher refresher(&core);
        refresher.setGui(&held);
        std::vector<zv::UpdateInfo> requests = refresher.buildRequests(0);
        ASSERT_EQ(requests.size(), 1u);
        // The copy holds both the GUI pointer and the gate that setGui later closes, as a running
        // check would.
        const zv::UpdateInfo info = requests[0];
        const std::string ini = dir.file(onGuiThread ? "gui.ini" : "other.ini");

        std::thread check([&] { zv::Refresher::checkNewVersion(ini, info.gui, ANNOUNCED, info.guiGate.get()); });
        // The withdrawal must start while the box is open, or the test would not reach the case it
        // is about.
        held.waitUntilOpen();
        bool closedWhenWithdrawn = false;
        std::thread host([&] {
            // Off the GUI thread this asks isGuiThread, which releases the box, and returns with
            // closedBoxes at 1. On the GUI thread it returns at once with closedBoxes still 0.
            refresher.setGui(nullptr);
            std::lock_guard<std::mutex> lock(held.state);
            closedWhenWithdrawn = held.closedBoxes == 1;
            // Needed for the GUI thread case, where nothing else releases the box and joining the
            // check would hang.
            held.mayClose = true;
            held.changed.notify_all();
        });
        host.join();
        check.join();
        EXPECT_TRUE(held.asked);
        EXPECT_EQ(closedWhenWithdrawn, !onGuiThread);
        EXPECT_EQ(held.shown().size(), 1u);

        // A later reply of the same check no longer reaches the withdrawn GUI.
        auto next = ANNOUNCED;
        // With "2.0" again the stored version would already keep the box away; a new one shows
        // that the closed gate does it.
        next["ZV_UPDATE_VER"] = "2.1";
        zv::Refresher::checkNewVersion(ini, info.gui, next, info.guiGate.get());
        EXPECT_EQ(held.shown().size(), 1u);
        EXPECT_EQ(lastVersion(ini), "2.0");
    }
}

TEST_F(UpdateTest, TheGuiMayWithdrawItselfWhileItsBoxIsOpen)
{
    core.settings.setString("Settings", "UpdateHost", "127.0.0.1");
    core.settings.setInt("Settings", "UpdatePort", 8080);
    // The box calls back into the core on the check thread: waiting there for the box to
    // close would never end.
    const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<zv::Refresher>&)>>> withdrawals = {
        {"new GUI", [](std::unique_ptr<zv::Refresher>& refresher) { refresher->setGui(nullptr); }},
        {"manager ends", [](std::unique_ptr<zv::Refresher>& refresher) { refresher.reset(); }},
    };
    for (const auto& [what, withdraw] : withdrawals) {
        SCOPED_TRACE(what);
        HeldBoxGui held;
        // One thread does everything here, so nobody could release the box later.
        held.mayClose = true;
        auto refresher = std::make_unique<zv::Refresher>(&core);
        refresher->setGui(&held);
        // The copy shares ownership of the gate, which therefore outlives a Refresher destroyed
        // from inside the box.
        const zv::UpdateInfo info = refresher->buildRequests(0).at(0);
        held.insideBox = [&] { withdraw(refresher); };
        const std::string ini = dir.file(std::string(what) + ".ini");
        zv::Refresher::checkNewVersion(ini, info.gui, ANNOUNCED, info.guiGate.get());
        EXPECT_EQ(held.shown().size(), 1u);
        // The withdrawal has to notice that it runs inside the box on the same thread, and return
        // without even asking which thread is the GUI's.
        EXPECT_FALSE(held.asked);
        // Not waiting does not mean staying open: later replies are shut out as well.
        EXPECT_FALSE(info.guiGate->isOpen());
    }
}

TEST_F(UpdateTest, HostileOrDeadServersEndTheCheck)
{
    struct Case {
        const char* what;
        std::function<void(int)> reply;
        // Upper limit for the whole exchange, so a check that keeps reading or waiting fails the
        // case.
        double maxSeconds;
    };
    // In the first case the status line ends the parsing, so the announcement after it has no
    // effect. The endless replies must be ended by the client: their senders stop when send fails,
    // which happens once the client has closed the connection. Their loop counts only bound the
    // server.
    const std::vector<Case> cases = {
        {"no ZV_ lines", answer("HTTP/1.1 200 OK\r\n\r\nZV_UPDATE=1\n"), 2.0},
        {"endless lines",
         [](int fd) {
             for (int i = 0; i < 100000; ++i)
                 if (::send(fd, "ZV_UPDATE=1\n", 12, MSG_NOSIGNAL) < 0)
                     return;
         },
         3.0},
        {"endless line",
         [](int fd) {
             std::string junk(8192, 'x');
             sendAll(fd, "ZV_UPDATE_MSG=");
             for (int i = 0; i < 10000; ++i)
                 if (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) < 0)
                     return;
         },
         3.0},
        {"never answers", [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }, 2.0},
    };
    for (const Case& c : cases) {
        Server server(c.reply);
        ASSERT_NE(server.port, 0);
        zv::UpdateInfo info = record(server.port);
        auto start = Clock::now();
        // An unusable or missing answer still gives 0; the calls further down return -1 when the
        // request could not be sent.
        EXPECT_EQ(zv::Refresher::sendRequest(&info), 0) << c.what;
        // Taken before the Server goes out of scope, as its destructor may still wait for the
        // reply function.
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(seconds, c.maxSeconds) << c.what;
    }
    EXPECT_TRUE(gui.shown().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("update.ini")));

    // Nobody listening: the request fails and the check stops.
    unsigned short closedPort;
    {
        // Borrows a port the system considers free and gives it up at the end of the block, so
        // connecting to it is refused.
        Server gone(answer(""));
        closedPort = gone.port;
    }
    zv::UpdateInfo info = record(closedPort);
    EXPECT_EQ(zv::Refresher::sendRequest(&info), -1);
    info.host = "";
    EXPECT_EQ(zv::Refresher::sendRequest(&info), -1);
}

} // namespace
