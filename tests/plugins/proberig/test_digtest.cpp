// The Timepix3 digital test on a core started in the test program, with the simulated
// hardware library's Timepix3 (one chip; broken pixels set through its controls, a failing
// read of the pixel configuration) and a Timepix of the same library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "digtesttpx3.h"
#include "proberigmgr.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "tempdir.h"
#include "zv/IDataMgr.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvcore.h"

using namespace prbtest;

namespace {

// Runs the digital test against one core that is started before the first test and shut down after
// the last. The main function makes a temporary folder, the environment writes the core's
// configuration there and starts it, and the fixture looks up the Timepix3 twice: as the core's
// device, which the tests run on, and as the simulated chip behind it, where faults are set. The
// core and the chip are shared by the tests, so the fixture clears broken pixels and failures
// before and after each one.
std::string gDir;
// Set only between the environment's SetUp and TearDown; the fixture asserts it before use.
zv::IZarvo* gCore = nullptr;

// Returns the first device of the type in the core's list, or null when there is none.
zv::IDev* deviceOfType(int type)
{
    zv::PtrList<zv::IDev*> list;
    gCore->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->deviceType() == type)
            return list.get(i);
    return nullptr;
}

// Asks for the controls of the same library path that the ini file gives the core, so faults set
// here show up in the core's device.
simhw::ISimHwLib* simLibrary()
{
    return simhw::controlAt(ZV_SIMHW_LIBRARY);
}

// Starts the core once for the whole program. An assertion that fails in SetUp leaves gCore null,
// and TearDown then skips zvExit.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::filesystem::create_directories(gDir + "/configs");
        std::filesystem::create_directories(gDir + "/logs");
        // Has to be set before zvInitialize. The Timepix3 comes first because the fixture expects
        // it at DECLARED_FIRST_SERIAL.
        setenv("ZVSIMHW_DEVICES", "tpx3,mpx2", 1);
        std::ofstream ini(gDir + "/zarvo.ini");
        ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = false\n"
            << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
            << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
            << "\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
        // Closing flushes the text to disk; the core is started with this file a few lines below
        // while the stream object still exists.
        ini.close();
        // Named strings provide the writable, terminated buffers that a char* argv needs. The
        // count passed is 3 and leaves out the closing null pointer.
        std::string program = "prbtest", option = "-i", path = gDir + "/zarvo.ini";
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        ASSERT_EQ(zvInitialize(3, argv), 0);
        gCore = zvGetZarvo();
        ASSERT_NE(gCore, nullptr);
    }
    void TearDown() override
    {
        if (gCore)
            zvExit(0);
        gCore = nullptr;
    }
};

// A digital test of the simulated Timepix3 in a folder of its own; the broken pixels are
// mended again afterwards.
struct ProberigDigTest : InTempDir {
    // Enters the temporary folder first, then finds both views of the device. Faults are cleared
    // here as well as in TearDown, so a test starts with a working chip whatever ran before.
    void SetUp() override
    {
        InTempDir::SetUp();
        ASSERT_NE(gCore, nullptr);
        device = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
        ASSERT_NE(device, nullptr);
        simhw::ISimHwLib* lib = simLibrary();
        ASSERT_NE(lib, nullptr);
        simhw::ISimDev* sim = lib->device(simhw::DECLARED_FIRST_SERIAL);
        ASSERT_NE(sim, nullptr);
        chips = dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice());
        ASSERT_NE(chips, nullptr);
        chips->brokenPixels.clear();
        chips->failing.clear();
    }
    void TearDown() override
    {
        // Still null when SetUp stopped at an earlier assertion.
        if (chips) {
            chips->brokenPixels.clear();
            chips->failing.clear();
        }
        InTempDir::TearDown();
    }
    void breakPixels(const std::set<uint32_t>& pixels) { chips->brokenPixels = pixels; }
    // Breaks count pixels spaced 97 apart, replacing the earlier set: 3 gives 0, 97 and 194. Up to
    // 676 pixels fit, since 675 * 97 = 65475 is still below 65536.
    void breakFirst(uint32_t count)
    {
        chips->brokenPixels.clear();
        for (uint32_t p = 0; p < count; ++p)
            chips->brokenPixels.insert(p * 97);
    }
    // A test with the limit as its settings list, as the window hands it.
    std::unique_ptr<DigTestTpx3> limited(int limit)
    {
        auto test = std::make_unique<DigTestTpx3>(device);
        auto settings = std::make_unique<dt::ParamMgr>();
        settings->create<int>("maxCountBadPixels", limit, "");
        // The list is handed over to the test, so settings is empty after this line.
        test->setParams(std::move(settings));
        return test;
    }
    // Looks for the level followed by the start of the message, so a message may be given without
    // its end. The whole log of the current test's folder is searched, not just the last entry.
    bool logged(const std::string& level, const std::string& message) const
    {
        return logText().find("  -  " + level + "  -  " + message) != std::string::npos;
    }
    bool frameRegistered(uint32_t id) const
    {
        zv::IData* data = gCore->dataMgr()->dataLocked(id);
        // A frame that is found comes back locked and has to be unlocked again; only its existence
        // matters here.
        if (data)
            data->unlock();
        return data != nullptr;
    }

    zv::IDevTpx3* device = nullptr;
    simhw::SimTpx3Dev* chips = nullptr;
};

} // namespace

TEST_F(ProberigDigTest, CleanDeviceRunsThroughTheManagerAndSaves)
{
    zv::ProberigMgr mgr;
    auto* test = new DigTestTpx3(device);
    mgr.add(test, "");
    EXPECT_EQ(mgr.getTestKeys(), (std::vector<std::string>{"DIGTEST"}));
    mgr.setResultsFilePath(path("results.json"));
    // The limit is set through the manager under the test's key, instead of through a settings
    // list as in limited().
    mgr.updateParam<int>("DIGTEST", "maxCountBadPixels", 10);
    mgr.start();
    EXPECT_EQ(test->getCountGoodPixels(), 65536u);
    EXPECT_EQ(test->getCountBadPixels(), 0u);
    EXPECT_TRUE(mgr.successful("DIGTEST"));
    zv::IMpxFrame* frame = test->getFrameBadPixels();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 256u);
    EXPECT_EQ(frame->height(), 256u);
    const std::vector<double> values = test->getFrameBadPixelsDataVec();
    // A good pixel is 0.0 in the frame, so a chip without faults gives 65536 zeros.
    EXPECT_EQ(values, std::vector<double>(65536, 0.0));
    size_t count = 0;
    ASSERT_NE(test->getFrameBadPixelsData(&count), nullptr);
    EXPECT_EQ(count, 65536u);
    dt::ParamMgr* results = test->getResults();
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->paramKeys(), (std::vector<std::string>{"countBadPixels", "countGoodPixels", "frameBadPixels"}));
    EXPECT_EQ(results->getValue<int>("countGoodPixels"), 65536);
    EXPECT_EQ(results->get("countGoodPixels")->description, "count of good pixels");
    // Without expected results there is no check output.
    EXPECT_EQ(test->getCheckOutput(), nullptr);

    mgr.save("DIGTEST", true);
    const nlohmann::json saved = readJson("results.json");
    ASSERT_EQ(saved.size(), 1u);
    const nlohmann::json& digtest = saved["DIGTEST"];
    // Intervals are saved for the two counts only; the frame has none.
    EXPECT_EQ(digtest["intervals"], nlohmann::json::parse(R"({"countBadPixels": 0, "countGoodPixels": 0})"));
    EXPECT_EQ(digtest["settings"], nlohmann::json::parse(R"({"maxCountBadPixels": 10})"));
    EXPECT_EQ(digtest["results"]["countBadPixels"], 0);
    EXPECT_EQ(digtest["results"]["countGoodPixels"], 65536);
    EXPECT_EQ(digtest["results"]["frameBadPixels"].size(), 65536u);
    EXPECT_TRUE(digtest["results"]["frameBadPixels"][0].is_number_float());
    // Checks the text of the file as well, since a parsed value would not show the indentation or
    // that zero is written as "0.0".
    EXPECT_NE(readText(path("results.json")).find("\"frameBadPixels\": [\n                0.0,"), std::string::npos);
}

TEST_F(ProberigDigTest, LimitDecidesWithoutExpectedResults)
{
    struct Case {
        bool withSettings;
        int limit;
        uint32_t broken;
        bool passes;
    };
    // The count must be below the limit, not equal to it: 9 passes with 10, but 10 does not. With
    // a limit of 0 even a chip without faults fails, and a test without settings behaves the same
    // way. In that case the limit field is not used.
    const std::vector<Case> cases = {{true, 10, 9, true}, {true, 10, 10, false}, {true, 0, 0, false},
                                     {false, 0, 0, false}, {true, 1, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.broken));
        breakFirst(c.broken);
        auto test = c.withSettings ? limited(c.limit) : std::make_unique<DigTestTpx3>(device);
        test->start();
        EXPECT_EQ(test->getCountBadPixels(), c.broken);
        EXPECT_EQ(test->getCountGoodPixels(), 65536u - c.broken);
        EXPECT_EQ(test->successful(), c.passes);
        const std::vector<double> values = test->getFrameBadPixelsDataVec();
        EXPECT_EQ(std::count(values.begin(), values.end(), 1.0), c.broken);
        if (c.broken) {
            // Index 97 is the second pixel that breakFirst breaks, so it is marked once more than
            // one is broken.
            EXPECT_EQ(values[97], c.broken > 1 ? 1.0 : 0.0);
        }
    }
}

TEST_F(ProberigDigTest, SettingOfAnotherTypeFailsTheRun)
{
    auto test = std::make_unique<DigTestTpx3>(device);
    auto settings = std::make_unique<dt::ParamMgr>();
    // The name is right but the type is double, where the test reads an int.
    settings->create<double>("maxCountBadPixels", 10.0, "");
    test->setParams(std::move(settings));
    EXPECT_EQ(thrownText([&] { test->start(); }),
              "can not load params: Parameter type mismatch or invalid cast for parameter: maxCountBadPixels");
    // The run stopped while loading its settings, before there was a frame.
    EXPECT_EQ(test->getFrameBadPixels(), nullptr);
    // A list without the setting keeps the working value.
    auto other = std::make_unique<dt::ParamMgr>();
    other->create<int>("unrelated", 1, "");
    test->setParams(std::move(other));
    // No pixel is broken, so a limit of 3 is enough to pass.
    test->setMaxCountBadPixels(3);
    test->start();
    EXPECT_TRUE(test->successful());
    // The list held only "unrelated"; after the run it also holds the working value.
    EXPECT_EQ(test->getParams()->getValue<int>("maxCountBadPixels"), 3);
    EXPECT_TRUE(logged("INFO", "DigTestTpx3::setMaxCountBadPixels 3"));
    test->setParams(nullptr);
    // With no list at all, reading the settings throws instead of keeping the working value.
    EXPECT_EQ(thrownText([&] { test->readParams(); }), "can not load params, because non was given/set");
}

TEST_F(ProberigDigTest, CheckAgainstResultsOfThisAndOtherBadPixelMaps)
{
    // The reference has 2 bad and 65534 good pixels, with the frame marked at 5 and 700.
    breakPixels({5, 700});
    auto reference = limited(10);
    reference->setResultsFilePath(path("check.json"));
    reference->start();
    // Writes the file that each case below loads as its expected results.
    reference->save(false);

    struct Case {
        std::set<uint32_t> broken;
        bool passes;
        bool countsMatch;
        bool frameMatches;
    };
    // Against the reference, {5, 701} has equal counts but a frame that differs at 700 and 701.
    // With {5} the counts are 1 and 65535 instead of 2 and 65534, so all three comparisons fail.
    const std::vector<Case> cases = {
        {{5, 700}, true, true, true},
        // The same number of bad pixels elsewhere: only the frame tells.
        {{5, 701}, false, true, false},
        {{5}, false, false, false},
    };
    for (const Case& c : cases) {
        breakPixels(c.broken);
        auto test = std::make_unique<DigTestTpx3>(device);
        // The path has to be set before loading, and loading has to come before the run that is
        // compared.
        test->setCheckResultsFilePath(path("check.json"));
        test->loadCheckResults();
        test->start();
        EXPECT_EQ(test->successful(), c.passes);
        dt::ParamMgr* output = test->getCheckOutput();
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->paramKeys(), (std::vector<std::string>{"countBadPixels", "countGoodPixels", "frameBadPixels"}));
        EXPECT_EQ(output->getValue<bool>("countBadPixels"), c.countsMatch);
        EXPECT_EQ(output->getValue<bool>("countGoodPixels"), c.countsMatch);
        EXPECT_EQ(output->getValue<bool>("frameBadPixels"), c.frameMatches);
    }
}

TEST_F(ProberigDigTest, ExpectedFrameOfAnotherLengthFailsTheCheck)
{
    // Both counts equal those of a chip without faults, so the three-value frame is the only thing
    // that can fail.
    writeText("check.json", R"({"DIGTEST": {"intervals": {"countBadPixels": 0, "countGoodPixels": 0},
        "results": {"countBadPixels": 0, "countGoodPixels": 65536, "frameBadPixels": [0.0, 0.0, 0.0]},
        "settings": {"maxCountBadPixels": 10}}})");
    auto test = std::make_unique<DigTestTpx3>(device);
    test->setCheckResultsFilePath(path("check.json"));
    test->loadCheckResults();
    test->start();
    EXPECT_FALSE(test->successful());
    EXPECT_TRUE(test->getCheckOutput()->getValue<bool>("countBadPixels"));
    EXPECT_FALSE(test->getCheckOutput()->getValue<bool>("frameBadPixels"));
    // The message gives the measured length first, then the expected one.
    EXPECT_TRUE(logged("WARNING", "AProberig::check - compareVectorNumbers - can not campare vector, becase they are of "
                                  "different size: 65536|3"));
}

TEST_F(ProberigDigTest, DoCheckOffLeavesOutcomeAlone)
{
    // Expects 3 bad pixels while the run finds 0, so a comparison would fail if it were made.
    writeText("check.json", R"({"DIGTEST": {"intervals": {}, "results": {"countBadPixels": 3}, "settings": {}}})");
    auto test = limited(10);
    test->setCheckResultsFilePath(path("check.json"));
    test->loadCheckResults();
    test->setDoCheck(false);
    test->start();
    // Zero bad pixels are below the limit of 10, yet the run does not count as successful: with
    // expected results loaded and the check off, the limit does not decide either.
    EXPECT_FALSE(test->successful());
    EXPECT_EQ(test->getCheckOutput(), nullptr);
    EXPECT_EQ(test->getCountGoodPixels(), 65536u);
    // abort has nothing to stop and changes nothing.
    test->abort();
    EXPECT_EQ(test->getCountGoodPixels(), 65536u);
    EXPECT_NE(test->getResults(), nullptr);
}

TEST_F(ProberigDigTest, FailingDeviceEndsTheRunAndClearsItsOutcome)
{
    auto test = limited(10);
    // Before a run, the pointer getter returns null and logs a warning, while the vector getter
    // below throws.
    EXPECT_EQ(test->getFrameBadPixelsData(nullptr), nullptr);
    EXPECT_TRUE(logged("WARNING",
                       "can not return data of frame with bad pixels, because frame does not exist (test was not run?)"));
    EXPECT_EQ(thrownText([&] { test->getFrameBadPixelsDataVec(); }), "data of bad pixel frame are nulltr or 0 dataSize:0");

    breakPixels({1});
    test->start();
    ASSERT_NE(test->getFrameBadPixels(), nullptr);
    // The id is kept because the next start releases this frame; afterwards the id is all that is
    // left to ask the core about.
    const uint32_t firstFrame = test->getFrameBadPixels()->dataID();
    EXPECT_TRUE(frameRegistered(firstFrame));
    test->start();
    // The frame of the first run was released when the second replaced it.
    EXPECT_FALSE(frameRegistered(firstFrame));
    const uint32_t secondFrame = test->getFrameBadPixels()->dataID();

    // Makes the simulated read of the pixel configuration fail until the failing list is cleared.
    chips->fail("readPixelCfg", -1008, "pixel matrix does not answer");
    const std::string error = thrownText([&] { test->start(); });
    // rfind with position 0 matches only at the start, so this checks the prefix; the rest of the
    // message depends on the device.
    EXPECT_EQ(error.rfind("DigTestTpx3::start - digital test failed (", 0), 0u) << error;
    // The device's own text of the failure.
    EXPECT_NE(error.find("Could not read pixel configuration"), std::string::npos) << error;
    EXPECT_TRUE(logged("ERROR", "throwAndLogRunTime  -  " + error));
    // The earlier runs left counts, a frame and results behind; a failed run must not leave them
    // to be taken for its own.
    EXPECT_EQ(test->getCountGoodPixels(), 0u);
    EXPECT_EQ(test->getCountBadPixels(), 0u);
    EXPECT_EQ(test->getFrameBadPixels(), nullptr);
    EXPECT_EQ(test->getResults(), nullptr);
    EXPECT_FALSE(test->successful());
    // The previous frame is released even though no new one took its place.
    EXPECT_FALSE(frameRegistered(secondFrame));

    // The same test object can run again after a failure, once the chip answers.
    chips->failing.clear();
    test->start();
    EXPECT_TRUE(test->successful());
    const uint32_t lastFrame = test->getFrameBadPixels()->dataID();
    // Destroying the test releases its last frame from the core; the id had to be read before
    // this.
    test.reset();
    EXPECT_FALSE(frameRegistered(lastFrame));
}

// Prepares the folder and the process environment, then runs the tests. The order matters: gDir
// and the home variables must be set before RUN_ALL_TESTS, which starts the core through the
// environment object. GoogleTest owns and deletes that object. The core is also shut down inside
// RUN_ALL_TESTS, so the folder is removed only after the core has finished with it. Removal errors
// go into an ignored error code and leave the test result unchanged.
int main(int argc, char** argv)
{
    char pattern[] = "/tmp/prbcore_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new CoreEnvironment);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
    return result;
}
