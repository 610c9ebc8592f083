// A stand-in for the core library, as the processing library binds it: the five entry points
// (built without zvExit, without zvSetGui, or with an initialisation that fails, by the
// STUB_* definitions), each writing one line to the file named by PROCSTUB_TRACE.
#include <cstdio>
#include <cstdlib>
#include <string>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Stands for the core object: the processing library only hands the pointer on.
char coreObject[64];

void trace(const std::string& line)
{
    const char* path = std::getenv("PROCSTUB_TRACE");
    if (!path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

} // namespace

STUB_EXPORT int zvInitialize(int argc, char** argv)
{
    std::string line = "init " + std::to_string(argc);
    for (int i = 0; argv && i < argc; ++i)
        line += std::string(" ") + (argv[i] ? argv[i] : "(null)");
    trace(line);
#ifdef STUB_INIT_FAILS
    return -1042;
#else
    return 0;
#endif
}

#ifndef STUB_NO_EXIT
STUB_EXPORT int zvExit(int keep)
{
    trace("exit " + std::to_string(keep));
    return 0;
}
#endif

STUB_EXPORT void* zvGetZarvo()
{
    trace("getzarvo");
    return coreObject;
}

STUB_EXPORT void zvRegisterExitCallback(void (*)())
{
    trace("registerexit");
}

#ifndef STUB_NO_SETGUI
STUB_EXPORT void zvSetGui(void*)
{
    trace("setgui");
}
#endif
