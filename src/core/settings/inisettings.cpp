// Compile the parser into this object rather than calling the packaged library's copy, so
// that sanitizer and fuzzer builds instrument it too.
#define SI_IMPLEMENTATION
#include "settings/inisettings.h"
#include "cnumbers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>

#include "settings/SettingsCommon.h"
#include "strutils.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

// SimpleIni's own file-error code, which this store also uses for files it cannot open,
// read or write; and the store's code for a path with no file behind it.
constexpr int32_t kFileError = -3;
constexpr int32_t kNoFile = -5;
constexpr int32_t kNoPathItems = -6;

const char* kNoBuffers = "Set buffer is not supported in ini settings";

bool fileExists(const std::string& path, struct stat* info)
{
    return ::stat(path.c_str(), info) == 0;
}

} // namespace

SettingsIni::SettingsIni(const char* path)
    : TextStore(path), mDoc(/*isUtf8*/ true, /*multiKey*/ true, /*multiLine*/ false)
{
    mDoc.SetSpaces(true);
    mDoc.SetQuotes(false);
    mDoc.SetAllowKeyOnly(false);
}

SettingsIni::~SettingsIni() = default;

int32_t SettingsIni::load()
{
    struct stat info;
    if (!fileExists(mFilePath, &info)) {
        mLastError = str::format("Cannot open file %s", mFilePath.c_str());
        return kNoFile;
    }
    // A directory opens fine for reading on this platform and a FIFO would block; neither
    // is an ini file.
    if (!S_ISREG(info.st_mode)) {
        mLastError = str::format("Cannot open file %s (not a regular file)", mFilePath.c_str());
        return kFileError;
    }
    FILE* file = fopen(mFilePath.c_str(), "rb");
    if (!file) {
        mLastError = str::format("Cannot open file %s (%s)", mFilePath.c_str(), strerror(errno));
        return kFileError;
    }
    std::string bytes;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.append(chunk, got);
    bool readFailed = ferror(file) != 0;
    int readErrno = errno;
    fclose(file);
    if (readFailed) {
        mLastError = str::format("Cannot read file %s (%s)", mFilePath.c_str(), strerror(readErrno));
        return kFileError;
    }
    // The parser stops at the first NUL, which would silently drop the rest of the file.
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        mLastError = str::format("Cannot load file %s: NUL byte at offset %zu, not a text file", mFilePath.c_str(), nul);
        return ZV_ERR_FILE_FORMAT;
    }
    SI_Error rc = mDoc.LoadData(bytes.data(), bytes.size());
    if (rc < 0) {
        mLastError = str::format("Cannot load file %s (error %d)", mFilePath.c_str(), static_cast<int>(rc));
        return rc;
    }
    return 0;
}

int32_t SettingsIni::save()
{
    // A store whose file does not exist yet creates it, as the other stores do: a plug-in's
    // first save must not lose what it set. Only the file is made; a missing folder fails
    // the open below with its reason.
    std::string text;
    SI_Error rc = mDoc.Save(text, /*addSignature*/ true);
    if (rc < 0) {
        mLastError = str::format("Cannot save file %s (error %d)", mFilePath.c_str(), static_cast<int>(rc));
        return rc;
    }
    // Through a temporary beside the file: a full disk must not cut the old one.
    if (stg::replaceStoreFile(mFilePath, text.data(), text.size(), mLastError) != stg::StoreWrite::Done)
        return kFileError;
    return 0;
}

void SettingsIni::setString(const char* section, const char* key, const char* value)
{
    if (!section || !key)
        return;
    // Forced, so that a key read from the file (or set before) ends with this value alone;
    // without it the document keeps the old value first and every read returns that.
    mDoc.SetValue(section, key, stg::nz(value), nullptr, /*forceReplace*/ true);
}

int32_t SettingsIni::addString(const char* section, const char* key, const char* value)
{
    if (!section || !key)
        return ZV_ERR_INVALID_ARG;
    SI_Error rc = mDoc.SetValue(section, key, stg::nz(value), nullptr, /*forceReplace*/ false);
    return rc < 0 ? rc : 0;
}

int32_t SettingsIni::setBuffer(const char*, const char*, const void*, uint64_t)
{
    zvLogMsg(0, "%s", kNoBuffers);
    return ZV_ERR_NOT_SUPPORTED;
}

void SettingsIni::getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const
{
    if (!value)
        return;
    const char* found = mDoc.GetValue(section, key, nullptr);
    value->set(found ? found : stg::nz(defaultValue));
}

int32_t SettingsIni::getInt(const char* section, const char* key, int32_t defaultValue) const
{
    return static_cast<int32_t>(mDoc.GetLongValue(section, key, defaultValue));
}

double SettingsIni::getDouble(const char* section, const char* key, double defaultValue) const
{
    // The library's own reader goes by the process's locale, which a host may have changed. Its
    // other rules stay: the whole text is the number, and one of 64 bytes or more is none.
    const char* text = mDoc.GetValue(section, key, nullptr);
    if (!text || !*text || std::strlen(text) >= 64)
        return defaultValue;
    char* end = nullptr;
    const double value = cnum::toDouble(text, &end);
    return end && *end == '\0' ? value : defaultValue;
}

bool SettingsIni::getBool(const char* section, const char* key, bool defaultValue) const
{
    return mDoc.GetBoolValue(section, key, defaultValue);
}

int32_t SettingsIni::getBuffer(const char*, const char*, void*, uint64_t*) const
{
    zvLogMsg(0, "%s", kNoBuffers);
    return ZV_ERR_NOT_SUPPORTED;
}

int32_t SettingsIni::getPathItemsList(const char* path, IStrList* items) const
{
    if (!items)
        return ZV_ERR_INVALID_ARG;
    std::string text = stg::nz(path);
    std::string section = text;
    std::string key = text;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        section = text.substr(0, colon);
        key = text.substr(colon + 1);
    }
    Document::TNamesDepend values;
    if (!mDoc.GetAllValues(section.c_str(), key.c_str(), values) || values.empty())
        return kNoPathItems;
    for (const auto& entry : values)
        items->add(entry.pItem);
    return 0;
}

bool SettingsIni::itemExists(const char* section, const char* key) const
{
    return mDoc.GetValue(section, key, nullptr) != nullptr;
}

const char* SettingsIni::getLastError() const
{
    return mLastError.c_str();
}

std::string SettingsIni::getString(const char* section, const char* key, const std::string& defaultValue) const
{
    const char* found = mDoc.GetValue(section, key, nullptr);
    return found ? std::string(found) : defaultValue;
}

} // namespace zv
