/*
 * Puts the adaptive correction engine behind the host's data filter interface. Settings or changed
 * parameters go into one configuration, and each change of it reloads the engine, whose outcome is
 * kept as a loaded flag. Frames are corrected in place, or on a duplicate when the input has to
 * stay as it is; both ways run through the same routine. The configuration, the engine and the
 * flag share one mutex that is not recursive, so methods that lock it must be called with it free.
 * The heap file's name comes from the settings store, so a load from settings has to precede the
 * correction.
 */
#include "adaptiveff.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "databuff.h"
#include "fileutils.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace PluginSieveworks {

namespace {

constexpr const char* SECTION = "Settings";

// The stored threshold is an int: the fraction is dropped, and a value beyond the int range
// is held at its end rather than left undefined.
int32_t truncated(float value)
{
    // NaN passes through std::clamp unchanged, because its comparisons are false, and converting
    // it to an integer is undefined.
    if (std::isnan(value))
        return 0;
    // Clamped as double because float cannot hold 2147483647 and would round it up to 2147483648,
    // one past the range. 12.9 gives 12, -3.7 gives -3 and 3e9 gives 2147483647.
    return int32_t(std::clamp(double(value), -2147483648.0, 2147483647.0));
}

} // namespace

// Without a core there is no parameter manager, so params can stay null and its users test for
// that. The parameters themselves are created by the first load from settings that finds its heap
// file.
AdaptiveFF::AdaptiveFF(zv::IZarvo* core, zv::IDevMpx* device)
    : mCore(core), mpxDevice(device), params(core ? core->createParamMgr() : nullptr),
      aic(std::make_unique<c_AIC>()), cfg(std::make_unique<c_AIC::AICCfg>())
{
}

AdaptiveFF::~AdaptiveFF()
{
    // The manager is released through its own destroy(), not by delete; the engine and the
    // configuration free themselves.
    if (params)
        params->destroy();
}

int AdaptiveFF::filterType() const { return ZV_DATAFILTER_NORMAL; }
void AdaptiveFF::filterNameStr(zv::IString* name) const
{
    if (name)
        name->set("AdaptiveFF");
}
void AdaptiveFF::filterDescriptionStr(zv::IString* description) const
{
    if (description)
        description->set("Adaptive flat-field correction");
}
zv::IDevMpx* AdaptiveFF::device() const { return mpxDevice; }
bool AdaptiveFF::isDataSupported(zv::IData* data) const { return data && data->dataFormat() == ZV_DATAFORMAT_FRAME; }
// The new instance gets the same core and device but its own engine and a default configuration;
// nothing loaded here is carried over. It is released with destroy().
zv::IDataFilter* AdaptiveFF::createNewInstance() const { return new AdaptiveFF(mCore, mpxDevice); }
zv::IParamMgr* AdaptiveFF::parameters() const { return params; }
bool AdaptiveFF::hasConfigGUI() const { return false; }
void AdaptiveFF::showConfigGUI() {}
zv::IObject* AdaptiveFF::privateInterface() { return nullptr; }
// Requires an object made with new, as createNewInstance does, and the object must not be touched
// afterwards.
void AdaptiveFF::destroy() { delete this; }
uint32_t AdaptiveFF::getObjectID() { return 0; }
const char* AdaptiveFF::getObjectName() { return "AdaptiveFFInterface"; }

// A snapshot: the state may change as soon as the lock is released, so applyFilterReplace tests
// the flag again under its own lock.
bool AdaptiveFF::isLoaded() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return loaded;
}

c_AIC::AICCfg AdaptiveFF::configuration() const
{
    std::lock_guard<std::mutex> hold(mLock);
    // Returns a copy, so callers can work through the values without holding the lock.
    return *cfg;
}

// ---- configuration --------------------------------------------------------------------------

void AdaptiveFF::initEngine()
{
    // Takes mLock itself, so callers must have left their own locked block first. A failure is
    // logged and kept in the flag, not returned.
    bool ok = false;
    {
        std::lock_guard<std::mutex> hold(mLock);
        try {
            ok = aic->Init(*cfg) == 0;
        } catch (const std::exception&) {
            // An allocation that a damaged file asked for, or an image operation refused.
            ok = false;
        }
        // Set under the same lock as Init, so no correction can see the old flag with a newly
        // initialized engine.
        loaded = ok;
    }
    if (!ok)
        logError(0, "Cannot initialize adaptive FF filter");
}

void AdaptiveFF::createParams()
{
    if (!params)
        return;
    const long user = reinterpret_cast<long>(this);
    const uint32_t stg = ZV_PAR_SAVETOSTG;
    // One consistent copy is taken first, so the lock is free while the manager is being called.
    c_AIC::AICCfg c = configuration();
    // Read-only and without a callback, so it never reaches paramChanged.
    params->createString("Version", "Version", "1.5", nullptr, 0, ZV_PAR_READONLY);
    params->createI32("Interpolation", "Interpolation", c.interpolation, onParamChange, user, stg);
    params->createI32("Search", "Search", c.search, onParamChange, user, stg);
    params->createString("LogFile", "LogFile", c.logFile.c_str(), onParamChange, user, stg);
    params->createString("LogQualityValuesFile", "Log quality values output file", c.qfValuesFile.c_str(),
                         onParamChange, user, stg);
    params->createBOOL("DumpCompensationImages", "Dump compensation images", c.dumpCompensationImages,
                       onParamChange, user, stg);
    // paramChanged compares these names letter by letter, so a name has to be changed in both
    // places or its edits are ignored.
    params->createBOOL("PPEanbled", "Enable post proceesing (PP)", c.ppEnabled, onParamChange, user, stg);
    params->createDouble("PPBadPixelsDetectorMultiplicator", "PP Bad Pixels Detector Multiplicator",
                         c.ppBadPixelsDetectorMultiplicator, onParamChange, user, stg);
    params->createString("PPBadPixCustomMask", "PP Bad Pixels Custom Mask", c.ppBadPixelsCustomMaskFile.c_str(),
                         onParamChange, user, stg);
    params->createDouble("PPMedianMin", "PP Median Min", c.ppMedianMin, onParamChange, user, stg);
    params->createDouble("PPMedianMax", "PP Median Max", c.ppMedianMax, onParamChange, user, stg);
    params->createString("QFCustomMaskFile", "QF Custom Mask File", c.qfCustomMaskFile.c_str(), onParamChange,
                         user, stg);
    params->createI32("QFBorderMaskSize", "QF Border Mask Size", c.qfBorderMaskSize, onParamChange, user, stg);
    params->createI32("QFTileSize", "QF Tile Size", c.qfTileSize, onParamChange, user, stg);
    // The configuration holds this as float but the parameter is an int: 2.7 is shown as 2, and an
    // edit comes back as a whole number.
    params->createI32("QFTileThreshold", "QF Tile Threshold", truncated(c.qfTileThreshold), onParamChange, user,
                      stg);
    params->createString("Kernel", "QF HP Fileter Kernel", c_AIC::kernelText(c.kernel).c_str(), onParamChange,
                         user, stg);
}

int AdaptiveFF::onParamChange(zv::IParam* param, bool read, long user)
{
    // Reads need no work, since the parameter already holds its value; only writes go on to the
    // object passed in user.
    if (read || !param || !user)
        return 0;
    return reinterpret_cast<AdaptiveFF*>(user)->paramChanged(param);
}

int AdaptiveFF::paramChanged(zv::IParam* param)
{
    const std::string name = param->name();
    {
        std::lock_guard<std::mutex> hold(mLock);
        c_AIC::AICCfg& c = *cfg;
        if (name == "Interpolation")
            c.interpolation = param->getI32();
        else if (name == "Search")
            c.search = param->getI32();
        else if (name == "LogFile")
            c.logFile = param->getString();
        else if (name == "LogQualityValuesFile")
            c.qfValuesFile = param->getString();
        else if (name == "DumpCompensationImages")
            c.dumpCompensationImages = param->getBOOL();
        else if (name == "PPEanbled")
            c.ppEnabled = param->getBOOL();
        else if (name == "PPBadPixelsDetectorMultiplicator")
            c.ppBadPixelsDetectorMultiplicator = float(param->getDouble());
        else if (name == "PPBadPixCustomMask")
            c.ppBadPixelsCustomMaskFile = param->getString();
        else if (name == "PPMedianMin")
            c.ppMedianMin = float(param->getDouble());
        else if (name == "PPMedianMax")
            c.ppMedianMax = float(param->getDouble());
        else if (name == "QFCustomMaskFile")
            c.qfCustomMaskFile = param->getString();
        else if (name == "QFBorderMaskSize")
            c.qfBorderMaskSize = param->getI32();
        else if (name == "QFTileSize")
            c.qfTileSize = param->getI32();
        else if (name == "QFTileThreshold")
            c.qfTileThreshold = float(param->getI32());
        else if (name == "Kernel")
            c.kernel = c_AIC::parseKernel(param->getString());
    }
    // Placed after the locked block because initEngine locks again. It runs for every write, even
    // one whose name matched nothing, and a failed load still returns 0.
    initEngine();
    return 0;
}

int AdaptiveFF::saveToSettings(zv::ISettings* store)
{
    if (!store)
        return 0;
    // The heap file is left out of the stored values, since loading derives it from the settings
    // file's name. Several keys differ from the parameter names, so match them with
    // loadFromSettings, not with createParams.
    const c_AIC::AICCfg c = configuration();
    store->setInt(SECTION, "Interpolation", c.interpolation);
    store->setInt(SECTION, "Search", c.search);
    store->setString(SECTION, "LogFile", c.logFile.c_str());
    store->setString(SECTION, "LogQualityValuesFile", c.qfValuesFile.c_str());
    store->setBool(SECTION, "DumpCompensationImages", c.dumpCompensationImages);
    store->setBool(SECTION, "PPEnabled", c.ppEnabled);
    store->setDouble(SECTION, "PPBadPixelsDetectorMultiplicator", c.ppBadPixelsDetectorMultiplicator);
    store->setString(SECTION, "BadPixelsCustomMaskFile", c.ppBadPixelsCustomMaskFile.c_str());
    store->setDouble(SECTION, "PPMedianMin", c.ppMedianMin);
    store->setDouble(SECTION, "PPMedianMax", c.ppMedianMax);
    store->setString(SECTION, "CustomMaskFile", c.qfCustomMaskFile.c_str());
    store->setInt(SECTION, "QfBorderMaskSize", c.qfBorderMaskSize);
    store->setInt(SECTION, "QfTileSize", c.qfTileSize);
    store->setInt(SECTION, "QfTileThreshold", truncated(c.qfTileThreshold));
    store->setString(SECTION, "Kernel", c_AIC::kernelText(c.kernel).c_str());
    return 0;
}

int AdaptiveFF::loadFromSettings(zv::ISettings* store)
{
    if (!store)
        return 0;
    settingsFilePath = store->getFilePath();
    // The heap file shares the settings file's name, with .bin in place of the extension.
    const std::string heap = zv::getFileNameWithoutExt(settingsFilePath.c_str()) + ".bin";
    std::error_code ec;
    // The error_code overload reports a failed query as false instead of throwing. Leaving here
    // keeps the configuration and the engine as they were.
    if (!std::filesystem::exists(heap, ec))
        return logError(0, "Cannot open data file");
    {
        std::lock_guard<std::mutex> hold(mLock);
        c_AIC::AICCfg& c = *cfg;
        c.heapFile = heap;
        // Each current value is handed over as the fallback, so a key missing from the store
        // leaves its setting alone.
        c.interpolation = store->getInt(SECTION, "Interpolation", c.interpolation);
        c.search = store->getInt(SECTION, "Search", c.search);
        c.logFile = store->getString(SECTION, "LogFile", c.logFile.c_str());
        c.qfValuesFile = store->getString(SECTION, "LogQualityValuesFile", c.qfValuesFile.c_str());
        c.dumpCompensationImages = store->getBool(SECTION, "DumpCompensationImages", c.dumpCompensationImages);
        c.ppEnabled = store->getBool(SECTION, "PPEnabled", c.ppEnabled);
        c.ppBadPixelsDetectorMultiplicator =
            float(store->getDouble(SECTION, "PPBadPixelsDetectorMultiplicator", c.ppBadPixelsDetectorMultiplicator));
        c.ppBadPixelsCustomMaskFile =
            store->getString(SECTION, "BadPixelsCustomMaskFile", c.ppBadPixelsCustomMaskFile.c_str());
        c.ppMedianMin = float(store->getDouble(SECTION, "PPMedianMin", c.ppMedianMin));
        c.ppMedianMax = float(store->getDouble(SECTION, "PPMedianMax", c.ppMedianMax));
        c.qfCustomMaskFile = store->getString(SECTION, "CustomMaskFile", c.qfCustomMaskFile.c_str());
        c.qfBorderMaskSize = store->getInt(SECTION, "QfBorderMaskSize", c.qfBorderMaskSize);
        c.qfTileSize = store->getInt(SECTION, "QfTileSize", c.qfTileSize);
        // The fallback is truncated too, so even with the key missing 2.7 becomes 2.
        c.qfTileThreshold = float(store->getInt(SECTION, "QfTileThreshold", truncated(c.qfTileThreshold)));
        c.kernel = c_AIC::parseKernel(store->getString(SECTION, "Kernel", c_AIC::kernelText(c.kernel).c_str()));
    }
    // Done once, after the configuration is filled, so the parameters start with the loaded
    // values. It must stay outside the lock, which createParams takes through configuration().
    if (params && params->count() == 0)
        createParams();
    initEngine();
    return 0;
}

// ---- correction -----------------------------------------------------------------------------

zv::IData* AdaptiveFF::applyFilter(const zv::IData* data, int)
{
    // The cast is there to call the accessors; the input is not written, as the correction works
    // on the duplicate.
    auto* input = const_cast<zv::IData*>(data);
    zv::IMpxFrame* frame = input && input->dataFormat() == ZV_DATAFORMAT_FRAME ? input->asIMpxFrame(0) : nullptr;
    if (!frame)
        return logError(static_cast<zv::IData*>(nullptr), "Cannot filter data that is not of type IMpxFrame");
    // An early test that spares duplicating the frame.
    if (!isLoaded())
        return logError(static_cast<zv::IData*>(nullptr), "No adaptive correction loaded");
    zv::IMpxFrame* out = frame->duplicateFrame();
    if (!out)
        return logError(static_cast<zv::IData*>(nullptr), "Cannot duplicate frame");
    if (applyFilterReplace(out, 0) != 0) {
        // The reason is already on the splash.
        out->decRefCount();
        return nullptr;
    }
    // The caller takes over the duplicate's reference.
    return out;
}

int AdaptiveFF::applyFilterReplace(zv::IData* data, int)
{
    zv::IMpxFrame* frame = data && data->dataFormat() == ZV_DATAFORMAT_FRAME ? data->asIMpxFrame(0) : nullptr;
    if (!frame)
        return logError(0, "Cannot filter data that is not of type IMpxFrame");
    // The values as doubles without converting the frame yet: a correction that fails leaves
    // the frame as it came.
    zv::DataBuff<double> values;
    if (frame->dataCopy(&values, ZV_FRAMETYPE_DOUBLE) != 0)
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot filter data - compensation error");
    const uint32_t width = frame->width(), height = frame->height();
    ImageContainer result;
    int rc = -1;
    {
        // Held for the whole correction: the calibration set does no locking of its own and moves
        // a cursor, and a parameter change could otherwise reload the engine midway.
        std::lock_guard<std::mutex> hold(mLock);
        // The flag may have dropped since applyFilter tested it. The code is only noted here and
        // logged once the lock is released.
        if (!loaded)
            rc = ZV_ERR_NOT_FOUND;
        else
            try {
                AICImage image;
                image.zeros(int(width), int(height));
                // Bounds the copy by the shorter buffer; with 65536 pixels but 65000 values, the
                // last 536 pixels keep the zeros set above.
                const size_t n = std::min<size_t>(size_t(image.size()), values.size());
                float* p = image.data();
                for (size_t i = 0; i < n; ++i)
                    p[i] = float(values.data()[i]);
                float quality = 0;
                // The image is moved in, so neither it nor p may be used after this call.
                rc = aic->CompensateImage(std::move(image), &result, &quality, "", true);
            } catch (const std::exception&) {
                rc = -1;
            }
    }
    if (rc == ZV_ERR_NOT_FOUND)
        return logError(ZV_ERR_NOT_FOUND, "No adaptive correction loaded");
    // The order matters: the frame is converted to double only once the correction has succeeded,
    // so a failed correction leaves its type and values alone.
    if (rc != 0 || frame->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0)
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot filter data - compensation error");
    double* out = frame->dataDouble();
    // The result's size comes from the engine, so the shorter length limits the copy; pixels
    // beyond it keep their converted input values.
    const size_t n = std::min<size_t>(size_t(frame->size()), size_t(result.image.size()));
    const float* r = result.image.data();
    for (size_t i = 0; out && i < n; ++i)
        out[i] = r[i];
    return 0;
}

} // namespace PluginSieveworks
