// The settings stores: one interface through which every part of the system reads and
// writes its configuration, whatever file format lies behind it.
//
// Stores are not thread-safe: one thread uses a store at a time. A store handed out by the
// core (createSettings, createPluginSettings) belongs to the caller, who ends it with
// destroy(); the core's main settings store belongs to the core and is never destroyed by
// its users. Texts returned as const char* belong to the store and stay valid until its next
// operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/containers.h"

// Store kinds, as passed to the core's createSettings.
#define ZV_STGTYPE_INI 0   // INI file (SettingsIni)
#define ZV_STGTYPE_XML 1   // XML file (SettingsXml); also every code not named here
#define ZV_STGTYPE_MCF 2   // MCF file (SettingsMcf)
#define ZV_STGTYPE_H5 3    // the registered external store for the extension "h5"
#define ZV_STGTYPE_BIN 4   // binary file or byte buffer (SettingsBin)
#define ZV_STGTYPE_EXT 100 // the registered external store for the path's extension

namespace zv {

// A store of items addressed by a section and a key. What a section is depends on the
// store (INI section, nested XML elements joined by "/", MCF section, leading part of an
// item name). Reads never fail: a missing or unreadable item gives the caller's default.
//
// The interface has no virtual destructor: a store is ended with destroy(), never deleted
// through this pointer (the destructor is protected to make that a compile error).
class ISettings {
public:
    // Reads the store's file into the store. 0, or the store's error code (see
    // getLastError() where the store keeps a text). Stores that have no file return -1026.
    virtual int32_t load() = 0;
    // Writes what the store holds now to its file. 0, or the store's error code.
    virtual int32_t save() = 0;
    // Creates or replaces the item with a copy of value (an INI key that holds several values
    // is left with this one only; addString writes lists).
    virtual void setString(const char* section, const char* key, const char* value) = 0;
    virtual void setInt(const char* section, const char* key, int32_t value) = 0;
    virtual void setDouble(const char* section, const char* key, double value) = 0;
    virtual void setBool(const char* section, const char* key, bool value) = 0;
    // Stores a copy of size bytes. 0 on success; -1026 where the store keeps no buffers.
    virtual int32_t setBuffer(const char* section, const char* key, const void* data, uint64_t size) = 0;
    // Sets value (caller's container) to the item's text, or to defaultValue when missing.
    virtual void getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const = 0;
    virtual int32_t getInt(const char* section, const char* key, int32_t defaultValue) const = 0;
    virtual double getDouble(const char* section, const char* key, double defaultValue) const = 0;
    virtual bool getBool(const char* section, const char* key, bool defaultValue) const = 0;
    // Copies the item's bytes into data. *size is in and out: the capacity of data on entry,
    // the item's byte count on return whenever the item exists (also when the capacity is
    // too small, so a call with capacity 0 asks for the size). 0; -1016 when the item is
    // missing; -1004 when the capacity is smaller (nothing copied); -1026 where the store
    // keeps no buffers; null pointers are refused with -1004 or -1005 as the store says.
    virtual int32_t getBuffer(const char* section, const char* key, void* data, uint64_t* size) const = 0;
    // Appends (never clears first) the names or values that path lists in this store:
    // sections for the empty path, the entries of a section otherwise. 0, or the store's code
    // for a path it does not know.
    virtual int32_t getPathItemsList(const char* path, IStrList* items) const = 0;
    virtual bool itemExists(const char* section, const char* key) const = 0;
    // The message of the last failure, or the empty text; owned by the store.
    virtual const char* getLastError() const = 0;
    virtual void getFilePathStr(IString* path) const = 0;
    // Replaces the path used by load() and save(); the content is not touched.
    virtual void setFilePath(const char* path) = 0;
    // Deletes the store; the pointer is invalid afterwards. Returns 0.
    virtual int32_t destroy() = 0;
    // Adds value as a further value of the key, after those it has: how the INI store's path
    // lists (repeated keys) are written. 0; -1005 for a null section or key; -1026 in stores
    // that keep one value per key (nothing stored).
    virtual int32_t addString(const char* /*section*/, const char* /*key*/, const char* /*value*/)
    {
        return -1026;
    }

    // Compiled into the caller, so the strings are allocated in the caller's library.
    std::string getString(const char* section, const char* key, const char* defaultValue) const
    {
        String value;
        getStringStr(section, key, defaultValue, &value);
        return value.str();
    }

    // The path list as a vector; a path the store does not know gives an empty vector.
    std::vector<std::string> getPathItems(const char* path) const
    {
        StrList items;
        getPathItemsList(path, &items);
        return items.vect();
    }

    std::string getFilePath() const
    {
        String path;
        getFilePathStr(&path);
        return path.str();
    }

protected:
    ~ISettings() = default;
};

// A store that also serialises into one compact byte buffer: the form in which a pixel
// device keeps its configuration in its own memory. The buffer carries no mark of its form,
// so a reader passes the same reduce flag the writer used.
class ISettingsBin : public ISettings {
public:
    // The length of the buffer saveToBinBuffer writes with the same flag.
    virtual uint64_t byteSize(bool reduce) const = 0;
    // Parses a buffer and merges its items into the store (items of the same name are
    // replaced). 0; -1017 when the buffer is rejected (the store is then unchanged).
    virtual int32_t loadFromBinBuffer(const void* buffer, uint64_t length, bool reduce) = 0;
    // Writes the buffer into the caller's memory. 0; -1004 when capacity is below
    // byteSize(reduce) (nothing written).
    virtual int32_t saveToBinBuffer(void* buffer, uint64_t capacity, bool reduce) = 0;

protected:
    ~ISettingsBin() = default;
};

// A settings format supplied by a plug-in and registered with the core, which keeps it but
// does not own it.
class IExtSettings {
public:
    // A new store on path; the caller ends it with destroy().
    virtual ISettings* createSettings(const char* path) = 0;
    // The file extension this format serves, without the dot (for example "h5").
    virtual const char* extension() = 0;

protected:
    ~IExtSettings() = default;
};

} // namespace zv
