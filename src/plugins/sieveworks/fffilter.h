// The flat-field filter: multiplies every pixel of a device's frames by a coefficient of the
// chosen channel (or, for time delayed integration, by a coefficient of its column) and
// replaces bad pixels by values interpolated from their neighbours. Coefficients come from
// frame files, ".ffc" files, ASCII matrices, measured frames or the filter's settings.
//
// No lock: one thread at a time uses a filter; its dialogs run on the GUI thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "databuff.h"
#include "ffengine.h"
#include "filterbase.h"
#include "iffilter.h"
#include "zv/IDataFilter.h"
#include "zv/IDevMpx.h"

namespace zv {
class IMpxFrame;
}

namespace PluginSieveworks {

class FFFilter : public zv::IDataFilter, public IFFFilter {
public:
    static constexpr uint32_t LOG_FLAGS = ZV_LOGFLG_SPLASH_MSG;

    FFFilter(zv::IZarvo* core, zv::IDevMpx* device);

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

    virtual ~FFFilter();

    int loadCoefficientsFromFile(const char* file, bool flag, int channel) override;
    virtual int loadCoefficientsFromFile(std::vector<std::string> files, bool flag, int channel);
    int saveCoefficientsToFile(const char* file, bool ascii, int channel) override;
    int loadCoefficientsFromAcquisition(bool allFrames, int channel) override;
    bool interpolateBadAndMaskedPixels() const override;
    bool useDeviceMaskForBadPixels() const override;
    bool useZeroPixelsForBadPixels() const override;
    bool useFFCoeffsForBadPixels() const override;
    virtual bool isUsingTDI() const;
    void setInterpolateBadMaskedPixels(bool on) override;
    void setUseDeviceMaskForBadPixels(bool on) override;
    void setUseZeroPixelsForBadPixels(bool on) override;
    void setUseFFCoeffsForBadPixels(bool on) override;
    virtual void useTDI(bool on);
    int loadBadPixelMaskFromFile(const char* file, bool flag) override;
    uint32_t getObjectID() override;
    const char* getObjectName() override;

    // The channel's source text, empty when it has no coefficients.
    std::string loadedCoefficientsFileOrDescr(int channel) const;
    // Removes every channel's coefficients and source text (TDI coefficients and the mask
    // stay).
    void clearAllFilters();
    std::map<int, Buffer<double>> getCoeffsBuff() const;
    // Writes the settings file last given to loadFromSettings, as after the dialog.
    void saveToSettingsFile();
    // Turns the channel's raw image (width x height values) into coefficients in place.
    void prepareCoefficients(int channel, uint32_t width, uint32_t height);
    // Interpolates the bad pixels of a double frame with the current mask. 0 or a code.
    int interpolateBadPixels(zv::IMpxFrame* frame);

    const std::string& badPixelsSource() const { return mBadPixelsSource; }
    const std::map<int, Buffer<double>>& tdiCoeffs() const { return mTdiCoeffs; }
    const Buffer<unsigned char>& badPixelMask() const { return mBadPixelMask; }
    double badOverCoeff() const { return mBadFFOverCoeff; }
    double badUnderCoeff() const { return mBadFFUnderCoeff; }
    zv::IZarvo* core() const { return mCore; }

    // Index of the sub-frame that measured frames contribute, chosen by the user from the
    // names; -1 for whole frames. Runs on the GUI thread.
    static int chooseSubFrame(const std::vector<std::string>& names);

private:
    SIEVEWORKS_LOG_ERROR_MEMBERS

    // Marks the zero pixels of the frame, or the out-of-range coefficients of the channel.
    void maskZeroPixels(zv::IMpxFrame* frame);
    void maskBadCoefficients(const Buffer<double>& coeffs);
    // Multiplies the double values by the channel's coefficients (or its TDI ones).
    void multiply(double* values, uint64_t count, int channel) const;
    // The same, marking the zero values in the mask first (the zero-pixel rule in one pass).
    // The zeros are also listed in mZeroIndexes, ascending. values are the double copy of
    // source, whose own values may be read instead.
    void multiplyMarkingZeros(double* values, uint64_t count, int channel, zv::IMpxFrame* source);
    // interpolateBadPixels for a mask that holds exactly the listed zeros: only they are
    // visited.
    int interpolateListedPixels(zv::IMpxFrame* frame);
    // The sub-frame index for measured frames, asked on the GUI thread; -1 for whole frames.
    int askSubFrame(zv::IMpxFrame* last);
    FFSettings settingsState() const;

    zv::IZarvo* mCore;
    FilterDevice mDevice;
    zv::IParamMgr* mParams;
    std::string mBadPixelsSource = "<Zero pixels>";
    std::string mSettingsPath;
    std::map<int, Buffer<double>> mCoeffs;
    std::map<int, Buffer<double>> mTdiCoeffs;
    std::map<int, std::string> mCoeffsSource;
    Buffer<unsigned char> mBadPixelMask;
    std::vector<uint32_t> mZeroIndexes;
    bool mInterpolate = true;
    bool mUseDevMask = true;
    bool mUseZeroPixels = true;
    bool mUseFFCoeffs = false;
    bool mUseTDI = false;
    double mBadFFOverCoeff = 5.0;
    double mBadFFUnderCoeff = 0.2;
};

} // namespace PluginSieveworks
