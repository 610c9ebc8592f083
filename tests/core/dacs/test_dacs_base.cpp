// What every DAC set does the same way: range checks with their exact texts, all-chip stores,
// changes deferred while the device is busy, analog read-back, destroy and copies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dacs/mpx2dacs.h"
#include "dacs/mpx3dacs.h"
#include "dacs/tpx2dacs.h"
#include "dacs/tpx3dacs.h"
#include "fakedevice.h"
#include "logcapture.h"

using namespace dacstest;

namespace {

// Copies the values out, count() of them over all chips, chip after chip, so a snapshot keeps its
// contents when the set changes later. With two Medipix3 chips that is 2 * 27 = 54 values; with no
// chips the vector is empty.
std::vector<uint16_t> valuesOf(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

// One call of the change callback, with its arguments in the order they came.
struct CallbackCall {
    unsigned dac;
    int chip;
    int value;
    long user;
};

// The callback is a plain function whose one piece of caller context is a long, so its calls are
// gathered at file level. The vector outlives a test: clear it before counting calls.
std::vector<CallbackCall> callbackCalls;

void recordCallback(unsigned dac, int chip, int value, long user)
{
    callbackCalls.push_back({dac, chip, value, user});
}

// Claims to be a Timepix3 set without being one.
class ImpostorDacs : public zv::IMpxDacs {
public:
    // This is the answer a real Timepix3 set gives, so a target that went by chipType() alone
    // would accept the impostor and then read it as something it is not.
    int chipType() const override { return ZV_CHIPTYPE_TPX3; }
    unsigned count() const override { return 0; }
    unsigned singleChipCount() const override { return 0; }
    int namesList(zv::IStrList*) const override { return 0; }
    int maxValue(unsigned) const override { return 0; }
    int minValue(unsigned) const override { return 0; }
    int dac(unsigned, int) const override { return 0; }
    double analogDac(unsigned, int, unsigned) override { return 0; }
    int setDac(unsigned, int, int) override { return 0; }
    int setDacWhenNotBusy(unsigned, int, int, zv::DacChangedFunc, long) override { return 0; }
    double setDacAndGetAnalog(unsigned, int, int, unsigned) override { return 0; }
    int setExternalDac(int, int, double) override { return 0; }
    int setToDevice() override { return 0; }
    int setDefault() override { return 0; }
    int loadFromFile(const char*) override { return 0; }
    int saveToFile(const char*) override { return 0; }
    int loadFromSettings(const zv::ISettings*) override { return 0; }
    int saveToSettings(zv::ISettings*) override { return 0; }
    int copyFromDacs(const zv::IMpxDacs*) override { return 0; }
    int destroy() override { return 0; }
};

} // namespace

// Each call must return the error code and also report exactly one error to the device, with the
// text to the last character, trailing blanks included.
TEST(DacsBase, RangeChecksAnswerWithExactMessagesAndChangeNothing)
{
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    const std::vector<uint16_t> before = valuesOf(set);

    struct Case {
        std::function<int()> call;
        std::string text;
    };
    zv::IMpxDacs* dacs = set.iface();
    // The limits depend on the DAC: DAC 0 ends at 511 and DAC 8 at 255. The lambdas hold
    // references to the locals above, so they must run inside this test.
    const std::vector<Case> cases = {
        {[&] { return dacs->dac(27, 0); }, "Invalid dac index (27 >= 27)."},
        {[&] { return dacs->dac(0, -1); }, "Invalid chip index (-1, chipCount: 2)"},
        {[&] { return dacs->dac(0, 2); }, "Invalid chip index (2, chipCount: 2)"},
        {[&] { return dacs->setDac(0, 0, 512); }, "Invalid dac value (512 < 0 || > 511) "},
        {[&] { return dacs->setDac(8, 1, -1); }, "Invalid dac value (-1 < 0 || > 255) "},
        {[&] { return dacs->setDac(27, -1, 0); }, "Invalid dac index (27 >= 27)."},
        {[&] { return dacs->setDac(3, -2, 0); }, "Invalid chip index (-2, chipCount: 2)"},
        {[&] { return dacs->maxValue(27); }, "MpxDacs::getMaxValue: Invalid dac index (27 >= 27)."},
        {[&] { return dacs->minValue(30); }, "MpxDacs::MinValue: Invalid dac index (30 >= 27)."},
        {[&] { return dacs->namesList(nullptr); }, "MpxDacs::getNamesList: list cannot be NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Emptied before each call, so that a size of 1 below means this call reported once and
        // not that an earlier report is still there.
        device.errors.clear();
        EXPECT_EQ(c.call(), ZV_ERR_INVALID_ARG);
        // An ASSERT, because errors[0] is read next and does not exist when nothing was reported.
        ASSERT_EQ(device.errors.size(), 1u);
        EXPECT_EQ(device.errors[0].code, ZV_ERR_INVALID_ARG);
        EXPECT_EQ(device.errors[0].text, c.text);
    }
    // Checked once after all the calls: a refused setDac must alter neither the stored values nor
    // send anything.
    EXPECT_EQ(valuesOf(set), before);
    EXPECT_TRUE(device.writes.empty());

    // The limits themselves are accepted.
    EXPECT_EQ(dacs->maxValue(0), 511);
    EXPECT_EQ(dacs->minValue(0), 0);
    // 512 was refused above and 511 passes, so the upper limit is inclusive; 0 does the same for
    // the lower one.
    EXPECT_EQ(dacs->setDac(0, 1, 511), 0);
    EXPECT_EQ(dacs->dac(0, 1), 511);
    EXPECT_EQ(dacs->setDac(0, 1, 0), 0);
    EXPECT_EQ(dacs->dac(0, 1), 0);
}

TEST(DacsBase, AllChipStoreReachesEveryChipAndNoChipsIsHarmless)
{
    FakeMpx3 device(4);
    zv::Mpx3Dacs set(&device, 0);
    // Starts from the defaults, so the comparison also catches a store that touches a DAC other
    // than the one asked for.
    std::vector<uint16_t> expected = valuesOf(set);
    ASSERT_EQ(set.iface()->setDac(ZV_MPX3_IKRUM, ZV_MPXDACS_CHIP_ALL, 77), 0);
    // Values lie chip by chip with 27 per chip, so DAC d of chip 2 is at 2 * 27 + d = 54 + d.
    for (int chip = 0; chip < 4; ++chip)
        expected[chip * 27 + ZV_MPX3_IKRUM] = 77;
    EXPECT_EQ(valuesOf(set), expected);
    // Four chips are changed by one write for chip -1 that carries the whole array, not by four
    // writes.
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0].chip, -1);
    EXPECT_EQ(device.writes[0].values, expected);

    FakeMpx3 empty(0);
    zv::Mpx3Dacs none(&empty, 0);
    EXPECT_EQ(none.iface()->count(), 0u);
    // Per-chip count of a set without chips is still its family's.
    EXPECT_EQ(none.iface()->singleChipCount(), 27u);
    // There is no chip to store to, yet the call for all chips succeeds instead of reporting a bad
    // chip index.
    EXPECT_EQ(none.iface()->setDac(ZV_MPX3_IKRUM, ZV_MPXDACS_CHIP_ALL, 5), 0);
}

// Follows one set through the stages of a deferred change: free, busy, an event that must not
// empty the queue, and the event that does. The order matters, since the counts and values checked
// later build on the earlier stages.
TEST(DacsBase, ChangesWhileBusyWaitForTheDeviceToBeFree)
{
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    zv::IMpxDacs* dacs = set.iface();
    callbackCalls.clear();

    // Free device: at once, callback on the caller's thread.
    ASSERT_EQ(dacs->setDacWhenNotBusy(ZV_MPX3_IKRUM, 0, 10, recordCallback, 7), 0);
    EXPECT_EQ(dacs->dac(ZV_MPX3_IKRUM, 0), 10);
    EXPECT_EQ(device.writes.size(), 1u);
    ASSERT_EQ(callbackCalls.size(), 1u);
    EXPECT_EQ(callbackCalls[0].user, 7);

    // Busy: queued without any check.
    device.busy = true;
    device.writes.clear();
    callbackCalls.clear();
    EXPECT_EQ(dacs->setDacWhenNotBusy(ZV_MPX3_IKRUM, 0, 20, recordCallback, 1), 0);
    // DAC 99 does not exist, but the call still answers 0. The index is checked when the queue is
    // applied, so the caller learns of the error from the device's error report and not from this
    // return value.
    EXPECT_EQ(dacs->setDacWhenNotBusy(99, 0, 5, recordCallback, 2), 0);
    // A null callback is allowed; the change is queued and applied like the others.
    EXPECT_EQ(dacs->setDacWhenNotBusy(ZV_MPX3_SHAPER, 1, 30, nullptr, 3), 0);
    EXPECT_EQ(set.pendingCount(), 3u);
    EXPECT_EQ(dacs->dac(ZV_MPX3_IKRUM, 0), 10);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_TRUE(device.errors.empty());

    // Still busy, or free while another thread holds the device: the queue stays.
    device.fire(ZV_EVENT_BUSY_CHANGED, 1);
    // The event now says free, but the lock cannot be had. The records must stay queued for a
    // later event, otherwise the changes would be lost without a word.
    device.lockHeldElsewhere = true;
    device.fire(ZV_EVENT_BUSY_CHANGED, 0);
    EXPECT_EQ(set.pendingCount(), 3u);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_TRUE(callbackCalls.empty());

    // Free: applied in order, the bad record logged and skipped, one write for all.
    device.lockHeldElsewhere = false;
    device.busy = false;
    device.fire(ZV_EVENT_BUSY_CHANGED, 0);
    EXPECT_EQ(set.pendingCount(), 0u);
    EXPECT_EQ(dacs->dac(ZV_MPX3_IKRUM, 0), 20);
    EXPECT_EQ(dacs->dac(ZV_MPX3_SHAPER, 1), 30);
    ASSERT_EQ(device.errors.size(), 1u);
    EXPECT_EQ(device.errors[0].text, "Invalid dac index (99 >= 27).");
    // Three records give two calls: the one with a null callback has none, while the refused one
    // for DAC 99 is still called back. A callback therefore does not prove that the value was
    // stored.
    ASSERT_EQ(callbackCalls.size(), 2u);
    EXPECT_EQ(callbackCalls[0].dac, unsigned(ZV_MPX3_IKRUM));
    EXPECT_EQ(callbackCalls[0].value, 20);
    EXPECT_EQ(callbackCalls[1].dac, 99u);
    EXPECT_EQ(callbackCalls[1].user, 2);
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0].chip, -1);
    // Counted since the device was made, so neither the direct change at the start nor the attempt
    // while the lock was held elsewhere adds to it. The one lock taken is given back, and not by
    // force.
    EXPECT_EQ(device.locks, 1);
    EXPECT_EQ(device.unlocks, 1);
    EXPECT_FALSE(device.lastUnlockForced);

    // Nothing queued: nothing taken, nothing written.
    device.fire(ZV_EVENT_BUSY_CHANGED, 0);
    EXPECT_EQ(device.locks, 1);
    EXPECT_EQ(device.writes.size(), 1u);

    // A copy belongs to no device.
    zv::Mpx3Dacs copy(nullptr, set, 0);
    logcapture::clear();
    EXPECT_EQ(copy.iface()->setDacWhenNotBusy(ZV_MPX3_IKRUM, 0, 1, nullptr, 0), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(),
              "Calling setDacWhenNotBusy on MpxDacs object not asigned to any device is not supported");
}

TEST(DacsBase, AnalogReadbackAveragesSingleReadings)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    device.readings = {1.0, 2.0, 6.0};
    // Three readings are asked for: (1 + 2 + 6) / 3 = 3.
    EXPECT_DOUBLE_EQ(dacs->analogDac(ZV_TPX3_IBIAS_IKRUM, 0, 3), 3.0);
    ASSERT_EQ(device.analogCalls.size(), 3u);
    for (const AnalogCall& call : device.analogCalls) {
        EXPECT_EQ(call.index, unsigned(ZV_TPX3_IBIAS_IKRUM));
        // Every single reading asks the device to restore, not just the last one.
        EXPECT_TRUE(call.restore);
    }

    device.analogCalls.clear();
    // The second of three readings fails. The result is -1 and not an average of what was read so
    // far, and the third reading is not attempted, hence two calls.
    device.failReadingNumber = 2;
    EXPECT_DOUBLE_EQ(dacs->analogDac(ZV_TPX3_IBIAS_IKRUM, 0, 3), -1.0);
    EXPECT_EQ(device.analogCalls.size(), 2u);

    // No readings would divide by zero.
    device.analogCalls.clear();
    // The return type is double, so error codes come back as numbers in the same channel as
    // readings and callers have to tell them apart.
    EXPECT_DOUBLE_EQ(dacs->analogDac(ZV_TPX3_IBIAS_IKRUM, 0, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid sense count (0)");
    EXPECT_TRUE(device.analogCalls.empty());
    // A Timepix3 chip has 19 DACs, so 19 is the first index past the end; on the next line chip 1
    // is past the end of a one-chip device.
    EXPECT_DOUBLE_EQ(dacs->analogDac(19, 0, 1), ZV_ERR_INVALID_ARG);
    EXPECT_DOUBLE_EQ(dacs->analogDac(0, 1, 1), ZV_ERR_INVALID_ARG);

    logcapture::clear();
    zv::Tpx3Dacs copy(nullptr, set);
    EXPECT_DOUBLE_EQ(copy.iface()->analogDac(0, 0, 1), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(), "Calling analogDac on Tpx3Dacs object with no asigned device is not supported");
    FakeMpx3 mpx3Device(1);
    zv::Mpx3Dacs mpx3(&mpx3Device, 0);
    zv::Mpx3Dacs mpx3Free(nullptr, mpx3, 0);
    // The Timepix3 set names its own class in this message and the Medipix3 set names MpxDacs, so
    // both texts are pinned down.
    EXPECT_DOUBLE_EQ(mpx3Free.iface()->analogDac(0, 0, 1), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(), "Calling analogDac on MpxDacs object with no asigned device is not supported");
}

TEST(DacsBase, OwnSetRefusesDestroyAndCopiesAreReleased)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    EXPECT_EQ(set.iface()->destroy(), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(device.lastError(), "MpxDacs::destroy: Cannot destroy dacs of mpx device. Only copy can be destroyed.");
    // The refused destroy must leave the set fully usable, so a value is stored and read back
    // after it.
    EXPECT_EQ(set.iface()->setDac(ZV_TPX3_IBIAS_IKRUM, 0, 40), 0);
    EXPECT_EQ(set.iface()->dac(ZV_TPX3_IBIAS_IKRUM, 0), 40);

    // Made with new because destroy() releases the object itself. There is no delete here, and the
    // pointer must not be used once destroy() has answered 0.
    zv::IMpxDacs* copy = (new zv::Tpx3Dacs(nullptr, set))->iface();
    EXPECT_EQ(copy->dac(ZV_TPX3_IBIAS_IKRUM, 0), 40);
    EXPECT_EQ(copy->destroy(), 0);
}

TEST(DacsBase, OnlyTheOwnSetListensToTheDevice)
{
    FakeTpx2 device(1);
    {
        zv::Tpx2Dacs set(&device);
        EXPECT_EQ(device.listenerCount(ZV_EVENT_BUSY_CHANGED), 1u);
        // The copy is given the same device and still adds no listener. If it did, one busy event
        // would reach two sets.
        zv::Tpx2Dacs copy(&device, set);
        EXPECT_EQ(device.listenerCount(ZV_EVENT_BUSY_CHANGED), 1u);
    }
    // Both sets are gone by now. A listener left behind would make the device call into a
    // destroyed set at its next event.
    EXPECT_EQ(device.listenerCount(ZV_EVENT_BUSY_CHANGED), 0u);
}

TEST(DacsBase, CopyFromDacsTakesOnlyItsOwnFamily)
{
    FakeTpx3 tpx3Device(1);
    FakeTpx2 tpx2Device(1);
    FakeMpx3 mpx3Device(1);
    FakeMpx2 tpxDevice(1, true);
    zv::Tpx3Dacs tpx3(&tpx3Device);
    zv::Tpx2Dacs tpx2(&tpx2Device);
    zv::Mpx3Dacs mpx3(&mpx3Device, 0);
    zv::Mpx2Dacs tpx(&tpxDevice);
    tpx.setAfterSetDacDelay(0);
    ImpostorDacs impostor;

    struct Case {
        zv::DacsIface* target;
        zv::IMpxDacs* source;
        int chipType;
    };
    // Two kinds of wrong source: real sets of another family, and the impostor, whose chip type is
    // the right one for the Timepix3 target.
    const std::vector<Case> cases = {
        {&tpx3, mpx3.iface(), ZV_CHIPTYPE_MPX3}, {&tpx3, &impostor, ZV_CHIPTYPE_TPX3},
        {&tpx2, tpx3.iface(), ZV_CHIPTYPE_TPX3}, {&mpx3, tpx2.iface(), ZV_CHIPTYPE_TPX2},
        {&tpx, mpx3.iface(), ZV_CHIPTYPE_MPX3},  {&mpx3, &impostor, ZV_CHIPTYPE_TPX3},
    };
    for (const Case& c : cases) {
        const std::vector<uint16_t> before = valuesOf(*c.target);
        logcapture::clear();
        zv::IMpxDacs* target = c.target->iface();
        EXPECT_EQ(target->copyFromDacs(c.source), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(valuesOf(*c.target), before);
        // Runs in each round, so a target collects two errors per case: first the unsupported
        // type, then the null argument.
        EXPECT_EQ(target->copyFromDacs(nullptr), ZV_ERR_INVALID_ARG);
    }
    // The Timepix3 set is the target of the first two cases. Its errors are therefore type 3 from
    // the Medipix3 source, the null argument, type 4 from the impostor, and the null argument
    // again.
    EXPECT_EQ(tpx3Device.errors[0].text, "Unsupported dacs chip type (3)");
    EXPECT_EQ(tpx3Device.errors[1].text, "Argument dacs cannot be NULL");
    EXPECT_EQ(tpx3Device.errors[2].text, "Unsupported dacs chip type (4)");

    // Its own family: values and calibration taken over, nothing written.
    FakeTpx3 otherDevice(1);
    zv::Tpx3Dacs other(&otherDevice);
    other.setThresholdCalibCoeffs(0, 2.0, 3.0);
    ASSERT_EQ(other.iface()->setDac(ZV_TPX3_VFBK, 0, 99), 0);
    // The source has a device of its own, so its setDac wrote there; clearing here leaves the
    // check below to speak for the copy alone.
    tpx3Device.writes.clear();
    EXPECT_EQ(tpx3.iface()->copyFromDacs(other.iface()), 0);
    EXPECT_EQ(tpx3.iface()->dac(ZV_TPX3_VFBK, 0), 99);
    double a = 0, b = 0;
    tpx3.thresholdCalibCoeffs(0, &a, &b);
    EXPECT_EQ(a, 2.0);
    EXPECT_EQ(b, 3.0);
    EXPECT_TRUE(tpx3Device.writes.empty());
}

namespace {

// The own set of each family over its fake device (two chips), with what the device answers
// to writes settable and what it was sent readable.
struct FamilyRig {
    const char* name;
    zv::DacsIface* set;
    std::function<void(int)> answerWrites;
    std::function<size_t()> writeCount;
    // Whether a write since write number `since` (from 0) sent value v for DAC dac of chip 0.
    std::function<bool(size_t since, uint32_t dac, uint16_t v)> sent;
};

// The devices are declared before the sets, so they are built first and destroyed last. The sets
// keep pointers to them and take their listeners off on destruction, so the order must stay.
struct AllFamilies {
    FakeMpx2 mpx2Device{2, true};
    FakeMpx3 mpx3Device{2};
    FakeTpx3 tpx3Device{2};
    FakeTpx2 tpx2Device{2};
    zv::Mpx2Dacs mpx2{&mpx2Device};
    zv::Mpx3Dacs mpx3{&mpx3Device, 0};
    zv::Tpx3Dacs tpx3{&tpx3Device};
    zv::Tpx2Dacs tpx2{&tpx2Device};

    AllFamilies() { mpx2.setAfterSetDacDelay(0); }

    // For families whose writes carry the whole array. Chip 0 comes first in it, so the DAC number
    // is the position; the size check skips writes too short to hold that DAC.
    template <class Device>
    static bool arraySent(const Device& d, size_t since, uint32_t dac, uint16_t v)
    {
        for (size_t i = since; i < d.writes.size(); ++i) {
            if (d.writes[i].values.size() > dac && d.writes[i].values[dac] == v)
                return true;
        }
        return false;
    }
    // For families that write one DAC at a time. It compares chip and value but not the DAC, so it
    // proves something only for a value that no other DAC of chip 0 holds.
    template <class Device>
    static bool perDacSent(const Device& d, size_t since, uint16_t v)
    {
        for (size_t i = since; i < d.writes.size(); ++i) {
            if (d.writes[i].chip == 0 && d.writes[i].value == v)
                return true;
        }
        return false;
    }

    // The functions capture this, so the rigs must not outlive the AllFamilies object they came
    // from.
    std::vector<FamilyRig> rigs()
    {
        return {
            {"Medipix2", &mpx2, [this](int rc) { mpx2Device.writeResult = rc; },
             [this] { return mpx2Device.writes.size(); },
             [this](size_t since, uint32_t dac, uint16_t v) { return arraySent(mpx2Device, since, dac, v); }},
            {"Medipix3", &mpx3, [this](int rc) { mpx3Device.writeResult = rc; },
             [this] { return mpx3Device.writes.size(); },
             [this](size_t since, uint32_t dac, uint16_t v) { return arraySent(mpx3Device, since, dac, v); }},
            {"Timepix3", &tpx3, [this](int rc) { tpx3Device.writeResult = rc; },
             [this] { return tpx3Device.writes.size(); },
             [this](size_t since, uint32_t, uint16_t v) { return perDacSent(tpx3Device, since, v); }},
            {"Timepix2", &tpx2, [this](int rc) { tpx2Device.writeResult = rc; },
             [this] { return tpx2Device.writes.size(); },
             [this](size_t since, uint32_t, uint16_t v) { return perDacSent(tpx2Device, since, v); }},
        };
    }
};

// A DAC of every family that is no part of a threshold, and a value for it that is neither
// its default nor one of the other DACs' defaults of chip 0.
constexpr uint16_t kCopiedValue = 3;
uint32_t plainDac(const FamilyRig& rig)
{
    switch (rig.set->chipType()) {
    case ZV_CHIPTYPE_MPX3:
        return ZV_MPX3_PREAMP;
    case ZV_CHIPTYPE_TPX3:
        return ZV_TPX3_IBIAS_IKRUM;
    case ZV_CHIPTYPE_TPX2:
        return ZV_TPX2_IKRUM;
    // Medipix2 sets end up here and use their DAC 0.
    default:
        return 0;
    }
}

} // namespace

// Copying another set into the device's own one is taken at once, also while the device is
// busy or refuses writes: it answers 0, sends nothing, and the copied values reach the chips
// with the set's next write.
TEST(DacsBase, ACopyIntoTheOwnSetAppliesAtTheNextWrite)
{
    AllFamilies all;
    for (const FamilyRig& rig : all.rigs()) {
        SCOPED_TRACE(rig.name);
        zv::IMpxDacs* own = rig.set->iface();
        ASSERT_EQ(own->setToDevice(), 0);
        const uint32_t dac = plainDac(rig);
        // A copy without a device, so changing it sends nothing. It starts with the own set's
        // values and differs from it in a single DAC.
        zv::IMpxDacs* source = nullptr;
        switch (own->chipType()) {
        case ZV_CHIPTYPE_MPX3:
            source = (new zv::Mpx3Dacs(nullptr, all.mpx3, 0))->iface();
            break;
        case ZV_CHIPTYPE_TPX3:
            source = (new zv::Tpx3Dacs(nullptr, all.tpx3))->iface();
            break;
        case ZV_CHIPTYPE_TPX2:
            source = (new zv::Tpx2Dacs(nullptr, all.tpx2))->iface();
            break;
        default:
            source = (new zv::Mpx2Dacs(nullptr, all.mpx2))->iface();
            break;
        }
        ASSERT_EQ(source->setDac(dac, 0, kCopiedValue), 0);

        // Writes are refused during the copy: if copyFromDacs tried one, its result or the write
        // count would show it.
        rig.answerWrites(ZV_ERR_DEVICE_BUSY);
        const size_t before = rig.writeCount();
        EXPECT_EQ(own->copyFromDacs(source), 0);
        EXPECT_EQ(own->dac(dac, 0), kCopiedValue);
        EXPECT_EQ(rig.writeCount(), before);

        rig.answerWrites(0);
        EXPECT_EQ(own->setToDevice(), 0);
        // Looks only at writes from number `before` on, so the setToDevice at the start cannot
        // satisfy the check.
        EXPECT_TRUE(rig.sent(before, dac, kCopiedValue));
        EXPECT_EQ(source->destroy(), 0);
    }
}

// A threshold or configuration change whose write the device refuses leaves, besides the
// values, what the set keeps with them: the shared threshold offset of all chips, the
// calibration read from a store, and the Medipix3 energy asked for.
TEST(DacsBase, RefusedWritesLeaveOffsetsAndCalibrationAsTheyWere)
{
    AllFamilies all;
    for (const FamilyRig& rig : all.rigs()) {
        SCOPED_TRACE(rig.name);
        ASSERT_EQ(rig.set->iface()->setToDevice(), 0);
        const std::vector<uint16_t> before = valuesOf(*rig.set);
        // Any write is now answered with this code, and setThreshold must hand the same code back
        // to its caller.
        rig.answerWrites(ZV_ERR_ALREADY_LOCKED);
        double relative = 0.0;
        int rc = 0;
        switch (rig.set->chipType()) {
        case ZV_CHIPTYPE_MPX3:
            // Asks all chips for an offset of 5. Had the set kept it despite the refusal, the
            // relative threshold read on the next line would be 5 and not 0.
            rc = all.mpx3.setThreshold(-1, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, 5.0, ZV_THLFLG_RELATIVE);
            relative = all.mpx3.threshold(-1, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, ZV_THLFLG_RELATIVE);
            break;
        case ZV_CHIPTYPE_TPX3:
            rc = all.tpx3.setThreshold(-1, 5.0, ZV_THLFLG_RELATIVE);
            relative = all.tpx3.threshold(-1, ZV_THLFLG_RELATIVE);
            break;
        case ZV_CHIPTYPE_TPX2:
            rc = all.tpx2.setThreshold(-1, 5.0, ZV_THLFLG_RELATIVE);
            relative = all.tpx2.threshold(-1, ZV_THLFLG_RELATIVE);
            break;
        default:
            rc = all.mpx2.setThreshold(-1, 5.0, ZV_THLFLG_RELATIVE);
            relative = all.mpx2.threshold(-1, ZV_THLFLG_RELATIVE);
            break;
        }
        EXPECT_EQ(rc, ZV_ERR_ALREADY_LOCKED);
        EXPECT_EQ(relative, 0.0);
        EXPECT_EQ(valuesOf(*rig.set), before);
        // The devices are used again by the blocks below, which need writes to succeed at first.
        rig.answerWrites(0);
    }

    // Calibration read from a store whose write is refused. The Timepix2 set writes once,
    // after reading everything; the Medipix2 set writes the values and then the whole set
    // again, here refused the second time.
    {
        zv::SettingsMem store("");
        // The store begins as a full save of the set, so the three items changed next are the only
        // differences a load could bring in: two calibration items of chip 0 and a DAC of chip 1.
        ASSERT_EQ(all.tpx2.iface()->saveToSettings(&store), 0);
        store.setDouble(all.tpx2Device.ids[0].c_str(), "ThresholdCalibCoeffA", 2.0);
        store.setDouble(all.tpx2Device.ids[0].c_str(), "ThresholdCoarseStep", 150.0);
        store.setInt(all.tpx2Device.ids[1].c_str(), "Ikrum", 9);
        const std::vector<uint16_t> before = valuesOf(all.tpx2);
        zv::SettingsMem kept("");
        ASSERT_EQ(all.tpx2.iface()->saveToSettings(&kept), 0);
        all.tpx2Device.writeResult = ZV_ERR_DEVICE_BUSY;
        EXPECT_EQ(all.tpx2.iface()->loadFromSettings(&store), ZV_ERR_DEVICE_BUSY);
        zv::SettingsMem after("");
        ASSERT_EQ(all.tpx2.iface()->saveToSettings(&after), 0);
        // The fallback is -1, so an item missing from the save would fail the check and not pass
        // as 0.
        EXPECT_EQ(after.getDouble(all.tpx2Device.ids[0].c_str(), "ThresholdCalibCoeffA", -1), 0.0);
        // The two fallbacks differ on purpose: if the item were missing from both saves, -1
        // against -2 would fail, where equal fallbacks would match.
        EXPECT_EQ(after.getDouble(all.tpx2Device.ids[0].c_str(), "ThresholdCoarseStep", -1),
                  kept.getDouble(all.tpx2Device.ids[0].c_str(), "ThresholdCoarseStep", -2));
        EXPECT_EQ(valuesOf(all.tpx2), before);
        all.tpx2Device.writeResult = 0;
        // The same store loads once writes are accepted, which shows that the refusal, and not the
        // store's contents, kept the coefficient out.
        ASSERT_EQ(all.tpx2.iface()->loadFromSettings(&store), 0);
        double a = 0;
        all.tpx2.thresholdCalibCoeffs(0, false, &a, nullptr, nullptr, nullptr);
        EXPECT_EQ(a, 2.0);
    }
    {
        zv::SettingsMem store("");
        ASSERT_EQ(all.mpx2.iface()->saveToSettings(&store), 0);
        store.setDouble(all.mpx2Device.ids[0].c_str(), "ThresholdCalibCoeffA", 2.0);
        store.setDouble("Settings", "ReleativeTHL", 4.0);
        store.setInt(all.mpx2Device.ids[1].c_str(), "IKrum", 9);
        const std::vector<uint16_t> before = valuesOf(all.mpx2);
        all.mpx2Device.writeResult = ZV_ERR_NOT_OWNER;
        // Lets one more write through and refuses from the one after it. With 3 writes so far the
        // setting is 5: the 4th succeeds and the 5th fails. The values have then already been sent
        // once, and the set must still go back to the old ones.
        all.mpx2Device.answerFromWrite = static_cast<int>(all.mpx2Device.writes.size()) + 2;
        EXPECT_EQ(all.mpx2.iface()->loadFromSettings(&store), ZV_ERR_NOT_OWNER);
        // Starts at -1, so the 0 expected below has to come from the call.
        double a = -1;
        all.mpx2.thresholdCalibCoeffs(0, &a, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(a, 0.0);
        EXPECT_EQ(all.mpx2.threshold(-1, ZV_THLFLG_RELATIVE), 0.0);
        EXPECT_EQ(valuesOf(all.mpx2), before);
    }

    // The energy a Medipix3 threshold of all chips was asked for is saved with the set; a
    // refused one is not.
    {
        double coeffs[4] = {1.0, 0.0, 0.0, 0.0};
        for (int chip = 0; chip < 2; ++chip)
            ASSERT_EQ(all.mpx3.setThresholdCalibCoeffs(chip, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, coeffs, 4), 0);
        // Reads the energy the way a user would find it, by saving the set to a new store. The
        // answer is -1 when the save holds no such item.
        const auto savedEnergy = [&] {
            zv::SettingsMem store("");
            all.mpx3.iface()->saveToSettings(&store);
            return store.getDouble("Thresholds", "Threshold0Kev", -1.0);
        };
        const double energy = savedEnergy();
        all.mpx3Device.writeResult = ZV_ERR_DEVICE_BUSY;
        EXPECT_EQ(all.mpx3.setThreshold(-1, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, 20.0, ZV_THLFLG_ENERGY),
                  ZV_ERR_DEVICE_BUSY);
        // Compared with what was saved before the attempt, whatever that was, so the test does not
        // depend on the initial state.
        EXPECT_EQ(savedEnergy(), energy);
        all.mpx3Device.writeResult = 0;
        ASSERT_EQ(all.mpx3.setThreshold(-1, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, 20.0, ZV_THLFLG_ENERGY), 0);
        // The accepted call does change the saved energy to 20, so the unchanged value after the
        // refusal is a real result and not an item that never moves.
        EXPECT_EQ(savedEnergy(), 20.0);
    }
}
