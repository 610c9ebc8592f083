// The pixel device's set-up over the simulated library's pixel hardware: the chip-set name,
// the chip layout it starts with, bias (clamped, or on an external bias source), sensor
// refresh, polarity, sensor description, ADCs, reconnection and closing; and where its
// configuration is found at start, and how it is stored in XML, MCF and binary files and in
// the device's own memory. Each scenario starts the core linked into this program in a
// child process of its own, with the simulated library listed in its "zarvo.ini".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "devhost.h"
#include "devices/devmpx.h"
#include "settings/SettingsBin.h"
#include "settings/SettingsXml.h"
#include "zv/IDevKilovolt.h"
#include "strutils.h"
#include "zvcore.h"

using namespace coretest;
using namespace devtest;

namespace {

// Kept in startup when the configuration read is switched off. It is positive, so it differs from
// 0 for a successful load and from the negative codes, such as -1010, that a failed load gives in
// these tests.
constexpr int NOT_READ = 1;

// A pixel device as a chip family builds it, as far as the set-up goes: it reads its
// configuration when it starts, as the families do when ReadCfgOnInit is on.
class TestPix : public zv::DevMpxIface<zv::DevMpx, zv::IDevMpx> {
public:
    explicit TestPix(zv::IHwDevMpx* hw) : DevMpxIface(hw, nullptr) { reconnectDelayMs = 10; }

    zv::IMpxPixCfg* pixCfg() override { return nullptr; }
    // The base class opens first, and a failure there returns before inits is raised, so inits
    // counts successful openings; the failed reconnect further down therefore still shows 1. The
    // result of the configuration load goes into startup and not into the return value: a device
    // with no configuration to find still starts and keeps its defaults.
    int initDevice() override
    {
        int result = zv::DevMpx::initDevice();
        if (result != 0)
            return result;
        ++inits;
        // A null name asks for the search through the usual places instead of one given file. This
        // runs at every successful opening, so a reconnect with ReadCfgOnInit on would read the
        // configuration again and overwrite startup.
        startup = readCfgOnInit ? loadConfigFromFile(nullptr) : NOT_READ;
        return 0;
    }

    // These accessors hand out inherited state that the scenarios compare directly, for example
    // the steps as they were parsed rather than the text they came from.
    std::vector<std::pair<double, double>> steps() const { return sensorRefreshSteps; }
    // Sets the flag that a running refresh sequence looks at while it waits. Nothing here clears
    // it again, so a scenario that sets it has to reset it before the next operation.
    void setAborting(bool on) { abortRequested = on; }
    int extSerial() const { return extBiasSerial; }
    uint32_t extIndex() const { return extBiasSrcIndex; }
    uint32_t interpolation() const { return interpolationFlags; }
    double refreshSeconds() const { return sensorRefreshTime; }

    int startup = 0;
    int inits = 0;
};

// Everything a scenario's body works with. The references point to locals of withPix and hold only
// while the body runs. A body that closes and destroys the device itself must set dev to null,
// because withPix closes and destroys whatever is still there afterwards.
struct Pix {
    Transcript& t;
    SimLib& lib;
    const TempAppDir& app;
    simhw::ISimDev* sim;
    TestPix* dev;
    Recorder& log;
    FakeGui& gui;

    // This is the live set-up of the simulated hardware, not a copy: an answer changed here in the
    // middle of a scenario applies to the next call the device makes.
    simhw::PixelSetup& setup() { return *sim->pixelSetup(); }
    // The device's log since the last call, "level|text".
    void showLog()
    {
        for (const std::string& line : log.take())
            t.add("log " + line);
    }
    // Unlike the log, the list of hardware calls is not emptied by reading it. Take callCount()
    // before the step of interest and pass it as from; with 0 the calls made while the device
    // started are listed too.
    void showCalls(size_t from = 0)
    {
        std::vector<std::string> calls = sim->calls();
        for (size_t i = from; i < calls.size(); ++i)
            t.add("hw " + calls[i]);
    }
    size_t callCount() { return sim->calls().size(); }
};

// What a scenario may change before its device exists. The setup function runs after the defaults
// of withPix are in place and before the core starts, so it can override the chip count and add
// further devices in time for the core to find them.
struct Options {
    // Lines of the main settings' [DevMpx] section.
    std::string devMpx;
    // Before the core starts: devices of the library, the pixel device's answers, files.
    std::function<void(SimLib&, simhw::ISimDev*)> setup;
    bool keepDevice = true;
};

// Writes the text unchanged, which also allows files that are malformed on purpose. The path must
// contain a slash, and only its last directory is created: the one above it has to exist. A
// directory that is already there makes mkdir fail, which does no harm, so the result is not
// looked at.
void writeText(const std::string& path, const std::string& text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    mkdir(dir.c_str(), 0700);
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the caller goes on to start the core.
    std::ofstream(path) << text;
}

// An XML configuration file of the given sections: {section, key, value} each.
void writeConfig(const std::string& path, const std::vector<std::array<std::string, 3>>& items)
{
    std::string dir = path.substr(0, path.rfind('/'));
    mkdir(dir.c_str(), 0700);
    // The store is filled without being loaded first, so the file ends up with just the given
    // items. A key left out here is really absent for the device that reads the file.
    zv::SettingsXml store(path.c_str());
    for (const auto& item : items)
        store.setString(item[0].c_str(), item[1].c_str(), item[2].c_str());
    store.save();
}

// The pixel hardware device is "Pix", serial 1234, a Timepix3 device of four chips by
// default without chip IDs and without a layout of its own.
std::vector<std::string> withPix(const TempAppDir& app, const Options& options, const std::function<void(Pix&)>& body)
{
    std::string libPath = copySimLib(app, "sim.so");
    // The [DevMpx] header closes the text so that the lines of options.devMpx fall under it; each
    // of those lines has to bring its own newline. All directories lie inside the scenario's
    // temporary directory, which keeps the configuration files of one run away from the next.
    app.writeFile("pix.ini", "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDeviceWhenNoDevs = false\n"
                             "AppDataDir = " + app.path() + "\nConfigsDir = " + (app / "configs") +
                                 "\nFactoryDir = " + (app / "factory") + "\nLogsDir = " + (app / "logs") +
                                 "\n[Hwlibs]\nHwlibs = " + libPath + "\n[Plugins]\n[DevMpx]\n" + options.devMpx);
    // The lambda runs in the child process, so changes it makes to captured objects are not seen
    // by the test. What comes back is the list of transcript lines, and that is why the bodies add
    // text and leave the EXPECT checks to the caller.
    return runInChild([&](Transcript& t) {
        SimLib lib(libPath);
        simhw::ISimDev* sim = lib->addDevice(ZV_DEVTYPE_TPX3, "Pix", 1234);
        // Set before options.setup is called, so four chips are a default that a scenario can
        // replace.
        sim->pixelSetup()->chipCount = 4;
        if (options.setup)
            options.setup(lib, sim);
        FakeGui gui;
        // The GUI is in place before the core starts, and as a local declared ahead of the device
        // it outlives both the device and the core's exit. The splash messages of a configuration
        // load are read from it later.
        zv::zvCore.setGui(&gui);
        std::string ini = app / "pix.ini";
        char arg0[] = "zarvo";
        char arg1[] = "-i";
        // The arguments are writable arrays because argv is not const; ini.data() gives the
        // string's own buffer, so the string must live through the call. The closing null is not
        // counted in the 3 that is passed.
        char* argv[] = {arg0, arg1, ini.data(), nullptr};
        int started = zv::zvCore.initialize(3, argv);
        // A good start adds nothing. A failed one adds a line that no expected list contains, so
        // the comparison fails and shows the code.
        if (started != 0)
            t.addf("start %d", started);
        Recorder log;
        auto* dev = new TestPix(sim->pixelDevice());
        // The callback is registered before the settings are read and the device is opened,
        // otherwise messages from the start, such as the one about an invalid chip layout, would
        // be lost. The recorder's address travels as a long, which must be wide enough for a
        // pointer, as it is on 64-bit Linux.
        dev->registerLogEvent(Recorder::logCallback, reinterpret_cast<long>(&log));
        // The order matters: initDevice decides by ReadCfgOnInit whether to load a configuration,
        // so the settings have to be read before it. The call for all devices comes last, once
        // this device is open.
        dev->loadIniSettings(zv::zvCore.zarvoSettings());
        dev->initDevice();
        dev->onAllDevicesInitialized();
        Pix pix{t, lib, app, sim, dev, log, gui};
        body(pix);
        // Skipped when the body has already destroyed the device and set the pointer to null. The
        // device has to be gone before the core exits, since closing it still writes its default
        // configuration file when that is switched on.
        if (pix.dev) {
            pix.dev->closeDevice();
            pix.dev->destroy();
        }
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
    });
}

// The same directory that withPix names as ConfigsDir; the two have to stay in step, or the files
// prepared by the tests would not be found.
std::string cfgDir(const TempAppDir& app) { return app / "configs"; }

// Without chip IDs the name is the serial number, and a single ID is used as it is. Several IDs
// give the one that sorts first and their count: of K09-W0123, C03-W0054, C03-W0051 and K01-W0001
// that is C03-W0051-4. The count is of IDs and not of chips, as the case with two IDs on a
// four-chip device ends in -2.
TEST(PixelDevice, ChipSetNameFromTheChipIDs)
{
    struct Case {
        std::vector<std::string> ids;
        std::string summary;
    };
    const Case cases[] = {
        {{}, "1234"},
        {{"E05-W0007"}, "E05-W0007"},
        {{"K09-W0123", "C03-W0054"}, "C03-W0054-2"},
        {{"K09-W0123", "C03-W0054", "C03-W0051", "K01-W0001"}, "C03-W0051-4"},
    };
    for (const Case& c : cases) {
        TempAppDir app;
        Options options;
        options.setup = [&](SimLib&, simhw::ISimDev* sim) { sim->pixelSetup()->chipIds = c.ids; };
        auto out = withPix(app, options, [](Pix& p) {
            zv::String summary;
            p.dev->chipIDSummaryStr(&summary);
            zv::StrList ids;
            p.dev->chipIDsList(&ids);
            std::string listed;
            for (const std::string& id : ids.vect())
                listed += id + ";";
            p.t.add(summary.str() + "|" + p.dev->fullName() + "|" + p.dev->deviceID() + "|" +
                    p.dev->defaultConfigFileName() + "|" + listed);
        });
        std::string listed;
        // The full list keeps the hardware's order; sorting affects the summary alone.
        for (const std::string& id : c.ids)
            listed += id + ";";
        EXPECT_EQ(out, (std::vector<std::string>{c.summary + "|Pix " + c.summary + "|" + c.summary + "|" +
                                                 cfgDir(app) + "/Pix-" + c.summary + ".xml|" + listed}));
    }
}

// Covers where the layout comes from: a single chip needs no question, a refused question falls
// back to the default without a message, a usable answer is taken as it is, and an answer with
// more positions than chips is dropped with a logged warning. The pixel size follows from the
// layout: 4 by 1 chips of 256 pixels give 1024x256.
TEST(PixelDevice, StartsWithTheHardwaresLayoutOrTheDefault)
{
    struct Case {
        const char* name;
        uint32_t chips;
        int layoutResult;
        uint32_t across, down;
        std::vector<uint32_t> order, angles;
        std::vector<std::string> expected;
    };
    // The expected default is calculated with the layout class itself, so the test checks that the
    // device uses that default and not what the default looks like. A change to the default table
    // does not break these cases.
    auto defaultOf = [](uint32_t chips) {
        zv::MultiChipLayout layout;
        layout.fillDefaultTable(chips, ZV_CHIPTYPE_TPX3);
        uint32_t w = 0, h = 0;
        std::vector<uint32_t> order(chips), angles(chips);
        layout.layout(&w, &h, order.data(), angles.data());
        std::string text = std::to_string(w) + "x" + std::to_string(h) + " order";
        for (uint32_t v : order)
            text += " " + std::to_string(v);
        text += " angles";
        for (uint32_t v : angles)
            text += " " + std::to_string(v);
        return text;
    };
    const Case cases[] = {
        // A one-chip device never asks.
        {"one chip", 1, 0, 2, 1, {0, 0}, {0, 0}, {"1x1 order 0 angles 0", "256x256", "asked 0"}},
        {"no layout of its own", 4, -1026, 0, 0, {}, {}, {defaultOf(4), "512x512", "asked 1"}},
        {"its own", 4, 0, 4, 1, {3, 2, 1, 0}, {0, 0, 2, 2}, {"4x1 order 3 2 1 0 angles 0 0 2 2", "1024x256", "asked 1"}},
        // More positions than chips would be read past the answer's end.
        {"too many positions", 4, 0, 3, 2, {0, 1, 2, 3}, {0, 0, 0, 0},
         {defaultOf(4), "512x512", "asked 1",
          "log 1|Invalid chip layout from the device (3 x 2 for 4 chips). Using the default."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        Options options;
        // With the start-up load on, the search would log the files it did not find, and those
        // lines would mix with the layout message that showLog is to show.
        options.devMpx = "ReadCfgOnInit = false\n";
        options.setup = [&](SimLib&, simhw::ISimDev* sim) {
            simhw::PixelSetup& s = *sim->pixelSetup();
            s.chipCount = c.chips;
            s.layoutResult = c.layoutResult;
            s.layoutWidth = c.across;
            s.layoutHeight = c.down;
            s.layoutOrder = c.order;
            s.layoutAngles = c.angles;
        };
        auto out = withPix(app, options, [&](Pix& p) {
            uint32_t w = 0, h = 0;
            // Sixteen entries leave room for every layout in the table, the largest of which has
            // four positions. Only the first across times down entries are printed.
            std::vector<unsigned> order(16), angles(16);
            p.dev->chipLayout(&w, &h, order.data(), angles.data());
            std::string text = std::to_string(w) + "x" + std::to_string(h) + " order";
            for (uint32_t i = 0; i < w * h; ++i)
                text += " " + std::to_string(order[i]);
            text += " angles";
            for (uint32_t i = 0; i < w * h; ++i)
                text += " " + std::to_string(angles[i]);
            p.t.add(text);
            p.t.addf("%ux%u", p.dev->width(), p.dev->height());
            std::vector<std::string> calls = p.sim->calls();
            // Counted over the whole life of the device, after chipLayout has been called above. A
            // count of 1 therefore also shows that reading the layout does not ask the hardware
            // again.
            p.t.addf("asked %d", static_cast<int>(std::count(calls.begin(), calls.end(), "chipsLayout")));
            p.showLog();
        });
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PixelDevice, PerChipStateStartsPositiveWithASiliconSensor)
{
    TempAppDir app;
    auto out = withPix(app, {}, [](Pix& p) {
        zv::String type;
        // Index -1 stands for the device as a whole and is accepted next to the real indices 0 to
        // 3. The start-up search finds no file here, so these are the built-in values. The pixel
        // count is 4 chips of 256 x 256, which is 262144.
        for (int chip : {-1, 0, 3}) {
            p.dev->sensorTypeString(chip, &type);
            p.t.addf("%d %s %.0f %.0f %d", chip, type.get(), p.dev->sensorThickness(chip), p.dev->sensorPitch(chip),
                     p.dev->isPolarityPositive(chip));
        }
        p.t.addf("chips %u pixels %u", p.dev->chipCount(), p.dev->pixelCount());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"-1 Si 300 55 1", "0 Si 300 55 1", "3 Si 300 55 1",
                                             "chips 4 pixels 262144"}));
}

// Five steps lead to four announcements and four hardware calls. The clamped, the plain and the
// refused values go all the way through, while NaN is turned away at the beginning with -1005 and
// leaves the bias at 60.
TEST(PixelDevice, BiasIsClampedToTheLimitsAndAlwaysAnnounced)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    auto out = withPix(app, options, [](Pix& p) {
        Recorder events;
        Recorder::Tagged tag{&events, "BiasChanged"};
        p.dev->registerEvent("BiasChanged", Recorder::eventListener, reinterpret_cast<long>(&tag));
        // Throws away the messages of the start so that the first showLog below begins with the
        // first bias step.
        p.log.take();
        size_t from = p.callCount();
        p.t.addf("range %.0f..%.0f bias %.1f", p.dev->biasMin(), p.dev->biasMax(), p.dev->bias());
        struct Step {
            double volts;
            int refuse;
        };
        for (Step s : {Step{150, 0}, Step{-5, 0}, Step{42, 0}, Step{60, -30}, Step{NAN, 0}}) {
            // Set again for each step, so the refusal meant for 60 V does not carry over to the
            // next one. The hardware's own -30 does not reach the caller, who gets the device's
            // -1030 with the hardware's text in the log.
            p.setup().setBiasResult = s.refuse;
            int result = p.dev->setBias(s.volts);
            p.t.addf("set %g: %d, bias %g", s.volts, result, p.dev->bias());
            p.showLog();
        }
        for (const std::string& e : events.take())
            p.t.add(e);
        p.showCalls(from);
        // A second client is refused while the first holds the device.
        p.dev->lockDevice();
        // The lock belongs to the thread that took it, so the same call from this thread would not
        // be refused. The other thread's call has to be finished before the unlock below, or it
        // could find the device free and return 0 instead of -1024.
        onOtherThread([&] { p.t.addf("other thread %d", p.dev->setBias(10)); });
        p.dev->unlockDevice(false);
        p.showLog();
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "range 0..100 bias 5.0",
                       "set 150: 0, bias 100",
                       "log 1|Bias cannot be greater than maximum (150.000000 > 100.000000). Using maximum "
                       "(100.000000).",
                       "set -5: 0, bias 0",
                       "log 1|Bias cannot be less than minimum (-5.000000 < 0.000000). Using minimum (0.000000).",
                       "set 42: 0, bias 42",
                       // The refused value is still the device's bias and still announced.
                       "set 60: -1030, bias 60",
                       "log 1|Cannot set bias voltage (Bias refused)",
                       "set nan: -1005, bias 60",
                       "log 1|Invalid bias voltage (nan).",
                       "BiasChanged 0",
                       "BiasChanged 0",
                       "BiasChanged 0",
                       "BiasChanged 0",
                       "hw setBias 100",
                       "hw setBias 0",
                       "hw setBias 42",
                       "hw setBias 60",
                       "other thread -1024",
                       "log 1|Cannot perform operation - The device is busy or acquisition is running.",
                   }));
}

// ExtBiasSerial names a bias source of the core: its channel's limits replace the pixel
// hardware's, and the bias goes to it instead of the pixel hardware.
TEST(PixelDevice, BiasFromAnExternalSource)
{
    // The serial selects the source: 0 takes the first one the core has, a positive number the one
    // with that serial, and -1 leaves the bias with the pixel hardware.
    struct Case {
        const char* name;
        int serial;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"first source", 0, {"range 0..500", "set 0 bias 500", "source 77: setVoltage 1 500", "sense 13.5 1.25"}},
        {"by serial", 78, {"range 0..500", "set 0 bias 500", "source 78: setVoltage 1 500", "sense 13.5 1.25"}},
        {"none", -1, {"range 0..100", "set 0 bias 100", "pixel: setBias 100", "sense 7.5 0.5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        // Written before the core starts, because the device picks the source up from the
        // configuration it reads when it opens. Index 1 is the second channel, with a range of 0
        // to 500 V; the next test uses channel 0, whose range is -500 to 0 V.
        writeConfig(cfgDir(app) + "/Pix-1234.xml",
                    {{{"Settings", "ExtBiasSerial", std::to_string(c.serial)}, {"Settings", "ExtBiasSrcIndex", "1"}}});
        Options options;
        options.setup = [](SimLib& lib, simhw::ISimDev* sim) {
            // The order of adding counts: 77 comes first and is therefore the one found by serial
            // 0, while serial 78 shows that a later source can be picked by name.
            lib->addDevice(ZV_DEVTYPE_HVSOURCE, "HV", 77);
            lib->addDevice(ZV_DEVTYPE_HVSOURCE, "HV", 78);
            // These differ from the 13.5 and 1.25 that the sources report, so the sense line tells
            // which hardware was read.
            sim->pixelSetup()->biasSenseVolts = 7.5;
            sim->pixelSetup()->biasSenseMicroAmps = 0.5;
        };
        auto out = withPix(app, options, [](Pix& p) {
            p.t.addf("range %.0f..%.0f", p.dev->biasMin(), p.dev->biasMax());
            size_t from = p.callCount();
            // 900 V is above both upper limits, so the resulting bias shows which range was used:
            // 500 for a source's channel, 100 for the pixel hardware.
            int set = p.dev->setBias(900);
            p.t.addf("set %d bias %.0f", set, p.dev->bias());
            // Both sources are listed, not just the selected one, so a voltage sent to the wrong
            // one would add a line and fail the case.
            for (uint32_t serial : {77u, 78u})
                for (const std::string& call : p.lib->device(serial)->calls())
                    p.t.addf("source %u: %s", serial, call.c_str());
            std::vector<std::string> calls = p.sim->calls();
            for (size_t i = from; i < calls.size(); ++i)
                if (calls[i].rfind("setBias", 0) == 0)
                    p.t.add("pixel: " + calls[i]);
            p.t.addf("sense %g %g", p.dev->biasVoltageSense(), p.dev->biasCurrentSense());
        });
        EXPECT_EQ(out, c.expected);
    }
}

// A source named by a serial that is not there yet is looked for again at every bias
// change; one that goes away is dropped before it is destroyed.
TEST(PixelDevice, ExternalSourceThatComesLaterAndGoesAway)
{
    TempAppDir app;
    // No channel index is given, and the expected calls show that channel 0 is then used.
    writeConfig(cfgDir(app) + "/Pix-1234.xml", {{{"Settings", "ExtBiasSerial", "99"}}});
    auto out = withPix(app, {}, [](Pix& p) {
        // Serial 99 does not exist yet. The call still succeeds, and the bias and its range are
        // those of the pixel hardware until the source turns up.
        int set = p.dev->setBias(20);
        p.t.addf("set %d range %.0f..%.0f", set, p.dev->biasMin(), p.dev->biasMax());
        simhw::ISimDev* source = p.lib->addDevice(ZV_DEVTYPE_HVSOURCE, "HV", 99);
        // The new source has to be found before the value is clamped. Against the old range of 0
        // to 100 V, -700 would become 0; against the source's range of -500 to 0 V it becomes
        // -500, which is what the source receives.
        set = p.dev->setBias(-700);
        p.t.addf("set %d range %.0f..%.0f sense supported %d", set, p.dev->biasMin(), p.dev->biasMax(),
                 p.dev->isBiasSenseSupported());
        // The calls are read before the unplugging below, and the pointer to the source is not
        // used after it.
        for (const std::string& call : source->calls())
            p.t.add("source: " + call);
        p.t.addf("unplug %d", p.lib->unplug(99));
        size_t from = p.callCount();
        // With the source gone the device falls back to the pixel hardware by itself, and the bias
        // of 30 is sent there without any new configuration.
        set = p.dev->setBias(30);
        p.t.addf("set %d range %.0f..%.0f bias %.0f", set, p.dev->biasMin(), p.dev->biasMax(), p.dev->bias());
        p.showCalls(from);
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "set 0 range 0..100",
                       "set 0 range -500..0 sense supported 1",
                       "source: setVoltage 0 -500",
                       "unplug 0",
                       "set 0 range 0..100 bias 30",
                       "hw setBias 30",
                   }));
}

// Follows a refresh sequence from text to voltages. Refresh cannot be enabled while there are no
// steps (-1026), and becomes available once a sequence is set. Each step is a pair of seconds and
// a factor applied to the present bias.
TEST(PixelDevice, SensorRefreshStepsAndTheirRun)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    options.setup = [](SimLib&, simhw::ISimDev* sim) { sim->pixelSetup()->biasMaxVolts = 120; };
    auto out = withPix(app, options, [](Pix& p) {
        bool supported = p.dev->isSensorRefreshSupported();
        int enabled = p.dev->enableSensorRefresh(true, 10);
        p.t.addf("supported %d enable %d", supported, enabled);
        p.showLog();
        // A text with faulty pieces is accepted with 0. The empty piece and the 3 without a comma
        // are dropped, while x,y has its comma and becomes a step of 0 seconds with factor 1.
        // Three steps remain, yet the text is kept exactly as given.
        const char* text = "2,0;;3;1,1.5;x,y";
        p.t.addf("set %d", p.dev->setSensorRefresh(text));
        zv::String kept;
        p.dev->sensorRefreshString(&kept);
        p.t.addf("kept %d", kept.str() == text);
        for (auto [seconds, factor] : p.dev->steps())
            p.t.addf("step %g %g", seconds, factor);
        enabled = p.dev->enableSensorRefresh(true, 10);
        p.t.addf("enable %d enabled %d", enabled, p.dev->isSensorRefreshEnabled());

        // Bias 100 V within [0, 120]: a factor of 1.5 is cut to 120 V, and the bias returns.
        p.dev->setBias(100);
        // Each factor applies to the original 100 V and not to the step before it: 1.5 gives 150,
        // cut to 120, and -1 gives -100, cut to 0. The final call puts 100 V back. Waits of 0
        // seconds let the sequence run through at once.
        p.dev->setSensorRefresh("0,1.5;0,-1");
        size_t from = p.callCount();
        p.t.addf("refresh %d", p.dev->doSensorRefresh());
        p.showCalls(from);

        // An abort during a wait ends the sequence after it; the bias still returns.
        p.dev->setSensorRefresh("0.3,0;0,1.2");
        from = p.callCount();
        std::thread aborter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p.dev->setAborting(true);
        });
        p.t.addf("refresh %d", p.dev->doSensorRefresh());
        // The thread must be finished before the flag is cleared; otherwise it could set the flag
        // after the reset and leave the device aborting.
        aborter.join();
        p.dev->setAborting(false);
        p.showCalls(from);
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "supported 0 enable -1026",
                       "log 1|Sensor refresh is not supported.",
                       "set 0",
                       "kept 1",
                       "step 2 0",
                       "step 1 1.5",
                       "step 0 1",
                       "enable 0 enabled 1",
                       "refresh 0",
                       "hw setBias 120",
                       "hw setBias 0",
                       "hw setBias 100",
                       "refresh 0",
                       "hw setBias 0",
                       "hw setBias 100",
                   }));
}

// A hardware that refreshes by itself does it instead of the steps, with its own result.
TEST(PixelDevice, HardwareRefreshTakesPrecedence)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    options.setup = [](SimLib&, simhw::ISimDev* sim) {
        sim->pixelSetup()->hwSensorRefresh = true;
        sim->pixelSetup()->sensorRefreshResult = -7;
    };
    auto out = withPix(app, options, [](Pix& p) {
        // A step is set on purpose: if the device ran its own sequence, setBias calls would appear
        // in the list. The hardware's -7 is returned unchanged, unlike the refusal of a bias,
        // which becomes the device's own code.
        p.dev->setSensorRefresh("0,0");
        size_t from = p.callCount();
        p.t.addf("supported %d refresh %d", p.dev->isSensorRefreshSupported(), p.dev->doSensorRefresh());
        p.showCalls(from);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"supported 1 refresh -7", "hw doSensorRefresh"}));
}

// The rules for chip indices: -1 addresses all chips, 0 to 3 one chip, and anything else is
// refused with a logged message before a flag or the hardware is touched. That is why chip 7
// leaves no hardware call behind.
TEST(PixelDevice, PolarityAndSensorDescriptionPerChip)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    auto out = withPix(app, options, [](Pix& p) {
        Recorder events;
        Recorder::Tagged tag{&events, "cfg"};
        p.dev->registerEvent(ZV_EVENT_DEV_CFG_CHANGED, Recorder::eventListener, reinterpret_cast<long>(&tag));
        size_t from = p.callCount();
        int result = p.dev->setPolarityPositive(7, false);
        p.t.addf("chip 7: %d, chip 0 still %d", result, p.dev->isPolarityPositive(0));
        // Setting all chips asks the hardware once per chip and passes -1 each time, which gives
        // four identical calls for four chips.
        result = p.dev->setPolarityPositive(-1, false);
        p.t.addf("all: %d, chip 3 %d", result, p.dev->isPolarityPositive(3));
        p.setup().polarityResult = -4;
        // The flag is changed before the hardware is asked, and stays changed.
        result = p.dev->setPolarityPositive(2, true);
        p.t.addf("chip 2 refused: %d, chip 2 %d", result, p.dev->isPolarityPositive(2));
        // A refusal does not end the loop over the chips: the hardware is still asked four times,
        // and the failure is reported once at the end.
        p.t.addf("all refused: %d", p.dev->setPolarityPositive(-1, true));
        // The return type is bool, so an invalid index cannot be reported by a code. The answer is
        // false, and the log line is what tells it from a real negative polarity.
        p.t.addf("chip 9 asked %d", p.dev->isPolarityPositive(9));
        p.showCalls(from);
        p.showLog();

        zv::String type;
        // The results are stored one by one because the order in which function arguments are
        // evaluated is not fixed; inside a single addf call the value for one chip could be set
        // before the value for all and then be overwritten.
        int all = p.dev->setSensorType(-1, "CdTe");
        int one = p.dev->setSensorType(1, "GaAs");
        int outside = p.dev->setSensorType(4, "Ge");
        p.t.addf("type %d %d %d", all, one, outside);
        all = p.dev->setSensorThickness(-1, 1000);
        one = p.dev->setSensorThickness(2, 500);
        int pitch = p.dev->setSensorPitch(3, 110);
        p.t.addf("thickness %d %d pitch %d", all, one, pitch);
        // Chips 1, 2 and 3 each differ from the common values in one property, so a setter that
        // wrote to the wrong chip would show. Index -1 answers with the common values.
        for (int chip : {-1, 1, 2, 3}) {
            p.dev->sensorTypeString(chip, &type);
            p.t.addf("%d %s %g %g", chip, type.get(), p.dev->sensorThickness(chip), p.dev->sensorPitch(chip));
        }
        // The getter returns a double, and an invalid index comes back as the error code -1005 in
        // that same double. A caller has to check for it before using the pitch as a length.
        p.t.addf("chip -2 %g", p.dev->sensorPitch(-2));
        p.showLog();
        for (const std::string& e : events.take())
            p.t.add(e);
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "chip 7: -1005, chip 0 still 1",
                       "all: 0, chip 3 0",
                       "chip 2 refused: -1030, chip 2 1",
                       "all refused: -1030",
                       "chip 9 asked 0",
                       "hw setPolarity -1 0",
                       "hw setPolarity -1 0",
                       "hw setPolarity -1 0",
                       "hw setPolarity -1 0",
                       "hw setPolarity 2 1",
                       "hw setPolarity -1 1",
                       "hw setPolarity -1 1",
                       "hw setPolarity -1 1",
                       "hw setPolarity -1 1",
                       "log 1|Invalid chip index (7)",
                       "log 1|Could not set polarity (Polarity refused)",
                       "log 1|Could not set polarity.",
                       "log 1|Invalid chip index (9)",
                       "type 0 0 -1005",
                       "thickness 0 0 pitch 0",
                       "-1 CdTe 1000 55",
                       "1 GaAs 1000 55",
                       "2 CdTe 500 55",
                       "3 CdTe 1000 110",
                       "chip -2 -1005",
                       "log 1|Invalid chip index (4)",
                       "log 1|Invalid chip index (-2)",
                       // Only the pitch changes the device's configuration for its listeners.
                       "cfg 0",
                   }));
}

// A device that lists no chips has no sensor to describe; ADC indices are checked.
TEST(PixelDevice, NoChipsAndAdcIndices)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    options.setup = [](SimLib&, simhw::ISimDev* sim) {
        sim->pixelSetup()->chipCount = 0;
        sim->pixelSetup()->adcValues = {1.5, 2.5};
    };
    auto out = withPix(app, options, [](Pix& p) {
        // With no chips even -1 has nothing to refer to. Thickness and pitch give -1005 and log a
        // message each, the polarity reads as positive, and setting the polarity for all chips
        // succeeds because there is no chip to ask for.
        double thickness = p.dev->sensorThickness(-1);
        bool positive = p.dev->isPolarityPositive(-1);
        int pitch = p.dev->setSensorPitch(-1, 1);
        int polarity = p.dev->setPolarityPositive(-1, false);
        p.t.addf("thickness %g polarity %d set %d all chips %d", thickness, positive, pitch, polarity);
        double values[3];
        // Two ADCs are set up, so indices 0 and 1 are valid and 2 is one too many. It returns
        // -1005 as the value, and the valid readings before it are not affected.
        for (uint32_t i = 0; i < 3; ++i)
            values[i] = p.dev->adcValue(i);
        p.t.addf("adc count %u: %g %g %g", p.dev->adcCount(), values[0], values[1], values[2]);
        p.showLog();
    });
    EXPECT_EQ(out, (std::vector<std::string>{"thickness -1005 polarity 1 set -1005 all chips 0",
                                             "adc count 2: 1.5 2.5 -1005", "log 1|No chip connected",
                                             "log 1|No chip connected", "log 1|Invalid ADC index (2 > 2)."}));
}

// Reconnecting closes and opens both the hardware and the core device, which keeps its
// identity; closing writes the default configuration file when asked to and the hardware is
// open.
TEST(PixelDevice, ReconnectAndClose)
{
    struct Case {
        const char* name;
        std::string devMpx;
        int initResult;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"reconnected", "ReadCfgOnInit = false\n", 0,
         {"reconnect 0 inits 2 name Pix 1234", "cfg 0", "log 0|Device reconnected.", "hw closeDevice",
          "hw initDevice", "file written 1", "closed, file written 1"}},
        // The save as the reconnect began is the last one: with the hardware left closed its
        // parameter list is gone, and a closing save would write the file without it.
        {"hardware does not open", "ReadCfgOnInit = false\n", -33,
         {"reconnect -33 inits 1 name Pix 1234", "log 1|Device reconnection failed.", "hw closeDevice",
          "hw initDevice", "file written 1", "closed, file written 0"}},
        {"no writing on close", "ReadCfgOnInit = false\nWriteCfgOnClose = false\n", 0,
         {"reconnect 0 inits 2 name Pix 1234", "cfg 0", "log 0|Device reconnected.", "hw closeDevice",
          "hw initDevice", "file written 0", "closed, file written 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        Options options;
        options.devMpx = c.devMpx;
        auto out = withPix(app, options, [&](Pix& p) {
            Recorder events;
            Recorder::Tagged tag{&events, "cfg"};
            p.dev->registerEvent(ZV_EVENT_DEV_CFG_CHANGED, Recorder::eventListener, reinterpret_cast<long>(&tag));
            p.log.take();
            // Marks how far the library's journal has come, so that only the entries added by the
            // reconnect are listed below.
            std::vector<std::string> before = p.lib->journal();
            // Set after the device has started, so the first opening succeeds and only the second
            // one, made by the reconnect, fails.
            p.setup().initResult = c.initResult;
            int result = p.dev->reconnect();
            p.t.addf("reconnect %d inits %d name %s", result, p.dev->inits, p.dev->fullName().c_str());
            for (const std::string& e : events.take())
                p.t.add(e);
            p.showLog();
            std::vector<std::string> journal = p.lib->journal();
            // The part up to the first space is removed from each entry. An entry without a space
            // would be shown whole, because npos + 1 wraps round to 0.
            for (size_t i = before.size(); i < journal.size(); ++i)
                p.t.add("hw " + journal[i].substr(journal[i].find(' ') + 1));
            std::string file = cfgDir(p.app) + "/Pix-1234.xml";
            // Closed by the reconnect, which saved when asked to.
            p.t.addf("file written %d", exists(file));
            // The file left by the reconnect is removed so that the check after closing tells
            // whether closing itself wrote one.
            remove(file.c_str());
            p.dev->closeDevice();
            p.dev->destroy();
            // Tells withPix that the device is gone; without it the same device would be closed
            // and destroyed a second time.
            p.dev = nullptr;
            p.t.addf("closed, file written %d", exists(file));
        });
        EXPECT_EQ(out, c.expected);
    }
}

// Commands 1 and 2 of the hardware open and close the core device first.
TEST(PixelDevice, HardwareCommandsOpenAndCloseTheDeviceFirst)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    auto out = withPix(app, options, [](Pix& p) {
        std::string file = cfgDir(p.app) + "/Pix-1234.xml";
        int result = p.dev->executeCE(2, nullptr, nullptr);
        p.t.addf("close %d file %d", result, exists(file));
        result = p.dev->executeCE(1, nullptr, nullptr);
        p.t.addf("open %d inits %d", result, p.dev->inits);
        p.t.addf("other %d", p.dev->executeCE(5, nullptr, nullptr));
        std::string seen;
        for (uint16_t command : p.sim->commands())
            seen += std::to_string(command) + " ";
        p.t.add("commands " + seen);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"close 0 file 1", "open 0 inits 2", "other 0", "commands 2 1 5 "}));
}

// ---------------------------------------------------------------------------------------
// Configuration storage

// Two chips, so the device is named C03-W0054-2 and has two per-chip files.
const std::vector<std::string> kChips = {"K09-W0123", "C03-W0054"};

// A binary store holding one bias, as a device keeps it in its memory.
std::vector<uint8_t> binConfig(double bias)
{
    zv::SettingsBin store("");
    store.setDouble("Settings", "Bias", bias);
    // The size and the saving below are asked for with the same flag. They have to agree, since
    // the buffer is exactly as large as the first call says.
    std::vector<uint8_t> bytes(store.byteSize(false));
    store.saveToBinBuffer(bytes.data(), bytes.size(), false);
    return bytes;
}

std::string sensors(TestPix* dev)
{
    std::string text;
    zv::String type;
    for (int chip = 0; chip < static_cast<int>(dev->chipCount()); ++chip) {
        dev->sensorTypeString(chip, &type);
        text += (chip ? "," : "") + type.str();
    }
    return text;
}

// The places are tried in turn and the first one that can be used ends the search. The chips' own
// files count only as a complete set: when one is missing, nothing from the others is kept, as the
// Si,Si of the factory case shows. The missing factory file is logged only when the device's
// memory has nothing either.
TEST(PixelConfiguration, FoundAtStartInOrderDefaultPerChipFactoryDevice)
{
    // One bit per place, so a case can combine them. DEFAULT and BROKEN write to the same path and
    // are alternatives.
    enum Source { DEFAULT = 1, CHIP_K09 = 2, CHIP_C03 = 4, FACTORY = 8, MEMORY = 16, VESSA = 32, BROKEN = 64 };
    struct Case {
        const char* name;
        int sources;
        std::string devMpx;
        uint32_t infoType;
        std::vector<std::string> expected; // {cfg} and {factory} stand for the directories
    };
    const Case cases[] = {
        {"default file first", DEFAULT | CHIP_K09 | CHIP_C03 | FACTORY | MEMORY, "", 99,
         {"startup 0 bias 11 sensors Si,Si"}},
        {"every chip's file, merged", CHIP_K09 | CHIP_C03 | FACTORY | MEMORY, "", 99,
         {"startup 0 bias 12 sensors CdTe,GaAs"}},
        {"factory when a chip's file is missing", CHIP_K09 | FACTORY | MEMORY, "", 99,
         {"startup 0 bias 13 sensors Si,Si",
          "log 1|Configuration file for chip ({cfg}/Pix-C03-W0054.xml) not found."}},
        {"device memory last", CHIP_C03 | MEMORY, "", 99,
         {"startup 0 bias 14 sensors Si,Si",
          "log 1|Configuration file for chip ({cfg}/Pix-K09-W0123.xml) not found.",
          "splash Loading factory config: Pix C03-W0054-2 ...",
          "splash Loading factory config: Pix C03-W0054-2 (50 %)...",
          "splash Loading factory config: Pix C03-W0054-2 (100 %)..."}},
        {"nothing", CHIP_C03, "", 99,
         {"startup -1010 bias 5 sensors Si,Si",
          "log 1|Configuration file for chip ({cfg}/Pix-K09-W0123.xml) not found.",
          "log 1|Factory configuration file ({factory}/Pix-C03-W0054-2.xml) not found.",
          "log 1|No configuration for device Pix-C03-W0054-2. Default will be used."}},
        {"not read at start", DEFAULT | FACTORY, "ReadCfgOnInit = false\n", 99, {"startup 1 bias 5 sensors Si,Si"}},
        // A default file that cannot be read ends the search.
        {"unreadable default", BROKEN | CHIP_K09 | CHIP_C03 | FACTORY, "", 99,
         {"startup -1011 bias 5 sensors Si,Si", "log 1|Cannot read settings from file {cfg}/Pix-C03-W0054-2.xml"}},
        {"VESSA name of type 16", VESSA, "", 16, {"startup 0 bias 15 sensors Si,Si"}},
        {"VESSA name only for type 16", VESSA, "", 99,
         {"startup -1010 bias 5 sensors Si,Si",
          "log 1|Configuration file for chip ({cfg}/Pix-K09-W0123.xml) not found.",
          "log 1|Factory configuration file ({factory}/Pix-C03-W0054-2.xml) not found.",
          "log 1|No configuration for device Pix-C03-W0054-2. Default will be used."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        std::string cfg = cfgDir(app);
        std::string factory = app / "factory";
        // Each place holds its own bias (11 default, 12 chip file, 13 factory, 14 memory, 15
        // VESSA), so the printed number names the place that was used. The file of C03 has no bias
        // but a sensor type, which makes the merge visible: 12 and CdTe come from one file, GaAs
        // from the other.
        if (c.sources & DEFAULT)
            writeConfig(cfg + "/Pix-C03-W0054-2.xml", {{{"Settings", "Bias", "11"}}});
        // The Settings element is never closed, so the text is not well-formed XML. The file
        // exists but cannot be read, which gives -1011 instead of the -1010 for nothing found.
        if (c.sources & BROKEN)
            writeText(cfg + "/Pix-C03-W0054-2.xml", "<xml><Settings><Bias>11</Bias></xml>");
        if (c.sources & CHIP_K09)
            writeConfig(cfg + "/Pix-K09-W0123.xml", {{{"Settings", "Bias", "12"}, {"K09-W0123", "SensorType", "CdTe"}}});
        if (c.sources & CHIP_C03)
            writeConfig(cfg + "/Pix-C03-W0054.xml", {{{"C03-W0054", "SensorType", "GaAs"}}});
        if (c.sources & FACTORY)
            writeConfig(factory + "/Pix-C03-W0054-2.xml", {{{"Settings", "Bias", "13"}}});
        if (c.sources & VESSA)
            writeConfig(cfg + "/VESSA-C03-W0054-2.xml", {{{"Settings", "Bias", "15"}}});
        Options options;
        options.devMpx = c.devMpx;
        options.setup = [&](SimLib&, simhw::ISimDev* sim) {
            simhw::PixelSetup& s = *sim->pixelSetup();
            s.chipCount = 2;
            s.chipIds = kChips;
            // Support for device memory is on in all cases, and its content is filled in just for
            // those with MEMORY. The case where nothing is found thus covers a device that has a
            // memory with no configuration in it.
            s.configInDeviceSupported = true;
            if (c.sources & MEMORY)
                s.inDeviceConfig = binConfig(14);
            sim->setInfoType(c.infoType);
        };
        auto out = withPix(app, options, [](Pix& p) {
            p.t.addf("startup %d bias %g sensors %s", p.dev->startup, p.dev->bias(), sensors(p.dev).c_str());
            for (std::string line : p.log.take()) {
                // The parser's own words after the file name are its business.
                size_t reason = line.find(" (", line.find("Cannot read settings from file"));
                if (line.find("Cannot read settings from file") != std::string::npos && reason != std::string::npos)
                    line = line.substr(0, reason);
                p.t.add("log " + line);
            }
            // The recorded GUI calls have the form name(arguments). The length leaves out the
            // name, the opening bracket and the closing one: for a call of 10 characters with the
            // bracket at 6, the 10 - 6 - 2 = 2 characters between the brackets remain.
            for (const std::string& call : p.gui.calls)
                if (call.find("Loading factory config") != std::string::npos)
                    p.t.add("splash " + call.substr(call.find('(') + 1, call.size() - call.find('(') - 2));
        });
        std::vector<std::string> expected;
        for (std::string line : c.expected) {
            // The directories are new for each case, so the table holds marks that are replaced
            // here. The first occurrence of each mark is replaced, which is enough because no
            // expected line has the same mark twice.
            for (auto [mark, dir] : {std::pair<std::string, std::string>{"{cfg}", cfg}, {"{factory}", factory}})
                if (line.find(mark) != std::string::npos)
                    line.replace(line.find(mark), mark.size(), dir);
            expected.push_back(line);
        }
        EXPECT_EQ(out, expected);
    }
}

// A file asked for by name is loaded or refused on its own: no other place is searched.
TEST(PixelConfiguration, NamedFiles)
{
    TempAppDir app;
    // A usable factory file for this very device. The missing file must still be reported as -1010
    // with the bias left at 5; a 13 would mean that the search had gone on elsewhere.
    writeConfig(app / "factory/Pix-1234.xml", {{{"Settings", "Bias", "13"}}});
    writeConfig(app / "mine.xml", {{{"Settings", "Bias", "21"}}});
    writeConfig(app / "upper.XML", {{{"Settings", "Bias", "22"}}});
    writeText(app / "mine.ini", "[Settings]\nBias = 23\n");
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    auto out = withPix(app, options, [](Pix& p) {
        // The ending decides how a file is read, in upper or lower case. A name that does not
        // exist gives -1010, one with an ending the device does not know gives -1033, even though
        // mine.ini is there and holds a bias.
        for (std::string name : {"missing.xml", "mine.xml", "upper.XML", "mine.xml:/inner", "mine.ini"}) {
            std::string path = p.app / name;
            int result = p.dev->loadConfigFromFile(path.c_str());
            p.t.addf("%s: %d bias %g", name.c_str(), result, p.dev->bias());
            // Back to the starting value after each file, so a bias left over from a successful
            // load is not mistaken for the result of the next one.
            p.dev->setBias(5);
        }
        // Every logged line has to contain the temporary directory, because replace throws when it
        // is given npos as the position. A new message without a path would need a check here.
        for (std::string line : p.log.take())
            p.t.add(line.replace(line.find(p.app.path()), p.app.path().size(), "{app}"));
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "missing.xml: -1010 bias 5",
                       "mine.xml: 0 bias 21",
                       "upper.XML: 0 bias 22",
                       // The place inside the file is not part of the file's name.
                       "mine.xml:/inner: -1033 bias 5",
                       "mine.ini: -1033 bias 5",
                       "1|File {app}/missing.xml does not exist",
                       "1|Unknown file type {app}/mine.xml:/inner",
                       "1|Unknown file type {app}/mine.ini",
                   }));
}

// A stored bias outside the range becomes the limit nearer to 0 V, and goes straight to the
// pixel hardware without an announcement.
TEST(PixelConfiguration, StoredBiasIsKeptInsideTheRange)
{
    // The stored value is a string so that it can also be text that gives no usable number. For
    // NaN no limit is nearer, and the rule about 0 V decides: in the range of 10 to 100 it becomes
    // 10. In the range of -300 to -10 the value 1000 becomes -10, the limit with the smaller
    // magnitude.
    struct Case {
        double minimum, maximum;
        const char* stored;
        std::string expected;
    };
    const Case cases[] = {
        {-300, 0, "1000", "bias 0 hw setBias 0 events 0"},
        {0, 100, "-20", "bias 0 hw setBias 0 events 0"},
        {-300, -10, "1000", "bias -10 hw setBias -10 events 0"},
        {10, 100, "nan", "bias 10 hw setBias 10 events 0"},
        {0, 100, "42.5", "bias 42.5 hw setBias 42.5 events 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        TempAppDir app;
        Options options;
        options.devMpx = "ReadCfgOnInit = false\n";
        options.setup = [&](SimLib&, simhw::ISimDev* sim) {
            sim->pixelSetup()->biasMinVolts = c.minimum;
            sim->pixelSetup()->biasMaxVolts = c.maximum;
        };
        auto out = withPix(app, options, [&](Pix& p) {
            Recorder events;
            Recorder::Tagged tag{&events, "bias"};
            p.dev->registerEvent("BiasChanged", Recorder::eventListener, reinterpret_cast<long>(&tag));
            zv::SettingsXml store("");
            store.setString("Settings", "Bias", c.stored);
            size_t from = p.callCount();
            p.dev->loadConfigFromSettings(&store);
            std::string set;
            std::vector<std::string> calls = p.sim->calls();
            // Loading may make other hardware calls as well, so only those that begin with setBias
            // are kept. One such call is expected for each load.
            for (size_t i = from; i < calls.size(); ++i)
                if (calls[i].rfind("setBias", 0) == 0)
                    set += " hw " + calls[i];
            p.t.addf("bias %g%s events %zu", p.dev->bias(), set.c_str(), events.take().size());
        });
        EXPECT_EQ(out, (std::vector<std::string>{c.expected}));
    }
}

// A store handed in whose load fails part-way (a value beyond its bound) leaves the device's
// configuration as it was: what the load had taken before the failure is put back.
TEST(PixelConfiguration, AStoreHandedInThatFailsPartWayChangesNothing)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    options.setup = [](SimLib&, simhw::ISimDev* sim) {
        sim->pixelSetup()->biasMinVolts = 0;
        sim->pixelSetup()->biasMaxVolts = 100;
    };
    auto out = withPix(app, options, [](Pix& p) {
        zv::SettingsXml store("");
        // The store begins as a full copy of the device's own configuration, so the two values
        // changed below are the only differences the load can trip over or apply.
        p.t.addf("saved %d", p.dev->saveConfigToSettings(&store));
        const double bias = p.dev->bias();
        // The new bias of 15 V is valid in the range of 0 to 100, so the load can take it before
        // it comes to the refresh steps. The 1000000 seconds below are what makes the load fail.
        store.setDouble("Settings", "Bias", bias + 10);
        store.setString("Settings", "SensorRefresh", "1000000,0.5");
        p.t.addf("refused %d", p.dev->loadConfigFromSettings(&store) != 0);
        // An exact comparison is right here: the old value is put back and not calculated again.
        // Without the restore the bias would already be 10 V higher.
        p.t.addf("bias as before %d", p.dev->bias() == bias);
        // The same store without the bad value loads.
        store.setString("Settings", "SensorRefresh", "1,0.5");
        const int loaded = p.dev->loadConfigFromSettings(&store);
        p.t.addf("loaded %d bias %g", loaded, p.dev->bias() - bias);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"saved 0", "refused 1", "bias as before 1", "loaded 0 bias 10"}));
}

// Everything the device keeps comes back after a save and a load, from each kind of store.
TEST(PixelConfiguration, RoundTripThroughEveryStore)
{
    struct Case {
        const char* name;
        const char* file; // empty: the device's own memory
        bool binary;
    };
    const Case cases[] = {
        {"XML file", "saved.xml", false},
        {"MCF file", "saved.mcf", false},
        {"binary file", "saved.zbc", true},
        {"device memory", "", false},
    };
    // Puts everything that is to survive into one string, so a single comparison covers it and a
    // mismatch can be printed as it stands. The layout arrays start with 9, a value used in no
    // layout here, so an entry that was not filled in would be noticed.
    auto state = [](TestPix* dev) {
        uint32_t w = 0, h = 0;
        unsigned order[2] = {9, 9}, angles[2] = {9, 9};
        dev->chipLayout(&w, &h, order, angles);
        zv::String refresh;
        dev->sensorRefreshString(&refresh);
        std::string text = str::format("bias %g refresh %d every %g '%s' ext %d/%u interp %d/%u layout %ux%u %u%u/%u%u",
                                       dev->bias(), dev->isSensorRefreshEnabled(), dev->refreshSeconds(), refresh.get(),
                                       dev->extSerial(), dev->extIndex(), dev->isInterpolationOfMaskedPixelsEnabled(),
                                       dev->interpolation(), w, h, order[0], order[1], angles[0], angles[1]);
        zv::String type;
        for (int chip = 0; chip < 2; ++chip) {
            dev->sensorTypeString(chip, &type);
            text += str::format(" | %s %g %g %d", type.get(), dev->sensorThickness(chip), dev->sensorPitch(chip),
                                dev->isPolarityPositive(chip));
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        Options options;
        options.devMpx = "ReadCfgOnInit = false\n";
        options.setup = [](SimLib&, simhw::ISimDev* sim) {
            sim->pixelSetup()->chipCount = 2;
            sim->pixelSetup()->chipIds = kChips;
            sim->pixelSetup()->configInDeviceSupported = true;
        };
        auto out = withPix(app, options, [&](Pix& p) {
            TestPix* dev = p.dev;
            // Values no device starts with: the keys only a store can set first.
            zv::SettingsXml keys("");
            keys.setInt("Settings", "ExtBiasSerial", 4321);
            keys.setInt("Settings", "ExtBiasSrcIndex", 1);
            keys.setBool("Settings", "InterpolateMaskedPixels", true);
            keys.setInt("Settings", "InterpolateMaskedPixelsFlags", 1);
            keys.setDouble("Settings", "Bias", 42);
            keys.setString("Settings", "SensorRefresh", "1,0.5");
            keys.setBool("Settings", "SensorRefreshEnabled", true);
            keys.setDouble("Settings", "SensorRefreshTime", 30);
            p.t.addf("keys %d", dev->loadConfigFromSettings(&keys));
            // Neither the order nor the angles are symmetrical, so swapped chips or mixed-up
            // arrays would change the text: it reads 2x1 10/20. The setters below change one chip
            // each for the same reason, which shows that values return to the right chip.
            unsigned order[2] = {1, 0}, angles[2] = {2, 0};
            dev->setChipLayout(2, 1, order, angles);
            dev->setSensorType(0, "CdTe");
            dev->setSensorThickness(0, 1000);
            dev->setSensorPitch(1, 110);
            dev->setPolarityPositive(0, false);
            std::string before = state(dev);

            std::string path = c.file[0] ? p.app / c.file : "";
            int saved;
            if (path.empty()) {
                saved = dev->saveConfigToDevice();
            } else if (c.binary) {
                // No configuration is written to a binary file through the device: the store
                // writes it.
                p.t.addf("through the device %d", dev->saveConfigToFile(path.c_str()));
                zv::SettingsBin store(path.c_str());
                saved = dev->saveConfigToSettings(&store);
                // Keeps the first error: the file is written only when the store was filled
                // without one, and otherwise the earlier code is reported.
                saved = saved ? saved : store.save();
            } else {
                saved = dev->saveConfigToFile(path.c_str());
            }

            // Everything back to where a device starts.
            zv::SettingsXml plain("");
            plain.setInt("Settings", "InterpolateMaskedPixelsFlags", 0);
            plain.setBool("Settings", "InterpolateMaskedPixels", false);
            plain.setDouble("Settings", "Bias", 5);
            plain.setBool("Settings", "SensorRefreshEnabled", false);
            plain.setDouble("Settings", "SensorRefreshTime", 0);
            dev->loadConfigFromSettings(&plain);
            unsigned back[2] = {0, 1}, flat[2] = {0, 0};
            dev->setChipLayout(1, 2, back, flat);
            dev->setSensorType(-1, "Si");
            dev->setSensorThickness(-1, 300);
            dev->setSensorPitch(-1, 55);
            dev->setPolarityPositive(-1, true);
            // The load below has to have something to bring back. If the state had not changed, a
            // load that does nothing would pass as well, so this flag is part of the expected
            // line.
            bool reset = state(dev) != before;

            // The binary file is loaded through the device although the device refused to write
            // it: reading that type is supported, writing it is not.
            int loaded = path.empty() ? dev->loadConfigFromDevice() : dev->loadConfigFromFile(path.c_str());
            std::string after = state(dev);
            p.t.addf("saved %d reset %d loaded %d same %d", saved, reset, loaded, after == before);
            if (after != before)
                p.t.add(before + " <> " + after);
            p.t.add(after);
            // Errors only, level 1. The line is cut at the temporary directory, whose name changes
            // from run to run; a line without it is kept whole.
            for (const std::string& line : p.log.take())
                if (line[0] == '1')
                    p.t.add(line.substr(0, line.find(p.app.path())));
        });
        std::vector<std::string> expected = {"keys 0"};
        if (c.binary)
            expected.push_back("through the device -1033");
        expected.push_back("saved 0 reset 1 loaded 0 same 1");
        expected.push_back("bias 42 refresh 1 every 30 '1,0.5' ext 4321/1 interp 1/1 layout 2x1 10/20 | CdTe 1000 55 0 | "
                           "Si 300 110 1");
        if (c.binary)
            expected.push_back("1|Unknown file type ");
        EXPECT_EQ(out, expected);
    }
}

// One polarity for every chip is read only from hand-written stores; saving never writes it,
// so the per-chip flags are what a saved configuration brings back.
TEST(PixelConfiguration, PolarityForAllChipsOnlyFromHandWrittenStores)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    options.setup = [](SimLib&, simhw::ISimDev* sim) {
        sim->pixelSetup()->chipCount = 2;
        sim->pixelSetup()->chipIds = kChips;
    };
    auto out = withPix(app, options, [](Pix& p) {
        zv::SettingsXml hand("");
        hand.setBool("Settings", "Polarity", false);
        size_t from = p.callCount();
        int loaded = p.dev->loadConfigFromSettings(&hand);
        p.t.addf("load %d: %d %d", loaded, p.dev->isPolarityPositive(0), p.dev->isPolarityPositive(1));
        std::vector<std::string> calls = p.sim->calls();
        for (size_t i = from; i < calls.size(); ++i)
            if (calls[i].rfind("setPolarity", 0) == 0)
                p.t.add("hw " + calls[i]);
        // Makes the two chips differ, so one common flag could no longer describe them and the
        // saved store has to hold one for each chip.
        p.dev->setPolarityPositive(1, true);
        zv::SettingsXml saved("");
        p.dev->saveConfigToSettings(&saved);
        // The defaults are the opposite of the expected values: true where 0 is expected and false
        // where 1 is. A key missing from the store would therefore show up as a wrong number.
        p.t.addf("written: all %d, chips %d %d", saved.itemExists("Settings", "Polarity"),
                 saved.getBool("K09-W0123", "Polarity", true), saved.getBool("C03-W0054", "Polarity", false));
    });
    EXPECT_EQ(out, (std::vector<std::string>{"load 0: 0 0", "hw setPolarity -1 0", "hw setPolarity -1 0",
                                             "hw setPolarity 0 0", "hw setPolarity 1 0",
                                             "written: all 0, chips 0 1"}));
}

TEST(PixelConfiguration, DeviceMemoryFailures)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    options.setup = [](SimLib&, simhw::ISimDev* sim) {
        simhw::PixelSetup& s = *sim->pixelSetup();
        s.configInDeviceSupported = true;
        // The memory holds a valid configuration with a bias of 14, so hasConfigInDevice is true
        // and the failure comes from the read itself. The bias of 5 afterwards shows that nothing
        // of it was applied.
        s.inDeviceConfig = binConfig(14);
        s.loadFromDeviceResult = -9;
        s.saveToDeviceResult = -8;
    };
    auto out = withPix(app, options, [](Pix& p) {
        p.t.addf("supported %d has %d", p.dev->isConfigInDeviceSupported(), p.dev->hasConfigInDevice());
        // Done in a statement of its own so that the load's message is logged before the save's.
        // Both return the same -1027; the hardware's own code and text are found only in the log.
        int loaded = p.dev->loadConfigFromDevice();
        p.t.addf("load %d bias %g save %d", loaded, p.dev->bias(), p.dev->saveConfigToDevice());
        p.showLog();
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "supported 1 has 1",
                       "load -1027 bias 5 save -1027",
                       "log 1|Cannot load configuration from the device. (-9 Memory read failed)",
                       "log 1|Cannot save configuration to the device. (-8 Memory write failed)",
                   }));
}

// While another thread holds the device, loading is refused at once; saving still gathers
// the device's own keys but the base refuses its part.
TEST(PixelConfiguration, AnotherThreadHoldingTheDevice)
{
    TempAppDir app;
    Options options;
    options.devMpx = "ReadCfgOnInit = false\n";
    auto out = withPix(app, options, [](Pix& p) {
        std::atomic<bool> held{false}, release{false};
        // The lock is bound to its thread, so the thread that takes it must also be the one to
        // release it. It stays in the loop with the lock held until this side has made its calls.
        std::thread holder([&] {
            p.dev->lockDevice();
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            p.dev->unlockDevice(false);
        });
        // Without this wait the calls below could run before the lock is taken and would then
        // succeed.
        while (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zv::SettingsXml store("");
        int saved = p.dev->saveConfigToSettings(&store);
        // The store is filled in part although saving failed: the bias key is there, the Info
        // section of the base is not. A caller must look at the result before using such a store.
        p.t.addf("save %d bias key %d info %d", saved, store.itemExists("Settings", "Bias"),
                 store.itemExists("Info", "ZarvoVersion"));
        p.t.addf("load %d", p.dev->loadConfigFromSettings(&store));
        // The lock is checked before the search for files: no configuration file was prepared, and
        // still the answer is -1024 and not -1010.
        p.t.addf("load file %d", p.dev->loadConfigFromFile(nullptr));
        release = true;
        // The holder uses the device, so it has to be finished before the body returns and withPix
        // closes and destroys the device.
        holder.join();
        p.showLog();
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "save -1024 bias key 1 info 0",
                       "load -1024",
                       "load file -1024",
                       "log 1|Cannot perform operation - The device is busy or locked.",
                       // The load's look at the configuration it would put back, then the load.
                       "log 1|Cannot perform operation - The device is busy or locked.",
                       "log 1|Cannot perform operation - The device is busy or acquisition is running.",
                       "log 1|Cannot perform operation - The device is busy or acquisition is running.",
                   }));
}

// Saving without a name writes the default file, never the VESSA one it may have loaded.
TEST(PixelConfiguration, SavingWithoutANameWritesTheDefaultFile)
{
    TempAppDir app;
    writeConfig(cfgDir(app) + "/VESSA-1234.xml", {{{"Settings", "Bias", "15"}}});
    Options options;
    options.setup = [](SimLib&, simhw::ISimDev* sim) { sim->setInfoType(16); };
    auto out = withPix(app, options, [](Pix& p) {
        p.t.addf("startup %d bias %g", p.dev->startup, p.dev->bias());
        // A value that differs from the 15 in the loaded file, so the two files can be told apart
        // after saving: 33 has to be in the default file, and the VESSA file must keep its 15.
        p.dev->setBias(33);
        p.t.addf("save %d", p.dev->saveConfigToFile(nullptr));
        zv::SettingsXml vessa((cfgDir(p.app) + "/VESSA-1234.xml").c_str());
        zv::SettingsXml own((cfgDir(p.app) + "/Pix-1234.xml").c_str());
        vessa.load();
        own.load();
        // The -1 would appear if a file or its key were missing, since the results of the two
        // loads above are not checked.
        p.t.addf("VESSA %g own %g", vessa.getDouble("Settings", "Bias", -1), own.getDouble("Settings", "Bias", -1));
    });
    EXPECT_EQ(out, (std::vector<std::string>{"startup 0 bias 15", "save 0", "VESSA 15 own 33"}));
}

} // namespace
