// The clustering family of the processing C API: its binding wrappers and last error.
#include "procapi.h"
#include "zvproc.h"

namespace {

zvproc::Family clustering;

} // namespace

extern "C" {

int zvpClLoadZarvoCore(const char* path) { return clustering.loadCore(path); }
int zvpClUnloadZarvoCore(void) { return zvpUnloadZarvoCore(); }
void zvpClSetIZarvo(void* zarvo) { zvpSetIZarvo(zarvo); }
void* zvpClGetIZarvo(void) { return zvpGetIZarvo(); }
int zvpClGetLastError(ZvpHandle handle, char* buffer, unsigned size)
{
    return clustering.getLastError(handle, buffer, size);
}

} // extern "C"
