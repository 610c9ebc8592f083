// The tabs of the device-control window. DevView is the common base the main window talks
// to (device, names, menu bar, docking, exit); DevViewMpx is the window of one pixel device:
// the frame display, a column of settings panels, bottom panels opened from the status bar,
// the main and pixel-configuration toolbars, menus, status LED and icons, progress counters,
// and the remote operations through which other plug-ins and scripts steer the view.
//
// A family view (Medipix2/Timepix, Medipix3, Timepix3, Timepix2, file device) derives from
// DevViewMpx and builds itself at the end of its constructor with buildView, in this order:
// set devMpx, setupGui(), create the controller, initialize(), setupPanels(),
// setupSlotsAndCbs(), initMpxGuiParams(), refreshZarvoMenu(), loadPanelsStateFromSettings(),
// enableGui(true, false).
//
// The view and all its slots live on the GUI thread. Device and core listeners run on the
// threads that fire them and only emit the view's signals, through a gate that the view
// closes before any of its parts go; the remote operations may be called from any thread and
// either emit a signal (the work is queued to the GUI thread) or read the controller's atomic
// state.
#pragma once

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace zv {
class IDev;
class IDevMpx;
class IMenuItem;
class IMpxFrame;
class ISettings;
class IZarvo;
} // namespace zv

class QAction;
class QActionGroup;
class QClickableLabel;
class QComboBox;
class QFancyProgressBar;
class QLabel;
class QLabelWithIcon;
class QMenuBar;
class QSpinBox;
class QTabBar;
class QTimer;
class QToolBar;
class QToolButton;
class Ui_DevViewMpx;

namespace PluginDevhelm {

class DevCtrlMpx;
class MsgPanel;
class PnlDigTest;
class PnlHistogram;
class PnlImageInfo;
class PnlImageProps;
class PnlImagePropsAdv;
class QZarvoMenu;
class ListenerGate;

// The chip overlay of a layout of width x height chips: for position k (row-major) the
// rectangle of its side x side pixels (256 x 256, or 128 x 128 for a Medipix3 in colour mode)
// and the text "<order[k] + 1>\n<ID of chip order[k]>".
void chipOverlay(unsigned width, unsigned height, const std::vector<unsigned>& order,
                 const std::vector<std::string>& ids, QList<QRect>& rects, QList<QString>& texts,
                 unsigned side = 256);

// The program's icon of the tool-bar button with the core menu (the program's own resources).
QIcon zarvoMenuIcon();

// The name of the device's information record (deviceInfo), empty without a device or name.
QString devInfoName(zv::IDev* device);

// The right end of a simple view's tool bar: a spacer that pushes what follows to the right,
// dock (hidden) and undock, and the program's menu button (instant pop-up, parent owner),
// which it returns.
QToolButton* appendDockButtons(QToolBar* bar, QAction* dock, QAction* undock, QWidget* owner);

// A duration for the T label: "h:mm:ss.t" (3725.25 gives "1:02:05.2").
QString timeToStr(double seconds);

class DevView : public QMainWindow
{
    Q_OBJECT
public:
    DevView(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);

    // The device class the view shows (ZV_DEVTYPE_*), 0 here. Named apart from the paint
    // device's own devType(), which the toolkit relies on for painting.
    virtual int deviceClass() const;
    // The main window closes or saves: hand values back and save the settings.
    virtual void onExit();
    // "Save Zarvo Config": store what onExit stores while the view keeps working (onExit
    // by default).
    virtual void saveForNextStart();
    virtual QString fullName() const;
    virtual QString devName() const;
    virtual void setViewMenuBar(QMenuBar* bar);
    virtual QMenuBar* viewMenuBar();
    virtual QWidget* widget();
    virtual zv::IDev* getDev();
    virtual void enableUndocking(bool on);

    // Held by a slot of the view for as long as it may run a nested event loop (a dialog, a
    // file dialog, a save or load that serves events between files): the view of a removed
    // device is deleted only once the last one has ended. GUI thread.
    class NestedLoop
    {
    public:
        explicit NestedLoop(DevView* view);
        ~NestedLoop();
        NestedLoop(const NestedLoop&) = delete;
        NestedLoop& operator=(const NestedLoop&) = delete;

    private:
        QPointer<DevView> view;
    };
    // Whether a slot of the view (or of its parts) is inside a nested event loop, or work
    // of the view still runs on another thread.
    virtual bool inNestedLoop() const { return nestedLoops > 0; }
    // The view's device has been removed: work under way stops at its next step, and no new
    // work reaches the device. GUI thread.
    virtual void deviceRemoved();
    // The same flag, from the thread that removes the device, before the device closes: work
    // under way stops at its next step. Any thread.
    void markDeviceGone();
    bool isDeviceRemoved() const { return removed.load(); }
    // What the view has to tell about work its device's removal stopped (empty: nothing),
    // shown by the main window once the view is gone.
    virtual QString removalNotice() const;

signals:
    void sigUndock();
    void sigDock();

protected:
    // markDeviceGone's part of the view's class (any thread); nothing here.
    virtual void onDeviceGone();

private:
    int nestedLoops = 0;
    std::atomic<bool> removed{false};
};

class DevViewMpx : public DevView
{
    Q_OBJECT
public:
    // The LED colours of showStatusLed.
    enum StatusType { StatusOk = 0, StatusWarning = 1, StatusError = 2 };

    // Creates the form object (built later by setupGui), the progress timer and the
    // device's settings store; keeps the device's full name. GUI thread.
    DevViewMpx(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);
    // Mutes the view's listeners, removes them and frees the form, both menu objects, the
    // controller and the settings store (without saving it).
    ~DevViewMpx() override;

    int deviceClass() const override;
    void onExit() override;
    QString fullName() const override;
    QString devName() const override;
    void setViewMenuBar(QMenuBar* bar) override;
    QMenuBar* viewMenuBar() override;
    QWidget* widget() override;
    zv::IDev* getDev() override;
    void enableUndocking(bool on) override;
    // Also the controller's save, load or file task, and a worker of its run or stop.
    bool inNestedLoop() const override;
    // Also stops the controller's save or load under way.
    void deviceRemoved() override;
    void onDeviceGone() override;
    QString removalNotice() const override;

    // Frame navigation follows the acquired data; the pixel-configuration toolbar and the
    // digital-test panel follow enable. flag is true only for the call at a start.
    virtual void enableGui(bool enable, bool flag);
    // Mutes the view's listeners and removes them and its controller's from the device and
    // the core; no event reaches them afterwards. A listener that the device refuses to remove
    // while another thread holds it (-1024, as during a run) stays registered behind the closed
    // gate, which is then kept for the rest of the process. The destructor calls it.
    void detachListeners();
    // GUI thread: a share of the owner's hold on the device, given before the view is
    // deleted; it goes with the controller, which may outlive the view (DevCtrlMpx::retire).
    void keepDeviceWhileControllerRuns(std::shared_ptr<void> hold) { deviceHold = std::move(hold); }
    // Any thread: the controller's showMpxFrame. 0.
    virtual int showFrame(zv::IMpxFrame* frame);

    // Remote operations, any thread. The six measurement-panel operations do nothing here
    // (the family views pass them to their measurement panel). The four record setters and
    // the four display setters are queued to the GUI thread; isRunning and lastAcqResult
    // read the controller.
    virtual void setAcqParams(int acqCount, double acqTime);
    virtual void setAcqType(int acqType);
    virtual void setOutputParams(const char* fileName, bool outputEnabled);
    virtual void setRepeatParams(int repeatCount, bool repeatEnabled);
    virtual void setRepeatFileParams(unsigned repeatFlags, int digits);
    virtual void setOutputFlags(unsigned outputFlags);
    virtual void setRefreshParams(bool refreshDacs, bool refreshPixCfg);
    virtual void start();
    // start for a program (the remote control): GUI thread; it never asks a question. What a
    // person would have been asked refuses the start instead: a negative code, the reason in
    // refusal. 0 when the run started or one was running already.
    virtual int startUnattended(QString* refusal);
    virtual void stop();
    virtual bool isRunning();
    virtual int lastAcqResult();
    virtual void setColorMap(int index);
    virtual void setRange(double minimum, double maximum);
    virtual void setWindowAll(bool checked);
    virtual void setCurrentSubFrame(int index);
    virtual void setAcqMode(int mode);

    // Loads the settings store, loadSettings(), getDeviceStatus(), and finds the core menu
    // items "Measurement" and "Python Scripting" (their actions are hidden without them).
    virtual void initialize();
    // The message panel and, for a device with DACs, the DAC panel, as bottom panels.
    virtual void setupPanels();
    // Section "View" of the store (and the controller's sections).
    virtual void loadSettings();
    virtual void saveSettings();
    virtual void showWarningIcon(bool show, QString text);
    virtual void showErrorIcon(bool show, QString text);
    // Shows the LED of status (0 green, 1 yellow, 2 red) with text as its tooltip ("Device
    // ready" for an empty green one); other values leave all three hidden.
    virtual void showStatusLed(StatusType status, QString text);
    virtual void getDeviceStatus();
    // One rectangle per chip-layout position (256 x 256 pixels, bounds included) and the
    // text "<chip number>\n<chip ID>" of the chip placed there.
    virtual void getChipRectsTexts(QList<QRect>& rects, QList<QString>& texts);
    // The reset-bits button of the pixel-configuration toolbar; null here.
    virtual QWidget* initResetBitsMenu();
    // The panel's collapsible title line (its first direct QLabelWithIcon child), or null.
    virtual QLabelWithIcon* getPanelLabelWithIcon(QWidget* panel);

    // Building blocks of the family views (GUI thread).
    void setupGui();
    void initSecondToolbar();
    void addBottomPanel(QWidget* panel, QString title);
    void addStgPanel(QWidget* panel);
    void addPanelAction(QString title, QWidget* panel, bool shown);
    void setupSlotsAndCbs();
    void initMpxGuiParams();
    void refreshZarvoMenu();
    void loadPanelsStateFromSettings();
    void savePanelsStateToSettings();
    void setProgressAcq(int n);
    // The bar and the job label at percent of this window's own measurement.
    void setRunProgress(int percent);
    // A job of another window on this device (a scan, an equalization) was reported or ended.
    void onDeviceJobChanged();
    void setProgressRepeat(int n);

    Ui_DevViewMpx* form() const { return ui; }
    DevCtrlMpx* controller() const { return ctrl; }
    zv::ISettings* settings() const { return stg; }
    MsgPanel* messagePanel() const { return msgPanel; }
    QTabBar* subFrameTabBar() const { return tabBar; }
    QList<QWidget*> bottomPanels() const { return bottomPanelList; }
    bool isMeasuring() const { return measuring; }
    int saveDataChoice() const { return saveChoice; }
    int settingsColumnWidth() const { return settingsWidth; }

signals:
    void sigReconnect(QWidget* widget);
    void sigLogEvent(int msgType, QString message);
    void sigMenuChanged();
    void sigSetColorMap(int index);
    void sigSetRange(double minimum, double maximum);
    void sigSetWindowAll(bool checked);
    void sigSetCurrentSubFrame(int index);
    void sigSaveOnExit();
    void sigPixConfTriggered(bool toggled);
    // Queued record setters of the remote operations.
    void sigSetRepeatFileParams(unsigned repeatFlags, int digits);
    void sigSetOutputFlags(unsigned outputFlags);
    void sigSetRefreshParams(bool refreshDacs, bool refreshPixCfg);
    void sigSetAcqMode(int mode);

public slots:
    virtual void onTimeProgress();
    void onAcqRepeatStarted();
    void onAcqRepeatFinished();
    void onAcqAllFinished(int resultCode);
    // A frame reached the picture: it is no longer an earlier run's.
    void onFrameShown();
    void onAcqProgress(double progress, unsigned acqIndex);
    void onsbFrameValueChanged(int frame);
    void onLogEvent(int msgType, QString message);
    void onFrameCountChanged(int frameCount);
    void onFrameClicked(unsigned x, unsigned y, unsigned screenX, unsigned screenY, Qt::MouseButton button);
    void onDeviceStatusChanged(int status, QString statusText);
    void onDropFiles(QList<QString> files);
    void onMenuChanged();
    // The device's configuration changed (its chip layout among it): a chip overlay shown
    // is drawn again for the layout now set.
    void refreshChipOverlay();
    void onPanelVisibleTriggered();
    void onStartAcq();
    void onStopAcq();
    void onDevLockChanged();
    void onHideWarningIcon();
    void onHideErrorIcon();
    void onSetColorMap(int index);
    void onSetRange(double minimum, double maximum);
    void onSetWindowAll(bool checked);
    void onSetCurrentSubFrame(int index);
    void onSetRepeatFileParams(unsigned repeatFlags, int digits);
    void onSetOutputFlags(unsigned outputFlags);
    void onSetRefreshParams(bool refreshDacs, bool refreshPixCfg);
    void onSetAcqMode(int mode);

    // Actions of the form, connected by name.
    void on_acOpenFrame_triggered();
    void on_acSaveData_triggered();
    void on_acSaveCurrentFrame_triggered();
    void on_acSaveAllFrames_triggered();
    void on_acLoadConfig_triggered();
    void on_acSaveConfig_triggered();
    void on_acLoadFactory_triggered();
    void on_acReconnect_triggered();
    void on_acSaveZarvoConfig_triggered();
    void on_acMirror_triggered(bool checked);
    void on_acRotate0_triggered();
    void on_acRotate90_triggered();
    void on_acRotate180_triggered();
    void on_acRotate270_triggered();
    void on_acRotate_triggered();
    void on_acShowGrid_triggered(bool checked);
    void on_acUnderWarning_triggered(bool checked);
    void on_acOverWarning_triggered(bool checked);
    void on_acShowMaskedPixels_triggered(bool checked);
    void on_acResizeAspectRatio_triggered(bool checked);
    void on_acShowChips_triggered(bool checked);
    void on_acNextFrame_triggered();
    void on_acPrevFrame_triggered();
    void on_acAutoUpdate_triggered(bool checked);
    void on_acPixCfgEdit_triggered(bool checked);
    void on_acPixCfgNone_triggered();
    void on_acPixCfgTogglePixel_triggered();
    void on_acPixCfgToggleColumn_triggered();
    void on_acPixCfgToggleRow_triggered();
    void on_acPixCfgMaskAll_triggered();
    void on_acPixCfgUnmaskAll_triggered();
    void on_acPixCfgMaskSelect_triggered();
    void on_acPixCfgUnmaskSelect_triggered();
    void on_acPixCfgStg_triggered();
    void on_acPixCfgSave_triggered();
    void on_acPixCfgOpen_triggered();
    void on_acMaskUnder_triggered();
    void on_acMaskOver_triggered();
    void on_acThlUnder_triggered();
    void on_acThlOver_triggered();
    void on_acUndock_triggered();
    void on_acDock_triggered();
    void on_acMeasurement_triggered();
    void on_acPythonScripting_triggered();
    void on_acHelp_triggered();
    void on_acCmGray_triggered();
    void on_acCmJet_triggered();
    void on_acCmJetWhite_triggered();
    void on_acCmHot_triggered();
    void on_acCmCool_triggered();
    void on_acCmHSL_triggered();
    void on_acCmCoolWarm_triggered();
    void on_acCmInvertGray_triggered();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // Builds the view from the family's constructor in the order above: device becomes
    // devMpx, and the controller that makeController returns (made after the form, whose frame
    // it draws into) becomes ctrl.
    void buildView(zv::IDevMpx* device, const std::function<DevCtrlMpx*()>& makeController);

    // Closes the gate of the view's device and core listeners: a listener inside it on another
    // thread is waited for, later ones return without touching the view. The first destructor
    // with work of its own in a view's class chain calls it before anything else, so that no
    // listener meets a half-destroyed view. Any thread; harmless twice.
    void muteListeners();

    // getChipRectsTexts with chips of side x side pixels.
    void chipRectsTexts(QList<QRect>& rects, QList<QString>& texts, unsigned side);
    // The next angle of the rotation step after the checked rotation action.
    int nextRotation() const;
    void setRotation(int angle);
    // The image's drag selection and line highlight for the checked toggling mode.
    void applyPixCfgMode();
    // The file the help action opens.
    QUrl helpUrl() const;

    static void onDeviceCfgChangedFunc(long value, long user);
    static void onMenuChangedFunc(long value, long user);
    static void onDevLogEventFunc(uint32_t level, const char* text, long user);
    static void onZarvoLogEventFunc(uint32_t level, const char* text, long user);

    Ui_DevViewMpx* ui;
    zv::IZarvo* zarvo;
    zv::IDev* dev;
    // Set by the family view before setupGui.
    zv::IDevMpx* devMpx = nullptr;
    zv::ISettings* stg = nullptr;
    const zv::IMenuItem* measurementItem = nullptr;
    const zv::IMenuItem* scriptingItem = nullptr;
    // Created by the family view; owned.
    DevCtrlMpx* ctrl = nullptr;

    QSpinBox* sbFrame = nullptr;
    QSpinBox* sbMaskValue = nullptr;
    QSpinBox* sbThlShift = nullptr;
    QComboBox* cmbThlSelect = nullptr;
    QWidget* dacPanel = nullptr;
    QActionGroup* colorMapGroup = nullptr;
    QActionGroup* rotateGroup = nullptr;
    QActionGroup* pixCfgGroup = nullptr;
    MsgPanel* msgPanel = nullptr;
    QFancyProgressBar* progressBar = nullptr;
    QLabel* lAcq = nullptr;
    QLabel* lRepeat = nullptr;
    QLabel* lTime = nullptr;
    QLabel* lFps = nullptr;
    // What runs on the device with its progress: this window's measurement, or a job of
    // another window; hidden while nothing runs.
    QLabel* lJob = nullptr;
    bool foreignJobShown = false;
    // Over the picture after a run that showed no frame: the picture and its statistics are
    // an earlier run's.
    QLabel* lPreviousRun = nullptr;
    bool frameShownInRun = false;
    bool runStarted = false;
    QClickableLabel* warningIcon = nullptr;
    QClickableLabel* errorIcon = nullptr;
    QLabel* ledGreen = nullptr;
    QLabel* ledYellow = nullptr;
    QLabel* ledRed = nullptr;
    QList<QWidget*> bottomPanelList;
    QZarvoMenu* zarvoMenu = nullptr;
    QZarvoMenu* toolsMenu = nullptr;
    QTimer* timeProgressTimer = nullptr;
    QToolButton* zarvoMenuButton = nullptr;
    QToolButton* colorMapButton = nullptr;
    QTabBar* tabBar = nullptr;
    // Side panels that the family views create; the base drives them when present.
    PnlImageProps* imageProps = nullptr;
    PnlImagePropsAdv* imagePropsAdv = nullptr;
    PnlImageInfo* imageInfo = nullptr;
    PnlHistogram* histogram = nullptr;
    PnlDigTest* digTest = nullptr;

    // Wall-clock seconds since the epoch.
    double measStartTime = 0;
    double repeatStartTime = 0;
    double lastReportTime = 0;
    double lastDisplayTime = 0;
    unsigned acqIndex = 0;
    bool measuring = false;
    bool firstShow = true;
    std::string devFullName;
    int settingsWidth = 260;
    int saveChoice = 0;
    // setupSlotsAndCbs registered the listeners that the destructor removes.
    bool listenersOn = false;
    // The datum the view's listeners are registered with (not the view itself); owned.
    ListenerGate* gate;
    // A device refused to remove one of the listeners: it may still call through the gate
    // (also kept when the view is deleted from inside one of its listeners).
    bool gateInUse = false;
    // See keepDeviceWhileControllerRuns.
    std::shared_ptr<void> deviceHold;
};

} // namespace PluginDevhelm
