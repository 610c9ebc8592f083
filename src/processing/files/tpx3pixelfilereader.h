// Reads Timepix3 pixel files in batches into a caller's array of pixel records: the ".t3pa"
// text list, the ".t3p" list of 16-byte records and raw ".t3r" files of the Kavlo layout
// (6-byte packets) and the Elvask layout (8-byte packets). Files of any size stream through
// the caller's fixed array; every reader sets the end-of-file flag when the data are
// exhausted, so a caller that loops until it is set always stops.
//
// One object reads one file from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "t3parows.h"

class Tpx3PixelFile {
public:
    enum Tpx3FileType : int32_t {
        TPX3_FILE_NONE = 0,   // not given: taken from the file name
        TPX3_FILE_T3PA = 1,
        TPX3_FILE_T3P = 2,
        TPX3_FILE_T3R = 3,
    };

    Tpx3PixelFile() = default;
    Tpx3PixelFile(const Tpx3PixelFile&) = delete;
    Tpx3PixelFile& operator=(const Tpx3PixelFile&) = delete;
    virtual ~Tpx3PixelFile();

    // Opens path for reading; with type TPX3_FILE_NONE the type follows the end of the name
    // ("t3pa", "t3p", "t3r", case-sensitive). For a raw file the header is looked at to tell
    // the two layouts apart. 0; -1 when the type cannot be told from the name; -2 when the
    // file cannot be opened. A stream opened earlier by this object is closed first.
    int openFile(const char* path, Tpx3FileType type);

    // Each reads the next batch into pixels[0 .. count) and returns the number stored, or -1
    // when no file is open or (raw readers) the header is not one of its layout. Only the
    // matrix index, value (ToT) and time (ns) of each record are set. T is the clusterer's
    // pixel (t3cl::Tpx3Pixel) or the compact 16-byte event (zv::_Tpx3Pixel).
    //
    // ".t3pa" rows are parsed from large blocks of the file (t3parows.h); a row that does not
    // hold six numbers ends the data, and badRow then tells which.
    template <typename T>
    int loadPixelsFromT3pa(T* pixels, size_t count);
    template <typename T>
    int loadPixelsFromT3p(T* pixels, size_t count);
    template <typename T>
    int loadPixelsFromKavloT3r(T* pixels, size_t count);
    template <typename T>
    int loadPixelsFromElvaskT3r(T* pixels, size_t count);

    FILE* file = nullptr;
    int64_t fileSize = -1;         // found at open; -1 when it cannot be determined
    int64_t position = 0;          // byte position after the last batch
    bool headerRead = false;
    bool endOfFile = false;
    bool kavloLayout = false;      // raw header 0xDA 0x02 0x01
    bool quadLayout = false;       // Elvask header with the device tag "QUAD"
    uint64_t timeExtension = 0;    // Kavlo running time-extension register
    uint8_t colShiftIndex = 0;     // raw header byte 7
    Tpx3FileType fileType = TPX3_FILE_NONE;
    uint64_t lowestMatrixIndex = 0;   // pixels below are dropped
    uint64_t matrixIndexLimit = 65536; // pixels at or above are dropped
    bool opened = false;
    // The ".t3pa" data row (1 for the first after the header) that did not hold six numbers
    // and so ended the data; 0 when the data ended cleanly or are not yet at their end.
    uint64_t badRow = 0;
    // The ".t3pa" data rows read so far.
    uint64_t rowsRead() const { return rows ? rows->rows() : 0; }
    // Why the data of the ".t3pa" file path ended short, once read to their end: the damaged
    // row's text, or, when the file held no row and the reading was not stopped, the text of a
    // file without rows. Empty when nothing is wrong (and for the other types).
    // For a ".t3p" list: the text of records that are no pixels or of a cut last record.
    std::string t3paEndProblem(const char* path, bool stopped) const
    {
        if (badRow)
            return tpx3::t3paBadRowText(badRow, path);
        if (fileType == TPX3_FILE_T3PA && rowsRead() == 0 && !stopped)
            return tpx3::t3paNoRowsText(path);
        if (fileType == TPX3_FILE_T3P && (badRecords || tailBytes))
            return tpx3::t3pNotWholeText(path, badRecords, recordsRead, tailBytes);
        return {};
    }
    // ".t3p" records read, those that were no pixels of the matrix (a field out of its range,
    // an index at or beyond matrixIndexLimit; neither is stored), and the bytes of a record
    // the file ends in (once read to its end).
    uint64_t recordsRead = 0;
    uint64_t badRecords = 0;
    uint64_t tailBytes = 0;
    // Records (rows) the file held that could not be read, for the end of a replay.
    uint64_t unreadRecords() const { return badRecords + (tailBytes ? 1 : 0); }
    // Bytes read from the file at a time by the ".t3pa" reader; smaller values serve the tests.
    size_t blockSize = size_t(1) << 20;

private:
    // Makes at least want bytes of the raw body available at bufPos (fewer at the end of the
    // file); returns how many are.
    size_t fill(size_t want);
    // Reads and checks the 16-byte raw header: bytes 0-2 magic, layout byte and kind, byte 7
    // a column-shift index 0-4.
    bool readRawHeader(uint8_t layout);
    bool inRange(uint64_t index) const { return index >= lowestMatrixIndex && index < matrixIndexLimit; }

    std::vector<uint8_t> buf;
    size_t bufPos = 0;
    size_t bufLen = 0;
    std::unique_ptr<tpx3::T3paRows> rows;   // the ".t3pa" reader, made at its first batch
};
