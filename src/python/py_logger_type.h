// The Python type "InternalLogger": script access to a Py::Logger (open its file, write,
// switch console, time stamps and debug output, read and change its levels). One object
// per logger name, handed out by Py::initLogger.
#pragma once

#include "py_object_def.h"

#include <memory>

namespace Py {

struct TLogger
{
    PyObject_HEAD
    // Null in an object made by calling the type itself; its methods then raise RuntimeError.
    std::shared_ptr<Logger> logger;
    int level;
    int consoleLevel;
};

extern ObjectDefinition<TLogger> _logger;
extern PyTypeObject* LoggerType;

// A new reference to the object of this logger (the live one when there is one), or null
// with a Python error set. Needs the GIL.
PyObject* initLogger(const std::shared_ptr<Logger>& logger);
// The same for Logger::getLogger(name, level 0, no parent).
PyObject* initLogger(const char* name);

} // namespace Py
