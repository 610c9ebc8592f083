// The pixel loops are the hot path of every frame operation: let GCC vectorize them also in
// builds that otherwise optimise less.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include "matrixmath.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>
#include <algorithm>
#include <bit>
#include <limits>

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

// Signed 16-bit counts to doubles, the conversion every calibrated Timepix frame starts
// with. Built a second time for processors with AVX2, whose wider conversions nearly halve
// it; the result is the same exact value either way.
void int16ToDouble(double* dst, const int16_t* src, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        dst[i] = src[i];
}

#if defined(__GNUC__) && defined(__x86_64__)
#define ZV_INT16_TO_DOUBLE_AVX2 1
__attribute__((target("avx2"))) void int16ToDoubleAvx2(double* dst, const int16_t* src, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        dst[i] = src[i];
}
#endif

template <typename D, typename S>
void setTyped(void* destination, const void* source, uint32_t count)
{
    if constexpr (std::is_same_v<D, double> && std::is_same_v<S, int16_t>) {
#ifdef ZV_INT16_TO_DOUBLE_AVX2
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            int16ToDoubleAvx2(static_cast<double*>(destination), static_cast<const int16_t*>(source), count);
            return;
        }
#endif
        int16ToDouble(static_cast<double*>(destination), static_cast<const int16_t*>(source), count);
    } else if constexpr (std::is_same_v<D, S>) {
        if (destination != source)
            std::memmove(destination, source, uint64_t(count) * sizeof(D));
    } else if constexpr (std::is_same_v<D, double> && std::is_same_v<S, uint32_t>) {
        // Unsigned 32-bit to double without a conversion instruction the vector units lack:
        // the value placed in the mantissa of 2^52, minus 2^52, is exact.
        double* dst = static_cast<double*>(destination);
        const uint32_t* src = static_cast<const uint32_t*>(source);
        for (uint32_t i = 0; i < count; ++i)
            dst[i] = std::bit_cast<double>(uint64_t(0x4330000000000000ull) | src[i]) - 4503599627370496.0;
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


// Runs fn.template operator()<D, S>() for the element types of the two codes; any other code
// does nothing. The pair is chosen once, so every pairing gets its own loop.
template <typename Fn>
void forSource(uint32_t sourceType, Fn&& fn)
{
    switch (sourceType) {
    case 2: fn.template operator()<int16_t>(); break;
    case 5: fn.template operator()<uint32_t>(); break;
    case 7: fn.template operator()<uint64_t>(); break;
    case 9: fn.template operator()<double>(); break;
    default: break;
    }
}

template <typename Fn>
void forPair(uint32_t destinationType, uint32_t sourceType, Fn&& fn)
{
    auto withDestination = [&]<typename D>() {
        forSource(sourceType, [&]<typename S>() { fn.template operator()<D, S>(); });
    };
    forSource(destinationType, withDestination);
}

template <typename T>
constexpr bool isInt = std::is_integral_v<T>;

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

void addToMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                 uint32_t count)
{
    if (count == 0 || !destination || !source)
        return;
    forPair(destinationType, sourceType, [&]<typename D, typename S>() {
        D* dst = static_cast<D*>(destination);
        const S* src = static_cast<const S*>(source);
        // Integer operands are promoted to int or stay unsigned, so the sum cannot overflow
        // before it is cut back to the destination's width.
        for (uint32_t i = 0; i < count; ++i)
            dst[i] = static_cast<D>(dst[i] + convertElement<D>(src[i]));
    });
}

void addToMatrixSaturating(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                           uint32_t count)
{
    // A double sum does not wrap.
    if (destinationType == 9)
        return addToMatrix(destination, destinationType, source, sourceType, count);
    if (count == 0 || !destination || !source)
        return;
    forPair(destinationType, sourceType, [&]<typename D, typename S>() {
        D* dst = static_cast<D*>(destination);
        const S* src = static_cast<const S*>(source);
        if constexpr (isInt<D> && isInt<S>) {
            // The overflow test sees the exact sum, so a negative one is caught for an
            // unsigned destination as well.
            for (uint32_t i = 0; i < count; ++i) {
                D sum;
                if (__builtin_add_overflow(dst[i], src[i], &sum))
                    sum = std::is_signed_v<S> && src[i] < S(0) ? std::numeric_limits<D>::min()
                                                               : std::numeric_limits<D>::max();
                dst[i] = sum;
            }
        } else if constexpr (isInt<D>) {
            constexpr double low = double(std::numeric_limits<D>::min());
            constexpr double high = double(std::numeric_limits<D>::max());
            for (uint32_t i = 0; i < count; ++i) {
                if (std::isnan(src[i]))
                    continue;
                const double sum = double(dst[i]) + std::trunc(src[i]);
                // high rounds up to a power of two for the wide types: at or past it is full.
                dst[i] = sum >= high ? std::numeric_limits<D>::max()
                         : sum <= low ? std::numeric_limits<D>::min()
                                      : D(sum);
            }
        }
    });
}

void substractFromMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                         uint32_t count)
{
    if (count == 0 || !destination || !source)
        return;
    forPair(destinationType, sourceType, [&]<typename D, typename S>() {
        D* dst = static_cast<D*>(destination);
        const S* src = static_cast<const S*>(source);
        for (uint32_t i = 0; i < count; ++i)
            dst[i] = static_cast<D>(dst[i] - convertElement<D>(src[i]));
    });
}

void multiplyMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                    uint32_t count)
{
    if (count == 0 || !destination || !source)
        return;
    forPair(destinationType, sourceType, [&]<typename D, typename S>() {
        D* dst = static_cast<D*>(destination);
        const S* src = static_cast<const S*>(source);
        if constexpr (isInt<D> && isInt<S>) {
            for (uint32_t i = 0; i < count; ++i)
                dst[i] = static_cast<D>(dst[i] * convertElement<D>(src[i]));
        } else {
            for (uint32_t i = 0; i < count; ++i)
                dst[i] = convertElement<D>(static_cast<double>(dst[i]) * static_cast<double>(src[i]));
        }
    });
}

void multiplyMatrix(void* destination, uint32_t destinationType, double value, uint32_t count)
{
    if (count == 0 || !destination)
        return;
    forSource(destinationType, [&]<typename D>() {
        D* dst = static_cast<D*>(destination);
        for (uint32_t i = 0; i < count; ++i)
            dst[i] = convertElement<D>(static_cast<double>(dst[i]) * value);
    });
}

void divideMatrix(void* destination, uint32_t destinationType, const void* source, uint32_t sourceType,
                  uint32_t count)
{
    if (count == 0 || !destination || !source)
        return;
    forPair(destinationType, sourceType, [&]<typename D, typename S>() {
        D* dst = static_cast<D*>(destination);
        const S* src = static_cast<const S*>(source);
        if constexpr (isInt<D> && isInt<S>) {
            // The usual arithmetic conversions give exactly the wanted rule: both sides go to
            // the wider type (int for two 16-bit values), unsigned when either is unsigned,
            // a signed 16-bit value sign-extended on the way.
            for (uint32_t i = 0; i < count; ++i) {
                const S s = src[i];
                dst[i] = s == 0 ? D(0) : static_cast<D>(dst[i] / s);
            }
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                const S s = src[i];
                dst[i] = s == 0 ? D(0)
                                : convertElement<D>(static_cast<double>(dst[i]) / static_cast<double>(s));
            }
        }
    });
}

void interpolateZeroPixels(double* data, uint64_t width, uint64_t height)
{
    if (!data || width == 0 || height == 0)
        return;
    constexpr uint8_t kValid = 0;
    constexpr uint8_t kZero = 1;
    constexpr uint8_t kMarkA = 2;
    constexpr uint8_t kMarkB = 3;

    const uint64_t pixels = width * height;
    std::vector<uint8_t> state(pixels);
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < pixels; ++i) {
        const bool zero = data[i] == 0.0;
        state[i] = zero ? kZero : kValid;
        zeros += zero;
    }
    if (zeros == 0)
        return;

    double weight[5][5];
    for (int dr = -2; dr <= 2; ++dr)
        for (int dc = -2; dc <= 2; ++dc)
            weight[dr + 2][dc + 2] = (dr || dc) ? 1.0 / std::sqrt(double(dr * dr + dc * dc)) : 0.0;

    uint8_t mark = kMarkA;
    uint8_t previous = kMarkB;
    uint64_t startRow = 0;
    // Every pass that changes something either fills a pixel or turns a filled one valid;
    // the cap only guards against a pattern that keeps refilling the same pixels.
    uint64_t passesLeft = 4 * (zeros + height) + 4;
    while (startRow < height && passesLeft-- > 0) {
        uint64_t changes = 0;
        bool triedBefore = false;
        for (uint64_t r = startRow; r < height; ++r) {
            bool triedHere = false;
            bool clean = true;
            double* row = data + r * width;
            uint8_t* rowState = state.data() + r * width;
            const uint64_t r0 = r >= 2 ? r - 2 : 0;
            const uint64_t r1 = std::min(height - 1, r + 2);
            for (uint64_t c = 0; c < width; ++c) {
                const uint8_t st = rowState[c];
                if (st == kValid)
                    continue;
                if (st == previous) {
                    rowState[c] = kValid;
                    ++changes;
                    continue;
                }
                triedHere = true;
                const uint64_t c0 = c >= 2 ? c - 2 : 0;
                const uint64_t c1 = std::min(width - 1, c + 2);
                const uint64_t window = (r1 - r0 + 1) * (c1 - c0 + 1);
                uint64_t usable = 0;
                double weighted = 0;
                double weights = 0;
                for (uint64_t wr = r0; wr <= r1; ++wr) {
                    const double* src = data + wr * width;
                    const uint8_t* srcState = state.data() + wr * width;
                    for (uint64_t wc = c0; wc <= c1; ++wc) {
                        const uint8_t s = srcState[wc];
                        if (s != kValid && s != previous)
                            continue;
                        const double w = weight[wr + 2 - r][wc + 2 - c];
                        ++usable;
                        weighted += w * src[wc];
                        weights += w;
                    }
                }
                if (8 * usable > 3 * window) {
                    row[c] = weighted / weights;
                    rowState[c] = mark;
                    ++changes;
                }
                clean = false;
            }
            // Only leading rows that hold nothing but known values are passed over for good:
            // a zero pixel may still be filled from rows that later passes fill.
            if (clean && startRow == r)
                startRow = r + 1;
            if (!triedHere && triedBefore && changes > 0)
                break;
            triedBefore = triedBefore || triedHere;
        }
        if (changes == 0)
            break;
        std::swap(mark, previous);
    }
}
