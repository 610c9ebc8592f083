// The log-manager plug-in loaded by the core of the test program (GUI services object of the
// program, offscreen): its menu items, its window's lists, log view, editor and sending.
#include <QAbstractButton>
#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "guicorehost.h"
#include "httpstandin.h"
#include "zv/IMenuItem.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvcore.h"

// The font library keeps its caches for the life of the process, which the sanitizer build
// would report as leaks of every Qt test program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

using httptest::StandIn;

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;

void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string startCore()
{
    corehost::GuiCoreStart start;
    start.pattern = "/tmp/zvchroniclewinXXXXXX";
    start.program = "chronicletest";
    start.plugin = ZV_CHRONICLE_PLUGIN;
    start.fileDevice = false;
    // The system's temporary location of this process, where private working folders go.
    start.ownTmp = true;
    return corehost::startGuiCore(start, &gDir, &gCore, &gGui);
}

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override { corehost::endGuiCore(&gCore, gGui, gDir); }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

const zv::IMenuItem* menuItem(const std::string& name)
{
    zv::PtrList<const zv::IMenuItem*> items;
    gCore->zarvoMenu()->children(&items);
    for (uint32_t i = 0; i < items.size(); ++i)
        if (name == items.get(i)->name())
            return items.get(i);
    return nullptr;
}

// The plug-in's window (its classes live in the loaded library: found by name).
QMainWindow* pluginWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "PluginChronicle__MainWindow")
            return qobject_cast<QMainWindow*>(w);
    return nullptr;
}

QMainWindow* openWindow()
{
    const zv::IMenuItem* item = menuItem("Logs and Configs");
    if (!item)
        return nullptr;
    item->callFunc();
    return pluginWindow();
}

QStringList items(QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// The entries that this test made, without the core's own logs.
QStringList ours(QListWidget* list)
{
    QStringList out;
    for (const QString& name : items(list))
        if (!name.startsWith("zarvo") && !name.startsWith("Zarvo"))
            out << name;
    return out;
}

int selectItem(QListWidget* list, const QString& text)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() == text) {
            list->setCurrentRow(i);
            return i;
        }
    return -1;
}

void writeUrl(const std::string& url)
{
    std::ofstream ini(gDir + "/configs/chronicle.ini");
    if (!url.empty())
        ini << "[Settings]\nLogUploadUrl = " << url << "\n";
}

bool logHolds(const std::string& text)
{
    return guitest::waitFor(
        [&] {
            for (const auto& e : std::filesystem::directory_iterator(gDir + "/logs"))
                if (e.is_regular_file() && readFile(e.path().string()).find(text) != std::string::npos)
                    return true;
            return false;
        },
        5000);
}

std::string httpStatus(const std::string& status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Runs send (a menu choice or a button) and answers the "Send Logs" box; its text.
QString sendAndAnswer(const std::function<void()>& send)
{
    QString text;
    guitest::ScriptedUser user(10000);
    user.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
        EXPECT_EQ(box->windowTitle(), "Send Logs");
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    send();
    EXPECT_TRUE(guitest::waitFor([&] { return user.finished(); }, 10000));
    EXPECT_FALSE(user.failed());
    return text;
}

// No archive and no folder of one is left in the temporary folder.
std::string archivesLeft()
{
    std::string left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(gDir + "/tmp")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("zvlogs_", 0) == 0 || name.find(".zip") != std::string::npos)
            left += name + " ";
    }
    return left;
}

void clearLogsOfOurs()
{
    for (const auto& e : std::filesystem::directory_iterator(gDir + "/logs")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("zarvo", 0) != 0 && name.rfind("Zarvo", 0) != 0)
            std::filesystem::remove_all(e.path());
    }
}

} // namespace

TEST(ChronicleWindow, MenuItemsGoFivePlacesBeforeTheEnd)
{
    zv::PtrList<const zv::IMenuItem*> list;
    gCore->zarvoMenu()->children(&list);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < list.size(); ++i)
        names.push_back(list.get(i)->isSeparator() ? "-" : list.get(i)->name());
    EXPECT_EQ(names, (std::vector<std::string>{"-", "Send Log Files", "Logs and Configs", "-", "Add Plugin...",
                                               "Refresh Devices", "-", "About", "Quit"}));
    EXPECT_STREQ(menuItem("Send Log Files")->module(), "chronicle");
    EXPECT_STREQ(menuItem("Logs and Configs")->module(), "chronicle");
    // No window before the first "Logs and Configs".
    EXPECT_EQ(pluginWindow(), nullptr);
}

TEST(ChronicleWindow, FormAndListsAndTheSameWindowAgain)
{
    clearLogsOfOurs();
    for (const char* name : {"b.log", "A.log", "old/x.log", "old/deeper/y.log"})
        writeFile(gDir + "/logs/" + name, std::string(name) + "\n");
    for (const char* name : {"notes.txt", "backup.ini.bak"})
        writeFile(gDir + "/" + name, "[S]\n");
    QMainWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Logs and Configs Manager");
    EXPECT_EQ(w->size(), QSize(1340, 741));
    auto* tabs = w->findChild<QTabWidget*>("tabWidget");
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "Log Files");
    EXPECT_EQ(tabs->tabText(1), "Config Files");
    EXPECT_EQ(tabs->currentIndex(), 0);
    auto* log = w->findChild<QPlainTextEdit*>("teLog");
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_EQ(log->font().family(), "Courier New");
    EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(w->findChild<QScrollBar*>("verticalScrollBar")->maximum(), 10000);
    EXPECT_EQ(w->findChild<QPushButton*>("btSendLogFiles")->text(), "Send log files to Korvane");
    EXPECT_EQ(w->findChild<QPushButton*>("btRefresh")->text(), "Refresh [F2]");
    EXPECT_EQ(w->findChild<QPushButton*>("btSave")->text(), "Save File");
    ASSERT_NE(w->findChild<QPlainTextEdit*>("teConfig"), nullptr);

    auto* logs = w->findChild<QListWidget*>("lwLogs");
    auto* configs = w->findChild<QListWidget*>("lwConfigs");
    ASSERT_NE(logs, nullptr);
    ASSERT_NE(configs, nullptr);
    EXPECT_EQ(ours(logs), (QStringList{"A.log", "b.log", "old/x.log"}));
    EXPECT_EQ(ours(configs), (QStringList{"backup.ini.bak"}));
    EXPECT_EQ(items(configs), (QStringList{"backup.ini.bak", "zarvo.ini"}));

    // Shown again, the same window reads the lists afresh.
    writeFile(gDir + "/logs/c.log", "c\n");
    w->hide();
    EXPECT_EQ(openWindow(), w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(ours(logs), (QStringList{"A.log", "b.log", "c.log", "old/x.log"}));
}

TEST(ChronicleWindow, LogViewShowsTheChosenLogAndF2Refreshes)
{
    clearLogsOfOurs();
    writeFile(gDir + "/logs/old/x.log", "first\n");
    writeFile(gDir + "/logs/a.log", "alpha\n");
    QMainWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    auto* logs = w->findChild<QListWidget*>("lwLogs");
    auto* view = w->findChild<QPlainTextEdit*>("teLog");
    // F2 with no log chosen changes nothing.
    view->setPlainText("untouched");
    QTest::keyClick(w, Qt::Key_F2);
    EXPECT_EQ(view->toPlainText(), "untouched");
    ASSERT_GE(selectItem(logs, "old/x.log"), 0);
    EXPECT_EQ(view->toPlainText(), "first\n");
    writeFile(gDir + "/logs/old/x.log", "first\nsecond\n");
    QTest::keyClick(w, Qt::Key_F2);
    EXPECT_EQ(view->toPlainText(), "first\nsecond\n");
    writeFile(gDir + "/logs/old/x.log", "first\nsecond\nthird\n");
    w->findChild<QPushButton*>("btRefresh")->click();
    EXPECT_EQ(view->toPlainText(), "first\nsecond\nthird\n");
    // A log gone since the listing: an empty view saying so, not the previous log's text.
    std::filesystem::remove(gDir + "/logs/a.log");
    ASSERT_GE(selectItem(logs, "a.log"), 0);
    EXPECT_EQ(view->toPlainText(), "");
    EXPECT_TRUE(view->placeholderText().contains("a.log"));
    EXPECT_EQ(w->findChild<QScrollBar*>("verticalScrollBar")->value(), 0);
}

// Clicks the part of the scroll bar that a user clicks (an arrow or the groove past the handle).
void clickBar(QScrollBar* bar, QStyle::SubControl part)
{
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.orientation = bar->orientation();
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = bar->sliderPosition();
    opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    opt.upsideDown = bar->invertedAppearance();
    const QRect r = bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, part, bar);
    ASSERT_TRUE(r.isValid()) << "no such part of the scroll bar: " << int(part);
    QTest::mouseClick(bar, Qt::LeftButton, {}, r.center());
}

TEST(ChronicleWindow, ScrollBarArrowsAndGrooveMoveTheText)
{
    clearLogsOfOurs();
    std::string log;
    for (int i = 0; i < 300; ++i)
        log += "entry " + std::to_string(1000 + i) + "\n";
    writeFile(gDir + "/logs/long.log", log);
    QMainWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    ASSERT_GE(selectItem(w->findChild<QListWidget*>("lwLogs"), "long.log"), 0);
    auto* view = w->findChild<QPlainTextEdit*>("teLog");
    auto* bar = w->findChild<QScrollBar*>("verticalScrollBar");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(bar, nullptr);
    const auto firstShown = [&] { return view->toPlainText().section('\n', 0, 0); };
    ASSERT_EQ(firstShown(), "entry 1000");
    const int page = view->toPlainText().count('\n');
    ASSERT_GT(page, 2);

    // The down arrow shows the next line, the up arrow the one before.
    clickBar(bar, QStyle::SC_ScrollBarAddLine);
    EXPECT_EQ(firstShown(), "entry 1001");
    clickBar(bar, QStyle::SC_ScrollBarAddLine);
    EXPECT_EQ(firstShown(), "entry 1002");
    EXPECT_GT(bar->value(), 0);
    clickBar(bar, QStyle::SC_ScrollBarSubLine);
    EXPECT_EQ(firstShown(), "entry 1001");
    // A click in the groove below the handle shows the next page, above it the page before.
    clickBar(bar, QStyle::SC_ScrollBarAddPage);
    EXPECT_EQ(firstShown(), QString("entry %1").arg(1001 + page));
    clickBar(bar, QStyle::SC_ScrollBarSubPage);
    EXPECT_EQ(firstShown(), "entry 1001");
    // The wheel over the bar moves the text by a line, as over the text.
    const auto wheel = [&](int dy) {
        const QPoint at(bar->width() / 2, bar->height() / 2);
        QWheelEvent event(at, bar->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &event);
    };
    wheel(-120);
    EXPECT_EQ(firstShown(), "entry 1002");
    wheel(120);
    EXPECT_EQ(firstShown(), "entry 1001");
    // Up at the first line moves neither the text nor the bar.
    clickBar(bar, QStyle::SC_ScrollBarSubLine);
    clickBar(bar, QStyle::SC_ScrollBarSubLine);
    EXPECT_EQ(firstShown(), "entry 1000");
    EXPECT_EQ(bar->value(), 0);
}

TEST(ChronicleWindow, ConfigEditedSavedAndFailures)
{
    writeFile(gDir + "/edit.ini", "[Old]\nA = 1\n");
    writeFile(gDir + "/gone.ini", "x\n");
    QMainWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    auto* configs = w->findChild<QListWidget*>("lwConfigs");
    auto* editor = w->findChild<QPlainTextEdit*>("teConfig");
    auto* save = w->findChild<QPushButton*>("btSave");
    w->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);

    ASSERT_GE(selectItem(configs, "edit.ini"), 0);
    EXPECT_EQ(editor->toPlainText(), "[Old]\nA = 1\n");
    editor->setPlainText("[New]\nB = 2\n");
    save->click();
    EXPECT_EQ(readFile(gDir + "/edit.ini"), "[New]\nB = 2\n");

    // A file that cannot be read: an empty editor that cannot overwrite it.
    std::filesystem::remove(gDir + "/gone.ini");
    ASSERT_GE(selectItem(configs, "gone.ini"), 0);
    EXPECT_EQ(editor->toPlainText(), "");
    EXPECT_TRUE(editor->isReadOnly());
    EXPECT_TRUE(editor->placeholderText().contains("gone.ini"));
    save->click();
    EXPECT_FALSE(std::filesystem::exists(gDir + "/gone.ini"));
    EXPECT_TRUE(logHolds("gone.ini"));

    // A save that cannot replace the file: the "Error" box names the full path, the editor
    // keeps its text and what is there stays.
    ASSERT_GE(selectItem(configs, "edit.ini"), 0);
    EXPECT_FALSE(editor->isReadOnly());
    editor->setPlainText("[Lost]\n");
    std::filesystem::remove(gDir + "/edit.ini");
    writeFile(gDir + "/edit.ini/inside", "kept");
    QString title, text;
    guitest::ScriptedUser user;
    user.then([&](QWidget* box) {
        auto* m = qobject_cast<QMessageBox*>(box);
        ASSERT_NE(m, nullptr) << guitest::describeWindow(box);
        title = m->windowTitle();
        text = m->text();
        EXPECT_EQ(m->icon(), QMessageBox::Critical);
        m->button(QMessageBox::Ok)->click();
    });
    save->click();
    EXPECT_TRUE(guitest::waitFor([&] { return user.finished(); }, 5000));
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text.toStdString(), "Saving file " + gDir + "/edit.ini failed.");
    EXPECT_EQ(editor->toPlainText(), "[Lost]\n");
    EXPECT_EQ(readFile(gDir + "/edit.ini/inside"), "kept");
    std::filesystem::remove_all(gDir + "/edit.ini");
    w->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(0);
}

TEST(ChronicleWindow, SendLogFilesPostsTheLogsTree)
{
    clearLogsOfOurs();
    writeFile(gDir + "/logs/b.log", "b\n");
    writeFile(gDir + "/logs/old/x.log", "x\n");
    StandIn server([](const std::string&, bool&) { return httpStatus("200 OK"); });
    writeUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/up/uploadlogs.php");
    const QString text = sendAndAnswer([] { menuItem("Send Log Files")->callFunc(); });
    EXPECT_EQ(text, "Logs sent.");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    const size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = request.substr(0, end + 2), body = request.substr(end + 4);
    EXPECT_EQ(head.rfind("POST /up/uploadlogs.php HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(body.find("name=\"action\"\r\n\r\nuploadlogs.php\r\n"), std::string::npos);
    const QRegularExpression name("filename=\"(logs_\\d{8}_\\d{6}\\.zip)\"\r\nContent-Type: application/zip\r\n\r\n");
    const auto match = name.match(QString::fromLatin1(body.data(), qsizetype(body.size())));
    ASSERT_TRUE(match.hasMatch());
    const size_t zipAt = size_t(match.capturedEnd());
    const std::string tail = "\r\n--margin--\r\n";
    writeFile(gDir + "/got/got.zip", body.substr(zipAt, body.size() - zipAt - tail.size()));
    QProcess unzip;
    unzip.start("unzip", {"-l", QString::fromStdString(gDir + "/got/got.zip")});
    ASSERT_TRUE(unzip.waitForFinished(10000));
    const QString listing = QString::fromUtf8(unzip.readAllStandardOutput());
    EXPECT_TRUE(listing.contains("logs/b.log")) << listing.toStdString();
    EXPECT_TRUE(listing.contains("logs/old/x.log")) << listing.toStdString();
    std::filesystem::remove_all(gDir + "/got");
    EXPECT_EQ(archivesLeft(), "");
}

TEST(ChronicleWindow, EveryFailedSendSaysSo)
{
    QMainWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    QPushButton* button = w->findChild<QPushButton*>("btSendLogFiles");
    struct Case {
        const char* what;
        std::string url;  // "<port>" becomes the stand-in's
        std::string status;
        bool cancel, noZip;
        size_t requests;
        const char* logged;
    } cases[] = {
        {"no address", "", "200 OK", false, false, 0, "No log upload address"},
        {"not http", "ftp://127.0.0.1/uploadlogs.php", "200 OK", false, false, 0, "Invalid log upload address"},
        {"HTTP 500", "http://127.0.0.1:<port>/uploadlogs.php", "500 Internal Server Error", false, false, 1,
         "Uploading file failed"},
        {"cancelled", "http://127.0.0.1:<port>/uploadlogs.php", "slow", true, false, 1, "Uploading file failed"},
        {"no zip on PATH", "http://127.0.0.1:<port>/uploadlogs.php", "200 OK", false, true, 0, "Cannot start zip"},
    };
    for (const Case& c : cases) {
        StandIn server([&](const std::string&, bool&) {
            if (c.status == "slow") {
                std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                return httpStatus("200 OK");
            }
            return httpStatus(c.status);
        });
        std::string url = c.url;
        if (const size_t at = url.find("<port>"); at != std::string::npos)
            url.replace(at, 6, std::to_string(server.port()));
        writeUrl(url);
        const std::string path = getenv("PATH") ? getenv("PATH") : "";
        if (c.noZip) {
            std::filesystem::create_directories(gDir + "/emptybin");
            setenv("PATH", (gDir + "/emptybin").c_str(), 1);
        }
        bool cancelled = false;
        if (c.cancel)
            QTimer::singleShot(400, [&] {
                for (QWidget* widget : QApplication::allWidgets())
                    if (auto* progress = qobject_cast<QProgressDialog*>(widget);
                        progress && progress->windowTitle() == "Send Logs") {
                        EXPECT_EQ(progress->labelText(), "Sending logs ...");
                        // As the user would: its Cancel button.
                        for (QPushButton* b : progress->findChildren<QPushButton*>())
                            if (b->text().contains("Cancel")) {
                                b->click();
                                cancelled = true;
                            }
                    }
            });
        QElapsedTimer clock;
        clock.start();
        const QString text = sendAndAnswer([&] { button->click(); });
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(text, "Sending logs failed.") << c.what;
        EXPECT_EQ(server.requests().size(), c.requests) << c.what;
        EXPECT_TRUE(logHolds(c.logged)) << c.what;
        EXPECT_EQ(archivesLeft(), "") << c.what;
        if (c.cancel) {
            EXPECT_TRUE(cancelled);
            EXPECT_LT(clock.elapsed(), 1800) << "the cancel ends the wait";
        }
    }
}

TEST(ChronicleWindow, TenThousandLogsAreListed)
{
    clearLogsOfOurs();
    for (int i = 0; i < 10000; ++i)
        writeFile(gDir + "/logs/many/" + std::to_string(i) + ".log", "");
    QElapsedTimer clock;
    clock.start();
    QMainWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_LT(clock.elapsed(), 20000);
    const QStringList names = ours(w->findChild<QListWidget*>("lwLogs"));
    ASSERT_EQ(names.size(), 10000);
    // Case-sensitive text order: "many/0.log", "many/1.log", "many/10.log", ...
    EXPECT_EQ(names[0], "many/0.log");
    EXPECT_EQ(names[1], "many/1.log");
    EXPECT_EQ(names[2], "many/10.log");
    std::filesystem::remove_all(gDir + "/logs/many");
}

TEST(ChronicleWindow, Screenshots)
{
    // For looking at the window by eye: ZV_CHRONICLE_SHOT_DIR=<folder> writes both tabs.
    const char* shots = getenv("ZV_CHRONICLE_SHOT_DIR");
    if (!shots)
        GTEST_SKIP() << "ZV_CHRONICLE_SHOT_DIR not set";
    clearLogsOfOurs();
    std::string log;
    for (int i = 0; i < 400; ++i)
        log += "2026-12-19 11:" + std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) +
               " [core] Device scan " + std::to_string(i) + ": 0 devices\n";
    writeFile(gDir + "/logs/session.log", log);
    writeFile(gDir + "/logs/b.log", "b\n");
    writeFile(gDir + "/logs/old/x.log", "x\n");
    writeFile(gDir + "/backup.ini.bak", "[Settings]\nFileDevice = true\nLogRotateCount = 3\n");
    QMainWindow* w = openWindow();
    ASSERT_NE(w, nullptr);
    selectItem(w->findChild<QListWidget*>("lwLogs"), "session.log");
    auto* bar = w->findChild<QScrollBar*>("verticalScrollBar");
    bar->setValue(5000);
    emit bar->sliderMoved(5000);
    for (int i = 0; i < 3; ++i)
        clickBar(bar, QStyle::SC_ScrollBarAddLine);
    guitest::waitFor([] { return false; }, 300);
    w->grab().save(QString::fromUtf8(shots) + "/chronicle_logs.png");
    w->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
    selectItem(w->findChild<QListWidget*>("lwConfigs"), "backup.ini.bak");
    guitest::waitFor([] { return false; }, 300);
    w->grab().save(QString::fromUtf8(shots) + "/chronicle_configs.png");
    w->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(0);
}
