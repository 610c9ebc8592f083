// The private interface of the equalization plug-in "equalization", reached through
// zv::IZarvo::plugin("equalization") and zv::IPlugin::privateInterface; the scripting side
// wraps it under its object id. Each operation acts on the equalization window of the given
// device.
//
// Threads: any thread. showWindow, start, abort, saveDistribToFile and setParameter copy their
// texts (null becomes ""), post the work to the GUI thread and return at once, so a start
// followed at once by isRunning may still see false. isRunning and getResultStr answer on the
// calling thread. Devices are borrowed; a device without a window is left alone.
#pragma once

#include <cstdint>
#include <string>

#include "zv/IObject.h"
#include "zv/containers.h"

namespace zv {
class IDev;
} // namespace zv

class IEqualization : public zv::IObject {
public:
    static constexpr uint32_t OBJECT_ID = 1476978300u;

    // Makes the device's window when it has none (nothing for a device of another kind), then
    // shows and raises it, or hides it when show is false.
    virtual void showWindow(zv::IDev* dev, bool show) = 0;
    // Starts or aborts the window's run.
    virtual void start(zv::IDev* dev) = 0;
    virtual void abort(zv::IDev* dev) = 0;
    // True while the window's run goes on; false for a device without a window.
    virtual bool isRunning(zv::IDev* dev) = 0;
    // Writes the window's distributions to the file.
    virtual void saveDistribToFile(zv::IDev* dev, const char* fileName) = 0;
    // Sets one of the window's parameters by its script name.
    virtual void setParameter(zv::IDev* dev, const char* paramName, const char* value) = 0;
    // Stores the named result (a chip index may follow as "[n]") into result; result is left
    // as it was for a device without a window.
    virtual void getResultStr(zv::IDev* dev, const char* resultName, zv::IString* result) const = 0;
    // The named result as a text; empty when the plug-in wrote none.
    std::string getResult(zv::IDev* dev, const char* resultName) const
    {
        zv::String result;
        getResultStr(dev, resultName, &result);
        return result.str();
    }

protected:
    ~IEqualization() = default;
};
