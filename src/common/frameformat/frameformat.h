// The frame-file formats: a frame's pixels as ASCII or binary data (dense matrix or sparse
// list), one frame per file or many appended to one file, with a ".dsc" descriptor (header
// "%c%09d", then per frame its section head and metadata items) and a ".idx" index of 24-byte
// records (where each frame after the first starts in the data and descriptor files).
//
// The core and the processing library both read and write these files through this code; each
// keeps its own class, metadata items and error channel in front of it. Where the two have
// always answered differently (a code, the width of a number in a message, which name a
// failure names), a Dialect says which answer to give.
//
// Every size and offset a file gives is untrusted: products are taken in 64 bits, and a frame
// the data cannot hold, or a sparse frame (allocated whole, whatever it holds) beyond
// kMaxFramePixels pixels or kMaxFrameBytes bytes, is refused (-1013) before memory is
// allocated. Binary numbers are little-endian; pixels are stored row by row, x running
// fastest. Nothing here keeps state or takes a lock.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "databuff.h"

namespace zvfmt {

// No frame of a detector comes near these (the largest assemblies have some 256 chips of
// 256 x 256 pixels, 2^24 pixels): a size claimed beyond them is a damaged file. They bound
// what a few bytes may ask for, since a sparse frame is allocated whole, whatever it holds.
constexpr uint64_t kMaxFramePixels = uint64_t(1) << 25;
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 28;
// The descriptor header keeps the frame count in nine digits.
constexpr int32_t kMaxFrameCount = 999999999;

// Save flags (the core API's values).
constexpr uint32_t kSaveAscii = 0x01;
constexpr uint32_t kSaveBinaryDesc = 0x02;
constexpr uint32_t kSaveSparseX = 0x04;
constexpr uint32_t kSaveSparseXY = 0x08;
constexpr uint32_t kSaveAppend = 0x10;
constexpr uint32_t kSaveNoDesc = 0x20;

// Format words the readers report: kind in bits 1-0 and the layout.
constexpr uint32_t kFormatAscii = 1;
constexpr uint32_t kFormatBinary = 2;
constexpr uint32_t kFormatKindMask = 3;
constexpr uint32_t kFormatSparseX = 4;  // "[X,C]": pixel index and value
constexpr uint32_t kFormatSparseXY = 8; // "[X,Y,C]": x, y and value

extern const char* const kInvalidDsc;
extern const char* const kInvalidFile;
extern const char* const kInconsistent;
extern const char* const kOpenFailed;
extern const char* const kSeekFailed;
extern const char* const kReadFailed;
extern const char* const kWriteFailed;
extern const char* const kBadItems;
extern const char* const kTooLarge;

// One ".idx" record. Stored as these 24 raw bytes.
struct IndexItem {
    int64_t descOffset = 0; // descriptor size before the frame was appended
    int64_t dataOffset = 0; // data file size before the frame was appended
    int64_t reserved = 0;   // written as 0, not read
};
static_assert(sizeof(IndexItem) == 24, "index records are 24 bytes");

// How one user of the formats answers where the users differ.
struct Dialect {
    // Where the messages go (printf-style).
    void (*report)(const char* format, va_list args) = nullptr;
    // Every frame is held to kMaxFramePixels / kMaxFrameBytes from its descriptor on; else
    // frames below 4 GiB pass the descriptor and only sparse ones are held to the bounds.
    bool boundedFrames = false;
    // Float frames are read and written (in the text forms with three decimals).
    bool floatPixels = true;
    // What an ASCII matrix save of a type without a text form answers (not logged).
    int matrixTypeCode = -4;
    // readAsciiMatrix of a type that cannot be read: logged -1005 "Invalid data type ...", or
    // -1017 without a message.
    bool matrixReadTypeLogged = false;
    // The counts of "read: %u items" and "Memory allocation of %u bytes" in 64 bits.
    bool wideCounts = true;
    // The text of loadData's refusal of a frame too large.
    const char* sizeRefusal = "invalid number of items";
    // getIndexItem of a frame whose start record is missing: -1011 "record missing", or
    // -1013 kInconsistent.
    bool missingRecordIsReadError = false;
    // getIndexItem clears the end record before reading it.
    bool clearsEndRecord = true;
    // readDesc reads the header as a line (a failed read -1011) rather than its letter alone.
    bool headerAsLine = false;
    // getFrameCount without any descriptor names "<path>.dsc" (else the name without the
    // extension, with ".dsc").
    bool countFailureNamesWholeName = true;
    // A save that cannot measure the files names the descriptor when it is that one.
    bool sizeFailureNamesDesc = true;
    // A multi-frame load refuses a section that does not start after the one before.
    bool sectionsOrdered = false;
};

// Writes the message through the dialect's channel and returns code.
int fail(const Dialect& d, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Bytes per pixel with which a frame is read back: i16, u32, u64, double and, where the dialect
// has them, float. 0 for any other type.
uint32_t readSize(const Dialect& d, uint32_t type);
// Types the text writers and the sparse readers and writers handle: 1-9 without i64 (and
// without float where the dialect has none).
bool isTextType(const Dialect& d, uint32_t type);
// Whether width x height elements of elementSize bytes are a frame the dialect takes from a
// descriptor.
bool fitsInFrame(const Dialect& d, uint64_t width, uint64_t height, uint64_t elementSize);
// Whether they stay within kMaxFramePixels and kMaxFrameBytes.
bool withinBounds(uint64_t width, uint64_t height, uint64_t elementSize);

bool fileExists(const std::string& path);
int64_t fileSize(const std::string& path); // -1 (errno set) when it cannot be measured
std::string extensionOf(const std::string& path);
std::string withoutExtension(const std::string& path);
bool sameIgnoringCase(const std::string& a, const char* b);
const char* sysError();
// Creates every directory on the path; failures are left to the open that follows.
void createDirectories(const std::string& path);

// Owns an open stream; close() reports whether buffered writes reached the file.
class File {
public:
    File() = default;
    File(const std::string& path, const char* mode) { open(path, mode); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    explicit operator bool() const { return stream != nullptr; }
    FILE* get() const { return stream; }
    // Opens path (an empty name fails with ENOENT), closing what was open.
    bool open(const std::string& path, const char* mode);
    // 0, or -1 when the stream failed or flushing at the close failed.
    int close();
    // Takes a stream opened elsewhere (closing what was open).
    void adopt(FILE* other)
    {
        if (stream && stream != other)
            std::fclose(stream);
        stream = other;
    }

private:
    FILE* stream = nullptr;
    std::unique_ptr<char[]> buffer; // the stream's, for files opened for reading
};

// Buffered character reader over a stream, with the file position of the next character.
class TextReader {
public:
    TextReader(FILE* stream, int64_t position);

    int peek()
    {
        if (pos == length && !fill())
            return EOF;
        return static_cast<unsigned char>(buffer[pos]);
    }
    int get()
    {
        const int c = peek();
        if (c != EOF)
            ++pos;
        return c;
    }
    bool atEnd() { return peek() == EOF; }
    bool failed() const { return std::ferror(stream) != 0; }
    int64_t position() const { return base + int64_t(pos); }

    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    void skipSpace();
    // Blanks and tabs only.
    void skipBlanks();
    // Consumes text when it comes next.
    bool expect(const char* text);
    // The next run of characters that are not white space, after skipping white space.
    // False at the end of the data, or when the run is longer than maxLength.
    bool token(std::string& out, size_t maxLength);
    // Characters up to (not including) stop; false when the data end first or the text
    // grows beyond maxLength.
    bool until(char stop, std::string& out, size_t maxLength);
    // A decimal number without sign.
    bool unsignedNumber(uint64_t& value);
    // A decimal number with optional sign, after optional white space (like "%d").
    bool signedNumber(int64_t& value);

private:
    bool fill();

    FILE* stream;
    std::vector<char> buffer;
    int64_t base;
    size_t pos = 0;
    size_t length = 0;
};

// ---- names and counts -----------------------------------------------------------------------

// The data, descriptor and index names of the set path belongs to; each empty when that file
// does not exist.
void getFileNames(const char* path, std::string& dataPath, std::string& descPath, std::string& indexPath);
// "i16" 2, "u32" 5, "u64" 7, "float" 8 (where the dialect has float), "double" 9. 0, or -1.
int strToType(const Dialect& d, const char* name, uint32_t* type);
// "[X,C]" 4, "[X,Y,C]" 8, "matrix" 0. 0, or -1.
int strToFormat(const char* name, uint32_t* format);
// The descriptor header "%c%09d" at offset 0 of stream. 0, or -1.
int readDescHeader(FILE* stream, char* letter, int32_t* count);
int writeDescHeader(FILE* stream, char letter, int32_t count);
// The frame count of an existing descriptor. 0; -1010 (count 0 when it cannot be opened, 1
// when its header cannot be read); -1013 for the mark of a save stopped part-way that cannot
// be completed. A set a stopped save left is completed first where this user may; where not,
// its count is read from the files that complete it, and readFrom (when given) gets each
// file of the set with the file to read it from.
int readFrameCount(const Dialect& d, const std::string& descPath, uint32_t* count,
                   std::vector<std::pair<std::string, std::string>>* readFrom = nullptr);
int getFrameCount(const Dialect& d, const char* path, uint32_t* count);
bool isValidFrameFile(const Dialect& d, const char* path);

// ---- index ----------------------------------------------------------------------------------

int getCurrentIndexItem(const char* dataPath, IndexItem* item);
int updateIndexFile(const Dialect& d, const char* dataPath, const IndexItem& item);
// start is record index - 1 (zeros for frame 0), end is record index (zeros, or untouched where
// the dialect keeps it, for the last frame).
int getIndexItem(const Dialect& d, const char* indexPath, int64_t index, IndexItem* start, IndexItem* end);

// ---- descriptor -----------------------------------------------------------------------------

// Item types with a size (DT_UNKNOWN and beyond have none) and the size of one element.
constexpr uint32_t kItemTypes = 12;
uint64_t itemTypeSize(uint32_t type);
// Writes the frame's items to the descriptor stream; false when a write failed.
using ItemWriter = std::function<bool(FILE* stream)>;
// One item: "name" ("description"):\n<type>[<count>]\n<text>\n\n. False when a write failed.
bool putItem(FILE* stream, const char* name, const char* desc, uint32_t type, unsigned long long count,
             const std::string& text);
// The writer of a metadata map's items (a map of name to item pointer; items need type(),
// size() and desc()): textOf(item) gives the value text (empty: the item is skipped),
// nameOf(key, item) the name written.
template <typename Map, typename TextOf, typename NameOf>
ItemWriter itemWriter(const Map& metaData, TextOf textOf, NameOf nameOf)
{
    return [&metaData, textOf, nameOf](FILE* stream) {
        for (const auto& [key, item] : metaData) {
            if (!item || uint32_t(item->type()) >= kItemTypes)
                continue;
            const std::string text = textOf(item);
            if (text.empty())
                continue;
            const unsigned long long count = item->size() / itemTypeSize(item->type());
            if (!putItem(stream, nameOf(key, item), item->desc(), item->type(), count, text))
                return false;
        }
        return true;
    };
}
// Writes (or, with kSaveAppend, appends) one descriptor section and the header. 0; -1005,
// -1010, -1012, -1013.
int writeDesc(const Dialect& d, const char* descPath, uint32_t flags, uint32_t type, uint32_t width, uint32_t height,
              const ItemWriter& items);

// An open descriptor positioned at a frame's section head (after its header letter).
struct DescSection {
    File file;
    char letter = 0;
    int64_t position = 0; // file position of the section head
};
// Opens the descriptor and finds the section at offset (0: after the header line). 0; -1010,
// -1011, -1012 (seek), -1013.
int openDescSection(const Dialect& d, const std::string& name, int64_t offset, DescSection& section);
// Reads "[F<index>]\nType=<type> <form> width=<w> height=<h>". 0; -1011, -1013.
int readSectionHead(const Dialect& d, TextReader& in, const std::string& name, char letter, int64_t index,
                    uint32_t* format, uint32_t* type, uint32_t* width, uint32_t* height);

// ---- data -----------------------------------------------------------------------------------

// Data writers: append opens the file for appending, else it is created or truncated. 0;
// -1010, -1012; the dialect's code (ASCII matrix) or -1 (sparse) for a type without a writer.
int writeAsciiMatrix(const Dialect& d, const char* path, bool append, const void* data, uint32_t type,
                     uint32_t width, uint32_t height);
int writeAsciiSparse(const Dialect& d, const char* path, bool append, bool xy, const void* data, uint32_t type,
                     uint32_t width, uint32_t height);
int writeBinary(const Dialect& d, const char* path, bool append, const void* data, uint64_t byteCount);
int writeBinarySparse(const Dialect& d, const char* path, bool append, bool xy, const void* data, uint32_t type,
                      uint32_t width, uint32_t height);

// Data readers into a caller's buffer of width x height elements of type (bufferSize bytes).
// With more, *more tells whether anything but white space follows the matrix's values.
int readAsciiMatrix(const Dialect& d, const char* path, int64_t start, void* buffer, uint32_t type, uint32_t width,
                    uint32_t height, bool* more = nullptr);
int readAsciiSparse(const Dialect& d, const char* path, bool xy, int64_t start, void* buffer, uint64_t bufferSize,
                    uint32_t type, uint32_t width, uint32_t height);
int readBinary(const Dialect& d, const char* path, int64_t start, void* buffer, uint64_t bufferSize);
int readBinarySparse(const Dialect& d, const char* path, bool xy, int64_t start, int64_t end, void* buffer,
                     uint64_t bufferSize, uint32_t type, uint32_t width, uint32_t height);
// One frame's data between the two offsets (end < 0: the end of the file) into buffer,
// resized to width x height of type. With more, *more tells whether a text matrix's data hold
// anything but white space after its values (false for the other forms).
int loadData(const Dialect& d, const char* dataPath, uint32_t type, uint32_t format, int64_t start, int64_t end,
             Buffer<uint8_t>& buffer, uint32_t width, uint32_t height, bool* more = nullptr);

// ---- files without descriptor ---------------------------------------------------------------

int detectType(const Dialect& d, const char* path, uint32_t* kind, uint32_t* type, uint64_t pixelCount, bool quiet);
int guessFileType(const Dialect& d, const char* path, uint32_t* format, uint32_t* type, uint32_t* width,
                  uint32_t* height, bool quiet);
// Items on the current line (runs of digits and + - . E e between blanks and tabs). 0, or -1
// on any other character.
int getLineItemsCount(FILE* stream, uint32_t* count);
// Line feeds in the file, plus one for a last line without one. 0, or -1.
int getLinesCount(const std::string& path, uint64_t* count);
// Largest x and y (or pixel index) plus one over the remaining lines of a sparse file.
int getSparseDim(FILE* stream, uint32_t* width, uint32_t* height);
int getSparseDim(FILE* stream, uint64_t* count);

// ---- whole frames ---------------------------------------------------------------------------

// Writes one frame under the save flags. An append is all or nothing: on any failure the data
// and descriptor files are cut back to their sizes before it, the descriptor header is
// restored and no index record is written. items writes the metadata items.
int save(const Dialect& d, const char* path, const void* data, uint32_t type, uint32_t flags, uint32_t width,
         uint32_t height, const ItemWriter& items);

// Reads the descriptor section of frame index starting at descOffset (end: where the next
// section starts, 0 for the last one or a single frame).
using DescReader = std::function<int(const char* descPath, uint32_t index, int64_t descOffset, int64_t end,
                                     uint32_t* format, uint32_t* type, uint32_t* width, uint32_t* height)>;
int load(const Dialect& d, const char* path, uint32_t index, Buffer<uint8_t>& buffer, uint32_t* type,
         uint32_t* width, uint32_t* height, const DescReader& readDesc);

} // namespace zvfmt
