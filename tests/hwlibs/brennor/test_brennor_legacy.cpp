// The library's legacy function table as an older host uses it: the host loads the built
// module, takes the table from getMpx2Interface and drives a simulated Medipix2 board by index
// (a Medipix3 board beside it is not offered). The library reads "./brennor.ini" and logs into
// "./logs", so the program works in a temporary folder. The table's state is one per process
// and the bring-up takes seconds, so the tests share one board and run in order.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brennorboard.h"
#include "brennormpx3board.h"
#include "ftdisim.h"
#include "mpx2interface.h"

using HwBrennor::DevInfoPix;
using HwBrennor::ItemInfo;
using HwBrennor::Mpx2HwFuncs;

namespace {

// Atomic, so the tests can read these values whichever thread the library makes its callback from.
std::atomic<int> callbacks{0};
std::atomic<long> callbackUser{0};
std::atomic<int> callbackEvent{0};

// The count goes up last, so a reader that sees the new count also sees the user value and event
// stored for that call.
void hostCallback(long user, int event, void*)
{
    callbackUser = user;
    callbackEvent = event;
    ++callbacks;
}

// Holds what every test shares: the simulated board for looking behind the library's back, the
// loaded module and its function table. The table comes from the module, so it must not be used
// once the module is closed.
struct Host {
    std::string dir;
    std::shared_ptr<ftdisim::BrennorBoard> board = std::make_shared<ftdisim::BrennorBoard>();
    std::shared_ptr<ftdisim::Chip> chip;
    void* module = nullptr;
    Mpx2HwFuncs* table = nullptr;

    Host()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zvbrennorlegacyXXXXXX";
        dir = mkdtemp(tmpl);
        // The folder change has to come before dlopen, because the library's paths are relative to
        // the current folder. The process stays there for all tests.
        EXPECT_EQ(chdir(dir.c_str()), 0);
        mkdir("logs", 0755);
        ftdisim::reset();
        {
            std::lock_guard<std::recursive_mutex> hold(board->lock());
            board->setModule(0, 2);
        }
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor TLWA X: 0301 A");
        chip->setHandler(board);
        ftdisim::plug(chip);
        // With this board plugged in, the expected count of one device means something: a listing
        // that did not filter by board type would give two.
        auto mpx3 = std::make_shared<ftdisim::BrennorMpx3Board>();
        mpx3->setChannel(0, 1, 0x80, 64);
        auto mpx3Chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor M3WA X: 0302 A");
        mpx3Chip->setHandler(mpx3);
        ftdisim::plug(mpx3Chip);
        // RTLD_NOW resolves the module's symbols here, so a missing one fails at load and not in
        // the middle of a test. RTLD_LOCAL keeps its symbols out of the global scope, so the entry
        // point is fetched through dlsym.
        module = dlopen(ZV_BRENNOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(module, nullptr) << dlerror();
        // The fatal ASSERT macros cannot be used in a constructor, so a failed load leaves the
        // table null and the first test asserts on it.
        if (!module)
            return;
        auto get = reinterpret_cast<void* (*)()>(dlsym(module, "getMpx2Interface"));
        EXPECT_NE(get, nullptr);
        table = get ? static_cast<Mpx2HwFuncs*>(get()) : nullptr;
    }
    // Picks the recorded commands with one peripheral and command pair, in recorded order; the
    // tests mostly use just the count. Pair (1, 0) goes with setting DACs, (1, 4) with matrix
    // readouts, (5, 1) with exposure starts and (5, 2) with stopping a series.
    std::vector<ftdisim::Packet> commands(uint8_t peripheral, uint8_t command) const
    {
        std::vector<ftdisim::Packet> out;
        for (const ftdisim::Packet& p : board->commands())
            if (p.peripheral == peripheral && p.command == command)
                out.push_back(p);
        return out;
    }
    // Builds the parameter block by byte offset. For setAcq(3, 0.01) the count 3 fills bytes 16 to
    // 19 and 0.01 fills bytes 24 to 31; the rest, including the gap at 20 to 23, stays zero.
    // memcpy avoids any alignment or aliasing trouble in the byte array.
    void setAcq(uint32_t frames, double seconds) const
    {
        uint8_t params[32] = {};
        std::memcpy(params + 16, &frames, sizeof frames);
        std::memcpy(params + 24, &seconds, sizeof seconds);
        EXPECT_EQ(table->setAcqPars(0, params), 0);
    }
    // Polls every 20 ms until the device reports idle, and gives false when the time runs out.
    bool waitIdle(double seconds) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Starts as busy, so a call that writes nothing is not mistaken for an idle device.
        int busy = 1;
        while (std::chrono::steady_clock::now() < end) {
            table->isBusy(0, &busy);
            if (!busy)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

Host* theHost = nullptr;

// Creates the shared host on first use, so the slow setup runs inside a test and its failed
// expectations are reported there. Later calls return the same object with whatever state earlier
// tests left.
Host& host()
{
    if (!theHost)
        theHost = new Host();
    return *theHost;
}

// Runs once after the last test, not after each one, because the host is shared by them all.
struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        // Still null when no test ran, for example when a filter matched nothing.
        if (theHost) {
            // The module's own unload stops and closes its devices before the boards go.
            if (theHost->module)
                dlclose(theHost->module);
            // The folder goes after the unload, since the module may use its log there until then.
            const std::string cmd = "rm -rf " + theHost->dir;
            (void)system(cmd.c_str());
            delete theHost;
            theHost = nullptr;
        }
        ftdisim::reset();
    }
};
// The variable exists only so that the registration runs during static initialization, before the
// tests start. GoogleTest takes ownership of the environment object, so nothing here deletes it.
const auto* cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

// Has to run first: it checks the empty state before any listing, and the later tests need the
// device that its last findDevices call lists.
TEST(BrennorLegacy, FindsOnlyTheMedipix2DeviceAndAsksForRoom)
{
    Host& h = host();
    ASSERT_NE(h.table, nullptr);
    EXPECT_EQ(h.table->getHwInfoCount(), 0) << "no device found yet";
    EXPECT_EQ(h.table->findDevices(nullptr, nullptr), -1);
    // The 7s are markers that show which entries the library has written.
    int indexes[4] = {7, 7, 7, 7};
    int count = 0;
    // With room for 0 entries the call fails but sets count to the 1 it needs, so a host can ask
    // for the size first and call again.
    EXPECT_EQ(h.table->findDevices(indexes, &count), -1);
    EXPECT_EQ(count, 1) << "the Medipix3 board is not counted";
    EXPECT_EQ(indexes[0], 7);
    EXPECT_EQ(h.table->getHwInfoCount(), 0) << "the lists stay as they were";
    count = 1;
    // Enough room alone is not sufficient; the index array must be there too.
    EXPECT_EQ(h.table->findDevices(nullptr, &count), -1);
    count = 4;
    ASSERT_EQ(h.table->findDevices(indexes, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(indexes[0], 0);
    // Room was given for four, but only the one entry in use is written.
    EXPECT_EQ(indexes[1], 7);
    EXPECT_EQ(h.table->getHwInfoCount(), 2);
    EXPECT_EQ(h.table->init(0), 0);
    // Index 1 is the first one past the single listed device.
    EXPECT_EQ(h.table->init(1), -1);
    EXPECT_EQ(h.table->init(-1), -1);
    struct stat st;
    EXPECT_EQ(stat("logs/brennor.log", &st), 0) << "the library log below the current folder";
}

// Reads the record by byte offset instead of by member, so a moved field or changed padding fails
// here even though the test compiles against the same header.
TEST(BrennorLegacy, DeviceRecordHasTheFixedLayout)
{
    Host& h = host();
    DevInfoPix info;
    // Filling with 0xEE makes a field that the library leaves unwritten show up, even where the
    // expected value is zero.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(h.table->getDevInfo(0, &info), 0);
    EXPECT_EQ(h.table->getDevInfo(0, nullptr), -1);
    EXPECT_EQ(h.table->getDevInfo(3, &info), -1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    const auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    };
    const auto f64 = [&](size_t at) {
        double v;
        std::memcpy(&v, bytes + at, 8);
        return v;
    };
    // Two chips of 65536 pixels give 131072, the same size the matrix calls ask for.
    EXPECT_EQ(u32(0), 2u * 65536);
    EXPECT_EQ(u32(4), 512u);
    EXPECT_EQ(u32(8), 2u);
    EXPECT_EQ(u32(12), 1u);
    EXPECT_EQ(u32(16), 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 20), "C11-W0037");
    EXPECT_STREQ(info.name, "Brennor");
    EXPECT_EQ(u32(96), 14u);
    EXPECT_EQ(u32(100), 1u);
    EXPECT_EQ(u32(104), 1u);
    EXPECT_EQ(u32(108), 0u);
    EXPECT_EQ(u32(112), 0xC1u);
    EXPECT_EQ(u32(116), 1u);
    EXPECT_EQ(f64(120), 30.0);
    EXPECT_EQ(f64(128), 0.0);
    EXPECT_EQ(f64(136), 1e-7);
    EXPECT_EQ(f64(144), 1e8);
    EXPECT_EQ(f64(152), 1e-7);
    EXPECT_EQ(u32(160), 65536u);
    EXPECT_EQ(u32(164), 0u);
    EXPECT_EQ(f64(168), 1.6);
    EXPECT_EQ(f64(176), 0.000236);
    // Bytes 184 to 207 must have been written as zero, since the fill would otherwise leave 0xEE
    // in them.
    for (size_t i = 184; i < 208; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}

TEST(BrennorLegacy, ItemsAnswerTheirSizesAndWriteThroughTheDevice)
{
    Host& h = host();
    uint32_t flags = 0;
    EXPECT_EQ(h.table->getHwInfoFlags(0, 1, &flags), 0);
    EXPECT_EQ(flags, 7u);
    EXPECT_EQ(h.table->getHwInfoFlags(0, 2, &flags), -1);
    EXPECT_EQ(h.table->getHwInfoFlags(0, 0, nullptr), -1);

    // Each row gives the size passed in, the expected result, the size afterwards and the value in
    // the host's buffer. Size 0 is a question: it answers -2 and sets the size to 8. Size 4 is a
    // plain error and stays 4. Sizes 8 and 16 both succeed and stay as passed. A value of -1.0
    // means the buffer was not touched.
    struct Case {
        int item;
        int size;
        int result;
        int sizeAfter;
        double value;
    } cases[] = {
        {0, 0, -2, 8, -1.0}, {1, 0, -2, 8, -1.0}, {0, 4, -1, 4, -1.0},
        {0, 8, 0, 8, 5.0},   {1, 8, 0, 8, 10.0},  {1, 16, 0, 16, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "item " << c.item << " size " << c.size);
        double value = -1.0;
        ItemInfo info{};
        // The host supplies the buffer; the library writes the value through this pointer.
        info.value = &value;
        int size = c.size;
        EXPECT_EQ(h.table->getHwInfo(0, c.item, &info, &size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(value, c.value);
        // Type, count and texts are expected in all the rows, so they are filled in even when the
        // value is refused for its size.
        EXPECT_EQ(info.type, 11u);
        EXPECT_EQ(info.count, 1u);
        EXPECT_STREQ(info.name, c.item == 0 ? "HV" : "Timepix clock");
        EXPECT_STREQ(info.description, c.item == 0 ? "Bias voltage [V]" : "Timepix clock (in MHz)");
    }
    // The value pointer is null here, so the call fails although the size of 8 is right.
    ItemInfo info{};
    int size = 8;
    EXPECT_EQ(h.table->getHwInfo(0, 0, &info, &size), -1) << "no host buffer";
    EXPECT_EQ(h.table->getHwInfo(0, 0, nullptr, &size), -1);
    EXPECT_EQ(h.table->getHwInfo(0, 0, &info, nullptr), -1);
    EXPECT_EQ(h.table->getHwInfo(0, 2, &info, &size), -1);

    // The bias goes to the board's bias DAC; a wrong size changes nothing.
    size_t codes = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(h.board->lock());
        codes = h.board->biasCodes.size();
    }
    double bias = 20.0;
    EXPECT_EQ(h.table->setHwInfo(0, 0, &bias, 8), 0);
    {
        std::lock_guard<std::recursive_mutex> hold(h.board->lock());
        // One accepted write must send exactly one code to the DAC.
        EXPECT_EQ(h.board->biasCodes.size(), codes + 1);
    }
    double other = 40.0;
    // The refused 40.0 must leave no trace: the read further down still expects 20.0.
    EXPECT_EQ(h.table->setHwInfo(0, 0, &other, 4), -2);
    EXPECT_EQ(h.table->setHwInfo(0, 0, nullptr, 8), -1);
    EXPECT_EQ(h.table->setHwInfo(0, 2, &other, 8), -1);
    double value = 0;
    info.value = &value;
    size = 8;
    EXPECT_EQ(h.table->getHwInfo(0, 0, &info, &size), 0);
    EXPECT_EQ(value, 20.0);
    double clock = 20.0;
    EXPECT_EQ(h.table->setHwInfo(0, 1, &clock, 8), 0);
}

// Each ID has 9 characters and a closing zero, so two chips need 20 bytes. Room for 10 is refused
// and the size becomes 20; room for 32 succeeds and the size drops to the 20 used.
TEST(BrennorLegacy, ChipIdsNeedTheirRoom)
{
    Host& h = host();
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t size = 10;
    EXPECT_EQ(h.table->getChipIds(0, buffer, &size), -1);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(buffer[0], 'x') << "nothing written into a small buffer";
    EXPECT_EQ(h.table->getChipIds(0, buffer, nullptr), -1);
    size = 20;
    EXPECT_EQ(h.table->getChipIds(0, nullptr, &size), -1);
    size = 32;
    ASSERT_EQ(h.table->getChipIds(0, buffer, &size), 0);
    EXPECT_EQ(size, 20u);
    // The explicit length of 20 is needed because the text holds zero bytes; without it the string
    // would end after the first ID.
    EXPECT_EQ(std::string(buffer, 20), std::string("C11-W0037\0C11-W0037\0", 20));
    EXPECT_EQ(buffer[20], 'x');
}

TEST(BrennorLegacy, OtherCallsPassToTheDeviceOrAnswerFixedValues)
{
    Host& h = host();
    EXPECT_EQ(h.table->testPulses(0, 1.0, 2.0, 3), -1);
    EXPECT_EQ(h.table->loadCfgData(0, nullptr, nullptr), -1);
    EXPECT_EQ(h.table->saveCfgData(0, nullptr, 0), -1);
    EXPECT_STREQ(h.table->getLastGeneralError(), "");
    EXPECT_EQ(h.table->setExtDacVal(0, 1.5), 0);
    EXPECT_EQ(h.table->setExtDacVal(2, 1.5), -1);
    EXPECT_EQ(h.table->stopAcquisition(0), 0);
    EXPECT_EQ(h.table->stopAcquisition(1), -1);
    // Starts at 7, so the 0 expected below must have been written by the call.
    int busy = 7;
    EXPECT_EQ(h.table->isBusy(0, &busy), 0);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(h.table->isBusy(0, nullptr), -1);
    EXPECT_EQ(h.table->setCallbackData(0, 4242), 0);
    EXPECT_EQ(h.table->setCallbackData(5, 1), -1);

    // DACs: 14 per Timepix chip; too few or a negative count are refused before sending.
    std::vector<uint16_t> dacs(28, 100);
    // Clears the record, so the empty list checked below speaks for the two refused calls alone.
    h.board->clearCommands();
    EXPECT_EQ(h.table->setMpxDacs(0, dacs.data(), -1, nullptr, nullptr, nullptr, 0), -1005);
    EXPECT_EQ(h.table->setMpxDacs(0, dacs.data(), 20, nullptr, nullptr, nullptr, 0), -1005);
    EXPECT_TRUE(h.commands(1, 0).empty());
    // The message belongs to the latest refusal, the one with 20 values where two chips need 28.
    EXPECT_NE(std::string(h.table->getLastDevError(0)).find("20 values"), std::string::npos)
        << h.table->getLastDevError(0);
    uint8_t first = 1;
    int value = 3;
    EXPECT_EQ(h.table->setMpxDacs(0, dacs.data(), 28, &first, nullptr, &value, 0), 0);
    EXPECT_FALSE(h.commands(1, 0).empty());
    // Starts negative, so a result of zero or more shows that the call stored a value.
    double analog = -1;
    EXPECT_EQ(h.table->getMpxDacVal(0, 0, &analog), 0);
    EXPECT_GE(analog, 0.0);

    // A matrix smaller than the chips' is refused with the device's message.
    std::vector<int16_t> small(100);
    // This refusal answers 1, not the -1 seen for bad arguments. The 131072 in the message is 2 *
    // 65536.
    EXPECT_EQ(h.table->readMatrix(0, small.data(), uint32_t(small.size())), 1);
    EXPECT_STREQ(h.table->getLastDevError(0), "Invalid size for matrix (100 < 131072)");
    std::vector<int16_t> matrix(2 * 65536, 0);
    EXPECT_EQ(h.table->writeMatrix(0, matrix.data(), uint32_t(matrix.size())), 0);
    EXPECT_EQ(h.table->resetMatrix(0), 0);
    std::vector<uint8_t> cfg(2 * 65536, 0);
    EXPECT_EQ(h.table->setPixelsCfg(0, cfg.data(), uint32_t(cfg.size())), 0);
}

// Checks the handshake of a series: a start waits for a frame, the read releases the next one, and
// the board's command counts show how far the device has run ahead.
TEST(BrennorLegacy, HostPacesASeriesFrameByFrame)
{
    Host& h = host();
    // Earlier tests share the process, so the count starts again from zero here.
    callbacks = 0;
    EXPECT_EQ(h.table->setCallback(&hostCallback), 0);
    EXPECT_EQ(h.table->setCallbackData(0, 77), 0);
    EXPECT_EQ(h.table->setAcqPars(0, nullptr), -1);
    h.setAcq(3, 0.01);
    h.board->clearCommands();
    std::vector<int16_t> matrix(2 * 65536);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        // Returns once the frame is ready, so the callback has come.
        ASSERT_EQ(h.table->startAcquisition(0), 0) << h.table->getLastDevError(0);
        EXPECT_EQ(callbacks, frame + 1);
        EXPECT_EQ(callbackUser, 77);
        EXPECT_EQ(callbackEvent, 2);
        // The device exposes the next frame but reads it out only after the host's read (the
        // first readout is the preparation's erase).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // After the first start two exposures have begun, frame 0 and the one ahead of it. After
        // the second there are three, and after the third still three, as the series has no fourth
        // frame.
        EXPECT_EQ(h.commands(5, 1).size(), size_t(std::min(frame + 2, 3)));
        // One erase plus the frames read out so far: 2, 3 and 4 in the three rounds. A larger
        // number would mean that a frame was read out before the host had taken the previous one.
        EXPECT_EQ(h.commands(1, 4).size(), size_t(frame + 2));
        EXPECT_EQ(h.table->readMatrix(0, matrix.data(), uint32_t(matrix.size())), 0);
    }
    // A start right after the last frame's read, before the series' end has come, begins a
    // new series with a new exposure.
    h.setAcq(1, 0.01);
    ASSERT_EQ(h.table->startAcquisition(0), 0);
    // Three exposures of the old series plus one of the new.
    EXPECT_EQ(h.commands(5, 1).size(), 4u);
    EXPECT_EQ(callbacks, 4);
    EXPECT_EQ(h.table->readMatrix(0, matrix.data(), uint32_t(matrix.size())), 0);
    EXPECT_TRUE(h.waitIdle(5));
    // Still four once idle, so the old series has not started another exposure behind the new one.
    EXPECT_EQ(h.commands(5, 1).size(), 4u);
    double time = 0;
    EXPECT_EQ(h.table->getAcqTime(0, &time), 0);
    EXPECT_EQ(time, 0.01);
    EXPECT_EQ(h.table->getAcqTime(0, nullptr), -1);
    // The table keeps its callback between tests, so it is removed here to keep later frames from
    // reaching hostCallback.
    h.table->setCallback(nullptr);
}

TEST(BrennorLegacy, AHostMoreThanAfterASecondLateLosesTheSeries)
{
    Host& h = host();
    h.setAcq(3, 0.01);
    h.board->clearCommands();
    std::vector<int16_t> matrix(2 * 65536);
    ASSERT_EQ(h.table->startAcquisition(0), 0);
    // Only the first frame is read; from here on the host stays silent.
    EXPECT_EQ(h.table->readMatrix(0, matrix.data(), uint32_t(matrix.size())), 0);
    // The second frame waits 1.2 s for the host, then the library stops the series.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_TRUE(h.waitIdle(5));
    EXPECT_EQ(h.commands(5, 2).size(), 1u) << "the series stopped on the board";
    const size_t starts = h.commands(5, 1).size();
    // The first two exposures are certain. A third may or may not have begun by the time of the
    // stop, so the count is kept as the base for the check at the end.
    EXPECT_GE(starts, 2u);
    EXPECT_LE(starts, 3u);
    // The next start begins a new series.
    h.setAcq(1, 0.01);
    ASSERT_EQ(h.table->startAcquisition(0), 0);
    EXPECT_EQ(h.table->readMatrix(0, matrix.data(), uint32_t(matrix.size())), 0);
    EXPECT_TRUE(h.waitIdle(5));
    EXPECT_EQ(h.commands(5, 1).size(), starts + 1);
}

// A start with 0.01 s waits for its frame, but with 20 s it has to return while the exposure still
// runs.
TEST(BrennorLegacy, LongExposuresReturnAtOnceAndOtherCallsStopThem)
{
    Host& h = host();
    h.setAcq(1, 20.0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(h.table->startAcquisition(0), 0);
    EXPECT_LT(seconds(t0), 5.0);
    int busy = 0;
    // Gives the device up to about half a second, 50 rounds of 10 ms, to report busy after the
    // start has returned.
    for (int i = 0; i < 50 && !busy; ++i) {
        h.table->isBusy(0, &busy);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(busy, 1);
    const auto t1 = std::chrono::steady_clock::now();
    // A setting call during the exposure has to succeed within 5 s, far less than the 20 s
    // exposure, so it cannot simply wait for the exposure to end.
    EXPECT_EQ(h.table->setExtDacVal(0, 0.0), 0);
    EXPECT_LT(seconds(t1), 5.0);
    EXPECT_TRUE(h.waitIdle(10));
}

TEST(BrennorLegacy, AFailedSeriesAnswersMinusOne)
{
    Host& h = host();
    {
        std::lock_guard<std::recursive_mutex> hold(h.board->lock());
        h.board->dropEndPackets = 2; // the frame and its one repetition
    }
    h.setAcq(1, 0.01);
    // A short acquisition's start waits for the frame, so the failure comes back from the start
    // itself and not from a later read.
    EXPECT_EQ(h.table->startAcquisition(0), -1);
    EXPECT_TRUE(h.waitIdle(5));
    {
        std::lock_guard<std::recursive_mutex> hold(h.board->lock());
        h.board->dropEndPackets = 0;
    }
    // The next series runs.
    std::vector<int16_t> matrix(2 * 65536);
    // Runs with the one frame of 0.01 s set above, which shows that the failure has not left the
    // device unusable.
    ASSERT_EQ(h.table->startAcquisition(0), 0);
    EXPECT_EQ(h.table->readMatrix(0, matrix.data(), uint32_t(matrix.size())), 0);
    EXPECT_TRUE(h.waitIdle(5));
}

// Has to stay the last test, because after the close no call can bring device 0 back in this
// process.
TEST(BrennorLegacy, ResetBringsTheDeviceUpAgainAndACloseIsFinal)
{
    Host& h = host();
    EXPECT_EQ(h.table->reset(0), 0);
    EXPECT_EQ(h.table->init(0), 0);
    char ids[32];
    uint32_t size = sizeof ids;
    EXPECT_EQ(h.table->getChipIds(0, ids, &size), 0);
    EXPECT_EQ(size, 20u);

    EXPECT_EQ(h.table->closeDevice(0), 0);
    // The second close is refused like any other call on a closed place.
    EXPECT_EQ(h.table->closeDevice(0), -1);
    EXPECT_EQ(h.table->init(0), -1);
    EXPECT_EQ(h.table->reset(0), -1);
    EXPECT_EQ(h.table->startAcquisition(0), -1);
    EXPECT_STREQ(h.table->getLastDevError(0), "");
    DevInfoPix info;
    EXPECT_EQ(h.table->getDevInfo(0, &info), -1);
    // Listing again keeps the closed place closed.
    int indexes[2];
    int count = 2;
    EXPECT_EQ(h.table->findDevices(indexes, &count), 0);
    // The closed device still counts as listed, yet init on it keeps failing.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(h.table->init(0), -1);
}
