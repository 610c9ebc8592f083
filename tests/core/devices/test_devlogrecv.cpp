// A device's log receivers with the core linked in: a receiver runs with none of the
// device's log locks held, its removal waits for a call in flight on another thread, and a
// receiver that removes itself (or another) inside a report does not wait for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devices/devaux.h"
#include "simcommon.h"
#include "zverrors.h"
#include "../testsupport/boundedworker.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 5s;

// A hardware device that answers and does nothing else.
struct StubHwDev final : simhw::SimHwDevBase<zv::IHwDev> {
    std::string name = "Stub";
    int deviceType() override { return ZV_DEVTYPE_AUX; }
    int devInfo(zv::_DevInfo* info) override
    {
        *info = {name.c_str(), 5, 2, 1, 0};
        return 0;
    }
    int closeDevice() override { return 0; }
    zv::IData* lastData() override { return nullptr; }
    const char* deviceName() override { return name.c_str(); }
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
};

using Worker = testsupport::BoundedWorker;

using Held = testsupport::HeldCall;

void heldReceiver(uint32_t, const char*, long user) { reinterpret_cast<Held*>(user)->call(kBound); }

std::atomic<int> gOtherCalls{0};
void countingReceiver(uint32_t, const char*, long) { gOtherCalls.fetch_add(1); }

} // namespace

// While a receiver blocks inside a report, other threads report, read the last error and
// add receivers at once; a removal from another thread returns only once the call has
// ended, and the receiver gets no later report.
TEST(DevLogReceivers, RemovalWaitsForTheCallInFlightAndNothingElseDoes)
{
    StubHwDev hw;
    zv::DevAux dev(&hw);
    Held held;
    const long user = reinterpret_cast<long>(&held);
    ASSERT_EQ(dev.registerLogEvent(&heldReceiver, user), 0);

    Worker reporting([&] { dev.logError(-1, "first %d", 1); });
    ASSERT_EQ(held.entered.get_future().wait_for(kBound), std::future_status::ready);
    {
        Worker other([&] {
            EXPECT_EQ(dev.registerLogEvent(&countingReceiver, 7), 0);
            dev.logError(-1, "second");
            EXPECT_EQ(dev.lastError(), "second");
        });
        EXPECT_TRUE(other.ended(kBound)) << "another report waited for the running receiver";
    }
    std::atomic<bool> removed{false};
    Worker removing([&] {
        EXPECT_EQ(dev.unregisterLogEvent(&heldReceiver, user), 0);
        removed = true;
        EXPECT_TRUE(held.returned.load()) << "the removal returned while the receiver still ran";
    });
    EXPECT_FALSE(removing.ended(100ms));
    EXPECT_FALSE(removed.load());
    held.release.set_value();
    ASSERT_TRUE(removing.ended(kBound));
    ASSERT_TRUE(reporting.ended(kBound));
    EXPECT_TRUE(removed.load());

    const int callsBefore = held.calls.load();
    dev.logError(-1, "third");
    EXPECT_EQ(held.calls.load(), callsBefore);
    EXPECT_FALSE(held.timedOut.load());
    EXPECT_EQ(dev.unregisterLogEvent(&countingReceiver, 7), 0);
    EXPECT_EQ(dev.unregisterLogEvent(&countingReceiver, 7), ZV_ERR_NOT_FOUND);
}

// Removals made inside a report, on the reporting thread: a receiver that removes itself
// does not wait for its own call, and one removed by an earlier receiver of the same report
// is skipped.
namespace {
struct Remover {
    zv::DevAux* dev = nullptr;
    bool removeSelf = false;
    int result = 1;
};
void removingReceiver(uint32_t, const char*, long user)
{
    auto* r = reinterpret_cast<Remover*>(user);
    r->result = r->removeSelf ? r->dev->unregisterLogEvent(&removingReceiver, user)
                              : r->dev->unregisterLogEvent(&countingReceiver, 9);
}
} // namespace

TEST(DevLogReceivers, RemovalsInsideAReportDoNotWaitForThemselves)
{
    for (bool removeSelf : {true, false}) {
        SCOPED_TRACE(removeSelf ? "removes itself" : "removes the next receiver");
        StubHwDev hw;
        zv::DevAux dev(&hw);
        Remover r{&dev, removeSelf};
        const long user = reinterpret_cast<long>(&r);
        gOtherCalls = 0;
        ASSERT_EQ(dev.registerLogEvent(&removingReceiver, user), 0);
        ASSERT_EQ(dev.registerLogEvent(&countingReceiver, 9), 0);
        Worker reporting([&] { dev.logError(-1, "gone"); });
        ASSERT_TRUE(reporting.ended(kBound)) << "a receiver waited for its own report";
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(gOtherCalls.load(), removeSelf ? 1 : 0);
    }
}
