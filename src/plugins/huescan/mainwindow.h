// The spectral-imaging window of one device: measures live or replays recorded data files
// through its own spectral-imaging engine, shows the frame of one energy, of a band of
// energies or the sum frame beside the energy spectrum of the matrix or of a rectangle, and
// saves spectra, energy frames and the engine's whole state.
//
// Threads: the window lives on the GUI thread. The engine reports progress and messages from
// its worker threads; its handlers only emit sigProgress and sigMessage, which reach the
// slots queued. isRunningOrReplaying may be called from any thread.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>

#include "loadedfile.h"

class QFancyProgressBar;
class QISettings;
class QLabel;
class QWDBarLine;
class QWDHighlight;
class QWDLine;

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace ModHuescan {
class Huescan;
} // namespace ModHuescan

namespace PluginHuescan {

class Ui_MainWindow;
struct FrameSaveJob;

// The plug-in's close: frees the engines that windows let go while their threads still ran
// (a start that does not answer), bounded; true when none is left (else they, and the
// library's code, stay to the process's end).
bool endRetiredEngines(int boundMs);
// At the plug-in's load: the list is built then, so that exit() destroys it only after the
// program's exit hook, whose shutdown ends the engines.
void buildRetiredEngines();

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Aborts a running measurement or replay and waits for the engine's threads at most the
    // window's bound for its job (an engine still running then goes later, see
    // endRetiredEngines), then writes the settings.
    ~MainWindow() override;

    // 0 when the engine started; -1 when refused before asking it (running, no device); else
    // the engine's refusal, after which the window is idle. A Timepix3 run whose intensity is
    // too high ends without measuring unless interactive and confirmed.
    int startMeasurement(double acqTime, double measTime, QString outputFile, bool online, bool interactive);
    // Any thread, before the device goes: a running measurement or replay ends (bounded wait),
    // the engine lets go of the device and nothing of the window calls it again; what was
    // measured stays readable and savable, Start stays off. Whether everything ended in time.
    bool stopForRemoval(int boundMs);
    // After the device went (GUI thread): a window shown with measured or replayed data
    // stays, Start off, until the user closes it; the data can still be viewed and saved.
    bool keepsResultsAfterRemoval();
    int stopMeasurement();
    // -1 when refused (running, no files), else the engine's result.
    int replayData(QList<QString> files, QString outputFile);
    bool isRunningOrReplaying() const;
    void setGuiToParams();
    void setParamsToGui();

    void updateFrame();
    void updateSpectrum();
    int curEnergyIndex() const;
    double energyFromIndex(int index) const;
    bool hasDevCalibration() const;

    // Script operations.
    void setParameters(double spectraFrom, double spectraTo, int binCount, int subPixFactor, bool correction);
    void setMaskNoisyPixels(bool mask);
    int saveDataAsFramesToFile(const char* path, bool oneFile);
    int saveDataAsSpectrumToFile(const char* path);
    int saveSumFrame(const char* path, int zoom, bool correction);

    // The bins of the data the engine holds (0 without data or while it is busy).
    int dataBinCount() const;

    Ui_MainWindow* ui = nullptr;
    ModHuescan::Huescan* engine = nullptr;
    // What the engine's threads reach of the window: its reports and the intensity question
    // go through it, and the window cuts itself off here when it goes before the engine
    // (which then goes once its threads have ended). The question is posted to context, which
    // lives as long as the engine.
    struct Relay {
        std::recursive_mutex lock;
        MainWindow* window = nullptr;
        QObject* context = nullptr;
    };
    std::shared_ptr<Relay> relay;
    zv::IZarvo* core = nullptr;
    zv::IDev* device = nullptr;
    QISettings* settings = nullptr;
    bool fileDevice = false;
    // The device's type, read once: the device may be gone when it is needed.
    int deviceType = -1;
    // Set first by stopForRemoval; GUI-thread work that calls the device counts itself in
    // deviceUsers while it runs and does not begin once the flag is set.
    std::atomic<bool> deviceGone{false};
    // A replay ran when the device went (it goes on without it).
    std::atomic<bool> replayOutlivesDevice{false};
    std::atomic<int> deviceUsers{0};
    bool measuring = false;
    bool replaying = false;
    bool savingFrames = false;
    bool lastMessageError = false;
    // The frame save in progress, shared with its thread.
    std::shared_ptr<FrameSaveJob> frameJob;
    QRect selectedRect;  // invalid: none
    int bandFirst = 0;   // both 0: no band
    int bandLast = 0;
    QTimer* timer = nullptr;
    QFancyProgressBar* progressBar = nullptr;
    QLabel* messageLabel = nullptr;
    QLabel* rateLabel = nullptr;
    // The measurement file opened or the files replayed, while the window shows their data.
    loadedfile::Label* fileLabel = nullptr;
    // A replay runs whose end names the files it read.
    bool namingReplay = false;
    QWDLine* spectrumLine = nullptr;
    QWDBarLine* energyMarker = nullptr;
    QWDHighlight* highlight = nullptr;

signals:
    void sigProgress(bool finished, double percent);
    void sigMessage(bool error, QString text);
    void sigDeviceGone();

public slots:
    void onProgress(bool finished, double percent);
    void onMessage(bool error, QString text);
    void onTimer();
    void onFrameSelectionRectsChanged(QList<QRect> rects);
    void onPlotSelection(double x1, double x2, double y1, double y2);

    void on_btStartStop_clicked();
    void on_btReplay_clicked();
    void on_slEnergy_valueChanged(int position);
    void on_sbEnergy_valueChanged(double value);
    void on_sbZoom_valueChanged(int value);
    void on_chbSum_clicked();
    void on_chbNormalize_clicked();
    void on_btSaveDataSpectrum_clicked();
    void on_btSaveDataFrames_clicked();
    void on_acOpen_triggered();
    void on_acSave_triggered();

private:
    void onDeviceGone();
    void onMeasFinished();
    void onReplayFinished();
    void setEnergyRanges();
    void readSettings();
    void writeSettings();
    int binOf(double value) const;
};

} // namespace PluginHuescan
