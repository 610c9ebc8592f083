// The four chip-device bases and the library object in process, without a core: identity
// and defaults, trigger flags, busy and software-trigger events, the pixel words written for
// a configuration, DAC table checks, logging routes, settings, close and the recovery after
// a board error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ahwlib.h"
#include "ampx2dev.h"
#include "ampx3dev.h"
#include "atpx2dev.h"
#include "atpx3dev.h"
#include "nothreads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Owns a fresh directory and deletes it with its contents on destruction. The tests declare it
// before the devices that log into it, so the devices are destroyed first and the directory last.
struct TempDir {
    TempDir()
    {
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer of our own; path
        // then takes a copy before tmpl goes.
        std::string tmpl = (fs::temp_directory_path() / "zv_hwdev_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Calls, events and log lines, as text in order.
struct Journal {
    std::vector<std::string> lines;
    // The user datum is the Journal itself. Events and log lines go into the same vector, so a
    // test can check how the two interleave.
    static void event(uint32_t event, long value, void* user)
    {
        static_cast<Journal*>(user)->lines.push_back("event " + std::to_string(event) + " " + std::to_string(value));
    }
    static void logLine(uint32_t level, const char* text, void* user)
    {
        static_cast<Journal*>(user)->lines.push_back("log " + std::to_string(level) + " " + text);
    }
};

// Opens the protected state of a base to the tests, and records the hardware calls.
template <class Base>
struct Rec : Base {
    // The base gets the directory as its third argument and an optional settings file as its
    // fourth. The fixed name and serial make log file names predictable: "TestDev" with "42" gives
    // testdev_42.log.
    Rec(const char* deviceName, const std::string& dir, const std::string& fourth = "")
        : Base(deviceName, nullptr, dir.c_str(), fourth.c_str())
    {
        this->info.name = "TestDev";
        this->serialText = "42";
        this->chipCount = 1;
    }
    // Runs after the destructor of a derived test device and before that of the chip base. The
    // flag lives outside the object, so it can still be read once the device is gone.
    ~Rec() override
    {
        if (destroyed)
            *destroyed = true;
    }
    using Base::chipIds;
    using Base::connected;
    using Base::debugLog;
    using Base::hwStart;
    using Base::hwStop;
    using Base::log;
    using Base::logError;
    using Base::logRotate;
    using Base::noChip;
    using Base::savedDacs;
    using Base::savedPixCfg;
    using Base::swStart;
    using Base::swStop;
    using Base::chipCount;
    using Base::serialText;

    // The post-increment makes exactly the first failResets calls fail: with 1, the first call
    // returns -9 and the second 0. Failed calls are recorded as well.
    int resetDevice() override { return step("resetDevice", resets++ < failResets ? -9 : 0); }
    int eraseMatrix() override { return step("eraseMatrix", 0); }
    // The base version runs first, so what it does with the voltage happens even when the recorded
    // step is told to fail.
    int setBias(double volts) override
    {
        Base::setBias(volts);
        return step("setBias", 0);
    }
    // Records the call before choosing the result, so a failing step still appears in calls.
    // failAt is compared with the whole text, arguments included: to fail the DAC step it would
    // have to be "setMpx2Dacs 2 -1", not just the method name. The empty default matches none of
    // the recorded steps.
    int step(const std::string& what, int rc)
    {
        calls.push_back(what);
        return what == failAt ? -7 : rc;
    }

    std::vector<std::string> calls;
    std::string failAt;
    int failResets = 0;
    int resets = 0;
    bool* destroyed = nullptr;
};

// Timepix/Medipix2 base with the matrix write replaced: the words stay in written instead of going
// to a board, while the DAC and clock setters still run the base code.
struct Mpx2 : Rec<AMpx2Dev> {
    using Rec::Rec;
    using AMpx2Dev::timepix;
    // Copies the words, because the caller's array need only live for the length of this call.
    int writeMatrix(const uint16_t* words, size_t count, bool) override
    {
        written.assign(words, words + count);
        return step("writeMatrix", 0);
    }
    // The text holds the number of values and the chip index but not the values, so comparisons of
    // calls do not cover the DAC contents.
    int setMpx2Dacs(const uint16_t* v, uint32_t n, int chip, int a, int b, int c, uint32_t d) override
    {
        AMpx2Dev::setMpx2Dacs(v, n, chip, a, b, c, d);
        return step("setMpx2Dacs " + std::to_string(n) + " " + std::to_string(chip), 0);
    }
    // The clock goes by pointer and the text is built after the base call, so it shows any value
    // the base wrote back, cut to a whole number.
    int setTimepixClock(double* clock) override
    {
        AMpx2Dev::setTimepixClock(clock);
        return step("setTimepixClock " + std::to_string(static_cast<int>(*clock)), 0);
    }
    std::vector<uint16_t> written;
};

struct Mpx3 : Rec<AMpx3Dev> {
    using Rec::Rec;
    using AMpx3Dev::writeMatrix;
    // The using line above keeps other base overloads of this name visible, which declaring the
    // override alone would hide.
    int writeMatrix(uint32_t* words, size_t count, uint8_t counter, bool) override
    {
        written.assign(words, words + count);
        return step("writeMatrix counter " + std::to_string(counter), 0);
    }
    std::vector<uint32_t> written;
};

struct Tpx2 : Rec<ATpx2Dev> {
    using Rec::Rec;
    int readPixelCfg(uint8_t*, size_t) override { return 0; }
    // Runs the real table check and records its result with the arguments. It does not go through
    // step, so failAt has no effect on it.
    int setDac(uint32_t chip, uint32_t index, uint16_t value) override
    {
        int rc = ATpx2Dev::setDac(chip, index, value);
        calls.push_back("setDac " + std::to_string(chip) + " " + std::to_string(index) + " " +
                        std::to_string(value) + " -> " + std::to_string(rc));
        return rc;
    }
};

struct Tpx3 : Rec<ATpx3Dev> {
    using Rec::Rec;
    using ATpx3Dev::setDeviceStatus;
    using ATpx3Dev::waitForSoftwareTrigger;
};

TEST(ChipDevBases, IdentityAndDefaults)
{
    TempDir dir;
    Mpx2 mpx2("m2", dir.path);
    Mpx3 mpx3("m3", dir.path);
    Tpx2 tpx2("t2", dir.path);
    Tpx3 tpx3("t3", dir.path);
    // One row per chip family. A format2 of 0 means there is no second data format after the frame
    // format; in this table only the Timepix3 row has one.
    struct Row {
        zv::IHwDevMpx* dev;
        int type;
        uint32_t chipType, acqTypes, format2;
    };
    const Row rows[] = {
        {&mpx2, ZV_DEVTYPE_MPX2, ZV_CHIPTYPE_TPX, 0, 0},
        {&mpx3, ZV_DEVTYPE_MPX3, ZV_CHIPTYPE_MPX3, 0, 0},
        {&tpx2, ZV_DEVTYPE_TPX2, ZV_CHIPTYPE_TPX2, 0, 0},
        {&tpx3, ZV_DEVTYPE_TPX3, ZV_CHIPTYPE_TPX3, ZV_ACQTYPE_DATADRIVEN, ZV_DATAFORMAT_TPX3_PIXELS},
    };
    for (const Row& r : rows) {
        zv::IHwDevMpx* d = r.dev;
        SCOPED_TRACE(d->deviceName());
        EXPECT_EQ(d->deviceType(), r.type);
        zv::_devMpxInfo info;
        d->devMpxInfo(&info);
        EXPECT_EQ(info.chipType, r.chipType);
        EXPECT_EQ(info.pixelCount, 65536u);
        EXPECT_EQ(info.supportedAcqTypes, r.acqTypes);
        EXPECT_EQ(info.dataFormats[0], uint32_t(ZV_DATAFORMAT_FRAME));
        EXPECT_EQ(info.dataFormats[1], r.format2);
        EXPECT_DOUBLE_EQ(info.acqTimeMin, 4e-08);
        EXPECT_DOUBLE_EQ(info.biasMax, 100.0);
        zv::_DevInfo devInfo;
        d->devInfo(&devInfo);
        EXPECT_EQ(devInfo.type, 3u);
        EXPECT_EQ(devInfo.vendor, 2u);
        EXPECT_FALSE(d->isConnected());
        EXPECT_FALSE(d->isBusy());
        // "Not supported" without a text; the other defaults do nothing.
        EXPECT_EQ(d->sendRawData(nullptr, 0, 0, 0, 0), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(d->receiveRawData(nullptr, 0, 0, 0, 0), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(d->executeCE(0, nullptr, nullptr), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(d->doSensorRefresh(), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(d->loadConfigurationFromDevice(nullptr), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(d->saveConfigurationToDevice(nullptr), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(d->chipsLayout(nullptr, nullptr, nullptr, nullptr), ZV_ERR_NOT_SUPPORTED);
        // Both start at 5, so the zeros below show that the refused call still clears its outputs
        // rather than leaving them as they were.
        double volts = 5, current = 5;
        EXPECT_EQ(d->biasVoltageCurrentSense(&volts, &current), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(volts, 0.0);
        EXPECT_EQ(current, 0.0);
        // None of the refusals above may set an error text; callers have only the return code to
        // go by.
        EXPECT_STREQ(d->lastError(), "");
        EXPECT_EQ(d->resetMedipix(), 0);
        EXPECT_EQ(d->startAcquisition(1, 1.0), 0);
        EXPECT_EQ(d->adcCount(), 0u);
        EXPECT_TRUE(d->isTriggerMaster());
        EXPECT_FALSE(d->isConfigurationInDeviceSupported());
        EXPECT_EQ(d->privateInterface(), nullptr);
        EXPECT_EQ(d->lastData(), nullptr); // no core to make a frame with
    }
    EXPECT_EQ(tpx2.burnChipID("x"), ZV_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(mpx2.isTimepix());
    zv::_devTpx3Info t3;
    tpx3.devTpx3Info(&t3);
    EXPECT_EQ(t3.maxPulseCount, 65535u);
    EXPECT_EQ(t3.maxPhase, 15);
    EXPECT_EQ(t3.maxCharge, 900000u);
    zv::_devMpx3Info m3;
    mpx3.devMpx3Info(&m3);
    EXPECT_DOUBLE_EQ(m3.maxCharge1, 10000.0);
}

TEST(ChipDevBases, AcqModeSplitsTheTriggerFlags)
{
    TempDir dir;
    Tpx3 d("t3", dir.path);
    struct Case {
        uint32_t mode;
        bool hwStart, hwStop, swStart, swStop;
    };
    // The same device takes all four modes in turn, so each call must also clear flags left by the
    // one before. 0x05 sets bits 0 and 2 and gives both start flags, 0x0A sets bits 1 and 3 and
    // gives both stop flags, and 0x10 lies outside these four bits and leaves all of them off.
    for (Case c : {Case{0x05, true, false, true, false}, Case{0x0A, false, true, false, true}, Case{0x10, false, false, false, false},
                   Case{0x0F, true, true, true, true}}) {
        EXPECT_EQ(d.setAcqMode(c.mode), 0);
        EXPECT_EQ(d.hwStart, c.hwStart) << c.mode;
        EXPECT_EQ(d.hwStop, c.hwStop) << c.mode;
        EXPECT_EQ(d.swStart, c.swStart) << c.mode;
        EXPECT_EQ(d.swStop, c.swStop) << c.mode;
    }
}

TEST(ChipDevBases, BusyStatusAndTriggerEvents)
{
    TempDir dir;
    Tpx3 d("t3", dir.path);
    Journal j;
    d.setEventFunc(&Journal::event, &j);
    d.setBusy(true);
    // Repeating the current state must not raise an event: three setBusy calls give only "event 7
    // 1" and "event 7 0". The status change that follows raises event 8 with the status code as
    // its value.
    d.setBusy(true);
    d.setBusy(false);
    d.setDeviceStatus(2, "hot");
    EXPECT_EQ(j.lines, (std::vector<std::string>{"event 7 1", "event 7 0", "event 8 2"}));
    EXPECT_EQ(d.deviceStatus(), 2);
    EXPECT_STREQ(d.deviceStatusText(), "hot");

    // A trigger before the wait is kept for it.
    j.lines.clear();
    d.doSoftwareTrigger(0);
    // The wait also uses the trigger up. Were it still pending, the aborted wait further down
    // would return true.
    EXPECT_TRUE(d.waitForSoftwareTrigger(nullptr));
    EXPECT_EQ(j.lines, std::vector<std::string>{"event 9 0"});
    // An abort from another thread ends the wait without a trigger.
    std::atomic<bool> abort{false};
    std::thread aborter([&] {
        std::this_thread::sleep_for(50ms);
        abort = true;
    });
    EXPECT_FALSE(d.waitForSoftwareTrigger(&abort));
    aborter.join();
    // A trigger from another thread releases the wait.
    std::thread trigger([&] {
        // The pause makes it likely that the main thread is already waiting. If it is not, the
        // trigger is kept for it and the result is the same.
        std::this_thread::sleep_for(50ms);
        d.doSoftwareTrigger(0);
    });
    // The test does not clear abort after the previous wait, so this one must not end on that old
    // request: returning at once because of it would give false.
    EXPECT_TRUE(d.waitForSoftwareTrigger(&abort));
    trigger.join();

    // Status is kept by the Timepix3 and Timepix2 bases only.
    Mpx2 m("m2", dir.path);
    EXPECT_EQ(m.deviceStatus(), 0);
    EXPECT_STREQ(m.deviceStatusText(), "");
}

TEST(ChipDevBases, PixelConfigurationWords)
{
    TempDir dir;
    struct Case {
        bool timepix;
        uint8_t byte;
        uint16_t word;
    };
    // For a Timepix the zero byte gives 0x2000; bit 1 of the byte clears that bit, bit 0 adds
    // 0x0080 and bit 7 adds 0x0040. Otherwise the zero byte gives 0x0200, 0x01 adds 0x0001 and
    // 0x20 adds 0x1000. With 0xFF the 0x0200 bit goes and seven others are set, giving 0x1DC1. So
    // the same byte 0x01 becomes 0x2080 or 0x0201 depending on the timepix flag.
    const Case mpx2Cases[] = {
        {true, 0x02, 0x0000}, {true, 0x00, 0x2000}, {true, 0x01, 0x2080}, {true, 0x80, 0x2040},
        {false, 0x00, 0x0200}, {false, 0xFF, 0x1DC1}, {false, 0x01, 0x0201}, {false, 0x20, 0x1200},
    };
    for (const Case& c : mpx2Cases) {
        Mpx2 d("m2", dir.path);
        d.timepix = c.timepix;
        // The matrix is written only for a connected device with a chip, so both flags are set by
        // hand here.
        d.connected = true;
        d.noChip = false;
        // Two equal bytes must give two equal words, which also checks that there is one word per
        // byte.
        const uint8_t bytes[] = {c.byte, c.byte};
        EXPECT_EQ(d.setPixelCfg(bytes, 2), 0);
        EXPECT_EQ(d.written, (std::vector<uint16_t>{c.word, c.word})) << c.timepix << " " << int(c.byte);
    }
    struct Case3 {
        uint16_t value;
        uint32_t word;
    };
    // Here a pixel takes two bytes and becomes one 32-bit word. A zero value gives 0x0801; 0x0008
    // adds 0x0002 and 0x0100 adds 0x0040. 0x1FFB clears both bits of the zero word and sets bits 1
    // to 10, giving 0x07FE.
    for (Case3 c : {Case3{0x0000, 0x0801}, Case3{0x1FFB, 0x07FE}, Case3{0x0008, 0x0803}, Case3{0x0100, 0x0841}}) {
        Mpx3 d("m3", dir.path);
        d.connected = true;
        d.noChip = false;
        uint8_t bytes[3];
        // The value is laid out in the byte order of the host, so the array holds a native 16-bit
        // integer.
        std::memcpy(bytes, &c.value, 2);
        bytes[2] = 0xEE; // an odd last byte is ignored
        EXPECT_EQ(d.setPixelCfg(bytes, 3), 0);
        EXPECT_EQ(d.written, std::vector<uint32_t>{c.word}) << c.value;
        EXPECT_EQ(d.calls.back(), "writeMatrix counter 1");
    }
    // Not connected: refused with -1, nothing written, the copy kept.
    Mpx2 d("m2", dir.path);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(d.setPixelCfg(bytes, 3), -1);
    EXPECT_STREQ(d.lastError(), "Device not connected or no chip");
    EXPECT_TRUE(d.written.empty());
    // The size and the last byte show that the configuration is saved before the connection check
    // refuses it, so a refused call still replaces the saved copy.
    ASSERT_EQ(d.savedPixCfg.size, 3u);
    EXPECT_EQ(d.savedPixCfg.data[2], 3);
    // A null array of non-zero length is refused before anything is kept.
    EXPECT_EQ(d.setPixelCfg(nullptr, 3), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(d.savedPixCfg.size, 3u);
}

TEST(ChipDevBases, Timepix2DacTable)
{
    TempDir dir;
    Tpx2 d("t2", dir.path);
    d.chipCount = 2;
    // setDac checks against this table, and without initDevice the test has to size it itself: 2
    // chips of 20 DACs, 40 entries.
    d.savedDacs.resize(2 * ATpx2Dev::kDacsPerChip);
    std::fill(d.savedDacs.data, d.savedDacs.data + d.savedDacs.size, 0);
    const uint16_t values[] = {11, 12};
    EXPECT_EQ(d.setDacs(values, 2, 1), 0);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"setDac 1 0 11 -> 0", "setDac 1 1 12 -> 0"}));
    // Entries are ordered chip by chip, at chip * 20 + DAC, so the first value of chip 1 lands at
    // 20.
    EXPECT_EQ(d.savedDacs.data[20], 11);
    EXPECT_EQ(d.savedDacs.data[21], 12);
    d.calls.clear();
    // Chip -1 stands for all chips: the value is set on chip 0 and then on chip 1.
    EXPECT_EQ(d.setDacs(values, 1, -1), 0);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"setDac 0 0 11 -> 0", "setDac 1 0 11 -> 0"}));
    // A chip index the device does not have calls nothing.
    d.calls.clear();
    EXPECT_EQ(d.setDacs(values, 2, 5), 0);
    EXPECT_TRUE(d.calls.empty());

    // Outside the table: -1005 with the sizes, the table unchanged.
    const std::vector<uint16_t> before(d.savedDacs.data, d.savedDacs.data + d.savedDacs.size);
    struct Case {
        uint32_t chip, dac;
    };
    // Each index must be checked on its own. Chip 0 with DAC 20 would give flat position 20, which
    // is inside the table but belongs to chip 1. 0xFFFFFFFF is -1 as a signed number, which
    // setDacs takes as all chips but setDac must refuse.
    for (Case c : {Case{2, 0}, Case{0, 20}, Case{1, 40}, Case{0xFFFFFFFFu, 0}}) {
        EXPECT_EQ(d.setDac(c.chip, c.dac, 99), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(std::string(d.lastError()),
                  "Invalid DAC (chip " + std::to_string(c.chip) + ", DAC " + std::to_string(c.dac) +
                      "): the table holds 20 DACs for 2 chips");
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), d.savedDacs.data));
    // Each refused value counts in the sum setDacs returns.
    const uint16_t many[21] = {};
    // DACs 0 to 19 return 0 and only number 20 is refused, so the sum is exactly one error code.
    // Two refused values would give twice that code.
    EXPECT_EQ(d.setDacs(many, 21, 0), ZV_ERR_INVALID_ARG);
}

TEST(ChipDevBases, LogFileRoutesAndSettings)
{
    TempDir dir;
    {
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // on disk before the device is created.
        std::ofstream(dir / "t3.ini") << "[Settings]\nDebugLog = true\nLogRotate = false\n";
    }
    Tpx3 d("t3", dir.path, dir / "t3.ini");
    d.serialText = "../x";
    Journal j;
    d.setLogMsgFunc(&Journal::logLine, &j);
    // Before initDevice there is no log file; the message still reaches the function.
    EXPECT_EQ(d.logError(-5, "early %d", 1), -5);
    ASSERT_EQ(d.initDevice(), 0);
    EXPECT_FALSE(d.logRotate);
    ASSERT_NE(d.log, nullptr);
    EXPECT_EQ(d.log->logLevel, 3);
    // The serial is device text: no path separators or leading dot in the file name.
    const std::string logPath = dir / "testdev__._x.log";
    EXPECT_EQ(d.log->filePath, logPath);
    EXPECT_EQ(d.logError(2, "two"), 2);
    EXPECT_EQ(d.logError(3, "three"), 3);
    EXPECT_EQ(d.logError(0, "zero"), 0);
    EXPECT_EQ(d.logError(7, "seven"), 7);
    EXPECT_STREQ(d.lastError(), "seven");
    d.logDbg("debug %s", "line");
    d.logMsg("message");
    // The code selects the route: -5 arrives as level 1, 2 and 3 as their own level, while 0 and 7
    // do not reach the function. All codes logged after initDevice are in the file as [ERR], and
    // the last one still sets lastError. Debug and message lines go to the file only.
    EXPECT_EQ(j.lines, (std::vector<std::string>{"log 1 early 1", "log 2 two", "log 3 three"}));
    std::string text = readText(logPath);
    for (const char* line : {"[ERR]: two", "[ERR]: three", "[ERR]: zero", "[ERR]: seven", "[DBG]: debug line", "[MSG]: message"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // Without the settings file the flags stay: errors only, and the old file is kept aside.
    Tpx3 quiet("t3", dir.path, dir / "missing.ini");
    ASSERT_EQ(quiet.initDevice(), 0);
    EXPECT_EQ(quiet.log->logLevel, 1);
    // The second start finds the testdev_42.log of the first and must rename it, as rotation is
    // still on. The first start had nothing to keep, because the earlier device used another
    // serial, hence exactly one kept file.
    ASSERT_EQ(quiet.initDevice(), 0);
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path))
        kept += e.path().filename().string().rfind("testdev_42.log_", 0) == 0;
    EXPECT_EQ(kept, 1);
    // The Medipix3 base logs every level whatever the settings say.
    Mpx3 m3("m3", dir.path);
    ASSERT_EQ(m3.initDevice(), 0);
    EXPECT_EQ(m3.log->logLevel, 3);
}

TEST(ChipDevBases, CloseIsHarmlessTwiceAndKeepsWhatTheFamilyKeeps)
{
    TempDir dir;
    Tpx2 t("t2", dir.path);
    Mpx3 m("m3", dir.path);
    Journal j;
    // Both devices share one Journal, so the single line expected at the end shows which of them
    // still reports.
    for (zv::IHwDevMpx* d : {static_cast<zv::IHwDevMpx*>(&t), static_cast<zv::IHwDevMpx*>(&m)}) {
        d->setLogMsgFunc(&Journal::logLine, &j);
        ASSERT_EQ(d->initDevice(), 0);
    }
    // Set by hand, as no hardware supplies the chip IDs or the connection; closing must drop the
    // connection in both families but the IDs only in the Timepix2 one.
    t.chipIds = {"A01-W0001"};
    m.chipIds = {"B02-W0002"};
    t.connected = m.connected = true;
    for (zv::IHwDevMpx* d : {static_cast<zv::IHwDevMpx*>(&t), static_cast<zv::IHwDevMpx*>(&m)}) {
        EXPECT_EQ(d->closeDevice(), 0);
        EXPECT_EQ(d->closeDevice(), 0);
        EXPECT_FALSE(d->isConnected());
    }
    EXPECT_EQ(t.log, nullptr);
    EXPECT_TRUE(t.chipIds.empty());
    EXPECT_EQ(m.chipIds, std::vector<std::string>{"B02-W0002"});
    // The Medipix3 base dropped the log function, the Timepix2 base kept it.
    t.logError(-1, "timepix2");
    m.logError(-1, "medipix3");
    EXPECT_EQ(j.lines, std::vector<std::string>{"log 1 timepix2"});
}

// A log function may call back into its device (a script stops the series on an error): it
// runs with none of the device's locks held. Replacing it waits for a call running on another
// thread, so that the old function's user datum may go once the replacement returns; a
// replacement from inside the function does not wait for itself.
TEST(ChipDevBases, TheLogFunctionRunsUnlockedAndIsReplacedOnlyOnceItsCallsEnded)
{
    TempDir dir;
    Tpx3 d("t3", dir.path);
    ASSERT_EQ(d.initDevice(), 0);
    // Joins on leaving the scope. A failing ASSERT returns from the test early, and destroying a
    // std::thread that is still joinable would end the whole process. Each one is declared after
    // its Probe, so the thread finishes before the Probe it uses is destroyed.
    struct Joined {
        std::thread thread;
        ~Joined()
        {
            if (thread.joinable())
                thread.join();
        }
    };
    // Handshake between the test and a running log function: entered says that the function has
    // begun, release lets it go on. A promise can be set only once, so a Probe serves a single
    // call. released is built from release and therefore has to be declared after it.
    struct Probe {
        std::promise<void> entered, release;
        std::shared_future<void> released{release.get_future().share()};
        std::atomic<bool> ended{false};
        bool deviceCallWhileRunning = false;
    };

    // A device call that takes the log lock (a line of the device log) while the function
    // runs on the reporting thread: it returns before the function does.
    {
        Probe p;
        d.setLogMsgFunc(
            [](uint32_t, const char*, void* user) {
                auto* q = static_cast<Probe*>(user);
                q->entered.set_value();
                // True only if the test got past its own logMsg and released us in time. If logMsg
                // had to wait for this function, the ten seconds would run out and the flag would
                // stay false instead of the test hanging.
                q->deviceCallWhileRunning = q->released.wait_for(10s) == std::future_status::ready;
            },
            &p);
        Joined reporter{std::thread([&] { d.logError(-1, "board gone"); })};
        // Without this wait logMsg could run before the function was entered, and the check would
        // prove nothing.
        ASSERT_EQ(p.entered.get_future().wait_for(10s), std::future_status::ready);
        d.logMsg("while the log function runs");
        p.release.set_value();
        reporter.thread.join();
        EXPECT_TRUE(p.deviceCallWhileRunning) << "the device log waited for the log function";
        // The function is removed before p goes out of scope, because the device would otherwise
        // keep a pointer to a dead Probe.
        d.setLogMsgFunc(nullptr, nullptr);
    }

    // A replacement on another thread returns only once the running call has ended.
    {
        Probe p;
        d.setLogMsgFunc(
            [](uint32_t, const char*, void* user) {
                auto* q = static_cast<Probe*>(user);
                q->entered.set_value();
                q->released.wait_for(10s);
                // Set as the last act of the function, so a replacement that returns while this is
                // still false has not waited for the call to end.
                q->ended = true;
            },
            &p);
        Joined reporter{std::thread([&] { d.logError(-1, "board gone"); })};
        ASSERT_EQ(p.entered.get_future().wait_for(10s), std::future_status::ready);
        std::atomic<bool> replaced{false}, endedFirst{false};
        Joined replacer{std::thread([&] {
            d.setLogMsgFunc(nullptr, nullptr);
            // Read straight after the replacement returns and before replaced is set, so it
            // captures the state at that moment.
            endedFirst = p.ended.load();
            replaced = true;
        })};
        // Time for a replacement that does not wait to return early; one that waits passes
        // whatever the pause.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(replaced);
        p.release.set_value();
        replacer.thread.join();
        EXPECT_TRUE(endedFirst);
    }

    // The function drops itself from inside its call: that returns, and later errors call
    // nothing.
    std::pair<Tpx3*, int> dropper{&d, 0};
    d.setLogMsgFunc(
        [](uint32_t, const char*, void* user) {
            auto* self = static_cast<std::pair<Tpx3*, int>*>(user);
            ++self->second;
            self->first->setLogMsgFunc(nullptr, nullptr);
        },
        &dropper);
    // The function runs on this very thread and replaces itself; waiting for the running call to
    // end would block forever. The second error then finds no function, so the count stays at 1,
    // but its text is still kept.
    d.logError(-1, "first");
    d.logError(-1, "second");
    EXPECT_EQ(dropper.second, 1);
    EXPECT_STREQ(d.lastError(), "second");
}

TEST(ChipDevBases, RecoveryAfterABoardError)
{
    TempDir dir;
    struct Case {
        const char* failAt;
        int failResets;
        bool result;
        std::vector<std::string> calls;
    };
    // The full order of a recovery: reset, then the saved pixel matrix, DACs, bias and clock are
    // written back, and the matrix is erased last.
    const std::vector<std::string> all = {"resetDevice", "writeMatrix", "setMpx2Dacs 2 -1", "setBias",
                                          "setTimepixClock 40", "eraseMatrix"};
    // One failed reset is tried again; after two the recovery gives up without touching anything
    // else. A failure in a later step ends it there with false and no retry. When eraseMatrix
    // fails, all steps have run and the result is still false.
    const Case cases[] = {
        {"", 0, true, all},
        {"", 1, true, {"resetDevice", "resetDevice", "writeMatrix", "setMpx2Dacs 2 -1", "setBias", "setTimepixClock 40", "eraseMatrix"}},
        {"", 2, false, {"resetDevice", "resetDevice"}},
        {"writeMatrix", 0, false, {"resetDevice", "writeMatrix"}},
        {"setBias", 0, false, {"resetDevice", "writeMatrix", "setMpx2Dacs 2 -1", "setBias"}},
        {"eraseMatrix", 0, false, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failAt) + " resets " + std::to_string(c.failResets));
        Mpx2 d("m2", dir.path);
        d.connected = true;
        d.noChip = false;
        const uint8_t cfg[] = {0, 0};
        // This and the next setters give the device the state that the recovery has to restore, so
        // they must run before it.
        d.setPixelCfg(cfg, 2);
        const uint16_t dacs[] = {5, 6};
        d.setDacs(dacs, 2, -1);
        double clock = 40;
        d.setTimepixClock(&clock);
        d.setBias(12.5);
        // Drops the setup calls, so the comparison sees the recovery alone. The failures are armed
        // only afterwards, so that they do not hit the setup.
        d.calls.clear();
        d.failAt = c.failAt;
        d.failResets = c.failResets;
        EXPECT_EQ(d.reinitDeviceAfterError(), c.result);
        EXPECT_EQ(d.calls, c.calls);
    }
}

TEST(ChipDevBases, AnAcquisitionThreadThatCannotBeCreatedIsReportedAndClearsBusy)
{
    TempDir dir;
    struct Dev : Tpx3 {
        using Tpx3::Tpx3;
        // Busy is set before the thread is started, so a failed start has to take it back;
        // otherwise the device would look busy with no thread to end it.
        int startAcquisition(uint32_t, double) override
        {
            setBusy(true);
            return startAcqThread();
        }
        void acqFunc() override { ran = true; }
        std::atomic<bool> ran{false};
    } d("t3", dir.path);
    Journal j;
    d.setEventFunc(&Journal::event, &j);
    d.setLogMsgFunc(&Journal::logLine, &j);
    int rc;
    {
        // Kept in a block of its own so that it ends before the results are checked.
        NoThreads noThreads;
        if (!noThreads.active)
            GTEST_SKIP() << "the default thread attributes cannot be changed here";
        rc = d.startAcquisition(1, 0.1);
    }
    EXPECT_EQ(rc, -1018);
    EXPECT_FALSE(d.isBusy());
    EXPECT_FALSE(d.ran);
    // The order matters: the error is logged while the device is still busy, and only then is busy
    // cleared. A listener that reacts to the end of busy has already been told the reason.
    EXPECT_EQ(j.lines, (std::vector<std::string>{"event 7 1", "log 1 Cannot start the acquisition thread (-1018)",
                                                 "event 7 0"}));
}

TEST(HwLib, CloseClosesThenDestroysInCreationOrder)
{
    TempDir dir;
    struct Lib : AHwLib {
        using AHwLib::devices;
    } lib;
    zv::PtrList<zv::IHwDev*> list;
    EXPECT_EQ(lib.close(), 0);
    EXPECT_EQ(lib.deviceList(&list), 0);
    EXPECT_EQ(list.size(), 0u);

    bool destroyed[3] = {false, false, false};
    std::vector<std::string> order;
    struct Dev : Tpx2 {
        Dev(const std::string& dir, std::vector<std::string>* order, const char* n) : Tpx2(n, dir), order(order) {}
        // Returns an error on purpose: the library must go on to destroy this device and close the
        // rest.
        int closeDevice() override
        {
            // The suffix would show up in the expected order if a device were closed after its
            // destruction.
            order->push_back(std::string("close ") + deviceName() + (destroyedFlag() ? " after destroy" : ""));
            return -3; // ignored
        }
        bool destroyedFlag() const { return destroyed && *destroyed; }
        ~Dev() override { order->push_back(std::string("destroy ") + deviceName()); }
        std::vector<std::string>* order;
    };
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        // The library owns what is in devices and deletes it in close, so the test must not delete
        // these itself.
        auto* d = new Dev(dir.path, &order, names[i]);
        d->destroyed = &destroyed[i];
        lib.devices.push_back(d);
    }
    // The list is appended to, not replaced.
    zv::IHwDev* marker = reinterpret_cast<zv::IHwDev*>(0x10);
    list.add(marker);
    EXPECT_EQ(lib.deviceList(&list), 0);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.get(0), marker);
    EXPECT_EQ(list.get(1), lib.devices[0]);
    EXPECT_EQ(list.get(3), lib.devices[2]);

    EXPECT_EQ(lib.close(), 0);
    // Each device is destroyed right after its own close and before the next one is closed, rather
    // than closing all of them first.
    EXPECT_EQ(order, (std::vector<std::string>{"close a", "destroy a", "close b", "destroy b", "close c", "destroy c"}));
    EXPECT_TRUE(destroyed[0] && destroyed[1] && destroyed[2]);
    zv::PtrList<zv::IHwDev*> after;
    EXPECT_EQ(lib.deviceList(&after), 0);
    EXPECT_EQ(after.size(), 0u);
    EXPECT_EQ(lib.refreshDevices(), 0);
    EXPECT_EQ(lib.parameters(), nullptr);
}

} // namespace
