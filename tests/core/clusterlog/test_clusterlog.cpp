// Cluster logs: the bytes of the log, its index and side file, reading frames back by index
// and by bisection, frame sizes, the Timepix3 form, and logs that are damaged, foreign or
// hostile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "data/clusterlogfile.h"
#include "data/metadata.h"
#include "datamgr.h"
#include "logcapture.h"
#include "replacefile.h"
#include "typedvalues.h"
#include "writefailures.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace {

using Items = std::map<std::string, MetaData*>;

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<int64_t> readIndex(const std::string& path)
{
    const std::string bytes = readText(path);
    std::vector<int64_t> entries;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
        entries.push_back(int64_t(v));
    }
    return entries;
}

bool exists(const std::string& path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// Items as a frame carries them; deleted with the fixture.
class TimeItems {
public:
    TimeItems(double start, double acq)
    {
        items["Start time"] = new MetaData("Start time", "Acquisition start time", DT_DOUBLE, &start, 8);
        items["Acq time"] = new MetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, 8);
    }
    TimeItems() = default;
    ~TimeItems() { clear(items); }
    static void clear(Items& map)
    {
        for (auto& item : map)
            delete item.second;
        map.clear();
    }
    Items items;
};

class ClusterLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv_clusterlog_XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir = made;
        logcapture::clear();
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A 256 x 256 u16 frame with the given pixels set.
    static std::vector<uint16_t> frame16(const std::vector<std::vector<uint32_t>>& pixels)
    {
        std::vector<uint16_t> values(256 * 256, 0);
        for (const auto& p : pixels)
            values[p[1] * 256 + p[0]] = uint16_t(p[2]);
        return values;
    }

    int save16(const std::string& log, const std::vector<uint16_t>& values, double start, double acq)
    {
        TimeItems meta(start, acq);
        return ClusterLogFile::save(log.c_str(), values.data(), nullptr, DT_U16, DT_U16, 0, 256, 256, meta.items);
    }

    std::string dir;
};

const char kTwoFrames[] =
    "Frame 1 (0.000000, 1 s)\n"
    "[200, 3, 15] \n"
    "[12, 40, 7] [12, 41, 5] [13, 40, 22] \n"
    "\n"
    "Frame 2 (1.000000, 1 s)\n"
    "[13, 40, 9] \n";

TEST_F(ClusterLog, TwoFramesGiveExactBytesIndexAndInfo)
{
    // The first save also creates the missing folders on the way.
    const std::string log = path("new/deeper/run.clog");
    ASSERT_EQ(save16(log, frame16({{12, 40, 7}, {13, 40, 22}, {12, 41, 5}, {200, 3, 15}}), 0.0, 1.0), 0);
    const size_t firstBlock = readText(log).size();
    ASSERT_EQ(save16(log, frame16({{13, 40, 9}}), 1.0, 1.0), 0);

    EXPECT_EQ(readText(log), kTwoFrames);
    // The second entry points at the empty line before "Frame 2".
    EXPECT_EQ(readIndex(log + ".idx"), (std::vector<int64_t>{0, int64_t(firstBlock)}));
    EXPECT_EQ(readText(log + ".idx").size(), 16u);
    EXPECT_EQ(kTwoFrames[firstBlock], '\n');
    // The side file describes the last save only.
    EXPECT_EQ(readText(log + ".info"), "[FileInfo]\n"
                                       "\"Acq time\" (\"Acquisition time [s]\"):\ndouble[1]\n1.000000 \n\n"
                                       "\"Start time\" (\"Acquisition start time\"):\ndouble[1]\n1.000000 \n\n");
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 2);
    EXPECT_FALSE(ClusterLogFile::isTpx3ClusterLog(log.c_str()));
}

TEST_F(ClusterLog, GroupFormsFollowTheElementTypes)
{
    struct Case {
        const char* what;
        uint8_t valueType;
        uint8_t timeType;  // DT_CHAR: no time matrix
        double value;
        double time;
        const char* line;
    };
    const Case cases[] = {
        {"byte", DT_BYTE, DT_CHAR, 255, 0, "[1, 2, 255] \n"},
        {"negative i16", DT_I16, DT_CHAR, -7, 0, "[1, 2, -7] \n"},
        {"i32", DT_I32, DT_CHAR, -70000, 0, "[1, 2, -70000] \n"},
        {"u32", DT_U32, DT_CHAR, 4294967295.0, 0, "[1, 2, 4294967295] \n"},
        {"double", DT_DOUBLE, DT_CHAR, 0.25, 0, "[1, 2, 0.25] \n"},
        {"u16 with u64 time", DT_U16, DT_U64, 12, 1e15, "[1, 2, 12, 1000000000000000] \n"},
        {"double with double time", DT_DOUBLE, DT_DOUBLE, 1.5, 1234567, "[1, 2, 1.5, 1.23457e+06] \n"},
        {"i16 with byte time", DT_I16, DT_BYTE, -3, 200, "[1, 2, -3, 200] \n"},
        {"u64 with i32 time", DT_U64, DT_I32, 5, -9, "[1, 2, 5, -9] \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> values(4 * 3 * 8, 0);
        std::vector<uint8_t> times(4 * 3 * 8, 0);
        // Pixel (1, 2) of a 4 x 3 frame.
        const size_t at = 2 * 4 + 1;
        double v = c.value;
        double t = c.time;
        auto put = [&](std::vector<uint8_t>& m, uint8_t type, double x) {
            switch (type) {
            case DT_BYTE: m[at] = uint8_t(x); break;
            case DT_I16: reinterpret_cast<int16_t*>(m.data())[at] = int16_t(x); break;
            case DT_I32: reinterpret_cast<int32_t*>(m.data())[at] = int32_t(x); break;
            case DT_U16: reinterpret_cast<uint16_t*>(m.data())[at] = uint16_t(x); break;
            case DT_U32: reinterpret_cast<uint32_t*>(m.data())[at] = uint32_t(x); break;
            case DT_U64: reinterpret_cast<uint64_t*>(m.data())[at] = uint64_t(x); break;
            case DT_DOUBLE: reinterpret_cast<double*>(m.data())[at] = x; break;
            default: break;
            }
        };
        put(values, c.valueType, v);
        put(times, c.timeType, t);
        const std::string log = path(std::string(c.what) + ".clog");
        Items none;
        const bool withTimes = c.timeType != DT_CHAR;
        ASSERT_EQ(ClusterLogFile::save(log.c_str(), values.data(), withTimes ? times.data() : nullptr, c.valueType,
                                       c.timeType, 0, 4, 3, none),
                  0);
        EXPECT_EQ(readText(log), std::string("Frame 1 (0.000000, 0 s)\n") + c.line);
        EXPECT_EQ(ClusterLogFile::isTpx3ClusterLog(log.c_str()), withTimes);
    }
}

TEST_F(ClusterLog, LargeU64ValuesAreWrittenExactly)
{
    // Beyond 2^53 a double cannot tell these apart; the log must.
    const uint64_t big[2] = {(uint64_t(1) << 60) + 1, UINT64_MAX};
    Items none;
    const std::string log = path("big.clog");
    ASSERT_EQ(ClusterLogFile::save(log.c_str(), big, nullptr, DT_U64, DT_U64, 0, 2, 1, none), 0);
    EXPECT_EQ(readText(log), "Frame 1 (0.000000, 0 s)\n[0, 0, 1152921504606846977] [1, 0, 18446744073709551615] \n");
}

TEST_F(ClusterLog, FramesLoadByIndexWithTheirTimes)
{
    const std::string log = path("run.clog");
    writeText(log, kTwoFrames);
    // The same log with and without its index.
    for (bool withIndex : {true, false}) {
        SCOPED_TRACE(withIndex ? "index" : "no index");
        std::filesystem::remove(log + ".idx");
        if (withIndex) {
            std::ofstream idx(log + ".idx", std::ios::binary);
            const int64_t entries[2] = {0, 64};
            idx.write(reinterpret_cast<const char*>(entries), sizeof entries);
        }
        std::vector<double> values(256 * 256, -1);
        Items items;
        ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, values.data(), nullptr, 256, 256, items), 0);
        EXPECT_EQ(values[3 * 256 + 200], 15);
        EXPECT_EQ(values[40 * 256 + 12], 7);
        EXPECT_EQ(values[41 * 256 + 12], 5);
        EXPECT_EQ(values[40 * 256 + 13], 22);
        EXPECT_EQ(values[0], -1) << "unlisted pixels keep their contents";
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(*static_cast<double*>(items["Acq time"]->data()), 1.0);
        EXPECT_STREQ(items["Acq time"]->desc(), "Acquisition time [s]");
        EXPECT_EQ(items["Acq time"]->type(), DT_DOUBLE);
        EXPECT_EQ(*static_cast<double*>(items["Start time"]->data()), 0.0);
        EXPECT_STREQ(items["Start time"]->desc(), "Acquisition start time");

        // Loading again replaces the items (the old ones are released, not leaked).
        ASSERT_EQ(ClusterLogFile::load(log.c_str(), 1, values.data(), nullptr, 256, 256, items), 0);
        EXPECT_EQ(values[40 * 256 + 13], 9);
        EXPECT_EQ(*static_cast<double*>(items["Start time"]->data()), 1.0);
        EXPECT_EQ(items.size(), 2u);
        TimeItems::clear(items);
    }
}

// The read calls and bytes this process has made so far (the kernel's counts), or zeros where
// the system does not tell.
struct ReadCounts {
    uint64_t calls = 0;
    uint64_t bytes = 0;
};

ReadCounts readCounts()
{
    ReadCounts counts;
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "syscr:")
            counts.calls = value;
        else if (key == "rchar:")
            counts.bytes = value;
    }
    return counts;
}

// A frame past the first of an indexed log is reached by the one seek its index entry gives,
// not by a search through the log, and the frames are counted from the index, not from the
// log's tail: what a load reads is its frame's block and a few pages, whatever the log holds.
TEST_F(ClusterLog, FramesPastTheFirstAreReachedThroughTheIndex)
{
    if (readCounts().calls == 0)
        GTEST_SKIP() << "the system does not count this process's reads (/proc/self/io)";
    const std::string log = path("long.clog");
    constexpr unsigned kFrames = 400;
    // Each frame some kilobytes of clusters; the log beyond the tail a count would scan.
    for (unsigned f = 0; f < kFrames; ++f) {
        std::vector<std::vector<uint32_t>> pixels;
        for (uint32_t p = 0; p < 128; ++p)
            for (uint32_t column : {0u, 64u, 128u})
                pixels.push_back({(f * 3 + p * 2) % 64 + column, p * 2, f + 1});
        ASSERT_EQ(save16(log, frame16(pixels), double(f), 1), 0);
    }
    const uint64_t logBytes = std::filesystem::file_size(log);
    ASSERT_GT(logBytes, 2000000u);
    const std::vector<int64_t> entries = readIndex(log + ".idx");
    ASSERT_EQ(entries.size(), size_t(kFrames));

    // What loading a frame reads.
    const auto costOf = [&](uint64_t index) {
        std::vector<double> values(256 * 256, 0);
        Items items;
        const ReadCounts before = readCounts();
        EXPECT_EQ(ClusterLogFile::load(log.c_str(), index, values.data(), nullptr, 256, 256, items), 0);
        const ReadCounts after = readCounts();
        const double start = items.count("Start time") ? *static_cast<double*>(items["Start time"]->data()) : -1;
        EXPECT_EQ(start, double(index));
        EXPECT_EQ(values[0 * 256 + (index * 3) % 64], double(index + 1)) << "frame " << index;
        TimeItems::clear(items);
        return ReadCounts{after.calls - before.calls, after.bytes - before.bytes};
    };
    // Beside the block: the index entry and the first page of the log (a load looks whether
    // a stopped save left it marked), each read through a buffer of some pages.
    constexpr uint64_t kBeside = 12 * 1024;
    uint64_t mostBytes = 0;
    for (uint64_t index : {uint64_t(1), uint64_t(2), uint64_t(kFrames / 2), uint64_t(kFrames - 1)}) {
        SCOPED_TRACE("frame " + std::to_string(index));
        const uint64_t block = uint64_t((index + 1 < kFrames ? entries[index + 1] : int64_t(logBytes)) - entries[index]);
        const ReadCounts cost = costOf(index);
        EXPECT_LE(cost.bytes, block + kBeside);
        EXPECT_LE(cost.calls, block / 4096 + 8);
        mostBytes = std::max(mostBytes, cost.bytes);
    }
    {
        const ReadCounts before = readCounts();
        EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), int(kFrames));
        const ReadCounts after = readCounts();
        EXPECT_LE(after.bytes - before.bytes, kBeside) << "the count comes from the index";
        EXPECT_LE(after.calls - before.calls, 8u);
    }
    // The same log without its index is searched, and reads several times as much: the figures
    // above are the index's doing.
    std::filesystem::remove(log + ".idx");
    const ReadCounts searched = costOf(kFrames - 1);
    EXPECT_GT(searched.bytes, 3 * mostBytes);
}

TEST_F(ClusterLog, FrameBeyondTheLastIsRefusedWithItsText)
{
    const std::string log = path("run.clog");
    ASSERT_EQ(save16(log, frame16({{1, 1, 1}}), 0, 1), 0);
    ASSERT_EQ(save16(log, frame16({{2, 2, 2}}), 1, 1), 0);
    struct Case {
        const char* what;
        bool removeIndex;
        uint64_t index;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"with index", false, 2, ZV_ERR_OPEN_FILE, "Cannot read index file: " + log + ".idx"},
        {"huge index", false, UINT64_MAX, ZV_ERR_OPEN_FILE, "Cannot read index file: " + log + ".idx"},
        {"without index", true, 2, ZV_ERR_OPEN_FILE, "Cannot find frame in file " + log + "."},
        {"huge without index", true, UINT64_MAX / 2, ZV_ERR_OPEN_FILE, "Cannot find frame in file " + log + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.removeIndex)
            std::filesystem::remove(log + ".idx");
        logcapture::clear();
        std::vector<double> values(256 * 256, 0);
        Items items;
        uint32_t width = 7;
        uint32_t height = 9;
        EXPECT_EQ(ClusterLogFile::load(log.c_str(), c.index, values.data(), nullptr, 256, 256, items), c.code);
        EXPECT_EQ(logcapture::last(), c.message);
        EXPECT_TRUE(items.empty());
        EXPECT_EQ(ClusterLogFile::getFrameDimensions(log.c_str(), c.index, &width, &height), c.code);
        EXPECT_EQ(width, 7u);
        EXPECT_EQ(height, 9u);
    }
    // A missing log, and an index entry that points at the wrong block.
    logcapture::clear();
    Items items;
    std::vector<double> values(256 * 256, 0);
    EXPECT_EQ(ClusterLogFile::load(path("none.clog").c_str(), 0, values.data(), nullptr, 256, 256, items),
              ZV_ERR_OPEN_FILE);
    EXPECT_EQ(logcapture::last(), "Cannot open log file: " + path("none.clog"));
    writeText(log + ".idx", std::string(8, '\0') + std::string(8, '\0'));
    writeText(log, "Frame 1 (0, 1 s)\n[1, 1, 1] \n");
    EXPECT_EQ(ClusterLogFile::load(log.c_str(), 1, values.data(), nullptr, 256, 256, items), ZV_ERR_READ_FILE);
    EXPECT_EQ(logcapture::last(), "Frame 1 not found in file " + log);
}

TEST_F(ClusterLog, FrameDimensionsCoverEveryPixel)
{
    struct Case {
        const char* groups;
        uint32_t width;
        uint32_t height;
    };
    const Case cases[] = {
        {"[255, 100, 1] ", 256, 256},
        {"[256, 0, 1] ", 512, 256},
        {"[300, 5, 1] [2, 700, 1] ", 512, 768},
        {"[0, 255, 1] [-5000, -3, 1] ", 256, 256},
        {"", 256, 256},
    };
    const std::string log = path("dims.clog");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups);
        // Frame 2 is the one measured; frame 1 is larger and must not count.
        writeText(log, std::string("Frame 1 (0, 1 s)\n[5000, 5000, 1] \n\nFrame 2 (0, 1 s)\n") + c.groups +
                           "\n\nFrame 3 (0, 1 s)\n[4000, 4000, 1] \n");
        uint32_t width = 0;
        uint32_t height = 0;
        ASSERT_EQ(ClusterLogFile::getFrameDimensions(log.c_str(), 1, &width, &height), 0);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

TEST_F(ClusterLog, Timepix3LogsAreRecognisedByTheirFourthNumber)
{
    struct Case {
        const char* text;
        bool tpx3;
    };
    const Case cases[] = {
        {"Frame 1 (0, 1 s)\n[1, 2, 3] \n", false},
        {"Frame 1 (0, 1 s)\n[1, 2, 3, 4] \n", true},
        {"Frame 1 (0, 1 s)\n[1, 2, 3.5, 1e+06] [2, 2, 1, 1] \n", true},
        {"Frame 1 (0, 1 s)\n\nFrame 2 (1, 1 s)\n", false},
        {"", false},
        {"Frame 1 (0, 1 s)\n[1, 2, 3] \n\nFrame 2 (1, 1 s)\n[1, 2, 3, 4] \n", false},
    };
    const std::string log = path("t.clog");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(log, c.text);
        EXPECT_EQ(ClusterLogFile::isTpx3ClusterLog(log.c_str()), c.tpx3);
    }
    EXPECT_FALSE(ClusterLogFile::isTpx3ClusterLog(path("missing.clog").c_str()));
    EXPECT_FALSE(ClusterLogFile::isTpx3ClusterLog(nullptr));

    // A four-number log loads values and times; read without times it gives the values, and
    // a three-number log read with times gives nothing.
    writeText(log, "Frame 1 (2, 0.5 s)\n[1, 2, 3, 400] [1, 2, 5, 500] \n");
    std::vector<double> values(256 * 256, 0);
    std::vector<double> times(256 * 256, 0);
    Items items;
    ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, values.data(), times.data(), 256, 256, items), 0);
    EXPECT_EQ(values[2 * 256 + 1], 5) << "the later group of a pixel wins";
    EXPECT_EQ(times[2 * 256 + 1], 500);
    writeText(log, "Frame 1 (2, 0.5 s)\n[1, 2, 3] \n");
    std::vector<double> untouched(256 * 256, 0);
    ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, untouched.data(), times.data(), 256, 256, items), 0);
    EXPECT_EQ(untouched[2 * 256 + 1], 0);
    TimeItems::clear(items);
}

TEST_F(ClusterLog, DataManagerSavesAndLoadsFramesThroughTheLog)
{
    zv::DataMgr mgr;
    const std::string log = path("frames.clog");

    // A Timepix3-style frame: sub-frames "ToA" then "ToT", saved as values with times.
    zv::IMpxFrame* frame = mgr.createFrame(300, 2, ZV_FRAMETYPE_I16);
    ASSERT_NE(frame, nullptr);
    zv::IMpxFrame* toa = frame->addSubFrame("ToA");
    zv::IMpxFrame* tot = frame->addSubFrame("ToT");
    toa->init(300, 2, ZV_FRAMETYPE_U64);
    tot->init(300, 2, ZV_FRAMETYPE_I16);
    tot->dataI16()[1 * 300 + 299] = 42;
    toa->dataU64()[1 * 300 + 299] = 123456789012ull;
    frame->setStartTime(3.5);
    frame->setAcqTime(0.25);
    ASSERT_EQ(frame->save(log.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    ASSERT_EQ(frame->save(log.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    frame->destroy();
    EXPECT_EQ(mgr.frameCountInFile(log.c_str()), 2u);

    zv::IMpxFrame* loaded = mgr.loadFrame(log.c_str(), 1);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->width(), 512u);
    EXPECT_EQ(loaded->height(), 256u);
    EXPECT_EQ(loaded->frameType(), uint32_t(ZV_FRAMETYPE_DOUBLE));
    zv::PtrList<zv::IMpxFrame*> subs;
    loaded->subFrameList(&subs);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs.get(0)->frameName(), "ToT");
    EXPECT_EQ(subs.get(1)->frameName(), "ToA");
    EXPECT_EQ(subs.get(0)->dataDouble()[1 * 512 + 299], 42);
    EXPECT_EQ(subs.get(1)->dataDouble()[1 * 512 + 299], 123456789012.0);
    EXPECT_EQ(loaded->startTime(), 3.5);
    EXPECT_EQ(loaded->acqTime(), 0.25);
    loaded->destroy();

    // A plain frame loads into the frame itself.
    const std::string plain = path("plain.clog");
    zv::IMpxFrame* simple = mgr.createFrame(4, 4, ZV_FRAMETYPE_U32);
    simple->dataU32()[5] = 77;
    ASSERT_EQ(simple->save(plain.c_str(), ZV_FTYPE_CLUSTER_LOG, 0), 0);
    simple->destroy();
    zv::IMpxFrame* back = mgr.loadFrame(plain.c_str(), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->subFrameCount(), 0u);
    EXPECT_EQ(back->dataDouble()[1 * 256 + 1], 77);
    EXPECT_EQ(back->acqTime(), 0.0);
    back->destroy();
    EXPECT_EQ(mgr.loadFrame(plain.c_str(), 1), nullptr);
    EXPECT_EQ(logcapture::last(), "Cannot read index file: " + plain + ".idx");
}

TEST_F(ClusterLog, UnsupportedTypesWriteNothing)
{
    const std::string log = path("sub/x.clog");
    const std::vector<float> floats(4, 1.0f);
    const std::vector<uint16_t> shorts(4, 1);
    struct Case {
        const char* what;
        const void* values;
        const void* times;
        uint8_t valueType;
        uint8_t timeType;
    };
    const Case cases[] = {
        {"float values", floats.data(), nullptr, DT_FLOAT, DT_FLOAT},
        {"u16 with float times", shorts.data(), floats.data(), DT_U16, DT_FLOAT},
        {"i64 values", shorts.data(), nullptr, DT_I64, DT_I64},
        {"char times", shorts.data(), shorts.data(), DT_U16, DT_CHAR},
        {"unknown code", shorts.data(), nullptr, 200, DT_U16},
    };
    TimeItems meta(0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ClusterLogFile::save(log.c_str(), c.values, c.times, c.valueType, c.timeType, 0, 2, 2, meta.items),
                  -1);
        EXPECT_FALSE(exists(path("sub")));
    }
    // An existing log does not gain a phantom frame either.
    ASSERT_EQ(ClusterLogFile::save(log.c_str(), shorts.data(), nullptr, DT_U16, DT_U16, 0, 2, 2, meta.items), 0);
    const std::string before = readText(log);
    EXPECT_EQ(ClusterLogFile::save(log.c_str(), floats.data(), nullptr, DT_FLOAT, DT_FLOAT, 0, 2, 2, meta.items), -1);
    EXPECT_EQ(readText(log), before);
    EXPECT_EQ(readIndex(log + ".idx").size(), 1u);
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 1);
}

TEST_F(ClusterLog, LostIndexStartsNumberingAgain)
{
    const std::string log = path("lost.clog");
    ASSERT_EQ(save16(log, frame16({{1, 1, 1}}), 0, 1), 0);
    ASSERT_EQ(save16(log, frame16({{2, 2, 2}}), 1, 1), 0);
    const int64_t size = int64_t(readText(log).size());
    std::filesystem::remove(log + ".idx");
    ASSERT_EQ(save16(log, frame16({{3, 3, 3}}), 2, 1), 0);
    ASSERT_EQ(save16(log, frame16({{4, 4, 4}}), 3, 1), 0);
    const std::string text = readText(log);
    EXPECT_EQ(text.substr(size_t(size)), "Frame 1 (2.000000, 1 s)\n[3, 3, 3] \n\nFrame 2 (3.000000, 1 s)\n[4, 4, 4] \n");
    const std::vector<int64_t> index = readIndex(log + ".idx");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0], size);

    // The index describes the blocks written since, the first of them included.
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 2);
    std::vector<double> values(256 * 256, 0);
    Items items;
    ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, values.data(), nullptr, 256, 256, items), 0);
    EXPECT_EQ(values[3 * 256 + 3], 3);
    EXPECT_EQ(values[1 * 256 + 1], 0);

    // Without an index the numbers 1, 2, 1, 2 do not ascend: every search still ends, on a
    // block of the right number.
    std::filesystem::remove(log + ".idx");
    for (uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::vector<double> v(256 * 256, 0);
        const int rc = ClusterLogFile::load(log.c_str(), i, v.data(), nullptr, 256, 256, items);
        if (i < 2) {
            EXPECT_EQ(rc, 0);
            // Block i + 1 holds pixel (i + 1, i + 1), block i + 3 pixel (i + 3, i + 3).
            const double early = v[(i + 1) * 257];
            const double late = v[(i + 3) * 257];
            EXPECT_TRUE((early == double(i + 1) && late == 0) || (early == 0 && late == double(i + 3)))
                << "one of the two blocks numbered " << i + 1;
        } else {
            EXPECT_EQ(rc, ZV_ERR_OPEN_FILE);
        }
    }
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 2);
    TimeItems::clear(items);
}

TEST_F(ClusterLog, ALogWithoutItsIndexIsListedAndIndexedAsTheWriterWould)
{
    zv::DataMgr mgr;
    const std::string log = path("copied.clog");
    ASSERT_EQ(save16(log, frame16({{1, 1, 1}}), 0, 1), 0);
    // An empty frame: a block of its frame line only.
    ASSERT_EQ(save16(log, frame16({}), 1, 1), 0);
    ASSERT_EQ(save16(log, frame16({{3, 3, 3}, {4, 3, 5}}), 2, 1), 0);
    const std::string written = readText(log + ".idx");
    ASSERT_EQ(readIndex(log + ".idx").size(), 3u);

    // Copied without its index: the frame-file test lists it and puts the writer's index back.
    std::filesystem::remove(log + ".idx");
    EXPECT_TRUE(mgr.isFrameFile(log.c_str()));
    ASSERT_TRUE(exists(log + ".idx"));
    EXPECT_EQ(readText(log + ".idx"), written);
    EXPECT_TRUE(mgr.isDataFile(log.c_str()));
    EXPECT_EQ(mgr.frameCountInFile(log.c_str()), 3u);
    zv::IMpxFrame* third = mgr.loadFrame(log.c_str(), 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->dataDouble()[3 * 256 + 4], 5);
    third->destroy();
    // A frame saved later is numbered on, not from 1 again.
    ASSERT_EQ(save16(log, frame16({{6, 6, 6}}), 3, 1), 0);
    EXPECT_EQ(readText(log).substr(readText(log).rfind("Frame")), "Frame 4 (3.000000, 1 s)\n[6, 6, 6] \n");
    EXPECT_EQ(mgr.frameCountInFile(log.c_str()), 4u);

    // Frames numbered out of order get no index (it would point at the wrong blocks): the log
    // is still listed, read by searching, and the reason is logged.
    const std::string restarted = path("restarted.clog");
    writeText(restarted, "Frame 1 (0.000000, 1 s)\n[1, 1, 1] \n\nFrame 1 (1.000000, 1 s)\n[2, 2, 2] \n");
    logcapture::clear();
    EXPECT_TRUE(mgr.isFrameFile(restarted.c_str()));
    EXPECT_FALSE(exists(restarted + ".idx"));
    EXPECT_TRUE(logcapture::has("Cannot index cluster log " + restarted + ": frame 1 stands where frame 2 belongs"));
    zv::IMpxFrame* first = mgr.loadFrame(restarted.c_str(), 0);
    ASSERT_NE(first, nullptr);
    first->destroy();

    // A log without any frame is no frame file, and the log says why.
    const std::string empty = path("empty.clog");
    writeText(empty, "no frames here\n");
    logcapture::clear();
    EXPECT_FALSE(mgr.isFrameFile(empty.c_str()));
    EXPECT_FALSE(exists(empty + ".idx"));
    EXPECT_TRUE(logcapture::has("Cannot index cluster log " + empty + ": it holds no frame"));
    // Nothing is left beside the logs but their indexes.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(ClusterLog, BisectionFindsEveryFrameOfALongLogWithoutIndex)
{
    const std::string log = path("many.clog");
    for (uint32_t f = 0; f < 60; ++f) {
        std::vector<uint16_t> values(256 * 256, 0);
        values[f * 256 + f] = uint16_t(f + 1);
        // Frames of very different lengths, so that probes land anywhere.
        for (uint32_t k = 0; k < (f % 7) * 40; ++k)
            values[200 * 256 + k] = 1;
        ASSERT_EQ(save16(log, values, f, 1), 0);
    }
    std::filesystem::remove(log + ".idx");
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 60);
    Items items;
    for (uint32_t f = 0; f < 60; ++f) {
        SCOPED_TRACE(f);
        std::vector<double> values(256 * 256, 0);
        ASSERT_EQ(ClusterLogFile::load(log.c_str(), f, values.data(), nullptr, 256, 256, items), 0);
        EXPECT_EQ(values[f * 256 + f], f + 1);
        EXPECT_EQ(*static_cast<double*>(items["Start time"]->data()), f);
    }
    TimeItems::clear(items);
}

TEST_F(ClusterLog, VeryLongLinesAreReadWhole)
{
    // One cluster of 50,000 pixels in a row is a line of about 700 KB; every pixel of it, and
    // the small cluster below it, must come back.
    const uint32_t width = 50000;
    std::vector<uint16_t> values(size_t(width) * 3, 0);
    for (uint32_t x = 0; x < width; ++x)
        values[x] = uint16_t(1 + x % 7);
    values[2 * width + 5] = 9;
    const std::string log = path("long.clog");
    Items none;
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(ClusterLogFile::save(log.c_str(), values.data(), nullptr, DT_U16, DT_U16, 0, width, 3, none), 0);
    ASSERT_GT(std::filesystem::file_size(log), 3u * 600000u);

    for (bool withIndex : {true, false}) {
        SCOPED_TRACE(withIndex ? "index" : "no index");
        if (!withIndex)
            std::filesystem::remove(log + ".idx");
        logcapture::clear();
        std::vector<double> back(size_t(width) * 3, 0);
        Items items;
        ASSERT_EQ(ClusterLogFile::load(log.c_str(), 2, back.data(), nullptr, width, 3, items), 0);
        EXPECT_TRUE(logcapture::messages().empty()) << logcapture::last();
        size_t wrong = 0;
        for (size_t i = 0; i < back.size(); ++i)
            wrong += back[i] != values[i];
        EXPECT_EQ(wrong, 0u);
        uint32_t w = 0;
        uint32_t h = 0;
        ASSERT_EQ(ClusterLogFile::getFrameDimensions(log.c_str(), 2, &w, &h), 0);
        EXPECT_EQ(w, 50176u);
        EXPECT_EQ(h, 256u);
        EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 3);
        TimeItems::clear(items);
    }

    // A log of nothing but one endless line without a frame line: the searches end with
    // "not found". A frame line followed by many blanks is still a frame line.
    writeText(log, std::string(400000, '['));
    Items items;
    std::vector<double> back(256 * 256, 0);
    EXPECT_EQ(ClusterLogFile::load(log.c_str(), 0, back.data(), nullptr, 256, 256, items), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), -1);
    writeText(log, "Frame 1 (0, 1 s)" + std::string(300000, ' ') + "\n[1, 1, 1] \n");
    EXPECT_EQ(ClusterLogFile::load(log.c_str(), 0, back.data(), nullptr, 256, 256, items), 0);
    EXPECT_EQ(back[256 + 1], 1);
    TimeItems::clear(items);
}

TEST_F(ClusterLog, GroupsOutsideTheMatrixAreSkipped)
{
    const std::string log = path("hostile.clog");
    writeText(log, "Frame 1 (0, 1 s)\n"
                   "[-1, 0, 5] [16, 0, 6] [0, -2, 1] [0, 16, 1] [2147483647, 2147483647, 4] [99999999999, 1, 3] "
                   "[1, 1, 9] \n"
                   "[15, 15, 8, 80] \n");
    // A 16 x 16 matrix with guard cells around it.
    const size_t guard = 4096;
    std::vector<double> values(guard + 256 + guard, -1);
    std::vector<double> times(guard + 256 + guard, -1);
    Items items;
    ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, values.data() + guard, nullptr, 16, 16, items), 0);
    ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, values.data() + guard, times.data() + guard, 16, 16, items), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        const bool inside = i >= guard && i < guard + 256;
        const size_t at = i - guard;
        if (!inside) {
            ASSERT_EQ(values[i], -1) << "guard cell " << i;
            ASSERT_EQ(times[i], -1) << "guard cell " << i;
        } else if (at == 1 * 16 + 1) {
            EXPECT_EQ(values[i], 9);
        } else if (at == 15 * 16 + 15) {
            EXPECT_EQ(values[i], 8);
            EXPECT_EQ(times[i], 80);
        } else {
            EXPECT_EQ(values[i], -1) << "pixel " << at;
        }
    }
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_EQ(ClusterLogFile::getFrameDimensions(log.c_str(), 0, &w, &h), 0);
    EXPECT_EQ(w, 2147483648u);
    EXPECT_EQ(h, 2147483648u);
    EXPECT_EQ(ClusterLogFile::load(log.c_str(), 0, nullptr, nullptr, 16, 16, items), ZV_ERR_INVALID_ARG);
    TimeItems::clear(items);
}

TEST_F(ClusterLog, FrameTimesOfZeroAndMissingItems)
{
    struct Case {
        const char* what;
        std::vector<double> start;  // empty: no item
        std::vector<double> acq;
        const char* line;
    };
    const Case cases[] = {
        {"no items", {}, {}, "Frame 1 (0.000000, 0 s)\n"},
        {"zero times", {0.0}, {0.0}, "Frame 1 (0.000000, 0 s)\n"},
        {"negative zero", {-0.0}, {-0.0}, "Frame 1 (-0.000000, -0 s)\n"},
        {"long acq time", {12.5}, {3600000}, "Frame 1 (12.500000, 3.6e+06 s)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = path(std::string(c.what) + ".clog");
        Items items;
        if (!c.start.empty())
            items["Start time"] = new MetaData("Start time", "", DT_DOUBLE, c.start.data(), 8);
        if (!c.acq.empty())
            items["Acq time"] = new MetaData("Acq time", "", DT_DOUBLE, c.acq.data(), 8);
        const uint8_t empty[4] = {0, 0, 0, 0};
        ASSERT_EQ(ClusterLogFile::save(log.c_str(), empty, nullptr, DT_BYTE, DT_BYTE, 0, 2, 2, items), 0);
        TimeItems::clear(items);
        EXPECT_EQ(readText(log), c.line) << "a frame without pixels is its frame line alone";

        std::vector<double> values(256 * 256, 0);
        ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, values.data(), nullptr, 256, 256, items), 0);
        const double acq = c.acq.empty() ? 0 : c.acq[0];
        EXPECT_EQ(*static_cast<double*>(items["Acq time"]->data()), acq);
        TimeItems::clear(items);
    }
    // An item too short to hold a double counts as missing.
    Items items;
    const float shortTime = 5;
    items["Acq time"] = new MetaData("Acq time", "", DT_FLOAT, &shortTime, 4);
    const uint8_t one[1] = {1};
    ASSERT_EQ(ClusterLogFile::save(path("short.clog").c_str(), one, nullptr, DT_BYTE, DT_BYTE, 0, 1, 1, items), 0);
    EXPECT_EQ(readText(path("short.clog")), "Frame 1 (0.000000, 0 s)\n[0, 0, 1] \n");
    TimeItems::clear(items);
}

TEST_F(ClusterLog, FrameCountPrefersTheIndex)
{
    const std::string log = path("count.clog");
    // The last frame's lines alone fill more than the tail a scan reads.
    const uint32_t width = 4096;
    std::vector<uint16_t> big(size_t(width) * 64, 0);
    for (size_t i = 0; i < big.size(); i += 2)
        big[i] = 1000;
    Items none;
    ASSERT_EQ(save16(log, frame16({{1, 1, 1}}), 0, 1), 0);
    ASSERT_EQ(ClusterLogFile::save(log.c_str(), big.data(), nullptr, DT_U16, DT_U16, 0, width, 64, none), 0);
    ASSERT_GT(readText(log).size(), 900000u);
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 2);
    std::filesystem::remove(log + ".idx");
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 2);

    struct Case {
        const char* text;
        int count;
    };
    const Case cases[] = {
        {"", -1},
        {"[1, 1, 1] \n", -1},
        {"Frame 1 (0, 1 s)\n\nFrame 2 (0, 1 s)\n\nFrame 3 (0, 1 s)\n[1, 1, 1] \n", 3},
        {"Frame 1 (0, 1 s)\n\nFrame 2 (0, 1 s)\n\nFrame 1 (0, 1 s)\n", 1},
        {"Frame 99999999999 (0, 1 s)\n", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(log, c.text);
        EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), c.count);
    }
    EXPECT_EQ(ClusterLogFile::frameCountInFile(path("missing.clog").c_str()), -1);
    EXPECT_EQ(ClusterLogFile::frameCountInFile(nullptr), -1);
}

// What a replace stopped between its two files leaves: a new log beside the index of the old
// one (an earlier build), or beside an empty index (the old one withdrawn while the new log is
// written in place). The frames come from the log itself, whole, or are refused; an old
// offset never reads into the new log.
TEST_F(ClusterLog, AnIndexOfAnotherLogIsPassedOver)
{
    const std::string log = path("mixed.clog");
    ASSERT_EQ(save16(log, frame16({{1, 1, 1}}), 0, 1), 0);
    ASSERT_EQ(save16(log, frame16({{2, 2, 2}}), 1, 1), 0);
    ASSERT_EQ(save16(log, frame16({{3, 3, 3}}), 2, 1), 0);
    const std::string oldIndex = readText(log + ".idx");
    const std::string newLog = "Frame 1 (5.000000, 1 s)\n[10, 10, 4] [11, 10, 6] \n"
                               "\nFrame 2 (6.000000, 1 s)\n[20, 20, 8] [21, 20, 9] [22, 20, 7] \n";
    struct Case {
        const char* what;
        std::string index;
    };
    const Case cases[] = {{"old index", oldIndex}, {"empty index", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(log, newLog);
        writeText(log + ".idx", c.index);
        EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), 2);
        std::vector<double> values(256 * 256, 0);
        Items items;
        ASSERT_EQ(ClusterLogFile::load(log.c_str(), 1, values.data(), nullptr, 256, 256, items), 0);
        EXPECT_EQ(values[20 * 256 + 20], 8);
        EXPECT_EQ(values[20 * 256 + 22], 7);
        EXPECT_EQ(*static_cast<double*>(items["Start time"]->data()), 6.0);
        std::fill(values.begin(), values.end(), 0);
        ASSERT_EQ(ClusterLogFile::load(log.c_str(), 0, values.data(), nullptr, 256, 256, items), 0);
        EXPECT_EQ(values[10 * 256 + 11], 6);
        EXPECT_EQ(values[20 * 256 + 20], 0) << "frame 0 ends where frame 1 starts";
        EXPECT_NE(ClusterLogFile::load(log.c_str(), 2, values.data(), nullptr, 256, 256, items), 0);
        TimeItems::clear(items);
    }
}

TEST_F(ClusterLog, WriteAndOpenFailuresAreReported)
{
    // A log that cannot take its bytes (a full device) must not report success.
    if (exists("/dev/full")) {
        const std::string log = path("full.clog");
        std::filesystem::create_symlink("/dev/full", log);
        const std::vector<uint16_t> values = frame16({{1, 1, 1}});
        logcapture::clear();
        EXPECT_EQ(save16(log, values, 0, 1), ZV_ERR_WRITE_FILE);
        EXPECT_EQ(logcapture::last(), "Cannot write to file: " + log + " (No space left on device)");
    }
    // The log's place is taken by a directory; the index's place likewise.
    std::filesystem::create_directory(path("dir.clog"));
    logcapture::clear();
    EXPECT_EQ(save16(path("dir.clog"), frame16({{1, 1, 1}}), 0, 1), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(logcapture::last(), "Cannot open file: " + path("dir.clog") + " (Is a directory)");
    std::filesystem::create_directory(path("idx.clog.idx"));
    EXPECT_EQ(save16(path("idx.clog"), frame16({{1, 1, 1}}), 0, 1), -1);
    EXPECT_EQ(ClusterLogFile::save(nullptr, nullptr, nullptr, DT_U16, DT_U16, 0, 0, 0, {}), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(ClusterLogFile::save(path("n.clog").c_str(), nullptr, nullptr, DT_U16, DT_U16, 0, 2, 2, {}),
              ZV_ERR_INVALID_ARG);
    EXPECT_FALSE(exists(path("n.clog")));
}

} // namespace

namespace {

// Runs fn in a child, as uid where it is not 0 and this process is root; its exit code.
int inChild(uid_t uid, const std::function<int()>& fn) { return writefail::asUser(geteuid() == 0 ? uid : 0, uid, fn); }

} // namespace

// A log written in place (here: it has a second name) whose save stopped once it was the mark
// of that save: this program completes it where it may write the log, reads it from the
// temporary the mark names where it may not, and refuses it, saying so, once that is gone.
// Run by another user than root where the tests run as root (root may write any file).
TEST_F(ClusterLog, ALogAStoppedSaveLeftMarkedIsCompletedOrReadFromItsTemporaryOrRefused)
{
    constexpr uid_t kUser = 61037;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), kUser, kUser), 0);
    }
    const std::string log = path("marked.clog"), other = path("other.clog");
    const std::string oldLog = "Frame 1 (0.000000, 1 s)\n[1, 1, 1] \n\nFrame 2 (1.000000, 1 s)\n[2, 2, 2] \n";
    const std::string newLog = "Frame 1 (5.000000, 1 s)\n[10, 10, 4] [11, 10, 6] \n";
    const std::string newIndex(8, '\0');
    const auto run = [&](const std::function<int()>& fn) { return inChild(kUser, fn); };
    // The stopped save: the log made its mark, the temporaries left as a kill leaves them.
    const auto stopped = [&] {
        return run([&] {
            writeText(log, oldLog);
            writeText(log + ".idx", std::string("\0\0\0\0\0\0\0\0\x1a\0\0\0\0\0\0\0", 16));
            std::filesystem::remove(other);
            if (link(log.c_str(), other.c_str()) != 0)
                return 1;
            auto* file = new zv::ReplaceFile(log);
            auto* index = new zv::ReplaceFile(log + ".idx");
            file->writeTailFirst();
            const bool ok = file->open() && file->write(newLog) && index->open() && index->write(newIndex) &&
                            file->prepare() && index->prepare() && file->markUnfit({file, index});
            return ok ? 0 : 2;
        });
    };
    std::vector<double> values(256 * 256, 0);
    Items items;
    // Where this user may write it: completed, under both names.
    ASSERT_EQ(stopped(), 0);
    ASSERT_TRUE(zv::leftMarked(log));
    EXPECT_EQ(run([&] { return ClusterLogFile::frameCountInFile(log.c_str()) == 1 ? 0 : 1; }), 0);
    EXPECT_FALSE(zv::leftMarked(log));
    EXPECT_EQ(readText(log), newLog);
    EXPECT_EQ(readText(other), newLog);
    EXPECT_EQ(readText(log + ".idx"), newIndex);
    // Where it may not: read from the temporary, and left as it is.
    ASSERT_EQ(stopped(), 0);
    ASSERT_EQ(chmod(log.c_str(), 0444), 0);
    EXPECT_EQ(run([&] {
                  std::vector<double> mine(256 * 256, 0);
                  Items read;
                  const int rc = ClusterLogFile::load(log.c_str(), 0, mine.data(), nullptr, 256, 256, read);
                  const bool right = rc == 0 && mine[10 * 256 + 11] == 6 && mine[2 * 256 + 2] == 0 &&
                                     ClusterLogFile::frameCountInFile(log.c_str()) == 1;
                  TimeItems::clear(read);
                  return right ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(zv::leftMarked(log));
    // Without its temporaries (a copy, a wiped folder): refused with the reason.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".zv", 0) == 0)
            std::filesystem::remove(entry.path());
    logcapture::clear();
    EXPECT_NE(ClusterLogFile::load(log.c_str(), 0, values.data(), nullptr, 256, 256, items), 0);
    EXPECT_TRUE(logcapture::has("The cluster log (" + log +
                                ") is from two different saves (a save was stopped while it was written): save "
                                "it again."))
        << logcapture::last();
    EXPECT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), -1);
    // Nor is a frame appended behind the mark.
    const std::string torn = readText(log);
    EXPECT_EQ(save16(log, frame16({{7, 7, 7}}), 9, 1), ZV_ERR_FILE_FORMAT);
    EXPECT_EQ(readText(log), torn);
    // A frame appended to a marked log that can be completed follows the completed log.
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    ASSERT_EQ(stopped(), 0);
    ASSERT_EQ(run([&] { return save16(log, frame16({{7, 7, 7}}), 9, 1) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(readText(log), newLog + "\nFrame 2 (9.000000, 1 s)\n[7, 7, 7] \n");
    TimeItems::clear(items);
}

// An index that a stopped replace emptied (written in place: here it has a second name) is
// rebuilt when the log is listed or counted for a load, where this user may write it and no
// save is at it (a writer's lock, or a change within the last seconds, leaves it to a scan).
TEST_F(ClusterLog, AnIndexAStoppedReplaceEmptiedIsRebuiltAtALoad)
{
    zv::DataMgr mgr;
    const std::string log = path("emptied.clog");
    ASSERT_EQ(save16(log, frame16({{1, 1, 1}}), 0, 1), 0);
    ASSERT_EQ(save16(log, frame16({{2, 2, 2}}), 1, 1), 0);
    ASSERT_EQ(save16(log, frame16({{3, 3, 3}}), 2, 1), 0);
    const std::string written = readText(log + ".idx");
    ASSERT_EQ(link((log + ".idx").c_str(), path("other.idx").c_str()), 0);
    ASSERT_EQ(truncate((log + ".idx").c_str(), 0), 0);
    const auto age = [&](int seconds) {
        const struct timeval then[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
        return utimes(log.c_str(), then) == 0 && utimes((log + ".idx").c_str(), then) == 0;
    };
    // Just changed: a save may be at it; scanned.
    EXPECT_EQ(mgr.frameCountInFile(log.c_str()), 3u);
    EXPECT_EQ(readText(log + ".idx"), "");
    // Held by a writer: scanned.
    ASSERT_TRUE(age(10));
    {
        const int held = open((log + ".idx").c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
        EXPECT_TRUE(inChild(0, [&] { return mgr.isFrameFile(log.c_str()) ? 0 : 1; }) == 0);
        close(held);
    }
    EXPECT_EQ(readText(log + ".idx"), "");
    // Left so: rebuilt in place, as the writer wrote it.
    EXPECT_TRUE(mgr.isFrameFile(log.c_str()));
    EXPECT_EQ(readText(log + ".idx"), written);
    EXPECT_EQ(readText(path("other.idx")), written);
    ASSERT_EQ(truncate((log + ".idx").c_str(), 0), 0);
    ASSERT_TRUE(age(10));
    EXPECT_EQ(mgr.frameCountInFile(log.c_str()), 3u);
    EXPECT_EQ(readText(log + ".idx"), written);
    zv::IMpxFrame* third = mgr.loadFrame(log.c_str(), 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->dataDouble()[3 * 256 + 3], 3);
    third->destroy();
}

// Two and four programs appending to one log: every frame each was told is saved loads whole,
// as its writer saved it, and the count is theirs together.
TEST_F(ClusterLog, ProgramsAppendingToOneLogEachKeepEveryFrame)
{
    struct Case {
        int writers;
        int frames;
    };
    for (const Case c : {Case{2, 40}, Case{4, 20}}) {
        SCOPED_TRACE(std::to_string(c.writers) + " writers");
        const std::string log = path("shared" + std::to_string(c.writers) + ".clog");
        const std::vector<int> codes = writefail::runAtOnce(c.writers, [&](int w) {
            int failed = 0;
            for (int j = 0; j < c.frames; ++j) {
                // The writer in row 1, the frame's number in row 10 + w; the start time says both.
                const uint32_t signature = uint32_t(100 + j);
                failed += save16(log, frame16({{uint32_t(10 + w), 1, uint32_t(w + 1)}, {signature, uint32_t(10 + w), uint32_t(j + 1)}}),
                                 double(w * 1000 + j), 1) != 0;
            }
            return failed;
        });
        for (int code : codes)
            ASSERT_EQ(code, 0) << "a save did not answer 0";
        const int total = c.writers * c.frames;
        ASSERT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), total);
        std::vector<std::vector<bool>> seen(size_t(c.writers), std::vector<bool>(size_t(c.frames), false));
        for (int k = 0; k < total; ++k) {
            std::vector<double> values(256 * 256, 0);
            Items items;
            ASSERT_EQ(ClusterLogFile::load(log.c_str(), uint64_t(k), values.data(), nullptr, 256, 256, items), 0) << k;
            const double start = *static_cast<double*>(items["Start time"]->data());
            TimeItems::clear(items);
            const int w = int(start) / 1000, j = int(start) % 1000;
            ASSERT_TRUE(w >= 0 && w < c.writers && j >= 0 && j < c.frames) << "frame " << k << " starts at " << start;
            EXPECT_FALSE(seen[size_t(w)][size_t(j)]) << "frame " << j << " of writer " << w << " twice";
            seen[size_t(w)][size_t(j)] = true;
            // Exactly its own two pixels.
            EXPECT_EQ(values[1 * 256 + 10 + w], w + 1) << k;
            EXPECT_EQ(values[(10 + w) * 256 + 100 + j], j + 1) << k;
            EXPECT_EQ(std::count_if(values.begin(), values.end(), [](double v) { return v != 0; }), 2) << k;
        }
        // Numbered as one writer numbers them: 1, 2, ... in log order.
        const std::string text = readText(log);
        for (int k = 1; k <= total; ++k)
            EXPECT_NE(text.find("Frame " + std::to_string(k) + " ("), std::string::npos) << k;
        EXPECT_EQ(readIndex(log + ".idx").size(), size_t(total));
    }
}

// Appends killed at any moment: every frame the log lists loads, whole (as its writer saved
// it), none listed is refused, and the next append adds a frame that loads.
TEST_F(ClusterLog, AppendsKilledPartWayListOnlyFramesThatLoad)
{
    const std::string log = path("killed.clog");
    // Frame j: a row of pixels 1..200 in row j % 200 (a block of some kilobytes), value j + 1.
    const auto frameOf = [](int j) {
        std::vector<std::vector<uint32_t>> pixels;
        for (uint32_t x = 0; x < 200; x += 2)
            pixels.push_back({x, uint32_t(j % 200), uint32_t(j + 1)});
        return frame16(pixels);
    };
    const auto whole = [&](uint64_t k, std::string* why) {
        std::vector<double> values(256 * 256, 0);
        Items items;
        const int rc = ClusterLogFile::load(log.c_str(), k, values.data(), nullptr, 256, 256, items);
        const double start = rc == 0 ? *static_cast<double*>(items["Start time"]->data()) : -1;
        TimeItems::clear(items);
        if (rc != 0) {
            *why = "refused (" + std::to_string(rc) + "): " + logcapture::last();
            return false;
        }
        const int j = int(start);
        for (uint32_t x = 0; x < 200; ++x)
            if (values[uint32_t(j % 200) * 256 + x] != (x % 2 ? 0 : j + 1)) {
                *why = "frame " + std::to_string(j) + " torn at x " + std::to_string(x);
                return false;
            }
        return std::count_if(values.begin(), values.end(), [](double v) { return v != 0; }) == 100 ||
               (*why = "pixels of another frame", false);
    };
    ASSERT_EQ(save16(log, frameOf(0), 0, 1), 0);
    int next = 1;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int from = next;
        const int status = writefail::killWriterAfter(
            useconds_t(300 + (round * 7919) % 4000), [] { return true; },
            [&] {
                for (int j = from;; ++j)
                    (void)save16(log, frameOf(j), double(j), 1);
            });
        ASSERT_TRUE(writefail::killedAtWork(status)) << status;
        const int listed = ClusterLogFile::frameCountInFile(log.c_str());
        ASSERT_GE(listed, from);
        std::string why;
        for (int k = 0; k < listed; ++k)
            ASSERT_TRUE(whole(uint64_t(k), &why)) << "frame " << k << " of " << listed << ": " << why;
        next = listed;
        ASSERT_EQ(save16(log, frameOf(next), double(next), 1), 0);
        ASSERT_EQ(ClusterLogFile::frameCountInFile(log.c_str()), next + 1);
        ASSERT_TRUE(whole(uint64_t(next), &why)) << why;
        // Read as text, the log holds those frames alone: what the kill left of an unlisted
        // one is gone.
        const std::string text = readText(log);
        int lines = text.compare(0, 6, "Frame ") == 0;
        for (size_t at = text.find("\nFrame "); at != std::string::npos; at = text.find("\nFrame ", at + 1))
            ++lines;
        ASSERT_EQ(lines, next + 1);
        ++next;
    }
}
