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
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, item] {
            if (self)
                item->callFunc();
        },
        Qt::QueuedConnection);
}

void exitZarvoLater(zv::IZarvo* zarvo)
{
    if (!zarvo)
        return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [zarvo] { zarvo->exitZarvo(); }, Qt::QueuedConnection);
}

} // namespace PluginDevhelm
