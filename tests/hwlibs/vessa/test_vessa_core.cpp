// The FPGA-board library loaded by the built core from a temporary "zarvo.ini", over simulated
// boards of the board-access kit: board listing and ordering in "vessa.log", the device kind
// chosen by the device-ID text, boards that fail and come back, the registrations, and
// acquisitions through the core.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "devhost.h"
#include "okfpsim.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IHwLib.h"
#include "zv/IParam.h"
#include "zv/containers.h"

using namespace coretest;
using namespace devtest;

namespace {

// This ID is looked up next to the "x.ekm" file name wherever the tests check the library's
// registrations. Both lookups succeed while the library is open and both give null after its
// close().
constexpr uint32_t kRawFormatId = 1574352000u;

// One entry of "boards.json". The strings are pasted into the JSON as they are, so a quote or
// backslash in a serial or device ID would break the file. An empty family is written as
// "generic".
struct Board {
    std::string serial;
    std::string deviceId;
    std::string family;
    std::string faults; // JSON array text, or empty
};

std::string boardsJson(const std::vector<Board>& boards)
{
    std::string text = "{\"boards\": [";
    for (size_t i = 0; i < boards.size(); ++i) {
        const Board& b = boards[i];
        // The separator goes in front of each entry, so no comma is left after the last one: the
        // first board gets a bare line break, later ones a comma and a line break. An empty board
        // list still gives a valid empty array.
        text += (i ? ",\n" : "\n") + std::string("{\"serial\": \"") + b.serial + "\", \"deviceId\": \"" + b.deviceId +
                "\", \"family\": \"" + (b.family.empty() ? "generic" : b.family) + "\"";
        // Goes in without quotes because the text is already a JSON array, e.g. [{"call":
        // "configure", "times": 1}]. With an empty text the key is left out altogether.
        if (!b.faults.empty())
            text += ", \"faults\": " + b.faults;
        text += "}";
    }
    return text + "]}\n";
}

// The application directory: the library listed, bitfiles for every board family, the boards
// file the kit reads.
void prepare(const TempAppDir& app, const std::vector<Board>& boards)
{
    // Written before the core starts, as the start already loads the library and lists the boards.
    // The tests compare exact device counts, zero included, with FileDeviceWhenNoDevs set to
    // false.
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_VESSA_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    // The content is a mere placeholder; what the simulated boards need here is a file under each
    // of these names.
    for (const char* name : {"vessatpx.rbf", "vessatpx2.rbf", "vessampx3.rbf"})
        app.writeFile(name, "bitfile");
    app.writeFile("boards.json", boardsJson(boards));
}

// In the child: the kit serves the boards of the file.
void loadBoards(const TempAppDir& app)
{
    // The same file is given twice: through the environment, and directly to the registry of this
    // process. Both must happen before the core starts, because the first listing takes place
    // during start().
    setenv("ZV_FP_SIM_BOARDS", (app / "boards.json").c_str(), 1);
    okfpsim::Registry::instance().loadFile(app / "boards.json");
}

// The text of each "vessa.log" entry after its time and level.
std::vector<std::string> libLog(const TempAppDir& app)
{
    std::vector<std::string> lines;
    for (const std::string& line : readLines(app / "logs/vessa.log")) {
        // Cuts at the first "]: ", three characters long, so a later one inside the message stays.
        // A line without it is kept whole, which keeps one result for each line of the file.
        size_t at = line.find("]: ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return lines;
}

// Runs body in a child process with the core started on the boards of the file (the start's
// result first in the transcript); the core exits afterwards.
std::vector<std::string> withCore(const TempAppDir& app, const std::function<void(Transcript&, zv::IZarvo*)>& body)
{
    // Core, library, environment and board registry live in the child, so nothing of them carries
    // over to the next test. The transcript is what comes back: body records values with addf, and
    // the parent compares them and reads the log files once the child is done.
    return runInChild([&](Transcript& t) {
        loadBoards(app);
        HostCore core(app / "zvcore.so");
        // Each expected transcript therefore begins with "start 0"; a failed start shows up there
        // and not as a puzzling difference further down.
        t.addf("start %d", core.start());
        body(t, core.getZarvo());
        // Runs after body has returned, so anything body registered with a device or the core and
        // that points to its locals must be unregistered by then.
        core.exit(0);
    });
}

// The device fills a zv::String passed by pointer; the text is copied out into a std::string
// before that local goes away.
std::string fullName(zv::IDev* dev)
{
    zv::String name;
    dev->fullNameStr(&name);
    return name.str();
}

// "<type> <full name>" of every core device, in the core's order.
void listDevices(Transcript& t, zv::IZarvo* zarvo)
{
    // The count is recorded apart from the list, so a deviceCount() that disagrees with
    // deviceList() is visible. One device gives two lines, such as "devices 1" and "type 1 Elvask
    // A10-W0300".
    t.addf("devices %u", zarvo->deviceCount());
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceList(&list);
    for (zv::IDev* dev : list.vect())
        t.addf("type %d %s", dev->deviceType(), fullName(dev).c_str());
}

// Counts lines, not occurrences: a line holding the text twice counts once. The match is a plain
// substring, so "Device Elvask A10-W0300 removed" does not match a line about "A10-W0300-2".
size_t countLines(const std::vector<std::string>& lines, const std::string& part)
{
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Reaches the library instance behind the core's back, for tests that call its own open() and
// close(). It must run in the child while the core is up; the result is null if the library is not
// loaded or lacks the entry point.
zv::IHwLib* loadedLibrary()
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process. Without it a
    // library the core failed to load would be loaded here, and the test would go on with an
    // instance the core knows nothing about.
    void* handle = dlopen(ZV_VESSA_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    auto factory = reinterpret_cast<zv::IHwLib* (*)()>(dlsym(handle, "zvGetHwLib"));
    zv::IHwLib* lib = factory ? factory() : nullptr;
    // Gives back just the reference taken by the dlopen above. The returned pointer stays usable
    // because the core still holds the library loaded.
    dlclose(handle);
    return lib;
}

} // namespace

// Nine boards lead to eight listed ones and four devices. The board with an empty ID text is not
// listed; the "Brennor M3W", "Daskor2" and lower-case boards are listed but get no device; the two
// "Elvask MTP" boards share one device, whose name ends in "-2".
TEST(VessaCore, BoardsAreListedInDeviceIdOrderAndBecomeDevicesByKind)
{
    TempAppDir app;
    // The boards are written out of order on purpose, so that the sorted listing cannot come from
    // the order of the file.
    prepare(app, {
                     {"S-T2W", "Daskor T2W: 0007", "tpx2", ""},
                     {"S-M3W", "Daskor M3W: 0003", "mpx3", ""},
                     {"S-MTP2", "Elvask MTP: 0002", "mtp", ""},
                     {"S-TPW", "Elvask TPW: 0042", "tpxusb3", ""},
                     {"S-NOID", "", "generic", ""},
                     {"S-MTP1", "Elvask MTP: 0001", "mtp", ""},
                     {"S-LOW", "elvask tpw: 0099", "generic", ""},
                     {"S-NEW", "Daskor2 T2W: 0005", "tpx2", ""},
                     {"S-PATH", "Brennor M3W: ../a/b", "generic", ""},
                 });
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        listDevices(t, zarvo);
        zv::IDataMgr* data = zarvo->dataMgr();
        t.addf("ekm %d format %d", data->fileTypeFromFileName("x.ekm") != nullptr,
               data->dataFormatFromID(kRawFormatId) != nullptr);
    });
    // The multi-board device comes last although its boards, #4 and #5, are listed before the
    // single "Elvask TPW" board, #6. Device order is thus not simply listing order.
    const std::vector<std::string> expected = {
        "start 0",
        "devices 4",
        "type 2 Daskor A10-W0811",
        "type 4 Daskor X00-W0000",
        "type 1 Elvask A10-W0300",
        "type 1 Elvask A10-W0300-2",
        "ekm 1 format 1",
    };
    EXPECT_EQ(out, expected);
    // The order is by character code: "Daskor T2W" precedes "Daskor2" because a space sorts before
    // '2', and "elvask" comes last because lower-case letters follow upper-case ones.
    const std::vector<std::string> log = {
        "################# LOG OPENED",
        "Listing devices ...",
        "Found devices (8)",
        "Device #0 \"Brennor M3W: ../a/b\" (S-PATH)",
        "    is Brennor MPX3 device",
        "Device #1 \"Daskor M3W: 0003\" (S-M3W)",
        "    is Daskor MPX3 device",
        "Device #2 \"Daskor T2W: 0007\" (S-T2W)",
        "    is Daskor TPX2 device",
        "Device #3 \"Daskor2 T2W: 0005\" (S-NEW)",
        "    is Daskor New device",
        "Device #4 \"Elvask MTP: 0001\" (S-MTP1)",
        "    is Elvask Multi device",
        "Device #5 \"Elvask MTP: 0002\" (S-MTP2)",
        "    is Elvask Multi device",
        "Device #6 \"Elvask TPW: 0042\" (S-TPW)",
        "    is Elvask device",
        "Device #7 \"elvask tpw: 0099\" (S-LOW)",
        "    is unknown device",
    };
    std::vector<std::string> got = libLog(app);
    // Has to stop the test here, since the next line indexes the first entry of both vectors.
    ASSERT_FALSE(got.empty());
    // The opening line is taken raw from the file and cut to the length of the expected header, so
    // whatever follows the header on that line does not take part in the comparison.
    got[0] = readLines(app / "logs/vessa.log")[0].substr(0, log[0].size());
    EXPECT_EQ(got, log);
}

// Covers ID texts that several kinds could claim. "Daskor M3W Daskor: 5" is an MPX3 board although
// plain "Daskor" fits too, and "Daskor: 6" falls back to the plain kind. The match is
// case-sensitive and need not be at the start, as "X Elvask MTP Elvask TPW" shows.
TEST(VessaCore, TheFirstMatchingTextDecidesTheKind)
{
    struct Case {
        const char* deviceId;
        const char* kind;
    };
    const Case cases[] = {
        {"Elvask T3W Elvask TPW: 1", "    is Elvask TPX3 device"},
        {"Elvask TPW Daskor: 2", "    is Elvask device"},
        {"Daskor3 M3W: 3", "    is Daskor New device"},
        {"Daskor T2X Daskor T2W: 4", "    is Daskor TPX2 device"},
        {"Daskor M3W Daskor: 5", "    is Daskor MPX3 device"},
        {"Daskor: 6", "    is Daskor device"},
        {"Quorlin T3W: 7", "    is Quorlin New device"},
        {"Brennor1x7: 8", "    is Brennor1x7 device"},
        {"daskor t2x: 9", "    is unknown device"},
        {"X Elvask MTP Elvask TPW", "    is Elvask Multi device"},
    };
    std::vector<Board> boards;
    // All boards are of the "generic" family, so the kind can come only from the ID text. The
    // serials run from S0 to S9.
    for (size_t i = 0; i < std::size(cases); ++i)
        boards.push_back({"S" + std::to_string(i), cases[i].deviceId, "generic", ""});
    TempAppDir app;
    prepare(app, boards);
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
    });
    EXPECT_EQ(out, std::vector<std::string>{"start 0"});
    const std::vector<std::string> log = libLog(app);
    for (const Case& c : cases) {
        // The listing is sorted, so a case is searched for and not taken by index. The quotes
        // around the ID make the match cover the whole text, so one ID cannot be found inside a
        // longer one.
        auto at = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(std::string("\"") + c.deviceId + "\"") != std::string::npos;
        });
        ASSERT_NE(at, log.end()) << c.deviceId;
        // The kind is on the line right after the board's. Both assertions must come before the
        // dereference, and in this order, because at + 1 is valid only when at is not the end.
        ASSERT_NE(at + 1, log.end()) << c.deviceId;
        EXPECT_EQ(*(at + 1), c.kind) << c.deviceId;
    }
}

// The fault makes "configure" fail once, which the start uses up. The start therefore gives one
// device, the first refresh adds the second, and the second refresh must change nothing.
TEST(VessaCore, BoardWhoseConfigurationFailsGetsADeviceAtTheNextRefreshOnce)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: 0042", "tpxusb3", "[{\"call\": \"configure\", \"times\": 1}]"},
                  {"S-DUP", "Elvask TPW: 0042", "tpxusb3", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        listDevices(t, zarvo);
        for (int i = 0; i < 2; ++i) {
            zarvo->refreshDevices();
            listDevices(t, zarvo);
        }
    });
    // Two boards with one device-ID text: the second opens at once, the first at the refresh.
    const std::vector<std::string> expected = {
        "start 0",      "devices 1", "type 1 Elvask A10-W0300", "devices 2", "type 1 Elvask A10-W0300",
        "type 1 Elvask A10-W0300", "devices 2", "type 1 Elvask A10-W0300",
        "type 1 Elvask A10-W0300",
    };
    EXPECT_EQ(out, expected);
    const std::vector<std::string> devLog = readLines(app / "logs/vessatpx_0042.log");
    // Devices made during the start are not announced as new, so the one line belongs to the board
    // that opened at the refresh.
    EXPECT_EQ(countLines(readLines(app / "logs/log.log"), "New device"), 1u);
    const std::vector<std::string> lib = libLog(app);
    // One listing from the start and one from each of the two refreshes.
    EXPECT_EQ(countLines(lib, "Listing devices ..."), 3u);
    // With equal ID texts S-DUP is #0 although the file names it second. At the first refresh
    // S-DUP is open already, so S-TPW is listed alone and becomes #0 itself.
    EXPECT_EQ(countLines(lib, "Device #0 \"Elvask TPW: 0042\" (S-DUP)"), 1u);
    EXPECT_EQ(countLines(lib, "Device #1 \"Elvask TPW: 0042\" (S-TPW)"), 1u);
    // Boards held open by their devices are not listed again.
    EXPECT_EQ(countLines(lib, "Device #0 \"Elvask TPW: 0042\" (S-TPW)"), 1u);
    // This is the second refresh, when both boards are held by their devices.
    EXPECT_EQ(countLines(lib, "Found devices (0)"), 1u);
}

// No refresh follows, so the failed board stays without a device. The reason is still found in the
// log named after the "0042" of its ID text, which is written even though no device came of it.
TEST(VessaCore, ConfigurationFailureIsInTheDeviceLog)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: 0042", "tpxusb3", "[{\"call\": \"configure\", \"times\": 1}]"}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        listDevices(t, zarvo);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "devices 0"}));
    EXPECT_EQ(countLines(readLines(app / "logs/vessatpx_0042.log"),
                         "Cannot open device S-TPW, error=-103 (FPG configuration failed.)"),
              1u);
}

TEST(VessaCore, FailedPipeReadEndsTheAcquisitionWithAcqFailed)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: 0042", "tpxusb3", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        auto* dev = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
        t.addf("device %d", dev != nullptr);
        if (dev) {
            // A good run before the fault is added, so the failure that follows can be put down to
            // the fault and not to the setup.
            t.addf("first %d", dev->doSimpleAcquisition(1, 0.001, 0, nullptr));
            // A time-out: the board is still there.
            okfpsim::Fault fault;
            fault.kind = okfpsim::FaultKind::ReadPipe;
            fault.code = OKFP_TIMEOUT;
            fault.after = 1;
            // The test shares the process and the registry with the library, so a fault added here
            // acts on the board the device already holds open.
            okfpsim::Registry::instance().board("S-TPW")->addFault(fault);
            t.addf("failed %d", dev->doSimpleAcquisition(1, 0.001, 0, nullptr));
            // Shows that the failure leaves the device usable: the next run returns 0 with no
            // refresh in between.
            t.addf("again %d", dev->doSimpleAcquisition(1, 0.001, 0, nullptr));
        }
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "device 1", "first 0", "failed -1008", "again 0"}));
    // Three runs but one failing, so the message must appear just once.
    EXPECT_EQ(countLines(readLines(app / "logs/log.log"), "Acquisition failed ("), 1u);

}

TEST(VessaCore, Timepix2BoardsBecomeTimepix2DevicesByTheirIdText)
{
    TempAppDir app;
    prepare(app, {{"S-T2X", "Daskor T2X: 0011", "tpx2", ""}, {"S-T2W", "Daskor T2W: 0012", "tpx2", ""}});
    app.writeFile("vessa.ini", "[Settings]\nDebugLog = true\n");
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        listDevices(t, zarvo);
        zv::PtrList<zv::IDev*> list;
        // The boards must also be found through the list of this device type, not only in the
        // general one.
        zarvo->deviceListTpx2(&list);
        t.addf("timepix2 %zu", list.vect().size());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "devices 2", "type 4 Daskor X00-W0000",
                                             "type 4 Daskor X00-W0000", "timepix2 2"}));
    // The variant follows the ID text: 0 for T2X, 1 for T2W.
    std::vector<std::string> variants;
    // Searches each log file and keeps the file name with the hit, which ties a variant to its
    // board. The comparison below expects "0011" before "0012", so it depends on the order in
    // which listDir returns the names.
    for (const std::string& name : listDir(app / "logs"))
        for (const std::string& line : readLines(app / ("logs/" + name)))
            if (line.find("Daskor Ver : ") != std::string::npos)
                variants.push_back(name + " " + line.substr(line.find("Daskor Ver : ")));
    EXPECT_EQ(variants,
              (std::vector<std::string>{"vessatpx2_0011.log Daskor Ver : 0", "vessatpx2_0012.log Daskor Ver : 1"}));
}

TEST(VessaCore, UnpluggedBoardIsRemovedAndAnnouncedAgainWhenBack)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: 0042", "tpxusb3", ""}, {"S-T2X", "Daskor T2X: 0011", "tpx2", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        auto& registry = okfpsim::Registry::instance();
        // Taken as a copy before the board is removed, so that the very same board can be put back
        // later.
        const okfpsim::BoardSpec spec = registry.board("S-TPW")->spec();
        zv::PtrList<zv::IDev*> mpx2;
        // With a second board present, device(0) would be the "Daskor" device, which comes first
        // in the core's order. The type-specific list gives the "Elvask" one.
        zarvo->deviceListMpx2(&mpx2);
        auto* dev = mpx2.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(mpx2.vect()[0]);
        t.addf("device %d", dev != nullptr);
        if (dev) {
            // A burst run: its recovery reopens the board, and finds it gone.
            zv::IParam* fast = dev->parameters() ? dev->parameters()->get("FastAcq") : nullptr;
            // The value 1 selects burst mode. A recorded -1 means that the parameter was not
            // found, so the run would not be testing what it claims to.
            t.addf("burst %d", fast ? fast->setByte(1) : -1);
            registry.removeBoard("S-TPW");
            t.addf("unplugged %d", dev->doSimpleAcquisition(2, 0.001, 0, nullptr));
        }
        // The refresh removes the vanished device from the core, so dev must not be used from here
        // on.
        zarvo->refreshDevices();
        listDevices(t, zarvo);
        registry.addBoard(spec);
        zarvo->refreshDevices();
        // The second refresh must not add the returned board again: the list still has two
        // devices, and the core's log announces the return once.
        zarvo->refreshDevices();
        listDevices(t, zarvo);
    });
    const std::vector<std::string> expected = {
        "start 0",   "device 1", "burst 0", "unplugged -1008", "devices 1", "type 4 Daskor X00-W0000",
        "devices 2", "type 4 Daskor X00-W0000", "type 1 Elvask A10-W0300",
    };
    EXPECT_EQ(out, expected);
    const std::vector<std::string> coreLog = readLines(app / "logs/log.log");
    EXPECT_EQ(countLines(coreLog, "Device Elvask A10-W0300 removed"), 1u);
    EXPECT_EQ(countLines(coreLog, "New device Elvask A10-W0300 connected"), 1u);
}

// Counterpart of the burst case above, with "FastAcq" at 2 for the normal mode. The run gives the
// same -1008, and the device remains the core's until the refresh drops it.
TEST(VessaCore, BoardThatVanishesDuringANormalRunIsDroppedByTheRefresh)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: 0042", "tpxusb3", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        auto* dev = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
        t.addf("device %d", dev != nullptr);
        if (dev) {
            zv::IParam* fast = dev->parameters() ? dev->parameters()->get("FastAcq") : nullptr;
            t.addf("normal %d", fast ? fast->setByte(2) : -1);
            okfpsim::Registry::instance().removeBoard("S-TPW");
            t.addf("unplugged %d", dev->doSimpleAcquisition(1, 0.001, 0, nullptr));
        }
        zarvo->refreshDevices();
        listDevices(t, zarvo);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "device 1", "normal 0", "unplugged -1008", "devices 0"}));
    EXPECT_EQ(countLines(readLines(app / "logs/log.log"), "Device Elvask A10-W0300 removed"), 1u);
}

// The board is still present, so the recovery succeeds, yet the run that met the time-out returns
// -1008. The log line carries both the cause and the outcome of the recovery, and the next burst
// run returns 0.
TEST(VessaCore, BurstTimeOutIsReportedWithItsCause)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: 0042", "tpxusb3", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        auto* dev = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
        t.addf("device %d", dev != nullptr);
        if (dev) {
            zv::IParam* fast = dev->parameters() ? dev->parameters()->get("FastAcq") : nullptr;
            t.addf("burst %d", fast ? fast->setByte(1) : -1);
            okfpsim::Fault fault;
            fault.kind = okfpsim::FaultKind::ReadPipe;
            fault.code = OKFP_TIMEOUT;
            fault.after = 1;
            okfpsim::Registry::instance().board("S-TPW")->addFault(fault);
            t.addf("timed out %d", dev->doSimpleAcquisition(2, 0.001, 0, nullptr));
            t.addf("again %d", dev->doSimpleAcquisition(2, 0.001, 0, nullptr));
        }
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "device 1", "burst 0", "timed out -1008", "again 0"}));
    EXPECT_EQ(countLines(readLines(app / "logs/log.log"),
                         "Acquisition failed (Device time out! Recovering... Device recovered.)"),
              1u);
}

namespace {
// What an "AcqFinished" listener sees, as the C API's acquisition callback reads it: the
// device's frame count at each event.
struct FrameCounts {
    zv::IDevMpx* dev = nullptr;
    std::vector<uint32_t> counts;
    static void listener(long, long user)
    {
        auto* self = reinterpret_cast<FrameCounts*>(user);
        // The count is read inside the event, while the run is going on. Reading it afterwards
        // would show the final number only and not the steps to it.
        self->counts.push_back(self->dev->acqFrameCount());
    }
};
} // namespace

TEST(VessaCore, BurstRunGivesTheFramesAskedForCountedOneByOne)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: 0042", "tpxusb3", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        auto* dev = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
        t.addf("device %d", dev != nullptr);
        // Leaves the transcript at "device 0", so the comparison below fails with a readable
        // difference and a null device is not touched.
        if (!dev)
            return;
        zv::IParam* fast = dev->parameters() ? dev->parameters()->get("FastAcq") : nullptr;
        t.addf("burst %d", fast ? fast->setByte(1) : -1);
        FrameCounts seen;
        seen.dev = dev;
        // Registration gives a number that is not negative on success; it is reduced to 0 or 1 so
        // that the transcript does not depend on its value.
        t.addf("listener %d", dev->registerEvent("AcqFinished", &FrameCounts::listener,
                                                 reinterpret_cast<long>(&seen)) >= 0);
        // Bursts of 100 frames (the default): 2 asked for, 2 given.
        for (uint32_t frames : {2u, 3u}) {
            // Without this the second run would record "1 2 1 2 3". Starting again from 1 also
            // shows that the device's own count begins anew with each run.
            seen.counts.clear();
            t.addf("run %d", dev->doSimpleAcquisition(frames, 0.001, 0, nullptr));
            std::string counts;
            for (uint32_t c : seen.counts)
                counts += " " + std::to_string(c);
            t.addf("counts%s", counts.c_str());
        }
        // Must happen before seen goes out of scope at the end of body, because the core is shut
        // down only after that. The same three values as at the registration are passed.
        dev->unregisterEvent("AcqFinished", &FrameCounts::listener, reinterpret_cast<long>(&seen));
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "device 1", "burst 0", "listener 1", "run 0", "counts 1 2",
                                             "run 0", "counts 1 2 3"}));
}

TEST(VessaCore, BoardsWithOneDeviceIdTextKeepTheirOwnLogs)
{
    TempAppDir app;
    prepare(app, {
                     {"S-A", "Daskor T2W: 0007", "tpx2", ""},
                     {"S-B", "Daskor T2W: 0007", "tpx2", ""},
                     {"S-C", "Daskor M3W: 0003", "mpx3", ""},
                     {"S-D", "Daskor M3W: 0003", "mpx3", ""},
                     {"S-E", "Elvask TPW: 0042", "tpxusb3", ""},
                     {"S-F", "Elvask TPW: 0042", "tpxusb3", ""},
                 });
    app.writeFile("vessa.ini", "[Settings]\nDebugLog = true\n");
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) { t.addf("devices %u", zarvo->deviceCount()); });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "devices 6"}));
    // The first board of each device-ID text keeps the plain name; the second gets its serial.
    const struct {
        const char* file;
        const char* serial;
    } logs[] = {
        {"vessatpx2_0007.log", "S-A"}, {"vessatpx2_0007_S-B.log", "S-B"}, {"vessampx3_0003.log", "S-C"},
        {"vessampx3_0003_S-D.log", "S-D"}, {"vessatpx_0042.log", "S-E"}, {"vessatpx_0042_S-F.log", "S-F"},
    };
    // The two counts work together: the first finds the board's own serial in its file, the second
    // shows that no other board wrote its serial there. A log shared by two boards would give 2
    // for the second count.
    for (const auto& l : logs) {
        const std::vector<std::string> lines = readLines(app / (std::string("logs/") + l.file));
        EXPECT_EQ(countLines(lines, std::string("Serial      : ") + l.serial), 1u) << l.file;
        EXPECT_EQ(countLines(lines, "Serial      : "), 1u) << l.file;
    }
}

// The start has one board of unknown kind, so the library is open with no device. That keeps the
// registrations and the device list apart in what the states show.
TEST(VessaCore, CloseUnregistersAndOpenAgainRegistersAndListsAnew)
{
    TempAppDir app;
    prepare(app, {{"S-LOW", "elvask tpw: 0099", "generic", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        zv::IDataMgr* data = zarvo->dataMgr();
        zv::IHwLib* lib = loadedLibrary();
        t.addf("library %d", lib != nullptr);
        if (lib) {
            // Records both registrations and the library's own device list, not the core's, under
            // a label for the moment.
            auto state = [&](const char* when) {
                zv::PtrList<zv::IHwDev*> devices;
                lib->deviceList(&devices);
                t.addf("%s: ekm %d format %d devices %zu", when, data->fileTypeFromFileName("x.ekm") != nullptr,
                       data->dataFormatFromID(kRawFormatId) != nullptr, devices.vect().size());
            };
            state("open");
            t.addf("close %d", lib->close());
            state("closed");
            okfpsim::BoardSpec spec;
            spec.serial = "S-TPW";
            spec.deviceId = "Elvask TPW: 0042";
            spec.family = "tpxusb3";
            // The board appears while the library is closed. The refresh that follows returns 0
            // but gives no device and registers nothing; the board becomes a device only through
            // open().
            okfpsim::Registry::instance().addBoard(spec);
            t.addf("refresh %d", lib->refreshDevices());
            state("refreshed");
            // Leaves the library open again, the state in which the core found it at the start,
            // before the core shuts down.
            t.addf("open %d", lib->open(zarvo));
            state("reopened");
        }
    });
    const std::vector<std::string> expected = {
        "start 0",          "library 1", "open: ekm 1 format 1 devices 0", "close 0", "closed: ekm 0 format 0 devices 0",
        "refresh 0",        "refreshed: ekm 0 format 0 devices 0", "open 0", "reopened: ekm 1 format 1 devices 1",
    };
    EXPECT_EQ(out, expected);
}

TEST(VessaCore, VanishedMultiBoardDeviceIsRemovedAndMadeAnewWhenItsBoardsAreBack)
{
    TempAppDir app;
    prepare(app, {{"S-MTP1", "Elvask MTP: 0001", "mtp", ""}, {"S-MTP2", "Elvask MTP: 0002", "mtp", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        auto& registry = okfpsim::Registry::instance();
        std::vector<okfpsim::BoardSpec> specs;
        // The specs are copied out first, because the loops below remove the boards from the
        // registry and later add them back from these copies.
        for (const auto& board : registry.boards())
            specs.push_back(board->spec());
        listDevices(t, zarvo);
        auto* dev = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
        if (dev) {
            // Both boards of the device go, so nothing is left from which the refresh could make a
            // smaller one; the list becomes empty.
            for (const auto& spec : specs)
                registry.removeBoard(spec.serial);
            t.addf("unplugged %d", dev->doSimpleAcquisition(1, 0.001, 0, nullptr));
        }
        zarvo->refreshDevices();
        listDevices(t, zarvo);
        for (const auto& spec : specs)
            registry.addBoard(spec);
        zarvo->refreshDevices();
        zarvo->refreshDevices();
        listDevices(t, zarvo);
    });
    const std::vector<std::string> expected = {
        "start 0",   "devices 1", "type 1 Elvask A10-W0300-2", "unplugged -1008", "devices 0",
        "devices 1", "type 1 Elvask A10-W0300-2",
    };
    EXPECT_EQ(out, expected);
    const std::vector<std::string> coreLog = readLines(app / "logs/log.log");
    EXPECT_EQ(countLines(coreLog, "Device Elvask A10-W0300-2 removed"), 1u);
    EXPECT_EQ(countLines(coreLog, "New device Elvask A10-W0300-2 connected"), 1u);
    // Two boards in each of two listings: the start, and the refresh that finds them back.
    EXPECT_EQ(countLines(libLog(app), "    is Elvask Multi device"), 4u);
}

// The part of the ID text after ": " goes into the log's file name. Of "../../evil" the leading
// dot and the slashes become underscores, which gives "_._.._evil" after the usual "vessatpx_".
TEST(VessaCore, PathCharactersInTheIdTextStayInsideTheLogsFolder)
{
    TempAppDir app;
    prepare(app, {{"S-TPW", "Elvask TPW: ../../evil", "tpxusb3", ""}});
    auto out = withCore(app, [&](Transcript& t, zv::IZarvo* zarvo) {
        t.addf("devices %u", zarvo->deviceCount());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "devices 1"}));
    EXPECT_TRUE(exists(app / "logs/vessatpx__._.._evil.log"));
    // Looks one and two levels above the logs folder, where the ".." parts of the text would lead.
    EXPECT_FALSE(exists(app / "evil.log"));
    EXPECT_FALSE(exists(app / "../evil.log"));
    // Only the file name is changed; the listing shows the ID text as the board gives it.
    EXPECT_EQ(countLines(libLog(app), "Device #0 \"Elvask TPW: ../../evil\" (S-TPW)"), 1u);
}
