#include "mpx2stream.h"

#include "mpx2dacindex.h"
#include "zverrors.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int ROWS = 256;
constexpr int COLUMNS = 256;
constexpr int PLANES = 14;
constexpr int PLANE_BYTES = 32;
constexpr int ROW_BYTES = PLANES * PLANE_BYTES; // 448
constexpr unsigned CODE_MASK = 0x3FFF;
constexpr unsigned CODE_SPACE = 0x4000;
constexpr int SEQUENCE_LENGTH = 11811;

static_assert(size_t(ROWS) * ROW_BYTES == MPX2_CHIP_STREAM_SIZE);
static_assert(MPX2_CHIP_BLOCK_SIZE == MPX2_CHIP_STREAM_SIZE + 32);
static_assert(MPX2_READ_CHIP_SIZE == MPX2_CHIP_BLOCK_SIZE + 1);

// Row bytes holding plane p: the most significant plane comes first in a row.
constexpr int planeOffset(int plane)
{
    return (PLANES - 1 - plane) * PLANE_BYTES;
}

// Where column x of a plane sits in the parallel readout: eight bytes apart per column within a
// group of eight, the four 64-column quarters side by side.
constexpr int parallelByte(int x) { return 4 * (7 - x % 8) + x / 64; }
constexpr int parallelBit(int x) { return (x / 8) % 8; }

// Both directions of the 14-bit counter: the register starts at 0x3FFF and its i-th state is
// the code of count i. Entries that no state or count reaches stay 0.
struct CounterTables {
    uint16_t codeToCount[CODE_SPACE] = {};
    uint16_t countToCode[CODE_SPACE] = {};

    CounterTables()
    {
        unsigned state = CODE_MASK;
        for (int i = 0; i < SEQUENCE_LENGTH; ++i) {
            codeToCount[state] = uint16_t(i);
            countToCode[i] = uint16_t(state);
            state = ((state << 1) & CODE_MASK) | (((state >> 13) ^ state) & 1u);
        }
    }
};

const CounterTables& counterTables()
{
    // A function-local static is built exactly once even when two hardware threads decode at
    // the same moment.
    static const CounterTables tables;
    return tables;
}

// masks[p][v][b]: the mask that plane p adds to the pixel of bit b of a plane byte with value v.
// The eight masks of one byte lie side by side, so one look-up serves all eight pixels of a
// stream byte and the compiler can merge them as one vector.
struct SerialDecodeTable {
    alignas(16) uint16_t masks[PLANES][256][8];

    SerialDecodeTable()
    {
        for (int p = 0; p < PLANES; ++p)
            for (int v = 0; v < 256; ++v)
                for (int b = 0; b < 8; ++b)
                    masks[p][v][b] = ((v >> b) & 1) ? uint16_t(1u << p) : 0;
    }
};
static_assert(sizeof(SerialDecodeTable) == 57344);

const SerialDecodeTable& serialDecodeTable()
{
    static const SerialDecodeTable table;
    return table;
}

// A 256-bit DAC block is one number with its first byte most significant.
inline void setBlockBit(unsigned char* block, int bit)
{
    block[31 - bit / 8] |= uint8_t(1u << (bit % 8));
}

inline unsigned blockBit(const unsigned char* block, int bit)
{
    return (block[31 - bit / 8] >> (bit % 8)) & 1u;
}

void putField(unsigned char* block, int position, int width, uint32_t value)
{
    for (int i = 0; i < width; ++i)
        if ((value >> i) & 1u)
            setBlockBit(block, position + i);
}

uint32_t getField(const unsigned char* block, int position, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= uint32_t(blockBit(block, position + i)) << i;
    return value;
}

// One DAC field of a block: `valueShift` is the first bit of the DAC value that the field
// carries ("BuffAnalogA" is split into two nibbles).
struct DacField {
    int dac;
    int position;
    int width;
    int valueShift;
};

constexpr DacField TPX_FIELDS[] = {
    {ZV_TPX_IKRUM, 3, 8, 0},     {ZV_TPX_DISC, 11, 8, 0},      {ZV_TPX_PREAMP, 19, 8, 0},
    {ZV_TPX_BUFFA, 45, 4, 0},    {ZV_TPX_BUFFA, 55, 4, 4},     {ZV_TPX_BUFFB, 59, 8, 0},
    {ZV_TPX_HIST, 85, 8, 0},     {ZV_TPX_THLFINE, 99, 10, 0},  {ZV_TPX_THLCOARSE, 109, 4, 0},
    {ZV_TPX_VCAS, 119, 8, 0},    {ZV_TPX_FBK, 127, 8, 0},      {ZV_TPX_GND, 135, 8, 0},
    {ZV_TPX_THS, 180, 8, 0},     {ZV_TPX_BIASLVDS, 226, 8, 0}, {ZV_TPX_REFLVDS, 234, 8, 0},
};

// MXR indices: IKrum 0, Disc 1, Preamp 2, BuffAnalogA 3, BuffAnalogB 4, DelayN 5, THL 6,
// THLCoarse 7, THH 8, THHCoarse 9, FBK 10, GND 11, THS 12, BiasLVDS 13, RefLVDS 14.
constexpr DacField MXR_FIELDS[] = {
    {0, 3, 8, 0},    {1, 11, 8, 0},   {2, 19, 8, 0},   {3, 45, 4, 0},   {3, 55, 4, 4},   {4, 59, 8, 0},
    {5, 85, 8, 0},   {6, 99, 10, 0},  {7, 109, 4, 0},  {8, 113, 10, 0}, {9, 123, 4, 0},  {10, 127, 8, 0},
    {11, 135, 8, 0}, {12, 180, 8, 0}, {13, 226, 8, 0}, {14, 234, 8, 0},
};

constexpr int WORD_POSITION = 143; // the caller's 32-bit word, bits 143-174
constexpr int SELECTION_CODE_LOW = 37;  // code bits 0-1
constexpr int SELECTION_CODE_HIGH = 40; // code bits 2-3
constexpr int SELECTION_ANALOG_SENSE = 42;
constexpr int SELECTION_EXTERNAL_DAC = 43;

int dacsToStream(const uint16_t* dacs, unsigned char* stream, int chipCount, bool timepix, int selectedChip,
                 int selectionCode, int selectionType, uint32_t value)
{
    if (!dacs || !stream || chipCount < 0)
        return ZV_ERR_INVALID_ARG;
    const int dacCount = timepix ? ZV_TPX_DAC_COUNT : ZV_MXR_DAC_COUNT;
    // Timepix chips take their block one bit further up than MXR chips.
    const int up = timepix ? 1 : 0;
    stream[0] = 0xFF;
    std::memset(stream + 1, 0, size_t(chipCount) * 32);
    for (int c = 0; c < chipCount; ++c) {
        unsigned char* block = stream + 1 + 32 * c;
        const uint16_t* chipDacs = dacs + size_t(c) * dacCount;
        if (timepix)
            for (const DacField& f : TPX_FIELDS)
                putField(block, f.position + up, f.width, uint32_t(chipDacs[f.dac]) >> f.valueShift);
        else
            for (const DacField& f : MXR_FIELDS)
                putField(block, f.position + up, f.width, uint32_t(chipDacs[f.dac]) >> f.valueShift);
        putField(block, WORD_POSITION + up, 32, value);
        if (c == selectedChip) {
            const uint32_t code = uint32_t(selectionCode);
            putField(block, SELECTION_CODE_LOW + up, 2, code);
            putField(block, SELECTION_CODE_HIGH + up, 2, code >> 2);
            if (selectionType == 1)
                setBlockBit(block, SELECTION_ANALOG_SENSE + up);
            else if (selectionType == 2)
                setBlockBit(block, SELECTION_EXTERNAL_DAC + up);
        }
    }
    return ZV_OK;
}

// Chip IDs of one read-back block: fuse bytes 5, 6 and 7, each with its bit order reversed.
// Writes nine characters (no terminator) and returns whether the fuses are blank.
bool chipIdText(const unsigned char* block, char out[9], bool* validBit)
{
    const unsigned a = reverseBitsInByte(block[5]);
    const unsigned b = reverseBitsInByte(block[6]);
    const unsigned c = reverseBitsInByte(block[7]);
    const unsigned wafer = b + 256u * (c % 8u);
    *validBit = ((c >> 3) & 1u) != 0;
    if (a == 0 && wafer == 0) {
        std::memcpy(out, "000-W0000", 9);
        return true;
    }
    // The row number 12 - a / 16 runs from 12 down to -3 and the wafer stays below 2048, so the
    // text is always nine characters; the larger buffer only keeps the compiler's range checks
    // quiet.
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d-W%04d", char(64 + a % 16), 12 - int(a / 16), wafer);
    std::memcpy(out, text, 9);
    return false;
}

} // namespace

void serializeSingleMpx2(const uint16_t* matrix, unsigned char* stream)
{
    std::memset(stream, 0, MPX2_CHIP_BLOCK_SIZE);
    for (int r = 0; r < ROWS; ++r) {
        const uint16_t* rowValues = matrix + r * COLUMNS;
        unsigned char* row = stream + r * ROW_BYTES;
        for (int j = 0; j < PLANE_BYTES; ++j) {
            // Plane byte j holds the eight columns 8 × (31 − j) .. + 7, column bit = x mod 8.
            const uint16_t* px = rowValues + 8 * (31 - j);
            for (int p = 0; p < PLANES; ++p) {
                unsigned byte = 0;
                for (int b = 0; b < 8; ++b)
                    byte |= ((px[b] >> p) & 1u) << b;
                row[planeOffset(p) + j] = uint8_t(byte);
            }
        }
    }
}

void serializeSingleMpx2Parallel(const uint16_t* matrix, unsigned char* stream)
{
    std::memset(stream, 0, MPX2_CHIP_STREAM_SIZE);
    for (int r = 0; r < ROWS; ++r) {
        const uint16_t* rowValues = matrix + r * COLUMNS;
        unsigned char* row = stream + r * ROW_BYTES;
        for (int x = 0; x < COLUMNS; ++x) {
            const unsigned v = rowValues[x];
            const int byte = parallelByte(x);
            const uint8_t bit = uint8_t(1u << parallelBit(x));
            for (int p = 0; p < PLANES; ++p)
                if ((v >> p) & 1u)
                    row[planeOffset(p) + byte] |= bit;
        }
    }
}

void deserializeSingleMpx2(const unsigned char* stream, uint16_t* matrix)
{
    for (int r = 0; r < ROWS; ++r) {
        const unsigned char* row = stream + r * ROW_BYTES;
        for (int x = 0; x < COLUMNS; ++x) {
            unsigned v = 0;
            for (int p = 0; p < PLANES; ++p)
                v |= ((row[planeOffset(p) + 31 - x / 8] >> (x % 8)) & 1u) << p;
            matrix[r * COLUMNS + x] = uint16_t(v);
        }
    }
}

void deserializeSingleMpx2Parallel(const unsigned char* stream, uint16_t* matrix)
{
    for (int r = 0; r < ROWS; ++r) {
        const unsigned char* row = stream + r * ROW_BYTES;
        for (int x = 0; x < COLUMNS; ++x) {
            const int byte = parallelByte(x);
            const int bit = parallelBit(x);
            unsigned v = 0;
            for (int p = 0; p < PLANES; ++p)
                v |= ((row[planeOffset(p) + byte] >> bit) & 1u) << p;
            matrix[r * COLUMNS + x] = uint16_t(v);
        }
    }
}

void deserializeSingleMpx2Fast(const unsigned char* stream, uint16_t* matrix)
{
    const SerialDecodeTable& table = serialDecodeTable();
    for (int r = 0; r < ROWS; ++r) {
        const unsigned char* row = stream + r * ROW_BYTES;
        uint16_t* rowValues = matrix + r * COLUMNS;
        for (int j = 0; j < PLANE_BYTES; ++j) {
            uint16_t v[8] = {};
            for (int p = 0; p < PLANES; ++p) {
                const uint16_t* masks = table.masks[p][row[planeOffset(p) + j]];
                for (int b = 0; b < 8; ++b)
                    v[b] |= masks[b];
            }
            std::memcpy(rowValues + 8 * (31 - j), v, sizeof v);
        }
    }
}

int serializeMpx2(const uint16_t* matrix, size_t valueCount, unsigned char* stream, size_t streamSize, bool serial)
{
    if (!matrix || !stream)
        return ZV_ERR_INVALID_ARG;
    const size_t chips = valueCount / MPX2_CHIP_PIXELS;
    if (chips == 0)
        return ZV_ERR_BUFFER_SMALL;
    const size_t perChip = serial ? MPX2_CHIP_BLOCK_SIZE : MPX2_CHIP_STREAM_SIZE;
    const size_t lead = serial ? 1 : 0;
    if (chips > (SIZE_MAX - lead) / perChip || streamSize < lead + chips * perChip)
        return ZV_ERR_BUFFER_SMALL;
    if (serial)
        stream[0] = 0xFF;
    for (size_t c = 0; c < chips; ++c) {
        const uint16_t* chipValues = matrix + c * MPX2_CHIP_PIXELS;
        if (serial)
            serializeSingleMpx2(chipValues, stream + lead + c * perChip);
        else
            serializeSingleMpx2Parallel(chipValues, stream + c * perChip);
    }
    return ZV_OK;
}

int deserializeMpx2(const unsigned char* stream, size_t streamSize, uint16_t* matrix, size_t matrixSize, bool serial)
{
    if (!stream || !matrix)
        return ZV_ERR_INVALID_ARG;
    const size_t chips = streamSize / MPX2_READ_CHIP_SIZE;
    if (chips == 0 || matrixSize < chips * MPX2_CHIP_PIXELS)
        return ZV_ERR_BUFFER_SMALL;
    // A serial chain answers with one leading byte per chip before the blocks.
    const unsigned char* blocks = serial ? stream + chips : stream;
    for (size_t c = 0; c < chips; ++c) {
        const unsigned char* block = blocks + c * MPX2_CHIP_BLOCK_SIZE;
        uint16_t* chipValues = matrix + c * MPX2_CHIP_PIXELS;
        if (serial)
            deserializeSingleMpx2Fast(block, chipValues);
        else
            deserializeSingleMpx2Parallel(block, chipValues);
    }
    return ZV_OK;
}

int convertCountsMpx2(uint16_t* values, size_t count, bool toCounts)
{
    if (!values && count > 0)
        return ZV_ERR_INVALID_ARG;
    const CounterTables& tables = counterTables();
    const uint16_t* table = toCounts ? tables.codeToCount : tables.countToCode;
    int above = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned v = values[i];
        if (v > CODE_MASK) {
            values[i] = MPX2_INVALID_COUNT;
            ++above;
            continue;
        }
        const uint16_t entry = table[v];
        if (entry != 0)
            values[i] = entry;
        else if (toCounts && v == CODE_MASK)
            values[i] = 0; // the register's start state is the one code whose count is 0
        else
            values[i] = MPX2_INVALID_COUNT;
    }
    return above;
}

int dacsToStreamTPX(const uint16_t* dacs, unsigned char* stream, int chipCount, int selectedChip, int selectionCode,
                    int selectionType, uint32_t value)
{
    return dacsToStream(dacs, stream, chipCount, true, selectedChip, selectionCode, selectionType, value);
}

int dacsToStreamMXR(const uint16_t* dacs, unsigned char* stream, int chipCount, int selectedChip, int selectionCode,
                    int selectionType, uint32_t value)
{
    return dacsToStream(dacs, stream, chipCount, false, selectedChip, selectionCode, selectionType, value);
}

int dacsToStreamMPX2(const uint16_t* dacs, unsigned char* stream, int chipCount, bool timepix, int selectedChip,
                     int selectionCode, int selectionType, uint32_t value)
{
    return dacsToStream(dacs, stream, chipCount, timepix, selectedChip, selectionCode, selectionType, value);
}

int streamTPXToDacs(const unsigned char* stream, int chipCount, int selectedChip, int& selectionCode,
                    int& selectionType, unsigned& value, uint16_t* dacs)
{
    if (!stream || !dacs || chipCount < 0)
        return ZV_ERR_INVALID_ARG;
    // Fields are read one bit above their MXR positions, where the Timepix encoder put them;
    // reading in place keeps the caller's stream intact for the chip IDs or a second decode.
    constexpr int up = 1;
    for (int c = 0; c < chipCount; ++c) {
        const unsigned char* block = stream + 1 + 32 * c;
        uint16_t* chipDacs = dacs + size_t(c) * ZV_TPX_DAC_COUNT;
        for (int d = 0; d < ZV_TPX_DAC_COUNT; ++d)
            chipDacs[d] = 0;
        for (const DacField& f : TPX_FIELDS)
            chipDacs[f.dac] |= uint16_t(getField(block, f.position + up, f.width) << f.valueShift);
        value = getField(block, WORD_POSITION + up, 32);
        if (c == selectedChip) {
            selectionCode = int(getField(block, SELECTION_CODE_LOW + up, 2) |
                                (getField(block, SELECTION_CODE_HIGH + up, 2) << 2));
            if (blockBit(block, SELECTION_EXTERNAL_DAC + up))
                selectionType = 2;
            else if (blockBit(block, SELECTION_ANALOG_SENSE + up))
                selectionType = 1;
        }
    }
    return ZV_OK;
}

int getChipIDsFromDACStreamMpx2(const unsigned char* stream, unsigned chipCount, char* text, bool* valid)
{
    if (valid)
        *valid = false;
    if (!stream || !text)
        return ZV_ERR_INVALID_ARG;
    std::memset(text, 0, size_t(chipCount) * 9);
    // The read-back chain answers with one leading byte per chip before the blocks.
    const unsigned char* blocks = stream + chipCount;
    for (unsigned c = 0; c < chipCount; ++c) {
        bool validBit = false;
        const bool blank = chipIdText(blocks + size_t(32) * c, text + size_t(9) * c, &validBit);
        if (!blank && valid)
            *valid = validBit;
    }
    text[size_t(chipCount) * 9] = '\0';
    return ZV_OK;
}

int getChipIDsFromDACStreamMpx2(const unsigned char* stream, unsigned chipCount, bool* valid,
                                std::vector<std::string>& ids)
{
    if (valid)
        *valid = false;
    if (!stream)
        return ZV_ERR_INVALID_ARG;
    std::vector<char> text(size_t(chipCount) * 9 + 1);
    const int rc = getChipIDsFromDACStreamMpx2(stream, chipCount, text.data(), valid);
    if (rc != ZV_OK)
        return rc;
    for (unsigned c = 0; c < chipCount; ++c)
        ids.emplace_back(text.data() + size_t(9) * c, 9);
    return ZV_OK;
}

void shiftBits(unsigned char* bytes, unsigned byteCount, int shift)
{
    if (!bytes || byteCount == 0 || shift == 0)
        return;
    // In 64 bits so that the smallest int negates safely.
    const long long distance = shift > 0 ? (long long)shift : -(long long)shift;
    if (distance >= 8LL * byteCount) {
        std::memset(bytes, 0, byteCount);
        return;
    }
    const long long n = byteCount;
    const long long whole = distance / 8;
    const int bits = int(distance % 8);
    auto at = [&](long long i) -> unsigned { return i >= 0 && i < n ? bytes[i] : 0u; };
    if (shift > 0) {
        // Towards the last byte: each byte takes its low bits from the one before it.
        for (long long i = n - 1; i >= 0; --i) {
            const unsigned hi = at(i - whole);
            const unsigned lo = at(i - whole - 1);
            bytes[i] = uint8_t(bits ? (hi >> bits) | (lo << (8 - bits)) : hi);
        }
    } else {
        for (long long i = 0; i < n; ++i) {
            const unsigned lo = at(i + whole);
            const unsigned next = at(i + whole + 1);
            bytes[i] = uint8_t(bits ? (lo << bits) | (next >> (8 - bits)) : lo);
        }
    }
}

unsigned reverseBitsInByte(unsigned value)
{
    unsigned b = value & 0xFFu;
    b = ((b & 0xF0u) >> 4) | ((b & 0x0Fu) << 4);
    b = ((b & 0xCCu) >> 2) | ((b & 0x33u) << 2);
    b = ((b & 0xAAu) >> 1) | ((b & 0x55u) << 1);
    return b;
}
