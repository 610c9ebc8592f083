#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/mpxframefile.h"
#include "logcapture.h"
#include "replacefile.h"
#include "typedvalues.h"
#include "writefailures.h"
#include "zverrors.h"

using zv::IndexItem;
using zv::MpxFrameFile;

namespace {

constexpr uint32_t kAscii = MpxFrameFile::kSaveAscii;
constexpr uint32_t kAppend = MpxFrameFile::kSaveAppend;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

template <typename T>
std::string bytesOf(const std::vector<T>& values)
{
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <typename T>
std::string le(T value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A metadata map that owns its items, as a frame's does.
struct Items {
    MpxFrameFile::MetaDataMap map;
    Items() = default;
    Items(const Items&) = delete;
    ~Items()
    {
        for (auto& entry : map)
            delete entry.second;
    }
    void add(const char* name, const char* desc, uint32_t type, const void* bytes, uint64_t size)
    {
        delete map[name];
        map[name] = new MetaData(name, desc, type, bytes, size);
    }
    template <typename T>
    std::vector<T> values(const char* name) const
    {
        auto it = map.find(name);
        if (it == map.end())
            return {};
        const T* p = static_cast<const T*>(it->second->data());
        return std::vector<T>(p, p + it->second->size() / sizeof(T));
    }
};

struct Loaded {
    int rc = 0;
    Buffer<uint8_t> buffer;
    uint32_t type = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Items items;

    template <typename T>
    std::vector<T> values() const
    {
        const T* p = reinterpret_cast<const T*>(buffer.data);
        return std::vector<T>(p, p + buffer.size / sizeof(T));
    }
};

class FrameFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv_framefiles.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        logcapture::clear();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    template <typename T>
    int save(const std::string& file, const std::vector<T>& values, uint32_t type, uint32_t flags, uint32_t width,
             uint32_t height, const Items* items = nullptr)
    {
        static const Items none;
        return MpxFrameFile::save(file.c_str(), values.data(), type, flags, width, height, (items ? items : &none)->map);
    }

    std::unique_ptr<Loaded> load(const std::string& file, uint32_t index = 0)
    {
        auto result = std::make_unique<Loaded>();
        result->rc = MpxFrameFile::load(file.c_str(), index, result->buffer, &result->type, &result->width,
                                        &result->height, result->items.map);
        return result;
    }

    std::string dir;
};

} // namespace

// ---- single frames, exact bytes -------------------------------------------------------------

TEST_F(FrameFiles, AsciiMatrixWithDescriptorExactBytesAndBack)
{
    const std::string file = path("a.txt");
    Items items;
    const double acq = 0.1;
    items.add("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, 8);
    ASSERT_EQ(save<uint32_t>(file, {1, 2, 3, 4, 5, 6}, DT_U32, kAscii, 3, 2, &items), 0);
    EXPECT_EQ(slurp(file), "1 2 3\n4 5 6\n");
    EXPECT_EQ(slurp(file + ".dsc"), "A000000001\n[F0]\nType=u32 matrix width=3 height=2\n"
                                    "\"Acq time\" (\"Acquisition time [s]\"):\ndouble[1]\n0.100000 \n\n");
    EXPECT_FALSE(exists(file + ".idx"));

    auto got = load(file);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->type, DT_U32);
    EXPECT_EQ(got->width, 3u);
    EXPECT_EQ(got->height, 2u);
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(got->items.values<double>("Acq time"), (std::vector<double>{0.1}));

    // A later single-frame save replaces the descriptor.
    ASSERT_EQ(save<uint32_t>(file, {9}, DT_U32, kAscii, 1, 1), 0);
    EXPECT_EQ(slurp(file + ".dsc"), "A000000001\n[F0]\nType=u32 matrix width=1 height=1\n");
}

TEST_F(FrameFiles, AsciiValueFormsOfEveryWritableType)
{
    auto fmt = [](const char* form, auto v) {
        char text[512];
        std::snprintf(text, sizeof(text), form, v);
        return std::string(text);
    };
    struct Case {
        uint32_t type;
        std::string bytes; // two values
        std::string matrix;
        std::string sparse;
    };
    const float f1 = 2.25f, f2 = -1.0f / 3;
    const double d1 = 1e20, d2 = -0.1;
    const Case cases[] = {
        {DT_BYTE, bytesOf<uint8_t>({7, 255}), "7 255\n", "0\t7\n1\t255\n"},
        {DT_I16, bytesOf<int16_t>({-1, 2}), "-1 2\n", "0\t-1\n1\t2\n"},
        {DT_U16, bytesOf<uint16_t>({65535, 0}), "65535 0\n", "0\t65535\n"},
        {DT_I32, bytesOf<int32_t>({-70000, 1}), "-70000 1\n", "0\t-70000\n1\t1\n"},
        {DT_U32, bytesOf<uint32_t>({4294967295u, 0}), "4294967295 0\n", "0\t4294967295\n"},
        {DT_U64, bytesOf<uint64_t>({18446744073709551615ull, 3}), "18446744073709551615 3\n",
         "0\t18446744073709551615\n1\t3\n"},
        {DT_FLOAT, bytesOf<float>({f1, f2}), fmt("%.3f ", double(f1)) + fmt("%.3f\n", double(f2)),
         "0\t" + fmt("%.3f\n", double(f1)) + "1\t" + fmt("%.3f\n", double(f2))},
        {DT_DOUBLE, bytesOf<double>({d1, d2}), fmt("%lf ", d1) + fmt("%lf\n", d2),
         "0\t" + fmt("%f\n", d1) + "1\t" + fmt("%f\n", d2)},
    };
    for (const Case& c : cases) {
        const std::string m = path("m" + std::to_string(c.type));
        const std::string s = path("s" + std::to_string(c.type));
        ASSERT_EQ(MpxFrameFile::save(m.c_str(), c.bytes.data(), c.type, kAscii | ZV_FRAMESAVE_NODSC, 2, 1, {}), 0);
        ASSERT_EQ(MpxFrameFile::save(s.c_str(), c.bytes.data(), c.type,
                                     kAscii | ZV_FRAMESAVE_SPARSEX | ZV_FRAMESAVE_NODSC, 2, 1, {}),
                  0);
        EXPECT_EQ(slurp(m), c.matrix) << typeNames[c.type];
        EXPECT_EQ(slurp(s), c.sparse) << typeNames[c.type];
        EXPECT_FALSE(exists(m + ".dsc"));
    }
    // Types without a text form write nothing at all.
    const std::string bytes(16, '\1');
    for (uint32_t type : {DT_CHAR, DT_I64, DT_BOOL, DT_STRING}) {
        const std::string m = path("none" + std::to_string(type));
        EXPECT_EQ(MpxFrameFile::save(m.c_str(), bytes.data(), type, kAscii, 2, 1, {}), -4);
        EXPECT_EQ(MpxFrameFile::save(m.c_str(), bytes.data(), type, kAscii | ZV_FRAMESAVE_SPARSEXY, 2, 1, {}), -1);
        EXPECT_EQ(MpxFrameFile::save(m.c_str(), bytes.data(), type, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX, 2,
                                     1, {}),
                  -1);
        EXPECT_FALSE(exists(m));
        EXPECT_FALSE(exists(m + ".dsc"));
    }
}

TEST_F(FrameFiles, FastFormatterMatchesPrintf)
{
    // Doubles of every magnitude and sign, rounding ties included, written as the matrix
    // form prints them.
    std::vector<double> values = {0.0, -0.0, 0.5, 0.0000005, 0.0000015, 2.5e-7, 123456.789, -9.9999995, 1e300,
                                  -1.7976931348623157e308, std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
    uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 2000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double v;
        std::memcpy(&v, &state, 8);
        values.push_back(std::isfinite(v) && std::fabs(v) < 1e30 ? v : double(int64_t(state)) / 977.0);
    }
    const std::string file = path("fmt.txt");
    ASSERT_EQ(save<double>(file, values, DT_DOUBLE, kAscii | ZV_FRAMESAVE_NODSC, uint32_t(values.size()), 1), 0);
    std::string expected;
    char text[512];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(text, sizeof(text), i + 1 == values.size() ? "%lf\n" : "%lf ", values[i]);
        expected += text;
    }
    EXPECT_EQ(slurp(file), expected);

    std::vector<float> floats;
    for (double v : values)
        floats.push_back(static_cast<float>(v));
    ASSERT_EQ(save<float>(file, floats, DT_FLOAT, kAscii | ZV_FRAMESAVE_NODSC, 1, uint32_t(floats.size())), 0);
    expected.clear();
    for (float v : floats) {
        std::snprintf(text, sizeof(text), "%.3f\n", double(v));
        expected += text;
    }
    EXPECT_EQ(slurp(file), expected);
}

TEST_F(FrameFiles, SparseTextFormsExactBytesAndBack)
{
    const std::string xy = path("xy.txt");
    const std::string x = path("x.txt");
    const std::vector<uint32_t> values = {0, 7, 0, 0, 0, 9};
    ASSERT_EQ(save(xy, values, DT_U32, kAscii | ZV_FRAMESAVE_SPARSEXY, 3, 2), 0);
    ASSERT_EQ(save(x, values, DT_U32, kAscii | ZV_FRAMESAVE_SPARSEX, 3, 2), 0);
    EXPECT_EQ(slurp(xy), "1\t0\t7\n2\t1\t9\n");
    EXPECT_EQ(slurp(x), "1\t7\n5\t9\n");
    EXPECT_EQ(slurp(xy + ".dsc"), "A000000001\n[F0]\nType=u32 [X,Y,C] width=3 height=2\n");
    EXPECT_EQ(slurp(x + ".dsc"), "A000000001\n[F0]\nType=u32 [X,C] width=3 height=2\n");
    for (const std::string& file : {xy, x}) {
        auto got = load(file);
        ASSERT_EQ(got->rc, 0) << file;
        EXPECT_EQ(got->values<uint32_t>(), values) << file;
    }

    // Doubles: NaN counts as non-zero and comes back.
    const std::string d = path("d.txt");
    ASSERT_EQ(save<double>(d, {0, 0.5, std::numeric_limits<double>::quiet_NaN(), -2}, DT_DOUBLE,
                           kAscii | ZV_FRAMESAVE_SPARSEX, 2, 2),
              0);
    EXPECT_EQ(slurp(d), "1\t0.500000\n2\tnan\n3\t-2.000000\n");
    auto got = load(d);
    ASSERT_EQ(got->rc, 0);
    const std::vector<double> back = got->values<double>();
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0], 0.0);
    EXPECT_EQ(back[1], 0.5);
    EXPECT_TRUE(std::isnan(back[2]));
    EXPECT_EQ(back[3], -2.0);

    // No non-zero pixel: an empty data file that reads back as zeros.
    const std::string zero = path("zero.txt");
    ASSERT_EQ(save<int16_t>(zero, {0, 0, 0, 0}, DT_I16, kAscii | ZV_FRAMESAVE_SPARSEXY, 2, 2), 0);
    EXPECT_EQ(slurp(zero), "");
    got = load(zero);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->type, DT_I16);
    EXPECT_EQ(got->values<int16_t>(), (std::vector<int16_t>{0, 0, 0, 0}));
}

TEST_F(FrameFiles, BinaryFormsExactBytesAndBack)
{
    const std::string dense = path("d.zbf");
    ASSERT_EQ(save<uint32_t>(dense, {1, 0x01020304}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), 0);
    EXPECT_EQ(slurp(dense), std::string("\x01\x00\x00\x00\x04\x03\x02\x01", 8));
    EXPECT_EQ(slurp(dense + ".dsc"), "B000000001\n[F0]\nType=u32 matrix width=2 height=1\n");

    const std::string xy = path("xy.zbf");
    const std::vector<int16_t> shorts = {0, -2, 0, 0, 0, 5};
    ASSERT_EQ(save(xy, shorts, DT_I16, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEXY, 3, 2), 0);
    EXPECT_EQ(slurp(xy), le<uint32_t>(1) + le<uint32_t>(0) + le<int16_t>(-2) + le<uint32_t>(2) + le<uint32_t>(1) +
                             le<int16_t>(5));
    EXPECT_EQ(slurp(xy + ".dsc"), "B000000001\n[F0]\nType=i16 [X,Y,C] width=3 height=2\n");

    const std::string x = path("x.zbf");
    const std::vector<double> doubles = {0, 0, 0, 1.5};
    ASSERT_EQ(save(x, doubles, DT_DOUBLE, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX, 2, 2), 0);
    EXPECT_EQ(slurp(x), le<uint32_t>(3) + le<double>(1.5));

    const std::string wide = path("u64.zbf");
    const std::vector<uint64_t> longs = {0, 18446744073709551615ull};
    ASSERT_EQ(save(wide, longs, DT_U64, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX, 2, 1), 0);
    EXPECT_EQ(slurp(wide), le<uint32_t>(1) + le<uint64_t>(18446744073709551615ull));

    auto got = load(dense);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{1, 0x01020304}));
    got = load(xy);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->values<int16_t>(), shorts);
    got = load(x);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->values<double>(), doubles);
    got = load(wide);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->values<uint64_t>(), longs);

    // Binary dense writes any type as bytes; only the five frame types read back.
    const std::string bytes = path("b.zbf");
    ASSERT_EQ(MpxFrameFile::save(bytes.c_str(), "\x01\x02", DT_BYTE, ZV_FRAMESAVE_BINARY, 2, 1, {}), 0);
    EXPECT_EQ(slurp(bytes), "\x01\x02");
    EXPECT_EQ(slurp(bytes + ".dsc"), "B000000001\n[F0]\nType=byte matrix width=2 height=1\n");
    EXPECT_EQ(load(bytes)->rc, ZV_ERR_FILE_FORMAT);
}

// ---- multi-frame files ----------------------------------------------------------------------

TEST_F(FrameFiles, MultiFrameAppendsIndexAndReadsByFrameNumber)
{
    const std::string file = path("sub/dir/m.zmf"); // directories on the way are created
    std::vector<IndexItem> expectedRecords;
    auto appendFrame = [&](auto values, uint32_t type, uint32_t w, uint32_t h) {
        if (exists(file))
            expectedRecords.push_back(IndexItem{int64_t(slurp(file + ".dsc").size()), int64_t(slurp(file).size()), 0});
        ASSERT_EQ(save(file, values, type, kAscii | kAppend, w, h), 0);
    };
    appendFrame(std::vector<uint32_t>{1, 2}, DT_U32, 2, 1);
    EXPECT_FALSE(exists(file + ".idx")); // the first frame has no record
    appendFrame(std::vector<uint32_t>{3}, DT_U32, 1, 1);
    appendFrame(std::vector<double>{0.5, 1.5}, DT_DOUBLE, 1, 2);

    EXPECT_EQ(slurp(file), "1 2\n3\n0.500000\n1.500000\n");
    EXPECT_EQ(slurp(file + ".dsc"), "A000000003\n[F0]\nType=u32 matrix width=2 height=1\n"
                                    "\n[F1]\nType=u32 matrix width=1 height=1\n"
                                    "\n[F2]\nType=double matrix width=1 height=2\n");
    const std::string index = slurp(file + ".idx");
    ASSERT_EQ(index.size(), 48u);
    EXPECT_EQ(index, std::string(reinterpret_cast<const char*>(expectedRecords.data()), 48));
    EXPECT_EQ(expectedRecords[0].dataOffset, 4);
    EXPECT_EQ(expectedRecords[1].dataOffset, 6);

    uint32_t count = 0;
    EXPECT_EQ(MpxFrameFile::getFrameCount(file.c_str(), &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(MpxFrameFile::isValidFrameFile(file.c_str()));

    auto f0 = load(file, 0);
    ASSERT_EQ(f0->rc, 0);
    EXPECT_EQ(f0->values<uint32_t>(), (std::vector<uint32_t>{1, 2}));
    auto f1 = load(file, 1);
    ASSERT_EQ(f1->rc, 0);
    EXPECT_EQ(f1->values<uint32_t>(), (std::vector<uint32_t>{3}));
    auto f2 = load(file + ".dsc", 2); // any name of the set will do
    ASSERT_EQ(f2->rc, 0);
    EXPECT_EQ(f2->type, DT_DOUBLE);
    EXPECT_EQ(f2->values<double>(), (std::vector<double>{0.5, 1.5}));

    EXPECT_EQ(load(file, 3)->rc, ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(),
              "Invalid frame index (3) for file \"" + file + "\". File contains 3 frames. ");
}

TEST_F(FrameFiles, TenBinaryAppendsKeepTheTenCharacterHeader)
{
    const std::string file = path("b.zmf");
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(save<uint64_t>(file, {i, i * 10}, DT_U64, ZV_FRAMESAVE_BINARY | kAppend, 1, 2), 0);
    EXPECT_EQ(slurp(file + ".dsc").substr(0, 11), "B000000010\n");
    EXPECT_EQ(slurp(file + ".idx").size(), 9 * 24u);
    auto got = load(file, 7);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->values<uint64_t>(), (std::vector<uint64_t>{7, 70}));
}

TEST_F(FrameFiles, SparseMultiFramesWithEmptyFrames)
{
    // An appended text sparse frame opens with "#"; empty frames, the first one included,
    // stay empty when read back instead of taking the next frame's pixels.
    const std::string text = path("s.zmf");
    const std::vector<std::vector<uint32_t>> frames = {{0, 0}, {0, 4}, {0, 0}, {5, 0}};
    for (const auto& values : frames)
        ASSERT_EQ(save(text, values, DT_U32, kAscii | kAppend | ZV_FRAMESAVE_SPARSEX, 2, 1), 0);
    EXPECT_EQ(slurp(text), "#\n1\t4\n#\n#\n0\t5\n");
    const std::string binary = path("s.bin");
    for (const auto& values : frames)
        ASSERT_EQ(save(binary, values, DT_U32, ZV_FRAMESAVE_BINARY | kAppend | ZV_FRAMESAVE_SPARSEXY, 2, 1), 0);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        for (const std::string& file : {text, binary}) {
            auto got = load(file, i);
            ASSERT_EQ(got->rc, 0) << file << " " << i;
            EXPECT_EQ(got->values<uint32_t>(), frames[i]) << file << " " << i;
        }
    }
}

TEST_F(FrameFiles, AppendingTheOtherKindWritesNothing)
{
    struct Case {
        uint32_t first;
        uint32_t second;
        const char* message;
    };
    const Case cases[] = {
        {kAscii, ZV_FRAMESAVE_BINARY, "Format is different than format of existing file, binary, existing file: ASCII."},
        {ZV_FRAMESAVE_BINARY, kAscii, "Format is different than format of existing file, ASCII, existing file: binary."},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = path("k" + std::to_string(n++) + ".zmf");
        ASSERT_EQ(save<uint32_t>(file, {1, 2}, DT_U32, c.first | kAppend, 2, 1), 0);
        ASSERT_EQ(save<uint32_t>(file, {3, 4}, DT_U32, c.first | kAppend, 2, 1), 0);
        const std::string data = slurp(file), desc = slurp(file + ".dsc"), index = slurp(file + ".idx");
        logcapture::clear();
        EXPECT_EQ(save<uint32_t>(file, {5, 6}, DT_U32, c.second | kAppend, 2, 1), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(logcapture::last(), c.message);
        EXPECT_EQ(slurp(file), data);
        EXPECT_EQ(slurp(file + ".dsc"), desc);
        EXPECT_EQ(slurp(file + ".idx"), index);
    }
}

TEST_F(FrameFiles, FailedAppendPutsEveryFileBack)
{
    // The index cannot be written (its name is taken by a directory).
    const std::string file = path("r.zmf");
    ASSERT_EQ(save<uint32_t>(file, {1}, DT_U32, kAscii | kAppend, 1, 1), 0);
    ASSERT_EQ(mkdir((file + ".idx").c_str(), 0700), 0);
    const std::string data = slurp(file), desc = slurp(file + ".dsc");
    EXPECT_EQ(save<uint32_t>(file, {2}, DT_U32, kAscii | kAppend, 1, 1), ZV_ERR_WRITE_FILE);
    EXPECT_EQ(slurp(file), data);
    EXPECT_EQ(slurp(file + ".dsc"), desc);
    EXPECT_EQ(desc.substr(0, 10), "A000000001");

    // The data cannot be written (the data file is a full device): the descriptor section
    // already written is taken away again and the header count restored, no record is added.
    if (exists("/dev/full")) {
        const std::string model = path("model.zmf");
        ASSERT_EQ(save<uint32_t>(model, {1}, DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 1, 1), 0);
        ASSERT_EQ(save<uint32_t>(model, {2}, DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 1, 1), 0);
        const std::string full = path("full.zmf");
        ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
        spit(full + ".dsc", slurp(model + ".dsc"));
        spit(full + ".idx", slurp(model + ".idx"));
        const std::string fullDesc = slurp(full + ".dsc"), fullIndex = slurp(full + ".idx");
        EXPECT_EQ(save<uint32_t>(full, std::vector<uint32_t>(4096, 3), DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 64, 64),
                  ZV_ERR_WRITE_FILE);
        EXPECT_EQ(slurp(full + ".dsc"), fullDesc);
        EXPECT_EQ(slurp(full + ".idx"), fullIndex);
    }

    // A data file without its descriptor cannot be measured for the record: nothing is written.
    const std::string lone = path("lone.zmf");
    spit(lone, "1\n");
    logcapture::clear();
    EXPECT_EQ(save<uint32_t>(lone, {2}, DT_U32, kAscii | kAppend, 1, 1), ZV_ERR_SEEK_FILE);
    EXPECT_EQ(slurp(lone), "1\n");
    EXPECT_FALSE(exists(lone + ".dsc"));
    EXPECT_FALSE(exists(lone + ".idx"));
}

TEST_F(FrameFiles, AppendWithoutDataFileStartsANewSet)
{
    // Companions left behind by a deleted data file do not leak into the new file.
    const std::string file = path("n.zmf");
    spit(file + ".dsc", "A000000005\n[F0]\nType=u32 matrix width=9 height=9\n");
    spit(file + ".idx", std::string(48, '\0'));
    ASSERT_EQ(save<uint32_t>(file, {4, 2}, DT_U32, kAscii | kAppend, 2, 1), 0);
    EXPECT_EQ(slurp(file + ".dsc"), "A000000001\n[F0]\nType=u32 matrix width=2 height=1\n");
    EXPECT_FALSE(exists(file + ".idx"));
    ASSERT_EQ(save<uint32_t>(file, {7, 8}, DT_U32, kAscii | kAppend, 2, 1), 0);
    auto got = load(file, 1);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{7, 8}));
}

// ---- files without descriptor ---------------------------------------------------------------

TEST_F(FrameFiles, GuessesFormTypeAndSizeWithoutDescriptor)
{
    struct Case {
        const char* what;
        std::string text;
        uint32_t format, type, width, height;
    };
    const Case cases[] = {
        {"integer matrix", "1 2 3 4\n5 6 7 8\n9 10 11 12\n", 1, DT_U32, 4, 3},
        {"floating matrix", "1 2 3 4\n5 6.5 7 8\n9 10 11 12", 1, DT_DOUBLE, 4, 3},
        {"exponent", "1e2\t3\t4\t5\n", 1, DT_DOUBLE, 4, 1},
        // The first line counts: its x of 300 makes the width 512.
        {"x y c", "300\t1\t5\n2\t3\t7\n", 1 | 8, DT_U32, 512, 256},
        // Index 65536 needs a side of 257, which rounds up to 512.
        {"x c", "65536\t4\n3\t1\n", 1 | 4, DT_U32, 512, 512},
    };
    for (const Case& c : cases) {
        const std::string file = path("g.txt");
        spit(file, c.text);
        uint32_t format = 0, type = 0, width = 0, height = 0;
        ASSERT_EQ(MpxFrameFile::guessFileType(file.c_str(), &format, &type, &width, &height, false), 0) << c.what;
        EXPECT_EQ(format, c.format) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(width, c.width) << c.what;
        EXPECT_EQ(height, c.height) << c.what;
    }

    const std::string file = path("g.txt");
    spit(file, "65536\t4\n3\t1\n");
    auto got = load(file);
    ASSERT_EQ(got->rc, 0);
    std::vector<uint32_t> values = got->values<uint32_t>();
    ASSERT_EQ(values.size(), 512u * 512u);
    EXPECT_EQ(values[3], 1u);
    EXPECT_EQ(values[65536], 4u);

    const std::string binary = path("g.bin");
    spit(binary, std::string("\x00\xff\x10\x00", 4));
    logcapture::clear();
    EXPECT_EQ(load(binary)->rc, ZV_ERR_FILE_FORMAT);
    EXPECT_EQ(logcapture::last(), "Invalid file (" + binary +
                                      ") format (cannot read binary data file without corresponding description file)");
    EXPECT_FALSE(MpxFrameFile::isValidFrameFile(binary.c_str()));

    const std::string words = path("w.txt");
    spit(words, "1 2 x\n");
    EXPECT_EQ(load(words)->rc, ZV_ERR_FILE_FORMAT); // 'x' makes the content binary
    spit(words, "\n1 2\n");
    EXPECT_EQ(load(words)->rc, ZV_ERR_OPERATION_FAILED); // no item on the first line
}

TEST_F(FrameFiles, FilesWrittenWithoutDescriptorLoadBack)
{
    const std::string dense = path("dense.txt");
    // (Rows of two or three values would read as the sparse forms.)
    ASSERT_EQ(save<uint32_t>(dense, {1, 2, 3, 4, 5, 6, 7, 8}, DT_U32, kAscii | ZV_FRAMESAVE_NODSC, 4, 2), 0);
    auto got = load(dense);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->width, 4u);
    EXPECT_EQ(got->height, 2u);
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // The widest pixel is on the first line.
    std::vector<uint32_t> wide(512 * 256, 0);
    wide[300] = 1;
    wide[512 + 1] = 2;
    const std::string sparse = path("sparse.txt");
    ASSERT_EQ(save(sparse, wide, DT_U32, kAscii | ZV_FRAMESAVE_SPARSEXY | ZV_FRAMESAVE_NODSC, 512, 256), 0);
    got = load(sparse);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->width, 512u);
    EXPECT_EQ(got->height, 256u);
    EXPECT_EQ(got->values<uint32_t>(), wide);
}

// ---- names, counts, validity ----------------------------------------------------------------

TEST_F(FrameFiles, NamesOfTheSet)
{
    EXPECT_EQ(zv::getFileNameWithoutExt("./abc"), "");
    EXPECT_EQ(zv::getFileNameWithoutExt("/data.d/run"), "/data");
    EXPECT_EQ(zv::getFileNameWithoutExt("run"), "run");
    EXPECT_EQ(zv::getFileNameWithoutExt(nullptr), "");
    EXPECT_EQ(zv::changeFileExt("a.txt", "dsc"), "a.dsc");
    EXPECT_EQ(zv::changeFileExt("a.txt", ""), "a.");
    EXPECT_EQ(zv::changeFileExt("a.txt", static_cast<const char*>(nullptr)), "a");
    EXPECT_EQ(zv::changeFileExt(std::string("a.txt"), std::string()), "a");

    const std::string file = path("set.zmf");
    ASSERT_EQ(save<uint32_t>(file, {1}, DT_U32, kAscii | kAppend, 1, 1), 0);
    ASSERT_EQ(save<uint32_t>(file, {2}, DT_U32, kAscii | kAppend, 1, 1), 0);
    for (const std::string& name : {file, file + ".dsc", file + ".idx"}) {
        std::string data, desc, index;
        MpxFrameFile::getFileNames(name.c_str(), data, desc, index);
        EXPECT_EQ(data, file) << name;
        EXPECT_EQ(desc, file + ".dsc") << name;
        EXPECT_EQ(index, file + ".idx") << name;
    }
    // Extensions in capitals are recognised (the companions keep the name's own case).
    const std::string upper = path("UP.ZMF");
    spit(upper, "1\n");
    spit(upper + ".DSC", "A000000001\n[F0]\nType=u32 matrix width=1 height=1\n");
    std::string data, desc, index;
    MpxFrameFile::getFileNames((upper + ".DSC").c_str(), data, desc, index);
    EXPECT_EQ(data, upper);
    EXPECT_EQ(desc, upper + ".DSC");
    EXPECT_EQ(index, "");
    MpxFrameFile::getFileNames(path("missing.txt").c_str(), data, desc, index);
    EXPECT_EQ(data + desc + index, "");

    // A descriptor named by replacing the extension is found by the count.
    const std::string other = path("other.txt");
    spit(other, "1 2\n");
    spit(path("other.dsc"), "A000000001\n[F0]\nType=u32 matrix width=2 height=1\n");
    uint32_t count = 0;
    EXPECT_EQ(MpxFrameFile::getFrameCount(other.c_str(), &count), 0);
    EXPECT_EQ(count, 1u);
}

TEST_F(FrameFiles, ValidityAndFrameCount)
{
    const std::string text = path("v.txt");
    spit(text, "1 2\n3 4\n");
    uint32_t count = 0;
    EXPECT_TRUE(MpxFrameFile::isValidFrameFile(text.c_str()));
    EXPECT_EQ(MpxFrameFile::getFrameCount(text.c_str(), &count), 0);
    EXPECT_EQ(count, 1u);

    spit(text + ".dsc", "A000000002\n[F0]\nType=u32 matrix width=2 height=1\n");
    EXPECT_FALSE(MpxFrameFile::isValidFrameFile(text.c_str())); // two frames, no index
    spit(text + ".dsc", "A\n");
    EXPECT_FALSE(MpxFrameFile::isValidFrameFile(text.c_str()));
    logcapture::clear();
    EXPECT_EQ(MpxFrameFile::getFrameCount(text.c_str(), &count), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(logcapture::last(), "Cannot read frame count from file \"" + text + ".dsc\", invalid dsc file.");
    EXPECT_EQ(load(text)->rc, -1);

    EXPECT_FALSE(MpxFrameFile::isValidFrameFile(path("none.txt").c_str()));
    EXPECT_EQ(MpxFrameFile::getFrameCount(path("none.txt").c_str(), &count), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(count, 0u);

    // A file that is no frame file and has no descriptor: the failure names the companion
    // the writers would have made, the whole name with ".dsc".
    const std::string picture = path("xr_raw.png");
    spit(picture, "\x89PNG\r\n\x1a\n not a frame");
    logcapture::clear();
    EXPECT_EQ(MpxFrameFile::getFrameCount(picture.c_str(), &count), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(logcapture::last().rfind("Cannot open file \"" + picture + ".dsc\" for reading: ", 0), 0u)
        << logcapture::last();
}

TEST_F(FrameFiles, MissingCompanionsForLaterFrames)
{
    const std::string single = path("one.txt");
    ASSERT_EQ(save<uint32_t>(single, {1}, DT_U32, kAscii, 1, 1), 0);
    EXPECT_EQ(load(single, 1)->rc, ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Cannot open frame 1 in file \"" + single + "\" (no index file)");

    const std::string multi = path("two.zmf");
    ASSERT_EQ(save<uint32_t>(multi, {1}, DT_U32, kAscii | kAppend, 1, 1), 0);
    ASSERT_EQ(save<uint32_t>(multi, {2}, DT_U32, kAscii | kAppend, 1, 1), 0);
    std::filesystem::remove(multi + ".dsc");
    EXPECT_EQ(load(multi, 1)->rc, ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Cannot open frame 1 in file \"" + multi + "\" (no dsc file)");
}

// ---- metadata -------------------------------------------------------------------------------

TEST_F(FrameFiles, MetadataOfAnyLengthRoundTrips)
{
    Items items;
    const std::string longName(45, 'N');
    const std::string longDesc(300, 'd');
    std::vector<double> many(5000);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = 1000.0 + i * 0.25;
    items.add(longName.c_str(), longDesc.c_str(), DT_DOUBLE, many.data(), many.size() * 8);
    const uint32_t gains[3] = {1, 2, 3};
    items.add("Gain", "", DT_U32, gains, sizeof(gains));
    items.add("Frame name", "Frame name", DT_CHAR, "ToT", 3);
    const int64_t wide = 5;
    items.add("Wide", "not written", DT_I64, &wide, 8);
    const uint32_t flags[2] = {1, 0};
    items.add("flags", "lower case sorts last", DT_BOOL, flags, sizeof(flags));
    const std::string text = "a text with spaces ";
    char note[24] = {};
    std::memcpy(note, text.data(), text.size());
    items.add("Note", "string", DT_STRING, note, sizeof(note)); // three 8-byte elements

    const std::string file = path("meta.zbf");
    ASSERT_EQ(save<uint32_t>(file, {1}, DT_U32, ZV_FRAMESAVE_BINARY, 1, 1, &items), 0);
    const std::string desc = slurp(file + ".dsc");
    EXPECT_NE(desc.find("\"Frame name\" (\"Frame name\"):\nchar[3]\nToT\n\n\"Gain\" (\"\"):\nu32[3]\n1 2 3 \n\n"),
              std::string::npos);
    EXPECT_NE(desc.find("\"flags\" (\"lower case sorts last\"):\nbool[2]\nTRUE FALSE \n\n"), std::string::npos);
    EXPECT_EQ(desc.find("Wide"), std::string::npos);
    EXPECT_LT(desc.find("\"" + longName + "\""), desc.find("\"Note\"")); // 'N' < 'No'
    EXPECT_GT(desc.size(), 16384u * 2);

    auto got = load(file);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->items.map.size(), 5u);
    EXPECT_EQ(got->items.values<double>(longName.c_str()), many);
    ASSERT_TRUE(got->items.map.count(longName));
    EXPECT_EQ(std::string(got->items.map[longName]->desc()), longDesc);
    EXPECT_EQ(got->items.values<uint32_t>("Gain"), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(std::string(got->items.map["Gain"]->desc()), "");
    EXPECT_EQ(got->items.values<char>("Frame name"), (std::vector<char>{'T', 'o', 'T'}));
    EXPECT_EQ(got->items.values<uint32_t>("flags"), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(got->items.map["Note"]->size(), 24u);
    EXPECT_EQ(std::string(static_cast<const char*>(got->items.map["Note"]->data())), text);
    EXPECT_FALSE(got->items.map.count("Wide"));
}

TEST_F(FrameFiles, ItemsFromTheFileReplaceThoseOfTheSameName)
{
    const std::string file = path("rep.txt");
    spit(file, "1\n");
    spit(file + ".dsc", "A000000001\n[F0]\nType=u32 matrix width=1 height=1\n"
                        "\"Gain\" (\"g\"):\nu32[1]\n7 \n\n\"Gain\" (\"g\"):\nu32[1]\n9 \n\n");
    Loaded got;
    got.items.add("Gain", "old", DT_U32, nullptr, 4);
    got.items.add("Kept", "kept", DT_U32, nullptr, 4);
    ASSERT_EQ(MpxFrameFile::load(file.c_str(), 0, got.buffer, &got.type, &got.width, &got.height, got.items.map), 0);
    EXPECT_EQ(got.items.values<uint32_t>("Gain"), (std::vector<uint32_t>{9}));
    EXPECT_TRUE(got.items.map.count("Kept"));
}

// ---- bad input ------------------------------------------------------------------------------

TEST_F(FrameFiles, BadInputIsRefusedWithItsMessage)
{
    const std::string dsc = "[F0]\nType=";
    struct Case {
        const char* what;
        std::string data;
        std::string desc;  // empty: no descriptor
        std::string index; // empty: no index
        uint32_t frame;
        int code;
        std::string message; // "$" stands for the data path, "@" for the descriptor's
    };
    const std::string rec0 = le<int64_t>(0) + le<int64_t>(0) + le<int64_t>(0);
    const Case cases[] = {
        {"truncated binary", std::string(12, '\1'), "B000000001\n" + dsc + "u32 matrix width=2 height=2\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Invalid file ($) format (invalid number of items)"},
        {"short ascii", "1 2 3\n4 5\n", "A000000001\n" + dsc + "u32 matrix width=3 height=2\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Format of ASCII file \"$\" is invalid (read: 5 items, expected: 6 items)"},
        {"ascii with a word", "1 2 3\n4 x 6\n", "A000000001\n" + dsc + "u32 matrix width=3 height=2\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Format of ASCII file \"$\" is invalid (read: 4 items, expected: 6 items)"},
        {"sparse xy outside", "1\t0\t5\n2\t0\t5\n", "A000000001\n" + dsc + "u32 [X,Y,C] width=2 height=2\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Invalid file ($) format (more data in file than frame dimensions)"},
        {"sparse x outside", "4\t1\n", "A000000001\n" + dsc + "u32 [X,C] width=2 height=2\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Invalid file ($) format (more data in file than frame dimensions)"},
        {"sparse garbage line", "1\t0\t5\nhello\n", "A000000001\n" + dsc + "u32 [X,Y,C] width=2 height=2\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Invalid file ($) format (invalid number of items)"},
        {"binary sparse outside", le<uint32_t>(0) + le<uint32_t>(2) + le<uint32_t>(1),
         "B000000001\n" + dsc + "u32 [X,Y,C] width=2 height=2\n", "", 0, ZV_ERR_FILE_FORMAT,
         "Invalid file ($) format (invalid xy coordinate (exceeding frame dimension))"},
        {"binary sparse partial record", le<uint32_t>(0) + le<uint32_t>(1) + "\1",
         "B000000001\n" + dsc + "u32 [X,C] width=2 height=2\n", "", 0, ZV_ERR_FILE_FORMAT,
         "Invalid file ($) format (invalid number of items)"},
        {"index shorter than the count", "1\n2\n3\n",
         "A000000003\n" + dsc + "u32 matrix width=1 height=1\n\n[F1]\nType=u32 matrix width=1 height=1\n"
         "\n[F2]\nType=u32 matrix width=1 height=1\n",
         rec0, 2, ZV_ERR_FILE_FORMAT,
         "Frame 2 of \"$\" was not completely saved (its index holds 1 records for 3 frames): Inconsistency between "
         "index file and dsc file."},
        {"torn index record", "1\n2\n",
         "A000000002\n" + dsc + "u32 matrix width=1 height=1\n\n[F1]\nType=u32 matrix width=1 height=1\n",
         rec0 + "\1", 1, ZV_ERR_FILE_FORMAT, "Inconsistency between index file and dsc file."},
        {"negative offset", "1\n2\n",
         "A000000002\n" + dsc + "u32 matrix width=1 height=1\n\n[F1]\nType=u32 matrix width=1 height=1\n",
         le<int64_t>(-1) + le<int64_t>(2) + le<int64_t>(0), 1, ZV_ERR_FILE_FORMAT,
         "Inconsistency between index file and dsc file."},
        {"offset past the data", "1\n2\n",
         "A000000002\n" + dsc + "u32 matrix width=1 height=1\n\n[F1]\nType=u32 matrix width=1 height=1\n",
         le<int64_t>(49) + le<int64_t>(99) + le<int64_t>(0), 1, ZV_ERR_FILE_FORMAT,
         "Inconsistency between index file and dsc file."},
        {"wrong section number", "1\n", "A000000001\n[F3]\nType=u32 matrix width=1 height=1\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Inconsistency between index file and dsc file."},
        {"bad header letter", "1\n", "X000000001\n" + dsc + "u32 matrix width=1 height=1\n", "", 0,
         ZV_ERR_FILE_FORMAT, "Invalid format of dsc file (@): Invalid header"},
        {"unreadable type", "1\n", "A000000001\n" + dsc + "u16 matrix width=1 height=1\n", "", 0, ZV_ERR_FILE_FORMAT,
         "Invalid format of dsc file (@): invalid frame header"},
        {"unknown form", "1\n", "A000000001\n" + dsc + "u32 square width=1 height=1\n", "", 0, ZV_ERR_FILE_FORMAT,
         "Invalid format of dsc file (@): invalid frame header"},
        {"no height", "1\n", "A000000001\n" + dsc + "u32 matrix width=1\n", "", 0, ZV_ERR_FILE_FORMAT,
         "Invalid format of dsc file (@): Frame header reading failed"},
        {"no section", "1\n", "A000000001\n", "", 0, ZV_ERR_FILE_FORMAT,
         "Invalid format of dsc file (@): Frame header reading failed"},
        {"unknown item type", "1\n",
         "A000000001\n" + dsc + "u32 matrix width=1 height=1\n\"X\" (\"x\"):\nquad[1]\n1 \n\n\"Y\" (\"y\"):\nu32[1]\n2 \n\n",
         "", 0, ZV_ERR_FILE_FORMAT, "Invalid format of dsc file (@): Invalid data in desc. file"},
        {"item value that does not convert", "1\n",
         "A000000001\n" + dsc + "u32 matrix width=1 height=1\n\"X\" (\"x\"):\nu32[3]\n1 x 2 \n\n\"Y\" (\"y\"):\nu32[1]\n2 \n\n",
         "", 0, ZV_ERR_FILE_FORMAT, "Invalid format of dsc file (@): Data conversion error in desc. file"},
        {"broken item", "1\n", "A000000001\n" + dsc + "u32 matrix width=1 height=1\n\"X\" \"x\"):\nu32[1]\n1 \n\n", "",
         0, ZV_ERR_FILE_FORMAT, "Invalid format of dsc file (@): Invalid data in desc. file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = path("bad" + std::to_string(n++) + ".zmf");
        spit(file, c.data);
        if (!c.desc.empty())
            spit(file + ".dsc", c.desc);
        if (!c.index.empty())
            spit(file + ".idx", c.index);
        std::string message = c.message;
        for (size_t at; (at = message.find('$')) != std::string::npos;)
            message.replace(at, 1, file);
        for (size_t at; (at = message.find('@')) != std::string::npos;)
            message.replace(at, 1, file + ".dsc");
        logcapture::clear();
        auto got = load(file, c.frame);
        EXPECT_EQ(got->rc, c.code) << c.what;
        EXPECT_EQ(logcapture::last(), message) << c.what;
    }
}

TEST_F(FrameFiles, HostileSizesAndCountsAreRefusedBeforeAllocating)
{
    const std::string head = "B000000001\n[F0]\nType=";
    struct Case {
        const char* what;
        std::string desc;
        std::string message;
    };
    const Case cases[] = {
        {"huge sides", head + "double matrix width=4294967295 height=4294967295\n", "invalid frame header"},
        {"4 GiB exactly", head + "u32 [X,C] width=65536 height=16384\n", "invalid frame header"},
        {"sides past 32 bits", head + "u32 matrix width=99999999999 height=1\n", "invalid frame header"},
        {"negative item count", head + "u32 matrix width=1 height=1\n\"A\" (\"a\"):\ndouble[-1]\n1 \n\n",
         "Invalid data in desc. file"},
        {"count the text cannot hold", head + "u32 matrix width=1 height=1\n\"A\" (\"a\"):\ndouble[2147483647]\n1 \n\n",
         "Invalid data in desc. file"},
        {"4 GiB of characters", head + "u32 matrix width=1 height=1\n\"A\" (\"a\"):\nchar[4294967296]\nx\n\n",
         "Invalid data in desc. file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = path("h" + std::to_string(n++) + ".zbf");
        spit(file, std::string(4, '\0'));
        spit(file + ".dsc", c.desc);
        logcapture::clear();
        EXPECT_EQ(load(file)->rc, ZV_ERR_FILE_FORMAT) << c.what;
        EXPECT_EQ(logcapture::last(), "Invalid format of dsc file (" + file + ".dsc): " + c.message) << c.what;
    }
    // Dense binary data shorter than the claimed frame.
    const std::string file = path("short.zbf");
    spit(file, std::string(16, '\0'));
    spit(file + ".dsc", head + "u32 matrix width=30000 height=30000\n");
    logcapture::clear();
    EXPECT_EQ(load(file)->rc, ZV_ERR_FILE_FORMAT);
    EXPECT_EQ(logcapture::last(), "Invalid file (" + file + ") format (invalid number of items)");
}

// A sparse frame is allocated whole whatever its data hold: a few bytes that claim one beyond
// any detector (2^25 pixels, 256 MiB) are refused before its buffer, in either form.
TEST_F(FrameFiles, SparseFramesBeyondAnyDetectorAreRefusedBeforeTheirBuffer)
{
    const struct {
        const char* name;
        const char* desc;
        std::string data;
        const char* message;
    } cases[] = {
        {"xy.zbf", "B000000001\n[F0]\nType=u32 [X,Y,C] width=30000 height=30000\n", le<uint32_t>(1) + le<uint32_t>(1) + le<uint32_t>(5) + le<uint32_t>(0), "invalid number of items"},
        {"x.txt", "A000000001\n[F0]\nType=double [X,C] width=8192 height=8192\n", "3\t1\n", "invalid number of items"},
        {"largest.txt", "A000000001\n[F0]\nType=u32 [X,C] width=8192 height=4096\n", "33554431\t7\n", nullptr},
    };
    for (const auto& c : cases) {
        const std::string file = path(c.name);
        spit(file, c.data);
        spit(file + ".dsc", c.desc);
        logcapture::clear();
        auto got = load(file);
        if (!c.message) {
            ASSERT_EQ(got->rc, 0) << c.name;
            EXPECT_EQ(got->values<uint32_t>()[33554431], 7u);
            continue;
        }
        EXPECT_EQ(got->rc, ZV_ERR_FILE_FORMAT) << c.name;
        EXPECT_EQ(logcapture::last(), "Invalid file (" + file + ") format (" + c.message + ")") << c.name;
    }
}

TEST_F(FrameFiles, UnknownItemTypeAtTheEndIsSkipped)
{
    const std::string file = path("end.txt");
    spit(file, "5\n");
    spit(file + ".dsc", "A000000001\n[F0]\nType=u32 matrix width=1 height=1\n\"Y\" (\"y\"):\nu32[1]\n2 \n\n"
                        "\"X\" (\"x\"):\nquad[1]\n1 \n\n");
    auto got = load(file);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->items.values<uint32_t>("Y"), (std::vector<uint32_t>{2}));
    EXPECT_FALSE(got->items.map.count("X"));
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{5}));
}

TEST_F(FrameFiles, LongPathsAreUsedWholeOrRefused)
{
    // Nested directories past a kilobyte of path are created and used whole.
    std::string deep = dir;
    for (int level = 0; level < 9; ++level)
        deep += "/" + std::string(120, char('a' + level));
    const std::string file = deep + "/frame.zbf";
    ASSERT_GT(file.size(), 1100u);
    ASSERT_EQ(save<uint32_t>(file, {6, 7}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), 0);
    auto got = load(file);
    ASSERT_EQ(got->rc, 0);
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{6, 7}));

    // A name the file system cannot hold is an error, not a shorter name.
    const std::string tooLong = path(std::string(300, 'n') + ".txt");
    EXPECT_EQ(save<uint32_t>(tooLong, {1}, DT_U32, kAscii, 1, 1), ZV_ERR_OPEN_FILE);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        entries += entry.path().filename().string().rfind("nnn", 0) == 0;
    EXPECT_EQ(entries, 0u);
}

// ---- appends cut short ----------------------------------------------------------------------

namespace {

// A reader of u32 frames written from the format's description alone, as another program
// would have it: the count from the descriptor's header, one record fewer in the index or the
// file is refused, the last frame running to the end of the data, no settling of anything.
// 0 with the frame's values and width, -1 where it refuses the file.
struct FileSet {
    std::string desc, data, index;
    bool hasData = false, hasIndex = false;
    explicit FileSet(const std::string& file)
        : desc(slurp(file + ".dsc")), data(slurp(file)), index(slurp(file + ".idx")), hasData(exists(file)),
          hasIndex(exists(file + ".idx"))
    {
    }
};

int readByFormat(const FileSet& set, uint32_t k, std::vector<uint32_t>* values, uint32_t* width)
{
    const std::string &desc = set.desc, &data = set.data, &index = set.index;
    const bool hasIndex = set.hasIndex;
    // A data file that cannot be opened is no frame, not an empty one (a sparse frame of no
    // records would read as all zeros).
    if (!set.hasData)
        return -1;
    char letter = 0;
    int count = 0;
    if (std::sscanf(desc.c_str(), "%c%d", &letter, &count) != 2)
        return -1;
    if (k != 0 || hasIndex || count >= 2) {
        if (!hasIndex || index.size() / 24 + 1 != size_t(count))
            return -1;
    }
    if (k >= uint32_t(count))
        return -1;
    int64_t start[3] = {0, 0, 0}, end[3] = {0, 0, 0};
    if (k > 0)
        std::memcpy(start, index.data() + 24 * (k - 1), 24);
    if (24 * (k + 1) <= index.size())
        std::memcpy(end, index.data() + 24 * k, 24);
    const size_t at = k == 0 ? desc.find('\n') + 1 : size_t(start[0]);
    if (at > desc.size())
        return -1;
    int section = -1;
    char typeName[16] = {}, form[16] = {};
    unsigned w = 0, h = 0;
    if (std::sscanf(desc.c_str() + at, "\n[F%d]\nType=%15s %15s width=%u height=%u\n", &section, typeName, form, &w,
                    &h) != 5 ||
        section != int(k) || std::strcmp(typeName, "u32") != 0)
        return -1;
    const size_t from = size_t(start[1]);
    const size_t to = end[1] ? size_t(end[1]) : data.size();
    if (from > to || to > data.size())
        return -1;
    values->assign(size_t(w) * h, 0);
    *width = w;
    if (letter == 'B' && std::strcmp(form, "matrix") == 0) {
        if (from + values->size() * 4 > data.size())
            return -1;
        std::memcpy(values->data(), data.data() + from, values->size() * 4);
    } else if (letter == 'B' && std::strcmp(form, "[X,C]") == 0) {
        for (size_t r = from; r + 8 <= to; r += 8) {
            uint32_t pixel = 0, value = 0;
            std::memcpy(&pixel, data.data() + r, 4);
            std::memcpy(&value, data.data() + r + 4, 4);
            if (pixel >= values->size())
                return -1;
            (*values)[pixel] = value;
        }
    } else if (letter == 'A') {
        const bool xy = std::strcmp(form, "[X,Y,C]") == 0;
        const std::string text = data.substr(from, std::string::npos);
        const char* p = text.c_str();
        if (xy && from > 0)
            ++p; // past the "#" of a later frame
        else if (xy && *p == '#')
            ++p;
        int used = 0;
        if (xy) {
            unsigned x = 0, y = 0, v = 0;
            while (std::sscanf(p, "%u %u %u%n", &x, &y, &v, &used) == 3) {
                if (x >= w || y >= h)
                    return -1;
                (*values)[x + w * y] = v;
                p += used;
            }
        } else {
            for (uint32_t& v : *values) {
                if (std::sscanf(p, "%u%n", &v, &used) != 1)
                    return -1;
                p += used;
            }
        }
    } else {
        return -1;
    }
    return 0;
}

int readByFormat(const std::string& file, uint32_t k, std::vector<uint32_t>* values, uint32_t* width)
{
    return readByFormat(FileSet(file), k, values, width);
}

// The pixels of frame i of the crash trials: a size and values of its own, with zeros so
// that the sparse forms have gaps.
std::vector<uint32_t> trialFrame(uint32_t i, uint32_t* width)
{
    *width = 8 + (i % 5) * 8;
    std::vector<uint32_t> values(*width * 16u);
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = (k % 3 == 0) ? 0 : (i + 1) * 1000 + uint32_t(k % 97);
    return values;
}

} // namespace

TEST_F(FrameFiles, KillsAtAnyMomentOfAppendsLoseNoFrameSavedBefore)
{
    struct Form {
        const char* what;
        uint32_t flags;
    };
    const Form forms[] = {
        {"binary matrix", ZV_FRAMESAVE_BINARY | kAppend},
        {"binary [X,C]", ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX | kAppend},
        {"ascii [X,Y,C]", kAscii | ZV_FRAMESAVE_SPARSEXY | kAppend},
        {"ascii matrix", kAscii | kAppend},
    };
    unsigned seed = static_cast<unsigned>(getpid());
    int betweenRecordAndCount = 0;
    for (const Form& form : forms) {
        const std::string file = path(std::string("crash") + std::to_string(form.flags) + ".zmf");
        uint32_t confirmed = 0; // frames whose save answered 0 in some child
        for (int trial = 0; trial < 24; ++trial) {
            int report[2];
            ASSERT_EQ(pipe(report), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(report[0]);
                uint32_t next = 0;
                if (exists(file))
                    MpxFrameFile::getFrameCount(file.c_str(), &next);
                for (uint32_t i = next;; ++i) {
                    uint32_t w = 0;
                    const std::vector<uint32_t> values = trialFrame(i, &w);
                    if (MpxFrameFile::save(file.c_str(), values.data(), DT_U32, form.flags, w, 16, {}) != 0)
                        _exit(3);
                    if (write(report[1], &i, sizeof i) != sizeof i)
                        _exit(4);
                }
            }
            close(report[1]);
            usleep(500 + rand_r(&seed) % 4000);
            kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << form.what << ": the child ended by itself (" << status << ")";
            uint32_t i = 0;
            while (read(report[0], &i, sizeof i) == sizeof i)
                confirmed = std::max(confirmed, i + 1);
            close(report[0]);

            // Every frame the count names loads whole: those confirmed, and one whose count was
            // raised just before the kill.
            uint32_t count = 0;
            if (!exists(file)) {
                // Killed before the first frame's data was in place.
                ASSERT_EQ(confirmed, 0u) << form.what;
                continue;
            }
            ASSERT_EQ(MpxFrameFile::getFrameCount(file.c_str(), &count), 0) << form.what;
            ASSERT_GE(count, confirmed) << form.what << " trial " << trial;
            ASSERT_LE(count, confirmed + 1) << form.what << " trial " << trial;
            // Another program reads them too, before this one has settled anything. It refuses
            // the file only in the moment between an append's record and its count (for binary
            // sparse frames, whose records tell nowhere where they end, from the record on).
            const FileSet set(file);
            for (uint32_t k = 0; k < count; ++k) {
                std::vector<uint32_t> values;
                uint32_t w = 0;
                if (readByFormat(set, k, &values, &w) != 0) {
                    EXPECT_EQ(slurp(file + ".idx").size() / sizeof(IndexItem), count)
                        << form.what << " trial " << trial << " frame " << k << " refused by the other reader";
                    ++betweenRecordAndCount;
                    break;
                }
                const std::vector<uint32_t> expected = trialFrame(k, &w);
                EXPECT_EQ(values, expected)
                    << form.what << " trial " << trial << " frame " << k << " by the other reader";
            }
            for (uint32_t k = 0; k < count; ++k) {
                auto got = load(file, k);
                ASSERT_EQ(got->rc, 0) << form.what << " trial " << trial << " frame " << k << ": "
                                      << logcapture::last();
                uint32_t w = 0;
                const std::vector<uint32_t> expected = trialFrame(k, &w);
                ASSERT_EQ(got->width, w) << form.what << " frame " << k;
                ASSERT_EQ(got->values<uint32_t>(), expected) << form.what << " frame " << k;
            }
            // Loading settled what this program may: the count is what it reads now.
            ASSERT_EQ(MpxFrameFile::getFrameCount(file.c_str(), &count), 0) << form.what;
            confirmed = count;
        }
        // An append after the last kill cuts off what the kill left and is read back.
        uint32_t w = 0;
        const std::vector<uint32_t> last = trialFrame(confirmed, &w);
        ASSERT_EQ(MpxFrameFile::save(file.c_str(), last.data(), DT_U32, form.flags, w, 16, {}), 0) << form.what;
        auto got = load(file, confirmed);
        ASSERT_EQ(got->rc, 0) << form.what << ": " << logcapture::last();
        EXPECT_EQ(got->values<uint32_t>(), last) << form.what;
        EXPECT_EQ(slurp(file + ".idx").size(), confirmed * sizeof(IndexItem)) << form.what;
        std::vector<uint32_t> values;
        EXPECT_EQ(readByFormat(file, confirmed, &values, &w), 0) << form.what;
        EXPECT_EQ(values, last) << form.what;
    }
    RecordProperty("refused by another reader", betweenRecordAndCount);
}

TEST_F(FrameFiles, RemainsOfAnInterruptedAppendAreToldFromFrames)
{
    // Three frames, then the remains of a fourth append: its record, part of its data and
    // part of its section, the count not raised.
    const std::string file = path("rest.zmf");
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(save<uint32_t>(file, {i + 1, 0, i + 7}, DT_U32, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX | kAppend,
                                 3, 1),
                  0);
    const std::string data = slurp(file), desc = slurp(file + ".dsc"), index = slurp(file + ".idx");
    spit(file + ".idx", index + le<int64_t>(int64_t(desc.size())) + le<int64_t>(int64_t(data.size())) + le<int64_t>(0));
    spit(file, data + le<uint32_t>(1) + le<uint32_t>(9));
    spit(file + ".dsc", desc + "\n[F3]\nType=u32 [X,C] wid");
    auto lastWhole = load(file, 2);
    ASSERT_EQ(lastWhole->rc, 0) << logcapture::last();
    EXPECT_EQ(lastWhole->values<uint32_t>(), (std::vector<uint32_t>{3, 0, 9}));
    EXPECT_EQ(load(file, 3)->rc, ZV_ERR_INVALID_ARG);
    // A partial record, with a begun frame after the last: its records would run on into
    // that frame's data, so it is refused with the reason, never read with them.
    spit(file + ".idx", index + "\1\2\3");
    EXPECT_EQ(load(file, 2)->rc, ZV_ERR_FILE_FORMAT);
    EXPECT_NE(logcapture::last().find("cannot be told from what a stopped save left"), std::string::npos)
        << logcapture::last();
    // The next append puts the files back to the three frames first.
    spit(file + ".idx", index + le<int64_t>(int64_t(desc.size())) + le<int64_t>(int64_t(data.size())) + le<int64_t>(0));
    ASSERT_EQ(save<uint32_t>(file, {5, 5, 5}, DT_U32, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX | kAppend, 3, 1), 0);
    EXPECT_EQ(slurp(file).substr(0, data.size()), data);
    EXPECT_EQ(slurp(file + ".idx").size(), 3 * sizeof(IndexItem));
    auto fourth = load(file, 3);
    ASSERT_EQ(fourth->rc, 0) << logcapture::last();
    EXPECT_EQ(fourth->values<uint32_t>(), (std::vector<uint32_t>{5, 5, 5}));

    // Remains no writer has touched for a while are settled by a load where this user may
    // write: then another reader reads the file again.
    const std::string full = slurp(file), fullDesc = slurp(file + ".dsc"), fullIndex = slurp(file + ".idx");
    spit(file + ".idx", fullIndex + le<int64_t>(int64_t(fullDesc.size())) + le<int64_t>(int64_t(full.size())) +
                            le<int64_t>(0));
    spit(file, full + le<uint32_t>(2));
    std::vector<uint32_t> values;
    uint32_t w = 0;
    EXPECT_NE(readByFormat(file, 0, &values, &w), 0);
    for (const char* suffix : {"", ".dsc", ".idx"}) {
        const struct timespec times[2] = {{std::time(nullptr) - 10, 0}, {std::time(nullptr) - 10, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (file + suffix).c_str(), times, 0), 0);
    }
    EXPECT_EQ(load(file, 3)->rc, 0) << logcapture::last();
    EXPECT_EQ(slurp(file + ".idx"), fullIndex);
    EXPECT_EQ(slurp(file), full);
    ASSERT_EQ(readByFormat(file, 3, &values, &w), 0);
    EXPECT_EQ(values, (std::vector<uint32_t>{5, 5, 5}));

    // A file an earlier writer left with the count raised before the record: the frames with
    // records load, the one beyond is named as not saved whole, and nothing is appended.
    const std::string old = path("old.zmf");
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(save<uint32_t>(old, {i + 1}, DT_U32, kAscii | kAppend, 1, 1), 0);
    const std::string oldDesc = slurp(old + ".dsc");
    spit(old + ".dsc", "A000000004" + oldDesc.substr(10) + "\n[F3]\nType=u32 matrix width=1 height=1\n");
    spit(old, slurp(old) + "4");
    for (uint32_t k = 0; k < 3; ++k) {
        auto got = load(old, k);
        ASSERT_EQ(got->rc, 0) << k << ": " << logcapture::last();
        EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{k + 1}));
    }
    EXPECT_EQ(load(old, 3)->rc, ZV_ERR_FILE_FORMAT);
    EXPECT_NE(logcapture::last().find("was not completely saved"), std::string::npos) << logcapture::last();
    const std::string before = slurp(old);
    EXPECT_EQ(save<uint32_t>(old, {9}, DT_U32, kAscii | kAppend, 1, 1), ZV_ERR_FILE_FORMAT);
    EXPECT_EQ(slurp(old), before);
}

// An append of the earlier order (count and section first, then the data, the record last,
// its record taken before it writes) on what an append stopped before its record left: the
// frames before, and the one appended, load right in this program and in another reader; a
// binary sparse frame that would take in the begun one's data is refused with the reason.
TEST_F(FrameFiles, AnAppendOfAnotherWriterOnWhatAStoppedAppendLeftLoadsRightOrIsRefused)
{
    struct Form {
        const char* what;
        uint32_t flags;
        const char* form;
        std::string (*bytes)(const std::vector<uint32_t>&);
    };
    const auto dense = [](const std::vector<uint32_t>& v) { return bytesOf(v); };
    const auto sparse = [](const std::vector<uint32_t>& v) {
        std::string out;
        for (uint32_t i = 0; i < v.size(); ++i)
            if (v[i])
                out += le<uint32_t>(i) + le<uint32_t>(v[i]);
        return out;
    };
    const Form forms[] = {
        {"binary matrix", ZV_FRAMESAVE_BINARY | kAppend, "matrix", dense},
        {"binary [X,C]", ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX | kAppend, "[X,C]", sparse},
    };
    for (const Form& form : forms) {
        const std::string file = path(std::string("other") + std::to_string(form.flags) + ".zmf");
        const std::vector<std::vector<uint32_t>> frames{{1, 0, 2}, {3, 4, 0}};
        for (const auto& f : frames)
            ASSERT_EQ(save<uint32_t>(file, f, DT_U32, form.flags, 3, 1), 0);
        const auto section = [&](int k) {
            return "\n[F" + std::to_string(k) + "]\nType=u32 " + form.form + " width=3 height=1\n";
        };
        // This program's append stopped after its section and part of its data.
        spit(file + ".dsc", slurp(file + ".dsc") + section(2));
        spit(file, slurp(file) + form.bytes({7, 7, 7}).substr(0, 8));
        for (uint32_t k = 0; k < 2; ++k) {
            std::vector<uint32_t> values;
            uint32_t w = 0;
            ASSERT_EQ(readByFormat(file, k, &values, &w), 0) << form.what << " " << k;
            if (k == 0 || std::string(form.form) == "matrix") {
                EXPECT_EQ(values, frames[k]) << form.what << " " << k;
            }
        }
        // The other writer appends frame 2.
        const std::string desc = slurp(file + ".dsc"), data = slurp(file);
        const std::vector<uint32_t> appended{5, 6, 0};
        std::string header = "B000000003";
        spit(file + ".dsc", header + desc.substr(10) + section(2));
        spit(file, data + form.bytes(appended));
        spit(file + ".idx", slurp(file + ".idx") + le<int64_t>(int64_t(desc.size())) +
                                le<int64_t>(int64_t(data.size())) + le<int64_t>(0));
        auto got = load(file, 2);
        ASSERT_EQ(got->rc, 0) << form.what << ": " << logcapture::last();
        EXPECT_EQ(got->values<uint32_t>(), appended) << form.what;
        std::vector<uint32_t> values;
        uint32_t w = 0;
        ASSERT_EQ(readByFormat(file, 2, &values, &w), 0) << form.what;
        EXPECT_EQ(values, appended) << form.what;
        auto first = load(file, 0);
        ASSERT_EQ(first->rc, 0) << form.what << ": " << logcapture::last();
        EXPECT_EQ(first->values<uint32_t>(), frames[0]) << form.what;
        auto before = load(file, 1);
        if (std::string(form.form) == "matrix") {
            ASSERT_EQ(before->rc, 0) << form.what << ": " << logcapture::last();
            EXPECT_EQ(before->values<uint32_t>(), frames[1]) << form.what;
        } else {
            EXPECT_EQ(before->rc, ZV_ERR_FILE_FORMAT) << form.what;
            EXPECT_NE(logcapture::last().find("cannot be told from what a stopped save left"), std::string::npos)
                << logcapture::last();
        }
    }
}

namespace {

// Frame i of the replace trials: width 8 + 8 (i % 4), height 64, every third pixel 0 (gaps for
// the sparse forms) and the others i + 1, so that a descriptor of one save beside the data of
// another, or part of a frame, cannot pass for a frame.
std::vector<uint32_t> replaceFrame(uint32_t i, uint32_t* width)
{
    *width = 8 + 8 * (i % 4);
    std::vector<uint32_t> values(*width * 64u, i + 1);
    for (size_t k = 0; k < values.size(); k += 3)
        values[k] = 0;
    return values;
}

// Whether values of width are frame i of the trials for some i.
bool isATrialFrame(const std::vector<uint32_t>& values, uint32_t width)
{
    if (values.size() < 2 || values[1] == 0)
        return false;
    uint32_t w = 0;
    return replaceFrame(values[1] - 1, &w) == values && w == width;
}

using writefail::asUser;

// The forms of the step-by-step kills: dense and sparse, binary and text.
struct StepForm {
    const char* what;
    uint32_t flags;
};
const StepForm kStepForms[] = {
    {"binary", ZV_FRAMESAVE_BINARY},
    {"binary [X,C]", ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX},
    {"ascii", kAscii},
    {"ascii [X,Y,C]", kAscii | ZV_FRAMESAVE_SPARSEXY},
};

using writefail::killBeforeCall;

} // namespace

TEST_F(FrameFiles, KillsDuringReplacesLeaveTheOldFrameOrTheNewOne)
{
    // Renamed pairs, and pairs written in place: data with a second name, files of another
    // user in a folder of a group the writer belongs to (their owner cannot be given to a new
    // copy), and files another user may write in a folder that takes no new file from the
    // writer (the new bytes wait in the writer's TMPDIR). After every kill, a reader written
    // from the format reads the old frame or the new one whole, or refuses; this program
    // reads one of them whole.
    enum class Road { Rename, SecondName, GroupFolder, ClosedFolder };
    struct Form {
        const char* what;
        uint32_t flags;
        Road road;
    };
    const Form forms[] = {
        {"binary", ZV_FRAMESAVE_BINARY, Road::Rename},
        {"binary [X,C]", ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX, Road::Rename},
        {"ascii", kAscii, Road::Rename},
        {"ascii [X,Y,C]", kAscii | ZV_FRAMESAVE_SPARSEXY, Road::Rename},
        {"binary, a second name", ZV_FRAMESAVE_BINARY, Road::SecondName},
        {"binary [X,C], a second name", ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX, Road::SecondName},
        {"ascii, a second name", kAscii, Road::SecondName},
        {"ascii [X,Y,C], a second name", kAscii | ZV_FRAMESAVE_SPARSEXY, Road::SecondName},
        {"binary, another user's group folder", ZV_FRAMESAVE_BINARY, Road::GroupFolder},
        {"ascii [X,Y,C], another user's group folder", kAscii | ZV_FRAMESAVE_SPARSEXY, Road::GroupFolder},
        {"binary, a folder that takes no new file", ZV_FRAMESAVE_BINARY, Road::ClosedFolder},
        {"ascii, a folder that takes no new file", kAscii, Road::ClosedFolder},
    };
    constexpr gid_t kGroup = 61006;
    constexpr uid_t kMember = 61007;
    unsigned seed = static_cast<unsigned>(getpid()) * 7u;
    int completed = 0, refusedByTheFormat = 0, skipped = 0;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string spare = path("tmp"); // the writer's TMPDIR
    ASSERT_EQ(mkdir(spare.c_str(), 0777), 0);
    ASSERT_EQ(chmod(spare.c_str(), 01777), 0);
    for (size_t f = 0; f < std::size(forms); ++f) {
        const Form& form = forms[f];
        const bool otherUser = form.road == Road::GroupFolder || form.road == Road::ClosedFolder;
        if (otherUser && geteuid() != 0) {
            ++skipped; // a second user is needed, and only root can become one
            continue;
        }
        const std::string folder = path("f" + std::to_string(f));
        const std::string file = folder + "/replaced";
        const std::string other = folder + "/other";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (otherUser) {
            // The folder is shared before its first save: the lock file that save makes is the
            // group's to use too.
            ASSERT_EQ(chown(folder.c_str(), 0, kGroup), 0);
            ASSERT_EQ(chmod(folder.c_str(), form.road == Road::GroupFolder ? 02775 : 0755), 0);
            uint32_t w = 0;
            const std::vector<uint32_t> first = replaceFrame(3, &w);
            ASSERT_EQ(save<uint32_t>(file, first, DT_U32, form.flags, w, 64), 0);
            for (const std::string& name : {folder, file, file + ".dsc"}) {
                ASSERT_EQ(chown(name.c_str(), 0, kGroup), 0);
                const mode_t mode = name == folder ? (form.road == Road::GroupFolder ? 02775 : 0755)
                                                   : (form.road == Road::GroupFolder ? 0664 : 0666);
                ASSERT_EQ(chmod(name.c_str(), mode), 0);
            }
        }
        // This program loads as the writer: what it completes is the writer's to complete.
        const uid_t loader = otherUser ? kMember : 0;
        for (int trial = 0; trial < 30; ++trial) {
            if (form.road == Road::SecondName && exists(file) && !exists(other)) {
                ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
            }
            const auto setUp = [&] {
                return writefail::becomeUser(otherUser ? kMember : 0, kGroup) && setenv("TMPDIR", spare.c_str(), 1) == 0;
            };
            const int status = writefail::killWriterAfter(useconds_t(500 + rand_r(&seed) % 5000), setUp, [&] {
                for (uint32_t i = uint32_t(trial) * 100000;; ++i) {
                    uint32_t w = 0;
                    const std::vector<uint32_t> values = replaceFrame(i, &w);
                    if (MpxFrameFile::save(file.c_str(), values.data(), DT_U32, form.flags, w, 64, {}) != 0)
                        _exit(3);
                }
            });
            ASSERT_TRUE(writefail::killedAtWork(status)) << form.what << " " << status;
            if (!exists(file + ".dsc"))
                continue;
            // Another program first, before this one completes anything: a whole frame or a
            // refusal, never a mix.
            {
                std::vector<uint32_t> values;
                uint32_t w = 0;
                if (readByFormat(file, 0, &values, &w) == 0) {
                    EXPECT_TRUE(isATrialFrame(values, w))
                        << form.what << " trial " << trial << ": a mix read by the other reader (width " << w
                        << ")";
                } else {
                    ++refusedByTheFormat;
                }
            }
            completed += zv::leftMarked(file + ".dsc");
            const int rc = asUser(loader, kGroup, [&] {
                auto got = load(file);
                if (!exists(file))
                    return got->rc != 0 ? 0 : 10; // a first save stopped before its data were in place
                if (got->rc != 0) {
                    std::fprintf(stderr, "refused: %s\n", logcapture::last().c_str());
                    return 11;
                }
                return isATrialFrame(got->values<uint32_t>(), got->width) ? 0 : 12;
            });
            ASSERT_EQ(rc, 0) << form.what << " trial " << trial << " (11: refused, 12: a mix)";
            if (!exists(file))
                continue; // a first save stopped before its data: every reader refuses it
            // Files of another owner are not the loading writer's to complete: the load read
            // the set from its temporaries, and the writer's next save (the next trial) puts a
            // whole frame in.
            if (otherUser && zv::leftMarked(file + ".dsc"))
                continue;
            // Completed: no mark left, and the other reader reads it too.
            EXPECT_FALSE(zv::leftMarked(file + ".dsc")) << form.what << " trial " << trial;
            std::vector<uint32_t> values;
            uint32_t w = 0;
            ASSERT_EQ(readByFormat(file, 0, &values, &w), 0) << form.what << " trial " << trial;
            EXPECT_TRUE(isATrialFrame(values, w)) << form.what << " trial " << trial;
            if (otherUser) {
                // Written in place: still the other user's files.
                struct stat info {};
                ASSERT_EQ(stat(file.c_str(), &info), 0);
                EXPECT_EQ(info.st_uid, 0u) << form.what << " trial " << trial;
            }
            // What the load completed is in place: the other name holds the same frame.
            if (form.road == Road::SecondName && exists(other)) {
                EXPECT_EQ(slurp(other), slurp(file)) << form.what << " trial " << trial;
            }
        }
    }
    RecordProperty("pairs completed by the load", completed);
    RecordProperty("refused by the other reader", refusedByTheFormat);
    if (skipped)
        RecordProperty("forms skipped without root", skipped);
}

TEST_F(FrameFiles, AKillAtEveryStepOfAPairSaveLeavesTheOldFrameOrTheNewOne)
{
    // The same roads as the kills at random moments, and a first save; a frame replaced by a
    // narrower one and by a wider one; a frame over a set of several. The saving child is
    // killed before each of its calls that change a file, in turn, so that every state between
    // two steps is met on every run.
    enum class Road { New, Rename, OverASet, SecondName, GroupFolder, ClosedFolder };
    const struct {
        const char* what;
        Road road;
    } roads[] = {
        {"a first save", Road::New},
        {"renamed", Road::Rename},
        {"over a set of three frames", Road::OverASet},
        {"a second name", Road::SecondName},
        {"another user's group folder", Road::GroupFolder},
        {"a folder that takes no new file", Road::ClosedFolder},
    };
    constexpr gid_t kGroup = 61006;
    constexpr uid_t kMember = 61007;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string spare = path("tmp"); // the writer's TMPDIR
    ASSERT_EQ(mkdir(spare.c_str(), 0777), 0);
    ASSERT_EQ(chmod(spare.c_str(), 01777), 0);
    const std::string folder = path("pair");
    const std::string file = folder + "/replaced";
    const std::string other = folder + "/other";
    int steps = 0, skipped = 0;
    for (const auto& road : roads) {
        const bool otherUser = road.road == Road::GroupFolder || road.road == Road::ClosedFolder;
        if (otherUser && geteuid() != 0) {
            ++skipped; // a second user is needed, and only root can become one
            continue;
        }
        for (const StepForm& form : kStepForms) {
            for (const uint32_t before : {3u, 4u}) {
                // Frame 3 is 32 pixels wide, 4 and 7 are 8 wide: narrower, then wider.
                const uint32_t after = before == 3 ? 4 : 7;
                const std::string what = std::string(form.what) + ", " + road.what + ", frame " +
                                         std::to_string(before) + " by " + std::to_string(after);
                uint32_t oldWidth = 0, newWidth = 0;
                const std::vector<uint32_t> oldFrame = replaceFrame(before, &oldWidth);
                const std::vector<uint32_t> newFrame = replaceFrame(after, &newWidth);
                // 1: the old frame, 2: the new one, 0: neither.
                const auto which = [&](const std::vector<uint32_t>& values, uint32_t width) {
                    return values == oldFrame && width == oldWidth ? 1 : values == newFrame && width == newWidth ? 2 : 0;
                };
                for (unsigned n = 0; !HasFailure(); ++n) {
                    SCOPED_TRACE(what + ", killed before call " + std::to_string(n));
                    std::filesystem::remove_all(folder);
                    std::filesystem::remove_all(spare);
                    ASSERT_EQ(mkdir(spare.c_str(), 0777), 0);
                    ASSERT_EQ(chmod(spare.c_str(), 01777), 0);
                    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                    if (otherUser) {
                        // Shared before its first save: the lock file it makes is the group's too.
                        ASSERT_EQ(chown(folder.c_str(), 0, kGroup), 0);
                        ASSERT_EQ(chmod(folder.c_str(), road.road == Road::GroupFolder ? 02775 : 0755), 0);
                    }
                    for (int k = 0; k < (road.road == Road::New ? 0 : road.road == Road::OverASet ? 3 : 1); ++k) {
                        ASSERT_EQ(save<uint32_t>(file, oldFrame, DT_U32, form.flags | kAppend, oldWidth, 64), 0);
                    }
                    if (road.road == Road::SecondName) {
                        ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
                    }
                    if (otherUser) {
                        for (const std::string& name : {folder, file, file + ".dsc"}) {
                            ASSERT_EQ(chown(name.c_str(), 0, kGroup), 0);
                            const mode_t mode = name == folder
                                                    ? (road.road == Road::GroupFolder ? 02775 : 0755)
                                                    : (road.road == Road::GroupFolder ? 0664 : 0666);
                            ASSERT_EQ(chmod(name.c_str(), mode), 0);
                        }
                    }
                    const int killed = killBeforeCall(n, [&] {
                        const gid_t groups[] = {kGroup};
                        if (otherUser && (setgroups(1, groups) != 0 || setgid(kMember) != 0 || setuid(kMember) != 0))
                            return 2;
                        setenv("TMPDIR", spare.c_str(), 1);
                        return MpxFrameFile::save(file.c_str(), newFrame.data(), DT_U32, form.flags, newWidth, 64, {});
                    });
                    if (killed < 0)
                        GTEST_SKIP() << "no child can be traced here (ptrace refused)";
                    ASSERT_NE(killed, 2) << "the save failed";
                    // Another reader first, before this program completes anything: the old
                    // frame or the new one whole, or a refusal.
                    std::vector<uint32_t> values;
                    uint32_t w = 0;
                    const bool readByOther = readByFormat(file, 0, &values, &w) == 0;
                    if (readByOther) {
                        EXPECT_NE(which(values, w), 0) << "a mix read by the other reader (width " << w << ")";
                    }
                    if (killed == 0) {
                        EXPECT_TRUE(readByOther && which(values, w) == 2) << "the save ended";
                        EXPECT_FALSE(exists(file + ".idx")) << "the old set's index, after the save";
                        steps += int(n);
                        break;
                    }
                    // This program, as the writer: a replaced frame is never lost.
                    const int got = asUser(otherUser ? kMember : 0, kGroup, [&] {
                        auto loaded = load(file);
                        if (loaded->rc != 0) {
                            if (exists(file))
                                std::fprintf(stderr, "refused: %s\n", logcapture::last().c_str());
                            return 11;
                        }
                        return which(loaded->values<uint32_t>(), loaded->width);
                    });
                    if (road.road == Road::New && !exists(file)) {
                        EXPECT_EQ(got, 11) << "no data, yet a frame";
                        EXPECT_FALSE(readByOther);
                        continue;
                    }
                    ASSERT_TRUE(got == 1 || got == 2) << "this program: " << got << " (11: refused, 0: a mix)";
                    if (readByOther && which(values, w) == 2) {
                        EXPECT_EQ(got, 2) << "the new frame, read by another, is the old one for this program";
                    }
                    // Files of another owner are not the loading writer's to complete: read from
                    // the temporaries, the set stays marked until the writer saves it again,
                    // which puts the new frame in whole.
                    if (otherUser && zv::leftMarked(file + ".dsc")) {
                        const int again = asUser(kMember, kGroup, [&] {
                            setenv("TMPDIR", spare.c_str(), 1);
                            if (MpxFrameFile::save(file.c_str(), newFrame.data(), DT_U32, form.flags, newWidth, 64, {}) != 0)
                                return 11;
                            auto loaded = load(file);
                            return loaded->rc == 0 ? which(loaded->values<uint32_t>(), loaded->width) : 12;
                        });
                        EXPECT_EQ(again, 2) << "saved again by the writer";
                        EXPECT_FALSE(zv::leftMarked(file + ".dsc"));
                        continue;
                    }
                    // What the load left: no mark, and the same frame for the other reader.
                    EXPECT_FALSE(zv::leftMarked(file + ".dsc"));
                    values.clear();
                    ASSERT_EQ(readByFormat(file, 0, &values, &w), 0) << "after this program's load";
                    EXPECT_EQ(which(values, w), got) << "after this program's load";
                    if (road.road == Road::SecondName) {
                        EXPECT_EQ(slurp(other), slurp(file));
                    }
                    if (otherUser) {
                        struct stat info {};
                        ASSERT_EQ(stat(file.c_str(), &info), 0);
                        EXPECT_EQ(info.st_uid, 0u);
                    }
                }
            }
        }
    }
    RecordProperty("steps interrupted", steps);
    if (skipped)
        RecordProperty("roads skipped without root", skipped);
}

TEST_F(FrameFiles, AKillAtEveryStepOfASetOfFramesReplacedWholeLeavesTheOldSetOrTheNewOne)
{
    // Several frames staged beside the old ones and moved in as a set (the device window's and
    // the threshold scan's saves): more frames, fewer, and one frame by two; data renamed or
    // with a second name. The saving child is killed before each of its calls that change a
    // file, in turn.
    const struct {
        uint32_t before, after;
    } counts[] = {{2, 3}, {3, 1}, {1, 2}};
    const std::string folder = path("set");
    const std::string file = folder + "/frames";
    const std::string other = folder + "/other";
    // Frame k of a set: 20 + k of the old, 40 + k of the new (widths of their own).
    const auto frameOf = [](uint32_t base, uint32_t k, uint32_t* width) { return replaceFrame(base + k, width); };
    int steps = 0;
    for (const bool secondName : {false, true}) {
        for (const StepForm& form : kStepForms) {
            for (const auto& count : counts) {
                const std::string what = std::string(form.what) + (secondName ? ", a second name, " : ", ") +
                                         std::to_string(count.before) + " frames by " + std::to_string(count.after);
                // 1: every frame read is of the old set, 2: of the new, 0: a mix or a frame of neither.
                const auto which = [&](const std::vector<std::vector<uint32_t>>& frames,
                                       const std::vector<uint32_t>& widths) {
                    int from = frames.size() == count.before ? 1 : frames.size() == count.after ? 2 : 0;
                    if (count.before == count.after && !frames.empty())
                        from = frames[0][1] == 21 ? 1 : 2;
                    for (size_t k = 0; from != 0 && k < frames.size(); ++k) {
                        uint32_t w = 0;
                        if (frameOf(from == 1 ? 20 : 40, uint32_t(k), &w) != frames[k] || w != widths[k])
                            from = 0;
                    }
                    return from;
                };
                for (unsigned n = 0; !HasFailure(); ++n) {
                    SCOPED_TRACE(what + ", killed before call " + std::to_string(n));
                    std::filesystem::remove_all(folder);
                    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                    for (uint32_t k = 0; k < count.before; ++k) {
                        uint32_t w = 0;
                        const std::vector<uint32_t> values = frameOf(20, k, &w);
                        ASSERT_EQ(save<uint32_t>(file, values, DT_U32, form.flags | kAppend, w, 64), 0);
                    }
                    if (secondName) {
                        ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
                    }
                    const int killed = killBeforeCall(n, [&] {
                        zv::ReplaceFileSet set(file, {".dsc", ".idx"});
                        if (!set.open())
                            return 2;
                        for (uint32_t k = 0; k < count.after; ++k) {
                            uint32_t w = 0;
                            const std::vector<uint32_t> values = frameOf(40, k, &w);
                            if (MpxFrameFile::save(set.stagePath().c_str(), values.data(), DT_U32,
                                                   form.flags | (k ? kAppend : 0), w, 64, {}) != 0)
                                return 3;
                        }
                        return set.commit() ? 0 : 4;
                    });
                    if (killed < 0)
                        GTEST_SKIP() << "no child can be traced here (ptrace refused)";
                    ASSERT_NE(killed, 2) << "the save failed";
                    // Another reader first: every frame it reads of one set, whole.
                    const auto readAll = [&](std::vector<std::vector<uint32_t>>* frames, std::vector<uint32_t>* widths) {
                        const FileSet set(file);
                        frames->clear();
                        widths->clear();
                        int total = 0;
                        char letter = 0;
                        if (std::sscanf(set.desc.c_str(), "%c%d", &letter, &total) != 2 || total < 1)
                            return false;
                        for (uint32_t k = 0; k < uint32_t(total); ++k) {
                            frames->emplace_back();
                            widths->push_back(0);
                            if (readByFormat(set, k, &frames->back(), &widths->back()) != 0)
                                return false;
                        }
                        return true;
                    };
                    std::vector<std::vector<uint32_t>> frames;
                    std::vector<uint32_t> widths;
                    const bool readByOther = readAll(&frames, &widths);
                    if (readByOther) {
                        EXPECT_NE(which(frames, widths), 0) << "a mix read by the other reader";
                    }
                    if (killed == 0) {
                        EXPECT_TRUE(readByOther && which(frames, widths) == 2) << "the save ended";
                        EXPECT_EQ(exists(file + ".idx"), count.after > 1) << "the save ended";
                        steps += int(n);
                        break;
                    }
                    // This program: the old set or the new one, whole, never lost.
                    uint32_t total = 0;
                    ASSERT_EQ(MpxFrameFile::getFrameCount(file.c_str(), &total), 0) << logcapture::last();
                    std::vector<std::vector<uint32_t>> loaded;
                    std::vector<uint32_t> loadedWidths;
                    for (uint32_t k = 0; k < total; ++k) {
                        auto got = load(file, k);
                        ASSERT_EQ(got->rc, 0) << "frame " << k << " of " << total << ": " << logcapture::last();
                        loaded.push_back(got->values<uint32_t>());
                        loadedWidths.push_back(got->width);
                    }
                    const int got = which(loaded, loadedWidths);
                    ASSERT_NE(got, 0) << "this program read a mix";
                    if (readByOther && which(frames, widths) == 2) {
                        EXPECT_EQ(got, 2) << "the new set, read by another, is the old one for this program";
                    }
                    // What the load left: no mark, and the same set for the other reader.
                    EXPECT_FALSE(zv::leftMarked(file + ".dsc"));
                    ASSERT_TRUE(readAll(&frames, &widths)) << "after this program's load";
                    EXPECT_EQ(which(frames, widths), got) << "after this program's load";
                    if (secondName) {
                        EXPECT_EQ(slurp(other), slurp(file));
                    }
                }
            }
        }
    }
    RecordProperty("steps interrupted", steps);
}

TEST_F(FrameFiles, AFrameSavedWithoutACompanionOfTheOldFilesRemovesIt)
{
    // An index left beside a single frame would give other readers the old frames' offsets
    // (they refuse the count); a descriptor left beside data saved without one describes
    // another frame.
    const std::string file = path("f.bin");
    for (uint32_t k = 0; k < 3; ++k)
        ASSERT_EQ(save<uint32_t>(file, std::vector<uint32_t>(8, k + 1), DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 4, 2), 0);
    ASSERT_TRUE(exists(file + ".idx"));
    ASSERT_EQ(save<uint32_t>(file, std::vector<uint32_t>(6, 9), DT_U32, ZV_FRAMESAVE_BINARY, 3, 2), 0);
    EXPECT_FALSE(exists(file + ".idx"));
    std::vector<uint32_t> values;
    uint32_t w = 0;
    ASSERT_EQ(readByFormat(file, 0, &values, &w), 0);
    EXPECT_EQ(values, std::vector<uint32_t>(6, 9));
    auto got = load(file);
    ASSERT_EQ(got->rc, 0) << logcapture::last();
    EXPECT_EQ(got->values<uint32_t>(), std::vector<uint32_t>(6, 9));

    ASSERT_EQ(save<uint32_t>(file, std::vector<uint32_t>(10, 7), DT_U32, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_NODSC, 5, 2),
              0);
    EXPECT_FALSE(exists(file + ".dsc"));
    EXPECT_EQ(slurp(file), bytesOf(std::vector<uint32_t>(10, 7)));
    EXPECT_EQ(writefail::snapshot(dir).size(), 1u) << "a temporary left";
}

// A pair a replace left part old, part new: the mark of the save in the descriptor's place,
// the new data in place, the new descriptor complete in the temporary the ended writer left.
TEST_F(FrameFiles, APairLeftPartOldPartNewIsCompletedWhereverItWasPutAndNeverReadMixed)
{
    const std::string file = path("torn.zbf");
    ASSERT_EQ(save<uint32_t>(file, std::vector<uint32_t>(6, 5), DT_U32, ZV_FRAMESAVE_BINARY, 3, 2), 0);
    const std::string oldData = slurp(file), oldDesc = slurp(file + ".dsc");
    const std::string newDesc = "B000000001\n[F0]\nType=u32 matrix width=2 height=1\n";
    const std::string newData = le<uint32_t>(9) + le<uint32_t>(9);
    // A save stopped after its descriptor was renamed, as a kill leaves it.
    const auto tear = [&](const std::string& at) {
        const pid_t child = fork();
        if (child == 0) {
            auto* desc = new zv::ReplaceFile(at + ".dsc");
            auto* data = new zv::ReplaceFile(at);
            _exit(desc->open() && desc->write(newDesc) && data->open() && data->write(newData) && desc->prepare() &&
                          data->prepare() && desc->markUnfit({desc, data}) && data->commit()
                      ? 0
                      : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    const auto isNew = [&](const std::string& at) {
        auto got = load(at);
        return got->rc == 0 && got->width == 2 && got->values<uint32_t>() == std::vector<uint32_t>{9, 9};
    };

    // Copied without its temporaries (cp, onto a stick): refused, never read as a frame.
    ASSERT_TRUE(tear(file));
    const std::string copied = path("copied.zbf");
    spit(copied, slurp(file));
    spit(copied + ".dsc", slurp(file + ".dsc"));
    EXPECT_EQ(load(copied)->rc, ZV_ERR_FILE_FORMAT);
    EXPECT_NE(logcapture::last().find("from two different saves"), std::string::npos) << logcapture::last();
    // Copied with them, their times kept (cp -a of the folder): completed there.
    const std::string copy = path("copy");
    std::filesystem::create_directory(copy);
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("copied", 0) != 0) {
            const std::string to = copy + "/" + entry.path().filename().string();
            std::filesystem::copy_file(entry.path(), to);
            std::filesystem::last_write_time(to, std::filesystem::last_write_time(entry.path()));
        }
    EXPECT_TRUE(isNew(copy + "/torn.zbf")) << logcapture::last();
    EXPECT_EQ(slurp(copy + "/torn.zbf"), newData);
    // The good old pair put back from a backup beside the temporary: the old pair, whole.
    const std::string restored = path("restored");
    std::filesystem::create_directory(restored);
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string().rfind(".zv", 0) == 0)
            std::filesystem::copy_file(entry.path(), restored + "/" + entry.path().filename().string());
    spit(restored + "/torn.zbf", oldData);
    spit(restored + "/torn.zbf.dsc", oldDesc);
    auto old = load(restored + "/torn.zbf");
    ASSERT_EQ(old->rc, 0) << logcapture::last();
    EXPECT_EQ(old->values<uint32_t>(), std::vector<uint32_t>(6, 5));
    // Where it is: completed, the temporary gone, and so for every later load.
    EXPECT_TRUE(isNew(file)) << logcapture::last();
    EXPECT_EQ(slurp(file), newData);
    EXPECT_TRUE(zv::unfitTemporaries({file + ".dsc", file})[1].empty());
    EXPECT_TRUE(isNew(file));

    // In a folder this user may not write (another user, a read-only folder): read from the
    // temporary, nothing changed.
    if (geteuid() == 0) {
        const std::string closed = path("closed");
        std::filesystem::create_directory(closed);
        ASSERT_EQ(save<uint32_t>(closed + "/f.zbf", std::vector<uint32_t>(6, 5), DT_U32, ZV_FRAMESAVE_BINARY, 3, 2), 0);
        ASSERT_TRUE(tear(closed + "/f.zbf"));
        for (const auto& entry : std::filesystem::directory_iterator(closed))
            ASSERT_EQ(chmod(entry.path().c_str(), 0644), 0);
        ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        const std::string before = slurp(closed + "/f.zbf");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(61003) != 0 || setuid(61003) != 0)
                _exit(2);
            _exit(isNew(closed + "/f.zbf") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(slurp(closed + "/f.zbf"), before);
    }
}

TEST_F(FrameFiles, APairAnEarlierBuildLeftPartOldPartNewIsStillCompleted)
{
    // That build made the old data longer than either frame, ending in a mark naming the
    // temporaries (a name of 16 bytes, the size and time of each), their number and '#'; a
    // kill after the descriptor's rename left the new descriptor beside such data.
    const std::string file = path("earlier.zbf");
    ASSERT_EQ(save<uint32_t>(file, std::vector<uint32_t>(6, 5), DT_U32, ZV_FRAMESAVE_BINARY, 3, 2), 0);
    const std::string newData = le<uint32_t>(9) + le<uint32_t>(9);
    const std::string temp = zv::detail::temporaryName(file, 3, std::string());
    spit(temp, newData);
    struct stat info {};
    ASSERT_EQ(stat(temp.c_str(), &info), 0);
    const auto entry = [](const std::string& name, const struct stat& st) {
        std::string e(16, '\0');
        e.replace(0, name.size(), name);
        return e + le<int64_t>(st.st_size) + le<int64_t>(st.st_mtim.tv_sec) + le<int64_t>(st.st_mtim.tv_nsec);
    };
    const std::string name = temp.substr(temp.rfind('/') + 1);
    spit(file, slurp(file) + entry(".zv00000000.9", info) + entry(name, info) + char(2) + '#');
    spit(file + ".dsc", "B000000001\n[F0]\nType=u32 matrix width=2 height=1\n");
    auto got = load(file);
    ASSERT_EQ(got->rc, 0) << logcapture::last();
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{9, 9}));
    EXPECT_EQ(slurp(file), newData);
    EXPECT_FALSE(exists(temp));
}

TEST_F(FrameFiles, ASetOfSeveralFramesReplacedWholeAndStoppedPartWayIsCompleted)
{
    // Two frames replaced by three, as a set staged beside them: the commit stopped after the
    // mark took the descriptor's place and the index was renamed.
    const std::string file = path("set.zmf");
    for (uint32_t i = 0; i < 2; ++i)
        ASSERT_EQ(save<uint32_t>(file, {i + 1, i + 1}, DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 2, 1), 0);
    const std::string staged = path("staged.zmf");
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(save<uint32_t>(staged, {i + 7, i + 7}, DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 2, 1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<zv::ReplaceFile*> set;
        bool ok = true;
        for (const char* suffix : {".dsc", ".idx", ""}) {
            set.push_back(new zv::ReplaceFile(file + suffix));
            ok = ok && set.back()->adopt(staged + suffix) && set.back()->prepare();
        }
        ok = ok && set[0]->markUnfit(set) && set[1]->commit();
        _exit(ok ? 0 : 1); // as a kill would leave it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (uint32_t k = 0; k < 3; ++k) {
        auto got = load(file, k);
        ASSERT_EQ(got->rc, 0) << k << ": " << logcapture::last();
        EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{k + 7, k + 7}));
    }
    EXPECT_FALSE(zv::leftMarked(file + ".dsc"));
    // Data that merely end as a mark does (a count, then '#') are frames like any other.
    const std::string plain = path("plain.zmf");
    const std::vector<uint32_t> pixels(12, 0x23010000u);
    for (uint32_t i = 0; i < 2; ++i)
        ASSERT_EQ(save<uint32_t>(plain, pixels, DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 12, 1), 0);
    auto last = load(plain, 1);
    ASSERT_EQ(last->rc, 0) << logcapture::last();
    EXPECT_EQ(last->values<uint32_t>(), pixels);
}

TEST_F(FrameFiles, NamesAsLongAsTheSystemTakesSaveAndLoad)
{
    // 251 bytes leave room for ".dsc" and ".idx" within the 255 a name may have.
    const std::string file = path(std::string(247, 'z') + ".zmf");
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(save<uint32_t>(file, {i, i + 1}, DT_U32, kAscii | kAppend, 2, 1), 0) << logcapture::last();
    // One byte more, and the descriptor's name is longer than any the system takes.
    ASSERT_EQ(save<uint32_t>(file + "x", {4, 5}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), ZV_ERR_OPEN_FILE);
    auto got = load(file, 2);
    ASSERT_EQ(got->rc, 0) << logcapture::last();
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{2, 3}));
    // Replaced as a single frame over the set.
    ASSERT_EQ(save<uint32_t>(file, {7, 8}, DT_U32, kAscii, 2, 1), 0) << logcapture::last();
    auto one = load(file, 0);
    ASSERT_EQ(one->rc, 0) << logcapture::last();
    EXPECT_EQ(one->values<uint32_t>(), (std::vector<uint32_t>{7, 8}));
}

TEST_F(FrameFiles, AFrameInAFolderThatTakesNoNewFileIsSavedInPlaceWhereItMayBeWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a second user is needed, and only root can become one";
    const std::string sub = path("closed");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string file = sub + "/f.zbf";
    ASSERT_EQ(save<uint32_t>(file, {1, 2}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod((file + ".dsc").c_str(), 0666), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(61002) != 0 || setuid(61002) != 0)
            _exit(2);
        const std::vector<uint32_t> values{7, 8, 9};
        _exit(MpxFrameFile::save(file.c_str(), values.data(), DT_U32, ZV_FRAMESAVE_BINARY, 3, 1, {}) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto got = load(file);
    ASSERT_EQ(got->rc, 0) << logcapture::last();
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{7, 8, 9}));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u); // still root's file
}

namespace {

// One entry of a mark as a commit writes it (size and time of its temporary, its road, the
// target's and the temporary's names), for sets planted by hand.
struct Planted {
    std::string target;
    std::string temporary; // a name in the folder, or a full path
    int road = 0;          // 0 renamed, 1 in place
};

std::string counted(const std::string& text)
{
    return std::to_string(text.size()) + ":" + text;
}

std::string markOf(const std::string& folder, const std::vector<Planted>& entries)
{
    std::string mark = "#zv save in progress\n" + std::to_string(entries.size()) + " ";
    for (const Planted& e : entries) {
        struct stat info {};
        const std::string temp = e.temporary.empty() || e.temporary[0] == '/' ? e.temporary : folder + "/" + e.temporary;
        (void)lstat(temp.c_str(), &info);
        mark += std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + " " +
                std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(e.road) + " " + counted(e.target) +
                counted(e.temporary) + "\n";
    }
    return mark;
}

// The temporary name slot of target (in its folder), as this program names them.
std::string tempName(const std::string& target, unsigned slot)
{
    const std::string full = zv::detail::temporaryName(target, slot, std::string());
    return full.substr(full.rfind('/') + 1);
}

// Every entry of a folder and what it holds: the bytes of small files, the size and blocks of
// large ones (a sparse file is never read whole), a link's text, "<special>" for FIFOs.
std::map<std::string, std::string> entriesOf(const std::string& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        if (lstat(entry.path().c_str(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode))
            out[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (!S_ISREG(info.st_mode))
            out[name] = "<special>";
        else if (info.st_size > (1 << 20))
            out[name] = "size " + std::to_string(info.st_size) + " blocks " + std::to_string(info.st_blocks);
        else
            out[name] = slurp(entry.path().string());
    }
    return out;
}

} // namespace

TEST_F(FrameFiles, SetsPlantedByAnotherUserNeverMakeALoadOrACountWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user is needed, and only root can become one";
    constexpr uid_t kAttacker = 61021, kVictim = 61022;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string newDesc = "B000000001\n[F0]\nType=u32 matrix width=2 height=1\n";
    const std::string attackerBytes = "ATTACKER"; // two u32 values
    // A stopped save, as a kill after its mark leaves it: the mark at the descriptor, the
    // temporaries of both files beside it.
    const auto stopAfterMark = [&](const std::string& file) {
        auto* desc = new zv::ReplaceFile(file + ".dsc");
        auto* data = new zv::ReplaceFile(file);
        return desc->open() && desc->write(newDesc) && data->open() && data->write(attackerBytes) &&
                       desc->prepare() && data->prepare() && desc->markUnfit({desc, data})
                   ? 0
                   : 1;
    };
    struct Case {
        const char* what;
        mode_t folderMode; // 01777: a sticky folder of root's; else the attacker's own
        bool asVictim;     // the files are the victim's own (an archive the victim unpacked)
        // Plants the set at folder/run.zbf; secret is the victim's private file, tmp the
        // victim's TMPDIR. 0 when planted.
        std::function<int(const std::string& folder, const std::string& file, const std::string& secret,
                          const std::string& tmp)>
            plant;
    };
    const Case cases[] = {
        {"the data a link to a private file, in a folder the victim may only read", 0755, false,
         [&](const std::string&, const std::string& file, const std::string& secret, const std::string&) {
             return stopAfterMark(file) || unlink(file.c_str()) || symlink(secret.c_str(), file.c_str());
         }},
        {"the data a link to a private file, in a sticky folder", 01777, false,
         [&](const std::string&, const std::string& file, const std::string& secret, const std::string&) {
             return stopAfterMark(file) || unlink(file.c_str()) || symlink(secret.c_str(), file.c_str());
         }},
        {"an archive the victim unpacked: the victim's own set, its data a link", 01777, true,
         [&](const std::string&, const std::string& file, const std::string& secret, const std::string&) {
             return stopAfterMark(file) || unlink(file.c_str()) || symlink(secret.c_str(), file.c_str());
         }},
        {"the victim's own file beside the mark in a sticky folder", 01777, false,
         [&](const std::string& folder, const std::string& file, const std::string&, const std::string&) {
             const std::string temp = tempName(folder + "/mine.zbf", 2);
             spit(folder + "/" + temp, attackerBytes);
             spit(folder + "/" + tempName(file + ".dsc", 2), newDesc);
             spit(file + ".dsc", markOf(folder, {{"run.zbf.dsc", tempName(file + ".dsc", 2), 0},
                                                 {"mine.zbf", temp, 1}}));
             return 0;
         }},
        {"a FIFO as the temporary and as the data", 0755, false,
         [&](const std::string& folder, const std::string& file, const std::string&, const std::string&) {
             const std::string temp = tempName(file, 4);
             spit(folder + "/" + tempName(file + ".dsc", 2), newDesc);
             if (mkfifo((folder + "/" + temp).c_str(), 0666) != 0 || unlink(file.c_str()) != 0 ||
                 mkfifo(file.c_str(), 0666) != 0)
                 return 1;
             spit(file + ".dsc", markOf(folder, {{"run.zbf.dsc", tempName(file + ".dsc", 2), 0}, {"run.zbf", temp, 1}}));
             return 0;
         }},
        {"a sparse temporary of 1 GiB", 0755, false,
         [&](const std::string& folder, const std::string& file, const std::string&, const std::string&) {
             const std::string temp = tempName(file, 5);
             spit(folder + "/" + temp, "");
             spit(folder + "/" + tempName(file + ".dsc", 2), newDesc);
             if (truncate((folder + "/" + temp).c_str(), off_t(1) << 30) != 0)
                 return 1;
             spit(file + ".dsc", markOf(folder, {{"run.zbf.dsc", tempName(file + ".dsc", 2), 0}, {"run.zbf", temp, 1}}));
             return 0;
         }},
        {"the victim's own kept TMPDIR temporary", 0755, false,
         [&](const std::string& folder, const std::string& file, const std::string&, const std::string& tmp) {
             spit(folder + "/" + tempName(file + ".dsc", 2), newDesc);
             spit(file + ".dsc", markOf(folder, {{"run.zbf.dsc", tempName(file + ".dsc", 2), 0},
                                                 {"run.zbf", tmp + "/zvKEPT01", 1}}));
             return 0;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const uid_t victim : {kVictim, uid_t(0)}) {
            SCOPED_TRACE(std::string(c.what) + (victim ? ", the victim a user" : ", the victim root"));
            const std::string base = path("case" + std::to_string(n++));
            const std::string home = base + "/home", folder = base + "/shared", tmp = base + "/tmp";
            const std::string file = folder + "/run.zbf", secret = home + "/authorized_keys";
            const uid_t owner = c.asVictim ? victim : kAttacker;
            ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            spit(secret, "ssh-ed25519 the victim's own key\n");
            spit(tmp + "/zvKEPT01", "the victim's kept new frame");
            for (const std::string& p : {home, tmp, secret, tmp + "/zvKEPT01"}) {
                ASSERT_EQ(chown(p.c_str(), victim, victim), 0);
                ASSERT_EQ(chmod(p.c_str(), p == home || p == tmp ? 0700 : 0600), 0);
            }
            if (c.folderMode == 01777) {
                ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
            } else {
                ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
            }
            spit(folder + "/mine.zbf", "the victim's own frame");
            ASSERT_EQ(chown((folder + "/mine.zbf").c_str(), victim, victim), 0);
            const int planted = asUser(owner, owner, [&] {
                umask(022);
                const std::vector<uint32_t> old{1, 2};
                if (MpxFrameFile::save(file.c_str(), old.data(), DT_U32, ZV_FRAMESAVE_BINARY, 2, 1, {}) != 0)
                    return 3;
                return c.plant(folder, file, secret, tmp);
            });
            ASSERT_EQ(planted, 0);
            const auto before = entriesOf(folder);
            const std::string secretBefore = slurp(secret), keptBefore = slurp(tmp + "/zvKEPT01");
            // The victim counts the file (as the viewer does on selecting it) and loads it,
            // bounded: a wait on a FIFO ends the child.
            const int loaded = asUser(victim, victim, [&] {
                alarm(10);
                setenv("TMPDIR", tmp.c_str(), 1);
                uint32_t count = 0;
                (void)MpxFrameFile::getFrameCount(file.c_str(), &count);
                Buffer<uint8_t> buffer;
                uint32_t type = 0, width = 0, height = 0;
                MpxFrameFile::MetaDataMap items;
                const int rc = MpxFrameFile::load(file.c_str(), 0, buffer, &type, &width, &height, items);
                for (auto& item : items)
                    delete item.second;
                // Never the victim's private bytes as a frame.
                const std::string got(reinterpret_cast<const char*>(buffer.data), buffer.size);
                return rc == 0 && got.find("ssh") != std::string::npos ? 4 : 0;
            });
            EXPECT_EQ(loaded, 0) << "the load ended by itself and read nothing private";
            EXPECT_EQ(slurp(secret), secretBefore);
            EXPECT_EQ(slurp(tmp + "/zvKEPT01"), keptBefore);
            EXPECT_EQ(entriesOf(folder), before) << "nothing in the folder changed";
        }
    }
}

namespace {

// As killBeforeCall, but the child is held (stopped) just before the n-th of its calls that
// may change a file while whileHeld runs, and then goes on to its end. 1: held there, and fn
// then returned 0; 0: fn returned 0 before that call; 2: fn failed; -1: no child can be traced.
int holdBeforeCall(unsigned n, const std::function<int()>& fn, const std::function<void()>& whileHeld)
{
    return writefail::stopBeforeCall(n, fn, whileHeld);
}

// A frame that names its save: writer w's frames are all w, 64 x 64 for writer 1 and
// 128 x 32 for writer 2 (the same number of pixels, so only the descriptor tells them).
std::vector<uint32_t> namedFrame(uint32_t writer, uint32_t* width, uint32_t* height)
{
    *width = writer == 1 ? 64 : 128;
    *height = writer == 1 ? 64 : 32;
    return std::vector<uint32_t>(size_t(*width) * *height, writer);
}

// Which writer's whole frame values of width are (0: none, a mix).
uint32_t whoseFrame(const std::vector<uint32_t>& values, uint32_t width)
{
    for (uint32_t w : {1u, 2u}) {
        uint32_t fw = 0, fh = 0;
        if (namedFrame(w, &fw, &fh) == values && fw == width)
            return w;
    }
    return 0;
}

} // namespace

TEST_F(FrameFiles, TwoSaversOfOnePairHeldAtEveryStepEachLeaveAWholeSaveTheLastOneIn)
{
    // Saver 1 is held before each of its calls that change a file in turn, while saver 2 saves
    // the pair whole (it waits for the name, a while, as long as saver 1 holds it). Both answer
    // 0; the pair is then the frame of whichever came in last, whole, for this program and for
    // a reader written from the format.
    const std::string file = path("two.zbf");
    for (const StepForm& form : kStepForms) {
        for (unsigned n = 0; !HasFailure(); ++n) {
            SCOPED_TRACE(std::string(form.what) + ", held before call " + std::to_string(n));
            uint32_t w = 0, h = 0;
            const std::vector<uint32_t> first = namedFrame(2, &w, &h);
            ASSERT_EQ(save<uint32_t>(file, first, DT_U32, form.flags, w, h), 0);
            int second = -1;
            const int held = holdBeforeCall(
                n,
                [&] {
                    uint32_t fw = 0, fh = 0;
                    const std::vector<uint32_t> values = namedFrame(1, &fw, &fh);
                    return MpxFrameFile::save(file.c_str(), values.data(), DT_U32, form.flags, fw, fh, {});
                },
                [&] {
                    const pid_t other = fork();
                    if (other == 0) {
                        uint32_t fw = 0, fh = 0;
                        const std::vector<uint32_t> values = namedFrame(2, &fw, &fh);
                        _exit(MpxFrameFile::save(file.c_str(), values.data(), DT_U32, form.flags, fw, fh, {}) == 0 ? 0 : 1);
                    }
                    // Saver 2 is let go on after a moment: it waits for the name meanwhile.
                    usleep(50 * 1000);
                    second = other;
                });
            if (held < 0)
                GTEST_SKIP() << "no child can be traced here (ptrace refused)";
            ASSERT_NE(held, 2) << "saver 1 failed";
            if (second > 0) {
                const int status = writefail::waitForChild(second);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "saver 2: " << status;
            }
            auto got = load(file);
            ASSERT_EQ(got->rc, 0) << logcapture::last();
            const uint32_t whose = whoseFrame(got->values<uint32_t>(), got->width);
            EXPECT_NE(whose, 0u) << "a mix of the two saves";
            std::vector<uint32_t> values;
            uint32_t width = 0;
            ASSERT_EQ(readByFormat(file, 0, &values, &width), 0);
            EXPECT_EQ(whoseFrame(values, width), whose);
            EXPECT_FALSE(zv::leftMarked(file + ".dsc"));
            if (held == 0)
                break;
        }
    }
}

TEST_F(FrameFiles, ALoadCompletingAStoppedSaveHeldAtEveryStepNeverMixesWithASaveBesideIt)
{
    // A save stopped after its mark (killed); a load that completes it is held before each of
    // its calls that change a file in turn while another save puts a frame of its own in. The
    // pair is then one save whole, and the later save's frame stands once both are done.
    const std::string file = path("completed.zbf");
    for (unsigned n = 0; !HasFailure(); ++n) {
        SCOPED_TRACE("the load held before call " + std::to_string(n));
        uint32_t w = 0, h = 0;
        const std::vector<uint32_t> first = namedFrame(2, &w, &h);
        ASSERT_EQ(save<uint32_t>(file, first, DT_U32, ZV_FRAMESAVE_BINARY, w, h), 0);
        // Stopped after its mark, as a kill there leaves it: the mark and both temporaries stand.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            uint32_t fw = 0, fh = 0;
            const std::vector<uint32_t> values = namedFrame(1, &fw, &fh);
            auto* desc = new zv::ReplaceFile(file + ".dsc");
            auto* data = new zv::ReplaceFile(file);
            std::string text = "B000000001\n[F0]\nType=u32 matrix width=64 height=64\n";
            _exit(desc->open() && desc->write(text) && data->open() &&
                          data->write(values.data(), values.size() * 4) && desc->prepare() && data->prepare() &&
                          desc->markUnfit({desc, data})
                      ? 0
                      : 1);
        }
        ASSERT_EQ(writefail::waitForChild(child), 0);
        ASSERT_TRUE(zv::leftMarked(file + ".dsc"));
        int saver = -1;
        const int held = holdBeforeCall(
            n,
            [&] {
                auto got = load(file);
                return got->rc == 0 && whoseFrame(got->values<uint32_t>(), got->width) != 0 ? 0 : 1;
            },
            [&] {
                saver = fork();
                if (saver == 0) {
                    uint32_t fw = 0, fh = 0;
                    const std::vector<uint32_t> values = namedFrame(2, &fw, &fh);
                    _exit(MpxFrameFile::save(file.c_str(), values.data(), DT_U32, ZV_FRAMESAVE_BINARY, fw, fh, {}) == 0 ? 0 : 1);
                }
                usleep(50 * 1000);
            });
        if (held < 0)
            GTEST_SKIP() << "no child can be traced here (ptrace refused)";
        ASSERT_NE(held, 2) << "the load failed or read a mix";
        if (saver > 0) {
            const int status = writefail::waitForChild(saver);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save beside it: " << status;
        }
        auto got = load(file);
        ASSERT_EQ(got->rc, 0) << logcapture::last();
        EXPECT_NE(whoseFrame(got->values<uint32_t>(), got->width), 0u) << "a mix";
        if (saver > 0) {
            EXPECT_EQ(whoseFrame(got->values<uint32_t>(), got->width), 2u) << "the save that came in last";
        }
        std::vector<uint32_t> values;
        uint32_t width = 0;
        ASSERT_EQ(readByFormat(file, 0, &values, &width), 0);
        EXPECT_EQ(whoseFrame(values, width), whoseFrame(got->values<uint32_t>(), got->width));
        EXPECT_FALSE(zv::leftMarked(file + ".dsc"));
        if (held == 0)
            break;
    }
}

namespace {

// What stands at a pair now, for a failure's message: each file's inode and size.
std::string pairState(const std::string& file)
{
    std::string state;
    for (const std::string& name : {file, file + ".dsc"}) {
        struct stat info {};
        state += (state.empty() ? "" : ", ") + name.substr(name.rfind('/') + 1) + ": " +
                 (stat(name.c_str(), &info) == 0
                      ? "inode " + std::to_string(info.st_ino) + ", " + std::to_string(info.st_size) + " bytes"
                      : std::string("none"));
    }
    return state;
}

// Runs body in a child that writes its report ("" when all went well) to the test; the
// child's exit code tells nothing more. The reading end of the report.
pid_t reportingChild(const std::function<std::string()>& body, int* report)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child != 0) {
        close(fds[1]);
        *report = fds[0];
        return child;
    }
    close(fds[0]);
    const std::string text = body();
    (void)!write(fds[1], text.data(), text.size());
    _exit(text.empty() ? 0 : 1);
}

std::string readReport(int fd)
{
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, size_t(n));
    close(fd);
    return text;
}

} // namespace

TEST_F(FrameFiles, TwoWritersAndReadersOfOnePairInFreeLoopsNeverMeetAMix)
{
    // Two writers save their own frames (64 x 64 and 128 x 32) over one pair while readers load
    // it, for a short while: every load this program answers with 0 is one writer's frame whole,
    // and so is every frame a reader written from the format reads. Text and binary. The two
    // writers see different environments (one without a runtime folder, one with a folder of
    // its own): they meet at the pair's folder all the same.
    const std::string runtime = path("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    for (const uint32_t flags : {uint32_t(ZV_FRAMESAVE_BINARY), uint32_t(kAscii)}) {
        SCOPED_TRACE(flags == kAscii ? "text" : "binary");
        const std::string file = path(flags == kAscii ? "free.txt" : "free.zbf");
        uint32_t w = 0, h = 0;
        const std::vector<uint32_t> first = namedFrame(1, &w, &h);
        ASSERT_EQ(save<uint32_t>(file, first, DT_U32, flags, w, h), 0);
        std::vector<std::pair<pid_t, int>> writers;
        for (uint32_t writer : {1u, 2u}) {
            int report = -1;
            const pid_t child = reportingChild(
                [&] {
                    if (writer == 1)
                        unsetenv("XDG_RUNTIME_DIR");
                    else
                        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                    uint32_t fw = 0, fh = 0;
                    const std::vector<uint32_t> values = namedFrame(writer, &fw, &fh);
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
                    for (int n = 0; std::chrono::steady_clock::now() < until; ++n)
                        if (int rc = MpxFrameFile::save(file.c_str(), values.data(), DT_U32, flags, fw, fh, {}); rc != 0)
                            return "save " + std::to_string(n) + " answered " + std::to_string(rc) + " (" +
                                   logcapture::last() + "); then " + pairState(file);
                    return std::string();
                },
                &report);
            ASSERT_GE(child, 0);
            writers.emplace_back(child, report);
        }
        int readerReport = -1;
        const pid_t reader = reportingChild(
            [&] {
                int reads = 0, mixed = 0;
                std::string firstMix;
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
                // As a careful reader of the format reads files that are replaced by renames: it
                // holds both open and takes what it read only where both names still lead to them.
                const auto identity = [](int fd) {
                    struct stat info {};
                    return fd >= 0 && fstat(fd, &info) == 0 ? info.st_ino : ino_t(0);
                };
                const auto named = [](const std::string& name) {
                    struct stat info {};
                    return stat(name.c_str(), &info) == 0 ? info.st_ino : ino_t(0);
                };
                while (std::chrono::steady_clock::now() < until) {
                    const int desc = open((file + ".dsc").c_str(), O_RDONLY), data = open(file.c_str(), O_RDONLY);
                    std::vector<uint32_t> values;
                    uint32_t width = 0;
                    const bool read = readByFormat(file, 0, &values, &width) == 0;
                    const bool stood = identity(desc) == named(file + ".dsc") && identity(data) == named(file);
                    ++reads;
                    if (read && stood && whoseFrame(values, width) == 0 && mixed++ == 0)
                        firstMix = "read " + std::to_string(reads) + ": width " + std::to_string(width) + ", " +
                                   std::to_string(values.size()) + " values, of inodes " +
                                   std::to_string(identity(data)) + " and " + std::to_string(identity(desc)) +
                                   "; then " + pairState(file);
                    close(desc);
                    close(data);
                }
                return mixed ? std::to_string(mixed) + " of " + std::to_string(reads) + " reads mixed, first " + firstMix
                             : std::string();
            },
            &readerReport);
        ASSERT_GE(reader, 0);
        int loads = 0, whole = 0, mixed = 0, refused = 0;
        std::string firstMix, firstRefusal;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
            auto got = load(file);
            ++loads;
            if (got->rc != 0) {
                if (refused++ == 0)
                    firstRefusal = "load " + std::to_string(loads) + ": " + std::to_string(got->rc) + " (" +
                                   logcapture::last() + ")";
            } else if (whoseFrame(got->values<uint32_t>(), got->width) != 0) {
                ++whole;
            } else if (mixed++ == 0) {
                firstMix = "load " + std::to_string(loads) + ": width " + std::to_string(got->width) + ", " +
                           std::to_string(got->values<uint32_t>().size()) + " values; then " + pairState(file);
            }
        }
        for (size_t i = 0; i < writers.size(); ++i) {
            // Waited for first (within its bound): its report is short, and then complete.
            const int status = writefail::waitForChild(writers[i].first);
            const std::string report = readReport(writers[i].second);
            EXPECT_EQ(report, "") << "writer " << i + 1 << " failed";
            EXPECT_TRUE(WIFEXITED(status)) << "writer " << i + 1 << " did not end by itself: " << status;
        }
        const int status = writefail::waitForChild(reader);
        const std::string readerText = readReport(readerReport);
        EXPECT_EQ(readerText, "") << "the reader from the format met a mix";
        EXPECT_TRUE(WIFEXITED(status)) << "the reader from the format did not end by itself: " << status;
        EXPECT_EQ(mixed, 0) << "loads answered 0 with a mix: " << mixed << " of " << loads << ", first " << firstMix;
        EXPECT_GT(whole, 0) << "no load of " << loads << " was answered with a whole frame; " << refused
                            << " refused, first " << firstRefusal;
        auto last = load(file);
        ASSERT_EQ(last->rc, 0) << "the last load, once the writers ended: " << logcapture::last() << "; "
                               << pairState(file);
        EXPECT_NE(whoseFrame(last->values<uint32_t>(), last->width), 0u)
            << "the last load, once the writers ended, is a mix: " << pairState(file);
    }
}

TEST_F(FrameFiles, AStoppedSaveRestoredFromABackupOfWholeSecondsIsCompleted)
{
    // A tar of the default format keeps times to the second only: the temporaries a stopped
    // save left come back with the size the mark gives and the second of their last write.
    if (system("tar --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no tar here";
    const std::string folder = path("saved"), restored = path("restored");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(restored.c_str(), 0755), 0);
    const std::string file = folder + "/torn.zbf";
    ASSERT_EQ(save<uint32_t>(file, std::vector<uint32_t>(6, 5), DT_U32, ZV_FRAMESAVE_BINARY, 3, 2), 0);
    const std::string newDesc = "B000000001\n[F0]\nType=u32 matrix width=2 height=1\n";
    const std::string newData = le<uint32_t>(9) + le<uint32_t>(9);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* desc = new zv::ReplaceFile(file + ".dsc");
        auto* data = new zv::ReplaceFile(file);
        _exit(desc->open() && desc->write(newDesc) && data->open() && data->write(newData) && desc->prepare() &&
                      data->prepare() && desc->markUnfit({desc, data}) && data->commit()
                  ? 0
                  : 1);
    }
    ASSERT_EQ(writefail::waitForChild(child), 0);
    ASSERT_TRUE(zv::leftMarked(file + ".dsc"));
    const std::string archive = path("backup.tar");
    ASSERT_EQ(system(("tar --format=ustar -cf " + archive + " -C " + folder + " . && tar -xf " + archive + " -C " +
                      restored)
                         .c_str()),
              0);
    auto got = load(restored + "/torn.zbf");
    ASSERT_EQ(got->rc, 0) << logcapture::last();
    EXPECT_EQ(got->values<uint32_t>(), (std::vector<uint32_t>{9, 9}));
    EXPECT_FALSE(zv::leftMarked(restored + "/torn.zbf.dsc")) << "completed where it was restored";
    EXPECT_EQ(slurp(restored + "/torn.zbf"), newData);
    EXPECT_EQ(slurp(restored + "/torn.zbf.dsc"), newDesc);
}

TEST_F(FrameFiles, NamesOthersTookOrPlantedNeitherStopASaveNorLeadItElsewhere)
{
    const std::string file = path("run.zbf");
    const std::string secret = path("secret");
    spit(secret, "private bytes\n");
    // Every slot name of the temporaries of both files taken (by another user, in a sticky
    // folder): the save goes on with names no one could guess.
    for (unsigned slot = 0; slot < 64; ++slot)
        for (const std::string& target : {file, file + ".dsc"})
            spit(zv::detail::temporaryName(target, slot, std::string()), "someone else's");
    if (geteuid() == 0)
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().rfind(".zv", 0) == 0)
                ASSERT_EQ(chown(entry.path().c_str(), 61031, 61031), 0);
    const auto taken = entriesOf(dir);
    ASSERT_EQ(save<uint32_t>(file, {1, 2}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), 0) << logcapture::last();
    ASSERT_EQ(save<uint32_t>(file, {3, 4, 5}, DT_U32, ZV_FRAMESAVE_BINARY, 3, 1), 0) << logcapture::last();
    EXPECT_EQ(load(file)->values<uint32_t>(), (std::vector<uint32_t>{3, 4, 5}));
    for (const auto& [name, bytes] : taken)
        if (name.rfind(".zv", 0) == 0)
            EXPECT_EQ(slurp(path(name)), bytes) << name;

    // A link at the descriptor's name (a name the user did not choose) leading elsewhere: a
    // save replaces the link, an append refuses; the file it leads to keeps its bytes.
    std::filesystem::remove(file + ".dsc");
    ASSERT_EQ(symlink(secret.c_str(), (file + ".dsc").c_str()), 0);
    ASSERT_EQ(save<uint32_t>(file, {6, 7}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), 0) << logcapture::last();
    EXPECT_EQ(slurp(secret), "private bytes\n");
    struct stat info {};
    ASSERT_EQ(lstat((file + ".dsc").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link replaced by the descriptor itself";
    EXPECT_EQ(load(file)->values<uint32_t>(), (std::vector<uint32_t>{6, 7}));
    const std::string multi = path("run.zmf");
    ASSERT_EQ(save<uint32_t>(multi, {1, 2}, DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 2, 1), 0);
    for (const char* companion : {".dsc", ".idx"}) {
        SCOPED_TRACE(companion);
        const std::string name = multi + companion;
        const std::string kept = exists(name) ? slurp(name) : std::string();
        std::filesystem::remove(name);
        ASSERT_EQ(symlink(secret.c_str(), name.c_str()), 0);
        EXPECT_EQ(save<uint32_t>(multi, {3, 4}, DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 2, 1), ZV_ERR_WRITE_FILE);
        EXPECT_NE(logcapture::last().find("a link that leads elsewhere"), std::string::npos) << logcapture::last();
        EXPECT_EQ(slurp(secret), "private bytes\n");
        std::filesystem::remove(name);
        if (!kept.empty())
            spit(name, kept);
    }
    // A link that leads beside the data file's own target is the user's: followed.
    const std::string real = path("real.zbf");
    ASSERT_EQ(save<uint32_t>(real, {1, 1}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), 0);
    const std::string linked = path("linked.zbf");
    ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
    ASSERT_EQ(symlink((real + ".dsc").c_str(), (linked + ".dsc").c_str()), 0);
    ASSERT_EQ(save<uint32_t>(linked, {8, 9}, DT_U32, ZV_FRAMESAVE_BINARY, 2, 1), 0);
    EXPECT_EQ(load(real)->values<uint32_t>(), (std::vector<uint32_t>{8, 9}));
}

TEST_F(FrameFiles, AFolderAtTheNameOfASetsPrivateFolderIsNeverEmptiedOrRemoved)
{
    // A folder of this user's own (renamed there by someone who may rename in the folder, or
    // left by a writer that ended) stands at the first names of a set's private folder, old
    // enough to have passed for a stale one: a save of the set leaves it whole.
    const std::string file = path("set.zmf");
    std::vector<std::string> planted;
    for (unsigned slot = 0; slot < 3; ++slot) {
        const std::string folder = zv::detail::temporaryName(file, slot, ".d");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        spit(folder + "/kept.txt", "the user's own file");
        planted.push_back(folder);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::string error;
    ASSERT_TRUE(zv::replaceSetWith(
        file, {".dsc", ".idx"},
        [&](const std::string& into) {
            const std::vector<uint32_t> values{1, 2};
            return MpxFrameFile::save(into.c_str(), values.data(), DT_U32, ZV_FRAMESAVE_BINARY | kAppend, 2, 1, {}) == 0;
        },
        &error))
        << error;
    for (const std::string& folder : planted)
        EXPECT_EQ(slurp(folder + "/kept.txt"), "the user's own file") << folder;
    EXPECT_EQ(load(file)->values<uint32_t>(), (std::vector<uint32_t>{1, 2}));
}

namespace {

// Frame k of the mixed-writer trials: 4 x 2 for even k, 2 x 4 for odd (the same pixel count),
// every value 10 k + its place + 1, so that no part of one frame reads as another.
std::vector<uint32_t> mixedFrame(uint32_t k, uint32_t* width, uint32_t* height)
{
    *width = k % 2 ? 2 : 4;
    *height = k % 2 ? 4 : 2;
    std::vector<uint32_t> values(8);
    for (uint32_t i = 0; i < values.size(); ++i)
        values[i] = 10 * k + i + 1;
    return values;
}

// An append as the earlier writer made it: the count raised in place first, then the section at
// the descriptor's end, the data at the data file's end and, last, the index record of the
// sizes both files had before it (whatever they held). Its values are those of trial frame k.
void appendInTheEarlierOrder(const std::string& file, bool ascii, uint32_t k)
{
    uint32_t width = 0, height = 0;
    const std::vector<uint32_t> values = mixedFrame(k, &width, &height);
    const std::string desc = slurp(file + ".dsc"), data = slurp(file);
    const int count = std::atoi(desc.substr(1, 9).c_str());
    char header[11];
    std::snprintf(header, sizeof header, "%c%09d", ascii ? 'A' : 'B', count + 1);
    const std::string section = "\n[F" + std::to_string(count) + "]\nType=u32 matrix width=" + std::to_string(width) +
                                " height=" + std::to_string(height) + "\n";
    spit(file + ".dsc", header + desc.substr(10) + section);
    std::string bytes;
    if (ascii) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                bytes += std::to_string(values[y * width + x]) + (x + 1 == width ? "\n" : " ");
    } else {
        bytes = bytesOf(values);
    }
    spit(file, data + bytes);
    spit(file + ".idx", slurp(file + ".idx") + le<int64_t>(int64_t(desc.size())) + le<int64_t>(int64_t(data.size())) +
                            le<int64_t>(0));
}

} // namespace

// A .zmf this program wrote, its append stopped at any step (or not at all), then a frame
// appended by the earlier writer: every frame this program saved and the appended one load with
// their own values or are refused with the reason, never with values of another frame; an
// append of this program never cuts the other writer's frame off.
TEST_F(FrameFiles, AFrameTheEarlierWriterAppendedAfterAStoppedAppendLoadsRightOrIsRefused)
{
    struct Form {
        const char* what;
        uint32_t flags;
    };
    const Form forms[] = {{"ascii matrix", kAscii | kAppend}, {"binary matrix", ZV_FRAMESAVE_BINARY | kAppend}};
    for (const Form& form : forms) {
        const bool ascii = (form.flags & kAscii) != 0;
        int lateRecordSeen = 0;
        for (unsigned n = 0;; ++n) {
            ASSERT_LT(n, 200u) << "the append never ended";
            const std::string file = path(std::string("mixed") + std::to_string(form.flags) + "_" + std::to_string(n) +
                                          ".zmf");
            for (uint32_t k = 0; k < 2; ++k) {
                uint32_t w = 0, h = 0;
                const std::vector<uint32_t> values = mixedFrame(k, &w, &h);
                ASSERT_EQ(save<uint32_t>(file, values, DT_U32, form.flags, w, h), 0);
            }
            uint32_t w = 0, h = 0;
            const std::vector<uint32_t> third = mixedFrame(2, &w, &h);
            const int killed = killBeforeCall(n, [&] {
                return MpxFrameFile::save(file.c_str(), third.data(), DT_U32, form.flags, w, h, {});
            });
            if (killed < 0)
                GTEST_SKIP() << "no child can be traced here (ptrace refused)";
            ASSERT_NE(killed, 2) << form.what << " step " << n << ": the append failed";
            uint32_t count = 0;
            ASSERT_EQ(MpxFrameFile::getFrameCount(file.c_str(), &count), 0);
            const uint32_t saved = count; // 2, or 3 where this program's append ended
            lateRecordSeen += slurp(file + ".idx").size() / sizeof(IndexItem) >= count;
            // Values of no frame this program wrote, in its shape.
            const uint32_t theirs = saved + 100;
            appendInTheEarlierOrder(file, ascii, theirs);
            const auto expectFrames = [&](const char* when) {
                for (uint32_t k = 0; k <= saved; ++k) {
                    auto got = load(file, k);
                    if (got->rc != 0) {
                        EXPECT_EQ(got->rc, ZV_ERR_FILE_FORMAT) << form.what << " step " << n << " " << when;
                        EXPECT_FALSE(logcapture::last().empty());
                        continue;
                    }
                    uint32_t fw = 0, fh = 0;
                    EXPECT_EQ(got->values<uint32_t>(), mixedFrame(k == saved ? theirs : k, &fw, &fh))
                        << form.what << " step " << n << " " << when << ": frame " << k << " of another's values";
                    EXPECT_EQ(got->width, fw) << form.what << " step " << n << " " << when << ": frame " << k;
                }
            };
            expectFrames("after the other append");
            // Untouched for a while, the files are settled by a load where this user may: the
            // other writer's frame stays.
            for (const char* suffix : {"", ".dsc", ".idx"}) {
                const struct timespec times[2] = {{std::time(nullptr) - 10, 0}, {std::time(nullptr) - 10, 0}};
                ASSERT_EQ(utimensat(AT_FDCWD, (file + suffix).c_str(), times, 0), 0);
            }
            expectFrames("after a settling load");
            {
                auto appended = load(file, saved);
                ASSERT_EQ(appended->rc, 0) << form.what << " step " << n << ": " << logcapture::last();
            }
            // An append of this program: the frame is added after the other one, or the file is
            // refused with the reason and left as it was.
            const std::string data = slurp(file), desc = slurp(file + ".dsc"), index = slurp(file + ".idx");
            uint32_t fw = 0, fh = 0;
            const std::vector<uint32_t> fourth = mixedFrame(saved + 1, &fw, &fh);
            const int rc = save<uint32_t>(file, fourth, DT_U32, form.flags, fw, fh);
            if (rc != 0) {
                EXPECT_EQ(rc, ZV_ERR_FILE_FORMAT) << form.what << " step " << n;
                EXPECT_NE(logcapture::last().find("another program appended a frame"), std::string::npos)
                    << logcapture::last();
                EXPECT_EQ(slurp(file), data);
                EXPECT_EQ(slurp(file + ".dsc"), desc);
                EXPECT_EQ(slurp(file + ".idx"), index);
            } else {
                auto got = load(file, saved + 1);
                ASSERT_EQ(got->rc, 0) << form.what << " step " << n << ": " << logcapture::last();
                EXPECT_EQ(got->values<uint32_t>(), fourth) << form.what << " step " << n;
            }
            expectFrames("after this program's append");
            if (killed == 0)
                break;
        }
        // The state that made frames read wrong: a record of a begun frame before the other's.
        EXPECT_GT(lateRecordSeen, 0) << form.what;
    }
}

// A single frame's text pair whose data hold other than its frame's values is answered as the
// binary pair of the same sizes: more values than the frame are another save's data (a stopped
// replace of a longer frame, a copied descriptor) and refused, also in a folder this user may
// not write; blanks and line ends around the values are the frame's own.
TEST_F(FrameFiles, ATextPairWithMoreValuesThanItsFrameIsRefusedAsTheBinaryOneIs)
{
    struct Case {
        const char* what;
        uint32_t values;    // values in the data file (the descriptor's frame is 3 x 2)
        const char* spaces; // between the values (text), the first always " " or "\n"
        const char* tail;   // after the last value (text)
        int rc;
    };
    const Case cases[] = {
        {"exactly the frame", 6, " ", "\n", 0},
        {"the frame, no line end", 6, " ", "", 0},
        {"the frame, blank lines and tabs after", 6, " ", "\n\n \t\r\n", 0},
        {"the frame, many blanks between", 6, "  \t ", "\n", 0},
        {"one value more", 7, " ", "\n", ZV_ERR_FILE_FORMAT},
        {"a larger frame's values", 20, " ", "\n", ZV_ERR_FILE_FORMAT},
        {"one value fewer", 5, " ", "\n", ZV_ERR_FILE_FORMAT},
    };
    const std::string folder = path("pairs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    int k = 0;
    for (const Case& c : cases) {
        std::vector<uint32_t> values(c.values);
        for (uint32_t i = 0; i < c.values; ++i)
            values[i] = 100 + i;
        const std::vector<uint32_t> frame(values.begin(), values.begin() + std::min<size_t>(6, values.size()));
        const std::string text = folder + "/t" + std::to_string(k) + ".txt";
        const std::string binary = folder + "/b" + std::to_string(k) + ".bin";
        ++k;
        ASSERT_EQ(save<uint32_t>(text, std::vector<uint32_t>(6, 1), DT_U32, kAscii, 3, 2), 0);
        ASSERT_EQ(save<uint32_t>(binary, std::vector<uint32_t>(6, 1), DT_U32, ZV_FRAMESAVE_BINARY, 3, 2), 0);
        std::string bytes;
        for (uint32_t i = 0; i < c.values; ++i)
            bytes += (i == 0 ? "" : (i % 3 == 0 ? "\n" : c.spaces)) + std::to_string(values[i]);
        spit(text, bytes + c.tail);
        spit(binary, bytesOf(values));
        for (const std::string& file : {text, binary}) {
            auto got = load(file);
            EXPECT_EQ(got->rc, c.rc) << c.what << " " << file;
            if (c.rc == 0 && got->rc == 0) {
                EXPECT_EQ(got->values<uint32_t>(), frame) << c.what << " " << file;
            }
            if (c.rc != 0 && c.values > 6) {
                EXPECT_NE(logcapture::last().find("are from two different saves"), std::string::npos)
                    << c.what << " " << file << ": " << logcapture::last();
            }
        }
    }
    // A copy, and a folder this user may not write (as another user where the suite runs as
    // root): the same answers.
    const std::string copy = path("copy");
    std::filesystem::copy(folder, copy);
    for (const auto& entry : std::filesystem::directory_iterator(copy))
        ASSERT_EQ(chmod(entry.path().c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(copy.c_str(), 0555), 0);
    k = 0;
    for (const Case& c : cases) {
        const std::string stem = copy + "/";
        const std::string names[] = {stem + "t" + std::to_string(k) + ".txt", stem + "b" + std::to_string(k) + ".bin"};
        ++k;
        for (const std::string& file : names) {
            const auto loads = [&] { return load(file)->rc == 0 ? 0 : 1; };
            const int rc = getuid() == 0 ? writefail::asUser(65534, 65534, loads) : loads();
            EXPECT_EQ(rc, c.rc == 0 ? 0 : 1) << c.what << " " << file << " in a read-only copy";
        }
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
}
