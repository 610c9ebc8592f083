#include "widgetobject.h"

#include <mutex>
#include <unordered_map>

QLayout* (*pyformaLayoutOf)(PyObject* object) = nullptr;

namespace pyforma_detail {

const char* const deletedWidgetText = "The widget of this object has been deleted";

namespace {

std::mutex& guardMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Wrapper -> its widget. Entries come with init and go with the wrapper's release.
std::unordered_map<const void*, QPointer<QObject>>& guards()
{
    static std::unordered_map<const void*, QPointer<QObject>> table;
    return table;
}

} // namespace

QPointer<QObject> widgetGuard(const void* wrapper)
{
    QPointer<QObject> guard;
    {
        std::lock_guard<std::mutex> lock(guardMutex());
        auto it = guards().find(wrapper);
        if (it == guards().end())
            throw Py::RuntimeError("The object is not bound to a widget");
        guard = it->second;
    }
    if (guard.isNull())
        throw Py::RuntimeError(deletedWidgetText);
    return guard;
}

bool widgetAlive(const void* wrapper)
{
    std::lock_guard<std::mutex> lock(guardMutex());
    auto it = guards().find(wrapper);
    return it != guards().end() && !it->second.isNull();
}

void bindWidget(const void* wrapper, QObject* widget)
{
    std::lock_guard<std::mutex> lock(guardMutex());
    guards()[wrapper] = widget;
}

void unbindWidget(const void* wrapper)
{
    std::lock_guard<std::mutex> lock(guardMutex());
    guards().erase(wrapper);
}

QPointer<QObject> liveWidget(unsigned long long id)
{
    std::lock_guard<std::mutex> lock(guardMutex());
    for (const auto& [wrapper, guard] : guards())
        if (guard && static_cast<unsigned long long>(reinterpret_cast<quintptr>(guard.data())) == id &&
            guard->isWidgetType())
            return guard;
    return {};
}

bool widgetOfObject(PyObject* object, const char* method, QPointer<QObject>& widget)
{
    if (!PyObject_HasAttrString(object, "w"))
        return false;
    PyObject* w = PyObject_GetAttrString(object, "w");
    if (!w)
        throw Py::PyError(method);
    PyObject* result = PyCallable_Check(w) ? PyObject_CallNoArgs(w) : nullptr;
    Py_DECREF(w);
    if (!result) {
        PyErr_Clear();
        throw Py::TypeError(fmt::format("{}: the widget's w() gives no widget id", method));
    }
    const unsigned long long id = PyLong_Check(result) ? PyLong_AsUnsignedLongLong(result) : 0;
    Py_DECREF(result);
    if (PyErr_Occurred())
        PyErr_Clear();
    widget = liveWidget(id);
    if (!widget)
        throw Py::TypeError(fmt::format("{}: {} is not the widget of a widget object", method, id));
    return true;
}

std::vector<std::string>& typeFailures()
{
    static std::vector<std::string> failures;
    return failures;
}

} // namespace pyforma_detail
