// Copying, files and settings stores of the pixel-configuration template.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileutils.h"
#include "pixcfg/bpcfile.h"
#include "pixcfg/mpxpixcfg.h"
#include "settings/McfFile.h"
#include "settings/SettingsXml.h"
#include "typedvalues.h"
#include "zv/ISettings.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

const char* const kItemName = "BinaryPixelCfg";
const char* const kItemDescription = "Binary Pixel Configuration";

bool fileExists(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}

} // namespace

PixCfgFileKind pixCfgFileKind(const char* path)
{
    const size_t length = path ? std::strlen(path) : 0;
    if (length < 4)
        return PixCfgFileKind::Unknown;
    std::string ext(path + length - 4);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".txt")
        return PixCfgFileKind::Txt;
    if (ext == ".bpc")
        return PixCfgFileKind::Bpc;
    if (ext == ".mcf")
        return PixCfgFileKind::Mcf;
    if (ext == ".xml")
        return PixCfgFileKind::Xml;
    return PixCfgFileKind::Unknown;
}

template <typename T>
int MpxPixCfg<T>::copyFromPixCfg(const IMpxPixCfg* pixCfg)
{
    if (!pixCfg)
        return nullPointer("Pixel configuration");
    // A copy of the same family takes the layout (its own snapshot) and chip IDs its records
    // belong to. A device's own configuration keeps its own: the source may be another
    // device's copy.
    const auto* same = dynamic_cast<const MpxPixCfg<T>*>(pixCfg);
    const bool takeLayout = same && same != this && !hasOwnerDevice();
    // The source is read whole under its lock, then written under this one's: two devices'
    // locks are never held at once.
    std::vector<uint8_t> source;
    uint64_t otherSize = 0;
    std::shared_ptr<const MultiChipLayout> sourceLayout;
    std::vector<std::string> sourceIds;
    if (same != this) {
        auto hold = PixCfgRecordsAccess::hold(pixCfg);
        otherSize = pixCfg->byteSize();
        const unsigned char* raw = pixCfg->rawConst();
        if (raw && otherSize)
            source.assign(raw, raw + otherSize);
        if (takeLayout) {
            sourceLayout = same->ownLayout ? same->ownLayout : same->layout ? same->layout->snapshot() : nullptr;
            sourceIds = same->chipIds;
        }
    }
    std::recursive_mutex* own = recordsMutex();
    std::unique_lock<std::recursive_mutex> hold =
        own ? std::unique_lock<std::recursive_mutex>(*own) : std::unique_lock<std::recursive_mutex>();
    if (same == this)
        return 0;
    if (otherSize != records.size) {
        const uint64_t ownSize = records.size;
        if (hold.owns_lock())
            hold.unlock();
        // The core log, not the device's last error: a refused copy is the caller's mistake.
        zvLogMsg(0, "Cannot copy pixel configuration, sizes dont match (%u != %u)", static_cast<unsigned>(otherSize),
                 static_cast<unsigned>(ownSize));
        return ZV_ERR_INVALID_ARG;
    }
    if (!source.empty())
        std::memcpy(records.data, source.data(), source.size());
    if (takeLayout) {
        ownLayout = std::move(sourceLayout);
        layout = ownLayout.get();
        chipIds = std::move(sourceIds);
    }
    return 0;
}

template <typename T>
int MpxPixCfg<T>::loadFromFile(const char* fileName, uint32_t type)
{
    if (!fileName)
        return nullPointer("File name");
    switch (pixCfgFileKind(fileName)) {
    case PixCfgFileKind::Txt: {
        std::vector<uint8_t> scratch(scratchSize());
        // A short file fails before anything is applied, so the records stay as they were.
        if (readAsciiMatrix(fileName, DT_BYTE, matrixSize, scratch.data()) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read picfg from file %s", fileName);
        setBits(type, scratch.data());
        return setToDevice();
    }
    case PixCfgFileKind::Bpc: {
        // Read into a copy of the records, so that a failed or broken-off read changes
        // nothing and the chips beyond a shorter file keep their records.
        std::vector<uint8_t> scratch(records.data, records.data + records.size);
        BpcFile bpc;
        const unsigned long block = static_cast<unsigned long>(CHIP_PIXELS * BYTES_PER_PIXEL);
        if (bpc.load(fileName, scratch.data(), static_cast<unsigned long>(records.size), block) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read picfg from file %s (%s)", fileName, bpc.lastError().c_str());
        if (records.size)
            std::memcpy(records.data, scratch.data(), records.size);
        return setToDevice();
    }
    case PixCfgFileKind::Mcf: {
        McfFile mcf;
        if (mcf.loadFromFile(fileName) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read pixcfg from file %s", fileName);
        // Every chip is read into a copy first: a file that lacks a chip, or holds one cut
        // short, leaves the whole configuration as it was (and nothing is written).
        std::vector<uint8_t> scratch(records.data, records.data + records.size);
        bool incomplete = false;
        if (!chipIds.empty()) {
            const uint64_t block = records.size / chipIds.size();
            for (size_t c = 0; c < chipIds.size(); ++c) {
                uint64_t capacity = block;
                _DataType itemType = DT_BYTE;
                unsigned char* chipBlock = scratch.data() + c * block;
                if (mcf.getItemData(chipIds[c].c_str(), kItemName, chipBlock, &capacity, &itemType) != 0) {
                    logError(ZV_ERR_READ_FILE, "Could not read pixcfg for chip %s in file %s", chipIds[c].c_str(),
                             fileName);
                    incomplete = true;
                }
            }
        }
        if (incomplete)
            return ZV_ERR_READ_FILE;
        if (records.size)
            std::memcpy(records.data, scratch.data(), records.size);
        return setToDevice();
    }
    case PixCfgFileKind::Xml: {
        SettingsXml store(fileName);
        if (store.load() != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read pixcfg from file %s", fileName);
        return loadFromSettings(&store);
    }
    default:
        return logError(ZV_ERR_INVALID_ARG, "Unknown file type (%s)", fileName);
    }
}

template <typename T>
int MpxPixCfg<T>::saveToFile(const char* fileName, uint32_t type)
{
    if (!fileName)
        return nullPointer("File name");
    switch (pixCfgFileKind(fileName)) {
    case PixCfgFileKind::Txt: {
        // Zeroed, so that a kind the family does not fill writes zeros and never stale memory.
        std::vector<uint8_t> scratch(scratchSize(), 0);
        refreshDimensions();
        getBits(type, scratch.data());
        if (writeAsciiMatrix(fileName, DT_BYTE, scratch.data(), matrixSize, matrixWidth, false) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write pixcfg to file %s (%s)", fileName,
                            lastWriteError().c_str());
        return 0;
    }
    case PixCfgFileKind::Bpc: {
        BpcFile bpc;
        if (bpc.save(fileName, records.data, static_cast<unsigned long>(records.size)) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write picfg to file %s (%s)", fileName, bpc.lastError().c_str());
        return 0;
    }
    case PixCfgFileKind::Mcf: {
        // Other owners' sections and items of an existing file are written back.
        McfFile mcf;
        if (fileExists(fileName) && mcf.loadFromFile(fileName) != 0)
            logError(ZV_ERR_READ_FILE, "Cannot read pixcfg from file %s", fileName);
        if (!chipIds.empty()) {
            const uint64_t block = records.size / chipIds.size();
            for (size_t c = 0; c < chipIds.size(); ++c) {
                const char* section = chipIds[c].c_str();
                const unsigned char* bytes = records.data + c * block;
                int rc = 0;
                if (!mcf.getItem(section, kItemName))
                    rc = mcf.addItem(section, kItemName, kItemDescription, DT_BYTE, bytes, block);
                if (rc == 0)
                    rc = mcf.setItemData(section, kItemName, bytes, block);
                if (rc != 0)
                    logError(ZV_ERR_READ_FILE, "Could not write pixcfg for chip %s to file %s (%d)", section, fileName,
                             rc);
            }
        }
        if (mcf.saveToFile(fileName) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write pixcfg to file %s (%s)", fileName, mcf.lastError().c_str());
        return 0;
    }
    case PixCfgFileKind::Xml: {
        SettingsXml store(fileName);
        // Keeps the file's other sections; a file that does not parse is replaced.
        if (fileExists(fileName))
            store.load();
        saveToSettings(&store);
        if (store.save() != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write pixcfg to file %s (%s)", fileName, store.getLastError());
        return 0;
    }
    default:
        return logError(ZV_ERR_INVALID_ARG, "Unknown file type (%s)", fileName);
    }
}

template <typename T>
int MpxPixCfg<T>::loadFromSettings(const ISettings* settings)
{
    return loadFromSettingsPrefix(settings, nullptr, true);
}

template <typename T>
int MpxPixCfg<T>::saveToSettings(ISettings* settings)
{
    return saveToSettingsPrefix(settings, nullptr);
}

template <typename T>
int MpxPixCfg<T>::loadFromSettingsPrefix(const ISettings* settings, const char* prefix, bool send)
{
    if (!settings)
        return nullPointer("Settings");
    if (chipIds.empty())
        return 0;
    const uint64_t block = records.size / chipIds.size();
    // Every chip is read into a copy first: the records change only when the whole
    // configuration was read, so a store that lacks a chip or holds a chip's value cut short
    // leaves the configuration as it was.
    std::vector<unsigned char> read;
    try {
        read.assign(records.data, records.data + records.size);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for a pixel configuration",
                        static_cast<unsigned long long>(records.size));
    }
    int result = 0;
    for (size_t c = 0; c < chipIds.size(); ++c) {
        const std::string section = std::string(prefix ? prefix : "") + chipIds[c];
        uint64_t capacity = block;
        const int rc = settings->getBuffer(section.c_str(), kItemName, read.data() + c * block, &capacity);
        if (rc != 0)
            result = logError(ZV_ERR_READ_DATA, "Could not read pixcfg for chip %s from settings (%d)",
                              chipIds[c].c_str(), rc);
        else if (capacity != block)
            result = logError(ZV_ERR_READ_DATA, "Pixcfg for chip %s in settings is %llu bytes, the chip needs %llu",
                              chipIds[c].c_str(), static_cast<unsigned long long>(capacity),
                              static_cast<unsigned long long>(block));
    }
    if (result != 0)
        return result;
    std::memcpy(records.data, read.data(), read.size());
    if (!send)
        return 0;
    return setToDevice();
}

template <typename T>
int MpxPixCfg<T>::saveToSettingsPrefix(ISettings* settings, const char* prefix)
{
    if (!settings)
        return nullPointer("Settings");
    if (chipIds.empty())
        return 0;
    const uint64_t block = records.size / chipIds.size();
    for (size_t c = 0; c < chipIds.size(); ++c) {
        const std::string section = std::string(prefix ? prefix : "") + chipIds[c];
        settings->setBuffer(section.c_str(), kItemName, records.data + c * block, block);
    }
    return 0;
}

// The class instances are made in mpxpixcfg.cpp; these members are defined only here.
#define ZV_PIXCFG_FILE_MEMBERS(R)                                                                     \
    template int MpxPixCfg<R>::copyFromPixCfg(const IMpxPixCfg*);                                     \
    template int MpxPixCfg<R>::loadFromFile(const char*, uint32_t);                                   \
    template int MpxPixCfg<R>::saveToFile(const char*, uint32_t);                                     \
    template int MpxPixCfg<R>::loadFromSettings(const ISettings*);                                    \
    template int MpxPixCfg<R>::saveToSettings(ISettings*);                                            \
    template int MpxPixCfg<R>::loadFromSettingsPrefix(const ISettings*, const char*, bool);           \
    template int MpxPixCfg<R>::saveToSettingsPrefix(ISettings*, const char*);

ZV_PIXCFG_FILE_MEMBERS(_TPXPixCfg)
ZV_PIXCFG_FILE_MEMBERS(_MXRPixCfg)
ZV_PIXCFG_FILE_MEMBERS(_MPX3PixCfg)
ZV_PIXCFG_FILE_MEMBERS(_TPX3PixCfg)
ZV_PIXCFG_FILE_MEMBERS(_TPX2PixCfg)

} // namespace zv
