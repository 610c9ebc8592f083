// The whole program, offscreen, with the installed network readout library, the
// device-control window, the firmware flasher and a probe plug-in that acts as the user:
// three simulated boards on the loopback address (serials 7 and 8 of type 23, 9 of type 20)
// listed in the test's own "marlo.ini", and for board 8 the board controller that holds the
// FPGA image. The test starts the program, answers the probe's hand-shake by switching
// board 7 off during an exposure, and checks what the probe saw and what the boards got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brnsim.h"
#include "fakeboard.h"
#include "probe/marloprobe.h"
#include "probereport.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A temporary installation folder: the program copied in (it loads the core from its own
// folder), the core linked, the logs and settings of the run.
struct Install {
    Install()
    {
        char pattern[] = "/tmp/zvmarloXXXXXX";
        const char* made = mkdtemp(pattern);
        root = made ? made : "/tmp";
        fs::create_directories(root + "/config");
        fs::copy_file(ZV_ZARVOPRO, root + "/ZarvoPro");
        fs::permissions(root + "/ZarvoPro", fs::perms::owner_all);
        fs::create_symlink(ZV_REAL_CORE, root + "/zvcore.so");
    }
    ~Install()
    {
        std::error_code error;
        if (!getenv("MARLO_KEEP_INSTALL"))
            fs::remove_all(root, error);
    }
    std::string path(const std::string& name) const { return root + "/" + name; }
    std::string root;
};

std::string writeImage(const std::string& path, size_t size, uint8_t seed)
{
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed) & 0xFF);
    std::ofstream(path, std::ios::binary).write(bytes.data(), long(bytes.size()));
    return path;
}

uint8_t reversedBits(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = uint8_t(r | ((v >> i) & 1) << (7 - i));
    return r;
}

std::string boardLine(const brnsim::Board& board, unsigned serial, unsigned type, const std::string& extra = "")
{
    return "Board = address=127.0.0.1 command=" + std::to_string(board.commandPort()) +
           " data=" + std::to_string(board.dataPort()) + " serial=" + std::to_string(serial) +
           " type=" + std::to_string(type) + extra + "\n";
}

} // namespace

TEST(MarloProgram, DeviceFrameFlasherAndABoardSwitchedOff)
{
    Install install;
    auto boardA = std::make_unique<brnsim::Board>();
    brnsim::Board boardB, boardC;
    fake::Board controller;
    std::vector<uint32_t> counts(65536);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = marloprobe::counter(i);
    for (auto [b, serial] : {std::pair{boardA.get(), 7}, std::pair{&boardB, 8}, std::pair{&boardC, 9}}) {
        brnsim::seedBoard(*b, 1, true);
        std::lock_guard<std::mutex> hold(b->mu);
        b->chips.counts = {counts};
        // The chip's wafer number is the board's serial: the core names the device by it.
        b->channels[0].id[0][1] = reversedBits(uint8_t(serial));
    }
    {
        // The first generation has no board CPU.
        std::lock_guard<std::mutex> hold(boardC.mu);
        boardC.cpu.present = false;
    }
    // The FPGA image (its last 104 bytes stay out of the flash) and a CPU firmware of two
    // images: a length word, then one word in each.
    const std::string fpga = writeImage(install.path("board.bit"), 70000, 3);
    const std::string cpu = install.path("cpu.bin");
    {
        const unsigned char file[] = {0, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8};
        std::ofstream(cpu, std::ios::binary).write(reinterpret_cast<const char*>(file), sizeof file);
    }
    std::ofstream(install.path("marlo.ini"))
        << "[Settings]\nLoadFirmware = false\n[Boards]\n"
        << boardLine(*boardA, 7, 23) << boardLine(boardB, 8, 23, " control=" + std::to_string(controller.port()))
        << boardLine(boardC, 9, 20);
    std::ofstream(install.path("zarvo.ini")) << "[Settings]\nFileDevice = false\nFileDeviceWhenNoDevs = false\n"
                                             << "LogStackTrace = false\n[Hwlibs]\nHwlibs = " ZV_MARLO_LIBRARY "\n"
                                             << "[Plugins]\nPlugins = " ZV_DEVHELM_PLUGIN "\n"
                                             << "Plugins = " ZV_ROMWRITER_PLUGIN "\n"
                                             << "Plugins = " ZV_MARLO_PROBE "\n";
    const std::string report = install.path("probe.txt");
    const std::string go = install.path("go");
    const std::string err = install.path("stderr.txt");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (!getenv("MARLO_SHOTS"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("HOME", install.root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", install.path("config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", install.path("config").c_str(), 1);
        setenv("MARLO_PROBE_REPORT", report.c_str(), 1);
        setenv("MARLO_PROBE_FPGA", fpga.c_str(), 1);
        setenv("MARLO_PROBE_CPU", cpu.c_str(), 1);
        setenv("MARLO_PROBE_GO", go.c_str(), 1);
        if (const char* shots = getenv("MARLO_SHOTS"))
            setenv("MARLO_PROBE_SHOTS", shots, 1);
        const std::string program = install.path("ZarvoPro");
        execl(program.c_str(), program.c_str(), "--allow-multiple-instances", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);

    // The probe's hand-shake: board 7 goes once its next exposure has begun.
    const bool stage = waitFor([&] { return probekit::readReport(report).count("stage") > 0; }, 120000);
    size_t startsBefore = 0, dacStreams = 0;
    {
        std::lock_guard<std::mutex> hold(boardA->mu);
        dacStreams = boardA->chips.dacStreams.size();
        startsBefore = boardA->chips.starts.size();
        boardA->chips.neverEnds = true;
    }
    std::ofstream(go) << "go\n";
    const bool exposing = stage && waitFor([&] {
        std::lock_guard<std::mutex> hold(boardA->mu);
        return boardA->chips.starts.size() > startsBefore;
    }, 10000);
    boardA.reset();
    const bool done = waitFor([&] { return probekit::readReport(report).count("done") > 0; }, 60000);

    // The program still runs; an interrupt ends it as usual.
    int status = 0;
    const bool running = waitpid(pid, &status, WNOHANG) == 0;
    kill(pid, SIGINT);
    const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const std::string output = readFile(err);
    EXPECT_TRUE(stage) << output;
    EXPECT_TRUE(exposing);
    EXPECT_TRUE(done) << readFile(report) << output;
    EXPECT_TRUE(running);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    auto r = probekit::readReport(report);
    EXPECT_EQ(r["visible_at_start"], "1");
    EXPECT_EQ(r["device_7"], "Brennor D04-W0007, class 2, name Brennor, type 23");
    EXPECT_EQ(r["device_8"], "Brennor D04-W0008, class 2, name Brennor, type 23");
    EXPECT_EQ(r["device_9"], "Brennor D04-W0009, class 2, name Brennor, type 20");
    EXPECT_EQ(r["views"], "DevViewMpx3,DevViewMpx3,DevViewMpx3");
    // The window title names the device in front with its serial.
    for (const char* serial : {"7", "8", "9"})
        EXPECT_NE(r["titles"].find(std::string(" - Brennor D04-W000") + serial + " sn " + serial + ";"),
                  std::string::npos)
            << r["titles"];
    EXPECT_EQ(r["tab_7"], "1");
    EXPECT_EQ(r["frame_rc"], "0");
    EXPECT_EQ(r["frame_7"], "65536 values");
    EXPECT_EQ(r["dac_count"], "27");
    EXPECT_EQ(r["dac_boxes"], "27");
    EXPECT_EQ(r["dac_shown"], "1");
    EXPECT_EQ(r["dac_changed"], "1");
    EXPECT_GT(dacStreams, 0u);
    EXPECT_EQ(r["menu_7"], "1");
    EXPECT_EQ(r["menu_8"], "1");
    EXPECT_EQ(r["menu_9"], "0");
    EXPECT_EQ(r["flasher_open"], "1");

    // The FPGA image: asked, erased, written, read back, the device taken back into service.
    EXPECT_EQ(r["fpga_file_dialog"], "1");
    EXPECT_EQ(r["fpga_chosen"], "1");
    EXPECT_EQ(r["fpga_question"].rfind("Flashing FW from Firmware v ", 0), 0u) << r["fpga_question"];
    EXPECT_NE(r["fpga_question"].find(" to " + fpga + ".<br><br>Do you want to proceed?"), std::string::npos);
    EXPECT_EQ(r["fpga_notice"], "<b><span style='color: green;'>Flashing was successful.</span></b><br><b>Close the "
                                "Zarvo and power cycle the device.</b>");
    EXPECT_GE(std::stoi(r["fpga_progress_steps_between"].empty() ? "0" : r["fpga_progress_steps_between"]), 3);
    EXPECT_EQ(r["fpga_bar"], "100");
    EXPECT_EQ(r["fpga_log"], "Using file:" + fpga +
                                 "|Start of flashing. Do not unplug the device and do not close the Zarvo."
                                 "|Erasing memory.|Writing data to memory.|Verification of written data."
                                 "|Reconnecting to device.|Flashing was successful."
                                 "|Device has to be restarted after successful flashing - close the Zarvo and power "
                                 "cycle the device.");
    {
        std::lock_guard<std::mutex> hold(controller.mu);
        const std::string image = readFile(fpga);
        ASSERT_EQ(image.size(), 70000u);
        const auto differs = std::mismatch(image.begin(), image.end() - 104, controller.flash.begin(),
                                           [](char a, uint8_t b) { return uint8_t(a) == b; });
        EXPECT_EQ(differs.first - image.begin(), 70000 - 104) << "the flash differs from the image there";
        EXPECT_EQ(controller.erasedSectors, (std::vector<uint32_t>{0, 65536, 131072}));
        EXPECT_EQ(controller.flash[70000 - 104], 0xFF);
    }

    // The CPU firmware through the device, with the device's progress.
    EXPECT_EQ(r["cpu_question"].rfind("Flashing FW from CPU 1.7 to " + cpu + ".", 0), 0u) << r["cpu_question"];
    EXPECT_EQ(r["cpu_notice"], r["fpga_notice"]);
    EXPECT_EQ(r["cpu_bar"], "100");
    EXPECT_EQ(r["cpu_log"], "Using file:" + cpu +
                                "|Start of flashing. Do not unplug the device and do not close the Zarvo."
                                "|Flashing was successful."
                                "|Device has to be restarted after successful flashing - close the Zarvo and power "
                                "cycle the device.");
    {
        std::lock_guard<std::mutex> hold(boardB.mu);
        EXPECT_EQ(boardB.cpu.firmwareWords.size(), 2u);
    }

    // Board 7 switched off during the frame: the measurement fails with the device's error,
    // the device and its tab go, the window stays.
    EXPECT_EQ(r["stop_failed"], "1");
    EXPECT_NE(r["stop_error"].find("Cannot read the acquisition status"), std::string::npos) << r["stop_error"];
    EXPECT_EQ(r["gone_7"], "1");
    EXPECT_EQ(r["views_after_stop"], "DevViewMpx3,DevViewMpx3");
    EXPECT_EQ(r["alive"], "1");
    EXPECT_NE(readFile(install.path("logs/marlo.log")).find("127.0.0.1: the board closed its connection; device "
                                                            "Brennor 7 removed"),
              std::string::npos);
}
