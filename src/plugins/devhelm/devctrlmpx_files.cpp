// The controller's files: saving frames and acquired data in the device's file types,
// loading data files in place of the acquired data, the device's pixel configuration and
// configuration files, the factory configuration, and the name of the first file a planned
// acquisition writes.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QPointer>
#include <QProgressDialog>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "devctrlmpx.h"
#include "fileutils.h"
#include "loadedfile.h"
#include "outputnames.h"
#include "qmyfiledialog.h"
#include "qmpxframe.h"
#include "qtutils.h"
#include "replacefile.h"
#include "windowend.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

#ifndef ZV_DEVINFO_TYPE_KAVLO
// This value is used when the included headers do not define the type themselves; saveFileTypes
// compares the device's type with it.
#define ZV_DEVINFO_TYPE_KAVLO 4
#endif

namespace PluginDevhelm {

namespace {

// Timepix3 pixel data is saved without the dummy pixels that pad the readout.
constexpr uint32_t TPX3_PIXSAVE_FILTERDUMMY = 1;

// An empty path counts as missing, and so does one that stat cannot reach for whatever reason.
// Links are followed, so a link whose target is gone counts as missing too.
bool pathExists(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

// File names go to the data manager as UTF-8 bytes with the platform's separators. The temporary
// lives no longer than the full expression, so callers that need the pointer longer keep the
// QByteArray in a variable.
QByteArray nativeUtf8(const QString& name) { return QDir::toNativeSeparators(name).toUtf8(); }

// Draws the values as a picture of twice the frame's width and height, so a 256 x 256 frame gives
// 512 x 512 pixels. The view's colour map and gamma are used when there is an image; otherwise the
// picture is gray with gamma 0. minimum and maximum are the values at the ends of the colour
// scale.
template <typename T>
int savePicture(const T* values, zv::IMpxFrame* frame, const char* name, double minimum, double maximum,
                const QMpxImage* image)
{
    const ColorMap::DefaultColorMap map = image && image->colorMap ? image->colorMap->getDefaultColorMap() : ColorMap::Gray;
    const double gamma = image ? image->gamma : 0;
    const unsigned w = frame->width(), h = frame->height();
    const int written = QMpxFrame::saveToFile(values, w, h, name, 2 * w, 2 * h, QMpxFrame::ImageAreaSize, minimum,
                                              maximum, true, true, true, false, false, map, gamma);
    // saveToFile reports success as 1, while the callers here take 0 for success, so the result is
    // turned round.
    return written == 1 ? 0 : ZV_ERR_WRITE_FILE;
}

} // namespace

// Gives the frame with a reference that the caller must release, or null. asIMpxFrame may answer
// with the data object itself; that pointer carries no reference of its own, so one is added.
// Without it the caller's decRefCount would take away the reference that keeps the data alive.
zv::IMpxFrame* frameOfData(zv::IData* data, uint32_t index)
{
    zv::IMpxFrame* f = data ? data->asIMpxFrame(index) : nullptr;
    if (f && static_cast<zv::IData*>(f) == data)
        f->incRefCount();
    return f;
}

// ---------------------------------------------------------------------------------------
// Background tasks

void DevCtrlMpx::runFileTask(const QString& label, const std::function<FileTaskResult()>& task,
                             std::function<QString(const FileTaskResult* result)> atExit)
{
    // A non-null mProgressDialog also marks a running task: loadFactoryCfg and saveAcqData refuse
    // to start another while it is set. It is therefore set before the thread starts.
    mProgressDialog = new QProgressDialog(label, QString(), 0, 1);
    mProgressDialog->setWindowModality(Qt::ApplicationModal);
    mProgressDialog->setMinimumDuration(1000);
    mProgressDialog->setCancelButton(nullptr);
    // What the thread hands over: the result, then the flag (released after it).
    struct Outcome {
        // Written by the thread before ended is set, and read by the exit handler only after it
        // has seen ended as true. That order is what makes the plain, unlocked field usable from
        // two threads.
        FileTaskResult result;
        std::atomic<bool> ended{false};
    };
    // Shared by the thread and the exit handler, so the result outlives whichever of them finishes
    // first.
    auto outcome = std::make_shared<Outcome>();
    mFileTask = std::make_unique<zvwin::TurnedLoop>();
    // The process ends under the task (the display went away): its thread would be cut off
    // where it stands, its file half written, so the shutdown waits for it, bounded.
    mFileTask->setAtExit([outcome, atExit = std::move(atExit), mark = mFileTask.get()] {
        QElapsedTimer clock;
        clock.start();
        while (!outcome->ended.load(std::memory_order_acquire) && clock.elapsed() < kFileTaskExitWaitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // When the wait ran out, the thread may still be writing the result, so atExit gets null
        // instead of a look at a half-written pair.
        if (atExit)
            mark->setProgress(atExit(outcome->ended.load(std::memory_order_acquire) ? &outcome->result : nullptr));
    });
    // The thread carries this guarded pointer and not a bare one, because the controller may be
    // deleted while the task runs. For the same reason a task should capture what it needs by
    // value and leave the controller alone.
    QPointer<DevCtrlMpx> self(this);
    // The result comes back through the application object, on the GUI thread, where the
    // guard tells whether the controller still exists.
    const int started = createThread([task, self, outcome]() {
        outcome->result = task();
        // The release store pairs with the acquire loads in the exit handler: whoever sees true
        // also sees the finished result.
        outcome->ended.store(true, std::memory_order_release);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, result = outcome->result]() {
            if (self)
                emit self->sigProgressDialogFinished(result.first, result.second);
        });
    });
    // A thread that did not start will never post a result, so the finish handler is called here
    // with the start code. Otherwise the dialog would stay up and block later tasks.
    if (started != 0)
        onProgressDialogFinished(started, label + " could not be started.");
}

int DevCtrlMpx::loadConfig(const char* path)
{
    // Runs on the calling thread and hands back the device's own code; the longer factory load
    // goes through runFileTask instead.
    if (!mDev || !path)
        return ZV_ERR_INVALID_ARG;
    return mDev->loadConfigFromFile(path);
}

int DevCtrlMpx::saveConfig(const char* path)
{
    if (!mDev || !path)
        return ZV_ERR_INVALID_ARG;
    return mDev->saveConfigToFile(path);
}

void DevCtrlMpx::loadFactoryCfg()
{
    // One file task at a time: mProgressDialog and mFileTask each hold a single task.
    if (!mDev || mProgressDialog)
        return;
    // A copy of the pointer lets the thread work without touching the controller's members.
    zv::IDevMpx* device = mDev;
    runFileTask("Loading factory config...", [device]() {
        const int result = device->loadFactoryConfig();
        // The text goes along with whatever code came back, 0 included, so a receiver has to judge
        // by the code and not by the presence of a text.
        return std::make_pair(result, QString("Factory configuration not found."));
    });
}

// ---------------------------------------------------------------------------------------
// Dialogs

QWidget* DevCtrlMpx::dialogParent() const
{
    // Owned by the view through the frame: the view's removal finds and closes them.
    return mFrame;
}

QString DevCtrlMpx::askPixCfgFileName(bool save, const QString& filter, QString* chosenFilter)
{
    // Saving and opening remember their last directories under separate keys.
    const QString name =
        save ? QMyFileDialog::getSaveFileName(dialogParent(), "Save Pixel Configuration", QLastDir("devctrl/savepixcfg"), filter,
                                              chosenFilter, {})
             : QMyFileDialog::getOpenFileName(dialogParent(), "Open Pixel Configuration", QLastDir("devctrl/openpixcfg"), filter,
                                              chosenFilter, {});
    // A cancelled dialog gives an empty name, which stays empty here; callers test for that.
    return QDir::toNativeSeparators(name);
}

std::vector<zv::IFileType*> DevCtrlMpx::saveFileTypes(bool framesOnly) const
{
    // The result is empty without a data manager or a device, and getSaveFileName then gives up
    // before it opens a dialog.
    std::vector<zv::IFileType*> types;
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    if (!mgr || !mDev)
        return types;
    zv::PtrList<zv::IFileType*> list;
    mgr->deviceSupportedFileTypesList(mDev, &list);
    types = list.vect();
    zv::_DevInfo info{};
    // The Kavlo readout writes its raw files itself, during the measurement.
    if (mDev->deviceInfo(&info) == 0 && info.type == ZV_DEVINFO_TYPE_KAVLO) {
        for (auto it = types.begin(); it != types.end(); ++it) {
            // The first type with the extension t3r is taken out. The loop has to stop right after
            // the erase, which makes the iterator invalid.
            if (*it && QString::fromUtf8((*it)->extension()) == "t3r") {
                types.erase(it);
                break;
            }
        }
    }
    std::vector<zv::IFileType*> shown;
    // Null entries are dropped here, so users of the list may call each type without a test. With
    // framesOnly the types that cannot hold frames go as well.
    for (zv::IFileType* t : types)
        if (t && (!framesOnly || t->isDataFormatSupported(ZV_DATAFORMAT_FRAME)))
            shown.push_back(t);
    return shown;
}

QString DevCtrlMpx::saveFileFilter(const zv::IFileType* type)
{
    // A type named "ASCII" with extension "txt" gives "ASCII (*.txt)". getSaveFileName finds the
    // chosen type by comparing this text, so the list shown and the list searched must both be
    // built with it.
    return QString::fromUtf8(type->name()) + " (*." + QString::fromUtf8(type->extension()) + ")";
}

QString DevCtrlMpx::getSaveFileName(zv::IFileType** type, unsigned* flags, bool framesOnly)
{
    // Cleared before any return, so a cancelled dialog or a type without further choices leaves 0
    // and not the caller's old value.
    if (flags)
        *flags = 0;
    const std::vector<zv::IFileType*> types = saveFileTypes(framesOnly);
    if (types.empty())
        return QString();
    QStringList filters;
    for (zv::IFileType* t : types)
        filters << saveFileFilter(t);
    QString chosen;
    const QString name = QMyFileDialog::getSaveFileName(dialogParent(), "Save Frames", QLastDir("devctrl/savefile"),
                                                        filters.join(";;"), &chosen, {}, QString());
    // filters and types were filled in the same order, so the position of the chosen text is also
    // the position of its type. Two types with equal texts would both lead to the first of them.
    const qsizetype at = filters.indexOf(chosen);
    // An empty name is the one sign of failure for callers; it stands for a cancelled dialog, an
    // unknown filter and an empty type list alike. type is not set in these cases.
    if (name.isEmpty() || at < 0)
        return QString();
    zv::IFileType* t = types[static_cast<size_t>(at)];
    if (type)
        *type = t;
    // The multi-frame type alone has variants to choose from, so a second question follows for it.
    if (flags && t->id() == ZV_FTYPE_MULTI_FRAME)
        *flags = getMultiFrameTypeFlags();
    return name;
}

unsigned DevCtrlMpx::getMultiFrameTypeFlags()
{
    const QStringList items = {"ASCII Sparse", "ASCII Matrix", "Binary Sparse", "Binary Matrix"};
    // Runs parallel to items: the chosen text's position picks the flags, for example "Binary
    // Matrix" at position 3 gives ZV_FRAMESAVE_BINARY. A new entry has to go into both lists at
    // the same place.
    const unsigned flags[] = {ZV_FRAMESAVE_SPARSEX, 0, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX, ZV_FRAMESAVE_BINARY};
    bool ok = false;
    const QString item = QInputDialog::getItem(dialogParent(), "Multiframe type", "Please select the type of multi frame file",
                                               items, 0, false, &ok);
    const qsizetype at = items.indexOf(item);
    // Cancelling this question does not cancel the save: it goes on as "ASCII Sparse", the entry
    // preselected in the dialog.
    if (!ok || at < 0)
        return ZV_FRAMESAVE_SPARSEX;
    return flags[at];
}

uint32_t DevCtrlMpx::fileTypeFromFileName(const char* name)
{
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    // 0 stands for no type when there is no data manager to ask.
    return mgr ? mgr->fileTypeIDFromFileName(name) : 0;
}

zv::IParamMgr* DevCtrlMpx::fileTypeParamsFromFileName(const char* name)
{
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    // Null covers an empty name, a missing data manager and, further down, a name whose type is
    // not known, so callers have one test to make.
    if (!name || !*name || !mgr)
        return nullptr;
    zv::IFileType* type = mgr->fileTypeFromFileName(name);
    return type ? type->parameters() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Saving

namespace {

// Whether path names a place inside a file after the file's extension (run.h5:scan).
bool namesPlaceInFile(const std::string& path)
{
    // "/data/run.h5:scan" is accepted: the last colon comes after the last slash, and a dot stands
    // between them. "C:/data/run.h5" is refused because its colon comes before the slash.
    const size_t colon = path.rfind(':');
    const size_t slash = path.rfind('/');
    if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
        return false;
    // The search runs backwards from the colon, so a dot after it does not count: "run:5.txt" is
    // refused. A dot in a folder name does not count either, as in "/data.d/run:1", where the dot
    // comes before the slash.
    const size_t dot = path.rfind('.', colon);
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

} // namespace

int DevCtrlMpx::beginReplace(const QString& name, zv::IFileType* type, std::unique_ptr<zv::ReplaceFileSet>* stage,
                             std::string* path)
{
    *path = name.toStdString();
    // An empty stage together with a result of 0 tells the caller to write straight to *path,
    // which is then the chosen name. commitReplace accepts the empty stage and has nothing to do.
    stage->reset();
    // The save dialog asked before an existing file was chosen: the old frames are replaced,
    // not appended to (nor refused when the old file has the other form). A new file is
    // written beside its name too, so that a save that fails or stops part-way leaves no file
    // of some of the frames that opens as the run. A name with a place inside a file after
    // the extension (run.h5:scan) adds to that file, which is not replaced.
    if (!type || !type->isMultiDataInSingleFileSupported() || namesPlaceInFile(*path))
        return 0;
    // The side files with these endings belong to the data file, so they are handled as one set
    // with it. An old index beside new frames would not match them.
    auto set = std::make_unique<zv::ReplaceFileSet>(*path, std::vector<std::string>{".dsc", ".idx", ".info"});
    if (!set->open()) {
        showErrorBox(QString("Cannot save %1: %2.").arg(name, QString::fromStdString(set->error())));
        // The user has been told already, so callers return without a box of their own.
        return ZV_ERR_WRITE_FILE;
    }
    *path = set->stagePath();
    *stage = std::move(set);
    return 0;
}

int DevCtrlMpx::commitReplace(std::unique_ptr<zv::ReplaceFileSet>& stage, const QString& name)
{
    // Nothing was staged, so the data already stands under its own name and this counts as
    // success.
    if (!stage)
        return 0;
    const bool moved = stage->commit();
    // The text is copied out before reset destroys the set that holds it. The stage is empty on
    // every return, so a second call does nothing.
    const QString reason = QString::fromStdString(stage->error());
    stage.reset();
    if (moved)
        return 0;
    // The file is looked up after the failed commit, so the message speaks of an old file only
    // when one is there.
    showErrorBox(QFileInfo::exists(name) ? QString("Cannot save %1: %2 (the old file is kept).").arg(name, reason)
                                         : QString("Cannot save %1: %2.").arg(name, reason));
    return ZV_ERR_WRITE_FILE;
}

// Types other than PNG are written by the frame itself. A PNG is made here, since it needs the
// view's colours and range. The frame's reference stays with the caller.
int DevCtrlMpx::saveFrame(zv::IMpxFrame* frame, const char* name, zv::IFileType* type, unsigned flags, bool viewRange)
{
    if (!frame || !name || !*name || !type)
        return ZV_ERR_INVALID_ARG;
    const uint32_t id = type->id();
    if (id != ZV_FTYPE_PNG)
        return frame->save(name, id, flags);
    const QMpxImage* image = mFrame ? mFrame->image : nullptr;
    double minimum = 0, maximum = 0;
    // With viewRange the picture uses the same limits as the display, so it looks like what the
    // user sees. Without an image to take them from, the frame's own smallest and largest values
    // are used.
    if (viewRange && image) {
        minimum = image->minimum;
        maximum = image->maximum;
    } else {
        minimum = frame->min(nullptr);
        maximum = frame->max(nullptr);
    }
    // The accessor must match the stored type, as savePicture reads the values through the
    // pointer's type. A frame of another type gives ZV_ERR_WRONG_TYPE, for which reportSaveFailure
    // has its own wording.
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: return savePicture(frame->dataI16(), frame, name, minimum, maximum, image);
    case ZV_FRAMETYPE_U32: return savePicture(frame->dataU32(), frame, name, minimum, maximum, image);
    case ZV_FRAMETYPE_U64: return savePicture(frame->dataU64(), frame, name, minimum, maximum, image);
    case ZV_FRAMETYPE_DOUBLE: return savePicture(frame->dataDouble(), frame, name, minimum, maximum, image);
    default: return ZV_ERR_WRONG_TYPE;
    }
}

// Called before each item with the number already done; false means that the caller must stop and
// must not touch the device for another item.
bool DevCtrlMpx::saveStep(QProgressDialog& dialog, const zvwin::TurnedLoop& loop, int done)
{
    dialog.setValue(done);
    // A stop that is already known ends the save without another round of events. The same
    // conditions are tested again below because handling events can bring any of them about.
    if (dialog.wasCanceled() || mDeviceGone || loop.endAsked())
        return false;
    QCoreApplication::processEvents();
    // The device may have been removed meanwhile (the next item would be read from it), or
    // the program's exit asked the save to end.
    return !mDeviceGone && !dialog.wasCanceled() && !loop.endAsked();
}

void DevCtrlMpx::logSaveStoppedByExit(const QString& what)
{
    // This goes to the log and opens no box, which would hold up the exit by waiting for an
    // answer.
    if (mZarvo)
        mZarvo->logMsg("devhelm", 0, "Saving stopped by the program's exit: %s", what.toUtf8().constData());
}

namespace {

// The reason of a failed save is in the line the core logs for it on the saving thread
// ("Cannot write to file X (No space left on device)"); the code alone names no cause. Lines
// logged by other threads meanwhile are not this save's.
class SaveReasonCapture {
public:
    // The object listens from construction to destruction, so it has to be created just before the
    // save whose reason is wanted, on the thread that does the saving.
    explicit SaveReasonCapture(zv::IZarvo* zarvo)
        : mZarvo(zarvo)
        , mThread(std::this_thread::get_id())
    {
        // A refused registration clears mZarvo, so that the destructor does not take back what was
        // never registered; reason() then stays empty.
        if (mZarvo && mZarvo->registerLogEvent(&SaveReasonCapture::onLog, reinterpret_cast<long>(this)) != 0)
            mZarvo = nullptr;
    }
    ~SaveReasonCapture()
    {
        if (mZarvo)
            mZarvo->unregisterLogEvent(&SaveReasonCapture::onLog, reinterpret_cast<long>(this));
    }
    // The log holds this object's address. A copy would not receive lines, yet its destructor
    // would take back a registration that was never made for it.
    SaveReasonCapture(const SaveReasonCapture&) = delete;
    SaveReasonCapture& operator=(const SaveReasonCapture&) = delete;

    // The words in the innermost brackets that end the first line logged here that ends so.
    QString reason() const
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mReason;
    }

private:
    static void onLog(uint32_t, const char* text, long user)
    {
        auto* self = reinterpret_cast<SaveReasonCapture*>(user);
        // Lines from other threads are dropped before anything of the object but the thread id is
        // read; that id does not change after construction.
        if (!text || std::this_thread::get_id() != self->mThread)
            return;
        QString line = QString::fromUtf8(text).trimmed();
        // "Cannot write to file X (No space left on device)." loses its full stop here and its
        // bracket below, and the text after the last opening bracket remains: "No space left on
        // device".
        if (line.endsWith('.'))
            line.chop(1);
        if (!line.endsWith(')'))
            return;
        // All closing brackets at the end go, so that "Save failed (write (disk full))" leads to
        // the innermost words, "disk full".
        while (line.endsWith(')'))
            line.chop(1);
        const qsizetype open = line.lastIndexOf('(');
        const QString words = open < 0 ? QString() : line.mid(open + 1).trimmed();
        std::lock_guard<std::mutex> guard(self->mLock);
        // The first line is the writer's own, with the system's words; callers that wrap it
        // log after it.
        if (!words.isEmpty() && self->mReason.isEmpty())
            self->mReason = words;
    }

    // Null when there is nothing to unregister.
    zv::IZarvo* mZarvo;
    std::thread::id mThread;
    // Mutable so that the const reason() can lock it.
    mutable std::mutex mLock;
    QString mReason;
};

} // namespace

// Shows one box and returns the code unchanged, so a caller can report and return in one
// statement. The clearest text known wins: the fixed wording for a wrong value type, then the
// captured reason, then the bare code. after is added as a further sentence.
int DevCtrlMpx::reportSaveFailure(int code, const QString& file, const QString& reason, const QString& after)
{
    const QString tail = after.isEmpty() ? QString() : " " + after;
    if (code == ZV_ERR_WRONG_TYPE)
        showErrorBox(QString("Cannot save %1: a picture cannot be made of this frame's values.").arg(file) + tail);
    else if (!reason.isEmpty())
        showErrorBox(QString("Cannot save %1: %2 (error %3).").arg(file, reason).arg(code) + tail);
    else
        showErrorBox(QString("Cannot save %1 (error %2).").arg(file).arg(code) + tail);
    return code;
}

// Returns 0 when all frames are saved and also when the save was stopped by the user, the device's
// removal or the exit; other values are failures that have been shown, except for invalid
// arguments.
int DevCtrlMpx::saveFrames(const char* name, zv::IFileType* type, unsigned flags)
{
    if (!name || !*name || !type)
        return ZV_ERR_INVALID_ARG;
    const QString target = QString::fromUtf8(name);
    const unsigned n = acqFrameCount();
    if (n == 0) {
        showErrorBox(QString("There are no frames to save to %1.").arg(target));
        return ZV_ERR_NO_DATA;
    }
    // A single frame keeps the chosen name as it is, even for a type that holds one frame per
    // file; several frames of such a type get numbered names.
    const bool oneFile = type->isMultiDataInSingleFileSupported() || n == 1;
    std::unique_ptr<zv::ReplaceFileSet> stage;
    std::string into = name;
    // Taken before anything is written, since a commit puts a file under this name and the
    // question could no longer be answered.
    const bool hadOld = QFileInfo::exists(target);
    // Numbered files are not staged: each is complete in itself, and a stopped save leaves the
    // ones already written.
    if (int refused = oneFile ? beginReplace(target, type, &stage, &into) : 0)
        return refused;
    const uint32_t digits = zv::decimalDigits(n);
    zv::ScopedCount busy(mNestedLoops);
    zvwin::TurnedLoop loop;
    QProgressDialog dialog("Saving files...", "Abort", 0, static_cast<int>(n));
    dialog.setMinimumDuration(1);
    unsigned written = 0;
    // Reads written by reference, so the text counts the frames as of the call. dropped means that
    // the staged file was given up and the target got nothing.
    const auto stoppedText = [&](bool dropped) {
        return dropped ? (hadOld ? QString("%1 keeps what it held; none of the %2 frames were saved.").arg(target).arg(n)
                                 : QString("none of the %1 frames were saved to %2.").arg(n).arg(target))
               : oneFile ? QString("%1 of %2 frames were written to %3.").arg(written).arg(n).arg(target)
                         : QString("%1 of %2 files were written, each whole.").arg(written).arg(n);
    };
    // The process ends under this loop (the display went away): the new file's frames written
    // so far go in as when the loop is stopped, without a box.
    loop.setAtExit([&] {
        // Files written in place are already where they belong, so there is nothing to finish.
        if (!stage)
            return;
        // The order of the tests matters: commit runs only when there was no old file and at least
        // one frame is in. An incomplete set thus never takes the place of an existing file.
        const bool dropped = hadOld || written == 0 || !stage->commit();
        stage.reset();
        loop.setProgress(stoppedText(dropped));
    });
    // The count is asked for again on each round because saveStep handles events, which may change
    // the data in the meantime.
    for (unsigned i = 0; i < acqFrameCount(); ++i) {
        if (!saveStep(dialog, loop, static_cast<int>(i))) {
            // A new file that was to replace an old one is dropped: the old one stays whole.
            // Where there was none, the frames written so far go in, and the notice counts them.
            const bool dropped = stage && (hadOld || written == 0 || commitReplace(stage, target) != 0);
            if (dropped) {
                // Nothing reached the target, so the count goes back to 0 and the notices below do
                // not claim frames that were given up with the stage.
                stage.reset();
                written = 0;
            }
            // Each cause has its own way out: a removal leaves a notice for later, an exit goes to
            // the log, and the user's own Abort needs no message.
            if (mDeviceGone)
                noteStoppedSave(written, n, oneFile ? target : QString());
            else if (loop.endAsked())
                logSaveStoppedByExit(stoppedText(dropped));
            return 0;
        }
        const std::string file = oneFile ? into : zv::getFileNameIdx(name, i, digits, nullptr, nullptr);
        // frame(i) hands over a reference, released right after the save and before any message,
        // so that no error path can leak it.
        zv::IMpxFrame* f = frame(i);
        // Made anew for each frame, so the reason found belongs to this frame and not to an
        // earlier line.
        SaveReasonCapture capture(mZarvo);
        int rc = f ? (file.empty() ? ZV_ERR_INVALID_ARG : saveFrame(f, file.c_str(), type, flags, true)) : ZV_ERR_READ_DATA;
        if (f)
            f->decRefCount();
        if (rc != 0) {
            // A file added to in place (a place inside a file) keeps the frames that went in.
            QString held;
            // The type is asked for the number in the file because the place may have held frames
            // before this save; written counts just the new ones.
            if (oneFile && !stage && written > 0)
                held = QString("%1 holds %2 frames.").arg(target).arg(type->frameCountInFile(name));
            if (!f)
                showErrorBox(QString("Cannot read frame %1, so %2 was not saved.").arg(i).arg(QString::fromStdString(file)) +
                             (held.isEmpty() ? QString() : " " + held));
            else
                reportSaveFailure(rc, oneFile ? target : QString::fromStdString(file), capture.reason(), held);
            // Returning here leaves the stage uncommitted, so the target is not replaced by an
            // incomplete set.
            return rc;
        }
        ++written;
        loop.setProgress(stage ? QString(hadOld ? "saving %1 frames to %2, which keeps what it held until all are in."
                                                : "saving %1 frames to %2, which is made only once all are in.")
                                     .arg(n)
                                     .arg(target)
                         : oneFile ? QString("%1 of %2 frames were written to %3.").arg(written).arg(n).arg(target)
                                   : QString("%1 of %2 files were written, each whole.").arg(written).arg(n));
    }
    dialog.setValue(static_cast<int>(n));
    // The staged file takes the target's name only now, with the whole loop behind it. For files
    // written in place the stage is empty and the result is 0.
    return commitReplace(stage, target);
}

void DevCtrlMpx::noteStoppedSave(unsigned written, unsigned total, const QString& oneFile)
{
    // An empty oneFile means one file per frame, so files are counted instead of frames. The text
    // is stored rather than shown, as the removal is still being dealt with.
    mRemovalNotice = oneFile.isEmpty()
                         ? QString("Saving stopped: the device was removed; %1 of %2 files were written.")
                               .arg(written)
                               .arg(total)
                         : QString("Saving stopped: the device was removed; %1 of %2 frames were written to %3.")
                               .arg(written)
                               .arg(total)
                               .arg(oneFile);
}

int DevCtrlMpx::saveShownFrame(const std::string& file, zv::IFileType* type, unsigned flags, const QString& shown)
{
    // While a replacement is staged, file is a temporary name that would mean nothing to the user;
    // shown then carries the chosen name for the messages.
    const QString named = shown.isEmpty() ? QString::fromStdString(file) : shown;
    zv::IMpxFrame* s = currentSubFrameOrFrame(false);
    if (!s)
        return reportSaveFailure(ZV_ERR_NO_DATA, named);
    SaveReasonCapture capture(mZarvo);
    // getFileNameWithSuffix and getFileNameIdx may have handed in an empty name; it is refused
    // here as an invalid argument, and the failure is reported like any other.
    const int rc = file.empty() ? ZV_ERR_INVALID_ARG : saveFrame(s, file.c_str(), type, flags, true);
    s->decRefCount();
    return rc != 0 ? reportSaveFailure(rc, named, capture.reason()) : 0;
}

// Writes one file per sub-frame, or a single file when the frame has none. The first failure ends
// it, and files written before that stay.
int DevCtrlMpx::saveShownSubFrames(const std::string& file, zv::IFileType* type, unsigned flags)
{
    zv::IMpxFrame* current = currentFrame();
    const uint32_t subs = current ? current->subFrameCount() : 0;
    if (current)
        current->decRefCount();
    if (subs == 0)
        return saveShownFrame(file, type, flags);
    // Each sub-frame is chosen (and shown) in turn; the last one stays chosen.
    for (uint32_t j = 0; j < subs; ++j) {
        // The index is set first, because updateCurrentFrame and then currentSubFrameOrFrame go by
        // it to deliver the sub-frame.
        mSubFrameIndex = static_cast<int>(j);
        updateCurrentFrame();
        zv::IMpxFrame* s = currentSubFrameOrFrame(false);
        // A sub-frame named "tot" gives the suffix "_tot", which keeps the files apart. If there
        // is no sub-frame the suffix is just "_", and saveShownFrame reports the missing data.
        const std::string suffix = "_" + (s ? s->frameName() : std::string());
        if (s)
            s->decRefCount();
        if (int rc = saveShownFrame(zv::getFileNameWithSuffix(file.c_str(), suffix.c_str()), type, flags))
            return rc;
    }
    return 0;
}

void DevCtrlMpx::saveCurrentFrame()
{
    if (mDeviceGone)
        return;
    zv::IMpxFrame* current = currentFrame();
    if (!current)
        return;
    // Read now and kept as a flag, so that no reference to the frame has to be held while the
    // dialog is open.
    const bool subs = current->subFrameCount() > 0;
    current->decRefCount();
    zv::ScopedCount busy(mNestedLoops);
    zv::IFileType* type = nullptr;
    unsigned flags = 0;
    const QString name = getSaveFileName(&type, &flags, true);
    // The dialog runs its own event loop, in which the device may have gone, so the flag is tested
    // again after it.
    if (name.isEmpty() || !type || mDeviceGone)
        return;
    // Sub-frames go to names derived from the chosen one and not to that name itself, so no
    // replacement is staged for it.
    if (subs) {
        saveShownSubFrames(name.toStdString(), type, flags);
        return;
    }
    std::unique_ptr<zv::ReplaceFileSet> stage;
    std::string into;
    if (beginReplace(name, type, &stage, &into) != 0)
        return;
    // After a failed save the stage is left uncommitted, and an old file under the chosen name
    // stays as it was.
    if (saveShownFrame(into, type, flags, name) == 0)
        commitReplace(stage, name);
}

void DevCtrlMpx::saveAllFrames()
{
    if (mDeviceGone)
        return;
    zv::IMpxFrame* current = currentFrame();
    // The current frame serves just as a sign that there is something to save; its reference is
    // given back at once.
    if (!current)
        return;
    current->decRefCount();
    zv::ScopedCount busy(mNestedLoops);
    zv::IFileType* type = nullptr;
    unsigned flags = 0;
    const QString name = getSaveFileName(&type, &flags, true);
    if (name.isEmpty() || !type || mDeviceGone)
        return;
    const std::string base = name.toStdString();
    const unsigned n = acqFrameCount();
    zvwin::TurnedLoop loop;
    QProgressDialog dialog("Saving files...", "Abort", 0, static_cast<int>(n));
    dialog.setMinimumDuration(1);
    for (unsigned i = 0; i < n; ++i) {
        // Frame i has not been started at this point, so i is also the number of frames written
        // whole: a stop before the fourth frame reports 3.
        if (!saveStep(dialog, loop, static_cast<int>(i))) {
            // Each frame may be several files (one per sub-frame): the frames are counted.
            if (mDeviceGone)
                mRemovalNotice = QString("Saving stopped: the device was removed; %1 of %2 frames were written.")
                                     .arg(i)
                                     .arg(n);
            else if (loop.endAsked())
                logSaveStoppedByExit(QString("%1 of %2 frames were written, each whole.").arg(i).arg(n));
            break;
        }
        // The view shows each frame while it is saved.
        showAcqFrame(i);
        // A failure has already been shown by saveShownFrame, so the loop ends without another
        // message.
        if (saveShownSubFrames(zv::getFileNameIdx(base, i, 4, "_", nullptr), type, flags) != 0)
            return;
        loop.setProgress(QString("%1 of %2 frames were written, each whole.").arg(i + 1).arg(n));
    }
    // Reached after a stop as well; a QProgressDialog at its maximum resets and hides itself.
    dialog.setValue(static_cast<int>(n));
}

void DevCtrlMpx::saveAcqData()
{
    if (mDeviceGone)
        return;
    zv::ScopedCount busy(mNestedLoops);
    zv::IFileType* type = nullptr;
    unsigned flags = 0;
    const QString name = getSaveFileName(&type, &flags, false);
    if (name.isEmpty() || !type || mDeviceGone)
        return;
    // Types that hold frames are written here on the GUI thread, frame by frame. Other data, such
    // as pixel events, is one large item and goes to a background task.
    if (type->isDataFormatSupported(ZV_DATAFORMAT_FRAME)) {
        saveFrames(name.toUtf8().constData(), type, flags);
        return;
    }
    if (!mDev || mProgressDialog)
        return;
    std::unique_ptr<zv::ReplaceFileSet> stage;
    std::string into;
    if (beginReplace(name, type, &stage, &into) != 0)
        return;
    zv::IDevMpx* device = mDev;
    const std::string file = name.toStdString();
    // A std::function must be copyable, which a captured unique_ptr would prevent, so the stage is
    // moved into a shared pointer.
    std::shared_ptr<zv::ReplaceFileSet> replacing(std::move(stage));
    runFileTask("Saving data...", [device, type, file, into, replacing]() -> FileTaskResult {
        // The task takes its own reference, so the data stays alive while it is written even if
        // the device moves on to a new acquisition.
        zv::IData* data = device->lastAcqDataRefInc();
        const QString shown = QString::fromStdString(file);
        if (!data)
            return {ZV_ERR_NO_DATA, QString("There is no acquired data to save to %1.").arg(shown)};
        const uint32_t format = data->dataFormat();
        int rc = ZV_ERR_WRONG_TYPE;
        QString text = QString("The file type of %1 cannot hold this data.").arg(shown);
        // If the type cannot hold this format, nothing is written and the error and text set above
        // stand.
        if (type->isDataFormatSupported(format)) {
            rc = data->save(into.c_str(), type->id(), format == ZV_DATAFORMAT_TPX3_PIXELS ? TPX3_PIXSAVE_FILTERDUMMY : 0);
            text = rc == 0 ? QString() : QString("Cannot save the data to %1 (error %2).").arg(shown).arg(rc);
        }
        data->decRefCount();
        // The old file is replaced only after a save without error; a failed commit turns the
        // result into a write error.
        if (rc == 0 && replacing && !replacing->commit()) {
            rc = ZV_ERR_WRITE_FILE;
            text = QString("Cannot save the data to %1: %2 (the old file is kept).")
                       .arg(shown, QString::fromStdString(replacing->error()));
        }
        // Copies of the task may keep the shared set alive for a while, so it is let go explicitly
        // instead of waiting for the last copy to be destroyed.
        if (replacing)
            replacing->abandon();
        return {rc, text};
    }, [file](const FileTaskResult* result) {
        const QString shown = QString::fromStdString(file);
        // No result means that the wait in runFileTask ran out with the thread still writing, so
        // the text must not promise a usable file.
        if (!result)
            return QString("saving the data to %1 had not ended after %2 s, and was cut off there.")
                .arg(shown)
                .arg(kFileTaskExitWaitMs / 1000);
        return result->first == 0 ? QString("saving the data to %1 was waited for: the file is whole.").arg(shown)
                                  : result->second;
    });
}

// ---------------------------------------------------------------------------------------
// Loading

zv::IData* DevCtrlMpx::loadDataFromFile(const FileInfo& entry) const
{
    // Gives null without a data manager. The reference that comes with the data is the caller's:
    // showLastLoaded keeps it in mLoadedData.
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    return mgr ? mgr->loadData(entry.fileName.toUtf8().constData(), entry.index) : nullptr;
}

// Works in passes: it sorts out files that cannot be shown, clears the old list, counts the items
// for the progress bar and then adds one entry per frame. No frame is read in these passes; that
// is left to showLastLoaded.
void DevCtrlMpx::loadFiles(QList<QString> names)
{
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    if (!mgr || mDeviceGone)
        return;
    zv::ScopedCount busy(mNestedLoops);
    // Pixel-event files have no frame of their own to show, nor have files without frames:
    // chosen alone they would replace the loaded frames (and the file named) with nothing, so
    // the user is told why and the display stays.
    QStringList pixelFiles, frameless;
    for (const QString& name : names) {
        const QByteArray native = nativeUtf8(name);
        const uint32_t type = mgr->fileTypeIDFromFileName(native.constData());
        if (type == ZV_FTYPE_TPX3_PIXELS || type == ZV_FTYPE_TPX3_PIXELS_ASCII)
            pixelFiles << name;
        else if ((type > ZV_FTYPE_EXTERNAL ? mgr->frameCountInFile(native.constData())
                                           : mgr->dataCountInFile(native.constData())) == 0)
            frameless << name;
    }
    // The refusal needs every chosen file to be unusable: two pixel files and one without frames
    // out of three names stop here. With one usable file among them the loading goes on.
    if (!names.isEmpty() && pixelFiles.size() + frameless.size() == names.size()) {
        QStringList lines;
        if (!pixelFiles.isEmpty())
            lines << QString(pixelFiles.size() == 1 ? "%1 holds pixel events, not frames."
                                                    : "%1 hold pixel events, not frames.")
                         .arg(pixelFiles.join(", "));
        for (const QString& name : frameless)
            lines << loadedfile::failure(name, loadedfile::reasonFor(name)) + ".";
        showErrorBox(lines.join("\n"));
        return;
    }
    // Placed after the refusal, so that a refused choice leaves the loaded frames alone.
    clearLoadedData();
    QElapsedTimer clock;
    clock.start();
    // Holds one count per name in the same order, so the loop below can use counts[k] without
    // opening the file again.
    std::vector<uint32_t> counts;
    uint64_t total = 0;
    for (const QString& name : names) {
        counts.push_back(mgr->dataCountInFile(nativeUtf8(name).constData()));
        total += counts.back();
    }
    // The dialog shows only after a second; it is made when loading takes a while at all.
    std::unique_ptr<QProgressDialog> dialog;
    zvwin::TurnedLoop loop;
    qint64 lastEvents = 0;
    // Says whether to go on. It may be called often: events are handled at most every 20 ms, and
    // the dialog is made once, after 200 ms. Made at 200 ms, it gets a minimum duration of 800 ms,
    // which puts its appearance at about one second after the start.
    auto step = [&](uint64_t done) {
        const qint64 now = clock.elapsed();
        if (!dialog && now >= 200) {
            dialog = std::make_unique<QProgressDialog>("Loading files...", "Abort", 0, int(std::min<uint64_t>(total, INT32_MAX)));
            dialog->setWindowModality(Qt::WindowModal);
            dialog->setMinimumDuration(static_cast<int>(std::max<qint64>(0, 1000 - now)));
        }
        // QProgressDialog counts in int, so larger numbers are held at INT32_MAX.
        if (dialog)
            dialog->setValue(int(std::min<uint64_t>(done, INT32_MAX)));
        if (now - lastEvents >= 20) {
            lastEvents = now;
            QCoreApplication::processEvents();
        }
        return !mDeviceGone && !loop.endAsked() && !(dialog && dialog->wasCanceled());
    };
    QStringList empty;
    bool cancelled = false;
    for (qsizetype k = 0; k < names.size() && !cancelled; ++k) {
        if (!step(mLoadedEntries.size()))
            break;
        const QByteArray native = nativeUtf8(names[k]);
        const uint32_t type = mgr->fileTypeIDFromFileName(native.constData());
        // Entries refer to their file by its position in mLoadedNames, so the number is taken
        // before the name is appended and is the index the name then gets.
        const uint32_t file = static_cast<uint32_t>(mLoadedNames.size());
        mLoadedNames << names[k];
        if (type == ZV_FTYPE_TPX3_PIXELS || type == ZV_FTYPE_TPX3_PIXELS_ASCII) {
            // A pixel file gets a single entry, however many events it holds, and so keeps its
            // place in the list beside files with frames.
            mLoadedEntries.push_back({file, 0, type, false});
            continue;
        }
        // The core's frame files count their data items as frames; registered types may not.
        const uint32_t frames = type > ZV_FTYPE_EXTERNAL ? mgr->frameCountInFile(native.constData()) : counts[size_t(k)];
        if (frames == 0)
            empty << names[k];
        mLoadedEntries.reserve(mLoadedEntries.size() + frames);
        for (uint32_t j = 0; j < frames; ++j) {
            mLoadedEntries.push_back({file, j, ZV_FTYPE_MULTI_FRAME, true});
            // The step is taken after every 256 entries (j = 255, 511 and so on), which keeps long
            // files stoppable at little cost. Entries added before a stop are kept, so the list
            // may hold part of a file.
            if ((j & 255) == 255 && !step(mLoadedEntries.size())) {
                cancelled = true;
                break;
            }
        }
    }
    // The entries can be fewer than the total counted, as a pixel file adds just one, so the bar
    // is taken to its end by hand.
    if (dialog)
        dialog->setValue(dialog->maximum());
    // Removed before the message box below can open, so the two do not stand on the screen
    // together.
    dialog.reset();
    emit acqFrameCountChange(static_cast<int>(loadedCount()));
    if (!empty.isEmpty() && !mDeviceGone && !loop.endAsked())
        showErrorBox(QString("No frames found in %1.").arg(empty.join(", ")));
    // Only the counting is done here: the last item is read and shown next on the GUI thread,
    // unless the list has changed by then.
    if (!mLoadedEntries.empty()) {
        // The number is copied into the queued call and compared there. Being bound to this
        // object, the call is dropped if the controller is deleted first.
        const uint64_t generation = mLoadGeneration;
        QMetaObject::invokeMethod(this, [this, generation]() { showLastLoaded(generation); }, Qt::QueuedConnection);
    }
}

void DevCtrlMpx::showLastLoaded(uint64_t generation)
{
    // Another generation means that the list was changed after the call was queued, and its last
    // entry is not the one meant. The test for an empty list also protects the subtraction below.
    if (generation != mLoadGeneration || mLoadedEntries.empty())
        return;
    const FileInfo last = loadedFile(mLoadedEntries.size() - 1);
    zv::IData* data = loadDataFromFile(last);
    // On failure the function returns before anything is exchanged, so the data shown so far stays
    // in place.
    if (!data) {
        showErrorBox(QString("Cannot load %1.").arg(last.fileName));
        return;
    }
    if (mLoadedData)
        mLoadedData->decRefCount();
    // The reference that came from loading moves into the member, so it is not released here.
    mLoadedData = data;
    // frameOfData gives a counted frame, or null if the item holds none; the extra reference is
    // released once the frame has been set.
    zv::IMpxFrame* f = frameOfData(data, last.index);
    setCurrentFrame(f);
    if (f)
        f->decRefCount();
    emit sigShowFrame();
}

// ---------------------------------------------------------------------------------------
// Pixel configuration

void DevCtrlMpx::pixCfgFile(bool save, const QString& fifthFilter, uint32_t fifthKind, bool withDacs)
{
    // Opens one dialog and then saves or loads. The filter chosen there decides which part of the
    // configuration is meant. fifthFilter and fifthKind come into play just for PixCfgThh.
    if (!mDev || mDeviceGone)
        return;
    struct Kind {
        QString filter;
        uint32_t kind;
    };
    // The complete binary form is always offered and comes first; at most one text matrix is
    // added, according to the part being shown.
    std::vector<Kind> kinds = {{"Binary Pixel Configuration (*.bpc)", ZV_PIXCFG_ALL}};
    switch (mPixCfgType.load()) {
    case PixCfgMask: kinds.push_back({"Ascii Mask Matrix (*.txt)", ZV_PIXCFG_MASK}); break;
    case PixCfgTest: kinds.push_back({"Ascii Test Bit Matrix (*.txt)", ZV_PIXCFG_TEST}); break;
    case PixCfgThl: kinds.push_back({"Ascii THL adj. bits Matrix (*.txt)", ZV_PIXCFG_THL}); break;
    case PixCfgThh:
        if (!fifthFilter.isEmpty())
            kinds.push_back({fifthFilter, fifthKind});
        break;
    default: break;
    }
    QStringList filters;
    for (const Kind& k : kinds)
        filters << k.filter;
    QString chosen;
    zv::ScopedCount busy(mNestedLoops);
    const QString name = askPixCfgFileName(save, filters.join(";;"), &chosen);
    if (name.isEmpty() || mDeviceGone)
        return;
    // A filter text that matches none of the kinds leaves the complete configuration as the
    // choice.
    uint32_t kind = ZV_PIXCFG_ALL;
    for (const Kind& k : kinds)
        if (k.filter == chosen)
            kind = k.kind;
    zv::IMpxPixCfg* cfg = mDev->pixCfg();
    const QByteArray file = name.toUtf8();
    if (!cfg) {
        showErrorBox(QString("The device has no pixel configuration for %1.").arg(name));
        return;
    }
    if (save) {
        if (int rc = cfg->saveToFile(file.constData(), kind))
            showErrorBox(QString("Cannot save the pixel configuration to %1 (error %2).").arg(name).arg(rc));
        return;
    }
    // A failed load returns here, so the DAC values of a configuration that did not go in are not
    // applied.
    if (int rc = cfg->loadFromFile(file.constData(), kind)) {
        showErrorBox(QString("Cannot load the pixel configuration from %1 (error %2).").arg(name).arg(rc));
        return;
    }
    // The DAC values saved beside the configuration belong to it; a missing file is no fault.
    const QString dacsName = name + ".dacs";
    zv::IMpxDacs* dacs = withDacs ? mDev->dacs() : nullptr;
    if (dacs && QFileInfo::exists(dacsName)) {
        if (int rc = dacs->loadFromFile(dacsName.toUtf8().constData()))
            showErrorBox(QString("Cannot load the DAC values from %1 (error %2).").arg(dacsName).arg(rc));
    }
}

// No extra filter is passed, so with PixCfgThh the dialog offers the binary form alone.
void DevCtrlMpx::savePixCfg() { pixCfgFile(true, QString(), ZV_PIXCFG_ALL, false); }
void DevCtrlMpx::openPixCfg() { pixCfgFile(false, QString(), ZV_PIXCFG_ALL, false); }

// ---------------------------------------------------------------------------------------
// The first output file

void DevCtrlMpx::getFirstRepeatParams(int& digits, int& index)
{
    // Both arguments go in and out. digits is the wanted width of the series number, with 0 for a
    // width derived from the repeat count; index is where the search for a free name starts.
    const AcqParams& p = mAcqParams;
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    bool single = false;
    if (!p.fileName.empty() && mgr) {
        zv::IFileType* type = p.fileType == ZV_FTYPE_AUTODETECT ? mgr->fileTypeFromFileName(p.fileName.c_str())
                                                                 : mgr->fileTypeFromID(p.fileType);
        single = type && type->isMultiDataInSingleFileSupported();
    }
    // Without repetition there is exactly one series. A repeat count of 0 means that series follow
    // until stopped, which is why 0 is treated apart from 1 below.
    const uint32_t repeats = p.repeat ? p.repeatCount : 1;
    uint32_t frameDigits = 0;
    // One frame per series needs a frame number just when there are several series and a file per
    // frame: 5 repeats of 1 frame give width 1, a single series gives 0. A file that holds all
    // frames needs none.
    if (p.count == 1)
        frameDigits = (repeats != 1 && !single) ? 1 : 0;
    else
        frameDigits = single ? 0 : zv::decimalDigits(p.count);
    uint32_t seriesDigits = 0;
    // A given width is kept, so 3 stays 3. With 0, an endless run gets width 1, a counted one the
    // width of its count, and a single series stays at 0, without a number.
    if (repeats >= 1 && digits != 0) {
        seriesDigits = static_cast<uint32_t>(digits);
    } else if (repeats == 0 || repeats >= 2) {
        seriesDigits = repeats == 0 ? 1 : zv::decimalDigits(repeats);
        digits = static_cast<int>(seriesDigits);
    }
    // Series until stopped continue a numbering found on disk too: the core searches for the
    // first free index whenever more than one series may come.
    const bool continueSeries = (p.repeatFlags & ZV_REPEAT_CONTINUE_SERIES) != 0;
    if (repeats == 0 && !continueSeries) {
        index = 0;
        return;
    }
    // All series go to the same file, so the name the caller builds carries no series number. The
    // search below still uses seriesDigits.
    if (p.repeatFlags & ZV_REPEAT_SAMEFILE)
        digits = 0;
    const bool inDirectory = (p.repeatFlags & ZV_REPEAT_DIR) != 0;
    if (!continueSeries || repeats == 1) {
        index = 0;
        return;
    }
    // The first series whose first file (or folder) is not on disk yet.
    for (uint32_t i = static_cast<uint32_t>(std::max(index, 0));; ++i) {
        std::string probe = zv::getRepeatAcqIndexFileName(p.fileName, i, seriesDigits, inDirectory, 0, frameDigits, p.count);
        // When each series has its own folder, the folder itself must be free, not just the first
        // file in it.
        if (inDirectory)
            probe = getFileDir(probe);
        if (!pathExists(probe)) {
            index = static_cast<int>(i);
            return;
        }
    }
}

QString DevCtrlMpx::getFirstOutputFileName()
{
    const AcqParams& p = mAcqParams;
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    // A local copy, so that resolving the automatic type does not change the acquisition's
    // parameters.
    uint32_t type = p.fileType;
    if (type == ZV_FTYPE_AUTODETECT)
        type = fileTypeFromFileName(p.fileName.c_str());
    // These three types hold one frame per file, and other built-in types are taken to hold them
    // all. Registered types are asked themselves; an ID that the manager does not know keeps the
    // assumption made here.
    bool single = type != ZV_FTYPE_PNG && type != ZV_FTYPE_ASCII_FRAME && type != ZV_FTYPE_BINARY_FRAME;
    if (type > ZV_FTYPE_EXTERNAL && mgr)
        if (zv::IFileType* registered = mgr->fileTypeFromID(type))
            single = registered->isMultiDataInSingleFileSupported();
    uint32_t frameDigits = zv::decimalDigits(p.count);
    // The name has no frame number when one file takes all frames, when a single frame is taken
    // once, or for acquisitions of type 1 or 4.
    if (single || (p.count == 1 && (!p.repeat || p.repeatCount == 1)) || p.type == 1 || p.type == 4)
        frameDigits = 0;
    // The configured width goes in and the search starts at 0; the call then replaces both with
    // what the first series will use.
    int digits = static_cast<int>(p.repeatDigits), index = 0;
    getFirstRepeatParams(digits, index);
    // The name is built by the same function that the search probes with, so both follow one
    // naming scheme.
    const std::string name =
        zv::getRepeatAcqIndexFileName(p.fileName, static_cast<uint32_t>(index), static_cast<uint32_t>(digits),
                                      (p.repeatFlags & ZV_REPEAT_DIR) != 0, 0, frameDigits, p.count);
    return QString::fromUtf8(name.c_str());
}

} // namespace PluginDevhelm
