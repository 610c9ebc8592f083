// What the Timepix2 device does with read frames and with the chips beyond configuration:
// the split of the pixel words into the mode's quantities, integral frames, the energy
// calibration with per-pixel matrices, the served frames, test pulses with the search for the
// test-pulse DAC value, and the digital test of the pixel matrix.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include "dacs/tpx2dacs.h"
#include "datamgr.h"
#include "devices/abctenergy.h"
#include "devices/countedpixels.h"
#include "devices/devtpx2.h"
#include "devices/servedframes.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

// The four quantities a pixel word holds by the operation mode with bit 3 cleared.
enum class WordSplit { None, Tot10Toa18, Tot14Toa14, Tot10Cnt4 };

// Only the low three bits choose the split, so modes 1 and 9 both give Tot14Toa14. Low-bit values
// 3 to 7 give None, which leaves the frame unsplit.
WordSplit splitOf(uint8_t mode)
{
    switch (mode & 7u) {
    case 0:
        return WordSplit::Tot10Toa18;
    case 1:
        return WordSplit::Tot14Toa14;
    case 2:
        return WordSplit::Tot10Cnt4;
    default:
        return WordSplit::None;
    }
}

// The low bits of each word to energy, the rest to high. The three arrays never overlap (two
// are fresh sub-frames); blocks of a fixed length let the compiler handle a block's words
// with a few vector instructions.
template <int Bits, typename High>
void splitWords(const uint32_t* __restrict words, int16_t* __restrict energy, High* __restrict high, uint64_t count)
{
    // With Bits = 10 the mask is 1023, so the word 3077 (3 * 1024 + 5) gives energy 5 and high 3.
    // Even the 14-bit mask, 16383, fits a positive int16_t, so the energy never turns negative.
    constexpr uint32_t mask = (1u << Bits) - 1u;
    constexpr uint64_t BLOCK = 32;
    uint64_t i = 0;
    for (; i + BLOCK <= count; i += BLOCK) {
        for (uint64_t k = 0; k < BLOCK; ++k) {
            const uint32_t w = words[i + k];
            energy[i + k] = static_cast<int16_t>(w & mask);
            high[i + k] = static_cast<High>(w >> Bits);
        }
    }
    // The words left after the last full block: for count = 70 the blocks cover 0 to 63 and this
    // loop covers 64 to 69.
    for (; i < count; ++i) {
        const uint32_t w = words[i];
        energy[i] = static_cast<int16_t>(w & mask);
        high[i] = static_cast<High>(w >> Bits);
    }
}

// Gives a fresh sub-frame its type and shape without clearing its pixels (the split writes
// every one right after); 0, or the frame's code.
int shapeSubFrame(IMpxFrame* sub, uint32_t width, uint32_t height, uint8_t type)
{
    // Taking null here lets createSubFrames pass the result of addSubFrame on without a check of
    // its own.
    if (!sub)
        return ZV_ERR_NO_MEMORY;
    int rc = sub->setFrameType(type);
    if (rc == 0)
        rc = sub->resize(width, height);
    // Type and size are read back because the split then writes width * height values through raw
    // pointers without a bounds check. The product is formed in 64 bits so that it cannot wrap.
    if (rc == 0 && (sub->frameType() != type || sub->size() != uint64_t(width) * height))
        rc = ZV_ERR_NO_MEMORY;
    return rc;
}

// Compared with (opMode | 8u), so that two modes differing only in bit 3 are treated alike.
constexpr uint8_t OPM_ITOT14 = ZV_TPX2_OPM_CONT_ITOT14;
// Both the start value of the fine DAC search and its first step.
constexpr uint32_t TP_FINE_RANGE = 1023;

// The order must match the matrices arrays in loadCalibFromSettings and saveCalibToSettings, where
// one index picks both the key and the matrix.
const char* const CALIB_KEYS[4] = {"caliba", "calibb", "calibc", "calibt"};

} // namespace

// ---------------------------------------------------------------------------------------
// Read frames

int DevTpx2::adjustReadFrame(IMpxFrame* frame)
{
    // The split has to come first: calibrateFrame looks for the Energy sub-frame, and on a frame
    // with no sub-frames it would decide by the operation mode alone.
    int result = createSubFrames(frame);
    if (result != 0)
        return result;
    if (calibrationReady())
        return calibrateFrame(frame);
    return 0;
}

int DevTpx2::createSubFrames(IMpxFrame* frame)
{
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    const WordSplit split = splitOf(opMode);
    // A frame split already (one served again) keeps the sub-frames it has.
    if (split == WordSplit::None || frame->subFrameCount() > 0)
        return 0;
    if (frame->frameType() != ZV_FRAMETYPE_U32)
        return logError(ZV_ERR_INVALID_ARG, "Cannot split frame: its pixels are not 32-bit words (type %d).",
                        static_cast<int>(frame->frameType()));
    const uint32_t width = frame->width();
    const uint32_t height = frame->height();
    const uint64_t count = frame->size();
    // An empty frame may have no pixel pointer; it still gets its two sub-frames, with no pixels
    // in them.
    const uint32_t* words = count ? frame->dataU32() : nullptr;
    if (count && !words)
        return logError(ZV_ERR_INVALID_ARG, "Cannot split frame: no pixel data.");

    // An 18-bit ToA reaches 262143 and needs 32 bits, while a 14-bit ToA (up to 16383) and a 4-bit
    // count fit 16 bits.
    const uint8_t secondType = split == WordSplit::Tot10Toa18 ? ZV_FRAMETYPE_U32 : ZV_FRAMETYPE_I16;
    // calibrateFrame finds this sub-frame by its name; under another name, split frames would pass
    // through uncalibrated and without an error.
    IMpxFrame* energy = frame->addSubFrame("Energy");
    IMpxFrame* second = frame->addSubFrame(split == WordSplit::Tot10Cnt4 ? "Counts" : "Time");
    if (shapeSubFrame(energy, width, height, ZV_FRAMETYPE_I16) != 0 ||
        shapeSubFrame(second, width, height, secondType) != 0) {
        // No half-made quantities stay behind (the frame had none before).
        frame->removeAllSubFrames();
        return logError(ZV_ERR_NO_MEMORY, "Cannot create the sub-frames of a %u x %u frame.", width, height);
    }
    if (!count)
        return 0;
    int16_t* e = energy->dataI16();
    switch (split) {
    case WordSplit::Tot10Toa18:
        splitWords<10>(words, e, second->dataU32(), count);
        break;
    case WordSplit::Tot14Toa14:
        splitWords<14>(words, e, second->dataI16(), count);
        break;
    case WordSplit::Tot10Cnt4:
        splitWords<10>(words, e, second->dataI16(), count);
        break;
    case WordSplit::None:
        break;
    }
    return 0;
}

IMpxFrame* DevTpx2::createIntegralFrame(IMpxFrame* frame)
{
    if (!frame || !dataMgr)
        return nullptr;
    // In this mode calibrateFrame turns the frame itself into doubles, so the sum needs doubles
    // too. For split frames the sums are kept in sub-frames, which addToIntegralFrame creates with
    // the types of the first frame's parts.
    const bool energy = (opMode | 8u) == OPM_ITOT14 && usingCalibration;
    return dataMgr->createFrame(frame->width(), frame->height(), energy ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U32);
}

int DevTpx2::addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame)
{
    if (!integral || !frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    int result = 0;
    if (frame->subFrameCount() == 0) {
        result = addSaturating(integral, frame);
    } else {
        PtrList<IMpxFrame*> parts;
        frame->subFrameList(&parts);
        // The sums are laid out from the first split frame added, in the order of its parts, so a
        // calibrated Energy part gets a sum of type double.
        if (integral->subFrameCount() == 0) {
            for (uint32_t i = 0; i < parts.size(); ++i) {
                IMpxFrame* sum = integral->addSubFrame(parts.get(i)->frameName().c_str());
                if (!sum || sum->init(integral->width(), integral->height(), parts.get(i)->frameType()) != 0) {
                    // The next frame tries again from none.
                    integral->removeAllSubFrames();
                    return logError(ZV_ERR_NO_MEMORY, "Cannot create the sub-frames of the integral frame.");
                }
            }
        }
        PtrList<IMpxFrame*> sums;
        integral->subFrameList(&sums);
        // Parts and sums are paired by position, not by name, so later frames must hold their
        // quantities in the same order as the first one.
        for (uint32_t i = 0; i < parts.size() && i < sums.size(); ++i) {
            int added = addSaturating(sums.get(i), parts.get(i));
            // The first error is the one returned, but the remaining quantities are still added.
            if (added != 0 && result == 0)
                result = added;
        }
    }
    // The exposure time grows even when adding the pixels returned an error.
    integral->setAcqTime(integral->acqTime() + frame->acqTime());
    return result;
}

// ---------------------------------------------------------------------------------------
// Energy calibration

bool DevTpx2::hasCalibration() { return calibA.size && calibB.size && calibC.size && calibT.size; }

// hasCalibration tells whether the matrices exist; this also asks whether they are to be applied.
bool DevTpx2::calibrationReady() const { return usingCalibration && calibA.size && calibB.size && calibC.size && calibT.size; }

// The four matrices are sized and released together, because setCalibrationDataAbct looks at
// calibA alone to decide whether to allocate them. The usingCalibration flag keeps its value, so
// matrices set later apply at once if it was on.
void DevTpx2::clearCalibration()
{
    calibA.release();
    calibB.release();
    calibC.release();
    calibT.release();
}

int DevTpx2::useCalibration(bool use)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // This holds for switching off as well: without matrices, use = false also returns
    // ZV_ERR_INVALID_ARG.
    if (!hasCalibration())
        return logError(ZV_ERR_INVALID_ARG, "No calibration loaded.");
    usingCalibration = use;
    return 0;
}

// Works in place: picks the pixels that hold ToT, notes which of them counted, changes their type
// to double and replaces the noted ones by energies. Frames without a ToT quantity return 0
// unchanged.
int DevTpx2::calibrateFrame(IMpxFrame* frame)
{
    if (hardwareReleased())
        return logRemovedError();
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    IMpxFrame* target = nullptr;
    if (frame->subFrameCount() > 0) {
        PtrList<IMpxFrame*> parts;
        frame->subFrameList(&parts);
        for (uint32_t i = 0; i < parts.size() && !target; ++i)
            if (parts.get(i)->frameName() == "Energy")
                target = parts.get(i);
        if (!target)
            return 0;
    } else {
        // An unsplit frame holds ToT only in this mode; in the others its pixels are left as they
        // are.
        if ((opMode | 8u) != OPM_ITOT14)
            return 0;
        target = frame;
    }
    // Checked before the conversion, so that a refused frame keeps its values and type.
    if (!hasCalibration())
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot calibrate frame, no calibration matrices set.");
    // Written as a negated comparison so that NaN is refused along with zero and negative clocks.
    // An infinite clock would make the scale 0 and is refused by the second test.
    if (!(totClockMHz > 0.0) || !std::isfinite(totClockMHz))
        return logError(ZV_ERR_INVALID_ARG, "Cannot calibrate frame, invalid ToT clock (%f).", totClockMHz);
    // Kept per thread: frames are calibrated one after another on the acquisition thread.
    thread_local CountedBits counted;
    // The type is noted and integer pixels are marked before setFrameType, since afterwards the
    // integers are gone. Pixels of other types are marked from the converted doubles further down.
    const uint8_t sourceType = target->frameType();
    const uint64_t count = target->size();
    if (sourceType == ZV_FRAMETYPE_I16 && count)
        markCounted(target->dataI16(), count, counted);
    else if (sourceType == ZV_FRAMETYPE_U32 && count)
        markCounted(target->dataU32(), count, counted);
    int converted = target->setFrameType(ZV_FRAMETYPE_DOUBLE);
    if (converted != 0)
        return converted;
    double* values = count ? target->dataDouble() : nullptr;
    // The marks outlive the call because they are thread_local; left from an earlier frame, they
    // would send the loop below through a null pointer.
    if (!values)
        counted.clear();
    else if (sourceType != ZV_FRAMETYPE_I16 && sourceType != ZV_FRAMETYPE_U32)
        markCounted(values, count, counted);
    // The matrices lie chip after chip, while a frame of several chips is indexed by image
    // position. The table translates: if map[5] is 70, pixel 5 is calibrated with a[70], b[70],
    // c[70] and t[70]. A single chip needs no table.
    const unsigned* map = chipCnt >= 2 ? chipsLayout.indexTable() : nullptr;
    const uint64_t mapSize = map ? chipsLayout.indexTableSize() : 0;
    // The smallest of the four sizes, so that one comparison per pixel covers the reads from all
    // four matrices.
    uint64_t limit = calibA.size;
    for (uint64_t size : {calibB.size, calibC.size, calibT.size})
        limit = size < limit ? size : limit;
    // Brings the ToT counts to the reference clock the coefficients are applied at. With a
    // reference of 40 MHz and a ToT clock of 20 MHz the scale is 2, and a count of 100 enters the
    // formula as 200.
    const double scale = referenceClockMHz / totClockMHz;
    // Held apart from the device, so that the stores to the pixels do not make the compiler
    // read the matrices' places again for every pixel.
    const double* const a = calibA.data;
    const double* const b = calibB.data;
    const double* const c = calibC.data;
    const double* const t = calibT.data;
    // Pixels whose matrix position lies outside the map or the matrices keep their value.
    forEachCounted(counted, [&](uint64_t i) {
        uint64_t k = i;
        if (map) {
            if (i >= mapSize)
                return;
            k = map[i];
        }
        if (k < limit)
            values[i] = abctEnergy(values[i] * scale, a[k], b[k], c[k], t[k]);
    });
    // The mark goes on the frame itself, also when only its Energy sub-frame was converted.
    uint8_t one = 1;
    frame->addMetaData("Calibrated", "Frame calibrated", 1, &one, 1);
    return 0;
}

int DevTpx2::checkCalibChip(int chip)
{
    // The sign is tested before the cast, which would turn -1 into a huge index. The last test
    // asks for the chip's whole block: with pixels for two chips, index 1 needs exactly all of
    // them and passes, index 2 does not.
    if (chip < 0 || static_cast<uint32_t>(chip) >= chipCnt ||
        (static_cast<uint64_t>(chip) + 1) * TPX2_CHIP_PIXELS > pixelCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d, chipCount: %d)", chip, static_cast<int>(chipCnt));
    return 0;
}

// Each array must hold TPX2_CHIP_PIXELS values, which are copied. Setting matrices does not switch
// calibration on; useCalibration does.
int DevTpx2::setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c, const double* t)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!a || !b || !c || !t)
        return logError(ZV_ERR_INVALID_ARG, "Calibration matrixes cannot be NULL.");
    if (int rc = checkCalibChip(chip))
        return rc;
    // The first chip set allocates the matrices for the whole device, zeroed so that chips not set
    // yet hold defined values. Later calls replace only their own chip's block. hasCalibration is
    // therefore true from the first chip on.
    if (!calibA.size) {
        for (Buffer<double>* m : {&calibA, &calibB, &calibC, &calibT}) {
            m->resize(pixelCnt);
            std::fill(m->data, m->data + m->size, 0.0);
        }
    }
    const size_t offset = static_cast<size_t>(chip) * TPX2_CHIP_PIXELS;
    std::copy(a, a + TPX2_CHIP_PIXELS, calibA.data + offset);
    std::copy(b, b + TPX2_CHIP_PIXELS, calibB.data + offset);
    std::copy(c, c + TPX2_CHIP_PIXELS, calibC.data + offset);
    std::copy(t, t + TPX2_CHIP_PIXELS, calibT.data + offset);
    return 0;
}

// The output arrays need room for TPX2_CHIP_PIXELS values each and are written only once all
// checks have passed.
int DevTpx2::calibrationDataAbct(int chip, double* a, double* b, double* c, double* t)
{
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    if (!a || !b || !c || !t)
        return logError(ZV_ERR_INVALID_ARG, "Calibration matrices cannot be NULL.");
    if (!hasCalibration())
        return logError(ZV_ERR_INVALID_ARG, "No calibration loaded.");
    if (int rc = checkCalibChip(chip))
        return rc;
    const size_t offset = static_cast<size_t>(chip) * TPX2_CHIP_PIXELS;
    std::copy_n(calibA.data + offset, TPX2_CHIP_PIXELS, a);
    std::copy_n(calibB.data + offset, TPX2_CHIP_PIXELS, b);
    std::copy_n(calibC.data + offset, TPX2_CHIP_PIXELS, c);
    std::copy_n(calibT.data + offset, TPX2_CHIP_PIXELS, t);
    return 0;
}

int DevTpx2::loadCalibFromSettings(ISettings* settings)
{
    // The first chip's "caliba" item stands for the whole set: without it the load succeeds and
    // the present matrices stay as they were.
    if (chipIds.empty() || !settings->itemExists(chipIds[0].c_str(), "caliba"))
        return 0;
    const size_t chips = chipIds.size();
    const uint64_t perChip = pixelCnt / chips;
    const uint64_t bytes = perChip * sizeof(double);
    Buffer<double>* matrices[4] = {&calibA, &calibB, &calibC, &calibT};
    for (Buffer<double>* m : matrices) {
        m->resize(pixelCnt);
        std::fill(m->data, m->data + m->size, 0.0);
    }
    for (size_t chip = 0; chip < chips; ++chip) {
        const char* section = chipIds[chip].c_str();
        for (int k = 0; k < 4; ++k) {
            // Goes in as the room in bytes and is compared afterwards as the item's length, so it
            // has to be set again for each item.
            uint64_t size = bytes;
            int rc = settings->getBuffer(section, CALIB_KEYS[k], matrices[k]->data + chip * perChip, &size);
            if (rc == 0 && size != bytes) {
                // A shorter item would leave the rest of the chip's matrix at 0.
                rc = logError(ZV_ERR_BUFFER_SMALL,
                              "Cannot load calibration matrices: item %s of %s holds %llu bytes, not %llu",
                              CALIB_KEYS[k], section, static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(bytes));
            } else if (rc != 0 && rc != ZV_ERR_METADATA_NOT_FOUND) {
                logError(rc, "Cannot load calibration matrices: %s", settings->getLastError());
            }
            // A missing item ends the load too, only without a log entry. Dropping all four
            // matrices keeps a partly loaded calibration from being applied.
            if (rc != 0) {
                clearCalibration();
                return rc;
            }
        }
    }
    return 0;
}

int DevTpx2::saveCalibToSettings(ISettings* settings)
{
    if (!hasCalibration() || chipIds.empty())
        return 0;
    const size_t chips = chipIds.size();
    const uint64_t perChip = pixelCnt / chips;
    const Buffer<double>* matrices[4] = {&calibA, &calibB, &calibC, &calibT};
    for (size_t chip = 0; chip < chips; ++chip) {
        for (int k = 0; k < 4; ++k) {
            // A matrix too short to cover this chip is skipped, so the save never reads past its
            // end.
            if (matrices[k]->size < (chip + 1) * perChip)
                continue;
            int rc = settings->setBuffer(chipIds[chip].c_str(), CALIB_KEYS[k], matrices[k]->data + chip * perChip,
                                         perChip * sizeof(double));
            if (rc != 0)
                return logError(rc, "Cannot save calibration matrices: %s", settings->getLastError());
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Served frames

uint32_t DevTpx2::acqFrameCount()
{
    DataLockHold hold(*this);
    return servedAcqFrameCount();
}

// Both callers hold the data lock around this. The code from calibrateFrame is not passed on: a
// frame it refuses is served with the values it has.
IMpxFrame* DevTpx2::clientFrame(IData* data, uint32_t index)
{
    IMpxFrame* frame = data->asIMpxFrame(index);
    if (!frame)
        return nullptr;
    frame->setDevice(idev());
    if (calibrationReady())
        calibrateFrame(frame);
    return frame;
}

IMpxFrame* DevTpx2::acqFrameRefInc(uint32_t index)
{
    DataLockHold hold(*this);
    return servedFrameRefInc(acqData, index, [this](IData* data, uint32_t at) { return clientFrame(data, at); });
}

IMpxFrame* DevTpx2::lastAcqFrameRefInc()
{
    DataLockHold hold(*this);
    return lastServedFrameRefInc(acqData, [this](IData* data, uint32_t at) { return clientFrame(data, at); });
}

void DevTpx2::deleteAcqData()
{
    // Waits without a time limit, as a void method could not report that the lock was not
    // obtained.
    devMutex.lock(ZV_TIMEOUT_INFINITE);
    DevMpx::deleteAcqData();
    devMutex.unlock();
}

// ---------------------------------------------------------------------------------------
// Test pulses

int DevTpx2::testPulseLimits(uint32_t* maxPulseCount, double* maxHeight, double* maxPeriod)
{
    if (hardwareReleased())
        return logRemovedError();
    if (maxPulseCount)
        *maxPulseCount = tpx2Info.maxPulseCount;
    if (maxHeight)
        *maxHeight = tpx2Info.maxHeight;
    if (maxPeriod)
        *maxPeriod = tpx2Info.maxPeriod;
    return 0;
}

// A halving search that measures the DAC output after each move. It relies on the reading rising
// with the DAC value. On success the DAC is left at the best value seen and *target is replaced by
// the reading there; on an error *target is unchanged and the DAC stays wherever the search had
// got to.
int DevTpx2::findOptimalDAC(uint32_t dac, uint32_t chip, uint32_t range, double* target)
{
    BusyHold busy(*this);
    if (busy.result())
        return busy.result();
    if (!target)
        return logError(ZV_ERR_INVALID_ARG, "Target value cannot be NULL.");
    if (!dacSet)
        return logError(ZV_ERR_NOT_SUPPORTED, "The device has no DAC set yet.");
    const double wanted = *target;
    const int top = dacSet->maxValue(dac);
    const int chipIndex = static_cast<int>(chip);
    int value = static_cast<int>(range);
    int rc = dacSet->setDac(dac, chipIndex, value);
    if (rc != 0)
        return rc;

    // The closest reading seen and the value that gave it; the search ends on that value.
    double bestDiff = std::numeric_limits<double>::infinity();
    int bestValue = value;
    double bestReading = 0.0;
    double reading = 0.0;
    auto consider = [&](int at) {
        const double diff = std::fabs(reading - wanted);
        // Strictly smaller, so of two equally close readings the earlier one stays.
        if (diff < bestDiff) {
            bestDiff = diff;
            bestValue = at;
            bestReading = reading;
        }
    };

    // The range is both start value and first step. With 1023, a reading that is too high moves to
    // 1023 - 511 = 512; if that is too low, the next value is 512 + 255 = 767.
    uint32_t step = range;
    while (step >= 2) {
        rc = analogDac(dac, chip, &reading, true);
        if (rc != 0)
            return rc;
        consider(value);
        const uint32_t half = step / 2;
        // A step of 2 or 3 halves to 1, the finest move, so the pass that makes it is the last.
        const bool lastPass = step <= 3;
        const int next = reading > wanted ? value - static_cast<int>(half) : value + static_cast<int>(half);
        // Reaching past the DAC's range is where the search stops, not a failure.
        if (next > top || next < 0)
            break;
        rc = dacSet->setDac(dac, chipIndex, next);
        if (rc != 0)
            return rc;
        value = next;
        step = half;
        if (lastPass)
            break;
    }
    // The last move inside the loop has not been measured yet. This is also the only reading when
    // the range is below 2 and the loop never runs.
    rc = analogDac(dac, chip, &reading, true);
    if (rc != 0)
        return rc;
    consider(value);
    // The search can end beside a closer value it passed earlier, so the DAC is set back to that
    // one.
    if (bestValue != value) {
        rc = dacSet->setDac(dac, chipIndex, bestValue);
        if (rc != 0)
            return rc;
    }
    *target = bestReading;
    return 0;
}

int DevTpx2::optimizeTpDac(double height)
{
    // The coarse DAC is fixed first because the fine search measures with it in place. Note the
    // argument order: setDac takes the chip first, findOptimalDAC the DAC. The reading reached is
    // written to the local copy of height and ends there.
    int rc = setDac(0, ZV_TPX2_TPCOARSE, 0, true);
    if (rc != 0)
        return rc;
    return findOptimalDAC(ZV_TPX2_TPFINE, 0, TP_FINE_RANGE, &height);
}

// Takes no Guard itself; its two callers, the overload below and doTpAcquisition, take one first.
// The test-pulse DACs are set on each call, before the pulses go out.
int DevTpx2::sendTestPulses(const _Tpx2TpParams* params)
{
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Test pulse parameters cannot be NULL.");
    int rc = optimizeTpDac(params->height);
    // The caller gets ZV_ERR_HW_FAILED whatever stopped the search; the original code appears only
    // in the log message.
    if (rc != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not send test pulses (rc=%d)", rc);
    if (hwTpx2->sendTestPulses(params->count, params->period, params->digital) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not send test pulses: %s", hwLastError().c_str());
    return 0;
}

int DevTpx2::sendTestPulses(uint32_t count, double period, double pulseHeight, bool digital)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // The values are matched to the fields by position; the false is manualTpBits, which
    // sendTestPulses does not read.
    const _Tpx2TpParams params{count, period, pulseHeight, false, digital};
    return sendTestPulses(&params);
}

int DevTpx2::doTpAcquisition(const void* specific)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // The pointer must refer to a _Tpx2TpParams: only null can be detected here, not another type.
    const auto* params = static_cast<const _Tpx2TpParams*>(specific);
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "For test pulse acquisition, acqSpecPars cannot be null");
    return runTestPulseAcquisition(params->manualTpBits, [&] { return sendTestPulses(params); });
}

int DevTpx2::doSimpleTestPulseAcquisition(uint32_t acqCount, uint32_t spacing, uint32_t tpCount, double period,
                                          double pulseHeight, bool digital, uint32_t fileFlags, const char* fileName)
{
    const _Tpx2TpParams tp{tpCount, period, pulseHeight, false, digital};
    return doSimpleTestPulseRequest(acqCount, spacing, fileFlags, fileName, &tp);
}

// ---------------------------------------------------------------------------------------
// Digital test

int DevTpx2::doDigitalTest(unsigned* okCount, unsigned* failedCount, IMpxFrame** frame)
{
    BusyHold busy(*this);
    if (busy.result())
        return busy.result();
    // Taken before the first change, since setOperationMode and the masking write below overwrite
    // both.
    const uint8_t savedMode = opMode;
    const uint8_t savedMasking = config.analogMasking;
    const size_t count = pixelCnt;
    std::vector<uint8_t> cfgWritten(count), cfgRead(count);
    std::vector<uint32_t> written(count), read(count);

    int rc = setOperationMode(0);
    if (rc == 0) {
        config.analogMasking = 0;
        rc = sendConfig();
        if (rc != 0)
            rc = logError(rc, "Cannot write chip configuration (%s)", hwLastError().c_str());
    }
    if (rc == 0) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        // Configuration bytes run from 0 to 126, the remainders of 127.
        for (uint8_t& byte : cfgWritten)
            byte = static_cast<uint8_t>(std::rand() % 127);
        if (hwTpx2->setPixelCfg(cfgWritten.data(), count) != 0)
            rc = logError(ZV_ERR_HW_FAILED, "Could not write pixel configuration: %s", hwLastError().c_str());
        else if (hwTpx2->readPixelCfg(cfgRead.data(), count) != 0)
            rc = logError(ZV_ERR_HW_FAILED, "Could not read pixel configuration: %s", hwLastError().c_str());
    }
    if (rc == 0) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        for (uint32_t& word : written) {
            // Four draws fill four separate fields: bits 0-9, 10-19, 20-23 and 24-27. Draws of 5,
            // 3, 2 and 1 give 5 + 3072 + 2097152 + 16777216 = 18877445. Bits 28 to 31 stay 0.
            const uint32_t r1 = static_cast<uint32_t>(std::rand());
            const uint32_t r2 = static_cast<uint32_t>(std::rand());
            const uint32_t r3 = static_cast<uint32_t>(std::rand());
            const uint32_t r4 = static_cast<uint32_t>(std::rand());
            word = (r1 % 1023) | (r2 % 1023) << 10 | (r3 % 15) << 20 | (r4 % 15) << 24;
        }
        // writeMatrix gets a copy, so the words compared later stay as generated even if the call
        // changes its buffer.
        std::vector<uint32_t> sent(written);
        if (hwTpx2->writeMatrix(sent.data(), count) != 0)
            rc = logError(ZV_ERR_HW_FAILED, "Could not write matrix: %s", hwLastError().c_str());
        else if (hwTpx2->readMatrix(read.data(), count, false) != 0)
            rc = logError(ZV_ERR_READ_DATA, "Coud not read matrix: %s", hwLastError().c_str());
    }

    if (rc == 0) {
        IMpxFrame* result = dataMgr ? dataMgr->createDeviceFrame(mpxView()) : nullptr;
        uint32_t* pixels = result ? result->dataU32() : nullptr;
        // Without a frame or its pixels this is 0, so the loop below still counts but draws
        // nothing.
        const uint64_t frameSize = pixels ? result->size() : 0;
        unsigned good = 0;
        unsigned bad = 0;
        for (size_t i = 0; i < count; ++i) {
            // A pixel passes only if both its matrix word and its configuration byte came back
            // unchanged; in the frame 0 means passed and 1 failed.
            const bool ok = read[i] == written[i] && cfgRead[i] == cfgWritten[i];
            if (i < frameSize)
                pixels[i] = ok ? 0 : 1;
            ok ? ++good : ++bad;
        }
        // The loop filled the frame in chip order, so it is rearranged only after the last pixel
        // is written.
        if (result && chipCnt >= 2)
            result->convertFromChipByChip();
        if (okCount)
            *okCount = good;
        if (failedCount)
            *failedCount = bad;
        // The caller takes over the frame, which may be null even though the test ran; if nobody
        // asked for it, it is destroyed here. When an earlier step failed, none of the three
        // outputs is written.
        if (frame)
            *frame = result;
        else if (result)
            result->destroy();
    }

    // The test patterns replaced the chips' configuration, mode and masking: put them back
    // whatever ended the test.
    int restored = refreshPixelCfg();
    // All three restoring steps run before a code is looked at, so one that fails does not keep
    // the others from being tried. The masking is only a field until sendConfig takes it to the
    // chips.
    int modeRestored = setOperationMode(savedMode);
    config.analogMasking = savedMasking;
    int maskingRestored = sendConfig();
    // The test's own error takes precedence, then the restoring errors in the order of their
    // steps.
    if (rc != 0)
        return rc;
    if (restored != 0)
        return restored;
    if (modeRestored != 0)
        return modeRestored;
    if (maskingRestored != 0)
        return logError(maskingRestored, "Cannot write chip configuration (%s)", hwLastError().c_str());
    return 0;
}

} // namespace zv
