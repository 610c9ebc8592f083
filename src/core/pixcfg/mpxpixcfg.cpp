/*
 * Keeps a detector's pixel records as one byte array, chip after chip, and implements access to
 * their mask, test and low-threshold bits. Image pixels find their record through the layout's
 * index table; chip-relative pixels find it by arithmetic. A setter walks the chosen records with
 * a small store or add operation and then passes on to setToDevice or finish, while setBits
 * changes the records alone. Spacing patterns share one backup, which decides what the next
 * pattern starts from. Apart from dropRecords, the methods here take no lock of their own.
 */
#include "pixcfg/mpxpixcfg.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace zv {

// The bit values are starting values: a mask bit of 0 means masked and a test bit of 0 means on.
// The code below compares with these members instead of literals, so a record type with other
// polarity needs only other values. The layout is kept as a plain pointer and not owned.
template <typename T>
MpxPixCfg<T>::MpxPixCfg(std::vector<std::string> ids, uint64_t width, uint64_t height,
                        const MultiChipLayout* chipLayout)
    : chipIds(std::move(ids)),
      layout(chipLayout),
      matrixWidth(width),
      matrixHeight(height),
      matrixSize(width * height),
      maskedValue(0),
      unmaskedValue(1),
      testOnValue(0),
      testOffValue(1)
{
    // One byte per pixel; a family with longer records has to enlarge this itself before it fills
    // them.
    records.resize(matrixSize);
}

template <typename T>
MpxPixCfg<T>::~MpxPixCfg() = default;

// Turns the object into an empty one that can still be called: with no records, chip checks fail
// and loops over the records run zero times.
template <typename T>
void MpxPixCfg<T>::dropRecords()
{
    // The mutex is optional. Without one the lock object stays empty and unlocks nothing at the
    // end.
    std::recursive_mutex* own = recordsMutex();
    std::unique_lock<std::recursive_mutex> hold = own ? std::unique_lock<std::recursive_mutex>(*own)
                                                      : std::unique_lock<std::recursive_mutex>();
    // The chip IDs stay: the per-chip stores divide the (now empty) records by their count.
    layout = nullptr;
    // With the layout already null, refreshDimensions returns early and cannot bring the old width
    // and height back.
    matrixWidth = 0;
    matrixHeight = 0;
    matrixSize = 0;
    records.resize(0);
    spacingBackup.resize(0);
}

template <typename T>
int MpxPixCfg<T>::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    // Returns what the logger returns, so callers can log and leave in one statement.
    int rc = logErrorV(code, format, args);
    va_end(args);
    return rc;
}

template <typename T>
int MpxPixCfg<T>::badChip(int32_t chip) const
{
    // The chip count comes from the records, not from the number of chip IDs, so after dropRecords
    // the message speaks of 0 chips.
    return logError(ZV_ERR_INVALID_ARG, "Invalid chip index %d (the configuration has %llu chips)", chip,
                    static_cast<unsigned long long>(recordCount() / CHIP_PIXELS));
}

template <typename T>
int MpxPixCfg<T>::badIndex(const char* what, uint64_t index, uint64_t limit) const
{
    return logError(ZV_ERR_INVALID_ARG, "Invalid %s %llu (must be below %llu)", what,
                    static_cast<unsigned long long>(index), static_cast<unsigned long long>(limit));
}

template <typename T>
int MpxPixCfg<T>::nullPointer(const char* what) const
{
    return logError(ZV_ERR_INVALID_ARG, "%s cannot be NULL", what);
}

template <typename T>
void MpxPixCfg<T>::refreshDimensions()
{
    if (!layout)
        return;
    // The layout counts in chips, so 2 by 1 chips of 256 pixels a side give 512 by 256. Reading it
    // again on demand picks up a layout that has changed its shape; matrixSize is not recomputed
    // here.
    matrixWidth = static_cast<uint32_t>(layout->width() * CHIP_SIDE);
    matrixHeight = static_cast<uint32_t>(layout->height() * CHIP_SIDE);
}

// Translates an image pixel to a record index. Without a table the two are equal. Both the table's
// length and the record found in it are checked, so a gap in the image or an entry beyond the
// records gives NO_RECORD and no access outside the array.
template <typename T>
uint64_t MpxPixCfg<T>::imageRecord(uint64_t pixel) const
{
    uint64_t rec = pixel;
    const unsigned int* table = layout ? layout->indexTable() : nullptr;
    if (table) {
        if (pixel >= layout->indexTableSize())
            return NO_RECORD;
        rec = table[pixel];
    }
    return rec < recordCount() ? rec : NO_RECORD;
}

template <typename T>
int MpxPixCfg<T>::pixCfgData(unsigned char** cfg, uint64_t* size)
{
    // Hands out the live array, not a copy. The pointer is good only until the records are resized
    // or dropped, and bytes written through it do not reach the device by themselves.
    if (!cfg || !size)
        return ZV_ERR_INVALID_ARG;
    *cfg = records.data;
    *size = records.size;
    return 0;
}

// ---- field helpers ----

template <typename T>
uint8_t MpxPixCfg<T>::readImageField(uint32_t pixel, Field f, uint8_t fallback)
{
    refreshDimensions();
    // The fallback stands for both an index beyond the matrix and a pixel no chip covers. Each
    // caller picks a value that makes such a pixel look inactive.
    const uint64_t rec = pixel < matrixSize ? imageRecord(pixel) : NO_RECORD;
    return rec == NO_RECORD ? fallback : getField(record(rec), f);
}

template <typename T>
uint8_t MpxPixCfg<T>::readChipField(uint32_t pixel, int32_t chip, Field f, uint8_t fallback) const
{
    if (!validChip(chip) || pixel >= CHIP_PIXELS)
        return fallback;
    // Chip-relative pixels ignore the layout: pixel 5 of chip 2 is record 2 * 65536 + 5 = 131077.
    // The widening to 64 bits comes before the multiplication.
    return getField(record(uint64_t(chip) * CHIP_PIXELS + pixel), f);
}

template <typename T>
uint64_t MpxPixCfg<T>::countEqual(Field f, uint8_t value) const
{
    uint64_t count = 0;
    const uint8_t* rec = records.data;
    const uint64_t n = recordCount();
    // Walks the records in storage order, since a count does not depend on where pixels lie in the
    // image.
    for (uint64_t i = 0; i < n; ++i, rec += BYTES_PER_PIXEL)
        count += getField(rec, f) == value;
    return count;
}

template <typename T>
uint64_t MpxPixCfg<T>::countEqualChip(int32_t chip, Field f, uint8_t value) const
{
    if (!validChip(chip))
        return 0;
    uint64_t count = 0;
    const uint8_t* rec = record(uint64_t(chip) * CHIP_PIXELS);
    for (uint64_t i = 0; i < CHIP_PIXELS; ++i, rec += BYTES_PER_PIXEL)
        count += getField(rec, f) == value;
    return count;
}

namespace {

// The sum of one field over n records bpp bytes apart, as an integer (exact, like a sum in
// double, but without its chain of dependent adds): frame calibration asks for the mean mode
// of every frame. One-byte records are summed sixty-four at a time; whole runs of 256 longer
// records go through a loop of fixed length, which compiles to vector code.
template <uint32_t BPP>
uint64_t sumField(const uint8_t* rec, uint64_t n, uint8_t offset, uint8_t shift, uint8_t mask)
{
    // Moves to the byte that holds the field; from here a step of BPP reaches the same byte of the
    // next record.
    const uint8_t* bytes = rec + offset;
    uint64_t sum = 0;
    uint64_t i = 0;
#ifdef __SSE2__
    if constexpr (BPP == 1) {
        // A field lies within its byte, so the mask drops what a 16-bit shift brings in from
        // the next byte; the byte sums of psadbw cannot overflow.
        const __m128i keep = _mm_set1_epi8(static_cast<char>(mask));
        const __m128i by = _mm_cvtsi32_si128(shift);
        const __m128i zero = _mm_setzero_si128();
        auto fieldSums = [&](const uint8_t* at) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            return _mm_sad_epu8(_mm_and_si128(_mm_srl_epi16(v, by), keep), zero);
        };
        // Two independent accumulators let the additions overlap instead of each waiting for the
        // one before.
        __m128i acc0 = zero, acc1 = zero;
        // The loops share i and bytes, so each takes up where the last one stopped. For 100
        // one-byte records this loop takes 64, the next one 32 and the last loop of the function
        // the remaining 4.
        for (; i + 64 <= n; i += 64, bytes += 64) {
            acc0 = _mm_add_epi64(acc0, _mm_add_epi64(fieldSums(bytes), fieldSums(bytes + 16)));
            acc1 = _mm_add_epi64(acc1, _mm_add_epi64(fieldSums(bytes + 32), fieldSums(bytes + 48)));
        }
        for (; i + 16 <= n; i += 16, bytes += 16)
            acc0 = _mm_add_epi64(acc0, fieldSums(bytes));
        const __m128i acc = _mm_add_epi64(acc0, acc1);
        // psadbw leaves one sum in each 64-bit half, so both halves have to be added.
        sum += static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    }
#endif
    // A run's sum is at most 256 * 255 = 65280, so 32 bits are ample. After the vector loops fewer
    // than 16 one-byte records remain and this loop does not run for them.
    for (; i + 256 <= n; i += 256, bytes += 256 * BPP) {
        uint32_t run = 0;
        for (uint32_t k = 0; k < 256; ++k)
            run += static_cast<uint32_t>((bytes[k * BPP] >> shift) & mask);
        sum += run;
    }
    for (; i < n; ++i, bytes += BPP)
        sum += static_cast<uint32_t>((*bytes >> shift) & mask);
    return sum;
}

} // namespace

template <typename T>
double MpxPixCfg<T>::averageField(Field f) const
{
    // An object without pixels has no mean; 0 keeps callers that truncate it to an integer
    // away from a NaN.
    if (matrixSize == 0)
        return 0.0;
    const uint64_t sum = sumField<BYTES_PER_PIXEL>(records.data, recordCount(), f.offset, f.shift, f.mask);
    return static_cast<double>(sum) / static_cast<double>(matrixSize);
}

template <typename T>
double MpxPixCfg<T>::averageFieldChip(int32_t chip, Field f) const
{
    if (!validChip(chip))
        return 0.0;
    const uint64_t sum = sumField<BYTES_PER_PIXEL>(record(uint64_t(chip) * CHIP_PIXELS), CHIP_PIXELS, f.offset, f.shift,
                                                   f.mask);
    // CHIP_PIXELS is 65536, a power of two, so multiplying by its reciprocal is as exact as
    // dividing.
    return static_cast<double>(sum) * (1.0 / 65536.0);
}

template <typename T>
bool MpxPixCfg<T>::noneEqualImageColumn(uint32_t colIndex, Field f, uint8_t value)
{
    bool none = true;
    // Once a match is found the remaining records are visited but no longer decoded. A column in
    // which nothing is visited gives true.
    visitImageColumn(colIndex, [&](const uint8_t* rec) { none = none && getField(rec, f) != value; });
    return none;
}

template <typename T>
bool MpxPixCfg<T>::noneEqualImageRow(uint32_t rowIndex, Field f, uint8_t value)
{
    bool none = true;
    visitImageRow(rowIndex, [&](const uint8_t* rec) { none = none && getField(rec, f) != value; });
    return none;
}

// Shared by chip columns and rows: first is the line's first record within the chip and step the
// distance to the next. Column 3 starts at 3 with a step of 256; row 3 starts at 768 with a step
// of 1.
template <typename T>
bool MpxPixCfg<T>::noneEqualChipLine(int32_t chip, uint32_t index, uint64_t first, uint64_t step, Field f,
                                     uint8_t value) const
{
    // No such line means no pixel with the value, so the answer is true. The column and row tests
    // built on this therefore report an invalid line as fully masked or fully on.
    if (!validChip(chip) || index >= CHIP_SIDE)
        return true;
    const uint64_t base = uint64_t(chip) * CHIP_PIXELS + first;
    for (uint64_t k = 0; k < CHIP_SIDE; ++k)
        if (getField(record(base + k * step), f) == value)
            return false;
    return true;
}

template <typename T>
bool MpxPixCfg<T>::noneEqualChipColumn(uint32_t colIndex, int32_t chip, Field f, uint8_t value) const
{
    return noneEqualChipLine(chip, colIndex, colIndex, CHIP_SIDE, f, value);
}

template <typename T>
bool MpxPixCfg<T>::noneEqualChipRow(uint32_t rowIndex, int32_t chip, Field f, uint8_t value) const
{
    return noneEqualChipLine(chip, rowIndex, uint64_t(rowIndex) * CHIP_SIDE, 1, f, value);
}

// Adds inc to one field and clamps the result to 0..maxValue. With a maximum of 15, 14 + 3 ends at
// 15 and 2 - 5 at 0, and both also mask the pixel when maskOutOfRange is set. 12 + 3 lands exactly
// on 15, is in range and does not mask.
template <typename T>
void MpxPixCfg<T>::incField(uint8_t* rec, Field f, uint8_t maxValue, int32_t inc, bool maskOutOfRange)
{
    // 64 bits, so that an increment near the int range cannot overflow.
    const int64_t next = int64_t(getField(rec, f)) + inc;
    if (next > maxValue) {
        putField(rec, f, maxValue);
        if (maskOutOfRange)
            putField(rec, MASK_FIELD, maskedValue);
    } else if (next < 0) {
        putField(rec, f, 0);
        if (maskOutOfRange)
            putField(rec, MASK_FIELD, maskedValue);
    } else {
        putField(rec, f, static_cast<uint8_t>(next));
    }
}

template <typename T>
template <typename E>
int MpxPixCfg<T>::incCountingOverImpl(IMpxFrame* frame, E value, int32_t inc, bool maskOutOfRange, Field f,
                                      uint8_t maxValue)
{
    // A device frame is read in chip-by-chip order so that count i belongs to record i; a
    // frame without a layout cannot be converted and is read as it is. The frame is turned
    // back only when it was turned, so a failed conversion never scrambles it.
    const bool converted = frame->convertToChipByChip() == 0;
    RefDataBuff<E> view;
    // If the frame gives no data the loop is skipped, but the frame is still turned back and the
    // device call still made.
    if (frame->data(&view) == 0 && view.data()) {
        const E* counts = view.data();
        // Frame and configuration may differ in size; only the pixels both have are compared, and
        // the test is strictly greater.
        uint64_t n = view.size();
        if (n > recordCount())
            n = recordCount();
        uint8_t* rec = records.data;
        for (uint64_t i = 0; i < n; ++i, rec += BYTES_PER_PIXEL)
            if (counts[i] > value)
                incField(rec, f, maxValue, inc, maskOutOfRange);
    }
    if (converted)
        frame->convertFromChipByChip();
    return setToDevice();
}

template <typename T>
int MpxPixCfg<T>::incCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange, Field f,
                                  uint8_t maxValue)
{
    if (!frame)
        return nullPointer("Frame");
    // The limit is converted to the frame's own pixel type before comparing. For an unsigned
    // 32-bit frame a limit of -1 becomes 4294967295, which no count exceeds.
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        return incCountingOverImpl<int16_t>(frame, static_cast<int16_t>(static_cast<uint16_t>(value)), inc,
                                            maskOutOfRange, f, maxValue);
    case ZV_FRAMETYPE_U32:
        return incCountingOverImpl<uint32_t>(frame, static_cast<uint32_t>(value), inc, maskOutOfRange, f, maxValue);
    case ZV_FRAMETYPE_DOUBLE:
        return incCountingOverImpl<double>(frame, static_cast<double>(value), inc, maskOutOfRange, f, maxValue);
    default:
        // Other frame types change nothing and skip the device call, yet report success.
        return 0;
    }
}

// ---- mask bits ----

template <typename T>
int MpxPixCfg<T>::maskAll(bool masked)
{
    // There is no index that could be wrong, so the device is updated directly; the forms with a
    // chip, pixel or line pass the walk's result through finish.
    forAll(store<MASK_FIELD>(maskBits(masked)));
    return setToDevice();
}

template <typename T>
int MpxPixCfg<T>::maskAllChip(int32_t chip, bool masked)
{
    return finish(forChip(chip, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
int MpxPixCfg<T>::mask(uint32_t pixel, bool masked)
{
    return finish(forImagePixel(pixel, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
int MpxPixCfg<T>::maskChip(uint32_t pixel, int32_t chip, bool masked)
{
    return finish(forChipPixel(pixel, chip, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
int MpxPixCfg<T>::maskColumn(uint32_t colIndex, bool masked)
{
    return finish(forImageColumn(colIndex, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
int MpxPixCfg<T>::maskColumnChip(uint32_t colIndex, int32_t chip, bool masked)
{
    return finish(forChipColumn(colIndex, chip, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
int MpxPixCfg<T>::maskRow(uint32_t rowIndex, bool masked)
{
    return finish(forImageRow(rowIndex, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
int MpxPixCfg<T>::maskRowChip(uint32_t rowIndex, int32_t chip, bool masked)
{
    return finish(forChipRow(rowIndex, chip, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
int MpxPixCfg<T>::maskRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool masked)
{
    return finish(forRect(x, y, width, height, store<MASK_FIELD>(maskBits(masked))));
}

template <typename T>
bool MpxPixCfg<T>::isMasked(uint32_t pixel)
{
    // Falling back to the unmasked value makes a pixel outside the matrix or in a gap read as not
    // masked.
    return readImageField(pixel, MASK_FIELD, unmaskedValue) == maskedValue;
}

template <typename T>
bool MpxPixCfg<T>::isMaskedChip(uint32_t pixel, int32_t chip)
{
    return readChipField(pixel, chip, MASK_FIELD, unmaskedValue) == maskedValue;
}

template <typename T>
bool MpxPixCfg<T>::isMaskedColumn(uint32_t colIndex)
{
    // Asked the other way round: the column is masked when no pixel in it is counting, so one
    // counting pixel is enough for false.
    return noneEqualImageColumn(colIndex, MASK_FIELD, unmaskedValue);
}

template <typename T>
bool MpxPixCfg<T>::isMaskedColumnChip(uint32_t colIndex, int32_t chip)
{
    return noneEqualChipColumn(colIndex, chip, MASK_FIELD, unmaskedValue);
}

template <typename T>
bool MpxPixCfg<T>::isMaskedRow(uint32_t rowIndex)
{
    return noneEqualImageRow(rowIndex, MASK_FIELD, unmaskedValue);
}

template <typename T>
bool MpxPixCfg<T>::isMaskedRowChip(uint32_t rowIndex, int32_t chip)
{
    return noneEqualChipRow(rowIndex, chip, MASK_FIELD, unmaskedValue);
}

template <typename T>
uint64_t MpxPixCfg<T>::maskedCount()
{
    return countEqual(MASK_FIELD, maskedValue);
}

template <typename T>
uint64_t MpxPixCfg<T>::maskedCountChip(int32_t chip)
{
    return countEqualChip(chip, MASK_FIELD, maskedValue);
}

template <typename T>
int MpxPixCfg<T>::maskMatrix(IByteBuff* buff, bool isChipByChip)
{
    // A local copy lets the lambda carry the value itself instead of reading a member for each
    // pixel.
    const uint8_t counting = unmaskedValue;
    // The matrix shows 1 for a counting pixel and 0 for a masked one, the reverse of isMasked.
    // setMaskMatrix reads the same convention, so a matrix read here can be written back
    // unchanged.
    return readMatrix(buff, isChipByChip, MASK_FIELD, [counting](uint8_t v) -> uint8_t { return v == counting; });
}

template <typename T>
int MpxPixCfg<T>::maskMatrixChip(IByteBuff* buff, int32_t chip)
{
    const uint8_t counting = unmaskedValue;
    return readMatrixChip(buff, chip, MASK_FIELD, [counting](uint8_t v) -> uint8_t { return v == counting; });
}

template <typename T>
int MpxPixCfg<T>::setMaskMatrix(const uint8_t* matrix, bool chipByChip)
{
    const uint8_t m = maskedValue, u = unmaskedValue;
    // Only 0 masks; any other number leaves the pixel counting.
    return finish(writeMatrix(matrix, chipByChip, MASK_FIELD, [m, u](uint8_t b) { return b == 0 ? m : u; }));
}

template <typename T>
int MpxPixCfg<T>::setMaskMatrixChip(int32_t chip, const uint8_t* buff)
{
    const uint8_t m = maskedValue, u = unmaskedValue;
    return finish(writeMatrixChip(chip, buff, MASK_FIELD, [m, u](uint8_t b) { return b == 0 ? m : u; }));
}

// ---- test bits ----

template <typename T>
int MpxPixCfg<T>::setTestBitAll(bool tbOn)
{
    forAll(store<TEST_FIELD>(testBits(tbOn)));
    return setToDevice();
}

template <typename T>
int MpxPixCfg<T>::setTestBitAllChip(int32_t chip, bool tbOn)
{
    return finish(forChip(chip, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
int MpxPixCfg<T>::setTestBit(uint32_t pixel, bool tbOn)
{
    return finish(forImagePixel(pixel, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
int MpxPixCfg<T>::setTestBitChip(uint32_t pixel, int32_t chip, bool tbOn)
{
    return finish(forChipPixel(pixel, chip, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
int MpxPixCfg<T>::setTestBitColumn(uint32_t colIndex, bool tbOn)
{
    return finish(forImageColumn(colIndex, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
int MpxPixCfg<T>::setTestBitRow(uint32_t rowIndex, bool tbOn)
{
    return finish(forImageRow(rowIndex, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
int MpxPixCfg<T>::setTestBitColumnChip(uint32_t colIndex, int32_t chip, bool tbOn)
{
    return finish(forChipColumn(colIndex, chip, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
int MpxPixCfg<T>::setTestBitRowChip(uint32_t rowIndex, int32_t chip, bool tbOn)
{
    return finish(forChipRow(rowIndex, chip, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
int MpxPixCfg<T>::setTestBitRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool tbOn)
{
    return finish(forRect(x, y, width, height, store<TEST_FIELD>(testBits(tbOn))));
}

template <typename T>
bool MpxPixCfg<T>::isTestBitOn(uint32_t pixel)
{
    // The off value as fallback makes an unknown pixel read as not pulsed.
    return readImageField(pixel, TEST_FIELD, testOffValue) == testOnValue;
}

template <typename T>
bool MpxPixCfg<T>::isTestBitOnChip(uint32_t pixel, int32_t chip)
{
    return readChipField(pixel, chip, TEST_FIELD, testOffValue) == testOnValue;
}

template <typename T>
uint64_t MpxPixCfg<T>::testBitOnCount()
{
    return countEqual(TEST_FIELD, testOnValue);
}

template <typename T>
uint64_t MpxPixCfg<T>::testBitOnCountChip(int32_t chip)
{
    return countEqualChip(chip, TEST_FIELD, testOnValue);
}

template <typename T>
bool MpxPixCfg<T>::isTestBitOnColumn(uint32_t colIndex)
{
    // True when no pixel of the column has its test bit off.
    return noneEqualImageColumn(colIndex, TEST_FIELD, testOffValue);
}

template <typename T>
bool MpxPixCfg<T>::isTestBitOnColumnChip(uint32_t colIndex, int32_t chip)
{
    return noneEqualChipColumn(colIndex, chip, TEST_FIELD, testOffValue);
}

template <typename T>
bool MpxPixCfg<T>::isTestBitOnRow(uint32_t rowIndex)
{
    return noneEqualImageRow(rowIndex, TEST_FIELD, testOffValue);
}

template <typename T>
bool MpxPixCfg<T>::isTestBitOnRowChip(uint32_t rowIndex, int32_t chip)
{
    return noneEqualChipRow(rowIndex, chip, TEST_FIELD, testOffValue);
}

template <typename T>
int MpxPixCfg<T>::testBitMatrix(IByteBuff* buff, bool isChipByChip)
{
    const uint8_t on = testOnValue;
    // Gives 1 for on whatever bit value the record uses for it.
    return readMatrix(buff, isChipByChip, TEST_FIELD, [on](uint8_t v) -> uint8_t { return v == on; });
}

template <typename T>
int MpxPixCfg<T>::testBitMatrixChip(IByteBuff* buff, int32_t chip)
{
    const uint8_t on = testOnValue;
    return readMatrixChip(buff, chip, TEST_FIELD, [on](uint8_t v) -> uint8_t { return v == on; });
}

template <typename T>
int MpxPixCfg<T>::setTestBitMatrix(const uint8_t* matrix, bool chipByChip)
{
    const uint8_t on = testOnValue, off = testOffValue;
    // Only exactly 1 switches the bit on; 0, 2 and 255 all switch it off.
    return finish(writeMatrix(matrix, chipByChip, TEST_FIELD, [on, off](uint8_t b) { return b == 1 ? on : off; }));
}

template <typename T>
int MpxPixCfg<T>::setTestBitMatrixChip(int32_t chip, const uint8_t* buff)
{
    const uint8_t on = testOnValue, off = testOffValue;
    return finish(writeMatrixChip(chip, buff, TEST_FIELD, [on, off](uint8_t b) { return b == 1 ? on : off; }));
}

// ---- low-threshold adjustments ----

template <typename T>
int MpxPixCfg<T>::setThlAll(uint8_t thl)
{
    // The value goes to the store as given and is not compared with maxThl(), unlike in the
    // increment methods.
    forAll(store<THL_FIELD>(thl));
    return setToDevice();
}

template <typename T>
int MpxPixCfg<T>::setThlAllChip(int32_t chip, uint8_t thl)
{
    return finish(forChip(chip, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::setThl(uint32_t pixel, uint8_t thl)
{
    return finish(forImagePixel(pixel, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::setThlChip(uint32_t pixel, int32_t chip, uint8_t thl)
{
    return finish(forChipPixel(pixel, chip, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::setThlColumn(uint32_t colIndex, uint8_t thl)
{
    return finish(forImageColumn(colIndex, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::setThlColumnChip(uint32_t colIndex, int32_t chip, uint8_t thl)
{
    return finish(forChipColumn(colIndex, chip, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::setThlRow(uint32_t rowIndex, uint8_t thl)
{
    return finish(forImageRow(rowIndex, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::setThlRowChip(uint32_t rowIndex, int32_t chip, uint8_t thl)
{
    return finish(forChipRow(rowIndex, chip, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::incThlColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange)
{
    // maxThl() is virtual, so the upper limit follows the detector family: raising 6 by 3 stops at
    // 7 on Medipix2 MXR but reaches 9 on Timepix.
    return finish(forImageColumn(colIndex, add<THL_FIELD>(maxThl(), inc, maskOutOfRange)));
}

template <typename T>
int MpxPixCfg<T>::incThlRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange)
{
    return finish(forImageRow(rowIndex, add<THL_FIELD>(maxThl(), inc, maskOutOfRange)));
}

template <typename T>
int MpxPixCfg<T>::setThlRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thl)
{
    return finish(forRect(x, y, width, height, store<THL_FIELD>(thl)));
}

template <typename T>
int MpxPixCfg<T>::incThlCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange)
{
    // Pixels at or below the count limit keep their adjustment.
    return incCountingOver(frame, value, inc, maskOutOfRange, THL_FIELD, maxThl());
}

template <typename T>
uint8_t MpxPixCfg<T>::thl(uint32_t pixel)
{
    // 0 is returned for an invalid pixel too, so the value alone does not show that the index was
    // good.
    return readImageField(pixel, THL_FIELD, 0);
}

template <typename T>
uint8_t MpxPixCfg<T>::thlChip(uint32_t pixel, int32_t chip)
{
    return readChipField(pixel, chip, THL_FIELD, 0);
}

template <typename T>
double MpxPixCfg<T>::averageThl()
{
    return averageField(THL_FIELD);
}

template <typename T>
double MpxPixCfg<T>::averageThlChip(int32_t chip)
{
    return averageFieldChip(chip, THL_FIELD);
}

template <typename T>
int MpxPixCfg<T>::thlMatrix(IByteBuff* buff, bool isChipByChip)
{
    return readMatrix(buff, isChipByChip, THL_FIELD, [](uint8_t v) { return v; });
}

template <typename T>
int MpxPixCfg<T>::thlMatrixChip(IByteBuff* buff, int32_t chip)
{
    return readMatrixChip(buff, chip, THL_FIELD, [](uint8_t v) { return v; });
}

template <typename T>
int MpxPixCfg<T>::setThlMatrix(const uint8_t* matrix, bool chipByChip)
{
    return finish(writeMatrix(matrix, chipByChip, THL_FIELD, [](uint8_t b) { return b; }));
}

template <typename T>
int MpxPixCfg<T>::setThlMatrixChip(int32_t chip, const uint8_t* buff)
{
    return finish(writeMatrixChip(chip, buff, THL_FIELD, [](uint8_t b) { return b; }));
}

// ---- bulk access ----

template <typename T>
void MpxPixCfg<T>::setBits(uint32_t kind, const uint8_t* data)
{
    // Null data is ignored silently, as is an unknown kind. The device is not updated here; the
    // caller does that once its data are in.
    if (!data)
        return;
    const uint8_t m = maskedValue, u = unmaskedValue, on = testOnValue, off = testOffValue;
    switch (kind) {
    case ZV_PIXCFG_ALL: {
        uint8_t* recs = records.data;
        // Each run covers n image pixels from i whose records start at r and lie stride apart. The
        // stride is signed, so a run may go backwards through the records. Pixels without a record
        // are skipped by the empty second callback.
        walkImageRuns(
            matrixSize,
            [&](uint64_t i, uint64_t r, int64_t stride, uint32_t n) {
                pixcfgrun::copyIn<BYTES_PER_PIXEL>(recs + r * BYTES_PER_PIXEL, data + i * BYTES_PER_PIXEL, stride, n);
            },
            [](uint64_t) {});
        break;
    }
    case ZV_PIXCFG_MASK:
        writeMatrix(data, false, MASK_FIELD, [m, u](uint8_t b) { return b == 0 ? m : u; });
        break;
    case ZV_PIXCFG_TEST:
        // Unlike setTestBitMatrix, any non-zero number turns the bit on: text files written
        // by other tools use 1 and 255 alike.
        writeMatrix(data, false, TEST_FIELD, [on, off](uint8_t b) { return b != 0 ? on : off; });
        break;
    case ZV_PIXCFG_THL:
        // The numbers are stored as they come, since a threshold has no polarity to translate.
        setFieldBits(data, THL_FIELD);
        break;
    case ZV_PIXCFG_THH:
        // Only the Medipix3 record has room for the high threshold beside the template's
        // fields; the other families' chip classes handle their own.
        if constexpr (BYTES_PER_PIXEL == 2)
            setFieldBits(data, Field{1, 0, 0x1F});
        break;
    default:
        break;
    }
}

template <typename T>
void MpxPixCfg<T>::getBits(uint32_t kind, uint8_t* data)
{
    if (!data)
        return;
    const uint8_t u = unmaskedValue, on = testOnValue;
    switch (kind) {
    case ZV_PIXCFG_ALL: {
        const uint8_t* recs = records.data;
        // The mirror of the copy in setBits, but here a pixel without a record must be written:
        // its bytes become zero, so the caller's buffer holds no leftovers.
        walkImageRuns(
            matrixSize,
            [&](uint64_t i, uint64_t r, int64_t stride, uint32_t n) {
                pixcfgrun::copyOut<BYTES_PER_PIXEL>(data + i * BYTES_PER_PIXEL, recs + r * BYTES_PER_PIXEL, stride, n);
            },
            [&](uint64_t i) { std::memset(data + i * BYTES_PER_PIXEL, 0, BYTES_PER_PIXEL); });
        break;
    }
    case ZV_PIXCFG_MASK:
        // Writes 1 for counting, which setBits accepts back as not masked.
        getFieldBits(data, MASK_FIELD, [u](uint8_t v) -> uint8_t { return v == u; });
        break;
    case ZV_PIXCFG_TEST:
        getFieldBits(data, TEST_FIELD, [on](uint8_t v) -> uint8_t { return v == on; });
        break;
    case ZV_PIXCFG_THL:
        getFieldBits(data, THL_FIELD);
        break;
    default:
        // A kind with no case here leaves data exactly as the caller passed it.
        break;
    }
}

template <typename T>
void MpxPixCfg<T>::setFieldBits(const uint8_t* data, Field f)
{
    // The false means image order, not chip by chip.
    writeMatrix(data, false, f, [](uint8_t b) { return b; });
}

template <typename T>
void MpxPixCfg<T>::getFieldBits(uint8_t* data, Field f)
{
    getFieldBits(data, f, [](uint8_t v) { return v; });
}

// ---- spacing patterns ----

template <typename T>
int MpxPixCfg<T>::setSpacingPixCfgImpl(uint32_t spacing, uint32_t subIndex, bool toDevice)
{
    // Every call starts from the configuration as it was before the first pattern.
    if (spacingBackup.size) {
        // The smaller size is copied, so a backup and records of different length cannot overrun
        // each other. Changes made since the backup was taken are lost at this point.
        const uint64_t n = spacingBackup.size < records.size ? spacingBackup.size : records.size;
        std::memcpy(records.data, spacingBackup.data, n);
    } else {
        // Taken only when there is no backup yet; a second pattern in a row must not save the
        // first one as the original.
        spacingBackup = records;
    }

    if (spacing <= 1) {
        // Spacing 0 or 1 ends the series: the original is back in the records, and the next
        // pattern takes a fresh backup.
        spacingBackup.release();
    } else {
        // subIndex numbers the positions within a spacing by spacing cell, row by row. Spacing 4
        // with subIndex 6 gives row offset 1 and column offset 2, so rows 1, 5, 9 and columns 2,
        // 6, 10 and so on stay open, 4096 pixels of a chip. Running subIndex from 0 to 15 opens
        // each pixel once.
        const uint32_t rowOffset = subIndex / spacing;
        const uint32_t colOffset = subIndex % spacing;
        uint8_t keepColumn[CHIP_SIDE];
        // The column test is the same for all rows, so it is worked out once. The comparison comes
        // first because the unsigned subtraction would wrap for columns left of the offset.
        for (uint32_t x = 0; x < CHIP_SIDE; ++x)
            keepColumn[x] = x >= colOffset && (x - colOffset) % spacing == 0;
        uint64_t chips = chipIds.size();
        // There may be more chip IDs than records, for instance after dropRecords, so the records
        // set the limit.
        if (chips > recordCount() / CHIP_PIXELS)
            chips = recordCount() / CHIP_PIXELS;
        const uint8_t m = maskedValue;
        for (uint64_t c = 0; c < chips; ++c) {
            for (uint32_t r = 0; r < CHIP_SIDE; ++r) {
                const bool keepRow = r >= rowOffset && (r - rowOffset) % spacing == 0;
                // Rows and columns count within the chip, so each chip gets the same pattern
                // however it is placed in the image.
                uint8_t* rec = record(c * CHIP_PIXELS + uint64_t(r) * CHIP_SIDE);
                for (uint32_t x = 0; x < CHIP_SIDE; ++x, rec += BYTES_PER_PIXEL)
                    if (!keepRow || !keepColumn[x])
                        putField(rec, MASK_FIELD, m);
            }
        }
    }
    return toDevice ? setToDevice() : 0;
}

template <typename T>
int MpxPixCfg<T>::setTestBitByMaskBitImpl(bool manualTpBits, bool toDevice)
{
    const uint8_t u = unmaskedValue, on = testOnValue, off = testOffValue;
    // A masked pixel ends with its test bit off in both modes. With manualTpBits a counting pixel
    // keeps the bit it had; without it each counting pixel is switched on.
    forAll([&](uint8_t* rec) {
        const bool counting = getField(rec, MASK_FIELD) == u;
        const bool wanted = manualTpBits ? counting && getField(rec, TEST_FIELD) == on : counting;
        putField(rec, TEST_FIELD, wanted ? on : off);
    });
    // Passing false lets a caller combine several changes and update the device once.
    return toDevice ? setToDevice() : 0;
}

template <typename T>
int MpxPixCfg<T>::setSpacingPixCfg(uint32_t spacing, uint32_t subIndex)
{
    return setSpacingPixCfgImpl(spacing, subIndex, true);
}

template <typename T>
int MpxPixCfg<T>::setTestBitByMaskBit(bool manualTpBits)
{
    return setTestBitByMaskBitImpl(manualTpBits, true);
}

template <typename T>
int MpxPixCfg<T>::setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t subIndex, bool manualTpBits)
{
    // The mask pattern has to come first, because the test bits are then derived from the mask it
    // leaves.
    setSpacingPixCfgImpl(spacing, subIndex, false);
    if (spacing != 0) {
        // Spacing 1 released the backup; the test bits derived below must still be undone
        // by the next call, so the restored configuration becomes the backup again.
        if (!spacingBackup.size)
            spacingBackup = records;
        // With manualTpBits the test bits read here are the ones just restored from the backup, so
        // a bit cleared by one pattern is available again for the next.
        setTestBitByMaskBitImpl(manualTpBits, false);
    }
    // One update carries both the mask and the test bits. With spacing 0 it sends the restored
    // configuration alone.
    return setToDevice();
}

template <typename T>
int MpxPixCfg<T>::destroy()
{
    // The object must have been created with new, and the caller's pointer is dead after this
    // call.
    delete this;
    return 0;
}

// The member bodies are in this source file, so other sources link only against the record types
// instantiated here. A new record type needs its own line.
template class MpxPixCfg<_TPXPixCfg>;
template class MpxPixCfg<_MXRPixCfg>;
template class MpxPixCfg<_MPX3PixCfg>;
template class MpxPixCfg<_TPX3PixCfg>;
template class MpxPixCfg<_TPX2PixCfg>;

} // namespace zv
