#include "matrixmath.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Truncation toward zero into an integer type. Values outside every integer range have no
// meaningful result; they are pinned so that the conversion itself stays defined: NaN gives
// 0, anything beyond 64 bits the nearest 64-bit value, and the low bits are kept from there.
template <typename D>
D truncateToInt(double value)
{
    if (std::isnan(value))
        return D(0);
    double t = std::trunc(value);
    if (t < 0) {
        if (t <= -9223372036854775808.0)
            return D(INT64_MIN);
        return D(static_cast<int64_t>(t));
    }
    if (t >= 18446744073709551616.0)
        return D(UINT64_MAX);
    return D(static_cast<uint64_t>(t));
}

template <typename D, typename S>
D convertElement(S value)
{
    if constexpr (std::is_floating_point_v<D>)
        return static_cast<D>(value);
    else if constexpr (std::is_floating_point_v<S>)
        return truncateToInt<D>(value);
    else
        return static_cast<D>(value);
}

template <typename D, typename S>
void setTyped(void* destination, const void* source, uint32_t count)
{
    if constexpr (std::is_same_v<D, S>) {
        if (destination != source)
            std::memmove(destination, source, uint64_t(count) * sizeof(D));
    } else {
        D* dst = static_cast<D*>(destination);
        const S* src = static_cast<const S*>(source);
        for (uint32_t i = 0; i < count; ++i)
            dst[i] = convertElement<D>(src[i]);
    }
}

template <typename D>
void setFrom(void* destination, const void* source, uint32_t sourceType, uint32_t count)
{
    switch (sourceType) {
    case 2: setTyped<D, int16_t>(destination, source, count); break;
    case 5: setTyped<D, uint32_t>(destination, source, count); break;
    case 7: setTyped<D, uint64_t>(destination, source, count); break;
    case 9: setTyped<D, double>(destination, source, count); break;
    default: break;
    }
}

} // namespace

void setMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
               uint32_t count)
{
    if (count == 0 || !destination || !source)
        return;
    switch (destinationType) {
    case 2: setFrom<int16_t>(destination, source, sourceType, count); break;
    case 5: setFrom<uint32_t>(destination, source, sourceType, count); break;
    case 7: setFrom<uint64_t>(destination, source, sourceType, count); break;
    case 9: setFrom<double>(destination, source, sourceType, count); break;
    default: break;
    }
}
