// The XML configuration file: sections made on the way, value forms, Base64 buffers with
// short rooms and odd texts, listing, refused paths, and load and save failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "procfixture.h"
#include "xmlconfigfile.h"

using proctest::readText;
using proctest::TempDir;
using proctest::writeText;

// Writes values through one XmlConfigFile, then checks them on the same object or, after save(),
// through a second object that load()s the same path. Most setter results are not checked at once;
// the getters, isEmpty() and the saved text show what was kept. Getters fall back to the caller's
// default, so each default is picked to differ from the value expected. Buffer calls return
// negative codes, while failed loads and saves return positive ones.
TEST(XmlConfig, ValuesUnderNestedSections)
{
    TempDir dir;
    const std::string path = dir.file("cfg.xml");
    XmlConfigFile xml(path.c_str());
    EXPECT_TRUE(xml.isEmpty());
    ASSERT_EQ(xml.save(), 0);
    EXPECT_EQ(readText(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

    xml.setInt("Parameters/Chip0", "Gain", 42);
    EXPECT_FALSE(xml.isEmpty());
    EXPECT_EQ(xml.getInt("Parameters/Chip0", "Gain", -1), 42);
    EXPECT_EQ(xml.getInt("Parameters/Chip0", "Missing", -1), -1);
    xml.setDouble("Parameters", "Step", 0.1);
    xml.setDouble("Parameters", "Tiny", 1e-7);
    // Doubles are stored with six decimals, so 0.1 reads back exactly while 1e-7 is lost and
    // becomes zero.
    EXPECT_EQ(xml.getString("Parameters", "Step", ""), "0.100000");
    EXPECT_EQ(xml.getString("Parameters", "Tiny", ""), "0.000000");
    EXPECT_DOUBLE_EQ(xml.getDouble("Parameters", "Step", 0), 0.1);
    xml.setString("Parameters", "Flag", "yes");
    // A key that is present but holds an unrecognised word reads as false; the default of true
    // serves only for a missing key, as with Missing below.
    EXPECT_FALSE(xml.getBool("Parameters", "Flag", true));
    xml.setBool("Parameters", "On", true);
    EXPECT_TRUE(xml.getBool("Parameters", "On", false));
    EXPECT_TRUE(xml.getBool("Parameters", "Missing", true));
    xml.setString("Parameters", "Text", "a <b> & \"c\"");
    xml.setInt("Other", "X", 1);
    xml.setInt("Parameters/Chip0", "Gain", 43);  // rewritten in place
    ASSERT_EQ(xml.save(), 0);
    EXPECT_NE(readText(path).find("<Gain>43</Gain>"), std::string::npos);

    XmlConfigFile back(path.c_str());
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.getPathItems(""), (std::vector<std::string>{"Parameters", "Other"}));
    // Items come in order of creation: Chip0 leads because the first setInt made that section
    // before Step was written, and rewriting Gain moved nothing.
    EXPECT_EQ(back.getPathItems("Parameters"),
              (std::vector<std::string>{"Chip0", "Step", "Tiny", "Flag", "On", "Text"}));
    EXPECT_EQ(back.getInt("Parameters/Chip0", "Gain", 0), 43);
    EXPECT_EQ(back.getString("Parameters", "Text", ""), "a <b> & \"c\"");
    EXPECT_TRUE(back.itemExists("", "Other"));
    EXPECT_TRUE(back.itemExists("Parameters", "Chip0"));
    EXPECT_FALSE(back.itemExists("Parameters", "Nope"));
    EXPECT_TRUE(back.getPathItems("Nope").empty());
}

TEST(XmlConfig, BuffersNeverOverrunTheRoom)
{
    XmlConfigFile xml("unused.xml");
    const char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    xml.setBuffer("Data", "Buf", bytes, sizeof bytes);
    // Base64 turns each started group of three bytes into four characters: 10 bytes make 4 groups,
    // hence 16.
    EXPECT_EQ(xml.getString("Data", "Buf", "").size(), 16u);

    char out[16];
    std::memset(out, 'x', sizeof out);
    // The size goes in as the room available and comes out as the bytes needed, so after the
    // refusal a caller can retry with 10.
    size_t size = 8;
    EXPECT_EQ(xml.getBuffer("Data", "Buf", out, &size), -2);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_STREQ(xml.getLastError(), "Supplied buffer too small (8 < 10) for item Data/Buf.");
    size = sizeof out;
    EXPECT_EQ(xml.getBuffer("Data", "Buf", out, &size), 0);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::memcmp(out, bytes, 10), 0);
    EXPECT_EQ(out[10], 'x');
    EXPECT_EQ(xml.getBuffer("Data", "Buf", out, nullptr), -2);
    EXPECT_STREQ(xml.getLastError(), "Supplied buffer cannot be NULL.");
    EXPECT_EQ(xml.getBuffer("Data", "None", out, &size), -1);
    EXPECT_STREQ(xml.getLastError(), "Item Data/None not found");

    // Texts that are not plain Base64 may decode longer than their size promises: the copy
    // stops at the room given.
    struct Odd {
        const char* text;
        size_t room;
    };
    // Eight A letters carry six bytes but get a room of 5; the others hold a line break, a foreign
    // character, or a lone letter of six bits, less than one byte.
    for (const Odd& odd : {Odd{"AAAAAAAA=", 5}, Odd{"QUJD\nREVG", 6}, Odd{"QU*JD", 3}, Odd{"Q", 1}}) {
        SCOPED_TRACE(odd.text);
        xml.setString("Data", "Odd", odd.text);
        std::memset(out, 'x', sizeof out);
        size = odd.room;
        const int rc = xml.getBuffer("Data", "Odd", out, &size);
        EXPECT_TRUE(rc == 0 || rc == -2);
        if (rc == 0) {
            EXPECT_LE(size, odd.room);
        }
        // Checked after success and refusal alike: bytes past the room must still hold the fill
        // character.
        for (size_t i = odd.room; i < sizeof out; ++i)
            ASSERT_EQ(out[i], 'x') << i;
    }
}

TEST(XmlConfig, PathsWithEmptyPartsAreRefused)
{
    TempDir dir;
    const std::string path = dir.file("cfg.xml");
    XmlConfigFile xml(path.c_str());
    for (const char* bad : {"", "/", "A//B", "/A", "A/"})
        xml.setInt(bad, "Key", 1);
    xml.setInt("A", "", 1);
    // Nothing may remain of a refused path, not even the valid leading A of "A//B".
    EXPECT_TRUE(xml.isEmpty());
    // An empty path cannot be created, although getPathItems and itemExists accept it as the top
    // level.
    EXPECT_EQ(xml.getNodeFromPath("", true), nullptr);
    xml.setInt("A/B", "Key", 2);
    ASSERT_EQ(xml.save(), 0);
    XmlConfigFile back(path.c_str());
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.getInt("A/B", "Key", 0), 2);
}

TEST(XmlConfig, LoadAndSaveFailuresKeepATextAndTheCode)
{
    TempDir dir;
    XmlConfigFile missing(dir.file("none.xml").c_str());
    const int rc = missing.load();
    EXPECT_GT(rc, 0);
    EXPECT_STRNE(missing.getLastError(), "");
    writeText(dir.file("broken.xml"), "<xml><A>1</B></xml>");
    XmlConfigFile broken(dir.file("broken.xml").c_str());
    EXPECT_GT(broken.load(), 0);
    EXPECT_STRNE(broken.getLastError(), "");
    XmlConfigFile nowhere(dir.file("no/dir/x.xml").c_str());
    EXPECT_GT(nowhere.save(), 0);
    // A key whose first child is an element reads as missing; a later text child is found.
    writeText(dir.file("mixed.xml"), "<xml><S><K><!-- note -->7</K><E><sub/></E></S></xml>");
    XmlConfigFile mixed(dir.file("mixed.xml").c_str());
    ASSERT_EQ(mixed.load(), 0);
    EXPECT_EQ(mixed.getInt("S", "K", 0), 7);
    EXPECT_EQ(mixed.getInt("S", "E", -1), -1);
    mixed.setInt("S", "E", 5);
    EXPECT_EQ(mixed.getInt("S", "E", -1), 5);
    // Writing 5 added text to E and kept its child element; the listing names elements only, so
    // the text does not appear.
    EXPECT_EQ(mixed.getPathItems("S/E"), (std::vector<std::string>{"sub"}));
}
