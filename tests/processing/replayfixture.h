// Recorded data for replay tests, written with the library's file classes: Timepix3 pixel
// files, frame files and calibration matrices.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framemetadata.h"
#include "mpxframefile.h"
#include "procfixture.h"

namespace proctest {

inline const char* kT3paHeader = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

// The fields follow the column order of kT3paHeader, with the overflow column fixed at 0:
// t3paRow(0, 257, 100, 20, 3) gives 0, 257, 100, 20, 3, 0 between tabs. A new column has to go
// into both.
inline std::string t3paRow(int n, unsigned index, unsigned long long toa, unsigned tot, unsigned ftoa)
{
    return std::to_string(n) + "\t" + std::to_string(index) + "\t" + std::to_string(toa) + "\t" + std::to_string(tot) +
           "\t" + std::to_string(ftoa) + "\t0\n";
}

inline void writeMatrixFile(const std::string& path, double value, unsigned side = 256)
{
    std::string text;
    char num[32];
    // %g keeps six significant digits, so 0.1234567 is written as 0.123457.
    std::snprintf(num, sizeof num, "%g", value);
    for (unsigned r = 0; r < side; ++r) {
        for (unsigned c = 0; c < side; ++c) {
            text += num;
            text += c + 1 < side ? " " : "\n";
        }
    }
    writeText(path, text);
}

// a = 2, b = 1, c = t = 0: energy (ToT - 1) / 2.
inline std::string writeCalibration(const TempDir& dir)
{
    writeMatrixFile(dir.file("caliba.txt"), 2);
    writeMatrixFile(dir.file("calibb.txt"), 1);
    writeMatrixFile(dir.file("calibc.txt"), 0);
    writeMatrixFile(dir.file("calibt.txt"), 0);
    // The four paths are joined by | in the order a, b, c, t.
    return dir.file("caliba.txt") + "|" + dir.file("calibb.txt") + "|" + dir.file("calibc.txt") + "|" +
           dir.file("calibt.txt");
}

inline void writeFrames(const std::string& path, unsigned w, unsigned h, const std::vector<std::vector<double>>& frames)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        FrameMetaDataMap meta;
        std::vector<double> values = frames[i];
        // Frame 0 is saved without the append flag and later frames are added to it. A failed save
        // ends only this helper, because ASSERT_EQ returns from the function it stands in; the
        // calling test runs on.
        ASSERT_EQ(MpxFrameFile::save(path.c_str(), values.data(), DT_DOUBLE, i ? MpxFrameFile::SAVE_APPEND : 0, w, h,
                                     meta),
                  0);
        clearMetaData(meta);
    }
}

// Events of a ".t3p": (index, time in 25 ns ticks, ToT) each.
inline std::vector<uint8_t> t3pOf(const std::vector<std::array<uint64_t, 3>>& events)
{
    std::vector<uint8_t> bytes;
    for (const auto& e : events) {
        // Each record is 16 bytes in host byte order: index in bytes 0 to 3, time in 4 to 11, ToT
        // in 14 and 15. Bytes 12 and 13 keep the zero set here.
        uint8_t r[16] = {};
        const uint32_t index = uint32_t(e[0]);
        const uint64_t toa = e[1];
        const uint16_t tot = uint16_t(e[2]);
        std::memcpy(r, &index, 4);
        std::memcpy(r + 4, &toa, 8);
        std::memcpy(r + 14, &tot, 2);
        bytes.insert(bytes.end(), r, r + 16);
    }
    return bytes;
}

} // namespace proctest
