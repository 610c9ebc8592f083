// Measurement frames in HDF5 groups and the Qt-typed HDF5 layer, with the files looked at
// through the HDF5 library itself and the independent h5dump.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <hdf5.h>
#include <hdf5_hl.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "h5check.h"
#include "mframe.h"
#include "mhdf.h"

using PluginAssaykit::MFrame;
using PluginAssaykit::MHDF;
using PluginAssaykit::QVariantDesc;

namespace {

// Gives a test a temporary directory of its own, which QTemporaryDir removes with the fixture.
// Files of one test cannot meet those of another.
class MFrameHdf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops HDF5 from printing its error stack. Many tests provoke failures on purpose, and
        // their results are checked through return values.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        // A fatal failure here keeps the test body from running.
        ASSERT_TRUE(dir.isValid());
    }
    // Builds a path and creates nothing, so a test can also name a file that must not exist.
    QString file(const char* name) const { return dir.filePath(name); }
    static std::string s(const QString& q) { return q.toStdString(); }

    QTemporaryDir dir;
};

// Copies the values out, so the result outlives later changes to the frame. A frame without values
// gives an empty vector.
std::vector<double> valuesOf(MFrame& f)
{
    const double* d = f.data();
    return d ? std::vector<double>(d, d + f.size()) : std::vector<double>();
}

// Fills the frame with steps of one half: 2 by 2 from 0 gives 0, 0.5, 1, 1.5. Such values are
// exact in a double, so round trips can be compared for equality.
void frameOf(MFrame& f, int width, int height, double first)
{
    ASSERT_TRUE(f.init(width, height));
    for (int i = 0; i < width * height; ++i)
        f.data()[i] = first + i * 0.5;
    // The values went in through the raw pointer, past the frame's own setters, so statistics
    // taken before are dropped by hand.
    f.clearStats();
}

// Writes items with the wrapper directly, as a foreign or damaged file would hold them.
struct RawFile {
    // EXPECT and not ASSERT, since a constructor cannot return early with a fatal failure. A file
    // that does not exist yet is created by this mode. The tests put the object in a block of its
    // own where a frame uses the file afterwards.
    explicit RawFile(const QString& path) { EXPECT_EQ(hdf.open(path.toStdString(), HDF::READWRITE, 0), 0); }
    HDF hdf;
};

// The defaults stand for a dataset that could not be opened. Rank -1 keeps that apart from a
// scalar dataset, whose rank is 0.
struct DatasetInfo {
    H5T_class_t cls = H5T_NO_CLASS;
    size_t size = 0;
    int rank = -1;
    // Filled for rank 1 alone and 0 otherwise.
    hsize_t dims = 0;
    bool isSigned = false;
    bool nulTerm = false;
};

// Asks the HDF5 library directly, so a mistake shared by the wrapper's writing and reading cannot
// hide.
DatasetInfo info(const std::string& file, const std::string& path)
{
    DatasetInfo out;
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0)
        return out;
    hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
    if (d >= 0) {
        hid_t t = H5Dget_type(d);
        out.cls = H5Tget_class(t);
        out.size = H5Tget_size(t);
        // Sign and string padding are defined for their own class of type, so they are asked for
        // after the class is known.
        if (out.cls == H5T_INTEGER)
            out.isSigned = H5Tget_sign(t) == H5T_SGN_2;
        if (out.cls == H5T_STRING)
            out.nulTerm = H5Tget_strpad(t) == H5T_STR_NULLTERM;
        hid_t sp = H5Dget_space(d);
        out.rank = H5Sget_simple_extent_ndims(sp);
        // HDF5 writes one extent per dimension, and dims has room for one. A matrix would overrun
        // it.
        if (out.rank == 1)
            H5Sget_simple_extent_dims(sp, &out.dims, nullptr);
        // The handles are closed before the file, because HDF5 keeps a file open underneath while
        // objects in it are still open.
        H5Sclose(sp);
        H5Tclose(t);
        H5Dclose(d);
    }
    H5Fclose(f);
    return out;
}

} // namespace

TEST_F(MFrameHdf, FrameRoundTripsThroughTheRootGroup)
{
    MFrame a;
    // 65536 values from -100 in steps of 0.5.
    frameOf(a, 256, 256, -100);
    a.setFrameName("A");
    a.setAcqTime(0.25);
    a.setStartTime(1700000000.5);
    ASSERT_TRUE(a.saveToFile(file("a.h5"), "/"));

    MFrame b;
    ASSERT_TRUE(b.loadFromFile(file("a.h5"), 0, "/"));
    EXPECT_EQ(b.width(), 256);
    EXPECT_EQ(b.height(), 256);
    EXPECT_EQ(b.name(), "A");
    EXPECT_EQ(b.acqTime(), 0.25);
    EXPECT_EQ(b.startTime(), 1700000000.5);
    EXPECT_EQ(valuesOf(b), valuesOf(a));
    // The sum has to come from the loaded values, as it is not among the items the file is known
    // to hold.
    EXPECT_EQ(b.sum(), a.sum());

    // What h5dump, a reader of its own, finds in the file.
    const std::string dump = proctest::h5dump("-d /Name -d /Width -d /_Type", s(file("a.h5")));
    if (!dump.empty()) {
        EXPECT_NE(dump.find("\"A\""), std::string::npos) << dump;
        EXPECT_NE(dump.find("(0): 256"), std::string::npos) << dump;
        EXPECT_NE(dump.find("\"MFRAME\""), std::string::npos) << dump;
    }
}

TEST_F(MFrameHdf, LayoutOfAFrameGroup)
{
    MFrame f;
    // 90000 values, more than the 65536 of one chunk, so the data needs a second chunk.
    frameOf(f, 300, 300, 1);
    f.setFrameName("Zwei Wörter");
    f.addMetaData("Gain", QVariantDesc(QVariant(7), "not stored"));
    f.addMetaData("Row", QVariantDesc(QVariant(QVariantList{1, 2, 3})));
    ASSERT_TRUE(f.saveToFile(file("l.h5"), "/g/"));
    const std::string p = s(file("l.h5"));

    const DatasetInfo type = info(p, "/g/_Type");
    EXPECT_EQ(type.cls, H5T_STRING);
    // Six letters and the closing NUL. Texts are scalar datasets of rank 0, while the numbers
    // below are arrays of one element.
    EXPECT_EQ(type.size, 7u);
    EXPECT_TRUE(type.nulTerm);
    EXPECT_EQ(type.rank, 0);
    const DatasetInfo name = info(p, "/g/Name");
    // The length counts UTF-8 bytes, not characters: 11 characters, of which the umlaut takes two
    // bytes, make 12, plus the NUL 13.
    EXPECT_EQ(name.size, QString("Zwei Wörter").toUtf8().size() + 1u);
    struct Scalar {
        const char* path;
        H5T_class_t cls;
        size_t size;
    };
    // Programs that read these files depend on the names, types and sizes listed here, so a change
    // in the table is a change of the file format.
    for (const Scalar& sc : {Scalar{"/g/_Version", H5T_INTEGER, 4}, Scalar{"/g/Width", H5T_INTEGER, 4},
                             Scalar{"/g/Height", H5T_INTEGER, 4}, Scalar{"/g/AcqTime", H5T_FLOAT, 8},
                             Scalar{"/g/StartTime", H5T_FLOAT, 8}, Scalar{"/g/MetaData/Gain", H5T_INTEGER, 4}}) {
        SCOPED_TRACE(sc.path);
        const DatasetInfo d = info(p, sc.path);
        EXPECT_EQ(d.cls, sc.cls);
        EXPECT_EQ(d.size, sc.size);
        EXPECT_EQ(d.rank, 1);
        EXPECT_EQ(d.dims, 1u);
        if (sc.cls == H5T_INTEGER) {
            EXPECT_TRUE(d.isSigned);
        }
    }
    const DatasetInfo data = info(p, "/g/Data");
    EXPECT_EQ(data.cls, H5T_FLOAT);
    EXPECT_EQ(data.size, 8u);
    EXPECT_EQ(data.dims, 90000u);
    const proctest::Layout layout = proctest::datasetLayout(p, "/g/Data");
    EXPECT_EQ(layout.layout, H5D_CHUNKED);
    EXPECT_EQ(layout.chunk[0], 65536u);
    EXPECT_EQ(layout.deflate, 3);
    // Even a list of three values is stored compressed.
    EXPECT_EQ(proctest::datasetLayout(p, "/g/MetaData/Row").deflate, 3);
    EXPECT_EQ(info(p, "/g/MetaData/Row").dims, 3u);

    MFrame small;
    frameOf(small, 3, 3, 0);
    ASSERT_TRUE(small.saveToFile(file("l.h5"), "/s/"));
    // The chunk shrinks to the number of values when there are fewer than 65536.
    EXPECT_EQ(proctest::datasetLayout(p, "/s/Data").chunk[0], 9u);

    hid_t h = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(h, 0);
    int version = 0, width = 0;
    EXPECT_GE(H5LTread_dataset_int(h, "/g/_Version", &version), 0);
    EXPECT_GE(H5LTread_dataset_int(h, "/g/Width", &width), 0);
    // The library copies the whole string without being told the room, so the buffer must exceed
    // the 7 bytes of the type text.
    char text[16] = {};
    EXPECT_GE(H5LTread_dataset_string(h, "/g/_Type", text), 0);
    H5Fclose(h);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(width, 300);
    EXPECT_STREQ(text, "MFRAME");
}

TEST_F(MFrameHdf, SeveralFramesInOneFileBesideOtherData)
{
    {
        // An unrelated item that is in the file before any frame. It is read again at the end to
        // show that saving adds to a file and does not replace it.
        RawFile raw(file("m.h5"));
        ASSERT_EQ(raw.hdf.setI32("/other/Count", 3), 0);
    }
    MFrame f1, f2;
    frameOf(f1, 4, 2, 1);
    f1.setFrameName("first");
    frameOf(f2, 2, 3, 100);
    f2.setFrameName("second");
    ASSERT_TRUE(f1.saveToFile(file("m.h5"), "/f1/"));
    ASSERT_TRUE(f2.saveToFile(file("m.h5"), "/f2/"));

    MFrame g;
    // The group path alone picks the frame. The 7 here and the 0 below make no difference to that.
    ASSERT_TRUE(g.loadFromFile(file("m.h5"), 7, "/f2/"));
    EXPECT_EQ(g.name(), "second");
    EXPECT_EQ(g.width(), 2);
    EXPECT_EQ(valuesOf(g), valuesOf(f2));
    // The same object goes from 2 by 3 to 4 by 2, so the load has to take over the new size as
    // well.
    ASSERT_TRUE(g.loadFromFile(file("m.h5"), 0, "/f1/"));
    EXPECT_EQ(valuesOf(g), valuesOf(f1));
    RawFile raw(file("m.h5"));
    EXPECT_EQ(raw.hdf.getI32("/other/Count", 0), 3);
}

TEST_F(MFrameHdf, MetadataValuesComeBackByTheirDatasetType)
{
    MFrame f;
    frameOf(f, 2, 2, 0);
    // value is what goes in and back what the file returns. They differ where the dataset cannot
    // tell the first type: bool and the 8 and 16-bit integers come back as int, and a list of one
    // as a plain value.
    struct Item {
        const char* name;
        QVariant value, back;
    };
    // In "ints" the leading 1 makes the whole list int: 2.7 is rounded to 3 and the text "x",
    // which is no number, becomes 0.
    const std::vector<Item> items = {
        {"int", QVariant(-7), QVariant(-7)},
        {"uint", QVariant(4000000000u), QVariant(4000000000u)},
        {"i64", QVariant(-(1ll << 50)), QVariant(-(1ll << 50))},
        {"u64", QVariant(1ull << 63), QVariant(1ull << 63)},
        {"double", QVariant(2.5), QVariant(2.5)},
        {"float", QVariant(0.75f), QVariant(0.75f)},
        {"true", QVariant(true), QVariant(1)},
        {"false", QVariant(false), QVariant(0)},
        {"short", QVariant::fromValue<short>(-5), QVariant(-5)},
        {"ushort", QVariant::fromValue<unsigned short>(65000), QVariant(65000)},
        {"uchar", QVariant::fromValue<unsigned char>(250), QVariant(250)},
        {"char", QVariant::fromValue<char>('x'), QVariant(int('x'))},
        {"text", QVariant(QString("naïve")), QVariant(QString("naïve"))},
        {"one double", QVariant(QVariantList{3.25}), QVariant(3.25)},
        {"doubles", QVariant(QVariantList{1.5, -2.0}), QVariant(QVariantList{1.5, -2.0})},
        {"ints", QVariant(QVariantList{1, 2.7, QString("x")}), QVariant(QVariantList{1, 3, 0})},
        {"uints", QVariant(QVariantList{5u, 6u}), QVariant(QVariantList{5u, 6u})},
        {"i64s", QVariant(QVariantList{-1ll, 2ll}), QVariant(QVariantList{-1ll, 2ll})},
        {"u64s", QVariant(QVariantList{1ull, 2ull}), QVariant(QVariantList{1ull, 2ull})},
        {"shorts", QVariant(QVariantList{QVariant::fromValue<short>(-1), QVariant::fromValue<short>(3)}),
         QVariant(QVariantList{-1, 3})},
        {"bytes", QVariant(QVariantList{QVariant::fromValue<unsigned char>(200), QVariant::fromValue<unsigned char>(1)}),
         QVariant(QVariantList{200, 1})},
        {"nested/name", QVariant(5), QVariant(5)},
    };
    for (const Item& it : items)
        ASSERT_TRUE(f.addMetaData(it.name, QVariantDesc(it.value, "described")));
    // No dataset form: left out without failing the save.
    for (const char* absent : {"invalid", "strings", "empty", "bools"})
        ASSERT_TRUE(f.addMetaData(absent, QVariantDesc()));
    f.removeMetaData("strings");
    f.addMetaData("strings", QVariantDesc(QVariant(QVariantList{QString("a")})));
    f.removeMetaData("empty");
    f.addMetaData("empty", QVariantDesc(QVariant(QVariantList{})));
    f.removeMetaData("bools");
    f.addMetaData("bools", QVariantDesc(QVariant(QVariantList{true})));
    ASSERT_TRUE(f.saveToFile(file("meta.h5"), "/"));

    MFrame g;
    ASSERT_TRUE(g.loadFromFile(file("meta.h5"), 0, "/"));
    for (const Item& it : items) {
        // The slash in the name acts as a path separator in the file, so the value lies at
        // MetaData/nested/name.
        if (std::string(it.name) == "nested/name")
            continue; // a group of its own below MetaData
        SCOPED_TRACE(it.name);
        const QVariantDesc entry = g.metaData(it.name);
        EXPECT_EQ(entry.value.typeId(), it.back.typeId());
        EXPECT_EQ(entry.value, it.back);
        EXPECT_TRUE(entry.desc.isEmpty());
    }
    for (const char* absent : {"invalid", "strings", "empty", "bools"})
        EXPECT_FALSE(g.metaData(absent).value.isValid()) << absent;
    // The sub-group shows as an entry that cannot be read.
    EXPECT_FALSE(g.metaData("nested").value.isValid());
    // The entry "nested" takes the place of "nested/name", so the count matches the list although
    // one name differs. The four left out add nothing.
    EXPECT_EQ(g.metaDataCount(), int(items.size()));
}

TEST_F(MFrameHdf, RewritingAGroupKeepsOlderMetadataAndDropsOlderValues)
{
    MFrame first;
    frameOf(first, 4, 4, 1);
    first.addMetaData("Old", QVariantDesc(QVariant(11)));
    first.addMetaData("Shared", QVariantDesc(QVariant(QString("first"))));
    ASSERT_TRUE(first.saveToFile(file("r.h5"), "/x/"));

    MFrame second;
    // The same size as the first frame. Values left over from an earlier save would fit and load
    // without notice, which the checks on Data below rely on.
    frameOf(second, 4, 4, 50);
    second.addMetaData("Shared", QVariantDesc(QVariant(QString("second"))));
    ASSERT_TRUE(second.saveToFile(file("r.h5"), "/x/"));
    MFrame loaded;
    loaded.addMetaData("Mine", QVariantDesc(QVariant(1)));
    ASSERT_TRUE(loaded.loadFromFile(file("r.h5"), 0, "/x/"));
    EXPECT_EQ(valuesOf(loaded), valuesOf(second));
    // Saving writes the frame's own entries over those of the same name and does not empty the
    // group first.
    EXPECT_EQ(loaded.metaData("Old").value, QVariant(11));
    EXPECT_EQ(loaded.metaData("Shared").value, QVariant(QString("second")));
    EXPECT_EQ(loaded.metaData("Mine").value, QVariant(1)); // entries not in the file stay

    // A cleared frame has no values to store: its group holds no Data, and the earlier
    // frame's values do not come back with it.
    second.clear();
    ASSERT_TRUE(second.saveToFile(file("r.h5"), "/x/"));
    RawFile raw(file("r.h5"));
    EXPECT_FALSE(raw.hdf.exists("/x/Data"));
    ASSERT_TRUE(loaded.loadFromFile(file("r.h5"), 0, "/x/"));
    EXPECT_EQ(loaded.size(), 16);
    EXPECT_EQ(valuesOf(loaded), std::vector<double>(16, 0.0));

    // A frame of no size saves, but its group holds no frame to load.
    MFrame none;
    ASSERT_TRUE(none.saveToFile(file("r.h5"), "/none/"));
    // Saving such a frame succeeds, so success of a save does not mean that the group can be
    // loaded. The refused load leaves the target with its 16 values.
    EXPECT_FALSE(loaded.loadFromFile(file("r.h5"), 0, "/none/"));
    EXPECT_EQ(loaded.size(), 16);
}

TEST_F(MFrameHdf, TimesWrittenAsTheFrameGivesThem)
{
    // Unset times go into the file as 0, not as the -1 a core frame gets, so after loading they
    // read as 0.
    MFrame unset;
    frameOf(unset, 1, 1, 0);
    ASSERT_TRUE(unset.saveToFile(file("t.h5"), "/u/"));
    MFrame fromItems;
    frameOf(fromItems, 1, 1, 0);
    // The time fields stay unset here, and the values stored are those of the entries with these
    // names.
    fromItems.addMetaData("Start time", QVariantDesc(QVariant(12.5)));
    fromItems.addMetaData("Acq time", QVariantDesc(QVariant(0.1)));
    ASSERT_TRUE(fromItems.saveToFile(file("t.h5"), "/i/"));
    RawFile raw(file("t.h5"));
    // The default of -5 differs from the expected values, so a missing item could not pass as 0.
    EXPECT_EQ(raw.hdf.getDouble("/u/StartTime", -5), 0.0);
    EXPECT_EQ(raw.hdf.getDouble("/u/AcqTime", -5), 0.0);
    EXPECT_EQ(raw.hdf.getDouble("/i/StartTime", -5), 12.5);
    EXPECT_EQ(raw.hdf.getDouble("/i/AcqTime", -5), 0.1);
    MFrame back;
    ASSERT_TRUE(back.loadFromFile(file("t.h5"), 0, "/u/"));
    EXPECT_EQ(back.startTime(), 0.0);
    EXPECT_EQ(back.acqTime(), 0.0);
}

TEST_F(MFrameHdf, SaveFailuresAreReported)
{
    MFrame f;
    frameOf(f, 2, 2, 0);
    // The directories above the file do not exist, and saving does not create them.
    EXPECT_FALSE(f.saveToFile(dir.filePath("no/such/dir/f.h5"), "/"));
    // A file that is not HDF5 is neither written nor replaced.
    QFile text(file("notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("plain text, not HDF5\n");
    text.close();
    // The content is compared afterwards, because a failed open could still have truncated the
    // file.
    EXPECT_FALSE(f.saveToFile(file("notes.txt"), "/"));
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_EQ(text.readAll(), QByteArray("plain text, not HDF5\n"));
    text.close();
    // An item of the group that cannot take the new value: a Width of two elements.
    {
        RawFile raw(file("w.h5"));
        // A dataset of two elements cannot take a single number in place. The same frame has
        // nothing else wrong with it, so the failure comes from this item.
        const int two[] = {1, 2};
        ASSERT_EQ(raw.hdf.setI32Buff("/Width", two, 2), 0);
    }
    EXPECT_FALSE(f.saveToFile(file("w.h5"), "/"));
}

TEST_F(MFrameHdf, LoadRefusesWhatHoldsNoFrameAndCreatesNothing)
{
    // A frame with size, name and values of its own, so that a load which changes part of it
    // before failing is noticed.
    MFrame keep;
    frameOf(keep, 3, 2, 5);
    keep.setFrameName("kept");
    const std::vector<double> before = valuesOf(keep);
    // Run after the refused loads to check that they are all or nothing.
    auto unchanged = [&] {
        EXPECT_EQ(keep.width(), 3);
        EXPECT_EQ(keep.height(), 2);
        EXPECT_EQ(keep.name(), "kept");
        EXPECT_EQ(valuesOf(keep), before);
    };

    EXPECT_FALSE(keep.loadFromFile(file("missing.h5"), 0, "/"));
    // Opening for a load must not create the file, as opening for a save does.
    EXPECT_FALSE(QFileInfo::exists(file("missing.h5")));
    unchanged();
    QFile text(file("bad.h5"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    // Shares the first four bytes with the HDF5 signature and then departs from it. The text is 19
    // bytes long, which the size check uses to see that nothing was added.
    text.write("\x89HDF but not really");
    text.close();
    EXPECT_FALSE(keep.loadFromFile(file("bad.h5"), 0, "/"));
    EXPECT_EQ(QFileInfo(file("bad.h5")).size(), 19);
    unchanged();

    // The flags say whether an item is written at all. With a false flag the number beside it is
    // not used.
    struct Sizes {
        const char* group;
        bool width, height;
        int w, h;
    };
    {
        RawFile raw(file("sizes.h5"));
        // The last two guard the product of the sizes: 65536 times 65536 is 2 to the 32nd, which
        // wraps to 0 in 32 bits, and INT_MAX times 2 is 4294967294, also beyond an int.
        for (const Sizes& c : {Sizes{"/none/", false, false, 0, 0}, Sizes{"/noheight/", true, false, 4, 0},
                               Sizes{"/zero/", true, true, 0, 0}, Sizes{"/negw/", true, true, -1, 5},
                               Sizes{"/negh/", true, true, 5, -2}, Sizes{"/huge/", true, true, 65536, 65536},
                               Sizes{"/max/", true, true, INT_MAX, 2}}) {
            if (c.width)
                raw.hdf.setI32(std::string(c.group) + "Width", c.w);
            if (c.height)
                raw.hdf.setI32(std::string(c.group) + "Height", c.h);
            // A readable name in a group without a usable size. Taking the name over before the
            // sizes are checked would show as "other".
            raw.hdf.setString(std::string(c.group) + "Name", "other");
        }
        raw.hdf.setString("/textsize/Width", "4");
        raw.hdf.setString("/textsize/Height", "4");
        // Heights that cannot be read as one number; the frame's own height must not stand in.
        const int two[] = {1, 2};
        // The width equals that of the frame under test. With its own height of 2 as a fallback,
        // the load would arrive at a plausible 3 by 2 and succeed.
        raw.hdf.setI32("/twoheights/Width", 3);
        raw.hdf.setI32Buff("/twoheights/Height", two, 2);
        raw.hdf.setI32("/noheightvalue/Width", 3);
        raw.hdf.setI32Buff("/noheightvalue/Height", nullptr, 0);
    }
    for (const char* group : {"/none/", "/noheight/", "/zero/", "/negw/", "/negh/", "/huge/", "/max/", "/textsize/",
                              "/twoheights/", "/noheightvalue/", "/absent/"}) {
        SCOPED_TRACE(group);
        EXPECT_FALSE(keep.loadFromFile(file("sizes.h5"), 0, group));
        unchanged();
    }
}

TEST_F(MFrameHdf, DataOfAnotherLengthOrTypeLoadsAsZerosOrConverted)
{
    {
        RawFile raw(file("d.h5"));
        // All groups describe 2 by 2 frames, so four values are the right number.
        for (const char* g : {"/short/", "/ints/", "/text/", "/none/", "/matrix/", "/empty/"}) {
            raw.hdf.setI32(std::string(g) + "Width", 2);
            raw.hdf.setI32(std::string(g) + "Height", 2);
        }
        // One value short. None of the three is used: the frame is all zeros, not partly filled.
        const double three[] = {1, 2, 3};
        raw.hdf.setDoubleBuff("/short/Data", three, 3);
        const int four[] = {1, -2, 3, 4};
        raw.hdf.setI32Buff("/ints/Data", four, 4);
        raw.hdf.setString("/text/Data", "1234");
        // Two rows of two hold four elements in all, and they load in row order like a flat array.
        raw.hdf.setCompressMatrixAppend("/matrix/Data", four, 2, 2, H5T_NATIVE_INT, true);
        raw.hdf.setDoubleBuff("/empty/Data", nullptr, 0);
    }
    struct Case {
        const char* group;
        std::vector<double> values;
    };
    for (const Case& c : {Case{"/short/", {0, 0, 0, 0}}, Case{"/ints/", {1, -2, 3, 4}}, Case{"/text/", {0, 0, 0, 0}},
                          Case{"/none/", {0, 0, 0, 0}}, Case{"/matrix/", {1, -2, 3, 4}},
                          Case{"/empty/", {0, 0, 0, 0}}}) {
        SCOPED_TRACE(c.group);
        MFrame f;
        // Starts at another size with a 9 in it, so the zeros expected below must come from the
        // load.
        frameOf(f, 1, 1, 9);
        ASSERT_TRUE(f.loadFromFile(file("d.h5"), 0, c.group));
        EXPECT_EQ(f.width(), 2);
        EXPECT_EQ(valuesOf(f), c.values);
        EXPECT_EQ(f.sum(), std::accumulate(c.values.begin(), c.values.end(), 0.0));
    }
}

TEST_F(MFrameHdf, QVariantLayerWritesByTheValuesType)
{
    MHDF h;
    ASSERT_EQ(h.open(file("q.h5"), HDF::OVERWRITE, 3), 0);
    h.setPathPrefix("/g/");
    // An empty list counts as success but writes nothing, whereas values without a dataset form
    // are refused with -1.
    EXPECT_EQ(h.setQVariant("empty", QVariant(QVariantList{})), 0);
    EXPECT_FALSE(h.exists("empty"));
    EXPECT_EQ(h.setQVariant("strings", QVariant(QVariantList{QString("a"), QString("b")})), -1);
    EXPECT_EQ(h.setQVariant("invalid", QVariant()), -1);
    // A list of floats is refused although a single float can be stored.
    EXPECT_EQ(h.setQVariant("floats", QVariant(QVariantList{1.0f})), -1);
    EXPECT_EQ(h.setQVariant("map", QVariant(QVariantMap{{"a", 1}})), -1);
    EXPECT_FALSE(h.exists("strings"));
    EXPECT_FALSE(h.exists("floats"));
    // The first element chooses the type: doubles after an int become ints.
    EXPECT_EQ(h.setQVariant("MetaData/mixed", QVariant(QVariantList{1, 2.9, -3.2})), 0);
    // type() tells the list of ints, 4, from the single int, 1, which the flag below becomes.
    EXPECT_EQ(h.type("MetaData/mixed"), 4);
    EXPECT_EQ(h.length("MetaData/mixed"), 3);
    // The doubles are rounded to the nearest whole number, not cut off: 2.9 gives 3 and -3.2 gives
    // -3.
    EXPECT_EQ(h.getQVariant("MetaData/mixed", QVariant()), QVariant(QVariantList{1, 3, -3}));
    EXPECT_EQ(h.setQVariant("MetaData/flag", QVariant(true)), 0);
    EXPECT_EQ(h.type("MetaData/flag"), 1);
    EXPECT_EQ(h.getQVariant("MetaData/flag", QVariant()), QVariant(1));
    EXPECT_EQ(h.setQVariant("MetaData/one", QVariant(QVariantList{2.5})), 0);
    EXPECT_EQ(h.getQVariant("MetaData/one", QVariant()).typeId(), QMetaType::Double);
    // The names come back in alphabetical order, not in the order of writing.
    EXPECT_EQ(h.subItems("MetaData"), QList<QString>({"flag", "mixed", "one"}));
    // A missing item is invalid, whatever the default.
    EXPECT_FALSE(h.getQVariant("MetaData/nothing", QVariant(5)).isValid());
    // The prefix is put in front as it is.
    h.setPathPrefix("/g");
    EXPECT_EQ(h.setI32("x", 4), 0);
    h.setPathPrefix("/");
    EXPECT_EQ(h.getI32("gx", 0), 4);
    EXPECT_EQ(h.getString("missing", "fallback"), "fallback");
    // An int dataset can be read as a double, and HDF5 converts it.
    EXPECT_EQ(h.getDouble("gx", 0), 4.0);
}

// Datasets the layer never writes: a float array comes back as doubles, an empty one and a
// matrix it cannot read as invalid values.
TEST_F(MFrameHdf, QVariantLayerReadsForeignDatasets)
{
    {
        // Everything lies in the root, where the layer finds it further down without a prefix
        // being set.
        RawFile raw(file("f.h5"));
        const float floats[] = {0.5f, 1.25f, -2};
        raw.hdf.setFloatBuff("/floats", floats, 3);
        raw.hdf.setFloatBuff("/float1", floats, 1);
        raw.hdf.setDoubleBuff("/nodoubles", nullptr, 0);
        raw.hdf.setI32Buff("/noints", nullptr, 0);
        const int m[] = {1, 2, 3, 4, 5, 6};
        // A 2 by 3 matrix has no list form in this layer, although a frame accepts its Data as a
        // matrix when the number of values fits.
        raw.hdf.setCompressMatrixAppend("/matrix", m, 2, 3, H5T_NATIVE_INT, true);
        const signed char c[] = {5, 7};
        raw.hdf.setCompressDataSet("/chars", c, 2, H5T_NATIVE_SCHAR);
        raw.hdf.setChar("/char", -4);
        const short sh[] = {-1, 2};
        raw.hdf.setI16Buff("/shorts", sh, 2);
        // 65535 has all 16 bits set and would come back as -1 if it were read as signed.
        const unsigned short us[] = {65535, 2};
        raw.hdf.setU16Buff("/ushorts", us, 2);
        // One value needs the sign and the other more than 32 bits.
        const long long ll[] = {-5, 1ll << 40};
        raw.hdf.setI64Buff("/longs", ll, 2);
    }
    MHDF h;
    ASSERT_EQ(h.open(file("f.h5"), HDF::READWRITE, 3), 0);
    EXPECT_EQ(h.getQVariant("floats", QVariant()), QVariant(QVariantList{0.5, 1.25, -2.0}));
    EXPECT_EQ(h.getQVariant("floats", QVariant()).toList()[0].typeId(), QMetaType::Double);
    // A single float stays a float, while the array above is widened to doubles.
    EXPECT_EQ(h.getQVariant("float1", QVariant()), QVariant(0.5f));
    // The default is not returned for an empty dataset either.
    EXPECT_FALSE(h.getQVariant("nodoubles", QVariant(1.0)).isValid());
    EXPECT_FALSE(h.getQVariant("noints", QVariant(1)).isValid());
    EXPECT_FALSE(h.getQVariant("matrix", QVariant()).isValid());
    EXPECT_EQ(h.getQVariant("chars", QVariant()), QVariant(QVariantList{5, 7}));
    EXPECT_EQ(h.getQVariant("char", QVariant()), QVariant(-4));
    EXPECT_EQ(h.getQVariant("shorts", QVariant()), QVariant(QVariantList{-1, 2}));
    EXPECT_EQ(h.getQVariant("ushorts", QVariant()), QVariant(QVariantList{65535, 2}));
    EXPECT_EQ(h.getQVariant("longs", QVariant()), QVariant(QVariantList{-5ll, 1ll << 40}));
    EXPECT_EQ(h.type("missing"), 11);
    EXPECT_EQ(h.length("floats"), 3);
    EXPECT_EQ(h.remove("floats"), 0);
    EXPECT_FALSE(h.exists("floats"));

    // Without an open file: setters fail, getters give their defaults.
    MHDF none;
    EXPECT_LT(none.setI32("/x", 1), 0);
    EXPECT_EQ(none.getI32("/x", 42), 42);
    EXPECT_LT(none.getDoubleBuff("/x", nullptr, 1), 0);
    EXPECT_FALSE(none.getQVariant("/x", QVariant(3)).isValid());
}

namespace {

// Runs check where the file system refuses writes to a 0444 file: as root (whom permissions
// do not stop) in a child process that has given up root, else in this process. check's
// result, or a code of its own (90 and above) when the child cannot be run or ends otherwise.
int withoutWriteAccess(const std::function<int()>& check)
{
    // Without root the file permissions already apply, so no child is needed.
    if (geteuid() != 0)
        return check();
    // The child works on a copy of this process's memory. Test failures recorded there would be
    // lost, so check reports through its result.
    const pid_t child = fork();
    if (child < 0)
        return 90;
    if (child == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(91);
        // _exit runs no destructors or exit handlers, so the child neither deletes the parent's
        // temporary directory nor writes out buffered output twice. The status keeps 8 bits, so
        // results of check must stay below 256, and below 90 to be told from the codes here.
        _exit(check());
    }
    int status = 0;
    // Polls for about a minute in steps of 10 ms. A plain waitpid would hang the whole test run
    // along with a stuck child.
    for (int waited = 0; waited < 60000; waited += 10) {
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    // Waits for the killed child so that it does not remain as a zombie.
    waitpid(child, &status, 0);
    return 93;
}

} // namespace

TEST_F(MFrameHdf, ReadOnlyFilesLoadAndSignedBytesKeepTheirSign)
{
    MFrame a;
    frameOf(a, 4, 2, -3);
    a.setFrameName("ro");
    ASSERT_TRUE(a.saveToFile(file("ro.h5"), "/g/"));
    {
        // Signed 8-bit items as other programs write them, one an array and one a scalar.
        RawFile raw(file("ro.h5"));
        // Both limits of the signed 8-bit range. Read as unsigned, -5 would be 251 and -128 would
        // be 128.
        const signed char offsets[] = {-5, 7, -128, 127};
        ASSERT_EQ(raw.hdf.setCompressDataSet("/g/MetaData/Offsets", offsets, 4, H5T_NATIVE_SCHAR), 0);
        ASSERT_EQ(raw.hdf.setChar("/g/MetaData/Step", -2), 0);
    }
    // The independent reader sees signed bytes.
    const std::string dump = proctest::h5dump("-d /g/MetaData/Offsets", s(file("ro.h5")));
    if (!dump.empty()) {
        EXPECT_NE(dump.find("H5T_STD_I8LE"), std::string::npos) << dump;
        EXPECT_NE(dump.find("-5, 7, -128, 127"), std::string::npos) << dump;
    }
    // The bytes are taken after the last intended write. An empty result means the file could not
    // be read, and the next check catches that.
    const QByteArray before = [&] {
        QFile f(file("ro.h5"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_FALSE(before.isEmpty());
    // Temporary directories are open to their owner alone. Without this the child, running under
    // another user, could not reach the file at all.
    ASSERT_EQ(chmod(dir.path().toUtf8().constData(), 0755), 0);
    ASSERT_EQ(chmod(s(file("ro.h5")).c_str(), 0444), 0);

    const QString path = file("ro.h5");
    // No gtest checks inside, since this may run in the child. The numbers say which step failed
    // and are spelled out in the message below.
    const int rc = withoutWriteAccess([&] {
        // The file really is read-only here.
        if (FILE* f = std::fopen(path.toUtf8().constData(), "r+b")) {
            std::fclose(f);
            // Without this check, a process that can still write would make the rest of the test
            // prove nothing about read-only files.
            return 10;
        }
        MFrame b;
        if (!b.loadFromFile(path, 0, "/g/"))
            return 11;
        if (b.name() != "ro" || b.width() != 4 || b.height() != 2 || valuesOf(b) != valuesOf(a))
            return 12;
        if (b.metaData("Offsets").value != QVariant(QVariantList{-5, 7, -128, 127}))
            return 13;
        if (b.metaData("Step").value != QVariant(-2))
            return 14;
        // Writing to it fails and leaves it as it was.
        if (a.saveToFile(path, "/h/"))
            return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "10 writable, 11 not loaded, 12 frame, 13 signed array, 14 scalar, 15 written";
    chmod(s(file("ro.h5")).c_str(), 0644);
    QFile f(file("ro.h5"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compares the whole file byte for byte: neither the load nor the refused save has touched it.
    EXPECT_EQ(f.readAll(), before);
}
