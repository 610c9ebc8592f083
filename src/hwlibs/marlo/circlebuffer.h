// A ring buffer that hands out contiguous blocks only: a writer asks for n free elements in
// one piece (dataToWrite), fills them in place and commits them (dataWritten); a reader asks
// for the next unread elements (dataToRead), uses them in place and marks them read and free
// (dataRead with release). A block never straddles the end: when it does not fit behind the
// written data it goes to the start and the wrap end E marks where the data stop.
//
// Positions in elements: release R (first element still in use), write W, read P, wrap end
// E, length L. Empty: R = W = P = 0, E = L = size. One writer thread and one reader thread
// may use it at once; every operation takes the recursive lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "threads.h"

template <class T>
class CircleBuffer {
public:
    CircleBuffer(size_t size, bool zeroFill) { reinit(size, zeroFill); }
    virtual ~CircleBuffer() = default;
    CircleBuffer(const CircleBuffer&) = delete;
    CircleBuffer& operator=(const CircleBuffer&) = delete;

    // A new size (the array grows only when the size exceeds what it holds), optionally
    // zeroed; empty afterwards.
    void reinit(size_t size, bool zeroFill)
    {
        SyncHold hold(mLock);
        if (size != mSize || !mData) {
            if (size > mCapacity || !mData) {
                mData.reset(new T[std::max<size_t>(size, 1)]);
                mCapacity = size;
            }
            mSize = size;
        }
        if (zeroFill)
            std::fill(mData.get(), mData.get() + mSize, T());
        emptyState();
    }

    void clear()
    {
        SyncHold hold(mLock);
        mWriting = false;
        emptyState();
    }

    // n contiguous free elements, or null (nothing changes then but the writing flag).
    T* dataToWrite(size_t n)
    {
        SyncHold hold(mLock);
        mWriting = true;
        if (mR == 0 && mW == 0) {
            if (mE >= n)
                return mData.get();
        } else if (mR < mW) {
            if (mW + n <= mE)
                return mData.get() + mW;
            if (n < mR) {
                mE = mW;
                return mData.get();
            }
        } else if (mW + n < mR) {
            return mData.get() + mW;
        }
        mWriting = false;
        return nullptr;
    }

    // Commits n elements at the block the last dataToWrite handed out.
    void dataWritten(size_t n)
    {
        SyncHold hold(mLock);
        mWriting = false;
        if (mR == 0 && mW == 0) {
            if (n <= mE)
                mW = n;
        } else if (mW >= mR) {
            if (mW + n <= mE)
                mW += n;
            else if (n < mR)
                mW = n;
        } else if (mW + n < mR) {
            mW += n;
        }
    }

    // Elements written and not yet read.
    size_t readAvailableSize()
    {
        SyncHold hold(mLock);
        if (mW > mP)
            return mW - mP;
        if (mW < mP)
            return mW + mE - mP;
        return 0;
    }

    // The next unread element, with *n cut to the contiguous unread elements there; null
    // and *n = 0 when nothing is unread.
    T* dataToRead(size_t* n)
    {
        SyncHold hold(mLock);
        if (mW == mP) {
            *n = 0;
            return nullptr;
        }
        *n = std::min(*n, mW < mP ? mE - mP : mW - mP);
        return mData.get() + mP;
    }

    // Marks n elements read; with release also frees them for writing.
    void dataRead(size_t n, bool release)
    {
        SyncHold hold(mLock);
        if (mW != mP) {
            if (mW < mP && mP + n == mE)
                mP = 0;
            else
                mP += n;
        }
        if (release)
            releaseReadData(n);
    }

    // Frees n elements from the release position.
    void releaseReadData(size_t n)
    {
        SyncHold hold(mLock);
        const size_t d = mR + n;
        if (mR < mW) {
            mR = d;
            if (d >= mW && (!mWriting || d == mE))
                emptyState();
        } else if (mW < mR) {
            if (n < mE - mR) {
                mR = d;
            } else {
                mR = d - mE;
                mE = mL;
                if (mR >= mW && !mWriting)
                    emptyState();
            }
        }
    }

    size_t size() const { return mSize; }
    const T* data() const { return mData.get(); }
    // Positions, for tests and logs.
    size_t releasePos() { SyncHold hold(mLock); return mR; }
    size_t writePos() { SyncHold hold(mLock); return mW; }
    size_t readPos() { SyncHold hold(mLock); return mP; }
    size_t wrapEnd() { SyncHold hold(mLock); return mE; }

private:
    void emptyState()
    {
        mR = mW = mP = 0;
        mE = mL = mSize;
    }

    std::unique_ptr<T[]> mData;
    size_t mSize = 0;
    size_t mCapacity = 0;
    ThreadSyncObject mLock;
    size_t mR = 0, mW = 0, mP = 0, mE = 0, mL = 0;
    bool mWriting = false;
};
