// Holder of one owned Python reference, shared between its copies. Every holder that holds
// an object owns exactly one reference to it. Constructing, copying, assigning and
// destroying a holder that holds an object need the GIL held by the caller.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

namespace Py {

// Record shared by the copies of one holder: the object and its reference count as last
// seen by a holder.
struct _ObjectRef
{
    PyObject* object = nullptr;
    int64_t count = 0;
};

class ObjectRef
{
public:
    // Takes over the caller's reference (no increment); null is allowed.
    ObjectRef(PyObject* object = nullptr);
    // Shares the record and takes one more reference.
    ObjectRef(const ObjectRef& other);
    ObjectRef& operator=(const ObjectRef& other);
    virtual ~ObjectRef();

    // The held object (null when none), without checks.
    virtual PyObject* get() const;
    virtual std::string class_name() const;

    // Releases this holder's reference and takes over the given one.
    void assign(PyObject* object);
    // Releases this holder's reference and shares the other record, taking one reference.
    void assign(const std::shared_ptr<_ObjectRef>& record);

    // True when the record holds an object with a positive count.
    bool holds() const { return m_ref && m_ref->object && m_ref->count > 0; }
    const std::shared_ptr<_ObjectRef>& record() const { return m_ref; }

protected:
    void release();

    std::shared_ptr<_ObjectRef> m_ref;
};

// Short identification of the holder's object (Py::object::ident, not verbose), "[null]"
// when it holds none. Asks Python for the text: needs the GIL.
std::string refText(const ObjectRef& ref);

inline std::ostream& operator<<(std::ostream& out, const ObjectRef& ref)
{
    return out << refText(ref);
}

} // namespace Py

// Every holder class formats as its identification; "{}" only.
template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<Py::ObjectRef, T>>>
    : fmt::formatter<fmt::string_view>
{
    template <typename Ctx>
    auto format(const T& ref, Ctx& ctx) const
    {
        const std::string text = Py::refText(ref);
        return fmt::formatter<fmt::string_view>::format(text, ctx);
    }
};
