/*
 * Runs the window of one pixel device: it builds the tool bars, status bar and bottom panels,
 * mirrors the state of the device and of a measurement run, and keeps the view's choices in the
 * device's settings store. buildView sets the parts up in a fixed order, and the controller made
 * there reports runs and shown frames back through Qt signals. Callbacks of the device and the
 * core pass a gate and do no more than emit signals, whose slots then change the window. The flags
 * measuring, runStarted and foreignJobShown decide whether the status bar speaks for this window's
 * run, for another job on the device or for a loaded file. On destruction the gate closes first,
 * so that no callback reaches a half-destroyed view.
 */
#include "devview.h"

#include <QActionGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QSpinBox>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <mutex>
#include <vector>

#include "callgate.h"
#include "dacpanel.h"
#include "devctrlmpx.h"
#include "devsettings.h"
#include "msgpanel.h"
#include "pnldigtest.h"
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "qmpxframe.h"
#include "qsmallwidgets.h"
#include "qtutils.h"
#include "devicejobs.h"
#include "loadedfile.h"
#include "windowfit.h"
#include "qzarvomenu.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx.h"
#include "zv/IMenuItem.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

#if __has_include("pnlimageprops.h")
#include "pnlimageprops.h"
// Set when the header of the image properties panel can be found; onExit tells that panel about
// the exit under the same condition.
#define DEVHELM_IMAGE_PROPS 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define DEVHELM_KEEP_FOR_LEAK_CHECK(p) __lsan_ignore_object(p)
#else
// Still evaluates its argument, so that a variable passed here counts as used in a build without
// the sanitizer.
#define DEVHELM_KEEP_FOR_LEAK_CHECK(p) ((void)(p))
#endif

// The window's pictures live in a static library: nothing references their registration, so
// the linker would drop it unless the window asks for it.
static void initDevViewResources() { Q_INIT_RESOURCE(devview); }

namespace PluginDevhelm {

// The datum the view's device and core listeners are registered with. Listeners run on the
// threads that fire them, and a device refuses to remove one while another thread holds it
// (a run): a listener may be called while its view is being destroyed, or after it is gone.
// Through the gate it finds the view or, once the view has closed the gate, nothing. No lock
// is held while a listener runs: a slot called directly on the GUI thread may call into the
// device, whose log lock a listener on another thread may hold while it waits at the gate.
class ListenerGate
{
public:
    explicit ListenerGate(DevViewMpx* view) : mView(view) {}

    // Calls call with the view unless the gate is closed. Any thread.
    template <class Call>
    void pass(Call call)
    {
        mCalls.run([&] { call(mView); });
    }
    // Closes the gate and waits for the listeners inside it on other threads (one on this
    // thread is the caller's own caller and cannot be waited for). Any thread.
    void close() { mCalls.close(); }
    // Whether a listener is still inside (after close, one that this thread called into).
    bool entered() const { return mCalls.busy(); }

private:
    // Not cleared when the view goes: what keeps a late listener from using it is the closed gate,
    // so it must be read inside pass.
    DevViewMpx* const mView;
    zv::CallGate mCalls;
};

namespace {

// Undoes the cast made in setupSlotsAndCbs: the number a listener gets back is the address of the
// gate, not of the view.
ListenerGate* gateOf(long user) { return reinterpret_cast<ListenerGate*>(user); }

// Keeps a closed gate that a device may still call through for the rest of the process.
void keepGate(ListenerGate* gate)
{
    static std::mutex lock;
    // Never freed: devices call through these gates until the process ends.
    static auto* kept = new std::vector<ListenerGate*>;
    std::lock_guard<std::mutex> hold(lock);
    // Once the plug-in is unloaded nothing points at them any more; they are kept on purpose,
    // so the leak checker of the sanitizer build is told so.
    DEVHELM_KEEP_FOR_LEAK_CHECK(kept);
    DEVHELM_KEEP_FOR_LEAK_CHECK(gate);
    // The list gives the gate an owner for good; the view's destructor hands over its pointer here
    // instead of deleting it.
    kept->push_back(gate);
}

// The fixed horizontal policy keeps the line from taking a share of the status bar's spare width.
// It is made without a parent, because the status bar adopts it when it is added.
QWidget* separator()
{
    auto* line = new QVLine;
    QSizePolicy policy = line->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Fixed);
    line->setSizePolicy(policy);
    return line;
}

} // namespace

// The leading :: picks the global function; without it this one would call itself without end.
QString timeToStr(double seconds) { return ::timeToStr(seconds); }

// ---------------------------------------------------------------------------------------
// DevView

DevView::DevView(QWidget* parent, zv::IZarvo*, zv::IDev*) : QMainWindow(parent) { initDevViewResources(); }

// One icon with five picture sizes, so that Qt can pick the one that fits. The single argument
// fills both places in the name: size 16 gives "Zarvo_ikonka_white_16x16.png".
QIcon zarvoMenuIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 96, 256})
        icon.addFile(QString(":/icons/Zarvo_ikonka_white_%1x%1.png").arg(size), QSize(size, size));
    return icon;
}

// From here to enableUndocking stand the neutral answers of a view without a device: class 0,
// empty names and null pointers, which callers have to expect.
int DevView::deviceClass() const { return 0; }
void DevView::onExit() {}
// Does what an exit does, so the code behind onExit must bear being run while the view goes on
// living.
void DevView::saveForNextStart() { onExit(); }
QString DevView::fullName() const { return QString(); }
QString DevView::devName() const { return QString(); }
void DevView::setViewMenuBar(QMenuBar*) {}
QMenuBar* DevView::viewMenuBar() { return nullptr; }
QWidget* DevView::widget() { return nullptr; }
zv::IDev* DevView::getDev() { return nullptr; }
void DevView::enableUndocking(bool) {}

// Counts the owner's nested event loops for as long as the object lives, and inNestedLoop builds
// on such a count. A null owner is allowed and counts nothing.
DevView::NestedLoop::NestedLoop(DevView* owner) : view(owner)
{
    if (view)
        ++view->nestedLoops;
}

DevView::NestedLoop::~NestedLoop()
{
    // Has to test the same condition as the constructor, so that every count up is matched by one
    // count down, also when the scope is left by an exception.
    if (view)
        --view->nestedLoops;
}

void DevView::deviceRemoved() { markDeviceGone(); }

void DevView::markDeviceGone()
{
    // The flag is set before the hook runs, so that code called from onDeviceGone already sees the
    // device as removed.
    removed = true;
    onDeviceGone();
}

void DevView::onDeviceGone() {}
QString DevView::removalNotice() const { return QString(); }

// ---------------------------------------------------------------------------------------
// DevViewMpx: construction and the DevView operations

DevViewMpx::DevViewMpx(QWidget* parent, zv::IZarvo* core, zv::IDev* device)
    : DevView(parent, core, device), ui(new Ui_DevViewMpx), zarvo(core), dev(device), gate(new ListenerGate(this))
{
    initDevViewResources();
    timeProgressTimer = new QTimer(this);
    // May be null; the methods that use the store test for that and then work with the built-in
    // defaults.
    stg = openDeviceSettings(zarvo, dev);
    // Copied once here, so that fullName needs no call into the device later, when it may already
    // be gone.
    if (dev)
        devFullName = dev->fullName();
    // These signals lead back to slots of the same object. With Qt's automatic connection an emit
    // on another thread is queued and the slot runs on the view's own thread, while an emit on
    // that thread calls the slot directly.
    connect(this, &DevViewMpx::sigSetColorMap, this, &DevViewMpx::onSetColorMap);
    connect(this, &DevViewMpx::sigSetRange, this, &DevViewMpx::onSetRange);
    connect(this, &DevViewMpx::sigSetWindowAll, this, &DevViewMpx::onSetWindowAll);
    connect(this, &DevViewMpx::sigSetCurrentSubFrame, this, &DevViewMpx::onSetCurrentSubFrame);
    connect(this, &DevViewMpx::sigSetRepeatFileParams, this, &DevViewMpx::onSetRepeatFileParams);
    connect(this, &DevViewMpx::sigSetOutputFlags, this, &DevViewMpx::onSetOutputFlags);
    connect(this, &DevViewMpx::sigSetRefreshParams, this, &DevViewMpx::onSetRefreshParams);
    connect(this, &DevViewMpx::sigSetAcqMode, this, &DevViewMpx::onSetAcqMode);
}

// The order counts. setupGui makes the widgets that the later steps touch; the controller must
// exist before the settings are loaded into it, before the DAC panel gets its pointer and before
// its signals are connected; the listeners come after the widgets and panels that their slots
// change.
void DevViewMpx::buildView(zv::IDevMpx* device, const std::function<DevCtrlMpx*()>& makeController)
{
    devMpx = device;
    setupGui();
    ctrl = makeController();
    // The qualified name runs this class's version even when a derived class has an initialize of
    // its own.
    DevViewMpx::initialize();
    setupPanels();
    setupSlotsAndCbs();
    initMpxGuiParams();
    refreshZarvoMenu();
    // Reaches the panels whose actions are in the panels menu by now; one added later keeps the
    // visibility it was added with.
    loadPanelsStateFromSettings();
    // Last, because the frame controls depend on the controller's data and the second tool bar
    // must exist.
    enableGui(true, false);
}

// Leaves the registrations in place: the listeners may still be called, but they no longer find
// the view. The destructor reaches this twice, so closing a closed gate has to be harmless.
void DevViewMpx::muteListeners() { gate->close(); }

void DevViewMpx::detachListeners()
{
    // The gate closes before anything is unregistered, so a listener that fires in the middle of
    // the removal already finds nothing.
    muteListeners();
    // Cleared at once, so that a second call, such as the destructor's after an earlier explicit
    // one, does not unregister again.
    if (listenersOn) {
        listenersOn = false;
        // Must be the same number that setupSlotsAndCbs registered, since function and number
        // together name the registration.
        const long key = reinterpret_cast<long>(gate);
        // A busy device keeps its registration and may still call through the gate. That is not
        // tried again but remembered in gateInUse, which makes the destructor keep the gate alive.
        auto removed = [this](int result) {
            if (result == ZV_ERR_DEVICE_BUSY)
                gateInUse = true;
        };
        if (dev) {
            removed(dev->unregisterEvent("DeviceCfgChanged", &DevViewMpx::onDeviceCfgChangedFunc, key));
            removed(dev->unregisterEvent("DevMenuChanged", &DevViewMpx::onMenuChangedFunc, key));
            removed(dev->unregisterLogEvent(&DevViewMpx::onDevLogEventFunc, key));
        }
        // The core never refuses, and waits for listeners running on other threads.
        if (zarvo) {
            zarvo->unregisterEvent("MenuChanged", &DevViewMpx::onMenuChangedFunc, key);
            zarvo->unregisterLogEvent(&DevViewMpx::onZarvoLogEventFunc, key);
        }
    }
    // Outside the test above: the controller has listeners of its own, whatever the state of this
    // view's.
    if (ctrl)
        ctrl->detachListeners();
}

DevViewMpx::~DevViewMpx()
{
    muteListeners();
    // No tick may run into the teardown below, as onTimeProgress uses the controller and the
    // labels.
    timeProgressTimer->stop();
    detachListeners();
    // The two menus were made without a parent, so no other object deletes them.
    delete zarvoMenu;
    delete toolsMenu;
    // A run that waits in a start that does not answer is not waited for: the controller
    // goes once its run has ended, and the device is held until then.
    DevCtrlMpx::retire(ctrl, std::move(deviceHold));
    // From here on the controller belongs to retire. The null makes the tests of ctrl in this
    // class's methods hold, should one be called during the rest of the destruction.
    ctrl = nullptr;
    delete ui;
    if (stg)
        stg->destroy();
    // The gate outlives the view in two cases: the device refused to drop a listener, or this
    // destructor was itself reached from a listener on this thread, which still has to return
    // through the gate. In both, deleting it would leave a call with freed memory.
    if (gateInUse || gate->entered())
        keepGate(gate);
    else
        delete gate;
}

int DevViewMpx::deviceClass() const { return dev ? dev->deviceType() : 0; }

void DevViewMpx::deviceRemoved()
{
    // The base sets the removed flag and calls onDeviceGone, which passes the news to the
    // controller; after that the timer has nothing left to measure.
    DevView::deviceRemoved();
    timeProgressTimer->stop();
}

void DevViewMpx::onDeviceGone()
{
    if (ctrl)
        ctrl->deviceRemoved();
}

QString DevViewMpx::removalNotice() const { return ctrl ? ctrl->removalNotice() : QString(); }

bool DevViewMpx::inNestedLoop() const
{
    // A worker of the controller still inside the device's run ends once the removal has
    // closed the device: deleting the view waits for it, and the GUI thread must not.
    return DevView::inNestedLoop() || (ctrl && (ctrl->isBusy() || ctrl->workersRunning()));
}

void DevViewMpx::onExit()
{
#ifdef DEVHELM_IMAGE_PROPS
    if (imageProps)
        imageProps->onExit();
#endif
    // This step puts the present values into the store and save follows it; the other way round
    // the latest choices would be missing from what is saved.
    saveSettings();
    if (stg)
        stg->save();
}

QString DevViewMpx::fullName() const { return QString::fromStdString(devFullName); }

QString devInfoName(zv::IDev* device)
{
    if (!device)
        return QString();
    // Zeroed first, so that the name is null and not garbage when the device leaves that field
    // unset.
    zv::_DevInfo info{};
    // A result other than 0 counts as failure. Failure, a missing name and a null device all give
    // the empty string, so the caller cannot tell them apart.
    if (device->deviceInfo(&info) != 0 || !info.name)
        return QString();
    return QString::fromUtf8(info.name);
}

// The expanding spacer pushes what follows to the far end of the bar. The dock action starts
// hidden, as a view starts docked, and the returned button has no menu yet: the caller must set
// one.
QToolButton* appendDockButtons(QToolBar* bar, QAction* dock, QAction* undock, QWidget* owner)
{
    auto* spacer = new QWidget(owner);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    bar->addWidget(spacer);
    bar->addAction(dock);
    dock->setVisible(false);
    bar->addAction(undock);
    auto* button = new QToolButton(owner);
    button->setObjectName("btZarvoMenu");
    button->setIcon(zarvoMenuIcon());
    button->setPopupMode(QToolButton::InstantPopup);
    bar->addWidget(button);
    return button;
}

QString DevViewMpx::devName() const { return devInfoName(dev); }

void DevViewMpx::setViewMenuBar(QMenuBar* bar) { setMenuBar(bar); }
QMenuBar* DevViewMpx::viewMenuBar() { return menuBar(); }
QWidget* DevViewMpx::widget() { return this; }
zv::IDev* DevViewMpx::getDev() { return dev; }

void DevViewMpx::enableUndocking(bool on)
{
    // Hidden whatever the argument is; the switch concerns the undock action alone.
    ui->acDock->setVisible(false);
    ui->acUndock->setVisible(on);
}

// ---------------------------------------------------------------------------------------
// The window

void DevViewMpx::setupGui()
{
    // Must come first: every ui pointer used below is created here.
    ui->setupUi(this);

    sbFrame = new QSpinBox(this);
    sbFrame->setObjectName("sbFrame");
    sbFrame->setToolTip("Index of the acquired frame shown, counted from 0");
    // Qt inserts in front of the given action, so the frame number stands directly before the
    // button for the next frame.
    ui->toolBar->insertWidget(ui->acNextFrame, sbFrame);
    progressBar = new QFancyProgressBar(this);
    progressBar->setObjectName("pbProgress");
    lRepeat = new QLabel("R: 0/0", this);
    lAcq = new QLabel("A: 0/0", this);
    lTime = new QLabel("T: 0:00:00.0", this);
    lFps = new QLabel("FPS: 0", this);
    // A child of the picture that no layout manages: it floats over it, which is why its size and
    // place are set by hand below.
    lPreviousRun = new QLabel("No frame in the last run: the picture and its statistics are from before it.",
                              ui->mpxFrame);
    lPreviousRun->setObjectName("lPreviousRun");
    lPreviousRun->setStyleSheet("background-color: #ffd3a1; color: black; padding: 2px;");
    lPreviousRun->adjustSize();
    lPreviousRun->move(4, 4);
    lPreviousRun->hide();
    lJob = new QLabel(this);
    // Its text gives way before the status bar widens the window past a small screen.
    lJob->setMinimumWidth(1);
    lJob->hide();
    // Pairs by position with the array below; a new label needs an entry in both and a higher
    // bound in the loop.
    const char* labelNames[] = {"lRepeat", "lAcq", "lTime", "lFps", "lJob"};
    QLabel* labels[] = {lRepeat, lAcq, lTime, lFps, lJob};
    for (int i = 0; i < 5; ++i) {
        labels[i]->setObjectName(labelNames[i]);
        labels[i]->setStyleSheet("color: white;");
    }

    warningIcon = new QClickableLabel(this);
    warningIcon->setObjectName("lWarningIcon");
    warningIcon->setPixmap(QPixmap(":/devhelm/images/warning"));
    warningIcon->hide();
    errorIcon = new QClickableLabel(this);
    errorIcon->setObjectName("lErrorIcon");
    errorIcon->setPixmap(QPixmap(":/devhelm/images/error"));
    errorIcon->hide();
    connect(warningIcon, &QClickableLabel::clicked, this, &DevViewMpx::onHideWarningIcon);
    connect(errorIcon, &QClickableLabel::clicked, this, &DevViewMpx::onHideErrorIcon);
    ledGreen = new QLabel(this);
    ledYellow = new QLabel(this);
    ledRed = new QLabel(this);
    ledGreen->setObjectName("lLedGreen");
    ledYellow->setObjectName("lLedYellow");
    ledRed->setObjectName("lLedRed");
    ledGreen->setPixmap(QPixmap(":/devhelm/images/ledgreen"));
    ledYellow->setPixmap(QPixmap(":/devhelm/images/ledyellow"));
    ledRed->setPixmap(QPixmap(":/devhelm/images/ledred"));

    ui->toolWidget->hide();
    // The order of this list is the order on the status bar from left to right, with the job text
    // first and the progress bar last.
    for (QWidget* w : {static_cast<QWidget*>(lJob), separator(), static_cast<QWidget*>(lFps), separator(), static_cast<QWidget*>(lTime), separator(),
                       static_cast<QWidget*>(lRepeat), separator(), static_cast<QWidget*>(lAcq), separator(),
                       static_cast<QWidget*>(ledGreen), static_cast<QWidget*>(ledYellow),
                       static_cast<QWidget*>(ledRed), separator(), static_cast<QWidget*>(warningIcon),
                       static_cast<QWidget*>(errorIcon), static_cast<QWidget*>(progressBar)})
        ui->statusbar->addPermanentWidget(w);
    // Reports jobs on this device whichever window started them. onDeviceJobChanged sorts out this
    // window's own run by the measuring flag.
    devicejobs::watch(this, devicejobs::keyOf(dev), [this] { onDeviceJobChanged(); });

    // The group's n-th action is colour map n.
    auto* colorMenu = new QMenu(this);
    // The position is also what the settings store as a number: 0 is grey, 1 is jet. Moving an
    // entry would make stored settings select another map, so new maps belong at the end, in step
    // with the numbers of ColorMap.
    QAction* maps[] = {ui->acCmGray, ui->acCmJet,  ui->acCmJetWhite,  ui->acCmHot,
                       ui->acCmCool, ui->acCmHSL, ui->acCmCoolWarm, ui->acCmInvertGray};
    colorMapGroup = new QActionGroup(this);
    colorMapGroup->setExclusive(true);
    for (QAction* a : maps) {
        colorMenu->addAction(a);
        colorMapGroup->addAction(a);
    }
    ui->acCmGray->setChecked(true);
    colorMapButton = new QToolButton(this);
    colorMapButton->setObjectName("btColorMap");
    colorMapButton->setIcon(QIcon(":/devhelm/toolbar/icons/color.png"));
    colorMapButton->setMenu(colorMenu);
    colorMapButton->setPopupMode(QToolButton::InstantPopup);
    ui->toolBar->insertWidget(ui->acUnderWarning, colorMapButton);

    ui->acRotate0->setChecked(true);
    rotateGroup = new QActionGroup(this);
    rotateGroup->setExclusive(true);
    for (QAction* a : {ui->acRotate0, ui->acRotate90, ui->acRotate180, ui->acRotate270})
        rotateGroup->addAction(a);

    auto* spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    ui->toolBar->addWidget(spacer);
    ui->toolBar->addAction(ui->acDock);
    ui->acDock->setVisible(false);
    ui->toolBar->addAction(ui->acUndock);
    zarvoMenuButton = new QToolButton(this);
    zarvoMenuButton->setObjectName("btZarvoMenu");
    zarvoMenuButton->setPopupMode(QToolButton::InstantPopup);
    zarvoMenuButton->setIcon(zarvoMenuIcon());
    ui->toolBar->addWidget(zarvoMenuButton);

    auto* tabLayout = new QHBoxLayout(ui->wtFrameTabs);
    tabLayout->setSpacing(0);
    tabLayout->setContentsMargins(1, 0, 0, 0);
    tabBar = new QTabBar(this);
    tabBar->setObjectName("tbSubFrames");
    tabBar->setShape(QTabBar::RoundedSouth);
    tabBar->hide();
    tabLayout->addStretch();
    tabLayout->addWidget(tabBar);
    tabLayout->addStretch();
    // The picture's part takes all extra height; addBottomPanel gives the panels a stretch of 0.
    ui->splitter->setStretchFactor(0, 1);

    showStatusLed(StatusOk, QString());
    initSecondToolbar();
}

void DevViewMpx::initSecondToolbar()
{
    sbMaskValue = new QSpinBox(this);
    sbMaskValue->setObjectName("sbMaskValue");
    sbThlShift = new QSpinBox(this);
    sbThlShift->setObjectName("sbThlShift");
    // A spin box of Qt accepts 0 to 99 by default, which would cut larger counts and every
    // negative value.
    for (QSpinBox* box : {sbMaskValue, sbThlShift}) {
        box->setRange(-99999, 99999);
        box->setValue(0);
    }
    sbMaskValue->setToolTip("Pixel value (counts) below or above which Mask Under and Mask Over mask pixels");
    sbThlShift->setToolTip("Pixel value (counts) below or above which the threshold adjustment of pixels is shifted");
    QWidget* resetButton = initResetBitsMenu();
    // Other device types leave the selector unset, so code that uses it has to test the pointer,
    // as the tool bar code below does.
    if (dev && dev->deviceType() == ZV_DEVTYPE_MPX3) {
        cmbThlSelect = new QComboBox(this);
        cmbThlSelect->setObjectName("cmbThlSelect");
        cmbThlSelect->addItems({"ThL", "ThH"});
    }
    ui->acPixCfgNone->setChecked(true);

    auto* bar = new QToolBar(ui->secondToolbar);
    bar->setObjectName("pixCfgToolBar");
    bar->setIconSize(QSize(16, 16));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar->layout()->setSpacing(0);
    bar->addAction(ui->acPixCfgOpen);
    bar->addAction(ui->acPixCfgSave);
    bar->addSeparator();
    for (QAction* a : {ui->acPixCfgNone, ui->acPixCfgTogglePixel, ui->acPixCfgToggleColumn, ui->acPixCfgToggleRow})
        bar->addAction(a);
    bar->addSeparator();
    for (QAction* a : {ui->acPixCfgMaskAll, ui->acPixCfgUnmaskAll, ui->acPixCfgMaskSelect, ui->acPixCfgUnmaskSelect,
                       ui->acPixCfgStg})
        bar->addAction(a);
    if (resetButton)
        bar->addWidget(resetButton);
    bar->addSeparator();
    bar->addAction(ui->acMaskUnder);
    bar->addWidget(sbMaskValue);
    bar->addAction(ui->acMaskOver);
    bar->addSeparator();
    bar->addAction(ui->acThlUnder);
    bar->addWidget(sbThlShift);
    bar->addAction(ui->acThlOver);
    if (cmbThlSelect)
        bar->addWidget(cmbThlSelect);

    // Exclusive, so that a click on the picture has one meaning at a time; the "none" entry,
    // checked above, is the state in which clicks leave the pixel configuration alone.
    pixCfgGroup = new QActionGroup(this);
    pixCfgGroup->setExclusive(true);
    for (QAction* a : {ui->acPixCfgNone, ui->acPixCfgToggleColumn, ui->acPixCfgToggleRow, ui->acPixCfgTogglePixel})
        pixCfgGroup->addAction(a);

    auto* layout = new QHBoxLayout(ui->secondToolbar);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar);
    ui->secondToolbar->hide();
}

// initSecondToolbar takes a null result as "no such button" and adds nothing to the bar.
QWidget* DevViewMpx::initResetBitsMenu() { return nullptr; }

void DevViewMpx::setupPanels()
{
    // Has to be the first bottom panel: onLogEvent opens and counts on the status bar entry with
    // index 0.
    msgPanel = new MsgPanel;
    msgPanel->setObjectName("msgPanel");
    addBottomPanel(msgPanel, "Messages");
    // Needs the controller, which is why the panels are set up after it is made. A device without
    // DACs leaves dacPanel unset.
    if (devMpx && devMpx->dacs()) {
        dacPanel = new DacPanel(this, devMpx, ctrl);
        addBottomPanel(dacPanel, "DAC Panel");
    }
}

void DevViewMpx::addBottomPanel(QWidget* panel, QString title)
{
    auto* window = new QFancyToolWindow(title, panel, false, nullptr);
    ui->splitter->addWidget(window);
    // Stretch 0 keeps the panel at its own height when the window grows, and the picture gets the
    // gain.
    ui->splitter->setStretchFactor(ui->splitter->indexOf(window), 0);
    // Appended before the button is made, so the number passed below counts from 1: "Messages"
    // gets 1, "DAC Panel" 2.
    bottomPanelList.append(panel);
    ui->statusbar->addButton(int(bottomPanelList.size()), title, window);
}

void DevViewMpx::addStgPanel(QWidget* panel)
{
    QLayout* layout = ui->scrollAreaWidgetContents->layout();
    auto* box = qobject_cast<QBoxLayout*>(layout);
    // Goes in front of the layout's last item, which so stays at the bottom. With 4 items the
    // panel gets index 3; with none, -1 is raised to 0.
    if (box)
        box->insertWidget(std::max(0, box->count() - 1), panel);
    // Keeps the width of the widest panel added so far, which the settings column needs to show
    // them uncut.
    settingsWidth = std::max(settingsWidth, panel->minimumSizeHint().width());
}

void DevViewMpx::addPanelAction(QString title, QWidget* panel, bool shown)
{
    // The title is also the panel's key in the settings, so two panels with the same title would
    // share one stored state, and a renamed panel loses its own.
    QAction* action = ui->menuPanels->addAction(title);
    action->setCheckable(true);
    action->setChecked(shown);
    panel->setVisible(shown);
    // Stored as a QObject pointer, and the readers ask for that same type; data of another type
    // would come back as null.
    action->setData(QVariant::fromValue(static_cast<QObject*>(panel)));
    connect(action, &QAction::triggered, this, &DevViewMpx::onPanelVisibleTriggered);
}

void DevViewMpx::onPanelVisibleTriggered()
{
    // Works when called through the signal; a direct call has no sender and does nothing.
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    if (auto* panel = qobject_cast<QWidget*>(action->data().value<QObject*>()))
        panel->setVisible(action->isChecked());
}

QLabelWithIcon* DevViewMpx::getPanelLabelWithIcon(QWidget* panel)
{
    if (!panel)
        return nullptr;
    // Direct children alone are searched, so that the title of a panel nested deeper is not
    // mistaken for this panel's.
    return panel->findChild<QLabelWithIcon*>(QString(), Qt::FindDirectChildrenOnly);
}

void DevViewMpx::savePanelsStateToSettings()
{
    if (!stg)
        return;
    for (QAction* action : ui->menuPanels->actions()) {
        const QByteArray title = action->text().toUtf8();
        stg->setBool("Panels", title.constData(), action->isChecked());
        QLabelWithIcon* label = getPanelLabelWithIcon(qobject_cast<QWidget*>(action->data().value<QObject*>()));
        // A panel without a title label cannot be folded and is stored as not collapsed.
        stg->setBool("PanelsCollapsed", title.constData(), label && !label->open);
    }
}

void DevViewMpx::loadPanelsStateFromSettings()
{
    if (!stg)
        return;
    for (QAction* action : ui->menuPanels->actions()) {
        auto* panel = qobject_cast<QWidget*>(action->data().value<QObject*>());
        if (!panel)
            continue;
        const QByteArray title = action->text().toUtf8();
        // The present state is the default, so a panel the store does not know yet stays as it was
        // added.
        const bool shown = stg->getBool("Panels", title.constData(), action->isChecked());
        const bool collapsed = stg->getBool("PanelsCollapsed", title.constData(), false);
        // Setting the check by code does not emit triggered, so onPanelVisibleTriggered does not
        // run and the panel must be shown or hidden here.
        action->setChecked(shown);
        panel->setVisible(shown);
        QLabelWithIcon* label = getPanelLabelWithIcon(panel);
        // Equal values mean that the label disagrees with the store: open and stored as collapsed,
        // or folded and stored as not collapsed. A click toggles, so it may be sent in these two
        // cases alone.
        if (label && label->open == collapsed) {
            // The way a click on the title goes: the body is folded and the label reports it.
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(label, &press);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Settings and state

void DevViewMpx::initialize()
{
    // Before loadSettings, which hands the store's values to the controller and the menus.
    if (stg)
        stg->load();
    loadSettings();
    getDeviceStatus();
    if (zarvo && zarvo->zarvoMenu()) {
        zv::PtrList<const zv::IMenuItem*> children;
        zarvo->zarvoMenu()->children(&children);
        for (const zv::IMenuItem* item : children.vect()) {
            const QString name = item && item->name() ? QString::fromUtf8(item->name()) : QString();
            // The first entry of that exact name on the menu's top level wins; entries further
            // down are not searched. The action stays hidden when none is found.
            if (!measurementItem && name == "Measurement")
                measurementItem = item;
            if (!scriptingItem && name == "Python Scripting")
                scriptingItem = item;
        }
    }
    ui->acMeasurement->setVisible(measurementItem != nullptr);
    ui->acPythonScripting->setVisible(scriptingItem != nullptr);
}

void DevViewMpx::loadSettings()
{
    if (!stg)
        return;
    if (ctrl)
        ctrl->loadSettings(stg);
    ui->acResizeAspectRatio->setChecked(stg->getBool("View", "KeepAspectRatio", true));
    ui->acShowMaskedPixels->setChecked(stg->getBool("View", "ShowMaskedPixels", false));
    if (ctrl)
        ctrl->showMaskedPixels(ui->acShowMaskedPixels->isChecked());
    const int map = stg->getInt("View", "ColorMap", 0);
    // Without a group the list is empty, and the range test below then turns down every number.
    const QList<QAction*> maps = colorMapGroup ? colorMapGroup->actions() : QList<QAction*>();
    // Stored numbers outside the group's entries (negative ones included) keep the default.
    if (map >= 0 && map < maps.size()) {
        // Checking the action does not emit triggered, so the picture gets its map separately in
        // the next step.
        maps[map]->setChecked(true);
        ui->mpxFrame->setColorMap(ColorMap::DefaultColorMap(map));
    }
}

void DevViewMpx::saveSettings()
{
    if (!stg)
        return;
    if (ctrl)
        ctrl->saveSettings(stg);
    savePanelsStateToSettings();
    stg->setBool("View", "KeepAspectRatio", ui->acResizeAspectRatio->isChecked());
    stg->setBool("View", "ShowMaskedPixels", ui->acShowMaskedPixels->isChecked());
    // Taken from the picture and not from the checked menu entry, so what is saved is the map
    // really in use; without an image or map, 0 is stored.
    const ColorMap* map = ui->mpxFrame->image ? ui->mpxFrame->image->colorMap : nullptr;
    stg->setInt("View", "ColorMap", map ? int(map->getDefaultColorMap()) : 0);
}

void DevViewMpx::enableGui(bool enable, bool)
{
    // Browsing depends on whether there are frames, not on enable, so a locked device still lets
    // the user look through them. A start that wants the controls off must switch them off after
    // this call, as onStartAcq does.
    const bool hasData = ctrl && ctrl->acqDataCount() != 0;
    ui->acNextFrame->setEnabled(hasData);
    ui->acPrevFrame->setEnabled(hasData);
    sbFrame->setEnabled(hasData);
    ui->secondToolbar->setEnabled(enable);
    if (digTest)
        digTest->enableGui(enable);
}

int DevViewMpx::showFrame(zv::IMpxFrame* frame)
{
    if (ctrl)
        ctrl->showMpxFrame(frame);
    // The result is 0 also when there is no controller and nothing was shown.
    return 0;
}

// ---------------------------------------------------------------------------------------
// Status display

void DevViewMpx::showStatusLed(StatusType status, QString text)
{
    // All three go dark first, so at most one is lit afterwards; a status without a case below
    // would leave none.
    ledGreen->hide();
    ledYellow->hide();
    ledRed->hide();
    switch (status) {
    case StatusError:
        ledRed->setToolTip(text);
        ledRed->show();
        break;
    case StatusWarning:
        ledYellow->setToolTip(text);
        ledYellow->show();
        break;
    case StatusOk:
        ledGreen->setToolTip(text.isEmpty() ? QString("Device ready") : text);
        ledGreen->show();
        break;
    }
}

void DevViewMpx::showWarningIcon(bool show, QString text)
{
    // The text is replaced on hiding too, so an old message does not come back with the next one.
    warningIcon->setToolTip(text);
    warningIcon->setVisible(show);
}

void DevViewMpx::showErrorIcon(bool show, QString text)
{
    errorIcon->setToolTip(text);
    errorIcon->setVisible(show);
}

void DevViewMpx::onHideWarningIcon()
{
    warningIcon->hide();
    // Dismissing the warning also turns the light green, while dismissing the error icon leaves
    // the light as it is.
    showStatusLed(StatusOk, QString());
}

void DevViewMpx::onHideErrorIcon() { errorIcon->hide(); }

void DevViewMpx::getDeviceStatus()
{
    // Asks once at start; later changes come through the controller's sigDeviceStatusChanged to
    // the same slot.
    if (dev)
        onDeviceStatusChanged(dev->deviceStatus(), QString::fromStdString(dev->deviceStatusText()));
}

void DevViewMpx::onDeviceStatusChanged(int status, QString statusText)
{
    switch (status) {
    case ZV_DEVSTATUS_OK:
        // The OK status clears both icons. Plain warnings and errors change the light alone, so an
        // overflow icon stays until the device reports OK, the user clicks it or a new run starts.
        showWarningIcon(false, QString());
        showErrorIcon(false, QString());
        showStatusLed(StatusOk, statusText);
        break;
    case ZV_DEVSTATUS_WARNING:
        showStatusLed(StatusWarning, statusText);
        break;
    case ZV_DEVSTATUS_ERROR:
    case ZV_DEVSTATUS_ERROR_TEMP:
        showStatusLed(StatusError, statusText);
        break;
    case ZV_DEVSTATUS_DATAOVERFLOW:
        showWarningIcon(true, statusText);
        showStatusLed(StatusWarning, statusText);
        break;
    default:
        // Codes this view does not know leave the display as it is.
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Events

void DevViewMpx::onDeviceCfgChangedFunc(long, long user)
{
    // One event, two effects: the menus are rebuilt, and the chip overlay is drawn anew if it is
    // switched on.
    gateOf(user)->pass([](DevViewMpx* view) {
        emit view->sigMenuChanged();
        emit view->sigReconnect(view);
    });
}

void DevViewMpx::onMenuChangedFunc(long, long user)
{
    // Serves the device's and the core's event alike, since both end in rebuilding the same menus.
    gateOf(user)->pass([](DevViewMpx* view) { emit view->sigMenuChanged(); });
}

void DevViewMpx::onDevLogEventFunc(uint32_t level, const char* text, long user)
{
    // The text becomes a QString inside the call, so a queued slot does not depend on the caller's
    // buffer; a null text gives an empty message.
    gateOf(user)->pass(
        [&](DevViewMpx* view) { emit view->sigLogEvent(int(level), QString::fromUtf8(text ? text : "")); });
}

void DevViewMpx::onZarvoLogEventFunc(uint32_t level, const char* text, long user)
{
    gateOf(user)->pass(
        [&](DevViewMpx* view) { emit view->sigLogEvent(int(level), QString::fromUtf8(text ? text : "")); });
}

void DevViewMpx::setupSlotsAndCbs()
{
    // The gate is registered, not the view, because a registration may outlast the view.
    // detachListeners must use the same functions and the same number.
    const long self = reinterpret_cast<long>(gate);
    if (dev) {
        dev->registerEvent("DeviceCfgChanged", &DevViewMpx::onDeviceCfgChangedFunc, self);
        dev->registerEvent("DevMenuChanged", &DevViewMpx::onMenuChangedFunc, self);
    }
    if (zarvo)
        zarvo->registerEvent("MenuChanged", &DevViewMpx::onMenuChangedFunc, self);
    if (dev)
        dev->registerLogEvent(&DevViewMpx::onDevLogEventFunc, self);
    if (zarvo)
        zarvo->registerLogEvent(&DevViewMpx::onZarvoLogEventFunc, self);
    listenersOn = true;

    if (ctrl) {
        connect(ctrl, &DevCtrlMpx::acqRepeatFinished, this, &DevViewMpx::onAcqRepeatFinished);
        connect(ctrl, &DevCtrlMpx::acqRepeatStarted, this, &DevViewMpx::onAcqRepeatStarted);
        connect(ctrl, &DevCtrlMpx::acqAllFinished, this, &DevViewMpx::onAcqAllFinished);
        connect(ctrl, &DevCtrlMpx::progress, this, &DevViewMpx::onAcqProgress);
        connect(ctrl, &DevCtrlMpx::acqFrameCountChange, this, &DevViewMpx::onFrameCountChanged);
        connect(ctrl, &DevCtrlMpx::sigDeviceStatusChanged, this, &DevViewMpx::onDeviceStatusChanged);
        connect(ctrl, &DevCtrlMpx::sigDevLockChanged, this, &DevViewMpx::onDevLockChanged);
        connect(ctrl, &DevCtrlMpx::sigShowFrame, this, &DevViewMpx::onFrameShown);
    }
    // Any change of the number shows that frame, so code that sets it without wanting this has to
    // block the signal.
    connect(sbFrame, &QSpinBox::valueChanged, this, &DevViewMpx::onsbFrameValueChanged);
    connect(timeProgressTimer, &QTimer::timeout, this, &DevViewMpx::onTimeProgress);
    connect(this, &DevViewMpx::sigLogEvent, this, &DevViewMpx::onLogEvent);
    connect(this, &DevViewMpx::sigMenuChanged, this, &DevViewMpx::onMenuChanged);
    connect(this, &DevViewMpx::sigReconnect, this, &DevViewMpx::refreshChipOverlay);
    connect(ui->mpxFrame, &QMpxFrame::clicked, this, &DevViewMpx::onFrameClicked);
    connect(ui->mpxFrame, &QMpxFrame::dropFiles, this, &DevViewMpx::onDropFiles);
}

void DevViewMpx::onMenuChanged() { refreshZarvoMenu(); }

void DevViewMpx::refreshChipOverlay()
{
    if (ui->acShowChips->isChecked())
        on_acShowChips_triggered(true);
}

void DevViewMpx::onLogEvent(int msgType, QString message)
{
    if (!msgPanel)
        return;
    msgPanel->logMsg(msgType, message);
    if (msgPanel->openOnMessage())
        ui->statusbar->openWidget(0);
    // Messages are counted while the panel's button is not checked: with 3 on the badge, a further
    // one makes it 4.
    if (!ui->statusbar->buttons.isEmpty() && !ui->statusbar->buttons[0]->isChecked())
        ui->statusbar->setButtonBadgeNumber(0, ui->statusbar->buttons[0]->getIconBadgeNumber() + 1);
}

void DevViewMpx::onDevLockChanged()
{
    // A missing device counts as unlocked.
    const bool locked = dev && dev->isDeviceLocked();
    enableGui(!locked, false);
    if (dacPanel)
        dacPanel->setEnabled(!locked);
}

void DevViewMpx::onsbFrameValueChanged(int frame)
{
    // A negative number is dropped, since the cast to an unsigned type would turn -1 into a huge
    // index.
    if (ctrl && frame >= 0)
        ctrl->showAcqFrame(static_cast<unsigned long>(frame));
}

void DevViewMpx::onFrameCountChanged(int frameCount)
{
    {
        // Without the block, the new maximum and value would each be able to fire valueChanged and
        // make the controller show a frame from here.
        const QSignalBlocker block(sbFrame);
        // The maximum goes first, as the spin box clamps a value to its range. For 5 frames both
        // become 4; for none both become 0 and the controls are disabled.
        sbFrame->setMaximum(std::max(0, frameCount - 1));
        sbFrame->setValue(std::max(0, frameCount - 1));
        sbFrame->setEnabled(frameCount > 0);
    }
    ui->acNextFrame->setEnabled(frameCount > 0);
    ui->acPrevFrame->setEnabled(frameCount > 0);
}

void DevViewMpx::refreshZarvoMenu()
{
    auto* buttonMenu = new QZarvoMenu(zarvo, dev, false);
    // The button gets its new menu before the old one is deleted, so it does not point at a
    // deleted menu in between.
    zarvoMenuButton->setMenu(buttonMenu->menu);
    delete zarvoMenu;
    zarvoMenu = buttonMenu;

    auto* tools = new QZarvoMenu(zarvo, dev, true);
    // The entries belong to the old tools menu, so they leave this menu before their owner is
    // deleted. The new owner is kept in toolsMenu for as long as its actions are shown here.
    ui->menuPlugins->clear();
    delete toolsMenu;
    toolsMenu = tools;
    ui->menuPlugins->addActions(tools->menu->actions());
}

void DevViewMpx::initMpxGuiParams()
{
    if (!devMpx)
        return;
    const unsigned w = devMpx->width();
    const unsigned h = devMpx->height();
    QMpxFrame* frame = ui->mpxFrame;
    // Pixels are counted from 1 on the axes: a width of 256 gives 1 to 256.
    frame->xAxis.setRange(1, w);
    frame->yAxis.setRange(1, h);
    if (devMpx->pixelCount() != 0 && w > 0 && h > 0) {
        // Compared before setData, which brings in the new size and would make the two always
        // equal.
        const bool sizeChanged = frame->image->dataWidth != w || frame->image->dataHeight != h;
        // The cast makes the product a size_t; two plain unsigned factors would be multiplied in
        // their own, narrower type.
        std::vector<double> zeros(size_t(w) * h, 0.0);
        frame->setData(zeros.data(), w, h);
        if (sizeChanged && frame->keepAspect)
            frame->ensureAspectRatio();
    }
}

void DevViewMpx::resizeEvent(QResizeEvent* event) { QMainWindow::resizeEvent(event); }

void DevViewMpx::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The window may not shrink below the size at which the picture's texts run together or
    // are cut; on a screen too small for that beside the settings column and the panels below
    // it the picture gives way (the fit of the window), so that the column's Start button and
    // the status bar stay on the screen. The splitter's own minimum would hide the picture's
    // from the window, so it takes the minimum of what it holds, once the shown widgets have
    // their layouts, and gives way with it.
    setWishedMinimumSize(ui->mpxFrame, ui->mpxFrame->readableMinimumSize());
    // Runs from the event loop once this event is done. The view is the timer's context object, so
    // the call is dropped if the view goes first.
    QTimer::singleShot(0, this, [this] {
        setWishedMinimumSize(ui->splitter, ui->splitter->minimumSizeHint().expandedTo(QSize(100, 200)));
    });
    // Applied at the first show alone, when the window has a real size; hiding and showing it
    // again changes nothing.
    if (firstShow) {
        firstShow = false;
        ui->mpxFrame->keepAspectRatio(ui->acResizeAspectRatio->isChecked());
    }
}

// ---------------------------------------------------------------------------------------
// Progress and timing

void DevViewMpx::onStartAcq()
{
    enableGui(false, true);
    // Both clocks start together; onAcqRepeatStarted later sets back the repeat's clock alone, so
    // the total time runs on over all repeats.
    measStartTime = repeatStartTime = nowSeconds();
    lastReportTime = lastDisplayTime = measStartTime;
    acqIndex = 0;
    setProgressAcq(0);
    setProgressRepeat(0);
    progressBar->setValue(0);
    progressBar->failed = false;
    progressBar->update();
    // Must follow enableGui, which switches these controls on again when frames of an earlier run
    // are there.
    sbFrame->setEnabled(false);
    ui->acNextFrame->setEnabled(false);
    ui->acPrevFrame->setEnabled(false);
    measuring = true;
    // This run's numbers from its start, also when it ends before the first tick.
    frameShownInRun = false;
    // Tells onAcqAllFinished that a run began here; without it the end of a run could not be told
    // from a stray report.
    runStarted = true;
    lPreviousRun->hide();
    lFps->setText("FPS: 0");
    lTime->setText("T: " + timeToStr(0));
    // The status bar now speaks for this window's run, so any other job's claim on it ends.
    foreignJobShown = false;
    setRunProgress(0);
    lJob->show();
    // A tick every 100 ms moves the time and the bar on between the controller's reports.
    timeProgressTimer->start(100);
    showWarningIcon(false, QString());
    showErrorIcon(false, QString());
}

void DevViewMpx::onStopAcq()
{
    enableGui(true, false);
    measuring = false;
    // The last figures have to be written before the timer stops, because onTimeProgress does
    // nothing once it is inactive.
    if (timeProgressTimer->isActive())
        onTimeProgress();
    timeProgressTimer->stop();
    lJob->hide();
}

void DevViewMpx::onAcqRepeatStarted()
{
    // Reports outside a run that this window started must not touch the counters.
    if (!measuring)
        return;
    acqIndex = 0;
    // The frame rate is counted per repeat, so its clock starts again here.
    repeatStartTime = nowSeconds();
    setProgressAcq(0);
    setProgressRepeat(ctrl ? int(ctrl->curRepeat()) : 0);
}

void DevViewMpx::onAcqProgress(double progress, unsigned index)
{
    if (!measuring)
        return;
    acqIndex = index;
    // Noted for every report, also for those not displayed, because onTimeProgress estimates the
    // running acquisition's share from this moment.
    lastReportTime = nowSeconds();
    // At most one display per 0.1 s, but the last acquisition of a repeat always shows.
    if (lastReportTime - lastDisplayTime > 0.1 || (ctrl && index == ctrl->acqCount())) {
        setProgressAcq(int(index));
        setRunProgress(int(progress));
        lastDisplayTime = lastReportTime;
    }
}

void DevViewMpx::onAcqRepeatFinished()
{
    if (measuring)
        setProgressRepeat(ctrl ? int(ctrl->curRepeat()) : 0);
}

void DevViewMpx::onAcqAllFinished(int resultCode)
{
    // An aborted run was ended on purpose and does not mark the bar as failed.
    if (resultCode != 0 && resultCode != ZV_ERR_ABORTED) {
        progressBar->failed = true;
        progressBar->update();
    }
    // The run's last figures, then the timer stops.
    if (timeProgressTimer->isActive())
        onTimeProgress();
    // A run that showed no frame leaves an earlier picture: say so on it.
    if (runStarted && !frameShownInRun) {
        lPreviousRun->adjustSize();
        lPreviousRun->raise();
        lPreviousRun->show();
    }
    // A second finish report then finds no run and cannot bring the notice back.
    runStarted = false;
    enableGui(true, false);
    measuring = false;
    timeProgressTimer->stop();
    lJob->hide();
}

void DevViewMpx::onFrameShown()
{
    // Set for any frame shown, in a run or not; onStartAcq clears it, so at the end of a run it
    // speaks for that run.
    frameShownInRun = true;
    lPreviousRun->hide();
    // A frame of a loaded file: the status bar names the file, which nothing else in the
    // window tells.
    if (measuring || foreignJobShown || !ctrl)
        return;
    // The number in the spin box is taken as the index of the frame shown. An empty name means
    // that this frame did not come from a file.
    const QString file = ctrl->loadedFileName(static_cast<unsigned long>(std::max(0, sbFrame->value())));
    if (file.isEmpty()) {
        lJob->hide();
        return;
    }
    lJob->setText(loadedfile::text({file}));
    lJob->setToolTip(loadedfile::toolTip({file}));
    lJob->show();
}

void DevViewMpx::setProgressAcq(int n)
{
    lAcq->setText(QString("A: %1/%2").arg(n).arg(ctrl ? ctrl->acqCount() : 0));
}

void DevViewMpx::setProgressRepeat(int n)
{
    lRepeat->setText(QString("R: %1/%2").arg(n).arg(ctrl ? ctrl->repeatCount() : 0));
}

void DevViewMpx::onTimeProgress()
{
    // Keeps a call that comes after the stop from overwriting the final figures or another job's.
    if (!timeProgressTimer->isActive())
        return;
    const double now = nowSeconds();
    const double repeatTime = now - repeatStartTime;
    const double totalTime = now - measStartTime;
    // Guards the division at the very start of a repeat. As an example, 20 acquisitions in 4 s
    // show "FPS: 5.0".
    if (repeatTime > 0 && ctrl)
        lFps->setText(QString("FPS: %1").arg(ctrl->curAcq() / repeatTime, 0, 'f', 1));
    lTime->setText("T: " + timeToStr(totalTime));
    if (!ctrl || ctrl->acqCount() == 0)
        return; // no share of a frame to show; the bar keeps its value
    const double acqTime = ctrl->acqTime();
    // The estimated share of the running acquisition, from the time since the last report. It is
    // capped at 1 so that a late report cannot push the bar into the next one; a time of 0 counts
    // as done.
    const double part = acqTime > 0 ? std::min((now - lastReportTime) / acqTime, 1.0) : 1.0;
    // With 4 acquisitions of 2 s, index 1 and 1 s since its report, this is (0.5 + 1) / 4 * 100 =
    // 37.5, shown as 37. After the last report the index is 4 and the value passes 100, so the
    // test below leaves the bar as it is.
    const double value = (part + acqIndex) * (1.0 / ctrl->acqCount()) * 100;
    if (value >= 0 && value <= 100)
        setRunProgress(int(value));
}

void DevViewMpx::setRunProgress(int percent)
{
    progressBar->setValue(percent);
    // Built from the value the bar holds after setting it, so text and bar agree.
    lJob->setText(devicejobs::describe({QStringLiteral("Measurement"), progressBar->value}));
    lJob->setToolTip(lJob->text());
}

void DevViewMpx::onDeviceJobChanged()
{
    // The device runs one thing at a time; this window's own run speaks for itself.
    if (measuring)
        return;
    const devicejobs::Job job = devicejobs::current(devicejobs::keyOf(dev));
    if (!job.running()) {
        // The next job then counts as new and blanks the counters again. They keep their dashes
        // until a run of this window writes to them.
        foreignJobShown = false;
        lJob->hide();
        return;
    }
    if (!foreignJobShown) {
        // The counters of this window's last run say nothing about the job.
        foreignJobShown = true;
        lFps->setText("FPS: -");
        lTime->setText("T: -");
        lRepeat->setText("R: -");
        lAcq->setText("A: -");
        progressBar->failed = false;
    }
    // Set directly and not through setRunProgress, which would label the job as this window's
    // measurement.
    progressBar->setValue(job.percent);
    progressBar->update();
    lJob->setText(devicejobs::describe(job));
    // Whole also where a crowded status bar cuts the label.
    lJob->setToolTip(lJob->text());
    lJob->show();
}

} // namespace PluginDevhelm
