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

// destination[i] = destination[i] + convert(source[i]), in the destination type: integers
// wrap around, a double source is truncated toward zero first for an integer destination.
void addToMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                 uint32_t count);

// addToMatrix for sums that must never wrap (integral frames): an integer destination stops
// at its type's largest value (and a negative source at its smallest); a double source is
// truncated toward zero first. Double destinations add as addToMatrix does.
void addToMatrixSaturating(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                           uint32_t count);

// destination[i] = destination[i] - convert(source[i]), wrapping like addToMatrix.
void substractFromMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                         uint32_t count);

// Integer by integer: destination[i] * convert(source[i]), wrapping. Any pairing with a
// double: the product computed in double, then converted to the destination type.
void multiplyMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                    uint32_t count);

// destination[i] = convert(destination[i] * value), computed in double.
void multiplyMatrix(void* destination, uint32_t destinationType, double value, uint32_t count);

// A zero source element (tested in its own type; NaN is not zero) gives 0. Integer by
// integer divides in the wider type, unsigned when either side is unsigned (a signed 16-bit
// operand sign-extended first), and keeps the low bits; any pairing with a double divides
// in double and converts.
void divideMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                  uint32_t count);

// Fills the zero pixels of a width x height double matrix (row by row) from the non-zero
// pixels of their 5 x 5 neighbourhood, weighted by 1 / distance, pass after pass, each pass
// using only the values known before it. A pixel is filled once more than 3/8 of its
// (clipped) window is known; pixels that never get there stay 0. Allocates width x height
// bytes of state for the call.
void interpolateZeroPixels(double* data, uint64_t width, uint64_t height);
