// The Tammet Medipix2/Timepix readout with the parallel-readout firmware ("Firmware 1.4 TPA" /
// "1.5 TPA"): one chip whose matrix the board deserialises (and, when asked, derandomises)
// itself and sends as 65,536 16-bit counts; short exposures run as bursts, and a compressed
// series streams every frame as a pixel list into a TpxPixels store.
//
// Compressed stream: a frame is the header 55 05 t t t t t AA (t: the frame's 40-bit tick
// count, most significant byte first), 4-byte pixel records (16-bit count, 16-bit pixel
// index, least significant byte first) and the end marker 55 01 00 00 x x x AA.
#pragma once

#include "mpx2dev.h"

#include "databuff.h"

#ifndef ZV_DEVINFO_TYPE_TRELMO
#define ZV_DEVINFO_TYPE_TRELMO 14
#endif

class TpxPixels;
struct TpxPixelFrameInfo;

namespace HwTammet {

class Mpx2DevPar : public Mpx2Dev {
public:
    static constexpr size_t kMatrixBytes = 131072;
    static constexpr size_t kCompressedBuffer = 10000000;

    Mpx2DevPar(const char* description, zv::IZarvo* core, const char* logDir, const char* settingsPath,
               const char* channel);
    // Stops the acquisition first; the device's reference on the pixel store goes with it.
    ~Mpx2DevPar() override;

    zv::IData* lastData() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    int setBias(double volts) override;
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                    uint32_t testPulseMask) override;
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int setTimepixClock(double* clock) override;
    void acqFunc() override;
    int getChipCount() override;
    int setupStreamSizes() override;
    int prepareBurstAcq() override;
    // Starts a compressed series of frames. 0 or the failing send's code.
    virtual int startCompressAcq(uint32_t frames);

    // Splits a compressed stream into frames. In: *length bytes at buffer, *count the capacity
    // of infos. Out: *length the bytes up to the end of the last complete frame (0 when none),
    // *count the frames found (their byte ranges relative to buffer, whole records only). 0,
    // or -1 when every entry of infos was used before the search ended.
    static int findFrames(const unsigned char* buffer, size_t* length, TpxPixelFrameInfo* infos, size_t* count);
    // The same with a byte-by-byte mark search (findFrames tests many positions at once where
    // the processor can); the tests compare the two.
    static int findFramesPlain(const unsigned char* buffer, size_t* length, TpxPixelFrameInfo* infos, size_t* count);
    // Where the first frame header starts, or where one may still begin (the last 7 bytes) when
    // the bytes hold none: what lies before it is no frame's.
    static size_t firstHeader(const unsigned char* buffer, size_t length);

    bool compressedMode() const { return compressed; }
    TpxPixels* pixelStore() const { return pixels; }

protected:
    bool useBurst() const override { return acqTime < 0.1; }
    size_t burstSlotSize() const override { return kMatrixBytes + 16; }
    int transferMatrix(uint16_t* values, size_t count, bool convert, bool trigger) override;

private:
    void compressedAcq();
    bool compressedRunning() const { return compressed && running; }
    // -1 with "Cannot change <what> during compressed data measurement.".
    int refuseDuringCompressed(const char* what);

    TpxPixels* pixels = nullptr;
    Buffer<unsigned char> streamBuffer;
    std::atomic<bool> compressed{false};
    std::atomic<bool> compressedPresent{false};
    std::atomic<bool> newCompressed{false};
};

} // namespace HwTammet
