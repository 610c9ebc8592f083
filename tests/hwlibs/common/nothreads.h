// Makes every thread creation of the process fail while the object lives: a default stack
// larger than any address space. `active` is false where the defaults cannot be changed.
#pragma once

#include <pthread.h>

#include <cstddef>

struct NoThreads {
    NoThreads()
    {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 60);
        active = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~NoThreads()
    {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    NoThreads(const NoThreads&) = delete;
    NoThreads& operator=(const NoThreads&) = delete;

    pthread_attr_t saved;
    bool active = false;
};
