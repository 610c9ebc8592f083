/*
 * Keeps device tests in a map by text key and forwards each call either to one test or to all of
 * them in key order. Calls on one test mostly pass through containsTestKey first, which throws for
 * an empty or unknown key. The two file paths are stored here and copied into the tests, when a
 * test is added and again whenever a path changes.
 */
#include "proberigmgr.h"

namespace zv {

void ProberigMgr::add(AProberig* test, const std::string& key)
{
    if (!test)
        throwAndLogRunTime("Cannot add test, because it is nullptr");
    const std::string used = key.empty() ? test->defaultKey() : key;
    if (contains(used))
        throwAndLogRunTime("Tests already include a test with this key: " + used);
    if (used.empty())
        throwAndLogRunTime("Empty test key");
    // Ownership passes only here, after the checks: a test refused above still belongs to the
    // caller, who has to delete it.
    tests.emplace(used, std::unique_ptr<AProberig>(test));
    setupTest(used);
}

// Reports by throwing and returns nothing, so the callers below can use tests.at(key) straight
// after it.
void ProberigMgr::containsTestKey(const std::string& key) const
{
    if (key.empty())
        throwAndLogRunTime("Empty test key");
    if (!contains(key))
        throwAndLogRunTime("Test with key " + key + " does not exist");
}

void ProberigMgr::setupTest(const std::string& key)
{
    containsTestKey(key);
    AProberig& test = *tests.at(key);
    test.setResultsFilePath(resultsFilePath);
    test.setCheckResultsFilePath(checkResultsFilePath);
}

void ProberigMgr::remove(const std::string& key)
{
    containsTestKey(key);
    // Destroys the test as well, so a pointer obtained earlier from getTest dangles from here on.
    tests.erase(key);
}

AProberig* ProberigMgr::getTest(const std::string& key) const
{
    auto found = tests.find(key);
    if (found == tests.end())
        throwAndLogRunTime("Cannot return test, because key " + key + " is not in tests");
    return found->second.get();
}

std::vector<std::string> ProberigMgr::getTestKeys() const
{
    std::vector<std::string> keys;
    for (const auto& entry : tests)
        keys.push_back(entry.first);
    return keys;
}

void ProberigMgr::start()
{
    // Runs the tests one after another on the calling thread; an exception from one leaves the
    // later ones unstarted.
    for (auto& entry : tests)
        entry.second->start();
}

void ProberigMgr::start(const std::string& key)
{
    auto found = tests.find(key);
    if (found == tests.end())
        throwAndLogRunTime("Test cannot be started, because key " + key + " is not in tests");
    found->second->start();
}

void ProberigMgr::abort()
{
    // No record is kept of which test is running, so the request goes to all of them.
    for (auto& entry : tests)
        entry.second->abort();
}

bool ProberigMgr::successful(const std::string& key) const
{
    containsTestKey(key);
    return tests.at(key)->successful();
}

bool ProberigMgr::doCheck(const std::string& key) const
{
    containsTestKey(key);
    return tests.at(key)->doCheck();
}

void ProberigMgr::loadCheckResults()
{
    if (checkResultsFilePath.empty())
        throwAndLogRunTime("File path for check results was not given");
    for (auto& entry : tests)
        entry.second->loadCheckResults();
}

void ProberigMgr::loadCheckResults(const std::string& key)
{
    containsTestKey(key);
    tests.at(key)->loadCheckResults();
}

void ProberigMgr::loadSettings()
{
    for (auto& entry : tests)
        entry.second->loadParams();
}

void ProberigMgr::save(bool merge)
{
    for (auto& entry : tests)
        entry.second->save(merge);
}

void ProberigMgr::saveResults(bool merge)
{
    for (auto& entry : tests)
        entry.second->saveResults(merge);
}

void ProberigMgr::saveResultsAndParams()
{
    // Every test writes the same file: a replacing write by each would keep only the last.
    bool merge = false;
    // With three tests the calls get merge = false, true, true: the first starts the file afresh
    // and the other two add to it.
    for (auto& entry : tests) {
        entry.second->saveResultsAndParams(merge);
        merge = true;
    }
}

void ProberigMgr::save(const std::string& key, bool merge)
{
    containsTestKey(key);
    AProberig& test = *tests.at(key);
    // Handed over again right before writing, so that the manager's path applies even if the test
    // was given another one directly.
    test.setResultsFilePath(resultsFilePath);
    test.save(merge);
}

void ProberigMgr::saveResults(const std::string& key, bool merge)
{
    containsTestKey(key);
    AProberig& test = *tests.at(key);
    test.setResultsFilePath(resultsFilePath);
    test.saveResults(merge);
}

void ProberigMgr::saveResultsAndParams(const std::string& key, bool merge)
{
    containsTestKey(key);
    AProberig& test = *tests.at(key);
    test.setResultsFilePath(resultsFilePath);
    test.saveResultsAndParams(merge);
}

void ProberigMgr::setResultsFilePath(const std::string& path)
{
    // Kept for tests added later, which receive it through setupTest; the loop covers those
    // already present.
    resultsFilePath = path;
    for (auto& entry : tests)
        entry.second->setResultsFilePath(path);
}

void ProberigMgr::setCheckResultsFilePath(const std::string& path)
{
    checkResultsFilePath = path;
    for (auto& entry : tests)
        entry.second->setCheckResultsFilePath(path);
}

void ProberigMgr::setDoCheck(bool flag)
{
    for (auto& entry : tests)
        entry.second->setDoCheck(flag);
}

} // namespace zv
