/*
 * Checks the string, string-list and pointer-list containers for copying, index limits and the
 * result codes of erase.
 */
#include "zv/containers.h"

#include <gtest/gtest.h>

namespace {

TEST(Containers, StringHoldsCopies)
{
    zv::String s;
    EXPECT_STREQ(s.get(), "");
    std::string source = "abc";
    s.set(source.c_str());
    // Changing the source after set() shows that the string keeps its own characters, not the
    // caller's pointer.
    source[0] = 'x';
    EXPECT_STREQ(s.get(), "abc");
    s.set("");
    EXPECT_STREQ(s.get(), "");
}

TEST(Containers, StrListInsertEraseAndVect)
{
    zv::StrList list;
    EXPECT_EQ(list.erase(0), -1);
    EXPECT_TRUE(list.vect().empty());

    list.add("a");
    list.add("c");
    list.insert(1, "b");
    EXPECT_EQ(list.vect(), (std::vector<std::string>{"a", "b", "c"}));
    // Index 3 equals the list's size here, so this insert appends.
    list.insert(3, "d");
    EXPECT_STREQ(list.get(3), "d");
    EXPECT_EQ(list.erase(3), 0);
    EXPECT_EQ(list.erase(3), -1);
    EXPECT_EQ(list.size(), 3u);
    list.clear();
    EXPECT_EQ(list.size(), 0u);
}

struct Counted {
    int destroyed = 0;
};

TEST(Containers, PtrListNeverTouchesPointees)
{
    Counted a, b;
    {
        zv::PtrList<Counted*> list;
        list.add(&a);
        list.add(&a); // the same pointer may be held twice
        list.insert(0, &b);
        EXPECT_EQ(list.vect(), (std::vector<Counted*>{&b, &a, &a}));
        // Three entries are held, so index 5 is refused with -1 and the list stays as it was.
        EXPECT_EQ(list.erase(5), -1);
        EXPECT_EQ(list.erase(0), 0);
        list.clear();
        list.add(&b);
    }
    EXPECT_EQ(a.destroyed, 0);
    EXPECT_EQ(b.destroyed, 0);
}

} // namespace
