// Frame files: the core's face of the frame-file formats. The formats themselves are read and
// written by the format library the processing library shares; this class adds the core's
// metadata items, its log and its names.
#include "data/mpxframefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "exactdouble.h"
#include "frameformat.h"
#include "replacefile.h"
#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

// Metadata item counts above this are refused before anything is allocated.
constexpr uint64_t kMaxItemBytes = uint64_t(1) << 32;

thread_local std::string tLastFailure;

void reportToLog(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char text[1024];
    const int length = std::vsnprintf(text, sizeof(text), format, copy);
    va_end(copy);
    tLastFailure = length < 0 ? std::string() : std::string(text);
    zvLogMsgV(0, format, args);
}

void completionToLog(const char* line)
{
    zvLogMsg(0, "%s", line);
}

// The core's answers where the users of the formats differ.
const zvfmt::Dialect& dialect()
{
    static const zvfmt::Dialect d{.report = reportToLog};
    // A stopped save this program completes says so in the core log.
    static const bool logged = (setCompletionLog(completionToLog), true);
    (void)logged;
    return d;
}

// A metadata item's value as descriptor text (the precise text form), whole whatever its
// length. Empty when the item has no text form.
std::string itemText(const MetaData* item)
{
    const uint32_t type = item->type();
    if (type >= DT_UNKNOWN || item->size() == 0 || !item->data())
        return std::string();
    if (type == DT_STRING) {
        // The bytes need not hold a terminating zero; stay inside them.
        const char* text = static_cast<const char*>(item->data());
        return std::string(text, strnlen(text, item->size()));
    }
    const uint64_t count = item->size() / sizeofType[type];
    if (type == DT_DOUBLE) {
        // Every double reads back as written (row times of a multi-frame run, for one).
        std::string text;
        char piece[64];
        for (uint64_t i = 0; i < count; ++i) {
            double v;
            std::memcpy(&v, static_cast<const char*>(item->data()) + i * sizeof v, sizeof v);
            text.append(piece, formatDoubleExact(piece, sizeof piece, v));
            text += ' ';
        }
        return text;
    }
    std::vector<char> buffer(16384);
    for (;;) {
        getStringFromData(static_cast<_DataType>(type), item->data(), count, buffer.data(), buffer.size(), true);
        const size_t length = std::strlen(buffer.data());
        if (length + 1 < buffer.size())
            return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

// Writes the frame's items (those with a text form) to the descriptor stream, each under the
// name it is filed under.
zvfmt::ItemWriter itemWriter(const MpxFrameFile::MetaDataMap& metaData)
{
    return zvfmt::itemWriter(metaData, itemText, [](const std::string& key, const MetaData*) { return key.c_str(); });
}

} // namespace

// ---- names ----------------------------------------------------------------------------------

std::string changeFileExt(const char* path, const char* extension)
{
    std::string result = getFileNameWithoutExt(path);
    if (extension) {
        result += '.';
        result += extension;
    }
    return result;
}

std::string changeFileExt(const std::string& path, const std::string& extension)
{
    std::string result = getFileNameWithoutExt(path.c_str());
    if (!extension.empty()) {
        result += '.';
        result += extension;
    }
    return result;
}
int MpxFrameFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    reportToLog(format, args);
    va_end(args);
    return code;
}

std::string MpxFrameFile::takeLastFailure()
{
    std::string text;
    text.swap(tLastFailure);
    return text;
}

int MpxFrameFile::getFileNames(const char* path, std::string& dataPath, std::string& descPath,
                               std::string& indexPath)
{
    zvfmt::getFileNames(path, dataPath, descPath, indexPath);
    return 0;
}

int MpxFrameFile::strToType(const char* name, uint32_t* type)
{
    return zvfmt::strToType(dialect(), name, type);
}

int MpxFrameFile::strToFormat(const char* name, uint32_t* format)
{
    return zvfmt::strToFormat(name, format);
}

// ---- descriptor header and frame count ----------------------------------------------------------

int MpxFrameFile::readDescHeader(FILE* stream, char* letter, int32_t* count)
{
    return zvfmt::readDescHeader(stream, letter, count);
}

int MpxFrameFile::writeDescHeader(FILE* stream, char letter, int32_t count)
{
    return zvfmt::writeDescHeader(stream, letter, count);
}

int MpxFrameFile::getFrameCount(const char* path, uint32_t* count)
{
    return zvfmt::getFrameCount(dialect(), path, count);
}

bool MpxFrameFile::isValidFrameFile(const char* path)
{
    return zvfmt::isValidFrameFile(dialect(), path);
}

// ---- index ----------------------------------------------------------------------------------

int MpxFrameFile::getCurrentIndexItem(const char* dataPath, IndexItem* item)
{
    return zvfmt::getCurrentIndexItem(dataPath, item);
}

int MpxFrameFile::updateIndexFile(const char* dataPath, const IndexItem& item)
{
    return zvfmt::updateIndexFile(dialect(), dataPath, item);
}

int MpxFrameFile::getIndexItem(const char* indexPath, uint32_t index, IndexItem* start, IndexItem* end)
{
    return zvfmt::getIndexItem(dialect(), indexPath, index, start, end);
}

// ---- descriptor sections --------------------------------------------------------------------

int MpxFrameFile::writeDesc(const char* descPath, uint32_t flags, uint32_t type, uint32_t width, uint32_t height,
                            const MetaDataMap& metaData)
{
    return zvfmt::writeDesc(dialect(), descPath, flags, type, width, height, itemWriter(metaData));
}

namespace {

// Reads the metadata items that follow a section head. 0; -1013, -1015.
int readItems(zvfmt::TextReader& in, const std::string& descPath, MpxFrameFile::MetaDataMap& metaData)
{
    auto invalid = [&](const char* what) {
        return MpxFrameFile::logError(ZV_ERR_FILE_FORMAT, zvfmt::kInvalidDsc, descPath.c_str(), what);
    };
    std::string itemName, desc, typeName, text;
    for (;;) {
        in.skipSpace();
        // Anything but an item (the next section, the end) ends this frame's items.
        if (in.peek() != '"')
            return 0;
        in.get();
        // "name" ("description"):\n<type>[<count>]\n<value>\n\n
        if (!in.until('"', itemName, std::numeric_limits<size_t>::max()))
            return invalid("Invalid data in desc. file");
        in.get();
        in.skipSpace();
        if (!in.expect("(\"") || !in.until('"', desc, std::numeric_limits<size_t>::max()) || !in.expect("\"):"))
            return invalid("Invalid data in desc. file");
        // Names and descriptions are text: a zero byte would cut the item's name short of
        // the name it is filed under.
        if (itemName.find('\0') != std::string::npos || desc.find('\0') != std::string::npos)
            return invalid("Invalid data in desc. file");
        in.skipSpace();
        int64_t count = 0;
        if (!in.until('[', typeName, 64) || !in.expect("[") || !in.signedNumber(count) || !in.expect("]"))
            return invalid("Invalid data in desc. file");
        // The value starts on the next line.
        in.skipBlanks();
        if (in.peek() == '\r')
            in.get();
        in.expect("\n");
        in.until('\n', text, std::numeric_limits<size_t>::max());
        if (text.empty() && count > 0)
            return invalid("Invalid data in desc. file");
        in.skipSpace();

        const _DataType type = getTypeFromStr(typeName.c_str());
        // An item that cannot be used stops the items; the last text of the file is
        // forgiven, so that what was read before it stands.
        auto stop = [&](const char* what) { return in.atEnd() && !in.failed() ? 0 : invalid(what); };
        if (type >= DT_UNKNOWN)
            return stop("Invalid data in desc. file");
        const uint64_t elementSize = sizeofType[type];
        // A count is a claim of the file: one that no value text could hold, or that needs
        // 4 GiB, is refused before anything is allocated.
        const bool textual = type == DT_CHAR || type == DT_STRING;
        if (count < 0 || uint64_t(count) * elementSize >= kMaxItemBytes ||
            (!textual && uint64_t(count) > (text.size() + 1) / 2))
            return invalid("Invalid data in desc. file");
        const uint64_t bytes = uint64_t(count) * elementSize;
        MetaData* item = nullptr;
        try {
            item = new MetaData(itemName.c_str(), desc.c_str(), type, nullptr, bytes);
        } catch (const std::bad_alloc&) {
            return MpxFrameFile::logError(ZV_ERR_NO_MEMORY, "Memory allocation of %llu bytes failed.",
                                          static_cast<unsigned long long>(bytes + 80));
        }
        if (type == DT_STRING) {
            // A text item holds its text in all of its bytes; the element count alone would
            // keep only its first characters.
            std::memcpy(item->data(), text.data(), std::min<uint64_t>(bytes, text.size()));
        } else if (count > 0 && getDataFromString(type, item->data(), uint64_t(count), text.c_str()) != 0) {
            delete item;
            return stop("Data conversion error in desc. file");
        }
        auto [it, added] = metaData.emplace(itemName, item);
        if (!added) {
            delete it->second;
            it->second = item;
        }
    }
}

} // namespace

int MpxFrameFile::readDesc(const char* descPath, uint32_t index, int64_t descOffset, uint32_t* format,
                           uint32_t* type, uint32_t* width, uint32_t* height, MetaDataMap& metaData)
{
    const std::string name = descPath ? descPath : "";
    zvfmt::DescSection section;
    int rc = zvfmt::openDescSection(dialect(), name, descOffset, section);
    if (rc != 0)
        return rc;
    zvfmt::TextReader in(section.file.get(), section.position);
    rc = zvfmt::readSectionHead(dialect(), in, name, section.letter, index, format, type, width, height);
    if (rc != 0)
        return rc;
    rc = readItems(in, name, metaData);
    if (rc != 0)
        return rc;
    if (in.failed())
        return logError(ZV_ERR_READ_FILE, zvfmt::kReadFailed, name.c_str(), zvfmt::sysError());
    return 0;
}

// ---- data -----------------------------------------------------------------------------------

int MpxFrameFile::writeAsciiMatrix(const char* path, bool append, const void* data, uint32_t type, uint32_t width,
                                   uint32_t height)
{
    return zvfmt::writeAsciiMatrix(dialect(), path, append, data, type, width, height);
}

int MpxFrameFile::writeAsciiSparse(const char* path, bool append, bool xy, const void* data, uint32_t type,
                                   uint32_t width, uint32_t height)
{
    return zvfmt::writeAsciiSparse(dialect(), path, append, xy, data, type, width, height);
}

int MpxFrameFile::writeBinary(const char* path, bool append, const void* data, uint64_t byteCount)
{
    return zvfmt::writeBinary(dialect(), path, append, data, byteCount);
}

int MpxFrameFile::writeBinarySparse(const char* path, bool append, bool xy, const void* data, uint32_t type,
                                    uint32_t width, uint32_t height)
{
    return zvfmt::writeBinarySparse(dialect(), path, append, xy, data, type, width, height);
}

int MpxFrameFile::readBinary(const char* path, int64_t start, void* buffer, uint64_t bufferSize)
{
    return zvfmt::readBinary(dialect(), path, start, buffer, bufferSize);
}

int MpxFrameFile::readBinarySparse(const char* path, bool xy, int64_t start, int64_t end, void* buffer,
                                   uint64_t bufferSize, uint32_t type, uint32_t width, uint32_t height)
{
    return zvfmt::readBinarySparse(dialect(), path, xy, start, end, buffer, bufferSize, type, width, height);
}

int MpxFrameFile::readAsciiSparse(const char* path, bool xy, int64_t start, void* buffer, uint64_t bufferSize,
                                  uint32_t type, uint32_t width, uint32_t height)
{
    return zvfmt::readAsciiSparse(dialect(), path, xy, start, buffer, bufferSize, type, width, height);
}

int MpxFrameFile::readAsciiMatrix(const char* path, int64_t start, void* buffer, uint32_t type, uint32_t width,
                                  uint32_t height)
{
    return zvfmt::readAsciiMatrix(dialect(), path, start, buffer, type, width, height);
}

int MpxFrameFile::loadData(const char* dataPath, uint32_t type, uint32_t format, int64_t start, int64_t end,
                           Buffer<uint8_t>& buffer, uint32_t width, uint32_t height)
{
    return zvfmt::loadData(dialect(), dataPath, type, format, start, end, buffer, width, height);
}

// ---- recognising files without descriptor ---------------------------------------------------

int MpxFrameFile::detectType(const char* path, uint32_t* kind, uint32_t* type, uint64_t pixelCount, bool quiet)
{
    return zvfmt::detectType(dialect(), path, kind, type, pixelCount, quiet);
}

int MpxFrameFile::getLineItemsCount(FILE* stream, uint32_t* count)
{
    return zvfmt::getLineItemsCount(stream, count);
}

int MpxFrameFile::getLinesCount(const char* path, uint64_t* count)
{
    if (!path)
        return -1;
    return zvfmt::getLinesCount(path, count);
}

int MpxFrameFile::getSparseDim(FILE* stream, uint32_t* width, uint32_t* height)
{
    return zvfmt::getSparseDim(stream, width, height);
}

int MpxFrameFile::getSparseDim(FILE* stream, uint64_t* count)
{
    return zvfmt::getSparseDim(stream, count);
}

int MpxFrameFile::guessFileType(const char* path, uint32_t* format, uint32_t* type, uint32_t* width,
                                uint32_t* height, bool quiet)
{
    return zvfmt::guessFileType(dialect(), path, format, type, width, height, quiet);
}

// ---- whole frames ---------------------------------------------------------------------------

int MpxFrameFile::save(const char* path, const void* data, uint32_t type, uint32_t flags, uint32_t width,
                       uint32_t height, const MetaDataMap& metaData)
{
    return zvfmt::save(dialect(), path, data, type, flags, width, height, itemWriter(metaData));
}

int MpxFrameFile::load(const char* path, uint32_t index, Buffer<uint8_t>& buffer, uint32_t* type, uint32_t* width,
                       uint32_t* height, MetaDataMap& metaData)
{
    return zvfmt::load(dialect(), path, index, buffer, type, width, height,
                       [&](const char* descPath, uint32_t frame, int64_t descOffset, int64_t, uint32_t* format,
                           uint32_t* frameType, uint32_t* w, uint32_t* h) {
                           return readDesc(descPath, frame, descOffset, format, frameType, w, h, metaData);
                       });
}

} // namespace zv
