// One reference on a reference-counted data object of the core (a frame, pixel data), held
// for as long as the holder lives: taking a pointer or copying adds a reference, resetting or
// destruction releases it, and adopt() takes over a pointer that already carries the
// holder's reference (what the core's "...RefInc" and "create..." calls hand out).
#pragma once

#include <utility>

namespace zv {

template <typename T>
class RefData
{
public:
    RefData() = default;
    explicit RefData(T* object) { reset(object); }
    RefData(const RefData& other) { reset(other.mObject); }
    RefData(RefData&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
    ~RefData() { release(); }

    RefData& operator=(const RefData& other)
    {
        if (this != &other)
            reset(other.mObject);
        return *this;
    }
    RefData& operator=(RefData&& other) noexcept
    {
        if (this != &other) {
            release();
            mObject = std::exchange(other.mObject, nullptr);
        }
        return *this;
    }

    // Holds object with a reference of its own (null releases only).
    void reset(T* object = nullptr)
    {
        if (object)
            object->incRefCount();
        release();
        mObject = object;
    }
    // Holds object, whose reference the holder takes over.
    void adopt(T* object)
    {
        release();
        mObject = object;
    }
    // Hands the reference to the caller; the holder is empty after.
    T* take() { return std::exchange(mObject, nullptr); }
    // The object with a reference added for the caller, or null.
    T* refInc() const
    {
        if (mObject)
            mObject->incRefCount();
        return mObject;
    }

    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

private:
    void release()
    {
        if (T* old = std::exchange(mObject, nullptr))
            old->decRefCount();
    }

    T* mObject = nullptr;
};

} // namespace zv
