#include "zvpy_pixcfg.h"
#include "zvpy_pixcfgblock.h"

namespace zvpy {

namespace {

using WIMpxPixCfg = Wrapper<zv::IMpxPixCfg>;

WrapperType<zv::IMpxPixCfg>& pixCfgDef()
{
    static WrapperType<zv::IMpxPixCfg>* def = [] {
        auto* d = new WrapperType<zv::IMpxPixCfg>("IMpxPixCfg", "IMpxPixCfg object");
        addPixCfgBlock<WIMpxPixCfg>(*d);
        d->_addMethod<&pixcfgblock::copyFromPixCfg<WIMpxPixCfg, zv::IMpxPixCfg, &getIMpxPixCfgType>>(
            "copyFromPixCfg", "copyFromPixCfg(pixCfg)");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIMpxPixCfg(zv::IMpxPixCfg* pointer) { return pixCfgDef().create(pointer); }
zv::IMpxPixCfg* getIMpxPixCfg(PyObject* object) { return pointerOf<WIMpxPixCfg>(object); }
PyTypeObject* getIMpxPixCfgType() { return pixCfgDef().type(); }
void initIMpxPixCfgType() { pixCfgDef().initType(); }

PyObject* GetIMpxPixCfg(zv::IMpxPixCfg* pointer)
{
    return createIMpxPixCfg(pointer);
}

} // namespace zvpy
