// Built only into the ThreadSanitizer tree (ZV_TSAN), in zvtsansupport.
//
// The timed waits of std::timed_mutex and std::recursive_timed_mutex (try_lock_for) lock
// through pthread_mutex_clocklock, which the sanitizer's runtime does not intercept: it never
// sees those locks taken, reports their unlocks as unlocks of an unlocked mutex, and misses
// the order they give. The same wait through pthread_mutex_timedlock, which it does
// intercept, with the deadline carried over to the real-time clock.

#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline)
{
    timespec now{};
    timespec realNow{};
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &realNow);
    long long leftNs = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (leftNs < 0)
        leftNs = 0;
    const long long endNs = (long long)realNow.tv_nsec + leftNs % 1000000000LL;
    timespec realDeadline{};
    realDeadline.tv_sec = realNow.tv_sec + time_t(leftNs / 1000000000LL) + time_t(endNs / 1000000000LL);
    realDeadline.tv_nsec = long(endNs % 1000000000LL);
    return pthread_mutex_timedlock(mutex, &realDeadline);
}
