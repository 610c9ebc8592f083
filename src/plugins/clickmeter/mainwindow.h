// The particle viewer: a dark, maximised window on the first Medipix2-class device that runs
// a continuous acquisition, finds the clusters of each frame, sorts them into six particle
// types, paints the accumulated hits (or their types) with a legend of particle names and
// plays a sound for each of the highest-typed particles of a frame. Closing it ends the
// application. Its settings come from "clickmeter.ini" in the application directory, which
// it only reads.
//
// Threads: frames are handled on the device's thread (TakeoverWindow) and only change the
// buffer under mSync; drawing and sounds reach the GUI thread through queued signals.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "clusterfinder.h"
#include "soundqueue.h"
#include "takeoverwindow.h"

class QLabel;
class QMpxFrame;
class QWidget;

namespace zv {
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginClickmeter {

// What "clickmeter.ini" may set ("Settings" section); a missing file, key or value that does
// not parse keeps the default.
struct ClickmeterSettings {
    double acqTime = 1.0;
    int acqCount = 50;
    int colorMap = 1;
    double frameMin = 0;
    double frameMax = 6;
    double refreshOccupancy = 0.08;
    double refreshTime = 180;
    bool keepAspectRatio = true;
    int autoRangeType = 0;
    bool showParticleType = false;
    bool showParticleNames = false;
    QString particleNames = QStringLiteral("Gammas,Alphas,Electrons,Protons,Heavy Particles,Muons");
    int legendFontSize = 14;
    QStringList soundFiles = {"sound0.wav", "sound1.wav", "sound2.wav", "sound3.wav", "sound4.wav", "sound5.wav"};

    // Reads the file over the defaults.
    void read(const QString& path);
};

class MainWindow : public TakeoverWindow
{
    Q_OBJECT
public:
    static constexpr int kSoundCount = 6;
    static constexpr uint32_t kImageSize = 256;
    static constexpr uint64_t kImagePixels = uint64_t(kImageSize) * kImageSize;

    MainWindow(QWidget* parent, zv::IZarvo* core);
    ~MainWindow() override;

    // Finds the device and starts the acquisition (or tells that there is none). GUI thread.
    void initialize();
    void showView(bool show);
    // Replaces what plays the sounds; call before initialize.
    void setSoundOutput(std::unique_ptr<SoundOutput> output) { mPendingOutput = std::move(output); }

    void processFrame(zv::IMpxFrame* frame) override;

    const ClickmeterSettings& settings() const { return mSettings; }
    // Snapshots for the GUI thread and tests, taken under the lock.
    std::vector<double> buffer() const;
    void range(double& minimum, double& maximum) const;
    double lastClearing() const;

    QMpxFrame* mpxFrame = nullptr;
    QWidget* pnlLegend = nullptr;
    QLabel* lblLogo = nullptr;
    // The legend's labels in order: colour swatch, name, colour swatch, name ...
    std::vector<QLabel*> legendLabels;

signals:
    void sigNewFrame();
    void sigPlaySound(int index, double volume);

public slots:
    void onNewFrame();
    void onPlaySound(int index, double volume);

private:
    void buildForm();
    void buildLegend();

    ClusterFinder<double> mFinder;
    std::vector<double> mBuffer;
    ClickmeterSettings mSettings;
    double mFrameMin = 0;
    double mFrameMax = 6;
    double mLastClearing = 0;
    std::unique_ptr<SoundOutput> mPendingOutput;
    std::unique_ptr<SoundQueue> mSounds;
};

// Seconds since the epoch, with microseconds.
double nowSeconds();

} // namespace PluginClickmeter
