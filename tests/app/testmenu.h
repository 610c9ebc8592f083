// A menu tree like the core's, for tests of the menus the GUI builds from it, and a text form
// of a built QMenu to compare with.
#pragma once

#include <QAction>
#include <QMenu>

#include <functional>
#include <string>
#include <vector>

#include "zv/IMenuItem.h"

namespace guitest {

// One entry; a menu owns its children. callFunc runs the callback given for the entry.
class TestMenuItem final : public zv::IMenuItem {
public:
    enum Kind { Menu, Separator, Entry };
    TestMenuItem(Kind kind, const char* text, bool enabled = true, std::function<void()> callback = {})
        : kind(kind), text(text), enabled(enabled), callback(std::move(callback))
    {
    }
    ~TestMenuItem()
    {
        for (TestMenuItem* item : items)
            delete item;
    }
    TestMenuItem(const TestMenuItem&) = delete;
    TestMenuItem& operator=(const TestMenuItem&) = delete;

    TestMenuItem* add(TestMenuItem* child)
    {
        child->up = this;
        items.push_back(child);
        return child;
    }
    bool isMenu() const override { return kind == Menu; }
    bool isSeparator() const override { return kind == Separator; }
    bool isEnabled() const override { return enabled; }
    uint32_t menuItemID() const override { return 0; }
    const char* name() const override { return text.c_str(); }
    const char* module() const override { return moduleName.c_str(); }
    zv::IMenuItem* parent() const override { return up; }
    uint32_t childrenCount() const override { return static_cast<uint32_t>(items.size()); }
    void children(zv::IPtrList<const zv::IMenuItem*>* list) const override
    {
        for (TestMenuItem* item : items)
            list->add(item);
    }
    bool hasChild(const char*) const override { return false; }
    void callFunc() const override
    {
        if (callback)
            callback();
    }

    Kind kind;
    std::string text;
    bool enabled;
    std::function<void()> callback;
    std::string moduleName = "test";
    TestMenuItem* up = nullptr;
    std::vector<TestMenuItem*> items;
};

// "Title[child,...]": submenus nested, "-" for a separator, "(off)" after a disabled entry.
inline std::string describeMenu(QMenu* menu)
{
    std::string text = menu->title().toStdString() + "[";
    bool first = true;
    for (QAction* action : menu->actions()) {
        text += first ? "" : ",";
        first = false;
        if (action->menu())
            text += describeMenu(action->menu());
        else if (action->isSeparator())
            text += "-";
        else
            text += action->text().toStdString() + (action->isEnabled() ? "" : "(off)");
    }
    return text + "]";
}

} // namespace guitest
