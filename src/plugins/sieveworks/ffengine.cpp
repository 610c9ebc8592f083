/*
 * Computes flat-field coefficients from raw images, reads coefficient values from binary or ASCII
 * files, and moves the filter's state to and from a settings store. prepareCoefficients divides
 * medians by pixel values and takes them from medianInPlace, which needs no copy of the image in
 * the normal case. The readers fill a local buffer and assign it to the caller's only after
 * success, so a failed read leaves the old values in place. saveSettings and loadSettings depend
 * on the same key names and sizes and have to change together.
 */
#include "ffengine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fileutils.h"

namespace PluginSieveworks {

namespace {

const char* SECTION = "FF";

// The exact median of the non-NaN values through a sorted copy: only for ranges the bisection
// cannot halve (infinite ends).
double medianByCopy(const double* values, uint64_t n)
{
    std::vector<double> copy;
    copy.reserve(n);
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isnan(values[i]))
            copy.push_back(values[i]);
    if (copy.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // The lower median: 5 values give rank 2, the third smallest, and 4 values give rank 1, the
    // second smallest. Nothing is averaged, in line with medianInPlace.
    const size_t rank = (copy.size() + 1) / 2 - 1;
    std::nth_element(copy.begin(), copy.begin() + rank, copy.end());
    return copy[rank];
}

} // namespace

// Finds the lower median of the non-NaN values by bisecting their range and counting on both sides
// of a guess. For 1, 2, 3, 10 half is 2. The first guess, 5.5, has three values below it, so hi
// becomes 3; the next guess, 2, has one below and one equal, which reaches half, so 2 is returned.
// The input is never modified, and NaN comes back when there is no number in it.
double medianInPlace(const double* values, uint64_t n)
{
    uint64_t count = 0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (uint64_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v))
            continue;
        ++count;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (count == 0)
        return std::numeric_limits<double>::quiet_NaN();
    // With an infinite end the midpoint is infinite or NaN, so halving would not narrow the range.
    if (std::isinf(lo) || std::isinf(hi))
        return medianByCopy(values, n);
    const uint64_t half = (count + 1) / 2;
    // Each round moves one end to a value of the range, so it ends; the bound is only a guard.
    for (int round = 0; round < 4096; ++round) {
        const double guess = (lo + hi) * 0.5;
        uint64_t less = 0, greater = 0, equal = 0;
        double maxLess = lo, minGreater = hi;
        for (uint64_t i = 0; i < n; ++i) {
            const double v = values[i];
            if (v < guess) {
                ++less;
                if (v > maxLess)
                    maxLess = v;
            } else if (v > guess) {
                ++greater;
                if (v < minGreater)
                    minGreater = v;
            } else if (v == guess) {
                ++equal;
            }
        }
        // With at most half of the values on either side, the median is one of three candidates.
        // For 1, 8, 9 half is 2 and the guess is 5: one value lies below and none is equal, so the
        // answer is the smallest value above, 8.
        if (less <= half && greater <= half) {
            if (less >= half)
                return maxLess;
            if (less + equal >= half)
                return guess;
            return minGreater;
        }
        // The median lies on the fuller side, so the end beyond the guess moves to the nearest
        // actual value on that side.
        if (less > greater)
            hi = maxLess;
        else
            lo = minGreater;
    }
    return medianByCopy(values, n);
}

// Turns raw into pixel coefficients in place and fills tdi with one coefficient per column. For a
// 2 x 2 image 1, 2 / 3, 4 the column means are 2 and 3 with lower median 2, so tdi becomes 1 and
// 2/3; the pixel median is 2, so raw becomes 2, 1, 2/3 and 0.5.
void prepareCoefficients(Buffer<double>& raw, Buffer<double>& tdi, uint32_t width, uint32_t height)
{
    const uint64_t n = raw.size;
    // Keeps the division below defined for a width of 0.
    if (width == 0)
        width = 1;
    // Whole rows only: a raw image that is not width x height is never read past its end.
    const uint64_t rows = std::min<uint64_t>(height, n / width);
    // The column means need the original pixel values, so this part must come before raw is
    // overwritten.
    tdi.resize(width);
    std::fill(tdi.data, tdi.data + tdi.size, 0.0);
    if (rows > 0) {
        for (uint64_t r = 0; r < rows; ++r) {
            const double* row = raw.data + r * width;
            for (uint32_t c = 0; c < width; ++c)
                tdi.data[c] += row[c] / static_cast<double>(rows);
        }
    }
    const double tdiMedian = medianInPlace(tdi.data, tdi.size);
    // A mean of 0 gets the coefficient 0 instead of a division by zero; the pixels below follow
    // the same rule.
    for (uint64_t c = 0; c < tdi.size; ++c)
        tdi.data[c] = tdi.data[c] == 0.0 ? 0.0 : tdiMedian / tdi.data[c];
    const double median = medianInPlace(raw.data, n);
    for (uint64_t i = 0; i < n; ++i)
        raw.data[i] = raw.data[i] == 0.0 ? 0.0 : median / raw.data[i];
}

// Reads a file of bare doubles whose number follows from the file size. Returns -1 when the path
// is not a regular file, -2 when it holds less than one double, and otherwise the code of
// readBinary.
int readFfcFile(const char* path, Buffer<double>& values)
{
    struct stat info {};
    if (!path || stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    // Rounds down: a file of 20 bytes gives 2 doubles, and its last 4 bytes are ignored.
    const uint64_t count = static_cast<uint64_t>(info.st_size) / sizeof(double);
    if (count == 0)
        return -2;
    Buffer<double> read;
    read.resize(count);
    if (int rc = readBinary(path, read.data, count * sizeof(double)))
        return rc;
    values = read;
    return 0;
}

int readAsciiValues(const char* path, uint64_t count, Buffer<double>& values)
{
    Buffer<double> read;
    read.resize(count);
    // An element that the reader does not set then holds 0.
    if (count)
        std::fill(read.data, read.data + count, 0.0);
    if (int rc = readAsciiMatrix(path, DT_DOUBLE, count, read.data))
        return rc;
    values = read;
    return 0;
}

// Without any coefficients nothing is written, not even the options.
void saveSettings(zv::ISettings* store, const FFSettings& state)
{
    if (!store || state.coeffs.empty())
        return;
    store->setBool(SECTION, "Interpolate", state.interpolate);
    store->setBool(SECTION, "UseDevMask", state.useDevMask);
    store->setBool(SECTION, "UseZeroPixels", state.useZeroPixels);
    store->setBool(SECTION, "UseFFCoeffs", state.useFFCoeffs);
    store->setBool(SECTION, "UseTDI", state.useTDI);
    store->setDouble(SECTION, "BadFFOverCoeff", state.badOver);
    store->setDouble(SECTION, "BadFFUnderCoeff", state.badUnder);
    // One size, counted in doubles and taken from the lowest channel, stands for all channels.
    // readItem accepts only items of exactly that size, so the channels' buffers must be equally
    // long to be read back.
    store->setInt(SECTION, "CoeffsSize", static_cast<int32_t>(state.coeffs.begin()->second.size));
    store->setInt(SECTION, "TDICoeffsSize",
                  state.tdiCoeffs.empty() ? 0 : static_cast<int32_t>(state.tdiCoeffs.begin()->second.size));
    for (const auto& [channel, buffer] : state.coeffs)
        store->setBuffer(SECTION, ("Coeffs" + std::to_string(channel)).c_str(), buffer.data,
                         buffer.size * sizeof(double));
    for (const auto& [channel, buffer] : state.tdiCoeffs)
        store->setBuffer(SECTION, ("TDICoeffs" + std::to_string(channel)).c_str(), buffer.data,
                         buffer.size * sizeof(double));
}

namespace {

// The item's doubles when it holds exactly count of them; false leaves out untouched.
bool readItem(const zv::ISettings* store, const std::string& key, int32_t count, Buffer<double>& out)
{
    // A missing size key arrives here as 0 and means that there is nothing to read.
    if (count <= 0 || !store->itemExists(SECTION, key.c_str()))
        return false;
    // The item's size first: a damaged size key must not make us allocate what it claims.
    // (Some stores refuse a null destination even for a capacity of 0.)
    double probe = 0;
    uint64_t size = 0;
    // Called only to learn the item's size in bytes, so the return code is not used.
    store->getBuffer(SECTION, key.c_str(), &probe, &size);
    const uint64_t expected = static_cast<uint64_t>(count) * sizeof(double);
    if (size != expected)
        return false;
    Buffer<double> read;
    read.resize(static_cast<uint64_t>(count));
    uint64_t got = expected;
    if (store->getBuffer(SECTION, key.c_str(), read.data, &got) != 0 || got != expected)
        return false;
    out = read;
    return true;
}

} // namespace

// The present state supplies the defaults, so an option missing from the store keeps its value.
// loadedChannels gets an entry only for channels whose pixel coefficients were read; entries are
// never reset here.
void loadSettings(const zv::ISettings* store, FFSettings& state, std::map<int, bool>* loadedChannels)
{
    if (!store)
        return;
    state.interpolate = store->getBool(SECTION, "Interpolate", state.interpolate);
    state.useDevMask = store->getBool(SECTION, "UseDevMask", state.useDevMask);
    state.useZeroPixels = store->getBool(SECTION, "UseZeroPixels", state.useZeroPixels);
    state.useFFCoeffs = store->getBool(SECTION, "UseFFCoeffs", state.useFFCoeffs);
    state.useTDI = store->getBool(SECTION, "UseTDI", state.useTDI);
    state.badOver = store->getDouble(SECTION, "BadFFOverCoeff", state.badOver);
    state.badUnder = store->getDouble(SECTION, "BadFFUnderCoeff", state.badUnder);
    const int32_t size = store->getInt(SECTION, "CoeffsSize", 0);
    const int32_t tdiSize = store->getInt(SECTION, "TDICoeffsSize", 0);
    for (int channel = 0; channel < STORED_CHANNELS; ++channel) {
        // The index operator creates an empty entry for readItem to fill. If the read fails and
        // the entry is still empty it is erased again, because saveSettings takes an entry in the
        // map to mean that there are coefficients. A channel that already had values keeps them.
        if (readItem(store, "Coeffs" + std::to_string(channel), size, state.coeffs[channel])) {
            if (loadedChannels)
                (*loadedChannels)[channel] = true;
        } else if (state.coeffs[channel].size == 0) {
            state.coeffs.erase(channel);
        }
        if (!readItem(store, "TDICoeffs" + std::to_string(channel), tdiSize, state.tdiCoeffs[channel]) &&
            state.tdiCoeffs[channel].size == 0)
            state.tdiCoeffs.erase(channel);
    }
}

} // namespace PluginSieveworks
