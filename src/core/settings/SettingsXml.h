// The XML settings store: sections are nested elements below one root element "xml", keys
// are elements inside their section, and every value is the text of its key element.
#pragma once

#include <cstdint>
#include <string>

#include <tinyxml2.h>

#include "settings/SettingsCommon.h"
#include "zv/ISettings.h"

namespace zv {

class SettingsXml : public stg::TextStore<ISettings> {
public:
    // Builds a document holding only the XML declaration; reads nothing.
    explicit SettingsXml(const char* path);

    // Replaces the whole document by the file's. 0, or the parser's (positive) error number
    // with its text in getLastError(); after a failure the document is empty.
    int32_t load() override;
    // Writes the document, indented. 0, or the parser's error number with its text.
    int32_t save() override;
    // Creates the section elements and the key element as needed. A name that is no XML
    // element name (a chip ID beginning with "@" or a digit, a blank in it) is stored with
    // each byte XML forbids there written "_xHHHH_", and read and listed by its own name;
    // element names are stored as they are. An empty name (a key, a part of a section path)
    // is refused: the document stays unchanged and the refusal is logged. The empty section
    // is the root element.
    void setString(const char* section, const char* key, const char* value) override;
    void getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const override;
    int32_t getInt(const char* section, const char* key, int32_t defaultValue) const override;
    double getDouble(const char* section, const char* key, double defaultValue) const override;
    // True exactly for the text "true".
    bool getBool(const char* section, const char* key, bool defaultValue) const override;
    // -1016 for a missing or empty item, -1004 for a null size, a small capacity (the size
    // is reported) or a null destination; the failure's text goes to getLastError().
    int32_t getBuffer(const char* section, const char* key, void* data, uint64_t* size) const override;
    // Element names below path (the root for the empty path); -1027 for an unknown path.
    int32_t getPathItemsList(const char* path, IStrList* items) const override;
    bool itemExists(const char* section, const char* key) const override;
    const char* getLastError() const override;

    virtual ~SettingsXml();

    // The element of a section path, or null. With create the missing elements are appended;
    // a path with an empty or invalid part still gives null.
    tinyxml2::XMLElement* getNodeFromPath(const char* section, bool create);
    const tinyxml2::XMLElement* getNodeFromPath(const char* section) const;
    using ISettings::getString;
    std::string getString(const char* section, const char* key, const std::string& defaultValue) const;
    // True when the document holds at most one top-level node (fresh, or after a failed load).
    bool isEmpty() const;
    // Copies one level of another store (its sections and their keys) in as texts. 0.
    int32_t addFromISettings(const ISettings* source);

private:
    tinyxml2::XMLDocument mDoc;
    mutable std::string mLastError;
};

} // namespace zv
