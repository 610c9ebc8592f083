// The board-access kit's simulator: boards file, trace, faults by call kind, the SPI
// peripherals of the board models, and a process that gets its boards from the environment.
#include "okfrontpanel.h"
#include "simboards.h"

#include <sys/wait.h>

#include <cstring>
#include <thread>

using okfpsim::Fault;
using okfpsim::FaultKind;
using okfpsim::Registry;

namespace {

class OkfpTest : public simtest::SimBoards {};

const char* const kBoardsFile = R"({
  "boards": [
    {"serial": "1829000ABC", "deviceId": "Elvask TPW: 0042", "family": "tpxusb3", "usbSpeed": 2,
     "deviceVersion": [1, 4], "firmwareWord": "0x12310825", "wireOuts": {"0x21": 5},
     "registers": {"0x06000000": 12}, "output": "0102030405060708", "flashSize": 65536,
     "flash": "4142", "spiFlash": "49424d44", "adc": {"14": "0x800"},
     "faults": [{"call": "readPipe", "count": 0, "after": 1, "times": 2}]},
    {"serial": "B2", "deviceId": "Daskor T2W: 1", "openable": false, "frontPanelEnabled": false,
     "stuckFifoWords": 25, "spiFlashSize": 16}
  ]
})";

TEST_F(OkfpTest, BoardsFileDeclaresBoards)
{
    ASSERT_EQ(Registry::instance().loadText(kBoardsFile), 0) << Registry::instance().lastError();
    auto boards = Registry::instance().boards();
    ASSERT_EQ(boards.size(), 2u);
    const okfpsim::BoardSpec& s = boards[0]->spec();
    EXPECT_EQ(s.serial, "1829000ABC");
    EXPECT_EQ(s.family, "tpxusb3");
    EXPECT_EQ(s.usbSpeed, 2);
    EXPECT_EQ(s.majorVersion, 1);
    EXPECT_EQ(s.minorVersion, 4);
    EXPECT_EQ(s.firmwareWord, 0x12310825u);
    EXPECT_EQ(s.wireOuts.at(0x21), 5u);
    EXPECT_EQ(s.registers.at(0x06000000), 12u);
    EXPECT_EQ(s.output, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(boards[0]->model().flash().size(), 65536u);
    EXPECT_EQ(boards[0]->model().flash()[1], 0x42);
    EXPECT_EQ(boards[0]->model().flash()[2], 0xFF) << "erased flash beyond the contents";
    EXPECT_EQ(s.adc.at(14), 0x800);
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].kind, FaultKind::ReadPipe);
    EXPECT_EQ(s.faults[0].count, 0);
    EXPECT_EQ(s.faults[0].after, 1);
    EXPECT_EQ(s.faults[0].times, 2);
    EXPECT_NE(dynamic_cast<okfpsim::TpxUsb3Model*>(&boards[0]->model()), nullptr);
    EXPECT_EQ(boards[1]->spec().family, "generic");
    EXPECT_FALSE(boards[1]->spec().openable);
    EXPECT_EQ(boards[1]->spec().stuckFifoWords, 25);
    EXPECT_TRUE(Registry::instance().libraryLoads());

    ASSERT_EQ(Registry::instance().loadText(R"({"libraryLoads": false})"), 0);
    EXPECT_TRUE(Registry::instance().boards().empty()) << "a file replaces every board";
    EXPECT_FALSE(Registry::instance().libraryLoads());
}

// Bad boards files are refused whole, with a reason that names the place; the boards served
// before stay.
TEST_F(OkfpTest, BadBoardsFilesAreRefusedWhole)
{
    std::string manyBoards = "{\"boards\": [";
    for (int i = 0; i < 65; ++i)
        manyBoards += (i ? ", " : "") + std::string("{\"serial\": \"S") + std::to_string(i) + "\"}";
    manyBoards += "]}";
    std::string bigBoards = "{\"boards\": [";
    for (int i = 0; i < 5; ++i)
        bigBoards += (i ? ", " : "") + std::string("{\"serial\": \"S") + std::to_string(i) +
                     "\", \"flashSize\": 33554432, \"spiFlashSize\": 33554432}";
    bigBoards += "]}";
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"boards\": [", "not valid JSON"},
        {"[]", "top level: expected an object"},
        {R"({"board": []})", "top level: unknown key \"board\""},
        {R"({"boards": {}})", "boards: expected an array"},
        {R"({"boards": [{}]})", "boards[0]: missing \"serial\""},
        {R"({"boards": [{"serial": ""}]})", "boards[0].serial: empty serial"},
        {R"({"boards": [{"serial": 5}]})", "boards[0].serial: expected a text, got number"},
        {R"({"boards": [{"serial": "A", "colour": 1}]})", "boards[0]: unknown key \"colour\""},
        {R"({"boards": [{"serial": "A"}, {"serial": "A"}]})", "boards[1].serial: duplicate serial \"A\""},
        {R"({"boards": [{"serial": "A", "family": "toaster"}]})", "Unknown board family \"toaster\" of board \"A\""},
        {R"({"boards": [{"serial": "A", "usbSpeed": -3}]})", "boards[0].usbSpeed: negative value -3"},
        {R"({"boards": [{"serial": "A", "firmwareWord": "0x1FFFFFFFF"}]})", "boards[0].firmwareWord: value 8589934591 is above 4294967295"},
        {R"({"boards": [{"serial": "A", "firmwareWord": "12ab"}]})", "boards[0].firmwareWord: \"12ab\" is not a number"},
        {R"({"boards": [{"serial": "A", "deviceVersion": [1]}]})", "boards[0].deviceVersion: expected [major, minor]"},
        {R"({"boards": [{"serial": "A", "output": "123"}]})", "boards[0].output: odd number of hex digits"},
        {R"({"boards": [{"serial": "A", "output": "zz"}]})", "boards[0].output: bad hex digit at position 0"},
        {R"({"boards": [{"serial": "A", "flashSize": 1, "flash": "0102"}]})", "boards[0].flash: longer than flashSize"},
        {R"({"boards": [{"serial": "A", "spiFlashSize": 1000000000}]})", "boards[0].spiFlashSize: value 1000000000 is above 67108864"},
        {R"({"boards": [{"serial": "A", "wireOuts": {"0x05": 1}}]})", "boards[0].wireOuts: endpoint 0x05 is not a wire-out"},
        {R"({"boards": [{"serial": "A", "registers": {"reg": 1}}]})", "boards[0].registers key: \"reg\" is not a number"},
        {R"({"boards": [{"serial": "A", "adc": {"16": 1}}]})", "boards[0].adc key: value 16 is above 15"},
        {R"({"boards": [{"serial": "A", "faults": [{"call": "dance"}]}]})", "boards[0].faults[0].call: unknown call kind \"dance\""},
        {R"({"boards": [{"serial": "A", "faults": [{"code": -1}]}]})", "boards[0].faults[0]: missing \"call\""},
        {R"({"boards": [{"serial": "A", "faults": [{"call": "any", "code": 3}]}]})", "boards[0].faults[0].code: value 3 is outside -1000000..0"},
        {R"({"boards": [{"serial": "A", "faults": [{"call": "any", "times": -2}]}]})", "boards[0].faults[0].times: value -2 is outside -1..1000000000"},
        {R"({"boards": [{"serial": "A", "faults": [{"call": "any", "stallMs": 1e9}]}]})", "boards[0].faults[0].stallMs: expected a number, got number"},
        {R"({"libraryLoads": "yes"})", "libraryLoads: expected true or false, got string"},
        {manyBoards.c_str(), "boards: more than 64 boards"},
        {bigBoards.c_str(), "boards[4]: the boards' memories exceed 268435456 bytes"},
    };
    addBoard(spec("KEEP"));
    for (const Case& c : cases) {
        EXPECT_EQ(Registry::instance().loadText(c.text), -1) << c.text;
        EXPECT_NE(Registry::instance().lastError().find(c.reason), std::string::npos)
            << c.text << "\n  reason: " << Registry::instance().lastError();
        ASSERT_EQ(Registry::instance().boards().size(), 1u) << c.text;
    }
    EXPECT_EQ(Registry::instance().loadFile(dir + "/none.json"), -1);
    EXPECT_NE(Registry::instance().lastError().find("Cannot open boards file " + dir + "/none.json"), std::string::npos);
}

TEST_F(OkfpTest, RegistryRefusesBadBoards)
{
    EXPECT_EQ(Registry::instance().addBoard(spec("")), nullptr);
    EXPECT_EQ(Registry::instance().lastError(), "Board without a serial");
    addBoard(spec("A"));
    EXPECT_EQ(Registry::instance().addBoard(spec("A")), nullptr);
    EXPECT_EQ(Registry::instance().lastError(), "Duplicate board serial \"A\"");
    EXPECT_EQ(Registry::instance().addBoard(spec("B", "x", "nope")), nullptr);
    EXPECT_EQ(Registry::instance().lastError(), "Unknown board family \"nope\" of board \"B\"");
}

TEST_F(OkfpTest, WithoutBoardsNothingIsListed)
{
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    EXPECT_EQ(okFrontPanel_GetDeviceCount(h), 0);
    char serial[OKFP_SERIAL_BUFFER] = {'x'};
    okFrontPanel_GetDeviceListSerial(h, 0, serial);
    EXPECT_EQ(serial[0], 0);
    EXPECT_EQ(okFrontPanel_IsOpen(h), 0);
    uint32_t v = 1;
    EXPECT_EQ(okFrontPanel_ReadRegister(h, 0, &v), OKFP_NOT_OPEN);
    okTDeviceInfo info;
    EXPECT_EQ(okFrontPanel_GetDeviceInfoWithSize(h, &info, sizeof info), OKFP_NOT_OPEN);
    okFrontPanel_Destruct(h);
}

TEST_F(OkfpTest, KitRefusesBadArguments)
{
    addBoard(spec("A"));
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ASSERT_EQ(okFrontPanel_OpenBySerial(h, "A"), 0);
    okTDeviceInfo info;
    unsigned char buf[1024] = {};
    EXPECT_EQ(okFrontPanel_GetDeviceInfoWithSize(h, &info, 100), OKFP_BAD_ARGUMENT);
    EXPECT_EQ(okFrontPanel_GetDeviceInfoWithSize(h, nullptr, sizeof info), OKFP_BAD_ARGUMENT);
    EXPECT_EQ(okFrontPanel_ReadRegister(h, 0, nullptr), OKFP_BAD_ARGUMENT);
    EXPECT_EQ(okFrontPanel_SetWireInValue(h, 0x20, 1, 0xFFFFFFFF), OKFP_BAD_ENDPOINT);
    EXPECT_EQ(okFrontPanel_WriteToBlockPipeIn(h, 0xA0, 1024, 1024, buf), OKFP_BAD_ENDPOINT);
    EXPECT_EQ(okFrontPanel_ReadFromBlockPipeOut(h, 0x80, 1024, 1024, buf), OKFP_BAD_ENDPOINT);
    EXPECT_EQ(okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, 100, buf), OKFP_BAD_BLOCK_SIZE);
    EXPECT_EQ(okFrontPanel_WriteToBlockPipeIn(h, 0x80, 0, 1024, buf), OKFP_BAD_BLOCK_SIZE);
    EXPECT_EQ(okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, 1024, nullptr), OKFP_BAD_ARGUMENT);
    EXPECT_EQ(okFrontPanel_FlashRead(h, (1u << 20) - 4, 8, buf), OKFP_BAD_ARGUMENT);
    EXPECT_EQ(okFrontPanel_FlashEraseSector(h, 1u << 20), OKFP_BAD_ARGUMENT);
    EXPECT_EQ(okFrontPanel_ConfigureFPGA(h, nullptr), OKFP_FILE_ERROR);
    EXPECT_EQ(okFrontPanel_ConfigureFPGA(h, dir.c_str()), OKFP_FILE_ERROR) << "a folder is no bitfile";
    // A second handle cannot take an open board.
    okFrontPanel_HANDLE other = okFrontPanel_Construct();
    EXPECT_EQ(okFrontPanel_OpenBySerial(other, "A"), OKFP_FAILED);
    okFrontPanel_Destruct(h);
    EXPECT_EQ(okFrontPanel_OpenBySerial(other, "A"), 0) << "Destruct released the board";
    okFrontPanel_Destruct(other);
}

// "after" lets calls pass first, "times" bounds the hits, "any" hits every kind.
TEST_F(OkfpTest, FaultCounting)
{
    okfpsim::BoardSpec s = spec("A");
    Fault f{FaultKind::WriteRegister, -9};
    f.after = 2;
    f.times = 2;
    s.faults.push_back(f);
    auto board = addBoard(s);
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ASSERT_EQ(okFrontPanel_OpenBySerial(h, "A"), 0);
    std::vector<int> results;
    for (int i = 0; i < 6; ++i)
        results.push_back(okFrontPanel_WriteRegister(h, 0x10, uint32_t(i)));
    EXPECT_EQ(results, (std::vector<int>{0, 0, -9, -9, 0, 0}));
    EXPECT_EQ(board->model().reg(0x10), 5u);

    Fault always{FaultKind::Any, -4};
    always.times = -1;
    board->addFault(always);
    uint32_t v = 0;
    EXPECT_EQ(okFrontPanel_ReadRegister(h, 0x10, &v), -4);
    EXPECT_EQ(okFrontPanel_UpdateWireIns(h), -4);
    EXPECT_EQ(okFrontPanel_ResetFPGA(h), -4);
    EXPECT_EQ(okFrontPanel_IsFrontPanelEnabled(h), 0);
    board->clearFaults();
    EXPECT_EQ(okFrontPanel_ReadRegister(h, 0x10, &v), 0);
    EXPECT_EQ(okFrontPanel_IsFrontPanelEnabled(h), 1);
    okFrontPanel_Destruct(h);
}

TEST_F(OkfpTest, TraceLines)
{
    addBoard(spec("1829000ABC"));
    std::string path = dir + "/trace.txt";
    ASSERT_EQ(Registry::instance().setTraceFile(path), 0);
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ASSERT_EQ(okFrontPanel_OpenBySerial(h, "1829000ABC"), 0);
    okFrontPanel_WriteRegister(h, 0x02000001, 0x06021C00);
    uint32_t v = 0;
    okFrontPanel_ReadRegister(h, 0x02000001, &v);
    okFrontPanel_SetWireInValue(h, 1, 0x100A4, 0xFFFFFFFF);
    unsigned char buf[1024] = {};
    okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, 1024, buf);
    okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, 1024, buf);
    okFrontPanel_Destruct(h);
    okFrontPanel_OpenBySerial(nullptr, "x");
    Registry::instance().setTraceFile("");
    okFrontPanel_GetDeviceCount(nullptr);

    const std::string expected = "Construct - - - - -\n"
                                 "OpenBySerial 1829000ABC - - - 0\n"
                                 "WriteRegister 1829000ABC 0x02000001 0x06021C00 - 0\n"
                                 "ReadRegister 1829000ABC 0x02000001 0x00000000 - 0\n"
                                 "SetWireInValue 1829000ABC 0x01 0x000100A4/0xFFFFFFFF - 0\n"
                                 "ReadFromBlockPipeOut 1829000ABC 0xA0 - 1024 -2\n"
                                 "WriteToBlockPipeIn 1829000ABC 0x80 - 1024 1024\n"
                                 "Destruct 1829000ABC - - - -\n"
                                 "OpenBySerial x - - - -4\n";
    EXPECT_EQ(simtest::readFile(path), expected);
    EXPECT_EQ(Registry::instance().setTraceFile(dir + "/no/such/dir/trace.txt"), -1);
}

// The SPI peripheral 3 of the board models: bias DAC, ADC and the serial flash, driven with
// the register and pipe sequences of the board devices.
TEST_F(OkfpTest, SpiPeripherals)
{
    okfpsim::BoardSpec s = spec("A", "Elvask TPW: 0042", "tpxusb3");
    s.adc[14] = 0xABC;
    s.adc[15] = 0x123;
    s.spiFlash = {'I', 'B', 'M', 'D', 0, 0, 0, 1};
    auto board = addBoard(s);
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ASSERT_EQ(okFrontPanel_OpenBySerial(h, "A"), 0);
    uint32_t rx = 0;

    okFrontPanel_WriteRegister(h, 0x03000000, 0x01200014);
    okFrontPanel_WriteRegister(h, 0x03000001, 103u * 0x01010000u);
    okFrontPanel_WriteRegister(h, 0x03000000, 0x00200014);
    EXPECT_EQ(board->model().biasDacCode(), 103);

    for (unsigned ch : {14u, 15u, 3u}) {
        okFrontPanel_WriteRegister(h, 0x03000000, 0x02200014);
        okFrontPanel_WriteRegister(h, 0x03000001, (0x10u | ((ch >> 1) & 7)) << 24 | (((ch & 1) << 7) | 0x40) << 16);
        okFrontPanel_WriteRegister(h, 0x03000000, 0x00200014);
        okFrontPanel_ReadRegister(h, 0x03000000, &rx);
        EXPECT_EQ((rx >> 16) & 0xFFF, ch == 14 ? 0xABCu : ch == 15 ? 0x123u : 0u) << ch;
    }

    // Register transfer of 4 bytes: READ at address 1 answers the byte there last.
    okFrontPanel_WriteRegister(h, 0x03000000, 0x08000014 | (4u << 20));
    okFrontPanel_WriteRegister(h, 0x03000001, 0x03000001);
    okFrontPanel_WriteRegister(h, 0x03000000, 0x00000014 | (4u << 20));
    okFrontPanel_ReadRegister(h, 0x03000000, &rx);
    EXPECT_EQ(rx, 0u) << "the command bytes clock out zeros";

    // Pipe transfer: command and address, then the data bytes come back through the FIFO.
    okFrontPanel_WriteRegister(h, 0x03000000, 0x08040014);
    okFrontPanel_SetWireInValue(h, 0, 0x103, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    unsigned char cmd[1024] = {0x03, 0, 0, 0};
    okFrontPanel_WriteRegister(h, 0x01000000, 12);
    ASSERT_EQ(okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, 1024, cmd), 1024);
    unsigned char answer[1024] = {};
    ASSERT_EQ(okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, 1024, answer), 1024);
    const unsigned char expected[12] = {0, 0, 0, 0, 'I', 'B', 'M', 'D', 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(answer, expected, 12), 0);
    okFrontPanel_Destruct(h);
}

// Boards driven from threads of their own while another thread lists, unplugs and plugs
// boards: every call ends with its board's answer or a failure, none with a crash.
TEST_F(OkfpTest, HandlesOnSeveralThreads)
{
    addBoard(spec("A"));
    addBoard(spec("B"));
    ASSERT_EQ(Registry::instance().setTraceFile(dir + "/trace.txt"), 0);
    auto drive = [](const char* serial, int* written) {
        okFrontPanel_HANDLE h = okFrontPanel_Construct();
        if (okFrontPanel_OpenBySerial(h, serial) == 0) {
            for (uint32_t i = 0; i < 2000; ++i) {
                uint32_t v = 0;
                if (okFrontPanel_WriteRegister(h, 0x100, i) == 0 && okFrontPanel_ReadRegister(h, 0x100, &v) == 0 &&
                    v == i)
                    ++*written;
            }
        }
        okFrontPanel_Destruct(h);
    };
    int a = 0, b = 0;
    std::thread ta(drive, "A", &a);
    std::thread tb(drive, "B", &b);
    for (int i = 0; i < 200; ++i) {
        okFrontPanel_HANDLE h = okFrontPanel_Construct();
        EXPECT_LE(okFrontPanel_GetDeviceCount(h), 3);
        okFrontPanel_Destruct(h);
        Registry::instance().removeBoard("C");
        Registry::instance().addBoard(spec("C"));
    }
    ta.join();
    tb.join();
    EXPECT_EQ(a, 2000);
    EXPECT_EQ(b, 2000);
    Registry::instance().setTraceFile("");
    EXPECT_GT(simtest::readFile(dir + "/trace.txt").size(), 8000u * 20);
}

// A process started with the environment variables gets the boards of the file and traces
// its calls; a broken file gives no boards and a reason on standard error.
TEST_F(OkfpTest, ProcessGetsItsBoardsFromTheEnvironment)
{
    std::string boards = dir + "/boards.json";
    simtest::writeFile(boards, kBoardsFile);
    std::string trace = dir + "/trace.txt";
    std::string out = dir + "/out.txt";
    auto run = [&](const std::string& env) {
        std::string cmd = env + " " ZV_FPPROBE " > '" + out + "' 2>&1";
        int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
        return simtest::readFile(out);
    };
    std::string listed = run("ZV_FP_SIM_BOARDS='" + boards + "' ZV_FP_SIM_TRACE='" + trace + "'");
    EXPECT_EQ(listed, "1829000ABC|Elvask TPW: 0042\nwrite 0\n");
    std::string lines = simtest::readFile(trace);
    EXPECT_NE(lines.find("GetDeviceCount - - - - 2\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("OpenBySerial B2 - - - -1\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("WriteRegister 1829000ABC 0x02000001 0x06021600 - 0\n"), std::string::npos) << lines;

    EXPECT_EQ(run("env -u ZV_FP_SIM_BOARDS -u ZV_FP_SIM_TRACE"), "");

    simtest::writeFile(boards, R"({"boards": [{"serial": "A", "faults": [{"call": "readPipe", "cuont": 1}]}]})");
    EXPECT_EQ(run("ZV_FP_SIM_BOARDS='" + boards + "'"),
              "okFrontPanel: Boards file " + boards + ": boards[0].faults[0]: unknown key \"cuont\"\n");
}

} // namespace
