// Reads the rows of a ".t3pa" pixel list (the text form written by tpx3pixelfile.h) from a C
// stream in large blocks. A row is six unsigned numbers (index, matrix index, ToA, ToT, FToA,
// overflow) with white space of any kind and amount between and around them, so line ends of
// any system, blank lines and extra blanks are all taken. Each number is read as scanf's "%u"
// reads it, which the readers of these files have always used: an optional sign, then digits;
// a minus negates modulo 2^64, and a value beyond 64 bits is the largest one. The first row
// that does not hold six numbers ends the data. The header is seven words, skipped.
//
// One object reads one stream from one thread at a time.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tpx3 {

class T3paRows {
public:
    enum Result {
        kRow,   // six numbers read
        kEnd,   // nothing but white space was left
        kBad,   // a number without digits, or the data end inside the row
    };

    // Bytes read from the stream at a time; a single number longer than that grows the block.
    explicit T3paRows(size_t blockSize = size_t(1) << 20) : blockSize(std::max<size_t>(blockSize, 16)) {}

    // Starts over on a stream positioned at its first byte (not owned; null reads nothing).
    void reset(FILE* f)
    {
        file = f;
        buf.clear();
        pos = len = 0;
        base = 0;
        field = 0;
        rowCount = 0;
        done = f == nullptr;
    }

    // Skips the seven words of the header line (as many as there are).
    void skipHeader()
    {
        for (int word = 0; word < 7; ++word) {
            bool inWord = false;
            for (;;) {
                if (pos == len) {
                    if (done)
                        return;
                    refill();
                    continue;
                }
                const bool blank = isBlank(buf[pos]);
                if (inWord && blank)
                    break;
                inWord = inWord || !blank;
                ++pos;
            }
        }
    }

    // The next row into values[0..5] (each as it was read, 64 bits wide).
    Result next(uint64_t* values)
    {
        for (;;) {
            const char* at = buf.data() + pos;
            const Scan s = scan(&at, buf.data() + len, values);
            pos = size_t(at - buf.data());
            switch (s) {
            case Scan::row:
                ++rowCount;
                return kRow;
            case Scan::end:
                return kEnd;
            case Scan::bad:
                return kBad;
            case Scan::more:
                refill();
                break;
            }
        }
    }

    // True when only white space is left (reads on to find out at the end of a block).
    bool atEnd()
    {
        for (;;) {
            while (pos < len && isBlank(buf[pos]))
                ++pos;
            if (pos < len)
                return false;
            if (done)
                return true;
            refill();
        }
    }

    // Bytes of the stream taken so far, and the rows read.
    int64_t position() const { return base + int64_t(pos); }
    uint64_t rows() const { return rowCount; }

    static bool isBlank(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

private:
    enum class Scan { row, end, bad, more };

    // The fields of one row from field `field` on, out of [*at, end). more: the block ends
    // before the row does; *at and field tell where to go on (a number cut by the block's end
    // is read again from its start, the fields before it are kept).
    Scan scan(const char** at, const char* end, uint64_t* values)
    {
        const char* s = *at;
        for (int k = field; k < 6; ++k) {
            while (s != end && isBlank(*s))
                ++s;
            if (s == end) {
                *at = s;
                field = k;
                if (!done)
                    return Scan::more;
                field = 0;
                return k == 0 ? Scan::end : Scan::bad;
            }
            const char* start = s;
            const bool negative = *s == '-';
            if (*s == '+' || negative)
                ++s;
            uint64_t v = 0;
            const auto [after, ec] = std::from_chars(s, end, v);
            if (after == end && !done) {
                *at = start;
                field = k;
                return Scan::more;
            }
            if (after == s) {
                *at = s;
                field = 0;
                return Scan::bad;
            }
            if (ec == std::errc::result_out_of_range)
                v = ~uint64_t(0);
            else if (negative)
                v = 0 - v;
            values[k] = v;
            s = after;
        }
        while (s != end && isBlank(*s))
            ++s;
        *at = s;
        field = 0;
        return Scan::row;
    }

    // Moves what is left to the front and reads on; grows the block when nothing could be
    // moved; done once the stream gives no more.
    void refill()
    {
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, len - pos);
            base += int64_t(pos);
            len -= pos;
            pos = 0;
        }
        if (buf.size() < blockSize)
            buf.resize(blockSize);
        else if (len == buf.size())
            buf.resize(buf.size() * 2);
        while (len < buf.size() && !done) {
            const size_t got = file ? std::fread(buf.data() + len, 1, buf.size() - len, file) : 0;
            if (got == 0)
                done = true;
            len += got;
        }
    }

    size_t blockSize;
    FILE* file = nullptr;
    std::vector<char> buf;
    size_t pos = 0;
    size_t len = 0;
    int64_t base = 0;    // stream offset of buf[0]
    int field = 0;       // the field a row cut by the block's end goes on with
    uint64_t rowCount = 0;
    bool done = true;
};

// What every reader of these files says when a row (1 for the first after the header) ends
// the data.
inline std::string t3paBadRowText(uint64_t row, const char* path)
{
    return "Row " + std::to_string(row) + " of the file (" + (path ? path : "") +
           ") does not hold six numbers: the rest of the file is not read.";
}

// ... and when the data end before their first row.
inline std::string t3paNoRowsText(const char* path)
{
    return std::string("The file (") + (path ? path : "") + ") holds no pixel rows.";
}

// ... when records of a ".t3p" list are no pixels of the matrix (a field out of its range or
// an index beyond the matrix), or the file ends inside a record (tailBytes of it).
inline std::string t3pNotWholeText(const char* path, uint64_t bad, uint64_t records, uint64_t tailBytes)
{
    std::string text = std::string("The file (") + (path ? path : "") + ") is not a whole pixel list:";
    // Appended piece by piece: GCC 12 warns of an overlap that cannot be at `" " + string`.
    if (bad) {
        text += ' ';
        text += std::to_string(bad);
        text += " of its ";
        text += std::to_string(records);
        text += " records are no pixels of the matrix";
    }
    if (tailBytes) {
        if (bad)
            text += ';';
        text += " it ends in ";
        text += std::to_string(tailBytes);
        text += " bytes of a record";
    }
    return text + ".";
}

// What the readers of cluster logs say of a file without a frame line or without a single
// pixel (which is then not read at all) ...
inline std::string clogRefusedText(const char* path, bool frameSeen)
{
    return std::string("The file (") + (path ? path : "") + ") is not a cluster log: it holds " +
           (frameSeen ? "no cluster pixels" : "no frame line") + ".";
}

// ... of a log that a save stopped while it was written over in place, and that cannot be
// completed or read from what that save left (a copy without it, or a save still at work) ...
inline std::string clogTornText(const char* path)
{
    return std::string("The cluster log (") + (path ? path : "") +
           ") is from two different saves (a save was stopped while it was written): save it again.";
}

// ... and of lines that hold neither a frame nor a cluster's pixels (left out).
inline std::string clogUnreadLinesText(const char* path, uint64_t lines)
{
    return std::to_string(lines) + (lines == 1 ? " line" : " lines") + " of the file (" + (path ? path : "") +
           ") hold neither a frame nor a cluster's pixels.";
}

// The end of a replay some of whose files could not be read: "Replay finished; N of M files
// could not be read (first: <path>)", then ". " and the first one's reason when it gave one.
// Records (rows, lines) that could not be read are named with the files: "N of M files and
// K records could not be read".
inline std::string replayFailuresText(int failed, int files, const std::string& firstPath,
                                      const std::string& firstReason, uint64_t records = 0)
{
    if (failed <= 0)
        return std::string();
    std::string line = "Replay finished; " + std::to_string(failed) + " of " + std::to_string(files) + " files" +
                       (records ? " and " + std::to_string(records) + (records == 1 ? " record" : " records") : "") +
                       " could not be read (first: " + firstPath + ")";
    if (!firstReason.empty())
        line += ". " + firstReason;
    return line;
}

} // namespace tpx3
