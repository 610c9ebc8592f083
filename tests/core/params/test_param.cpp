// One parameter: typed access and its refusals, the text forms, the owner's change
// function, events of writes, aliases and settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "databuff.h"
#include "params/parammgr.h"
#include "settings/SettingsBin.h"
#include "settings/SettingsMem.h"
#include "typedvalues.h"
#include "zverrors.h"

using zv::IParam;
using zv::ParamMgr;

namespace {

// What the owner's change function saw and what it answers.
struct Owner {
    // With 0 the read goes on. Another answer stops it and comes back from the getter in place of
    // the value, converted to the getter's type.
    int readAnswer = 0;
    // With 0 the new value stays. Another answer comes back from the setter, and the parameter
    // returns to the value it had before.
    int writeAnswer = 0;
    int reads = 0;
    int writes = 0;
    std::function<void(IParam*, bool)> inside; // runs inside the function, before answering
};

// The callback gets a single long for its context, so the address of the test's Owner travels in
// it and is cast back here. The Owner must therefore live as long as a parameter may still call
// the function.
int ownerChange(IParam* param, bool read, long user)
{
    Owner* owner = reinterpret_cast<Owner*>(user);
    (read ? owner->reads : owner->writes)++;
    // Calling an empty std::function throws, so this check lets a test leave the hook unset.
    if (owner->inside)
        owner->inside(param, read);
    // The answer is picked after the hook has run, so a hook may still change it for the call in
    // progress.
    return read ? owner->readAnswer : owner->writeAnswer;
}

// The cast there and back needs a long as wide as a pointer, as on 64-bit Linux.
long userOf(Owner& owner) { return reinterpret_cast<long>(&owner); }

// Addresses handed to "Parameter Changed" listeners.
void recordChanged(long value, long user) { reinterpret_cast<std::vector<long>*>(user)->push_back(value); }

// Listeners get the parameter's address as their value, so this is the entry a test expects to
// find in the list of recorded changes.
long addressOf(IParam* param) { return reinterpret_cast<long>(param); }

// GoogleTest builds a new fixture for each test, so the list starts without parameters, the record
// of changes starts empty, and the tests can reuse short names such as "s" or "p".
class ParamTest : public ::testing::Test {
protected:
    ParamMgr list;
    std::vector<long> changed;

    void SetUp() override
    {
        // Success is a positive number here, not 0. A fatal failure in SetUp keeps the test body
        // from running, which matters because the checks for "no event" would pass without a
        // listener.
        ASSERT_GT(list.registerEvent(ZV_PAR_EVENT_VALUE_CHANGED, recordChanged, reinterpret_cast<long>(&changed)), 0);
    }
};

} // namespace

// The parameters of the table all go into one list, so their names must differ. "b" and "B" do,
// because names are compared with their case.
TEST_F(ParamTest, EveryTypeKeepsItsValueAndShowsItAsText)
{
    // A row pairs a creating call with a check through the matching getter, so a value that is cut
    // or converted on its way in or out shows up for its own type.
    struct Case {
        uint32_t type;
        std::function<IParam*(ParamMgr&)> create;
        std::function<bool(IParam*)> holdsValue;
        // A string counts its closing zero, so "hello" takes 5 + 1 = 6 bytes. A BOOL takes four
        // bytes, not one.
        uint64_t byteSize;
        // Numbers and BOOLs are followed by a space, even a single one, while characters and
        // strings come out bare.
        const char* text;
    };
    // Several values sit where a wrong type would spoil them: 200 is too big for a signed char,
    // 65535 for a signed 16-bit integer and 4000000000 for a signed 32-bit one. The floating-point
    // values 1.5 and 0.125 are exact in binary, so comparing them with == is sound.
    const std::vector<Case> cases = {
        {DT_CHAR, [](ParamMgr& l) { return l.createChar("c", "", 'A', nullptr, 0, 0); },
         [](IParam* p) { return p->getChar() == 'A'; }, 1, "A"},
        {DT_BYTE, [](ParamMgr& l) { return l.createByte("b", "", 200, nullptr, 0, 0); },
         [](IParam* p) { return p->getByte() == 200; }, 1, "200 "},
        {DT_I16, [](ParamMgr& l) { return l.createI16("i16", "", -5, nullptr, 0, 0); },
         [](IParam* p) { return p->getI16() == -5; }, 2, "-5 "},
        {DT_U16, [](ParamMgr& l) { return l.createU16("u16", "", 65535, nullptr, 0, 0); },
         [](IParam* p) { return p->getU16() == 65535; }, 2, "65535 "},
        {DT_I32, [](ParamMgr& l) { return l.createI32("i32", "", 5, nullptr, 0, 0); },
         [](IParam* p) { return p->getI32() == 5; }, 4, "5 "},
        {DT_U32, [](ParamMgr& l) { return l.createU32("u32", "", 4000000000u, nullptr, 0, 0); },
         [](IParam* p) { return p->getU32() == 4000000000u; }, 4, "4000000000 "},
        // The shared text routine gives signed 64-bit values no text form.
        {DT_I64, [](ParamMgr& l) { return l.createI64("i64", "", -(int64_t(1) << 40), nullptr, 0, 0); },
         [](IParam* p) { return p->getI64() == -(int64_t(1) << 40); }, 8, ""},
        {DT_U64, [](ParamMgr& l) { return l.createU64("u64", "", UINT64_MAX, nullptr, 0, 0); },
         [](IParam* p) { return p->getU64() == UINT64_MAX; }, 8, "18446744073709551615 "},
        {DT_FLOAT, [](ParamMgr& l) { return l.createFloat("f", "", 1.5f, nullptr, 0, 0); },
         [](IParam* p) { return p->getFloat() == 1.5f; }, 4, "1.5 "},
        {DT_DOUBLE, [](ParamMgr& l) { return l.createDouble("d", "", 0.125, nullptr, 0, 0); },
         [](IParam* p) { return p->getDouble() == 0.125; }, 8, "0.125 "},
        {DT_BOOL, [](ParamMgr& l) { return l.createBOOL("B", "", 1, nullptr, 0, 0); },
         [](IParam* p) { return p->getBOOL(); }, 4, "TRUE "},
        {DT_STRING, [](ParamMgr& l) { return l.createString("s", "", "hello", nullptr, 0, 0); },
         [](IParam*) { return true; }, 6, "hello"},
    };
    for (const Case& c : cases) {
        IParam* p = c.create(list);
        // The checks below dereference the pointer, so a failed creation has to end the test here.
        // The type number in the message tells which row it was.
        ASSERT_NE(p, nullptr) << c.type;
        EXPECT_EQ(p->type(), c.type);
        EXPECT_EQ(p->itemCount(), 1u) << c.type;
        EXPECT_EQ(p->byteSize(), c.byteSize) << c.type;
        EXPECT_TRUE(c.holdsValue(p)) << c.type;
        EXPECT_EQ(p->getString(), c.text) << c.type;
    }
}

// A getter of another type does not convert: it gives 0, which a caller cannot tell from a stored
// 0. That is why the parameter holds 42, so that a conversion would be seen.
TEST_F(ParamTest, GettersAndSettersOfAnotherTypeAreRefused)
{
    IParam* p = list.createI32("Gain", "", 42, nullptr, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getChar(), 0);
    EXPECT_EQ(p->getByte(), 0);
    EXPECT_FALSE(p->getBOOL());
    EXPECT_EQ(p->getI16(), 0);
    EXPECT_EQ(p->getU16(), 0);
    EXPECT_EQ(p->getU32(), 0u);
    EXPECT_EQ(p->getI64(), 0);
    EXPECT_EQ(p->getU64(), 0u);
    EXPECT_EQ(p->getFloat(), 0.0f);
    EXPECT_EQ(p->getDouble(), 0.0);

    // The setters are kept as named closures so that one loop can run the same checks and a
    // failure names its setter. setU32 is refused although it has the same width as the stored
    // type, so the type decides and not the size.
    const std::vector<std::pair<const char*, std::function<int()>>> setters = {
        {"setChar", [&] { return p->setChar('x'); }},   {"setByte", [&] { return p->setByte(1); }},
        {"setBOOL", [&] { return p->setBOOL(true); }},  {"setI16", [&] { return p->setI16(1); }},
        {"setU16", [&] { return p->setU16(1); }},       {"setU32", [&] { return p->setU32(7); }},
        {"setI64", [&] { return p->setI64(1); }},       {"setU64", [&] { return p->setU64(1); }},
        {"setFloat", [&] { return p->setFloat(1); }},   {"setDouble", [&] { return p->setDouble(1); }},
    };
    // New parameters send no events. Without this call the check for an empty record after the
    // loop would hold whatever the setters did.
    p->enableEventing(true);
    for (const auto& [name, set] : setters) {
        EXPECT_EQ(set(), ZV_ERR_WRONG_TYPE) << name;
        // Checked after every setter, so a value that slipped through is blamed on the right one
        // and not on a later one.
        EXPECT_EQ(p->getI32(), 42) << name;
    }
    EXPECT_TRUE(changed.empty());

    // An array refuses single values even of its own type, and reads as 0.
    const int16_t three[3] = {1, 2, 3};
    IParam* array = list.create("arr", "", DT_I16, 3, three, nullptr, 0, 0);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->setI16(9), ZV_ERR_WRONG_TYPE);
    EXPECT_EQ(array->getI16(), 0);
    // getI16 gives 0 for an array whatever it holds, so only the raw bytes can show that the
    // refused 9 left the items alone.
    EXPECT_EQ(std::memcmp(array->getRaw(), three, sizeof(three)), 0);
}

TEST_F(ParamTest, TextInputParsesArraysAndResizesStrings)
{
    // Created without initial data, so the three items start at zero.
    IParam* arr = list.create("arr", "", DT_U16, 3, nullptr, nullptr, 0, 0);
    IParam* str = list.createString("s", "", "ab", nullptr, 0, 0);
    IParam* flag = list.createBOOL("on", "", 0, nullptr, 0, 0);
    ASSERT_TRUE(arr && str && flag);
    arr->enableEventing(true);
    str->enableEventing(true);

    EXPECT_EQ(arr->setString("7 8 9"), 0);
    // Looking at the raw items before the text form tells a parsing mistake from a formatting one.
    const uint16_t* held = static_cast<const uint16_t*>(arr->getRaw());
    EXPECT_EQ(held[0], 7);
    EXPECT_EQ(held[1], 8);
    EXPECT_EQ(held[2], 9);
    EXPECT_EQ(arr->getString(), "7 8 9 ");
    EXPECT_TRUE(changed.empty()) << "parsed text fires no event";

    // A text that stops parsing keeps the items before the fault.
    EXPECT_EQ(arr->setString("1 2 x"), 0);
    // The third item was 9 before this text and is 0 now, so the items from the fault on are
    // cleared and do not keep their old numbers. The call still returns 0, which means the return
    // value does not tell a caller that the text was cut short.
    EXPECT_EQ(arr->getString(), "1 2 0 ");

    EXPECT_EQ(str->setString("longer text"), 0);
    // The string grew from 3 bytes to 11 characters plus the closing zero. Arrays differ: their
    // item count stays as created.
    EXPECT_EQ(str->byteSize(), 12u);
    EXPECT_EQ(str->getString(), "longer text");
    // Writing text to a string does send the event, unlike the parsed array above. One entry also
    // shows that neither array write was recorded in between.
    EXPECT_EQ(changed, std::vector<long>{addressOf(str)});

    EXPECT_EQ(flag->setString("TRUE"), 0);
    EXPECT_TRUE(flag->getBOOL());
    EXPECT_EQ(flag->getString(), "TRUE ");
    // The digit form is accepted as well as the word, though the text form shown is the word.
    EXPECT_EQ(flag->setString("0"), 0);
    EXPECT_FALSE(flag->getBOOL());

    IParam* chars = list.create("chars", "", DT_CHAR, 4, "abcd", nullptr, 0, 0);
    ASSERT_NE(chars, nullptr);
    EXPECT_EQ(chars->getString(), "abcd");
    // A character array takes the text byte by byte without parsing. It has room for four, so
    // "xyz12345" is cut to "xyz1" and the call still succeeds.
    EXPECT_EQ(chars->setString("xyz12345"), 0);
    EXPECT_EQ(chars->getString(), "xyz1");

    EXPECT_EQ(str->setString(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(str->getIString(nullptr), ZV_ERR_INVALID_ARG);
}

// One owner refuses reads for five parameters of different types, which shows what each kind of
// getter does with the answer 7.
TEST_F(ParamTest, OwnerRefusesReadsButNotBoolReads)
{
    Owner owner;
    owner.readAnswer = 7;
    IParam* i = list.createI32("i", "", 3, ownerChange, userOf(owner), 0);
    IParam* d = list.createDouble("d", "", 2.5, ownerChange, userOf(owner), 0);
    IParam* c = list.createChar("c", "", 'z', ownerChange, userOf(owner), 0);
    IParam* b = list.createBOOL("b", "", 1, ownerChange, userOf(owner), 0);
    IParam* s = list.createString("s", "", "text", ownerChange, userOf(owner), 0);
    ASSERT_TRUE(i && d && c && b && s);

    EXPECT_EQ(i->getI32(), 7);
    // The owner's integer answer is converted to the getter's type, so 7 becomes 7.0 here and the
    // character with code 7 below. A caller of a typed getter cannot tell such an answer from a
    // value.
    EXPECT_EQ(d->getDouble(), 7.0);
    EXPECT_EQ(c->getChar(), char(7));
    // A pointer cannot carry the answer, so a refused raw read gives null. Callers have to check
    // for it before they use the bytes.
    EXPECT_EQ(i->getRaw(), nullptr);
    // Filled beforehand so that a write to the output would be seen. On a refusal the answer is
    // the return value and the caller's text stays.
    zv::String text("untouched");
    EXPECT_EQ(s->getIString(&text), 7);
    EXPECT_STREQ(text.get(), "untouched");
    // getBOOL could return true by chance even if it had asked, since 7 is not zero. The unchanged
    // count proves that the owner was not asked.
    const int readsBefore = owner.reads;
    EXPECT_TRUE(b->getBOOL());
    EXPECT_EQ(owner.reads, readsBefore);

    // Switched off, the function is kept but not asked.
    i->enableChangeFunction(false);
    // The refused reads did not disturb the stored 3.
    EXPECT_EQ(i->getI32(), 3);
    zv::ParamChangeFunc func = nullptr;
    long user = 0;
    i->changeFunction(&func, &user);
    EXPECT_EQ(func, ownerChange);
    EXPECT_EQ(user, userOf(owner));
    // Both outputs are optional; this call only has to come back without writing through a null
    // pointer.
    i->changeFunction(nullptr, nullptr);

    // The owner refreshes the value from inside; its own reads do not call it again.
    owner.readAnswer = 0;
    // The hook reads and writes the parameter that is being read. Were the owner asked again for
    // these inner calls, the read would call itself without end.
    owner.inside = [&](IParam* p, bool read) {
        if (read)
            p->setI32(p->getI32() + 100);
    };
    // The function was switched off above. Left off, the getter would return the plain 3 and the
    // hook would not run.
    i->enableChangeFunction(true);
    owner.reads = owner.writes = 0;
    // The getter takes the value after the owner has run: 3 + 100 = 103. The inner write leaves
    // the write count at 0.
    EXPECT_EQ(i->getI32(), 103);
    EXPECT_EQ(owner.reads, 1);
    EXPECT_EQ(owner.writes, 0);
}

// A refused setter hands back the owner's own number, and the old value is in place again when the
// setter returns.
TEST_F(ParamTest, RefusedWriteRestoresTheValueAfterTheEvent)
{
    Owner owner;
    owner.writeAnswer = -1030;
    IParam* p = list.createU16("Thl", "", 10, ownerChange, userOf(owner), 0);
    IParam* s = list.createString("Mode", "", "slow", ownerChange, userOf(owner), 0);
    ASSERT_TRUE(p && s);

    // Eventing is off at first: nobody hears of writes.
    EXPECT_EQ(p->setU16(11), -1030);
    EXPECT_TRUE(changed.empty());

    p->enableEventing(true);
    EXPECT_EQ(p->setU16(12), -1030);
    EXPECT_EQ(p->getU16(), 10);
    // The refused write has still sent its one event, so an event means that a write was tried,
    // not that the value changed. The write of 11 left no entry, because eventing was off then.
    EXPECT_EQ(changed, std::vector<long>{addressOf(p)});

    s->enableEventing(true);
    // The new text is longer than the old one, so restoring has to bring back the size too: "slow"
    // takes 4 + 1 = 5 bytes.
    EXPECT_EQ(s->setString("much faster"), -1030);
    EXPECT_EQ(s->getString(), "slow");
    EXPECT_EQ(s->byteSize(), 5u);

    owner.writeAnswer = 0;
    // Emptied so that the comparison below counts only the event of the accepted write.
    changed.clear();
    EXPECT_EQ(p->setU16(13), 0);
    EXPECT_EQ(p->getU16(), 13);
    EXPECT_EQ(changed, std::vector<long>{addressOf(p)});

    // The owner may look at the new value while it decides.
    uint16_t seen = 0;
    owner.inside = [&](IParam* param, bool read) {
        if (!read)
            seen = param->getU16();
    };
    // The new value is stored before the owner is asked: the hook sees 14 and not the 13 of the
    // write before. An owner can therefore judge or apply the value by reading the parameter.
    EXPECT_EQ(p->setU16(14), 0);
    EXPECT_EQ(seen, 14);
}

// The owner would refuse both directions with 5. The calls that return 0 show that setRaw and
// getRawCopy do not ask it, whereas getRaw does ask, as the test of refused reads shows.
TEST_F(ParamTest, RawAccessSkipsTheOwner)
{
    Owner owner;
    owner.writeAnswer = 5;
    owner.readAnswer = 5;
    const int32_t init[2] = {1, 2};
    IParam* p = list.create("pair", "", DT_I32, 2, init, ownerChange, userOf(owner), 0);
    ASSERT_NE(p, nullptr);
    p->enableEventing(true);

    const int32_t next[2] = {3, 4};
    // The size has to match the whole value, here 2 x 4 = 8 bytes. Half of it is refused and not
    // written as a first item.
    EXPECT_EQ(p->setRaw(next, 4), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(p->setRaw(nullptr, 8), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(p->setRaw(next, sizeof(next)), 0);
    // One entry stands for the one accepted call; the two refused ones sent nothing.
    EXPECT_EQ(changed, std::vector<long>{addressOf(p)});
    EXPECT_EQ(owner.writes, 0);

    zv::DataBuff<uint8_t> copy;
    EXPECT_EQ(p->getRawCopy(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(p->getRawCopy(&copy), 0);
    // The sizes must agree before the bytes are compared, or memcmp could read past the copy.
    ASSERT_EQ(copy.byteSize(), sizeof(next));
    EXPECT_EQ(std::memcmp(copy.dataByte(), next, sizeof(next)), 0);
    EXPECT_EQ(owner.reads, 0);
}

TEST_F(ParamTest, AliasesNameValues)
{
    IParam* p = list.createI32("Polarity", "", 1, nullptr, 0, ZV_PAR_HAS_ALIASES);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->addAliasValue("positive", 1), 0);
    EXPECT_EQ(p->addAliasValue("negative", -1), 0);
    // Two names may share a value, but one name cannot be given twice, as the next line shows.
    EXPECT_EQ(p->addAliasValue("hole", 1), 0);
    EXPECT_EQ(p->addAliasValue("positive", 5), ZV_ERR_INVALID_ARG);
    // The names are listed in the order they were added, though the search by value below goes by
    // the alphabet.
    EXPECT_EQ(p->getAliasValues(), (std::vector<std::string>{"positive", "negative", "hole"}));

    EXPECT_EQ(p->getAliasValue(), "hole") << "the alphabetically first of two equal values";
    EXPECT_EQ(p->setAliasValue("negative"), 0);
    EXPECT_EQ(p->getI32(), -1);
    EXPECT_EQ(p->getAliasValue(), "negative");
    EXPECT_EQ(p->setAliasValue("unknown"), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(p->getI32(), -1);
    // No alias stands for 0, so asking for the name becomes an error instead of giving an empty
    // text.
    p->setI32(0);
    zv::String alias;
    EXPECT_EQ(p->getAliasValueStr(&alias), ZV_ERR_INVALID_ARG);

    // Integer types truncate towards zero, strings take the number's text.
    IParam* step = list.createI16("Step", "", 0, nullptr, 0, 0);
    IParam* label = list.createString("Label", "", "", nullptr, 0, 0);
    ASSERT_TRUE(step && label);
    // Alias values may have a fraction. Cutting -2.9 gives -2, where rounding or taking the floor
    // would give -3.
    step->addAliasValue("big", -2.9);
    label->addAliasValue("three", 3);
    EXPECT_EQ(step->setAliasValue("big"), 0);
    EXPECT_EQ(step->getI16(), -2);
    EXPECT_EQ(label->setAliasValue("three"), 0);
    // The number is written with six decimals. Reading that text back as an integer stops at the
    // point and gives 3, which is how the alias is found again.
    EXPECT_EQ(label->getString(), "3.000000");
    EXPECT_EQ(label->getAliasValue(), "three") << "a string's text is read as an integer";

    // A value the owner refuses is reported, not hidden behind a 0.
    Owner owner;
    owner.writeAnswer = -1030;
    // The function is attached after the value was set to -2, so the owner's first say is about
    // the alias "one", and -2 is what the refusal has to restore.
    step->setChangeFunction(ownerChange, userOf(owner));
    step->addAliasValue("one", 1);
    EXPECT_EQ(step->setAliasValue("one"), -1030);
    EXPECT_EQ(step->getI16(), -2);
}

namespace {

// Keeps the last name handed over for writing, and the answer given to both directions.
struct AliasOwner {
    std::string lastSet;
    int answer = 0;
};

// On a read the function fills the buffer it is given, which must hold "from owner" with its zero,
// 11 bytes. On a write the same argument brings the chosen name in. The buffer is filled even when
// the answer is a refusal.
int aliasFunc(IParam*, char* alias, bool read, long user)
{
    AliasOwner* owner = reinterpret_cast<AliasOwner*>(user);
    if (read)
        std::strcpy(alias, "from owner");
    else
        owner->lastSet = alias;
    return owner->answer;
}

} // namespace

// With a function set, the table still decides which names are valid, but no longer what they do.
TEST_F(ParamTest, AliasFunctionReplacesTheTable)
{
    AliasOwner owner;
    IParam* p = list.createU32("Clock", "", 0, nullptr, 0, 0);
    ASSERT_NE(p, nullptr);
    p->addAliasValue("fast", 100);
    p->setAliasFunction(aliasFunc, reinterpret_cast<long>(&owner));

    EXPECT_EQ(p->setAliasValue("fast"), 0);
    EXPECT_EQ(owner.lastSet, "fast");
    EXPECT_EQ(p->getU32(), 0u) << "the function sets the value, not the table";
    EXPECT_EQ(p->getAliasValue(), "from owner");
    // "slow" is not in the table, so it is refused although the function would have answered 0.
    EXPECT_EQ(p->setAliasValue("slow"), ZV_ERR_INVALID_ARG);

    owner.answer = 3;
    zv::String alias("kept");
    // The function's own 3 does not come through: a nonzero answer turns into one general error.
    // This differs from the change function, whose number is passed on as it is.
    EXPECT_EQ(p->setAliasValue("fast"), ZV_ERR_OPERATION_FAILED);
    EXPECT_EQ(p->getAliasValueStr(&alias), ZV_ERR_OPERATION_FAILED);
    // The function did write "from owner" before it answered 3, yet the caller's text is
    // unchanged.
    EXPECT_STREQ(alias.get(), "kept");
}

// One list is saved and a second one, with the same names but other values, is loaded from the
// store. The values of the second list can only match if they came through the store.
TEST_F(ParamTest, SettingsKeepFlaggedParametersInTheirTypes)
{
    const uint32_t keep = ZV_PAR_SAVETOSTG;
    list.createChar("c", "", 'q', nullptr, 0, keep);
    list.createByte("b", "", 250, nullptr, 0, keep);
    list.createI16("i16", "", -300, nullptr, 0, keep);
    list.createU16("u16", "", 60000, nullptr, 0, keep);
    list.createI32("i32", "", -70000, nullptr, 0, keep);
    list.createU32("u32", "", 4000000000u, nullptr, 0, keep);
    list.createI64("i64", "", -12, nullptr, 0, keep);
    list.createU64("u64", "", 77, nullptr, 0, keep);
    list.createFloat("f", "", 2.5f, nullptr, 0, keep);
    list.createDouble("d", "", -0.75, nullptr, 0, keep);
    list.createBOOL("B", "", 1, nullptr, 0, keep);
    list.createString("s", "", "some text", nullptr, 0, keep);
    // Flagged read-only but not for saving, so it must stay out of the store.
    list.createI32("notSaved", "", 9, nullptr, 0, ZV_PAR_READONLY);

    zv::SettingsMem store("mem");
    EXPECT_EQ(list.saveToSettings(&store, "Parameters"), 0);
    EXPECT_FALSE(store.itemExists("Parameters", "notSaved"));
    // 4000000000 - 4294967296 = -294967296. The bits are the same, so the load below turns it back
    // into 4000000000.
    EXPECT_EQ(store.getItem("Parameters", "u32"), "-294967296") << "unsigned 32-bit values are stored as int";
    EXPECT_EQ(store.getItem("Parameters", "i64"), "-12");
    EXPECT_EQ(store.getItem("Parameters", "B"), "true");
    EXPECT_EQ(store.getItem("Parameters", "s"), "some text");

    ParamMgr other;
    other.createChar("c", "", 0, nullptr, 0, keep);
    other.createByte("b", "", 0, nullptr, 0, keep);
    other.createI16("i16", "", 0, nullptr, 0, keep);
    other.createU16("u16", "", 0, nullptr, 0, keep);
    other.createI32("i32", "", 0, nullptr, 0, keep);
    other.createU32("u32", "", 0, nullptr, 0, keep);
    other.createI64("i64", "", 0, nullptr, 0, keep);
    other.createU64("u64", "", 0, nullptr, 0, keep);
    other.createFloat("f", "", 0, nullptr, 0, keep);
    other.createDouble("d", "", 0, nullptr, 0, keep);
    other.createBOOL("B", "", 0, nullptr, 0, keep);
    other.createString("s", "", "", nullptr, 0, keep);
    // Holds 1 where the first list holds 9, so a value carried over by mistake would be seen at
    // the end.
    other.createI32("notSaved", "", 1, nullptr, 0, 0);
    EXPECT_EQ(other.loadFromSettings(&store, "Parameters"), 0);
    EXPECT_EQ(other.get("c")->getChar(), 'q');
    EXPECT_EQ(other.get("b")->getByte(), 250);
    EXPECT_EQ(other.get("i16")->getI16(), -300);
    EXPECT_EQ(other.get("u16")->getU16(), 60000);
    EXPECT_EQ(other.get("i32")->getI32(), -70000);
    EXPECT_EQ(other.get("u32")->getU32(), 4000000000u);
    EXPECT_EQ(other.get("i64")->getI64(), -12);
    EXPECT_EQ(other.get("u64")->getU64(), 77u);
    EXPECT_EQ(other.get("f")->getFloat(), 2.5f);
    EXPECT_EQ(other.get("d")->getDouble(), -0.75);
    EXPECT_TRUE(other.get("B")->getBOOL());
    EXPECT_EQ(other.get("s")->getString(), "some text");
    EXPECT_EQ(other.get("notSaved")->getI32(), 1);

    // Without a store nothing happens.
    EXPECT_EQ(other.saveToSettings(nullptr, "Parameters"), 0);
    EXPECT_EQ(other.loadFromSettings(nullptr, "Parameters"), 0);
}

TEST_F(ParamTest, WideSixtyFourBitValuesSurviveSettingsWhole)
{
    const uint32_t keep = ZV_PAR_SAVETOSTG;
    // The 3 keeps the low half from being zero: cut to 32 bits this would read as -3, a believable
    // number that is still wrong.
    const int64_t wideSigned = -(int64_t(1) << 40) - 3;
    // This is 4294967301; cut to 32 bits it would be 5.
    const uint64_t wideUnsigned = (uint64_t(1) << 32) + 5;
    const uint64_t highHalf = 3000000000u; // fits 32 bits but not the signed integer item
    IParam* i = list.createI64("i", "", wideSigned, nullptr, 0, keep);
    IParam* u = list.createU64("u", "", wideUnsigned, nullptr, 0, keep);
    IParam* h = list.createU64("h", "", highHalf, nullptr, 0, keep);
    IParam* small = list.createU64("small", "", 0x3531, nullptr, 0, keep);
    ASSERT_TRUE(i && u && h && small);

    zv::SettingsMem mem("mem");
    zv::SettingsBin bin("");
    // The same round trip runs through both kinds of store. The receiving list is made anew each
    // time, so the second pass cannot succeed on values left by the first.
    for (zv::ISettings* store : std::vector<zv::ISettings*>{&mem, &bin}) {
        list.saveToSettings(store, "P");
        ParamMgr other;
        IParam* i2 = other.createI64("i", "", 0, nullptr, 0, keep);
        IParam* u2 = other.createU64("u", "", 0, nullptr, 0, keep);
        IParam* h2 = other.createU64("h", "", 0, nullptr, 0, keep);
        // Stored as a binary integer whose bytes happen to spell "15": still read as the number.
        IParam* small2 = other.createU64("small", "", 0, nullptr, 0, keep);
        other.loadFromSettings(store, "P");
        EXPECT_EQ(i2->getI64(), wideSigned);
        EXPECT_EQ(u2->getU64(), wideUnsigned);
        EXPECT_EQ(h2->getU64(), highHalf);
        EXPECT_EQ(small2->getU64(), 0x3531u);
    }
    EXPECT_EQ(mem.getItem("P", "u"), "4294967301");
    // 0x3531 is 3 x 4096 + 5 x 256 + 3 x 16 + 1 = 13617, so this store shows the number in
    // decimal.
    EXPECT_EQ(mem.getItem("P", "small"), "13617");

    // A missing key keeps a wide value whole too.
    zv::SettingsMem empty("empty");
    list.loadFromSettings(&empty, "P");
    EXPECT_EQ(u->getU64(), wideUnsigned);
    EXPECT_EQ(i->getI64(), wideSigned);
}

// For a key that is not there, the load takes the present value as the default and writes it back
// through the setter. Owner and listeners therefore notice a load that changes nothing.
TEST_F(ParamTest, LoadingRunsTheSetterEvenForAMissingKey)
{
    Owner owner;
    IParam* p = list.createI32("Bias", "", 40, ownerChange, userOf(owner), ZV_PAR_SAVETOSTG);
    const int32_t pair[2] = {1, 2};
    IParam* arr = list.create("Pair", "", DT_I32, 2, pair, nullptr, 0, ZV_PAR_SAVETOSTG);
    ASSERT_TRUE(p && arr);
    p->enableEventing(true);

    zv::SettingsMem store("mem");
    list.loadFromSettings(&store, "Parameters");
    EXPECT_EQ(owner.writes, 1);
    // The one read fetches the present 40 as the default, and the one write stores it again.
    EXPECT_EQ(owner.reads, 1);
    EXPECT_EQ(p->getI32(), 40);
    EXPECT_EQ(changed, std::vector<long>{addressOf(p)});

    // Arrays take no part: they save as 0 and refuse the load.
    list.saveToSettings(&store, "Parameters");
    // The single-value getter gives 0 for an array, and this 0 is what gets saved. On loading, the
    // single-value setter refuses, so the items 1 and 2 stay.
    EXPECT_EQ(store.getItem("Parameters", "Pair"), "0");
    list.loadFromSettings(&store, "Parameters");
    EXPECT_EQ(std::memcmp(arr->getRaw(), pair, sizeof(pair)), 0);

    // A refused load leaves the value as it was.
    store.setInt("Parameters", "Bias", 99);
    owner.writeAnswer = -1;
    list.loadFromSettings(&store, "Parameters");
    EXPECT_EQ(p->getI32(), 40);
}
