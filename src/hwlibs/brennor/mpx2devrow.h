// A Brennor row readout: a new-firmware board whose Timepix chips sit on up to seven data
// channels, one chip per channel, always read together with their bytes interleaved. Besides
// ordinary frames it measures in TDI mode (ZV_ACQMODE_TDI): one start command for the whole
// series, the board exposes without pause and sends the chips' rows "TdiRowCount" at a time;
// the device places them into frames of 256 rows, each frame carrying the acquisition time and
// the start time of each of its rows. The board CPU, flash, bias DAC, ADC and the command set
// are those of the stand-alone Medipix2 boards.
//
// Locks: the device lock before the acquisition lock wherever both are taken (status queries
// only try them, about 100 ms each); logError takes only the error lock. Once the board CPU
// reports over-temperature the chip operations refuse until the next initDevice.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "mpx2boarddev.h"
#include "mpx2dev.h" // the de-interleave of the readout

namespace HwBrennor {

// The control pins of a row board: those of the stand-alone boards, in the same order.
struct TpxRowPins : TpxPins {};

class Mpx2DevRow : public Mpx2BoardDev {
public:
    static constexpr int kChannels = 7;
    static constexpr size_t kRowBytes = 448;         // 256 pixels of 14 bits
    static constexpr size_t kRowsPerFrame = 256;
    // Rows per piece above this no longer fit the board's 24-bit readout bit count.
    static constexpr int kMaxTdiRows = 4670;

    Mpx2DevRow(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath,
               const char* biasType);
    ~Mpx2DevRow() override;

    // ---- zv::IHwDev ----
    int initDevice() override;
    // ---- zv::IHwDevMpx ----
    int eraseMatrix() override;
    // Count frames of time seconds on a detached thread. 0; -1005 for a "TdiRowCount" outside
    // 1-4670 or a TDI step count beyond 24 bits; the preparation's code; refused while a
    // series runs.
    int startAcquisition(uint32_t count, double time) override;
    int setAcqMode(uint32_t mode) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    // ---- zv::IHwDevMpx2 ----
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int setPixelCfg(const uint8_t* bytes, size_t size) override;

    // ---- the class's own ----
    int recoverDevice() override;
    virtual int getConvertedMatrix(uint16_t* matrix, size_t size, bool convert, bool fromSecondBuffer);
    // All chips at once into the stream buffer. 0; 1 on failure (connection, receive error,
    // short read); a channel selection's failure.
    virtual int readMatrixFromDevice(bool flag);
    // One TDI piece of rows rows of all chips, placed at the row counter (rows past the frame
    // wait for the next one). 0, also for a short or missing piece; a receive error's code.
    virtual int readContinuousMatrixFromDevice(uint64_t rows);
    // 0; -1 timer not set; -2 acquisition clocks not set; -3 readout bit count not set.
    virtual int prepareAcquisition(double time);
    virtual int setReadoutBitCount();
    virtual int setInterfaceDac(int8_t index, double value);
    void acqFunc() override;
    virtual void acqFuncContinuous();

    int switchChannel(int channel);

    // State for tests.
    int chipCountValue() const { return chips; }
    int channelFlag(int channel) const { return channelFlags[channel]; }
    bool overTemperature() const { return overTemp; }
    bool tdiMode() const { return tdi; }

    // Places the rows of one TDI piece (rows x chips x 448 bytes from byte chips + 9) into a
    // stream buffer of chips x 114,721 bytes at row *rowCounter; rows past 256 go to carry,
    // whose rows are placed first. Advances *rowCounter.
    static void placeRows(const unsigned char* piece, size_t pieceSize, size_t chips, size_t rows,
                          unsigned char* stream, size_t streamSize, size_t* rowCounter,
                          std::vector<unsigned char>* carry);

    // The chips' matrices (row after row, chip after chip) from a stream of chips x 114,721
    // bytes interleaved byte by byte; all zeros when the stream or the matrix is too small.
    static void decodeStream(const unsigned char* source, size_t sourceSize, size_t chips, uint16_t* matrix,
                             size_t size, std::vector<unsigned char>* scratch);

protected:
    // A TDI series runs: the board sends rows on its own, so status and parameter reads answer
    // with their stored values instead of asking the board.
    bool streaming() const override { return running && tdi; }
    void initOwnParameters() override;
    IBCpuMgrTpx* createCpu() override;
    std::vector<ChipGroup> chipGroups() const override;
    int selectGroup(int select) override;
    int readFrameFromBoard() override;
    // The row timing of a TDI frame.
    void addFrameMetaData(zv::IMpxFrame* frame) override;

private:
    int getChipCount();
    int readChipInfo();
    void initBackupStreams();
    int tdiRows() const;
    void restoreTdiPins();

    std::vector<unsigned char> channelScratch;
    std::vector<unsigned char> piece;
    std::vector<unsigned char> carryRows;
    int channelFlags[kChannels] = {0, 0, 0, 0, 0, 0, 0};
    uint64_t tdiSteps = 0;
    int tdiRowsPerPiece = 1;
    double rowAcqSum = 0;
    double rowStartTime = 0;
    std::atomic<bool> tdi{false};
    uint64_t rowCounter = 0;
    std::deque<double> rowTimes;
};

} // namespace HwBrennor
