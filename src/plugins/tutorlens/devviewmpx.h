// The window of one pixel device in the education view: the detector image with its frame
// slider, the column of settings panels, the message panel behind the status bar, the tool
// bar and menus (colour maps, rotation, grid, range warnings, files, scripts) and the
// password lock of the switch to the device-control window. It owns the device's
// controller. GUI thread only; the device's and the core's log listeners only hand the text
// to the GUI thread.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QTimer>

#include "devctrlmpx.h"
#include "loadedfile.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QMenuBar;
class QScrollArea;
class QSlider;
class QTabBar;
class QToolBar;
class QToolButton;
class QVBoxLayout;
class QFancyProgressBar;
class QFancyStatusBar;
class QFancyToolWindow;
class QMiniSplitter;

namespace zv {
class IDev;
class IMenuItem;
} // namespace zv

namespace PluginTutorlens {

class PnlMeas;
class MsgPanel;

class DevViewMpx : public QMainWindow
{
    Q_OBJECT
public:
    DevViewMpx(QWidget* parent, zv::IZarvo* core, zv::IDev* device);
    ~DevViewMpx() override;

    virtual void onExit();
    // The device is going away (GUI thread, the device still works): the settings are saved,
    // the listeners go, a running measurement is stopped (its workers waited for at most
    // waitMs), and from then on the view never calls the device. False at the bound.
    bool releaseDevice(int waitMs);
    bool isDeviceReleased() const { return mDevGone; }
    virtual QString fullName() const;
    virtual QString devName() const;
    virtual void setViewMenuBar(QMenuBar* bar);
    virtual QWidget* widget();
    virtual QMenuBar* viewMenuBar();
    virtual zv::IDev* getDev();

    void setupGui();
    void setupPanels();
    void setupSlotsAndCallbacks();
    void loadSettings();
    void saveSettings();
    void addBottomPanel(QWidget* panel, QString title);
    void addStgPanel(QWidget* panel);
    void setTrackingColorMap();
    void setProgressAcq(int frame);
    void onLogEventFunc(unsigned level, const char* text);
    static void onReconnectWrapper(long value, long user);
    static void onLogEventFuncWrapper(uint32_t level, const char* text, long user);
    // The digest of a password entry: MD5 of its UTF-8 bytes, 32 lower-case hex digits.
    static QString passwordDigest(const QString& entry);
    // text when it is a digest (32 lower-case hex digits), else empty.
    static QString validDigest(const QString& text);
    // Whether entry's digest equals the lock digest (compared in constant time).
    static bool passwordMatches(const QString& entry);

    // The lock digest shared by every view; empty means no password opens the lock.
    static QString mStgPasswordHash;

    DevCtrlMpx* controller() { return mCtrl; }
    QMpxFrame* mpxFrame = nullptr;
    QTabBar* subFrameTabs = nullptr;
    QSlider* slFrames = nullptr;
    QLabel* lFrame = nullptr;
    QToolBar* toolBar = nullptr;
    QFancyStatusBar* statusbar = nullptr;
    QFancyProgressBar* progressBar = nullptr;
    QLabel* acqLabel = nullptr;
    QLabel* timeLabel = nullptr;
    // The files of the loaded frames shown; hidden while measured frames apply.
    loadedfile::Label* fileLabel = nullptr;
    void showLoadedFiles() { fileLabel->setFiles(mCtrl->loadedFileNames()); }
    QMenu* menuScripting = nullptr;
    QActionGroup* colorGroup = nullptr;
    QActionGroup* rotateGroup = nullptr;
    QToolButton* colorButton = nullptr;
    QAction *acOpenFrame = nullptr, *acSaveData = nullptr, *acLoadFactory = nullptr, *acShowGrid = nullptr,
            *acRotate = nullptr, *acUnderWarning = nullptr, *acOverWarning = nullptr, *acPythonScripting = nullptr,
            *acPro = nullptr, *acMirror = nullptr, *acRotate0 = nullptr, *acRotate90 = nullptr, *acRotate180 = nullptr,
            *acRotate270 = nullptr, *acResizeAspectRatio = nullptr, *acChangePassword = nullptr,
            *actionPython_Scripting = nullptr, *acCmGray = nullptr, *acCmJet = nullptr, *acCmJetWhite = nullptr,
            *acCmHot = nullptr, *acCmCool = nullptr, *acCmHSL = nullptr, *acCmCoolWarm = nullptr,
            *acCmInvertGray = nullptr, *acCmTracking = nullptr;
    MsgPanel* msgPanel = nullptr;
    PnlImageInfo* pnlImageInfo = nullptr;
    PnlHistogram* pnlHistogram = nullptr;
    PnlImageProps* pnlImageProps = nullptr;
    PnlSpectra* pnlSpectra = nullptr;
    PnlMeas* pnlMeas = nullptr;
    QTimer progressTimer;

signals:
    void sigReconnect(QWidget* view);
    void sigLogEvent(int level, QString text);

public slots:
    void onFrameClicked(unsigned, unsigned, unsigned, unsigned, Qt::MouseButton) {}
    void onDropFiles(QList<QString> files);
    void onLogEvent(int level, QString text);
    void onStartAcq();
    void onStopAcq();
    void onMeasModeChanged(int mode);
    void onTimeProgress();
    void onAcqCountChanged(int count);
    void onAcqFrameFinished(int count);
    void initPythonScriptingItems();
    void callMenuFunction(const zv::IMenuItem* item);
    void on_slFrames_sliderMoved(int value);
    void on_acUnderWarning_triggered();
    void on_acOverWarning_triggered();
    void on_acRotate_triggered();
    void on_acShowGrid_triggered(bool checked);
    void on_acMirror_triggered(bool checked);
    void on_acResizeAspectRatio_triggered();
    void on_acOpenFrame_triggered();
    void on_acSaveData_triggered();
    void on_acPro_triggered();
    void on_acChangePassword_triggered();
    void on_acPythonScripting_triggered();
    void on_actionPython_Scripting_triggered();
    void on_acLoadFactory_triggered();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void frameNavigation(int n);
    void unregisterListeners();

    zv::IZarvo* mCore = nullptr;
    zv::IDev* mDev = nullptr;
    zv::IDevMpx* mDevMpx = nullptr;
    DevCtrlMpx* mCtrl = nullptr;
    QString mFullName;
    QWidget* mParent = nullptr;
    QMiniSplitter* mSplitter = nullptr;
    QVBoxLayout* mStgLayout = nullptr;
    QScrollArea* mScroll = nullptr;
    QList<QWidget*> mBottomPanels;
    bool mCheckScheduled = false;
    bool mDevGone = false;
    int mStgWidth = 260;
    double mAcqStartTime = 0;
    QAction* mImagingColor = nullptr;
    QAction* mTrackingColor = nullptr;
    zv::IMenuItem* mScriptingItem = nullptr;
    bool mListening = false;

public:
    // Configuration warnings shown (for tests).
    int configWarnings = 0;
};

} // namespace PluginTutorlens
