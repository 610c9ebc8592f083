// pyassaykit: the measurement plug-in's interface to scripts: the spectral imaging of a
// device, with the same methods as pyhuescan.
#include "siwrap.h"

#include "iassaykit.h"

PRIVWRAP_MODULE(pyassaykit, IAssaykit, siwrap::methods<IAssaykit>, IAssaykit::OBJECT_ID)
