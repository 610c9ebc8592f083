// A plug-in-like library around the interpreter host: the only place of its process that
// links libpython, loaded with its own symbol scope, as the core loads plug-ins.
#include "py_interpreter.h"

#include <cstring>
#include <string>

extern "C" __attribute__((visibility("default"))) int probeRun(const char* home, const char* code, char* message,
                                                                int size)
{
    std::string text;
    int rc = 0;
    {
        Py::MainInterpreter interp;
        interp.setPythonHome(StdPath(home));
        interp.setGlobalsAsMain(true);
        try {
            interp.init();
            interp.runCode(code, "<stdin>", Py::START_FILE);
            text = "ok";
        } catch (const Py::TbError& e) {
            text = e.info.traceback.empty() ? e.what() : e.info.traceback;
            rc = 1;
        } catch (const std::exception& e) {
            text = e.what();
            rc = 1;
        }
        interp.finalize();
    }
    std::strncpy(message, text.c_str(), size - 1);
    message[size - 1] = 0;
    return rc;
}
