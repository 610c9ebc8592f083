// pypyconsola: the scripting plug-in's interface to scripts (its window, and running a
// script file from the GUI thread).
#include "privwrap.h"

#include "ipyconsola.h"

namespace {

using P = IPyconsola;

PyMethodDef methods[] = {
    {"showWindow", privwrap::noArgsInt<P, &P::showWindow>, METH_VARARGS, "showWindow()"},
    {"runScript", privwrap::textInt<P, &P::runScript>, METH_VARARGS, "runScript(const char* fileName)"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PRIVWRAP_MODULE(pypyconsola, IPyconsola, methods, PYCONSOLA_OBJECT_ID)
