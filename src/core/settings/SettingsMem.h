// A settings store that exists only in memory, every value held as text. Devices keep their
// user settings in one and copy them to and from the "UserSettings" part of their
// configuration, whatever store that is.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "settings/SettingsCommon.h"
#include "zv/ISettings.h"

namespace zv {

class SettingsMem : public stg::TextStore<ISettings> {
public:
    // path is only remembered and reported; the store never opens a file.
    explicit SettingsMem(const char* path);

    // Not supported: -1026, nothing changes.
    int32_t load() override;
    int32_t save() override;
    void setString(const char* section, const char* key, const char* value) override;
    void getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const override;
    int32_t getInt(const char* section, const char* key, int32_t defaultValue) const override;
    double getDouble(const char* section, const char* key, double defaultValue) const override;
    // True for exactly "true" or "1".
    bool getBool(const char* section, const char* key, bool defaultValue) const override;
    // -1016 for a missing or empty item, -1004 for null pointers or a small capacity; the
    // text of the failure is kept for getLastError().
    int32_t getBuffer(const char* section, const char* key, void* data, uint64_t* size) const override;
    int32_t getPathItemsList(const char* path, IStrList* items) const override;
    bool itemExists(const char* section, const char* key) const override;
    const char* getLastError() const override;

    virtual ~SettingsMem();

    // Copies every value below root in source into this store, root removed from the names;
    // items the source does not hold stay. Always 0.
    int32_t loadFromSettings(const ISettings* source, const char* root);
    // Writes every item into target below root, as texts. Always 0.
    int32_t saveToSettings(ISettings* target, const char* root) const;
    int32_t loadFromSettingsImpl(const ISettings* source, const std::string& root, const std::string& relative);
    // The held text, or "" when there is no item.
    std::string getItem(const char* section, const char* key) const;
    using ISettings::getString;
    std::string getString(const char* section, const char* key, const std::string& defaultValue) const;

private:
    // getBuffer is a read, yet it records why it failed.
    mutable std::string mLastError;
    std::map<std::string, std::string> mItems;
};

} // namespace zv
