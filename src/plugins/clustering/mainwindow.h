// The clustering window of one device: starts and stops the clustering of its acquisitions,
// replays recorded files, chooses the three cluster logs, shows the cluster manager's five
// parameter trees, one accumulated frame and one spectrum at a time, the running statistics,
// and saves frames and spectra. It owns the device's cluster manager. GUI thread only, except
// for the command operations, which may come from any thread. A window whose device went
// keeps what it holds (a replay of files goes on to its end); Start is off from then on.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QString>
#include <QTimer>

#include <vector>

#include "basemainwindow.h"
#include "loadedfile.h"

namespace zv {
class IDev;
} // namespace zv

namespace PluginClustering {

class Ui_MainWindow;
class ClusterMgr;

class MainWindow : public BaseMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Saves the manager's parameters into the device's settings store; a replay ends first.
    ~MainWindow() override;

    int cmdStart() override;
    int cmdStop() override;
    bool cmdIsRunning() override;
    int cmdReplayData(const char* filePath) override;
    int cmdClearData() override;
    int cmdSaveFrames(int frameType, const char* filePath, int flags) override;
    int cmdSetLogAllClusterLogFile(const char* filePath) override;
    int cmdSetLogOKClusterLogFile(const char* filePath) override;
    int cmdSetLogBadClusterLogFile(const char* filePath) override;
    bool stopForRemoval(int boundMs) override;
    // Shown with frames or clusters, or replaying: the replay of files goes on to its end.
    bool keepsResultsAfterRemoval() override;

    // "h:m:s" of an elapsed time, without leading zeros (3725.9 gives "1:2:5").
    static QString elapsedText(double seconds);
    // A count with a blank before every third digit from the right ("1 234 567").
    static QString groupedNumber(unsigned long long value);
    // The x-axis text of the selected spectrum type.
    QString spectrumToAxisXText() const;

    Ui_MainWindow* ui = nullptr;
    zv::IDev* device = nullptr;
    QLabel* statusLabel = nullptr;
    // The replayed files whose clusters the accumulated data hold (since the last Clear).
    loadedfile::Label* fileLabel = nullptr;
    unsigned fileGeneration = 0;
    // Drops the names once the accumulated data were emptied.
    void forgetClearedFiles();
    ClusterMgr* clusterMgr = nullptr;
    QTimer* timer = nullptr;
    bool timerFree = true;

signals:
    void sigBtStart();
    void sigBtStop();
    void sigReplayData(QString filePath);
    void sigClearData();
    void sigSaveFrames(int frameIndex, QString filePath, int flags);
    void sigDeviceRemoved();

public slots:
    void onBtStart();
    void onBtStop();
    void onReplayData(QString fileName);
    void onSaveFrames(int frameIndex, QString fileName, int flags);
    void onClearData();
    // After a removal every text says that the device was removed.
    void onStatusText(bool error, QString text);
    // GUI side of a removal: Start off, and the status says why.
    void onDeviceRemoved();
    void onFrameClicked(unsigned x, unsigned y, unsigned screenX, unsigned screenY, Qt::MouseButton button);
    void onTimer();
    void onFinished();
    void on_btStart_clicked();
    void on_cmbSpectrum_currentIndexChanged(int index);
    void on_cmbFrame_currentIndexChanged(int index);
    void on_btClear_clicked();
    void on_btReplay_clicked();
    void on_chbLogAll_clicked();
    void on_chbLogOK_clicked();
    void on_chbLogBad_clicked();
    void on_btSaveAll_clicked();
    void on_btSaveSelected_clicked();
    void on_slFrames_sliderMoved(int position);
    void on_sbFrame_valueChanged(int value);
    void on_btSaveAllSpect_clicked();

private:
    void setupUI();
    void getFrame();
    void getSpectrum();
    // While the manager runs; once more with atEnd, counting up to the end of the run.
    void getProgressStats(bool atEnd = false);
    void startClustering();
    void stopClustering();
    void setReplayButton(bool on);
    void updateFrameRange(int type);
    void chooseLog(QCheckBox* box, const char* caption, const char* key, int which);
    bool deviceRemoved = false;
    bool statusIsError = false;

public:
    // The frame shown, copied from the manager under its lock.
    std::vector<double> shownFrame;
};

} // namespace PluginClustering
