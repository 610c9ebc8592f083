// Two-slot queue of frames between one writer (a device's acquisition thread receiving from
// USB) and one reader (the core in readMatrix): the board streams frame n + 1 while the host
// still decodes frame n, and the writer waits only while both slots hold unread frames.
//
// Writer: waitForReadyToWrite, then under `sync` take the head slot when nothing is pending,
// the tail slot when only the head is pending (none when full: the frame is given up), fill
// it and call setDataWritten. Reader: take the head slot's block under `sync`, then
// setDataRead, which swaps the slots and lets the writer go on.
#pragma once

#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

template <class T>
class DoubleBuffer {
public:
    struct Slot {
        T* data = nullptr;
        size_t count = 0;    // elements of the block it holds
        size_t capacity = 0; // elements allocated
    };

    // Both slots hold size elements (zeroed when asked); nothing pending; writing allowed.
    DoubleBuffer(size_t size, bool zeroFill) : mReadyToWrite(true)
    {
        allocate(mHead, size, zeroFill);
        allocate(mTail, size, zeroFill);
        mReadyToWrite.set();
    }
    virtual ~DoubleBuffer()
    {
        delete[] mHead.data;
        delete[] mTail.data;
    }
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;

    // Resizes both slots (reallocating only on a new size; zeroed when asked). The flags stay:
    // devices call it before an acquisition and then setReadyToWrite.
    void reinit(size_t size, bool zeroFill)
    {
        SyncHold hold(sync);
        for (Slot* slot : {&mHead, &mTail}) {
            if (slot->capacity != size) {
                delete[] slot->data;
                slot->data = nullptr;
                allocate(*slot, size, zeroFill);
            } else if (zeroFill && size) {
                memset(static_cast<void*>(slot->data), 0, size * sizeof(T));
            }
            slot->count = std::min(slot->count, size);
        }
    }

    // Writer side, before taking a slot: true at once unless both slots hold unread blocks;
    // otherwise waits (without holding `sync`) in 500 ms steps until the reader takes one.
    // false when abort is given and equals abortValue (checked after each step and once
    // the wait ends).
    bool waitForReadyToWrite(const std::atomic<bool>* abort, bool abortValue)
    {
        {
            SyncHold hold(sync);
            if (!(mPending && mFull))
                return true;
        }
        while (!mReadyToWrite.wait(500)) {
            if (abort && abort->load() == abortValue)
                return false;
        }
        return !(abort && abort->load() == abortValue);
    }

    // Writer side, after filling the chosen slot: the head slot becomes pending, or, when it
    // already was, the tail slot full (and the next write waits for a read).
    void setDataWritten()
    {
        SyncHold hold(sync);
        if (!mPending) {
            mPending = true;
        } else if (!mFull) {
            mFull = true;
            mReadyToWrite.reset();
        }
    }

    // Writer side, after filling the array `data` of the slot it took: the slot that now holds
    // that array (a read in between swaps the slots) gets count, then setDataWritten.
    void setDataWritten(const T* data, size_t count)
    {
        SyncHold hold(sync);
        Slot& slot = mHead.data == data ? mHead : mTail;
        slot.count = std::min(count, slot.capacity);
        setDataWritten();
    }

    // Reader side, after taking the head slot's block: the tail slot (if full) becomes the
    // head. Always lets the writer go on.
    void setDataRead()
    {
        SyncHold hold(sync);
        if (mPending) {
            std::swap(mHead, mTail);
            mPending = mFull;
            mFull = false;
        }
        mReadyToWrite.set();
    }

    // Forgets both blocks and lets the writer go on (a new acquisition).
    void clear()
    {
        SyncHold hold(sync);
        mPending = false;
        mFull = false;
        mHead.count = 0;
        mTail.count = 0;
        mReadyToWrite.set();
    }

    // Lets a waiting writer go on (devices call it after reinit).
    void setReadyToWrite() { mReadyToWrite.set(); }

    // The slot a writer fills now, or null when both hold unread blocks. Call under `sync`,
    // and keep its data pointer and capacity, not the slot: a read swaps the slots' contents.
    Slot* writeSlot()
    {
        if (!mPending)
            return &mHead;
        if (!mFull)
            return &mTail;
        return nullptr;
    }

    // Slots and flags; read and written under `sync`.
    Slot& head() { return mHead; }
    Slot& tail() { return mTail; }
    bool pending() const { return mPending; }
    bool full() const { return mFull; }

    ThreadSyncObject sync;

private:
    static void allocate(Slot& slot, size_t size, bool zeroFill)
    {
        slot.data = size ? (zeroFill ? new T[size]() : new T[size]) : nullptr;
        slot.capacity = size;
        slot.count = 0;
    }

    Slot mHead;
    Slot mTail;
    bool mPending = false;
    bool mFull = false;
    Event mReadyToWrite; // manual reset: set while the writer may write
};
