/*
 * Pins the binary settings format byte by byte and the rules for getting values in and out of it.
 * Hand-written buffers are compared with what stores save after being filled by setters, by
 * loadFromBinBuffer or from a file. A frame is a 4-byte start mark, 2 version bytes, a 4-byte
 * big-endian length of the item area, the items sorted by name, and a 4-byte end mark. Size query,
 * save and later load have to agree on the reduce flag.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "settings/SettingsBin.h"
#include "settings_test_util.h"
#include "zverrors.h"

using zv::SettingsBin;
using Bytes = std::vector<uint8_t>;

namespace {

// Fills the buffer with 0xEE first, so bytes that saveToBinBuffer leaves unwritten show up in a
// comparison. The check is EXPECT because the fatal ASSERT macros only compile in functions
// returning void.
Bytes saveBuffer(SettingsBin& store, bool reduce)
{
    Bytes buffer(store.byteSize(reduce), 0xEE);
    EXPECT_EQ(store.saveToBinBuffer(buffer.data(), buffer.size(), reduce), 0);
    return buffer;
}

// 4 + 2 + 4 + 4 = 14 bytes: start mark, version 1, a zero item length and the end mark.
const Bytes kEmpty = {'S', 'T', 'G', 'B', 0x00, 0x01, 0, 0, 0, 0, 'B', 'G', 'T', 'S'};

// One item of every type, set out of name order.
void fillMixed(SettingsBin& store)
{
    store.setString("S", "t", "ab");
    store.setBool("B", "f", true);
    store.setDouble("A", "d", 1.5);
    store.setInt("A", "b", 1);
    const uint8_t raw[] = {0xDE, 0xAD};
    // An empty section still contributes the separator, so this item is named "/k" and sorts
    // before "A/b".
    EXPECT_EQ(store.setBuffer("", "k", raw, 2), 0);
}

// Each item is a type byte, a name length that counts the closing zero, the name and the value.
// Lengths of buffers and texts are 4 bytes big-endian, while int and double values are
// little-endian: 1.5 ends in 0xF8, 0x3F. The items take 11 + 10 + 14 + 7 + 13 = 55 bytes, the
// number in the frame.
const Bytes kMixed = {
    'S', 'T', 'G', 'B', 0x00, 0x01, 0x00, 0x00, 0x00, 55,
    5, 3, '/', 'k', 0, 0, 0, 0, 2, 0xDE, 0xAD,
    1, 4, 'A', '/', 'b', 0, 1, 0, 0, 0,
    2, 4, 'A', '/', 'd', 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,
    3, 4, 'B', '/', 'f', 0, 1,
    4, 4, 'S', '/', 't', 0, 0, 0, 0, 3, 'a', 'b', 0,
    'B', 'G', 'T', 'S'};

} // namespace

TEST(SettingsBin, EmptyStoreIsFourteenBytes)
{
    SettingsBin store("");
    EXPECT_EQ(store.byteSize(false), 14u);
    EXPECT_EQ(store.byteSize(true), 14u);
    EXPECT_EQ(saveBuffer(store, false), kEmpty);
    EXPECT_EQ(store.loadFromBinBuffer(kEmpty.data(), kEmpty.size(), false), 0);
    EXPECT_TRUE(store.getPathItems("").empty());
}

TEST(SettingsBin, BufferLayoutIsExact)
{
    SettingsBin one("");
    one.setInt("A", "b", 1);
    const Bytes expectedOne = {'S', 'T', 'G', 'B', 0, 1, 0, 0, 0, 10, 1, 4, 'A', '/', 'b', 0, 1, 0, 0, 0, 'B', 'G', 'T', 'S'};
    EXPECT_EQ(saveBuffer(one, false), expectedOne);

    SettingsBin mixed("");
    fillMixed(mixed);
    EXPECT_EQ(mixed.byteSize(false), kMixed.size());
    EXPECT_EQ(saveBuffer(mixed, false), kMixed);
    // No calibration item: the reduced form is the same.
    EXPECT_EQ(saveBuffer(mixed, true), kMixed);
}

TEST(SettingsBin, SaveToBufferWritesNothingWhenTooSmall)
{
    SettingsBin store("");
    fillMixed(store);
    // One byte short, 68 of 69: the size has to be checked before the first write, so not even the
    // start mark may appear.
    Bytes buffer(kMixed.size() - 1, 0xEE);
    EXPECT_EQ(store.saveToBinBuffer(buffer.data(), buffer.size(), false), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(buffer, Bytes(kMixed.size() - 1, 0xEE));
    // Bytes beyond the written length stay as they were.
    Bytes larger(kMixed.size() + 3, 0xEE);
    EXPECT_EQ(store.saveToBinBuffer(larger.data(), larger.size(), false), 0);
    EXPECT_EQ(Bytes(larger.begin(), larger.begin() + kMixed.size()), kMixed);
    EXPECT_EQ(larger.back(), 0xEE);
}

TEST(SettingsBin, LoadsItsOwnBufferAndTheFileRoundTrips)
{
    SettingsBin loaded("");
    ASSERT_EQ(loaded.loadFromBinBuffer(kMixed.data(), kMixed.size(), false), 0);
    EXPECT_EQ(loaded.getInt("A", "b", 0), 1);
    EXPECT_EQ(loaded.getDouble("A", "d", 0), 1.5);
    EXPECT_TRUE(loaded.getBool("B", "f", false));
    EXPECT_EQ(loaded.getString("S", "t", "x"), "ab");
    uint8_t raw[2] = {};
    uint64_t size = 2;
    EXPECT_EQ(loaded.getBuffer("", "k", raw, &size), 0);
    EXPECT_EQ(raw[0], 0xDE);
    EXPECT_EQ(raw[1], 0xAD);
    EXPECT_EQ(saveBuffer(loaded, false), kMixed);
}

class SettingsBinFile : public zvtest::TempDirTest {};

TEST_F(SettingsBinFile, FileToStoreToFileIsByteIdentical)
{
    std::string in = path("in.bin"), out = path("out.bin");
    zvtest::writeFile(in, std::string(kMixed.begin(), kMixed.end()));
    SettingsBin store(in.c_str());
    ASSERT_EQ(store.load(), 0);
    store.setFilePath(out.c_str());
    ASSERT_EQ(store.save(), 0);
    EXPECT_EQ(zvtest::readFile(out), std::string(kMixed.begin(), kMixed.end()));
}

TEST_F(SettingsBinFile, MissingFileAndUnwritablePath)
{
    SettingsBin store(path("none.bin").c_str());
    store.setInt("A", "b", 1);
    // A failed load leaves the items set before it in place.
    EXPECT_EQ(store.load(), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(store.getInt("A", "b", 0), 1);
    store.setFilePath(path("no/such/dir/x.bin").c_str());
    EXPECT_EQ(store.save(), ZV_ERR_OPEN_FILE);
    // The message carries the path and the system's text for the error, so the test depends on a
    // platform that words ENOENT this way.
    EXPECT_EQ(std::string(store.getLastError()),
              "Cannot open file " + path("no/such/dir/x.bin") + " (No such file or directory)");
}

// A stored value's size, not its type, decides how it can be read. The 4-byte int is no 8-byte
// double, so the default 9.5 comes back, while "abc" with its closing zero is 4 bytes and reads as
// an int.
TEST(SettingsBin, TypedReadsGoBySize)
{
    SettingsBin store("");
    store.setInt("A", "i", -7);
    store.setString("A", "s3", "abc");
    // The byte 2 must read as true although setBool stores 1; the eight bytes are 1.0 in
    // little-endian order.
    const uint8_t one = 2, eight[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    store.setBuffer("A", "b1", &one, 1);
    store.setBuffer("A", "b8", eight, 8);

    EXPECT_EQ(store.getDouble("A", "i", 9.5), 9.5);
    int32_t abc;
    memcpy(&abc, "abc", 4);
    EXPECT_EQ(store.getInt("A", "s3", 0), abc);
    EXPECT_TRUE(store.getBool("A", "b1", false));
    EXPECT_EQ(store.getDouble("A", "b8", 0), 1.0);
    EXPECT_EQ(store.getInt("A", "missing", 42), 42);
    // A value without a zero byte gives a text bounded by the item.
    EXPECT_EQ(store.getString("A", "b1", "").size(), 1u);

    // Setting again replaces, also with another type, and keeps one entry.
    store.setString("A", "i", "x");
    EXPECT_EQ(store.getString("A", "i", ""), "x");
    EXPECT_EQ(store.getPathItems("A").size(), 4u);
}

TEST(SettingsBin, GetBufferCodes)
{
    SettingsBin store("");
    Bytes ten(10, 7);
    store.setBuffer("S", "ten", ten.data(), ten.size());
    uint8_t out[10] = {};
    uint64_t size = 0;
    // Both pointers are required here even to ask for the size, unlike in SettingsMcf, which
    // accepts a null buffer.
    EXPECT_EQ(store.getBuffer("S", "ten", nullptr, &size), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(store.getBuffer("S", "ten", out, nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(store.getBuffer("S", "none", out, &size), ZV_ERR_METADATA_NOT_FOUND);
    // Offering zero capacity asks for the size: the call fails, sets size to 10 and leaves out
    // untouched. That same variable is then the capacity for the call that succeeds.
    size = 0;
    EXPECT_EQ(store.getBuffer("S", "ten", out, &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(store.getBuffer("S", "ten", out, &size), 0);
    EXPECT_EQ(Bytes(out, out + 10), ten);
}

TEST(SettingsBin, PathLists)
{
    SettingsBin store("");
    store.setInt("A", "x", 1);
    store.setInt("B", "y", 1);
    store.setInt("A", "z", 1);
    store.setInt("AB", "w", 1);
    store.setInt("A/Sub", "p", 1);
    store.setInt("A/Sub", "q", 1);
    // Only the first path component is listed, and each top name once, although A has four items
    // below it. AB shares the letter but not the separator, so it stays out of the list for A.
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"A", "AB", "B"}));
    // A sub-section is listed once per item below it.
    EXPECT_EQ(store.getPathItems("A"), (std::vector<std::string>{"Sub", "Sub", "x", "z"}));
    EXPECT_EQ(store.getPathItems("A/"), store.getPathItems("A"));
    EXPECT_TRUE(store.getPathItems("A/x").empty());

    SettingsBin empty("");
    empty.setInt("", "k", 1);
    EXPECT_TRUE(empty.itemExists("", "k"));
    EXPECT_EQ(empty.getPathItems(""), (std::vector<std::string>{""}));

    zv::StrList list;
    list.add("kept");
    EXPECT_EQ(store.getPathItemsList("B", &list), 0);
    EXPECT_EQ(list.vect(), (std::vector<std::string>{"kept", "y"}));
}

TEST(SettingsBin, ReducedFormStoresCalibrationInSinglePrecision)
{
    SettingsBin store("");
    std::vector<double> calib(100);
    for (size_t i = 0; i < calib.size(); ++i)
        calib[i] = 0.1 * double(i) - 3.0;
    store.setBuffer("Chip", "caliba", calib.data(), calib.size() * 8);
    store.setDouble("Settings", "calibthlo", 2.5);

    const uint64_t plainSize = store.byteSize(false);
    const uint64_t reducedSize = store.byteSize(true);
    // Only the buffer shrinks: 100 doubles of 800 bytes become 100 floats of 400. calibthlo is a
    // double item, not a buffer, and keeps its 8 bytes although its name also starts with calib.
    EXPECT_EQ(plainSize - reducedSize, 400u);
    Bytes reduced = saveBuffer(store, true);
    ASSERT_EQ(reduced.size(), reducedSize);

    // "Chip/caliba" is first: its length field says 400, then 100 floats.
    const size_t lengthAt = 10 + 2 + 11 + 1;
    // Frame header 10, type and name length 2, "Chip/caliba" 11 and its zero 1 put the length at
    // offset 24; 400 is 0x0190 big-endian.
    EXPECT_EQ(Bytes(reduced.begin() + lengthAt, reduced.begin() + lengthAt + 4), (Bytes{0, 0, 0x01, 0x90}));
    for (size_t i = 0; i < calib.size(); ++i) {
        float f;
        memcpy(&f, reduced.data() + lengthAt + 4 + i * 4, 4);
        ASSERT_EQ(f, static_cast<float>(calib[i])) << i;
    }

    SettingsBin back("");
    // With the flag set the load widens the floats again, so the item is back at 800 bytes but
    // holds only float precision.
    ASSERT_EQ(back.loadFromBinBuffer(reduced.data(), reduced.size(), true), 0);
    std::vector<double> restored(100);
    uint64_t size = 800;
    ASSERT_EQ(back.getBuffer("Chip", "caliba", restored.data(), &size), 0);
    for (size_t i = 0; i < calib.size(); ++i)
        ASSERT_EQ(restored[i], double(static_cast<float>(calib[i]))) << i;
    EXPECT_EQ(back.getDouble("Settings", "calibthlo", 0), 2.5);

    // Empty and odd-sized calibration items keep whole elements only.
    SettingsBin odd("");
    odd.setBuffer("S", "calibb", nullptr, 0);
    // Twelve bytes are one double, 1.0, and half of another. The item comes back with its full
    // size of 12, but the four 9s that form no whole element are replaced by zeros.
    const uint8_t twelve[12] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 9, 9, 9, 9};
    odd.setBuffer("S", "calibc", twelve, 12);
    Bytes oddReduced = saveBuffer(odd, true);
    ASSERT_EQ(oddReduced.size(), odd.byteSize(true));
    SettingsBin oddBack("");
    ASSERT_EQ(oddBack.loadFromBinBuffer(oddReduced.data(), oddReduced.size(), true), 0);
    EXPECT_TRUE(oddBack.itemExists("S", "calibb"));
    uint8_t twelveBack[12] = {};
    uint64_t twelveSize = 12;
    ASSERT_EQ(oddBack.getBuffer("S", "calibc", twelveBack, &twelveSize), 0);
    EXPECT_EQ(twelveSize, 12u);
    EXPECT_EQ(Bytes(twelveBack, twelveBack + 12), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0}));

    SettingsBin plain("");
    // Without the flag the same buffer loads, but the item stays at its 400 bytes of floats; the
    // load gives no sign of the mismatch.
    ASSERT_EQ(plain.loadFromBinBuffer(reduced.data(), reduced.size(), false), 0);
    size = 0;
    EXPECT_EQ(plain.getBuffer("Chip", "caliba", restored.data(), &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(size, 400u);
}

TEST(SettingsBin, RejectsDamagedBuffersAndKeepsItsItems)
{
    // Takes the buffer by value, so kMixed itself stays unchanged, and writes the length
    // big-endian at offsets 6 to 9.
    auto withLength = [](Bytes b, uint32_t itemArea) {
        b[6] = uint8_t(itemArea >> 24);
        b[7] = uint8_t(itemArea >> 16);
        b[8] = uint8_t(itemArea >> 8);
        b[9] = uint8_t(itemArea);
        return b;
    };
    // A well-formed frame around the given item bytes.
    auto framed = [&](const Bytes& items) {
        Bytes b = {'S', 'T', 'G', 'B', 0, 1, 0, 0, 0, 0};
        b.insert(b.end(), items.begin(), items.end());
        b.insert(b.end(), {'B', 'G', 'T', 'S'});
        return withLength(b, uint32_t(items.size()));
    };
    Bytes badMagic = kMixed, badVersion = kMixed, badEnd = kMixed;
    badMagic[0] = 'X';
    badVersion[5] = 2;
    badEnd.back() = 'X';

    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The framed cases carry a correct outer length, which leaves the fault to the item parser.
    // The length 0xFFFFFFF0 would wrap a 32-bit offset sum and look in range. The last case has a
    // valid first item, which must not be kept either.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than the frame", Bytes(kEmpty.begin(), kEmpty.end() - 1)},
        {"bad magic", badMagic},
        {"bad version", badVersion},
        {"length field one too small", withLength(kMixed, 54)},
        {"length field one too large", withLength(kMixed, 56)},
        {"bad end marker", badEnd},
        {"truncated item header", framed({1})},
        {"type 0", framed({0, 2, 'a', 0})},
        {"type 6", framed({6, 2, 'a', 0, 1, 2, 3, 4})},
        {"zero name length", framed({1, 0, 1, 0, 0, 0})},
        {"name without its zero byte", framed({1, 3, 'a', 'b', 'c', 1, 0, 0, 0})},
        {"name runs past the end", framed({1, 40, 'a', 0})},
        {"int value cut short", framed({1, 2, 'a', 0, 1, 0, 0})},
        {"double value cut short", framed({2, 2, 'a', 0, 1, 2, 3, 4, 5, 6, 7})},
        {"bool value missing", framed({3, 2, 'a', 0})},
        {"length field cut short", framed({5, 2, 'a', 0, 0, 0, 0})},
        {"value longer than the buffer", framed({5, 2, 'a', 0, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2})},
        {"second item overruns", framed({1, 2, 'a', 0, 1, 0, 0, 0, 4, 2, 'b', 0, 0, 0, 0, 9, 'x'})},
    };
    for (const auto& c : cases) {
        SettingsBin store("");
        store.setInt("Keep", "me", 3);
        EXPECT_EQ(store.loadFromBinBuffer(c.bytes.data(), c.bytes.size(), false), ZV_ERR_BAD_BIN_SETTINGS) << c.what;
        EXPECT_EQ(store.loadFromBinBuffer(c.bytes.data(), c.bytes.size(), true), ZV_ERR_BAD_BIN_SETTINGS) << c.what;
        EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"Keep"})) << c.what;
        EXPECT_EQ(store.getInt("Keep", "me", 0), 3) << c.what;
    }
    SettingsBin store("");
    EXPECT_EQ(store.loadFromBinBuffer(nullptr, 14, false), ZV_ERR_BAD_BIN_SETTINGS);
    // The frame helper itself makes buffers that load.
    Bytes good = framed({1, 2, 'a', 0, 1, 0, 0, 0});
    EXPECT_EQ(store.loadFromBinBuffer(good.data(), good.size(), false), 0);
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"a"}));
}

TEST(SettingsBin, LoadMergesIntoExistingItems)
{
    SettingsBin store("");
    store.setInt("A", "b", 99);
    store.setInt("Z", "z", 5);
    ASSERT_EQ(store.loadFromBinBuffer(kMixed.data(), kMixed.size(), false), 0);
    // The buffer wins where names meet, 99 becomes 1, and items it does not hold stay.
    EXPECT_EQ(store.getInt("A", "b", 0), 1);
    EXPECT_EQ(store.getInt("Z", "z", 0), 5);
}

// The name length is one byte and counts the closing zero: 254 + 1 = 255 still fits, 255 + 1 = 256
// does not.
TEST(SettingsBin, RefusesNamesTheBufferCannotCarry)
{
    SettingsBin store("");
    std::string longKey(253, 'k'); // "S/" + 253 = 255 bytes
    store.setInt("S", longKey.c_str(), 1);
    EXPECT_FALSE(store.itemExists("S", longKey.c_str()));
    uint8_t b = 1;
    EXPECT_EQ(store.setBuffer("S", longKey.c_str(), &b, 1), ZV_ERR_INVALID_ARG);
    std::string maxKey(252, 'k'); // 254 bytes: the longest name
    store.setInt("S", maxKey.c_str(), 1);
    ASSERT_TRUE(store.itemExists("S", maxKey.c_str()));
    Bytes buffer = saveBuffer(store, false);
    EXPECT_EQ(buffer[11], 255);
    SettingsBin back("");
    ASSERT_EQ(back.loadFromBinBuffer(buffer.data(), buffer.size(), false), 0);
    EXPECT_EQ(back.getInt("S", maxKey.c_str(), 0), 1);
}
