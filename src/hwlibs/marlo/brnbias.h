// The three generations of sensor-bias hardware of the network readout behind one interface:
// version 1.0 sets an 8-bit code on a converter over SPI and senses through the board ADC,
// version 2.0 is a bias module with its own command protocol (BiasMod over SPI chip select
// 1), version 3.0 is run by the board CPU with a bias controller in the FPGA (periphery 4).
//
// No lock: every call goes through the command manager, which the device serialises with
// its other board traffic (its recursive device lock).
#pragma once

#include <cstdarg>
#include <map>
#include <memory>
#include <string>

#include "biasmod.h"
#include "brncmdmgr.h"
#include "brncpu.h"
#include "ibbiasparams.h"
#include "zv/IParam.h"

namespace HwMarlo {

enum tBiasModuleVersion : int { BIAS_V1_0 = 0, BIAS_V2_0 = 1, BIAS_V3_0 = 2 };

class Bias {
public:
    // deviceName selects the calibration's defaults by its bias type letter; cmdMgr and log
    // are borrowed (log may be null).
    Bias(const std::string& deviceName, tBiasModuleVersion version, BrnCmdMgr* cmdMgr, FileLog* log);
    virtual ~Bias() = default;
    Bias(const Bias&) = delete;
    Bias& operator=(const Bias&) = delete;

    // Brings the hardware up; may add parameters to params (may be null). 0 or a code.
    virtual int Init(zv::IParamMgr* params) = 0;
    // Clamped to [minBias, maxBias]; with no range known (both ends below 1e-4 V) nothing is
    // sent and 0 returned. 0 or the hardware's code.
    virtual int setVoltage(double volts) = 0;
    virtual double minBias() = 0;
    virtual double maxBias() = 0;
    virtual double getVoltage() = 0;
    virtual double getCurrent() = 0;
    virtual int updateSense() = 0;
    // 0 sensing works, negative when it does not.
    virtual int isBiasSenseSupported() = 0;

    tBiasModuleVersion version() const { return moduleVersion; }

    IBBiasParams calibration;
    std::string firmware;
    std::string calibDate;

protected:
    // The clamp of every version; false when no range is known.
    bool clampToRange(double requested, double* volts);
    void logLine(const std::string& text);
    void logErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logDbg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The formatted text between line feeds at the level; nothing without a log.
    void logFramed(LogLevel level, const char* format, va_list args);

    tBiasModuleVersion moduleVersion;
    BrnCmdMgr* cmdMgr;
    FileLog* log;
};

class Bias_v1_0 : public Bias {
public:
    Bias_v1_0(const std::string& deviceName, BrnCmdMgr* cmdMgr, FileLog* log);
    int Init(zv::IParamMgr* params) override;
    int setVoltage(double volts) override;
    double minBias() override { return calibration.minBias; }
    double maxBias() override { return calibration.maxBias; }
    double getVoltage() override;
    double getCurrent() override;
    int updateSense() override { return 0; }
    int isBiasSenseSupported() override;

    // The converter code of a voltage already clamped to the range: 1-255.
    int codeForVolts(double volts) const;

private:
    // The ADC input's volts (0-5 V); 0 when the read fails.
    double adcVolts(uint8_t channel);
};

// The module's transfers: 6-byte frames on chip select 1.
class BiasModMpx3 : public BiasMod {
public:
    BiasModMpx3(BrnCmdMgr* cmdMgr, FileLog* log) : cmdMgr(cmdMgr), log(log) {}
    // Sets the module to 0 V first.
    ~BiasModMpx3() override;
    int writeData(const uint8_t* frame) override;
    int readData(uint8_t* answer) override;
    void logCommand(const char* text) override;
    void logDbg(const char* text) override;

private:
    BrnCmdMgr* cmdMgr;
    FileLog* log;
};

class Bias_v2_0 : public Bias {
public:
    Bias_v2_0(const std::string& deviceName, const std::map<std::string, std::string>* deviceValues,
              BrnCmdMgr* cmdMgr, FileLog* log);
    int Init(zv::IParamMgr* params) override;
    int setVoltage(double volts) override;
    double minBias() override { return module ? module->rangeMin : 0.0; }
    double maxBias() override { return module ? module->rangeMax : 0.0; }
    double getVoltage() override { return module ? module->senseVolts : 0.0; }
    double getCurrent() override { return module ? module->senseCurrent : 0.0; }
    int updateSense() override;
    int isBiasSenseSupported() override;

private:
    const std::map<std::string, std::string>* deviceValues;
    std::unique_ptr<BiasModMpx3> module;
};

class Bias_v3_0 : public Bias {
public:
    Bias_v3_0(const std::string& deviceName, const std::map<std::string, std::string>* deviceValues,
              IBCpuMgrMpx3* cpu, BrnCmdMgr* cmdMgr, FileLog* log);
    int Init(zv::IParamMgr* params) override;
    int setVoltage(double volts) override;
    // The CPU's "biasMinV" and "biasMaxV"; 0 when the CPU names none or no number.
    double minBias() override { return deviceValue("biasMinV"); }
    double maxBias() override { return deviceValue("biasMaxV"); }
    double getVoltage() override { return sense(0); }
    double getCurrent() override { return sense(2); }
    int updateSense() override { return 0; }
    int isBiasSenseSupported() override { return 0; }

private:
    // The CPU's sensed volts (0) or current (2); 0 without a CPU.
    double sense(uint8_t which);
    double deviceValue(const char* key) const;
    const std::map<std::string, std::string>* deviceValues;
    IBCpuMgrMpx3* cpu;
};

} // namespace HwMarlo
