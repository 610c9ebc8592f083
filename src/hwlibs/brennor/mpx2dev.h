// A new-firmware Brennor readout with Medipix2 or Timepix chips: one FTDI chip to an
// interface board with up to five chip modules (each a chain of up to ten chips) and, on some
// boards, a CPU that watches power, bias and temperature. The core drives it as a Medipix2
// device: bring-up with module detection, chip counting and chip IDs from the fuses; the
// parameter lists (fixed, board CPU, board flash); status from the CPU; recovery of a board
// that stopped answering; DACs, bias, ADC, power, clocks and timer; the pixel configuration
// and the matrix, read module by module (serial) or from all modules at once (parallel).
//
// Locks: the acquisition lock is the series lock, taken before the device lock wherever both
// are taken; logError takes only the error lock. deviceStatus and deviceStatusText only try
// their locks (about 100 ms) and answer with the stored values when they cannot have them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mpx2boarddev.h"

namespace HwBrennor {

class Mpx2Dev : public Mpx2BoardDev {
public:
    using Base = AChipDev<zv::IHwDevMpx2>;
    static constexpr int kModules = 5;
    static constexpr size_t kChipReadoutBits = 917768;

    Mpx2Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath, const char* biasType,
            bool ladderMember);
    ~Mpx2Dev() override;

    // ---- zv::IHwDev ----
    int initDevice() override;
    int deviceType() override { return ZV_DEVTYPE_MPX2; }
    // ---- zv::IHwDevMpx ----
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    // ---- zv::IHwDevMpx2 ----
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int sendTestPulses(uint32_t, double, double) override { return 0; }

    // ---- the class's own ----
    // Timer, clocks, erase and trigger settings for exposures of the given time. 0; -1 the
    // timer cannot be set; -2 the clocks cannot be set.
    virtual int prepareAcquisition(double time);
    // The start of one exposure (no trigger bits): the start command's result.
    virtual int startSingleAcquisition();
    // The end of an exposure started with startSingleAcquisition: 0; -4 no end packet in time.
    virtual int waitForAcqFinish(bool shortWait);
    void acqFunc() override;
    void addMetaDataToFrame(zv::IMpxFrame* frame);
    uint32_t hwTriggerMode() const { return hwTrigMode; }
    int recoverDevice() override;
    virtual int getConvertedMatrix(uint16_t* matrix, size_t size, bool convert, bool fromSecondBuffer);
    virtual int readMatrixFromDevice();
    virtual int setInterfaceDac(int8_t index, double value);
    virtual std::string firmware() const { return firmwareText; }
    virtual std::string serial() const { return serialText; }
    virtual int chipCount() const { return chips; }
    virtual int dacCount() const { return timepix ? 14 : 15; }
    virtual std::vector<std::string> chipIDs() const { return chipIds; }

    void readSenseValuesFromCpu();

    // The de-interleave of the parallel readout: byte k of channel c, source[c + k x channels],
    // goes to out[c][k] for k below length (the caller keeps those bytes within sourceSize).
    static void deinterleave(const unsigned char* source, size_t sourceSize, size_t channels, size_t length,
                             unsigned char* const* out);

    // The parallel readout's decoding: chipsPerChannel chips in each of channels interleaved
    // streams (channels * chipsPerChannel * kChipStream bytes, channels at most kModules) into
    // matrix, channel after channel, as counts when convert. decodeParallel separates a few
    // rows at a time and decodes and converts them while they are in the cache where the
    // processor has AVX-512BW (and the portable loops are not forced); otherwise it separates
    // the whole channels into scratch, decodes them with the codec and converts them through a
    // table taken from the codec. decodeParallelPlain, the reference for tests, does all
    // through the codec.
    static void decodeParallel(const unsigned char* source, size_t channels, size_t chipsPerChannel, uint16_t* matrix,
                               bool convert, Buffer<unsigned char>& scratch);
    static void decodeParallelPlain(const unsigned char* source, size_t channels, size_t chipsPerChannel,
                                    uint16_t* matrix, bool convert, Buffer<unsigned char>& scratch);
    // A serial chain's chips (chips * 114,720-byte blocks, each decoded from its first 114,688
    // bytes) into matrix, as counts when convert, the same ways as above.
    static void decodeSerial(const unsigned char* blocks, size_t chips, uint16_t* matrix, bool convert);
    static void decodeSerialPlain(const unsigned char* blocks, size_t chips, uint16_t* matrix, bool convert);

    // State for tests and the ladder.
    int moduleState(int module) const { return modules[module]; }
    int moduleChipCount(int module) const { return moduleChips[module]; }
    int moduleCount() const { return modulesPresent; }
    bool biasInCpu() const { return biasInCpuFlag; }
    bool overTemperatureReported() const { return overTemp; }
    bool readParallel() const { return readParallelFlag; }
    void setReadParallel(bool parallel) { readParallelFlag = parallel; }
    const IBBiasParams& biasParameters() const { return biasParams; }
    IBBiasParams& biasParameters() { return biasParams; }
    const Buffer<uint16_t>& matrixBackup() const { return matrixBackupBuf; }

protected:
    // A ladder's member reads the section named by its serial number.
    std::string settingsSection() const override { return ladderMember ? serialText : "Settings"; }
    void readOwnSettings(const SettingsSection& section) override;
    IBCpuMgrTpx* createCpu() override;
    void onCpuFound() override;
    std::vector<ChipGroup> chipGroups() const override;
    int selectGroup(int select) override;
    void keepMatrix(const uint16_t* values, size_t count) override;
    int readFrameFromBoard() override;
    void addFrameMetaData(zv::IMpxFrame* frame) override { addMetaDataToFrame(frame); }

private:
    void detectModules();
    int getChipCount();
    int readChipInfo();
    void initBackupStreams();
    int switchModule(int module);
    void setChipCount(int count);
    // What follows a received readout of got bytes (expected asked): 0 when it is this
    // readout's own (a surplus is drained, logged as "Reading more data" with logSurplus),
    // or the failure when bytes behind it or a packet before it show it shifted.
    int judgeReadoutEnd(const unsigned char* data, size_t got, size_t expected, bool logSurplus,
                        double drainSeconds, int drainReads);

    Buffer<unsigned char> channelScratch; // the parallel readout's channels, de-interleaved
    Buffer<uint16_t> matrixBackupBuf;
    int modulesPresent = 0;
    int modules[kModules] = {-1, -1, -1, -1, -1};
    int moduleChips[kModules] = {0, 0, 0, 0, 0};
    double lastSenseRead = -1e9;
    double senseTemperature = 0;
    bool ladderMember = false;
    bool biasInCpuFlag = false;
    bool readParallelFlag = true;
    int cpuBiasIndex = -1;
};

} // namespace HwBrennor
