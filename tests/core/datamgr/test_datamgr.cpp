// The data manager: identifiers, look-ups and locks, the file-type and data-format tables,
// and the dispatch of loading, counting and saving by file name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "devices/devmpx.h"
#include "idledevmpx.h"
#include "logcapture.h"
#include "testutil.h"
#include "tpx3pixelfile.h"
#include "typedvalues.h"
#include "zv/ITpx3Pixels.h"
#include "zvcore.h"
#include "zverrors.h"

namespace {

using dmtest::ScratchTest;

// A manager whose identifier counter a test can move, to reach the wrap-around.
struct TestMgr : zv::DataMgr {
    // Sets the value from which the manager looks for the next free identifier. A value in use or
    // 0 is skipped, so setting 1 while 1 and 2 are live gives 3.
    void setNextDataId(uint32_t id) { nextDataId = id; }
};

// A plug-in file type that records what the manager asks of it.
struct FakeFileType : zv::IFileType {
    // The extension pointer is kept, not copied, so it has to outlive the object; the tests pass
    // literals. With frames set to false the type refuses the frame format, which stops the
    // manager's loadFrame from using it.
    explicit FakeFileType(const char* ext, bool frames = true) : ext(ext), frames(frames) {}
    bool isDataSupported(zv::IData*) const override { return true; }
    bool isDataFormatSupported(uint32_t format) const override { return frames && format == ZV_DATAFORMAT_FRAME; }
    bool isMultiDataInSingleFileSupported() const override { return false; }
    // The two counts differ on purpose, 7 for data and 9 for frames, so a result tells which of
    // the two methods the manager called.
    uint32_t dataCountInFile(const char*) const override { return 7; }
    uint32_t frameCountInFile(const char*) const override { return 9; }
    int32_t saveData(zv::IData* data, const char* path, uint32_t flags) override
    {
        // The arguments are kept for the test to compare, and no file is written. The result is
        // whatever the test has put into saveResult, which lets it play a failing plug-in.
        saved = data;
        savedPath = path;
        savedFlags = flags;
        return saveResult;
    }
    // Path and index are ignored, and the same pointer is handed out on each call. The test that
    // set it still has to destroy that object once.
    zv::IData* loadData(const char*, uint32_t) override { return toLoad; }
    uint32_t id() const override { return typeId; }
    const char* name() const override { return "Fake"; }
    const char* extension() const override { return ext; }
    zv::IParamMgr* parameters() const override { return nullptr; }
    // The manager calls this on registration, so the identifier is 0 before that and changes when
    // the type is registered again.
    void setID(uint32_t id) override { typeId = id; }

    const char* ext;
    bool frames;
    uint32_t typeId = 0;
    zv::IData* saved = nullptr;
    std::string savedPath;
    uint32_t savedFlags = 0;
    int32_t saveResult = 0;
    zv::IData* toLoad = nullptr;
};

struct FakeFormat : zv::IDataFormat {
    explicit FakeFormat(uint32_t id) : id(id) {}
    uint32_t dataFormatID() override { return id; }
    const char* dataFormatName() override { return "Fake format"; }
    zv::IData* createData() override { return nullptr; }
    // The answer is the same for each file type, and a test may change it while the format is
    // registered.
    bool isSavableInFileType(const zv::IFileType* type) override { return savable; }
    uint32_t id;
    bool savable = true;
};

// Copies the manager's table into a vector in registration order, which lets tests compare
// positions as well as contents.
std::vector<zv::IFileType*> typeList(const zv::DataMgr& mgr)
{
    zv::PtrList<zv::IFileType*> list;
    mgr.fileTypesList(&list);
    return list.vect();
}

TEST(DataMgrFileTypes, StandardTableInRegistrationOrder)
{
    zv::DataMgr mgr;
    struct Expected {
        uint32_t id;
        const char* name;
        const char* ext;
        bool multi;
        uint32_t format;
    };
    // The rows follow the order of registration, not of identifiers: 6, 7, 12 and 9 come before 11
    // and 13. The last column is one data format that the type must accept.
    const Expected expected[] = {
        {2, "ASCII Frame", "txt", false, 1},          {3, "Binary Frame", "zbf", false, 1},
        {4, "Zarvo Multi Frame", "zmf", true, 1},     {8, "Cluster Log", "clog", true, 1},
        {10, "PNG Image", "png", false, 1},           {6, "Timepix3 Pixels Binary", "t3p", true, 3},
        {7, "Timepix3 Pixels ASCII", "t3pa", true, 3}, {12, "Timepix3 Raw Data", "t3r", true, 3},
        {9, "Pixel Log", "plog", true, 4},            {11, "Binary Multi Frame", "bmf", true, 5},
        {13, "Zarvo Raw Data", "zrd", true, 5},
    };
    const auto types = typeList(mgr);
    ASSERT_EQ(types.size(), std::size(expected));
    for (size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(types[i]->id(), expected[i].id);
        EXPECT_STREQ(types[i]->name(), expected[i].name);
        EXPECT_STREQ(types[i]->extension(), expected[i].ext);
        EXPECT_EQ(types[i]->isMultiDataInSingleFileSupported(), expected[i].multi);
        EXPECT_TRUE(types[i]->isDataFormatSupported(expected[i].format));
        // The format to be refused is picked so that it differs from the accepted one: 5 for the
        // types that take frames, 1 for the others.
        EXPECT_FALSE(types[i]->isDataFormatSupported(expected[i].format == 1 ? 5 : 1));
        EXPECT_EQ(types[i]->parameters(), nullptr);
        EXPECT_EQ(mgr.fileTypeFromID(expected[i].id), types[i]);
        // Standard types ignore a new identifier, unlike the plug-in types, since their numbers
        // are fixed constants.
        types[i]->setID(4242);
        EXPECT_EQ(types[i]->id(), expected[i].id);
    }
    logcapture::clear();
    // No type has number 5, although a ".zcts" name is given this identifier in
    // FileTypeIdFromFileName.
    EXPECT_EQ(mgr.fileTypeFromID(5), nullptr);
    EXPECT_EQ(logcapture::last(), "File type id (5) does not exists.");
}

TEST(DataMgrFileTypes, RegisterUnregisterAndReRegister)
{
    zv::DataMgr mgr;
    FakeFileType h5("h5"), xyz("xyz"), abc("abc");
    ASSERT_EQ(mgr.registerFileType("h5", &h5), 0);
    // Registered types are numbered from 1001, which keeps them apart from the standard ones.
    EXPECT_EQ(h5.id(), 1001u);
    ASSERT_EQ(mgr.registerFileType("xyz", &xyz), 0);
    EXPECT_EQ(xyz.id(), 1002u);
    EXPECT_EQ(mgr.fileTypeFromFileName("/data/run.h5"), &h5);
    // The extension ends at the colon, so a path inside the file does not hide it.
    EXPECT_EQ(mgr.fileTypeIDFromFileName("/data/run.h5:/frames/3"), 1001u);
    EXPECT_EQ(mgr.fileTypeFromID(1002), &xyz);
    EXPECT_EQ(typeList(mgr).size(), 13u);
    EXPECT_EQ(typeList(mgr).back(), &xyz);

    // A null type is accepted here: the extension alone decides which entry goes.
    ASSERT_EQ(mgr.unregisterFileType("h5", nullptr), 0);
    logcapture::clear();
    EXPECT_EQ(mgr.fileTypeFromFileName("run.h5"), nullptr);
    EXPECT_EQ(logcapture::last(), "File extension (h5) does not exists.");
    EXPECT_EQ(mgr.fileTypeIDFromFileName("run.h5"), 0u);
    ASSERT_EQ(mgr.registerFileType("abc", &abc), 0);
    // The freed 1001 is not given out again. The table is back at 13 entries: 11 standard ones,
    // xyz and abc.
    EXPECT_EQ(abc.id(), 1003u);
    EXPECT_EQ(typeList(mgr).size(), 13u);

    // A type may be registered again under a new extension after it was removed.
    ASSERT_EQ(mgr.registerFileType("h5", &h5), 0);
    // The identifier belongs to the registration, not to the object, so the same type gets a new
    // one and a stored 1001 no longer finds it.
    EXPECT_EQ(h5.id(), 1004u);
}

// A plug-in's type that fails a save may say nothing itself; the core log names the file.
TEST(DataMgrFileTypes, FailedSaveOfAPluginTypeIsLogged)
{
    zv::DataMgr mgr;
    FakeFileType h5("h5");
    ASSERT_EQ(mgr.registerFileType("h5", &h5), 0);
    zv::MpxFrame frame(3);
    logcapture::clear();
    EXPECT_EQ(mgr.saveData(&frame, "/data/run.h5", 0), 0);
    // A successful save adds nothing to the log, so the line checked below comes from the failure
    // alone.
    EXPECT_EQ(logcapture::messages().size(), 0u);
    h5.saveResult = -1012;
    // The plug-in's error code reaches the caller unchanged.
    EXPECT_EQ(mgr.saveData(&frame, "/data/run.h5", 0), -1012);
    EXPECT_EQ(logcapture::last(), "Cannot save data to file /data/run.h5 (file type Fake, error -1012)");
}

TEST(DataMgrFileTypes, RegistrationRefusals)
{
    zv::DataMgr mgr;
    FakeFileType type("x");
    struct Case {
        const char* ext;
        zv::IFileType* type;
        const char* message;
    };
    // An extension can be refused because it is taken, empty or null. The last row has a usable
    // extension and is refused for its null type.
    const Case cases[] = {
        {"txt", &type, "File extension (txt) already exists."},
        {"zrd", &type, "File extension (zrd) already exists."},
        {"", &type, "Invalid file extension"},
        {nullptr, &type, "Invalid file extension"},
        {"new", nullptr, "File type cannot be NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        logcapture::clear();
        EXPECT_EQ(mgr.registerFileType(c.ext, c.type), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(logcapture::last(), c.message);
    }
    logcapture::clear();
    // Removing an unknown extension is an error, not a silent success, and an empty one gets the
    // same message as on registration.
    EXPECT_EQ(mgr.unregisterFileType("nope", &type), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "File extension (nope) does not exists.");
    EXPECT_EQ(mgr.unregisterFileType("", &type), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Invalid file extension");
    // Refused registrations used up no identifier.
    ASSERT_EQ(mgr.registerFileType("new", &type), 0);
    EXPECT_EQ(type.id(), 1001u);
}

TEST(DataMgrFileTypes, FileTypeIdFromFileName)
{
    zv::DataMgr mgr;
    FakeFileType upper("TXT"), dsc("dsc"), zcts("zcts"), h5("h5");
    // Extensions are case-sensitive, so "TXT" can be registered beside the standard "txt".
    ASSERT_EQ(mgr.registerFileType("TXT", &upper), 0);
    ASSERT_EQ(mgr.registerFileType("h5", &h5), 0);
    // Extensions the standard table lacks may still be registered: the fixed list wins.
    ASSERT_EQ(mgr.registerFileType("dsc", &dsc), 0);
    ASSERT_EQ(mgr.registerFileType("zcts", &zcts), 0);
    struct Case {
        const char* name;
        uint32_t id;
    };
    // Three groups matter here. ".dsc" gives 4 and ".zcts" gives 5 even though types of these
    // names are registered. Case has to match, so "a.Txt" gives 0. A dot counts only in the last
    // path component: "dir.v1/file" has no extension, "dir.v1/file.png" has one. A name that is
    // null, empty or ends in a dot gives 0.
    const Case cases[] = {
        {"a.txt", 2},          {"a.zbf", 3},         {"a.zmf", 4},           {"a.dsc", 4},
        {"a.zcts", 5},         {"a.t3p", 6},         {"a.t3pa", 7},          {"a.clog", 8},
        {"a.plog", 9},         {"a.png", 10},        {"a.bmf", 11},          {"a.t3r", 12},
        {"/x/a.zrd", 13},      {"a.ZMF", 0},         {"a.Txt", 0},           {"a.TXT", upper.id()},
        {"noext", 0},          {"dir:sub", 0},       {"dir.v1/file", 0},     {"dir.v1/file.png", 10},
        {"run.h5:/frames/3", h5.id()}, {"run.hdf:/f", 0}, {"", 0},           {nullptr, 0},
        {"trailing.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(mgr.fileTypeIDFromFileName(c.name), c.id);
    }
    // This look-up goes to the registered types and returns the plug-in's object, while the
    // identifier for the same ending is the fixed 4. The two results must not be taken as
    // interchangeable for ".dsc" and ".zcts".
    EXPECT_EQ(mgr.fileTypeFromFileName("x.dsc"), &dsc);
    EXPECT_EQ(mgr.fileTypeFromFileName("x.zcts"), &zcts);
    logcapture::clear();
    EXPECT_EQ(mgr.fileTypeFromFileName("dir.v1/file"), nullptr);
    EXPECT_EQ(logcapture::last(), "File (dir.v1/file) does not contain extension");
}

TEST(DataMgrFileTypes, DataFormats)
{
    zv::DataMgr mgr;
    FakeFormat a(3000), b(2000), c(2500);
    logcapture::clear();
    EXPECT_EQ(mgr.registerDataFormat(0, &a), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Invalid data format ID");
    // The formats are registered out of order, 3000, 2000, 2500, so that the list below can show
    // it is sorted by identifier.
    ASSERT_EQ(mgr.registerDataFormat(3000, &a), 0);
    ASSERT_EQ(mgr.registerDataFormat(2000, &b), 0);
    ASSERT_EQ(mgr.registerDataFormat(2500, &c), 0);
    // The identifier is what has to be unique: another object under 2000 is refused and the first
    // one stays.
    EXPECT_EQ(mgr.registerDataFormat(2000, &c), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Data format with ID=2000 already exists.");
    EXPECT_EQ(mgr.registerDataFormat(4000, nullptr), ZV_ERR_INVALID_ARG);

    zv::PtrList<zv::IDataFormat*> list;
    mgr.dataFormatsList(&list);
    EXPECT_EQ(list.vect(), (std::vector<zv::IDataFormat*>{&b, &c, &a}));
    EXPECT_EQ(mgr.dataFormatFromID(2500), &c);

    // Only the raw-data type accepts registered formats, and only savable ones.
    zv::IFileType* zrd = mgr.fileTypeFromID(ZV_FTYPE_ZARVO_RAW_DATA);
    zv::IFileType* bmf = mgr.fileTypeFromID(ZV_FTYPE_BINARY_MULTIFRAME);
    EXPECT_TRUE(zrd->isDataFormatSupported(3000));
    EXPECT_FALSE(bmf->isDataFormatSupported(3000));
    // The raw-data type asks the format again on each call, so the change takes effect without a
    // new registration.
    a.savable = false;
    EXPECT_FALSE(zrd->isDataFormatSupported(3000));
    logcapture::clear();
    EXPECT_FALSE(zrd->isDataFormatSupported(3001));
    EXPECT_EQ(logcapture::last(), "Data format with ID=3001 does not exist.");

    // As with file types, a null object is enough and the identifier decides. A second removal is
    // an error because the entry has gone.
    EXPECT_EQ(mgr.unregisterDataFormat(2000, nullptr), 0);
    EXPECT_EQ(mgr.dataFormatFromID(2000), nullptr);
    EXPECT_EQ(logcapture::last(), "Data format with ID=2000 does not exist.");
    EXPECT_EQ(mgr.unregisterDataFormat(2000, &b), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(mgr.unregisterDataFormat(0, &b), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Invalid data format ID");
    EXPECT_EQ(mgr.dataFormatFromID(0), nullptr);
}

TEST(DataMgrObjects, IdentifiersCountUpAndAreNeverReused)
{
    zv::DataMgr mgr;
    zv::IMpxFrame* first = mgr.createFrame(4, 3, ZV_FRAMETYPE_U32);
    ASSERT_NE(first, nullptr);
    // The first object of a new manager gets 1000.
    EXPECT_EQ(first->dataID(), 1000u);
    EXPECT_EQ(first->width(), 4u);
    EXPECT_EQ(first->frameType(), ZV_FRAMETYPE_U32);

    // A refused type uses no identifier.
    EXPECT_EQ(mgr.createFrame(4, 3, DT_CHAR), nullptr);
    EXPECT_EQ(mgr.createFrame(4, 3, DT_FLOAT), nullptr);
    // Data created without a format is an i16 frame of size 0.
    zv::IData* empty = mgr.createData();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->dataID(), 1001u);
    EXPECT_EQ(static_cast<zv::IMpxFrame*>(empty->asIMpxFrame(0))->size(), 0u);
    EXPECT_EQ(static_cast<zv::IMpxFrame*>(empty->asIMpxFrame(0))->frameType(), ZV_FRAMETYPE_I16);
    EXPECT_EQ(mgr.getDataCount(), 2u);

    // Removing by identifier takes the object off the registry but leaves it alive, so first still
    // has to be destroyed below.
    EXPECT_EQ(mgr.removeDataByID(1000), 0);
    EXPECT_EQ(mgr.getDataCount(), 1u);
    zv::IData* fromFormat = mgr.createDataFromDataFormatID(ZV_DATAFORMAT_FRAME);
    ASSERT_NE(fromFormat, nullptr);
    EXPECT_EQ(fromFormat->dataID(), 1002u);
    // Pixel objects cannot be created by format identifier; the frame format above can.
    EXPECT_EQ(mgr.createDataFromDataFormatID(ZV_DATAFORMAT_TPX3_PIXELS), nullptr);
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->dataID(), 1003u);
    EXPECT_EQ(mgr.getData(1003), multi);

    // Objects leave the registry when their last reference goes.
    first->destroy(); // no longer registered: nothing to remove
    fromFormat->incRefCount();
    // One of two references is given up, so the object stays registered: it, the empty frame and
    // the multi-frame make 3.
    EXPECT_EQ(fromFormat->destroy(), -1);
    EXPECT_EQ(mgr.getDataCount(), 3u);
    fromFormat->decRefCount();
    multi->destroy();
    EXPECT_EQ(mgr.getDataCount(), 1u);
    logcapture::clear();
    EXPECT_EQ(mgr.getData(1003), nullptr);
    EXPECT_EQ(logcapture::last(), "Data with ID 1003 does not exist");
    empty->destroy();
    EXPECT_EQ(mgr.getDataCount(), 0u);
}

TEST(DataMgrObjects, WrapAroundSkipsZeroAndLiveIdentifiers)
{
    TestMgr mgr;
    // The largest identifier is valid and is handed out. The step after it would be 0, which no
    // object may have.
    mgr.setNextDataId(UINT32_MAX);
    zv::IMpxFrame* last = mgr.createFrame(1, 1, ZV_FRAMETYPE_I16);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->dataID(), UINT32_MAX);
    // The counter continues at 1; 1 and 2 are still in use.
    mgr.setNextDataId(0);
    // The counter stands at 0, which is skipped, so these two frames get 1 and 2.
    zv::IMpxFrame* one = mgr.createFrame(1, 1, ZV_FRAMETYPE_I16);
    zv::IMpxFrame* two = mgr.createFrame(1, 1, ZV_FRAMETYPE_I16);
    EXPECT_EQ(one->dataID(), 1u);
    EXPECT_EQ(two->dataID(), 2u);
    // With the counter back on live identifiers, the multi-frame has to move past 1 and 2 to 3.
    // Taking 1 would replace the registry's entry for a frame still in use, which the look-ups
    // below would show.
    mgr.setNextDataId(1);
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->dataID(), 3u);
    EXPECT_EQ(mgr.getData(1), one);
    EXPECT_EQ(mgr.getData(2), two);
    EXPECT_EQ(mgr.getDataCount(), 4u);
    for (zv::IData* data : std::vector<zv::IData*>{last, one, two, multi})
        data->destroy();
    EXPECT_EQ(mgr.getDataCount(), 0u);
}

TEST(DataMgrObjects, StatisticsLines)
{
    zv::DataMgr mgr;
    mgr.setLogFrameStats(true);
    logcapture::clear();
    // Each line gives the number of objects after the step, so the first creation already says 1.
    zv::IMpxFrame* frame = mgr.createFrame(2, 3, ZV_FRAMETYPE_DOUBLE);
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    frame->destroy();
    // An unknown identifier is logged as well, with the count unchanged at 1.
    mgr.removeDataByID(77);
    multi->destroy();
    EXPECT_EQ(logcapture::messages(), (std::vector<std::string>{
                                          "CreateFrame(2 x 3, type=9, id=1000): DataCount=1",
                                          "CreateMultiFrame(id=1001): DataCount=2",
                                          "RemoveData(id=1000): DataCount=1",
                                          "RemoveData(id=77): DataCount=1",
                                          "RemoveData(id=1001): DataCount=0",
                                      }));
    // The switch takes effect on a running manager: creating and destroying a frame now logs
    // nothing.
    mgr.setLogFrameStats(false);
    logcapture::clear();
    mgr.createFrame(1, 1, ZV_FRAMETYPE_I16)->destroy();
    EXPECT_TRUE(logcapture::messages().empty());
}

TEST(DataMgrObjects, LockedLookUps)
{
    zv::DataMgr mgr;
    EXPECT_EQ(mgr.firstDataLocked(), nullptr);
    EXPECT_EQ(mgr.lastDataLocked(), nullptr);
    EXPECT_EQ(mgr.dataLocked(1000), nullptr);
    zv::IMpxFrame* a = mgr.createFrame(1, 1, ZV_FRAMETYPE_I16);
    zv::IMpxFrame* b = mgr.createFrame(1, 1, ZV_FRAMETYPE_I16);
    EXPECT_EQ(mgr.dataLocked(999), nullptr);
    EXPECT_FALSE(a->isLocked());

    // A successful look-up returns the object locked, and the caller has to unlock it. Each
    // look-up below is followed by its unlock for that reason.
    zv::IData* found = mgr.dataLocked(b->dataID());
    ASSERT_EQ(found, b);
    EXPECT_TRUE(b->isLocked());
    EXPECT_EQ(found->unlock(), 0);
    EXPECT_EQ(mgr.firstDataLocked(), a);
    EXPECT_EQ(a->unlock(), 0);
    EXPECT_EQ(mgr.lastDataLocked(), b);
    EXPECT_EQ(b->unlock(), 0);

    // While another thread holds the object the look-up gives up after its 500 ms.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        a->lock(ZV_TIMEOUT_INFINITE);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        a->unlock();
    });
    // Without this wait the look-up could come before the holder's lock and succeed.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mgr.dataLocked(a->dataID()), nullptr);
    // The second frame is free, yet the look-up does not move on to it: it waits for the first
    // object and then gives up. Each of these two calls waits the full time, so together they take
    // about a second.
    EXPECT_EQ(mgr.firstDataLocked(), nullptr);
    // The holder loops until this is set, so it has to come before the join. The join in turn
    // comes before destroy, because the holder still uses the frame to unlock it.
    release = true;
    holder.join();
    a->destroy();
    b->destroy();
}

// One of the core's pixel devices, as far as the manager asks.
struct PixDev : zv::DevMpx, dmtest::IdleDevMpx {
    zv::IMpxPixCfg* pixCfg() override { return nullptr; }
    int defaultConfigFileNameString(zv::IString*) override { return 0; }
    zv::IDev* idev() override { return this; }
    uint32_t chipCount() override { return 2; }
    uint32_t width() override { return 512; }
    uint32_t height() override { return 256; }
    // A bit above the low 8 is set so that the test notices if the manager takes the whole number
    // as the frame type.
    uint32_t dataType() override { return 0x100 | ZV_FRAMETYPE_U32; }
    // Both entries are written whatever count holds on entry, so the caller's array needs room for
    // two.
    int supportedDataFormats(unsigned* formats, size_t* count) override
    {
        formats[0] = ZV_DATAFORMAT_FRAME;
        formats[1] = ZV_DATAFORMAT_MULTIFRAME;
        *count = 2;
        return 0;
    }
};

// A pixel device of some other library.
struct ForeignDev : dmtest::IdleDevMpx {
    // This class has the device interface but is not derived from zv::DevMpx, and that is the
    // difference the manager has to notice.
    int supportedDataFormats(unsigned* formats, size_t* count) override
    {
        formats[0] = ZV_DATAFORMAT_TPX3_PIXELS;
        *count = 1;
        return 0;
    }
};

TEST(DataMgrObjects, DeviceFramesAndTypes)
{
    zv::DataMgr mgr;
    PixDev dev;
    zv::IMpxFrame* frame = mgr.createDeviceFrame(&dev);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 512u);
    EXPECT_EQ(frame->height(), 256u);
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32); // the low 8 bits of the device's type
    EXPECT_TRUE(frame->isDeviceFrame());
    // The device derives from several classes, so its address is converted to the interface that
    // device() returns before the two are compared.
    EXPECT_EQ(frame->device(), static_cast<zv::IDev*>(&dev));
    zv::IBinaryMultiMpxFrame* multi = mgr.createDeviceBinaryMultiFrame(&dev);
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->device(), static_cast<zv::IDev*>(&dev));
    EXPECT_EQ(mgr.getDataCount(), 2u);

    FakeFileType frames("fk");
    ASSERT_EQ(mgr.registerFileType("fk", &frames), 0);
    zv::PtrList<zv::IFileType*> list;
    ASSERT_EQ(mgr.deviceSupportedFileTypesList(&dev, &list), 0);
    std::vector<uint32_t> ids;
    for (zv::IFileType* type : list.vect())
        ids.push_back(type->id());
    // The device supports frames and multi-frames, so types for either format are listed in
    // registration order. Types 6, 7, 12 and 9 take other formats and are absent, and the plug-in
    // type is included because it accepts frames.
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 4, 8, 10, 11, 13, frames.id()}));

    ForeignDev foreign;
    logcapture::clear();
    // Creating frames needs one of the core's own devices. Listing file types works for the
    // foreign one too, since that depends on the formats the device reports.
    EXPECT_EQ(mgr.createDeviceFrame(&foreign), nullptr);
    EXPECT_EQ(logcapture::last(), "Invalid device parameter");
    EXPECT_EQ(mgr.createDeviceBinaryMultiFrame(&foreign), nullptr);
    // The list still has the first device's types, so it is emptied to make the count below that
    // of the second call alone.
    list.clear();
    ASSERT_EQ(mgr.deviceSupportedFileTypesList(&foreign, &list), 0);
    // These are the three types for Timepix3 pixels: 6, 7 and 12.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.get(0)->id(), 6u);
    EXPECT_EQ(mgr.getDataCount(), 2u);
    frame->destroy();
    multi->destroy();
    // The type is a local object declared after the manager and so goes first at the end of the
    // scope. Taking it out leaves the manager without a pointer to it.
    mgr.unregisterFileType("fk", &frames);
}

TEST(DataMgrObjects, DeviceArgumentsMustBeCorePixelDevices)
{
    zv::DataMgr mgr;
    logcapture::clear();
    EXPECT_EQ(mgr.createDeviceFrame(nullptr), nullptr);
    EXPECT_EQ(logcapture::last(), "Invalid device parameter");
    logcapture::clear();
    EXPECT_EQ(mgr.createDeviceBinaryMultiFrame(nullptr), nullptr);
    EXPECT_EQ(logcapture::last(), "Invalid device parameter");
    zv::PtrList<zv::IFileType*> list;
    // Here a null device is reported by an error code, as there is no object to return, and the
    // list is left empty.
    EXPECT_EQ(mgr.deviceSupportedFileTypesList(nullptr, &list), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(mgr.getDataCount(), 0u);
}

TEST(DataMgrObjects, RemoveDataNeverDestroys)
{
    zv::DataMgr mgr;
    zv::IMpxFrame* frame = mgr.createFrame(2, 2, ZV_FRAMETYPE_I16);
    frame->lock(ZV_TIMEOUT_INFINITE);
    // Removal does not wait for the object's lock and does not release it. The frame stays usable
    // by whoever holds it.
    EXPECT_EQ(mgr.removeData(frame), 0);
    EXPECT_EQ(mgr.getDataCount(), 0u);
    EXPECT_TRUE(frame->isLocked());
    EXPECT_EQ(frame->width(), 2u);
    // Removing an object that is no longer registered succeeds, as does removing null, so callers
    // need not check first.
    EXPECT_EQ(mgr.removeData(frame), 0);
    EXPECT_EQ(mgr.removeData(nullptr), 0);
    frame->unlock();
    frame->destroy();
}

class DataMgrFiles : public ScratchTest {};

TEST_F(DataMgrFiles, SaveDataPicksTheTypeByName)
{
    zv::DataMgr mgr;
    FakeFileType fake("fk");
    ASSERT_EQ(mgr.registerFileType("fk", &fake), 0);
    zv::IMpxFrame* frame = mgr.createFrame(2, 2, ZV_FRAMETYPE_U32);

    logcapture::clear();
    // An unknown extension, one in the wrong case and a missing one all give the same error code;
    // the log tells the first apart.
    EXPECT_EQ(mgr.saveData(frame, path("x.unknown").c_str(), 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "File extension (unknown) does not exists.");
    EXPECT_EQ(mgr.saveData(frame, path("x.TXT").c_str(), 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(mgr.saveData(frame, path("noext").c_str(), 0), ZV_ERR_INVALID_ARG);

    // The flag value is arbitrary. It has to reach the type unchanged, together with the full
    // path.
    EXPECT_EQ(mgr.saveData(frame, path("x.fk").c_str(), 0x40), 0);
    EXPECT_EQ(fake.saved, frame);
    EXPECT_EQ(fake.savedPath, path("x.fk"));
    EXPECT_EQ(fake.savedFlags, 0x40u);

    // The frame hands registered types to the manager, by type or by the name.
    fake.saved = nullptr;
    EXPECT_EQ(frame->save(path("y.fk").c_str(), fake.id(), 0), 0);
    EXPECT_EQ(fake.savedPath, path("y.fk"));
    EXPECT_EQ(frame->save(path("z.fk").c_str(), ZV_FTYPE_AUTODETECT, 3), 0);
    EXPECT_EQ(fake.savedPath, path("z.fk"));
    EXPECT_EQ(fake.savedFlags, 3u);

    // A standard type saves through the object itself, by the name's type.
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    // Frames of 2 x 2 pixels at 4 bytes are 16 bytes each with no prefix, so 32 bytes hold the two
    // frames and the file has 13 + 32 = 45.
    ASSERT_EQ(multi->init(2, 2, DT_U32, 32, 0), 0);
    ASSERT_EQ(multi->setFrameCount(2), 0);
    EXPECT_EQ(mgr.saveData(multi, path("m.bmf").c_str(), 0), 0);
    EXPECT_EQ(dmtest::readBytes(path("m.bmf")).size(), 13u + 32u);
    EXPECT_EQ(mgr.fileTypeFromID(ZV_FTYPE_BINARY_MULTIFRAME)->saveData(multi, path("n.bmf").c_str(), 0), 0);
    logcapture::clear();
    // The name selects type 2, and it is the multi-frame itself that refuses to be saved as one.
    EXPECT_EQ(mgr.saveData(multi, path("m.txt").c_str(), 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Unsupported file type (2).");
    multi->destroy();
    frame->destroy();
    mgr.unregisterFileType("fk", &fake);
}

TEST_F(DataMgrFiles, RegisteredTypesLoadAndCount)
{
    zv::DataMgr mgr;
    FakeFileType frames("fk"), other("nf", false);
    ASSERT_EQ(mgr.registerFileType("fk", &frames), 0);
    ASSERT_EQ(mgr.registerFileType("nf", &other), 0);
    zv::IMpxFrame* frame = mgr.createFrame(1, 1, ZV_FRAMETYPE_I16);
    // Both types return the same frame, so a null result below comes from the manager's own check
    // and not from the type.
    frames.toLoad = frame;
    other.toLoad = frame;
    EXPECT_EQ(mgr.loadFrame("a.fk", 0), frame);
    // Loading as data does not ask whether the type takes frames, so this works where loadFrame
    // refuses.
    EXPECT_EQ(mgr.loadData("a.nf", 0), frame);
    EXPECT_EQ(mgr.loadFrame("a.nf", 0), nullptr); // the type takes no frames
    EXPECT_EQ(mgr.frameCountInFile("a.fk"), 9u);
    EXPECT_EQ(mgr.dataCountInFile("a.fk"), 7u);
    EXPECT_TRUE(mgr.isFrameFile("a.fk"));
    EXPECT_FALSE(mgr.isFrameFile("a.nf"));
    mgr.unregisterFileType("fk", nullptr);
    mgr.unregisterFileType("nf", nullptr);
    // Without its registration the extension is unknown, and a count for an unknown type is 0, not
    // an error.
    EXPECT_EQ(mgr.frameCountInFile("a.fk"), 0u);
    // The frame was returned twice but exists once, so it is destroyed once.
    frame->destroy();
}

TEST_F(DataMgrFiles, PixelObjectsAndNeighbourFormats)
{
    zv::DataMgr mgr;
    // No file is opened for these answers.
    EXPECT_TRUE(mgr.isDataFile("missing.zcts"));
    // A Timepix3 pixel file counts as one piece of data, even when it is missing.
    EXPECT_EQ(mgr.dataCountInFile("missing.t3pa"), 1u);
    EXPECT_EQ(mgr.frameCountInFile(path("missing.clog").c_str()), 0u);
    EXPECT_EQ(mgr.frameCountInFile(path("missing.zcts").c_str()), 0u);
    EXPECT_EQ(mgr.frameCountInFile(path("missing.plog").c_str()), 0u);
    EXPECT_EQ(mgr.frameCountInFile(path("missing.bmf").c_str()), 0u);
    EXPECT_EQ(mgr.loadFrame(path("missing.zcts").c_str(), 0), nullptr);
    EXPECT_EQ(mgr.loadFrame(path("missing.plog").c_str(), 0), nullptr);
    EXPECT_EQ(mgr.loadFrame(path("missing.clog").c_str(), 0), nullptr);
    EXPECT_EQ(mgr.loadFrame(path("missing.bmf").c_str(), 0), nullptr);
    EXPECT_EQ(mgr.loadFrame(path("missing.zrd").c_str(), 0), nullptr);
    // None of the failed loads may leave a half-made object in the registry.
    EXPECT_EQ(mgr.getDataCount(), 0u);

    // A Timepix3 pixel file that is not there gives no object (it once gave an empty one).
    EXPECT_EQ(mgr.loadData(path("missing.t3p").c_str(), 0), nullptr);
    EXPECT_EQ(mgr.getDataCount(), 0u);
}

// The events of a pixel file, as the acquisition wrote them, read back through the data
// manager: every field of every row, the registered object, the preview, and the files that
// cannot be loaded.
TEST_F(DataMgrFiles, Tpx3PixelFilesLoadTheirRows)
{
    zv::DataMgr mgr;
    // Rows written by the core's own writer (a header, then a numbered row per event), with
    // the extremes of every field.
    std::vector<zv::_RawTpx3Pixel> events(5);
    // The values sit on the limits: 1023 for ToT and 31 for FToA are the largest accepted, as the
    // refused files below show with 1024 and 32. ToA uses all 64 bits, and the third index is 3 *
    // 65536 + 257 = 196865.
    const uint64_t fields[5][5] = {// index, toa, tot, ftoa, overflow
                                   {0, 0, 0, 0, 0},
                                   {65535, 1, 1023, 31, 1},
                                   {3 * 65536 + 257, 123456789012345ull, 17, 9, 0},
                                   {0xFFFFFF, ~0ull, 512, 16, 1},
                                   {300, 40, 5, 3, 0}};
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].index = fields[i][0];
        events[i].toa = fields[i][1];
        events[i].tot = fields[i][2];
        events[i].ftoa = fields[i][3];
        events[i].overflow = fields[i][4];
    }
    // The first column is the row number, which is not part of an event; the other five follow the
    // order of the table above.
    const std::string text = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n"
                             "0\t0\t0\t0\t0\t0\n"
                             "1\t65535\t1\t1023\t31\t1\n"
                             "2\t196865\t123456789012345\t17\t9\t0\n"
                             "3\t16777215\t18446744073709551615\t512\t16\t1\n"
                             "4\t300\t40\t5\t3\t0\n";
    // Binary mode keeps the line ends as they are, so the later comparison of whole files is
    // exact.
    std::ofstream(path("run.t3pa"), std::ios::binary) << text;
    {
        // The same events in the binary form, packed by the core's writer.
        FILE* f = std::fopen(path("run.t3p").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(tpx3::writeT3pRecords(f, events.data(), events.size()), 0);
        // Closing writes out what is still buffered. The file has to be complete before it is
        // loaded.
        std::fclose(f);
    }
    for (const char* name : {"run.t3pa", "run.t3p"}) {
        SCOPED_TRACE(name);
        zv::IData* data = mgr.loadData(path(name).c_str(), 0);
        ASSERT_NE(data, nullptr) << logcapture::last();
        ASSERT_EQ(data->dataFormat(), uint32_t(ZV_DATAFORMAT_TPX3_PIXELS));
        EXPECT_EQ(mgr.getData(data->dataID()), data);
        // The cast relies on the format check just before it: that is what says the object has the
        // pixel interface.
        auto* pixels = static_cast<zv::ITpx3Pixels*>(data);
        ASSERT_EQ(pixels->pixelCount(), 5u);
        EXPECT_EQ(pixels->totalPixelCount(), 5u);
        // The pixel object also offers one frame, the preview of its events.
        EXPECT_EQ(data->frameCount(), 1u);
        std::vector<zv::_RawTpx3Pixel> back(5);
        ASSERT_EQ(pixels->rawPixels(back.data(), back.size()), 0);
        for (size_t i = 0; i < back.size(); ++i) {
            SCOPED_TRACE(i);
            // The fields are widened to the table's type so that both sides compare as the same
            // unsigned number.
            EXPECT_EQ(uint64_t(back[i].index), fields[i][0]);
            EXPECT_EQ(uint64_t(back[i].toa), fields[i][1]);
            EXPECT_EQ(uint64_t(back[i].tot), fields[i][2]);
            EXPECT_EQ(uint64_t(back[i].ftoa), fields[i][3]);
            EXPECT_EQ(uint64_t(back[i].overflow), fields[i][4]);
        }
        // Saved again under a new name, the text form is the file the run wrote.
        const std::string copy = path(std::string("copy_") + name + ".t3pa");
        ASSERT_EQ(data->save(copy.c_str(), 0, 0), 0);
        EXPECT_EQ(dmtest::readText(copy), text);
        // After this the manager no longer knows the object, but it is still alive and has to be
        // destroyed.
        mgr.removeData(data);
        data->destroy();
    }

    // What cannot be loaded gives no object (the messages are checked with the object).
    const std::string header = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    // The second row has 4 of the 6 columns. The good row before it does not save the load: the
    // whole file is refused. The next file has a ToT of 1024, one too many.
    std::ofstream(path("bad.t3pa"), std::ios::binary) << header << "0\t1\t2\t3\t4\t0\n1\t1\t2\t3\n";
    std::ofstream(path("tot.t3pa"), std::ios::binary) << header << "0\t1\t2\t1024\t4\t0\n";
    // This is a single 16-byte record of zeros except for byte 13, which is 32 and so one above
    // the largest FToA.
    std::ofstream(path("ftoa.t3p"), std::ios::binary) << std::string(13, '\0') << '\x20' << std::string(2, '\0');
    for (const char* name : {"bad.t3pa", "tot.t3pa", "ftoa.t3p"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mgr.loadData(path(name).c_str(), 0), nullptr);
    }
    EXPECT_EQ(mgr.getDataCount(), 0u);
}

// The core object creates its manager at start-up and frees it with the others. The core is
// one static object per process, so this runs in a child process.
TEST_F(DataMgrFiles, CoreOwnsTheManager)
{
    // The application data go to the scratch directory, and the two library lists name a file that
    // is not there, so no plug-in adds to the file types. The statistics switch is what makes the
    // log line below appear.
    std::ofstream(path("zarvo.ini")) << "[Settings]\nAppDataDir = " << dir
                                     << "\nSplash = false\nLogFrameStats = true\n[Hwlibs]\nHwlibs = none.so\n"
                                        "[Plugins]\nPlugins = none.so\n";
    const std::string ini = path("zarvo.ini");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failed check sets its own bit, so the exit status can name several at once: 6 means
        // that both the table size and the log line were wrong. The values 64 and 65 mean that the
        // core did not start or had no manager.
        int failed = 0;
        if (zv::zvCore.dataMgr() != nullptr)
            failed |= 1;
        // The argument array holds pointers into these strings, so they must neither change nor go
        // away while it is in use.
        std::vector<std::string> texts = {"zarvo", "-i", ini};
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(text.data());
        if (zv::zvCore.initialize(3, argv.data()) != 0)
            _exit(64);
        zv::IDataMgr* mgr = zv::zvCore.dataMgr();
        if (!mgr)
            _exit(65);
        zv::PtrList<zv::IFileType*> types;
        mgr->fileTypesList(&types);
        if (types.size() != 11)
            failed |= 2;
        logcapture::clear();
        zv::IMpxFrame* frame = mgr->createFrame(1, 2, ZV_FRAMETYPE_I16);
        // The line shows two things: the setting from the file has reached the manager, and this
        // frame is the first object, with identifier 1000.
        if (!frame || !logcapture::has("CreateFrame(1 x 2, type=2, id=1000): DataCount=1"))
            failed |= 4;
        if (frame)
            frame->destroy();
        // The manager is checked after both steps, exit and then freeManagers, and its pointer has
        // to be null again by then.
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
        if (zv::zvCore.dataMgr() != nullptr)
            failed |= 8;
        // The child leaves with _exit so that it does not run the exit handlers and buffered
        // output it inherited from the test program.
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this is checked before the bits are read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
