// The Python type of menu items, IMenuItem. Its methods come with the menu binding; devices
// and the core object hand out their menus as objects of it already.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IMenuItem.h"

namespace zvpy {

PyObject* createIMenuItem(zv::IMenuItem* pointer);
zv::IMenuItem* getIMenuItem(PyObject* object);
PyTypeObject* getIMenuItemType();
void initIMenuItemType();

} // namespace zvpy
