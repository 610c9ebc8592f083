// Closing a pixel-device tab while its device logs from another thread: the tab shows the
// device's log while it is open, and nothing reaches it once it goes, also when the device
// refuses to drop the tab's log listener because another thread holds it (as a run does).
// Run under AddressSanitizer and ThreadSanitizer too.
#include <QTextEdit>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "devhelmhost.h"
#include "devviewmpx2.h"
#include "devviewmpx3.h"
#include "msgpanel.h"
#include "ui_msgpanel.h"

using namespace devhelmtest;
using PluginDevhelm::DevViewMpx;

namespace {

// The line each call of the logging loop makes the device log (a refused registration).
constexpr const char* kLine = "Log event func cannot be NULL.";

// Makes the device log from a thread of its own, one line after another, until stopped or a
// bound is reached; with holdDevice it holds the device's busy lock throughout, as a run
// does.
class DeviceLogger
{
public:
    DeviceLogger(zv::IDev* device, bool holdDevice) : mDevice(device), mHold(holdDevice)
    {
        mThread = std::thread([this] { run(); });
        while (!mStarted)
            std::this_thread::yield();
    }
    ~DeviceLogger() { stop(); }

    void stop()
    {
        mQuit = true;
        if (mThread.joinable())
            mThread.join();
    }
    long lines() const { return mLines; }
    bool held() const { return mHeld; }

private:
    void run()
    {
        mHeld = mHold && mDevice->lockDevice() == 0;
        mStarted = true;
        for (long i = 0; i < kMaxLines && !mQuit; ++i) {
            mDevice->registerLogEvent(nullptr, 0);
            ++mLines;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (mHeld)
            mDevice->unlockDevice(false);
    }

    static constexpr long kMaxLines = 200000;
    zv::IDev* mDevice;
    const bool mHold;
    std::thread mThread;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mHeld{false};
    std::atomic<bool> mQuit{false};
    std::atomic<long> mLines{0};
};

struct TabCase {
    const char* name;
    std::function<zv::IDevMpx*()> device;
    std::function<DevViewMpx*(zv::IDevMpx*)> makeTab;
};

template <class Tab>
std::function<DevViewMpx*(zv::IDevMpx*)> tabOf()
{
    return [](zv::IDevMpx* device) { return new Tab(nullptr, core(), device); };
}

} // namespace

TEST(DevViewClose, TabClosedWhileItsDeviceLogsFromAnotherThread)
{
    const TabCase cases[] = {
        {"Medipix3", simDevice, tabOf<PluginDevhelm::DevViewMpx3>()},
        {"Timepix", timepixDevice, tabOf<PluginDevhelm::DevViewMpx2>()},
        {"Timepix3", timepix3Device, tabOf<PluginDevhelm::DevViewTpx3>()},
    };
    for (const TabCase& c : cases) {
        for (bool holdDevice : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (holdDevice ? ", device held" : ", device free"));
            zv::IDevMpx* device = c.device();
            ASSERT_NE(device, nullptr);
            DevViewMpx* tab = c.makeTab(device);
            QTextEdit* log = tab->messagePanel()->ui->txtLog;
            log->clear();
            DeviceLogger logger(device, holdDevice);
            ASSERT_EQ(logger.held(), holdDevice);
            // While the tab is open the device's lines reach its message panel.
            EXPECT_TRUE(waitUntil([&] { return log->toPlainText().contains(kLine); }));

            delete tab;
            // The device goes on logging into the closed tab's former listener.
            const long atClose = logger.lines();
            EXPECT_TRUE(waitUntil([&] { return logger.lines() > atClose + 500; }));
            QCoreApplication::processEvents();
            logger.stop();
        }
    }
    // The device works on with the listeners that closed tabs left behind.
    DevViewMpx* tab = tabOf<PluginDevhelm::DevViewMpx3>()(simDevice());
    QTextEdit* log = tab->messagePanel()->ui->txtLog;
    log->clear();
    {
        DeviceLogger logger(simDevice(), false);
        EXPECT_TRUE(waitUntil([&] { return log->toPlainText().contains(kLine); }));
    }
    delete tab;
}
