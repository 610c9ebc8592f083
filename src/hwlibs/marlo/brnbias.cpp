// The bias modules and the command manager's bias-controller registers.
#include "brnbias.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>

#include "strutils.h"

namespace HwMarlo {

namespace {

// Used by clampToRange on the two limits and by isBiasSenseSupported of version 1.0 on its
// readings: anything closer to 0 than this counts as 0.
constexpr double kNoRange = 1e-4;
constexpr uint32_t kBiasCodeClock = 80;
constexpr uint32_t kModuleClock = 100;
constexpr double kModuleDelay = 0.001;

// The controller registers of periphery 4.
enum : uint8_t { BIAS_CONTROL = 0, BIAS_DEADTIME = 1, BIAS_MAXDUR = 2, BIAS_SETPOINT = 3, BIAS_ERRVAL = 4, BIAS_CLKDIV = 5 };
constexpr uint32_t kControllerOn = 11;

} // namespace

// ---- the command manager's part ------------------------------------------------------------

int BrnCmdMgr::sendBiasCode(uint8_t code)
{
    log(0, LL_DBG, "Bias Code: %d", code);
    // The settings word carries the chip select in its top byte, so the converter is selected
    // before the code goes out. The third write leaves that byte 0 again, and it runs even when
    // the send has failed.
    const int a = writeRegister(PERF_SPI, SPI_STG, uint32_t(SPI_CS_BIAS) << 24 | 2u << 20 | kBiasCodeClock, ACK, NOLOG);
    // The code is put into both upper bytes: 0x80 goes out as 0x80800000.
    const int b = writeRegister(PERF_SPI, SPI_SEND, uint32_t(code) << 24 | uint32_t(code) << 16);
    const int c = writeRegister(PERF_SPI, SPI_STG, 2u << 20 | kBiasCodeClock, ACK, NOLOG);
    // The three codes are added, so with two failures the number returned and logged is neither of
    // the two codes.
    const int sum = a + b + c;
    if (sum < 0)
        log(sum, LL_ERR, "Failed setting bias (%s, rc=%d)", lastErrorText.c_str(), sum);
    return sum;
}

int BrnCmdMgr::commitParamsBias()
{
    // C++ does not fix the order in which the operands of + are evaluated, so the four registers
    // may be written in any order and must not depend on one another.
    const int sum = writeRegister(PERF_BIAS, BIAS_DEADTIME, biasDeadTime) +
                    writeRegister(PERF_BIAS, BIAS_MAXDUR, biasMaxActionDuration) +
                    writeRegister(PERF_BIAS, BIAS_SETPOINT, biasResponseSetPoint) +
                    writeRegister(PERF_BIAS, BIAS_ERRVAL, biasResponseErrorValue);
    if (sum < 0)
        log(sum, LL_ERR, "Failed to commit bias controller parameters (%s, rc=%d)", lastErrorText.c_str(), sum);
    return sum;
}

// Brings the controller up in a fixed order: off, clock divider checked, parameters loaded, on. An
// early return leaves it not switched on and the four parameter fields as they were.
int BrnCmdMgr::initBias_v3_0()
{
    int rc = writeRegister(PERF_BIAS, BIAS_CONTROL, 0);
    if (rc != 0)
        return log(rc, LL_ERR, "Failed to disable bias controller (%s, rc=%d)", lastErrorText.c_str(), rc);
    // The 64-bit result has room for a full 32-bit register value beside the negative error codes.
    // Only the low four bits count below, so 0x10 is refused just like 0.
    const int64_t divider = readRegister(PERF_BIAS, BIAS_CLKDIV);
    // A divider that cannot be read is no more usable than one of 0.
    if (divider < 0 || (divider & 0x0F) == 0) {
        log(0, LL_ERR, "Bias controller clock period invalid");
        return -1;
    }
    // Each initialisation puts these four values back, so whatever writeParamBias stored before is
    // lost and has to be written again afterwards.
    biasDeadTime = 1250;
    biasMaxActionDuration = 512;
    biasResponseSetPoint = 1250;
    biasResponseErrorValue = 256;
    commitParamsBias();
    // Switched on last, so that the controller does not start before the parameter writes have
    // been made.
    return writeRegister(PERF_BIAS, BIAS_CONTROL, kControllerOn);
}

namespace {

// Maps a parameter name to the field behind it; the match is exact and an unknown name gives
// nullptr. Reading and writing share it, so a name added here works both ways, but its register
// must also be added to commitParamsBias.
uint32_t* biasField(BrnCmdMgr* m, const std::string& name)
{
    if (name == "BiasDeadtime")
        return &m->biasDeadTime;
    if (name == "BiasActionMaxDur")
        return &m->biasMaxActionDuration;
    if (name == "BiasRespSetpoint")
        return &m->biasResponseSetPoint;
    if (name == "BiasRespErrorInfVal")
        return &m->biasResponseErrorValue;
    return nullptr;
}

} // namespace

int BrnCmdMgr::readParamBias(zv::IParam* param)
{
    uint32_t* field = param ? biasField(this, param->name()) : nullptr;
    if (!field)
        return -1;
    // Only the low 16 bits are handed out, as a signed number: 1250 stays 1250, while a stored
    // 0xFFFFFFFF reads as -1.
    param->setI16(int16_t(*field));
    return 0;
}

// Sign-extends the 16-bit value into the 32-bit field, so -1 is stored as 0xFFFFFFFF and
// readParamBias gives -1 back. One changed field rewrites all four controller registers.
int BrnCmdMgr::writeParamBias(zv::IParam* param)
{
    uint32_t* field = param ? biasField(this, param->name()) : nullptr;
    if (!field)
        return -1;
    *field = uint32_t(int32_t(param->getI16()));
    commitParamsBias();
    return 0;
}

// ---- the common base -----------------------------------------------------------------------

Bias::Bias(const std::string& deviceName, tBiasModuleVersion version, BrnCmdMgr* cmdMgr, FileLog* log)
    : calibration(deviceName, true), moduleVersion(version), cmdMgr(cmdMgr), log(log)
{
}

bool Bias::clampToRange(double requested, double* volts)
{
    // The limits come from the derived class, which may look them up afresh. Both must be near 0
    // to mean "no range": 0 to 200 V is a range, and a request of 250 becomes 200. When false is
    // returned *volts is not set, so callers must not use it.
    const double lo = minBias(), hi = maxBias();
    if (std::fabs(lo) < kNoRange && std::fabs(hi) < kNoRange)
        return false;
    *volts = std::min(hi, std::max(lo, requested));
    return true;
}

void Bias::logLine(const std::string& text)
{
    if (log)
        log->logNoTime(LL_DBG, "\n" + text + "\n");
}

// Takes a va_list so that logErr and logDbg can share it. The list is used up by one pass, and
// va_end stays with the caller that started it.
void Bias::logFramed(LogLevel level, const char* format, va_list args)
{
    if (log)
        log->log(0, level, "\n" + str::formatV(format, args) + "\n");
}

void Bias::logErr(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logFramed(LL_ERR, format, args);
    va_end(args);
}

void Bias::logDbg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logFramed(LL_DBG, format, args);
    va_end(args);
}

// ---- version 1.0 ---------------------------------------------------------------------------

Bias_v1_0::Bias_v1_0(const std::string& deviceName, BrnCmdMgr* cmdMgr, FileLog* log)
    : Bias(deviceName, BIAS_V1_0, cmdMgr, log)
{
}

int Bias_v1_0::Init(zv::IParamMgr*)
{
    logLine("Init bias module");
    return 0;
}

// Without set coefficients the code follows from biasCoeff: 100 V with a biasCoeff of 4 gives
// -56.1 + 258 = 201.9, cut to 201. With them it is a straight line, where the added 0.5 turns the
// cut into rounding: 2 * 50 + 10 + 0.5 gives 110.
int Bias_v1_0::codeForVolts(double v) const
{
    const IBBiasParams& c = calibration;
    v = std::min(c.maxBias, std::max(c.minBias, v));
    double code;
    if (c.setCoeffA == 0 && c.setCoeffB == 0)
        code = v * -2.244 / c.biasCoeff + 258;
    else
        code = c.setCoeffA * v + c.setCoeffB + 0.5;
    // A coefficient of 0 or a calibration far off gives no number to truncate.
    if (!std::isfinite(code))
        code = 255;
    // The first bound keeps the number small before it is cut; the second keeps it in 1 to 255, so
    // the cast to uint8_t in setVoltage loses nothing.
    code = std::trunc(std::min(1e6, std::max(-1e6, code)));
    return int(std::min(255.0, std::max(1.0, code)));
}

int Bias_v1_0::setVoltage(double requested)
{
    double v;
    if (!clampToRange(requested, &v))
        return 0;
    return cmdMgr->sendBiasCode(uint8_t(codeForVolts(v)));
}

double Bias_v1_0::adcVolts(uint8_t channel)
{
    uint16_t raw = 0;
    if (cmdMgr->getADC(channel, &raw) != 0)
        return 0.0;
    // A 12-bit reading over 5 V: 2048 gives 2.5 V.
    return raw / 4096.0 * 5.0;
}

double Bias_v1_0::getVoltage()
{
    const IBBiasParams& c = calibration;
    const double u = adcVolts(c.voltSenseChannel);
    // Without voltage coefficients the result comes from fixed formulas. Sense variants 1 to 3
    // scale by 34, so 2 V at the ADC means 68 V; the others measure from the 2.5 V midpoint, so 3
    // V with a biasCoeff of 1.3 means 50 V.
    if (c.voltCoeffA == 0 && c.voltCoeffB == 0 && c.biasCoeff != 0) {
        if (c.senseVariant >= 1 && c.senseVariant <= 3)
            return 34 * u;
        return (u - 2.5) * 100 * std::fabs(c.biasCoeff) / 1.3;
    }
    if (c.setCoeffA == 0 && c.setCoeffB == 0)
        return 0.0;
    return c.voltCoeffA * u + c.voltCoeffB;
}

double Bias_v1_0::getCurrent()
{
    const IBBiasParams& c = calibration;
    const double u = adcVolts(c.currSenseChannel);
    // One non-zero coefficient of this set is enough to choose it over currCoeff1 to currCoeff3.
    // In both formulas the exponent uses the size of x, so the result's sign comes from x and the
    // leading factor alone.
    if (c.currCoeffA != 0 || c.currCoeffB != 0 || c.currCoeffC != 0 || c.currCoeffD != 0) {
        const double x = c.currCoeffA * u + c.currCoeffB;
        return c.currCoeffC * x * std::exp(c.currCoeffD * std::fabs(x));
    }
    if (c.currCoeff1 == 0)
        return 0.0;
    // The 2.5 V midpoint stands for no current: 3 V with a currCoeff1 of 100 gives x = 5. The
    // check above keeps a zero out of this division.
    const double x = (u - 2.5) * 1000 / c.currCoeff1;
    return c.currCoeff2 * x * std::exp(c.currCoeff3 * std::fabs(x));
}

int Bias_v1_0::isBiasSenseSupported()
{
    // Judged from live readings, so the call costs ADC traffic. The current is read only if the
    // voltage is near 0, and one value clearly off 0 is enough for support.
    return std::fabs(getVoltage()) < kNoRange && std::fabs(getCurrent()) < kNoRange ? -1 : 0;
}

// ---- version 2.0 ---------------------------------------------------------------------------

BiasModMpx3::~BiasModMpx3()
{
    // Done here because virtual calls still reach this class's writeData and readData while this
    // body runs; in the base's destructor they no longer would. cmdMgr must therefore outlive the
    // module.
    setVolts(0);
}

int BiasModMpx3::writeData(const uint8_t* frame)
{
    size_t received = 0;
    return cmdMgr->spiReadWrite(frame, nullptr, 6, &received, SPI_CS_BIAS, kModuleClock, true, kModuleDelay);
}

int BiasModMpx3::readData(uint8_t* answer)
{
    // SPI shifts a byte out for each one it takes in, so six zeros are sent to fetch the six bytes
    // of the answer.
    const uint8_t zeros[6] = {};
    size_t received = 0;
    return cmdMgr->spiReadWrite(zeros, answer, 6, &received, SPI_CS_BIAS, kModuleClock, true, kModuleDelay);
}

void BiasModMpx3::logCommand(const char* text)
{
    if (log)
        log->logNoTime(LL_DBG, str::format("\n%s\n--------------------\n", text));
}

void BiasModMpx3::logDbg(const char* text)
{
    if (log)
        log->log(0, LL_DBG, std::string(text));
}

Bias_v2_0::Bias_v2_0(const std::string& deviceName, const std::map<std::string, std::string>* deviceValues,
                     BrnCmdMgr* cmdMgr, FileLog* log)
    : Bias(deviceName, BIAS_V2_0, cmdMgr, log), deviceValues(deviceValues)
{
}

int Bias_v2_0::Init(zv::IParamMgr* params)
{
    logLine("Init bias module");
    // A second Init reuses the module, and a failed one keeps it, so isBiasSenseSupported then
    // goes by its connected flag instead of returning -2.
    if (!module)
        module = std::make_unique<BiasModMpx3>(cmdMgr, log);
    if (module->initialize() < 0)
        return -1;
    // Checked apart from the code above, as initialize may return without an error and still leave
    // the module unconnected.
    if (!module->connected) {
        logErr("Bias module not connected");
        return -1;
    }
    firmware = module->firmware;
    calibDate = module->calibDate;
    if (params) {
        if (zv::IParam* p = params->get("BiasFirmware"))
            p->setString(firmware.c_str());
        if (zv::IParam* p = params->get("BiasCalibDate"))
            p->setString(calibDate.c_str());
    }
    logLine("\n");
    logDbg("BiasModule Connected: %d", module->connected ? 1 : 0);
    logDbg("BiasModule Firmware: %s", firmware.c_str());
    logDbg("BiasModule Calib Date: %s", calibDate.c_str());
    logDbg("BiasModule Min: %f, Max: %f", module->rangeMin, module->rangeMax);
    return 0;
}

int Bias_v2_0::setVoltage(double requested)
{
    double v;
    if (!module || !clampToRange(requested, &v))
        return 0;
    return module->setVolts(v);
}

int Bias_v2_0::updateSense()
{
    if (!module)
        return -2;
    // getVoltage and getCurrent send nothing and return what the module holds, so call this first
    // when fresh readings are needed.
    module->updateSense();
    return 0;
}

int Bias_v2_0::isBiasSenseSupported()
{
    if (!module)
        return -2;
    return module->connected ? 0 : -1;
}

// ---- version 3.0 ---------------------------------------------------------------------------

Bias_v3_0::Bias_v3_0(const std::string& deviceName, const std::map<std::string, std::string>* deviceValues,
                     IBCpuMgrMpx3* cpu, BrnCmdMgr* cmdMgr, FileLog* log)
    : Bias(deviceName, BIAS_V3_0, cmdMgr, log), deviceValues(deviceValues), cpu(cpu)
{
}

int Bias_v3_0::Init(zv::IParamMgr*)
{
    logLine("Init bias module");
    if (!cpu) {
        logErr("CPU manager not initialized");
        return -1;
    }
    // The target is set to 0 V before the controller is enabled, so that it does not start towards
    // an earlier one. If this fails the controller is not touched.
    const int rc = cpu->setBias(0);
    if (rc != 0) {
        logErr("Failed to set bias target voltage to 0V before enabling the controller.");
        return rc;
    }
    return cmdMgr->initBias_v3_0();
}

int Bias_v3_0::setVoltage(double requested)
{
    double v;
    if (!cpu || !clampToRange(requested, &v))
        return 0;
    return cpu->setBias(v);
}

// Asks the CPU on every call and keeps nothing, which is why updateSense has no work in this
// version.
double Bias_v3_0::sense(uint8_t which)
{
    if (!cpu)
        return 0.0;
    cpu->logCommand("CPU sense bias");
    return cpu->senseBias(which);
}

// Looks the map up on each call, so a changed entry counts at once; the map is borrowed and must
// outlive this object. If only "biasMinV" is missing and "biasMaxV" is 200, the range becomes 0 to
// 200 V.
double Bias_v3_0::deviceValue(const char* key) const
{
    if (!deviceValues)
        return 0.0;
    const auto it = deviceValues->find(key);
    if (it == deviceValues->end())
        return 0.0;
    int error = 0;
    const double v = str::toNum<double>(it->second, &error);
    // Text such as "inf" or "nan" may parse as a number but must not become a limit of the clamp.
    return error || !std::isfinite(v) ? 0.0 : v;
}

} // namespace HwMarlo
