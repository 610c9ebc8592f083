// The data manager: the registry of the process's data objects, the table of file types
// and the table of data formats; and the raw-data file through which data of formats the
// core does not know itself are stored.
//
// There is one manager per core object (IZarvo::dataMgr). Any thread may call it; the
// operations that create, register, remove, load or count hold the manager's recursive
// lock while they run, so a registered file type's own loadData may call back into the
// manager on the same thread. File types and data formats registered by hardware libraries
// and plug-ins stay owned by them: unregister them before releasing them.
#pragma once

#include <cstdint>

#include "zv/IData.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/containers.h"

// File-type identifiers. Registered types get identifiers from 1001.
#ifndef ZV_FTYPE_NONE
#define ZV_FTYPE_NONE 0
#define ZV_FTYPE_AUTODETECT 1
#define ZV_FTYPE_ASCII_FRAME 2
#define ZV_FTYPE_BINARY_FRAME 3
#define ZV_FTYPE_MULTI_FRAME 4
#define ZV_FTYPE_COMPRESSED_STREAM 5
#define ZV_FTYPE_TPX3_PIXELS 6
#define ZV_FTYPE_TPX3_PIXELS_ASCII 7
#define ZV_FTYPE_CLUSTER_LOG 8
#define ZV_FTYPE_PIXEL_LOG 9
#define ZV_FTYPE_PNG 10
#define ZV_FTYPE_BINARY_MULTIFRAME 11
#define ZV_FTYPE_TPX3_RAW_DATA 12
#define ZV_FTYPE_ZARVO_RAW_DATA 13
#define ZV_FTYPE_EXTERNAL 1000
#endif

// File-name extensions, without the dot; compared byte for byte, case-sensitive.
#ifndef ZV_EXT_ASCII_FRAME
#define ZV_EXT_ASCII_FRAME "txt"
#endif
#ifndef ZV_EXT_BINARY_FRAME
#define ZV_EXT_BINARY_FRAME "zbf"
#endif
#ifndef ZV_EXT_MULTI_FRAME
#define ZV_EXT_MULTI_FRAME "zmf"
#endif
#ifndef ZV_EXT_BINARY_MULTI_FRAME
#define ZV_EXT_BINARY_MULTI_FRAME "bmf"
#endif
#ifndef ZV_EXT_COMP_TPXSTREAM
#define ZV_EXT_COMP_TPXSTREAM "zcts"
#endif
#ifndef ZV_EXT_TPX3_PIXELS
#define ZV_EXT_TPX3_PIXELS "t3p"
#endif
#ifndef ZV_EXT_TPX3_PIXELS_ASCII
#define ZV_EXT_TPX3_PIXELS_ASCII "t3pa"
#endif
#ifndef ZV_EXT_TPX3_RAW_DATA
#define ZV_EXT_TPX3_RAW_DATA "t3r"
#endif
#ifndef ZV_EXT_FRAME_DESC
#define ZV_EXT_FRAME_DESC "dsc"
#endif
#ifndef ZV_EXT_INDEX
#define ZV_EXT_INDEX "idx"
#endif
#ifndef ZV_EXT_CLUSTER_LOG
#define ZV_EXT_CLUSTER_LOG "clog"
#endif
#ifndef ZV_EXT_PIXEL_LOG
#define ZV_EXT_PIXEL_LOG "plog"
#endif
#ifndef ZV_EXT_PNG
#define ZV_EXT_PNG "png"
#endif
#ifndef ZV_EXT_ZARVO_RAW_DATA
#define ZV_EXT_ZARVO_RAW_DATA "zrd"
#endif

// Further data formats (ZV_DATAFORMAT_FRAME and the others are in IData.h).
#ifndef ZV_DATAFORMAT_NONE
#define ZV_DATAFORMAT_NONE 0
#endif
#ifndef ZV_DATAFORMAT_COMP_STREAM
#define ZV_DATAFORMAT_COMP_STREAM 2
#endif
#ifndef ZV_DATAFORMAT_TPX3_CLUSTERS
#define ZV_DATAFORMAT_TPX3_CLUSTERS 6
#endif
#ifndef ZV_DATAFORMAT_EXTERNAL
#define ZV_DATAFORMAT_EXTERNAL 1000
#endif

// Unique data-format identifiers (IData::dataFormatUID) of the core's pixel objects.
#ifndef ZV_DFUID_TPX3_PIXELS
#define ZV_DFUID_TPX3_PIXELS 1575036001u
#endif
#ifndef ZV_DFUID_TPX3_CLUSTERS
#define ZV_DFUID_TPX3_CLUSTERS 1575036002u
#endif

// Save flags of frames (IData::save of a frame, saveData with a frame).
#ifndef ZV_FRAMESAVE_BINARY
#define ZV_FRAMESAVE_BINARY 0x2u // binary data
#endif
#ifndef ZV_FRAMESAVE_SPARSEX
#define ZV_FRAMESAVE_SPARSEX 0x4u // sparse, pixel index and value
#endif
#ifndef ZV_FRAMESAVE_SPARSEXY
#define ZV_FRAMESAVE_SPARSEXY 0x8u // sparse, x, y and value
#endif
#ifndef ZV_FRAMESAVE_NODSC
#define ZV_FRAMESAVE_NODSC 0x20u // no descriptor file
#endif
#ifndef ZV_FRAMESAVE_NOSUBFRAMES
#define ZV_FRAMESAVE_NOSUBFRAMES 0x40u // the main frame only
#endif
#ifndef ZV_FRAMESAVE_SUBFRAMES_ONEFILE
#define ZV_FRAMESAVE_SUBFRAMES_ONEFILE 0x80u // sub-frames into the main frame's file
#endif
#ifndef ZV_FRAMESAVE_SUBFRAMES_SAVEMAINFRAME
#define ZV_FRAMESAVE_SUBFRAMES_SAVEMAINFRAME 0x100u // separate sub-frame files and the main frame
#endif

// Names of the time items every frame may carry.
#ifndef ZV_METADATA_ACQ_TIME
#define ZV_METADATA_ACQ_TIME "Acq time"
#endif
#ifndef ZV_METADATA_START_TIME
#define ZV_METADATA_START_TIME "Start time"
#endif

// Offset of writeRawData/readRawData that means "at the current position".
#ifndef ZV_OFFSET_APPEND
#define ZV_OFFSET_APPEND (-1)
#endif

namespace zv {

class IDevMpx;
class IFileType;
class IParamMgr;

// A kind of data that a hardware library or plug-in defines and registers, so that its
// raw-data files can be turned back into data objects. Owned by the registrant.
class IDataFormat {
public:
    // The format's unique identifier (the data objects' dataFormatUID).
    virtual uint32_t dataFormatID() = 0;
    // Short name; the raw-data file header keeps its first 15 characters.
    virtual const char* dataFormatName() = 0;
    // A new, empty data object of this format that the caller releases with destroy(), or
    // null.
    virtual IData* createData() = 0;
    // Whether data of this format can be stored in files of that type.
    virtual bool isSavableInFileType(const IFileType* fileType) = 0;

protected:
    ~IDataFormat() = default;
};

// A kind of file that data objects are saved to and loaded from. The manager owns the
// standard types; registered types belong to their registrants.
class IFileType {
public:
    // Whether the object's data format can be saved in this type.
    virtual bool isDataSupported(IData* data) const = 0;
    // Whether data of that format can be saved in this type.
    virtual bool isDataFormatSupported(uint32_t dataFormat) const = 0;
    // Whether one file can hold more than one data object.
    virtual bool isMultiDataInSingleFileSupported() const = 0;
    // Number of data objects / frames in the file; 0 when it cannot tell.
    virtual uint32_t dataCountInFile(const char* path) const = 0;
    virtual uint32_t frameCountInFile(const char* path) const = 0;
    // Saves the object to path. 0 or a negative code. An existing file is appended to or
    // replaced as IData::save says for the type's extension (the HDF5 type appends).
    virtual int32_t saveData(IData* data, const char* path, uint32_t flags) = 0;
    // Data object number index of the file: a new registered object that the caller
    // releases with destroy(), or null.
    virtual IData* loadData(const char* path, uint32_t index) = 0;
    // The identifier: fixed for the standard types, given by registerFileType otherwise.
    virtual uint32_t id() const = 0;
    virtual const char* name() const = 0;
    // The extension without the dot.
    virtual const char* extension() const = 0;
    // The type's own settings (owned by the type), or null.
    virtual IParamMgr* parameters() const = 0;
    // Called by registerFileType with the identifier the type must answer from id().
    virtual void setID(uint32_t id) = 0;

protected:
    ~IFileType() = default;
};

// A raw-data file (extension "zrd"): a header with the data format and the data's
// parameters, then bytes the data object writes and reads at offsets of its choosing.
// Made by IDataMgr::createZarvoRawDataFile; one thread at a time; released with destroy().
class IZarvoRawDataFile {
public:
    // Opens path. For writing, a missing file is created with header and ".info" file (the
    // data object given at creation is required); an existing file keeps its header and
    // later writes land at the offsets asked for. For reading the file must exist and its
    // header is read. 0; -1010 missing or unopenable file; -1011 no data object or short
    // header; -1013 not a raw-data file; -1014 size or position not available.
    virtual int open(const char* path, bool forWriting) = 0;
    // Closes the file when open. 0.
    virtual int close() = 0;
    // Writes all size bytes at offset bytes after the header (ZV_OFFSET_APPEND or any
    // negative offset: at the current position, which is the end after open). 0; -1012
    // when not every byte is written (also for size 0); -1014 when the seek fails.
    virtual int writeRawData(const void* bytes, uint64_t size, int64_t offset) = 0;
    // Reads exactly size bytes from offset bytes after the header (negative: the current
    // position). 0; -1011 when fewer bytes can be read (also for size 0); -1014 seek.
    virtual int readRawData(void* bytes, uint64_t size, int64_t offset) = 0;
    // Bytes after the header when the file was opened (later writes do not change it).
    virtual uint64_t rawDataSize() = 0;
    // The data format's unique identifier, from the header read or written.
    virtual uint32_t dataFormat() = 0;
    // The data's parameters (owned by this object): stored in the header of a new file,
    // filled from the header of an existing one.
    virtual IParamMgr* dataParameters() = 0;
    // Metadata items are not read back from files: leaves the list unchanged. 0.
    virtual int readMetaDataList(IPtrList<IMetaData*>* list) = 0;
    // Closes the file and deletes the object. 0.
    virtual int destroy() = 0;

protected:
    ~IZarvoRawDataFile() = default;
};

class IDataMgr {
public:
    // A new registered empty frame (0 x 0, i16) that the caller releases with destroy().
    virtual IData* createData() = 0;
    // The registered object with that identifier after its own lock(500 ms) succeeded for
    // the calling thread, who then calls unlock(); null when there is none or the lock
    // times out. The object stays its creator's: do not destroy it.
    virtual IData* dataLocked(uint32_t dataId) = 0;
    // The same for the lowest and the highest registered identifier; null for none.
    virtual IData* firstDataLocked() = 0;
    virtual IData* lastDataLocked() = 0;
    // Whether the name is a compressed stream, a pixel log or a readable frame file.
    virtual bool isDataFile(const char* path) const = 0;
    // Drops the object's table entry (objects call this when they end); never destroys or
    // unlocks it. 0.
    virtual int32_t removeData(const IData* data) = 0;
    virtual int32_t removeDataByID(uint32_t dataId) = 0;
    // A new registered frame of width x height of type (ZV_FRAMETYPE_*), zero-filled, that
    // the caller releases with destroy(); null for another type or without memory (no
    // identifier is used up then).
    virtual IMpxFrame* createFrame(uint32_t width, uint32_t height, uint8_t type) = 0;
    // A new registered frame sized and typed for the core's pixel device, which it records;
    // null for a null or foreign device.
    virtual IMpxFrame* createDeviceFrame(IDevMpx* device) = 0;
    // createFrame(0, 0, i16) for ZV_DATAFORMAT_FRAME, null for any other format.
    virtual IData* createDataFromDataFormatID(uint32_t dataFormat) = 0;
    // A new registered empty binary multi-frame that the caller releases with destroy().
    virtual IBinaryMultiMpxFrame* createBinaryMultiFrame() = 0;
    // The same, recording the core's pixel device; null for a null or foreign device.
    virtual IBinaryMultiMpxFrame* createDeviceBinaryMultiFrame(IDevMpx* device) = 0;
    // Frame number index of a file of any known kind as a new registered frame that the
    // caller releases with destroy(), or null.
    virtual IMpxFrame* loadFrame(const char* path, uint32_t index) = 0;
    // Data object number index of a file of any known kind as a new registered object that
    // the caller releases with destroy(), or null.
    virtual IData* loadData(const char* path, uint32_t index) = 0;
    // Number of frames / data objects in the file; 0 when it cannot tell.
    virtual uint32_t frameCountInFile(const char* path) const = 0;
    virtual uint32_t dataCountInFile(const char* path) const = 0;
    // Whether frames can be loaded from the file.
    virtual bool isFrameFile(const char* path) const = 0;
    // The file-type identifier of the name's extension, 0 when unknown. The thirteen
    // standard extensions always give their standard identifiers.
    virtual uint32_t fileTypeIDFromFileName(const char* path) const = 0;
    // Registers a type under extension and gives it the next identifier from 1001 (setID).
    // 0; -1005 for a null or empty extension, one already registered, or a null type.
    virtual int32_t registerFileType(const char* extension, IFileType* fileType) = 0;
    // Removes the type registered under extension (not destroyed). 0; -1005 for a null,
    // empty or unknown extension.
    virtual int32_t unregisterFileType(const char* extension, IFileType* fileType) = 0;
    // The type registered under the name's extension (standard types included), or null.
    // Borrowed: never destroy it.
    virtual IFileType* fileTypeFromFileName(const char* path) const = 0;
    virtual IFileType* fileTypeFromID(uint32_t id) const = 0;
    // Appends every type in registration order (borrowed pointers). 0.
    virtual int32_t fileTypesList(IPtrList<IFileType*>* list) const = 0;
    // Appends, in registration order, every type that accepts a format the device produces.
    // 0; -1005 for a null device or list.
    virtual int32_t deviceSupportedFileTypesList(IDevMpx* device, IPtrList<IFileType*>* list) const = 0;
    // Saves the object by the type of the name's extension. 0 or a negative code; -1005
    // when no type is registered for the name (".h5" is registered by the plug-in that
    // provides it). An existing file is appended to by ".h5", ".zmf", ".clog", ".plog",
    // ".t3p", ".t3pa" and ".t3r" and replaced by ".txt", ".zbf" and ".png" (IData::save).
    virtual int32_t saveData(IData* data, const char* path, uint32_t flags) = 0;
    // Registers a format under its identifier (not owned). 0; -1005 for identifier 0, one
    // already registered, or a null format.
    virtual int32_t registerDataFormat(uint32_t id, IDataFormat* format) = 0;
    // 0; -1005 for identifier 0 or one that is not registered.
    virtual int32_t unregisterDataFormat(uint32_t id, IDataFormat* format) = 0;
    // The registered format, or null (borrowed).
    virtual IDataFormat* dataFormatFromID(uint32_t id) const = 0;
    // Appends every registered format in ascending identifier order (borrowed). 0.
    virtual int32_t dataFormatsList(IPtrList<IDataFormat*>* list) const = 0;
    // A new raw-data file for data (null when only reading) that the caller releases with
    // its destroy().
    virtual IZarvoRawDataFile* createZarvoRawDataFile(IData* data) = 0;
    // Deletes the manager. Only its owner (the core object) calls this. 0.
    virtual int32_t destroy() = 0;

protected:
    ~IDataMgr() = default;
};

} // namespace zv
