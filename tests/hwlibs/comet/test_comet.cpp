// The COMET library over simulated sources behind the FTDI chip simulator: listing by the
// converter's description, the link's STX and ETX, the commands and their events, refresh,
// failed sends, controllers that never stop talking and set points out of range.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "comet.h"
#include "ftdisim.h"
#include "textinstrument.h"

using namespace HwComet;
using instrsim::EventLog;
using instrsim::TestCore;
using instrsim::TextInstrument;

namespace {

// Drives the COMET library from open to close against text instruments that sit behind simulated
// FTDI chips and answer each command with an OK line. A test plugs its chips, sets any fault, and
// only then opens the library, because the listing is made during the open. Commands then run from
// the device through the chip to the instrument, and the test compares what arrived there with the
// stored set points, the events and the log. A failed or refused command must leave set points and
// events as they were.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The library is closed and destroyed in TearDown before the simulator is reset, so its devices
// can still reach their chips while they close. The instruments are kept in plugging order, so
// sims[0] belongs to the first chip plugged.
class CometTest : public ::testing::Test {
protected:
    void SetUp() override { ftdisim::reset(); }
    void TearDown() override
    {
        if (lib)
            lib->close();
        lib.reset();
        ftdisim::reset();
    }
    std::shared_ptr<ftdisim::Chip> plug(const std::string& description)
    {
        // The instrument cuts its input into commands at each carriage return. An empty command
        // gets no answer; any other is echoed after "OK ".
        auto sim = std::make_shared<TextInstrument>('\r');
        sim->answer = [](const std::string& c) { return c.empty() ? std::string() : "OK " + c + "\r"; };
        sims.push_back(sim);
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, description);
        chip->setHandler(sim);
        ftdisim::plug(chip);
        return chip;
    }
    void openLib()
    {
        lib = std::make_unique<HwLib>();
        // The callback captures nothing and gets the fixture through the user pointer. The event's
        // long value is the address of the device concerned. It is set before the open, so an
        // event raised during the open would be recorded too.
        lib->setLibEventFunc(
            [](uint32_t e, long v, void* u) {
                static_cast<CometTest*>(u)->libEvents.emplace_back(int(e), reinterpret_cast<zv::IHwDev*>(v));
            },
            this);
        // A failed assertion here leaves only this helper, not the calling test, which is why the
        // tests check the device or the list again.
        ASSERT_EQ(lib->open(&core), 0);
    }
    std::vector<zv::IHwDev*> devices()
    {
        zv::PtrList<zv::IHwDev*> list;
        lib->deviceList(&list);
        return list.vect();
    }
    CometDev* device(size_t i = 0)
    {
        auto list = devices();
        // An index past the end gives null. The casts are unchecked and rely on the library
        // listing nothing but CometDev objects.
        return i < list.size() ? static_cast<CometDev*>(static_cast<zv::IHwDevXray*>(list[i])) : nullptr;
    }
    std::string log() { return instrsim::readFile(core.file("comet.log")); }

    TestCore core;
    std::vector<std::shared_ptr<TextInstrument>> sims;
    std::unique_ptr<HwLib> lib;
    std::vector<std::pair<int, zv::IHwDev*>> libEvents;
};

TEST_F(CometTest, ListingTakesTheConverters)
{
    auto chip = plug("USB Serial Converter A");
    plug("USB Serial Converter B");
    plug("USB Serial Conv");
    plug("Brennor HV Source: 1");
    openLib();
    // Two of the four descriptions are full converter names, yet one device is expected from the
    // open: the one on the chip plugged first, whose settings and bytes are checked below.
    ASSERT_EQ(devices().size(), 1u);
    CometDev* dev = device();
    EXPECT_STREQ(dev->deviceName(), "Comet");
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_EQ(info.type, 9u);
    EXPECT_EQ(info.serial, 0u);
    EXPECT_EQ(chip->settings().baudRate, 9600);
    // Opening sends a lone STX, 0x02, with no carriage return after it.
    EXPECT_EQ(chip->written(), std::vector<uint8_t>{0x02});
    const std::string text = log();
    EXPECT_TRUE(contains(text, "Xray Tube Found: USB Serial Converter A"));
    // The line end in the searched text matters: without it "USB Serial Conv" would also match the
    // lines of the longer converter names, and the negative check below would fail.
    EXPECT_TRUE(contains(text, "FTDI Device: USB Serial Conv\n"));
    EXPECT_FALSE(contains(text, "Xray Tube Found: USB Serial Conv\n"));
    EXPECT_DOUBLE_EQ(dev->maxVoltage(), 120);
    EXPECT_DOUBLE_EQ(dev->maxCurrent(), 10500);
}

TEST_F(CometTest, CommandsAndEvents)
{
    auto chip = plug("USB Serial Converter A");
    openLib();
    CometDev* dev = device();
    ASSERT_NE(dev, nullptr);
    EventLog events;
    dev->setEventFunc(&EventLog::callback, &events);
    chip->clearWritten();
    EXPECT_EQ(dev->setVoltage(50.0), 0);
    const std::vector<uint8_t> written = chip->written();
    // Voltage goes out in tenths of a kV, so 50.0 becomes U500.
    EXPECT_EQ(std::string(written.begin(), written.end()), "U500\r");
    EXPECT_EQ(dev->setCurrent(1234), 0);
    EXPECT_EQ(dev->setVoltage(120.0), 0); // the reported maximum itself is taken
    EXPECT_EQ(dev->turnXrayOn(), 0);
    // A successful ON command does not by itself make the device report X-rays as on.
    EXPECT_FALSE(dev->isXrayOn());
    EXPECT_EQ(dev->turnXrayOff(), 0);
    EXPECT_DOUBLE_EQ(dev->voltage(), 120);
    EXPECT_DOUBLE_EQ(dev->current(), 1234);
    // The STX from the open had no carriage return, so the instrument joins it to the first
    // command; clearing the chip's record does not remove it there. Current is sent in units of 10
    // uA: 1234 becomes I123 and loses its last digit, while the stored value above stays 1234.
    EXPECT_EQ(sims[0]->commands(), (std::vector<std::string>{"\x02U500", "I123", "U1200", "ON", "OFF"}));
    const std::vector<std::pair<int, std::string>> expected = {{4, "U"}, {5, "I"}, {4, "U"}, {2, "ON"}, {0, "OFF"}};
    EXPECT_EQ(events.events(), expected);
    EXPECT_TRUE(contains(log(), "[DBG]: OK U1200\n"));
    chip->clearWritten();
    EXPECT_EQ(dev->closeDevice(), 0);
    // Closing sends ETX, 0x03, as the counterpart of the STX, and then releases the chip.
    EXPECT_EQ(chip->written(), std::vector<uint8_t>{0x03});
    EXPECT_FALSE(chip->isOpen());
}

TEST_F(CometTest, FailedSendChangesNothing)
{
    auto chip = plug("USB Serial Converter A");
    openLib();
    CometDev* dev = device();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->setVoltage(40.0), 0);
    EventLog events;
    // The callback is attached after the first set point, so the event of that successful command
    // does not spoil the check for an empty list.
    dev->setEventFunc(&EventLog::callback, &events);
    ftdisim::unplug(chip);
    EXPECT_EQ(dev->setVoltage(60.0), -1);
    EXPECT_EQ(dev->setCurrent(100), -1);
    EXPECT_EQ(dev->turnXrayOn(), -1);
    EXPECT_EQ(dev->turnXrayOff(), -1);
    EXPECT_DOUBLE_EQ(dev->voltage(), 40);
    EXPECT_DOUBLE_EQ(dev->current(), 0);
    EXPECT_TRUE(events.events().empty());
    // The error text names the command that failed last, here OFF.
    EXPECT_STREQ(dev->lastError(), "Cannot send command: OFF");
}

TEST_F(CometTest, RefreshAddsNewSources)
{
    plug("USB Serial Converter A");
    openLib();
    EXPECT_EQ(lib->refreshDevices(), 0);
    EXPECT_EQ(devices().size(), 1u);
    // Neither the device found by the open nor a refresh that finds nothing new raises an event.
    EXPECT_TRUE(libEvents.empty());
    plug("USB Serial Converter C");
    EXPECT_EQ(lib->refreshDevices(), 0);
    ASSERT_EQ(devices().size(), 2u);
    ASSERT_EQ(libEvents.size(), 1u);
    EXPECT_EQ(libEvents[0].first, ZV_HWLIBEVT_DEVICE_CONNECTED);
    // The new device is appended, so the earlier one keeps its place, and the event carries the
    // same pointer that the list returns. The log counts from 0, hence #1 for the second device.
    EXPECT_EQ(libEvents[0].second, devices()[1]);
    EXPECT_TRUE(contains(log(), "Device #1 \"USB Serial Converter C\""));
}

TEST_F(CometTest, SourceThatDoesNotOpen)
{
    auto chip = plug("USB Serial Converter A");
    ftdisim::Faults f;
    // The fault has to be in place before the library opens. The open as a whole still returns 0,
    // and the source is just left out of the list.
    f.openError = -3;
    chip->setFaults(f);
    openLib();
    EXPECT_TRUE(devices().empty());
    EXPECT_TRUE(contains(log(), "Cannot open device: USB Serial Converter A"));
}

// A controller that keeps sending (without line ends, or line after line) is cut off: the
// exchange fails in bounded time and length, the device lock is free again, the log stays
// small, and the next exchange works once the controller is quiet.
TEST_F(CometTest, ControllerThatKeepsSendingIsCutOff)
{
    auto chip = plug("USB Serial Converter A");
    openLib();
    CometDev* dev = device();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->setVoltage(40.0), 0);
    EventLog events;
    dev->setEventFunc(&EventLog::callback, &events);
    // Fast chatter runs into the length bound, a slow one into the time bound.
    const std::pair<const char*, const char*> cases[] = {
        {"XXXXXXXXXXXXXXXXXXXXXXXX", "Reply to U600 longer than 4096 bytes"},
        {"OK\r", "Reply to U600"},
        {"X", "Reply to U600 did not end within 5 s"},
    };
    for (const auto& [chatter, message] : cases) {
        // The log size is taken anew in each round, so the limit below applies to the growth from
        // this exchange alone.
        const size_t logBefore = log().size();
        ftdisim::Faults f;
        f.chatter = chatter;
        f.chatterMs = 30000; // far longer than an exchange may last
        chip->setFaults(f);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dev->setVoltage(60.0), -1) << chatter;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The limit of 8 s leaves room above the 5 s time bound but stays far below the 30 s of
        // chatter, so waiting for the controller to fall quiet would fail here.
        EXPECT_LT(seconds, 8.0) << chatter;
        // Chunks of 24 bytes pass 4096 at the 171st, with 4104 bytes. For the repeated OK lines
        // only the start of the message is given, so either bound may end that exchange.
        EXPECT_TRUE(contains(dev->lastError(), message)) << dev->lastError();
        EXPECT_DOUBLE_EQ(dev->voltage(), 40);
        EXPECT_TRUE(events.events().empty());
        // Each line is logged, but only those of one bounded reply.
        EXPECT_LT(log().size() - logBefore, size_t(256 * 1024)) << chatter;
        chip->setFaults(ftdisim::Faults{});
        EXPECT_EQ(dev->setVoltage(50.0), 0) << chatter;
        EXPECT_DOUBLE_EQ(dev->voltage(), 50);
        // The next round expects 40 kV and no events again, so the voltage is put back and the
        // events of both successful commands are cleared.
        ASSERT_EQ(dev->setVoltage(40.0), 0);
        events.clear();
    }
}

// Set points outside the range the device reports, or not finite, are refused before
// anything is sent, with the value and the range named; both ends of the range are taken.
TEST_F(CometTest, SetPointsOutsideTheReportedRangeAreRefused)
{
    auto chip = plug("USB Serial Converter A");
    openLib();
    CometDev* dev = device();
    ASSERT_NE(dev, nullptr);
    EventLog events;
    dev->setEventFunc(&EventLog::callback, &events);
    ASSERT_EQ(dev->setVoltage(40.0), 0);
    ASSERT_EQ(dev->setCurrent(100.0), 0);
    // The two accepted set points are the values that must survive the refusals; their events are
    // dropped so that the later counts start from zero.
    events.clear();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The flag selects the setter, true for voltage and false for current, and the message is
    // compared in full.
    struct Case {
        bool voltage;
        double value;
        const char* message;
    };
    // The values lie just outside each end, far outside, and at infinity. NaN needs its own case
    // because every ordered comparison with it is false, so a test for below the minimum or above
    // the maximum would let it pass.
    const Case refused[] = {
        {true, -10.0, "Voltage -10 kV refused: the source accepts 8 to 120 kV"},
        {true, 0.0, "Voltage 0 kV refused: the source accepts 8 to 120 kV"},
        {true, 7.99, "Voltage 7.99 kV refused: the source accepts 8 to 120 kV"},
        {true, 120.01, "Voltage 120.01 kV refused: the source accepts 8 to 120 kV"},
        {true, 1e308, "Voltage 1e+308 kV refused: the source accepts 8 to 120 kV"},
        {true, inf, "Voltage inf kV refused: the source accepts 8 to 120 kV"},
        {true, -inf, "Voltage -inf kV refused: the source accepts 8 to 120 kV"},
        {true, nan, "Voltage nan kV refused: the source accepts 8 to 120 kV"},
        {false, -1.0, "Current -1 uA refused: the source accepts 0 to 10500 uA"},
        {false, 10500.5, "Current 10500.5 uA refused: the source accepts 0 to 10500 uA"},
        {false, 1e308, "Current 1e+308 uA refused: the source accepts 0 to 10500 uA"},
        {false, inf, "Current inf uA refused: the source accepts 0 to 10500 uA"},
        {false, nan, "Current nan uA refused: the source accepts 0 to 10500 uA"},
    };
    chip->clearWritten();
    for (const Case& c : refused) {
        EXPECT_EQ(c.voltage ? dev->setVoltage(c.value) : dev->setCurrent(c.value), ZV_ERR_INVALID_ARG) << c.value;
        EXPECT_STREQ(dev->lastError(), c.message);
    }
    EXPECT_TRUE(contains(log(), "[ERR]: Voltage 1e+308 kV refused: the source accepts 8 to 120 kV"));
    // The record was cleared before the loop, so an empty one proves that no refused value reached
    // the chip, not even in part.
    EXPECT_TRUE(chip->written().empty());
    EXPECT_TRUE(events.events().empty());
    EXPECT_DOUBLE_EQ(dev->voltage(), 40);
    EXPECT_DOUBLE_EQ(dev->current(), 100);
    // At and inside the range: sent, stored, reported.
    sims[0]->clearCommands();
    EXPECT_EQ(dev->setVoltage(8.0), 0);
    EXPECT_EQ(dev->setVoltage(120.0), 0);
    EXPECT_EQ(dev->setCurrent(0.0), 0);
    EXPECT_EQ(dev->setCurrent(10500.0), 0);
    EXPECT_EQ(dev->setCurrent(1234.0), 0);
    // Both ends pass the range check and are scaled like other values: 8 kV gives U80 and 10500 uA
    // gives I1050. No STX leads the first entry, since an earlier command already took it.
    EXPECT_EQ(sims[0]->commands(), (std::vector<std::string>{"U80", "U1200", "I0", "I1050", "I123"}));
    EXPECT_DOUBLE_EQ(dev->voltage(), 120);
    EXPECT_DOUBLE_EQ(dev->current(), 1234);
    // One event for each of the five accepted commands, and none left over from the refused ones.
    EXPECT_EQ(events.events().size(), 5u);
}

} // namespace
