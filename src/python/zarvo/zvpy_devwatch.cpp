#include "zvpy_devwatch.h"
#include "zvpy_zarvo.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace zvpy {

namespace {

std::mutex watchLock;
// Moments: a device wrapper is made at the current one; a removal or the core's end takes
// a new one, later than every wrapper made so far.
uint64_t now = 1;
// Wrappers made before this moment are stale (the core ended then). Written under the lock,
// read without it by every method call.
std::atomic<uint64_t> endedAt{0};
// The moment each device went, by the pointer the core announced it with.
std::unordered_map<const zv::IDev*, uint64_t> removedAt;

void onDeviceRemoved(long value, long)
{
    std::lock_guard<std::mutex> hold(watchLock);
    removedAt[reinterpret_cast<const zv::IDev*>(value)] = ++now;
}

} // namespace

uint64_t deviceEpoch()
{
    std::lock_guard<std::mutex> hold(watchLock);
    return now;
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
    if (coreEndedSince(born))
        return true;
    std::lock_guard<std::mutex> hold(watchLock);
    auto found = removedAt.find(device);
    return found != removedAt.end() && found->second > born;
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
    endedAt.store(++now, std::memory_order_release);
    // Every wrapper made before is stale by endedAt: the removals need not be kept. A device
    // of the next core may well reuse an address.
    removedAt.clear();
}

} // namespace zvpy
