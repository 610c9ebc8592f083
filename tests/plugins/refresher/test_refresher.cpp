// The update manager: the query and the reading of replies, the raw request against a local
// stand-in, and the offer with its download on a real core (offscreen GUI services).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>

#include "guicorehost.h"
#include "refresher.h"
#include "httpstandin.h"
#include "updatecheck.h"
#include "zvcore.h"

// The font library keeps its caches for the life of the process, which the sanitizer build
// would report as leaks of every Qt test program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

using namespace PluginRefresher;
using httptest::StandIn;

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;

std::string startCore()
{
    corehost::GuiCoreStart start;
    start.pattern = "/tmp/zvrefresherXXXXXX";
    start.program = "refreshtest";
    start.plugin = ZV_REFRESHER_PLUGIN;
    start.fileDevice = false;
    return corehost::startGuiCore(start, &gDir, &gCore, &gGui);
}

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override { corehost::endGuiCore(&gCore, gGui, gDir); }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

void writeHost(const std::string& text)
{
    std::ofstream ini(gDir + "/configs/refresher.ini");
    if (!text.empty())
        ini << "[Settings]\nUpdateHost = " << text << "\n";
}

std::string httpOk(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether a file of the core's log folder holds text.
bool logHas(const std::string& text)
{
    for (const auto& entry : std::filesystem::directory_iterator(gDir + "/logs"))
        if (readFile(entry.path().string()).find(text) != std::string::npos)
            return true;
    return false;
}

// A host that answers each request with a head and then a piece again and again, as a host
// that never ends would, until the client goes. It notes what the system took from it and
// whether it saw the client close; every wait is bounded, and a connection ends after 30 s
// whatever the client does.
class StreamHost {
public:
    struct Plan {
        std::string head;
        std::string piece;
        size_t pieces = SIZE_MAX; // SIZE_MAX: until the client goes
        int pauseMs = 0;          // before each piece
        bool closeAtEnd = true;   // after the last piece: close, or stay open and silent
    };
    explicit StreamHost(Plan plan)
        : mPlan(std::move(plan)),
          mServer([this](int fd, const std::string&, const std::atomic<bool>& stop) { serve(fd, stop); })
    {
    }
    unsigned short port() const { return mServer.port(); }
    size_t sent() const { return mSent; }
    // Serves events until the host saw the client close its connection.
    bool waitClientGone(int ms)
    {
        return guitest::waitFor([this] { return mClientGone.load(); }, ms);
    }

private:
    using Clock = std::chrono::steady_clock;
    void serve(int fd, const std::atomic<bool>& stop)
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        if (!sendAll(fd, mPlan.head, end, stop))
            return;
        for (size_t i = 0; i < mPlan.pieces; ++i) {
            if (mPlan.pauseMs > 0 && !quietFor(fd, mPlan.pauseMs, end, stop))
                return;
            if (!sendAll(fd, mPlan.piece, end, stop))
                return;
        }
        if (!mPlan.closeAtEnd)
            quietFor(fd, INT_MAX, end, stop);
    }
    // False once the client has gone (noted), the bound passed or the host ends.
    bool sendAll(int fd, const std::string& bytes, Clock::time_point end, const std::atomic<bool>& stop)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            if (stop || Clock::now() > end)
                return false;
            pollfd q{fd, POLLOUT, 0};
            if (::poll(&q, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                mClientGone = true;
                return false;
            }
            if (n > 0) {
                done += size_t(n);
                mSent += size_t(n);
            }
        }
        return true;
    }
    // Sends nothing for ms; false once the client has gone (noted), the bound passed or the
    // host ends.
    bool quietFor(int fd, int ms, Clock::time_point end, const std::atomic<bool>& stop)
    {
        const auto until = ms == INT_MAX ? end : std::min(end, Clock::now() + std::chrono::milliseconds(ms));
        while (Clock::now() < until) {
            if (stop)
                return false;
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 20) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                mClientGone = true;
                return false;
            }
        }
        return Clock::now() < end;
    }

    Plan mPlan;
    std::atomic<bool> mClientGone{false};
    std::atomic<size_t> mSent{0};
    // Last: its thread ends before the members it uses.
    StandIn mServer;
};

} // namespace

TEST(RefresherQuery, PercentEncodingOfTheVersion)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"1.2.3 Build 7 (2026-12-19)", "1.2.3%20Build%207%20%282026-12-19%29"},
        {"a-Z_0.9~", "a-Z_0.9~"},
        {"&=/?+%", "%26%3D%2F%3F%2B%25"},
        {std::string("\x00\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(percentEncode(c.in), c.out) << c.in;
    EXPECT_EQ(updateQuery("1 (x)"), "updatecheck.php?zarvover=1%20%28x%29&os=1");
}

TEST(RefresherQuery, HostSettingForms)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"updates.example", true, "updates.example", 80}, {"127.0.0.1:8081", true, "127.0.0.1", 8081},
        {"h:65535", true, "h", 65535},  {"h:0", false, "", 0}, {"h:65536", false, "", 0},
        {"h:", false, "", 0},           {":80", false, "", 0}, {"", false, "", 0},
        {"h:8x", false, "", 0},         {"a b", false, "", 0}, {"h:-1", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host = "untouched";
        unsigned short port = 1;
        EXPECT_EQ(parseHostPort(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "untouched") << c.text;
        }
    }
}

TEST(RefresherQuery, ReplyKeys)
{
    const std::vector<std::string> offer = {"HTTP/1.1 200 OK\r", "", "  ZV_UPDATE_VER=2.0 Build 9 (x)  \r", "ZV_UPDATE=1\r"};
    EXPECT_TRUE(updateAvailable(offer));
    EXPECT_EQ(newVersion(offer), "2.0 Build 9 (x)");
    EXPECT_FALSE(updateAvailable({"HTTP/1.1 200 OK", "ZV_UPDATE=0", "zv_update=1", "ZV_UPDATE_VER=3"}));
    EXPECT_EQ(newVersion({"ZV_UPDATE=1"}), "");
    // The text after the key, wherever it stands in the line.
    EXPECT_EQ(newVersion({"X-Info: ZV_UPDATE_VER=4.1"}), "4.1");
    EXPECT_EQ(newVersion({"ZV_UPDATE_VER=a", "ZV_UPDATE_VER=b"}), "a");
}

TEST(RefresherRequest, ExactBytesAndReplyLines)
{
    StandIn server([](const std::string&, bool&) { return std::string("HTTP/1.1 200 OK\r\n\r\nZV_UPDATE=1\nlast"); });
    const auto lines = getResponse("127.0.0.1", server.port(), updateQuery("1.0 Build 2 (d)"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /updatecheck.php?zarvover=1.0%20Build%202%20%28d%29&os=1 HTTP/1.1\r\nHost: "
                                    "127.0.0.1\r\n\r\n");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK\r");
    EXPECT_EQ(lines[2], "ZV_UPDATE=1");
    EXPECT_EQ(lines[3], "last");
    // After the peer closed, the reading stopped at the 21st empty line.
    EXPECT_EQ(lines[1], "\r");
    EXPECT_EQ(lines.size(), 4u + 21u);
}

TEST(RefresherRequest, OpenConnectionEndsAfterOneSecondAndBadPeers)
{
    StandIn server([](const std::string&, bool& keepOpen) {
        keepOpen = true;
        return std::string("HTTP/1.1 200 OK\r\nZV_UPDATE=1\r\n");
    });
    QElapsedTimer clock;
    clock.start();
    const auto lines = getResponse("127.0.0.1", server.port(), "x");
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(updateAvailable(lines));

    // A 1 MB reply line and binary junk end the read without a crash.
    StandIn big([](const std::string&, bool&) { return std::string(1 << 20, 'A') + "ZV_UPDATE=1\n" + std::string("\0\xff\n", 3); });
    EXPECT_FALSE(updateAvailable(getResponse("127.0.0.1", big.port(), "x")));

    // Nobody listening: no lines, at once.
    unsigned short closed;
    {
        StandIn gone([](const std::string&, bool&) { return std::string(); });
        closed = gone.port();
    }
    clock.restart();
    EXPECT_TRUE(getResponse("127.0.0.1", closed, "x").empty());
    EXPECT_LT(clock.elapsed(), 2500);
}

TEST(RefresherPlugin, NothingAskedWithoutAnAddress)
{
    for (const char* text : {"", "host:notaport"}) {
        writeHost(text);
        Refresher r;
        r.initialize(gCore);
        EXPECT_FALSE(r.loadHost()) << text;
        EXPECT_FALSE(r.updatesReady()) << text;
        EXPECT_EQ(r.onStart(), 0);
        r.onClose();
    }
    // No question either: nothing was posted to the GUI thread.
    guitest::waitFor([] { return false; }, 200);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

namespace {
struct OfferRun {
    QString question;
    QString info;
    QString layerPath;
    int exits = 0;
    bool ok = false;
};

// Runs the whole check against a stand-in that offers version 9.9 and serves an image, with
// the scripted user answering the question with answer.
OfferRun runOffer(QMessageBox::StandardButton answer, const std::string& downloadDir, std::vector<std::string>* seen,
                  const std::string& imageStatus = "200 OK", bool expectInfo = true,
                  const std::string& imageReply = std::string())
{
    StandIn server([&](const std::string& request, bool&) {
        if (request.rfind("GET /download/zarvo.dmg", 0) == 0) {
            if (!imageReply.empty())
                return imageReply;
            if (imageStatus != "200 OK")
                return "HTTP/1.1 " + imageStatus + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            return httpOk("IMAGE-BYTES");
        }
        return std::string("HTTP/1.1 200 OK\r\n\r\nZV_UPDATE_VER=9.9 <b>new</b>\r\nZV_UPDATE=1\r\n");
    });
    writeHost("127.0.0.1:" + std::to_string(server.port()));
    OfferRun run;
    Refresher r;
    r.initialize(gCore);
    EXPECT_TRUE(r.loadHost());
    EXPECT_EQ(r.port, server.port());
    r.downloadDir = QString::fromStdString(downloadDir);
    r.diskImageLayer = [&](const QString& path) { run.layerPath = path; };
    r.exitProgram = [&] { ++run.exits; };

    guitest::ScriptedUser user(8000);
    user.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        run.question = box->text();
        // For looking at the question by eye: ZV_REFRESHER_SHOT=<png path>.
        if (const char* shot = getenv("ZV_REFRESHER_SHOT"))
            box->grab().save(shot);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
        box->button(answer)->click();
    });
    if (answer == QMessageBox::Yes && expectInfo)
        user.then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            run.info = box->text();
            // For looking at the box after the download by eye: ZV_REFRESHER_RESULT_SHOT=<png path>.
            if (const char* shot = getenv("ZV_REFRESHER_RESULT_SHOT"))
                box->grab().save(shot);
            box->button(QMessageBox::Ok)->click();
        });
    // The check thread posts the offer; it runs from this thread's event loop.
    EXPECT_TRUE(guitest::runOnWorker([&] { r.checkUpdates(); }, 10000));
    EXPECT_TRUE(guitest::waitFor([&] { return user.finished() && !QApplication::activeModalWidget(); }, 15000))
        << user.finished() << " requests " << server.requests().size() << " " << (QApplication::activeModalWidget() ? guitest::describeWindow(QApplication::activeModalWidget()) : "none");
    guitest::waitFor([] { return false; }, 100);
    EXPECT_FALSE(user.failed());
    for (const QString& t : user.seen)
        seen->push_back(t.toStdString());
    r.onClose();
    run.ok = true;
    return run;
}
} // namespace

TEST(RefresherPlugin, OfferDeclinedDownloadsNothing)
{
    const std::string dir = gDir + "/dl_no";
    std::filesystem::create_directories(dir);
    std::vector<std::string> seen;
    const OfferRun run = runOffer(QMessageBox::No, dir, &seen);
    ASSERT_EQ(seen, std::vector<std::string>{"Updates"});
    std::string installed = gCore->zarvoVersion();
    installed.resize(installed.size() - 4);
    EXPECT_EQ(run.question.toStdString(), "There is a new version of Zarvo software available (9.9 <b>new</b>). You have (" +
                                              installed + ").\nDo you want to download it ?");
    EXPECT_FALSE(std::filesystem::exists(dir + "/zarvo.dmg"));
    EXPECT_EQ(run.exits, 0);
    EXPECT_TRUE(run.layerPath.isEmpty());
}

TEST(RefresherPlugin, OfferTakenDownloadsReportsAndExits)
{
    const std::string dir = gDir + "/dl_yes";
    std::filesystem::create_directories(dir);
    {
        std::ofstream old(dir + "/zarvo.dmg");
        old << "old image";
    }
    std::vector<std::string> seen;
    const OfferRun run = runOffer(QMessageBox::Yes, dir, &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"Updates", "Update"}));
    std::ifstream in(dir + "/zarvo.dmg");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "IMAGE-BYTES");
    EXPECT_EQ(run.layerPath.toStdString(), dir + "/zarvo.dmg");
    EXPECT_TRUE(run.info.startsWith("Update was successfuly downloaded. Please install it."));
    EXPECT_TRUE(run.info.contains(run.layerPath));
    EXPECT_EQ(run.exits, 1);
}

TEST(RefresherPlugin, FailedDownloadLeavesNoFileAndGoesOn)
{
    // An HTTP error, a folder that cannot be written and an image past the size bound: no
    // file, no box, no exit, and the reason in the log.
    struct Case {
        std::string dir, status, reply, logged;
    } cases[] = {
        {gDir + "/dl_missing/none", "200 OK", "", "cannot write " + gDir + "/dl_missing/none/zarvo.dmg"},
        {gDir + "/dl_err", "500 Internal Server Error", "", "(HTTP status 500)"},
        {gDir + "/dl_huge", "200 OK", "HTTP/1.1 200 OK\r\nContent-Length: 21474836480\r\n\r\n" + std::string(4096, 'x'),
         "download/zarvo.dmg: the reply announces 21474836480 bytes, more than 1024.0 MiB"},
    };
    std::filesystem::create_directories(cases[1].dir);
    std::filesystem::create_directories(cases[2].dir);
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        const OfferRun run = runOffer(QMessageBox::Yes, c.dir, &seen, c.status, false, c.reply);
        EXPECT_TRUE(logHas("Downloading file failed from http://127.0.0.1:")) << c.dir;
        EXPECT_TRUE(logHas(c.logged)) << c.logged;
        EXPECT_EQ(seen, std::vector<std::string>{"Updates"}) << c.dir;
        EXPECT_FALSE(std::filesystem::exists(c.dir + "/zarvo.dmg")) << c.dir;
        EXPECT_EQ(run.exits, 0) << c.dir;
        EXPECT_TRUE(run.layerPath.isEmpty()) << c.dir;
    }
}

TEST(RefresherRequest, EndlessRepliesAreCutAtTheirBound)
{
    const std::string pad = "X-Pad: 0123456789abcdef\r\n";
    struct Case {
        const char* name;
        StreamHost::Plan plan;
        std::string until;
        ReplyEnd end;
        size_t lines; // 0: not checked
        std::string cut;
    } cases[] = {
        {"lines without end", {"HTTP/1.1 200 OK\r\n", pad}, "", ReplyEnd::LineLimit, REPLY_MAX_LINES,
         "reply cut after 100 lines"},
        {"one line without end", {"HTTP/1.1 200 OK\r\nX-Pad: ", std::string(4096, 'A')}, "", ReplyEnd::ByteLimit, 1,
         "reply cut after 65536 bytes"},
        {"a line every 0.3 s", {"HTTP/1.1 200 OK\r\n", pad, SIZE_MAX, 300}, "", ReplyEnd::Deadline, 0,
         "reply not complete within 5 s"},
        {"the deciding line, then no end", {"HTTP/1.1 200 OK\r\n\r\nZV_UPDATE_VER=2.0\r\nZV_UPDATE=1\r\n", pad},
         "ZV_UPDATE=1", ReplyEnd::Decided, 4, ""},
        {"the version line, then no end", {"HTTP/1.1 200 OK\r\n\r\nZV_UPDATE_VER=2.0\r\nZV_UPDATE=1\r\n", pad},
         "ZV_UPDATE_VER=", ReplyEnd::Decided, 3, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHost host(c.plan);
        ReplyRead read;
        QElapsedTimer clock;
        clock.start();
        const auto lines = getResponse("127.0.0.1", host.port(), "x", c.until, &read);
        const qint64 took = clock.elapsed();
        EXPECT_EQ(read.end, c.end);
        EXPECT_LE(read.bytes, REPLY_MAX_BYTES);
        EXPECT_LE(lines.size(), REPLY_MAX_LINES);
        if (c.lines) {
            EXPECT_EQ(lines.size(), c.lines);
        }
        if (c.end == ReplyEnd::ByteLimit) {
            EXPECT_EQ(read.bytes, REPLY_MAX_BYTES);
        }
        if (c.end == ReplyEnd::Deadline) {
            EXPECT_GE(took, qint64(REPLY_DEADLINE_S * 1000) - 50);
            EXPECT_GT(lines.size(), 5u);
        }
        EXPECT_LT(took, qint64(REPLY_DEADLINE_S * 1000) + 2000);
        if (c.end == ReplyEnd::Decided) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(c.until), std::string::npos);
        }
        EXPECT_EQ(replyCutText(read).rfind(c.cut, 0), 0u) << replyCutText(read);
        EXPECT_EQ(replyCutText(read).empty(), c.cut.empty());
        // The reading really stopped: the host saw the connection closed while it still sent.
        EXPECT_TRUE(host.waitClientGone(5000));
    }
}

TEST(RefresherPlugin, CutReplyIsLoggedAndOffersNothing)
{
    StreamHost host({"HTTP/1.1 200 OK\r\n", "X-Pad: ZV_UPDATE=0\r\n"});
    writeHost("127.0.0.1:" + std::to_string(host.port()));
    Refresher r;
    r.initialize(gCore);
    ASSERT_TRUE(r.loadHost());
    EXPECT_FALSE(r.updatesReady());
    EXPECT_TRUE(host.waitClientGone(5000));
    EXPECT_TRUE(logHas("Update check on 127.0.0.1:" + std::to_string(host.port()) + ": reply cut after 100 lines"));
    r.onClose();
}

TEST(RefresherDownload, ProgressInThousandthsOfAnySize)
{
    const qint64 gb20 = 20LL * 1000 * 1000 * 1000;
    struct Case {
        qint64 done, total;
        int value;
    } cases[] = {
        {0, -1, -1}, {5, 0, -1}, {0, 10, 0}, {5, 10, 500}, {10, 10, 1000}, {1, gb20, 0}, {gb20 / 2, gb20, 500},
        {gb20 - 1, gb20, 999}, {gb20, gb20, 1000}, {gb20 + 5, gb20, 1000}, {-3, gb20, 0}, {LLONG_MAX, LLONG_MAX, 1000},
        {LLONG_MAX / 2, LLONG_MAX, 499},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressPerMille(c.done, c.total), c.value) << c.done << " of " << c.total;
}

namespace {
// Files of dir other than zarvo.dmg (a temporary file left behind would be one).
std::vector<std::string> strayFiles(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != "zarvo.dmg")
            names.push_back(entry.path().filename().string());
    return names;
}

// The largest file below dir that this process holds open: the download being written (an
// unnamed temporary file on file systems that have them, so not among the folder's entries).
qint64 openFileSize(const std::string& dir)
{
    qint64 largest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind(dir + "/", 0) != 0)
            continue;
        const auto size = std::filesystem::file_size(entry.path(), error);
        if (!error)
            largest = std::max<qint64>(largest, qint64(size));
    }
    return largest;
}

std::string freshDir(const std::string& name)
{
    const std::string dir = gDir + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}
} // namespace

TEST(RefresherDownload, RefusedRepliesLeaveTheOldFileAndNothingElse)
{
    DownloadLimits small;
    small.maxBytes = 1 << 20;
    small.idleMs = 500;
    small.deadlineMs = 2000;
    const std::string noLength = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        StreamHost::Plan plan;
        DownloadLimits limits;
        std::string detail;
        bool hostSeesClose;
    } cases[] = {
        {"a reply without end", {noLength, std::string(65536, 'x')}, small, "the reply is larger than 1.0 MiB", true},
        {"a reply just past the size", {noLength, std::string(65537, 'x'), 16}, small, "the reply is larger than 1.0 MiB",
         false},
        {"a Content-Length past the size",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", std::string(65536, 'x')}, small,
         "the reply announces 1048577 bytes", true},
        {"20 GB announced, the limits in use",
         {"HTTP/1.1 200 OK\r\nContent-Length: 21474836480\r\n\r\n", std::string(65536, 'x')}, DownloadLimits(),
         "the reply announces 21474836480 bytes, more than 1024.0 MiB", true},
        {"a reply that stops sending",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(100, 'x'), 1, 0, false}, small,
         "no data for 0.5 s", true},
        {"a reply that trickles", {noLength, "x", SIZE_MAX, 50}, small, "the reply was not complete within 2 s", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = freshDir("dl_refused");
        {
            std::ofstream old(dir + "/zarvo.dmg");
            old << "old image";
        }
        StreamHost host(c.plan);
        Mgr mgr;
        mgr.limits = c.limits;
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(mgr.downloadFile(QString("http://127.0.0.1:%1/download/zarvo.dmg").arg(host.port()),
                                      QString::fromStdString(dir + "/zarvo.dmg"), true));
        EXPECT_LT(clock.elapsed(), 5000);
        EXPECT_EQ(mgr.lastError(), "Downloading file failed");
        EXPECT_TRUE(mgr.lastDetail().startsWith(QString::fromStdString(c.detail))) << mgr.lastDetail().toStdString();
        EXPECT_EQ(readFile(dir + "/zarvo.dmg"), "old image");
        EXPECT_EQ(strayFiles(dir), std::vector<std::string>{});
        if (c.hostSeesClose) {
            EXPECT_TRUE(host.waitClientGone(5000));
        }
        // A refusal at once takes nothing like the announced size.
        if (c.limits.maxBytes == DOWNLOAD_MAX_BYTES) {
            EXPECT_LT(host.sent(), size_t(64) << 20);
        }
    }
}

TEST(RefresherDownload, RepliesWrittenWholeAsTheyArrive)
{
    // 48 pieces of 64 KiB, a pause before each: the file grows while the reply still arrives.
    std::string piece(65536, '\0');
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = char(i * 7 + i / 256);
    const size_t pieces = 48;
    std::string whole;
    for (size_t i = 0; i < pieces; ++i)
        whole += piece;
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"with its length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n"},
        {"without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = freshDir("dl_whole");
        StreamHost host({c.head, piece, pieces, 30});
        Mgr mgr;
        // Exactly the size of the reply is still taken.
        mgr.limits.maxBytes = qint64(whole.size());
        // Some look while the download runs finds a part of it on disk.
        bool sawPart = false;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            const qint64 size = openFileSize(dir);
            sawPart = sawPart || (size > 0 && size < qint64(whole.size()));
        });
        look.start(20);
        EXPECT_TRUE(mgr.downloadFile(QString("http://127.0.0.1:%1/download/zarvo.dmg").arg(host.port()),
                                     QString::fromStdString(dir + "/zarvo.dmg"), true))
            << mgr.lastDetail().toStdString();
        look.stop();
        EXPECT_TRUE(readFile(dir + "/zarvo.dmg") == whole);
        EXPECT_EQ(strayFiles(dir), std::vector<std::string>{});
        EXPECT_TRUE(sawPart);
    }
}

TEST(RefresherDownload, TransferDeletedWhileItWaits)
{
    // The program's end deletes the transfer object from an event served during the download.
    const std::string dir = freshDir("dl_deleted");
    StreamHost host({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(4096, 'x'), SIZE_MAX, 20});
    auto* mgr = new Mgr();
    QTimer::singleShot(300, [&] {
        delete mgr;
        mgr = nullptr;
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(mgr->downloadFile(QString("http://127.0.0.1:%1/download/zarvo.dmg").arg(host.port()),
                                   QString::fromStdString(dir + "/zarvo.dmg"), true));
    EXPECT_EQ(mgr, nullptr);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(strayFiles(dir), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir + "/zarvo.dmg"));
    EXPECT_TRUE(host.waitClientGone(5000));
}

namespace {
std::string redirectTo(const std::string& location)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
} // namespace

// The download follows the server only on its own scheme, host and port: a hop to another
// host (here "localhost" for the same machine, another port) or another scheme is refused
// before anything is asked there, the old file stays, and the offer shows and logs why.
TEST(RefresherDownload, RedirectsOnlyOnTheSameHost)
{
    StandIn other([](const std::string&, bool&) { return httpOk("FOREIGN-BYTES"); });
    // Set once the server runs; its thread reads it only for a request, which comes later.
    std::atomic<StandIn*> self{nullptr};
    StandIn home([&](const std::string& request, bool&) {
        if (request.rfind("GET /download/moved.dmg", 0) == 0)
            return httpOk("IMAGE-BYTES");
        if (request.rfind("GET /download/same.dmg", 0) == 0)
            return redirectTo("/download/moved.dmg");
        if (request.rfind("GET /download/scheme.dmg", 0) == 0)
            return redirectTo("https://127.0.0.1:" + std::to_string(self.load()->port()) + "/download/moved.dmg");
        if (request.rfind("GET /download/port.dmg", 0) == 0)
            return redirectTo("http://127.0.0.1:" + std::to_string(other.port()) + "/download/zarvo.dmg");
        return redirectTo("http://localhost:" + std::to_string(other.port()) + "/download/zarvo.dmg");
    });
    self = &home;
    struct Case {
        const char* path;
        bool ok;
        const char* content;
    } cases[] = {
        {"same.dmg", true, "IMAGE-BYTES"},
        {"host.dmg", false, "old image"},
        {"port.dmg", false, "old image"},
        {"scheme.dmg", false, "old image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string dir = freshDir("dl_redirect");
        {
            std::ofstream old(dir + "/zarvo.dmg");
            old << "old image";
        }
        Mgr mgr;
        const bool ok = mgr.downloadFile(QString("http://127.0.0.1:%1/download/%2").arg(home.port()).arg(c.path),
                                         QString::fromStdString(dir + "/zarvo.dmg"), false);
        EXPECT_EQ(ok, c.ok) << mgr.lastDetail().toStdString();
        EXPECT_EQ(mgr.redirectRefused(), !c.ok);
        if (!c.ok) {
            EXPECT_TRUE(mgr.lastDetail().startsWith("the redirect to ")) << mgr.lastDetail().toStdString();
        }
        EXPECT_EQ(readFile(dir + "/zarvo.dmg"), c.content);
        EXPECT_EQ(strayFiles(dir), std::vector<std::string>{});
    }
    EXPECT_EQ(other.requests().size(), 0u);

    // Through the offer: the refusal comes as a box after the question, and in the log.
    StandIn elsewhere([](const std::string&, bool&) { return httpOk("FOREIGN-BYTES"); });
    const std::string dir = freshDir("dl_redirect_offer");
    std::vector<std::string> seen;
    const OfferRun run = runOffer(QMessageBox::Yes, dir, &seen, "200 OK", true,
                                  redirectTo("http://localhost:" + std::to_string(elsewhere.port()) + "/zarvo.dmg"));
    EXPECT_EQ(seen, (std::vector<std::string>{"Updates", "Update"}));
    EXPECT_TRUE(run.info.contains("the redirect to http://localhost:")) << run.info.toStdString();
    EXPECT_TRUE(logHas("was refused (another host or scheme)"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/zarvo.dmg"));
    EXPECT_EQ(run.exits, 0);
    EXPECT_EQ(elsewhere.requests().size(), 0u);
}
