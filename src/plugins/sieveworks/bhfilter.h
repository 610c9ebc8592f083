// The beam-hardening filter: turns a frame of counts into a frame of absorber thickness. Each
// pixel's ln(count rate) is compared with the masks' (frames measured through absorbers of
// known thickness, per pixel or, for time delayed integration, per column) and the thickness
// is interpolated between the two masks that bracket it, or extrapolated from the first or
// last pair. Bad pixels (masks that contradict each other, or zero results) can be replaced
// by the mean of their neighbours.
//
// No lock: one thread at a time uses a filter; its settings window runs on the GUI thread.
#pragma once

#include <string>
#include <vector>

#include "databuff.h"
#include "filterbase.h"
#include "ibhfilter.h"
#include "zv/IDataFilter.h"
#include "zv/IDevMpx.h"

namespace zv {
class IMpxFrame;
}

namespace PluginSieveworks {

class DlgBHStg;

class BHMask {
public:
    virtual ~BHMask() = default;

    Buffer<double> data;         // one value per pixel: counts, or ln(count / time) once converted
    Buffer<double> tdiProfile;   // one value per column: the column's mean over the rows
    double acqTime = 0;
    double thickness = 0;
    std::string name;
    uint64_t width = 0;
    uint64_t height = 0;
    bool logarithmed = false;
};

class BHFilter : public zv::IDataFilter, public IBHFilter {
public:
    static constexpr uint32_t LOG_FLAGS = 0;
    static constexpr double AUTO = -1.0;

    BHFilter(zv::IZarvo* core, zv::IDevMpx* device);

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

    virtual ~BHFilter();

    int addMaskFromFile(const char* path, double thickness, double acqTime) override;
    virtual int addMaskFromFiles(const std::vector<std::string>& paths, double thickness, double acqTime);
    virtual int addMaskFromFrame(zv::IMpxFrame* frame, double thickness, double acqTime);
    int addMaskFromAcqData(double thickness) override;
    int removeMask(unsigned index) override;
    int removeAllMasks() override;
    int loadBadPixelsFromFile(const char* path) override;
    int saveBadPixelsToFile(const char* path) override;
    int generateBadPixels() override;
    int interpolateBadPixels(zv::IMpxFrame* frame) override;
    void setInterpolateBadPixelsEnabled(bool on) override;
    bool isInterpolateBadPixelsEnabled() override;
    void setUseZeroPixelsAsBad(bool on) override;
    bool isUseZeroPixelsAsBadEnabled() override;
    // The correction of a frame measured for acqTime seconds, in place (the frame becomes a
    // frame of doubles). 0 or -1005.
    virtual int filterFrame(zv::IMpxFrame* frame, double acqTime);
    virtual void setTDI(bool on);
    // The masks themselves: the settings window edits their name, thickness and time.
    virtual std::vector<BHMask*>& masks();
    virtual std::string lastError() const;
    uint32_t getObjectID() override;
    const char* getObjectName() override;

    // Turns every mask not yet converted into logarithms of count rates.
    void logarithmMasks();
    // Orders the masks by ascending thickness, as the correction expects.
    void sortMasks();
    // Writes the settings file last given to loadFromSettings (nothing while there is none).
    void saveToSettingsFile();

    bool isTDI() const { return mTDI; }
    uint64_t maskSize() const { return mMaskSize; }
    const Buffer<unsigned char>& badPixels() const { return mBadPixels; }
    const std::string& settingsFilePath() const { return mSettingsPath; }
    DlgBHStg* settingsWindow() const { return mWindow; }
    zv::IZarvo* core() const { return mCore; }

private:
    // Logs the text, keeps it as the last error and returns value.
    int logError(int value, const char* format, ...) __attribute__((format(printf, 3, 4)));
    zv::IData* logError(zv::IData* value, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Checks data given to applyFilter/applyFilterReplace; the frame or null (error logged,
    // *code set).
    zv::IMpxFrame* frameToFilter(const zv::IData* data, int* code);
    void clearMasks();

    std::string mLastError;
    zv::IZarvo* mCore;
    FilterDevice mDevice;
    std::vector<BHMask*> mMasks;
    std::string mSettingsPath;
    Buffer<unsigned char> mBadPixels;
    Buffer<unsigned char> mMarks;
    DlgBHStg* mWindow = nullptr;
    uint64_t mMaskSize = 0;
    bool mUseZeroAsBad = false;
    bool mInterpolate = true;
    bool mHadStoredMasks = false;
    bool mTDI = false;
};

} // namespace PluginSieveworks
