// HDF5 frame files: the layout of saved frames (groups, sizes, times, Data, metadata), their
// loading, the refusals that keep a frame whole (types, sizes, failed writes), and appends
// killed part-way, undone through their journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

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

// An append written in place killed before each of its calls that change a file, in turn (the
// open, the frame's writes beyond the old end, the library's rewrites of its own nodes at the
// close, the journal's removal): the next open puts back the old bytes the stopped append left
// changed, byte for byte, or finds the new frame whole; every frame then loads and the next
// append works.
TEST(H5File, AppendsKilledAtAnyStepAreUndoneAtTheNextOpen)
{
    proctest::TempDir dir;
    const std::string pattern = dir.file("pattern.h5"), path = dir.file("run.h5");
    {
        H5File h5;
        ASSERT_EQ(h5.open(pattern.c_str()), 0);
        ASSERT_EQ(saveNumbered(h5, 0, 8), 0);
        ASSERT_EQ(saveNumbered(h5, 1, 8), 0);
        ASSERT_EQ(h5.close(), 0);
    }
    const std::vector<unsigned char> old = proctest::readBytes(pattern);
    bool ended = false;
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
        ASSERT_TRUE(hdfjournal::settle(path));
        EXPECT_FALSE(std::filesystem::exists(hdfjournal::journalPath(path)));
        const bool asBefore = proctest::readBytes(path) == old;
        H5File h5;
        ASSERT_EQ(h5.open(path.c_str()), 0);
        const size_t frames = h5.listedFrameCount("/run");
        if (asBefore)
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
}

// A journal that is not this program's to play back: one a writer at work holds (its lock
// taken), and one of another user (where the test runs as root). The file is left as it is,
// the journal too, and no append is made beside it.
TEST(H5File, AJournalOfAWriterAtWorkOrOfAnotherUserIsNotPlayedBack)
{
    proctest::TempDir dir;
    const std::string path = dir.file("held.h5");
    {
        H5File h5;
        ASSERT_EQ(h5.open(path.c_str()), 0);
        ASSERT_EQ(saveNumbered(h5, 0, 8), 0);
        ASSERT_EQ(h5.close(), 0);
    }
    const std::vector<unsigned char> old = proctest::readBytes(path);
    // A journal that would cut the file to 16 bytes were it played back.
    std::string journal = std::string("ZVH5JRN1") + std::string("\x10\0\0\0\0\0\0\0", 8);
    const std::string journalPath = hdfjournal::journalPath(path);
    struct Case {
        const char* what;
        bool locked;
        uid_t owner;
    };
    std::vector<Case> cases = {{"a writer at work", true, geteuid()}};
    if (geteuid() == 0)
        cases.push_back({"another user's", false, 65534});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writefail::writeBytes(journalPath, journal);
        ASSERT_EQ(chmod(journalPath.c_str(), 0600), 0);
        if (c.owner != geteuid())
            ASSERT_EQ(chown(journalPath.c_str(), c.owner, c.owner), 0);
        const int held = open(journalPath.c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (c.locked)
            ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
        EXPECT_FALSE(hdfjournal::settle(path));
        {
            H5File h5;
            ASSERT_EQ(h5.open(path.c_str()), 0);
            EXPECT_EQ(h5.listedFrameCount("/run"), 1u);
            EXPECT_EQ(numberedWhole(h5, 0, 8), "");
            EXPECT_NE(saveNumbered(h5, 1, 8), 0);
            h5.close();
        }
        close(held);
        EXPECT_EQ(proctest::readBytes(path), old);
        EXPECT_EQ(writefail::readBytes(journalPath), journal);
        ASSERT_EQ(unlink(journalPath.c_str()), 0);
    }
}
