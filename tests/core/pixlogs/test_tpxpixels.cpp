// Timepix pixel lists: frames added by a producer, pixel-log text and index bytes, single
// frames of any frame, loading by index with and without the index file, hostile logs.
#include "pixlogtest.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "data/tpxpixels.h"
#include "residentmemory.h"
#include "typedvalues.h"
#include "zvcore.h"
#include "zverrors.h"

namespace {

using pixlogtest::le64;
using pixlogtest::PixLogTest;

using Bytes = std::vector<unsigned char>;

// Records as the producer writes them: value, then pixel index, each 16-bit little-endian.
Bytes records(std::initializer_list<std::pair<uint16_t, uint16_t>> pixelValues)
{
    Bytes out;
    for (const auto& [pixel, value] : pixelValues) {
        out.push_back(uint8_t(value));
        out.push_back(uint8_t(value >> 8));
        out.push_back(uint8_t(pixel));
        out.push_back(uint8_t(pixel >> 8));
    }
    return out;
}

double itemDouble(zv::IMpxFrame* frame, const char* name)
{
    double value = -1;
    EXPECT_EQ(frame->metaDataRaw(name, &value, sizeof(value)), 0) << name;
    return value;
}

std::string itemText(zv::IMpxFrame* frame, const char* name)
{
    zv::IMetaData* item = frame->metaData(name);
    return item ? std::string(static_cast<const char*>(item->data())) : "<missing>";
}

// Frame index of a log through a fresh list, as the data manager loads it; null on failure.
zv::IMpxFrame* loadFrame(pixlogtest::FakeCore& core, const std::string& file, uint32_t index, int* rc = nullptr)
{
    TpxPixels list(0, &core);
    const int code = list.load(file.c_str(), index);
    if (rc)
        *rc = code;
    return code == 0 ? list.asIMpxFrame(0) : nullptr;
}

class PixelList : public PixLogTest {};

TEST_F(PixelList, TwoFramesSavedAsTextAndIndexThenLoadedBack)
{
    TpxPixels list(7, &core);
    ASSERT_EQ(list.init(1000), 0);
    const double hv = 100.5;
    ASSERT_EQ(list.addMetaData("HV", "High voltage [V]", DT_DOUBLE, &hv, sizeof(hv)), 0);
    ASSERT_EQ(list.addMetaData("ChipboardID", "Chipboard ID", DT_STRING, "K07-W0042", 10), 0);

    // Three frames in one chunk, the middle one without records.
    const Bytes chunk = records({{1, 5}, {258, 7}, {65535, 65535}});
    const TpxPixelFrameInfo infos[] = {{0.5, 10.25, 0, 8}, {0.1, 10.75, 8, 8}, {0.25, 11.0, 8, 12}};
    ASSERT_EQ(list.addPixels(chunk.data(), chunk.size(), infos, 3), 0);
    EXPECT_EQ(list.frameCount(), 3u);

    const std::string log = path("run/a.plog");
    ASSERT_EQ(list.save(log.c_str(), ZV_FTYPE_PIXEL_LOG, 0), 0);
    const std::string header = "[File Meta Data]\nChipboardID:K07-W0042\nHV:100.5\nHeight:256\nWidth:256\n\n";
    const std::string frame1 = "[Frame 1, 10.250000, 0.500000 s]\n1\t5\n258\t7\n\n";
    const std::string frame2 = "[Frame 2, 11.000000, 0.250000 s]\n65535\t65535\n\n";
    EXPECT_EQ(readText(log), header + frame1 + frame2);
    EXPECT_EQ(readBytes(log + ".idx"), le64({header.size(), header.size() + frame1.size()}));

    // Nothing new: nothing written.
    ASSERT_EQ(list.save(log.c_str(), 0, 0), 0);
    EXPECT_EQ(readText(log), header + frame1 + frame2);

    // Two more frames are numbered on, with two more entries.
    const Bytes more = records({{300, 1}, {2, 2}});
    const TpxPixelFrameInfo moreInfos[] = {{1, 20, 0, 4}, {2, 21, 4, 8}};
    ASSERT_EQ(list.addPixels(more.data(), more.size(), moreInfos, 2), 0);
    ASSERT_EQ(list.save(log.c_str(), 0, 0), 0);
    const std::string frame3 = "[Frame 3, 20.000000, 1.000000 s]\n300\t1\n\n";
    const std::string frame4 = "[Frame 4, 21.000000, 2.000000 s]\n2\t2\n\n";
    EXPECT_EQ(readText(log), header + frame1 + frame2 + frame3 + frame4);
    const size_t f3 = header.size() + frame1.size() + frame2.size();
    EXPECT_EQ(readBytes(log + ".idx"), le64({header.size(), header.size() + frame1.size(), f3, f3 + frame3.size()}));
    EXPECT_EQ(list.getCountInFile(log.c_str()), 4);

    // Frames from memory carry their times and the list's items.
    zv::IMpxFrame* fromMemory = list.frame(0);
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_EQ(fromMemory->width(), 256u);
    EXPECT_EQ(fromMemory->dataI16()[1], 5);
    EXPECT_EQ(fromMemory->dataI16()[258], 7);
    EXPECT_EQ(fromMemory->sum(), 12);
    EXPECT_EQ(itemDouble(fromMemory, "Acq time"), 0.5);
    EXPECT_EQ(itemDouble(fromMemory, "Start time"), 10.25);
    EXPECT_EQ(itemDouble(fromMemory, "HV"), 100.5);
    fromMemory->destroy();
    EXPECT_EQ(list.frame(5), nullptr);
    EXPECT_TRUE(core.logged("Frame index 5 out of range (5 frames)"));

    // Loaded back by index, through the index file.
    const struct {
        uint32_t index;
        uint16_t pixel;
        int16_t value;
        double start, acq;
    } expected[] = {{0, 258, 7, 10.25, 0.5}, {1, 65535, -1, 11.0, 0.25}, {3, 2, 2, 21, 2}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        zv::IMpxFrame* loaded = loadFrame(core, log, e.index);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->dataI16()[e.pixel], e.value);
        EXPECT_EQ(itemDouble(loaded, "Start time"), e.start);
        EXPECT_EQ(itemDouble(loaded, "Acq time"), e.acq);
        EXPECT_EQ(itemDouble(loaded, "HV"), 100.5);
        EXPECT_EQ(itemText(loaded, "ChipboardID"), "K07-W0042");
        loaded->destroy();
    }
    int rc = 0;
    EXPECT_EQ(loadFrame(core, log, 4, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_OPEN_FILE);
    EXPECT_TRUE(core.logged("Cannot read index file: " + log + ".idx"));
}

TEST_F(PixelList, ProducerLimits)
{
    TpxPixels list(1, &core);
    EXPECT_EQ(list.asIMpxFrame(0), nullptr);
    EXPECT_TRUE(core.logged("No pixels to convert to frame"));
    EXPECT_EQ(list.setMatrixIndexSize(4), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(core.logged("Matrix index size must be 2"));
    EXPECT_EQ(list.matrixIndexSize(), 2u);

    // The chunk must leave room: a full buffer refuses it and keeps what it had.
    ASSERT_EQ(list.init(16), 0);
    EXPECT_EQ(list.pixelsSize(), 16u);
    const Bytes chunk = records({{1, 1}, {2, 2}});
    const TpxPixelFrameInfo info[] = {{1, 1, 0, 8}};
    ASSERT_EQ(list.addPixels(chunk.data(), chunk.size(), info, 1), 0);
    EXPECT_EQ(list.addPixels(chunk.data(), chunk.size(), info, 1), ZV_ERR_BUFFER_FULL);
    EXPECT_TRUE(core.logged("Memory for data from Timepix full."));
    EXPECT_EQ(list.frameCount(), 1u);

    // Frame information grows past its first capacity (16 / 10 = 1 frame) keeping the old.
    const Bytes one = records({{3, 3}});
    const TpxPixelFrameInfo infos[] = {{2, 2, 0, 4}};
    ASSERT_EQ(list.addPixels(one.data(), one.size(), infos, 1), 0);
    zv::IMpxFrame* first = list.frame(0);
    zv::IMpxFrame* second = list.frame(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->sum(), 3);
    EXPECT_EQ(second->dataI16()[3], 3);
    first->destroy();
    second->destroy();

    // A frame that claims more bytes than its chunk held reads only what was handed over.
    TpxPixels small(2, &core);
    ASSERT_EQ(small.init(100), 0);
    const Bytes rec = records({{70, 9}});
    const TpxPixelFrameInfo wild[] = {{0, 0, 0, 64}};
    ASSERT_EQ(small.addPixels(rec.data(), rec.size(), wild, 1), 0);
    zv::IMpxFrame* f = small.frame(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sum(), 9);
    f->destroy();

    list.clear();
    EXPECT_EQ(list.frameCount(), 0u);
    EXPECT_EQ(list.frame(0), nullptr);

    // Reference counting: destroy with two references only drops one.
    TpxPixels* counted = new TpxPixels(3, &core);
    counted->incRefCount();
    EXPECT_EQ(counted->destroy(), -1);
    EXPECT_EQ(counted->refCount(), 1u);
    EXPECT_EQ(counted->destroy(), 0);
}

TEST_F(PixelList, ALargeStoreTakesOnlyWhatItsFramesFill)
{
    // The hardware libraries' default store of 500 MB: a run of a few sparse frames must not
    // cost the store's whole frame table (52 million entries) up front.
    const int64_t before = testsupport::residentBytes();
    ASSERT_GT(before, 0);
    TpxPixels list(1, &core);
    ASSERT_EQ(list.init(uint64_t(500) << 20), 0);
    EXPECT_EQ(list.pixelsSize(), uint64_t(500) << 20);
    // 200,000 frames of one record each, in chunks as a sparse readout hands them over: the
    // frame table grows past its first size and keeps every frame.
    constexpr uint64_t kFrames = 200000, kChunk = 1000;
    for (uint64_t f0 = 0; f0 < kFrames; f0 += kChunk) {
        Bytes chunk;
        std::vector<TpxPixelFrameInfo> infos;
        for (uint64_t f = f0; f < f0 + kChunk; ++f) {
            const Bytes one = records({{uint16_t(f % 65536), uint16_t(1 + f % 7)}});
            infos.push_back({double(f), double(f) / 2, chunk.size(), chunk.size() + one.size()});
            chunk.insert(chunk.end(), one.begin(), one.end());
        }
        ASSERT_EQ(list.addPixels(chunk.data(), chunk.size(), infos.data(), infos.size()), 0) << f0;
    }
    const int64_t grown = testsupport::residentBytes() - before;
    EXPECT_EQ(list.frameCount(), kFrames);
    // What the frames need: 800 kB of records and 6.4 MB of frame entries (a doubled table
    // at most twice that), against 1.7 GB for a table of the store's capacity.
    EXPECT_LT(grown, int64_t(64) << 20) << "resident memory grew by " << grown << " bytes";
    for (uint64_t f : {uint64_t(0), uint64_t(65535), uint64_t(65536), kFrames - 1}) {
        SCOPED_TRACE(f);
        zv::IMpxFrame* frame = list.frame(f);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->dataI16()[f % 65536], int16_t(1 + f % 7));
        EXPECT_EQ(frame->sum(), double(1 + f % 7));
        EXPECT_EQ(itemDouble(frame, "Acq time"), double(f));
        frame->destroy();
    }
}

TEST_F(PixelList, SingleFramesOfAnyFrame)
{
    const std::string log = path("single.plog");
    std::vector<int16_t> values(512 * 256, 0);
    values[0] = 9;
    values[131071] = 4;
    const double acqTime = 2.0, startTime = 3.5;
    MetaData acq("Acq time", "Acquisition time [s]", DT_DOUBLE, &acqTime, 8);
    MetaData start("Start time", "Acquisition start time", DT_DOUBLE, &startTime, 8);
    const int32_t wrongWidth = 256;
    MetaData width("Width", "Width", DT_I32, &wrongWidth, 4);
    std::map<std::string, MetaData*> items = {{"Acq time", &acq}, {"Start time", &start}, {"Width", &width}};

    TpxPixels writer(0, &core);
    ASSERT_EQ(writer.saveFrameToPixelLog(log.c_str(), values.data(), DT_I16, 512, 256, items), 0);
    ASSERT_EQ(writer.saveFrameToPixelLog(log.c_str(), values.data(), DT_I16, 512, 256, items), 0);
    const std::string header = "[File Meta Data]\nAcq time:2\nHeight:256\nStart time:3.5\nWidth:512\n\n";
    const std::string frame1 = "[Frame 1, 3.500000, 2.000000 s]\n0\t9\n131071\t4\n\n";
    EXPECT_EQ(readText(log), header + frame1 + "[Frame 2, 3.500000, 2.000000 s]\n0\t9\n131071\t4\n\n");
    EXPECT_EQ(readBytes(log + ".idx"), le64({header.size(), header.size() + frame1.size()}));

    // The 16-bit record cannot hold pixel 131071: the frame is refused, not cut.
    int rc = 0;
    EXPECT_EQ(loadFrame(core, log, 1, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_FILE_FORMAT);

    // Pixel lines by element type; a type without a text form, or with values wider than a
    // record's 16 bits, writes nothing at all.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct TypeCase {
        uint8_t type;
        std::vector<unsigned char> bytes; // two elements: a zero and the value
        std::string line;
        uint16_t bits; // of the value as the loaded frame holds it
    };
    auto two = [](auto value) {
        std::vector<unsigned char> b(2 * sizeof(value), 0);
        std::memcpy(b.data() + sizeof(value), &value, sizeof(value));
        return b;
    };
    const std::vector<TypeCase> cases = {
        {DT_BYTE, two(uint8_t(200)), "1\t200\n", 200},
        {DT_U16, two(uint16_t(60000)), "1\t60000\n", 60000},
        {DT_I16, two(int16_t(-3)), "1\t-3\n", 0xFFFD},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string file = path("t" + std::to_string(i) + ".plog");
        ASSERT_EQ(writer.saveFrameToPixelLog(file.c_str(), cases[i].bytes.data(), cases[i].type, 2, 1, {}), 0);
        EXPECT_EQ(readText(file), "[File Meta Data]\nHeight:1\nWidth:2\n\n[Frame 1, 0.000000, 0.000000 s]\n" +
                                      cases[i].line + "\n");
        // What was written comes back whole in the 16 bits of the loaded frame's pixel.
        zv::IMpxFrame* back = loadFrame(core, file, 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(uint16_t(back->dataI16()[1]), cases[i].bits);
        back->destroy();
    }
    struct WideCase {
        uint8_t type;
        std::vector<unsigned char> bytes;
        const char* name;
    };
    const std::vector<WideCase> wide = {
        {DT_I32, two(int32_t(-70000)), "i32"},
        {DT_U32, two(uint32_t(70000)), "u32"},
        {DT_U64, two(uint64_t(1) << 40), "u64"},
        {DT_DOUBLE, two(0.5), "double"},
        {DT_DOUBLE, two(nan), "double"},
    };
    for (size_t i = 0; i < wide.size(); ++i) {
        SCOPED_TRACE(wide[i].name);
        const std::string file = path("w" + std::to_string(i) + ".plog");
        EXPECT_EQ(writer.saveFrameToPixelLog(file.c_str(), wide[i].bytes.data(), wide[i].type, 2, 1, {}),
                  ZV_ERR_WRONG_TYPE);
        EXPECT_TRUE(core.logged("Cannot save a frame of type " + std::string(wide[i].name) + " to the pixel log " +
                                file + ": the log holds 16-bit values only"));
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(file + ".idx"));
    }
    // Appending to an existing log is refused the same way and leaves it as it was.
    const std::string before = readText(log);
    EXPECT_EQ(writer.saveFrameToPixelLog(log.c_str(), wide[2].bytes.data(), DT_U64, 2, 1, {}), ZV_ERR_WRONG_TYPE);
    EXPECT_EQ(readText(log), before);
    const float floats[2] = {0, 1};
    EXPECT_EQ(writer.saveFrameToPixelLog(path("f.plog").c_str(), floats, DT_FLOAT, 2, 1, {}), -1);
    EXPECT_FALSE(std::filesystem::exists(path("f.plog")));
}

TEST_F(PixelList, MissingIndexFile)
{
    const std::string log = path("noidx.plog");
    std::vector<int16_t> values(16 * 16, 0);
    TpxPixels writer(0, &core);
    // Enough frames for the search to bisect: each frame records its number as its start time
    // and as the value of pixel 5.
    for (int n = 1; n <= 3000; ++n) {
        values[5] = int16_t(n);
        const double t = n;
        MetaData start("Start time", "", DT_DOUBLE, &t, 8);
        ASSERT_EQ(writer.saveFrameToPixelLog(log.c_str(), values.data(), DT_I16, 16, 16, {{"Start time", &start}}), 0);
    }
    std::filesystem::remove(log + ".idx");
    ASSERT_GT(std::filesystem::file_size(log), 100000u);

    // Writing on would leave frames the index does not know.
    EXPECT_EQ(writer.saveFrameToPixelLog(log.c_str(), values.data(), DT_I16, 16, 16, {}), ZV_ERR_WRITE_FILE);
    EXPECT_TRUE(core.logged("Cannot continue writting in to file " + log + ". Missing index file."));
    TpxPixels list(0, &core);
    ASSERT_EQ(list.init(100), 0);
    const Bytes rec = records({{1, 1}});
    const TpxPixelFrameInfo info[] = {{1, 1, 0, 4}};
    ASSERT_EQ(list.addPixels(rec.data(), rec.size(), info, 1), 0);
    EXPECT_EQ(list.save(log.c_str(), 0, 0), ZV_ERR_WRITE_FILE);

    // Reading finds frames by scanning the log.
    EXPECT_EQ(list.getCountInFile(log.c_str()), 3000);
    for (uint32_t index : {0u, 1u, 1499u, 2000u, 2998u, 2999u}) {
        SCOPED_TRACE(index);
        zv::IMpxFrame* frame = loadFrame(core, log, index);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->dataI16()[5], int16_t(index + 1));
        EXPECT_EQ(itemDouble(frame, "Start time"), double(index + 1));
        EXPECT_EQ(frame->width(), 16u);
        frame->destroy();
    }
    int rc = 0;
    EXPECT_EQ(loadFrame(core, log, 3000, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_OPEN_FILE);
    EXPECT_TRUE(core.logged("Cannot find frame in file " + log + "."));
    EXPECT_EQ(loadFrame(core, path("none.plog"), 0, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_OPEN_FILE);
    EXPECT_TRUE(core.logged("Cannot open log file: " + path("none.plog")));
    EXPECT_EQ(list.save(path("x.txt").c_str(), 0, 0), ZV_ERR_WRITE_FILE);
    EXPECT_TRUE(core.logged("Invalid file type (*.txt). File type has to be pixel log (*.plog)"));
    EXPECT_EQ(list.save(path("a.b/plogx").c_str(), 0, 0), ZV_ERR_WRITE_FILE);
    EXPECT_TRUE(core.logged("Invalid file type (*.). File type has to be pixel log (*.plog)"));
}

TEST_F(PixelList, HandWrittenLogs)
{
    const std::string longJunk(50000, 'x');
    const std::string longBracket = "[" + std::string(20000, 'r');
    const std::string log = path("hand.plog");
    writeText(log, "[File Meta Data]\n" + longJunk + "\nWidth:256\nHeight:2\nHV:abc\nZarvo version:1.8.4\n"
                   "ChipboardID:C1:ignored\n\n" +
                       longBracket + "\n[Frame 1, 1.5, 2.5 s]\n" + longJunk +
                       "\n-1\t5\n512\t6\n511\t9\nabc\n3 4\n99999999999999999999\t1\n3\t70000\n\n[Frame 2, 0, 0 s]\n7\t7\n");
    // Without an index the frames are found by scanning; long lines of either kind are skipped.
    TpxPixels list(0, &core);
    EXPECT_EQ(list.getCountInFile(log.c_str()), 2);
    ASSERT_EQ(list.load(log.c_str(), 0), 0);
    EXPECT_EQ(list.frameCount(), 1u);
    zv::IMpxFrame* frame = list.asIMpxFrame(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 256u);
    EXPECT_EQ(frame->height(), 2u);
    // Pixels outside the 512-pixel frame are dropped; the later value of pixel 3 wins, cut to
    // 16 bits.
    EXPECT_EQ(frame->dataI16()[511], 9);
    EXPECT_EQ(frame->dataI16()[3], int16_t(70000 & 0xFFFF));
    EXPECT_EQ(frame->sum(), 9 + int16_t(70000 & 0xFFFF));
    EXPECT_EQ(itemDouble(frame, "Acq time"), 2.5);
    EXPECT_EQ(itemDouble(frame, "Start time"), 1.5);
    EXPECT_EQ(itemDouble(frame, "HV"), 0.0);
    EXPECT_EQ(itemText(frame, "Zarvo version"), "1.8.4");
    EXPECT_EQ(itemText(frame, "ChipboardID"), "C1");
    frame->destroy();
    EXPECT_EQ(list.frame(1), nullptr);

    // An index entry that points at the wrong line: the frame is looked for from there on.
    writeText(log + ".idx", std::string(reinterpret_cast<const char*>(le64({0, 0, 1u << 30}).data()), 24));
    int rc = 0;
    EXPECT_EQ(loadFrame(core, log, 2, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_READ_FILE);
    EXPECT_TRUE(core.logged("Frame 2 not found in file " + log));
    frame = loadFrame(core, log, 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->dataI16()[7], 7);
    frame->destroy();
    writeText(log + ".idx", std::string(reinterpret_cast<const char*>(le64({0, ~0ull}).data()), 16));
    EXPECT_EQ(loadFrame(core, log, 1, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_OPEN_FILE);
    EXPECT_TRUE(core.logged("Cannot read log file: " + log));

    // Huge sizes in the header cost memory by what the log holds, not by what it claims.
    const std::string big = path("big.plog");
    writeText(big, "Width:4000000000\nHeight:4000000000\n[Frame 1, 0, 0 s]\n1\t1\n");
    TpxPixels bigList(0, &core);
    ASSERT_EQ(bigList.load(big.c_str(), 0), 0);
    EXPECT_LE(bigList.pixelsSize(), 64u);
    EXPECT_EQ(bigList.frame(0), nullptr);
    EXPECT_TRUE(core.logged("Frame size 4000000000 x 4000000000 is too large"));

    // Pixel indexes within the frame but beyond the 16-bit record refuse the frame.
    const std::string wide = path("wide.plog");
    writeText(wide, "Width:512\nHeight:256\n[Frame 1, 0, 0 s]\n1\t1\n70000\t1\n");
    EXPECT_EQ(loadFrame(core, wide, 0, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_FILE_FORMAT);
    EXPECT_TRUE(core.logged("Pixel index 70000 of frame 0 does not fit a pixel record (file " + wide + ")"));
}

TEST_F(PixelList, CountingFrames)
{
    TpxPixels list(0, &core);
    const std::string log = path("c.plog");
    // The index decides when there is one.
    writeText(log, "[Frame 1, 0, 0 s]\n[Frame 9, 0, 0 s]\n");
    writeText(log + ".idx", std::string(24, '\0'));
    EXPECT_EQ(list.getCountInFile(log.c_str()), 3);
    std::filesystem::remove(log + ".idx");
    EXPECT_EQ(list.getCountInFile(log.c_str()), 9);
    // Only the last 900,000 bytes are looked at.
    writeText(log, "[Frame 1, 0, 0 s]\n" + std::string(900000, '\n'));
    EXPECT_EQ(list.getCountInFile(log.c_str()), -1);
    writeText(log, "");
    EXPECT_EQ(list.getCountInFile(log.c_str()), -1);
    EXPECT_EQ(list.getCountInFile(path("none.plog").c_str()), -1);
    int rc = 0;
    EXPECT_EQ(loadFrame(core, log, 0, &rc), nullptr);
    EXPECT_EQ(rc, ZV_ERR_OPEN_FILE);
}

TEST_F(PixelList, ProducerAndSavingThreads)
{
    // The acquisition thread adds frames one by one, growing the frame information past its
    // first capacity, while the saving thread appends whatever is complete.
    constexpr uint16_t kFrames = 400;
    TpxPixels list(0, &core);
    ASSERT_EQ(list.init(100000), 0);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint16_t n = 1; n <= kFrames; ++n) {
            const Bytes rec = records({{n, n}});
            const TpxPixelFrameInfo info[] = {{0, double(n), 0, 4}};
            EXPECT_EQ(list.addPixels(rec.data(), rec.size(), info, 1), 0);
        }
        done = true;
    });
    const std::string log = path("threads.plog");
    while (!done)
        ASSERT_EQ(list.save(log.c_str(), 0, 0), 0);
    producer.join();
    ASSERT_EQ(list.save(log.c_str(), 0, 0), 0);
    EXPECT_EQ(list.getCountInFile(log.c_str()), kFrames);
    for (uint32_t index : {0u, 199u, 399u}) {
        zv::IMpxFrame* frame = loadFrame(core, log, index);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->dataI16()[index + 1], int16_t(index + 1));
        EXPECT_EQ(frame->sum(), index + 1);
        frame->destroy();
    }
}

// The core's own data manager: a frame saved as a pixel log is counted and loaded back. The core
// is one static object per process, so this runs in a child process.
TEST_F(PixelList, ThroughTheCoresDataManager)
{
    std::ofstream(path("zarvo.ini")) << "[Settings]\nAppDataDir = " << dir
                                     << "\nSplash = false\n[Hwlibs]\nHwlibs = none.so\n[Plugins]\nPlugins = none.so\n";
    const std::string ini = path("zarvo.ini");
    const std::string log = path("frames.plog");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::string> texts = {"zarvo", "-i", ini};
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(text.data());
        if (zv::zvCore.initialize(3, argv.data()) != 0)
            _exit(64);
        zv::IDataMgr* mgr = zv::zvCore.dataMgr();
        int failed = 0;
        for (int n = 1; n <= 2; ++n) {
            zv::IMpxFrame* frame = mgr->createFrame(4, 2, ZV_FRAMETYPE_I16);
            frame->dataI16()[6] = int16_t(10 * n);
            frame->setAcqTime(0.5 * n);
            if (frame->save(log.c_str(), ZV_FTYPE_PIXEL_LOG, 0) != 0)
                failed |= 1;
            frame->destroy();
        }
        if (mgr->frameCountInFile(log.c_str()) != 2 || mgr->dataCountInFile(log.c_str()) != 2)
            failed |= 2;
        zv::IMpxFrame* loaded = mgr->loadFrame(log.c_str(), 1);
        if (!loaded || loaded->width() != 4 || loaded->height() != 2 || loaded->dataI16()[6] != 20 ||
            loaded->acqTime() != 1.0)
            failed |= 4;
        if (loaded)
            loaded->destroy();
        if (mgr->loadFrame(log.c_str(), 2) != nullptr)
            failed |= 8;
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
