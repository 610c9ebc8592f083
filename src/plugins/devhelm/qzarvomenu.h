// A Qt menu built from the core's menu tree and, when given, a device's own menu: sub-menus,
// separators and one action per entry, whose triggering runs the entry's callback. The
// object owns the menu and its actions; destroying it destroys them. GUI thread only.
#pragma once

#include <QObject>

class QMenu;

namespace zv {
class IDev;
class IMenuItem;
class IZarvo;
} // namespace zv

namespace PluginDevhelm {

class QZarvoMenu : public QObject
{
    Q_OBJECT
public:
    // The device's entries and a separator (with a device), then the core's. hideCore leaves
    // out the entries of the module "core"; entries of "pyconsola_edu" are always left out.
    QZarvoMenu(zv::IZarvo* zarvo, zv::IDev* device, bool hideCore);
    ~QZarvoMenu() override;

    // Appends the children of item to menu, recursively. A null item adds nothing.
    void addToQMenu(const zv::IMenuItem* item, QMenu* menu);

    QMenu* menu;
    bool hideCoreItems;

public slots:
    // Runs the entry's callback from the event loop, after the menu's own handlers have
    // returned: a callback may destroy this menu (the core's "Quit" closes the view that
    // owns it). A callback still waiting when the menu is destroyed is dropped.
    void sltMenuTriggered();
};

// Asks the core to end the program from the event loop rather than inside the caller's
// handler: the exit destroys the views, and with them the action or menu being handled.
void exitZarvoLater(zv::IZarvo* zarvo);

} // namespace PluginDevhelm
