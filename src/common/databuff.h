// Owned and borrowed arrays: Buffer, a plain member array that keeps its allocation when it
// shrinks; zv::DataBuff, the owning buffer behind zv::IByteBuff; zv::RefDataBuff, the view
// behind zv::IRefByteBuff. Header-only, so every library compiles its own copy and allocates
// and releases its own memory.
//
// None of them checks element indices or reports errors: a failed allocation raises
// std::bad_alloc to the caller. One thread at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "zv/IDataBuff.h"

// An owned array of T with its element count. New elements are never initialised.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    // A copy owns its own array; a shallow copy would release the same array twice.
    Buffer(const Buffer& other) { *this = other; }
    ~Buffer() { delete[] data; }

    Buffer& operator=(const Buffer& other)
    {
        if (this == &other)
            return *this;
        resize(other.size);
        if (other.size)
            std::memcpy(static_cast<void*>(data), static_cast<const void*>(other.data), other.size * sizeof(T));
        return *this;
    }

    // Makes the buffer hold count elements. A count that fits the capacity keeps the
    // allocation and its first elements, unless exactSize asks for exact allocations. A count
    // of 0 gives the allocation back: a buffer its owner has turned off holds no memory.
    void resize(uint64_t count)
    {
        if (count == 0) {
            release();
            return;
        }
        if (count == size)
            return;
        if (capacity < count || exactSize) {
            T* fresh = count ? new T[count] : nullptr;
            delete[] data;
            data = fresh;
            capacity = count;
        }
        size = count;
    }

    // Releases the array: null data, size and capacity 0.
    void release()
    {
        delete[] data;
        data = nullptr;
        size = 0;
        capacity = 0;
    }

    // Takes over an array of count elements allocated with new[] (the old one is released).
    void adopt(T* array, uint64_t count)
    {
        if (array != data)
            delete[] data;
        data = array;
        size = count;
        capacity = count;
        exactSize = false;
    }

    T* data = nullptr;
    uint64_t size = 0;
    uint64_t capacity = 0;
    bool exactSize = false;
};

namespace zv {

// The owning buffer that a caller hands to a producer as zv::IByteBuff or zv::IDataBuff<T>.
template <typename T>
class DataBuff : public IDataBuff<T> {
public:
    DataBuff() = default;
    DataBuff(const DataBuff& other) { assignData(other.mData, other.mCount); }
    DataBuff& operator=(const DataBuff& other)
    {
        if (this != &other)
            assignData(other.mData, other.mCount);
        return *this;
    }

    uint64_t size() const override { return mCount; }
    uint64_t byteSize() const override { return mCount * sizeof(T); }
    unsigned char* dataByte() override { return reinterpret_cast<unsigned char*>(mData); }
    // Rounds up to whole elements: a producer that asks for n bytes writes n bytes, and a
    // rounded-down buffer would be too small for it.
    void resizeByte(uint64_t byteCount) override { resize((byteCount + sizeof(T) - 1) / sizeof(T)); }

    T* data() override { return mData; }
    const T* data() const override { return mData; }
    void resize(uint64_t count) override
    {
        if (count == mCount)
            return;
        T* fresh = count ? new T[count] : nullptr;
        delete[] mData;
        mData = fresh;
        mCount = count;
    }

    virtual ~DataBuff() { delete[] mData; }

    // Empties the buffer and releases its array.
    virtual void clear()
    {
        delete[] mData;
        mData = nullptr;
        mCount = 0;
    }

    // Makes the buffer a copy of count elements at source.
    virtual void assignData(const T* source, uint64_t count)
    {
        if (source == mData && count == mCount)
            return;
        resize(count);
        if (count)
            std::memcpy(static_cast<void*>(mData), static_cast<const void*>(source), count * sizeof(T));
    }

private:
    uint64_t mCount = 0;
    T* mData = nullptr;
};

// A view that a caller hands to a lender as zv::IRefByteBuff or zv::IRefDataBuff<T>.
template <typename T>
class RefDataBuff : public IRefDataBuff<T> {
public:
    RefDataBuff() = default;

    uint64_t size() const override { return mCount; }
    uint64_t byteSize() const override { return mCount * sizeof(T); }
    unsigned char* dataByte() override { return reinterpret_cast<unsigned char*>(mData); }
    void setByte(const unsigned char* data, uint64_t byteCount) override
    {
        mData = reinterpret_cast<T*>(const_cast<unsigned char*>(data));
        mCount = byteCount / sizeof(T);
    }

    T* data() override { return mData; }
    const T* data() const override { return mData; }
    void set(T* data, uint64_t count) override
    {
        mData = data;
        mCount = count;
    }

    // The memory is the lender's.
    virtual ~RefDataBuff() = default;

private:
    uint64_t mCount = 0;
    T* mData = nullptr;
};

} // namespace zv
