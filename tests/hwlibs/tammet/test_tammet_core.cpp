// The Tammet library loaded by the built core from a temporary "zarvo.ini", over simulated
// readouts of every family on the FTDI bus: how the descriptions are listed and classified,
// what "tammet.ini" changes, devices that appear later or fail to initialise, listing
// failures, one acquisition per family into a file, and the shared lock of the matrix
// transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "devhost.h"
#include "ftdisim.h"
#include "strutils.h"
#include "mpx3board.h"
#include "ostrelboard.h"
#include "tammetboard.h"
#include "tpx3board.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

using namespace coretest;
using namespace devtest;
namespace fs = std::filesystem;

namespace {

// The families a description can stand for, with the board model behind it.
enum class Family { Brennor, BrennorPar, Ostrel, OstrelPar, Mpx3, Tpx3 };

std::shared_ptr<ftdisim::Handler> boardFor(Family family)
{
    switch (family) {
    case Family::Brennor:
    case Family::BrennorPar: {
        auto board = std::make_shared<ftdisim::TammetMpx2Board>(family == Family::BrennorPar);
        board->fuses = {{{0x86, 0x40, 0x19}}};
        return board;
    }
    case Family::Ostrel:
    case Family::OstrelPar: return std::make_shared<ftdisim::OstrelBoard>(family == Family::OstrelPar);
    case Family::Mpx3: {
        auto board = std::make_shared<ftdisim::Mpx3Board>();
        board->flash().busyPolls = 1;
        // Some counts to find in the frame files.
        for (uint32_t& state : board->counters[0])
            state = 0x5A5;
        return board;
    }
    case Family::Tpx3: return std::make_shared<ftdisim::Tpx3Board>();
    }
    return nullptr;
}

std::shared_ptr<ftdisim::Chip> plug(const std::string& description, Family family, uint16_t vid = 0x0403,
                                    uint16_t pid = 0x6010)
{
    auto chip = std::make_shared<ftdisim::Chip>(vid, pid, description);
    chip->setHandler(boardFor(family));
    ftdisim::plug(chip);
    return chip;
}

std::string nameOf(zv::IDev* dev)
{
    zv::String name;
    dev->fullNameStr(&name);
    return name.str();
}

// "<core device type> <full name>" of every core device, in the core's order.
void listDevices(Transcript& t, zv::IZarvo* zarvo)
{
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceList(&list);
    for (zv::IDev* dev : list.vect())
        t.addf("device %d %s", dev->deviceType(), nameOf(dev).c_str());
}

// The library log's lines (time stamps cut) that say what was listed and chosen.
void libraryLog(Transcript& t, zv::IZarvo* zarvo)
{
    for (const std::string& line : logEntries(std::string(zarvo->logsDir()) + "/tammet.log"))
        if (line.find("LOG OPENED") == std::string::npos)
            t.add("log " + line.substr(line.find("]: ") == std::string::npos ? 0 : line.find("]: ") + 3));
}

bool has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts "NewDevice" events; user: an std::atomic<int>.
void countNewDevice(long, long user)
{
    ++*reinterpret_cast<std::atomic<int>*>(user);
}

// A serial Brennor-firmware board that notes, at every matrix read it is asked for, whether
// another chip on the bus still holds unread bytes of a matrix (more than any short reply).
// While armed, a board that has queued its matrix waits (bounded) until the other boards have
// been asked for as many matrices: a second read that may start does start during the
// transfer, and one that may not finds the first one finished.
class TransferProbe : public ftdisim::TammetMpx2Board {
public:
    TransferProbe() : ftdisim::TammetMpx2Board(false)
    {
        fuses = {{{0x86, 0x40, 0x19}}};
        std::lock_guard<std::mutex> hold(lock);
        probes.push_back(this);
    }
    ~TransferProbe() override
    {
        std::lock_guard<std::mutex> hold(lock);
        probes.erase(std::find(probes.begin(), probes.end(), this));
    }
    void onCommand(ftdisim::Chip& chip, const ftdisim::Packet& packet) override
    {
        if (packet.peripheral != 3 || packet.command != 3) {
            ftdisim::TammetMpx2Board::onCommand(chip, packet);
            return;
        }
        for (const auto& other : ftdisim::chips())
            if (other.get() != &chip && other->pending() > 1000)
                ++overlaps;
        ftdisim::TammetMpx2Board::onCommand(chip, packet);
        std::unique_lock<std::mutex> hold(lock);
        const int mine = ++reads;
        ++transfers;
        changed.notify_all();
        if (armed)
            changed.wait_for(hold, std::chrono::milliseconds(300), [&] {
                for (const TransferProbe* probe : probes)
                    if (probe->reads < mine)
                        return false;
                return true;
            });
    }
    // Arming starts the counts afresh.
    static void arm(bool on)
    {
        std::lock_guard<std::mutex> hold(lock);
        armed = on;
        if (!on)
            return;
        transfers = 0;
        overlaps = 0;
        for (TransferProbe* probe : probes)
            probe->reads = 0;
    }
    static std::atomic<int> transfers, overlaps;

private:
    int reads = 0;
    static std::mutex lock;
    static std::condition_variable changed;
    static std::vector<TransferProbe*> probes;
    static bool armed;
};
std::atomic<int> TransferProbe::transfers{0};
std::atomic<int> TransferProbe::overlaps{0};
std::mutex TransferProbe::lock;
std::condition_variable TransferProbe::changed;
std::vector<TransferProbe*> TransferProbe::probes;
bool TransferProbe::armed = false;

const std::string kNoRotation = "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n";

// "start <result>", the core devices and the library log, then the body's own lines.
std::vector<std::string> runCore(const TempAppDir& app, const std::function<void()>& plugBoards,
                                 const std::function<void(Transcript&, zv::IZarvo*)>& body = nullptr)
{
    return runInChild([&](Transcript& t) {
        ftdisim::reset();
        plugBoards();
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        listDevices(t, zarvo);
        if (body)
            body(t, zarvo);
        libraryLog(t, zarvo);
        core.exit(0);
    });
}

std::vector<std::string> only(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// Refreshes the devices and notes the result and the "NewDevice" events so far.
void refresh(Transcript& t, zv::IZarvo* zarvo, const std::atomic<int>& events)
{
    const int rc = zarvo->refreshDevices();
    t.addf("refresh %d events %d", rc, events.load());
}

class TammetCore : public ::testing::Test {
protected:
    void SetUp() override { app.writeFile("zarvo.ini", iniWithHwlibs({ZV_TAMMET_LIBRARY}, kNoRotation)); }
    void settings(const std::string& body) { app.writeFile("tammet.ini", "[Settings]\n" + body); }

    TempAppDir app;
};

} // namespace

// Every family's description becomes its device class (the library log says which, the core
// device has the family's type); a description no rule knows, another vendor's chip and a
// second channel create nothing. Without "tammet.ini" every Tammet readout is listed.
TEST_F(TammetCore, ListsAndClassifiesByDescription)
{
    auto out = runCore(app, [] {
        plug("Brennor Tammet TSW: 11", Family::Brennor);
        plug("Brennor Trelmo TPW: 12", Family::BrennorPar);
        plug("Brennor Tammet M3W: 13", Family::Mpx3);
        plug("Brennor Tammet T3W: 14", Family::Tpx3);
        plug("TAMMET 3.0 Parallel: 15", Family::OstrelPar);
        plug("TAMMET 3.0: 16", Family::Ostrel);
        plug("TAMMET TPX3: 17", Family::Tpx3);
        plug("Other Vendor: 18", Family::Ostrel);
        plug("Brennor Tammet TSW: 19 B", Family::Brennor);
    });
    const std::vector<std::string> expected = {
        "start 0",
        "device 1 Tammet A06-W0002",
        "device 1 Tammet A06-W0002",
        "device 2 Tammet B03-W0308",
        "device 3 Tammet A02-W0005",
        "device 1 Tammet P00-W15",
        "device 1 Tammet A06-W0002",
        "log Listing FTDI devices...",
        "log Found 7 devices:",
        "log Device (name=Brennor Tammet TSW: 11, serial=, vidpix=4036010)",
        "log Device (name=Brennor Trelmo TPW: 12, serial=, vidpix=4036010)",
        "log Device (name=Brennor Tammet M3W: 13, serial=, vidpix=4036010)",
        "log Device (name=Brennor Tammet T3W: 14, serial=, vidpix=4036010)",
        "log Device (name=TAMMET 3.0 Parallel: 15, serial=, vidpix=4036010)",
        "log Device (name=TAMMET 3.0: 16, serial=, vidpix=4036010)",
        "log Device (name=TAMMET TPX3: 17, serial=, vidpix=4036010)",
        "log Device #0 \"Brennor Tammet TSW: 11\"",
        "log     is standard Mpx2 device (brennor firmware)",
        "log Device #1 \"Brennor Trelmo TPW: 12\"",
        "log     is parallel Mpx2 device (brennor firmware)",
        "log Device #2 \"Brennor Tammet M3W: 13\"",
        "log     is Mpx3 device",
        "log Device #3 \"Brennor Tammet T3W: 14\"",
        "log     is Tpx3 device",
        "log Device #4 \"TAMMET 3.0 Parallel: 15\"",
        "log     is parallel Mpx2 device (ostrel firmware)",
        "log Device #5 \"TAMMET 3.0: 16\"",
        "log     is standard Mpx2 device (ostrel firmware)",
        "log Device #6 \"TAMMET TPX3: 17\"",
    };
    EXPECT_EQ(out, expected);
}

// "tammet.ini": listing the Brennor-firmware readouts alone leaves an ostrel-family readout out;
// forcing the new firmware makes every listed readout a Brennor-firmware Medipix2 device, the
// Medipix3 description too; a readout under the extra VID:PID is listed by default.
TEST_F(TammetCore, SettingsFileChoosesListingAndFirmware)
{
    struct Board {
        const char* description;
        Family family;
        uint16_t vid, pid;
    };
    struct Case {
        const char* settings;
        std::vector<Board> boards;
        std::vector<std::string> devices;
        std::vector<std::string> classes;
    };
    const std::string brennor = "log     is standard Mpx2 device (brennor firmware)";
    const std::string ostrel = "log     is standard Mpx2 device (ostrel firmware)";
    const Case cases[] = {
        {"ListAllDevs = false\n",
         {{"Brennor Tammet TSW: 11", Family::Brennor, 0x0403, 0x6010},
          {"TAMMET 3.0: 16", Family::Ostrel, 0x0403, 0x6010}},
         {"device 1 Tammet A06-W0002"},
         {brennor}},
        {"ForceNewFirmware = true\n",
         {{"Brennor Tammet M3W: 13", Family::Brennor, 0x0403, 0x6010},
          {"TAMMET 3.0: 16", Family::Brennor, 0x0403, 0x6010}},
         {"device 1 Tammet A06-W0002", "device 1 Tammet A06-W0002"},
         {brennor, brennor}},
        {"ListAllDevs = true\nForceNewFirmware = false\n",
         {{"TAMMET 3.0: 16", Family::Ostrel, 0x0403, 0x6010}, {"RV-20: 21", Family::Ostrel, 0x16D6, 0x000A}},
         {"device 1 Tammet A06-W0002", "device 1 Tammet A06-W0002"},
         {ostrel, ostrel}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        auto out = runCore(app, [&] {
            for (const Board& b : c.boards)
                plug(b.description, b.family, b.vid, b.pid);
        });
        EXPECT_EQ(only(out, "device"), c.devices);
        EXPECT_EQ(only(out, "log     is"), c.classes);
        EXPECT_EQ(only(out, "log Found").size(), 1u);
        EXPECT_EQ(only(out, "log Found")[0], str::format("log Found %zu devices:", c.classes.size()));
    }
}

// Refresh: nothing new gives no event; a readout plugged later is created and announced once;
// one that went away stays listed.
TEST_F(TammetCore, RefreshAnnouncesLateDevicesOnce)
{
    auto out = runCore(
        app, [] { plug("Brennor Tammet TSW: 11", Family::Brennor); },
        [](Transcript& t, zv::IZarvo* zarvo) {
            std::atomic<int> events{0};
            zarvo->registerEvent(ZV_EVENT_NEW_DEVICE, &countNewDevice, reinterpret_cast<long>(&events));
            refresh(t, zarvo, events);
            auto late = plug("TAMMET 3.0: 16", Family::Ostrel);
            refresh(t, zarvo, events);
            refresh(t, zarvo, events);
            ftdisim::unplug(late);
            refresh(t, zarvo, events);
            zarvo->unregisterEvent(ZV_EVENT_NEW_DEVICE, &countNewDevice, reinterpret_cast<long>(&events));
            listDevices(t, zarvo);
        });
    const std::vector<std::string> expected = {
        "start 0",
        "device 1 Tammet A06-W0002",
        "refresh 0 events 0",
        "refresh 0 events 1",
        "refresh 0 events 1",
        "refresh 0 events 1",
        "device 1 Tammet A06-W0002",
        "device 1 Tammet A06-W0002",
    };
        std::vector<std::string> head(out.begin(), out.begin() + std::min(out.size(), expected.size()));
    EXPECT_EQ(head, expected);
    // Each refresh lists again: the late readout is classified once, by the refresh that found it.
    EXPECT_EQ(only(out, "log Listing FTDI devices...").size(), 5u);
    EXPECT_EQ(only(out, "log     is standard Mpx2 device (ostrel firmware)").size(), 1u);
}

// A readout whose initialisation fails at start is not kept, is tried again by every refresh
// and announced by the one that brings it up.
TEST_F(TammetCore, FailedInitialisationIsRetriedByRefresh)
{
    auto out = runCore(
        app,
        [] {
            auto chip = plug("Brennor Tammet TSW: 11", Family::Brennor);
            ftdisim::Faults faults;
            faults.openError = -5;
            chip->setFaults(faults);
        },
        [](Transcript& t, zv::IZarvo* zarvo) {
            std::atomic<int> events{0};
            zarvo->registerEvent(ZV_EVENT_NEW_DEVICE, &countNewDevice, reinterpret_cast<long>(&events));
            refresh(t, zarvo, events);
            ftdisim::chips()[0]->setFaults(ftdisim::Faults());
            refresh(t, zarvo, events);
            refresh(t, zarvo, events);
            zarvo->unregisterEvent(ZV_EVENT_NEW_DEVICE, &countNewDevice, reinterpret_cast<long>(&events));
            listDevices(t, zarvo);
        });
    const std::vector<std::string> expected = {
        "start 0", "refresh 0 events 0", "refresh 0 events 1", "refresh 0 events 1", "device 1 Tammet A06-W0002",
    };
    std::vector<std::string> head(out.begin(), out.begin() + std::min(out.size(), expected.size()));
    EXPECT_EQ(head, expected);
    EXPECT_EQ(only(out, "log     is standard Mpx2 device (brennor firmware)").size(), 3u);
}

// A failed bus scan is logged with the transport's code; what was listed before it is used.
TEST_F(TammetCore, ListingFailuresAreLoggedAndWhatWasListedIsUsed)
{
    struct Case {
        ftdisim::BusFaults faults;
        std::vector<std::string> devices;
        std::vector<std::string> log;
    };
    ftdisim::BusFaults scan;
    scan.findAllError = -3;
    scan.findAllVidPid = 0x04036010;
    ftdisim::BusFaults init;
    init.initError = -1;
    const Case cases[] = {
        {scan,
         {"device 1 Tammet A06-W0002"},
         {"log Listing FTDI devices...", "log Listing FTDI devices failed (-2)", "log Found 1 devices:",
          "log Device (name=RV-20: 21, serial=, vidpix=16D6000A)", "log Device #0 \"RV-20: 21\"",
          "log     is standard Mpx2 device (ostrel firmware)"}},
        {init,
         {},
         {"log Listing FTDI devices...", "log Listing FTDI devices failed (-1)", "log Found 0 devices:"}},
    };
    for (const Case& c : cases) {
        auto out = runCore(app, [&] {
            plug("RV-20: 21", Family::Ostrel, 0x16D6, 0x000A);
            plug("Brennor Tammet TSW: 11", Family::Brennor);
            ftdisim::setBusFaults(c.faults);
        });
        EXPECT_EQ(only(out, "start"), std::vector<std::string>{"start 0"});
        EXPECT_EQ(only(out, "device"), c.devices);
        EXPECT_EQ(only(out, "log"), c.log);
    }
}

// One frame of every family (Brennor and ostrel firmware Medipix2, Medipix3, Timepix3) through
// the core into binary frame files (the Timepix3 one as its ToA and ToT frames), which load back
// as the frame the core kept.
TEST_F(TammetCore, OneAcquisitionPerFamilyIntoAFile)
{
    const std::string dir = app / "frames";
    fs::create_directories(dir);
    auto out = runCore(
        app,
        [] {
            plug("Brennor Tammet TSW: 11", Family::Brennor);
            plug("TAMMET 3.0: 16", Family::Ostrel);
            plug("Brennor Tammet M3W: 13", Family::Mpx3);
            plug("Brennor Tammet T3W: 14", Family::Tpx3);
        },
        [&](Transcript& t, zv::IZarvo* zarvo) {
            zv::PtrList<zv::IDev*> list;
            zarvo->deviceList(&list);
            for (size_t i = 0; i < list.vect().size(); ++i) {
                auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[i]);
                if (!dev) {
                    t.add("not a pixel device");
                    continue;
                }
                const std::string stem = "frame" + std::to_string(i);
                const std::string file = dir + "/" + stem + ".pmf";
                const int rc = dev->doSimpleAcquisition(1, 0.01, ZV_FTYPE_BINARY_FRAME, file.c_str());
                t.addf("acquired %d type %d frames %u", rc, dev->deviceType(), dev->acqFrameCount());
                zv::IMpxFrame* kept = dev->lastAcqFrameRefInc();
                for (const std::string& name : listDir(dir)) {
                    if (name.rfind(stem, 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".pmf")
                        continue;
                    auto* frame = dynamic_cast<zv::IMpxFrame*>(zarvo->dataMgr()->loadData((dir + "/" + name).c_str(), 0));
                    if (!frame) {
                        t.add("file " + name + " does not load");
                        continue;
                    }
                    t.addf("file %s %ux%u", name.c_str(), frame->width(), frame->height());
                    if (frame->sum() <= 0)
                        t.addf("file %s holds no counts", name.c_str());
                    // The file holds the frame the core kept (a Timepix3 keeps its own form).
                    if (kept && dev->deviceType() != ZV_DEVTYPE_TPX3 && frame->sum() != kept->sum())
                        t.addf("file %s sum %g, kept %g", name.c_str(), frame->sum(), kept->sum());
                    frame->destroy();
                }
                if (kept)
                    kept->destroy();
            }
        });
    const std::vector<std::string> expected = {
        "acquired 0 type 1 frames 1", "file frame0.pmf 256x256",
        "acquired 0 type 1 frames 1", "file frame1.pmf 256x256",
        "acquired 0 type 2 frames 1", "file frame2.pmf 256x256",
        "acquired 0 type 3 frames 1", "file frame3_ToA.pmf 256x256", "file frame3_ToT.pmf 256x256",
    };
    std::vector<std::string> lines;
    for (const std::string& line : out)
        if (line.rfind("acquired", 0) == 0 || line.rfind("file", 0) == 0 || line.rfind("not", 0) == 0)
            lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

// A readout of each family that drops off the bus and comes back with the same description
// (a new enumeration: the old handle stays dead), between two series or at a series' first
// frame: its series fail until a refresh (unless the library's own recovery reopened it
// during the frame), which opens it anew; it then measures again with the DAC and the mask it
// had.
TEST_F(TammetCore, BoardBackOnTheBusIsOpenedAnewByARefreshWithItsConfiguration)
{
    struct Board {
        const char* description;
        Family family;
        std::vector<uint8_t> start; // the start command of a frame
    };
    const Board boards[] = {
        {"Brennor Tammet TSW: 11", Family::Brennor, {0x55, 0x02, 0x05, 0x01}},
        {"TAMMET 3.0: 16", Family::Ostrel, {0x55, 34}},
        {"Brennor Tammet M3W: 13", Family::Mpx3, {0x55, 0x02, 0x05, 0x01, 0, 0, 0, 1, 0xAA}},
        {"Brennor Tammet T3W: 14", Family::Tpx3, {0x55, 0x06, 0x02, 0x03}},
    };
    for (const Board& b : boards)
    for (const bool atFirstFrame : {false, true}) {
        SCOPED_TRACE(std::string(b.description) + (atFirstFrame ? ", at the first frame" : ", between series"));
        std::shared_ptr<ftdisim::Chip> chip;
        auto out = runCore(
            app, [&] { chip = plug(b.description, b.family); },
            [&](Transcript& t, zv::IZarvo* zarvo) {
                const auto first = [&]() -> zv::IDevMpx* {
                    zv::PtrList<zv::IDev*> list;
                    zarvo->deviceList(&list);
                    return list.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
                };
                zv::IDevMpx* dev = first();
                if (!dev) {
                    t.add("no device");
                    return;
                }
                zv::IMpxDacs* dacs = dev->createCopyOfDacs();
                const int value = dacs->dac(0, 0) == 77 ? 78 : 77;
                dacs->setDac(0, 0, value);
                t.addf("set dacs %d", dev->setDacs(dacs));
                dacs->destroy();
                zv::IMpxPixCfg* cfg = dev->createCopyOfPixCfg();
                cfg->mask(4321, true);
                t.addf("set mask %d", dev->setPixCfg(cfg));
                cfg->destroy();
                t.addf("before %d", dev->doSimpleAcquisition(1, 0.01, 0, nullptr));
                if (atFirstFrame) {
                    ftdisim::Faults gone;
                    gone.reenumerate = true;
                    chip->armFaults(b.start, gone);
                } else {
                    ftdisim::unplug(chip);
                    ftdisim::plug(chip);
                }
                const int faulted = dev->doSimpleAcquisition(1, 0.01, 0, nullptr);
                // At a frame the library's own recovery may reopen the board at once.
                if (atFirstFrame)
                    t.add("faulted series ended");
                else
                    t.addf("back, not refreshed %d", faulted == 0 ? 0 : -1);
                t.addf("refresh %d", zarvo->refreshDevices());
                dev = first();
                if (!dev) {
                    t.add("gone after the refresh");
                    return;
                }
                t.addf("after %d", dev->doSimpleAcquisition(2, 0.01, 0, nullptr));
                zv::IMpxFrame* frame = dev->lastAcqFrameRefInc();
                t.addf("after frame %s", frame ? "kept" : "missing");
                if (frame)
                    frame->destroy();
                t.addf("dac %s", dev->dacs()->dac(0, 0) == value ? "kept" : "lost");
                t.addf("pixel %s", dev->pixCfg()->isMasked(4321) ? "masked" : "lost");
                t.addf("others %s", dev->pixCfg()->isMasked(4322) ? "masked" : "unmasked");
            });
        const std::vector<std::string> expected = {"set dacs 0", "set mask 0", "before 0",
                                                   atFirstFrame ? "faulted series ended" : "back, not refreshed -1",
                                                   "refresh 0", "after 0", "after frame kept", "dac kept", "pixel masked",
                                                   "others unmasked"};
        std::vector<std::string> lines;
        for (const std::string& line : out)
            for (const char* prefix :
                 {"set", "before", "back", "faulted", "refresh", "after", "dac", "pixel", "others", "no", "gone"})
                if (line.rfind(prefix, 0) == 0) {
                    lines.push_back(line);
                    break;
                }
        EXPECT_EQ(lines, expected);
    }
}

// A board back on the bus whose chip now answers other fuses (blank ones, as a read over a
// link out of step gives) is not opened by a refresh under that chip's name: its device stays
// off the list until the board answers its own chip again, and then it is back under its name.
// A reconnect refused for another chip leaves the device for the next refresh to open anew.
TEST_F(TammetCore, ABoardBackWithAnotherChipIdIsNeverOpenedUnderThatName)
{
    std::shared_ptr<ftdisim::Chip> chip;
    auto out = runCore(
        app, [&] { chip = plug("Brennor Tammet M3W: 13", Family::Mpx3); },
        [&](Transcript& t, zv::IZarvo* zarvo) {
            listDevices(t, zarvo);
            auto board = std::dynamic_pointer_cast<ftdisim::Mpx3Board>(chip->handler());
            if (!board) {
                t.add("no board");
                return;
            }
            const auto setFuses = [&](uint8_t a, uint8_t b, uint8_t c) {
                std::lock_guard<std::recursive_mutex> lock(board->mutex());
                board->fuses[0] = a;
                board->fuses[1] = b;
                board->fuses[2] = c;
            };
            ftdisim::unplug(chip);
            setFuses(0, 0, 0);
            ftdisim::plug(chip);
            t.addf("refresh %d", zarvo->refreshDevices());
            listDevices(t, zarvo);
            setFuses(0x23, 0x34, 0x01);
            t.addf("refresh %d", zarvo->refreshDevices());
            listDevices(t, zarvo);
            // A reconnect while the board answers another chip is refused; the device stays
            // listed under its own chip (closed) through a refresh that still finds the other
            // chip, and the refresh after its own chip is back opens it anew: it measures.
            zv::PtrList<zv::IDev*> list;
            zarvo->deviceList(&list);
            auto* dev = list.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
            if (!dev) {
                t.add("no board");
                return;
            }
            setFuses(0, 0, 0);
            t.addf("reconnect refused %d", dev->reconnect() != 0);
            listDevices(t, zarvo);
            t.addf("refresh %d", zarvo->refreshDevices());
            listDevices(t, zarvo);
            setFuses(0x23, 0x34, 0x01);
            t.addf("refresh %d", zarvo->refreshDevices());
            listDevices(t, zarvo);
            list.clear();
            zarvo->deviceList(&list);
            dev = list.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
            t.addf("series %d", dev ? dev->doSimpleAcquisition(1, 0.01, 0, nullptr) : -1);
        });
    std::vector<std::string> lines;
    for (const std::string& line : out)
        for (const char* prefix : {"device", "refresh", "no board", "reconnect", "series"})
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
                break;
            }
    // The device before, none after the first refresh, the same one after the second; then
    // the same one all through the refused reconnect and the refreshes after it.
    const std::string device = "device 2 Tammet B03-W0308";
    const std::vector<std::string> expected = {device, "refresh 0", "refresh 0", device, "reconnect refused 1", device,
                                               "refresh 0", device, "refresh 0", device, "series 0"};
    ASSERT_GE(lines.size(), expected.size()) << ::testing::PrintToString(out);
    EXPECT_EQ(std::vector<std::string>(lines.end() - long(expected.size()), lines.end()), expected)
        << ::testing::PrintToString(out);
}

// Two readouts with "InterDevSync" measure at the same time, each matrix read of one holding
// its board until the other has been asked for as many (bounded): no matrix read starts while
// the other readout's matrix is still on its way (the bus notes it at every read).
TEST_F(TammetCore, InterDevSyncKeepsMatrixTransfersApart)
{
    settings("InterDevSync = true\n");
    auto out = runCore(
        app,
        [] {
            for (const char* description : {"Brennor Tammet TSW: 31", "Brennor Tammet TSW: 32"}) {
                auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
                chip->setHandler(std::make_shared<TransferProbe>());
                ftdisim::plug(chip);
            }
        },
        [](Transcript& t, zv::IZarvo* zarvo) {
            zv::PtrList<zv::IDev*> list;
            zarvo->deviceList(&list);
            if (list.vect().size() != 2) {
                t.add("not two devices");
                return;
            }
            TransferProbe::arm(true);
            int results[2] = {0, 0};
            std::barrier together(2);
            std::vector<std::thread> runs;
            for (int i = 0; i < 2; ++i)
                runs.emplace_back([&, i] {
                    // Single frames long enough to be read one by one (no burst), started
                    // together.
                    auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[size_t(i)]);
                    for (int frame = 0; frame < 2; ++frame) {
                        together.arrive_and_wait();
                        const int rc = dev ? dev->doSimpleAcquisition(1, 0.12, ZV_FTYPE_NONE, nullptr) : -1;
                        if (results[i] == 0)
                            results[i] = rc;
                    }
                });
            for (std::thread& run : runs)
                run.join();
            TransferProbe::arm(false);
            t.addf("results %d %d transfers %d", results[0], results[1], TransferProbe::transfers.load());
            t.addf("overlaps %s", TransferProbe::overlaps.load() > 0 ? "some" : "none");
        });
    const std::vector<std::string> expected = {"results 0 0 transfers 8", "overlaps none"};
    EXPECT_EQ(only(out, "results"), std::vector<std::string>{expected[0]});
    EXPECT_EQ(only(out, "overlaps"), std::vector<std::string>{expected[1]});
    EXPECT_EQ(only(out, "not"), std::vector<std::string>{});
}
