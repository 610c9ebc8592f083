// pyhuescan: the spectral-imaging plug-in's interface to scripts (measure, replay and save
// a device's spectral imaging).
#include "siwrap.h"

#include "ihuescan.h"

PRIVWRAP_MODULE(pyhuescan, IHuescan, siwrap::methods<IHuescan>, IHuescan::OBJECT_ID)
