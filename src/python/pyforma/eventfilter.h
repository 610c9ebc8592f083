// Python event handlers of widgets. One filter object per Qt widget class keeps the
// registry widget -> handler and, for every event of a caught type, calls the widget's
// handler on the GUI thread; a true answer swallows the event. The registry is changed from
// any Python thread (GIL held); installing and removing the filter on a widget happens only
// on the GUI thread (directly there, else queued), and an entry whose widget Qt destroys is
// dropped with it, so a widget born later at the same address starts without a handler.
#pragma once

#include <Python.h>

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

class QEvent;

// Mouse button press, release and double-click, destroy, show, hide, close; ended by 0.
extern const int DEFAULT_WIDGET_EVENTS[];

struct EventItem
{
    QObject* target = nullptr;
    // One reference held by the registry.
    PyObject* callable = nullptr;
    bool installed = false;
    // Tells this entry from a later one of a widget born at the same address.
    unsigned long long serial = 0;
};

class ObjectEventFilter : public QObject
{
    Q_OBJECT

public:
    using DeliveryFunc = std::function<bool(const EventItem&, QObject*, QEvent*)>;

    explicit ObjectEventFilter(std::string name);
    ~ObjectEventFilter() override;

    // Registers or replaces the handler of target (GIL held). Throws Py::RuntimeError
    // "Function is not callable" for a non-callable. guard, when given, watches target: a
    // queued installation finds out through it that the widget is gone.
    void _addHandler(QObject* target, PyObject* callable, const QPointer<QObject>& guard = {});
    // Removes target's entry (GIL held); nothing for a widget without one.
    void _removeHandler(QObject* target, const QPointer<QObject>& guard = {});
    void _removeAllHandlers();
    // Borrowed; null without an entry.
    PyObject* _getHandler(QObject* target);
    // Appends the values up to the ending 0; null empties the list.
    void catchEvents(const int* types);
    // Replaces the caught event types at once.
    void setEventTypes(const std::vector<int>& types);
    std::vector<int> eventTypes();
    void _setEnabled(bool flag);
    void _setEventFunc(DeliveryFunc func);
    size_t handlerCount();

    bool eventFilter(QObject* watched, QEvent* event) override;
    // Calls the entry's handler with (event type, widget id, object name) on the GUI
    // thread, taking the GIL itself. True when the handler swallowed the event.
    static bool callEventFunc(const EventItem& item, QObject* watched, QEvent* event);

    virtual bool is_base() const = 0;

private:
    // Brings the filter's installation on target in line with the registry (GUI thread).
    void sync(QObject* target);
    // From another thread: sync queued to the GUI thread, skipped when the widget is gone.
    void schedule(QObject* target, QPointer<QObject> guard, unsigned long long serial);
    // Drops target's entry without touching target (GUI thread; takes the GIL while the
    // interpreter runs, else leaves the handler's reference alone).
    void dropEntry(QObject* target, unsigned long long serial);
    void moveToGuiThread();

    std::string filterName;
    QMutex registryMutex;
    std::vector<int> m_eventTypes;
    std::vector<EventItem> handlers;
    DeliveryFunc deliveryFunc;
    bool enabled = false;
    unsigned long long nextSerial = 1;
    // Widgets the filter is installed on, with the watch on their destruction; GUI thread only.
    std::map<QObject*, QMetaObject::Connection> m_installedOn;
};

// Gives back a registry reference: the count is lowered only while others hold the object,
// so the registry never destroys a handler. GIL held.
void releaseHandlerReference(PyObject* callable);

template <typename Q>
class EventFilter : public ObjectEventFilter
{
public:
    static EventFilter* getInstance()
    {
        static EventFilter filter;
        return &filter;
    }
    bool is_base() const override { return false; }

private:
    EventFilter() : ObjectEventFilter(typeid(Q).name()) { catchEvents(DEFAULT_WIDGET_EVENTS); }
    ~EventFilter() override = default;
};
