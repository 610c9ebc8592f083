#include "qzarvomenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPointer>

#include <cstring>

#include "zv/IDev.h"
#include "zv/IMenuItem.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "windowend.h"

namespace PluginDevhelm {

QZarvoMenu::QZarvoMenu(zv::IZarvo* zarvo, zv::IDev* device, bool hideCore)
    : menu(new QMenu), hideCoreItems(hideCore)
{
    if (device) {
        addToQMenu(device->menu(), menu);
        menu->addSeparator();
    }
    if (zarvo)
        addToQMenu(zarvo->zarvoMenu(), menu);
}

QZarvoMenu::~QZarvoMenu() { delete menu; }

void QZarvoMenu::addToQMenu(const zv::IMenuItem* item, QMenu* target)
{
    if (!item || !target)
        return;
    zv::PtrList<const zv::IMenuItem*> children;
    item->children(&children);
    for (const zv::IMenuItem* child : children.vect()) {
        if (!child)
            continue;
        const char* name = child->name() ? child->name() : "";
        const char* module = child->module() ? child->module() : "";
        if (child->isMenu()) {
            QMenu* sub = target->addMenu(QString::fromUtf8(name));
            addToQMenu(child, sub);
        } else if (child->isSeparator()) {
            target->addSeparator();
        } else {
            if (hideCoreItems && std::strcmp(module, "core") == 0)
                continue;
            if (std::strcmp(module, "pyconsola_edu") == 0)
                continue;
            QAction* action = target->addAction(QString::fromUtf8(name));
            action->setData(QVariant::fromValue(reinterpret_cast<quintptr>(child)));
            action->setMenuRole(QAction::NoRole);
            connect(action, &QAction::triggered, this, &QZarvoMenu::sltMenuTriggered);
        }
    }
}

void QZarvoMenu::sltMenuTriggered()
{
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    auto* item = reinterpret_cast<const zv::IMenuItem*>(action->data().value<quintptr>());
    if (!item)
        return;
    QPointer<QZarvoMenu> self(this);
    // The core's "Quit" deletes the plug-ins' windows: it runs outside every dialog's loop.
    const bool exits = !item->isMenu() && std::strcmp(item->module() ? item->module() : "", "core") == 0 &&
                       std::strcmp(item->name() ? item->name() : "", "Quit") == 0;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, item, exits] {
            if (!self)
                return;
            if (exits)
                zvwin::exitOutsideModalLoops(self.data(), [self, item] {
                    if (self)
                        item->callFunc();
                });
            else
                item->callFunc();
        },
        Qt::QueuedConnection);
}

void exitZarvoLater(zv::IZarvo* zarvo)
{
    if (!zarvo)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        app, [app, zarvo] { zvwin::exitOutsideModalLoops(app, [zarvo] { zarvo->exitZarvo(); }); },
        Qt::QueuedConnection);
}

} // namespace PluginDevhelm
