#include <gtest/gtest.h>

#include <tinyxml2.h>

#include "settings/SettingsXml.h"
#include "settings_test_util.h"
#include "zverrors.h"

using zv::SettingsXml;

class SettingsXmlTest : public zvtest::TempDirTest {};

TEST_F(SettingsXmlTest, WritesNestedSectionsAsElements)
{
    std::string file = path("new.xml");
    SettingsXml store(file.c_str());
    EXPECT_TRUE(store.isEmpty());
    store.setString("A/B", "k", "1");
    EXPECT_FALSE(store.isEmpty());
    store.setInt("A", "n", -3);
    store.setDouble("", "d", 0.0000001);
    store.setBool("A", "f", true);
    ASSERT_EQ(store.save(), 0);
    EXPECT_EQ(zvtest::readFile(file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<xml>\n"
                                      "    <A>\n"
                                      "        <B>\n"
                                      "            <k>1</k>\n"
                                      "        </B>\n"
                                      "        <n>-3</n>\n"
                                      "        <f>true</f>\n"
                                      "    </A>\n"
                                      "    <d>0.000000</d>\n"
                                      "</xml>\n");
    EXPECT_EQ(store.getDouble("", "d", 5), 0.0);
}

TEST_F(SettingsXmlTest, FileToStoreToFileIsByteIdentical)
{
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<xml>\n"
                             "    <Layout>\n"
                             "        <Width>2</Width>\n"
                             "        <Chip>\n"
                             "            <Name>W0 &amp; &lt;A&gt;</Name>\n"
                             "            <Pos>0 1</Pos>\n"
                             "        </Chip>\n"
                             "    </Layout>\n"
                             "    <Empty/>\n"
                             "    <Data>AQID</Data>\n"
                             "</xml>\n";
    std::string in = path("in.xml"), out = path("out.xml");
    zvtest::writeFile(in, text);
    SettingsXml store(in.c_str());
    ASSERT_EQ(store.load(), 0);
    EXPECT_EQ(store.getString("Layout/Chip", "Name", ""), "W0 & <A>");
    EXPECT_EQ(store.getInt("Layout", "Width", 0), 2);
    // An element used as a section has no value of its own.
    EXPECT_EQ(store.getString("Layout", "Chip", "none"), "none");
    EXPECT_EQ(store.getString("", "Empty", "none"), "none");
    store.setFilePath(out.c_str());
    ASSERT_EQ(store.save(), 0);
    EXPECT_EQ(zvtest::readFile(out), text);
}

TEST_F(SettingsXmlTest, PathLists)
{
    SettingsXml store("");
    store.setString("A/B", "k", "1");
    store.setString("A", "v", "2");
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"A"}));
    EXPECT_EQ(store.getPathItems("A"), (std::vector<std::string>{"B", "v"}));
    EXPECT_EQ(store.getPathItems("A/B"), (std::vector<std::string>{"k"}));
    zv::StrList list;
    EXPECT_EQ(store.getPathItemsList("C", &list), ZV_ERR_NOT_FOUND);
    EXPECT_EQ(store.getPathItemsList("A//B", &list), ZV_ERR_NOT_FOUND);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(store.getPathItems("C").empty());
    EXPECT_TRUE(store.itemExists("A", "v"));
    EXPECT_TRUE(store.itemExists("", "A"));
    EXPECT_FALSE(store.itemExists("A", "x"));

    SettingsXml fresh("");
    EXPECT_EQ(fresh.getPathItemsList("", &list), ZV_ERR_NOT_FOUND);
}

TEST_F(SettingsXmlTest, TypedReads)
{
    SettingsXml store("");
    struct Case {
        const char* text;
        int32_t asInt; // default -1
        bool asBool;   // default true
    };
    const Case cases[] = {{"12abc", 12, false}, {"abc", -1, false}, {"TRUE", -1, false}, {"true", -1, true}, {"", -1, true}};
    for (const Case& c : cases) {
        store.setString("S", "k", c.text);
        EXPECT_EQ(store.getInt("S", "k", -1), c.asInt) << c.text;
        EXPECT_EQ(store.getBool("S", "k", true), c.asBool) << c.text;
    }
    store.setString("S", "d", "2.5e1x");
    EXPECT_EQ(store.getDouble("S", "d", 0), 25.0);
    EXPECT_EQ(store.getDouble("S", "missing", 1.5), 1.5);
}

TEST_F(SettingsXmlTest, Buffers)
{
    SettingsXml store("");
    const uint8_t three[] = {1, 2, 3};
    EXPECT_EQ(store.setBuffer("S", "b", three, 3), 0);
    EXPECT_EQ(store.getString("S", "b", ""), "AQID");
    uint8_t out[8] = {};
    uint64_t size = 2;
    EXPECT_EQ(store.getBuffer("S", "b", out, &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(size, 3u);
    EXPECT_STREQ(store.getLastError(), "Supplied buffer too small (2 < 3) for item S/b.");
    // A null destination still learns the size.
    size = 0;
    EXPECT_EQ(store.getBuffer("S", "b", nullptr, &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(size, 3u);
    size = 3;
    EXPECT_EQ(store.getBuffer("S", "b", nullptr, &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_STREQ(store.getLastError(), "Supplied buffer cannot be NULL.");
    EXPECT_EQ(store.getBuffer("S", "b", out, nullptr), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(store.getBuffer("S", "b", out, &size), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(three, three + 3));
    EXPECT_EQ(store.getBuffer("S", "none", out, &size), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_STREQ(store.getLastError(), "Item S/none not found");

    // Wrapped or unpadded Base64 from other writers: the size is that of the decoded bytes.
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"AQID\nBAUG\nBw==\n", {1, 2, 3, 4, 5, 6, 7}},
        {"AQIDBA", {1, 2, 3, 4}},
        {"AQ\r\nID", {1, 2, 3}},
    };
    for (const Case& c : cases) {
        store.setString("S", "w", c.text);
        size = 0;
        EXPECT_EQ(store.getBuffer("S", "w", out, &size), ZV_ERR_BUFFER_SMALL) << c.text;
        EXPECT_EQ(size, c.bytes.size()) << c.text;
        EXPECT_EQ(store.getBuffer("S", "w", out, &size), 0) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.bytes) << c.text;
    }
}

TEST_F(SettingsXmlTest, RefusesEmptyNames)
{
    SettingsXml store(path("names.xml").c_str());
    store.setString("S", "ok", "1");
    ASSERT_EQ(store.save(), 0);
    const std::string saved = zvtest::readFile(path("names.xml"));

    const std::pair<const char*, const char*> refused[] = {
        {"S", ""}, {"A//B", "k"}, {"/A", "k"}, {"A/", "k"}, {"S", nullptr},
    };
    for (const auto& [section, key] : refused) {
        store.setString(section, key, "x");
        ASSERT_EQ(store.save(), 0);
        EXPECT_EQ(zvtest::readFile(path("names.xml")), saved) << section << " / " << (key ? key : "null");
    }
    // The empty section is the root element.
    store.setString("", "top", "t");
    EXPECT_EQ(store.getString("", "top", ""), "t");
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"S", "top"}));
}

// Names that are no element names (a chip ID of blank fuses begins with "@") are stored
// escaped and read, listed and found by their own names after a save and a load; element
// names, and files written with them, stay as they were.
TEST_F(SettingsXmlTest, NamesOfAnyCharactersRoundTrip)
{
    struct Case {
        const char* section;
        const char* key;
        const char* element; // the section's element in the file
    };
    const Case cases[] = {
        {"@00-W0000", "pixcfg", "<_x0040_00-W0000>"},
        {"1abc", "k", "<_x0031_abc>"},
        {"a b", "a<b", "<a_x0020_b>"},
        {"A/9", "k", "<_x0039_>"},
        {"_x0040_", "k", "<_x005F_x0040_>"},
        {"K04-W0012", "pixcfg", "<K04-W0012>"},
    };
    const std::string file = path("any.xml");
    {
        SettingsXml store(file.c_str());
        for (const Case& c : cases)
            store.setString(c.section, c.key, c.section);
        ASSERT_EQ(store.save(), 0);
    }
    const std::string text = zvtest::readFile(file);
    SettingsXml back(file.c_str());
    ASSERT_EQ(back.load(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        EXPECT_NE(text.find(c.element), std::string::npos) << text;
        EXPECT_EQ(back.getString(c.section, c.key, "missing"), c.section);
        EXPECT_TRUE(back.itemExists(c.section, c.key));
    }
    EXPECT_EQ(back.getPathItems(""),
              (std::vector<std::string>{"@00-W0000", "1abc", "a b", "A", "_x0040_", "K04-W0012"}));
    EXPECT_EQ(back.getPathItems("a b"), (std::vector<std::string>{"a<b"}));
    EXPECT_EQ(back.getPathItems("A"), (std::vector<std::string>{"9"}));
}

TEST_F(SettingsXmlTest, ValueOfAKeyThatIsAlsoASection)
{
    SettingsXml store(path("both.xml").c_str());
    store.setString("A/B", "k", "1");
    store.setString("A", "B", "value");
    EXPECT_EQ(store.getString("A", "B", ""), "value");
    EXPECT_EQ(store.getString("A/B", "k", ""), "1");
    EXPECT_EQ(store.getPathItems("A/B"), (std::vector<std::string>{"k"}));
    store.setString("A", "B", "again");
    EXPECT_EQ(store.getString("A", "B", ""), "again");
    ASSERT_EQ(store.save(), 0);
    SettingsXml back(path("both.xml").c_str());
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.getString("A", "B", ""), "again");
    EXPECT_EQ(back.getString("A/B", "k", ""), "1");
}

TEST_F(SettingsXmlTest, BadFilesGiveTheParserCodeAndAnEmptyDocument)
{
    struct Case {
        const char* name;
        const char* content; // null: no file
        int32_t code; // 0: whichever parse error tinyxml2 names
    };
    const Case cases[] = {
        {"missing.xml", nullptr, tinyxml2::XML_ERROR_FILE_NOT_FOUND},
        {"empty.xml", "", tinyxml2::XML_ERROR_EMPTY_DOCUMENT},
        {"blank.xml", "  \n", tinyxml2::XML_ERROR_EMPTY_DOCUMENT},
        {"unclosed.xml", "<?xml version=\"1.0\"?>\n<xml><A>1</xml>", tinyxml2::XML_ERROR_MISMATCHED_ELEMENT},
        {"garbage.xml", "<xml><A>1</A>", 0},
        {"binary.xml", "\x01\x02<\xff", 0},
    };
    for (const Case& c : cases) {
        std::string file = path(c.name);
        if (c.content)
            zvtest::writeFile(file, c.content);
        SettingsXml store(file.c_str());
        store.setString("S", "k", "v");
        int32_t rc = store.load();
        EXPECT_GT(rc, 0) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(rc, c.code) << c.name;
        }
        EXPECT_STRNE(store.getLastError(), "") << c.name;
        EXPECT_TRUE(store.isEmpty()) << c.name;
        EXPECT_EQ(store.getString("S", "k", "gone"), "gone") << c.name;
        EXPECT_TRUE(store.getPathItems("").empty()) << c.name;
    }
}

TEST_F(SettingsXmlTest, SaveToAnUnwritablePath)
{
    SettingsXml store(path("no/dir/x.xml").c_str());
    store.setString("S", "k", "v");
    EXPECT_EQ(store.save(), tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
    EXPECT_STRNE(store.getLastError(), "");
}
