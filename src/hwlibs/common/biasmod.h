// Driver of the separate bias-voltage module that some readout boards carry for the sensor:
// its command set, the framing of each command, the reading of its answers, and what it
// learned (firmware and calibration date texts, voltage range, sensed voltage and current).
//
// How the bytes reach the module is the board's: each board device derives from BiasMod and
// supplies writeData and readData over its own channel, and logCommand and logDbg into its
// device log. The device calls initialize when it connects, setVolts when the core sets the
// bias and updateSense when the core asks for the sensed bias.
//
// Command frame (6 bytes): 0xAA, the command number, four data bytes (unused ones 0).
// Answer (6 bytes): the mode the module reports (the last SetMode), status bits, four data
// bytes, read as bytes or as two 16-bit values (bytes 2-3 and 4-5, low byte first).
//
// No lock: the owning device serialises every call. Each written command is followed by a
// 10 ms pause.
#pragma once

#include <cstdint>
#include <string>

class BiasMod {
public:
    enum Command : uint8_t {
        CmdNoCmd = 0,     // asks for an answer frame
        CmdSetRaw = 1,
        CmdSetVolts = 2,  // volts x 10, truncated toward zero
        CmdSetFlagRaw = 3,
        CmdSetMode = 4,
        CmdSetPulse = 5,
        CmdWritePulse = 6,
        CmdRunPulse = 7,
        CmdLoadEnable = 8,
    };
    enum Mode : uint8_t {
        ModeDefault = 0,  // sensed voltage and current
        ModeRange = 1,    // minimum and maximum voltage
        ModeFirmware = 2,
        ModeCalibDate = 3,
        ModeWorkTime = 4,
        ModeKnownSeq = 5, // the module's fixed sequence, by which it shows that it is there
    };
    // The four data bytes a present module answers in ModeKnownSeq.
    static constexpr uint8_t kKnownSequence[4] = {0x42, 0x49, 0x41, 0x53};

    BiasMod() = default;
    virtual ~BiasMod() = default;

    // Sends a 6-byte command frame. 0, or negative on failure. The base sends nothing.
    virtual int writeData(const uint8_t* frame);
    // Fills the 6-byte answer. 0, or negative on failure. The base leaves it unchanged.
    virtual int readData(uint8_t* answer);
    // A high-level step (the lines that begin "Bias "), and a raw frame line. The base
    // writes nothing.
    virtual void logCommand(const char* text);
    virtual void logDbg(const char* text);

    // Logs and sends one command. 0, or the negative writeData result (then without pause).
    int sendCommand(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3);
    // The same with two 16-bit values, each low byte first.
    int sendCommand(uint8_t command, uint16_t first, uint16_t second);
    int setRaw(uint8_t value);
    int setFlagRaw(uint8_t value);
    int setMode(uint8_t mode);

    // Sends command 0 and reads the answer into the outputs that are not null. 0; the
    // negative result of the send; -1 when the read fails.
    int readFrame(uint8_t* mode, uint8_t* status, uint16_t* first, uint16_t* second);
    int readFrame(uint8_t* mode, uint8_t* status, uint8_t* d0, uint8_t* d1, uint8_t* d2, uint8_t* d3);

    // "[" + the names of the set bits from bit 0 ("BadCmd", "PolarityNeg", "Spark1",
    // "RawData", "LutsErr", "LoadEnabled", "Reserved1", "Reserved2"), each followed by a
    // blank, + "]".
    static std::string getStatusBitsString(uint8_t status);

    // True when the module answers its known sequence.
    bool checkBiasModuleConnected();
    // "Firmware dd.mm.yyyy" and "CalibDate dd.mm.yyyy", or empty when a step fails.
    std::string readFirmware();
    std::string readCalibDate();
    // Minimum and maximum volts, and sensed volts and current, into the outputs that are not
    // null. 0; -1 when the mode cannot be set; -2 when the answer cannot be read.
    int readRange(double* minimum, double* maximum);
    int readSense(double* volts, double* current);

    // Checks the module, reads firmware, calibration date and range, clears the flags; goes
    // through every step even when the module does not answer (read `connected`). Returns
    // the result of readRange.
    int initialize();
    // Refreshes senseVolts and senseCurrent; the result is not reported.
    void updateSense();
    int setVolts(double volts);
    int setPulse(uint16_t pulseSample, uint16_t pulseIndex);
    int writePulse(double sampleValue, uint16_t sampleDelayMs);
    int runPulse(uint8_t value);
    int loadEnable(uint8_t enable);

    std::string firmware;
    std::string calibDate;
    bool connected = false;
    double rangeMin = 0.0;
    double rangeMax = 0.0;
    double senseVolts = 0.0;
    double senseCurrent = 0.0;

protected:
    // The pause after each written command (and the extra ones of the reads).
    virtual void waitMs(int ms);

private:
    // Command 0, then the 6-byte answer (zeros where readData left it). 0; the send's
    // negative result; -1 when the read fails.
    int readAnswer(uint8_t* answer);
    // setMode, a pause, then the answer as two 16-bit values; -1 / -2 as readRange.
    int readMode(uint8_t mode, uint16_t* first, uint16_t* second, bool extraPause);
    void logCommandF(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
