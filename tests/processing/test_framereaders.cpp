// The frame-file readers on damaged and unusual input: descriptors with bad types, huge
// counts, long texts and disagreeing indexes, truncated data, ".bmf" headers and side files,
// pixel logs without frames or index, and the reader front's choice by extension.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framefiles.h"
#include "procfixture.h"

namespace {

// Writes the value low byte first whatever the host's byte order: 7 becomes 07 00 00 00. The
// string keeps its length of four, zero bytes included, so results can be joined with + into file
// contents.
std::string u32le(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = char(v >> (8 * i));
    return s;
}

// The header is 13 bytes: three 4-byte numbers and one type byte. The cuts made further down count
// on that length, as in the 12-byte header that is one byte short and the truncation to 13 + 3 *
// 8192 - 3.
std::string bmfHeader(uint32_t w, uint32_t h, uint32_t prefix, uint8_t type)
{
    return u32le(w) + u32le(h) + u32le(prefix) + std::string(1, char(type));
}

// Holds what one load gives back. The destructor releases the metadata items, so a failed ASSERT,
// which returns from the test at once, still frees them.
struct Loaded {
    int rc = 0;
    Buffer<unsigned char> data;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    FrameMetaDataMap meta;
    ~Loaded() { clearMetaData(meta); }
};

// The return code goes into the result object; the message stays in MpxFrameFile::mLastError and
// must be read on the same thread, before another call replaces it.
void load(const std::string& path, unsigned index, Loaded& out)
{
    out.rc = MpxFrameFile::load(path.c_str(), index, out.data, out.type, out.width, out.height, out.meta);
}

// A one-frame binary u32 2x1 file with the given descriptor text after the header line.
std::string binaryFrame(const proctest::TempDir& dir, const std::string& name, const std::string& section)
{
    const std::string path = dir.file(name);
    proctest::writeText(path, u32le(7) + u32le(8));
    // No line end is added after the header line, so each section passed in has to begin with one.
    proctest::writeText(path + ".dsc", "B000000001" + section);
    return path;
}

// Each row spoils the descriptor in one place while the data stay the same eight bytes. In the
// item rows a good item "B" follows the bad "A", because a bad item in last place is tolerated, as
// the next test shows.
TEST(FrameFileDescriptors, RefusedHeadersAndItems)
{
    proctest::TempDir dir;
    const std::string head = "\n[F0]\nType=u32 matrix width=2 height=1\n";
    // In "huge" both sides are 2^32 - 1, and their product taken in 32 bits would be 1, a size
    // that looks harmless. In "wide" the number itself is above 4294967295. "bigger" is a
    // well-formed header that asks for 262144 bytes where the file has 8.
    const struct {
        const char* name;
        std::string section;
        int rc;
        const char* text;
    } cases[] = {
        {"float", "\n[F0]\nType=float matrix width=2 height=1\n", -1013, "invalid frame header"},
        {"layout", "\n[F0]\nType=u32 dense width=2 height=1\n", -1013, "invalid frame header"},
        {"huge", "\n[F0]\nType=u32 matrix width=4294967295 height=4294967295\n", -1013, "invalid frame header"},
        {"wide", "\n[F0]\nType=u32 matrix width=99999999999 height=1\n", -1013, "invalid frame header"},
        {"number", "\n[F3]\nType=u32 matrix width=2 height=1\n", -1013, "Inconsistency between index file and dsc file."},
        {"nohead", "\n[G0]\n", -1013, "Frame header reading failed"},
        {"bigger", "\n[F0]\nType=u32 matrix width=256 height=256\n", -1013, "invalid number of items"},
        {"count", head + "\"A\" (\"\"):\nu32[999999999999]\n1 2 3\n\n\"B\" (\"\"):\nu32[1]\n1\n\n", -1013,
         "Invalid data in desc. file"},
        {"type", head + "\"A\" (\"\"):\nquad[1]\n1\n\n\"B\" (\"\"):\nu32[1]\n1\n\n", -1013, "Invalid data in desc. file"},
        {"i64", head + "\"A\" (\"\"):\ni64[1]\n5\n\n\"B\" (\"\"):\nu32[1]\n1\n\n", -1013,
         "Data conversion error in desc. file"},
        {"letters", head + "\"A\" (\"\"):\nu32[2]\n1 x\n\n\"B\" (\"\"):\nu32[1]\n1\n\n", -1013,
         "Data conversion error in desc. file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file name of its own, so no descriptor or data of an earlier row can be
        // picked up.
        const std::string path = binaryFrame(dir, std::string(c.name) + ".zbf", c.section);
        Loaded out;
        load(path, 0, out);
        EXPECT_EQ(out.rc, c.rc);
        // The text is searched for rather than compared whole, so the message may say more around
        // it. It is printed when the search fails.
        EXPECT_NE(MpxFrameFile::mLastError.find(c.text), std::string::npos) << MpxFrameFile::mLastError;
    }
}

TEST(FrameFileDescriptors, LastItemsAndLongTexts)
{
    proctest::TempDir dir;
    const std::string head = "\n[F0]\nType=u32 matrix width=2 height=1\n";
    // A value that does not convert as the very last item: the items before it stand and
    // the item is there without its value.
    {
        // The same i64 item that makes the load fail when another item follows it is here the last
        // one, and the load returns 0.
        const std::string path = binaryFrame(dir, "last.zbf", head + "\"A\" (\"\"):\nu16[1]\n9\n\n\"B\" (\"\"):\ni64[1]\n5\n\n");
        Loaded out;
        load(path, 0, out);
        ASSERT_EQ(out.rc, 0) << MpxFrameFile::mLastError;
        // The count is asserted before the element is used: operator[] on a missing name would add
        // an empty entry, and the next line would go through it.
        ASSERT_EQ(out.meta.count("A"), 1u);
        EXPECT_EQ(*static_cast<uint16_t*>(out.meta["A"]->data()), 9);
        ASSERT_EQ(out.meta.count("B"), 1u);
        // The item exists with its type's room, but the 5 from the file is not in it: the value
        // reads as zero.
        EXPECT_EQ(*static_cast<int64_t*>(out.meta["B"]->data()), 0);
        // Two u32 pixels are 8 bytes; the size counts bytes here because the buffer's element is
        // unsigned char.
        EXPECT_EQ(out.data.size, 8u);
    }
    // A description over 256 characters ends the items of the last frame quietly.
    {
        const std::string path = binaryFrame(dir, "desc.zbf",
                                             head + "\"A\" (\"\"):\nu16[1]\n9\n\n\"B\" (\"" + std::string(300, 'd') +
                                                 "\"):\nu16[1]\n1\n\n");
        Loaded out;
        load(path, 0, out);
        EXPECT_EQ(out.rc, 0);
        // Only "A" is left. "B", with its 300-character description, is dropped without an error
        // code.
        EXPECT_EQ(out.meta.size(), 1u);
    }
    // Long value lines are read whole; twice an item keeps the later one; bools as words or
    // numbers; char items zero-padded to their count.
    {
        // Each number has seven digits and a blank, so the value line is 40000 characters long.
        // The last value is 1000000 + 4999 = 1004999, which a line cut anywhere would lose.
        std::string many;
        for (int i = 0; i < 5000; ++i)
            many += std::to_string(1000000 + i) + " ";
        // The items also cover a trailing blank after the last word and an item of count 0, whose
        // value line is a lone dash and which loads with size 0.
        const std::string path = binaryFrame(dir, "long.zbf",
                                             head + "\"Many\" (\"\"):\nu32[5000]\n" + many + "\n\n" +
                                                 "\"Twice\" (\"\"):\ni16[1]\n1\n\n\"Twice\" (\"\"):\ni16[1]\n-2\n\n" +
                                                 "\"Words\" (\"\"):\nbool[3]\nTRUE false True \n\n" +
                                                 "\"Numbers\" (\"\"):\nbool[3]\n1 0 1\n\n" +
                                                 "\"Chars\" (\"\"):\nchar[8]\nabc\n\n" +
                                                 "\"Zero\" (\"\"):\nu32[0]\n-\n\n");
        Loaded out;
        load(path, 0, out);
        ASSERT_EQ(out.rc, 0) << MpxFrameFile::mLastError;
        ASSERT_EQ(out.meta.at("Many")->size(), 20000u);
        EXPECT_EQ(static_cast<uint32_t*>(out.meta["Many"]->data())[4999], 1004999u);
        EXPECT_EQ(*static_cast<int16_t*>(out.meta.at("Twice")->data()), -2);
        // Bools are held as 32-bit integers, so three of them are compared over 12 bytes.
        const int32_t expected[3] = {1, 0, 1};
        EXPECT_EQ(std::memcmp(out.meta.at("Words")->data(), expected, 12), 0);
        EXPECT_EQ(std::memcmp(out.meta.at("Numbers")->data(), expected, 12), 0);
        EXPECT_EQ(std::memcmp(out.meta.at("Chars")->data(), "abc\0\0\0\0\0", 8), 0);
        EXPECT_EQ(out.meta.at("Zero")->size(), 0u);
    }
}

TEST(FrameFileDescriptors, WriterKeepsWholeTextsAndSkipsWhatHasNone)
{
    proctest::TempDir dir;
    const std::string path = dir.file("w.zmf");
    // The largest value is 1000 + 2999 * 0.25 = 1749.75. Quarters are exact in binary and need at
    // most six significant digits here, so the values can pass through decimal text and still be
    // compared bit for bit.
    std::vector<double> values(3000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = 1000.0 + double(i) * 0.25;
    const long long i64 = 5;
    FrameMetaDataMap meta;
    putMetaData(meta, new FrameMetaData("Long", "", DT_DOUBLE, values.data(), values.size() * 8));
    putMetaData(meta, new FrameMetaData("I64", "", DT_I64, &i64, 8));
    putMetaData(meta, new FrameMetaData("Empty", "", DT_U32, nullptr, 0));
    // Two bytes are less than one u32, so this item has no whole value to write.
    putMetaData(meta, new FrameMetaData("Short", "", DT_U32, "ab", 2));
    const unsigned short pixels[4] = {1, 2, 3, 4};
    // The cast is needed because save takes a pointer to non-const data. The pixels are unsigned
    // but saved as DT_I16; 1 to 4 have the same bits in both types.
    ASSERT_EQ(MpxFrameFile::save(path.c_str(), const_cast<unsigned short*>(pixels), DT_I16, 0, 2, 2, meta), 0);
    // This map is a plain local without the destructor of Loaded, so its items are released by
    // hand once the save has used them.
    clearMetaData(meta);
    const std::string desc = proctest::readText(path + ".dsc");
    // A skipped item must leave no trace in the descriptor, not even its name; the save as a whole
    // still succeeds.
    EXPECT_EQ(desc.find("I64"), std::string::npos);
    EXPECT_EQ(desc.find("Empty"), std::string::npos);
    EXPECT_EQ(desc.find("Short"), std::string::npos);
    Loaded out;
    load(path, 0, out);
    ASSERT_EQ(out.rc, 0) << MpxFrameFile::mLastError;
    // The size is asserted first, so that the comparison below does not read past a shorter item.
    ASSERT_EQ(out.meta.at("Long")->size(), values.size() * 8);
    EXPECT_EQ(std::memcmp(out.meta.at("Long")->data(), values.data(), values.size() * 8), 0);
    EXPECT_EQ(std::memcmp(out.data.data, pixels, 8), 0);
}

TEST(FrameFileData, DisagreeingIndexesAndTruncatedData)
{
    proctest::TempDir dir;
    const std::string path = dir.file("m.zmf");
    const uint32_t pixels[4] = {1, 2, 3, 4};
    FrameMetaDataMap none;
    // The first round writes the file anew and the next two append, which gives frames 0, 1 and 2
    // with equal pixels.
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(MpxFrameFile::save(path.c_str(), const_cast<uint32_t*>(pixels), DT_U32,
                                     k ? MpxFrameFile::SAVE_APPEND : 0, 2, 2, none),
                  0);
    Loaded good;
    load(path, 2, good);
    ASSERT_EQ(good.rc, 0) << MpxFrameFile::mLastError;
    const std::string index = proctest::readText(path + ".idx");
    // Three saves leave 48 bytes, two records of 24. The cuts and the swap below work on these
    // record bounds.
    ASSERT_EQ(index.size(), 48u);

    // A record missing: the frame that has no start record is not taken for a whole one.
    proctest::writeText(path + ".idx", index.substr(0, 24));
    Loaded one;
    load(path, 2, one);
    EXPECT_EQ(one.rc, -1013);
    EXPECT_NE(MpxFrameFile::mLastError.find("Inconsistency between index file and dsc file."), std::string::npos)
        << MpxFrameFile::mLastError;
    // Thirty bytes are one whole record and six bytes of the next; a partial record must not count
    // as one.
    proctest::writeText(path + ".idx", index.substr(0, 30));
    load(path, 2, one);
    EXPECT_EQ(one.rc, -1013);
    // An index whose second record points before the first.
    std::string swapped = index.substr(24, 24) + index.substr(0, 24);
    // Even frame 0 is refused now, although the data and the descriptor are untouched.
    proctest::writeText(path + ".idx", swapped);
    load(path, 0, one);
    EXPECT_EQ(one.rc, -1013);
    // The good index is put back so that the next two loads fail for their own reasons and not
    // because of the swapped records.
    proctest::writeText(path + ".idx", index);

    // The frames are 0 to 2, so 3 is the first index past the end. It has its own code, -1005,
    // apart from the -1013 for damaged files.
    Loaded past;
    load(path, 3, past);
    EXPECT_EQ(past.rc, -1005);
    // Data cut inside the last frame.
    const std::string data = proctest::readText(path);
    // Three bytes are less than one u32, so the last frame lacks only part of its last pixel, and
    // that is enough to refuse it.
    proctest::writeText(path, data.substr(0, data.size() - 3));
    Loaded cut;
    load(path, 2, cut);
    EXPECT_EQ(cut.rc, -1013);
}

// A single frame's pair whose data hold more values than its descriptor's frame are another
// save's data: refused in the text form as in the binary one; blanks and line ends after the
// values are the frame's own, fewer values are refused.
TEST(FrameFileData, PairDataBeyondTheFrameAreRefusedInTextAsInBinary)
{
    proctest::TempDir dir;
    const uint32_t pixels[6] = {1, 2, 3, 4, 5, 6};
    FrameMetaDataMap none;
    struct Case {
        const char* what;
        // How many values replace the frame's own; the descriptor goes on declaring 3 x 2, which
        // is six.
        unsigned values;
        const char* tail;
        // The code expected from both forms. The tail goes into the text file alone, so for the
        // binary file the first two rows are the same case.
        int rc;
    };
    const Case cases[] = {
        {"the frame", 6, "\n", 0},
        {"the frame, blank lines after", 6, "\n \t\n\n", 0},
        {"a longer frame's values", 20, "\n", -1013},
        {"one value fewer", 5, "\n", -1013},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string text = dir.file("t" + std::to_string(k) + ".txt");
        const std::string binary = dir.file("b" + std::to_string(k) + ".bin");
        ++k;
        // The saves are made for their descriptors: both data files are overwritten further down
        // while the descriptors stay, which is how a pair from two saves comes about.
        ASSERT_EQ(MpxFrameFile::save(text.c_str(), const_cast<uint32_t*>(pixels), DT_U32, MpxFrameFile::SAVE_ASCII, 3,
                                     2, none),
                  0);
        ASSERT_EQ(MpxFrameFile::save(binary.c_str(), const_cast<uint32_t*>(pixels), DT_U32, 0, 3, 2, none), 0);
        std::string words, bytes;
        for (unsigned i = 0; i < c.values; ++i) {
            // No separator before the first value, a line end before each third one and a blank
            // elsewhere: six values give "1 2 3", then "4 5 6", matching the width of 3.
            words += (i == 0 ? "" : i % 3 ? " " : "\n") + std::to_string(i + 1);
            // Twenty values make 80 bytes here against the 24 that the descriptor's frame takes.
            bytes += u32le(i + 1);
        }
        proctest::writeText(text, words + c.tail);
        proctest::writeText(binary, bytes);
        for (const std::string& file : {text, binary}) {
            Loaded got;
            load(file, 0, got);
            EXPECT_EQ(got.rc, c.rc) << c.what << " " << file << ": " << MpxFrameFile::mLastError;
            // The pixels are compared only after a load that worked; a wrong code has already been
            // reported above.
            if (c.rc == 0 && got.rc == 0) {
                ASSERT_EQ(got.data.size, sizeof pixels);
                EXPECT_EQ(std::memcmp(got.data.data, pixels, sizeof pixels), 0) << c.what << " " << file;
            }
            // The wording about two saves belongs to surplus values. For the row with five values
            // just the code is checked.
            if (c.values > 6) {
                EXPECT_NE(MpxFrameFile::mLastError.find("are from two different saves"), std::string::npos)
                    << c.what << " " << file << ": " << MpxFrameFile::mLastError;
            }
        }
    }
}

// A sparse frame is allocated whole whatever it holds, so a few bytes could ask for gigabytes:
// frames beyond what any detector makes are refused before their buffer exists, naming the
// file; a frame as large as the largest assemblies still loads.
TEST(FrameFileData, FramesBeyondAnyDetectorAreRefusedBeforeTheirBuffer)
{
    proctest::TempDir dir;
    // The first two rows give their size through the text data, the next two through the
    // descriptor. Taken in 32 bits, 65536 x 65536 would be 0 and 70000 x 70000 would wrap as well.
    // The last row names pixel 16777215, which is 4096 * 4096 - 1, the last one of a 4096 x 4096
    // frame.
    const struct {
        const char* name;
        std::string data;
        std::string descriptor; // empty: none (the form is guessed from the data)
        int rc;
        const char* text;
    } cases[] = {
        {"guessed.txt", "222222272 8\n", "", -1013, "more data in file than frame dimensions"},
        {"guessedxy.txt", "70000 70000 1\n", "", -1013, "more data in file than frame dimensions"},
        {"declared.zbf", u32le(0) + u32le(1), "B000000001\n[F0]\nType=u32 [X,C] width=8192 height=8192\n", -1013,
         "invalid frame header"},
        {"declaredtext.zmf", "0 1\n", "A000000001\n[F0]\nType=double [X,C] width=65536 height=65536\n", -1013,
         "invalid frame header"},
        {"largest.txt", "16777215 1\n", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        proctest::writeText(path, c.data);
        if (!c.descriptor.empty())
            proctest::writeText(path + ".dsc", c.descriptor);
        // Opening succeeds in each row, oversized frames included; the size is refused by the
        // load. The error text is read from this object here, not from the static one.
        ZmfFile zmf;
        ASSERT_EQ(zmf.open(path.c_str()), 0);
        Buffer<double> pixels;
        unsigned w = 0, h = 0;
        FrameMetaDataMap meta;
        EXPECT_EQ(zmf.loadFrameDouble(0, pixels, w, h, meta), c.rc);
        // The items are released before the checks below, as a failed ASSERT would leave the test
        // without reaching a later release.
        clearMetaData(meta);
        if (c.rc != 0) {
            EXPECT_NE(zmf.lastError().find(c.text), std::string::npos) << zmf.lastError();
            // A size of zero shows that the refusal came before the buffer was made. For 8192 x
            // 8192 doubles it would have taken 512 MiB.
            EXPECT_EQ(pixels.size, 0u);
            EXPECT_NE(zmf.lastError().find(path), std::string::npos) << zmf.lastError();
        } else {
            EXPECT_EQ(w, 4096u);
            EXPECT_EQ(h, 4096u);
            // This size counts doubles, not bytes. It is asserted because the next line reads the
            // very last element.
            ASSERT_EQ(pixels.size, 4096u * 4096u);
            EXPECT_EQ(pixels.data[16777215], 1.0);
        }
    }
}

// An append that cannot write its index record is undone and reported: the descriptor must not
// claim a frame that no index locates.
TEST(FrameFileData, AppendWhoseIndexCannotBeWrittenIsUndone)
{
    proctest::TempDir dir;
    const std::string path = dir.file("run.zbf");
    FrameMetaDataMap meta;
    unsigned first[2] = {1, 2}, second[2] = {3, 4};
    const unsigned flags = MpxFrameFile::SAVE_BINARY_DESC | MpxFrameFile::SAVE_APPEND;
    // An append to a file that does not exist yet creates it. No index may stand after this first
    // save, or the mkdir below would fail.
    ASSERT_EQ(MpxFrameFile::save(path.c_str(), first, DT_U32, flags, 2, 1, meta), 0);
    // Both files are kept as they are after one frame, to be compared byte for byte after the
    // failed append.
    const std::string data = proctest::readText(path), desc = proctest::readText(path + ".dsc");
    // The index cannot be opened for appending where a directory stands.
    ASSERT_EQ(mkdir((path + ".idx").c_str(), 0700), 0);
    EXPECT_EQ(MpxFrameFile::save(path.c_str(), second, DT_U32, flags, 2, 1, meta), -1012);
    EXPECT_EQ(proctest::readText(path), data);
    EXPECT_EQ(proctest::readText(path + ".dsc"), desc);
    // The directory is removed before the file is read again, so that the count and the load below
    // meet an ordinary single frame without index.
    rmdir((path + ".idx").c_str());
    // The old frame must still be usable: one frame is counted, and its pixels are those of the
    // first save.
    unsigned count = 0;
    ASSERT_EQ(MpxFrameFile::getFrameCount(path.c_str(), count), 0);
    EXPECT_EQ(count, 1u);
    Loaded got;
    load(path, 0, got);
    ASSERT_EQ(got.rc, 0) << MpxFrameFile::mLastError;
    EXPECT_EQ(std::memcmp(got.data.data, first, sizeof first), 0);
}

// Binary data without descriptor are typed by the size of the whole file, however large.
TEST(FrameFileData, BinaryDataWithoutDescriptorAreTypedByTheWholeFile)
{
    proctest::TempDir dir;
    const std::string path = dir.file("frame.bin");
    // The file has 524288 bytes. Over the 65536 pixels passed to detectType that is 8 bytes a
    // pixel, hence DT_U64; a size taken from just a first part of the file would give a narrower
    // type.
    std::string bytes(256 * 256 * 8, '\0');
    bytes[0] = 'x';
    proctest::writeText(path, bytes);
    unsigned kind = 0;
    _DataType type = DT_UNKNOWN;
    ASSERT_EQ(MpxFrameFile::detectType(path.c_str(), kind, type, 256 * 256, false), 0) << MpxFrameFile::mLastError;
    EXPECT_EQ(kind, MpxFrameFile::FORMAT_BINARY);
    EXPECT_EQ(type, DT_U64);
}

TEST(ZmfFileObject, OpenLoadersAndSave)
{
    proctest::TempDir dir;
    ZmfFile zmf;
    // Opening needs an existing file, which is why the tests below write an empty one before they
    // open it for saving.
    EXPECT_EQ(zmf.open(dir.file("none.zmf").c_str()), -1010);
    const std::string path = dir.file("one.txt");
    proctest::writeText(path, "1 2 3 4\n5 6 7 8\n");
    ASSERT_EQ(zmf.open(path.c_str()), 0);
    EXPECT_EQ(zmf.frameCount(), 1u);
    // The arrays start at -1, a value the file does not contain, so that written and untouched
    // elements can be told apart.
    std::vector<double> exact(8, -1);
    FrameMetaDataMap none;
    ASSERT_EQ(zmf.loadFrameDouble(0, exact.data(), 4, 2, none), 0) << zmf.lastError();
    EXPECT_EQ(exact, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<double> wrong(8, -1);
    // 2 x 4 has as many pixels as the file's 4 x 2, so a check of the count alone would let it
    // through. The shape must match, and the caller's array stays untouched.
    EXPECT_EQ(zmf.loadFrameDouble(0, wrong.data(), 2, 4, none), -1005);
    EXPECT_EQ(zmf.lastError(), "Invalid frame dimensions.");
    EXPECT_EQ(wrong, std::vector<double>(8, -1));
    Buffer<short> i16;
    unsigned w = 0, h = 0;
    ASSERT_EQ(zmf.loadFrameI16(0, i16, w, h, none), 0);
    EXPECT_EQ(i16.size, 8u);
    // Pixels are stored row by row: element 5 is the second of the second row, which holds 6.
    EXPECT_EQ(i16.data[5], 6);
    Buffer<unsigned long long> u64;
    ASSERT_EQ(zmf.loadFrameU64(0, u64, w, h, none), 0);
    EXPECT_EQ(u64.data[4], 5u);

    // A float frame has no text form: nothing is written and the count stays.
    const float floats[6] = {1, 2, 3, 4, 5, 6};
    // The refusal has to come before the file is touched, since the old text is compared right
    // after.
    EXPECT_EQ(zmf.saveFrame(const_cast<float*>(floats), DT_FLOAT, MpxFrameFile::SAVE_ASCII, 3, 2, none), -1026);
    EXPECT_EQ(zmf.frameCount(), 1u);
    EXPECT_EQ(proctest::readText(path), "1 2 3 4\n5 6 7 8\n");
    // In dense binary form it is written, and reading it back is refused.
    const std::string bin = dir.file("f.zbf");
    proctest::writeText(bin, "");
    ZmfFile binary;
    ASSERT_EQ(binary.open(bin.c_str()), 0);
    ASSERT_EQ(binary.saveFrame(const_cast<float*>(floats), DT_FLOAT, 0, 3, 2, none), 0);
    Buffer<double> back;
    // The save returned 0, so this refusal comes from the type named in the descriptor, as in the
    // "float" row of the first test.
    EXPECT_EQ(binary.loadFrameDouble(0, back, w, h, none), -1013);
    EXPECT_NE(binary.lastError().find("invalid frame header"), std::string::npos);

    // Array and buffer forms convert by the element type.
    const std::string dbl = dir.file("d.zbf");
    proctest::writeText(dbl, "");
    ZmfFile doubles;
    ASSERT_EQ(doubles.open(dbl.c_str()), 0);
    // Conversion drops the fraction toward zero: -1.75 gives -1 and 3.5 gives 3. 70000.9 and -1e30
    // do not fit a short, so those two elements are left unchecked there; the first of them is
    // checked as unsigned, where it gives 70000.
    const double dv[4] = {-1.75, 70000.9, 3.5, -1e30};
    ASSERT_EQ(doubles.saveFrame(const_cast<double*>(dv), DT_DOUBLE, 0, 2, 2, none), 0);
    short s[4];
    ASSERT_EQ(doubles.loadFrameI16(0, s, 2, 2, none), 0);
    EXPECT_EQ(s[0], -1);
    EXPECT_EQ(s[2], 3);
    unsigned u[4];
    ASSERT_EQ(doubles.loadFrameU32(0, u, 2, 2, none), 0);
    EXPECT_EQ(u[1], 70000u);
}

TEST(FrameFileErrors, EachThreadKeepsItsOwnText)
{
    proctest::TempDir dir;
    // The two files fail in different ways, so a text that came from the other thread would be
    // recognised.
    const std::string a = binaryFrame(dir, "a.zbf", "\n[F0]\nType=float matrix width=2 height=1\n");
    const std::string b = binaryFrame(dir, "b.zbf", "\n[F5]\nType=u32 matrix width=2 height=1\n");
    std::string textA, textB;
    // The text is copied inside the thread that made it. After the join it could not be fetched
    // any more, as the main thread would see its own text. The 200 rounds give the two threads
    // time to overlap.
    auto run = [](const std::string& path, std::string* text) {
        for (int i = 0; i < 200; ++i) {
            Loaded out;
            load(path, 0, out);
        }
        *text = MpxFrameFile::mLastError;
    };
    std::thread ta(run, a, &textA), tb(run, b, &textB);
    // Both joins come before the strings are read; until then the threads may still be writing
    // them.
    ta.join();
    tb.join();
    EXPECT_NE(textA.find("invalid frame header"), std::string::npos) << textA;
    EXPECT_EQ(textB, "Inconsistency between index file and dsc file.");
}

TEST(FrameFileErrors, PixelLogTextsArePerThreadToo)
{
    proctest::TempDir dir;
    std::string textA, textB;
    auto run = [](const std::string& path, std::string* text) {
        for (int i = 0; i < 200; ++i) {
            // The object is gone at the end of each round, but the text is static and outlives it,
            // so it can be copied after the loop.
            PlogFile plog;
            plog.open(path.c_str());
        }
        *text = PlogFile::mLastError;
    };
    const std::string a = dir.file("missing.plog"), b = dir.file("noindex.plog");
    // The log exists but has no index beside it, while the other path has no file at all; the two
    // opens thus end in different messages.
    proctest::writeText(b, "[Frame 1, 0, 0 s]\n");
    std::thread ta(run, a, &textA), tb(run, b, &textB);
    ta.join();
    tb.join();
    EXPECT_EQ(textA, "File does not exists: " + a);
    EXPECT_EQ(textB, "Cannot open index file: " + b + ".idx");
}

TEST(BmfReader, BadHeadersShortReadsAndASecondOpen)
{
    proctest::TempDir dir;
    // One reader serves the whole test, so each failed open must leave it fit for the next one.
    BMFFile bmf;
    EXPECT_EQ(bmf.open(nullptr), -1);
    EXPECT_EQ(bmf.lastError(), "Filename cannot be NULL");
    EXPECT_EQ(bmf.open(dir.file("none.bmf").c_str()), -2);
    EXPECT_EQ(bmf.lastError(), "Cannot open file.");
    // The first header is cut to 12 of its 13 bytes, and the second has a type byte that is
    // refused. The third describes a record of 0 bytes, by which no number of frames could be
    // worked out.
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"short.bmf", bmfHeader(2, 2, 0, 2).substr(0, 12)},
        {"type.bmf", bmfHeader(2, 2, 0, 12) + std::string(8, '\0')},
        {"empty_record.bmf", bmfHeader(0, 0, 0, 2) + std::string(8, '\0')},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        proctest::writeText(dir.file(c.name), c.bytes);
        EXPECT_EQ(bmf.open(dir.file(c.name).c_str()), -2);
        EXPECT_EQ(bmf.lastError(), "Invalid file header.");
        EXPECT_FALSE(bmf.isOpen());
    }

    // Three 2 x 2 i16 frames with a 2-byte prefix; the side file sets times and a size.
    std::string body = bmfHeader(2, 2, 2, DT_I16);
    // Pixel i of frame k is k * 10 + i, so a value tells where it was read from: the last pixel of
    // frame 2 is 23. With the prefix "PP" a record is 2 + 4 * 2 = 10 bytes.
    for (int k = 0; k < 3; ++k) {
        body += "PP";
        // Each pixel is its low byte and a zero high byte. The braces make a string of these two
        // characters; the zero does not end it.
        for (int i = 0; i < 4; ++i)
            body += std::string{char(k * 10 + i), 0};
    }
    const std::string path = dir.file("ok.bmf");
    proctest::writeText(path, body);
    // The side file mixes good lines with odd ones: a name of 140000 characters, which must not
    // turn up in the map, a value with a second colon, of which the part before it is kept, and a
    // width without digits.
    proctest::writeText(path + ".info", "[File Meta Data]\nAcq time:0.01\nStart time:100.5\n" +
                                            std::string(140000, 'x') + ":1\nNote:a:b\nWidth: abc\n\n");
    ASSERT_EQ(bmf.open(path.c_str()), 0);
    EXPECT_EQ(bmf.frameCount, 3u);
    EXPECT_EQ(bmf.width, 256u); // a Width that is no number
    EXPECT_EQ(bmf.metaData().count(std::string(140000, 'x')), 0u);
    EXPECT_EQ(bmf.metaData().at("Note"), "a");
    EXPECT_EQ(bmf.acquisitionTime(), 0.01);

    // A second file forgets the first one's side file.
    const std::string plain = dir.file("plain.bmf");
    proctest::writeText(plain, body);
    ASSERT_EQ(bmf.open(plain.c_str()), 0);
    EXPECT_EQ(bmf.width, 2u);
    EXPECT_TRUE(bmf.metaData().empty());
    EXPECT_EQ(bmf.acquisitionTime(), 0);
    short frame[4];
    // Both times start at -1, so the zero checked below shows that the reader wrote the start time
    // itself.
    double start = -1, acq = -1;
    ASSERT_EQ(bmf.loadFrame(2, frame, 4, &start, &acq), 0);
    EXPECT_EQ(frame[3], 23);
    EXPECT_EQ(start, 0);
    // Index 3 is one past the last frame. The next call has room for one pixel where four are
    // needed, and both give -1.
    EXPECT_EQ(bmf.loadFrame(3, frame, 4, &start, &acq), -1);
    EXPECT_EQ(bmf.loadFrame(0, frame, 1, &start, &acq), -1);
    EXPECT_EQ(bmf.lastError(), "Invalid frame dimensions.");
    // The file shrinks under the reader: the last frame is cut short. Frames beyond the
    // stream's buffer, so the read reaches the file.
    const std::string big = dir.file("big.bmf");
    // A record is 64 * 64 * 2 = 8192 bytes, with no prefix.
    proctest::writeText(big, bmfHeader(64, 64, 0, DT_I16) + std::string(3 * 8192, '\3'));
    ASSERT_EQ(bmf.open(big.c_str()), 0);
    ASSERT_EQ(bmf.frameCount, 3u);
    std::vector<short> large(4096);
    // The last record starts at 13 + 2 * 8192 = 16397 and now lacks its final 3 bytes. The count
    // of 3 was taken at the open, so the index still passes and the short read has to be noticed
    // in the load.
    ASSERT_EQ(truncate(big.c_str(), off_t(13 + 3 * 8192 - 3)), 0);
    EXPECT_EQ(bmf.loadFrame(2, large.data(), large.size(), &start, &acq), -2);
    bmf.close();
    EXPECT_EQ(bmf.loadFrame(0, frame, 4, nullptr, nullptr), -2);
    EXPECT_EQ(bmf.lastError(), "File not open.");
}

TEST(BmfReader, FrontWidensNarrowFramesAndRefusesWideOnes)
{
    proctest::TempDir dir;
    // The length is given to the string explicitly because the pixels are raw bytes. 0xff must
    // come out as 255 from DT_BYTE, while 0xfe in the DT_CHAR file is signed and comes out as -2.
    std::string bytes = bmfHeader(3, 1, 0, DT_BYTE) + std::string("\x01\xff\x07", 3);
    proctest::writeText(dir.file("byte.bmf"), bytes);
    std::string chars = bmfHeader(2, 1, 0, DT_CHAR) + std::string("\xfe\x05", 2);
    proctest::writeText(dir.file("char.bmf"), chars);
    std::string wide = bmfHeader(2, 1, 0, DT_U32) + std::string(8, '\1');
    proctest::writeText(dir.file("wide.bmf"), wide);
    FrameFiles front;
    ASSERT_EQ(front.openFile(dir.file("byte.bmf")), 0);
    ASSERT_EQ(front.loadFrame(0), 0);
    EXPECT_EQ(std::vector<double>(front.frameData.data, front.frameData.data + 3), (std::vector<double>{1, 255, 7}));
    FrameFiles front2;
    ASSERT_EQ(front2.openFile(dir.file("char.bmf")), 0);
    ASSERT_EQ(front2.loadFrame(0), 0);
    EXPECT_EQ(front2.frameData.data[0], -2);
    FrameFiles front3;
    // The u32 file opens and its frame is counted; the refusal comes with the load.
    ASSERT_EQ(front3.openFile(dir.file("wide.bmf")), 0);
    EXPECT_EQ(front3.frameCount, 1u);
    EXPECT_EQ(front3.loadFrame(0), -11);
}

TEST(BmfReader, SideFileSizeBeyondTheRecordsIsRefused)
{
    proctest::TempDir dir;
    const std::string path = dir.file("big.bmf");
    // Sixteen bytes after the header are two records of 2 x 2 shorts. The count of 2 stays so
    // although the side file changes the width, which means it follows the header's size.
    proctest::writeText(path, bmfHeader(2, 2, 0, DT_I16) + std::string(16, '\2'));
    proctest::writeText(path + ".info", "[File Meta Data]\nWidth:100000\nHeight:100000\n\n");
    BMFFile bmf;
    ASSERT_EQ(bmf.open(path.c_str()), 0);
    EXPECT_EQ(bmf.frameCount, 2u);
    EXPECT_EQ(bmf.width, 100000u);
    std::vector<short> room(4);
    // Room for four pixels would do for the header's size but not for the size now in force.
    EXPECT_EQ(bmf.loadFrame(0, room.data(), room.size(), nullptr, nullptr), -1);
    FrameFiles front;
    ASSERT_EQ(front.openFile(path), 0);
    EXPECT_EQ(front.loadFrame(0), -11); // refused before a frame of 10^10 pixels is made
    // A smaller side-file size reads each frame from its own record.
    proctest::writeText(path + ".info", "Width:1\nHeight:2\n");
    // The records hold 1 to 4 and 5 to 8. Frame 1 of size 1 x 2 must give 5 and 6; stepping by the
    // smaller size would give 3 and 4. The length is passed because the text has zero bytes in it.
    proctest::writeText(path, bmfHeader(2, 2, 0, DT_I16) + std::string("\1\0\2\0\3\0\4\0\5\0\6\0\7\0\x08\0", 16));
    ASSERT_EQ(bmf.open(path.c_str()), 0);
    short two[2] = {0, 0};
    ASSERT_EQ(bmf.loadFrame(1, two, 2, nullptr, nullptr), 0);
    EXPECT_EQ(two[0], 5);
    EXPECT_EQ(two[1], 6);
}

TEST(TextHelpers, NumbersAndTrim)
{
    // The second argument is the set of characters to strip from the ends: a text of nothing else
    // becomes empty, and an empty set changes nothing.
    EXPECT_EQ(trim("  12 ", " "), "12");
    EXPECT_EQ(trim("   ", " "), "");
    EXPECT_EQ(trim("x y", ""), "x y");
    // The default fixes the result type as well as the fallback: "12.7" with an int default gives
    // 12, and "abc" gives the default 256. Blanks and line ends around the number do no harm.
    EXPECT_EQ(toNumDef(std::string(" 3.5\n"), 0.0), 3.5);
    EXPECT_EQ(toNumDef(std::string("256\n"), 0), 256);
    EXPECT_EQ(toNumDef(std::string("12.7"), 0), 12);
    EXPECT_EQ(toNumDef(std::string("abc"), 256), 256);
}

// Builds a log whose frame k starts at k * 0.5 and has the value k * 10 at pixel k. Each frame
// also has a line for pixel 65535, lines for 65536 and -1, which lie outside a 65536-pixel frame,
// and a line that is no pixel at all.
std::string plogText(int frames)
{
    std::string text = "Width:512\nHeight:abc\nNote:a:b\n";
    for (int k = 1; k <= frames; ++k) {
        text += "[Frame " + std::to_string(k) + ", " + std::to_string(k * 0.5) + ", 0.010000 s]\n";
        text += std::to_string(k) + "\t" + std::to_string(k * 10) + "\n";
        text += "65535\t7\n65536\t9\n-1\t9\nnot a pixel\n\n";
    }
    return text;
}

TEST(PlogReader, HeaderFramesAndMissingIndex)
{
    proctest::TempDir dir;
    const std::string path = dir.file("log.plog");
    const std::string text = plogText(3);
    proctest::writeText(path, text);
    PlogFile plog;
    EXPECT_EQ(plog.open(path.c_str()), -1);
    EXPECT_EQ(PlogFile::mLastError, "Cannot open index file: " + path + ".idx");
    EXPECT_EQ(plog.dataFile, nullptr);
    // With 65536 elements the last valid pixel is 65535, so the log's line for 65536 would land
    // just past the end if it were stored.
    std::vector<double> pixels(65536, -1);
    double start = 0, acq = 0;
    std::map<std::string, std::string> meta;
    EXPECT_EQ(plog.loadFrame(0, pixels.data(), pixels.size(), &start, &acq, meta), -1);
    EXPECT_EQ(PlogFile::mLastError, "File not opened.");

    std::string index;
    // The index is the byte offset of each frame header as a 64-bit number in the host's byte
    // order, one after the other. The search resumes at at + 1, otherwise it would find the same
    // header for ever.
    for (size_t at = text.find("[Frame"); at != std::string::npos; at = text.find("[Frame", at + 1)) {
        const uint64_t offset = at;
        index.append(reinterpret_cast<const char*>(&offset), 8);
    }
    proctest::writeText(path + ".idx", index);
    ASSERT_EQ(plog.open(path.c_str()), 0);
    EXPECT_EQ(plog.frameCount, 3u);
    EXPECT_EQ(plog.width, 512u);
    // "Height:abc" is no number, so the height falls back to 256, while the metadata keep the raw
    // text.
    EXPECT_EQ(plog.height, 256u);
    EXPECT_EQ(plog.metaData.at("Note"), "a");
    // A value that runs to the end of its line keeps the line end; "Note" has none because it was
    // cut at its second colon.
    EXPECT_EQ(plog.metaData.at("Width"), "512\n");
    // Indexes count from 0 but the log numbers frames from 1: index 1 is frame 2, with the value
    // 20 at pixel 2 and the start time 1.0.
    ASSERT_EQ(plog.loadFrame(1, pixels.data(), pixels.size(), &start, &acq, meta), 0);
    EXPECT_EQ(pixels[2], 20);
    EXPECT_EQ(pixels[65535], 7);
    // A pixel the frame does not mention keeps what the caller had there; the load does not clear
    // the array.
    EXPECT_EQ(pixels[1], -1);
    EXPECT_EQ(start, 1.0);
    EXPECT_EQ(acq, 0.01);
    EXPECT_EQ(meta.at("Height"), "abc\n");
    EXPECT_EQ(plog.loadFrame(3, pixels.data(), pixels.size(), &start, &acq, meta), -2);
}

TEST(PlogReader, SearchFindsEveryFrameAndAlwaysEnds)
{
    proctest::TempDir dir;
    // The counts run from a log with a header and no frames, through one and two, to forty, where
    // frame numbers have one and two digits.
    for (int frames : {0, 1, 2, 7, 40}) {
        SCOPED_TRACE(frames);
        const std::string text = plogText(frames);
        const std::string path = dir.file("s" + std::to_string(frames) + ".plog");
        proctest::writeText(path, text);
        FILE* file = std::fopen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        PlogFile plog;
        for (int k = 1; k <= frames; ++k) {
            // The comma belongs to the searched text: without it "[Frame 1" would also match frame
            // 10.
            const size_t expected = text.find("[Frame " + std::to_string(k) + ",");
            EXPECT_EQ(plog.findFrame(file, k, (long long)text.size()), (long long)expected) << k;
        }
        for (int missing : {0, frames + 1, frames + 50, -5})
            EXPECT_EQ(plog.findFrame(file, missing, (long long)text.size()), -1) << missing;
        // -1 is no missing frame number but a special argument answered with 0, also for the log
        // without frames, so it is kept out of the list above.
        EXPECT_EQ(plog.findFrame(file, -1, (long long)text.size()), 0);
        std::fclose(file);
    }
    // Frame numbers out of order, repeated or all alike: the search ends.
    const std::string odd = dir.file("odd.plog");
    proctest::writeText(odd, "[Frame 5, 0, 0 s]\n1\t1\n[Frame 2, 0, 0 s]\n[Frame 2, 0, 0 s]\n[Frame 9, 0, 0 s]\n" +
                                 std::string(5000, '\n') + "[Frame 1, 0, 0 s]\n");
    FILE* file = std::fopen(odd.c_str(), "r");
    ASSERT_NE(file, nullptr);
    PlogFile plog;
    // The results are not checked, as no order is defined for such a log; what counts is that each
    // call returns.
    for (int k = 0; k < 12; ++k)
        plog.findFrame(file, k, 5000 + 80);
    std::fclose(file);
}

TEST(PlogReader, LogWithoutFrames)
{
    proctest::TempDir dir;
    const std::string path = dir.file("empty.plog");
    proctest::writeText(path, "Width:256\n");
    // The empty index is needed, because a log without one does not open at all.
    proctest::writeText(path + ".idx", "");
    FrameFiles front;
    ASSERT_EQ(front.openFile(path), 0);
    // No frames is a valid state for an open file. The failure shows when a frame is loaded.
    EXPECT_EQ(front.frameCount, 0u);
    EXPECT_EQ(front.loadFrame(0), -11);
    EXPECT_EQ(front.plog->frameCountInFile(), -1);
}

TEST(FrameFrontChoice, ExtensionsAndOpenFailures)
{
    proctest::TempDir dir;
    proctest::writeText(dir.file("a.ZMF"), "1 2\n");
    proctest::writeText(dir.file("a.PLOG"), "x");
    proctest::writeText(dir.file("a.dat"), "1 2\n");
    // Extensions are matched by case: "a.ZMF" and "a.PLOG" are treated like the unknown "a.dat".
    // Such a file opens with kind 0 and no frames, and a load returns 0, so a return of 0 alone
    // does not mean that pixels were read.
    for (const char* name : {"a.ZMF", "a.PLOG", "a.dat"}) {
        FrameFiles front;
        EXPECT_EQ(front.openFile(dir.file(name)), 0) << name;
        EXPECT_EQ(front.frameCount, 0u);
        EXPECT_EQ(front.fileKind, 0u);
        EXPECT_EQ(front.loadFrame(0), 0);
    }
    for (const char* name : {"none.zmf", "none.plog", "none.bmf"}) {
        FrameFiles front;
        EXPECT_EQ(front.openFile(dir.file(name)), -10) << name;
        // The kind is already set when the open fails, so a kind other than 0 does not show that a
        // file is open.
        EXPECT_NE(front.fileKind, 0u);
    }
    // The file exists and has a known extension but no HDF5 content, so the failure comes from
    // opening it as HDF5, with the same -10 as for a missing file.
    proctest::writeText(dir.file("bad.h5"), "no hdf5");
    FrameFiles front;
    EXPECT_EQ(front.openFile(dir.file("bad.h5")), -10);
    EXPECT_EQ(front.fileKind, uint32_t(FrameFiles::KIND_H5));
}

} // namespace
