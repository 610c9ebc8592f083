// Frame files: loading frames as a new measurement, saving the held frames or their sum in
// any file type the device supports, and the device's factory configuration.
#include <QApplication>
#include <QFileInfo>
#include <QInputDialog>
#include <QMap>
#include <QProgressDialog>

#include <cmath>
#include <functional>
#include <memory>

#include "devctrlmpx.h"
#include "loadedfile.h"
#include "outputnames.h"
#include "qmpxframe.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "replacefile.h"
#include "windowend.h"
#include "zv/IDataMgr.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginTutorlens {

namespace {

// Handed to save() as its flags argument only when the device's last data are Timepix3 pixel
// events; other formats get 0 there.
constexpr uint32_t kTpx3PixSaveFilterDummy = 1;

// The job of the factory-configuration worker, run through the plain thread entry.
void cfgThreadFunc(void* arg)
{
    // The thread owns the job from here: the pointer deletes it on every way out, the throw for an
    // empty job included. The starter deletes the job itself only when no thread could be started.
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(arg));
    if (!job || !*job)
        throw std::bad_function_call();
    (*job)();
}

} // namespace

// Nothing is kept between calls, so showing or saving a loaded frame goes back to the data manager
// each time. A frame that cannot be had comes back as an empty holder, which the callers here test
// before use.
zv::RefData<zv::IMpxFrame> DevCtrlMpx::loadFrameFromFile(FileInfo info) const
{
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(mZarvo->dataMgr()->loadFrame(info.fileName.toUtf8().constData(), info.index));
    return f;
}

// Loaded files win over held frames: while mLoadedFiles has entries the index counts in it alone,
// and mHeldFrames is not looked at. An index past the end gives an empty holder, so with 3 loaded
// frames index 2 is the last that can answer.
zv::RefData<zv::IMpxFrame> DevCtrlMpx::acqFrame(unsigned long index)
{
    if (!mLoadedFiles.empty()) {
        if (index >= mLoadedFiles.size())
            return {};
        return loadFrameFromFile(mLoadedFiles[index]);
    }
    // The bound check and the copy of the holder happen under one hold, so the deque cannot shrink
    // between them for code that takes the same lock.
    SyncHold hold(mFrameSync);
    if (index >= mHeldFrames.size())
        return {};
    return mHeldFrames[index];
}

void DevCtrlMpx::showAcqFrame(unsigned int index)
{
    zv::RefData<zv::IMpxFrame> f = acqFrame(index);
    if (!f)
        return;
    {
        // Both holders change under one hold, so a reader that takes the lock never finds the new
        // last frame beside the old current one. The block ends before the signal goes out, so a
        // directly connected slot does not run with mFrameSync held by this method.
        SyncHold hold(mFrameSync);
        mLastFrame = f;
        mCurrentFrame = f;
    }
    emit sigShowFrame();
}

// Works in two passes. The first only sorts the paths and may return with the old measurement
// untouched; the second clears that measurement and feeds each frame through processAcqFrame, as
// if it had just been measured. An empty list passes the check between them and so leaves an empty
// measurement.
void DevCtrlMpx::loadFiles(QList<QString>& paths, MeasMode mode)
{
    zv::IDataMgr* mgr = mZarvo->dataMgr();
    // A file that gives no frame is said. Chosen alone, such files would replace the shown
    // measurement (and the name of its files) with nothing: it stays.
    // Pixel-event files beside frame files are passed over, as the count of the load tells.
    QStringList failures, pixelFiles;
    bool framesToLoad = false;
    for (const QString& p : paths) {
        const QByteArray path = p.toUtf8();
        const uint32_t type = mgr->fileTypeIDFromFileName(path.constData());
        // Tested before the frame count, so that such a file is reported as holding pixel events
        // and not as a file that failed to give frames.
        if (type == ZV_FTYPE_TPX3_PIXELS || type == ZV_FTYPE_TPX3_PIXELS_ASCII)
            pixelFiles << loadedfile::failure(p, QStringLiteral("it holds pixel events, not frames"));
        else if (mgr->frameCountInFile(path.constData()) == 0)
            failures << loadedfile::failure(p, loadedfile::reasonFor(p));
        else
            framesToLoad = true;
    }
    // With one unreadable file and one pixel file the box names both and nothing changes. With one
    // good file added the load goes on, and only the unreadable one is named at the end.
    if (!paths.isEmpty() && !framesToLoad) {
        showError((failures + pixelFiles).join(QLatin1Char('\n')));
        return;
    }
    mMeasMode = mode;
    initData();
    mLoadedFiles.clear();
    {
        // The sum and the held frames go under one hold, so the lock never shows a sum that
        // belongs to frames already dropped.
        SyncHold hold(mFrameSync);
        resetSum();
        mHeldFrames.clear();
    }
    uint64_t total = 0;
    for (const QString& p : paths)
        total += mgr->dataCountInFile(p.toUtf8().constData());
    // From here to the return isBusy() is true. The loop below runs events, and one of them could
    // otherwise delete the view, and this object with it, in the middle of the load.
    zv::ScopedCount busy(mNestedLoops);
    // A device that goes during the load stops it (its view goes too).
    const bool offAtStart = deviceOff();
    auto removedMeanwhile = [&] { return !offAtStart && deviceOff(); };
    zvwin::TurnedLoop loop;
    QProgressDialog dialog(QStringLiteral("Loading files..."), QStringLiteral("Abort"), 0, int(total), nullptr);
    dialog.setMinimumDuration(1000);
    dialog.setWindowModality(Qt::WindowModal);
    for (int i = 0; i < paths.size(); ++i) {
        dialog.setValue(i);
        if (dialog.wasCanceled() || loop.endAsked())
            break;
        const QByteArray path = paths[i].toUtf8();
        const uint32_t type = mgr->fileTypeIDFromFileName(path.constData());
        if (type == ZV_FTYPE_TPX3_PIXELS || type == ZV_FTYPE_TPX3_PIXELS_ASCII)
            continue;
        const uint32_t frames = mgr->frameCountInFile(path.constData());
        for (uint32_t j = 0; j < frames; ++j) {
            FileInfo info{paths[i], j};
            zv::RefData<zv::IMpxFrame> f = loadFrameFromFile(info);
            if (f) {
                // The entry is added first, so its size is the frame's number counted from 1: the
                // first frame is passed as 1, not 0. Frames that could not be read get no entry,
                // which keeps the numbers and the indexes of acqFrame without gaps.
                mLoadedFiles.push_back(info);
                processAcqFrame(f, uint32_t(mLoadedFiles.size()), false);
            }
            // The abort button, the removal of the device and the program's end can make
            // themselves known while these events run, so all three are tested right after it.
            QApplication::processEvents();
            if (dialog.wasCanceled() || removedMeanwhile() || loop.endAsked())
                break;
        }
        // The inner break leaves only the current file. A cancel is seen again at the top of the
        // next round, but the removal is not tested there, so it has to end the outer loop here.
        if (removedMeanwhile() || loop.endAsked())
            break;
    }
    dialog.setValue(int(total));
    emit acqCountChanged(int(total));
    // Also reached after an abort: the frames read so far stay as the measurement, and the last of
    // them is shown.
    if (!mLoadedFiles.empty())
        showAcqFrame(unsigned(mLoadedFiles.size() - 1));
    if (!failures.isEmpty())
        showError(failures.join(QLatin1Char('\n')));
}

QStringList DevCtrlMpx::loadedFileNames() const
{
    QStringList names;
    // Only neighbours are compared, which is enough because a load adds the frames of one path
    // together. Frames from a, a, b give a, b; a file chosen twice with another between them is
    // listed twice.
    for (const FileInfo& info : mLoadedFiles)
        if (names.isEmpty() || names.last() != info.fileName)
            names << info.fileName;
    return names;
}

unsigned int DevCtrlMpx::getMultiFrameTypeFlags()
{
    const QStringList items = {QStringLiteral("ASCII Sparse"), QStringLiteral("ASCII Matrix"),
                               QStringLiteral("Binary Sparse"), QStringLiteral("Binary Matrix")};
    // Kept in the order of the item texts above, since the index of the chosen text picks the
    // flags: "Binary Sparse" is index 2 and gives the binary and sparse bits together.
    const unsigned int flags[4] = {ZV_FRAMESAVE_SPARSEX, 0, ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX,
                                   ZV_FRAMESAVE_BINARY};
    bool ok = false;
    const QString item = QInputDialog::getItem(nullptr, QStringLiteral("Multiframe type"),
                                               QStringLiteral("Please select the type of multi frame file"),
                                               items, 0, false, &ok);
    const int index = ok ? int(items.indexOf(item)) : -1;
    // A cancelled question does not cancel the save; it falls back to the first item, ASCII
    // Sparse.
    return index >= 0 ? flags[index] : ZV_FRAMESAVE_SPARSEX;
}

// Returns an empty name when the dialog is cancelled or its filter is not one of those offered. In
// that case *type is left as the caller set it, so the caller starts it at null and tests both.
QString DevCtrlMpx::getSaveFileName(zv::IFileType** type, unsigned int* flags)
{
    if (flags)
        *flags = 0;
    zv::PtrList<zv::IFileType*> types;
    mZarvo->dataMgr()->deviceSupportedFileTypesList(mDev, &types);
    QStringList filters;
    QMap<QString, zv::IFileType*> byFilter;
    for (uint32_t i = 0; i < types.size(); ++i) {
        zv::IFileType* t = types.get(i);
        if (!t)
            continue;
        // Both texts go into one arg() call, so a percent sign with a digit in a type's name is
        // not taken for a place to fill. The finished entry is also the key that leads from the
        // chosen filter back to its type.
        const QString entry = QStringLiteral("%1 (*.%2)").arg(QString::fromUtf8(t->name()), QString::fromUtf8(t->extension()));
        filters << entry;
        byFilter.insert(entry, t);
    }
    QString selected;
    const QString name = QMyFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Frames"),
                                                        QLastDir(QStringLiteral("devctrl/savefile")),
                                                        filters.join(QStringLiteral(";;")), &selected);
    if (name.isEmpty() || !byFilter.contains(selected))
        return QString();
    zv::IFileType* chosen = byFilter.value(selected);
    if (type)
        *type = chosen;
    if (chosen->id() == ZV_FTYPE_MULTI_FRAME && flags)
        *flags = getMultiFrameTypeFlags();
    return name;
}

// Asks for name and type, then takes one of two ways. A type that can hold frames is written from
// the controller's own frames on this thread; any other type is written by a worker from the last
// data the device holds.
void DevCtrlMpx::saveFrames()
{
    zv::IFileType* type = nullptr;
    unsigned int flags = 0;
    if (deviceOff()) {
        showError(QStringLiteral("Cannot save: the device was removed"));
        return;
    }
    const QString name = getSaveFileName(&type, &flags);
    if (name.isEmpty() || !type)
        return;
    // The frames measured or loaded are the controller's own and can still be written when
    // the device went away while the dialog was open; the device's last data cannot.
    if (type->isDataFormatSupported(ZV_DATAFORMAT_FRAME)) {
        saveFrames(name.toUtf8().constData(), type, flags);
        return;
    }
    // Asked a second time because the file dialog runs events, and the device can go while it is
    // open.
    if (deviceOff()) {
        showError(QStringLiteral("Cannot save %1: the device was removed").arg(name));
        return;
    }
    closeProgressDialog();
    mProgressDialog = new QProgressDialog(QStringLiteral("Saving data..."), QStringLiteral("Abort"), 0, 1, nullptr);
    mProgressDialog->setMinimumDuration(0);
    // The worker makes a single save call that nothing here can interrupt, so no abort is offered.
    mProgressDialog->setCancelButton(nullptr);
    mProgressDialog->show();
    // The worker gets the id and not this object, which may be gone before the save ends. The
    // device pointer is copied for the same reason, so that the worker reads no member.
    const long id = mId;
    zv::IDevMpx* dev = mDev;
    const std::string path = name.toStdString();
    const uint32_t typeId = type->id();
    const bool started = startWorker([id, dev, type, path, typeId] {
        int result = 0;
        // The data are taken with a reference of their own, so a later acquisition cannot free
        // them during the save; the decRefCount below gives it back once the format check and the
        // save are done.
        zv::IData* data = dev->lastAcqDataRefInc();
        if (data) {
            const uint32_t format = data->dataFormat();
            if (type->isDataFormatSupported(format)) {
                const int rc = data->save(path.c_str(), typeId,
                                          format == ZV_DATAFORMAT_TPX3_PIXELS ? kTpx3PixSaveFilterDummy : 0);
                result = rc;
            }
            data->decRefCount();
        }
        // Runs on the worker. If the controller is gone the call does nothing and the result is
        // dropped; otherwise the signal is emitted under the registry lock, so the controller
        // cannot leave the registry meanwhile.
        withController(id, [&](DevCtrlMpx* c) {
            emit c->sigProgressDialogFinished(result, QStringLiteral("Cannot save %1").arg(QString::fromStdString(path)));
        });
    });
    // No worker will ever report, so the same signal is sent from here with a negative result, and
    // the progress dialog ends by the same path as after a real save.
    if (!started)
        emit sigProgressDialogFinished(-1018, QStringLiteral("Cannot save %1").arg(name));
}

// The result has two scales. A PNG passes on what saveToFile returns, where the caller takes 1 as
// success; the other types pass on frame->save(), where 0 is success. A missing frame or type
// gives -1, a failure on both scales.
int DevCtrlMpx::saveFrame(zv::IMpxFrame* frame, const char* path, zv::IFileType* type, unsigned int flags,
                          bool useViewRange)
{
    if (!frame || !type)
        return -1;
    if (type->id() != ZV_FTYPE_PNG)
        return frame->save(path, type->id(), flags);
    // The frame's own range is the fallback. With useViewRange and an image in the view, the
    // view's range replaces it, so the frames of one save share a scale and their colours can be
    // compared.
    double mn = frame->min(nullptr), mx = frame->max(nullptr);
    if (useViewRange && mFrame && mFrame->image) {
        mn = mFrame->image->minimum;
        mx = mFrame->image->maximum;
    }
    ColorMap::DefaultColorMap map = ColorMap::DefaultColorMap(0);
    if (mFrame && mFrame->image && mFrame->image->colorMap)
        map = mFrame->image->colorMap->getDefaultColorMap();
    const unsigned w = frame->width(), h = frame->height();
    // Generic over the pixel type, so that each frame type is drawn from its own data without a
    // converted copy. The picture is asked for at twice the frame's size: 256 x 256 pixels give
    // 512 x 512.
    auto save = [&](const auto* data) {
        return QMpxFrame::saveToFile(data, w, h, path, 2 * w, 2 * h, QMpxFrame::ImageAreaSize, mn, mx, true, true,
                                     true, false, false, map, 0);
    };
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        return save(frame->dataI16());
    case ZV_FRAMETYPE_U32:
        return save(frame->dataU32());
    case ZV_FRAMETYPE_U64:
        // Where the 64-bit integer is unsigned long, it is a distinct type from unsigned long long
        // though equally wide, hence the cast.
        return save(reinterpret_cast<const unsigned long long*>(frame->dataU64()));
    case ZV_FRAMETYPE_DOUBLE:
        return save(frame->dataDouble());
    default:
        // A pixel type that cannot be drawn writes nothing; 0 is not the 1 expected for a PNG, so
        // saveOne counts it as a failure.
        return 0;
    }
}

namespace {

// Whether path names a place inside a file after the file's extension (run.h5:scan).
bool namesPlaceInFile(const char* path)
{
    const std::string p = path;
    const size_t colon = p.rfind(':');
    const size_t slash = p.rfind('/');
    if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
        return false;
    // The dot is searched backwards from the colon and must lie in the last path part. In
    // /d/run.h5:scan the dot stands between slash and colon, so the answer is true; C:run has no
    // dot before its colon and is a plain name.
    const size_t dot = p.rfind('.', colon);
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

} // namespace

void DevCtrlMpx::saveFrames(const char* name, zv::IFileType* type, unsigned int flags)
{
    if (!name || !type)
        return;
    // Chosen by the same rule as in acqFrame, so the indexes below count have the same source. The
    // count is taken once; a frame that can no longer be had later is passed over.
    const size_t count = !mLoadedFiles.empty() ? mLoadedFiles.size() : heldFrameCount();
    // Nothing measured or loaded: nothing to write.
    if (count == 0)
        return;
    zv::ScopedCount busy(mNestedLoops);
    // Frames can be saved after their device went; a device that goes during the save stops it.
    const bool offAtStart = deviceOff();
    zvwin::TurnedLoop loop;
    QProgressDialog dialog(QStringLiteral("Saving files..."), QStringLiteral("Abort"), 0, int(count), nullptr);
    dialog.setMinimumDuration(1);
    const bool multiInOne = type->isMultiDataInSingleFileSupported();
    const bool singleFile = count == 1 || multiInOne;
    // Width of the index in the file names, the same for all files of the save: 250 frames give
    // 2.39, cut to 2, plus 1, so 3 digits.
    const uint32_t digits = uint32_t(std::log10(double(count))) + 1;
    const bool tpx3 = mTpx3;
    QString failed;
    // A file of several frames takes each save as one more frame, and the save dialog asked
    // before an existing one was chosen: the frames go to a new file beside it, which replaces
    // it once all are in, so a save that fails or stops part-way leaves the old frames, or no
    // file of some of the frames where there was none. A place inside a file (run.h5:scan) is
    // added to in that file.
    std::unique_ptr<zv::ReplaceFileSet> stage;
    // The path really written to. It differs from name only while a stage is in use, and messages
    // go back to name.
    std::string into = name;
    // Taken before anything is written, since later the file's existence would no longer tell an
    // old file from a new one. It decides on every early stop whether the part written is dropped
    // or put in place.
    const bool hadOld = QFileInfo::exists(QString::fromUtf8(name));
    if (multiInOne && !namesPlaceInFile(name)) {
        stage = std::make_unique<zv::ReplaceFileSet>(name, std::vector<std::string>{".dsc", ".idx", ".info"});
        if (!stage->open()) {
            showError(QStringLiteral("Cannot save %1 (%2)").arg(QString::fromUtf8(name), QString::fromStdString(stage->error())));
            return;
        }
        into = stage->stagePath();
    }
    // The process ends under this loop (the display went away): the new file's frames written
    // so far go in as when the loop is stopped, without a box.
    size_t saved = 0;
    // The commit is the last operand, so it is tried only when there was no old file and at least
    // one frame is in. With 4 of 10 frames written and no old file, the 4 are put in place and
    // reported; with an old file, the 4 are dropped.
    loop.setAtExit([&] {
        if (!stage)
            return;
        const bool dropped = hadOld || saved == 0 || !stage->commit();
        stage.reset();
        loop.setProgress(dropped ? (hadOld ? QStringLiteral("%1 keeps its old frames.").arg(QString::fromUtf8(name))
                                           : QStringLiteral("none of the %1 frames were saved to %2.")
                                                 .arg(count)
                                                 .arg(QString::fromUtf8(name)))
                                 : QStringLiteral("%1 of %2 frames were saved to %3.")
                                       .arg(saved)
                                       .arg(count)
                                       .arg(QString::fromUtf8(name)));
    });
    // The saving of one frame; a file the type reports as not written stops the saving.
    auto saveOne = [&](zv::IMpxFrame* f, const std::string& path) {
        // The first failure sticks: later calls do nothing, so the second sub-frame of a pair is
        // not written after the first has failed, and the message names the first file.
        if (!failed.isEmpty())
            return;
        const int rc = saveFrame(f, path.c_str(), type, flags, true);
        const bool ok = type->id() == ZV_FTYPE_PNG ? rc == 1 : rc == 0;
        if (!ok)
            failed = QString::fromStdString(path == into ? std::string(name) : path);
    };
    // The pointers are handed on without a reference taken here, so the caller has to keep the
    // holder of the parent frame for as long as it uses the list. The list is empty for a null
    // frame or one without sub-frames.
    auto subFrames = [](zv::IMpxFrame* f) {
        std::vector<zv::IMpxFrame*> out;
        if (!f || f->subFrameCount() == 0)
            return out;
        zv::PtrList<zv::IMpxFrame*> subs;
        f->subFrameList(&subs);
        for (uint32_t i = 0; i < subs.size(); ++i)
            if (subs.get(i))
                out.push_back(subs.get(i));
        return out;
    };
    if (mShowSum.load()) {
        zv::RefData<zv::IMpxFrame> sum;
        {
            // Only the holder is copied under the lock; the slow writing happens outside it, so
            // nothing that needs the lock waits for the disk.
            SyncHold hold(mFrameSync);
            sum = mSumFrame;
        }
        std::vector<zv::IMpxFrame*> subs = tpx3 ? subFrames(sum.get()) : std::vector<zv::IMpxFrame*>{};
        if (!subs.empty()) {
            for (zv::IMpxFrame* s : subs)
                saveOne(s, zv::getFileNameWithSuffix(name, ("_" + s->frameName()).c_str()));
        } else if (sum) {
            saveOne(sum.get(), multiInOne ? into : std::string(name));
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            dialog.setValue(int(i));
            // Resetting the stage is what makes the commit after the loop pass by, so an old file
            // stays as it was. Without an old file the stage is kept, and the commit puts the
            // frames written so far in place.
            if (dialog.wasCanceled()) {
                // Where there was no file, the frames written so far go in (the commit below).
                if (hadOld)
                    stage.reset();
                break;
            }
            QApplication::processEvents();
            // Tested right after the events have run, and before the next frame is fetched, so no
            // further frame is begun once the program is ending.
            if (loop.endAsked()) {
                // The program's exit: what was written stays, as at a removal.
                if (stage && hadOld) {
                    stage.reset();
                    mZarvo->logMsg("tutorlens", 0, "Saving stopped by the program's exit; %s keeps its old frames.", name);
                } else {
                    mZarvo->logMsg("tutorlens", 0,
                                   "Saving stopped by the program's exit; %zu of %zu frames were saved to %s.", i, count,
                                   name);
                }
                break;
            }
            if (!offAtStart && deviceOff()) {
                // The view goes with its device: what was written stays (a file that was to replace
                // an old one is dropped), and the log says how far it got.
                if (stage && hadOld) {
                    stage.reset();
                    mZarvo->logMsg("tutorlens", 0, "Saving stopped: the device was removed; %s keeps its old frames.", name);
                } else {
                    mZarvo->logMsg("tutorlens", 0,
                                   "Saving stopped: the device was removed; %zu of %zu frames were saved to %s.", i, count,
                                   name);
                }
                break;
            }
            zv::RefData<zv::IMpxFrame> f = acqFrame(i);
            if (!f)
                continue;
            // Only a Timepix3 device's frames are split. Other frames give an empty list here and
            // are written whole, even if they have sub-frames.
            std::vector<zv::IMpxFrame*> subs = tpx3 ? subFrames(f.get()) : std::vector<zv::IMpxFrame*>{};
            if (!subs.empty()) {
                for (zv::IMpxFrame* s : subs) {
                    // The name of the sub-frame tells the files of a pair apart. In a file of many
                    // frames both go to the same path; a single frame needs only the suffix;
                    // several frames need the index as well.
                    const std::string suffix = "_" + s->frameName();
                    // A type of one frame per file never gets two sub-frames under one name.
                    std::string path = multiInOne ? into
                                       : count == 1 ? zv::getFileNameWithSuffix(name, suffix.c_str())
                                                    : zv::getFileNameIdx(name, uint32_t(i), digits, "", suffix.c_str());
                    saveOne(s, path);
                }
            } else {
                saveOne(f.get(), multiInOne   ? into
                                 : singleFile ? std::string(name)
                                              : zv::getFileNameIdx(name, uint32_t(i), digits, "", ""));
            }
            // Leaves before saved is raised, so a failed frame is not counted: when index 3 fails,
            // saved stays at 3.
            if (!failed.isEmpty())
                break;
            saved = i + 1;
            // This text has to be true if the process ends before the next round. Staged frames
            // are not yet under the chosen name, so they are not called saved; separate files are
            // already in place and can be counted.
            loop.setProgress(stage ? (hadOld ? QStringLiteral("saving %1 frames to %2, which keeps its old frames until all are in.")
                                             : QStringLiteral("saving %1 frames to %2, which is made only once all are in."))
                                         .arg(count)
                                         .arg(QString::fromUtf8(name))
                                   : QStringLiteral("%1 of %2 frames were saved to %3.")
                                         .arg(i + 1)
                                         .arg(count)
                                         .arg(QString::fromUtf8(name)));
        }
    }
    dialog.setValue(int(count));
    dialog.close();
    // Reached after a full save and after an early stop alike; the stage is null where an old file
    // is to be kept. A commit that fails sets failed, while the stage itself stays, so the message
    // below can still say that the old file is kept.
    if (stage && failed.isEmpty() && !stage->commit())
        failed = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(name), QString::fromStdString(stage->error()));
    // The ending depends on where the frames went: a staged save leaves the old file, a place
    // inside a file was written directly and so tells how many frames it holds now, and separate
    // files need no addition.
    if (!failed.isEmpty())
        showError(QStringLiteral("Cannot save %1").arg(failed) +
                  (stage ? (hadOld ? QStringLiteral("; the old file is kept") : QString())
                   : multiInOne ? QStringLiteral("; it holds %1 frames").arg(type->frameCountInFile(name))
                                : QString()));
}

void DevCtrlMpx::loadFactoryCfg()
{
    if (deviceOff())
        return;
    mProgressDialog = new QProgressDialog(QStringLiteral("Loading factory config..."), QString(), 0, 1, nullptr);
    mProgressDialog->setMinimumDuration(1000);
    mProgressDialog->setCancelButton(nullptr);
    mProgressDialog->show();
    const long id = mId;
    zv::IDevMpx* dev = mDev;
    // The count is held through a shared pointer because the worker may outlive this object. It is
    // raised before the thread starts, so a wait that begins at once already sees the worker.
    std::shared_ptr<WorkerState> state = mWorkerState;
    state->enter();
    auto* job = new std::function<void()>([state, id, dev] {
        const int result = dev->loadFactoryConfig();
        withController(id, [result](DevCtrlMpx* c) {
            emit c->sigProgressDialogFinished(result, QStringLiteral("Factory configuration not found."));
        });
        // Comes last, after the result was handed over, so that whoever waits for the count to
        // fall also waits for the delivery.
        state->leave();
    });
    // Any result but 0 means that cfgThreadFunc never ran. The job and the raised count are then
    // still this method's to undo, or a later wait for the workers would run to its bound.
    if (ThreadWrapper::start(&cfgThreadFunc, job) != 0) {
        delete job;
        state->leave();
        emit sigProgressDialogFinished(-1018, QStringLiteral("Factory configuration not found."));
    }
}

} // namespace PluginTutorlens
