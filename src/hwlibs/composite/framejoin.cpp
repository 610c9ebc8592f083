/*
 * Turns one block of pixel values into doubles according to its element type, so that blocks of
 * different types can be laid end to end in one array.
 */
#include "framejoin.h"

#include <algorithm>
#include <cstring>

#include "zv/IMpxFrame.h"

namespace HwComposite {

namespace {

template <typename T>
void widen(double* out, const void* values, size_t n)
{
    const T* in = static_cast<const T*>(values);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(in[i]);
}

} // namespace

size_t appendAsDouble(double* out, size_t space, uint8_t type, const void* values, size_t count)
{
    // With space 100 and count 256, n is 100 and the last 156 values are left out.
    const size_t n = std::min(space, count);
    if (n == 0 || !values)
        return 0;
    switch (type) {
    case ZV_FRAMETYPE_I16:
        widen<int16_t>(out, values, n);
        return n;
    case ZV_FRAMETYPE_U32:
        widen<uint32_t>(out, values, n);
        return n;
    case ZV_FRAMETYPE_U64:
        // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
        widen<uint64_t>(out, values, n);
        return n;
    case ZV_FRAMETYPE_DOUBLE:
        std::memcpy(out, values, n * sizeof(double));
        return n;
    default:
        return 0;
    }
}

} // namespace HwComposite
