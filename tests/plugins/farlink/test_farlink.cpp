// The remote-control plug-in: its request syntax in process, and the plug-in loaded by the
// built core next to a recording "devhelm" plug-in and a simulated hardware library, driven
// by a loopback client.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <csignal>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "devhost.h"
#include "heldfolder.h"
#include "farlinkproto.h"
#include "recdevhelm.h"
#include "sockets.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxDacs.h"
#include "zv/IZvPlugin.h"

using namespace coretest;
using namespace devtest;
using namespace PluginFarlink;

namespace {

std::string joined(const std::vector<std::string>& tokens)
{
    std::string out;
    for (const std::string& t : tokens)
        out += "[" + t + "]";
    return out;
}

TEST(FarlinkProto, Tokens)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0, 10,0.5 , x", "[0][10][0.5][x]"},
        {"\"a,b\"", "[a,b]"},
        {"\"a, b\"", "[a,b]"},            // the closing piece loses its leading spaces
        {"\"a, b, c\"", "[a, b,c]"},      // a middle piece keeps them
        {"x,", "[x][]"},
        {"", "[]"},                       // empty parentheses: one empty argument
        {"1, \"a, b.txt\"", "[1][a,b.txt]"},
        {"\"", ""},                       // a lone quote opens an argument never closed
        {"1, \"", "[1]"},
        {"\"unfinished, 2", ""},
        {"\", x\"", "[,x]"},
        {"  \"q\"  , 2", "[q][2]"},
        {"a\"b, c", "[a\"b][c]"},
        {"\"\"", "[]"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(joined(tokenizeQuotedString(text, ',')), expected) << text;
}

TEST(FarlinkProto, Requests)
{
    struct Case {
        const char* line;
        bool parsed;
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"GUI_START(0)", true, "GUI_START", "[0]"},
        {"gui_Start(0)", true, "GUI_START", "[0]"},
        {"START(0,5,0.1,out.txt,10)", true, "START", "[0][5][0.1][out.txt][10]"},
        {"START()", true, "START", "[]"},
        {"START(", true, "START", "[]"},
        {" START(1)", true, " START", "[1]"},
        {"START(1)(2)", true, "START", "[1]"},
        {"START(1", true, "START", "[]"}, // the last character stands for ")"
        {"no parenthesis", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string name;
        std::vector<std::string> args;
        EXPECT_EQ(parseRequest(c.line, name, args), c.parsed) << c.line;
        if (c.parsed) {
            EXPECT_EQ(name, c.name) << c.line;
            EXPECT_EQ(joined(args), c.args) << c.line;
        }
    }
    EXPECT_EQ(trimRequest("QUIT()\r\n  \r"), "QUIT()");
    EXPECT_EQ(trimRequest("  x "), "  x");
}

TEST(FarlinkProto, NumbersAndFileNames)
{
    EXPECT_EQ(readInt("12abc", -1), 12);
    EXPECT_EQ(readInt("abc", -1), -1);
    EXPECT_EQ(readInt("", -1), -1);
    EXPECT_EQ(readInt("99999999999", -1), -1);
    EXPECT_EQ(readDouble("0.5s", -1.0), 0.5);
    EXPECT_EQ(readDouble("-", -1.0), -1.0);
    for (const char* ok : {"out.txt", "dir/a..b", "..x", "a b,c.txt", ""})
        EXPECT_TRUE(isSafeFileName(ok)) << ok;
    for (const char* bad : {"/tmp/run1.txt", "/", "../x", "a/../b", "a/..", "..", "a\\..\\b", "a\tb", "a\nb", "a\x7f"})
        EXPECT_FALSE(isSafeFileName(bad)) << bad;
}

// A client's file names resolve inside the output folder; a link in it that points out of
// it is no way out.
TEST(FarlinkProto, FileNamesResolveInsideTheOutputFolder)
{
    TempAppDir dir;
    const std::string out = dir / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((out + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (out + "/up").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (out + "/here").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere.txt").c_str(), (out + "/file.txt").c_str()), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"run.txt", "/run.txt"},
        {"sub/run.txt", "/sub/run.txt"},
        {"./sub//run.txt", "/sub/run.txt"},
        {"new/run.txt", "/new/run.txt"}, // a folder that does not exist yet
        {"here/run.txt", "/here/run.txt"}, // a link that stays inside
        {"", ""},                           // no file
        {"/etc/passwd", nullptr},
        {"../out/run.txt", nullptr},
        {"sub/../../run.txt", nullptr},
        {"up/run.txt", nullptr},
        {"up", nullptr},
        {"file.txt", nullptr},
        {".", nullptr},
        {"sub/..", nullptr},
    };
    for (const auto& [name, expected] : cases) {
        std::string path = "junk";
        const bool taken = resolveFileName(out, name, path);
        EXPECT_EQ(taken, expected != nullptr) << name;
        if (expected)
            EXPECT_EQ(path, *name ? out + expected : std::string()) << name;
        else
            EXPECT_EQ(path, "") << name;
    }
    std::string path;
    EXPECT_FALSE(resolveFileName("", "run.txt", path));
    EXPECT_FALSE(resolveFileName("relative/folder", "run.txt", path));
}

// A loopback socket listening on a port outside the range the system hands out for port 0
// and for outgoing connections: a port the test frees for a while (for its server to take
// later) is then never given to another program's socket meanwhile, whose bytes the test's
// client would read. -1 when no such port is free.
int listenOutsideTheEphemeralRange(unsigned short& port)
{
    int low = 32768;
    int high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) {
            low = 32768;
            high = 60999;
        }
        std::fclose(f);
    }
    // The larger of the two ranges outside it, above the privileged ports.
    const int belowCount = low - 1024;
    const int aboveCount = 65535 - high;
    const int first = belowCount >= aboveCount ? 1024 : high + 1;
    const int count = std::max(belowCount, aboveCount);
    if (count <= 0)
        return -1;
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int candidate = first + int(random() % unsigned(count));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(candidate));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
            port = uint16_t(candidate);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// A free loopback port at the moment of asking, which no other program is handed while the
// test's server starts.
unsigned short freePort()
{
    unsigned short port = 0;
    const int fd = listenOutsideTheEphemeralRange(port);
    if (fd < 0) {
        ADD_FAILURE() << "no free loopback port outside the ephemeral range";
        return 0;
    }
    ::close(fd);
    return port;
}

// A loopback client: each line sent, the reply that came within the wait or "(none)";
// "(closed)" when the server ended the connection. The default wait leaves a busy machine
// time to answer (a reply comes back as soon as it is there); a line that gets no reply costs
// the whole wait.
class Client {
public:
    explicit Client(unsigned short port, int attempts = 100)
    {
        for (int i = 0; i < attempts && !connected; ++i) {
            socket = std::make_unique<TCPSocket>();
            connected = socket->connect("127.0.0.1", port, 1.0) == 0;
            if (!connected)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string ask(const std::string& line, double wait = 2.0)
    {
        socket->sendLine(line, 1.0);
        return read(wait);
    }
    std::string read(double wait)
    {
        std::string reply;
        const int rc = socket->getLine(reply, wait);
        if (rc == -10)
            return "(none)";
        if (rc == 0 && reply.empty())
            return "(closed)";
        return rc == 0 ? reply : "(error " + std::to_string(rc) + ")";
    }
    std::unique_ptr<TCPSocket> socket;
    bool connected = false;
};

struct Ctx {
    Transcript& t;
    zv::IZarvo* zarvo;
    RecordingDevhelm* devhelm;
    unsigned short port;
    std::string dir;
};

// A child with the simulated library (a Medipix3 device "M3", then a Medipix2 device "M2"),
// the recording device control (unless left out) and the remote-control plug-in.
// beforeStart, when given, runs in the child with its application folder before the core
// starts.
std::vector<std::string> withServer(const std::function<void(Ctx&)>& body, bool withDevhelm = true,
                                    const std::string& farlinkIni = "",
                                    const std::function<void(const std::string&)>& beforeStart = nullptr)
{
    TempAppDir app;
    const std::string sim = copySimLib(app, "sim.so");
    const unsigned short port = freePort();
    std::string ini = iniWithHwlibs({sim}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n");
    if (withDevhelm)
        ini += std::string("Plugins = ") + ZV_RECDEVHELM_PLUGIN + "\n";
    ini += std::string("Plugins = ") + ZV_FARLINK_PLUGIN + "\n";
    app.writeFile("zarvo.ini", ini);
    app.writeFile("farlink.ini", farlinkIni.empty() ? "[Settings]\nPort = " + std::to_string(port) + "\n" : farlinkIni);
    auto out = runInChild([&](Transcript& t) {
        unsetenv(SIMHW_DEVICES_VAR);
        SimLib lib(sim);
        lib->addFamilyDevice("mpx3", "M3", 5);
        lib->addFamilyDevice("mpx2", "M2", 6);
        if (beforeStart)
            beforeStart(app.path());
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::IPlugin* plugin = zarvo->plugin("devhelm");
        auto* rec = plugin ? dynamic_cast<RecordingDevhelm*>(static_cast<IDevhelm*>(plugin->privateInterface())) : nullptr;
        Ctx ctx{t, zarvo, rec, port, app.path()};
        body(ctx);
        const auto begin = std::chrono::steady_clock::now();
        core.exit(0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        t.addf("exit %s", seconds < 5 ? "prompt" : "slow");
    });
    for (const std::string& entry : logEntries(app / "logs/log.log")) {
        const size_t at = entry.find("Could not start the remote server");
        if (at != std::string::npos)
            out.push_back("log: " + entry.substr(at));
    }
    return out;
}

// The text with the child's application folder written as "<app>".
std::string inApp(const Ctx& c, std::string text)
{
    for (size_t at; (at = text.find(c.dir)) != std::string::npos;)
        text.replace(at, c.dir.size(), "<app>");
    return text;
}

TEST(Farlink, GuiCommandsAndRefusals)
{
    auto out = withServer([](Ctx& c) {
        Client client(c.port);
        c.t.addf("connected %d", client.connected);
        const char* lines[] = {
            "GUI_SETFILE(1, \"a, b.txt\")",
            "gui_start(1)",
            "GUI_ISRUNNING(1)",
            "GUI_STOP(1)",
            "GUI_ISRUNNING()",
            "GUI_ISRUNNING(x)",
            "GUI_START(1,2)",
            "GUI_SETFILE(1)",
            "GUI_STOP(7)",
            "GUI_STOP(-1)",
            "GUI_SETFILE(1, ../../etc/x.txt)",
            "GUI_SETFILE(1, a\tb)",
            "a line without parenthesis",
            "quit()",
            "FOO()",
            "START(0,1,0.1,x.txt)",
            "START(\")",
            "START(5, 1, 0.1, x, 10)",
            "START(0, -1, 0.1, x, 10)",
            "START(0, 1, -2, x, 10)",
            "START(0, 1, 0.1, ../x, 10)",
            "START(0, 1, 0.1, x, -3)",
        };
        for (const char* line : lines)
            c.t.add(std::string(line) + " -> " + client.ask(line));
        if (c.devhelm) {
            c.devhelm->setRunning(true);
            c.t.add("GUI_ISRUNNING(1) -> " + client.ask("GUI_ISRUNNING(1)"));
            for (const std::string& call : c.devhelm->journal())
                c.t.add("  devhelm: " + inApp(c, call));
        }
        c.t.add("QUIT() -> " + client.ask("QUIT()\r"));
        Client again(c.port);
        c.t.add("next client: FOO() -> " + again.ask("FOO()"));
    });
    const std::vector<std::string> expected = {
        "start 0",
        "connected 1",
        "GUI_SETFILE(1, \"a, b.txt\") -> (none)",
        "gui_start(1) -> (none)",
        "GUI_ISRUNNING(1) -> NO",
        "GUI_STOP(1) -> (none)",
        "GUI_ISRUNNING() -> ERROR: INVALID DEVICE INDEX",
        "GUI_ISRUNNING(x) -> ERROR: INVALID DEVICE INDEX",
        "GUI_START(1,2) -> ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 1)",
        "GUI_SETFILE(1) -> ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 2)",
        "GUI_STOP(7) -> ERROR: INVALID DEVICE INDEX",
        "GUI_STOP(-1) -> ERROR: INVALID DEVICE INDEX",
        "GUI_SETFILE(1, ../../etc/x.txt) -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE(1, a\tb) -> ERROR: INVALID FILE NAME",
        "a line without parenthesis -> (none)",
        "quit() -> ERROR: UNKNOWN COMMAND",
        "FOO() -> ERROR: UNKNOWN COMMAND",
        "START(0,1,0.1,x.txt) -> ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 5)",
        "START(\") -> ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 5)",
        "START(5, 1, 0.1, x, 10) -> ERROR: INVALID DEVICE INDEX",
        "START(0, -1, 0.1, x, 10) -> ERROR: INVALID ACQ COUNT",
        "START(0, 1, -2, x, 10) -> ERROR: INVALID ACQ TIME",
        "START(0, 1, 0.1, ../x, 10) -> ERROR: INVALID FILE NAME",
        "START(0, 1, 0.1, x, -3) -> ERROR: INVALID THL",
        "GUI_ISRUNNING(1) -> YES",
        "  devhelm: setOutputFile M2 <app>/a,b.txt 1",
        "  devhelm: start M2",
        "  devhelm: isRunning M2",
        "  devhelm: stop M2",
        "  devhelm: isRunning M2",
        "QUIT() -> (closed)",
        "next client: FOO() -> ERROR: UNKNOWN COMMAND",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// A GUI_START that the window would have asked a person about (a file of the run exists, the
// frames pass the memory limit, pixel data without a pixel file) is refused with a reply that
// says so, at once, with or without a file name set by the client; the connection goes on, and
// a client that connected meanwhile is answered once the first has quit.
TEST(Farlink, GuiStartsThatWouldAskAPersonAreRefusedAtOnce)
{
    auto out = withServer([](Ctx& c) {
        ASSERT_NE(c.devhelm, nullptr);
        Client first(c.port);
        Client waiting(c.port);
        const struct {
            int code;
            const char* what;
        } refusals[] = {{-1028, "file exists"}, {-1015, "memory"}, {-1023, "pixel file"}, {-1, "other"}};
        for (const auto& r : refusals) {
            c.devhelm->setStartRefusal(r.code);
            c.t.add(std::string(r.what) + ": GUI_START(1) -> " + first.ask("GUI_START(1)"));
        }
        c.devhelm->setStartRefusal(-1028);
        c.t.add("GUI_SETFILE(1, Voll R/full.h5) -> " + first.ask("GUI_SETFILE(1, Voll R/full.h5)"));
        c.t.add("held: GUI_START(1) -> " + first.ask("GUI_START(1)"));
        c.t.add("GUI_ISRUNNING(1) -> " + first.ask("GUI_ISRUNNING(1)"));
        c.t.add("QUIT() -> " + first.ask("QUIT()"));
        c.t.add("meanwhile: GUI_ISRUNNING(1) -> " + waiting.ask("GUI_ISRUNNING(1)"));
        c.t.add("meanwhile: GUI_START(1) -> " + waiting.ask("GUI_START(1)"));
        c.devhelm->setStartRefusal(0);
        c.t.add("a new name: GUI_SETFILE(1, Voll R/other.h5) -> " + waiting.ask("GUI_SETFILE(1, Voll R/other.h5)"));
        c.t.add("GUI_START(1) -> " + waiting.ask("GUI_START(1)", 0.5));
        for (const std::string& call : c.devhelm->journal())
            c.t.add("  devhelm: " + inApp(c, call));
    });
    const std::vector<std::string> expected = {
        "start 0",
        "file exists: GUI_START(1) -> ERROR: FILE ALREADY EXISTS",
        "memory: GUI_START(1) -> ERROR: NOT ENOUGH MEMORY FOR THE FRAMES",
        "pixel file: GUI_START(1) -> ERROR: PIXEL MODE NEEDS A PIXEL FILE",
        // A start without the window, whose result was never reported.
        "other: GUI_START(1) -> (none)",
        "GUI_SETFILE(1, Voll R/full.h5) -> (none)",
        "held: GUI_START(1) -> ERROR: FILE ALREADY EXISTS",
        "GUI_ISRUNNING(1) -> NO",
        "QUIT() -> (closed)",
        "meanwhile: GUI_ISRUNNING(1) -> NO",
        "meanwhile: GUI_START(1) -> ERROR: FILE ALREADY EXISTS",
        "a new name: GUI_SETFILE(1, Voll R/other.h5) -> (none)",
        "GUI_START(1) -> (none)",
        "  devhelm: start M2",
        "  devhelm: start M2",
        "  devhelm: start M2",
        "  devhelm: start M2",
        "  devhelm: setOutputFile M2 <app>/Voll R/full.h5 1",
        "  devhelm: start M2",
        "  devhelm: isRunning M2",
        "  devhelm: isRunning M2",
        "  devhelm: start M2",
        "  devhelm: setOutputFile M2 <app>/Voll R/other.h5 1",
        "  devhelm: start M2",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

TEST(Farlink, WithoutDevhelmOnlyStartAndStopWork)
{
    auto out = withServer(
        [](Ctx& c) {
            Client client(c.port);
            for (const char* line : {"GUI_ISRUNNING(0)", "GUI_START(1)", "STOP()", "START(9,1,1,x,1)"})
                c.t.add(std::string(line) + " -> " + client.ask(line));
        },
        false);
    const std::vector<std::string> expected = {
        "start 0",
        "GUI_ISRUNNING(0) -> ERROR: UNEXPECTED ERROR",
        "GUI_START(1) -> ERROR: UNEXPECTED ERROR",
        "STOP() -> (none)",
        "START(9,1,1,x,1) -> ERROR: INVALID DEVICE INDEX",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// The threshold range of the Medipix2 device's chip 0 in energy units, once calibrated.
std::string thresholds(zv::IZarvo* zarvo, double& mid, double& max)
{
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceListByType(&list, 1);
    auto* dev = list.size() ? dynamic_cast<zv::IDevMpx2*>(list.get(0)) : nullptr;
    double minPhysical = 0, minNoise = 0;
    max = 0;
    // A calibration in which the threshold DAC's steps are energies.
    if (dev)
        dev->setThresholdCalibCoeffs(0, -0.1, 100, 0, 0, 0);
    if (!dev || dev->thresholdRange(0, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &max) != 0 || max <= minPhysical)
        return "no threshold range";
    mid = (std::max(minPhysical, 0.0) + max) / 2;
    return "threshold range";
}

TEST(Farlink, RemoteAcquisitionRunsStopsAndReplies)
{
    auto out = withServer([](Ctx& c) {
        double mid = 0, max = 0;
        c.t.add(thresholds(c.zarvo, mid, max));
        Client client(c.port);
        const std::string file = "out.txt";
        char line[512];
        snprintf(line, sizeof line, "START(0, 1, %g, x, %.17g)", 0.01, max);
        c.t.add(std::string("at the maximum -> ") + client.ask(line));
        snprintf(line, sizeof line, "start(0, 1, 0.01, %s, %.17g)", file.c_str(), mid);
        c.t.add(std::string("one frame -> ") + client.ask(line, 10.0));
        // A long run: refused second start, silence for unknown commands, stop.
        snprintf(line, sizeof line, "START(0, 1000, 0.05, %s, %.17g)", file.c_str(), mid);
        c.t.add(std::string("long run -> ") + client.ask(line));
        c.t.add("again -> " + client.ask(line));
        c.t.add("FOO() -> " + client.ask("FOO()"));
        c.t.add("STOP() -> " + client.ask("STOP()", 10.0));
        c.t.add("FOO() -> " + client.ask("FOO()"));
        // A client gone during the run: the reply is dropped, the next client is served.
        snprintf(line, sizeof line, "START(0, 4, 0.05, %s, %.17g)", file.c_str(), mid);
        c.t.add(std::string("run, then gone -> ") + client.ask(line, 0.01));
        client.socket.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        Client next(c.port);
        c.t.add("next client: FOO() -> " + next.ask("FOO()"));
    });
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "at the maximum -> ERROR: INVALID THL",
        "one frame -> OK",
        "long run -> (none)",
        "again -> ERROR: ACQ ALREADY RUNNING",
        "FOO() -> (none)",
        "STOP() -> ERROR: ACQUISITION FAILED",
        "FOO() -> ERROR: UNKNOWN COMMAND",
        "run, then gone -> (none)",
        "next client: FOO() -> ERROR: UNKNOWN COMMAND",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// The device of a remote run unplugged during it: the run ends with its reply, later
// commands and STOP reach no freed device, and the server goes on.
TEST(Farlink, ADeviceUnpluggedDuringARemoteRunEndsItWithItsReply)
{
    auto out = withServer([](Ctx& c) {
        double mid = 0, max = 0;
        c.t.add(thresholds(c.zarvo, mid, max));
        Client client(c.port);
        const std::string file = "gone.txt";
        char line[512];
        snprintf(line, sizeof line, "START(0, 1000, 0.05, %s, %.17g)", file.c_str(), mid);
        c.t.add(std::string("long run -> ") + client.ask(line));
        // The library the core loaded (the same file is the same object).
        SimLib lib(c.dir + "/hwlibs/sim.so");
        std::thread unplug([&lib] { lib->unplug(6); });
        c.t.add("unplugged -> " + client.read(20.0));
        unplug.join();
        c.t.add("STOP() -> " + client.ask("STOP()"));
        c.t.add("START again -> " + client.ask(line));
        c.t.add("FOO() -> " + client.ask("FOO()"));
    });
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "long run -> (none)",
        "unplugged -> ERROR: ACQUISITION FAILED",
        "STOP() -> (none)",
        "START again -> ERROR: INVALID DEVICE INDEX",
        "FOO() -> ERROR: UNKNOWN COMMAND",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

TEST(Farlink, HostileClientsAreDroppedAndCloseIsPrompt)
{
    auto out = withServer([](Ctx& c) {
        {
            // A megabyte without a line end.
            Client client(c.port);
            const std::string big(1024 * 1024, 'A');
            client.socket->send(big.data(), static_cast<int>(big.size()), 5.0);
            c.t.add("1 MB without line end -> " + client.read(5.0));
        }
        {
            Client client(c.port);
            c.t.add("70 KB line -> " + client.ask("FOO(" + std::string(70 * 1024, 'x') + ")", 5.0));
        }
        {
            // A line that arrives in slow pieces is still one line.
            Client client(c.port);
            client.socket->send("FO", 2, 1.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            c.t.add("slow line -> " + client.ask("O()", 2.0));
        }
        // The server is left waiting in accept for the close.
    });
    const std::vector<std::string> expected = {
        "start 0",
        "1 MB without line end -> (closed)",
        "70 KB line -> (closed)",
        "slow line -> ERROR: UNKNOWN COMMAND",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

TEST(Farlink, CloseWithAClientConnected)
{
    auto out = withServer([](Ctx& c) {
        static Client* idle = nullptr; // stays connected through the core's exit
        idle = new Client(c.port);
        c.t.add("FOO() -> " + idle->ask("FOO()"));
    });
    const std::vector<std::string> expected = {"start 0", "FOO() -> ERROR: UNKNOWN COMMAND", "exit prompt"};
    EXPECT_EQ(out, expected);
}

// A client names files only inside the output folder (here "data" of the application
// folder, as "farlink.ini" sets it): absolute names, names that climb out and links that lead
// out are refused, and nothing is written beside the folder; relative names land in it.
TEST(Farlink, FileNamesStayInTheOutputFolder)
{
    const unsigned short port = freePort();
    auto out = withServer(
        [&](Ctx& c) {
            double mid = 0, max = 0;
            c.t.add(thresholds(c.zarvo, mid, max));
            const std::string data = c.dir + "/data";
            const std::string elsewhere = c.dir + "/elsewhere";
            if (::mkdir(data.c_str(), 0755) != 0 || ::mkdir(elsewhere.c_str(), 0755) != 0 ||
                ::symlink("../elsewhere", (data + "/link").c_str()) != 0)
                c.t.add("no folders");
            Client client(port);
            c.t.addf("connected %d", client.connected);
            char number[64];
            snprintf(number, sizeof number, "%.17g", mid);
            const std::string thl = number;
            const std::vector<std::string> lines = {
                "GUI_SETFILE(0, " + elsewhere + "/dev0.txt)",
                "GUI_SETFILE(1, \"" + data + "/dev0.txt\")", // absolute, even inside
                "GUI_SETFILE(1, ../elsewhere/dev0.txt)",
                "GUI_SETFILE(1, sub/../../elsewhere/dev0.txt)",
                "GUI_SETFILE(1, link/dev0.txt)",
                "GUI_SETFILE(1, .)",
                "GUI_SETFILE(1, run1/dev0.txt)",
                "GUI_START(1)",
                "START(0, 2, 0.01, " + elsewhere + "/dev0.txt, " + thl + ")",
                "START(0, 2, 0.01, ../elsewhere/dev0.txt, " + thl + ")",
                "START(0, 2, 0.01, link/dev0.txt, " + thl + ")",
            };
            auto shown = [&](std::string line) {
                const size_t at = line.find(", " + thl + ")");
                if (at != std::string::npos)
                    line.replace(at, thl.size() + 3, ", <thl>)");
                return inApp(c, line);
            };
            for (const std::string& line : lines)
                c.t.add(shown(line) + " -> " + client.ask(line));
            const std::string good = "START(0, 2, 0.01, dev0.txt, " + thl + ")";
            c.t.add(shown(good) + " -> " + client.ask(good, 10.0));
            if (c.devhelm)
                for (const std::string& call : c.devhelm->journal())
                    c.t.add("  devhelm: " + inApp(c, call));
            c.t.addf("elsewhere holds %zu files", listDir(elsewhere).size());
            size_t frames = 0;
            for (const std::string& name : listDir(data))
                frames += name.rfind("dev0", 0) == 0;
            c.t.add(frames > 0 ? "data holds the frame files" : "data holds no frame file");
        },
        true, "[Settings]\nPort = " + std::to_string(port) + "\nOutputDir = data\n");
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "connected 1",
        "GUI_SETFILE(0, <app>/elsewhere/dev0.txt) -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE(1, \"<app>/data/dev0.txt\") -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE(1, ../elsewhere/dev0.txt) -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE(1, sub/../../elsewhere/dev0.txt) -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE(1, link/dev0.txt) -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE(1, .) -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE(1, run1/dev0.txt) -> (none)",
        "GUI_START(1) -> (none)",
        "START(0, 2, 0.01, <app>/elsewhere/dev0.txt, <thl>) -> ERROR: INVALID FILE NAME",
        "START(0, 2, 0.01, ../elsewhere/dev0.txt, <thl>) -> ERROR: INVALID FILE NAME",
        "START(0, 2, 0.01, link/dev0.txt, <thl>) -> ERROR: INVALID FILE NAME",
        "START(0, 2, 0.01, dev0.txt, <thl>) -> OK",
        "  devhelm: setOutputFile M2 <app>/data/run1/dev0.txt 1",
        "  devhelm: start M2",
        "elsewhere holds 0 files",
        "data holds the frame files",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// NUL bytes from a client lose no command: the complete lines after one in the same read
// are all answered, and a STOP among them still stops the run; a file name with one is
// refused.
TEST(Farlink, NulBytesLoseNoCommand)
{
    auto out = withServer([](Ctx& c) {
        double mid = 0, max = 0;
        c.t.add(thresholds(c.zarvo, mid, max));
        Client client(c.port);
        const std::string burst("X\0\nGUI_ISRUNNING(1)\nGUI_IS\0RUNNING(1)\nFOO()\n", 44);
        client.socket->send(burst.data(), static_cast<int>(burst.size()), 1.0);
        for (int i = 0; i < 3; ++i)
            c.t.add("burst reply -> " + client.read(2.0));
        c.t.add("then -> " + client.read(0.3));
        // In a file name a NUL is refused: without it the name would name another file.
        char line[512];
        snprintf(line, sizeof line, "b.txt, %.17g)", mid);
        const std::string named[] = {std::string("GUI_SETFILE(1, a\0b.txt)", 23),
                                     std::string("START(0, 1, 0.05, a") + '\0' + line};
        for (const std::string& request : named)
            c.t.add("NUL in a file name -> " + client.ask(request));
        size_t made = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(c.dir))
            made += entry.path().filename() == "ab.txt" || entry.path().filename() == "a";
        c.t.add("files made: " + std::to_string(made));
        snprintf(line, sizeof line, "START(0, 100000, 0.05, long.txt, %.17g)", mid);
        c.t.add(std::string("long run -> ") + client.ask(line));
        const std::string stop("FOO\0BAR\nSTOP()\n", 15);
        client.socket->send(stop.data(), static_cast<int>(stop.size()), 1.0);
        c.t.add("STOP after a NUL -> " + client.read(10.0));
    });
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "burst reply -> NO",
        "burst reply -> NO",
        "burst reply -> ERROR: UNKNOWN COMMAND",
        "then -> (none)",
        "NUL in a file name -> ERROR: INVALID FILE NAME",
        "NUL in a file name -> ERROR: INVALID FILE NAME",
        "files made: 0",
        "long run -> (none)",
        "STOP after a NUL -> ERROR: ACQUISITION FAILED",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// An IPv4 address of this host other than loopback, or empty.
std::string outsideAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0)
            found = text;
    }
    freeifaddrs(list);
    return found;
}

// Without authentication the server answers only this host unless the settings ask for more.
TEST(Farlink, LoopbackOnlyUnlessListenAll)
{
    const std::string outside = outsideAddress();
    if (outside.empty())
        GTEST_SKIP() << "no address besides loopback";
    for (bool all : {false, true}) {
        const unsigned short port = freePort();
        auto out = withServer(
            [&](Ctx& c) {
                {
                    // The server listens by now; one client at a time: this one leaves first.
                    Client local(port);
                    c.t.add("loopback: " + local.ask("FOO()"));
                }
                int rc = -1;
                {
                    TCPSocket probe;
                    for (int i = 0; i < 20 && rc != 0; ++i) {
                        rc = probe.connect(outside, port, 1.0);
                        if (rc != 0 && all)
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }
                c.t.addf("outside address %s", rc == 0 ? "served" : "refused");
            },
            true, "[Settings]\nPort = " + std::to_string(port) + "\nListenAll = " + (all ? "true" : "false") + "\n");
        const std::vector<std::string> expected = {"start 0", "loopback: ERROR: UNKNOWN COMMAND",
                                                   all ? "outside address served" : "outside address refused",
                                                   "exit prompt"};
        EXPECT_EQ(out, expected) << all;
    }
}

TEST(Farlink, CloseStopsARemoteAcquisition)
{
    auto out = withServer([](Ctx& c) {
        double mid = 0, max = 0;
        c.t.add(thresholds(c.zarvo, mid, max));
        Client client(c.port);
        char line[512];
        snprintf(line, sizeof line, "START(0, 100000, 0.05, long.txt, %.17g)", mid);
        c.t.add(std::string("long run -> ") + client.ask(line));
    });
    const std::vector<std::string> expected = {"start 0", "threshold range", "long run -> (none)", "exit prompt"};
    EXPECT_EQ(out, expected);
}

// Waits up to ms for a text to appear in the core log of the child's application folder.
bool logShows(const std::string& dir, const std::string& text, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (readFile(dir + "/logs/log.log").find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A remote run whose file cannot be saved (a folder stands at its name) says so in the log and
// in the device's last error by the name the client gave, inside the output folder, never by
// the descriptor path the save went through. The client hears what the command table gives:
// "ERROR: ACQUISITION FAILED" for START; for GUI_START no reply, GUI_ISRUNNING then "NO".
TEST(Farlink, ARunThatCannotSaveNamesTheClientsFile)
{
    auto out = withServer([](Ctx& c) {
        ASSERT_NE(c.devhelm, nullptr);
        double mid = 0, max = 0;
        c.t.add(thresholds(c.zarvo, mid, max));
        zv::PtrList<zv::IDev*> medipix2;
        c.zarvo->deviceListByType(&medipix2, 1);
        ASSERT_EQ(medipix2.size(), 1u);
        zv::IDev* m2 = medipix2.get(0);
        Client client(c.port);
        const struct {
            const char* what;
            std::string name;
        } runs[] = {{"START", "Voll R/full.txt"}, {"GUI_START", "Voll G/full.txt"}};
        for (const auto& r : runs) {
            const std::string folder = r.name.substr(0, r.name.find('/'));
            ::mkdir((c.dir + "/" + folder).c_str(), 0755);
            ::mkdir((c.dir + "/" + r.name).c_str(), 0755); // where the file would go
            if (std::string(r.what) == "START") {
                char line[512];
                snprintf(line, sizeof line, "START(0, 1, 0.01, %s, %.17g)", r.name.c_str(), mid);
                c.t.add(std::string(r.what) + " -> " + client.ask(line, 20.0));
            } else {
                c.devhelm->setRun(1, 0.01, 1);
                c.t.add("GUI_SETFILE -> " + client.ask("GUI_SETFILE(1, " + r.name + ")", 0.2));
                c.t.add("GUI_START -> " + client.ask("GUI_START(1)", 0.2));
                c.t.add(std::string("run ") + (c.devhelm->waitForRun(20.0) != 0 ? "failed" : "saved"));
                c.t.add("GUI_ISRUNNING -> " + client.ask("GUI_ISRUNNING(1)"));
            }
            const std::string shown = c.dir + "/" + r.name;
            c.t.add(std::string(r.what) + ": log names the client's file: " +
                    (logShows(c.dir, "Cannot save data to file " + shown, 10000) ? "yes" : "no"));
            c.t.add(std::string(r.what) + ": last error names it: " +
                    (std::string(m2->lastError()).find(shown) != std::string::npos ? "yes" : m2->lastError()));
        }
        // Not one message of the runs names a descriptor path.
        const std::string log = readFile(c.dir + "/logs/log.log");
        const size_t at = log.find("/proc/self/fd/");
        c.t.add("descriptor paths in the log: " + (at == std::string::npos ? std::string("none") : log.substr(at, 80)));
    });
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "START -> ERROR: ACQUISITION FAILED",
        "START: log names the client's file: yes",
        "START: last error names it: yes",
        "GUI_SETFILE -> (none)",
        "GUI_START -> (none)",
        "run failed",
        "GUI_ISRUNNING -> NO",
        "GUI_START: log names the client's file: yes",
        "GUI_START: last error names it: yes",
        "descriptor paths in the log: none",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

TEST(Farlink, PortThatCannotBeBoundIsLogged)
{
    TCPServerSocket taken;
    taken.setLocalAddressAndPort("127.0.0.1", 0);
    taken.setListen(5);
    const unsigned short port = taken.getLocalPort();
    auto out = withServer(
        [](Ctx& c) {
            // The server tries a few times before it gives up.
            c.t.addf("reported %d", logShows(c.dir, "Could not start the remote server", 20000));
        },
        true, "[Settings]\nPort = " + std::to_string(port + 65536) + "\n");
    // The low 16 bits are the port; the message names the setting.
    const std::vector<std::string> expected = {"start 0", "reported 1", "exit prompt",
                                               "log: Could not start the remote server at port " +
                                                   std::to_string(port + 65536)};
    EXPECT_EQ(out, expected);
}

// A client that ends with QUIT() leaves the server's side of the connection lingering in
// TIME_WAIT for about a minute; the program started again at once still gets its port.
TEST(Farlink, RestartRightAfterAClientQuitKeepsTheServer)
{
    const unsigned short port = freePort();
    const std::string ini = "[Settings]\nPort = " + std::to_string(port) + "\n";
    auto first = withServer(
        [&](Ctx& c) {
            Client client(port);
            c.t.add("FOO() -> " + client.ask("FOO()"));
            c.t.add("QUIT() -> " + client.ask("QUIT()", 2.0));
            client.socket.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        },
        true, ini);
    const std::vector<std::string> firstExpected = {"start 0", "FOO() -> ERROR: UNKNOWN COMMAND", "QUIT() -> (closed)",
                                                    "exit prompt"};
    EXPECT_EQ(first, firstExpected);
    auto second = withServer(
        [&](Ctx& c) {
            Client client(port);
            c.t.addf("connected %d", client.connected);
            if (client.connected)
                c.t.add("FOO() -> " + client.ask("FOO()"));
        },
        true, ini);
    const std::vector<std::string> secondExpected = {"start 0", "connected 1", "FOO() -> ERROR: UNKNOWN COMMAND",
                                                     "exit prompt"};
    EXPECT_EQ(second, secondExpected);
}

// A port that is still taken when the program starts (its previous run about to end) is
// tried again, and the server comes up once the port is free. The port is let go as soon as
// the log shows that the server's first attempt failed, by a thread that watches from before
// the start: the rest of the server's attempts, some seconds, are then left for the port to
// come free, however long the rest of the start takes (a pause counted from the end of the
// start, as before, could end after the server's last attempt on a loaded machine).
TEST(Farlink, PortTakenForAMomentIsTriedAgain)
{
    unsigned short port = 0;
    const int held = listenOutsideTheEphemeralRange(port);
    ASSERT_GE(held, 0);
    // A process of its own holds the port until the server's process tells it to let go (or
    // 30 s pass); its end closes the write side of "gone". A thread of this process would
    // make the server's process the fork of a threaded one, where only async-signal-safe
    // calls may follow.
    int release[2];
    int gone[2];
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(gone), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(release[1]);
        ::close(gone[0]);
        pollfd wake{release[0], POLLIN, 0};
        ::poll(&wake, 1, 30000);
        // The port goes first, then "gone" tells of it: at a process's end the kernel may
        // let go of its files in any order, so the exit alone could tell too early.
        ::close(held);
        ::close(gone[1]);
        _exit(0);
    }
    ::close(held);
    ::close(release[0]);
    ::close(gone[1]);
    // Started in the server's process (after its fork), joined by the body.
    std::thread watcher;
    std::vector<std::string> watched;
    auto out = withServer(
        [&](Ctx& c) {
            if (watcher.joinable())
                watcher.join();
            for (const std::string& line : watched)
                c.t.add(line);
            Client client(port, 300);
            c.t.addf("connected %d", client.connected);
            if (client.connected)
                c.t.add("FOO() -> " + client.ask("FOO()"));
        },
        true, "[Settings]\nPort = " + std::to_string(port) + "\n", [&](const std::string& dir) {
            watcher = std::thread([&, dir] {
                if (!logShows(dir, "Listening at port " + std::to_string(port) + " failed (", 20000))
                    watched.push_back("the server's first attempt did not fail");
                const char letGo = 1;
                if (::write(release[1], &letGo, 1) != 1)
                    watched.push_back("the holder was not told");
                // A client must not reach the holder's socket in its last moment.
                pollfd ended{gone[0], POLLIN, 0};
                if (::poll(&ended, 1, 10000) != 1)
                    watched.push_back("the holder did not end");
            });
        });
    // Also ends a holder whose server never got as far as the body.
    ::close(release[1]);
    ::close(gone[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(holder, &status, 0), holder);
    const std::vector<std::string> expected = {"start 0", "connected 1", "FOO() -> ERROR: UNKNOWN COMMAND",
                                               "exit prompt"};
    EXPECT_EQ(out, expected);
}

} // namespace

namespace {

void writeText(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// What a folder holds, each entry with its kind ("name -> target" for a link) and, for a
// file, its bytes: a picture of everything that must not change.
std::string snapshot(const std::string& dir)
{
    std::string out;
    for (const std::string& name : listDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        char target[4096] = {};
        if (S_ISLNK(info.st_mode) && ::readlink(path.c_str(), target, sizeof target - 1) > 0)
            out += name + " -> " + target + "\n";
        else if (S_ISDIR(info.st_mode))
            out += name + "/\n";
        else
            out += name + " = " + readFile(path) + "\n";
    }
    return out;
}

} // namespace

// Folders opened part by part without following links, and the move of a run's files out of
// its private folder: new names and old files are taken, anything else at a name keeps the
// file back; nothing outside is touched.
TEST(FarlinkProto, ConfinedFolderAndMoveByName)
{
    TempAppDir dir;
    const std::string out = dir / "out";
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (out + "/link").c_str()), 0);
    writeText(out + "/file", "f");
    const int base = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base, 0);
    const std::pair<const char*, const char*> folders[] = {
        {"", ""}, {"sub/new", ""}, {"sub//new/./deeper", ""}, {"link", "link: a symbolic link"},
        {"sub/../link/x", "link: a symbolic link"}, {"file/x", "file: Not a directory"},
    };
    for (const auto& [relative, expected] : folders) {
        std::string error;
        const int fd = openFolderBeneath(base, relative, true, error);
        EXPECT_EQ(fd >= 0, *expected == 0) << relative;
        EXPECT_EQ(error, expected) << relative;
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_TRUE(listDir(outside).empty());
    std::string error;
    EXPECT_LT(openFolderBeneath(base, "missing", false, error), 0);
    EXPECT_EQ(error, "missing: No such file or directory");

    std::string name;
    const int stage = makePrivateFolder(base, ".farlink-", name, error);
    ASSERT_GE(stage, 0) << error;
    struct stat info;
    ASSERT_EQ(::fstat(stage, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    writeText(outside + "/victim.txt", "victim");
    writeText(out + "/old.txt", "old");
    ASSERT_EQ(::symlink((outside + "/made.txt").c_str(), (out + "/dangling.txt").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (out + "/victim.txt").c_str()), 0);
    ASSERT_EQ(::mkdir((out + "/folder.txt").c_str(), 0755), 0);
    for (const char* file : {"new.txt", "old.txt", "dangling.txt", "victim.txt", "folder.txt"})
        writeText(out + "/" + name + "/" + file, std::string("new ") + file);
    const std::string outsideBefore = snapshot(outside);
    std::vector<std::string> refused;
    EXPECT_FALSE(moveOutOfPrivateFolder(stage, base, name, refused));
    EXPECT_EQ(refused, (std::vector<std::string>{"dangling.txt", "folder.txt", "victim.txt"}));
    EXPECT_EQ(readFile(out + "/new.txt"), "new new.txt");
    EXPECT_EQ(readFile(out + "/old.txt"), "new old.txt");
    EXPECT_EQ(snapshot(outside), outsideBefore);
    EXPECT_EQ(listDir(out + "/" + name), (std::vector<std::string>{"dangling.txt", "folder.txt", "victim.txt"}));
    // Once nothing stands in the way the rest moves and the private folder goes.
    for (const char* in : {"dangling.txt", "victim.txt"})
        ASSERT_EQ(::unlink((out + "/" + in).c_str()), 0);
    ASSERT_EQ(::rmdir((out + "/folder.txt").c_str()), 0);
    refused.clear();
    EXPECT_TRUE(moveOutOfPrivateFolder(stage, base, name, refused));
    EXPECT_FALSE(std::filesystem::exists(out + "/" + name));
    EXPECT_EQ(readFile(out + "/victim.txt"), "new victim.txt");
    EXPECT_EQ(readFile(outside + "/victim.txt"), "victim");
    ::close(stage);
    ::close(base);
}

// A run's file that replaces one in the folder keeps what the old file had: a private file
// stays private. A file with a second name is never written over, since that name may lie
// outside the folder: the run's name gets the new file, the second name keeps the old bytes.
TEST(FarlinkProto, MovedFilesKeepWhatTheOldFilesHad)
{
    TempAppDir dir;
    const std::string out = dir / "out";
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    writeText(out + "/private.txt", "old");
    ASSERT_EQ(::chmod((out + "/private.txt").c_str(), 0600), 0);
    writeText(outside + "/victim.txt", "victim");
    ASSERT_EQ(::link((outside + "/victim.txt").c_str(), (out + "/linked.txt").c_str()), 0);
    const int base = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base, 0);
    std::string name, error;
    const int stage = zv::makePrivateFolder(base, zv::kSavePrivatePrefix, name, error);
    ASSERT_GE(stage, 0) << error;
    for (const char* file : {"private.txt", "linked.txt"}) {
        writeText(out + "/" + name + "/" + file, std::string("new ") + file);
        ASSERT_EQ(::chmod((out + "/" + name + "/" + file).c_str(), 0644), 0);
    }
    std::vector<std::string> refused;
    EXPECT_TRUE(zv::moveOutOfPrivateFolder(stage, base, name, refused));
    EXPECT_TRUE(refused.empty());
    struct stat info {};
    ASSERT_EQ(::stat((out + "/private.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(out + "/private.txt"), "new private.txt");
    EXPECT_EQ(readFile(out + "/linked.txt"), "new linked.txt");
    EXPECT_EQ(readFile(outside + "/victim.txt"), "victim");
    ASSERT_EQ(::stat((outside + "/victim.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_FALSE(std::filesystem::exists(out + "/" + name));
    ::close(stage);
    ::close(base);
}

// Another user of the shared output folder plants links at the names a run derives from the
// one it was given, and swaps a sub-folder for a link after the name was checked: nothing
// outside the folder is made or changed, and what the run made stays inside.
TEST(Farlink, LinksAndSwappedFoldersLeadNowhereOutside)
{
    const unsigned short port = freePort();
    auto out = withServer(
        [&](Ctx& c) {
            double mid = 0, max = 0;
            c.t.add(thresholds(c.zarvo, mid, max));
            const std::string data = c.dir + "/data";
            const std::string outside = c.dir + "/outside";
            if (::mkdir(data.c_str(), 0777) != 0 || ::mkdir(outside.c_str(), 0755) != 0)
                c.t.add("no folders");
            writeText(outside + "/victim.txt", "the victim's bytes");
            const std::string before = snapshot(outside);
            Client client(port);
            char thl[64];
            snprintf(thl, sizeof thl, "%.17g", mid);
            auto start = [&](const std::string& name, int count, double wait, const char* time = "0.01") {
                return client.ask("START(0, " + std::to_string(count) + ", " + time + ", " + name + ", " + thl + ")",
                                  wait);
            };
            // The names a run of two frames makes, from a run in a folder of its own.
            c.t.add("probe -> " + start("probe/run.txt", 2, 20.0));
            const std::vector<std::string> names = listDir(data + "/probe");
            c.t.addf("a run makes %zu names", names.size());
            // A dangling link, or one to an existing file, at each name derived from the one
            // given (a link at that one is refused when it is checked).
            for (const char* kind : {"dangling", "existing"}) {
                const std::string folder = data + "/" + kind;
                ::mkdir(folder.c_str(), 0777);
                size_t planted = 0;
                for (const std::string& name : names) {
                    const std::string to = *kind == 'd' ? outside + "/made-" + name : outside + "/victim.txt";
                    if (name != "run.txt")
                        planted += ::symlink(to.c_str(), (folder + "/" + name).c_str()) == 0;
                }
                c.t.add(std::string(kind) + " links at the derived names -> " +
                        start(std::string(kind) + "/run.txt", 2, 20.0));
                size_t kept = 0;
                for (const std::string& entry : listDir(folder))
                    if (entry.rfind(zv::kSavePrivatePrefix, 0) == 0)
                        kept += listDir(folder + "/" + entry).size();
                c.t.addf("  %zu planted, the files for them kept inside: %d, the first one made: %d", planted,
                         kept == planted, readFile(folder + "/run.txt").size() > 0);
            }
            c.t.addf("logged %d", logShows(c.dir, "in its folder: something other than a file stands at run.txt.dsc; the file is kept in .zvsave-", 2000));

            // A long run whose sub-folder is swapped for a link while it runs.
            ::mkdir((data + "/swap").c_str(), 0777);
            c.t.add("long run -> " + start("swap/run.txt", 40, 0.2, "0.05"));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const bool swapped = ::rename((data + "/swap").c_str(), (data + "/swap.old").c_str()) == 0 &&
                                 ::symlink(outside.c_str(), (data + "/swap").c_str()) == 0;
            c.t.addf("swapped %d", swapped);
            c.t.add("its end -> " + client.read(30.0));
            size_t made = 0;
            for (const std::string& entry : listDir(data + "/swap.old"))
                made += entry.rfind("run", 0) == 0;
            c.t.addf("the run's files are in the folder it was given: %d", made > 0);

            // The window's run: the window writes by name, so its start is refused when a link
            // stands at a name the run would make, or when the folder was swapped for a link
            // after GUI_SETFILE.
            ::mkdir((data + "/gui").c_str(), 0777);
            c.t.add("GUI_SETFILE -> " + client.ask("GUI_SETFILE(1, gui/dev.txt)"));
            c.t.add("GUI_START -> " + client.ask("GUI_START(1)"));
            ::symlink((outside + "/victim.txt").c_str(), (data + "/gui/dev_1.txt.dsc").c_str());
            c.t.add("GUI_START with a link at a derived name -> " + client.ask("GUI_START(1)"));
            ::unlink((data + "/gui/dev_1.txt.dsc").c_str());
            ::rename((data + "/gui").c_str(), (data + "/gui.old").c_str());
            ::symlink(outside.c_str(), (data + "/gui").c_str());
            c.t.add("GUI_START with the folder swapped for a link -> " + client.ask("GUI_START(1)"));
            // A folder put back under the name is another folder all the same.
            ::unlink((data + "/gui").c_str());
            ::mkdir((data + "/gui").c_str(), 0777);
            c.t.add("GUI_START with another folder there -> " + client.ask("GUI_START(1)"));
            // A name that begins with a dot has its run's names made before its last dot too.
            c.t.add("GUI_SETFILE of a dotted name -> " + client.ask("GUI_SETFILE(1, dotted/.dev.txt)"));
            ::symlink((outside + "/victim.txt").c_str(), (data + "/dotted/.dev_1.txt.dsc").c_str());
            c.t.add("GUI_START with a link at its derived name -> " + client.ask("GUI_START(1)"));
            // A repeated run may put its series into numbered folders beside the name.
            c.t.add("GUI_SETFILE in a folder of series -> " + client.ask("GUI_SETFILE(1, series/dev.txt)"));
            ::symlink(outside.c_str(), (data + "/series/000").c_str());
            c.t.add("GUI_START with a link at a series folder -> " + client.ask("GUI_START(1)"));
            ::unlink((data + "/series/000").c_str());
            ::mkdir((data + "/series/001").c_str(), 0777);
            ::symlink((outside + "/victim.txt").c_str(), (data + "/series/001/dev_1.txt").c_str());
            c.t.add("GUI_START with a link in a series folder -> " + client.ask("GUI_START(1)"));
            const std::vector<std::string> calls = c.devhelm ? c.devhelm->journal() : std::vector<std::string>{};
            for (const std::string& call : calls)
                if (call.rfind("setOutputFile", 0) == 0)
                    c.t.add("  devhelm: " + inApp(c, call));
            c.t.add("the window started once: " + std::to_string(std::count(calls.begin(), calls.end(), "start M2")));
            c.t.addf("outside unchanged: %d", snapshot(outside) == before);
            if (snapshot(outside) != before)
                c.t.add(snapshot(outside));
            c.t.addf("log names the refusals: %d",
                     logShows(c.dir, "Start refused for gui/dev.txt in the output folder: a symbolic link stands at dev_1.txt.dsc", 2000) &&
                         logShows(c.dir, "Start refused for gui/dev.txt in the output folder: gui: a symbolic link", 2000) &&
                         logShows(c.dir, "Start refused for gui/dev.txt in the output folder: not the folder it was", 2000));
        },
        true, "[Settings]\nPort = " + std::to_string(port) + "\nOutputDir = data\n");
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "probe -> OK",
        "a run makes 2 names",
        "dangling links at the derived names -> ERROR: ACQUISITION FAILED",
        "  1 planted, the files for them kept inside: 1, the first one made: 1",
        "existing links at the derived names -> ERROR: ACQUISITION FAILED",
        "  1 planted, the files for them kept inside: 1, the first one made: 1",
        "logged 1",
        "long run -> (none)",
        "swapped 1",
        "its end -> OK",
        "the run's files are in the folder it was given: 1",
        "GUI_SETFILE -> (none)",
        "GUI_START -> (none)",
        "GUI_START with a link at a derived name -> ERROR: INVALID FILE NAME",
        "GUI_START with the folder swapped for a link -> ERROR: INVALID FILE NAME",
        "GUI_START with another folder there -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE of a dotted name -> (none)",
        "GUI_START with a link at its derived name -> ERROR: INVALID FILE NAME",
        "GUI_SETFILE in a folder of series -> (none)",
        "GUI_START with a link at a series folder -> ERROR: INVALID FILE NAME",
        "GUI_START with a link in a series folder -> ERROR: INVALID FILE NAME",
        "  devhelm: setOutputFile M2 <app>/data/gui/dev.txt 1",
        "  devhelm: setOutputFile M2 <app>/data/dotted/.dev.txt 1",
        "  devhelm: setOutputFile M2 <app>/data/series/dev.txt 1",
        "the window started once: 1",
        "outside unchanged: 1",
        "log names the refusals: 1",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// A client that connects and sends nothing, or only part of a line, is dropped after the
// bound set in the settings, and the next client is served; one that waits for the reply of
// its own run longer than the bound is not dropped.
TEST(Farlink, SilentClientIsDroppedAfterTheBound)
{
    const unsigned short port = freePort();
    auto out = withServer(
        [&](Ctx& c) {
            double mid = 0, max = 0;
            c.t.add(thresholds(c.zarvo, mid, max));
            for (const char* sent : {"", "GUI_IS"}) {
                Client silent(port);
                if (*sent)
                    silent.socket->send(sent, int(std::strlen(sent)), 1.0);
                Client second(port);
                const auto begin = std::chrono::steady_clock::now();
                c.t.add(std::string("second client, the first sent \"") + sent + "\" -> " + second.ask("FOO()", 10.0));
                const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                c.t.addf("served after the bound: %d", waited > 0.3);
                c.t.add("the silent one -> " + silent.read(5.0));
            }
            Client client(port);
            char line[512];
            snprintf(line, sizeof line, "START(0, 40, 0.05, long.txt, %.17g)", mid);
            c.t.add(std::string("a run longer than the bound -> ") + client.ask(line, 30.0));
            c.t.add("then -> " + client.ask("FOO()"));
            c.t.addf("logged %d", logShows(c.dir, "Client dropped: no valid command for 0.8 s", 2000));
        },
        true, "[Settings]\nPort = " + std::to_string(port) + "\nIdleTimeout = 0.8\n");
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "second client, the first sent \"\" -> ERROR: UNKNOWN COMMAND",
        "served after the bound: 1",
        "the silent one -> (closed)",
        "second client, the first sent \"GUI_IS\" -> ERROR: UNKNOWN COMMAND",
        "served after the bound: 1",
        "the silent one -> (closed)",
        "a run longer than the bound -> OK",
        "then -> ERROR: UNKNOWN COMMAND",
        "logged 1",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

namespace {

// A uid no account has: the other local user who shares the output folder.
constexpr uid_t kOtherUser = 47123;

// Runs body in a forked child that has become the other local user (which needs root) and
// hands back what it said; "child failed" when it could not become that user or died.
std::string asOtherUser(const std::function<std::string()>& body)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string said = "child failed";
        if (::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0)
            said = body();
        (void)!::write(pipeFds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string said;
    char buffer[256];
    pollfd wait{pipeFds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && ::poll(&wait, 1, 100) >= 0) {
        if (!(wait.revents & (POLLIN | POLLHUP)))
            continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return pid > 0 ? said : "no fork";
}

// Waits (bounded) until something stands at the path.
bool waitForPath(const std::string& path, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    struct stat info;
    while (::lstat(path.c_str(), &info) != 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The names of every file beneath dir ("0/dev_1.txt"), sorted.
std::vector<std::string> filesBeneath(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            out.push_back(it->path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

zv::IDev* deviceNamed(zv::IZarvo* zarvo, const std::string& wanted)
{
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i) {
        zv::_DevInfo info{};
        if (list.get(i)->deviceInfo(&info) == 0 && info.name && wanted == info.name)
            return list.get(i);
    }
    return nullptr;
}

} // namespace

// The device window's run started by GUI_START makes its files relative to the folder checked
// at the start, for the whole run: another local user who plants links or swaps folders at
// several moments of it (before the first frame, after some frames, in a series folder) gets
// nothing written outside the client's folder, and the run ends failed with the name in the
// log; a swapped top folder leaves every file in the folder that was checked.
TEST(Farlink, GuiRunWritesOnlyIntoItsFolderWhateverIsPlantedMeanwhile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant links and swap folders as another local user";
    const unsigned short port = freePort();
    auto out = withServer(
        [&](Ctx& c) {
            zv::IDev* m2 = deviceNamed(c.zarvo, "M2");
            if (!c.devhelm || !m2) {
                c.t.add("no window or device");
                return;
            }
            simhw::AcqScript& script = simOf(m2)->pixelSetup()->script;
            const std::string data = c.dir + "/data";
            const std::string outside = c.dir + "/outside";
            // The other user reaches the folders, as on a shared machine.
            ::chmod(c.dir.c_str(), 0755);
            ::mkdir(data.c_str(), 0777);
            ::mkdir(outside.c_str(), 0777);
            ::chmod(data.c_str(), 0777);
            ::chmod(outside.c_str(), 0777);
            writeText(outside + "/victim.txt", "the victim's bytes");
            const std::string before = snapshot(outside);
            Client client(port);
            // Runs the window's run into name (its folder open to the other user); plant runs
            // as the other user once the path waitedFor appears (or, with none, once the run
            // is going). What was planted and how the run ended.
            auto run = [&](const std::string& name, int count, int repeats, const std::string& waitedFor,
                           const std::function<std::string()>& plant) {
                const std::string folder = name.substr(0, name.find('/'));
                ::mkdir((data + "/" + folder).c_str(), 0777);
                ::chmod((data + "/" + folder).c_str(), 0777);
                c.devhelm->setRun(count, 0.001, repeats);
                std::string said;
                const std::string set = client.ask("GUI_SETFILE(1, " + name + ")", 0.1);
                if (set != "(none)")
                    said += " GUI_SETFILE: " + set;
                client.socket->sendLine("GUI_START(1)", 1.0);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (waitedFor.empty() && !c.devhelm->isRunning(m2) && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!waitedFor.empty() && !waitForPath(data + "/" + waitedFor, 20.0))
                    said += " (" + waitedFor + " never came)";
                if (plant)
                    said += " " + asOtherUser(plant);
                const int rc = c.devhelm->waitForRun(30.0);
                said += client.read(0.05) == "(none)" ? "" : " (a reply)";
                return said + (rc == 0 ? " ok" : rc == 1 ? " never ended" : " failed");
            };
            script.frameDelayMs = 40;
            // The names of such runs, from runs nobody disturbs.
            c.t.add("probe:" + run("probe/dev.txt", 8, 1, "", nullptr));
            c.t.add("probe of series:" + run("probe3/dev.txt", 3, 3, "", nullptr));
            const std::vector<std::string> names = filesBeneath(data + "/probe");
            const std::vector<std::string> series = filesBeneath(data + "/probe3");
            c.t.addf("%zu names, %zu in series", names.size(), series.size());
            if (names.size() < 8 || series.size() < 6)
                return;
            const std::string first = names.front(), last = names[names.size() - 2], lastDsc = names.back();

            // Before the first frame: the start waits a while in the device.
            script.startDelayMs = 1500;
            c.t.add("link at the first name before the first frame:" +
                    run("early/dev.txt", 8, 1, "", [&] {
                        return std::string(::symlink((outside + "/victim.txt").c_str(), (data + "/early/" + first).c_str()) == 0
                                               ? "planted"
                                               : "not planted");
                    }));
            script.startDelayMs = 0;
            script.frameDelayMs = 150;
            c.t.addf("  logged %d", logShows(c.dir, "/data/early/" + first + " in its folder: something other than a file stands at " + first, 2000));
            // After some frames: a link to an existing file and a dangling one at later names.
            c.t.add("links at later names after three frames:" +
                    run("late/dev.txt", 8, 1, "late/" + names[5], [&] {
                        const bool a = ::symlink((outside + "/victim.txt").c_str(), (data + "/late/" + last).c_str()) == 0;
                        const bool b = ::symlink((outside + "/made.txt").c_str(), (data + "/late/" + lastDsc).c_str()) == 0;
                        return std::string(a && b ? "planted" : "not planted");
                    }));
            c.t.addf("  logged %d", logShows(c.dir, "something other than a file stands at " + last + ", " + lastDsc, 2000));
            // After some frames: the folder itself swapped for a link to outside.
            c.t.add("folder swapped for a link after three frames:" +
                    run("swap/dev.txt", 8, 1, "swap/" + names[5], [&] {
                        const bool moved = ::rename((data + "/swap").c_str(), (data + "/swap.old").c_str()) == 0 &&
                                           ::symlink(outside.c_str(), (data + "/swap").c_str()) == 0;
                        return std::string(moved ? "swapped" : "not swapped");
                    }));
            c.t.addf("  every file in the folder checked: %d", filesBeneath(data + "/swap.old") == names);
            // A series folder: the next one planted as a link, the one being written swapped.
            script.frameDelayMs = 250;
            const std::string firstSeries = series.front().substr(0, series.front().find('/'));
            const std::string nextSeries = series.back().substr(0, series.back().find('/'));
            c.t.add("link at the last series folder during the first series:" +
                    run("series/dev.txt", 3, 3, "series/" + series.front(), [&] {
                        return std::string(::symlink(outside.c_str(), (data + "/series/" + nextSeries).c_str()) == 0
                                               ? "planted"
                                               : "not planted");
                    }));
            c.t.addf("  logged %d", logShows(c.dir, "in its folder: " + nextSeries + ": a symbolic link", 2000));
            c.t.add("series folder swapped during its series:" +
                    run("series2/dev.txt", 3, 3, "series2/" + series.front(), [&] {
                        const std::string at = data + "/series2/" + firstSeries;
                        const bool moved = ::rename(at.c_str(), (at + ".old").c_str()) == 0 &&
                                           ::symlink(outside.c_str(), at.c_str()) == 0;
                        return std::string(moved ? "swapped" : "not swapped");
                    }));
            c.t.addf("  logged %d", logShows(c.dir, "in its folder: " + firstSeries + ": a symbolic link", 2000));
            script.frameDelayMs = 0;
            c.t.addf("outside unchanged: %d", snapshot(outside) == before);
            if (snapshot(outside) != before)
                for (const std::string& name : listDir(outside))
                    c.t.add("  outside: " + name);
        },
        true, "[Settings]\nPort = " + std::to_string(port) + "\nOutputDir = data\n");
    const std::vector<std::string> expected = {
        "start 0",
        "probe: ok",
        "probe of series: ok",
        "16 names, 18 in series",
        "link at the first name before the first frame: planted failed",
        "  logged 1",
        "links at later names after three frames: planted failed",
        "  logged 1",
        "folder swapped for a link after three frames: swapped ok",
        "  every file in the folder checked: 1",
        "link at the last series folder during the first series: planted failed",
        "  logged 1",
        "series folder swapped during its series: swapped failed",
        "  logged 1",
        "outside unchanged: 1",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// The idle bound counts from a client's last valid command: junk lines sent every moment keep
// no client, and a silent client is dropped also while another client's run goes on. A run's
// reply goes to the client that started it; when that one has gone it is logged, and the
// client connected by then does not get it.
TEST(Farlink, NoClientHoldsTheServerWithJunkOrSilence)
{
    const unsigned short port = freePort();
    auto out = withServer(
        [&](Ctx& c) {
            double mid = 0, max = 0;
            c.t.add(thresholds(c.zarvo, mid, max));
            auto servedWithin = [&](Client& next, double bound) {
                const auto begin = std::chrono::steady_clock::now();
                const std::string reply = next.ask("GUI_ISRUNNING(1)", 15.0);
                const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                return reply + (waited < bound ? " in time" : " late");
            };
            // Reads until the server closes the connection (bounded); whether it did.
            auto closes = [](Client& client) {
                for (int i = 0; i < 100; ++i) {
                    const std::string line = client.read(0.1);
                    if (line == "(closed)")
                        return std::string("closed");
                }
                return std::string("still open");
            };
            {
                // Junk, an unknown command and a line without "(", every 0.2 s.
                Client junk(port);
                std::atomic<bool> go{true};
                std::thread talker([&] {
                    for (int i = 0; go && i < 100; ++i) {
                        junk.socket->sendLine(i % 3 == 0 ? "FOO()" : i % 3 == 1 ? "junk" : "START", 0.2);
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                });
                Client next(port);
                c.t.add("next client beside a junk talker -> " + servedWithin(next, 8.0));
                go = false;
                talker.join();
                c.t.add("the junk talker -> " + closes(junk));
            }
            {
                // Valid commands do keep a client: one asking every 0.1 s for 2 s stays.
                Client asking(port);
                std::string replies;
                for (int i = 0; i < 20; ++i) {
                    replies = asking.ask("GUI_ISRUNNING(1)", 2.0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                c.t.add("a client of valid commands, after 2 s -> " + replies);
            }
            {
                // A run whose client goes; a silent client takes the server during it.
                Client starter(port);
                char line[512];
                snprintf(line, sizeof line, "START(0, 60, 0.05, long.txt, %.17g)", mid);
                c.t.add(std::string("run -> ") + starter.ask(line, 0.2));
                starter.socket->sendLine("QUIT()", 1.0);
                c.t.add("starter -> " + starter.read(5.0));
                Client silent(port);
                Client third(port);
                c.t.add("third client during the run -> " + servedWithin(third, 8.0));
                c.t.add("the silent one -> " + closes(silent));
                c.t.add("STOP from the third -> " + third.ask("STOP()", 0.2));
                c.t.addf("the run's reply logged: %d",
                         logShows(c.dir, "The client that started the remote run has gone; its reply: ", 20000));
                c.t.add("the third client then hears -> " + third.read(0.3));
            }
            c.t.addf("logged %d", logShows(c.dir, "Client dropped: no valid command for 0.8 s", 2000));
        },
        true, "[Settings]\nPort = " + std::to_string(port) + "\nIdleTimeout = 0.8\n");
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "next client beside a junk talker -> NO in time",
        "the junk talker -> closed",
        "a client of valid commands, after 2 s -> NO",
        "run -> (none)",
        "starter -> (closed)",
        "third client during the run -> NO in time",
        "the silent one -> closed",
        "STOP from the third -> (none)",
        "the run's reply logged: 1",
        "the third client then hears -> (none)",
        "logged 1",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}

// Private folders get names nobody can block by making the names first, and those that
// ended processes left empty are removed, only when they are provably such folders: this
// user's, locked by no process, named as this version names them; links are never followed.
TEST(FarlinkProto, PrivateFolderNamesCannotBeBlockedAndStaleOnesGo)
{
    TempAppDir dir;
    const std::string out = dir / "out";
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    const int base = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base, 0);
    const std::string pid = std::to_string(::getpid());
    // Every name of the older numbering, taken by somebody else.
    for (int n = 0; n < 200; ++n)
        for (const char* prefix : {".farlink-", ".zvsave-"})
            ASSERT_EQ(::mkdir((out + "/" + prefix + pid + "-" + std::to_string(n)).c_str(), 0755), 0);
    std::string first, second, error;
    const int a = zv::makePrivateFolder(base, ".zvsave-", first, error);
    const int b = zv::makePrivateFolder(base, ".zvsave-", second, error);
    EXPECT_GE(a, 0) << error;
    EXPECT_GE(b, 0) << error;
    EXPECT_NE(first, second);
    // ".zvsave-<16 random letters and digits>", locked while held.
    EXPECT_EQ(first.size(), std::string(".zvsave-").size() + 16) << first;
    EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 8),
              std::string::npos)
        << first;
    EXPECT_EQ(zv::removeStalePrivateFolders(base, ".zvsave-"), std::vector<std::string>{});
    for (int fd : {a, b})
        if (fd >= 0)
            ::close(fd);
    // Closed, they are left by a process that no longer holds them.
    std::vector<std::string> both = {first, second};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(zv::removeStalePrivateFolders(base, ".zvsave-"), both);
    for (int n = 0; n < 200; ++n)
        for (const char* prefix : {".farlink-", ".zvsave-"})
            ::rmdir((out + "/" + prefix + pid + "-" + std::to_string(n)).c_str());

    const std::string dead = "12345";
    struct Entry {
        std::string name;
        const char* kind; // "dir", "held dir", "dir with a file", "link", "theirs"
        bool goes;
    };
    const std::vector<Entry> entries = {
        {".zvsave-LeftByAnEndedOne", "dir", true},
        {".zvsave-OpenToOthers0000", "open dir", true},
        {".zvsave-HeldByARunning00", "held dir", false},
        {".zvsave-HoldsAFrameFile0", "dir with a file", false},
        {".zvsave-" + dead + "-123-abcdefgh", "dir", false}, // an older version's: nothing tells
        {".farlink-" + dead + "-3", "dir", false},
        {".zvsave-LinkedToOutside0", "link", false},
        {".zvsave-MadeByAnotherOne", "theirs", false},
        {".zvsave-TooShort", "dir", false},
        {".other-LeftByAnEndedOne", "dir", false},
    };
    const bool root = ::geteuid() == 0;
    int held = -1;
    for (const Entry& e : entries) {
        const std::string path = out + "/" + e.name;
        const std::string kind = e.kind;
        if (kind == "link") {
            ASSERT_EQ(::mkdir((outside + "/empty").c_str(), 0700), 0);
            ASSERT_EQ(::symlink((outside + "/empty").c_str(), path.c_str()), 0);
            continue;
        }
        ASSERT_EQ(::mkdir(path.c_str(), kind == "open dir" ? 0755 : 0700), 0) << e.name;
        ::chmod(path.c_str(), kind == "open dir" ? 0755 : 0700);
        if (kind == "dir with a file")
            writeText(path + "/frame.txt", "kept");
        if (kind == "theirs" && root)
            ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
        if (kind == "held dir") {
            // Held as its maker holds it: a lock on another open of the folder.
            held = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
    }
    const std::vector<std::string> removed = zv::removeStalePrivateFolders(base, ".zvsave-");
    const std::vector<std::string> removedOld = zv::removeStalePrivateFolders(base, ".farlink-");
    std::vector<std::string> gone(removed);
    gone.insert(gone.end(), removedOld.begin(), removedOld.end());
    for (const Entry& e : entries) {
        if (std::string(e.kind) == "theirs" && !root)
            continue; // without root no folder of another user can be made
        struct stat info;
        const bool there = ::lstat((out + "/" + e.name).c_str(), &info) == 0;
        EXPECT_EQ(!there, e.goes) << e.name;
        EXPECT_EQ(std::count(gone.begin(), gone.end(), e.name), e.goes ? 1 : 0) << e.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(outside + "/empty"));
    EXPECT_EQ(readFile(out + "/.zvsave-HoldsAFrameFile0/frame.txt"), "kept");
    // Once its holder lets go, the held one goes too.
    ::close(held);
    EXPECT_EQ(zv::removeStalePrivateFolders(base, ".zvsave-"), std::vector<std::string>{".zvsave-HeldByARunning00"});
    ::close(base);
}

// The server removes at its start what an ended process left empty in the output folder
// (no process holds its lock), keeps the folders of older versions that name theirs by
// process number (nothing tells whether one is still in use), and names blocked beforehand
// by another user keep no remote run from writing.
TEST(Farlink, StaleFoldersGoAtTheStartAndBlockedNamesBlockNoRun)
{
    const unsigned short port = freePort();
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child);
    const std::string left = ".zvsave-LeftByAnEndedOne";
    const std::vector<std::string> older = {".farlink-" + dead + "-4", ".zvsave-" + dead + "-4-abcdefgh"};
    auto out = withServer(
        [&](Ctx& c) {
            double mid = 0, max = 0;
            c.t.add(thresholds(c.zarvo, mid, max));
            const std::string data = c.dir + "/data";
            c.t.addf("left by an ended process is there: %d", std::filesystem::exists(data + "/" + left));
            for (const std::string& name : older)
                c.t.addf("an older version's is there: %d", std::filesystem::exists(data + "/" + name));
            c.t.addf("logged %d", logShows(c.dir, "Removed " + left + ", left empty by a process that has ended", 2000));
            // The older names of this very process, made beforehand by another local user
            // (by this one without root).
            const std::string pid = std::to_string(::getpid());
            auto block = [&] {
                size_t made = 0;
                for (int n = 0; n < 200; ++n)
                    for (const char* prefix : {".farlink-", ".zvsave-"})
                        made += ::mkdir((data + "/" + prefix + pid + "-" + std::to_string(n)).c_str(), 0755) == 0;
                return std::to_string(made);
            };
            ::chmod(c.dir.c_str(), 0755);
            ::chmod(data.c_str(), 0777);
            c.t.add("names blocked: " + (::geteuid() == 0 ? asOtherUser(block) : block()));
            Client client(port);
            char line[512];
            snprintf(line, sizeof line, "START(0, 1, 0.01, blocked.txt, %.17g)", mid);
            c.t.add(std::string("START with every older name taken -> ") + client.ask(line, 20.0));
            c.t.addf("its file made: %d", readFile(data + "/blocked.txt").size() > 0);
        },
        true, "[Settings]\nPort = " + std::to_string(port) + "\nOutputDir = data\n",
        [&](const std::string& app) {
            ::mkdir((app + "/data").c_str(), 0755);
            ::mkdir((app + "/data/" + left).c_str(), 0700);
            for (const std::string& name : older)
                ::mkdir((app + "/data/" + name).c_str(), 0700);
        });
    const std::vector<std::string> expected = {
        "start 0",
        "threshold range",
        "left by an ended process is there: 0",
        "an older version's is there: 1",
        "an older version's is there: 1",
        "logged 1",
        "names blocked: 400",
        "START with every older name taken -> OK",
        "its file made: 1",
        "exit prompt",
    };
    EXPECT_EQ(out, expected);
}
