// A stand-in for "zvcore.so" that shows how the program treats its core: the five entry
// points, driven by environment variables, writing what happens to a trace file.
//
//   FAKECORE_TRACE     file that receives one line per event (appended)
//   FAKECORE_RESULT    what zvInitialize returns (default 0)
//   FAKECORE_SCENARIO  "idle" (default): splash, menu, then wait for the end;
//                      "full": also runInGuiThread and every dialog from the loader thread;
//                      "quit": "idle", then picks "Quit" from the tray menu;
//                      "threadquit": "idle", then the core exits on a thread of its own;
//                      "slow": the start waits 300 ms and then asks a question, so that
//                      the program can be interrupted while its core is still starting;
//                      "crash": "idle", then a segmentation fault on the GUI thread
//   FAKECORE_LOGS      the logs directory the core object reports
//
// The library links Qt only to look at what the program shows (from functions that
// runInGuiThread runs on the GUI thread); the program hands it nothing but zv::IGUI.
// Built once with and once without zvSetGui (FAKECORE_NO_SETGUI).
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "idlezarvo.h"
#include "zv/IGUI.h"
#include "testmenu.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex traceLock;

void trace(const std::string& line)
{
    const char* path = getenv("FAKECORE_TRACE");
    if (!path)
        return;
    std::lock_guard<std::mutex> hold(traceLock);
    if (FILE* file = fopen(path, "a")) {
        fprintf(file, "%s\n", line.c_str());
        fclose(file);
    }
}

std::string env(const char* name, const char* fallback)
{
    const char* value = getenv(name);
    return value ? value : fallback;
}

class FakeZarvo : public IdleZarvo {
public:
    const char* logsDir() override
    {
        logs = env("FAKECORE_LOGS", "./logs");
        return logs.c_str();
    }
    std::string logs;
};

FakeZarvo fakeZarvo;
zv::IGUI* gui = nullptr;
void (*exitCallback)() = nullptr;
std::atomic<bool> running{false};

// The core's own exit: once per running period, with the callback after the devices.
// One exit at a time: a second one waits until the first has called back.
std::mutex exitLock;

void coreExit(const char* how)
{
    std::lock_guard<std::mutex> hold(exitLock);
    const bool wasRunning = running.exchange(false);
    trace(std::string("exit ") + how + (wasRunning ? " running" : " stopped"));
    if (wasRunning && exitCallback) {
        exitCallback();
        trace("exit callback returned");
    }
}

void onQuit()
{
    coreExit("menu");
}

using guitest::TestMenuItem;

// An entry that reports being picked, and on which thread.
TestMenuItem* entry(const char* text, bool enabled = true, void (*then)() = nullptr)
{
    std::string name = text;
    return new TestMenuItem(TestMenuItem::Entry, text, enabled, [name, then] {
        trace("menu " + name + " onGuiThread=" + (gui && gui->isGuiThread() ? "1" : "0"));
        if (then)
            then();
    });
}

TestMenuItem* buildMenu()
{
    static TestMenuItem* root = [] {
        auto* top = new TestMenuItem(TestMenuItem::Menu, "Zarvo");
        TestMenuItem* tools = top->add(new TestMenuItem(TestMenuItem::Menu, "Tools"));
        TestMenuItem* deep = tools->add(new TestMenuItem(TestMenuItem::Menu, "Deep"));
        deep->add(entry("Deep item"));
        tools->add(entry("Tool"));
        top->add(new TestMenuItem(TestMenuItem::Separator, ""));
        top->add(entry("Disabled item", false));
        top->add(entry("Quit", true, &onQuit));
        return top;
    }();
    return root;
}

QMenu* programMenu()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* menu = qobject_cast<QMenu*>(widget);
        if (menu && menu->title() == QStringLiteral("Zarvo"))
            return menu;
    }
    return nullptr;
}

void lookAtSplash(unsigned long long)
{
    trace(std::string("gui call onGuiThread=") + (gui && gui->isGuiThread() ? "1" : "0"));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() != QStringLiteral("Splash"))
            continue;
        auto* text = widget->findChild<QLabel*>(QStringLiteral("lText"));
        auto* version = widget->findChild<QLabel*>(QStringLiteral("lVersion"));
        trace(std::string("splash visible=") + (widget->isVisible() ? "1" : "0") + " version=" +
              version->text().toStdString() + " text=" + text->text().toStdString());
    }
}

void lookAtMenu(unsigned long long)
{
    QMenu* menu = programMenu();
    trace("menu shown " + (menu ? guitest::describeMenu(menu) : std::string("(none)")));
}

void pickQuit(unsigned long long)
{
    QMenu* menu = programMenu();
    if (!menu)
        return;
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("Quit"))
            action->trigger();
    }
}

// A real fault, which the undefined-behaviour checker of a sanitizer build must let happen.
__attribute__((no_sanitize("undefined"))) void crashNow(unsigned long long)
{
    trace("crashing");
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

void askEverything()
{
    trace("confirm " + std::to_string(gui->showConfirmMessageBox("Confirm", "Go on?", 2, 4)));
    char output[512];
    memset(output, 'x', sizeof(output));
    const int inputCode = gui->showInputDialog("Input", "Name?", "default", output);
    trace("input " + std::to_string(inputCode) + " " + std::string(output, strnlen(output, sizeof(output))));
    trace("option " + std::to_string(gui->showOptionDialog("Option", "Which?", "a||b", 0)));
    int flags[2] = {1, 0};
    const int choice = gui->showMultipleChoiceDialog("Choice", "Rows", "Name|Type", "a|x|b|y|c", flags, 2, 0);
    trace("choice " + std::to_string(choice) + " " + std::to_string(flags[0]) + std::to_string(flags[1]));
}

} // namespace

FAKE_EXPORT int zvInitialize(int argc, char** argv)
{
    std::string line = "init argc=" + std::to_string(argc);
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    trace(line);
    char cwd[4096];
    trace(std::string("cwd=") + (getcwd(cwd, sizeof(cwd)) ? cwd : "?"));
    trace(std::string("gui=") + (gui ? "set" : "null"));
    const int result = atoi(env("FAKECORE_RESULT", "0").c_str());
    const std::string scenario = env("FAKECORE_SCENARIO", "idle");
    if (gui) {
        trace(std::string("loader onGuiThread=") + (gui->isGuiThread() ? "1" : "0"));
        gui->showSplash(true);
        gui->setSplashVersion("9.9.9");
        gui->setSplashMessage("Loading fake devices...");
        gui->runInGuiThread(&lookAtSplash, 0, true);
        if (result == 0) {
            gui->setMenu(buildMenu());
            gui->runInGuiThread(&lookAtMenu, 0, true);
        }
        if (scenario == "full")
            askEverything();
        if (scenario == "slow") {
            trace("starting");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            trace("late question " + std::to_string(gui->showConfirmMessageBox("Late", "Still there?", 1, 4)));
        }
        gui->showSplash(false);
    }
    if (result != 0) {
        trace("init failed " + std::to_string(result));
        return result;
    }
    running = true;
    trace("ready");
    if (gui && scenario == "quit")
        gui->runInGuiThread(&pickQuit, 0, false);
    if (scenario == "threadquit")
        std::thread([] { coreExit("thread"); }).detach();
    if (gui && scenario == "crash")
        gui->runInGuiThread(&crashNow, 0, false);
    return 0;
}

FAKE_EXPORT int zvExit(int flag)
{
    trace("zvExit " + std::to_string(flag) + (gui && gui->isGuiThread() ? " onGuiThread" : " elsewhere"));
    coreExit("zvExit");
    return 0;
}

FAKE_EXPORT zv::IZarvo* zvGetZarvo()
{
    return &fakeZarvo;
}

FAKE_EXPORT void zvRegisterExitCallback(void (*callback)())
{
    exitCallback = callback;
}

#ifndef FAKECORE_NO_SETGUI
FAKE_EXPORT void zvSetGui(zv::IGUI* handedOver)
{
    gui = handedOver;
}
#endif
