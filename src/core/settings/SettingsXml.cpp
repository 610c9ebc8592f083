#include "settings/SettingsXml.h"

#include <cstring>
#include <vector>

#include "settings/SettingsCommon.h"
#include "strutils.h"
#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

const char* const ROOT_NAME = "xml";

// The names the XML parser reads back as element names. Anything else would be written into
// the file and make the whole file unreadable.
bool isNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80; }

bool isNameChar(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool isElementName(const std::string& name)
{
    if (name.empty() || !isNameStart(static_cast<unsigned char>(name[0])))
        return false;
    for (unsigned char c : name)
        if (!isNameChar(c))
            return false;
    return true;
}

} // namespace

SettingsXml::SettingsXml(const char* path)
    : TextStore(path), mDoc(true, tinyxml2::PRESERVE_WHITESPACE)
{
    mDoc.InsertEndChild(mDoc.NewDeclaration());
}

SettingsXml::~SettingsXml() = default;

int32_t SettingsXml::load()
{
    tinyxml2::XMLError rc = mDoc.LoadFile(mFilePath.c_str());
    if (rc != tinyxml2::XML_SUCCESS) {
        const char* text = mDoc.ErrorStr();
        mLastError = (text && *text) ? text : std::to_string(static_cast<int>(rc));
        // tinyxml2 keeps what it parsed before the error; the store holds nothing after a
        // failed load.
        mDoc.DeleteChildren();
        return static_cast<int32_t>(rc);
    }
    return 0;
}

int32_t SettingsXml::save()
{
    // Printed once into memory: a file that holds these bytes already is not written again,
    // and otherwise they go through a temporary, whose writes are checked, so that the old
    // file stays whole until the new one is complete.
    tinyxml2::XMLPrinter printer(nullptr, false);
    mDoc.Print(&printer);
    const size_t size = printer.CStrSize() > 0 ? size_t(printer.CStrSize() - 1) : 0;
    // A file that cannot be written counts as one the parser could not open.
    if (stg::replaceStoreFile(mFilePath, printer.CStr(), size, mLastError) != stg::StoreWrite::Done)
        return static_cast<int32_t>(tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
    return 0;
}

const tinyxml2::XMLElement* SettingsXml::getNodeFromPath(const char* section) const
{
    const tinyxml2::XMLElement* node = mDoc.FirstChildElement(ROOT_NAME);
    std::string path = stg::nz(section);
    if (!node || path.empty())
        return node;
    for (const std::string& part : str::split(path, "/", false, 0)) {
        if (part.empty())
            return nullptr;
        node = node->FirstChildElement(part.c_str());
        if (!node)
            return nullptr;
    }
    return node;
}

tinyxml2::XMLElement* SettingsXml::getNodeFromPath(const char* section, bool create)
{
    if (!create)
        return const_cast<tinyxml2::XMLElement*>(static_cast<const SettingsXml*>(this)->getNodeFromPath(section));
    std::string path = stg::nz(section);
    std::vector<std::string> parts;
    if (!path.empty())
        parts = str::split(path, "/", false, 0);
    // Checked before anything is created, so a refused path leaves no partial chain behind.
    for (const std::string& part : parts)
        if (!isElementName(part))
            return nullptr;
    tinyxml2::XMLElement* node = mDoc.FirstChildElement(ROOT_NAME);
    if (!node)
        node = mDoc.InsertEndChild(mDoc.NewElement(ROOT_NAME))->ToElement();
    for (const std::string& part : parts) {
        tinyxml2::XMLElement* child = node->FirstChildElement(part.c_str());
        if (!child)
            child = node->InsertEndChild(mDoc.NewElement(part.c_str()))->ToElement();
        node = child;
    }
    return node;
}

void SettingsXml::setString(const char* section, const char* key, const char* value)
{
    std::string keyName = stg::nz(key);
    tinyxml2::XMLElement* node = isElementName(keyName) ? getNodeFromPath(section, true) : nullptr;
    if (!node) {
        zvLogMsg(0, "Cannot store XML setting %s/%s: not a valid element name", stg::nz(section), keyName.c_str());
        return;
    }
    tinyxml2::XMLElement* item = node->FirstChildElement(keyName.c_str());
    if (!item)
        item = node->InsertEndChild(mDoc.NewElement(keyName.c_str()))->ToElement();
    tinyxml2::XMLNode* first = item->FirstChild();
    if (first && first->ToText()) {
        first->SetValue(stg::nz(value));
    } else if (first) {
        // The key is also a section: its first child is an element (or a comment), whose
        // name must not become the value. The text goes in front, where reads look for it.
        item->InsertFirstChild(mDoc.NewText(stg::nz(value)));
    } else {
        item->InsertEndChild(mDoc.NewText(stg::nz(value)));
    }
}

std::string SettingsXml::getString(const char* section, const char* key, const std::string& defaultValue) const
{
    const tinyxml2::XMLElement* node = getNodeFromPath(section);
    if (!node || !key)
        return defaultValue;
    const tinyxml2::XMLElement* item = node->FirstChildElement(key);
    if (!item)
        return defaultValue;
    const tinyxml2::XMLNode* first = item->FirstChild();
    if (!first || !first->ToText())
        return defaultValue;
    return stg::nz(first->Value());
}

void SettingsXml::getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const
{
    if (value)
        value->set(getString(section, key, std::string(stg::nz(defaultValue))).c_str());
}

int32_t SettingsXml::getInt(const char* section, const char* key, int32_t defaultValue) const
{
    return str::toNumDef<int32_t>(getString(section, key, std::string()), defaultValue, false);
}

double SettingsXml::getDouble(const char* section, const char* key, double defaultValue) const
{
    return str::toNumDef<double>(getString(section, key, std::string()), defaultValue, false);
}

bool SettingsXml::getBool(const char* section, const char* key, bool defaultValue) const
{
    std::string text = getString(section, key, std::string());
    if (text.empty())
        return defaultValue;
    return text == "true";
}

int32_t SettingsXml::getBuffer(const char* section, const char* key, void* data, uint64_t* size) const
{
    return stg::copyBase64Item(getString(section, key, std::string()), section, key, data, size, true, mLastError);
}

int32_t SettingsXml::getPathItemsList(const char* path, IStrList* items) const
{
    const tinyxml2::XMLElement* node = getNodeFromPath(path);
    if (!node)
        return ZV_ERR_NOT_FOUND;
    if (!items)
        return 0;
    for (const tinyxml2::XMLElement* child = node->FirstChildElement(); child; child = child->NextSiblingElement())
        items->add(child->Name());
    return 0;
}

bool SettingsXml::itemExists(const char* section, const char* key) const
{
    const tinyxml2::XMLElement* node = getNodeFromPath(section);
    return node && key && node->FirstChildElement(key) != nullptr;
}

const char* SettingsXml::getLastError() const { return mLastError.c_str(); }

bool SettingsXml::isEmpty() const { return mDoc.FirstChild() == mDoc.LastChild(); }

int32_t SettingsXml::addFromISettings(const ISettings* source)
{
    if (!source)
        return 0;
    for (const std::string& section : source->getPathItems(""))
        for (const std::string& key : source->getPathItems(section.c_str()))
            setString(section.c_str(), key.c_str(), source->getString(section.c_str(), key.c_str(), "").c_str());
    return 0;
}

} // namespace zv
