// Files that the core writes, read back by the processing library's classes, and the
// reverse: Timepix3 pixel lists of the core's pixel-event object (every event returns with
// its index, ToT and time) and XML files of the core's XML settings store (values, buffers,
// and calibrations under a chip item).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "data/tpx3pixels.h"
#include "datamgr.h"
#include "fakecore.h"
#include "calibfiles.h"
#include "procfixture.h"
#include "settings/SettingsXml.h"
#include "tpx3clusterer.h"
#include "tpx3pixelfilereader.h"
#include "xmlconfigfile.h"

// Writes the same 3000 random events through the core once as .t3pa and once as .t3p, then
// compares each event by position, so the order in the file matters as well as the values.
TEST(CorePixelFiles, SavedListsReadBackEqual)
{
    proctest::TempDir dir;
    zv::DataMgr mgr;
    zv::tpx3stub::FakeCore core;
    core.mgr = &mgr;
    std::vector<zv::_RawTpx3Pixel> events;
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        zv::_RawTpx3Pixel e{};
        e.index = rng() % 65536;
        // The time stays below 2^42 ticks, so times 25 and in steps of 1/16 it needs at most 51
        // bits. A double holds that exactly, which is why the comparison below needs no tolerance.
        e.toa = (uint64_t(rng()) << 10) + rng() % 1024;
        e.ftoa = rng() % 31;
        e.tot = 1 + rng() % 1023;
        events.push_back(e);
    }
    // Both saves pass the autodetect type, so the extension is all that differs between the two
    // passes.
    for (const char* name : {"run.t3pa", "run.t3p"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        Tpx3Pixels pixels(&core);
        ASSERT_EQ(pixels.setPixDataSize(events.size()), 0);
        ASSERT_EQ(pixels.addPixels(events.data(), events.size()), 0);
        ASSERT_EQ(pixels.save(path.c_str(), ZV_FTYPE_AUTODETECT, 0), 0) << core.last();

        Tpx3PixelFile file;
        ASSERT_EQ(file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
        std::vector<t3cl::Tpx3Pixel> batch(1000), got;
        // A batch holds 1000 pixels, fewer than were saved, so reading takes several calls. The
        // loop ends only when the loader sets endOfFile.
        while (!file.endOfFile) {
            const int n = std::string(name).ends_with("t3pa") ? file.loadPixelsFromT3pa(batch.data(), batch.size())
                                                              : file.loadPixelsFromT3p(batch.data(), batch.size());
            ASSERT_GE(n, 0);
            // A call may fill only part of the batch. Only the first n entries are new, the rest
            // are left from an earlier call.
            got.insert(got.end(), batch.begin(), batch.begin() + n);
        }
        ASSERT_EQ(got.size(), events.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].index, uint32_t(events[i].index)) << i;
            ASSERT_EQ(got[i].value, float(events[i].tot)) << i;
            // Coarse ticks last 25 ns and the fine count is subtracted in sixteenths of a tick:
            // toa 100 with ftoa 8 gives 2500 - 12.5 = 2487.5.
            ASSERT_EQ(got[i].toa, double(events[i].toa) * 25.0 - double(events[i].ftoa) * 25.0 / 16.0) << i;
        }
    }
}

TEST(CoreXmlFiles, BothWritersReadEachOther)
{
    proctest::TempDir dir;
    // Starts with a zero byte and reaches 255, so a buffer handled as a C string or as signed text
    // would come back changed.
    const std::vector<uint8_t> bytes = {0, 1, 2, 250, 251, 252, 253, 254, 255, 7};
    {
        zv::SettingsXml core(dir.file("core.xml").c_str());
        core.setInt("Parameters/Chip0", "Gain", 42);
        core.setDouble("Parameters", "Step", 0.1);
        core.setString("Parameters", "Name", "a <b> & c");
        ASSERT_EQ(core.setBuffer("Parameters", "Buf", bytes.data(), bytes.size()), 0);
        ASSERT_EQ(core.save(), 0);
    }
    XmlConfigFile ours(dir.file("core.xml").c_str());
    ASSERT_EQ(ours.load(), 0);
    EXPECT_EQ(ours.getInt("Parameters/Chip0", "Gain", 0), 42);
    EXPECT_DOUBLE_EQ(ours.getDouble("Parameters", "Step", 0), 0.1);
    EXPECT_EQ(ours.getString("Parameters", "Name", ""), "a <b> & c");
    std::vector<uint8_t> got(16);
    // Goes in as the capacity, 16, and comes back as the stored length, 10. The resize below then
    // makes the vector comparison check the length too.
    size_t size = got.size();
    ASSERT_EQ(ours.getBuffer("Parameters", "Buf", reinterpret_cast<char*>(got.data()), &size), 0);
    got.resize(size);
    EXPECT_EQ(got, bytes);

    // Only the path changes; the object keeps what it loaded. The name and the buffer found in
    // ours.xml therefore passed through both libraries, while the gain of 43 shows that a new
    // value replaces a loaded one.
    ours.setFilePath(dir.file("ours.xml").c_str());
    ours.setInt("Parameters/Chip0", "Gain", 43);
    ASSERT_EQ(ours.save(), 0);
    zv::SettingsXml back(dir.file("ours.xml").c_str());
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.getInt("Parameters/Chip0", "Gain", 0), 43);
    EXPECT_EQ(back.getString("Parameters", "Name", ""), "a <b> & c");
    uint64_t coreSize = 16;
    std::vector<uint8_t> coreGot(16);
    ASSERT_EQ(back.getBuffer("Parameters", "Buf", coreGot.data(), &coreSize), 0);
    coreGot.resize(coreSize);
    EXPECT_EQ(coreGot, bytes);
}

TEST(CoreXmlFiles, CalibrationOfADeviceConfiguration)
{
    proctest::TempDir dir;
    const size_t n = 256 * 256;
    std::vector<double> m[4];
    {
        zv::SettingsXml core(dir.file("device.xml").c_str());
        core.setString("Device", "Name", "Kavlo");
        const char* names[] = {"caliba", "calibb", "calibc", "calibt"};
        for (int k = 0; k < 4; ++k) {
            m[k].resize(n);
            // Matrix k is k + 1 plus a ramp, so at any index the four differ by whole numbers: at
            // index 1000 they hold 2, 3, 4 and 5. Swapped coefficients or shifted pixels fail the
            // comparison.
            for (size_t i = 0; i < n; ++i)
                m[k][i] = double(k + 1) + double(i) * 1e-3;
            ASSERT_EQ(core.setBuffer("I08-W0060", names[k], m[k].data(), n * sizeof(double)), 0);
        }
        ASSERT_EQ(core.save(), 0);
    }
    std::vector<double> a(n), b(n), c(n), t(n);
    // Takes the number of values per matrix, whereas setBuffer above took bytes. No chip name is
    // passed, so the loader has to find the chip item beside the Device one.
    ASSERT_EQ(CalibFiles::loadCalib({dir.file("device.xml")}, a.data(), b.data(), c.data(), t.data(), n), 0);
    EXPECT_EQ(a, m[0]);
    EXPECT_EQ(b, m[1]);
    EXPECT_EQ(c, m[2]);
    EXPECT_EQ(t, m[3]);
}
