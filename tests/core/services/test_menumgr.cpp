/*
 * Exercises the menu tree through add, get, rename and remove, and reads the result back by
 * walking IMenuItem children from the root. Each fixture test gets a new manager whose change
 * callback feeds ChangeCounter, while entries added through the fixture helper call Recorder with
 * 5. The callbacks are plain function pointers, so both recorders hold static state that outlives
 * a test and SetUp has to reset it. Expected identifiers are worked out by counting accepted adds
 * from 1, so the order of adds within a test matters.
 */
#include "menumgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zverrors.h"

namespace {

using zv::IMenuItem;
using zv::MenuMgr;

// The vector keeps the order at the time of the call and does not follow later changes. Its
// pointers are usable only while the items exist, so take a new list after a remove.
std::vector<const IMenuItem*> kids(const IMenuItem* item)
{
    zv::PtrList<const IMenuItem*> list;
    item->children(&list);
    return list.vect();
}

// A separator reports an empty name, so it is written as "<sep>" to tell it apart in the expected
// lists.
std::vector<std::string> names(const IMenuItem* item)
{
    std::vector<std::string> result;
    for (const IMenuItem* child : kids(item))
        result.push_back(child->isSeparator() ? "<sep>" : child->name());
    return result;
}

// Values are kept in call order, so one comparison shows which callbacks ran and how often.
struct Recorder {
    static inline std::vector<unsigned long long> calls;
    static void record(unsigned long long value) { calls.push_back(value); }
};

struct ChangeCounter {
    static inline int changes = 0;
    static inline unsigned long long lastValue = 0;
    static void onChange(unsigned long long value)
    {
        ++changes;
        lastValue = value;
    }
};

class MenuMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::calls.clear();
        ChangeCounter::changes = 0;
        ChangeCounter::lastValue = 0;
        // Set before a test adds anything, so every add in the test is counted.
        mgr.changeCallback = &ChangeCounter::onChange;
        mgr.changeUserValue = 77;
    }

    // Returns the code from the manager, 0 on success. With the default flags the index has no
    // effect and the entry goes to the end of its menu.
    int add(const char* name, const char* path = "", uint32_t flags = 0, int index = 0, uint32_t* id = nullptr)
    {
        return mgr.add("plug", name, path, flags, index, &Recorder::record, 5, id);
    }

    MenuMgr mgr;
};

TEST_F(MenuMgrTest, RootDescribesTheWholeMenu)
{
    IMenuItem* root = mgr.rootMenu();
    EXPECT_TRUE(root->isMenu());
    EXPECT_FALSE(root->isSeparator());
    EXPECT_TRUE(root->isEnabled());
    // Submenus made from a path report 0 as well, so 0 cannot serve to look up an item.
    EXPECT_EQ(root->menuItemID(), 0u);
    EXPECT_STREQ(root->name(), "ZarvoMenu");
    EXPECT_STREQ(root->module(), "core");
    EXPECT_EQ(root->parent(), nullptr);
    EXPECT_EQ(root->childrenCount(), 0u);
}

// The sequence the core uses for its own menu: two separators in one menu are accepted,
// identifiers count from 1 in order, and every add notifies once.
TEST_F(MenuMgrTest, CoreMenuSequenceGetsIdsInOrder)
{
    const char* items[] = {"-", "Add Plugin...", "Refresh Devices", "-", "About", "Quit"};
    uint32_t expectedId = 1;
    for (const char* name : items) {
        uint32_t id = 0;
        // A leading "-" marks a separator, which is added without a callback. Separators use up
        // identifiers like other entries: the first one gets 1 and "Quit", the sixth, gets 6.
        ASSERT_EQ(mgr.add("core", name, "", 0, 0, name[0] == '-' ? nullptr : &Recorder::record, 42, &id), 0) << name;
        EXPECT_EQ(id, expectedId++);
    }
    EXPECT_EQ(names(mgr.rootMenu()),
              (std::vector<std::string>{"<sep>", "Add Plugin...", "Refresh Devices", "<sep>", "About", "Quit"}));
    EXPECT_EQ(ChangeCounter::changes, 6);
    EXPECT_EQ(ChangeCounter::lastValue, 77u);

    const IMenuItem* sep = kids(mgr.rootMenu())[0];
    EXPECT_TRUE(sep->isSeparator());
    EXPECT_FALSE(sep->isMenu());
    // The "-" and the "core" given to add are not reported back for a separator.
    EXPECT_STREQ(sep->name(), "");
    EXPECT_STREQ(sep->module(), "");
    EXPECT_EQ(sep->menuItemID(), 1u);

    const IMenuItem* quit = mgr.get(6);
    ASSERT_NE(quit, nullptr);
    EXPECT_STREQ(quit->name(), "Quit");
    EXPECT_STREQ(quit->module(), "core");
    EXPECT_EQ(quit->parent(), mgr.rootMenu());
    // The callback receives the value given at add, here 42.
    quit->callFunc();
    EXPECT_EQ(Recorder::calls, (std::vector<unsigned long long>{42}));
}

TEST_F(MenuMgrTest, MenuPathsCreateAndReuseSubmenus)
{
    // A null path puts the entry in the root menu, just as an empty one does.
    ASSERT_EQ(mgr.add("plug", "Top", nullptr, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(add("One", "Tools"), 0);
    ASSERT_EQ(add("Two", "Tools"), 0);
    ASSERT_EQ(add("Deep", "Tools|Inner"), 0);
    // Case matters: "tools" is a second submenu beside "Tools".
    ASSERT_EQ(add("Other", "tools"), 0);

    // A submenu takes its place when the first path needs it, so "Tools" comes after "Top" and the
    // second use of "Tools" adds no new child.
    EXPECT_EQ(names(mgr.rootMenu()), (std::vector<std::string>{"Top", "Tools", "tools"}));
    const IMenuItem* tools = kids(mgr.rootMenu())[1];
    EXPECT_TRUE(tools->isMenu());
    EXPECT_EQ(tools->menuItemID(), 0u);
    EXPECT_STREQ(tools->module(), "plug");
    EXPECT_EQ(names(tools), (std::vector<std::string>{"One", "Two", "Inner"}));
    const IMenuItem* inner = kids(tools)[2];
    EXPECT_EQ(names(inner), (std::vector<std::string>{"Deep"}));
    EXPECT_EQ(inner->parent(), tools);
    EXPECT_TRUE(mgr.rootMenu()->hasChild("Tools"));
    EXPECT_FALSE(mgr.rootMenu()->hasChild("TOOLS"));
    EXPECT_FALSE(mgr.rootMenu()->hasChild(nullptr));

    // Path submenus are not entries: they have no identifier of their own.
    EXPECT_EQ(mgr.get(0), nullptr);
    // Empty levels are skipped instead of descending into a separator.
    ASSERT_EQ(add("-"), 0);
    // The empty parts before and after "Tools" drop out, leaving the existing submenu. A
    // separator's name is also empty, so matching an empty level by name could put the entry below
    // the separator added just before.
    ASSERT_EQ(add("Three", "|Tools||"), 0);
    EXPECT_EQ(names(tools), (std::vector<std::string>{"One", "Two", "Inner", "Three"}));
    EXPECT_EQ(kids(mgr.rootMenu())[3]->childrenCount(), 0u);
}

TEST_F(MenuMgrTest, DuplicateNamesAreRefusedWithoutUsingAnId)
{
    uint32_t id = 0;
    ASSERT_EQ(add("Item", "", 0, 0, &id), 0);
    EXPECT_EQ(id, 1u);
    // Uniqueness holds within one menu: a second "Item" in the root is refused, while the same
    // name under "Sub" is accepted.
    EXPECT_EQ(add("Item"), ZV_ERR_MENU_EXISTS);
    EXPECT_EQ(ChangeCounter::changes, 1);

    // The submenu made for a refused entry's path stays.
    ASSERT_EQ(add("Item", "Sub"), 0);
    id = 0;
    EXPECT_EQ(add("Item", "Sub|New", 0, 0, &id), 0);
    // Identifier 1 went to the root "Item" and 2 to the one in "Sub". The refused add and the new
    // submenus took none, so this entry gets 3.
    EXPECT_EQ(id, 3u);
    uint32_t untouched = 99;
    ASSERT_EQ(add("Item", "Sub|Other"), 0);
    EXPECT_EQ(mgr.add("plug", "Item", "Sub|Other", 0, 0, nullptr, 0, &untouched), ZV_ERR_MENU_EXISTS);
    // On failure the caller's id variable keeps its old value.
    EXPECT_EQ(untouched, 99u);

    // A failed add leaves no gap in the numbering.
    ASSERT_EQ(add("Next", "", 0, 0, &id), 0);
    // "Sub|Other" took 4 and its refused duplicate nothing, which leaves 5.
    EXPECT_EQ(id, 5u);
}

TEST_F(MenuMgrTest, InsertAtIndexFollowsTheIndexRule)
{
    struct Case {
        int children;
        int index;
        int expectedCode;
        std::vector<std::string> expectedOrder;
    };
    // With the flag an index is valid from minus the child count up to the count less one. A
    // negative index has the count added: with three children -1 becomes 2 and lands before "c",
    // -3 becomes 0, and -4 stays below zero and is refused. Index 3 is refused too, so appending
    // needs the call without the flag, and an empty menu accepts no index. The last row is the
    // smallest int, which must not overflow on the way.
    const std::vector<Case> cases = {
        {0, 0, ZV_ERR_INVALID_ARG, {}},
        {0, -1, ZV_ERR_INVALID_ARG, {}},
        {3, 0, 0, {"X", "a", "b", "c"}},
        {3, 2, 0, {"a", "b", "X", "c"}},
        {3, 3, ZV_ERR_INVALID_ARG, {"a", "b", "c"}},
        {3, -1, 0, {"a", "b", "X", "c"}},
        {3, -3, 0, {"X", "a", "b", "c"}},
        {3, -4, ZV_ERR_INVALID_ARG, {"a", "b", "c"}},
        {3, 1000, ZV_ERR_INVALID_ARG, {"a", "b", "c"}},
        {3, -2147483647 - 1, ZV_ERR_INVALID_ARG, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        MenuMgr menu;
        int changes = 0;
        // A lambda without captures converts to the plain function pointer, so the counter's
        // address travels through the user value.
        menu.changeCallback = [](unsigned long long counter) { ++*reinterpret_cast<int*>(counter); };
        menu.changeUserValue = reinterpret_cast<unsigned long long>(&changes);
        const char* initial[] = {"a", "b", "c"};
        for (int i = 0; i < c.children; ++i)
            ASSERT_EQ(menu.add("m", initial[i], "", 0, 0, nullptr, 0, nullptr), 0);
        // The initial adds have notified already; from here on only the insert counts.
        changes = 0;
        uint32_t id = 0;
        EXPECT_EQ(menu.add("m", "X", "", ZV_MENUFLAG_INSERT_AT_INDEX, c.index, nullptr, 0, &id), c.expectedCode)
            << "children " << c.children << " index " << c.index;
        EXPECT_EQ(names(menu.rootMenu()), c.expectedOrder) << "index " << c.index;
        EXPECT_EQ(changes, c.expectedCode == 0 ? 1 : 0);
        // A refused insert does not consume an identifier.
        uint32_t next = 0;
        ASSERT_EQ(menu.add("m", "Y", "", 0, 0, nullptr, 0, &next), 0);
        // With three children an accepted "X" takes 4 and "Y" gets 5; after a refused "X", "Y"
        // gets 4.
        EXPECT_EQ(next, static_cast<uint32_t>(c.children + (c.expectedCode == 0 ? 2 : 1)));
    }

    // Without the flag the index is ignored and the entry appended.
    ASSERT_EQ(add("a"), 0);
    // For a menu with one child, -7 would be out of range if the index were looked at.
    ASSERT_EQ(add("b", "", 2, -7), 0);
    EXPECT_EQ(names(mgr.rootMenu()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MenuMgrTest, RemoveAndRenameNotifyOncePerChange)
{
    uint32_t keep = 0, gone = 0;
    ASSERT_EQ(add("Keep", "", 0, 0, &keep), 0);
    ASSERT_EQ(add("Gone", "", 0, 0, &gone), 0);
    ChangeCounter::changes = 0;

    EXPECT_EQ(mgr.rename(keep, "Gone"), 0); // siblings are not checked
    EXPECT_EQ(ChangeCounter::changes, 1);
    EXPECT_STREQ(mgr.get(keep)->name(), "Gone");

    // Both entries are now called "Gone", so this also shows that removal goes by identifier and
    // not by name.
    EXPECT_EQ(mgr.remove(gone), 0);
    EXPECT_EQ(ChangeCounter::changes, 2);
    EXPECT_EQ(mgr.get(gone), nullptr);
    EXPECT_EQ(mgr.rootMenu()->childrenCount(), 1u);

    // Unknown identifiers: -1 (null for get) and no notification.
    EXPECT_EQ(mgr.remove(gone), -1);
    EXPECT_EQ(mgr.rename(gone, "x"), -1);
    // The root reports identifier 0, yet it cannot be removed through it.
    EXPECT_EQ(mgr.remove(0), -1);
    EXPECT_EQ(mgr.rename(12345, "x"), -1);
    EXPECT_EQ(mgr.get(12345), nullptr);
    EXPECT_EQ(ChangeCounter::changes, 2);
}

// Entries added below another entry (a path that names an entry) go with it, and their
// identifiers must not reach the freed items afterwards.
TEST_F(MenuMgrTest, RemovingAnEntryForgetsItsSubtree)
{
    uint32_t parent = 0, child = 0, grandChild = 0, sibling = 0;
    ASSERT_EQ(add("Parent", "", 0, 0, &parent), 0);
    ASSERT_EQ(add("Child", "Parent", 0, 0, &child), 0);
    ASSERT_EQ(add("Grand", "Parent|Child", 0, 0, &grandChild), 0);
    ASSERT_EQ(add("Sibling", "", 0, 0, &sibling), 0);
    // Shows that the path "Parent" reached the entry itself instead of creating a submenu of the
    // same name beside it.
    ASSERT_EQ(mgr.get(child)->parent(), mgr.get(parent));

    ASSERT_EQ(mgr.remove(parent), 0);
    EXPECT_EQ(mgr.get(child), nullptr);
    EXPECT_EQ(mgr.get(grandChild), nullptr);
    EXPECT_EQ(mgr.remove(grandChild), -1);
    EXPECT_EQ(mgr.rename(child, "x"), -1);
    // Removing the subtree must leave the identifiers of entries outside it working.
    EXPECT_NE(mgr.get(sibling), nullptr);
    EXPECT_EQ(names(mgr.rootMenu()), (std::vector<std::string>{"Sibling"}));
}

TEST_F(MenuMgrTest, CallFuncRunsOnlyEntryCallbacks)
{
    uint32_t entry = 0;
    ASSERT_EQ(add("Entry", "Sub", 0, 0, &entry), 0);
    ASSERT_EQ(mgr.add("plug", "-", "", 0, 0, &Recorder::record, 9, nullptr), 0);
    ASSERT_EQ(mgr.add("plug", "NoCallback", "", 0, 0, nullptr, 9, nullptr), 0);

    mgr.rootMenu()->callFunc();
    for (const IMenuItem* item : kids(mgr.rootMenu()))
        item->callFunc(); // submenu, separator (its callback is ignored), entry without callback
    EXPECT_TRUE(Recorder::calls.empty());

    // The callback is not used up by a call: two calls record 5 twice.
    mgr.get(entry)->callFunc();
    mgr.get(entry)->callFunc();
    EXPECT_EQ(Recorder::calls, (std::vector<unsigned long long>{5, 5}));
}

} // namespace
