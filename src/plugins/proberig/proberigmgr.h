// Device tests under text keys: the manager owns them, hands them its results and
// check-results paths, and forwards runs, checks, loads and saves to one test or to all, in
// ascending key order. Failures are raised through throwAndLogRunTime (logged, then
// std::runtime_error). Used from one thread at a time; a test's start() may run on a worker
// thread while no other call touches that test.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aproberig.h"
#include "testlog.h"

namespace zv {

class ProberigMgr {
public:
    ProberigMgr() = default;
    ProberigMgr(const ProberigMgr&) = delete;
    ProberigMgr& operator=(const ProberigMgr&) = delete;
    virtual ~ProberigMgr() = default;

    // Takes the test over under key, or under its defaultKey() when key is empty, and gives it
    // the manager's paths. On failure the caller keeps the test.
    void add(AProberig* test, const std::string& key);
    bool contains(const std::string& key) const { return tests.count(key) != 0; }
    // "Empty test key"; "Test with key <key> does not exist".
    void containsTestKey(const std::string& key) const;
    void setupTest(const std::string& key);
    void remove(const std::string& key);
    // Not owned by the caller.
    AProberig* getTest(const std::string& key) const;
    std::vector<std::string> getTestKeys() const;

    void start();
    void start(const std::string& key);
    void abort();
    bool successful(const std::string& key) const;
    bool doCheck(const std::string& key) const;
    // "File path for check results was not given" without a check-results path.
    void loadCheckResults();
    void loadCheckResults(const std::string& key);
    void loadSettings();
    void save(bool merge);
    void saveResults(bool merge);
    // Results and settings of every test into the results file, which the first test
    // replaces and the others join.
    void saveResultsAndParams();
    void save(const std::string& key, bool merge);
    void saveResults(const std::string& key, bool merge);
    void saveResultsAndParams(const std::string& key, bool merge);
    void setResultsFilePath(const std::string& path);
    void setCheckResultsFilePath(const std::string& path);
    // Reaches the tests present now; the manager keeps no copy for later ones.
    void setDoCheck(bool flag);

    // Sets a setting of a test, giving the test an empty settings list when it has none.
    template <typename T>
    void updateParam(const std::string& testKey, const std::string& paramKey, T value)
    {
        if (testKey.empty() || paramKey.empty())
            throwAndLogRunTime("key of test: " + testKey + " of param key: " + paramKey + " is empty");
        auto found = tests.find(testKey);
        if (found == tests.end())
            throwAndLogRunTime("test key " + testKey + " is missing in the tests");
        AProberig& test = *found->second;
        if (!test.settings)
            test.settings = std::make_unique<dt::ParamMgr>();
        test.settings->updateParam<T>(paramKey, std::move(value));
    }

private:
    std::string checkResultsFilePath;
    std::string resultsFilePath;
    std::map<std::string, std::unique_ptr<AProberig>> tests;
};

} // namespace zv
