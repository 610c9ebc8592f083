/*
 * Puts the settings interface on one McfFile, which the constructor creates and no method
 * replaces, so mFile is used without a null check. Getters and plain setters forward to it, and
 * what a void setter is refused goes to the log. The three buffer setters meet in replaceTyped,
 * which first adds the item without values and then fills in its data.
 */
#include "settings/SettingsMcf.h"

#include <cstring>

#include "settings/SettingsCommon.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

// Whether bytes written as a char item's value line read back unchanged: the line holds the
// text up to the first zero byte and loses blanks at its end, and the reader fills the rest
// with zeros; a line feed would end the line early.
bool readsBackAsText(const uint8_t* bytes, uint64_t size)
{
    // The search is bounded by size, so the bytes need no terminator. 'A' 'B' 0 0 has length 2 and
    // passes, as the zeros come back by themselves; 'A' 0 'B' fails because the 'B' would be lost.
    uint64_t length = strnlen(reinterpret_cast<const char*>(bytes), size);
    for (uint64_t i = length; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    if (memchr(bytes, '\n', length))
        return false;
    // An empty or all-zero buffer has length 0 and no last character to look at; it counts as
    // readable text.
    if (length > 0) {
        uint8_t last = bytes[length - 1];
        if (last == ' ' || last == '\t' || last == '\r')
            return false;
    }
    return true;
}

// The setters that call this return nothing, so the log is the one place where their callers can
// learn of a refusal. A code of 0 writes nothing.
void logRefused(int32_t rc, const char* section, const char* key)
{
    if (rc != 0)
        zvLogMsg(0, "Cannot store MCF item %s/%s (%d)", stg::nz(section), stg::nz(key), rc);
}

} // namespace

// Nothing is read here: the path is only remembered until load() or save() uses it.
SettingsMcf::SettingsMcf(const char* path) : PathStore(path), mFile(std::make_unique<McfFile>()) {}

SettingsMcf::~SettingsMcf() = default;

int32_t SettingsMcf::load() { return mFile->loadFromFile(mFilePath.c_str()); }

int32_t SettingsMcf::save() { return mFile->saveToFile(mFilePath.c_str()); }

void SettingsMcf::setString(const char* section, const char* key, const char* value)
{
    logRefused(mFile->setString(section, key, value), section, key);
}

void SettingsMcf::setInt(const char* section, const char* key, int32_t value)
{
    logRefused(mFile->setInt(section, key, value), section, key);
}

void SettingsMcf::setDouble(const char* section, const char* key, double value)
{
    logRefused(mFile->setDouble(section, key, value), section, key);
}

void SettingsMcf::setBool(const char* section, const char* key, bool value)
{
    // Upper case, unlike the "true" and "false" of the text stores. getBool compares with exactly
    // this spelling, so both must change together.
    logRefused(mFile->setString(section, key, value ? "TRUE" : "FALSE"), section, key);
}

// Adds the item without values, replacing an old one if needed, then copies the values in. count
// is in elements, not bytes.
int32_t SettingsMcf::replaceTyped(const char* section, const char* key, const char* description, _DataType type,
                                  const void* values, uint64_t count)
{
    // Checked before the file is touched, so this refusal leaves an old item in place. A null
    // pointer passes only together with a count of 0.
    if (!values && count > 0)
        return ZV_ERR_INVALID_ARG;
    // The old item goes only when the new one is acceptable, so a refused call keeps it.
    int32_t rc = mFile->addItem(section, key, description, type, nullptr, count);
    // This code is taken to mean that the name is in use: the old item is removed and the same add
    // is repeated. Any other failure skips the removal.
    if (rc == ZV_ERR_OPERATION_FAILED) {
        mFile->removeItem(section, key);
        rc = mFile->addItem(section, key, description, type, nullptr, count);
    }
    if (rc != 0) {
        logRefused(rc, section, key);
        return rc;
    }
    // setItemData is given a byte size, so the element count is scaled by the type: 3 doubles of 8
    // bytes make 24.
    return mFile->setItemData(section, key, values, count * sizeofType[type]);
}

int32_t SettingsMcf::setBuffer(const char* section, const char* key, const void* data, uint64_t size)
{
    // Short buffers travel as a value line, where a char item keeps only a text: bytes that
    // would not survive that are stored as numbers instead.
    _DataType type = DT_CHAR;
    // The null check must stay in front, since readsBackAsText reads the bytes. From
    // BASE64_MIN_COUNT bytes on, the content no longer matters and the type stays DT_CHAR.
    if (data && size < McfFile::BASE64_MIN_COUNT && !readsBackAsText(static_cast<const uint8_t*>(data), size))
        type = DT_BYTE;
    return replaceTyped(section, key, "No description", type, data, size);
}

int32_t SettingsMcf::setBufferDouble(const char* section, const char* key, const char* description, const double* values,
                                     uint64_t count)
{
    return replaceTyped(section, key, description, DT_DOUBLE, values, count);
}

int32_t SettingsMcf::setBufferInt(const char* section, const char* key, const char* description, const int32_t* values,
                                  uint64_t count)
{
    return replaceTyped(section, key, description, DT_I32, values, count);
}

std::string SettingsMcf::getString(const char* section, const char* key, const std::string& defaultValue) const
{
    return mFile->getString(section, key, defaultValue);
}

void SettingsMcf::getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const
{
    if (value)
        value->set(mFile->getString(section, key, std::string(stg::nz(defaultValue))).c_str());
}

int32_t SettingsMcf::getInt(const char* section, const char* key, int32_t defaultValue) const
{
    return mFile->getInt(section, key, defaultValue);
}

double SettingsMcf::getDouble(const char* section, const char* key, double defaultValue) const
{
    return mFile->getDouble(section, key, defaultValue);
}

bool SettingsMcf::getBool(const char* section, const char* key, bool defaultValue) const
{
    // The default goes through the same text comparison as a stored value, so a missing item
    // yields it unchanged. A stored text such as "1" or "true" gives false, even when the default
    // is true.
    return mFile->getString(section, key, defaultValue ? "TRUE" : "FALSE") == "TRUE";
}

int32_t SettingsMcf::getBuffer(const char* section, const char* key, void* data, uint64_t* size) const
{
    if (!size)
        return ZV_ERR_BUFFER_SMALL;
    // The file works on a local copy, so the caller's size stays as it was when the item is
    // missing. After any other result, a failure included, it takes the value that getItemData
    // left.
    uint64_t capacity = *size;
    int32_t rc = mFile->getItemData(section, key, data, &capacity, nullptr);
    if (rc != ZV_ERR_METADATA_NOT_FOUND)
        *size = capacity;
    return rc;
}

int32_t SettingsMcf::getPathItemsList(const char* path, IStrList* items) const
{
    if (!items)
        return 0;
    std::string wanted = stg::nz(path);
    for (const std::string& name : wanted.empty() ? mFile->sections() : mFile->sectionItems(wanted.c_str()))
        items->add(name.c_str());
    return 0;
}

bool SettingsMcf::itemExists(const char* section, const char* key) const { return mFile->getItem(section, key) != nullptr; }

const char* SettingsMcf::getLastError() const { return mFile->lastError().c_str(); }

} // namespace zv
