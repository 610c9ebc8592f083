// The live preview: a window on the first Medipix2-class device that runs a continuous
// acquisition and paints every new frame, with a display range fixed or taken from each
// frame, and saves the shown image as PNG. Closing it ends the application. Its settings
// come from "quicklook.ini" in the application directory, which it only reads.
//
// Threads: frames are handled on the device's thread (TakeoverWindow) and only copied under
// mSync; the GUI thread shows them.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

#include "takeoverwindow.h"

class QAction;
class QMpxFrame;
class QToolBar;

namespace zv {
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

class MainWindow : public TakeoverWindow
{
    Q_OBJECT
public:
    static constexpr uint32_t kImageSize = 256;
    static constexpr uint64_t kImagePixels = uint64_t(kImageSize) * kImageSize;

    MainWindow(QWidget* parent, zv::IZarvo* core);
    ~MainWindow() override;

    void initialize();
    void showView(bool show);
    void processFrame(zv::IMpxFrame* frame) override;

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

private:
    std::vector<int16_t> mBuffer;
    QuicklookSettings mSettings;
    double mFrameMin = 0;
    double mFrameMax = 1;
};

} // namespace PluginQuicklook
