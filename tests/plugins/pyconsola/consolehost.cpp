#include "consolehost.h"

#include <QApplication>
#include <QThreadPool>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#ifndef PC_SHOTS
#include <gtest/gtest.h>
#endif

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "zv/IZarvo.h"

// The embedded interpreter keeps memory until the process ends, and the font library keeps
// its caches for the life of the process: neither is a leak of the code under test.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3\nleak:libfontconfig.so\n";
}

namespace pctest {

namespace {

std::string gDir;
void* gCoreLib = nullptr;
zv::IZarvo* gCore = nullptr;
std::vector<Box> gBoxes;
std::deque<int> gBoxAnswers;
std::deque<std::function<bool(QWidget*)>> gModalSteps;

using InitFn = int (*)(int, char**);
using ExitFn = int (*)(int);
using GetFn = zv::IZarvo* (*)();

} // namespace

bool makeTestDir()
{
    char pattern[] = "/tmp/pyconsole_XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    return true;
}

const std::string& testDir() { return gDir; }

std::string startCore()
{
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
        << "FileDeviceWhenNoDevs = true\nCheckUpdates = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n";
    ini.close();
    gCoreLib = dlopen(ZV_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!gCoreLib)
        return std::string("dlopen: ") + dlerror();
    auto init = reinterpret_cast<InitFn>(dlsym(gCoreLib, "zvInitialize"));
    auto get = reinterpret_cast<GetFn>(dlsym(gCoreLib, "zvGetZarvo"));
    if (!init || !get)
        return "core entry points missing";
    std::string program = "pyconsoletest", option = "-i", path = gDir + "/zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    if (int started = init(3, argv))
        return "core start " + std::to_string(started);
    gCore = get();
    return gCore ? "" : "no core object";
}

void exitCore()
{
    if (!gCoreLib || !gCore)
        return;
    gCore = nullptr;
    if (auto exitFn = reinterpret_cast<ExitFn>(dlsym(gCoreLib, "zvExit")))
        exitFn(0);
    // The library stays loaded: the process ends right after.
}

zv::IZarvo* core() { return gCore; }

void installBoxHook()
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || !w->isModal())
                continue;
            if (!gModalSteps.empty() && gModalSteps.front()(w)) {
                gModalSteps.pop_front();
                continue;
            }
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box) {
                gBoxes.push_back({box->windowTitle(), box->text(), int(box->icon())});
                int answer = QMessageBox::Ok;
                if (!gBoxAnswers.empty()) {
                    answer = gBoxAnswers.front();
                    gBoxAnswers.pop_front();
                }
                // Through the button, so that the box answers as if it had been clicked.
                if (QAbstractButton* button = box->button(QMessageBox::StandardButton(answer)))
                    button->click();
                else
                    box->done(answer);
            }
        }
    });
    timer->start(10);
}

std::deque<int>& boxAnswers() { return gBoxAnswers; }
std::deque<std::function<bool(QWidget*)>>& modalSteps() { return gModalSteps; }

std::vector<Box>& boxes() { return gBoxes; }

OutputRecorder::OutputRecorder(QConsole* console)
{
    // Direct: every addOutput is seen on the thread that makes it, in order.
    m_connection = QObject::connect(
        console, &QConsole::newOutput, console,
        [this](const QString& text, int type) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outputs.push_back({text, type});
        },
        Qt::DirectConnection);
}

OutputRecorder::~OutputRecorder()
{
    QObject::disconnect(m_connection);
}

std::vector<Output> OutputRecorder::all() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outputs;
}

void OutputRecorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputs.clear();
}

bool OutputRecorder::has(const QString& text, int type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Output& o : m_outputs)
        if (o.text == text && o.type == type)
            return true;
    return false;
}

bool OutputRecorder::hasText(const QString& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Output& o : m_outputs)
        if (o.text == text)
            return true;
    return false;
}

bool OutputRecorder::containsText(const QString& part) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Output& o : m_outputs)
        if (o.text.contains(part))
            return true;
    return false;
}

QPyConsole* startedConsole()
{
    QPyConsole* console = QPyConsole::getInstance(nullptr, QStringLiteral("Zarvo Python console"), gCore);
    console->resize(700, 420);
    console->show();
    if (!console->isStarted()) {
        // The interpreter thread is serving before it has told its start (a log line, then
        // interpreterStarted). Tests connect their recorders once it has, so that the thread
        // never emits while this thread changes the console's connections.
        auto announced = std::make_shared<std::atomic<bool>>(false);
        const auto connection = QObject::connect(
            console, &QPyConsole::interpreterStarted, console, [announced] { announced->store(true); },
            Qt::QueuedConnection);
        console->startInterpreter();
        waitUntil([&] { return announced->load() || !console->threadActive(); }, 30000);
        QObject::disconnect(connection);
    }
    return console;
}

bool runQueued(QPyConsole* console, const QString& code, int timeoutMs)
{
    bool finished = false;
    auto connection = QObject::connect(console, &QPyConsole::codeExecutionFinished, console, [&] { finished = true; });
    console->executeCode(code, -1);
    const bool ok = waitUntil([&] { return finished && !console->isRunningCode(); }, timeoutMs);
    QObject::disconnect(connection);
    // Output emitted last on the interpreter thread may still be queued.
    QCoreApplication::processEvents();
    return ok;
}

void typeLine(QConsole* console, const QString& line)
{
    QTest::keyClicks(console, line);
    QTest::keyClick(console, Qt::Key_Return);
}

#ifndef PC_SHOTS
class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override
    {
        delete QPyConsole::instance();
        // Qt's own pool threads (images drawn for the console) are ended here, well before the
        // process ends: ended only by the application's destructor, one of them could still be
        // leaving when the leak check runs, its thread data then counted as leaked.
        QThreadPool::globalInstance()->waitForDone();
        exitCore();
        std::error_code ignored;
        std::filesystem::remove_all(gDir, ignored);
    }
};

#endif

} // namespace pctest

#ifndef PC_SHOTS
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!pctest::makeTestDir())
        return 1;
    QApplication app(argc, argv);
    pctest::installBoxHook();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new pctest::CoreEnvironment);
    return RUN_ALL_TESTS();
}
#endif
