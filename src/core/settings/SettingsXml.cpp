#include "settings/SettingsXml.h"

#include <cstdlib>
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

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// "_xHHHH_" at i: the escape of one byte of a name that is no element name.
bool isEscapeAt(const std::string& name, size_t i)
{
    return i + 7 <= name.size() && name[i] == '_' && name[i + 1] == 'x' && isHex(name[i + 2]) && isHex(name[i + 3]) &&
           isHex(name[i + 4]) && isHex(name[i + 5]) && name[i + 6] == '_';
}

// A section or key name as the element it is stored in. An element name stays as it is, so
// every file written before reads the same; any other byte (a chip ID of blank fuses begins
// with "@", a digit may begin one) becomes "_xHHHH_", and so does a "_" that would read as
// such an escape. Empty for the empty name, which no element can stand for.
std::string elementName(const std::string& name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = (i == 0 ? isNameStart(c) : isNameChar(c)) && !isEscapeAt(name, i);
        if (plain)
            out += static_cast<char>(c);
        else
            out += str::format("_x%04X_", static_cast<unsigned>(c));
    }
    return out;
}

// The name an element stands for: elementName undone.
std::string nameOfElement(const char* element)
{
    const std::string name = element ? element : "";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (isEscapeAt(name, i)) {
            const unsigned long code = std::strtoul(name.substr(i + 2, 4).c_str(), nullptr, 16);
            if (code <= 0xFF) {
                out += static_cast<char>(code);
                i += 6;
                continue;
            }
        }
        out += name[i];
    }
    return out;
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
        node = node->FirstChildElement(elementName(part).c_str());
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
        if (part.empty())
            return nullptr;
    tinyxml2::XMLElement* node = mDoc.FirstChildElement(ROOT_NAME);
    if (!node)
        node = mDoc.InsertEndChild(mDoc.NewElement(ROOT_NAME))->ToElement();
    for (const std::string& part : parts) {
        const std::string element = elementName(part);
        tinyxml2::XMLElement* child = node->FirstChildElement(element.c_str());
        if (!child)
            child = node->InsertEndChild(mDoc.NewElement(element.c_str()))->ToElement();
        node = child;
    }
    return node;
}

void SettingsXml::setString(const char* section, const char* key, const char* value)
{
    const std::string keyName = elementName(stg::nz(key));
    tinyxml2::XMLElement* node = keyName.empty() ? nullptr : getNodeFromPath(section, true);
    if (!node) {
        zvLogMsg(0, "Cannot store XML setting %s/%s: an empty name", stg::nz(section), stg::nz(key));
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
    if (!node || !key || !*key)
        return defaultValue;
    const tinyxml2::XMLElement* item = node->FirstChildElement(elementName(key).c_str());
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
        items->add(nameOfElement(child->Name()).c_str());
    return 0;
}

bool SettingsXml::itemExists(const char* section, const char* key) const
{
    const tinyxml2::XMLElement* node = getNodeFromPath(section);
    return node && key && *key && node->FirstChildElement(elementName(key).c_str()) != nullptr;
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
