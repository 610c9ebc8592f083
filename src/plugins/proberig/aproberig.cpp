/*
 * Moves a test's parameter lists between memory and parameter files, and judges a run by comparing
 * measured results with expected ones of the same name. Loading fills the settings, expected
 * results and intervals. check() reads the last two beside the results a run left, and writes the
 * check output and the success flag. The save methods have the derived class build the lists they
 * need, then write each under defaultKey() and its section name; they throw when their path is
 * empty.
 */
#include "aproberig.h"

#include <exception>

#include "testlog.h"

namespace {

// The list is filled before anyone else sees it. If loadFromJson() throws, the caller's assignment
// never happens and its old list stays.
std::unique_ptr<dt::ParamMgr> loaded(const std::string& path, const std::string& key, const char* section)
{
    auto list = std::make_unique<dt::ParamMgr>();
    list->loadFromJson(path, {key, section});
    return list;
}

} // namespace

void AProberig::loadParams()
{
    if (settingsFilePath.empty()) {
        logWarning("AProberig::loadParams - can not load params, path to file is empty");
        return;
    }
    settings = loaded(settingsFilePath, defaultKey(), "settings");
}

void AProberig::loadCheckResults()
{
    if (checkResultsFilePath.empty()) {
        logWarning("AProberig::loadCheckResults - can not load check results, path to file is empty");
        return;
    }
    const std::string key = defaultKey();
    // Each assignment stands alone: if "results" fails to load, the new intervals are already in
    // place while expected results and settings are still the old ones.
    intervals = loaded(checkResultsFilePath, key, "intervals");
    checkResults = loaded(checkResultsFilePath, key, "results");
    settings = loaded(checkResultsFilePath, key, "settings");
}

bool AProberig::check()
{
    if (!checkResults)
        throwAndLogRunTime("DigTest::check - no results given for comparison");
    if (!results)
        throwAndLogRunTime("DigTest::check - no results created in test for comparison");
    // Success is assumed and then withdrawn by the first mismatch, so an expected list without
    // entries passes. The loop goes on after a mismatch so that every expected name gets its entry
    // in the check output.
    isSuccessful = true;
    checkOutput = std::make_unique<dt::ParamMgr>();
    for (const std::string& name : checkResults->paramKeys()) {
        bool match = false;
        if (!results->hasParam(name)) {
            // An expected result the run did not produce cannot have passed.
            logWarning("DigTest::check - missing param " + name + " in results");
        } else {
            // The interval is optional per name; null is passed when there is no interval list or
            // it lacks this name.
            const dt::IParam* interval = intervals && intervals->hasParam(name) ? intervals->get(name) : nullptr;
            try {
                match = dt::compareParams(results->get(name), checkResults->get(name), interval);
            } catch (const std::exception& error) {
                logWarning(std::string("AProberig::check - ") + error.what());
            }
        }
        checkOutput->create<bool>(name, match, "");
        if (!match)
            isSuccessful = false;
    }
    return isSuccessful;
}

void AProberig::save(bool merge)
{
    if (resultsFilePath.empty())
        throwAndLogRunTime("failed to save, because path for results is empty");
    if (!results)
        createResults();
    if (!intervals)
        createCheckIntervals();
    // Settings come from the derived class's working values, so a loaded list that readParams()
    // has not yet taken over is replaced here.
    createParams();
    const std::string key = defaultKey();
    // Only the first write may replace the file; the later sections join it.
    results->saveToJson(resultsFilePath, {key, "results"}, merge);
    intervals->saveToJson(resultsFilePath, {key, "intervals"}, true);
    settings->saveToJson(resultsFilePath, {key, "settings"}, true);
}

void AProberig::saveResults(bool merge)
{
    if (resultsFilePath.empty())
        throwAndLogRunTime("failed to save, because path for results is empty");
    if (!results)
        createResults();
    results->saveToJson(resultsFilePath, {defaultKey(), "results"}, merge);
}

void AProberig::saveParams(bool merge)
{
    if (settingsFilePath.empty())
        throwAndLogRunTime("failed to save, because path for results is empty");
    createParams();
    settings->saveToJson(settingsFilePath, {defaultKey(), "settings"}, merge);
}

void AProberig::saveResultsAndParams(bool merge)
{
    if (resultsFilePath.empty())
        throwAndLogRunTime("failed to save, because path for results is empty");
    // Must precede saveParams(), which writes to settingsFilePath. Later calls of loadParams() and
    // saveParams() use this file too.
    settingsFilePath = resultsFilePath;
    saveResults(merge);
    // The settings join the results just written instead of replacing them.
    saveParams(true);
}

dt::ParamMgr* AProberig::getParams()
{
    // A derived createParams() may install a new list, as DigTestTpx3 does; a pointer from an
    // earlier call is then dangling.
    createParams();
    return settings.get();
}
