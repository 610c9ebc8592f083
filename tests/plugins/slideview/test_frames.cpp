/*
 * Checks the viewer's frame lists and the loaders behind them against files written to temporary
 * directories. A list model takes a file name and gives an id per frame, a number for a plain
 * frame file and a group path for HDF5. That id goes to a loader factory, and the loader fetches
 * the frame through the core's data manager, on a detached thread where the test wants a frame
 * back. For HDF5 a recording file type stands behind the data manager and notes which path and
 * index were asked for. It is shared by the process, and the core must be running first.
 */
#include "framesmodel.h"
#include "guitest.h"
#include "hdf.h"
#include "slideviewhost.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTreeView>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

namespace {

using slideviewtest::core;

// A frame file type for the extension "h5" that only records what it is asked to load and
// answers with a fresh empty frame.
class RecordingH5Type : public zv::IFileType
{
public:
    bool isDataSupported(zv::IData*) const override { return true; }
    bool isDataFormatSupported(uint32_t format) const override { return format == ZV_DATAFORMAT_FRAME; }
    bool isMultiDataInSingleFileSupported() const override { return true; }
    uint32_t dataCountInFile(const char*) const override { return 0; }
    uint32_t frameCountInFile(const char*) const override { return 0; }
    int32_t saveData(zv::IData*, const char*, uint32_t) override { return -1; }
    // Called on the loader's thread, hence the lock. The path and index are noted exactly as they
    // arrive, and the answer does not depend on them, so a frame that is not in the file still
    // "loads". The caller has to destroy the frame.
    zv::IData* loadData(const char* path, uint32_t index) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked.emplace_back(path, index);
        return core()->dataMgr()->createFrame(2, 2, ZV_FRAMETYPE_I16);
    }
    uint32_t id() const override { return mId; }
    const char* name() const override { return "Test HDF5 frames"; }
    const char* extension() const override { return "h5"; }
    zv::IParamMgr* parameters() const override { return nullptr; }
    void setID(uint32_t id) override { mId = id; }

    // Guards asked, which the loader's thread fills and the test's thread clears and reads.
    std::mutex mutex;
    // Path and index of each loadData call, in call order.
    std::vector<std::pair<std::string, uint32_t>> asked;
    uint32_t mId = 0;
};

// Registers the recorder on the first call and returns the same object afterwards. The data
// manager keeps working with that pointer, so the object is not deleted here. Calls recorded by
// earlier users stay in it until a test clears them.
RecordingH5Type& h5Type()
{
    static RecordingH5Type* type = [] {
        auto* t = new RecordingH5Type;
        core()->dataMgr()->registerFileType("h5", t);
        return t;
    }();
    return *type;
}

// Writes a 2 x 2 frame group: four values under Data, then Width and Height. Without Height the
// group must not count as a frame. The ASSERT macros leave only this helper on failure, not the
// calling test.
void writeFrameGroup(HDF& hdf, const std::string& group, bool withHeight)
{
    const double values[4] = {1, 2, 3, 4};
    ASSERT_EQ(hdf.setDoubleBuff(group + "/Data", values, 4), 0);
    ASSERT_EQ(hdf.setU32(group + "/Width", 2), 0);
    if (withHeight)
        ASSERT_EQ(hdf.setU32(group + "/Height", 2), 0);
}

// Runs the loader on a detached thread as the viewer does; true when it finished in time and
// its thread has let go of it (the caller deletes it next, as the viewer does only then).
bool runDetached(Slideview::FrameLoader* loader)
{
    // Set on the loader's thread and polled on this one, so it has to be atomic.
    std::atomic<bool> done{false};
    // The direct connection runs the lambda on the emitting thread, so setting the flag does not
    // depend on this thread's event loop.
    QObject::connect(loader, &Slideview::FrameLoader::finished, loader, [&] { done = true; }, Qt::DirectConnection);
    if (ThreadWrapper::start(&Slideview::FrameLoader::invoke, loader) != 0)
        return false;
    // The signal comes while invoke is still running on the other thread. Waiting for hasReturned
    // as well keeps the caller from deleting a loader whose method has not ended.
    return guitest::waitFor([&] { return done.load() && loader->hasReturned(); }, 10000);
}

// Accepts null, so a test can call it after an EXPECT on the frame has failed.
void release(zv::IMpxFrame* frame)
{
    if (frame)
        frame->destroy();
}

} // namespace

// Covers the numbered list of a multi-frame file: labels count from 1, ids from 0, and each id
// leads back to its row.
TEST(FrameLists, FramesOfAFrameFile)
{
    ASSERT_NE(core(), nullptr);
    QTemporaryDir dir;
    const QString path = dir.filePath("three.zmf");
    zv::IDataMgr* mgr = core()->dataMgr();
    // Each save to the same path adds a frame instead of replacing the file, which gives the three
    // rows expected below.
    for (int i = 0; i < 3; ++i) {
        zv::IMpxFrame* frame = mgr->createFrame(4, 4, ZV_FRAMETYPE_I16);
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->save(path.toUtf8().constData(), ZV_FTYPE_MULTI_FRAME, 0), 0);
        frame->destroy();
    }
    Slideview::DefaultFramesModel model(core());
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    model.setFileName(path);
    ASSERT_EQ(model.rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = model.index(row, 0);
        EXPECT_EQ(model.data(index).toString(), QString("Frame_%1").arg(row + 1));
        EXPECT_EQ(model.data(index, Qt::UserRole + 1).toInt(), 1);
        const QVariant id = model.data(index, Qt::UserRole + 2);
        // The id must be an unsigned number, not text or a signed int: row 0 is labelled "Frame_1"
        // and has the id 0u.
        EXPECT_EQ(id.typeId(), QMetaType::UInt);
        EXPECT_EQ(id.toUInt(), unsigned(row));
        EXPECT_FALSE(model.data(index, Qt::DecorationRole).isNull());
        EXPECT_EQ(model.headerData(row, Qt::Vertical).toInt(), row + 1);
        EXPECT_EQ(model.index(id).row(), row);
    }
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Frame");
    EXPECT_EQ(model.columnCount(), 1);
    EXPECT_EQ(model.firstFrame(), QVariant(0));
    EXPECT_FALSE(model.parent(model.index(1, 0)).isValid());
    // Setting the same name again must not rebuild the list, so the reset count stays at 1.
    model.setFileName(path);
    EXPECT_EQ(resets, 1);

    // The loader reads the frame on its own thread.
    std::unique_ptr<Slideview::FrameLoader> loader(Slideview::DefaultLoader::create(mgr, path, QVariant(2u)));
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(runDetached(loader.get()));
    ASSERT_NE(loader->mFrame, nullptr);
    EXPECT_EQ(loader->mFrame->width(), 4u);
    // The loader's result is destroyed by the test, once the loader's thread has ended.
    release(loader->mFrame);

    // Ids of the wrong kind and files the data manager does not know give no loader.
    EXPECT_EQ(Slideview::DefaultLoader::create(mgr, path, QVariant("second")), nullptr);
    EXPECT_EQ(Slideview::DefaultLoader::create(mgr, path, QVariant(QRect(0, 0, 1, 1))), nullptr);
    EXPECT_EQ(Slideview::DefaultLoader::create(mgr, dir.filePath("none.xyz"), QVariant(0)), nullptr);
    Slideview::DefaultFramesModel unknown(core());
    unknown.setFileName(dir.filePath("none.xyz"));
    EXPECT_EQ(unknown.rowCount(), 0);
    EXPECT_FALSE(unknown.firstFrame().isValid());
}

// Covers the HDF5 tree, the ids it gives and how a loader turns such an id into a request to the
// data manager.
TEST(FrameLists, FrameGroupsOfAnHdf5File)
{
    ASSERT_NE(core(), nullptr);
    // Called for its side effect: the "h5" extension must be registered before a loader is created
    // for the file.
    h5Type();
    QTemporaryDir dir;
    const QString path = dir.filePath("run.h5");
    {
        // The block ends the writer's life before the model opens the same file.
        HDF hdf;
        ASSERT_EQ(hdf.open(path.toStdString(), HDF::OVERWRITE, 0), 0);
        writeFrameGroup(hdf, "/Frame_0", true);
        writeFrameGroup(hdf, "/scan/Frame_1", true);
        writeFrameGroup(hdf, "/scan/Frame_2", true);
        // Named like a frame but without Height, so it must be listed as a plain group.
        writeFrameGroup(hdf, "/Frame_9", false);
        ASSERT_EQ(hdf.setDouble("/notes", 1.5), 0);
        // Creates the groups "a:b" and Frame_3 on the way. The colon matters because the loader
        // puts one between the file and the group, and the list must show such a name unchanged.
        ASSERT_EQ(hdf.setString("/a:b/Frame_3/Data", "x"), 0);
        ASSERT_EQ(hdf.commit(), 0);
    }
    Slideview::HDF5FramesModel model(core());
    model.setFileName(path);
    ASSERT_EQ(model.rowCount(), 1);
    const QModelIndex root = model.index(0, 0);
    EXPECT_EQ(model.data(root).toString(), "/");
    EXPECT_EQ(model.data(root, Qt::UserRole + 3).toString(), "/");
    // Groups first in name order, then the frame groups; the dataset is left out.
    ASSERT_EQ(model.rowCount(root), 4);
    // Capital letters sort before small ones, so "Frame_9" comes ahead of "a:b".
    const char* names[] = {"Frame_9", "a:b", "scan", "Frame_0"};
    const int isFrame[] = {0, 0, 0, 1};
    for (int row = 0; row < 4; ++row) {
        const QModelIndex child = model.index(row, 0, root);
        EXPECT_EQ(model.data(child).toString(), names[row]);
        EXPECT_EQ(model.data(child, Qt::UserRole + 1).toInt(), isFrame[row]) << names[row];
        EXPECT_EQ(model.parent(child), root);
    }
    const QModelIndex frame0 = model.index(3, 0, root);
    EXPECT_EQ(model.data(frame0, Qt::UserRole + 2).toString(), "/Frame_0");
    // For a frame this role holds the parent group without its leading slash: "" for "/Frame_0"
    // and "scan" for "/scan/Frame_2". For a group it holds the group's own full path, such as
    // "/scan".
    EXPECT_EQ(model.data(frame0, Qt::UserRole + 3).toString(), "");
    const QModelIndex scan = model.index(2, 0, root);
    EXPECT_EQ(model.data(scan, Qt::UserRole + 3).toString(), "/scan");
    EXPECT_FALSE(model.data(scan, Qt::UserRole + 2).isValid());
    ASSERT_EQ(model.rowCount(scan), 2);
    const QModelIndex frame2 = model.index(1, 0, scan);
    EXPECT_EQ(model.data(frame2, Qt::UserRole + 2).toString(), "/scan/Frame_2");
    EXPECT_EQ(model.data(frame2, Qt::UserRole + 3).toString(), "scan");
    EXPECT_EQ(model.parent(frame2), scan);
    // The scan group stands above Frame_0 in the rows, yet the frame directly under the root is
    // the first one.
    EXPECT_EQ(model.firstFrame().toString(), "/Frame_0");
    EXPECT_EQ(model.index(QVariant("/scan/Frame_2")), frame2);
    EXPECT_FALSE(model.index(QVariant("/scan/Frame_5")).isValid());
    // The group without Height is walked like any group: it has no groups of its own.
    EXPECT_EQ(model.rowCount(model.index(0, 0, root)), 0);

    // The loader asks the data manager for the file, or the file and the group, by number.
    zv::IDataMgr* mgr = core()->dataMgr();
    RecordingH5Type& type = h5Type();
    {
        std::lock_guard<std::mutex> lock(type.mutex);
        type.asked.clear();
    }
    // Neither frame exists in the file. Only the translation is tested: "/Frame_12" becomes the
    // file and 12, "/scan/Frame_7" becomes the file with ":scan" and 7.
    for (const char* id : {"/Frame_12", "/scan/Frame_7"}) {
        std::unique_ptr<Slideview::FrameLoader> loader(Slideview::HDF5Loader::create(mgr, path, QVariant(id)));
        ASSERT_NE(loader, nullptr);
        ASSERT_TRUE(runDetached(loader.get()));
        EXPECT_NE(loader->mFrame, nullptr);
        release(loader->mFrame);
    }
    // No leading slash, no text, a last part that is not a frame name, and a number beyond 32
    // bits. The factory still gives a loader for these, and it is loadFrame that answers null.
    for (const char* id : {"Frame_12", "", "/scan/Data", "/scan/Frame_99999999999"}) {
        std::unique_ptr<Slideview::FrameLoader> loader(Slideview::HDF5Loader::create(mgr, path, QVariant(id)));
        ASSERT_NE(loader, nullptr);
        EXPECT_EQ(loader->loadFrame(), nullptr) << id;
    }
    {
        std::lock_guard<std::mutex> lock(type.mutex);
        const std::string file = path.toStdString();
        // Exactly two requests: the four refused ids never reached the data manager.
        ASSERT_EQ(type.asked.size(), 2u);
        EXPECT_EQ(type.asked[0], std::make_pair(file, 12u));
        EXPECT_EQ(type.asked[1], std::make_pair(file + ":scan", 7u));
    }
    EXPECT_EQ(Slideview::HDF5Loader::create(mgr, path, QVariant(QRect(0, 0, 1, 1))), nullptr);
    EXPECT_EQ(Slideview::HDF5Loader::create(mgr, dir.filePath("run.xyz"), QVariant("/Frame_1")), nullptr);
}

// Listing must only read: a missing file may not be created by opening it, and unreadable content
// gives an empty list without even a root row.
TEST(FrameLists, MissingOrBrokenHdf5FilesListNothingAndCreateNothing)
{
    ASSERT_NE(core(), nullptr);
    QTemporaryDir dir;
    const QString missing = dir.filePath("missing.h5");
    Slideview::HDF5FramesModel model(core());
    model.setFileName(missing);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.index(0, 0).isValid());
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_FALSE(model.firstFrame().isValid());

    const QString garbage = dir.filePath("garbage.h5");
    QFile f(garbage);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not an HDF5 file at all");
    f.close();
    model.setFileName(garbage);
    EXPECT_EQ(model.rowCount(), 0);

    // Deep nesting and wrongly typed members: listed as groups, never read.
    const QString deep = dir.filePath("deep.h5");
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(deep.toStdString(), HDF::OVERWRITE, 0), 0);
        std::string group;
        // One hundred nested groups, with Frame_1 as one more level below them.
        for (int i = 0; i < 100; ++i)
            group += "/g";
        ASSERT_EQ(hdf.setString(group + "/Frame_1/Data", "text"), 0);
        ASSERT_EQ(hdf.setString(group + "/Frame_1/Width", "wide"), 0);
        ASSERT_EQ(hdf.setString(group + "/Frame_1/Height", "high"), 0);
        ASSERT_EQ(hdf.commit(), 0);
    }
    model.setFileName(deep);
    ASSERT_EQ(model.rowCount(), 1);
    QModelIndex at = model.index(0, 0);
    int depth = 0;
    // Follows the first child down from the root and counts the steps. The walk has to stop at the
    // model's depth limit, before the file's own nesting ends.
    while (model.rowCount(at) > 0) {
        at = model.index(0, 0, at);
        ++depth;
    }
    EXPECT_EQ(depth, Slideview::HDF5FramesModel::kMaxDepth);
}

// The dialog returns the group text of the selected row: the full path for a group, but for a
// frame its parent without the leading slash.
TEST(FrameLists, Hdf5SelectDialogGivesTheGroupPath)
{
    ASSERT_NE(core(), nullptr);
    QTemporaryDir dir;
    const QString path = dir.filePath("pick.h5");
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(path.toStdString(), HDF::OVERWRITE, 0), 0);
        writeFrameGroup(hdf, "/scan/Frame_1", true);
        ASSERT_EQ(hdf.commit(), 0);
    }
    Slideview::HDF5SelectDialog dialog(core(), path);
    EXPECT_EQ(dialog.objectName(), "Slideview__HDF5SelectDialog");
    EXPECT_EQ(dialog.windowTitle(), "Dialog");
    auto* tree = dialog.findChild<QTreeView*>("tvFrames");
    ASSERT_NE(tree, nullptr);
    // With nothing selected yet the path is empty, which differs from the "/" of the root.
    EXPECT_EQ(dialog.selectedPath(), "");
    const QModelIndex root = dialog.mModel->index(0, 0);
    const QModelIndex scan = dialog.mModel->index(0, 0, root);
    tree->setCurrentIndex(scan);
    EXPECT_EQ(dialog.selectedPath(), "/scan");
    tree->setCurrentIndex(dialog.mModel->index(0, 0, scan));
    EXPECT_EQ(dialog.selectedPath(), "scan");
    tree->setCurrentIndex(root);
    EXPECT_EQ(dialog.selectedPath(), "/");

    const QString missing = dir.filePath("nothing.h5");
    Slideview::HDF5SelectDialog empty(core(), missing);
    EXPECT_EQ(empty.mModel->rowCount(), 0);
    EXPECT_FALSE(QFile::exists(missing));
}
