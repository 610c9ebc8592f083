// The containers in which results cross a library boundary. The caller creates one
// (usually on its stack), passes its address, and the producer fills it only through the
// virtual operations below; so every allocation and release of the container's memory
// happens in the caller's library, whichever library filled it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// One text handed back across a library boundary.
class IString {
public:
    // Replaces the held text by a copy of text (a zero-terminated text, never null).
    virtual void set(const char* text) = 0;
    // The held text; valid until the next set() or the end of the object.
    virtual const char* get() const = 0;
};

class String : public IString {
public:
    String() = default;
    explicit String(const char* text) : mText(text ? text : "") {}
    void set(const char* text) override { mText = text; }
    const char* get() const override { return mText.c_str(); }
    std::string str() const { return mText; }

private:
    std::string mText;
};

// A list of texts handed back across a library boundary. Fillers append; callers pass an
// empty list.
class IStrList {
public:
    virtual uint32_t size() const = 0;
    // The text at index (index < size()); valid until the list changes or ends.
    virtual const char* get(uint32_t index) const = 0;
    virtual void add(const char* text) = 0;
    // Inserts before position: 0 = at the front, size() = at the end.
    virtual void insert(int32_t position, const char* text) = 0;
    // 0, or -1 when index is not below size() (nothing changes).
    virtual int32_t erase(uint32_t index) = 0;
    virtual void clear() = 0;

    std::vector<std::string> vect() const
    {
        std::vector<std::string> result;
        for (uint32_t i = 0; i < size(); ++i)
            result.emplace_back(get(i));
        return result;
    }
};

class StrList : public IStrList {
public:
    StrList() = default;
    uint32_t size() const override { return static_cast<uint32_t>(mItems.size()); }
    const char* get(uint32_t index) const override
    {
        return index < mItems.size() ? mItems[index].c_str() : "";
    }
    void add(const char* text) override { mItems.emplace_back(text); }
    void insert(int32_t position, const char* text) override
    {
        // Positions outside the list clamp to its ends rather than corrupting memory.
        size_t at = position < 0 ? 0 : std::min(static_cast<size_t>(position), mItems.size());
        mItems.insert(mItems.begin() + static_cast<std::ptrdiff_t>(at), std::string(text));
    }
    int32_t erase(uint32_t index) override
    {
        if (index >= mItems.size())
            return -1;
        mItems.erase(mItems.begin() + index);
        return 0;
    }
    void clear() override { mItems.clear(); }
    virtual ~StrList() = default;

private:
    std::vector<std::string> mItems;
};

// A list of interface pointers handed back across a library boundary. The list never owns
// its pointees: what the pointers mean is said by the operation that filled it.
template <typename T>
class IPtrList {
public:
    virtual uint32_t size() const = 0;
    virtual T get(uint32_t index) const = 0;
    virtual void add(T item) = 0;
    virtual void insert(int32_t position, T item) = 0;
    virtual int32_t erase(uint32_t index) = 0;
    virtual void clear() = 0;

    std::vector<T> vect() const
    {
        std::vector<T> result;
        for (uint32_t i = 0; i < size(); ++i)
            result.push_back(get(i));
        return result;
    }
};

template <typename T>
class PtrList : public IPtrList<T> {
public:
    PtrList() = default;
    uint32_t size() const override { return static_cast<uint32_t>(mItems.size()); }
    T get(uint32_t index) const override { return index < mItems.size() ? mItems[index] : T{}; }
    void add(T item) override { mItems.push_back(item); }
    void insert(int32_t position, T item) override
    {
        size_t at = position < 0 ? 0 : std::min(static_cast<size_t>(position), mItems.size());
        mItems.insert(mItems.begin() + static_cast<std::ptrdiff_t>(at), item);
    }
    int32_t erase(uint32_t index) override
    {
        if (index >= mItems.size())
            return -1;
        mItems.erase(mItems.begin() + index);
        return 0;
    }
    void clear() override { mItems.clear(); }
    virtual ~PtrList() = default;

private:
    std::vector<T> mItems;
};

} // namespace zv
