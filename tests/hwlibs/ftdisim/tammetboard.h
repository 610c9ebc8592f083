// Board models of the Tammet readouts with a Medipix2/Timepix chip chain.
//
// TammetMpx2Board speaks the 9-byte command packets of the Brennor-family firmware, in its
// serial form ("Firmware 1.5 TSA") or its parallel form ("Firmware 1.5 TPA"):
// - INF INFO answers the firmware text padded to 29 bytes;
// - TPX PINS sets the pin word, which decides what a TPX DATA block does: the chip-count probe
//   (ENIN M0, OUTEN: one non-zero byte per chip after a leading byte), a DAC shift (M0 without
//   ENIN: the chain answers chip count x 33 bytes, the fuse bytes of each chip at 5-7 of its
//   block), a matrix write (M1 without ENIN and M0: the stream is kept as the matrix);
// - the serial matrix read (CLK START) answers 1 + chips x 114,721 + 8 bytes, the parallel
//   one (TPX MUX with DESER) 131,072 bytes of counts and 8 more, the parallel erase (TPX MUX
//   without DESER) 114,804 bytes;
// - ACQ CNTLOW / CNTHIGH set the timer; ACQ START answers its reply (9 bytes serial, 8
//   parallel, 55 .. ticks .. AA) once the timer has run, followed in a burst (bit 0 of d0) by
//   the frame's matrix block, and in the parallel firmware's compressed mode (COMPRS) by one
//   pixel-list frame per exposure; ACQ STOP drops what is still queued;
// - SPI: the ADCs on chip selects 1 and 5 (the channel of each 2-byte word answers), the
//   interface DACs on 2 and the bias on 4 (both taken at SPI SEND), the flash on 3.
#pragma once

#include "ftdisim.h"

#include <array>
#include <functional>
#include <mutex>

namespace ftdisim {

class TammetMpx2Board : public PacketBoard {
public:
    explicit TammetMpx2Board(bool parallel);

    void onCommand(Chip& chip, const Packet& packet) override;
    std::vector<uint8_t> spiDevice(uint8_t chipSelect, const std::vector<uint8_t>& out) override;

    // ---- what the test sets up ----
    std::string firmware;
    int chips = 1;
    // Fuse bytes (as the chain shifts them out) of each chip.
    std::vector<std::array<uint8_t, 3>> fuses;
    // ADC channels 0-15 (first ADC) and 16-31 (second ADC), 12 bits.
    std::array<uint16_t, 32> adc{};
    bool chipProbeFails = false;
    // The next this many ACQ START replies (and frames) are not sent.
    int loseAcqReplies = 0;
    // The next matrix answer is cut to this many bytes (-1: whole).
    long truncateMatrix = -1;
    // Exposures last their timer times this factor.
    double timeScale = 1.0;
    // Called at every exposure with its number from 0: may change the matrix.
    std::function<void(int exposure, TammetMpx2Board& board)> onExposure;
    // Pixel records (4 bytes each) of compressed frame n; default: one record, count n + 1 at
    // pixel n.
    std::function<std::vector<uint8_t>(uint32_t frame)> compressedRecords;
    // Bytes sent before the first compressed frame (garbage the device must skip).
    std::vector<uint8_t> compressedPreamble;

    // The matrix: serial firmware chips x 114,720 stream bytes; parallel 131,072 count bytes.
    std::vector<uint8_t> matrix() const;
    void setMatrix(std::vector<uint8_t> bytes);

    // ---- what the host did ----
    uint16_t pins() const;
    uint64_t timerTicks() const;
    int exposures() const;
    uint8_t biasCode() const;
    // Interface DAC codes by index (-1 never written).
    std::array<int, 4> interfaceDacs() const;
    std::vector<std::vector<uint8_t>> dacStreams() const;
    std::vector<uint8_t> lastStart() const;

private:
    std::vector<uint8_t> acqReply(uint64_t ticks) const;
    std::vector<uint8_t> matrixAnswer() const;

    const bool mParallel;
    mutable std::mutex mState;
    std::vector<uint8_t> mMatrix;
    uint16_t mPins = 0;
    uint32_t mTimerLow = 0;
    uint32_t mTimerHigh = 0;
    int mExposures = 0;
    uint8_t mBiasCode = 0;
    std::array<int, 4> mIfaceDacs{{-1, -1, -1, -1}};
    std::vector<uint8_t> mLastSpi;
    std::vector<std::vector<uint8_t>> mDacStreams;
    std::vector<uint8_t> mLastStart;
};

} // namespace ftdisim
