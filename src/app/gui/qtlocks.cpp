// Built only into the ThreadSanitizer tree (ZV_TSAN), in zvtsansupport.
//
// A QMutex that nobody else holds is taken and given back by atomics compiled into our own
// code, which the sanitizer sees. When the mutex is contended, Qt's own code hands it over
// (its futex-based slow path, the recursive mutex, the wait of a wait condition, which gives
// the mutex back and takes it again inside Qt), and the sanitizer sees no order between the
// thread that let go and the one that took it. Our code's calls of those functions come here
// first (the dynamic linker binds them to this library, ahead of Qt) and tell it.

#include <sanitizer/tsan_interface.h>

#include <QDeadlineTimer>
#include <QMutex>
#include <QRecursiveMutex>
#include <QWaitCondition>

#include "tsanreal.h"

using zvtsan::realFunction;

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    using Real = void (*)(QBasicMutex*);
    static const Real real = realFunction<Real>("_ZN11QBasicMutex12lockInternalEv");
    real(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    using Real = bool (*)(QBasicMutex*, int);
    static const Real real = realFunction<Real>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    using Real = void (*)(QBasicMutex*);
    static const Real real = realFunction<Real>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    real(this);
}

bool QRecursiveMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    using Real = bool (*)(QRecursiveMutex*, int);
    static const Real real = realFunction<Real>("_ZN15QRecursiveMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QRecursiveMutex::unlock() noexcept
{
    using Real = void (*)(QRecursiveMutex*);
    static const Real real = realFunction<Real>("_ZN15QRecursiveMutex6unlockEv");
    __tsan_release(this);
    real(this);
}

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    using Real = bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer);
    static const Real real = realFunction<Real>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    using Real = bool (*)(QWaitCondition*, QMutex*, unsigned long);
    static const Real real = realFunction<Real>("_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}
