// The Python type of menu items, IMenuItem: a node of the core's menu tree, handed out by the
// core object and the devices. Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IMenuItem.h"

namespace zvpy {

PyObject* createIMenuItem(zv::IMenuItem* pointer);
zv::IMenuItem* getIMenuItem(PyObject* object);
PyTypeObject* getIMenuItemType();
void initIMenuItemType();

} // namespace zvpy
