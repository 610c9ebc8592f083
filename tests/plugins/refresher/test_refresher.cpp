// The update manager: the query and the reading of replies, the raw request against a local
// stand-in, and the offer with its download on a real core (offscreen GUI services).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include <gtest/gtest.h>
#include <unistd.h>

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
                  const std::string& imageStatus = "200 OK", bool expectInfo = true)
{
    StandIn server([&](const std::string& request, bool&) {
        if (request.rfind("GET /download/zarvo.dmg", 0) == 0) {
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
    // An HTTP error and a folder that cannot be written: no file, no box, no exit.
    struct Case {
        std::string dir, status;
    } cases[] = {{gDir + "/dl_missing/none", "200 OK"}, {gDir + "/dl_err", "500 Internal Server Error"}};
    std::filesystem::create_directories(cases[1].dir);
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        const OfferRun run = runOffer(QMessageBox::Yes, c.dir, &seen, c.status, false);
        EXPECT_EQ(seen, std::vector<std::string>{"Updates"}) << c.dir;
        EXPECT_FALSE(std::filesystem::exists(c.dir + "/zarvo.dmg")) << c.dir;
        EXPECT_EQ(run.exits, 0) << c.dir;
        EXPECT_TRUE(run.layerPath.isEmpty()) << c.dir;
    }
}
