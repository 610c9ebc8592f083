// Callables that a script registered with the core (menu items, events) belong to the
// interpreter that ran it: after a restart the core still holds them, and calling them must
// reach nothing of the finalised interpreter.
#include "consolehost.h"

#include "zv/IMenuItem.h"
#include "zv/IZarvo.h"

#include <gtest/gtest.h>

using namespace pctest;

namespace {

const zv::IMenuItem* findItem(const zv::IMenuItem* menu, const char* name)
{
    zv::PtrList<const zv::IMenuItem*> children;
    menu->children(&children);
    for (const zv::IMenuItem* child : children.vect()) {
        if (std::string(child->name()) == name)
            return child;
        if (const zv::IMenuItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// Registers a menu item and a MenuChanged listener whose callables print tag. The builtin
// print is bound to them: it outlives the module globals that the finalisation clears and
// writes to whichever interpreter runs at the time of the call.
QString registerCode(const QString& item, const QString& tag)
{
    return QStringLiteral("def onMenu(_p=print):\n    _p('%2 menu')\n"
                          "def onEvent(value, _p=print):\n    _p('%2 event')\n"
                          "print(zarvo.registerEvent('MenuChanged', onEvent, onEvent) > 0)\n"
                          "zarvo.addMenuItem('guardtest', '%1', '', 0, 0, onMenu, onMenu, [0])\n")
        .arg(item, tag);
}

} // namespace

TEST(RestartGuard, CallablesOfAFinalisedInterpreterAreSkipped)
{
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    OutputRecorder out(console);
    ASSERT_TRUE(runQueued(console, registerCode(QStringLiteral("Old Item"), QStringLiteral("old"))));
    ASSERT_TRUE(out.hasText(QStringLiteral("True")));
    const zv::IMenuItem* oldItem = findItem(core()->zarvoMenu(), "Old Item");
    ASSERT_NE(oldItem, nullptr);
    oldItem->callFunc();
    spin(100);
    ASSERT_TRUE(out.containsText(QStringLiteral("old menu"))) << "the item works while its interpreter runs";

    ASSERT_TRUE(console->restartInterpreter(false));
    out.clear();
    oldItem->callFunc();
    // MenuChanged fires for the new item: the old listener is still registered with the core.
    ASSERT_TRUE(runQueued(console, registerCode(QStringLiteral("New Item"), QStringLiteral("new"))));
    ASSERT_TRUE(out.hasText(QStringLiteral("True")));
    oldItem->callFunc();
    const zv::IMenuItem* newItem = findItem(core()->zarvoMenu(), "New Item");
    ASSERT_NE(newItem, nullptr);
    newItem->callFunc();
    spin(100);
    EXPECT_FALSE(out.containsText(QStringLiteral("old "))) << "a callable of the finalised interpreter ran";
    EXPECT_TRUE(out.containsText(QStringLiteral("new menu"))) << "the new interpreter's item runs";
    EXPECT_TRUE(out.containsText(QStringLiteral("new event"))) << "the new interpreter's listener runs";
    out.clear();
    ASSERT_TRUE(runQueued(console, QStringLiteral("print('still alive')")));
    EXPECT_TRUE(out.hasText(QStringLiteral("still alive")));
}
