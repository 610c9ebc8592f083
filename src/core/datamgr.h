// The registry of the process's data objects, with the tables of file types and data
// formats.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "threads.h"
#include "zv/IDataMgr.h"

namespace zv {

class DataMgr;

// One of the file types the manager creates itself. Every file operation goes back to the
// manager, which picks the writer or reader by the name's extension.
class StandardFileType : public IFileType {
public:
    StandardFileType(IDataMgr* manager, uint32_t id, const char* name, const char* extension,
                     std::set<uint32_t> formats, bool multiData, bool registeredFormats);

    StandardFileType(const StandardFileType&) = delete;
    StandardFileType& operator=(const StandardFileType&) = delete;

    bool isDataSupported(IData* data) const override;
    bool isDataFormatSupported(uint32_t dataFormat) const override;
    bool isMultiDataInSingleFileSupported() const override;
    uint32_t dataCountInFile(const char* path) const override;
    uint32_t frameCountInFile(const char* path) const override;
    int32_t saveData(IData* data, const char* path, uint32_t flags) override;
    IData* loadData(const char* path, uint32_t index) override;
    uint32_t id() const override;
    const char* name() const override;
    const char* extension() const override;
    IParamMgr* parameters() const override;
    // Standard identifiers are fixed.
    void setID(uint32_t id) override;

    virtual ~StandardFileType();
    // Deletes the type. 0.
    virtual int32_t destroy();

private:
    IDataMgr* manager;
    std::set<uint32_t> formats;
    uint32_t typeId;
    const char* typeName;
    const char* typeExtension;
    bool multiData;
    bool registeredFormats;
};

// Hands out data identifiers (from 1000, never twice) and keeps every registered object
// under its identifier. It does not own the objects: their reference counts decide their
// life, and an object removes itself when its last reference goes, so the manager must
// outlive every object registered with it. Any thread; see IDataMgr for the lock.
class DataMgr : public IDataMgr {
public:
    DataMgr();

    DataMgr(const DataMgr&) = delete;
    DataMgr& operator=(const DataMgr&) = delete;

    // IDataMgr
    IData* createData() override;
    IData* dataLocked(uint32_t dataId) override;
    IData* firstDataLocked() override;
    IData* lastDataLocked() override;
    bool isDataFile(const char* path) const override;
    int32_t removeData(const IData* data) override;
    int32_t removeDataByID(uint32_t dataId) override;
    IMpxFrame* createFrame(uint32_t width, uint32_t height, uint8_t type) override;
    IMpxFrame* createDeviceFrame(IDevMpx* device) override;
    IData* createDataFromDataFormatID(uint32_t dataFormat) override;
    IBinaryMultiMpxFrame* createBinaryMultiFrame() override;
    IBinaryMultiMpxFrame* createDeviceBinaryMultiFrame(IDevMpx* device) override;
    IMpxFrame* loadFrame(const char* path, uint32_t index) override;
    IData* loadData(const char* path, uint32_t index) override;
    uint32_t frameCountInFile(const char* path) const override;
    uint32_t dataCountInFile(const char* path) const override;
    bool isFrameFile(const char* path) const override;
    uint32_t fileTypeIDFromFileName(const char* path) const override;
    int32_t registerFileType(const char* extension, IFileType* fileType) override;
    int32_t unregisterFileType(const char* extension, IFileType* fileType) override;
    IFileType* fileTypeFromFileName(const char* path) const override;
    IFileType* fileTypeFromID(uint32_t id) const override;
    int32_t fileTypesList(IPtrList<IFileType*>* list) const override;
    int32_t deviceSupportedFileTypesList(IDevMpx* device, IPtrList<IFileType*>* list) const override;
    int32_t saveData(IData* data, const char* path, uint32_t flags) override;
    int32_t registerDataFormat(uint32_t id, IDataFormat* format) override;
    int32_t unregisterDataFormat(uint32_t id, IDataFormat* format) override;
    IDataFormat* dataFormatFromID(uint32_t id) const override;
    int32_t dataFormatsList(IPtrList<IDataFormat*>* list) const override;
    IZarvoRawDataFile* createZarvoRawDataFile(IData* data) override;
    int32_t destroy() override;

    // Deletes the standard types; registered objects, types and formats are left alone.
    virtual ~DataMgr();

    // Registers the object under the next identifier, tells it the identifier and writes it
    // to *id when id is not null. 0; -1005 for a null object.
    int32_t addData(IData* data, uint32_t* id = nullptr);
    // The registered object without taking its lock, or null (logged).
    IData* getData(uint32_t dataId);
    // Number of registered objects.
    uint32_t getDataCount();
    // Creates and registers the eleven standard types in their fixed order.
    void registerStandardFileTypes();
    void registerStandardFileType(StandardFileType* type);
    // Enters any type under its own extension and identifier; nothing is checked or owned.
    void registerSpecialFileType(IFileType* type);
    // The frame of a cluster log / a data object of a raw-data file's format (not loaded).
    IMpxFrame* loadFrameFromClusterlog(const char* path, uint32_t index);
    IData* createDataFromZarvoRawDataFile(const char* path);
    bool isCompressedStreamFile(const char* path) const;
    bool isBinaryMultiFrame(const char* path) const;
    bool isTpx3Pixels(const char* path) const;
    bool isTpxPixels(const char* path) const;
    bool isClusterLog(const char* path) const;
    // A cluster log without its ".idx" beside it, and whether such a log holds frames to
    // list (its index is built on the way when it can be).
    bool isUnindexedClusterLog(const char* path) const;
    bool listUnindexedClusterLog(const char* path) const;
    bool isZarvoRawData(const char* path) const;
    // Writes the creation, loading and removal statistics lines to the core log when set.
    void setLogFrameStats(bool on) { logFrameStats = on; }
    bool isLoggingFrameStats() const { return logFrameStats; }

protected:
    using Guard = SyncHold;

    // The identifier addData will hand out next: after a wrap-around of the counter, 0 and
    // identifiers still registered are passed over so that no entry is ever replaced.
    uint32_t peekNextDataId() const;
    IData* lockedData(std::map<uint32_t, IData*>::iterator it);
    IFileType* fileTypeFromFileNameLocked(const char* path) const;
    uint32_t registeredFrameCount() const { return static_cast<uint32_t>(dataTable.size()); }
    void logLoadedFrame(const char* path, uint32_t index, IMpxFrame* frame);

    mutable ThreadSyncObject sync;
    std::map<uint32_t, IData*> dataTable;
    std::vector<IFileType*> fileTypes;
    std::map<std::string, IFileType*> extensionTable;
    std::map<uint32_t, IFileType*> fileTypeIds;
    std::vector<StandardFileType*> standardTypes;
    std::map<uint32_t, IDataFormat*> dataFormats;
    uint32_t nextDataId = 1000;
    bool logFrameStats = false;
    uint32_t nextFileTypeId = 1001;
};

// The extension after the last '.' when it lies after the last '/'; no sub-path rule.
std::string plainFileExt(const char* path);

} // namespace zv
