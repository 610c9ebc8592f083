/*
 * Creates, reads and writes a file made of a header, which holds a data format id and a block of
 * serialized parameters, followed by raw bytes. open() comes first: it writes the header of a new
 * file from the data object or parses that of an existing one, and either way sets rawOffset to
 * the first raw byte. The transfers add rawOffset to a caller's offset, so callers need not know
 * the header's length. A new file also gets a text file of metadata beside it.
 */
#include "data/rawdatafile.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <vector>

#include "data/binarymultiframe.h"
#include "replacefile.h"
#include "zvcore.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

const uint8_t kSignature[8] = {0x89, 'Z', 'R', 'D', 0x0D, 0x0A, 0x1A, 0x01};
constexpr uint8_t kVersion = 1;
constexpr uint64_t kMaxInfoValue = 999;

// Least significant byte first on any host: 0x01020304 is stored as 04 03 02 01, and getU32()
// reads it back the same way.
void putU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool fileExists(const char* path)
{
    struct stat info;
    return ::stat(path, &info) == 0;
}

} // namespace

// data may be null for a file that already exists, as only a new file takes its header and
// metadata from it. Of the three pointers only params is owned and released by this object.
ZarvoRawDataFile::ZarvoRawDataFile(IDataMgr* manager, IData* data)
    : dataMgr(manager), data(data), params(zvCore.createParamMgr())
{
}

ZarvoRawDataFile::~ZarvoRawDataFile()
{
    if (params)
        params->destroy();
    close();
}

int ZarvoRawDataFile::destroy()
{
    delete this;
    return 0;
}

int ZarvoRawDataFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zvLogMsgV(0, format, args);
    va_end(args);
    return code;
}

// A repeated call does nothing, as file is null once closed. rawOffset, fileSize and formatId keep
// their values.
int ZarvoRawDataFile::close()
{
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    return 0;
}

uint64_t ZarvoRawDataFile::rawDataSize()
{
    return fileSize > rawOffset ? fileSize - rawOffset : 0;
}

uint32_t ZarvoRawDataFile::dataFormat()
{
    return formatId;
}

IParamMgr* ZarvoRawDataFile::dataParameters()
{
    return params;
}

int ZarvoRawDataFile::readMetaDataList(IPtrList<IMetaData*>*)
{
    return 0;
}

int ZarvoRawDataFile::open(const char* path, bool forWriting)
{
    close();
    if (!path)
        return logError(ZV_ERR_INVALID_ARG, "Filename cannot be NULL");
    const bool exists = fileExists(path);
    if (!exists && !forWriting)
        return logError(ZV_ERR_OPEN_FILE, "File %s does not exist.", path);
    // Checked before the file is created, so that a refused call leaves no empty file.
    if (!exists && !data)
        return logError(ZV_ERR_READ_FILE, "IData cannot be NULL for saving.");
    // An existing file is opened for update rather than append, so that a write lands at
    // the offset the data object asks for.
    file = std::fopen(path, !exists ? "wb" : (forWriting ? "rb+" : "rb"));
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file %s.", path);
    filePath = path;

    int rc = 0;
    if (!exists) {
        rc = saveHeader(data);
        if (rc == 0) {
            // saveHeader() sized the parameter block by the same serializeSize(); the two must
            // agree, or raw data would start inside the header or after a gap.
            rawOffset = kFixedHeaderBytes + (params ? params->serializeSize() : 0);
            saveMetas(filePath + ".info", data);
        }
    } else {
        rc = loadHeader();
    }
    if (rc < 0) {
        close();
        return rc;
    }

    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        if (end < 0) {
            close();
            return logError(ZV_ERR_SEEK_FILE, "Cannot get file (%s) size.", filePath.c_str());
        }
        fileSize = static_cast<uint64_t>(end);
    }
    // A reader is left at the first raw byte, so that readRawData() with a negative offset can go
    // through the data in sequence. A writer needs no position here, because seekForTransfer()
    // sets one before each write.
    if (forWriting)
        return 0;
    if (fseeko(file, static_cast<off_t>(rawOffset), SEEK_SET) != 0) {
        close();
        return logError(ZV_ERR_SEEK_FILE, "Cannot seek to the end of file (%s).", filePath.c_str());
    }
    return 0;
}

int ZarvoRawDataFile::saveHeader(IData* object)
{
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "File %s is not open.", filePath.c_str());
    if (!object)
        return logError(ZV_ERR_READ_FILE, "IData cannot be NULL for saving.");
    const uint64_t paramBytes = params ? params->serializeSize() : 0;
    std::vector<uint8_t> header;
    try {
        header.assign(kFixedHeaderBytes + paramBytes, 0);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for the header of file %s.",
                        static_cast<unsigned long long>(paramBytes), filePath.c_str());
    }
    formatId = object->dataFormatUID();
    // Byte layout: signature 0-7, "HEAD" 8-11, size 12-15, format id 16-19, name 20-35, version
    // 36, parameters from 37, then "DATA" and a word of 4 bytes. With 12 bytes of parameters the
    // tag sits at 49 and raw data begins at 57. The header is built whole in memory, so a failure
    // to serialize returns before a byte of it is written.
    uint8_t* at = header.data();
    std::memcpy(at, kSignature, sizeof(kSignature));
    std::memcpy(at + 8, "HEAD", 4);
    putU32(at + 12, static_cast<uint32_t>(paramBytes + kHeaderSizeBase));
    putU32(at + 16, formatId);
    IDataFormat* format = dataMgr ? dataMgr->dataFormatFromID(formatId) : nullptr;
    const char* name = format ? format->dataFormatName() : nullptr;
    // At most 15 of the 16 bytes are filled, so the last one stays 0 from assign() and ends even a
    // long name.
    std::strncpy(reinterpret_cast<char*>(at + 20), name ? name : "UNKNOWN", 15);
    at[36] = kVersion;
    if (params && paramBytes) {
        const int rc = params->serializeToBuffer(at + 37, paramBytes);
        if (rc < 0)
            return rc;
    }
    std::memcpy(at + 37 + paramBytes, "DATA", 4);
    // The word after "DATA" stays 0.
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), file) != header.size() ||
        std::fflush(file) != 0)
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file (%s, rc=%d).", filePath.c_str(), -2);
    return 0;
}

int ZarvoRawDataFile::loadHeader()
{
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "File (%s) is not open.", filePath.c_str());
    // The header size comes from the file: it is checked against the file's length before
    // anything is allocated or read by it.
    off_t end = -1;
    if (fseeko(file, 0, SEEK_END) == 0)
        end = ftello(file);
    if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return logError(ZV_ERR_SEEK_FILE, "Cannot get file (%s) size.", filePath.c_str());
    const uint64_t length = static_cast<uint64_t>(end);

    uint8_t lead[12];
    const size_t got = std::fread(lead, 1, sizeof(lead), file);
    // An empty file counts as a read error, one of 1 to 11 bytes as a format error.
    if (got == 0)
        return logError(ZV_ERR_READ_FILE, "Cannot read file (%s).", filePath.c_str());
    if (got != sizeof(lead) || std::memcmp(lead, kSignature, 8) != 0 || std::memcmp(lead + 8, "HEAD", 4) != 0)
        return logError(ZV_ERR_FILE_FORMAT, "Invalid file format (%s).", filePath.c_str());

    uint8_t fields[24];
    if (std::fread(fields, 1, sizeof(fields), file) != sizeof(fields))
        return logError(ZV_ERR_READ_FILE, "Cannot read file (%s).", filePath.c_str());
    uint8_t version = 0;
    if (std::fread(&version, 1, 1, file) != 1)
        return logError(ZV_ERR_READ_FILE, "Cannot read file.");
    const uint32_t headerSize = getU32(fields);
    const uint32_t uid = getU32(fields + 4);
    // The smallest parameter block is 12 bytes; the "DATA" tag and its word follow it.
    if (headerSize < kHeaderSizeBase + 12 || uint64_t(headerSize) + 24 > length)
        return logError(ZV_ERR_FILE_FORMAT, "Invalid file format (%s).", filePath.c_str());

    // The check above makes this at least 12, so the subtraction cannot wrap, and less than the
    // file's length, which bounds the allocation. That check adds in 64 bits because 4294967295 +
    // 24 would wrap to 23 in 32 bits and pass.
    const uint64_t paramBytes = headerSize - kHeaderSizeBase;
    std::vector<uint8_t> block;
    try {
        block.assign(paramBytes, 0);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for the header of file %s.",
                        static_cast<unsigned long long>(paramBytes), filePath.c_str());
    }
    if (std::fread(block.data(), 1, block.size(), file) != block.size())
        return logError(ZV_ERR_READ_FILE, "Cannot read file.");
    if (!params || params->deserializeFromBuffer(block.data(), block.size()) != 0)
        return logError(ZV_ERR_FILE_FORMAT, "Invalid file format (%s).", filePath.c_str());

    // The "DATA" tag and the word after it are not checked.
    uint8_t tail[8];
    if (std::fread(tail, 1, sizeof(tail), file) != sizeof(tail))
        return logError(ZV_ERR_READ_FILE, "Cannot read file.");
    // Stored only once the whole header has been read, so a failed load leaves the format id and
    // offset as they were. The 24 are the 16 bytes up to the end of the size field, which the size
    // does not count, and the 8 of "DATA" and its word.
    formatId = uid;
    rawOffset = uint64_t(headerSize) + 24;
    return 0;
}

// A non-negative offset counts from the first raw byte: with rawOffset 57, offset 100 goes to byte
// 157 of the file. A negative one means append for a write and carry on from the current place for
// a read.
int ZarvoRawDataFile::seekForTransfer(int64_t offset, bool forWrite)
{
    int rc = 0;
    if (offset >= 0) {
        // The limit is tested by subtraction, so that a sum too large for a signed file offset is
        // never used.
        if (uint64_t(offset) > uint64_t(INT64_MAX) - rawOffset)
            rc = -1;
        else
            rc = fseeko(file, static_cast<off_t>(uint64_t(offset) + rawOffset), SEEK_SET);
    } else {
        // An update stream must be positioned between reading and writing; a seek to the
        // current place does that without moving.
        rc = forWrite ? fseeko(file, 0, SEEK_END) : fseeko(file, 0, SEEK_CUR);
    }
    if (rc != 0)
        return logError(ZV_ERR_SEEK_FILE, "Cannot seek in file (%s, offset=%lld).", filePath.c_str(),
                        static_cast<long long>(offset));
    return 0;
}

int ZarvoRawDataFile::writeRawData(const void* bytes, uint64_t size, int64_t offset)
{
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "File %s is not open.", filePath.c_str());
    if (size == 0)
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file (%s, rc=%d).", filePath.c_str(), -1);
    if (!bytes)
        return logError(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    const int seek = seekForTransfer(offset, true);
    if (seek)
        return seek;
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    while (size) {
        // The smaller value is chosen in 64 bits and only then narrowed, so a size beyond size_t
        // is not cut short.
        const size_t piece = static_cast<size_t>(size < kPiece ? size : kPiece);
        if (std::fwrite(at, 1, piece, file) != piece)
            return logError(ZV_ERR_WRITE_FILE, "Cannot write to file (%s, rc=%d).", filePath.c_str(), -2);
        at += piece;
        size -= piece;
    }
    // Written bytes must reach the file now: a failure at close would go unreported.
    if (std::fflush(file) != 0)
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file (%s, rc=%d).", filePath.c_str(), -2);
    return 0;
}

int ZarvoRawDataFile::readRawData(void* bytes, uint64_t size, int64_t offset)
{
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "File %s is not open.", filePath.c_str());
    if (size == 0)
        return logError(ZV_ERR_READ_FILE, "Cannot read from file (%s, rc=%d).", filePath.c_str(), -1);
    if (!bytes)
        return logError(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    const int seek = seekForTransfer(offset, false);
    if (seek)
        return seek;
    uint8_t* at = static_cast<uint8_t*>(bytes);
    while (size) {
        const size_t piece = static_cast<size_t>(size < kPiece ? size : kPiece);
        // A short read is an error even at the end of the file, and no count is given, so callers
        // must ask for no more than is there. Pieces already read stay in the buffer.
        if (std::fread(at, 1, piece, file) != piece)
            return logError(ZV_ERR_READ_FILE, "Cannot read from file (%s, rc=%d).", filePath.c_str(), -2);
        at += piece;
        size -= piece;
    }
    return 0;
}

int ZarvoRawDataFile::saveMetas(const std::string& path, IData* object)
{
    // Through a temporary beside the file: a failed write leaves the old one, and is told.
    ReplaceFile replacement(path);
    if (!replacement.open())
        return logError(ZV_ERR_OPEN_FILE, "Cannot open filei %s (%s).", path.c_str(), replacement.error().c_str());
    // The stream belongs to replacement, so it is not closed here, and the return paths before
    // commit() leave the old file in place.
    FILE* info = replacement.file();
    std::fputs("[File Meta Data]\n", info);
    for (const std::string& name : object->metaDataNames()) {
        const IMetaData* item = object->metaData(name.c_str());
        if (item)
            saveMeta(info, item);
    }
    std::fputs("\n", info);
    if (!replacement.commit())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write file %s (%s).", path.c_str(), replacement.error().c_str());
    return 0;
}

void ZarvoRawDataFile::saveMeta(FILE* stream, const IMetaData* item)
{
    // An item of size 999 is still written; one of 1000 is left out whole, name included, rather
    // than cut.
    if (item->size() > kMaxInfoValue)
        return;
    std::fprintf(stream, "%s: %s\n", item->name(), BinaryMultiMpxFrame::metaValueText(item).c_str());
}

} // namespace zv
