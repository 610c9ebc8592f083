// The image-filter plug-in: when the core initialises it, every pixel device present gets the
// plug-in's filters, in a fixed order, registered with the core's filter manager, which owns
// them from then on. The plug-in itself offers no interface. A device that goes away takes
// its filters' link to it along; the filters stay with the manager until the exit.
#pragma once

#include "zv/IZvPlugin.h"

namespace zv {
class IDev;
class IZarvo;
}

namespace PluginSieveworks {

class Sieveworks : public zv::IZvPlugin {
public:
    static const char* const PLUGIN_NAME;
    static const char* const PLUGIN_DESC;

    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override;
    const char* name() const override;
    const char* description() const override;
    zv::IObject* privateInterface() override;
    virtual ~Sieveworks() = default;

    static void onDeviceRemovedWrapper(long value, long user);

private:
    void addFilters();
    // The device's filters of this plug-in let it go; the filter manager keeps them.
    void onDeviceRemoved(zv::IDev* device);

    zv::IZarvo* mCore = nullptr;
    bool mRemovalListening = false;
};

extern Sieveworks sieveworks;

} // namespace PluginSieveworks
