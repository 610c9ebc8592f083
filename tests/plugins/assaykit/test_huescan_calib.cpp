// Energy calibration of the spectral-imaging view: the ToT-to-energy formula on clusters and
// frames, and the matrices loaded from XML device configurations and ASCII files.
#include <cmath>
#include <fstream>
#include <vector>

#include "huescanfixture.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"

using namespace hstest;
using PluginAssaykit::ViewHuescan;

namespace {

// Gives every pixel the coefficients (a, b, c, t).
void setUniform(ViewHuescan& v, uint64_t n, double a, double b, double c, double t)
{
    // The view uses the matrices only as a complete set, so the four get the same size. An n below
    // 65536 covers just the first rows of the chip.
    for (Buffer<double>* m : {&v.mCalibA, &v.mCalibB, &v.mCalibC, &v.mCalibT})
        m->resize(n);
    std::fill(v.mCalibA.data, v.mCalibA.data + n, a);
    std::fill(v.mCalibB.data, v.mCalibB.data + n, b);
    std::fill(v.mCalibC.data, v.mCalibC.data + n, c);
    std::fill(v.mCalibT.data, v.mCalibT.data + n, t);
}

void writeMatrix(const std::string& path, int columns, int rows, double value, bool withText = false)
{
    std::ofstream out(path);
    for (int r = 0; r < rows; ++r) {
        // Each cell holds value plus its column, which tells columns from rows when read back.
        // With withText, one cell in the middle row is an x, met only after half the rows were
        // read as numbers.
        for (int c = 0; c < columns; ++c)
            out << (withText && r == rows / 2 && c == 3 ? std::string("x") : std::to_string(value + c)) << ' ';
        out << '\n';
    }
}

} // namespace

// Coefficients and ToT values of known energies: a = 1, b = 10, c = 0, t = -5 gives the roots
// t and v - b, the larger of which is taken.
TEST_F(HuescanView, ClusterEnergiesFromTot)
{
    // The energy E solves tot = a * E + b - c / (E - t), a quadratic in E. With a = 1, c = -100
    // and a ToT of 10 it is E * E - 10 * E + 100 = 0, whose discriminant 100 - 400 is negative, so
    // the result is 0. An a near 0 cannot serve as the divisor and gives 0 as well.
    struct Case {
        double a, b, c, t;
        float tot;
        float energy;
    } cases[] = {
        {1, 0, 0, 0, 25, 25},        // plain: E = v
        {1, 10, 0, -5, 27, 17},
        {1, 10, 0, -5, 7, 0},        // -3 keV is stored as 0
        {1, 0, -100, 0, 10, 0},      // no real solution
        {0, 5, 1, 1, 30, 0},         // a = 0
        {0.000001, 5, 1, 1, 30, 0},  // |a| below 1e-5
    };
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    for (const Case& c : cases) {
        SCOPED_TRACE("a " + std::to_string(c.a) + " b " + std::to_string(c.b) + " v " + std::to_string(c.tot));
        setUniform(*v, 65536, c.a, c.b, c.c, c.t);
        t3cl::DoubleLinkedList<t3cl::Cluster> list;
        list.insertAsLast(makeCluster(*v, {{4, 4, c.tot}, {5, 4, c.tot}}, 0));
        v->calibrateClusters(list);
        EXPECT_NEAR(list.first->first->value, c.energy, 1e-4);
        EXPECT_NEAR(list.first->last->value, c.energy, 1e-4);
        // calibrateClusters changes the pixel values in place and keeps the clusters in the list,
        // so each case clears its own.
        list.clear(true);
    }
}

TEST_F(HuescanView, ClustersWithoutCalibrationOrBeyondItsMatrices)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    list.insertAsLast(makeCluster(*v, {{4, 4, 33}}, 0));
    v->calibrateClusters(list);   // no calibration: unchanged
    EXPECT_EQ(list.first->first->value, 33);
    // Matrices of a quarter chip: pixels beyond them get 0.
    setUniform(*v, 16384, 1, 0, 0, 0);
    // 16384 entries cover rows 0 to 63: pixel (4, 4) has index 1028 and is calibrated with E = v,
    // pixel (4, 200) has index 51204 and lies beyond them.
    list.insertAsLast(makeCluster(*v, {{4, 200, 33}}, 0));
    v->calibrateClusters(list);
    EXPECT_EQ(list.first->first->value, 33);
    EXPECT_EQ(list.last->first->value, 0);
    // Incomplete matrices: nothing happens.
    v->mCalibC.release();
    list.first->first->value = 12;
    v->calibrateClusters(list);
    EXPECT_EQ(list.first->first->value, 12);
}

TEST_F(HuescanView, FrameEnergiesKeepNegativesAndZeros)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX2);
    zv::IMpxFrame* frame = core()->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32);
    uint32_t* tot = frame->dataU32(0);
    tot[0] = 0;
    tot[1] = 7;
    tot[2] = 27;
    setUniform(*v, 65536, 1, 10, 0, -5);
    // Only pixel 3 gets a = 0, so its ToT of 50 becomes 0 while its neighbours are calibrated as
    // usual.
    v->mCalibA.data[3] = 0;
    tot[3] = 50;
    v->calibrateFrame(frame);
    ASSERT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
    const double* e = frame->dataDouble(0);
    EXPECT_EQ(e[0], 0);
    // Frames differ from clusters here: 7 - 10 = -3 is kept, where calibrateClusters stores 0.
    EXPECT_NEAR(e[1], -3, 1e-9);
    EXPECT_NEAR(e[2], 17, 1e-9);
    EXPECT_EQ(e[3], 0);
    // A ToT of 0 is not put through the formula, whose larger root would be -5 here (t = -5
    // against v - b = -10).
    EXPECT_NEAR(e[4], 0, 1e-12);   // ToT 0 stays 0
    // D < 0 gives 0.
    setUniform(*v, 65536, 1, 0, -100, 0);
    // The first calibration turned the frame into doubles, so the new value goes in through
    // dataDouble and the old pointer tot is left alone.
    frame->dataDouble(0)[5] = 10;
    v->calibrateFrame(frame);
    EXPECT_EQ(frame->dataDouble(0)[5], 0);
    frame->destroy();
    // A frame of another size than the calibration stays as it was, type included.
    zv::IMpxFrame* small = core()->dataMgr()->createFrame(128, 128, ZV_FRAMETYPE_U32);
    small->dataU32(0)[1] = 27;
    v->calibrateFrame(small);
    EXPECT_EQ(small->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(small->dataU32(0)[1], 27u);
    small->destroy();
}

TEST_F(HuescanView, CalibratedClustersAreToldByFractions)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    EXPECT_FALSE(v->isClustersCalibrated(list));
    std::vector<Hit> integers;
    // The 101 whole numbers fill up what the check looks at, so the 2.5 that follows goes unseen.
    // Giving the 101st value a fraction is enough to change the answer, which puts the limit
    // exactly there.
    for (int i = 0; i < 101; ++i)
        integers.push_back({i % 256, i / 256, float(i + 1)});
    list.insertAsLast(makeCluster(*v, integers, 0));
    list.insertAsLast(makeCluster(*v, {{200, 200, 2.5f}}, 0));
    EXPECT_FALSE(v->isClustersCalibrated(list));   // the 102nd value is not looked at
    list.first->last->value = 7.25f;
    EXPECT_TRUE(v->isClustersCalibrated(list));
    list.clear(true);
}

TEST_F(HuescanView, XmlConfigurationIsReadFromTheFirstChipSection)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    const std::string dir = freshDir();
    std::vector<double> a(65536), b(65536, 2), c(65536, 3), t(65536, 4);
    // Eighths are exact in binary, so entry 100 can be compared with 12.5 without a tolerance.
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = double(i) / 8;
    // Writes a configuration with one chip section. cBytes and tBytes can shorten the last two
    // matrices, and brokenKey replaces a stored matrix by text that does not decode. A failed
    // ASSERT in here leaves the lambda only, not the test.
    auto write = [&](const std::string& path, const char* chip, size_t cBytes, size_t tBytes, const char* brokenKey) {
        zv::ISettings* s = core()->createSettings(path.c_str(), 1);
        s->setInt("Device", "Chips", 1);
        s->setBuffer(chip, "caliba", a.data(), a.size() * 8);
        s->setBuffer(chip, "calibb", b.data(), b.size() * 8);
        s->setBuffer(chip, "calibc", c.data(), cBytes);
        s->setBuffer(chip, "calibt", t.data(), tBytes);
        if (brokenKey)
            s->setString(chip, brokenKey, "@@not base64@@");
        ASSERT_EQ(s->save(), 0);
        s->destroy();
    };
    write(dir + "/good.xml", "Chip-W0012", 524288, 524288, nullptr);
    ASSERT_EQ(v->loadFileCalibMatrixes({QString::fromStdString(dir + "/good.xml")}), 0);
    ASSERT_EQ(v->mCalibA.size, 65536u);
    EXPECT_EQ(v->mCalibA.data[100], 12.5);
    EXPECT_EQ(v->mCalibT.data[65535], 4);

    // The codes tell the stages apart: -2 for a file that is absent or not XML, -3 when no section
    // counts as a chip (Chip0012 lacks the hyphen), -4 for matrices that do not decode or do not
    // match in length.
    struct Bad {
        std::string name;
        int code;
    } bad[] = {{"long_t", -4}, {"broken", -4}, {"nochip", -3}, {"missing", -2}, {"nonxml", -2}};
    write(dir + "/long_t.xml", "Chip-W0012", 8000, 16000, nullptr);
    write(dir + "/broken.xml", "Chip-W0012", 524288, 524288, "calibb");
    write(dir + "/nochip.xml", "Chip0012", 524288, 524288, nullptr);
    std::ofstream(dir + "/nonxml.xml") << "not <xml at all";
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        ASSERT_EQ(v->loadFileCalibMatrixes({QString::fromStdString(dir + "/" + b.name + ".xml")}), 0 + b.code);
        EXPECT_EQ(v->mCalibA.size, 0u);
        EXPECT_EQ(v->mCalibT.size, 0u);
        // The good file is loaded again so that the next bad one meets filled matrices: their size
        // of 0 then shows that a failed load empties them and does not keep the old calibration.
        ASSERT_EQ(v->loadFileCalibMatrixes({QString::fromStdString(dir + "/good.xml")}), 0);
    }
}

TEST_F(HuescanView, AsciiMatricesLoadByTheirLastLetter)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    const std::string dir = freshDir();
    // The base values are 0, 1, 2 and 19, so no two matrices are alike: the last entry of t is 19
    // + 255 = 274.
    for (char letter : std::string("abct"))
        writeMatrix(dir + "/calib" + letter + ".txt", 256, 256, letter - 'a');
    auto files = [&](std::initializer_list<const char*> names) {
        QList<QString> list;
        for (const char* n : names)
            list << QString::fromStdString(dir + "/" + n);
        return list;
    };
    // The list is out of order on purpose of the check: the letter before the extension assigns a
    // file to its matrix, not its place in the list.
    ASSERT_EQ(v->loadFileCalibMatrixes(files({"calibt.txt", "calibb.txt", "calibc.txt", "caliba.txt"})), 0);
    EXPECT_EQ(v->mCalibA.size, 65536u);
    EXPECT_EQ(v->mCalibB.size, 65536u);
    EXPECT_EQ(v->mCalibA.data[256 + 5], 5);
    EXPECT_EQ(v->mCalibC.data[7], 2 + 7);
    EXPECT_EQ(v->mCalibT.data[65535], 19 + 255);

    writeMatrix(dir + "/calib.txt", 256, 256, 1);
    writeMatrix(dir + "/shortb.txt", 256, 200, 1);
    writeMatrix(dir + "/textb.txt", 256, 256, 1, true);
    // A list without an a file gives -1, an a file that cannot be read -2, and another matrix that
    // is missing, short or holds text -3. The name calib ends in b, so calib.txt alone is a list
    // without an a file.
    struct Bad {
        const char* name;
        QList<QString> list;
        int code;
    } bad[] = {
        {"one plain file", files({"calib.txt"}), -1},
        {"no a file", files({"calibb.txt", "calibc.txt"}), -1},
        {"short b", files({"caliba.txt", "shortb.txt", "calibc.txt", "calibt.txt"}), -3},
        {"text in b", files({"caliba.txt", "textb.txt", "calibc.txt", "calibt.txt"}), -3},
        {"missing b", files({"caliba.txt", "gone_b.txt", "calibc.txt", "calibt.txt"}), -3},
        {"unreadable a", files({"nothere_a.txt", "calibb.txt"}), -2},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(v->loadFileCalibMatrixes(b.list), b.code);
        EXPECT_EQ(v->mCalibA.size, 0u);
        EXPECT_EQ(v->mCalibB.size, 0u);
        ASSERT_EQ(v->loadFileCalibMatrixes(files({"caliba.txt", "calibb.txt", "calibc.txt", "calibt.txt"})), 0);
    }
}

TEST_F(HuescanView, DeviceCalibrationIsCopiedOrNoneIsKept)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    // Whether the device brings a calibration is left open, so both outcomes pass, but not a
    // mixture: after an error code the matrices must be empty.
    const int rc = v->loadDeviceCalibMatrixes();
    if (rc == 0) {
        EXPECT_EQ(v->mCalibA.size, 65536u);
    } else {
        EXPECT_LT(rc, 0);
        EXPECT_EQ(v->mCalibA.size, 0u);
    }
    ViewHuescan* mpx2 = open(ZV_DEVTYPE_MPX2);
    const int mpx2rc = mpx2->loadDeviceCalibMatrixes();
    EXPECT_EQ(mpx2->mCalibA.size, mpx2rc == 0 ? 65536u : 0u) << mpx2rc;
    // A family without calibration data gets zeroed matrices of its pixel count.
    ViewHuescan* tpx2 = open(ZV_DEVTYPE_TPX2);
    // The call succeeds although the coefficients are 0, so a return code of 0 alone does not tell
    // that a device has calibration data.
    EXPECT_EQ(tpx2->loadDeviceCalibMatrixes(), 0);
    ASSERT_EQ(tpx2->mCalibA.size, 65536u);
    EXPECT_EQ(tpx2->mCalibA.data[777], 0);
}
