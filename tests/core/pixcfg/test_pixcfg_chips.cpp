// What each chip class adds: the Timepix modes, the high thresholds of MXR and Medipix3,
// copies, release and layout changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/mpxframe.h"
#include "databuff.h"
#include "settings/SettingsMem.h"
#include "pixcfg_test_util.h"
#include "zverrors.h"

using namespace pixtest;

namespace {

// Pixels of one chip, 256 x 256. With one-byte records it is also the distance between the first
// records of neighbouring chips.
constexpr uint32_t kChip = 65536;

// A concrete configuration together with the owner and layout it points to. Members are built in
// declaration order, so owner and layout must precede cfg; destruction runs backwards, so hold
// releases cfg while both still exist.
template <typename C>
struct Owned {
    Owned(uint32_t chipsWide, uint32_t chipsHigh)
        : layout(makeLayout(chipsWide, chipsHigh)),
          cfg(new C(&owner, chipIds(chipsWide * chipsHigh), chipsWide * 256, chipsHigh * 256, layout.get())),
          hold(pixtest::hold(cfg))
    {
    }
    FakeOwner owner;
    std::unique_ptr<zv::MultiChipLayout> layout;
    C* cfg;
    CfgPtr hold;
};

// Returns the changed positions in ascending order. They are byte offsets, which equal record
// numbers just for the families with one byte per pixel. The configuration must hold at least as
// many bytes as the snapshot.
std::vector<uint32_t> changedRecords(const std::vector<uint8_t>& before, const zv::IMpxPixCfg* cfg)
{
    std::vector<uint32_t> changed;
    for (uint32_t i = 0; i < before.size(); ++i)
        if (before[i] != cfg->rawConst()[i])
            changed.push_back(i);
    return changed;
}

} // namespace

TEST(PixCfgTimepix, ModesAndTheCommonMode)
{
    Owned<zv::Mpx2TpxPixCfg> tpx(1, 1);
    zv::IMpx2TpxPixCfg* cfg = tpx.cfg;
    EXPECT_EQ(cfg->mode(123), ZV_TPXMODE_MEDIPIX);
    EXPECT_EQ(cfg->modeAll(), 0);
    EXPECT_DOUBLE_EQ(cfg->averageMode(), 0.0);
    EXPECT_EQ(cfg->maxMode(), 3);

    ASSERT_EQ(cfg->setModeAll(ZV_TPXMODE_1HIT), 0);
    ASSERT_EQ(cfg->setMode(77, ZV_TPXMODE_TIMEPIX), 0);
    // One pixel of mode 3 among 65535 of mode 2 gives a mean of about 2.00002. The common mode is
    // that mean truncated, hence 2 in the next check.
    EXPECT_DOUBLE_EQ(cfg->averageMode(), (65535.0 * 2 + 3) / 65536);
    EXPECT_EQ(cfg->modeAll(), 2);
    EXPECT_EQ(cfg->mode(77), 3);
    EXPECT_EQ(tpx.cfg->modeChip(77, 0), 3);
    EXPECT_EQ(cfg->thl(77), 15); // the mode leaves the other bits alone
    EXPECT_FALSE(cfg->isMasked(77));

    std::vector<uint8_t> threes(kChip, 3);
    ASSERT_EQ(cfg->setModeMatrix(threes.data(), false), 0);
    EXPECT_EQ(cfg->modeAll(), 2); // the matrix setters leave the common mode
    EXPECT_DOUBLE_EQ(cfg->averageMode(), 3.0);

    // The record keeps the low two bits of 7, which is 3, while the common mode keeps the 7 as
    // given. The fresh byte 0x3F with both top bits set becomes 0xFF.
    ASSERT_EQ(cfg->setModeAll(7), 0);
    EXPECT_EQ(cfg->modeAll(), 7);
    EXPECT_EQ(cfg->mode(0), 3);
    EXPECT_EQ(cfg->rawConst()[0], 0xFF);

    // An empty rectangle writes no record but recomputes the common mode and writes once.
    const int writes = tpx.owner.writes;
    const std::vector<uint8_t> before = recordsOf(cfg);
    ASSERT_EQ(cfg->setModeRect(4, 4, 10, 0, 1), 0);
    EXPECT_EQ(recordsOf(cfg), before);
    EXPECT_EQ(cfg->modeAll(), 3);
    EXPECT_EQ(tpx.owner.writes, writes + 1);

    // Covers columns 4 to 13 of rows 4 and 5, 20 pixels in all. Column 13 is therefore the last
    // one changed and column 14 the first left at 3.
    ASSERT_EQ(cfg->setModeRect(4, 4, 10, 2, ZV_TPXMODE_TOT), 0);
    EXPECT_EQ(cfg->mode(5 * 256 + 13), 1);
    EXPECT_EQ(cfg->mode(5 * 256 + 14), 3);
    EXPECT_EQ(cfg->modeAll(), 2); // (65516 * 3 + 20) / 65536 truncated

    zv::DataBuff<uint8_t> modes;
    ASSERT_EQ(cfg->modeMatrix(&modes, false), 0);
    ASSERT_EQ(modes.size(), kChip);
    EXPECT_EQ(modes.data()[4 * 256 + 4], 1);
    ASSERT_EQ(cfg->modeMatrixChip(&modes, 0), 0);
    EXPECT_EQ(modes.data()[4 * 256 + 3], 3);
    // Indices count from zero, so chip 1, pixel 65536 and column 256 are each the first value out
    // of range on a single chip.
    EXPECT_EQ(cfg->modeMatrixChip(&modes, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(cfg->setMode(kChip, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(cfg->setModeColumn(256, 1), ZV_ERR_INVALID_ARG);
}

TEST(PixCfgTimepix, ModeShapesOnAQuad)
{
    Owned<zv::Mpx2TpxPixCfg> tpx(2, 2);
    zv::IMpx2TpxPixCfg* cfg = tpx.cfg;
    std::vector<uint8_t> before = recordsOf(cfg);
    // Records are stored chip after chip, not by image row. Row 255 of chip 3 is thus one unbroken
    // run, from 3 * 65536 + 65280 = 261888 to 262143, the end of the data.
    ASSERT_EQ(cfg->setModeRowChip(255, 3, 1), 0);
    std::vector<uint32_t> changed = changedRecords(before, cfg);
    ASSERT_EQ(changed.size(), 256u);
    EXPECT_EQ(changed.front(), 3 * kChip + 255 * 256);
    EXPECT_EQ(changed.back(), 4 * kChip - 1);

    before = recordsOf(cfg);
    // A column of chip 1 is spread out instead: one record every 256, starting at 65536.
    ASSERT_EQ(cfg->setModeColumnChip(0, 1, 2), 0);
    changed = changedRecords(before, cfg);
    ASSERT_EQ(changed.size(), 256u);
    for (uint32_t r = 0; r < 256; ++r)
        EXPECT_EQ(changed[r], kChip + r * 256);

    ASSERT_EQ(tpx.cfg->setModeAllChip(2, 3), 0);
    EXPECT_DOUBLE_EQ(cfg->averageModeChip(2), 3.0);
    // Chip 3 still has just the row set above: 256 pixels of mode 1 among 65536 give 1/256.
    // Filling chip 2 did not touch it.
    EXPECT_DOUBLE_EQ(cfg->averageModeChip(3), 1.0 / 256);
    ASSERT_EQ(tpx.cfg->setModeChip(0, 0, 3), 0);
    std::vector<uint8_t> ones(kChip, 1);
    // The chip matrix replaces the whole chip, including the pixel just set to 3, so the mean is
    // exactly 1.
    ASSERT_EQ(cfg->setModeMatrixChip(0, ones.data()), 0);
    EXPECT_DOUBLE_EQ(cfg->averageModeChip(0), 1.0);
    // Without the Chip suffix, rows and columns count over the 512 x 512 image, so 511 is valid
    // here and the two cross at its last pixel.
    ASSERT_EQ(cfg->setModeRow(511, 2), 0);
    ASSERT_EQ(cfg->setModeColumn(511, 2), 0);
    EXPECT_EQ(cfg->mode(511 * 512 + 511), 2);
    EXPECT_EQ(cfg->modeAll(), static_cast<uint8_t>(cfg->averageMode()));
}

class PixCfgChips : public TempDir {};

TEST_F(PixCfgChips, LoadsAndCopiesRefreshTheCommonMode)
{
    Owned<zv::Mpx2TpxPixCfg> source(1, 1);
    ASSERT_EQ(source.cfg->setModeAll(ZV_TPXMODE_TOT), 0);
    const std::string bpc = path("tot.bpc");
    ASSERT_EQ(source.cfg->saveToFile(bpc.c_str(), 0), 0);
    zv::SettingsMem store("");
    ASSERT_EQ(source.cfg->saveToSettings(&store), 0);

    // Each way of filling a configuration as a call that returns 0 when it went as expected, so
    // one loop body checks them all. The failing case turns its result round: an error from
    // loadFromFile gives 0, a success gives -1.
    struct Case {
        const char* name;
        std::function<int(zv::IMpx2TpxPixCfg*)> load;
    };
    const Case cases[] = {
        {"file", [&](zv::IMpx2TpxPixCfg* c) { return c->loadFromFile(bpc.c_str(), 0); }},
        {"settings", [&](zv::IMpx2TpxPixCfg* c) { return c->loadFromSettings(&store); }},
        {"copy", [&](zv::IMpx2TpxPixCfg* c) { return c->copyFromPixCfg(source.cfg); }},
        // A failed load leaves the records but still recomputes the mode.
        {"failed", [&](zv::IMpx2TpxPixCfg* c) { return c->loadFromFile(path("none.bpc").c_str(), 0) == 0 ? -1 : 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owned<zv::Mpx2TpxPixCfg> target(1, 1);
        zv::IMpx2TpxPixCfg* cfg = target.cfg;
        // Starts from a common mode of 7, so a stale value cannot pass for the expected 1.
        ASSERT_EQ(cfg->setModeAll(7), 0);
        if (std::string(c.name) == "failed") {
            // Records of mode 1 under a common mode of 7: the failed load corrects the latter.
            ASSERT_EQ(cfg->setModeMatrix(std::vector<uint8_t>(kChip, 1).data(), true), 0);
        }
        EXPECT_EQ(c.load(cfg), 0);
        EXPECT_EQ(cfg->modeAll(), ZV_TPXMODE_TOT);
    }

    // The copy constructor takes the mean of the source's modes.
    ASSERT_EQ(source.cfg->setModeAll(6), 0);
    CfgPtr copy = families()[0].copy(source.cfg);
    EXPECT_EQ(dynamic_cast<zv::IMpx2TpxPixCfg*>(copy.get())->modeAll(), 2);
    // Going back to the default also refreshes the common mode, to the 0 of a fresh configuration.
    ASSERT_EQ(dynamic_cast<zv::Mpx2TpxPixCfg*>(copy.get())->setDefault(), 0);
    EXPECT_EQ(dynamic_cast<zv::IMpx2TpxPixCfg*>(copy.get())->modeAll(), 0);
}

TEST(PixCfgThh, MxrAndMedipix3HighThresholds)
{
    Owned<zv::Mpx2MxrPixCfg> mxr(1, 1);
    Owned<zv::Mpx3PixCfg> mpx3(1, 1);
    EXPECT_EQ(mxr.cfg->thh(10), 7);
    EXPECT_EQ(mxr.cfg->thl(10), 7);
    EXPECT_EQ(mxr.cfg->maxThh(), 7);
    EXPECT_EQ(mpx3.cfg->thh(10), 15);
    EXPECT_EQ(mpx3.cfg->thl(10), 15);
    EXPECT_EQ(mpx3.cfg->maxThh(), 31);

    // The field takes the value's low bits and keeps every other bit of the record.
    ASSERT_EQ(mxr.cfg->setThh(10, 0xFA), 0); // low three bits: 2
    EXPECT_EQ(mxr.cfg->rawConst()[10], 0x5F);
    EXPECT_EQ(mxr.cfg->thh(10), 2);
    // Medipix3 records take two bytes, so pixel 10 is bytes 20 and 21. The high threshold is in
    // the low five bits of the second byte.
    mpx3.cfg->raw()[21] |= 0xE0; // bits 13-15, not interpreted
    ASSERT_EQ(mpx3.cfg->setThh(10, 0xF3), 0); // low five bits: 19
    EXPECT_EQ(mpx3.cfg->rawConst()[20], 0x7B);
    // This is the kept 0xE0 plus the field's 0x13 (19), not the argument copied whole.
    EXPECT_EQ(mpx3.cfg->rawConst()[21], 0xF3);
    EXPECT_EQ(mpx3.cfg->thh(10), 19);
    EXPECT_EQ(mpx3.cfg->thhChip(10, 0), 19);

    ASSERT_EQ(mpx3.cfg->setThhAllChip(0, 4), 0);
    ASSERT_EQ(mpx3.cfg->setThhChip(3, 0, 8), 0);
    EXPECT_DOUBLE_EQ(mpx3.cfg->averageThhChip(0), (65535.0 * 4 + 8) / 65536);
    EXPECT_DOUBLE_EQ(mpx3.cfg->averageThh(), (65535.0 * 4 + 8) / 65536);
    ASSERT_EQ(mxr.cfg->setThhAll(1), 0);
    // 256 pixels at 5 and the remaining 65280 at 1 give a mean of 1.015625.
    ASSERT_EQ(mxr.cfg->setThhRect(0, 0, 16, 16, 5), 0);
    EXPECT_DOUBLE_EQ(mxr.cfg->averageThhChip(0), (65280.0 + 256 * 5) / 65536);
    // The order of these four calls decides the crossings, as the later write wins. Row 255
    // overwrites the corner with 2, while the pixel above it keeps the column's 3.
    ASSERT_EQ(mxr.cfg->setThhColumnChip(255, 0, 3), 0);
    ASSERT_EQ(mxr.cfg->setThhRowChip(255, 0, 2), 0);
    ASSERT_EQ(mxr.cfg->setThhColumn(100, 6), 0);
    ASSERT_EQ(mxr.cfg->setThhRow(100, 0), 0);
    EXPECT_EQ(mxr.cfg->thh(255 * 256 + 255), 2);
    EXPECT_EQ(mxr.cfg->thh(254 * 256 + 255), 3);
    EXPECT_EQ(mxr.cfg->thh(7 * 256 + 100), 6);
    EXPECT_EQ(mxr.cfg->thh(100 * 256 + 7), 0);

    zv::DataBuff<uint8_t> thh;
    ASSERT_EQ(mxr.cfg->thhMatrix(&thh, true), 0);
    // Pixel 0 lies in the 16 x 16 rectangle, away from the rows and columns set later, so it still
    // reads 5.
    EXPECT_EQ(thh.data()[0], 5);
    ASSERT_EQ(mpx3.cfg->thhMatrixChip(&thh, 0), 0);
    EXPECT_EQ(thh.data()[3], 8);

    // MXR writes its matrices at once; Medipix3 leaves that to the caller.
    std::vector<uint8_t> nines(kChip, 9);
    int writes = mxr.owner.writes;
    ASSERT_EQ(mxr.cfg->setThhMatrix(nines.data(), false), 0);
    ASSERT_EQ(mxr.cfg->setThhMatrixChip(0, nines.data()), 0);
    EXPECT_EQ(mxr.owner.writes, writes + 2);
    EXPECT_EQ(mxr.cfg->thh(0), 1);
    writes = mpx3.owner.writes;
    // With the owner now failing, the matrix setters still return 0 because they do not reach it.
    // The failure comes out of setToDevice, which passes the owner's result on.
    mpx3.owner.result = -1030;
    ASSERT_EQ(mpx3.cfg->setThhMatrix(nines.data(), false), 0);
    ASSERT_EQ(mpx3.cfg->setThhMatrixChip(0, nines.data()), 0);
    EXPECT_EQ(mpx3.owner.writes, writes);
    EXPECT_EQ(mpx3.cfg->thh(0), 9);
    EXPECT_EQ(mpx3.cfg->setThhMatrixChip(1, nines.data()), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(mpx3.cfg->setToDevice(), -1030);
    EXPECT_EQ(mpx3.owner.written, recordsOf(mpx3.cfg));
}

TEST(PixCfgThh, IncrementsClampAndMaskOnRequest)
{
    struct Case {
        uint8_t start;
        int32_t inc;
        bool maskOut;
        uint8_t thh;
        bool masked;
    };
    // With a range of 0 to 7, 6 + 3 stops at 7 and 6 - 8 stops at 0. Masking needs both the
    // request and a result outside the range: 6 + 1 lands exactly on 7 and stays unmasked.
    const Case cases[] = {{6, 3, false, 7, false}, {6, 3, true, 7, true}, {6, -8, false, 0, false},
                          {6, -8, true, 0, true},  {6, 1, true, 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.inc) + (c.maskOut ? " masking" : ""));
        Owned<zv::Mpx2MxrPixCfg> mxr(1, 1);
        ASSERT_EQ(mxr.cfg->setThhAll(c.start), 0);
        ASSERT_EQ(mxr.cfg->incThhColumn(12, c.inc, c.maskOut), 0);
        EXPECT_EQ(mxr.cfg->thh(3 * 256 + 12), c.thh);
        EXPECT_EQ(mxr.cfg->isMasked(3 * 256 + 12), c.masked);
        // Must be checked before the row is incremented, since that call can mask pixels too. One
        // column is 256 pixels.
        EXPECT_EQ(mxr.cfg->maskedCount(), c.masked ? 256u : 0u);
        EXPECT_EQ(mxr.cfg->thl(3 * 256 + 12), 7);
        ASSERT_EQ(mxr.cfg->incThhRow(40, c.inc, c.maskOut), 0);
        // Column 200 was not part of the column step, so this pixel has been incremented once and
        // gives the same result as above.
        EXPECT_EQ(mxr.cfg->thh(40 * 256 + 200), c.thh);
        // One write each for setThhAll, incThhColumn and incThhRow, however many pixels they
        // change.
        EXPECT_EQ(mxr.owner.writes, 3);
    }

    Owned<zv::Mpx3PixCfg> mpx3(1, 1);
    zv::IMpxFrame* frame = new zv::MpxFrame(1);
    ASSERT_EQ(frame->init(256, 256, ZV_FRAMETYPE_U64), 0);
    const std::vector<uint8_t> before = recordsOf(mpx3.cfg);
    // With the 64-bit frame the call reports success, changes no record and writes nothing.
    EXPECT_EQ(mpx3.cfg->incThhCountingOver(frame, 0, 1, true), 0);
    EXPECT_EQ(recordsOf(mpx3.cfg), before);
    EXPECT_EQ(mpx3.owner.writes, 0);

    // The same frame object is set up again with 32-bit counts.
    ASSERT_EQ(frame->init(256, 256, ZV_FRAMETYPE_U32), 0);
    for (uint32_t i = 0; i < kChip; ++i)
        frame->dataU32()[i] = i % 3;
    // The comparison is strict: with a limit of 1, pixels counting 2 are raised and those counting
    // 1 stay at 15. 15 + 20 = 35 exceeds 31, so the raised ones stop at 31 and are masked. The
    // counts 0, 1, 2 repeat 21845 times with one pixel left over, which counts 0, hence 21845
    // masked pixels.
    ASSERT_EQ(mpx3.cfg->incThhCountingOver(frame, 1, 20, true), 0);
    EXPECT_EQ(mpx3.cfg->thh(2), 31);
    EXPECT_TRUE(mpx3.cfg->isMasked(2));
    EXPECT_EQ(mpx3.cfg->thh(1), 15);
    EXPECT_EQ(mpx3.cfg->maskedCount(), 21845u);
    EXPECT_EQ(mpx3.cfg->thl(2), 15);
    EXPECT_EQ(mpx3.owner.writes, 1);
    // The frame is a plain pointer here, so the test has to release it itself.
    frame->destroy();
}

TEST(PixCfgChipClasses, CopiesReleaseAndLayoutChanges)
{
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        // Declared before the configuration, as is the owner, so both are still there when the
        // configuration is released at the end of each round.
        auto layout = makeLayout(2, 2);
        FakeOwner owner;
        CfgPtr own = f.make(&owner, chipIds(4), 512, 512, layout.get());
        ASSERT_EQ(own->mask(3, true), 0);

        // A copy changes only itself; its release is its caller's.
        zv::IMpxPixCfg* copy = nullptr;
        // Built directly instead of through Family::copy, whose shared pointer would destroy the
        // object a second time after the explicit destroy below.
        switch (f.type) {
        case ZV_PIXCFG_TPX: copy = new zv::Mpx2TpxPixCfg(own.get()); break;
        case ZV_PIXCFG_MXR: copy = new zv::Mpx2MxrPixCfg(own.get()); break;
        case ZV_PIXCFG_MPX3: copy = new zv::Mpx3PixCfg(own.get()); break;
        case ZV_PIXCFG_TPX3: copy = new zv::Tpx3PixCfg(own.get()); break;
        default: copy = new zv::Tpx2PixCfg(own.get()); break;
        }
        EXPECT_EQ(recordsOf(copy), recordsOf(own.get()));
        EXPECT_TRUE(copy->isMasked(3));
        // A copy is not tied to the source's owner: its setters and even setToDevice return 0, yet
        // the write count must not move.
        const int writes = owner.writes;
        EXPECT_EQ(copy->maskAll(true), 0);
        EXPECT_EQ(copy->setThlAll(1), 0);
        EXPECT_EQ(copy->setDefault(), 0);
        EXPECT_EQ(copy->setToDevice(), 0);
        EXPECT_EQ(owner.writes, writes);
        EXPECT_TRUE(own->isMasked(3));
        // Returns 0 because a copy has no owner to release it. The pointer must not be used after
        // this.
        EXPECT_EQ(copy->destroy(), 0);

        // The device's own object outlives the users' destroy calls.
        EXPECT_EQ(own->destroy(), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(owner.lastError(), "The device's own pixel configuration is released by its device");
        EXPECT_TRUE(own->isMasked(3));

        // A one-by-four layout on the same four chips: the image is 256 x 1024.
        ASSERT_EQ(layout->setLayout(1, 4, nullptr, nullptr), 0);
        switch (f.type) {
        case ZV_PIXCFG_TPX: dynamic_cast<zv::Mpx2TpxPixCfg*>(own.get())->chipLayoutChanged(); break;
        case ZV_PIXCFG_MXR: dynamic_cast<zv::Mpx2MxrPixCfg*>(own.get())->chipLayoutChanged(); break;
        case ZV_PIXCFG_MPX3: dynamic_cast<zv::Mpx3PixCfg*>(own.get())->chipLayoutChanged(); break;
        case ZV_PIXCFG_TPX3: dynamic_cast<zv::Tpx3PixCfg*>(own.get())->chipLayoutChanged(); break;
        default: dynamic_cast<zv::Tpx2PixCfg*>(own.get())->chipLayoutChanged(); break;
        }
        EXPECT_EQ(own->width(), 256u);
        EXPECT_EQ(own->height(), 1024u);
        // The pixel count stays the same: 512 x 512 and 256 x 1024 are both 262144.
        EXPECT_EQ(own->size(), 4u * kChip);
        // Row 1023 did not exist in the 512-row image. It now falls wholly in the last chip, which
        // holds rows 768 to 1023, so all 256 masked pixels are counted there; the pixel masked
        // earlier is not among them.
        ASSERT_EQ(own->maskRow(1023, true), 0);
        EXPECT_EQ(own->maskedCountChip(3), 256u);
    }
}

TEST(PixCfgChipClasses, InterfaceViews)
{
    auto layout = makeLayout(1, 1);
    // The indices below follow the order in which families() lists the classes.
    const auto all = families();
    // A configuration can be made without an owner; setThh further down still returns 0 on such an
    // object.
    CfgPtr tpx = all[0].make(nullptr, chipIds(1), 256, 256, layout.get());
    CfgPtr mxr = all[1].make(nullptr, chipIds(1), 256, 256, layout.get());
    CfgPtr mpx3 = all[2].make(nullptr, chipIds(1), 256, 256, layout.get());
    CfgPtr tpx3 = all[3].make(nullptr, chipIds(1), 256, 256, layout.get());
    CfgPtr tpx2 = all[4].make(nullptr, chipIds(1), 256, 256, layout.get());
    EXPECT_NE(dynamic_cast<zv::IMpx2TpxPixCfg*>(tpx.get()), nullptr);
    EXPECT_NE(dynamic_cast<zv::IMpx2MxrPixCfg*>(mxr.get()), nullptr);
    EXPECT_NE(dynamic_cast<zv::IMpx3PixCfg*>(mpx3.get()), nullptr);
    EXPECT_NE(dynamic_cast<zv::ITpx3PixCfg*>(tpx3.get()), nullptr);
    EXPECT_NE(dynamic_cast<zv::ITpx2PixCfg*>(tpx2.get()), nullptr);
    // A device tells its own class from the interface view.
    EXPECT_EQ(dynamic_cast<zv::Mpx2TpxPixCfg*>(mxr.get()), nullptr);
    EXPECT_NE(dynamic_cast<zv::Mpx2MxrPixCfg*>(mxr.get()), nullptr);

    // The interface and the concrete class answer alike.
    zv::IMpx3PixCfg* view = dynamic_cast<zv::IMpx3PixCfg*>(mpx3.get());
    // Both pointers lead to one object, so a value set through the interface is read back through
    // the class.
    ASSERT_EQ(view->setThh(7, 30), 0);
    EXPECT_EQ(dynamic_cast<zv::Mpx3PixCfg*>(mpx3.get())->thh(7), 30);
    EXPECT_EQ(view->maxThl(), 31);
}
