// The adaptive flat-field filter on the test core: the heap file beside the settings file,
// the settings keys and the parameters (every write re-initialises the engine), corrections
// into a copy and in place, and what bad files and values do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <thread>

#include "adaptiveff.h"
#include "heapfile.h"
#include "swfilters.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IParam.h"
#include "zv/ISettings.h"

using namespace swtest;
using PluginSieveworks::AdaptiveFF;
using PluginSieveworks::c_AIC;

namespace {

using AFFPtr = std::unique_ptr<AdaptiveFF, FilterDeleter>;

// This filter belongs to the test and is separate from the one registered for the device, so its
// settings do not reach the other tests. The pointer ends it through destroy().
AFFPtr newAFF() { return AFFPtr(new AdaptiveFF(core(), pixelDevice(ZV_DEVTYPE_MPX2))); }

// Owns a settings object for one scope. Values set here stay in memory until save(), yet the path
// matters without saving too, because the filter derives the name of its heap file from it.
struct Store {
    zv::ISettings* s;
    explicit Store(const std::string& path) : s(core()->createSettings(path.c_str(), ZV_STGTYPE_XML)) {}
    ~Store() { s->destroy(); }
    zv::ISettings* operator->() const { return s; }
};

// A value in [0, 1) that differs from pixel to pixel and from seed to seed.
float noise(uint32_t seed, uint32_t i)
{
    // The unsigned arithmetic wraps on purpose and gives the same numbers on every run. The last
    // step keeps four decimals: a remainder of 2500 becomes 0.25, and the largest possible result
    // is 0.9999.
    uint32_t h = seed * 2654435761u ^ (i + 0x9e3779b9u) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h % 10000) / 10000.0f;
}

// A heap of records 1 + 0.4 * noise on the v axis 1 ... count.
heapfile::Heap heapOf(int w, int h, int count)
{
    heapfile::Heap heap;
    heap.elementSize = w;
    // Record i uses seed i + 1, so the records differ from each other. Their values stay between 1
    // and 1.4, which keeps them well away from zero as divisors.
    for (int i = 0; i < count; ++i) {
        heap.v.push_back(float(i + 1));
        heapfile::Record r{w, h, std::vector<float>(size_t(w) * h)};
        for (size_t k = 0; k < r.values.size(); ++k)
            r.values[k] = 1.0f + 0.4f * noise(uint32_t(i + 1), uint32_t(k));
        heap.images.push_back(r);
    }
    heap.t = {1};
    heap.e = {1};
    return heap;
}

// Frame values: factor times the record's image.
std::vector<double> frameValues(const heapfile::Heap& heap, int record, double factor)
{
    std::vector<double> out;
    // Correcting such a frame with its own record should give a flat image: a record value of 1.2
    // and a factor of 100 make a pixel of 120, and 120 / 1.2 is 100 again.
    for (float v : heap.images[size_t(record)].values)
        out.push_back(v * factor);
    return out;
}

// A folder with "adaptiveff_dev.bin" holding the heap; the settings path beside it.
std::string withHeap(const std::string& name, const heapfile::Heap& heap)
{
    // The folder is emptied first, so two tests must not share a name. The returned settings file
    // does not exist yet; the tests set its keys in memory.
    const std::string dir = freshDir(name);
    heapfile::writeFile(dir + "/adaptiveff_dev.bin", heap.bytes());
    return dir + "/adaptiveff_dev.xml";
}

// Null when the filter has no parameter manager; before a heap was loaded the manager exists but
// holds no parameters.
zv::IParam* param(AdaptiveFF& f, const char* name)
{
    return f.parameters() ? f.parameters()->get(name) : nullptr;
}

} // namespace

TEST(AdaptiveFF, RegisteredFilterTakesTheHeapBesideItsSettingsFile)
{
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(device, nullptr);
    zv::IDataFilter* f = registered(device, "AdaptiveFF");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filterType(), ZV_DATAFILTER_NORMAL);
    EXPECT_EQ(f->filterDescription(), "Adaptive flat-field correction");
    EXPECT_FALSE(f->hasConfigGUI());
    EXPECT_EQ(f->privateInterface(), nullptr);
    EXPECT_EQ(f->device(), device);
    // No heap file when the core started: no parameters yet, nothing to correct with.
    ASSERT_NE(f->parameters(), nullptr);
    EXPECT_EQ(f->parameters()->count(), 0u);

    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    // The height is derived from the pixel count: 65536 pixels at a width of 256 would give 256
    // rows. The heap must have the frame's size or the correction is refused.
    const int w = int(mpx->width()), h = int(mpx->pixelCount() / mpx->width());
    const heapfile::Heap heap = heapOf(w, h, 3);
    const std::string base = configsDir() + "/adaptiveff_" + device->fullName();
    heapfile::writeFile(base + ".bin", heap.bytes());
    {
        // This store is saved and closed, and a second one loads the file, so the values really
        // pass through the disk before the filter sees them.
        Store store(base + ".xml");
        store->setBool("Settings", "PPEnabled", false);
        store->setInt("Settings", "QfTileSize", 8);
        ASSERT_EQ(store->save(), 0);
    }
    Store store(base + ".xml");
    ASSERT_EQ(store->load(), 0);
    // The splash list is shared by the whole process, so texts from the core's start or from
    // earlier tests have to go before an empty list means anything.
    clearSplashTexts();
    ASSERT_EQ(f->loadFromSettings(store.s), 0);
    EXPECT_TRUE(splashTexts().empty());
    zv::IParamMgr* params = f->parameters();
    ASSERT_EQ(params->count(), 16u);
    EXPECT_EQ(params->get("Version")->getString(), "1.5");
    EXPECT_TRUE(params->get("Version")->flags() & ZV_PAR_READONLY);
    EXPECT_FALSE(params->get("PPEanbled")->getBOOL());
    EXPECT_EQ(params->get("QFTileSize")->getI32(), 8);

    // A 16-bit frame comes back as doubles, flat at the factor; the input is untouched.
    std::vector<double> values = frameValues(heap, 1, 100);
    // The pixels lie between 100 and 140, and rounding moves each by at most 0.5. Division by a
    // record value of at least 1 cannot enlarge that: 1.234 gives 123.4, stored as 123, and 123 /
    // 1.234 is about 99.68. Hence the tolerance of 0.5 below.
    for (double& v : values)
        v = std::round(v);
    FramePtr input = frameOf(uint32_t(w), uint32_t(h), values, ZV_FRAMETYPE_I16);
    FramePtr out = asFrame(f->applyFilter(input.get(), 3));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_I16);
    EXPECT_EQ(valuesOf(input.get()), values);
    const std::vector<double> corrected = valuesOf(out.get());
    ASSERT_EQ(corrected.size(), values.size());
    for (double v : corrected)
        ASSERT_NEAR(v, 100.0, 0.5);
    // The input was left untouched above, so the in-place correction starts from the same pixels
    // and must match the copy exactly, without a tolerance.
    ASSERT_EQ(f->applyFilterReplace(input.get(), 0), 0);
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(valuesOf(input.get()), corrected);
}

TEST(AdaptiveFF, WithoutHeapNothingIsLoadedAndFramesPassUnchanged)
{
    const std::string dir = freshDir("affnoheap");
    AFFPtr f = newAFF();
    Store store(dir + "/adaptiveff_dev.xml");
    clearSplashTexts();
    // Loading returns 0 although there is no heap; the failure shows in the splash text and in
    // isLoaded().
    EXPECT_EQ(f->loadFromSettings(store.s), 0);
    EXPECT_TRUE(splashHas("Cannot open data file"));
    EXPECT_FALSE(f->isLoaded());
    EXPECT_EQ(f->parameters()->count(), 0u);
    EXPECT_EQ(f->settingsFile(), dir + "/adaptiveff_dev.xml");

    FramePtr frame = frameOf(2, 2, {1, 2, 3, 4}, ZV_FRAMETYPE_U32);
    clearSplashTexts();
    EXPECT_EQ(f->applyFilter(frame.get(), 0), nullptr);
    EXPECT_TRUE(splashHas("No adaptive correction loaded"));
    // With nothing loaded, the copying call reports by null and the in-place call by -1027. The
    // frame must keep both its type and its values.
    EXPECT_EQ(f->applyFilterReplace(frame.get(), 0), -1027);
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(valuesOf(frame.get()), (std::vector<double>{1, 2, 3, 4}));

    zv::IData* multi = core()->dataMgr()->createBinaryMultiFrame();
    ASSERT_NE(multi, nullptr);
    EXPECT_FALSE(f->isDataSupported(multi));
    EXPECT_TRUE(f->isDataSupported(frame.get()));
    clearSplashTexts();
    EXPECT_EQ(f->applyFilter(multi, 0), nullptr);
    // Unsupported data gives 0 in place, unlike the -1027 of a supported frame with nothing
    // loaded, so the return value alone does not tell that data was filtered.
    EXPECT_EQ(f->applyFilterReplace(multi, 0), 0);
    EXPECT_TRUE(splashHas("Cannot filter data that is not of type IMpxFrame"));
    multi->destroy();

    zv::IDataFilter* copy = f->createNewInstance();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->filterName(), "AdaptiveFF");
    EXPECT_EQ(copy->parameters()->count(), 0u);
    EXPECT_EQ(f->getObjectID(), 0u);
    EXPECT_STREQ(f->getObjectName(), "AdaptiveFFInterface");
    copy->destroy();
}

TEST(AdaptiveFF, SettingsKeysKernelTextAndTheirRoundTrip)
{
    const heapfile::Heap heap = heapOf(16, 16, 2);
    const std::string path = withHeap("affsettings", heap);
    // Items of the kernel text that are not numbers are dropped: "1,2,\nx,3" leaves 1, 2 and 3.
    // When no number is left, as with "a,b", the default kernel is used.
    struct Case {
        const char* text;
        std::vector<float> kernel;
    };
    for (const Case& c : {Case{"a,b", c_AIC::defaultKernel()}, Case{"", c_AIC::defaultKernel()},
                          Case{"1,2,\nx,3", {1, 2, 3}}, Case{"2", {2}}}) {
        SCOPED_TRACE(c.text);
        AFFPtr f = newAFF();
        {
            Store store(path);
            store->setString("Settings", "Kernel", c.text);
            ASSERT_EQ(f->loadFromSettings(store.s), 0);
        }
        EXPECT_EQ(f->configuration().kernel, c.kernel);
        // The last four characters of the path are ".xml"; replacing them by ".bin" gives the heap
        // file the filter is expected to look for.
        EXPECT_EQ(f->configuration().heapFile, path.substr(0, path.size() - 4) + ".bin");
        EXPECT_TRUE(f->isLoaded());
        EXPECT_EQ(param(*f, "Kernel")->getString(), c_AIC::kernelText(c.kernel));
    }

    // Every key is read, and written back as it was read.
    AFFPtr f = newAFF();
    {
        Store store(path);
        store->setInt("Settings", "Interpolation", 1);
        store->setInt("Settings", "Search", 2);
        store->setString("Settings", "LogQualityValuesFile", "q.txt");
        store->setBool("Settings", "DumpCompensationImages", false);
        store->setBool("Settings", "PPEnabled", false);
        // Fractions such as 2.5, 0.25 and 0.75 are exact in a float, so the configuration can be
        // compared with == after the conversion from double.
        store->setDouble("Settings", "PPBadPixelsDetectorMultiplicator", 2.5);
        store->setDouble("Settings", "PPMedianMin", 0.25);
        store->setDouble("Settings", "PPMedianMax", 0.75);
        store->setInt("Settings", "QfBorderMaskSize", 0);
        store->setInt("Settings", "QfTileSize", 4);
        store->setInt("Settings", "QfTileThreshold", 60);
        ASSERT_EQ(f->loadFromSettings(store.s), 0);
    }
    const c_AIC::AICCfg c = f->configuration();
    EXPECT_EQ(c.interpolation, 1);
    EXPECT_EQ(c.search, 2);
    EXPECT_EQ(c.qfValuesFile, "q.txt");
    EXPECT_FALSE(c.ppEnabled);
    EXPECT_EQ(c.ppBadPixelsDetectorMultiplicator, 2.5f);
    EXPECT_EQ(c.ppMedianMin, 0.25f);
    EXPECT_EQ(c.ppMedianMax, 0.75f);
    EXPECT_EQ(c.qfBorderMaskSize, 0);
    EXPECT_EQ(c.qfTileSize, 4);
    EXPECT_EQ(c.qfTileThreshold, 60.0f);
    EXPECT_EQ(c.kernel, c_AIC::defaultKernel());
    EXPECT_FALSE(param(*f, "PPEanbled")->getBOOL());
    EXPECT_EQ(param(*f, "Search")->getI32(), 2);
    EXPECT_EQ(param(*f, "LogQualityValuesFile")->getString(), "q.txt");
    EXPECT_EQ(param(*f, "PPMedianMin")->getDouble(), double(0.25f));
    // The threshold is a float in the configuration but an integer as a parameter and as a
    // settings key.
    EXPECT_EQ(param(*f, "QFTileThreshold")->getI32(), 60);

    const std::string saved = freshDir("affsaved") + "/s.xml";
    {
        Store store(saved);
        ASSERT_EQ(f->saveToSettings(store.s), 0);
        // The fallback values differ from the expected ones, so a key that was not written fails
        // the check instead of passing by its default.
        EXPECT_EQ(store->getInt("Settings", "Search", -1), 2);
        EXPECT_FALSE(store->getBool("Settings", "PPEnabled", true));
        EXPECT_EQ(store->getInt("Settings", "QfTileThreshold", -1), 60);
        EXPECT_EQ(store->getString("Settings", "Kernel", ""), c_AIC::kernelText(c_AIC::defaultKernel()));
        EXPECT_EQ(store->getString("Settings", "LogFile", "x"), "");
        // The heap path is not stored, since it follows from the place of the settings file. That
        // is why the heap has to be copied beside the saved file before loading it.
        EXPECT_FALSE(store->itemExists("Settings", "HeapFile"));
        EXPECT_EQ(store->save(), 0);
    }
    // The saved file loads into the same configuration.
    std::filesystem::copy_file(path.substr(0, path.size() - 4) + ".bin", saved.substr(0, saved.size() - 4) + ".bin");
    AFFPtr again = newAFF();
    Store store(saved);
    ASSERT_EQ(store->load(), 0);
    ASSERT_EQ(again->loadFromSettings(store.s), 0);
    c_AIC::AICCfg d = again->configuration();
    d.heapFile = c.heapFile;
    EXPECT_EQ(d.search, c.search);
    EXPECT_EQ(d.ppMedianMax, c.ppMedianMax);
    EXPECT_EQ(d.qfTileSize, c.qfTileSize);
    EXPECT_EQ(d.kernel, c.kernel);
    EXPECT_EQ(d.ppEnabled, c.ppEnabled);
}

TEST(AdaptiveFF, ParameterWritesReinitialiseTheEngine)
{
    // 40 x 40: with 16-pixel tiles the mosaic covers 32 x 32 only.
    const heapfile::Heap heap = heapOf(40, 40, 3);
    const std::string path = withHeap("affparams", heap);
    AFFPtr f = newAFF();
    {
        Store store(path);
        store->setBool("Settings", "PPEnabled", false);
        ASSERT_EQ(f->loadFromSettings(store.s), 0);
    }
    ASSERT_TRUE(f->isLoaded());
    FramePtr frame = frameOf(40, 40, frameValues(heap, 2, 3));
    FramePtr linear = asFrame(f->applyFilter(frame.get(), 0));
    ASSERT_TRUE(linear);
    // The last pixel is column 39 of row 39, so this shows that the linear search corrects the
    // frame out to its corner.
    EXPECT_NEAR(valuesOf(linear.get()).back(), 3.0, 1e-4);

    ASSERT_EQ(param(*f, "Search")->setI32(2), 0);
    EXPECT_EQ(f->configuration().search, 2);
    FramePtr mosaic = asFrame(f->applyFilter(frame.get(), 0));
    ASSERT_TRUE(mosaic);
    const std::vector<double> m = valuesOf(mosaic.get());
    // Indexes 1599 and 39 both lie in column 39, beyond the mosaic's last column 31, and come out
    // as zero. Index 820, checked below, is column 20 of row 20, inside a tile, and is corrected
    // to the factor 3.
    EXPECT_EQ(m.back(), 0.0);
    EXPECT_EQ(m[39], 0.0);
    EXPECT_NEAR(m[20 + 20 * 40], 3.0, 1e-4);

    // Read-only and without a change function: nothing follows from a write.
    const c_AIC::AICCfg before = f->configuration();
    // The result of this write is not checked; what counts is that the engine stays loaded with
    // its configuration.
    param(*f, "Version")->setString("9");
    EXPECT_EQ(f->configuration().search, before.search);
    EXPECT_TRUE(f->isLoaded());

    // The parameter and the settings key of the preprocessing name the same field.
    ASSERT_EQ(param(*f, "PPEanbled")->setBOOL(true), 0);
    EXPECT_TRUE(f->configuration().ppEnabled);
    {
        Store store(freshDir("affpp") + "/s.xml");
        f->saveToSettings(store.s);
        EXPECT_TRUE(store->getBool("Settings", "PPEnabled", false));
    }
    // The parameter drops unreadable items just as the settings key does, so "1,2,x,3" is accepted
    // as three values.
    ASSERT_EQ(param(*f, "Kernel")->setString("1,2,x,3"), 0);
    EXPECT_EQ(f->configuration().kernel, (std::vector<float>{1, 2, 3}));
    ASSERT_EQ(param(*f, "QFTileThreshold")->setI32(55), 0);
    EXPECT_EQ(f->configuration().qfTileThreshold, 55.0f);
    ASSERT_EQ(param(*f, "PPMedianMax")->setDouble(0.5), 0);
    EXPECT_EQ(f->configuration().ppMedianMax, 0.5f);
    EXPECT_TRUE(f->isLoaded());

    // The log file follows its parameter: each initialisation starts it anew.
    const std::string log = freshDir("afflog") + "/aic.log";
    ASSERT_EQ(param(*f, "LogFile")->setString(log.c_str()), 0);
    EXPECT_TRUE(f->isLoaded());
    // An 8 x 8 frame against 40 x 40 records provokes an error at correction time, after a
    // successful initialisation.
    FramePtr wrong = frameOf(8, 8, std::vector<double>(64, 1));
    clearSplashTexts();
    EXPECT_EQ(f->applyFilter(wrong.get(), 0), nullptr);
    EXPECT_TRUE(splashHas("Cannot filter data - compensation error"));
    // The log is read while the filter is still alive, so the message must have reached the file
    // by the time applyFilter() returns; buffering it until the filter is destroyed would fail
    // here.
    EXPECT_NE(readText(log).find("image size does not match calibration image size"), std::string::npos);
}

TEST(AdaptiveFF, AConstantFrameWithPreprocessingIsCorrectedToItsValueNotToZeros)
{
    // Flat calibration records: a flat frame corrected by them stays what it is.
    heapfile::Heap heap = heapOf(40, 40, 2);
    for (heapfile::Record& r : heap.images)
        std::fill(r.values.begin(), r.values.end(), 1.0f);
    const std::string path = withHeap("affconstant", heap);
    AFFPtr f = newAFF();
    {
        Store store(path);
        store->setBool("Settings", "PPEnabled", true);
        ASSERT_EQ(f->loadFromSettings(store.s), 0);
    }
    ASSERT_TRUE(f->isLoaded());
    ASSERT_TRUE(f->configuration().ppEnabled);
    // A constant frame has equal minimum and maximum, so scaling it by its range would divide by
    // zero. The tolerance is relative: 0.00025 for 250 and 0.0000005 for 0.5.
    for (double c : {7.0, 250.0, 0.5}) {
        FramePtr frame = frameOf(40, 40, std::vector<double>(1600, c));
        FramePtr out = asFrame(f->applyFilter(frame.get(), 0));
        ASSERT_TRUE(out) << c;
        const std::vector<double> corrected = valuesOf(out.get());
        ASSERT_EQ(corrected.size(), 1600u);
        for (double v : corrected)
            ASSERT_NEAR(v, c, 1e-6 * c) << c;
    }
    // A frame that is not constant still takes the normalised road: its values stay within
    // its own range.
    std::vector<double> ramp(1600);
    // Each row runs from 10 in column 0 to 49 in column 39, which gives the upper bound used
    // below; the extra 0.001 leaves room for rounding.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 10.0 + double(i % 40);
    // The temporary input frame lives until the end of this full expression, long enough for
    // applyFilter(), and is then released. The result is held by its own pointer.
    FramePtr out = asFrame(f->applyFilter(frameOf(40, 40, ramp).get(), 0));
    ASSERT_TRUE(out);
    for (double v : valuesOf(out.get())) {
        ASSERT_GE(v, 0.0);
        ASSERT_LE(v, 49.0 + 1e-3);
    }
}

TEST(AdaptiveFF, BadValuesAndFilesLeaveItUnloadedOrRefuseTheFrame)
{
    const heapfile::Heap heap = heapOf(40, 40, 2);
    const std::string path = withHeap("affbad", heap);
    AFFPtr f = newAFF();
    {
        Store store(path);
        ASSERT_EQ(f->loadFromSettings(store.s), 0);
    }
    ASSERT_TRUE(f->isLoaded());
    FramePtr frame = frameOf(40, 40, frameValues(heap, 0, 5));

    struct Case {
        const char* name;
        std::string value;
    };
    const std::string dir = freshDir("affbadfiles");
    // A mask must match the 40 x 40 calibration images; this 8 x 8 one is readable but has the
    // wrong size, which is a different failure from the absent file in the last case.
    heapfile::Record small = heapfile::filled(8, 8, 1);
    std::string mask;
    heapfile::putRecord(mask, small);
    heapfile::writeFile(dir + "/small.bin", mask);
    // Each case breaks one parameter: a log file in a folder that does not exist, a kernel of four
    // values, masks of the wrong size and a mask file that is absent.
    for (const Case& c : {Case{"LogFile", dir + "/missing/aic.log"}, Case{"Kernel", "1,2,3,4"},
                          Case{"QFCustomMaskFile", dir + "/small.bin"},
                          Case{"PPBadPixCustomMask", dir + "/small.bin"},
                          Case{"PPBadPixCustomMask", dir + "/absent.bin"}}) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        zv::IParam* p = param(*f, c.name);
        ASSERT_NE(p, nullptr);
        // The old value is put back at the end of the round, so each case starts from a loaded
        // engine. This also shows that a failed initialisation is not final: the next good write
        // loads the filter again.
        const std::string old = p->getString();
        clearSplashTexts();
        EXPECT_EQ(p->setString(c.value.c_str()), 0); // never refused
        EXPECT_FALSE(f->isLoaded());
        EXPECT_TRUE(splashHas("Cannot initialize adaptive FF filter"));
        // The calls work on a duplicate, so the original remains as the reference that shows
        // whether a refused frame was altered.
        FramePtr copy = asFrame(frame->duplicateFrame());
        EXPECT_EQ(f->applyFilter(copy.get(), 0), nullptr);
        EXPECT_EQ(f->applyFilterReplace(copy.get(), 0), -1027);
        EXPECT_EQ(valuesOf(copy.get()), valuesOf(frame.get()));
        ASSERT_EQ(p->setString(old.c_str()), 0);
        EXPECT_TRUE(f->isLoaded());
    }

    // Negative tile sizes and thresholds still correct with the linear search...
    ASSERT_EQ(param(*f, "QFTileSize")->setI32(-3), 0);
    ASSERT_EQ(param(*f, "QFTileThreshold")->setI32(-50), 0);
    ASSERT_TRUE(f->isLoaded());
    FramePtr out = asFrame(f->applyFilter(frame.get(), 0));
    EXPECT_TRUE(out);
    // ...but the mosaic has no tiles: the frame is refused and stays as it came.
    ASSERT_EQ(param(*f, "Search")->setI32(2), 0);
    FramePtr u32 = frameOf(40, 40, std::vector<double>(1600, 7), ZV_FRAMETYPE_U32);
    clearSplashTexts();
    // The code -1018 means that the engine is loaded but the correction failed, while -1027 above
    // means that nothing is loaded.
    EXPECT_EQ(f->applyFilterReplace(u32.get(), 0), -1018);
    EXPECT_TRUE(splashHas("Cannot filter data - compensation error"));
    // A successful in-place correction turns the frame into doubles; a failed one must leave the
    // pixel type alone too.
    EXPECT_EQ(u32->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(f->applyFilter(u32.get(), 0), nullptr);

    // A heap of another size than the frames: loaded, but every frame is refused.
    const heapfile::Heap other = heapOf(20, 20, 2);
    heapfile::writeFile(path.substr(0, path.size() - 4) + ".bin", other.bytes());
    // The replaced heap file has no effect until an initialisation reads it, and this write
    // triggers one. The size mismatch does not stop the loading; it shows when a 40 x 40 frame
    // meets the 20 x 20 records.
    ASSERT_EQ(param(*f, "Search")->setI32(0), 0);
    ASSERT_TRUE(f->isLoaded());
    EXPECT_EQ(f->applyFilterReplace(u32.get(), 0), -1018);
    EXPECT_EQ(valuesOf(u32.get()), std::vector<double>(1600, 7));
    // The heap gone: the next initialisation fails.
    std::filesystem::remove(path.substr(0, path.size() - 4) + ".bin");
    // The write returns 0 although the initialisation it starts fails, so isLoaded() has to be
    // asked separately.
    ASSERT_EQ(param(*f, "Search")->setI32(1), 0);
    EXPECT_FALSE(f->isLoaded());
    // A damaged heap file.
    heapfile::writeFile(path.substr(0, path.size() - 4) + ".bin", other.bytes().substr(0, 40));
    // The file now holds just the first 40 bytes of the heap, and this write makes the filter read
    // it.
    ASSERT_EQ(param(*f, "Search")->setI32(0), 0);
    EXPECT_FALSE(f->isLoaded());
}

TEST(AdaptiveFF, CorrectionsAndParameterWritesOnTwoThreadsStayApart)
{
    // With the 16-pixel tiles mentioned above, 32 x 32 pixels make exactly 2 x 2 tiles, so both
    // searches used here have a full image to work on.
    const heapfile::Heap heap = heapOf(32, 32, 4);
    const std::string path = withHeap("affthreads", heap);
    AFFPtr f = newAFF();
    {
        Store store(path);
        store->setBool("Settings", "PPEnabled", false);
        ASSERT_EQ(f->loadFromSettings(store.s), 0);
    }
    FramePtr frame = frameOf(32, 32, frameValues(heap, 3, 2));
    // Failures are counted rather than asserted in the loop: an ASSERT would return from the test
    // before join(), and destroying a thread that is still joinable ends the program.
    std::atomic<int> failures{0};
    // Every write re-initialises the engine between two corrections, never during one: with
    // the mosaic or the linear search every correction succeeds.
    std::thread writer([&] {
        // Even rounds choose the linear search and odd ones the mosaic, so each write after the
        // first changes the value; the last round, 39, leaves 2.
        for (int i = 0; i < 40; ++i)
            param(*f, "Search")->setI32(i % 2 ? 2 : 0);
    });
    for (int i = 0; i < 40; ++i) {
        zv::IData* out = f->applyFilter(frame.get(), 0);
        if (!out)
            ++failures;
        else
            out->decRefCount();
    }
    // The writer uses the filter by reference and must have finished before the filter is
    // destroyed at the end of the test.
    writer.join();
    EXPECT_EQ(failures.load(), 0);
}
