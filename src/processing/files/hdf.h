// A thin layer over the HDF5 C library and its "lite" functions: one object holds one open
// file and reads and writes named items in it by '/'-separated path (groups along a path are
// made on demand): scalars, texts, one-dimensional arrays (deflate-compressed and chunked at
// a level above 0), two-dimensional matrices that grow by appended blocks, and attributes.
//
// Statuses are 0 or HDF5's negative status (several steps' statuses summed); getters never
// fail but return the caller's default. Element counts are compared over all dimensions, and
// scalar and text access touch only one-element datasets, so nothing is ever read or written
// past a caller's value or buffer.
//
// No locks: an object is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <hdf5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hdfjournal.h"

namespace zv {
class ReplaceFile;
}

class HDF {
public:
    static constexpr int ERR_ERROR = -1;              // HDF5 refused the operation (open, read)
    static constexpr int ERR_CANNOT_CREATE_PATH = -2; // a group along the path cannot be made
    static constexpr int ERR_INVALID_SIZE = -3;       // stored size differs from the caller's
    static constexpr int ERR_NOT_FOUND = -4;          // no item at the path
    static constexpr bool OVERWRITE = true;           // a new file that replaces the old one at commit()
    static constexpr bool READWRITE = false;          // open an existing file, create a missing one

    HDF();
    HDF(const HDF&) = delete;
    HDF& operator=(const HDF&) = delete;
    virtual ~HDF();

    virtual void setCompressionLevel(uint8_t level) { compressionLevel = level; }
    // 0, or ERR_ERROR (no file is then open). The level is kept also when the open fails.
    // A file already open on this object is closed first. READWRITE opens an existing file
    // that may not be written (no write permission, a read-only medium) for reading only; one
    // that may is written in place through a rollback journal (hdfjournal.h), so that a writer
    // stopped part-way is undone at the next open.
    // OVERWRITE writes a new file beside the old one (a unique temporary in the same folder);
    // the old file stays as it was until commit().
    virtual int open(std::string path, bool mode, uint8_t level);
    // Opens an existing file for reading only: nothing is written to it or its folder, no
    // time of it changes. A writer at work is waited for up to waitMs (then ERR_ERROR, "a save
    // of <path> is at work"); a stopped writer's journal is read through (hdfjournal.h).
    // held: the file's guard, opened for reading already (its lock taken), used instead.
    int openReading(const std::string& path, int waitMs, std::unique_ptr<hdfjournal::Guard> held = nullptr);
    // Without commit(), an OVERWRITE file is dropped and the old file stays: a writer that
    // gives up half-way leaves nothing behind. A READWRITE file is closed as it stands.
    virtual int close();
    // Flushes and closes the file; an OVERWRITE file then replaces the old one. 0, or
    // ERR_ERROR with the reason in lastError(), the temporary removed and the old file as it
    // was. Call it only when every write succeeded.
    virtual int commit();
    // The reason of the first failure since open(), in words ("No space left on device"), or
    // empty.
    const std::string& lastError() const { return mError; }
    // The state (device, inode, size, times) of an existing file as this open found it, and
    // after commit() of its writes the state they left; false where it is not known (a new
    // file, a read through a stopped writer's journal).
    bool openedState(struct stat* out) const;
    bool committedState(struct stat* out) const;
    virtual bool exists(std::string path) const;
    // 0-9 the native element types (the _DataType codes of the same types), 10 any string,
    // 11 anything else or no dataset.
    virtual int type(std::string path);
    virtual bool isGroup(std::string path) const;
    // First dimension, or the element size for a dataset without dimension; 0 for none.
    virtual uint64_t length(std::string path);
    // Width = second dimension (0 for rank 1), height = first; element size and 1 for rank 0.
    virtual int dimensions(std::string path, size_t* width, size_t* height);
    // Every member of the group, in increasing name order.
    virtual std::vector<std::string> subItems(std::string path);
    virtual int remove(std::string path);

    // Scalars: a one-element dataset of the setter's type; an existing one-element dataset is
    // rewritten in place, any other existing dataset refuses with ERR_INVALID_SIZE.
    virtual int setFloat(std::string path, float value);
    virtual int setDouble(std::string path, double value);
    virtual int setChar(std::string path, char value);
    virtual int setByte(std::string path, unsigned char value);
    virtual int setI16(std::string path, short value);
    virtual int setU16(std::string path, unsigned short value);
    virtual int setI32(std::string path, int value);
    virtual int setU32(std::string path, unsigned int value);
    virtual int setI64(std::string path, long long value);
    virtual int setU64(std::string path, unsigned long long value);
    virtual int setBool(std::string path, bool value);
    // Replaces whatever is at the path by a fixed-length string dataset of the text.
    virtual int setString(std::string path, std::string text);

    virtual int setByteBuff(std::string path, const unsigned char* data, size_t count);
    virtual int setFloatBuff(std::string path, const float* data, size_t count);
    virtual int setDoubleBuff(std::string path, const double* data, size_t count);
    virtual int setI16Buff(std::string path, const short* data, size_t count);
    virtual int setU16Buff(std::string path, const unsigned short* data, size_t count);
    virtual int setI32Buff(std::string path, const int* data, size_t count);
    virtual int setU32Buff(std::string path, const unsigned int* data, size_t count);
    virtual int setI64Buff(std::string path, const long long* data, size_t count);
    virtual int setU64Buff(std::string path, const unsigned long long* data, size_t count);

    // The value of a one-element dataset, else def.
    virtual float getFloat(std::string path, float def);
    virtual double getDouble(std::string path, double def);
    virtual char getChar(std::string path, char def);
    virtual unsigned char getByte(std::string path, unsigned char def);
    virtual short getI16(std::string path, short def);
    virtual unsigned short getU16(std::string path, unsigned short def);
    virtual int getI32(std::string path, int def);
    virtual unsigned int getU32(std::string path, unsigned int def);
    virtual long long getI64(std::string path, long long def);
    virtual unsigned long long getU64(std::string path, unsigned long long def);
    virtual bool getBool(std::string path, bool def);
    // The text (up to its first zero) of a string dataset of one string, else def.
    virtual std::string getString(std::string path, std::string def);

    // Read the whole dataset into data when it holds exactly count elements: 0, ERR_ERROR
    // (the read failed) or ERR_INVALID_SIZE (the buffer is untouched).
    virtual int getByteBuff(std::string path, unsigned char* data, size_t count);
    virtual int getFloatBuff(std::string path, float* data, size_t count);
    virtual int getDoubleBuff(std::string path, double* data, size_t count);
    virtual int getI16Buff(std::string path, short* data, size_t count);
    virtual int getU16Buff(std::string path, unsigned short* data, size_t count);
    virtual int getI32Buff(std::string path, int* data, size_t count);
    virtual int getU32Buff(std::string path, unsigned int* data, size_t count);
    virtual int getI64Buff(std::string path, long long* data, size_t count);
    virtual int getU64Buff(std::string path, unsigned long long* data, size_t count);

    virtual bool attribExists(std::string path, std::string name);
    // Attributes of the item (dataset or group), or ERR_NOT_FOUND.
    virtual int attribCount(std::string path);
    // Status, or ERR_NOT_FOUND without an item; an attribute of the name is replaced.
    virtual int setAttribFloat(std::string path, std::string name, float value);
    virtual int setAttribDouble(std::string path, std::string name, double value);
    virtual int setAttribChar(std::string path, std::string name, char value);
    virtual int setAttribByte(std::string path, std::string name, unsigned char value);
    virtual int setAttribI16(std::string path, std::string name, short value);
    virtual int setAttribU16(std::string path, std::string name, unsigned short value);
    virtual int setAttribI32(std::string path, std::string name, int value);
    virtual int setAttribU32(std::string path, std::string name, unsigned int value);
    virtual int setAttribI64(std::string path, std::string name, long long value);
    virtual int setAttribString(std::string path, std::string name, std::string value);
    virtual float getAttribFloat(std::string path, std::string name, float def);
    virtual double getAttribDouble(std::string path, std::string name, double def);
    virtual char getAttribChar(std::string path, std::string name, char def);
    virtual unsigned char getAttribByte(std::string path, std::string name, unsigned char def);
    virtual short getAttribI16(std::string path, std::string name, short def);
    virtual unsigned short getAttribU16(std::string path, std::string name, unsigned short def);
    virtual int getAttribI32(std::string path, std::string name, int def);
    virtual unsigned int getAttribU32(std::string path, std::string name, unsigned int def);
    virtual long long getAttribI64(std::string path, std::string name, long long def);
    virtual std::string getAttribString(std::string path, std::string name, std::string def);

    // Makes the groups of the path up to, not including, its last component. 0 or
    // ERR_CANNOT_CREATE_PATH.
    virtual int createPathDir(std::string path);

    // The engine of the array setters: count elements of the HDF5 type at data.
    int setCompressDataSet(std::string path, const void* data, size_t count, hid_t dataType);
    // Appends a block of height rows by width columns (row after row in memory) along the
    // rows (appendRows) or the columns of a two-dimensional dataset made by the first block.
    int setCompressMatrixAppend(std::string path, const void* data, size_t width, size_t height, hid_t dataType,
                                bool appendRows);
    // Reads a whole two-dimensional dataset of exactly height x width elements.
    int getCompressMatrix(std::string path, void* buffer, size_t width, size_t height, hid_t dataType);
    std::vector<std::string> attribs(std::string path);

    // The number of elements over all dimensions (1 for a scalar dataset), or -1 when there is
    // no dataset at the path.
    int64_t elementCount(const std::string& path);
    // A whole dataset as signed 8-bit values (the byte getter would clip negative ones to 0),
    // as the other array getters.
    int getCharBuff(std::string path, signed char* data, size_t count);

private:
    // The open group at the path (owned by the object), the file for the root, or -1.
    hid_t groupAt(const std::string& path) const;
    void forgetGroups() const; // and the datasets
    // The dataset at the path (owned by the object, the caller does not close it), or -1.
    hid_t openDataset(const std::string& path) const;
    template <typename T>
    int setScalar(const std::string& path, hid_t memType, T value);
    template <typename T>
    T getScalar(const std::string& path, hid_t memType, T def);
    int getBuff(const std::string& path, hid_t memType, void* data, size_t count);
    template <typename T>
    int setAttrib(const std::string& path, const std::string& name, hid_t memType, T value);
    template <typename T>
    T getAttrib(const std::string& path, const std::string& name, hid_t memType, T def);

    // The status, with the reason of a failure noted from HDF5's error stack.
    int noted(int status);
    void fail(const std::string& reason);
    void dropReplacement();

    hid_t file = 0;
    uint8_t compressionLevel = 2;
    std::unique_ptr<zv::ReplaceFile> replacement; // of an OVERWRITE file until commit()
    // An existing file opened in place (hdfjournal.h); its writes go in at its finish.
    std::unique_ptr<hdfjournal::Guard> guard;
    bool finishGuard(bool closedWhole);
    bool mCommitted = false;
    struct stat mCommittedState {};
    std::string mError;
    // Groups and datasets looked up lately, kept open until the next remove, close or open.
    struct OpenItem {
        std::string path;
        hid_t id = -1;
    };
    mutable std::array<OpenItem, 4> groups;
    mutable size_t nextGroup = 0;
    mutable std::array<OpenItem, 8> datasets;
    mutable size_t nextDataset = 0;
};
