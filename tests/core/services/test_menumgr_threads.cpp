// Menu trees read on one thread (a GUI walking them) while other threads add and remove
// entries (scripts and plug-ins adding device-menu items from their own threads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "menumgr.h"
#include "zverrors.h"

namespace {

using zv::IMenuItem;
using zv::MenuMgr;

// Walks the whole subtree as a GUI builds its menu; the number of entries seen.
int walk(const IMenuItem* item)
{
    zv::PtrList<const IMenuItem*> list;
    item->children(&list);
    int seen = 0;
    for (const IMenuItem* child : list.vect()) {
        ++seen;
        // Every entry a walk reaches is whole: a name, and a parent that lists it.
        EXPECT_NE(child->name(), nullptr);
        EXPECT_EQ(child->parent(), item);
        if (child->isMenu())
            seen += walk(child);
    }
    item->hasChild("Entry 0");
    item->childrenCount();
    return seen;
}

// A walk from the change callback, as a GUI that rebuilds its menu at once.
struct WalkOnChange {
    static inline MenuMgr* manager = nullptr;
    static inline std::atomic<int> walks{0};
    static void onChange(unsigned long long)
    {
        walk(manager->rootMenu());
        ++walks;
    }
};

} // namespace

TEST(MenuMgrThreads, WalksWhileOtherThreadsAddAndRemoveSeeWholeMenus)
{
    MenuMgr menus;
    WalkOnChange::manager = &menus;
    WalkOnChange::walks = 0;
    menus.changeCallback = &WalkOnChange::onChange;

    std::atomic<bool> stop{false};
    std::atomic<int> walks{0};
    std::thread reader([&] {
        while (!stop.load()) {
            walk(menus.rootMenu());
            ++walks;
        }
    });
    // Two writers on the same submenus, each adding entries (many inserted at the front, so
    // that every child list moves) and removing every other one again.
    std::atomic<int> kept{0};
    std::atomic<int> refused{0};
    auto writer = [&](int which) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
            const std::string path = "Device|Plugin " + std::to_string(n % 4) + "|Sub";
            const std::string name = "Entry " + std::to_string(which) + "-" + std::to_string(n);
            uint32_t id = 0;
            const uint32_t flags = n % 3 == 0 ? ZV_MENUFLAG_INSERT_AT_INDEX : 0;
            const int rc = menus.add("test", name.c_str(), path.c_str(), flags, 0, nullptr, 0, &id);
            if (rc != 0) {
                // Inserting at index 0 of a menu that is empty just then is refused; nothing
                // else may be.
                EXPECT_EQ(rc, ZV_ERR_INVALID_ARG) << name;
                ++refused;
                continue;
            }
            if (n % 2 == 0)
                EXPECT_EQ(menus.remove(id), 0) << name;
            else
                ++kept;
        }
    };
    std::thread first(writer, 1);
    std::thread second(writer, 2);
    first.join();
    second.join();
    stop = true;
    reader.join();

    EXPECT_GT(walks.load(), 0);
    EXPECT_GT(WalkOnChange::walks.load(), 0);
    // The submenus ("Device", four plug-ins with a "Sub" each) and the entries kept.
    EXPECT_EQ(walk(menus.rootMenu()), 1 + 4 * 2 + kept.load());
}
