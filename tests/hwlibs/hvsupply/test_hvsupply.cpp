// The Spellman library over a simulated generator on a pseudo-terminal: the frames and their
// checksums, the replies it reads back (whole, split, short, missing), the monitor with its
// fault reset, the serial port's reads, and a line that goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "hvsupply.h"
#include "serialport.h"
#include "strutils.h"
#include "textinstrument.h"

using namespace HwHvsupply;
using instrsim::EventLog;
using instrsim::TestCore;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof(b), "%02X ", c);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// The generator at the master side of a pseudo-terminal; the library opens the slave.
class Generator {
public:
    Generator()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
        thread = std::thread([this] { serve(); });
    }
    ~Generator()
    {
        stop = true;
        thread.join();
        closeLine();
    }
    // The line goes away: the library's reads and writes fail from now on. Waits for the
    // serving thread's round on the descriptor, so that it never reads or writes a number
    // the process has meanwhile given to another file.
    void closeLine()
    {
        std::lock_guard<std::mutex> line(lineMutex);
        std::lock_guard<std::mutex> hold(mutex);
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    std::vector<std::string> bodies()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return received;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        received.clear();
    }
    bool waitFor(const std::string& body, int ms = 5000)
    {
        return instrsim::eventually(
            [&] {
                for (const std::string& b : bodies())
                    if (b == body)
                        return true;
                return false;
            },
            ms);
    }
    // Replaces the value of a command's reply ("" for no reply, "-" for a reply of one
    // piece only).
    void override(const std::string& command, const std::string& value)
    {
        std::lock_guard<std::mutex> hold(mutex);
        overrides[command] = value;
    }
    void clearOverride(const std::string& command)
    {
        std::lock_guard<std::mutex> hold(mutex);
        overrides.erase(command);
    }

    std::string path;
    std::atomic<int> kvTenths{300}, currentSet{100}, kvMonitorTenths{299}, currentMonitor{98};
    std::atomic<bool> xrayOn{false};
    std::mutex mutex;
    std::string status = "000";
    std::atomic<int> splitMs{0};
    std::atomic<int> badChecksums{0};
    // A generator that keeps sending without an ETX (and answers nothing else meanwhile):
    // `bytes` bytes every `everyMs` until `ms` from now (0 stops it).
    void chatterFor(int ms, int everyMs = 1, int bytes = 4)
    {
        chatterEveryMs = everyMs;
        chatterBytes = bytes;
        chatterUntil = ms > 0 ? nowMs() + ms : 0;
    }

private:
    static int64_t nowMs()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    // Writes chatter when it is due and the line takes it (never blocks).
    void chatter(int fd, int64_t* next)
    {
        const int64_t now = nowMs();
        if (now >= chatterUntil || now < *next)
            return;
        *next = now + chatterEveryMs;
        pollfd w{fd, POLLOUT, 0};
        if (poll(&w, 1, 0) > 0 && (w.revents & POLLOUT)) {
            const std::string filler(size_t(chatterBytes), '7');
            (void)!::write(fd, filler.data(), filler.size());
        }
    }
    void serve()
    {
        std::string pending;
        int64_t nextChatter = 0;
        while (!stop) {
            std::unique_lock<std::mutex> line(lineMutex);
            int fd;
            {
                std::lock_guard<std::mutex> hold(mutex);
                fd = master;
            }
            if (fd < 0) {
                line.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            chatter(fd, &nextChatter);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, nowMs() < chatterUntil ? 1 : 20) <= 0)
                continue;
            char chunk[256];
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got <= 0) {
                line.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pending.append(chunk, size_t(got));
            size_t start, end;
            while ((start = pending.find('\x02')) != std::string::npos &&
                   (end = pending.find('\x03', start)) != std::string::npos) {
                const std::string body = pending.substr(start + 1, end - start - 1);
                pending.erase(0, end + 1);
                handle(fd, body);
            }
        }
    }
    void handle(int fd, const std::string& body)
    {
        if (body.size() < 4)
            return;
        const std::string content = body.substr(0, body.size() - 1);
        if (getChecksum(content) != body.back())
            ++badChecksums;
        const std::string command = body.substr(0, 2);
        std::vector<std::string> args = str::split(content.substr(3), ",", true);
        std::string value = "0";
        if (command == "10" && !args.empty())
            kvTenths = atoi(args[0].c_str());
        else if (command == "11" && !args.empty())
            currentSet = atoi(args[0].c_str());
        else if (command == "99" && !args.empty())
            xrayOn = args[0] == "1";
        else if (command == "14")
            value = std::to_string(kvTenths);
        else if (command == "15")
            value = std::to_string(currentSet);
        else if (command == "60")
            value = std::to_string(kvMonitorTenths);
        else if (command == "61")
            value = std::to_string(currentMonitor);
        else if (command == "98")
            value = xrayOn ? "1" : "0";
        std::string reply;
        {
            std::lock_guard<std::mutex> hold(mutex);
            received.push_back(content);
            if (command == "22")
                value = status;
            if (command == "52")
                status = "000";
            auto it = overrides.find(command);
            if (it != overrides.end())
                value = it->second;
        }
        if (value.empty() || nowMs() < chatterUntil)
            return;
        std::string replyBody = value == "-" ? command : command + "," + value + ",";
        reply = "\x02" + replyBody + getChecksum(replyBody) + "\x03";
        if (splitMs > 0) {
            const size_t half = reply.size() / 2;
            (void)!::write(fd, reply.data(), half);
            std::this_thread::sleep_for(std::chrono::milliseconds(splitMs));
            (void)!::write(fd, reply.data() + half, reply.size() - half);
        } else {
            (void)!::write(fd, reply.data(), reply.size());
        }
    }

    int master = -1;
    std::mutex lineMutex; // held by the serving thread while it uses `master`
    std::atomic<int64_t> chatterUntil{0};
    std::atomic<int> chatterEveryMs{1}, chatterBytes{4};
    std::thread thread;
    std::atomic<bool> stop{false};
    std::vector<std::string> received;
    std::map<std::string, std::string> overrides;
};

class HvsupplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = std::make_unique<FileLog>(core.file("hvsupply.log"), true, false, false, true);
        log->logLevel = LL_DBG;
    }
    void TearDown() override
    {
        if (dev)
            dev->destroy();
    }
    void open()
    {
        dev = new HvsupplyDev(generator.path, &core, log.get());
        dev->setEventFunc(&EventLog::callback, &events);
        ASSERT_EQ(dev->initDevice(), 0);
    }
    std::string logText() { return instrsim::readFile(core.file("hvsupply.log")); }

    TestCore core;
    Generator generator;
    std::unique_ptr<FileLog> log;
    HvsupplyDev* dev = nullptr;
    EventLog events;
};

TEST(HvsupplyFrames, WorkedFrames)
{
    EXPECT_EQ(hex(buildFrame(CmdStatus, "")), "02 32 32 2C 70 03");
    EXPECT_EQ(hex(buildFrame(CmdSwitchHv, "1")), "02 39 39 2C 31 2C 45 03");
    EXPECT_EQ(hex(buildFrame(CmdSetVoltage, "500")), "02 31 30 2C 35 30 30 2C 72 03");
    EXPECT_EQ(hex(buildFrame(CmdConfigure, "10")), "02 32 38 2C 31 30 2C 5D 03");
    EXPECT_EQ(hex(buildFrame(CmdResetFaults, "")), "02 35 32 2C 6D 03");
    EXPECT_EQ(buildFrame(CmdFirst, "ignored"), buildFrame(CmdFirst, "7162").substr(0));
    EXPECT_TRUE(contains(buildFrame(CmdFirst, ""), "31,7162,"));
    EXPECT_TRUE(buildFrame(13, "").empty());
    EXPECT_TRUE(buildFrame(-1, "").empty());
    EXPECT_EQ(getChecksum("22,"), 0x70);
}

TEST(HvsupplyFrames, ReplyValues)
{
    struct Case {
        std::vector<std::string> pieces;
        bool ok;
        long value;
    };
    const Case cases[] = {
        {{"\x02" "60", "355", "X\x03"}, true, 355}, {{"\x02" "60", "  -12", "X"}, true, -12},
        {{"\x02" "60", "7abc"}, true, 7},          {{"\x02" "60", "abc", "X"}, false, 0},
        {{"\x02" "60"}, false, 0},                 {{}, false, 0},
        {{"\x02" "60", "+5"}, true, 5},             {{"\x02" "60", "-"}, false, 0},
    };
    for (const Case& c : cases) {
        long value = 0;
        EXPECT_EQ(replyValue(c.pieces, &value), c.ok) << (c.pieces.size() > 1 ? c.pieces[1] : "");
        if (c.ok)
            EXPECT_EQ(value, c.value);
    }
}

TEST(HvsupplySerial, ReceiveCountsWhatArrived)
{
    Generator quiet; // its thread reads what the port writes; nothing is written back here
    SerialPort port;
    ASSERT_EQ(port.open(quiet.path, true), 0);
    port.setSerialParameters(115200, 8, 0, 1);
    // Write straight into the master side through a second generator-free pseudo-terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    SerialPort line;
    ASSERT_EQ(line.open(ptsname(master), false), 0);
    line.setSerialParameters(115200, 8, 0, 1);
    const std::string burst = "\x02" "60,355,A\x03";
    ASSERT_EQ(::write(master, burst.data(), burst.size()), ssize_t(burst.size()));
    uint8_t buffer[32];
    memset(buffer, 0xAA, sizeof(buffer));
    const auto start = std::chrono::steady_clock::now();
    // The frame's end byte ends the read, long before the timeout.
    EXPECT_EQ(line.receive(buffer, sizeof(buffer), 31, 10.0), int(burst.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), burst.size()), burst);
    EXPECT_EQ(buffer[burst.size()], 0);
    // Nothing more: the time-out.
    EXPECT_EQ(line.receive(buffer, sizeof(buffer), 31, 0.1), -1);
    // Never more than asked for, the rest waits.
    ASSERT_EQ(::write(master, "abcdef", 6), 6);
    EXPECT_EQ(line.receive(buffer, 4, 31, 0.5), 4);
    EXPECT_EQ(line.receive(buffer, sizeof(buffer), 2, 0.5), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ef");
    ASSERT_EQ(::write(master, "one\ntw", 6), 6);
    EXPECT_EQ(line.receiveLine(0.5), "one");
    EXPECT_EQ(line.receiveLine(0.1), "");
    ASSERT_EQ(::write(master, "o\n", 2), 2);
    EXPECT_EQ(line.receiveLine(0.5), "two");
    // The other side has gone: a failure, not a time-out.
    ::close(master);
    EXPECT_EQ(line.receive(buffer, sizeof(buffer), 31, 0.5), -2);
    EXPECT_EQ(line.close(), 0);
    EXPECT_FALSE(line.isOpen());
}

TEST_F(HvsupplyTest, StartUpSendsItsCommandsAndReadsBack)
{
    open();
    const auto bodies = generator.bodies();
    ASSERT_GE(bodies.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(bodies.begin(), bodies.begin() + 5),
              (std::vector<std::string>{"31,7162,", "28,10,", "52,", "14,", "15,"}));
    EXPECT_DOUBLE_EQ(dev->voltage(), 30);
    EXPECT_DOUBLE_EQ(dev->current(), 100);
    EXPECT_EQ(generator.badChecksums, 0);
    // The monitor fills the readings.
    EXPECT_TRUE(instrsim::eventually([&] { return dev->voltageMonitor() == 29 && dev->currentMonitor() == 98; }));
    EXPECT_TRUE(instrsim::eventually([&] { return dev->isInterlockOn(); }));
    EXPECT_TRUE(dev->monitorRunning());
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_STREQ(info.name, "Hvsupply_XRB011");
    EXPECT_EQ(info.vendor, 1000u);
    EXPECT_TRUE(contains(logText(), std::string("[DBG]: 31,7162,") + getChecksum("31,7162,") + "\n"));
}

TEST_F(HvsupplyTest, SetPointsAreReadBack)
{
    open();
    EXPECT_EQ(dev->setVoltage(50.0), 0);
    EXPECT_TRUE(generator.waitFor("10,500,"));
    EXPECT_DOUBLE_EQ(dev->voltage(), 50);
    EXPECT_EQ(dev->setVoltage(35.55), 0);
    EXPECT_TRUE(generator.waitFor("10,355,"));
    EXPECT_DOUBLE_EQ(dev->voltage(), 35); // whole kV from the readback
    // No readback: the requested value.
    generator.override("14", "");
    EXPECT_EQ(dev->setVoltage(40.0), 0);
    EXPECT_DOUBLE_EQ(dev->voltage(), 40);
    // A reply of one piece: the value stays.
    generator.override("15", "-");
    EXPECT_EQ(dev->setCurrent(120.7), 0);
    EXPECT_TRUE(generator.waitFor("11,120,"));
    EXPECT_DOUBLE_EQ(dev->current(), 120.7);
    const std::vector<std::pair<int, std::string>> expected = {{4, "U"}, {4, "U"}, {4, "U"}, {5, "I"}};
    EXPECT_EQ(events.events(), expected);
}

// Set points outside the range the generator reports, or not finite, are refused before
// anything is sent, with a message naming the value and the range; both ends are taken.
TEST_F(HvsupplyTest, SetPointsOutsideTheReportedRangeAreRefused)
{
    open();
    EXPECT_DOUBLE_EQ(dev->minVoltage(), 35);
    EXPECT_DOUBLE_EQ(dev->maxVoltage(), 80);
    EXPECT_DOUBLE_EQ(dev->minCurrent(), 0);
    EXPECT_DOUBLE_EQ(dev->maxCurrent(), 250);
    ASSERT_EQ(dev->setVoltage(50.0), 0);
    ASSERT_EQ(dev->setCurrent(100.0), 0);
    events.clear();
    generator.clear();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool voltage;
        double value;
        const char* message;
    };
    const Case refused[] = {
        {true, -10.0, "Voltage -10 kV refused: the source accepts 35 to 80 kV"},
        {true, 0.0, "Voltage 0 kV refused: the source accepts 35 to 80 kV"},
        {true, 34.99, "Voltage 34.99 kV refused: the source accepts 35 to 80 kV"},
        {true, 80.01, "Voltage 80.01 kV refused: the source accepts 35 to 80 kV"},
        {true, 1e308, "Voltage 1e+308 kV refused: the source accepts 35 to 80 kV"},
        {true, inf, "Voltage inf kV refused: the source accepts 35 to 80 kV"},
        {true, -inf, "Voltage -inf kV refused: the source accepts 35 to 80 kV"},
        {true, nan, "Voltage nan kV refused: the source accepts 35 to 80 kV"},
        // The current is in the generator's own units, so none is named.
        {false, -1.0, "Current -1 refused: the source accepts 0 to 250"},
        {false, -0.01, "Current -0.01 refused: the source accepts 0 to 250"},
        {false, 250.5, "Current 250.5 refused: the source accepts 0 to 250"},
        {false, 1e308, "Current 1e+308 refused: the source accepts 0 to 250"},
        {false, inf, "Current inf refused: the source accepts 0 to 250"},
        {false, -inf, "Current -inf refused: the source accepts 0 to 250"},
        {false, nan, "Current nan refused: the source accepts 0 to 250"},
    };
    for (const Case& c : refused) {
        const int rc = c.voltage ? dev->setVoltage(c.value) : dev->setCurrent(c.value);
        EXPECT_EQ(rc, ZV_ERR_INVALID_ARG) << c.voltage << " " << c.value;
        EXPECT_STREQ(dev->lastError(), c.message);
    }
    EXPECT_TRUE(contains(logText(), "[ERR]: Voltage -10 kV refused: the source accepts 35 to 80 kV"));
    // The monitor keeps polling; no set point reached the generator.
    for (const std::string& b : generator.bodies())
        EXPECT_TRUE(b.rfind("10,", 0) != 0 && b.rfind("11,", 0) != 0) << b;
    EXPECT_EQ(generator.kvTenths, 500);
    EXPECT_EQ(generator.currentSet, 100);
    EXPECT_DOUBLE_EQ(dev->voltage(), 50);
    EXPECT_DOUBLE_EQ(dev->current(), 100);
    EXPECT_TRUE(events.events().empty());
    // Both ends are taken and sent.
    EXPECT_EQ(dev->setVoltage(35.0), 0);
    EXPECT_TRUE(generator.waitFor("10,350,"));
    EXPECT_EQ(dev->setVoltage(80.0), 0);
    EXPECT_TRUE(generator.waitFor("10,800,"));
    EXPECT_DOUBLE_EQ(dev->voltage(), 80);
    EXPECT_EQ(dev->setCurrent(0.0), 0);
    EXPECT_TRUE(generator.waitFor("11,0,"));
    EXPECT_EQ(dev->setCurrent(250.0), 0);
    EXPECT_TRUE(generator.waitFor("11,250,"));
    EXPECT_DOUBLE_EQ(dev->current(), 250);
    const std::vector<std::pair<int, std::string>> expected = {{4, "U"}, {4, "U"}, {5, "I"}, {5, "I"}};
    EXPECT_EQ(events.events(), expected);
}

TEST_F(HvsupplyTest, SplitRepliesAreReadWhole)
{
    generator.splitMs = 60;
    open();
    EXPECT_DOUBLE_EQ(dev->voltage(), 30);
    generator.kvTenths = 456;
    EXPECT_DOUBLE_EQ(dev->getKVSetPoint(-1), 45);
}

TEST_F(HvsupplyTest, FaultIsReportedAndReset)
{
    open();
    {
        std::lock_guard<std::mutex> hold(generator.mutex);
        generator.status = "009";
    }
    generator.override("22", "009");
    EXPECT_EQ(dev->status(), 3);
    generator.clear();
    EXPECT_EQ(dev->getStatus(), 0);
    EXPECT_FALSE(dev->isInterlockOn());
    // The poll asks in this order (the monitor's own polls may come in between).
    const std::vector<std::string> order = {"27,", "98,", "14,", "15,", "27,", "60,", "61,", "22,", "27,", "52,"};
    size_t next = 0;
    for (const std::string& b : generator.bodies())
        if (next < order.size() && b == order[next])
            ++next;
    EXPECT_EQ(next, order.size());
    const std::string log = logText();
    EXPECT_TRUE(contains(log, "[ERR]: Device status: 009"));
    EXPECT_TRUE(contains(log, "[ERR]: Resetting the error"));
    EXPECT_TRUE(contains(log, "[ERR]: HWE XRAY Status Error: 009"));
    generator.clearOverride("22");
    {
        std::lock_guard<std::mutex> hold(generator.mutex);
        generator.status = "000";
    }
    EXPECT_EQ(dev->getStatus(), 0);
    EXPECT_TRUE(dev->isInterlockOn());
    EXPECT_EQ(dev->status(), 0);
    // Another fault: reported and reset, the interlock stays closed.
    generator.override("22", "003");
    generator.clear();
    EXPECT_EQ(dev->getStatus(), 0);
    EXPECT_TRUE(dev->isInterlockOn());
    EXPECT_TRUE(generator.waitFor("52,"));
    EXPECT_TRUE(contains(logText(), "[ERR]: Device status: 003"));
    EXPECT_EQ(dev->status(), 3);
}

TEST_F(HvsupplyTest, SwitchingFollowsTheGenerator)
{
    open();
    EXPECT_EQ(dev->turnXrayOn(), 0);
    EXPECT_TRUE(generator.xrayOn);
    EXPECT_TRUE(dev->isXrayOn());
    EXPECT_EQ(dev->status(), 2);
    EXPECT_EQ(dev->turnXrayOff(), 0);
    EXPECT_FALSE(dev->isXrayOn());
    EXPECT_EQ(dev->status(), 0);
    const std::vector<std::pair<int, std::string>> expected = {{2, "ON"}, {0, "OFF"}};
    EXPECT_EQ(events.events(), expected);
    // Silence: no answer to the status.
    generator.override("22", "");
    EXPECT_EQ(dev->status(), 3);
}

TEST_F(HvsupplyTest, LineThatGoesAway)
{
    open();
    ASSERT_EQ(dev->setVoltage(50.0), 0);
    events.clear();
    generator.closeLine();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the generator's poll lets go
    EXPECT_EQ(dev->setVoltage(60.0), -1);
    EXPECT_EQ(dev->turnXrayOn(), -1);
    EXPECT_EQ(dev->turnXrayOff(), -1);
    EXPECT_DOUBLE_EQ(dev->voltage(), 50);
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(contains(logText(), "Cannot send command: 10,600,"));
    EXPECT_TRUE(contains(dev->lastError(), "Cannot send command: 99,0,"));
    EXPECT_EQ(dev->status(), 3);
    const auto start = std::chrono::steady_clock::now();
    dev->closeDevice();
    EXPECT_FALSE(dev->monitorRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A generator that keeps sending without ending its reply is cut off, fast chatter by the
// length of a reply and slow chatter by its time: the command fails with a message, and
// once the line is quiet the next command works. The call comes while the monitor is in its
// pass, each exchange of which the chatter stretches to its bound: the call gets the device
// before the monitor's next exchange, so it lasts at most two exchanges (the monitor's
// under way and its own) instead of the rest of the pass.
TEST_F(HvsupplyTest, GeneratorThatKeepsSendingIsCutOff)
{
    open();
    ASSERT_EQ(dev->setVoltage(50.0), 0);
    events.clear();
    // Two exchanges at their time bound, with room for a loaded machine; a call kept behind
    // the monitor's pass would wait for up to eight more.
    const double bound = 2 * HvsupplyDev::kReplyMaxSeconds + 2.0;
    struct Case {
        int everyMs, bytes;
        // Whether each exchange lasts its whole time bound, so that a monitor exchange
        // slipping in before the call would show even on a loaded machine (fast chatter
        // ends an exchange within milliseconds, shorter than a scheduling delay).
        bool slow;
    };
    for (const Case& c : {Case{1, 8, false}, Case{40, 1, true}}) {
        // The chatter starts while the monitor is early in its pass ("98," is its second
        // of nine commands; nothing else is sent meanwhile), and the call comes once an
        // exchange of it has begun since.
        generator.clear();
        ASSERT_TRUE(generator.waitFor("98,", 5000)) << c.everyMs;
        generator.chatterFor(30000, c.everyMs, c.bytes);
        const size_t chatterFrom = generator.bodies().size();
        ASSERT_TRUE(instrsim::eventually([&] { return generator.bodies().size() > chatterFrom; }, 5000));
        const size_t before = generator.bodies().size();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dev->setVoltage(60.0), -1) << c.everyMs;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, bound) << c.everyMs;
        const std::vector<std::string> bodies = generator.bodies();
        const auto own = std::find(bodies.begin() + long(before), bodies.end(), std::string("10,600,"));
        ASSERT_NE(own, bodies.end()) << c.everyMs;
        if (c.slow) {
            // At most one monitor exchange began between the call and its own command: the
            // one that may have started just before the call was counted as waiting.
            std::string between;
            for (auto it = bodies.begin() + long(before); it != own; ++it)
                between += *it + " ";
            EXPECT_LE(own - (bodies.begin() + long(before)), 1) << between;
        }
        EXPECT_TRUE(contains(logText(), "Reply to 10,600,")) << c.everyMs;
        EXPECT_DOUBLE_EQ(dev->voltage(), 50);
        EXPECT_TRUE(events.events().empty());
        generator.chatterFor(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(dev->setVoltage(55.0), 0) << c.everyMs;
        EXPECT_DOUBLE_EQ(dev->voltage(), 55);
        ASSERT_EQ(dev->setVoltage(50.0), 0);
        events.clear();
    }
    const std::string log = logText();
    EXPECT_TRUE(contains(log, "[ERR]: Reply to 10,600,")) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(contains(log, "longer than 256 bytes"));
    EXPECT_TRUE(contains(log, "did not end within 2 s"));
}

TEST_F(HvsupplyTest, CloseSwitchesOffAndStopsTheMonitor)
{
    open();
    ASSERT_EQ(dev->turnXrayOn(), 0);
    events.clear();
    EXPECT_EQ(dev->closeDevice(), 0);
    EXPECT_FALSE(dev->monitorRunning());
    EXPECT_FALSE(generator.xrayOn);
    const std::vector<std::pair<int, std::string>> expected = {{0, "OFF"}};
    EXPECT_EQ(events.events(), expected);
    EXPECT_EQ(dev->closeDevice(), 0);
}

TEST(HvsupplyLibrary, NodeMissingOrPresent)
{
    TestCore core;
    {
        HwLib lib;
        lib.portPath = core.file("no-such-node");
        ASSERT_EQ(lib.open(&core), 0);
        zv::PtrList<zv::IHwDev*> list;
        lib.deviceList(&list);
        EXPECT_TRUE(list.vect().empty());
        EXPECT_TRUE(contains(instrsim::readFile(core.file("hvsupply.log")), "No Device hvsupply found"));
        lib.close();
    }
    Generator generator;
    HwLib lib;
    lib.portPath = generator.path;
    std::vector<int> libEvents;
    lib.setLibEventFunc([](uint32_t e, long, void* u) { static_cast<std::vector<int>*>(u)->push_back(int(e)); },
                        &libEvents);
    ASSERT_EQ(lib.open(&core), 0);
    zv::PtrList<zv::IHwDev*> list;
    lib.deviceList(&list);
    ASSERT_EQ(list.vect().size(), 1u);
    EXPECT_EQ(lib.refreshDevices(), 0);
    zv::PtrList<zv::IHwDev*> again;
    lib.deviceList(&again);
    EXPECT_EQ(again.vect(), list.vect());
    EXPECT_TRUE(libEvents.empty());
    lib.portPath = core.file("gone");
    EXPECT_EQ(lib.refreshDevices(), 0);
    EXPECT_EQ(libEvents, std::vector<int>{ZV_HWLIBEVT_DEVICE_REMOVED});
    lib.close();
}

} // namespace
