// The multi-channel multi-frame and its "ekm" file: exact bytes of a small file and its side
// file, loading back, frame counting, damaged and foreign files, appending saves, refused
// frames and unwritable paths, and the file type the library registers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datamgr.h"
#include "idlezarvo.h"
#include "mpx2multiframe.h"
#include "typedvalues.h"
#include "writefailures.h"
#include "zverrors.h"

namespace {

using HwVessa::Mpx2MultiFrame;

// Stands in for the host core: it hands out a real DataMgr that it owns and keeps each log line as
// "module: text", so tests can check what was reported through the core rather than through an
// object's own log function.
struct Core : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    int logMsg(const char* module, uint32_t, const char* format, ...) override
    {
        char text[512];
        va_list args;
        va_start(args, format);
        // The size limit cuts a message longer than 511 characters instead of overrunning the
        // buffer.
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        messages.push_back(std::string(module) + ": " + text);
        return 0;
    }
    zv::DataMgr mgr;
    std::vector<std::string> messages;
};

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison
// in the caller and not as an exception.
std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Truncating matters because the table-driven tests write case after case to one name;
    // leftovers of a longer case would otherwise change the size under test.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Gives each test its own core and its own temporary directory, which is removed with everything
// in it afterwards.
class Ekm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zv_ekm_XXXXXX";
        dir = mkdtemp(pattern);
        // FILE_TYPE is one static object shared by all tests, while the core lives and dies with
        // the fixture. It has to be pointed at the new core before a test uses it, or it would
        // keep the address of a destroyed one.
        HwVessa::Mpx2MultiFrame::FILE_TYPE.setCore(&core);
        // The tests pass this number to save() as the file type; another one, such as 7, is
        // refused.
        HwVessa::Mpx2MultiFrame::FILE_TYPE.setID(1001);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A 16-bit frame of chipsX x chipsY chips whose pixel i holds i * 7 + seed.
    zv::IMpxFrame* frame(uint32_t chipsX, uint32_t chipsY, int seed = 0)
    {
        // The caller owns the returned frame and ends it with destroy().
        zv::IMpxFrame* f = core.mgr.createFrame(chipsX * 256, chipsY * 256, ZV_FRAMETYPE_I16);
        int16_t* px = f->dataI16();
        // Values wrap to 16 bits, so negative pixels occur too: pixel 4682 gives 32774, which is
        // stored as -32762. Neighbouring pixels differ by 7, so a shifted or swapped block shows
        // up in a comparison.
        for (uint64_t i = 0; i < f->size(); ++i)
            px[i] = int16_t(i * 7 + uint64_t(seed));
        return f;
    }

    // Static, so it can be passed as a plain function pointer; user must point to the vector that
    // collects the lines. The level goes in front, so an expected "1 Cannot open file." checks
    // level and text together.
    static void logTo(int level, const char* text, void* user)
    {
        static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(level) + " " + text);
    }

    // A header of the given fields, as the format lays it out.
    static std::vector<uint8_t> header(uint8_t version, uint32_t channels, uint32_t a, uint32_t b, uint32_t w,
                                       uint32_t h, std::vector<uint8_t> order = {})
    {
        std::vector<uint8_t> bytes(1000, 0);
        std::memcpy(bytes.data(), "EKM", 3);
        bytes[3] = version;
        // Writes the lowest byte first, whatever the byte order of the machine: 257 becomes 01 01
        // 00 00.
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bytes[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        put(4, channels);
        size_t at = 8;
        put(at, a);
        at += 4;
        // Version 1 has one padding field, so b is ignored and all that follows sits 4 bytes
        // earlier: the width is at 12 instead of 16 and the order table at 20 instead of 24.
        if (version != 1) {
            put(at, b);
            at += 4;
        }
        put(at, w);
        put(at + 4, h);
        for (size_t i = 0; i < order.size(); ++i)
            bytes[at + 8 + i] = order[i];
        // Without an explicit order, chip i is at position i. The bound of 256 keeps a header with
        // too many channels, such as the 257 chip case, inside the one-byte-per-chip table.
        if (order.empty())
            for (uint32_t i = 0; i < channels && i < 256; ++i)
                bytes[at + 8 + i] = uint8_t(i);
        // In version 2 the order table covers bytes 24 to 279 and the angle table 280 to 535, so
        // the filler runs from 536 to the end at 1000. The angles stay zero.
        std::memset(bytes.data() + 536, 0xFF, 464);
        return bytes;
    }

    Core core;
    std::string dir;
};

// Builds the expected file by hand instead of trusting the reader, so a mistake made alike in
// writing and loading cannot hide.
TEST_F(Ekm, SingleFrameFileByteForByteAndBack)
{
    zv::IMpxFrame* f = frame(2, 1);
    const double acq = 0.25;
    const double pair[2] = {1.5, 2.0};
    f->setAcqTime(acq);
    f->addMetaData("Pair", "two", DT_DOUBLE, pair, sizeof(pair));
    // This entry is there to be left out: the side file is checked below for not naming it.
    f->addMetaData("Big", "", DT_BYTE, std::vector<uint8_t>(1000, 1).data(), 1000);
    f->addMetaData("Text", "", DT_CHAR, "abcdef", 3); // no terminator: at most its 3 bytes
    const std::string file = path("one.ekm");
    Mpx2MultiFrame writer(&core);
    ASSERT_EQ(writer.saveMpxFrame(f, file.c_str(), 0), 0);

    // Two chips in a 2 x 1 arrangement, with 8 bytes of padding before and after the pixels of
    // each.
    std::vector<uint8_t> expected = header(2, 2, 8, 8, 2, 1);
    // The file holds chip after chip, while the frame in memory has rows of 512 pixels running
    // across both chips. Pixel (x, y) of chip 1 is therefore at y * 512 + 256 + x.
    for (int chip = 0; chip < 2; ++chip) {
        // A record made from a plain frame has no device bytes to put around its pixels, so both
        // paddings are filled with 0xAA.
        expected.insert(expected.end(), 8, 0xAA);
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                const uint16_t v = uint16_t(f->dataI16()[y * 512 + uint32_t(chip) * 256 + x]);
                expected.push_back(uint8_t(v));
                expected.push_back(uint8_t(v >> 8));
            }
        expected.insert(expected.end(), 8, 0xAA);
    }
    EXPECT_EQ(readBytes(file), expected);
    const std::string info = readText(file + ".info");
    // 17 is the length of the section title with its line break.
    EXPECT_EQ(info.substr(0, 17), "[File Meta Data]\n");
    EXPECT_NE(info.find("\nPair:1.5 2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nText:abc\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nAcq time:0.25\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("Big"), std::string::npos);
    EXPECT_EQ(info.substr(info.size() - 2), "\n\n");

    Mpx2MultiFrame reader(&core);
    ASSERT_EQ(reader.load(file.c_str(), 0), 0);
    EXPECT_EQ(reader.frameCount(), 1u);
    EXPECT_EQ(reader.loadedVersion(), 2);
    zv::IMpxFrame* back = reader.asIMpxFrame(0);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->width(), 512u);
    ASSERT_EQ(back->height(), 256u);
    EXPECT_EQ(std::memcmp(back->dataI16(), f->dataI16(), 512 * 256 * 2), 0);
    EXPECT_TRUE(back->hasMetaData("Acq time"));
    // A frame obtained from asIMpxFrame is separate from the reader and has to be destroyed by the
    // caller.
    back->destroy();

    // Index equal to the count: refused with its message.
    std::vector<std::string> log;
    reader.setLogMsgFunc(&Ekm::logTo, &log);
    EXPECT_EQ(reader.asIMpxFrame(1), nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"1 Invalid frame index (1 > 1)"});
    f->destroy();
}

// Two and four programs adding frames to one file: every frame each was told is saved loads
// whole, once, after the first one.
TEST_F(Ekm, ProgramsAppendingToOneFileEachKeepEveryFrame)
{
    struct Case {
        int writers;
        int frames;
    };
    // Both cases add 24 frames in total, spread over two or four writers.
    for (const Case c : {Case{2, 12}, Case{4, 6}}) {
        SCOPED_TRACE(std::to_string(c.writers) + " writers");
        const std::string file = path("shared" + std::to_string(c.writers) + ".ekm");
        // Every pixel of writer w's frame j holds 100 * (w + 1) + j.
        const auto save = [&](int w, int j) {
            // With writer -1 and frame 0 the value is 0, which marks the first frame. Frame 3 of
            // writer 1 holds 203. As j stays below 100, no two saves share a value.
            zv::IMpxFrame* f = frame(1, 1);
            int16_t* px = f->dataI16();
            for (uint64_t i = 0; i < f->size(); ++i)
                px[i] = int16_t(100 * (w + 1) + j);
            // A new object for every save, so nothing remembered from an earlier save can help;
            // where to append has to come from the file itself.
            const int rc = Mpx2MultiFrame(&core).saveMpxFrame(f, file.c_str(), 0);
            f->destroy();
            return rc;
        };
        ASSERT_EQ(save(-1, 0), 0);
        // Each writer returns how many of its saves failed, so 0 means that it was told all its
        // frames are stored.
        const std::vector<int> codes = writefail::runAtOnce(c.writers, [&](int w) {
            int failed = 0;
            for (int j = 1; j <= c.frames; ++j)
                failed += save(w, j) != 0;
            return failed;
        });
        for (int code : codes)
            ASSERT_EQ(code, 0) << "a save did not answer 0";
        const int total = c.writers * c.frames;
        Mpx2MultiFrame reader(&core);
        ASSERT_EQ(reader.load(file.c_str(), 0), 0);
        // The extra one is the frame saved before the writers started.
        ASSERT_EQ(reader.frameCount(), uint64_t(total + 1));
        // Large enough for the highest value with room to spare: 4 writers of 6 frames reach 406
        // and the vector has 507 entries.
        std::vector<bool> seen(size_t(100 * (c.writers + 1) + c.frames + 1), false);
        for (int k = 0; k <= total; ++k) {
            zv::IMpxFrame* back = reader.asIMpxFrame(uint32_t(k));
            ASSERT_NE(back, nullptr) << k;
            const int16_t* px = back->dataI16();
            const int16_t value = px[0];
            // Each saved frame has one value throughout, so a second value inside a loaded frame
            // means that two writers mixed their bytes.
            const bool whole = std::all_of(px, px + back->size(), [&](int16_t v) { return v == value; });
            back->destroy();
            ASSERT_TRUE(whole) << "frame " << k << " holds pixels of another";
            ASSERT_TRUE(value >= 0 && size_t(value) < seen.size()) << "frame " << k << ": " << value;
            // Holds in both directions: the first frame must still be at index 0, and its value
            // must not turn up at a later index.
            EXPECT_EQ(k == 0, value == 0) << "frame " << k << ": " << value;
            // Together with the exact count checked above, the absence of duplicates shows that no
            // writer's frame was overwritten by another's.
            EXPECT_FALSE(seen[size_t(value)]) << "frame " << value << " twice";
            seen[size_t(value)] = true;
        }
    }
}

// The frame count follows from the file size: the bytes after the 1000-byte header divided by the
// size of a frame, rounded down.
TEST_F(Ekm, FramesOfAFileAreWholeRecordsOnly)
{
    // One chip's record: 8 + 256 * 256 * 2 + 8 bytes. A frame of four chips takes 524352 bytes, so
    // a fourth frame that is one byte short leaves the count at 3.
    const uint64_t record = 131088;
    struct Case {
        const char* what;
        uint64_t size;
        uint64_t frames;
    } cases[] = {{"three frames", 1000 + 3 * 4 * record, 3},
                 {"and 1000 bytes more", 1000 + 3 * 4 * record + 1000, 3},
                 {"a truncated last frame", 1000 + 4 * 4 * record - 1, 3},
                 {"header only", 1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = header(2, 4, 8, 8, 2, 2);
        bytes.resize(c.size, 0x11);
        const std::string file = path("count.ekm");
        writeBytes(file, bytes);
        EXPECT_EQ(HwVessa::Mpx2MultiFrame::FILE_TYPE.frameCountInFile(file.c_str()), c.frames);
        Mpx2MultiFrame reader(&core);
        // A partial frame at the end is not an error, and neither is a file without frames; load()
        // answers 0 and just counts the whole ones.
        EXPECT_EQ(reader.load(file.c_str(), 0), 0);
        EXPECT_EQ(reader.frameCount(), c.frames);
    }
    // Version 1 with padding total 16: records of 8 + 131072 + 8 bytes.
    std::vector<uint8_t> v1 = header(1, 2, 16, 0, 2, 1);
    // Two frames of two chips. The single padding total of 16 gives the same record size as 8 and
    // 8 in version 2.
    v1.resize(1000 + 2 * 2 * record, 0);
    writeBytes(path("v1.ekm"), v1);
    Mpx2MultiFrame reader(&core);
    ASSERT_EQ(reader.load(path("v1.ekm").c_str(), 0), 0);
    EXPECT_EQ(reader.frameCount(), 2u);
    EXPECT_EQ(reader.loadedVersion(), 1);
}

// Every damaged file has to be refused alike by load(), by the frame count and by the file type's
// loader, with one message and no frames left in the reader.
TEST_F(Ekm, RefusesDamagedAndForeignFiles)
{
    std::vector<uint8_t> wrongMagic = header(2, 1, 8, 8, 1, 1);
    wrongMagic[0] = 'X';
    std::vector<uint8_t> short999(999, 0xFF);
    // Magic and version are right here, so it is the length, one byte less than a header, that
    // gets the file refused.
    std::memcpy(short999.data(), "EKM\2", 4);
    // Several cases carry numbers that look harmless after careless arithmetic. In the 4 GiB case,
    // 0xFFFFFFF0 + 131072 + 8 wraps in 32 bits to 131064, a believable record size, so the sum
    // must be formed in a wider type. In the order case, two chips allow 0 and 1 but not 2.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"wrong magic", wrongMagic},
        {"version 3", header(3, 1, 8, 8, 1, 1)},
        {"no chips", header(2, 0, 8, 8, 0, 1)},
        {"257 chips", header(2, 257, 8, 8, 257, 1)},
        {"4 chips in 3 x 1", header(2, 4, 8, 8, 3, 1)},
        {"width x height wrapping 32 bits", header(2, 1, 8, 8, 65536, 65537)},
        {"chip order beyond the chips", header(2, 2, 8, 8, 2, 1, {0, 2})},
        {"record header of 4 GiB", header(2, 1, 0xFFFFFFF0u, 8, 1, 1)},
        {"999 bytes", short999},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = c.bytes;
        // Complete headers get record data behind them, so the refusal has to come from the header
        // fields and not from a lack of pixels. The short and empty cases keep their length.
        if (bytes.size() >= 1000)
            bytes.resize(1000 + 2 * 131088 * 2, 0);
        const std::string file = path("bad.ekm");
        writeBytes(file, bytes);
        Mpx2MultiFrame reader(&core);
        std::vector<std::string> log;
        reader.setLogMsgFunc(&Ekm::logTo, &log);
        EXPECT_EQ(reader.load(file.c_str(), 0), ZV_ERR_OPEN_FILE);
        EXPECT_EQ(log, std::vector<std::string>{"1 Invalid file content."});
        EXPECT_EQ(reader.frameCount(), 0u);
        EXPECT_EQ(HwVessa::Mpx2MultiFrame::FILE_TYPE.frameCountInFile(file.c_str()), 0u);
        EXPECT_EQ(HwVessa::Mpx2MultiFrame::FILE_TYPE.loadData(file.c_str(), 0), nullptr);
    }
    Mpx2MultiFrame reader(&core);
    EXPECT_EQ(reader.load(nullptr, 0), ZV_ERR_INVALID_ARG);
    // A missing file returns the same code as a damaged one; the message is what tells them apart.
    EXPECT_EQ(reader.load(path("missing.ekm").c_str(), 0), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(reader.lastError(), "Cannot open file.");
    EXPECT_EQ(HwVessa::Mpx2MultiFrame::FILE_TYPE.frameCountInFile(nullptr), 0u);
}

// A multi-frame of 4 channels (2 x 2) whose record k of channel c holds pixels c * 1000 + k.
class EkmMemory : public Ekm {
protected:
    // Fills the buffers directly, as a device would. A failed ASSERT in here leaves this helper
    // but not the test that called it.
    void fill(Mpx2MultiFrame& multi, uint64_t capacity)
    {
        // The size is for one channel, so capacity frames need capacity records in each of the
        // four buffers.
        ASSERT_EQ(multi.init(capacity * 131088, 4, 4, 8, 8), 0);
        for (uint32_t c = 0; c < 4; ++c)
            for (uint64_t k = 0; k < capacity; ++k) {
                uint8_t* rec = multi.rawData(c) + k * 131088;
                // The paddings differ from each other and from the 0xAA of saveMpxFrame, so a test
                // can see that save() writes records as they are in memory.
                std::memset(rec, 0x5A, 8);
                auto* px = reinterpret_cast<uint16_t*>(rec + 8);
                for (int i = 0; i < 65536; ++i)
                    px[i] = uint16_t(c * 1000 + k);
                std::memset(rec + 8 + 131072, 0xA5, 8);
            }
    }
};

TEST_F(EkmMemory, RepeatedSavesAppendOnlyNewFramesAndANewPathStartsOver)
{
    // Allocated with new because the test gives it up through destroy() at the end.
    auto* multi = new Mpx2MultiFrame(&core);
    fill(*multi, 25);
    const double start = 12.5;
    multi->addMetaData("Start time", "", DT_DOUBLE, &start, sizeof(start));
    const std::string file = path("run.ekm");
    multi->setFrameCount(10);
    ASSERT_EQ(multi->save(file.c_str(), 1001, 0), 0);
    EXPECT_EQ(multi->savedFrameCount(), 10u);
    // Removing the side file makes it visible whether the next save writes it again.
    std::remove((file + ".info").c_str());
    // The path is unchanged and 10 frames are already saved, so the next save adds frames 10 to
    // 24.
    multi->setFrameCount(25);
    ASSERT_EQ(multi->save(file.c_str(), 1001, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(file + ".info")); // written with the header only
    const auto bytes = readBytes(file);
    ASSERT_EQ(bytes.size(), 1000 + 25 * 4 * 131088ull);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(bytes[16], 4); // a plain row without a device
    // Frame 17, channel 2: its record as the board delivered it.
    const uint64_t at = 1000 + (17 * 4 + 2) * 131088ull;
    EXPECT_EQ(bytes[at], 0x5A);
    // The pixel value is 2 * 1000 + 17, and its low byte, 225, comes first.
    EXPECT_EQ(bytes[at + 8], uint8_t(2017 & 0xFF));
    EXPECT_EQ(bytes[at + 8 + 131072], 0xA5);

    // A different path gets the header and every frame.
    const std::string other = path("other.ekm");
    // All 25 frames count as saved already, but that holds for the previous path only; a new path
    // starts again from frame 0.
    ASSERT_EQ(multi->save(other.c_str(), 1001, 0), 0);
    EXPECT_EQ(readBytes(other).size(), bytes.size());
    EXPECT_TRUE(std::filesystem::exists(other + ".info"));

    // Save-after records the path; a null path writes later.
    multi->clear();
    multi->setFrameCount(3);
    multi->setSaveAfter(true);
    const std::string later = path("later.ekm");
    // Answers 0 although nothing is written yet, so success here means that the path was accepted.
    ASSERT_EQ(multi->save(later.c_str(), 1001, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(later));
    multi->setSaveAfter(false);
    ASSERT_EQ(multi->save(nullptr, 1001, 0), 0);
    EXPECT_EQ(readBytes(later).size(), 1000 + 3 * 4 * 131088ull);

    // Frames come back from the file and from memory alike.
    Mpx2MultiFrame reader(&core);
    ASSERT_EQ(reader.load(file.c_str(), 0), 0);
    EXPECT_EQ(reader.frameCount(), 25u);
    zv::IMpxFrame* fromFile = reader.asIMpxFrame(17);
    zv::IMpxFrame* fromMemory = multi->asIMpxFrame(2);
    ASSERT_NE(fromFile, nullptr);
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_EQ(fromFile->width(), 1024u);
    EXPECT_EQ(fromFile->dataI16()[0], 17);
    // Column 769 of the first row lies in the fourth chip of the row, which gives 3 * 1000 + 17.
    EXPECT_EQ(fromFile->dataI16()[3 * 256 + 1], 3017);
    EXPECT_EQ(fromMemory->startTime(), 12.5); // the side file is not read back
    EXPECT_EQ(fromFile->startTime(), 0.0);
    // Column 512 is the first one of chip 2, and the frame index is 2.
    EXPECT_EQ(fromMemory->dataI16()[2 * 256], 2002);
    fromFile->destroy();
    fromMemory->destroy();
    EXPECT_EQ(multi->destroy(), 0);
}

// A save that fails must not change the saved count, must leave earlier content as it was and must
// not leave a partial new file behind.
TEST_F(EkmMemory, FailedWritesLeaveTheCountAndTheFile)
{
    Mpx2MultiFrame multi(&core);
    fill(multi, 4);
    multi.setFrameCount(2);
    std::vector<std::string> log;
    multi.setLogMsgFunc(&Ekm::logTo, &log);
    EXPECT_EQ(multi.save(path("no/such/dir/x.ekm").c_str(), 1001, 0), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(log.back(), "1 Cannot open file " + path("no/such/dir/x.ekm") + " (No such file or directory).");
    EXPECT_EQ(multi.savedFrameCount(), 0u);
    // A disk that fills up: the first save of a file stops after 200 kB, an append after the
    // first frame. Run in a child whose file size limit makes writes fail.
    const std::string full = path("full.ekm");
    ASSERT_EQ(multi.save(full.c_str(), 1001, 0), 0);
    const auto saved = readBytes(full);
    multi.setFrameCount(4);
    // An earlier file at the name of a first save stays whole when that save fails.
    const std::vector<uint8_t> earlier(1000, 0x42);
    writeBytes(path("earlier.ekm"), earlier);
    // The size limit applies to a whole process, and a lowered hard limit cannot normally be
    // raised again, so it is set in a child and the parent can go on writing.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. When it is ignored, the write fails with
        // an error instead, which is the path under test.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        // The append needs 1048704 more bytes. The 300000 allowed here hold two records and part
        // of a third, so writing breaks off in the middle of a frame.
        limit.rlim_cur = limit.rlim_max = saved.size() + 300000;
        setrlimit(RLIMIT_FSIZE, &limit);
        const int append = multi.save(full.c_str(), 1001, 0);
        const bool countKept = multi.savedFrameCount() == 2;
        // The new file would need 263176 bytes: header and first record fit into 200000, the
        // second record does not. Lowering the soft limit alone is enough.
        limit.rlim_cur = 200000;
        setrlimit(RLIMIT_FSIZE, &limit);
        Mpx2MultiFrame fresh(&core);
        fresh.init(2 * 131088, 1, 1, 8, 8);
        fresh.setFrameCount(2);
        const int first = fresh.save(path("fresh.ekm").c_str(), 1001, 0);
        const int over = fresh.save(path("earlier.ekm").c_str(), 1001, 0);
        // Each check has its own bit, so a status of 18 means that the saved count changed (2) and
        // that the save over the earlier file gave the wrong code (16). _exit skips the fixture's
        // teardown, which would delete the directory the parent still needs.
        _exit((append == ZV_ERR_OPEN_FILE ? 0 : 1) | (countKept ? 0 : 2) | (first == ZV_ERR_OPEN_FILE ? 0 : 4) |
              (fresh.savedFrameCount() == 0 ? 0 : 8) | (over == ZV_ERR_OPEN_FILE ? 0 : 16));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself and not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The append was cut back to the frames saved before; the new file is gone.
    EXPECT_EQ(readBytes(full), saved);
    EXPECT_FALSE(std::filesystem::exists(path("fresh.ekm")));
    EXPECT_EQ(readBytes(path("earlier.ekm")), earlier);
    multi.setFrameCount(2);
    EXPECT_EQ(multi.save(path("t.ekm").c_str(), 7, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(log.back(), "1 Unsupported file type (7).");
    // More frames than the buffers hold.
    multi.setFrameCount(5);
    EXPECT_EQ(multi.save(path("t.ekm").c_str(), 1001, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(Mpx2MultiFrame(&core).init(10, 1, 257, 8, 8), ZV_ERR_INVALID_ARG);
    // A frame of more chips than the buffers written through the same object: its buffers
    // are not read for chips they do not have.
    zv::IMpxFrame* eight = frame(4, 2);
    // Back to a count the buffers can satisfy, so the refusals below come from the geometry, which
    // is now that of the eight-chip frame.
    multi.setFrameCount(2);
    ASSERT_EQ(multi.saveMpxFrame(eight, path("eight.ekm").c_str(), 0), 0);
    EXPECT_EQ(multi.asIMpxFrame(0), nullptr);
    EXPECT_EQ(multi.save(path("eight2.ekm").c_str(), 1001, 0), ZV_ERR_INVALID_ARG);
    eight->destroy();
}

TEST_F(Ekm, RefusedFramesWriteNothing)
{
    std::vector<std::string> log;
    Mpx2MultiFrame writer(&core);
    writer.setLogMsgFunc(&Ekm::logTo, &log);
    zv::IMpxFrame* wide = core.mgr.createFrame(256, 256, ZV_FRAMETYPE_U32);
    // 300 is not a multiple of 256, so the frame cannot be cut into chips.
    zv::IMpxFrame* odd = core.mgr.createFrame(300, 256, ZV_FRAMETYPE_I16);
    const std::string file = path("r.ekm");
    EXPECT_EQ(writer.saveMpxFrame(wide, file.c_str(), 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(log.back(), "1 Unsupported frame type (5).");
    EXPECT_EQ(writer.saveMpxFrame(odd, file.c_str(), 0), ZV_ERR_INVALID_ARG);
    // The frame is unusable as well, yet the message is about the name: the name is checked first.
    EXPECT_EQ(writer.saveMpxFrame(odd, nullptr, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(log.back(), "1 File name cannot be NULL");
    EXPECT_FALSE(std::filesystem::exists(file));

    // Appending: same geometry grows the file, another is refused and changes nothing.
    zv::IMpxFrame* two = frame(2, 1);
    zv::IMpxFrame* four = frame(2, 2);
    // Has as many chips, and so as many bytes, as the 2 x 1 frame. Size alone cannot tell them
    // apart; the width and height in the header must be compared.
    zv::IMpxFrame* column = frame(1, 2);
    ASSERT_EQ(writer.saveMpxFrame(two, file.c_str(), 0), 0);
    ASSERT_EQ(writer.saveMpxFrame(two, file.c_str(), 0), 0);
    const auto before = readBytes(file);
    EXPECT_EQ(before.size(), 1000 + 2 * 2 * 131088ull);
    EXPECT_EQ(writer.saveMpxFrame(four, file.c_str(), 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(writer.saveMpxFrame(column, file.c_str(), 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(readBytes(file), before);
    // A file without a valid header is neither appended to nor replaced.
    writeBytes(path("foreign.ekm"), std::vector<uint8_t>(5000, 1));
    EXPECT_EQ(writer.saveMpxFrame(two, path("foreign.ekm").c_str(), 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(readBytes(path("foreign.ekm")).size(), 5000u);
    for (auto* f : {wide, odd, two, four, column})
        f->destroy();
}

TEST_F(Ekm, ChipPlacementFollowsTheFrameOrIsTheIdentity)
{
    zv::IMpxFrame* f = frame(2, 2);
    const std::string plain = path("plain.ekm");
    Mpx2MultiFrame writer(&core);
    ASSERT_EQ(writer.saveMpxFrame(f, plain.c_str(), 0), 0);
    auto bytes = readBytes(plain);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 24, bytes.begin() + 28), (std::vector<uint8_t>{0, 1, 2, 3}));
    // Chip 3 (the lower right block) is the fourth record: its first pixel is (256, 256).
    const uint64_t chip3 = 1000 + 3 * 131088 + 8;
    const uint16_t first = uint16_t(f->dataI16()[256 * 512 + 256]);
    EXPECT_EQ(bytes[chip3] | bytes[chip3 + 1] << 8, first);

    // Reordered chips come back as they were, unturned ones and turned ones.
    const uint32_t order[4] = {3, 2, 1, 0};
    const uint32_t straight[4] = {0, 0, 0, 0};
    f->addMetaData("Chips layout", "", DT_U32, order, sizeof(order));
    f->addMetaData("Chips angles layout", "", DT_U32, straight, sizeof(straight));
    const std::string reordered = path("reordered.ekm");
    ASSERT_EQ(Mpx2MultiFrame(&core).saveMpxFrame(f, reordered.c_str(), 0), 0);
    bytes = readBytes(reordered);
    // Position 0 holds chip 3: the first record is the upper left block.
    EXPECT_EQ(bytes[3 * 131088 + 1000 + 8] | bytes[3 * 131088 + 1000 + 9] << 8, uint16_t(f->dataI16()[0]));
    // Read through a new object, so the placement has to come from the file and not from the
    // writer's memory.
    Mpx2MultiFrame straightReader(&core);
    ASSERT_EQ(straightReader.load(reordered.c_str(), 0), 0);
    zv::IMpxFrame* straightBack = straightReader.asIMpxFrame(0);
    ASSERT_NE(straightBack, nullptr);
    // The order is applied when saving and undone when loading, so the picture must match in full
    // and not just chip by chip.
    EXPECT_EQ(std::memcmp(straightBack->dataI16(), f->dataI16(), 512 * 512 * 2), 0);
    straightBack->destroy();

    const uint32_t angles[4] = {0, 0, 0, 2};
    // The entry exists already, so its value is replaced; adding the same name a second time would
    // be refused.
    f->setMetaDataRaw("Chips angles layout", angles, sizeof(angles));
    const std::string placed = path("placed.ekm");
    ASSERT_EQ(Mpx2MultiFrame(&core).saveMpxFrame(f, placed.c_str(), 0), 0);
    bytes = readBytes(placed);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 24, bytes.begin() + 28), (std::vector<uint8_t>{3, 2, 1, 0}));
    // The angle table starts 256 bytes after the order table, at 280, and holds one byte per
    // entry.
    EXPECT_EQ(bytes[280 + 3], 2);
    Mpx2MultiFrame reader(&core);
    ASSERT_EQ(reader.load(placed.c_str(), 0), 0);
    zv::IMpxFrame* back = reader.asIMpxFrame(0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back->dataI16(), f->dataI16(), 512 * 512 * 2), 0);
    back->destroy();
    f->destroy();
}

TEST_F(Ekm, FileTypeAndMetadataOperations)
{
    auto& type = HwVessa::Mpx2MultiFrame::FILE_TYPE;
    EXPECT_STREQ(type.name(), "Elvask Multi Frame");
    EXPECT_STREQ(type.extension(), "ekm");
    EXPECT_TRUE(type.isDataFormatSupported(1));
    // This is the format that dataFormat() of a multi-frame returns, as checked at the end of this
    // test.
    EXPECT_TRUE(type.isDataFormatSupported(1491782400u));
    EXPECT_FALSE(type.isDataFormatSupported(5));
    EXPECT_TRUE(type.isMultiDataInSingleFileSupported());
    zv::IBinaryMultiMpxFrame* bmf = core.mgr.createBinaryMultiFrame();
    EXPECT_FALSE(type.isDataSupported(bmf));
    EXPECT_EQ(type.saveData(bmf, path("x.ekm").c_str(), 0), ZV_ERR_UNKNOWN_FILE_TYPE);
    // The file type has no log function of its own in this test; it reports through the core it
    // was given in SetUp.
    EXPECT_EQ(core.messages.back(), "vessa: Ekm file does not support saving of this data format (5).");
    bmf->destroy();

    zv::IMpxFrame* f = frame(1, 1, 3);
    ASSERT_EQ(type.saveData(f, path("t.ekm").c_str(), 0), 0);
    ASSERT_EQ(type.saveData(f, path("t.ekm").c_str(), 0), 0);
    EXPECT_EQ(type.frameCountInFile(path("t.ekm").c_str()), 2u);
    zv::IData* loaded = type.loadData(path("t.ekm").c_str(), 1);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->asIMpxFrame(0)->dataI16()[5], f->dataI16()[5]);
    // Destroying the loaded object is enough here; the frame reached through it is not destroyed
    // separately.
    loaded->destroy();
    f->destroy();

    Mpx2MultiFrame multi(&core);
    std::vector<std::string> log;
    multi.setLogMsgFunc(&Ekm::logTo, &log);
    const double v = 2.5;
    EXPECT_EQ(multi.addMetaData("A", "", 12, &v, 8), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(log.back(), "1 Invalid data type (12)");
    EXPECT_EQ(multi.addMetaData("Acq time", "", DT_DOUBLE, &v, 8), 0);
    // A second entry of the same name is refused and the first one stays.
    EXPECT_EQ(multi.addMetaData("Acq time", "", DT_DOUBLE, &v, 8), ZV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(log.back(), "1 Frame metaData with name Acq time already exists.");
    // The time is read from the metadata entry of that name; without an entry, as for the start
    // time, the answer is 0.
    EXPECT_EQ(multi.acqTime(), 2.5);
    EXPECT_EQ(multi.startTime(), 0.0);
    char small[4];
    // The value is a double of 8 bytes, and a buffer of 4 is refused rather than given half of it.
    EXPECT_EQ(multi.metaDataRaw("Acq time", small, 4), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(log.back(), "1 Buffer size is small 4 < 8");
    EXPECT_EQ(multi.metaData("None"), nullptr);
    EXPECT_EQ(log.back(), "1 Frame metaData with name None not found.");
    EXPECT_EQ(multi.metaDataNamesList(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(multi.setMetaDataRaw("Acq time", nullptr, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(multi.removeMetaData("Acq time"), 0);
    EXPECT_EQ(multi.metaDataCount(), 0u);
    EXPECT_EQ(multi.dataFormat(), 1491782400u);
    EXPECT_EQ(multi.getCountInFile(path("none.ekm").c_str()), 0u);
    // When counting, a missing file is logged with level 2, whereas failures of load() are logged
    // with level 1.
    EXPECT_EQ(log.back(), "2 Cannot open file.");
}

} // namespace

namespace {

// Goes through the data manager alone, which has to find the file type from the name's extension
// and pass single frames and multi-frames on to it.
TEST_F(EkmMemory, TheCoreSavesCountsAndLoadsThroughTheRegisteredType)
{
    auto& type = HwVessa::Mpx2MultiFrame::FILE_TYPE;
    ASSERT_EQ(core.mgr.registerFileType("ekm", &type), 0);
    EXPECT_EQ(core.mgr.fileTypeFromFileName(path("a.ekm").c_str()), &type);

    zv::IMpxFrame* f = frame(2, 1, 9);
    const std::string single = path("single.ekm");
    ASSERT_EQ(core.mgr.saveData(f, single.c_str(), 0), 0);
    // The second save to the same name appends, so the file then holds the frame twice and index 1
    // can be loaded.
    ASSERT_EQ(core.mgr.saveData(f, single.c_str(), 0), 0);
    EXPECT_EQ(core.mgr.frameCountInFile(single.c_str()), 2u);
    zv::IMpxFrame* back = core.mgr.loadFrame(single.c_str(), 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back->dataI16(), f->dataI16(), 512 * 256 * 2), 0);
    back->destroy();

    auto* multi = new Mpx2MultiFrame(&core);
    fill(*multi, 3);
    multi->setFrameCount(3);
    const std::string many = path("many.ekm");
    ASSERT_EQ(core.mgr.saveData(multi, many.c_str(), 0), 0);
    EXPECT_EQ(core.mgr.frameCountInFile(many.c_str()), 3u);
    zv::IMpxFrame* last = core.mgr.loadFrame(many.c_str(), 2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->dataI16()[256], 1002); // chip 1 of frame 2
    last->destroy();
    // Three frames have the indexes 0 to 2; the index equal to the count gives no frame.
    EXPECT_EQ(core.mgr.loadFrame(many.c_str(), 3), nullptr);
    multi->destroy();
    f->destroy();
    // The type outlives this core and its manager, so the registration is taken back before the
    // fixture goes away.
    EXPECT_EQ(core.mgr.unregisterFileType("ekm", &type), 0);
}

} // namespace
