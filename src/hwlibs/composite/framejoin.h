// Copying one member's pixel values into the composite's joined frame of doubles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace HwComposite {

// Converts count values of the frame element type (I16, U32, U64 converted, DOUBLE copied)
// to doubles at out, writing at most space of them. Returns the number written: 0 for any
// other type, fewer than count when the space ends first.
size_t appendAsDouble(double* out, size_t space, uint8_t type, const void* values, size_t count);

} // namespace HwComposite
