// Python types of typed parameters, parameter lists and parameter sets: IParam, IParamMgr and
// IParamSet. Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IParam.h"

namespace zv {

// A read-only view of named parameter values as texts, offered by modules that keep their
// settings as parameters.
class IParamSet {
public:
    // Sets the caller's string to the text of the named parameter's value. 0, or a negative
    // code for an unknown name or a null string.
    virtual int getStringValue(const char* name, IString* value) = 0;

    // Compiled into the caller, so the string is allocated in the caller's library.
    std::string getString(const char* name)
    {
        String text;
        getStringValue(name, &text);
        return text.str();
    }

protected:
    ~IParamSet() = default;
};

} // namespace zv

namespace zvpy {

PyObject* createIParam(zv::IParam* pointer);
zv::IParam* getIParam(PyObject* object);
PyTypeObject* getIParamType();
void initIParamType();

// A list made for the script (destroy() ends it).
PyObject* createIParamMgr(zv::IParamMgr* pointer);
// A list that its owner keeps (a device's parameters): destroy() is refused.
PyObject* createIParamMgrHeld(zv::IParamMgr* pointer);
zv::IParamMgr* getIParamMgr(PyObject* object);
PyTypeObject* getIParamMgrType();
void initIParamMgrType();

PyObject* createIParamSet(zv::IParamSet* pointer);
zv::IParamSet* getIParamSet(PyObject* object);
PyTypeObject* getIParamSetType();
void initIParamSetType();

// A new list of IParam objects, in order.
PyObject* IParamVectToPyObj(const std::vector<zv::IParam*>& params);

} // namespace zvpy
