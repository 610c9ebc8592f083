// The "Digital Test" panel of the pixel-device views: runs the device's digital self-test (a
// pattern written into the pixel matrix and read back) on a worker thread and shows the
// numbers of bad and good pixels; the controller shows the map of bad pixels. GUI thread,
// except DigTestThread::run.
#pragma once

#include <QPointer>
#include <QThread>
#include <QWidget>

#include "devctrlmpx.h"

class Ui_PnlDigTest;

namespace PluginDevhelm {

// Ends by deleting itself; it belongs to no window, so that a panel or a controller that
// goes while the test runs is never waited for nor reached.
class DigTestThread : public QThread
{
    Q_OBJECT
public:
    explicit DigTestThread(DevCtrlMpx::DigitalTestJob job);

signals:
    // Bad-pixel count, good-pixel count.
    void testFinished(int bad, int good);

protected:
    void run() override;

private:
    DevCtrlMpx::DigitalTestJob mJob;
};

class PnlDigTest : public QWidget
{
    Q_OBJECT
public:
    // ctrl must outlive the panel; a test still running when the panel goes goes on alone.
    PnlDigTest(QWidget* parent, DevCtrlMpx* ctrl);
    ~PnlDigTest() override;

    void enableGui(bool enable);
    Ui_PnlDigTest* form() const { return ui; }
    // The running test's thread, or null.
    DigTestThread* runningTest() const { return mThread; }

public slots:
    void on_btDoTest_clicked();
    void testFinished(int bad, int good);

private:
    Ui_PnlDigTest* ui;
    DevCtrlMpx* mCtrl;
    QPointer<DigTestThread> mThread;
};

} // namespace PluginDevhelm
