// Files through the C API against the simulated hardware library, each scenario in a process
// of its own: measured frames saved to files that cannot take them, the file device meeting a
// file it cannot load, device configurations that cannot be read, and what a measurement
// writes to the core log. Every failure must come with a last error that says what failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi_child.h"
#include "settings/SettingsXml.h"
#include "zv/IDataMgr.h"
#include "zv/IDevFile.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IZarvo.h"

using capitest::inChild;
using capitest::lastError;
using capitest::Setup;

namespace {

namespace fs = std::filesystem;

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The core log of the scenario's child: "log.log" in the logs folder below its working
// directory (capi_child.h).
std::string coreLog()
{
    return readText(fs::current_path() / "logs" / "log.log");
}

// The device index of the first device that is (or is not) the file device.
int deviceIndex(bool fileDevice)
{
    zv::IZarvo* core = zvcGetIZarvo();
    for (uint32_t i = 0; i < uint32_t(zvcGetDevicesCount()); ++i)
        if ((dynamic_cast<zv::IDevFile*>(core->device(i)) != nullptr) == fileDevice)
            return int(i);
    return -1;
}

// A last error that no call of the scenario would give, so that a stale text shows.
void plantStaleError(uint32_t device)
{
    EXPECT_EQ(zvcSaveMeasuredFrame(device, 1000, "stale.zbf"), -3);
    ASSERT_EQ(lastError(), "Frame index exeeds the number of measured frames.");
}

std::vector<unsigned char> pixelConfiguration(uint32_t device)
{
    auto* mpx = dynamic_cast<zv::IDevMpx*>(zvcGetIZarvo()->device(device));
    if (!mpx || !mpx->pixCfg())
        return {};
    const zv::IMpxPixCfg* cfg = mpx->pixCfg();
    return std::vector<unsigned char>(cfg->rawConst(), cfg->rawConst() + cfg->byteSize());
}

} // namespace

TEST(CapiFiles, FailedSavesSayWhy)
{
    inChild({"mpx2,tpx3", "", false}, [] {
        capitest::TempDir folder;
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
        ASSERT_EQ(zvcMeasureMultipleFrames(1, 1, 0.001, 0), 0) << lastError();
        const std::string blocker = folder / "file.zbf";
        ASSERT_EQ(zvcSaveMeasuredFrame(0, 0, blocker.c_str()), 0) << lastError();

        struct Case {
            const char* what;
            uint32_t device;
            std::string path;
            std::string reason; // the start of the text in the parentheses
        };
        const Case cases[] = {
            {"a folder that is a file", 0, blocker + "/x.zbf", "Cannot "},
            {"an unknown extension", 0, folder / "x.unknown", "Cannot autodetect file type"},
            // The Timepix3 frame holds 64-bit values; a pixel log keeps 16 bits of each.
            {"a pixel log of 64-bit values", 1, folder / "t.plog", "Cannot save a frame of type u64 to the pixel log"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            plantStaleError(c.device);
            EXPECT_EQ(zvcSaveMeasuredFrame(c.device, 0, c.path.c_str()), -4);
            const std::string prefix = "Cannot save frame 0 to file " + c.path + " (" + c.reason;
            EXPECT_TRUE(startsWith(lastError(), prefix)) << lastError();
        }
        // The refused pixel log was not started.
        EXPECT_FALSE(fs::exists(folder / "t.plog"));
        EXPECT_FALSE(fs::exists(folder / "t.plog.idx"));
        // A Medipix2 frame's 16-bit values fit the pixel log.
        EXPECT_EQ(zvcSaveMeasuredFrame(0, 0, (folder / "m.plog").c_str()), 0) << lastError();
        zv::IMpxFrame* back = zvcGetIZarvo()->dataMgr()->loadFrame((folder / "m.plog").c_str(), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->dataI16()[0], 1);
        back->destroy();
    });
}

TEST(CapiFiles, FileDeviceNamesTheFileItCannotLoad)
{
    inChild({"mpx2", "", true}, [] {
        const int fileIndex = deviceIndex(true);
        const int mpx2Index = deviceIndex(false);
        ASSERT_GE(fileIndex, 0);
        ASSERT_GE(mpx2Index, 0);
        capitest::TempDir folder;
        ASSERT_EQ(zvcMeasureMultipleFrames(mpx2Index, 2, 0.001, 0), 0) << lastError();
        for (uint32_t k = 0; k < 2; ++k) {
            const std::string path = folder / ("frame_" + std::to_string(k) + ".zbf");
            ASSERT_EQ(zvcSaveMeasuredFrame(mpx2Index, k, path.c_str()), 0) << lastError();
        }
        auto* fileDev = dynamic_cast<zv::IDevFile*>(zvcGetIZarvo()->device(uint32_t(fileIndex)));
        ASSERT_EQ(fileDev->setData(folder.path().c_str()), 0);
        // The second file is damaged after the replay list was made.
        const std::string damaged = folder / "frame_1.zbf";
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << "no frame here";

        EXPECT_EQ(zvcMeasureMultipleFrames(uint32_t(fileIndex), 2, 0.001, 0), -5);
        const std::string prefix = "Cannot load frame 0 of file " + damaged + " (";
        EXPECT_TRUE(startsWith(lastError(), prefix)) << lastError();
        EXPECT_GT(lastError().size(), prefix.size() + 2) << "the reason is missing: " << lastError();
    });
}

TEST(CapiFiles, ConfigurationsThatCannotBeReadOrWrittenSayWhy)
{
    inChild({"mpx2", "", false}, [] {
        capitest::TempDir folder;
        struct Case {
            const char* what;
            std::string name;
            std::string content;
            std::string reason;
        };
        const Case cases[] = {
            {"not an MCF file", "bad.mcf", "<xml/>\n", "the first line is not \"MpxCfgFileVer=1\""},
            {"a line that is no item", "line.mcf", "MpxCfgFileVer=1\n[S]\nA:1\nnonsense\n",
             "line 4 is neither a section nor an item"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string path = folder / c.name;
            std::ofstream(path, std::ios::binary) << c.content;
            EXPECT_EQ(zvcLoadDeviceConfiguration(0, path.c_str()), -1011);
            EXPECT_EQ(lastError(), "Cannot read settings from file " + path + " (" + c.reason + ")");
        }
        const std::string nowhere = folder / "no/dir/x.mcf";
        EXPECT_EQ(zvcSaveDeviceConfiguration(0, nowhere.c_str()), -1011);
        EXPECT_EQ(lastError(), "Cannot save settings to file " + nowhere + " (No such file or directory)");
    });
}

TEST(CapiFiles, PixelConfigurationShorterThanTheChipsIsRefusedWhole)
{
    inChild({"mpx2", "", false}, [] {
        capitest::TempDir folder;
        const std::string path = folder / "device.xml";
        ASSERT_EQ(zvcSaveDeviceConfiguration(0, path.c_str()), 0) << lastError();
        const std::vector<unsigned char> before = pixelConfiguration(0);
        ASSERT_FALSE(before.empty());

        char chip[64] = {};
        ASSERT_EQ(zvcGetDeviceChipID(0, 0, chip, sizeof chip), 0);
        {
            zv::SettingsXml store(path.c_str());
            ASSERT_EQ(store.load(), 0);
            uint64_t size = 0;
            store.getBuffer(chip, "BinaryPixelCfg", nullptr, &size);
            ASSERT_EQ(size, before.size()) << "one chip";
            // Half of the records, each changed.
            std::vector<unsigned char> half(before.begin(), before.begin() + before.size() / 2);
            for (unsigned char& b : half)
                b = static_cast<unsigned char>(~b);
            ASSERT_EQ(store.setBuffer(chip, "BinaryPixelCfg", half.data(), half.size()), 0);
            ASSERT_EQ(store.save(), 0);
        }
        EXPECT_EQ(zvcLoadDeviceConfiguration(0, path.c_str()), -1009);
        EXPECT_NE(lastError().find(chip), std::string::npos) << lastError();
        EXPECT_TRUE(pixelConfiguration(0) == before) << "the configuration changed";
    });
}

TEST(CapiFiles, Medipix2MeasurementLogsNoRefusedItems)
{
    inChild({"mpx2", "", false}, [] {
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 2, 0.001, 0), 0) << lastError();
        const std::string log = coreLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.find("already exists"), std::string::npos) << log;
        // The frame still carries its acquisition time.
        char text[64] = {};
        uint32_t size = sizeof text;
        ASSERT_EQ(zvcGetMetaDataValue(0, 0, "Acq time", text, &size), 0) << lastError();
        EXPECT_EQ(std::stod(text), 0.001);
    });
}
