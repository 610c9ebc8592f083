// Two processes on one configuration, as when a script starts a core while the program runs:
// the second core is refused with its reason, and the first one's log, its rotated logs and
// the device configuration it saved stay as the first one left them. Each core runs in a
// child process of its own; every wait between them is bounded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "devhost.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"
#include "zverrors.h"

using namespace coretest;
using namespace devtest;

namespace {

constexpr int kWaitMs = 30000;

std::string iniFor(const std::string& lib)
{
    return "[Settings]\nLogRotateCount = 3\nLogStackTrace = false\nFileDeviceWhenNoDevs = false\n"
           "[Hwlibs]\nHwlibs = " +
           lib + "\n[Plugins]\n";
}

// The user this test runs as, as a refusal names it.
std::string userName()
{
    const passwd* user = getpwuid(geteuid());
    return user ? user->pw_name : std::to_string(geteuid());
}

// Every file below folder (relative name -> content), but for the claim and lock files that
// a folder keeps for the processes using it.
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : listDir(folder)) {
        if (name == ".zvclaim" || name == ".zvlocks")
            continue;
        const std::string path = folder + "/" + name;
        if (modeOf(path) >= 0 && !listDir(path).empty()) {
            for (const auto& [inner, content] : snapshot(path))
                files[name + "/" + inner] = content;
        } else {
            files[name] = readFile(path);
        }
    }
    return files;
}

// One line from fd within the bound, without its line end; "" on time-out or end.
std::string readLineFrom(int fd)
{
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) != 1)
            return line;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Waits for the child within the bound (killing it past that); its exit status, -1 when killed.
int reap(pid_t pid)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that holds a core of its own while the test looks: the child runs until, says
// until's line, waits for the test's "go", runs after with it and ends (status 0 after a "go").
struct Holder {
    pid_t pid = -1;
    int fromChild = -1;
    int toChild = -1;
    std::string ready; // until's line
    // Lets the child go on and waits for its end: its exit status, -1 when it was killed.
    int release()
    {
        writeLine(toChild, "go");
        const int status = reap(pid);
        close(fromChild);
        close(toChild);
        return status;
    }
};

Holder hold(const std::function<std::string()>& until, const std::function<void(const std::string&)>& after)
{
    int toParent[2], toChild[2];
    Holder holder;
    if (pipe(toParent) != 0 || pipe(toChild) != 0)
        return holder;
    fflush(nullptr);
    holder.pid = fork();
    if (holder.pid == 0) {
        close(toParent[0]);
        close(toChild[1]);
        writeLine(toParent[1], until());
        const std::string go = readLineFrom(toChild[0]);
        after(go);
        fflush(nullptr);
        _exit(go == "go" ? 0 : 3);
    }
    close(toParent[1]);
    close(toChild[0]);
    holder.fromChild = toParent[0];
    holder.toChild = toChild[1];
    holder.ready = readLineFrom(holder.fromChild);
    return holder;
}

std::string startError(const HostCore& core)
{
    auto told = reinterpret_cast<const char* (*)()>(dlsym(core.handle, "zvStartError"));
    return told ? told() : "no zvStartError";
}

int firstDac(zv::IZarvo* zarvo)
{
    auto* mpx = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
    return mpx ? mpx->dacs()->dac(0, 0) : -1;
}

TEST(TwoCores, TheSecondCoreOnOneConfigurationIsRefusedAndLeavesTheFirstOnesFilesAlone)
{
    TempAppDir app;
    const std::string lib = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniFor(lib));
    app.writeFile("logs/log.log", "an earlier run\n");
    setenv(SIMHW_DEVICES_VAR, "mpx2", 1);

    // The program: starts, saves its configuration with a DAC changed, waits for the other
    // core to have tried, then logs again and quits (saving at its close too).
    std::unique_ptr<SimLib> simLib;
    std::unique_ptr<HostCore> core;
    Holder program = hold(
        [&] {
            simLib = std::make_unique<SimLib>(lib);
            core = std::make_unique<HostCore>(app / "zvcore.so");
            const int started = core->start();
            zv::IZarvo* zarvo = core->getZarvo();
            auto* mpx = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
            int saved = -1;
            if (started == 0 && mpx && mpx->dacs()->setDac(0, 0, 77) == 0)
                saved = zarvo->device(0)->saveConfigToFile(nullptr);
            zarvo->logMsg("program", 0, "before the script");
            return "started " + std::to_string(started) + " saved " + std::to_string(saved);
        },
        [&](const std::string& go) {
            core->getZarvo()->logMsg("program", 0, "after the script (%s)", go.c_str());
            core->exit(0);
        });
    ASSERT_EQ(program.ready, "started 0 saved 0");

    const auto logsBefore = snapshot(app / "logs");
    const auto configsBefore = snapshot(app / "configs");
    ASSERT_EQ(configsBefore.size(), 1u);
    ASSERT_EQ(logsBefore.count("logs1/log.log"), 1u);
    EXPECT_EQ(logsBefore.at("logs1/log.log"), "an earlier run\n");
    ASSERT_NE(logsBefore.at("log.log").find("[program]: before the script"), std::string::npos);

    // The script, on the same configuration, while the program runs.
    const auto script = runInChild([&](Transcript& t) {
        SimLib simLib(lib);
        HostCore core(app / "zvcore.so");
        const int started = core.start();
        t.addf("start %d", started);
        t.add(startError(core));
        if (started == 0) {
            // What the fault did: thresholds of its own, written at its exit.
            auto* mpx = dynamic_cast<zv::IDevMpx*>(core.getZarvo()->device(0));
            if (mpx)
                mpx->dacs()->setDac(0, 0, 99);
            core.getZarvo()->logMsg("script", 0, "script line");
            core.exit(0);
        }
    });
    ASSERT_EQ(script.size(), 2u);
    EXPECT_EQ(script[0], "start " + std::to_string(ZV_ERR_ALREADY_LOCKED));
    EXPECT_EQ(script[1], "The folder " + (app / "logs") + " of the configuration " + (app / "zarvo.ini") +
                             " is in use by another Zarvo process (user " + userName() + ", pid " + std::to_string(program.pid) +
                             "): quit it first");
    EXPECT_EQ(snapshot(app / "logs"), logsBefore);
    EXPECT_EQ(snapshot(app / "configs"), configsBefore);

    EXPECT_EQ(program.release(), 0);

    // The program's log has all of its own lines and none of the script's.
    const std::string log = readFile(app / "logs/log.log");
    EXPECT_NE(log.find("[program]: after the script (go)"), std::string::npos);
    EXPECT_NE(log.find("[core]: Log closed."), std::string::npos);
    EXPECT_EQ(log.find("[script]"), std::string::npos);
    EXPECT_EQ(log.find("LOG OPENED"), log.rfind("LOG OPENED"));

    // Once the program has ended, the next core starts, rotates the program's log and reads
    // the configuration the program saved.
    const auto next = runInChild([&](Transcript& t) {
        SimLib simLib(lib);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        t.addf("dac %d", firstDac(core.getZarvo()));
        core.exit(0);
    });
    EXPECT_EQ(next, (std::vector<std::string>{"start 0", "dac 77"}));
    EXPECT_EQ(readFile(app / "logs/logs1/log.log"), log);
    EXPECT_EQ(readFile(app / "logs/logs2/log.log"), "an earlier run\n");
}

// A configuration folder given apart from the logs (ConfigsDir) is held too: a second core
// whose own logs go elsewhere is still refused, naming that folder.
TEST(TwoCores, ASharedConfigurationFolderIsHeldApartFromTheLogs)
{
    TempAppDir app;
    const std::string lib = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniFor(lib));
    app.writeFile("other.ini", "[Settings]\nLogsDir = " + (app / "otherlogs") + "\nConfigsDir = " + (app / "configs") +
                                   "\nFileDeviceWhenNoDevs = false\n[Hwlibs]\n[Plugins]\n");
    setenv(SIMHW_DEVICES_VAR, "mpx2", 1);

    std::unique_ptr<HostCore> core;
    Holder program = hold(
        [&] {
            core = std::make_unique<HostCore>(app / "zvcore.so");
            return "started " + std::to_string(core->start());
        },
        [&](const std::string&) { core->exit(0); });
    ASSERT_EQ(program.ready, "started 0");
    const auto script = runInChild([&](Transcript& t) {
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start({"-i", app / "other.ini"}));
        t.add(startError(core));
        if (core.isRunning())
            core.exit(0);
    });
    EXPECT_EQ(program.release(), 0);
    EXPECT_EQ(script, (std::vector<std::string>{"start " + std::to_string(ZV_ERR_ALREADY_LOCKED),
                                                "The folder " + (app / "configs") + " of the configuration " +
                                                    (app / "other.ini") + " is in use by another Zarvo process (user " +
                                                    userName() + ", pid " +
                                                    std::to_string(program.pid) + "): quit it first"}));
    // Refused before its log was opened: its own logs folder holds no log.
    EXPECT_FALSE(exists(app / "otherlogs/log.log"));
}

// Folders of the configuration that this process may only read (a shared, read-only
// installation): not claimed, nothing made in them, and every core on them starts.
TEST(TwoCores, FoldersThatMayOnlyBeReadAreNotClaimedAndEveryStartGoesOn)
{
    TempAppDir app;
    const std::string lib = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniFor(lib));
    app.writeFile("logs/log.log", "an earlier run\n");
    app.writeFile("configs/keep.txt", "kept\n");
    setenv(SIMHW_DEVICES_VAR, "mpx2", 1);
    // In a mount namespace of its own, the two folders mounted read-only (root, who may
    // write any folder, may write none there either).
    const auto readOnly = [&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace here: ") + strerror(errno);
        for (const std::string& folder : {app / "logs", app / "configs"})
            if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return std::string("skip: no read-only mount here: ") + strerror(errno);
        return std::string();
    };
    std::unique_ptr<SimLib> simLib;
    std::unique_ptr<HostCore> core;
    Holder program = hold(
        [&] {
            const std::string why = readOnly();
            if (!why.empty())
                return why;
            simLib = std::make_unique<SimLib>(lib);
            core = std::make_unique<HostCore>(app / "zvcore.so");
            return "started " + std::to_string(core->start());
        },
        [&](const std::string&) {
            if (core)
                core->exit(0);
        });
    if (program.ready.rfind("skip: ", 0) == 0) {
        program.release();
        GTEST_SKIP() << program.ready.substr(6);
    }
    EXPECT_EQ(program.ready, "started 0");
    const auto script = runInChild([&](Transcript& t) {
        t.add(readOnly());
        SimLib simLib(lib);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        t.add(startError(core));
        if (core.isRunning())
            core.exit(0);
    });
    EXPECT_EQ(program.release(), 0);
    EXPECT_EQ(script, (std::vector<std::string>{"", "start 0", ""}));
    EXPECT_FALSE(exists(app / "logs/.zvclaim"));
    EXPECT_FALSE(exists(app / "configs/.zvclaim"));
    EXPECT_EQ(readFile(app / "configs/keep.txt"), "kept\n");
}

} // namespace
