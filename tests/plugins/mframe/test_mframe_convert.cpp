// Measurement frames from and to the core's frames, on the core's own data manager and frame
// class (no core started).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "idlezarvo.h"
#include "mframe.h"
#include "typedvalues.h"

using PluginAssaykit::MFrame;
using PluginAssaykit::QVariantDesc;

namespace {

// Frames are given back through their own destroy(), not delete. unique_ptr skips its deleter for
// null, so the check matters for direct calls alone.
struct Destroyer {
    void operator()(zv::IMpxFrame* frame) const
    {
        if (frame)
            frame->destroy();
    }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, Destroyer>;

// A core object whose only service is a data manager.
struct DataZarvo : IdleZarvo {
    // The tests declare the core before its frames, so by reverse destruction the frames go first,
    // while the manager still exists.
    zv::DataMgr manager;
    zv::IDataMgr* dataMgr() override { return &manager; }
};

// A frame of the core that reports an element type it cannot hold pixels of.
struct ByteTypedFrame : zv::MpxFrame {
    // Takes effect together with init(): the pixels are stored in the type given there, while
    // frameType() below goes on reporting bytes.
    ByteTypedFrame() : zv::MpxFrame(91) {}
    uint8_t frameType() override { return DT_BYTE; }
};

// The returned pointer owns the frame, which ends with the scope of the test.
FramePtr coreFrame(DataZarvo& core, uint32_t width, uint32_t height, uint8_t type)
{
    return FramePtr(core.manager.createFrame(width, height, type));
}

// T fixes the number of bytes and type is the tag stored with them. Nothing ties the two together,
// so the caller has to pass a matching pair, such as int with DT_I32. A failed assertion returns
// from this helper, not from the calling test.
template <typename T>
void addItem(zv::IMpxFrame* frame, const char* name, uint8_t type, std::vector<T> values)
{
    // The size is in bytes: three floats make 12, and an empty vector makes an item of size 0.
    ASSERT_EQ(frame->addMetaData(name, "core description", type, values.data(), values.size() * sizeof(T)), 0);
}

// A missing item and an empty text both give "", so a test that has to tell them apart must look
// at the item as well.
std::string itemText(zv::IMpxFrame* frame, const char* name)
{
    const zv::IMetaData* item = frame->metaData(name);
    if (!item || !item->data())
        return std::string();
    const char* text = static_cast<const char*>(item->data());
    // strnlen stops at the first NUL or at the end of the item, so a text that fills its item
    // without a terminator is not read past its end.
    return std::string(text, strnlen(text, item->size()));
}

// Gives zero when the item is missing or smaller than T, so expected values should differ from
// zero. The bytes are copied because the item's memory need not be aligned for T.
template <typename T>
T itemValue(zv::IMpxFrame* frame, const char* name)
{
    T v{};
    const zv::IMetaData* item = frame->metaData(name);
    if (item && item->size() >= sizeof(T))
        std::memcpy(&v, item->data(), sizeof(T));
    return v;
}

} // namespace

TEST(MFrameConvert, CoreFrameValuesOfEveryPixelType)
{
    DataZarvo core;
    FramePtr u32 = coreFrame(core, 256, 256, ZV_FRAMETYPE_U32);
    // Above the largest signed 32-bit value, 2147483647, so reading it as signed would give a
    // negative pixel.
    u32->dataU32()[0] = 4000000000u;
    // The last of 65536 pixels, which shows that the conversion reaches the end.
    u32->dataU32()[256 * 256 - 1] = 7;
    FramePtr i16 = coreFrame(core, 3, 2, ZV_FRAMETYPE_I16);
    i16->dataI16()[4] = -5;
    FramePtr u64 = coreFrame(core, 2, 1, ZV_FRAMETYPE_U64);
    // A power of two is exact in a double even beyond 53 bits, so the comparison below can be for
    // equality.
    u64->dataU64()[1] = 1ull << 60;
    FramePtr dbl = coreFrame(core, 2, 2, ZV_FRAMETYPE_DOUBLE);
    dbl->dataDouble()[3] = -0.125;

    // One frame takes all the loads, from 65536 pixels to 6, 2 and 4, so leftovers of an earlier
    // size or content would show.
    MFrame f;
    ASSERT_TRUE(f.loadFromMpxFrame(u32.get()));
    EXPECT_EQ(f.width(), 256);
    EXPECT_EQ(f.data()[0], 4000000000.0);
    EXPECT_EQ(f.data()[256 * 256 - 1], 7.0);
    ASSERT_TRUE(f.loadFromMpxFrame(i16.get()));
    EXPECT_EQ(f.size(), 6);
    EXPECT_EQ(f.data()[4], -5.0);
    EXPECT_EQ(f.min(), -5.0); // the statistics follow the new values
    ASSERT_TRUE(f.loadFromMpxFrame(u64.get()));
    EXPECT_EQ(f.data()[1], double(1ull << 60));
    ASSERT_TRUE(f.loadFromMpxFrame(dbl.get()));
    EXPECT_EQ(f.data()[3], -0.125);

    // A type the measurement frame does not read: the right size, all zeros.
    ByteTypedFrame byteFrame;
    // The storage is 16-bit and has room for the 9 written next. If the load read the pixels in
    // spite of the reported type, the sum would not be 0.
    ASSERT_EQ(byteFrame.init(4, 3, ZV_FRAMETYPE_I16), 0);
    byteFrame.dataI16()[0] = 9;
    ASSERT_TRUE(f.loadFromMpxFrame(&byteFrame));
    EXPECT_EQ(f.width(), 4);
    EXPECT_EQ(f.height(), 3);
    EXPECT_EQ(f.sum(), 0);

    // A null frame changes nothing.
    f.setFrameName("same");
    EXPECT_FALSE(f.loadFromMpxFrame(nullptr));
    EXPECT_EQ(f.width(), 4);
    EXPECT_EQ(f.name(), "same");
}

TEST(MFrameConvert, CoreMetadataItemsBecomeEntries)
{
    DataZarvo core;
    FramePtr frame = coreFrame(core, 2, 2, ZV_FRAMETYPE_I16);
    zv::IMpxFrame* c = frame.get();
    // Ten characters and 54 zeros. Tagged DT_CHAR with 64 elements, the item comes back as a list
    // of 64 ints, not as a string.
    std::vector<char> text(64, 0);
    std::strcpy(text.data(), "Tue Mar  3");
    addItem(c, "Start time (string)", DT_CHAR, text);
    // One element becomes a plain value, several become a list, and the small integer types widen
    // to int.
    addItem<signed char>(c, "char", DT_CHAR, {-3});
    addItem<unsigned char>(c, "byte", DT_BYTE, {200});
    addItem<short>(c, "i16", DT_I16, {-300});
    addItem<unsigned short>(c, "u16", DT_U16, {60000});
    addItem<int>(c, "i32", DT_I32, {-70000});
    addItem<unsigned>(c, "u32", DT_U32, {4000000000u});
    addItem<long long>(c, "i64", DT_I64, {-(1ll << 40)});
    addItem<unsigned long long>(c, "u64", DT_U64, {1ull << 63});
    addItem<float>(c, "float", DT_FLOAT, {1.5f});
    addItem<float>(c, "floats", DT_FLOAT, {1, 2, 3});
    addItem<double>(c, "Start time", DT_DOUBLE, {100.5});
    addItem<double>(c, "doubles", DT_DOUBLE, {0.5, -1});
    // DT_BOOL items are filled from ints here, four bytes an element.
    addItem<int>(c, "bool", DT_BOOL, {1});
    addItem<int>(c, "bools", DT_BOOL, {1, 0});
    addItem<short>(c, "i16s", DT_I16, {-1, 2});
    addItem<unsigned>(c, "u32s", DT_U32, {4000000000u, 1});
    addItem<int>(c, "empty", DT_I32, {});
    // The array has 13 bytes: "volts", a NUL, "hidden" and the closing NUL. The whole of it is
    // stored, but the value read ends at the first NUL.
    const char str[] = "volts\0hidden";
    ASSERT_EQ(c->addMetaData("string", "", DT_STRING, str, sizeof(str)), 0);

    MFrame f;
    f.addMetaData("only here", QVariantDesc(QVariant(1)));
    ASSERT_TRUE(f.loadFromMpxFrame(c));
    EXPECT_FALSE(f.metaData("only here").value.isValid()); // the old entries are gone

    const QVariant chars = f.metaData("Start time (string)").value;
    ASSERT_EQ(chars.typeId(), QMetaType::QVariantList);
    ASSERT_EQ(chars.toList().size(), 64);
    EXPECT_EQ(chars.toList()[0], QVariant(int('T')));
    // The type is checked apart from the value, because variants of different number types can
    // compare equal in Qt 6.
    EXPECT_EQ(chars.toList()[0].typeId(), QMetaType::Int);

    struct Expect {
        const char* name;
        QVariant value;
    };
    // An invalid QVariant marks items whose values are not taken over: several floats and several
    // bools. A single one of either is read.
    const std::vector<Expect> expected = {
        {"char", QVariant(-3)},
        {"byte", QVariant(200)},
        {"i16", QVariant(-300)},
        {"u16", QVariant(60000)},
        {"i32", QVariant(-70000)},
        {"u32", QVariant(4000000000u)},
        {"i64", QVariant(-(1ll << 40))},
        {"u64", QVariant(1ull << 63)},
        {"float", QVariant(1.5f)},
        {"floats", QVariant()},
        {"Start time", QVariant(100.5)},
        {"doubles", QVariant(QVariantList{0.5, -1.0})},
        {"bool", QVariant(1)},
        {"bools", QVariant()},
        {"i16s", QVariant(QVariantList{-1, 2})},
        {"u32s", QVariant(QVariantList{4000000000u, 1u})},
        {"empty", QVariant(QVariantList{})},
        {"string", QVariant(QString("volts"))},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        const QVariantDesc entry = f.metaData(e.name);
        EXPECT_EQ(entry.value.typeId(), e.value.typeId());
        EXPECT_EQ(entry.value, e.value);
        EXPECT_TRUE(entry.desc.isEmpty()); // the core's description is not taken over
    }
    // The 18 names above and the text item make 19. An unknown name also gives an invalid value,
    // so it is this count that shows "floats" and "bools" to be present as entries.
    EXPECT_EQ(f.metaDataCount(), int(expected.size()) + 1);
    // The start time comes from the item while the field is unset.
    EXPECT_EQ(f.startTime(), 100.5);
}

TEST(MFrameConvert, MeasurementFrameBecomesADoubleCoreFrame)
{
    DataZarvo core;
    MFrame f;
    ASSERT_TRUE(f.init(3, 2));
    // The fraction, the negative value and 1e20 would be changed by a detour through an integer
    // type.
    const std::vector<double> values = {1, -2, 3.5, 4, 5, 1e20};
    ASSERT_TRUE(f.setData(values.data(), 6));
    // A quarter of a second is exact in a double of this size, so the time can be compared for
    // equality.
    f.setStartTime(1000000000.25);
    f.setAcqTime(0.5);
    f.addMetaData("Gain", QVariantDesc(QVariant(7), "ignored"));
    f.addMetaData("Label", QVariantDesc(QVariant(QString("text"))));
    f.addMetaData("Flag", QVariantDesc(QVariant(true)));
    f.addMetaData("Nothing", QVariantDesc());
    f.addMetaData("Empty", QVariantDesc(QVariant(QVariantList{})));
    f.addMetaData("Row", QVariantDesc(QVariant(QVariantList{1.5, 2})));
    // The first element chooses the item type, here unsigned 32-bit, and the -1 has to follow it.
    f.addMetaData("Counts", QVariantDesc(QVariant(QVariantList{QVariant(7u), QVariant(-1)})));
    f.addMetaData("Names", QVariantDesc(QVariant(QVariantList{QString("a")})));
    f.addMetaData("Big", QVariantDesc(QVariant(1ull << 62)));
    f.addMetaData("Small", QVariantDesc(QVariant::fromValue<short>(-4)));
    f.addMetaData("Ratio", QVariantDesc(QVariant(0.25f)));
    // Competes with the acquisition time of 0.5 set above under the name the core frame uses for
    // it.
    f.addMetaData("Acq time", QVariantDesc(QVariant(99.0)));

    // The caller owns the new frame, so it goes straight into a FramePtr.
    FramePtr frame(f.asMpxFrame(&core));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(frame->width(), 3u);
    EXPECT_EQ(frame->height(), 2u);
    EXPECT_EQ(std::vector<double>(frame->dataDouble(), frame->dataDouble() + 6), values);

    EXPECT_EQ(itemValue<double>(frame.get(), "Acq time"), 0.5); // the field, not the entry
    EXPECT_STREQ(frame->metaData("Acq time")->desc(), "Acquisition time [s]");
    EXPECT_EQ(itemValue<double>(frame.get(), "Start time"), 1000000000.25);
    EXPECT_STREQ(frame->metaData("Start time")->desc(), "Acquisition start time");
    const zv::IMetaData* when = frame->metaData("Start time (string)");
    ASSERT_NE(when, nullptr);
    EXPECT_EQ(when->type(), DT_CHAR);
    EXPECT_EQ(when->size(), 64u);
    EXPECT_STREQ(when->desc(), "Acquisition start time (string)");
    // The clock of the local time, a point, six digits of microseconds, a blank and the year.
    const time_t t = 1000000000;
    // Worked out with the time zone of the machine, as the text under test is, so the expectation
    // holds in any zone.
    struct tm local;
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    char clock[16], year[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::snprintf(year, sizeof year, " %d", 1900 + local.tm_year);
    const std::string text = itemText(frame.get(), "Start time (string)");
    EXPECT_NE(text.find(std::string(clock) + ".250000" + year), std::string::npos) << text;
    // A ctime-like text of 24 characters, such as "Sun Sep  9 01:46:40 2001", plus the 7 of
    // ".250000".
    EXPECT_EQ(text.size(), 31u) << text;

    const zv::IMetaData* gain = frame->metaData("Gain");
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->type(), DT_I32);
    EXPECT_EQ(gain->size(), 4u);
    EXPECT_STREQ(gain->desc(), "Gain"); // the entry alone: its name describes it
    EXPECT_EQ(itemValue<int>(frame.get(), "Gain"), 7);
    // Strings, bools, invalid values, empty lists and lists of strings give no item, and the
    // conversion still succeeds.
    for (const char* absent : {"Label", "Flag", "Nothing", "Empty", "Names"})
        EXPECT_EQ(frame->metaData(absent), nullptr) << absent;
    const zv::IMetaData* row = frame->metaData("Row");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type(), DT_DOUBLE);
    // Two doubles of 8 bytes. The 2 was an int in the list and follows the type of the leading
    // 1.5.
    ASSERT_EQ(row->size(), 16u);
    EXPECT_EQ(static_cast<const double*>(row->data())[1], 2.0);
    const zv::IMetaData* counts = frame->metaData("Counts");
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->type(), DT_U32);
    EXPECT_EQ(counts->size(), 8u);
    EXPECT_EQ(frame->metaData("Big")->type(), DT_U64);
    EXPECT_EQ(itemValue<unsigned long long>(frame.get(), "Big"), 1ull << 62);
    // On the way out a short keeps its 16 bits, whereas reading such an item gives an int.
    EXPECT_EQ(frame->metaData("Small")->type(), DT_I16);
    EXPECT_EQ(itemValue<short>(frame.get(), "Small"), -4);
    EXPECT_EQ(frame->metaData("Ratio")->type(), DT_FLOAT);

    // And back: the same values and the core's time items as double entries.
    MFrame back;
    ASSERT_TRUE(back.loadFromMpxFrame(frame.get()));
    EXPECT_EQ(std::vector<double>(back.data(), back.data() + 6), values);
    EXPECT_EQ(back.startTime(), 1000000000.25);
    EXPECT_EQ(back.acqTime(), 0.5);
    EXPECT_EQ(back.metaData("Gain").value, QVariant(7));
}

TEST(MFrameConvert, UnsetAndUnrepresentableStartTimes)
{
    DataZarvo core;
    MFrame f;
    ASSERT_TRUE(f.init(1, 1));
    FramePtr unset(f.asMpxFrame(&core));
    ASSERT_TRUE(unset);
    // Unset times are written as -1 and the items exist all the same.
    EXPECT_EQ(itemValue<double>(unset.get(), "Start time"), -1.0);
    EXPECT_EQ(itemValue<double>(unset.get(), "Acq time"), -1.0);
    // None of these has a calendar date. The text item must then be empty but still present with
    // its full 64 bytes, which the size check confirms.
    for (double t : {1e300, -1e300, std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(t);
        f.setStartTime(t);
        FramePtr frame(f.asMpxFrame(&core));
        ASSERT_TRUE(frame);
        EXPECT_EQ(itemText(frame.get(), "Start time (string)"), "");
        EXPECT_EQ(frame->metaData("Start time (string)")->size(), 64u);
    }

    // Fewer values than pixels: the rest of the core frame stays 0.
    MFrame partial;
    ASSERT_TRUE(partial.init(2, 2));
    const double two[] = {4, 5};
    // Setting two of four values is accepted and leaves the frame at 2 by 2.
    ASSERT_TRUE(partial.setData(two, 2));
    FramePtr frame(partial.asMpxFrame(&core));
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::vector<double>(frame->dataDouble(), frame->dataDouble() + 4), std::vector<double>({4, 5, 0, 0}));

    // Without a data manager there is no frame.
    IdleZarvo idle;
    // This frame was converted above with a real manager, so the null result comes from the core
    // passed in.
    EXPECT_EQ(f.asMpxFrame(&idle), nullptr);
    EXPECT_EQ(f.asMpxFrame(nullptr), nullptr);
}
