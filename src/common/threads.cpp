#include "threads.h"

#include "zverrors.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void sleepOneMs()
{
    timespec ts{0, 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

// ---------------------------------------------------------------- ThreadSyncObject

ThreadSyncObject::ThreadSyncObject() : owner(pthread_t()), count(0)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

ThreadSyncObject::~ThreadSyncObject()
{
    pthread_mutex_destroy(&mutex);
}

bool ThreadSyncObject::lock(uint32_t timeoutMs)
{
    if (timeoutMs == ZV_TIMEOUT_INFINITE) {
        if (pthread_mutex_lock(&mutex) != 0)
            return false;
    } else {
        // Polling rather than a timed lock: recursive mutexes and timed locks do not mix
        // on every platform the libraries are built for, and callers only need "about
        // timeoutMs", never precision.
        uint32_t retries = 0;
        while (pthread_mutex_trylock(&mutex) != 0) {
            if (retries >= timeoutMs)
                return false;
            sleepOneMs();
            ++retries;
        }
    }
    // Only the holder of the mutex writes owner and count, so plain loads and stores
    // suffice (no read-modify-write); they are atomic for the readers on other threads.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    owner.store(pthread_self(), std::memory_order_release);
    return true;
}

bool ThreadSyncObject::unlock()
{
    // A thread always sees its own latest write to owner: its own id when it holds the
    // lock, and 0 or another thread's id otherwise. So this test needs no mutex.
    if (!pthread_equal(owner.load(std::memory_order_relaxed), pthread_self()))
        return false;
    int32_t left = count.load(std::memory_order_relaxed) - 1;
    count.store(left, std::memory_order_relaxed);
    if (left == 0)
        owner.store(pthread_t(), std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex);
    return true;
}

bool ThreadSyncObject::isLocked() const
{
    return count.load(std::memory_order_acquire) > 0;
}

// ---------------------------------------------------------------- Event

Event::Event(bool manualReset) : isSet(false), manualReset(manualReset)
{
    pthread_mutex_init(&mutex, nullptr);
    // Timed waits count on the monotonic clock: a change of the wall clock (by hand or by the
    // time service) must not make them end early or last far too long.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

Event::~Event()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

void Event::set()
{
    pthread_mutex_lock(&mutex);
    isSet = true;
    // Signalled while the mutex is held: the waiter cannot return (and destroy us)
    // before the unlock below, and after it we no longer touch any member.
    if (manualReset)
        pthread_cond_broadcast(&cond);
    else
        pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
}

void Event::reset()
{
    pthread_mutex_lock(&mutex);
    isSet = false;
    pthread_mutex_unlock(&mutex);
}

bool Event::wait(uint32_t timeoutMs)
{
    pthread_mutex_lock(&mutex);
    if (!isSet) {
        if (timeoutMs == 0) {
            pthread_mutex_unlock(&mutex);
            return false;
        }
        if (timeoutMs == ZV_TIMEOUT_INFINITE) {
            while (!isSet) {
                if (pthread_cond_wait(&cond, &mutex) != 0) {
                    pthread_mutex_unlock(&mutex);
                    return false;
                }
            }
        } else {
            // The condition counts on the monotonic clock, so the deadline does too.
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long nsec = now.tv_nsec + static_cast<long>(timeoutMs % 1000) * 1000000L;
            timespec deadline;
            deadline.tv_sec = now.tv_sec + timeoutMs / 1000 + nsec / 1000000000L;
            deadline.tv_nsec = nsec % 1000000000L;
            while (!isSet) {
                // Spurious wake-ups and wake-ups meant for another waiter loop here.
                if (pthread_cond_timedwait(&cond, &mutex, &deadline) != 0) {
                    pthread_mutex_unlock(&mutex);
                    return false;
                }
            }
        }
    }
    if (!manualReset)
        isSet = false;
    pthread_mutex_unlock(&mutex);
    return true;
}

// ---------------------------------------------------------------- ThreadWrapper

int ThreadWrapper::start(ThreadFunc function, void* argument)
{
    ThreadWrapper* record = new ThreadWrapper(function, argument);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &ThreadWrapper::func, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete record;
        return ZV_ERR_OPERATION_FAILED;
    }
    // From here on the record belongs to the new thread; it may already be gone.
    return 0;
}

void* ThreadWrapper::func(void* record)
{
    ThreadWrapper* self = static_cast<ThreadWrapper*>(record);
    if (self) {
        if (self->function)
            self->function(self->argument);
        delete self;
    }
    return nullptr;
}

// ---------------------------------------------------------------- getStackTrace

std::string getStackTrace(bool detailed)
{
    constexpr int maxFrames = 128;
    void* frames[maxFrames];
    int frameCount = backtrace(frames, maxFrames);
    // May be null when memory is short; every use below falls back to the bare address.
    char** symbols = backtrace_symbols(frames, frameCount);

    auto symbolLine = [&](int i) -> std::string {
        if (symbols && symbols[i])
            return symbols[i];
        char buf[32];
        snprintf(buf, sizeof buf, "%p", frames[i]);
        return buf;
    };

    std::string out;
    if (!detailed) {
        for (int i = 0; i < frameCount; ++i) {
            out += symbolLine(i);
            out += '\n';
        }
    } else if (frameCount >= 2) {
        // Frame 0 is this function; the caller wants to see where it was called from.
        for (int i = 1; i < frameCount; ++i) {
            char head[64];
            snprintf(head, sizeof head, "%-3d %-18p ", i, frames[i]);
            out += head;
            Dl_info info;
            if (dladdr(frames[i], &info) != 0 && info.dli_sname) {
                const char* name = info.dli_sname;
                char* demangled = nullptr;
                if (name[0] == '_') {
                    int status = 0;
                    demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
                    if (status != 0) {
                        free(demangled);
                        demangled = nullptr;
                    }
                }
                out += demangled ? demangled : name;
                free(demangled);
                out += " + ";
                out += std::to_string(static_cast<const char*>(frames[i]) -
                                      static_cast<const char*>(info.dli_saddr));
            } else {
                out += symbolLine(i);
            }
            out += '\n';
        }
        if (frameCount == maxFrames)
            out += "[truncated]\n";
    }
    free(symbols);
    return out;
}
