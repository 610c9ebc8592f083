// Built only into the ThreadSanitizer tree (ZV_TSAN), in a library of its own that every
// program and plug-in with the GUI services loads once (zvtsansupport).
//
// Qt is not built with the sanitizer. When a worker thread queues a slot call, posts an event
// or asks for a deferred delete, Qt hands the call to the receiving thread through its
// posted-event queue, guarded by its own atomics and futex-based locks: the sanitizer sees
// none of it, so whatever the worker wrote before the hand-over looks unordered with the slot
// that reads it. This file tells the sanitizer about those hand-overs and about nothing else:
// - a hand-over begins where Qt takes the call from the sending thread: a signal emitted
//   (Qt's public signal-spy hooks), and the calls of our code that post (postEvent,
//   invokeMethod, QMetaMethod::invoke, deleteLater; defined here so that the dynamic linker
//   binds our code's calls to these, which forward to Qt's); a function given to
//   invokeMethod carries a token of its own from its making to its call and its freeing;
// - it ends where Qt delivers a posted event on the receiving thread (Qt's event-notify
//   callback): a queued slot call, a deferred delete or an event type of our own;
// - a blocking call (BlockingQueuedConnection) also hands the result back: the delivery's
//   end is a hand-over that the waiting sender takes when the call returns (for a signal,
//   when its emission ends: the hooks do not say which connections blocked; for a function
//   given to invokeMethod, through its own token).
// One token stands for Qt's queue: a delivery is ordered after every earlier hand-over, a
// little wider than Qt's own ordering (which is per receiving thread), never narrower for the
// calls that go through the queue. Plain reads and writes of our code, in slots too, are still
// checked.

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>

#include "tsanreal.h"

// Qt's signal-spy hooks (exported by QtCore, declared in its private headers).
struct QSignalSpyCallbackSet {
    using BeginCallback = void (*)(QObject* caller, int signalOrMethodIndex, void** argv);
    using EndCallback = void (*)(QObject* caller, int signalOrMethodIndex);
    BeginCallback signal_begin_callback;
    BeginCallback slot_begin_callback;
    EndCallback signal_end_callback;
    EndCallback slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callbackSet);

// The sanitizer's runtime: stop and resume checking this thread's reads and writes.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

// Stands for Qt's posted-event queue: released by the sending side, acquired at delivery.
char queueToken;
// Stands for the way back of a blocking call: released after each delivery, acquired where a
// signal's emission ends and where a blocking QMetaMethod::invoke returns.
char replyToken;

void handOver()
{
    __tsan_release(&queueToken);
}

void takeReply()
{
    __tsan_acquire(&replyToken);
}

void onSignalBegin(QObject*, int, void**)
{
    handOver();
}

void onSignalEnd(QObject*, int)
{
    takeReply();
}

bool isQueuedKind(QEvent::Type type)
{
    return type == QEvent::MetaCall || type == QEvent::DeferredDelete || type >= QEvent::User;
}

// The event being delivered again by onNotify on this thread, so that the inner delivery
// passes through.
thread_local QEvent* redelivering = nullptr;

// Runs before Qt delivers any event. For the kinds that come through the queue it delivers
// the event itself, between taking the hand-over and giving the reply, and reports it
// handled with the delivery's result.
bool onNotify(void** data)
{
    auto* receiver = static_cast<QObject*>(data[0]);
    auto* event = static_cast<QEvent*>(data[1]);
    if (!event || !receiver)
        return false;
    // The type tells whether the event came through the queue, before its hand-over is taken;
    // the read is Qt's own (its delivery reads it too), not ours to check.
    __tsan_ignore_thread_begin();
    const QEvent::Type type = event->type();
    __tsan_ignore_thread_end();
    if (!isQueuedKind(type))
        return false;
    if (redelivering == event) {
        redelivering = nullptr;
        return false;
    }
    __tsan_acquire(&queueToken);
    QEvent* outer = redelivering;
    redelivering = event;
    const bool result = QCoreApplication::sendEvent(receiver, event);
    redelivering = outer;
    __tsan_release(&replyToken);
    *static_cast<bool*>(data[2]) = result;
    return true;
}

QSignalSpyCallbackSet spyCallbacks{onSignalBegin, nullptr, onSignalEnd, nullptr};

struct Register {
    Register()
    {
        qt_register_signal_spy_callbacks(&spyCallbacks);
        QInternal::registerCallback(QInternal::EventNotifyCallback, onNotify);
        // A program that does not link this library (Python importing a module of ours) has
        // it only in the scope of the module that brought it in, where Qt comes first for
        // the plug-ins the core loads later: their posting calls bound to Qt's own. Made
        // global, it comes ahead of Qt for every library loaded after it.
        Dl_info self;
        if (dladdr(reinterpret_cast<void*>(&handOver), &self) && self.dli_fname)
            dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    }
} registerAtLoad;

// A function handed to invokeMethod, wrapped so that its hand-over has a token of its own: the
// function is made on the calling thread, called on the receiving one and freed on whichever
// lets go of it last, and Qt orders the three by its reference count, which the sanitizer
// cannot see.
class HandedSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit HandedSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), mInner(inner)
    {
        __tsan_release(this);
    }

    // A blocking caller, once Qt's wait has ended: the call and its result come before.
    void takeResult() { __tsan_acquire(this); }

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret)
    {
        auto* handed = static_cast<HandedSlot*>(self);
        switch (which) {
        case Call:
            __tsan_acquire(handed);
            handed->mInner->call(receiver, args);
            __tsan_release(handed);
            break;
        case Destroy:
            __tsan_acquire(handed);
            handed->mInner->destroyIfLastRef();
            delete handed;
            break;
        case Compare:
            if (ret)
                *ret = false;
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase* mInner;
};

} // namespace

using zvtsan::realFunction;

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    using Real = void (*)(QObject*, QEvent*, int);
    static const Real real = realFunction<Real>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    handOver();
    real(receiver, event, priority);
}

void QObject::deleteLater()
{
    using Real = void (*)(QObject*);
    static const Real real = realFunction<Real>("_ZN7QObject11deleteLaterEv");
    handOver();
    real(this);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    using Real = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const Real real = realFunction<Real>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    if (!slot)
        return real(object, slot, type, ret);
    auto* handed = new HandedSlot(slot);
    // Kept until the reply of a blocking call is taken.
    const bool blocking = type == Qt::BlockingQueuedConnection;
    if (blocking)
        handed->ref();
    const bool result = real(object, handed, type, ret);
    if (blocking) {
        handed->takeResult();
        handed->destroyIfLastRef();
    }
    return result;
}

bool QMetaMethod::invoke(QObject* object, Qt::ConnectionType type, QGenericReturnArgument returnValue,
                         QGenericArgument val0, QGenericArgument val1, QGenericArgument val2, QGenericArgument val3,
                         QGenericArgument val4, QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                         QGenericArgument val8, QGenericArgument val9) const
{
    using Real = bool (*)(const QMetaMethod*, QObject*, Qt::ConnectionType, QGenericReturnArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    static const Real real = realFunction<Real>(
        "_ZNK11QMetaMethod6invokeEP7QObjectN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS5_S5_"
        "S5_S5_S5_S5_S5_S5_S5_");
    handOver();
    const bool result =
        real(this, object, type, returnValue, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    if (type == Qt::BlockingQueuedConnection)
        takeReply();
    return result;
}

bool QMetaObject::invokeMethod(QObject* object, const char* member, Qt::ConnectionType type,
                               QGenericReturnArgument ret, QGenericArgument val0, QGenericArgument val1,
                               QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                               QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                               QGenericArgument val8, QGenericArgument val9)
{
    using Real = bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    static const Real real = realFunction<Real>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_"
        "S7_S7_S7_S7_S7_S7_S7_S7_");
    handOver();
    const bool result = real(object, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    if (type == Qt::BlockingQueuedConnection)
        takeReply();
    return result;
}
