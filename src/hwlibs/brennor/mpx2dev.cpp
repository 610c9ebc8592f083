#include "mpx2dev.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "bitplanes.h"
#include "bitplanes_x86.h"
#include "codecs/mpx2stream.h"

namespace HwBrennor {

namespace {

using P = BrennorCmdMgr;

const Mpx2BoardKind kMpx2Board = {
    /*deviceLockFirst*/ false,
    /*firmware*/ {"Firmware 1.7 TLA", "Firmware 1.5 TLA"},
    /*compatibleFirmware*/ "Firmware 1.7 TLA (18.10.2016)",
    /*firmwareAttempts*/ 3,
    /*shutterTicksPerSecond*/ 5e7,
    /*quietCpuTraffic*/ true,
    /*adcFlushBeforeReply*/ false,
    /*cpuValuesWritable*/ true,
    /*temperatureParam*/ false,
    /*overTempBlocksChips*/ false,
    /*collectsEndAfterAbort*/ true,
    /*stopClearsRunning*/ true,
    /*dacSelectFailure*/ 0,
};

} // namespace

Mpx2Dev::Mpx2Dev(const char* deviceName, zv::IZarvo* zarvo, const char* logsDir, const char* settings,
                 const char* bias, bool member)
    : Mpx2BoardDev(kMpx2Board, deviceName, zarvo, logsDir, settings, bias), ladderMember(member)
{
    mpxInfo.supportedAcqModes = 7; // hardware start, hardware stop, software start
    timepixClock = 10.0;
}

Mpx2Dev::~Mpx2Dev()
{
    closeDevice();
    destroyParams();
}

void Mpx2Dev::setChipCount(int count)
{
    chips = count;
    Base::chipCount = uint32_t(std::max(count, 0));
}

// ---------------------------------------------------------------------------------------------
// Bring-up

int Mpx2Dev::initDevice()
{
    if (ftdi)
        closeDevice();
    setChipCount(0);
    noChip = true;
    overTemp = false;
    if (const int opened = openBoard())
        return opened;
    startBoard();

    cyclePower(1000);
    detectModules();
    cyclePower(1000);
    resetMedipix();
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;

    int idResult = -1;
    std::string idError = "no chip";
    if (modulesPresent == 0) {
        logError(-1, "No modules detected.");
    } else {
        getChipCount();
        if (log)
            log->log(LL_MSG, "ChipCount is: %d", chips);
        if (chips <= 0) {
            resetDevice();
            logError(-1, "No chip connected");
        } else {
            mpxInfo.chipCount = uint32_t(chips);
            mpxInfo.pixelCount = uint32_t(chips) * kChipPixels;
            mpxInfo.chipType = ZV_CHIPTYPE_TPX;
            initBackupStreams();
            resetMedipix();
            idResult = readChipInfo();
            idError = idResult != 0 ? std::string(lastError()) : std::string();
            if (chipIds.size() != size_t(chips)) {
                resetDevice();
                logError(-1, "Invalid Chip IDs count (%u = %u)", unsigned(chipIds.size()), unsigned(chips));
                setChipCount(0);
                chipIds.clear();
                mpxInfo.chipCount = 1;
                mpxInfo.pixelCount = kChipPixels;
            }
            size_t next = 0;
            for (int m = 0; m < kModules && log; ++m)
                if (modules[m] != 0 && moduleChips[m] > 0)
                    for (int c = 0; c < moduleChips[m] && next < chipIds.size(); ++c)
                        log->log(LL_MSG, "Module %d, ChipID %d is: %s", m, c, chipIds[next++].c_str());
        }
    }

    // Brought up again (a reconnect) with other chips than it had, none, or IDs read over a
    // link out of step: closed with the reason rather than named after other chips.
    const std::string refused = checkChipIds(name, chipIds, idResult, idError);
    if (!refused.empty()) {
        const int rc = logError(-1, "%s", refused.c_str());
        closeDevice();
        chipIds = knownChipIds();
        return rc;
    }
    finishBringUp();
    if (log) {
        log->logLevel = debugLog ? LL_DBG : LL_ERR;
        log->logNoTime(LL_ERR, "\n\n\n\n");
    }
    return 0;
}

IBCpuMgrTpx* Mpx2Dev::createCpu()
{
    return new IBCpuMgrTpx(cmdMgr);
}

void Mpx2Dev::onCpuFound()
{
    const std::string version = cpu->getVersion();
    biasInCpuFlag = version.compare(0, 6, "BRN5x5") == 0;
    if (inDeviceParams && inDeviceParams->hasParam("BiasInCpu"))
        if (zv::IParam* p = inDeviceParams->get("BiasInCpu"))
            biasInCpuFlag = biasInCpuFlag || p->getByte() != 0;
    cpuBiasIndex = cpu->valueIndex("*BiasSet");
}

int Mpx2Dev::switchModule(int module)
{
    if (module == -2)
        return sendMux("module", module, 31);
    return switchGroup("module", module, kModules, modules);
}

int Mpx2Dev::selectGroup(int select)
{
    return switchModule(select);
}

std::vector<Mpx2BoardDev::ChipGroup> Mpx2Dev::chipGroups() const
{
    std::vector<ChipGroup> groups;
    for (int m = 0; m < kModules; ++m)
        if (modules[m] > 0)
            groups.push_back({m, moduleChips[m]});
    return groups;
}

void Mpx2Dev::detectModules()
{
    logFunction("Detect modules");
    pinState.M1 = false;
    pinState.ENIN = true;
    pinState.M0 = true;
    pinState.OUTEN = false;
    unsigned char reply[16] = {};
    for (int round = 0; round < 2; ++round) {
        pinState.RST = false;
        sendPins();
        sleepMs(1);
        pinState.RST = true;
        sendPins();
        cmdMgr->send(P::PERF_TPX, CMD_TPX_CLKTEST, 0, 0, 0, 0, P::FLAG_O);
        std::memset(reply, 0, sizeof reply);
        size_t got = 15;
        cmdMgr->receiveRaw(reply, &got, 0.5, false);
    }
    modulesPresent = 0;
    std::string active = "Active modules: ";
    for (int m = 0; m < kModules; ++m) {
        bool answered = true;
        for (int i = 1; i < 15; ++i) {
            const bool bit = (reply[i] >> m) & 1;
            if (bit != (i % 2 == 0))
                answered = false;
        }
        if (modules[m] != 0 && (answered || modules[m] > 0)) {
            modules[m] = 1;
            ++modulesPresent;
            active += std::to_string(m) + " ";
        } else {
            modules[m] = 0;
        }
    }
    logMsg("%s", active.c_str());
    pinState.RST = false;
    sendPins();
    pinState.RST = true;
    pinState.OUTEN = false;
    sendPins();
}

int Mpx2Dev::getChipCount()
{
    logFunction("Get Chip Count");
    pinState.OUTEN = false;
    pinState.RST = false;
    pinState.ENIN = true;
    pinState.M0 = true;
    pinState.M1 = false;
    sendPins();
    pinState.RST = true;
    sendPins();
    setChipCount(0);
    for (int m = 0; m < kModules; ++m) {
        if (modules[m] <= 0)
            continue;
        if (int rc = switchModule(m))
            return rc;
        const unsigned char ones[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const unsigned char zeros[14] = {};
        if (log)
            log->dumpContents = false;
        cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, ones, sizeof ones, P::FLAG_D | P::FLAG_O | P::FLAG_A);
        pinState.ENIN = true;
        pinState.OUTEN = true;
        sendPins();
        cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, zeros, sizeof zeros, P::FLAG_D | P::FLAG_O | P::FLAG_A);
        if (log)
            log->dumpContents = true;
        unsigned char reply[16] = {};
        size_t got = 14;
        const int rc = cmdMgr->receiveRaw(reply, &got, 0.2, false);
        if (rc < 0)
            return logError(rc, "Cannot not set DAC stream (%s)", cmdMgr->lastError().c_str());
        int count = 0;
        for (size_t i = 1; i < got; ++i)
            if (reply[i] == 0xFF)
                ++count;
        if (count >= 11)
            count = 0;
        logMsg("Module %d chip count: %d", m, count);
        moduleChips[m] = count;
        setChipCount(chips + count);
        if (count == 0)
            modules[m] = 0;
        pinState.RST = false;
        sendPins();
        pinState.RST = true;
        pinState.OUTEN = false;
        sendPins();
    }
    modulesPresent = 0;
    for (int m = 0; m < kModules; ++m)
        if (modules[m] > 0)
            ++modulesPresent;
    return 0;
}

int Mpx2Dev::readChipInfo()
{
    chipIds.clear();
    // IDs read over a link out of step may be another reply's bytes.
    if (const int rc = resyncLink())
        return rc;
    std::vector<uint16_t> dacs(size_t(chips) * 14);
    for (int c = 0; c < chips; ++c)
        std::copy(DEF_DACS, DEF_DACS + 14, dacs.begin() + long(c) * 14);
    std::vector<unsigned char> readBack(size_t(chips) * kDacBytesPerChip + 1, 0);
    const bool wasTimepix = timepix;
    timepix = true;
    const int rc = setDACs(dacs.data(), dacs.size(), readBack.data(), 0, 0, 0, 0, 0, 1.0, true);
    timepix = wasTimepix;
    if (rc != 0)
        return rc;
    size_t prior = 0;
    for (int m = 0; m < kModules; ++m) {
        if (modules[m] == 0 || moduleChips[m] <= 0)
            continue;
        bool valid = false;
        getChipIDsFromDACStreamMpx2(readBack.data() + 1 + kDacBytesPerChip * prior, unsigned(moduleChips[m]), &valid,
                                    chipIds);
        timepix = valid;
        prior += size_t(moduleChips[m]);
    }
    if (cmdMgr && cmdMgr->outOfStep()) {
        chipIds.clear();
        return logError(-1, "Chip IDs read over a link out of step (%s)", cmdMgr->lastError().c_str());
    }
    return 0;
}

void Mpx2Dev::initBackupStreams()
{
    matrixBackupBuf.resize(size_t(chips) * kChipPixels);
    std::fill(matrixBackupBuf.data, matrixBackupBuf.data + matrixBackupBuf.size, uint16_t(0));
    dacBackupBuf.resize(size_t(chips) * 14);
    std::fill(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size, uint16_t(0));
}

// ---------------------------------------------------------------------------------------------
// Settings and recovery

void Mpx2Dev::readOwnSettings(const SettingsSection& section)
{
    readParallelFlag = section.getBool("ReadParallel", readParallelFlag);
    for (int m = 0; m < kModules; ++m)
        modules[m] = int(section.getLong(str::format("Module%d", m).c_str(), -1));
}

int Mpx2Dev::recoverDevice()
{
    if (!reconnectAndProbe())
        return logError(-1, "Could not recover device");
    {
        SyncHold hold(devLock);
        setPins(TpxPins());
    }
    cyclePower(100);
    resetMedipix();
    setBias(bias);
    double clock = timepixClock;
    setTimepixClock(&clock);
    const int dacs = setMpx2Dacs(dacBackupBuf.data, uint32_t(dacBackupBuf.size), 0, 0, 0, 0, 0);
    const int matrix = writeMatrix(matrixBackupBuf.data, matrixBackupBuf.size, false);
    if (dacs == 0 && matrix == 0)
        return 0;
    return logError(-2, "Could not recover device");
}

// ---------------------------------------------------------------------------------------------
// Acquisition

int Mpx2Dev::prepareAcquisition(double time)
{
    SyncHold hold(devLock);
    abortFlag = false;
    exposureTime = time;
    if (setTimer(time) != 0)
        return -1;
    if (setAcqClocks() != 0)
        return -2;
    eraseMatrix();
    zv::IParam* stg = params ? params->get("TriggerStg") : nullptr;
    setTriggerSettings(stg ? uint8_t(stg->getI32()) : 0);
    return 0;
}

int Mpx2Dev::startSingleAcquisition()
{
    SyncHold hold(devLock);
    return beginExposure(1);
}

int Mpx2Dev::waitForAcqFinish(bool shortWait)
{
    if (!cmdMgr)
        return logError(1, "%s", kNoChip);
    const int rc = awaitEndPacket(shortWait ? 0.5 : exposureTime + 2.0, exposureTime > 1.0);
    // A stop ends the wait, and the ladder reads the frame in progress; but not when another
    // reply came in place of its end: the readout would then be no frame of this exposure.
    if (rc != 0 && (!abortFlag || rc == kEndNotItsOwn))
        return logError(-4, "Acquisition timeout (%s)", cmdMgr->lastError().c_str());
    SyncHold hold(devLock);
    endExposure();
    return 0;
}

int Mpx2Dev::startAcquisition(uint32_t count, double time)
{
    if (const int rc = refuseWhileAcquiring())
        return rc;
    frameCount = count;
    if (const int rc = prepareAcquisition(time))
        return rc;
    return launchSeries();
}

void Mpx2Dev::acqFunc()
{
    runFrames();
    acqThread.left();
}

int Mpx2Dev::readFrameFromBoard()
{
    SyncHold hold(devLock);
    return readMatrixFromDevice();
}

void Mpx2Dev::addMetaDataToFrame(zv::IMpxFrame* frame)
{
    if (!frame)
        return;
    const double current = senseCurrent, voltage = senseVoltage, temperature = senseTemperature;
    frame->addMetaData("BiasCurrentSense", "Bias Current Sense [V]", ZV_FRAMETYPE_DOUBLE, &current, sizeof current);
    frame->addMetaData("BiasVoltageSense", "Bias Voltage Sense [V]", ZV_FRAMETYPE_DOUBLE, &voltage, sizeof voltage);
    if (temperature != 0)
        frame->addMetaData("DetectorTemperature", "Detector Temperature [C]", ZV_FRAMETYPE_DOUBLE, &temperature,
                           sizeof temperature);
}

void Mpx2Dev::keepMatrix(const uint16_t* values, size_t count)
{
    if (values != matrixBackupBuf.data) {
        matrixBackupBuf.resize(count);
        std::copy(values, values + count, matrixBackupBuf.data);
    }
}

// ---------------------------------------------------------------------------------------------
// Bias and analog control

int Mpx2Dev::setBias(double volts)
{
    if (overTemp)
        return logError(1, "%s", kOverTemp);
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    BothLocks hold(*this);
    bias = volts;
    logFunction("Set Bias");
    if (biasInCpuFlag && cpuBiasIndex >= 0 && cpu) {
        cpu->setValue(uint8_t(cpuBiasIndex), float(std::fabs(volts)));
        return 0;
    }
    if (mpxInfo.biasMin == 0 && mpxInfo.biasMax == 0)
        return -1;
    uint8_t byte = 0;
    if (!biasDacByte(biasParams, volts, &byte))
        return -1; // no calibration and no coefficient: no bias range to set
    return writeBiasDac(byte, true);
}

void Mpx2Dev::readSenseValuesFromCpu()
{
    if (nowSeconds() - lastSenseRead < 1.0)
        return;
    logFunction("Read cpu values");
    lastSenseRead = nowSeconds();
    if (!cpu)
        return;
    cpuReadInProgress = true;
    cpu->dumpValuesToParams(params);
    cpuReadInProgress = false;
}

int Mpx2Dev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!running) {
        // Both locks in their order: the ADC read below takes them both, and the device lock
        // alone first would reverse the order the series takes them in.
        BothLocks hold(*this);
        const auto paramValue = [&](const char* n) {
            if (!params || !params->hasParam(n))
                return 0.0;
            zv::IParam* p = params->get(n);
            p->enableChangeFunction(false);
            const double value = p ? str::toNumDef<double>(p->getString(), 0.0) : 0.0;
            p->enableChangeFunction(true);
            return value;
        };
        if (biasInCpuFlag && cpu) {
            readSenseValuesFromCpu();
            senseVoltage = paramValue("BiasVolt");
            senseCurrent = paramValue("BiasCurr");
            senseTemperature = paramValue("TempDet");
        } else {
            senseBiasFromAdc(volts || !current, current || !volts);
        }
    }
    return reportSense(volts, current);
}

int Mpx2Dev::setInterfaceDac(int8_t index, double value)
{
    if (!ready())
        return logError(1, "%s", kNoChip);
    SyncHold hold(devLock);
    if (value < 0)
        return 0;
    if (index > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", int(index));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pixel configuration and matrix

int Mpx2Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (!ready())
        return logError(1, "%s", kNoChip);
    if (!bytes && size)
        return logError(ZV_ERR_INVALID_ARG, "Invalid pixel configuration (no data for %zu bytes)", size);
    std::vector<uint16_t> values(size);
    for (size_t i = 0; i < size; ++i)
        values[i] = pixelWord(bytes[i], timepix);
    return writeMatrix(values.data(), values.size(), false);
}

int Mpx2Dev::readMatrixFromDevice()
{
    SyncHold hold(devLock);
    if (!ready())
        return logError(1, "%s", kNoChip);
    logFunction("Read Matrix");
    // Bytes waiting before the readout mean the frame's end packet may have been another
    // reply: the matrix read now may not be the frame's. A link marked after a stop or a
    // timeout is only drained.
    if (const int inStep = cmdMgr->bringInStep(); inStep < 0)
        return logError(1, "Reading matrix failed %d (%s)", inStep, cmdMgr->lastError().c_str());
    else if (inStep > 0)
        return logError(1, "Reading matrix failed: bytes that no command asked for came before it (dropped)");
    if (!readParallelFlag) {
        size_t offset = 0;
        for (int m = 0; m < kModules; ++m) {
            if (modules[m] <= 0)
                continue;
            if (int rc = switchModule(m))
                return rc;
            const size_t n = size_t(moduleChips[m]);
            if (n == 0)
                continue;
            const size_t expected = n * kChipStream + 7;
            if (offset + expected > stream.size)
                return logError(-1, "Reading matrix failed - stream buffer too small (%zu < %zu)", stream.size,
                                offset + expected);
            pinState.M0 = false;
            pinState.M1 = false;
            pinState.OUTEN = true;
            sendPins();
            pinState.ENIN = false;
            pinState.PS = false;
            sendPins();
            sendValue(P::PERF_TPX, CMD_TPX_READSIZE, uint32_t(n * kChipStream - 3), P::FLAG_O);
            sendValue(P::PERF_TPX, CMD_TPX_READOUT, uint32_t(n * kChipReadoutBits - 2), P::FLAG_O);
            size_t got = expected;
            int rc = cmdMgr->receiveRaw(stream.data + offset, &got, 1.5, false);
            if (rc == 0)
                rc = judgeReadoutEnd(stream.data + offset, got, expected, true, 0.2, 100);
            if (const int failed = endReadout(rc, got, expected, 1))
                return failed;
            offset += n * kChipStream + 8;
        }
        return 0;
    }
    if (int rc = switchModule(-1))
        return rc;
    const size_t channels = size_t(modulesPresent);
    if (channels == 0)
        return logError(1, "%s", kNoChip);
    const size_t cpc = size_t(chips) / channels;
    const size_t x = cpc >= 2 && cpc <= 4 ? 2 : 0;
    const size_t expected = size_t(chips) * kChipStream - channels * x + 9;
    if (expected > stream.size)
        return logError(-1, "Reading matrix failed - stream buffer too small (%zu < %zu)", stream.size, expected);
    pinState.M1 = false;
    pinState.OUTEN = true;
    pinState.ENIN = false;
    pinState.M0 = false;
    pinState.PS = false;
    sendPins();
    sendValue(P::PERF_TPX, CMD_TPX_READSIZE, uint32_t(expected - 10), P::FLAG_O);
    sendValue(P::PERF_TPX, CMD_TPX_READOUT, uint32_t(cpc * kChipReadoutBits - 2), P::FLAG_O);
    size_t got = expected;
    int rc = cmdMgr->receiveRaw(stream.data, &got, 0.5, false);
    if (rc == 0)
        rc = judgeReadoutEnd(stream.data, got, expected, false, 1.0, 20);
    return endReadout(rc, got, expected, -1);
}

int Mpx2Dev::judgeReadoutEnd(const unsigned char* data, size_t got, size_t expected, bool logSurplus,
                             double drainSeconds, int drainReads)
{
    // The board ends a readout with its end packet (0x55, 0x01, ...): anything else in the
    // last nine bytes means more data follow.
    const auto endsCleanly = [](const unsigned char* end) { return end[0] == 0x55 || end[1] == 0x01; };
    if (got < 10 || endsCleanly(data + got - 9)) {
        // Bytes behind a readout that did end with it mean it may have been shifted by
        // another reply's bytes before it: the read fails (the link is marked, so that the
        // next exchange drops them).
        return got == expected ? cmdMgr->checkReplyEnd("Matrix") : 0;
    }
    if (logSurplus)
        logError(1, "Reading more data");
    // A readout that began with a packet (55 .. AA) and whose own end packet came nine bytes
    // late, with nothing behind it, was shifted by another board's packet; a board's surplus
    // has more behind it, and its data count.
    if (got == expected && data[0] == 0x55 && data[8] == 0xAA) {
        unsigned char tail[64];
        size_t n = 9;
        if (cmdMgr->receiveRaw(tail, &n, drainSeconds, false) == 0 && n == 9 && endsCleanly(tail)) {
            n = sizeof tail;
            if (cmdMgr->receiveRawAll(tail, &n) == 0 && n == 0) {
                cmdMgr->markOutOfStep();
                return cmdMgr->logError(-1, LL_ERR, "A packet that no command asked for came before the readout");
            }
        }
    }
    drain(drainSeconds, drainReads);
    return 0;
}

namespace {

// The parallel readout's de-interleave for S = 2 to 7 channels, 32 bytes of every channel at a
// time: the low lane of each input vector holds 16 bytes of the first 16 x S-byte window, the
// high lane those of the next window, so one in-lane shuffle per input vector and channel
// moves a channel's bytes into place for both halves. Returns the bytes done.
template <size_t S>
__attribute__((target("avx2"))) size_t deinterleaveAvx2(const unsigned char* source, size_t sourceSize, size_t length,
                                                         unsigned char* const* out)
{
    __m256i masks[S][S];
    for (size_t c = 0; c < S; ++c)
        for (size_t j = 0; j < S; ++j) {
            alignas(32) uint8_t m[32];
            for (size_t i = 0; i < 16; ++i) {
                const size_t at = c + i * S;
                m[i] = m[16 + i] = at / 16 == j ? uint8_t(at % 16) : 0x80;
            }
            masks[c][j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
        }
    constexpr size_t half = 16 * S;
    size_t k = 0;
    for (; k + 32 <= length && (k / 32 + 1) * 2 * half <= sourceSize; k += 32) {
        const unsigned char* from = source + (k / 32) * 2 * half;
        __m256i in[S];
        for (size_t j = 0; j < S; ++j)
            in[j] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(from + half + 16 * j),
                                        reinterpret_cast<const __m128i*>(from + 16 * j));
        for (size_t c = 0; c < S; ++c) {
            __m256i acc = _mm256_shuffle_epi8(in[0], masks[c][0]);
            for (size_t j = 1; j < S; ++j)
                acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(in[j], masks[c][j]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[c] + k), acc);
        }
    }
    return k;
}

// The same with four windows in the four lanes of a 512-bit vector, where the processor has
// the byte shuffles of AVX-512BW: each input vector is one 16-byte load broadcast and three
// merged into their lanes, and every shuffle serves four windows.
template <size_t S>
__attribute__((target("avx512bw"))) size_t deinterleaveAvx512(const unsigned char* source, size_t sourceSize,
                                                              size_t length, unsigned char* const* out)
{
    __m512i masks[S][S];
    for (size_t c = 0; c < S; ++c)
        for (size_t j = 0; j < S; ++j) {
            alignas(16) uint8_t m[16];
            for (size_t i = 0; i < 16; ++i) {
                const size_t at = c + i * S;
                m[i] = at / 16 == j ? uint8_t(at % 16) : 0x80;
            }
            masks[c][j] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
        }
    constexpr size_t window = 16 * S;
    size_t k = 0;
    for (; k + 64 <= length && (k / 64 + 1) * 4 * window <= sourceSize; k += 64) {
        const unsigned char* from = source + (k / 64) * 4 * window;
        __m512i in[S];
#pragma GCC unroll 8
        for (size_t j = 0; j < S; ++j) {
            const auto chunk = [&](size_t w) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + w * window + 16 * j));
            };
            __m512i v = _mm512_broadcast_i32x4(chunk(0));
            v = _mm512_mask_broadcast_i32x4(v, 0x00F0, chunk(1));
            v = _mm512_mask_broadcast_i32x4(v, 0x0F00, chunk(2));
            in[j] = _mm512_mask_broadcast_i32x4(v, 0xF000, chunk(3));
        }
#pragma GCC unroll 8
        for (size_t c = 0; c < S; ++c) {
            __m512i acc = _mm512_shuffle_epi8(in[0], masks[c][0]);
#pragma GCC unroll 8
            for (size_t j = 1; j < S; ++j)
                acc = _mm512_or_si512(acc, _mm512_shuffle_epi8(in[j], masks[c][j]));
            _mm512_storeu_si512(out[c] + k, acc);
        }
    }
    return k;
}

// For an odd channel count the 16 bytes a channel takes from a window sit at 16 distinct
// positions (S and 16 have no common factor), so the window's chunks are first merged by
// position (one bitwise select each) and then put in order by a single shuffle: S shuffles per
// window instead of S x S.
// Like the other variants its loops are unrolled, so that the S input vectors stay in
// registers (an array indexed inside a loop is kept in memory).
template <size_t S>
__attribute__((target("avx512bw"))) size_t deinterleaveAvx512Odd(const unsigned char* source, size_t sourceSize,
                                                                 size_t length, unsigned char* const* out)
{
    static_assert(S % 2 == 1, "positions are distinct only for an odd channel count");
    // Built once: short calls (a TDI row) would otherwise spend their time on the tables.
    struct Tables {
        alignas(64) uint8_t select[S][S][64] = {};
        alignas(64) uint8_t order[S][64] = {};
        Tables()
        {
            for (size_t c = 0; c < S; ++c)
                for (size_t i = 0; i < 16; ++i) {
                    const size_t at = c + i * S;
                    for (size_t l = 0; l < 4; ++l) {
                        select[c][at / 16][16 * l + at % 16] = 0xFF;
                        order[c][16 * l + i] = uint8_t(at % 16);
                    }
                }
        }
    };
    static const Tables tables;
    const auto& select = tables.select;
    const auto& order = tables.order;
    constexpr size_t window = 16 * S;
    size_t k = 0;
    for (; k + 64 <= length && (k / 64 + 1) * 4 * window <= sourceSize; k += 64) {
        const unsigned char* from = source + (k / 64) * 4 * window;
        __m512i in[S];
#pragma GCC unroll 8
        for (size_t j = 0; j < S; ++j) {
            const auto chunk = [&](size_t w) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + w * window + 16 * j));
            };
            __m512i v = _mm512_broadcast_i32x4(chunk(0));
            v = _mm512_mask_broadcast_i32x4(v, 0x00F0, chunk(1));
            v = _mm512_mask_broadcast_i32x4(v, 0x0F00, chunk(2));
            in[j] = _mm512_mask_broadcast_i32x4(v, 0xF000, chunk(3));
        }
#pragma GCC unroll 8
        for (size_t c = 0; c < S; ++c) {
            __m512i v = _mm512_and_si512(in[0], _mm512_load_si512(select[c][0]));
#pragma GCC unroll 8
            for (size_t j = 1; j < S; ++j)
                v = _mm512_ternarylogic_epi32(v, in[j], _mm512_load_si512(select[c][j]), 0xF8);
            _mm512_storeu_si512(out[c] + k, _mm512_shuffle_epi8(v, _mm512_load_si512(order[c])));
        }
    }
    return k;
}

// One row of a chip's matrix stream: 14 bit planes of 32 bytes, the most significant first;
// column x is bit x % 8 of plane byte 31 - x / 8.
constexpr size_t kPlanes = 14;
constexpr size_t kRowBytes = kPlanes * 32;
constexpr size_t kChipRows = 256;
// Rows separated and decoded per step of the parallel readout: a few kilobytes per channel,
// so that they are still in the first-level cache when they are decoded.
constexpr size_t kRowsAtOnce = 4;
static_assert(kChipRows * kRowBytes == MPX2_CHIP_STREAM_SIZE);

// The counts of all 16,384 counter codes as the codec converts them (taken from it, so both
// ways give the same values), and one spare entry: a 32-bit gather of the last code reads it.
struct CountTable {
    alignas(64) uint16_t counts[16384 + 2] = {};

    CountTable()
    {
        for (unsigned v = 0; v < 16384; ++v)
            counts[v] = uint16_t(v);
        convertCountsMpx2(counts, 16384, true);
    }
};

const uint16_t* countTable()
{
    static const CountTable table;
    return table.counts;
}

// rowCount rows into 256 values each: the counter codes, or their counts where counts is the
// table. 64 columns at a time with the shared plane accumulator (the row's eight bytes
// 8q .. 8q + 7 of every plane are columns 192 - 64q .. 255 - 64q), widened to 32-bit lanes in
// column order, looked up with two gathers per 32 values and narrowed on the store.
__attribute__((target("avx512f,avx512bw"))) void decodeRowsAvx512(const unsigned char* rows, size_t rowCount,
                                                                  uint16_t* values, const uint16_t* counts)
{
    using namespace bitplanes::x86;
    static const Mpx3Widen widen;
    for (size_t r = 0; r < rowCount; ++r) {
        const unsigned char* row = rows + r * kRowBytes;
        uint16_t* out = values + r * 256;
#pragma GCC unroll 4
        for (size_t q = 0; q < 4; ++q) {
            __m512i evenBits, oddBits;
            accumulate64<kPlanes>(row + 8 * q, 32, widen, evenBits, oddBits);
            __m512i wide[4];
            Mpx3Widen::widen(evenBits, oddBits, wide);
            uint16_t* at = out + 192 - 64 * q;
#pragma GCC unroll 4
            for (size_t i = 0; i < 4; ++i) {
                __m512i v = wide[i];
                // The masked forms: the plain ones start from an undefined register.
                if (counts)
                    v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), __mmask16(0xFFFF), v, counts, 2);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 16 * i),
                                    _mm512_maskz_cvtepi32_epi16(__mmask16(0xFFFF), v));
            }
        }
    }
}

} // namespace

void Mpx2Dev::deinterleave(const unsigned char* source, size_t sourceSize, size_t channels, size_t length,
                           unsigned char* const* out)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = __builtin_cpu_supports("avx512bw");
    size_t k = 0;
    if (length == 0)
        return;
    if (channels == 1) {
        std::memcpy(out[0], source, length);
        return;
    }
    if (avx512) {
        switch (channels) {
        case 2: k = deinterleaveAvx512<2>(source, sourceSize, length, out); break;
        case 3: k = deinterleaveAvx512Odd<3>(source, sourceSize, length, out); break;
        case 4: k = deinterleaveAvx512<4>(source, sourceSize, length, out); break;
        case 5: k = deinterleaveAvx512Odd<5>(source, sourceSize, length, out); break;
        case 6: k = deinterleaveAvx512<6>(source, sourceSize, length, out); break;
        case 7: k = deinterleaveAvx512Odd<7>(source, sourceSize, length, out); break;
        default: break;
        }
    } else if (avx2) {
        switch (channels) {
        case 2: k = deinterleaveAvx2<2>(source, sourceSize, length, out); break;
        case 3: k = deinterleaveAvx2<3>(source, sourceSize, length, out); break;
        case 4: k = deinterleaveAvx2<4>(source, sourceSize, length, out); break;
        case 5: k = deinterleaveAvx2<5>(source, sourceSize, length, out); break;
        case 6: k = deinterleaveAvx2<6>(source, sourceSize, length, out); break;
        case 7: k = deinterleaveAvx2<7>(source, sourceSize, length, out); break;
        default: break;
        }
    }
    for (; k < length; ++k)
        for (size_t c = 0; c < channels; ++c)
            out[c][k] = source[c + k * channels];
}

namespace {

// The parallel readout's channels separated into scratch as a whole, then decoded by the codec
// (codes, not converted). False when there is nothing to decode.
bool separateAndDecode(const unsigned char* source, size_t channels, size_t chipsPerChannel, uint16_t* matrix,
                       Buffer<unsigned char>& scratch)
{
    if (channels == 0 || channels > size_t(Mpx2Dev::kModules) || chipsPerChannel == 0)
        return false;
    // One scratch block per channel, each with a zero byte after its length bytes.
    const size_t length = chipsPerChannel * Mpx2Dev::kChipStream;
    const size_t stride = length + 1;
    scratch.resize(channels * stride);
    unsigned char* outs[Mpx2Dev::kModules];
    for (size_t c = 0; c < channels; ++c) {
        outs[c] = scratch.data + c * stride;
        outs[c][length] = 0;
    }
    Mpx2Dev::deinterleave(source, channels * length, channels, length, outs);
    const size_t perChannel = chipsPerChannel * Mpx2Dev::kChipPixels;
    for (size_t c = 0; c < channels; ++c)
        deserializeMpx2(outs[c] + 1, length, matrix + c * perChannel, perChannel, true);
    return true;
}

// Decoded counter codes to counts: one load from the table per value (the codec's conversion
// also checks for values beyond 14 bits, which a decoded stream cannot hold).
void countsOfCodes(uint16_t* values, size_t count)
{
    const uint16_t* counts = countTable();
    for (size_t i = 0; i < count; ++i)
        values[i] = counts[values[i] & 0x3FFF];
}

} // namespace

void Mpx2Dev::decodeParallelPlain(const unsigned char* source, size_t channels, size_t chipsPerChannel,
                                  uint16_t* matrix, bool convert, Buffer<unsigned char>& scratch)
{
    if (separateAndDecode(source, channels, chipsPerChannel, matrix, scratch) && convert)
        convertCountsMpx2(matrix, channels * chipsPerChannel * kChipPixels, true);
}

void Mpx2Dev::decodeParallel(const unsigned char* source, size_t channels, size_t chipsPerChannel, uint16_t* matrix,
                             bool convert, Buffer<unsigned char>& scratch)
{
    if (channels == 0 || channels > size_t(kModules))
        return;
    if (!bitplanes::avx512()) {
        if (separateAndDecode(source, channels, chipsPerChannel, matrix, scratch) && convert)
            countsOfCodes(matrix, channels * chipsPerChannel * kChipPixels);
        return;
    }
    const uint16_t* counts = convert ? countTable() : nullptr;
    alignas(64) unsigned char rows[kModules][kRowsAtOnce * kRowBytes];
    unsigned char* outs[kModules];
    const unsigned char* from[kModules];
    for (size_t c = 0; c < channels; ++c)
        from[c] = outs[c] = rows[c];
    const size_t length = chipsPerChannel * kChipStream;
    for (size_t i = 0; i < chipsPerChannel; ++i)
        for (size_t r = 0; r < kChipRows; r += kRowsAtOnce) {
            // Each channel holds a leading byte, one byte per chip, then the chips' blocks.
            const size_t at = 1 + chipsPerChannel + i * MPX2_CHIP_BLOCK_SIZE + r * kRowBytes;
            if (channels == 1)
                from[0] = source + at;
            else
                deinterleave(source + at * channels, (length - at) * channels, channels, kRowsAtOnce * kRowBytes, outs);
            for (size_t c = 0; c < channels; ++c)
                decodeRowsAvx512(from[c], kRowsAtOnce, matrix + (c * chipsPerChannel + i) * kChipPixels + r * 256,
                                 counts);
        }
}

void Mpx2Dev::decodeSerialPlain(const unsigned char* blocks, size_t chips, uint16_t* matrix, bool convert)
{
    for (size_t c = 0; c < chips; ++c)
        deserializeSingleMpx2Fast(blocks + c * MPX2_CHIP_BLOCK_SIZE, matrix + c * kChipPixels);
    if (convert)
        convertCountsMpx2(matrix, chips * kChipPixels, true);
}

void Mpx2Dev::decodeSerial(const unsigned char* blocks, size_t chips, uint16_t* matrix, bool convert)
{
    if (!bitplanes::avx512()) {
        for (size_t c = 0; c < chips; ++c)
            deserializeSingleMpx2Fast(blocks + c * MPX2_CHIP_BLOCK_SIZE, matrix + c * kChipPixels);
        if (convert)
            countsOfCodes(matrix, chips * kChipPixels);
        return;
    }
    const uint16_t* counts = convert ? countTable() : nullptr;
    for (size_t c = 0; c < chips; ++c)
        decodeRowsAvx512(blocks + c * MPX2_CHIP_BLOCK_SIZE, kChipRows, matrix + c * kChipPixels, counts);
}

int Mpx2Dev::getConvertedMatrix(uint16_t* matrix, size_t size, bool convert, bool fromSecondBuffer)
{
    if (!matrix)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    const size_t needed = size_t(chips) * kChipPixels;
    if (size < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid size for matrix (%zu < %zu)", size, needed);
    const Buffer<unsigned char>& source = fromSecondBuffer ? secondStream : stream;
    // Values that no chip stream fills are zeros (converted like the others).
    const uint16_t blank = convert ? countTable()[0] : 0;
    size_t decoded = 0;
    if (!readParallelFlag) {
        size_t offset = 0;
        for (int m = 0; m < kModules; ++m) {
            const size_t n = size_t(moduleChips[m]);
            if (modules[m] <= 0 || n == 0)
                continue;
            const size_t length = n * kChipStream + 8;
            if (offset + 1 + length > source.size)
                break;
            // A serial chain answers with one leading byte per chip before the blocks.
            decodeSerial(source.data + offset + 1 + n, n, matrix + decoded, convert);
            decoded += n * kChipPixels;
            offset += n * kChipStream + 8;
        }
    } else if (modulesPresent > 0) {
        const size_t channels = size_t(modulesPresent);
        const size_t cpc = size_t(chips) / channels;
        if (channels * cpc * kChipStream <= source.size) {
            decodeParallel(source.data, channels, cpc, matrix, convert, channelScratch);
            decoded = channels * cpc * kChipPixels;
        }
    }
    std::fill(matrix + decoded, matrix + size, blank);
    return 0;
}

int Mpx2Dev::readMatrix(uint16_t* values, size_t count, bool convert)
{
    if (const int rc = checkMatrixArgs(values, count))
        return rc;
    const size_t needed = size_t(chips) * kChipPixels;
    if (running) {
        copyMatrixStreamToSecondBuffer();
        frameTaken.set();
        return getConvertedMatrix(values, needed, convert, true);
    }
    frameTaken.set();
    {
        BothLocks hold(*this);
        if (int rc = readMatrixFromDevice())
            return rc;
    }
    return getConvertedMatrix(values, needed, convert, false);
}

int Mpx2Dev::eraseMatrix()
{
    if (!ready())
        return logError(1, "%s", kNoChip);
    SyncHold hold(devLock);
    logFunction("Erase matrix");
    readMatrixFromDevice();
    return 0;
}

} // namespace HwBrennor
