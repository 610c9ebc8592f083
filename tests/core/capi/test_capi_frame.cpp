// The frame of the C API: calls before the start, the last-error text, the device index and
// device-kind checks in their order, null arguments, refreshing the device list (from a
// callback, while measuring, after an unplugged device), exit and a second start.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capi/capi_internal.h"
#include "capi_child.h"
#include "capi_lookup.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDevMpx.h"
#include "zv/IHwLib.h"
#include "zv/IZarvo.h"

using capitest::inChild;
using capitest::lastError;
using capitest::Setup;

namespace {

// Three simulated devices of the hardware library plus the file device, which the last field asks
// for. Tests that use this setup therefore see four devices, and they look up the index of a
// certain device instead of assuming an order.
const Setup kAll{"mpx2,tpx3,kv", "", true};
// The texts are compared whole, so a change of wording in the C API, even of the closing full
// stop, fails these tests.
const char* const NOT_INITIALIZED = "Zarvo has not been initialized yet.";
const char* const INVALID_INDEX = "Invalid device index.";
// The text zvcSetDirectories leaves when its first argument is null. Tests plant it before a call:
// if it is still there afterwards, the call set no error of its own, and if another text stands
// there, that call wrote it.
const char* const MARK = "configsDir cannot be NULL";

// A known last error, set by a failing call that needs no started core.
void markLastError()
{
    // The second argument is valid, so the refusal can come from the first one alone. An ASSERT in
    // a helper leaves just the helper: the test that called it goes on, with the failure recorded.
    ASSERT_EQ(zvcSetDirectories(nullptr, "x"), ZVC_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(lastError(), MARK);
}

// A callback that does nothing. Registering an event refuses a null function with -3, so the calls
// that are meant to fail for another reason, or to get past that check, need a real address.
void dropCallback(int64_t, int64_t) {}

// One C API call reduced to a function of the device index, so that the same list can be run
// before the start, with an index out of range and on a device of the wrong kind. The name goes
// into the failure message.
struct DeviceCall {
    const char* name;
    std::function<int(uint32_t)> call;
};

// One call of each kind of device function, with valid outputs.
std::vector<DeviceCall> pixelDeviceCalls()
{
    // The outputs are static because the lambdas capture nothing and are called after this
    // function has returned; locals would be gone by then. All calls share them, so their contents
    // mean nothing between calls and no test reads them.
    static double d1, d2;
    static uint32_t u1, u2;
    static uint16_t w;
    static char text[32];
    static ZvcDevInfo info;
    return {
        {"zvcGetDeviceChipCount", [](uint32_t i) { return zvcGetDeviceChipCount(i); }},
        {"zvcGetDeviceChipID", [](uint32_t i) { return zvcGetDeviceChipID(i, 0, text, sizeof text); }},
        {"zvcGetDeviceSerial", [](uint32_t i) { return zvcGetDeviceSerial(i); }},
        {"zvcGetDeviceDimensions", [](uint32_t i) { return zvcGetDeviceDimensions(i, &u1, &u2); }},
        {"zvcGetDeviceInfo", [](uint32_t i) { return zvcGetDeviceInfo(i, &info); }},
        {"zvcGetBias", [](uint32_t i) { return zvcGetBias(i, &d1); }},
        {"zvcGetBiasRange", [](uint32_t i) { return zvcGetBiasRange(i, &d1, &d2); }},
        {"zvcSetBias", [](uint32_t i) { return zvcSetBias(i, 10.0); }},
        {"zvcGetThreshold", [](uint32_t i) { return zvcGetThreshold(i, 0, &d1); }},
        {"zvcGetThresholdRange", [](uint32_t i) { return zvcGetThresholdRange(i, 0, &d1, &d2); }},
        {"zvcSetThreshold", [](uint32_t i) { return zvcSetThreshold(i, 0, 10.0); }},
        {"zvcGetTimepixClock", [](uint32_t i) { return zvcGetTimepixClock(i, &d1); }},
        {"zvcSetTimepixMode", [](uint32_t i) { return zvcSetTimepixMode(i, 1); }},
        {"zvcSetTimepix3Mode", [](uint32_t i) { return zvcSetTimepix3Mode(i, 0); }},
        {"zvcIsTimepix3CalibrationEnabled", [](uint32_t i) { return zvcIsTimepix3CalibrationEnabled(i); }},
        {"zvcGetDeviceParameter", [](uint32_t i) { return zvcGetDeviceParameter(i, "Gain"); }},
        {"zvcGetDAC", [](uint32_t i) { return zvcGetDAC(i, 0, 0, &w); }},
        {"zvcSetDAC", [](uint32_t i) { return zvcSetDAC(i, 0, 0, 1); }},
        {"zvcRegisterAcqEvent", [](uint32_t i) { return zvcRegisterAcqEvent(i, "AcqFinished", dropCallback, 0); }},
        {"zvcEnableTDI", [](uint32_t i) { return zvcEnableTDI(i, true); }},
        {"zvcDoSoftwareTrigger", [](uint32_t i) { return zvcDoSoftwareTrigger(i); }},
    };
}

// Functions that take any device.
std::vector<DeviceCall> anyDeviceCalls()
{
    // Kept apart from the pixel device list because that list is expected to be refused by a bias
    // source, while these functions take part just in the checks that come before the device kind.
    static char text[64];
    return {
        {"zvcGetDeviceName", [](uint32_t i) { return zvcGetDeviceName(i, text, sizeof text); }},
        {"zvcReconnectDevice", [](uint32_t i) { return zvcReconnectDevice(i); }},
        {"zvcLoadFactoryConfig", [](uint32_t i) { return zvcLoadFactoryConfig(i); }},
    };
}

} // namespace

// Without a core there is no device list to test an index against, so index 0 must give "not
// initialized" and not "invalid index". The test depends on nothing in this process having started
// the core; tests that need one start it in a child through inChild.
TEST(CapiFrame, EveryDeviceFunctionRefusesBeforeTheStart)
{
    // Runs in this process, which never starts the core.
    std::vector<DeviceCall> calls = pixelDeviceCalls();
    for (const DeviceCall& c : anyDeviceCalls())
        calls.push_back(c);
    // These two take no device index, so the lambda drops its argument to fit the list.
    calls.push_back({"zvcGetDevicesCount", [](uint32_t) { return zvcGetDevicesCount(); }});
    calls.push_back({"zvcRefreshDevices", [](uint32_t) { return zvcRefreshDevices(); }});
    // Added by hand and not part of pixelDeviceCalls: that list must be refused by a bias source,
    // and this is the function that belongs to one.
    calls.push_back({"zvcSetKilovoltVoltage", [](uint32_t i) { return zvcSetKilovoltVoltage(i, 0, 5); }});
    for (const DeviceCall& c : calls) {
        // The mark is planted again for every call. Otherwise the text left by the previous call
        // would equal the expected one and hide a function that returns the code without setting
        // the error.
        markLastError();
        EXPECT_EQ(c.call(0), ZVC_ERR_NOT_INITIALIZED) << c.name;
        EXPECT_EQ(lastError(), NOT_INITIALIZED) << c.name;
    }

    // The version buffer is cleared before the check.
    char version[8];
    // Filled with a visible character so that both effects show: the first 4 bytes, the size
    // passed, must become zero, and the byte just after them must still be 'x'.
    std::memset(version, 'x', sizeof version);
    EXPECT_EQ(zvcGetVersion(version, 4), ZVC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(std::string(version, 4), std::string(4, '\0'));
    EXPECT_EQ(version[4], 'x');
}

// Needs no core either: zvcSetDirectories and zvcGetLastError both work before the start, so the
// whole test runs in this process.
TEST(CapiFrame, LastErrorIsCutWithAZeroAndKeptBySuccesses)
{
    markLastError();
    // At most size - 1 characters and always a zero; bytes beyond size stay.
    char text[8];
    // The mark begins with "configsDir". With size 5 there is room for four characters and the
    // zero, so the buffer holds "conf", a zero and then the old 'x'. With size 1 the zero is all
    // that fits.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(zvcGetLastError(text, 5), 0);
    // The string is built from 5 bytes, not up to the first zero, so the closing zero is part of
    // the comparison.
    EXPECT_EQ(std::string(text, 5), std::string("conf") + '\0');
    EXPECT_EQ(text[5], 'x');
    EXPECT_EQ(zvcGetLastError(text, 1), 0);
    EXPECT_EQ(text[0], '\0');

    // No buffer or no room: -1, the text untouched.
    EXPECT_EQ(zvcGetLastError(nullptr, 10), ZVC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(zvcGetLastError(text, 0), ZVC_ERR_NOT_INITIALIZED);

    // A success leaves the text of the last failure.
    EXPECT_EQ(zvcSetDirectories("", ""), 0);
    EXPECT_EQ(lastError(), MARK);
    // Here the first argument is valid, so the check gets as far as the second one. The new text
    // also shows that a later failure replaces the kept one.
    EXPECT_EQ(zvcSetDirectories("a", nullptr), ZVC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "logsDir cannot be NULL");
}

// The same cutting rule as for the last error, but on a running core, where the version text
// exists. Size 4 gives the first three characters and a zero.
TEST(CapiFrame, VersionTextIsCutWithAZero)
{
    inChild(kAll, [] {
        char full[256];
        ASSERT_EQ(zvcGetVersion(full, sizeof full), 0);
        // The full text must be longer than the cut buffer's 4 bytes, or the call below would cut
        // nothing and the comparison would prove nothing.
        ASSERT_GT(std::strlen(full), 4u);
        char cut[8];
        std::memset(cut, 'x', sizeof cut);
        EXPECT_EQ(zvcGetVersion(cut, 4), 0);
        EXPECT_EQ(std::string(cut, 4), std::string(full, 3) + '\0');
        EXPECT_EQ(cut[4], 'x');

        EXPECT_EQ(zvcGetVersion(nullptr, 10), ZVC_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(), "Version buffer cannot be NULL and size cannot be 0.");
        // The null buffer and the zero size give the same text. Planting the mark between them
        // makes sure the second text was written by the second call.
        markLastError();
        EXPECT_EQ(zvcGetVersion(cut, 0), ZVC_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(), "Version buffer cannot be NULL and size cannot be 0.");
    });
}

TEST(CapiFrame, IndexNotBelowTheCountIsRefused)
{
    inChild(kAll, [] {
        int count = zvcGetDevicesCount();
        // The count is also the first index that must be refused: valid ones are 0 to 3, and the
        // loop below starts with 4.
        ASSERT_EQ(count, 4); // three of the library and the file device
        std::vector<DeviceCall> calls = pixelDeviceCalls();
        for (const DeviceCall& c : anyDeviceCalls())
            calls.push_back(c);
        calls.push_back({"zvcSetKilovoltVoltage", [](uint32_t i) { return zvcSetKilovoltVoltage(i, 0, 5); }});
        // The null output of the threshold getters is tested after the index.
        calls.push_back({"zvcGetThreshold (null)", [](uint32_t i) { return zvcGetThreshold(i, 0, nullptr); }});
        // The two ends of the invalid range. UINT_MAX turns into -1 when taken as a signed int,
        // which a signed "less than count" test would let through, so it shows whether the
        // comparison is made unsigned.
        for (uint32_t index : {static_cast<uint32_t>(count), static_cast<uint32_t>(UINT_MAX)}) {
            for (const DeviceCall& c : calls) {
                markLastError();
                EXPECT_EQ(c.call(index), ZVC_ERR_INVALID_DEVICE_INDEX) << c.name << " " << index;
                EXPECT_EQ(lastError(), INVALID_INDEX) << c.name;
            }
        }
    });
}

TEST(CapiFrame, DeviceOfAnotherKindLeavesTheLastError)
{
    inChild(kAll, [] {
        // The bias source has no pixel device type to be found by, so it is looked up by the
        // refusal it answers. The name check at the end of the test confirms that this index
        // really is the simulated bias source.
        const int kv = capitest::indexOfAnswer(ZVC_ERR_WRONG_DEVICE);
        const int mpx2 = capitest::indexOfAnswer(ZV_DEVTYPE_MPX2);
        const int tpx3 = capitest::indexOfAnswer(ZV_DEVTYPE_TPX3);
        ASSERT_GE(kv, 0);
        ASSERT_GE(mpx2, 0);
        ASSERT_GE(tpx3, 0);

        // A bias source is no pixel device.
        for (const DeviceCall& c : pixelDeviceCalls()) {
            // All outputs in the list are valid, so the refusal can come from the device kind
            // alone. It is told by the return code: the last error stays as it was, unlike for an
            // invalid index, which writes a text. Callers cannot rely on the text after this code.
            markLastError();
            EXPECT_EQ(c.call(static_cast<uint32_t>(kv)), ZVC_ERR_WRONG_DEVICE) << c.name;
            EXPECT_EQ(lastError(), MARK) << c.name;
        }
        // Family functions on a device of another family, and the bias-source function on a
        // pixel device.
        double value = 0;
        const std::vector<std::pair<const char*, int>> refused = {
            {"zvcGetTimepixClock on Timepix3", zvcGetTimepixClock(static_cast<uint32_t>(tpx3), &value)},
            {"zvcSetTimepixMode on Timepix3", zvcSetTimepixMode(static_cast<uint32_t>(tpx3), 1)},
            {"zvcIsTimepixCalibrationEnabled on Timepix3", zvcIsTimepixCalibrationEnabled(static_cast<uint32_t>(tpx3))},
            {"zvcSetTimepix3Mode on Medipix2", zvcSetTimepix3Mode(static_cast<uint32_t>(mpx2), 0)},
            {"zvcIsTimepix3CalibrationEnabled on Medipix2", zvcIsTimepix3CalibrationEnabled(static_cast<uint32_t>(mpx2))},
            {"zvcSetKilovoltVoltage on Medipix2", zvcSetKilovoltVoltage(static_cast<uint32_t>(mpx2), 0, 5)},
        };
        markLastError();
        for (const auto& [what, result] : refused)
            EXPECT_EQ(result, ZVC_ERR_WRONG_DEVICE) << what;
        EXPECT_EQ(lastError(), MARK);

        // Name and reconnect serve every kind of device.
        char name[64];
        // The bias source that was refused by every pixel device function above must still answer
        // here, because these two functions do not ask for a pixel device.
        EXPECT_EQ(zvcGetDeviceName(static_cast<uint32_t>(kv), name, sizeof name), 0);
        EXPECT_NE(std::string(name).find("SimKilovolt"), std::string::npos) << name;
        EXPECT_EQ(zvcReconnectDevice(static_cast<uint32_t>(kv)), 0);
    });
}

// The bias source is the wrong kind for every call here, so the answer tells which check came
// first: -3 means the null output was seen before the kind, -1000 that the outputs passed and the
// kind was refused.
TEST(CapiFrame, NullOutputOfTheThresholdGettersIsCheckedBeforeTheDeviceKind)
{
    inChild(kAll, [] {
        const uint32_t kv = static_cast<uint32_t>(capitest::indexOfAnswer(ZVC_ERR_WRONG_DEVICE));
        double value = 0;
        struct Case {
            const char* what;
            std::function<int()> call;
            int result;
            const char* error; // null: the mark stays
        };
        // With both range outputs null the minimum is named, so the outputs are checked in
        // parameter order; the maximum is named once the minimum is valid. A null in the error
        // column stands for a refusal that must leave the mark in place.
        const Case cases[] = {
            {"threshold null", [&] { return zvcGetThreshold(kv, 0, nullptr); }, -3, "threshold cannot be NULL"},
            {"both range outputs null", [&] { return zvcGetThresholdRange(kv, 0, nullptr, nullptr); }, -3,
             "minThreshold cannot be NULL"},
            {"maximum null", [&] { return zvcGetThresholdRange(kv, 0, &value, nullptr); }, -3,
             "maxThreshold cannot be NULL"},
            {"valid output, wrong kind", [&] { return zvcGetThreshold(kv, 0, &value); }, -1000, nullptr},
            {"range, wrong kind", [&] { return zvcGetThresholdRange(kv, 0, &value, &value); }, -1000, nullptr},
            // The setter has no output: the kind is tested before the index rule.
            {"setter, wrong kind", [&] { return zvcSetThreshold(kv, 5, 1.0); }, -1000, nullptr},
        };
        for (const Case& c : cases) {
            markLastError();
            EXPECT_EQ(c.call(), c.result) << c.what;
            EXPECT_EQ(lastError(), c.error ? c.error : MARK) << c.what;
        }
    });
}

// The error text names the parameter, so callers and logs can tell which argument was null. Where
// a call has two pointers, one row passes both as null and another passes just the first as valid,
// which fixes the order of the checks.
TEST(CapiFrame, NullArgumentsAreRefusedWithTheirName)
{
    inChild(kAll, [] {
        const uint32_t mpx2 = static_cast<uint32_t>(capitest::indexOfAnswer(ZV_DEVTYPE_MPX2));
        double value = 0;
        struct Case {
            std::function<int()> call;
            int result;
            const char* error;
        };
        // The device index is valid and of a pixel device, so neither of those checks can answer
        // first. zvcGetDAC is the exception in the result column: its null pointer gives -1005,
        // not the -3 of the other calls.
        const Case cases[] = {
            {[] { return zvcSetDirectories(nullptr, "x"); }, -3, "configsDir cannot be NULL"},
            {[] { return zvcSetDirectories("x", nullptr); }, -3, "logsDir cannot be NULL"},
            {[&] { return zvcGetBias(mpx2, nullptr); }, -3, "bias cannot be NULL"},
            {[&] { return zvcGetBiasRange(mpx2, nullptr, nullptr); }, -3, "minBias cannot be NULL"},
            {[&] { return zvcGetBiasRange(mpx2, &value, nullptr); }, -3, "maxBias cannot be NULL"},
            {[&] { return zvcGetTimepixClock(mpx2, nullptr); }, -3, "clock cannot be NULL"},
            {[&] { return zvcLoadDeviceConfiguration(mpx2, nullptr); }, -3, "filePath cannot be NULL"},
            {[&] { return zvcSaveDeviceConfiguration(mpx2, nullptr); }, -3, "filePath cannot be NULL"},
            {[&] { return zvcGetDeviceParameter(mpx2, nullptr); }, -3, "parameterName cannot be NULL"},
            {[&] { return zvcSetDeviceParameter(mpx2, nullptr, 1); }, -3, "parameterName cannot be NULL"},
            {[&] { return zvcSetDeviceParameterString(mpx2, "Label", nullptr); }, -3, "parameterValue cannot be NULL"},
            {[&] { return zvcGetDeviceParameterString(mpx2, "Label", nullptr, 4); }, -3,
             "parameterValue cannot be NULL"},
            {[&] { return zvcGetDeviceParameterDouble(mpx2, "Gain", nullptr); }, -3, "parameterValue cannot be NULL"},
            {[&] { return zvcRegisterAcqEvent(mpx2, nullptr, dropCallback, 0); }, -3, "event cannot be NULL"},
            {[&] { return zvcRegisterAcqEvent(mpx2, "AcqFinished", nullptr, 0); }, -3, "func cannot be NULL"},
            {[&] { return zvcUnregisterAcqEvent(mpx2, nullptr, dropCallback, 0); }, -3, "event cannot be NULL"},
            {[&] { return zvcSetSensorRefresh(mpx2, nullptr); }, -3, "refreshString cannot be NULL"},
            {[] { return zvcListNetworkDevices(nullptr, nullptr); }, -3, "count cannot be NULL"},
            {[&] { return zvcGetDeviceName(mpx2, nullptr, 8); }, -3, "Name buffer cannot be NULL and size cannot be 0."},
            // The buffer is tested before the chip index.
            {[&] { return zvcGetDeviceChipID(mpx2, 99, nullptr, 8); }, -3,
             "ChipID buffer cannot be NULL and size cannot be 0."},
            {[&] { return zvcGetDAC(mpx2, 0, 0, nullptr); }, -1005, "Value pointer is NULL."},
        };
        for (const Case& c : cases) {
            markLastError();
            EXPECT_EQ(c.call(), c.result) << c.error;
            EXPECT_EQ(lastError(), c.error);
        }
        // The count is an input as well as an output: it says how many entries the array holds.
        // With room for two announced, a null array is refused; in the table above, with both
        // pointers null, the count was named first.
        uint32_t count = 2;
        EXPECT_EQ(zvcListNetworkDevices(nullptr, &count), -3);
        EXPECT_EQ(lastError(), "devices cannot be NULL");
    });
}

// A device can vanish from the core's list between two refreshes while the table of the C API
// still has a record of it. The rebuild must compare its records with the current list before it
// touches a device.
TEST(CapiFrame, UnpluggedDeviceIsLeftAloneByTheTable)
{
    inChild({"mpx2,tpx3", "", false}, [] {
        ASSERT_EQ(zvcGetDevicesCount(), 2);
        // The library the core loaded, reached through its own factory.
        void* handle = dlopen(ZV_SIMHW_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        // RTLD_NOLOAD gives a handle only when the library is already in the process, so a null
        // here means the core did not load this file. Without the flag a second copy might be
        // loaded and the unplugging would not reach the core's devices. The handle counts as a
        // reference, which dlclose gives back at the end.
        ASSERT_NE(handle, nullptr);
        auto factory = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
        ASSERT_NE(factory, nullptr);
        simhw::ISimHwLib* lib = simhw::control(factory());
        ASSERT_EQ(lib->unplug(simhw::DECLARED_FIRST_SERIAL), 0);
        // The count follows the core's list at once, before any refresh.
        ASSERT_EQ(zvcGetDevicesCount(), 1);

        // The removed device's listeners are not taken off it (it is gone): under the
        // sanitizers a call into it would show as a use after free.
        EXPECT_EQ(zvcRefreshDevices(), 0);
        EXPECT_EQ(zvcGetDevicesCount(), 1);
        // The Medipix2 was removed, so the Timepix3 now has index 0 and index 1 is out of range.
        // Indices held by a caller from before an unplugging may point to another device. With a
        // null info pointer the call still answers the device type.
        EXPECT_EQ(zvcGetDeviceInfo(0, nullptr), ZV_DEVTYPE_TPX3);
        EXPECT_EQ(zvcGetDeviceInfo(1, nullptr), ZVC_ERR_INVALID_DEVICE_INDEX);
        // The second refresh works from the table the first one rebuilt, which must no longer hold
        // the removed device.
        EXPECT_EQ(zvcRefreshDevices(), 0);
        dlclose(handle);
    });
}

TEST(CapiFrame, ExitTwiceThenStartAgain)
{
    inChild({"mpx2,kv", "", false}, [] {
        ASSERT_EQ(zvcGetDevicesCount(), 2);
        EXPECT_EQ(zvcExit(), 0);
        // Exit without a running core is a success, so callers need not track whether they have
        // already called it.
        EXPECT_EQ(zvcExit(), 0);
        markLastError();
        EXPECT_EQ(zvcGetDevicesCount(), ZVC_ERR_NOT_INITIALIZED);
        EXPECT_EQ(zvcGetDeviceInfo(0, nullptr), ZVC_ERR_NOT_INITIALIZED);
        EXPECT_EQ(lastError(), NOT_INITIALIZED);
        // The last error survives the exit.
        EXPECT_EQ(zvcExit(), 0);
        EXPECT_EQ(lastError(), NOT_INITIALIZED);

        capitest::TempDir dir;
        // inChild made the first start; this one is made by hand in a new folder. A device is then
        // looked up, written and read, which shows that the second core is usable and not just
        // counted.
        ASSERT_EQ(capitest::startCapi(dir, {"mpx2,kv", "", false}), 0);
        EXPECT_EQ(zvcGetDevicesCount(), 2);
        const int mpx2 = capitest::indexOfAnswer(ZV_DEVTYPE_MPX2);
        ASSERT_GE(mpx2, 0);
        uint16_t dac = 0;
        EXPECT_EQ(zvcSetDAC(static_cast<uint32_t>(mpx2), 0, 1, 77), 0) << lastError();
        EXPECT_EQ(zvcGetDAC(static_cast<uint32_t>(mpx2), 0, 1, &dac), 0);
        EXPECT_EQ(dac, 77);
        EXPECT_EQ(zvcExit(), 0);
    });
}

namespace {

// What the caller's callback of a device's record received, and what it saw inside.
struct RecordCallback {
    // Guards the lists, because listeners may run on a thread of the device while the test reads
    // from its own.
    std::mutex lock;
    std::vector<int64_t> values;
    std::vector<int64_t> users;
    std::vector<int> refreshResults;
    std::vector<std::string> refreshErrors;
    // True as long as every call so far ran with the callback flag set. clear() leaves it alone,
    // so the check after the loop covers all three cases.
    bool flagged = true;

    static RecordCallback& get()
    {
        // The C callback receives two numbers and no object, so it finds its record through this
        // single instance.
        static RecordCallback instance;
        return instance;
    }
    static void call(int64_t value, int64_t user)
    {
        // Inside a listener: the refresh is refused, and the flag belongs to this thread.
        int refreshed = zvcRefreshDevices();
        // Read straight after the refresh, before anything else can replace the text. Both results
        // are taken before the lock, which is then held just for storing them.
        std::string error = lastError();
        RecordCallback& self = get();
        std::lock_guard<std::mutex> hold(self.lock);
        self.values.push_back(value);
        self.users.push_back(user);
        self.refreshResults.push_back(refreshed);
        self.refreshErrors.push_back(error);
        self.flagged = self.flagged && zv::capi::fromCallback();
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        values.clear();
        users.clear();
        refreshResults.clear();
        refreshErrors.clear();
    }
};

// Null when the device is of another kind, so callers test the result before using it.
zv::IDevMpx* pixelDevice(uint32_t index) { return dynamic_cast<zv::IDevMpx*>(capitest::coreDevice(index)); }

} // namespace

// The measurement is started on the core's device and not through the C API. What reaches the
// callback therefore comes from the listeners that the start registered on the device and from the
// record that editDevInfo filled.
TEST(CapiFrame, ListenersHandCountsAndFailuresToTheRecordsCallback)
{
    inChild({"mpx2", "", false}, [] {
        zv::IDevMpx* mpx = pixelDevice(0);
        ASSERT_NE(mpx, nullptr);
        // The simulated side of the same device, used to script how its next measurement ends.
        simhw::ISimDev* sim = simhw::control(mpx->privateInterface());
        ASSERT_NE(sim, nullptr);
        ASSERT_NE(sim->pixelSetup(), nullptr);
        using End = simhw::AcqScript::End;
        struct Case {
            const char* what;
            End end;
            long failCode;
            std::vector<int64_t> values;
        };
        // A count after every frame, then -7 for an abort and -5 for any other failure.
        const Case cases[] = {
            {"finished", End::Finished, 0, {1, 2, 3}},
            {"failed", End::Failed, -1008, {1, 2, 3, ZVC_ERR_MEASUREMENT_FAILED}},
            {"aborted", End::Aborted, 0, {1, 2, 3, ZVC_ERR_ABORTED}},
        };
        for (const Case& c : cases) {
            RecordCallback::get().clear();
            sim->pixelSetup()->script.end = c.end;
            sim->pixelSetup()->script.failCode = c.failCode;
            // The record is filled anew in each round, because the end of a measurement clears it.
            // tpEnabled is set to true so that its reset can be seen too.
            zv::capi::editDevInfo(mpx, [](zv::capi::IDevInfo& info) {
                info.callback = RecordCallback::call;
                info.userData = 99;
                info.tpEnabled = true;
            });
            // Three frames give 1, 2, 3 in every case. The script then adds the last value:
            // nothing when finished, the general failure code for -1008, the abort code for an
            // abort. The device's own code does not reach the callback.
            mpx->doSimpleAcquisition(3, 0.001, 0, nullptr);
            RecordCallback& seen = RecordCallback::get();
            std::lock_guard<std::mutex> hold(seen.lock);
            EXPECT_EQ(seen.values, c.values) << c.what;
            EXPECT_EQ(seen.users, std::vector<int64_t>(c.values.size(), 99)) << c.what;
            // One refusal is expected for each value received: 3 for a finished measurement, 4 for
            // the others. The refresh is refused inside the final failure call as well, since that
            // is still a listener.
            EXPECT_EQ(seen.refreshResults, std::vector<int>(c.values.size(), ZVC_ERR_BUSY)) << c.what;
            for (const std::string& error : seen.refreshErrors)
                EXPECT_EQ(error, "Cannot refresh devices from device callback !") << c.what;
            // "AcqMeasFinished" ends the callback measurement.
            zv::capi::IDevInfo info = zv::capi::devInfo(mpx);
            EXPECT_EQ(info.callback, nullptr) << c.what;
            EXPECT_EQ(info.userData, 0) << c.what;
            EXPECT_FALSE(info.tpEnabled) << c.what;
        }
        EXPECT_TRUE(RecordCallback::get().flagged);
        // This thread ran no listener.
        EXPECT_FALSE(zv::capi::fromCallback());
        EXPECT_EQ(zvcRefreshDevices(), 0);
    });
}

// Stands for a device the core does not list: only its address is used.
int measuringNothing = 0;

// A refresh rebuilds the table and must not do so under a running measurement. Two things block
// it: a scope held for a device the core still lists, and the count of continuous measurements.
TEST(CapiFrame, RefreshWaitsForRunningMeasurements)
{
    inChild({"mpx2", "", false}, [] {
        const char* const RUNNING = "Cannot refresh devices while acquisition running.";
        zv::IZarvo* core = zv::capi::zarvo();
        ASSERT_TRUE(core && core->deviceCount() > 0);
        {
            // Marks the device as measuring for the life of the object. The block ends it, and the
            // refresh just after must succeed again.
            zv::capi::AcqRunningScope measuring(core->device(0));
            EXPECT_EQ(zvcRefreshDevices(), ZVC_ERR_BUSY);
            EXPECT_EQ(lastError(), RUNNING);
        }
        EXPECT_EQ(zvcRefreshDevices(), 0);
        {
            // A call left inside a device the core no longer lists (its start never answered
            // when it was removed) keeps nothing from being refreshed.
            zv::IDev* removed = reinterpret_cast<zv::IDev*>(&measuringNothing);
            zv::capi::AcqRunningScope stuck(removed);
            EXPECT_EQ(zvcRefreshDevices(), 0);
        }

        // A continuous start that fails lowers the count again: no "AcqMeasFinished" follows.
        zv::capi::continuousStarting();
        EXPECT_EQ(zvcRefreshDevices(), ZVC_ERR_BUSY);
        zv::capi::continuousStartFailed();
        EXPECT_EQ(zv::capi::acqRunningCountCb(), 0);
        EXPECT_EQ(zvcRefreshDevices(), 0);
        // One failure more than there were starts: the count must stay at 0. If it went to -1, the
        // next real start would bring it to 0 and a refresh would be let through while measuring.
        zv::capi::continuousStartFailed();
        EXPECT_EQ(zv::capi::acqRunningCountCb(), 0);

        // A continuous measurement counts until its "AcqMeasFinished".
        zv::IDevMpx* mpx = pixelDevice(0);
        ASSERT_NE(mpx, nullptr);
        // The count is raised before the device starts, because the listener for the end may run
        // as soon as it does; a count raised later would miss its lowering and block refreshing
        // from then on.
        zv::capi::continuousStarting();
        ASSERT_EQ(mpx->doContinuousAcquisition(1, 0.01, 0), 0) << mpx->lastError();
        EXPECT_EQ(zvcRefreshDevices(), ZVC_ERR_BUSY);
        EXPECT_EQ(lastError(), RUNNING);
        EXPECT_EQ(mpx->abortOperation(), 0);
        // The end is reported from elsewhere, so the count is polled every 5 ms for about 5
        // seconds at most. The loop also ends when the time is up; the check after it tells the
        // two apart.
        for (int waited = 0; waited < 5000 && zv::capi::acqRunningCountCb() > 0; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(zv::capi::acqRunningCountCb(), 0);
        EXPECT_EQ(zvcRefreshDevices(), 0);
    });
}

namespace {

// Atomic because the callback may run on another thread than the test.
std::atomic<int> framesSeen{0};
void countFrames(int64_t value, int64_t)
{
    // Positive values are frame counts; error codes are negative and must not be counted as
    // frames.
    if (value > 0)
        ++framesSeen;
}

} // namespace

TEST(CapiFrame, RefreshKeepsOneListenerPerEvent)
{
    inChild({"mpx2", "", false}, [] {
        // The table's listeners come off the devices before they are registered again, so
        // every frame reaches the callback once however often the table was rebuilt.
        ASSERT_EQ(zvcRefreshDevices(), 0);
        // The start registers the listeners once and each refresh does it again. If the old ones
        // stayed, three frames would reach the callback 9 times instead of 3.
        ASSERT_EQ(zvcRefreshDevices(), 0);
        framesSeen = 0;
        // The count is read right after the call, so this also relies on every callback having
        // been made by the time it returns.
        ASSERT_EQ(zvcMeasureMultipleFramesWithCallback(0, 3, 0.001, 0, countFrames, 5), 0) << lastError();
        EXPECT_EQ(framesSeen.load(), 3);
    });
}

TEST(CapiFrame, StartWhileRunningKeepsTheCoreAndItsDevices)
{
    inChild({"mpx2,tpx3", "", false}, [] {
        ASSERT_EQ(zvcGetDevicesCount(), 2);
        const int mpx2 = capitest::indexOfAnswer(ZV_DEVTYPE_MPX2);
        ASSERT_GE(mpx2, 0);
        // The value serves as a marker of the device object: the same number read back after the
        // two starts shows that the device was neither replaced nor reset.
        ASSERT_EQ(zvcSetDAC(static_cast<uint32_t>(mpx2), 0, 1, 55), 0) << lastError();

        // Twice more while running: no hardware library is loaded again, so every detector
        // keeps its one device object (and its DAC), and the rebuilt table registers each
        // listener once.
        for (int start = 0; start < 2; ++start) {
            capitest::TempDir dir;
            ASSERT_EQ(capitest::startCapi(dir, {"mpx2,tpx3", "", false}), 0);
            EXPECT_EQ(zvcGetDevicesCount(), 2);
        }
        // Callers that hold an index must still reach the same device after a start on a running
        // core.
        EXPECT_EQ(capitest::indexOfAnswer(ZV_DEVTYPE_MPX2), mpx2);
        uint16_t dac = 0;
        EXPECT_EQ(zvcGetDAC(static_cast<uint32_t>(mpx2), 0, 1, &dac), 0);
        EXPECT_EQ(dac, 55);
        framesSeen = 0;
        ASSERT_EQ(zvcMeasureMultipleFramesWithCallback(static_cast<uint32_t>(mpx2), 3, 0.001, 0, countFrames, 5), 0)
            << lastError();
        EXPECT_EQ(framesSeen.load(), 3);

        // After an exit the core starts anew.
        EXPECT_EQ(zvcExit(), 0);
        capitest::TempDir dir;
        // One device is asked for this time. A count of 1 shows that the device list was made
        // anew, whereas the starts without an exit kept the running core's 2.
        ASSERT_EQ(capitest::startCapi(dir, {"mpx2", "", false}), 0);
        EXPECT_EQ(zvcGetDevicesCount(), 1);
    });
}

// The fourth setup field turns the call log on. The line is written whether the call succeeds or
// not, so refused calls and null arguments are logged too, which is when the log is needed most.
TEST(CapiFrame, CallLogLinesNameTheFunctionAndItsArguments)
{
    inChild({"mpx2,tpx3", "", false, true}, [] {
        const int m = capitest::indexOfAnswer(ZV_DEVTYPE_MPX2);
        const int t = capitest::indexOfAnswer(ZV_DEVTYPE_TPX3);
        ASSERT_GE(m, 0);
        ASSERT_GE(t, 0);
        const uint32_t mpx2 = static_cast<uint32_t>(m);
        const uint32_t tpx3 = static_cast<uint32_t>(t);
        // Builds the expected text with printf rules: a double has six decimals, so 12.5 becomes
        // 12.500000, a bool is 0 or 1 and a null pointer is 0. Texts longer than 255 characters
        // would be cut.
        auto line = [](const char* format, auto... args) {
            char text[256];
            std::snprintf(text, sizeof text, format, args...);
            return std::string(text);
        };
        double value = 0;
        // Each call with the text its line must hold; pointers stand as numbers, so the lines
        // with a pointer are matched up to it.
        struct Logged {
            std::function<void()> call;
            std::string text;
        };
        // The expected texts are built here, before any call is made. The calls wait in lambdas
        // that use value and the indices by reference, so they have to run inside this scope.
        const std::vector<Logged> cases = {
            {[&] { zvcSetBias(mpx2, 12.5); }, line("zvcSetBias(deviceIndex=%u, bias=12.500000)", mpx2)},
            {[&] { zvcGetBias(mpx2, &value); }, line("zvcGetBias(deviceIndex=%u, bias=", mpx2)},
            {[&] { zvcGetTimepixClock(mpx2, nullptr); }, line("zvcGetTimepixClock(deviceIndex=%u, clock=0)", mpx2)},
            {[&] { zvcSetTimepixClock(mpx2, 10); }, line("zvcSetTimepixClock(deviceIndex=%u, clock=10.000000)", mpx2)},
            {[&] { zvcSetTimepixCalibrationEnabled(mpx2, true); },
             line("zvcSetTimepixCalibrationEnabled(deviceIndex=%u, enabled=1)", mpx2)},
            {[&] { zvcIsTimepix3CalibrationEnabled(tpx3); },
             line("zvcIsTimepix3CalibrationEnabled(deviceIndex=%u)", tpx3)},
            {[&] { zvcSetTimepix3Mode(tpx3, 0); }, line("zvcSetTimepix3Mode(deviceIndex=%u, mode=0)", tpx3)},
            // Refused for the device's kind, after its line.
            {[&] { zvcSetMedipix3GainMode(mpx2, 3); }, line("zvcSetMedipix3GainMode(deviceIndex=%u, gain=3)", mpx2)},
            {[&] { zvcSetTimepix2AnalogueMaskingMode(mpx2, false); },
             line("zvcSetTimepix2AnalogueMaskingMode(deviceIndex=%u, mode=0)", mpx2)},
            {[&] { zvcLoadFactoryConfig(mpx2); }, line("zvcLoadFactoryConfig(deviceIndex=%u)", mpx2)},
            {[&] { zvcLoadDeviceConfiguration(mpx2, "none.xml"); },
             line("zvcLoadDeviceConfiguration(deviceIndex=%u, filePath=none.xml)", mpx2)},
            {[&] { zvcGetDeviceParameter(mpx2, "NoSuch"); },
             line("zvcGetDeviceParameter(deviceIndex=%u, parameterName=NoSuch)", mpx2)},
            {[&] { zvcSetDeviceParameter(mpx2, "NoSuch", -3); },
             line("zvcSetDeviceParameter(deviceIndex=%u, parameterName=NoSuch, parameterValue=-3)", mpx2)},
            {[&] { zvcSetDeviceParameterDouble(mpx2, "NoSuch", 1.5); },
             line("zvcSetDeviceParameterDouble(deviceIndex=%u, parameterName=NoSuch, parameterValue=1.500000)", mpx2)},
            {[&] { zvcSetDeviceParameterString(mpx2, "NoSuch", "abc"); },
             line("zvcSetDeviceParameterString(deviceIndex=%u, parameterName=NoSuch, parameterValue=abc)", mpx2)},
            {[&] { zvcGetDeviceParameterDouble(mpx2, "NoSuch", nullptr); },
             line("zvcGetDeviceParameterDouble(deviceIndex=%u, parameterName=NoSuch, parameterValue=0)", mpx2)},
            {[&] { zvcMeasureSingleFrame(mpx2, 0.001, nullptr, nullptr, 0); },
             line("zvcMeasureSingleFrame(deviceIndex=%u, frameTime=0.001000, frameData=0, size=0, trgStg=0)", mpx2)},
            {[&] { zvcMeasureSingleFrameTpx3(tpx3, 0.001, nullptr, nullptr, nullptr, 0); },
             line("zvcMeasureSingleFrameTpx3(deviceIndex=%u, frameTime=0.001000, frameToaITot=0, frameTotEvent=0, "
                  "size=0, trgStg=0)",
                  tpx3)},
            {[&] { zvcGetMeasuredFrameCount(mpx2); }, line("zvcGetMeasuredFrameCount(deviceIndex=%u)", mpx2)},
            {[&] { zvcAbortMeasurement(mpx2); }, line("zvcAbortMeasurement(deviceIndex=%u)", mpx2)},
            {[&] { zvcDoSoftwareTrigger(mpx2); }, line("zvcDoSoftwareTrigger(deviceIndex=%u)", mpx2)},
            {[&] { zvcSetThreshold(mpx2, 0, 5); },
             line("zvcSetThreshold(deviceIndex=%u, thresholdIndex=0, threshold=5.000000)", mpx2)},
            {[&] { zvcGetPixelMaskMatrix(mpx2, nullptr, 7); },
             line("zvcGetPixelMaskMatrix(deviceIndex=%u, maskMatrix=0, size=7)", mpx2)},
            {[&] { zvcSetPixelMatrix(mpx2, nullptr, 3); },
             line("zvcSetPixelMatrix(deviceIndex=%u, pixCfgData=0, byteSize=3)", mpx2)},
            {[&] { zvcGetDeviceBadPixelMatrix(mpx2, nullptr, 7); },
             line("zvcGetDeviceBadPixelMatrix(deviceIndex=%u, badPixelMatrix=0, size=7)", mpx2)},
        };
        // Results are ignored on purpose of the check: many of these calls are refused, and what
        // counts is their line in the log.
        for (const Logged& c : cases)
            c.call();
        // The core is shut down before its log is read, so that lines still held back by the
        // writer are in the file. The path is relative to the child's working directory.
        ASSERT_EQ(zvcExit(), 0);
        std::ifstream in("logs/log.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(log.empty());
        // Each text is searched for anywhere in the log, so whatever else stands on the line, and
        // the order of the lines, does not matter.
        for (const Logged& c : cases)
            EXPECT_NE(log.find(c.text), std::string::npos) << c.text;
    });
}
