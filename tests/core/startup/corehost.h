// Test fixtures for the core's start-up: a temporary application directory with a link to
// the built core library, a host that loads it like the GUI program does, a recording GUI,
// and a way to run each scenario in a child process of its own (the core is one static
// object per process).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace coretest {

// Lines a scenario collects in the child and hands back to the parent.
class Transcript {
public:
    void add(const std::string& line) { lines.push_back(line); }
    void addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::vector<std::string> lines;
};

// Runs body in a forked child and returns its transcript. The test fails when the child
// does not end normally.
std::vector<std::string> runInChild(const std::function<void(Transcript&)>& body);

// A fresh directory under the system's temporary folder holding "zvcore.so" (a link to the
// built library) and "plugins/" with links to the test plug-ins; removed with its contents
// at the end.
class TempAppDir {
public:
    TempAppDir();
    ~TempAppDir();
    TempAppDir(const TempAppDir&) = delete;
    TempAppDir& operator=(const TempAppDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    // Writes "zarvo.ini" (or another file) in the directory.
    void writeFile(const std::string& name, const std::string& content) const;

private:
    std::string mPath;
};

// The core library loaded by path, with its six entry points.
struct HostCore {
    explicit HostCore(const std::string& libraryPath);
    void* handle = nullptr;
    int (*initialize)(int, char**) = nullptr;
    int (*exit)(int) = nullptr;
    zv::IZarvo* (*getZarvo)() = nullptr;
    bool (*isRunning)() = nullptr;
    void (*setGui)(zv::IGUI*) = nullptr;
    void (*registerExitCallback)(void (*)()) = nullptr;

    // zvInitialize with the given arguments (argument 0 is "zarvo").
    int start(const std::vector<std::string>& args = {});
};

// Records every call with its arguments, in order: "name(arg|arg|...)".
class FakeGui : public zv::IGUI {
public:
    void showSplash(bool show) override;
    void setSplashMessage(const char* message) override;
    void setSplashVersion(const char* version) override;
    void setSplashBuild(const char* build) override;
    void showAboutBox(const char* version, const char* text2, const char* text3, const char* buildNumber,
                      const char* date) override;
    void setMenu(zv::IMenuItem* root) override;
    void showMessageBox(const char* title, const char* message, int msgType) override;
    int showConfirmMessageBox(const char* title, const char* message, int optionType, int msgType) override;
    int showInputDialog(const char* title, const char* message, const char* defaultValue, char* output) override;
    int showProgressDialog(const char* text, const char* cancelButton, int min, int max, int value,
                           unsigned flags) override;
    int showOptionDialog(const char* title, const char* message, const char* options, unsigned flags) override;
    int showOpenFileDialog(const char* title, const char* directory, const char* filters, char* output) override;
    int showSaveFileDialog(const char* title, const char* directory, const char* filters, char* output) override;
    void runInGuiThread(void (*function)(unsigned long long), unsigned long long userData, bool wait) override;
    bool isGuiThread() override;
    int showMultipleChoiceDialog(const char* title, const char* message, const char* columns, const char* items,
                                 int* selectedItems, unsigned itemCount, unsigned flags) override;
    virtual ~FakeGui() = default;

    std::vector<std::string> calls;
    // What showOpenFileDialog answers: this path, or a cancel when empty.
    std::string openFileAnswer;
};

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);
bool exists(const std::string& path);
// Permission bits of a path, or -1 when it does not exist.
int modeOf(const std::string& path);
// Sorted names in a directory but for its claim and lock files; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);
// The lines of a log with the "(time) " prefix cut off, so they can be compared exactly.
std::vector<std::string> logEntries(const std::string& path);

} // namespace coretest
