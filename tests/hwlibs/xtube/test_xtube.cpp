// The Mini-X library over its two controllers: an MPSSE decoder behind the FTDI chip
// simulator (the DAC codes it is sent, ADC and temperature bytes it answers, the interlock
// pin, the high-voltage enable pins), and a controller program on 127.0.0.1 that answers the
// text lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "ftdisim.h"
#include "mpssecontroller.h"
#include "textinstrument.h"
#include "xtube.h"

using namespace HwXtube;
using instrsim::MpsseController;
using instrsim::TestCore;

namespace {

// Drives the tube library over two transports and checks both what the caller gets back and what
// reaches the controller. In the USB tests a set point runs from the device through the bytes
// written to the simulated chip into the codes() of an MpsseController. In the TCP tests a
// TcpController runs on its own thread and records the lines it receives under a mutex, while the
// test thread reads copies of them. One rule runs through both: a refused or failed request leaves
// the applied voltage or current as it was.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Holds simulator, controller, chip and library for one USB test. Order matters: plug() takes the
// controller that exists at that moment, and openLib() looks for chips already plugged, so a test
// calls plug() first and openLib() after it.
class XtubeUsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        // This list is static, so entries left by an earlier test would still be in it.
        FtdiDev::mVidPids.clear();
        controller = std::make_shared<MpsseController>();
    }
    void TearDown() override
    {
        // Closing comes before the simulator's reset, so that the device still has its chip while
        // it shuts down. The pointer is null when a test opened no library or dropped it itself,
        // as the loop over the models does.
        if (lib)
            lib->close();
        lib.reset();
        ftdisim::reset();
    }
    void plug(const std::string& serial)
    {
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0xD058, "MiniX Controller", serial);
        // The handler is attached before the chip is plugged, so no byte the library writes can
        // miss the controller.
        chip->setHandler(controller);
        ftdisim::plug(chip);
    }
    // Returns the one device found, or nullptr when the count is not one. open() is expected to
    // give 0 even then: an absent chip, or one that cannot be opened, shows in the device list and
    // not in the return value.
    XtubeDev* openLib()
    {
        lib = std::make_unique<HwLib>();
        EXPECT_EQ(lib->open(&core), 0);
        zv::PtrList<zv::IHwDev*> list;
        lib->deviceList(&list);
        if (list.vect().size() != 1)
            return nullptr;
        // A static_cast checks nothing at run time. It is right here because these tests write no
        // xtube.ini; with an IP in its settings the library lists an XtubeTcp instead.
        return static_cast<XtubeDev*>(static_cast<zv::IHwDevXray*>(list.vect()[0]));
    }
    std::string log() { return instrsim::readFile(core.file("xtube.log")); }

    // Declared before lib, which is given its address: members are destroyed in reverse order, so
    // core outlives the library.
    TestCore core;
    std::shared_ptr<MpsseController> controller;
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<HwLib> lib;
};

TEST_F(XtubeUsbTest, StartUpBytesAndModel)
{
    plug("1234");
    XtubeDev* dev = openLib();
    ASSERT_NE(dev, nullptr);
    const std::vector<uint8_t> written = chip->written();
    // Must hold before the next check, since begin() + 6 on a shorter vector is undefined.
    ASSERT_GE(written.size(), 6u);
    // Two MPSSE pin commands. 0x82 sets the high pins: value 0x00, direction 0x08, so one output
    // held low. 0x80 sets the low pins: value 0x9B, direction 0x7B, whose clear bits 2 and 7 are
    // inputs.
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 6),
              (std::vector<uint8_t>{0x82, 0x00, 0x08, 0x80, 0x9B, 0x7B}));
    const auto settings = chip->settings();
    EXPECT_EQ(settings.latencyMs, 4);
    ASSERT_FALSE(settings.bitModes.empty());
    // Mode 2 is the chip's MPSSE mode. It has to be the last one set, or the bytes above would not
    // be taken as commands.
    EXPECT_EQ(settings.bitModes.back(), (std::pair<uint8_t, uint8_t>{0, 2}));
    EXPECT_EQ(controller->divisor, 3);
    EXPECT_EQ(controller->sensorConfig, (std::vector<uint8_t>{0x80, 0xE8}));
    EXPECT_EQ(controller->garbage, 0u);
    // The zero requests at start are refused: no DAC code, the set points stay.
    EXPECT_TRUE(controller->codes().empty());
    EXPECT_DOUBLE_EQ(dev->voltage(), 15);
    EXPECT_DOUBLE_EQ(dev->current(), 15);
    // The limits are DAC volts: at 10 kV per volt, 10 kV needs 1 V and 40 kV needs 4 V, so a
    // request for 0 kV falls below the range.
    EXPECT_TRUE(contains(log(), "Voltage out of range 0.000000 (1.000000, 4.000000)"));
    // A serial below 1118880 is the 40 kV model; one of 9999 or less has no pauses.
    EXPECT_DOUBLE_EQ(dev->maxVoltageOfModel(), 40);
    EXPECT_DOUBLE_EQ(dev->voltageScale(), 10);
    EXPECT_FALSE(dev->waits());
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_EQ(info.serial, 1234u);
    EXPECT_STREQ(info.name, "MiniX");
    EXPECT_EQ(info.type, 7u);
    EXPECT_TRUE(dev->isConnected());
    EXPECT_DOUBLE_EQ(dev->maxVoltage(), 50);
}

TEST_F(XtubeUsbTest, SetPointsWriteDacCodes)
{
    plug("not a number");
    XtubeDev* dev = openLib();
    ASSERT_NE(dev, nullptr);
    // A serial that is not a number gets the pauses and the scale of the 50 kV model, 12.5 kV per
    // DAC volt.
    EXPECT_TRUE(dev->waits());
    EXPECT_DOUBLE_EQ(dev->voltageScale(), 12.5);
    chip->clearWritten();
    EXPECT_EQ(dev->setVoltage(40), 0);
    const std::vector<uint8_t> written = chip->written();
    // Skips three bytes and takes the MPSSE write: 0x10, a length of 2 that means three bytes,
    // then 0x18 and the code. 40 kV / 12.5 is 3.2 V, code 3200 or 0xC80, which is sent shifted
    // left by four bits as 0xC8 0x00.
    const std::vector<uint8_t> dac(written.begin() + 3, written.begin() + 9);
    EXPECT_EQ(dac, (std::vector<uint8_t>{0x10, 0x02, 0x00, 0x18, 0xC8, 0x00}));
    EXPECT_EQ(controller->codes().back(), (std::pair<uint8_t, unsigned>{0x18, 3200}));
    EXPECT_EQ(dev->setCurrent(50), 0);
    // 0x19 marks the current as 0x18 marks the voltage. 200 uA is code 4000, so 50 uA is a quarter
    // of that.
    EXPECT_EQ(controller->codes().back(), (std::pair<uint8_t, unsigned>{0x19, 1000}));
    EXPECT_DOUBLE_EQ(dev->current(), 50);
    // The same value again sends nothing.
    chip->clearWritten();
    EXPECT_EQ(dev->setVoltage(40), 0);
    EXPECT_TRUE(chip->written().empty());
    // The monitor on this model: 4.095 V are 51.1875 kV.
    controller->setAdc(0, 0x7F, 0xF8);
    EXPECT_DOUBLE_EQ(dev->voltageMonitor(), 51.1875);
}

TEST_F(XtubeUsbTest, RefusedSetPointsKeepTheAppliedOne)
{
    plug("2000000");
    XtubeDev* dev = openLib();
    ASSERT_NE(dev, nullptr);
    // At the starting 15 kV this makes 2.25 W and is accepted. It prepares the power refusal that
    // follows.
    ASSERT_EQ(dev->setCurrent(150), 0);
    chip->clearWritten();
    // 30 kV x 150 uA = 4.5 W.
    EXPECT_EQ(dev->setVoltage(30), -1);
    EXPECT_DOUBLE_EQ(dev->voltage(), 15);
    EXPECT_STREQ(dev->lastError(), "Cannot set voltage - power of the tube would be over reached.");
    // With 50 uA the power plays no part in the rest of the test: 55 kV would be 2.75 W, so its
    // refusal comes from the voltage range, and 20 kV is 1 W, so its failure comes from the send.
    ASSERT_EQ(dev->setCurrent(50), 0);
    chip->clearWritten();
    EXPECT_EQ(dev->setVoltage(55), ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(dev->lastError(), "Voltage 55 kV refused: the source accepts 10 to 50 kV");
    EXPECT_DOUBLE_EQ(dev->voltage(), 15);
    EXPECT_TRUE(chip->written().empty());
    // A send that fails.
    ftdisim::Faults f;
    f.writeError = -8;
    // One failing write is enough to make setVoltage() fail, and a value that was not sent must
    // not be reported as applied.
    f.writeErrorCount = 1;
    chip->setFaults(f);
    EXPECT_EQ(dev->setVoltage(20), -1);
    EXPECT_STREQ(dev->lastError(), "Cannot send command to set voltage");
    EXPECT_DOUBLE_EQ(dev->voltage(), 15);
}

// Set points are checked against the limits of the model (the 40 kV one from its serial)
// before anything is sent; both ends are taken.
TEST_F(XtubeUsbTest, SetPointsBeyondTheModelsLimitsAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Model {
        const char* serial;
        double maxKV;
        const char* limitsKV;
        const char* justAbove; // maxKV + 0.01 as the message names it
    };
    for (const Model& model : {Model{"1234", 40, "10 to 40 kV", "Voltage 40.01 kV"},
                              Model{"2000000", 50, "10 to 50 kV", "Voltage 50.01 kV"}}) {
        SCOPED_TRACE(model.serial);
        // plug() hands the current controller to the chip, so the new one has to exist first. It
        // also starts with an empty list of codes.
        controller = std::make_shared<MpsseController>();
        plug(model.serial);
        XtubeDev* dev = openLib();
        ASSERT_NE(dev, nullptr);
        ASSERT_DOUBLE_EQ(dev->maxVoltageOfModel(), model.maxKV);
        struct Case {
            bool volts;
            double value;
            const char* named; // how the message names the value; nullptr: taken
        };
        // In this order the tube's power stays below its 3.95 W for every set point taken.
        const std::vector<Case> cases = {
            {true, model.maxKV, nullptr},
            {true, 10, nullptr},
            {true, 9.99, "Voltage 9.99 kV"},
            {true, model.maxKV + 0.01, model.justAbove},
            {true, 1e6, "Voltage 1e+06 kV"},
            {true, -1, "Voltage -1 kV"},
            {true, 0, "Voltage 0 kV"},
            {true, nan, "Voltage nan kV"},
            {true, inf, "Voltage inf kV"},
            {true, -inf, "Voltage -inf kV"},
            {true, 15, nullptr},
            {false, 5, nullptr},
            {false, 200, nullptr},
            {false, 4.99, "Current 4.99 uA"},
            {false, 200.5, "Current 200.5 uA"},
            {false, 1e6, "Current 1e+06 uA"},
            {false, -5, "Current -5 uA"},
            {false, nan, "Current nan uA"},
            {false, inf, "Current inf uA"},
            {false, 22, nullptr},
        };
        // Each accepted case differs from the value in force, because an unchanged set point sends
        // nothing and the count of codes would not grow. The voltage goes from 15 to the maximum,
        // to 10 and back to 15; the current goes 15, 5, 200, 22. The highest power is therefore 15
        // kV x 200 uA = 3 W.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            const double before = c.volts ? dev->voltage() : dev->current();
            const size_t codesBefore = controller->codes().size();
            chip->clearWritten();
            const int rc = c.volts ? dev->setVoltage(c.value) : dev->setCurrent(c.value);
            if (c.named) {
                EXPECT_EQ(rc, ZV_ERR_INVALID_ARG);
                // The voltage range follows the model, while the current range is the same for
                // both.
                const std::string limits = c.volts ? model.limitsKV : "5 to 200 uA";
                EXPECT_EQ(std::string(dev->lastError()),
                          std::string(c.named) + " refused: the source accepts " + limits);
                EXPECT_TRUE(chip->written().empty());
                EXPECT_EQ(controller->codes().size(), codesBefore);
                EXPECT_DOUBLE_EQ(c.volts ? dev->voltage() : dev->current(), before);
            } else {
                EXPECT_EQ(rc, 0) << dev->lastError();
                // Exactly one code per accepted set point. This is an ASSERT because back() on an
                // empty list would be undefined.
                ASSERT_EQ(controller->codes().size(), codesBefore + 1);
                EXPECT_EQ(controller->codes().back().first, c.volts ? 0x18 : 0x19);
                // Each model's highest voltage and the highest current are the DAC's full scale.
                if ((c.volts && c.value == model.maxKV) || (!c.volts && c.value == 200)) {
                    EXPECT_EQ(controller->codes().back().second, 4000u);
                }
                EXPECT_DOUBLE_EQ(c.volts ? dev->voltage() : dev->current(), c.value);
            }
        }
        EXPECT_TRUE(contains(log(), "[ERR]: Voltage 1e+06 kV refused: the source accepts " +
                                        std::string(model.limitsKV)));
        // The same steps as in TearDown(). A chip left over from this round could make the next
        // openLib() find two devices and return nullptr.
        lib->close();
        lib.reset();
        ftdisim::reset();
    }
}

TEST_F(XtubeUsbTest, MonitorsTemperatureAndInterlock)
{
    plug("1234");
    XtubeDev* dev = openLib();
    ASSERT_NE(dev, nullptr);
    controller->setAdc(0, 0x7F, 0xF8);
    EXPECT_DOUBLE_EQ(dev->readAdc(XtubeDev::VoltageChannel), 4.095);
    EXPECT_DOUBLE_EQ(dev->voltageMonitor(), 4.095 * 10);
    // 0x1000 shifted right by three is 512, or 0.512 V; at 50 uA per volt that is 25.6 uA.
    controller->setAdc(1, 0x10, 0x00);
    EXPECT_DOUBLE_EQ(dev->currentMonitor(), 512 / 4096.0 * 4.096 * 50);
    EXPECT_DOUBLE_EQ(dev->temperature(), 1.5625);
    {
        // Both bytes change under one lock, so a reading cannot mix an old byte with a new one.
        // The low byte comes first: 0xFF00 as a signed 16-bit number is -256, and at 1/256 degree
        // a step that is -1.
        std::lock_guard<std::mutex> hold(controller->mutex);
        controller->tempBytes[0] = 0x00;
        controller->tempBytes[1] = 0xFF;
    }
    EXPECT_DOUBLE_EQ(dev->temperature(), -1.0);
    controller->interlockClosed = false;
    EXPECT_FALSE(dev->isInterlockOn());
    controller->interlockClosed = true;
    EXPECT_TRUE(dev->isInterlockOn());
    // No reply: -2 (x scale for the monitors).
    controller->silent = true;
    EXPECT_DOUBLE_EQ(dev->temperature(), -2.0);
    EXPECT_DOUBLE_EQ(dev->voltageMonitor(), -20.0);
}

TEST_F(XtubeUsbTest, SwitchingFollowsTheInterlock)
{
    plug("1234");
    XtubeDev* dev = openLib();
    ASSERT_NE(dev, nullptr);
    // The interlock was never read: taken as open.
    EXPECT_EQ(dev->turnXrayOn(), -1);
    EXPECT_STREQ(dev->lastError(), "Interlock open");
    EXPECT_FALSE(controller->hvOn());
    // More than a check: this read stores the closed state that turnXrayOn() goes by. Without it
    // the next call would be refused like the first.
    ASSERT_TRUE(dev->isInterlockOn());
    EXPECT_EQ(dev->turnXrayOn(), 0);
    EXPECT_TRUE(dev->isXrayOn());
    EXPECT_TRUE(controller->hvOn());
    // With the X-ray on a set-point change waits for the monitor to follow.
    const auto adc = MpsseController::adcOf(2000); // 2.0 V: 20 kV on this model
    // Has to be set before the call, because setVoltage() compares this reading with the new set
    // point before it returns.
    controller->setAdc(0, adc.first, adc.second);
    EXPECT_EQ(dev->setVoltage(20), 0);
    EXPECT_TRUE(contains(log(), "Voltage=20.000000, MonVoltage=20.000000"));
    // A failed off command keeps the X-ray on.
    ftdisim::Faults f;
    f.writeError = -8;
    f.writeErrorCount = 1;
    // The fault covers one write, so the first off command is lost and the second gets through.
    // The reported state has to follow the pins and not the request.
    chip->setFaults(f);
    EXPECT_EQ(dev->turnXrayOff(), -1);
    EXPECT_TRUE(dev->isXrayOn());
    EXPECT_TRUE(controller->hvOn());
    EXPECT_EQ(dev->turnXrayOff(), 0);
    EXPECT_FALSE(dev->isXrayOn());
    EXPECT_FALSE(controller->hvOn());
    EXPECT_EQ(dev->closeDevice(), 0);
    EXPECT_FALSE(dev->isConnected());
    EXPECT_FALSE(chip->isOpen());
}

TEST_F(XtubeUsbTest, NoControllerNoDevice)
{
    XtubeDev* dev = openLib();
    EXPECT_EQ(dev, nullptr);
    plug("1234");
    ftdisim::Faults f;
    f.openError = -3;
    chip->setFaults(f);
    // openLib() makes a new library, which finds the chip but cannot open it; the log is what
    // tells this apart from having no chip.
    EXPECT_EQ(openLib(), nullptr);
    EXPECT_TRUE(contains(log(), "Cannot open device"));
}

// ---- the TCP controller ----

// A controller program on 127.0.0.1: one connection, one answer line per question.
class TcpController {
public:
    TcpController()
    {
        // Port 0 lets the system pick a free port, and getLocalPort() gives the real number once
        // the server listens.
        server.startServer(0, 1);
        port = server.getLocalPort();
        // Started in the constructor's body and not in an initializer, because serve() uses
        // members declared after the thread, such as stop and the mutex, and these are constructed
        // by now.
        thread = std::thread([this] { serve(); });
    }
    // If no client came, serve() is still blocked in accept(), and the short connection frees it.
    // stop is set first, so that serve() then returns instead of treating this socket as a client.
    // If a client was served, the loop sees stop after its current wait.
    ~TcpController()
    {
        stop = true;
        TCPSocket wake;
        wake.connect("127.0.0.1", port, 1.0);
        // Destroying a std::thread that was not joined ends the program, and serve() must not
        // outlive the members it uses.
        thread.join();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return received;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        received.clear();
    }
    void setMonitor(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(mutex);
        monitor = text;
    }

    unsigned short port = 0;
    // Has no locking setter as the monitor text has, so set it before a client connects.
    std::string serial = "1234567";

private:
    void serve()
    {
        std::unique_ptr<TCPSocket> client(server.accept());
        if (!client || stop)
            return;
        while (!stop) {
            std::string line;
            const int rc = client->getLine(line, 0.2);
            // This result keeps the connection and goes back to the loop's test of stop; any other
            // non-zero result ends the serving.
            if (rc == -10)
                continue;
            if (rc != 0 || line.empty()) // gone (this client never sends an empty line)
                break;
            std::string answer;
            {
                std::lock_guard<std::mutex> hold(mutex);
                // Recorded before an answer goes out, so once the client has its reply the
                // question is already in lines().
                received.push_back(line);
                if (line == "getserial")
                    answer = serial;
                else if (line == "readmonitor")
                    answer = monitor;
            }
            // Set commands get no answer; only the two questions do. The answer was copied under
            // the lock, so a slow send does not hold up lines() or setMonitor().
            if (!answer.empty())
                client->sendLine(answer, 1.0);
        }
    }

    TCPServerSocket server;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> received;
    // Nine fields: the first is the voltage, the second the current, the fourth the temperature.
    std::string monitor = "35.5,100.25,3.5,25.1,1,1,1,0,1";
};

TEST(XtubeTcpTest, CommandsAndMonitor)
{
    TcpController controller;
    TestCore core;
    FileLog log(core.file("xtube.log"), true, false, false, true);
    // The CMD and RESP lines looked for at the end are written at debug level.
    log.logLevel = LL_DBG;
    XtubeTcp dev(&log, &core, "127.0.0.1", controller.port);
    ASSERT_EQ(dev.initDevice(), 0);
    EXPECT_EQ(dev.serial(), 1234567u);
    EXPECT_TRUE(dev.isConnected());
    EXPECT_EQ(dev.setVoltage(35.5), 0);
    EXPECT_EQ(dev.setCurrent(20), 0);
    EXPECT_EQ(dev.setCurrent(20), 0); // unchanged: nothing sent
    EXPECT_EQ(dev.turnXrayOn(), 0);
    EXPECT_DOUBLE_EQ(dev.voltageMonitor(), 35.5);
    EXPECT_DOUBLE_EQ(dev.currentMonitor(), 100.25);
    EXPECT_DOUBLE_EQ(dev.temperature(), 25.1);
    EXPECT_TRUE(dev.isXrayOn());
    // An answer of eight fields leaves the record.
    controller.setMonitor("1,2,3,4,0,0,0,0");
    EXPECT_DOUBLE_EQ(dev.voltageMonitor(), 35.5);
    EXPECT_TRUE(dev.isXrayOn());
    // Nine fields again, so the record is replaced even though one of them is not a number.
    controller.setMonitor("10,20,1,30,x,0,1,2,0");
    EXPECT_FALSE(dev.isXrayOn());
    // monitorRecord() returns the stored record without asking the controller, so it adds no
    // readmonitor line to the list below.
    EXPECT_DOUBLE_EQ(dev.monitorRecord().hvMonitor, 10);
    EXPECT_EQ(dev.turnXrayOff(), 0);
    // sethvoff has no reply, so turnXrayOff() can return before the controller's thread has
    // recorded the line.
    EXPECT_TRUE(instrsim::eventually([&] { return controller.lines().size() >= 14; }));
    // A set point sends two lines, the value and applyhvcurrent, and the repeated 20 uA sends
    // none. The seven readmonitor lines are one for each monitor getter called: four after
    // switching on, two after the short answer and one after the last.
    const std::vector<std::string> expected = {"getserial",   "sethv|35.500000", "applyhvcurrent",
                                               "setcurrent|20.000000", "applyhvcurrent", "sethvon",
                                               "readmonitor", "readmonitor", "readmonitor", "readmonitor",
                                               "readmonitor", "readmonitor", "readmonitor", "sethvoff"};
    EXPECT_EQ(controller.lines(), expected);
    EXPECT_DOUBLE_EQ(dev.voltage(), 35.5);
    EXPECT_DOUBLE_EQ(dev.current(), 20);
    EXPECT_TRUE(contains(instrsim::readFile(core.file("xtube.log")), "CMD: sethvon"));
    EXPECT_TRUE(contains(instrsim::readFile(core.file("xtube.log")), "RESP: 1234567"));
    EXPECT_EQ(dev.closeDevice(), 0);
    EXPECT_FALSE(dev.isConnected());
    // Without a socket every command fails.
    EXPECT_LT(dev.turnXrayOn(), 0);
    // 40 kV is within the limits, so this failure comes from the closed socket and not from the
    // range check.
    EXPECT_LT(dev.setVoltage(40), 0);
    EXPECT_DOUBLE_EQ(dev.voltage(), 35.5);
}

// The controller would take any number: set points outside the limits the tube reports, or
// not finite, are refused on this side with the value and the limits in the message, and
// nothing is sent.
TEST(XtubeTcpTest, SetPointsOutsideTheRangeAreRefused)
{
    TcpController controller;
    TestCore core;
    FileLog log(core.file("xtube.log"), true, false, false, true);
    XtubeTcp dev(&log, &core, "127.0.0.1", controller.port);
    ASSERT_EQ(dev.initDevice(), 0);
    ASSERT_EQ(dev.setVoltage(20), 0);
    ASSERT_EQ(dev.setCurrent(10), 0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool volts;
        double value;
        const char* message;
    };
    // The current range ends at 50 uA here, while the USB device accepts up to 200 uA.
    const std::vector<Case> refused = {
        {true, 1e308, "Voltage 1e+308 kV refused: the source accepts 10 to 50 kV"},
        {true, -1.0, "Voltage -1 kV refused: the source accepts 10 to 50 kV"},
        {true, 0.0, "Voltage 0 kV refused: the source accepts 10 to 50 kV"},
        {true, 9.99, "Voltage 9.99 kV refused: the source accepts 10 to 50 kV"},
        {true, 50.01, "Voltage 50.01 kV refused: the source accepts 10 to 50 kV"},
        {true, inf, "Voltage inf kV refused: the source accepts 10 to 50 kV"},
        {true, -inf, "Voltage -inf kV refused: the source accepts 10 to 50 kV"},
        {true, nan, "Voltage nan kV refused: the source accepts 10 to 50 kV"},
        {false, 4.99, "Current 4.99 uA refused: the source accepts 5 to 50 uA"},
        {false, 50.5, "Current 50.5 uA refused: the source accepts 5 to 50 uA"},
        {false, -1.0, "Current -1 uA refused: the source accepts 5 to 50 uA"},
        {false, 1e308, "Current 1e+308 uA refused: the source accepts 5 to 50 uA"},
        {false, inf, "Current inf uA refused: the source accepts 5 to 50 uA"},
        {false, nan, "Current nan uA refused: the source accepts 5 to 50 uA"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(c.volts ? dev.setVoltage(c.value) : dev.setCurrent(c.value), ZV_ERR_INVALID_ARG) << c.value;
        EXPECT_STREQ(dev.lastError(), c.message);
    }
    EXPECT_DOUBLE_EQ(dev.voltage(), 20);
    EXPECT_DOUBLE_EQ(dev.current(), 10);
    // Both ends of the ranges are taken.
    EXPECT_EQ(dev.setVoltage(10), 0);
    EXPECT_EQ(dev.setVoltage(50), 0);
    EXPECT_EQ(dev.setCurrent(5), 0);
    EXPECT_EQ(dev.setCurrent(50), 0);
    ASSERT_TRUE(instrsim::eventually([&] { return controller.lines().size() >= 13; }));
    // One question and six accepted set points of two lines each make 13. A refused value that was
    // sent after all would stand between the fifth and sixth entries and break the comparison.
    const std::vector<std::string> expected = {
        "getserial",        "sethv|20.000000",      "applyhvcurrent", "setcurrent|10.000000", "applyhvcurrent",
        "sethv|10.000000",  "applyhvcurrent",       "sethv|50.000000", "applyhvcurrent",     "setcurrent|5.000000",
        "applyhvcurrent",   "setcurrent|50.000000", "applyhvcurrent"};
    EXPECT_EQ(controller.lines(), expected);
    EXPECT_TRUE(contains(instrsim::readFile(core.file("xtube.log")),
                         "[ERR]: Voltage 1e+308 kV refused: the source accepts 10 to 50 kV"));
}

TEST(XtubeTcpTest, UnreachableControllerAndBadSerial)
{
    TestCore core;
    FileLog log(core.file("xtube.log"), true, false, false, true);
    unsigned short freePort = 0;
    {
        // Finds a port with no listener: the system picks a free one, and the probe gives it up at
        // the end of the block, so a connection to it should be refused.
        TCPServerSocket probe;
        probe.startServer(0, 1);
        freePort = probe.getLocalPort();
    }
    XtubeTcp unreachable(&log, &core, "127.0.0.1", freePort);
    EXPECT_LT(unreachable.initDevice(), 0);

    TcpController controller;
    controller.serial = "MX-77";
    XtubeTcp dev(&log, &core, "127.0.0.1", controller.port);
    // A serial that is not a number does not stop the start-up; it is reported as 0.
    ASSERT_EQ(dev.initDevice(), 0);
    EXPECT_EQ(dev.serial(), 0u);
}

TEST(XtubeTcpTest, MonitorAnswerForms)
{
    MonitorRecord r;
    EXPECT_TRUE(parseMonitor("1.5,2.5,3,4,1,0,1,3,1", &r));
    EXPECT_DOUBLE_EQ(r.hvMonitor, 1.5);
    EXPECT_EQ(r.statusIndex, 3);
    EXPECT_EQ(r.interlock, 0);
    // Exactly nine fields are needed: eight and ten are both rejected. A rejected answer leaves
    // the record alone, which is why hvMonitor is still 1.5 afterwards and not 9.
    EXPECT_FALSE(parseMonitor("9,9,9,9,9,9,9,9", &r));
    EXPECT_FALSE(parseMonitor("9,9,9,9,9,9,9,9,9,9", &r));
    EXPECT_FALSE(parseMonitor("", &r));
    EXPECT_DOUBLE_EQ(r.hvMonitor, 1.5);
    // The number of fields decides, not their content: nine fields without a number are accepted
    // and read as 0.
    EXPECT_TRUE(parseMonitor("a,b,c,d,e,f,g,h,i", &r));
    EXPECT_DOUBLE_EQ(r.hvMonitor, 0);
}

TEST(XtubeTcpTest, LibraryTakesTheAddressFromItsSettings)
{
    // Declared before the library and so destroyed after it; the connection still has its other
    // end while the library closes.
    TcpController controller;
    TestCore core;
    // Has to exist before open(), which reads it; the IP makes the library offer the TCP device.
    instrsim::writeFile(core.file("xtube.ini"), "[Settings]\nIP = 127.0.0.1\n");
    HwLib lib;
    // The controller's port is chosen at run time, so it is handed over here before open()
    // connects.
    lib.tcpPort = controller.port;
    ASSERT_EQ(lib.open(&core), 0);
    zv::PtrList<zv::IHwDev*> list;
    lib.deviceList(&list);
    ASSERT_EQ(list.vect().size(), 1u);
    // dynamic_cast gives null for another class, so this shows which of the two device types the
    // library made.
    EXPECT_NE(dynamic_cast<XtubeTcp*>(static_cast<zv::IHwDevXray*>(list.vect()[0])), nullptr);
    lib.close();
}

} // namespace
