// Frame files of the education controller: loading frames as a new measurement, the names
// and layouts of saved frames (also Timepix3 sub-frames and the sum), pictures, failures
// named in a box, and the factory configuration's failure text.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QInputDialog>
#include <QApplication>
#include <QProgressDialog>
#include <QTimer>
#include <QTabBar>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "modalscript.h"
#include "qmpxframe.h"
#include "tlhost.h"
#include "windowend.h"

using namespace tltest;
using devhelmtest::ModalScript;
using PluginTutorlens::DevCtrlMpx;

namespace {

struct Rig {
    explicit Rig(zv::IDevMpx* device = timepixDevice()) : ctrl(new TestCtrl(core(), device, &frame, &tabs))
    {
        QObject::connect(ctrl.get(), &DevCtrlMpx::acqCountChanged, &frame, [this](int n) { counts.push_back(n); });
    }
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<TestCtrl> ctrl;
    std::vector<int> counts;
};

zv::IFileType* typeOf(uint32_t id) { return core()->dataMgr()->fileTypeFromID(id); }

// A 256 x 256 unsigned frame whose pixels all hold value.
zv::RefData<zv::IMpxFrame> uniform(double value)
{
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    f->fillWithValue(value);
    return f;
}

// A Timepix3-style frame with its "iToT" and "Event" sub-frames.
zv::RefData<zv::IMpxFrame> pair(double value)
{
    zv::RefData<zv::IMpxFrame> f = uniform(0);
    for (const char* name : {"iToT", "Event"}) {
        zv::IMpxFrame* s = f->addSubFrame(name);
        s->init(256, 256, ZV_FRAMETYPE_U32);
        s->fillWithValue(value);
    }
    return f;
}

// Writes count frames of values 1..count into one multi-frame file.
std::string multiFrameFile(const std::string& dir, const char* name, int count)
{
    const std::string path = dir + "/" + name;
    for (int i = 0; i < count; ++i)
        uniform(i + 1)->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0);
    return path;
}

std::set<std::string> filesIn(const std::string& dir)
{
    std::set<std::string> names;
    // The ASCII frame type writes a descriptor beside each frame; the lock file of a folder
    // saved into is no saved file.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() != ".dsc" && e.path().filename() != ".zvlocks")
            names.insert(e.path().filename().string());
    return names;
}

double currentMax(TestCtrl& c)
{
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(c.currentFrame());
    return f ? f->max(nullptr) : -1;
}

} // namespace

TEST(TutorlensFiles, LoadingTwelveFramesGivesTwelveEntriesAndShowsTheLast)
{
    const std::string dir = freshDir("load12");
    const std::string path = multiFrameFile(dir, "run.zmf", 12);
    ASSERT_EQ(core()->dataMgr()->frameCountInFile(path.c_str()), 12u);
    Rig r;
    QList<QString> paths{QString::fromStdString(path)};
    r.ctrl->loadFiles(paths, PluginTutorlens::MeasModeImaging);
    EXPECT_EQ(r.ctrl->loadedFileCount(), 12u);
    EXPECT_EQ(r.counts, std::vector<int>{12});
    spin(30);
    EXPECT_EQ(currentMax(*r.ctrl), 12);
    zv::RefData<zv::IMpxFrame> sum;
    sum.adopt(r.ctrl->sumFrame());
    EXPECT_EQ(sum->max(nullptr), 78);
    EXPECT_GE(r.ctrl->mDisplayCount.load(), 1);
    // Browsing reads the frames from the file again.
    r.ctrl->showAcqFrame(4);
    EXPECT_EQ(currentMax(*r.ctrl), 5);
    r.ctrl->showAcqFrame(12);
    EXPECT_EQ(currentMax(*r.ctrl), 5);

    // Loading in tracking mode classifies every frame: each uniform frame is one round track.
    r.ctrl->loadFiles(paths, PluginTutorlens::MeasModeTracking);
    EXPECT_EQ(r.ctrl->classTotal(0), 12u);
    EXPECT_EQ(r.ctrl->classTotal(1), 12u);
}

TEST(TutorlensFiles, PixelFilesCountButLoadNothingAndBadEntriesAreSkippedAndNamed)
{
    const std::string dir = freshDir("loadbad");
    const std::string good = multiFrameFile(dir, "good.zmf", 2);
    const std::string pixels = dir + "/pixels.t3pa";
    std::ofstream(pixels) << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n0\t5\t100\t10\t0\t0\n";
    std::ofstream(dir + "/garbage.txt") << "not a frame at all";
    std::filesystem::create_directories(dir + "/folder");
    Rig r;
    const unsigned pixelCount = core()->dataMgr()->dataCountInFile(pixels.c_str());
    EXPECT_EQ(pixelCount, 1u);

    // Files that give no frame load nothing and replace nothing: the box says why.
    auto load = [&](QList<QString> paths) {
        ModalScript script;
        QString title, text;
        script.then(devhelmtest::readMessage(&title, &text));
        r.ctrl->loadFiles(paths, PluginTutorlens::MeasModeImaging);
        EXPECT_FALSE(script.failed());
        return text;
    };
    const QString at = QString::fromStdString(dir) + "/";
    EXPECT_EQ(load({QString::fromStdString(pixels)}), "Cannot load " + at + "pixels.t3pa: it holds pixel events, not frames");
    EXPECT_EQ(r.ctrl->loadedFileCount(), 0u);
    EXPECT_TRUE(r.counts.empty());

    // Beside a file of frames, each bad entry is skipped and named; the pixel file counts.
    EXPECT_EQ(load({QString::fromStdString(dir + "/missing.txt"), QString::fromStdString(dir + "/folder"),
                    QString::fromStdString(good), QString::fromStdString(dir + "/garbage.txt"),
                    QString::fromStdString(pixels)}),
              "Cannot load " + at + "missing.txt: no such file\nCannot load " + at + "folder: it is a folder\nCannot load " +
                  at + "garbage.txt: it holds no frame this program reads");
    EXPECT_EQ(r.ctrl->loadedFileCount(), 2u);
    EXPECT_EQ(r.counts.back(), 3);
    spin(30);
    EXPECT_EQ(currentMax(*r.ctrl), 2);
    EXPECT_EQ(r.ctrl->loadedFileNames(), QStringList{QString::fromStdString(good)});

    // Only bad files: the two loaded frames stay.
    load({QString::fromStdString(dir + "/garbage.txt")});
    EXPECT_EQ(r.ctrl->loadedFileCount(), 2u);

    QList<QString> empty;
    r.ctrl->loadFiles(empty, PluginTutorlens::MeasModeImaging);
    EXPECT_EQ(r.ctrl->loadedFileCount(), 0u);
    EXPECT_EQ(r.counts.back(), 0);
    EXPECT_FALSE(r.ctrl->acqFrame(0));
}

TEST(TutorlensFiles, SavedNamesOfFramesSubFramesAndSums)
{
    const std::string src = freshDir("names_src");
    const std::string path = multiFrameFile(src, "run.zmf", 12);
    zv::IFileType* ascii = typeOf(ZV_FTYPE_ASCII_FRAME);
    zv::IFileType* multi = typeOf(ZV_FTYPE_MULTI_FRAME);
    ASSERT_TRUE(ascii && multi);
    {
        Rig r;
        QList<QString> paths{QString::fromStdString(path)};
        r.ctrl->loadFiles(paths, PluginTutorlens::MeasModeImaging);
        const std::string out = freshDir("names_mpx");
        r.ctrl->saveFrames((out + "/run.txt").c_str(), ascii, 0);
        std::set<std::string> expected;
        for (int i = 0; i < 12; ++i)
            expected.insert("run" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt");
        EXPECT_EQ(filesIn(out), expected);
        // A multi-frame type keeps the name and collects every frame.
        r.ctrl->saveFrames((out + "/all.zmf").c_str(), multi, 0);
        EXPECT_EQ(core()->dataMgr()->frameCountInFile((out + "/all.zmf").c_str()), 12u);
        // Saved again over it (the dialog asked first): the frames replace the old ones.
        r.ctrl->saveFrames((out + "/all.zmf").c_str(), multi, 0);
        EXPECT_EQ(core()->dataMgr()->frameCountInFile((out + "/all.zmf").c_str()), 12u);
        expected.insert({"all.zmf", "all.zmf.idx"}); // (its descriptor left out as above)
        EXPECT_EQ(filesIn(out), expected);
        // The sum alone under the name.
        const std::string sums = freshDir("names_mpxsum");
        r.ctrl->setShowSumFrame(true);
        r.ctrl->saveFrames((sums + "/sum.txt").c_str(), ascii, 0);
        EXPECT_EQ(filesIn(sums), (std::set<std::string>{"sum.txt"}));
        zv::RefData<zv::IMpxFrame> back;
        back.adopt(core()->dataMgr()->loadFrame((sums + "/sum.txt").c_str(), 0));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->max(nullptr), 78);
    }
    {
        Rig r(timepix3Device());
        for (int i = 0; i < 12; ++i)
            r.ctrl->feed(pair(i + 1).get(), 12);
        const std::string out = freshDir("names_tpx3");
        r.ctrl->saveFrames((out + "/run.txt").c_str(), ascii, 0);
        std::set<std::string> names = filesIn(out);
        EXPECT_EQ(names.size(), 24u);
        EXPECT_TRUE(names.count("run00_iToT.txt") && names.count("run00_Event.txt") && names.count("run11_iToT.txt") &&
                    names.count("run11_Event.txt"));
        r.ctrl->saveFrames((out + "/all.zmf").c_str(), multi, 0);
        EXPECT_EQ(core()->dataMgr()->frameCountInFile((out + "/all.zmf").c_str()), 24u);

        const std::string sums = freshDir("names_tpx3sum");
        r.ctrl->setShowSumFrame(true);
        r.ctrl->saveFrames((sums + "/sum.txt").c_str(), ascii, 0);
        EXPECT_EQ(filesIn(sums), (std::set<std::string>{"sum_iToT.txt", "sum_Event.txt"}));
        zv::RefData<zv::IMpxFrame> back;
        back.adopt(core()->dataMgr()->loadFrame((sums + "/sum_Event.txt").c_str(), 0));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->max(nullptr), 78);
    }
    {
        // One Timepix3 frame into a type of one frame per file: never both sub-frames under
        // one name.
        Rig r(timepix3Device());
        r.ctrl->feed(pair(5).get(), 1);
        const std::string out = freshDir("names_tpx3one");
        r.ctrl->saveFrames((out + "/one.txt").c_str(), ascii, 0);
        EXPECT_EQ(filesIn(out), (std::set<std::string>{"one_iToT.txt", "one_Event.txt"}));
    }
    {
        // Nothing measured: nothing written.
        Rig r;
        const std::string out = freshDir("names_none");
        r.ctrl->saveFrames((out + "/none.txt").c_str(), ascii, 0);
        r.ctrl->setShowSumFrame(true);
        r.ctrl->saveFrames((out + "/none.txt").c_str(), ascii, 0);
        EXPECT_TRUE(filesIn(out).empty());
    }
}

TEST(TutorlensFiles, MultiFrameLayoutChoice)
{
    Rig r;
    struct {
        const char* item;
        unsigned flags;
    } cases[] = {{"ASCII Sparse", 4}, {"ASCII Matrix", 0}, {"Binary Sparse", 6}, {"Binary Matrix", 2}, {nullptr, 4}};
    for (auto c : cases) {
        SCOPED_TRACE(c.item ? c.item : "cancel");
        ModalScript script;
        QString title, label;
        script.then(devhelmtest::onWindow<QInputDialog>([&, c](QInputDialog* d) {
            title = d->windowTitle();
            label = d->labelText();
            if (c.item) {
                d->setTextValue(c.item);
                d->accept();
            } else {
                d->reject();
            }
        }));
        EXPECT_EQ(r.ctrl->getMultiFrameTypeFlags(), c.flags);
        EXPECT_EQ(title, "Multiframe type");
        EXPECT_EQ(label, "Please select the type of multi frame file");
    }
}

TEST(TutorlensFiles, SaveDialogPicturesAndFailures)
{
    const std::string out = freshDir("dialog");
    Rig r;
    r.ctrl->feed(uniform(3).get(), 1);
    {
        // The dialog's first filter is the ASCII frame; the name gets its extension.
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(out + "/chosen")));
        r.ctrl->saveFrames();
        EXPECT_TRUE(filesIn(out).count("chosen.txt"));
    }
    {
        ModalScript script;
        script.then(devhelmtest::cancelDialog());
        const std::set<std::string> before = filesIn(out);
        r.ctrl->saveFrames();
        EXPECT_EQ(filesIn(out), before);
    }
    // A picture through the frame view's off-screen drawing: twice the matrix, with axes
    // and colour bar around it.
    zv::IFileType* png = typeOf(ZV_FTYPE_PNG);
    ASSERT_NE(png, nullptr);
    zv::RefData<zv::IMpxFrame> f = uniform(0);
    for (int i = 0; i < 256; ++i)
        f->dataU32()[i * 256 + i] = 100;
    const std::string picture = out + "/frame.png";
    EXPECT_EQ(r.ctrl->saveFrame(f.get(), picture.c_str(), png, 0, false), 1);
    QImage image(QString::fromStdString(picture));
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 512);
    EXPECT_GT(image.height(), 512);

    // A file that cannot be written is named in the error box, and the saving stops.
    ModalScript script;
    QString title, text;
    script.then(devhelmtest::readMessage(&title, &text));
    for (int i = 0; i < 3; ++i)
        r.ctrl->feed(uniform(i).get(), 10);
    std::ofstream(out + "/plain") << "a file, not a folder";
    r.ctrl->saveFrames((out + "/plain/run.txt").c_str(), typeOf(ZV_FTYPE_ASCII_FRAME), 0);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, QString::fromStdString("Cannot save " + out + "/plain/run0.txt"));
    EXPECT_FALSE(std::filesystem::exists(out + "/plain/run1.txt"));
}

// A first save of several frames into one file that fails part-way (a nearly full disk) leaves
// nothing in the folder (no file of some of the frames that would open as the run) and names
// the file in the box.
TEST(TutorlensFiles, AFirstSaveOfSeveralFramesThatFailsLeavesNoFile)
{
    const std::string out = freshDir("firstfull");
    Rig r;
    for (int i = 0; i < 8; ++i)
        r.ctrl->feed(uniform(i + 1).get(), 8);
    zv::IFileType* multi = typeOf(ZV_FTYPE_MULTI_FRAME);
    ASSERT_NE(multi, nullptr);
    const std::string whole = freshDir("firstfull_whole") + "/run.zmf";
    r.ctrl->saveFrames(whole.c_str(), multi, ZV_FRAMESAVE_BINARY);
    ASSERT_EQ(core()->dataMgr()->frameCountInFile(whole.c_str()), 8u);
    const uintmax_t size = std::filesystem::file_size(whole);
    ModalScript script;
    QString title, text;
    script.then(devhelmtest::readMessage(&title, &text));
    {
        // Room for about half of the frames: writes past it fail as on a full disk.
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lowered = old;
        lowered.rlim_cur = rlim_t(size / 2);
        setrlimit(RLIMIT_FSIZE, &lowered);
        r.ctrl->saveFrames((out + "/run.zmf").c_str(), multi, ZV_FRAMESAVE_BINARY);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
    EXPECT_EQ(title, "Error");
    EXPECT_TRUE(text.startsWith(QString::fromStdString("Cannot save " + out + "/run.zmf"))) << text.toStdString();
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "a file of some of the frames is left";
}

TEST(TutorlensFiles, FactoryConfigurationFailureShowsItsText)
{
    Rig r;
    ModalScript script(15000);
    QString title, text;
    script.then(devhelmtest::readMessage(&title, &text));
    r.ctrl->loadFactoryCfg();
    ASSERT_TRUE(waitUntil([&] { return !text.isEmpty(); }, 15000));
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "Factory configuration not found.");
}

TEST(TutorlensFiles, CancelledLoadingKeepsWhatWasLoadedAndReportsTheTotal)
{
    const std::string dir = freshDir("loadcancel");
    const std::string path = multiFrameFile(dir, "long.zmf", 120);
    Rig r;
    // Cancels the loading's progress dialog once a few frames are in.
    QTimer canceller;
    canceller.setInterval(1);
    QObject::connect(&canceller, &QTimer::timeout, [&] {
        if (r.ctrl->loadedFileCount() < 5)
            return;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QProgressDialog*>(w))
                d->cancel();
    });
    canceller.start();
    QList<QString> paths{QString::fromStdString(path)};
    r.ctrl->loadFiles(paths, PluginTutorlens::MeasModeImaging);
    canceller.stop();
    const size_t loaded = r.ctrl->loadedFileCount();
    EXPECT_GE(loaded, 5u);
    EXPECT_LT(loaded, 120u);
    EXPECT_EQ(r.counts, std::vector<int>{120});
    spin(30);
    EXPECT_EQ(currentMax(*r.ctrl), double(loaded));
}

// The program's exit asked while the frames are being saved (Quit from the save's own loop):
// the save's loop sees it at its next turn and returns before the exit runs; what it wrote
// stays whole (numbered files, each complete; an existing multi-frame file keeps its old
// frames) and the log says where it stopped.
TEST(TutorlensFiles, AnExitAskedDuringTheSaveEndsItFirstAndLeavesWholeFiles)
{
    struct Case {
        const char* name;
        uint32_t type;
        const char* file;
        const char* logged;
    };
    const Case cases[] = {
        {"numbered ASCII files", ZV_FTYPE_ASCII_FRAME, "run.txt", "frames were saved to"},
        {"a multi-frame file replaced", ZV_FTYPE_MULTI_FRAME, "all.zmf", "keeps its old frames"},
    };
    constexpr int kFrames = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        for (int i = 0; i < kFrames; ++i)
            r.ctrl->feed(uniform(i + 1).get(), kFrames);
        const std::string out = freshDir(std::string("exit_save_") + (c.type == ZV_FTYPE_ASCII_FRAME ? "txt" : "zmf"));
        const std::string target = out + "/" + c.file;
        if (c.type == ZV_FTYPE_MULTI_FRAME)
            multiFrameFile(out, c.file, 3);
        QObject context;
        bool saving = false, exitRan = false, exitRanDuringSave = false;
        QTimer::singleShot(20, &context, [&] {
            EXPECT_TRUE(saving) << "the save was not running when the exit was asked";
            EXPECT_TRUE(zvwin::insideModalLoop()) << "the exit does not see the save's loop";
            zvwin::exitOutsideModalLoops(&context, [&] {
                exitRan = true;
                exitRanDuringSave = saving;
            });
        });
        saving = true;
        r.ctrl->saveFrames(target.c_str(), typeOf(c.type), 0);
        saving = false;
        EXPECT_FALSE(exitRan) << "the exit ran inside the save's loop";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!exitRan && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(exitRan) << "the exit never ran after the save returned";
        EXPECT_FALSE(exitRanDuringSave);
        if (c.type == ZV_FTYPE_MULTI_FRAME) {
            EXPECT_EQ(core()->dataMgr()->frameCountInFile(target.c_str()), 3u) << "the old file was not kept whole";
        } else {
            const std::set<std::string> names = filesIn(out);
            EXPECT_LT(names.size(), size_t(kFrames)) << "the save was not stopped";
            for (const std::string& name : names) {
                zv::RefData<zv::IMpxFrame> back;
                back.adopt(core()->dataMgr()->loadFrame((out + "/" + name).c_str(), 0));
                EXPECT_TRUE(back) << name << " is not whole";
            }
        }
        std::ifstream in(std::string(core()->logsDir()) + "/log.log");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(std::string("Saving stopped by the program's exit")), std::string::npos);
        EXPECT_NE(text.str().find(c.logged), std::string::npos) << c.logged;
    }
}
