// The beam-hardening correction: masks from frames, files and measured frames, the
// interpolation between masks per pixel and per column, the settings section and the
// bad-pixel map with its files and interpolation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "bhfilter.h"
#include "swfilters.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"
#include "zv/ISettings.h"

using namespace swtest;
using PluginSieveworks::BHFilter;
using PluginSieveworks::BHMask;

namespace {

using BHPtr = std::unique_ptr<BHFilter, FilterDeleter>;

BHPtr newBH(int deviceType = ZV_DEVTYPE_MPX2)
{
    return BHPtr(new BHFilter(core(), pixelDevice(deviceType)));
}

// Puts the time into the frame itself, where AUTO masks and applyFilter() look for it. A time of 0
// makes a frame that counts as having none.
FramePtr timedFrame(uint32_t w, uint32_t h, const std::vector<double>& v, double seconds,
                    uint8_t type = ZV_FRAMETYPE_DOUBLE)
{
    FramePtr frame = frameOf(w, h, v, type);
    frame->setAcqTime(seconds);
    return frame;
}

// Two masks of 0 and 1 thickness, 1000 and 500 counts everywhere, measured for 1 s.
void addTwoMasks(BHFilter& f, uint32_t w, uint32_t h)
{
    const size_t n = size_t(w) * h;
    ASSERT_EQ(f.addMaskFromFrame(timedFrame(w, h, std::vector<double>(n, 1000), 1).get(), 0, BHFilter::AUTO), 0);
    ASSERT_EQ(f.addMaskFromFrame(timedFrame(w, h, std::vector<double>(n, 500), 1).get(), 1, BHFilter::AUTO), 0);
}

// Runs the copying form of the correction and returns the thickness per pixel. A refused frame
// gives an empty vector, which then fails the size check in expectNear() instead of being read.
std::vector<double> corrected(BHFilter& f, uint32_t w, uint32_t h, const std::vector<double>& v, double t = 1)
{
    FramePtr frame = timedFrame(w, h, v, t);
    FramePtr out = asFrame(f.applyFilter(frame.get(), 0));
    return out ? valuesOf(out.get()) : std::vector<double>{};
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9) << "pixel " << i;
}

// The set and get calls work on the object in memory; load() and save() are the calls that deal
// with the file. That lets a test hand a filter sections that were not written to disk.
struct Store {
    zv::ISettings* s;
    explicit Store(const std::string& path) : s(core()->createSettings(path.c_str(), ZV_STGTYPE_XML)) {}
    ~Store() { s->destroy(); }
};

} // namespace

TEST(BeamHardening, ThicknessBetweenAndBeyondTheMasks)
{
    BHPtr f = newBH();
    // The expected values follow from thickness = ln(1000 / counts) / ln(1000 / 500): 250 counts
    // give ln 4 / ln 2 = 2, 2000 give -1 and 1000 give 0. No logarithm exists for 0 counts, and
    // such a pixel comes out as 0.
    addTwoMasks(*f, 2, 2);
    // 250 counts lies beyond the thicker mask, 2000 before the thinner one: extrapolated.
    expectNear(corrected(*f, 2, 2, {250, 2000, 1000, 0}), {2, -1, 0, 0});
    // The input frame is left as it was; in place the frame becomes doubles.
    FramePtr input = timedFrame(2, 2, {250, 2000, 1000, 0}, 1, ZV_FRAMETYPE_U32);
    ASSERT_TRUE(asFrame(f->applyFilter(input.get(), 0)));
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_U32);
    // The in-place form has to change the frame type, since a thickness can be negative, like the
    // -1 here, which a U32 pixel cannot hold.
    ASSERT_EQ(f->applyFilterReplace(input.get(), 0), 0);
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_DOUBLE);
    expectNear(valuesOf(input.get()), {2, -1, 0, 0});
    // A frame without its time is taken as measured for 1 s; a frame of 2 s doubles the rate.
    expectNear(corrected(*f, 2, 2, {250, 250, 250, 250}, 0), {2, 2, 2, 2});
    // 500 counts in 2 s are 250 per second, the same rate as 250 counts in 1 s, hence thickness 2
    // again.
    expectNear(corrected(*f, 2, 2, {500, 500, 500, 500}, 2), {2, 2, 2, 2});
    // Direct corrections refuse a time of 0 or below and leave the values.
    for (double t : {0.0, -2.0}) {
        // The frame carries a valid 1 s, but filterFrame() goes by the time it is passed. The
        // check has to come before the first pixel is written, as the values are compared
        // afterwards.
        FramePtr frame = timedFrame(2, 2, {250, 250, 250, 250}, 1);
        EXPECT_EQ(f->filterFrame(frame.get(), t), -1005);
        EXPECT_EQ(f->lastError(), "Acquisition time cannot be zero");
        EXPECT_EQ(valuesOf(frame.get()), (std::vector<double>{250, 250, 250, 250}));
    }
}

TEST(BeamHardening, OneMaskOrEqualMasksGiveZero)
{
    BHPtr f = newBH();
    // Pixel 0 gets equal masks below, which generateBadPixels() would mark as bad. With
    // interpolation off its neighbour cannot fill it in, and the 0 seen is the correction's own.
    f->setInterpolateBadPixelsEnabled(false);
    ASSERT_EQ(f->addMaskFromFrame(timedFrame(2, 1, {1000, 1000}, 1).get(), 0, 1), 0);
    expectNear(corrected(*f, 2, 1, {250, 2000}), {0, 0});
    // A second mask equal to the first at pixel 0 only.
    ASSERT_EQ(f->addMaskFromFrame(timedFrame(2, 1, {1000, 500}, 1).get(), 1, 1), 0);
    // At pixel 0 both masks hold 1000, so the divisor ln(1000 / 1000) would be 0, and the
    // thickness is 0 instead. Pixel 1 has 1000 and 500 and gives ln 4 / ln 2 = 2.
    expectNear(corrected(*f, 2, 1, {250, 250}), {0, 2});
}

TEST(BeamHardening, TimeDelayedIntegrationUsesTheColumnProfiles)
{
    BHPtr f = newBH();
    f->setInterpolateBadPixelsEnabled(false);
    // Rows differ, the column means are 1000/4000 and 500/2000.
    ASSERT_EQ(f->addMaskFromFrame(timedFrame(2, 2, {900, 4000, 1100, 4000}, 1).get(), 0, 1), 0);
    ASSERT_EQ(f->addMaskFromFrame(timedFrame(2, 2, {400, 2000, 600, 2000}, 1).get(), 1, 1), 0);
    ASSERT_EQ(f->masks()[0]->tdiProfile.size, 2u);
    EXPECT_DOUBLE_EQ(f->masks()[0]->tdiProfile.data[0], 1000);
    EXPECT_DOUBLE_EQ(f->masks()[1]->tdiProfile.data[1], 2000);
    f->setTDI(true);
    // Each pixel is compared with its column's profile: ln(1000 / 250) / ln(1000 / 500) = 2 in the
    // first column and ln(4000 / 1000) / ln(4000 / 2000) = 2 in the second.
    expectNear(corrected(*f, 2, 2, {250, 1000, 250, 1000}), {2, 2, 2, 2});
    // Per pixel the same frame gives other thicknesses in the rows that differ.
    f->setTDI(false);
    // The option is switched after these masks have already served a correction, so the pixel data
    // and the profiles must stay usable side by side. Pixel 0 now gives ln(900 / 250) / ln(900 /
    // 400), about 1.58, while the second column has equal rows and stays at 2.
    const std::vector<double> perPixel = corrected(*f, 2, 2, {250, 1000, 250, 1000});
    ASSERT_EQ(perPixel.size(), 4u);
    EXPECT_NE(perPixel[0], 2.0);
    EXPECT_NEAR(perPixel[1], 2.0, 1e-9);
}

TEST(BeamHardening, MasksFromFilesSumEveryFrame)
{
    const std::string dir = freshDir("bhfiles");
    FramePtr frame = timedFrame(2, 2, {1, 2, 3, 4}, 0.5);
    const std::string a = dir + "/a.zmf", b = dir + "/b.zmf";
    // Saving again under the same name appends a frame, so a.zmf ends up with three and b.zmf with
    // two.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(frame->save(a.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(frame->save(b.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    ASSERT_EQ(core()->dataMgr()->frameCountInFile(a.c_str()), 3u);

    BHPtr f = newBH();
    // A name that is no frame file is passed over.
    ASSERT_EQ(f->addMaskFromFiles({a, dir + "/none.zmf", b}, 1.0, BHFilter::AUTO), 0);
    ASSERT_EQ(f->masks().size(), 1u);
    const BHMask* mask = f->masks()[0];
    EXPECT_EQ(mask->name, "Mask 1");
    EXPECT_DOUBLE_EQ(mask->acqTime, 2.5);
    EXPECT_EQ(std::vector<double>(mask->data.data, mask->data.data + 4), (std::vector<double>{5, 10, 15, 20}));
    EXPECT_EQ(f->maskSize(), 4u);
    // A given time counts per frame.
    ASSERT_EQ(f->addMaskFromFiles({b}, 2.0, 3.0), 0);
    EXPECT_EQ(f->masks()[1]->name, "Mask 2");
    // The 3 s replace the 0.5 s stored in each frame: 2 frames x 3 s = 6 s.
    EXPECT_DOUBLE_EQ(f->masks()[1]->acqTime, 6.0);

    // Frames of another size, or of the same count in another shape, add nothing.
    const std::string other = dir + "/other.zmf", tall = dir + "/tall.zmf";
    ASSERT_EQ(timedFrame(3, 1, {1, 2, 3}, 1)->save(other.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    // 1 x 4 has the same four pixels as the 2 x 2 masks, so it is caught by comparing width and
    // height; a check of the pixel count alone would let it in.
    ASSERT_EQ(timedFrame(1, 4, {1, 2, 3, 4}, 1)->save(tall.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    EXPECT_EQ(f->addMaskFromFiles({a, other}, 1.0, BHFilter::AUTO), -1005);
    EXPECT_EQ(f->lastError(), "Dimensions of frames does not match");
    EXPECT_EQ(f->addMaskFromFile(tall.c_str(), 1.0, 1.0), -1005);
    EXPECT_EQ(f->lastError(), "Dimensions of frame does not match");
    // Frames without a time, or a time below 0, give no mask.
    EXPECT_EQ(f->addMaskFromFiles({a}, 1.0, 0.0), -1005);
    EXPECT_EQ(f->lastError(), "Acquisition time cannot be zero");
    EXPECT_EQ(f->addMaskFromFiles({a}, 1.0, -3.0), -1005);
    EXPECT_EQ(f->masks().size(), 2u);
    // Nothing loadable at all, and an unloadable single file.
    EXPECT_EQ(f->addMaskFromFiles({dir + "/none.zmf"}, 1.0, BHFilter::AUTO), -1005);
    EXPECT_EQ(f->lastError(), "Frame cannot be null");
    EXPECT_EQ(f->addMaskFromFile((dir + "/none.zmf").c_str(), 1.0, 1.0), -1005);
    EXPECT_EQ(f->lastError(), "Frame cannot be null");
    EXPECT_EQ(f->masks().size(), 2u);
}

TEST(BeamHardening, RemovingMasksFreesTheSize)
{
    BHPtr f = newBH();
    addTwoMasks(*f, 2, 2);
    EXPECT_EQ(f->removeMask(5), -1005);
    EXPECT_EQ(f->lastError(), "Cannot remove mask. Invalid index (5 >= 2)");
    // While a mask is held its shape binds the next ones, so 3 x 1 is refused beside 2 x 2. The
    // same frame is accepted once the last mask is gone and the size is back to 0.
    EXPECT_EQ(f->addMaskFromFrame(timedFrame(3, 1, {1, 2, 3}, 1).get(), 1, 1), -1005);
    ASSERT_EQ(f->removeMask(0), 0);
    EXPECT_DOUBLE_EQ(f->masks()[0]->thickness, 1);
    // The remaining mask moved down to index 0, so the same index is removed twice.
    ASSERT_EQ(f->removeMask(0), 0);
    EXPECT_EQ(f->maskSize(), 0u);
    EXPECT_EQ(f->addMaskFromFrame(timedFrame(3, 1, {1, 2, 3}, 1).get(), 1, 1), 0);
    EXPECT_EQ(f->masks()[0]->name, "Mask 1");
    EXPECT_EQ(f->removeAllMasks(), 0);
    EXPECT_TRUE(f->masks().empty());
    EXPECT_EQ(f->maskSize(), 0u);
    EXPECT_EQ(f->addMaskFromFrame(nullptr, 1, 1), -1005);
    EXPECT_EQ(f->lastError(), "Frame cannot be null");
}

TEST(BeamHardening, FramesThatDoNotFitAreRefused)
{
    BHPtr f = newBH();
    addTwoMasks(*f, 2, 2);
    zv::IData* multi = core()->dataMgr()->createBinaryMultiFrame();
    EXPECT_EQ(f->applyFilter(multi, 0), nullptr);
    EXPECT_EQ(f->lastError(), "Cannot filter data that is not of type IMpxFrame");
    EXPECT_EQ(f->applyFilterReplace(multi, 0), -1005);
    multi->destroy();
    // Another pixel count, or the same count in another shape.
    for (auto [w, h] : {std::pair{3u, 1u}, std::pair{4u, 1u}}) {
        FramePtr frame = timedFrame(w, h, std::vector<double>(size_t(w) * h, 250), 1);
        EXPECT_EQ(f->applyFilter(frame.get(), 0), nullptr);
        EXPECT_EQ(f->lastError(), "Frame dimensions do not match");
        EXPECT_EQ(f->applyFilterReplace(frame.get(), 0), -1017);
        EXPECT_EQ(valuesOf(frame.get()), std::vector<double>(size_t(w) * h, 250));
    }
}

TEST(BeamHardening, MaskWithoutTimeStaysRawAndTakesNoPart)
{
    BHPtr f = newBH();
    f->setInterpolateBadPixelsEnabled(false);
    addTwoMasks(*f, 2, 1);
    // addMaskFromFrame() accepts a mask without a time, while addMaskFromFiles() refuses one. It
    // is held in the list but cannot be turned into a rate.
    ASSERT_EQ(f->addMaskFromFrame(timedFrame(2, 1, {100, 100}, 0).get(), 3, BHFilter::AUTO), 0);
    // With the third mask included, 250 would lie between 500 at thickness 1 and 100 at thickness
    // 3, and give about 1.86. The 2 shows that the first two masks alone were used.
    expectNear(corrected(*f, 2, 1, {250, 250}), {2, 2});
    EXPECT_EQ(f->lastError(), "Acquisition time cannot be zero");
    EXPECT_TRUE(f->masks()[0]->logarithmed);
    EXPECT_FALSE(f->masks()[2]->logarithmed);
    EXPECT_DOUBLE_EQ(f->masks()[2]->data.data[0], 100);
}

TEST(BeamHardening, SettingsWrittenAfterACorrectionReadBackTheSame)
{
    const std::string dir = freshDir("bhsettings");
    // A new filter writes nothing.
    {
        BHPtr f = newBH();
        Store store(dir + "/new.xml");
        EXPECT_EQ(f->saveToSettings(store.s), 0);
        EXPECT_FALSE(store.s->itemExists("Settings", "MaskCount"));
    }
    BHPtr f = newBH();
    addTwoMasks(*f, 2, 2);
    f->setUseZeroPixelsAsBad(true);
    // Running a correction first converts the masks to logarithms, so it is this form that gets
    // saved. The Logarithmed flag has to travel with the data, or the reading filter would convert
    // the values a second time.
    const std::vector<double> before = corrected(*f, 2, 2, {250, 2000, 1000, 700});
    {
        Store store(dir + "/bh.xml");
        ASSERT_EQ(f->saveToSettings(store.s), 0);
        ASSERT_EQ(store.s->save(), 0);
    }
    BHPtr g = newBH();
    {
        Store store(dir + "/bh.xml");
        ASSERT_EQ(store.s->load(), 0);
        EXPECT_TRUE(store.s->getBool("Mask0", "Logarithmed", false));
        EXPECT_EQ(store.s->getInt("Mask1", "Size", 0), 4);
        ASSERT_EQ(g->loadFromSettings(store.s), 0);
    }
    EXPECT_EQ(g->settingsFilePath(), dir + "/bh.xml");
    ASSERT_EQ(g->masks().size(), 2u);
    EXPECT_EQ(g->masks()[1]->name, "Mask 2");
    EXPECT_TRUE(g->isUseZeroPixelsAsBadEnabled());
    EXPECT_EQ(g->maskSize(), 4u);
    expectNear(corrected(*g, 2, 2, {250, 2000, 1000, 700}), before);

    // Removing every mask of a stored configuration is stored as no masks.
    g->removeAllMasks();
    g->setInterpolateBadPixelsEnabled(false);
    g->saveToSettingsFile();
    Store back(dir + "/bh.xml");
    ASSERT_EQ(back.s->load(), 0);
    // The default of -1 separates a stored 0 from a missing count. A new filter writes no
    // MaskCount, but here the two old masks would come back if the 0 were not written.
    EXPECT_EQ(back.s->getInt("Settings", "MaskCount", -1), 0);
    EXPECT_FALSE(back.s->getBool("Settings", "InterpolateBadPixels", true));
    EXPECT_TRUE(back.s->getBool("Settings", "UseZeroAsBadPixels", false));
}

TEST(BeamHardening, DamagedStoredMasksAreSkipped)
{
    const std::string dir = freshDir("bhdamaged");
    const std::vector<double> four(4, 1000), two(2, 1000);
    struct Case {
        const char* what;
        int size, width, height;
        size_t dataValues, tdiValues;
    };
    // The numbers are size, width, height and how many values go into the data and profile
    // buffers. The first row claims size 4 for 4 x 4 = 16 pixels. The huge size stands for
    // 2000000000 x 8 bytes, so it has to be checked against the other values before memory is
    // sized by it. The last row is consistent in itself and clashes only with the 2 x 2 of Mask0.
    const Case cases[] = {
        {"size not width x height", 4, 4, 4, 4, 4},
        {"negative size", -4, 2, 2, 4, 2},
        {"huge size", 2000000000, 2, 2, 4, 2},
        {"no width", 4, 0, 0, 4, 0},
        {"short data", 4, 2, 2, 3, 2},
        {"short profile", 4, 2, 2, 4, 1},
        {"another shape than the first", 4, 4, 1, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store store(dir + "/damaged.xml");
        store.s->setInt("Settings", "MaskCount", 2);
        store.s->setInt("Mask0", "Size", 4);
        store.s->setInt("Mask0", "Width", 2);
        store.s->setInt("Mask0", "Height", 2);
        store.s->setBuffer("Mask0", "Data", four.data(), 4 * sizeof(double));
        store.s->setBuffer("Mask0", "TDIData", two.data(), 2 * sizeof(double));
        store.s->setInt("Mask1", "Size", c.size);
        store.s->setInt("Mask1", "Width", c.width);
        store.s->setInt("Mask1", "Height", c.height);
        std::vector<double> data(c.dataValues, 500), tdi(c.tdiValues, 500);
        store.s->setBuffer("Mask1", "Data", data.data(), data.size() * sizeof(double));
        store.s->setBuffer("Mask1", "TDIData", tdi.data(), tdi.size() * sizeof(double));
        BHPtr f = newBH();
        // A skipped mask does not make the load fail: the code is 0 and the skip is told in
        // lastError().
        ASSERT_EQ(f->loadFromSettings(store.s), 0);
        ASSERT_EQ(f->masks().size(), 1u);
        EXPECT_EQ(f->maskSize(), 4u);
        EXPECT_NE(f->lastError().find("Stored mask Mask1 skipped"), std::string::npos) << f->lastError();
        // Only the good mask takes part: one mask gives 0.
        expectNear(corrected(*f, 2, 2, {250, 250, 250, 250}), {0, 0, 0, 0});
    }
}

// A damaged count must not drive the reading: the sections the store holds are read, in
// index order, however large the count, and the count beyond them is reported with the file.
TEST(BeamHardening, AHugeStoredMaskCountReadsTheMasksPresent)
{
    const std::string dir = freshDir("bhcount");
    const std::string path = dir + "/count.xml";
    Store store(path);
    store.s->setInt("Settings", "MaskCount", 2147483647);
    // Written in the order 7, 0, so that the masks come out as 0, 7 only if they are ordered by
    // index. The name repeats the section, which shows later where each mask was read from.
    for (const int index : {7, 0}) {
        const std::string section = "Mask" + std::to_string(index);
        const std::vector<double> data(4, 1000.0 * (index + 1)), tdi(2, 1000);
        store.s->setInt(section.c_str(), "Size", 4);
        store.s->setInt(section.c_str(), "Width", 2);
        store.s->setInt(section.c_str(), "Height", 2);
        store.s->setBuffer(section.c_str(), "Data", data.data(), data.size() * sizeof(double));
        store.s->setBuffer(section.c_str(), "TDIData", tdi.data(), tdi.size() * sizeof(double));
        store.s->setString(section.c_str(), "Name", section.c_str());
    }
    // If the digits were simply parsed as a number, this section would count as index 0 a second
    // time.
    store.s->setInt("Mask00", "Size", 4); // not a name the filter writes
    BHPtr f = newBH();
    // The load returns an error code and still keeps the masks it could read, so a caller cannot
    // take a non-zero result to mean an empty filter.
    EXPECT_EQ(f->loadFromSettings(store.s), ZV_ERR_BAD_BIN_SETTINGS);
    ASSERT_EQ(f->masks().size(), 2u);
    EXPECT_EQ(f->masks()[0]->name, "Mask0");
    EXPECT_EQ(f->masks()[1]->name, "Mask7");
    EXPECT_EQ(f->maskSize(), 4u);
    EXPECT_NE(f->lastError().find(path), std::string::npos) << f->lastError();
    EXPECT_NE(f->lastError().find("MaskCount 2147483647"), std::string::npos) << f->lastError();

    // A count that the sections can hold is no fault; masks past it are not read.
    store.s->setInt("Settings", "MaskCount", 3);
    BHPtr g = newBH();
    // Count 3 covers the indexes 0 to 2, so Mask7 is left out; the absent Mask1 and Mask2 are
    // passed over without an error.
    EXPECT_EQ(g->loadFromSettings(store.s), 0);
    ASSERT_EQ(g->masks().size(), 1u);
    EXPECT_EQ(g->masks()[0]->name, "Mask0");
}

TEST(BeamHardening, GeneratedBadPixelsAreWhereMasksDoNotFall)
{
    BHPtr f = newBH();
    EXPECT_EQ(f->generateBadPixels(), -1005);
    ASSERT_EQ(f->addMaskFromFrame(timedFrame(3, 1, {1000, 1000, 1000}, 1).get(), 0, 1), 0);
    ASSERT_EQ(f->generateBadPixels(), 0);
    EXPECT_EQ(std::vector<unsigned char>(f->badPixels().data, f->badPixels().data + 3),
              (std::vector<unsigned char>{0, 0, 0}));
    ASSERT_EQ(f->addMaskFromFrame(timedFrame(3, 1, {500, 1000, 2000}, 1).get(), 1, 1), 0);
    // From the first mask to the second the pixels go 1000 to 500, 1000 to 1000 and 1000 to 2000.
    // The counts must fall with thickness, so the equal and the rising pixel are marked 1.
    ASSERT_EQ(f->generateBadPixels(), 0);
    EXPECT_EQ(std::vector<unsigned char>(f->badPixels().data, f->badPixels().data + 3),
              (std::vector<unsigned char>{0, 1, 1}));
}

TEST(BeamHardening, BadPixelInterpolation)
{
    const uint32_t w = 8, h = 8;
    const size_t n = size_t(w) * h;
    const std::string dir = freshDir("bhinterp");
    // A bad-pixel map from a text file (no mask: the size is the device's until a mask comes,
    // so these tests give the map through a frame file of the mask's size).
    auto withMap = [&](const std::vector<size_t>& bad) {
        BHPtr f = newBH();
        addTwoMasks(*f, w, h);
        std::vector<double> map(n, 0);
        for (size_t i : bad)
            map[i] = 1;
        const std::string path = dir + "/map.zmf";
        // Saving appends, so a map left by an earlier block would stay in the file ahead of the
        // new one.
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".dsc");
        EXPECT_EQ(frameOf(w, h, map)->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
        EXPECT_EQ(f->loadBadPixelsFromFile(path.c_str()), 0);
        return f;
    };
    // Puts 1e6 into the bad pixels: should one of them be averaged into a neighbour, the result
    // would be far from the uniform value.
    auto uniform = [&](double value, const std::vector<size_t>& bad) {
        std::vector<double> v(n, value);
        for (size_t i : bad)
            v[i] = 1e6;
        return frameOf(w, h, v);
    };
    {
        // One isolated bad pixel, and a 2x2 block, are filled in the first pass.
        const std::vector<size_t> bad{9, 36, 37, 44, 45};
        // In rows of 8, index 9 is row 1, column 1, and 36, 37, 44, 45 cover rows 4 and 5, columns
        // 4 and 5. Each pixel of the block still has five good neighbours out of eight.
        BHPtr f = withMap(bad);
        FramePtr frame = uniform(7.0, bad);
        ASSERT_EQ(f->interpolateBadPixels(frame.get()), 0);
        for (double v : valuesOf(frame.get()))
            EXPECT_NEAR(v, 7.0, 1e-12);
        // The marks of one call do not carry over to the next frame.
        FramePtr second = uniform(3.0, bad);
        ASSERT_EQ(f->interpolateBadPixels(second.get()), 0);
        for (double v : valuesOf(second.get()))
            EXPECT_NEAR(v, 3.0, 1e-12);
    }
    {
        // More than half bad: refused, values unchanged.
        std::vector<size_t> bad;
        // n / 2 + 1 is 33 of 64 pixels, the smallest number over the half.
        for (size_t i = 0; i < n / 2 + 1; ++i)
            bad.push_back(i);
        BHPtr f = withMap(bad);
        FramePtr frame = uniform(7.0, bad);
        const std::vector<double> before = valuesOf(frame.get());
        EXPECT_EQ(f->interpolateBadPixels(frame.get()), -1018);
        EXPECT_EQ(f->lastError(), "Too many bad pixels (33) to interpolate.");
        EXPECT_EQ(valuesOf(frame.get()), before);
    }
    {
        // Zero pixels count as bad only with the option.
        BHPtr f = withMap({});
        std::vector<double> v(n, 5.0);
        v[20] = 0.0;
        FramePtr frame = frameOf(w, h, v);
        ASSERT_EQ(f->interpolateBadPixels(frame.get()), 0);
        EXPECT_EQ(valuesOf(frame.get())[20], 0.0);
        f->setUseZeroPixelsAsBad(true);
        ASSERT_EQ(f->interpolateBadPixels(frame.get()), 0);
        EXPECT_NEAR(valuesOf(frame.get())[20], 5.0, 1e-12);
    }
    {
        BHPtr f = withMap({});
        FramePtr ints = frameOf(w, h, std::vector<double>(n, 1), ZV_FRAMETYPE_U32);
        EXPECT_EQ(f->interpolateBadPixels(ints.get()), -1005);
        EXPECT_EQ(f->lastError(), "Cannot interpolate bad pixels - frame is not of type double");
        FramePtr small = frameOf(2, 2, {1, 2, 3, 4});
        EXPECT_EQ(f->interpolateBadPixels(small.get()), -1005);
        EXPECT_EQ(f->lastError(), "Cannot interpolate bad pixels - frame dimensions do not match");
    }
    {
        // Without a map or masks there is nothing to interpolate with.
        BHPtr f = newBH();
        FramePtr frame = frameOf(2, 2, {1, 2, 3, 4});
        EXPECT_EQ(f->interpolateBadPixels(frame.get()), -1005);
        EXPECT_EQ(valuesOf(frame.get()), (std::vector<double>{1, 2, 3, 4}));
    }
}

TEST(BeamHardening, BadPixelTextFiles)
{
    const std::string dir = freshDir("bhtext");
    zv::IDevMpx* device = pixelDevice(ZV_DEVTYPE_MPX2);
    const uint64_t pixels = device->pixelCount();
    {
        // Without masks a text map takes the device's size; lines of 256 values are written.
        BHPtr f = newBH();
        // Marks each seventh pixel from 0 on, so 7 is bad and 8 is not. The text has to be in the
        // filter's own layout, since the saved file is compared with it as a whole.
        writeAscii(dir + "/map.txt", pixels, [](size_t i) { return i % 7 == 0 ? 1 : 0; });
        ASSERT_EQ(f->loadBadPixelsFromFile((dir + "/map.txt").c_str()), 0);
        EXPECT_EQ(f->maskSize(), pixels);
        EXPECT_EQ(f->badPixels().data[7], 1);
        EXPECT_EQ(f->badPixels().data[8], 0);
        ASSERT_EQ(f->saveBadPixelsToFile((dir + "/out.txt").c_str()), 0);
        EXPECT_EQ(readText(dir + "/out.txt"), readText(dir + "/map.txt"));
        const std::string text = readText(dir + "/out.txt");
        const std::string firstLine = text.substr(0, text.find('\n'));
        EXPECT_EQ(std::count(firstLine.begin(), firstLine.end(), ' '), 255);
    }
    {
        // A short text or one with letters keeps the numbers read before.
        BHPtr f = newBH();
        writeText(dir + "/short.txt", "1 0 1 x 1\n");
        // Reading stops at the x: the first three numbers are stored, and the 1 after it is not.
        // The code -2 tells this from the -1 for a missing file.
        EXPECT_EQ(f->loadBadPixelsFromFile((dir + "/short.txt").c_str()), -2);
        EXPECT_EQ(f->badPixels().data[0], 1);
        EXPECT_EQ(f->badPixels().data[2], 1);
        EXPECT_EQ(f->badPixels().data[3], 0);
        EXPECT_EQ(f->loadBadPixelsFromFile((dir + "/missing.txt").c_str()), -1);
        EXPECT_EQ(f->saveBadPixelsToFile((dir + "/no/such/dir.txt").c_str()), -1);
    }
    {
        // With masks the rows are the first mask's width; a frame file of another size is
        // refused.
        BHPtr f = newBH();
        addTwoMasks(*f, 3, 2);
        ASSERT_EQ(f->generateBadPixels(), 0);
        ASSERT_EQ(f->saveBadPixelsToFile((dir + "/rows.txt").c_str()), 0);
        EXPECT_EQ(readText(dir + "/rows.txt"), "0 0 0\n0 0 0\n");
        ASSERT_EQ(frameOf(2, 2, {1, 0, 0, 1})->save((dir + "/other.zmf").c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
        EXPECT_EQ(f->loadBadPixelsFromFile((dir + "/other.zmf").c_str()), -1010);
        EXPECT_EQ(f->lastError(), "Bad pixel frame dimensions dont match BH masks");
    }
}

TEST(BeamHardening, MaskFromTheMeasuredFrames)
{
    zv::IDevMpx* device = pixelDevice(ZV_DEVTYPE_MPX2);
    BHPtr f = newBH();
    // The device may still hold frames from an earlier acquisition, so the case without data is
    // tested only when there really is none.
    if (device->acqDataCount() == 0) {
        EXPECT_EQ(f->addMaskFromAcqData(1.0), -1);
        EXPECT_EQ(f->lastError(), "No data measured.");
    }
    int rc = -1;
    ASSERT_TRUE(offGuiThread([&] { rc = device->doSimpleAcquisition(3, 0.01, 0, ""); }, 20000));
    ASSERT_EQ(rc, 0);
    // Waits up to 5 s for three frames to be counted instead of relying on the return of the
    // acquisition call.
    ASSERT_TRUE(waitUntil([&] { return device->acqDataCount() >= 3; }, 5000));
    double total = 0;
    std::vector<double> sum(device->pixelCount(), 0);
    // Goes over all the frames the device holds, not just the three measured here, because the
    // mask is made from the whole set.
    for (uint32_t i = 0; i < device->acqDataCount(); ++i) {
        zv::IMpxFrame* frame = device->acqFrameRefInc(i);
        ASSERT_NE(frame, nullptr);
        total += frame->acqTime();
        const std::vector<double> v = valuesOf(frame);
        for (size_t k = 0; k < v.size() && k < sum.size(); ++k)
            sum[k] += v[k];
        // Pairs with the reference taken by acqFrameRefInc(); leaving it out would keep the frame
        // alive.
        frame->decRefCount();
    }
    ASSERT_EQ(f->addMaskFromAcqData(2.0), 0);
    ASSERT_EQ(f->masks().size(), 1u);
    EXPECT_DOUBLE_EQ(f->masks()[0]->acqTime, total);
    EXPECT_DOUBLE_EQ(f->masks()[0]->thickness, 2.0);
    EXPECT_EQ(std::vector<double>(f->masks()[0]->data.data, f->masks()[0]->data.data + sum.size()), sum);
}
