// The operations every family shares: masks, test bits, thresholds, image order through a
// chip layout, spacing patterns, range checks and the one write per change.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/mpxframe.h"
#include "databuff.h"
#include "../idledev.h"
#include "devices/devmpx.h"
#include "pixcfg_test_util.h"
#include "zverrors.h"

using namespace pixtest;

namespace {

// Builds pixel configurations through the Family factories and drives them by way of IMpxPixCfg,
// then checks both the interface's answers and the raw record bytes behind them. A fake owner
// takes the device's place: it counts writes, keeps the bytes it was given and collects errors, so
// a test can tell a refused call from one that changed something. A pixel has two addresses, its
// index in the image and its index in the records, which run chip after chip in blocks of 256 x
// 256 = 65536; a layout translates between them. Configurations are given pointers to their owner
// and layout, so the tests declare those first and they are destroyed last.
constexpr uint32_t kChip = 65536;

// A pixel device as far as frames need one: a layout to convert through.
struct FrameDev : zv::DevMpx, IdleIDev {
    // The chip count is derived from the layout rather than passed in, so the two cannot disagree.
    explicit FrameDev(const zv::MultiChipLayout& layout)
    {
        chipsLayout = layout;
        chipCnt = layout.chipCount();
    }
    zv::IMpxPixCfg* pixCfg() override { return nullptr; }
    zv::IDev* idev() override { return this; }
    // The qualified name matters: an unqualified call would resolve to this override and recurse
    // without end.
    int defaultConfigFileNameString(zv::IString* path) override { return IdleIDev::defaultConfigFileNameString(path); }
    int restartDevice() override { return 0; }
    int deviceType() override { return 3; }
    int deviceInfo(zv::_DevInfo*) override { return 0; }
    bool isBusy() override { return false; }
    int registerEvent(const char*, void (*)(long, long), long) override { return 0; }
    int unregisterEvent(const char*, void (*)(long, long), long) override { return 0; }
    int registerLogEvent(void (*)(uint32_t, const char*, long), long) override { return 0; }
    int unregisterLogEvent(void (*)(uint32_t, const char*, long), long) override { return 0; }
    int fullNameStr(zv::IString* name) override
    {
        name->set("frame device");
        return 0;
    }
};

// Lets unique_ptr hand a frame back through destroy() instead of deleting it through the interface
// pointer. unique_ptr calls this only for a non-null frame.
struct FrameRelease {
    void operator()(zv::IMpxFrame* frame) const { frame->destroy(); }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, FrameRelease>;

// A frame of width x height pixels of the type, every pixel equal to value.
FramePtr makeFrame(uint32_t width, uint32_t height, uint8_t type, double value = 0)
{
    FramePtr frame(new zv::MpxFrame(1));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a frame.
    EXPECT_EQ(frame->init(width, height, type), 0);
    for (uint64_t i = 0; i < frame->size(); ++i) {
        // The accessor has to match the type the frame was initialised with. Types without a case
        // of their own end in the default branch and are filled as double.
        switch (type) {
        case ZV_FRAMETYPE_I16: frame->dataI16()[i] = static_cast<int16_t>(value); break;
        case ZV_FRAMETYPE_U32: frame->dataU32()[i] = static_cast<uint32_t>(value); break;
        case ZV_FRAMETYPE_U64: frame->dataU64()[i] = static_cast<uint64_t>(value); break;
        default: frame->dataDouble()[i] = value; break;
        }
    }
    return frame;
}

// One chip of the given family, owned by owner, with a one-chip layout.
struct OneChip {
    // Members are initialised in the order they are declared, not in the order of this list. The
    // owner and the layout must stay above cfg: it takes pointers to both while it is being made,
    // and it is destroyed before them.
    explicit OneChip(const Family& f) : layout(makeLayout(1, 1)), cfg(f.make(&owner, chipIds(1), 256, 256, layout.get()))
    {
    }
    FakeOwner owner;
    std::unique_ptr<zv::MultiChipLayout> layout;
    CfgPtr cfg;
};

} // namespace

TEST(PixCfgTemplate, FreshConfigurationOfEveryFamily)
{
    // Mean threshold of an untouched configuration, one entry per family in the order of
    // families(). A new family needs an entry here too, or the index runs past the end.
    const double freshThl[] = {15, 7, 15, 0, 0};
    int index = 0;
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        OneChip one(f);
        zv::IMpxPixCfg* cfg = one.cfg.get();
        EXPECT_EQ(cfg->pixCfgType(), f.type);
        EXPECT_EQ(cfg->maxThl(), f.maxThl);
        EXPECT_EQ(cfg->size(), 65536u);
        EXPECT_EQ(cfg->byteSize(), 65536u * f.bytesPerPixel);
        EXPECT_EQ(cfg->width(), 256u);
        EXPECT_EQ(cfg->height(), 256u);
        EXPECT_EQ(cfg->maskedCount(), 0u);
        EXPECT_EQ(cfg->testBitOnCount(), 0u);
        EXPECT_DOUBLE_EQ(cfg->averageThl(), freshThl[index++]);
        EXPECT_TRUE(f.hasDefault(cfg));
        EXPECT_EQ(cfg->rawConst()[0], f.freshLow);
        // The first byte of the last record. Stepping back by one whole record instead of one byte
        // keeps this right for records of two bytes.
        EXPECT_EQ(cfg->rawConst()[cfg->byteSize() - f.bytesPerPixel], f.freshLow);
        // Filling the first records reaches no device: the owner is set last.
        EXPECT_EQ(one.owner.writes, 0);

        unsigned char* data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(cfg->pixCfgData(&data, &size), 0);
        // The caller gets a pointer to the live records, not a copy, so writing through it changes
        // the configuration.
        EXPECT_EQ(data, cfg->raw());
        EXPECT_EQ(size, cfg->byteSize());
        data = nullptr;
        // Both outputs are required. With one missing the call fails before it fills in the other,
        // which is why data is still null afterwards.
        EXPECT_EQ(cfg->pixCfgData(&data, nullptr), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(cfg->pixCfgData(nullptr, &size), ZV_ERR_INVALID_ARG);
    }
}

// The first three families store a masked pixel as bit 0 clear, the last two as bit 0 set. The
// interface hides this: isMasked and the matrices give the same answer for either polarity.
TEST(PixCfgTemplate, MaskPolarityFollowsTheFamily)
{
    struct Case {
        size_t family;
        uint8_t maskedBit0;
    };
    const auto all = families();
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 1}, Case{4, 1}}) {
        const Family& f = all[c.family];
        SCOPED_TRACE(f.name);
        OneChip one(f);
        const uint32_t p = 300;
        ASSERT_EQ(one.cfg->mask(p, true), 0);
        // A record starts at pixel index times bytes per pixel, and its mask bit lies in the first
        // byte. For a two-byte family pixel 300 starts at byte 600.
        EXPECT_EQ(one.cfg->rawConst()[p * f.bytesPerPixel] & 1, c.maskedBit0);
        EXPECT_TRUE(one.cfg->isMasked(p));
        zv::DataBuff<uint8_t> matrix;
        ASSERT_EQ(one.cfg->maskMatrix(&matrix, false), 0);
        ASSERT_EQ(matrix.size(), 65536u);
        // In a mask matrix 0 stands for masked and 1 for counting, whatever the polarity in the
        // record.
        EXPECT_EQ(matrix.data()[p], 0);
        EXPECT_EQ(matrix.data()[p + 1], 1);
        EXPECT_EQ(std::count(matrix.data(), matrix.data() + matrix.size(), 1), 65535);

        ASSERT_EQ(one.cfg->setTestBit(p, true), 0);
        // The test bit follows the same polarity as the mask bit, so one expected value serves
        // both. Its place differs: bit 5 for the TPX3 type, whose threshold field covers bit 1,
        // and bit 1 for the others.
        EXPECT_EQ((one.cfg->rawConst()[p * f.bytesPerPixel] >> (f.type == ZV_PIXCFG_TPX3 ? 5 : 1)) & 1, c.maskedBit0);
        EXPECT_TRUE(one.cfg->isTestBitOn(p));
        EXPECT_EQ(one.cfg->testBitOnCount(), 1u);
    }
}

TEST(PixCfgTemplate, MatrixInputRules)
{
    OneChip one(families()[0]);
    zv::IMpxPixCfg* cfg = one.cfg.get();
    std::vector<uint8_t> bytes(65536, 1);
    // 0, 2 and 255 sit among ones to show where the two matrix setters draw the line: they read
    // the same byte 2 differently.
    bytes[5] = 0;
    bytes[6] = 2;
    bytes[7] = 255;

    // Mask: only 0 masks.
    ASSERT_EQ(cfg->setMaskMatrix(bytes.data(), false), 0);
    EXPECT_TRUE(cfg->isMasked(5));
    EXPECT_FALSE(cfg->isMasked(6));
    EXPECT_FALSE(cfg->isMasked(7));
    EXPECT_EQ(cfg->maskedCount(), 1u);

    // Test-bit matrix: only 1 turns the bit on.
    ASSERT_EQ(cfg->setTestBitMatrix(bytes.data(), false), 0);
    EXPECT_FALSE(cfg->isTestBitOn(5));
    EXPECT_FALSE(cfg->isTestBitOn(6));
    EXPECT_FALSE(cfg->isTestBitOn(7));
    EXPECT_TRUE(cfg->isTestBitOn(8));

    // The bulk kind takes any non-zero byte as on and writes nothing but test bits.
    cfg->setThl(6, 3);
    const std::vector<uint8_t> before = recordsOf(cfg);
    std::vector<uint8_t> tests(65536, 0);
    tests[6] = 2;
    tests[7] = 255;
    families()[0].setBits(cfg, ZV_PIXCFG_TEST, tests.data());
    EXPECT_TRUE(cfg->isTestBitOn(6));
    EXPECT_TRUE(cfg->isTestBitOn(7));
    EXPECT_EQ(cfg->testBitOnCount(), 2u);
    // 0x02 is the test bit of this family. With it blanked out, the records before and after the
    // bulk write have to be identical byte for byte.
    const std::vector<uint8_t> after = recordsOf(cfg);
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(after[i] & ~0x02, before[i] & ~0x02) << i;
    EXPECT_EQ(cfg->thl(6), 3);
    EXPECT_TRUE(cfg->isMasked(5));

    // THL matrix keeps the low bits.
    std::vector<uint8_t> thl(65536, 0x13);
    ASSERT_EQ(cfg->setThlMatrix(thl.data(), true), 0);
    EXPECT_EQ(cfg->thl(0), 3);
    zv::DataBuff<uint8_t> chipThl;
    ASSERT_EQ(cfg->thlMatrixChip(&chipThl, 0), 0);
    ASSERT_EQ(chipThl.size(), 65536u);
    EXPECT_EQ(chipThl.data()[100], 3);
}

// A row or column counts as masked, or as having its test bits on, only if that holds for all its
// pixels. One exception turns the answer to false.
TEST(PixCfgTemplate, ColumnAndRowPredicates)
{
    OneChip one(families()[3]);
    zv::IMpxPixCfg* cfg = one.cfg.get();
    ASSERT_EQ(cfg->maskColumn(10, true), 0);
    EXPECT_TRUE(cfg->isMaskedColumn(10));
    EXPECT_TRUE(cfg->isMaskedColumnChip(10, 0));
    // Row 200, column 10: one pixel is freed out of the 256 in the column, which leaves 255
    // masked.
    ASSERT_EQ(cfg->mask(200 * 256 + 10, false), 0);
    EXPECT_FALSE(cfg->isMaskedColumn(10));
    EXPECT_FALSE(cfg->isMaskedColumnChip(10, 0));
    EXPECT_EQ(cfg->maskedCount(), 255u);

    ASSERT_EQ(cfg->setTestBitRow(4, true), 0);
    EXPECT_TRUE(cfg->isTestBitOnRow(4));
    EXPECT_TRUE(cfg->isTestBitOnRowChip(4, 0));
    EXPECT_FALSE(cfg->isTestBitOnRow(5));
    // The chip setter and the image predicate meet on the same record, as a single unrotated chip
    // has equal image and chip indices.
    ASSERT_EQ(cfg->setTestBitChip(4 * 256 + 9, 0, false), 0);
    EXPECT_FALSE(cfg->isTestBitOnRow(4));

    // A copy has no layout: rows are read straight from the records.
    CfgPtr copy = families()[3].copy(cfg);
    ASSERT_EQ(copy->maskRow(7, true), 0);
    EXPECT_TRUE(copy->isMaskedRow(7));
    EXPECT_TRUE(copy->isMaskedRowChip(7, 0));
    EXPECT_FALSE(copy->isMaskedRow(8));
    // Column 10 came over from the source with 255 masked pixels, the free one being in row 200.
    // Row 7 adds 256 and shares one with the column, so 510 are masked.
    EXPECT_EQ(copy->maskedCountChip(0), 255u + 256u - 1u); // row 7 crosses column 10

    // No pixels in the column: nothing counts in it.
    CfgPtr flat = families()[3].make(nullptr, chipIds(1), 256, 0, nullptr);
    EXPECT_TRUE(flat->isMaskedColumn(0));
}

// Chip calls address records through the chip index alone, so they hit one contiguous block of
// 65536 records wherever the layout places that chip. Image calls may spread over several blocks.
TEST(PixCfgTemplate, ChipShapesOnAQuadStayInsideTheirChip)
{
    auto layout = makeLayout(2, 2, {0, 1, 3, 2});
    FakeOwner owner;
    CfgPtr cfg = families()[0].make(&owner, chipIds(4), 512, 512, layout.get());
    const std::vector<uint8_t> fresh = recordsOf(cfg.get());

    // Lists the masked records in ascending order. Using the byte index as the record index, and a
    // clear bit 0 as masked, holds for this family with its one-byte, active-low records.
    auto maskedRecords = [&] {
        std::vector<uint32_t> masked;
        for (uint32_t i = 0; i < cfg->byteSize(); ++i)
            if ((cfg->rawConst()[i] & 1) == 0)
                masked.push_back(i);
        return masked;
    };

    // The last row of the last chip: a wrong chip offset or row stride would leave the block or
    // run past the end of the records.
    ASSERT_EQ(cfg->maskRowChip(255, 3, true), 0);
    std::vector<uint32_t> masked = maskedRecords();
    ASSERT_EQ(masked.size(), 256u);
    EXPECT_EQ(masked.front(), 3 * kChip + 255 * 256);
    EXPECT_EQ(masked.back(), 4 * kChip - 1);

    // Clears the previous shape, so that the next list holds one shape only.
    ASSERT_EQ(cfg->maskAll(false), 0);
    ASSERT_EQ(cfg->maskColumnChip(0, 1, true), 0);
    masked = maskedRecords();
    ASSERT_EQ(masked.size(), 256u);
    for (uint32_t r = 0; r < 256; ++r)
        EXPECT_EQ(masked[r], kChip + r * 256);

    ASSERT_EQ(cfg->maskAll(false), 0);
    ASSERT_EQ(cfg->maskRow(0, true), 0);
    masked = maskedRecords();
    ASSERT_EQ(masked.size(), 512u);
    // Image row 0 is chip row 0 of the chips at positions 0 and 1.
    EXPECT_EQ(masked.front(), 0u);
    EXPECT_EQ(masked.back(), kChip + 255);
    EXPECT_EQ(cfg->maskedCountChip(0), 256u);
    EXPECT_EQ(cfg->maskedCountChip(1), 256u);
    EXPECT_EQ(cfg->maskedCountChip(2), 0u);
    EXPECT_EQ(cfg->width(), 512u);
    EXPECT_EQ(cfg->height(), 512u);
}

// Turning the chips makes image order and record order differ inside a chip as well as between
// chips, so a conversion applied twice, left out or run backwards shows up.
TEST(PixCfgTemplate, ImageOrderThroughARotatedQuad)
{
    // Chip c at position c, turned by c quarter turns clockwise.
    auto layout = makeLayout(2, 2, {0, 1, 2, 3}, {0, 1, 2, 3});
    FakeOwner owner;
    const Family f = families()[3];
    CfgPtr cfg = f.make(&owner, chipIds(4), 512, 512, layout.get());

    // Corners worked out by hand from the rotations: image pixel -> record.
    struct Corner {
        uint32_t x, y, record;
    };
    // Chip 1 is turned a quarter clockwise, so its first row runs down the right edge of its
    // square. Image pixel (511, 0) is therefore its record 0, and the top left corner (256, 0)
    // shows the start of its last row, 255 * 256. Chip 2, turned by half, shows its last record,
    // 65535, at its top left.
    for (const Corner& c : {Corner{0, 0, 0}, Corner{255, 255, 65535}, Corner{256, 0, kChip + 255 * 256},
                            Corner{511, 0, kChip}, Corner{256, 255, kChip + 65535}, Corner{0, 256, 2 * kChip + 65535},
                            Corner{255, 256, 2 * kChip + 255 * 256}, Corner{256, 256, 3 * kChip + 255},
                            Corner{256, 511, 3 * kChip}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        ASSERT_EQ(cfg->maskAll(false), 0);
        ASSERT_EQ(cfg->mask(c.y * 512 + c.x, true), 0);
        EXPECT_EQ(cfg->rawConst()[c.record], 1);
        EXPECT_EQ(cfg->maskedCount(), 1u);
        // The record index splits into chip and pixel: 3 * 65536 + 255 is pixel 255 of chip 3.
        EXPECT_TRUE(cfg->isMaskedChip(c.record % kChip, static_cast<int32_t>(c.record / kChip)));
        EXPECT_TRUE(cfg->isMasked(c.y * 512 + c.x));
    }

    // The whole matrix agrees with the layout's own conversion of the records.
    std::vector<uint8_t> records(4 * kChip);
    // A pattern that varies along both axes, cut to the six bits this family uses: mask, four
    // threshold bits and test bit. Image pixel 257 gets (1799 + 1) & 0x3F = 8, which is threshold
    // 4 with mask and test bit clear.
    for (uint32_t i = 0; i < records.size(); ++i)
        records[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0x3F);
    f.setBits(cfg.get(), ZV_PIXCFG_ALL, records.data()); // image order in: scrambles as the layout says
    std::vector<uint8_t> image(4 * kChip);
    f.getBits(cfg.get(), ZV_PIXCFG_ALL, image.data());
    EXPECT_EQ(image, records);

    std::vector<uint16_t> wide(records.begin(), records.end()), imageWide(records.size());
    std::vector<uint16_t> recordsWide(cfg->rawConst(), cfg->rawConst() + cfg->byteSize());
    // Takes the raw records back to image order without the configuration's own reader. The round
    // trip through setBits and getBits would still pass if both made the same mistake; this
    // comparison would not.
    ASSERT_EQ(layout->convertFromChipByChip(recordsWide.data(), imageWide.data(), 4 * kChip, 2), 0);
    EXPECT_EQ(imageWide, wide);

    zv::DataBuff<uint8_t> thlImage, thlRecords;
    // The flag selects the order of the result: false gives image order, true gives the records as
    // they lie in memory.
    ASSERT_EQ(cfg->thlMatrix(&thlImage, false), 0);
    ASSERT_EQ(cfg->thlMatrix(&thlRecords, true), 0);
    for (uint32_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(thlImage.data()[i], (records[i] >> 1) & 0x0F) << i;
        ASSERT_EQ(thlRecords.data()[i], (cfg->rawConst()[i] >> 1) & 0x0F) << i;
    }

    // Writing back the image matrix gives the same records.
    const std::vector<uint8_t> before = recordsOf(cfg.get());
    // Wipes the thresholds first, so that equal records afterwards prove the matrix was written.
    // Mask and test bits stay as they were and are compared too.
    ASSERT_EQ(cfg->setThlAll(0), 0);
    ASSERT_EQ(cfg->setThlMatrix(thlImage.data(), false), 0);
    EXPECT_EQ(recordsOf(cfg.get()), before);
}

// A rectangle is checked as a whole before any pixel is touched, so a refused one leaves the
// records and the write count alone.
TEST(PixCfgTemplate, Rectangles)
{
    OneChip one(families()[0]);
    zv::IMpxPixCfg* cfg = one.cfg.get();
    const std::vector<uint8_t> fresh = recordsOf(cfg);

    // Empty: nothing touched, still one write.
    EXPECT_EQ(cfg->maskRect(10, 10, 0, 5, true), 0);
    EXPECT_EQ(cfg->setThlRect(10, 10, 5, 0, 1), 0);
    // One write for each of the two empty rectangles: an empty change still counts as a change.
    EXPECT_EQ(one.owner.writes, 2);
    EXPECT_EQ(recordsOf(cfg), fresh);

    // An end beyond 32 bits lies outside the matrix, however small it would wrap to.
    struct Wrap {
        uint32_t x, y, width, height;
    };
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10 and 0xFFFFFFFF + 2 wraps to 1, both of which
    // would pass a comparison with 256. The end has to be computed in a wider type or compared
    // without adding.
    for (const Wrap& w : {Wrap{0xFFFFFFF0u, 1, 0x20, 1}, Wrap{0xFFFFFFFFu, 0, 2, 1}, Wrap{0, 0xFFFFFFFFu, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << w.x << "," << w.y << " " << w.width << "x" << w.height);
        EXPECT_EQ(cfg->maskRect(w.x, w.y, w.width, w.height, true), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(cfg->setTestBitRect(w.x, w.y, w.width, w.height, true), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(cfg->setThlRect(w.x, w.y, w.width, w.height, 3), ZV_ERR_INVALID_ARG);
    }
    EXPECT_EQ(recordsOf(cfg), fresh);
    // The message comes from the last call of the loop and shows the start and size as they were
    // passed, not a wrapped end.
    EXPECT_EQ(one.owner.lastError(), "Rectangle (0, 4294967295, 1 x 2) lies outside the matrix (256 x 256)");

    // Covers columns 10 to 12 and rows 20 to 21; the end is exclusive. The checks below take two
    // opposite corners and the first pixels outside.
    ASSERT_EQ(cfg->maskRect(10, 20, 3, 2, true), 0);
    EXPECT_EQ(cfg->maskedCount(), 6u);
    EXPECT_TRUE(cfg->isMasked(20 * 256 + 10));
    EXPECT_TRUE(cfg->isMasked(21 * 256 + 12));
    EXPECT_FALSE(cfg->isMasked(21 * 256 + 13));
    EXPECT_FALSE(cfg->isMasked(22 * 256 + 10));

    // Reaching past the image is refused before anything is written.
    const int writes = one.owner.writes;
    // 250 + 10 = 260 is past the 256 columns, and in the next call 255 + 2 = 257 is past the rows.
    // The part that would fit is not applied.
    EXPECT_EQ(cfg->maskRect(250, 0, 10, 1, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(cfg->setThlRect(0, 255, 1, 2, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(one.owner.writes, writes);
    EXPECT_EQ(cfg->maskedCount(), 6u);
    EXPECT_EQ(one.owner.lastError(), "Rectangle (0, 255, 1 x 2) lies outside the matrix (256 x 256)");
}

TEST(PixCfgTemplate, ThresholdFieldsOfEveryFamily)
{
    struct Case {
        uint8_t fieldBits; // the THL field in the record's first byte
        uint8_t from17;    // what setThl(p, 17) stores
    };
    // One entry per family in the order of families(). 17 is 10001 in binary: fields of three or
    // four bits keep 1, fields of five bits keep 17.
    const Case cases[] = {{0x3C, 1}, {0x1C, 1}, {0xF8, 17}, {0x1E, 1}, {0x7C, 17}};
    const auto all = families();
    for (size_t i = 0; i < all.size(); ++i) {
        const Family& f = all[i];
        SCOPED_TRACE(f.name);
        OneChip one(f);
        zv::IMpxPixCfg* cfg = one.cfg.get();
        std::vector<uint8_t> zeros(cfg->byteSize(), 0);
        // With all record bits cleared, the byte read back after setThl holds the threshold field
        // and nothing else.
        f.setBits(cfg, ZV_PIXCFG_ALL, zeros.data());
        // 0xFF fills the field whatever its width, so the raw byte shows exactly which bits belong
        // to it.
        ASSERT_EQ(cfg->setThl(9, 0xFF), 0);
        EXPECT_EQ(cfg->rawConst()[9 * f.bytesPerPixel], cases[i].fieldBits);
        EXPECT_EQ(cfg->thl(9), f.maxThl);
        ASSERT_EQ(cfg->setThl(9, 17), 0);
        EXPECT_EQ(cfg->thl(9), cases[i].from17);
        EXPECT_EQ(cfg->thlChip(9, 0), cases[i].from17);
        // Nothing but the field changed.
        EXPECT_EQ(cfg->rawConst()[9 * f.bytesPerPixel] & ~cases[i].fieldBits, 0);
        // The threshold lies entirely in the first byte, so the second byte of a wide record has
        // to stay zero.
        if (f.bytesPerPixel == 2) {
            EXPECT_EQ(cfg->rawConst()[9 * 2 + 1], 0);
        }
    }
}

// The mean over the matrix weighs all pixels alike: 65536 pixels at 15 and as many at 0 give 7.5.
TEST(PixCfgTemplate, Averages)
{
    auto layout = makeLayout(2, 1);
    CfgPtr cfg = families()[3].make(nullptr, chipIds(2), 512, 256, layout.get());
    ASSERT_EQ(cfg->setThlAllChip(0, 15), 0);
    EXPECT_DOUBLE_EQ(cfg->averageThlChip(0), 15.0);
    EXPECT_DOUBLE_EQ(cfg->averageThlChip(1), 0.0);
    EXPECT_DOUBLE_EQ(cfg->averageThl(), 7.5);

    // A copy of nothing has no pixels and no mean.
    CfgPtr empty = families()[3].copy(nullptr);
    EXPECT_EQ(empty->size(), 0u);
    // Zero pixels have to be caught before the division, since 0 / 0 would give NaN.
    EXPECT_DOUBLE_EQ(empty->averageThl(), 0.0);
}

// A step past either end stops at 0 or 15, and maskOut masks the pixel only when the step was cut
// short. From 14, a step of 3 wants 17, stores 15 and masks; a step of 1 lands on 15 exactly and
// leaves the pixel counting.
TEST(PixCfgTemplate, ThresholdIncrementsClampAndMaskOnRequest)
{
    struct Case {
        uint8_t start;
        int32_t inc;
        bool maskOut;
        uint8_t thl;
        bool masked;
    };
    // The case with 0x7FFFFFFF guards the addition itself: 5 plus that step does not fit in 32
    // signed bits, so the sum must be formed in a wider type or checked beforehand.
    const Case cases[] = {
        {14, 3, false, 15, false}, {14, 3, true, 15, true}, {14, 1, true, 15, false},
        {2, -5, false, 0, false},  {2, -5, true, 0, true},  {5, 0x7FFFFFFF, true, 15, true},
        {5, -2, true, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.inc));
        OneChip one(families()[0]);
        zv::IMpxPixCfg* cfg = one.cfg.get();
        ASSERT_EQ(cfg->setThlAll(c.start), 0);
        ASSERT_EQ(cfg->incThlColumn(40, c.inc, c.maskOut), 0);
        EXPECT_EQ(cfg->thl(7 * 256 + 40), c.thl);
        EXPECT_EQ(cfg->thl(7 * 256 + 41), c.start);
        EXPECT_EQ(cfg->isMasked(7 * 256 + 40), c.masked);
        EXPECT_EQ(cfg->maskedCount(), c.masked ? 256u : 0u);

        // Row 3 crosses column 40, where the step has now been applied twice. The pixel checked
        // next lies in column 100, which has seen it once.
        ASSERT_EQ(cfg->incThlRow(3, c.inc, c.maskOut), 0);
        EXPECT_EQ(cfg->thl(3 * 256 + 100), c.thl);
        // One write each for setThlAll, the column and the row.
        EXPECT_EQ(one.owner.writes, 3);
    }
}

// The comparison is strict: a pixel moves only if its frame value is greater than the limit. The
// limit is 100 in all types and the step is -2 from threshold 1, so the one pixel above it clamps
// to 0 and is masked.
TEST(PixCfgTemplate, CountingOverRaisesOrLowersByTheFrame)
{
    struct Case {
        uint8_t type;
        const char* name;
    };
    for (const Case& c : {Case{ZV_FRAMETYPE_I16, "i16"}, Case{ZV_FRAMETYPE_U32, "u32"}, Case{ZV_FRAMETYPE_DOUBLE, "double"}}) {
        SCOPED_TRACE(c.name);
        OneChip one(families()[3]);
        zv::IMpxPixCfg* cfg = one.cfg.get();
        ASSERT_EQ(cfg->setThlAll(1), 0);
        FramePtr frame = makeFrame(256, 256, c.type, 3);
        const uint32_t above = 1000, equal = 1001, below = 1002;
        switch (c.type) {
        case ZV_FRAMETYPE_I16:
            frame->dataI16()[above] = 101, frame->dataI16()[equal] = 100, frame->dataI16()[below] = -5;
            break;
        case ZV_FRAMETYPE_U32:
            frame->dataU32()[above] = 101, frame->dataU32()[equal] = 100, frame->dataU32()[below] = 99;
            break;
        default:
            // 100.5 shows that the fraction is not cut off before comparing. 0.0 / 0.0 is NaN, for
            // which any greater-than comparison is false, so that pixel keeps its threshold.
            frame->dataDouble()[above] = 100.5, frame->dataDouble()[equal] = 100, frame->dataDouble()[below] = 0.0 / 0.0;
            break;
        }
        ASSERT_EQ(cfg->incThlCountingOver(frame.get(), 100, -2, true), 0);
        EXPECT_EQ(cfg->thl(above), 0);
        EXPECT_TRUE(cfg->isMasked(above));
        EXPECT_EQ(cfg->thl(equal), 1);
        EXPECT_EQ(cfg->thl(below), 1);
        EXPECT_EQ(cfg->maskedCount(), 1u);
        EXPECT_EQ(one.owner.writes, 2);
    }

    // Another element type: nothing changes and nothing is written.
    OneChip one(families()[3]);
    FramePtr wide = makeFrame(256, 256, ZV_FRAMETYPE_U64, 1000);
    const std::vector<uint8_t> before = recordsOf(one.cfg.get());
    // An unsupported element type is not an error: the call returns 0 but skips even the write.
    // The pixels hold 1000, far above the limit, so a comparison would have changed them.
    EXPECT_EQ(one.cfg->incThlCountingOver(wide.get(), 1, 1, true), 0);
    EXPECT_EQ(recordsOf(one.cfg.get()), before);
    EXPECT_EQ(one.owner.writes, 0);

    EXPECT_EQ(one.cfg->incThlCountingOver(nullptr, 1, 1, true), ZV_ERR_INVALID_ARG);

    // A frame with fewer values than pixels is read only as far as it goes.
    FramePtr small = makeFrame(16, 16, ZV_FRAMETYPE_U32, 50);
    ASSERT_EQ(one.cfg->incThlCountingOver(small.get(), 10, 4, false), 0);
    EXPECT_EQ(one.cfg->thl(255), 4);
    EXPECT_EQ(one.cfg->thl(256), 0);
}

// Checks that a device frame and the configuration are brought to the same order before they are
// compared. Swapped and turned chips make a mismatch land the increase on the wrong pixels.
TEST(PixCfgTemplate, CountingOverMatchesDeviceFramesRecordByRecord)
{
    auto layout = makeLayout(2, 2, {2, 0, 3, 1}, {1, 0, 3, 2});
    // Declared ahead of the configuration, which uses the device's layout, and of the frame, which
    // is tied to the device. Both are destroyed before it.
    FrameDev device(*layout);
    FakeOwner owner;
    CfgPtr cfg = families()[3].make(&owner, chipIds(4), 512, 512, device.multiChipLayout());

    FramePtr frame = makeFrame(512, 512, ZV_FRAMETYPE_U32);
    frame->setDevice(&device);
    // These pixels reach into all four chip positions: 0 lies top left, 511 and (300, 3) top
    // right, (7, 400) bottom left and (511, 511) bottom right.
    const uint32_t hot[] = {0, 511, 3 * 512 + 300, 400 * 512 + 7, 511 * 512 + 511};
    for (uint32_t p : hot)
        frame->dataU32()[p] = 900;
    // Taken before the call, so that a frame left in another order afterwards is noticed.
    std::vector<uint32_t> pixels(frame->dataU32(), frame->dataU32() + frame->size());

    ASSERT_EQ(cfg->incThlCountingOver(frame.get(), 500, 5, false), 0);
    EXPECT_EQ(owner.writes, 1);
    for (uint32_t p : hot)
        EXPECT_EQ(cfg->thl(p), 5) << p;
    // Five pixels at 5 add up to 25 and the rest is 0, so no pixel beyond the five was raised.
    EXPECT_DOUBLE_EQ(cfg->averageThl(), 25.0 / (4 * kChip));
    // The frame is back in image order with its values.
    EXPECT_EQ(frame->width(), 512u);
    EXPECT_EQ(frame->height(), 512u);
    EXPECT_EQ(std::vector<uint32_t>(frame->dataU32(), frame->dataU32() + frame->size()), pixels);
}

// Spacing n with sub-index s keeps the pixels whose column is s % n and whose row is s / n, each
// repeated every n pixels, and masks the rest. The first pattern saves the records, and spacing 0
// puts them back.
TEST(PixCfgTemplate, SpacingPatternsAndTheirRestore)
{
    OneChip one(families()[0]);
    zv::IMpxPixCfg* cfg = one.cfg.get();
    ASSERT_EQ(cfg->mask(1 * 256 + 1, true), 0); // a kept pixel that was masked before
    ASSERT_EQ(cfg->setThl(2, 3), 0);
    const std::vector<uint8_t> before = recordsOf(cfg);

    ASSERT_EQ(cfg->setSpacingPixCfg(2, 3), 0);
    // Sub-index 3 at spacing 2 keeps odd columns and odd rows, 128 * 128 = 16384 pixels. The extra
    // one is pixel (1, 1): a pattern adds masks but does not free a pixel that was masked before.
    EXPECT_EQ(cfg->maskedCount(), 65536u - 16384u + 1u);
    EXPECT_FALSE(cfg->isMasked(3 * 256 + 5));
    EXPECT_TRUE(cfg->isMasked(3 * 256 + 4));
    EXPECT_TRUE(cfg->isMasked(2 * 256 + 5));
    EXPECT_EQ(cfg->thl(2), 3); // only mask bits are written

    // A new pattern starts from the configuration before the first one.
    ASSERT_EQ(cfg->setSpacingPixCfg(3, 4), 0);
    // Sub-index 4 at spacing 3 keeps columns and rows 1, 4, up to 253, which is 85 each way and
    // 7225 pixels. Had it been laid over the first pattern, far fewer would be left counting.
    EXPECT_EQ(cfg->maskedCount(), 65536u - 7225u + 1u);
    EXPECT_FALSE(cfg->isMasked(4 * 256 + 253));

    ASSERT_EQ(cfg->setSpacingPixCfg(0, 0), 0);
    EXPECT_EQ(recordsOf(cfg), before);

    // Changes made under a pattern are lost when it ends.
    ASSERT_EQ(cfg->setSpacingPixCfg(2, 0), 0);
    ASSERT_EQ(cfg->mask(0, true), 0);
    // Spacing 1 leaves no gaps, so this also results in the saved records, without the mask just
    // set on pixel 0.
    ASSERT_EQ(cfg->setSpacingPixCfg(1, 0), 0);
    EXPECT_EQ(recordsOf(cfg), before);
    EXPECT_FALSE(cfg->isMasked(0));
    // Two writes for the setup, five for the pattern calls and one for the mask set in between.
    // Ending a pattern writes to the device as well.
    EXPECT_EQ(one.owner.writes, 2 + 5 + 1);

    // A sub-index past spacing^2 only moves the first kept row.
    ASSERT_EQ(cfg->setSpacingPixCfg(2, 9), 0);
    EXPECT_TRUE(cfg->isMaskedRow(0) && cfg->isMaskedRow(1) && cfg->isMaskedRow(3));
    EXPECT_FALSE(cfg->isMaskedRow(4));
    ASSERT_EQ(cfg->setSpacingPixCfg(0, 0), 0);
}

// The pattern is laid out in chip coordinates, so all chips get the same records however they are
// turned. On a chip turned by half, its pixel (1, 1) appears at (254, 254) within its square,
// where a pattern laid over the image would have masked it.
TEST(PixCfgTemplate, SpacingPatternLiesOverEachChip)
{
    auto layout = makeLayout(2, 2, {0, 1, 3, 2}, {0, 1, 2, 3});
    CfgPtr cfg = families()[4].make(nullptr, chipIds(4), 512, 512, layout.get());
    ASSERT_EQ(cfg->setSpacingPixCfg(2, 3), 0);
    for (int32_t chip = 0; chip < 4; ++chip) {
        EXPECT_EQ(cfg->maskedCountChip(chip), 65536u - 16384u);
        EXPECT_FALSE(cfg->isMaskedChip(1 * 256 + 1, chip));
        EXPECT_TRUE(cfg->isMaskedChip(0, chip));
    }
    ASSERT_EQ(cfg->setSpacingPixCfg(0, 0), 0);
    EXPECT_EQ(cfg->maskedCount(), 0u);
}

TEST(PixCfgTemplate, TestPulseSpacingDerivesTestBitsFromMasks)
{
    OneChip one(families()[3]);
    zv::IMpxPixCfg* cfg = one.cfg.get();
    // One pixel is masked with its test bit on and one is counting with it on, which separates the
    // rule about masks from the rule about bits the user set.
    ASSERT_EQ(cfg->mask(10, true), 0);
    ASSERT_EQ(cfg->setTestBit(10, true), 0);  // masked, test on
    ASSERT_EQ(cfg->setTestBit(20, true), 0);  // counting, test on
    const std::vector<uint8_t> before = recordsOf(cfg);
    const int writes = one.owner.writes;

    // Spacing 1 keeps the whole matrix, so test bits go on for all counting pixels. Masked pixel
    // 10 even loses the bit it had, which makes the count 65535.
    ASSERT_EQ(cfg->setTestPulseSpacingPixCfg(1, 0, false), 0);
    EXPECT_EQ(cfg->testBitOnCount(), 65535u);
    EXPECT_FALSE(cfg->isTestBitOn(10));
    ASSERT_EQ(cfg->setTestPulseSpacingPixCfg(0, 0, false), 0);
    EXPECT_EQ(recordsOf(cfg), before);

    // Manual bits: pulses only where the user set them and never into masked pixels.
    ASSERT_EQ(cfg->setTestPulseSpacingPixCfg(1, 0, true), 0);
    EXPECT_EQ(cfg->testBitOnCount(), 1u);
    EXPECT_TRUE(cfg->isTestBitOn(20));
    EXPECT_FALSE(cfg->isTestBitOn(10));

    // With a pattern, only the kept pixels receive pulses.
    ASSERT_EQ(cfg->setTestPulseSpacingPixCfg(4, 0, false), 0);
    EXPECT_EQ(cfg->testBitOnCount(), 64u * 64u);
    EXPECT_TRUE(cfg->isTestBitOn(0));
    EXPECT_FALSE(cfg->isTestBitOn(1));
    ASSERT_EQ(cfg->setTestPulseSpacingPixCfg(0, 0, false), 0);
    EXPECT_EQ(recordsOf(cfg), before);
    // Five calls, five writes, including the two that restore the saved records.
    EXPECT_EQ(one.owner.writes, writes + 5);

    ASSERT_EQ(cfg->setTestBitByMaskBit(true), 0);
    EXPECT_EQ(cfg->testBitOnCount(), 1u);
    ASSERT_EQ(cfg->setTestBitByMaskBit(false), 0);
    EXPECT_EQ(cfg->testBitOnCount(), 65535u);
}

// A refused call returns ZV_ERR_INVALID_ARG, reports exactly one error to the owner and leaves
// records and device alone. The lambdas capture by reference, so cfg, bytes and buff have to
// outlive the table.
TEST(PixCfgTemplate, OutOfRangeIndicesAreRefusedWithoutWriting)
{
    OneChip one(families()[0]);
    zv::IMpxPixCfg* cfg = one.cfg.get();
    std::vector<uint8_t> bytes(65536, 0);
    zv::DataBuff<uint8_t> buff;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // The order counts: the message checks after the loop pick entries 0 and 2 by position. New
    // cases belong at the end.
    const Case cases[] = {
        {"mask pixel", [&] { return cfg->mask(65536, true); }},
        {"mask chip pixel", [&] { return cfg->maskChip(65536, 0, true); }},
        {"mask chip 1", [&] { return cfg->maskChip(0, 1, true); }},
        {"mask chip -1", [&] { return cfg->maskAllChip(-1, true); }},
        {"mask column", [&] { return cfg->maskColumn(256, true); }},
        {"mask row", [&] { return cfg->maskRow(256, true); }},
        {"mask chip column", [&] { return cfg->maskColumnChip(256, 0, true); }},
        {"mask chip row", [&] { return cfg->maskRowChip(0, 1, true); }},
        {"mask matrix null", [&] { return cfg->setMaskMatrix(nullptr, false); }},
        {"mask matrix chip", [&] { return cfg->setMaskMatrixChip(1, bytes.data()); }},
        {"test chip row", [&] { return cfg->setTestBitRowChip(256, 0, true); }},
        {"test column", [&] { return cfg->setTestBitColumn(1000, true); }},
        {"thl chip", [&] { return cfg->setThlChip(0, 5, 3); }},
        {"thl pixel", [&] { return cfg->setThl(0xFFFFFFFFu, 3); }},
        {"thl column chip", [&] { return cfg->setThlColumnChip(300, 0, 3); }},
        {"thl matrix null", [&] { return cfg->setThlMatrix(nullptr, true); }},
        {"inc column", [&] { return cfg->incThlColumn(300, 1, false); }},
        {"inc row", [&] { return cfg->incThlRow(256, 1, false); }},
        {"mask reader null", [&] { return cfg->maskMatrix(nullptr, false); }},
        {"mask reader chip", [&] { return cfg->maskMatrixChip(&buff, 2); }},
        {"thl reader chip", [&] { return cfg->thlMatrixChip(&buff, -3); }},
    };
    const std::vector<uint8_t> before = recordsOf(cfg);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t errors = one.owner.errors.size();
        EXPECT_EQ(c.call(), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(one.owner.errors.size(), errors + 1);
        EXPECT_EQ(one.owner.codes.back(), ZV_ERR_INVALID_ARG);
    }
    EXPECT_EQ(one.owner.writes, 0);
    EXPECT_EQ(recordsOf(cfg), before);
    // Entry 2 comes from the third case, which asks for chip 1 of a configuration whose single
    // chip has index 0.
    EXPECT_EQ(one.owner.errors[2], "Invalid chip index 1 (the configuration has 1 chips)");
    EXPECT_EQ(one.owner.errors[0], "Invalid pixel index 65536 (must be below 65536)");

    // Readers answer as if the pixel were not there.
    EXPECT_FALSE(cfg->isMasked(70000));
    EXPECT_FALSE(cfg->isTestBitOnChip(0, 3));
    EXPECT_EQ(cfg->thl(70000), 0);
    EXPECT_EQ(cfg->thlChip(0, 9), 0);
    EXPECT_EQ(cfg->maskedCountChip(4), 0u);
    EXPECT_DOUBLE_EQ(cfg->averageThlChip(-1), 0.0);
}

TEST(PixCfgTemplate, LayoutLargerThanTheRecordsReachesOnlyExistingRecords)
{
    // One chip's records under a four-chip layout: image pixels of the other chips have no
    // record behind them.
    auto layout = makeLayout(2, 2);
    FakeOwner owner;
    CfgPtr cfg = families()[1].make(&owner, chipIds(1), 256, 256, layout.get());
    // The index is below 65536, yet it is refused. The layout makes the image 512 pixels wide, so
    // 300 falls on a chip whose records do not exist.
    EXPECT_EQ(cfg->mask(300, true), ZV_ERR_INVALID_ARG); // image row 1, chip at position 1
    EXPECT_EQ(cfg->mask(0, true), 0);
    // Unlike a single pixel, a shape skips the pixels without a record and succeeds. Of the 512
    // pixels in the row, 256 have one, and pixel 0 masked above is among them.
    EXPECT_EQ(cfg->maskRow(0, true), 0);
    EXPECT_EQ(cfg->maskedCount(), 256u);

    zv::DataBuff<uint8_t> matrix;
    ASSERT_EQ(cfg->maskMatrix(&matrix, false), 0);
    // Matrices are sized by the records, not by the layout. A caller passes 65536 bytes, so the
    // setters below must not read an entry for each of the layout's 262144 pixels.
    ASSERT_EQ(matrix.size(), 65536u);
    std::vector<uint8_t> all(65536, 0);
    ASSERT_EQ(cfg->setMaskMatrix(all.data(), false), 0);
    ASSERT_EQ(cfg->setThlMatrix(all.data(), false), 0);
    // The bounds of a rectangle come from the layout's image, so 512 x 512 is accepted although
    // the configuration reports 256 x 256 records.
    EXPECT_EQ(cfg->maskRect(0, 0, 512, 512, true), 0);
    // Column 300 has no records at all, so there is no counting pixel in it to make the answer
    // false.
    EXPECT_TRUE(cfg->isMaskedColumn(300));
}

// Runs the modifying calls on a fresh configuration per family. Arguments are chosen to change
// something everywhere: threshold 2 is no family's fresh value, and the step calls pass maskOut,
// so a family already at its limit, such as 15 + 1, still changes its mask bit.
TEST(PixCfgTemplate, EveryChangeWritesToTheDeviceOnce)
{
    auto layout = makeLayout(1, 1);
    std::vector<uint8_t> matrix(65536, 1), zeros(65536, 0);
    // All values are 5, above the limit of 2 used below, so the whole matrix takes the step.
    FramePtr frame = makeFrame(256, 256, ZV_FRAMETYPE_I16, 5);
    struct Case {
        const char* name;
        std::function<int(zv::IMpxPixCfg*)> call;
    };
    const Case cases[] = {
        {"maskAll", [](zv::IMpxPixCfg* c) { return c->maskAll(true); }},
        {"maskAllChip", [](zv::IMpxPixCfg* c) { return c->maskAllChip(0, true); }},
        {"mask", [](zv::IMpxPixCfg* c) { return c->mask(1, true); }},
        {"maskChip", [](zv::IMpxPixCfg* c) { return c->maskChip(1, 0, true); }},
        {"maskColumn", [](zv::IMpxPixCfg* c) { return c->maskColumn(1, true); }},
        {"maskColumnChip", [](zv::IMpxPixCfg* c) { return c->maskColumnChip(1, 0, true); }},
        {"maskRow", [](zv::IMpxPixCfg* c) { return c->maskRow(1, true); }},
        {"maskRowChip", [](zv::IMpxPixCfg* c) { return c->maskRowChip(1, 0, true); }},
        {"maskRect", [](zv::IMpxPixCfg* c) { return c->maskRect(1, 1, 4, 4, true); }},
        {"setMaskMatrix", [&](zv::IMpxPixCfg* c) { return c->setMaskMatrix(zeros.data(), false); }},
        {"setMaskMatrixChip", [&](zv::IMpxPixCfg* c) { return c->setMaskMatrixChip(0, zeros.data()); }},
        {"setTestBitAll", [](zv::IMpxPixCfg* c) { return c->setTestBitAll(true); }},
        {"setTestBitAllChip", [](zv::IMpxPixCfg* c) { return c->setTestBitAllChip(0, true); }},
        {"setTestBit", [](zv::IMpxPixCfg* c) { return c->setTestBit(3, true); }},
        {"setTestBitChip", [](zv::IMpxPixCfg* c) { return c->setTestBitChip(3, 0, true); }},
        {"setTestBitColumn", [](zv::IMpxPixCfg* c) { return c->setTestBitColumn(3, true); }},
        {"setTestBitRow", [](zv::IMpxPixCfg* c) { return c->setTestBitRow(3, true); }},
        {"setTestBitColumnChip", [](zv::IMpxPixCfg* c) { return c->setTestBitColumnChip(3, 0, true); }},
        {"setTestBitRowChip", [](zv::IMpxPixCfg* c) { return c->setTestBitRowChip(3, 0, true); }},
        {"setTestBitRect", [](zv::IMpxPixCfg* c) { return c->setTestBitRect(3, 3, 2, 2, true); }},
        {"setTestBitMatrix", [&](zv::IMpxPixCfg* c) { return c->setTestBitMatrix(matrix.data(), true); }},
        {"setTestBitMatrixChip", [&](zv::IMpxPixCfg* c) { return c->setTestBitMatrixChip(0, matrix.data()); }},
        {"setThlAll", [](zv::IMpxPixCfg* c) { return c->setThlAll(2); }},
        {"setThlAllChip", [](zv::IMpxPixCfg* c) { return c->setThlAllChip(0, 2); }},
        {"setThl", [](zv::IMpxPixCfg* c) { return c->setThl(5, 2); }},
        {"setThlChip", [](zv::IMpxPixCfg* c) { return c->setThlChip(5, 0, 2); }},
        {"setThlRow", [](zv::IMpxPixCfg* c) { return c->setThlRow(5, 2); }},
        {"setThlColumnChip", [](zv::IMpxPixCfg* c) { return c->setThlColumnChip(5, 0, 2); }},
        {"setThlRect", [](zv::IMpxPixCfg* c) { return c->setThlRect(5, 5, 9, 9, 2); }},
        {"incThlColumn", [](zv::IMpxPixCfg* c) { return c->incThlColumn(5, 1, true); }},
        {"incThlRow", [](zv::IMpxPixCfg* c) { return c->incThlRow(5, -1, true); }},
        {"incThlCountingOver", [&](zv::IMpxPixCfg* c) { return c->incThlCountingOver(frame.get(), 2, -1, true); }},
        {"setThlMatrix", [&](zv::IMpxPixCfg* c) { return c->setThlMatrix(matrix.data(), false); }},
        {"setThlMatrixChip", [&](zv::IMpxPixCfg* c) { return c->setThlMatrixChip(0, matrix.data()); }},
        {"setDefault", [](zv::IMpxPixCfg* c) { return c->setDefault(); }},
        {"setSpacingPixCfg", [](zv::IMpxPixCfg* c) { return c->setSpacingPixCfg(2, 1); }},
        {"setTestBitByMaskBit", [](zv::IMpxPixCfg* c) { return c->setTestBitByMaskBit(false); }},
        {"setTestPulseSpacingPixCfg", [](zv::IMpxPixCfg* c) { return c->setTestPulseSpacingPixCfg(3, 2, true); }},
        {"setToDevice", [](zv::IMpxPixCfg* c) { return c->setToDevice(); }},
    };
    for (const Family& f : families()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.name);
            FakeOwner owner;
            CfgPtr cfg = f.make(&owner, chipIds(1), 256, 256, layout.get());
            // Set after the configuration is made, so the failure can only come from the call
            // under test.
            owner.result = -1030; // the device's failure reaches the caller; the change stays
            const std::vector<uint8_t> before = recordsOf(cfg.get());
            EXPECT_EQ(c.call(cfg.get()), -1030);
            EXPECT_EQ(owner.writes, 1);
            EXPECT_EQ(owner.lastCfg, cfg.get());
            // The bytes the owner received equal the final records, so the write comes after the
            // whole change and not part way through it.
            EXPECT_EQ(owner.written, recordsOf(cfg.get()));
            // setToDevice only sends the records, and setDefault on a fresh configuration restores
            // what is already there, so neither has a difference to show.
            if (std::string(c.name) != "setToDevice" && std::string(c.name) != "setDefault") {
                EXPECT_NE(recordsOf(cfg.get()), before);
            }
        }
    }
}
