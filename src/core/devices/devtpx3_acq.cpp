// Timepix3 acquisitions: the checks before the engine runs, the data-driven event stream,
// the split of 64-bit frame words into the sub-frames of the operation mode, and the
// integral frame that sums them with the chips' counter widths.
#include <algorithm>
#include <cstring>

#include "datamgr.h"
#include "devices/devtpx3.h"
#include "devices/devtpx3_busy.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/ITpx3Pixels.h"
#include "zverrors.h"

namespace zv {

namespace {

// The fields of a frame word (bits 29-63 carry nothing the core reads).
constexpr uint64_t LOW_MASK = 0x3FFF;  // bits 0-13: ToA or iToT
constexpr uint64_t MID_MASK = 0x3FF;   // bits 14-23: ToT or event count
constexpr uint64_t HIGH_MASK = 0x1F;   // bits 24-28: FToA or hit count
constexpr unsigned MID_SHIFT = 14;
constexpr unsigned HIGH_SHIFT = 24;
constexpr double TOA_STEP_NS = 25.0;
constexpr double FTOA_STEP_NS = 1.5625;
// "AcqNewData" is fired at most this often while chunks stream in.
constexpr double NEW_DATA_MIN_INTERVAL_S = 0.5;

inline uint64_t lowField(uint64_t w) { return w & LOW_MASK; }
inline uint64_t midField(uint64_t w) { return (w >> MID_SHIFT) & MID_MASK; }
inline uint64_t highField(uint64_t w) { return (w >> HIGH_SHIFT) & HIGH_MASK; }
inline double toaNs(uint64_t w) { return TOA_STEP_NS * double(lowField(w)) - FTOA_STEP_NS * double(highField(w)); }

// The loops below run over every pixel of every frame on the readout's thread, eight words
// at a time in the compiler's vector types: outputs of 64 bits (words, doubles) are made in
// 64-bit lanes straight from the words, narrower ones from the low halves of the words in
// 32-bit lanes (every field lies in bits 0-28). The results equal those of the per-word
// definitions above. Each loop is built for the baseline processor and for AVX2, chosen
// when the library is loaded (not under ThreadSanitizer: the choice runs before its
// runtime is ready, so that build keeps the baseline loops only); the helpers that take or give vectors are always inlined, as
// a vector crossing a call between the two builds would be passed differently on each side.
#pragma GCC diagnostic ignored "-Wpsabi"
#define ZV_TPX3_VECTOR_HELPER inline __attribute__((always_inline))
using U32x8 = uint32_t __attribute__((vector_size(32)));
using I32x8 = int32_t __attribute__((vector_size(32)));
using I16x8 = int16_t __attribute__((vector_size(16)));
using U64x4 = uint64_t __attribute__((vector_size(32)));
using I64x4 = int64_t __attribute__((vector_size(32)));
using F64x4 = double __attribute__((vector_size(32)));
// Views of memory that may lie anywhere and alias the arrays' own types; no wider than 32
// bytes, which AVX2 moves in one instruction.
using U32x8m = uint32_t __attribute__((vector_size(32), aligned(4), may_alias));
using I16x8m = int16_t __attribute__((vector_size(16), aligned(2), may_alias));
using U64x4m = uint64_t __attribute__((vector_size(32), aligned(8), may_alias));
using F64x4m = double __attribute__((vector_size(32), aligned(8), may_alias));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ZV_TPX3_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ZV_TPX3_KERNEL
#endif

// 2^52 as a double and as its bits: a field ORed into these bits reads as 2^52 + field, so
// one subtraction makes it a double.
constexpr uint64_t TWO52_BITS = 0x4330000000000000ull;
constexpr double TWO52 = 4503599627370496.0;

ZV_TPX3_VECTOR_HELPER U64x4 load4(const uint64_t* p) { return *reinterpret_cast<const U64x4m*>(p); }
// Bits 0-31 of the eight words in first and second.
ZV_TPX3_VECTOR_HELPER U32x8 lowHalves(U64x4 first, U64x4 second)
{
    return __builtin_shufflevector((U32x8)first, (U32x8)second, 0, 2, 4, 6, 8, 10, 12, 14);
}
ZV_TPX3_VECTOR_HELPER F64x4 toDouble(U64x4 field)
{
    const U64x4 bits = field | TWO52_BITS;
    F64x4 d;
    std::memcpy(&d, &bits, sizeof(d));
    return d - TWO52;
}
ZV_TPX3_VECTOR_HELPER F64x4 toaNs4(U64x4 w)
{
    return TOA_STEP_NS * toDouble(w & LOW_MASK) - FTOA_STEP_NS * toDouble((w >> HIGH_SHIFT) & HIGH_MASK);
}
// The three fields of s and w summed, each saturating at its width.
ZV_TPX3_VECTOR_HELPER U64x4 saturatedSum4(U64x4 w, U64x4 s)
{
    I64x4 low = (I64x4)((w & LOW_MASK) + (s & LOW_MASK));
    I64x4 mid = (I64x4)(((w >> MID_SHIFT) & MID_MASK) + ((s >> MID_SHIFT) & MID_MASK));
    I64x4 high = (I64x4)(((w >> HIGH_SHIFT) & HIGH_MASK) + ((s >> HIGH_SHIFT) & HIGH_MASK));
    low = low < int64_t(LOW_MASK) ? low : int64_t(LOW_MASK);
    mid = mid < int64_t(MID_MASK) ? mid : int64_t(MID_MASK);
    high = high < int64_t(HIGH_MASK) ? high : int64_t(HIGH_MASK);
    return (U64x4)(low | (mid << MID_SHIFT) | (high << HIGH_SHIFT));
}

// The sub-frames of one frame, filled in a single pass over its words (null ones skipped).
struct SplitOutputs {
    double* toaNs;
    uint32_t* low;
    double* lowAsDouble;
    int16_t* mid;
    double* midAsDouble;
    int16_t* high;
};

ZV_TPX3_KERNEL void splitLoop(const uint64_t* words, uint64_t n, const SplitOutputs& outputs)
{
    // A copy the stores below cannot alias, so the pointers stay in registers.
    const SplitOutputs out = outputs;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const U64x4 w0 = load4(words + i);
        const U64x4 w1 = load4(words + i + 4);
        const U32x8 e = lowHalves(w0, w1);
        if (out.toaNs) {
            auto* dest = reinterpret_cast<F64x4m*>(out.toaNs + i);
            dest[0] = toaNs4(w0);
            dest[1] = toaNs4(w1);
        }
        if (out.low)
            *reinterpret_cast<U32x8m*>(out.low + i) = e & uint32_t(LOW_MASK);
        if (out.lowAsDouble) {
            auto* dest = reinterpret_cast<F64x4m*>(out.lowAsDouble + i);
            dest[0] = toDouble(w0 & LOW_MASK);
            dest[1] = toDouble(w1 & LOW_MASK);
        }
        if (out.mid)
            *reinterpret_cast<I16x8m*>(out.mid + i) =
                __builtin_convertvector((I32x8)((e >> MID_SHIFT) & uint32_t(MID_MASK)), I16x8);
        if (out.midAsDouble) {
            auto* dest = reinterpret_cast<F64x4m*>(out.midAsDouble + i);
            dest[0] = toDouble((w0 >> MID_SHIFT) & MID_MASK);
            dest[1] = toDouble((w1 >> MID_SHIFT) & MID_MASK);
        }
        if (out.high)
            *reinterpret_cast<I16x8m*>(out.high + i) =
                __builtin_convertvector((I32x8)((e >> HIGH_SHIFT) & uint32_t(HIGH_MASK)), I16x8);
    }
    for (; i < n; ++i) {
        const uint64_t w = words[i];
        if (out.toaNs)
            out.toaNs[i] = toaNs(w);
        if (out.low)
            out.low[i] = static_cast<uint32_t>(lowField(w));
        if (out.lowAsDouble)
            out.lowAsDouble[i] = static_cast<double>(lowField(w));
        if (out.mid)
            out.mid[i] = static_cast<int16_t>(midField(w));
        if (out.midAsDouble)
            out.midAsDouble[i] = static_cast<double>(midField(w));
        if (out.high)
            out.high[i] = static_cast<int16_t>(highField(w));
    }
}

// out[i] = (words[i] >> shift) & mask; words and out may be the same array.
ZV_TPX3_KERNEL void fieldLoopU64(const uint64_t* words, uint64_t n, unsigned shift, uint64_t mask, uint64_t* out)
{
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4)
        *reinterpret_cast<U64x4m*>(out + i) = (load4(words + i) >> shift) & mask;
    for (; i < n; ++i)
        out[i] = (words[i] >> shift) & mask;
}

// One frame added to an integral in a single pass over its words: the integral's own words
// (fields saturating at their widths, or, with plain, the words added as they are) and the
// sums of the sub-frames given (null ones skipped).
struct IntegralSums {
    uint64_t* own;
    bool plain;
    double* toaNs;
    uint64_t* low;
    uint32_t* mid;
    uint32_t* high;
};

inline uint64_t saturatedWord(uint64_t w, uint64_t s)
{
    const uint64_t low = std::min<uint64_t>(lowField(s) + lowField(w), LOW_MASK);
    const uint64_t mid = std::min<uint64_t>(midField(s) + midField(w), MID_MASK);
    const uint64_t high = std::min<uint64_t>(highField(s) + highField(w), HIGH_MASK);
    return low | (mid << MID_SHIFT) | (high << HIGH_SHIFT);
}

// The 32-bit sums (ToT, Event, Hit, FTOA) stop at their largest value rather than wrap: a
// full count read as a small one after 2^32 would turn a bright pixel dark.
inline uint32_t addSaturating(uint32_t sum, uint32_t value)
{
    uint32_t result;
    return __builtin_add_overflow(sum, value, &result) ? UINT32_MAX : result;
}

inline void addSaturating8(U32x8m* sum, U32x8 value)
{
    const U32x8 old = *sum;
    const U32x8 added = old + value;
    // A lane that wrapped is below what it was; its mask (all ones) is the largest value.
    *sum = added | (U32x8)(added < old);
}

ZV_TPX3_KERNEL void integralLoop(const uint64_t* words, uint64_t n, const IntegralSums& given)
{
    // A copy the stores below cannot alias, so the pointers stay in registers.
    const IntegralSums sums = given;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const U64x4 w0 = load4(words + i);
        const U64x4 w1 = load4(words + i + 4);
        auto* own = reinterpret_cast<U64x4m*>(sums.own + i);
        if (sums.plain) {
            own[0] += w0;
            own[1] += w1;
        } else {
            own[0] = saturatedSum4(w0, own[0]);
            own[1] = saturatedSum4(w1, own[1]);
        }
        if (sums.toaNs) {
            auto* dest = reinterpret_cast<F64x4m*>(sums.toaNs + i);
            dest[0] += toaNs4(w0);
            dest[1] += toaNs4(w1);
        }
        if (sums.low) {
            auto* dest = reinterpret_cast<U64x4m*>(sums.low + i);
            dest[0] += w0 & LOW_MASK;
            dest[1] += w1 & LOW_MASK;
        }
        if (sums.mid || sums.high) {
            const U32x8 e = lowHalves(w0, w1);
            if (sums.mid)
                addSaturating8(reinterpret_cast<U32x8m*>(sums.mid + i), (e >> MID_SHIFT) & uint32_t(MID_MASK));
            if (sums.high)
                addSaturating8(reinterpret_cast<U32x8m*>(sums.high + i), (e >> HIGH_SHIFT) & uint32_t(HIGH_MASK));
        }
    }
    for (; i < n; ++i) {
        const uint64_t w = words[i];
        sums.own[i] = sums.plain ? sums.own[i] + w : saturatedWord(w, sums.own[i]);
        if (sums.toaNs)
            sums.toaNs[i] += toaNs(w);
        if (sums.low)
            sums.low[i] += lowField(w);
        if (sums.mid)
            sums.mid[i] = addSaturating(sums.mid[i], static_cast<uint32_t>(midField(w)));
        if (sums.high)
            sums.high[i] = addSaturating(sums.high[i], static_cast<uint32_t>(highField(w)));
    }
}

// A sub-frame of the frame's size and the element type, all zero.
IMpxFrame* addSized(IMpxFrame* frame, const char* name, uint8_t type)
{
    IMpxFrame* sub = frame->addSubFrame(name);
    if (sub && sub->init(frame->width(), frame->height(), type) != 0)
        return nullptr;
    return sub;
}

// The same with its values not yet written, for a caller that writes every one: the type
// is set while the sub-frame is empty, and sizing it then allocates without clearing.
IMpxFrame* addUnfilled(IMpxFrame* frame, const char* name, uint8_t type)
{
    IMpxFrame* sub = frame->addSubFrame(name);
    if (!sub || sub->setFrameType(type) != 0 || sub->resize(frame->width(), frame->height()) != 0 ||
        sub->size() != frame->size() || sub->frameType() != type)
        return nullptr;
    return sub;
}

// The sub-frame of that name last added to the frame, or null.
IMpxFrame* findLastSubFrame(IMpxFrame* frame, const char* name)
{
    if (!frame)
        return nullptr;
    PtrList<IMpxFrame*> list;
    frame->subFrameList(&list);
    IMpxFrame* found = nullptr;
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->frameName() == name)
            found = list.get(i);
    return found;
}

// The integral's sub-frame of that name, made (zeroed, of the type) when it is missing, of
// the type when an earlier frame left another one.
IMpxFrame* integralSub(IMpxFrame* integral, const char* name, uint8_t type)
{
    IMpxFrame* sub = findLastSubFrame(integral, name);
    if (!sub)
        return addSized(integral, name, type);
    if (sub->size() != integral->size())
        sub->init(integral->width(), integral->height(), type);
    else if (sub->frameType() != type)
        sub->setFrameType(type);
    return sub;
}

// Adds the frame's own values (its calibrated energies) of a sub-frame to a double sum;
// false when the frame has no such double sub-frame of the right size.
bool addCalibrated(double* sum, IMpxFrame* frameSub, uint64_t count)
{
    if (!frameSub || frameSub->size() != count || frameSub->frameType() != ZV_FRAMETYPE_DOUBLE)
        return false;
    const double* values = frameSub->dataDouble();
    if (!values)
        return false;
    for (uint64_t i = 0; i < count; ++i)
        sum[i] += values[i];
    return true;
}

} // namespace


// ---------------------------------------------------------------------------------------
// Acquisition entry and engine hooks

int DevTpx3::doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific)
{
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Invalid argument. acqPars cannot be NULL");
    // The data-driven switch goes to the chips before the engine takes the device: without
    // the busy lock here it would change the chips under another thread's running
    // acquisition.
    ZV_TPX3_START_OR_RETURN();
    lastNewDataTime = 0.0;
    const bool dataDriven = (params->type & ZV_ACQTYPE_DATADRIVEN) != 0;
    if (dataDriven && opMode == ZV_TPX3_OPM_EVENT_ITOT)
        return logError(ZV_ERR_INVALID_ARG, "Event+iTOT mode cannot be used in Data Driven mode !");
    setDataDrivenEnable(dataDriven);
    return DevMpx::doAcquisition(params, repeat, specific);
}

int DevTpx3::doNormalAcquisition()
{
    AcqInfo& acq = acqRecord();
    if (acq.time == 0.0) {
        if (acq.type & ZV_ACQTYPE_DATADRIVEN)
            acq.time = TPX3_DATADRIVEN_STANDBY_S;
        else
            return logError(ZV_ERR_INVALID_ARG, "Acquisition time cannot be zero !");
    }
    return DevMpx::doNormalAcquisition();
}

void DevTpx3::onHwEventFunc(uint32_t event, long value)
{
    if (event == ZV_HWEVT_NEW_PIXELS) {
        readData();
        if (IData* data = lastAcqDataRefInc()) {
            // Listeners may call the device; the acquisition thread's busy lock would refuse
            // them on this thread.
            busyLock.temporaryUnlockStart();
            data->onEvent(ZV_DATAEVENT_BEFORE_SAVE);
            saveData();
            data->onEvent(ZV_DATAEVENT_AFTER_SAVE);
            double now = nowSeconds();
            if (now - lastNewDataTime > NEW_DATA_MIN_INTERVAL_S) {
                data->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
                fireEvent(evAcqNewData, static_cast<long>(acqRecord().frameIndex));
                data->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
                lastNewDataTime = now;
            }
            busyLock.temporaryUnlockFinish();
            data->decRefCount();
        }
    } else if (event == ZV_HWEVT_DATA_READY && generalConfig.dataDriven) {
        readData();
        if (IData* data = lastAcqDataRefInc()) {
            busyLock.temporaryUnlockStart();
            data->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
            fireEvent(evAcqNewData, static_cast<long>(acqRecord().frameIndex));
            data->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
            busyLock.temporaryUnlockFinish();
            data->decRefCount();
        }
    } else if (event == ZV_HWEVT_RECONNECT_NEEDED) {
        reconnectOnReadFailure = true;
    }
    DevMpx::onHwEventFunc(event, value);
}

int DevTpx3::adjustReadFrame(IMpxFrame* frame)
{
    const bool calibrated = isUsingCalibration();
    // The calibration turns the ToT values into energies in place.
    int result = splitFrame(frame, calibrated);
    if (result != 0)
        return result;
    if (calibrated)
        calibrateFrame(frame);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Sub-frames

int DevTpx3::createSubFrames(IMpxFrame* frame) { return splitFrame(frame, false); }

int DevTpx3::splitFrame(IMpxFrame* frame, bool energiesAsDouble)
{
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    if (frame->frameType() != ZV_FRAMETYPE_U64)
        return logError(ZV_ERR_INVALID_ARG, "Cannot create sub-frames: the frame is not of 64-bit words (type %u).",
                        static_cast<unsigned>(frame->frameType()));
    const uint64_t* words = frame->dataU64();
    const uint64_t n = frame->size();
    if (!words || n == 0)
        return 0;
    const uint8_t mode = opMode;
    const bool vco = generalConfig.vcoEnabled != 0;
    const bool convert = convertToaTime;
    const bool withToa = mode == ZV_TPX3_OPM_TOATOT || mode == ZV_TPX3_OPM_TOA;
    const bool withHigh = !convert && !(mode == ZV_TPX3_OPM_EVENT_ITOT && vco);

    // The sub-frames are added in their fixed order and filled in one pass over the words.
    SplitOutputs out{};
    auto fail = [&](const char* name) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot create sub-frame %s.", name);
    };
    if (withToa) {
        IMpxFrame* sub = addUnfilled(frame, "ToA", convert ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("ToA");
        if (convert)
            out.toaNs = sub->dataDouble();
        else
            out.low = sub->dataU32();
    }
    if (mode == ZV_TPX3_OPM_EVENT_ITOT) {
        IMpxFrame* sub = addUnfilled(frame, "iToT", energiesAsDouble ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("iToT");
        if (energiesAsDouble)
            out.lowAsDouble = sub->dataDouble();
        else
            out.low = sub->dataU32();
    }
    if (mode == ZV_TPX3_OPM_TOATOT || mode == ZV_TPX3_OPM_EVENT_ITOT) {
        const bool energies = energiesAsDouble && mode == ZV_TPX3_OPM_TOATOT;
        const char* name = mode == ZV_TPX3_OPM_TOATOT ? "ToT" : "Event";
        IMpxFrame* sub = addUnfilled(frame, name, energies ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_I16);
        if (!sub)
            return fail(name);
        if (energies)
            out.midAsDouble = sub->dataDouble();
        else
            out.mid = sub->dataI16();
    }
    if (withHigh) {
        const char* name = vco ? "FTOA" : "Hit";
        IMpxFrame* sub = addUnfilled(frame, name, ZV_FRAMETYPE_I16);
        if (!sub)
            return fail(name);
        out.high = sub->dataI16();
    }
    splitLoop(words, n, out);

    if (mode == ZV_TPX3_OPM_TOT_NOTOA) {
        uint64_t* own = frame->dataU64();
        fieldLoopU64(own, n, MID_SHIFT, MID_MASK, own);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Integral frame

IMpxFrame* DevTpx3::createIntegralFrame(IMpxFrame* frame)
{
    if (!frame || !dataMgr)
        return nullptr;
    return dataMgr->createFrame(frame->width(), frame->height(), ZV_FRAMETYPE_U64);
}

int DevTpx3::addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame)
{
    if (!integral || !frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    if (integral->frameType() != ZV_FRAMETYPE_U64 || frame->frameType() != ZV_FRAMETYPE_U64 ||
        integral->size() != frame->size())
        return logError(ZV_ERR_INVALID_ARG, "Cannot add the frame to the integral frame: sizes or types differ.");
    const uint64_t n = frame->size();
    const uint64_t* words = frame->dataU64();
    uint64_t* sum = integral->dataU64();
    if (!words || !sum)
        return 0;
    integral->setAcqTime(integral->acqTime() + frame->acqTime());

    const uint8_t mode = opMode;
    const bool vco = generalConfig.vcoEnabled != 0;
    const bool convert = convertToaTime;
    const bool calibrated = isUsingCalibration();

    // The sub-frames first, then one pass over the words for every raw sum; calibrated
    // energies come from the frame's own sub-frame.
    IntegralSums sums{sum, mode == ZV_TPX3_OPM_TOT_NOTOA, nullptr, nullptr, nullptr, nullptr};
    std::vector<IMpxFrame*> touched;
    auto fail = [&](const char* name) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot create sub-frame %s of the integral frame.", name);
    };
    // The energy sums of calibrated frames: sub-frame name, field of the raw fallback.
    double* energySum = nullptr;
    const char* energyName = nullptr;
    bool energyFromLow = false;
    if (mode == ZV_TPX3_OPM_TOATOT || mode == ZV_TPX3_OPM_TOA) {
        IMpxFrame* sub = integralSub(integral, "ToA", convert ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U64);
        if (!sub)
            return fail("ToA");
        if (convert)
            sums.toaNs = sub->dataDouble();
        else
            sums.low = sub->dataU64();
        touched.push_back(sub);
    }
    if (mode == ZV_TPX3_OPM_EVENT_ITOT) {
        IMpxFrame* sub = integralSub(integral, "iToT", calibrated ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U64);
        if (!sub)
            return fail("iToT");
        if (calibrated) {
            energySum = sub->dataDouble();
            energyName = "iToT";
            energyFromLow = true;
        } else {
            sums.low = sub->dataU64();
        }
        touched.push_back(sub);
    }
    if (mode == ZV_TPX3_OPM_TOATOT) {
        IMpxFrame* sub = integralSub(integral, "ToT", calibrated ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("ToT");
        if (calibrated) {
            energySum = sub->dataDouble();
            energyName = "ToT";
        } else {
            sums.mid = sub->dataU32();
        }
        touched.push_back(sub);
    }
    if (mode == ZV_TPX3_OPM_EVENT_ITOT) {
        IMpxFrame* sub = integralSub(integral, "Event", ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("Event");
        sums.mid = sub->dataU32();
        touched.push_back(sub);
    }
    if (!convert && !(mode == ZV_TPX3_OPM_EVENT_ITOT && vco)) {
        const char* name = vco ? "FTOA" : "Hit";
        IMpxFrame* sub = integralSub(integral, name, ZV_FRAMETYPE_U32);
        if (!sub)
            return fail(name);
        sums.high = sub->dataU32();
        touched.push_back(sub);
    }

    integralLoop(words, n, sums);
    if (energySum && !addCalibrated(energySum, findLastSubFrame(frame, energyName), n)) {
        // A frame whose calibration failed adds its raw values.
        for (uint64_t i = 0; i < n; ++i)
            energySum[i] += double(energyFromLow ? lowField(words[i]) : midField(words[i]));
    }

    const double time = integral->acqTime();
    for (IMpxFrame* sub : touched) {
        // Drops the sums' cached statistics; the values stay.
        sub->multiplyWithValue(1.0);
        sub->setAcqTime(time);
    }
    integral->multiplyWithValue(1.0);
    return 0;
}

} // namespace zv
