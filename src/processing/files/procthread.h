// Detached worker threads for the Qt-free processing code: the engines start their
// acquisition, processing and replay threads through this.
#pragma once

#include <functional>

// Starts a detached thread that runs a copy of fn once. 0 when the thread was started; when
// it cannot be created nothing runs and -1018 is returned.
int createThread(std::function<void()> fn);
