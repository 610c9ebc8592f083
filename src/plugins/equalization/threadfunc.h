// The worker-thread body of the equalization forms.
#pragma once

namespace PluginEqualization {

// Body of a detached worker thread started through ThreadWrapper: function points to a
// std::function<void()>, which it calls once; a null or empty one does nothing. The caller
// keeps the function object alive until it has run. No exception leaves the thread.
void threadFunc(void* function);

} // namespace PluginEqualization
