// The controller behind the tab of one pixel device: its acquisition settings, acquisitions
// on detached worker threads, the device's events turned into Qt signals for the GUI thread,
// the current frame on the view's frame widget (with sub-frames, filter, normalisation by time
// and region statistics) and edits of the pixel configuration from the picture.
//
// The object lives on the GUI thread. Device listeners run on the threads that fire the
// events and do no GUI work: they emit signals (delivered queued) or swap the current frame
// under the frame lock.
#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jobdevicehold.h"
#include "scopedcount.h"
#include "threads.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

class QMpxFrame;
class QTabBar;
class QProgressDialog;
namespace zvwin {
class TurnedLoop;
}
class QWidget;

namespace zv {
class IZarvo;
class ReplaceFileSet;
class IData;
class IDataFilter;
class IFileType;
class IMpxPixCfg;
class IParamMgr;
class ISettings;
} // namespace zv

namespace PluginDevhelm {

class PnlImageProps;
class PnlImageInfo;
class PnlHistogram;

// Wall clock in seconds since the epoch, with microseconds: the display throttles of the
// controller and the view compare such times.
double nowSeconds();

// The controllers' runs and stops run on the plug-in's threads, and controllers let go while
// those still ran are freed once they have ended (DevCtrlMpx::retire). The plug-in's close
// (GUI thread) frees what has ended within boundMs and joins the threads; true when nothing
// is left (else what is left stays to the process's end, the library's code with it).
zvwin::JobThreads& jobThreads();
// At the plug-in's load: the threads' and the retired controllers' lists are built then, so
// that exit() destroys them only after the program's exit hook, whose shutdown ends them.
void buildControllerJobState();
bool endControllerJobs(int boundMs);
// How long the shutdown of a process ended under a file task (see DevCtrlMpx::runFileTask)
// waits for it to deliver its file.
constexpr int kFileTaskExitWaitMs = 10000;
// GUI thread: the controllers let go that are not freed yet.
size_t retiredControllerCount();

// Pixel values of f as doubles, for the element types the edits understand (16-bit signed,
// 32- and 64-bit unsigned, double); empty otherwise.
std::vector<double> frameValues(zv::IMpxFrame* f);

// The frame of a loaded data item, with one reference for the caller: a frame object answers
// with itself (its reference is raised), containers hand out a new frame that is already the
// caller's. Null for null data.
zv::IMpxFrame* frameOfData(zv::IData* data, uint32_t index);

// One entry of the list of loaded files: a frame of a frame file, or a whole pixel file.
struct FileInfo {
    QString fileName; // as given to loadFiles
    uint32_t index = 0; // the data item within the file
    uint32_t fileType = 4; // ZV_FTYPE_MULTI_FRAME for frame entries, else the pixel file's type
    bool frameEntry = true;
};

// Acquisition settings of one device, stored in section "Acq" of the device's store.
class AcqParams
{
public:
    virtual ~AcqParams() = default;
    // Acquisition kind: 0 frames, 1 integral, 2 test pulses, 3 data driven, 4 integral test
    // pulses, 5 test pulses in data-driven mode.
    uint32_t type = 0;
    uint32_t count = 100;
    double time = 0.1; // seconds per frame
    uint32_t mode = 0; // ZV_ACQMODE_*
    std::string fileName; // UTF-8
    bool fileOutputEnabled = false;
    uint32_t fileType = 1; // ZV_FTYPE_AUTODETECT
    uint32_t outputFlags = 0; // ZV_FRAMESAVE_*
    bool repeat = false;
    uint32_t repeatCount = 0; // 0: until stopped
    double repeatDelay = 0;
    uint32_t repeatFlags = 0; // ZV_REPEAT_*
    uint32_t repeatDigits = 0; // 0: automatic
    uint32_t spacing = 1;
    uint32_t tpSpacing = 4;
    bool refreshDacs = false;
    bool refreshPixCfg = false;
};

// Test-pulse settings of the four families, handed block by block to the device as its
// family's test-pulse record.
#pragma pack(push, 1)
struct TpParamsMpx2 {
    uint32_t count = 100;
    double period = 1e-4;
    double height = 0.5;
    bool manualTestBits = false;
};
struct TpParamsMpx3 {
    uint32_t count = 100;
    double period = 1e-6;
    double charge1 = 0.5;
    double charge2 = 0.5;
    bool manualTestBits = false;
    bool autoCtpr = true;
    uint8_t ctpr[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};
struct TpParamsTpx3 {
    uint32_t count = 10;
    double period = 2e-6;
    uint8_t phase = 0;
    bool digital = true;
    bool external = false;
    bool manualTestBits = false;
    bool autoCtpr = true;
    uint8_t ctpr[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t charge = 100;
};
struct TpParamsTpx2 {
    uint32_t count = 100;
    double period = 1e-6;
    double height = 0.5;
    bool manualTestBits = false;
    bool digital = false;
};
struct TpParams {
    uint32_t family = 0; // device type: 1 Medipix2, 2 Medipix3, 3 Timepix3, 4 Timepix2
    TpParamsMpx2 mpx2;
    TpParamsMpx3 mpx3;
    TpParamsTpx3 tpx3;
    TpParamsTpx2 tpx2;
    // The block of the family code, or null for an unknown family.
    const void* familyBlock() const;
};
#pragma pack(pop)

class DevCtrlMpx : public QObject
{
    Q_OBJECT
public:
    // The matrix shown in the frame widget: the measured frame or one pixel-configuration
    // matrix (values of the core's ZV_PIXCFG_* kinds).
    enum PixCfgType { PixCfgFrame = 0, PixCfgMask = 1, PixCfgTest = 2, PixCfgThl = 3, PixCfgThh = 4 };
    // What a click on the picture acts on.
    enum PixelArea { AreaPixel = 0, AreaRow = 1, AreaColumn = 2 };

    // Borrows every argument; registers the device listeners (removed again by the
    // destructor). GUI thread.
    DevCtrlMpx(zv::IZarvo* zarvo, zv::IDevMpx* dev, QMpxFrame* frame, QTabBar* tabBar);
    // Removes the listeners, ends a running acquisition (abort, then waits for the worker)
    // and releases the frames and data the controller holds.
    ~DevCtrlMpx() override;
    // Removes this controller's device and core listeners (once); the destructor calls it.
    void detachListeners();

    // Section "Acq" and "Image" of the device's store; absent keys keep the current values.
    virtual void loadSettings(zv::ISettings* settings);
    virtual void saveSettings(zv::ISettings* settings);

    virtual zv::IDev* dev();
    virtual zv::IDevMpx* devMpx();
    virtual zv::IZarvo* zarvo();
    virtual bool isDeviceLocked() const;
    virtual void setImagePropsPanel(PnlImageProps* panel);
    virtual void setImageInfoPanel(PnlImageInfo* panel);
    virtual void setHistogramPanel(PnlHistogram* panel);
    virtual void showAcqFrame(unsigned long index);
    // Empty here: family controllers put the matrix tabs into the tab bar.
    virtual void showPixCfgFrames(bool show);
    virtual void updateCurrentFrame();

    // Pixel-configuration edits. Each returns 0, or -1 when the frame or pixel does not fit
    // the device's matrix (nothing is changed then).
    virtual int togglePixCfg(unsigned x, unsigned y, PixelArea area, QList<QRect> rects);
    virtual int maskRect(QList<QRect> rects, bool mask);
    virtual int maskOver(double limit);
    virtual int maskUnder(double limit);
    virtual int shiftThlOver(double limit, int threshold);
    virtual int shiftThlUnder(double limit, int threshold);

    virtual void setAutoUpdateEnabled(bool enabled);
    // Starts run() on a detached worker. Refused (nothing changes) while an acquisition of
    // this controller goes on; a worker that cannot be started ends with acqAllFinished and
    // the negative code.
    virtual void startAcq();
    // The next startAcq makes its run's files under fileName in the folder held by the
    // descriptor folder (a copy of it is kept), relative to it and never through a link
    // (zv::pathInHeldFolder), instead of under the file name of the settings; -1 and null
    // forget a folder no start took. -1 when the descriptor cannot be copied.
    int setRunFolder(int folder, const char* fileName);
    // Aborts on a detached thread; the caller does not wait.
    virtual void stopAcq();
    virtual bool isAcqRunning() const;
    virtual unsigned curAcq() const;
    virtual unsigned curRepeat() const;
    virtual unsigned acqCount();
    virtual unsigned repeatCount();
    virtual double acqTime();
    virtual void setAcqParams(const AcqParams& params);
    virtual AcqParams& acqParams();
    virtual void setTpParams(const TpParams& params);
    virtual TpParams tpParams();
    virtual int setBias(double volts);
    virtual double bias();
    virtual void showMaskedPixels(bool show);
    // The digital test as a job for a thread of its own that keeps nothing of the controller:
    // it holds the device for its call (bad, good counts), and the map of bad pixels comes
    // back to the controller on the GUI thread only while the controller is there. Empty when
    // the device cannot be used (none, or its removal has begun). GUI thread.
    using DigitalTestJob = std::function<void(unsigned* bad, unsigned* good)>;
    virtual DigitalTestJob digitalTestJob();
    // Deletes the controller of a view that goes (GUI thread, its listeners detached), then
    // lets keep go (a share of the view's hold on the device): at once when neither a run nor
    // a stop is under way. Otherwise the run's stop is asked on a thread of its own and
    // the controller, cut off from the view (no signal, no queued call, no widget), is
    // deleted on the GUI thread once its threads have ended, so that the view never waits
    // for a start that does not answer.
    static void retire(DevCtrlMpx* ctrl, std::shared_ptr<void> keep = nullptr);
    virtual QString deviceStatusText();
    virtual int deviceStatus();
    virtual bool isNormalizedByTime() const;
    virtual double frameMinRange() const;
    virtual double frameMaxRange() const;
    virtual int lastAcqResult() const;
    virtual unsigned supportedAcqTypes() const;
    virtual unsigned acqDataCount() const;
    virtual unsigned acqFrameCount() const;
    // Takes over the caller's reference and draws the frame.
    virtual void setFrame(zv::IMpxFrame* frame);
    virtual void setFilter(zv::IDataFilter* filter);
    // Whether the core's filter manager still lists filter for this device.
    bool isFilterListed(const zv::IDataFilter* filter) const;
    // Any thread: swaps the current frame and has the GUI thread draw it; the caller keeps its
    // reference.
    virtual void showMpxFrame(zv::IMpxFrame* frame);
    // While a run goes on: keeps it repeating (on) or ends it after the current series (off).
    virtual void setAcqRepeatEnabled(bool on);
    virtual void normalizeByTime(bool on);
    virtual void setFrameRange(double minimum, double maximum);
    // A DAC write from the DAC panel: at once while idle, held while running or on request.
    virtual void setDacValue(int dac, int chip, int value, bool hold);
    virtual void setDacValuesToDevice();

    // Files of the device view's actions (GUI thread). loadConfig / saveConfig: the device's
    // own configuration file calls, their result returned. loadFactoryCfg: the factory
    // configuration on a detached thread behind a progress dialog. Every save stops at the
    // first file that cannot be written and names it in an "Error" box; a cancelled dialog
    // changes nothing.
    // loadFiles: the files' frames (and whole pixel files) become the data list in place of
    // the device's until clearLoadedData or the next startAcq; the frames are only counted
    // here, and the last one is read and shown right after, from the GUI thread's queue.
    virtual void loadFiles(QList<QString> paths);
    virtual int loadConfig(const char* path);
    virtual int saveConfig(const char* path);
    virtual void loadFactoryCfg();
    // Every acquired item into one chosen file (or one file per frame, numbered).
    virtual void saveAcqData();
    // The current frame, or each of its sub-frames under name_<sub-frame>.
    virtual void saveCurrentFrame();
    // Every frame as name_NNNN (and _<sub-frame>), each shown while it is saved.
    virtual void saveAllFrames();
    // The device has been removed (any thread): a save or load under way stops at its next
    // step (a save notes how many files it wrote, in removalNotice) and no new one starts.
    void deviceRemoved() { mDeviceGone = true; }
    bool isDeviceGone() const { return mDeviceGone.load(); }
    QString removalNotice() const { return mRemovalNotice; }
    // Whether a save or load of the controller is inside a nested event loop, or a file task
    // still runs on its thread.
    bool isBusy() const { return mNestedLoops > 0 || mProgressDialog != nullptr; }
    // Whether a run's worker or a stop's is still running.
    bool workersRunning() const { return mWorkerBusy.load() || mStopWorkers.load() > 0; }
    // Whether a started run has not ended yet: from startAcq on, also before its worker thread
    // has come to the device (isAcqRunning says so only from then on), until that worker is done.
    bool isRunUnderWay() const { return mWorkerBusy.load(); }
    // Frames 0 .. acqFrameCount()-1 into name (one file when the type holds many, otherwise
    // numbered with as many digits as the count needs). 0, or the first failure's code after
    // the "Error" box.
    virtual int saveFrames(const char* name, zv::IFileType* type, unsigned flags);
    // One frame into name: the frame's own writer, or a picture as drawn for PNG (viewRange:
    // the widget's range, else the frame's minimum and maximum). 0 or a negative code; shows
    // nothing itself.
    virtual int saveFrame(zv::IMpxFrame* frame, const char* name, zv::IFileType* type, unsigned flags, bool viewRange);
    // The save dialog over the device's file types (framesOnly: those holding frames). The
    // chosen name, empty when cancelled or no type matches; *type and, for multi-frame files,
    // *flags (the layout asked by getMultiFrameTypeFlags).
    virtual QString getSaveFileName(zv::IFileType** type, unsigned* flags, bool framesOnly);
    // The layout of a multi-frame file (ZV_FRAMESAVE_* flags); cancelled: ASCII sparse (4).
    virtual unsigned getMultiFrameTypeFlags();
    virtual uint32_t fileTypeFromFileName(const char* name);
    // The parameters of the file type of name's extension, or null.
    virtual zv::IParamMgr* fileTypeParamsFromFileName(const char* name);
    // Saves / opens the device's pixel configuration (".bpc", or the matrix of the shown tab as
    // text); opening also loads the DACs from name + ".dacs" when that file exists.
    virtual void savePixCfg();
    virtual void openPixCfg();
    // The name of the first file the planned acquisition writes, as the core will form it.
    virtual QString getFirstOutputFileName();
    // The series digits and the first series index of the planned acquisition (with
    // continue-series: the first index whose file does not exist yet).
    virtual void getFirstRepeatParams(int& digits, int& index);
    // The data item of a loaded entry with a reference for the caller, or null.
    zv::IData* loadDataFromFile(const FileInfo& entry) const;
    // The list of loaded files, entry by entry (empty while the device's data apply).
    QList<FileInfo> loadedFiles() const;
    // The file that loaded entry index comes from; empty without loaded files or past them.
    QString loadedFileName(unsigned long index) const;
    unsigned loadedCount() const { return static_cast<unsigned>(mLoadedEntries.size()); }
    FileInfo loadedFile(size_t i) const;

    // Frames and data with a reference raised for the caller (decRefCount), or null.
    virtual zv::IMpxFrame* lastFrame() const;
    virtual zv::IData* lastAcqData() const;
    virtual zv::IMpxFrame* frame(unsigned long index) const;
    virtual zv::IData* acqData(unsigned long index) const;
    virtual zv::IMpxFrame* currentFrame() const;

    virtual void showFrame(zv::IMpxFrame* frame);
    virtual void showPixCfgFrame(PixCfgType type);
    // The family's acquisition on the worker thread; empty here.
    virtual void run();
    virtual void onAcqFinish(long frameNumber);
    virtual void onAcqRepeatFinish(long repeatIndex);
    virtual void onAcqRepeatStart(long repeatIndex);
    virtual void onPixCfgChanged();
    virtual QString onFrameTooltip(unsigned x, unsigned y, double value);
    virtual void prepareSubFrameTabs();
    virtual void removeAllFrameTabs();
    // The frame that statistics, edits and saving act on, reference raised, or null.
    virtual zv::IMpxFrame* currentSubFrameOrFrame(bool sameSize);
    virtual void clearLoadedData();
    virtual void setAcqFinishedDacValues();
    // GUI thread: the family's configuration state read again after a change.
    virtual void onDevStgChanged();
    // Any thread (the configuration-change listener): onDevStgChanged and sigDeviceStgChanged
    // on the controller's thread, later.
    void postDevStgChanged();

    // Any thread: one more reference of frame held as the current frame (null allowed).
    void setCurrentFrame(zv::IMpxFrame* frame);
    PixCfgType shownPixCfgType() const { return mPixCfgType; }
    int subFrameIndex() const { return mSubFrameIndex; }
    // The statistics region, or null for the whole frame.
    const zv::Region* region() const { return mRegionPtr; }
    QList<QRect> selectionRects() const { return mSelectionRects; }
    // The filtered or normalised copy being shown (no new reference), or null.
    zv::IMpxFrame* displayedFrame() const { return mDisplayedFrame; }
    zv::IMpxFrame* pixCfgFrame() const { return mPixCfgFrame; }
    bool isDisplayReady() const { return mDisplayReady.load(); }
    size_t pendingDacCount() const;
    QMpxFrame* frameWidget() const { return mFrame; }
    QTabBar* tabBar() const { return mTabBar; }

    // The plain function the frame image calls for tooltips (user: the controller).
    static QString onFrameTooltipWrapper(unsigned x, unsigned y, intptr_t user, double value);

signals:
    void acqMeasStarted();
    void acqMeasFinished();
    void acqSingleFinished();
    void acqRepeatFinished();
    void acqRepeatStarted();
    void acqAllFinished(int result);
    void sigNewData(int eventData);
    void progress(double progress, unsigned int acqIndex);
    void acqFrameCountChange(int frameCount);
    void sigShowFrame();
    void sigShowPixCfgFrame();
    void sigPixCfgChanged();
    void sigDacsChanged();
    void sigFiltersChanged();
    void sigDeviceStatusChanged(int status, QString statusText);
    void sigDeviceStgChanged();
    void sigBiasChanged();
    void sigDevLockChanged();
    void sigFrameMouseMove(int x, int y, double value);
    void sigAcqParamsChanged();
    void sigProgressDialogFinished(int result, QString errorText);

public slots:
    virtual void onCurrentTabChanged(int index);
    virtual void onShowFrame();
    virtual void onNewData(int eventData);
    virtual void onAcqDataChanged();
    void onShowPixCfgFrame();
    void onDacsChanged();
    void onDeviceStatusChanged();
    void onDevLockChanged();
    void onRangeChanged(double minRange, double maxRange);
    void onFrameZoomRectChanged(QRect zoomRect);
    void onSelectionRectsChanged(QList<QRect> rects);
    void onProgressDialogFinished(int result, QString errorText);
    void onMpxFrameMouseLeave();

protected:
    // The family controllers' pixel-configuration tabs: shown, the tab bar holds names (its
    // signals blocked) and tab 0 is shown; hidden, the tabs go, the pixel-configuration frame
    // is released and the measured frame is shown again.
    void switchPixCfgTabs(bool show, const QStringList& names);
    // The acquisition as every family runs it on the worker thread: running flag, the two
    // records built from the settings, the published repeat count, doAcquisition with the
    // test-pulse block tp (may be null), the last result and acqAllFinished. Returns the result.
    int runAcquisition(const void* tp);
    // Aborts a running acquisition and waits until the worker and the stop threads are done.
    void finishWorkers();
    // detachListeners, then finishWorkers. Every class that overrides what the worker or a
    // device listener calls (run, onAcqFinish, ...) calls this first in its destructor: once
    // its own destructor has returned, the object is only a DevCtrlMpx, and a run or event
    // still under way would call into the half-destroyed object.
    void endListenersAndWorkers();
    // The file dialogs and the "Error" box of the file operations, one place each so that
    // tests answer them without a modal dialog. The pixel-configuration dialog returns the
    // name with native separators (empty when cancelled) and the chosen filter.
    virtual QString askPixCfgFileName(bool save, const QString& filter, QString* chosenFilter);
    // The parent of the file operations' dialogs: the frame widget, so that they belong to the
    // view (null without one).
    QWidget* dialogParent() const;
    virtual void showErrorBox(const QString& text);
    // savePixCfg / openPixCfg with the fifth tab's filter and kind of the family (an empty
    // filter: the fifth tab offers none); withDacs: opening also loads name + ".dacs".
    void pixCfgFile(bool save, const QString& fifthFilter, uint32_t fifthKind, bool withDacs);
    // Where a save into the one file name writes, *path: name itself when type keeps one
    // item a file or name is a place inside a file (run.h5:scan); else a new file (with its
    // ".dsc", ".idx" and ".info") written beside the name, so that a confirmed overwrite
    // neither appends to the old file nor loses it before the new one is whole, and a save
    // that stops part-way leaves no file of some of the frames: commitReplace moves it in. 0,
    // or the failure's code after the "Error" box.
    int beginReplace(const QString& name, zv::IFileType* type, std::unique_ptr<zv::ReplaceFileSet>* stage,
                     std::string* path);
    // The new file begun by beginReplace moved over the old one (nothing without a stage). 0,
    // or the code after the "Error" box.
    int commitReplace(std::unique_ptr<zv::ReplaceFileSet>& stage, const QString& name);
    // The device's file types offered by the save dialog, in the data manager's order; the
    // Kavlo readout's raw type is left out, and with framesOnly every type without frames.
    std::vector<zv::IFileType*> saveFileTypes(bool framesOnly) const;
    // The dialog's filter entry of a type: its name and " (*.ext)".
    static QString saveFileFilter(const zv::IFileType* type);
    // Progress value done; false when the user cancelled or the device was removed. Runs
    // pending events.
    bool saveStep(QProgressDialog& dialog, const zvwin::TurnedLoop& loop, int done);
    // The removal notice of a save of frames stopped after written of total files (or frames
    // of the one file named oneFile).
    void noteStoppedSave(unsigned written, unsigned total, const QString& oneFile);
    // The log's note of a save that the program's exit stopped.
    void logSaveStoppedByExit(const QString& what);
    // The "Error" box naming file; returns code.
    // The box for a failed save: the file, the reason in words when the core gave one, the code,
    // then the sentence after (when given).
    int reportSaveFailure(int code, const QString& file, const QString& reason = QString(),
                          const QString& after = QString());
    // The shown frame or sub-frame into file. 0, or the code after the "Error" box, which
    // names shown when given (the file a new one replaces) or else file.
    int saveShownFrame(const std::string& file, zv::IFileType* type, unsigned flags, const QString& shown = QString());
    // The same for the current frame, or for each of its sub-frames under file_<name>.
    int saveShownSubFrames(const std::string& file, zv::IFileType* type, unsigned flags);
    // A task on a detached thread behind a progress dialog without cancel button; its result
    // and error text come back to onProgressDialogFinished. While it runs it counts as a loop
    // the window turns (zvwin::TurnedLoop), so that the program's exit waits for it. Should the
    // process end under it (the display gone), the shutdown waits for it at most
    // kFileTaskExitWaitMs, and the log tells what atExit makes of its result (null: it had not
    // ended by then).
    using FileTaskResult = std::pair<int, QString>;
    void runFileTask(const QString& label, const std::function<FileTaskResult()>& task,
                     std::function<QString(const FileTaskResult* result)> atExit = {});
    // Reads the last loaded item, makes it the loaded data and shows its frame (an "Error"
    // box when it cannot be read), if the list is still the one of that generation.
    void showLastLoaded(uint64_t generation);

    // The family's changes to the record built from the settings, just before the device gets
    // it (worker thread). Nothing here.
    virtual void adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params);
    // The same with the two records as given: the repeat record is published for
    // setAcqRepeatEnabled while the device runs.
    int runRecords(const zv::_MpxAcqParams& acq, const zv::_MpxRepeatParams& repeat, const void* tp);
    // The adjustment bits a threshold shift moves: the THL bits of every family, or the THH
    // bits of a Medipix3 configuration.
    enum class AdjBits { Thl, Thh };
    // Masks (or shifts the THL or THH adjustment of) the pixels counting over or under limit
    // on a copy of the device's configuration, then sends the copy.
    int editByLimit(double limit, bool over, bool shiftThl, AdjBits bits = AdjBits::Thl);
    template <typename T>
    void shiftThlAdj(zv::IMpxFrame* frame, zv::IMpxPixCfg* cfg, double limit, bool over, AdjBits bits);
    // Shows one byte per pixel (count bytes, the device's frame layout) as a 16-bit frame of
    // the device's size in place of the shown pixel-configuration frame; missing bytes read 0.
    void showByteMatrix(const uint8_t* bytes, uint64_t count);

    zv::IZarvo* mZarvo;
    zv::IDevMpx* mDev;
    QMpxFrame* mFrame;
    QTabBar* mTabBar;
    bool mListening = true;
    PnlImageProps* mImageProps = nullptr;
    PnlImageInfo* mImageInfo = nullptr;
    PnlHistogram* mHistogram = nullptr;
    QProgressDialog* mProgressDialog = nullptr;
    // The running file task's mark (see runFileTask), GUI thread.
    std::unique_ptr<zvwin::TurnedLoop> mFileTask;
    // The file operations that run nested event loops now (GUI thread), each counted by a
    // zv::ScopedCount for as long as it runs.
    int mNestedLoops = 0;
    std::atomic<bool> mDeviceGone{false};
    std::atomic<bool> mStgChangePosted{false};
    QString mRemovalNotice;
    zv::IMpxFrame* mCurrentFrame = nullptr;
    zv::IMpxFrame* mPixCfgFrame = nullptr;
    zv::IMpxFrame* mDisplayedFrame = nullptr;
    zv::IDataFilter* mFilter = nullptr;
    std::atomic<PixCfgType> mPixCfgType{PixCfgFrame};
    // Edited on the GUI thread (the panels, the dialogs, the queued remote setters), also
    // while a run goes on.
    AcqParams mAcqParams;
    // The settings of the run under way: copied from mAcqParams by startAcq before the worker
    // begins, read by the worker and by the device's events of that run.
    AcqParams mRunParams;
    TpParams mTpParams;
    zv::Region mRegion{0, 0, 0, 0};
    zv::Region* mRegionPtr = nullptr;
    zv::IData* mLoadedData = nullptr;
    // The loaded files' entries, kept small (a file's name once, in mLoadedNames): a list of
    // many frames is built without copying the name for each.
    struct LoadedEntry {
        uint32_t file;
        uint32_t index;
        uint32_t fileType;
        bool frameEntry;
    };
    std::vector<LoadedEntry> mLoadedEntries;
    QStringList mLoadedNames;
    // Counts the changes of the loaded list, so that a queued display of a list's last item
    // is dropped once the list has changed.
    uint64_t mLoadGeneration = 0;
    QList<QRect> mSelectionRects;
    std::atomic<uint32_t> mCurAcq{0};
    std::atomic<uint32_t> mCurRepeat{0};
    int mSubFrameIndex = -1;
    std::atomic<int> mLastAcqResult{0};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mAutoUpdate{true};
    bool mShowMaskedPixels = false;
    bool mPixCfgTabsShown = false;
    bool mNormalizeByTime = false;
    std::atomic<bool> mDeviceLocked{false};
    std::atomic<bool> mDisplayReady{true};
    double mLastDisplayTime = 0;
    double mFrameMinRange = 0;
    double mFrameMaxRange = 1.0;
    mutable ThreadSyncObject mFrameLock;

private:
    struct DacWrite {
        uint32_t dac;
        int chip;
        int value;
    };
    friend bool endControllerJobs(int boundMs);
    static void workerMain(void* controller);
    static void stopMain(void* task);

    mutable std::mutex mDacLock;
    std::vector<DacWrite> mPendingDacs;
    // The repeat record the device works with during a run. It belongs to the controller (not
    // to the worker's stack) and is published, withdrawn and written under mRepeatLock.
    std::mutex mRepeatLock;
    // Aligned: its count is read and written atomically.
    alignas(8) zv::_MpxRepeatParams mRepeatRecord{0, 0, 0, 0};
    uint32_t* mPublishedRepeat = nullptr;
    uint32_t mStoredRepeatCount = 0;
    // Claimed by startAcq, released by the worker as its very last access: one run at a time,
    // and the destructor waits for it.
    std::atomic<bool> mWorkerBusy{false};
    // The folder set for the next start (GUI thread) and the one its run holds (taken by
    // startAcq, closed by the worker before it lets mWorkerBusy go); -1 for none.
    int mNextRunFolder = -1;
    std::string mNextRunFile;
    int mRunFolder = -1;
    std::atomic<int> mStopWorkers{0};
    // Runs are numbered by startAcq. A stop is aimed at the run of its moment: the one under
    // way or, with none, the last one; mStopAsked holds the number it was aimed at. A stop that
    // comes before the device has begun the run (the device forgets aborts from before its run)
    // still ends it, and a stop asked before a start never ends the run that start begins, however
    // late its thread gets to it.
    std::atomic<uint64_t> mRunNumber{0};
    std::atomic<uint64_t> mStopAsked{~uint64_t(0)};
    bool stopAskedForThisRun() const { return mStopAsked.load() == mRunNumber.load(); }
    // Set when the run has ended and its worker only takes its last steps: a start then waits
    // for the worker instead of being dropped as a second start.
    std::atomic<bool> mRunEnded{false};
    void abortRun(uint64_t run);
};

} // namespace PluginDevhelm
