// The graphical program as a process: installed into a temporary folder with a fake core
// (or the real one), started offscreen, its trace, output and exit code examined. The lock
// tests take the machine-wide lock file and run alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "namelock.h"
#include "startup.h"
#ifdef ZV_DEVHELM_PROBE
#include "probereport.h"
#endif

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    int count = 0;
    for (const std::string& line : lines)
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "  " + line + "\n";
    return text;
}

// A temporary installation: the program and a core placed where a test wants them.
class Install {
public:
    Install()
    {
        char pattern[] = "/tmp/zvproinstXXXXXX";
        // Without a folder of its own (a full disk) the test cannot run: never fall back to a
        // shared folder, which the destructor would empty and later tests would find filled.
        const char* made = mkdtemp(pattern);
        if (!made) {
            perror("mkdtemp /tmp/zvproinstXXXXXX");
            std::abort();
        }
        root = made;
        fs::create_directories(root + "/config");
    }
    ~Install()
    {
        std::error_code error;
        fs::remove_all(root, error);
    }
    // Copies an executable to root/relative (a copy, so that the kernel names it there).
    std::string placeProgram(const std::string& relative, const char* built = ZV_ZARVOPRO) const
    {
        const fs::path target = fs::path(root) / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(built, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        return target.string();
    }
    // Links root/relativeDir/zvcore.so to a built library.
    void placeCore(const std::string& relativeDir, const char* built = ZV_FAKECORE) const
    {
        const fs::path dir = fs::path(root) / relativeDir;
        fs::create_directories(dir);
        fs::create_symlink(built, dir / "zvcore.so");
    }
    std::string path(const std::string& relative) const { return root + "/" + relative; }

    std::string root;
};

struct Process {
    pid_t pid = -1;
    std::string out, err;
    int status = -1;
    bool ended = false;
};

// Starts program with arguments and extra environment, output into files beside the trace.
Process start(const Install& install, const std::string& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment)
{
    Process run;
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++counter);
    run.out = install.path("stdout_" + tag);
    run.err = install.path("stderr_" + tag);
    fflush(nullptr);
    run.pid = fork();
    if (run.pid == 0) {
        int out = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_CONFIG_HOME", install.path("config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", install.path("config").c_str(), 1);
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (program.find('/') == std::string::npos)
            execvp(program.c_str(), argv.data());
        else
            execv(program.c_str(), argv.data());
        _exit(127);
    }
    return run;
}

// Waits for the end of the process; kills it after timeoutMs and fails the test.
void finish(Process& run, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
            run.ended = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(run.pid, SIGKILL);
    waitpid(run.pid, &run.status, 0);
    ADD_FAILURE() << "the program did not end within " << timeoutMs << " ms; stderr:\n" << readFile(run.err);
}

int exitCode(const Process& run)
{
    return run.ended && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

int endSignal(const Process& run)
{
    return run.ended && WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0;
}

// Waits until a line of the file starts with prefix.
bool waitForLine(const std::string& path, const std::string& prefix, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (countLinesStartingWith(readLines(path), prefix) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The usual environment of a fake-core run.
std::map<std::string, std::string> fakeEnv(const Install& install, const std::string& scenario)
{
    return {{"FAKECORE_TRACE", install.path("core.trace")},
            {"FAKECORE_SCENARIO", scenario},
            {"FAKECORE_LOGS", install.path("logs")},
            {"ZVHOST_TRACE", install.path("host.trace")}};
}

const std::vector<std::string> noLock = {"--allow-multiple-instances"};

// A run whose crash handler is under test: a sanitizer build keeps the crash signals for
// itself unless told otherwise.
std::map<std::string, std::string> crashEnv(const Install& install, const std::string& scenario)
{
    auto environment = fakeEnv(install, scenario);
    const char* sanitizer = getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":allow_user_segv_handler=1";
    return environment;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Start-up pieces without a process of their own

TEST(ZarvoProStartup, OptionScanStopsAtTheFirstOptionItKnows)
{
    struct Case {
        std::vector<const char*> arguments;
        bool lock;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"-i", "other.ini"}, true},
        {{"--allow-multiple-instances"}, false},
        {{"-i", "x.ini", "--allow-multiple-instances"}, false},
        {{"console", "--allow-multiple-instances"}, true},
        {{"--console", "--allow-multiple-instances"}, true},
        {{"--allow-multiple-instances", "console"}, false},
        {{"--allow-multiple-instances=yes"}, true},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("ZarvoPro")};
        for (const char* argument : c.arguments)
            argv.push_back(const_cast<char*>(argument));
        EXPECT_EQ(ZarvoPro::lockWanted(static_cast<int>(argv.size()), argv.data()), c.lock)
            << "case with " << c.arguments.size() << " arguments";
    }
}

TEST(ZarvoProStartup, CrashLogNamesCarryTheLocalTimeInTwoDigitFields)
{
    struct Case {
        int year, month, day, hour, minute, second;
        const char* name;
    };
    const std::vector<Case> cases = {
        {2025, 3, 7, 9, 5, 2, "crash_250307_090502.log"},
        {2024, 2, 29, 23, 59, 59, "crash_240229_235959.log"},
        {2099, 12, 31, 0, 0, 0, "crash_991231_000000.log"},
        {2010, 1, 1, 12, 0, 7, "crash_100101_120007.log"},
        {2000, 10, 10, 10, 10, 10, "crash_01010_101010.log"},
    };
    for (const Case& c : cases) {
        struct tm civil = {};
        civil.tm_year = c.year - 1900;
        civil.tm_mon = c.month - 1;
        civil.tm_mday = c.day;
        civil.tm_hour = c.hour;
        civil.tm_min = c.minute;
        civil.tm_sec = c.second;
        const long long seconds = static_cast<long long>(timegm(&civil));
        char name[64];
        ZarvoPro::crashLogName(seconds, name, sizeof(name));
        EXPECT_STREQ(name, c.name);
    }
}

TEST(ZarvoProStartup, LockFileIsOpenedReadOnlyWhenItMayNotBeWritten)
{
    Install install;
    fs::permissions(install.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const std::string lockPath = install.path("zvpro.lock");
    int fd = ZarvoPro::openLockFile(lockPath.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    chmod(lockPath.c_str(), 0644);

    // Another user (only root can become one here) may read the file but not write it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int lockFd = ZarvoPro::openLockFile(lockPath.c_str());
        if (lockFd < 0)
            _exit(11);
        if (flock(lockFd, LOCK_EX | LOCK_NB) != 0)
            _exit(12);
        _exit((fcntl(lockFd, F_GETFL) & O_ACCMODE) == O_RDONLY ? 0 : 13);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZarvoProStartup, LockFileIsNeverReachedThroughASymbolicLink)
{
    Install install;
    const std::string target = install.path("elsewhere");
    const std::string link = install.path("zvpro.lock");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ZarvoPro::openLockFile(link.c_str()), -1);
    EXPECT_FALSE(fs::exists(target));
}

// ---------------------------------------------------------------------------------------
// The program with the fake core

TEST(ZarvoProRun, FakeCoreDrivesSplashMenuAndDialogsFromItsLoaderThreadAndSigintExitsOnce)
{
    Install install;
    const std::string program = install.placeProgram("ZarvoPro", ZV_ZARVOPRO_HOST);
    install.placeCore(".");
    auto environment = fakeEnv(install, "full");
    environment["ZVHOST_ANSWERS"] = "yes;text=hello;text=b;all+ok";
    Process run = start(install, program, {"--allow-multiple-instances", "-i", "some.ini"}, environment);
    ASSERT_TRUE(waitForLine(install.path("core.trace"), "ready")) << joined(readLines(install.path("core.trace")));
    kill(run.pid, SIGINT);
    finish(run);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);

    const auto core = readLines(install.path("core.trace"));
    const std::vector<std::string> expected = {
        "init argc=4 --allow-multiple-instances -i some.ini",
        "cwd=" + install.root,
        "gui=set",
        "loader onGuiThread=0",
        "gui call onGuiThread=1",
        "splash visible=1 version=Version: 9.9.9 text=Loading fake devices...",
        "menu shown Zarvo[Tools[Deep[Deep item],Tool],-,Disabled item,Quit]",
        "confirm 4",
        "input 0 hello",
        "option 2",
        "choice 0 11",
        "ready",
        "zvExit 1 onGuiThread",
        "exit zvExit running",
        "exit callback returned",
    };
    EXPECT_EQ(core, expected) << joined(core);

    const auto host = readLines(install.path("host.trace"));
    ASSERT_EQ(host.size(), 4u) << joined(host);
    EXPECT_EQ(host[0], "modal QMessageBox title=Confirm text=Go on? icon=4");
    EXPECT_EQ(host[1], "modal QInputDialog title=Input");
    EXPECT_EQ(host[2], "modal QInputDialog title=Option");
    EXPECT_EQ(host[3], "modal DlgMultipleChoice title=Choice");
}

TEST(ZarvoProRun, TheCoreExitingFirstEndsTheLoopAndIsExitedOnce)
{
    struct Case {
        const char* scenario;
        const char* exitLine;  // the core's own exit
    };
    // "Quit" from the tray menu runs on the GUI thread; a script may end the core on its own.
    for (const Case& c : std::vector<Case>{{"quit", "exit menu running"}, {"threadquit", "exit thread running"}}) {
        Install install;
        const std::string program = install.placeProgram("ZarvoPro");
        install.placeCore(".");
        Process run = start(install, program, noLock, fakeEnv(install, c.scenario));
        finish(run);
        EXPECT_EQ(exitCode(run), 0) << c.scenario << "\n" << readFile(run.err);
        const auto core = readLines(install.path("core.trace"));
        EXPECT_TRUE(hasLine(core, c.exitLine)) << joined(core);
        EXPECT_EQ(countLinesStartingWith(core, "exit callback returned"), 1) << joined(core);
        EXPECT_EQ(countLinesStartingWith(core, "zvExit "), 1) << joined(core);
        EXPECT_TRUE(hasLine(core, "exit zvExit stopped")) << joined(core);
        if (std::string(c.scenario) == "quit") {
            EXPECT_TRUE(hasLine(core, "menu Quit onGuiThread=1")) << joined(core);
        }
    }
}

TEST(ZarvoProRun, SigintDuringTheCoresStartExitsTheCoreOnlyAfterItsStart)
{
    Install install;
    const std::string program = install.placeProgram("ZarvoPro");
    install.placeCore(".");
    Process run = start(install, program, noLock, fakeEnv(install, "slow"));
    ASSERT_TRUE(waitForLine(install.path("core.trace"), "starting"));
    kill(run.pid, SIGINT);
    finish(run);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    const auto core = readLines(install.path("core.trace"));
    // The question of the starting core is answered at once (no box, nobody to answer it),
    // the start completes, and only then does the core's exit run, once.
    const auto at = [&](const std::string& line) { return std::find(core.begin(), core.end(), line) - core.begin(); };
    ASSERT_TRUE(hasLine(core, "late question 0")) << joined(core);
    ASSERT_TRUE(hasLine(core, "ready")) << joined(core);
    ASSERT_TRUE(hasLine(core, "zvExit 1 onGuiThread")) << joined(core);
    EXPECT_LT(at("late question 0"), at("ready"));
    EXPECT_LT(at("ready"), at("zvExit 1 onGuiThread"));
    EXPECT_EQ(countLinesStartingWith(core, "zvExit "), 1) << joined(core);
    EXPECT_EQ(countLinesStartingWith(core, "exit callback returned"), 1) << joined(core);
}

TEST(ZarvoProRun, TheInstallationDirectoryIsFoundFromTheProgramFile)
{
    struct Case {
        const char* program;  // where the program lies
        const char* coreDir;  // where zvcore.so lies
        const char* linkName; // started through a link of this name in a PATH folder, or null
    };
    const std::vector<Case> cases = {
        {"ZarvoPro", ".", nullptr},
        {"bin/ZarvoPro", ".", nullptr},
        {"app/Contents/MacOS/ZarvoPro", ".", nullptr},
        {"ZarvoPro", ".", "zarvo-start"},
    };
    for (const Case& c : cases) {
        Install install;
        std::string program = install.placeProgram(c.program);
        install.placeCore(c.coreDir);
        std::map<std::string, std::string> environment = fakeEnv(install, "quit");
        if (c.linkName) {
            fs::create_directories(install.path("links"));
            fs::create_symlink(program, install.path("links/") + c.linkName);
            environment["PATH"] = install.path("links") + ":/usr/bin:/bin";
            program = c.linkName;
        }
        Process run = start(install, program, noLock, environment);
        finish(run);
        EXPECT_EQ(exitCode(run), 0) << c.program << "\n" << readFile(run.err);
        const auto core = readLines(install.path("core.trace"));
        EXPECT_TRUE(hasLine(core, "cwd=" + install.root)) << c.program << "\n" << joined(core);
    }
}

TEST(ZarvoProRun, FailedStartsShowTheirReasonInACriticalBoxAndExitWithOne)
{
    struct Case {
        const char* name;
        const char* core;       // built library linked as zvcore.so; null: none; "garbage": a corrupt file
        const char* result;     // FAKECORE_RESULT
        const char* text;       // the box's text
        const char* stderrText; // expected on standard error, or null
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, "0", "zvcore library not found !", "Cannot load library \"./zvcore.so\": "},
        {"corrupt", "garbage", "0", "zvcore library not found !", "Cannot load library \"./zvcore.so\": "},
        {"no zvSetGui", ZV_FAKECORE_NOSETGUI, "0", "ZvCore library is corrupted", nullptr},
        {"no zarvo.ini", ZV_FAKECORE, "-1042", "Cannot initialize zvcore library, zarvo.ini not found", nullptr},
        {"other error", ZV_FAKECORE, "-5", "Cannot initialize zvcore library", nullptr},
        {"real core without ini", ZV_REAL_CORE, "0", "Cannot initialize zvcore library, zarvo.ini not found",
         nullptr},
    };
    for (const Case& c : cases) {
        Install install;
        const std::string program = install.placeProgram("ZarvoPro", ZV_ZARVOPRO_HOST);
        if (c.core && std::string(c.core) == "garbage")
            std::ofstream(install.path("zvcore.so")) << "not a shared library\n";
        else if (c.core)
            install.placeCore(".", c.core);
        auto environment = fakeEnv(install, "idle");
        environment["FAKECORE_RESULT"] = c.result;
        environment["ZVHOST_ANSWERS"] = "ok";
        Process run = start(install, program, noLock, environment);
        finish(run);
        EXPECT_EQ(exitCode(run), 1) << c.name << "\n" << readFile(run.err);
        const auto host = readLines(install.path("host.trace"));
        ASSERT_FALSE(host.empty()) << c.name;
        EXPECT_EQ(host.back(), std::string("modal QMessageBox title=Zarvo text=") + c.text + " icon=3") << c.name;
        if (c.stderrText) {
            EXPECT_NE(readFile(run.err).find(c.stderrText), std::string::npos) << c.name << "\n" << readFile(run.err);
        }
        // After a failed start nothing of the core is called again.
        EXPECT_EQ(countLinesStartingWith(readLines(install.path("core.trace")), "zvExit"), 0) << c.name;
    }
}

// The program started while another process (a script's core) holds its configuration: the
// box names the folder, the configuration and the holder, and the program ends.
TEST(ZarvoProRun, AConfigurationHeldByAnotherProcessIsNamedInTheBox)
{
    Install install;
    const std::string program = install.placeProgram("ZarvoPro", ZV_ZARVOPRO_HOST);
    install.placeCore(".", ZV_REAL_CORE);
    std::ofstream(install.path("zarvo.ini")) << "[Settings]\nFileDeviceWhenNoDevs = false\n[Hwlibs]\n[Plugins]\n";
    fs::create_directories(install.path("logs"));
    // Held as a core holds it (a process lock on its claim file), by this test process.
    const int held = open(install.path("logs/.zvclaim").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    struct flock claim {};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_SETLK, &claim), 0);
    auto environment = fakeEnv(install, "idle");
    environment["ZVHOST_ANSWERS"] = "ok";
    Process run = start(install, program, noLock, environment);
    finish(run);
    close(held);
    EXPECT_EQ(exitCode(run), 1) << readFile(run.err);
    const auto host = readLines(install.path("host.trace"));
    ASSERT_FALSE(host.empty());
    const std::string box = host.back();
    EXPECT_EQ(box.rfind("modal QMessageBox title=Zarvo text=Cannot initialize zvcore library: The folder ", 0), 0u)
        << box;
    EXPECT_NE(box.find("/logs of the configuration "), std::string::npos) << box;
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_NE(box.find("zarvo.ini is in use by another Zarvo process (user " + std::string(user->pw_name) + ", pid " +
                       std::to_string(getpid()) +
                       "): quit it first icon=3"),
              std::string::npos)
        << box;
    // Its log was neither rotated nor written.
    EXPECT_FALSE(fs::exists(install.path("logs/log.log")));
    EXPECT_FALSE(fs::exists(install.path("logs/logs1")));
}

// Starts the program without a core and waits until the box of its failed start is open
// (nobody answers it).
Process startWithFailureBoxOpen(const Install& install)
{
    const std::string program = install.placeProgram("ZarvoPro", ZV_ZARVOPRO_HOST);
    auto environment = crashEnv(install, "idle");
    environment["ZVHOST_ANSWERS"] = "keep";
    Process run = start(install, program, noLock, environment);
    EXPECT_TRUE(waitForLine(install.path("host.trace"), "modal QMessageBox title=Zarvo"));
    return run;
}

TEST(ZarvoProRun, SigintWhileTheFailureBoxIsOpenEndsTheProgram)
{
    Install install;
    Process run = startWithFailureBoxOpen(install);
    kill(run.pid, SIGINT);
    finish(run);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(endSignal(run), 0);
}

TEST(ZarvoProRun, CrashWritesTheStackIntoTheCoresLogsDirectoryAndAborts)
{
    Install install;
    const std::string program = install.placeProgram("ZarvoPro");
    install.placeCore(".");
    fs::create_directories(install.path("logs"));
    const time_t before = time(nullptr);
    Process run = start(install, program, noLock, crashEnv(install, "crash"));
    finish(run);
    const time_t after = time(nullptr);
    EXPECT_EQ(endSignal(run), SIGABRT) << readFile(run.err);
    EXPECT_EQ(readFile(run.out), "Segmentation fault. Crash trace has been created in logs directory.\n");

    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(install.path("logs")))
        logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    std::vector<std::string> possible;
    for (time_t t = before; t <= after; ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char name[64];
        snprintf(name, sizeof(name), "crash_%d%02d%02d_%02d%02d%02d.log", local.tm_year + 1900 - 2000,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        possible.push_back(name);
    }
    EXPECT_NE(std::find(possible.begin(), possible.end(), logs[0].filename().string()), possible.end())
        << logs[0].filename();
    const std::string text = readFile(logs[0].string());
    EXPECT_EQ(text.rfind("Stack Trace:\n", 0), 0u) << text;
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(ZarvoProRun, CrashWithoutACoreWritesNoFile)
{
    Install install;
    Process run = startWithFailureBoxOpen(install);
    kill(run.pid, SIGSEGV);
    finish(run);
    EXPECT_EQ(endSignal(run), SIGABRT);
    EXPECT_EQ(readFile(run.out), "Segmentation fault. Crash trace has been created in logs directory.\n");
    for (const auto& entry : fs::recursive_directory_iterator(install.root))
        EXPECT_EQ(entry.path().filename().string().rfind("crash_", 0), std::string::npos) << entry.path();
}

// ---------------------------------------------------------------------------------------
// The real core

TEST(ZarvoProRun, RealCoreStartsWithTheFileDeviceAndStopsOnSigint)
{
    Install install;
    const std::string program = install.placeProgram("ZarvoPro");
    install.placeCore(".", ZV_REAL_CORE);
    std::ofstream(install.path("zarvo.ini")) << "[Settings]\nFileDevice=true\n[Hwlibs]\nHwlibs = hwlibs/none\n[Plugins]\nPlugins = plugins/none\n";
    Process run = start(install, program, noLock, {});
    const std::string runtimeLog = install.path("logs/runtime.log");
    bool started = false;
    for (int i = 0; i < 1500 && !started; ++i) {
        started = readFile(runtimeLog).find("[init]: FileDevice") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started) << readFile(run.err);
    kill(run.pid, SIGINT);
    finish(run);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    const std::string text = readFile(runtimeLog);
    EXPECT_NE(text.find("[exit]: Zarvo"), std::string::npos) << text;
    EXPECT_NE(text.find("[exit]: FileDevice"), std::string::npos) << text;
}

#ifdef ZV_DEVHELM_PLUGIN
// The first start of scripts/run.sh: the device-control plug-in is the main window, with the
// file-replay device's tab; SIGINT saves the views and ends the program cleanly.
TEST(ZarvoProRun, RealCoreWithTheDeviceControlPluginStartsAndStops)
{
    Install install;
    const std::string program = install.placeProgram("ZarvoPro");
    install.placeCore(".", ZV_REAL_CORE);
    std::ofstream(install.path("zarvo.ini")) << "[Settings]\nFileDevice = true\n[Hwlibs]\nHwlibs = hwlibs/none\n"
                                                "[Plugins]\nPlugins = " ZV_DEVHELM_PLUGIN "\n";
    Process run = start(install, program, noLock, {});
    const std::string runtimeLog = install.path("logs/runtime.log");
    bool started = false;
    for (int i = 0; i < 1500 && !started; ++i) {
        started = readFile(runtimeLog).find("[init]: FileDevice") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started) << readFile(run.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(run.pid, SIGINT);
    finish(run);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    const std::string text = readFile(runtimeLog);
    EXPECT_EQ(text.find("Cannot load plugin"), std::string::npos) << text;
    EXPECT_NE(text.find("[exit]: FileDevice"), std::string::npos) << text;
    // The file device's view saved its settings on exit.
    bool saved = false;
    for (const auto& entry : fs::recursive_directory_iterator(install.root))
        saved = saved || entry.path().filename().string().rfind("devhelm_", 0) == 0;
    EXPECT_TRUE(saved);
}

#ifdef ZV_DEVHELM_PROBE
namespace {

using probekit::readReport;

// Starts the program with the simulated hardware library's devices (ZVSIMHW_DEVICES), the
// device-control plug-in and the probe plug-in after it, which writes its report to
// "probe.txt" and, with quit set, ends the program that way (DEVHELM_PROBE_QUIT).
Process startWithProbe(const Install& install, const std::string& devices, const std::string& settings,
                       const std::string& quit = "", const std::map<std::string, std::string>& extra = {},
                       const std::vector<std::string>& plugins = {})
{
    const std::string program = install.placeProgram("ZarvoPro");
    install.placeCore(".", ZV_REAL_CORE);
    std::ofstream ini(install.path("zarvo.ini"));
    ini << "[Settings]\n" << settings << "[Hwlibs]\nHwlibs = " ZV_SIMHW_LIBRARY "\n"
        << "[Plugins]\nPlugins = " ZV_DEVHELM_PLUGIN "\n";
    for (const std::string& plugin : plugins)
        ini << "Plugins = " << plugin << "\n";
    ini << "Plugins = " ZV_DEVHELM_PROBE "\n";
    ini.close();
    std::map<std::string, std::string> environment = {{"ZVSIMHW_DEVICES", devices},
                                                      {"DEVHELM_PROBE_REPORT", install.path("probe.txt")},
                                                      {"DEVHELM_PROBE_SIMHW", ZV_SIMHW_LIBRARY}};
    if (!quit.empty())
        environment["DEVHELM_PROBE_QUIT"] = quit;
    for (const auto& [name, value] : extra)
        environment[name] = value;
    return start(install, program, noLock, environment);
}

// The program with the real core, the simulated hardware library declaring devices, the
// device-control plug-in and the probe plug-in after it; returns the probe's report once it
// is done, after SIGINT has ended the program (exit code 0).
std::map<std::string, std::string> runWithProbe(const Install& install, const std::string& devices,
                                                const std::string& settings)
{
    fs::create_symlink(ZV_DEVHELM_SAMPLES, install.path("samples"));
    const std::string report = install.path("probe.txt");
    Process run = startWithProbe(install, devices, settings);
    const bool done = waitForLine(report, "done=", 60000);
    kill(run.pid, SIGINT);
    finish(run);
    EXPECT_TRUE(done) << readFile(report) << readFile(run.err);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    return readReport(report);
}

// The end of a program that ended by itself: signal 0, exit code 0, nothing from the
// AddressSanitizer, and "Log closed." as the log's last line; the log's lines.
std::vector<std::string> expectCleanEnd(const Install& install, const Process& run)
{
    EXPECT_EQ(endSignal(run), 0) << readFile(run.err);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    EXPECT_EQ(readFile(run.err).find("AddressSanitizer"), std::string::npos) << readFile(run.err);
    const std::vector<std::string> log = readLines(install.path("logs/log.log"));
    EXPECT_FALSE(log.empty());
    if (!log.empty())
        EXPECT_NE(log.back().find("Log closed."), std::string::npos) << joined(log);
    return log;
}

} // namespace

// No hardware but the file device: the warning, the file tab, hot-plugged motors in one tab,
// an auxiliary device without a tab, the selected motor unplugged, IDevhelm from the probe's
// thread.
TEST(ZarvoProRun, DeviceControlWindowWithOnlyTheFileDeviceAndHotPlug)
{
    Install install;
    auto r = runWithProbe(install, "", "FileDevice = false\n");
    EXPECT_EQ(r["object_id"], "1416159780");
    EXPECT_EQ(r["object_name"], "DevhelmInterface");
    EXPECT_EQ(r["visible_at_start"], "1");
    EXPECT_EQ(r["warning_title"], "Warning");
    EXPECT_EQ(r["warning_text"], "No devices found. \\nShowing only artificial device : FileDevice 0");
    EXPECT_EQ(r["views"], "DevViewFile");
    EXPECT_EQ(r["motor_rows"], "none");
    EXPECT_EQ(r["no_device_label"], "none");
    EXPECT_EQ(r["title"].rfind("Zarvo ", 0), 0u) << r["title"];
    EXPECT_NE(r["title"].find(" - FileDev"), std::string::npos) << r["title"];
    for (const char* key : {"show_true", "start_null", "running_null", "color_map_file", "running_file",
                            "start_motor", "running_motor", "show_false", "show_again"})
        EXPECT_EQ(r[key], "0") << key;
    EXPECT_EQ(r["motor_rows_plugged"], "StageA,0,0,Idle;StageB,0,0,Idle");
    EXPECT_EQ(r["views_with_aux"], "DevViewFile,DevViewMotor");
    EXPECT_NE(r["title_motors"].find(" - Motors"), std::string::npos) << r["title_motors"];
    EXPECT_EQ(r["motor_rows_unplugged"], "StageB,0,0,Idle");
    EXPECT_EQ(r["stop_enabled_after_unplug"], "0");
    EXPECT_EQ(r["views_after_aux"], "DevViewFile,DevViewMotor");
    EXPECT_EQ(r["motor_rows_end"], "");
    EXPECT_EQ(r["visible_after_hide"], "0");
    EXPECT_EQ(r["visible_again"], "1");
}

// Ending the program from its own windows: the core menu's "Quit" (the tool-bar button of a
// tab) and "File > Exit" of the motor and bias-source views. The program ends by itself with
// 0, after the hardware libraries were closed, and the log's last line is "Log closed.".
TEST(ZarvoProRun, QuitFromTheWindowsEndsTheProgramCleanly)
{
    for (const char* how : {"menu", "motor", "hv"}) {
        SCOPED_TRACE(how);
        Install install;
        Process run = startWithProbe(install, "mpx2,kv,motor", "FileDevice = true\n", how);
        finish(run);
        const std::vector<std::string> log = expectCleanEnd(install, run);
        auto r = readReport(install.path("probe.txt"));
        EXPECT_EQ(r["quit_action_found"], "1");
        EXPECT_EQ(r["quit_returned"], "1") << "the action's handler returned before the exit";
        bool librariesClosed = false;
        for (const std::string& line : log)
            librariesClosed = librariesClosed || line.find("All HW libraries unloaded.") != std::string::npos;
        EXPECT_TRUE(librariesClosed) << joined(log);
    }
}

// "Quit" while a device's removal is being delivered: right after the unplug, and a second
// after the unplug of a detector that stopped answering (its removal waits for its run). The
// program ends by itself with 0 in about its usual time, and the log's last line is "Log
// closed.".
TEST(ZarvoProRun, QuitDuringADeviceRemovalEndsTheProgram)
{
    for (const char* how : {"unplug", "slowunplug"}) {
        SCOPED_TRACE(how);
        Install install;
        const std::string report = install.path("probe.txt");
        Process run = startWithProbe(install, "mpx2,kv", "FileDevice = true\n", how);
        // Noted just before the unplug.
        ASSERT_TRUE(waitForLine(report, "unplug_device_found=", 60000)) << readFile(report) << readFile(run.err);
        const auto unplugAt = std::chrono::steady_clock::now();
        finish(run);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - unplugAt).count();
        EXPECT_LT(seconds, 20.0) << "from the unplug to the end";
        const std::vector<std::string> log = expectCleanEnd(install, run);
        auto r = readReport(report);
        EXPECT_EQ(r["unplug_device_found"], "1");
        EXPECT_EQ(r["quit_returned"], "1");
        if (std::string(how) == "slowunplug") {
            EXPECT_EQ(r["start"], "0");
            EXPECT_EQ(r["running_before_unplug"], "1");
            // The removal had begun a second before the quit.
            bool removed = false;
            for (const std::string& line : log)
                removed = removed || line.find("Device SimMpx2 C0 removed") != std::string::npos;
            EXPECT_TRUE(removed) << joined(log);
        }
    }
}

// Two motors declared by the library at start: one Motors tab with both; no warning.
TEST(ZarvoProRun, DeviceControlWindowWithTwoMotorsAtStart)
{
    Install install;
    auto r = runWithProbe(install, "motor,motor", "FileDevice = true\n");
    EXPECT_EQ(r["visible_at_start"], "1");
    EXPECT_EQ(r.count("warning_text"), 0u);
    EXPECT_EQ(r["views"], "DevViewMotor,DevViewFile") << "the library's devices come before the file device";
    EXPECT_EQ(r["motor_rows"], "Axis 1001,0,0,Idle;Axis 1002,0,0,Idle");
    EXPECT_EQ(r["motor_rows_plugged"],
              "Axis 1001,0,0,Idle;Axis 1002,0,0,Idle;StageA,0,0,Idle;StageB,0,0,Idle");
    EXPECT_EQ(r["motor_rows_end"], "Axis 1001,0,0,Idle;Axis 1002,0,0,Idle");
}

// The main role by the setting (its case aside) and its loss to an education device: without
// it the window stays hidden until IDevhelm shows it.
TEST(ZarvoProRun, DeviceControlWindowWithoutTheMainRole)
{
    struct Case {
        const char* devices;
        const char* settings;
        bool mainUi;
    } cases[] = {
        {"motor", "FileDevice = true\nMainUi = pyconsola_edu\n", false},
        {"motor", "FileDevice = true\nMainUi = DevHelm\n", true},
        {"edu,motor", "FileDevice = true\nMainUi = devhelm\n", false},
    };
    for (const Case& c : cases) {
        Install install;
        auto r = runWithProbe(install, c.devices, c.settings);
        EXPECT_EQ(r["visible_at_start"], c.mainUi ? "1" : "0") << c.settings << c.devices;
        EXPECT_EQ(r["show_true"], "0");
        EXPECT_EQ(r["visible_after_show"], "1");
        EXPECT_EQ(r["visible_again"], "1");
    }
}

// ---------------------------------------------------------------------------------------
// Every road out inside every kind of loop a window turns

namespace {

// A virtual display of its own (Xvfb picks a free number), killed by the test or at the end.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 3);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        close(fds[1]);
        // The server writes its number once it accepts clients; bounded by the read's timeout.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
            char buffer[16];
            const ssize_t got = read(fds[0], buffer, sizeof(buffer));
            if (got > 0)
                number.append(buffer, size_t(got));
            else if (got == 0)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(fds[0]);
        if (number.find('\n') != std::string::npos)
            name = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() { kill(); }
    void kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
    std::string name;
};

enum class Road { Quit, Close, ExitOnGui, ExitFromThread, Sigint, Sigterm, Sighup, DisplayGone };

struct RoadInfo {
    Road road;
    const char* name;
    const char* probe;
    int signal;
};

const std::vector<RoadInfo>& roads()
{
    static const std::vector<RoadInfo> list = {
        {Road::Quit, "Quit", "quit", 0},
        {Road::Close, "MainWindowClose", "close", 0},
        {Road::ExitOnGui, "ExitZarvoOnTheGuiThread", "exitgui", 0},
        {Road::ExitFromThread, "ExitZarvoFromAThread", "exitthread", 0},
        {Road::Sigint, "Sigint", "none", SIGINT},
        {Road::Sigterm, "Sigterm", "none", SIGTERM},
        {Road::Sighup, "Sighup", "none", SIGHUP},
        {Road::DisplayGone, "DisplayKilled", "none", 0},
    };
    return list;
}

struct LoopInfo {
    const char* probe;
    const char* name;
    // The simulated devices.
    const char* devices = "mpx2";
};

const std::vector<LoopInfo>& loops()
{
    static const std::vector<LoopInfo> list = {
        {"file", "FileDialog"},          {"box", "Box"},
        {"input", "Input"},              {"nested", "BoxAboveABox"},
        {"progress", "ProgressTurnedByHand"}, {"wmprogress", "WindowModalProgressTurnedByHand"},
        {"savedata", "DeviceWindowSaveData"},
        {"pixelsave", "DeviceWindowSaveDataOfPixelEventsOnItsThread", "tpx3"},
    };
    return list;
}

struct ExitCase {
    size_t road;
    size_t loop;
};

std::vector<ExitCase> exitCases()
{
    std::vector<ExitCase> list;
    for (size_t r = 0; r < roads().size(); ++r)
        for (size_t l = 0; l < loops().size(); ++l)
            list.push_back({r, l});
    return list;
}

std::string exitCaseName(const ExitCase& c)
{
    return std::string(roads()[c.road].name) + "_Inside" + loops()[c.loop].name;
}

// The "Count" lines of every device window's settings file below root, or the names of the
// files there when there is none.
std::string savedCounts(const std::string& root)
{
    std::string counts, names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names += "  " + entry.path().string() + "\n";
        if (entry.path().filename().string().rfind("devhelm_", 0) == 0)
            for (const std::string& line : readLines(entry.path().string()))
                if (line.find("Count") != std::string::npos)
                    counts += entry.path().filename().string() + ": " + line + "\n";
    }
    return counts.empty() ? "no Count in:\n" + names : counts;
}

void PrintTo(const ExitCase& c, std::ostream* out) { *out << exitCaseName(c); }

} // namespace

class ExitInsideLoop : public ::testing::TestWithParam<ExitCase>
{
};

// The device window's Count is set to 777, a loop of the kind runs on the GUI thread, then the
// program is ended by the road: the loop returns before the window goes, the program ends by
// itself with 0 and no sanitizer report, and the settings file holds the Count. A save that
// the exit stops leaves each file it wrote whole and says so in the log.
TEST_P(ExitInsideLoop, TheLoopReturnsTheSettingsAreSavedAndTheProgramEndsWithZero)
{
    const RoadInfo& road = roads()[GetParam().road];
    const LoopInfo& loop = loops()[GetParam().loop];
    Install install;
    fs::create_symlink(ZV_DEVHELM_SAMPLES, install.path("samples"));
    fs::create_directories(install.path("saved"));
    std::map<std::string, std::string> extra = {
        {"DEVHELM_PROBE_EXIT", std::string(loop.probe) + "," + road.probe},
        {"DEVHELM_PROBE_SAVE_DIR", install.path("saved")}};
    VirtualDisplay display;
    if (road.road == Road::DisplayGone) {
        ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
        extra["QT_QPA_PLATFORM"] = "xcb";
        extra["DISPLAY"] = display.name;
    }
    const std::string report = install.path("probe.txt");
    Process run = startWithProbe(install, loop.devices, "FileDevice = true\n", "", extra);
    const bool noted = waitForLine(report, "in_loop=", 90000);
    auto r = readReport(report);
    if (!noted || r["in_loop"] != "1") {
        kill(run.pid, SIGKILL);
        finish(run);
        FAIL() << "the loop " << loop.name << " never ran; the probe saw:\n" << readFile(report) << readFile(run.err);
    }
    const auto roadAt = std::chrono::steady_clock::now();
    if (road.signal)
        kill(run.pid, road.signal);
    if (road.road == Road::DisplayGone)
        display.kill();
    finish(run, 60000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - roadAt).count();
    // Five seconds on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(seconds, 20.0) << "from the road to the end";
    r = readReport(report);
    EXPECT_EQ(endSignal(run), 0) << readFile(run.err);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    EXPECT_EQ(readFile(run.err).find("AddressSanitizer"), std::string::npos) << readFile(run.err);
    EXPECT_NE(savedCounts(install.root).find("777"), std::string::npos)
        << "settings files:\n" << savedCounts(install.root) << "probe:\n" << readFile(report);
    const std::vector<std::string> log = readLines(install.path("logs/log.log"));
    if (road.road != Road::DisplayGone) {
        // The loop returned into the code that turned it, with its window still there.
        EXPECT_EQ(r["loop_returned"], "1") << readFile(report);
        EXPECT_EQ(r["window_at_return"], "1") << readFile(report);
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("Log closed."), std::string::npos) << joined(log);
    } else {
        bool told = false;
        for (const std::string& line : log)
            told = told || line.find("The display went away") != std::string::npos;
        EXPECT_TRUE(told) << joined(log);
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("Log closed."), std::string::npos) << joined(log);
    }
    if (std::string(loop.probe) == "savedata") {
        EXPECT_EQ(r["save_action_found"], "1") << readFile(report);
        // Each frame is one file of 256 rows, written whole, or none.
        int files = 0;
        for (const auto& entry : fs::directory_iterator(install.path("saved"))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("frames", 0) != 0 || entry.path().extension() != ".txt")
                continue;
            ++files;
            EXPECT_EQ(readLines(entry.path().string()).size(), 256u) << name << " is not whole";
        }
        bool stopped = false;
        for (const std::string& line : log)
            stopped = stopped || line.find("Saving stopped by the program's exit") != std::string::npos ||
                      (road.road == Road::DisplayGone && line.find("Stopped by the end of the program: ") != std::string::npos &&
                       line.find(std::to_string(files) + " of 300 files were written, each whole.") != std::string::npos);
        EXPECT_TRUE(stopped || files == 300) << files << " files, the log:\n" << joined(log);
    }
    if (std::string(loop.probe) == "pixelsave") {
        // The save on its thread is not stopped: every road delivers the whole file, a header
        // and one line per event, with nothing staged beside it.
        const std::string text = readFile(install.path("saved/frames.t3pa"));
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000001) << joined(log);
        for (const auto& entry : fs::directory_iterator(install.path("saved")))
            if (entry.path().filename() != zv::NameLock::kFileName)
                EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path() << " left beside the save";
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ExitInsideLoop, ::testing::ValuesIn(exitCases()),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return exitCaseName(info.param); });

// ---------------------------------------------------------------------------------------
// The display going away under every kind of window, job, dialog and script

namespace {

struct LostDisplayCase {
    const char* probe;
    const char* name;
    // Plug-ins listed besides the device window's.
    std::vector<std::string> plugins;
    // The first letters of a settings file that the shutdown writes (removed just before the
    // display goes), or null.
    const char* settings;
    // The simulated devices.
    const char* devices = "mpx2";
};

std::vector<LostDisplayCase> lostDisplayCases()
{
    std::vector<LostDisplayCase> list = {
        {"measure", "DeviceWindowMeasures", {}, nullptr},
        {"hungstart", "DeviceWindowStartNeverAnswers", {}, nullptr},
    };
#if defined(ZV_CLUSTERING_PLUGIN) && defined(ZV_HUESCAN_PLUGIN) && defined(ZV_ASSAYKIT_PLUGIN)
    list.push_back({"clustering", "ClusteringReplayFileDialog", {ZV_CLUSTERING_PLUGIN}, "clustering_"});
    list.push_back({"spectrabox", "SpectraImagingBox", {ZV_HUESCAN_PLUGIN}, "huescan_"});
    list.push_back({"h5save", "DeviceWindowSaveDataIntoOneH5File", {ZV_ASSAYKIT_PLUGIN}, nullptr});
#endif
    list.push_back({"pixelsave", "DeviceWindowSaveDataOfPixelEventsOnItsThread", {}, nullptr, "tpx3"});
#ifdef ZV_PYCONSOLA_PLUGIN
    list.push_back({"consoleloop", "ConsoleScriptInALoop", {ZV_PYCONSOLA_PLUGIN}, "pyconsola"});
    list.push_back({"consoleinput", "ConsoleScriptInInput", {ZV_PYCONSOLA_PLUGIN}, "pyconsola"});
    list.push_back({"consoletyped", "ConsoleTypedLoop", {ZV_PYCONSOLA_PLUGIN}, "pyconsola"});
#endif
    return list;
}

void PrintTo(const LostDisplayCase& c, std::ostream* out) { *out << c.name; }

// The files below root whose names begin with prefix.
std::vector<fs::path> filesNamed(const std::string& root, const std::string& prefix)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    return found;
}

} // namespace

class LostDisplay : public ::testing::TestWithParam<LostDisplayCase>
{
};

// The device window's Count is set to 777, the window, job, dialog or script of the case runs,
// then the display server is killed: the program ends as at Quit, by itself with 0 and no
// sanitizer report, the device window's and the case's window's settings written, the log's
// last line "Log closed.". A one-file save delivers the frames written so far.
TEST_P(LostDisplay, TheProgramEndsAsAtQuitWithItsSettingsSaved)
{
    const LostDisplayCase& c = GetParam();
    Install install;
    fs::create_symlink(ZV_DEVHELM_SAMPLES, install.path("samples"));
    fs::create_directories(install.path("saved"));
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    std::map<std::string, std::string> extra = {{"DEVHELM_PROBE_EXIT", std::string(c.probe) + ",none"},
                                                {"DEVHELM_PROBE_SAVE_DIR", install.path("saved")},
                                                {"QT_QPA_PLATFORM", "xcb"},
                                                {"DISPLAY", display.name}};
#ifdef ZV_PYTHON_HOME
    fs::create_directories(install.path("libs"));
    fs::create_symlink(ZV_PYTHON_HOME, install.path("libs/" + fs::path(ZV_PYTHON_HOME).filename().string()));
#endif
    const std::string report = install.path("probe.txt");
    Process run = startWithProbe(install, c.devices, "FileDevice = true\n", "", extra, c.plugins);
    const bool noted = waitForLine(report, "in_loop=", 90000);
    auto r = readReport(report);
    if (!noted || r["in_loop"] != "1") {
        kill(run.pid, SIGKILL);
        finish(run);
        FAIL() << c.name << " never ran; the probe saw:\n" << readFile(report) << readFile(run.err);
    }
    if (c.settings)
        for (const fs::path& file : filesNamed(install.root, c.settings))
            fs::remove(file);
    const auto roadAt = std::chrono::steady_clock::now();
    // A write to the server that has gone raises SIGPIPE in the program, as often as not
    // before its reads see the end: raised here on every run, it must not end the program.
    kill(run.pid, SIGPIPE);
    display.kill();
    finish(run, 60000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - roadAt).count();
    EXPECT_LT(seconds, 20.0) << "from the display's end to the program's";
    EXPECT_EQ(endSignal(run), 0) << readFile(run.err);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    EXPECT_EQ(readFile(run.err).find("AddressSanitizer"), std::string::npos) << readFile(run.err);
    EXPECT_NE(savedCounts(install.root).find("777"), std::string::npos)
        << "settings files:\n" << savedCounts(install.root) << "probe:\n" << readFile(report);
    if (c.settings)
        EXPECT_FALSE(filesNamed(install.root, c.settings).empty()) << "no settings file " << c.settings;
    const std::vector<std::string> log = readLines(install.path("logs/log.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Log closed."), std::string::npos) << joined(log);
    if (std::string(c.probe) == "h5save") {
        // The frames written so far were moved in whole; nothing is left staged beside them.
        const std::string saved = install.path("saved/frames.h5");
        bool told = false;
        for (const std::string& line : log)
            told = told || (line.find("Stopped by the end of the program: ") != std::string::npos &&
                            line.find(" of 300 frames were written to " + saved) != std::string::npos);
        EXPECT_TRUE(fs::exists(saved)) << joined(log);
        // Stopped under way (the usual case) or done before the display went.
        EXPECT_TRUE(told || log.back().find("Log closed.") != std::string::npos) << joined(log);
    }
    if (std::string(c.probe) == "pixelsave") {
        // The save's thread was waited for: every event is in the file, a header and one line
        // each, the last one whole.
        const std::string saved = install.path("saved/frames.t3pa");
        const std::string text = readFile(saved);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000001) << joined(log);
        EXPECT_TRUE(!text.empty() && text.back() == '\n');
        bool told = false;
        for (const std::string& line : log)
            told = told || line.find("Stopped by the end of the program: saving the data to " + saved +
                                     " was waited for: the file is whole.") != std::string::npos;
        EXPECT_TRUE(told) << joined(log);
    }
    if (std::string(c.probe) == "h5save" || std::string(c.probe) == "pixelsave") {
        // The folder's lock file stays for good; anything else hidden is a staging left behind.
        for (const auto& entry : fs::directory_iterator(install.path("saved")))
            if (entry.path().filename() != zv::NameLock::kFileName)
                EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path() << " left beside the save";
    }
}

#if defined(ZV_CLUSTERING_PLUGIN) && defined(ZV_HUESCAN_PLUGIN) && defined(ZV_ASSAYKIT_PLUGIN) && \
    defined(ZV_SLOWBEAM_PLUGIN) && defined(ZV_BIASSWEEP_PLUGIN) && defined(ZV_EQUALIZATION_PLUGIN) && \
    defined(ZV_RATEBOARD_PLUGIN) && defined(ZV_HEALTHWATCH_PLUGIN) && defined(ZV_ROMWRITER_PLUGIN) && \
    defined(ZV_T3FEED_PLUGIN)
// Every window with a Start, opened from the device's menu or the core menu as a user does:
// each of its Start, Stop and Abort buttons (Run and Stop, Flash, Convert) holds the second
// half of a double click back (what that hold does is tested with the buttons themselves).
TEST(ZarvoProRun, EveryStartAndStopButtonHoldsTheSecondHalfOfADoubleClick)
{
    struct Case {
        const char* entry;
        const char* held;
    };
    std::vector<Case> cases = {
        {"Clustering", "btReplay,btStart"},
        {"Spectra Imaging", "btStartStop"},
        {"Neutron Imaging", "btStartStop"},
        {"DAC Scans", "abtStartAbort,dbtnStartAbort"},
        // The Timepix form's and the Timepix3 form's.
        {"Equalization", "btAbort,btStart,btStartThlCalib"},
        {"Cluster Count Rates", "btStart,btStop"},
        {"Device monitor", "btStart,btStop"},
        {"Threshold Scan", "btStart"},
        {"Material Decomposition", "btMeasureBH,btStart"},
        {"TDI", "btBHMeas,btMeasure"},
        {"Timepix3 Fast Measurement", "btPreview,btStartStop"},
        {"Spectra Imaging (Measurement)", "btStartStop"},
        {"Trigger Measurement", "btAbort,btAbortSw,btStart,btStartSw"},
        {"Timepix3 Data", "btAbort,btConvertFile"},
        {"FW Flasher", "cpuFlashButton,fpgaFlashButton"},
    };
    std::vector<std::string> plugins = {ZV_CLUSTERING_PLUGIN, ZV_HUESCAN_PLUGIN,   ZV_ASSAYKIT_PLUGIN,
                                        ZV_SLOWBEAM_PLUGIN,   ZV_BIASSWEEP_PLUGIN, ZV_EQUALIZATION_PLUGIN,
                                        ZV_RATEBOARD_PLUGIN,  ZV_HEALTHWATCH_PLUGIN, ZV_ROMWRITER_PLUGIN,
                                        ZV_T3FEED_PLUGIN};
#if defined(ZV_PYCONSOLA_PLUGIN) && defined(ZV_PYTHON_HOME)
    cases.push_back({"Python Scripting", "btRun,btStop"});
    plugins.push_back(ZV_PYCONSOLA_PLUGIN);
#endif
    std::string entries;
    for (const auto& c : cases)
        entries += (entries.empty() ? "" : ";") + std::string(c.entry);
    Install install;
    fs::create_symlink(ZV_DEVHELM_SAMPLES, install.path("samples"));
#ifdef ZV_PYTHON_HOME
    fs::create_directories(install.path("libs"));
    fs::create_symlink(ZV_PYTHON_HOME, install.path("libs/" + fs::path(ZV_PYTHON_HOME).filename().string()));
#endif
    const std::string report = install.path("probe.txt");
    // The Timepix (mpx2) device's menu has most windows, the Timepix3's the rest.
    Process run = startWithProbe(install, "mpx2,tpx3", "FileDevice = true\n", "", {{"DEVHELM_PROBE_HOLDS", entries}},
                                 plugins);
    const bool done = waitForLine(report, "done=", 90000);
    kill(run.pid, SIGINT);
    finish(run);
    ASSERT_TRUE(done) << readFile(report) << readFile(run.err);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    auto r = readReport(report);
    for (const auto& c : cases)
        EXPECT_EQ(r[std::string("holds_") + c.entry], c.held) << c.entry << "\n" << readFile(report);
}
#endif

INSTANTIATE_TEST_SUITE_P(Kinds, LostDisplay, ::testing::ValuesIn(lostDisplayCases()),
                         [](const ::testing::TestParamInfo<LostDisplayCase>& info) { return std::string(info.param.name); });

#ifdef ZV_PYCONSOLA_PLUGIN
struct TypedLoopRoad {
    const char* name;
    int signal;
    const char* probe;
};

class TypedConsoleLoop : public ::testing::TestWithParam<TypedLoopRoad>
{
};

// An endless loop typed into the console's window runs on the GUI thread; an end signal, or the
// core menu's Quit clicked while it runs, stops it, and the program then ends as at Quit: by
// itself with 0, the device window's and the console's settings written, the log's last line
// "Log closed.".
TEST_P(TypedConsoleLoop, TheRoadStopsItAndTheProgramEndsAsAtQuit)
{
    const TypedLoopRoad& road = GetParam();
    Install install;
    fs::create_symlink(ZV_DEVHELM_SAMPLES, install.path("samples"));
    fs::create_directories(install.path("saved"));
#ifdef ZV_PYTHON_HOME
    fs::create_directories(install.path("libs"));
    fs::create_symlink(ZV_PYTHON_HOME, install.path("libs/" + fs::path(ZV_PYTHON_HOME).filename().string()));
#endif
    const std::string report = install.path("probe.txt");
    Process run = startWithProbe(install, "mpx2", "FileDevice = true\n", "",
                                 {{"DEVHELM_PROBE_EXIT", std::string("consoletyped,") + road.probe},
                                  {"DEVHELM_PROBE_SAVE_DIR", install.path("saved")}},
                                 {ZV_PYCONSOLA_PLUGIN});
    const bool noted = waitForLine(report, "in_loop=", 90000);
    auto r = readReport(report);
    if (!noted || r["in_loop"] != "1") {
        kill(run.pid, SIGKILL);
        finish(run);
        FAIL() << "the typed loop never ran; the probe saw:\n" << readFile(report) << readFile(run.err);
    }
    for (const fs::path& file : filesNamed(install.root, "pyconsola"))
        fs::remove(file);
    const auto roadAt = std::chrono::steady_clock::now();
    if (road.signal)
        kill(run.pid, road.signal);
    finish(run, 60000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - roadAt).count();
    EXPECT_LT(seconds, 20.0) << "from the road to the end";
    EXPECT_EQ(endSignal(run), 0) << readFile(run.err);
    EXPECT_EQ(exitCode(run), 0) << readFile(run.err);
    EXPECT_NE(savedCounts(install.root).find("777"), std::string::npos)
        << "settings files:\n" << savedCounts(install.root) << "probe:\n" << readFile(report);
    EXPECT_FALSE(filesNamed(install.root, "pyconsola").empty()) << "the console's settings were not saved";
    // The loop was stopped, not left behind.
    EXPECT_NE(readFile(install.path("logs/python.log")).find("KeyboardInterrupt"), std::string::npos)
        << readFile(install.path("logs/python.log"));
    const std::vector<std::string> log = readLines(install.path("logs/log.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Log closed."), std::string::npos) << joined(log);
}

void PrintTo(const TypedLoopRoad& road, std::ostream* out) { *out << road.name; }

INSTANTIATE_TEST_SUITE_P(Roads, TypedConsoleLoop,
                         ::testing::Values(TypedLoopRoad{"Sigterm", SIGTERM, "none"}, TypedLoopRoad{"Sigint", SIGINT, "none"},
                                           TypedLoopRoad{"Quit", 0, "quit"}),
                         [](const ::testing::TestParamInfo<TypedLoopRoad>& info) { return std::string(info.param.name); });
#endif

#endif
#endif

// ---------------------------------------------------------------------------------------
// The single-instance lock (the test of the machine-wide file runs alone)

// The instances here lock a file of their own installation (the same program with the lock
// path handed in), so an instance the user keeps open on this machine plays no part.
TEST(ZarvoProLock, ASecondInstanceIsRefusedUnlessItAllowsSeveral)
{
    Install install;
    const std::string program = install.placeProgram("ZarvoPro", ZV_ZARVOPRO_HOST);
    install.placeCore(".");
    const std::string lockPath = install.path("zvpro.lock");
    auto withLock = [&](std::map<std::string, std::string> environment) {
        environment["ZVHOST_LOCK_FILE"] = lockPath;
        return environment;
    };
    Process first =
        start(install, program, {"console", "--allow-multiple-instances"}, withLock(fakeEnv(install, "idle")));
    ASSERT_TRUE(waitForLine(install.path("core.trace"), "ready")) << readFile(first.err);

    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"console", "--allow-multiple-instances"}, {"--console"}}) {
        Process second = start(install, program, arguments, withLock({{"FAKECORE_TRACE", install.path("second.trace")}}));
        finish(second);
        EXPECT_EQ(exitCode(second), 1);
        EXPECT_EQ(readFile(second.err), "Another instance of ZarvoPro is already running.\n");
        EXPECT_FALSE(fs::exists(install.path("second.trace"))) << "no core loaded";
    }

    auto environment = withLock(fakeEnv(install, "idle"));
    environment["FAKECORE_TRACE"] = install.path("beside.trace");
    Process beside = start(install, program, {"--allow-multiple-instances", "console"}, environment);
    ASSERT_TRUE(waitForLine(install.path("beside.trace"), "ready")) << readFile(beside.err);
    kill(beside.pid, SIGINT);
    finish(beside);
    EXPECT_EQ(exitCode(beside), 0);

    kill(first.pid, SIGINT);
    finish(first);
    EXPECT_EQ(exitCode(first), 0);

    // The lock went with the first instance; its file stays.
    Process after = start(install, program, {}, withLock(fakeEnv(install, "quit")));
    finish(after);
    EXPECT_EQ(exitCode(after), 0) << readFile(after.err);
    EXPECT_TRUE(fs::exists(lockPath));
}

// The program itself locks the machine-wide file: while the test holds that lock, the
// program refuses to start. Skipped, saying so, when another instance holds it already.
TEST(ZarvoProLock, TheProgramLocksTheMachineWideFile)
{
    const int held = ZarvoPro::openLockFile(ZarvoPro::LOCK_FILE_PATH);
    if (held < 0)
        GTEST_SKIP() << "cannot open " << ZarvoPro::LOCK_FILE_PATH << ": " << strerror(errno);
    if (flock(held, LOCK_EX | LOCK_NB) != 0) {
        close(held);
        GTEST_SKIP() << "another ZarvoPro instance on this machine holds " << ZarvoPro::LOCK_FILE_PATH
                     << "; close it to run this test";
    }
    Install install;
    const std::string program = install.placeProgram("ZarvoPro");
    install.placeCore(".");
    Process refused = start(install, program, {}, fakeEnv(install, "quit"));
    finish(refused);
    close(held);
    EXPECT_EQ(exitCode(refused), 1);
    EXPECT_EQ(readFile(refused.err), "Another instance of ZarvoPro is already running.\n");
    EXPECT_FALSE(fs::exists(install.path("core.trace"))) << "no core loaded";
}
