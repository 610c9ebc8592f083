#include "strutils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Parts = std::vector<std::string>;

TEST(StrFormat, ShortAndLongResults)
{
    EXPECT_EQ(str::format("%d-%s", 42, "x"), "42-x");
    EXPECT_EQ(str::format("%s", ""), "");

    // Longer than the first 512-byte buffer: every argument must still be taken from the
    // start of the list on the second attempt.
    std::string longText(700, 'a');
    std::string result = str::format("<%s|%d|%s>", longText.c_str(), 7, "end");
    EXPECT_EQ(result, "<" + longText + "|7|end>");

    // Exactly at the buffer edge (511 characters fit, 512 do not).
    EXPECT_EQ(str::format("%s", std::string(511, 'b').c_str()).size(), 511u);
    EXPECT_EQ(str::format("%s", std::string(512, 'b').c_str()).size(), 512u);

    // A format held in a standard string.
    std::string fmt = "MinThreshold%d_Gain%d";
    EXPECT_EQ(str::format(fmt, 3, 1), "MinThreshold3_Gain1");
}

TEST(StrFormat, FailingFormatterGivesFixedText)
{
    // A wide string that cannot be converted to the multibyte form makes vsnprintf fail with
    // an encoding error on every attempt; format must give up instead of growing forever.
    const wchar_t bad[] = {wchar_t(0xD800), 0};
    EXPECT_EQ(str::formatUnchecked("%ls", bad), str::kFormatFailedText);
}

TEST(StrSplit, Cases)
{
    struct Case {
        std::string text, sep;
        bool skipEmpty;
        uint32_t max;
        Parts expected;
    };
    const Case cases[] = {
        {"a;b;", ";", false, 0, {"a", "b", ""}},
        {"a;b;", ";", true, 0, {"a", "b"}},
        {"", ";", false, 0, {""}},
        {"", ";", true, 0, {}},
        {",a,,b", ",", false, 0, {"", "a", "", "b"}},
        {",a,,b", ",", true, 0, {"a", "b"}},
        {"k=v=w", "=", false, 2, {"k", "v=w"}},
        {"k=", "=", true, 2, {"k", ""}}, // the rest is kept even when empty
        {"plain", "=", false, 2, {"plain"}},
        {",a,b", ",", true, 2, {"a", "b"}},
        {"a b\tc", " \t", false, 0, {"a", "b", "c"}}, // any of the separator characters
        {"a", "", false, 0, {"a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str::split(c.text, c.sep, c.skipEmpty, c.max), c.expected) << c.text << " / " << c.sep;
}

TEST(StrJoin, Cases)
{
    EXPECT_EQ(str::join({}, ","), "");
    EXPECT_EQ(str::join({"a"}, ","), "a");
    EXPECT_EQ(str::join({"a", "", "c"}, ", "), "a, , c");
}

TEST(StrToNumDef, StrictAndLoose)
{
    EXPECT_EQ(str::toNumDef<int>(" 12abc", -1, false), 12);
    EXPECT_EQ(str::toNumDef<int>(" 12abc", -1, true), -1);
    EXPECT_EQ(str::toNumDef<int>("12 ", -1, true), -1);
    EXPECT_EQ(str::toNumDef<int>("12", -1, true), 12);
    EXPECT_EQ(str::toNumDef<int>("", -1, false), -1);
    EXPECT_EQ(str::toNumDef<int>("", -1, true), -1);
    EXPECT_EQ(str::toNumDef<int>("-7", 0), -7);
    EXPECT_EQ(str::toNumDef<int>("1e3", 0), 1);
    EXPECT_EQ(str::toNumDef<unsigned>("1e3", 0u), 1u);
    EXPECT_DOUBLE_EQ(str::toNumDef<double>("1e3", 0.0), 1000.0);
    EXPECT_DOUBLE_EQ(str::toNumDef<double>("2.5", 0.0, true), 2.5);
    EXPECT_EQ(str::toNumDef<long>("1234567890123", 0L), 1234567890123L);
    // Out of range for int is a failed extraction, never a wrapped value.
    EXPECT_EQ(str::toNumDef<int>("99999999999", 5), 5);
}

TEST(StrToNum, ErrorCodes)
{
    int err = 99;
    EXPECT_DOUBLE_EQ(str::toNum<double>("3.5", &err), 3.5);
    EXPECT_EQ(err, 0);
    EXPECT_DOUBLE_EQ(str::toNum<double>("3.5V", &err, false), 3.5);
    EXPECT_EQ(err, 0);
    str::toNum<double>("V", &err, false);
    EXPECT_EQ(err, 1);
    str::toNum<double>("3.5V", &err, true);
    EXPECT_EQ(err, -1);
    str::toNum<double>("", &err, true);
    EXPECT_EQ(err, -1);
    EXPECT_FLOAT_EQ(str::toNum<float>(" 0.25", &err), 0.25f);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(str::toNum<int>("x"), 0); // a null error pointer is allowed
}

TEST(StrFromHexDef, Cases)
{
    EXPECT_EQ(str::fromHexDef<int32_t>("1f", -1), 31);
    EXPECT_EQ(str::fromHexDef<int32_t>("001F", -1), 31);
    EXPECT_EQ(str::fromHexDef<int32_t>("-10", 0), -16);
    EXPECT_EQ(str::fromHexDef<int32_t>("FFFFFFFF", -1), -1); // the default, not a wrap
    EXPECT_EQ(str::fromHexDef<int32_t>("FFFFFFFF", 7), 7);
    EXPECT_EQ(str::fromHexDef<int32_t>("7FFFFFFF", 0), 2147483647);
    EXPECT_EQ(str::fromHexDef<int32_t>("-80000000", 0), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(str::fromHexDef<int32_t>("-80000001", 3), 3);
    EXPECT_EQ(str::fromHexDef<int32_t>("12G", 0), 18);
    EXPECT_EQ(str::fromHexDef<int32_t>("G", 5), 5);
    EXPECT_EQ(str::fromHexDef<int32_t>("", 5), 5);
    EXPECT_EQ(str::fromHexDef<int32_t>("-", 5), 5);
    EXPECT_EQ(str::fromHexDef<int32_t>("000", 5), 0);
    EXPECT_EQ(str::fromHexDef<int32_t>("0x1F", 5), 0);
    EXPECT_EQ(str::fromHexDef<int32_t>("+1", 5), 5);
    EXPECT_EQ(str::fromHexDef<uint64_t>("FFFFFFFFFFFFFFFF", 1), UINT64_MAX);
    EXPECT_EQ(str::fromHexDef<uint64_t>("10000000000000000", 1), 1u); // overflow: default
    EXPECT_EQ(str::fromHexDef<uint64_t>("0000000000000000000000abc", 1), 0xABCu);
    EXPECT_EQ(str::fromHexDef<uint64_t>("-1", 9), 9u); // no sign for the unsigned form
}

TEST(StrToHex, EightUpperCaseDigits)
{
    EXPECT_EQ(str::toHex(0), "00000000");
    EXPECT_EQ(str::toHex(0xabcdef12u), "ABCDEF12");
    EXPECT_EQ(str::toHex(0x1Fu), "0000001F");
}

TEST(StrReplace, Cases)
{
    std::string s = "aaa";
    EXPECT_EQ(str::replace(s, "a", "aa"), 0);
    EXPECT_EQ(s, "aaaaaa");
    s = "a.b.c";
    str::replace(s, ".", "");
    EXPECT_EQ(s, "abc");
    s = "abc";
    str::replace(s, "", "x");
    EXPECT_EQ(s, "abc");
    s = "x%20y%20";
    str::replace(s, "%20", " ");
    EXPECT_EQ(s, "x y ");
}

TEST(StrContains, Cases)
{
    EXPECT_TRUE(str::contains("zarvo.ini", "zarvo.ini"));
    EXPECT_TRUE(str::contains("abc", ""));
    EXPECT_FALSE(str::contains("abc", "C"));
    EXPECT_FALSE(str::contains("", "a"));
}

TEST(StrSubstrFrom, Cases)
{
    EXPECT_EQ(str::substrFrom("dir/file", "/"), "file");
    EXPECT_EQ(str::substrFrom("dir/file", "/", true), "/file");
    EXPECT_EQ(str::substrFrom("name", "/"), "name");
    EXPECT_EQ(str::substrFrom("a/b/c", "/", false, true), "c");
    EXPECT_EQ(str::substrFrom("a/b\\c", "/\\", true, true), "\\c");
    EXPECT_EQ(str::substrFrom("a::b::c", "::"), "b::c");
    EXPECT_EQ(str::substrFrom("ab", ""), "ab");
    EXPECT_EQ(str::substrFrom("ab", "abc"), "ab");
    EXPECT_EQ(str::substrFrom("ab/", "/"), "");
}

TEST(StrTrim, Cases)
{
    EXPECT_EQ(str::trim("  \r\n", "\r \n"), "");
    EXPECT_EQ(str::trim(" a b \r\n", "\r \n"), "a b");
    EXPECT_EQ(str::trim("\ta\t", " "), "\ta\t");
    EXPECT_EQ(str::trim(" a ", ""), " a ");
    EXPECT_EQ(str::trim("", " "), "");
}

TEST(StrEncodeInUrl, Cases)
{
    EXPECT_EQ(str::encodeInUrl("NO DEVICE"), "NO%20DEVICE");
    EXPECT_EQ(str::encodeInUrl("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(str::encodeInUrl("\xC3/&="), "%C3%2F%26%3D");
    EXPECT_EQ(str::encodeInUrl(std::string("\0", 1)), "%00");
}

TEST(StrGetFileNameIdxDecimal, Cases)
{
    struct Case {
        std::string path;
        double value;
        int digits;
        const char* prefix;
        const char* suffix;
        std::string expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"/d/scan.zmf", 20, 3, nullptr, nullptr, "/d/scan020.zmf"},
        {"/d/scan.zmf", 12.5, 3, nullptr, nullptr, "/d/scan012p5.zmf"},
        {"/d/scan.zmf", 12.05, 3, nullptr, nullptr, "/d/scan012p05.zmf"},
        {"/d/f.txt", 2, 3, "", "", "/d/f002.txt"},
        {"/d/f.txt", 1234, 2, "_", "_e", "/d/f_1234_e.txt"},
        {"/d/f.txt", 0.0000001, 1, nullptr, nullptr, "/d/f0p0000001.txt"},
        {"/d/f.txt", 0.00000001, 1, nullptr, nullptr, "/d/f0.txt"}, // below seven decimals
        {"/a.b/file", 1, 2, nullptr, nullptr, "/a.b/file01"},      // no extension
        {"name.x.zmf", 3, 1, nullptr, nullptr, "name.x3.zmf"},
        // Values an integer cannot hold are clamped, never undefined.
        {"/d/f.txt", nan, 1, nullptr, nullptr, "/d/f0.txt"},
        {"/d/f.txt", 1e300, 1, nullptr, nullptr, "/d/f9223372036854775807.txt"},
        {"/d/f.txt", -1e300, 1, nullptr, nullptr, "/d/f-9223372036854775808.txt"},
        {"/d/f.txt", 5, -4, nullptr, nullptr, "/d/f5.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str::getFileNameIdxDecimal(c.path, c.value, c.digits, c.prefix, c.suffix), c.expected)
            << c.path << " " << c.value;
}

} // namespace
