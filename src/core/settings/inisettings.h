// The INI settings store (store type 0): the main configuration file "zarvo.ini" and every
// INI store the core creates for plug-ins and devices.
//
// A key may hold several values, in the order they were read or added: that is how the
// main file lists the hardware libraries and plug-ins to load (one line each, see
// getPathItemsList). Reads always return the first value. The typed setters replace every
// value of the key with one (so a store loaded from its file and saved again keeps the new
// values); addString adds a further value, which is how a list is written.
#pragma once

// Only the 8-bit document is used; the wide-character converters need extra sources.
#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <cstdint>
#include <string>

#include "settings/SettingsCommon.h"
#include "zv/ISettings.h"

namespace zv {

class SettingsIni : public stg::TextStore<ISettings> {
public:
    // Remembers the path; reads nothing until load().
    explicit SettingsIni(const char* path);

    // Adds the entries of the file at the path to what the store holds (a second load of
    // the same file gives every key each value twice). 0; -5 when no file exists there;
    // -3 when it cannot be opened or read (a directory, no permission); -1013 when it holds
    // a NUL byte (not a text file); SimpleIni's -1 or -2. Every failure leaves a message in
    // getLastError() and the store as it was.
    int32_t load() override;
    // Writes the store to the file at the path with the UTF-8 signature, creating the file
    // when it does not exist yet (not its folder). 0; -3 when it cannot be opened (a missing
    // folder, a directory, no permission) or fully written; SimpleIni's -1 or -2 when the
    // text cannot be built (the file is untouched).
    int32_t save() override;
    // Makes value the key's only value: a key that held several is left with this one, in
    // the place of its first (a new key goes after the section's others). Null section or
    // key: nothing happens; a null value is stored as the empty text.
    void setString(const char* section, const char* key, const char* value) override;
    // The INI store keeps no buffers: logs that, stores nothing and returns -1026.
    int32_t setBuffer(const char* section, const char* key, const void* data, uint64_t size) override;
    // The first value of the key, or defaultValue (null counts as "") when it is missing.
    void getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const override;
    // The first value as a 32-bit integer: decimal, or hexadecimal after "0x"/"0X"; the
    // default for a missing or empty value, one of 64 characters or more, or one with
    // anything after the number.
    int32_t getInt(const char* section, const char* key, int32_t defaultValue) const override;
    // The first value as a number; the default unless the whole value is one.
    double getDouble(const char* section, const char* key, double defaultValue) const override;
    // By the first character: 1/t/y and "on" give true, 0/f/n and "off" false (any case);
    // anything else the default.
    bool getBool(const char* section, const char* key, bool defaultValue) const override;
    // The INI store keeps no buffers: logs that and returns -1026; *size is untouched.
    int32_t getBuffer(const char* section, const char* key, void* data, uint64_t* size) const override;
    // path is section ":" key, or one name used as both. Appends every value of that key in
    // order and returns 0; -6 when there is none (the list is untouched); -1005 for a null
    // list.
    int32_t getPathItemsList(const char* path, IStrList* items) const override;
    // Whether the key has at least one value in the section.
    bool itemExists(const char* section, const char* key) const override;
    // Message of the last failed load or save, or ""; owned by the store.
    const char* getLastError() const override;
    // Adds value as a further value of the key, after those it has (a new key gets its
    // first); a null value is stored as the empty text. 0; -1005 for a null section or key;
    // SimpleIni's -2 when memory runs out.
    int32_t addString(const char* section, const char* key, const char* value) override;

    using ISettings::getString;
    // The first value of the key, or defaultValue.
    std::string getString(const char* section, const char* key, const std::string& defaultValue) const;

    virtual ~SettingsIni();

private:
    // Exact, case-sensitive names; 8-bit text passed through unconverted.
    using Document = CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>>;

    Document mDoc;
    std::string mLastError;
};

} // namespace zv
