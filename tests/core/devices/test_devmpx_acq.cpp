// The pixel device's acquisitions over the simulated library's pixel device: the events of
// each kind of run, metadata, repeats and their output files, integral runs, failures and
// refusals, aborts and the busy lock. Each scenario starts the core linked into this
// program in a child process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "datamgr.h"
#include "devhost.h"
#include "devices/devmpx.h"
#include "zv/IMpxFrame.h"
#include "zvcore.h"

using namespace coretest;
using namespace devtest;

namespace {

// The device under test: the real DevMpx acquisition code with a few overrides that record what it
// asks for and answers. A scenario reads spacingCalls and reads after its run and prints them into
// the transcript.
class AcqPix : public zv::DevMpxIface<zv::DevMpx, zv::IDevMpx> {
public:
    AcqPix(zv::IHwDevMpx* hw, zv::DataMgr* mgr) : DevMpxIface(hw, mgr) {}
    zv::IMpxPixCfg* pixCfg() override { return nullptr; }
    // Nothing is configured here: the pair is noted as "spacing/index" and 0 lets the run go on. A
    // call with spacing 2 and index 3 is kept as "2/3", which is the form the spacing scenario
    // expects in its list.
    int setSpacingPixCfg(uint32_t spacing, uint32_t index) override
    {
        spacingCalls.push_back(std::to_string(spacing) + "/" + std::to_string(index));
        return 0;
    }
    // What each read of new data answered, with the error it left.
    int readData() override
    {
        // The base class does the reading, and its result is passed on unchanged so that the run
        // behaves as it would without this override. Only failures are noted, so an empty list
        // means that no read failed.
        int result = DevMpx::readData();
        if (result != 0) {
            zv::String text;
            // The text has to be fetched here, right after the read: the run goes on to end with
            // an error code of its own (-1008 where the read left -1009), and a later look could
            // find another message.
            lastErrorString(&text);
            reads.push_back(std::to_string(result) + " " + text.str());
        }
        return result;
    }
    // Lets a scenario drop the kept data at a moment of its choosing, so that it can watch the
    // reference count of a data object fall while the device is still open.
    void dropData() { deleteAcqData(); }
    std::vector<std::string> spacingCalls;
    std::vector<std::string> reads;
};

// The events withAcq records for a scenario. AcqSwTrgReady is not among them, so the trigger
// scenario registers a recorder of its own; a name added here would add lines to the lists that
// the scenarios compare in full.
const char* const EVENTS[] = {"AcqMeasStarted", "AcqSerieStarted", "AcqFinished", "AcqSerieFinished",
                              "AcqFailed",      "AcqMeasFinished", "AcqAborting"};

// What a scenario's body works with. The references point at locals of withAcq and hold only while
// the body runs. The device is closed and destroyed by withAcq after the body, unless deviceGone
// says that the body has done so.
struct AcqRun {
    Transcript& t;
    const TempAppDir& app;
    simhw::ISimDev* sim;
    AcqPix* dev;
    Recorder& events;
    // Set by a body that destroyed the device itself.
    bool deviceGone = false;
    // A reference into the simulated device's own setup, so a body can change the script between
    // two runs and the next run follows the change.
    simhw::AcqScript& script() { return sim->pixelSetup()->script; }
    // Taking the lines also empties the recorder, so a second call shows just the events fired
    // since the first. Scenarios use the same effect of take() to throw away the events of a
    // preparatory run.
    void showEvents()
    {
        for (const std::string& line : events.take())
            t.add(line);
    }
};

// Runs the body in a child process with the core started, the simulated pixel device opened and
// its events recorded, and returns the transcript lines. What the body writes to captured
// variables stays in the child: a result reaches the EXPECT in the parent only as a line added to
// the transcript.
std::vector<std::string> withAcq(const TempAppDir& app, const std::function<void(AcqRun&)>& body)
{
    std::string libPath = copySimLib(app, "sim.so");
    // Data, configuration and log folders all lie below the scenario's temporary folder, and
    // Hwlibs names the copy of the simulated library made there, so scenarios do not meet in each
    // other's files.
    app.writeFile("acq.ini", "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDeviceWhenNoDevs = false\n"
                             "AppDataDir = " + app.path() + "\nConfigsDir = " + (app / "configs") +
                                 "\nLogsDir = " + (app / "logs") + "\n[Hwlibs]\nHwlibs = " + libPath +
                                 "\n[Plugins]\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n");
    return runInChild([&](Transcript& t) {
        SimLib lib(libPath);
        simhw::ISimDev* sim = lib->addDevice(ZV_DEVTYPE_TPX3, "Pix", 1234);
        sim->pixelSetup()->chipCount = 1;
        // The starting point for every scenario: one chip, and a frame object as the data. With
        // it, frame n of a hardware run has pixels of value n, counted from 1, which is where the
        // sums and pixel values in the expected lists come from. A body may choose another kind of
        // data before it starts a run.
        sim->pixelSetup()->script.data = simhw::AcqScript::Data::Frame;
        std::string ini = app / "acq.ini";
        // The arguments are writable arrays because argv holds plain char pointers, and ini must
        // stay alive until initialize has read it. The count of 3 leaves out the closing null.
        char arg0[] = "zarvo";
        char arg1[] = "-i";
        char* argv[] = {arg0, arg1, ini.data(), nullptr};
        // A failed start is not fatal here: it puts a line into the transcript that no scenario
        // expects, so the comparison in the parent fails and shows the code.
        if (int started = zv::zvCore.initialize(3, argv))
            t.addf("start %d", started);
        auto* mgr = dynamic_cast<zv::DataMgr*>(zv::zvCore.dataMgr());
        // Built directly around the simulated hardware, so that the scenario gets the recording
        // subclass. The settings are loaded before initDevice, which lets the [DevMpx] section of
        // the ini file apply to the initialization.
        auto* dev = new AcqPix(sim->pixelDevice(), mgr);
        dev->loadIniSettings(zv::zvCore.zarvoSettings());
        dev->initDevice();
        Recorder events;
        std::vector<Recorder::Tagged> tags;
        // The address of each element is handed to the device as the listener's user value.
        // Without the reservation a growing vector would move its elements, and the addresses
        // registered earlier would point at freed memory.
        tags.reserve(std::size(EVENTS));
        for (const char* name : EVENTS) {
            tags.push_back({&events, name});
            // The user value is a long that carries a pointer, which works where long is as wide
            // as a pointer, as on 64-bit Linux. The same conversion is used by the other listeners
            // here.
            dev->registerEvent(name, Recorder::eventListener, reinterpret_cast<long>(&tags.back()));
        }
        AcqRun run{t, app, sim, dev, events};
        body(run);
        // The simulated hardware's run has to be over before the device it reports to is closed
        // and destroyed.
        sim->waitAcq();
        // A body that destroyed the device leaves a dangling pointer behind in dev, so neither
        // call may be made then.
        if (!run.deviceGone) {
            dev->closeDevice();
            dev->destroy();
        }
        // The device goes before the core does, because it was built with a pointer to the data
        // manager, which freeManagers may only take away once nobody uses it.
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
    });
}

// Lists the files below dir as sorted relative paths, such as "0/r_0.txt"; folders themselves are
// not listed. If dir does not exist, cd fails, find is not run and the list is empty, which the
// scenario without any series relies on. The path is put in single quotes, so it may hold spaces
// but no single quote.
std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    std::string command = "cd '" + dir + "' && find . -type f | sort";
    FILE* pipe = popen(command.c_str(), "r");
    char line[4096];
    while (pipe && fgets(line, sizeof(line), pipe)) {
        std::string name = line;
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        // The descriptor side files of ASCII frames are the frame saver's business.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dsc") == 0)
            continue;
        // So is the lock file of the folder they are saved in.
        if (name == "./.zvlocks" || (name.size() > 9 && name.compare(name.size() - 9, 9, "/.zvlocks") == 0))
            continue;
        // find prints each name with a leading "./", so "./run_r0_0.txt" becomes "run_r0_0.txt".
        names.push_back(name.substr(2));
    }
    if (pipe)
        pclose(pipe);
    return names;
}

// The first pixel stands for the whole frame. A missing frame or one without 32-bit data gives 0,
// a value no simulated frame has, since their pixels start at 1. The caller keeps its reference to
// the frame.
uint32_t pixelOf(zv::IMpxFrame* frame) { return frame && frame->dataU32() ? frame->dataU32()[0] : 0; }

TEST(PixelAcquisition, RepeatedSeriesFireTheirEventsAndNameTheirFiles)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 3;
        std::string name = r.app / "out/run.txt";
        mkdir((r.app / "out").c_str(), 0700);
        // The fields are given by position: acquisition type, number of frames and time in seconds
        // come first, the file type is fifth, spacing and the integral switch are seventh and
        // eighth, and the file name is last. A spacing of 1 means that a frame is taken in one
        // piece.
        zv::_MpxAcqParams params{0, 3, 0.01, 0, ZV_FTYPE_ASCII_FRAME, 0, 1, false, false, false, name.c_str()};
        // Two series with a pause of 0.05 s between them; the third field holds the ZV_REPEAT
        // flags, none here.
        zv::_MpxRepeatParams repeat{2, 0.05, 0, 0};
        r.t.addf("result %d", r.dev->doAcquisition(&params, &repeat, nullptr));
        r.showEvents();
        // Six frames were taken but three are kept, as a new series lets go of the data of the one
        // before.
        r.t.addf("kept %u running %d locked %d", r.dev->acqDataCount(), r.dev->isAcquisitionRunning(),
                 r.dev->isDeviceLocked());
        for (const std::string& file : listDir(r.app / "out"))
            r.t.add(file);
    });
    // Started series count from 0, finished frames and series from 1, and the files from 0 again:
    // the frame reported by the second "AcqFinished 3" is in run_r1_2.txt, that is series 1, frame
    // 2. The frame count begins anew with each series.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "result 0", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1", "AcqFinished 2",
                       "AcqFinished 3", "AcqSerieFinished 1", "AcqSerieStarted 1", "AcqFinished 1", "AcqFinished 2",
                       "AcqFinished 3", "AcqSerieFinished 2", "AcqMeasFinished 0", "kept 3 running 0 locked 0",
                       "run_r0_0.txt", "run_r0_1.txt", "run_r0_2.txt", "run_r1_0.txt", "run_r1_1.txt",
                       "run_r1_2.txt"}));
}

TEST(PixelAcquisition, FramesCarryTheStandardMetadata)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 2;
        r.t.addf("result %d", r.dev->doSimpleAcquisition(2, 0.25, 0, nullptr));
        // Index 1 is the second frame, hence the series index of 1 and the pixel value of 2 below.
        // The call adds a reference, which decRefCount gives back at the end of the body.
        zv::IMpxFrame* frame = r.dev->acqFrameRefInc(1);
        // A failed ASSERT returns from this body only; withAcq still closes the device and stops
        // the core.
        ASSERT_NE(frame, nullptr);
        zv::StrList names;
        frame->metaDataNamesList(&names);
        std::string listed;
        for (const std::string& n : names.vect())
            listed += n + ";";
        r.t.add(listed);
        // Raw metadata comes without a terminator: 5 bytes are asked for, as many as "1.8.4" has,
        // and the zeroed rest of the buffer ends the string. The chipboard text below works in the
        // same way with 4 bytes.
        char version[8] = {0};
        frame->metaDataRaw("Zarvo version", version, 5);
        double time = 0;
        frame->metaDataRaw("Acq time", &time, sizeof(time));
        // Starts at a value that is not expected, so metadata that is not delivered shows in the
        // transcript and does not pass for an index.
        uint32_t index = 9;
        frame->metaDataRaw("Acq Serie Index", &index, sizeof(index));
        int32_t type = 0;
        frame->metaDataRaw("Mpx type", &type, sizeof(type));
        char chipboard[32] = {0};
        frame->metaDataRaw("ChipboardID", chipboard, 4);
        r.t.addf("%s %g %u %d %s pixel %u", version, time, index, type, chipboard, pixelOf(frame));
        frame->decRefCount();
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "result 0",
                       "Acq Serie Index;Acq Serie Start time;Acq time;ChipboardID;HV;Interface;Mpx type;"
                       "Repeat count;Start time;Start time (string);Zarvo version;",
                       "1.8.4 0.25 1 2 1234 pixel 2"}));
}

TEST(PixelAcquisition, IntegralSeriesKeepsAndSavesOneSummedFrame)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 5;
        std::string name = r.app / "int/sum.txt";
        // The folder "int" is not made here, so the file in the expected list also shows that
        // saving creates a missing folder.
        r.t.addf("result %d", r.dev->doSimpleIntegralAcquisition(5, 0.5, ZV_FTYPE_ASCII_FRAME, name.c_str()));
        r.showEvents();
        zv::IMpxFrame* frame = r.dev->lastAcqFrameRefInc();
        // Each of the five frames still fires its own AcqFinished, but one summed frame is kept:
        // pixels 1+2+3+4+5 = 15 and a time of 5 x 0.5 s = 2.5 s. As there is one file per series,
        // its name gets no index. A time of -1 would mean that no frame was kept.
        r.t.addf("kept %u sum %u time %g", r.dev->acqDataCount(), pixelOf(frame), frame ? frame->acqTime() : -1);
        if (frame)
            frame->decRefCount();
        for (const std::string& file : listDir(r.app / "int"))
            r.t.add(file);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"result 0", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1",
                                             "AcqFinished 2", "AcqFinished 3", "AcqFinished 4", "AcqFinished 5",
                                             "AcqSerieFinished 1", "AcqMeasFinished 0", "kept 1 sum 15 time 2.5",
                                             "sum.txt"}));
}

// A board that reads a whole burst into one object hands that object at every frame with
// the one reference it gave for the run: the core holds that reference, no more and no less,
// for as long as it keeps the run's data, and the device's own reference stays the device's.
TEST(PixelAcquisition, ABurstObjectHandedAtEveryFrameIsHeldOnceForTheRun)
{
    struct Case {
        bool integral;
        std::vector<std::string> expected;
    };
    // A count of 2 is the device's own reference plus the one the core holds; a further reference
    // taken per frame would make the numbers climb. In both cases one object is kept. Summed, it
    // has one frame of 1+2+3+4 = 10; otherwise it has four frames, and the last has the value 4.
    const Case cases[] = {
        {true, {"result 0", "result 0", "refs 2 2 2 2 2", "kept 1 frames 1 last 10", "dropped refs 1"}},
        {false, {"result 0", "result 0", "refs 2 2 2 2 2", "kept 1 frames 4 last 4", "dropped refs 1"}},
    };
    for (const Case& c : cases) {
        TempAppDir app;
        auto out = withAcq(app, [&](AcqRun& r) {
            r.script().frames = 4;
            r.script().data = simhw::AcqScript::Data::Burst;
            auto series = [&] {
                zv::_MpxAcqParams params{0, 4, 0.01, 0, 0, 0, 1, c.integral, false, false, nullptr};
                r.t.addf("result %d", r.dev->doAcquisition(&params, nullptr, nullptr));
            };
            // The second series lets go of the first one's object, the device of its own.
            series();
            series();
            std::string refs = "refs";
            for (uint32_t n : r.sim->burstReferences())
                refs += " " + std::to_string(n);
            r.t.add(refs);
            zv::IData* data = r.dev->lastAcqDataRefInc();
            // A null or empty object is sorted out first, since frames - 1 would wrap around for 0
            // and ask for a frame that cannot exist.
            const uint64_t frames = data ? data->frameCount() : 0;
            // This frame belongs to the data object and is not released on its own. Its pixel has
            // to be read before the reference to data is given back.
            zv::IMpxFrame* last = frames ? data->asIMpxFrame(static_cast<uint32_t>(frames - 1)) : nullptr;
            r.t.addf("kept %u frames %llu last %u", r.dev->acqDataCount(), static_cast<unsigned long long>(frames),
                     pixelOf(last));
            if (data)
                data->decRefCount();
            // With the data dropped, the core's reference is gone and the device's is the one
            // left, so the count goes from 2 to 1. An empty list would show as 0 and fail the
            // comparison.
            r.dev->dropData();
            std::vector<uint32_t> now = r.sim->burstReferences();
            r.t.addf("dropped refs %u", now.empty() ? 0u : now.back());
        });
        EXPECT_EQ(out, c.expected) << (c.integral ? "integral" : "normal");
    }
}

TEST(PixelAcquisition, HardwareFailuresEndTheMeasurement)
{
    struct Case {
        const char* name;
        long failCode;
        int refuse;
        std::vector<std::string> expected;
    };
    // A hardware failure of -5123 reaches the caller as it is, while a bare -1 and a refused start
    // both come out as -1008. In the first two cases the frame arrives before the failure and is
    // reported; with the start refused there is no frame, so AcqFinished is missing. AcqFailed
    // comes after the end of the series and before the end of the measurement.
    const Case cases[] = {
        {"passed on", -5123, 0,
         {"result -5123", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1", "AcqSerieFinished 1",
          "AcqFailed -5123", "AcqMeasFinished -5123"}},
        {"other code", -1, 0,
         {"result -1008", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1", "AcqSerieFinished 1",
          "AcqFailed -1008", "AcqMeasFinished -1008"}},
        {"start refused", 0, -77,
         {"result -1008", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqSerieFinished 1", "AcqFailed -1008",
          "AcqMeasFinished -1008"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        auto out = withAcq(app, [&](AcqRun& r) {
            r.script().frames = 1;
            r.script().end = simhw::AcqScript::End::Failed;
            r.script().failCode = c.failCode;
            r.script().refuseStart = c.refuse;
            r.t.addf("result %d", r.dev->doSimpleAcquisition(1, 0.1, 0, nullptr));
            r.showEvents();
        });
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PixelAcquisition, MissingOrForeignDataFailsTheRead)
{
    struct Case {
        const char* name;
        simhw::AcqScript::Data data;
        std::string read;
    };
    // The code and text noted by AcqPix::readData, not the run's own result, which is -1008 in
    // both cases. The words in brackets are the library's last error, set by the body below; they
    // appear only where the library gave no object at all.
    const Case cases[] = {
        {"no data", simhw::AcqScript::Data::Null, "-1009 Reading matrix failed (Nothing read)"},
        // Refused and destroyed by the engine: the library no longer owns it.
        {"foreign", simhw::AcqScript::Data::Foreign, "-1009 Invalid data recived from device."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        auto out = withAcq(app, [&](AcqRun& r) {
            // Three frames are asked for, yet the expected list has one failed read and no
            // AcqFinished: the first failure aborts the rest of the series, which is where the
            // AcqAborting event comes from.
            r.script().frames = 3;
            r.script().data = c.data;
            r.sim->setLastErrorText("Nothing read");
            r.t.addf("result %d", r.dev->doSimpleAcquisition(3, 0.01, 0, nullptr));
            r.showEvents();
            for (const std::string& read : r.dev->reads)
                r.t.add(read);
            r.t.addf("kept %u", r.dev->acqDataCount());
        });
        EXPECT_EQ(out, (std::vector<std::string>{"result -1008", "AcqMeasStarted 0", "AcqSerieStarted 0",
                                                 "AcqAborting 0", "AcqSerieFinished 1", "AcqFailed -1008",
                                                 "AcqMeasFinished -1008", c.read, "kept 0"}));
    }
}

TEST(PixelAcquisition, SpacingSumsTheSubAcquisitionsOfEachFrame)
{
    struct Case {
        const char* name;
        uint32_t spacing;
        bool integral;
        std::vector<std::string> expected;
    };
    // Every one-frame hardware run gives pixels of 1 and a time of 0.5 s.
    const Case cases[] = {
        {"two", 2, false,
         {"result 0", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1", "AcqFinished 2", "AcqSerieFinished 1",
          "AcqMeasFinished 0", "kept 2 pixels 4 4",
          "spacing 2/0 2/1 2/2 2/3 2/0 2/1 2/2 2/3 0/0"}},
        {"three", 3, false,
         {"result 0", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1", "AcqFinished 2", "AcqSerieFinished 1",
          "AcqMeasFinished 0", "kept 2 pixels 9 9",
          "spacing 3/0 3/1 3/2 3/3 3/4 3/5 3/6 3/7 3/8 3/0 3/1 3/2 3/3 3/4 3/5 3/6 3/7 3/8 0/0"}},
        {"integral", 2, true,
         {"result 0", "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1", "AcqFinished 2", "AcqSerieFinished 1",
          "AcqMeasFinished 0", "kept 1 pixels 8 time 1", "spacing 2/0 2/1 2/2 2/3 2/0 2/1 2/2 2/3 0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        auto out = withAcq(app, [&](AcqRun& r) {
            // Each sub-acquisition is a hardware run of its own, so the script delivers one frame
            // per run whatever number of frames the series has.
            r.script().frames = 1;
            zv::_MpxAcqParams params{0, 2, 0.5, 0, 0, 0, c.spacing, c.integral, false, false, nullptr};
            r.t.addf("result %d", r.dev->doAcquisition(&params, nullptr, nullptr));
            r.showEvents();
            std::string kept = "kept " + std::to_string(r.dev->acqDataCount()) + " pixels";
            for (uint32_t i = 0; i < r.dev->acqDataCount(); ++i) {
                zv::IMpxFrame* frame = r.dev->acqFrameRefInc(i);
                // Every pixel of the sum, not only the first.
                uint32_t* pixels = frame ? frame->dataU32() : nullptr;
                // A sub-acquisition that was added to part of the frame only would leave pixels of
                // different values, which shows as "uneven". A missing frame gives the same word.
                bool even = pixels && std::all_of(pixels, pixels + frame->size(),
                                                  [&](uint32_t p) { return p == pixels[0]; });
                kept += " " + (even ? std::to_string(pixels[0]) : std::string("uneven"));
                // Whole seconds are enough here, as the expected time is exactly 1.
                if (c.integral && frame)
                    kept += " time " + std::to_string(static_cast<int>(frame->acqTime()));
                if (frame)
                    frame->decRefCount();
            }
            r.t.add(kept);
            std::string calls = "spacing";
            for (const std::string& call : r.dev->spacingCalls)
                calls += " " + call;
            r.t.add(calls);
        });
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PixelAcquisition, SoftwareTriggerFollowsTheHardwareReadiness)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        // The recorder and its tag live in this body while the device outlives it, which is why
        // the listener is taken off again at the end.
        Recorder ready;
        Recorder::Tagged tag{&ready, "AcqSwTrgReady"};
        r.dev->registerEvent("AcqSwTrgReady", Recorder::eventListener, reinterpret_cast<long>(&tag));
        // The trigger is made to fail first, to show two things: the hardware's code comes back
        // unchanged, and the readiness is used up even by a trigger that failed.
        r.sim->pixelSetup()->softwareTriggerResult = -5077;
        r.t.addf("before %d", r.dev->isReadyForSoftwareTrigger(0));
        // The value given with the hardware event is passed on, so the listener gets 5.
        r.sim->raiseEvent(ZV_HWEVT_SWTRIGGER_READY, 5);
        for (const std::string& line : ready.take())
            r.t.add(line);
        // The index names no particular trigger for the readiness.
        r.t.addf("ready %d %d", r.dev->isReadyForSoftwareTrigger(0), r.dev->isReadyForSoftwareTrigger(3));
        r.t.addf("trigger %d", r.dev->doSoftwareTrigger(2));
        r.t.addf("after %d", r.dev->isReadyForSoftwareTrigger(0));
        r.sim->pixelSetup()->softwareTriggerResult = 0;
        // The two arguments may be evaluated in either order. The readiness was cleared by the
        // trigger before this one, so the second number is 0 both ways.
        r.t.addf("again %d ready %d", r.dev->doSoftwareTrigger(1), r.dev->isReadyForSoftwareTrigger(0));
        // Only calls that begin with this name are of interest. The list shows that the failed
        // trigger reached the hardware too, with its index.
        for (const std::string& call : r.sim->calls())
            if (call.rfind("doSoftwareTrigger", 0) == 0)
                r.t.add(call);
        r.dev->unregisterEvent("AcqSwTrgReady", Recorder::eventListener, reinterpret_cast<long>(&tag));
    });
    EXPECT_EQ(out, (std::vector<std::string>{"before 0", "AcqSwTrgReady 5", "ready 1 1", "trigger -5077", "after 0",
                                             "again 0 ready 0", "doSoftwareTrigger 2", "doSoftwareTrigger 1"}));
}

TEST(PixelAcquisition, AbortDuringTheRepeatDelayStartsNoFurtherSeries)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 1;
        // A pause far longer than the abort's own wait: an abort that did not end it fails.
        zv::_MpxAcqParams params{0, 1, 0.01, 0, 0, 0, 1, false, false, false, nullptr};
        zv::_MpxRepeatParams repeat{3, 30.0, 0, 0};
        // Starts at a value the run does not return, so a result that was never written would
        // show. It is read only after join, which makes the other thread's write visible here.
        int result = 1;
        std::thread acq([&] { result = r.dev->doAcquisition(&params, &repeat, nullptr); });
        // Measurement, series and frame started, series finished: the pause has begun.
        r.events.waitFor(4, 10000);
        r.t.addf("abort %d", r.dev->abortOperation());
        acq.join();
        // The one series that ran was complete, so an abort in the pause gives a result of 0,
        // unlike an abort within a series, which gives -1007. The aborting state stays set after
        // the run has ended.
        r.t.addf("result %d running %d aborting %d", result, r.dev->isAcquisitionRunning(),
                 r.dev->isAcquisitionAborting());
        // The aborting thread's event may come before or after the end of the measurement.
        std::vector<std::string> events = r.events.take();
        // The event is checked for and then removed, because its place among the others depends on
        // the timing of the two threads. What is left has a fixed order and can be compared line
        // by line.
        auto aborting = std::find(events.begin(), events.end(), "AcqAborting 0");
        r.t.addf("aborting fired %d", aborting != events.end());
        if (aborting != events.end())
            events.erase(aborting);
        for (const std::string& line : events)
            r.t.add(line);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"abort 0", "result 0 running 0 aborting 1", "aborting fired 1",
                                             "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqFinished 1",
                                             "AcqSerieFinished 1", "AcqMeasFinished 0"}));
}

TEST(PixelAcquisition, RepeatCountZeroRunsNoSeries)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 2;
        // A first run leaves two frames behind, so that "kept 2" below can show that they were
        // left alone. Its events are thrown away.
        r.dev->doSimpleAcquisition(2, 0.01, 0, nullptr);
        r.events.take();
        std::string name = r.app / "none/z.txt";
        zv::_MpxAcqParams params{0, 2, 0.01, 0, ZV_FTYPE_ASCII_FRAME, 0, 1, false, false, false, name.c_str()};
        zv::_MpxRepeatParams repeat{0, 0.5, 0, 0};
        // The arguments may be evaluated in either order, but the device is idle both before and
        // after this call, so the two states are 0 in any case.
        r.t.addf("result %d running %d locked %d", r.dev->doAcquisition(&params, &repeat, nullptr),
                 r.dev->isAcquisitionRunning(), r.dev->isDeviceLocked());
        r.showEvents();
        // No series began, so nothing cleared the last run's data and nothing was written.
        r.t.addf("kept %u files %zu", r.dev->acqDataCount(), listDir(r.app / "none").size());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"result 0 running 0 locked 0", "AcqMeasStarted 0", "AcqMeasFinished 0",
                                             "kept 2 files 0"}));
}

TEST(PixelAcquisition, BadArgumentsAreRefusedWithoutEvents)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        // Each set has one thing wrong with it. The test pulse set is fine in itself and is
        // refused because the call passes no special parameters with it. The times lie above the
        // upper limit of 3600 s and below the lower one of 1e-06 s.
        zv::_MpxAcqParams tp{ZV_ACQTYPE_TESTPULSES, 1, 0.1, 0, 0, 0, 1, false, false, false, nullptr};
        zv::_MpxAcqParams zeroCount{0, 0, 0.1, 0, 0, 0, 1, false, false, false, nullptr};
        zv::_MpxAcqParams tooLong{0, 1, 5000.0, 0, 0, 0, 1, false, false, false, nullptr};
        zv::_MpxAcqParams tooShort{0, 1, 0.0, 0, 0, 0, 1, false, false, false, nullptr};
        zv::String text;
        // Code and text are taken together, straight after the refused call, as the next call
        // leaves a message of its own.
        auto show = [&](int rc) {
            r.dev->lastErrorString(&text);
            r.t.addf("%d %s", rc, text.str().c_str());
        };
        show(r.dev->doAcquisition(nullptr, nullptr, nullptr));
        show(r.dev->doAcquisition(&tp, nullptr, nullptr));
        show(r.dev->doAcquisition(&zeroCount, nullptr, nullptr));
        show(r.dev->doAcquisition(&tooLong, nullptr, nullptr));
        show(r.dev->doAcquisition(&tooShort, nullptr, nullptr));
        show(r.dev->doContinuousAcquisition(0, 0.1, 0));
        show(r.dev->doContinuousAcquisition(1, -1.0, 0));
        // Adds no line if all went well: the expected list ends with the seventh refusal, so any
        // event fired by a refused call would make it too long.
        r.showEvents();
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "-1005 Invalid argument. acqPars cannot be NULL",
                       "-1005 For test pulse acquisition, acqSpecPars cannot be null",
                       "-1005 Acqusition count cannot be 0",
                       "-1005 Invalid Acquisition Time 5000 s (Minimal: 1e-06 s, Maximal: 3600)",
                       "-1005 Invalid Acquisition Time 0 s (Minimal: 1e-06 s, Maximal: 3600)",
                       "-1005 Acqusition count cannot be 0",
                       "-1005 Invalid Acquisition Time -1 s (Minimal: 1e-06 s, Maximal: 3600)"}));
}

TEST(PixelAcquisition, OutputTypeProblemsFailTheAcquisition)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 1;
        std::string unknown = r.app / "x.nosuchext";
        // The type has to be found from the extension, which fails once the measurement has
        // started but before its first series. That gives the two events expected at positions 1
        // and 2, with no series events.
        r.t.addf("detect %d", r.dev->doSimpleAcquisition(1, 0.1, ZV_FTYPE_AUTODETECT, unknown.c_str()));
        r.showEvents();
        std::string plugin = r.app / "x.dat";
        // An explicit type is not looked up ahead of the run: the series begins, and the unknown
        // type comes to light when the frame is to be saved. Hence the abort and the full set of
        // closing events in this case.
        r.t.addf("plug-in %d", r.dev->doSimpleAcquisition(1, 0.1, 1234, plugin.c_str()));
        r.showEvents();
        zv::String text;
        r.dev->lastErrorString(&text);
        r.t.add(text.str());
    });
    // Ends the test before the fixed positions below are read from a list that is too short, as it
    // would be if the child died early.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0], "detect -1034");
    EXPECT_EQ(out[1], "AcqMeasStarted 0");
    EXPECT_EQ(out[2], "AcqFailed -1034");
    EXPECT_EQ(out[3], "plug-in -5003");
    EXPECT_EQ(out.back(), "File type (1234) not supported.");
    // What remains between the second result line and the closing error text are the events of the
    // second run.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 4, out.end() - 1),
              (std::vector<std::string>{"AcqMeasStarted 0", "AcqSerieStarted 0", "AcqAborting 0", "AcqSerieFinished 1",
                                        "AcqFailed -5003", "AcqMeasFinished -5003"}));
}

// The user value is the address of an int, which must outlive the registration.
void countingCallback(zv::IData*, long user) { ++*reinterpret_cast<int*>(user); }

TEST(PixelAcquisition, BeforeSaveCallbacksRunPerSavedFrame)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 2;
        int calls = 0;
        long user = reinterpret_cast<long>(&calls);
        r.t.addf("null %d", r.dev->registerBeforeSaveDataEvent(nullptr, 0));
        // The same callback with the same user value is registered twice on purpose, and both
        // registrations count: two saved frames give 2 x 2 = 4 calls. The run without a file saves
        // nothing and so makes no call.
        r.dev->registerBeforeSaveDataEvent(countingCallback, user);
        r.dev->registerBeforeSaveDataEvent(countingCallback, user);
        r.dev->doSimpleAcquisition(2, 0.1, 0, nullptr);
        r.t.addf("no file %d", calls);
        std::string name = r.app / "cb/f.txt";
        r.dev->doSimpleAcquisition(2, 0.1, ZV_FTYPE_ASCII_FRAME, name.c_str());
        r.t.addf("two files %d", calls);
        // Each call removes one registration, so two succeed and the third, with nothing left to
        // remove, answers -1027.
        int first = r.dev->unregisterBeforeSaveDataEvent(countingCallback, user);
        int second = r.dev->unregisterBeforeSaveDataEvent(countingCallback, user);
        int third = r.dev->unregisterBeforeSaveDataEvent(countingCallback, user);
        r.t.addf("remove %d %d %d", first, second, third);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"null -1005", "no file 0", "two files 4", "remove 0 0 -1027"}));
}

TEST(PixelAcquisition, ContinuingASeriesSkipsThoseOnDisk)
{
    struct Case {
        const char* name;
        uint32_t flags;
        bool integral;
        std::vector<std::string> existing;
        std::vector<std::string> expected;
    };
    // A series counts as present as soon as one file of it exists. In the first case series 0 and
    // 1 have one file each, so the two new series are numbers 2 and 3 with two files each, and the
    // second frames of the old ones are not filled in. An integral series has a single file, and
    // with ZV_REPEAT_DIR the series number is a folder in place of a part of the name.
    const Case cases[] = {
        {"names", ZV_REPEAT_CONTINUE_SERIES, false, {"r_r0_0.txt", "r_r1_0.txt"},
         {"r_r0_0.txt", "r_r1_0.txt", "r_r2_0.txt", "r_r2_1.txt", "r_r3_0.txt", "r_r3_1.txt"}},
        {"integral", ZV_REPEAT_CONTINUE_SERIES, true, {"r_r0.txt"}, {"r_r0.txt", "r_r1.txt", "r_r2.txt"}},
        {"directories", ZV_REPEAT_CONTINUE_SERIES | ZV_REPEAT_DIR, false, {"0/r_0.txt"},
         {"0/r_0.txt", "1/r_0.txt", "1/r_1.txt", "2/r_0.txt", "2/r_1.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        auto out = withAcq(app, [&](AcqRun& r) {
            r.script().frames = 2;
            std::string dir = r.app / "s";
            mkdir(dir.c_str(), 0700);
            for (const std::string& f : c.existing) {
                std::string path = dir + "/" + f;
                // Makes the series folder for names such as "0/r_0.txt". For names without a
                // folder this is dir itself, which exists already; the call then fails without
                // effect, so its result is ignored.
                mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
                std::ofstream(path) << "x";
            }
            std::string name = dir + "/r.txt";
            zv::_MpxAcqParams params{0, 2, 0.01, 0, ZV_FTYPE_ASCII_FRAME, 0, 1, c.integral, false, false, name.c_str()};
            zv::_MpxRepeatParams repeat{2, 0.0, c.flags, 0};
            r.t.addf("result %d", r.dev->doAcquisition(&params, &repeat, nullptr));
            for (const std::string& file : listDir(dir))
                r.t.add(file);
            // Folder 0 was made above by the scenario, but folder 1 was made by the run, so its
            // permissions are the ones worth checking: access for the owner only.
            if (c.flags & ZV_REPEAT_DIR) {
                struct stat info;
                stat((dir + "/1").c_str(), &info);
                r.t.addf("mode %o", info.st_mode & 0777);
            }
        });
        std::vector<std::string> expected{"result 0"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        if (c.flags & ZV_REPEAT_DIR)
            expected.push_back("mode 700");
        EXPECT_EQ(out, expected);
    }
}

TEST(PixelAcquisition, AbortEndsTheRunAndFreesTheDevice)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        // At 20 ms per frame the whole run would take about 20 s, so the abort meets it in the
        // middle.
        r.script().frames = 1000;
        r.script().frameDelayMs = 20;
        int result = 1;
        std::thread acq([&] { result = r.dev->doSimpleAcquisition(1000, 0.01, 0, nullptr); });
        // The run is started by another thread, and an abort sent before it has begun would test
        // something else. The pause after the loop lets a few frames arrive.
        while (!r.dev->isAcquisitionRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The running acquisition holds the device for its own thread, so this thread is refused
        // with -1024 and does not wait.
        r.t.addf("other thread locks %d", r.dev->lockDevice());
        r.t.addf("abort %d", r.dev->abortOperation());
        acq.join();
        r.t.addf("result %d running %d aborting %d", result, r.dev->isAcquisitionRunning(),
                 r.dev->isAcquisitionAborting());
        // How many frames came before the abort varies, so only the last event is compared.
        std::vector<std::string> events = r.events.take();
        r.t.add(events.back());
        // Shows that the aborted run gave the device back. The lock now belongs to this thread and
        // has to be released before withAcq closes the device.
        r.t.addf("lock after %d", r.dev->lockDevice());
        r.dev->unlockDevice(false);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"other thread locks -1024", "abort 0", "result -1007 running 0 aborting 1",
                                             "AcqMeasFinished -1007", "lock after 0"}));
}

TEST(PixelAcquisition, ContinuousRingKeepsTheLastFrames)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        // The hardware keeps delivering until the abort, so the abort always meets a running
        // acquisition rather than the gap between two rounds.
        r.script().frames = 100000;
        r.t.addf("start %d", r.dev->doContinuousAcquisition(3, 0.01, 0));
        // A few rounds, then stop.
        for (int i = 0; i < 200 && r.dev->acqDataCount() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.t.addf("abort %d", r.dev->abortOperation());
        // The measurement's end is its last event; the ones before it may still be arriving.
        r.events.waitForLineStarting("AcqMeasFinished", 10000);
        r.t.addf("kept %u", r.dev->acqDataCount());
        std::vector<std::string> events = r.events.take();
        r.t.add(events.front());
        r.t.add(events.back());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "abort 0", "kept 3", "AcqMeasStarted 0",
                                             "AcqMeasFinished -1007"}));
}

TEST(PixelAcquisition, CloseRightAfterAContinuousStartEndsTheRunFirst)
{
    // The detached thread of the run may not have begun yet when the device is closed; it
    // must end before the close returns, so that the device can go right after.
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 100000;
        r.t.addf("start %d", r.dev->doContinuousAcquisition(3, 0.01, 0));
        // No wait is needed between the close and the look at the events: if the close returned
        // before the run had ended, AcqMeasFinished would not reliably be the last line.
        r.t.addf("close %d", r.dev->closeDevice());
        std::vector<std::string> events = r.events.take();
        r.t.add(events.back());
        // Destroying the device straight away is the point of the scenario, and the flag then
        // keeps withAcq from closing and destroying it a second time.
        r.dev->destroy();
        r.deviceGone = true;
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "close 0", "AcqMeasFinished -1007"}));
}

TEST(PixelAcquisition, HardwareThatStopsAnsweringDoesNotHoldTheMeasurement)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        // A wait that never ends shows as this process killed by the alarm.
        alarm(static_cast<unsigned>(zv::HW_ANSWER_LIMIT_S) * 4 + 30);
        // The run reports nothing, not even after a stop.
        r.script().frames = 0;
        r.script().end = simhw::AcqScript::End::Silent;
        r.t.addf("result %d", r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr));
        zv::String text;
        r.dev->lastErrorString(&text);
        r.t.add(text.str());
        r.showEvents();

        // Aborted, it ends as aborted, and the abort succeeds.
        int result = 1;
        std::thread acq([&] { result = r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr); });
        while (!r.dev->isAcquisitionRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Here the hardware stays silent after the stop as well, so the abort cannot rely on an
        // end report. It still answers 0, and the run ends with the code of an abort, not with the
        // -1008 of the first run.
        r.t.addf("abort %d", r.dev->abortOperation());
        acq.join();
        r.t.addf("result %d", result);
        r.t.add(r.events.take().back());
        alarm(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "result -1008",
                       "The hardware reported nothing for 5.01 s: the acquisition ended without its end report.",
                       "AcqMeasStarted 0", "AcqSerieStarted 0", "AcqSerieFinished 1", "AcqFailed -1008",
                       "AcqMeasFinished -1008", "abort 0", "result -1007", "AcqMeasFinished -1007"}));
}

// A listener that acts on the device it listens to, once: what it asked and how long that took.
struct SelfListener {
    AcqPix* dev = nullptr;
    std::function<int()> act;
    std::mutex lock;
    std::vector<std::string> answers;
    static void onEvent(long, long user)
    {
        auto* self = reinterpret_cast<SelfListener*>(user);
        {
            // The first event puts in a placeholder entry, which makes later events return at
            // once, among them those that act itself causes. The lock is let go before act is
            // called: an event fired from within act would come back here on the same thread, and
            // a std::mutex must not be locked twice by one thread.
            std::lock_guard<std::mutex> hold(self->lock);
            if (!self->answers.empty())
                return;
            self->answers.push_back("");
        }
        const auto began = std::chrono::steady_clock::now();
        const int rc = self->act();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        zv::String text;
        self->dev->lastErrorString(&text);
        std::lock_guard<std::mutex> hold(self->lock);
        // The answer reads as code, then "at once" if act took less than a second or "late" if
        // not, then the device's error text.
        self->answers[0] = std::to_string(rc) + (took < 1.0 ? " at once " : " late ") + text.str();
    }
};

TEST(PixelAcquisition, ARunStartedFromItsOwnDevicesListenerIsRefused)
{
    // The run would wait for its data path, which fires its events under the lock that the
    // listener's own firing holds: refused at once instead of never returning.
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        // If a refused run waited after all, it would wait on itself; the alarm then ends the
        // child.
        alarm(60);
        r.script().frames = 2;
        // The two events are refused for different reasons, as the expected texts show: at the end
        // of the measurement the check for a listener of this device answers, at its start the
        // busy device does. The outer run ends with 0 in both cases.
        for (const char* event : {"AcqMeasFinished", "AcqMeasStarted"}) {
            SelfListener listener;
            listener.dev = r.dev;
            listener.act = [&] { return r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr); };
            r.dev->registerEvent(event, &SelfListener::onEvent, reinterpret_cast<long>(&listener));
            r.t.addf("%s: run %d", event, r.dev->doSimpleAcquisition(2, 0.01, 0, nullptr));
            // Throws if the listener was never called, so a missing event cannot pass unnoticed.
            r.t.add(listener.answers.at(0));
            // The listener lives for one turn of the loop, so it has to be taken off before the
            // turn ends.
            r.dev->unregisterEvent(event, &SelfListener::onEvent, reinterpret_cast<long>(&listener));
        }
        r.t.addf("later %d", r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr));
        alarm(0);
    });
    const std::string refused = "-1024 at once Cannot start an acquisition from a listener of this device's events.";
    EXPECT_EQ(out, (std::vector<std::string>{"AcqMeasFinished: run 0", refused, "AcqMeasStarted: run 0",
                                             "-1024 at once Cannot perform operation - The device is busy or "
                                             "acquisition is running.",
                                             "later 0"}));
}

TEST(PixelAcquisition, AnAbortFromAnAcquisitionListenerAnswersAtOnce)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 1000;
        // Left alone, the run would take 1000 x 5 ms = 5 s. Ending in under 2 s with fewer than 10
        // frames kept shows that the abort from the first frame's listener took effect.
        r.script().frameDelayMs = 5;
        SelfListener listener;
        listener.dev = r.dev;
        listener.act = [&] { return r.dev->abortOperation(); };
        r.dev->registerEvent("AcqFinished", &SelfListener::onEvent, reinterpret_cast<long>(&listener));
        const auto began = std::chrono::steady_clock::now();
        const int result = r.dev->doSimpleAcquisition(1000, 0.01, 0, nullptr);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        r.t.addf("result %d %s, %s frames", result, took < 2.0 ? "soon" : "late",
                 r.dev->acqDataCount() < 10 ? "few" : "many");
        // Nine characters are just the length of "0 at once"; the error text that follows is of no
        // interest when the abort succeeded.
        r.t.add(listener.answers.at(0).substr(0, 9));
        // The comma expression shortens the script to one frame before the next run starts. The
        // listener is still registered, but it acts only once, so it does not abort this run.
        r.t.addf("running %d, next %d", r.dev->isAcquisitionRunning(),
                 (r.script().frames = 1, r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr)));
    });
    EXPECT_EQ(out, (std::vector<std::string>{"result -1007 soon, few frames", "0 at once", "running 0, next 0"}));
}

TEST(PixelAcquisition, AFailedSaveLeavesTheNextRunsWhole)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        alarm(60);
        r.script().framesFromStart = true;
        const std::string plain = r.app / "plain";
        // An ordinary file takes the place of the folder, so the path below it cannot be created
        // and the save must fail.
        r.app.writeFile("plain", "not a folder");
        const std::string bad = plain + "/x.txt";
        r.t.addf("bad %d", r.dev->doSimpleAcquisition(1, 0.01, ZV_FTYPE_ASCII_FRAME, bad.c_str()));
        zv::String text;
        r.dev->lastErrorString(&text);
        // Compared here in the child, as the text holds the temporary path. A fixed word goes into
        // the transcript if it fits, and the actual text if not, so that a mismatch can be read
        // from the failure.
        r.t.add(text.str() == "Cannot save data to file " + bad + " (rc=-1010): " + plain + " is not a folder"
                    ? "named"
                    : text.str());
        r.events.take();
        // Three runs in a row, because something left over from the failed save might disturb any
        // of them: each has to be quick, succeed and report its three frames.
        for (int i = 0; i < 3; ++i) {
            const std::string name = r.app / ("run" + std::to_string(i) + ".txt");
            const auto began = std::chrono::steady_clock::now();
            const int result = r.dev->doSimpleAcquisition(3, 0.01, ZV_FTYPE_ASCII_FRAME, name.c_str());
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const std::vector<std::string> events = r.events.take();
            r.t.addf("run %d: %d %s, %d finished", i, result, took < 2.0 ? "soon" : "late",
                     static_cast<int>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
                         return e.rfind("AcqFinished", 0) == 0;
                     })));
        }
        // The listing covers the whole temporary folder with its ini file, library and logs, so
        // all names that do not start with "run" are removed. The rest stay in sorted order.
        std::vector<std::string> files = listDir(r.app.path());
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const std::string& f) { return f.rfind("run", 0) != 0; }),
                    files.end());
        for (const std::string& f : files)
            r.t.add(f);
        alarm(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"bad -5003", "named", "run 0: 0 soon, 3 finished",
                                             "run 1: 0 soon, 3 finished", "run 2: 0 soon, 3 finished", "run0_0.txt",
                                             "run0_1.txt", "run0_2.txt", "run1_0.txt", "run1_1.txt", "run1_2.txt",
                                             "run2_0.txt", "run2_1.txt", "run2_2.txt"}));
}

// The user value is the device itself, passed as an AcqPix pointer and cast back to the same type.
void abortOnStart(long, long user) { reinterpret_cast<AcqPix*>(user)->abortOperation(); }

// An abort that comes before the first series has begun (here from a listener of the run's
// start; a device's close right after the start is the same) ends the run as aborted, never
// as a success.
TEST(PixelAcquisition, AnAbortBeforeTheFirstSeriesEndsTheRunAsAborted)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        r.script().frames = 1;
        r.dev->registerEvent("AcqMeasStarted", abortOnStart, reinterpret_cast<long>(r.dev));
        r.t.addf("result %d", r.dev->doSimpleAcquisition(1, 0.1, 0, nullptr));
        // Without this the next run would be aborted at its start as well, and could not show that
        // the device is usable again.
        r.dev->unregisterEvent("AcqMeasStarted", abortOnStart, reinterpret_cast<long>(r.dev));
        r.showEvents();
        r.t.addf("next %d", r.dev->doSimpleAcquisition(1, 0.1, 0, nullptr));
    });
    // No series event appears, because the abort came before the first series. The run still
    // reports a failure and its end, both with -1007.
    EXPECT_EQ(out, (std::vector<std::string>{"result -1007", "AcqMeasStarted 0", "AcqAborting 0", "AcqFailed -1007",
                                             "AcqMeasFinished -1007", "next 0"}));
}

TEST(PixelAcquisition, ClosingRefusesNewRunsAndWaitsForTheRunningOnes)
{
    TempAppDir app;
    auto out = withAcq(app, [](AcqRun& r) {
        alarm(60);
        // The full run would take about 1000 x 10 ms = 10 s, so the result of -1007 shows that
        // beginClosing ended it early and that the wait did not just sit it out.
        r.script().frames = 1000;
        r.script().frameDelayMs = 10;
        int result = 1;
        std::thread acq([&] { result = r.dev->doSimpleAcquisition(1000, 0.01, 0, nullptr); });
        while (!r.dev->isAcquisitionRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // From here on new runs are refused and the running one is told to end; waitForRunsToEnd
        // then tells whether it did so within its limit.
        r.dev->beginClosing();
        const bool ended = r.dev->waitForRunsToEnd(10000);
        // Whatever the thread does once the wait is over no longer touches the device.
        acq.join();
        r.t.addf("ended %d, result %d", ended, result);
        // Both ways of starting are tried after the running one has ended, so -1024 comes from the
        // closing state and not from a busy device.
        r.t.addf("new run %d", r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr));
        zv::String text;
        r.dev->lastErrorString(&text);
        r.t.add(text.str());
        r.t.addf("continuous %d", r.dev->doContinuousAcquisition(1, 0.01, 0));
        alarm(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"ended 1, result -1007", "new run -1024",
                                             "Cannot start an acquisition: the device is being closed.",
                                             "continuous -1024"}));
}

} // namespace
