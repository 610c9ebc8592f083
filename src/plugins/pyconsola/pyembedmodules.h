// The modules compiled into the scripting host and registered as built-in modules of its
// interpreter: "zarvo" (the core object), "console" (the console widget) and "redirector"
// (ConsoleRedirector, the sys.stdout/sys.stderr of the interpreter thread).
#pragma once

#include <Python.h>

extern "C" {
PyObject* PyInit_zarvo();
PyObject* PyInit_console();
PyObject* PyInit_redirector();
}

// Lets go of what the modules keep of the console's own interpreter (the input() it had
// before the console's), while that interpreter still runs, just before it ends.
void releaseEmbeddedModuleObjects();
