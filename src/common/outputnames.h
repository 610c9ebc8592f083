// Names of output files: a frame or series index put before the extension, the name of one
// frame of a repeated acquisition, and a suffix (a sub-frame's name) put before the
// extension. Shared by the core's savers and the device-control plug-in, which predicts the
// names the core will write. The extension of a path is the part from its last '.' when no
// '/' follows that '.'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv {

// The position of the extension's dot in path: the last '.' that no '/' follows, or npos.
size_t extensionDot(const std::string& path);

// Digits of n in decimal; 1 for 0.
uint32_t decimalDigits(uint32_t n);

// path without its extension, prefix, index zero-padded to digits, suffix, extension. Empty
// when the result would not fit into 4095 characters.
std::string getFileNameIdx(const std::string& path, uint32_t index, uint32_t digits, const char* prefix,
                           const char* suffix);

// The name of the frame frameIndex of the series repeatIndex: the series index with
// repeatDigits digits as a directory (inDirectory) or as "_r<index>" before the extension,
// then "_<frame>" with frameDigits digits when there are frames to tell apart. Empty when
// the name would not fit into 4095 characters.
std::string getRepeatAcqIndexFileName(const std::string& fileName, uint32_t repeatIndex, uint32_t repeatDigits,
                                      bool inDirectory, uint32_t frameIndex, uint32_t frameDigits,
                                      uint32_t frameCount);

// text made harmless as part of a file name: '/' and '\' become '_' and every ".." becomes
// "__", so that a name taken from a file (a sub-frame's name) cannot lead out of the folder.
std::string safeFileNamePart(const std::string& text);

// path with suffix put before its extension; at its end when it has none. The suffix goes
// through safeFileNamePart. A null suffix counts as empty. At most 4095 characters.
std::string getFileNameWithSuffix(const char* path, const char* suffix);

} // namespace zv
