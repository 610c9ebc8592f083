#include "zvpy_devwatch.h"

#include <mutex>
#include <unordered_map>

namespace zvpy {

namespace {

std::mutex watchLock;
// Moments: a device wrapper is made at the current one; a removal or the core's end takes
// a new one, later than every wrapper made so far.
uint64_t now = 1;
// Wrappers made before this moment are stale (the core ended then).
uint64_t endedAt = 0;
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

bool deviceIsGone(const zv::IDev* device, uint64_t born)
{
    std::lock_guard<std::mutex> hold(watchLock);
    if (born < endedAt)
        return true;
    auto found = removedAt.find(device);
    return found != removedAt.end() && found->second > born;
}

int watchDeviceRemovals(zv::IZarvo* core)
{
    return core ? core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &onDeviceRemoved, 0) : 0;
}

void devicesGone()
{
    std::lock_guard<std::mutex> hold(watchLock);
    endedAt = ++now;
    // Every wrapper made before is stale by endedAt: the removals need not be kept. A device
    // of the next core may well reuse an address.
    removedAt.clear();
}

} // namespace zvpy
