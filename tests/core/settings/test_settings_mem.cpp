#include <gtest/gtest.h>

#include "settings/SettingsMem.h"
#include "zverrors.h"

using zv::SettingsMem;

TEST(SettingsMem, HoldsTextsAndReadsThemBack)
{
    SettingsMem store("user");
    store.setInt("S", "neg", -42);
    store.setDouble("S", "tenth", 0.1);
    store.setDouble("S", "tiny", 1e-9);
    store.setBool("S", "yes", true);
    store.setBool("S", "no", false);
    store.setString("S", "empty", "");

    struct Held {
        const char* key;
        const char* text;
    };
    for (const Held& h : {Held{"neg", "-42"}, Held{"tenth", "0.100000"}, Held{"tiny", "0.000000"}, Held{"yes", "true"},
                          Held{"no", "false"}, Held{"empty", ""}})
        EXPECT_EQ(store.getString("S", h.key, "default"), h.text) << h.key;

    EXPECT_EQ(store.getDouble("S", "neg", 0), -42.0);
    EXPECT_FALSE(store.getBool("S", "neg", true));
    EXPECT_EQ(store.getDouble("S", "tiny", 5), 0.0);
    // The empty text exists but reads as missing for typed reads.
    EXPECT_TRUE(store.itemExists("S", "empty"));
    EXPECT_EQ(store.getInt("S", "empty", 7), 7);
    EXPECT_EQ(store.getDouble("S", "empty", 7.5), 7.5);
    EXPECT_TRUE(store.getBool("S", "empty", true));
    EXPECT_EQ(store.getString("S", "missing", "default"), "default");
    EXPECT_FALSE(store.itemExists("S", "missing"));
}

TEST(SettingsMem, BoolAndNumberTexts)
{
    struct Case {
        const char* text;
        bool asBool;
        int32_t asInt; // default 99
    };
    const Case cases[] = {
        {"true", true, 99}, {"1", true, 1}, {"TRUE", false, 99}, {"True", false, 99},
        {"yes", false, 99}, {"0", false, 0}, {"12abc", false, 12}, {" 7", false, 7},
    };
    SettingsMem store("");
    for (const Case& c : cases) {
        store.setString("S", "k", c.text);
        EXPECT_EQ(store.getBool("S", "k", true), c.asBool) << c.text;
        EXPECT_EQ(store.getInt("S", "k", 99), c.asInt) << c.text;
    }
}

TEST(SettingsMem, BuffersAsBase64)
{
    SettingsMem store("");
    const uint8_t three[] = {1, 2, 3};
    EXPECT_EQ(store.setBuffer("S", "b", three, 3), 0);
    EXPECT_EQ(store.getString("S", "b", ""), "AQID");

    uint8_t out[8] = {};
    uint64_t size = 2;
    EXPECT_EQ(store.getBuffer("S", "b", out, &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(size, 3u);
    EXPECT_STREQ(store.getLastError(), "Supplied buffer too small (2 < 3) for item S/b.");
    EXPECT_EQ(store.getBuffer("S", "b", out, &size), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(three, three + 3));
    // A success leaves the last failure's text.
    EXPECT_STREQ(store.getLastError(), "Supplied buffer too small (2 < 3) for item S/b.");

    EXPECT_EQ(store.getBuffer("S", "b", nullptr, &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_STREQ(store.getLastError(), "Supplied buffer cannot be NULL.");
    EXPECT_EQ(store.getBuffer("S", "b", out, nullptr), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(store.getBuffer("S", "none", out, &size), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_STREQ(store.getLastError(), "Item S/none not found");

    // No bytes hold the empty text, which reads back as not found.
    EXPECT_EQ(store.setBuffer("S", "zero", three, 0), 0);
    EXPECT_TRUE(store.itemExists("S", "zero"));
    EXPECT_EQ(store.getBuffer("S", "zero", out, &size), ZV_ERR_METADATA_NOT_FOUND);
}

TEST(SettingsMem, BufferTextWithLineBreaksReportsTheDecodedSize)
{
    // Copied from a store that wraps Base64: the needed size is what decodes, not what the
    // text length suggests.
    SettingsMem store("");
    store.setString("S", "wrapped", "AQID\nBAUG\r\nBw==");
    uint8_t out[7] = {};
    uint64_t size = 0;
    EXPECT_EQ(store.getBuffer("S", "wrapped", out, &size), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(store.getBuffer("S", "wrapped", out, &size), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(SettingsMem, PathLists)
{
    SettingsMem store("");
    store.setString("Grp", "A", "1");
    store.setString("Grp", "B", "2");
    store.setString("", "Key", "3");
    store.setString("GrpX", "C", "4");
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"Grp", "GrpX", "Key"}));
    EXPECT_EQ(store.getPathItems("Grp"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(store.getPathItems("Grp/"), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(store.getPathItems("Key").empty());
    EXPECT_EQ(store.getString("", "Key", ""), "3");
}

TEST(SettingsMem, LoadAndSaveAreNotSupported)
{
    SettingsMem store("mem");
    store.setInt("S", "k", 1);
    uint64_t size = 0;
    store.getBuffer("S", "none", nullptr, &size);
    const std::string error = store.getLastError();
    EXPECT_EQ(store.load(), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(store.save(), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(store.getInt("S", "k", 0), 1);
    EXPECT_EQ(store.getLastError(), error);
    EXPECT_EQ(store.getFilePath(), "mem");
}

TEST(SettingsMem, CopiesASubtreeInAndOut)
{
    SettingsMem source("");
    source.setInt("UserSettings/Grp", "A", 5);
    source.setString("UserSettings", "Name", "x");
    source.setString("Other", "Skip", "y");
    SettingsMem copy("");
    copy.setString("", "Stays", "s");
    EXPECT_EQ(copy.loadFromSettings(&source, "UserSettings"), 0);
    EXPECT_EQ(copy.getPathItems(""), (std::vector<std::string>{"Grp", "Name", "Stays"}));
    EXPECT_EQ(copy.getString("Grp", "A", ""), "5");
    EXPECT_EQ(copy.getString("", "Name", ""), "x");

    SettingsMem target("");
    EXPECT_EQ(copy.saveToSettings(&target, "UserSettings"), 0);
    EXPECT_EQ(target.getString("UserSettings/Grp", "A", ""), "5");
    EXPECT_EQ(target.getString("UserSettings", "Name", ""), "x");
    EXPECT_EQ(target.getString("UserSettings", "Stays", ""), "s");
}
