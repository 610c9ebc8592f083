// The menu tree of the core and of every device. The manager never crosses a library
// boundary; only its items do (as zv::IMenuItem).
//
// One lock of the core guards every tree: GUIs walk them on the GUI thread while scripts and
// plug-ins add and remove entries from threads of their own. Every change and every read of
// an item's children (children, childrenCount, hasChild) takes it for that one step only, so
// a walk sees each menu whole; the child list a reader gets is its own copy. Nothing else
// runs under it: log lines and the change callback come after it was let go, on the calling
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zv/IMenuItem.h"

namespace zv {

class MenuMgr;

class MenuItem : public IMenuItem {
public:
    MenuItem(bool isMenu, bool isSeparator, uint32_t id, const std::string& name, const std::string& module,
             MenuCallback callback, unsigned long long userValue, MenuItem* parent)
        : mIsMenu(isMenu),
          mIsSeparator(isSeparator),
          mIsEnabled(true),
          mId(id),
          mName(name),
          mModule(module),
          mCallback(callback),
          mUserValue(userValue),
          mParent(parent)
    {
    }

    bool isMenu() const override { return mIsMenu; }
    bool isSeparator() const override { return mIsSeparator; }
    bool isEnabled() const override { return mIsEnabled; }
    uint32_t menuItemID() const override { return mId; }
    const char* name() const override { return mName.c_str(); }
    const char* module() const override { return mModule.c_str(); }
    IMenuItem* parent() const override { return mParent; }
    uint32_t childrenCount() const override;
    void children(IPtrList<const IMenuItem*>* list) const override;
    bool hasChild(const char* name) const override;
    void callFunc() const override;

    // Destroys the whole subtree.
    virtual ~MenuItem();

    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

private:
    friend class MenuMgr;

    // The first direct child of that name, or null; menuTreeLock() held.
    MenuItem* childByName(const std::string& name) const;

    bool mIsMenu;
    bool mIsSeparator;
    bool mIsEnabled;
    uint32_t mId;
    std::string mName;
    std::string mModule;
    MenuCallback mCallback;
    unsigned long long mUserValue;
    MenuItem* mParent;
    std::vector<MenuItem*> mChildren; // owned
};

// The lock of every menu tree (see the top of this file).
std::mutex& menuTreeLock();

class MenuMgr {
public:
    // A root "ZarvoMenu" (module "core") with no entries and no change callback.
    MenuMgr();
    // Destroys the whole tree; item pointers handed out become invalid.
    virtual ~MenuMgr();

    MenuMgr(const MenuMgr&) = delete;
    MenuMgr& operator=(const MenuMgr&) = delete;

    MenuItem* rootMenu() const { return mRoot; }

    // Adds one entry (name "-" makes a separator) below the menu path (levels separated by
    // "|"; missing submenus are created, empty levels are skipped). With flag bit 0 the
    // entry goes before the child at index (negative: counted from the end). Writes the
    // new identifier to *itemId when itemId is not null. 0; -1022 when the target menu
    // already has an entry of that name; -1005 for an index outside the target menu.
    // Submenus created for the path stay also when the entry is refused.
    int add(const char* module, const char* name, const char* menuPath, uint32_t flags, int index,
            MenuCallback callback, unsigned long long userValue, uint32_t* itemId);
    // The same with menuTreeLock() held; the log line of a refusal goes to *refusal.
    int addLocked(const std::string& module, const std::string& name, const std::string& menuPath, uint32_t flags,
                  int index, MenuCallback callback, unsigned long long userValue, uint32_t* itemId,
                  std::string* refusal);
    // Takes the entry and its subtree out of the tree; their memory is freed with the manager.
    // 0, or -1 for an unknown identifier.
    int remove(uint32_t itemId);
    // Replaces the entry's name (siblings are not checked). 0, or -1 for an unknown identifier.
    int rename(uint32_t itemId, const char* name);
    // The entry, or null for an unknown identifier.
    MenuItem* get(uint32_t itemId) const;

    // Called once after every successful change with changeUserValue; set by the owner
    // right after construction (the core fires "MenuChanged", a device "DevMenuChanged").
    MenuCallback changeCallback = nullptr;
    unsigned long long changeUserValue = 0;

private:
    // menuTreeLock() held by the caller for these.
    MenuItem* lookup(uint32_t itemId) const;
    void forgetSubtree(const MenuItem* item);
    void notifyChanged();

    MenuItem* mRoot;
    std::map<uint32_t, MenuItem*> mItems; // entries made by add; the tree owns them
    // Removed entries with their subtrees, out of the tree: freed with the manager, so that a
    // walk that took an entry's pointer before its removal never reaches freed memory.
    std::vector<MenuItem*> mRetired;
    uint32_t mLastId = 0;
};

} // namespace zv
