// The adaptive flat-field filter: every frame is divided by the calibration image (or the
// mosaic of calibration images) of the device's heap file that leaves it flattest, and
// rescaled. The heap file lies beside the filter's settings file, with the extension ".bin";
// the configuration is a parameter list whose every write re-initialises the engine (and so
// reads the heap file again). No dialog. Errors are shown as the device splash message.
//
// A lock keeps corrections and re-initialisations apart, whatever threads they come from.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "aic.h"
#include "filterbase.h"
#include "zv/IDataFilter.h"
#include "zv/IDevMpx.h"

namespace zv {
class IParam;
}

namespace PluginSieveworks {

class AdaptiveFF : public zv::IDataFilter {
public:
    static constexpr uint32_t LOG_FLAGS = ZV_LOGFLG_SPLASH_MSG;

    AdaptiveFF(zv::IZarvo* core, zv::IDevMpx* device);

    int filterType() const override;
    void filterNameStr(zv::IString* name) const override;
    void filterDescriptionStr(zv::IString* description) const override;
    zv::IDevMpx* device() const override;
    // The device is going away (any thread): the filter no longer reaches it.
    void releaseDevice() { mpxDevice.release(); }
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

    virtual ~AdaptiveFF();
    virtual uint32_t getObjectID();
    virtual const char* getObjectName();

    // For the tests.
    bool isLoaded() const;
    c_AIC::AICCfg configuration() const;
    const std::string& settingsFile() const { return settingsFilePath; }

private:
    SIEVEWORKS_LOG_ERROR_MEMBERS

    static int onParamChange(zv::IParam* param, bool read, long user);
    int paramChanged(zv::IParam* param);
    void createParams();
    // Initialises the engine with a copy of the configuration; reports a failure.
    void initEngine();

    zv::IZarvo* mCore;
    FilterDevice mpxDevice;
    zv::IParamMgr* params;
    std::string settingsFilePath;
    std::unique_ptr<c_AIC> aic;
    std::unique_ptr<c_AIC::AICCfg> cfg;
    bool loaded = false;
    mutable std::mutex mLock;
};

} // namespace PluginSieveworks
