// Chip-family devices of the simulated library as the built core sees them: devices declared
// in the environment before the core opens the library get their family's core device and
// deliver their known frames (with planted noisy pixels) through blocking acquisitions;
// declarations the library cannot read fail its opening; and a Medipix2/Timepix device
// added through the controls receives what the core's device writes to its chips. Each
// scenario runs the core in a child process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "devhost.h"
#include "simmpx2dev.h"
#include "zv/IDevKilovolt.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/ITpx3Pixels.h"
#include "strutils.h"

using namespace coretest;
using namespace devtest;

namespace {

// Both pointers are borrowed and must stay valid until the child has run; the tests pass string
// literals. A null devices is not allowed, because it goes straight to setenv.
struct Declared {
    const char* devices;
    const char* noisyPixels; // null: unset
};

// Starts the core in a child process with the declarations in the environment, as a program
// that cannot reach the controls would; body gets the core and the library's controls.
std::vector<std::string> withDeclared(const TempAppDir& app, Declared declared,
                                      const std::function<void(Transcript&, zv::IZarvo*, SimLib&)>& body)
{
    // The core, through the ini file, and SimLib, through its constructor, get the same path. The
    // tests rely on both reaching the same devices, for they compare the core's device with the
    // one the controls return.
    std::string path = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({path}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    // The environment is changed inside the child, so one scenario's declarations never reach the
    // test process or the next scenario. What comes back is the transcript, one string per added
    // line.
    return runInChild([&](Transcript& t) {
        setenv(SIMHW_DEVICES_VAR, declared.devices, 1);
        // Without the unset, a value inherited from the shell that runs the tests would plant
        // pixels the expected frames do not have.
        if (declared.noisyPixels)
            setenv(SIMHW_NOISY_PIXELS_VAR, declared.noisyPixels, 1);
        else
            unsetenv(SIMHW_NOISY_PIXELS_VAR);
        // The variables must be set before this line, since the library may be opened from here
        // on. Declared ahead of the core, lib is also destroyed after it.
        SimLib lib(path);
        HostCore core(app / "zvcore.so");
        // This makes "start 0" the first line of each expectation built on this helper, including
        // those where the library refuses to open.
        t.addf("start %d", core.start());
        body(t, core.getZarvo(), lib);
        // A body that returns early still gets here, so the bodies never stop the core themselves.
        core.exit(0);
    });
}

// "<w>x<h> <type> <count> of <usual> <value@index of the others>" of a frame.
std::string describeFrame(zv::IMpxFrame* frame, uint64_t usual)
{
    // A missing frame becomes text, so callers may pass null and the mismatch shows in the
    // transcript instead of crashing the child.
    if (!frame)
        return "no frame";
    // All handled sample types are widened to 64 bits so that one loop can compare them. An i16
    // sample below zero would wrap to a huge number and show up among the others.
    std::vector<uint64_t> values(frame->size());
    std::string type;
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        type = "i16";
        std::copy(frame->dataI16(), frame->dataI16() + values.size(), values.begin());
        break;
    case ZV_FRAMETYPE_U32:
        type = "u32";
        std::copy(frame->dataU32(), frame->dataU32() + values.size(), values.begin());
        break;
    case ZV_FRAMETYPE_U64:
        type = "u64";
        std::copy(frame->dataU64(), frame->dataU64() + values.size(), values.begin());
        break;
    // A type without a branch here ends the description early, since there is no accessor to read
    // its samples with.
    default:
        return "type " + std::to_string(frame->frameType());
    }
    uint64_t usualCount = 0;
    std::string others;
    // Each deviating pixel is listed with its index, so position is tested as well as value. With
    // usual 1 and the value 1000 in pixels 0 and 65535, a 65536-pixel frame gives "65534 of 1
    // 1000@0 1000@65535". A wrong usual value would list the whole frame.
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == usual)
            ++usualCount;
        else
            others += " " + std::to_string(values[i]) + "@" + std::to_string(i);
    }
    return std::to_string(frame->width()) + "x" + std::to_string(frame->height()) + " " + type + " " +
           std::to_string(usualCount) + " of " + std::to_string(usual) + others;
}

// The value a declared device's frame word carries: a Timepix3 word holds it in its low
// and middle fields.
uint64_t wordOf(uint32_t deviceType, uint64_t value) { return deviceType == ZV_DEVTYPE_TPX3 ? value | value << 14 : value; }

// The family interface the core's device speaks, as a client finds it.
std::string familyOf(zv::IDev* dev)
{
    // The first matching interface wins, so the order of the casts matters if a device implements
    // several. A null device fails every cast and ends as "other".
    if (dynamic_cast<zv::IDevMpx2*>(dev))
        return "IDevMpx2";
    if (dynamic_cast<zv::IDevMpx3*>(dev))
        return "IDevMpx3";
    if (dynamic_cast<zv::IDevTpx3*>(dev))
        return "IDevTpx3";
    if (dynamic_cast<zv::IDevTpx2*>(dev))
        return "IDevTpx2";
    if (dynamic_cast<zv::IDevKilovolt*>(dev))
        return "IDevKilovolt";
    return "other";
}

// The transcript is built in declaration order, so the index ties together the declaration, the
// core's device and the simulated one. Detectors also run two frames each; the kilovolt device
// stops after its type line.
TEST(SimFamilies, DeclaredDevicesGetTheirFamilyDevicesAndDeliverKnownFrames)
{
    TempAppDir app;
    // A one-chip frame has 256 * 256 = 65536 pixels, so 0 and 65535 are its first and last index
    // and 70000 lies outside it.
    auto out = withDeclared(app, {"mpx2,mpx3,tpx3,tpx2,kv", "0,65535,70000"}, [](Transcript& t, zv::IZarvo* zarvo, SimLib& lib) {
        t.addf("devices %u", zarvo->deviceCount());
        for (uint32_t i = 0; i < zarvo->deviceCount(); ++i) {
            zv::IDev* dev = zarvo->device(i);
            if (!dev) {
                t.addf("%u: none", i);
                continue;
            }
            simhw::ISimDev* sim = simOf(dev);
            // Declared devices have consecutive serials, so device i must sit over serial
            // DECLARED_FIRST_SERIAL + i. Comparing pointers proves it is that very object and not
            // merely one of the same family.
            t.addf("%u: type %d %s sim %s", i, dev->deviceType(), familyOf(dev).c_str(),
                   sim == lib->device(simhw::DECLARED_FIRST_SERIAL + i) ? "declared" : "unknown");
            // The kilovolt device is no IDevMpx and has no chips or frames to report.
            auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
            if (!mpx)
                continue;
            t.addf("   chips %u type %u", mpx->chipCount(), mpx->chipType());
            // The call returns when the run is over, so the frames can be read right after it
            // without a callback or a wait.
            int acquired = mpx->doSimpleAcquisition(2, 0.02, ZV_FTYPE_NONE, nullptr);
            t.addf("   acquisition %d frames %u", acquired, mpx->acqFrameCount());
            for (uint32_t f = 0; f < mpx->acqFrameCount(); ++f) {
                zv::IMpxFrame* frame = mpx->acqFrameRefInc(f);
                // Frame values count up from 1 within a run, hence f + 1. For the Timepix3 device,
                // wordOf turns 1 into 1 + 16384 = 16385 and 2 into 2 + 32768 = 32770.
                t.add("   " + describeFrame(frame, wordOf(dev->deviceType(), f + 1)));
                // acqFrameRefInc took a reference for the caller; it is given back only after the
                // description has read the samples.
                if (frame)
                    frame->decRefCount();
            }
        }
    });
    // The noisy pixel beyond the one-chip frame is left out.
    const std::vector<std::string> expected = {
        "start 0",
        "devices 5",
        "0: type 1 IDevMpx2 sim declared",
        "   chips 1 type 2",
        "   acquisition 0 frames 2",
        "   256x256 i16 65534 of 1 1000@0 1000@65535",
        "   256x256 i16 65534 of 2 1000@0 1000@65535",
        "1: type 2 IDevMpx3 sim declared",
        "   chips 1 type 3",
        "   acquisition 0 frames 2",
        "   256x256 u32 65534 of 1 1000@0 1000@65535",
        "   256x256 u32 65534 of 2 1000@0 1000@65535",
        "2: type 3 IDevTpx3 sim declared",
        "   chips 1 type 4",
        "   acquisition 0 frames 2",
        // 1000 in both fields: 1000 + 1000 * 16384.
        "   256x256 u64 65534 of 16385 16385000@0 16385000@65535",
        "   256x256 u64 65534 of 32770 16385000@0 16385000@65535",
        "3: type 4 IDevTpx2 sim declared",
        "   chips 1 type 5",
        "   acquisition 0 frames 2",
        "   256x256 u32 65534 of 1 1000@0 1000@65535",
        "   256x256 u32 65534 of 2 1000@0 1000@65535",
        "4: type 14 IDevKilovolt sim declared",
    };
    // The whole transcript is compared in order, so an extra, missing or moved line fails the test
    // too.
    EXPECT_EQ(out, expected);
}

TEST(SimFamilies, AChipCountMakesAMultiChipDevice)
{
    TempAppDir app;
    auto out = withDeclared(app, {"mpx3:3,mpx2:2", nullptr}, [](Transcript& t, zv::IZarvo* zarvo, SimLib&) {
        for (uint32_t i = 0; i < zarvo->deviceCount(); ++i) {
            // A missing device also casts to null. It is skipped here and then shows as a missing
            // line in the comparison.
            auto* mpx = dynamic_cast<zv::IDevMpx*>(zarvo->device(i));
            if (!mpx)
                continue;
            int acquired = mpx->doSimpleAcquisition(1, 0.01, ZV_FTYPE_NONE, nullptr);
            zv::IMpxFrame* frame = mpx->acqFrameRefInc(0);
            // Device size and frame size are printed side by side because both must grow with the
            // chip count: 3 chips give 3 * 256 = 768 columns, 2 give 512, and the height stays
            // 256. A null frame prints as 0x0.
            t.addf("%s chips %u %ux%u acquisition %d frame %ux%u", familyOf(mpx).c_str(), mpx->chipCount(),
                   mpx->width(), mpx->height(), acquired, frame ? frame->width() : 0, frame ? frame->height() : 0);
            if (frame)
                frame->decRefCount();
        }
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "IDevMpx3 chips 3 768x256 acquisition 0 frame 768x256",
                                             "IDevMpx2 chips 2 512x256 acquisition 0 frame 512x256"}));
}

TEST(SimFamilies, UnreadableDeclarationsFailTheLibraryOpening)
{
    // Pairs a declaration with the one line the library is expected to log for it, without the
    // "[zvsimhw]: " prefix.
    struct Case {
        Declared declared;
        const char* logLine;
    };
    // Messages about an empty item quote the variable's whole text, the others only the offending
    // item. Spaces are not trimmed, so "mpx2, kv" is refused for " kv". A count must be present
    // and within range, and kv takes none. The last four cases show that a bad pixel list fails
    // the opening even when the device list is valid.
    const Case cases[] = {
        {{"mpx2,,kv", nullptr}, "ZVSIMHW_DEVICES has an empty item: \"mpx2,,kv\""},
        {{"mpx2,", nullptr}, "ZVSIMHW_DEVICES has an empty item: \"mpx2,\""},
        {{"mpx2, kv", nullptr}, "ZVSIMHW_DEVICES: unknown device \" kv\""},
        {{"timepix", nullptr}, "ZVSIMHW_DEVICES: unknown device \"timepix\""},
        {{"mpx3:0", nullptr}, "ZVSIMHW_DEVICES: unknown device \"mpx3:0\""},
        {{"mpx3:65", nullptr}, "ZVSIMHW_DEVICES: unknown device \"mpx3:65\""},
        {{"mpx3:", nullptr}, "ZVSIMHW_DEVICES: unknown device \"mpx3:\""},
        {{"kv:2", nullptr}, "ZVSIMHW_DEVICES: unknown device \"kv:2\""},
        {{"mpx2", "12a"}, "ZVSIMHW_NOISY_PIXELS: not a pixel index \"12a\""},
        {{"mpx2", "-1"}, "ZVSIMHW_NOISY_PIXELS: not a pixel index \"-1\""},
        {{"mpx2", "1234567890"}, "ZVSIMHW_NOISY_PIXELS: not a pixel index \"1234567890\""},
        {{"mpx2", "3,"}, "ZVSIMHW_NOISY_PIXELS has an empty item: \"3,\""},
    };
    for (const Case& c : cases) {
        // Names the failing case in the test output. The conditional keeps a null noisyPixels from
        // being appended to a string.
        SCOPED_TRACE(c.declared.devices + std::string(" / ") + (c.declared.noisyPixels ? c.declared.noisyPixels : ""));
        // A new directory for each case gives it a log of its own, so messages of earlier cases
        // cannot satisfy or spoil the comparison.
        TempAppDir app;
        auto out = withDeclared(app, c.declared, [](Transcript& t, zv::IZarvo* zarvo, SimLib&) {
            t.addf("devices %u", zarvo->deviceCount());
        });
        // A library that fails to open does not stop the core: it starts with result 0 and simply
        // has no devices.
        EXPECT_EQ(out, (std::vector<std::string>{"start 0", "devices 0"}));
        // Two lines are expected, in this order: the library's reason, then the core's report with
        // the path of the library and the error code.
        const std::vector<std::string> log = {std::string("[zvsimhw]: ") + c.logLine,
                                              "[core]: Cannot initialize HW library " + (app / "hwlibs/sim.so") +
                                                  " (-1005)"};
        EXPECT_EQ(logSection(app, "[zvsimhw]: ", "[core]: Loading plugins"), log);
    }
}

// A declared device's frame waits its acquisition time; an abort from another thread ends
// the exposure without the frame, and the next run measures again.
TEST(SimFamilies, AbortDuringTheExposureEndsTheRunWithoutItsFrame)
{
    TempAppDir app;
    auto out = withDeclared(app, {"mpx2", nullptr}, [](Transcript& t, zv::IZarvo* zarvo, SimLib& lib) {
        auto* mpx = dynamic_cast<zv::IDevMpx*>(zarvo->device(0));
        simhw::ISimDev* sim = lib->device(simhw::DECLARED_FIRST_SERIAL);
        // Both pointers are used unchecked below, one of them from a second thread, so the
        // scenario ends here if either is missing.
        if (!mpx || !sim) {
            t.add("no device");
            return;
        }
        int result = 1;
        // The acquisition blocks, so it needs a thread of its own for this one to abort it. Its 60
        // seconds are far longer than the test should take: only the abort can end it early.
        std::thread run([&] { result = mpx->doSimpleAcquisition(1, 60.0, ZV_FTYPE_NONE, nullptr); });
        // The hardware is exposing once it reports busy.
        for (int i = 0; i < 2000 && !sim->hwDevice()->isBusy(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait above is bounded at 2000 * 5 ms = 10 s. A device that never gets busy thus
        // yields "exposing 0" in the transcript instead of an endless loop.
        t.addf("exposing %d", sim->hwDevice()->isBusy());
        t.addf("abort %d", mpx->abortOperation());
        // The join must come before result is read, because the other thread writes it, and before
        // run goes out of scope, because destroying a joinable std::thread terminates the process.
        run.join();
        t.addf("aborted run %d frames %u", result, mpx->acqFrameCount());
        // A short second run on the same device shows that the abort does not linger: it must
        // return 0 and deliver its frame.
        int again = mpx->doSimpleAcquisition(1, 0.001, ZV_FTYPE_NONE, nullptr);
        t.addf("next run %d frames %u", again, mpx->acqFrameCount());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "exposing 1", "abort 0", "aborted run -1007 frames 0",
                                             "next run 0 frames 1"}));
}

// A data-driven run of a declared Timepix3 device: the known events reach the output file
// chunk by chunk and stay counted in the device's pixel-event object; a frame run after it
// delivers frames again.
TEST(SimFamilies, Tpx3DataDrivenRunDeliversKnownEvents)
{
    TempAppDir app;
    // The path lies in the test's directory, so the file written in the child can still be read
    // here after the child has ended.
    const std::string file = app / "run.t3pa";
    auto out = withDeclared(app, {"tpx3", nullptr}, [&](Transcript& t, zv::IZarvo* zarvo, SimLib&) {
        auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(zarvo->device(0));
        if (!tpx3) {
            t.add("no Timepix3 device");
            return;
        }
        // The members are initialised by position, so a change to the order in _MpxAcqParams must
        // be followed here and in the frame run below. The last one is the output file; the frame
        // run passes null. The string behind c_str() outlives the call.
        zv::_MpxAcqParams run{ZV_ACQTYPE_DATADRIVEN, 1, 0.0, 0, 0, 0, 1, false, false, false, file.c_str()};
        t.addf("data-driven %d", tpx3->doAcquisition(&run, nullptr, nullptr));
        // This takes a reference that must be released with decRefCount; a null result is reported
        // as a line of its own.
        zv::ITpx3Pixels* pixels = tpx3->lastAcqPixelsRefInc();
        if (pixels) {
            t.addf("events counted %llu", static_cast<unsigned long long>(pixels->totalPixelCount()));
            pixels->decRefCount();
        } else {
            t.add("no pixel events");
        }
        // Same device, other acquisition type: the data-driven run must not leave it in a state
        // where frames no longer arrive.
        zv::_MpxAcqParams frames{ZV_ACQTYPE_FRAMES, 1, 0.01, 0, 0, 0, 1, false, false, false, nullptr};
        int acquired = tpx3->doAcquisition(&frames, nullptr, nullptr);
        t.addf("frames %d %u", acquired, tpx3->acqFrameCount());
    });
    // The 64 is written out, while the file check below computes its row count from DD_CHUNKS and
    // DD_EVENTS_PER_CHUNK. Whoever changes those constants has to adjust it by hand.
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "data-driven 0", "events counted 64", "frames 0 1"}));

    std::vector<std::string> expected = {"Index\tMatrix Index\tToA\tToT\tFToA\tOverflow"};
    // The running number n goes on across chunk borders, so the Index column must not restart with
    // a new chunk. ddEvent gives the expected event for each n, and the casts turn its fields into
    // plain integers for to_string.
    for (uint32_t n = 0; n < simhw::DD_CHUNKS * simhw::DD_EVENTS_PER_CHUNK; ++n) {
        zv::_RawTpx3Pixel e = simhw::ddEvent(n);
        expected.push_back(std::to_string(n) + "\t" + std::to_string(uint32_t(e.index)) + "\t" +
                           std::to_string(uint64_t(e.toa)) + "\t" + std::to_string(uint32_t(e.tot)) + "\t" +
                           std::to_string(uint32_t(e.ftoa)) + "\t0");
    }
    // The comparison is exact, so lost, repeated or reordered events fail it, as does a nonzero
    // overflow column.
    EXPECT_EQ(readLines(file), expected);
}

// A Medipix2/Timepix device added through the controls: the core makes its Medipix2/Timepix
// device over it, and the chips receive the core device's DAC writes, threshold, test pulses
// and frame acquisitions.
TEST(SimFamilies, Mpx2DeviceWritesReachTheSimulatedChips)
{
    TempAppDir app;
    std::string path = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({path}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        // No device may be declared here: the test takes device 0 of the core and expects it to be
        // the one added below.
        unsetenv(SIMHW_DEVICES_VAR);
        SimLib lib(path);
        // The refusal is a null pointer, and the refused device must not take a place in the list
        // either, or device 0 would be wrong.
        t.addf("unknown family %s", lib->addFamilyDevice("mpx9", "Tpx", 78) ? "added" : "refused");
        // The device is added before the core starts, so that the core finds it when it opens the
        // library.
        simhw::ISimDev* sim = lib->addFamilyDevice("mpx2", "Tpx", 77);
        auto* chips = sim ? dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice()) : nullptr;
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IDev* dev = core.getZarvo()->device(0);
        auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(dev);
        t.addf("family %s controls %s", mpx2 ? "IDevMpx2" : "none", simOf(dev) == sim && chips ? "found" : "lost");
        // This test does not go through withDeclared, so each way out of the child has to call
        // core.exit itself.
        if (!mpx2 || !chips) {
            core.exit(0);
            return;
        }
        // Whole-set writes carry every DAC of the chip; only what the core asks is compared.
        std::vector<uint16_t> dacs(chips->dacWrites.empty() ? 14 : chips->dacWrites.back().values.size(), 0);
        // Every DAC gets a different value, 10, 11, 12 and so on, so values that arrive swapped or
        // shifted do not compare equal.
        for (size_t i = 0; i < dacs.size(); ++i)
            dacs[i] = static_cast<uint16_t>(10 + i);
        // The core may already have written DACs while starting. Counting from here leaves those
        // writes out, and exactly one new write is expected for the whole set.
        size_t before = chips->dacWrites.size();
        t.addf("setDacsRaw %d", mpx2->setDacsRaw(dacs.data(), dacs.size(), 0));
        t.addf("dac writes %zu", chips->dacWrites.size() - before);
        // Calling back() on an empty vector is undefined, so the last write is looked at only if
        // there is a new one.
        if (chips->dacWrites.size() > before)
            t.addf("last write chip %d values %s", chips->dacWrites.back().chip,
                   chips->dacWrites.back().values == dacs ? "as written" : "other");
        before = chips->dacWrites.size();
        // The threshold must read back as 300 and also cause at least one DAC write. How many
        // writes it takes is left open.
        t.addf("setThreshold %d", mpx2->setThreshold(0, 300, 0));
        t.addf("threshold %g writes %s", mpx2->threshold(0, 0), chips->dacWrites.size() > before ? "sent" : "none");
        // The chips log calls by name, so the pulses are counted before and after and the
        // difference is compared. The request for 10 pulses is expected to arrive as a single
        // sendTestPulses call.
        size_t pulses = 0;
        for (const std::string& call : chips->calls)
            pulses += call == "sendTestPulses";
        t.addf("sendTestPulses %d", mpx2->sendTestPulses(10, 0.001, 1.0));
        size_t after = 0;
        for (const std::string& call : chips->calls)
            after += call == "sendTestPulses";
        t.addf("pulses sent %zu", after - pulses);
        int acquired = mpx2->doSimpleAcquisition(1, 0.01, ZV_FTYPE_NONE, nullptr);
        t.addf("acquisition %d frames %u", acquired, mpx2->acqFrameCount());
        zv::IMpxFrame* frame = mpx2->lastAcqFrameRefInc();
        // No noisy pixels are planted in this scenario, so all 65536 pixels of the first frame
        // carry the value 1.
        t.add(describeFrame(frame, 1));
        if (frame)
            frame->decRefCount();
        core.exit(0);
    });
    const std::vector<std::string> expected = {
        "unknown family refused",
        "start 0",
        "family IDevMpx2 controls found",
        "setDacsRaw 0",
        "dac writes 1",
        "last write chip 0 values as written",
        "setThreshold 0",
        "threshold 300 writes sent",
        "sendTestPulses 0",
        "pulses sent 1",
        "acquisition 0 frames 1",
        "256x256 i16 65536 of 1",
    };
    EXPECT_EQ(out, expected);
}

} // namespace

// The lines of a saved configuration without its time of saving.
std::string configWithoutTime(const std::string& path)
{
    // Two saves of the same settings differ in their time stamp. Dropping the lines that contain
    // "DateTime" leaves text that can be compared directly.
    std::string kept;
    for (const std::string& line : readLines(path))
        if (line.find("DateTime") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Every detector family loads each family's saved configuration: its own applies; another
// detector's is refused with both detectors named and the file's name, and nothing of it is
// applied (the device saves the same configuration as before).
TEST(SimFamilies, AConfigurationOfAnotherDetectorIsRefusedAndNothingOfItApplied)
{
    TempAppDir app;
    auto out = withDeclared(app, {"mpx2,mpx3,tpx3,tpx2", nullptr}, [&](Transcript& t, zv::IZarvo* zarvo, SimLib&) {
        // The order must match the declaration string above, because index i picks both the name
        // and the device.
        const char* names[] = {"mpx2", "mpx3", "tpx3", "tpx2"};
        std::vector<zv::IDev*> devices;
        // All four files are saved before any is loaded, since each device then loads the files of
        // all the others. The biases run from biasMin() + 1 to biasMin() + 4.
        for (uint32_t i = 0; i < 4; ++i) {
            devices.push_back(zarvo->device(i));
            if (!devices.back()) {
                t.addf("%s: none", names[i]);
                return;
            }
            // A bias of its own, so that a bias taken from another file would show.
            auto* mpx = dynamic_cast<zv::IDevMpx*>(devices.back());
            if (mpx)
                mpx->setBias(mpx->biasMin() + 1 + i);
            const std::string file = app / (std::string(names[i]) + ".xml");
            t.addf("%s saves %d", names[i], devices[i]->saveConfigToFile(file.c_str()));
        }
        for (uint32_t i = 0; i < 4; ++i) {
            for (uint32_t j = 0; j < 4; ++j) {
                const std::string file = app / (std::string(names[j]) + ".xml");
                const int loaded = devices[i]->loadConfigFromFile(file.c_str());
                // The error text is read only after a failed load. A successful one adds an empty
                // string, which is why the expected lines for a device's own file end in a space
                // after the 0.
                std::string error = loaded == 0 ? std::string() : devices[i]->lastError();
                // The temporary directory differs from run to run, so it is cut out of the message
                // and only the file name is compared.
                str::replace(error, app.path() + "/", "");
                t.addf("%s loads %s: %d %s", names[i], names[j], loaded, error.c_str());
            }
            // The second save has its own name, so the original file stays as it was for the
            // devices still to load it and for the comparison below.
            const std::string after = app / (std::string(names[i]) + "-after.xml");
            devices[i]->saveConfigToFile(after.c_str());
            // Compared once after all four loads, so this covers the three refusals and also shows
            // that loading its own file brings back the same settings.
            t.addf("%s unchanged %d", names[i],
                   configWithoutTime(after) == configWithoutTime(app / (std::string(names[i]) + ".xml")));
        }
    });
    const std::vector<std::string> expected = {
        "start 0",
        "mpx2 saves 0",
        "mpx3 saves 0",
        "tpx3 saves 0",
        "tpx2 saves 0",
        "mpx2 loads mpx2: 0 ",
        "mpx2 loads mpx3: -1023 The configuration file mpx3.xml is for a Medipix3, not a Timepix",
        "mpx2 loads tpx3: -1023 The configuration file tpx3.xml is for a Timepix3, not a Timepix",
        "mpx2 loads tpx2: -1023 The configuration file tpx2.xml is for a Timepix2, not a Timepix",
        "mpx2 unchanged 1",
        "mpx3 loads mpx2: -1023 The configuration file mpx2.xml is for a Timepix, not a Medipix3",
        "mpx3 loads mpx3: 0 ",
        "mpx3 loads tpx3: -1023 The configuration file tpx3.xml is for a Timepix3, not a Medipix3",
        "mpx3 loads tpx2: -1023 The configuration file tpx2.xml is for a Timepix2, not a Medipix3",
        "mpx3 unchanged 1",
        "tpx3 loads mpx2: -1023 The configuration file mpx2.xml is for a Timepix, not a Timepix3",
        "tpx3 loads mpx3: -1023 The configuration file mpx3.xml is for a Medipix3, not a Timepix3",
        "tpx3 loads tpx3: 0 ",
        "tpx3 loads tpx2: -1023 The configuration file tpx2.xml is for a Timepix2, not a Timepix3",
        "tpx3 unchanged 1",
        "tpx2 loads mpx2: -1023 The configuration file mpx2.xml is for a Timepix, not a Timepix2",
        "tpx2 loads mpx3: -1023 The configuration file mpx3.xml is for a Medipix3, not a Timepix2",
        "tpx2 loads tpx3: -1023 The configuration file tpx3.xml is for a Timepix3, not a Timepix2",
        "tpx2 loads tpx2: 0 ",
        "tpx2 unchanged 1",
    };
    EXPECT_EQ(out, expected);
    // The reason is in the log too, with the device's name.
    const std::string log = readFile(app / "logs/log.log");
    // Unlike the transcript, the log keeps the full path, so the directory is put back into the
    // expected text. One of the twelve refusals is looked up as a sample.
    EXPECT_NE(log.find("The configuration file " + (app / "tpx3.xml") + " is for a Timepix3, not a Medipix3"),
              std::string::npos);
}
