// The spectral-imaging family of the processing C API: its binding wrappers and last error.
#include "procapi.h"
#include "zvproc.h"

namespace {

zvproc::Family spectral;

} // namespace

extern "C" {

int zvpSiLoadZarvoCore(const char* path) { return spectral.loadCore(path); }
int zvpSiUnloadZarvoCore(void) { return zvpUnloadZarvoCore(); }
void zvpSiSetIZarvo(void* zarvo) { zvpSetIZarvo(zarvo); }
void* zvpSiGetIZarvo(void) { return zvpGetIZarvo(); }
int zvpSiGetLastError(ZvpHandle handle, char* buffer, unsigned size)
{
    return spectral.getLastError(handle, buffer, size);
}

} // extern "C"
