// Parameter lists: ownership and order, the event, and the "PARM" block with its records,
// written and read back, and read from corrupt or truncated input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "params/parammgr.h"
#include "typedvalues.h"
#include "zverrors.h"

using zv::IParam;
using zv::ParamMgr;

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, so 0x0102 becomes 02 01. Shifting makes the result independent of the byte order
// of the machine.
void putU16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// The same order with four bytes: 35 becomes 23 00 00 00 in hexadecimal.
void putU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A record laid out by hand. Fields are given raw, so that a test can make them disagree.
struct Record {
    // The length has to be given: built from the literal alone, the string would end before the
    // zero and the field would be one byte short.
    std::string nameField = std::string("Gain\0", 5); // bytes of the name field, zero included
    std::string descField = std::string("\0", 1);
    uint8_t type = DT_I32;
    uint32_t count = 1;
    // The number 5 as a signed 32-bit integer, low byte first. The default record is thus a valid
    // parameter "Gain" with the value 5.
    Bytes value = {5, 0, 0, 0};
    int64_t totalAdjust = 0;            // added to the true total
    // A negative number means no override, so 0 can still be written as a wrong length.
    int64_t nameLengthOverride = -1;    // N written instead of the field's size
    int64_t descLengthOverride = -1;

    // The order is total, name length, name, description length, description, type, item count,
    // value. The adjustments change only the numbers written, not how many bytes follow, and that
    // is how a test gets a record that contradicts itself.
    Bytes bytes() const
    {
        Bytes b;
        // The total counts its own four bytes. For the default record it is 4 + 2 + 5 + 2 + 1 + 1
        // + 4 + 4 = 23.
        const uint64_t total = 4 + 2 + nameField.size() + 2 + descField.size() + 1 + 4 + value.size();
        putU32(b, uint32_t(int64_t(total) + totalAdjust));
        putU16(b, uint16_t(nameLengthOverride >= 0 ? nameLengthOverride : int64_t(nameField.size())));
        b.insert(b.end(), nameField.begin(), nameField.end());
        putU16(b, uint16_t(descLengthOverride >= 0 ? descLengthOverride : int64_t(descField.size())));
        b.insert(b.end(), descField.begin(), descField.end());
        b.push_back(type);
        putU32(b, count);
        b.insert(b.end(), value.begin(), value.end());
        return b;
    }
};

// Puts a 12-byte header before the records: the tag, a size and the number of records. A negative
// count means the true number; another one lets a test announce records that are not there.
Bytes block(const std::vector<Bytes>& records, int64_t recordCount = -1)
{
    Bytes body;
    for (const Bytes& r : records)
        body.insert(body.end(), r.begin(), r.end());
    Bytes b = {'P', 'A', 'R', 'M'};
    // The size leaves out the tag but counts itself and the record count, hence 8 plus the
    // records. One default record gives 8 + 23 = 31 in a block of 35 bytes.
    putU32(b, uint32_t(8 + body.size()));
    putU32(b, uint32_t(recordCount >= 0 ? recordCount : int64_t(records.size())));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The buffer is exactly as long as the list says it needs, so the two calls check each other.
// EXPECT is used because the ASSERT forms cannot stand in a function that returns a value.
Bytes serialize(const ParamMgr& list)
{
    Bytes b(list.serializeSize());
    EXPECT_EQ(list.serializeToBuffer(b.data(), b.size()), 0);
    return b;
}

// Null, as given for a parameter without items, becomes an empty vector. For a parameter with a
// change function this read asks the owner.
Bytes rawOf(IParam* p)
{
    const uint8_t* raw = static_cast<const uint8_t*>(p->getRaw());
    return raw ? Bytes(raw, raw + p->byteSize()) : Bytes();
}

// Counts reads and writes alike and answers 0, so it lets them through.
int countCalls(IParam*, bool, long user)
{
    ++*reinterpret_cast<int*>(user);
    return 0;
}

// Drops the parameter's address, because the tests using it only need the number of events.
void countEvent(long, long user) { ++*reinterpret_cast<int*>(user); }

} // namespace

// The names are created out of alphabetical order, so the order checks cannot pass on a list that
// is sorted.
TEST(ParamMgr, OwnsUniqueNamesInCreationOrder)
{
    ParamMgr list;
    ASSERT_NE(list.createI32("Zeta", "last letter", 1, nullptr, 0, 0), nullptr);
    // A null description is taken as an empty one, unlike a null name, which is refused below.
    ASSERT_NE(list.createDouble("Alpha", nullptr, 2, nullptr, 0, ZV_PAR_GUI_HIDDEN), nullptr);
    ASSERT_NE(list.createString("Mid", "", nullptr, nullptr, 0, 0), nullptr);

    // A refused creation gives null and leaves the list alone. The first "Zeta" keeps its 1, and
    // the count stays at 3.
    EXPECT_EQ(list.createI32("Zeta", "", 3, nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.createI32("", "", 3, nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.createI32(nullptr, "", 3, nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.create("T12", "", DT_UNKNOWN, 1, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.create("Tneg", "", -1, 1, nullptr, nullptr, 0, 0), nullptr);

    EXPECT_EQ(list.count(), 3u);
    EXPECT_EQ(list.paramsKeys(), (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
    EXPECT_EQ(list.get("Zeta")->getI32(), 1);
    EXPECT_STREQ(list.get("Zeta")->description(), "last letter");
    EXPECT_STREQ(list.get("Alpha")->description(), "");
    EXPECT_EQ(list.get("Alpha")->flags(), ZV_PAR_GUI_HIDDEN);
    // A string made without a text holds one zeroed item of eight bytes.
    EXPECT_EQ(list.get("Mid")->byteSize(), 8u);
    EXPECT_EQ(list.get("Mid")->getString(), "");
    EXPECT_FALSE(list.hasParam("zeta"));
    EXPECT_EQ(list.get(nullptr), nullptr);

    // The caller's list is appended to, never emptied first.
    zv::PtrList<IParam*> params;
    // The entry put in beforehand makes 1 + 3 = 4 and moves the parameters to the places 1 to 3.
    params.add(nullptr);
    list.paramList(&params);
    ASSERT_EQ(params.size(), 4u);
    EXPECT_STREQ(params.get(1)->name(), "Zeta");
    EXPECT_STREQ(params.get(3)->name(), "Mid");

    ParamMgr other;
    // A parameter of another list, whose name is also absent here; removing it must fail and not
    // touch this list.
    IParam* stranger = other.createI32("Unknown", "", 0, nullptr, 0, 0);
    EXPECT_EQ(list.remove(stranger), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_EQ(list.remove(nullptr), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_EQ(list.remove(list.get("Alpha")), 0);
    EXPECT_FALSE(list.hasParam("Alpha"));
    EXPECT_EQ(list.paramsKeys(), (std::vector<std::string>{"Zeta", "Mid"}));
    // The name is free again and goes to the end of the order.
    ASSERT_NE(list.createByte("Alpha", "", 1, nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.paramsKeys(), (std::vector<std::string>{"Zeta", "Mid", "Alpha"}));

    EXPECT_EQ(list.clear(), 0);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_TRUE(list.paramsKeys().empty());
    // An empty list still takes the 12 bytes of the block header.
    EXPECT_EQ(list.serializeSize(), 12u);
}

// Covers what becomes of the initial data: copied when given, zeroed when null, nothing at all for
// a count of 0.
TEST(ParamMgr, CreatedValuesAreCopiedOrZeroed)
{
    ParamMgr list;
    const uint32_t init[3] = {7, 8, 9};
    IParam* copied = list.create("copied", "", DT_U32, 3, init, nullptr, 0, 0);
    IParam* zeroed = list.create("zeroed", "", DT_DOUBLE, 2, nullptr, nullptr, 0, 0);
    IParam* empty = list.create("empty", "", DT_I16, 0, nullptr, nullptr, 0, 0);
    // A string given a text ignores the count it was asked for.
    IParam* text = list.create("text", "", DT_STRING, 4, "hello", nullptr, 0, 0);
    ASSERT_TRUE(copied && zeroed && empty && text);
    // These are the bytes as they lie in memory, so the expected order is that of a machine that
    // stores the low byte first.
    EXPECT_EQ(rawOf(copied), (Bytes{7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0}));
    EXPECT_EQ(rawOf(zeroed), Bytes(16, 0));
    EXPECT_EQ(empty->byteSize(), 0u);
    EXPECT_EQ(empty->getRaw(), nullptr);
    // With no items the setter reports success and stores nothing. An array of three refuses the
    // same call as a wrong type, so 0 does not prove that a value was kept.
    EXPECT_EQ(empty->setI16(3), 0) << "nothing to hold the value";
    zv::String untouched("before");
    // Reading the text also succeeds without touching the output, so the caller keeps what was
    // there and does not get an empty text.
    EXPECT_EQ(empty->getIString(&untouched), 0);
    EXPECT_STREQ(untouched.get(), "before");
    EXPECT_EQ(text->itemCount(), 1u);
    // The text decides the size: 5 + 1 = 6 bytes in one item, not the four asked for.
    EXPECT_EQ(text->byteSize(), 6u);
}

// Follows a listener from an unknown event name through registering to removal, with a write
// before and after to show when it is heard.
TEST(ParamMgr, EventRegistration)
{
    ParamMgr list;
    int calls = 0;
    const long user = reinterpret_cast<long>(&calls);
    EXPECT_EQ(list.registerEvent("Other Event", countEvent, user), ZV_ERR_EVENT_UNKNOWN);
    EXPECT_EQ(list.unregisterEvent(ZV_PAR_EVENT_VALUE_CHANGED, countEvent, user), ZV_ERR_LISTENER_UNKNOWN);
    EXPECT_GT(list.registerEvent(ZV_PAR_EVENT_VALUE_CHANGED, countEvent, user), 0);

    IParam* p = list.createFloat("Temp", "", 20, nullptr, 0, 0);
    // Registering is not enough: the parameter's own switch has to be on as well before a write is
    // reported.
    p->enableEventing(true);
    p->setFloat(21);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.unregisterEvent(ZV_PAR_EVENT_VALUE_CHANGED, countEvent, user), 0);
    p->setFloat(22);
    EXPECT_EQ(calls, 1);
    // The listener is gone by now too, yet the error is about the event, so the name is checked
    // before the listener.
    EXPECT_EQ(list.unregisterEvent("Other Event", countEvent, user), ZV_ERR_EVENT_UNKNOWN);
}

// Pins the format byte by byte. A round trip alone would not notice a change made to writer and
// reader together, which would make existing blocks unreadable.
TEST(ParamMgr, OneParameterBlockHasExactBytes)
{
    ParamMgr list;
    list.createI32("Gain", "", 5, nullptr, 0, ZV_PAR_SAVETOSTG);
    // 4 + 2 + 5 + 2 + 1 + 1 + 4 + 4 = 23 for the record; the header adds 12, which makes 35.
    ASSERT_EQ(list.get("Gain")->serializeSize(), 23u);
    ASSERT_EQ(list.serializeSize(), 35u);

    // The parameter carries a flag, but no byte here stands for it: flags are not part of a
    // record.
    const Bytes expected = {
        'P', 'A', 'R', 'M', 31, 0, 0, 0, 1, 0, 0, 0,        // tag, size - 4, records
        23, 0, 0, 0,                                        // record total
        5, 0, 'G', 'a', 'i', 'n', 0,                        // name
        1, 0, 0,                                            // empty description
        4,                                                  // signed 32-bit
        1, 0, 0, 0,                                         // one item
        5, 0, 0, 0,                                         // value
    };
    EXPECT_EQ(serialize(list), expected);

    // One byte short of 35 and filled with a pattern, so a writer that filled what it could before
    // it gave up would be caught.
    Bytes tooShort(34, 0xEE);
    EXPECT_EQ(list.serializeToBuffer(tooShort.data(), tooShort.size()), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(tooShort, Bytes(34, 0xEE));
    // One byte short of the 23 for a single record, which makes its own size check.
    Bytes record(22);
    EXPECT_EQ(list.get("Gain")->serializeToBuffer(record.data(), record.size()), ZV_ERR_BUFFER_SMALL);
}

// Besides one parameter of each type, the list holds an array, one without items, a change
// function, an alias and eventing, to separate what travels in a block from what stays behind.
TEST(ParamMgr, EveryTypeRoundTripsThroughABlock)
{
    ParamMgr list;
    int calls = 0;
    const int16_t trio[3] = {-1, 0, 1};
    list.createChar("c", "a char", 'x', nullptr, 0, 0);
    list.createByte("b", "", 0xAB, nullptr, 0, 0);
    list.create("i16", "array", DT_I16, 3, trio, nullptr, 0, 0);
    list.createU16("u16", "", 0xBEEF, nullptr, 0, 0);
    list.createI32("i32", "", -123456, countCalls, reinterpret_cast<long>(&calls), ZV_PAR_SAVETOSTG);
    list.createU32("u32", "", 0xDEADBEEF, nullptr, 0, 0);
    list.createI64("i64", "", INT64_MIN, nullptr, 0, 0);
    list.createU64("u64", "", 0x0123456789ABCDEFull, nullptr, 0, 0);
    list.createFloat("f", "", -0.5f, nullptr, 0, 0);
    list.createDouble("d", "", 1e300, nullptr, 0, 0);
    list.createBOOL("B", "", 1, nullptr, 0, 0);
    list.createString("s", "text param", "hello world", nullptr, 0, 0);
    list.create("empty", "", DT_U32, 0, nullptr, nullptr, 0, 0);
    list.get("u32")->addAliasValue("dead", 0xDEADBEEF);
    list.get("u32")->enableEventing(true);

    const Bytes written = serialize(list);
    ASSERT_EQ(std::memcmp(written.data(), "PARM", 4), 0);

    ParamMgr other;
    // Must be gone after the load: reading a block replaces the list and does not add to it.
    other.createI32("stale", "", 1, nullptr, 0, 0);
    int events = 0;
    other.registerEvent(ZV_PAR_EVENT_VALUE_CHANGED, countEvent, reinterpret_cast<long>(&events));
    const Bytes input = written;
    ASSERT_EQ(other.deserializeFromBuffer(input.data(), input.size()), 0);
    EXPECT_EQ(input, written) << "the reader never writes into its input";
    EXPECT_FALSE(other.hasParam("stale"));
    // The loop below uses the names of the first list to fetch from the second, so a missing one
    // would give a null pointer. The comparison covers the order as well.
    ASSERT_EQ(other.paramsKeys(), list.paramsKeys());
    for (const std::string& name : list.paramsKeys()) {
        IParam* a = list.get(name.c_str());
        IParam* b = other.get(name.c_str());
        EXPECT_STREQ(b->description(), a->description()) << name;
        EXPECT_EQ(b->type(), a->type()) << name;
        EXPECT_EQ(b->itemCount(), a->itemCount()) << name;
        EXPECT_EQ(rawOf(b), rawOf(a)) << name;
        // Flags, functions and aliases stay with the owner that set them.
        EXPECT_EQ(b->flags(), 0u) << name;
        EXPECT_TRUE(b->getAliasValues().empty()) << name;
        // Starts as a real function, so a null afterwards was written by the call and is not left
        // from the start.
        zv::ParamChangeFunc func = countCalls;
        b->changeFunction(&func, nullptr);
        EXPECT_EQ(func, nullptr) << name;
    }
    EXPECT_EQ(other.get("s")->getString(), "hello world");
    EXPECT_EQ(serialize(other), written);
    // The raw reads in the loop asked the change function of "i32" in the first list and raised
    // the counter. It has to start at 0 again for the writes below.
    calls = 0;
    other.get("i32")->setI32(1);
    other.get("u32")->setU32(1);
    EXPECT_EQ(events, 0) << "eventing starts off";
    EXPECT_EQ(calls, 0);

    // An empty block empties the list.
    ParamMgr none;
    const Bytes emptyBlock = serialize(none);
    // The size is 8 for the size field and the record count, followed by a count of zero.
    EXPECT_EQ(emptyBlock, (Bytes{'P', 'A', 'R', 'M', 8, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(other.deserializeFromBuffer(emptyBlock.data(), emptyBlock.size()), 0);
    EXPECT_EQ(other.count(), 0u);
}

// The length field has 16 bits and counts the closing zero. 65534 characters need 65535, the
// largest number that fits; 65535 characters would need 65536, which would wrap to 0.
TEST(ParamMgr, TextsTooLongForTheirLengthFieldsAreNotWritten)
{
    ParamMgr list;
    const std::string longest(65534, 'n');
    const std::string tooLong(65535, 'n');
    list.createI32(longest.c_str(), "", 1, nullptr, 0, 0);
    Bytes fits(list.serializeSize());
    EXPECT_EQ(list.serializeToBuffer(fits.data(), fits.size()), 0);
    ParamMgr back;
    ASSERT_EQ(back.deserializeFromBuffer(fits.data(), fits.size()), 0);
    EXPECT_TRUE(back.hasParam(longest.c_str()));

    list.createI32("ok", tooLong.c_str(), 1, nullptr, 0, 0);
    Bytes cut(list.serializeSize());
    // One description that does not fit makes the whole list fail to write, though the buffer is
    // large enough.
    EXPECT_EQ(list.serializeToBuffer(cut.data(), cut.size()), ZV_ERR_INVALID_ARG);
}

// Faults in the header are found before the list is emptied, so the old parameters survive. Faults
// in a record come after that: the old ones are gone, and the records read before the fault stay.
TEST(ParamMgr, CorruptBlocksAreRefused)
{
    Record good;
    Record second;
    second.nameField = std::string("Mode\0", 5);

    struct Case {
        const char* what;
        Bytes input;
        int expected;
        uint32_t kept; // parameters in the list afterwards
    };
    // Places the changed record behind a good one, so the result shows how far the reader came:
    // one parameter kept means the first was read and the second refused.
    auto withRecord = [&](auto change) {
        Record r;
        change(r);
        return block({good.bytes(), r.bytes()});
    };
    const uint32_t untouched = 7; // marker: the old list must still be there
    std::vector<Case> cases = {
        {"no bytes", {}, ZV_ERR_BUFFER_SMALL, untouched},
        {"short header", [&] {
             // Leaves 11 of the 12 header bytes.
             Bytes b = block({});
             b.pop_back();
             return b;
         }(), ZV_ERR_BUFFER_SMALL, untouched},
        {"declared size past the end", [&] {
             // The header still declares 31 bytes after the tag, but only 30 are left.
             Bytes b = block({good.bytes()});
             b.pop_back();
             return b;
         }(), ZV_ERR_BUFFER_SMALL, untouched},
        {"record total past the end", withRecord([](Record& r) { r.totalAdjust = 1; }), ZV_ERR_OPERATION_FAILED, 1},
        {"record total below its name", withRecord([](Record& r) { r.nameLengthOverride = 200; }),
         ZV_ERR_OPERATION_FAILED, 1},
        {"record total of zero", withRecord([](Record& r) { r.totalAdjust = -23; }), ZV_ERR_OPERATION_FAILED, 1},
        {"no room for the description length", withRecord([](Record& r) { r.totalAdjust = -17; }),
         ZV_ERR_OPERATION_FAILED, 1},
        {"description past the total", withRecord([](Record& r) { r.descLengthOverride = 60; }),
         ZV_ERR_OPERATION_FAILED, 1},
        {"no room for type and count", withRecord([](Record& r) {
             // Without a value the true total is 19. Declaring 18 leaves four bytes for the type
             // and the count, which need five.
             r.value.clear();
             r.totalAdjust = -1;
         }),
         ZV_ERR_OPERATION_FAILED, 1},
        {"type 12", withRecord([](Record& r) { r.type = 12; }), ZV_ERR_OPERATION_FAILED, 1},
        {"type 255", withRecord([](Record& r) { r.type = 255; }), ZV_ERR_OPERATION_FAILED, 1},
        {"repeated name", block({good.bytes(), good.bytes()}), ZV_ERR_OPERATION_FAILED, 1},
        {"empty name", withRecord([](Record& r) { r.nameField = std::string("\0", 1); }), ZV_ERR_OPERATION_FAILED,
         1},
        {"more records announced than present", block({good.bytes(), second.bytes()}, 3), ZV_ERR_OPERATION_FAILED,
         2},
    };
    for (const Case& c : cases) {
        ParamMgr list;
        for (uint32_t i = 0; i < untouched; ++i)
            list.createU16(("old" + std::to_string(i)).c_str(), "", 0, nullptr, 0, 0);
        const Bytes input = c.input;
        EXPECT_EQ(list.deserializeFromBuffer(input.data(), input.size()), c.expected) << c.what;
        EXPECT_EQ(list.count(), c.kept) << c.what;
        EXPECT_EQ(input, c.input) << c.what;
        // Only these cases have a "Gain" in the list. Where the old list survived, get would
        // return null.
        if (c.kept == 1 || c.kept == 2) {
            EXPECT_EQ(list.get("Gain")->getI32(), 5) << c.what;
        }
    }
    ParamMgr list;
    // The length claims 100 bytes, so it is the null pointer that has to be noticed.
    EXPECT_EQ(list.deserializeFromBuffer(nullptr, 100), ZV_ERR_BUFFER_SMALL);
}

// Cuts the block at every length from 0 to one byte short, so each boundary between fields is met,
// as well as the places inside them.
TEST(ParamMgr, EveryTruncationOfABlockIsRefused)
{
    ParamMgr source;
    source.createString("Name", "the name", "value", nullptr, 0, 0);
    source.createDouble("Time", "", 0.5, nullptr, 0, 0);
    const uint32_t pair[2] = {1, 2};
    source.create("Pair", "two", DT_U32, 2, pair, nullptr, 0, 0);
    const Bytes full = serialize(source);

    for (size_t length = 0; length < full.size(); ++length) {
        ParamMgr list;
        // As cut off by a short read ...
        Bytes cut(full.begin(), full.begin() + length);
        // The header still declares the full size, so the cut is seen by comparing sizes before a
        // record is looked at.
        EXPECT_EQ(list.deserializeFromBuffer(cut.data(), cut.size()), ZV_ERR_BUFFER_SMALL) << length;
        // ... and with a header that agrees with the shorter length, so the records are cut.
        if (length >= 12) {
            // The size field lies at offset 4, so it can only be corrected once the 12 header
            // bytes are there. With 12 bytes it declares 8, and the three records announced are
            // missing entirely.
            Bytes agreeing = cut;
            const uint32_t declared = uint32_t(length - 4);
            std::memcpy(agreeing.data() + 4, &declared, 4);
            EXPECT_EQ(list.deserializeFromBuffer(agreeing.data(), agreeing.size()), ZV_ERR_OPERATION_FAILED)
                << length;
            // The last record is incomplete at every length tried, so at most two can have been
            // read.
            EXPECT_LT(list.count(), 3u) << length;
        }
    }
}

TEST(ParamMgr, RecordsAreReadWithinTheirDeclaredBytes)
{
    ParamMgr list;
    // Type, name and flag differ from the record read below, which shows what a record replaces
    // and what it leaves.
    IParam* p = list.createU16("Target", "keep me", 3, nullptr, 0, ZV_PAR_SAVETOSTG);
    ASSERT_NE(p, nullptr);

    // The last byte of a text field ends the text whatever it holds.
    Record r;
    // Neither field ends in a zero. The last byte is given up for it, so "abc" reads as "ab" and
    // "xy!" as "xy".
    r.nameField = "abc";
    r.descField = "xy!";
    const Bytes input = r.bytes();
    ASSERT_EQ(p->deserializeFromBuffer(input.data(), input.size()), 0);
    EXPECT_STREQ(p->name(), "ab");
    EXPECT_STREQ(p->description(), "xy");
    // The type follows the record, from unsigned 16-bit to signed 32-bit, while the flag on the
    // next line stays with the parameter.
    EXPECT_EQ(p->type(), uint32_t(DT_I32));
    EXPECT_EQ(p->flags(), ZV_PAR_SAVETOSTG);
    EXPECT_EQ(input, r.bytes());

    struct Case {
        const char* what;
        Bytes input;
        int expected;
    };
    Record bad;
    // Read directly, a parameter tells missing bytes from contradicting ones. The list reports a
    // record of type 12 as a failed operation, not as corrupt data.
    const std::vector<Case> cases = {
        {"shorter than its total", Bytes(input.begin(), input.end() - 1), ZV_ERR_BUFFER_SMALL},
        {"too short for the total", Bytes{4, 0}, ZV_ERR_BUFFER_SMALL},
        {"total below the name", [&] {
             Record x;
             x.nameLengthOverride = 100;
             return x.bytes();
         }(), ZV_ERR_CORRUPT_DATA},
        {"type outside 0-11", [&] {
             Record x;
             x.type = 12;
             return x.bytes();
         }(), ZV_ERR_CORRUPT_DATA},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p->deserializeFromBuffer(c.input.data(), c.input.size()), c.expected) << c.what;
        // A refused record must leave the parameter as the last good one made it, not half
        // replaced.
        EXPECT_STREQ(p->name(), "ab") << c.what;
        EXPECT_EQ(p->getI32(), 5) << c.what;
    }

    // A name cut at an inner zero still moves the reader past the whole record.
    Record inner;
    // The text ends after two characters but the field has six bytes. A reader that went on by the
    // text's length would look for the description three bytes too early and lose the next record.
    inner.nameField = std::string("ab\0cd\0", 6);
    Record next;
    next.nameField = std::string("Next\0", 5);
    next.value = {9, 0, 0, 0};
    const Bytes twoRecords = block({inner.bytes(), next.bytes()});
    ParamMgr other;
    ASSERT_EQ(other.deserializeFromBuffer(twoRecords.data(), twoRecords.size()), 0);
    EXPECT_EQ(other.paramsKeys(), (std::vector<std::string>{"ab", "Next"}));
    EXPECT_EQ(other.get("Next")->getI32(), 9);
}

TEST(ParamMgr, ItemCountsBeyondTheValueNeverReachPastIt)
{
    // Records may declare more items than they bring bytes; nothing reads or writes beyond
    // the bytes that came.
    Record many;
    many.nameField = std::string("Many\0", 5);
    // A thousand items would need 4000 bytes; the eight that follow make two.
    many.count = 1000;
    many.value = {7, 0, 0, 0, 8, 0, 0, 0};
    Record shortValue;
    shortValue.nameField = std::string("Short\0", 6);
    // Two bytes where one item needs four, so there is not even one whole item.
    shortValue.value = {1, 2};
    Record unterminated;
    unterminated.nameField = std::string("Text\0", 5);
    unterminated.type = DT_STRING;
    // No closing zero, so a reader that searched for one would run past the value.
    unterminated.value = {'a', 'b', 'c'};
    Record texts;
    texts.nameField = std::string("Texts\0", 6);
    texts.type = DT_STRING;
    texts.count = 50;
    texts.value = {'x', 'y'};
    Record hugeCount;
    hugeCount.nameField = std::string("Huge\0", 5);
    hugeCount.type = DT_U64;
    // 4294967295 x 8 does not fit 32 bits, so a size computed from the count in that width would
    // wrap.
    hugeCount.count = UINT32_MAX;
    hugeCount.value = {};
    const Bytes input =
        block({many.bytes(), shortValue.bytes(), unterminated.bytes(), texts.bytes(), hugeCount.bytes()});

    ParamMgr list;
    // A count that does not match the bytes is not treated as corrupt: the whole block loads, and
    // the getters and setters below have to keep the limit.
    ASSERT_EQ(list.deserializeFromBuffer(input.data(), input.size()), 0);
    IParam* m = list.get("Many");
    EXPECT_EQ(m->getString(), "7 8 ");
    // Four numbers are given and two are stored. The surplus is dropped without an error, and the
    // value keeps its 8 bytes.
    EXPECT_EQ(m->setString("1 2 3 4"), 0);
    EXPECT_EQ(rawOf(m), (Bytes{1, 0, 0, 0, 2, 0, 0, 0}));

    IParam* s = list.get("Short");
    // Half an item reads as 0, and the setter on the next line refuses as for a wrong type, so the
    // two bytes stay.
    EXPECT_EQ(s->getI32(), 0);
    EXPECT_EQ(s->setI32(77), ZV_ERR_WRONG_TYPE);
    EXPECT_EQ(rawOf(s), (Bytes{1, 2}));

    EXPECT_EQ(list.get("Text")->getString(), "abc");
    IParam* t = list.get("Texts");
    EXPECT_EQ(t->getString(), "xy");
    // The record declares 50 items, and the value does not grow as that of a single string does.
    // The text is cut to the two bytes that came, "lo".
    EXPECT_EQ(t->setString("longer than two"), 0);
    EXPECT_EQ(rawOf(t), (Bytes{'l', 'o'}));
    EXPECT_EQ(list.get("Huge")->getString(), "");
}
