// The file-replay device: the replay list of a directory or a numbered series, stepping,
// acquisitions with their events, refusals, the library's device count from
// "./filedev.ini", and the device manager adding the file device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../testsupport/idlezarvo.h"
#include "data/mpxframefile.h"
#include "datamgr.h"
#include "devices/filedev/devfile.h"
#include "devices/filedev/hwfiledev.h"
#include "devmgr.h"
#include "filenameidx.h"
#include "params/parammgr.h"
#include "typedvalues.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zvcore.h"
#include "zverrors.h"

namespace fs = std::filesystem;

namespace {

// A core object that hands out a data manager and real parameter lists.
struct FakeCore : IdleZarvo {
    // The data manager is borrowed: this class stores the pointer and never deletes it, so the
    // manager has to outlive the core object.
    explicit FakeCore(zv::IDataMgr* mgr) : mgr(mgr) {}
    zv::IDataMgr* dataMgr() override { return mgr; }
    // Each call makes a new heap object and keeps no pointer to it here.
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }

    zv::IDataMgr* mgr;
};

// A scratch folder that lives as long as the object. Tests declare it before the devices that use
// it, so those are destroyed first and the folder goes last.
struct TempDir {
    TempDir()
    {
        // mkdtemp overwrites the six X in place, so the pattern has to be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/zvfiledev.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir()
    {
        // The error_code overloads report failures instead of throwing. An exception leaving a
        // destructor would end the whole test program.
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    // Plain concatenation with a slash, which is why expected texts such as "data/frame10.txt:1"
    // can be built with it too. The result is a temporary, so a c_str() taken from it is valid
    // only until the end of the statement.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Writes frames of width x 1 doubles whose first pixel is the value; several values append
// frames to one file (with its ".dsc" and ".idx" companions).
void writeFrames(const std::string& path, const std::vector<double>& firstPixels, uint32_t width = 2)
{
    // The append flag joins after the first save. For {20, 21, 22} the first call writes without
    // it and the next two with it, which leaves one file of three frames.
    uint32_t flags = zv::MpxFrameFile::kSaveAscii;
    for (double value : firstPixels) {
        std::vector<double> pixels(width, 0.0);
        pixels[0] = value;
        // A failed ASSERT returns from this helper alone and needs it to be void; the calling test
        // carries on after it.
        ASSERT_EQ(zv::MpxFrameFile::save(path.c_str(), pixels.data(), DT_DOUBLE, flags, width, 1, {}), 0) << path;
        flags |= zv::MpxFrameFile::kSaveAppend;
    }
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the next line runs.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Records the device's events and log lines.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(line);
    }
    // Copies and empties under one lock, so no line added meanwhile is lost. Each expectation thus
    // sees just what was recorded since the previous take().
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        auto out = lines;
        lines.clear();
        return out;
    }
};

// An event callback receives a single long, so the recorder and the event's name travel together
// behind one pointer. The object must keep its address for as long as the callback is registered.
struct Tag {
    Recorder* recorder;
    std::string name;
};

void onEvent(long value, long user)
{
    // The pointer comes back out of a long, which works only where long is as wide as a pointer,
    // as on 64-bit Linux.
    auto* tag = reinterpret_cast<Tag*>(user);
    tag->recorder->add(tag->name + " " + std::to_string(value));
}

void onHwLog(uint32_t level, const char* text, void* user)
{
    // Joins level and text with a bar, so a message "No frames found." of level 1 is recorded as
    // "1|No frames found.".
    static_cast<Recorder*>(user)->add(std::to_string(level) + "|" + text);
}

std::string currentFile(zv::IHwDevFile* dev)
{
    zv::String text;
    dev->currentFile(&text);
    return text.str();
}

// A hardware device over the data manager, with its log file in the scratch folder.
struct Replay {
    // The members are initialised in declaration order: mgr exists before core takes its address,
    // and core before the device does. The log callback is set after initDevice, so messages of
    // the initialisation do not reach the recorder.
    explicit Replay(const TempDir& dir) : core(&mgr), hw(new HwFileDev::Mpx2Dev(&core, dir.path, "", 0))
    {
        hw->initDevice();
        hw->setLogMsgFunc(&onHwLog, &log);
    }
    ~Replay()
    {
        // This runs in the destructor body, while log, core and mgr still exist; the device holds
        // pointers to them and may use them while closing. The object is released through
        // destroy(), not delete.
        hw->closeDevice();
        hw->destroy();
    }
    zv::DataMgr mgr;
    FakeCore core;
    HwFileDev::Mpx2Dev* hw;
    Recorder log;
};

TEST(FileNameIdx, NumberAndNameWithoutIt)
{
    struct Case {
        const char* path;
        const char* idx;
        const char* without;
    };
    // The number is the run of digits that ends the name before its last extension. A dot in a
    // directory name starts no extension: "dir.v2/img5" yields "5". In "run.1.txt" the dot before
    // the number goes with it, leaving "run.txt" and not "run..txt".
    const Case cases[] = {
        {"dir/img_0042.txt", "0042", "dir/img_.txt"},
        {"dir/img.txt", "", "dir/img.txt"},
        {"dir/7", "7", "dir/"},
        {"dir.v2/img", "", "dir.v2/img"},
        {"dir.v2/img5", "5", "dir.v2/img"},
        {"12", "12", ""},
        {"run.1.txt", "1", "run.txt"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(getFileNameIdxStr(c.path), c.idx);
        EXPECT_EQ(getFileNameWithoutIdx(c.path), c.without);
    }
    EXPECT_EQ(getFileNameIdxStr(nullptr), "");
    EXPECT_EQ(getFileNameWithoutIdx(nullptr), "");
}

TEST(FileDevHw, DirectoryIsReplayedInByteOrderWithoutCompanions)
{
    TempDir dir;
    fs::create_directory(dir / "data");
    writeFrames(dir / "data/frame2.txt", {2});
    writeFrames(dir / "data/frame10.txt", {10});
    writeFrames(dir / "data/multi.txt", {20, 21, 22}); // with multi.txt.dsc and multi.txt.idx
    writeText(dir / "data/notes", "no dot: never listed");
    writeText(dir / "data/readme.md", "not a frame file");
    fs::create_directory(dir / "data/sub.d");
    Replay r(dir);

    // setData takes the directory here; the numbered-series test passes a single file to the same
    // method.
    EXPECT_EQ(r.hw->setData((dir / "data").c_str()), 0);
    std::vector<std::string> paths;
    for (const auto& file : r.hw->files())
        paths.push_back(file.path + ":" + std::to_string(file.frameCount));
    // Names compare byte by byte, so "frame10" comes before "frame2" because '1' is less than '2'.
    // The folder, the two text files and the companions of multi.txt are absent from the list.
    EXPECT_EQ(paths, (std::vector<std::string>{dir / "data/frame10.txt:1", dir / "data/frame2.txt:1",
                                               dir / "data/multi.txt:3"}));
    // One frame from each of the two single files and three from multi.txt make 5.
    EXPECT_EQ(r.hw->frameCount(), 5u);
    EXPECT_EQ(currentFile(r.hw), "");
    EXPECT_EQ(r.hw->currentFrameIndex(), 0u);
    EXPECT_EQ(r.hw->lastData(), nullptr) << "no frame before the first step";

    // Five steps reach every frame; isNextData turns false exactly before the sixth.
    std::vector<std::string> seen;
    for (int step = 0; step < 5; ++step) {
        ASSERT_TRUE(r.hw->isNextData()) << step;
        ASSERT_EQ(r.hw->prepareNextData(), 0) << step;
        zv::IData* data = r.hw->lastData();
        ASSERT_NE(data, nullptr);
        // Each step is noted as file#frame=value. The frame index counts within its file: it stays
        // 0 for the two single-frame files and runs 0, 1, 2 through multi.txt.
        seen.push_back(fs::path(currentFile(r.hw)).filename().string() + "#" +
                       std::to_string(r.hw->currentFrameIndex()) + "=" +
                       std::to_string(static_cast<int>(data->asIMpxFrame(0)->dataDouble()[0])));
        // The test releases the object that lastData() returned, once per step.
        data->destroy();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"frame10.txt#0=10", "frame2.txt#0=2", "multi.txt#0=20",
                                              "multi.txt#1=21", "multi.txt#2=22"}));
    EXPECT_FALSE(r.hw->isNextData());
    // The failing step also moves the position back to before the first frame: the current file is
    // empty afterwards, and the next step loads frame10.txt again.
    EXPECT_EQ(r.hw->prepareNextData(), -1032);
    EXPECT_EQ(currentFile(r.hw), "") << "past the end the position is not started again";
    EXPECT_EQ(r.hw->prepareNextData(), 0);
    EXPECT_EQ(currentFile(r.hw), dir / "data/frame10.txt");
    EXPECT_TRUE(r.log.take().empty()) << "-1032 of a step carries no message";
}

TEST(FileDevHw, NumberedSeriesKeepTheirWidth)
{
    struct Case {
        const char* name;
        std::vector<const char*> files; // written first
        const char* start;
        std::vector<const char*> expected;
    };
    // The series counts up from the start file and ends at the first gap, so run_12 is left out
    // because run_11 does not exist. With two digits the file after scan_02 would be scan_03, so
    // scan_3 does not belong. A start name without a number is followed by the same name with 0.
    // The resulting list is in byte order, which puts run_10 before run_7.
    const Case cases[] = {
        {"growing width", {"run_7.txt", "run_8.txt", "run_9.txt", "run_10.txt", "run_12.txt"}, "run_7.txt",
         {"run_10.txt", "run_7.txt", "run_8.txt", "run_9.txt"}},
        {"zero padded", {"scan_00.txt", "scan_01.txt", "scan_02.txt", "scan_3.txt"}, "scan_00.txt",
         {"scan_00.txt", "scan_01.txt", "scan_02.txt"}},
        {"starts in the middle", {"a1.txt", "a2.txt", "a3.txt"}, "a2.txt", {"a2.txt", "a3.txt"}},
        {"no number", {"plain.txt", "plain0.txt"}, "plain.txt", {"plain.txt", "plain0.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* file : c.files)
            writeFrames(dir / file, {1});
        Replay r(dir);
        ASSERT_EQ(r.hw->setData((dir / c.start).c_str()), 0);
        std::vector<std::string> names;
        for (const auto& file : r.hw->files())
            names.push_back(fs::path(file.path).filename().string());
        EXPECT_EQ(names, std::vector<std::string>(c.expected.begin(), c.expected.end()));
        EXPECT_EQ(r.hw->frameCount(), c.expected.size());
    }
}

TEST(FileDevHw, NothingToReplayIsRefused)
{
    TempDir dir;
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "text");
    writeText(dir / "text/a.md", "x");
    writeText(dir / "text/b.cfg", "y");
    struct Case {
        std::string path;
        std::vector<std::string> log;
    };
    // An empty directory logs a message of its own before the general one. A directory that has
    // files but none with frames logs the general one alone, and so does a single path that is
    // missing or is no frame file.
    const std::vector<Case> cases = {
        {dir / "empty", {"1|No data files in directory " + (dir / "empty"), "1|No frames found."}},
        {dir / "text", {"1|No frames found."}},
        {dir / "missing.txt", {"1|No frames found."}},
        {dir / "text/a.md", {"1|No frames found."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Replay r(dir);
        EXPECT_EQ(r.hw->setData(c.path.c_str()), -1031);
        // Emptying the recorder here lets the later check see the message of the step by itself.
        EXPECT_EQ(r.log.take(), c.log);
        EXPECT_STREQ(r.hw->lastError(), "No frames found.");
        EXPECT_EQ(r.hw->frameCount(), 0u);
        EXPECT_FALSE(r.hw->isNextData());
        // With nothing loaded a step gives -1031 and logs a message, unlike the silent -1032 that
        // marks the end of a loaded list.
        EXPECT_EQ(r.hw->prepareNextData(), -1031);
        EXPECT_EQ(r.log.take(), std::vector<std::string>{"1|No frames set"});
    }
    Replay r(dir);
    // A null path is refused as an argument error, with a different code from a path that holds no
    // frames.
    EXPECT_EQ(r.hw->setData(nullptr), -1005);
}

TEST(FileDevHw, UnreadableDirectory)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    TempDir dir;
    fs::create_directory(dir / "locked");
    writeFrames(dir / "locked/a.txt", {1});
    fs::permissions(dir / "locked", fs::perms::none);
    Replay r(dir);
    EXPECT_EQ(r.hw->setData((dir / "locked").c_str()), -1031);
    // The first message differs from that of an empty directory, so a folder that cannot be read
    // is told apart from one without data; the return code is the same for both.
    EXPECT_EQ(r.log.take(), (std::vector<std::string>{"1|Could not list files in directory " + (dir / "locked"),
                                                      "1|No frames found."}));
}

// The core device over three one-frame files and its recorded events.
struct Device {
    // replay is declared before dev, so the hardware object and the data manager exist when the
    // core device is built on them. The callbacks are registered before setData, and the replayed
    // frames are 4 x 1 pixels.
    explicit Device(const TempDir& dir, int files = 3) : replay(dir), dev(replay.hw, &replay.mgr)
    {
        fs::create_directory(dir / "frames");
        // File fN.txt holds one frame whose first pixel is N, so a pixel value tells which file
        // was served. With up to ten files the byte order of the names is also their number order.
        for (int i = 0; i < files; ++i)
            writeFrames(dir / ("frames/f" + std::to_string(i) + ".txt"), {static_cast<double>(i)}, 4);
        dev.initDevice();
        for (const char* name : {"AcqMeasStarted", "AcqFinished", "AcqSerieFinished", "AcqMeasFinished"}) {
            // The tags are allocated one by one because their addresses are registered as user
            // data. Growth of the vector moves the pointers in it, not the tags themselves.
            tags.push_back(new Tag{&events, name});
            EXPECT_EQ(dev.idev()->registerEvent(name, &onEvent, reinterpret_cast<long>(tags.back())), 0);
        }
        EXPECT_EQ(dev.setData((dir / "frames").c_str()), 0);
    }
    ~Device()
    {
        // The device is closed before the tags its callbacks point to are deleted. After this body
        // dev is destroyed before replay, whose destructor then closes and destroys the hardware
        // object.
        dev.closeDevice();
        for (Tag* tag : tags)
            delete tag;
    }
    // An unchecked downcast, valid because dev is a DevFile.
    zv::IDevFile* view() { return static_cast<zv::IDevFile*>(dev.idev()); }
    std::string lastError() { return view()->lastError(); }

    Replay replay;
    zv::DevFile dev;
    Recorder events;
    std::vector<Tag*> tags;
};

TEST(FileDev, AcquisitionsServeTheFramesUntilNoMoreData)
{
    TempDir dir;
    Device d(dir);
    zv::IDevFile* dev = d.view();
    EXPECT_EQ(dev->deviceType(), ZV_DEVTYPE_DATADEV);
    EXPECT_EQ(dev->fullName(), "FileDevice 0");
    EXPECT_EQ(dev->frameCount(), 3u);
    EXPECT_EQ(dev->acqDataCount(), 1u) << "browsing shows the frame at the position";

    EXPECT_EQ(dev->doSimpleAcquisition(2, 0.0, 0, ""), 0) << "an empty name asks for no file";
    // AcqFinished carries the index of the frame within its series, and AcqMeasFinished the result
    // code of the whole call.
    EXPECT_EQ(d.events.take(), (std::vector<std::string>{"AcqMeasStarted 0", "AcqFinished 0", "AcqFinished 1",
                                                         "AcqMeasFinished 0"}));
    EXPECT_EQ(dev->acqDataCount(), 2u);
    zv::IMpxFrame* frame = dev->acqFrameRefInc(1);
    ASSERT_NE(frame, nullptr);
    // Index 1 is the second frame of the acquisition, from f1.txt, whose first pixel is 1. The
    // test then releases the reference it was given.
    EXPECT_EQ(frame->dataDouble()[0], 1.0);
    frame->destroy();
    // Two frames were taken, so index 2 is just past the end and gives null.
    EXPECT_EQ(dev->acqDataRefInc(2), nullptr);
    zv::String file;
    dev->currentFile(&file);
    EXPECT_EQ(file.str(), dir / "frames/f1.txt");

    // Three asked, one left: it is served, then the data run out.
    EXPECT_EQ(dev->doAdvancedAcquisition(3, 0.0, 0, 0, 0, 0, nullptr), -1032);
    // Frame f2 is served with index 0, since counting restarts with each call. The second
    // AcqFinished carries the error code in place of an index, and the closing event repeats it.
    EXPECT_EQ(d.events.take(), (std::vector<std::string>{"AcqMeasStarted 0", "AcqFinished 0", "AcqFinished -1032",
                                                         "AcqMeasFinished -1032"}));
    EXPECT_EQ(d.lastError(), "No more data: the replayed data hold 3 frames, all served.");
    // The frame served before the data ran out is kept although the call returned an error.
    EXPECT_EQ(dev->acqDataCount(), 1u);
    EXPECT_FALSE(dev->isAcquisitionRunning());

    // The position stays on the last frame, so the next acquisition finds nothing at all.
    EXPECT_EQ(dev->doSimpleAcquisition(1, 0.0, 0, nullptr), -1032);
    EXPECT_EQ(d.events.take(), (std::vector<std::string>{"AcqMeasStarted 0", "AcqFinished -1032",
                                                         "AcqMeasFinished -1032"}));
    // A step past the end starts over; a successful step returns to browsing.
    EXPECT_EQ(dev->prepareNextData(), -1032);
    EXPECT_EQ(dev->prepareNextData(), 0);
    EXPECT_EQ(dev->acqDataCount(), 1u);
    zv::IData* browsed = dev->lastAcqDataRefInc();
    ASSERT_NE(browsed, nullptr);
    // The first of the two steps passed the end and reset the position; the second loaded f0.txt,
    // whose first pixel is 0.
    EXPECT_EQ(browsed->asIMpxFrame(0)->dataDouble()[0], 0.0);
    EXPECT_EQ(dev->width(), 4u) << "a browsed frame gives the device its size";
    EXPECT_EQ(dev->height(), 1u);
    browsed->destroy();
    // This variant returns the data already locked, and the test gives it back with unlock()
    // rather than destroy().
    zv::IData* locked = dev->lastAcqDataLocked(5);
    ASSERT_NE(locked, nullptr);
    EXPECT_TRUE(locked->isLocked());
    EXPECT_EQ(locked->unlock(), 0);
}

TEST(FileDev, RepeatedAcquisitionKeepsEverySeries)
{
    TempDir dir;
    Device d(dir, 6);
    // Empty braces zero the fields, so just those set afterwards differ from zero.
    zv::_MpxAcqParams params{};
    params.count = 2;
    zv::_MpxRepeatParams repeat{};
    repeat.count = 3;
    EXPECT_EQ(d.view()->doAcquisition(&params, &repeat, nullptr), 0);
    // AcqFinished restarts at 0 in each series, while AcqSerieFinished counts finished series from
    // 1. Three series of two frames give 0, 1, then 1; 0, 1, then 2; 0, 1, then 3.
    EXPECT_EQ(d.events.take(),
              (std::vector<std::string>{"AcqMeasStarted 0", "AcqFinished 0", "AcqFinished 1", "AcqSerieFinished 1",
                                        "AcqFinished 0", "AcqFinished 1", "AcqSerieFinished 2", "AcqFinished 0",
                                        "AcqFinished 1", "AcqSerieFinished 3", "AcqMeasFinished 0"}));
    // 3 series of 2 frames are all kept, which makes 6 and uses up the six files. The run below
    // therefore finds no frame at all.
    EXPECT_EQ(d.view()->acqDataCount(), 6u);

    // Out of data in the next run: the code is returned, and the measurement still ends.
    EXPECT_EQ(d.view()->doAcquisition(&params, nullptr, nullptr), -1032);
    EXPECT_EQ(d.events.take(), (std::vector<std::string>{"AcqMeasStarted 0", "AcqFinished -1032",
                                                         "AcqMeasFinished -1032"}));
}

TEST(FileDev, RefusedRequests)
{
    TempDir dir;
    Device d(dir);
    zv::IDevFile* dev = d.view();
    zv::_MpxAcqParams params{};
    params.count = 1;
    zv::_MpxAcqParams withFile = params;
    withFile.fileName = "out.txt";
    // Left with a count of 0 to reach the check on the count, which the other two parameter sets
    // pass with 1.
    zv::_MpxAcqParams none{};
    struct Case {
        const char* name;
        // Each request is wrapped in a function so that it runs inside the loop; the error text
        // read right after it then belongs to that request.
        std::function<int()> call;
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"continuous", [&] { return dev->doContinuousAcquisition(1, 0.1, 0); }, -1026,
         "Continuous Acquisition is not supported."},
        {"simple to a file", [&] { return dev->doSimpleAcquisition(1, 0.0, 0, "out.txt"); }, -1026,
         "Saving to file is not yet supported."},
        {"integral to a file", [&] { return dev->doAdvancedIntegralAcquisition(1, 0.0, 0, 0, 0, 0, "o.txt"); },
         -1026, "Saving to file is not yet supported."},
        {"parameters with a file", [&] { return dev->doAcquisition(&withFile, nullptr, nullptr); }, -1026,
         "Saving to file is not yet supported."},
        {"no parameters", [&] { return dev->doAcquisition(nullptr, nullptr, nullptr); }, -1005,
         "Invalid argument. acqPars cannot be NULL"},
        {"count 0", [&] { return dev->doAcquisition(&none, nullptr, nullptr); }, -1005,
         "Acqusition count cannot be 0"},
        {"no size", [&] { return dev->supportedDataFormats(nullptr, nullptr); }, -1005, "Size cannot be NULL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(d.lastError(), c.text);
    }
    // The recorder was not emptied between the cases, so this one check covers all of them.
    EXPECT_TRUE(d.events.take().empty()) << "a refused request starts no measurement";

    // Another thread holds the device.
    ASSERT_EQ(dev->lockDevice(), 0);
    std::thread other([&] { EXPECT_EQ(dev->doSimpleAcquisition(1, 0.0, 0, nullptr), -1024); });
    // The join comes before the unlock, so the refused call has to return at once: if it waited
    // for the lock instead, the test would hang here.
    other.join();
    dev->unlockDevice(false);
    EXPECT_EQ(d.lastError(), "Cannot perform operation - The device is busy or locked.");

    size_t size = 0;
    // The size is capacity on the way in and count on the way out. With no buffer and a size of 0
    // the call fails but reports that 1 entry is needed; with room for 4 it succeeds and sets the
    // size to 1.
    EXPECT_EQ(dev->supportedDataFormats(nullptr, &size), -1004);
    EXPECT_EQ(size, 1u);
    unsigned formats[4] = {};
    size = 4;
    EXPECT_EQ(dev->supportedDataFormats(formats, &size), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(formats[0], 1u);
}

TEST(FileDev, AbortEndsALongFrame)
{
    TempDir dir;
    Device d(dir);
    std::thread aborter([&] {
        // The thread starts before the acquisition does, so it polls until the device reports one
        // running. The further pause then puts the abort inside the 5 s frame.
        while (!d.view()->isAcquisitionRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d.view()->abortOperation();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.view()->doSimpleAcquisition(1, 5.0, 0, nullptr), -1007);
    // Taken before the join, so the measured time covers the acquisition and not the end of the
    // helper thread.
    auto elapsed = std::chrono::steady_clock::now() - start;
    aborter.join();
    // The replay looks every 100 ms; far below the 5 s frame, with room for a slow machine.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    EXPECT_EQ(d.events.take(), (std::vector<std::string>{"AcqMeasStarted 0", "AcqFinished -1007",
                                                         "AcqMeasFinished -1007"}));
    EXPECT_EQ(d.view()->acqDataCount(), 1u) << "no frame was served, so the device still browses";
}

TEST(FileDev, FrameThatNoLongerLoads)
{
    TempDir dir;
    Device d(dir);
    // The file is removed after setData has listed it, so the list still names it and the failure
    // shows when the frame is loaded.
    fs::remove(dir / "frames/f0.txt");
    EXPECT_EQ(d.view()->doSimpleAcquisition(1, 0.0, 0, nullptr), -1008);
    EXPECT_EQ(d.events.take(), (std::vector<std::string>{"AcqMeasStarted 0", "AcqFinished -1008",
                                                         "AcqMeasFinished -1008"}));
    // The text names the file and the loader's reason.
    const std::string prefix = "Cannot load frame 0 of file " + (dir / "frames/f0.txt") + " (";
    // rfind with position 0 can match at the very start only, which makes it a test for the prefix
    // that does not search the rest of the text.
    EXPECT_EQ(d.lastError().rfind(prefix, 0), 0u) << d.lastError();
    // The prefix ends with an opening bracket. Empty brackets would add exactly one character, so
    // a longer text proves that a reason stands between them.
    EXPECT_GT(d.lastError().size(), prefix.size() + 1) << d.lastError();

    // A file that is there but holds no frame.
    std::ofstream(dir / "frames/f1.txt") << "not a frame\n";
    // This acquisition reports f1.txt, which shows that the failed load of f0.txt still moved the
    // position on.
    EXPECT_EQ(d.view()->doSimpleAcquisition(1, 0.0, 0, nullptr), -1008);
    EXPECT_EQ(d.lastError().rfind("Cannot load frame 0 of file " + (dir / "frames/f1.txt") + " (", 0), 0u)
        << d.lastError();
}

TEST(FileDev, LayoutAndFixedAnswers)
{
    TempDir dir;
    Device d(dir);
    zv::IDevFile* dev = d.view();
    // No frame has been browsed yet, so the width is the default 256 and not the 4 of the files.
    EXPECT_EQ(dev->width(), 256u);
    unsigned order[2] = {0, 1};
    EXPECT_EQ(dev->setChipLayout(2, 1, order, nullptr), 0);
    // Two chips of 256 pixels side by side give 512, while the height stays 256.
    EXPECT_EQ(dev->width(), 512u);
    EXPECT_EQ(dev->pixelCount(), 512u * 256u);
    unsigned w = 0, h = 0;
    dev->chipLayout(&w, &h, nullptr, nullptr);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(dev->dataType(), 9u);
    EXPECT_EQ(dev->chipType(), 2u);
    EXPECT_EQ(dev->chipCount(), 1u);
    EXPECT_DOUBLE_EQ(dev->acqTimeMin(), 1e-7);
    EXPECT_DOUBLE_EQ(dev->acqTimeMax(), 100000.0);
    EXPECT_EQ(dev->loadFactoryConfig(), -1027);
    EXPECT_EQ(dev->saveConfigToDevice(), -1026);
    EXPECT_TRUE(dev->isTriggerMaster());
    zv::String ids;
    dev->chipIDSummaryStr(&ids);
    EXPECT_EQ(ids.str(), "0");
    zv::_devMpxInfo info{};
    d.dev.devMpxInfo(&info);
    // These values do not follow the layout set above: the pixel count is still 256 * 256 for one
    // chip, and the longest time is 3600 s where the device interface answers 100000.
    EXPECT_EQ(info.pixelCount, 65536u);
    EXPECT_DOUBLE_EQ(info.acqTimeMax, 3600.0);
    EXPECT_EQ(info.dataFormats[0], 1u);
}

// Runs body with the working directory in dir (the library reads "./filedev.ini").
template <typename F>
void inDirectory(const TempDir& dir, F body)
{
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The working directory belongs to the whole process, so it has to be changed back before the
    // scratch folder is removed. A failed ASSERT inside a lambda body returns from that lambda
    // alone, so the change back still runs.
    body();
    ASSERT_EQ(chdir(saved), 0);
}

TEST(FileDevLib, CountFromTheIniFile)
{
    struct Case {
        const char* ini; // null: no file
        uint32_t devices;
    };
    // A missing file and a missing section both give the default of 1. A negative count becomes 0,
    // whereas a count above the limit falls back to the default: 64 is accepted, but 65 gives 1
    // device and not 64.
    const Case cases[] = {{nullptr, 1}, {"[Settings]\nCount=3\n", 3}, {"[Settings]\nCount=0\n", 0},
                          {"[Settings]\nCount=-2\n", 0}, {"[Other]\nCount=4\n", 1},
                          // Beyond the bound: refused, the default is used.
                          {"[Settings]\nCount=1000000000000\n", 1}, {"[Settings]\nCount=65\n", 1},
                          {"[Settings]\nCount=64\n", 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no file");
        TempDir dir;
        // The log file of each device is looked for in this folder, relative to the working
        // directory.
        fs::create_directory(dir / "logs");
        if (c.ini)
            writeText(dir / "filedev.ini", c.ini);
        zv::DataMgr mgr;
        FakeCore core(&mgr);
        inDirectory(dir, [&] {
            zv::IHwLib* lib = HwFileDev::getFileDev();
            ASSERT_NE(lib, nullptr);
            EXPECT_EQ(lib->parameters(), nullptr);
            EXPECT_EQ(lib->open(&core), 0);
            zv::PtrList<zv::IHwDev*> list;
            lib->deviceList(&list);
            ASSERT_EQ(list.size(), c.devices);
            for (uint32_t i = 0; i < list.size(); ++i) {
                zv::_DevInfo info{};
                list.get(i)->devInfo(&info);
                EXPECT_STREQ(info.name, "FileDevice");
                // The serial number is the position in the list, counted from 0, and the log file
                // name uses the same number.
                EXPECT_EQ(info.serial, i);
                EXPECT_EQ(info.type, 2u);
                EXPECT_STREQ(list.get(i)->deviceName(), "filedev");
                EXPECT_TRUE(list.get(i)->isConnected());
                EXPECT_TRUE(fs::exists(dir / ("logs/filedev_" + std::to_string(i) + ".log")));
            }
            EXPECT_EQ(lib->close(), 0);
            // A fresh list is filled after the close, so its size shows what the library still
            // offers and not what the first list held.
            zv::PtrList<zv::IHwDev*> after;
            lib->deviceList(&after);
            EXPECT_EQ(after.size(), 0u);
        });
    }
}

TEST(FileDevLib, ManagerAddsTheFileDeviceWhenNoneWasFound)
{
    TempDir dir;
    fs::create_directory(dir / "logs");
    writeText(dir / "filedev.ini", "[Settings]\nCount=2\n");
    inDirectory(dir, [&] {
        {
            zv::DevMgr mgr;
            mgr.loadHwLibraries(nullptr);
            // Exactly the two devices of the ini file: the count also shows that no other library
            // contributed one.
            ASSERT_EQ(mgr.getDeviceCount(), 2u);
            std::vector<std::string> names;
            for (uint32_t id = 0; id < 2; ++id) {
                zv::IDev* dev = mgr.getDevice(id);
                names.push_back(dev->fullName() + "/" + dev->deviceID() + "/" + std::to_string(dev->deviceType()));
            }
            EXPECT_EQ(names, (std::vector<std::string>{"FileDevice 0/0/10", "FileDevice 1/1/10"}));
            EXPECT_NE(dynamic_cast<zv::IDevFile*>(mgr.getDevice(1)), nullptr);
            mgr.closeDevices();
            mgr.closeHwLibraries();
        }
        // The event manager belongs to the global core object and outlives the device manager. It
        // is cleared once that manager is gone, so the next one does not meet event names or
        // listeners left over from it.
        zv::zvCore.eventMgr().clear();
        {
            zv::DevMgr mgr;
            // Set before the libraries are loaded, because the choice is made during loading. The
            // ini file still asks for two devices, so a count of 0 comes from this flag.
            mgr.fileDeviceWhenNoDevs = false;
            mgr.loadHwLibraries(nullptr);
            EXPECT_EQ(mgr.getDeviceCount(), 0u);
        }
        zv::zvCore.eventMgr().clear();
    });
}

} // namespace
