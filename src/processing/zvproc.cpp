// The core binding of the processing C API: loading the core library from a caller's path
// or taking over a core the caller runs, and the binding's last error.
#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "procapi.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvproc.h"

namespace {

using InitializeFn = int (*)(int, const char**);
using ExitFn = int (*)(int);
using GetZarvoFn = zv::IZarvo* (*)();

// The binding's state; every access holds the mutex.
std::mutex bindingLock;
zv::IZarvo* core = nullptr;
void* library = nullptr;
ExitFn exitCore = nullptr;
std::string lastError;

} // namespace

namespace zvproc {

zv::IZarvo* coreObject()
{
    std::lock_guard<std::mutex> hold(bindingLock);
    return core;
}

std::string bindingLastError()
{
    std::lock_guard<std::mutex> hold(bindingLock);
    return lastError;
}

int Family::loadCore(const char* path)
{
    if (coreObject())
        return 0;
    if (zvpLoadZarvoCore(path, 0, nullptr) == 0)
        return 0;
    char text[255];
    copyText(bindingLastError(), text, sizeof text);
    std::lock_guard<std::mutex> hold(lock);
    lastError = text;
    return ZVP_ERR_GENERAL;
}

int Family::getLastError(void* handle, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return ZVP_ERR_GENERAL;
    std::shared_ptr<Engine> engine;
    std::string text;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = engines.find(uint64_t(reinterpret_cast<uintptr_t>(handle)));
        if (it != engines.end())
            engine = it->second;
        else
            text = lastError;
    }
    if (engine)
        text = engine->lastErrorText();
    return copyText(text, buffer, size);
}

void* Family::create(int deviceIndex,
                     const std::function<std::shared_ptr<Engine>(zv::IZarvo*, zv::IDevMpx*)>& make)
{
    zv::IZarvo* core = coreObject();
    zv::IDevMpx* device = nullptr;
    if (deviceIndex >= 0) {
        if (!core) {
            setError("Zarvo core library not loaded.");
            return nullptr;
        }
        if (uint32_t(deviceIndex) >= core->deviceCount()) {
            setError("Invalid device index.");
            return nullptr;
        }
        zv::PtrList<zv::IDev*> list;
        core->deviceList(&list);
        device = dynamic_cast<zv::IDevMpx*>(list.get(uint32_t(deviceIndex)));
        if (!device) {
            setError("Unexpected error");
            return nullptr;
        }
    }
    std::shared_ptr<Engine> engine = make(core, device);
    std::lock_guard<std::mutex> hold(lock);
    const uint64_t handle = nextHandle++;
    engines[handle] = engine;
    return reinterpret_cast<void*>(uintptr_t(handle));
}

int Family::release(void* handle)
{
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = engines.find(uint64_t(reinterpret_cast<uintptr_t>(handle)));
        if (it == engines.end()) {
            lastError = "Invalid handle.";
            return ZVP_ERR_INVALID_HANDLE;
        }
        engine = it->second;
        engines.erase(it);
    }
    // The engine's destructor aborts what runs and waits for its threads.
    engine.reset();
    return 0;
}

std::shared_ptr<Engine> Family::find(void* handle)
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = engines.find(uint64_t(reinterpret_cast<uintptr_t>(handle)));
    if (it == engines.end()) {
        lastError = "Invalid handle.";
        return nullptr;
    }
    return it->second;
}

} // namespace zvproc

extern "C" {

int zvpLoadZarvoCore(const char* path, int argc, const char** argv)
{
    std::lock_guard<std::mutex> hold(bindingLock);
    // The core library is one per process; while ours is loaded there is nothing to do.
    if (library)
        return 0;
    void* handle = path ? dlopen(path, RTLD_LAZY) : nullptr;
    if (!handle) {
        const char* why = path ? dlerror() : "no path given";
        std::fprintf(stderr, "Cannot load library \"%s\": %s\n", path ? path : "", why ? why : "");
        lastError = "zvcore library not found !";
        return ZVP_ERR_GENERAL;
    }
    auto initialize = reinterpret_cast<InitializeFn>(dlsym(handle, "zvInitialize"));
    auto exitFn = reinterpret_cast<ExitFn>(dlsym(handle, "zvExit"));
    auto getZarvo = reinterpret_cast<GetZarvoFn>(dlsym(handle, "zvGetZarvo"));
    void* registerExit = dlsym(handle, "zvRegisterExitCallback");
    void* setGui = dlsym(handle, "zvSetGui");
    // zvRegisterExitCallback and zvSetGui are never called: they only mark a complete core.
    // Without zvExit the library simply has no exit to call at unload.
    if (!initialize || !getZarvo || !registerExit || !setGui) {
        lastError = "ZvCore library is corrupted";
        dlclose(handle);
        return ZVP_ERR_GENERAL;
    }
    library = handle;
    exitCore = exitFn;
    core = getZarvo();
    if (initialize(argc, argv) != 0) {
        lastError = "Cannot initialize zvcore library";
        dlclose(handle);
        library = nullptr;
        exitCore = nullptr;
        core = nullptr;
        return ZVP_ERR_GENERAL;
    }
    return 0;
}

int zvpUnloadZarvoCore(void)
{
    std::lock_guard<std::mutex> hold(bindingLock);
    if (!library)
        return 0;
    if (exitCore)
        exitCore(1);
    const int result = dlclose(library);
    library = nullptr;
    exitCore = nullptr;
    core = nullptr;
    return result;
}

void zvpSetIZarvo(void* zarvo)
{
    std::lock_guard<std::mutex> hold(bindingLock);
    core = static_cast<zv::IZarvo*>(zarvo);
}

void* zvpGetIZarvo(void)
{
    return zvproc::coreObject();
}

int zvpGetLastError(char* buffer, unsigned size)
{
    return zvproc::copyText(zvproc::bindingLastError(), buffer, size);
}

} // extern "C"
