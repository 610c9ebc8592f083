// The network readout device in process, without a core, against the simulated board: the
// initialisation with its CPU, bias module, chips and flash, the parameter table, the FPGA
// configuration through a board controller, status with over-temperature, the settings file,
// failures that leave the device closed, and closing.
#include "brndev.h"
#include "brnsim.h"
#include "brntest.h"
#include "bitstreamgen.h"
#include "fakeboard.h"
#include "flashimage.h"
#include "typedvalues.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace HwMarlo;

namespace {

using brntest::TestDev;

class MarloDevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = brntest::testDir("brndev");
        std::lock_guard<std::mutex> hold(board.mu);
        board.cpu.present = true;
        board.cpu.version = "CPU 1.7";
        board.cpu.names = "Temp;*Fan;U1";
        board.cpu.values = "31.5;2;3.3";
        board.cpu.deviceInfo = "biasVer=CDBM v1.0;biasMinV=0;biasMaxV=180";
        board.cpu.statusText = "Status fine";
        board.channels[0].chips = 1;
        board.channels[1].chips = 1;
        board.channels[1].id = {{{0x23, 0x81, 0x00}, {0, 0, 0}}};
        for (int c = 2; c < 5; ++c)
            board.channels[size_t(c)].chips = 0;
    }
    void TearDown() override
    {
        dev.reset();
        if (!getenv("BRNDEV_KEEP"))
            std::filesystem::remove_all(dir);
    }

    TestDev* make(uint8_t hwType, uint32_t serial = 7, const std::string& name = "Brennor BRNM3 dev")
    {
        MarloDevInfo info;
        info.infoWords8[0] = 4242;
        info.infoWords8[2] = 0xC0A80101;
        info.infoWords8[3] = 0xFFFFFF00;
        dev = std::make_unique<TestDev>("127.0.0.1", board.commandPort(), board.dataPort(), name, serial,
                                        dir.string(), "", nullptr, info, hwType);
        return dev.get();
    }
    std::string logText(const char* serial = "007")
    {
        std::ifstream in(dir / (std::string("marlompx3_") + serial + ".log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    template <class F>
    void onBoard(F f)
    {
        std::lock_guard<std::mutex> hold(board.mu);
        f(board);
    }
    std::vector<std::string> paramNames()
    {
        zv::PtrList<zv::IParam*> list;
        dev->parameters()->paramList(&list);
        std::vector<std::string> names;
        for (zv::IParam* p : list.vect())
            names.push_back(p->name());
        return names;
    }

    brnsim::Board board;
    std::filesystem::path dir;
    std::unique_ptr<TestDev> dev;
};

bool has(const std::vector<std::string>& v, const std::string& x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

TEST_F(MarloDevTest, InitialisesTypeTwentyThreeAndCloses)
{
    make(23);
    ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    EXPECT_TRUE(dev->isConnected());
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_STREQ(info.name, "Brennor");
    EXPECT_EQ(info.type, 23);
    EXPECT_EQ(info.serial, 7u);
    zv::_devMpxInfo mpx{};
    dev->devMpxInfo(&mpx);
    EXPECT_EQ(mpx.chipCount, 2u);
    EXPECT_EQ(mpx.pixelCount, 2u * 65536);
    EXPECT_EQ(mpx.supportedAcqModes, 0x67u);
    EXPECT_EQ(mpx.biasMax, 180.0);
    EXPECT_EQ(dev->frameBufferSize(), 2 * BrnDev::kChannelFrameBytes + 20000);
    ASSERT_NE(dev->biasModule(), nullptr);
    EXPECT_EQ(dev->biasModule()->version(), BIAS_V3_0);
    zv::StrList ids;
    dev->chipIDList(&ids);
    EXPECT_EQ(ids.vect().size(), 2u);

    const auto names = paramNames();
    for (const char* n : {"HwLibVer", "Firmware", "FirmwareCpu", "DeviceSerial", "ControlPort", "BoardSerial",
                          "TriggerStg", "BiasDeadtime", "BiasRespErrorInfVal", "Temp", "*Fan", "U1"})
        EXPECT_TRUE(has(names, n)) << n;
    EXPECT_FALSE(has(names, "Temperature"));
    zv::IParamMgr* p = dev->parameters();
    EXPECT_EQ(p->get("HwLibVer")->getString(), "Version 1.0 (Aug 31 2025)");
    EXPECT_EQ(p->get("FirmwareCpu")->getString(), "CPU 1.7");
    EXPECT_EQ(p->get("DeviceSerial")->getString(), "007");
    EXPECT_EQ(p->get("ControlPort")->getU32(), 20481u);
    EXPECT_EQ(p->get("HwVersion")->getI16(), 23);
    EXPECT_EQ(p->get("TriggerStg")->getByte(), 2);
    EXPECT_EQ(p->get("Temp")->getString(), "31.5");
    EXPECT_EQ(p->get("Firmware")->getString(), "Firmware v 1.2 (15.03.2021)");
    // The bias controller parameters read and write the controller.
    p->get("BiasActionMaxDur")->setI16(600);
    bool written = false;
    for (const auto& w : board.writes())
        if (w.perif == PERF_BIAS && w.reg == 2 && w.value == 600)
            written = true;
    EXPECT_TRUE(written);
    onBoard([](brnsim::Board& b) { EXPECT_EQ(b.cpu.powerRequests, std::vector<int>{3}); });

    // A second initialisation adds no parameters.
    const size_t count = names.size();
    ASSERT_EQ(dev->initDevice(), 0);
    EXPECT_EQ(paramNames().size(), count);

    const std::string log = logText();
    for (const std::string line : std::vector<std::string>{"Lib Version      : Version 1.0 (Aug 31 2025)", "MARLO Serial      : 4242",
                             "IP Gateway       : 192.168.1.1", "IP Subnet        : 255.255.255.0",
                             "Firmware CPU     : CPU 1.7", "Trigger Master   : No", "ChipID 1        : ",
                             std::string(124, '=')})
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;

    // Closing switches the chip supplies off.
    EXPECT_EQ(dev->closeDevice(), 0);
    EXPECT_FALSE(dev->isConnected());
    onBoard([](brnsim::Board& b) { EXPECT_EQ(b.cpu.powerRequests, (std::vector<int>{3, 3, 4})); });
    EXPECT_EQ(dev->setBias(10), -1);
    EXPECT_STREQ(dev->lastError(), "Device not connected");
    EXPECT_EQ(dev->closeDevice(), 0);
}

TEST_F(MarloDevTest, StatusAndOverTemperature)
{
    make(23);
    ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    EXPECT_EQ(dev->deviceStatus(), 0);
    EXPECT_STREQ(dev->deviceStatusText(), "Status fine");
    onBoard([](brnsim::Board& b) {
        b.cpu.status = 2;
        b.cpu.statusText = "Fan stopped";
    });
    EXPECT_EQ(dev->deviceStatus(), 2);
    EXPECT_STREQ(dev->lastError(), "Device error: Fan stopped\n");
    onBoard([](brnsim::Board& b) {
        b.cpu.status = 4;
        b.cpu.statusText = "Too hot";
    });
    EXPECT_EQ(dev->deviceStatus(), 2);
    EXPECT_NE(std::string(dev->lastError()).find("Maximal allowed temperature exceeded"), std::string::npos);
    // Reported once: the next over-temperature status keeps the last error as it was.
    onBoard([](brnsim::Board& b) { b.cpu.statusText = "Still too hot"; });
    EXPECT_EQ(dev->deviceStatus(), 2);
    EXPECT_NE(std::string(dev->lastError()).find("Too hot"), std::string::npos);
    const std::string log = logText();
    size_t at = 0, count = 0;
    while ((at = log.find("Maximal allowed temperature", at)) != std::string::npos) {
        ++count;
        ++at;
    }
    EXPECT_EQ(count, 1u);
    onBoard([](brnsim::Board& b) { b.cpu.status = 1; });
    EXPECT_EQ(dev->deviceStatus(), 1);
    onBoard([](brnsim::Board& b) { b.cpu.status = 4; });
    EXPECT_EQ(dev->deviceStatus(), 2);
    EXPECT_NE(std::string(dev->lastError()).find("Still too hot"), std::string::npos);
}

// The core's status thread and an acquisition ask for the status text at once: one renews it
// from the board (slowly here), while the other, not getting the device in time, answers with
// the text it has. Each gets a whole text of its own; the sanitizer run sees the two threads.
TEST_F(MarloDevTest, StatusTextAskedFromTwoThreadsAtOnce)
{
    make(23);
    ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    onBoard([](brnsim::Board& b) { b.cpu.statusText = "Fan stopped"; });
    brnsim::Fault slow;
    slow.delayMs = 600;
    board.addFault(slow);
    std::string renewed, answered;
    std::thread renewing([&] { renewed = dev->deviceStatusText(); });
    // Only an order of the two calls for the case; the checks below hold in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread asking([&] { answered = dev->deviceStatusText(); });
    renewing.join();
    asking.join();
    EXPECT_EQ(renewed, "Fan stopped");
    EXPECT_TRUE(answered == "Status fine" || answered == "Fan stopped") << answered;
    EXPECT_STREQ(dev->deviceStatusText(), "Fan stopped");
}

TEST_F(MarloDevTest, InitialisationFailuresLeaveTheDeviceClosed)
{
    struct Case {
        const char* what;
        uint8_t hwType;
        void (*seed)(brnsim::Board&);
        int rc;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no CPU", 23, [](brnsim::Board& b) { b.cpu.version.clear(); }, 2, "CPU Initialization Error !"},
        {"CPU in error", 23, [](brnsim::Board& b) { b.cpu.status = 2; b.cpu.statusText = "Broken"; }, 2,
         "Device error: Broken\n"},
        {"chip power not confirmed", 23, [](brnsim::Board& b) { b.cpu.unfinishedPolls = -1; }, 1,
         "Cannot enable chip power supplies."},
    };
    for (const Case& c : cases) {
        onBoard([&](brnsim::Board& b) {
            b.cpu = brnsim::Cpu{};
            b.cpu.present = true;
            b.cpu.version = "CPU 1.7";
            b.cpu.names = "Temp";
            b.cpu.values = "1";
            c.seed(b);
        });
        make(c.hwType);
        EXPECT_EQ(dev->initDevice(), c.rc) << c.what;
        EXPECT_STREQ(dev->lastError(), c.error) << c.what;
        EXPECT_FALSE(dev->isConnected()) << c.what;
        EXPECT_EQ(dev->commandManager(), nullptr) << c.what;
        EXPECT_EQ(dev->setBias(5), -1) << c.what;
        EXPECT_STREQ(dev->lastError(), "Device not connected") << c.what;
    }
    // No CPU: its firmware text says so and no CPU parameter is made.
    onBoard([](brnsim::Board& b) { b.cpu.version.clear(); });
    make(23);
    EXPECT_EQ(dev->initDevice(), 2);
    EXPECT_EQ(dev->cpuFirmware(), "Not present.");
    EXPECT_FALSE(has(paramNames(), "Temp"));
    EXPECT_EQ(dev->parameters()->get("FirmwareCpu")->getString(), "");

    // No board at all.
    brnsim::Options closed;
    closed.listenData = false;
    brnsim::Board refusing(closed);
    MarloDevInfo info;
    TestDev lone("127.0.0.1", refusing.commandPort(), refusing.dataPort(), "Brennor", 9, dir.string(), "", nullptr,
                 info, 23);
    EXPECT_EQ(lone.initDevice(), -100);
    EXPECT_FALSE(lone.isConnected());
    EXPECT_NE(std::string(lone.lastError()).find("Cannot open device 127.0.0.1, error=-100"), std::string::npos);
}

TEST_F(MarloDevTest, TypeTwentyConfiguresTheFpgaFirst)
{
    // No firmware file: -1 before anything is opened.
    make(20);
    EXPECT_EQ(dev->initDevice(), -1);
    // Without a core the application directory is ".", which the name already contains.
    EXPECT_NE(std::string(dev->lastError()).find("Invalid firmware file marlobrn.bit"), std::string::npos)
        << dev->lastError();
    EXPECT_EQ(board.commandAccepts(), 0);

    // With a firmware file and a board controller the FPGA is configured, then the board opened.
    fake::Board control;
    const std::string bit = (dir / "fpga.bit").string();
    ASSERT_TRUE(bitgen::writeFile(bit, bitgen::standardFile(bitgen::pattern(300))));
    {
        std::ofstream ini(dir / "marlo.ini");
        ini << "[Settings]\nFirmwareFileBrn=" << bit << "\n";
    }
    make(20);
    ASSERT_EQ(dev->loadSettings((dir / "marlo.ini").string().c_str()), 0);
    EXPECT_EQ(dev->firmwareFile(), bit);
    dev->controlConnectPort = control.port();
    // initDevice reads "./marlo.ini", which is not there: the file name stays as loaded.
    ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    {
        std::lock_guard<std::mutex> hold(control.mu);
        EXPECT_FALSE(control.fpgaData.empty());
    }
    EXPECT_TRUE(has(paramNames(), "Temperature"));
    EXPECT_EQ(dev->parameters()->get("ControlPort")->getU32(), 20481u);
    // Temperature from ADC input 1 (input 2 when input 1 reads 1 degree or less).
    onBoard([](brnsim::Board& b) { b.adc[1] = 1024; });
    zv::IParam* t = dev->parameters()->get("Temperature");
    EXPECT_DOUBLE_EQ(t->getDouble(), 75.0);
    onBoard([](brnsim::Board& b) {
        b.adc[1] = 400;
        b.adc[2] = 2048;
    });
    EXPECT_DOUBLE_EQ(t->getDouble(), 200.0);
    EXPECT_EQ(dev->closeDevice(), 0);

    // A controller that does not answer.
    make(20);
    dev->loadSettings((dir / "marlo.ini").string().c_str());
    dev->controlConnectPort = 1; // nothing listens there
    EXPECT_NE(dev->initDevice(), 0);
    EXPECT_NE(std::string(dev->lastError()).find("Cannot copen device 127.0.0.1 for configuration"),
              std::string::npos);
}

TEST_F(MarloDevTest, NamesSettingsAndBiasGenerations)
{
    EXPECT_TRUE(make(23, 7, "Brennor xBRNM3Ly")->modelL());
    EXPECT_FALSE(make(23, 7, "Brennor BRNM3 one")->modelL());

    struct Case {
        const char* text;
        long expected;
    };
    make(23);
    const long none = dev->triggerModeOverride();
    for (const Case& c : std::vector<Case>{{"0x3", 3}, {"junk", 3}, {"12", 12}, {"0x", 12}, {"0x1F", 31}, {"", 31}}) {
        std::ofstream(dir / "m.ini") << "[SN007]\nOverrideTriggerMode=" << c.text << "\n";
        dev->loadSettings((dir / "m.ini").string().c_str());
        EXPECT_EQ(dev->triggerModeOverride(), c.expected) << c.text;
    }
    EXPECT_NE(none, 3);

    // Serials 0-2 get the first generation; otherwise the CPU's "biasVer" chooses.
    make(23, 1);
    ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    EXPECT_EQ(dev->biasModule()->version(), BIAS_V1_0);
    onBoard([](brnsim::Board& b) { b.cpu.deviceInfo = "biasVer=other"; });
    make(23);
    ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    EXPECT_EQ(dev->biasModule()->version(), BIAS_V2_0);
}

TEST_F(MarloDevTest, FlashParametersReachTheCalibration)
{
    const float coeff = 2.5f;
    const std::vector<uint8_t> image = flashimage::block({{"BiasCoeff", DT_FLOAT, flashimage::bytesOf(coeff)}});
    onBoard([&](brnsim::Board& b) { b.paramFlash = image; });
    make(23, 2);
    ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    EXPECT_TRUE(dev->inDeviceConfigParameters()->hasParam("BiasCoeff"));
    EXPECT_DOUBLE_EQ(dev->biasModule()->calibration.biasCoeff, 2.5);
    const std::string log = logText("002");
    EXPECT_NE(log.find("Flash Parameters:"), std::string::npos);
    EXPECT_NE(log.find("Param[BiasCoeff] = "), std::string::npos);
}

TEST_F(MarloDevTest, DataConnectionLostDuringInitialisation)
{
    make(23);
    // The board drops the data connection on the first SPI block reply (the CPU start-up).
    board.addFault({brnsim::Conn::Data, 0, 0, true});
    const int rc = dev->initDevice();
    // Without its CPU a type-23 board cannot start: closed again, no half-made device.
    EXPECT_EQ(rc, 2);
    EXPECT_FALSE(dev->isConnected());
    EXPECT_EQ(dev->commandManager(), nullptr);
}
