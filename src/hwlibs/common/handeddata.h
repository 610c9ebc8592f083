// A data object that a device fills on its acquisition thread and hands to the core with
// lastData (a burst's multi-frame, a sparse run's pixels). The device keeps a reference of
// its own for as long as its thread may write into the object, and every run gives the core
// one reference of its own, taken when the object is handed over: the core releases that one
// whenever it likes (a new series, a given-up run), and the object the thread writes into
// stays the device's until the device lets it go.
#pragma once

#include <mutex>

template <class T>
class HandedData {
public:
    HandedData() = default;
    HandedData(const HandedData&) = delete;
    HandedData& operator=(const HandedData&) = delete;
    ~HandedData() { reset(nullptr); }

    // The object, or null. Only the device's acquisition thread replaces it.
    T* get() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return object;
    }
    explicit operator bool() const { return get() != nullptr; }
    T* operator->() const { return get(); }

    // Drops the device's reference and takes over `fresh`, whose one reference becomes the
    // device's. A reference handed to the core stays valid until the core releases it.
    void reset(T* fresh)
    {
        T* old;
        {
            std::lock_guard<std::mutex> hold(lock);
            old = object;
            object = fresh;
            handed = false;
        }
        if (old)
            old->destroy();
    }
    // Someone besides the device still holds the object (the core with data of an earlier
    // run, or anyone it gave a reference to): the device must not clear or resize it.
    bool shared() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return object && object->refCount() > 1;
    }
    // A new run begins: its first hand-over gives the core a reference of its own.
    void newRun()
    {
        std::lock_guard<std::mutex> hold(lock);
        handed = false;
    }
    // For lastData: the object, with the core's reference for this run taken the first time
    // the run hands it over (the core keeps one object for the whole run); null when none.
    T* handOver()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (object && !handed) {
            object->incRefCount();
            handed = true;
        }
        return object;
    }

private:
    mutable std::mutex lock;
    T* object = nullptr;
    bool handed = false;
};
