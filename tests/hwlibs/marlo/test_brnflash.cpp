// The configuration the network readout keeps in its serial flash, its custom commands and
// the CPU firmware command, in process against the simulated board.
#include "brncfgblock.h"
#include "brndev.h"
#include "brnsim.h"
#include "brntest.h"
#include "settings/SettingsBin.h"
#include "zv/containers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace HwMarlo;

namespace {

struct Events {
    std::vector<std::pair<uint32_t, long>> seen;
    std::vector<double> fractions;
    static void record(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Events*>(user);
        self->seen.emplace_back(event, value);
        if (event == ZV_HWEVT_FLASH_PROGRESS && value)
            self->fractions.push_back(*reinterpret_cast<double*>(value));
    }
    std::vector<long> values(uint32_t event) const
    {
        std::vector<long> out;
        for (const auto& e : seen)
            if (e.first == event)
                out.push_back(e.second);
        return out;
    }
};

class FlashCfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = brntest::testDir("brnflash");
        brnsim::seedBoard(board, 2, true);
        MarloDevInfo info;
        dev = std::make_unique<brntest::TestDev>("127.0.0.1", board.commandPort(), board.dataPort(), "Brennor BRNM3 dev",
                                                 7, dir.string(), "", nullptr, info, 23);
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
        dev->setEventFunc(&Events::record, &events);
    }
    void TearDown() override
    {
        dev.reset();
        std::filesystem::remove_all(dir);
    }
    // A settings buffer whose serialised form is exactly payload bytes long.
    static void fillTo(zv::SettingsBin& s, uint64_t payload)
    {
        s.clearItems();
        const uint64_t empty = s.byteSize(false);
        std::vector<uint8_t> probe(1, 0);
        s.setBuffer("Cfg", "Blob", probe.data(), probe.size());
        const uint64_t overhead = s.byteSize(false) - empty - 1;
        std::vector<uint8_t> bytes(size_t(payload - empty - overhead), 0x5A);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7);
        s.setBuffer("Cfg", "Blob", bytes.data(), bytes.size());
        ASSERT_EQ(s.byteSize(false), payload);
    }
    std::vector<uint8_t> flashAt(uint32_t address, size_t n)
    {
        std::lock_guard<std::mutex> hold(board.mu);
        return std::vector<uint8_t>(board.flash.begin() + address, board.flash.begin() + address + n);
    }
    std::vector<uint32_t> erased()
    {
        std::lock_guard<std::mutex> hold(board.mu);
        return board.erasedSectors;
    }

    brnsim::Board board;
    std::filesystem::path dir;
    std::unique_ptr<brntest::TestDev> dev;
    Events events;
};

} // namespace

TEST_F(FlashCfgTest, SectorsAndProgressFollowTheBlockSize)
{
    struct Case {
        uint64_t payload;
        std::vector<uint32_t> sectors;
    } cases[] = {
        {65528, {0x300000}},
        {65529, {0x300000, 0x310000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        zv::SettingsBin s("");
        fillTo(s, c.payload);
        {
            std::lock_guard<std::mutex> hold(board.mu);
            board.erasedSectors.clear();
        }
        events.seen.clear();
        ASSERT_EQ(dev->saveConfigurationToDevice(&s), 0) << dev->lastError();
        EXPECT_EQ(erased(), c.sectors);
        const std::vector<long> progress = events.values(ZV_HWEVT_CFG_SAVE_PROGRESS);
        ASSERT_FALSE(progress.empty());
        // Rising while the pages go out; the end always reports 100 once more.
        EXPECT_EQ(progress.back(), 100);
        for (size_t i = 1; i + 1 < progress.size(); ++i)
            EXPECT_LT(progress[i - 1], progress[i]);
        if (c.sectors.size() == 1)
            EXPECT_EQ(progress.front(), 50); // one sector: no erase progress
        else
            EXPECT_EQ(progress.front(), 25);
        const std::vector<uint8_t> head = flashAt(0x300000, 8);
        EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "BSTG");
        EXPECT_EQ(head[4], 0);
        EXPECT_EQ(uint64_t(head[5]) << 16 | uint64_t(head[6]) << 8 | head[7], c.payload);

        zv::SettingsBin back("");
        ASSERT_EQ(dev->loadConfigurationFromDevice(&back), 0) << dev->lastError();
        std::vector<uint8_t> a(size_t(c.payload)), b(size_t(c.payload));
        ASSERT_EQ(s.saveToBinBuffer(a.data(), a.size(), false), 0);
        ASSERT_EQ(back.saveToBinBuffer(b.data(), b.size(), false), 0);
        EXPECT_EQ(a, b);
    }
}

TEST_F(FlashCfgTest, SmallBlocksRoundTripWithTwoProgressSteps)
{
    EXPECT_TRUE(dev->isConfigurationInDeviceSupported());
    EXPECT_FALSE(dev->hasConfigurationInDevice());
    zv::SettingsBin s("");
    s.setInt("Dacs", "Threshold0", 123);
    s.setString("Info", "Name", "chip W3_K5");
    ASSERT_EQ(dev->saveConfigurationToDevice(&s), 0) << dev->lastError();
    EXPECT_EQ(events.values(ZV_HWEVT_CFG_SAVE_PROGRESS), (std::vector<long>{50, 100}));
    EXPECT_TRUE(dev->hasConfigurationInDevice());
    zv::SettingsBin back("");
    ASSERT_EQ(dev->loadConfigurationFromDevice(&back), 0) << dev->lastError();
    EXPECT_EQ(back.getInt("Dacs", "Threshold0", 0), 123);
    EXPECT_EQ(back.getString("Info", "Name", ""), "chip W3_K5");

    // An empty store still saves its header-only block.
    zv::SettingsBin empty("");
    events.seen.clear();
    ASSERT_EQ(dev->saveConfigurationToDevice(&empty), 0) << dev->lastError();
    const std::vector<long> progress = events.values(ZV_HWEVT_CFG_SAVE_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
}

TEST_F(FlashCfgTest, ForeignOrCorruptFlashIsRefused)
{
    // Erased flash.
    zv::SettingsBin s("");
    s.setInt("A", "b", 1);
    EXPECT_FALSE(dev->hasConfigurationInDevice());
    EXPECT_EQ(dev->loadConfigurationFromDevice(&s), -1030);
    EXPECT_STREQ(dev->lastError(), "Invalid data in flash.");
    EXPECT_EQ(s.getInt("A", "b", 0), 1);

    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        const char* error;
    } cases[] = {
        // A length beyond the limit is not read at all.
        {"too long", {'B', 'S', 'T', 'G', 0x00, 0x40, 0x00, 0x01}, "Invalid data in flash."},
        {"all ones length", {'B', 'S', 'T', 'G', 0xFF, 0xFF, 0xFF, 0xFF}, "Invalid data in flash."},
        {"payload rejected", {'B', 'S', 'T', 'G', 0x00, 0x00, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         "Loading flash data failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> hold(board.mu);
            std::memcpy(&board.flash[0x300000], c.head.data(), c.head.size());
        }
        EXPECT_EQ(dev->hasConfigurationInDevice(), true);
        EXPECT_EQ(dev->loadConfigurationFromDevice(&s), -1030);
        EXPECT_STREQ(dev->lastError(), c.error);
        EXPECT_EQ(s.getInt("A", "b", 0), 1);
    }
}

TEST_F(FlashCfgTest, FailedFlashTransfersAreReported)
{
    zv::SettingsBin s("");
    s.setInt("A", "b", 1);
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.stuckBusy = true;
    }
    EXPECT_EQ(dev->saveConfigurationToDevice(&s), -1030);
    EXPECT_STREQ(dev->lastError(), "Error erasing flash (rc=-10)");
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.stuckBusy = false;
    }
    // The data periphery is the chips' again after the failure.
    ASSERT_EQ(dev->saveConfigurationToDevice(&s), 0) << dev->lastError();

    board.closeCommand();
    board.closeData();
    EXPECT_FALSE(dev->hasConfigurationInDevice());
    EXPECT_EQ(dev->loadConfigurationFromDevice(&s), -1030);
    EXPECT_NE(std::string(dev->lastError()).find("Loading flash data failed (rc="), std::string::npos) << dev->lastError();
    EXPECT_EQ(dev->saveConfigurationToDevice(nullptr), -1030);
}

TEST_F(FlashCfgTest, CustomCommands)
{
    // Results travel as signed 16-bit values.
    EXPECT_EQ(dev->executeCE(5, nullptr, nullptr), 0);
    EXPECT_EQ(dev->executeCE(7, nullptr, nullptr), -1);
    EXPECT_EQ(dev->executeCE(0, nullptr, nullptr), -1);
    for (uint16_t command : {3, 4, 6}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(dev->executeCE(command, nullptr, nullptr), -1);
        void* none[2] = {nullptr, nullptr};
        EXPECT_EQ(dev->executeCE(command, none, nullptr), -1);
    }
    zv::String missing((dir / "missing.ini").string().c_str());
    void* args3[1] = {&missing};
    EXPECT_EQ(dev->executeCE(3, args3, nullptr), 0);

    // A settings file that changes the firmware file name.
    const std::string ini = (dir / "marlo.ini").string();
    std::ofstream(ini) << "[Settings]\nFirmwareFileBrn=other.bit\n";
    zv::String present(ini.c_str());
    args3[0] = &present;
    EXPECT_EQ(dev->executeCE(3, args3, nullptr), 0);
    EXPECT_EQ(dev->firmwareFile(), "other.bit");

    // Command 4 moves the event function.
    Events other;
    zv::HwDevEventFunc func = &Events::record;
    void* args4[2] = {&func, &other};
    EXPECT_EQ(dev->executeCE(4, args4, nullptr), 0);
    zv::SettingsBin s("");
    ASSERT_EQ(dev->saveConfigurationToDevice(&s), 0);
    EXPECT_FALSE(other.values(ZV_HWEVT_CFG_SAVE_PROGRESS).empty());

    // Close and initialise in place; a failing load keeps -1030.
    EXPECT_EQ(dev->executeCE(2, nullptr, nullptr), 0);
    EXPECT_FALSE(dev->isConnected());
    EXPECT_EQ(dev->executeCE(6, args3, nullptr), -1); // no CPU manager after closing
    EXPECT_EQ(dev->executeCE(1, nullptr, nullptr), 0) << dev->lastError();
    EXPECT_TRUE(dev->isConnected());
}

TEST_F(FlashCfgTest, CpuFirmwareReportsItsProgress)
{
    std::vector<uint8_t> file = {0, 0, 0, 8};
    for (uint32_t w : {0x11111111u, 0x22222222u, 0x33333333u})
        for (int i = 0; i < 4; ++i)
            file.push_back(uint8_t(w >> (8 * i)));
    const std::string path = (dir / "cpu.bin").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    zv::String text(path.c_str());
    void* args[1] = {&text};
    ASSERT_EQ(dev->executeCE(6, args, nullptr), 0) << dev->lastError();
    ASSERT_GE(events.fractions.size(), 2u);
    EXPECT_EQ(events.fractions.front(), 0.0);
    EXPECT_EQ(events.fractions.back(), 1.0);
    {
        std::lock_guard<std::mutex> hold(board.mu);
        EXPECT_EQ(board.cpu.firmwareWords.size(), 3u); // two words of the lower image and the CRC
    }
    zv::String missing((dir / "nothing.bin").string().c_str());
    args[0] = &missing;
    EXPECT_EQ(dev->executeCE(6, args, nullptr), -1);
    EXPECT_NE(std::string(dev->lastError()).find("loadFw - invalid firmware file"), std::string::npos);
    zv::String folder(dir.string().c_str());
    args[0] = &folder;
    EXPECT_EQ(dev->executeCE(6, args, nullptr), -1);

    // A CPU that stops acknowledging its chunks, then a board that is gone.
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.cpu.chunkFailures = 100;
    }
    args[0] = &text;
    EXPECT_EQ(dev->executeCE(6, args, nullptr), -1);
    EXPECT_NE(std::string(dev->lastError()).find("loadFw - chunk write error"), std::string::npos) << dev->lastError();
    board.closeCommand();
    board.closeData();
    EXPECT_EQ(dev->executeCE(6, args, nullptr), -1);
}

TEST(CfgBlock, LoaderOverMemory)
{
    // A reader that fails on its second call: the text carries the code.
    std::vector<uint8_t> image(200, 0);
    std::memcpy(image.data(), "BSTG\0\0\0\x60", 8);
    int calls = 0;
    auto read = [&](uint32_t address, unsigned char* buffer, size_t length) {
        if (++calls == 2)
            return -104;
        EXPECT_EQ(address, kCfgFlashAddress);
        std::memcpy(buffer, image.data(), std::min(length, image.size()));
        return 0;
    };
    zv::SettingsBin s("");
    std::string error;
    EXPECT_EQ(loadCfgBlock(read, nullptr, &s, &error), -1030);
    EXPECT_EQ(error, "Loading flash data failed (rc=-104)");
    EXPECT_EQ(loadCfgBlock(read, nullptr, nullptr, &error), -1030);
    std::vector<unsigned char> block;
    EXPECT_EQ(buildCfgBlock(&s, &block, &error), 0);
    EXPECT_EQ(block.size(), s.byteSize(false) + 8);
}
