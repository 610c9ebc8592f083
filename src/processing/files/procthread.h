// Detached worker threads for the Qt-free processing code: the engines start their
// acquisition, processing and replay threads through the common createThread.
#pragma once

#include "createthread.h"
