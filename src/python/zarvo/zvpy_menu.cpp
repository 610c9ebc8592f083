#include "zvpy_menu.h"

namespace zvpy {

namespace {

WrapperType<zv::IMenuItem>& menuItemDef()
{
    static auto* def = new WrapperType<zv::IMenuItem>("IMenuItem", "IMenuItem object");
    return *def;
}

} // namespace

PyObject* createIMenuItem(zv::IMenuItem* pointer) { return menuItemDef().create(pointer); }
zv::IMenuItem* getIMenuItem(PyObject* object) { return pointerOf<Wrapper<zv::IMenuItem>>(object); }
PyTypeObject* getIMenuItemType() { return menuItemDef().type(); }
void initIMenuItemType() { menuItemDef().initType(); }

} // namespace zvpy
