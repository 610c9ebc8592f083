#include "menumgr.h"

#include <cstdlib>

#include "strutils.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

inline std::string text(const char* value) { return value ? value : ""; }

void logMissing(uint32_t itemId)
{
    zvLogMsg(0, "Menu item (ItemID = %lu) does not exist", static_cast<unsigned long>(itemId));
}

} // namespace

std::mutex& menuTreeLock()
{
    // Never destroyed: a GUI may still read a menu while the process ends.
    static auto* lock = new std::mutex;
    return *lock;
}

MenuItem::~MenuItem()
{
    for (MenuItem* child : mChildren)
        delete child;
}

uint32_t MenuItem::childrenCount() const
{
    std::lock_guard<std::mutex> hold(menuTreeLock());
    return static_cast<uint32_t>(mChildren.size());
}

void MenuItem::children(IPtrList<const IMenuItem*>* list) const
{
    if (!list)
        return;
    // The caller's list is filled from a copy: its add may call back into a menu.
    std::vector<MenuItem*> copy;
    {
        std::lock_guard<std::mutex> hold(menuTreeLock());
        copy = mChildren;
    }
    for (MenuItem* child : copy)
        list->add(child);
}

MenuItem* MenuItem::childByName(const std::string& name) const
{
    for (MenuItem* child : mChildren)
        if (child->mName == name)
            return child;
    return nullptr;
}

bool MenuItem::hasChild(const char* name) const
{
    if (!name)
        return false;
    std::lock_guard<std::mutex> hold(menuTreeLock());
    return childByName(name) != nullptr;
}

void MenuItem::callFunc() const
{
    if (mCallback)
        mCallback(mUserValue);
}

MenuMgr::MenuMgr() : mRoot(new MenuItem(true, false, 0, "ZarvoMenu", "core", nullptr, 0, nullptr)) {}

MenuMgr::~MenuMgr()
{
    MenuItem* root;
    {
        std::lock_guard<std::mutex> hold(menuTreeLock());
        root = mRoot;
        mRoot = nullptr;
        mItems.clear();
    }
    delete root;
    for (MenuItem* item : mRetired)
        delete item;
}

int MenuMgr::add(const char* module, const char* name, const char* menuPath, uint32_t flags, int index,
                 MenuCallback callback, unsigned long long userValue, uint32_t* itemId)
{
    std::string refusal;
    int result;
    {
        std::lock_guard<std::mutex> hold(menuTreeLock());
        result = addLocked(text(module), text(name), text(menuPath), flags, index, callback, userValue, itemId,
                           &refusal);
    }
    if (result != 0) {
        zvLogMsg(0, "%s", refusal.c_str());
        return result;
    }
    notifyChanged();
    return 0;
}

int MenuMgr::addLocked(const std::string& moduleText, const std::string& nameText, const std::string& pathText,
                       uint32_t flags, int index, MenuCallback callback, unsigned long long userValue,
                       uint32_t* itemId, std::string* refusal)
{
    MenuItem* menu = mRoot;
    // An empty level would name a separator (whose name is empty) and hang the entry below
    // it, where no GUI shows it; so "a||b", "|a" and "a|" mean the same as "a|b" and "a".
    for (const std::string& level : str::split(pathText, "|", true)) {
        MenuItem* sub = menu->childByName(level);
        if (!sub) {
            sub = new MenuItem(true, false, 0, level, moduleText, nullptr, 0, menu);
            menu->mChildren.push_back(sub);
        }
        menu = sub;
    }

    if (menu->childByName(nameText)) {
        *refusal = str::format("Menu item \"%s|%s\" already exists", pathText.c_str(), nameText.c_str());
        return ZV_ERR_MENU_EXISTS;
    }

    MenuItem* item;
    if (nameText == ZV_MENU_SEPARATOR)
        item = new MenuItem(false, true, 0, "", "", nullptr, 0, menu);
    else
        item = new MenuItem(false, false, 0, nameText, moduleText, callback, userValue, menu);

    auto& siblings = menu->mChildren;
    if (flags & ZV_MENUFLAG_INSERT_AT_INDEX) {
        const long count = static_cast<long>(siblings.size());
        const long at = index;
        if (!(at < count && std::labs(at) <= count)) {
            delete item;
            *refusal = str::format("Invalid menu item index (%d)", index);
            return ZV_ERR_INVALID_ARG;
        }
        const long position = at >= 0 ? at : count + at;
        siblings.insert(siblings.begin() + position, item);
    } else {
        siblings.push_back(item);
    }

    item->mId = ++mLastId;
    mItems[item->mId] = item;
    if (itemId)
        *itemId = item->mId;
    return 0;
}

MenuItem* MenuMgr::lookup(uint32_t itemId) const
{
    auto it = mItems.find(itemId);
    return it == mItems.end() ? nullptr : it->second;
}

void MenuMgr::forgetSubtree(const MenuItem* item)
{
    auto it = mItems.find(item->mId);
    if (it != mItems.end() && it->second == item)
        mItems.erase(it);
    for (const MenuItem* child : item->mChildren)
        forgetSubtree(child);
}

int MenuMgr::remove(uint32_t itemId)
{
    MenuItem* item = nullptr;
    {
        std::lock_guard<std::mutex> hold(menuTreeLock());
        item = lookup(itemId);
        if (item) {
            auto& siblings = item->mParent->mChildren;
            for (auto it = siblings.begin(); it != siblings.end(); ++it) {
                if (*it == item) {
                    siblings.erase(it);
                    break;
                }
            }
            // Entries added below this one would otherwise keep identifiers that lead to
            // removed items.
            forgetSubtree(item);
            // A walk on another thread may have copied its pointer just before: it is freed
            // with the manager, not now.
            mRetired.push_back(item);
        }
    }
    if (!item) {
        logMissing(itemId);
        return -1;
    }
    notifyChanged();
    return 0;
}

int MenuMgr::rename(uint32_t itemId, const char* name)
{
    bool found;
    {
        std::lock_guard<std::mutex> hold(menuTreeLock());
        MenuItem* item = lookup(itemId);
        found = item != nullptr;
        if (item)
            item->mName = text(name);
    }
    if (!found) {
        logMissing(itemId);
        return -1;
    }
    notifyChanged();
    return 0;
}

MenuItem* MenuMgr::get(uint32_t itemId) const
{
    MenuItem* item;
    {
        std::lock_guard<std::mutex> hold(menuTreeLock());
        item = lookup(itemId);
    }
    if (!item)
        logMissing(itemId);
    return item;
}

void MenuMgr::notifyChanged()
{
    if (changeCallback)
        changeCallback(changeUserValue);
}

} // namespace zv
