// What the equalization engines of the chip families do alike: per-chip buffers, reading a
// frame's pixels whatever their element type, the statistics of threshold histograms, the
// widest scan range, the histogram text file, message formatting and the bounded wait for a
// worker.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "databuff.h"

namespace zv {
class IDevMpx;
class IMpxFrame;
} // namespace zv

namespace PluginEqualization {

// Pixels of one chip; per-pixel buffers hold the chips one after the other.
constexpr uint32_t CHIP_PIXELS = 65536;

template <typename T>
void sizeZeroed(Buffer<T>& buffer, uint64_t count)
{
    buffer.resize(count);
    if (count)
        std::fill(buffer.data, buffer.data + count, T{});
}

template <typename T>
void zero(Buffer<T>& buffer)
{
    if (buffer.size)
        std::fill(buffer.data, buffer.data + buffer.size, T{});
}

// A frame's pixels in place, whatever their element type; signed 16-bit values keep their
// sign, as the comparisons with the count thresholds read them.
struct FrameReader {
    explicit FrameReader(zv::IMpxFrame* frame);
    bool valid() const { return i16 || u32 || u64 || dbl; }
    double operator[](uint64_t i) const
    {
        if (u64)
            return double(u64[i]);
        if (u32)
            return double(u32[i]);
        if (i16)
            return double(i16[i]);
        return dbl[i];
    }
    int16_t* i16 = nullptr;
    uint32_t* u32 = nullptr;
    uint64_t* u64 = nullptr;
    double* dbl = nullptr;
    uint64_t size = 0;
};

// printf-style text of any length.
std::string formatText(const char* format, va_list args);

// Per chip, over its bins of hist (chips x bins values, bin b standing for threshold b): the
// mean and the sample standard deviation. A chip with fewer than two entries keeps the
// values it had.
void histogramStats(const uint32_t* hist, uint32_t chips, uint32_t bins, double* means, double* sigmas);

// The largest to - from over n chips; a reversed pair counts as empty.
uint32_t maxRange(const uint32_t* from, const uint32_t* to, uint32_t n);

// Writes each histogram as one line of "%u\t" values; false, with the reason in *error when
// given, when the file cannot be written (an old file then stays as it was).
bool writeHistograms(const char* path, std::initializer_list<const Buffer<uint32_t>*> hists,
                     std::string* error = nullptr);

// The Timepix engines' final threshold: DAC dac of each of chips chips := the chip's mean edge
// moved k standard deviations away from the noise (up for negative polarity), cut to whole
// DAC steps. Nothing is written when the DACs cannot be copied.
void setFinalThlDacs(zv::IDevMpx* device, uint32_t chips, uint32_t dac, const double* means, const double* sigmas,
                     double k, bool negativePolarity);

// Waits up to timeoutMs for flag to go false; true when it has.
bool waitCleared(const std::atomic<bool>& flag, int timeoutMs);

} // namespace PluginEqualization
