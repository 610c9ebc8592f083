// Files that the core's Timepix3 pixel-event object writes, read back by the processing
// library's reader: every event returns with its index, ToT and time.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "data/tpx3pixels.h"
#include "datamgr.h"
#include "fakecore.h"
#include "procfixture.h"
#include "tpx3clusterer.h"
#include "tpx3pixelfilereader.h"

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
        e.toa = (uint64_t(rng()) << 10) + rng() % 1024;
        e.ftoa = rng() % 31;
        e.tot = 1 + rng() % 1023;
        events.push_back(e);
    }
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
        while (!file.endOfFile) {
            const int n = std::string(name).ends_with("t3pa") ? file.loadPixelsFromT3pa(batch.data(), batch.size())
                                                              : file.loadPixelsFromT3p(batch.data(), batch.size());
            ASSERT_GE(n, 0);
            got.insert(got.end(), batch.begin(), batch.begin() + n);
        }
        ASSERT_EQ(got.size(), events.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].index, uint32_t(events[i].index)) << i;
            ASSERT_EQ(got[i].value, float(events[i].tot)) << i;
            ASSERT_EQ(got[i].toa, double(events[i].toa) * 25.0 - double(events[i].ftoa) * 25.0 / 16.0) << i;
        }
    }
}
