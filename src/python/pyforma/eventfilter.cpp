#include "eventfilter.h"

#include "_pyforma"

#include "py_exceptions.h"

#include <QEvent>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <exception>

const int DEFAULT_WIDGET_EVENTS[] = {2, 3, 4, 16, 17, 18, 19, 0};

namespace {

QThread* guiThread()
{
    QCoreApplication* application = QCoreApplication::instance();
    return application ? application->thread() : nullptr;
}

bool onGuiThread()
{
    QThread* gui = guiThread();
    return gui && QThread::currentThread() == gui;
}

// The interpreter can take a reference change: it runs and is not being torn down.
bool interpreterUsable()
{
    return Py_IsInitialized() && !_Py_IsFinalizing();
}

} // namespace

void releaseHandlerReference(PyObject* callable)
{
    if (callable && Py_REFCNT(callable) >= 2)
        Py_DECREF(callable);
}

ObjectEventFilter::ObjectEventFilter(std::string name)
    : QObject(nullptr), filterName(std::move(name)), deliveryFunc(&ObjectEventFilter::callEventFunc)
{
    moveToGuiThread();
}

ObjectEventFilter::~ObjectEventFilter()
{
    // At process exit the interpreter may be gone: the references are then left alone.
    QMutexLocker lock(&registryMutex);
    if (interpreterUsable()) {
        std::vector<EventItem> items;
        items.swap(handlers);
        lock.unlock();
        PyGILState_STATE gil = PyGILState_Ensure();
        for (EventItem& item : items)
            releaseHandlerReference(item.callable);
        PyGILState_Release(gil);
    } else {
        handlers.clear();
    }
    // Qt forgets a destroyed filter on its own; only the watches go.
    for (auto& entry : m_installedOn)
        QObject::disconnect(entry.second);
    m_installedOn.clear();
}

void ObjectEventFilter::moveToGuiThread()
{
    QThread* gui = guiThread();
    if (gui && thread() != gui && QThread::currentThread() == thread())
        moveToThread(gui);
}

void ObjectEventFilter::_addHandler(QObject* target, PyObject* callable, const QPointer<QObject>& guard)
{
    if (callable && !PyCallable_Check(callable))
        throw Py::RuntimeError("Function is not callable");
    Py_XINCREF(callable);
    PyObject* old = nullptr;
    unsigned long long serial = 0;
    {
        QMutexLocker lock(&registryMutex);
        auto it = std::find_if(handlers.begin(), handlers.end(), [target](const EventItem& i) { return i.target == target; });
        if (it != handlers.end()) {
            old = it->callable;
            it->callable = callable;
        } else {
            EventItem item;
            item.target = target;
            item.callable = callable;
            item.serial = nextSerial++;
            handlers.push_back(item);
            it = handlers.end() - 1;
        }
        serial = it->serial;
    }
    releaseHandlerReference(old);
    if (enabled || callable)
        schedule(target, guard.isNull() && onGuiThread() ? QPointer<QObject>(target) : guard, serial);
}

void ObjectEventFilter::_removeHandler(QObject* target, const QPointer<QObject>& guard)
{
    PyObject* old = nullptr;
    unsigned long long serial = 0;
    {
        QMutexLocker lock(&registryMutex);
        auto it = std::find_if(handlers.begin(), handlers.end(), [target](const EventItem& i) { return i.target == target; });
        if (it == handlers.end())
            return;
        old = it->callable;
        serial = it->serial;
        handlers.erase(it);
    }
    releaseHandlerReference(old);
    schedule(target, guard.isNull() && onGuiThread() ? QPointer<QObject>(target) : guard, serial);
}

void ObjectEventFilter::_removeAllHandlers()
{
    for (;;) {
        QObject* target = nullptr;
        {
            QMutexLocker lock(&registryMutex);
            if (handlers.empty())
                return;
            target = handlers.front().target;
        }
        _removeHandler(target);
    }
}

PyObject* ObjectEventFilter::_getHandler(QObject* target)
{
    QMutexLocker lock(&registryMutex);
    for (const EventItem& item : handlers)
        if (item.target == target)
            return item.callable;
    return nullptr;
}

void ObjectEventFilter::catchEvents(const int* types)
{
    QMutexLocker lock(&registryMutex);
    if (!types) {
        m_eventTypes.clear();
        return;
    }
    for (; *types; ++types)
        m_eventTypes.push_back(*types);
}

void ObjectEventFilter::setEventTypes(const std::vector<int>& types)
{
    QMutexLocker lock(&registryMutex);
    m_eventTypes = types;
}

std::vector<int> ObjectEventFilter::eventTypes()
{
    QMutexLocker lock(&registryMutex);
    return m_eventTypes;
}

void ObjectEventFilter::_setEnabled(bool flag)
{
    std::vector<std::pair<QObject*, unsigned long long>> targets;
    {
        QMutexLocker lock(&registryMutex);
        enabled = flag;
        for (const EventItem& item : handlers)
            targets.emplace_back(item.target, item.serial);
    }
    for (const auto& [target, serial] : targets)
        schedule(target, onGuiThread() ? QPointer<QObject>(target) : QPointer<QObject>(), serial);
}

void ObjectEventFilter::_setEventFunc(DeliveryFunc func)
{
    QMutexLocker lock(&registryMutex);
    deliveryFunc = std::move(func);
}

size_t ObjectEventFilter::handlerCount()
{
    QMutexLocker lock(&registryMutex);
    return handlers.size();
}

void ObjectEventFilter::schedule(QObject* target, QPointer<QObject> guard, unsigned long long serial)
{
    moveToGuiThread();
    if (onGuiThread()) {
        if (guard)
            sync(target);
        else
            dropEntry(target, serial);
        return;
    }
    if (!QCoreApplication::instance())
        return;
    // Runs in the GUI thread's loop after what was queued before, so a removal queued
    // behind an installation wins, and the reverse.
    QMetaObject::invokeMethod(
        this,
        [this, target, guard, serial] {
            if (guard)
                sync(target);
            else
                dropEntry(target, serial);
        },
        Qt::QueuedConnection);
}

void ObjectEventFilter::sync(QObject* target)
{
    bool wanted = false;
    {
        QMutexLocker lock(&registryMutex);
        for (EventItem& item : handlers) {
            if (item.target == target) {
                wanted = item.callable != nullptr || enabled;
                item.installed = wanted;
                break;
            }
        }
    }
    auto it = m_installedOn.find(target);
    if (wanted && it == m_installedOn.end()) {
        target->installEventFilter(this);
        m_installedOn[target] = connect(target, &QObject::destroyed, this, [this, target] {
            m_installedOn.erase(target);
            dropEntry(target, 0);
        }, Qt::DirectConnection);
    } else if (!wanted && it != m_installedOn.end()) {
        QObject::disconnect(it->second);
        m_installedOn.erase(it);
        target->removeEventFilter(this);
    }
}

void ObjectEventFilter::dropEntry(QObject* target, unsigned long long serial)
{
    PyObject* old = nullptr;
    {
        QMutexLocker lock(&registryMutex);
        auto it = std::find_if(handlers.begin(), handlers.end(), [&](const EventItem& i) {
            return i.target == target && (serial == 0 || i.serial == serial);
        });
        if (it == handlers.end())
            return;
        old = it->callable;
        handlers.erase(it);
    }
    if (old && interpreterUsable()) {
        PyGILState_STATE gil = PyGILState_Ensure();
        releaseHandlerReference(old);
        PyGILState_Release(gil);
    }
}

bool ObjectEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    const int type = static_cast<int>(event->type());
    bool caught = false;
    bool listed = false;
    DeliveryFunc deliver;
    {
        QMutexLocker lock(&registryMutex);
        if (!deliveryFunc || m_eventTypes.empty())
            return false;
        caught = std::find(m_eventTypes.begin(), m_eventTypes.end(), type) != m_eventTypes.end();
        for (const EventItem& item : handlers) {
            if (item.target == watched) {
                listed = item.callable != nullptr;
                break;
            }
        }
        if (caught && listed)
            deliver = deliveryFunc;
    }
    if (caught && listed && interpreterUsable()) {
        // The GIL before the registry's mutex; the handler found keeps a reference of its
        // own for the length of its call, whatever happens to the entry meanwhile.
        PyGILState_STATE gil = PyGILState_Ensure();
        EventItem item;
        {
            QMutexLocker lock(&registryMutex);
            for (const EventItem& entry : handlers) {
                if (entry.target == watched) {
                    item = entry;
                    break;
                }
            }
            Py_XINCREF(item.callable);
        }
        bool consumed = false;
        if (item.callable) {
            try {
                consumed = deliver(item, watched, event);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "callEventFunc error: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "callEventFunc - unhandled error\n");
            }
            Py_DECREF(item.callable);
        }
        PyGILState_Release(gil);
        return consumed;
    }
    if (type == QEvent::Close && !caught) {
        unsigned long long serial = 0;
        {
            QMutexLocker lock(&registryMutex);
            for (const EventItem& item : handlers)
                if (item.target == watched)
                    serial = item.serial;
        }
        if (serial) {
            PyObject* old = nullptr;
            {
                QMutexLocker lock(&registryMutex);
                auto it = std::find_if(handlers.begin(), handlers.end(),
                                       [&](const EventItem& i) { return i.serial == serial; });
                if (it != handlers.end()) {
                    old = it->callable;
                    handlers.erase(it);
                }
            }
            if (old && interpreterUsable()) {
                PyGILState_STATE gil = PyGILState_Ensure();
                releaseHandlerReference(old);
                PyGILState_Release(gil);
            }
            sync(watched);
        }
    }
    return QObject::eventFilter(watched, event);
}

bool ObjectEventFilter::callEventFunc(const EventItem& item, QObject* watched, QEvent* event)
{
    const QByteArray name = item.target->objectName().toUtf8();
    PyGILState_STATE gil = PyGILState_Ensure();
    bool consumed = false;
    PyObject* result = PyObject_CallFunction(item.callable, "iKs", static_cast<int>(event->type()),
                                             static_cast<unsigned long long>(reinterpret_cast<quintptr>(item.target)),
                                             name.constData());
    if (!result) {
        pyforma_detail::reportCallbackFailure();
    } else if (result == Py_None || Py_TYPE(result) == Py_TYPE(Py_None)) {
        event->setAccepted(false);
    } else {
        const int truth = PyObject_IsTrue(result);
        if (truth > 0) {
            event->setAccepted(true);
            consumed = true;
        } else if (truth < 0) {
            pyforma_detail::reportCallbackFailure();
        }
    }
    Py_XDECREF(result);
    PyGILState_Release(gil);
    (void)watched;
    return consumed;
}
