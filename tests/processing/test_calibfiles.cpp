// Calibration matrices from four ASCII matrix files or from the buffers of an XML file, with
// files that are short, ragged, too long, textual or missing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calibfiles.h"
#include "fileutils.h"
#include "procfixture.h"
#include "xmlconfigfile.h"

using proctest::TempDir;
using proctest::writeText;

namespace {

constexpr size_t kCount = 256 * 256;

// Four arrays with guard values behind each, to see that nothing is written past count.
struct Arrays {
    // The whole vector is zeroed first, then the elements from count on get -7, a value that
    // matrix() never produces for the scales used here.
    explicit Arrays(size_t count, size_t guard = 16) : count(count)
    {
        for (auto& v : values)
            v.assign(count + guard, 0.0);
        for (auto& v : values)
            for (size_t i = count; i < v.size(); ++i)
                v[i] = -7.0;
    }
    // The arrays are passed in the order a, b, c, t, and count is the capacity of each one in
    // doubles, without the guard. The loader is never told about the guard values.
    int load(const std::vector<std::string>& paths)
    {
        return CalibFiles::loadCalib(paths, values[0].data(), values[1].data(), values[2].data(), values[3].data(), count);
    }
    bool guardsIntact() const
    {
        for (const auto& v : values)
            for (size_t i = count; i < v.size(); ++i)
                if (v[i] != -7.0)
                    return false;
        return true;
    }
    // Looks only at the first count elements, since the guards behind them are not zero.
    bool allZero() const
    {
        for (const auto& v : values)
            for (size_t i = 0; i < count; ++i)
                if (v[i] != 0.0)
                    return false;
        return true;
    }
    size_t count;
    std::vector<double> values[4];
};

// Element i is scale * (i % 1000) + 0.25, so scale 2 starts 0.25, 2.25, 4.25. The values are exact
// in binary and short in decimal, which lets the tests compare them with == after a trip through
// text. The scale tells the four matrices apart.
std::vector<double> matrix(size_t n, double scale)
{
    std::vector<double> m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = scale * double(i % 1000) + 0.25;
    return m;
}

void writeMatrix(const std::string& path, const std::vector<double>& values, size_t columns)
{
    // A failed write ends only this helper; the test goes on and fails at its load.
    ASSERT_EQ(writeAsciiMatrix(path.c_str(), DT_DOUBLE, values.data(), values.size(), columns, false), 0);
}

} // namespace

TEST(CalibMatrixFiles, FourFullMatricesAndAMissingT)
{
    TempDir dir;
    const char* names[] = {"caliba.txt", "calibb.txt", "calibc.txt", "calibt.txt"};
    for (int i = 0; i < 4; ++i)
        writeMatrix(dir.file(names[i]), matrix(kCount, i + 1), 256);
    size_t columns = 0, rows = 0;
    EXPECT_EQ(CalibFiles::getMatrixDimensions(dir.file("caliba.txt").c_str(), &columns, &rows), 0);
    EXPECT_EQ(columns, 256u);
    EXPECT_EQ(rows, 256u);

    Arrays all(kCount);
    ASSERT_EQ(all.load({dir.file(names[0]), dir.file(names[1]), dir.file(names[2]), dir.file(names[3])}), 0);
    for (int i = 0; i < 4; ++i) {
        const auto want = matrix(kCount, i + 1);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), all.values[i].begin())) << names[i];
    }
    EXPECT_TRUE(all.guardsIntact());

    Arrays noT(kCount);
    // Leaving out the t path is no error: the load answers 0 and the t array reads as zeros.
    ASSERT_EQ(noT.load({dir.file(names[3 - 3]), dir.file(names[1]), dir.file(names[2])}), 0);
    EXPECT_EQ(noT.values[3][0], 0.0);
    EXPECT_EQ(noT.values[3][kCount - 1], 0.0);
    EXPECT_EQ(noT.values[0][1], matrix(2, 1)[1]);
}

TEST(CalibMatrixFiles, BadFilesFailWholeWithZeroedArrays)
{
    TempDir dir;
    const size_t n = 4 * 3;
    writeMatrix(dir.file("a.dat"), matrix(n, 1), 4);
    writeMatrix(dir.file("b.dat"), matrix(n, 2), 4);
    writeMatrix(dir.file("t.dat"), matrix(n, 3), 4);
    // One value short: 11 values where the arrays expect 12.
    writeMatrix(dir.file("shortc.txt"), matrix(n - 1, 4), 4);
    writeMatrix(dir.file("goodc.txt"), matrix(n, 4), 4);
    writeText(dir.file("textc.txt"), "1 2 3 4\n5 6 x 8\n9 10 11 12\n");
    writeText(dir.file("raggedc.txt"), "1 2 3 4\n5 6\n9 10 11 12\n");
    // 16 values for arrays of 12; the guards show whether the surplus was written.
    writeMatrix(dir.file("biga.txt"), matrix(n + 4, 1), 4);

    struct Case {
        const char* name;
        std::vector<std::string> paths;
        int result;
    };
    // The role of a file comes from its name and not from its place in the list: b.dat in first
    // place does not count as the a matrix, so that list answers -1. Once an a file is given, a
    // matrix that cannot be read whole answers -3.
    const std::vector<Case> cases = {
        {"stems a.dat, b.dat ...", {dir.file("a.dat"), dir.file("b.dat"), dir.file("goodc.txt"), dir.file("t.dat")}, 0},
        {"c one value short", {dir.file("a.dat"), dir.file("b.dat"), dir.file("shortc.txt"), dir.file("t.dat")}, -3},
        {"c with text", {dir.file("a.dat"), dir.file("textc.txt")}, -3},
        {"c with a short row", {dir.file("a.dat"), dir.file("raggedc.txt")}, -3},
        {"c missing", {dir.file("a.dat"), dir.file("nonec.txt")}, -3},
        {"more values than the arrays hold", {dir.file("biga.txt"), dir.file("b.dat")}, -3},
        {"no a file", {dir.file("b.dat"), dir.file("t.dat")}, -1},
        {"no path", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arrays arrays(n);
        // Without these stale values the zero check below would pass even if the loader left the
        // arrays untouched. Only the first n elements are filled, so the guards stay as they are.
        for (auto& v : arrays.values)
            std::fill(v.begin(), v.begin() + ptrdiff_t(n), 99.0);  // what an earlier load left
        EXPECT_EQ(arrays.load(c.paths), c.result);
        EXPECT_TRUE(arrays.guardsIntact());
        if (c.result == -3) {
            EXPECT_TRUE(arrays.allZero());
        }
        // The last element shows that c was read to its end: 4 * 11 + 0.25 = 44.25.
        if (c.result == 0) {
            EXPECT_EQ(arrays.values[2][n - 1], matrix(n, 4)[n - 1]);
        }
    }
}

TEST(CalibMatrixFiles, DimensionsSkipEmptyLines)
{
    TempDir dir;
    writeText(dir.file("m.txt"), "\n\n1 2 3\n4 5 6\n7 8 9");
    // The 9s make sure that both outputs are really written. The last row has no line end and
    // still counts, while the two empty lines do not.
    size_t columns = 9, rows = 9;
    CalibFiles::getMatrixDimensions(dir.file("m.txt").c_str(), &columns, &rows);
    EXPECT_EQ(columns, 3u);
    EXPECT_EQ(rows, 3u);
    // A missing file also answers 0, so a caller has to look at the dimensions, which are set to
    // zero.
    EXPECT_EQ(CalibFiles::getMatrixDimensions(dir.file("none.txt").c_str(), &columns, &rows), 0);
    EXPECT_EQ(columns, 0u);
    EXPECT_EQ(rows, 0u);
}

TEST(CalibXmlFile, ChipBuffersAndFailures)
{
    TempDir dir;
    const size_t n = 64;
    const std::string path = dir.file("calib.xml");
    {
        XmlConfigFile xml(path.c_str());
        // Settings stands beside the chip's section, so the loader has to tell the two apart to
        // find the matrices.
        xml.setInt("Settings", "Version", 1);
        const char* names[] = {"caliba", "calibb", "calibc", "calibt"};
        for (int i = 0; i < 4; ++i) {
            const auto m = matrix(n, i + 1);
            // Each matrix is stored as the raw bytes of its doubles: 64 values make 512 bytes.
            xml.setBuffer("H05-W0015", names[i], reinterpret_cast<const char*>(m.data()), n * sizeof(double));
        }
        ASSERT_EQ(xml.save(), 0);
    }
    Arrays arrays(n);
    ASSERT_EQ(arrays.load({path}), 0);
    // The expected vector includes the 16 guard values, so this one comparison checks both the
    // matrix and that nothing was written behind it.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(arrays.values[i], [&] {
            auto v = matrix(n, i + 1);
            v.resize(n + 16, -7.0);
            return v;
        }());

    // A matrix longer than the arrays: refused without writing past them.
    Arrays small(n / 2);
    // 64 stored values meet room for 32.
    EXPECT_EQ(small.load({path}), -4);
    EXPECT_TRUE(small.guardsIntact());

    writeText(dir.file("calib.XML"), "<xml/>");
    // The ending is matched by case: calib.XML gets the same -1 as the lone text path below, not
    // one of the codes for XML files.
    EXPECT_EQ(arrays.load({dir.file("calib.XML")}), -1);
    EXPECT_EQ(arrays.load({dir.file("caliba.txt")}), -1);
    // The codes tell how far an XML load got: -2 when the file is not there, -3 when no chip
    // section is found, -4 when a chip's matrices are incomplete or do not fit.
    EXPECT_EQ(arrays.load({dir.file("missing.xml")}), -2);
    writeText(dir.file("nochip.xml"), "<?xml version=\"1.0\"?><xml><Settings/></xml>");
    EXPECT_EQ(arrays.load({dir.file("nochip.xml")}), -3);
    writeText(dir.file("partial.xml"), "<xml><A-W1><caliba>AAAAAAAAAAA=</caliba></A-W1></xml>");
    EXPECT_EQ(arrays.load({dir.file("partial.xml")}), -4);
}
