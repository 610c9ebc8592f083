// Acquisitions of Medipix3 devices: the checks that refuse contradictory configurations, the
// threshold sub-frames of read and integral frames, masking, metadata, the acquired frames,
// test pulses with the adjustment of the test-pulse references, and the digital test.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dacs/mpx3dacs.h"
#include "datamgr.h"
#include "devices/devmpx3.h"
#include "devices/servedframes.h"
#include "pixcfg/mpx3pixcfg.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace zv {

namespace {

// _DataType codes of the metadata items.
constexpr uint8_t DT_BYTE = 1;
constexpr uint8_t DT_U16 = 3;
constexpr uint8_t DT_DOUBLE = 9;
constexpr uint8_t DT_BOOL = 10;

// Four pixels of a 2 x 2 colour block times two counters per pixel give the largest split, eight
// sub-frames. The name table, the pointer arrays in splitFrame and SubFrameSlots are all sized by
// this.
constexpr uint32_t MAX_SUBFRAMES = 8;
constexpr uint32_t CTPR_BYTES = 32;
// One CTPR bit per column: 32 bytes * 8 = 256 columns.
constexpr uint32_t CTPR_COLUMNS = CTPR_BYTES * 8;
// The digital test writes 12-bit values and compares that many bits.
constexpr uint32_t DIGITAL_TEST_VALUES = 4096;
// Must stay DIGITAL_TEST_VALUES - 1, so that just the bits the test can write are compared.
constexpr uint32_t DIGITAL_TEST_MASK = 0xFFF;
// Test-pulse charge to the reference's analog step.
constexpr double TP_CHARGE_FACTOR = 0.3204 * 0.1;
// Start of the halving search in findOptimalDAC. From 256 the corrections are 128, 64, ... 1,
// together 255, so the search can reach the values 1 to 511 and no others.
constexpr uint16_t TP_SEARCH_START = 256;

const char* const THL_NAMES[MAX_SUBFRAMES] = {"THL0", "THL1", "THL2", "THL3", "THL4", "THL5", "THL6", "THL7"};
// Names for colour frames that yield four sub-frames. In the eight-fold split the low counters sit
// at the even places and the high ones at the odd places, so a frame with one counter per pixel
// keeps the names its counter would have there.
const char* const THL_EVEN[4] = {"THL0", "THL2", "THL4", "THL6"};
const char* const THL_ODD[4] = {"THL1", "THL3", "THL5", "THL7"};

// The frame's sub-frames without a heap list, so that splitting a frame again allocates
// nothing. More than eight are counted but not kept.
class SubFrameSlots : public IPtrList<IMpxFrame*> {
public:
    // Reports the full number, even past the eight that are kept: a frame with nine sub-frames
    // then differs from every count asked for and gets its list rebuilt instead of being taken for
    // one with eight.
    uint32_t size() const override { return count; }
    IMpxFrame* get(uint32_t index) const override { return index < kept() ? items[index] : nullptr; }
    void add(IMpxFrame* item) override
    {
        if (count < MAX_SUBFRAMES)
            items[count] = item;
        ++count;
    }
    // Appends whatever the position, and erase below removes nothing and answers -1. The class
    // serves just to collect a frame's list in order.
    void insert(int32_t, IMpxFrame* item) override { add(item); }
    int32_t erase(uint32_t) override { return -1; }
    void clear() override { count = 0; }

private:
    uint32_t kept() const { return count < MAX_SUBFRAMES ? count : MAX_SUBFRAMES; }
    IMpxFrame* items[MAX_SUBFRAMES] = {};
    uint32_t count = 0;
};

// The sub-frames the frame needs: reused when it has that many (names are not compared),
// otherwise made afresh; each of the given size and pixel type. False when one cannot be made.
bool prepareSubFrames(IMpxFrame* frame, uint32_t count, const char* const* names, uint32_t width, uint32_t height,
                      uint8_t type, IMpxFrame** subs)
{
    SubFrameSlots list;
    frame->subFrameList(&list);
    // Another number of sub-frames means the counter or colour setting changed since the last
    // split. All are dropped and made again in the order of names, because callers address them by
    // index.
    if (list.size() != count) {
        frame->removeAllSubFrames();
        list.clear();
        for (uint32_t k = 0; k < count; ++k) {
            IMpxFrame* sub = frame->addSubFrame(names[k]);
            if (!sub || sub->init(width, height, type) != 0)
                return false;
            list.add(sub);
        }
    }
    for (uint32_t k = 0; k < count; ++k) {
        IMpxFrame* sub = list.get(k);
        if (!sub)
            return false;
        // A reused sub-frame of another size would be written past its end.
        if (sub->width() != width || sub->height() != height || sub->frameType() != type)
            if (sub->init(width, height, type) != 0)
                return false;
        // Filled by index, so subs[k] belongs to names[k] when the list was just made. The
        // pointers are the frame's own sub-frames; the caller must not destroy them.
        subs[k] = sub;
    }
    return true;
}

#if defined(__SSE2__)
// Read frames are split on the thread that reads the data, once per frame, so the common
// form (32-bit pixels into 16-bit counters) moves eight blocks at a time: four loads of a
// row give the low and high counters of its even and odd pixels, each as eight lanes.
inline void rowLanes(const uint32_t* row, __m128i& evenLow, __m128i& evenHigh, __m128i& oddLow, __m128i& oddHigh)
{
    const auto* p = reinterpret_cast<const __m128i*>(row);
    // Per four pixels e0 o0 e1 o1 (lanes: low, high of each), a 4 x 4 transpose of 16-bit lanes.
    __m128i x = _mm_unpacklo_epi16(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    __m128i y = _mm_unpackhi_epi16(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    // With pixels 0 to 7 loaded, x holds l0 l4 h0 h4 l1 l5 h1 h5 and y holds l2 l6 h2 h6 l3 l7 h3
    // h7. Interleaving them gives even1 = l0 l2 l4 l6 h0 h2 h4 h6, and odd1 the same for pixels 1,
    // 3, 5, 7.
    const __m128i even1 = _mm_unpacklo_epi16(x, y);
    const __m128i odd1 = _mm_unpackhi_epi16(x, y);
    x = _mm_unpacklo_epi16(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    y = _mm_unpackhi_epi16(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    const __m128i even2 = _mm_unpacklo_epi16(x, y);
    const __m128i odd2 = _mm_unpackhi_epi16(x, y);
    // Each half register now holds four counters of one kind, so joining the halves of pixels 0-7
    // and 8-15 gives eight lanes in pixel order: evenLow = l0 l2 ... l14.
    evenLow = _mm_unpacklo_epi64(even1, even2);
    evenHigh = _mm_unpackhi_epi64(even1, even2);
    oddLow = _mm_unpacklo_epi64(odd1, odd2);
    oddHigh = _mm_unpackhi_epi64(odd1, odd2);
}

// An unaligned store, since base + c can fall on any 16-bit element of a sub-frame.
inline void store8(int16_t* out, __m128i lanes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lanes); }

// The blocks of one pair of rows, eight at a time; the number of blocks done.
uint32_t colourRowsVector(const uint32_t* top, const uint32_t* bottom, int16_t* const* out, uint64_t base,
                          uint32_t blocks, bool eight)
{
    uint32_t c = 0;
    // Stops before a group that would not fit, so nothing past the row is read or written. With
    // 130 blocks, 128 are done here and the caller's scalar loop finishes the last 2 from the
    // returned count.
    for (; c + 8 <= blocks; c += 8) {
        __m128i tel, teh, tol, toh, bel, beh, bol, boh;
        // Eight blocks span sixteen pixels of a row, hence the factor 2 on the source and none on
        // the destination index e.
        rowLanes(top + 2 * c, tel, teh, tol, toh);
        rowLanes(bottom + 2 * c, bel, beh, bol, boh);
        const uint64_t e = base + c;
        if (eight) {
            // The order must match the scalar loop in splitFrame exactly: bottom right, top right,
            // bottom left, top left, each low before high. Otherwise the last columns of a row
            // would land in different sub-frames than the rest.
            store8(out[0] + e, bol);
            store8(out[1] + e, boh);
            store8(out[2] + e, tol);
            store8(out[3] + e, toh);
            store8(out[4] + e, bel);
            store8(out[5] + e, beh);
            store8(out[6] + e, tel);
            store8(out[7] + e, teh);
        } else {
            // One counter per pixel: the high lanes are dropped, just as the scalar loop masks
            // them away.
            store8(out[0] + e, bol);
            store8(out[1] + e, tol);
            store8(out[2] + e, bel);
            store8(out[3] + e, tel);
        }
    }
    return c;
}

// Low and high counters of eight pixels at a time; the number of pixels done.
uint64_t countersVector(const uint32_t* src, int16_t* low, int16_t* high, uint64_t pixels)
{
    uint64_t i = 0;
    // Up to seven pixels may remain; the caller goes on from the returned index.
    for (; i + 8 <= pixels; i += 8) {
        const auto* p = reinterpret_cast<const __m128i*>(src + i);
        const __m128i a = _mm_loadu_si128(p);
        const __m128i b = _mm_loadu_si128(p + 1);
        const __m128i x = _mm_unpacklo_epi16(a, b);
        const __m128i y = _mm_unpackhi_epi16(a, b);
        const __m128i even = _mm_unpacklo_epi16(x, y);
        const __m128i odd = _mm_unpackhi_epi16(x, y);
        // even holds l0 l2 l4 l6 h0 h2 h4 h6 and odd holds l1 l3 l5 l7 h1 h3 h5 h7, so
        // interleaving their lower halves restores l0 l1 ... l7, and the upper halves give the
        // high counters.
        store8(low + i, _mm_unpacklo_epi16(even, odd));
        store8(high + i, _mm_unpackhi_epi16(even, odd));
    }
    return i;
}
#endif

// Splits a frame whose pixels carry the low counter in the lower half of Src and the high one in
// the upper half. Without colour and with both counters it makes two sub-frames of full size; with
// colour, four or eight of half the width and height; otherwise none. The source pixels are only
// read, so the same frame can be split again. Returns 0, ZV_ERR_INVALID_ARG for a wrong type or
// odd size, or ZV_ERR_NO_MEMORY when a sub-frame cannot be made.
template <typename Src, typename Dst>
int splitFrame(IMpxFrame* frame, const _mpx3Config& config, uint8_t frameType, uint8_t subType)
{
    // Half the bits of Src: 4 bytes * 4 = 16 for read frames, 8 * 4 = 32 for integral ones.
    // LOW_MASK follows as 0xFFFF or 0xFFFFFFFF.
    constexpr unsigned SHIFT = sizeof(Src) * 4;
    constexpr Src LOW_MASK = (Src(1) << SHIFT) - 1;
    [[maybe_unused]] constexpr bool VECTOR_FORM = std::is_same_v<Src, uint32_t> && std::is_same_v<Dst, int16_t>;
    if (!frame || frame->frameType() != frameType)
        return ZV_ERR_INVALID_ARG;
    const bool both = config.counter == ZV_MPX3_CNT_BOTH;
    const bool colour = config.colorMode != 0;
    // One counter and no colour: the frame itself is the whole result, so it gets no sub-frames
    // and this is a success.
    if (!colour && !both)
        return 0;
    const uint32_t width = frame->width();
    const uint32_t height = frame->height();
    const Src* src = reinterpret_cast<const Src*>(frame->rawData());
    IMpxFrame* subs[MAX_SUBFRAMES] = {};
    Dst* out[MAX_SUBFRAMES] = {};
    uint32_t count;

    if (!colour) {
        count = 2;
        if (!prepareSubFrames(frame, count, THL_NAMES, width, height, subType, subs))
            return ZV_ERR_NO_MEMORY;
        for (uint32_t k = 0; k < count; ++k)
            out[k] = reinterpret_cast<Dst*>(subs[k]->rawData());
        const uint64_t pixels = static_cast<uint64_t>(width) * height;
        uint64_t i = 0;
#if defined(__SSE2__)
        if constexpr (VECTOR_FORM)
            i = countersVector(src, out[0], out[1], pixels);
#endif
        // Takes the pixels the vector form left over, or all of them for 64-bit frames and builds
        // without SSE2. A pixel 0x00050003 puts 3 into THL0 and 5 into THL1.
        for (; i < pixels; ++i) {
            const Src v = src[i];
            out[0][i] = static_cast<Dst>(v & LOW_MASK);
            out[1][i] = static_cast<Dst>(v >> SHIFT);
        }
    } else {
        // Each sub-frame pixel is one 2 x 2 block of the frame.
        if (width < 2 || height < 2 || (width % 2) != 0 || (height % 2) != 0)
            return ZV_ERR_INVALID_ARG;
        const bool deep = config.depth == ZV_MPX3_CNTD_24B;
        // At 24 bits a pixel is taken as a single value even when both counters are selected, so
        // such a colour frame has four sub-frames. Both counters at any other depth give eight.
        count = (both && !deep) ? 8 : 4;
        const char* const* names = THL_NAMES;
        if (count == 4) {
            // Which names four sub-frames get: below 24 bits the counter decides (low is even,
            // anything else odd); at 24 bits the counter has no say and discCsmSpm chooses, even
            // when it is clear.
            const bool even = (config.counter == ZV_MPX3_CNT_LOW && !deep) || (deep && !config.discCsmSpm);
            names = even ? THL_EVEN : THL_ODD;
        }
        const uint32_t subWidth = width / 2;
        const uint32_t subHeight = height / 2;
        if (!prepareSubFrames(frame, count, names, subWidth, subHeight, subType, subs))
            return ZV_ERR_NO_MEMORY;
        for (uint32_t k = 0; k < count; ++k)
            out[k] = reinterpret_cast<Dst*>(subs[k]->rawData());
        for (uint32_t r = 0; r < subHeight; ++r) {
            // Block row r covers frame rows 2r and 2r + 1. In a frame 256 pixels wide, r = 3
            // starts top at pixel 1536 and bottom at 1792, while its results start at 3 * 128 =
            // 384 in each sub-frame.
            const Src* top = src + static_cast<uint64_t>(2 * r) * width;
            const Src* bottom = top + width;
            const uint64_t base = static_cast<uint64_t>(r) * subWidth;
            uint32_t first = 0;
#if defined(__SSE2__)
            if constexpr (VECTOR_FORM)
                first = colourRowsVector(top, bottom, out, base, subWidth, count == 8);
#endif
            if (count == 8) {
                for (uint32_t c = first; c < subWidth; ++c) {
                    const uint64_t e = base + c;
                    // Each pixel of the block feeds its own pair of sub-frames: bottom right 0 and
                    // 1, top right 2 and 3, bottom left 4 and 5, top left 6 and 7. Readers find a
                    // threshold by this index and name, so the order is part of the result.
                    const Src v11 = bottom[2 * c + 1];
                    const Src v10 = top[2 * c + 1];
                    const Src v01 = bottom[2 * c];
                    const Src v00 = top[2 * c];
                    out[0][e] = static_cast<Dst>(v11 & LOW_MASK);
                    out[1][e] = static_cast<Dst>(v11 >> SHIFT);
                    out[2][e] = static_cast<Dst>(v10 & LOW_MASK);
                    out[3][e] = static_cast<Dst>(v10 >> SHIFT);
                    out[4][e] = static_cast<Dst>(v01 & LOW_MASK);
                    out[5][e] = static_cast<Dst>(v01 >> SHIFT);
                    out[6][e] = static_cast<Dst>(v00 & LOW_MASK);
                    out[7][e] = static_cast<Dst>(v00 >> SHIFT);
                }
            } else {
                for (uint32_t c = first; c < subWidth; ++c) {
                    const uint64_t e = base + c;
                    out[0][e] = static_cast<Dst>(bottom[2 * c + 1] & LOW_MASK);
                    out[1][e] = static_cast<Dst>(top[2 * c + 1] & LOW_MASK);
                    out[2][e] = static_cast<Dst>(bottom[2 * c] & LOW_MASK);
                    out[3][e] = static_cast<Dst>(top[2 * c] & LOW_MASK);
                }
            }
        }
    }
    // Copied at every split, so the frame's own time has to be set before the frame is split;
    // addToIntegralFrame relies on this order.
    const double acqTime = frame->acqTime();
    for (uint32_t k = 0; k < count; ++k) {
        subs[k]->setAcqTime(acqTime);
        // Leaves the values and drops the statistics cached for the old ones.
        subs[k]->multiplyWithValue(1.0);
    }
    return 0;
}

// words holds two bytes per pixel in the order of pixels, and count must fit both arrays. Zeroing
// a whole pixel clears both of its counters at once, which is why this has to happen before the
// frame is split.
template <typename T>
void zeroMasked(T* pixels, const uint8_t* words, uint64_t count)
{
    // Bit 0 of a pixel word (its low byte comes first) clear: the pixel does not count.
    for (uint64_t i = 0; i < count; ++i)
        if (!(words[2 * i] & 1))
            pixels[i] = 0;
}

// Rounds to two decimals, halves away from zero.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

} // namespace

// For frames as read: 16 bits per counter, into 16-bit sub-frames.
int mpx3SplitFrame32(IMpxFrame* frame, const _mpx3Config& config)
{
    return splitFrame<uint32_t, int16_t>(frame, config, ZV_FRAMETYPE_U32, ZV_FRAMETYPE_I16);
}

// For integral frames filled by mpx3AddCounters: each counter's sum has 32 bits of its own.
int mpx3SplitFrame64(IMpxFrame* frame, const _mpx3Config& config)
{
    return splitFrame<uint64_t, uint32_t>(frame, config, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_U32);
}

// Adds a read frame to an integral one while keeping the two counters apart: bits 0-15 of a read
// pixel go to the lower 32 bits of the sum, bits 16-31 to the upper 32. A sum of
// 0x00000005'00000007 plus a pixel of 0x00020003 becomes 0x00000007'0000000A. Both arrays must
// hold count pixels.
void mpx3AddCounters(uint64_t* integral, const uint32_t* frame, uint64_t count)
{
    // Each half sums within itself and stops at its largest value: the low sum never spills
    // into the high counter, and a full one never reads as a dark pixel after wrapping.
    auto add = [](uint32_t sum, uint32_t value) {
        uint32_t result;
        return __builtin_add_overflow(sum, value, &result) ? UINT32_MAX : result;
    };
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t sum = integral[i];
        const uint32_t value = frame[i];
        // add returns 32 bits; the 64-bit type of high is what lets the shift by 32 below keep
        // them.
        const uint64_t high = add(static_cast<uint32_t>(sum >> 32), value >> 16);
        const uint32_t low = add(static_cast<uint32_t>(sum), value & 0xFFFFu);
        integral[i] = (high << 32) | low;
    }
}

// ---------------------------------------------------------------------------------------
// Acquisition checks

int DevMpx3::doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific)
{
    const bool twoThresholds = selectedOpMode == ZV_MPX3_OPM_SPM_2CH || selectedOpMode == ZV_MPX3_OPM_CSM ||
                               selectedOpMode == ZV_MPX3_OPM_SPM_2CH_COLOR || selectedOpMode == ZV_MPX3_OPM_CSM_COLOR;
    // Compared just when both thresholds have an energy calibration, as the comparison is made on
    // energies.
    if (twoThresholds && isThresholdCalibrated(-1, 0) && isThresholdCalibrated(-1, 1)) {
        // Rounding lets thresholds that differ by less than the second decimal pass as equal:
        // 5.004 against 5.001 compares as 5.00 with 5.00 and is accepted, 5.01 against 5.00 is
        // refused. Negative energies are left out of the check.
        const double t0 = round2(threshold(-1, 0, ZV_THLFLG_ENERGY));
        const double t1 = round2(threshold(-1, 1, ZV_THLFLG_ENERGY));
        if (t0 >= 0 && t1 >= 0 && t0 > t1)
            return logError(ZV_ERR_INVALID_ARG,
                            "Threshold0 (%f) cannot be larger than Threshold1 (%f) in CSM or SPM 2CH. ", t0, t1);
    }
    // A null params is let through here, because the base refuses it with its own error.
    if (params && (params->mode & ZV_ACQMODE_TDI) && config.continuousReadWrite)
        return logError(ZV_ERR_INVALID_ARG, "TDI mode with continuous measurement is not supported.");
    if (selectedOpMode == ZV_MPX3_OPM_CSM && config.gain == ZV_MPX3_GAIN_SUPERHIGH && isPolarityPositive(-1))
        return logError(ZV_ERR_INVALID_ARG, "Measurement in CSM mode with Super High Gain mode is not possible.");
    // The refusals above come before the base takes its locks, announces the start or drops the
    // data of the previous run, so a refused configuration leaves all of that untouched.
    return DevMpx::doAcquisition(params, repeat, specific);
}

// Refuses every call. Test pulses run through doAcquisition with a test-pulse type and a
// _Mpx3TpParams, which ends up in doTpAcquisition.
int DevMpx3::doSimpleTestPulseAcquisition(unsigned, double, double, double)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Not yet supported.");
}

// ---------------------------------------------------------------------------------------
// Read frames

void DevMpx3::dropToShell()
{
    // Every slot's records (a whole matrix each; the objects stay for pointers handed out),
    // before the base lets go of the layout's table they are read through.
    for (Mpx3PixCfg* cfg : pixCfgs)
        cfg->dropRecords();
    DevMpx::dropToShell();
}

// Called by the base's readData before the chips are rearranged into the matrix and before the
// split, so that the pixels still stand in the order of the records sent to the chips. The base
// skips it for TDI runs, and without records the frame stays as it is.
int DevMpx3::supressMasked(IMpxFrame* frame)
{
    if (!frame)
        return 0;
    // Two bytes per pixel: the records of the selected slot as the chips were last given them.
    withSentPixCfg([&](const uint8_t* words, size_t bytes) {
        if (!words)
            return;
        // Two bytes of records per pixel, bounded by the frame: neither a shorter record set nor a
        // smaller frame is overrun.
        const uint64_t count = std::min<uint64_t>(bytes / 2, frame->size());
        switch (frame->frameType()) {
        case ZV_FRAMETYPE_U32:
            zeroMasked(frame->dataU32(), words, count);
            break;
        case ZV_FRAMETYPE_U64:
            zeroMasked(frame->dataU64(), words, count);
            break;
        case ZV_FRAMETYPE_DOUBLE:
            zeroMasked(frame->dataDouble(), words, count);
            break;
        default:
            // The remaining types are treated as 16-bit pixels, so the count is also held to the
            // number of 16-bit values that the frame's bytes can contain.
            zeroMasked(frame->dataI16(), words, std::min<uint64_t>(count, frame->byteSize() / 2));
            break;
        }
    });
    return 0;
}

// Runs once in the data path and again each time clientFrame hands a frame out. An error returned
// here makes the base destroy the frame just read and end the run as failed.
int DevMpx3::adjustReadFrame(IMpxFrame* frame)
{
    // Frames of other pixel types (replayed files, foreign sources) carry no counters to split.
    if (!frame || frame->frameType() != ZV_FRAMETYPE_U32)
        return 0;
    int rc = mpx3SplitFrame32(frame, config);
    if (rc == ZV_ERR_INVALID_ARG)
        return logError(rc, "Cannot split a colour frame of %u x %u pixels into 2 x 2 pixel blocks.", frame->width(),
                        frame->height());
    if (rc != 0)
        return logError(rc, "Cannot create the sub-frames of a frame.");
    return 0;
}

// Overrides the base's 32-bit sum: with 64 bits each of the two counters gets 32 for itself, which
// mpx3AddCounters and mpx3SplitFrame64 depend on.
IMpxFrame* DevMpx3::createIntegralFrame(IMpxFrame* frame)
{
    if (!frame || !dataMgr)
        return nullptr;
    return dataMgr->createFrame(frame->width(), frame->height(), ZV_FRAMETYPE_U64);
}

int DevMpx3::addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame)
{
    if (!integral || !frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    // Comes before the split at the end, which copies the integral's time into the sub-frames; set
    // later, they would show the time of one frame less.
    integral->setAcqTime(integral->acqTime() + frame->acqTime());
    int rc = 0;
    // With one counter and no colour the pixel is a plain number and the ordinary saturating sum
    // will do. Otherwise its halves may be separate counters, and a plain sum would carry from the
    // low one into the high one.
    if (config.counter != ZV_MPX3_CNT_BOTH && !config.colorMode) {
        rc = addSaturating(integral, frame);
    } else {
        // mpx3AddCounters walks raw arrays without knowing their size, so types and pixel counts
        // have to agree first.
        if (integral->frameType() != ZV_FRAMETYPE_U64 || frame->frameType() != ZV_FRAMETYPE_U32 ||
            integral->size() != frame->size())
            return logError(ZV_ERR_INVALID_ARG, "Cannot add a frame of type %u and %llu pixels to the integral frame.",
                            frame->frameType(), static_cast<unsigned long long>(frame->size()));
        mpx3AddCounters(integral->dataU64(), frame->dataU32(), frame->size());
        // The pixels were written directly, so the statistics cached for the old sum must be
        // dropped here as well.
        integral->multiplyWithValue(1.0);
    }
    // The sub-frames are rebuilt from the running sum after each frame, so they match the integral
    // while the run is still going on. With one counter and no colour this returns at once.
    int split = mpx3SplitFrame64(integral, config);
    if (split == ZV_ERR_INVALID_ARG)
        logError(split, "Cannot split a colour frame of %u x %u pixels into 2 x 2 pixel blocks.", integral->width(),
                 integral->height());
    return rc;
}

int DevMpx3::addMpxMetaDataToIData(IData* data, double time)
{
    // Goes first because the base also refuses a null data, which the calls below would otherwise
    // dereference.
    int rc = DevMpx::addMpxMetaDataToIData(data, time);
    if (rc != 0)
        return rc;
    if (currentDacs) {
        // One set, copied under the DACs' lock: another thread may be setting DACs.
        const std::vector<uint16_t> dacValues = currentDacs.load()->valuesCopy();
        // The length written never goes beyond the copied values, even if the set reports a larger
        // count.
        const uint64_t dacCount = std::min<uint64_t>(dacValues.size(), currentDacs.load()->count());
        data->addMetaData("DACs", "DACs", DT_U16, dacValues.data(), dacCount * sizeof(uint16_t));
    }
    const uint8_t mode = static_cast<uint8_t>(selectedOpMode);
    data->addMetaData("Operation mode",
                      "Operation mode (0-SPM1CH,1-SPM2CH,2-CSM,3-SPM1CHCLR,4-SPM2CHCLR,5-CSMCLR,10-CUSTOM)", DT_BYTE,
                      &mode, 1);
    data->addMetaData("Gain", "Gain (0-SuperHigh,1-High,2-Low,3-SuperLow)", DT_BYTE, &config.gain, 1);
    data->addMetaData("Counter", "Counter (0-Low,1-High,2-Both))", DT_BYTE, &config.counter, 1);
    data->addMetaData("Depth", "Depth (0-1,1-6,2-12,3-24))", DT_BYTE, &config.depth, 1);
    // The flags are widened to 32 bits because each item is handed over by address with sizeof,
    // four bytes.
    const int32_t csm = config.chargeSumming ? 1 : 0;
    const int32_t colour = config.colorMode ? 1 : 0;
    const int32_t crw = config.continuousReadWrite ? 1 : 0;
    data->addMetaData("CSM", "Charge summing", DT_BOOL, &csm, sizeof(csm));
    data->addMetaData("Color", "Color mode", DT_BOOL, &colour, sizeof(colour));
    data->addMetaData("CRW", "Continuous Read Write", DT_BOOL, &crw, sizeof(crw));
    // A threshold item appears just when that threshold is calibrated, so a reader of the metadata
    // must expect either to be missing.
    if (isThresholdCalibrated(-1, 0)) {
        const double thl = threshold(-1, 0, ZV_THLFLG_ENERGY);
        data->addMetaData("Threshold0", "Threshold 0 [keV]", DT_DOUBLE, &thl, sizeof(thl));
    }
    if (isThresholdCalibrated(-1, 1)) {
        const double thl = threshold(-1, 1, ZV_THLFLG_ENERGY);
        data->addMetaData("Threshold1", "Threshold 1 [keV]", DT_DOUBLE, &thl, sizeof(thl));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Acquired frames

uint32_t DevMpx3::acqFrameCount()
{
    // servedAcqFrameCount reads the data list without locking, so the lock is taken here. Unlike
    // the base's acqFrameCount it counts frames and not data objects: a list with objects of 100
    // and 40 frames gives 140, not 2.
    DataLockHold hold(*this);
    return servedAcqFrameCount();
}

// Prepares a frame for handing out: sets its device and splits it under the current configuration.
// Both callers hold the data lock while this runs. A failed split is logged by adjustReadFrame and
// the frame is still handed out; null means the data has no such frame.
IMpxFrame* DevMpx3::clientFrame(IData* data, uint32_t index)
{
    IMpxFrame* frame = data->asIMpxFrame(index);
    if (!frame)
        return nullptr;
    frame->setDevice(idev());
    adjustReadFrame(frame);
    return frame;
}

IMpxFrame* DevMpx3::acqFrameRefInc(uint32_t index)
{
    DataLockHold hold(*this);
    return servedFrameRefInc(acqData, index, [this](IData* data, uint32_t at) { return clientFrame(data, at); });
}

IMpxFrame* DevMpx3::lastAcqFrameRefInc()
{
    DataLockHold hold(*this);
    return lastServedFrameRefInc(acqData, [this](IData* data, uint32_t at) { return clientFrame(data, at); });
}

// ---------------------------------------------------------------------------------------
// Test pulses

void DevMpx3::fillCtprFromPixCfg(uint8_t* ctpr)
{
    // Cleared first because bits are only ever set below; without a pixel configuration the
    // pattern stays empty.
    std::memset(ctpr, 0, CTPR_BYTES);
    if (!currentPixCfg)
        return;
    const uint32_t width = static_cast<uint32_t>(currentPixCfg.load()->width());
    const uint32_t height = static_cast<uint32_t>(currentPixCfg.load()->height());
    for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t y = 0; y < height; ++y) {
            if (currentPixCfg.load()->isTestBitOn(x + y * width)) {
                // The highest bit of a byte is its first column: x = 10 sets 0x20 in byte 1.
                // Columns repeat every 256, so x = 266 sets that same bit and chips side by side
                // share one pattern.
                const uint32_t column = x % CTPR_COLUMNS;
                ctpr[column / 8] |= static_cast<uint8_t>(0x80u >> (column % 8));
                // One pixel with its test bit on is enough to select the column.
                break;
            }
        }
    }
}

// Sets a DAC so that its analog reading comes closest to target, by halving steps from start. It
// expects the reading to grow with the DAC value. target is both input and output: on success it
// holds the reading reached, on failure it is unchanged.
int DevMpx3::findOptimalDAC(unsigned dacIndex, int chip, uint16_t start, double& target)
{
    // A running test-pulse acquisition already holds this lock on the same thread, so it must
    // admit its holder again. Release gives back just this one hold, on every return below.
    if (!busyLock.lock())
        return logLockError();
    struct Release {
        DevSync& lock;
        ~Release() { lock.unlock(false); }
    } release{busyLock};
    (void)release;
    if (!currentDacs)
        return logError(ZV_ERR_NOT_SUPPORTED, "The device has no DAC set yet.");
    int rc = currentDacs.load()->setDac(dacIndex, chip, start);
    if (rc != 0)
        return rc;
    // The closest reading seen; the search may end further away than an earlier step was.
    double bestDistance = std::numeric_limits<double>::infinity();
    int bestValue = start;
    double bestReading = 0.0;
    double reading = 0.0;
    // From 256 this takes eight readings, moving by 128, 64, ... 1 after them. Aiming at 0.9, a
    // reading of 0.7 at 256 leads to 384, and a reading of 1.0 there leads back to 320.
    for (uint32_t step = start; step >= 2; step /= 2) {
        rc = analogDac(dacIndex, static_cast<uint32_t>(chip), &reading, false);
        if (rc != 0)
            return rc;
        const int current = currentDacs.load()->dac(dacIndex, chip);
        const double distance = std::fabs(reading - target);
        if (distance < bestDistance) {
            bestDistance = distance;
            bestValue = current;
            bestReading = reading;
        }
        const int half = static_cast<int>(step / 2);
        rc = currentDacs.load()->setDac(dacIndex, chip, reading > target ? current - half : current + half);
        if (rc != 0)
            return rc;
    }
    // The last move of the loop has not been measured yet. For a start below 2 the loop does not
    // run and this is the single reading.
    rc = analogDac(dacIndex, static_cast<uint32_t>(chip), &reading, false);
    if (rc != 0)
        return rc;
    // The last value is kept on a tie. Otherwise the DAC goes back to the best value seen, and the
    // reading reported is the one taken there.
    if (std::fabs(reading - target) > bestDistance) {
        rc = currentDacs.load()->setDac(dacIndex, chip, bestValue);
        if (rc != 0)
            return rc;
        reading = bestReading;
    }
    target = reading;
    return 0;
}

// Measures the test-pulse reference and tunes REFA and REFB to lie above it by a step proportional
// to each charge. A charge of 10 asks for 10 * 0.03204 = 0.3204 above the reference. Only chip 0
// is read and tuned.
int DevMpx3::optimizeTpDacs(double charge1, double charge2)
{
    double reference = 0.0;
    // A failed reading gives no voltage to aim at.
    int rc = analogDac(ZV_MPX3_TP_REF, 0, &reference, false);
    if (rc != 0)
        return rc;
    double targetA = charge1 * TP_CHARGE_FACTOR + reference;
    double targetB = charge2 * TP_CHARGE_FACTOR + reference;
    // Printed before the searches, which overwrite both targets with the readings they reached.
    std::printf("Tp: %f, TPREFA: %f, TPREFB: %f\n", reference, targetA, targetB);
    rc = findOptimalDAC(ZV_MPX3_TP_REFA, 0, TP_SEARCH_START, targetA);
    if (rc != 0)
        return rc;
    return findOptimalDAC(ZV_MPX3_TP_REFB, 0, TP_SEARCH_START, targetB);
}

int DevMpx3::sendTestPulses(const _Mpx3TpParams* params)
{
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Test pulse parameters cannot be NULL.");
    // Tuned anew for every call, so a spaced series repeats both searches at each of its steps,
    // before the pulses go out.
    int rc = optimizeTpDacs(params->charge1, params->charge2);
    if (rc != 0)
        return rc;
    uint8_t ctpr[CTPR_BYTES];
    if (params->autoCtpr)
        fillCtprFromPixCfg(ctpr);
    else
        std::memcpy(ctpr, params->ctpr, CTPR_BYTES);
    // The hardware always gets a full 32-byte pattern, either derived from the test bits or copied
    // from the caller's ctpr.
    if (hwMpx3->sendTestPulses(params->count, params->period, ctpr) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not send test pulses: %s", hwLastError().c_str());
    return 0;
}

// One step of a series: clears the counters, so that no counts of the step before remain, sends
// the pulses and has the result read as one frame.
int DevMpx3::tpShot(const _Mpx3TpParams* params)
{
    int rc = eraseMatrix();
    if (rc != 0)
        return rc;
    rc = sendTestPulses(params);
    if (rc != 0)
        return logError(rc, "Test pulse acquisition failed (%s)", hwLastError().c_str());
    // No hardware run was started that would report data, so the event is raised here by hand. The
    // base answers it by reading, saving and announcing the frame on this thread, and leaves a
    // failure in acqResult. After an abort it skips the reading.
    onHwEventFunc(ZV_HWEVT_DATA_READY, 0);
    // A frame that could not be read ends the series: every step has its own frame.
    return acqResult.load();
}

// Runs one series within the base's doAcquisition, which has filled the acquisition record and
// holds the busy lock. Spacing up to 1 takes one shot per count; above that, each count takes
// spacing * spacing shots: count 3 with spacing 4 gives 48 frames, as the base does not sum
// test-pulse steps.
int DevMpx3::doTpAcquisition(const void* tpParams)
{
    const auto* params = static_cast<const _Mpx3TpParams*>(tpParams);
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Test pulse parameters cannot be NULL.");
    AcqInfo& acq = acqRecord();
    const uint32_t spacing = acq.spacing;
    int failure = 0;
    if (spacing <= 1) {
        for (uint32_t n = 0; n < acq.count && failure == 0; ++n) {
            if (abortRequested)
                break;
            failure = setTestPulseSpacingPixCfg(spacing, acq.spacingIndex, params->manualTpBits);
            if (failure == 0)
                failure = tpShot(params);
        }
    } else {
        for (uint32_t n = 0; n < acq.count && failure == 0; ++n) {
            // The index chooses the pulsed pixels of a step, so each count has to go through the
            // whole pattern from its start.
            acq.spacingIndex = 0;
            for (uint32_t step = 0; step < spacing * spacing; ++step) {
                if (abortRequested)
                    break;
                failure = setTestPulseSpacingPixCfg(spacing, acq.spacingIndex, params->manualTpBits);
                if (failure == 0)
                    failure = tpShot(params);
                if (failure != 0)
                    break;
                acq.spacingIndex += 1;
            }
            if (abortRequested)
                break;
        }
    }
    // The test bits of a step must not stay in the chips, whatever ended the series.
    int restored = setTestPulseSpacingPixCfg(0, 0, false);
    // The error that ended the series is reported before one from the clean-up, since it is the
    // cause the caller needs.
    return failure != 0 ? failure : restored;
}

// ---------------------------------------------------------------------------------------
// Digital test

int DevMpx3::doDigitalTest(unsigned* goodPixels, unsigned* badPixels, IMpxFrame** badPixelFrame)
{
    // Held to the end, as the test overwrites the counters and the configuration in the chips.
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    const uint32_t count = pixelCnt;
    std::vector<uint32_t> writtenLow(count);
    std::vector<uint32_t> readLow(count);
    std::vector<uint32_t> writtenHigh(count);
    std::vector<uint32_t> readHigh(count);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (uint32_t i = 0; i < count; ++i) {
        writtenLow[i] = readLow[i] = static_cast<uint32_t>(std::rand()) % DIGITAL_TEST_VALUES;
        writtenHigh[i] = readHigh[i] = static_cast<uint32_t>(std::rand()) % DIGITAL_TEST_VALUES;
    }

    _mpx3Config test = config;
    // 12-bit depth matches the width of the test values. Each counter is then tested in a pass of
    // its own, with its own random values.
    test.depth = ZV_MPX3_CNTD_12B;
    test.columnBlock = 0;
    test.rowBlock = 0;
    auto pass = [&](uint8_t counter, std::vector<uint32_t>& written, std::vector<uint32_t>& read) -> int {
        test.counter = counter;
        if (setMpx3Config(test) != 0)
            return logError(ZV_ERR_HW_FAILED, "Could not set configuration: %s", hwLastError().c_str());
        if (hwMpx3->writeMatrix(written.data(), count, false) != 0)
            return logError(ZV_ERR_HW_FAILED, "Could not write matrix: %s", hwLastError().c_str());
        if (hwMpx3->readMatrix(read.data(), count, false) != 0)
            return logError(ZV_ERR_HW_FAILED, "Could not read matrix: %s", hwLastError().c_str());
        return 0;
    };
    int rc = pass(ZV_MPX3_CNT_LOW, writtenLow, readLow);
    if (rc == 0)
        rc = pass(ZV_MPX3_CNT_HIGH, writtenHigh, readHigh);
    if (rc != 0) {
        // The test values and configuration replaced the user's in the chips.
        sendConfig();
        refreshPixelCfg();
        return rc;
    }

    // The map is optional: when no frame can be made, the pixels are still counted and the caller
    // gets a null frame.
    IMpxFrame* frame = dataMgr ? dataMgr->createFrame(widthPx, heightPx, ZV_FRAMETYPE_U32) : nullptr;
    uint32_t* pixels = nullptr;
    uint64_t framePixels = 0;
    if (frame) {
        frame->setDevice(idev());
        frame->fillWithZeros();
        pixels = frame->dataU32();
        framePixels = frame->size();
    }
    unsigned good = 0;
    unsigned bad = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A pixel is bad if either counter returned a different value: 0x0A5 written and 0x0A4
        // read differ in bit 0. Bits above the twelfth are ignored.
        const bool differs = ((writtenLow[i] ^ readLow[i]) & DIGITAL_TEST_MASK) != 0 ||
                             ((writtenHigh[i] ^ readHigh[i]) & DIGITAL_TEST_MASK) != 0;
        if (pixels && i < framePixels)
            pixels[i] = differs ? 1 : 0;
        differs ? ++bad : ++good;
    }
    // The results were written in the order in which the chips are read, one chip after another,
    // so the map is rearranged into the matrix just once it is full.
    if (frame && chipCnt >= 2)
        frame->convertFromChipByChip();
    if (goodPixels)
        *goodPixels = good;
    if (badPixels)
        *badPixels = bad;
    // The caller takes over the frame and has to release it; if it did not ask for one, it is
    // destroyed here. None of the three outputs is written when a pass failed.
    if (badPixelFrame)
        *badPixelFrame = frame;
    else if (frame)
        frame->destroy();

    sendConfig();
    // Configuration first, then the pixel records. The result of the latter is the result of the
    // test, so bad pixels alone are no error.
    return refreshPixelCfg();
}

} // namespace zv
