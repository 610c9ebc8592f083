/*
 * Checks the conversion of typed arrays to text and back, and Base64 coding in memory and through
 * files. The text tests go through toText, which calls getStringFromData and watches for writes
 * past the buffer, while the reading tests call getDataFromString directly on arrays prefilled
 * with marker values, so that a written 0 can be told from an untouched element. The Base64 tests
 * first fix known pairs and lengths, then round trips, then bad input. The file tests share a
 * fixture that gives each test its own temporary path; a writing stream must be closed before the
 * file is read back.
 */
#include "typedvalues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

TEST(TypedValues, TypeNamesAndSizes)
{
    struct Case {
        const char* name;
        _DataType type;
    };
    // Names match by exact case, so "Double" is unknown although "double" is a type. "uchar" is a
    // second name for DT_CHAR. "uknown" is the spelling the name table itself holds at index 12.
    const Case cases[] = {
        {"char", DT_CHAR},     {"uchar", DT_CHAR},   {"byte", DT_BYTE},   {"i16", DT_I16},    {"u16", DT_U16},
        {"i32", DT_I32},       {"u32", DT_U32},      {"i64", DT_I64},     {"u64", DT_U64},    {"float", DT_FLOAT},
        {"double", DT_DOUBLE}, {"bool", DT_BOOL},    {"string", DT_STRING},
        {"Double", DT_UNKNOWN}, {"int", DT_UNKNOWN}, {"", DT_UNKNOWN},     {"uknown", DT_UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getTypeFromStr(c.name), c.type) << c.name;
    EXPECT_EQ(getTypeFromStr(nullptr), DT_UNKNOWN);

    // Looking up each table name must give back its own index, which ties the order of typeNames
    // to the numeric values of _DataType.
    for (uint32_t t = 0; t < DT_UNKNOWN; ++t)
        EXPECT_EQ(getTypeFromStr(typeNames[t]), _DataType(t)) << typeNames[t];
    EXPECT_STREQ(typeNames[12], "uknown");

    const uint64_t sizes[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};
    for (int t = 0; t < 12; ++t)
        EXPECT_EQ(sizeofType[t], sizes[t]) << t;
}

// Converts values and returns the text up to its first zero byte. The eight '#' bytes behind the
// size passed on act as a guard: a changed one means an overrun. The call itself must answer 0, so
// failing calls are tested without this helper.
std::string toText(_DataType type, const void* values, uint64_t count, bool precise = false, uint64_t size = 256)
{
    std::vector<char> buf(size + 8, '#');
    EXPECT_EQ(getStringFromData(type, values, count, buf.data(), size, precise), 0);
    // Nothing may be written beyond the buffer.
    for (size_t i = size; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "overrun at " << i;
    return buf.data();
}

TEST(TypedValues, TextForms)
{
    const int16_t i16[] = {1, -2, 3};
    EXPECT_EQ(toText(DT_I16, i16, 3, false, 64), "1 -2 3 ");
    // Bool elements are 32-bit integers and any nonzero value counts as true: 7 prints as TRUE.
    const int32_t b[] = {1, 0, 7};
    EXPECT_EQ(toText(DT_BOOL, b, 3), "TRUE FALSE TRUE ");
    const uint8_t bytes[] = {0, 255};
    EXPECT_EQ(toText(DT_BYTE, bytes, 2), "0 255 ");
    const uint16_t u16[] = {65535};
    EXPECT_EQ(toText(DT_U16, u16, 1), "65535 ");
    const int32_t i32[] = {-2147483647 - 1};
    EXPECT_EQ(toText(DT_I32, i32, 1), "-2147483648 ");
    const uint32_t u32[] = {4294967295u};
    EXPECT_EQ(toText(DT_U32, u32, 1), "4294967295 ");
    const uint64_t u64[] = {18446744073709551615ull};
    EXPECT_EQ(toText(DT_U64, u64, 1), "18446744073709551615 ");
    // A 64-bit signed value gives an empty text and still answers 0, whereas reading DT_I64 from
    // text answers -1.
    const int64_t i64[] = {5};
    EXPECT_EQ(toText(DT_I64, i64, 1), ""); // no text form

    const double half[] = {0.5};
    EXPECT_EQ(toText(DT_DOUBLE, half, 1), "0.5 ");
    EXPECT_EQ(toText(DT_DOUBLE, half, 1, true), "0.500000 ");
    // The precise form does not force six decimals on every value: 0.5 becomes 0.500000, but 1e-7,
    // which would show as 0.000000, keeps its exponent, and the whole numbers -2 and 0 get no
    // decimals.
    const double smallNeg[] = {1e-7, -2, 0};
    EXPECT_EQ(toText(DT_DOUBLE, smallNeg, 3, true), "1e-07 -2 0 ");
    const float pi[] = {3.14159274f};
    EXPECT_EQ(toText(DT_FLOAT, pi, 1), "3.1416 ");
    EXPECT_EQ(toText(DT_FLOAT, pi, 1, true), "3.141593 ");

    // The count is 0 and the whole string still comes out, so DT_STRING goes by the terminating
    // zero and the buffer size. Size 4 leaves three characters plus the zero.
    EXPECT_EQ(toText(DT_STRING, "hello", 0), "hello");
    EXPECT_EQ(toText(DT_STRING, "hello", 0, false, 4), "hel");
    const char chars[] = {'a', 'b', 'c', 'd'}; // not zero-terminated
    // DT_CHAR goes by the count instead, which is what lets it take an array without a terminating
    // zero. Size 5 just holds "abcd" and its zero; size 3 cuts it to "ab".
    EXPECT_EQ(toText(DT_CHAR, chars, 2), "ab");
    EXPECT_EQ(toText(DT_CHAR, chars, 4, false, 5), "abcd");
    EXPECT_EQ(toText(DT_CHAR, chars, 4, false, 3), "ab");
    EXPECT_EQ(toText(DT_CHAR, "x\0yz", 4), "x");
    // Type numbers without a text form also answer 0 with an empty text, not -1.
    EXPECT_EQ(toText(_DataType(12), i32, 1), "");
    EXPECT_EQ(toText(_DataType(99), i32, 1), "");
}

TEST(TypedValues, TextIsCutAtBufferEnd)
{
    const uint32_t v[] = {1000, 2000, 3000};
    // The size includes the terminating zero, so 8 leaves seven characters and the cut may fall
    // inside a number: "1000 " takes five and "20" is what fits of 2000.
    EXPECT_EQ(toText(DT_U32, v, 3, false, 8), "1000 20");
    EXPECT_EQ(toText(DT_U32, v, 3, false, 6), "1000 "); // the room is used up exactly
    EXPECT_EQ(toText(DT_U32, v, 3, false, 1), "");
    EXPECT_EQ(toText(DT_U32, v, 0, false, 8), "");

    char buf[4] = {'#', '#', '#', '#'};
    // With size 0 there is no room even for the terminating zero, so the call fails and leaves the
    // buffer alone.
    EXPECT_EQ(getStringFromData(DT_U32, v, 3, buf, 0), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(getStringFromData(DT_U32, v, 3, nullptr, 10), -1);
}

TEST(TypedValues, ReadIntegers)
{
    uint16_t u16[3] = {9, 9, 9};
    // Two numbers for three elements is a failure, but those already read stay and the missing one
    // is set to 0 instead of keeping its 9.
    EXPECT_EQ(getDataFromString(DT_U16, u16, 3, "1 2"), -1);
    EXPECT_EQ(u16[0], 1);
    EXPECT_EQ(u16[1], 2);
    EXPECT_EQ(u16[2], 0);

    uint8_t byte[2] = {0, 0};
    // Values out of range are cut to the low bits and still count as success: 300 - 256 = 44, and
    // -1 becomes 255.
    EXPECT_EQ(getDataFromString(DT_BYTE, byte, 2, "300 -1"), 0);
    EXPECT_EQ(byte[0], 44);
    EXPECT_EQ(byte[1], 255);

    int16_t i16[3] = {};
    // Any white space separates numbers, a plus sign is accepted, and text after the last wanted
    // element is not looked at.
    EXPECT_EQ(getDataFromString(DT_I16, i16, 3, "\t-5\n+6  7 trailing"), 0);
    EXPECT_EQ(i16[0], -5);
    EXPECT_EQ(i16[1], 6);
    EXPECT_EQ(i16[2], 7);

    uint32_t u32[1] = {};
    EXPECT_EQ(getDataFromString(DT_U32, u32, 1, "-1"), 0);
    EXPECT_EQ(u32[0], 4294967295u);
    uint64_t u64[1] = {};
    // The largest unsigned value must survive; a reader going through a signed 64-bit number would
    // saturate at 9223372036854775807.
    EXPECT_EQ(getDataFromString(DT_U64, u64, 1, "18446744073709551615"), 0);
    EXPECT_EQ(u64[0], 18446744073709551615ull);
    int32_t i32[2] = {5, 5};
    EXPECT_EQ(getDataFromString(DT_I32, i32, 2, "x 1"), -1);
    EXPECT_EQ(i32[0], 0);
    EXPECT_EQ(i32[1], 5); // after the failing element nothing is touched
    // A number far beyond 64 bits is saturated by the reader and cut, never undefined.
    EXPECT_EQ(getDataFromString(DT_I32, i32, 1, "999999999999999999999999"), 0);

    // An unsupported type is refused before anything is stored, so the 3 stays.
    int64_t i64[1] = {3};
    EXPECT_EQ(getDataFromString(DT_I64, i64, 1, "1"), -1);
    EXPECT_EQ(i64[0], 3);
    EXPECT_EQ(getDataFromString(_DataType(13), i64, 1, "1"), -1);
    // Zero elements need no text, so an empty string succeeds here.
    EXPECT_EQ(getDataFromString(DT_U16, u16, 0, ""), 0);
    EXPECT_EQ(getDataFromString(DT_U16, u16, 1, nullptr), -1);
    EXPECT_EQ(getDataFromString(DT_U16, nullptr, 1, "1"), -1);
}

TEST(TypedValues, ReadFloatingPoint)
{
    double d[3] = {};
    EXPECT_EQ(getDataFromString(DT_DOUBLE, d, 3, "1.5 -2e3 .25"), 0);
    EXPECT_DOUBLE_EQ(d[0], 1.5);
    EXPECT_DOUBLE_EQ(d[1], -2000);
    EXPECT_DOUBLE_EQ(d[2], 0.25);
    float f[2] = {};
    // 1e300 is beyond the range of float and becomes infinity without being reported as an error.
    EXPECT_EQ(getDataFromString(DT_FLOAT, f, 2, "0.1 1e300"), 0);
    EXPECT_FLOAT_EQ(f[0], 0.1f);
    EXPECT_TRUE(std::isinf(f[1]));
    EXPECT_EQ(getDataFromString(DT_FLOAT, f, 2, "7 z"), -1);
    EXPECT_FLOAT_EQ(f[0], 7);
    // The failing element is overwritten with 0, replacing the infinity of the call before.
    EXPECT_EQ(f[1], 0);
}

TEST(TypedValues, ReadBools)
{
    int32_t b[3] = {9, 9, 9};
    // The words are accepted in any case, unlike the type names.
    EXPECT_EQ(getDataFromString(DT_BOOL, b, 2, "true FALSE"), 0);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);

    // With words, running out of text is no error and leaves the remaining elements as they were.
    int32_t one[2] = {9, 9};
    EXPECT_EQ(getDataFromString(DT_BOOL, one, 2, "True"), 0);
    EXPECT_EQ(one[0], 1);
    EXPECT_EQ(one[1], 9); // the text ended: kept

    // The numeric form stores the number itself, so 5 stays 5 and is not reduced to 1.
    EXPECT_EQ(getDataFromString(DT_BOOL, b, 3, " 1 0 5"), 0);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 5);
    // Missing numbers are no error for bools, while the same shortage makes the DT_U16 read above
    // answer -1.
    EXPECT_EQ(getDataFromString(DT_BOOL, b, 3, "1"), 0);
    EXPECT_EQ(b[1], 0); // missing numbers become 0
    EXPECT_EQ(b[2], 0);

    EXPECT_EQ(getDataFromString(DT_BOOL, b, 1, "yes"), -1);
    // Only the start of a word decides: "falsehood" reads as false and "TRUEISH" as true, and the
    // rest of each word is skipped.
    EXPECT_EQ(getDataFromString(DT_BOOL, b, 2, "falsehood TRUEISH"), 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 1);
}

TEST(TypedValues, ReadChars)
{
    char c[4] = {'#', '#', '#', '#'};
    // A text shorter than the array is padded with zeros, so no '#' remains.
    EXPECT_EQ(getDataFromString(DT_CHAR, c, 4, "ab"), 0);
    EXPECT_EQ(std::string(c, 4), std::string("ab\0\0", 4));
    EXPECT_EQ(getDataFromString(DT_STRING, c, 4, "abcdef"), 0);
    EXPECT_EQ(std::string(c, 4), "abcd"); // no terminating zero when the text fills it
}

TEST(Base64, EncodeDecodeKnownValues)
{
    struct Case {
        std::string plain, encoded;
    };
    // The last case needs an explicit length because of its zero byte. Its bits FF FE 00 split
    // into 63, 63, 56, 0, which gives "//4A".
    const Case cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"abcde", "YWJjZGU="},
                          {std::string("\xFF\xFE\x00", 3), "//4A"}};
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(base64::encode(c.plain, out), 0);
        EXPECT_EQ(out, c.encoded);
        std::string back;
        EXPECT_EQ(base64::decode(c.encoded, back), 0);
        EXPECT_EQ(back, c.plain);
    }
    // Each group of four stands for three bytes, less one for each '='. A length that is no
    // multiple of four, as in "YQ=", gives 0.
    EXPECT_EQ(base64::getDecodedStreamLength("YWI="), 2u);
    EXPECT_EQ(base64::getDecodedStreamLength("YQ=="), 1u);
    EXPECT_EQ(base64::getDecodedStreamLength("YWJj"), 3u);
    EXPECT_EQ(base64::getDecodedStreamLength("YQ="), 0u);
    // Five bytes need two groups, the second one padded, hence 8 characters.
    EXPECT_EQ(base64::getEncodedStreamLength(5), 8u);
    EXPECT_EQ(base64::getEncodedStreamLength(0), 0u);

    EXPECT_EQ(base64::base64_chars.size(), 64u);
    // The decoding table must be the exact inverse of the alphabet. Padding is marked -1 like any
    // foreign character, so the decoder has to treat '=' on its own.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(base64::base64_dtable[static_cast<unsigned char>(base64::base64_chars[i])], i);
    EXPECT_EQ(base64::base64_dtable[static_cast<unsigned char>('=')], -1);
    EXPECT_EQ(base64::base64_dtable[0], -1);
    EXPECT_EQ(base64::base64_dtable[255], -1);
}

TEST(Base64, RoundTripOfAllByteValues)
{
    std::string plain;
    // 7 and 256 have no common factor, so any 256 successive steps produce each byte value once.
    for (int i = 0; i < 1000; ++i)
        plain += char(i * 7 % 256);
    // The lengths cover all three endings: 3 and 255 need no padding, 2 needs one '=', and 1 and
    // 1000 need two.
    for (size_t len : {size_t(1), size_t(2), size_t(3), size_t(255), size_t(1000)}) {
        std::string enc, dec;
        base64::encode(plain.substr(0, len), enc);
        EXPECT_EQ(enc.size(), base64::getEncodedStreamLength(len));
        EXPECT_EQ(base64::getDecodedStreamLength(enc), len);
        EXPECT_EQ(base64::decode(enc, dec), 0);
        EXPECT_EQ(dec, plain.substr(0, len));
    }
}

TEST(Base64, DecodeStopsAtPaddingAndReportsBadCharacters)
{
    struct Case {
        std::string text;
        int result;
        std::string decoded;
    };
    // Four characters carry 24 bits. "YW" alone carries 12, so one byte comes out and four bits
    // are left over, which is why the cases broken after "YW" keep just "a".
    const Case cases[] = {
        {"YW\r\nJj", 0, "abc"},        // line ends are skipped
        {"YQ==garbage", 0, "a"},       // padding ends the data
        {"YW Jj", -1, "a"},            // a blank is not Base64: what came before is kept
        {"YWJj!", -1, "abc"},
        {std::string("YW\0Jj", 5), -1, "a"},
        {"YWJjZ", 0, "abc"},           // leftover bits are dropped
        {"YWJjY\nWJjYWJj", 0, "abcabcabc"}, // a line end inside a group
        {"YWJjYWJj\nYWJj!YWJj", -1, "abcabcabc"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(base64::decode(c.text, out), c.result) << c.text;
        EXPECT_EQ(out, c.decoded) << c.text;
    }
}

class Base64File : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name in the file name keep tests apart, also when several test
        // processes run at once.
        path = std::filesystem::temp_directory_path() /
               ("zv_b64_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { std::filesystem::remove(path); }
    std::string readAll()
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void writeAll(const std::string& s)
    {
        std::ofstream out(path, std::ios::binary);
        out << s;
    }
    std::filesystem::path path;
};

TEST_F(Base64File, EncodeToFileBreaksLines)
{
    {
        std::ofstream out(path, std::ios::binary);
        // The result counts Base64 characters without line feeds: 8, though 10 bytes are written.
        // A full line gets its line feed even when it is the last one.
        EXPECT_EQ(base64::encodeToFile("abcde", 5, out, 4), 8);
    }
    EXPECT_EQ(readAll(), "YWJj\nZGU=\n");
    {
        std::ofstream out(path, std::ios::binary);
        // With lines of 3 the last line "==" is short and gets no line feed, and a line may break
        // inside a group or its padding.
        EXPECT_EQ(base64::encodeToFile("abcd", 4, out, 3), 8);
    }
    EXPECT_EQ(readAll(), "YWJ\njZA\n==");

    std::ofstream out(path, std::ios::binary);
    EXPECT_EQ(base64::encodeToFile(nullptr, 5, out, 4), -1);
    EXPECT_EQ(base64::encodeToFile("a", 0, out, 4), -1);
    EXPECT_EQ(base64::encodeToFile("a", 1, out, 0), -1);
    std::ofstream closed;
    EXPECT_EQ(base64::encodeToFile("a", 1, closed, 4), -1);

    // Writes to /dev/full fail as on a full disk, so a failed write must show up as -1.
    if (std::filesystem::exists("/dev/full")) {
        std::ofstream full("/dev/full", std::ios::binary);
        std::string big(1 << 20, 'x'); // larger than the stream's buffer, so writes reach the device
        EXPECT_EQ(base64::encodeToFile(big.data(), big.size(), full, 1024), -1);
    }
}

TEST_F(Base64File, DecodeFromFileStopsAtLimit)
{
    writeAll("YWJj\nmore");
    std::ifstream in(path, std::ios::binary);
    char dst[8] = {};
    EXPECT_EQ(base64::decodeFromFile(in, 4, dst, sizeof dst), 3);
    EXPECT_EQ(std::string(dst, 3), "abc");
    // The line feed behind the block is consumed as well.
    EXPECT_EQ(in.get(), 'm');
}

TEST_F(Base64File, DecodeFromFileRoundTripAcrossLines)
{
    std::string plain(5000, '\0');
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = char(i * 13);
    int64_t chars;
    {
        std::ofstream out(path, std::ios::binary);
        chars = base64::encodeToFile(plain.data(), plain.size(), out, 1024);
        // The last line of the block is short and has no line feed of its own; the first one
        // written here ends it, and the decoder must consume it for getline to start at "next
        // line".
        out << "\nnext line\n";
    }
    // 5000 bytes make 1667 groups of four, so 6668 characters. Passed on as the limit, this number
    // does not include the line feeds between the lines.
    EXPECT_EQ(chars, 6668);
    std::ifstream in(path, std::ios::binary);
    std::string dst(plain.size(), 'x');
    EXPECT_EQ(base64::decodeFromFile(in, uint64_t(chars), dst.data(), dst.size()), int64_t(plain.size()));
    EXPECT_EQ(dst, plain);
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "next line");
}

TEST_F(Base64File, DecodeFromFileRejectsBadInput)
{
    char dst[4] = {'#', '#', '#', '#'};
    struct Case {
        std::string content;
        uint64_t limit, size;
        int64_t result;
    };
    const Case cases[] = {
        {"YWJjZGVm", 8, 4, -1},  // six bytes do not fit into four
        {"YW*j", 4, 4, -1},      // a character outside the alphabet
        {"YWJj", 0, 4, -1},
        {"YWJj", 4, 0, -1},
        {"", 4, 4, 0},            // an empty block decodes to nothing
        {"YQ==", 100, 4, 1},      // the end of the file ends the block
    };
    for (const Case& c : cases) {
        writeAll(c.content);
        std::ifstream in(path, std::ios::binary);
        // All cases share dst and it is not reset between them, so their order matters for the
        // checks at the end.
        EXPECT_EQ(base64::decodeFromFile(in, c.limit, dst, c.size), c.result) << c.content;
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(base64::decodeFromFile(in, 4, nullptr, 4), -1);
    std::ifstream closed;
    EXPECT_EQ(base64::decodeFromFile(closed, 4, dst, 4), -1);
    EXPECT_EQ(dst[0], 'a'); // from the last successful case only
    // The refused six-byte block would have put 'b' here, so a block that does not fit is not
    // partly stored up to this byte.
    EXPECT_EQ(dst[1], '#');
}

} // namespace
