// Typed device parameters by name, DACs, named events, TDI and software trigger, the bias
// source's voltage and the network readout list through the C API, against the simulated
// devices. Parameters of every type are added to a device's list through the core's own
// interfaces, the way a hardware library declares them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capi/capi_internal.h"
#include "capi_child.h"
#include "capi_lookup.h"
#include "simhwlib/simcontrol.h"
#include "simmpx2dev.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"

using capitest::coreDevice;
using capitest::inChild;
using capitest::lastError;
using capitest::Setup;

namespace {

// Drives the C API's device calls and checks each effect from the other side, through the core's
// own objects or the records the simulated hardware keeps. Scenarios that need devices run in a
// child started from this setup, so parameters, masks and callbacks of one test do not reach the
// next. Inside the child a test looks up the core device, acts through a zvc call, then compares
// the return code, the last error text and the state behind it. The network list test needs no
// devices and calls its fill function directly. Two tests hold the device lock in a second thread
// to provoke a refusal.
const Setup kDevices{"mpx2,tpx3,kv", "", true};
// Device indexes follow the order of the list in the setup, counted from 0; the file device comes
// after the three listed ones.
constexpr uint32_t MPX2 = 0;
constexpr uint32_t TPX3 = 1;
constexpr uint32_t KV = 2;
constexpr uint32_t FILEDEV = 3;

// Gives null when the core has no device at the index, so callers assert on the result before they
// add or read parameters.
zv::IParamMgr* paramsOf(uint32_t index)
{
    zv::IDev* dev = coreDevice(index);
    return dev ? dev->parameters() : nullptr;
}

// One parameter of each numeric type, created with the value given.
void addTypedParams(zv::IParamMgr* params)
{
    // The names are the keys the case tables use, so a renamed parameter breaks its rows there.
    // The values are picked to expose conversions: u16 and u32 sit at their maximum, and the
    // negative ones show whether the sign survives.
    params->createChar("c", "", -3, nullptr, 0, 0);
    params->createByte("b", "", 250, nullptr, 0, 0);
    params->createI16("i16", "", -300, nullptr, 0, 0);
    params->createU16("u16", "", 65535, nullptr, 0, 0);
    params->createI32("i32", "", -70000, nullptr, 0, 0);
    params->createU32("u32", "", 0xffffffffu, nullptr, 0, 0);
    params->createI64("i64", "", -5, nullptr, 0, 0);
    // 4294967301, one step of 2^32 plus 5: an integer read that keeps the low 32 bits gives 5,
    // while a read as double gives the whole value.
    params->createU64("u64", "", (1ull << 32) + 5, nullptr, 0, 0);
    params->createFloat("f", "", 7.9f, nullptr, 0, 0);
    // 2.9 and -2.9 tell truncation from rounding: toward zero they give 2 and -2, rounded they
    // would give 3 and -3. 1e12 lies beyond the int range, to show saturation.
    params->createDouble("d", "", 2.9, nullptr, 0, 0);
    params->createDouble("dneg", "", -2.9, nullptr, 0, 0);
    params->createDouble("dbig", "", 1e12, nullptr, 0, 0);
    params->createDouble("dnan", "", std::nan(""), nullptr, 0, 0);
    params->createBOOL("bool", "", 1, nullptr, 0, 0);
}

// Records what event callbacks receive; any thread.
struct Received {
    // Guards calls, which a callback may extend while the test thread asks for the count.
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> calls;
    std::atomic<int> refreshResult{1};
    static Received& get()
    {
        // Built on first use; the language makes the initialisation of a local static safe when
        // several threads arrive together.
        static Received received;
        return received;
    }
    static void callback(int64_t value, int64_t user)
    {
        std::lock_guard<std::mutex> hold(get().lock);
        get().calls.emplace_back(value, user);
    }
    // Takes the lock itself, so it must not be called by code that already holds it: the mutex is
    // not recursive.
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls.size();
    }
};

} // namespace

TEST(CapiParams, NumericParametersConvertLikeC)
{
    inChild(kDevices, [] {
        zv::IParamMgr* params = paramsOf(MPX2);
        ASSERT_NE(params, nullptr);
        addTypedParams(params);
        struct Case {
            const char* name;
            int asInt;
            double asDouble;
        };
        // Expected results of both readers for the same stored value. For u32, 4294967295 has all
        // 32 bits set and reads as -1 through the integer call but keeps its value as a double.
        // The float row uses double(7.9f), since 7.9f widened is not equal to the double 7.9. Gain
        // belongs to the device and was not added here. The NaN parameter has no row because NaN
        // compares unequal even to itself.
        const Case cases[] = {
            {"c", -3, -3.0},          {"b", 250, 250.0},
            {"i16", -300, -300.0},    {"u16", 65535, 65535.0},
            {"i32", -70000, -70000.0}, {"u32", -1, 4294967295.0},
            {"i64", -5, -5.0},        {"u64", 5, 4294967301.0},
            {"f", 7, double(7.9f)},   {"d", 2, 2.9},
            {"dneg", -2, -2.9},       {"dbig", INT_MAX, 1e12},
            {"bool", 1, 1.0},         {"Gain", 3, 3.0},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(zvcGetDeviceParameter(MPX2, c.name), c.asInt) << c.name;
            // A start value that no row expects, so a call that reports success without writing
            // its output is noticed.
            double value = -99;
            EXPECT_EQ(zvcGetDeviceParameterDouble(MPX2, c.name, &value), 0) << c.name;
            EXPECT_EQ(value, c.asDouble) << c.name;
        }
        // A NaN read as an integer gives 0.
        EXPECT_EQ(zvcGetDeviceParameter(MPX2, "dnan"), 0);
    });
}

TEST(CapiParams, SettersNarrowAndSaturate)
{
    inChild(kDevices, [] {
        zv::IParamMgr* params = paramsOf(MPX2);
        ASSERT_NE(params, nullptr);
        addTypedParams(params);
        // The signed 32-bit setter: the low bits for narrow types, sign-extended for 64 bits.
        struct IntCase {
            const char* name;
            int32_t value;
            std::function<bool(zv::IParam*)> holds;
        };
        // Worked values: 300 - 256 = 44 for the char, 70000 - 65536 = 4464 for the 16-bit integer,
        // and -1 becomes 255 or 65535 in the unsigned narrow types. For 64 bits the sign is
        // extended first, so -1 fills u64 with ones. 16777217 is 2^24 + 1, which a float cannot
        // hold, and it becomes 16777216.
        const IntCase ints[] = {
            {"b", -1, [](zv::IParam* p) { return p->getByte() == 255; }},
            {"c", 300, [](zv::IParam* p) { return p->getChar() == 44; }},
            {"i16", 70000, [](zv::IParam* p) { return p->getI16() == 4464; }},
            {"u16", -1, [](zv::IParam* p) { return p->getU16() == 65535; }},
            {"u32", -2, [](zv::IParam* p) { return p->getU32() == 0xfffffffeu; }},
            {"u64", -1, [](zv::IParam* p) { return p->getU64() == UINT64_MAX; }},
            {"i64", INT_MIN, [](zv::IParam* p) { return p->getI64() == INT_MIN; }},
            {"f", 16777217, [](zv::IParam* p) { return p->getFloat() == 16777216.0f; }},
            {"bool", -1, [](zv::IParam* p) { return p->getBOOL(); }},
            {"bool", 0, [](zv::IParam* p) { return !p->getBOOL(); }},
        };
        for (const IntCase& c : ints) {
            EXPECT_EQ(zvcSetDeviceParameter(MPX2, c.name, c.value), 0) << c.name << " " << c.value;
            // Reads the stored value with the parameter's own typed getter instead of the C API,
            // so a setter and a getter that err in the same way cannot hide each other.
            EXPECT_TRUE(c.holds(params->get(c.name))) << c.name << " " << c.value;
        }

        // Through double: truncated toward zero, saturated at the type's limits, NaN as 0.
        const double nan = std::nan("");
        struct DoubleCase {
            const char* name;
            double value;
            std::function<bool(zv::IParam*)> holds;
        };
        // Rows run in order on the same parameters: the NaN row finds INT_MIN left by the row
        // before, so its 0 must have been written. The u32 row wraps instead of stopping at the
        // limit: 5000000000 - 4294967296 = 705032704. For the byte, 511.9 becomes 511, whose low
        // eight bits are 255. 9007199254740993 is 2^53 + 1, which the double literal already
        // rounds to 2^53. The bool is tested against zero before any truncation, so 0.5 counts as
        // true.
        const DoubleCase doubles[] = {
            {"i32", 3.7, [](zv::IParam* p) { return p->getI32() == 3; }},
            {"i32", -3.7, [](zv::IParam* p) { return p->getI32() == -3; }},
            {"i32", 1e20, [](zv::IParam* p) { return p->getI32() == INT_MAX; }},
            {"i32", -1e20, [](zv::IParam* p) { return p->getI32() == INT_MIN; }},
            {"i32", nan, [](zv::IParam* p) { return p->getI32() == 0; }},
            {"b", 511.9, [](zv::IParam* p) { return p->getByte() == 255; }},
            {"u32", 5e9, [](zv::IParam* p) { return p->getU32() == 705032704u; }},
            {"i64", 1e30, [](zv::IParam* p) { return p->getI64() == INT64_MAX; }},
            {"u64", -1.0, [](zv::IParam* p) { return p->getU64() == 0; }},
            {"u64", 1e30, [](zv::IParam* p) { return p->getU64() == UINT64_MAX; }},
            {"u64", 9007199254740993.0, [](zv::IParam* p) { return p->getU64() == 9007199254740992ull; }},
            {"f", 1e300, [](zv::IParam* p) { return std::isinf(p->getFloat()) && p->getFloat() > 0; }},
            {"d", -0.125, [](zv::IParam* p) { return p->getDouble() == -0.125; }},
            {"bool", 0.5, [](zv::IParam* p) { return p->getBOOL(); }},
        };
        for (const DoubleCase& c : doubles) {
            EXPECT_EQ(zvcSetDeviceParameterDouble(MPX2, c.name, c.value), 0) << c.name << " " << c.value;
            EXPECT_TRUE(c.holds(params->get(c.name))) << c.name << " " << c.value;
        }
    });
}

TEST(CapiParams, StringParametersAndRefusals)
{
    inChild(kDevices, [] {
        char text[16];
        // Filled with a visible character, so the test can tell bytes the call wrote from bytes it
        // left alone.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(zvcGetDeviceParameterString(MPX2, "Label", text, sizeof text), 0);
        EXPECT_STREQ(text, "sim");
        EXPECT_EQ(zvcSetDeviceParameterString(MPX2, "Label", "abcdef"), 0);
        // At most size - 1 characters and a zero; the bytes beyond size stay.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(zvcGetDeviceParameterString(MPX2, "Label", text, 4), 0);
        // Compares five raw bytes, not a C string: with size 4 the value abcdef is cut to abc plus
        // the zero, and the fifth byte must still be x.
        EXPECT_EQ(std::string(text, 5), std::string("abc") + '\0' + 'x');

        struct Case {
            const char* what;
            std::function<int()> call;
            int result;
            const char* error;
        };
        double value = 0;
        // A type mismatch gives -1000, with one text from the string calls and another from the
        // numeric ones; an unknown name gives -3 from getter and setter alike. The entries are
        // callables, so each runs in the loop right before its own error text is read.
        const Case cases[] = {
            {"string of a number", [&] { return zvcGetDeviceParameterString(MPX2, "Gain", text, 4); }, -1000,
             "Uncompatible parameter type"},
            {"set string of a number", [] { return zvcSetDeviceParameterString(MPX2, "Gain", "5"); }, -1000,
             "Uncompatible parameter type"},
            {"number of a string", [] { return zvcGetDeviceParameter(MPX2, "Label"); }, -1000,
             "Unsupported parameter type"},
            {"set number of a string", [] { return zvcSetDeviceParameter(MPX2, "Label", 1); }, -1000,
             "Unsupported parameter type"},
            {"double of a string", [&] { return zvcGetDeviceParameterDouble(MPX2, "Label", &value); }, -1000,
             "Unsupported parameter type"},
            {"set double of a string", [] { return zvcSetDeviceParameterDouble(MPX2, "Label", 1.5); }, -1000,
             "Unsupported parameter type"},
            {"unknown name", [] { return zvcGetDeviceParameter(MPX2, "NoSuch"); }, -3, "Parameter not found"},
            {"unknown name, set", [] { return zvcSetDeviceParameterDouble(MPX2, "NoSuch", 1.0); }, -3,
             "Parameter not found"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.call(), c.result) << c.what;
            EXPECT_EQ(lastError(), c.error) << c.what;
        }
        // The refused string write of 5 to this parameter has left its number as it was.
        EXPECT_EQ(zvcGetDeviceParameter(MPX2, "Gain"), 3);
        // Parameters of a device that is no pixel device are not reachable.
        EXPECT_EQ(zvcGetDeviceParameter(KV, "Gain"), ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(lastError(), "Parameter not found");
    });
}

TEST(CapiParams, DacsReachTheChips)
{
    inChild(kDevices, [] {
        // Reaches the simulated hardware behind the core device; its record of DAC writes shows
        // what arrived at the chips, independent of what the API reads back.
        simhw::ISimDev* sim = simhw::control(coreDevice(MPX2)->privateInterface());
        auto* chips = sim ? dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice()) : nullptr;
        ASSERT_NE(chips, nullptr);
        // Writes are counted from here, because the device may have had some before the test; one
        // zvcSetDAC must then add exactly one.
        size_t writes = chips->dacWrites.size();
        EXPECT_EQ(zvcSetDAC(MPX2, 0, 2, 201), 0) << lastError();
        ASSERT_EQ(chips->dacWrites.size(), writes + 1);
        // Stops the test before index 2 is read from a shorter record.
        ASSERT_GT(chips->dacWrites.back().values.size(), 2u);
        EXPECT_EQ(chips->dacWrites.back().values[2], 201);
        uint16_t value = 0;
        EXPECT_EQ(zvcGetDAC(MPX2, 0, 2, &value), 0);
        EXPECT_EQ(value, 201);

        // Timepix3: the DAC reads back from the set the chips were given.
        EXPECT_EQ(zvcSetDAC(TPX3, 0, 3, 17), 0) << lastError();
        EXPECT_EQ(zvcGetDAC(TPX3, 0, 3, &value), 0);
        EXPECT_EQ(value, 17);

        // The set's own refusals: a DAC index beyond the set, a chip beyond the device; the
        // chip index goes to the set unchanged (0xffffffff is all chips for a write, no chip
        // for a read).
        struct Case {
            const char* what;
            std::function<int()> call;
        };
        // Reads and writes share the code -1005. The special index 0xffffffff appears here for the
        // read; the write with it follows after the loop and must succeed.
        const Case refused[] = {
            {"get dac 99", [&] { return zvcGetDAC(MPX2, 0, 99, &value); }},
            {"get chip 1", [&] { return zvcGetDAC(MPX2, 1, 0, &value); }},
            {"get all chips", [&] { return zvcGetDAC(MPX2, 0xffffffffu, 0, &value); }},
            {"set dac 99", [] { return zvcSetDAC(MPX2, 0, 99, 1); }},
            {"set chip 1", [] { return zvcSetDAC(MPX2, 1, 0, 1); }},
        };
        for (const Case& c : refused) {
            capitest::lastError();
            EXPECT_EQ(c.call(), -1005) << c.what;
            EXPECT_FALSE(lastError().empty()) << c.what;
        }
        // A new value, 202 instead of 201, so that reading it from chip 0 proves the write to all
        // chips included that chip.
        EXPECT_EQ(zvcSetDAC(MPX2, 0xffffffffu, 2, 202), 0) << lastError();
        EXPECT_EQ(zvcGetDAC(MPX2, 0, 2, &value), 0);
        EXPECT_EQ(value, 202);

        // The file device has no DAC set.
        EXPECT_EQ(zvcGetDAC(FILEDEV, 0, 0, &value), ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(lastError(), "The device has no DACs.");
        EXPECT_EQ(zvcSetDAC(FILEDEV, 0, 0, 1), ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(lastError(), "The device has no DACs.");
    });
}

TEST(CapiParams, EventCallbacksUntilUnregistered)
{
    inChild(kDevices, [] {
        auto* mpx = dynamic_cast<zv::IDevMpx*>(coreDevice(MPX2));
        ASSERT_NE(mpx, nullptr);
        EXPECT_EQ(zvcRegisterAcqEvent(MPX2, "AcqFinished", Received::callback, 4242), 0);
        // Asking for 2 must give two callbacks, so the event comes once per frame and not once per
        // call. The assertions stop the test here on failure, because the next lines index into
        // the recorded calls.
        ASSERT_EQ(mpx->doSimpleAcquisition(2, 0.001, 0, nullptr), 0) << mpx->lastError();
        ASSERT_EQ(Received::get().count(), 2u);
        EXPECT_EQ(Received::get().calls[0].second, 4242);
        EXPECT_EQ(Received::get().calls[1].second, 4242);

        // Takes the same event, function and user value as the registration. A further acquisition
        // must then leave the count at 2.
        EXPECT_EQ(zvcUnregisterAcqEvent(MPX2, "AcqFinished", Received::callback, 4242), 0);
        ASSERT_EQ(mpx->doSimpleAcquisition(1, 0.001, 0, nullptr), 0);
        EXPECT_EQ(Received::get().count(), 2u);

        // Refusals of the device: -1000, the last error as it was.
        zvcSetDirectories(nullptr, "");
        // Keeps the text that was last before the refusals; finding it again after both shows that
        // neither replaced it.
        const std::string mark = lastError();
        EXPECT_EQ(zvcRegisterAcqEvent(MPX2, "NoSuchEvent", Received::callback, 1), ZVC_ERR_WRONG_DEVICE);
        // The same registration was already removed above, so a second removal is refused and not
        // ignored.
        EXPECT_EQ(zvcUnregisterAcqEvent(MPX2, "AcqFinished", Received::callback, 4242), ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(lastError(), mark);
    });
}

TEST(CapiParams, TdiAndSoftwareTriggerNeedTheirModes)
{
    inChild(kDevices, [] {
        // The bias source is left out because the test needs the pixel device interface. What each
        // device must answer is taken from its own mode bits, so the test does not fix which
        // device supports what.
        for (uint32_t index : {MPX2, TPX3, FILEDEV}) {
            auto* mpx = dynamic_cast<zv::IDevMpx*>(coreDevice(index));
            ASSERT_NE(mpx, nullptr);
            const uint32_t modes = mpx->supportedAcqModes();
            if (modes & ZV_ACQMODE_TDI) {
                EXPECT_EQ(zvcEnableTDI(index, true), 0) << index;
                // The flag lives in the C API's own record of the device. It must follow a
                // successful call and stay false after a refused one, or later calls would assume
                // a mode the device lacks.
                EXPECT_TRUE(zv::capi::devInfo(mpx).tdiEnabled) << index;
            } else {
                EXPECT_EQ(zvcEnableTDI(index, true), ZVC_ERR_NOT_SUPPORTED) << index;
                EXPECT_EQ(lastError(), "Device does not support TDI mode.");
                EXPECT_FALSE(zv::capi::devInfo(mpx).tdiEnabled) << index;
            }
            if (modes & ZV_ACQMODE_TRG_SWSTART) {
                // Readiness may be either, so the device is asked directly and its answer mapped
                // to 1 or 0 for comparison.
                EXPECT_EQ(zvcIsReadyForSoftwareTrigger(index), mpx->isReadyForSoftwareTrigger(0) ? 1 : 0);
            } else {
                EXPECT_EQ(zvcIsReadyForSoftwareTrigger(index), ZVC_ERR_NOT_SUPPORTED) << index;
                EXPECT_EQ(lastError(), "Device does not support SW triggering.");
                EXPECT_EQ(zvcDoSoftwareTrigger(index), ZVC_ERR_NOT_SUPPORTED) << index;
                EXPECT_EQ(lastError(), "Device does not support SW triggering.");
            }
        }
    });
}

TEST(CapiParams, BiasSourceVoltage)
{
    inChild(kDevices, [] {
        simhw::ISimDev* sim = simhw::control(coreDevice(KV)->privateInterface());
        ASSERT_NE(sim, nullptr);
        ASSERT_NE(sim->kilovoltSetup(), nullptr);
        EXPECT_EQ(zvcSetKilovoltVoltage(KV, 1, 150), 0) << lastError();
        std::vector<std::string> calls = sim->calls();
        ASSERT_FALSE(calls.empty());
        // The simulated device logs its calls as text, with the channel first and then the volts,
        // so swapped arguments would show.
        EXPECT_EQ(calls.back(), "setVoltage 1 150");

        // Makes the next voltage change fail in the simulation. The caller gets the API's own
        // code; the -9 appears in the fallback text, used when the device reports no text.
        sim->kilovoltSetup()->setResult = -9;
        sim->setLastErrorText("interlock open");
        EXPECT_EQ(zvcSetKilovoltVoltage(KV, 0, -100), ZVC_ERR_WRONG_DEVICE);
        // The device's text, or what failed when the device keeps none.
        const std::string deviceText = coreDevice(KV)->lastError();
        EXPECT_EQ(lastError(), deviceText.empty() ? "Setting channel 0 to -100 V failed (-9)" : deviceText);
    });
}

TEST(CapiParams, NetworkListCopiesWhatFits)
{
    using zv::capi::NetReadout;
    // The first entry takes the longest dotted address and a name of 16 characters, to test the
    // fields at their full length; the second is short.
    const std::vector<NetReadout> found = {
        {"192.168.100.200", "ABCDEFGHIJKLMNOP", 0x123456},
        {"10.0.0.7", "GUID2", 7},
    };
    struct Case {
        uint32_t capacity;
        int result;
        uint32_t written;
    };
    // The count goes in as the capacity and comes out as the number found. With room for 1 of 2
    // entries the call writes one, returns -11 and sets the count to 2, so a caller learns how
    // large an array to bring. Room for 5 succeeds and writes 2.
    const Case cases[] = {{0, -11, 0}, {1, -11, 1}, {2, 0, 2}, {5, 0, 2}};
    for (const Case& c : cases) {
        // Six entries, so the one after the last written exists in every case, even with capacity
        // 5.
        std::vector<ZvcNetDevInfo> devices(6);
        std::memset(devices.data(), 0x55, devices.size() * sizeof(ZvcNetDevInfo));
        uint32_t count = c.capacity;
        EXPECT_EQ(zv::capi::fillNetDevInfos(found, devices.data(), &count), c.result) << c.capacity;
        EXPECT_EQ(count, 2u) << c.capacity;
        for (uint32_t i = 0; i < c.written; ++i) {
            // A full dotted address fills the 15 bytes without a zero.
            EXPECT_EQ(std::string(devices[i].address, strnlen(devices[i].address, 15)), found[i].address);
            EXPECT_STREQ(devices[i].name, found[i].name.c_str());
            EXPECT_EQ(devices[i].serial, found[i].serial);
        }
        // Four untouched fill bytes of 0x55 read as 0x55555555; another value means the function
        // wrote past the entries it was allowed.
        EXPECT_EQ(devices[c.written].serial, 0x55555555u) << "entry beyond the capacity written";
    }
    // Nothing to write: no array needed.
    uint32_t count = 0;
    EXPECT_EQ(zv::capi::fillNetDevInfos({}, nullptr, &count), 0);
    EXPECT_EQ(count, 0u);
}

// A DAC write the device refuses (another thread holds it, as a start that never answers
// does) leaves nothing behind: the set still reads the old value, and the next write to the
// chips (of another DAC, once the device is free) carries the old value, not the refused one.
TEST(CapiParams, RefusedDacWriteLeavesTheValueAsItWas)
{
    inChild(kDevices, [] {
        simhw::ISimDev* sim = simhw::control(coreDevice(MPX2)->privateInterface());
        auto* chips = sim ? dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice()) : nullptr;
        ASSERT_NE(chips, nullptr);
        auto* mpx = dynamic_cast<zv::IDevMpx*>(coreDevice(MPX2));
        ASSERT_NE(mpx, nullptr);
        // The accepted value that must survive; the write count is taken after it, so any further
        // write during the refusals shows up.
        ASSERT_EQ(zvcSetDAC(MPX2, 0, 2, 120), 0) << lastError();
        const size_t writes = chips->dacWrites.size();
        struct Case {
            const char* what;
            uint32_t chip;
        };
        // Both ways of addressing chips are tried, as each must restore or keep the stored value
        // for itself.
        for (const Case& c : {Case{"one chip", 0}, Case{"all chips", 0xffffffffu}}) {
            SCOPED_TRACE(c.what);
            // 1 means the holder has not answered yet, 0 that it has the lock. Both atomics are
            // shared by reference with the thread, so it must be joined before they go out of
            // scope.
            std::atomic<int> locked{1};
            std::atomic<bool> release{false};
            // The lock is taken and given back by the same thread, which keeps it from the test
            // thread. The wait ends after about 10 seconds (2000 steps of 5 ms) even if the
            // release never comes, so a stuck call cannot hold the device for good.
            std::thread holder([&] {
                locked = mpx->lockDevice();
                for (int i = 0; i < 2000 && !release; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (locked == 0)
                    mpx->unlockDevice(false);
            });
            // Waits up to about 2 seconds for the holder's answer; writing earlier could find the
            // device still free and be accepted.
            for (int i = 0; i < 2000 && locked == 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(locked.load(), 0);
            const int rc = zvcSetDAC(MPX2, c.chip, 2, 77);
            EXPECT_NE(rc, 0);
            uint16_t value = 0;
            EXPECT_EQ(zvcGetDAC(MPX2, 0, 2, &value), 0);
            // Read while the device is still held, so the old value must come from the stored set
            // at once and not after some later repair.
            EXPECT_EQ(value, 120) << "the refused value was kept";
            release = true;
            // After the join the device is free again, which the next round and the write after
            // the loop depend on.
            holder.join();
            EXPECT_EQ(chips->dacWrites.size(), writes) << "the refused value reached the chips";
        }
        ASSERT_EQ(zvcSetDAC(MPX2, 0, 3, 5), 0) << lastError();
        ASSERT_GT(chips->dacWrites.size(), writes);
        // A write of DAC 3 sends the other values along. A 77 kept from the refused calls would
        // therefore reach the chips here, even if reading the set had looked right.
        EXPECT_EQ(chips->dacWrites.back().values[2], 120);
        uint16_t value = 0;
        EXPECT_EQ(zvcGetDAC(MPX2, 0, 2, &value), 0);
        EXPECT_EQ(value, 120);
    });
}

// A pixel configuration change the device refuses (another thread holds it, as a start that
// never answers does) leaves the device's own configuration as it was: the records read the
// same, and the next accepted change sends the old values of the refused pixels to the chips.
TEST(CapiParams, RefusedPixelConfigurationChangeLeavesTheConfigurationAsItWas)
{
    inChild(kDevices, [] {
        simhw::ISimDev* sim = simhw::control(coreDevice(MPX2)->privateInterface());
        auto* chips = sim ? dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice()) : nullptr;
        ASSERT_NE(chips, nullptr);
        auto* mpx = dynamic_cast<zv::IDevMpx*>(coreDevice(MPX2));
        ASSERT_NE(mpx, nullptr);
        zv::IMpxPixCfg* own = mpx->pixCfg();
        ASSERT_NE(own, nullptr);
        // Gives pixel 1 a known state (not masked, no test bit, threshold 3), so that the changes
        // below would alter it if they were kept.
        ASSERT_EQ(own->mask(1, false), 0) << lastError();
        ASSERT_EQ(own->setTestBit(1, false), 0) << lastError();
        ASSERT_EQ(own->setThl(1, 3), 0) << lastError();
        // A copy of all raw bytes, not a pointer: the configuration itself is what the refused
        // calls might change.
        const std::vector<unsigned char> before(own->rawConst(), own->rawConst() + own->byteSize());
        const std::vector<unsigned char> matrix(own->size(), 0);
        // The core's setters answer the device's busy code; the C API its own failure code.
        struct Case {
            const char* what;
            std::function<int(zv::IMpxPixCfg*)> change;
            // Rows that leave this out expect the core's busy code; the C API row at the end
            // overrides it with -1000.
            int code = -1024;
        };
        // One pixel, a column, a row, a rectangle and the whole matrix are tried, because each
        // setter has to undo or withhold its change itself.
        const Case cases[] = {
            {"mask one pixel", [](zv::IMpxPixCfg* c) { return c->mask(1, true); }},
            {"mask a column", [](zv::IMpxPixCfg* c) { return c->maskColumn(1, true); }},
            {"mask all", [](zv::IMpxPixCfg* c) { return c->maskAll(true); }},
            {"mask matrix", [&](zv::IMpxPixCfg* c) { return c->setMaskMatrix(matrix.data(), false); }},
            {"test bit", [](zv::IMpxPixCfg* c) { return c->setTestBit(1, true); }},
            {"test bits of a row", [](zv::IMpxPixCfg* c) { return c->setTestBitRow(0, true); }},
            {"threshold", [](zv::IMpxPixCfg* c) { return c->setThl(1, 9); }},
            {"threshold of a rectangle", [](zv::IMpxPixCfg* c) { return c->setThlRect(0, 0, 4, 4, 9); }},
            {"threshold raised in a column", [](zv::IMpxPixCfg* c) { return c->incThlColumn(1, 2, false); }},
            {"C API mask matrix", [&](zv::IMpxPixCfg*) {
                 return zvcSetPixelMaskMatrix(MPX2, matrix.data(), static_cast<uint32_t>(matrix.size()));
             },
             -1000},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::atomic<int> locked{1};
            std::atomic<bool> release{false};
            // Same holding scheme as in the DAC test: this thread owns the lock until the release,
            // or for about 10 seconds at most.
            std::thread holder([&] {
                locked = mpx->lockDevice();
                for (int i = 0; i < 2000 && !release; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (locked == 0)
                    mpx->unlockDevice(false);
            });
            for (int i = 0; i < 2000 && locked == 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(locked.load(), 0);
            EXPECT_EQ(c.change(own), c.code);
            release = true;
            holder.join();
            // Copied after the holder is gone and compared in full, so a leftover in any pixel
            // counts, not just in pixel 1.
            const std::vector<unsigned char> after(own->rawConst(), own->rawConst() + own->byteSize());
            EXPECT_TRUE(after == before) << "the refused change was kept";
        }
        // The next accepted change (another pixel) carries pixel 1 as it was.
        ASSERT_EQ(own->mask(7, false), 0) << lastError();
        // std::equal takes its length from the first range, so the chips' copy must be at least
        // that long.
        ASSERT_GE(chips->pixelCfg.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), chips->pixelCfg.begin()));
    });
}
