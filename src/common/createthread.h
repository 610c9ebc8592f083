// One detached worker thread for a function: the GUI plug-ins and the Qt-free processing
// engines start their acquisition, processing and replay threads through this.
#pragma once

#include <functional>

// Runs a copy of function on a new detached thread. 0 when the thread runs; -1005 for an
// empty function and -1018 when no thread could be created (then nothing runs, and the
// caller must not wait for a result). An exception leaving the function ends only that
// thread: a detached thread has nobody to hand it to. Any thread.
int createThread(std::function<void()> function);
