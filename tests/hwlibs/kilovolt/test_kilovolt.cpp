// The bias-source library over simulated sources behind the FTDI chip simulator: the bias
// module of the text protocol, the two-output source of the byte-framed protocol and the old
// ASCII source, each with the faults of its link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "filelog.h"
#include "ftdisim.h"
#include "kilovolt.h"
#include "strutils.h"
#include "textinstrument.h"
#include "textproto.h"
#include "biassources.h"
#include "zv/IParam.h"

using namespace HwKilovolt;
using instrsim::TestCore;
using instrsim::TextInstrument;
using instrsim::FramedSource;
using instrsim::OldSource;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---- simulated sources ----

// The bias module: firmware, limits, polarity, sense values and set points as the tests
// leave them; replies end with ")\n\r".
struct BiasModuleModel {
    // Guards the replies and the status: answer() runs on the host's writing thread while a test
    // may be changing them.
    std::mutex mutex;
    // Numbers are 16-bit two's complement in hex, in tenths of a unit, and the last item is the
    // status. FC18 is -1000, so -100 V; 03E8 is 1000, so 100 V; 01C7 is 455, so 45.5 V; FFF6 is
    // -10, so -1.0.
    std::map<std::string, std::string> replies = {{"printFW()", "(00FA;0)"},
                                                  {"getMinMaxV()", "(FC18;03E8;0)"},
                                                  {"printPolarity()", "(NEG;0)"},
                                                  {"getUI(1)", "(01C7;FFF6;0)"}};
    std::string setStatus = "0";
    std::string answer(const std::string& command)
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Echoes the argument with the current status: "setU(455)" has 9 characters, so 3 are
        // taken from position 5 and the reply is "(455;0)".
        if (command.rfind("setU(", 0) == 0)
            return "(" + command.substr(5, command.size() - 6) + ";" + setStatus + ")\n\r";
        auto it = replies.find(command);
        // A command without an entry gives an empty text, for which TextInstrument sends nothing,
        // so the host sees silence instead of an error reply.
        return it == replies.end() ? std::string() : it->second + "\n\r";
    }
};

class KilovoltTest : public ::testing::Test {
protected:
    void SetUp() override { ftdisim::reset(); }
    void TearDown() override
    {
        // The library lets go of its devices while the simulated chips still exist; the simulator
        // is reset after that, so no chip leaks into the next test. lib is null when a test ended
        // before openLib.
        if (lib)
            lib->close();
        lib.reset();
        ftdisim::reset();
    }

    std::shared_ptr<ftdisim::Chip> plugChip(const std::string& description, std::shared_ptr<ftdisim::Handler> handler)
    {
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, description);
        chip->setHandler(handler);
        ftdisim::plug(chip);
        return chip;
    }
    std::shared_ptr<ftdisim::Chip> plugBiasModule(const std::string& description = "BiasModule: 17")
    {
        bias = std::make_shared<TextInstrument>('\n');
        // The lambda keeps a pointer to the fixture, so the handler must not be asked for an
        // answer once the fixture is gone.
        bias->answer = [this](const std::string& c) { return model.answer(c); };
        return plugChip(description, bias);
    }
    // Chips, their faults and the model's start-up replies must be in place before this call,
    // since opening lists the devices and reads their identity. The assertion leaves this function
    // alone, so a test still checks its device pointer afterwards.
    void openLib()
    {
        lib = std::make_unique<HwLib>();
        ASSERT_EQ(lib->open(&core), 0);
    }
    std::vector<zv::IHwDev*> devices()
    {
        zv::PtrList<zv::IHwDev*> list;
        lib->deviceList(&list);
        return list.vect();
    }
    // Gives null both for an index past the list and for a device of another kind, so one null
    // check covers presence and kind. The static_cast relies on each listed device being an
    // IHwDevKilovolt; the dynamic_cast then finds the concrete class.
    template <class T>
    T* device(size_t i = 0)
    {
        auto list = devices();
        if (i >= list.size())
            return nullptr;
        return dynamic_cast<T*>(static_cast<zv::IHwDevKilovolt*>(list[i]));
    }
    // Returns just the commands that f caused. No waiting is needed when f waits for its reply:
    // the instrument records a command before it answers it.
    std::vector<std::string> sentAfter(const std::function<void()>& f)
    {
        bias->clearCommands();
        f();
        return bias->commands();
    }

    // Members are destroyed in reverse order, so the library goes before the instrument, the model
    // and the core it was opened with. Keep lib last and core first.
    TestCore core;
    BiasModuleModel model;
    std::shared_ptr<TextInstrument> bias;
    std::unique_ptr<HwLib> lib;
};

// ---- the text protocol's number form and log entries ----

TEST(KilovoltText, HexToUnsigned)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    // Two, four and eight digits are read; three or ten digits give 0 whatever they hold. Reading
    // stops at the first character that is not a hex digit, so "12zz" gives 0x12 and "zz12" gives
    // 0.
    const Case cases[] = {{"0", 0},         {"00000000", 0},   {"7FFF", 32767},   {"FFFF", 0xFFFF},
                          {"123", 0},       {"123456789A", 0}, {"12zz", 0x12},    {"00fa", 0xFA},
                          {"zz12", 0},      {"", 0},           {"0A", 10},        {"FFFFFFFF", 0xFFFFFFFFu}};
    for (const Case& c : cases)
        EXPECT_EQ(str::hexToUnsigned(c.text), c.value) << c.text;
    // Values from 8000 up are negative: FFFF is 65535 - 65536 = -1 and FC18 is 64536 - 65536 =
    // -1000. A text of the wrong length gives 0 here as well.
    EXPECT_EQ(textproto::signed16("FFFF"), -1);
    EXPECT_EQ(textproto::signed16("FC18"), -1000);
    EXPECT_EQ(textproto::signed16("123"), 0);
}

TEST(KilovoltText, ReplyItems)
{
    using V = std::vector<std::string>;
    // The first line that starts with "(" is the reply, whatever stands before or after it;
    // leading spaces do not count.
    EXPECT_EQ(textproto::replyItems({"(00FA;0)", "\n\r)"}), (V{"00FA", "0"}));
    EXPECT_EQ(textproto::replyItems({"junk)", "  (1;2;0)"}), (V{"1", "2", "0"}));
    // No line starts with "(": the last line, without its first and last character.
    EXPECT_EQ(textproto::replyItems({"x)", "  A;B;0) "}), (V{"B", "0"}));
    EXPECT_EQ(textproto::replyItems({}), V{});
    EXPECT_EQ(textproto::replyItems({")"}), V{});
    // Empty items are dropped, so a reply can come out with fewer items than it has separators.
    // That is why checkItems is given the expected count.
    EXPECT_EQ(textproto::replyItems({"(;;0)"}), V{"0"});
    // The expected count includes the status, which is the last item. A wrong count gives -1, a
    // status other than zero -2.
    EXPECT_EQ(textproto::checkItems({"1", "0"}, 2), 0);
    EXPECT_EQ(textproto::checkItems({"1", "1"}, 2), -2);
    // A status that is no number counts as a refusal, although hexToUnsigned would read "zz" as 0.
    EXPECT_EQ(textproto::checkItems({"1", "zz"}, 2), -2);
    EXPECT_EQ(textproto::checkItems({"0"}, 2), -1);
}

TEST(KilovoltText, LogTextBufferFollowsTheThreshold)
{
    TestCore core;
    FileLog log(core.file("t.log"), true, false, false, true);
    log.logLevel = LL_MSG;
    // An entry below the threshold returns 0 and leaves the file alone. An entry that is written
    // returns the first argument: 7 below, although "100%s" has 5 characters.
    EXPECT_EQ(log.logTextBuffer(7, LL_DBG, "printFW()", "Sent"), 0);
    EXPECT_FALSE(contains(instrsim::readFile(core.file("t.log")), "printFW()"));
    log.logLevel = LL_DBG;
    // The percent sign must reach the file unchanged, which shows that the text is not used as a
    // format string.
    EXPECT_EQ(log.logTextBuffer(7, LL_DBG, "100%s", "Sent"), 7);
    // The log is still open here, so entries must have reached the file by the time logTextBuffer
    // returns.
    const std::string text = instrsim::readFile(core.file("t.log"));
    EXPECT_TRUE(contains(text, "[DBG]: Sent\n"));
    EXPECT_TRUE(contains(text, "[DBG]: 100%s\n"));
    // Without a title the entry is headed "Buffer:".
    EXPECT_EQ(log.logTextBuffer(1, LL_MSG, "x", nullptr), 1);
    EXPECT_TRUE(contains(instrsim::readFile(core.file("t.log")), "[MSG]: Buffer:\n"));
}

// ---- the bias module ----

TEST_F(KilovoltTest, BiasModuleIsFoundAndReadsItsIdentity)
{
    plugBiasModule();
    openLib();
    auto* dev = device<BiasSrcDev>();
    ASSERT_NE(dev, nullptr);
    zv::_DevInfo info{};
    dev->devInfo(&info);
    // The serial comes from the text behind the colon of the chip's description, "BiasModule: 17".
    EXPECT_EQ(info.serial, 17u);
    EXPECT_EQ(info.type, 12u);
    EXPECT_STREQ(info.name, "BiasMod");
    EXPECT_EQ(dev->deviceType(), ZV_DEVTYPE_HVSOURCE);
    EXPECT_EQ(dev->serialText(), "17");
    EXPECT_EQ(dev->firmwareText(), "00FA");
    // The module reports tenths of a volt: FC18 is -1000, so the lower limit is -100 V.
    EXPECT_DOUBLE_EQ(dev->minVoltage(0), -100);
    EXPECT_DOUBLE_EQ(dev->maxVoltage(0), 100);
    EXPECT_EQ(dev->count(), 1u);
    ASSERT_NE(dev->parameters()->get("Firmware"), nullptr);
    EXPECT_STREQ(static_cast<const char*>(dev->parameters()->get("Firmware")->getRaw()), "00FA");
    EXPECT_TRUE(instrsim::fileExists(core.file("kilovolt_biasmod_17.log")));
    // The library's own log names the devices found, while each device keeps a separate log named
    // after its kind and serial.
    EXPECT_TRUE(contains(instrsim::readFile(core.file("kilovolt.log")), "Device: BiasModule: 17"));
    // Start-up asks for the firmware and the limits and nothing else. This check has to come
    // before getPolarity, which sends a command of its own.
    EXPECT_EQ(bias->commands(), (std::vector<std::string>{"printFW()", "getMinMaxV()"}));
    // NEG reads as 0; BiasModuleReplyForms has the other values.
    EXPECT_EQ(dev->getPolarity(), 0);
}

TEST_F(KilovoltTest, BiasModuleSetsAndSensesVoltage)
{
    plugBiasModule();
    openLib();
    auto* dev = device<BiasSrcDev>();
    ASSERT_NE(dev, nullptr);
    // The command carries the size in tenths of a volt without the sign: -45.5 V goes out as 455.
    // The applied value keeps the sign that was asked for.
    EXPECT_EQ(sentAfter([&] { EXPECT_EQ(dev->setVoltage(0u, -45.5), 0); }), std::vector<std::string>{"setU(455)"});
    EXPECT_DOUBLE_EQ(dev->voltage(0), -45.5);
    // A refused request sends nothing and keeps the applied value.
    EXPECT_TRUE(sentAfter([&] { EXPECT_EQ(dev->setVoltage(0u, 150.0), ZV_ERR_INVALID_ARG); }).empty());
    EXPECT_DOUBLE_EQ(dev->voltage(0), -45.5);
    EXPECT_STREQ(dev->lastError(), "Voltage 150 V refused: the source accepts -100 to 100 V");
    EXPECT_TRUE(contains(instrsim::readFile(core.file("kilovolt_biasmod_17.log")),
                         "[ERR]: Voltage 150 V refused: the source accepts -100 to 100 V"));
    // The module has one output, so channel 1 is refused although 10 V lies inside the limits.
    EXPECT_EQ(dev->setVoltage(1u, 10.0), ZV_ERR_INVALID_ARG);
    // The source refuses: the status is not 0.
    model.setStatus = "1";
    // The command was sent and the module answered "(200;1)", so the code is -2, not the
    // invalid-argument code of a set point that is never sent. The applied value changes on status
    // 0.
    EXPECT_EQ(dev->setVoltage(0u, 20.0), -2);
    EXPECT_DOUBLE_EQ(dev->voltage(0), -45.5);
    // The sense value is what the module reports, 01C7 or 455 tenths, and is independent of the
    // applied -45.5 V. The current goes the same way: FFF6 is -10 tenths, so -1.0.
    EXPECT_DOUBLE_EQ(dev->voltageSense(0), 45.5);
    EXPECT_DOUBLE_EQ(dev->currentSense(0), -1.0);
    const std::string log = instrsim::readFile(core.file("kilovolt_biasmod_17.log"));
    EXPECT_TRUE(contains(log, "[DBG]: Sent\n"));
    EXPECT_TRUE(contains(log, "[DBG]: setU(455)\n"));
    EXPECT_TRUE(contains(log, "[DBG]: Received\n"));
}

// Set points at and inside the limits the module reported are sent; beyond them, or not
// finite, they are refused with the value and the limits named, and nothing is sent.
TEST_F(KilovoltTest, BiasModuleRefusesSetPointsBeyondItsLimits)
{
    plugBiasModule();
    openLib();
    auto* dev = device<BiasSrcDev>();
    ASSERT_NE(dev, nullptr);
    const double inf = std::numeric_limits<double>::infinity();
    // NaN compares false with both limits, so a check written as "below the minimum or above the
    // maximum" would let it through. It has to be refused like the infinities.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double volts;
        const char* sent;    // the command for a set point taken
        const char* refused; // the value as the refusal names it
    };
    // Both ends of the range are accepted, and -100 and 100 give the same command because the sign
    // is not sent. The smallest steps outside, -100.1 and 100.01, must be refused without being
    // rounded back into the range.
    const Case cases[] = {
        {-100, "setU(1000)", nullptr}, {100, "setU(1000)", nullptr}, {-45.5, "setU(455)", nullptr},
        {0, "setU(0)", nullptr},       {-100.1, nullptr, "-100.1"},  {100.01, nullptr, "100.01"},
        {1e6, nullptr, "1e+06"},       {-1e6, nullptr, "-1e+06"},    {nan, nullptr, "nan"},
        {inf, nullptr, "inf"},         {-inf, nullptr, "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        // Read before the request, so that a refusal can be compared with the value it must leave
        // alone.
        const double before = dev->voltage(0);
        int rc = 1;
        const std::vector<std::string> sent = sentAfter([&] { rc = dev->setVoltage(0u, c.volts); });
        if (c.sent) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sent, std::vector<std::string>{c.sent});
            EXPECT_DOUBLE_EQ(dev->voltage(0), c.volts);
        } else {
            EXPECT_EQ(rc, ZV_ERR_INVALID_ARG);
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(std::string(dev->lastError()),
                      "Voltage " + std::string(c.refused) + " V refused: the source accepts -100 to 100 V");
            EXPECT_DOUBLE_EQ(dev->voltage(0), before);
        }
    }
}

// A module whose limits could not be read at the start is asked again at the next set point;
// while it does not report them, no set point is sent.
TEST_F(KilovoltTest, BiasModuleWithoutLimitsGetsNoSetPoint)
{
    // Status 1 makes the reply a refusal, so its numbers must not be used even though they look
    // valid. It is set before the chip is plugged, because opening the library already reads the
    // limits.
    model.replies["getMinMaxV()"] = "(FC18;03E8;1)";
    plugBiasModule();
    openLib();
    auto* dev = device<BiasSrcDev>();
    ASSERT_NE(dev, nullptr);
    int rc = 0;
    // One new request for the limits and no setU: with unknown limits even a modest 10 V is held
    // back.
    EXPECT_EQ(sentAfter([&] { rc = dev->setVoltage(0u, 10.0); }), std::vector<std::string>{"getMinMaxV()"});
    EXPECT_EQ(rc, ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(dev->lastError(),
                 "Voltage 10 V refused: the limits of BiasModule: 17 are unknown (it did not report them)");
    EXPECT_DOUBLE_EQ(dev->voltage(0), 0);
    // The module answers now: the limits are read and the set point goes out.
    {
        std::lock_guard<std::mutex> hold(model.mutex);
        // FF9C is -100 and 0064 is 100, so the limits become -10 to 10 V. They differ from the
        // refused reply's 100 V, which shows that the new reply is the one in use.
        model.replies["getMinMaxV()"] = "(FF9C;0064;0)";
    }
    EXPECT_EQ(sentAfter([&] { rc = dev->setVoltage(0u, 10.0); }),
              (std::vector<std::string>{"getMinMaxV()", "setU(100)"}));
    EXPECT_EQ(rc, 0);
    EXPECT_DOUBLE_EQ(dev->maxVoltage(0), 10);
    // Known limits are not asked for again.
    EXPECT_TRUE(sentAfter([&] { rc = dev->setVoltage(0u, 10.5); }).empty());
    EXPECT_EQ(rc, ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(dev->lastError(), "Voltage 10.5 V refused: the source accepts -10 to 10 V");
}

TEST_F(KilovoltTest, BiasModuleReplyForms)
{
    plugBiasModule();
    openLib();
    auto* dev = device<BiasSrcDev>();
    ASSERT_NE(dev, nullptr);
    struct Case {
        const char* reply;
        const char* firmware;
    };
    // A usable reply has two items, text and status. "(00FA;1)" fails on its status and "(1;2;0)"
    // on its count, and both give an empty firmware. The status is compared as a number, so "00"
    // passes, while the firmware stays text, as "V1.2" shows.
    const Case cases[] = {
        {"(00FA;0)", "00FA"},       {"(00FA;1)", ""},       {"  (00FB;0)", "00FB"}, {"ok)\n\r(00FC;0)", "00FC"},
        {"A;B;0", "B"},              {"(1;2;0)", ""},        {"(V1.2;00)", "V1.2"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(model.mutex);
            // The model adds the line end behind this text, so the entries leave it out.
            model.replies["printFW()"] = c.reply;
        }
        EXPECT_EQ(dev->getFirmware(), c.firmware) << c.reply;
    }
    // A reply that comes in two parts is still read whole.
    bias->splitMs = 30;
    {
        std::lock_guard<std::mutex> hold(model.mutex);
        model.replies["printFW()"] = "(00FD;0)";
    }
    // With its line end the reply has 10 characters: "(00FD" comes at once and ";0)" with the line
    // end 30 ms later. A reader that stopped at the first part would miss the status. The split
    // stays on for the polarity replies below.
    EXPECT_EQ(dev->getFirmware(), "00FD");
    {
        std::lock_guard<std::mutex> hold(model.mutex);
        model.replies["printPolarity()"] = "(POS;0)";
    }
    // POS is 1, NEG is 0 and any other word, such as BOTH, is -1.
    EXPECT_EQ(dev->getPolarity(), 1);
    {
        std::lock_guard<std::mutex> hold(model.mutex);
        model.replies["printPolarity()"] = "(BOTH;0)";
    }
    EXPECT_EQ(dev->getPolarity(), -1);
}

TEST_F(KilovoltTest, BiasModuleFaults)
{
    auto chip = plugBiasModule();
    openLib();
    auto* dev = device<BiasSrcDev>();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->setVoltage(0u, 10.0), 0);

    // A lost reply: the sense reads give 0, the set fails and keeps the applied value.
    ftdisim::Faults f;
    // Two lost replies: one for the sense read and one for the set that follows.
    f.dropReplies = 2;
    chip->setFaults(f);
    EXPECT_DOUBLE_EQ(dev->voltageSense(0), 0.0);
    // Without a reply the host cannot know whether the module took the 20 V, so the call fails
    // with -1 and voltage() stays at the last confirmed 10 V.
    EXPECT_EQ(dev->setVoltage(0u, 20.0), -1);
    EXPECT_DOUBLE_EQ(dev->voltage(0), 10);

    // A corrupt reply (the status byte) is a refusal.
    f = {};
    f.corruptOffset = 5; // the status digit of "(300;0)"
    // Turns the character 0 (0x30) into 1 (0x31), so the host reads status 1 and returns -2 as for
    // a real refusal.
    f.corruptMask = 0x01;
    chip->setFaults(f);
    EXPECT_EQ(dev->setVoltage(0u, 30.0), -2);
    EXPECT_DOUBLE_EQ(dev->voltage(0), 10);

    // The limits stay when the read fails.
    chip->setFaults(ftdisim::Faults{});
    {
        std::lock_guard<std::mutex> hold(model.mutex);
        // Two items where a limits reply has three, so the read gives -1 on the count even though
        // the status is 0.
        model.replies["getMinMaxV()"] = "(FC18;0)";
    }
    EXPECT_EQ(dev->readMinMaxVoltage(), -1);
    EXPECT_DOUBLE_EQ(dev->maxVoltage(0), 100);

    // The link is gone: the send fails and is reported.
    ftdisim::unplug(chip);
    // The code is the same -1 as for a lost reply; the error text is what tells a failed send
    // apart.
    EXPECT_EQ(dev->setVoltage(0u, 40.0), -1);
    EXPECT_TRUE(contains(dev->lastError(), "Cannot send command: setU(400)"));
    EXPECT_DOUBLE_EQ(dev->voltage(0), 10);
    EXPECT_DOUBLE_EQ(dev->currentSense(0), 0.0);
}

TEST_F(KilovoltTest, DeviceThatDoesNotOpenIsNotOffered)
{
    auto chip = plugBiasModule("BiasModule: 3");
    ftdisim::Faults f;
    // Must be set before the library opens, since that is when the device is opened.
    f.openError = -3;
    chip->setFaults(f);
    openLib();
    EXPECT_TRUE(devices().empty());
    // The device's log exists although the device is not in the list, so the reason for its
    // absence can be read there.
    EXPECT_TRUE(contains(instrsim::readFile(core.file("kilovolt_biasmod_3.log")), "Cannot open device: BiasModule: 3"));
}

TEST_F(KilovoltTest, ListingChoosesTheDeviceKind)
{
    // The serial text goes into a file name. "../5" must come out as "_._5", with the leading dot
    // and the slash replaced, so that the log stays inside the core's directory.
    plugBiasModule("BiasModule: ../5");
    plugChip("Brennor HV Source: 9", std::make_shared<FramedSource>());
    plugChip("HV source AVR", std::make_shared<OldSource>());
    // No device kind matches this description, so four chips give three devices.
    plugChip("Other thing", std::make_shared<OldSource>());
    openLib();
    auto list = devices();
    ASSERT_EQ(list.size(), 3u);
    // Devices are listed in the order in which the chips were plugged; the indexes below rest on
    // that.
    EXPECT_NE(device<BiasSrcDev>(0), nullptr);
    EXPECT_NE(device<HvDev>(1), nullptr);
    EXPECT_NE(device<HvDevOld>(2), nullptr);
    // The serial text names the log with path characters replaced.
    EXPECT_TRUE(instrsim::fileExists(core.file("kilovolt_biasmod__._5.log")));
    EXPECT_TRUE(instrsim::fileExists(core.file("kilovolt_9.log")));
    // This description carries no serial, and the log is numbered 1.
    EXPECT_TRUE(instrsim::fileExists(core.file("kilovoltold_1.log")));
    EXPECT_STREQ(device<HvDev>(1)->deviceName(), "HV Source");
}

TEST_F(KilovoltTest, ListingFailureLeavesNoDevices)
{
    plugBiasModule();
    // openLib expects open to return 0, so a failed listing is not an error of the library: it
    // leaves an empty list and a line in the log.
    ftdisim::BusFaults bf;
    bf.initError = -1;
    ftdisim::setBusFaults(bf);
    openLib();
    EXPECT_TRUE(devices().empty());
    EXPECT_TRUE(contains(instrsim::readFile(core.file("kilovolt.log")), "Listing FTDI devices failed (-1)"));
}

// ---- the byte-framed source ----

class FramedTest : public KilovoltTest {
protected:
    void SetUp() override
    {
        // The base resets the simulator, which has to happen before the chip is plugged.
        KilovoltTest::SetUp();
        source = std::make_shared<FramedSource>();
        chip = plugChip("Brennor HV Source: 9", source);
        openLib();
        dev = device<HvDev>();
        ASSERT_NE(dev, nullptr);
        // Throws away the frames of the start-up queries, so that a test sees just the frames it
        // causes itself.
        source->taken();
    }
    // f gets the command code and the finished reply and returns the bytes to send instead; an
    // empty vector means silence, and a null function ends the tampering. The lock is needed
    // because the source uses the function while it answers.
    void tamper(std::function<std::vector<uint8_t>(uint8_t, std::vector<uint8_t>)> f)
    {
        std::lock_guard<std::mutex> hold(source->mutex);
        source->tamper = std::move(f);
    }
    std::shared_ptr<FramedSource> source;
    std::shared_ptr<ftdisim::Chip> chip;
    // Not owned here: the device belongs to lib, so the pointer must not be used after TearDown.
    HvDev* dev = nullptr;
};

TEST_F(FramedTest, StartUpReadsFirmwareCountAndRanges)
{
    EXPECT_EQ(dev->firmwareText(), "HV 2.1");
    EXPECT_EQ(dev->count(), 2u);
    EXPECT_DOUBLE_EQ(dev->minVoltage(0), -500);
    EXPECT_DOUBLE_EQ(dev->maxVoltage(0), 0);
    EXPECT_DOUBLE_EQ(dev->minVoltage(1), 0);
    // The source has two outputs; an index past them still gives 500, the limit of output 1.
    EXPECT_DOUBLE_EQ(dev->maxVoltage(7), 500);
    zv::IParamMgr* p = dev->parameters();
    ASSERT_EQ(p->count(), 12u);
    EXPECT_EQ(p->get("SourceCount")->getI16(), 2);
    // Parameter names count outputs from 1 and the device's methods from 0, so MaxVoltage2 belongs
    // to output 1.
    EXPECT_EQ(p->get("MaxVoltage2")->getI32(), 500);
    EXPECT_EQ(p->get("MinVoltage1")->getI32(), -500);
    EXPECT_TRUE(contains(instrsim::readFile(core.file("kilovolt_9.log")), "Firmware is: HV 2.1"));
}

TEST_F(FramedTest, SetVoltageFrameAndReply)
{
    chip->clearWritten();
    EXPECT_EQ(dev->setVoltage(1u, 120.0), 0);
    // Start byte, command code 05, output, then whole volts as 16 bits with the high byte first:
    // 120 is 0x0078. Unlike the bias module, this source does not take tenths.
    EXPECT_EQ(chip->written(), (std::vector<uint8_t>{0x55, 0x05, 0x01, 0x00, 0x78}));
    EXPECT_DOUBLE_EQ(dev->voltage(1), 120);
    EXPECT_EQ(source->volts[1], 120);
    // Outside the output's limits: refused before anything is sent.
    chip->clearWritten();
    EXPECT_EQ(dev->setVoltage(1u, 501.0), ZV_ERR_INVALID_ARG);
    // There is no output 2, so it is refused although 1 V would suit output 1.
    EXPECT_EQ(dev->setVoltage(2u, 1.0), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(chip->written().empty());
    EXPECT_DOUBLE_EQ(dev->voltage(1), 120);
    EXPECT_EQ(dev->setVoltage(0u, -250.0), 0);
    EXPECT_EQ(source->volts[0], -250);
    EXPECT_DOUBLE_EQ(dev->voltageSense(0), -250);
    // The source reports 2500 for this output and currentSense divides by 1000. readVoltageCurrent
    // and the CurrentSense parameters give the undivided number.
    EXPECT_DOUBLE_EQ(dev->currentSense(1), 2.5);
    // An output the source does not have is not asked for.
    source->taken();
    EXPECT_DOUBLE_EQ(dev->voltageSense(2), 0.0);
    EXPECT_TRUE(source->taken().empty());
}

// Each output's set points are checked against the limits the source reported for it (output
// 0 from -500 to 0 V, output 1 from 0 to 500 V): refused ones send nothing.
TEST_F(FramedTest, SetPointsBeyondAnOutputsLimitsAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint32_t channel;
        double volts;
        const char* refused; // the refusal's text; nullptr: taken
    };
    // 40000 does not fit into 16 signed bits and would turn into -25536, so the limits must be
    // checked before the value is converted. The fraction counts as well: 500.01 is refused
    // although its whole part is 500.
    const Case cases[] = {
        {0, -500, nullptr},
        {0, 0, nullptr},
        {0, -250.5, nullptr},
        {1, 500, nullptr},
        {1, 0, nullptr},
        {0, 0.5, "Voltage 0.5 V refused: the source accepts -500 to 0 V"},
        {0, -501, "Voltage -501 V refused: the source accepts -500 to 0 V"},
        {0, -1e6, "Voltage -1e+06 V refused: the source accepts -500 to 0 V"},
        {1, 500.01, "Voltage 500.01 V refused: the source accepts 0 to 500 V"},
        {1, -1, "Voltage -1 V refused: the source accepts 0 to 500 V"},
        {1, 40000, "Voltage 40000 V refused: the source accepts 0 to 500 V"},
        {0, nan, "Voltage nan V refused: the source accepts -500 to 0 V"},
        {1, inf, "Voltage inf V refused: the source accepts 0 to 500 V"},
        {0, -inf, "Voltage -inf V refused: the source accepts -500 to 0 V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + ": " + std::to_string(c.volts));
        const double before = dev->voltage(c.channel);
        const int16_t applied = source->volts[c.channel];
        chip->clearWritten();
        const int rc = dev->setVoltage(c.channel, c.volts);
        if (!c.refused) {
            // The fraction is cut off towards zero and the sign is sent as two's complement:
            // -250.5 becomes -250, which is 0xFF06, so the bytes are FF and 06. voltage() still
            // gives the -250.5 asked for.
            const auto whole = uint16_t(int16_t(c.volts));
            EXPECT_EQ(rc, 0) << dev->lastError();
            EXPECT_EQ(chip->written(), (std::vector<uint8_t>{0x55, 0x05, uint8_t(c.channel), uint8_t(whole >> 8),
                                                             uint8_t(whole & 0xFF)}));
            EXPECT_EQ(source->volts[c.channel], int16_t(c.volts));
            EXPECT_DOUBLE_EQ(dev->voltage(c.channel), c.volts);
        } else {
            EXPECT_EQ(rc, ZV_ERR_INVALID_ARG);
            EXPECT_STREQ(dev->lastError(), c.refused);
            EXPECT_TRUE(chip->written().empty());
            // Checks the source itself as well as the bytes, so a voltage that got there by
            // another way would show.
            EXPECT_EQ(source->volts[c.channel], applied);
            EXPECT_DOUBLE_EQ(dev->voltage(c.channel), before);
        }
    }
}

TEST_F(FramedTest, RangesAreSwappedWhenReversed)
{
    // The range is changed after start-up, and getRanges must ask the source again to see it. A
    // minimum of 1000 and a maximum of 0 come back as 0 to 1000; the third value is passed on
    // unchanged.
    source->rangeMin[0] = 1000;
    source->rangeMax[0] = 0;
    int32_t lo = 0, hi = 0;
    uint32_t third = 0;
    ASSERT_EQ(dev->getRanges(0, &lo, &hi, &third), 0);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1000);
    EXPECT_EQ(third, 0xCAFEu);
}

TEST_F(FramedTest, ReplyFaults)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(uint8_t, std::vector<uint8_t>)> change;
        int code;
        const char* message;
    };
    // A full reply here has 9 bytes: the code, six data bytes, the error code and the end byte
    // 0x0A. Cut to 7 it lacks the last two (-3), cut to 4 it has three data bytes (-2). A wrong
    // end byte gives -4 even with error code 0, and a wrong first byte gives -5.
    const Case cases[] = {
        {"wrong code", [](uint8_t, std::vector<uint8_t> r) { r[0] = 0x03; return r; }, -5,
         "Instead of response 06 (ReadVoltCurr) received 03 (SourcesCount)"},
        {"unknown code", [](uint8_t, std::vector<uint8_t> r) { r[0] = 0x07; return r; }, -5,
         "Instead of response 06 (ReadVoltCurr) received 07 (Unknown)"},
        {"error code", [](uint8_t, std::vector<uint8_t> r) { r[r.size() - 2] = 3; return r; }, -4,
         "Command failed (error code: 3)"},
        {"bad end byte", [](uint8_t, std::vector<uint8_t> r) { r.back() = 0x0D; return r; }, -4,
         "Command failed (error code: 0)"},
        {"no termination", [](uint8_t, std::vector<uint8_t> r) { r.resize(7); return r; }, -3,
         "Missing termination of command"},
        {"short data", [](uint8_t, std::vector<uint8_t> r) { r.resize(4); return r; }, -2,
         "Received data too short (3 < 6)."},
        {"silence", [](uint8_t, std::vector<uint8_t>) { return std::vector<uint8_t>{}; }, -1,
         "Could not receive command"},
    };
    for (const Case& c : cases) {
        tamper(c.change);
        int16_t volts = 0;
        uint32_t current = 0;
        EXPECT_EQ(dev->readVoltageCurrent(0, &volts, &current), c.code) << c.name;
        // These messages are kept by the command layer, reached through commands(), not by the
        // device's own lastError.
        EXPECT_TRUE(contains(dev->commands()->lastError(), c.message)) << c.name << ": " << dev->commands()->lastError();
        // The same fault once more through voltageSense, which has no return code and gives 0 on
        // failure.
        EXPECT_DOUBLE_EQ(dev->voltageSense(0), 0.0) << c.name;
        tamper(nullptr);
        // Drops bytes that a broken reply left in the chip, so that each case starts with an empty
        // input.
        chip->clearReplies();
    }
    // The unknown code is named in the debug line too.
    EXPECT_TRUE(contains(instrsim::readFile(core.file("kilovolt_9.log")), "CMD 07 (Unknown) <<<"));
}

TEST_F(FramedTest, FailedSetKeepsTheAppliedVoltage)
{
    ASSERT_EQ(dev->setVoltage(1u, 100.0), 0);
    // A reply to SetVoltage carries no data, so byte 1 is the error code; 9 makes the command fail
    // with -4.
    tamper([](uint8_t, std::vector<uint8_t> r) { r[1] = 9; return r; });
    EXPECT_EQ(dev->setVoltage(1u, 200.0), -4);
    EXPECT_DOUBLE_EQ(dev->voltage(1), 100);
    tamper(nullptr);
    ftdisim::Faults f;
    f.writeError = -666;
    // A count of -1 keeps the writes failing until other faults are set.
    f.writeErrorCount = -1;
    chip->setFaults(f);
    // The write's own error comes back unchanged, outside the small codes used for faulty replies.
    EXPECT_EQ(dev->setVoltage(1u, 300.0), -666);
    EXPECT_DOUBLE_EQ(dev->voltage(1), 100);
    EXPECT_TRUE(contains(dev->commands()->lastError(), "Sending command 05 (SetVoltage) failed. Error: -666"));
}

TEST_F(FramedTest, ParametersReachTheSource)
{
    zv::IParamMgr* p = dev->parameters();
    // Changed in the source behind the host's back, so the parameter can show 333 only by asking
    // the source.
    source->volts[1] = 333;
    EXPECT_EQ(p->get("VoltageSense2")->getI32(), 333);
    EXPECT_EQ(p->get("CurrentSense1")->getI32(), 1500);
    // Writing the parameter sends the voltage at once. The result is 0 when the source took it, so
    // the parameter and the output stay in step.
    EXPECT_EQ(p->get("Voltage2")->setI16(77), 0);
    EXPECT_EQ(source->volts[1], 77);
    // Out of range: refused, the parameter keeps its value.
    EXPECT_NE(p->get("Voltage2")->setI16(900), 0);
    EXPECT_STREQ(dev->lastError(), "Voltage 900 V refused: the source accepts 0 to 500 V");
    EXPECT_EQ(p->get("Voltage2")->getI16(), 77);
    EXPECT_EQ(source->volts[1], 77);
}

// One stray byte behind a reply costs nothing: the next request starts from an empty input,
// so every later set and sense still works.
TEST_F(FramedTest, StrayByteDoesNotPutTheLinkOutOfStep)
{
    // 0x0A looks like an end byte, and 05 00 like the start of a good SetVoltage reply. Read as
    // part of the next reply, either would shift the replies that follow.
    const std::vector<std::vector<uint8_t>> strays = {{0x0A}, {0x05, 0x00}, {0x0A, 0x0A, 0x0A}};
    int16_t volts = 100;
    for (const auto& stray : strays) {
        {
            std::lock_guard<std::mutex> hold(source->mutex);
            source->strayAfterNext = stray;
        }
        EXPECT_EQ(dev->setVoltage(1u, double(volts)), 0);
        // Each set uses a new voltage, so a sense value that lags one reply behind is noticed.
        // Three rounds of three steps go from 100 to 109 V, well inside the 500 V limit.
        for (int i = 0; i < 3; ++i) {
            ++volts;
            EXPECT_EQ(dev->setVoltage(1u, double(volts)), 0) << stray.size() << " stray bytes, step " << i;
            EXPECT_DOUBLE_EQ(dev->voltageSense(1), volts) << stray.size() << " stray bytes, step " << i;
            EXPECT_DOUBLE_EQ(dev->currentSense(0), 1.5);
        }
    }
    EXPECT_EQ(source->volts[1], volts);
}

// The rest of a failed reply that comes after the host gave up on it is not read as the
// next reply.
TEST_F(FramedTest, LateRestOfAFailedReplyIsDropped)
{
    tamper([](uint8_t, std::vector<uint8_t> r) {
        r.resize(3); // the code and two of the six data bytes now, the rest much later
        return r;
    });
    {
        std::lock_guard<std::mutex> hold(source->mutex);
        // The missing end of the cut reply: four data bytes, error code 0 and the end byte. 0x05DC
        // is 1500, the current of output 0.
        source->strayAfterNext = {0x00, 0x00, 0x05, 0xDC, 0x00, 0x0A};
        source->strayDelay = 300;
    }
    int16_t v = 0;
    uint32_t a = 0;
    // Two data bytes instead of six give -2. The host gives up before the 300 ms are over, so the
    // rest arrives when nobody waits for it.
    EXPECT_EQ(dev->readVoltageCurrent(0, &v, &a), -2);
    tamper(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the rest has come by now
    for (int i = 0; i < 3; ++i) {
        // Asks for output 1, whose current is 2500. The late bytes belong to output 0 with 1500,
        // so mixing the two up would show in the value.
        EXPECT_EQ(dev->readVoltageCurrent(1, &v, &a), 0) << i;
        EXPECT_EQ(a, 2500u);
    }
}

// A sense read that fails is no measurement: the parameter keeps its last value (0 before
// any read succeeded) instead of showing the failure's code.
TEST_F(FramedTest, FailedSenseReadKeepsTheStoredValue)
{
    zv::IParamMgr* p = dev->parameters();
    source->volts[1] = 333;
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(uint8_t, std::vector<uint8_t>)> change;
        int writeError;
    };
    const Case cases[] = {
        {"error code", [](uint8_t, std::vector<uint8_t> r) { r[r.size() - 2] = 3; return r; }, 0},
        {"wrong code", [](uint8_t, std::vector<uint8_t> r) { r[0] = 0x03; return r; }, 0},
        {"silence", [](uint8_t, std::vector<uint8_t>) { return std::vector<uint8_t>{}; }, 0},
        {"failed send", nullptr, -666},
    };
    // Puts both kinds of fault in place on each call, so a case without a send error also clears
    // the one before it.
    auto fail = [&](const Case& c) {
        tamper(c.change);
        ftdisim::Faults f;
        f.writeError = c.writeError;
        f.writeErrorCount = c.writeError ? -1 : 0;
        chip->setFaults(f);
    };
    auto heal = [&] {
        tamper(nullptr);
        chip->setFaults(ftdisim::Faults{});
        // Has to follow the end of the faults: what a spoiled reply left behind would otherwise
        // meet the next read.
        chip->clearReplies();
    };
    // Before any read succeeded.
    fail(cases[0]);
    // 0 is the value before any measurement; the failure's code, -4 in this case, must not appear
    // in its place.
    EXPECT_EQ(p->get("VoltageSense2")->getI32(), 0);
    EXPECT_EQ(p->get("CurrentSense1")->getI32(), 0);
    heal();
    EXPECT_EQ(p->get("VoltageSense2")->getI32(), 333);
    EXPECT_EQ(p->get("CurrentSense1")->getI32(), 1500);
    for (const Case& c : cases) {
        fail(c);
        EXPECT_EQ(p->get("VoltageSense2")->getI32(), 333) << c.name;
        EXPECT_EQ(p->get("CurrentSense1")->getI32(), 1500) << c.name;
        // The current was read last, so the error names CurrentSense1 and not VoltageSense2.
        EXPECT_TRUE(contains(dev->lastError(), "Cannot read CurrentSense1")) << c.name << ": " << dev->lastError();
        heal();
    }
    // A new value shows that the parameter reads the source again and does not merely repeat the
    // stored 333.
    source->volts[1] = 334;
    EXPECT_EQ(p->get("VoltageSense2")->getI32(), 334);
}

// A source that did not report an output's limits at the start is asked again at the next
// set point of that output; while it does not report them, no voltage is sent.
TEST_F(KilovoltTest, FramedSourceWithoutLimitsGetsNoSetPoint)
{
    auto source = std::make_shared<FramedSource>();
    // The range query of output 1 fails (the source reports error 3).
    source->tamper = [](uint8_t code, std::vector<uint8_t> r) {
        if (code == 0x04 && r[3] == 0x01) // the maximum's high byte: 500 is 0x01F4
            r[r.size() - 2] = 3;
        return r;
    };
    auto chip = plugChip("Brennor HV Source: 9", source);
    openLib();
    auto* dev = device<HvDev>();
    ASSERT_NE(dev, nullptr);
    source->taken();
    EXPECT_EQ(dev->setVoltage(0u, -100.0), 0);
    // The limits of output 0 were read at the start, so a single frame goes out: the set itself,
    // with no new range query.
    EXPECT_EQ(source->taken().size(), 1u);
    EXPECT_EQ(dev->setVoltage(1u, 100.0), ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(dev->lastError(),
                 "Voltage 100 V refused: the limits of Brennor HV Source: 9 are unknown (it did not report them)");
    // Just the range query for output 1 (code 04) was sent, and no SetVoltage frame (code 05).
    EXPECT_EQ(source->taken(), (std::vector<std::vector<uint8_t>>{{0x55, 0x04, 0x01}}));
    EXPECT_EQ(source->volts[1], 0);
    EXPECT_DOUBLE_EQ(dev->voltage(1), 0);
    // The parameter path is refused the same way.
    EXPECT_NE(dev->parameters()->get("Voltage2")->setI16(50), 0);
    // The parameter's write asks for the limits once more: a failed query is not remembered as an
    // answer.
    EXPECT_EQ(source->taken(), (std::vector<std::vector<uint8_t>>{{0x55, 0x04, 0x01}}));
    // The source answers now: the limits are read and the voltage goes out.
    {
        std::lock_guard<std::mutex> hold(source->mutex);
        source->tamper = nullptr;
    }
    EXPECT_EQ(dev->setVoltage(1u, 100.0), 0);
    // The order matters: the limits come first, then the set with 0x0064, which is 100 V.
    EXPECT_EQ(source->taken(),
              (std::vector<std::vector<uint8_t>>{{0x55, 0x04, 0x01}, {0x55, 0x05, 0x01, 0x00, 0x64}}));
    EXPECT_EQ(source->volts[1], 100);
    EXPECT_DOUBLE_EQ(dev->maxVoltage(1), 500);
}

// ---- the old source ----

class OldTest : public KilovoltTest {
protected:
    void SetUp() override
    {
        KilovoltTest::SetUp();
        source = std::make_shared<OldSource>();
        chip = plugChip("HV source AVR", source);
        openLib();
        dev = device<HvDevOld>();
        ASSERT_NE(dev, nullptr);
    }
    std::shared_ptr<OldSource> source;
    std::shared_ptr<ftdisim::Chip> chip;
    HvDevOld* dev = nullptr;
};

TEST_F(OldTest, SetsOutputsInItsOwnForm)
{
    EXPECT_EQ(chip->settings().baudRate, 9600);
    // Opening sets the chip's speed but sends no command, so this source's limits are fixed in the
    // library and not asked for.
    EXPECT_TRUE(source->taken().empty());
    EXPECT_EQ(dev->setVoltage(0u, 1001.0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->setVoltage(0u, 1000.0), 0);
    EXPECT_EQ(dev->setVoltage(0u, 250.0), 0);
    EXPECT_EQ(dev->setVoltage(1u, -1000.0), 0);
    EXPECT_EQ(dev->setVoltage(1u, 1.0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->setVoltage(2u, 0.0), ZV_ERR_INVALID_ARG);
    // The 8-bit channel with a whole number picks the overload for whole volts, which must refuse
    // a missing output just as the other one does.
    EXPECT_EQ(dev->setVoltage(uint8_t(2), 0), ZV_ERR_INVALID_ARG);
    // The command is four steps per volt followed by the output's letter, without a sign: 1000 V
    // is 4000a, 250 V is 1000a, and -1000 V on output 1 is 4000b. None of the refused calls left a
    // command.
    EXPECT_EQ(source->taken(), (std::vector<std::string>{"4000a", "1000a", "4000b"}));
    EXPECT_DOUBLE_EQ(dev->voltage(0), 250);
    EXPECT_DOUBLE_EQ(dev->voltage(1), -1000);
    EXPECT_EQ(dev->count(), 2u);
    EXPECT_DOUBLE_EQ(dev->minVoltage(1), -1000);
    EXPECT_DOUBLE_EQ(dev->maxVoltage(0), 1000);
}

// The old source's fixed ranges (output 0 from 0 to 1000 V, output 1 from -1000 to 0 V)
// hold for both ways in: refused set points send nothing.
TEST_F(OldTest, SetPointsBeyondTheFixedRangesAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint32_t channel;
        double volts;
        const char* result; // the command sent, or the refusal's text
        bool taken;
    };
    // Fractions are cut before scaling: 500.5 V gives 500 * 4 = 2000, not 2002, while voltage()
    // keeps 500.5. The limits see the full value, so 1000.5 and -0.5 are refused although their
    // whole parts would fit.
    const Case cases[] = {
        {0, 0, "0a", true},
        {0, 1000, "4000a", true},
        {0, 500.5, "2000a", true},
        {1, -1000, "4000b", true},
        {1, 0, "0b", true},
        {0, -0.5, "Voltage -0.5 V refused: the source accepts 0 to 1000 V", false},
        {0, 1000.5, "Voltage 1000.5 V refused: the source accepts 0 to 1000 V", false},
        {0, 1e12, "Voltage 1e+12 V refused: the source accepts 0 to 1000 V", false},
        {1, 0.1, "Voltage 0.1 V refused: the source accepts -1000 to 0 V", false},
        {1, -1001, "Voltage -1001 V refused: the source accepts -1000 to 0 V", false},
        {0, nan, "Voltage nan V refused: the source accepts 0 to 1000 V", false},
        {1, -inf, "Voltage -inf V refused: the source accepts -1000 to 0 V", false},
        {1, inf, "Voltage inf V refused: the source accepts -1000 to 0 V", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + ": " + std::to_string(c.volts));
        const double before = dev->voltage(c.channel);
        const int rc = dev->setVoltage(c.channel, c.volts);
        if (c.taken) {
            EXPECT_EQ(rc, 0) << dev->lastError();
            EXPECT_EQ(source->taken(), std::vector<std::string>{c.result});
            EXPECT_DOUBLE_EQ(dev->voltage(c.channel), c.volts);
        } else {
            EXPECT_EQ(rc, ZV_ERR_INVALID_ARG);
            EXPECT_STREQ(dev->lastError(), c.result);
            EXPECT_TRUE(source->taken().empty());
            EXPECT_DOUBLE_EQ(dev->voltage(c.channel), before);
        }
    }
    // Whole volts (the parameters' way in) are checked the same.
    EXPECT_EQ(dev->setVoltage(uint8_t(0), 5000), ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(dev->lastError(), "Voltage 5000 V refused: the source accepts 0 to 1000 V");
    EXPECT_NE(dev->parameters()->get("Voltage2")->setI16(20), 0);
    EXPECT_STREQ(dev->lastError(), "Voltage 20 V refused: the source accepts -1000 to 0 V");
    EXPECT_TRUE(source->taken().empty());
}

TEST_F(OldTest, ReadsTheReadoutLine)
{
    EXPECT_DOUBLE_EQ(dev->voltageSense(0), 125);
    EXPECT_DOUBLE_EQ(dev->voltageSense(1), -20);
    EXPECT_DOUBLE_EQ(dev->currentSense(0), 0);
    EXPECT_EQ(dev->parameters()->get("VoltageSense2")->getI32(), -20);
    // A readout is ten hex fields separated by tabs and closed by a line end. A complete line with
    // a missing or unreadable field gives -2; a line whose end never comes gives -1.
    const std::pair<const char*, int> lines[] = {
        {"0\t1\t2\t3\t1F40\tFA00\t6\t7\t8\n", -2}, // nine fields
        {"0\t1\t2\t3\tzz\tFA00\t6\t7\t8\t9\n", -2},
        {"", -1},                                   // no line at all
        {"0\t1\t2\t3\t1F40", -1},                   // no line end
    };
    for (const auto& [line, code] : lines) {
        {
            std::lock_guard<std::mutex> hold(source->mutex);
            source->line = line;
        }
        // Starting values that no reading here gives, so the check below can tell that a failed
        // read leaves the caller's variables alone.
        int32_t volts = 5, current = 5;
        EXPECT_EQ(dev->readVoltageCurrent(0, &volts, &current), code) << line;
        EXPECT_EQ(volts, 5) << line;
        EXPECT_DOUBLE_EQ(dev->voltageSense(0), 0) << line;
        // The parameter keeps the last value measured.
        EXPECT_EQ(dev->parameters()->get("VoltageSense2")->getI32(), -20) << line;
    }
    uint32_t fields[10];
    // The parser needs no device, and a carriage return behind the tenth field does no harm. All
    // other fields are 0 here, so both voltages come from 1F40 and FA00.
    ASSERT_TRUE(HvDevOld::parseReadout("0\t0\t0\t0\t1F40\tFA00\t0\t0\t0\t0\r", fields));
    EXPECT_EQ(HvDevOld::outputVolts(fields, 0), 125);
    EXPECT_EQ(HvDevOld::outputVolts(fields, 1), -20);
}

TEST_F(OldTest, FailedSendIsReported)
{
    ftdisim::Faults f;
    f.writeError = -7;
    f.writeErrorCount = -1;
    chip->setFaults(f);
    EXPECT_EQ(dev->setVoltage(0u, 100.0), -7);
    // No voltage was ever taken, so the applied value is still the initial 0.
    EXPECT_DOUBLE_EQ(dev->voltage(0), 0);
    int32_t volts = 0, current = 0;
    EXPECT_EQ(dev->readVoltageCurrent(0, &volts, &current), -7);
    // The readout was the last request, so its command, o, is the one named here and not the
    // earlier set.
    EXPECT_TRUE(contains(dev->lastError(), "Cannot send command: o"));
}

} // namespace
