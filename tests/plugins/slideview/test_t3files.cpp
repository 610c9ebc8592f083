// The Timepix3 pixel-file readers, the t3pa writer and the converter.
#include "t3fixtures.h"
#include "t3parows.h"
#include "t3pixelfiles.h"
#include "../common/t3pafixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using namespace t3fix;
using Slideview::T3Controller;
using Slideview::T3PAReader;
using Slideview::T3PReader;
using Slideview::T3Reader;
using Slideview::T3RReader;

namespace {

// Collects events until getPixel reports the end, a damaged row or an abort; the reader itself
// tells these apart afterwards. The limit keeps a reader that never ends from hanging the test.
std::vector<Event> readAll(T3Reader& reader, T3Controller* controller = nullptr, size_t limit = 100000)
{
    std::vector<Event> out;
    Event e{};
    // The size is tested before the read, so reaching the limit does not consume one more event.
    // With limit 1 the reader stands just behind the first event.
    while (out.size() < limit && reader.getPixel(e.index, e.toa, e.overflow, e.ftoa, e.tot, controller))
        out.push_back(e);
    return out;
}

// Reduces events to their ToA, which is distinct within each fixture and so shows which events
// were read and in what order.
std::vector<uint64_t> toas(const std::vector<Event>& events)
{
    std::vector<uint64_t> out;
    for (const Event& e : events)
        out.push_back(e.toa);
    return out;
}

// Returns the bytes by value; a caller that passes constData on has to keep the array alive.
QByteArray path(const QTemporaryDir& dir, const char* name)
{
    return dir.filePath(name).toUtf8();
}

} // namespace

// A t3p record has 16 bytes (4 + 8 + 1 + 1 + 2), and a seek goes down to the start of the record
// that holds the position.
TEST(T3Readers, BinaryRecordsRealignOnTheRecordBelowThePosition)
{
    QTemporaryDir dir;
    std::vector<Event> events;
    for (uint64_t k = 0; k < 5; ++k)
        events.push_back({uint32_t(k + 100), k * 10, 0, uint8_t(k), uint16_t(k + 1)});
    ASSERT_TRUE(writeFile(dir.filePath("a.t3p"), t3pRecords(events)));
    T3PReader reader(path(dir, "a.t3p"));
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.size(), 80);
    struct Case {
        uint64_t seek;
        std::vector<uint64_t> toas;
    };
    // Position 37 lies in record 2 (37 / 16 = 2), so reading starts at byte 32 with ToA 20.
    // Position 79 still gives the last record, and 80, the end of the file, gives none but is a
    // valid seek.
    const Case cases[] = {{0, {0, 10, 20, 30, 40}}, {37, {20, 30, 40}}, {32, {20, 30, 40}}, {79, {40}}, {80, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seek);
        ASSERT_TRUE(reader.seekTo(c.seek));
        EXPECT_EQ(toas(readAll(reader)), c.toas);
    }
    ASSERT_TRUE(reader.seekTo(16));
    const std::vector<Event> one = readAll(reader, nullptr, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].index, 101u);
    EXPECT_EQ(one[0].ftoa, 1);
    EXPECT_EQ(one[0].tot, 2);
    // One record read from byte 16 leaves the position at 32.
    EXPECT_EQ(reader.pos(), 32);

    // A record cut short by the end is not an event.
    ASSERT_TRUE(writeFile(dir.filePath("cut.t3p"), t3pRecords(events).left(16 * 2 + 9)));
    T3PReader cut(path(dir, "cut.t3p"));
    ASSERT_TRUE(cut.open());
    ASSERT_TRUE(cut.seekTo(0));
    EXPECT_EQ(readAll(cut).size(), 2u);
    // A cut record counts as the end of the data, not as a read error, a difference the converter
    // relies on to tell success from failure.
    EXPECT_FALSE(cut.readFailed());

    T3PReader missing(path(dir, "none.t3p"));
    EXPECT_FALSE(missing.open());
    EXPECT_EQ(missing.size(), -1);
}

// Text rows have no fixed length, so a seek other than to 0 drops everything up to the next
// newline. The row holding the position is left out, unlike in the binary files, where it is read.
TEST(T3Readers, TextRowsSkipTheHeaderAndRealignToTheNextLine)
{
    QTemporaryDir dir;
    const std::vector<Event> events{{1, 100, 0, 3, 10}, {2, 200, 1, 4, 20}, {3, 300, 0, 5, 30}};
    const QByteArray text = t3paRows(events);
    ASSERT_TRUE(writeFile(dir.filePath("a.t3pa"), text));
    T3PAReader reader(path(dir, "a.t3pa"));
    ASSERT_TRUE(reader.open());
    const qsizetype row1 = text.indexOf('\n') + 1;     // first data row
    const qsizetype row2 = text.indexOf('\n', row1) + 1;
    struct Case {
        uint64_t seek;
        std::vector<uint64_t> toas;
    };
    // Only the newline ending the first row and positions inside that row lead to the second row;
    // a seek to row1 therefore loses the row that starts there.
    const Case cases[] = {
        {0, {100, 200, 300}},                 // the header line is skipped
        {uint64_t(row1), {200, 300}},         // the first character of a row skips that row
        {uint64_t(row1 + 3), {200, 300}},     // inside a row: the next row
        {uint64_t(row2 - 1), {200, 300}},     // on a newline: the row after it
        {uint64_t(text.size()), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seek);
        reader.seekTo(c.seek);
        EXPECT_EQ(toas(readAll(reader)), c.toas);
    }
    reader.seekTo(0);
    const std::vector<Event> all = readAll(reader);
    ASSERT_EQ(all.size(), 3u);
    // The text has ToT before FToA and overflow last, while a t3p record has overflow and FToA
    // before ToT. Distinct values in the second row would show a swapped column.
    EXPECT_EQ(all[1].index, 2u);
    EXPECT_EQ(all[1].overflow, 1);
    EXPECT_EQ(all[1].ftoa, 4);
    EXPECT_EQ(all[1].tot, 20);
}

// Builds the expected message with the shared text function, so the tests check the row number and
// file name and not the wording. Rows count from 1 after the header.
QString badRow(uint64_t row, const QByteArray& file)
{
    return QString::fromStdString(tpx3::t3paBadRowText(row, file.constData()));
}

QString noRows(const QByteArray& file)
{
    return QString::fromStdString(tpx3::t3paNoRowsText(file.constData()));
}

// The first row that cannot be parsed ends the data: rows before it are delivered, rows after it
// are not, and endReason names it. A clean end leaves the reason empty.
TEST(T3Readers, TextRowsThatDoNotParseOrRunTooLongEndTheDataAndSayWhere)
{
    QTemporaryDir dir;
    const QByteArray file = path(dir, "b.t3pa");
    // Six fields, the least a row must have.
    const QByteArray good = "0\t1\t100\t5\t1\t0\n";
    // 13 characters of fields and 250 spaces make 263, over the limit of 255. The case that must
    // pass pads the same fields with 255 - 13 spaces to exactly 255.
    const QByteArray longRow = "1\t2\t200\t5\t1\t0" + QByteArray(250, ' ') + "\n";
    struct Case {
        const char* name;
        QByteArray body;
        size_t events;
        QString reason;
    };
    // Lines of white space are skipped without being counted, so in the case with two blank lines
    // between good rows the damaged one is row 3, not row 5.
    const Case cases[] = {
        {"short field count", good + "1\t2\t3\n" + good, 1, badRow(2, file)},
        {"letters", good + "a\tb\tc\td\te\tf\n" + good, 1, badRow(2, file)},
        {"row over 255 characters", good + longRow + good, 1, badRow(2, file)},
        {"255 characters are fine", good + "1\t2\t200\t5\t1\t0" + QByteArray(255 - 13, ' ') + "\n" + good, 3, {}},
        {"last row without newline", good + "1\t2\t300\t5\t1\t0", 2, {}},
        {"last row cut short", good + good + "2\t3\t300\t5", 2, badRow(3, file)},
        {"lines of white space hold no row", good + "\n \t\r\n" + good + "\n\n", 2, {}},
        {"a damaged row after white space lines", good + "\n\n" + good + "x\n", 2, badRow(3, file)},
        {"signs and wide values read as the scan form does",
         good + "+1\t-1\t18446744073709551615\t70000\t300\t1\n", 2, {}},
        {"header only", "", 0, noRows(file)},
        {"header and white space only", "\n \n", 0, noRows(file)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.filePath("b.t3pa"), "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n" + c.body));
        T3PAReader reader(file);
        ASSERT_TRUE(reader.open());
        reader.seekTo(0);
        // Has to come before the check of endReason, which is known only once reading has stopped.
        EXPECT_EQ(readAll(reader).size(), c.events);
        EXPECT_EQ(reader.endReason(), c.reason);
        // A new start forgets the last end.
        reader.seekTo(0);
        // Only for files that gave events; those without rows are left out of this check.
        EXPECT_TRUE(c.events == 0 || reader.endReason().isEmpty());
    }
    uint32_t mi = 0;
    uint64_t toa = 0;
    uint16_t tot = 0;
    uint8_t ftoa = 0, ov = 0;
    // Values too wide for their field keep their low bits: -1 becomes 0xFFFFFFFF, 70000 becomes
    // 70000 - 65536 = 4464 and 300 becomes 300 - 256 = 44.
    ASSERT_TRUE(T3PAReader::parseLine("+1\t-1\t18446744073709551615\t70000\t300\t1", mi, toa, tot, ftoa, ov));
    EXPECT_EQ(mi, 0xFFFFFFFFu);
    EXPECT_EQ(toa, 18446744073709551615ull);
    EXPECT_EQ(tot, uint16_t(70000));
    EXPECT_EQ(ftoa, uint8_t(300));
}

// The row number in a message must not depend on where the seek went, although a reader that
// starts in the middle has not seen the rows before it.
TEST(T3Readers, TextRowNumbersCountFromTheHeaderWhereverTheReadingStarts)
{
    QTemporaryDir dir;
    // 300 rows, the 200th damaged, blank lines among the first ones.
    std::string text = t3pafix::clusterRows(300, 200);
    // Puts two blank lines, one of them ending in CR LF, behind the header; they must not shift
    // the row numbers.
    text.insert(text.find('\n') + 1, "\n\r\n");
    ASSERT_TRUE(writeFile(dir.filePath("c.t3pa"), QByteArray::fromStdString(text)));
    const QByteArray file = path(dir, "c.t3pa");
    // Steps back three characters from the tab before "abc", to a position that still belongs to
    // the damaged row.
    const int64_t damaged = int64_t(text.find("\tabc\t")) - 3;
    T3PAReader reader(file);
    ASSERT_TRUE(reader.open());
    // From the start, from a byte inside row 100, and from the row before the damaged one.
    for (const uint64_t from : {uint64_t(0), uint64_t(text.size() / 3), uint64_t(damaged - 10)}) {
        SCOPED_TRACE(from);
        ASSERT_TRUE(reader.seekTo(from));
        const std::vector<Event> events = readAll(reader);
        // Only the start at 0 has to give events. Ten bytes before the damaged row the seek drops
        // the rest of row 199, so the damage comes first and nothing is read.
        EXPECT_FALSE(events.empty() && from == 0);
        EXPECT_EQ(reader.endReason(), badRow(200, file));
    }
    // Position 0 is in the header and gives 0, the last byte gives the last row, and a file that
    // cannot be opened gives 0 as well.
    EXPECT_EQ(T3PAReader::rowAt(file, 0), 0u);
    EXPECT_EQ(T3PAReader::rowAt(file, damaged), 200u);
    EXPECT_EQ(T3PAReader::rowAt(file, int64_t(text.size()) - 1), 300u);
    EXPECT_EQ(T3PAReader::rowAt(path(dir, "missing.t3pa"), 10), 0u);

    // A too-long line where the reading starts is a damaged row too; past the damage the
    // rows read on to the end.
    const std::string longLine = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n" + t3pafix::clusterRow(0) +
                                 std::string(400, '7') + "\n" + t3pafix::clusterRow(2);
    ASSERT_TRUE(writeFile(dir.filePath("d.t3pa"), QByteArray::fromStdString(longLine)));
    T3PAReader other(path(dir, "d.t3pa"));
    ASSERT_TRUE(other.open());
    // From ten characters into the sevens about 390 remain before the newline, more than a row may
    // have, so the seek itself fails and already sets the reason.
    EXPECT_FALSE(other.seekTo(longLine.find("7777") + 10));
    EXPECT_EQ(other.endReason(), badRow(2, path(dir, "d.t3pa")));
    // Starting on the newline of the long line leaves nothing of it to skip but that newline, so
    // the row after it is read and the damage goes unreported.
    ASSERT_TRUE(other.seekTo(longLine.find('\n', longLine.find("7777"))));
    EXPECT_EQ(readAll(other).size(), 1u);
    EXPECT_TRUE(other.endReason().isEmpty());
}

// The first line counts as the header whatever it holds. If it has no newline within the limit,
// there are no rows at all; if it has one, the next line is judged as row 1.
TEST(T3Readers, FilesWithoutRowsSaySo)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool damagedFirstRow;  // the header line took the first line, the next one is no row
    };
    const std::string random = t3pafix::randomBytes(4096, 173);
    const std::string randomShortFirstLine = "abc\n" + t3pafix::randomBytes(4096, 174);
    // Where the random bytes hold no newline, find gives npos, the largest value, and the
    // comparison is false as needed.
    const Case cases[] = {
        {"empty", "", false},
        {"header without newline", "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow", false},
        {"random bytes", random, random.find('\n') <= 255},
        {"random bytes after a short first line", randomShortFirstLine, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.filePath("r.t3pa"), QByteArray::fromStdString(c.bytes)));
        T3PAReader reader(path(dir, "r.t3pa"));
        ASSERT_TRUE(reader.open());
        reader.seekTo(0);
        EXPECT_TRUE(readAll(reader).empty());
        EXPECT_EQ(reader.endReason(), c.damagedFirstRow ? badRow(1, path(dir, "r.t3pa")) : noRows(path(dir, "r.t3pa")));
    }
}

// Behind the 16-byte header the raw file is read in words of 4 bytes. A seek goes down to a word,
// and reading then skips words until one begins a packet.
TEST(T3Readers, RawPacketsDecodeAndRealignOnWords)
{
    QTemporaryDir dir;
    // Packets at 16 (word 0), 24, then a filler word, then a packet on an odd word (36).
    QByteArray body = t3rPacket(5, 7, 1000, 0, 3) + t3rPacket(10, 200, 0x12345, 0x3FF, 15) +
                      QByteArray("\xFF\xFF\x00\xFF", 4) + t3rPacket(2, 1, 77, 0x3FE, 1);
    ASSERT_TRUE(writeFile(dir.filePath("a.t3r"), t3rHeader(0) + body));
    T3RReader reader(path(dir, "a.t3r"));
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.colShiftSelector(), 0);
    ASSERT_TRUE(reader.seekTo(0));
    const std::vector<Event> all = readAll(reader);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].index, 7u * 256 + 5);
    EXPECT_EQ(all[0].toa, 1000u);
    EXPECT_EQ(all[0].tot, 1023); // raw 0: the counter ran over
    EXPECT_EQ(all[0].ftoa, 3);
    EXPECT_EQ(all[1].index, 200u * 256 + 10);
    // More than 14 bits: 0x12345 is 4 in the coarse part (4 << 14 = 0x10000) plus 0x2345 in the
    // Gray-coded part, so both halves have to be joined correctly.
    EXPECT_EQ(all[1].toa, 0x12345u);
    EXPECT_EQ(all[1].tot, 0);    // raw 0x3FF
    EXPECT_EQ(all[2].index, 1u * 256 + 2);
    EXPECT_EQ(all[2].tot, 1);    // raw 0x3FE
    EXPECT_EQ(all[2].overflow, 0);
    struct Case {
        uint64_t seek;
        std::vector<uint64_t> toas;
    };
    // Position 18 goes down to 16 and finds the first packet. Position 21 goes down to 20, the
    // second word of that packet, which begins none, so reading goes on at 24. From 28 the rest of
    // the second packet and the filler are passed over up to 36.
    const Case cases[] = {{0, {1000, 0x12345, 77}}, {16, {1000, 0x12345, 77}}, {18, {1000, 0x12345, 77}},
                          {21, {0x12345, 77}},      {24, {0x12345, 77}},       {28, {77}},
                          {36, {77}},               {44, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seek);
        ASSERT_TRUE(reader.seekTo(c.seek));
        EXPECT_EQ(toas(readAll(reader)), c.toas);
    }
    reader.seekTo(21);
    readAll(reader, nullptr, 1);
    // The position is 44, the file's end (16 + 28 bytes), though only one event was taken: it
    // tells how far the file was read, not where the event ended.
    EXPECT_EQ(reader.pos(), 44); // sequential: the bytes read so far

    // A packet cut short by the end is dropped.
    ASSERT_TRUE(writeFile(dir.filePath("cut.t3r"), t3rHeader(0) + body.left(body.size() - 3)));
    T3RReader cut(path(dir, "cut.t3r"));
    ASSERT_TRUE(cut.open());
    // Without a seek after open, reading starts at the first packet.
    EXPECT_EQ(readAll(cut).size(), 2u);
}

// The selector in header byte 7 sets a correction of FToA by column; a header the reader does not
// know makes open fail.
TEST(T3Readers, RawColumnShiftSelectorAndRefusedHeaders)
{
    QTemporaryDir dir;
    QByteArray body;
    // One packet for each of six neighbouring columns, equal in all but x, so a difference in FToA
    // can come only from the column.
    for (uint32_t x = 0; x < 6; ++x)
        body += t3rPacket(x, 0, 50, 0x3FF, 0);
    ASSERT_TRUE(writeFile(dir.filePath("s4.t3r"), t3rHeader(4) + body));
    T3RReader reader(path(dir, "s4.t3r"));
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.colShiftSelector(), 4);
    std::vector<int> ftoas;
    for (const Event& e : readAll(reader))
        ftoas.push_back(e.ftoa);
    // With selector 4 the columns go in pairs: 0 is added for the first pair, 15 for the second
    // and 14 for the third.
    EXPECT_EQ(ftoas, (std::vector<int>{0, 0, 15, 15, 14, 14}));

    struct Case {
        const char* name;
        QByteArray header;
        // The short file must end inside its header, so it goes without packets.
        bool withBody = true;
    };
    QByteArray badMagic = t3rHeader(0);
    badMagic[0] = char(0xDB);
    QByteArray badKind = t3rHeader(0);
    badKind[2] = 2;
    const Case refused[] = {
        {"four-chip layout (byte 1 = 2)", t3rHeader(0, 2)},
        {"column-shift selector above 4", t3rHeader(5)},
        {"wrong magic", badMagic},
        {"wrong kind", badKind},
        {"short file", t3rHeader(0).left(10), false},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.filePath("bad.t3r"), c.header + (c.withBody ? body : QByteArray())));
        T3RReader bad(path(dir, "bad.t3r"));
        EXPECT_FALSE(bad.open());
        // A refused file leaves no usable position.
        EXPECT_EQ(bad.pos(), -1);
    }
}

// A controller handed to getPixel ends the reading between events, by request or by elapsed time.
TEST(T3Readers, TheControllerStopsReadsByFlagAndTimeOut)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("a.t3p"), t3pRecords({{1, 1, 0, 0, 1}, {2, 2, 0, 0, 1}})));
    T3PReader reader(path(dir, "a.t3p"));
    ASSERT_TRUE(reader.open());
    T3Controller controller;
    controller.start();
    EXPECT_FALSE(controller.isAborted());
    EXPECT_EQ(readAll(reader, &controller).size(), 2u);
    controller.abort();
    reader.seekTo(0);
    // After an abort not even the first event is given, although the seek to 0 made both available
    // again.
    EXPECT_TRUE(readAll(reader, &controller).empty());

    T3Controller timed;
    timed.setTimeOut(1e-6);
    timed.start();
    // Polls until the time-out shows. The bound makes a time-out that never comes fail the test
    // instead of hanging it.
    for (int i = 0; i < 2000000 && !timed.isAborted(); ++i) {
    }
    EXPECT_TRUE(timed.isAborted());
}

// ---- conversion

namespace {

// What a conversion reported: the value of its finished signal and its progress values in order.
struct RunResult {
    bool ok = false;
    std::vector<int> progress;
};

// Runs a conversion to its end on this thread and checks that started and finished each came once,
// for failed and aborted runs too. The connections refer to local variables and outlast the call,
// so a converter may go through here only once.
RunResult runConversion(Slideview::FileConverter* converter)
{
    RunResult r;
    int started = 0, finished = 0;
    QObject::connect(converter, &Slideview::FileConverter::started, [&] { ++started; });
    QObject::connect(converter, &Slideview::FileConverter::progress, [&](int p) { r.progress.push_back(p); });
    QObject::connect(converter, &Slideview::FileConverter::finished, [&](bool ok) {
        ++finished;
        r.ok = ok;
    });
    // Returns only when the conversion is over, so the counts can be checked directly below.
    converter->start();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    return r;
}

const QByteArray kHeader = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

// True when the directory holds just these files, in whatever order; this is how a leftover
// partial file is noticed.
bool onlyFile(const QTemporaryDir& dir, const QStringList& names)
{
    QStringList present = QDir(dir.path()).entryList(QDir::Files);
    present.sort();
    QStringList expected = names;
    expected.sort();
    return present == expected;
}

} // namespace

// Checks the field order and the full number range: the second record has the largest ToA, 2^64 -
// 1, which a signed conversion would print as -1.
TEST(T3Conversion, BinaryRecordsBecomeTextRows)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("a.t3p"),
                          t3pRecords({{4660, 0x0102030405ull, 1, 7, 300}, {65535, 18446744073709551615ull, 0, 255, 65535}})));
    std::unique_ptr<Slideview::T3Converter> converter(
        Slideview::T3Converter::createT3PtoT3PA(dir.filePath("a.t3p"), dir.filePath("a.t3pa")));
    ASSERT_NE(converter, nullptr);
    const RunResult r = runConversion(converter.get());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(readFile(dir.filePath("a.t3pa")),
              kHeader + "0\t4660\t4328719365\t300\t7\t1\n1\t65535\t18446744073709551615\t65535\t255\t0\n");
    // Progress follows the bytes read: one of two records is 50 percent, the second makes 100.
    EXPECT_EQ(r.progress, (std::vector<int>{50, 100}));
    EXPECT_TRUE(onlyFile(dir, {"a.t3p", "a.t3pa"})); // no temporary left behind

    // The converted text reads back as the same events.
    T3PAReader back(path(dir, "a.t3pa"));
    ASSERT_TRUE(back.open());
    back.seekTo(0);
    const std::vector<Event> events = readAll(back);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].toa, 0x0102030405ull);
    EXPECT_EQ(events[0].tot, 300);
}

// With 1000 records ten make one percent, so most records must not cause a signal.
TEST(T3Conversion, ProgressOnlyGrowsAndNeverStartsAtZero)
{
    QTemporaryDir dir;
    std::vector<Event> events;
    for (uint32_t k = 0; k < 1000; ++k)
        events.push_back({k, k, 0, 0, 1});
    ASSERT_TRUE(writeFile(dir.filePath("a.t3p"), t3pRecords(events)));
    std::unique_ptr<Slideview::T3Converter> converter(
        Slideview::T3Converter::createT3PtoT3PA(dir.filePath("a.t3p"), dir.filePath("a.t3pa")));
    ASSERT_NE(converter, nullptr);
    const RunResult r = runConversion(converter.get());
    EXPECT_TRUE(r.ok);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_GT(r.progress.front(), 0);
    for (size_t i = 1; i < r.progress.size(); ++i)
        EXPECT_GT(r.progress[i], r.progress[i - 1]);
    EXPECT_EQ(r.progress.back(), 100);
    // One hundred rising values above 0 that end at 100 can only be 1 to 100, each sent once.
    EXPECT_EQ(r.progress.size(), 100u);
}

// The first row comes from x 3, y 2: 2 * 256 + 3 = 515. Its ToA is the largest 30-bit value, raw
// ToT 0x3FE becomes 1, and FToA is 2 plus the 15 of its column pair under selector 4, giving 17
// without a wrap at 16. The filler word takes no row number, so the next packet is row 1.
TEST(T3Conversion, RawPacketsBecomeTextRows)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("a.t3r"), t3rHeader(4) + t3rPacket(3, 2, 0x3FFFFFFF, 0x3FE, 2) +
                                                     QByteArray("\xFF\xFF\x00\xFF", 4) + t3rPacket(0, 255, 5, 0, 0)));
    std::unique_ptr<Slideview::T3Converter> converter(
        Slideview::T3Converter::createT3RtoT3PA(dir.filePath("a.t3r"), dir.filePath("out.t3pa")));
    ASSERT_NE(converter, nullptr);
    const RunResult r = runConversion(converter.get());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(readFile(dir.filePath("out.t3pa")), kHeader + "0\t515\t1073741823\t1\t17\t0\n1\t65280\t5\t1023\t0\t0\n");
}

// An empty binary source run by hand counts as success, while a text source holding only its
// header fails.
TEST(T3Conversion, EmptySourceGivesTheHeaderOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("empty.t3p"), QByteArray()));
    // The factories refuse an empty source; a converter made by hand writes the header.
    EXPECT_EQ(Slideview::T3Converter::createT3PtoT3PA(dir.filePath("empty.t3p"), dir.filePath("e.t3pa")), nullptr);
    Slideview::T3Converter converter(new T3PReader(path(dir, "empty.t3p")),
                                     new Slideview::T3PAWriter(path(dir, "e.t3pa")));
    const RunResult r = runConversion(&converter);
    EXPECT_TRUE(r.ok);
    // With no bytes to read there is no share to report, so no progress signal comes.
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(readFile(dir.filePath("e.t3pa")), kHeader);
}

// The new text may replace the target only after a complete conversion. Every failure here must
// leave the source, and a target that already existed, byte for byte as it was.
TEST(T3Conversion, FailuresNeverHarmTheSourceOrLeaveHalfAFile)
{
    QTemporaryDir dir;
    const QByteArray records = t3pRecords({{1, 2, 0, 3, 4}});
    ASSERT_TRUE(writeFile(dir.filePath("a.t3p"), records));
    ASSERT_TRUE(writeFile(dir.filePath("keep.t3pa"), "old contents"));

    // The source as target, by the same name or another path to it, is refused.
    EXPECT_EQ(Slideview::T3Converter::createT3PtoT3PA(dir.filePath("a.t3p"), dir.filePath("a.t3p")), nullptr);
    // Names the same file by another spelling, which a plain comparison of the two strings would
    // miss.
    EXPECT_EQ(Slideview::T3Converter::createT3PtoT3PA(dir.filePath("a.t3p"), dir.path() + "/./a.t3p"), nullptr);
    ASSERT_TRUE(QFile::link(dir.filePath("a.t3p"), dir.filePath("link.t3pa")));
    // The raw factory gets a t3p file here, but it does not look at the header, as the bad.t3r
    // case below shows, so null can only come from the link leading back to the source.
    EXPECT_EQ(Slideview::T3Converter::createT3RtoT3PA(dir.filePath("a.t3p"), dir.filePath("link.t3pa")), nullptr);
    EXPECT_EQ(readFile(dir.filePath("a.t3p")), records);
    // Removes the link itself, not the source, so that it does not upset the list of files checked
    // near the end.
    QFile::remove(dir.filePath("link.t3pa"));

    // Missing sources give no converter.
    EXPECT_EQ(Slideview::T3Converter::createT3PtoT3PA(dir.filePath("none.t3p"), dir.filePath("x.t3pa")), nullptr);
    EXPECT_EQ(Slideview::T3Converter::createT3RtoT3PA(dir.filePath("none.t3r"), dir.filePath("x.t3pa")), nullptr);

    // A target that cannot be written: false, nothing created.
    {
        std::unique_ptr<Slideview::T3Converter> c(
            Slideview::T3Converter::createT3PtoT3PA(dir.filePath("a.t3p"), dir.filePath("no/such/dir/x.t3pa")));
        // The factory does not test whether the target can be written; that shows only when the
        // conversion runs.
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(runConversion(c.get()).ok);
    }
    // A source whose reads fail (not its end): false, the old target stays as it was.
    {
        // On Linux this file opens, but reading it at offset 0 fails because nothing is mapped
        // there: a true read error, not an end of file. The converter is built by hand, without
        // the factory's checks of the source.
        Slideview::T3Converter c(new T3PReader("/proc/self/mem"),
                                 new Slideview::T3PAWriter(path(dir, "keep.t3pa")));
        EXPECT_FALSE(runConversion(&c).ok);
        EXPECT_EQ(readFile(dir.filePath("keep.t3pa")), "old contents");
    }
    // A raw source whose header is refused: false.
    {
        ASSERT_TRUE(writeFile(dir.filePath("bad.t3r"), t3rHeader(0, 2) + t3rPacket(1, 1, 1, 1, 1)));
        std::unique_ptr<Slideview::T3Converter> c(
            Slideview::T3Converter::createT3RtoT3PA(dir.filePath("bad.t3r"), dir.filePath("keep.t3pa")));
        // The source exists and is not empty, which is enough for the factory; its header is
        // refused only at the run.
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(runConversion(c.get()).ok);
        EXPECT_EQ(readFile(dir.filePath("keep.t3pa")), "old contents");
    }
    // An aborted conversion leaves the old target alone too.
    {
        std::unique_ptr<Slideview::T3Converter> c(
            Slideview::T3Converter::createT3PtoT3PA(dir.filePath("a.t3p"), dir.filePath("keep.t3pa")));
        ASSERT_NE(c, nullptr);
        // An abort requested before start must still hold: start may not clear it.
        c->abort();
        EXPECT_FALSE(runConversion(c.get()).ok);
        EXPECT_EQ(readFile(dir.filePath("keep.t3pa")), "old contents");
    }
    // After all the failures only the files made by the test are left, with no partial or
    // temporary output.
    EXPECT_TRUE(onlyFile(dir, {"a.t3p", "bad.t3r", "keep.t3pa"}));
    // A good conversion replaces the old target.
    std::unique_ptr<Slideview::T3Converter> c(
        Slideview::T3Converter::createT3PtoT3PA(dir.filePath("a.t3p"), dir.filePath("keep.t3pa")));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(runConversion(c.get()).ok);
    EXPECT_EQ(readFile(dir.filePath("keep.t3pa")), kHeader + "0\t1\t2\t4\t3\t0\n");
    // The replaced target must still be readable by its owner.
    EXPECT_EQ(QFileInfo(dir.filePath("keep.t3pa")).permissions() & QFileDevice::ReadOwner, QFileDevice::ReadOwner);
}

// For a text source the converter must ask why the reading stopped: a damaged row ends the events
// just as the end of the file does, and without that check a shortened copy would pass as
// complete.
TEST(T3Conversion, ATextSourceEndingOnADamagedRowOrWithoutRowsFails)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("keep.t3pa"), "old contents"));
    struct Case {
        const char* name;
        std::string source;
        QString reason;
    };
    const QByteArray src = path(dir, "src.t3pa");
    // Each case ends at a different point: after four good rows, after four rows and a fifth of
    // only two fields, at the first row, and with no row at all.
    const Case cases[] = {
        {"damaged row in the middle", t3pafix::clusterRows(10, 5), badRow(5, src)},
        {"last row cut short", t3pafix::clusterRows(4) + "4\t12", badRow(5, src)},
        {"random bytes", "Index\n" + t3pafix::randomBytes(2000), badRow(1, src)},
        {"header only", t3pafix::header(), noRows(src)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.filePath("src.t3pa"), QByteArray::fromStdString(c.source)));
        Slideview::T3Converter converter(new T3PAReader(src), new Slideview::T3PAWriter(path(dir, "keep.t3pa")));
        EXPECT_FALSE(runConversion(&converter).ok);
        // The converter passes the reader's own reason on unchanged.
        EXPECT_EQ(converter.failure(), c.reason);
        EXPECT_EQ(readFile(dir.filePath("keep.t3pa")), "old contents");
        EXPECT_TRUE(onlyFile(dir, {"src.t3pa", "keep.t3pa"}));
    }
    // A whole text source converts, and the converter forgets the last failure.
    ASSERT_TRUE(writeFile(dir.filePath("src.t3pa"), QByteArray::fromStdString(t3pafix::clusterRows(4))));
    Slideview::T3Converter converter(new T3PAReader(src), new Slideview::T3PAWriter(path(dir, "keep.t3pa")));
    EXPECT_TRUE(runConversion(&converter).ok);
    EXPECT_TRUE(converter.failure().isEmpty());
    // One header line and four rows.
    EXPECT_EQ(readFile(dir.filePath("keep.t3pa")).count('\n'), 5);
}
