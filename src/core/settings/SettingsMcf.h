// The MCF settings store: an ISettings face on one McfFile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "settings/McfFile.h"
#include "settings/SettingsCommon.h"
#include "zv/ISettings.h"

namespace zv {

class SettingsMcf : public stg::PathStore<ISettings> {
public:
    explicit SettingsMcf(const char* path);

    // McfFile::loadFromFile / saveToFile of the path, with their codes.
    int32_t load() override;
    int32_t save() override;
    // Plain items. What the file cannot carry (see McfFile) is logged and not stored.
    void setString(const char* section, const char* key, const char* value) override;
    void setInt(const char* section, const char* key, int32_t value) override;
    void setDouble(const char* section, const char* key, double value) override;
    // "TRUE" or "FALSE".
    void setBool(const char* section, const char* key, bool value) override;
    // A typed item "No description" of the bytes: "char" when they read back unchanged as a
    // text line (or travel as Base64), "byte" otherwise. 0; -1005 or -1016 when refused.
    int32_t setBuffer(const char* section, const char* key, const void* data, uint64_t size) override;
    void getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const override;
    int32_t getInt(const char* section, const char* key, int32_t defaultValue) const override;
    double getDouble(const char* section, const char* key, double defaultValue) const override;
    // True exactly when the text is "TRUE".
    bool getBool(const char* section, const char* key, bool defaultValue) const override;
    // The item's raw bytes; a null destination only asks for the size. 0; -1016 (missing),
    // -1004 (capacity smaller, or a null size).
    int32_t getBuffer(const char* section, const char* key, void* data, uint64_t* size) const override;
    // The empty path lists the sections, any other path the items of that section. 0.
    int32_t getPathItemsList(const char* path, IStrList* items) const override;
    bool itemExists(const char* section, const char* key) const override;
    // Why the last load or save of the file failed (McfFile::lastError); empty otherwise.
    const char* getLastError() const override;

    virtual ~SettingsMcf();

    // Typed arrays: replace the item by count doubles (or 32-bit integers) with the
    // description. 0; -1005 (names the file cannot carry, null values), -1016, -1015.
    virtual int32_t setBufferDouble(const char* section, const char* key, const char* description, const double* values,
                                    uint64_t count);
    virtual int32_t setBufferInt(const char* section, const char* key, const char* description, const int32_t* values,
                                 uint64_t count);

    using ISettings::getString;
    std::string getString(const char* section, const char* key, const std::string& defaultValue) const;

private:
    int32_t replaceTyped(const char* section, const char* key, const char* description, _DataType type,
                         const void* values, uint64_t count);

    std::unique_ptr<McfFile> mFile;
};

} // namespace zv
