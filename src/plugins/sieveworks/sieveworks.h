// The image-filter plug-in: when the core initialises it, every pixel device present gets the
// plug-in's filters, in a fixed order, registered with the core's filter manager, which owns
// them from then on. The plug-in itself offers no interface.
#pragma once

#include "zv/IZvPlugin.h"

namespace zv {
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

private:
    void addFilters();

    zv::IZarvo* mCore = nullptr;
};

extern Sieveworks sieveworks;

} // namespace PluginSieveworks
