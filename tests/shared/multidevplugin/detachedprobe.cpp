// A stand-in plug-in library: a window's device call asked aside on a detached thread, the
// window (its calls object) gone while the call is still inside the device.
#include <atomic>
#include <chrono>
#include <thread>

#include "jobdevicehold.h"

extern "C" bool probeCallLeftInside(zv::IZarvo* core, zv::IDev* device, std::atomic<bool>* go,
                                    std::atomic<bool>* returned)
{
    zvwin::OffThreadDeviceCalls calls;
    return calls.aside(core, device, [go, returned] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!*go && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        *returned = true;
    });
}
