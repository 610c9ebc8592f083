#include "zvpy_menu.h"

namespace zvpy {

namespace {

using WIMenuItem = Wrapper<zv::IMenuItem>;
using I = zv::IMenuItem;

template <bool (I::*Op)() const>
PyObject* flag(WIMenuItem* self) { return PyLong_FromLong((iface(self)->*Op)() ? 1 : 0); }

template <uint32_t (I::*Op)() const>
PyObject* u32(WIMenuItem* self) { return PyLong_FromUnsignedLong((iface(self)->*Op)()); }

template <const char* (I::*Op)() const>
PyObject* text(WIMenuItem* self) { return textResult((iface(self)->*Op)()); }

PyObject* parent(WIMenuItem* self) { return createIMenuItem(iface(self)->parent()); }

// The core fills a list made for the call; scripts walk the tree with childrenCount, hasChild
// and parent.
PyObject* children(WIMenuItem* self, PyObject* args)
{
    Py::ArgParseTuple(args, "");
    zv::PtrList<const zv::IMenuItem*> list;
    iface(self)->children(&list);
    Py_RETURN_NONE;
}

PyObject* hasChild(WIMenuItem* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return PyLong_FromLong(iface(self)->hasChild(name) ? 1 : 0);
}

PyObject* callFunc(WIMenuItem* self)
{
    iface(self)->callFunc();
    Py_RETURN_NONE;
}

WrapperType<zv::IMenuItem>& menuItemDef()
{
    static WrapperType<zv::IMenuItem>* def = [] {
        using O = WIMenuItem;
        auto* d = new WrapperType<zv::IMenuItem>("IMenuItem", "IMenuItem object");
        d->_addMethod<&anyArgs<O, &flag<&I::isMenu>>>("isMenu", "isMenu()")
            ._addMethod<&anyArgs<O, &flag<&I::isSeparator>>>("isSeparator", "isSeparator()")
            ._addMethod<&anyArgs<O, &flag<&I::isEnabled>>>("isEnabled", "isEnabled()")
            ._addMethod<&anyArgs<O, &u32<&I::menuItemID>>>("menuItemID", "menuItemID()")
            ._addMethod<&anyArgs<O, &text<&I::name>>>("name", "name()")
            ._addMethod<&anyArgs<O, &text<&I::module>>>("module", "module()")
            ._addMethod<&anyArgs<O, &parent>>("parent", "parent()")
            ._addMethod<&anyArgs<O, &u32<&I::childrenCount>>>("childrenCount", "childrenCount()")
            ._addMethod<&children>("children", "children(IPtrList<const IMenuItem*>* children)")
            ._addMethod<&hasChild>("hasChild", "hasChild(const char* name)")
            ._addMethod<&anyArgs<O, &callFunc>>("callFunc", "callFunc()");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIMenuItem(zv::IMenuItem* pointer) { return menuItemDef().create(pointer); }
zv::IMenuItem* getIMenuItem(PyObject* object) { return pointerOf<Wrapper<zv::IMenuItem>>(object); }
PyTypeObject* getIMenuItemType() { return menuItemDef().type(); }
void initIMenuItemType() { menuItemDef().initType(); }

} // namespace zvpy
