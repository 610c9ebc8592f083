// The device-test window of one Timepix3 device: the tests it offers come from the built-in
// test description, their settings and results are widgets generated from it, a run goes to
// the window's test thread, and the end of a run shows the results, the bad-pixel frame and,
// with a check file loaded, each result marked as passed or failed. Results go to an output
// file when asked.
//
// GUI thread only, except intfIsRunning (any thread). Failures of set-up and of check-file
// loading are written to the test log ("log_file.txt").
#pragma once

#include <QString>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "proberigdevform.h"

class Ui_ProberigTpx3Form;

namespace dt {
class ParamMgr;
}
namespace zv {
class IDevTpx3;
class ProberigMgr;
} // namespace zv

namespace PluginProberig {

class ProberigTpx3Form : public ProberigDevForm
{
    Q_OBJECT
public:
    ProberigTpx3Form(QWidget* parent, zv::IZarvo* core);
    // Waits for a running test first (bounded), then deletes the tests and the form.
    ~ProberigTpx3Form() override;

    void updateParamOnSignal() override;
    // "device is not TPX3:<type> (should be 3)" for another device (raised to the caller);
    // later set-up failures are logged as "init failed: <why>".
    void init(zv::IDev* device) override;
    void intfStart() override { on_btStart_clicked(); }
    void intfAbort() override { on_btAbort_clicked(); }
    // Whether a run of this window has not ended yet; any thread.
    bool intfIsRunning() override { return running; }
    // Asks the tests to stop and waits up to timeoutMs for the test thread; false when it is
    // still running then.
    bool stopTests(int timeoutMs);
    bool stopForRemoval(int boundMs) override;

    void setupGui();
    void setupDefaultTests();
    void loadConfig();
    void connectSignals();
    void addProberigToGui(const nlohmann::json& test);
    void enableDigTest(bool on);
    void enableGui(bool enable, bool allow);
    void start();
    void onFinishedTest(const QString& testKey);
    void showResults(const std::string& testKey);
    void showResultsDigTest();
    void saveResults(const std::string& testKey);
    void updateGuiWithParams(dt::ParamMgr* params, const std::string& testKey);
    void setResultsFilePath(const std::string& path);

    // Check results.
    void loadCheckResults(std::string path);
    void updateTestGuiFromJson(const std::string& testKey);
    void showCheckResultsInGuiResults(dt::ParamMgr* intervals, dt::ParamMgr* checkResults, const std::string& testKey);
    void showCheckOutput(const std::string& testKey);
    void showCheckOutputInParams(dt::ParamMgr* checkOutput, const std::string& testKey);
    void showTestStatus(const std::string& testKey);
    void clearCheckResults(const std::string& testKey);
    static std::string createParamIntervalName(const std::string& key, const std::string& prefix);
    void enableTest(const std::string& testKey);
    void disableCheck(bool checked);

    Ui_ProberigTpx3Form* form() const { return ui; }
    zv::ProberigMgr* manager() const { return mgr; }
    std::string resultsPath() const { return resultsFilePath; }

public slots:
    void on_btStart_clicked();
    void on_btAbort_clicked();
    void on_btOutFile_clicked();
    void on_btCheckFile_clicked();
    void on_btCheckLoad_clicked();

private:
    // The window's defaults of a test's settings, handed to the test so that a run uses what
    // the window shows.
    void handDefaultsToTest(const std::string& testKey);
    // The status bar's message: white, or orange-red for an error; empty clears it.
    void showMessage(bool error, const QString& text);
    void startNext();

    Ui_ProberigTpx3Form* ui = nullptr;
    zv::IDevTpx3* device = nullptr;
    zv::ProberigMgr* mgr = nullptr;
    TestThread* thread = nullptr;
    std::string resultsFilePath;
    std::string checkResultsFilePath;
    std::map<std::string, void (ProberigTpx3Form::*)()> showResultFunctions;
    // Keys of the run still to start, one after another on the one thread.
    std::vector<std::string> pendingTests;
    std::atomic<bool> running{false};
    // Set once the device went away: no test starts from then on.
    std::atomic<bool> deviceGone{false};
    // Whether the tests end their runs with a check: off until a check file is loaded.
    bool checking = false;
    // In the status bar: what became of the last run's output file.
    QLabel* messageLabel = nullptr;
};

} // namespace PluginProberig
