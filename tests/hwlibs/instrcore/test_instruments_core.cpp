// The instrument libraries loaded by the built core from a temporary "zarvo.ini", over
// simulated instruments: their devices become core bias sources and X-ray sources whose
// operations reach the instruments and whose events reach the core's listeners.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "devhost.h"
#include "biassources.h"
#include "ftdisim.h"
#include "mpssecontroller.h"
#include "textinstrument.h"
#include "zv/IDevKilovolt.h"
#include "zv/IDevXray.h"

using namespace coretest;
using namespace devtest;
using instrsim::TextInstrument;

namespace {

std::vector<zv::IDev*> devicesOfType(zv::IZarvo* zarvo, int type)
{
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceListByType(&list, type);
    return list.vect();
}

// Plugs a chip that answers whole commands from a table, matched exactly, with defaultReply for
// the rest. The lambda captures its own copies of the table and default, because it is called long
// after plugText has returned. The returned pointer lets a test look at the commands that arrived.
std::shared_ptr<TextInstrument> plugText(const std::string& description, char terminator,
                                         std::map<std::string, std::string> replies, const std::string& defaultReply)
{
    auto sim = std::make_shared<TextInstrument>(terminator);
    sim->answer = [replies, defaultReply](const std::string& c) {
        auto it = replies.find(c);
        return it != replies.end() ? it->second : defaultReply;
    };
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, description);
    chip->setHandler(sim);
    ftdisim::plug(chip);
    return sim;
}

// Collects event texts in the order they fire. The mutex guards the list against events recorded
// from another thread.
struct Fired {
    std::mutex mutex;
    std::vector<std::string> list;
    // The event interface passes both arguments as long, so they carry pointers: user is the Fired
    // object given at registration and value is a C string. A value of 0 becomes an empty entry,
    // since building a std::string from a null pointer is undefined.
    static void record(long value, long user)
    {
        auto* self = reinterpret_cast<Fired*>(user);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->list.push_back(value ? reinterpret_cast<const char*>(value) : "");
    }
};

} // namespace

// Two libraries serve five chips here, giving four bias sources and one tube. The instruments are
// told apart by their properties, and the transcript pins the order in which the core lists them.
TEST(InstrumentsCore, BiasSourcesAndYeltUnitBecomeCoreDevices)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_KILOVOLT_LIBRARY, ZV_YELT_LIBRARY},
                                             "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        // Replies are hexadecimal with signed 16-bit voltages in tenths of a volt: FC18 is -1000
        // and 03E8 is 1000, so the range is -100 to 100 V. 01C7 is 455, which is read back as 45.5
        // V.
        auto bias = plugText("BiasModule: 17", '\n',
                             {{"printFW()", "(00FA;0)\n\r"}, {"getMinMaxV()", "(FC18;03E8;0)\n\r"},
                              {"getUI(1)", "(01C7;0032;0)\n\r"}},
                             "(0;0)\n\r");
        auto framed = std::make_shared<instrsim::FramedSource>();
        auto framedChip = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, "Brennor HV Source: 9");
        framedChip->setHandler(framed);
        ftdisim::plug(framedChip);
        // This description has no number after a colon, unlike the others. The device is expected
        // to report serial 1, which the loop below uses to recognise it.
        auto old = std::make_shared<instrsim::OldSource>();
        auto oldChip = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, "HV source AVR");
        oldChip->setHandler(old);
        ftdisim::plug(oldChip);
        // 0A and 32 are the voltage limits, 10 and 50 kV, quoted later in the refusal text. The 23
        // in the getkVuA() reply is 35 kV, the monitored value. The name in that text, "YX50 7",
        // joins the printShortCut() reply and the number in the description.
        auto tube = plugText("Brennor Yelt XrayCtrl: 7", '\n',
                             {{"getMinMaxkVuA()", "(0A;05;32;C8;0)"}, {"printFW()", "(1.07;0)"},
                              {"printDevID()", "(Yelt XRC-50;0)"}, {"printShortCut()", "(YX50;0)"},
                              {"getStatus()", "(1;0)"}, {"getkVuA()", "(23;64;0)"}},
                             "(0)");
        // These voltages are whole volts, not tenths: FCE0 as a signed 16-bit number is -800, so
        // the limits are -800 to 0 V.
        auto yeltBias = plugText("Brennor Yelt BiasSource: 7", '\n',
                                 {{"printFW()", "(2.0;0)"}, {"getMinMaxV()", "(FCE0;0000;0)"}}, "(0)");

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        auto sources = devicesOfType(zarvo, ZV_DEVTYPE_HVSOURCE);
        t.addf("bias sources %zu", sources.size());
        for (zv::IDev* d : sources) {
            auto* kv = dynamic_cast<zv::IDevKilovolt*>(d);
            if (!kv)
                continue;
            zv::_DevInfo info{};
            d->deviceInfo(&info);
            // Two outputs mark the framed and the old source. The single-output ones are then
            // split by upper limit: 100 V for the module, 0 V for the Yelt source.
            if (kv->count() == 2) {
                // Output 1 of the old source is the negative one.
                const int rc = kv->setVoltage(1, info.serial == 1 ? -120 : 120);
                t.addf("%s serial %u set %d", info.name, info.serial, rc);
                // The readback has its own statement because C++ leaves the order of evaluating
                // function arguments open. The old simulator answers with a fixed line, so its
                // sense stays at -20 whatever is set, while the framed one returns the stored 120.
                const double sense = kv->voltageSense(1);
                t.addf("%s voltage %.0f sense %.0f", info.name, kv->voltage(1), sense);
            } else if (kv->maxVoltage(0) == 100) {
                t.addf("module set %d", kv->setVoltage(0, -45.5));
                const double sense = kv->voltageSense(0);
                t.addf("module voltage %.1f sense %.1f", kv->voltage(0), sense);
                // 150 V is above the module's 100 V limit. The call must finish before voltage()
                // is read, to show that a refused value leaves the earlier -45.5 in place.
                const int refused = kv->setVoltage(0, 150);
                t.addf("module refused %d voltage %.1f", refused, kv->voltage(0));
            } else {
                t.addf("yelt set %d limits %.0f %.0f", kv->setVoltage(0, -500), kv->minVoltage(0), kv->maxVoltage(0));
            }
        }
        auto tubes = devicesOfType(zarvo, ZV_DEVTYPE_XRAY);
        t.addf("tubes %zu", tubes.size());
        // With any other number of tubes the lines below are missing and the final comparison
        // fails, with no indexing into an empty list.
        if (tubes.size() == 1) {
            auto* x = dynamic_cast<zv::IDevXray*>(tubes[0]);
            Fired fired;
            tubes[0]->registerEvent(ZV_EVENT_XRAY_STATUS_XRAYON, &Fired::record, long(&fired));
            tubes[0]->registerEvent(ZV_EVENT_XRAY_STATUS_VOLTSET, &Fired::record, long(&fired));
            tubes[0]->registerEvent(ZV_EVENT_XRAY_STATUS_READY, &Fired::record, long(&fired));
            // The set point keeps its fraction, so voltage() gives 35.7, but the command carries
            // whole kilovolts: setkV(35).
            const int setRc = x->setVoltage(35.7);
            const int onRc = x->turnXrayOn();
            const int offRc = x->turnXrayOff();
            t.addf("voltage %d on %d off %d", setRc, onRc, offRc);
            t.addf("set %.1f", x->voltage());
            for (const std::string& e : fired.list)
                t.add("event " + e);
            // Polled, because the monitor value may take a while to arrive. It is the instrument's
            // fixed reply of 35, not the 35.7 set point.
            t.addf("monitored %d", instrsim::eventually([&] { return x->voltageMonitor() == 35; }));
            // A set point beyond the tube's own limits: the library's reason is the core device's.
            const int refused = x->setVoltage(1e6);
            t.addf("refused %d: %s", refused, tubes[0]->lastError().c_str());
        }
        // Commands are decimal although replies are hexadecimal. The module gets tenths of a volt
        // without the sign, so -45.5 V is sent as 455, while setHV keeps its minus.
        const bool setU = bias->waitFor([](const std::string& c) { return c == "setU(455)"; }, 10);
        const bool setKV = tube->waitFor([](const std::string& c) { return c == "setkV(35)"; }, 10);
        const bool setHV = yeltBias->waitFor([](const std::string& c) { return c == "setHV(-500)"; }, 10);
        t.addf("sent setU %d setkV %d setHV %d", setU, setKV, setHV);
        // The first command the old source received is 480b: 480 is four times the 120 V
        // magnitude, the sign is dropped, and b selects output 1. taken() also empties the
        // simulator's list.
        t.addf("framed %d old %s", framed->volts[1], old->taken().front().c_str());
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0",
                                               "bias sources 4",
                                               "module set 0",
                                               "module voltage -45.5 sense 45.5",
                                               "module refused -1005 voltage -45.5",
                                               "HV Source serial 9 set 0",
                                               "HV Source voltage 120 sense 120",
                                               "HV Source serial 1 set 0",
                                               "HV Source voltage -120 sense -20",
                                               "yelt set 0 limits -800 0",
                                               "tubes 1",
                                               "voltage 0 on 0 off 0",
                                               "set 35.7",
                                               "event U",
                                               "event ON",
                                               "event OFF",
                                               "monitored 1",
                                               "refused -1005: YX50 7: Voltage 1e+06 kV refused: the source accepts "
                                               "10 to 50 kV",
                                               "sent setU 1 setkV 1 setHV 1",
                                               "framed 120 old 480b"};
    EXPECT_EQ(out, expected);
}

// Three libraries are configured but only two chips are plugged in, so the count of 2 also shows
// that a library without an instrument adds no device.
TEST(InstrumentsCore, XraySourcesBecomeCoreDevices)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_XTUBE_LIBRARY, ZV_HVSUPPLY_LIBRARY, ZV_COMET_LIBRARY},
                                             "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto controller = std::make_shared<instrsim::MpsseController>();
        auto tubeChip = std::make_shared<ftdisim::Chip>(0x0403, 0xD058, "MiniX Controller", "1234");
        tubeChip->setHandler(controller);
        ftdisim::plug(tubeChip);
        // The reply table is empty, so each command gets "OK", ended by a carriage return.
        auto comet = plugText("USB Serial Converter A", '\r', {}, "OK\r");

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        auto sources = devicesOfType(zarvo, ZV_DEVTYPE_XRAY);
        t.addf("x-ray sources %zu", sources.size());
        for (zv::IDev* d : sources) {
            auto* x = dynamic_cast<zv::IDevXray*>(d);
            if (!x)
                continue;
            zv::_DevInfo info{};
            d->deviceInfo(&info);
            // A new recorder for each source keeps one source's events out of the other's line.
            Fired fired;
            for (const char* e : {ZV_EVENT_XRAY_STATUS_XRAYON, ZV_EVENT_XRAY_STATUS_READY, ZV_EVENT_XRAY_STATUS_VOLTSET,
                                  ZV_EVENT_XRAY_STATUS_CURRSET})
                d->registerEvent(e, &Fired::record, long(&fired));
            // Separate statements fix the order of the calls, which the Comet event list "U I ON
            // OFF" depends on. The MiniX calls also return 0, yet its list is expected to be
            // empty.
            const bool interlock = x->isInterlockOn();
            const int voltage = x->setVoltage(20);
            const int current = x->setCurrent(50);
            const int on = x->turnXrayOn();
            const int off = x->turnXrayOff();
            t.addf("%s interlock %d set %d %d on %d off %d voltage %.0f", info.name, interlock, voltage, current, on, off,
                   x->voltage());
            // Beyond the source's limits: nothing is sent, and the library's reason is the core device's.
            const int refused = x->setVoltage(1e6);
            t.addf("%s refused %d: %s", info.name, refused, d->lastError().c_str());
            std::string list;
            for (const std::string& e : fired.list)
                list += " " + e;
            t.add(std::string(info.name) + " events" + list);
        }
        // The two codes match the two accepted settings; a refused voltage that got through would
        // add another. The controller joins 12 bits from two bytes: 0x7D and 0x00 give 0x7D0,
        // which is 2000. An empty list prints 0 instead of reading a first element that does not
        // exist.
        const auto codes = controller->codes();
        t.addf("dac codes %zu first %u", codes.size(), codes.empty() ? 0u : codes[0].second);
        t.addf("comet sent %zu", comet->commands().size());
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0",
                                               "x-ray sources 2",
                                               "MiniX interlock 1 set 0 0 on 0 off 0 voltage 20",
                                               "MiniX refused -1005: MiniX 1234: Voltage 1e+06 kV refused: the source "
                                               "accepts 10 to 40 kV",
                                               "MiniX events",
                                               "Comet interlock 0 set 0 0 on 0 off 0 voltage 20",
                                               "Comet refused -1005: Comet 0: Voltage 1e+06 kV refused: the source "
                                               "accepts 8 to 120 kV",
                                               "Comet events U I ON OFF",
                                               "dac codes 2 first 2000",
                                               "comet sent 4"};
    EXPECT_EQ(out, expected);
}
