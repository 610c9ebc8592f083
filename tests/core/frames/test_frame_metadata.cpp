/*
 * Checks the named metadata items of a frame from their creation to their removal, together with
 * the time and name accessors that keep their values in such items. Tests on the fixture start
 * with an empty log capture, and most refused calls are checked by both error code and logged
 * text. Frames built directly are ended by a smart pointer. The sub-frame test creates its parent
 * through a DataMgr and releases it by hand, because it watches the manager's count. The last test
 * uses the item class alone, without a frame.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/metadata.h"
#include "data/mpxframe.h"
#include "datamgr.h"
#include "logcapture.h"
#include "typedvalues.h"
#include "zverrors.h"

using zv::MpxFrame;

namespace {

// Gives the pointer's reference back through destroy() and not delete, because frames are
// reference counted.
struct Destroyer {
    void operator()(zv::IMpxFrame* frame) const
    {
        // unique_ptr skips its deleter for a null pointer, so this check matters only to a direct
        // call.
        if (frame)
            frame->destroy();
    }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, Destroyer>;

// The frame is built without a manager, so destroying it touches no registry; 9 is only its data
// identifier, which no test here reads.
FramePtr newFrame()
{
    return FramePtr(new MpxFrame(9));
}

// Takes the length from the item, because text items are stored without a terminator and reading
// them as a C string would run past their end.
std::string itemText(zv::IMetaData* item)
{
    return std::string(static_cast<const char*>(item->data()), item->size());
}

class MetaDataTest : public ::testing::Test {
protected:
    // Drops messages left by an earlier test, so that last() cannot match a stale one.
    void SetUp() override { logcapture::clear(); }
};

} // namespace

TEST_F(MetaDataTest, ItemsAreAddedOnceAndReadWithSizeChecks)
{
    FramePtr frame = newFrame();
    const double gain = 1.25;
    ASSERT_EQ(frame->addMetaData("Gain", "Amplifier gain", DT_DOUBLE, &gain, 8), 0);
    // Differs from the stored 1.25, so the successful reads further down also prove that the
    // refused second add left the first value alone.
    const double other = 9.0;
    EXPECT_EQ(frame->addMetaData("Gain", "", DT_DOUBLE, &other, 8), ZV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(logcapture::last(), "Frame metaData with name Gain already exists.");
    EXPECT_EQ(frame->addMetaData("Bad", "", 12, &other, 8), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Invalid data type (12)");
    // Neither the duplicate nor the item of invalid type may leave an entry behind.
    EXPECT_EQ(frame->metaDataCount(), 1u);

    // This pointer is used again after the rewrite below, so the test relies on setMetaDataRaw
    // changing the item in place and not replacing it.
    zv::IMetaData* item = frame->metaData("Gain");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->name(), "Gain");
    EXPECT_STREQ(item->desc(), "Amplifier gain");
    EXPECT_EQ(item->type(), DT_DOUBLE);
    EXPECT_EQ(item->size(), 8u);

    // One read attempt: room is the size the caller claims for its destination, and a null message
    // marks a read that must succeed.
    struct ReadCase {
        const char* name;
        bool withDestination;
        uint64_t room;
        int result;
        const char* message;
    };
    const ReadCase reads[] = {
        {"Gain", true, 4, ZV_ERR_BUFFER_SMALL, "Buffer size is small 4 < 8"},
        {"Gain", false, 8, ZV_ERR_INVALID_ARG, "data cannot be NULL"},
        {"Offset", true, 8, ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name Offset not found."},
        {"Gain", true, 8, 0, nullptr},
        {"Gain", true, 16, 0, nullptr},
    };
    for (const ReadCase& r : reads) {
        // Starts at zero in each round, so a 1.25 seen afterwards was written by this very read.
        double value = 0;
        logcapture::clear();
        EXPECT_EQ(frame->metaDataRaw(r.name, r.withDestination ? &value : nullptr, r.room), r.result);
        if (r.message) {
            EXPECT_EQ(logcapture::last(), r.message);
        } else {
            EXPECT_EQ(value, 1.25);
        }
    }

    EXPECT_EQ(frame->metaData("Offset"), nullptr);
    EXPECT_EQ(logcapture::last(), "Frame metaData with name Offset not found.");
    EXPECT_FALSE(frame->hasMetaData("Offset"));

    // Rewriting keeps name, description and type; only the bytes change.
    const uint8_t three[3] = {1, 2, 3};
    // Three bytes are accepted for a DT_DOUBLE item: the size is not checked against the type, so
    // code that reads an item must check its size itself.
    EXPECT_EQ(frame->setMetaDataRaw("Gain", three, 3), 0);
    EXPECT_EQ(item->type(), DT_DOUBLE);
    EXPECT_EQ(item->size(), 3u);
    EXPECT_EQ(std::memcmp(item->data(), three, 3), 0);
    EXPECT_EQ(frame->setMetaDataRaw("Gain", nullptr, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(frame->setMetaDataRaw("Offset", three, 3), ZV_ERR_METADATA_NOT_FOUND);

    EXPECT_EQ(frame->removeMetaData("Offset"), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_EQ(logcapture::last(), "Frame metaData with name Offset not found.");
    EXPECT_EQ(frame->removeMetaData("Gain"), 0);
    EXPECT_EQ(frame->metaDataCount(), 0u);

    // An item made without value bytes holds zeros.
    ASSERT_EQ(frame->addMetaData("Blank", "", DT_U32, nullptr, 12), 0);
    // The size is given in bytes and not in elements, so 12 bytes of DT_U32 are three values.
    EXPECT_EQ(frame->metaData("Blank")->size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(frame->metaData("Blank")->data()),
                                   static_cast<uint8_t*>(frame->metaData("Blank")->data()) + 12),
              std::vector<uint8_t>(12, 0));
}

// Items are added in the order Start time, abc, Frame name, Acq time. The list is sorted by byte
// value, where capitals precede small letters ('S' is 83, 'a' is 97), so abc comes last.
TEST_F(MetaDataTest, NamesAreListedInByteOrder)
{
    FramePtr frame = newFrame();
    ASSERT_EQ(frame->setStartTime(3.0), 0);
    ASSERT_EQ(frame->addMetaData("abc", "", DT_CHAR, "x", 1), 0);
    frame->setFrameName("ToT");
    ASSERT_EQ(frame->setAcqTime(0.5), 0);
    EXPECT_EQ(frame->metaDataNames(), (std::vector<std::string>{"Acq time", "Frame name", "Start time", "abc"}));
    EXPECT_EQ(frame->metaDataNamesList(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "metaDataNames cannot be NULL");

    EXPECT_EQ(frame->removeAllMetaData(), 0);
    EXPECT_EQ(frame->metaDataCount(), 0u);
    // The times live only in their items, so removing all items brings both back to 0.0.
    EXPECT_EQ(frame->acqTime(), 0.0);
    EXPECT_EQ(frame->startTime(), 0.0);
}

TEST_F(MetaDataTest, AcquisitionAndStartTimeFollowTheirItems)
{
    // Lambdas without captures convert to plain function pointers, so one sequence of steps can
    // serve both pairs of accessors.
    struct Case {
        const char* item;
        const char* desc;
        double (*get)(zv::IMpxFrame*);
        int (*set)(zv::IMpxFrame*, double);
    };
    const Case cases[] = {
        {"Acq time", "Acquisition time [s]", [](zv::IMpxFrame* f) { return f->acqTime(); },
         [](zv::IMpxFrame* f, double t) { return f->setAcqTime(t); }},
        {"Start time", "Acquisition start time", [](zv::IMpxFrame* f) { return f->startTime(); },
         [](zv::IMpxFrame* f, double t) { return f->setStartTime(t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        FramePtr frame = newFrame();
        EXPECT_EQ(c.get(frame.get()), 0.0);
        EXPECT_EQ(c.set(frame.get(), 0.5), 0);
        EXPECT_EQ(c.get(frame.get()), 0.5);
        zv::IMetaData* item = frame->metaData(c.item);
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item->desc(), c.desc);
        EXPECT_EQ(item->type(), DT_DOUBLE);
        EXPECT_EQ(item->size(), 8u);

        // Rewriting the item is seen by the getter.
        const double later = 7.5;
        ASSERT_EQ(frame->setMetaDataRaw(c.item, &later, 8), 0);
        EXPECT_EQ(c.get(frame.get()), 7.5);
        ASSERT_EQ(frame->removeMetaData(c.item), 0);
        EXPECT_EQ(c.get(frame.get()), 0.0);

        // Too short for a double: no time, and setting replaces it by a double.
        ASSERT_EQ(frame->addMetaData(c.item, "old", DT_U32, "\1\0\0\0", 4), 0);
        EXPECT_EQ(c.get(frame.get()), 0.0);
        EXPECT_EQ(c.set(frame.get(), 2.0), 0);
        // The item is looked up again because the setter may have replaced the four-byte one,
        // which would leave the earlier pointer dangling.
        item = frame->metaData(c.item);
        EXPECT_EQ(item->size(), 8u);
        EXPECT_EQ(item->type(), DT_DOUBLE);
        EXPECT_EQ(c.get(frame.get()), 2.0);

        // A longer item keeps its type and size; its first eight bytes take the time.
        ASSERT_EQ(frame->removeMetaData(c.item), 0);
        // The second value must still be 9.0 at the end, which shows that setting the time writes
        // eight bytes and leaves the rest.
        const double pair[2] = {1.0, 9.0};
        ASSERT_EQ(frame->addMetaData(c.item, "pair", DT_DOUBLE, pair, 16), 0);
        EXPECT_EQ(c.get(frame.get()), 1.0);
        EXPECT_EQ(c.set(frame.get(), 4.0), 0);
        item = frame->metaData(c.item);
        EXPECT_EQ(item->size(), 16u);
        EXPECT_STREQ(item->desc(), "pair");
        EXPECT_EQ(static_cast<double*>(item->data())[0], 4.0);
        EXPECT_EQ(static_cast<double*>(item->data())[1], 9.0);
    }
}

TEST_F(MetaDataTest, FrameNameIsKeptAsAnItemWithoutTerminator)
{
    FramePtr frame = newFrame();
    EXPECT_EQ(frame->frameName(), "");
    frame->setFrameName("ToT");
    EXPECT_EQ(frame->frameName(), "ToT");
    // Zero filled, so the three copied bytes are followed by a terminator that the item itself
    // does not supply.
    char text[8] = {};
    ASSERT_EQ(frame->metaDataRaw("Frame name", text, sizeof(text)), 0);
    EXPECT_STREQ(text, "ToT");
    zv::IMetaData* item = frame->metaData("Frame name");
    EXPECT_EQ(item->size(), 3u);
    EXPECT_EQ(item->type(), DT_CHAR);
    EXPECT_STREQ(item->desc(), "Frame name");

    frame->setFrameName("Energy");
    EXPECT_EQ(frame->frameName(), "Energy");
    EXPECT_EQ(itemText(frame->metaData("Frame name")), "Energy");
    // Renaming from three to six bytes reuses the one item, so the count stays at 1.
    EXPECT_EQ(frame->metaDataCount(), 1u);
}

TEST_F(MetaDataTest, SubFramesBelongToTheirParent)
{
    zv::DataMgr manager;
    zv::IMpxFrame* parent = manager.createFrame(2, 2, ZV_FRAMETYPE_U32);
    ASSERT_NE(parent, nullptr);
    for (const char* name : {"A", "B", "C", "D"})
        ASSERT_EQ(parent->addMetaData(name, "", DT_CHAR, name, 1), 0);
    parent->setFrameName("main");
    ASSERT_EQ(parent->metaDataCount(), 5u);

    zv::IMpxFrame* toa = parent->addSubFrame("ToA");
    ASSERT_NE(toa, nullptr);
    EXPECT_TRUE(toa->isSubFrame());
    EXPECT_EQ(toa->dataID(), 0u);
    EXPECT_EQ(toa->size(), 0u);
    EXPECT_EQ(toa->frameType(), ZV_FRAMETYPE_I16);
    // The parent's five items are copied and the name item is overwritten in the copy, so the
    // count is 5 and not 6. Pixels, size and frame type are not taken over.
    EXPECT_EQ(toa->metaDataCount(), 5u);
    EXPECT_EQ(toa->frameName(), "ToA");
    EXPECT_EQ(itemText(toa->metaData("Frame name")), "ToA");
    EXPECT_EQ(itemText(toa->metaData("C")), "C");
    EXPECT_EQ(itemText(parent->metaData("Frame name")), "main");
    EXPECT_EQ(manager.getDataCount(), 1u); // sub-frames are not registered
    ASSERT_EQ(toa->init(2, 2, ZV_FRAMETYPE_DOUBLE), 0);

    zv::IMpxFrame* unnamed = parent->addSubFrame(nullptr);
    ASSERT_NE(unnamed, nullptr);
    // With a null name the copied name item stays as it was, hence the parent's "main".
    EXPECT_EQ(itemText(unnamed->metaData("Frame name")), "main");
    EXPECT_EQ(parent->subFrameCount(), 2u);
    zv::PtrList<zv::IMpxFrame*> list;
    parent->subFrameList(&list);
    EXPECT_EQ(list.vect(), (std::vector<zv::IMpxFrame*>{toa, unnamed}));

    // Two sub-frames exist, so the valid indexes are 0 and 1, and 2 is the first refused.
    EXPECT_EQ(parent->removeSubFrame(2), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Subframe with index (2) does not exists.");

    // A sub-frame someone still references outlives its removal.
    toa->incRefCount();
    EXPECT_EQ(parent->removeSubFrame(0), 0);
    EXPECT_EQ(parent->subFrameCount(), 1u);
    // The parent's reference is gone and the one taken above remains, so toa must now be destroyed
    // by the test.
    EXPECT_EQ(toa->refCount(), 1u);
    EXPECT_EQ(toa->frameName(), "ToA");
    EXPECT_EQ(manager.getDataCount(), 1u);
    EXPECT_EQ(toa->destroy(), 0);
    EXPECT_EQ(manager.getDataCount(), 1u); // the parent's entry stays

    // The parent's end takes its remaining sub-frames with it.
    EXPECT_EQ(parent->destroy(), 0);
    EXPECT_EQ(manager.getDataCount(), 0u);
}

TEST(MetaDataItem, OwnsAPrivateCopyOfItsValue)
{
    const uint32_t values[2] = {4, 5};
    MetaData item("Chips", "Chip order", DT_U32, values, sizeof(values));
    // Compares addresses and not contents: the item must not point into the caller's array.
    EXPECT_NE(item.data(), static_cast<const void*>(values));
    MetaData copy(item);
    static_cast<uint32_t*>(copy.data())[0] = 9;
    EXPECT_EQ(static_cast<uint32_t*>(item.data())[0], 4u);
    EXPECT_STREQ(copy.name(), "Chips");
    EXPECT_STREQ(copy.desc(), "Chip order");

    MetaData other("x", "y", DT_CHAR, "ab", 2);
    // The target starts with two bytes and must grow to eight, so copy() has to replace its
    // storage as well as name, description and type.
    other.copy(&item);
    EXPECT_STREQ(other.name(), "Chips");
    EXPECT_EQ(other.type(), DT_U32);
    EXPECT_EQ(other.size(), 8u);
    EXPECT_EQ(static_cast<uint32_t*>(other.data())[1], 5u);

    // No value and no size give a null data pointer, unlike the 12-byte Blank item above, which
    // gets zeroed storage.
    MetaData empty("e", "", DT_BYTE, nullptr, 0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);

    // Adopted bytes are released by the item, not copied.
    void* bytes = std::malloc(4);
    std::memcpy(bytes, "abcd", 4);
    // From here the item owns the block, so the test must not free it; doing so would release it
    // twice.
    MetaData adopted("a", "", DT_CHAR, bytes, 4, true);
    EXPECT_EQ(adopted.data(), bytes);
}
