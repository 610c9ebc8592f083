// What the ladder tests share: N simulated boards (one board model each, with its own reply
// latency and faults) plugged on the chip simulator's bus and listed by the real library,
// a recorder of a ladder's events that takes every frame as the core does, and a switch
// that makes thread creation fail.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brennortest.h"
#include "databuff.h"
#include "ftdisim.h"
#include "hwlib.h"
#include "zv/IHwDev.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"
#include "zv/IHwDev.h"

namespace ladtest {

// Thread creation: the next `failAfter` creations succeed, then `failCount` fail.
inline std::atomic<int> failAfter{0};
inline std::atomic<int> failCount{0};
// Threads created while this is set begin their work this many milliseconds late, as on a
// loaded machine.
inline std::atomic<int> startDelayMs{0};

struct DelayedStart {
    void* (*start)(void*);
    void* arg;
    int delayMs;
};
inline void* startLate(void* handOver)
{
    const DelayedStart d = *static_cast<DelayedStart*>(handOver);
    delete static_cast<DelayedStart*>(handOver);
    std::this_thread::sleep_for(std::chrono::milliseconds(d.delayMs));
    return d.start(d.arg);
}

// One board of a ladder: its serial, its reply latency and how its board model is set up.
template <class Board>
struct BoardModel {
    std::string serial;
    double latencyMs = 0;
    std::function<void(Board&)> setUp;
};

// The boards of one ladder, plugged in model order, and the library that made the ladder.
template <class Board>
struct Boards {
    brennortest::Core core;
    std::vector<std::shared_ptr<Board>> boards;
    std::vector<std::shared_ptr<ftdisim::Chip>> chips;
    std::vector<std::string> descriptions;
    HwBrennor::HwLib lib;

    // code: the device code of the descriptions ("TLWA", "M3WA"); the descriptions carry
    // "LAD", which the settings name as the ladder's text.
    Boards(const std::vector<BoardModel<Board>>& models, const std::string& code, const std::string& ini)
    {
        core.writeIni("[Settings]\nDeviceCount=1\nDevice0=LAD\n" + ini);
        for (const BoardModel<Board>& model : models) {
            auto board = std::make_shared<Board>();
            {
                std::lock_guard<std::recursive_mutex> hold(board->lock());
                if (model.setUp)
                    model.setUp(*board);
            }
            const std::string description = "Brennor Brennor " + code + " LAD: " + model.serial + " A";
            auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
            chip->setHandler(board);
            setLatency(chip, model.latencyMs);
            ftdisim::plug(chip);
            boards.push_back(board);
            chips.push_back(chip);
            descriptions.push_back(description);
        }
    }
    ~Boards()
    {
        lib.close();
        for (auto& chip : chips)
            ftdisim::unplug(chip);
    }
    static void setLatency(const std::shared_ptr<ftdisim::Chip>& chip, double ms)
    {
        ftdisim::Faults f = chip->faults();
        f.replyDelayMs = ms;
        chip->setFaults(f);
    }
    // Opens the library; its devices.
    std::vector<zv::IHwDev*> open()
    {
        lib.open(&core);
        zv::PtrList<zv::IHwDev*> list;
        lib.deviceList(&list);
        return list.vect();
    }
    std::string libLog() const { return core.read("brennor.log"); }
};

// The core's side of a ladder's events: records them, takes every frame (lastData) unless
// told not to, and signals the closing event.
struct Recorder {
    zv::IHwDev* dev = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, long>> events;
    std::vector<std::vector<uint8_t>> frames;
    bool takeFrames = true;
    // Instead of lastData, when set (for frame events).
    std::function<void(long)> onFrame;

    static void func(uint32_t code, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (code == ZV_HWEVT_DATA_READY) {
            if (r->onFrame) {
                r->onFrame(value);
            } else if (r->takeFrames) {
                zv::IData* data = r->dev->lastData();
                std::vector<uint8_t> bytes;
                if (auto* frame = dynamic_cast<zv::IMpxFrame*>(data)) {
                    zv::RefDataBuff<uint8_t> view;
                    frame->data(&view);
                    bytes.assign(view.dataByte(), view.dataByte() + view.byteSize());
                }
                if (data)
                    data->destroy();
                std::lock_guard<std::mutex> hold(r->mutex);
                r->frames.push_back(std::move(bytes));
            }
        }
        std::lock_guard<std::mutex> hold(r->mutex);
        r->events.emplace_back(code, value);
        r->changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(mutex);
        events.clear();
        frames.clear();
        takeFrames = true;
        onFrame = nullptr;
    }
    static bool closing(uint32_t code)
    {
        return code == ZV_HWEVT_ACQ_FINISHED || code == ZV_HWEVT_ACQ_FAILED || code == ZV_HWEVT_ACQ_ABORTED;
    }
    // The closing events, once one came and a moment passed for any second one (empty when
    // none came within the time).
    std::vector<uint32_t> waitEnd(double seconds = 30)
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
            for (auto& e : events)
                if (closing(e.first))
                    return true;
            return false;
        });
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hold.lock();
        std::vector<uint32_t> out;
        for (auto& e : events)
            if (closing(e.first))
                out.push_back(e.first);
        return out;
    }
    bool waitFor(uint32_t code, double seconds = 20)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
            for (auto& e : events)
                if (e.first == code)
                    return true;
            return false;
        });
    }
    // Events other than busy changes.
    std::vector<std::pair<uint32_t, long>> codes()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::pair<uint32_t, long>> out;
        for (auto& e : events)
            if (e.first != ZV_HWEVT_BUSY_CHANGED)
                out.push_back(e);
        return out;
    }
    std::vector<long> busy()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<long> out;
        for (auto& e : events)
            if (e.first == ZV_HWEVT_BUSY_CHANGED)
                out.push_back(e.second);
        return out;
    }
};

// Two series the core does not serve as it should: one in which every frame is read into a
// buffer one value short (refused with 1, the series released all the same), and one whose
// frames are never taken, stopped after its first frame. Both must end, with 2 and 6.
template <class T, class Dev>
void expectSeriesNotHeldByTheCore(Dev& dev, Recorder& rec, size_t values)
{
    rec.reset();
    std::vector<int> results;
    rec.onFrame = [&](long) {
        std::vector<T> small(values - 1);
        results.push_back(dev.readMatrix(small.data(), small.size(), true));
    };
    ASSERT_EQ(dev.startAcquisition(3, 0.01), 0) << dev.lastError();
    EXPECT_EQ(rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED}));
    EXPECT_EQ(results, std::vector<int>({1, 1, 1}));

    rec.reset();
    rec.takeFrames = false;
    ASSERT_EQ(dev.startAcquisition(5, 0.01), 0) << dev.lastError();
    ASSERT_TRUE(rec.waitFor(ZV_HWEVT_DATA_READY));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dev.stopAcquisition(), 0);
    EXPECT_EQ(rec.waitEnd(5), std::vector<uint32_t>({ZV_HWEVT_ACQ_ABORTED}));
    EXPECT_EQ(rec.codes().size(), 2u) << "the first frame and the end";
    EXPECT_FALSE(dev.isBusy());
}

} // namespace ladtest

// Thread creation that fails or begins late on request (see failAfter, failCount and
// startDelayMs); the rest goes to the real function.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (ladtest::failCount > 0) {
        if (ladtest::failAfter > 0)
            --ladtest::failAfter;
        else if (ladtest::failCount-- > 0)
            return EAGAIN;
    }
    if (const int delay = ladtest::startDelayMs; delay > 0) {
        auto* late = new ladtest::DelayedStart{start, arg, delay};
        const int rc = real(thread, attr, &ladtest::startLate, late);
        if (rc != 0)
            delete late;
        return rc;
    }
    return real(thread, attr, start, arg);
}
