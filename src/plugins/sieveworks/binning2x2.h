// The 2x2 binning filter: every block of 2 x 2 pixels holds the sum of its four values in all
// four places, so the frame keeps its shape. No settings, no dialog.
#pragma once

#include "filterbase.h"
#include "zv/IDataFilter.h"
#include "zv/IDevMpx.h"

namespace PluginSieveworks {

class Binning2x2 : public zv::IDataFilter {
public:
    static constexpr uint32_t LOG_FLAGS = 0;

    Binning2x2(zv::IZarvo* core, zv::IDevMpx* device);

    int filterType() const override;
    void filterNameStr(zv::IString* name) const override;
    void filterDescriptionStr(zv::IString* description) const override;
    zv::IDevMpx* device() const override;
    // The device is going away (any thread): the filter no longer reaches it.
    void releaseDevice() { mDevice.release(); }
    bool isDataSupported(zv::IData* data) const override;
    zv::IDataFilter* createNewInstance() const override;
    zv::IData* applyFilter(const zv::IData* data, int frameIndex) override;
    int applyFilterReplace(zv::IData* data, int frameIndex) override;
    zv::IParamMgr* parameters() const override;
    bool hasConfigGUI() const override;
    void showConfigGUI() override;
    int saveToSettings(zv::ISettings* settings) override;
    int loadFromSettings(zv::ISettings* settings) override;
    zv::IObject* privateInterface() override;
    void destroy() override;

    virtual ~Binning2x2();

    // Sums the 2 x 2 blocks of a width x height matrix; an odd last column or row is left
    // as it is.
    static void binValues(double* values, uint32_t width, uint32_t height);

private:
    SIEVEWORKS_LOG_ERROR_MEMBERS

    zv::IZarvo* mCore;
    FilterDevice mDevice;
    zv::IParamMgr* mParams;
};

} // namespace PluginSieveworks
