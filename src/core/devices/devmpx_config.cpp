// Where a pixel device's configuration lives and how it is found, loaded and saved: its
// keys in a settings store, the default, per-chip and factory files, and the device's own
// memory.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "devices/devmpx.h"
#include "settings/SettingsBin.h"
#include "settings/SettingsXml.h"
#include "strutils.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zvcore.h"
#include "zverrors.h"

namespace zv {

namespace {

// Section for the values of the whole device; the values of a single chip go into a section named
// after its chip ID.
const char* const SETTINGS = "Settings";

// True for anything stat can reach, a folder included; false for every failure of stat, so a path
// that may not be searched counts as missing too.
bool fileExists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

} // namespace

// Cuts the place inside a file off a path so that the file itself can be looked for:
// "/data/a.h5:run1" gives "/data/a.h5". A null path gives an empty string, and a path without a
// dot comes back whole, even with a colon in it.
std::string getFileNameWithoutSubPath(const char* path)
{
    if (!path)
        return std::string();
    std::string text = path;
    size_t dot = text.rfind('.');
    if (dot == std::string::npos)
        return text;
    size_t slash = text.rfind('/');
    size_t colonAfterDot = text.find(':', dot);
    bool isExtension = slash == std::string::npos || dot > slash || colonAfterDot != std::string::npos;
    // A ':' in the extension starts the place inside the file.
    if (isExtension && colonAfterDot != std::string::npos)
        return text.substr(0, text.find(':'));
    return text;
}

// ---------------------------------------------------------------------------------------
// Main settings and file names

void DevMpx::loadIniSettings(ISettings* mainSettings)
{
    if (!mainSettings)
        return;
    // The current values serve as defaults, so a key missing from the main settings changes
    // nothing.
    readCfgOnInit = mainSettings->getBool("DevMpx", "ReadCfgOnInit", readCfgOnInit);
    writeCfgOnClose = mainSettings->getBool("DevMpx", "WriteCfgOnClose", writeCfgOnClose);
}

// Builds dir/name-part.xml: "/cfg", a device named "Dev" and the part "A01" give
// "/cfg/Dev-A01.xml". The part is the chips' summary name for a whole device, or one chip ID for a
// per-chip file.
std::string DevMpx::configFileName(const char* dir, const std::string& part)
{
    return std::string(dir ? dir : "") + "/" + (info.name ? info.name : "") + "-" + part + ".xml";
}

// Swaps in the shared VESSA name only for that device type and only when path is missing. The
// returned fallback is not checked for existence, so callers test the result themselves.
std::string DevMpx::withVessaFallback(const char* dir, const std::string& path)
{
    if (info.type != ZV_DEVINFO_TYPE_VESSA_DASKOR || fileExists(path))
        return path;
    return std::string(dir ? dir : "") + "/VESSA-" + getChipIDsSummaryName() + ".xml";
}

// Gives the name that saveConfigToFile writes to when it gets no path. It does not apply the VESSA
// fallback, so a load without a path may read a different file.
int DevMpx::defaultConfigFileNameString(IString* path)
{
    std::string name = configFileName(zvCore.configsDir(), getChipIDsSummaryName());
    if (path)
        path->set(name.c_str());
    return 0;
}

namespace {

// An integer is positive when it is not 0; anything else is read as the store reads a bool.
bool polarityIsPositive(const ISettings* settings, const std::string& text)
{
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 0);
    // The number must take up the whole text: "5" and "0x0" are decided here, while "true" or "5x"
    // go on to getBool.
    if (end != text.c_str() && *end == '\0')
        return value != 0;
    return settings->getBool(SETTINGS, "Polarity", true);
}

} // namespace

bool DevMpx::hasDefaultConfig() { return false; }

// ---------------------------------------------------------------------------------------
// Loading

int DevMpx::loadConfigFromFile(const char* path)
{
    // Stays held through the fallbacks below, which take a Guard again on the same thread, so a
    // Guard has to allow nesting.
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    std::string file;
    if (path) {
        file = path;
    } else {
        const char* dir = zvCore.configsDir();
        file = withVessaFallback(dir, configFileName(dir, getChipIDsSummaryName()));
    }
    // Only the file part can be checked on disk; the full text, with any place inside the file,
    // still goes to the base class below.
    if (!fileExists(getFileNameWithoutSubPath(file.c_str()))) {
        // A path the caller named is not replaced by another source; the fallbacks serve only the
        // default name.
        if (path)
            return logError(ZV_ERR_OPEN_FILE, "File %s does not exist", path);
        // The chips' own files come before the factory configuration. configRead is set here
        // because loadConfigFromChipConfigs does not set it.
        if (loadConfigFromChipConfigs() == 0) {
            configRead = true;
            return 0;
        }
        if (loadFactoryConfig() == 0)
            return 0;
        // An error is returned even though the device can go on with its defaults, so callers can
        // tell that nothing was loaded.
        return logError(ZV_ERR_OPEN_FILE, "No configuration for device %s-%s. Default will be used.",
                        info.name ? info.name : "", getChipIDsSummaryName().c_str());
    }
    return Dev::loadConfigFromFile(file.c_str());
}

namespace {

// A DAC that only one family's DAC set writes into a chip's section, so that a configuration
// tells the detector it was saved for. The Medipix2 family's two chips differ in their own.
struct FamilyMark {
    uint32_t chipType;
    const char* key;
};
constexpr FamilyMark kFamilyMarks[] = {
    {ZV_CHIPTYPE_TPX, "Hist"},        {ZV_CHIPTYPE_MXR, "DelayN"},    {ZV_CHIPTYPE_MPX3, "Threshold7"},
    {ZV_CHIPTYPE_TPX3, "PllVCntrl"}, {ZV_CHIPTYPE_TPX2, "BiasSLSVS"},
};

// An empty name marks a chip type without an entry; foreignConfigDetector then makes no judgement.
const char* detectorName(uint32_t chipType)
{
    switch (chipType) {
    case ZV_CHIPTYPE_MXR: return "Medipix2";
    case ZV_CHIPTYPE_TPX: return "Timepix";
    case ZV_CHIPTYPE_MPX3: return "Medipix3";
    case ZV_CHIPTYPE_TPX3: return "Timepix3";
    case ZV_CHIPTYPE_TPX2: return "Timepix2";
    default: return "";
    }
}

// Medipix2 and Timepix chips share one device family and its configuration.
uint32_t familyOf(uint32_t chipType) { return chipType == ZV_CHIPTYPE_TPX ? ZV_CHIPTYPE_MXR : chipType; }

} // namespace

// Returns the detector the store was saved for and this device's detector, or two empty strings
// when there is no mismatch to report. On a Timepix3 device, a store whose only mark is
// "Threshold7" gives "Medipix3" and "Timepix3"; if any section also holds "PllVCntrl", the result
// is empty.
std::pair<std::string, std::string> DevMpx::foreignConfigDetector(const ISettings* store) const
{
    const uint32_t own = mpxInfo.chipType;
    const char* ownName = detectorName(own);
    if (!store || !*ownName)
        return {};
    // The detectors whose DACs the file holds; one of them this device's family: its own.
    uint32_t found = 0;
    for (const std::string& section : store->getPathItems("")) {
        for (const FamilyMark& mark : kFamilyMarks) {
            if (!store->itemExists(section.c_str(), mark.key))
                continue;
            // One mark of the own family settles it, even after a foreign one was found. Comparing
            // families lets a Medipix2 device accept a store with the Timepix mark "Hist".
            if (familyOf(mark.chipType) == familyOf(own))
                return {};
            // The first foreign mark names the detector; the search goes on because a later
            // section may still hold an own mark.
            if (found == 0)
                found = mark.chipType;
        }
    }
    if (found == 0)
        return {};
    return {detectorName(found), ownName};
}

// Merges the files of all chips in memory and applies them only at the end, so one missing or
// unreadable file fails the load before any setting of the device changes.
int DevMpx::loadConfigFromChipConfigs()
{
    SettingsXml combined("");
    for (const std::string& id : chipIds) {
        std::string file = configFileName(zvCore.configsDir(), id);
        if (!fileExists(file))
            return logError(ZV_ERR_OPEN_FILE, "Configuration file for chip (%s) not found.", file.c_str());
        SettingsXml chip(file.c_str());
        // An unreadable chip file must not pass for a configuration that keeps every value.
        if (chip.load() != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read settings from file %s (%s)", file.c_str(),
                            chip.getLastError());
        combined.addFromISettings(&chip);
    }
    return loadConfigWhole(&combined, "of the chips' files");
}

// Prefers the factory file and turns to the device's memory only when that file is missing; a
// factory file that exists but fails to load returns its error.
int DevMpx::loadFactoryConfig()
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    const char* dir = zvCore.factoryDataDir();
    std::string file = withVessaFallback(dir, configFileName(dir, getChipIDsSummaryName()));
    // Passing an explicit path matters: with a null one, loadConfigFromFile could come back here
    // through its own fallback.
    if (fileExists(file))
        return loadConfigFromFile(file.c_str());
    if (hwMpx->isConfigurationInDeviceSupported() && hwMpx->hasConfigurationInDevice())
        return loadConfigFromDevice();
    return logError(ZV_ERR_NOT_FOUND, "Factory configuration file (%s) not found.", file.c_str());
}

// Applies a store to the device: layout, device-wide values, chip values, refresh steps and bias,
// then the base class's part. Most missing keys keep the current value. An error does not mean
// that nothing changed, since earlier steps are not undone.
int DevMpx::loadConfigFromSettings(ISettings* settings)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");

    {
        // The layout and the pixel size derived from it change under one lock, so that a holder of
        // this lock does not see a new layout with the old size.
        auto records = lockPixCfgRecords();
        chipsLayout.loadFromSettings(settings);
        // A chip is 256 pixels on a side: a layout 2 chips wide and 1 high gives 512 x 256.
        widthPx = chipsLayout.width() * 256;
        heightPx = chipsLayout.height() * 256;
    }

    biasVolts = settings->getDouble(SETTINGS, "Bias", biasVolts);
    sensorRefreshEnabled = settings->getBool(SETTINGS, "SensorRefreshEnabled", sensorRefreshEnabled);
    // The next read replaces the text even when its key is missing, so the old one is kept for the
    // case that the new steps are refused.
    const std::string keptRefreshText = sensorRefreshText;
    sensorRefreshText = settings->getString(SETTINGS, "SensorRefresh", "");
    sensorRefreshTime = settings->getDouble(SETTINGS, "SensorRefreshTime", sensorRefreshTime);
    // Unlike the values above, these two do not keep their current setting when the key is
    // missing: they go back to -1 and 0.
    extBiasSerial = settings->getInt(SETTINGS, "ExtBiasSerial", -1);
    extBiasSrcIndex = static_cast<uint32_t>(settings->getInt(SETTINGS, "ExtBiasSrcIndex", 0));
    interpolationEnabled = settings->getBool(SETTINGS, "InterpolateMaskedPixels", interpolationEnabled);
    interpolationFlags = static_cast<uint32_t>(
        settings->getInt(SETTINGS, "InterpolateMaskedPixelsFlags", static_cast<int32_t>(interpolationFlags)));

    // Only stores written by hand carry one polarity for all chips. Timepix3 keeps a mask of
    // positive chips under the same key, so any non-zero integer reads as positive.
    std::string polarity = settings->getString(SETTINGS, "Polarity", "");
    // Runs before the loop over the chips, so that a polarity in a chip's own section has the last
    // word.
    if (!polarity.empty())
        setPolarityPositive(-1, polarityIsPositive(settings, polarity));

    // Bounded by both lists, as they may differ in length; chipPolarity is read with the same
    // index and must be at least as long as the shorter one.
    for (size_t i = 0; i < chipIds.size() && i < chipSensorInfos.size(); ++i) {
        const char* section = chipIds[i].c_str();
        setPolarityPositive(static_cast<int>(i), settings->getBool(section, "Polarity", chipPolarity[i]));
        ChipSensorInfo& sensor = chipSensorInfos[i];
        sensor.type = settings->getString(section, "SensorType", sensor.type.c_str());
        sensor.thickness = settings->getDouble(section, "SensorThickness", sensor.thickness);
        sensor.pitch = settings->getDouble(section, "SensorPitch", sensor.pitch);
    }

    // Steps beyond their bounds are refused with the reason; the ones before stay.
    const int refreshRc = loadSensorRefreshFromString(sensorRefreshText.c_str());
    // Keeps the stored text in line with the refusal, so a later save does not write out steps
    // that were not accepted.
    if (refreshRc != 0)
        sensorRefreshText = keptRefreshText;

    // A stored bias outside the range becomes the limit nearer to 0 V, the safer end; a
    // stored text that is not a number counts as outside.
    double minimum = mpxInfo.biasMin;
    double maximum = mpxInfo.biasMax;
    // NaN needs its own test because both comparisons are false for it. With a range of 5 to 500,
    // a stored 900 becomes 5, not 500; with -400 to -5 it becomes -5. Limits equally far from 0
    // give the minimum.
    if (std::isnan(biasVolts) || biasVolts < minimum || biasVolts > maximum)
        biasVolts = std::fabs(maximum) < std::fabs(minimum) ? maximum : minimum;
    hwMpx->setBias(biasVolts);

    // The base class's part is loaded even after refused refresh steps, but the refusal is the
    // error reported.
    const int rc = Dev::loadConfigFromSettings(settings);
    return refreshRc != 0 ? refreshRc : rc;
}

// ---------------------------------------------------------------------------------------
// Saving

int DevMpx::saveConfigToSettings(ISettings* settings)
{
    // Held until the base class has written its part too, so the whole store is filled under one
    // hold.
    SaveHold hold(*this);
    if (hold.result())
        return hold.result();
    int result;
    if (!settings) {
        result = logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    } else {
        chipsLayout.saveToSettings(settings);
        settings->setDouble(SETTINGS, "Bias", biasVolts);
        settings->setBool(SETTINGS, "SensorRefreshEnabled", sensorRefreshEnabled);
        settings->setDouble(SETTINGS, "SensorRefreshTime", sensorRefreshTime);
        settings->setString(SETTINGS, "SensorRefresh", sensorRefreshText.c_str());
        settings->setInt(SETTINGS, "ExtBiasSerial", extBiasSerial);
        // Stored as a signed integer and cast back on loading, which returns the same unsigned
        // value.
        settings->setInt(SETTINGS, "ExtBiasSrcIndex", static_cast<int32_t>(extBiasSrcIndex));
        settings->setBool(SETTINGS, "InterpolateMaskedPixels", interpolationEnabled);
        settings->setInt(SETTINGS, "InterpolateMaskedPixelsFlags", static_cast<int32_t>(interpolationFlags));
        for (size_t i = 0; i < chipIds.size() && i < chipSensorInfos.size(); ++i) {
            // Without an ID there is no section to write to, so this chip's polarity and sensor
            // data are left out.
            if (chipIds[i].empty())
                continue;
            const char* section = chipIds[i].c_str();
            settings->setBool(section, "Polarity", chipPolarity[i]);
            settings->setString(section, "SensorType", chipSensorInfos[i].type.c_str());
            settings->setDouble(section, "SensorThickness", chipSensorInfos[i].thickness);
            settings->setDouble(section, "SensorPitch", chipSensorInfos[i].pitch);
        }
        result = Dev::saveConfigToSettings(settings);
    }
    return result;
}

int DevMpx::saveConfigToFile(const char* path)
{
    // The shell of a removed device holds no configuration to save.
    if (hardwareReleased())
        return logRemovedError();
    if (path)
        return Dev::saveConfigToFile(path);
    // The device's own name is used even for a type with the VESSA fallback. Once this file
    // exists, a load without a path picks it over the shared one.
    std::string file = configFileName(zvCore.configsDir(), getChipIDsSummaryName());
    return Dev::saveConfigToFile(file.c_str());
}

// ---------------------------------------------------------------------------------------
// The device's own memory

bool DevMpx::isConfigInDeviceSupported()
{
    return hwMpx.with([](IHwDevMpx* hw) { return hw->isConfigurationInDeviceSupported(); }, false);
}

bool DevMpx::hasConfigInDevice()
{
    return hwMpx.with([](IHwDevMpx* hw) { return hw->hasConfigurationInDevice(); }, false);
}

// Reads the device's memory into a store first and applies it afterwards, so a failed read leaves
// the current settings as they were.
int DevMpx::loadConfigFromDevice()
{
    // Covers the whole function, since the hardware is used for the read, for its error text and
    // again when the bias is applied.
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    if (IGUI* gui = zvCore.gui())
        gui->setSplashMessage(str::format("Loading factory config: %s ...", fullNameCopy().c_str()).c_str());
    SettingsBin store("");
    int result = hwMpx->loadConfigurationFromDevice(&store);
    if (result != 0)
        return logError(ZV_ERR_NOT_FOUND, "Cannot load configuration from the device. (%d %s)", result,
                        hwLastError().c_str());
    {
        // Taken only for applying the store; a caller such as loadFactoryConfig already holds one
        // at this point.
        Guard guard(*this);
        if (guard.result())
            return guard.result();
        result = loadConfigWhole(&store, "in the device's memory");
    }
    if (result == 0)
        configRead = true;
    return result;
}

// Collects the configuration in memory first, so the device's memory is not written when
// collecting fails.
int DevMpx::saveConfigToDevice()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    SettingsBin store("");
    int result = saveConfigToSettings(&store);
    if (result != 0)
        return result;
    // The hardware's own code appears only in the message; callers get ZV_ERR_NOT_FOUND for any
    // failure of this write.
    result = hwMpx->saveConfigurationToDevice(&store);
    if (result != 0)
        return logError(ZV_ERR_NOT_FOUND, "Cannot save configuration to the device. (%d %s)", result,
                        hwLastError().c_str());
    return 0;
}

// Does nothing without a GUI. The percentage is shown as given, without a range check: 40 reads
// "(40 %)...".
void DevMpx::showSplashLoadingProgress(int percent)
{
    if (IGUI* gui = zvCore.gui())
        gui->setSplashMessage(
            str::format("Loading factory config: %s (%d %%)...", fullNameCopy().c_str(), percent).c_str());
}

} // namespace zv
