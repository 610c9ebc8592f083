// Element-wise work on raw pixel buffers of the four frame element types (_DataType 2 signed
// 16-bit, 5 unsigned 32-bit, 7 unsigned 64-bit, 9 double). They know nothing of frames: the
// caller checks sizes and holds the frame's lock. A call in which either type is another
// code does nothing.
#pragma once

#include <cstdint>

// destination[i] = source[i] converted to the destination type, for i < count: integers
// narrowed keep their low bits, signed 16-bit values are sign-extended, doubles are
// truncated toward zero. The source may be the destination itself (same type).
void setMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
               uint32_t count);
