// The processing library's face of the frame-file formats. The formats themselves are read and
// written by the format library the core shares; this class adds the processing library's
// metadata records and its per-thread error text.
#include "mpxframefile.h"
#include "cnumbers.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "exactdouble.h"
#include "proctext.h"
#include "strutils.h"
#include "typedvalues.h"
#include "zverrors.h"

// Turns metadata items into descriptor text and back, and passes the remaining file work to zvfmt,
// whose messages reach mLastError of the calling thread through the report callback in dialect().
// On save, itemWriter supplies the items as text. On load, zvfmt::load calls back into readDesc,
// which has zvfmt read the section head and then parses the items itself into the caller's map.
// ZmfFile works on top of this with a remembered path and frame count: its typed loaders go
// through loadRaw into the shared pixels buffer and convert from there. Its open has to come
// first, as loads and saves use the stored name.
thread_local std::string MpxFrameFile::mLastError;

namespace {

// Text items whose count runs past their text are zero-padded; past this they are refused.
constexpr uint64_t kMaxPaddedText = uint64_t(1) << 24;

// Has the signature zvfmt needs for its report callback, hence the va_list in place of variable
// arguments. Each message replaces the one before it, so only the last one reported on a thread
// can be read.
void reportToLastError(const char* format, va_list args)
{
    MpxFrameFile::mLastError = formatTextV(format, args);
}

// The processing library's answers where the users of the formats differ.
const zvfmt::Dialect& dialect()
{
    // Built once, on the first call, and kept for the rest of the program, so the reference handed
    // out stays valid on every thread. Designated initializers have to follow the order in which
    // Dialect declares its fields.
    static const zvfmt::Dialect d{.report = reportToLastError,
                                  .boundedFrames = true,
                                  .floatPixels = false,
                                  .matrixTypeCode = ZV_ERR_NOT_SUPPORTED,
                                  .matrixReadTypeLogged = true,
                                  .wideCounts = false,
                                  .sizeRefusal = zvfmt::kTooLarge,
                                  .missingRecordIsReadError = true,
                                  .clearsEndRecord = false,
                                  .headerAsLine = true,
                                  .countFailureNamesWholeName = false,
                                  .sizeFailureNamesDesc = false,
                                  .sectionsOrdered = true};
    return d;
}

// ---- metadata value texts ---------------------------------------------------------------------

template <typename T, typename Parse>
bool parseList(const char* text, void* storage, uint64_t count, Parse parse)
{
    // Each number is parsed from where the previous one ended, the parser itself skipping the
    // blanks between them. Text after the last wanted number is ignored: "4 5 6" with count 2
    // stores 4 and 5 and succeeds.
    const char* at = text;
    for (uint64_t i = 0; i < count; ++i) {
        char* end = nullptr;
        const auto v = parse(at, &end);
        // An unmoved end pointer means that no number was there, either because the text ran out
        // or because something else stands in it. With "1 2" and count 3 this fails at the third
        // element, after the first two were stored.
        if (end == at)
            return false;
        const T value = static_cast<T>(v);
        // Copied as bytes so that storage needs no particular alignment for T.
        std::memcpy(static_cast<char*>(storage) + i * sizeof(T), &value, sizeof(T));
        at = end;
    }
    return true;
}

// Takes two spellings of a list: numbers, or the words true and false in either case, as itemText
// writes them. The first token decides for the whole list, so the two can't be mixed. Numbers are
// stored as they are, not reduced to 0 and 1.
bool parseBools(const char* text, void* storage, uint64_t count)
{
    int first = 0;
    int32_t* out = static_cast<int32_t*>(storage);
    // Only a probe for the spelling: the value in first is not used, and the loop parses the text
    // again from its start.
    if (std::sscanf(text, "%d", &first) == 1) {
        const char* at = text;
        for (uint64_t i = 0; i < count; ++i) {
            char* end = nullptr;
            const long v = std::strtol(at, &end, 10);
            // Where no number is left, end stays at the same place, so this element and all after
            // it become 0: "1" with count 3 gives 1, 0, 0.
            out[i] = end == at ? 0 : int32_t(v);
            at = end;
        }
        return true;
    }
    const char* at = text;
    for (uint64_t i = 0; i < count; ++i) {
        while (*at == ' ' || *at == '\t')
            ++at;
        // A list of words may be shorter than count. The elements without a word keep what storage
        // already held, and the parse still succeeds.
        if (!*at)
            return true;
        size_t n = 0;
        if (strncasecmp(at, "true", 4) == 0) {
            out[i] = 1;
            n = 4;
        } else if (strncasecmp(at, "false", 5) == 0) {
            out[i] = 0;
            n = 5;
        } else {
            return false;
        }
        at += n;
        // A word has to end at a blank or at the end of the text. Without this check "trueish"
        // would pass as true, since strncasecmp compares only the first four characters.
        if (*at && *at != ' ' && *at != '\t')
            return false;
    }
    return true;
}

// Parses the value text of count elements into the item's storage (bytes long). False when a
// number is missing or the type has no text form.
bool parseItemValue(_DataType type, const std::string& text, uint64_t count, void* storage, uint64_t bytes)
{
    const char* t = text.c_str();
    // The base is fixed at 10, so a leading zero does not mean octal: "010" is ten. The three
    // lambdas give the number parsers one shape, which lets parseList be written once for integers
    // and floating point.
    const auto signedText = [](const char* from, char** end) { return std::strtol(from, end, 10); };
    const auto unsignedText = [](const char* from, char** end) { return std::strtoul(from, end, 10); };
    const auto doubleText = [](const char* from, char** end) { return cnum::toDouble(from, end); };
    switch (type) {
    case DT_CHAR:
    case DT_STRING:
        // The whole text up to the item's size: a text item counts 8 bytes an element, so
        // its count alone would keep only its first characters.
        std::memcpy(storage, text.data(), std::min<uint64_t>(bytes, text.size()));
        return true;
    case DT_BYTE: return parseList<uint8_t>(t, storage, count, signedText);
    case DT_I16: return parseList<int16_t>(t, storage, count, signedText);
    case DT_I32: return parseList<int32_t>(t, storage, count, signedText);
    case DT_U16: return parseList<uint16_t>(t, storage, count, unsignedText);
    case DT_U32: return parseList<uint32_t>(t, storage, count, unsignedText);
    case DT_U64: return parseList<uint64_t>(t, storage, count, unsignedText);
    case DT_FLOAT: return parseList<float>(t, storage, count, doubleText);
    case DT_DOUBLE: return parseList<double>(t, storage, count, doubleText);
    case DT_BOOL: return parseBools(t, storage, count);
    default: return false; // i64 has no text form
    }
}

// The format must suit T after the default promotions of variable arguments: an unsigned char or a
// bool-sized value arrives as an int, which is why bytes can be printed with "%d ". Each format
// ends in a blank, which separates the elements for parseList.
template <typename T>
void appendElements(std::string& out, const void* values, uint64_t count, const char* format)
{
    const cnum::Scope numbers;
    // Large enough for the longest piece made here: the largest float under "%f " takes a sign, 39
    // digits, a point, 6 decimals and the blank, 48 characters in all, and a 64-bit integer takes
    // at most 20 digits.
    char piece[64];
    for (uint64_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, static_cast<const char*>(values) + i * sizeof(T), sizeof(T));
        const int n = std::snprintf(piece, sizeof piece, format, v);
        // snprintf returns the length the text would have had, which may exceed the buffer. The
        // cap at 63 keeps append from reading past what was really written.
        if (n > 0)
            out.append(piece, std::min<size_t>(size_t(n), sizeof piece - 1));
    }
}

// The descriptor text of an item's value, whole whatever its length; empty without one.
std::string itemText(const FrameMetaData* item)
{
    std::string out;
    const _DataType type = item->type();
    // Has to come before the division below, because type is an index into sizeofType and only
    // values under DT_UNKNOWN are looked up there.
    if (type >= DT_UNKNOWN || !item->data())
        return out;
    const char* bytes = static_cast<const char*>(item->data());
    // Whole elements only: with 4-byte elements, an item of 10 bytes yields 2 and its last 2 bytes
    // are not written.
    const uint64_t count = item->size() / sizeofType[type];
    switch (type) {
    // Text ends at its first NUL, so zero padding is not written out, and strnlen keeps to the
    // item's storage where there is no NUL. DT_STRING is bounded by the size in bytes, since its
    // count is in elements of several bytes and would cut the text short.
    case DT_CHAR: out.assign(bytes, strnlen(bytes, count)); break;
    case DT_STRING: out.assign(bytes, strnlen(bytes, item->size())); break;
    case DT_BYTE: appendElements<unsigned char>(out, bytes, count, "%d "); break;
    case DT_I32: appendElements<int>(out, bytes, count, "%d "); break;
    case DT_I16: appendElements<short>(out, bytes, count, "%hd "); break;
    case DT_U16: appendElements<unsigned short>(out, bytes, count, "%hu "); break;
    case DT_U32: appendElements<unsigned>(out, bytes, count, "%u "); break;
    case DT_U64: appendElements<unsigned long>(out, bytes, count, "%lu "); break;
    case DT_FLOAT: appendElements<float>(out, bytes, count, "%f "); break;
    case DT_DOUBLE: {
        char piece[64];
        for (uint64_t i = 0; i < count; ++i) {
            double v;
            std::memcpy(&v, bytes + i * 8, 8);
            // As the core writes them: every value reads back exactly.
            out.append(piece, formatDoubleExact(piece, sizeof piece, v));
            out += ' ';
        }
        break;
    }
    case DT_BOOL:
        // A bool is stored in four bytes, and any nonzero value is written as TRUE. A stored 5
        // therefore comes back from parseBools as 1.
        for (uint64_t i = 0; i < count; ++i) {
            int32_t v;
            std::memcpy(&v, bytes + i * 4, 4);
            out += v ? "TRUE " : "FALSE ";
        }
        break;
    default: break; // i64: no text form
    }
    return out;
}

// Writes the frame's items (those with a text form) to the descriptor stream, each under the
// name it carries.
zvfmt::ItemWriter itemWriter(const FrameMetaDataMap& metaData)
{
    return zvfmt::itemWriter(metaData, itemText, [](const std::string&, const FrameMetaData* item) { return item->name(); });
}

// The writers' check of the caller's frame: size bytes must hold width x height pixels.
bool holdsFrame(const void* pixels, unsigned long size, _DataType type, unsigned width, unsigned height)
{
    // The cast makes the pixel count a 64-bit product: 65536 x 65536 gives 4294967296, where 32
    // bits would give 0 and let a tiny buffer pass. Null pixels are accepted only for a frame
    // without pixels. The type indexes sizeofType, so callers run isTextType first.
    return uint64_t(width) * height * sizeofType[type] <= size && (pixels || !width || !height);
}

} // namespace

// Hands back the code it was given, so that a caller can set the message and return in one
// statement. The text is complete before it is assigned, so an argument may even point into the
// old mLastError.
int MpxFrameFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    mLastError = formatTextV(format, args);
    va_end(args);
    return code;
}

int MpxFrameFile::getFileNames(const char* path, std::string& dataPath, std::string& descPath, std::string& indexPath)
{
    zvfmt::getFileNames(path, dataPath, descPath, indexPath);
    return 0;
}

int MpxFrameFile::strToType(const char* word, _DataType& type)
{
    uint32_t value = 0;
    // Any failure becomes -1 here, whatever zvfmt returned, and type is changed only on success.
    if (zvfmt::strToType(dialect(), word, &value) != 0)
        return -1;
    type = _DataType(value);
    return 0;
}

int MpxFrameFile::strToFormat(const char* word, unsigned& format)
{
    return zvfmt::strToFormat(word, &format);
}

int MpxFrameFile::getFrameCount(const char* path, unsigned& count)
{
    return zvfmt::getFrameCount(dialect(), path, &count);
}

bool MpxFrameFile::isValidFrameFile(const char* path)
{
    return zvfmt::isValidFrameFile(dialect(), path);
}

int MpxFrameFile::getCurrentIndexItem(const char* path, IndexItem& entry)
{
    return zvfmt::getCurrentIndexItem(path, &entry);
}

int MpxFrameFile::updateIndexFile(const char* path, const IndexItem& entry)
{
    return zvfmt::updateIndexFile(dialect(), path, entry);
}

int MpxFrameFile::getIndexItem(const char* indexPath, int index, IndexItem& entry, IndexItem& next)
{
    return zvfmt::getIndexItem(dialect(), indexPath, index, &entry, &next);
}

// ---- descriptor -----------------------------------------------------------------------------

int MpxFrameFile::writeDesc(const char* descriptorPath, unsigned flags, _DataType type, unsigned width,
                            unsigned height, FrameMetaDataMap& metaData)
{
    return zvfmt::writeDesc(dialect(), descriptorPath, flags, type, width, height, itemWriter(metaData));
}

// Items go into metaData one at a time as they are parsed, so after a failure the map may already
// hold those read before it. The caller's outputs for format, type and size are set from the
// section head, ahead of any item.
int MpxFrameFile::readDesc(const char* descriptorPath, int index, long long start, long long end, unsigned& format,
                           _DataType& type, unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    // A std::string can't be built from a null pointer, so null becomes an empty name.
    const std::string name = descriptorPath ? descriptorPath : "";
    zvfmt::DescSection section;
    int rc = zvfmt::openDescSection(dialect(), name, start, section);
    if (rc != 0)
        return rc;
    // The reader borrows the file from section, which therefore has to stay alive until the last
    // use of in.
    zvfmt::TextReader in(section.file.get(), section.position);
    uint32_t frameType = type;
    rc = zvfmt::readSectionHead(dialect(), in, name, section.letter, index, &format, &frameType, &width, &height);
    // Copied back before rc is looked at, so the caller gets what the section head left in
    // frameType on failure too.
    type = _DataType(frameType);
    if (rc != 0)
        return rc;

    // "name" ("description"):\n<type>[<count>]\n<value>\n\n
    const char* message = nullptr;
    // The loop can stop in two ways. noItem means that the text at hand does not have the shape of
    // an item, which is normal where the items end and is judged after the loop. message means
    // that an item was recognised but its content can't be used.
    bool noItem = false;
    std::string itemName, itemDesc, typeName, text;
    for (;;) {
        in.skipSpace();
        if (in.peek() != '"') {
            noItem = true;
            break;
        }
        in.get();
        int64_t count = 0;
        // until leaves the closing character unread, which is why an expect for it follows. The
        // number bounds the length taken, so a missing quote can't draw the rest of the file into
        // the name.
        if (!in.until('"', itemName, 32) || !in.expect("\"")) {
            noItem = true;
            break;
        }
        in.skipSpace();
        if (!in.expect("(\"") || !in.until('"', itemDesc, 256) || !in.expect("\"):")) {
            noItem = true;
            break;
        }
        in.skipSpace();
        if (!in.until('[', typeName, 16) || typeName.empty() || !in.expect("[") || !in.signedNumber(count) ||
            !in.expect("]")) {
            noItem = true;
            break;
        }
        // Steps over the line break after the count, so that the value line is next.
        in.skipSpace();
        // The value line is read whole, however long.
        if (!in.until('\n', text, std::numeric_limits<size_t>::max()) && text.empty()) {
            noItem = true;
            break;
        }
        if (text.empty()) {
            noItem = true;
            break;
        }
        in.skipSpace();
        // The name and description are passed on as C strings below, and a NUL inside one would
        // silently shorten it.
        if (itemName.find('\0') != std::string::npos || itemDesc.find('\0') != std::string::npos) {
            message = "Invalid data in desc. file";
            break;
        }
        const _DataType itemType = getTypeFromStr(typeName.c_str());
        if (itemType >= DT_UNKNOWN) {
            message = "Invalid data in desc. file";
            break;
        }
        // A count is the file's claim: one that overflows, or more elements than the text
        // could hold, is refused before anything is allocated.
        const uint64_t elementSize = sizeofType[itemType];
        const bool textual = itemType == DT_CHAR || itemType == DT_STRING;
        // The first bound keeps count times an element size of up to 8 from wrapping. n numbers
        // need at least n digits and n - 1 blanks, so "1 2 3" with 5 characters allows (5 + 1) / 2
        // = 3 elements and a count of 4 is refused. Text may claim more than it has, for padding,
        // up to 16777216 bytes or its own length plus one, whichever is larger.
        if (count < 0 || uint64_t(count) > (UINT64_MAX / 8) ||
            (textual ? uint64_t(count) * elementSize > std::max<uint64_t>(kMaxPaddedText, text.size() + 1)
                     : uint64_t(count) > (text.size() + 1) / 2)) {
            message = "Invalid data in desc. file";
            break;
        }
        const uint64_t bytes = uint64_t(count) * elementSize;
        FrameMetaData* item = nullptr;
        try {
            item = new FrameMetaData(itemName.c_str(), itemDesc.c_str(), itemType, nullptr, bytes);
        } catch (const std::bad_alloc&) {
            return logError(ZV_ERR_NO_MEMORY, "Memory allocation of %u bytes failed.", unsigned(bytes + 80));
        }
        // The item enters the map before its value is parsed, so a conversion error below leaves
        // it there with a value that is only partly read. A count of 0 adds an item without
        // parsing anything.
        putMetaData(metaData, item);
        if (count > 0 && !parseItemValue(itemType, text, uint64_t(count), item->data(), bytes)) {
            message = "Data conversion error in desc. file";
            break;
        }
    }
    // Tested before anything else, because a failed read also looks like a missing item and would
    // otherwise be reported as a format error or taken for the end.
    if (in.failed())
        return logError(ZV_ERR_READ_FILE, zvfmt::kReadFailed, name.c_str(), zvfmt::sysError());
    in.skipSpace();
    if (in.atEnd())
        return 0;
    if (message)
        return logError(ZV_ERR_FILE_FORMAT, zvfmt::kInvalidDsc, name.c_str(), message);
    // Where the section's end is known, stopping short of it means that a damaged item was met:
    // with end 500, a stop at 320 is an error and one at 500 is not. With end 0 or less there is
    // nothing to compare with, and what follows is taken as not belonging to the items.
    if (noItem && end > 0 && in.position() < end)
        return logError(ZV_ERR_FILE_FORMAT, zvfmt::kInvalidDsc, name.c_str(), "invalid format of metaDataute");
    return 0;
}

// ---- data -----------------------------------------------------------------------------------

int MpxFrameFile::writeAsciiMatrix(const char* path, bool append, void* pixels, unsigned long size, _DataType type,
                                   unsigned width, unsigned height)
{
    // Comes before holdsFrame, which uses type as an index.
    if (!zvfmt::isTextType(dialect(), type))
        return ZV_ERR_NOT_SUPPORTED;
    if (!path)
        return logError(ZV_ERR_OPEN_FILE, zvfmt::kOpenFailed, "", std::strerror(EINVAL));
    // size goes no further than this check: zvfmt is given only the pointer, the type and the
    // dimensions, so a buffer too small for them has to be refused here. The sparse writers below
    // do the same.
    if (!holdsFrame(pixels, size, type, width, height))
        return logError(ZV_ERR_INVALID_ARG, "Frame data of %lu bytes do not hold %ux%u pixels", size, width, height);
    return zvfmt::writeAsciiMatrix(dialect(), path, append, pixels, type, width, height);
}

int MpxFrameFile::writeAsciiSparse(const char* path, bool append, bool withY, void* pixels, unsigned long size,
                                   _DataType type, unsigned width, unsigned height)
{
    if (!zvfmt::isTextType(dialect(), type))
        return -1;
    if (!holdsFrame(pixels, size, type, width, height))
        return logError(ZV_ERR_INVALID_ARG, "Frame data of %lu bytes do not hold %ux%u pixels", size, width, height);
    return zvfmt::writeAsciiSparse(dialect(), path, append, withY, pixels, type, width, height);
}

// Takes plain bytes with their count, so there are no dimensions to check them against.
int MpxFrameFile::writeBinary(const char* path, bool append, const void* pixels, uint64_t byteCount)
{
    return zvfmt::writeBinary(dialect(), path, append, pixels, byteCount);
}

int MpxFrameFile::writeBinarySparse(const char* path, bool append, bool withY, void* pixels, unsigned long size,
                                    _DataType type, unsigned width, unsigned height)
{
    if (!zvfmt::isTextType(dialect(), type))
        return -1;
    if (!holdsFrame(pixels, size, type, width, height))
        return logError(ZV_ERR_INVALID_ARG, "Frame data of %lu bytes do not hold %ux%u pixels", size, width, height);
    return zvfmt::writeBinarySparse(dialect(), path, append, withY, pixels, type, width, height);
}

int MpxFrameFile::readBinary(const char* path, long long offset, void* buffer, uint64_t bufferSize)
{
    return zvfmt::readBinary(dialect(), path, offset, buffer, bufferSize);
}

int MpxFrameFile::readBinarySparse(const char* path, bool withY, long long offset, long long end, void* buffer,
                                   uint64_t bufferSize, _DataType type, unsigned width, unsigned height)
{
    return zvfmt::readBinarySparse(dialect(), path, withY, offset, end, buffer, bufferSize, type, width, height);
}

int MpxFrameFile::readAsciiSparse(const char* path, bool withY, long long offset, void* buffer, uint64_t bufferSize,
                                  _DataType type, unsigned width, unsigned height)
{
    return zvfmt::readAsciiSparse(dialect(), path, withY, offset, buffer, bufferSize, type, width, height);
}

// No buffer size is passed, unlike in the sparse readers, so the caller has to provide room for
// width x height elements of type.
int MpxFrameFile::readAsciiMatrix(const char* path, long long offset, void* buffer, _DataType type, unsigned width,
                                  unsigned height)
{
    return zvfmt::readAsciiMatrix(dialect(), path, offset, buffer, type, width, height);
}

int MpxFrameFile::loadData(const char* path, _DataType type, unsigned format, long long offset, long long end,
                           Buffer<unsigned char>& data, unsigned width, unsigned height)
{
    return zvfmt::loadData(dialect(), path, type, format, offset, end, data, width, height);
}

// ---- files without descriptor ---------------------------------------------------------------

int MpxFrameFile::detectType(const char* path, unsigned& kind, _DataType& type, uint64_t pixelCount, bool quiet)
{
    // zvfmt writes the type through a uint32_t pointer, so the enum goes through a local. It
    // starts with the caller's value and is copied back whatever rc is, so a type that zvfmt
    // leaves alone comes back unchanged.
    uint32_t value = type;
    const int rc = zvfmt::detectType(dialect(), path, &kind, &value, pixelCount, quiet);
    type = _DataType(value);
    return rc;
}

int MpxFrameFile::guessFileType(const char* path, unsigned& format, _DataType& type, unsigned& width,
                                unsigned& height, bool quiet)
{
    uint32_t value = type;
    const int rc = zvfmt::guessFileType(dialect(), path, &format, &value, &width, &height, quiet);
    type = _DataType(value);
    return rc;
}

// ---- whole frames ---------------------------------------------------------------------------

int MpxFrameFile::save(const char* path, void* pixels, _DataType type, unsigned flags, unsigned width,
                       unsigned height, FrameMetaDataMap& metaData)
{
    // No byte count is taken here, so the caller must make sure that pixels holds width x height
    // elements of type.
    return zvfmt::save(dialect(), path, pixels, type, flags, width, height, itemWriter(metaData));
}

// The descriptor is read by readDesc from inside zvfmt::load. The lambda adapts its pointers to
// the references readDesc takes and adds the caller's metaData, which zvfmt never sees. It
// captures by reference, so it may be used only while this call lasts.
int MpxFrameFile::load(const char* path, unsigned index, Buffer<unsigned char>& data, _DataType& type,
                       unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    uint32_t value = type;
    const int rc = zvfmt::load(dialect(), path, index, data, &value, &width, &height,
                               [&](const char* descPath, uint32_t frame, int64_t descOffset, int64_t end,
                                   uint32_t* format, uint32_t* frameType, uint32_t* w, uint32_t* h) {
                                   _DataType t = _DataType(*frameType);
                                   const int result = readDesc(descPath, int(frame), descOffset, end, *format, t,
                                                               *w, *h, metaData);
                                   *frameType = t;
                                   return result;
                               });
    type = _DataType(value);
    return rc;
}

// ---- ZmfFile --------------------------------------------------------------------------------

namespace {

// Conversions of the typed loaders; doubles out of an integer's range are clamped (NaN 0).
template <typename To, typename From>
To convert(From v)
{
    // Only floating point to integer needs care, as an out-of-range cast there is undefined in
    // C++. Conversions between integers take the other branch and keep the low bits: 70000 as
    // int16_t becomes 4464.
    if constexpr (std::is_floating_point_v<From> && !std::is_floating_point_v<To>) {
        // NaN has to be caught first: both comparisons below are false for it, so it would reach
        // the cast.
        if (std::isnan(v))
            return To(0);
        if (v <= double(std::numeric_limits<To>::lowest()))
            return std::numeric_limits<To>::lowest();
        // For 64-bit targets the maximum rounds up to 2^64 as a double, so the comparison has to
        // include equality: 2^64 itself is clamped, and every smaller double fits. Values in range
        // lose their fraction in the cast, 2.9 becoming 2 and -2.9 becoming -2.
        if (v >= double(std::numeric_limits<To>::max()))
            return std::numeric_limits<To>::max();
        return static_cast<To>(v);
    } else {
        return static_cast<To>(v);
    }
}

template <typename T>
void convertPixels(const unsigned char* from, _DataType type, T* to, uint64_t count)
{
    // The source type F is chosen once by the switch below, which keeps the loop free of type
    // tests. F can't be deduced from an argument, hence the explicit operator() calls. The pixels
    // are read through an F pointer, so from has to be aligned for F.
    auto run = [&]<typename F>() {
        const F* source = reinterpret_cast<const F*>(from);
        for (uint64_t i = 0; i < count; ++i)
            to[i] = convert<T>(source[i]);
    };
    switch (type) {
    case DT_I16: run.template operator()<int16_t>(); break;
    case DT_U32: run.template operator()<uint32_t>(); break;
    case DT_U64: run.template operator()<uint64_t>(); break;
    case DT_DOUBLE: run.template operator()<double>(); break;
    default: break;
    }
}

} // namespace

ZmfFile::~ZmfFile()
{
    name.clear();
    frames = 0;
}

// The path only has to exist. Where its frames can't be counted, the open still succeeds with
// frames at 0, which lets a file be opened before any frame was saved to it. On failure the name
// and count of an earlier open are kept.
int ZmfFile::open(const char* path)
{
    struct stat info;
    if (!path || stat(path, &info) != 0)
        return ZV_ERR_OPEN_FILE;
    name = path;
    frames = 0;
    unsigned count = 0;
    if (MpxFrameFile::getFrameCount(path, count) == 0)
        frames = count;
    return 0;
}

// No file handle is held between calls, so forgetting the name and the count is all there is to
// do.
int ZmfFile::close()
{
    name.clear();
    frames = 0;
    return 0;
}

// Fills the caller's own buffer in the type found in the file, without touching pixels. An error
// text stays in MpxFrameFile::mLastError and is not copied to lastErrorText.
int ZmfFile::loadFrame(unsigned index, Buffer<unsigned char>& data, _DataType& type, unsigned& width,
                       unsigned& height, FrameMetaDataMap& metaData)
{
    return MpxFrameFile::load(name.c_str(), index, data, type, width, height, metaData);
}

// Every typed loader comes through here, and each call reuses pixels, so the data has to be
// converted before the next load. The error text is copied to lastErrorText because a later call
// on the thread may overwrite mLastError.
int ZmfFile::loadRaw(unsigned index, _DataType& type, unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    const int rc = MpxFrameFile::load(name.c_str(), index, pixels, type, width, height, metaData);
    if (rc != 0)
        lastErrorText = MpxFrameFile::mLastError;
    return rc;
}

template <typename T>
int ZmfFile::loadArray(unsigned index, T* data, unsigned width, unsigned height, FrameMetaDataMap& metaData)
{
    _DataType type = DT_UNKNOWN;
    unsigned w = 0, h = 0;
    const int rc = loadRaw(index, type, w, h, metaData);
    if (rc != 0)
        return rc;
    // The caller's array has a fixed size, so this has to precede the conversion, which would
    // otherwise write past it. Both sides must match, not just the product: a 512x256 frame is
    // refused for a 256x512 array. metaData has been filled by then.
    if (w != width || h != height) {
        lastErrorText = "Invalid frame dimensions.";
        return ZV_ERR_INVALID_ARG;
    }
    convertPixels(pixels.data, type, data, uint64_t(w) * h);
    return 0;
}

// Unlike loadArray, it reports the frame's dimensions and sizes the buffer to them. They are set
// before the buffer is resized, so they are valid even when memory runs out.
template <typename T>
int ZmfFile::loadBuffer(unsigned index, Buffer<T>& data, unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    _DataType type = DT_UNKNOWN;
    const int rc = loadRaw(index, type, width, height, metaData);
    if (rc != 0)
        return rc;
    const uint64_t count = uint64_t(width) * height;
    try {
        data.resize(count);
    } catch (const std::bad_alloc&) {
        lastErrorText = str::format("Memory allocation of %llu values failed (%s).", (unsigned long long)count,
                                    name.c_str());
        return ZV_ERR_NO_MEMORY;
    }
    convertPixels(pixels.data, type, data.data, count);
    return 0;
}

// In this and the following loaders the element type of data selects T, and with it the target of
// convert. With a plain pointer, width and height are what the caller expects.
int ZmfFile::loadFrameDouble(unsigned index, double* data, unsigned width, unsigned height, FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
int ZmfFile::loadFrameI16(unsigned index, short* data, unsigned width, unsigned height, FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
int ZmfFile::loadFrameU32(unsigned index, unsigned* data, unsigned width, unsigned height, FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
int ZmfFile::loadFrameU64(unsigned index, unsigned long long* data, unsigned width, unsigned height,
                          FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
// The Buffer overloads return width and height through references, so the caller need not know the
// frame's size beforehand.
int ZmfFile::loadFrameDouble(unsigned index, Buffer<double>& data, unsigned& width, unsigned& height,
                             FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}
int ZmfFile::loadFrameI16(unsigned index, Buffer<short>& data, unsigned& width, unsigned& height, FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}
int ZmfFile::loadFrameU32(unsigned index, Buffer<unsigned>& data, unsigned& width, unsigned& height,
                          FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}
int ZmfFile::loadFrameU64(unsigned index, Buffer<unsigned long long>& data, unsigned& width, unsigned& height,
                          FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}

int ZmfFile::saveFrame(void* data, _DataType type, unsigned flags, unsigned width, unsigned height,
                       FrameMetaDataMap& metaData)
{
    const int rc = MpxFrameFile::save(name.c_str(), data, type, flags, width, height, metaData);
    // The count is advanced by one for each successful save and is not read again from the file,
    // so frames saved to it by others do not show until the next open.
    if (rc == 0)
        ++frames;
    return rc;
}

