// The ZV_ constants that the core object answers as attributes: an int, or a text when
// `text` is set.
#pragma once

#include <Python.h>

#include <cstddef>

namespace zvpy {

struct Constant
{
    const char* name;
    long value;
    const char* text;
};

extern const Constant kConstants[];
extern const size_t kConstantCount;

// Adds every constant to the module as an attribute of the same name and value, so that a
// script finds them before the core runs (pyzarvo.ZV_THLFLG_ENERGY). 0, or -1 with the
// Python error set.
int addConstantsTo(PyObject* module);

} // namespace zvpy

// The constants a parameter takes, for the doc signatures that take them (the values are
// those of the table; a test compares them).
#define ZVPY_THLFLG_DOC                                                                             \
    "\nflags: ZV_THLFLG_NONE 0 (DAC steps), ZV_THLFLG_RELATIVE 1, ZV_THLFLG_ENERGY 2 (keV), "     \
    "ZV_THLFLG_RELATIVE_CURRENT 4, ZV_THLFLG_SET_RELATIVE 8 (attributes of pyzarvo and of the core object)"
#define ZVPY_FRAMETYPE_DOC                                                                          \
    "\nframeType: ZV_FRAMETYPE_I16 2, ZV_FRAMETYPE_U32 5, ZV_FRAMETYPE_U64 7, ZV_FRAMETYPE_DOUBLE 9 " \
    "(attributes of pyzarvo and of the core object)"
#define ZVPY_DATAFORMAT_DOC                                                                         \
    "\ndataFormat: ZV_DATAFORMAT_NONE 0, ZV_DATAFORMAT_FRAME 1, ZV_DATAFORMAT_COMP_STREAM 2, "     \
    "ZV_DATAFORMAT_TPX3_PIXELS 3, ZV_DATAFORMAT_TPX_PIXELS 4, ZV_DATAFORMAT_MULTIFRAME 5, "           \
    "ZV_DATAFORMAT_TPX3_CLUSTERS 6, ZV_DATAFORMAT_EXTERNAL 1000 (attributes of pyzarvo and of the core object)"
#define ZVPY_TPX3_FRAMETYPE_DOC                                                                     \
    "\nframeType: ZV_TPX3_FRAMETYPE_SUM 0, ZV_TPX3_FRAMETYPE_FADE 1 (attributes of pyzarvo and of the core object)"
