// One detached worker thread for a function: the GUI plug-ins and the Qt-free processing
// engines start their acquisition, processing and replay threads through this.
#pragma once

#include <atomic>
#include <functional>

// Runs a copy of function on a new detached thread. 0 when the thread runs; -1005 for an
// empty function and -1018 when no thread could be created (then nothing runs, and the
// caller must not wait for a result). An exception leaving the function ends only that
// thread: a detached thread has nobody to hand it to. Any thread.
int createThread(std::function<void()> function);

// createThread, with the thread counted in running from before it starts until function has
// returned, as the thread's last access to whatever holds the count: an owner that waits for
// running to come down to 0 before it goes is never gone under a thread of its own. The count
// is given back at once when no thread could be created. createThread's result.
int createCountedThread(std::atomic<int>& running, std::function<void()> function);

// Returns once the number of the process's threads has stayed the same for 20 ms, at most
// after boundMs: threads that were joined or told to end have then left, their thread-local
// clean-up done. For the end of a program, before its last objects go: a thread still on its
// way out when the process ends leaves its thread data behind (Qt deletes its key for it
// first), which the leak checker of the sanitizer build reports.
void waitForLeavingThreads(int boundMs = 1000);
