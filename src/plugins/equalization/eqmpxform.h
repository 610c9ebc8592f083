// The common base of the equalization windows, one per device. Each chip family's form
// derives from it, builds its own layout (pointing the progress bar and the two status labels
// at widgets of it) and overrides the intf operations through which scripts drive it; the base
// answers as a window without a run. It also holds what the families' windows show alike:
// the colours of the statistics table, the status-bar widgets and the distribution plot.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>

#include "devicejobs.h"
#include "qisettings.h"
#include "windowend.h"

class QFancyProgressBar;
class QFancyStatusBar;
class QPlot;
class QTableWidget;

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginEqualization {

class EqMpxForm : public QWidget
{
    Q_OBJECT

public:
    // A top-level window when parent is null. The derived form keeps device and settings.
    EqMpxForm(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    ~EqMpxForm() override;

    // Called on the GUI thread, except intfIsRunning and intfGetResult, which answer on the
    // script's thread.
    virtual void intfStart() {}
    virtual void intfAbort() {}
    virtual bool intfIsRunning() { return false; }
    virtual void intfSaveDistribToFile(const char* /*fileName*/) {}
    virtual void intfSetParameter(const char* /*paramName*/, const char* /*value*/) {}
    virtual QString intfGetResult(const char* /*resultName*/) { return QString(); }

    // The device goes away (any thread, while it still answers): the run of the window is
    // aborted and waited for (at most boundMs), and from then on nothing of the window calls
    // the device; its results stay. True when nothing is left running.
    bool stopForRemoval(int boundMs)
    {
        mDeviceGone = true;
        return stopRunsForRemoval(boundMs);
    }
    bool deviceGone() const { return mDeviceGone; }

    // For scripts (any thread): why the last run or start failed; empty after a run that
    // succeeded or was aborted, and before the first.
    QString lastRunError() const
    {
        std::lock_guard<std::mutex> hold(mRunErrorLock);
        return mRunError;
    }
    void setRunError(const QString& text)
    {
        std::lock_guard<std::mutex> hold(mRunErrorLock);
        mRunError = text;
    }
    // A failed run or start: its reason (never empty, so that scripts tell it from success).
    void setRunFailed(const std::string& reason)
    {
        setRunError(reason.empty() ? QString("the run failed without giving a reason") : QString::fromStdString(reason));
    }
    // The device's chip count as the window read it when it was made (any thread).
    uint32_t scriptChipCount() const { return mScriptChipCount; }

protected:
    // The family's part of stopForRemoval.
    virtual bool stopRunsForRemoval(int /*boundMs*/) { return true; }
    // A family engine's run aborted, the device's operation with it, and waited for (at most
    // boundMs); true when it has ended (also without an engine).
    template <class Engine, class Device>
    static bool abortAndWait(Engine* engine, Device* device, int boundMs)
    {
        if (!engine)
            return true;
        engine->abort();
        if (engine->isRunning() && device)
            device->abortOperation();
        return engine->waitIdle(boundMs);
    }
    // The window is being deleted: the engine's run aborted and waited for at most
    // zvwin::deleteWaitMs() on the GUI thread. The device's own abort is not asked here: it
    // waits seconds for a run that does not answer, and the exit (or the removal) has already
    // aborted the device's runs by the time its windows go. False when the run still goes on:
    // the window then leaves the engine (and what it calls back) to the run.
    template <class Engine>
    bool endRunForDeletion(Engine* engine)
    {
        if (!engine)
            return true;
        return zvwin::endJobForOwner([&] { engine->abort(); }, [&] { return !engine->isRunning(); });
    }
    // The run as the device window's status bar shows it: "Equalization" with percent of the
    // way; endJob when the run has ended in any way (also from the destructor).
    void reportJob(double percent);
    void endJob();
    // Wall-clock seconds, with milliseconds.
    static double nowSeconds();
    // Seconds since start as "%1 s" with one decimal.
    static QString elapsedText(double start);
    // The statistics table's two colours by row: the first for the rows listed (the
    // run-wide and per-chip groups of the Medipix2 and Timepix layouts by default), the
    // second for the others; both darkened on a dark palette.
    void colourInfoTable(QTableWidget* table, int rows, std::initializer_list<int> firstColourRows = {0, 1, 2, 7, 8, 11, 12});
    // The progress bar and the time and THL labels, added to the status bar: time, THL,
    // progress, or with progressFirst progress, time, THL.
    void addStatusWidgets(QFancyStatusBar* statusBar, bool progressFirst = false);
    // One point of a chip's distribution: the chip's layer, the line at position type (a new
    // one, appended, while the layer has no more lines), its point at x = thl replaced or
    // appended.
    static void plotDistribPoint(QPlot* plot, int chip, int type, int thl, double value);
    // The box of a failed run, "Error" / "Equalization failed: " + error. It does not block:
    // the plug-in may delete the window while it is open.
    void showFailureBox(const QString& error);
    // Script values: a base-10 integer that fits an int, else 0; a finite number, else 0.
    static int scriptInt(const QString& text);
    static double scriptNumber(const QString& text);
    // A result name without its "[n]" suffix; *chip gets n (0 without one, or when n is not
    // a number).
    static QString resultName(const char* name, int* chip);

    zv::IZarvo* mCore;
    // Widgets of the derived form's layout; null in the base.
    QFancyProgressBar* mProgressBar = nullptr;
    QLabel* mLabelTime = nullptr;
    QLabel* mLabelThl = nullptr;
    // The text of the last reported operation: a new one means the plot is prepared anew.
    QString mLastOperation;
    // Set once the device went away: starts are refused from then on.
    std::atomic<bool> mDeviceGone{false};
    // Set by the derived form's constructor.
    uint32_t mScriptChipCount = 0;

private:
    devicejobs::Reporter mJob;
    mutable std::mutex mRunErrorLock;
    QString mRunError;
};

} // namespace PluginEqualization
