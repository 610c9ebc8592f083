// Shared pieces of the processing C API: the core object every family works against, the
// copy of texts into caller buffers, the per-family state (handle registry, handle counter
// and last error behind one mutex) with the handle calls every family makes the same way,
// and the binding of C callbacks.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zv {
class IDevMpx;
class IZarvo;
} // namespace zv

namespace zvproc {

// The core object set by a load or handed over by the caller; null when there is none.
zv::IZarvo* coreObject();
// The binding's last error text.
std::string bindingLastError();

// Clears all size bytes of buffer and copies at most size - 1 characters of text, so the
// result is always terminated. -1 (nothing written) for a null buffer or a size of 0.
inline int copyText(const std::string& text, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return -1;
    std::memset(buffer, 0, size);
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    return 0;
}

// A C text as a string; null is the empty text.
inline std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Sets slot to a call of the C callback with the caller's user pointer after the engine's
// arguments, or clears it for a null callback.
template <typename Slot, typename Callback>
void bindCallback(Slot& slot, Callback callback, void* user)
{
    if (callback)
        slot = [callback, user](auto... args) { callback(args..., user); };
    else
        slot = nullptr;
}

// What a family needs of its engines to answer the last-error call.
class Engine {
public:
    virtual ~Engine() = default;
    virtual std::string lastErrorText() const = 0;
};

// The state one family keeps in its own source unit. Every access holds the mutex, so the
// family may be called from several threads of a program.
struct Family {
    std::mutex lock;
    std::string lastError;
    std::map<uint64_t, std::shared_ptr<Engine>> engines;
    uint64_t nextHandle = 1;

    // The family load: loads the core library unless a core object is set. On failure the
    // binding's text goes, as through a 255-byte buffer, into the family's last error.
    int loadCore(const char* path);
    // The family last-error call.
    int getLastError(void* handle, char* buffer, unsigned size);
    // The family create call: the core's device of that index (none for a negative index),
    // an engine made for it by make and registered under a new handle. Null, with the
    // family's last error, when there is no core, no such device or it is no pixel device.
    void* create(int deviceIndex, const std::function<std::shared_ptr<Engine>(zv::IZarvo*, zv::IDevMpx*)>& make);
    // The family free call: the handle's engine unregistered and ended (its destructor aborts
    // what runs and waits for its threads). 0, or ZVP_ERR_INVALID_HANDLE.
    int release(void* handle);
    // The engine of a handle; null, with the family's last error "Invalid handle.", for an
    // unknown one.
    std::shared_ptr<Engine> find(void* handle);
    template <typename T>
    std::shared_ptr<T> engine(void* handle)
    {
        return std::static_pointer_cast<T>(find(handle));
    }
    void setError(const char* text)
    {
        std::lock_guard<std::mutex> hold(lock);
        lastError = text;
    }

    // At the library's end the program is over: engines whose handles were never freed may
    // belong to devices of a core that has already gone, so they are let go without their
    // destructors (which would detach from those devices).
    ~Family()
    {
        if (engines.empty())
            return;
        struct Abandoned {
            std::map<uint64_t, std::shared_ptr<Engine>> engines;
            Abandoned* next;
        };
        static Abandoned* abandoned = nullptr;
        abandoned = new Abandoned{std::move(engines), abandoned};
    }
};

} // namespace zvproc
