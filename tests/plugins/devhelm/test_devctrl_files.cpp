// The controller's files with the real core and the simulated devices: the names of saved
// frames and of the first output file (each compared with what the core writes), the
// overwrite of an existing multi-frame file, failures that stop a save, sub-frame names that
// must not leave the folder, loading files in place of the acquired data, and the pixel
// configuration with its ".dacs". The file dialogs and the "Error" box are answered by the
// test controller, so that no modal dialog blocks.
#include <QTabBar>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>

#include "devctrlmpx2.h"
#include "devctrltpx3.h"
#include "devhelmhost.h"
#include "qmpxframe.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IHwLib.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zverrors.h"

using namespace devhelmtest;
using PluginDevhelm::AcqParams;
using PluginDevhelm::DevCtrlMpx;
namespace fs = std::filesystem;

namespace {

// Answers the dialogs with what the test set and records the "Error" boxes.
template <class Base>
class FileCtrl : public Base
{
public:
    using Base::Base;
    ~FileCtrl() override { this->endListenersAndWorkers(); }
    QString getSaveFileName(zv::IFileType** type, unsigned* flags, bool framesOnly) override
    {
        ++saveDialogs;
        lastFramesOnly = framesOnly;
        if (flags)
            *flags = saveFlags;
        if (type)
            *type = saveType;
        return saveName;
    }
    unsigned getMultiFrameTypeFlags() override { return saveFlags; }
    QString askPixCfgFileName(bool save, const QString& filter, QString* chosen) override
    {
        offeredFilters = filter.split(";;");
        lastSave = save;
        if (chosen)
            *chosen = pixCfgFilter;
        return pixCfgName;
    }
    void showErrorBox(const QString& text) override { errors << text; }
    using Base::saveFileTypes;

    zv::IFileType* saveType = nullptr;
    unsigned saveFlags = 0;
    QString saveName;
    int saveDialogs = 0;
    bool lastFramesOnly = false;
    QString pixCfgName, pixCfgFilter;
    QStringList offeredFilters;
    bool lastSave = false;
    QStringList errors;
};

class RunCtrl : public FileCtrl<DevCtrlMpx>
{
public:
    using FileCtrl::FileCtrl;
    // Runs before each frame is written, with the number of frames written before it.
    std::function<void(int)> beforeSaveFrame;
    int saveFrame(zv::IMpxFrame* f, const char* name, zv::IFileType* type, unsigned flags, bool viewRange) override
    {
        if (beforeSaveFrame)
            beforeSaveFrame(framesSaved);
        ++framesSaved;
        return FileCtrl::saveFrame(f, name, type, flags, viewRange);
    }
    int framesSaved = 0;
    void run() override { runAcquisition(mTpParams.familyBlock()); }
};

zv::IFileType* typeOf(uint32_t id) { return core()->dataMgr()->fileTypeFromID(id); }

// A fresh folder below the application directory.
std::string folder(const std::string& name)
{
    const std::string dir = appDir() + "/files/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Runs the controller's acquisition to its end; the result.
template <class Ctrl>
int runToEnd(Ctrl& ctrl, int timeoutMs = 20000)
{
    // Without a receiver the lambda runs on the worker thread, which emits the signal.
    std::atomic<int> result{1};
    QMetaObject::Connection c =
        QObject::connect(&ctrl, &DevCtrlMpx::acqAllFinished, [&](int r) { result = r; });
    ctrl.startAcq();
    waitUntil([&] { return result != 1 && !ctrl.isAcqRunning(); }, timeoutMs);
    QObject::disconnect(c);
    return result;
}

// count frames of the simulated Medipix3 device, file output off.
void acquire(RunCtrl& ctrl, uint32_t count)
{
    AcqParams& p = ctrl.acqParams();
    p = AcqParams();
    p.count = count;
    p.time = 0.001;
    ASSERT_EQ(runToEnd(ctrl), 0);
    ASSERT_EQ(ctrl.acqFrameCount(), count);
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    // The lock file of a folder saved into is no saved file.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != ".zvlocks")
            names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Rig {
    QMpxFrame frame;
    QTabBar tabs;
    RunCtrl ctrl{core(), simDevice(), &frame, &tabs};
};

// Runs what loadFiles queued: the last item read and shown.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

simhw::ISimDev* simControl(uint32_t serial)
{
    void* handle = dlopen(ZV_SIMHW_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    auto factory = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
    dlclose(handle);
    return factory ? simhw::control(factory())->device(serial) : nullptr;
}

} // namespace

TEST(DevCtrlFiles, SavedFramesAreNamedByTheIndexRules)
{
    Rig r;
    struct Case {
        uint32_t frames;
        uint32_t type;
        const char* name;
        std::vector<std::string> files;
    };
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "run%02d.bin", i);
        twelve.push_back(name);
        twelve.push_back(std::string(name) + ".dsc");
    }
    std::sort(twelve.begin(), twelve.end());
    const Case cases[] = {
        {12, ZV_FTYPE_BINARY_FRAME, "run.bin", twelve},
        {1, ZV_FTYPE_BINARY_FRAME, "run.bin", {"run.bin", "run.bin.dsc"}},
        {3, ZV_FTYPE_MULTI_FRAME, "run.zmf", {"run.zmf", "run.zmf.dsc", "run.zmf.idx"}},
    };
    for (const Case& c : cases) {
        const std::string dir = folder("naming");
        acquire(r.ctrl, c.frames);
        r.ctrl.saveType = typeOf(c.type);
        ASSERT_NE(r.ctrl.saveType, nullptr);
        r.ctrl.saveName = QString::fromStdString(dir + "/" + c.name);
        r.ctrl.saveFlags = 0;
        r.ctrl.saveAcqData();
        EXPECT_EQ(filesIn(dir), c.files) << c.frames << " " << c.name;
        EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
        EXPECT_EQ(core()->dataMgr()->frameCountInFile((dir + "/" + c.files.front()).c_str()),
                  c.type == ZV_FTYPE_MULTI_FRAME ? c.frames : 1u);
    }
}

TEST(DevCtrlFiles, ConfirmedOverwriteReplacesAMultiFrameFileOfTheOtherForm)
{
    Rig r;
    const std::string dir = folder("overwrite");
    const std::string name = dir + "/run.zmf";
    r.ctrl.saveType = typeOf(ZV_FTYPE_MULTI_FRAME);
    r.ctrl.saveName = QString::fromStdString(name);
    // Five binary frames first, then three as ASCII matrices over them.
    acquire(r.ctrl, 5);
    r.ctrl.saveFlags = ZV_FRAMESAVE_BINARY;
    r.ctrl.saveAcqData();
    ASSERT_EQ(core()->dataMgr()->frameCountInFile(name.c_str()), 5u);
    acquire(r.ctrl, 3);
    r.ctrl.saveFlags = 0;
    r.ctrl.saveAcqData();
    EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(name.c_str()), 3u);
    zv::IMpxFrame* last = core()->dataMgr()->loadFrame(name.c_str(), 2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->dataU32()[0], 3u);
    last->decRefCount();
}

namespace {

std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A nearly full disk for this process: no file may grow past limit bytes (and a write beyond
// fails instead of killing the process) until the object goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        mOldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &mOld);
        struct rlimit lowered = mOld;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &mOld);
        signal(SIGXFSZ, mOldHandler);
    }

private:
    struct rlimit mOld {};
    sighandler_t mOldHandler;
};

} // namespace

TEST(DevCtrlFiles, SaveOverAnOldFileOnAFullDiskKeepsTheOldOne)
{
    Rig r;
    const std::string dir = folder("fulldisk");
    const std::string name = dir + "/run.zmf";
    r.ctrl.saveType = typeOf(ZV_FTYPE_MULTI_FRAME);
    r.ctrl.saveName = QString::fromStdString(name);
    r.ctrl.saveFlags = ZV_FRAMESAVE_BINARY;
    acquire(r.ctrl, 5);
    r.ctrl.saveAcqData();
    ASSERT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
    const std::vector<std::string> before = filesIn(dir);
    std::vector<std::string> old;
    for (const std::string& f : before)
        old.push_back(bytesOf(dir + "/" + f));

    // Ten frames do not fit where five did: the box says why, and the five stay as they were.
    acquire(r.ctrl, 10);
    for (bool current : {false, true}) {
        SCOPED_TRACE(current ? "current frame" : "all data");
        {
            const FileSizeLimit full(current ? 1000 : fs::file_size(name) + 1000);
            if (current)
                r.ctrl.saveCurrentFrame();
            else
                r.ctrl.saveAcqData();
        }
        ASSERT_EQ(r.ctrl.errors.size(), 1);
        EXPECT_TRUE(r.ctrl.errors[0].contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << r.ctrl.errors[0].toStdString();
        EXPECT_TRUE(r.ctrl.errors[0].contains(QString::fromStdString(name))) << r.ctrl.errors[0].toStdString();
        r.ctrl.errors.clear();
        // Nothing beside them either: no temporary is left, visible or not (the folder's lock
        // file stays, as for every folder saved into).
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != ".zvlocks")
                entries.push_back(e.path().filename().string());
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, before);
        for (size_t k = 0; k < before.size(); ++k)
            EXPECT_EQ(bytesOf(dir + "/" + before[k]), old[k]) << before[k];
    }
    // With room, the ten replace the five.
    r.ctrl.saveAcqData();
    EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(name.c_str()), 10u);
    // And the shown frame alone replaces them with one (no index is left from the ten).
    r.ctrl.saveCurrentFrame();
    EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(name.c_str()), 1u);
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"run.zmf", "run.zmf.dsc"}));
    zv::IMpxFrame* one = core()->dataMgr()->loadFrame(name.c_str(), 0);
    EXPECT_NE(one, nullptr);
    if (one)
        one->decRefCount();
}

// A first save of several frames into one file that fails part-way (a full disk) leaves no
// file of some of the frames that would open as the run, nothing beside it, and a box that
// says why; with room, the same save writes them all.
TEST(DevCtrlFiles, AFirstSaveThatFailsOnAFullDiskLeavesNoFile)
{
    Rig r;
    acquire(r.ctrl, 10);
    r.ctrl.saveType = typeOf(ZV_FTYPE_MULTI_FRAME);
    int n = 0;
    for (const unsigned flags : {unsigned(ZV_FRAMESAVE_BINARY), 0u}) {
        SCOPED_TRACE(flags ? "binary" : "text");
        const std::string dir = folder("firstfull" + std::to_string(n++));
        const std::string name = dir + "/run.zmf";
        r.ctrl.saveFlags = flags;
        // The ten frames' size, saved elsewhere.
        r.ctrl.saveName = QString::fromStdString(dir + "-whole.zmf");
        r.ctrl.saveAcqData();
        ASSERT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
        const uintmax_t whole = fs::file_size(dir + "-whole.zmf");
        r.ctrl.saveName = QString::fromStdString(name);
        {
            // Room for about half of them.
            const FileSizeLimit full(whole / 2);
            r.ctrl.saveAcqData();
        }
        ASSERT_EQ(r.ctrl.errors.size(), 1);
        EXPECT_TRUE(r.ctrl.errors[0].contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << r.ctrl.errors[0].toStdString();
        EXPECT_TRUE(r.ctrl.errors[0].contains(QString::fromStdString(name))) << r.ctrl.errors[0].toStdString();
        r.ctrl.errors.clear();
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(dir))
            entries.push_back(e.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{}) << "a file of some of the frames is left";
        EXPECT_EQ(core()->dataMgr()->frameCountInFile(name.c_str()), 0u);
        r.ctrl.saveAcqData();
        EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
        EXPECT_EQ(core()->dataMgr()->frameCountInFile(name.c_str()), 10u);
    }
}

TEST(DevCtrlFiles, FailuresStopTheSaveAndNameTheFile)
{
    Rig r;
    const std::string dir = folder("fail");
    std::ofstream(dir + "/plain").put('x'); // a file where a folder should be
    acquire(r.ctrl, 4);

    // A cancelled dialog writes nothing and says nothing.
    r.ctrl.saveName.clear();
    r.ctrl.saveType = typeOf(ZV_FTYPE_ASCII_FRAME);
    r.ctrl.saveAcqData();
    r.ctrl.saveCurrentFrame();
    r.ctrl.saveAllFrames();
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"plain"});
    EXPECT_TRUE(r.ctrl.errors.isEmpty());

    // Four frames into a folder that cannot exist: one box, naming the first file.
    r.ctrl.saveName = QString::fromStdString(dir + "/plain/run.txt");
    r.ctrl.saveAcqData();
    ASSERT_EQ(r.ctrl.errors.size(), 1);
    EXPECT_TRUE(r.ctrl.errors[0].contains(QString::fromStdString(dir + "/plain/run0.txt"))) << r.ctrl.errors[0].toStdString();
    // The reason in words beside the name, not only the code.
    EXPECT_TRUE(r.ctrl.errors[0].contains(QString::fromLocal8Bit(std::strerror(ENOTDIR)))) << r.ctrl.errors[0].toStdString();
    r.ctrl.errors.clear();
    r.ctrl.saveAllFrames();
    ASSERT_EQ(r.ctrl.errors.size(), 1);
    EXPECT_TRUE(r.ctrl.errors[0].contains("run_0000.txt")) << r.ctrl.errors[0].toStdString();
    r.ctrl.errors.clear();
    r.ctrl.saveCurrentFrame();
    EXPECT_EQ(r.ctrl.errors.size(), 1);
    r.ctrl.errors.clear();

    // A folder standing at the file's name: the box says so, and the folder stays.
    fs::create_directories(dir + "/taken.txt");
    r.ctrl.saveName = QString::fromStdString(dir + "/taken.txt");
    r.ctrl.saveCurrentFrame();
    ASSERT_EQ(r.ctrl.errors.size(), 1);
    EXPECT_TRUE(r.ctrl.errors[0].contains(QStringLiteral("taken.txt: ") + QString::fromLocal8Bit(std::strerror(EISDIR)))) << r.ctrl.errors[0].toStdString();
    EXPECT_TRUE(fs::is_directory(dir + "/taken.txt"));
    r.ctrl.errors.clear();

    // A file that is not there: named in the box.
    r.ctrl.loadFiles({QString::fromStdString(dir + "/missing.zmf")});
    ASSERT_EQ(r.ctrl.errors.size(), 1);
    EXPECT_TRUE(r.ctrl.errors[0].contains("missing.zmf"));
}

TEST(DevCtrlFiles, NoFramesToSaveIsAnError)
{
    // A device that has measured nothing yet.
    struct Empty : FileCtrl<DevCtrlMpx> {
        using FileCtrl::FileCtrl;
        unsigned acqFrameCount() const override { return 0; }
    };
    QMpxFrame frame;
    QTabBar tabs;
    Empty ctrl(core(), simDevice(), &frame, &tabs);
    const std::string dir = folder("nothing");
    EXPECT_EQ(ctrl.saveFrames((dir + "/run.txt").c_str(), typeOf(ZV_FTYPE_ASCII_FRAME), 0), ZV_ERR_NO_DATA);
    ASSERT_EQ(ctrl.errors.size(), 1);
    EXPECT_TRUE(ctrl.errors[0].contains("run.txt"));
    EXPECT_TRUE(filesIn(dir).empty());
}

TEST(DevCtrlFiles, SubFrameNamesStayInsideTheChosenFolder)
{
    Rig r;
    const std::string dir = folder("subs");
    zv::IMpxFrame* f = makeFrame(4, 3, ZV_FRAMETYPE_U32, 1);
    ASSERT_NE(f, nullptr);
    for (const char* name : {"../evil", "a/b", "ToT"}) {
        zv::IMpxFrame* s = f->addSubFrame(name);
        ASSERT_NE(s, nullptr);
        s->init(4, 3, ZV_FRAMETYPE_U32);
    }
    r.ctrl.setFrame(f);
    r.ctrl.saveType = typeOf(ZV_FTYPE_ASCII_FRAME);
    r.ctrl.saveName = QString::fromStdString(dir + "/run.txt");
    r.ctrl.saveCurrentFrame();
    EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
    const std::vector<std::string> expected = {"run_ToT.txt",    "run_ToT.txt.dsc", "run____evil.txt", "run____evil.txt.dsc",
                                               "run_a_b.txt",    "run_a_b.txt.dsc"};
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(filesIn(dir), sorted);
    EXPECT_FALSE(fs::exists(appDir() + "/files/evil.txt"));
    // The last sub-frame stays chosen.
    EXPECT_EQ(r.ctrl.subFrameIndex(), 2);

    // The core's own sub-frame files use the same names.
    const std::string coreDir = folder("subs_core");
    ASSERT_EQ(f->save((coreDir + "/run.txt").c_str(), ZV_FTYPE_ASCII_FRAME, 0), 0);
    for (const std::string& name : filesIn(coreDir))
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(coreDir + "/run____evil.txt"));
}

TEST(DevCtrlFiles, SaveAllFramesNumbersFramesAndSubFrames)
{
    Rig r;
    const std::string dir = folder("all");
    acquire(r.ctrl, 3);
    r.ctrl.showAcqFrame(0);
    r.ctrl.saveType = typeOf(ZV_FTYPE_ASCII_FRAME);
    r.ctrl.saveName = QString::fromStdString(dir + "/run.txt");
    r.ctrl.saveAllFrames();
    EXPECT_TRUE(r.ctrl.lastFramesOnly);
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"run_0000.txt", "run_0000.txt.dsc", "run_0001.txt",
                                                      "run_0001.txt.dsc", "run_0002.txt", "run_0002.txt.dsc"}));
    // The last frame is the one shown.
    zv::IMpxFrame* shown = r.ctrl.currentFrame();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->dataU32()[0], 3u);
    shown->decRefCount();
}

TEST(DevCtrlFiles, FirstOutputFileIsTheFirstFileTheCoreWrites)
{
    Rig r;
    struct Case {
        const char* name;
        uint32_t fileType;
        uint32_t count;
        bool repeat;
        uint32_t repeatCount;
        uint32_t repeatFlags;
        std::vector<std::string> existing;
        const char* expected;
    };
    const Case cases[] = {
        {"run.txt", ZV_FTYPE_ASCII_FRAME, 10, false, 1, 0, {}, "run_00.txt"},
        {"run.txt", ZV_FTYPE_ASCII_FRAME, 1, false, 1, 0, {}, "run.txt"},
        {"run.txt", ZV_FTYPE_AUTODETECT, 3, false, 1, 0, {}, "run_0.txt"},
        {"run.zmf", ZV_FTYPE_AUTODETECT, 3, false, 1, 0, {}, "run.zmf"},
        {"run.txt", ZV_FTYPE_ASCII_FRAME, 1, true, 3, ZV_REPEAT_CONTINUE_SERIES, {"run_r0.txt", "run_r1.txt"}, "run_r2.txt"},
        {"run.txt", ZV_FTYPE_ASCII_FRAME, 2, true, 2, ZV_REPEAT_DIR, {}, "0/run_0.txt"},
        {"run.txt", ZV_FTYPE_ASCII_FRAME, 1, true, 0, 0, {}, "run_r0.txt"},
        {"run.txt", ZV_FTYPE_ASCII_FRAME, 1, true, 0, ZV_REPEAT_CONTINUE_SERIES, {"run_r0.txt"}, "run_r1.txt"},
    };
    for (const Case& c : cases) {
        const std::string dir = folder("first");
        for (const std::string& e : c.existing)
            std::ofstream(dir + "/" + e) << "0\n";
        AcqParams& p = r.ctrl.acqParams();
        p = AcqParams();
        p.fileName = dir + "/" + c.name;
        p.fileType = c.fileType;
        p.count = c.count;
        p.time = 0.001;
        p.repeat = c.repeat;
        p.repeatCount = c.repeatCount;
        p.repeatFlags = c.repeatFlags;
        p.fileOutputEnabled = true;
        const QString predicted = r.ctrl.getFirstOutputFileName();
        EXPECT_EQ(predicted.toStdString(), dir + "/" + c.expected) << c.name << " " << c.count;
        // The run writes that very file first: with series until stopped, one series is enough.
        if (c.repeat && c.repeatCount == 0) {
            int result = 1;
            QObject::connect(&r.ctrl, &DevCtrlMpx::acqRepeatFinished, &r.frame, [&] { r.ctrl.setAcqRepeatEnabled(false); });
            QObject::connect(&r.ctrl, &DevCtrlMpx::acqAllFinished, &r.frame, [&](int v) { result = v; });
            r.ctrl.startAcq();
            ASSERT_TRUE(waitUntil([&] { return result != 1 && !r.ctrl.isAcqRunning(); }));
            QObject::disconnect(&r.ctrl, nullptr, &r.frame, nullptr);
            ASSERT_EQ(result, 0);
        } else {
            ASSERT_EQ(runToEnd(r.ctrl), 0) << c.name;
        }
        EXPECT_TRUE(fs::exists(predicted.toStdString())) << predicted.toStdString();
        for (const std::string& e : c.existing) // series on disk are never written over
            EXPECT_EQ(fs::file_size(dir + "/" + e), 2u) << e;
    }
}

// The device removed while a save of frames runs (marked as the removing thread does): the
// save stops before the next frame, keeps what it wrote and says how much in its notice; the
// controller counts as busy while the save runs, and starts no save afterwards.
TEST(DevCtrlFiles, SaveStoppedByTheDeviceRemovalKeepsWhatItWrote)
{
    const std::string dir = folder("removedsave");
    struct Case {
        const char* name;
        uint32_t type;
        bool allFrames; // saveAllFrames, else saveAcqData
        const char* counted; // "files", "frames", or "frames ... to <file>"
    };
    const Case cases[] = {{"each.txt", ZV_FTYPE_ASCII_FRAME, false, "files were written."},
                          {"one.zmf", ZV_FTYPE_MULTI_FRAME, false, "frames were written to "},
                          {"all.txt", ZV_FTYPE_ASCII_FRAME, true, "frames were written."}};
    constexpr unsigned kFrames = 20;
    constexpr int kRemovedDuring = 3; // the removal comes while the fourth frame is written
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir + "/" + std::string(c.name).substr(0, std::string(c.name).find('.'));
        fs::create_directories(sub);
        Rig r;
        acquire(r.ctrl, kFrames);
        bool busyWhileSaving = true;
        r.ctrl.beforeSaveFrame = [&](int written) {
            busyWhileSaving = busyWhileSaving && r.ctrl.isBusy();
            if (written == kRemovedDuring)
                r.ctrl.deviceRemoved();
        };
        r.ctrl.saveType = typeOf(c.type);
        r.ctrl.saveName = QString::fromStdString(sub + "/" + c.name);
        if (c.allFrames)
            r.ctrl.saveAllFrames();
        else
            r.ctrl.saveAcqData();
        EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
        EXPECT_TRUE(busyWhileSaving);
        EXPECT_FALSE(r.ctrl.isBusy());
        EXPECT_EQ(r.ctrl.framesSaved, kRemovedDuring + 1);
        QString expected = QString("Saving stopped: the device was removed; %1 of %2 ").arg(kRemovedDuring + 1).arg(kFrames) + c.counted;
        if (c.type == ZV_FTYPE_MULTI_FRAME) {
            expected += r.ctrl.saveName + ".";
            EXPECT_EQ(core()->dataMgr()->frameCountInFile(r.ctrl.saveName.toUtf8().constData()), unsigned(kRemovedDuring + 1));
        } else {
            size_t files = 0;
            for (const auto& e : fs::directory_iterator(sub))
                files += e.path().extension() == ".txt";
            EXPECT_EQ(files, size_t(kRemovedDuring + 1));
        }
        EXPECT_EQ(r.ctrl.removalNotice(), expected);
        // Nothing more reaches the removed device's files.
        const int dialogs = r.ctrl.saveDialogs;
        r.ctrl.saveAcqData();
        r.ctrl.saveAllFrames();
        r.ctrl.saveCurrentFrame();
        EXPECT_EQ(r.ctrl.saveDialogs, dialogs);
    }
}

TEST(DevCtrlFiles, LoadedFilesReplaceTheAcquiredData)
{
    Rig r;
    const std::string dir = folder("load");
    acquire(r.ctrl, 10);
    r.ctrl.saveType = typeOf(ZV_FTYPE_MULTI_FRAME);
    r.ctrl.saveName = QString::fromStdString(dir + "/ten.zmf");
    r.ctrl.saveAcqData();
    acquire(r.ctrl, 2);
    r.ctrl.saveName = QString::fromStdString(dir + "/two.zmf");
    r.ctrl.saveFlags = ZV_FRAMESAVE_BINARY;
    r.ctrl.saveAcqData();
    ASSERT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();

    int announced = -1;
    QObject::connect(&r.ctrl, &DevCtrlMpx::acqFrameCountChange, &r.frame, [&](int n) { announced = n; });
    r.ctrl.loadFiles({QString::fromStdString(dir + "/ten.zmf"), QString::fromStdString(dir + "/two.zmf")});
    settle();
    EXPECT_TRUE(r.ctrl.errors.isEmpty()) << r.ctrl.errors.join("|").toStdString();
    EXPECT_EQ(announced, 12);
    EXPECT_EQ(r.ctrl.acqFrameCount(), 12u);
    EXPECT_EQ(r.ctrl.acqDataCount(), 12u);
    ASSERT_EQ(r.ctrl.loadedFiles().size(), 12);
    EXPECT_EQ(r.ctrl.loadedFiles()[10].index, 0u);
    EXPECT_TRUE(r.ctrl.loadedFiles()[10].fileName.endsWith("two.zmf"));
    // Frame i of the list is frame i of its file; the last one is shown.
    for (unsigned i : {0u, 9u, 10u, 11u}) {
        zv::IMpxFrame* f = r.ctrl.frame(i);
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(f->dataU32()[0], i < 10 ? i + 1 : i - 9) << i;
        f->decRefCount();
    }
    zv::IMpxFrame* shown = r.ctrl.currentFrame();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->dataU32()[0], 2u);
    shown->decRefCount();
    EXPECT_EQ(r.ctrl.frame(12), nullptr);

    // Saving what was loaded writes the loaded frames.
    r.ctrl.saveType = typeOf(ZV_FTYPE_MULTI_FRAME);
    r.ctrl.saveFlags = 0;
    r.ctrl.saveName = QString::fromStdString(dir + "/again.zmf");
    r.ctrl.saveAcqData();
    EXPECT_EQ(core()->dataMgr()->frameCountInFile((dir + "/again.zmf").c_str()), 12u);

    // A file that is not there adds nothing and is named; the others stay.
    r.ctrl.loadFiles({QString::fromStdString(dir + "/two.zmf"), QString::fromStdString(dir + "/gone.zmf")});
    ASSERT_EQ(r.ctrl.errors.size(), 1);
    EXPECT_TRUE(r.ctrl.errors[0].contains("gone.zmf"));
    EXPECT_EQ(r.ctrl.acqFrameCount(), 2u);
    r.ctrl.errors.clear();

    // A corrupt file: counted, but its frames cannot be read.
    std::ofstream(dir + "/bad.zmf") << "garbage";
    fs::copy_file(dir + "/ten.zmf.dsc", dir + "/bad.zmf.dsc");
    fs::copy_file(dir + "/ten.zmf.idx", dir + "/bad.zmf.idx");
    r.ctrl.loadFiles({QString::fromStdString(dir + "/bad.zmf")});
    settle();
    ASSERT_EQ(r.ctrl.errors.size(), 1);
    EXPECT_TRUE(r.ctrl.errors[0].contains("bad.zmf"));
    r.ctrl.errors.clear();

    // A new acquisition brings the device's data back.
    acquire(r.ctrl, 1);
    EXPECT_TRUE(r.ctrl.loadedFiles().isEmpty());
}

TEST(DevCtrlFiles, PixelDataSavedAndLoadedWithFrames)
{
    zv::IDevTpx3* dev = dynamic_cast<zv::IDevTpx3*>(timepix3Device());
    ASSERT_NE(dev, nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    FileCtrl<PluginDevhelm::DevCtrlTpx3> ctrl(core(), dev, &frame, &tabs);
    const std::string dir = folder("pixels");
    AcqParams& p = ctrl.acqParams();
    p = AcqParams();
    p.type = 3;
    p.count = 1;
    PluginDevhelm::AcqParamsTpx3 dd;
    dd.timeDataDriven = 0.05;
    ctrl.setAcqParamsTpx3(dd);
    ASSERT_EQ(runToEnd(ctrl), 0);
    zv::ITpx3Pixels* pixels = ctrl.lastTpx3Pixels();
    ASSERT_NE(pixels, nullptr);
    pixels->decRefCount();

    // Pixel data goes through the worker; a Tpx3 type that holds frames is offered too.
    bool typesHaveFrames = true;
    for (zv::IFileType* t : ctrl.saveFileTypes(true))
        typesHaveFrames = typesHaveFrames && t->isDataFormatSupported(ZV_DATAFORMAT_FRAME);
    EXPECT_TRUE(typesHaveFrames);
    ctrl.saveType = typeOf(ZV_FTYPE_TPX3_PIXELS_ASCII);
    ASSERT_NE(ctrl.saveType, nullptr);
    ctrl.saveName = QString::fromStdString(dir + "/hits.t3pa");
    int saved = 1;
    QObject::connect(&ctrl, &DevCtrlMpx::sigProgressDialogFinished, &frame, [&](int rc, QString) { saved = rc; });
    ctrl.saveAcqData();
    ASSERT_TRUE(waitUntil([&] { return saved != 1; }));
    EXPECT_EQ(saved, 0);
    EXPECT_TRUE(fs::exists(dir + "/hits.t3pa"));
    // A heading and one line per event of the run.
    std::ifstream hits(dir + "/hits.t3pa");
    size_t lines = 0;
    for (std::string line; std::getline(hits, line);)
        ++lines;
    EXPECT_EQ(lines, 1u + simhw::DD_CHUNKS * simhw::DD_EVENTS_PER_CHUNK);
    EXPECT_TRUE(ctrl.errors.isEmpty()) << ctrl.errors.join("|").toStdString();

    // Ten frames beside it.
    Rig r;
    acquire(r.ctrl, 10);
    r.ctrl.saveType = typeOf(ZV_FTYPE_MULTI_FRAME);
    r.ctrl.saveName = QString::fromStdString(dir + "/ten.zmf");
    r.ctrl.saveAcqData();

    ctrl.loadFiles({QString::fromStdString(dir + "/hits.t3pa"), QString::fromStdString(dir + "/ten.zmf")});
    settle();
    EXPECT_TRUE(ctrl.errors.isEmpty()) << ctrl.errors.join("|").toStdString();
    ASSERT_EQ(ctrl.acqFrameCount(), 11u);
    EXPECT_FALSE(ctrl.loadedFiles()[0].frameEntry);
    EXPECT_EQ(ctrl.loadedFiles()[0].fileType, uint32_t(ZV_FTYPE_TPX3_PIXELS_ASCII));
    EXPECT_TRUE(ctrl.loadedFiles()[1].frameEntry);
    zv::ITpx3Pixels* loaded = ctrl.tpx3Pixels(0);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->dataFormat(), uint32_t(ZV_DATAFORMAT_TPX3_PIXELS));
    loaded->decRefCount();
    EXPECT_EQ(ctrl.tpx3Pixels(1), nullptr);
    zv::IMpxFrame* preview = ctrl.frame(0);
    ASSERT_NE(preview, nullptr);
    preview->decRefCount();

    // Pixel-event files alone are no frames to show: the user is told and the loaded list,
    // the current frame and the picture stay as they were.
    zv::IMpxFrame* shownBefore = ctrl.currentFrame();
    const std::vector<double> pictureBefore(frame.image->data.get(), frame.image->data.get() + size_t(frame.image->dataWidth) * frame.image->dataHeight);
    const QString pixelFile = QString::fromStdString(dir + "/hits.t3pa");
    ctrl.errors.clear();
    ctrl.loadFiles({pixelFile});
    settle();
    EXPECT_EQ(ctrl.errors, QStringList({pixelFile + " holds pixel events, not frames."}));
    EXPECT_EQ(ctrl.acqFrameCount(), 11u);
    zv::IMpxFrame* shownAfter = ctrl.currentFrame();
    EXPECT_EQ(shownAfter, shownBefore);
    const std::vector<double> pictureAfter(frame.image->data.get(), frame.image->data.get() + size_t(frame.image->dataWidth) * frame.image->dataHeight);
    EXPECT_EQ(pictureAfter, pictureBefore);
    for (zv::IMpxFrame* f : {shownBefore, shownAfter})
        if (f)
            f->decRefCount();
    ctrl.errors.clear();
    ctrl.loadFiles({pixelFile, pixelFile});
    settle();
    EXPECT_EQ(ctrl.errors, QStringList({pixelFile + ", " + pixelFile + " hold pixel events, not frames."}));
}

TEST(DevCtrlFiles, PixelConfigurationWithItsDacs)
{
    zv::IDevMpx2* dev = dynamic_cast<zv::IDevMpx2*>(timepixDevice());
    ASSERT_NE(dev, nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    FileCtrl<PluginDevhelm::DevCtrlMpx2> ctrl(core(), dev, &frame, &tabs);
    const std::string dir = folder("pixcfg");
    const QString bpc = QString::fromStdString(dir + "/cfg.bpc");

    // The frame tab offers the binary form only.
    ctrl.pixCfgName = bpc;
    ctrl.pixCfgFilter = "Binary Pixel Configuration (*.bpc)";
    zv::IMpxPixCfg* cfg = dev->pixCfg();
    ASSERT_NE(cfg, nullptr);
    cfg->maskAll(false);
    cfg->mask(5, true);
    ctrl.savePixCfg();
    EXPECT_TRUE(ctrl.lastSave);
    EXPECT_EQ(ctrl.offeredFilters, QStringList{"Binary Pixel Configuration (*.bpc)"});
    ASSERT_TRUE(ctrl.errors.isEmpty()) << ctrl.errors.join("|").toStdString();
    ASSERT_TRUE(fs::exists(bpc.toStdString()));

    // Opening brings the mask back and, with cfg.bpc.dacs beside it, the DACs too.
    zv::IMpxDacs* dacs = dev->dacs();
    ASSERT_NE(dacs, nullptr);
    const int before = dacs->dac(0, 0);
    const int saved = before == 7 ? 8 : 7;
    dacs->setDac(0, 0, saved);
    ASSERT_EQ(dacs->saveToFile((bpc + ".dacs").toUtf8().constData()), 0);
    dacs->setDac(0, 0, saved + 1);
    cfg->mask(5, false);
    ctrl.openPixCfg();
    EXPECT_FALSE(ctrl.lastSave);
    EXPECT_TRUE(ctrl.errors.isEmpty()) << ctrl.errors.join("|").toStdString();
    EXPECT_TRUE(cfg->isMasked(5));
    EXPECT_EQ(dacs->dac(0, 0), saved);

    // Without the ".dacs" the DACs stay as they are, silently.
    fs::remove(bpc.toStdString() + ".dacs");
    dacs->setDac(0, 0, before);
    ctrl.openPixCfg();
    EXPECT_TRUE(ctrl.errors.isEmpty());
    EXPECT_EQ(dacs->dac(0, 0), before);

    // The mode tab offers the Timepix-mode matrix as text.
    ctrl.showPixCfgFrames(true);
    ctrl.onCurrentTabChanged(4);
    ctrl.pixCfgName = QString::fromStdString(dir + "/mode.txt");
    ctrl.pixCfgFilter = "Ascii Timepix mode Matrix (*.txt)";
    ctrl.savePixCfg();
    EXPECT_EQ(ctrl.offeredFilters, (QStringList{"Binary Pixel Configuration (*.bpc)", "Ascii Timepix mode Matrix (*.txt)"}));
    EXPECT_TRUE(ctrl.errors.isEmpty()) << ctrl.errors.join("|").toStdString();
    EXPECT_TRUE(fs::exists(dir + "/mode.txt"));

    // A file that cannot be read, or written, is named in the box.
    ctrl.pixCfgName = QString::fromStdString(dir + "/missing.bpc");
    ctrl.pixCfgFilter = "Binary Pixel Configuration (*.bpc)";
    ctrl.openPixCfg();
    ASSERT_EQ(ctrl.errors.size(), 1);
    EXPECT_TRUE(ctrl.errors[0].contains("missing.bpc"));
    ctrl.pixCfgName = QString::fromStdString(dir + "/missing.bpc/cfg.bpc");
    ctrl.savePixCfg();
    ASSERT_EQ(ctrl.errors.size(), 2);
    EXPECT_TRUE(ctrl.errors[1].contains("missing.bpc/cfg.bpc"));
    // A cancelled dialog changes nothing.
    ctrl.pixCfgName.clear();
    ctrl.openPixCfg();
    EXPECT_EQ(ctrl.errors.size(), 2);
    cfg->maskAll(false);
    ctrl.showPixCfgFrames(false);
}

TEST(DevCtrlFiles, FactoryConfigurationFailureShowsItsText)
{
    QMpxFrame frame;
    QTabBar tabs;
    FileCtrl<DevCtrlMpx> ctrl(core(), simDevice(), &frame, &tabs);
    int result = 1;
    QObject::connect(&ctrl, &DevCtrlMpx::sigProgressDialogFinished, &frame, [&](int r, QString) { result = r; });
    ctrl.loadFactoryCfg();
    ASSERT_TRUE(waitUntil([&] { return result != 1; }));
    if (result == 0)
        EXPECT_TRUE(ctrl.errors.isEmpty());
    else
        EXPECT_EQ(ctrl.errors, QStringList{"Factory configuration not found."});
}

// ---------------------------------------------------------------------------------------
// What a run asks of the hardware, per acquisition type.

namespace {

constexpr uint32_t SERIAL_MPX2 = simhw::DECLARED_FIRST_SERIAL + 2;
constexpr uint32_t SERIAL_TPX3 = simhw::DECLARED_FIRST_SERIAL + 3;

// The device's calls from index `from` on, of the acquisition operations only.
std::vector<std::string> acqCalls(simhw::ISimDev* sim, size_t from)
{
    std::vector<std::string> out;
    const std::vector<std::string> calls = sim->calls();
    for (size_t i = from; i < calls.size(); ++i)
        for (const char* op : {"startAcquisition", "setAcqMode", "sendTestPulses", "setTestPulseCfg", "setGeneralConfig"})
            if (calls[i].rfind(op, 0) == 0)
                out.push_back(calls[i].substr(0, calls[i].find(" digital="))); // the pulses' own form is in setTestPulseCfg
    return out;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& s : items)
        text += s + "; ";
    return text;
}

} // namespace

TEST(DevCtrlRecords, MedipixTypesReachTheHardware)
{
    zv::IDevMpx2* dev = dynamic_cast<zv::IDevMpx2*>(timepixDevice());
    simhw::ISimDev* sim = simControl(SERIAL_MPX2);
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(sim, nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    FileCtrl<PluginDevhelm::DevCtrlMpx2> ctrl(core(), dev, &frame, &tabs);
    PluginDevhelm::TpParams tp = ctrl.tpParams();
    tp.mpx2.count = 7;
    tp.mpx2.period = 0.0005;
    tp.mpx2.height = 0.25;
    ctrl.setTpParams(tp);
    struct Case {
        uint32_t type;
        uint32_t frames;   // frames the device keeps afterwards
        std::string calls; // what reaches the hardware
    };
    auto pulses = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "sendTestPulses 7 0.0005 0.25; ";
        return text;
    };
    const double time = std::max(0.01, dev->acqTimeMin());
    char start[64];
    snprintf(start, sizeof(start), "startAcquisition 2 %g; ", time);
    const Case cases[] = {
        {0, 2, std::string("setAcqMode 1; ") + start},
        {1, 1, std::string("setAcqMode 1; ") + start},
        // Two frames for each of the 2 x 2 test-pulse spacing steps; integral: one frame.
        {2, 8, "setAcqMode 1; " + pulses(8)},
        {4, 1, "setAcqMode 1; " + pulses(2)},
    };
    for (const Case& c : cases) {
        AcqParams& p = ctrl.acqParams();
        p = AcqParams();
        p.type = c.type;
        p.count = 2;
        p.time = time;
        p.mode = 1;
        p.spacing = 1;
        p.tpSpacing = 2;
        const size_t from = sim->calls().size();
        ASSERT_EQ(runToEnd(ctrl), 0) << c.type;
        EXPECT_EQ(joined(acqCalls(sim, from)), c.calls) << "type " << c.type;
        EXPECT_EQ(ctrl.acqFrameCount(), c.frames) << "type " << c.type;
    }
}

TEST(DevCtrlRecords, Timepix3TypesReachTheHardware)
{
    zv::IDevTpx3* dev = dynamic_cast<zv::IDevTpx3*>(timepix3Device());
    simhw::ISimDev* sim = simControl(SERIAL_TPX3);
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(sim, nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    FileCtrl<PluginDevhelm::DevCtrlTpx3> ctrl(core(), dev, &frame, &tabs);
    PluginDevhelm::TpParams tp = ctrl.tpParams();
    tp.tpx3.count = 5;
    tp.tpx3.period = 4e-6;
    tp.tpx3.phase = 3;
    tp.tpx3.digital = true;
    tp.tpx3.external = false;
    ctrl.setTpParams(tp);
    PluginDevhelm::AcqParamsTpx3 dd;
    dd.timeDataDriven = 0.05;
    ctrl.setAcqParamsTpx3(dd);
    struct Case {
        uint32_t type;
        double ddTime;
        int result;
        uint32_t frames;
        std::string calls;
    };
    const double time = std::max(0.01, dev->acqTimeMin());
    char text[64];
    snprintf(text, sizeof(text), "startAcquisition 2 %g; ", time);
    const std::string frames = std::string("setGeneralConfig dataDriven=0 tp=0; setAcqMode 1; ") + text;
    // Test pulses with "TpSpacing" 2: one frame for each of the 2 x 2 steps, for each frame.
    snprintf(text, sizeof(text), "setTestPulseCfg 5 4e-06 3 1 0; startAcquisition 1 %g; ", time);
    std::string steps;
    for (int i = 0; i < 8; ++i)
        steps += text;
    const std::string pulses = "setGeneralConfig dataDriven=0 tp=0; setAcqMode 1; setGeneralConfig dataDriven=0 tp=1; " +
                               steps + "setGeneralConfig dataDriven=0 tp=0; ";
    // Data driven: the data-driven time (0: until stopped, which the hardware gets as 1e10 s);
    // with test pulses in one pass, as "Spacing" is 1.
    auto pixels = [](const char* seconds, bool testPulses) {
        const std::string start = std::string("startAcquisition 2 ") + seconds + "; ";
        if (!testPulses)
            return "setGeneralConfig dataDriven=1 tp=0; setAcqMode 1; " + start;
        return "setGeneralConfig dataDriven=1 tp=0; setAcqMode 1; setGeneralConfig dataDriven=1 tp=1; "
               "setTestPulseCfg 5 4e-06 3 1 0; " +
               start + "setGeneralConfig dataDriven=1 tp=0; ";
    };
    const Case cases[] = {
        {0, 0.05, 0, 2, frames},
        {1, 0.05, 0, 1, frames},
        {2, 0.05, 0, 8, pulses},
        {3, 0.05, 0, 1, pixels("0.05", false)},
        {4, 0.05, 0, 1, pulses},
        {5, 0.05, 0, 1, pixels("0.05", true)},
        {5, 0, 0, 1, pixels("1e+10", true)},
        {3, 0, 0, 1, pixels("1e+10", false)},
        {9, 0.05, 0, 2, frames}, // unknown types measure frames
    };
    for (const Case& c : cases) {
        AcqParams& p = ctrl.acqParams();
        p = AcqParams();
        p.type = c.type;
        p.count = 2;
        p.time = time;
        p.mode = 1;
        p.spacing = 1;
        p.tpSpacing = 2;
        PluginDevhelm::AcqParamsTpx3 dd;
        dd.timeDataDriven = c.ddTime;
        ctrl.setAcqParamsTpx3(dd);
        const size_t from = sim->calls().size();
        EXPECT_EQ(runToEnd(ctrl), c.result) << c.type;
        EXPECT_EQ(joined(acqCalls(sim, from)), c.calls) << "type " << c.type << " " << c.ddTime;
        EXPECT_EQ(ctrl.acqFrameCount(), c.frames) << "type " << c.type << " " << c.ddTime;
    }
}
