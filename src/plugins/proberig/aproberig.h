// A device test bound to one pixel device: its settings, the results of its last run, the
// expected results and check intervals it is compared with, and the outcome of that check.
//
// In a parameter file a test's lists lie under its defaultKey(), in the sections "settings",
// "results" and "intervals"; a check-results file has the same layout, its "results" being
// the expected ones. start() runs on a worker thread; nothing else may touch the test's lists
// meanwhile. Failures are std::runtime_error (logged first where they come from
// throwAndLogRunTime).
#pragma once

#include <memory>
#include <string>

#include "testparams.h"

namespace zv {
class IDevMpx;
class ProberigMgr;
} // namespace zv

class AProberig {
public:
    explicit AProberig(zv::IDevMpx* device) : device(device) {}
    AProberig(const AProberig&) = delete;
    AProberig& operator=(const AProberig&) = delete;

    // Replaces the settings by those of the settings file; with no settings path only a
    // warning.
    virtual void loadParams();
    // Takes the working values from the settings list.
    virtual void readParams() = 0;
    // Replaces intervals, expected results and settings, in this order, by those of the
    // check-results file; a list replaces its predecessor only when it loaded whole. With no
    // check-results path only a warning.
    virtual void loadCheckResults();
    // Runs the test on the calling thread; the base does nothing.
    virtual void start() {}
    virtual void abort() = 0;
    // Compares every expected result with the measured one of that name (within its interval)
    // and records each outcome in the check output. A missing measured result or a
    // comparison that fails counts as a mismatch. Returns whether all matched.
    virtual bool check();
    virtual void createResults() = 0;
    virtual void createParams() = 0;
    virtual void createCheckIntervals() = 0;
    // Results, intervals and settings into the results file (missing results and intervals
    // made first, the settings always rebuilt). Without merge the file is replaced by the
    // three sections.
    virtual void save(bool merge);
    virtual void saveResults(bool merge);
    virtual void saveParams(bool merge);
    // Results and settings into the results file, which becomes the settings file too.
    virtual void saveResultsAndParams(bool merge);
    virtual std::string defaultKey() = 0;
    virtual bool successful() { return isSuccessful; }
    virtual bool doCheck() { return checkOnRun; }
    virtual ~AProberig() = default;

    // The settings rebuilt from the working values; the test keeps them.
    virtual dt::ParamMgr* getParams();
    // The test keeps these; null when absent.
    virtual dt::ParamMgr* getResults() { return results.get(); }
    virtual dt::ParamMgr* getCheckResults() { return checkResults.get(); }
    virtual dt::ParamMgr* getCheckOutput() { return checkOutput.get(); }
    virtual void setParams(std::unique_ptr<dt::ParamMgr> list) { settings = std::move(list); }
    virtual void setCheckResults(std::unique_ptr<dt::ParamMgr> list) { checkResults = std::move(list); }
    virtual void setResultsFilePath(std::string path) { resultsFilePath = std::move(path); }
    virtual void setCheckResultsFilePath(std::string path) { checkResultsFilePath = std::move(path); }
    virtual void setDoCheck(bool flag) { checkOnRun = flag; }

protected:
    friend class zv::ProberigMgr;

    std::string resultsFilePath;
    std::string settingsFilePath;
    std::string checkResultsFilePath;
    zv::IDevMpx* device;
    std::unique_ptr<dt::ParamMgr> settings;
    std::unique_ptr<dt::ParamMgr> results;
    std::unique_ptr<dt::ParamMgr> checkResults;
    std::unique_ptr<dt::ParamMgr> intervals;
    std::unique_ptr<dt::ParamMgr> checkOutput;
    bool isSuccessful = false;
    bool checkOnRun = true;
};
