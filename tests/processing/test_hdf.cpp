// The HDF5 wrapper: open modes, paths and groups, scalars, texts, arrays at both compression
// levels, appended matrices, attributes, and the size checks that keep every read and write
// inside the caller's value or buffer.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "h5check.h"
#include "hdf.h"
#include "procfixture.h"
#include "failingdisk.h"
#include "writefailures.h"

namespace {

// Members are destroyed in reverse order of declaration, so hdf goes before dir and the wrapper is
// finished with its file before the TempDir object goes.
class HdfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("t.h5");
        // The path is new, so this open also creates the file. A fatal failure here makes gtest
        // skip the test body. Level 2 is the starting compression; tests that need contiguous
        // arrays change it themselves.
        ASSERT_EQ(hdf.open(path, HDF::READWRITE, 2), 0);
    }
    proctest::TempDir dir;
    std::string path;
    HDF hdf;
};

TEST(HdfOpen, ModesCreateTruncateAndRefuseOtherFiles)
{
    // Each block below destroys its HDF before the next one opens the same path, so what a later
    // block sees has come from disk and not from a live object.
    proctest::TempDir dir;
    const std::string path = dir.file("new.h5");
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(path, HDF::READWRITE, 0), 0);
        ASSERT_EQ(hdf.setI32("/kept", 5), 0);
    }
    {
        HDF hdf;
        // The same mode as before, but now the file exists: READWRITE creates a missing file and
        // keeps the content of a present one.
        ASSERT_EQ(hdf.open(path, HDF::READWRITE, 0), 0);
        EXPECT_EQ(hdf.getI32("/kept", 0), 5);
    }
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(path, HDF::OVERWRITE, 0), 0);
        // After OVERWRITE the object shows an empty file at once; the value 5 written earlier is
        // not visible through it.
        EXPECT_FALSE(hdf.exists("/kept"));
        EXPECT_TRUE(hdf.subItems("").empty());
    }
    proctest::writeText(dir.file("text.h5"), "not an HDF5 file\n");
    HDF hdf;
    // A file of another format is refused rather than replaced, and its bytes must come through
    // the attempt unchanged.
    EXPECT_EQ(hdf.open(dir.file("text.h5"), HDF::READWRITE, 0), HDF::ERR_ERROR);
    EXPECT_EQ(proctest::readText(dir.file("text.h5")), "not an HDF5 file\n");
    // After a failed open the object stays usable in a limited way: the root does not exist, a
    // write answers a negative status and a read hands back its fallback, here 9.
    EXPECT_FALSE(hdf.exists(""));
    EXPECT_LT(hdf.setI32("/x", 1), 0);
    EXPECT_EQ(hdf.getI32("/x", 9), 9);
}

TEST_F(HdfTest, PathsGroupsAndRewriteInPlace)
{
    // The empty path stands for the root, which exists as soon as a file is open.
    EXPECT_TRUE(hdf.exists(""));
    EXPECT_FALSE(hdf.exists("/a/b"));
    // Writing a value creates the missing groups on its way, here /g1 and then /g1/g2.
    ASSERT_EQ(hdf.setI32("/g1/g2/v", 7), 0);
    EXPECT_TRUE(hdf.isGroup("/g1"));
    EXPECT_TRUE(hdf.isGroup("/g1/g2"));
    EXPECT_FALSE(hdf.isGroup("/g1/g2/v"));
    EXPECT_EQ(hdf.subItems("/g1"), std::vector<std::string>{"g2"});
    EXPECT_EQ(hdf.type("/g1/g2/v"), 4);
    EXPECT_EQ(hdf.length("/g1/g2/v"), 1u);
    ASSERT_EQ(hdf.setI32("/g1/g2/v", -8), 0);
    EXPECT_EQ(hdf.getI32("/g1/g2/v", 0), -8);
    // A second write to the same path replaces the value; it does not append, so the count stays
    // 1.
    EXPECT_EQ(hdf.elementCount("/g1/g2/v"), 1);
    // A path below a dataset cannot become a group.
    EXPECT_EQ(hdf.setI32("/g1/g2/v/w", 1), HDF::ERR_CANNOT_CREATE_PATH);
    EXPECT_EQ(hdf.remove("/g1/g2/v"), 0);
    EXPECT_FALSE(hdf.exists("/g1/g2/v"));
    EXPECT_EQ(hdf.getDouble("/missing", 2.5), 2.5);
    // 11 is the answer both for a missing path and for a group, so type alone cannot tell the two
    // apart; exists or isGroup must.
    EXPECT_EQ(hdf.type("/missing"), 11);
    EXPECT_EQ(hdf.type("/g1"), 11);
}

TEST_F(HdfTest, ScalarsOfEveryTypeKeepTheirValueAndType)
{
    // The values are picked so that a wrong width or sign shows. 250 read as a signed byte would
    // be -6, 60000 as a signed 16-bit number -5536, and 1ULL << 63 is one more than the largest
    // signed 64-bit value. The floating values are exact in binary, so plain equality holds.
    ASSERT_EQ(hdf.setFloat("/f", 1.5f), 0);
    ASSERT_EQ(hdf.setDouble("/d", -2.25), 0);
    ASSERT_EQ(hdf.setChar("/c", -3), 0);
    ASSERT_EQ(hdf.setByte("/b", 250), 0);
    ASSERT_EQ(hdf.setI16("/i16", -30000), 0);
    ASSERT_EQ(hdf.setU16("/u16", 60000), 0);
    ASSERT_EQ(hdf.setI32("/i32", -2000000000), 0);
    ASSERT_EQ(hdf.setU32("/u32", 4000000000u), 0);
    ASSERT_EQ(hdf.setI64("/i64", -(1LL << 60)), 0);
    ASSERT_EQ(hdf.setU64("/u64", 1ULL << 63), 0);
    ASSERT_EQ(hdf.setBool("/bool", true), 0);
    EXPECT_EQ(hdf.getFloat("/f", 0), 1.5f);
    EXPECT_EQ(hdf.getDouble("/d", 0), -2.25);
    EXPECT_EQ(hdf.getChar("/c", 0), -3);
    EXPECT_EQ(hdf.getByte("/b", 0), 250);
    EXPECT_EQ(hdf.getI16("/i16", 0), -30000);
    EXPECT_EQ(hdf.getU16("/u16", 0), 60000);
    EXPECT_EQ(hdf.getI32("/i32", 0), -2000000000);
    EXPECT_EQ(hdf.getU32("/u32", 0), 4000000000u);
    EXPECT_EQ(hdf.getI64("/i64", 0), -(1LL << 60));
    EXPECT_EQ(hdf.getU64("/u64", 0), 1ULL << 63);
    EXPECT_TRUE(hdf.getBool("/bool", false));
    // The type codes are spelled as numbers, so a renumbering in the wrapper fails here. A bool
    // has code 1, the same as a byte, and so cannot be told from one by its type.
    const struct {
        const char* path;
        int type;
    } types[] = {{"/c", 0},   {"/b", 1},   {"/i16", 2}, {"/u16", 3}, {"/i32", 4}, {"/u32", 5},
                 {"/i64", 6}, {"/u64", 7}, {"/f", 8},   {"/d", 9},   {"/bool", 1}};
    for (const auto& t : types)
        EXPECT_EQ(hdf.type(t.path), t.type) << t.path;
    // The stored form of true is the byte 1, readable through the byte getter as well.
    EXPECT_EQ(hdf.getByte("/bool", 0), 1);
}

TEST_F(HdfTest, StringReplacesANumber)
{
    ASSERT_EQ(hdf.setDouble("/s", 1.0), 0);
    // A text cannot be written into a dataset of one double, so the number has to give way: the
    // type under the same path goes from 9 to 10.
    ASSERT_EQ(hdf.setString("/s", "hello"), 0);
    EXPECT_EQ(hdf.type("/s"), 10);
    // The length counts the closing zero: five letters of "hello" plus one make 6.
    EXPECT_EQ(hdf.length("/s"), 6u);
    EXPECT_EQ(hdf.getString("/s", "def"), "hello");
    size_t w = 0, h = 0;
    EXPECT_EQ(hdf.dimensions("/s", &w, &h), 0);
    // A one-dimensional item reports its length as the width and 1 as the height.
    EXPECT_EQ(w, 6u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(hdf.getString("/missing", "def"), "def");
    // A number is no text, and a text no number.
    EXPECT_EQ(hdf.getString("/s2", "def"), "def");
    // Reads do not convert between text and number; in both directions the caller gets the
    // fallback, with no error status to look at.
    ASSERT_EQ(hdf.setI32("/n", 3), 0);
    EXPECT_EQ(hdf.getString("/n", "def"), "def");
    EXPECT_EQ(hdf.getI32("/s", 77), 77);
}

TEST_F(HdfTest, ArraysChunkedAtLevelTwoContiguousAtZero)
{
    std::vector<unsigned short> values(100000);
    // An unsigned short wraps after 65535, so element 65536 is 0 again and the last one, 99999,
    // holds 34463. The comparison further down is not affected, since both sides hold the wrapped
    // values.
    std::iota(values.begin(), values.end(), 0);
    ASSERT_EQ(hdf.setU16Buff("/z", values.data(), values.size()), 0);
    // The level counts for datasets created from here on. /z, written before, keeps its chunks and
    // its level 2, as the layout check at the end shows.
    hdf.setCompressionLevel(0);
    ASSERT_EQ(hdf.setU16Buff("/plain", values.data(), values.size()), 0);
    std::vector<unsigned short> six = {1, 2, 3, 4, 5, 6}, five = {9, 9, 9, 9, 9};
    ASSERT_EQ(hdf.setU16Buff("/six", six.data(), six.size()), 0);
    // A contiguous dataset has a fixed size, so five values cannot go over six. The refusal must
    // leave the six old values in place, which the later read of /six confirms.
    EXPECT_LT(hdf.setU16Buff("/six", five.data(), five.size()), 0);
    // Same size and type at level 0: rewritten in place.
    std::vector<unsigned short> again = {6, 5, 4, 3, 2, 1};
    ASSERT_EQ(hdf.setU16Buff("/again", six.data(), six.size()), 0);
    ASSERT_EQ(hdf.setU16Buff("/again", again.data(), again.size()), 0);

    std::vector<unsigned short> got(100000, 0);
    EXPECT_EQ(hdf.getU16Buff("/z", got.data(), got.size()), 0);
    EXPECT_EQ(got, values);
    std::vector<unsigned short> back(6, 0);
    EXPECT_EQ(hdf.getU16Buff("/six", back.data(), back.size()), 0);
    EXPECT_EQ(back, six);
    EXPECT_EQ(hdf.getU16Buff("/again", back.data(), back.size()), 0);
    EXPECT_EQ(back, again);
    // The 42s are a marker: with room for five and six stored, the read must fail before it writes
    // a single element.
    std::vector<unsigned short> untouched(5, 42);
    EXPECT_EQ(hdf.getU16Buff("/six", untouched.data(), untouched.size()), HDF::ERR_INVALID_SIZE);
    EXPECT_EQ(untouched, std::vector<unsigned short>(5, 42));
    // The layout is read from the file by a separate helper, so the wrapper has to finish and
    // release the file first.
    hdf.close();

    const proctest::Layout chunked = proctest::datasetLayout(path, "/z");
    EXPECT_EQ(chunked.layout, H5D_CHUNKED);
    // The chunk stops at 65536 elements, so the 100000 values take two chunks. A short array gets
    // a chunk of its own length instead: the h5dump test sees 3 for three values.
    EXPECT_EQ(chunked.chunk[0], 65536u);
    EXPECT_EQ(chunked.deflate, 2);
    const proctest::Layout plain = proctest::datasetLayout(path, "/plain");
    EXPECT_EQ(plain.layout, H5D_CONTIGUOUS);
    // -1 means that no deflate filter is present, as opposed to one with level 0.
    EXPECT_EQ(plain.deflate, -1);
}

TEST_F(HdfTest, ArraysOfEveryTypeRoundTrip)
{
    // 1e300 is far beyond the range of a float, and the 64-bit values do not fit 32 bits, so a
    // detour through a narrower type would change them.
    const std::vector<double> d = {1.5, -2.5, 1e300};
    const std::vector<float> f = {0.25f, -8.0f};
    const std::vector<unsigned char> b = {0, 255, 7};
    const std::vector<short> i16 = {-1, 2};
    const std::vector<int> i32 = {-5, 6, 7};
    const std::vector<unsigned> u32 = {4000000000u};
    const std::vector<long long> i64 = {-(1LL << 62), 3};
    const std::vector<unsigned long long> u64 = {1ULL << 63, 1};
    ASSERT_EQ(hdf.setDoubleBuff("/a/d", d.data(), d.size()), 0);
    ASSERT_EQ(hdf.setFloatBuff("/a/f", f.data(), f.size()), 0);
    ASSERT_EQ(hdf.setByteBuff("/a/b", b.data(), b.size()), 0);
    ASSERT_EQ(hdf.setI16Buff("/a/i16", i16.data(), i16.size()), 0);
    ASSERT_EQ(hdf.setI32Buff("/a/i32", i32.data(), i32.size()), 0);
    ASSERT_EQ(hdf.setU32Buff("/a/u32", u32.data(), u32.size()), 0);
    ASSERT_EQ(hdf.setI64Buff("/a/i64", i64.data(), i64.size()), 0);
    ASSERT_EQ(hdf.setU64Buff("/a/u64", u64.data(), u64.size()), 0);
    std::vector<double> gd(3);
    std::vector<float> gf(2);
    std::vector<unsigned char> gb(3);
    std::vector<short> gi16(2);
    std::vector<int> gi32(3);
    std::vector<unsigned> gu32(1);
    std::vector<long long> gi64(2);
    std::vector<unsigned long long> gu64(2);
    EXPECT_EQ(hdf.getDoubleBuff("/a/d", gd.data(), gd.size()), 0);
    EXPECT_EQ(hdf.getFloatBuff("/a/f", gf.data(), gf.size()), 0);
    EXPECT_EQ(hdf.getByteBuff("/a/b", gb.data(), gb.size()), 0);
    EXPECT_EQ(hdf.getI16Buff("/a/i16", gi16.data(), gi16.size()), 0);
    EXPECT_EQ(hdf.getI32Buff("/a/i32", gi32.data(), gi32.size()), 0);
    EXPECT_EQ(hdf.getU32Buff("/a/u32", gu32.data(), gu32.size()), 0);
    EXPECT_EQ(hdf.getI64Buff("/a/i64", gi64.data(), gi64.size()), 0);
    EXPECT_EQ(hdf.getU64Buff("/a/u64", gu64.data(), gu64.size()), 0);
    EXPECT_EQ(gd, d);
    EXPECT_EQ(gf, f);
    EXPECT_EQ(gb, b);
    EXPECT_EQ(gi16, i16);
    EXPECT_EQ(gi32, i32);
    EXPECT_EQ(gu32, u32);
    EXPECT_EQ(gi64, i64);
    EXPECT_EQ(gu64, u64);
    // The names come back sorted, not in the order of writing, which began with d, f and b.
    EXPECT_EQ(hdf.subItems("/a"), (std::vector<std::string>{"b", "d", "f", "i16", "i32", "i64", "u32", "u64"}));
    std::vector<double> none(1);
    // A missing array gives ERR_INVALID_SIZE here, while getCompressMatrix answers ERR_NOT_FOUND
    // for a missing matrix. Callers cannot treat the two alike.
    EXPECT_EQ(hdf.getDoubleBuff("/a/missing", none.data(), 1), HDF::ERR_INVALID_SIZE);
}

TEST_F(HdfTest, EmptyArrayAtEveryLevel)
{
    // Both levels matter because HDF5 does not accept a chunk dimension of 0, so at level 2 the
    // chunk cannot simply take the length of the array.
    for (uint8_t level : {uint8_t(2), uint8_t(0)}) {
        hdf.setCompressionLevel(level);
        const std::string p = "/empty" + std::to_string(level);
        // A null pointer is allowed when the count is 0. The level is cast to int for the message
        // because a uint8_t would print as a character.
        EXPECT_EQ(hdf.setDoubleBuff(p, nullptr, 0), 0) << int(level);
        EXPECT_TRUE(hdf.exists(p));
        EXPECT_EQ(hdf.length(p), 0u);
        EXPECT_EQ(hdf.elementCount(p), 0);
        // Reading nothing succeeds and must not touch the buffer, so the 3 has to survive.
        double unused = 3;
        EXPECT_EQ(hdf.getDoubleBuff(p, &unused, 0), 0);
        EXPECT_EQ(unused, 3);
    }
}

TEST_F(HdfTest, MatricesGrowByRowsAndColumns)
{
    // The blocks hold 0 to 2559 and 100000 to 102559, so swapped or overlapping blocks would show
    // in the combined matrix.
    std::vector<unsigned> first(256 * 10), second(256 * 10);
    std::iota(first.begin(), first.end(), 0u);
    std::iota(second.begin(), second.end(), 100000u);
    // The sizes are given as width, then height. The last argument picks the direction of growth:
    // true adds rows below, false adds columns at the right. The first call creates the matrix,
    // the second takes it from 10 rows to 20.
    ASSERT_EQ(hdf.setCompressMatrixAppend("/m/rows", first.data(), 256, 10, H5T_NATIVE_UINT, true), 0);
    ASSERT_EQ(hdf.setCompressMatrixAppend("/m/rows", second.data(), 256, 10, H5T_NATIVE_UINT, true), 0);
    size_t w = 0, h = 0;
    hdf.dimensions("/m/rows", &w, &h);
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 20u);
    std::vector<unsigned> all(256 * 20, 0);
    ASSERT_EQ(hdf.getCompressMatrix("/m/rows", all.data(), 256, 20, H5T_NATIVE_UINT), 0);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), all.begin() + first.size()));
    // The size asked for must match exactly; the first 10 of the 20 rows cannot be read alone.
    EXPECT_EQ(hdf.getCompressMatrix("/m/rows", all.data(), 256, 10, H5T_NATIVE_UINT), HDF::ERR_INVALID_SIZE);
    EXPECT_EQ(hdf.getCompressMatrix("/m/none", all.data(), 256, 10, H5T_NATIVE_UINT), HDF::ERR_NOT_FOUND);
    // A block of another row width cannot continue the matrix.
    EXPECT_LT(hdf.setCompressMatrixAppend("/m/rows", first.data(), 128, 10, H5T_NATIVE_UINT, true), 0);
    hdf.dimensions("/m/rows", &w, &h);
    EXPECT_EQ(h, 20u);

    // The whole element count decides, not the first dimension alone.
    std::vector<unsigned> short20(20, 7);
    EXPECT_EQ(hdf.getU32Buff("/m/rows", short20.data(), short20.size()), HDF::ERR_INVALID_SIZE);
    EXPECT_EQ(short20, std::vector<unsigned>(20, 7));
    // With room for all 5120 values the plain array read accepts a matrix too and delivers it row
    // by row.
    EXPECT_EQ(hdf.getU32Buff("/m/rows", all.data(), all.size()), 0);

    // Matrices lie in memory row by row: a is the rows 1 2 and 3 4, b is a single column of 5 over
    // 6. Joined at the right they give 1 2 5 and 3 4 6, so the new values land inside the old
    // sequence and not at its end.
    std::vector<double> a = {1, 2, 3, 4}, b = {5, 6};
    ASSERT_EQ(hdf.setCompressMatrixAppend("/m/cols", a.data(), 2, 2, H5T_NATIVE_DOUBLE, false), 0);
    ASSERT_EQ(hdf.setCompressMatrixAppend("/m/cols", b.data(), 1, 2, H5T_NATIVE_DOUBLE, false), 0);
    std::vector<double> got(6);
    ASSERT_EQ(hdf.getCompressMatrix("/m/cols", got.data(), 3, 2, H5T_NATIVE_DOUBLE), 0);
    EXPECT_EQ(got, (std::vector<double>{1, 2, 5, 3, 4, 6}));
    hdf.close();
    const proctest::Layout layout = proctest::datasetLayout(path, "/m/rows");
    EXPECT_EQ(layout.layout, H5D_CHUNKED);
    // HDF5 fixes the chunk shape when a dataset is created, so it keeps the shape of the first
    // block, 10 rows of 256, after the second append.
    EXPECT_EQ(layout.chunk[0], 10u);
    EXPECT_EQ(layout.chunk[1], 256u);
}

TEST_F(HdfTest, ScalarAccessOnlyOnOneElement)
{
    const std::vector<double> many = {1, 2, 3};
    hdf.setCompressionLevel(0);
    ASSERT_EQ(hdf.setDoubleBuff("/many", many.data(), many.size()), 0);
    // -1 is not among the stored values, so this shows the fallback and not the first element.
    EXPECT_EQ(hdf.getDouble("/many", -1), -1);
    // A scalar write neither shrinks the array nor overwrites its first element; the read below
    // finds all three values as before.
    EXPECT_EQ(hdf.setDouble("/many", 9), HDF::ERR_INVALID_SIZE);
    std::vector<double> got(3);
    ASSERT_EQ(hdf.getDoubleBuff("/many", got.data(), got.size()), 0);
    EXPECT_EQ(got, many);
    EXPECT_FALSE(hdf.getBool("/many", false));
}

TEST_F(HdfTest, Attributes)
{
    EXPECT_EQ(hdf.attribCount("/none"), HDF::ERR_NOT_FOUND);
    // Unlike setI32, which creates the path it needs, setting an attribute requires an existing
    // item and creates nothing.
    EXPECT_EQ(hdf.setAttribI32("/none", "a", 1), HDF::ERR_NOT_FOUND);
    ASSERT_EQ(hdf.setI32("/d", 1), 0);
    EXPECT_EQ(hdf.attribCount("/d"), 0);
    EXPECT_EQ(hdf.getAttribString("/d", "missing", "def"), "def");
    ASSERT_EQ(hdf.setAttribFloat("/d", "f", 0.5f), 0);
    ASSERT_EQ(hdf.setAttribDouble("/d", "d", -1.25), 0);
    ASSERT_EQ(hdf.setAttribChar("/d", "c", 'x'), 0);
    ASSERT_EQ(hdf.setAttribByte("/d", "b", 200), 0);
    ASSERT_EQ(hdf.setAttribI16("/d", "i16", -7), 0);
    ASSERT_EQ(hdf.setAttribU16("/d", "u16", 65000), 0);
    ASSERT_EQ(hdf.setAttribI32("/d", "i32", -70000), 0);
    ASSERT_EQ(hdf.setAttribU32("/d", "u32", 3000000000u), 0);
    ASSERT_EQ(hdf.setAttribI64("/d", "i64", -(1LL << 50)), 0);
    ASSERT_EQ(hdf.setAttribString("/d", "s", "unit text"), 0);
    ASSERT_EQ(hdf.setAttribI32("/d", "i32", 12), 0); // replaced
    // Eleven calls were made but ten names exist, because the second write of i32 replaced the
    // first.
    EXPECT_EQ(hdf.attribCount("/d"), 10);
    EXPECT_EQ(hdf.attribs("/d"),
              (std::vector<std::string>{"b", "c", "d", "f", "i16", "i32", "i64", "s", "u16", "u32"}));
    EXPECT_TRUE(hdf.attribExists("/d", "s"));
    EXPECT_FALSE(hdf.attribExists("/d", "t"));
    EXPECT_EQ(hdf.getAttribFloat("/d", "f", 0), 0.5f);
    EXPECT_EQ(hdf.getAttribDouble("/d", "d", 0), -1.25);
    EXPECT_EQ(hdf.getAttribChar("/d", "c", 0), 'x');
    EXPECT_EQ(hdf.getAttribByte("/d", "b", 0), 200);
    EXPECT_EQ(hdf.getAttribI16("/d", "i16", 0), -7);
    EXPECT_EQ(hdf.getAttribU16("/d", "u16", 0), 65000);
    EXPECT_EQ(hdf.getAttribI32("/d", "i32", 0), 12);
    EXPECT_EQ(hdf.getAttribU32("/d", "u32", 0), 3000000000u);
    EXPECT_EQ(hdf.getAttribI64("/d", "i64", 0), -(1LL << 50));
    EXPECT_EQ(hdf.getAttribString("/d", "s", ""), "unit text");
    // The attribute s exists but holds text, so the numeric read gives its fallback, as it does
    // for datasets.
    EXPECT_EQ(hdf.getAttribI32("/d", "s", 5), 5);
    // Groups carry attributes too.
    ASSERT_EQ(hdf.setI32("/grp/v", 1), 0);
    ASSERT_EQ(hdf.setAttribString("/grp", "note", "on a group"), 0);
    EXPECT_EQ(hdf.getAttribString("/grp", "note", ""), "on a group");
    EXPECT_EQ(hdf.attribCount("/grp"), 1);
}

TEST_F(HdfTest, IndependentReaderSeesTheSameItems)
{
    // h5dump reads the file without the wrapper, so an error made alike in writing and reading
    // cannot hide. Where the tool is absent the test is skipped, not failed.
    if (!proctest::haveH5dump())
        GTEST_SKIP() << "h5dump is not installed";
    ASSERT_EQ(hdf.setI32("/g1/g2/v", 7), 0);
    ASSERT_EQ(hdf.setString("/g1/s", "abc"), 0);
    const std::vector<unsigned short> values = {10, 20, 30};
    ASSERT_EQ(hdf.setU16Buff("/g1/arr", values.data(), values.size()), 0);
    ASSERT_EQ(hdf.setAttribDouble("/g1/arr", "scale", 0.5), 0);
    hdf.close();
    const std::string out = proctest::h5dump("", path);
    EXPECT_NE(out.find("DATASET \"v\""), std::string::npos) << out;
    EXPECT_NE(out.find("H5T_STD_I32LE"), std::string::npos) << out;
    EXPECT_NE(out.find("(0): 7"), std::string::npos) << out;
    // Three letters and the closing zero make a stored size of 4.
    EXPECT_NE(out.find("STRSIZE 4"), std::string::npos) << out;
    EXPECT_NE(out.find("\"abc\""), std::string::npos) << out;
    EXPECT_NE(out.find("H5T_STD_U16LE"), std::string::npos) << out;
    EXPECT_NE(out.find("(0): 10, 20, 30"), std::string::npos) << out;
    EXPECT_NE(out.find("ATTRIBUTE \"scale\""), std::string::npos) << out;
    const std::string props = proctest::h5dump("-p -d /g1/arr", path);
    EXPECT_NE(props.find("CHUNKED ( 3 )"), std::string::npos) << props;
    EXPECT_NE(props.find("COMPRESSION DEFLATE { LEVEL 2 }"), std::string::npos) << props;
}

// Writes a file anew: a scalar /Mark of the value and, when big, many values beside it (past
// any small file-size limit). Answers "<status>|<reason>".
std::string overwrite(const std::string& path, int mark, bool big)
{
    HDF hdf;
    // Level 0 stores the large array as it is: 20000 doubles are 160000 bytes on disk, while
    // compression would shrink the equal values to very little.
    int status = hdf.open(path, HDF::OVERWRITE, 0);
    if (status == 0) {
        // Statuses are joined by OR, so one failed write keeps the result from being 0, and a
        // negative code keeps its sign bit.
        status |= hdf.setI32("/Mark", mark);
        if (big) {
            const std::vector<double> values(20000, 1.5);
            status |= hdf.setDoubleBuff("/Values", values.data(), values.size());
        }
        // Commit is reached only when every write succeeded. Otherwise the file is closed without
        // it, which leaves the old one in place, and the comma expression keeps the status of the
        // write instead of that of close.
        status = status == 0 ? hdf.commit() : (hdf.close(), status);
    }
    return std::to_string(status) + "|" + hdf.lastError();
}

TEST(HdfOverwrite, TheOldFileIsReplacedOnlyAtCommit)
{
    writefail::TempFolder folder("zvhdfover");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.path() + "/f.h5";
    ASSERT_EQ(overwrite(path, 1, false), "0|");
    // The mode is set by hand so that the later check can tell whether the replacing file takes
    // over the rights of the old one.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // Taken after the chmod, this is the reference for the two abandoned writes below: same names,
    // same content, nothing extra.
    const auto before = writefail::snapshot(folder.path());
    ASSERT_EQ(before.size(), 1u); // no temporary beside it
    {
        // A writer that gives up (or is destroyed) before its commit leaves the old file.
        HDF hdf;
        ASSERT_EQ(hdf.open(path, HDF::OVERWRITE, 0), 0);
        ASSERT_EQ(hdf.setI32("/Mark", 2), 0);
        EXPECT_EQ(writefail::snapshot(folder.path()).size(), 2u); // the new file is beside the old one
        EXPECT_EQ(writefail::readBytes(path), before.at("f.h5"));
    }
    EXPECT_EQ(writefail::snapshot(folder.path()), before);
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(path, HDF::OVERWRITE, 0), 0);
        ASSERT_EQ(hdf.setI32("/Mark", 3), 0);
        // Close answers 0 although the new data is dropped, so its success says nothing about
        // saving; that takes commit.
        EXPECT_EQ(hdf.close(), 0);
    }
    EXPECT_EQ(writefail::snapshot(folder.path()), before);

    ASSERT_EQ(overwrite(path, 4, true), "0|");
    EXPECT_EQ(writefail::snapshot(folder.path()).size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves the nine permission bits and drops the file type that stat reports in the
    // same field.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    HDF reader;
    ASSERT_EQ(reader.open(path, HDF::READWRITE, 0), 0);
    EXPECT_EQ(reader.getI32("/Mark", 0), 4);
    EXPECT_EQ(reader.length("/Values"), 20000u);
    // The reader is closed before h5dump and the next overwrite work on the file; the same object
    // is opened again at the end.
    reader.close();
    const std::string dump = proctest::h5dump("-d /Mark", path);
    // An empty dump is accepted, so the test still runs where the tool gives no output.
    if (!dump.empty())
        EXPECT_NE(dump.find("(0): 4"), std::string::npos) << dump;

    // A name that is a link is replaced at its target: the link stays.
    const std::string link = folder.path() + "/link.h5";
    // The target is relative and is resolved from the folder of the link, so it names the f.h5
    // beside it.
    ASSERT_EQ(symlink("f.h5", link.c_str()), 0);
    ASSERT_EQ(overwrite(link, 5, false), "0|");
    EXPECT_EQ(writefail::snapshot(folder.path()).at("link.h5"), "-> f.h5");
    // Reading by the real name shows that the value 5 written through the link arrived in the
    // target.
    ASSERT_EQ(reader.open(path, HDF::READWRITE, 0), 0);
    EXPECT_EQ(reader.getI32("/Mark", 0), 5);
}

TEST(HdfOverwrite, FailuresKeepTheOldFileAndSayWhy)
{
    const failingdisk::Root cases;
    ASSERT_FALSE(cases.path().empty());
    const std::string model = cases.path() + "/model.h5";
    ASSERT_EQ(overwrite(model, 1, false), "0|");
    // The bytes of one good file with mark 1 serve as the old file in each failure case, so a
    // surviving 1 means the old data and a 2 the new.
    const std::string old = writefail::readBytes(model);
    int n = 0;
    for (const auto& [failure, words] : failingdisk::kinds()) {
        SCOPED_TRACE(words);
        const failingdisk::Case c = failingdisk::prepare(cases.path(), n++, failure, "f.h5", old);
        // The status and its reason travel as one text, which run hands back for the checks below.
        const std::string result = failingdisk::run(c, [&] { return overwrite(c.path, 2, true); }, 8000);
        // atoi stops at the bar, so only the status in front of it is compared.
        EXPECT_LT(std::atoi(result.c_str()), 0) << result;
        EXPECT_NE(result.find(words), std::string::npos) << result;
        EXPECT_EQ(failingdisk::unchanged(c), "");
        // One kind of failure is left out of the read; for it, the unchanged check above has to
        // do.
        if (failure != failingdisk::Failure::FolderAtTheName) {
            HDF reader;
            ASSERT_EQ(reader.open(c.path, HDF::READWRITE, 0), 0);
            EXPECT_EQ(reader.getI32("/Mark", 0), 1);
        }
        // The same data saves elsewhere afterwards.
        EXPECT_EQ(overwrite(c.dir + "-elsewhere.h5", 2, true), "0|");
    }
}

} // namespace
