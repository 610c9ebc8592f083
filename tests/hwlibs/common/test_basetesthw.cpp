// The tests-only library built on the base code, loaded by the built core through a
// temporary "zarvo.ini": its devices become core devices of their families, frames arrive
// through the data-ready and finished events, busy changes and trigger readiness reach the
// core's events, and the core's exit closes and destroys the devices in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "devhost.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"

using namespace coretest;
using namespace devtest;

namespace {

// The interfaces are tried one after another and the first that fits names the family. A null
// pointer fits none, since its dynamic_cast stays null, and ends as "other".
std::string familyOf(zv::IDev* dev)
{
    if (dynamic_cast<zv::IDevMpx2*>(dev))
        return "IDevMpx2";
    if (dynamic_cast<zv::IDevMpx3*>(dev))
        return "IDevMpx3";
    if (dynamic_cast<zv::IDevTpx3*>(dev))
        return "IDevTpx3";
    if (dynamic_cast<zv::IDevTpx2*>(dev))
        return "IDevTpx2";
    return "other";
}

// "<w>x<h> type <t>: <value> everywhere", or where it is not.
std::string describe(zv::IMpxFrame* frame)
{
    if (!frame)
        return "no frame";
    const uint64_t n = frame->size();
    const uint8_t* raw = frame->rawData();
    // The pixel width comes from the sizes, not from the frame type: 65536 pixels in 131072 bytes
    // give 2. The test on n keeps an empty frame from dividing by zero.
    const uint64_t width = n ? frame->byteSize() / n : 0;
    // Copies one pixel into the low bytes of a zeroed 64-bit value, which on a little-endian
    // machine is its unsigned reading. This holds for pixels of up to 8 bytes; a floating-point
    // pixel would show as its bit pattern.
    auto at = [&](uint64_t i) {
        uint64_t v = 0;
        std::memcpy(&v, raw + i * width, width);
        return v;
    };
    const uint64_t first = n ? at(0) : 0;
    // Pixel 0 is the reference, so a uniform frame runs through and the first pixel that departs
    // from it is reported by index.
    for (uint64_t i = 1; i < n; ++i)
        if (at(i) != first)
            return "differs at " + std::to_string(i);
    return std::to_string(frame->width()) + "x" + std::to_string(frame->height()) + " type " +
           std::to_string(frame->frameType()) + ": " + std::to_string(first) + " everywhere";
}

TEST(BaseTestLib, DevicesFramesEventsAndClose)
{
    TempAppDir app;
    const std::string record = app / "record.txt";
    app.writeFile("zarvo.ini",
                  iniWithHwlibs({ZV_BASETEST_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    // The lines added to t come back as out and are compared as a whole at the end. The library's
    // own account goes to the record file instead, because its last entries are written during
    // core.exit, and the test reads them once the run is over.
    auto out = runInChild([&](Transcript& t) {
        setenv("ZVBASETEST_RECORD", record.c_str(), 1);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        t.addf("devices %u", zarvo->deviceCount());
        for (uint32_t d = 0; d < zarvo->deviceCount(); ++d) {
            zv::IDev* dev = zarvo->device(d);
            auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
            // No expected line matches this text, so a device without the pixel interface fails
            // the final comparison instead of being passed over.
            if (!mpx) {
                t.addf("%u: not a pixel device", d);
                continue;
            }
            t.addf("%u: type %d %s chips %u chip type %u", d, dev->deviceType(), familyOf(dev).c_str(),
                   mpx->chipCount(), mpx->chipType());
            // The recorder and its three tags live for one device only, so the events of one
            // family cannot mix with those of the next.
            Recorder events;
            Recorder::Tagged busy{&events, "busy"}, ready{&events, "trigger ready"}, finished{&events, "finished"};
            // The tag's address travels as a long, which must therefore be as wide as a pointer,
            // as it is on 64-bit Linux.
            dev->registerEvent("BusyChanged", &Recorder::eventListener, reinterpret_cast<long>(&busy));
            dev->registerEvent("AcqSwTrgReady", &Recorder::eventListener, reinterpret_cast<long>(&ready));
            dev->registerEvent("AcqFinished", &Recorder::eventListener, reinterpret_cast<long>(&finished));

            // Three frames should give five events: busy on, three times finished, busy off. That
            // is the count waited for below.
            int rc = mpx->doSimpleAcquisition(3, 0.005, ZV_FTYPE_NONE, nullptr);
            t.addf("   acquisition %d frames %u", rc, mpx->acqFrameCount());
            // Each frame fetched here carries a reference that has to be given back with
            // decRefCount; describe also accepts a null frame, so a missing one shows up in the
            // transcript.
            for (uint32_t f = 0; f < mpx->acqFrameCount(); ++f) {
                zv::IMpxFrame* frame = mpx->acqFrameRefInc(f);
                t.add("   " + describe(frame));
                if (frame)
                    frame->decRefCount();
            }
            // The device clears busy after its last event, when the run may already have
            // returned: wait for it before the next run.
            events.waitFor(5, 5000);
            for (const std::string& line : events.take())
                t.add("   " + line);

            // A software-triggered frame: the device reports readiness and waits for the
            // trigger the client gives.
            int triggered = -99;
            // The call returns only after the trigger has been given, so it needs a thread of its
            // own. The result is written there and read after the join, which makes the plain int
            // sufficient.
            std::thread acquire([&] {
                triggered = mpx->doAdvancedAcquisition(1, 0.005, 0, 0x04 /* software start */, ZV_FTYPE_NONE, 0, nullptr);
            });
            bool armed = false;
            // Up to 5000 polls with 1 ms pauses bound the wait to roughly five seconds or a little
            // more. If the device never arms, the run goes on and the transcript says "armed 0".
            for (int i = 0; i < 5000 && !armed; ++i) {
                armed = mpx->isReadyForSoftwareTrigger(0);
                if (!armed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The trigger must come before the join, which would otherwise wait for an acquisition
            // that is itself waiting for the trigger.
            t.addf("   armed %d trigger %d", armed, mpx->doSoftwareTrigger(0));
            acquire.join();
            t.addf("   triggered acquisition %d frames %u", triggered, mpx->acqFrameCount());
            zv::IMpxFrame* frame = mpx->acqFrameRefInc(0);
            t.add("   " + describe(frame));
            if (frame)
                frame->decRefCount();
            // One triggered frame gives four events: busy on, trigger ready, finished, busy off.
            events.waitFor(4, 5000);
            for (const std::string& line : events.take())
                t.add("   " + line);
            // Unregistering has to happen inside the loop body, while the tags whose addresses
            // were registered still exist.
            for (const char* name : {"BusyChanged", "AcqSwTrgReady", "AcqFinished"})
                dev->unregisterEvent(name, &Recorder::eventListener, 0);
        }
        core.exit(0);
    });
    std::vector<std::string> expected = {"start 0", "devices 4"};
    struct Family {
        int type;
        const char* name;
        int chipType;
        int frameType;
    };
    // The rows follow the order in which the library creates its devices, not the type numbers:
    // type 4 comes before type 3.
    const Family families[] = {{1, "IDevMpx2", 2, 2}, {2, "IDevMpx3", 3, 5}, {4, "IDevTpx2", 5, 5}, {3, "IDevTpx3", 4, 7}};
    for (int d = 0; d < 4; ++d) {
        const Family& f = families[d];
        const std::string type = " type " + std::to_string(f.frameType) + ": ";
        // Every pixel of frame k holds k, counted from 1, and the count starts again with the
        // triggered run, whose single frame is filled with 1.
        const std::vector<std::string> lines = {
            std::to_string(d) + ": type " + std::to_string(f.type) + " " + f.name + " chips 1 chip type " +
                std::to_string(f.chipType),
            "   acquisition 0 frames 3",
            "   256x256" + type + "1 everywhere",
            "   256x256" + type + "2 everywhere",
            "   256x256" + type + "3 everywhere",
            "   busy 1",
            "   finished 1",
            "   finished 2",
            "   finished 3",
            "   busy 0",
            "   armed 1 trigger 0",
            "   triggered acquisition 0 frames 1",
            "   256x256" + type + "1 everywhere",
            "   busy 1",
            "   trigger ready 0",
            "   finished 1",
            "   busy 0",
        };
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(out, expected);

    // Opened once; the core's exit closed and destroyed every device in creation order.
    std::vector<std::string> lines = readLines(record);
    const std::vector<std::string> tail = {
        "close",
        "closeDevice BaseMpx2", "destroy BaseMpx2", "closeDevice BaseMpx3", "destroy BaseMpx3",
        "closeDevice BaseTpx2", "destroy BaseTpx2", "closeDevice BaseTpx3", "destroy BaseTpx3",
    };
    // The tail has nine entries, so this check also covers the five taken from the front below;
    // without it the iterator arithmetic could leave the vector. Entries between the two ranges
    // are not compared.
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"open", "initDevice BaseMpx2", "initDevice BaseMpx3", "initDevice BaseTpx2",
                                        "initDevice BaseTpx3"}));
    EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
    // Every device keeps its own log in the core's logs folder, named after device and serial.
    for (const char* log : {"basempx2_201.log", "basempx3_202.log", "basetpx2_203.log", "basetpx3_204.log"})
        EXPECT_TRUE(exists(app / (std::string("logs/") + log))) << log;
}

} // namespace
