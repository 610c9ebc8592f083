#include "zvpy_devwatch.h"
#include "zvpy_zarvo.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace zvpy {

namespace {

std::mutex watchLock;
// Moments: a device wrapper is made at the current one; a removal or the core's end takes
// a new one, later than every wrapper made so far. Changed under the lock (after the removal
// is noted) and read without it: a wrapper made at or after the latest moment has seen no
// removal, and its checks end there without the lock.
std::atomic<uint64_t> now{1};
// Wrappers made before this moment are stale (the core ended then). Written under the lock,
// read without it by every method call.
std::atomic<uint64_t> endedAt{0};
// The moment each device or frame went, by its address (a device as the core announced it,
// a frame as its IData). Kept until the core ends: a wrapper of any age may still ask.
struct Gone {
    uint64_t at;
    GoneKind kind;
};
std::unordered_map<const void*, Gone> removedAt;

// The process the core was started in (0 while none runs), and whether this process is a
// fork of it, set in the child by the fork itself.
std::atomic<pid_t> coreProcess{0};
std::atomic<bool> forkedChild{false};

void afterForkInChild()
{
    if (coreProcess.load() != 0)
        forkedChild.store(true);
}

void onDeviceRemoved(long value, long)
{
    noteGone(reinterpret_cast<const zv::IDev*>(value), GoneKind::Device);
}

} // namespace

uint64_t deviceEpoch() { return now.load(std::memory_order_acquire); }

// Whether anything went (a removal, a destroyed frame, the core's end) after moment born.
static bool anythingGoneSince(uint64_t born) { return now.load(std::memory_order_acquire) > born; }

void noteCoreStarted()
{
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &afterForkInChild); });
    coreProcess.store(getpid());
}

void noteCoreGone()
{
    if (!forkedChild.load())
        coreProcess.store(0);
}

bool inForkedChild() { return forkedChild.load(std::memory_order_relaxed); }

std::string forkedChildText()
{
    return fmt::format("pyzarvo: the core was started in process {} and this process ({}) is a fork of it, which "
                       "cannot use that core: start a new one in a new process, or use the \"spawn\" start method "
                       "of multiprocessing",
                       static_cast<long>(coreProcess.load()), static_cast<long>(getpid()));
}

void refuseInForkedChild()
{
    if (inForkedChild())
        throw Py::RuntimeError(forkedChildText());
}

bool coreEndedSince(uint64_t born) { return born < endedAt.load(std::memory_order_acquire); }

std::string noInterfaceText(const char* type, uint64_t born, int gone)
{
    if (gone == GONE_DESTROYED)
        return fmt::format("{} object was destroyed through destroy(); it holds no interface any more", type);
    if (gone == GONE_RELEASED)
        return fmt::format("{} object has given back the one reference it owned (decRefCount() or destroy()); it "
                           "holds no interface any more",
                           type);
    if (born == 0)
        return fmt::format("{} object holds no interface: it was made by calling its type, not returned by the core",
                           type);
    return fmt::format("{} object holds no interface", type);
}

bool deviceIsGone(const zv::IDev* device, uint64_t born)
{
    if (!anythingGoneSince(born))
        return false;
    if (coreEndedSince(born))
        return true;
    std::lock_guard<std::mutex> hold(watchLock);
    auto found = removedAt.find(device);
    return found != removedAt.end() && found->second.at > born;
}

void noteGone(const void* object, GoneKind kind)
{
    if (!object)
        return;
    std::lock_guard<std::mutex> hold(watchLock);
    const uint64_t at = now.load(std::memory_order_relaxed) + 1;
    removedAt[object] = Gone{at, kind};
    now.store(at, std::memory_order_release);
}

const char* goneSinceWhy(const void* object, const void* owner, uint64_t born)
{
    // A wrapper made by calling its type (born 0) points to nothing the core handed out.
    if (born == 0 || !anythingGoneSince(born))
        return nullptr;
    std::lock_guard<std::mutex> hold(watchLock);
    if (removedAt.empty())
        return nullptr;
    for (const void* key : {owner, object}) {
        if (!key)
            continue;
        auto found = removedAt.find(key);
        if (found == removedAt.end() || found->second.at <= born)
            continue;
        if (found->second.kind == GoneKind::Device)
            return key == owner ? "its device was removed (unplugged, or the core ended)"
                                : "it was removed (unplugged, or the core ended)";
        return key == owner ? "the frame it belongs to was destroyed" : "its frame was destroyed";
    }
    return nullptr;
}

std::string deviceRemovedText(const char* type)
{
    return fmt::format("{} object: its device was removed (unplugged, or the core ended)", type);
}

bool takeDeviceHold(zv::IDev* device, DeviceHoldToken* token)
{
    token->core = globalZarvo;
    token->hold = nullptr;
    if (!token->core)
        return true;
    if (token->core->holdDevice(device, &token->hold) != 0) {
        token->core = nullptr;
        return false;
    }
    return true;
}

void releaseDeviceHold(const DeviceHoldToken& token)
{
    if (token.core && token.hold)
        token.core->releaseDeviceHold(token.hold);
}

int watchDeviceRemovals(zv::IZarvo* core)
{
    return core ? core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &onDeviceRemoved, 0) : 0;
}

void devicesGone()
{
    std::lock_guard<std::mutex> hold(watchLock);
    const uint64_t at = now.load(std::memory_order_relaxed) + 1;
    endedAt.store(at, std::memory_order_release);
    now.store(at, std::memory_order_release);
    // Every wrapper made before is stale by endedAt: the removals need not be kept. A device
    // of the next core may well reuse an address.
    removedAt.clear();
}

} // namespace zvpy
