// The private interface of the equalization plug-in "equalization", reached through
// zv::IZarvo::plugin("equalization") and zv::IPlugin::privateInterface; the scripting side
// wraps it under its object id. Each operation acts on the equalization window of the given
// device.
//
// Threads: any thread. showWindow, start, abort, saveDistribToFile and setParameter copy their
// texts (null becomes ""), post the work to the GUI thread and return at once; a start counts
// as running from the moment it is posted, so a script that waits while isRunning answers true
// waits for the run's end, also when the posted start does not get going (the result
// "LastError" then says why). isRunning and getResultStr answer on the calling thread.
// Devices are borrowed; a device without a window is left alone.
//
// Scripts learn why a call cannot be carried out from refusal, asked on their own thread
// before the call: the posted operations themselves cannot answer.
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
    // as it was for a device without a window. Besides the window's own names, "LastError"
    // is the reason the last run (or the last start) failed, empty after a run that
    // succeeded or was aborted.
    virtual void getResultStr(zv::IDev* dev, const char* resultName, zv::IString* result) const = 0;
    // What refusal answers.
    enum Refusal : int {
        CallAccepted = 0,
        // The call cannot be carried out now: no GUI, no window for the device, a window
        // that does not take the operation, a run going on, a device that went away.
        RefusedState = 1,
        // An argument is wrong: an unknown parameter or result name, a value that is not of
        // the parameter's kind, a chip index the device does not have, a file that cannot be
        // written.
        RefusedValue = 2,
    };
    // Whether the operation named op (one of the method names above: "showWindow", "start",
    // "abort", "isRunning", "saveDistribToFile", "setParameter", "getResultStr") can be
    // carried out for the device now, with the operation's text arguments: the file name;
    // the parameter name and value; the result name. When it cannot, why (null allowed)
    // gets the reason as a sentence naming the device or the value. Answers on the calling
    // thread and changes nothing.
    virtual int refusal(zv::IDev* dev, const char* op, const char* arg1, const char* arg2, zv::IString* why) const = 0;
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
