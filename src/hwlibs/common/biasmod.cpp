/*
 * Turns bias operations into six-byte command frames and decodes the six-byte answers. Settings go
 * straight through sendCommand to writeData. A query first selects a mode, then readAnswer asks
 * for the frame with command 0 and fetches it through readData. The mode stays selected in the
 * module, so another caller's command must not come between the two steps. The pauses give the
 * module time between a command and the next transfer.
 */
#include "biasmod.h"
#include "cnumbers.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace {

constexpr int kPauseMs = 10;

// Indexed by the command number, so the order must follow the Command enum.
const char* const kCommandNames[] = {"NoCmd", "SetRaw", "SetVolts", "SetFlagRaw", "SetMode",
                                     "SetPulse", "WritePulse", "RunPulse", "LoadEnable"};
const char* const kModeNames[] = {"Default", "Range", "Firmware", "CalibDate", "WorkTime", "KnownSeq"};
// Indexed by bit position; getStatusBitsString tests bits 0 to 7, so eight entries are needed.
const char* const kStatusNames[] = {"BadCmd", "PolarityNeg", "Spark1", "RawData",
                                    "LutsErr", "LoadEnabled", "Reserved1", "Reserved2"};

const char* commandName(uint8_t command)
{
    return command < sizeof kCommandNames / sizeof *kCommandNames ? kCommandNames[command] : "";
}

const char* modeName(uint8_t mode)
{
    // The mode byte comes from the module and may be any value; one beyond the table gives an
    // empty text.
    return mode < sizeof kModeNames / sizeof *kModeNames ? kModeNames[mode] : "";
}

// A value in tenths, truncated toward zero, as the module's 16-bit field (the low half of
// the 32-bit value). Values beyond the 32-bit range, and NaN, are held at its ends instead
// of being converted undefined.
uint16_t tenths(double value)
{
    // 12.37 becomes 123 (0x007B), and -5.0 becomes -50, sent as 0xFFCE.
    double scaled = std::trunc(value * 10.0);
    // NaN has to go before the clamp: fmin and fmax return their other operand for NaN, which
    // would turn it into the largest value.
    if (std::isnan(scaled))
        scaled = 0.0;
    scaled = std::fmax(-2147483648.0, std::fmin(2147483647.0, scaled));
    // Goes through the signed type first, because converting a negative double directly to an
    // unsigned type is undefined.
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(scaled)));
}

} // namespace

int BiasMod::writeData(const uint8_t*)
{
    return 0;
}

int BiasMod::readData(uint8_t*)
{
    return 0;
}

void BiasMod::waitMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void BiasMod::logCommand(const char*) {}

void BiasMod::logDbg(const char*) {}

void BiasMod::logCommandF(const char* format, ...)
{
    const cnum::Scope numbers;
    char text[256];
    va_list args;
    va_start(args, format);
    // Bounded by the buffer: a longer text is cut to 255 characters.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logCommand(text);
}

int BiasMod::sendCommand(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3)
{
    char line[128];
    snprintf(line, sizeof line, "CMD  [CMD=%02X, DATA=%02X %02X %02X %02X] (cmd=%s)", command, d0, d1, d2, d3,
             commandName(command));
    logDbg(line);
    const uint8_t frame[6] = {0xAA, command, d0, d1, d2, d3};
    int rc = writeData(frame);
    if (rc < 0)
        return rc;
    waitMs(kPauseMs);
    // A positive writeData result is also reported as 0, so callers may test for < 0 or for != 0.
    return 0;
}

int BiasMod::sendCommand(uint8_t command, uint16_t first, uint16_t second)
{
    // Low byte first: 0x1234 goes out as 34 12.
    return sendCommand(command, static_cast<uint8_t>(first & 0xFF), static_cast<uint8_t>(first >> 8),
                       static_cast<uint8_t>(second & 0xFF), static_cast<uint8_t>(second >> 8));
}

int BiasMod::setRaw(uint8_t value)
{
    return sendCommand(CmdSetRaw, value, 0, 0, 0);
}

int BiasMod::setFlagRaw(uint8_t value)
{
    return sendCommand(CmdSetFlagRaw, value, 0, 0, 0);
}

int BiasMod::setMode(uint8_t mode)
{
    return sendCommand(CmdSetMode, mode, 0, 0, 0);
}

int BiasMod::readAnswer(uint8_t* answer)
{
    // The pause inside sendCommand falls between this request and the read below, giving the
    // module time to prepare its answer.
    int rc = sendCommand(CmdNoCmd, 0, 0, 0, 0);
    if (rc < 0)
        return rc;
    // The base's readData leaves the answer as it is: a module that says nothing reads 0.
    for (int i = 0; i < 6; ++i)
        answer[i] = 0;
    if (readData(answer) < 0)
        return -1;
    return 0;
}

int BiasMod::readFrame(uint8_t* mode, uint8_t* status, uint16_t* first, uint16_t* second)
{
    uint8_t answer[6];
    int rc = readAnswer(answer);
    if (rc != 0)
        return rc;
    // Low byte first: answer bytes 7B 00 give 123.
    const uint16_t v1 = static_cast<uint16_t>(answer[2] | answer[3] << 8);
    const uint16_t v2 = static_cast<uint16_t>(answer[4] | answer[5] << 8);
    // Outputs are written only after a successful read; on failure the caller's variables keep
    // their values.
    if (mode)
        *mode = answer[0];
    if (status)
        *status = answer[1];
    if (first)
        *first = v1;
    if (second)
        *second = v2;
    char line[160];
    snprintf(line, sizeof line, "RESP [MOD=%02X, STATUS=%02X DATA=%04X %04X] (mod=%s, status=%s)", answer[0],
             answer[1], v1, v2, modeName(answer[0]), getStatusBitsString(answer[1]).c_str());
    logDbg(line);
    return 0;
}

int BiasMod::readFrame(uint8_t* mode, uint8_t* status, uint8_t* d0, uint8_t* d1, uint8_t* d2, uint8_t* d3)
{
    uint8_t answer[6];
    int rc = readAnswer(answer);
    if (rc != 0)
        return rc;
    // Same order as the answer bytes, so one index serves both arrays.
    uint8_t* outs[6] = {mode, status, d0, d1, d2, d3};
    for (int i = 0; i < 6; ++i)
        if (outs[i])
            *outs[i] = answer[i];
    char line[160];
    snprintf(line, sizeof line, "RESP [MOD=%02X, STATUS=%02X DATA=%02X %02X %02X %02X] (mod=%s, status=%s)",
             answer[0], answer[1], answer[2], answer[3], answer[4], answer[5], modeName(answer[0]),
             getStatusBitsString(answer[1]).c_str());
    logDbg(line);
    return 0;
}

std::string BiasMod::getStatusBitsString(uint8_t status)
{
    std::string text = "[";
    for (int bit = 0; bit < 8; ++bit) {
        // Status 0x05 gives "[BadCmd Spark1 ]", and 0 gives "[]".
        if (status & (1u << bit)) {
            text += kStatusNames[bit];
            text += ' ';
        }
    }
    return text + "]";
}

bool BiasMod::checkBiasModuleConnected()
{
    logCommand("Bias check if connected");
    // The module is left in this mode afterwards, which is harmless to the other queries because
    // each selects its own mode first.
    if (setMode(ModeKnownSeq) < 0)
        return false;
    waitMs(kPauseMs);
    uint8_t d[4];
    if (readFrame(nullptr, nullptr, &d[0], &d[1], &d[2], &d[3]) != 0)
        return false;
    // The expected bytes are all nonzero, so the zeros of a silent module count as not connected.
    for (int i = 0; i < 4; ++i)
        if (d[i] != kKnownSequence[i])
            return false;
    return true;
}

int BiasMod::readMode(uint8_t mode, uint16_t* first, uint16_t* second, bool extraPause)
{
    if (setMode(mode) < 0)
        return -1;
    if (extraPause)
        waitMs(kPauseMs);
    // Both failures of readFrame, the request and the read, become -2 here, while -1 is kept for
    // the mode selection.
    if (readFrame(nullptr, nullptr, first, second) != 0)
        return -2;
    return 0;
}

std::string BiasMod::readFirmware()
{
    logCommand("Bias read firmware");
    uint16_t first = 0, second = 0;
    if (readMode(ModeFirmware, &first, &second, false) != 0)
        return std::string();
    char text[64];
    // The second value packs two numbers, high byte first in the text: second = 0x0105 and first =
    // 2021 give "Firmware 01.05.2021".
    snprintf(text, sizeof text, "Firmware %02d.%02d.%04d", second >> 8, second & 0xFF, first);
    return text;
}

std::string BiasMod::readCalibDate()
{
    logCommand("Bias read calib date");
    uint16_t first = 0, second = 0;
    if (readMode(ModeCalibDate, &first, &second, true) != 0)
        return std::string();
    char text[64];
    // Same packing as the firmware text: 0x0C03 and 2020 give "CalibDate 12.03.2020".
    snprintf(text, sizeof text, "CalibDate %02d.%02d.%04d", second >> 8, second & 0xFF, first);
    return text;
}

int BiasMod::readRange(double* minimum, double* maximum)
{
    logCommand("Bias read range");
    uint16_t first = 0, second = 0;
    int rc = readMode(ModeRange, &first, &second, true);
    if (rc != 0)
        return rc;
    // The module sends unsigned tenths, so a limit lies between 0 and 6553.5: 2000 reads as 200.0.
    if (minimum)
        *minimum = first / 10.0;
    if (maximum)
        *maximum = second / 10.0;
    return 0;
}

int BiasMod::readSense(double* volts, double* current)
{
    logCommand("Bias read sense");
    uint16_t first = 0, second = 0;
    int rc = readMode(ModeDefault, &first, &second, true);
    if (rc != 0)
        return rc;
    // Both sensed values are scaled by ten like the range, so raw 123 gives 12.3.
    if (volts)
        *volts = first / 10.0;
    if (current)
        *current = second / 10.0;
    return 0;
}

int BiasMod::initialize()
{
    // Failures show in different places: here in connected, for the two texts as empty strings,
    // and for the range in the return value.
    connected = checkBiasModuleConnected();
    firmware = readFirmware();
    calibDate = readCalibDate();
    int rc = readRange(&rangeMin, &rangeMax);
    // The result of clearing the flags is dropped; rc still holds that of the range.
    setFlagRaw(0);
    return rc;
}

void BiasMod::updateSense()
{
    logCommand("Bias update sense");
    // When the read fails, the previous sensed values stay, so they can be older than this call.
    readSense(&senseVolts, &senseCurrent);
}

int BiasMod::setVolts(double volts)
{
    logCommandF("Bias set volts = %f", volts);
    // 12.3 volts is sent as AA 02 7B 00 00 00; the second 16-bit value is unused.
    return sendCommand(CmdSetVolts, tenths(volts), 0);
}

int BiasMod::setPulse(uint16_t pulseSample, uint16_t pulseIndex)
{
    logCommandF("Bias Set pulse pulseSample = %d, pulseIndex = %d", pulseSample, pulseIndex);
    return sendCommand(CmdSetPulse, pulseSample, pulseIndex);
}

int BiasMod::writePulse(double sampleValue, uint16_t sampleDelayMs)
{
    logCommandF("Bias Write pulse sampleValue = %f, sampleDelayMs = %u", sampleValue, sampleDelayMs);
    // Only the sample value is scaled to tenths; the delay goes out as given.
    return sendCommand(CmdWritePulse, tenths(sampleValue), sampleDelayMs);
}

int BiasMod::runPulse(uint8_t value)
{
    logCommandF("Bias run pulse = %d", value);
    return sendCommand(CmdRunPulse, value, 0, 0, 0);
}

int BiasMod::loadEnable(uint8_t enable)
{
    // The log shows 0 or 1, but the byte is sent unchanged: 5 is logged as 1 and sent as 5.
    logCommandF("Bias load enable = %d", enable ? 1 : 0);
    return sendCommand(CmdLoadEnable, enable, 0, 0, 0);
}
