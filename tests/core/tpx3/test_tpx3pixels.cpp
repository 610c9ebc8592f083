// The Timepix3 pixel-event object: copies of raw and converted events, the buffer, locks and
// references, metadata, the chunk bookkeeping, the three file forms with their side file, and
// the preview frames of every operation mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <fstream>
#include <vector>

#include "data/tpx3pixels.h"
#include "datamgr.h"
#include "fakecore.h"
#include "stubtpx3dev.h"
#include "tpx3packet.h"
#include "tpx3pixelfile.h"
#include "tpx3testutil.h"
#include "typedvalues.h"
#include "zverrors.h"

using namespace tpx3test;
using zv::_RawTpx3Pixel;
using zv::_Tpx3Pixel;
using zv::tpx3stub::FakeCore;
using zv::tpx3stub::MultiChipTpx3Dev;
using zv::tpx3stub::StubTpx3Dev;

namespace {

// A producer as a hardware library writes one: it sizes the object, appends decoded hits and
// counts them, feeds the accumulators, and reaches the members it owns.
struct Producer : Tpx3Pixels {
    // The flag pointer is optional and borrowed. It has to outlive the object because the
    // destructor writes through it.
    explicit Producer(zv::IZarvo* core, bool* deleted = nullptr) : Tpx3Pixels(core), deleted(deleted) {}
    ~Producer() override
    {
        // Setting a flag that lives in the test lets ReferencesDecideTheLife ask whether the
        // object is gone without touching freed memory.
        if (deleted)
            *deleted = true;
    }

    // ASSERT_EQ in a void helper returns from the helper alone, so after a refused append the
    // total stays as it was and the calling test carries on.
    void chunk(const std::vector<_RawTpx3Pixel>& events)
    {
        ASSERT_EQ(addPixels(events.data(), events.size()), 0);
        totalPixCount += events.size();
    }
    // Feeds the whole buffer, so tests feed a buffer that holds only the new chunk.
    void feed() { generatePreviewFramesFromPixData(); }
    // A listener reads the chunk around the new-data event, so the next events replace it.
    void consume()
    {
        // The extra element keeps data() non-null when the buffer holds no events, because
        // rawPixels refuses a null pointer even for a count of zero.
        std::vector<_RawTpx3Pixel> tmp(pixCount + 1);
        // The order matters: a copy made before BEFORE_SAVE does not count as taking the chunk,
        // and AFTER_ACQEVENT is the point where a taken chunk is marked for replacement.
        onEvent(ZV_DATAEVENT_BEFORE_SAVE);
        ASSERT_EQ(rawPixels(tmp.data(), pixCount), 0);
        onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
        ASSERT_TRUE(chunkTaken);
    }

    // These accessors open the base class's bookkeeping to the tests. savedCount refers to the
    // chunk now in the buffer, while nextRowIndex runs on across chunks.
    uint64_t saved() const { return savedCount; }
    uint64_t nextRow() const { return nextRowIndex; }
    uint32_t kind() const { return savedKind; }
    // The sizing test compares this address before and after a resize to see whether the memory
    // was kept.
    const _RawTpx3Pixel* buffer() const { return pixBuff.data; }
    uint64_t capacity() const { return pixBuff.size; }
    uint64_t cells() const { return sumCells.size; }
    // The index has to be below cells(); neither accessor checks it.
    const Tpx3PreviewCell& fade(uint32_t i) const { return fadeCells.data[i]; }
    const Tpx3PreviewCell& sum(uint32_t i) const { return sumCells.data[i]; }

    bool* deleted;
};

// A producer whose readout keeps its own bytes for the raw file.
struct RawProducer : Producer {
    using Producer::Producer;
    // Counting the calls shows that the header goes out when the file is created and not again
    // when a later save appends to it.
    int saveRawDataHeader(FILE* file) override
    {
        ++headers;
        return tpx3::writeT3rHeader(file, tpx3::T3rLayout::Tamt, uint8_t(colShiftIndex), 0);
    }
    int saveRawDataToFile(FILE* file, bool flag) override
    {
        flags.push_back(flag);
        // Failing before fwrite leaves no system error behind, which is why the message expected
        // for this case ends at the file name with no reason in brackets.
        if (failBody)
            return ZV_ERR_WRITE_FILE;
        // A short write has to become an error here, since the return code is how save() learns
        // that the body did not go out.
        return std::fwrite(body.data(), 1, body.size(), file) == body.size() ? 0 : ZV_ERR_WRITE_FILE;
    }
    // The bytes go to the file exactly as they stand, so a test swaps them between saves to tell
    // the two writes apart.
    std::vector<uint8_t> body;
    // Holds one entry per call in call order, which lets the test check a creating save against an
    // appending one.
    std::vector<bool> flags;
    int headers = 0;
    bool failBody = false;
};

// Members are destroyed in reverse order, so the core, which points at the manager, goes before
// the manager does. Objects made inside a test body are gone before either of them.
class Tpx3PixelsTest : public ::testing::Test {
protected:
    // Without this link the objects would have no data manager to leave when their last reference
    // is dropped.
    void SetUp() override { core.mgr = &mgr; }

    // A producer sized for capacity events on the data manager.
    std::unique_ptr<Producer> make(uint64_t capacity = 64)
    {
        // The unique_ptr deletes the object directly, so these tests go round destroy() and the
        // reference count. The size check uses EXPECT because ASSERT macros cannot be used in a
        // function that returns a value.
        auto p = std::make_unique<Producer>(&core);
        EXPECT_EQ(p->setPixDataSize(capacity), 0);
        return p;
    }

    zv::DataMgr mgr;
    FakeCore core;
    TempDir dir;
};

// Releases a frame the object handed out.
struct FrameRef {
    // Takes over the caller's reference. A null frame is accepted here and skipped on destruction,
    // but operator-> does not check for it, so tests assert on the frame first.
    explicit FrameRef(zv::IMpxFrame* f) : frame(f) {}
    ~FrameRef()
    {
        if (frame)
            frame->destroy();
    }
    zv::IMpxFrame* operator->() const { return frame; }
    zv::IMpxFrame* frame;
};

// Keeps the order of the list, because the expected sub-frames are compared as an ordered sequence
// of names and types. The listed frames are not released here.
std::vector<std::pair<std::string, uint8_t>> subFrames(zv::IMpxFrame* frame)
{
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    std::vector<std::pair<std::string, uint8_t>> out;
    for (uint32_t i = 0; i < list.size(); ++i)
        out.emplace_back(list.get(i)->frameName(), list.get(i)->frameType());
    return out;
}

// Returns the first sub-frame with that name, or null. The result is borrowed: callers use it
// while the parent's FrameRef is alive and do not destroy it.
zv::IMpxFrame* subFrame(zv::IMpxFrame* frame, const std::string& name)
{
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->frameName() == name)
            return list.get(i);
    return nullptr;
}

} // namespace

TEST_F(Tpx3PixelsTest, NewObjectDefaults)
{
    Producer p(&core);
    EXPECT_EQ(p.dataFormat(), 3u);
    EXPECT_EQ(p.dataFormatUID(), 3u);
    EXPECT_TRUE(p.canCastToDataFormat(3));
    EXPECT_FALSE(p.canCastToDataFormat(1));
    // The creator starts out holding one reference, so a single destroy() or decRefCount() ends an
    // object that nobody else has taken.
    EXPECT_EQ(p.refCount(), 1u);
    EXPECT_EQ(p.pixelCount(), 0u);
    EXPECT_EQ(p.totalPixelCount(), 0u);
    EXPECT_EQ(p.frameCount(), 0u);
    EXPECT_EQ(p.frameType(), ZV_TPX3_FRAMETYPE_FADE);
    EXPECT_EQ(p.fadeWindowSize(), 1.0);
    // Loading a file that is not there is an error, never an empty success.
    EXPECT_EQ(p.load("any.t3pa", 0), ZV_ERR_OPEN_FILE);
    // rfind with position 0 can match at the start alone, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(core.last().rfind("Cannot load data from file any.t3pa: Cannot open file any.t3pa", 0), 0u)
        << core.last();
    // The ending is judged before the file is opened: this file does not exist either, yet the
    // answer is "not supported" and not "cannot open".
    EXPECT_EQ(p.load("any.t3r", 0), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(core.last(), "Cannot load data from file any.t3r (only t3pa and t3p files can be loaded)");
    EXPECT_EQ(p.pixelCount(), 0u);
}

TEST_F(Tpx3PixelsTest, LoadedFileFeedsThePreviewAndABadFileLeavesTheEventsAlone)
{
    const std::string file = dir.path() + "/run.t3pa";
    std::ofstream(file, std::ios::binary) << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n"
                                           << "0\t300\t40\t5\t3\t0\n1\t300\t48\t7\t0\t0\n2\t9\t50\t2\t1\t1\n";
    // No setPixDataSize() call comes first, so load() has to size the buffer for the rows itself.
    Producer p(&core);
    ASSERT_EQ(p.load(file.c_str(), 0), 0) << core.last();
    ASSERT_EQ(p.pixelCount(), 3u);
    std::vector<zv::_Tpx3Pixel> events(3);
    ASSERT_EQ(p.pixels(events.data(), events.size()), 0);
    // ToA counts in steps of 25 ns and FToA takes off 1.5625 ns per step: 1000 - 4.6875 = 995.3125
    // ns.
    EXPECT_EQ(events[0].toa, 25.0 * 40 - 1.5625 * 3);
    EXPECT_EQ(events[2].index, 9u);
    // The sum type is what makes the two hits on pixel 300 add up to ToT 5 + 7 = 12. The default
    // fade type would show the last hit's 7.
    p.setFrameType(ZV_TPX3_FRAMETYPE_SUM);
    FrameRef preview(p.previewMpxFrame());
    ASSERT_NE(preview.frame, nullptr);
    zv::IMpxFrame* counts = subFrame(preview.frame, "Event");
    zv::IMpxFrame* tot = subFrame(preview.frame, "ToT");
    ASSERT_NE(counts, nullptr);
    ASSERT_NE(tot, nullptr);
    EXPECT_EQ(counts->dataU32()[300], 2u);
    EXPECT_EQ(tot->dataI16()[300], 12);
    EXPECT_EQ(counts->dataU32()[9], 1u);

    // A damaged file is refused and the loaded events stay.
    const std::string bad = dir.path() + "/bad.t3pa";
    // The ToA field is not a number. The row is reported as 2 because the header line counts as
    // row 1.
    std::ofstream(bad, std::ios::binary) << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n0\t1\tx\t1\t1\t0\n";
    EXPECT_EQ(p.load(bad.c_str(), 0), ZV_ERR_FILE_FORMAT);
    EXPECT_EQ(core.last(), "Cannot load data from file " + bad + ": Invalid row 2 in file " + bad);
    EXPECT_EQ(p.pixelCount(), 3u);
}

TEST_F(Tpx3PixelsTest, RawRecordsAreThirteenPackedBytes)
{
    auto p = make();
    // The fields fill 24 + 64 + 1 + 5 + 10 = 104 bits, exactly 13 bytes with no padding. The first
    // event has a different value in each byte of index and ToA, so a swapped byte shows; the
    // second sets every bit, so a gap or a cut field would show up as a byte other than 0xFF.
    p->chunk({rawEvent(0x0A0B0C, 0x0102030405060708ull, 0x15, 0x2D3, 1), rawEvent(0xFFFFFF, ~0ull, 31, 1023, 1)});
    _RawTpx3Pixel out[2];
    ASSERT_EQ(p->rawPixels(out, 2), 0);
    // Looking at the records through a byte pointer is allowed by the language and shows their
    // real layout in memory.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(out);
    const std::vector<uint8_t> first(b, b + 13);
    EXPECT_EQ(first, (std::vector<uint8_t>{0x0C, 0x0B, 0x0A, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                           // overflow 1 | ftoa 0x15 << 1 | (tot & 3) << 6, then tot >> 2
                                           0x01 | 0x2A | 0xC0, 0xB4}));
    // All fields at their maximum have to give thirteen 0xFF bytes.
    EXPECT_EQ(std::vector<uint8_t>(b + 13, b + 26), std::vector<uint8_t>(13, 0xFF));
}

// The conversion is 25 * ToA - 1.5625 * FToA, held at zero when it would go negative. For ToA 1000
// and FToA 3 that is 25000 - 4.6875 = 24995.3125 ns.
TEST_F(Tpx3PixelsTest, ConvertedEventsInNanoseconds)
{
    struct Case {
        uint64_t toa;
        uint32_t ftoa;
        uint32_t tot;
        double ns;
    };
    const std::vector<Case> cases = {
        {0, 5, 1, 0.0},                // -7.8125 ns is clamped
        {0, 0, 0, 0.0},
        {1000, 3, 5, 24995.3125},
        {1, 16, 2, 0.0},               // 25 - 25 = 0
        {1, 17, 2, 0.0},               // just below zero
        {1ull << 40, 31, 1023, 25.0 * double(1ull << 40) - 48.4375},
    };
    auto p = make();
    std::vector<_RawTpx3Pixel> events;
    // The index differs per case, so a converted event that lands in the wrong place is noticed.
    for (size_t i = 0; i < cases.size(); ++i)
        events.push_back(rawEvent(uint32_t(i * 1000 + 7), cases[i].toa, cases[i].ftoa, cases[i].tot));
    p->chunk(events);
    std::vector<_Tpx3Pixel> out(cases.size());
    ASSERT_EQ(p->pixels(out.data(), out.size()), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Exact comparison of doubles works because 1.5625 is 25/16, a finite binary fraction, and
        // even the 2^40 case fits in the 53 bits of a double.
        EXPECT_EQ(out[i].toa, cases[i].ns) << i;
        EXPECT_EQ(out[i].tot, float(cases[i].tot)) << i;
        EXPECT_EQ(out[i].index, uint32_t(i * 1000 + 7)) << i;
    }
    // Asking for fewer events than the buffer holds is allowed and gives the first ones, here two
    // of six.
    std::vector<_Tpx3Pixel> two(2);
    ASSERT_EQ(p->pixels(two.data(), 2), 0);
    EXPECT_EQ(two[1].toa, 0.0);
}

TEST_F(Tpx3PixelsTest, CopiesIntoTooSmallOrNullBuffersFail)
{
    auto p = make();
    p->chunk({rawEvent(1, 10, 0, 1), rawEvent(2, 20, 0, 2), rawEvent(3, 30, 0, 3)});
    // The records are filled with marker values, so a partial copy before the refusal would be
    // visible.
    std::vector<_RawTpx3Pixel> out(4, rawEvent(0xABCDEF, 99, 9, 9));
    EXPECT_EQ(p->rawPixels(out.data(), 4), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(core.last(), "Pixel count too big (4 > 3)");
    for (const _RawTpx3Pixel& r : out)
        EXPECT_EQ(uint32_t(r.index), 0xABCDEFu);  // nothing copied
    // A count equal to the number held is the largest accepted. The fourth marker then shows that
    // nothing is written past the requested count.
    EXPECT_EQ(p->rawPixels(out.data(), 3), 0);
    EXPECT_EQ(uint32_t(out[2].index), 3u);
    EXPECT_EQ(uint32_t(out[3].index), 0xABCDEFu);
    // The converted copy refuses the same way instead of converting what there is.
    std::vector<_Tpx3Pixel> converted(4, _Tpx3Pixel{-1.0, -1.0f, 77});
    EXPECT_EQ(p->pixels(converted.data(), 4), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(core.last(), "Pixel count too big (4 > 3)");
    for (const _Tpx3Pixel& e : converted)
        EXPECT_EQ(e.index, 77u);  // nothing converted

    // The pointer is checked on its own, whatever the count: zero events into null fails, and so
    // does one event although three are there.
    EXPECT_EQ(p->rawPixels(nullptr, 0), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(core.last(), "Pixels buffer cannot be NULL");
    EXPECT_EQ(p->pixels(nullptr, 1), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(core.last(), "Pixels buffer cannot be NULL");
    EXPECT_EQ(core.modules.back(), "(null)");  // plain messages, no module
}

TEST_F(Tpx3PixelsTest, FullBufferKeepsEarlierRecords)
{
    auto p = make(3);
    const std::vector<_RawTpx3Pixel> a = {rawEvent(1, 1, 0, 1), rawEvent(2, 2, 0, 2)};
    const std::vector<_RawTpx3Pixel> b = {rawEvent(3, 3, 0, 3), rawEvent(4, 4, 0, 4)};
    EXPECT_EQ(p->addPixels(a.data(), a.size()), 0);
    // One of these two records still fits, so it is kept (2 + 1 = 3) and the call nevertheless
    // reports a full buffer. A producer can't take the error to mean that nothing was stored.
    EXPECT_EQ(p->addPixels(b.data(), b.size()), ZV_ERR_BUFFER_FULL);
    EXPECT_EQ(core.last(), "Buffer for pixels full.");
    EXPECT_EQ(p->pixelCount(), 3u);
    EXPECT_EQ(uint32_t(p->buffer()[2].index), 3u);
    // With no room left the call changes nothing, and the count stays at the capacity.
    EXPECT_EQ(p->addPixels(b.data(), 1), ZV_ERR_BUFFER_FULL);
    EXPECT_EQ(p->pixelCount(), 3u);
    // The null check comes before the space check: the buffer is full here, yet the answer is
    // BUFFER_SMALL and not BUFFER_FULL.
    EXPECT_EQ(p->addPixels(nullptr, 1), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(p->totalPixelCount(), 0u);  // the producer counts, not addPixels
}

TEST_F(Tpx3PixelsTest, SizingReusesMemoryAndEmptiesTheBuffer)
{
    auto p = make(100);
    p->chunk({rawEvent(5, 50, 1, 1)});
    p->feed();
    EXPECT_EQ(p->sum(5).count, 1u);
    const _RawTpx3Pixel* before = p->buffer();
    // Shrinking keeps the allocation, hence the same address, but the capacity becomes the 50 that
    // was asked for. Events and accumulators are cleared as well, so the hit on pixel 5 is gone.
    EXPECT_EQ(p->setPixDataSize(50), 0);
    EXPECT_EQ(p->buffer(), before);
    EXPECT_EQ(p->capacity(), 50u);
    EXPECT_EQ(p->pixelCount(), 0u);
    // Without a device the accumulators cover one 256 x 256 matrix, which is 65536 cells.
    EXPECT_EQ(p->cells(), 65536u);
    EXPECT_EQ(p->sum(5).count, 0u);

    StubTpx3Dev dev;
    dev.w = 512;
    p->setDevice(&dev);
    EXPECT_EQ(p->device(), &dev);
    // The accumulators take the new device's dimensions when the object is sized, so setDevice()
    // has to come first: 512 x 256 = 131072 cells.
    EXPECT_EQ(p->setPixDataSize(10), 0);
    EXPECT_EQ(p->cells(), 131072u);

    // At 13 bytes per record this count needs more bytes than a 64-bit size can express, so the
    // request has to be refused and not wrapped to a smaller allocation. The object is left empty.
    EXPECT_EQ(p->setPixDataSize(uint64_t(1) << 62), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(core.last(), "Cannot allocate memory for 4611686018427387904 pixels");
    EXPECT_EQ(p->pixelCount(), 0u);
}

TEST_F(Tpx3PixelsTest, LockAndUnlockWithTheirMessages)
{
    Producer p(&core);
    EXPECT_EQ(p.unlock(), ZV_ERR_OPERATION_FAILED);
    EXPECT_EQ(core.last(), "Cannot unlock frame, it is not locked.");
    ASSERT_EQ(p.lock(100), 0);
    EXPECT_TRUE(p.isLocked());
    int otherLock = 0;
    int otherUnlock = 0;
    // The lock belongs to a thread, so a second thread is needed to see it refused. Joining before
    // the results are read makes the two plain ints free of races.
    std::thread([&] {
        otherLock = p.lock(20);
        otherUnlock = p.unlock();
    }).join();
    EXPECT_EQ(otherLock, ZV_ERR_ALREADY_LOCKED);
    EXPECT_EQ(otherUnlock, ZV_ERR_OPERATION_FAILED);
    // The thread tried lock first and unlock second, so the lock's message is the one before the
    // last.
    EXPECT_EQ(core.messages[core.messages.size() - 2], "Cannot lock the data, it's allready locked.");
    EXPECT_EQ(core.last(), "Cannot unlock, thread is not owner of the lock.");
    EXPECT_EQ(p.unlock(), 0);
    EXPECT_FALSE(p.isLocked());
}

TEST_F(Tpx3PixelsTest, ReferencesDecideTheLife)
{
    bool deleted = false;
    // A plain pointer is used because the object deletes itself at the last reference; a
    // unique_ptr would delete it a second time.
    auto* p = new Producer(&core, &deleted);
    p->incRefCount();
    EXPECT_EQ(p->refCount(), 2u);
    // destroy() drops one reference and returns -1 while others remain; it returns 0 when it was
    // the last. The count runs 1, 2, 1 here, then 2 and 1 again, and the final decRefCount()
    // deletes the object.
    EXPECT_EQ(p->destroy(), -1);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(p->refCount(), 1u);
    p->incRefCount();
    p->decRefCount();
    EXPECT_FALSE(deleted);
    p->decRefCount();
    EXPECT_TRUE(deleted);

    // The last destroy also leaves the data manager's table, even with the lock held.
    deleted = false;
    p = new Producer(&core, &deleted);
    uint32_t id = 0;
    // Registering does not add a reference that the test would have to give back: the single
    // destroy() below still ends the object.
    ASSERT_EQ(mgr.addData(p, &id), 0);
    ASSERT_EQ(p->lock(100), 0);
    EXPECT_EQ(p->destroy(), 0);
    EXPECT_TRUE(deleted);
    // The lookup goes by id because the pointer is no longer valid. Null shows that the entry left
    // the table together with the object.
    EXPECT_EQ(mgr.dataLocked(id), nullptr);
}

TEST_F(Tpx3PixelsTest, ChunkBookkeepingAcrossEvents)
{
    // Each case: what happens between BEFORE_SAVE and AFTER_ACQEVENT, and whether the chunk
    // is then consumed.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        bool consumed;
    };
    // Digits are passed to onEvent() as event numbers; the words save the chunk or copy it out. A
    // chunk counts as consumed when a save or a copy follows the latest event 1 and event 4 comes
    // after it, so a repeated event 1 forgets an earlier save.
    const std::vector<Case> cases = {
        {"neither saved nor read", {"1", "4"}, false},
        {"saved", {"1", "save", "4"}, true},
        {"raw events read", {"1", "raw", "4"}, true},
        {"converted events read", {"1", "pixels", "4"}, true},
        {"read before the save window", {"raw", "1", "4"}, false},
        {"saved, then a new save window", {"1", "save", "1", "4"}, false},
        {"events 2 and 3 change nothing", {"1", "2", "3", "4"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case keeps one case's bookkeeping out of the next.
        auto p = make();
        p->chunk({rawEvent(1, 10, 0, 1), rawEvent(2, 20, 0, 2)});
        _RawTpx3Pixel raw[2];
        _Tpx3Pixel conv[2];
        for (const std::string& s : c.steps) {
            if (s == "save")
                ASSERT_EQ(p->save(dir.file("c.t3p").c_str(), ZV_FTYPE_TPX3_PIXELS, 0), 0);
            else if (s == "raw")
                ASSERT_EQ(p->rawPixels(raw, 2), 0);
            else if (s == "pixels")
                ASSERT_EQ(p->pixels(conv, 2), 0);
            else
                p->onEvent(std::stoi(s));
        }
        // A consumed chunk stays readable until the next events replace it.
        EXPECT_EQ(p->pixelCount(), 2u);
        EXPECT_EQ(p->frameCount(), 1u);  // counted events stay counted
        // An announcement that brings nothing new shows no events while it lasts.
        p->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
        // The events are hidden and not erased: a consumed chunk counts 0 during the announcement
        // and 2 again after it.
        EXPECT_EQ(p->pixelCount(), c.consumed ? 0u : 2u);
        p->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
        EXPECT_EQ(p->pixelCount(), 2u);
        p->chunk({rawEvent(3, 30, 0, 3)});
        // New events start the buffer over when the old chunk was consumed, leaving 1. Otherwise
        // they are appended: 2 + 1 = 3.
        EXPECT_EQ(p->pixelCount(), c.consumed ? 1u : 3u);
        if (c.consumed) {
            // The saved count is a position in the buffer, so it has to return to zero with the
            // new chunk. If it stayed at 2, the next save would pass over events that were never
            // written.
            EXPECT_EQ(p->saved(), 0u);
        }
    }
}

TEST_F(Tpx3PixelsTest, MetadataOperationsAndMessages)
{
    Producer p(&core);
    const uint32_t v[2] = {7, 8};
    // The last argument is a size in bytes, so two 32-bit values are stored as 8.
    EXPECT_EQ(p.addMetaData("B", "second", DT_U32, v, sizeof v), 0);
    EXPECT_EQ(p.addMetaData("A", "first", DT_BYTE, v, 1), 0);
    EXPECT_EQ(p.metaDataCount(), 2u);
    zv::StrList names;
    EXPECT_EQ(p.metaDataNamesList(&names), 0);
    // B was added first, so the list comes back sorted by name and not in order of insertion.
    EXPECT_EQ(names.vect(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(p.hasMetaData("B"));
    ASSERT_NE(p.metaData("B"), nullptr);
    EXPECT_EQ(p.metaData("B")->size(), 8u);

    uint32_t out[2] = {};
    // Holding each call as a function delays it until the loop runs it, so core.last() is read
    // straight after the call it belongs to.
    struct Case {
        int rc;
        std::string message;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {ZV_ERR_INVALID_ARG, "Invalid data type (12)", [&] { return p.addMetaData("C", "", 12, v, 4); }},
        {ZV_ERR_ALREADY_EXISTS, "Frame metaData with name B already exists.",
         [&] { return p.addMetaData("B", "", DT_U32, v, 4); }},
        {ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name Z not found.", [&] { return p.removeMetaData("Z"); }},
        {ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name Z not found.",
         [&] { return p.metaData("Z") ? 0 : ZV_ERR_METADATA_NOT_FOUND; }},
        {ZV_ERR_INVALID_ARG, "data cannot be NULL", [&] { return p.metaDataRaw("B", nullptr, 8); }},
        {ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name Z not found.", [&] { return p.metaDataRaw("Z", out, 8); }},
        {ZV_ERR_BUFFER_SMALL, "Buffer size is small 4 < 8", [&] { return p.metaDataRaw("B", out, 4); }},
        {ZV_ERR_INVALID_ARG, "data cannot be NULL", [&] { return p.setMetaDataRaw("B", nullptr, 4); }},
        {ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name Z not found.",
         [&] { return p.setMetaDataRaw("Z", v, 4); }},
        {ZV_ERR_INVALID_ARG, "metaDataNames cannot be NULL", [&] { return p.metaDataNamesList(nullptr); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.rc) << c.message;
        EXPECT_EQ(core.last(), c.message);
    }
    // The reads that were refused, for a missing name and for a buffer of 4 bytes against 8, left
    // the destination untouched.
    EXPECT_EQ(out[0], 0u);

    EXPECT_EQ(p.metaDataRaw("B", out, 8), 0);
    EXPECT_EQ(out[1], 8u);
    const uint32_t w = 99;
    // Setting replaces the size together with the value: the entry shrinks from 8 bytes to 4, and
    // a size of zero then empties it without removing it.
    EXPECT_EQ(p.setMetaDataRaw("B", &w, 4), 0);
    EXPECT_EQ(p.metaData("B")->size(), 4u);
    EXPECT_EQ(p.setMetaDataRaw("B", &w, 0), 0);
    EXPECT_EQ(p.metaData("B")->size(), 0u);
    EXPECT_EQ(p.removeMetaData("A"), 0);
    EXPECT_EQ(p.removeAllMetaData(), 0);
    EXPECT_EQ(p.metaDataCount(), 0u);
}

TEST_F(Tpx3PixelsTest, TextFileHasOneHeaderAndRowsNumberedAcrossChunks)
{
    auto p = make();
    const double acq = 2.5;
    ASSERT_EQ(p->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, sizeof acq), 0);
    const std::string path = dir.file("run.t3pa");

    p->onEvent(ZV_DATAEVENT_BEFORE_SAVE);
    // rawEvent takes FToA before ToT, while the file writes ToT before FToA, so the arguments 100,
    // 3, 10 appear as "100 10 3" in the row. An index above 65535 is written unchanged.
    p->chunk({rawEvent(65536 + 2, 100, 3, 10), rawEvent(7, 200, 0, 1023, 1)});
    // Autodetection goes by the name's ending, and t3pa selects the text form, kind 2.
    ASSERT_EQ(p->save(path.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    EXPECT_EQ(p->kind(), 2u);
    p->onEvent(ZV_DATAEVENT_AFTER_SAVE);
    p->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
    p->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);  // chunk consumed: the next events reuse the buffer
    EXPECT_EQ(p->pixelCount(), 2u);

    // The side file describes the object at creation only.
    ASSERT_EQ(p->removeAllMetaData(), 0);
    p->onEvent(ZV_DATAEVENT_BEFORE_SAVE);
    p->chunk({rawEvent(1, 300, 31, 0)});
    ASSERT_EQ(p->save(path.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    // Saved again before the new-data event: only what came since goes out.
    p->chunk({rawEvent(2, 400, 1, 2)});
    ASSERT_EQ(p->save(path.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);

    EXPECT_EQ(readText(path), "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n"
                              "0\t65538\t100\t10\t3\t0\n"
                              "1\t7\t200\t1023\t0\t1\n"
                              "2\t1\t300\t0\t31\t0\n"
                              "3\t2\t400\t2\t1\t0\n");
    EXPECT_EQ(readText(path + ".info"), "[FileInfo]\n\"Acq time\" (\"Acquisition time [s]\"):\ndouble[1]\n2.500000 \n\n");
    // Row numbers belong to the file and run on over both chunks, 2 + 2 = 4, while the saved count
    // covers the two events of the present chunk.
    EXPECT_EQ(p->nextRow(), 4u);
    EXPECT_EQ(p->saved(), 2u);
}

TEST_F(Tpx3PixelsTest, BinaryFileHasSixteenBytesPerEvent)
{
    auto p = make();
    const std::string path = dir.file("deep/er/run.t3p");  // directories are made on the way
    const std::vector<_RawTpx3Pixel> first = {rawEvent(0x030102, 123456789012ull, 31, 1023, 1), rawEvent(5, 6, 7, 8)};
    // No BEFORE_SAVE is sent here. The save alone is enough for AFTER_ACQEVENT to treat the chunk
    // as consumed, so event 9 replaces the first two.
    p->chunk(first);
    ASSERT_EQ(p->save(path.c_str(), ZV_FTYPE_TPX3_PIXELS, 0), 0);
    p->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
    p->chunk({rawEvent(9, 10, 11, 12)});
    ASSERT_EQ(p->save(path.c_str(), ZV_FTYPE_TPX3_PIXELS, 0), 0);

    const std::vector<uint8_t> got = readBytes(path);
    // Three events of 16 bytes and no header: the second save appended one record to the first
    // two.
    ASSERT_EQ(got.size(), 48u);
    // Each record is little-endian: 4 bytes of index, 8 of ToA, one each for overflow and FToA,
    // then 2 of ToT. Here 123456789012 is 0x1CBE991A14 and 1023 is 0x03FF.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 16),
              (std::vector<uint8_t>{0x02, 0x01, 0x03, 0x00, 0x14, 0x1A, 0x99, 0xBE, 0x1C, 0, 0, 0, 0x01, 0x1F, 0xFF, 0x03}));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 32, got.end()),
              (std::vector<uint8_t>{9, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 11, 12, 0}));
    // With no metadata the side file is still made and holds just its section line.
    EXPECT_EQ(readText(path + ".info"), "[FileInfo]\n");
    EXPECT_EQ(p->nextRow(), 0u);  // binary records carry no row numbers
}

TEST_F(Tpx3PixelsTest, WholeBufferWritersLeaveTheSavedCount)
{
    auto p = make();
    p->chunk({rawEvent(1, 2, 3, 4), rawEvent(5, 6, 7, 8)});
    const std::string path = dir.file("all.t3pa");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Two calls write the same two events twice, since this writer ignores the saved count and
    // leaves it at zero. Row numbers still advance, so the repeats are rows 2 and 3, and no header
    // is written.
    EXPECT_EQ(p->savePixelDataToPixelFile(f, true), 0);
    EXPECT_EQ(p->savePixelDataToPixelFile(f, true), 0);
    std::fclose(f);
    EXPECT_EQ(readText(path), "0\t1\t2\t4\t3\t0\n1\t5\t6\t8\t7\t0\n2\t1\t2\t4\t3\t0\n3\t5\t6\t8\t7\t0\n");
    EXPECT_EQ(p->saved(), 0u);
}

TEST_F(Tpx3PixelsTest, NamesWithoutAKnownEndingAreRefused)
{
    // The ending is compared with its case and has to be the very last part of the name, so both
    // T3PA and t3pa.bak are refused.
    const std::vector<std::string> names = {dir.file("x.T3PA"), dir.file("x.txt"), dir.file("x.t3pa.bak"), ""};
    for (const std::string& name : names) {
        auto p = make();
        p->chunk({rawEvent(1, 2, 3, 4)});
        EXPECT_EQ(p->save(name.empty() ? nullptr : name.c_str(), ZV_FTYPE_AUTODETECT, 0), ZV_ERR_WRITE_FILE) << name;
        EXPECT_EQ(core.last(), "Cannot save data to file " + name + " (the name does not end in t3pa, t3p or t3r)");
        // The refusal comes before anything touches the disk, and the kind stays 0 as well, so a
        // later save can still settle it.
        EXPECT_FALSE(std::filesystem::exists(name));
        EXPECT_EQ(p->saved(), 0u);
        EXPECT_EQ(p->kind(), 0u);
    }
}

TEST_F(Tpx3PixelsTest, ShortWritesAreDetectedAndNothingCountsAsSaved)
{
    for (const char* name : {"full.t3pa", "full.t3p"}) {
        SCOPED_TRACE(name);
        const std::string link = dir.file(name);
        // On Linux /dev/full can be opened but fails writes with "no space left". The link gives
        // it a name with a known ending. A few short rows may sit in the stream's buffer until it
        // is flushed or closed, so save() has to notice errors at that point too.
        ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
        auto p = make();
        p->chunk({rawEvent(1, 2, 3, 4), rawEvent(5, 6, 7, 8)});
        EXPECT_EQ(p->save(link.c_str(), ZV_FTYPE_AUTODETECT, 0), ZV_ERR_WRITE_FILE);
        EXPECT_EQ(core.last(), "Cannot save data to file " + link + " (No space left on device)");
        EXPECT_EQ(p->saved(), 0u);
        // The row number must not move on a failed save, or the retry below would start its rows
        // at 2 instead of 0.
        EXPECT_EQ(p->nextRow(), 0u);

        // The same events go out in full to a file that can take them.
        const std::string good = dir.file(std::string("good_") + name);
        // The target is a new file, so the text form gets its header again, followed by both
        // events.
        ASSERT_EQ(p->save(good.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
        EXPECT_EQ(p->saved(), 2u);
        if (std::string(name).ends_with("t3pa")) {
            EXPECT_EQ(readText(good), std::string(tpx3::kT3paHeader) + "0\t1\t2\t4\t3\t0\n1\t5\t6\t8\t7\t0\n");
        } else {
            EXPECT_EQ(readBytes(good).size(), 32u);
        }
    }
}

TEST_F(Tpx3PixelsTest, UnopenableFileLeavesTheObject)
{
    // A regular file stands where the path needs a directory, so neither making the directories
    // nor opening the file can succeed.
    writeBytes(dir.file("plain"), {1});
    const std::string path = dir.file("plain/x.t3pa");  // a directory that is a file
    auto p = make();
    p->chunk({rawEvent(1, 2, 3, 4)});
    EXPECT_EQ(p->save(path.c_str(), ZV_FTYPE_AUTODETECT, 0), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(core.last(), "Cannot save data to file " + path + " (Not a directory)");
    EXPECT_EQ(p->saved(), 0u);
    // The ending was accepted, so the kind is already set to text although the open failed. A
    // refused name leaves it at 0.
    EXPECT_EQ(p->kind(), 2u);
}

TEST_F(Tpx3PixelsTest, RawFilesComeFromTheReadoutHooks)
{
    RawProducer p(&core);
    ASSERT_EQ(p.setPixDataSize(8), 0);
    const std::string path = dir.file("run.t3r");
    p.body = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(p.save(path.c_str(), ZV_FTYPE_TPX3_RAW_DATA, 1), 0);
    EXPECT_EQ(p.kind(), 1u);
    p.body = {9, 9};
    ASSERT_EQ(p.save(path.c_str(), ZV_FTYPE_TPX3_RAW_DATA, 2), 0);
    EXPECT_EQ(p.headers, 1);
    // The hook gets true for the save that creates the file and false for the one that appends.
    EXPECT_EQ(p.flags, (std::vector<bool>{true, false}));
    // The header takes the first 16 bytes, followed by the 9-byte body and then the 2-byte one,
    // with nothing between the two saves.
    std::vector<uint8_t> want = {0xDA, 2, 1, 'T', 'A', 'M', 'T', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9};
    EXPECT_EQ(readBytes(path), want);
    EXPECT_EQ(readText(path + ".info"), "[FileInfo]\n");

    p.failBody = true;
    EXPECT_EQ(p.save(path.c_str(), ZV_FTYPE_TPX3_RAW_DATA, 0), ZV_ERR_WRITE_FILE);
    EXPECT_EQ(core.last(), "Cannot save data to file " + path);

    // The core's own hooks write nothing: an empty data file and its side file.
    auto plain = make();
    const std::string empty = dir.file("plain.t3r");
    ASSERT_EQ(plain->save(empty.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(empty));
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
    EXPECT_EQ(readText(empty + ".info"), "[FileInfo]\n");
}

TEST_F(Tpx3PixelsTest, PreviewSubFramesByOperationMode)
{
    using Subs = std::vector<std::pair<std::string, uint8_t>>;
    struct Case {
        bool device;
        uint8_t mode;
        bool convert;
        Subs subs;
    };
    // Converted times put the fine part into a double ToA. Unconverted ones keep ToA as 64-bit
    // ticks and add a separate FTOA frame. In the mode without ToA the ToT is a double either way,
    // so the convert setting makes no difference there. With no device the frames match those of
    // the converted mode that records everything.
    const std::vector<Case> cases = {
        {false, 0, true, {{"ToA", ZV_FRAMETYPE_DOUBLE}, {"ToT", ZV_FRAMETYPE_I16}, {"Event", ZV_FRAMETYPE_U32}}},
        {true, ZV_TPX3_OPM_TOT_NOTOA, true, {{"ToT", ZV_FRAMETYPE_DOUBLE}, {"Event", ZV_FRAMETYPE_U32}}},
        {true, ZV_TPX3_OPM_TOT_NOTOA, false, {{"ToT", ZV_FRAMETYPE_DOUBLE}, {"Event", ZV_FRAMETYPE_U32}}},
        {true, ZV_TPX3_OPM_TOA, true, {{"ToA", ZV_FRAMETYPE_DOUBLE}, {"Event", ZV_FRAMETYPE_U32}}},
        {true, ZV_TPX3_OPM_TOA, false,
         {{"ToA", ZV_FRAMETYPE_U64}, {"FTOA", ZV_FRAMETYPE_I16}, {"Event", ZV_FRAMETYPE_U32}}},
        {true, ZV_TPX3_OPM_TOATOT, false,
         {{"ToA", ZV_FRAMETYPE_U64}, {"ToT", ZV_FRAMETYPE_I16}, {"FTOA", ZV_FRAMETYPE_I16}, {"Event", ZV_FRAMETYPE_U32}}},
        {true, ZV_TPX3_OPM_EVENT_ITOT, true, {{"ToA", ZV_FRAMETYPE_DOUBLE}, {"ToT", ZV_FRAMETYPE_I16}, {"Event", ZV_FRAMETYPE_U32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.convert ? " converted" : " ticks") + (c.device ? "" : " no device"));
        StubTpx3Dev dev;
        dev.mode = c.mode;
        dev.convert = c.convert;
        Producer p(&core);
        if (c.device)
            p.setDevice(&dev);
        // Before any sizing the frame is all zeros, with its sub-frames.
        for (bool sized : {false, true}) {
            if (sized)
                p.setPixDataSize(4);
            FrameRef f(p.previewMpxFrame());
            ASSERT_NE(f.frame, nullptr);
            EXPECT_EQ(f->width(), 256u);
            EXPECT_EQ(f->height(), 256u);
            EXPECT_EQ(f->frameType(), ZV_FRAMETYPE_U64);
            EXPECT_EQ(f->device(), c.device ? static_cast<zv::IDev*>(&dev) : nullptr);
            EXPECT_EQ(subFrames(f.frame), c.subs);
            EXPECT_EQ(f->sum(), 0.0);
        }
    }
}

TEST_F(Tpx3PixelsTest, PreviewValuesOfSumAndFade)
{
    StubTpx3Dev dev;
    auto p = make();
    p->setDevice(&dev);
    p->setPixDataSize(16);
    // The hit on pixel 20 lies at 4294967301 ticks of 25 ns, about 107 s. With the default window
    // of 1 s the fade would drop pixel 10, whose hits lie near zero.
    p->setFadeWindowSize(1000.0);
    // Pixel 10 hit twice, pixel 20 once.
    p->chunk({rawEvent(10, 100, 3, 7), rawEvent(20, 0x1'0000'0005ull, 31, 1023), rawEvent(10, 300, 5, 9)});
    p->feed();

    p->setFrameType(ZV_TPX3_FRAMETYPE_SUM);
    {
        FrameRef f(p->previewMpxFrame());
        ASSERT_NE(f.frame, nullptr);
        const uint64_t* main = f->dataU64();
        // The main frame packs a cell into 64 bits: ToA in bits 0 to 31, ToT from 32, FToA from 42
        // and the hit count from 48. Summed over both hits that is 100 + 300, 7 + 9, 3 + 5 and 2.
        EXPECT_EQ(main[10], 400ull | 16ull << 32 | 8ull << 42 | 2ull << 48);
        // Only the low 32 bits of the ToA, ToT cut to 10 bits, FToA to 5; bit 47 stays clear.
        EXPECT_EQ(main[20], 5ull | 1023ull << 32 | 31ull << 42 | 1ull << 48);
        EXPECT_EQ(subFrame(f.frame, "Event")->dataU32()[10], 2u);
        // The summed counters are converted as one value: 10000 - 12.5 = 9987.5 ns.
        EXPECT_EQ(subFrame(f.frame, "ToA")->dataDouble()[10], 25.0 * 400 - 1.5625 * 8);
        EXPECT_EQ(subFrame(f.frame, "ToT")->dataI16()[10], 16);
        EXPECT_EQ(main[11], 0u);
    }
    p->setFrameType(7);  // any non-zero type is the fade
    {
        FrameRef f(p->previewMpxFrame());
        // The fade shows the last hit's ToA, ToT and FToA but still counts both hits.
        EXPECT_EQ(f->dataU64()[10], 300ull | 9ull << 32 | 5ull << 42 | 2ull << 48);
        EXPECT_EQ(subFrame(f.frame, "ToT")->dataI16()[10], 9);
    }
    // Counter values instead of times, and mode 3's ToT with its fine part.
    dev.convert = false;
    {
        FrameRef f(p->previewMpxFrame());
        // The sub-frame carries the whole 64-bit ToA, whose upper part the packed main frame cuts
        // off.
        EXPECT_EQ(subFrame(f.frame, "ToA")->dataU64()[20], 0x1'0000'0005ull);
        EXPECT_EQ(subFrame(f.frame, "FTOA")->dataI16()[20], 31);
    }
    dev.mode = ZV_TPX3_OPM_TOT_NOTOA;
    {
        FrameRef f(p->previewMpxFrame());
        // The fine part shifts the ToT by sixteenths around 8: 9 + (5 - 8) / 16 = 8.8125.
        EXPECT_EQ(subFrame(f.frame, "ToT")->dataDouble()[10], 9 + (5 - 8) * 0.0625);
        // A pixel without hits has to stay at zero; putting zeros through the same formula would
        // give -0.5.
        EXPECT_EQ(subFrame(f.frame, "ToT")->dataDouble()[11], 0.0);
        EXPECT_EQ(subFrame(f.frame, "Event")->dataU32()[20], 1u);
    }
    // A preview does not use up the chunk.
    EXPECT_EQ(p->pixelCount(), 3u);
    FrameRef any(p->asIMpxFrame(5));
    EXPECT_NE(any.frame, nullptr);
}

TEST_F(Tpx3PixelsTest, FadeForgetsOldAndRestartedHits)
{
    // 40,000,000 * 25 ns = 1 s, the default fade window, so hit times can be placed right around
    // its edge.
    const uint64_t second = 40'000'000;  // ticks of 25 ns
    {
        auto p = make(16);  // window 1 s
        p->chunk({rawEvent(1, 5, 0, 1), rawEvent(2, second, 0, 1)});
        p->feed();
        EXPECT_EQ(p->fade(1).toa, 5u);  // exactly one window older than the newest hit: kept
        // feed() goes over the whole buffer, so the old chunk has to be given up first. Otherwise
        // its hits would be fed twice and the sum for pixel 1 would read 2.
        p->consume();
        // The newest hit is now second + 6. Pixel 1 at tick 5 is second + 1 ticks older, one more
        // than the window, and goes; pixel 2 is 6 ticks older and stays.
        p->chunk({rawEvent(3, second + 6, 0, 1)});
        p->feed();
        EXPECT_EQ(p->fade(1).toa, 0u);
        EXPECT_EQ(p->fade(1).count, 0u);
        EXPECT_EQ(p->sum(1).count, 1u);  // the sum keeps everything
        EXPECT_EQ(p->fade(2).toa, second);
        EXPECT_EQ(p->fade(3).count, 1u);
    }
    {
        auto p = make(16);  // window 0: only hits at the newest ToA stay
        p->setFadeWindowSize(0.0);
        // The limit is the newest ToA itself, 101. Both hits at 101 stay, and the one at 100 goes
        // though it is a single tick older.
        p->chunk({rawEvent(3, 100, 0, 1), rawEvent(4, 101, 0, 1), rawEvent(5, 101, 0, 1)});
        p->feed();
        EXPECT_EQ(p->fade(3).toa, 0u);
        EXPECT_EQ(p->fade(4).toa, 101u);
        EXPECT_EQ(p->fade(5).toa, 101u);
    }
    {
        auto p = make(16);  // the clock restarted: the whole fade goes, this chunk's hits too
        // The window is far wider than any distance between these hits, so age can't be what
        // removes them; the step back from 1000 to 60 is.
        p->setFadeWindowSize(100.0);
        p->chunk({rawEvent(3, 1000, 0, 1)});
        p->feed();
        p->consume();
        p->chunk({rawEvent(6, 50, 0, 1), rawEvent(7, 60, 0, 1)});
        p->feed();
        for (uint32_t i : {3u, 6u, 7u})
            EXPECT_EQ(p->fade(i).toa, 0u) << i;
        EXPECT_EQ(p->sum(7).count, 1u);
        // The default type is the fade, so the preview shows no events although the sum still
        // holds all three hits.
        FrameRef f(p->previewMpxFrame());
        EXPECT_EQ(subFrame(f.frame, "Event")->sum(), 0.0);
        // The next chunk fades in on the new time line.
        p->consume();
        // Tick 70 is later than the 60 that the restarted chunk ended with, so time runs forward
        // again and the hit is kept.
        p->chunk({rawEvent(8, 70, 0, 1)});
        p->feed();
        EXPECT_EQ(p->fade(8).toa, 70u);
    }
}

TEST_F(Tpx3PixelsTest, HitsOutsideTheAccumulatorAreSkipped)
{
    auto p = make(8);  // no device: 65536 cells
    // The indices sit on the border: 65535 is the last cell, 65536 the first outside, and 0xFFFFFF
    // the largest an event can carry.
    p->chunk({rawEvent(65536, 10, 0, 1), rawEvent(0xFFFFFF, 11, 0, 1), rawEvent(65535, 12, 0, 1)});
    p->feed();
    EXPECT_EQ(p->sum(65535).count, 1u);
    // Skipping concerns the accumulators alone. The buffer keeps all three events for copies and
    // saves.
    EXPECT_EQ(p->pixelCount(), 3u);
    FrameRef f(p->previewMpxFrame());
    EXPECT_EQ(subFrame(f.frame, "Event")->sum(), 1.0);

    // A device set after sizing may be larger than the accumulators: the preview covers what
    // they hold.
    StubTpx3Dev dev;
    dev.w = 512;
    // No sizing follows, so the accumulators keep 65536 cells while the frame takes the device's
    // 512 x 256 = 131072 pixels.
    p->setDevice(&dev);
    FrameRef big(p->previewMpxFrame());
    ASSERT_NE(big.frame, nullptr);
    EXPECT_EQ(big->size(), 131072u);
}

TEST_F(Tpx3PixelsTest, PreviewCalibratesOnlyWhenCalibrationIsThereAndUsed)
{
    struct Case {
        bool has, uses;
        int calls;
    };
    // All four combinations are tried, because having a calibration and using it are separate
    // conditions and both must hold.
    for (const Case& c : std::vector<Case>{{false, false, 0}, {true, false, 0}, {false, true, 0}, {true, true, 1}}) {
        StubTpx3Dev dev;
        dev.calibrated = c.has;
        dev.usingCalibration = c.uses;
        Producer p(&core);
        p.setDevice(&dev);
        p.setPixDataSize(4);
        FrameRef f(p.previewMpxFrame());
        EXPECT_EQ(dev.calibrateCalls, c.calls);
        if (c.calls) {
            // The calibration is applied to the very frame that is handed out, not to a copy.
            EXPECT_EQ(dev.lastCalibrated, f.frame);
        }
    }
}

TEST_F(Tpx3PixelsTest, MultiChipPreviewFollowsTheLayout)
{
    MultiChipTpx3Dev dev(2, 1);
    // Chip 1 first and turned half a circle, so the layout is not the identity.
    const uint32_t order[2] = {1, 0};
    const uint32_t angles[2] = {2, 0};
    ASSERT_EQ(dev.layout().setLayout(2, 1, order, angles), 0);
    auto p = make(8);
    p->setDevice(static_cast<zv::IDevTpx3*>(&dev));
    // make() sized the object before it had a device, so it has to be sized again for the
    // accumulators to cover both chips.
    p->setPixDataSize(8);
    EXPECT_EQ(p->cells(), 131072u);
    // Events number pixels chip by chip, 65536 per chip and 256 per row: 65536 + 768 + 5 = 66309.
    const uint32_t chipByChip = 65536 + 3 * 256 + 5;  // chip 1, row 3, column 5
    p->setFrameType(ZV_TPX3_FRAMETYPE_SUM);
    p->chunk({rawEvent(chipByChip, 40, 0, 6)});
    p->feed();

    const unsigned* table = dev.layout().indexTable();
    uint64_t image = 0;
    // The table gives the chip-by-chip index for each image position, so finding where the hit
    // appears means searching it backwards. The loop ends because the layout places this pixel
    // somewhere in the image.
    while (table[image] != chipByChip)
        ++image;
    FrameRef f(p->previewMpxFrame());
    ASSERT_NE(f.frame, nullptr);
    EXPECT_EQ(f->width(), 512u);
    EXPECT_EQ(f->height(), 256u);
    EXPECT_EQ(f->dataU64()[image] >> 48, 1u);
    // The hit must not also show at its untranslated position. If the layout happened to map the
    // pixel onto itself, this looks at cell 0 instead.
    EXPECT_EQ(f->dataU64()[chipByChip == image ? 0 : chipByChip], 0u);
    EXPECT_EQ(subFrame(f.frame, "Event")->dataU32()[image], 1u);
    EXPECT_EQ(subFrame(f.frame, "ToT")->dataI16()[image], 6);
    // 40 ticks of 25 ns with no fine part make 1000 ns, so the values move to the new position
    // along with the count.
    EXPECT_EQ(subFrame(f.frame, "ToA")->dataDouble()[image], 1000.0);
}
