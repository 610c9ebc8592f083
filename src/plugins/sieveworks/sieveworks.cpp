/*
 * Gives each supported pixel device found at initialisation four filters, and cuts those filters'
 * device links when the core reports a removal. Initialisation stores the core, adds the filters
 * and then subscribes to the removal event with this object's address as the user value, which the
 * static wrapper turns back into the object. Closing the plug-in ends the subscription. One global
 * object, handed out by the exported entry function, carries this state.
 */
#include "sieveworks.h"

#include "adaptiveff.h"
#include "bhfilter.h"
#include "binning2x2.h"
#include "fffilter.h"
#include "zv/IDataFilter.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginSieveworks {

const char* const Sieveworks::PLUGIN_NAME = "sieveworks";
const char* const Sieveworks::PLUGIN_DESC = "Plugin that manages filters";

Sieveworks sieveworks;

int Sieveworks::initialize(zv::IZarvo* core)
{
    mCore = core;
    addFilters();
    // Only a positive return value counts as registered; onClose relies on the flag to know
    // whether there is something to unregister.
    if (core)
        mRemovalListening = core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &Sieveworks::onDeviceRemovedWrapper,
                                                reinterpret_cast<long>(this)) > 0;
    return 0;
}

void Sieveworks::onDeviceRemovedWrapper(long value, long user)
{
    // Both numbers carry pointers: user is the plug-in object given at registration, value the
    // removed device.
    if (user && value)
        reinterpret_cast<Sieveworks*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void Sieveworks::onDeviceRemoved(zv::IDev* device)
{
    zv::IDataFilterMgr* mgr = mCore ? mCore->filterMgr() : nullptr;
    if (!mgr)
        return;
    zv::PtrList<zv::IDataFilter*> list;
    mgr->deviceFilterList(device, false, &list);
    for (zv::IDataFilter* filter : list.vect()) {
        // The concrete class decides which releaseDevice is called; a filter that is none of these
        // four types is passed over.
        if (auto* ff = dynamic_cast<FFFilter*>(filter))
            ff->releaseDevice();
        else if (auto* bh = dynamic_cast<BHFilter*>(filter))
            bh->releaseDevice();
        else if (auto* bin = dynamic_cast<Binning2x2*>(filter))
            bin->releaseDevice();
        else if (auto* adaptive = dynamic_cast<AdaptiveFF*>(filter))
            adaptive->releaseDevice();
    }
}

void Sieveworks::addFilters()
{
    if (!mCore)
        return;
    zv::PtrList<zv::IDev*> list;
    mCore->deviceList(&list);
    zv::IDataFilterMgr* mgr = mCore->filterMgr();
    if (!mgr)
        return;
    for (zv::IDev* device : list.vect()) {
        if (!device)
            continue;
        // The break leaves only the switch and goes on to the cast, while continue skips to the
        // next device.
        switch (device->deviceType()) {
        case ZV_DEVTYPE_MPX2:
        case ZV_DEVTYPE_MPX3:
        case ZV_DEVTYPE_TPX2:
        case ZV_DEVTYPE_TPX3:
        case ZV_DEVTYPE_DATADEV:
            break;
        default:
            continue;
        }
        // Every pixel device type derives from IDevMpx; the cast checks it all the same.
        auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
        if (!mpx)
            continue;
        // Each filter is registered before the next is made; a refusal stops none of them.
        mgr->addDeviceFilter(device, new FFFilter(mCore, mpx));
        mgr->addDeviceFilter(device, new BHFilter(mCore, mpx));
        mgr->addDeviceFilter(device, new Binning2x2(mCore, mpx));
        mgr->addDeviceFilter(device, new AdaptiveFF(mCore, mpx));
    }
}

int Sieveworks::onStart() { return 0; }
int Sieveworks::onClose()
{
    // Event, function and user value repeat those given at registration. Clearing the flag
    // afterwards makes a second close do nothing.
    if (mCore && mRemovalListening)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &Sieveworks::onDeviceRemovedWrapper, reinterpret_cast<long>(this));
    mRemovalListening = false;
    return 0;
}
const char* Sieveworks::name() const { return PLUGIN_NAME; }
const char* Sieveworks::description() const { return PLUGIN_DESC; }
zv::IObject* Sieveworks::privateInterface() { return nullptr; }

} // namespace PluginSieveworks

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &PluginSieveworks::sieveworks; }
