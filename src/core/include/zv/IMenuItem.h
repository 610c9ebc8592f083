// One entry of a menu tree that the core or a device keeps: the core's main menu and
// every device's own menu. The tree draws nothing; a GUI builds its menu from it, keeps the
// item pointers and calls callFunc() when the user picks an entry.
//
// Items belong to the manager that made them; callers never release them. A pointer stays
// valid as long as its entry lives (until it or one of its ancestors is removed, or the
// manager ends), so GUIs may keep it between changes and rebuild on "MenuChanged" or
// "DevMenuChanged".
#pragma once

#include <cstdint>

#include "zv/containers.h"

// Item name that makes a separator.
#define ZV_MENU_SEPARATOR "-"
// Flag bit 0 of addMenuItem: insert at the given position instead of appending.
#define ZV_MENUFLAG_INSERT_AT_INDEX 1u

namespace zv {

// Callback of a menu entry; receives the 64-bit value given when the entry was added.
typedef void (*MenuCallback)(unsigned long long userValue);

// No virtual destructor: items are never deleted through this interface.
class IMenuItem {
public:
    // True for the root and for submenus created from a menu path.
    virtual bool isMenu() const = 0;
    // True for a separator (its name and module are empty).
    virtual bool isSeparator() const = 0;
    // Always true: nothing disables entries.
    virtual bool isEnabled() const = 0;
    // The identifier the add operation handed back; 0 for the root and path submenus.
    virtual uint32_t menuItemID() const = 0;
    // The entry's text; owned by the item and valid while it lives.
    virtual const char* name() const = 0;
    // The module that added the entry ("core" for the core); owned by the item.
    virtual const char* module() const = 0;
    // The menu that holds this entry; null for the root.
    virtual IMenuItem* parent() const = 0;
    // Number of direct children.
    virtual uint32_t childrenCount() const = 0;
    // Appends every direct child, in order, to the caller's list (not cleared first). The
    // pointers are borrowed from the tree.
    virtual void children(IPtrList<const IMenuItem*>* list) const = 0;
    // True when a direct child's name equals name byte for byte (case-sensitive).
    virtual bool hasChild(const char* name) const = 0;
    // Runs the entry's callback with its value on the calling thread; does nothing for the
    // root, submenus and separators. GUIs call it on the GUI thread.
    virtual void callFunc() const = 0;

protected:
    ~IMenuItem() = default;
};

} // namespace zv
