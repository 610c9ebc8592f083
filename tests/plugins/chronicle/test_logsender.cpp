// The log sender: the archive of the logs folder posted to a local stand-in, byte for byte,
// and every way the send fails.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "guitest.h"
#include "logsender.h"
#include "httpstandin.h"

// The font library keeps its caches for the life of the process, which the sanitizer build
// would report as leaks of every Qt test program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

using httptest::StandIn;
using PluginChronicle::LogSender;

namespace {

std::string freshDir()
{
    char tmpl[] = "/tmp/zvchronicleXXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string httpStatus(const std::string& status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A logs folder and a private temporary folder (TMPDIR) for one case.
struct Fixture {
    std::string dir = freshDir();
    std::string logs = dir + "/logs";
    std::string tmp = dir + "/tmp";
    Fixture()
    {
        guitest::app();
        writeFile(logs + "/zarvo.log", "line one\n");
        writeFile(logs + "/old/x.log", std::string("bin\0ary", 7));
        std::filesystem::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    ~Fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool tmpEmpty() const { return std::filesystem::is_empty(tmp); }
};

} // namespace

TEST(LogSender, PostsTheArchiveByteForByte)
{
    Fixture f;
    StandIn server([](const std::string&, bool&) { return httpStatus("200 OK"); });
    LogSender sender;
    const QString url = QString("http://127.0.0.1:%1/up/uploadlogs.php").arg(server.port());
    ASSERT_TRUE(sender.sendLogFiles(QString::fromStdString(f.logs), url, false)) << sender.lastError().toStdString();
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    const size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = request.substr(0, end + 2);
    const std::string body = request.substr(end + 4);
    EXPECT_EQ(head.rfind("POST /up/uploadlogs.php HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary=margin\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;

    const std::string front = "--margin\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nuploadlogs.php\r\n"
                              "--margin\r\nContent-Disposition: form-data; name=\"uploaded\"; filename=\"";
    ASSERT_EQ(body.substr(0, front.size()), front);
    const std::string afterName = "\"\r\nContent-Type: application/zip\r\n\r\n";
    const size_t nameEnd = body.find(afterName, front.size());
    ASSERT_NE(nameEnd, std::string::npos);
    const std::string name = body.substr(front.size(), nameEnd - front.size());
    EXPECT_TRUE(QRegularExpression("^logs_\\d{8}_\\d{6}\\.zip$").match(QString::fromStdString(name)).hasMatch()) << name;
    const std::string tail = "\r\n--margin--\r\n";
    ASSERT_EQ(body.substr(body.size() - tail.size()), tail);
    const std::string zipBytes = body.substr(nameEnd + afterName.size(), body.size() - tail.size() - nameEnd - afterName.size());
    writeFile(f.dir + "/got.zip", zipBytes);

    QProcess unzip;
    unzip.start("unzip", {"-l", QString::fromStdString(f.dir + "/got.zip")});
    ASSERT_TRUE(unzip.waitForFinished(10000));
    const QString listing = QString::fromUtf8(unzip.readAllStandardOutput());
    EXPECT_TRUE(listing.contains("logs/zarvo.log")) << listing.toStdString();
    EXPECT_TRUE(listing.contains("logs/old/x.log")) << listing.toStdString();
    // The private folder of the archive is gone.
    EXPECT_TRUE(f.tmpEmpty());
}

TEST(LogSender, EveryFailureEndsInTheWarning)
{
    struct Case {
        const char* what;
        std::string status;
        bool withUrl;
        QString zip;
        bool missingLogs;
    } cases[] = {
        {"HTTP 500", "500 Internal Server Error", true, "zip", false},
        {"no address", "200 OK", false, "zip", false},
        {"zip not found", "200 OK", true, "/nonexistent/zip", false},
        {"zip fails", "200 OK", true, "zip", true},
    };
    for (const Case& c : cases) {
        Fixture f;
        StandIn server([&](const std::string&, bool&) { return httpStatus(c.status); });
        LogSender sender;
        sender.zipProgram = c.zip;
        const QString url = c.withUrl ? QString("http://127.0.0.1:%1/uploadlogs.php").arg(server.port()) : QString();
        const QString logs = QString::fromStdString(c.missingLogs ? f.dir + "/none" : f.logs);
        QString text;
        guitest::ScriptedUser user;
        user.then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        EXPECT_FALSE(sender.sendLogFiles(logs, url, true)) << c.what;
        EXPECT_TRUE(guitest::waitFor([&] { return user.finished(); }, 5000)) << c.what;
        EXPECT_EQ(text.toStdString(), "Sending logs failed.") << c.what;
        EXPECT_EQ(user.seen, std::vector<QString>{"Send Logs"}) << c.what;
        EXPECT_EQ(server.requests().size(), c.status == "200 OK" ? 0u : 1u) << c.what;
        EXPECT_TRUE(f.tmpEmpty()) << c.what;
        // A failed send leaves nothing behind that refuses the next one.
        StandIn good([](const std::string&, bool&) { return httpStatus("200 OK"); });
        LogSender next;
        EXPECT_TRUE(next.sendLogFiles(QString::fromStdString(f.logs), QString("http://127.0.0.1:%1/uploadlogs.php").arg(good.port()), false))
            << c.what << ": " << next.lastError().toStdString();
    }
}

TEST(LogSender, SecondSendWhileOneRunsIsRefused)
{
    Fixture f;
    StandIn server([](const std::string&, bool&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return httpStatus("200 OK");
    });
    const QString url = QString("http://127.0.0.1:%1/uploadlogs.php").arg(server.port());
    bool secondResult = true;
    QString secondError;
    // Runs from the first send's wait loop, as a second menu choice would.
    QTimer::singleShot(100, [&] {
        LogSender second;
        secondResult = second.sendLogFiles(QString::fromStdString(f.logs), url, false);
        secondError = second.lastError();
    });
    LogSender first;
    EXPECT_TRUE(first.sendLogFiles(QString::fromStdString(f.logs), url, false)) << first.lastError().toStdString();
    EXPECT_FALSE(secondResult);
    EXPECT_EQ(secondError.toStdString(), "Logs are being sent already");
    EXPECT_EQ(server.requests().size(), 1u);
    // Once the first has ended, a new send goes through again.
    LogSender third;
    EXPECT_TRUE(third.sendLogFiles(QString::fromStdString(f.logs), url, false));
}

TEST(LogSender, FolderNamedLikeAnOptionIsPackedAsAFolder)
{
    Fixture f;
    writeFile(f.dir + "/-T/a.log", "a\n");
    std::string got;
    StandIn server([&](const std::string& request, bool&) {
        got = request;
        return httpStatus("200 OK");
    });
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(f.dir.c_str()), 0);
    LogSender sender;
    const bool sent = sender.sendLogFiles("-T", QString("http://127.0.0.1:%1/uploadlogs.php").arg(server.port()), false);
    EXPECT_EQ(chdir(here), 0);
    ASSERT_TRUE(sent) << sender.lastError().toStdString();
    EXPECT_NE(got.find("-T/a.log"), std::string::npos);
}
