// The live preview: a window on the first Medipix2-class device that runs a continuous
// acquisition and paints every new frame, with a display range fixed or taken from each
// frame, and saves the shown image as PNG. Closing it ends the application. Its settings
// come from "quicklook.ini" in the application directory, which it only reads.
//
// Threads: onAcqFinished runs on the device's thread (under the device's locks) and only
// copies the frame under mSync; the GUI thread shows it. The GUI thread never calls the device
// while it holds mSync.
#pragma once

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class QAction;
class QMpxFrame;
class QToolBar;

namespace zv {
class IDev;
class IDevMpx;
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginQuicklook {

// What "quicklook.ini" may set ("Settings" section); a missing file, key or value that does not
// parse keeps the default.
struct QuicklookSettings {
    double acqTime = 0.2;
    int acqCount = 50;
    double frameMin = 0;
    double frameMax = 1;
    int autorange = 0;
    int gamma = 0;
    bool logScale = false;

    void read(const QString& path);
};

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    static constexpr uint32_t kImageSize = 256;
    static constexpr uint64_t kImagePixels = uint64_t(kImageSize) * kImageSize;

    MainWindow(QWidget* parent, zv::IZarvo* core);
    ~MainWindow() override;

    void initialize();
    void showView(bool show);
    // Reads the settings from this file instead of "quicklook.ini" in the application
    // directory; call before initialize.
    void setSettingsFile(const QString& path) { mSettingsFile = path; }

    void onAcqFinished();
    // The same on a frame the caller holds.
    void processFrame(zv::IMpxFrame* frame);
    void onDeviceRemoved(zv::IDev* device);

    static void onAcqFinishedWrapper(long value, long user);
    static void onDeviceRemovedWrapper(long value, long user);

    zv::IDevMpx* device() const { return mDevice.load(); }
    const QuicklookSettings& settings() const { return mSettings; }
    void range(double& minimum, double& maximum) const;
    std::vector<int16_t> buffer() const;

    QMpxFrame* mpxFrame = nullptr;
    QToolBar* toolBar = nullptr;
    QAction* acSaveFrame = nullptr;

signals:
    void sigNewFrame();

public slots:
    void onNewFrame();
    void on_acSaveFrame_triggered();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void stopUsingDevice();

    zv::IZarvo* mCore;
    std::atomic<zv::IDevMpx*> mDevice{nullptr};
    std::atomic<bool> mAcqRegistered{false};
    bool mRemovalRegistered = false;
    mutable std::recursive_mutex mSync;
    std::timed_mutex mDeviceUse;
    std::vector<int16_t> mBuffer;
    QuicklookSettings mSettings;
    QString mSettingsFile;
    double mFrameMin = 0;
    double mFrameMax = 1;
};

} // namespace PluginQuicklook
