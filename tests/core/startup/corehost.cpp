#include "corehost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace coretest {

void Transcript::addf(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines.push_back(text);
}

std::vector<std::string> runInChild(const std::function<void(Transcript&)>& body)
{
    char pattern[] = "/tmp/zvtranscriptXXXXXX";
    int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    close(fd);
    std::string path = pattern;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        Transcript transcript;
        body(transcript);
        std::ofstream out(path, std::ios::trunc);
        for (const std::string& line : transcript.lines)
            out << line << "\n";
        out.close();
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "scenario process ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    std::vector<std::string> lines = readLines(path);
    unlink(path.c_str());
    return lines;
}

TempAppDir::TempAppDir()
{
    char pattern[] = "/tmp/zvappXXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    mPath = made ? made : "/tmp";
    EXPECT_EQ(symlink(ZV_CORE_LIBRARY, (mPath + "/zvcore.so").c_str()), 0);
    mkdir((mPath + "/plugins").c_str(), 0700);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ZV_STARTUP_PLUGIN_DIR, error)) {
        std::string name = entry.path().filename().string();
        // "tp_alpha.so" becomes "plugins/alpha.so".
        std::string shortName = name.rfind("tp_", 0) == 0 ? name.substr(3) : name;
        symlink(entry.path().c_str(), (mPath + "/plugins/" + shortName).c_str());
    }
}

TempAppDir::~TempAppDir()
{
    std::error_code error;
    // Restore access to anything a test made unreadable before removing the tree.
    for (auto it = fs::recursive_directory_iterator(mPath, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code permError;
        if (!it->is_symlink(permError))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, permError);
    }
    fs::remove_all(mPath, error);
}

void TempAppDir::writeFile(const std::string& name, const std::string& content) const
{
    std::string path = mPath + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

HostCore::HostCore(const std::string& libraryPath)
{
    handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "dlopen %s: %s\n", libraryPath.c_str(), dlerror());
        return;
    }
    initialize = reinterpret_cast<int (*)(int, char**)>(dlsym(handle, "zvInitialize"));
    exit = reinterpret_cast<int (*)(int)>(dlsym(handle, "zvExit"));
    getZarvo = reinterpret_cast<zv::IZarvo* (*)()>(dlsym(handle, "zvGetZarvo"));
    isRunning = reinterpret_cast<bool (*)()>(dlsym(handle, "zvIsRunning"));
    setGui = reinterpret_cast<void (*)(zv::IGUI*)>(dlsym(handle, "zvSetGui"));
    registerExitCallback = reinterpret_cast<void (*)(void (*)())>(dlsym(handle, "zvRegisterExitCallback"));
}

int HostCore::start(const std::vector<std::string>& args)
{
    std::vector<std::string> texts = {"zarvo"};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return initialize(static_cast<int>(texts.size()), argv.data());
}

namespace {

// A line break is written as a backslash and "n", so every call stays one transcript line.
std::string text(const char* value)
{
    std::string result;
    for (const char* c = value ? value : "<null>"; *c; ++c) {
        if (*c == '\n')
            result += "\\n";
        else
            result += *c;
    }
    return result;
}

} // namespace

void FakeGui::showSplash(bool show) { calls.push_back(std::string("showSplash(") + (show ? "1" : "0") + ")"); }
void FakeGui::setSplashMessage(const char* message) { calls.push_back("setSplashMessage(" + text(message) + ")"); }
void FakeGui::setSplashVersion(const char* version) { calls.push_back("setSplashVersion(" + text(version) + ")"); }
void FakeGui::setSplashBuild(const char* build) { calls.push_back("setSplashBuild(" + text(build) + ")"); }
void FakeGui::showAboutBox(const char* version, const char* text2, const char* text3, const char* buildNumber,
                           const char* date)
{
    calls.push_back("showAboutBox(" + text(version) + "|" + text(text2) + "|" + text(text3) + "|" +
                    text(buildNumber) + "|" + text(date) + ")");
}
void FakeGui::setMenu(zv::IMenuItem*) { calls.push_back("setMenu()"); }
void FakeGui::showMessageBox(const char* title, const char* message, int msgType)
{
    calls.push_back("showMessageBox(" + text(title) + "|" + text(message) + "|" + std::to_string(msgType) + ")");
}
int FakeGui::showConfirmMessageBox(const char* title, const char* message, int optionType, int msgType)
{
    calls.push_back("showConfirmMessageBox(" + text(title) + "|" + text(message) + "|" + std::to_string(optionType) +
                    "|" + std::to_string(msgType) + ")");
    return ZV_MSGBOX_RES_OK;
}
int FakeGui::showInputDialog(const char* title, const char*, const char*, char*)
{
    calls.push_back("showInputDialog(" + text(title) + ")");
    return 1;
}
int FakeGui::showProgressDialog(const char* message, const char*, int, int, int, unsigned)
{
    calls.push_back("showProgressDialog(" + text(message) + ")");
    return 1;
}
int FakeGui::showOptionDialog(const char* title, const char*, const char*, unsigned)
{
    calls.push_back("showOptionDialog(" + text(title) + ")");
    return -1;
}
int FakeGui::showOpenFileDialog(const char* title, const char* directory, const char* filters, char* output)
{
    calls.push_back("showOpenFileDialog(" + text(title) + "|" + text(directory) + "|" + text(filters) + ")");
    if (openFileAnswer.empty())
        return 1;
    snprintf(output, 512, "%s", openFileAnswer.c_str());
    return 0;
}
int FakeGui::showSaveFileDialog(const char* title, const char*, const char*, char*)
{
    calls.push_back("showSaveFileDialog(" + text(title) + ")");
    return 1;
}
void FakeGui::runInGuiThread(void (*function)(unsigned long long), unsigned long long userData, bool)
{
    calls.push_back("runInGuiThread()");
    function(userData);
}
bool FakeGui::isGuiThread() { return false; }
int FakeGui::showMultipleChoiceDialog(const char* title, const char*, const char*, const char*, int*, unsigned,
                                      unsigned)
{
    calls.push_back("showMultipleChoiceDialog(" + text(title) + ")");
    return 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

int modeOf(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // The claim and lock files a folder keeps for the processes using it are no content.
        if (name != ".zvclaim" && name != ".zvlocks")
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> logEntries(const std::string& path)
{
    std::vector<std::string> entries;
    for (const std::string& line : readLines(path)) {
        // "(dd/mm/yy hh:mm:ss.mmm) " is 24 characters.
        if (line.size() > 24 && line[0] == '(' && line[22] == ')')
            entries.push_back(line.substr(24));
        else
            entries.push_back(line);
    }
    return entries;
}

} // namespace coretest
