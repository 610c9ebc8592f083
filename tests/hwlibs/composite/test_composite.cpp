// The composite device library loaded by the built core after a simulated hardware library
// whose Medipix2 devices (serials, chips, frame types and values, failures) are scripted
// through its controls: members found by serial, joined frames, the end of each run.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "devhost.h"
#include "framejoin.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxFrame.h"
#include "zv/IZvPlugin.h"
#include "zv/zvcapi.h"

using namespace coretest;
using namespace devtest;

namespace {

// One simulated device. The frame type, the marker and the end apply only to type 1, as the other
// families get no pixel script.
struct Member {
    uint32_t serial;
    int type;  // 1 Medipix2, 2 Medipix3, 3 Timepix3
    uint32_t chips;
    uint32_t frameType;
    uint32_t marker; // pixel 0 of each of its frames reads this
    simhw::AcqScript::End end = simhw::AcqScript::End::Finished;
};

// Starts the core with the simulated library (holding the members) and the composite
// library after it, and hands the body the core.
std::vector<std::string> withComposite(const std::vector<Member>& members, const std::string& compositeIni,
                                       const std::function<void(Transcript&, zv::IZarvo*)>& body)
{
    TempAppDir app;
    const std::string sim = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({sim, ZV_COMPOSITE_LIBRARY},
                                             "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    app.writeFile("composite.ini", compositeIni);
    return runInChild([&](Transcript& t) {
        // Cleared so that a value inherited from the environment of the test run cannot influence
        // the simulated library.
        unsetenv(SIMHW_DEVICES_VAR);
        // Opens the same copy that the ini names, so the devices scripted here are the ones the
        // core meets. The scripting has to be complete before core.start() below.
        SimLib lib(sim);
        for (const Member& m : members) {
            const char* family = m.type == 1 ? "mpx2" : m.type == 2 ? "mpx3" : "tpx3";
            // The device name is "M" and the serial, as in M62; the failure test looks for that
            // name in the reason of a failed run.
            simhw::ISimDev* dev = lib->addFamilyDevice(family, ("M" + std::to_string(m.serial)).c_str(), m.serial);
            if (m.type != 1 || !dev)
                continue;
            simhw::PixelSetup* px = dev->pixelSetup();
            px->frameType = m.frameType;
            // Pixel 0 alone reads the marker, so each member's contribution to a joined frame
            // shows up as a single count of its own value.
            px->noisyPixels = {0};
            px->noisyCount = m.marker;
            px->script.end = m.end;
            // The comma keeps both assignments under the one if: a member that is to fail must
            // deliver no frames at all before its end is reported.
            if (m.end != simhw::AcqScript::End::Finished)
                px->script.framesFromStart = false, px->script.frames = 0;
        }
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        // The device pointers are good only inside the body, since the core is shut down as soon
        // as it returns. The body reports through transcript lines, which runInChild hands back
        // for the comparison in the test.
        body(t, core.getZarvo());
        core.exit(0);
    });
}

// Picks the composites out by their device name, as members and composites share the core's one
// list. The result keeps the order of that list, which the expected transcripts rely on.
std::vector<zv::IDevMpx*> composites(zv::IZarvo* zarvo)
{
    std::vector<zv::IDevMpx*> out;
    for (uint32_t i = 0; i < zarvo->deviceCount(); ++i) {
        zv::IDev* dev = zarvo->device(i);
        zv::_DevInfo info{};
        if (dev && dev->deviceInfo(&info) == 0 && info.name && std::string(info.name) == "Composite")
            out.push_back(dynamic_cast<zv::IDevMpx*>(dev));
    }
    return out;
}

// "<w>x<h> type <t> <value>:<count> ..." for the values the frame holds.
std::string describe(zv::IMpxFrame* frame)
{
    if (!frame)
        return "no frame";
    // The map sorts by value, so the text does not depend on where a pixel lies. A frame of
    // another type than double is described by its size and type alone, with no counts.
    std::map<double, uint64_t> counts;
    const double* values = frame->frameType() == ZV_FRAMETYPE_DOUBLE ? frame->dataDouble() : nullptr;
    for (uint64_t i = 0; values && i < frame->size(); ++i)
        ++counts[values[i]];
    std::string out = std::to_string(frame->width()) + "x" + std::to_string(frame->height()) + " type " +
                      std::to_string(frame->frameType());
    for (const auto& [value, count] : counts)
        out += " " + std::to_string(static_cast<long long>(value)) + ":" + std::to_string(count);
    return out;
}

std::string chipsOf(zv::IDevMpx* dev)
{
    // The count and the list of IDs come from separate calls, so a disagreement between them would
    // show in the text.
    zv::StrList ids;
    dev->chipIDsList(&ids);
    std::string out = std::to_string(dev->chipCount()) + " chips";
    for (uint32_t i = 0; i < ids.size(); ++i)
        out += std::string(" ") + ids.get(i);
    return out;
}

TEST(Composite, MembersBySerialJoinedFramesInMemberOrder)
{
    const std::vector<Member> members = {
        {11, 1, 1, ZV_FRAMETYPE_I16, 65535}, // reads -1 as a signed 16-bit count
        {12, 1, 1, ZV_FRAMETYPE_U32, 7},
        {13, 1, 1, ZV_FRAMETYPE_U64, 9},
        {14, 2, 1, 0, 0}, // Medipix3: not a member
        {15, 3, 1, 0, 0}, // Timepix3: not a member
    };
    // The count may be written in hex. Section 0 names a serial that no device has, which is
    // skipped. Section 1 keeps only 13: two entries are of other families and "x13" is not a
    // number. Section 2 is left without members and makes no device, hence two composites for a
    // count of 3. The serial of a composite is its section number.
    const std::string ini = "[Settings]\nCount = 0x3\n"
                            "[0]\nDevice = 12\nDevice = 99\nDevice = 11\n"
                            "[1]\nDevice = 13\nDevice = 14\nDevice = 15\nDevice = x13\n"
                            "[2]\nDevice = 14\nDevice = 15\nDevice = 77\n";
    auto out = withComposite(members, ini, [](Transcript& t, zv::IZarvo* zarvo) {
        auto list = composites(zarvo);
        t.addf("composites %zu", list.size());
        for (zv::IDevMpx* dev : list) {
            zv::_DevInfo info{};
            dev->deviceInfo(&info);
            t.addf("serial %u type %d %s", info.serial, dev->deviceType(), chipsOf(dev).c_str());
            // Three frames are asked for, and each must come out joined in full, so the expected
            // lines repeat the same description.
            const int rc = dev->doSimpleAcquisition(3, 0.01, ZV_FTYPE_NONE, nullptr);
            t.addf("acquisition %d frames %u", rc, dev->acqFrameCount());
            for (uint32_t f = 0; f < dev->acqFrameCount(); ++f) {
                // Takes a reference that has to be given back below. A missing frame is described
                // as "no frame" instead of ending the transcript.
                zv::IMpxFrame* frame = dev->acqFrameRefInc(f);
                t.add(describe(frame));
                if (frame)
                    frame->decRefCount();
            }
        }
    });
    // A 64-bit pixel of the simulated device carries its value twice (bits 0-13, 14-23).
    const std::string u64 = "256x256 type 9 16385:65535 147465:1";
    // Two chips side by side have 131072 pixels, two of which are markers; the 65535 of member 11
    // has become -1. Type 9 is the double frame, the only type for which describe() gives counts.
    const std::string twoChips = "512x256 type 9 -1:1 1:131070 7:1";
    const std::vector<std::string> expected = {
        "start 0",
        "composites 2",
        "serial 0 type 1 2 chips C0 C0",
        "acquisition 0 frames 3",
        twoChips,
        twoChips,
        twoChips,
        "serial 1 type 1 1 chips C0",
        "acquisition 0 frames 3",
        u64,
        u64,
        u64,
    };
    EXPECT_EQ(out, expected);
}

// Member 21 measures normally, but a frame lacking one member's part must not be handed out, so no
// frame is counted. The code itself is not compared, only that it is not 0.
TEST(Composite, AFailedMemberFailsTheFrameAndTheRun)
{
    const std::vector<Member> members = {
        {21, 1, 1, ZV_FRAMETYPE_I16, 5},
        {22, 1, 1, ZV_FRAMETYPE_I16, 6, simhw::AcqScript::End::Failed},
    };
    auto out = withComposite(members, "[Settings]\nCount=1\n[0]\nDevice=21\nDevice=22\n",
                             [](Transcript& t, zv::IZarvo* zarvo) {
                                 auto list = composites(zarvo);
                                 // Leaving early puts a line in the transcript that the test does
                                 // not expect, so the comparison fails and shows the number of
                                 // composites found.
                                 if (list.size() != 1)
                                     return t.addf("composites %zu", list.size());
                                 const int rc = list[0]->doSimpleAcquisition(3, 0.01, ZV_FTYPE_NONE, nullptr);
                                 t.addf("acquisition %s frames %u", rc == 0 ? "succeeded" : "failed",
                                        list[0]->acqFrameCount());
                             });
    const std::vector<std::string> expected = {"start 0", "acquisition failed frames 0"};
    EXPECT_EQ(out, expected);
}

// A run that fails names its reason, whatever failed: a member that another caller is
// measuring with (its start refused as busy), and a member whose hardware fails the frame. The
// reason names the member and carries the member's own text; no failure reads "()".
TEST(Composite, EveryFailureNamesItsReason)
{
    struct Case {
        const char* name;
        simhw::AcqScript::End end; // of member 62
        bool memberBusy;           // member 62 measures for another caller meanwhile
        const char* memberText;    // what the reason carries of the member's own failure
    };
    const Case cases[] = {
        {"member busy", simhw::AcqScript::End::Finished, true, "busy"},
        {"member failed", simhw::AcqScript::End::Failed, false, "Frame lost on the link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Member> members = {
            {61, 1, 1, ZV_FRAMETYPE_I16, 5},
            {62, 1, 1, ZV_FRAMETYPE_I16, 6, c.end},
        };
        auto out = withComposite(members, "[Settings]\nCount=1\n[0]\nDevice=61\nDevice=62\n",
                                 [&](Transcript& t, zv::IZarvo* zarvo) {
            auto list = composites(zarvo);
            zv::IDevMpx* member = nullptr;
            // Looks for member 62 as a device of its own, because the test drives it directly,
            // beside the composite that also uses it. The name check passes over the composites,
            // whose serials are section numbers.
            for (uint32_t i = 0; i < zarvo->deviceCount(); ++i) {
                zv::_DevInfo info{};
                zv::IDev* dev = zarvo->device(i);
                if (dev && dev->deviceInfo(&info) == 0 && info.serial == 62 && info.name &&
                    std::string(info.name) != "Composite")
                    member = dynamic_cast<zv::IDevMpx*>(dev);
            }
            if (list.size() != 1 || !member)
                return t.addf("composites %zu, member %d", list.size(), member != nullptr);
            simhw::ISimDev* sim = simhw::control(member->privateInterface());
            // Set only in the failing case. In the busy case the word "busy" must then come from
            // the refused start itself.
            if (sim && !c.memberBusy)
                sim->setLastErrorText("Frame lost on the link");
            std::thread other;
            if (c.memberBusy && sim) {
                // Long enough for the composite's whole run, short enough to wait for.
                sim->pixelSetup()->script.startDelayMs = 4000;
                other = std::thread([member] { member->doSimpleAcquisition(1, 0.01, ZV_FTYPE_NONE, nullptr); });
                // Waits up to 2000 * 5 ms = 10 s for the member to be running. Without this the
                // composite could start first and the other caller would be the one refused.
                for (int i = 0; i < 2000 && !member->isAcquisitionRunning(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const int rc = list[0]->doSimpleAcquisition(2, 0.01, ZV_FTYPE_NONE, nullptr);
            const std::string reason = list[0]->lastError();
            t.addf("acquisition %s", rc == 0 ? "succeeded" : "failed");
            // Three flags instead of the text itself, so both cases share one expected transcript.
            // The text is added below only when the name is missing or the reason is empty, to
            // show what was said.
            t.addf("names the member %d, carries its text %d, no empty reason %d",
                   reason.find("M62") != std::string::npos, reason.find(c.memberText) != std::string::npos,
                   reason.find("()") == std::string::npos);
            if (reason.find("M62") == std::string::npos || reason.find("()") != std::string::npos)
                t.add("reason: " + reason);
            // The other caller must be finished before the body returns, as the core is shut down
            // right after it; destroying a thread that is still joinable would also end the
            // process. In the failing case no thread was started.
            if (other.joinable())
                other.join();
        });
        const std::vector<std::string> expected = {"start 0", "acquisition failed",
                                                   "names the member 1, carries its text 1, no empty reason 1"};
        EXPECT_EQ(out, expected);
    }
}

TEST(Composite, AStopEndsTheRunAsAborted)
{
    const std::vector<Member> members = {
        {31, 1, 1, ZV_FRAMETYPE_I16, 5},
        {32, 1, 1, ZV_FRAMETYPE_U32, 6},
    };
    auto out = withComposite(members, "[Settings]\nCount=1\n[0]\nDevice=31\nDevice=32\n",
                             [](Transcript& t, zv::IZarvo* zarvo) {
                                 auto list = composites(zarvo);
                                 if (list.size() != 1)
                                     return t.addf("composites %zu", list.size());
                                 zv::IDevMpx* dev = list[0];
                                 // Starts at a value that is neither success nor a likely code.
                                 // The run thread writes it, so it is read only after the join.
                                 int rc = -99;
                                 const auto begin = std::chrono::steady_clock::now();
                                 // Left alone, 1000 frames of 0.02 s take at least 20 s. An end
                                 // within 10 s can therefore only come from the stop.
                                 std::thread run([&] { rc = dev->doSimpleAcquisition(1000, 0.02, ZV_FTYPE_NONE, nullptr); });
                                 // Stops land inside frames and between them: the run ends either way.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
                                 t.addf("abort %d", dev->abortOperation());
                                 run.join();
                                 const double seconds =
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                                 t.addf("acquisition %s, ended %s", rc == 0 ? "succeeded" : "did not succeed",
                                        seconds < 10 ? "soon" : "late");
                                 t.addf("frames below 1000: %s", dev->acqFrameCount() < 1000 ? "yes" : "no");
                                 // Runs right after each other: the next starts as soon as one ends.
                                 for (int i = 0; i < 3; ++i) {
                                     // A stop must not linger: each of these runs has to start at
                                     // once and deliver both its frames.
                                     rc = dev->doSimpleAcquisition(2, 0.001, ZV_FTYPE_NONE, nullptr);
                                     t.addf("next run %d frames %u", rc, dev->acqFrameCount());
                                 }
                             });
    const std::vector<std::string> expected = {"start 0", "abort 0", "acquisition did not succeed, ended soon",
                                               "frames below 1000: yes", "next run 0 frames 2",
                                               "next run 0 frames 2", "next run 0 frames 2"};
    EXPECT_EQ(out, expected);
}

// Three members started in the hardware start mode, where a run has to go past its first frame.
// The frame examined is the second and last one, so a composite that started its members only once
// would not pass.
TEST(Composite, HardwareStartModeRunsEveryFrame)
{
    const std::vector<Member> members = {
        {51, 1, 1, ZV_FRAMETYPE_I16, 5},
        {52, 1, 1, ZV_FRAMETYPE_I16, 6},
        {53, 1, 1, ZV_FRAMETYPE_I16, 7},
    };
    auto out = withComposite(members, "[Settings]\nCount=1\n[0]\nDevice=51\nDevice=52\nDevice=53\n",
                             [](Transcript& t, zv::IZarvo* zarvo) {
                                 auto list = composites(zarvo);
                                 if (list.size() != 1)
                                     return t.addf("composites %zu", list.size());
                                 zv::IDevMpx* dev = list[0];
                                 const int rc = dev->doAdvancedAcquisition(2, 0.05, 0, ZV_ACQMODE_TRG_HWSTART,
                                                                           ZV_FTYPE_NONE, 0, nullptr);
                                 t.addf("acquisition %d frames %u", rc, dev->acqFrameCount());
                                 zv::IMpxFrame* frame = dev->acqFrameRefInc(1);
                                 t.add(describe(frame));
                                 if (frame)
                                     frame->decRefCount();
                             });
    const std::vector<std::string> expected = {"start 0", "acquisition 0 frames 2",
                                               "768x256 type 9 1:196605 5:1 6:1 7:1"};
    EXPECT_EQ(out, expected);
}

// The library is a plug-in too, without windows, menus or interface.
TEST(Composite, PluginFactory)
{
    // Loaded directly, with no core around it: initialize() is given a null pointer and must still
    // succeed, so the factory and the plug-in's calls cannot depend on a core being there.
    void* handle = dlopen(ZV_COMPOSITE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto factory = reinterpret_cast<ZvGetPluginFunc>(dlsym(handle, "zvGetPlugin"));
    ASSERT_NE(factory, nullptr);
    zv::IZvPlugin* plugin = factory();
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->name(), "composite");
    EXPECT_STREQ(plugin->description(), "Plugin that manages composite devices");
    EXPECT_EQ(plugin->initialize(nullptr), 0);
    EXPECT_EQ(plugin->onStart(), 0);
    EXPECT_EQ(plugin->onClose(), 0);
    EXPECT_EQ(plugin->privateInterface(), nullptr);
    // Comes after the last use of the plug-in, whose code and strings live in the library.
    dlclose(handle);
}

TEST(Composite, NoSettingsNoDevice)
{
    const std::vector<Member> members = {{41, 1, 1, ZV_FRAMETYPE_I16, 5}};
    // No file content, a count of zero beside a valid section, a negative count, and a section
    // whose entries are an empty value and "41.5". Device 41 exists, so reading "41.5" as far as
    // the dot would produce a composite and fail the test.
    for (const char* ini : {"", "[Settings]\nCount=0\n[0]\nDevice=41\n", "[Settings]\nCount=-4\n",
                            "[Settings]\nCount=1\n[0]\nDevice=\nDevice=41.5\n"}) {
        auto out = withComposite(members, ini, [](Transcript& t, zv::IZarvo* zarvo) {
            t.addf("composites %zu", composites(zarvo).size());
        });
        const std::vector<std::string> expected = {"start 0", "composites 0"};
        EXPECT_EQ(out, expected) << ini;
    }
}

} // namespace

namespace {

// The join never writes past the space left and copies nothing of a type it cannot convert.
TEST(CompositeJoin, ConvertsKnownTypesWithinTheSpaceLeft)
{
    // The values are chosen to expose a conversion through too narrow a type: a negative 16-bit
    // count, 4000000000 above the signed 32-bit range, 2 to the power 40 above any 32-bit one, and
    // doubles with a sign and a fraction.
    const int16_t i16[] = {-1, 2, 3};
    const uint32_t u32[] = {4000000000u, 5, 6};
    const uint64_t u64[] = {1ull << 40, 8, 9};
    const double dbl[] = {0.5, -2.25, 3};
    const uint8_t u8[] = {1, 2, 3};
    struct Case {
        uint8_t type;
        const void* values;
        // Room left in the output, counted in doubles. The source holds 3 values in each case, so
        // a space of 2 cuts the copy short and 0 copies nothing.
        size_t space;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {ZV_FRAMETYPE_I16, i16, 3, {-1, 2, 3}},
        {ZV_FRAMETYPE_U32, u32, 3, {4000000000.0, 5, 6}},
        {ZV_FRAMETYPE_U64, u64, 3, {1099511627776.0, 8, 9}},
        {ZV_FRAMETYPE_DOUBLE, dbl, 3, {0.5, -2.25, 3}},
        {ZV_FRAMETYPE_I16, i16, 2, {-1, 2}},
        {ZV_FRAMETYPE_I16, i16, 0, {}},
        {1 /* unsigned bytes */, u8, 3, {}},
    };
    for (const Case& c : cases) {
        // One slot more than the 3 values that can be written at most, so that even a full copy
        // has a slot behind it to check. 42 occurs in none of the sources.
        std::vector<double> out(4, 42.0);
        // Returns how many doubles were written, which is what a caller needs to find where the
        // next member's pixels go: 3 for the full copies, 2 when only two fit, and 0 for the
        // unknown type even though there is room.
        const size_t n = HwComposite::appendAsDouble(out.data(), c.space, c.type, c.values, 3);
        EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + n), c.expected) << int(c.type) << " " << c.space;
        for (size_t i = n; i < out.size(); ++i)
            EXPECT_EQ(out[i], 42.0) << "written past the join at " << i;
    }
}

} // namespace
