// Qt's own routines use wide vector instructions and may return with the upper halves of the
// vector registers in use. Plain SSE code that runs next (our per-pixel loops) then pays a
// transition penalty on many x86 processors, two to three times its normal time. Loops over
// whole frames call this first; elsewhere it does nothing.
#pragma once

void clearUpperVectorState();
