#include "py_objectref.h"

#include "py_object.h"

namespace Py {

namespace {

// A count outside 1 to 2^63 - 2 means the object is gone (or was never a live object).
constexpr int64_t maxCount = INT64_MAX - 1;

bool countPlausible(int64_t count)
{
    return count >= 1 && count <= maxCount;
}

} // namespace

ObjectRef::ObjectRef(PyObject* object)
    : m_ref(std::make_shared<_ObjectRef>(_ObjectRef{object, object ? int64_t(Py_REFCNT(object)) : 0}))
{
}

ObjectRef::ObjectRef(const ObjectRef& other) : m_ref(other.m_ref)
{
    if (m_ref->object) {
        Py_INCREF(m_ref->object);
        m_ref->count = Py_REFCNT(m_ref->object);
    }
}

ObjectRef& ObjectRef::operator=(const ObjectRef& other)
{
    assign(other.m_ref);
    return *this;
}

ObjectRef::~ObjectRef()
{
    release();
}

// Gives this holder's reference back; the record is emptied when that was the last one,
// so the holders that share it do not touch a freed object.
void ObjectRef::release()
{
    if (!m_ref)
        return;
    _ObjectRef& rec = *m_ref;
    if (rec.object) {
        rec.count = Py_REFCNT(rec.object);
        if (!countPlausible(rec.count)) {
            rec.object = nullptr;
            rec.count = 0;
            return;
        }
        const int64_t was = rec.count;
        PyObject* object = rec.object;
        rec.count--;
        if (was <= 1) {
            rec.object = nullptr;
            rec.count = 0;
        }
        Py_DECREF(object);
    } else {
        rec.count = 0;
    }
}

PyObject* ObjectRef::get() const
{
    return m_ref ? m_ref->object : nullptr;
}

std::string ObjectRef::class_name() const
{
    return "Py::ObjectRef";
}

void ObjectRef::assign(PyObject* object)
{
    if (m_ref && m_ref->object == object)
        return;
    release();
    m_ref = std::make_shared<_ObjectRef>(_ObjectRef{object, object ? int64_t(Py_REFCNT(object)) : 0});
}

void ObjectRef::assign(const std::shared_ptr<_ObjectRef>& record)
{
    if (!record)
        return assign(static_cast<PyObject*>(nullptr));
    if (m_ref && m_ref->object && m_ref->object == record->object) {
        // This holder owns its reference to the same object already.
        m_ref = record;
        return;
    }
    if (m_ref == record)
        return;
    release();
    m_ref = record;
    _ObjectRef& rec = *m_ref;
    if (rec.object) {
        rec.count = Py_REFCNT(rec.object);
        if (!countPlausible(rec.count)) {
            rec.object = nullptr;
            rec.count = 0;
            return;
        }
        Py_INCREF(rec.object);
        rec.count = Py_REFCNT(rec.object);
    } else {
        rec.count = 0;
    }
}

std::string refText(const ObjectRef& ref)
{
    return ref.holds() ? object::ident(ref.get(), false) : std::string("[null]");
}

} // namespace Py
