// The entry of the extension module; everything else lives in the module's library.
#include "pyforma.h"

PyMODINIT_FUNC PyInit_pyforma()
{
    return pyforma_entry();
}
