// The chip-offset transformation on every copied element type against an element-by-element
// reference, the normalisation of the stored offsets, the element types it does not copy, and
// the filter's operations on frames of the core.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chipoffsets.h"
#include "data/mpxframe.h"
#include "datamgr.h"
#include "qhost.h"
#include "qrlfilter.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

using namespace PluginQuorlin;
using qtest::core;
using qtest::patternFrame;
using qtest::pixel;

namespace {

// Offsets given per chip: {x1, y1, x2, y2, x3, y3, x4, y4}.
struct Case {
    const char* name;
    Offsets offsets;
    uint32_t width, height;
    Offsets normalised;
};

const std::vector<Case> kCases = {
    {"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, 512, 512, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"cross of three", {0, 0, 3, 0, 0, 3, 3, 3}, 515, 515, {0, 0, 3, 0, 0, 3, 3, 3}},
    {"chip1 left", {-2, 0, 0, 0, 0, 0, 0, 0}, 514, 512, {0, 0, 2, 0, 2, 0, 2, 0}},
    {"chip2 onto chip1", {0, 0, -256, 0, 0, 0, 0, 0}, 512, 512, {0, 0, -256, 0, 0, 0, 0, 0}},
    {"chips 2 and 3 onto chip1", {0, 0, -256, 0, 0, -256, 0, 0}, 512, 512, {0, 0, -256, 0, 0, -256, 0, 0}},
    {"all shifted and spread", {5, -7, 9, 1, -4, 2, 0, 11}, 269 + 256, 274 + 256, {9, 0, 13, 8, 0, 9, 4, 18}},
};

const uint8_t kCopiedTypes[] = {ZV_FRAMETYPE_I16, ZV_FRAMETYPE_U32, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_DOUBLE};

// The result element by element: every source element in row-major order, later ones win.
std::vector<double> reference(zv::IMpxFrame* source, const Offsets& n, uint32_t width, uint32_t height)
{
    std::vector<double> out(size_t(width) * height, 0.0);
    for (uint32_t r = 0; r < 512; ++r)
        for (uint32_t c = 0; c < 512; ++c) {
            const int chip = 2 * int(r / 256) + int(c / 256);
            const int64_t dr = int64_t(r) + n[2 * chip + 1], dc = int64_t(c) + n[2 * chip];
            out[size_t(dr) * width + size_t(dc)] = pixel(source, r, c);
        }
    return out;
}

// Frames of an element type that the core's frames do not have (16-bit unsigned, float):
// 16-bit storage under another type code.
class OddTypeFrame : public zv::MpxFrame {
public:
    OddTypeFrame(uint32_t w, uint32_t h, uint8_t type) : zv::MpxFrame(0), mType(type) { init(w, h, ZV_FRAMETYPE_I16); }
    uint8_t frameType() override { return mType; }

private:
    uint8_t mType;
};

class OddTypeMgr : public zv::DataMgr {
public:
    zv::IMpxFrame* createFrame(uint32_t w, uint32_t h, uint8_t type) override
    {
        if (type == 3 || type == 8)
            return new OddTypeFrame(w, h, type);
        return zv::DataMgr::createFrame(w, h, type);
    }
};

struct FrameDeleter {
    void operator()(zv::IMpxFrame* f) const
    {
        if (f)
            f->destroy();
    }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, FrameDeleter>;

} // namespace

TEST(QuorlinTransform, TableOfOffsetsOnEveryCopiedType)
{
    for (uint8_t type : kCopiedTypes) {
        FramePtr source(patternFrame(type));
        ASSERT_TRUE(source);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(type));
            ChipOffsets offsets;
            offsets.set(c.offsets);
            FramePtr result(offsets.transform(core()->dataMgr(), source.get()));
            ASSERT_TRUE(result);
            EXPECT_EQ(result->width(), c.width);
            EXPECT_EQ(result->height(), c.height);
            EXPECT_EQ(result->frameType(), type);
            EXPECT_EQ(offsets.get(), c.normalised);
            const std::vector<double> expected = reference(source.get(), c.normalised, c.width, c.height);
            size_t wrong = 0;
            for (uint32_t r = 0; r < c.height; ++r)
                for (uint32_t col = 0; col < c.width; ++col)
                    wrong += pixel(result.get(), r, col) != expected[size_t(r) * c.width + col];
            EXPECT_EQ(wrong, 0u);
            // The image does not depend on the normalisation: a second pass gives the same.
            FramePtr again(offsets.transform(core()->dataMgr(), source.get()));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->byteSize(), result->byteSize());
            EXPECT_EQ(std::memcmp(again->rawData(), result->rawData(), result->byteSize()), 0);
            EXPECT_EQ(offsets.get(), c.normalised);
            EXPECT_EQ(result->metaDataCount(), 0u);
        }
    }
}

TEST(QuorlinTransform, WorkedCasesOfTheCrossAndTheOverlap)
{
    FramePtr source(patternFrame(ZV_FRAMETYPE_U32));
    ChipOffsets offsets;
    offsets.set({0, 0, 3, 0, 0, 3, 3, 3});
    FramePtr cross(offsets.transform(core()->dataMgr(), source.get()));
    ASSERT_TRUE(cross);
    ASSERT_EQ(cross->width(), 515u);
    size_t nonZeroInGap = 0;
    for (uint32_t i = 0; i < 515; ++i)
        for (uint32_t g = 256; g <= 258; ++g)
            nonZeroInGap += (pixel(cross.get(), g, i) != 0) + (pixel(cross.get(), i, g) != 0);
    EXPECT_EQ(nonZeroInGap, 0u);
    EXPECT_EQ(pixel(cross.get(), 514, 514), pixel(source.get(), 511, 511));
    EXPECT_EQ(pixel(cross.get(), 259, 259), pixel(source.get(), 256, 256));
    EXPECT_EQ(pixel(cross.get(), 0, 259), pixel(source.get(), 0, 256));

    // Chip3 moved onto Chip1: its rows come later in the source, so its pixels are kept.
    offsets.set({0, 0, 0, 0, 0, -256, 0, 0});
    FramePtr overlap(offsets.transform(core()->dataMgr(), source.get()));
    ASSERT_TRUE(overlap);
    EXPECT_EQ(overlap->height(), 512u);
    EXPECT_EQ(pixel(overlap.get(), 10, 20), pixel(source.get(), 266, 20));
    EXPECT_EQ(pixel(overlap.get(), 300, 20), 0);
}

TEST(QuorlinTransform, TypesThatAreNotCopiedGiveZerosAndKeepTheOffsets)
{
    OddTypeMgr mgr;
    for (uint8_t type : {uint8_t(3), uint8_t(8)}) {
        SCOPED_TRACE(int(type));
        FramePtr source(new OddTypeFrame(512, 512, type));
        source->dataI16()[0] = 7;
        ChipOffsets offsets;
        const Offsets given{-2, 0, 3, 0, 0, 3, 3, 3};
        offsets.set(given);
        FramePtr result(offsets.transform(&mgr, source.get()));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->frameType(), type);
        EXPECT_EQ(result->width(), 517u);
        EXPECT_EQ(result->height(), 515u);
        EXPECT_EQ(result->nonZeroCount(), 0u);
        EXPECT_EQ(offsets.get(), given);
    }
}

TEST(QuorlinTransform, SourcesOfAnotherSizeAndResultsThatCannotBeMade)
{
    ChipOffsets offsets;
    offsets.set({0, 0, 3, 0, 0, 3, 3, 3});
    for (uint32_t side : {256u, 513u}) {
        FramePtr small(patternFrame(ZV_FRAMETYPE_I16, side));
        EXPECT_EQ(offsets.transform(core()->dataMgr(), small.get()), nullptr) << side;
    }
    FramePtr source(patternFrame(ZV_FRAMETYPE_I16));
    EXPECT_EQ(offsets.transform(nullptr, source.get()), nullptr);
    EXPECT_EQ(offsets.transform(core()->dataMgr(), nullptr), nullptr);
    // Nothing was transformed: the offsets are as given.
    EXPECT_EQ(offsets.get(), (Offsets{0, 0, 3, 0, 0, 3, 3, 3}));
    // Offsets far beyond the limits: the dimensions stay exact (no 32-bit overflow) and a
    // result of 4 GiB or more is refused by the data manager.
    const Bounds b = calcNewDimensions({INT32_MIN, 0, INT32_MAX, 0, 0, 0, 0, 0});
    EXPECT_EQ(b.width(), int64_t(INT32_MAX) + 256 - int64_t(INT32_MIN) + 256);
    offsets.set({0, 0, 50000, 0, 0, 50000, 0, 0});
    EXPECT_EQ(offsets.transform(core()->dataMgr(), source.get()), nullptr);
}

TEST(QuorlinFilter, ApplyAndReplaceOnFramesOfTheCore)
{
    auto offsets = std::make_shared<ChipOffsets>();
    offsets->set({-2, 0, 0, 0, 0, 0, 0, 0});
    int shown = 0;
    zv::IMpxFrame* shownFrame = nullptr;
    QrlFilter filter(core(), offsets, [&](zv::IMpxFrame* f) {
        ++shown;
        shownFrame = f;
    });
    EXPECT_EQ(filter.filterName(), "Quorlin");
    EXPECT_EQ(filter.filterDescription(), "Quorlin Correction");
    EXPECT_EQ(filter.filterType(), ZV_DATAFILTER_NORMAL);
    EXPECT_EQ(filter.device(), nullptr);
    EXPECT_TRUE(filter.hasConfigGUI());
    EXPECT_EQ(filter.parameters(), nullptr);

    // Before any frame: the window is shown without one.
    filter.showConfigGUI();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(shownFrame, nullptr);

    FramePtr source(patternFrame(ZV_FRAMETYPE_U32));
    EXPECT_TRUE(filter.isDataSupported(source.get()));
    const uint32_t refs = source->refCount();
    zv::IData* out = filter.applyFilter(source.get(), 5);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->asIMpxFrame(0)->width(), 514u);
    EXPECT_EQ(source->refCount(), refs + 1); // held as the last frame
    EXPECT_EQ(offsets->get(), (Offsets{0, 0, 2, 0, 2, 0, 2, 0}));
    out->destroy();
    filter.showConfigGUI();
    EXPECT_EQ(shownFrame, source.get());

    // A frame of another size: no result, the last frame stays.
    FramePtr small(patternFrame(ZV_FRAMETYPE_U32, 256));
    EXPECT_EQ(filter.applyFilter(small.get(), 0), nullptr);
    filter.showConfigGUI();
    EXPECT_EQ(shownFrame, source.get());

    // Not a frame at all.
    zv::IData* multi = core()->dataMgr()->createBinaryMultiFrame();
    ASSERT_NE(multi, nullptr);
    EXPECT_FALSE(filter.isDataSupported(multi));
    EXPECT_EQ(filter.applyFilter(multi, 0), nullptr);
    EXPECT_EQ(filter.applyFilterReplace(multi, 0), -1005);
    multi->destroy();

    // In place only on 16-bit signed frames of 512 x 512.
    EXPECT_EQ(filter.applyFilterReplace(source.get(), 0), -1005);
    EXPECT_EQ(source->width(), 512u);
    FramePtr i16(patternFrame(ZV_FRAMETYPE_I16));
    const double corner = pixel(i16.get(), 511, 511);
    EXPECT_EQ(filter.applyFilterReplace(i16.get(), 0), 0);
    EXPECT_EQ(i16->width(), 514u);
    EXPECT_EQ(i16->height(), 512u);
    EXPECT_EQ(pixel(i16.get(), 511, 513), corner);
    EXPECT_EQ(pixel(i16.get(), 0, 256), 0);
    FramePtr smallI16(patternFrame(ZV_FRAMETYPE_I16, 256));
    EXPECT_EQ(filter.applyFilterReplace(smallI16.get(), 0), -1005);
    EXPECT_EQ(smallI16->width(), 256u);

    // New instances share the offsets.
    std::unique_ptr<zv::IDataFilter, void (*)(zv::IDataFilter*)> twin(filter.createNewInstance(),
                                                                       [](zv::IDataFilter* f) { f->destroy(); });
    offsets->set({0, 0, 3, 0, 0, 3, 3, 3});
    zv::IData* twinOut = twin->applyFilter(source.get(), 0);
    ASSERT_NE(twinOut, nullptr);
    EXPECT_EQ(twinOut->asIMpxFrame(0)->width(), 515u);
    twinOut->destroy();
}
