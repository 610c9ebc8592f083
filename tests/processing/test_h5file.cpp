// HDF5 frame files: the layout of saved frames (groups, sizes, times, Data, metadata), their
// loading, the refusals that keep a frame whole (types, sizes, failed writes), and appends
// killed part-way, undone through their journal.
#include <gtest/gtest.h>

#include <hdf5_hl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "framefiles.h"
#include "h5check.h"
#include "h5file.h"
#include "hdfjournal.h"
#include "procfixture.h"
#include "writefailures.h"

namespace {

FrameMetaData* item(const char* name, _DataType type, const void* value, size_t size)
{
    return new FrameMetaData(name, "described", type, value, size);
}

struct MapGuard {
    FrameMetaDataMap map;
    ~MapGuard() { clearMetaData(map); }
};

TEST(H5File, TwoFramesAtTheRoot)
{
    proctest::TempDir dir;
    const std::string path = dir.file("frames.h5");
    std::vector<short> a(65536), b(65536);
    std::iota(a.begin(), a.end(), short(-1000));
    std::iota(b.begin(), b.end(), short(5));
    {
        H5File file;
        ASSERT_EQ(file.open(path.c_str()), 0);
        FrameMetaDataMap none;
        ASSERT_EQ(file.saveFrame("", a.data(), DT_I16, 256, 256, none, 2), 0);
        ASSERT_EQ(file.saveFrame("", b.data(), DT_I16, 256, 256, none), 0);
        EXPECT_EQ(file.frameCount(""), 2u);
    }
    HDF hdf;
    ASSERT_EQ(hdf.open(path, HDF::READWRITE, 0), 0);
    EXPECT_EQ(hdf.subItems(""), (std::vector<std::string>{"Frame_0", "Frame_1"}));
    for (const char* g : {"/Frame_0", "/Frame_1"}) {
        EXPECT_EQ(hdf.getU32(std::string(g) + "/Width", 0), 256u);
        EXPECT_EQ(hdf.getU32(std::string(g) + "/Height", 0), 256u);
        EXPECT_EQ(hdf.type(std::string(g) + "/Width"), 5);
        EXPECT_EQ(hdf.type(std::string(g) + "/Data"), 2);
        EXPECT_EQ(hdf.length(std::string(g) + "/Data"), 65536u);
        EXPECT_EQ(hdf.getDouble(std::string(g) + "/AcqTime", -1), 0);
    }
    hdf.close();
    EXPECT_EQ(proctest::datasetLayout(path, "/Frame_0/Data").layout, H5D_CONTIGUOUS);

    H5File file;
    ASSERT_EQ(file.open(path.c_str()), 0);
    Buffer<unsigned char> data;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    MapGuard meta;
    ASSERT_EQ(file.loadFrame("", 1, data, type, width, height, meta.map), 0);
    EXPECT_EQ(type, DT_I16);
    EXPECT_EQ(width, 256u);
    EXPECT_EQ(height, 256u);
    ASSERT_EQ(data.size, 65536u * 2);
    EXPECT_EQ(std::memcmp(data.data, b.data(), data.size), 0);
    EXPECT_TRUE(meta.map.empty());
    EXPECT_EQ(file.loadFrame("", 7, data, type, width, height, meta.map), -4);
    EXPECT_EQ(file.lastError(), "Frame 7 in path  not found.");
}

TEST(H5File, TimesAndMetadataItems)
{
    proctest::TempDir dir;
    const std::string path = dir.file("meta.h5");
    const double acq = 0.5, start = 12.25;
    const char text[6] = "abcde";
    const int32_t flag = 256; // true, though its first byte is 0
    const float floats[3] = {1, 2, 3};
    const unsigned short u16s[3] = {7, 8, 9};
    const long long i64 = -5;
    const char one = 'q';
    std::vector<unsigned> pixels(12);
    std::iota(pixels.begin(), pixels.end(), 1u);
    {
        MapGuard meta;
        for (FrameMetaData* m : {item("Acq time", DT_DOUBLE, &acq, 8), item("Start time", DT_DOUBLE, &start, 8),
                                 item("Text", DT_CHAR, text, 6), item("Flag", DT_BOOL, &flag, 4),
                                 item("Floats", DT_FLOAT, floats, sizeof floats), item("U16s", DT_U16, u16s, 6),
                                 item("I64", DT_I64, &i64, 8), item("One", DT_CHAR, &one, 1),
                                 item("Str", DT_STRING, "x", 2), item("Bad/name", DT_DOUBLE, &acq, 8)})
            putMetaData(meta.map, m);
        H5File file;
        ASSERT_EQ(file.open(path.c_str()), 0);
        ASSERT_EQ(file.saveFrame("/run", pixels.data(), DT_U32, 4, 3, meta.map), 0);
    }
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(path, HDF::READWRITE, 0), 0);
        EXPECT_EQ(hdf.getDouble("/run/Frame_0/AcqTime", 0), 0.5);
        EXPECT_EQ(hdf.getDouble("/run/Frame_0/StartTime", 0), 12.25);
        EXPECT_EQ(hdf.subItems("/run/Frame_0/MetaData"),
                  (std::vector<std::string>{"Acq time", "Flag", "I64", "One", "Start time", "Text", "U16s"}));
        EXPECT_EQ(hdf.type("/run/Frame_0/MetaData/Acq time"), 9);
        EXPECT_EQ(hdf.elementCount("/run/Frame_0/MetaData/Acq time"), 1);
        EXPECT_EQ(hdf.type("/run/Frame_0/MetaData/Text"), 10);
        EXPECT_EQ(hdf.type("/run/Frame_0/MetaData/Flag"), 1);
        EXPECT_EQ(hdf.getByte("/run/Frame_0/MetaData/Flag", 0), 1);
    }
    H5File file;
    ASSERT_EQ(file.open(path.c_str()), 0);
    EXPECT_EQ(file.frameCount("/run"), 1u);
    EXPECT_EQ(file.frameCount(""), 0u);
    Buffer<unsigned char> data;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    MapGuard meta;
    ASSERT_EQ(file.loadFrame("/run", 0, data, type, width, height, meta.map), 0);
    EXPECT_EQ(type, DT_U32);
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(height, 3u);
    ASSERT_EQ(data.size, 48u);
    EXPECT_EQ(std::memcmp(data.data, pixels.data(), 48), 0);
    std::string names;
    for (const auto& entry : meta.map)
        names += entry.first + ";";
    ASSERT_EQ(names, "Acq time;Flag;I64;One;Start time;Text;U16s;");
    for (const auto& [name, m] : meta.map)
        EXPECT_EQ(std::string(m->desc()), name);
    double v = 0;
    ASSERT_TRUE(metaDataDouble(meta.map, "Acq time", &v));
    EXPECT_EQ(v, 0.5);
    ASSERT_TRUE(metaDataDouble(meta.map, "Start time", &v));
    EXPECT_EQ(v, 12.25);
    const FrameMetaData* t = meta.map.at("Text");
    EXPECT_EQ(t->type(), DT_CHAR);
    ASSERT_EQ(t->size(), 5u);
    EXPECT_EQ(std::string(static_cast<const char*>(t->data()), 5), "abcde");
    const FrameMetaData* f = meta.map.at("Flag");
    EXPECT_EQ(f->type(), DT_BYTE);
    ASSERT_EQ(f->size(), 1u);
    EXPECT_EQ(*static_cast<const unsigned char*>(f->data()), 1);
    const FrameMetaData* u = meta.map.at("U16s");
    EXPECT_EQ(u->type(), DT_U16);
    ASSERT_EQ(u->size(), 6u);
    EXPECT_EQ(std::memcmp(u->data(), u16s, 6), 0);
    EXPECT_EQ(*static_cast<const long long*>(meta.map.at("I64")->data()), -5);
    EXPECT_EQ(meta.map.at("One")->type(), DT_CHAR);
    EXPECT_EQ(*static_cast<const char*>(meta.map.at("One")->data()), 'q');
}

TEST(H5File, SavedTypesAndRefusals)
{
    proctest::TempDir dir;
    const std::string path = dir.file("types.h5");
    H5File file;
    FrameMetaDataMap none;
    int unused = 0;
    EXPECT_EQ(file.saveFrame("", &unused, DT_I32, 1, 1, none), -2);
    Buffer<unsigned char> data;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    EXPECT_EQ(file.loadFrame("", 0, data, type, width, height, none), -2);
    EXPECT_EQ(file.lastError(), "File not open.");
    ASSERT_EQ(file.open(path.c_str()), 0);

    const std::vector<int> i32 = {-1, 2, -3, 4};
    const std::vector<unsigned long long> u64 = {1ULL << 40, 2, 3, 4};
    const std::vector<double> dbl = {0.5, -1, 2, 1e-9};
    ASSERT_EQ(file.saveFrame("", const_cast<int*>(i32.data()), DT_I32, 2, 2, none), 0);
    ASSERT_EQ(file.saveFrame("", const_cast<unsigned long long*>(u64.data()), DT_U64, 2, 2, none), 0);
    ASSERT_EQ(file.saveFrame("", const_cast<double*>(dbl.data()), DT_DOUBLE, 4, 1, none), 0);
    std::vector<unsigned short> u16(4, 1);
    for (_DataType t : {DT_U16, DT_BYTE, DT_FLOAT, DT_CHAR, DT_I64, DT_BOOL, DT_STRING, DT_UNKNOWN}) {
        EXPECT_EQ(file.saveFrame("", u16.data(), t, 2, 2, none), -5) << t;
        EXPECT_FALSE(file.lastError().empty());
    }
    EXPECT_EQ(file.frameCount(""), 3u);
    const struct {
        unsigned frame;
        _DataType type;
        const void* values;
        size_t bytes;
        unsigned width, height;
    } cases[] = {{0, DT_I32, i32.data(), 16, 2, 2}, {1, DT_U64, u64.data(), 32, 2, 2}, {2, DT_DOUBLE, dbl.data(), 32, 4, 1}};
    for (const auto& c : cases) {
        ASSERT_EQ(file.loadFrame("", c.frame, data, type, width, height, none), 0) << c.frame;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        ASSERT_EQ(data.size, c.bytes);
        EXPECT_EQ(std::memcmp(data.data, c.values, c.bytes), 0);
    }

    // A base path that is a dataset cannot hold frame groups: the write fails and says so.
    file.close();
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(path, HDF::READWRITE, 0), 0);
        ASSERT_EQ(hdf.setI32("/blocked", 1), 0);
    }
    ASSERT_EQ(file.open(path.c_str()), 0);
    EXPECT_EQ(file.saveFrame("/blocked", const_cast<int*>(i32.data()), DT_I32, 2, 2, none), -5);
    EXPECT_NE(file.lastError().find("/blocked/Frame_0"), std::string::npos) << file.lastError();
    EXPECT_EQ(file.frameCount(""), 3u); // "blocked" is no frame
}

TEST(H5File, DataThatDoesNotFitTheFrameIsRefused)
{
    proctest::TempDir dir;
    const std::string path = dir.file("bad.h5");
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(path, HDF::READWRITE, 0), 0);
        const std::vector<short> six(6, 3);
        // Frame 0: Data of 6 elements for a 4 x 2 frame.
        hdf.setU32("/Frame_0/Width", 4);
        hdf.setU32("/Frame_0/Height", 2);
        hdf.setI16Buff("/Frame_0/Data", six.data(), six.size());
        // Frame 1: no Data at all.
        hdf.setU32("/Frame_1/Width", 3);
        hdf.setU32("/Frame_1/Height", 2);
        // Frame 2: no Height.
        hdf.setU32("/Frame_2/Width", 3);
        hdf.setI16Buff("/Frame_2/Data", six.data(), six.size());
        // Frame 3: Data as a 2 x 3 matrix of a 3 x 2 frame reads whole.
        hdf.setCompressMatrixAppend("/Frame_3/Data", six.data(), 3, 2, H5T_NATIVE_SHORT, true);
        hdf.setU32("/Frame_3/Width", 3);
        hdf.setU32("/Frame_3/Height", 2);
        // Frame 4: Data held as text.
        hdf.setU32("/Frame_4/Width", 1);
        hdf.setU32("/Frame_4/Height", 1);
        hdf.setString("/Frame_4/Data", "x");
        // Frame 5: Width held as several values.
        const std::vector<unsigned> widths = {3, 3};
        hdf.setU32Buff("/Frame_5/Width", widths.data(), widths.size());
        hdf.setU32("/Frame_5/Height", 2);
    }
    H5File file;
    ASSERT_EQ(file.open(path.c_str()), 0);
    EXPECT_EQ(file.frameCount(""), 6u);
    Buffer<unsigned char> data;
    data.resize(3);
    data.data[0] = 42;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    MapGuard meta;
    EXPECT_EQ(file.loadFrame("", 0, data, type, width, height, meta.map), -3);
    EXPECT_EQ(file.lastError(), "Invalid data for frame 0");
    EXPECT_EQ(data.size, 3u);
    EXPECT_EQ(file.loadFrame("", 1, data, type, width, height, meta.map), 0);
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(height, 2u);
    EXPECT_EQ(data.size, 3u);
    EXPECT_EQ(data.data[0], 42);
    EXPECT_EQ(file.loadFrame("", 2, data, type, width, height, meta.map), -3);
    EXPECT_EQ(file.loadFrame("", 3, data, type, width, height, meta.map), 0);
    EXPECT_EQ(data.size, 12u);
    EXPECT_EQ(file.loadFrame("", 4, data, type, width, height, meta.map), 0);
    EXPECT_EQ(type, 10u);
    EXPECT_EQ(data.size, 12u);
    EXPECT_EQ(file.loadFrame("", 5, data, type, width, height, meta.map), -3);
    EXPECT_EQ(width, 0u);
}

TEST(H5File, ShortTimeItemsCountAsZero)
{
    proctest::TempDir dir;
    const std::string path = dir.file("short.h5");
    const float acq = 0.5f;
    const int32_t start = 12;
    MapGuard meta;
    putMetaData(meta.map, item("Acq time", DT_FLOAT, &acq, 4));
    putMetaData(meta.map, item("Start time", DT_DOUBLE, &start, 4));
    H5File file;
    ASSERT_EQ(file.open(path.c_str()), 0);
    const double one = 1;
    ASSERT_EQ(file.saveFrame("", const_cast<double*>(&one), DT_DOUBLE, 1, 1, meta.map), 0);
    file.close();
    HDF hdf;
    ASSERT_EQ(hdf.open(path, HDF::READWRITE, 0), 0);
    EXPECT_EQ(hdf.getDouble("/Frame_0/AcqTime", -1), 0);
    EXPECT_EQ(hdf.getDouble("/Frame_0/StartTime", -1), 0);
}

TEST(H5File, IndependentReaderSeesTheLayout)
{
    if (!proctest::haveH5dump())
        GTEST_SKIP() << "h5dump is not installed";
    proctest::TempDir dir;
    const std::string path = dir.file("dump.h5");
    const double acq = 0.5;
    const std::vector<short> pixels = {1, -2, 3, -4, 5, -6};
    {
        MapGuard meta;
        putMetaData(meta.map, item("Acq time", DT_DOUBLE, &acq, 8));
        H5File file;
        ASSERT_EQ(file.open(path.c_str()), 0);
        ASSERT_EQ(file.saveFrame("", const_cast<short*>(pixels.data()), DT_I16, 3, 2, meta.map), 0);
    }
    const std::string out = proctest::h5dump("", path);
    for (const char* expected :
         {"GROUP \"Frame_0\"", "DATASET \"Data\"", "H5T_STD_I16LE", "SIMPLE { ( 6 ) / ( 6 ) }",
          "(0): 1, -2, 3, -4, 5, -6", "DATASET \"Width\"", "H5T_STD_U32LE", "(0): 3", "DATASET \"Height\"", "(0): 2",
          "DATASET \"AcqTime\"", "H5T_IEEE_F64LE", "(0): 0.5", "GROUP \"MetaData\"", "DATASET \"Acq time\""})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

} // namespace

namespace {

// Saves frame k (width x 8 unsigned 32-bit pixels, each k, and an item telling k) to the open
// file; 0 or the save's code.
int saveNumbered(H5File& h5, unsigned k, unsigned width)
{
    std::vector<unsigned> pixels(size_t(width) * 8, k);
    MapGuard meta;
    const double value = k;
    putMetaData(meta.map, item("Acq time", DT_DOUBLE, &value, sizeof value));
    return h5.saveFrame("/run", pixels.data(), DT_U32, width, 8, meta.map);
}

// Empty where frame k of the file loads whole as saveNumbered wrote it.
std::string numberedWhole(H5File& h5, unsigned k, unsigned width)
{
    Buffer<unsigned char> data;
    _DataType type = DT_UNKNOWN;
    unsigned w = 0, h = 0;
    MapGuard meta;
    if (h5.loadFrame("/run", k, data, type, w, h, meta.map) != 0)
        return "frame " + std::to_string(k) + ": " + h5.lastError();
    if (type != DT_U32 || w != width || h != 8 || data.size != size_t(width) * 8 * 4)
        return "frame " + std::to_string(k) + " has another form";
    for (size_t i = 0; i < size_t(width) * 8; ++i) {
        unsigned v = 0;
        std::memcpy(&v, data.data + i * 4, 4);
        if (v != k)
            return "frame " + std::to_string(k) + " holds another's pixels";
    }
    double acq = -1;
    if (!metaDataDouble(meta.map, "Acq time", &acq) || acq != double(k))
        return "frame " + std::to_string(k) + " without its item";
    return {};
}

} // namespace

namespace {

// Whether the bytes at path begin with old: the old objects are as they were, whatever a
// stopped writer added beyond them (which they do not reach).
bool holdsOld(const std::vector<unsigned char>& bytes, const std::vector<unsigned char>& old)
{
    return bytes.size() >= old.size() && std::equal(old.begin(), old.end(), bytes.begin());
}

// Whether a journal whose records are committed stands in the first slot beside path: its
// header's count of records (the little-endian word at 72) is not 0.
bool hotJournalStands(const std::string& path)
{
    const std::string bytes = writefail::readBytes(hdfjournal::journalPath(path));
    if (bytes.size() < 80)
        return false;
    uint64_t count = 0;
    for (int i = 7; i >= 0; --i)
        count = count << 8 | static_cast<unsigned char>(bytes[72 + i]);
    return count != 0;
}

// Writes pattern (two frames) to path, then kills an append of a third frame before the first
// call after its journal was committed: the file's old bytes stand and a hot journal beside
// it. False where no such step was met (or no child can be traced).
bool leaveHotJournal(const std::string& path, const std::vector<unsigned char>& pattern)
{
    for (unsigned n = 0; n < 400; ++n) {
        ::unlink(hdfjournal::journalPath(path).c_str());
        writefail::writeBytes(path, std::string(pattern.begin(), pattern.end()));
        const int killed = writefail::killBeforeCall(n, [&] {
            H5File h5;
            return h5.open(path.c_str()) != 0 || saveNumbered(h5, 2, 300) != 0 || h5.close() != 0;
        });
        if (killed != 1)
            return false;
        if (hotJournalStands(path))
            return true;
    }
    return false;
}

// The frames a reader lists in path's /run, or -1 where it cannot be opened for reading.
long listedForReading(const std::string& path)
{
    H5File h5;
    if (h5.openForReading(path.c_str(), 0) != 0)
        return -1;
    return long(h5.listedFrameCount("/run"));
}

std::vector<unsigned char> twoFramePattern(const std::string& path)
{
    H5File h5;
    if (h5.open(path.c_str()) != 0 || saveNumbered(h5, 0, 8) != 0 || saveNumbered(h5, 1, 8) != 0 || h5.close() != 0)
        return {};
    return proctest::readBytes(path);
}

} // namespace

// An append written in place killed before each of its calls that change a file, in turn (the
// open, the frame's writes beyond the old end, the journal's records and header, its sync, the
// rewrites of the library's own nodes, the file's sync, the journal's removal). Before anything
// is put back, a reader lists the old frames or the new ones, and h5dump reads the file where
// no committed journal stands (the old objects are untouched until then). The next writer's
// open puts back the old bytes the stopped append changed, byte for byte, or finds the new
// frame whole; every frame then loads and the next append works.
TEST(H5File, AppendsKilledAtAnyStepAreUndoneAtTheNextOpen)
{
    proctest::TempDir dir;
    const std::string path = dir.file("run.h5");
    const std::vector<unsigned char> old = twoFramePattern(dir.file("pattern.h5"));
    ASSERT_FALSE(old.empty());
    bool ended = false;
    unsigned steps = 0, dumpable = 0, hot = 0;
    for (unsigned n = 0; !ended && n < 400; ++n) {
        SCOPED_TRACE("killed before call " + std::to_string(n));
        writefail::writeBytes(path, std::string(old.begin(), old.end()));
        const int killed = writefail::killBeforeCall(n, [&] {
            H5File h5;
            return h5.open(path.c_str()) != 0 || saveNumbered(h5, 2, 300) != 0 || h5.close() != 0;
        });
        if (killed < 0)
            GTEST_SKIP() << "no child can be traced here (ptrace refused)";
        ASSERT_NE(killed, 2) << "the save failed";
        ended = killed == 0;
        ++steps;
        // What another program sees of the file as the kill left it.
        const bool journalHot = hotJournalStands(path);
        hot += journalHot;
        if (proctest::haveH5dump()) {
            const std::string dump = proctest::h5dump("-H", path);
            const bool read = dump.find("error") == std::string::npos && dump.find("HDF5 \"") != std::string::npos;
            dumpable += read;
            if (!journalHot)
                EXPECT_TRUE(read) << dump;
        }
        const long seen = listedForReading(path);
        EXPECT_TRUE(seen == 2 || seen == 3) << seen;
        ASSERT_TRUE(hdfjournal::settle(path));
        EXPECT_FALSE(std::filesystem::exists(hdfjournal::journalPath(path)));
        // A journal stopped before it changed anything is removed, not set aside as another's.
        EXPECT_FALSE(std::filesystem::exists(hdfjournal::journalPath(path) + ".aside"));
        const bool asBefore = holdsOld(proctest::readBytes(path), old);
        H5File h5;
        ASSERT_EQ(h5.open(path.c_str()), 0);
        const size_t frames = h5.listedFrameCount("/run");
        EXPECT_EQ(long(frames), seen) << "the reader saw another state than the one put back";
        if (asBefore && frames == 2)
            EXPECT_EQ(frames, 2u);
        else
            ASSERT_EQ(frames, 3u) << "a file changed and not by a whole frame";
        if (ended)
            EXPECT_EQ(frames, 3u);
        for (unsigned k = 0; k < frames; ++k)
            ASSERT_EQ(numberedWhole(h5, k, k < 2 ? 8 : 300), "");
        ASSERT_EQ(saveNumbered(h5, unsigned(frames), 8), 0);
        ASSERT_EQ(h5.close(), 0);
        ASSERT_EQ(h5.open(path.c_str()), 0);
        EXPECT_EQ(h5.listedFrameCount("/run"), frames + 1);
        EXPECT_EQ(numberedWhole(h5, unsigned(frames), 8), "");
        h5.close();
        const std::string dump = proctest::h5dump("-H", path);
        EXPECT_EQ(dump.find("error"), std::string::npos) << dump;
    }
    EXPECT_TRUE(ended) << "the append did not end within the calls tried";
    EXPECT_GT(hot, 0u) << "no step left a committed journal";
    std::printf("kill steps %u, with a committed journal %u, read by h5dump as left %u\n", steps, hot, dumpable);
}

// A hot journal (an append killed once its journal was committed) and then the file at its
// name replaced, rewritten, renamed or copied: a journal is played back only onto the file it
// was made for, unchanged since; otherwise it is set aside, and the file that has the name
// keeps every byte. A copy of the file with its journal elsewhere is not made longer.
// The library writes a group's whole name heap again at every append: the journal keeps only
// the pages whose bytes change, so it stays as small at thousands of frames as at a few, and
// is played back as well.
TEST(H5File, AnAppendsJournalHoldsOnlyThePagesItChanges)
{
    proctest::TempDir dir;
    const unsigned frames = 1500, side = 8;
    const std::string made = dir.file("made.h5");
    {
        H5File h5;
        ASSERT_EQ(h5.open(made.c_str()), 0);
        ASSERT_EQ(saveNumbered(h5, 0, side), 0);
        ASSERT_EQ(h5.close(), 0);
    }
    const hid_t f = H5Fopen(made.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const std::vector<unsigned> pixels(size_t(side) * 8, 7);
    const hsize_t one = 1, n = pixels.size();
    for (unsigned k = 1; k < frames; ++k) {
        const hid_t g = H5Gcreate2(f, ("/run/Frame_" + std::to_string(k)).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(g, 0);
        const unsigned height = 8;
        ASSERT_GE(H5LTmake_dataset(g, "Width", 1, &one, H5T_NATIVE_UINT, &side), 0);
        ASSERT_GE(H5LTmake_dataset(g, "Height", 1, &one, H5T_NATIVE_UINT, &height), 0);
        ASSERT_GE(H5LTmake_dataset(g, "Data", 1, &n, H5T_NATIVE_UINT, pixels.data()), 0);
        H5Gclose(g);
    }
    ASSERT_GE(H5Fclose(f), 0);
    const std::vector<unsigned char> pattern = proctest::readBytes(made);
    // The names alone ("Frame_k" and its end, in eights of bytes) outgrow the bound below.
    size_t names = 0;
    for (unsigned k = 0; k < frames; ++k)
        names += (std::to_string(k).size() + 7 + 7) / 8 * 8;
    ASSERT_GT(names, size_t(20000));
    const std::string path = dir.file("run.h5");
    ASSERT_TRUE(leaveHotJournal(path, pattern));
    const size_t journal = writefail::readBytes(hdfjournal::journalPath(path)).size();
    EXPECT_LT(journal, size_t(16384)) << "a journal of " << journal << " bytes";
    EXPECT_TRUE(holdsOld(proctest::readBytes(path), pattern));
    EXPECT_EQ(listedForReading(path), long(frames));
    H5File h5;
    ASSERT_EQ(h5.open(path.c_str()), 0) << h5.lastError();
    EXPECT_EQ(h5.listedFrameCount("/run"), size_t(frames));
    ASSERT_EQ(saveNumbered(h5, frames, side), 0) << h5.lastError();
    ASSERT_EQ(h5.close(), 0) << h5.lastError();
    EXPECT_FALSE(std::filesystem::exists(hdfjournal::journalPath(path)));
    ASSERT_EQ(h5.openForReading(path.c_str(), 0), 0);
    EXPECT_EQ(h5.listedFrameCount("/run"), size_t(frames) + 1);
    EXPECT_EQ(numberedWhole(h5, frames, side), "");
}

TEST(H5File, AHotJournalIsPlayedBackOnlyOntoItsOwnFileUnchanged)
{
    proctest::TempDir dir;
    const std::vector<unsigned char> pattern = twoFramePattern(dir.file("pattern.h5"));
    ASSERT_FALSE(pattern.empty());
    const std::string path = dir.file("run.h5");
    // A file of one frame of another width, which the journal must never touch.
    const std::string other = dir.file("other.h5");
    {
        H5File h5;
        ASSERT_EQ(h5.open(other.c_str()), 0);
        ASSERT_EQ(saveNumbered(h5, 0, 5), 0);
        ASSERT_EQ(h5.close(), 0);
    }
    const std::vector<unsigned char> otherBytes = proctest::readBytes(other);
    std::filesystem::create_directory(dir.file("copies"));
    struct Case {
        const char* what;
        // Changes what has the name after the kill; gives the path to open then and whether it
        // must hold `other`'s bytes afterwards (else the old two frames).
        std::function<std::string(bool* holdsOther)> change;
    };
    const Case cases[] = {
        {"the same file, untouched", [&](bool* o) { *o = false; return path; }},
        {"another file moved onto the name",
         [&](bool* o) {
             *o = true;
             std::filesystem::copy_file(other, dir.file("new.h5"), std::filesystem::copy_options::overwrite_existing);
             std::filesystem::rename(dir.file("new.h5"), path);
             return path;
         }},
        {"rewritten in place by another program",
         [&](bool* o) {
             *o = false;
             const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
             if (f < 0)
                 return std::string();
             const hsize_t dims[1] = {4096};
             std::vector<int> values(4096, 7);
             const hid_t space = H5Screate_simple(1, dims, nullptr);
             const hid_t d = H5Dcreate2(f, "extra", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
             H5Dwrite(d, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
             H5Dclose(d);
             H5Sclose(space);
             H5Fclose(f);
             return path;
         }},
        {"renamed, and another file made at the name",
         [&](bool* o) {
             *o = true;
             std::filesystem::rename(path, dir.file("renamed.h5"));
             std::filesystem::copy_file(other, path);
             return path;
         }},
        {"copied with its journal to another folder",
         [&](bool* o) {
             *o = false;
             std::filesystem::copy_file(path, dir.file("copies/run.h5"));
             std::filesystem::copy_file(hdfjournal::journalPath(path), hdfjournal::journalPath(dir.file("copies/run.h5")));
             return dir.file("copies/run.h5");
         }},
        {"copied without its journal",
         [&](bool* o) {
             *o = false;
             std::filesystem::copy_file(path, dir.file("copies/run.h5"));
             return dir.file("copies/run.h5");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.file("copies"));
        std::filesystem::create_directory(dir.file("copies"));
        std::filesystem::remove(dir.file("renamed.h5"));
        std::filesystem::remove(hdfjournal::journalPath(path) + ".aside");
        if (!leaveHotJournal(path, pattern))
            GTEST_SKIP() << "no child can be traced here, or no step left a committed journal";
        bool holdsOther = false;
        const std::string target = c.change(&holdsOther);
        ASSERT_FALSE(target.empty());
        const std::vector<unsigned char> before = proctest::readBytes(target);
        const bool own = std::string(c.what) == "the same file, untouched";
        const bool rewritten = std::string(c.what) == "rewritten in place by another program";
        // A reader writes nothing, and reads the old frames through the journal where it is the
        // file's own, else the file as it stands.
        const long seen = listedForReading(target);
        EXPECT_EQ(proctest::readBytes(target), before);
        EXPECT_EQ(seen, holdsOther ? 1 : 2);
        H5File h5;
        ASSERT_EQ(h5.open(target.c_str()), 0) << h5.lastError();
        h5.close();
        const std::vector<unsigned char> after = proctest::readBytes(target);
        if (holdsOther)
            EXPECT_EQ(after, otherBytes);
        else if (own)
            EXPECT_EQ(after, pattern);
        else if (rewritten)
            EXPECT_EQ(after, before) << "another program's change was undone";
        else
            EXPECT_LE(after.size(), before.size()) << "a journal made the file longer";
        // Copies keep what the kill left beyond the old objects (or the library cuts it off):
        // still the two old frames for every reader.
        if (!holdsOther && !rewritten)
            EXPECT_TRUE(holdsOld(after, pattern));
        EXPECT_EQ(listedForReading(target), holdsOther ? 1 : 2);
        // The journal is gone (played back) or set aside beside the file it was made for.
        EXPECT_FALSE(std::filesystem::exists(hdfjournal::journalPath(target)));
        if (!own && target == path)
            EXPECT_TRUE(std::filesystem::exists(hdfjournal::journalPath(path) + ".aside"));
        // And an append to what has the name works.
        ASSERT_EQ(h5.open(target.c_str()), 0);
        EXPECT_EQ(saveNumbered(h5, unsigned(h5.listedFrameCount("/run")), 8), 0);
        EXPECT_EQ(h5.close(), 0);
        EXPECT_EQ(proctest::readBytes(other), otherBytes);
        std::filesystem::remove(path);
    }
}

// Entries others planted at the journal's names, and journals of this user's that are not of
// this file: none blocks an append, none is written through; this user's own are set aside.
TEST(H5File, PlantedJournalNamesNeverBlockAnAppend)
{
    proctest::TempDir dir;
    const std::string path = dir.file("held.h5"), victim = dir.file("victim");
    writefail::writeBytes(victim, "the victim's bytes");
    const std::string journal = hdfjournal::journalPath(path);
    struct Case {
        const char* what;
        std::function<bool()> plant;
        bool setAside; // this user's own regular file: renamed out of the way
    };
    std::vector<Case> cases = {
        {"a symbolic link to another file", [&] { return symlink(victim.c_str(), journal.c_str()) == 0; }, false},
        {"a FIFO", [&] { return mkfifo(journal.c_str(), 0666) == 0; }, false},
        {"a journal of the older form that names no file",
         [&] {
             writefail::writeBytes(journal, std::string("ZVH5JRN1") + std::string("\x10\0\0\0\0\0\0\0", 8));
             return chmod(journal.c_str(), 0600) == 0;
         },
         true},
        {"a file of garbage of a size with a 4 GiB record's place",
         [&] {
             std::string bytes(600, '\xff');
             std::memcpy(bytes.data(), "ZVH5JRN2", 8);
             writefail::writeBytes(journal, bytes);
             return chmod(journal.c_str(), 0600) == 0;
         },
         true},
    };
    if (geteuid() == 0)
        cases.push_back({"another user's file",
                         [&] {
                             writefail::writeBytes(journal, "planted");
                             return chown(journal.c_str(), 65534, 65534) == 0;
                         },
                         false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        {
            H5File h5;
            ASSERT_EQ(h5.open(path.c_str()), 0);
            ASSERT_EQ(saveNumbered(h5, 0, 8), 0);
            ASSERT_EQ(h5.close(), 0);
        }
        ASSERT_TRUE(c.plant());
        struct stat planted {};
        ASSERT_EQ(lstat(journal.c_str(), &planted), 0);
        EXPECT_EQ(listedForReading(path), 1);
        for (unsigned k = 1; k < 3; ++k) {
            H5File h5;
            ASSERT_EQ(h5.open(path.c_str()), 0) << h5.lastError();
            ASSERT_EQ(saveNumbered(h5, k, 8), 0);
            ASSERT_EQ(h5.close(), 0) << h5.lastError();
        }
        EXPECT_EQ(listedForReading(path), 3);
        struct stat now {};
        if (c.setAside) {
            EXPECT_NE(lstat(journal.c_str(), &now), 0);
            EXPECT_EQ(lstat((journal + ".aside").c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, planted.st_ino);
        } else {
            ASSERT_EQ(lstat(journal.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, planted.st_ino);
            EXPECT_EQ(now.st_mode, planted.st_mode);
        }
        EXPECT_EQ(writefail::readBytes(victim), "the victim's bytes");
        std::filesystem::remove(journal);
        std::filesystem::remove(journal + ".aside");
    }
}

// The file held open in a child process (a writer or a reader of another program of this
// system) until this object goes; the child ends also when this process does.
class HeldElsewhere {
public:
    HeldElsewhere(const std::string& path, bool writer)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            return;
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            hdfjournal::Guard guard;
            const char answer = guard.open(path, writer, 0) ? 'y' : 'n';
            (void)!write(up[1], &answer, 1);
            char c;
            (void)!read(down[0], &c, 1); // until the parent says so, or ends
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        toChild = down[1];
        struct pollfd p {up[0], POLLIN, 0};
        char answer = 'n';
        if (pid > 0 && poll(&p, 1, 10000) == 1 && read(up[0], &answer, 1) == 1)
            held = answer == 'y';
        close(up[0]);
    }
    ~HeldElsewhere()
    {
        if (toChild >= 0)
            close(toChild);
        if (pid > 0)
            writefail::waitForChild(pid);
    }
    bool held = false;

private:
    pid_t pid = -1;
    int toChild = -1;
};

// A writer at work (in another process) holds the file: a reader waits its bound once and
// says a save is at work; a second writer is refused the same way. Readers share the file,
// and a writer waits for them. Within one process a second open shares the first.
TEST(H5File, AWriterAtWorkKeepsReadersAndWritersOutWithinABound)
{
    proctest::TempDir dir;
    const std::string path = dir.file("busy.h5");
    ASSERT_FALSE(twoFramePattern(path).empty());
    struct Case {
        const char* what;
        bool firstWriter, secondWriter, admitted;
    };
    const Case cases[] = {
        {"a reader beside a writer", true, false, false},
        {"a writer beside a writer", true, true, false},
        {"a writer beside a reader", false, true, false},
        {"a reader beside a reader", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldElsewhere first(path, c.firstWriter);
        ASSERT_TRUE(first.held);
        hdfjournal::Guard second;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(second.open(path, c.secondWriter, 200), c.admitted);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (!c.admitted) {
            EXPECT_TRUE(second.busy());
            EXPECT_NE(second.error().find("a save of " + path + " is at work"), std::string::npos) << second.error();
            EXPECT_GE(waited, std::chrono::milliseconds(150));
        }
        EXPECT_LT(waited, std::chrono::seconds(5));
    }
    {
        HeldElsewhere writer(path, true);
        ASSERT_TRUE(writer.held);
        H5File h5;
        EXPECT_EQ(h5.openForReading(path.c_str(), 100), -1);
        EXPECT_NE(h5.lastError().find("is at work"), std::string::npos) << h5.lastError();
    }
    H5File reading, writing;
    ASSERT_EQ(reading.openForReading(path.c_str(), 100), 0);
    EXPECT_EQ(reading.listedFrameCount("/run"), 2u);
    // A second open in this process shares the first (as the library does).
    ASSERT_EQ(writing.openForReading(path.c_str(), 0), 0);
    EXPECT_EQ(writing.listedFrameCount("/run"), 2u);
}

// A count or load opens the file for reading only: the file's bytes and times stay, no entry is
// made in its folder (also where the folder and the file may not be written).
TEST(H5File, ReadingWritesNothing)
{
    proctest::TempDir dir;
    std::filesystem::create_directory(dir.file("ro"));
    const std::string path = dir.file("ro/run.h5");
    ASSERT_FALSE(twoFramePattern(path).empty());
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "a 0555 folder and a 0444 file" : "a writable folder");
        if (readOnly) {
            ASSERT_EQ(chmod(path.c_str(), 0444), 0);
            ASSERT_EQ(chmod(dir.file("ro").c_str(), 0555), 0);
        }
        const auto entries = writefail::snapshot(dir.file("ro"));
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        {
            H5File h5;
            ASSERT_EQ(h5.openForReading(path.c_str(), 0), 0) << h5.lastError();
            EXPECT_EQ(h5.listedFrameCount("/run"), 2u);
            EXPECT_EQ(numberedWhole(h5, 1, 8), "");
            EXPECT_EQ(h5.close(), 0);
        }
        FrameFiles files;
        EXPECT_EQ(files.openFile(path), 0);
        files.closeFile();
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(writefail::snapshot(dir.file("ro")), entries);
    }
    chmod(dir.file("ro").c_str(), 0755);
}

// The frames counted of a file, or left by this process's own save, are taken as they were
// only while the file stands as then: another program's change right after, also one that
// leaves its size as it was, is looked at.
TEST(H5File, ListedFramesAreLookedAtAgainOnceAnotherProgramChangedTheFile)
{
    struct Change {
        const char* what;
        std::function<bool(hid_t file)> make;
        long listed; // after the change
        bool sameSize;
    };
    const unsigned side = 8, k = 3, nine = 9;
    const std::vector<unsigned> pixels(size_t(side) * 8, k);
    const hsize_t one = 1, n = pixels.size();
    const std::vector<Change> changes = {
        {"the last frame's Data removed", [](hid_t f) { return H5Ldelete(f, "/run/Frame_2/Data", H5P_DEFAULT) >= 0; },
         2, true},
        {"the last frame's Width rewritten in place",
         [&](hid_t f) {
             const hid_t d = H5Dopen2(f, "/run/Frame_2/Width", H5P_DEFAULT);
             const bool ok = d >= 0 && H5Dwrite(d, H5T_NATIVE_UINT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &nine) >= 0;
             return H5Dclose(d) >= 0 && ok;
         },
         2, true},
        {"a frame added",
         [&](hid_t f) {
             const hid_t g = H5Gcreate2(f, "/run/Frame_3", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
             const bool ok = g >= 0 && H5LTmake_dataset(g, "Width", 1, &one, H5T_NATIVE_UINT, &side) >= 0 &&
                             H5LTmake_dataset(g, "Height", 1, &one, H5T_NATIVE_UINT, &side) >= 0 &&
                             H5LTmake_dataset(g, "Data", 1, &n, H5T_NATIVE_UINT, pixels.data()) >= 0;
             return H5Gclose(g) >= 0 && ok;
         },
         4, false},
    };
    for (const bool countedFirst : {false, true})
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.what) + (countedFirst ? ", counted before" : ", right after a save"));
            proctest::TempDir dir;
            const std::string path = dir.file("run.h5");
            {
                H5File h5;
                ASSERT_EQ(h5.open(path.c_str()), 0);
                for (unsigned i = 0; i < 3; ++i)
                    ASSERT_EQ(saveNumbered(h5, i, side), 0);
                ASSERT_EQ(h5.close(), 0) << h5.lastError();
            }
            if (countedFirst)
                ASSERT_EQ(listedForReading(path), 3);
            struct stat before {}, after {};
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
            ASSERT_GE(f, 0);
            EXPECT_TRUE(change.make(f));
            ASSERT_GE(H5Fclose(f), 0);
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            if (change.sameSize)
                ASSERT_EQ(after.st_size, before.st_size) << "the change is meant to keep the size";
            EXPECT_EQ(listedForReading(path), change.listed);
            // An append takes the place the count gives.
            H5File h5;
            ASSERT_EQ(h5.open(path.c_str()), 0);
            ASSERT_EQ(saveNumbered(h5, unsigned(change.listed), side), 0) << h5.lastError();
            ASSERT_EQ(h5.close(), 0) << h5.lastError();
            EXPECT_EQ(listedForReading(path), change.listed + 1);
        }
}

// The objects of each kind the HDF5 library holds open in any file (files, groups, datasets,
// named types, attributes). Identifiers of the library's own kinds cannot be counted from
// outside (H5Inmembers refuses them); these can.
std::string openIdentifiers()
{
    std::string out;
    const std::pair<unsigned, const char*> kinds[] = {{H5F_OBJ_FILE, "files"},
                                                      {H5F_OBJ_GROUP, "groups"},
                                                      {H5F_OBJ_DATASET, "datasets"},
                                                      {H5F_OBJ_DATATYPE, "types"},
                                                      {H5F_OBJ_ATTR, "attributes"}};
    for (const auto& [kind, name] : kinds)
        out += std::string(name) + " " + std::to_string(H5Fget_obj_count(H5F_OBJ_ALL, kind)) + "; ";
    return out;
}

// A malformed file's header can make the HDF5 library ask for an absurd amount of memory, which
// it takes as a failed read when malloc answers null; the address checker would end the program
// there instead.
// Of such a header the library keeps the object it failed to load on a free list of its own,
// which it never gives back: its leak, not one of ours (what the test counts are our objects).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libhdf5_serial.so\nleak:libhdf5.so\n";
}
#endif

// Malformed files (cut, bytes flipped) counted and loaded many times leave no HDF5 object open.
TEST(H5File, MalformedFilesLeaveNothingOpen)
{
    proctest::TempDir dir;
    const std::vector<unsigned char> good = twoFramePattern(dir.file("good.h5"));
    ASSERT_FALSE(good.empty());
    const std::string openBefore = openIdentifiers();
    {
        // The count sees what is open.
        H5File h5;
        ASSERT_EQ(h5.openForReading(dir.file("good.h5").c_str(), 0), 0);
        EXPECT_EQ(h5.listedFrameCount("/run"), 2u);
        EXPECT_NE(openIdentifiers(), openBefore);
    }
    ASSERT_EQ(openIdentifiers(), openBefore);
    for (unsigned k = 0; k < 400; ++k) {
        std::vector<unsigned char> bad = good;
        if (k % 4 == 0)
            bad.resize(size_t(k * 37) % good.size());
        else
            for (unsigned j = 0; j < 8; ++j)
                bad[(size_t(k) * 7919 + j * 104729) % bad.size()] ^= static_cast<unsigned char>(1 + (k + j) % 255);
        const std::string path = dir.file("bad" + std::to_string(k % 8) + ".h5");
        proctest::writeBytes(path, bad);
        H5File h5;
        if (h5.openForReading(path.c_str(), 0) == 0) {
            const size_t n = h5.listedFrameCount("/run");
            for (unsigned f = 0; f < n && f < 3; ++f) {
                Buffer<unsigned char> data;
                _DataType type = DT_UNKNOWN;
                unsigned w = 0, h = 0;
                MapGuard meta;
                h5.loadFrame("/run", f, data, type, w, h, meta.map);
            }
            h5.close();
        }
        ASSERT_EQ(openIdentifiers(), openBefore) << "after malformed file " << k;
    }
}
