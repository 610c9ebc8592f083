// Typed buffers that cross a library boundary. The caller creates the concrete buffer
// (zv::DataBuff or zv::RefDataBuff from databuff.h, usually on its stack) and hands its
// address to a producer in another library, which sizes and fills it only through these
// virtual operations; so every allocation and release of an owning buffer happens in the
// caller's library. Sizes are element counts except in the operations ending in Byte.
//
// A buffer is used by one thread at a time.
#pragma once

#include <cstdint>

namespace zv {

// An owning, resizable byte buffer as a producer sees it.
class IByteBuff {
public:
    // Number of elements held.
    virtual uint64_t size() const = 0;
    // Number of bytes held: size() times the element size.
    virtual uint64_t byteSize() const = 0;
    // The held bytes; null when empty. Valid until the next resize or the buffer's end.
    virtual unsigned char* dataByte() = 0;
    // Makes room for at least byteCount bytes, in whole elements; the contents are not kept
    // unless the element count stays the same. Out of memory raises std::bad_alloc.
    virtual void resizeByte(uint64_t byteCount) = 0;

protected:
    ~IByteBuff() = default;
};

// The same buffer with its element type.
template <typename T>
class IDataBuff : public IByteBuff {
public:
    virtual T* data() = 0;
    virtual const T* data() const = 0;
    // Makes the buffer hold count elements; the contents are kept only when count equals the
    // current size (new elements are not initialised). Out of memory raises std::bad_alloc.
    virtual void resize(uint64_t count) = 0;

protected:
    ~IDataBuff() = default;
};

// A view of memory that belongs to whoever filled it (a frame's pixels, for instance). The
// view never releases that memory; the lender says how long it stays valid.
class IRefByteBuff {
public:
    // Number of elements in view.
    virtual uint64_t size() const = 0;
    // Number of bytes in view: size() times the element size.
    virtual uint64_t byteSize() const = 0;
    virtual unsigned char* dataByte() = 0;
    // Points the view at data; the element count is byteCount divided by the element size,
    // the remainder dropped so the view never reaches past the lent memory.
    virtual void setByte(const unsigned char* data, uint64_t byteCount) = 0;

protected:
    ~IRefByteBuff() = default;
};

template <typename T>
class IRefDataBuff : public IRefByteBuff {
public:
    virtual T* data() = 0;
    virtual const T* data() const = 0;
    // Points the view at count elements starting at data.
    virtual void set(T* data, uint64_t count) = 0;

protected:
    ~IRefDataBuff() = default;
};

} // namespace zv
