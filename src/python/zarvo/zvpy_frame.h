// The frame's own methods of the Python type IMpxFrame (after the data block): pixels as
// lists, arithmetic, statistics over the whole frame, mask, histogram and sub-frames.
// Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IMpxFrame.h"

namespace zvpy {

// Appends the frame methods to the table of IMpxFrame (called once, after the data block).
void addFrameMethods(WrapperType<zv::IMpxFrame>& def);

} // namespace zvpy
