// The pixel data of a data-driven acquisition of the Tammet Timepix3 device: owns the
// receive buffer into which the device reads the board's stream of 9-byte units, decodes
// them in place into raw pixel records, per-pixel accumulators and a temperature, and writes
// the raw ".t3r" file in the readout's own form ("TAMT" header, the received units).
//
// Stream units (u0-u8): board record (u3 0x55, u4 flags <= 7, u5 0xAA; flag bit 0 overflow,
// bit 1 marker, bit 2 temperature readings in u2/u6 and u7/u8, else the time extension in
// u0-u2), chip reply (u3 0x71; 71 0F/B0 00 00 ends the readout), pixel (u3 high nibble 0xB;
// u0-u2 the board's 24-bit arrival time, u3-u8 the chip's packet). Anything else means the
// stream is out of step: the overflow flag is set and decoding resumes at the next board
// record.
//
// processRawData and dataToWrite run on the acquisition thread only; each decoding holds the
// data lock, so previews built on other threads see whole units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "codecs/tpx3packet.h"
#include "data/tpx3pixels.h"

namespace HwTammet {

class Tpx3PixelsTmt : public Tpx3Pixels {
public:
    static constexpr size_t kUnitSize = 9;

    explicit Tpx3PixelsTmt(zv::IZarvo* core);
    ~Tpx3PixelsTmt() override;

    // The base's save, then the temperature into the ".info" file when it changed.
    int save(const char* path, uint32_t fileType, uint32_t flags) override;
    // The 16-byte raw-file header: DA 02 01 "TAMT", column-shift index, eight zeros.
    int saveRawDataHeader(FILE* file) override;
    // The received bytes not written before, unchanged.
    int saveRawDataToFile(FILE* file, bool flag) override;

    // Sizes the receive buffer (rawSize bytes) and the pixel array (pixelCapacity records)
    // and clears every count, the temperature history, the time extension, the
    // accumulators and the metadata. 0; -1015 when the memory cannot be had.
    virtual int reinit(size_t pixelCapacity, size_t rawSize);
    // Appends "[PixelInfo n]" and the device's temperature to "<path>.info" when the
    // temperature changed. 0; -1010 when the file cannot be opened.
    virtual int saveTemperatureIntoInfoFile(const char* path, size_t pixelIndex);

    // Moves the bytes the last decoding left to the front of the receive buffer and returns
    // where the next bytes go; rawRoom() bytes fit there. The caller adds what it received
    // with addRawBytes.
    uint8_t* dataToWrite();
    size_t rawRoom() const { return rawSize - rawHeld; }
    void addRawBytes(size_t count) { rawHeld = count < rawRoom() ? rawHeld + count : rawSize; }
    // Decodes the held bytes. endSeen: the readout's end unit came; overflow: set (never
    // cleared) when a board record carried the overflow flag or the stream was out of step. 0, or -1035 when the pixel array
    // is full (the rest stays undecoded).
    int processRawData(bool& endSeen, bool& overflow);
    // The temperature of a board record with the temperature flag.
    double parseTemperatureFromPacketData(const uint8_t* unit);

    double temperature() const { return reportedTemperature; }
    void setTemperature(double degrees) { reportedTemperature = degrees; }
    size_t rawBytesHeld() const { return rawHeld; }
    size_t rawBytesConsumed() const { return rawConsumed; }
    uint64_t timestampExtension() const { return timeExt.m; }

private:
    std::vector<uint8_t> raw;
    size_t rawSize = 0;
    double tempHistory[3] = {0, 0, 0};
    double reportedTemperature = 0;
    size_t rawHeld = 0;
    size_t rawConsumed = 0;
    // Bytes at the front of the receive buffer that a raw file already holds.
    size_t rawSaved = 0;
    uint64_t markerCount = 0;
    tpx3::TamtTimeExt timeExt;
    uint64_t previousLastToa = 0;
    bool markerPixels = true;
    bool correctColShift = true;
};

} // namespace HwTammet
