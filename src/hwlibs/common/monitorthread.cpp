/*
 * Runs a body on a detached thread, with an event in place of a join: the thread sets it as its
 * last act and stop() waits for it.
 */
#include "monitorthread.h"

int MonitorThread::start(Body body, void* owner)
{
    stop();
    mBody = body;
    mOwner = owner;
    mWake.reset();
    mEnded.reset();
    // Set before the thread starts, or the body could find running() false and return at once.
    mRun = true;
    mActive = true;
    const int rc = ThreadWrapper::start(&MonitorThread::entry, this);
    if (rc != 0) {
        mRun = false;
        mActive = false;
        return rc;
    }
    return 0;
}

void MonitorThread::entry(void* arg)
{
    auto* self = static_cast<MonitorThread*>(arg);
    self->mBody(self->mOwner);
    // The last access: a waiting stop() may free the object as soon as it wakes.
    self->mEnded.set();
}

void MonitorThread::stop()
{
    mRun = false;
    mWake.set();
    if (!mActive)
        return;
    mEnded.wait(ZV_TIMEOUT_INFINITE);
    mActive = false;
}

bool MonitorThread::pause(uint32_t ms)
{
    if (!mRun)
        return false;
    mWake.wait(ms);
    return mRun;
}
