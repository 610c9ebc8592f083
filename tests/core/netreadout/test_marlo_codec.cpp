// Byte-level parts without a board: GUID texts, the board-information record and the
// bitstream file.
#include "bitstreamgen.h"
#include "marlotest.h"

#include "devices/netreadout/marloproto.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Bytes not given in head stay zero because the array is value-initialised. The copy does not
// check its index, so head may hold at most 16 values.
std::array<uint8_t, 16> guidOf(std::initializer_list<uint8_t> head)
{
    std::array<uint8_t, 16> g{};
    size_t i = 0;
    for (uint8_t b : head)
        g[i++] = b;
    return g;
}

// Checks both renderings of a 16-byte GUID. The hex form covers the full array, zeros included,
// while the text form ends at the first zero byte and shows '?' for bytes such as '-', ' ' and
// 0x80. A GUID that starts with zero therefore has an empty text even when letters follow.
TEST(MarloGuid, TextForms)
{
    struct Case
    {
        std::array<uint8_t, 16> guid;
        std::string hex;
        std::string text;
    };
    // Each byte takes three characters here, so substr(3 * n) drops n leading bytes: substr(9)
    // leaves 13 zero bytes to follow three spelled-out ones.
    const std::string zeroHex = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
    // The 16-character case has no terminating zero, so the text form must stop at the array's
    // length by itself.
    const Case cases[] = {
        {guidOf({}), zeroHex, ""},
        {guidOf({0x00, 'A', 'B'}), zeroHex.substr(0, 3) + "41 42 " + zeroHex.substr(9), ""},
        {guidOf({'A', 'B', '-', '1'}), "41 42 2D 31 " + zeroHex.substr(12), "AB?1"},
        {guidOf({'z', 0x80, ' ', '9', 0xFF, 0x00, 'Q'}),
         "7A 80 20 39 FF 00 51 " + zeroHex.substr(21), "z??9?"},
        {guidOf({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}),
         "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 ", "0123456789abcdef"},
        {guidOf({0xAB, 0xCD, 0xEF}), "AB CD EF " + zeroHex.substr(9), "???"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guidToHex(c.guid.data()), c.hex);
        // 16 bytes times three characters gives 48, which counts the space after the last byte.
        // Code that compares hex texts has to keep that trailing space.
        EXPECT_EQ(guidToHex(c.guid.data()).size(), 48u);
        EXPECT_EQ(guidToStr(c.guid.data()), c.text);
    }
}

// The 56 bytes of the two replies with a distinct value in every field.
std::vector<uint8_t> infoReply()
{
    // The record is 36 bytes of board information, the 4-byte head of the GUID reply and the 16
    // GUID bytes: 36 + 4 + 16 = 56.
    std::vector<uint8_t> b(56);
    // The byte at offset i is 0x10 + i, so an expected value tells where it was read: 0x1415 can
    // only come from offsets 4 and 5, high byte first.
    for (size_t i = 0; i < 36; ++i)
        b[i] = uint8_t(0x10 + i);
    // Offsets 24 and 25 leave the pattern so that presence is a small number: 0x00, 0x07 reads as
    // 7, whereas swapped bytes would give 0x0700.
    b[24] = 0x00;
    b[25] = 0x07; // presence
    // Offsets 36 to 39 are the head of the second reply: the echoed command, then zeros. The last
    // two are already zero from the vector's construction.
    b[36] = 0xEA;
    b[37] = 0x00;
    // The zero after '7' ends the text form, and the last three bytes are distinct so that the
    // serial number can be checked on its own.
    const uint8_t guid[16] = {'N', 'R', '-', '7', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56};
    std::memcpy(b.data() + 40, guid, 16);
    return b;
}

TEST(MarloDevInfoParse, FillsEveryFieldFromTheReplies)
{
    const std::vector<uint8_t> b = infoReply();
    MarloDevInfo info;
    // The two replies are handed over as one block, and the address is copied into the record from
    // the first argument.
    ASSERT_EQ(marlo::parseDeviceInfo("10.1.2.3", b.data(), b.size(), info), 0);
    EXPECT_EQ(info.address, "10.1.2.3");
    EXPECT_EQ(info.infoByte1, 0x11);
    EXPECT_EQ(info.infoByte2, 0x12);
    EXPECT_EQ(info.infoHalf4, 0x1415);
    EXPECT_EQ(info.infoHalf6, 0x1617);
    // The four words begin at offset 8 and are big-endian: offsets 8 to 11 hold 0x18 to 0x1B, and
    // the fourth word ends at offset 23, just before presence.
    EXPECT_EQ(info.infoWords8[0], 0x18191A1Bu);
    EXPECT_EQ(info.infoWords8[1], 0x1C1D1E1Fu);
    EXPECT_EQ(info.infoWords8[2], 0x20212223u);
    EXPECT_EQ(info.infoWords8[3], 0x24252627u);
    EXPECT_EQ(info.presence, 7);
    EXPECT_EQ(info.infoHalf26, 0x2A2B);
    EXPECT_EQ(std::vector<uint8_t>(info.infoBytes28, info.infoBytes28 + 4), (std::vector<uint8_t>{0x2C, 0x2D, 0x2E, 0x2F}));
    EXPECT_EQ(std::vector<uint8_t>(info.infoBytes32, info.infoBytes32 + 2), (std::vector<uint8_t>{0x30, 0x31}));
    EXPECT_EQ(std::memcmp(info.guid, b.data() + 40, 16), 0);
    EXPECT_EQ(info.guidStr, "NR?7");
    EXPECT_EQ(info.guidHex, "4E 52 2D 37 00 00 00 00 00 00 00 00 00 12 34 56 ");
    // The serial is GUID bytes 13 to 15, high byte first: 0x12, 0x34, 0x56 gives 0x123456.
    EXPECT_EQ(info.serial, 0x123456u);
    EXPECT_EQ(info.gpioWord, 0u); // not part of these replies
}

// The length must be exactly 56. Besides nothing at all, the lengths tried are a reply without its
// GUID (40), one byte short (55) and one byte too many (57).
TEST(MarloDevInfoParse, WrongLengthLeavesTheRecordAlone)
{
    const std::vector<uint8_t> b = infoReply();
    for (size_t length : {size_t(0), size_t(40), size_t(55), size_t(57)}) {
        std::vector<uint8_t> bytes(b);
        bytes.resize(length, 0);
        // A new record for each length, so that an empty address and a zero presence prove the
        // parser wrote neither before it refused.
        MarloDevInfo info;
        EXPECT_EQ(marlo::parseDeviceInfo("10.1.2.3", bytes.data(), bytes.size(), info), -1) << length;
        EXPECT_TRUE(info.address.empty());
        EXPECT_EQ(info.presence, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Bitstream files

TEST(MarloBitstream, LoadsTheBitstreamFieldOrRefusesTheFile)
{
    using bitgen::Builder;
    const std::vector<uint8_t> payload = bitgen::pattern(1000);
    const std::vector<uint8_t> small = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case
    {
        const char* name;
        std::vector<uint8_t> file;
        int rc;
        std::vector<uint8_t> loaded;
    };
    // Three results are told apart: 0 when a bitstream field was found, even an empty one; -1 when
    // the fields end without one; -108 when a field is malformed or cut. For the part name, 15
    // characters plus the terminator still fit in 16 bytes, and one more character is refused.
    const Case cases[] = {
        {"standard", bitgen::standardFile(payload), 0, payload},
        {"bitstream only", Builder().data(small).bytes, 0, small},
        {"empty bitstream", Builder().header().text('a', "x").data({}).bytes, 0, {}},
        {"junk skipped before fields", Builder().raw({0x00, 0x41, 0x7F, 0xFF, 'f', 'Z'}).data(small).bytes, 0, small},
        {"zero-length text", Builder().field16('c', 0, {}).data(small).bytes, 0, small},
        {"b of 16 bytes", Builder().text('b', "123456789012345").data(small).bytes, 0, small},
        // The part name is read as a line: a line feed ends it, what follows is fields again.
        {"line feed inside b", Builder().field16('b', 6, {'a', '\n'}).data(small).bytes, 0, small},
        {"no bitstream field", Builder().header().text('a', "x").text('b', "y").bytes, -1, {}},
        {"empty file", {}, -1, {}},
        {"b longer than 16", Builder().text('b', "1234567890123456").data(small).bytes, -108, {}},
        {"a longer than the file", Builder().field16('a', 500, {'x', 0}).data(small).bytes, -108, {}},
        {"zero byte inside a", Builder().field16('a', 4, {'x', 0, 'y', 0}).data(small).bytes, -108, {}},
        {"zero byte at the start of d", Builder().field16('d', 3, {0, 'y', 'z'}).data(small).bytes, -108, {}},
        {"a cut short", Builder().field16('a', 10, {'x', 'y', 'z', 'w', 'v', 'u', 't', 's'}).bytes, -108, {}},
        {"length of c cut", Builder().raw({'c', 0x00}).bytes, -108, {}},
        {"e longer than the file", Builder().data(small, 100000).bytes, -108, {}},
        {"e cut short", Builder().data(small, small.size() + 4).bytes, -108, {}},
        {"length of e cut", Builder().raw({'e', 0x00, 0x00}).bytes, -108, {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f.bit");
        ASSERT_TRUE(bitgen::writeFile(path, c.file));
        // A new device for each case starts with nothing loaded, so a bitstream from an earlier
        // case cannot be mistaken for this one's result.
        TestableMarlo dev;
        EXPECT_EQ(dev.loadFromFile(path), c.rc);
        EXPECT_EQ(dev.loadedBitstream(), c.loaded);

        // The same bytes from memory give the same answer.
        std::vector<uint8_t> out;
        // The reader runs over the same bytes without a file, which ties the result codes to the
        // parser and not to file handling.
        marlo::MemoryReader reader(c.file.data(), c.file.size());
        EXPECT_EQ(marlo::parseBitstream(reader, c.file.size(), out), c.rc);
        EXPECT_EQ(out, c.loaded);
    }
}

TEST(MarloBitstream, PathErrorsAndWhatHappensToThePreviousBitstream)
{
    TempDir dir;
    const std::vector<uint8_t> payload = bitgen::pattern(64);
    const std::string good = dir.file("good.bit");
    const std::string noData = dir.file("nodata.bit");
    ASSERT_TRUE(bitgen::writeFile(good, bitgen::standardFile(payload)));
    ASSERT_TRUE(bitgen::writeFile(noData, bitgen::Builder().header().text('a', "x").bytes));

    TestableMarlo dev;
    ASSERT_EQ(dev.loadFromFile(good), 0);
    // Refused before the file is read: the previous bitstream stays.
    EXPECT_EQ(dev.loadFromFile(""), -104);
    EXPECT_EQ(dev.loadedBitstream(), payload);
    EXPECT_EQ(dev.loadFromFile(dir.file("missing.bit")), -107);
    EXPECT_EQ(dev.loadedBitstream(), payload);
    // A directory exists, so the answer is not the -107 of a missing file but -108, and the
    // earlier payload still stays loaded.
    EXPECT_EQ(dev.loadFromFile(dir.path), -108);
    EXPECT_EQ(dev.loadedBitstream(), payload);
    // A file that was read but holds no bitstream leaves nothing loaded.
    EXPECT_EQ(dev.loadFromFile(noData), -1);
    EXPECT_TRUE(dev.loadedBitstream().empty());
    // Each load replaces the previous one.
    ASSERT_EQ(dev.loadFromFile(good), 0);
    const std::vector<uint8_t> other = bitgen::pattern(8, 7);
    // The same path now holds 8 bytes where it held 64. Loading it again must read the file afresh
    // and leave no tail of the longer payload.
    ASSERT_TRUE(bitgen::writeFile(good, bitgen::standardFile(other)));
    ASSERT_EQ(dev.loadFromFile(good), 0);
    EXPECT_EQ(dev.loadedBitstream(), other);
}

// Needs a machine whose IPv4 loopback interface is up. Three dots in each entry rule out IPv6
// texts, which the callers of this list could not use as dotted addresses.
TEST(MarloLocalAddresses, ListsLoopbackInDottedForm)
{
    const std::vector<std::string> addresses = getLocalIPAddresses();
    ASSERT_FALSE(addresses.empty());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    for (const std::string& a : addresses)
        EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 3) << a;
}

} // namespace
