// A tests-only hardware library built on the base code alone: one device per chip-device
// base, each with one chip whose frames are filled with the frame number, acquisitions on a
// thread of their own that honour the software-trigger mode and a stop, and a record of
// opening, closing and destroying in the file that ZVBASETEST_RECORD names. The Timepix3
// device reports its data and end through a multi-event dispatcher, the others at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "ahwlib.h"
#include "ampx2dev.h"
#include "ampx3dev.h"
#include "atpx2dev.h"
#include "atpx3dev.h"

#define BASETEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void record(const std::string& line)
{
    const char* path = getenv("ZVBASETEST_RECORD");
    if (!path)
        return;
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

template <class Base>
class TestDev : public Base {
public:
    TestDev(const char* name, zv::IZarvo* core, const std::string& logDir, uint32_t serial)
        : Base(name, core, logDir.c_str(), (logDir + "/" + name + ".ini").c_str()), devName(name)
    {
        this->info.name = devName.c_str();
        this->info.serial = serial;
        this->serialText = std::to_string(serial);
        this->mpxInfo.supportedAcqModes = 0x0F;
    }
    ~TestDev() override
    {
        stopAndWait();
        record("destroy " + devName);
    }

    int initDevice() override
    {
        int rc = Base::initDevice();
        this->chipCount = 1;
        this->chipIds = {devName + "-W0001"};
        this->connected = true;
        this->noChip = false;
        record("initDevice " + devName);
        return rc;
    }
    int closeDevice() override
    {
        stopAndWait();
        record("closeDevice " + devName);
        return Base::closeDevice();
    }
    int startAcquisition(uint32_t count, double time) override
    {
        if (acquiring.exchange(true))
            return this->logError(ZV_ERR_DEVICE_BUSY, "An acquisition is running");
        frames = count;
        frameTime = time;
        abort = false;
        threadAlive = true;
        this->setBusy(true);
        int rc = this->startAcqThread();
        if (rc != 0) {
            threadAlive = false;
            acquiring = false;
        }
        return rc;
    }
    int stopAcquisition() override
    {
        abort = true;
        return 0;
    }

    void acqFunc() override
    {
        beginEvents();
        bool aborted = false;
        for (uint32_t i = 0; i < frames && !aborted; ++i) {
            if (this->swStart && !this->waitForSoftwareTrigger(&abort)) {
                aborted = true;
                break;
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(frameTime);
            while (std::chrono::steady_clock::now() < end && !abort)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (abort) {
                aborted = true;
                break;
            }
            {
                std::lock_guard<std::mutex> hold(pendingLock);
                pending.push_back(i + 1);
            }
            raise(ZV_HWEVT_DATA_READY, i);
        }
        raise(aborted ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0);
        endEvents();
        acquiring = false;
        this->setBusy(false);
        threadAlive = false; // the thread's last access to the device
    }

protected:
    // Fills the matrix with the number of the oldest frame not read yet.
    template <typename Pixel>
    int fill(Pixel* pixels, size_t count)
    {
        Pixel value = 0;
        {
            std::lock_guard<std::mutex> hold(pendingLock);
            if (pending.empty())
                return this->logError(ZV_ERR_NO_DATA, "No frame to read");
            value = static_cast<Pixel>(pending.front());
            pending.pop_front();
        }
        for (size_t i = 0; i < count; ++i)
            pixels[i] = value;
        return 0;
    }
    virtual void beginEvents() {}
    virtual void raise(uint32_t event, long value)
    {
        this->raiseDeviceEvent(event, value);
    }
    virtual void endEvents() {}

    void stopAndWait()
    {
        abort = true;
        for (int i = 0; i < 5000 && threadAlive; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string devName;
    std::atomic<bool> abort{false};
    // A run was started and has not reported busy off yet; the thread has not ended yet.
    std::atomic<bool> acquiring{false};
    std::atomic<bool> threadAlive{false};
    uint32_t frames = 0;
    double frameTime = 0;
    std::mutex pendingLock;
    std::deque<uint64_t> pending;
};

class TestMpx2 final : public TestDev<AMpx2Dev> {
public:
    using TestDev::TestDev;
    int readMatrix(uint16_t* pixels, size_t count, bool) override { return fill(pixels, count); }
};

class TestMpx3 final : public TestDev<AMpx3Dev> {
public:
    using TestDev::TestDev;
    using AMpx3Dev::readMatrix;
    int readMatrix(uint32_t* pixels, size_t count, uint8_t, bool) override { return fill(pixels, count); }
};

class TestTpx2 final : public TestDev<ATpx2Dev> {
public:
    using TestDev::TestDev;
    int initDevice() override
    {
        int rc = TestDev::initDevice();
        savedDacs.resize(chipCount * kDacsPerChip);
        std::fill(savedDacs.data, savedDacs.data + savedDacs.size, 0);
        return rc;
    }
    int readMatrix(uint32_t* pixels, size_t count, bool) override { return fill(pixels, count); }
    int readPixelCfg(uint8_t* bytes, size_t size) override
    {
        if (size != savedPixCfg.size)
            return logError(ZV_ERR_INVALID_ARG, "Pixel configuration of %zu bytes asked, %llu kept", size,
                            static_cast<unsigned long long>(savedPixCfg.size));
        if (size)
            std::memcpy(bytes, savedPixCfg.data, size);
        return 0;
    }
};

class TestTpx3 final : public TestDev<ATpx3Dev> {
public:
    using TestDev::TestDev;
    // The acquisition thread uses the dispatcher below: it must end before that goes.
    ~TestTpx3() override { stopAndWait(); }
    int readMatrix(uint64_t* pixels, size_t count) override { return fill(pixels, count); }
    // The data events go through a dispatcher of its own, which needs the core's function too.
    void setEventFunc(zv::HwDevEventFunc func, void* user) override
    {
        TestDev::setEventFunc(func, user);
        dataEvents.setCallback(func, user);
    }

protected:
    void beginEvents() override { dataEvents.startThread(); }
    void raise(uint32_t event, long value) override { dataEvents.setEvent(event, value, true); }
    void endEvents() override { dataEvents.stopThreadAndWait(); }

    HwMultiEventDispatcher dataEvents;
};

class BaseTestLib final : public AHwLib {
public:
    int open(zv::IZarvo* zarvo) override
    {
        AHwLib::open(zarvo);
        const std::string logs = zarvo && zarvo->logsDir() ? zarvo->logsDir() : ".";
        record("open");
        // Like a library that finds its boards: each device is opened before it is listed.
        for (zv::IHwDev* device : {static_cast<zv::IHwDev*>(new TestMpx2("BaseMpx2", zarvo, logs, 201)),
                                   static_cast<zv::IHwDev*>(new TestMpx3("BaseMpx3", zarvo, logs, 202)),
                                   static_cast<zv::IHwDev*>(new TestTpx2("BaseTpx2", zarvo, logs, 203)),
                                   static_cast<zv::IHwDev*>(new TestTpx3("BaseTpx3", zarvo, logs, 204))}) {
            if (device->initDevice() == 0)
                devices.push_back(device);
            else
                device->destroy();
        }
        return 0;
    }
    int close() override
    {
        record("close");
        return AHwLib::close();
    }
};

BaseTestLib library;

} // namespace

BASETEST_EXPORT zv::IHwLib* zvGetHwLib()
{
    return &library;
}
