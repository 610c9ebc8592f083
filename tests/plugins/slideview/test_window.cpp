// The viewer window as the plug-in that the core loaded from "zarvo.ini" opens it from the
// core's menu, driven through its widgets (found by object name) and its slots.
#include "guitest.h"
#include "mainwindow.h"
#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "slideviewhost.h"
#include "t3fixtures.h"
#include "t3parows.h"
#include "../common/t3pafixtures.h"
#include "../common/screenfit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QSlider>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <thread>

#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IMenuItem.h"
#include "zv/IZvPlugin.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"

using namespace t3fix;
using slideviewtest::core;

namespace {

// A frame file type whose loads take a set time and whose saves fail with a set code.
class SlowType : public zv::IFileType
{
public:
    bool isDataSupported(zv::IData*) const override { return true; }
    bool isDataFormatSupported(uint32_t format) const override { return format == ZV_DATAFORMAT_FRAME; }
    bool isMultiDataInSingleFileSupported() const override { return false; }
    uint32_t dataCountInFile(const char*) const override { return 1; }
    uint32_t frameCountInFile(const char*) const override { return 1; }
    int32_t saveData(zv::IData*, const char*, uint32_t) override { return saveResult.load(); }
    zv::IData* loadData(const char*, uint32_t) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        zv::IMpxFrame* frame = core()->dataMgr()->createFrame(4, 4, ZV_FRAMETYPE_I16);
        loads++;
        return frame;
    }
    uint32_t id() const override { return mId; }
    const char* name() const override { return "Slow test frames"; }
    const char* extension() const override { return "slowf"; }
    zv::IParamMgr* parameters() const override { return nullptr; }
    void setID(uint32_t id) override { mId = id; }

    std::atomic<int> delayMs{0};
    std::atomic<int> loads{0};
    std::atomic<int> saveResult{-1005};
    uint32_t mId = 0;
};

SlowType& slowType()
{
    static SlowType* type = [] {
        auto* t = new SlowType;
        core()->dataMgr()->registerFileType("slowf", t);
        return t;
    }();
    return *type;
}

zv::IMenuItem* menuEntry(const char* name)
{
    zv::IMenuItem* root = core()->zarvoMenu();
    if (!root)
        return nullptr;
    zv::PtrList<const zv::IMenuItem*> items;
    root->children(&items);
    for (const zv::IMenuItem* item : items.vect())
        if (item && std::string(item->name()) == name)
            return const_cast<zv::IMenuItem*>(item);
    return nullptr;
}

QWidget* findWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "Slideview__MainWindow")
            return w;
    return nullptr;
}

// The window, opened from the menu. Its members are read through the class it is made of.
Slideview::MainWindow* viewer()
{
    slowType();
    if (zv::IMenuItem* item = menuEntry("Frame Viewer"))
        item->callFunc();
    return static_cast<Slideview::MainWindow*>(findWindow());
}

template <typename T>
T* child(QWidget* w, const char* name)
{
    return w->findChild<T*>(name);
}

QAction* action(QWidget* w, const char* name)
{
    return w->findChild<QAction*>(name);
}

QString statusText(QWidget* w)
{
    return static_cast<Slideview::MainWindow*>(w)->statusLabel->text();
}

bool idle(Slideview::MainWindow* w, int timeoutMs = 15000)
{
    return guitest::waitFor([&] { return !w->isBusy(); }, timeoutMs);
}

void drop(QWidget* w, const QStringList& paths)
{
    auto* panel = static_cast<QMpxFramePanel*>(child<QWidget>(w, "mfpFrame"));
    ASSERT_NE(panel, nullptr);
    QMetaObject::invokeMethod(panel->mFrame, "dropFiles", Q_ARG(QList<QString>, paths));
}

// The matrix the panel shows.
std::vector<double> shown(QWidget* w)
{
    auto* panel = static_cast<QMpxFramePanel*>(child<QWidget>(w, "mfpFrame"));
    QMpxImage* image = panel->mFrame->image;
    if (!image->data)
        return {};
    return std::vector<double>(image->data.get(), image->data.get() + size_t(image->dataWidth) * image->dataHeight);
}

QStringList rows(QAbstractItemView* view)
{
    QStringList out;
    if (!view->model())
        return out;
    for (int r = 0; r < view->model()->rowCount(); ++r)
        out << view->model()->index(r, 0).data().toString();
    return out;
}

QStringList tabs(QWidget* selector)
{
    QStringList out;
    if (auto* bar = selector->findChild<QTabBar*>())
        for (int i = 0; i < bar->count(); ++i)
            out << bar->tabText(i);
    return out;
}

// Answers the next file dialog with path (or cancels it for an empty path).
guitest::ScriptedUser::Step chooseFile(const QString& path)
{
    return [path](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        edit->setText(path);
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    };
}

struct Box {
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

guitest::ScriptedUser::Step answerBox(Box& seen, QMessageBox::StandardButton button)
{
    return [&seen, button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
        seen.text = box->text();
        seen.icon = box->icon();
        box->button(button)->click();
    };
}

void runScript(guitest::ScriptedUser& user, const std::function<void()>& act)
{
    act();
    EXPECT_TRUE(guitest::waitFor([&] { return user.finished() || user.failed(); }, 15000));
    EXPECT_FALSE(user.failed());
}

void saveFrameFile(const QString& path, uint8_t fileType, int value)
{
    zv::IMpxFrame* frame = core()->dataMgr()->createFrame(4, 4, ZV_FRAMETYPE_DOUBLE);
    ASSERT_NE(frame, nullptr);
    frame->fillWithValue(value);
    ASSERT_EQ(frame->save(path.toUtf8().constData(), fileType, 0), 0);
    frame->destroy();
}

} // namespace

TEST(ViewerWindow, OpensFromTheMenuInItsInitialState)
{
    ASSERT_NE(core(), nullptr);
    zv::IPlugin* plugin = core()->plugin("slideview");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->description(), "Frame Viewer");
    EXPECT_EQ(plugin->privateInterface(), nullptr);
    Slideview::MainWindow* w = viewer();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Zarvo Frame Viewer");
    for (const char* name : {"tvFolders", "lvFiles", "tvFrames", "tblMetaData", "mfpFrame", "wgtSubframeSelector",
                             "wgtParamsSelector", "lblFolders", "lblFiles", "lblFrames", "lblFrame", "lblMetaData"})
        EXPECT_NE(child<QWidget>(w, name), nullptr) << name;
    EXPECT_EQ(action(w, "actionSaveAs")->text(), QString::fromUtf8("&Save as\u2026"));
    EXPECT_EQ(action(w, "actionConvertToT3PA")->text(), QString::fromUtf8("Convert to T3PA\u2026"));
    EXPECT_EQ(child<QLabel>(w, "lblFrames")->text(), "Frames in file");
    // Another call of the menu item keeps the one window.
    EXPECT_EQ(viewer(), w);
    EXPECT_EQ(QApplication::topLevelWidgets().count(findWindow()), 1);

    // Frames of a standard file listed; a file of no type filtered out.
    QTemporaryDir dir;
    saveFrameFile(dir.filePath("a.txt"), ZV_FTYPE_ASCII_FRAME, 1);
    ASSERT_TRUE(writeFile(dir.filePath("b.xyz"), "x"));
    drop(w, {dir.path()});
    EXPECT_EQ(rows(child<QListView>(w, "lvFiles")), QStringList{"a.txt"});
    EXPECT_FALSE(action(w, "actionSaveAs")->isEnabled() && w->currentFrame == nullptr);
}

TEST(ViewerWindow, DropsOfAFileAFolderAndSeveralPaths)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(idle(w));
    QTemporaryDir dir;
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    saveFrameFile(folder + "/one.txt", ZV_FTYPE_ASCII_FRAME, 3);
    saveFrameFile(folder + "/two.zmf", ZV_FTYPE_MULTI_FRAME, 5);
    saveFrameFile(folder + "/two.zmf", ZV_FTYPE_MULTI_FRAME, 6);

    // One file: its folder in the tree, the file in the list, its first frame shown.
    // (The tree is read at once: its folder model is refreshed in the background and may
    // move the highlighted row when other folders of /tmp come and go.)
    auto* folders = child<QTreeView>(w, "tvFolders");
    auto* files = child<QListView>(w, "lvFiles");
    auto* frames = child<QTreeView>(w, "tvFrames");
    drop(w, {dir.path() + "/./two.zmf"});
    EXPECT_EQ(folders->currentIndex().data(QFileSystemModel::FilePathRole).toString(), folder);
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(w->currentDirectory, folder);
    EXPECT_EQ(files->currentIndex().data(Qt::UserRole + 2).toString(), folder + "/two.zmf");
    EXPECT_EQ(rows(frames), (QStringList{"Frame_1", "Frame_2"}));
    EXPECT_EQ(frames->currentIndex().row(), 0);
    ASSERT_EQ(shown(w).size(), 16u);
    EXPECT_EQ(shown(w)[0], 5);
    EXPECT_TRUE(action(w, "actionSaveAs")->isEnabled());
    EXPECT_TRUE(child<QWidget>(w, "tblMetaData")->isEnabled());
    EXPECT_FALSE(action(w, "actionConvertToT3PA")->isEnabled());
    EXPECT_FALSE(child<QWidget>(w, "wgtParamsSelector")->isVisibleTo(w));
    EXPECT_EQ(statusText(w), folder + "/two.zmf");

    // The second frame from the list.
    frames->setCurrentIndex(frames->model()->index(1, 0));
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(shown(w)[0], 6);

    // One folder: only the folder changes.
    QTemporaryDir other;
    saveFrameFile(other.filePath("x.txt"), ZV_FTYPE_ASCII_FRAME, 9);
    drop(w, {other.path()});
    EXPECT_EQ(rows(files), QStringList{"x.txt"});
    EXPECT_EQ(w->currentFile, folder + "/two.zmf");
    EXPECT_EQ(shown(w)[0], 6);

    // Several paths: the list shows the frame files among them, no folder is selected.
    drop(w, {folder + "/one.txt", other.filePath("x.txt"), other.filePath("missing.txt")});
    EXPECT_EQ(files->model()->rowCount(), 2);
    EXPECT_FALSE(folders->currentIndex().isValid());
    EXPECT_TRUE(w->currentDirectory.isEmpty());
    EXPECT_EQ(w->currentFile, folder + "/two.zmf");

    // A path that is neither: nothing.
    drop(w, {folder + "/none"});
    EXPECT_EQ(files->model()->rowCount(), 2);

    // A file without frames clears the shown frame.
    ASSERT_TRUE(writeFile(folder + "/bad.txt", "not a frame"));
    drop(w, {folder + "/bad.txt"});
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(w->currentFrame, nullptr);
    EXPECT_EQ(shown(w).size(), 65536u);
    EXPECT_FALSE(action(w, "actionSaveAs")->isEnabled());
    EXPECT_FALSE(child<QWidget>(w, "tblMetaData")->isEnabled());
}

TEST(ViewerWindow, Timepix3SlicesFollowTheListAndTheSelector)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_TRUE(idle(w));
    QTemporaryDir dir;
    std::vector<t3fix::Event> events;
    for (uint32_t k = 0; k < 200; ++k)
        events.push_back({k % 20 * 257, 1000 + k, 0, 0, uint16_t(k % 20 + 1)});
    ASSERT_TRUE(writeFile(dir.filePath("run.t3p"), t3pRecords(events)));
    drop(w, {dir.filePath("run.t3p")});
    ASSERT_TRUE(idle(w));
    auto* selector = child<QWidget>(w, "wgtParamsSelector");
    EXPECT_TRUE(selector->isVisibleTo(w));
    EXPECT_TRUE(selector->isEnabled());
    EXPECT_EQ(rows(child<QTreeView>(w, "tvFrames")), QStringList{"Start of file"});
    EXPECT_TRUE(action(w, "actionConvertToT3PA")->isEnabled());
    std::vector<double> v = shown(w);
    ASSERT_EQ(v.size(), 65536u);
    EXPECT_EQ(v[0], 10);       // event count
    EXPECT_EQ(v[19 * 257], 10);
    EXPECT_EQ(selector->findChild<QSlider*>()->value(), 0);

    // The selector's ToT tab loads the slice again in that mode.
    selector->findChild<QTabBar*>()->setCurrentIndex(2); // "Sum of ToT"
    ASSERT_TRUE(idle(w));
    v = shown(w);
    EXPECT_EQ(v[0], 10);
    EXPECT_EQ(v[257], 20);
    EXPECT_EQ(v[19 * 257], 200);
    // Choosing the same parameters again loads again (a slice id never equals the last one).
    QMetaObject::invokeMethod(selector, "fireFrameChanged");
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(shown(w)[257], 20);
}

TEST(ViewerWindow, Timepix3TextSlicesSayWhereADamagedFileEnds)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_TRUE(idle(w));
    QTemporaryDir dir;
    const auto badRow = [&](uint64_t row, const QString& file) {
        return QString::fromStdString(tpx3::t3paBadRowText(row, file.toUtf8().constData()));
    };
    struct Case {
        const char* name;
        std::string text;
        double shownEvents;  // below 0: no frame
        uint64_t row;        // 0: the whole file was read
    };
    const Case cases[] = {
        {"damaged row in the middle", t3pafix::clusterRows(351, 151), 150, 151},
        {"last row cut short", t3pafix::clusterRows(9) + "9\t100\t2", 9, 10},
        {"random bytes", "Index\n" + t3pafix::randomBytes(3000), -1, 1},
        {"whole rows", t3pafix::clusterRows(12), 12, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QStringLiteral("run%1.t3pa").arg(n++));
        ASSERT_TRUE(writeFile(file, QByteArray::fromStdString(c.text)));
        drop(w, {file});
        ASSERT_TRUE(idle(w));
        EXPECT_EQ(w->currentFile, file);
        EXPECT_EQ(statusText(w), c.row ? badRow(c.row, file) : file);
        if (c.shownEvents < 0) {
            EXPECT_EQ(w->currentFrame, nullptr);
            continue;
        }
        ASSERT_NE(w->currentFrame, nullptr);
        const std::vector<double> v = shown(w);
        double sum = 0;
        for (double x : v)
            sum += x;
        EXPECT_EQ(sum, c.shownEvents);
    }
}

TEST(ViewerWindow, Timepix3ClusterLogFramesShowTheirTabsAndMetadata)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_TRUE(idle(w));
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("hits.clog"), "Frame 1 (3.5, 0.5 s)\n[1, 0, 40, 0] [2, 0, 41, 20] \n"));
    // The index beside the log, as the core's writer leaves it: one block at offset 0.
    ASSERT_TRUE(writeFile(dir.filePath("hits.clog.idx"), QByteArray(8, '\0')));
    // A file without sub-frames first, so that the tabs arrive while their selector is hidden.
    ASSERT_TRUE(writeFile(dir.filePath("a.t3p"), t3pRecords({{1, 1, 0, 0, 1}})));
    drop(w, {dir.filePath("a.t3p")});
    ASSERT_TRUE(idle(w));
    QTest::qWait(50);
    drop(w, {dir.filePath("hits.clog")});
    ASSERT_TRUE(idle(w));
    ASSERT_NE(w->currentFrame, nullptr);
    auto* subs = child<QWidget>(w, "wgtSubframeSelector");
    EXPECT_TRUE(subs->isVisibleTo(w));
    EXPECT_EQ(tabs(subs), (QStringList{"ToT", "ToA"}));
    // The tabs take room once the selector, hidden before, is shown.
    QTabBar* bar = subs->findChild<QTabBar*>();
    EXPECT_TRUE(guitest::waitFor([&] { return bar->height() > 0; }, 2000)) << bar->height();
    std::vector<double> v = shown(w);
    EXPECT_EQ(v[1], 40); // the first tab, "ToT"
    subs->findChild<QTabBar*>()->setCurrentIndex(1);
    v = shown(w);
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v[2], 21);
    auto* table = child<QTableView>(w, "tblMetaData");
    QStringList names;
    for (int r = 0; r < table->model()->rowCount(); ++r)
        names << table->model()->index(r, 0).data().toString();
    EXPECT_TRUE(names.contains("Acq time"));
    EXPECT_TRUE(names.contains("Start time"));
    EXPECT_FALSE(child<QWidget>(w, "wgtParamsSelector")->isVisibleTo(w));
}

TEST(ViewerWindow, ShortLoadsKeepTheControlsAndLongOnesDisableThemAndDropInput)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_TRUE(idle(w));
    QTemporaryDir tmp;
    const QDir dir(QFileInfo(tmp.path()).canonicalFilePath());
    ASSERT_TRUE(writeFile(dir.filePath("a.slowf"), "a"));
    ASSERT_TRUE(writeFile(dir.filePath("z.slowf"), "a"));
    ASSERT_TRUE(writeFile(dir.filePath("b.slowf"), "b"));
    saveFrameFile(dir.filePath("c.txt"), ZV_FTYPE_ASCII_FRAME, 1);
    auto* files = child<QListView>(w, "lvFiles");

    // Under 200 ms: the controls stay enabled throughout. Only a load seen to end within 200 ms
    // of its start tells: on a loaded machine the GUI thread can learn of a short load's end
    // late, when the window rightly took it for a long one. A few tries find a short one.
    slowType().delayMs = 60;
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
        QElapsedTimer took;
        took.start();
        // Another file each time: the one shown is not loaded again.
        drop(w, {dir.filePath(attempt % 2 ? "z.slowf" : "a.slowf")});
        ASSERT_TRUE(w->isBusy());
        bool everDisabled = false;
        ASSERT_TRUE(guitest::waitFor([&] {
            everDisabled = everDisabled || !files->isEnabled();
            return !w->isBusy();
        }));
        if (took.elapsed() < 190) {
            judged = true;
            EXPECT_FALSE(everDisabled);
        }
    }
    if (!judged)
        std::printf("No short load ended within 200 ms here: the machine is too busy to judge one.\n");

    // Over 200 ms: disabled after 200 ms, input dropped, enabled again at the end.
    slowType().delayMs = 1500;
    const int before = slowType().loads;
    drop(w, {dir.filePath("b.slowf")});
    ASSERT_TRUE(w->isBusy());
    EXPECT_TRUE(files->isEnabled());
    EXPECT_TRUE(guitest::waitFor([&] { return !files->isEnabled(); }, 5000));
    EXPECT_EQ(statusText(w), QString::fromUtf8("Loading frame\u2026"));
    EXPECT_TRUE(w->progressBar->isVisible());
    EXPECT_FALSE(action(w, "actionClose")->isEnabled());
    EXPECT_FALSE(child<QWidget>(w, "mfpFrame")->isEnabled());
    drop(w, {dir.filePath("c.txt")});
    QMetaObject::invokeMethod(w, "when_lvFiles_currentChanged", Q_ARG(QModelIndex, files->model()->index(2, 0)),
                              Q_ARG(QModelIndex, QModelIndex()));
    QMetaObject::invokeMethod(w, "on_actionClose_triggered");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->currentFile, dir.filePath("b.slowf"));
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(slowType().loads, before + 1);
    EXPECT_EQ(w->currentFile, dir.filePath("b.slowf"));
    EXPECT_TRUE(files->isEnabled());
    EXPECT_TRUE(action(w, "actionClose")->isEnabled());
    EXPECT_FALSE(w->progressBar->isVisible());
    EXPECT_EQ(statusText(w), dir.filePath("b.slowf"));
    slowType().delayMs = 0;

    // Close when idle hides the window; the menu shows it again as it was.
    action(w, "actionClose")->trigger();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(viewer(), w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->currentFile, dir.filePath("b.slowf"));
}

TEST(ViewerWindow, SaveAsAsksBeforeAppendingOrOverwritingAndReportsFailures)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_TRUE(idle(w));
    QTemporaryDir dir;
    saveFrameFile(dir.filePath("src.txt"), ZV_FTYPE_ASCII_FRAME, 7);
    drop(w, {dir.filePath("src.txt")});
    ASSERT_TRUE(idle(w));
    ASSERT_NE(w->currentFrame, nullptr);
    zv::IDataMgr* mgr = core()->dataMgr();

    // An existing zmf: the append question; No writes nothing, Yes appends.
    saveFrameFile(dir.filePath("multi.zmf"), ZV_FTYPE_MULTI_FRAME, 1);
    const QByteArray zmf = readFile(dir.filePath("multi.zmf"));
    Box box;
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("multi.zmf"))).then(answerBox(box, QMessageBox::No));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    EXPECT_EQ(box.text, "The selected file already exists. Do you want to append the frame to the end of the file?");
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(readFile(dir.filePath("multi.zmf")), zmf);
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("multi.zmf"))).then(answerBox(box, QMessageBox::Yes));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    EXPECT_EQ(mgr->frameCountInFile(dir.filePath("multi.zmf").toUtf8().constData()), 2u);

    // An existing txt: the overwrite question.
    ASSERT_TRUE(writeFile(dir.filePath("old.txt"), "old"));
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("old.txt"))).then(answerBox(box, QMessageBox::No));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    EXPECT_EQ(box.text, "The selected file already exists. Do you want to overwrite the file with this frame?");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(readFile(dir.filePath("old.txt")), "old");
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("old.txt"))).then(answerBox(box, QMessageBox::Yes));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    EXPECT_NE(readFile(dir.filePath("old.txt")), "old");

    // No extension: unknown type with an empty suffix.
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("noext"))).then(answerBox(box, QMessageBox::Ok));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    EXPECT_EQ(box.text, "Unknown file type .");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("noext")));

    // A save that fails shows its code.
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("new.slowf"))).then(answerBox(box, QMessageBox::Ok));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    EXPECT_EQ(box.text, "Saving failed with error code -1005.");
    EXPECT_EQ(box.icon, QMessageBox::Critical);

    // Cancelling the dialog ends the action.
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(QString()));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
}

TEST(ViewerWindow, SavingAFrameWithSubFramesSaysWhichFilesWereWritten)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_TRUE(idle(w));
    QTemporaryDir dir;
    zv::IDataMgr* mgr = core()->dataMgr();
    // A Timepix3 cluster log (values with times) copied without its index: it is listed, and
    // its frame shows the sub-frames "ToT" and "ToA".
    const QString log = dir.filePath("hits.clog");
    {
        zv::IMpxFrame* frame = mgr->createFrame(256, 256, ZV_FRAMETYPE_I16);
        zv::IMpxFrame* toa = frame->addSubFrame("ToA");
        zv::IMpxFrame* tot = frame->addSubFrame("ToT");
        toa->init(256, 256, ZV_FRAMETYPE_U64);
        tot->init(256, 256, ZV_FRAMETYPE_I16);
        toa->fillWithZeros();
        tot->fillWithZeros();
        tot->dataI16()[3 * 256 + 7] = 42;
        toa->dataU64()[3 * 256 + 7] = 123456;
        ASSERT_EQ(frame->save(log.toUtf8().constData(), ZV_FTYPE_CLUSTER_LOG, 0), 0);
        frame->destroy();
    }
    ASSERT_TRUE(QFile::remove(log + ".idx"));
    drop(w, {log});
    ASSERT_TRUE(idle(w));
    ASSERT_NE(w->currentFrame, nullptr);
    ASSERT_EQ(w->currentFrame->subFrameCount(), 2u);
    EXPECT_TRUE(QFileInfo::exists(log + ".idx"));
    // What the user sees on each tab at row 3, column 7.
    std::map<std::string, double> shown;
    for (zv::IMpxFrame* sub : w->currentFrame->subFrames()) {
        ASSERT_EQ(sub->frameType(), ZV_FRAMETYPE_DOUBLE);
        shown[sub->frameName()] = sub->dataDouble()[3 * 256 + 7];
    }
    EXPECT_EQ(shown["ToT"], 42.0);
    EXPECT_NE(shown["ToA"], 0.0);

    // ASCII frames hold one frame each: a file per sub-frame, named in the message.
    Box box;
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("out.txt"))).then(answerBox(box, QMessageBox::Ok));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    EXPECT_EQ(box.text, "The frame's sub-frames were saved each to a file of its own:\n" + dir.filePath("out_ToT.txt") +
                            "\n" + dir.filePath("out_ToA.txt"));
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out.txt")));
    for (const char* name : {"out_ToT.txt", "out_ToA.txt"}) {
        SCOPED_TRACE(name);
        // The text matrix read back: row 3, column 7 holds what the tab shows.
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> rows = f.readAll().split('\n');
        ASSERT_GT(rows.size(), 3);
        const QList<QByteArray> cells = rows[3].simplified().split(' ');
        ASSERT_GT(cells.size(), 7);
        EXPECT_EQ(cells[7].toDouble(), shown[std::string(name) == "out_ToT.txt" ? "ToT" : "ToA"]);
        EXPECT_EQ(cells[6].toDouble(), 0.0);
    }

    // A registered type (as the HDF5 one) keeps the sub-frames with the frame in its file.
    slowType().saveResult = 0;
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("out.slowf"))).then(answerBox(box, QMessageBox::Ok));
        runScript(user, [&] { action(w, "actionSaveAs")->trigger(); });
    }
    slowType().saveResult = -1005;
    EXPECT_EQ(box.text, "The frame was saved with its sub-frames ToT, ToA to " + dir.filePath("out.slowf") + ".");
    EXPECT_EQ(box.icon, QMessageBox::Information);
}

TEST(ViewerWindow, ConvertToT3PAShowsProgressAndRefusesTheSource)
{
    Slideview::MainWindow* w = viewer();
    ASSERT_TRUE(idle(w));
    QTemporaryDir dir;
    std::vector<t3fix::Event> events;
    for (uint32_t k = 0; k < 300000; ++k)
        events.push_back({k & 0xFFFF, k, 0, 1, 2});
    ASSERT_TRUE(writeFile(dir.filePath("big.t3p"), t3pRecords(events)));
    drop(w, {dir.filePath("big.t3p")});
    ASSERT_TRUE(idle(w));
    ASSERT_TRUE(action(w, "actionConvertToT3PA")->isEnabled());

    // During the conversion every control is disabled at once; the bar counts up to 100.
    std::vector<int> values;
    bool disabledAtOnce = false;
    QMetaObject::Connection c = QObject::connect(w->progressBar, &QProgressBar::valueChanged,
                                                 [&](int v) { values.push_back(v); });
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("big.t3pa")));
        action(w, "actionConvertToT3PA")->trigger();
        guitest::waitFor([&] { return user.finished() || user.failed(); });
        EXPECT_FALSE(user.failed());
    }
    disabledAtOnce = w->fileConverter == nullptr || !child<QWidget>(w, "lvFiles")->isEnabled();
    EXPECT_TRUE(disabledAtOnce);
    ASSERT_TRUE(idle(w, 30000));
    QObject::disconnect(c);
    EXPECT_TRUE(child<QWidget>(w, "lvFiles")->isEnabled());
    EXPECT_FALSE(w->progressBar->isVisible());
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_GE(values[i], values[i - 1]);
    const QByteArray text = readFile(dir.filePath("big.t3pa"));
    EXPECT_TRUE(text.startsWith("Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n0\t0\t0\t2\t1\t0\n"));
    EXPECT_EQ(text.count('\n'), 300001);

    // The source as target is refused before anything runs. The dialog asks on its own
    // whether to replace the existing file: every box is answered as it comes, bounded.
    Box box;
    {
        QTimer answerer;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            QWidget* m = QApplication::activeModalWidget();
            if (!m || clock.elapsed() > 10000) {
                if (m)
                    guitest::closeModalWindows();
                return;
            }
            if (auto* fd = qobject_cast<QFileDialog*>(m)) {
                fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(dir.filePath("big.t3p"));
                QMetaObject::invokeMethod(fd, "accept", Qt::QueuedConnection);
            } else if (auto* mb = qobject_cast<QMessageBox*>(m)) {
                if (mb->button(QMessageBox::Yes)) {
                    mb->button(QMessageBox::Yes)->click();
                } else {
                    box.text = mb->text();
                    box.icon = mb->icon();
                    mb->button(QMessageBox::Ok)->click();
                }
            }
        });
        answerer.start(20);
        action(w, "actionConvertToT3PA")->trigger();
        EXPECT_LT(clock.elapsed(), 10000);
    }
    EXPECT_EQ(box.text, "The target file is the source file.");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(readFile(dir.filePath("big.t3p")), t3pRecords(events));
    EXPECT_FALSE(w->isBusy());

    // A conversion that fails is reported.
    ASSERT_TRUE(writeFile(dir.filePath("bad.t3r"), t3rHeader(0, 2) + t3rPacket(1, 1, 1, 1, 1)));
    drop(w, {dir.filePath("bad.t3r")});
    ASSERT_TRUE(idle(w));
    ASSERT_TRUE(action(w, "actionConvertToT3PA")->isEnabled());
    box = Box();
    {
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("bad.t3pa"))).then(answerBox(box, QMessageBox::Ok));
        runScript(user, [&] { action(w, "actionConvertToT3PA")->trigger(); });
    }
    EXPECT_EQ(box.text, "File conversion failed.");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("bad.t3pa")));
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(action(w, "actionConvertToT3PA")->isEnabled());
}

TEST(ViewerWindow, AWorkerThatCannotStartLeavesTheWindowIdle)
{
    // The window's own class, made here, with a thread start that always fails.
    auto* previous = Slideview::MainWindow::startThread;
    Slideview::MainWindow::startThread = [](ThreadWrapper::ThreadFunc, void*) { return -1018; };
    {
        Slideview::MainWindow w(core());
        QTemporaryDir dir;
        ASSERT_TRUE(writeFile(dir.filePath("a.t3p"), t3pRecords({{1, 1, 0, 0, 1}})));
        w.setCurrentFile(dir.filePath("a.t3p"), false);
        EXPECT_FALSE(w.isBusy());
        EXPECT_EQ(w.statusLabel->text(), "Cannot start the worker thread");
        w.enableControls();
        EXPECT_TRUE(w.findChild<QWidget*>("lvFiles")->isEnabled());
        EXPECT_TRUE(w.findChild<QAction*>("actionConvertToT3PA")->isEnabled());
        // A conversion whose worker cannot start: nothing runs, nothing is written.
        w.statusLabel->clear();
        guitest::ScriptedUser user;
        user.then(chooseFile(dir.filePath("a.t3pa")));
        runScript(user, [&] { w.on_actionConvertToT3PA_triggered(); });
        EXPECT_FALSE(w.isBusy());
        EXPECT_EQ(w.statusLabel->text(), "Cannot start the worker thread");
        EXPECT_TRUE(w.findChild<QAction*>("actionConvertToT3PA")->isEnabled());
        QTest::qWait(20);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.t3p"});
    }
    Slideview::MainWindow::startThread = previous;
}

TEST(ViewerWindow, TheWindowsEndStopsAConversionAndWaitsForIt)
{
    QTemporaryDir dir;
    std::vector<t3fix::Event> events;
    for (uint32_t k = 0; k < 1000000; ++k)
        events.push_back({k & 0xFFFF, k, 0, 1, 2});
    ASSERT_TRUE(writeFile(dir.filePath("big.t3p"), t3pRecords(events)));
    auto* w = new Slideview::MainWindow(core());
    w->setCurrentFile(dir.filePath("big.t3p"), false);
    ASSERT_TRUE(idle(w));
    guitest::ScriptedUser user;
    user.then(chooseFile(dir.filePath("big.t3pa")));
    w->on_actionConvertToT3PA_triggered();
    ASSERT_TRUE(w->isBusy());
    QElapsedTimer clock;
    clock.start();
    delete w; // stops the worker through its controller and waits for it
    EXPECT_LT(clock.elapsed(), 10000);
    // Nothing half-written: the stopped output was removed, or the copy had been completed.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files);
    if (left.contains("big.t3pa")) {
        EXPECT_EQ(readFile(dir.filePath("big.t3pa")).count('\n'), 1000001);
        EXPECT_EQ(left.size(), 2);
    } else {
        EXPECT_EQ(left, QStringList{"big.t3p"});
    }
}

// Designed at 1429x768, the viewer opens inside a smaller or scaled screen with its lists, its
// frame and its status line.
TEST(ViewerScreen, FirstGeometryKeepsTheListsFrameAndStatusOnTheScreen)
{
    screenfit::expectRegisteredScreen();
    screenfit::ScopedWindowFit fit;
    Slideview::MainWindow* w = viewer();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(idle(w));
    screenfit::settle();
    QList<QWidget*> parts{w->statusLabel};
    for (const char* name : {"tvFolders", "lvFiles", "tvFrames", "mfpFrame"})
        parts << child<QWidget>(w, name);
    screenfit::expectOnScreen(w, parts);
}
