#include "devviewmpx.h"

#include <QActionGroup>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QSlider>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <sys/time.h>

#include "colormap.h"
#include "idevhelm.h"
#include "livewindows.h"
#include "pnlmeas.h"
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "qmpxframe.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "zv/IDev.h"
#include "zv/IMenuItem.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"

static void initTutorlensQrcForView() { Q_INIT_RESOURCE(tutorlens); }

namespace PluginTutorlens {

QString DevViewMpx::mStgPasswordHash;

namespace {

const char* kIcons = ":/tutorlens/toolbar/icons/resources/";

double wallSeconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// 32 lower-case hexadecimal digits, the only form a digest is taken in.
bool isDigest(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (QChar c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

QAction* makeAction(QObject* parent, const char* name, const QString& text, const QString& icon = QString(),
                    bool checkable = false, bool checked = false)
{
    auto* a = new QAction(text, parent);
    a->setObjectName(name);
    if (!icon.isEmpty())
        a->setIcon(QIcon(icon));
    a->setCheckable(checkable);
    a->setChecked(checked);
    return a;
}

} // namespace

QString DevViewMpx::validDigest(const QString& text) { return isDigest(text) ? text : QString(); }

QString DevViewMpx::passwordDigest(const QString& entry)
{
    return QString::fromLatin1(QCryptographicHash::hash(entry.toUtf8(), QCryptographicHash::Md5).toHex());
}

bool DevViewMpx::passwordMatches(const QString& entry)
{
    const QByteArray a = passwordDigest(entry).toLatin1();
    const QByteArray b = mStgPasswordHash.toLatin1();
    if (b.isEmpty() || a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

DevViewMpx::DevViewMpx(QWidget* parent, zv::IZarvo* core, zv::IDev* device)
    : QMainWindow(parent), mCore(core), mDev(device), mDevMpx(dynamic_cast<zv::IDevMpx*>(device)), mParent(parent)
{
    initTutorlensQrcForView();
    setObjectName("PluginTutorlens__DevViewMpx");
    setWindowTitle("MainWindow");
    resize(939, 802);
    mFullName = QString::fromStdString(mDev->fullName());
    mpxFrame = new QMpxFrame;
    mpxFrame->setObjectName("mpxFrame");
    subFrameTabs = new QTabBar(this);
    subFrameTabs->setShape(QTabBar::RoundedSouth);
    mCtrl = new DevCtrlMpx(core, mDevMpx, mpxFrame, subFrameTabs);
    // The installation's default digest, from the controller's education store; anything but
    // a digest counts as absent, and then no password opens the lock.
    const QString installed =
        QString::fromStdString(mCtrl->mEduSettings ? mCtrl->mEduSettings->getString("Settings", "PasswordDigest", "")
                                                   : std::string());
    mStgPasswordHash = validDigest(installed);
    setupGui();
    setupPanels();
    setupSlotsAndCallbacks();
    mCtrl->mPnlHistogram = pnlHistogram;
    mCtrl->mPnlImageInfo = pnlImageInfo;
    mCtrl->mPnlSpectra = pnlSpectra;
    mCtrl->setImagePropsPanel(pnlImageProps);
    loadSettings();
    initPythonScriptingItems();
}

DevViewMpx::~DevViewMpx()
{
    unregisterListeners();
    // The controller goes before the panels it calls.
    delete mCtrl;
    mCtrl = nullptr;
}

void DevViewMpx::unregisterListeners()
{
    if (!mListening)
        return;
    mListening = false;
    // A device refuses to remove its listeners while a run holds it (a start that does not
    // answer): they may outlive the view and then find it gone.
    LiveWindows<DevViewMpx>::remove(this);
    const long user = reinterpret_cast<long>(this);
    mDev->unregisterEvent("DeviceCfgChanged", &DevViewMpx::onReconnectWrapper, user);
    mDev->unregisterLogEvent(&DevViewMpx::onLogEventFuncWrapper, user);
    mCore->unregisterLogEvent(&DevViewMpx::onLogEventFuncWrapper, user);
}

void DevViewMpx::setupGui()
{
    auto* central = new QWidget(this);
    central->setObjectName("centralwidget");
    auto* cl = new QVBoxLayout(central);
    cl->setContentsMargins(0, 0, 0, 0);
    mSplitter = new QMiniSplitter(Qt::Vertical, central);
    mSplitter->setObjectName("splitter");
    mSplitter->setMinimumSize(100, 200);
    mSplitter->setHandleWidth(1);
    auto* mainWidget = new QWidget;
    mainWidget->setObjectName("mainWidget");
    auto* ml = new QHBoxLayout(mainWidget);
    ml->setSpacing(2);
    ml->setContentsMargins(5, 5, 5, 5);
    auto* left = new QWidget(mainWidget);
    left->setObjectName("leftWidget");
    auto* ll = new QVBoxLayout(left);
    ll->setContentsMargins(0, 0, 2, 0);
    mpxFrame->setParent(left);
    mpxFrame->keepAspectRatio(true);
    ll->addWidget(mpxFrame, 1);
    auto* tabsHost = new QWidget(left);
    tabsHost->setObjectName("wtFrameTabs");
    tabsHost->setMinimumHeight(15);
    auto* tl = new QHBoxLayout(tabsHost);
    tl->setSpacing(0);
    tl->setContentsMargins(1, 0, 0, 0);
    tl->addStretch();
    subFrameTabs->setParent(tabsHost);
    tl->addWidget(subFrameTabs);
    tl->addStretch();
    subFrameTabs->hide();
    ll->addWidget(tabsHost);
    auto* sliderHost = new QWidget(left);
    sliderHost->setObjectName("widget");
    auto* gl = new QGridLayout(sliderHost);
    gl->setVerticalSpacing(1);
    gl->setContentsMargins(0, 0, 0, 0);
    lFrame = new QLabel(QStringLiteral("Frame: 1"), sliderHost);
    lFrame->setObjectName("lFrame");
    lFrame->setAlignment(Qt::AlignCenter);
    slFrames = new QSlider(Qt::Horizontal, sliderHost);
    slFrames->setObjectName("slFrames");
    slFrames->setMaximum(0);
    gl->addWidget(lFrame, 0, 0);
    gl->addWidget(slFrames, 1, 0);
    lFrame->hide();
    slFrames->hide();
    ll->addWidget(sliderHost);
    ml->addWidget(left, 1);
    mScroll = new QScrollArea(mainWidget);
    mScroll->setObjectName("saSettings");
    mScroll->setFrameShape(QFrame::NoFrame);
    mScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mScroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContentsOnFirstShow);
    mScroll->setWidgetResizable(true);
    auto* contents = new QWidget;
    contents->setObjectName("scrollAreaWidgetContents");
    mStgLayout = new QVBoxLayout(contents);
    mStgLayout->setContentsMargins(0, 0, 0, 0);
    mStgLayout->addSpacerItem(new QSpacerItem(20, 509, QSizePolicy::Minimum, QSizePolicy::Expanding));
    mScroll->setWidget(contents);
    ml->addWidget(mScroll);
    mSplitter->addWidget(mainWidget);
    auto* toolWidget = new QFancyToolWindow(mSplitter);
    toolWidget->setObjectName("toolWidget");
    mSplitter->addWidget(toolWidget);
    toolWidget->hide();
    mSplitter->setStretchFactor(0, 1);
    cl->addWidget(mSplitter, 1);
    statusbar = new QFancyStatusBar(central);
    statusbar->setObjectName("statusbar");
    cl->addWidget(statusbar);
    setCentralWidget(central);

    acOpenFrame = makeAction(this, "acOpenFrame", "Open Frame...", QString(kIcons) + "folder_open.png");
    acSaveData = makeAction(this, "acSaveData", "Save Data...", QString(kIcons) + "disk_black.png");
    acSaveData->setToolTip("Save Data...");
    acSaveData->setStatusTip("Save Data...");
    acSaveData->setWhatsThis("Save Data...");
    acSaveData->setShortcut(QKeySequence("Ctrl+S"));
    acLoadFactory = makeAction(this, "acLoadFactory", "Load Factory Config");
    acShowGrid = makeAction(this, "acShowGrid", "Show Grid", QString(kIcons) + "grid.png", true, false);
    acShowGrid->setShortcut(QKeySequence("Ctrl+G"));
    acRotate = makeAction(this, "acRotate", "Rotate", QString(kIcons) + "rotata.png");
    acRotate->setToolTip("Rotate clockwise");
    acRotate->setShortcut(QKeySequence("Ctrl+R"));
    acUnderWarning = makeAction(this, "acUnderWarning", "Under warning", QString(kIcons) + "underwarn.png", true);
    acOverWarning = makeAction(this, "acOverWarning", "Over warning", QString(kIcons) + "overwarn.png", true);
    acPythonScripting = makeAction(this, "acPythonScripting", "Python Scripting", QString(kIcons) + "scripts.png");
    acPro = makeAction(this, "acPro", "Korvane", ":/tutorlens/images/resources/KORVANE_logo_SQUARE_rounded_RGB.png");
    acMirror = makeAction(this, "acMirror", "Mirror Image", QString(), true, false);
    acRotate0 = makeAction(this, "acRotate0", "0", QString(), true, true);
    acRotate90 = makeAction(this, "acRotate90", "90", QString(), true);
    acRotate180 = makeAction(this, "acRotate180", "180", QString(), true);
    acRotate270 = makeAction(this, "acRotate270", "270", QString(), true);
    acResizeAspectRatio = makeAction(this, "acResizeAspectRatio", "Ensure Aspect Ratio", QString(), true, true);
    acResizeAspectRatio->setShortcut(QKeySequence("Ctrl+A"));
    acChangePassword = makeAction(this, "acChangePassword", "Change Zarvo Pro password...");
    actionPython_Scripting = makeAction(this, "actionPython_Scripting", "Python Scripting");
    acCmGray = makeAction(this, "acCmGray", "Gray", QString(kIcons) + "cm_gray.png", true, true);
    acCmJet = makeAction(this, "acCmJet", "Jet", QString(kIcons) + "cm_jet.png", true);
    acCmJetWhite = makeAction(this, "acCmJetWhite", "Jet White", QString(kIcons) + "cm_jet.png", true);
    acCmHot = makeAction(this, "acCmHot", "Hot", QString(kIcons) + "cm_hot.png", true);
    acCmCool = makeAction(this, "acCmCool", "Cool", QString(kIcons) + "cm_cool.png", true);
    acCmHSL = makeAction(this, "acCmHSL", "HSL", QString(kIcons) + "cm_hsl.png", true);
    acCmCoolWarm = makeAction(this, "acCmCoolWarm", "Cool Warm", QString(kIcons) + "cm_cool.png", true);
    acCmInvertGray = makeAction(this, "acCmInvertGray", "Inverted Gray", QString(kIcons) + "cm_invgray.png", true);
    acCmTracking = makeAction(this, "acCmTracking", "Tracking", QString(kIcons) + "cm_hot.png", true);
    for (QAction* a : {acUnderWarning, acOverWarning, acPythonScripting, acPro, acCmJetWhite, acCmHSL, acCmCoolWarm,
                       acCmTracking})
        a->setToolTip(a->text());
    acRotate->setToolTip("Rotate clockwise");

    toolBar = new QToolBar(QStringLiteral("toolBar"), this);
    toolBar->setObjectName("toolBar");
    toolBar->setMovable(false);
    toolBar->setIconSize(QSize(16, 16));
    addToolBar(Qt::TopToolBarArea, toolBar);
    toolBar->addAction(acOpenFrame);
    toolBar->addAction(acSaveData);
    toolBar->addSeparator();
    toolBar->addAction(acShowGrid);
    toolBar->addAction(acRotate);
    toolBar->addSeparator();
    toolBar->addAction(acUnderWarning);
    toolBar->addAction(acOverWarning);
    toolBar->addSeparator();
    toolBar->addAction(acPythonScripting);

    auto* colorMenu = new QMenu(this);
    colorGroup = new QActionGroup(this);
    colorGroup->setExclusive(true);
    for (QAction* a : {acCmGray, acCmJet, acCmJetWhite, acCmHot, acCmCool, acCmHSL, acCmCoolWarm, acCmInvertGray,
                       acCmTracking}) {
        colorMenu->addAction(a);
        colorGroup->addAction(a);
    }
    colorButton = new QToolButton(this);
    colorButton->setIcon(QIcon(":/tutorlens/toolbar/icons/color.png"));
    colorButton->setMenu(colorMenu);
    colorButton->setPopupMode(QToolButton::InstantPopup);
    toolBar->insertWidget(acUnderWarning, colorButton);
    auto* spacer = new QWidget(toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar->addWidget(spacer);
    toolBar->addAction(acPro);
    rotateGroup = new QActionGroup(this);
    rotateGroup->setExclusive(true);
    for (QAction* a : {acRotate0, acRotate90, acRotate180, acRotate270})
        rotateGroup->addAction(a);

    auto* bar = new QMenuBar(this);
    bar->setObjectName("menuBar");
    QMenu* menuFile = bar->addMenu("File");
    menuFile->setObjectName("menuFile");
    menuFile->addAction(acOpenFrame);
    menuFile->addAction(acSaveData);
    menuFile->addSeparator();
    menuFile->addAction(acLoadFactory);
    menuFile->addSeparator();
    QMenu* menuView = bar->addMenu("View");
    menuView->setObjectName("menuView");
    menuView->addAction(acMirror);
    QMenu* menRotate = menuView->addMenu("Rotate Image");
    menRotate->setObjectName("menRotate");
    for (QAction* a : {acRotate0, acRotate90, acRotate180, acRotate270})
        menRotate->addAction(a);
    menuView->addSeparator();
    menuView->addAction(acShowGrid);
    menuView->addAction(acResizeAspectRatio);
    QMenu* menuSettings = bar->addMenu("Settings");
    menuSettings->setObjectName("menuSettings");
    menuSettings->addAction(acChangePassword);
    menuScripting = bar->addMenu("Scripting");
    menuScripting->setObjectName("menuScripting");
    menuScripting->addAction(actionPython_Scripting);
    menuScripting->addSeparator();
    setMenuBar(bar);

    progressBar = new QFancyProgressBar(this);
    acqLabel = new QLabel(QStringLiteral("A: 0/0"), this);
    timeLabel = new QLabel(QStringLiteral("T: 0:00:00.0"), this);
    acqLabel->setStyleSheet("color: white;");
    timeLabel->setStyleSheet("color: white;");
    fileLabel = new loadedfile::Label(this);
    fileLabel->setStyleSheet("color: white;");
    statusbar->addPermanentWidget(fileLabel);
    statusbar->addPermanentWidget(new QVLine(this));
    statusbar->addPermanentWidget(timeLabel);
    statusbar->addPermanentWidget(new QVLine(this));
    statusbar->addPermanentWidget(acqLabel);
    statusbar->addPermanentWidget(new QVLine(this));
    statusbar->addPermanentWidget(progressBar);
    QMetaObject::connectSlotsByName(this);
}

void DevViewMpx::setupPanels()
{
    msgPanel = new MsgPanel(nullptr);
    addBottomPanel(msgPanel, QStringLiteral("Messages"));
    pnlImageProps = new PnlImageProps(this, mpxFrame, mCtrl);
    addStgPanel(pnlImageProps);
    pnlMeas = new PnlMeas(this, mCtrl);
    addStgPanel(pnlMeas);
    pnlImageInfo = new PnlImageInfo(this, mCtrl);
    addStgPanel(pnlImageInfo);
    pnlHistogram = new PnlHistogram(this);
    addStgPanel(pnlHistogram);
    pnlSpectra = new PnlSpectra(this);
    addStgPanel(pnlSpectra);
    for (int i = 0; i < 5 && i < mStgLayout->count(); ++i)
        mStgLayout->setStretch(i, 1);
    pnlSpectra->hide();
}

void DevViewMpx::addStgPanel(QWidget* panel)
{
    mStgLayout->insertWidget(mStgLayout->count() - 1, panel);
    mStgWidth = std::max(mStgWidth, panel->minimumSizeHint().width());
    mScroll->setMinimumWidth(mStgWidth);
}

void DevViewMpx::addBottomPanel(QWidget* panel, QString title)
{
    auto* window = new QFancyToolWindow(title, panel, false, nullptr);
    mSplitter->addWidget(window);
    mSplitter->setStretchFactor(mSplitter->count() - 1, 0);
    mBottomPanels.append(panel);
    statusbar->addButton(int(mBottomPanels.size()), title, window);
}

void DevViewMpx::setupSlotsAndCallbacks()
{
    const long user = reinterpret_cast<long>(this);
    LiveWindows<DevViewMpx>::add(this);
    mDev->registerEvent("DeviceCfgChanged", &DevViewMpx::onReconnectWrapper, user);
    mDev->registerLogEvent(&DevViewMpx::onLogEventFuncWrapper, user);
    mCore->registerLogEvent(&DevViewMpx::onLogEventFuncWrapper, user);
    mListening = true;
    connect(this, &DevViewMpx::sigLogEvent, this, &DevViewMpx::onLogEvent);
    connect(mpxFrame, &QMpxFrame::clicked, this, &DevViewMpx::onFrameClicked);
    connect(mpxFrame, &QMpxFrame::dropFiles, this, &DevViewMpx::onDropFiles);
    const std::pair<QAction*, int> rotations[] = {{acRotate0, 0}, {acRotate90, 90}, {acRotate180, 180}, {acRotate270, 270}};
    for (auto [a, angle] : rotations)
        connect(a, &QAction::triggered, a, [this, angle = angle] { mpxFrame->setRotation(angle); }, Qt::DirectConnection);
    const std::pair<QAction*, int> maps[] = {{acCmGray, 0}, {acCmJet, 1}, {acCmJetWhite, 2}, {acCmHot, 3},
                                             {acCmCool, 4}, {acCmHSL, 5}, {acCmCoolWarm, 6}, {acCmInvertGray, 7}};
    for (auto [a, map] : maps)
        connect(a, &QAction::triggered, a,
                [this, map = map] { mpxFrame->setColorMap(ColorMap::DefaultColorMap(map)); }, Qt::DirectConnection);
    connect(acCmTracking, &QAction::triggered, acCmTracking, [this] { setTrackingColorMap(); }, Qt::DirectConnection);
    connect(&progressTimer, &QTimer::timeout, this, &DevViewMpx::onTimeProgress);
    connect(pnlMeas, &PnlMeas::sigModeChanged, this, &DevViewMpx::onMeasModeChanged);
    connect(pnlMeas, &PnlMeas::sigAcqStart, this, &DevViewMpx::onStartAcq);
    connect(pnlMeas, &PnlMeas::sigAcqStop, this, &DevViewMpx::onStopAcq);
    connect(mCtrl, &DevCtrlMpx::acqFrameFinished, this, &DevViewMpx::onAcqFrameFinished);
    connect(mCtrl, &DevCtrlMpx::acqCountChanged, this, &DevViewMpx::onAcqCountChanged);
    connect(mCtrl, &DevCtrlMpx::sigShowFrame, this, &DevViewMpx::showLoadedFiles);
}

void DevViewMpx::loadSettings()
{
    pnlMeas->loadSettings();
    pnlImageProps->loadSettings();
    if (zv::ISettings* s = mCore->createPluginSettings("tutorlens", nullptr, ZV_STGTYPE_INI)) {
        s->load();
        mStgPasswordHash = QString::fromStdString(s->getString("Settings", "Password", mStgPasswordHash.toUtf8().constData()));
        s->destroy();
    }
}

void DevViewMpx::saveSettings()
{
    pnlMeas->saveSettings();
    pnlImageProps->saveSettings();
}

void DevViewMpx::onExit()
{
    saveSettings();
    mCtrl->onExit();
    unregisterListeners();
}

bool DevViewMpx::releaseDevice(int waitMs)
{
    if (mDevGone)
        return true;
    onExit();
    const bool ended = mCtrl->releaseDevice(waitMs);
    mDevGone = true;
    return ended;
}

QString DevViewMpx::fullName() const { return mFullName; }

QString DevViewMpx::devName() const
{
    zv::_DevInfo info{};
    mDev->deviceInfo(&info);
    return QString::fromUtf8(info.name);
}

void DevViewMpx::setViewMenuBar(QMenuBar* bar) { setMenuBar(bar); }
QWidget* DevViewMpx::widget() { return this; }
QMenuBar* DevViewMpx::viewMenuBar() { return menuBar(); }
zv::IDev* DevViewMpx::getDev() { return mDev; }

void DevViewMpx::setTrackingColorMap()
{
    zv::ISettings* s = mCtrl->mEduSettings;
    double v[6] = {1.0, 0.05, 0.1, 0.1, 0.5, 2.0};
    if (s) {
        s->load();
        const char* keys[6] = {"MaxFactR", "MaxFactG", "MaxFactB", "GammaR", "GammaG", "GammaB"};
        for (int i = 0; i < 6; ++i)
            v[i] = s->getDouble("TrackingColorMap", keys[i], v[i]);
    }
    auto* map = new TrackingColorMap();
    map->setFactsAndGamma(v[0], v[1], v[2], v[3], v[4], v[5]);
    mpxFrame->setCustomColorMap(map);
}

void DevViewMpx::onMeasModeChanged(int mode)
{
    QAction* checked = colorGroup->checkedAction();
    if (mode != 0) {
        mImagingColor = checked;
        pnlHistogram->hide();
        pnlSpectra->showPanel(true);
        acCmTracking->setChecked(true);
        emit acCmTracking->triggered(true);
        QAction* back = mTrackingColor ? mTrackingColor : acCmTracking;
        back->setChecked(true);
        emit back->triggered(true);
    } else {
        mTrackingColor = checked;
        pnlHistogram->show();
        pnlSpectra->showPanel(false);
        QAction* back = mImagingColor ? mImagingColor : acCmGray;
        back->setChecked(true);
        emit back->triggered(true);
    }
    pnlImageInfo->onModeChange(mode);
    pnlImageProps->setMode(mode != 0 ? AutoRangeTracking : AutoRangeImaging);
}

void DevViewMpx::onStartAcq()
{
    slFrames->hide();
    lFrame->hide();
    slFrames->setMaximum(0);
    slFrames->setEnabled(false);
    mAcqStartTime = wallSeconds();
    progressBar->setValue(0);
    progressBar->failed = false;
    progressBar->update();
    setProgressAcq(0);
    progressTimer.start(100);
    // The measurement panel announces the start before it hands the frame count to the
    // controller: show the new count once the start call has returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (progressTimer.isActive() && mCtrl->mFramesBefore.load() == 0)
                setProgressAcq(0);
            // A started run has dropped the loaded frames.
            showLoadedFiles();
        },
        Qt::QueuedConnection);
}

void DevViewMpx::setProgressAcq(int frame)
{
    acqLabel->setText(QStringLiteral("A: %1/%2").arg(frame).arg(mCtrl->mFrameCount.load()));
}

void DevViewMpx::onTimeProgress()
{
    if (!progressTimer.isActive())
        return;
    const int k = mCtrl->mFramesBefore.load();
    timeLabel->setText(QStringLiteral("T: ") + timeToStr(wallSeconds() - mAcqStartTime));
    const int count = mCtrl->mFrameCount.load();
    // Without a frame count there is no share to show: the bar stays.
    if (count > 0) {
        const double percent = (k + 1) * (1.0 / count) * 100;
        if (percent >= 0 && percent <= 100)
            progressBar->setValue(int(percent));
    }
    setProgressAcq(k + 1);
}

void DevViewMpx::onStopAcq()
{
    onTimeProgress();
    slFrames->setEnabled(true);
    progressTimer.stop();
}

void DevViewMpx::frameNavigation(int n)
{
    if (n < 2)
        return;
    if (!slFrames->isVisible()) {
        lFrame->show();
        slFrames->show();
    }
    slFrames->setMaximum(n - 1);
    lFrame->setText(QStringLiteral("Frame: %1").arg(n));
    const bool blocked = slFrames->blockSignals(true);
    slFrames->setValue(n - 1);
    slFrames->blockSignals(blocked);
}

void DevViewMpx::onAcqFrameFinished(int count) { frameNavigation(count); }
void DevViewMpx::onAcqCountChanged(int count) { frameNavigation(count); }

void DevViewMpx::on_slFrames_sliderMoved(int value)
{
    lFrame->setText(QStringLiteral("Frame: %1").arg(value + 1));
    mCtrl->showAcqFrame(unsigned(value));
    pnlMeas->onFrameSliderMoved();
}

void DevViewMpx::on_acRotate_triggered()
{
    QAction* checked = rotateGroup->checkedAction();
    int angle = 90;
    if (checked == acRotate0)
        angle = 90;
    else if (checked == acRotate90)
        angle = 180;
    else if (checked == acRotate180)
        angle = 270;
    else if (checked == acRotate270)
        angle = 0;
    QAction* next = angle == 0 ? acRotate0 : angle == 90 ? acRotate90 : angle == 180 ? acRotate180 : acRotate270;
    next->setChecked(true);
    mpxFrame->setRotation(angle);
}

void DevViewMpx::on_acMirror_triggered(bool checked) { mpxFrame->setMirrored(checked); }

void DevViewMpx::on_acShowGrid_triggered(bool checked)
{
    mpxFrame->image->showGrid = checked;
    mpxFrame->image->redraw();
}

void DevViewMpx::on_acUnderWarning_triggered()
{
    mpxFrame->image->showUnderRange = acUnderWarning->isChecked();
    mpxFrame->image->redraw();
}

void DevViewMpx::on_acOverWarning_triggered()
{
    mpxFrame->image->showOverRange = acOverWarning->isChecked();
    mpxFrame->image->redraw();
}

void DevViewMpx::on_acResizeAspectRatio_triggered()
{
    mpxFrame->zoomOut();
    mpxFrame->keepAspectRatio(acResizeAspectRatio->isChecked());
}

void DevViewMpx::on_acOpenFrame_triggered()
{
    QStringList files = QMyFileDialog::getOpenFileNames(nullptr, QStringLiteral("Load Frames"),
                                                        QLastDir(QStringLiteral("tutorlens/loadframes")),
                                                        QStringLiteral("Frames (*.dsc)"));
    if (files.isEmpty())
        return;
    QList<QString> paths = files;
    mCtrl->loadFiles(paths, pnlMeas->measMode());
}

void DevViewMpx::onDropFiles(QList<QString> files)
{
    if (!files.isEmpty())
        mCtrl->loadFiles(files, pnlMeas->measMode());
}

void DevViewMpx::on_acSaveData_triggered() { mCtrl->saveFrames(); }

void DevViewMpx::on_acLoadFactory_triggered()
{
    if (QMessageBox::question(this, QStringLiteral("Factory config"),
                              QStringLiteral("Do you want to load the factory config for the detector ?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes &&
        !mDevGone)
        mCtrl->loadFactoryCfg();
}

void DevViewMpx::onLogEventFuncWrapper(uint32_t level, const char* text, long user)
{
    LiveWindows<DevViewMpx>::with(reinterpret_cast<void*>(user),
                                  [level, text](DevViewMpx* view) { view->onLogEventFunc(level, text); });
}

void DevViewMpx::onLogEventFunc(unsigned level, const char* text)
{
    emit sigLogEvent(int(level), text ? QString::fromUtf8(text) : QString());
}

void DevViewMpx::onReconnectWrapper(long, long user)
{
    LiveWindows<DevViewMpx>::with(reinterpret_cast<void*>(user), [](DevViewMpx* view) { emit view->sigReconnect(view); });
}

void DevViewMpx::onLogEvent(int level, QString text)
{
    msgPanel->logMsg(level, text);
    if (msgPanel->openOnMessage())
        statusbar->openWidget(0);
    if (!statusbar->buttons.isEmpty() && !statusbar->buttons[0]->isChecked())
        statusbar->setButtonBadgeNumber(0, statusbar->buttons[0]->getIconBadgeNumber() + 1);
}

void DevViewMpx::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (mCheckScheduled)
        return;
    mCheckScheduled = true;
    // A timer of the view's own: it goes with the view, also when the library that holds
    // its code is unloaded right after.
    auto* check = new QTimer(this);
    check->setSingleShot(true);
    connect(check, &QTimer::timeout, this, [this, check] {
        check->deleteLater();
        if (mDevGone || !mDev->hasDefaultConfig())
            return;
        // A configuration file that holds the built-in values is a configuration all the same:
        // the device read it at start.
        if (QFileInfo::exists(QString::fromStdString(mDev->defaultConfigFileName())))
            return;
        ++configWarnings;
        QMessageBox::warning(this, QStringLiteral("Configuration"),
                             QStringLiteral("Device is missing configuration and will not function correctly. Please "
                                            "switch to Zarvo Pro and load the xml configuration file."),
                             QMessageBox::Ok);
    });
    check->start(1000);
}

void DevViewMpx::initPythonScriptingItems()
{
    zv::IMenuItem* root = mCore->zarvoMenu();
    if (root) {
        zv::PtrList<const zv::IMenuItem*> children;
        root->children(&children);
        for (uint32_t i = 0; i < children.size(); ++i) {
            const zv::IMenuItem* item = children.get(i);
            if (!item)
                continue;
            if (std::string(item->name()) == "Python Scripting")
                mScriptingItem = const_cast<zv::IMenuItem*>(item);
            if (std::string(item->module()) == "pyconsola_edu") {
                auto* a = new QAction(QString::fromUtf8(item->name()), this);
                connect(a, &QAction::triggered, a, [this, item] { callMenuFunction(item); }, Qt::DirectConnection);
                menuScripting->addAction(a);
            }
        }
    }
    acPythonScripting->setVisible(true);
}

void DevViewMpx::callMenuFunction(const zv::IMenuItem* item)
{
    if (item)
        const_cast<zv::IMenuItem*>(item)->callFunc();
}

void DevViewMpx::on_acPythonScripting_triggered() { callMenuFunction(mScriptingItem); }
void DevViewMpx::on_actionPython_Scripting_triggered() { callMenuFunction(mScriptingItem); }

void DevViewMpx::on_acPro_triggered()
{
    if (!(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier))
        return;
    bool ok = false;
    const QString entry = QInputDialog::getText(this, QStringLiteral("Password"), QStringLiteral("Enter password"),
                                                QLineEdit::Password, QString(), &ok);
    if (!ok || entry.isEmpty())
        return;
    if (!passwordMatches(entry)) {
        QMessageBox::critical(this, QStringLiteral("Invalid password"), QStringLiteral("Invalid password."),
                              QMessageBox::Ok);
        return;
    }
    zv::IPlugin* plugin = mCore->plugin("devhelm");
    auto* devhelm = plugin ? dynamic_cast<IDevhelm*>(plugin->privateInterface()) : nullptr;
    if (!devhelm)
        return;
    devhelm->show(true);
    if (mParent)
        mParent->hide();
}

void DevViewMpx::on_acChangePassword_triggered()
{
    bool ok = false;
    const QString current = QInputDialog::getText(this, QStringLiteral("Change Password"),
                                                  QStringLiteral("Enter current password"), QLineEdit::Password,
                                                  QString(), &ok);
    if (!ok || current.isEmpty())
        return;
    if (!passwordMatches(current)) {
        QMessageBox::critical(this, QStringLiteral("Invalid password"), QStringLiteral("Invalid password."),
                              QMessageBox::Ok);
        return;
    }
    const QString next = QInputDialog::getText(this, QStringLiteral("Change Password"),
                                               QStringLiteral("Enter new password"), QLineEdit::Password, QString(), &ok);
    if (!ok || next.isEmpty())
        return;
    mStgPasswordHash = passwordDigest(next);
    zv::ISettings* s = mCore->createPluginSettings("tutorlens", nullptr, ZV_STGTYPE_INI);
    int rc = -1;
    if (s) {
        s->setString("Settings", "Password", mStgPasswordHash.toUtf8().constData());
        rc = saveSettingsStore(s);
        s->destroy();
    }
    if (rc < 0)
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Cannot save the new password."),
                              QMessageBox::Ok);
}

} // namespace PluginTutorlens
