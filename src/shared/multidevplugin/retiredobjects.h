// Objects of a plug-in that a window let go while threads of theirs still ran (a controller
// whose run waits in a start that does not answer): the window goes at once, the object once
// its threads have ended, freed on the GUI thread. The plug-in owns the list, and its close
// frees what has ended by then (bounded) and leaves the rest to their threads for good, so
// that nothing of the plug-in is freed or unloaded under a thread that still runs (see
// JobThreads for the threads themselves). One per plug-in library. Header-only.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "jobdevicehold.h"

namespace zvwin {

class RetiredObjects
{
public:
    // How often the list is looked at while it holds objects.
    static constexpr int kPollMs = 50;

    RetiredObjects() = default;
    RetiredObjects(const RetiredObjects&) = delete;
    RetiredObjects& operator=(const RetiredObjects&) = delete;
    // Without a close (a program that links the plug-in's code and ends): what is left stays
    // to the process's end.
    ~RetiredObjects()
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (mTimer && app && QThread::currentThread() == app->thread())
            delete mTimer;
    }

    // GUI thread: end() frees the object once idle() says that none of its threads runs any
    // more, at once when none does now.
    void retire(std::function<bool()> idle, std::function<void()> end)
    {
        if (idle()) {
            end();
            return;
        }
        mObjects.push_back({std::move(idle), std::move(end)});
        if (!mTimer) {
            // No parent: the plug-in's close deletes it, never a later end of the application
            // (its slot is the plug-in's code).
            mTimer = new QTimer();
            mTimer->setInterval(kPollMs);
            QObject::connect(mTimer, &QTimer::timeout, [this] { sweep(); });
        }
        mTimer->start();
    }
    // GUI thread: the objects not freed yet.
    size_t count() const { return mObjects.size(); }
    // GUI thread: frees the objects whose threads have ended.
    void sweep()
    {
        std::vector<Entry> ended;
        for (auto it = mObjects.begin(); it != mObjects.end();) {
            if (it->idle()) {
                ended.push_back(std::move(*it));
                it = mObjects.erase(it);
            } else {
                ++it;
            }
        }
        for (Entry& entry : ended)
            entry.end();
        if (mObjects.empty() && mTimer)
            mTimer->stop();
    }
    // The plug-in's close (GUI thread): frees every object whose threads end within boundMs
    // (no events run meanwhile). The objects left then are never freed: their threads, which
    // still run, use them (JobThreads::endAll keeps the library's code for those threads).
    // The number left.
    size_t endAll(int boundMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        for (;;) {
            sweep();
            if (mObjects.empty() || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        delete mTimer;
        mTimer = nullptr;
        const size_t left = mObjects.size();
        if (left) {
            // Made only now: the library then stays loaded, and this list with it.
            if (!mLeft)
                mLeft = new std::vector<Entry>();
            for (Entry& entry : mObjects)
                mLeft->push_back(std::move(entry));
        }
        // Given back: the library may be unloaded from here on.
        std::vector<Entry>().swap(mObjects);
        return left;
    }

private:
    struct Entry {
        std::function<bool()> idle;
        std::function<void()> end;
    };
    std::vector<Entry> mObjects;
    // What endAll left to threads that still run: never freed, not even with this list.
    std::vector<Entry>* mLeft = nullptr;
    QTimer* mTimer = nullptr;
};

// The plug-in's close ends its retired objects and joins its threads, within one bound; true
// when nothing of either is left (else the library stays loaded, see JobThreads::endAll).
inline bool endPluginJobs(RetiredObjects& objects, JobThreads& threads, int boundMs, const void* anchor)
{
    const auto start = std::chrono::steady_clock::now();
    const size_t left = objects.endAll(boundMs);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const int rest = std::max(0, boundMs - static_cast<int>(spent.count()));
    if (left)
        keepLibraryLoaded(anchor);
    return threads.endAll(rest, anchor) && left == 0;
}

} // namespace zvwin
