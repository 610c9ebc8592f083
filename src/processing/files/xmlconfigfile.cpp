/*
 * Keeps settings as a tree of elements in a tinyxml2 document and converts typed values to and
 * from the text of those elements. The typed getters read through getString and the typed setters
 * write through setString; both find the section with getNodeFromPath, which makes missing
 * elements when asked to, as setString does. Changes stay in memory until save writes them, and
 * load replaces the whole document. A failed load, save or getBuffer leaves its reason in
 * lastError, which a later success does not clear.
 */
#include "xmlconfigfile.h"

#include <tinyxml2.h>

#include <charconv>
#include <cstring>

#include "replacefile.h"
#include "strutils.h"
#include "typedvalues.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

constexpr const char* kRoot = "xml";

// The first text child of an element, or null.
tinyxml2::XMLText* firstText(const XMLElement* element)
{
    // Comments and child elements ahead of the text are passed over. The const is cast away
    // because setString changes the text it gets here, while getString only reads it.
    for (const XMLNode* n = element->FirstChild(); n; n = n->NextSibling())
        if (const tinyxml2::XMLText* t = n->ToText())
            return const_cast<tinyxml2::XMLText*>(t);
    return nullptr;
}

bool hasEmptyComponent(const std::vector<std::string>& parts)
{
    for (const std::string& p : parts)
        if (p.empty())
            return true;
    return false;
}

} // namespace

XmlConfigFile::XmlConfigFile(const char* path)
    : filePath(path ? path : "")
    , doc(new tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE))
{
    // The declaration is the one top-level node isEmpty allows for, so a new object counts as
    // empty until the first setter adds the root.
    doc->InsertFirstChild(doc->NewDeclaration());
}

XmlConfigFile::~XmlConfigFile() = default;

int XmlConfigFile::fail(int code)
{
    const char* text = doc->ErrorStr();
    // Without a text from the library the bare error number becomes the message, so a failure does
    // not end with an empty one.
    lastError = text && *text ? text : std::to_string(code);
    return code;
}

int XmlConfigFile::load()
{
    // LoadFile clears the document before it reads, so after a failed load the earlier values are
    // gone.
    const tinyxml2::XMLError rc = doc->LoadFile(filePath.c_str());
    return rc == tinyxml2::XML_SUCCESS ? 0 : fail(int(rc));
}

int XmlConfigFile::save()
{
    // Through a temporary beside the file, whose writes, flush and close are checked (the
    // parser checks only its open): a failure leaves the old file as it was.
    zv::ReplaceFile file(filePath, /*sync*/ true);
    if (!file.open()) {
        lastError = "Cannot write file " + filePath + " (" + file.error() + ")";
        return int(tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
    }
    const tinyxml2::XMLError rc = doc->SaveFile(file.file(), false);
    if (rc != tinyxml2::XML_SUCCESS) {
        file.abandon();
        return fail(int(rc));
    }
    if (!file.commit()) {
        lastError = "Cannot write file " + filePath + " (" + file.error() + ")";
        return int(tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
    }
    return 0;
}

XMLElement* XmlConfigFile::getNodeFromPath(const char* path, bool create) const
{
    if (!path)
        return nullptr;
    std::vector<std::string> parts = str::split(path, "/", false);
    if (parts.empty() || (parts.size() == 1 && parts[0].empty()))
        return nullptr;
    // An element without a name would make the file unreadable.
    if (create && hasEmptyComponent(parts))
        return nullptr;
    XMLElement* current = doc->FirstChildElement(kRoot);
    if (!current) {
        if (!create)
            return nullptr;
        current = doc->NewElement(kRoot);
        doc->InsertEndChild(current);
    }
    // Parameters/Chip0 goes from the root to its first child Parameters and on to that element's
    // first child Chip0; of several siblings with one name the first is used.
    for (const std::string& name : parts) {
        // An empty component matches no element, so a lookup of a//b gives null.
        XMLElement* child = name.empty() ? nullptr : current->FirstChildElement(name.c_str());
        if (!child) {
            if (!create)
                return nullptr;
            child = doc->NewElement(name.c_str());
            current->InsertEndChild(child);
        }
        current = child;
    }
    return current;
}

std::string XmlConfigFile::getString(const char* path, const char* key, const std::string& def) const
{
    if (!key || !*key)
        return def;
    const XMLElement* section = getNodeFromPath(path, false);
    if (!section)
        return def;
    const XMLElement* item = section->FirstChildElement(key);
    if (!item)
        return def;
    const tinyxml2::XMLText* text = firstText(item);
    return text && text->Value() ? std::string(text->Value()) : def;
}

bool XmlConfigFile::getBool(const char* path, const char* key, bool def) const
{
    const std::string text = getString(path, key, "");
    // Text other than "true", such as "1" or "True", reads as false; def stands in only for an
    // absent or empty item.
    return text.empty() ? def : text == "true";
}

double XmlConfigFile::getDouble(const char* path, const char* key, double def) const
{
    return str::toNumDef<double>(getString(path, key, ""), def, false);
}

int XmlConfigFile::getInt(const char* path, const char* key, int def) const
{
    return str::toNumDef<int>(getString(path, key, ""), def, false);
}

int XmlConfigFile::getBuffer(const char* path, const char* key, char* buffer, size_t* size) const
{
    const std::string text = getString(path, key, "");
    if (text.empty()) {
        lastError = str::format("Item %s/%s not found", path ? path : "", key ? key : "");
        return -1;
    }
    const uint64_t needed = base64::getDecodedStreamLength(text);
    if (!size) {
        lastError = "Supplied buffer cannot be NULL.";
        return -2;
    }
    // The room is kept before *size is overwritten with the length. A caller can therefore pass
    // *size = 0 first, get -2 with the length needed, and call again with a buffer of that size.
    const size_t room = *size;
    *size = size_t(needed);
    if (room < needed || (!buffer && needed > 0)) {
        lastError = str::format("Supplied buffer too small (%u < %u) for item %s/%s.", unsigned(room), unsigned(needed),
                                path ? path : "", key ? key : "");
        return -2;
    }
    std::string bytes;
    base64::decode(text, bytes);
    // Text that is not plain Base64 (line breaks, fill in the middle) may decode to another
    // length than its size promised: copy what fits and report what was copied.
    const size_t n = bytes.size() < room ? bytes.size() : room;
    if (n)
        std::memcpy(buffer, bytes.data(), n);
    *size = n;
    return 0;
}

void XmlConfigFile::setString(const char* path, const char* key, const char* value)
{
    if (!key || !*key || !value)
        return;
    XMLElement* section = getNodeFromPath(path, true);
    if (!section)
        return;
    XMLElement* item = section->FirstChildElement(key);
    if (!item) {
        item = doc->NewElement(key);
        section->InsertEndChild(item);
    }
    if (tinyxml2::XMLText* text = firstText(item))
        text->SetValue(value);
    else
        item->InsertFirstChild(doc->NewText(value));
}

void XmlConfigFile::setBool(const char* path, const char* key, bool value)
{
    setString(path, key, value ? "true" : "false");
}

void XmlConfigFile::setDouble(const char* path, const char* key, double value)
{
    // The locale of the calling program must not change the file's number form.
    char text[400];
    // The largest double needs 309 digits, a sign, a point and six decimals, 317 characters in
    // all, so the conversion fits and the terminator has its place. A value such as 1e-7 is stored
    // as 0.000000.
    const auto r = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::fixed, 6);
    *r.ptr = '\0';
    setString(path, key, text);
}

void XmlConfigFile::setInt(const char* path, const char* key, int value)
{
    setString(path, key, std::to_string(value).c_str());
}

void XmlConfigFile::setBuffer(const char* path, const char* key, const char* bytes, size_t size)
{
    std::string encoded;
    // The length is given explicitly so that zero bytes inside the data are kept; a null pointer
    // counts as an empty buffer.
    base64::encode(std::string(bytes ? bytes : "", bytes ? size : 0), encoded);
    setString(path, key, encoded.c_str());
}

XMLElement* XmlConfigFile::sectionOrRoot(const char* path) const
{
    // The empty path means the root here, unlike in getNodeFromPath, which returns null for it.
    if (!path || !*path)
        return doc->FirstChildElement(kRoot);
    return getNodeFromPath(path, false);
}

std::vector<std::string> XmlConfigFile::getPathItems(const char* path) const
{
    std::vector<std::string> names;
    const XMLElement* element = sectionOrRoot(path);
    if (!element)
        return names;
    for (const XMLElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
        names.emplace_back(child->Name());
    return names;
}

bool XmlConfigFile::itemExists(const char* path, const char* key) const
{
    const XMLElement* element = sectionOrRoot(path);
    return element && key && *key && element->FirstChildElement(key) != nullptr;
}

bool XmlConfigFile::isEmpty()
{
    const XMLNode* first = doc->FirstChild();
    return !first || !first->NextSibling();
}

void XmlConfigFile::setFilePath(const char* path)
{
    // Only the name changes: the document stays in memory, so the next save writes it to the new
    // path.
    filePath = path ? path : "";
}
