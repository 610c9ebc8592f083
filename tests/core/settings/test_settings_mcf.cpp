/*
 * Pins the MCF text format: what the writer puts out to the byte, what the reader takes back, and
 * what is refused. McfFile is tested on text in memory, SettingsMcf with a file path, load, save
 * and a last-error text. Plain items are "name:value" lines; typed items have a header with type,
 * count and description, followed by a line of values or, for large data, lines of Base64. Data
 * goes round in both directions, so a change of layout has to be made in writer and reader
 * together.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "settings/McfFile.h"
#include "settings/SettingsMcf.h"
#include "settings_test_util.h"
#include "typedvalues.h"
#include "zverrors.h"

using zv::McfFile;
using zv::SettingsMcf;

namespace {

// The Base64 block of a large item as the file carries it: 1024 characters a line, a line
// end after the last one.
std::string base64Block(const std::string& bytes)
{
    std::string encoded, block;
    base64::encode(bytes, encoded);
    // substr stops at the end of the text, so the last line may be shorter: 4096 bytes give 5464
    // characters, five full lines and one of 344.
    for (size_t i = 0; i < encoded.size(); i += 1024)
        block += encoded.substr(i, 1024) + "\n";
    return block;
}

// The step 7 is odd, so 256 bytes in a row take every value once, among them the line end (i = 1
// gives 10) and zero (i = 219), which a plain text line could not carry.
std::string patternBytes(size_t n)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

} // namespace

class SettingsMcfTest : public zvtest::TempDirTest {};

TEST_F(SettingsMcfTest, WriterLayoutIsExact)
{
    std::string file = path("out.mcf");
    SettingsMcf store(file.c_str());
    store.setString("", "Mode", "fast");
    store.setInt("S", "a", 5);
    const double gains[] = {0.5, -2, 1e-7};
    EXPECT_EQ(store.setBufferDouble("Cal", "gain", "Gain per chip", gains, 3), 0);
    store.setBool("S", "on", true);
    ASSERT_EQ(store.save(), 0);
    // Sections come out sorted, Cal before S although S was set first, with root items ahead of
    // them. Items begin with a line end and plain ones add none after, so the file ends right
    // after TRUE. The int keeps a trailing space, and 1e-7 goes out in exponent form, as six
    // decimals would show only zeros.
    EXPECT_EQ(zvtest::readFile(file), "MpxCfgFileVer=1"
                                      "\nMode:fast"
                                      "\n\n[Cal]"
                                      "\ngain (double[3] Gain per chip):\n0.500000 -2 1e-07\n"
                                      "\n\n[S]"
                                      "\na:5 "
                                      "\non:TRUE");

    SettingsMcf back(file.c_str());
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.getInt("S", "a", 0), 5);
    EXPECT_TRUE(back.getBool("S", "on", false));
    EXPECT_EQ(back.getString("", "Mode", ""), "fast");
    double read[3] = {};
    uint64_t size = sizeof(read);
    ASSERT_EQ(back.getBuffer("Cal", "gain", read, &size), 0);
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(read[0], 0.5);
    EXPECT_EQ(read[1], -2.0);
    EXPECT_EQ(read[2], 1e-7);
}

TEST_F(SettingsMcfTest, FileToStoreToFileIsByteIdentical)
{
    // The text has to be in the writer's own form and order, or the save could not match it. It
    // covers the corners: a char item with 6 characters for a count of 8, an item with no elements
    // but still a value line, a value with a colon and a carriage return, and a 4096-byte item,
    // which is already Base64.
    const std::string text = "MpxCfgFileVer=1"
                             "\nTop:x"
                             "\n\n[Dev]"
                             "\nbig (i64[2] Big):\n-9000000000 9000000000\n"
                             "\nf (float[2] F):\n3.141593 -0.500000\n"
                             "\nflags (bool[3] Flags):\nTRUE FALSE TRUE\n"
                             "\nname (char[8] Chip name):\nJ03-W0\n"
                             "\nnone (i32[0] Nothing):\n\n"
                             "\npix (u16[4] Pixels):\n1 2 65535 0\n"
                             "\nstr:with spaces and : colon\r"
                             "\n\n[Matrix]"
                             "\nm (byte[4096] Mask):\n" +
                             base64Block(patternBytes(4096));
    std::string in = path("in.mcf"), out = path("out.mcf");
    zvtest::writeFile(in, text);
    SettingsMcf store(in.c_str());
    ASSERT_EQ(store.load(), 0);
    EXPECT_EQ(store.getString("Dev", "name", ""), "J03-W0");
    // Only the first colon separates name and value, and the carriage return belongs to the value.
    EXPECT_EQ(store.getString("Dev", "str", ""), "with spaces and : colon\r");
    int64_t big[2] = {};
    uint64_t size = sizeof(big);
    ASSERT_EQ(store.getBuffer("Dev", "big", big, &size), 0);
    EXPECT_EQ(big[0], -9000000000LL);
    EXPECT_EQ(big[1], 9000000000LL);
    std::string mask(4096, '\0');
    size = mask.size();
    ASSERT_EQ(store.getBuffer("Matrix", "m", mask.data(), &size), 0);
    EXPECT_EQ(mask, patternBytes(4096));
    // The root section is listed as an empty name because it holds an item, Top.
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"", "Dev", "Matrix"}));
    EXPECT_EQ(store.getPathItems("Dev"), (std::vector<std::string>{"big", "f", "flags", "name", "none", "pix", "str"}));

    store.setFilePath(out.c_str());
    ASSERT_EQ(store.save(), 0);
    EXPECT_EQ(zvtest::readFile(out), text);
}

TEST_F(SettingsMcfTest, LargeArraysTravelAsBase64Lines)
{
    std::vector<int32_t> values(5000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int32_t(i * 2654435761u);
    McfFile file;
    ASSERT_EQ(file.addItem("S", "v", "Values", DT_I32, values.data(), values.size()), 0);
    const std::string text = file.toText();
    const std::string header = "MpxCfgFileVer=1\n\n[S]\nv (i32[5000] Values):\n";
    ASSERT_EQ(text.compare(0, header.size(), header), 0);
    std::vector<std::string> lines;
    for (size_t pos = header.size(), end; pos < text.size(); pos = end + 1) {
        end = text.find('\n', pos);
        // Must be fatal: npos + 1 is 0, and the loop would start over from the top of the text
        // without end.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(pos, end - pos));
    }
    // 5000 ints are 20000 bytes, or 26668 Base64 characters: 26 lines of 1024 and one of 44.
    ASSERT_EQ(lines.size(), 27u);
    for (size_t i = 0; i < 26; ++i)
        EXPECT_EQ(lines[i].size(), 1024u);
    EXPECT_EQ(lines[26].size(), 44u);

    McfFile back;
    ASSERT_EQ(back.loadFromText(text.data(), text.size()), 0);
    std::vector<int32_t> read(5000);
    uint64_t size = read.size() * 4;
    ASSERT_EQ(back.getItemData("S", "v", read.data(), &size, nullptr), 0);
    EXPECT_EQ(read, values);
    EXPECT_EQ(back.toText(), text);
}

TEST_F(SettingsMcfTest, LongValueLinesReadBack)
{
    // 100 doubles print to a line far longer than 511 characters.
    std::vector<double> values(100);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = 123456.25 + 0.5 * double(i);
    std::string file = path("long.mcf");
    SettingsMcf store(file.c_str());
    // Each value prints in about 13 characters, and steps of a half from .25 are exact in six
    // decimals, so the comparison can be exact.
    ASSERT_EQ(store.setBufferDouble("S", "d", "Many", values.data(), values.size()), 0);
    store.setString("S", "text", std::string(2000, 'x').c_str());
    ASSERT_EQ(store.save(), 0);
    SettingsMcf back(file.c_str());
    ASSERT_EQ(back.load(), 0);
    std::vector<double> read(100);
    uint64_t size = 800;
    ASSERT_EQ(back.getBuffer("S", "d", read.data(), &size), 0);
    EXPECT_EQ(read, values);
    uint64_t textSize = 0;
    // A null buffer with size 0 asks for the size: 2000 characters and the closing zero.
    EXPECT_EQ(back.getBuffer("S", "text", nullptr, &textSize), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(textSize, 2001u);
}

TEST_F(SettingsMcfTest, TypedReads)
{
    McfFile file;
    const uint16_t seven = 7;
    ASSERT_EQ(file.addItem("S", "u", "U", DT_U16, &seven, 1), 0);
    // The item's two bytes replace the low bytes of the default and leave its upper ones: 0x10000
    // with 7 gives 0x10007.
    EXPECT_EQ(file.getInt("S", "u", 0x10000), 0x10007);
    const double eight[2] = {1, 2};
    ASSERT_EQ(file.addItem("S", "two", "T", DT_DOUBLE, eight, 2), 0);
    // Two doubles do not fit into one, so the default is returned, not the first element.
    EXPECT_EQ(file.getDouble("S", "two", 9), 9.0);
    EXPECT_EQ(file.setString("S", "n", "12"), 0);
    EXPECT_EQ(file.getInt("S", "n", 0), 12);
    EXPECT_EQ(file.setString("S", "bad", "abc"), 0);
    EXPECT_EQ(file.getInt("S", "bad", 4), 4);
    // With its closing zero a text may take 4095 bytes: 4095 characters need 4096 and give the
    // default, 4094 just fit.
    EXPECT_EQ(file.setString("S", "big", std::string(4095, 'a').c_str()), 0);
    EXPECT_EQ(file.getString("S", "big", "def"), "def");
    EXPECT_EQ(file.setString("S", "fits", std::string(4094, 'a').c_str()), 0);
    EXPECT_EQ(file.getString("S", "fits", "def").size(), 4094u);

    SettingsMcf store("");
    store.setString("S", "lower", "true");
    store.setString("S", "upper", "TRUE");
    // Upper case is required: "true" reads as false even with a default of true, which is returned
    // for a missing item.
    EXPECT_FALSE(store.getBool("S", "lower", true));
    EXPECT_TRUE(store.getBool("S", "upper", false));
    EXPECT_TRUE(store.getBool("S", "missing", true));
    store.setString("A", "k", "1");
    store.setString("B", "k", "2");
    EXPECT_EQ(store.getInt("A", "k", 0), 1);
    EXPECT_EQ(store.getInt("B", "k", 0), 2);
    store.setDouble("A", "d", 2.5);
    EXPECT_EQ(store.getDouble("A", "d", 0), 2.5);
}

TEST_F(SettingsMcfTest, BuffersKeepTheirBytes)
{
    std::string file = path("buf.mcf");
    SettingsMcf store(file.c_str());
    // The item type is chosen from the bytes. A line end and a zero ahead of other bytes cannot go
    // on a char line, so these are written as numbers of type byte.
    const uint8_t binary[] = {0x00, 0x0A, 'A', ' ', 0x00, 0xFF};
    // Trailing zeros are not written; the count of 4 in the header brings them back.
    const uint8_t text[] = {'a', 'b', 0, 0};
    const std::string large = patternBytes(5000);
    EXPECT_EQ(store.setBuffer("S", "bin", binary, sizeof(binary)), 0);
    EXPECT_EQ(store.setBuffer("S", "text", text, sizeof(text)), 0);
    EXPECT_EQ(store.setBuffer("S", "large", large.data(), large.size()), 0);
    EXPECT_EQ(store.setBuffer("S", "none", nullptr, 0), 0);
    ASSERT_EQ(store.save(), 0);
    const std::string saved = zvtest::readFile(file);
    EXPECT_NE(saved.find("\nbin (byte[6] No description):\n0 10 65 32 0 255\n"), std::string::npos);
    EXPECT_NE(saved.find("\ntext (char[4] No description):\nab\n"), std::string::npos);
    // At 5000 bytes the value is Base64, so the type can be char although many of the bytes are
    // not printable.
    EXPECT_NE(saved.find("\nlarge (char[5000] No description):\n"), std::string::npos);

    SettingsMcf back(file.c_str());
    ASSERT_EQ(back.load(), 0);
    struct Case {
        const char* key;
        std::string bytes;
    };
    const Case cases[] = {{"bin", std::string(binary, binary + sizeof(binary))},
                          {"text", std::string(text, text + sizeof(text))},
                          {"large", large},
                          {"none", ""}};
    for (const Case& c : cases) {
        uint64_t size = 0;
        int32_t rc = back.getBuffer("S", c.key, nullptr, &size);
        EXPECT_EQ(rc, c.bytes.empty() ? 0 : ZV_ERR_BUFFER_SMALL) << c.key;
        ASSERT_EQ(size, c.bytes.size()) << c.key;
        std::string read(size, '\0');
        EXPECT_EQ(back.getBuffer("S", c.key, read.data(), &size), 0) << c.key;
        EXPECT_EQ(read, c.bytes) << c.key;
    }
    uint64_t size = 10;
    EXPECT_EQ(back.getBuffer("S", "missing", nullptr, &size), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_EQ(size, 10u);
    // Unlike the binary store, which answers ZV_ERR_INVALID_ARG, a null size is treated like no
    // capacity.
    EXPECT_EQ(back.getBuffer("S", "bin", nullptr, nullptr), ZV_ERR_BUFFER_SMALL);
}

TEST_F(SettingsMcfTest, AddItemOfAnExistingItem)
{
    McfFile file;
    const int32_t one = 1, two[2] = {2, 3};
    ASSERT_EQ(file.addItem("S", "k", "D", DT_I32, &one, 1), 0);
    // addItem only creates, and the first value stays. The store's setBufferInt below replaces
    // instead, here even a plain item by a typed one.
    EXPECT_EQ(file.addItem("S", "k", "D", DT_I32, two, 2), ZV_ERR_OPERATION_FAILED);
    EXPECT_EQ(file.getInt("S", "k", 0), 1);

    SettingsMcf store("");
    store.setInt("S", "k", 1);
    EXPECT_EQ(store.setBufferInt("S", "k", "Now typed", two, 2), 0);
    int32_t read[2] = {};
    uint64_t size = sizeof(read);
    EXPECT_EQ(store.getBuffer("S", "k", read, &size), 0);
    EXPECT_EQ(read[1], 3);
    EXPECT_EQ(file.removeItem("S", "k"), 0);
    EXPECT_EQ(file.removeItem("S", "k"), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_EQ(file.setItemData("S", "k", &one, 4), ZV_ERR_METADATA_NOT_FOUND);
}

TEST_F(SettingsMcfTest, RefusesWhatTheFileCannotCarry)
{
    McfFile file;
    ASSERT_EQ(file.setString("S", "ok", "1"), 0);
    // The text of the whole file is the witness that a refused call changed nothing, not even the
    // item ok, which one case tries to overwrite.
    const std::string before = file.toText();

    struct Case {
        std::string section;
        std::string name;
        std::string value;
    };
    // These names and values would not read back as they were set: a colon ends the name, a
    // parenthesis opens a type, a bracket opens or closes a section, a line end starts a new line,
    // and f(x[2] y) makes the line look like a typed header. The long ones are one past the limits
    // of 31 characters for a plain name and 256 for a section.
    const Case plain[] = {
        {"S", "a:b", "1"},   {"S", "a(b", "1"},         {"S", "", "1"},
        {"S", "[x", "1"},    {"S", std::string(32, 'n'), "1"}, {"a]b", "k", "1"},
        {"a\nb", "k", "1"},  {"S", "k", "x\ny"},        {"S", "k", "f(x[2] y)"},
        {"S", "ok", "two\nlines"}, {std::string(257, 's'), "k", "1"},
    };
    for (const Case& c : plain)
        EXPECT_EQ(file.setString(c.section.c_str(), c.name.c_str(), c.value.c_str()), ZV_ERR_INVALID_ARG) << c.name << "=" << c.value;
    EXPECT_EQ(file.setInt("S", "a:b", 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.setDouble("S", "a(b", 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.toText(), before);

    const int32_t one = 1;
    // Typed items allow one character less than plain ones: 30 pass below, 31 are refused, while a
    // plain name may have 31.
    EXPECT_EQ(file.addItem("S", std::string(31, 'n').c_str(), "D", DT_I32, &one, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.addItem("S", "k", std::string(129, 'd').c_str(), DT_I32, &one, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.addItem("S", "k", "two\nlines", DT_I32, &one, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.addItem("S", "k:", "D", DT_I32, &one, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.addItem("S", "k", "D", DT_CHAR, "a\nb", 4), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.addItem("S", "k", "D", DT_UNKNOWN, nullptr, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(file.toText(), before);

    // The longest names and texts that are accepted read back whole.
    const std::string name30(30, 't'), name31(31, 'p'), section256(256, 's');
    ASSERT_EQ(file.addItem(section256.c_str(), name30.c_str(), "", DT_I32, &one, 1), 0);
    ASSERT_EQ(file.setString(section256.c_str(), name31.c_str(), "v"), 0);
    const std::string text = file.toText();
    McfFile back;
    ASSERT_EQ(back.loadFromText(text.data(), text.size()), 0);
    EXPECT_EQ(back.getInt(section256.c_str(), name30.c_str(), 0), 1);
    EXPECT_EQ(back.getString(section256.c_str(), name31.c_str(), ""), "v");
    EXPECT_EQ(back.toText(), text);

    // The store logs and keeps the old item.
    SettingsMcf store("");
    store.setString("S", "k", "old");
    store.setString("S", "k", "new\nline");
    EXPECT_EQ(store.getString("S", "k", ""), "old");
    const uint8_t bytes[] = {1, 2};
    EXPECT_EQ(store.setBuffer("S", "a:b", bytes, 2), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(store.setBuffer("S", "k", nullptr, 2), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(store.getString("S", "k", ""), "old");
}

TEST_F(SettingsMcfTest, BadFilesAreRefused)
{
    std::string encoded4094;
    // 4094 bytes give 5460 characters. With AAAA after them the block has the 5464 characters of a
    // 4096-byte item but does not decode to 4096 bytes, so a check of the length alone would pass
    // it.
    base64::encode(patternBytes(4094), encoded4094);
    struct Case {
        const char* what;
        std::string text;
        const char* reason; // the store's last error
    };
    // Header and Base64 faults are reported for the header's line, 2 here, and unreadable values
    // for the value line, 3. The last text is built with an explicit length, since a C string
    // would end at its first zero byte.
    const std::vector<Case> cases = {
        {"empty file", "", "the first line is not \"MpxCfgFileVer=1\""},
        {"carriage return on the first line", "MpxCfgFileVer=1\r\nA:1", "the first line is not \"MpxCfgFileVer=1\""},
        {"other version", "MpxCfgFileVer=2\nA:1", "the first line is not \"MpxCfgFileVer=1\""},
        {"line without a colon", "MpxCfgFileVer=1\n# comment", "line 2 is neither a section nor an item"},
        {"empty section brackets", "MpxCfgFileVer=1\n[]", "line 2 is neither a section nor an item"},
        {"unknown type", "MpxCfgFileVer=1\nx (int[1] d):\n5", "line 2: unknown type or bad element count"},
        {"the unknown type's own name", "MpxCfgFileVer=1\nx (uknown[1] d):\n5",
         "line 2: unknown type or bad element count"},
        {"negative count", "MpxCfgFileVer=1\nx (i32[-1] d):\n5", "line 2: unknown type or bad element count"},
        {"count beyond 32 bits", "MpxCfgFileVer=1\nx (i32[99999999999] d):\n5",
         "line 2: unknown type or bad element count"},
        {"count beyond the file", "MpxCfgFileVer=1\nx (double[100000000] d):\nAAAA",
         "line 2: the file ends before the item's 800000000 bytes"},
        {"truncated Base64 block", "MpxCfgFileVer=1\nx (byte[4096] d):\n" + std::string(100, 'A'),
         "line 2: the file ends before the item's 4096 bytes"},
        {"Base64 block short of the size", "MpxCfgFileVer=1\nx (byte[4096] d):\n" + encoded4094 + "AAAA\n",
         "line 2: the Base64 block is not the item's 4096 bytes"},
        {"Base64 block with a bad character", "MpxCfgFileVer=1\nx (byte[4096] d):\n*" + std::string(5463, 'A') + "\n",
         "line 2: the Base64 block is not the item's 4096 bytes"},
        {"missing value line", "MpxCfgFileVer=1\nx (i32[2] d):", "line 2: the item's value line is missing"},
        {"missing value line with line end", "MpxCfgFileVer=1\nx (i32[2] d):\n",
         "line 2: the item's value line is missing"},
        {"value line too short", "MpxCfgFileVer=1\nx (i32[2] d):\n1 abc",
         "line 3: the values do not read as 2 of type i32"},
        {"64-bit value not a number", "MpxCfgFileVer=1\nx (i64[1] d):\nzz",
         "line 3: the values do not read as 1 of type i64"},
        {"bool word", "MpxCfgFileVer=1\nx (bool[1] d):\nmaybe", "line 3: the values do not read as 1 of type bool"},
        {"zero byte in a name", std::string("MpxCfgFileVer=1\n\0M\0\0fo:\x1aUE", 25), "line 2 holds a zero byte"},
    };
    for (const Case& c : cases) {
        std::string file = path("bad.mcf");
        zvtest::writeFile(file, c.text);
        SettingsMcf store(file.c_str());
        EXPECT_EQ(store.load(), ZV_ERR_FILE_FORMAT) << c.what;
        EXPECT_STREQ(store.getLastError(), c.reason) << c.what;
    }
    SettingsMcf missing(path("missing.mcf").c_str());
    EXPECT_EQ(missing.load(), ZV_ERR_OPEN_FILE);
    // Only the system's text, without the path that the binary store puts in front.
    EXPECT_STREQ(missing.getLastError(), "No such file or directory");
    SettingsMcf unwritable(path("no/dir/x.mcf").c_str());
    EXPECT_EQ(unwritable.save(), ZV_ERR_OPEN_FILE);
    EXPECT_STREQ(unwritable.getLastError(), "No such file or directory");
    // A success clears the reason.
    zvtest::writeFile(path("good.mcf"), "MpxCfgFileVer=1\n[S]\nA:1\n");
    // No blank line ahead of the section and a line end after the last item: the reader is looser
    // than the writer.
    SettingsMcf good(path("good.mcf").c_str());
    EXPECT_EQ(good.load(), 0);
    EXPECT_STREQ(good.getLastError(), "");
}

TEST_F(SettingsMcfTest, LoadReplacesTheItems)
{
    std::string file = path("one.mcf");
    zvtest::writeFile(file, "MpxCfgFileVer=1\n\n[S]\nk:1\nk:2\n");
    SettingsMcf store(file.c_str());
    // A load drops what was set before it, unlike in the binary store, which merges.
    store.setString("Old", "x", "y");
    ASSERT_EQ(store.load(), 0);
    EXPECT_FALSE(store.itemExists("Old", "x"));
    // A repeated item keeps the last value.
    EXPECT_EQ(store.getInt("S", "k", 0), 2);
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"S"}));
}
