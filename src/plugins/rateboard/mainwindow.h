// The count-rate window of one Medipix2-class device: while Start is active it evaluates
// every frame the device delivers, whoever started the acquisition, and plots over time the
// count rate (the frame's sum per second of acquisition time) and the rate of clusters whose
// size and volume lie in the chosen ranges.
//
// Threads: onAcqFinish runs on the device's thread (the core fires "AcqFinished" there, under
// the device's locks); it reads the filter values from atomics that the spin boxes keep up to
// date and hands the rates to the GUI thread through a queued signal. The GUI thread calls
// the device (registering, unregistering) without holding mSync, so the device's locks and
// mSync are always taken in that order.
#pragma once

#include <QMainWindow>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "clusterfinder.h"

class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QPushButton;
class QSpinBox;
class QWPlot;
class QWDLine;
class QISettings;

namespace zv {
class IDev;
class IDevMpx;
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginRateboard {

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // settings may be null (nothing loaded or saved).
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    ~MainWindow() override;

    // The device thread's frame handling, on the device's last frame.
    void onAcqFinish();
    // The same on a frame the caller holds. The text of a frame whose size is not the
    // device's is left in lastSkipText.
    void evaluateFrame(zv::IMpxFrame* frame);
    // The device is going away (any thread): the handler is removed and the device forgotten.
    void deviceRemoved();
    // The plug-in's hook for a device that goes away: nothing of the window runs on its own
    // apart from the device's frame handler, which deviceRemoved takes off.
    bool stopForRemoval(int /*boundMs*/)
    {
        deviceRemoved();
        return true;
    }
    zv::IDevMpx* device() const { return mDevice.load(); }

    static void onAcqFinishWrapper(long value, long user);

    QWPlot* pltCount = nullptr;
    QWPlot* pltCluster = nullptr;
    QPushButton* btStart = nullptr;
    QPushButton* btStop = nullptr;
    QPushButton* btClear = nullptr;
    QDoubleSpinBox* sbVolMin = nullptr;
    QDoubleSpinBox* sbVolMax = nullptr;
    QSpinBox* sbSizeMin = nullptr;
    QSpinBox* sbSizeMax = nullptr;
    QCheckBox* chbAutoRange = nullptr;
    QSpinBox* sbLastMin = nullptr;
    QWDLine* countLine = nullptr;
    QWDLine* clusterLine = nullptr;
    double rangeUpdateTime = 1.0;
    double lastRangeUpdate = 0;
    std::string lastSkipText;

signals:
    void sigUpdatePlots(double time, double countRate, double clusterRate);

public slots:
    void on_btStart_clicked();
    void on_btStop_clicked();
    void on_btClear_clicked();
    void onUpdatePlots(double time, double countRate, double clusterRate);

private:
    void buildForm();
    void setupPlots();
    void loadSettings();
    void saveSettings();
    void takeFilters();

    zv::IZarvo* mCore;
    std::atomic<zv::IDevMpx*> mDevice{nullptr};
    QISettings* mSettings;
    std::recursive_mutex mSync;
    ClusterFinder<short> mFinderI16;
    ClusterFinder<unsigned int> mFinderU32;
    ClusterFinder<double> mFinderDouble;
    IClusterFinder* mCurrent = &mFinderI16;
    std::atomic<double> mVolMin{0};
    std::atomic<double> mVolMax{100000};
    std::atomic<uint64_t> mSizeMin{1};
    std::atomic<uint64_t> mSizeMax{100000};
    // Start is active: frames are evaluated.
    std::atomic<bool> mActive{false};
    // The listener is in the device's list (its removal can be refused while the device is
    // busy; then it stays and finds the window inactive or gone).
    bool mRegistered = false;
};

} // namespace PluginRateboard
