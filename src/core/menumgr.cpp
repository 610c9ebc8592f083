#include "menumgr.h"

#include <cstdlib>

#include "strutils.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

inline std::string text(const char* value) { return value ? value : ""; }

} // namespace

MenuItem::~MenuItem()
{
    for (MenuItem* child : mChildren)
        delete child;
}

void MenuItem::children(IPtrList<const IMenuItem*>* list) const
{
    if (!list)
        return;
    for (MenuItem* child : mChildren)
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
    return name && childByName(name) != nullptr;
}

void MenuItem::callFunc() const
{
    if (mCallback)
        mCallback(mUserValue);
}

MenuMgr::MenuMgr() : mRoot(new MenuItem(true, false, 0, "ZarvoMenu", "core", nullptr, 0, nullptr)) {}

MenuMgr::~MenuMgr()
{
    delete mRoot;
    mRoot = nullptr;
    mItems.clear();
}

int MenuMgr::add(const char* module, const char* name, const char* menuPath, uint32_t flags, int index,
                 MenuCallback callback, unsigned long long userValue, uint32_t* itemId)
{
    const std::string moduleText = text(module);
    const std::string nameText = text(name);
    const std::string pathText = text(menuPath);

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
        zvLogMsg(0, "Menu item \"%s|%s\" already exists", pathText.c_str(), nameText.c_str());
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
            zvLogMsg(0, "Invalid menu item index (%d)", index);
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
    notifyChanged();
    return 0;
}

MenuItem* MenuMgr::lookup(uint32_t itemId) const
{
    auto it = mItems.find(itemId);
    if (it == mItems.end()) {
        zvLogMsg(0, "Menu item (ItemID = %lu) does not exist", static_cast<unsigned long>(itemId));
        return nullptr;
    }
    return it->second;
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
    MenuItem* item = lookup(itemId);
    if (!item)
        return -1;
    auto& siblings = item->mParent->mChildren;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (*it == item) {
            siblings.erase(it);
            break;
        }
    }
    // Entries added below this one would otherwise keep identifiers that lead to freed items.
    forgetSubtree(item);
    delete item;
    notifyChanged();
    return 0;
}

int MenuMgr::rename(uint32_t itemId, const char* name)
{
    MenuItem* item = lookup(itemId);
    if (!item)
        return -1;
    item->mName = text(name);
    notifyChanged();
    return 0;
}

MenuItem* MenuMgr::get(uint32_t itemId) const
{
    return lookup(itemId);
}

void MenuMgr::notifyChanged()
{
    if (changeCallback)
        changeCallback(changeUserValue);
}

} // namespace zv
