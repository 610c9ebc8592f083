// A configuration file in XML: typed values and byte buffers, each the text of a key element
// inside a tree of section elements under the root element "xml". A section path names the
// sections from the root down, separated by "/" (Parameters/Chip0). Values are text:
// "true"/"false", decimal integers, doubles in fixed notation with six decimals, buffers in
// Base64. The layout is that of the core's XML settings store.
//
// One thread uses an object at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}

class XmlConfigFile {
public:
    explicit XmlConfigFile(const char* filePath);
    XmlConfigFile(const XmlConfigFile&) = delete;
    XmlConfigFile& operator=(const XmlConfigFile&) = delete;
    virtual ~XmlConfigFile();

    // Reads the file (replacing the document) or writes the document to it. 0, or the XML
    // library's error number with the last error set.
    int load();
    int save();

    // The element of a section path; null when it does not exist (and create is not set) or
    // the path is empty. With create, missing sections are made, but never for a path with an
    // empty component.
    tinyxml2::XMLElement* getNodeFromPath(const char* path, bool create) const;

    std::string getString(const char* path, const char* key, const std::string& def) const;
    bool getBool(const char* path, const char* key, bool def) const;
    double getDouble(const char* path, const char* key, double def) const;
    int getInt(const char* path, const char* key, int def) const;
    // Decodes the buffer of the key into buffer. *size gives the room and receives the
    // decoded length; never more than the room is written. 0; -1 when the key holds no text;
    // -2 for a null size or too little room (*size then holds the length needed).
    int getBuffer(const char* path, const char* key, char* buffer, size_t* size) const;

    // The setters ignore an empty section path or key, and a path with an empty component.
    void setString(const char* path, const char* key, const char* value);
    void setBool(const char* path, const char* key, bool value);
    void setDouble(const char* path, const char* key, double value);
    void setInt(const char* path, const char* key, int value);
    void setBuffer(const char* path, const char* key, const char* bytes, size_t size);

    // Names of the child elements of the section (the root for the empty path), in document
    // order.
    std::vector<std::string> getPathItems(const char* path) const;
    bool itemExists(const char* path, const char* key) const;
    // True while the document holds at most one top-level node (the declaration).
    bool isEmpty();
    void setFilePath(const char* path);
    const char* getLastError() const { return lastError.c_str(); }

private:
    tinyxml2::XMLElement* sectionOrRoot(const char* path) const;
    int fail(int code);

    mutable std::string lastError;
    std::string filePath;
    std::unique_ptr<tinyxml2::XMLDocument> doc;
};
