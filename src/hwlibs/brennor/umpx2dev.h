// One old-firmware Brennor readout: one FTDI channel with one or more modules of Timepix chips
// behind it, one module addressed at a time (the host switches between them). Not a core
// device: the old-firmware ladder (ULadDev) creates one for each channel and presents them all
// as one Medipix2 device. It speaks the 6-byte frames of CmdMgrOld, keeps its own log
// ("brennor_<serial>.log") and reads its own section (named by the serial) of "brennor.ini".
//
// Locks: every hardware operation holds the device lock (recursive) and the command manager
// its own around each exchange; startAcquisition and waitForAcqFinish take no device lock, so
// other threads' exchanges run between the status frames that an acquisition waits for.
// stopAcquisition sets the stop request before it takes the lock. logError takes only the
// error lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cmdmgrold.h"
#include "filelog.h"
#include "ftdidev.h"
#include "ftdilinked.h"
#include "threads.h"
#include "zv/IZarvo.h"

namespace HwBrennor {

class UMpx2Dev : public FtdiLinked {
public:
    static constexpr int kDacs = 14;
    static constexpr size_t kChipPixels = 65536;
    static constexpr size_t kChipStream = 114721;
    static constexpr size_t kDacBlock = 33;
    static constexpr size_t kReadTrailer = 12;
    // The DAC values (15 a chip, the first 14 used) written to read the chip IDs.
    static const uint16_t DEF_DACS[15];

    // Sets the defaults, the serial text and the Tammet-type flag; opens nothing.
    UMpx2Dev(const char* description, zv::IZarvo* core, const char* logsDir, const char* settingsPath);
    virtual ~UMpx2Dev();
    UMpx2Dev(const UMpx2Dev&) = delete;
    UMpx2Dev& operator=(const UMpx2Dev&) = delete;

    // Opens the channel, tests it, reads firmware, clocks and chips, and sets clock, bias and
    // power. 0; the open's code; 1 "Device not responding"; a clock query's code. Only chip
    // discovery may fail and leave the device open with no chip.
    virtual int initDevice();
    // Brought up and its channel no longer answers (the ladder has waited for its series).
    bool linkLost() override { return transportLost(devLock, ftdi, connected); }
    // Back to bit mode 0, transport closed, manager and log deleted. 0.
    virtual int closeDevice();
    virtual int resetMedipix();
    virtual int eraseMatrix();
    // The sense ADC in volts (channel 0 on Tammet-type readouts, else 2); the index is not used.
    virtual int analogValue(uint32_t index, double* value);
    virtual int setBias(double volts);
    virtual int prepareAcquisition(double seconds);
    virtual int startAcquisition();
    virtual int stopAcquisition();
    // 0 at the readout's end status (44 44 44) or a stop request; -3 no start status
    // (22 22 22); -4 no end status in the exposure time plus 2 s.
    virtual int waitForAcqFinish();
    // 14 values a chip for all chips of the device, module after module.
    virtual int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                            uint32_t extra);
    // count values (chip count x 65,536 needed, -1005 otherwise); a null buffer reads and drops.
    virtual int readMatrix(uint16_t* values, size_t count, bool convert);
    virtual int writeMatrix(const uint16_t* values, size_t count, bool convert);
    virtual int setPixelCfg(const uint8_t* bytes, size_t size);
    virtual int setTimepixClock(double* clock);
    virtual int loadSettings(const char* path);
    virtual int setPower(bool on);
    // Interface DAC 0-3, 0 to 8.19 V; a negative value sends nothing.
    virtual int setInterfaceDac(int index, double volts);
    virtual int getADC(uint8_t channel, uint16_t* value);
    virtual int chipCount() const { return chips; }
    virtual int dacCount() const { return kDacs; }
    virtual std::vector<std::string> chipIDs() const { return chipIds; }
    virtual std::string lastError();
    virtual uint32_t adcCount() const { return 16; }
    virtual double adcValue(uint32_t channel);
    virtual int testDevice();
    virtual int readChipInfo();
    virtual int getFrequencies();
    virtual int getFirmwareVersion(std::string* text, int* number);
    // Writes the DACs module by module, each first pre-cleared with 0xFF unless noPreClear;
    // readBack gets chip count x 33 bytes. -1 too few values (nothing sent).
    virtual int setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int chip, int senseChip,
                        int dacCode, int mode, uint32_t extra, bool noPreClear);
    virtual int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The part of the description after ": " (its last two characters dropped when it holds
    // " A"); empty without ": ".
    static std::string getDevSerNum(const std::string& description);
    // Switches to module index (through the module codes when mapped). 0; -1 for an index
    // outside the modules (nothing sent); the exchange's code when the readout refuses.
    int switchModule(int index, bool mapped);
    int setTimer(double seconds);
    int resetDevice();
    void logDacs(const uint16_t* values, size_t count);

    // State for the ladder and tests.
    const std::string& description() const { return ftdiDescription; }
    const std::string& serial() const { return serialText; }
    bool isTammetType() const { return tammetType; }
    bool isConnected() const { return connected; }
    int chipsPerModule() const { return chipsPerMod; }
    int moduleCount() const { return moduleCountSetting; }
    const std::vector<int>& moduleCodes() const { return modules; }
    int systemClock() const { return sysClock; }
    int measurementClock() const { return measClock; }
    CmdMgrOld* commandManager() const { return cmd; }
    std::string logPath() const;

private:
    bool ready() const { return connected && !noChip && cmd; }
    void banner(const char* title, LogLevel level = LL_DBG);
    void sleepSeconds(double seconds);
    // The chips' stream of one module: chips per module x 114,721 bytes.
    size_t moduleStream() const { return size_t(chipsPerMod) * kChipStream; }

    ThreadSyncObject errorLock;
    ThreadSyncObject devLock;
    std::string lastErrorText;
    zv::IZarvo* core;
    FileLog* log = nullptr;
    FtdiDev* ftdi = nullptr;
    CmdMgrOld* cmd = nullptr;
    std::string ftdiDescription;
    std::string logsDir;
    std::string libSettingsPath;
    std::string serialText;
    std::vector<std::string> chipIds;
    int measClock = 0;
    int sysClock = 0;
    int chips = 0;
    int chipsPerMod = 0;
    int currentModule = 0;
    double requestedTime = 0;
    bool tammetType = false;
    std::atomic<bool> connected{false};
    std::atomic<bool> noChip{true};
    std::atomic<bool> stopRequest{false};
    bool matrixErased = false;
    // Settings.
    bool debugLog = false;
    bool overrideChipIds = false;
    bool logBuffers = true;
    int moduleCountSetting = 0;
    int chipCountSetting = 0;
    int startModule = 0;
    double firstSwitchDelay = 0.1;
    double switchDelay = 0.001;
    // Settings refused by loadSettings, for the log once it is open.
    std::vector<std::string> refusedSettings;
    std::vector<int> modules;
};

} // namespace HwBrennor
