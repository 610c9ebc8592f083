// The arithmetic and the stored forms of the flat-field coefficients, free of Qt and of the
// core's objects so that the fuzz targets and benchmarks reach them alone: the in-place
// median, turning a raw flat-field image into coefficients, the coefficient files and the
// filter's section of a settings store.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "databuff.h"
#include "zv/ISettings.h"

namespace PluginSieveworks {

// Median of n values: the value of rank ceil(n/2) in ascending order (the lower middle value
// for an even n), found without sorting or copying. NaN values take no part; NaN when every
// value is NaN or n is 0.
double medianInPlace(const double* values, uint64_t n);

// Turns the raw image in raw (width x height values in frame order) into coefficients, in
// place: median / value, 0 where the value is 0. tdi becomes one value per column: the median
// of the column means over the column's mean, 0 where the mean is 0. A raw image whose size is
// not width x height takes its column means over the whole rows it holds.
void prepareCoefficients(Buffer<double>& raw, Buffer<double>& tdi, uint32_t width, uint32_t height);

// Reads a ".ffc" file of raw doubles: size / 8 values, a trailing partial value ignored.
// 0; -1 when the file cannot be opened or measured; -2 when it holds no whole value.
int readFfcFile(const char* path, Buffer<double>& values);

// Reads count white-space-separated numbers of an ASCII matrix. 0, -1 cannot open, -2 fewer
// numbers (text that is not a number ends the reading).
int readAsciiValues(const char* path, uint64_t count, Buffer<double>& values);

// The filter's options and coefficients as its settings section "FF" holds them.
struct FFSettings {
    bool interpolate = true;
    bool useDevMask = true;
    bool useZeroPixels = true;
    bool useFFCoeffs = false;
    bool useTDI = false;
    double badOver = 5.0;
    double badUnder = 0.2;
    std::map<int, Buffer<double>> coeffs;
    std::map<int, Buffer<double>> tdiCoeffs;
};

// The channels that the settings restore.
inline constexpr int STORED_CHANNELS = 8;

// Writes section "FF": nothing at all without coefficients, else the options, the two limits,
// the sizes of the lowest channels and every channel's coefficients as raw doubles.
void saveSettings(zv::ISettings* store, const FFSettings& state);

// Reads section "FF" into state, the current values as defaults. Channels 0-7 take an item
// only when its size key is positive and the item holds exactly that many doubles; the
// channels read are listed in loadedChannels (coefficients) for their source texts.
void loadSettings(const zv::ISettings* store, FFSettings& state, std::map<int, bool>* loadedChannels);

} // namespace PluginSieveworks
