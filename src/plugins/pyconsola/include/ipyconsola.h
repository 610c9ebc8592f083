// The private interface of the scripting plug-in, for Python modules and other plug-ins:
// open the script editor window, or run a script file in its console.
#pragma once

#include "zv/IObject.h"

#define PYCONSOLA_OBJECT_ID 1552561200u

class IPyconsola : public zv::IObject
{
public:
    // Opens (or brings to the front) the script editor window; 0.
    virtual int showWindow() = 0;
    // Runs the file in the console of the window (nothing for an empty path); 0, or -1010
    // for a file that cannot be read or is a zip file.
    virtual int runScript(const char* path) = 0;
    // Imports the zip file as a module in the console of the window; 0, -1010 for a zip that
    // cannot be read, is empty or is no zip archive, -1018 when its module cannot be imported.
    virtual int runZipModule(const char* path) = 0;

protected:
    ~IPyconsola() = default;
};
