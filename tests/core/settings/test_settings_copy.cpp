// Settings cross between stores as texts: the memory store copies a subtree in and out of
// any store, the XML store takes in one level of any store.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "settings/SettingsBin.h"
#include "settings/SettingsMcf.h"
#include "settings/SettingsMem.h"
#include "settings/SettingsXml.h"
#include "zverrors.h"

using namespace zv;

namespace {

// The stores are released through destroy(), so unique_ptr needs this deleter instead of delete.
struct Destroy {
    void operator()(ISettings* s) const { s->destroy(); }
};
using StorePtr = std::unique_ptr<ISettings, Destroy>;

struct Kind {
    const char* name;
    std::function<ISettings*()> make;
};

// MCF is absent because its sections are flat names, so the copy would not find Grp below
// UserSettings.
const Kind kNested[] = {
    {"xml", [] { return static_cast<ISettings*>(new SettingsXml("")); }},
    {"bin", [] { return static_cast<ISettings*>(new SettingsBin("")); }},
    {"mem", [] { return static_cast<ISettings*>(new SettingsMem("")); }},
};

} // namespace

TEST(SettingsCopy, MemoryStoreCopiesASubtreeFromAndToEveryStore)
{
    for (const Kind& from : kNested) {
        StorePtr source(from.make());
        // Typed values would cross as the source's own text form (raw bytes in the binary
        // store), so the subtree is made of texts.
        source->setString("UserSettings/Grp", "A", "5");
        source->setString("UserSettings/Grp/Deep", "B", "b");
        source->setString("UserSettings", "Name", "x");
        // Outside the copied subtree: it must not appear in the copy.
        source->setString("Other", "Skip", "y");

        SettingsMem copy("");
        ASSERT_EQ(copy.loadFromSettings(source.get(), "UserSettings"), 0) << from.name;
        // The root's name is cut off, so "UserSettings/Grp" arrives as "Grp". It has to appear
        // once, although the binary store lists Grp twice, for Grp/A and Grp/Deep/B.
        EXPECT_EQ(copy.getPathItems(""), (std::vector<std::string>{"Grp", "Name"})) << from.name;
        EXPECT_EQ(copy.getInt("Grp", "A", 0), 5) << from.name;
        EXPECT_EQ(copy.getString("Grp/Deep", "B", ""), "b") << from.name;
        EXPECT_EQ(copy.getString("", "Name", ""), "x") << from.name;

        for (const Kind& to : kNested) {
            // A new target for every pair, three sources by three targets, keeps values of one
            // pair from satisfying the checks of the next.
            StorePtr target(to.make());
            ASSERT_EQ(copy.saveToSettings(target.get(), "UserSettings"), 0);
            EXPECT_EQ(target->getString("UserSettings/Grp", "A", ""), "5") << from.name << "->" << to.name;
            EXPECT_EQ(target->getString("UserSettings/Grp/Deep", "B", ""), "b") << from.name << "->" << to.name;
            EXPECT_EQ(target->getString("UserSettings", "Name", ""), "x") << from.name << "->" << to.name;
        }
    }
}

TEST(SettingsCopy, MemoryStoreWithMcfSections)
{
    // MCF sections are flat names: only the root section's own items are below the root.
    SettingsMcf source("");
    source.setString("UserSettings", "Name", "x");
    source.setString("UserSettings", "N", "3");
    SettingsMem copy("");
    ASSERT_EQ(copy.loadFromSettings(&source, "UserSettings"), 0);
    EXPECT_EQ(copy.getString("", "Name", ""), "x");
    EXPECT_EQ(copy.getInt("", "N", 0), 3);

    SettingsMcf target("");
    copy.setString("Grp", "A", "5");
    // Saving puts the root back in front, and the nested path becomes one flat MCF section named
    // "UserSettings/Grp".
    ASSERT_EQ(copy.saveToSettings(&target, "UserSettings"), 0);
    EXPECT_EQ(target.getString("UserSettings/Grp", "A", ""), "5");
    EXPECT_EQ(target.getInt("UserSettings", "N", 0), 3);
}

TEST(SettingsCopy, EmptyNameComponentsDoNotRecurse)
{
    SettingsBin source("");
    // This makes the name "UserSettings//x", whose middle component is empty. The binary store
    // lists the same items for a path with or without a closing separator, so a copy that
    // descended into the empty name would meet the same level again without end.
    source.setString("UserSettings/", "x", "1");
    source.setString("UserSettings", "y", "2");
    SettingsMem copy("");
    ASSERT_EQ(copy.loadFromSettings(&source, "UserSettings"), 0);
    // Only the ordinary item is checked; what becomes of x is left open.
    EXPECT_EQ(copy.getString("", "y", ""), "2");
}

TEST(SettingsCopy, XmlTakesOneLevelOfAnyStore)
{
    // One level of sections is enough here, so MCF can take part too.
    const Kind kinds[] = {
        kNested[1], kNested[2],
        {"mcf", [] { return static_cast<ISettings*>(new SettingsMcf("")); }},
        {"xml", [] { return static_cast<ISettings*>(new SettingsXml("")); }},
    };
    for (const Kind& from : kinds) {
        StorePtr source(from.make());
        source->setString("Chip", "Name", "W0");
        source->setString("Dev", "Width", "2");
        source->setString("Dev", "On", "true");
        SettingsXml xml("");
        // The source's root names become sections of the XML store, and their texts read as typed
        // values: "2" gives the int 2.
        ASSERT_EQ(xml.addFromISettings(source.get()), 0) << from.name;
        EXPECT_EQ(xml.getPathItems(""), (std::vector<std::string>{"Chip", "Dev"})) << from.name;
        EXPECT_EQ(xml.getInt("Dev", "Width", 0), 2) << from.name;
        EXPECT_EQ(xml.getString("Chip", "Name", ""), "W0") << from.name;
    }
}
