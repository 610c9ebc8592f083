// The board CPU manager and the three bias generations against the simulated board: the CPU's
// texts, values and device information, the confirmed requests, the firmware load with its
// chunks and refusals; the converter codes, ADC sensing, the bias module and the FPGA bias
// controller.
#include "brnbias.h"
#include "brncpu.h"
#include "brnsim.h"
#include "brntest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "params/parammgr.h"

using namespace HwMarlo;

namespace {

// A CPU manager whose pauses are counted, not slept.
class QuickCpu : public IBCpuMgrMpx3 {
public:
    using IBCpuMgrMpx3::IBCpuMgrMpx3;
    int pauses = 0;

protected:
    // Takes no time, so a test that polls until the manager gives up depends on the number of
    // polls, not on a clock.
    void waitMs(int) override { ++pauses; }
};

// Connects a CPU manager to a simulated board whose CPU is switched on. Tests set the board's
// answers through onBoard(), call the manager and then check the requests the board recorded. The
// order of the members matters: cpu takes the address of mgr, so it is built after it and
// destroyed before it, and board outlives both.
class MarloCpuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The inner block gives the mutex back before the connection is opened; held across a
            // call that the board has to answer, it could stall both sides.
            std::lock_guard<std::mutex> hold(board.mu);
            board.cpu.present = true;
        }
        ASSERT_EQ(mgr.open("127.0.0.1", board.commandPort(), board.dataPort(), 1.0), 0);
        dir = brntest::testDir("brncpu");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs f with the board's mutex held. f must not call cpuRecord(), requestsWith() or
    // onBoard(), which lock the same non-recursive mutex. A failing ASSERT inside f leaves f, and
    // the test goes on.
    template <class F>
    void onBoard(F f)
    {
        std::lock_guard<std::mutex> hold(board.mu);
        f(board);
    }
    brnsim::Cpu cpuRecord()
    {
        std::lock_guard<std::mutex> hold(board.mu);
        return board.cpu;
    }
    std::vector<std::vector<uint8_t>> requestsWith(uint8_t code)
    {
        std::vector<std::vector<uint8_t>> out;
        // The range refers to a data member of the returned copy, which keeps the whole temporary
        // alive through the loop. The first byte is the request code, so this relies on no
        // recorded request being empty.
        for (const auto& r : cpuRecord().requests)
            if (r[0] == code)
                out.push_back(r);
        return out;
    }
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return path;
    }
    // A firmware file: length of the first image (big-endian), both images.
    static std::vector<uint8_t> firmwareFile(const std::vector<uint32_t>& lower, const std::vector<uint32_t>& upper)
    {
        std::vector<uint8_t> out;
        // The length counts bytes, not words: three words give 12, stored as 0, 0, 0, 12. The
        // upper image has no length of its own and takes the rest of the file.
        const uint32_t l = uint32_t(lower.size() * 4);
        for (int i = 3; i >= 0; --i)
            out.push_back(uint8_t(l >> (8 * i)));
        // Unlike the length, the words go out low byte first: 0x01000002 becomes 02 00 00 01.
        for (const auto* image : {&lower, &upper})
            for (uint32_t w : *image)
                for (int i = 0; i < 4; ++i)
                    out.push_back(uint8_t(w >> (8 * i)));
        return out;
    }

    brnsim::Board board;
    BrnCmdMgr mgr{nullptr};
    QuickCpu cpu{&mgr};
    std::filesystem::path dir;
};

// Turns the outcome of a load into one string for the case table. The return code is not looked
// at, and an exception of another type passes through.
std::string loadError(QuickCpu& cpu, const std::string& path)
{
    try {
        cpu.loadFw(path, nullptr);
        return "loaded";
    } catch (const std::string& text) {
        return text;
    }
}

} // namespace

TEST_F(MarloCpuTest, TextsValuesAndDeviceInformation)
{
    onBoard([](brnsim::Board& b) {
        b.cpu.version = "CPU 2.1";
        b.cpu.statusText = "All fine";
        b.cpu.names = "n0;n1;n2;n3;n4;n5;n6;n7;n8;n9;n10;*n11";
        b.cpu.values = "0;1;2;3;4;5;6;7;8;9;10";
        b.cpu.deviceInfo = "a=1;b=2;a=3;;c";
    });
    EXPECT_EQ(cpu.getVersion(), "CPU 2.1");
    EXPECT_EQ(cpu.getStatusText(), "All fine");
    // Eleven values for twelve names on every request: five requests, eleven pairs.
    const auto pairs = cpu.getValues();
    ASSERT_EQ(pairs.size(), 11u);
    EXPECT_EQ(pairs[10], (std::pair<std::string, std::string>("n10", "10")));
    EXPECT_EQ(requestsWith(0x04).size(), 5u);
    EXPECT_EQ(requestsWith(0x03).size(), 1u);
    EXPECT_EQ(requestsWith(0x04)[0].size(), 4096u);

    // From a=1;b=2;a=3;;c the repeated key keeps its last value, while the empty entry and the c
    // without an equals sign are dropped.
    const auto info = cpu.getDeviceInfo();
    EXPECT_EQ(info, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
    ASSERT_EQ(requestsWith(0x08).size(), 1u);
    EXPECT_EQ(requestsWith(0x08)[0].size(), 4096u);

    // A text that fills its block has no terminator: it ends at the block's end.
    onBoard([](brnsim::Board& b) {
        b.cpu.statusText = std::string(150, 'x');
        b.cpu.versionInvalid = true;
    });
    EXPECT_EQ(cpu.getStatusText(), std::string(98, 'x'));
    EXPECT_EQ(cpu.getVersion(), "");

    // Information without a usable key gives nothing.
    EXPECT_TRUE(IBCpuMgrMpx3::parseDeviceInfo("=x;;;").empty());
    EXPECT_TRUE(IBCpuMgrMpx3::parseDeviceInfo("").empty());
    EXPECT_EQ(IBCpuMgrMpx3::parseDeviceInfo("k=v=w;biasVer=CDBM v1.0").at("k"), "v=w");
}

TEST_F(MarloCpuTest, ConfirmedRequestsPollTheCpu)
{
    // 150.7 V goes out as 150, low byte first.
    ASSERT_EQ(cpu.setBias(150.7), 0);
    auto bias = requestsWith(0x20);
    ASSERT_EQ(bias.size(), 1u);
    EXPECT_EQ(bias[0], (std::vector<uint8_t>{0x20, 0x96, 0x00, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(requestsWith(0xFF).size(), 1u);

    onBoard([](brnsim::Board& b) { b.cpu.refuseBias = true; });
    // A refused request returns -3 without polling, which is why the number of 0xFF requests stays
    // at 1.
    EXPECT_EQ(cpu.setBias(10), -3);
    EXPECT_EQ(requestsWith(0xFF).size(), 1u);

    // Never finished: eleven polls (0.1 summed ten times stays below 1.0), then 1.
    onBoard([](brnsim::Board& b) {
        b.cpu.refuseBias = false;
        b.cpu.unfinishedPolls = -1;
    });
    EXPECT_EQ(cpu.chipPowerEnableWithCheck(true), 1);
    // The record runs from the start of the test: one poll from the first setBias() and eleven
    // from this call.
    EXPECT_EQ(requestsWith(0xFF).size(), 12u);
    onBoard([](brnsim::Board& b) { b.cpu.unfinishedPolls = 2; });
    EXPECT_EQ(cpu.chipPowerEnableWithCheck(false), 0);
    EXPECT_EQ(cpuRecord().powerRequests, (std::vector<int>{3, 4}));
}

TEST_F(MarloCpuTest, Crc32IsTheMpeg2Checksum)
{
    EXPECT_EQ(IBCpuMgrMpx3::crc32({0}), 0xC704DD7Bu);
    // "12345678" fed as two words, most significant byte first.
    EXPECT_EQ(IBCpuMgrMpx3::crc32({0x31323334, 0x35363738}), 0x49E3C2FBu);
    // Without input the start value comes back unchanged, as this checksum has no final inversion.
    EXPECT_EQ(IBCpuMgrMpx3::crc32({}), 0xFFFFFFFFu);
}

TEST_F(MarloCpuTest, FirmwareGoesOutInAcknowledgedChunks)
{
    std::vector<uint32_t> lower(1022), upper(5);
    // Distinct words, and a different top byte in the two images, make a lost, repeated or swapped
    // word or the wrong image show up in the comparison.
    for (size_t i = 0; i < lower.size(); ++i)
        lower[i] = uint32_t(0x01000000 + i);
    for (size_t i = 0; i < upper.size(); ++i)
        upper[i] = uint32_t(0xBB000000 + i);
    const std::string path = writeFile("fw.bin", firmwareFile(lower, upper));
    std::vector<std::pair<double, std::string>> progress;
    ASSERT_EQ(cpu.loadFw(path, [&](double* f, const char* text) { progress.emplace_back(*f, text); }), 0);
    // A full chunk carries 8 bytes besides its words: 1022 * 4 + 8 is exactly 4096, so the CRC
    // word no longer fits. For that single word the same sum would give 12, but 14 is expected, so
    // a very short chunk does not follow it.
    brnsim::Cpu rec = cpuRecord();
    // 1022 words and the CRC word: a full chunk, then the CRC word alone.
    EXPECT_EQ(rec.chunkLengths, (std::vector<size_t>{4096, 14}));
    std::vector<uint32_t> expected = lower;
    expected.push_back(IBCpuMgrMpx3::crc32(lower));
    EXPECT_EQ(rec.firmwareWords, expected);
    const auto header = requestsWith(0x11);
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0][1] | header[0][2] << 8, 1023 * 4);
    // Bytes 5 to 8 hold the target address, low byte first. The top byte is widened before the
    // shift because a promoted int could overflow at 24 bits.
    EXPECT_EQ(header[0][5] | header[0][6] << 8 | header[0][7] << 16 | uint32_t(header[0][8]) << 24, 0x08040000u);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], (std::pair<double, std::string>(0.0, "writting: 1023")));
    EXPECT_EQ(progress[1].second, "writting: 1");
    EXPECT_EQ(progress[2], (std::pair<double, std::string>(1.0, "Reseting device.")));
    EXPECT_EQ(requestsWith(0x13).size(), 1u);

    // The upper slot takes the second image.
    onBoard([](brnsim::Board& b) {
        b.cpu.slot = 0x080C0000;
        b.cpu.firmwareWords.clear();
        b.cpu.chunkLengths.clear();
    });
    ASSERT_EQ(cpu.loadFw(path, nullptr), 0);
    rec = cpuRecord();
    expected = upper;
    expected.push_back(IBCpuMgrMpx3::crc32(upper));
    EXPECT_EQ(rec.firmwareWords, expected);
    EXPECT_EQ(rec.chunkLengths, (std::vector<size_t>{4 * 6 + 8}));
}

TEST_F(MarloCpuTest, FirmwareRefusalsAndBadFilesAreThrownTexts)
{
    const std::string good = writeFile("fw.bin", firmwareFile({1, 2, 3}, {4}));
    struct Case {
        const char* what;
        uint32_t slot, header;
        int chunkFailures;
        bool completeAck;
        std::string file;
        std::string text;
        bool headerSent;
    };
    // 0xABCD0000 is the header status that lets a load go on. A bad slot address or a bad file
    // ends the load before the header is sent. Six failed chunk writes end it but five do not, so
    // a chunk gets six attempts. The short file cannot hold the four length bytes, and the long
    // one declares 12 bytes where 4 follow.
    const std::vector<Case> cases = {
        {"size", 0x08040000, 0xDEAD0001, 0, true, good, "loadFw - exceeded max fw size", true},
        {"address", 0x08040000, 0xDEAD0002, 0, true, good, "loadFw - wrong address to write fw", true},
        {"other", 0x08040000, 0x12345678, 0, true, good, "loadFw - other communication error", true},
        {"slot", 0x08000000, 0xABCD0000, 0, true, good, "loadFw - invalid adress", false},
        {"chunk", 0x08040000, 0xABCD0000, 6, true, good, "loadFw - chunk write error", true},
        {"five chunk failures", 0x08040000, 0xABCD0000, 5, true, good, "loaded", true},
        {"complete", 0x08040000, 0xABCD0000, 0, false, good, "loadFw - other communication error after write", true},
        {"three bytes", 0x08040000, 0xABCD0000, 0, true, writeFile("short.bin", {0, 0, 0}),
         "loadFw - invalid firmware file", false},
        {"declared too long", 0x08040000, 0xABCD0000, 0, true, writeFile("long.bin", {0, 0, 0, 12, 1, 2, 3, 4}),
         "loadFw - invalid firmware file", false},
        {"missing", 0x08040000, 0xABCD0000, 0, true, (dir / "none.bin").string(), "loadFw - invalid firmware file",
         false},
    };
    for (const Case& c : cases) {
        // The rows share one board, so the settings are written anew for each, and the requests
        // are cleared to make the header count belong to this row.
        onBoard([&](brnsim::Board& b) {
            b.cpu.slot = c.slot;
            b.cpu.headerStatus = c.header;
            b.cpu.chunkFailures = c.chunkFailures;
            b.cpu.completeAck = c.completeAck;
            b.cpu.requests.clear();
        });
        EXPECT_EQ(loadError(cpu, c.file), c.text) << c.what;
        EXPECT_EQ(requestsWith(0x11).size(), c.headerSent ? 1u : 0u) << c.what;
    }
}

// ---- bias ----------------------------------------------------------------------------------

TEST_F(MarloCpuTest, FirstGenerationCodesAndSensing)
{
    Bias_v1_0 bias("device", &mgr, nullptr);
    EXPECT_EQ(bias.Init(nullptr), 0);
    bias.calibration.minBias = 0;
    bias.calibration.maxBias = 200;
    bias.calibration.setCoeffA = bias.calibration.setCoeffB = 0;
    bias.calibration.biasCoeff = 1;
    // With both set coefficients at 0 a built-in conversion applies, in which the code falls as
    // the voltage rises: 100 V gives 33 and 0 V gives 255, the highest code.
    ASSERT_EQ(bias.setVoltage(100), 0);
    ASSERT_EQ(bias.setVoltage(0), 0);
    ASSERT_EQ(bias.setVoltage(-50), 0); // clamped to 0 V
    // With coefficients the code is A * volts + B: -2 * 50 + 260 = 160.
    bias.calibration.setCoeffA = -2;
    bias.calibration.setCoeffB = 260;
    ASSERT_EQ(bias.setVoltage(50), 0);
    onBoard([](brnsim::Board& b) { EXPECT_EQ(b.biasModule.codes, (std::vector<uint8_t>{33, 255, 255, 160})); });
    // The code goes out twice in the upper bytes of SPI register 1.
    bool seen = false;
    // 160 is 0xA0, so the word looked for is 0xA0A00000. Unsigned literals keep the shift by 24
    // from overflowing an int.
    for (const auto& w : board.writes())
        if (w.perif == PERF_SPI && w.reg == SPI_SEND && w.value == (160u << 24 | 160u << 16))
            seen = true;
    EXPECT_TRUE(seen);

    // An ADC reading of 2048 is 2.5 V, which is 0 V of bias without a voltage calibration.
    bias.calibration.setCoeffA = bias.calibration.setCoeffB = 0;
    onBoard([](brnsim::Board& b) { b.adc[14] = 2048; b.adc[15] = 2048; });
    EXPECT_DOUBLE_EQ(bias.getVoltage(), 0.0);
    EXPECT_DOUBLE_EQ(bias.getCurrent(), 0.0);
    EXPECT_EQ(bias.isBiasSenseSupported(), -1);

    // No range known: nothing is sent.
    onBoard([](brnsim::Board& b) { b.biasModule.codes.clear(); });
    // The limits lie just off zero and the wrong way round, so a comparison with exactly 0 would
    // not catch them. setVoltage() still returns 0, which does not tell a caller that nothing went
    // out.
    bias.calibration.minBias = 0.00005;
    bias.calibration.maxBias = -0.00005;
    EXPECT_EQ(bias.setVoltage(80), 0);
    onBoard([](brnsim::Board& b) { EXPECT_TRUE(b.biasModule.codes.empty()); });
}

TEST_F(MarloCpuTest, SecondGenerationModuleOverSpi)
{
    zv::ParamMgr params;
    params.createString("BiasFirmware", "", "", nullptr, 0, 0);
    params.createString("BiasCalibDate", "", "", nullptr, 0, 0);
    std::map<std::string, std::string> values;
    // Without a module answering its sequence the module is not connected.
    {
        Bias_v2_0 absent("device", &values, &mgr, nullptr);
        EXPECT_EQ(absent.Init(&params), -1);
        EXPECT_EQ(absent.isBiasSenseSupported(), -1);
    }
    onBoard([](brnsim::Board& b) {
        b.biasModule.present = true;
        b.biasModule.frames.clear();
    });
    {
        Bias_v2_0 bias("device", &values, &mgr, nullptr);
        ASSERT_EQ(bias.Init(&params), 0);
        EXPECT_EQ(params.get("BiasFirmware")->getString(), bias.firmware);
        EXPECT_FALSE(bias.firmware.empty());
        EXPECT_EQ(bias.minBias(), 0.0);
        EXPECT_EQ(bias.maxBias(), 200.0);
        onBoard([](brnsim::Board& b) { b.biasModule.frames.clear(); });
        ASSERT_EQ(bias.setVoltage(500), 0);
        onBoard([](brnsim::Board& b) {
            ASSERT_FALSE(b.biasModule.frames.empty());
            const auto& f = b.biasModule.frames.back();
            EXPECT_EQ(f[1], 2); // SetVolts, clamped to 200 V (x 10)
            // 200 V in tenths is 2000, or 0x07D0: byte 2 holds 0xD0 and byte 3 holds 0x07.
            EXPECT_EQ(f[2] | f[3] << 8, 2000);
        });
        EXPECT_EQ(bias.isBiasSenseSupported(), 0);
        // Cleared as the last step before bias is destroyed, so the first frame found afterwards
        // comes from its destructor.
        onBoard([](brnsim::Board& b) { b.biasModule.frames.clear(); });
    }
    // The module is set to 0 V when it goes.
    onBoard([](brnsim::Board& b) {
        ASSERT_FALSE(b.biasModule.frames.empty());
        EXPECT_EQ(b.biasModule.frames.front()[1], 2);
        EXPECT_EQ(b.biasModule.frames.front()[2], 0);
    });
}

TEST_F(MarloCpuTest, ThirdGenerationControllerAndCpu)
{
    std::map<std::string, std::string> values{{"biasMinV", "0"}, {"biasMaxV", "150"}};
    auto controllerWrites = [&] {
        std::vector<std::pair<int, uint32_t>> out;
        for (const auto& w : board.writes())
            if (w.perif == PERF_BIAS)
                out.emplace_back(w.reg, w.value);
        return out;
    };
    // A CPU that never confirms the 0 V target: 1, and the controller is left alone.
    onBoard([](brnsim::Board& b) { b.cpu.unfinishedPolls = -1; });
    Bias_v3_0 bias("device", &values, &cpu, &mgr, nullptr);
    EXPECT_EQ(bias.Init(nullptr), 1);
    EXPECT_TRUE(controllerWrites().empty());

    onBoard([](brnsim::Board& b) { b.cpu.unfinishedPolls = 0; });
    ASSERT_EQ(bias.Init(nullptr), 0);
    using W = std::vector<std::pair<int, uint32_t>>;
    // Register 0 is set to 0 before registers 1 to 4 are filled and gets 11 after them; the
    // comparison covers this order too.
    EXPECT_EQ(controllerWrites(), (W{{0, 0}, {1, 1250}, {2, 512}, {3, 1250}, {4, 256}, {0, 11}}));
    board.clearRecords();

    zv::ParamMgr params;
    zv::IParam* maxDur = params.createI16("BiasActionMaxDur", "", 600, nullptr, 0, 0);
    zv::IParam* lowConfirm = params.createI16("BiasRespLowConfirmDur", "", 7, nullptr, 0, 0);
    EXPECT_EQ(mgr.writeParamBias(maxDur), 0);
    // Changing one duration rewrites registers 1 to 4; register 2 alone differs, with 600 in place
    // of 512.
    EXPECT_EQ(controllerWrites(), (W{{1, 1250}, {2, 600}, {3, 1250}, {4, 256}}));
    EXPECT_EQ(mgr.writeParamBias(lowConfirm), -1);
    EXPECT_EQ(mgr.readParamBias(lowConfirm), -1);
    // Overwritten with 0 so that the 600 below must have come from the board.
    maxDur->setI16(0);
    EXPECT_EQ(mgr.readParamBias(maxDur), 0);
    EXPECT_EQ(maxDur->getI16(), 600);

    // Bias through the CPU, clamped to its range; sensing from its floats.
    ASSERT_EQ(bias.setVoltage(170), 0);
    EXPECT_EQ(cpuRecord().biasRequests.back(), 150);
    onBoard([](brnsim::Board& b) {
        // Both values are exact in a float, so widening them to double brings no rounding
        // difference into the comparison below.
        b.cpu.senseVolts = 42.5f;
        b.cpu.senseCurrent = -1.25f;
    });
    EXPECT_DOUBLE_EQ(bias.getVoltage(), 42.5);
    EXPECT_DOUBLE_EQ(bias.getCurrent(), -1.25);

    // A clock divider whose low four bits are 0 is refused.
    onBoard([](brnsim::Board& b) { b.regs[4][5] = 0x30; });
    EXPECT_EQ(mgr.initBias_v3_0(), -1);
    EXPECT_EQ(mgr.lastError(), "Bias controller clock period invalid");

    // No range from the CPU: nothing is sent.
    std::map<std::string, std::string> none{{"biasMinV", "x"}};
    Bias_v3_0 unranged("device", &none, &cpu, &mgr, nullptr);
    const size_t before = cpuRecord().biasRequests.size();
    EXPECT_EQ(unranged.setVoltage(20), 0);
    EXPECT_EQ(cpuRecord().biasRequests.size(), before);
}
