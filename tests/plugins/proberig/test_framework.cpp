// The device-test framework with a test of its own making (no device): tests by key in the
// manager, paths handed to them, checks against expected results and intervals, loading check
// results and saving results and settings.
#include "proberigmgr.h"
#include "tempdir.h"

using namespace prbtest;

namespace {

// A test whose run copies its working values into its results.
class FakeTest : public AProberig {
public:
    // Hands nullptr to the base in place of a device. The parameter has the same name as the
    // member, and std::move(key) empties the parameter, so code added to the body would have to
    // use this->key.
    explicit FakeTest(std::string key = "FAKE") : AProberig(nullptr), key(std::move(key)) {}
    void readParams() override
    {
        // getValue throws for a name that is not in the list, so hasParam is asked first. Settings
        // without "limit" leave the working value as it was.
        if (settings && settings->hasParam("limit"))
            limit = settings->getValue<int>("limit");
    }
    // The order matters: settings are read before the results are built, and the results must
    // exist before check(), which throws without them.
    void start() override
    {
        // Counted before anything that can throw, so a run that fails in a later step counts too.
        ++runs;
        // The list stays null until settings are loaded, created or updated. Until then limit
        // keeps its working value, 10 at first.
        if (settings)
            readParams();
        createResults();
        // check() throws when there are no expected results, so a plain run without a check file
        // must not get that far.
        if (checkOnRun && checkResults)
            check();
    }
    void abort() override { ++aborts; }
    void createResults() override
    {
        // Each call starts a new list, because create() refuses a name that is already present and
        // a second run would throw on "count". Pointers into the old list end here.
        results = std::make_unique<dt::ParamMgr>();
        results->create<int>("count", count, "a count");
        results->create<std::vector<double>>("list", list, "");
    }
    void createParams() override
    {
        // Replaces the whole list, so values that were only in the settings and never read into
        // limit are lost.
        settings = std::make_unique<dt::ParamMgr>();
        settings->create<int>("limit", limit, "");
    }
    void createCheckIntervals() override
    {
        // An interval of 0 lets only an equal count pass. "list" gets no interval here.
        intervals = std::make_unique<dt::ParamMgr>();
        intervals->create<int>("count", 0, "");
    }
    // The name under which the manager files this test when add() is given an empty key, and the
    // top level of its section in the JSON files.
    std::string defaultKey() override { return key; }
    std::string resultsPath() const { return resultsFilePath; }
    std::string checkPath() const { return checkResultsFilePath; }
    // Both list getters lend a pointer without giving up ownership. It is null before the list
    // exists and dangles once the list is replaced.
    dt::ParamMgr* intervalList() const { return intervals.get(); }
    dt::ParamMgr* settingList() const { return settings.get(); }

    std::string key;
    // Working values: a test changes them directly, and they reach the results or settings only
    // when those lists are built again.
    int count = 5;
    int limit = 10;
    std::vector<double> list{1.0, 2.0};
    int runs = 0;
    int aborts = 0;
};

struct ProberigFramework : InTempDir {
    // A check-results file for the test "FAKE".
    void writeCheck(const std::string& name, const std::string& fakeBody)
    {
        // The body is pasted in unparsed, so it must be a JSON value itself. "FAKE" matches the
        // default key of FakeTest.
        writeText(name, R"({"FAKE": )" + fakeBody + "}");
    }
    bool logged(const std::string& level, const std::string& message) const
    {
        // Looks for everything after the time up to the line end, so a message that is only the
        // beginning of a longer one does not count.
        return logText().find("  -  " + level + "  -  " + message + "\n") != std::string::npos;
    }
};

} // namespace

TEST_F(ProberigFramework, ManagerFilesTestsByKey)
{
    zv::ProberigMgr mgr;
    auto* first = new FakeTest("DIGTEST");
    // The empty key makes the manager ask defaultKey(), hence "DIGTEST" below. The manager takes
    // the test over, so nothing here deletes it.
    mgr.add(first, "");
    EXPECT_TRUE(mgr.contains("DIGTEST"));
    EXPECT_EQ(mgr.getTest("DIGTEST"), first);
    auto* second = new FakeTest("DIGTEST");
    // The key is taken whether it is given outright or comes from defaultKey(). Both attempts must
    // leave the first test in place.
    EXPECT_EQ(thrownText([&] { mgr.add(second, "DIGTEST"); }), "Tests already include a test with this key: DIGTEST");
    EXPECT_EQ(thrownText([&] { mgr.add(second, ""); }), "Tests already include a test with this key: DIGTEST");
    EXPECT_EQ(mgr.getTest("DIGTEST"), first);
    // The caller kept the refused test.
    mgr.add(second, "B");
    // Keys come back sorted, not in the order of adding: "B" was added last.
    EXPECT_EQ(mgr.getTestKeys(), (std::vector<std::string>{"B", "DIGTEST"}));
    EXPECT_EQ(thrownText([&] { mgr.add(nullptr, "X"); }), "Cannot add test, because it is nullptr");
    auto* unnamed = new FakeTest("");
    EXPECT_EQ(thrownText([&] { mgr.add(unnamed, ""); }), "Empty test key");
    // A refused test still belongs to the caller and has to be freed here. The other two are with
    // the manager and must not be.
    delete unnamed;

    // Calls with an empty or unknown key, or without a needed path, each with its full error text.
    // At this point the manager holds only "B" and "DIGTEST".
    const std::vector<std::pair<std::function<void()>, std::string>> failures = {
        {[&] { mgr.containsTestKey(""); }, "Empty test key"},
        {[&] { mgr.containsTestKey("X"); }, "Test with key X does not exist"},
        {[&] { mgr.remove("X"); }, "Test with key X does not exist"},
        {[&] { mgr.successful("X"); }, "Test with key X does not exist"},
        {[&] { mgr.doCheck(""); }, "Empty test key"},
        {[&] { mgr.save("X", true); }, "Test with key X does not exist"},
        {[&] { mgr.getTest("X"); }, "Cannot return test, because key X is not in tests"},
        {[&] { mgr.start("X"); }, "Test cannot be started, because key X is not in tests"},
        {[&] { mgr.loadCheckResults(); }, "File path for check results was not given"},
        {[&] { mgr.updateParam<int>("", "limit", 1); }, "key of test:  of param key: limit is empty"},
        {[&] { mgr.updateParam<int>("B", "", 1); }, "key of test: B of param key:  is empty"},
        {[&] { mgr.updateParam<int>("X", "limit", 1); }, "test key X is missing in the tests"},
    };
    for (const auto& [call, message] : failures) {
        EXPECT_EQ(thrownText(call), message);
        // The log line carries the prefix throwAndLogRunTime, which the exception text does not
        // have.
        EXPECT_TRUE(logged("ERROR", "throwAndLogRunTime  -  " + message)) << message;
    }

    // Without a key every test runs once. With a key only that one does, so second reaches 2 while
    // first stays at 1.
    mgr.start();
    EXPECT_EQ(first->runs, 1);
    EXPECT_EQ(second->runs, 1);
    mgr.start("B");
    EXPECT_EQ(second->runs, 2);
    mgr.abort();
    EXPECT_EQ(first->aborts, 1);
    mgr.remove("B");
    // Looks at the keys only; second is not touched after its removal, since it was the manager's.
    EXPECT_EQ(mgr.getTestKeys(), (std::vector<std::string>{"DIGTEST"}));
}

TEST_F(ProberigFramework, PathsReachPresentTestsAndTheFlagOnlyPresentOnes)
{
    zv::ProberigMgr mgr;
    // Set before any test is there: the manager remembers the path and passes it on in add().
    mgr.setCheckResultsFilePath(path("check.json"));
    auto* early = new FakeTest("A");
    mgr.add(early, "");
    EXPECT_EQ(early->checkPath(), path("check.json"));
    EXPECT_EQ(early->resultsPath(), "");
    // This path comes after the test was added, so it has to be pushed to the tests already held.
    mgr.setResultsFilePath(path("out.json"));
    EXPECT_EQ(early->resultsPath(), path("out.json"));
    // Unlike the paths, the flag is not remembered for later tests: "A" is switched off, while
    // "B", added next, keeps its default of true.
    mgr.setDoCheck(false);
    auto* late = new FakeTest("B");
    mgr.add(late, "");
    EXPECT_FALSE(mgr.doCheck("A"));
    EXPECT_TRUE(mgr.doCheck("B"));
    // A keyed save sets the manager's path again.
    early->setResultsFilePath("");
    mgr.save("A", true);
    EXPECT_EQ(early->resultsPath(), path("out.json"));
    EXPECT_TRUE(readJson("out.json").contains("A"));
}

TEST_F(ProberigFramework, CheckComparesExpectedResultsWithinIntervals)
{
    FakeTest test;
    // Expected and measured results are both absent here, and the missing expected ones are
    // reported first.
    EXPECT_EQ(thrownText([&] { test.check(); }), "DigTest::check - no results given for comparison");
    auto expected = std::make_unique<dt::ParamMgr>();
    expected->create<int>("count", 7, "");
    // Ownership moves to the test, so expected is null from here on.
    test.setCheckResults(std::move(expected));
    // start() has not run yet, so there are no measured results to compare.
    EXPECT_EQ(thrownText([&] { test.check(); }), "DigTest::check - no results created in test for comparison");

    // An interval of 2 accepts a difference of 2 and rejects one of 3.
    writeCheck("check.json", R"({"intervals": {"count": 2}, "results": {"count": 7}, "settings": {"limit": 3}})");
    test.setCheckResultsFilePath(path("check.json"));
    test.loadCheckResults();
    // Loading fills the settings list only; limit still holds 10 until start() calls readParams().
    EXPECT_EQ(test.settingList()->getValue<int>("limit"), 3);
    test.start();
    EXPECT_EQ(test.limit, 3);
    // Measured 5 against expected 7 differs by 2, which is just within the interval.
    EXPECT_TRUE(test.successful());
    EXPECT_TRUE(test.getCheckOutput()->getValue<bool>("count"));
    // The new count is seen only after the next start() rebuilds the results. Now 4 against 7
    // differs by 3, and the outcome of the earlier run is replaced.
    test.count = 4;
    test.start();
    EXPECT_FALSE(test.successful());
    EXPECT_FALSE(test.getCheckOutput()->getValue<bool>("count"));
    EXPECT_TRUE(logged("WARNING", "different numbers: 4|7| diff=3"));
    // Measured results without an expected counterpart are not compared.
    EXPECT_EQ(test.getCheckOutput()->paramKeys(), (std::vector<std::string>{"count"}));
}

TEST_F(ProberigFramework, MissingAndUncomparableResultsFailTheCheck)
{
    FakeTest test;
    // Three cases in one file: "count" is equal and passes without an interval, "gone" is never
    // produced by FakeTest, and "list" has three numbers against the two measured.
    writeCheck("check.json", R"({"intervals": {}, "results": {"count": 5, "gone": 1, "list": [1.0, 2.0, 3.0]},
                                 "settings": {}})");
    test.setCheckResultsFilePath(path("check.json"));
    test.loadCheckResults();
    // Comparing vectors of different sizes throws in compareParams. The run must turn that into a
    // failed entry and a warning, so that one bad entry does not end the check.
    test.start();
    EXPECT_FALSE(test.successful());
    dt::ParamMgr* output = test.getCheckOutput();
    ASSERT_NE(output, nullptr);
    // Every expected name gets an entry, also the one with no measured value.
    EXPECT_EQ(output->paramKeys(), (std::vector<std::string>{"count", "gone", "list"}));
    EXPECT_TRUE(output->getValue<bool>("count"));
    EXPECT_FALSE(output->getValue<bool>("gone"));
    EXPECT_FALSE(output->getValue<bool>("list"));
    EXPECT_TRUE(logged("WARNING", "DigTest::check - missing param gone in results"));
    EXPECT_TRUE(logged("WARNING", "AProberig::check - compareVectorNumbers - can not campare vector, becase they are of "
                                  "different size: 2|3"));
    // The same results from a matching file pass.
    writeCheck("check.json", R"({"intervals": {}, "results": {"count": 5, "list": [1.0, 2.0]}, "settings": {}})");
    // The new expected results replace the old ones, so "gone" no longer counts and the earlier
    // failure does not stick.
    test.loadCheckResults();
    test.start();
    EXPECT_TRUE(test.successful());
    // With the flag off a run leaves outcome and output alone.
    test.setDoCheck(false);
    // 99 against the expected 5 would fail if it were compared.
    test.count = 99;
    test.start();
    EXPECT_TRUE(test.successful());
    EXPECT_TRUE(test.getCheckOutput()->getValue<bool>("count"));
}

TEST_F(ProberigFramework, LoadingCheckResults)
{
    FakeTest test;
    // An empty path is only a warning when loading, whereas saving without a path throws.
    test.loadCheckResults();
    EXPECT_TRUE(logged("WARNING", "AProberig::loadCheckResults - can not load check results, path to file is empty"));
    test.loadParams();
    EXPECT_TRUE(logged("WARNING", "AProberig::loadParams - can not load params, path to file is empty"));

    writeCheck("good.json", R"({"intervals": {"count": 1}, "results": {"count": 2}, "settings": {"limit": 4}})");
    test.setCheckResultsFilePath(path("good.json"));
    test.loadCheckResults();
    // Without intervals the load fails there and the other lists stay as they were.
    writeCheck("bad.json", R"({"results": {"count": 3}, "settings": {"limit": 5}})");
    test.setCheckResultsFilePath(path("bad.json"));
    EXPECT_EQ(thrownText([&] { test.loadCheckResults(); }), "Nesting level 'intervals' does not exist.");
    // These are still the values of good.json. The intervals are read first, so a failure there
    // leaves nothing half loaded.
    EXPECT_EQ(test.intervalList()->getValue<int>("count"), 1);
    EXPECT_EQ(test.getCheckResults()->getValue<int>("count"), 2);
    EXPECT_EQ(test.settingList()->getValue<int>("limit"), 4);
    // A broken results section leaves the intervals loaded before it.
    writeCheck("bad.json", R"({"intervals": {"count": 6}, "results": {"count": null}, "settings": {"limit": 5}})");
    EXPECT_EQ(thrownText([&] { test.loadCheckResults(); }), "Unsupported parameter value type for parameter: count");
    // The sections are taken over one by one: the intervals are already the new 6, while the
    // results keep the 2 from good.json.
    EXPECT_EQ(test.intervalList()->getValue<int>("count"), 6);
    EXPECT_EQ(test.getCheckResults()->getValue<int>("count"), 2);
    test.setCheckResultsFilePath(path("missing.json"));
    EXPECT_EQ(thrownText([&] { test.loadCheckResults(); }), "Cannot open file: " + path("missing.json"));

    zv::ProberigMgr mgr;
    auto* held = new FakeTest;
    mgr.add(held, "");
    // Loading for one key without a path just leaves the test without expected results. The call
    // without a key throws in the same situation.
    mgr.loadCheckResults("FAKE");
    EXPECT_EQ(held->getCheckResults(), nullptr);
    mgr.setCheckResultsFilePath(path("good.json"));
    mgr.loadCheckResults();
    EXPECT_EQ(held->getCheckResults()->getValue<int>("count"), 2);
}

TEST_F(ProberigFramework, SavingResultsAndSettings)
{
    FakeTest test;
    // Each way of saving refuses an empty path, with or without something to save.
    EXPECT_EQ(thrownText([&] { test.save(true); }), "failed to save, because path for results is empty");
    EXPECT_EQ(thrownText([&] { test.saveResults(true); }), "failed to save, because path for results is empty");
    EXPECT_EQ(thrownText([&] { test.saveParams(true); }), "failed to save, because path for results is empty");
    EXPECT_EQ(thrownText([&] { test.saveResultsAndParams(true); }), "failed to save, because path for results is empty");

    // A save without merge replaces the file by all three sections.
    writeText("out.json", R"({"OTHER": {"results": {"o": 1}}})");
    test.setResultsFilePath(path("out.json"));
    // The test has never run, so the save itself has to build the lists from the working values:
    // count 5, limit 10 and the interval 0.
    test.save(false);
    EXPECT_EQ(readJson("out.json"), nlohmann::json::parse(R"({"FAKE": {"intervals": {"count": 0},
              "results": {"count": 5, "list": [1.0, 2.0]}, "settings": {"limit": 10}}})"));
    // With merge the other tests stay.
    writeText("out.json", R"({"OTHER": {"results": {"o": 1}}})");
    test.save(true);
    EXPECT_TRUE(readJson("out.json").contains("OTHER"));
    EXPECT_TRUE(readJson("out.json")["FAKE"].contains("intervals"));

    // Results and settings together, read back as settings.
    writeText("both.json", "");
    test.setResultsFilePath(path("both.json"));
    test.limit = 33;
    // The settings list still held 10 from the saves above. The 33 in the file shows that the
    // lists are rebuilt at each save.
    test.saveResultsAndParams(false);
    EXPECT_EQ(readJson("both.json"), nlohmann::json::parse(R"({"FAKE": {"results": {"count": 5, "list": [1.0, 2.0]},
              "settings": {"limit": 33}}})"));
    test.limit = 1;
    // Merging replaces an entry of the same name, so 33 becomes 1 in the file.
    test.saveResultsAndParams(true);
    // Cleared so that the 1 expected below can only come from the file, by way of loadParams()
    // into the settings and readParams() into limit.
    test.limit = 0;
    test.loadParams();
    test.readParams();
    EXPECT_EQ(test.limit, 1);

    // getParams rebuilds the settings from the working values.
    test.settingList()->updateParam<int>("limit", 77);
    // The 77 was put into the list but never read into limit, so rebuilding discards it and
    // limit's 1 comes back.
    EXPECT_EQ(test.getParams()->getValue<int>("limit"), 1);
}

TEST_F(ProberigFramework, ManagerSavesAndUpdatesSettings)
{
    zv::ProberigMgr mgr;
    auto* a = new FakeTest("A");
    auto* b = new FakeTest("B");
    mgr.add(a, "");
    mgr.add(b, "");
    mgr.setResultsFilePath(path("all.json"));
    // Every test into the same file: none replaces the others.
    mgr.saveResultsAndParams();
    EXPECT_EQ(readJson("all.json").size(), 2u);
    // The combined save wrote no intervals; this one adds them to the sections already there.
    mgr.save(true);
    EXPECT_TRUE(readJson("all.json")["B"].contains("intervals"));
    // The next three calls are only required not to throw; the file is not read again for them.
    mgr.saveResults(true);
    mgr.saveResults("A", true);
    mgr.saveResultsAndParams("A", true);

    FakeTest* fresh = new FakeTest("C");
    mgr.add(fresh, "");
    EXPECT_EQ(fresh->settingList(), nullptr);
    // The first update creates the settings list, and a name that is not in it yet is added with
    // the type given.
    mgr.updateParam<int>("C", "limit", 4);
    mgr.updateParam<std::string>("C", "name", "x");
    EXPECT_EQ(fresh->settingList()->getValue<int>("limit"), 4);
    EXPECT_EQ(fresh->settingList()->getValue<std::string>("name"), "x");
    // The type of an entry is fixed by its first value: "limit" is an int and refuses a text.
    EXPECT_EQ(thrownText([&] { mgr.updateParam<std::string>("C", "limit", "x"); }),
              "Parameter type mismatch or invalid cast for parameter: limit");
    // Now that settings exist, start() reads them and limit goes from 10 to 4. The extra "name" is
    // ignored.
    mgr.start("C");
    EXPECT_EQ(fresh->limit, 4);

    // Settings of every test from their settings files (set by their last combined save).
    a->limit = 0;
    mgr.loadSettings();
    a->readParams();
    EXPECT_EQ(a->limit, 10);
    // "C" had no combined save and so has no settings file. It gets a warning and does not stop
    // the loading for the others.
    EXPECT_TRUE(logged("WARNING", "AProberig::loadParams - can not load params, path to file is empty"));
}
