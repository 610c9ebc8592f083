/*
 * Registers data objects under 32-bit identifiers and picks, from a path's extension, the code
 * that loads, counts or saves a file. An identifier above ZV_FTYPE_EXTERNAL hands the work to the
 * registered type object; otherwise the format's own reader is used here. StandardFileType objects
 * pass their file work back to the manager, which lets the data save itself. One lock guards the
 * tables; nested calls take it again, so it must be re-entrant, and files are loaded without it.
 * The tables hold plain pointers and own nothing but the standard types.
 */
#include "datamgr.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

#include "comptpxstreams.h"
#include "data/binarymultiframe.h"
#include "data/clusterlogfile.h"
#include "data/mpxframe.h"
#include "data/rawdatafile.h"
#include "data/tpxpixels.h"
#include "devices/devmpx.h"
#include "fileutils.h"
#include "data/tpx3pixels.h"
#include "zv/IDevMpx.h"
#include "zvcore.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

// Replaces a null text by an empty one, because a null pointer is undefined both for %s in a log
// line and for building the std::string key of the extension table.
const char* nz(const char* text)
{
    return text ? text : "";
}

// Data formats a device may report at once.
constexpr uint64_t kMaxDeviceFormats = 100;

// The standard extensions and their identifiers, tested before any table: a registered
// type can never change what these names answer.
struct StandardExtension {
    const char* extension;
    uint32_t id;
};

// Two extensions may share an identifier: "zmf" and "dsc" both answer ZV_FTYPE_MULTI_FRAME. An
// entry here gives a name an identifier but no type object; "dsc" and "zcts" have none in
// registerStandardFileTypes, so unless something else registers them, fileTypeFromFileName returns
// null for them although fileTypeIDFromFileName succeeds.
const StandardExtension kStandardExtensions[] = {
    {"txt", ZV_FTYPE_ASCII_FRAME},        {"zbf", ZV_FTYPE_BINARY_FRAME},
    {"zmf", ZV_FTYPE_MULTI_FRAME},        {"zcts", ZV_FTYPE_COMPRESSED_STREAM},
    {"dsc", ZV_FTYPE_MULTI_FRAME},        {"t3p", ZV_FTYPE_TPX3_PIXELS},
    {"t3pa", ZV_FTYPE_TPX3_PIXELS_ASCII}, {"clog", ZV_FTYPE_CLUSTER_LOG},
    {"plog", ZV_FTYPE_PIXEL_LOG},         {"png", ZV_FTYPE_PNG},
    {"bmf", ZV_FTYPE_BINARY_MULTIFRAME},  {"t3r", ZV_FTYPE_TPX3_RAW_DATA},
    {"zrd", ZV_FTYPE_ZARVO_RAW_DATA},
};

// The core's pixel device behind an interface pointer, or null for a foreign object.
DevMpx* corePixelDevice(IDevMpx* device)
{
    return device ? dynamic_cast<DevMpx*>(device) : nullptr;
}

} // namespace

// Returns the text after the last dot of the file name, without the dot and with its case
// unchanged. "out/run.2.bmf" gives "bmf"; a null path, a name without a dot and a name ending in a
// dot give an empty string.
std::string plainFileExt(const char* path)
{
    if (!path)
        return std::string();
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    // A dot before the last slash belongs to a directory: in "run.d/log" the dot is at 3 and the
    // slash at 5, so the file has no extension.
    if (!dot || (slash && dot < slash))
        return std::string();
    return std::string(dot + 1);
}

// ---- StandardFileType ---------------------------------------------------------------------

StandardFileType::StandardFileType(IDataMgr* manager, uint32_t id, const char* name, const char* extension,
                                   std::set<uint32_t> formats, bool multiData, bool registeredFormats)
    : manager(manager), formats(std::move(formats)), typeId(id), typeName(name), typeExtension(extension),
      multiData(multiData), registeredFormats(registeredFormats)
{
}

StandardFileType::~StandardFileType() = default;

// The object deletes itself, so it must have been created with new and must not be touched after
// the call. The manager's destructor ends the standard types this way.
int32_t StandardFileType::destroy()
{
    delete this;
    return 0;
}

bool StandardFileType::isDataSupported(IData* data) const
{
    return data && isDataFormatSupported(data->dataFormat());
}

// Tells whether data of this format can be written to the type. The fixed set given at
// construction decides, except that a type with registeredFormats also asks the format object
// registered for an external identifier. That lookup takes the manager's lock and writes a log
// line when the identifier is unknown.
bool StandardFileType::isDataFormatSupported(uint32_t dataFormat) const
{
    if (registeredFormats && dataFormat > ZV_DATAFORMAT_EXTERNAL) {
        IDataFormat* format = manager->dataFormatFromID(dataFormat);
        if (format && format->isSavableInFileType(this))
            return true;
    }
    return formats.count(dataFormat) != 0;
}

bool StandardFileType::isMultiDataInSingleFileSupported() const
{
    return multiData;
}

uint32_t StandardFileType::dataCountInFile(const char* path) const
{
    return manager->dataCountInFile(path);
}

uint32_t StandardFileType::frameCountInFile(const char* path) const
{
    return manager->frameCountInFile(path);
}

// The manager chooses the type again from the path, so the extension decides and not this object:
// the "txt" type asked to save to "a.zbf" ends in data->save with the identifier registered for
// "zbf".
int32_t StandardFileType::saveData(IData* data, const char* path, uint32_t flags)
{
    return manager->saveData(data, path, flags);
}

IData* StandardFileType::loadData(const char* path, uint32_t index)
{
    return manager->loadData(path, index);
}

uint32_t StandardFileType::id() const
{
    return typeId;
}

const char* StandardFileType::name() const
{
    // The pointer given at construction is handed out as it is, so the text has to outlive the
    // type. The manager passes string literals for both name and extension.
    return typeName;
}

const char* StandardFileType::extension() const
{
    return typeExtension;
}

IParamMgr* StandardFileType::parameters() const
{
    return nullptr;
}

// The identifiers of standard types are fixed, because loading and counting compare against them;
// a number offered by the manager is ignored.
void StandardFileType::setID(uint32_t) {}

// ---- DataMgr: construction and registry ---------------------------------------------------

DataMgr::DataMgr()
{
    registerStandardFileTypes();
}

DataMgr::~DataMgr()
{
    // Just the types made by registerStandardFileTypes are destroyed. Types, formats and data
    // objects registered from outside are forgotten without being deleted, so their owners must
    // release them.
    for (StandardFileType* type : standardTypes)
        type->destroy();
    standardTypes.clear();
    // Under the registry's lock: a hardware library's thread that registered a frame last (a
    // run the exit gave up on, which ended since) is then ordered before the registry goes.
    Guard guard(sync);
    dataTable.clear();
}

int32_t DataMgr::destroy()
{
    delete this;
    return 0;
}

// The last two arguments of each type tell whether a file can hold several data and whether
// registered external formats may be saved in it. "zrd" alone sets the second one, so formats
// added later through registerDataFormat can be written there without a change to this list.
void DataMgr::registerStandardFileTypes()
{
    const std::set<uint32_t> frame{ZV_DATAFORMAT_FRAME};
    const std::set<uint32_t> tpx3{ZV_DATAFORMAT_TPX3_PIXELS};
    const std::set<uint32_t> tpx{ZV_DATAFORMAT_TPX_PIXELS};
    const std::set<uint32_t> multi{ZV_DATAFORMAT_MULTIFRAME};
    registerStandardFileType(new StandardFileType(this, ZV_FTYPE_ASCII_FRAME, "ASCII Frame", "txt", frame, false, false));
    registerStandardFileType(new StandardFileType(this, ZV_FTYPE_BINARY_FRAME, "Binary Frame", "zbf", frame, false, false));
    registerStandardFileType(new StandardFileType(this, ZV_FTYPE_MULTI_FRAME, "Zarvo Multi Frame", "zmf", frame, true, false));
    registerStandardFileType(new StandardFileType(this, ZV_FTYPE_CLUSTER_LOG, "Cluster Log", "clog", frame, true, false));
    registerStandardFileType(new StandardFileType(this, ZV_FTYPE_PNG, "PNG Image", "png", frame, false, false));
    registerStandardFileType(
        new StandardFileType(this, ZV_FTYPE_TPX3_PIXELS, "Timepix3 Pixels Binary", "t3p", tpx3, true, false));
    registerStandardFileType(
        new StandardFileType(this, ZV_FTYPE_TPX3_PIXELS_ASCII, "Timepix3 Pixels ASCII", "t3pa", tpx3, true, false));
    registerStandardFileType(
        new StandardFileType(this, ZV_FTYPE_TPX3_RAW_DATA, "Timepix3 Raw Data", "t3r", tpx3, true, false));
    registerStandardFileType(new StandardFileType(this, ZV_FTYPE_PIXEL_LOG, "Pixel Log", "plog", tpx, true, false));
    registerStandardFileType(
        new StandardFileType(this, ZV_FTYPE_BINARY_MULTIFRAME, "Binary Multi Frame", "bmf", multi, true, false));
    registerStandardFileType(
        new StandardFileType(this, ZV_FTYPE_ZARVO_RAW_DATA, "Zarvo Raw Data", "zrd", multi, true, true));
}

// Enters the type in the three lookup tables and also in standardTypes. That extra list is what
// marks a type as owned by the manager and what saveData uses to recognise it.
void DataMgr::registerStandardFileType(StandardFileType* type)
{
    Guard guard(sync);
    fileTypes.push_back(type);
    extensionTable[type->extension()] = type;
    fileTypeIds[type->id()] = type;
    standardTypes.push_back(type);
}

// Unlike registerFileType, this keeps the type's own identifier and does not refuse a known
// extension: a later type takes over the table entry. For a standard extension
// fileTypeIDFromFileName still gives the standard identifier, while fileTypeFromFileName, and with
// it saveData, gets the new type.
void DataMgr::registerSpecialFileType(IFileType* type)
{
    if (!type)
        return;
    Guard guard(sync);
    fileTypes.push_back(type);
    extensionTable[nz(type->extension())] = type;
    fileTypeIds[type->id()] = type;
}

// Finds the identifier the next addData will use without consuming it. The caller must hold the
// lock until the object is registered, or another thread could get the same number.
uint32_t DataMgr::peekNextDataId() const
{
    uint32_t id = nextDataId;
    // Only after 2^32 identifiers can the counter meet 0 or an object still registered.
    for (uint64_t tries = 0; tries <= UINT32_MAX; ++tries, ++id) {
        // The 32-bit counter wraps by itself. After identifier 4294967295 nextDataId becomes 0,
        // which is skipped, and the search goes on with 1, 2 and so on until a number is not in
        // the table.
        if (id != 0 && dataTable.find(id) == dataTable.end())
            return id;
    }
    return 0;
}

// Registers the object without taking ownership. It may be called with the lock already held, as
// the create functions do to keep the registration and their log line together.
int32_t DataMgr::addData(IData* data, uint32_t* id)
{
    if (!data)
        return ZV_ERR_INVALID_ARG;
    Guard guard(sync);
    const uint32_t newId = peekNextDataId();
    dataTable[newId] = data;
    // The object has to know its key, because removeData finds the entry through dataID() and not
    // by comparing pointers.
    data->setDataID(newId);
    if (id)
        *id = newId;
    nextDataId = newId + 1;
    return 0;
}

// The pointer comes back without a reference or a data lock, so the caller must know that the
// object stays alive. A missing identifier is logged here, while dataLocked returns null silently.
IData* DataMgr::getData(uint32_t dataId)
{
    Guard guard(sync);
    auto it = dataTable.find(dataId);
    if (it == dataTable.end()) {
        zvLogMsg(0, "Data with ID %u does not exist", dataId);
        return nullptr;
    }
    return it->second;
}

uint32_t DataMgr::getDataCount()
{
    Guard guard(sync);
    return registeredFrameCount();
}

// Takes the object out of the table without deleting it. Null and an identifier that is not
// registered both count as success, so an object may be removed more than once.
int32_t DataMgr::removeData(const IData* data)
{
    if (!data)
        return 0;
    Guard guard(sync);
    // dataID() is not a const operation of the interface; reading it changes nothing.
    const uint32_t id = const_cast<IData*>(data)->dataID();
    dataTable.erase(id);
    if (logFrameStats)
        zvLogMsg(0, "RemoveData(id=%u): DataCount=%u", id, registeredFrameCount());
    return 0;
}

int32_t DataMgr::removeDataByID(uint32_t dataId)
{
    Guard guard(sync);
    dataTable.erase(dataId);
    if (logFrameStats)
        zvLogMsg(0, "RemoveData(id=%u): DataCount=%u", dataId, registeredFrameCount());
    return 0;
}

// Common end of the three locked lookups. The caller must hold the manager's lock, since the
// iterator points into dataTable. A null result means either no such entry or a data lock that was
// not obtained; otherwise the caller has to unlock the object when done.
IData* DataMgr::lockedData(std::map<uint32_t, IData*>::iterator it)
{
    if (it == dataTable.end())
        return nullptr;
    // A caller that got the object would use it as if it held the lock.
    if (it->second->lock(ZV_DEFAULT_LOCK_TIMEOUT) != 0)
        return nullptr;
    return it->second;
}

IData* DataMgr::dataLocked(uint32_t dataId)
{
    Guard guard(sync);
    return lockedData(dataTable.find(dataId));
}

// The table is ordered by identifier, so this is the object with the smallest one. An empty table
// needs no test of its own, because begin() then equals end() and gives null.
IData* DataMgr::firstDataLocked()
{
    Guard guard(sync);
    return lockedData(dataTable.begin());
}

IData* DataMgr::lastDataLocked()
{
    Guard guard(sync);
    // Stepping back from the end of an empty map is undefined, so the empty table has to be caught
    // before std::prev.
    if (dataTable.empty())
        return nullptr;
    return lockedData(std::prev(dataTable.end()));
}

// ---- creation -------------------------------------------------------------------------------

IData* DataMgr::createData()
{
    return createFrame(0, 0, ZV_FRAMETYPE_I16);
}

IData* DataMgr::createDataFromDataFormatID(uint32_t dataFormat)
{
    if (dataFormat == ZV_DATAFORMAT_FRAME)
        return createFrame(0, 0, ZV_FRAMETYPE_I16);
    return nullptr;
}

IMpxFrame* DataMgr::createFrame(uint32_t width, uint32_t height, uint8_t type)
{
    // Sized before the manager's lock is taken: nobody else can reach the frame yet, and a
    // frame's lock is never waited for while the manager's is held (a frame takes the
    // manager's lock under its own when it drops its sub-frames). addData names it.
    MpxFrame* frame = new (std::nothrow) MpxFrame(0);
    if (!frame)
        return nullptr;
    frame->setDataMgr(this);
    if (frame->init(width, height, type) != 0) {
        // Not registered yet, so deleting it leaves the table and the counter untouched.
        frame->setDataMgr(nullptr);
        delete frame;
        return nullptr;
    }
    // The lock covers both the registration and the log line, so the count printed includes this
    // frame and no other thread's change in between.
    Guard guard(sync);
    addData(frame);
    if (logFrameStats)
        zvLogMsg(0, "CreateFrame(%u x %u, type=%u, id=%u): DataCount=%u", width, height, static_cast<unsigned>(type),
                 frame->dataID(), registeredFrameCount());
    return frame;
}

// Accepts just devices of the core's own class; null and other implementations of the interface
// are refused before any of their methods is called. The frame takes its size and element type
// from the device and is already registered when the device is attached.
IMpxFrame* DataMgr::createDeviceFrame(IDevMpx* device)
{
    if (!corePixelDevice(device)) {
        zvLogMsg(0, "Invalid device parameter");
        return nullptr;
    }
    IMpxFrame* frame = createFrame(device->width(), device->height(), static_cast<uint8_t>(device->dataType()));
    if (!frame)
        return nullptr;
    frame->setDevice(device);
    return frame;
}

IBinaryMultiMpxFrame* DataMgr::createBinaryMultiFrame()
{
    // The lock is held from the choice of the identifier to addData. Both ask peekNextDataId on an
    // unchanged table, so the number given to the constructor is the one the object is registered
    // under.
    Guard guard(sync);
    BinaryMultiMpxFrame* multi = new (std::nothrow) BinaryMultiMpxFrame(peekNextDataId());
    if (!multi)
        return nullptr;
    multi->setDataMgr(this);
    addData(multi);
    if (logFrameStats)
        zvLogMsg(0, "CreateMultiFrame(id=%u): DataCount=%u", multi->dataID(), registeredFrameCount());
    return multi;
}

IBinaryMultiMpxFrame* DataMgr::createDeviceBinaryMultiFrame(IDevMpx* device)
{
    if (!corePixelDevice(device)) {
        zvLogMsg(0, "Invalid device parameter");
        return nullptr;
    }
    IBinaryMultiMpxFrame* multi = createBinaryMultiFrame();
    if (multi)
        multi->setDevice(device);
    return multi;
}

// The file object is not entered in any table, so the caller ends it with destroy(). The data may
// be null when the file is opened just to read what it contains.
IZarvoRawDataFile* DataMgr::createZarvoRawDataFile(IData* data)
{
    return new (std::nothrow) ZarvoRawDataFile(this, data);
}

// ---- file types -----------------------------------------------------------------------------

uint32_t DataMgr::fileTypeIDFromFileName(const char* path) const
{
    const std::string ext = getFileExtWithoutSubPath(path);
    if (ext.empty())
        return ZV_FTYPE_NONE;
    for (const StandardExtension& standard : kStandardExtensions)
        if (ext == standard.extension)
            return standard.id;
    // Names outside the standard list are looked up in the table, and the identifier is asked from
    // the type itself. An unknown extension gives ZV_FTYPE_NONE without a log line, unlike the
    // lookup of the type object.
    Guard guard(sync);
    auto it = extensionTable.find(ext);
    return it == extensionTable.end() ? ZV_FTYPE_NONE : it->second->id();
}

// For callers that already hold the lock. It searches the extension table alone, so a standard
// extension without a registered type object is reported as missing.
IFileType* DataMgr::fileTypeFromFileNameLocked(const char* path) const
{
    const std::string ext = getFileExtWithoutSubPath(path);
    if (ext.empty()) {
        zvLogMsg(0, "File (%s) does not contain extension", nz(path));
        return nullptr;
    }
    auto it = extensionTable.find(ext);
    if (it == extensionTable.end()) {
        zvLogMsg(0, "File extension (%s) does not exists.", ext.c_str());
        return nullptr;
    }
    return it->second;
}

IFileType* DataMgr::fileTypeFromFileName(const char* path) const
{
    Guard guard(sync);
    return fileTypeFromFileNameLocked(path);
}

IFileType* DataMgr::fileTypeFromID(uint32_t id) const
{
    Guard guard(sync);
    auto it = fileTypeIds.find(id);
    if (it == fileTypeIds.end()) {
        zvLogMsg(0, "File type id (%u) does not exists.", id);
        return nullptr;
    }
    return it->second;
}

// Adds a type from outside under a new extension and gives it the next free number. An extension
// in use is refused, so the first registration stays in force.
int32_t DataMgr::registerFileType(const char* extension, IFileType* fileType)
{
    if (!extension || !*extension) {
        zvLogMsg(0, "Invalid file extension");
        return ZV_ERR_INVALID_ARG;
    }
    if (!fileType) {
        zvLogMsg(0, "File type cannot be NULL");
        return ZV_ERR_INVALID_ARG;
    }
    Guard guard(sync);
    if (extensionTable.count(extension)) {
        zvLogMsg(0, "File extension (%s) already exists.", extension);
        return ZV_ERR_INVALID_ARG;
    }
    // The number is taken after all checks have passed, so a refused registration uses none up.
    // The table entry and setID must get the same value, because loading finds the type by
    // extension and then compares the identifier the type reports.
    const uint32_t id = nextFileTypeId++;
    fileTypes.push_back(fileType);
    extensionTable[extension] = fileType;
    fileTypeIds[id] = fileType;
    fileType->setID(id);
    return 0;
}

// Removes the type found under the extension; the type argument is not used. The object is not
// deleted and remains the caller's.
int32_t DataMgr::unregisterFileType(const char* extension, IFileType*)
{
    if (!extension || !*extension) {
        zvLogMsg(0, "Invalid file extension");
        return ZV_ERR_INVALID_ARG;
    }
    Guard guard(sync);
    auto it = extensionTable.find(extension);
    if (it == extensionTable.end()) {
        zvLogMsg(0, "File extension (%s) does not exists.", extension);
        return ZV_ERR_INVALID_ARG;
    }
    IFileType* type = it->second;
    auto byId = fileTypeIds.find(type->id());
    // The identifier entry is erased just when it still leads to this type. Special types bring
    // their own identifiers, so another type may have replaced the entry and must stay reachable.
    if (byId != fileTypeIds.end() && byId->second == type)
        fileTypeIds.erase(byId);
    extensionTable.erase(it);
    for (auto listed = fileTypes.begin(); listed != fileTypes.end(); ++listed) {
        if (*listed == type) {
            fileTypes.erase(listed);
            break;
        }
    }
    return 0;
}

// Appends to the caller's list in registration order and does not empty it first. The pointers
// stay owned as before.
int32_t DataMgr::fileTypesList(IPtrList<IFileType*>* list) const
{
    if (!list)
        return ZV_ERR_INVALID_ARG;
    Guard guard(sync);
    for (IFileType* type : fileTypes)
        list->add(type);
    return 0;
}

int32_t DataMgr::deviceSupportedFileTypesList(IDevMpx* device, IPtrList<IFileType*>* list) const
{
    if (!device || !list) {
        zvLogMsg(0, "Invalid device parameter");
        return ZV_ERR_INVALID_ARG;
    }
    unsigned formats[kMaxDeviceFormats] = {};
    // The count goes in as the capacity of the array and comes back as the number of formats. A
    // negative result is treated as no formats, and the count is then capped so that a device
    // reporting 120 formats cannot make the loop read past the 100 elements.
    size_t count = kMaxDeviceFormats;
    if (device->supportedDataFormats(formats, &count) < 0)
        count = 0;
    if (count > kMaxDeviceFormats)
        count = kMaxDeviceFormats;
    Guard guard(sync);
    for (IFileType* type : fileTypes) {
        for (size_t i = 0; i < count; ++i) {
            if (type->isDataFormatSupported(formats[i])) {
                list->add(type);
                // One matching format is enough; without leaving the loop, a type that supports
                // two of the device's formats would be listed twice.
                break;
            }
        }
    }
    return 0;
}

// ---- data formats ---------------------------------------------------------------------------

int32_t DataMgr::registerDataFormat(uint32_t id, IDataFormat* format)
{
    if (id == 0) {
        zvLogMsg(0, "Invalid data format ID");
        return ZV_ERR_INVALID_ARG;
    }
    if (!format) {
        zvLogMsg(0, "Data format cannot be NULL");
        return ZV_ERR_INVALID_ARG;
    }
    Guard guard(sync);
    if (dataFormats.count(id)) {
        zvLogMsg(0, "Data format with ID=%u already exists.", id);
        return ZV_ERR_INVALID_ARG;
    }
    dataFormats[id] = format;
    return 0;
}

int32_t DataMgr::unregisterDataFormat(uint32_t id, IDataFormat*)
{
    if (id == 0) {
        zvLogMsg(0, "Invalid data format ID");
        return ZV_ERR_INVALID_ARG;
    }
    Guard guard(sync);
    // erase returns the number of entries removed, so 0 means that the identifier was not
    // registered. The format object itself is left alone.
    if (!dataFormats.erase(id)) {
        zvLogMsg(0, "Data format with ID=%u does not exist.", id);
        return ZV_ERR_INVALID_ARG;
    }
    return 0;
}

IDataFormat* DataMgr::dataFormatFromID(uint32_t id) const
{
    if (id == 0) {
        zvLogMsg(0, "Invalid data format ID");
        return nullptr;
    }
    Guard guard(sync);
    auto it = dataFormats.find(id);
    if (it == dataFormats.end()) {
        zvLogMsg(0, "Data format with ID=%u does not exist.", id);
        return nullptr;
    }
    return it->second;
}

int32_t DataMgr::dataFormatsList(IPtrList<IDataFormat*>* list) const
{
    if (!list)
        return ZV_ERR_INVALID_ARG;
    Guard guard(sync);
    for (const auto& format : dataFormats)
        list->add(format.second);
    return 0;
}

// ---- file tests -----------------------------------------------------------------------------

bool DataMgr::isCompressedStreamFile(const char* path) const
{
    return plainFileExt(path) == ZV_EXT_COMP_TPXSTREAM;
}

bool DataMgr::isBinaryMultiFrame(const char* path) const
{
    return plainFileExt(path) == ZV_EXT_BINARY_MULTI_FRAME;
}

bool DataMgr::isTpx3Pixels(const char* path) const
{
    const uint32_t id = fileTypeIDFromFileName(path);
    return id == ZV_FTYPE_TPX3_PIXELS || id == ZV_FTYPE_TPX3_PIXELS_ASCII;
}

bool DataMgr::isTpxPixels(const char* path) const
{
    return fileTypeIDFromFileName(path) == ZV_FTYPE_PIXEL_LOG;
}

bool DataMgr::isClusterLog(const char* path) const
{
    return fileTypeIDFromFileName(path) == ZV_FTYPE_CLUSTER_LOG;
}

bool DataMgr::isZarvoRawData(const char* path) const
{
    return fileTypeIDFromFileName(path) == ZV_FTYPE_ZARVO_RAW_DATA;
}

bool DataMgr::isUnindexedClusterLog(const char* path) const
{
    if (!path || !isClusterLog(path))
        return false;
    // An empty index is one a stopped replace withdrew: it is rebuilt as a missing one is made.
    struct stat st;
    // A failed stat counts as a missing index. The size test applies to regular files only,
    // because the size of anything else says nothing about its content.
    return ::stat((std::string(path) + ".idx").c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
}

bool DataMgr::listUnindexedClusterLog(const char* path) const
{
    // The index is made on first use, as the writer would have made it; a log that cannot
    // get one (a read-only folder, frames numbered out of order) is still read by searching
    // it, and the reason is in the log.
    if (ClusterLogFile::buildIndex(path) == 0)
        return true;
    return ClusterLogFile::frameCountInFile(path) > 0;
}

bool DataMgr::isDataFile(const char* path) const
{
    // Outside the manager's lock: indexing reads the whole log.
    if (isUnindexedClusterLog(path))
        return listUnindexedClusterLog(path);
    Guard guard(sync);
    // Compressed streams and pixel logs are accepted by their names, without opening the file, so
    // a true result does not promise that a load will succeed. Other names, including cluster logs
    // that have an index, are checked by MpxFrame.
    if (isCompressedStreamFile(path) || isTpxPixels(path))
        return true;
    return path && MpxFrame::isValidFrameFile(path);
}

// Cluster logs without an index are handled before the lock is taken, for the same reason as in
// isDataFile. For an external type the answer comes from the formats it supports and not from the
// content of the file.
bool DataMgr::isFrameFile(const char* path) const
{
    if (isUnindexedClusterLog(path))
        return listUnindexedClusterLog(path);
    Guard guard(sync);
    if (fileTypeIDFromFileName(path) > ZV_FTYPE_EXTERNAL) {
        IFileType* type = fileTypeFromFileNameLocked(path);
        return type && type->isDataFormatSupported(ZV_DATAFORMAT_FRAME);
    }
    return isDataFile(path);
}

// ---- loading and counting -------------------------------------------------------------------

void DataMgr::logLoadedFrame(const char* path, uint32_t index, IMpxFrame* frame)
{
    Guard guard(sync);
    if (frame && logFrameStats)
        zvLogMsg(0, "LoadFrame(file=%s, index=%d, id=%u): DataCount=%u", nz(path), static_cast<int>(index),
                 frame->dataID(), registeredFrameCount());
}

// Builds one double frame from a cluster log and registers it after everything has succeeded, so
// the error paths have no table entry to undo. Null means no memory or a failed load.
IMpxFrame* DataMgr::loadFrameFromClusterlog(const char* path, uint32_t index)
{
    // Built without the manager's lock, like every frame made from a file: see createFrame.
    MpxFrame* frame = new (std::nothrow) MpxFrame(0);
    if (!frame)
        return nullptr;
    frame->setDataMgr(this);
    uint32_t width = 256;
    uint32_t height = 256;
    // The result is not checked: the frame gets whatever width and height hold after the call,
    // which is 256 x 256 if they were left alone.
    ClusterLogFile::getFrameDimensions(path, index, &width, &height);
    if (frame->init(width, height, ZV_FRAMETYPE_DOUBLE) != 0) {
        frame->setDataMgr(nullptr);
        delete frame;
        return nullptr;
    }
    std::map<std::string, MetaData*> items;
    int rc = 0;
    if (ClusterLogFile::isTpx3ClusterLog(path)) {
        IMpxFrame* tot = frame->addSubFrame("ToT");
        IMpxFrame* toa = frame->addSubFrame("ToA");
        // The load writes into bare double buffers whose dimensions are passed beside them, so
        // both sub-frames must have the same width and height as the log's frame before
        // dataDouble() is asked for.
        if (!tot || !toa || tot->init(width, height, ZV_FRAMETYPE_DOUBLE) != 0 ||
            toa->init(width, height, ZV_FRAMETYPE_DOUBLE) != 0) {
            rc = ZV_ERR_NO_MEMORY;
        } else {
            tot->fillWithZeros();
            toa->fillWithZeros();
            rc = ClusterLogFile::load(path, index, tot->dataDouble(), toa->dataDouble(), width, height, items);
        }
    } else {
        rc = ClusterLogFile::load(path, index, frame->dataDouble(), nullptr, width, height, items);
    }
    // The items returned by the load belong to this function. The loop runs before the result is
    // tested because it is the one place that deletes them, also after a failed load.
    for (auto& item : items) {
        const MetaData* meta = item.second;
        frame->addMetaData(meta->name(), meta->desc(), meta->type(), meta->data(), meta->size());
        delete item.second;
    }
    if (rc != 0) {
        frame->setDataMgr(nullptr);
        delete frame;
        return nullptr;
    }
    addData(frame);
    return frame;
}

// Opens the file just long enough to learn its format identifier, then lets the format registered
// under it create the data object. The object is returned without its content: the caller still
// has to load it and to destroy it if that fails. An unknown format gives null and a log line from
// dataFormatFromID.
IData* DataMgr::createDataFromZarvoRawDataFile(const char* path)
{
    IZarvoRawDataFile* file = createZarvoRawDataFile(nullptr);
    if (!file)
        return nullptr;
    if (file->open(path, false) < 0) {
        file->destroy();
        return nullptr;
    }
    const uint32_t formatId = file->dataFormat();
    file->close();
    file->destroy();
    IDataFormat* format = dataFormatFromID(formatId);
    if (!format)
        return nullptr;
    IData* data = format->createData();
    if (!data)
        zvLogMsg(0, "Creating data failed.");
    return data;
}

// Tries the formats in turn and ends with MpxFrame, which reads whatever is left, such as "txt"
// and "zmf". Every failure gives null.
IMpxFrame* DataMgr::loadFrame(const char* path, uint32_t index)
{
    // The manager's lock guards its tables only: files are read and frames built without it
    // (see createFrame), and a registered type does its own work without it.
    const uint32_t typeId = fileTypeIDFromFileName(path);
    const std::string ext = plainFileExt(path);
    IMpxFrame* frame = nullptr;

    if (typeId > ZV_FTYPE_EXTERNAL) {
        IFileType* type = fileTypeFromFileName(path);
        if (!type || !type->isDataFormatSupported(ZV_DATAFORMAT_FRAME))
            return nullptr;
        IData* data = type->loadData(path, index);
        if (!data)
            return nullptr;
        // A frame answers asIMpxFrame with itself; anything else would be lost here.
        if (!data->canCastToDataFormat(ZV_DATAFORMAT_FRAME)) {
            zvLogMsg(0, "File type (%s) did not load a frame.", nz(type->name()));
            data->destroy();
            return nullptr;
        }
        // The object just loaded is the frame that is returned, so it is not destroyed here; doing
        // so would leave the caller with a dead pointer.
        return data->asIMpxFrame(0);
    }
    if (typeId == ZV_FTYPE_PIXEL_LOG) {
        // Never registered: it only makes the frame, which registers itself.
        TpxPixels* pixels = new (std::nothrow) TpxPixels(0, &zvCore);
        if (!pixels)
            return nullptr;
        // The load leaves just the requested frame in the list. For index 7 of the log, load picks
        // frame 7 and asIMpxFrame must then be asked for 0.
        if (pixels->load(path, index) == 0)
            frame = pixels->asIMpxFrame(0);
        delete pixels;
        logLoadedFrame(path, index, frame);
        return frame;
    }
    if (ext == ZV_EXT_COMP_TPXSTREAM) {
        CompTpxStreams reader(this, 1);
        if (reader.load(path, index) == 0)
            frame = reader.loadedMpxFrame();
        logLoadedFrame(path, index, frame);
        return frame;
    }
    if (typeId == ZV_FTYPE_CLUSTER_LOG) {
        frame = loadFrameFromClusterlog(path, index);
        logLoadedFrame(path, index, frame);
        return frame;
    }
    if (ext == ZV_EXT_BINARY_MULTI_FRAME) {
        BinaryMultiMpxFrame multi(0);
        multi.setDataMgr(this);
        // The index is not used for the load: the multi-frame is read from 0 and the wanted frame
        // is taken from it afterwards. The multi-frame is a local object that is never registered,
        // so its identifier can be 0.
        if (multi.load(path, 0) != 0)
            return nullptr;
        return multi.asIMpxFrame(index);
    }
    if (typeId == ZV_FTYPE_ZARVO_RAW_DATA) {
        IData* data = createDataFromZarvoRawDataFile(path);
        if (!data)
            return nullptr;
        if (data->load(path, index) != 0) {
            zvLogMsg(0, "Loading data from file %s failed.", nz(path));
            data->destroy();
            return nullptr;
        }
        // The frame must be taken before the data object is destroyed. Data that cannot act as a
        // multi-frame leaves the frame null, and the object is still released.
        if (data->canCastToDataFormat(ZV_DATAFORMAT_MULTIFRAME))
            frame = data->asIMpxFrame(index);
        data->destroy();
        logLoadedFrame(path, index, frame);
        return frame;
    }
    MpxFrame* loaded = new (std::nothrow) MpxFrame(0);
    if (!loaded)
        return nullptr;
    loaded->setDataMgr(this);
    if (loaded->initFromFile(path, index) != 0) {
        loaded->setDataMgr(nullptr);
        delete loaded;
        return nullptr;
    }
    addData(loaded);
    logLoadedFrame(path, index, loaded);
    return loaded;
}

// Returns the data in the form the file holds where that is supported: Timepix3 pixels and raw
// data come back as their own objects. Pixel logs and binary multi-frames give the single frame at
// the index, and all remaining types go through loadFrame.
IData* DataMgr::loadData(const char* path, uint32_t index)
{
    // Without the manager's lock, as loadFrame.
    const uint32_t typeId = fileTypeIDFromFileName(path);
    const std::string ext = plainFileExt(path);

    if (typeId > ZV_FTYPE_EXTERNAL) {
        IFileType* type = fileTypeFromFileName(path);
        return type ? type->loadData(path, index) : nullptr;
    }
    if (ext == ZV_EXT_BINARY_MULTI_FRAME) {
        BinaryMultiMpxFrame multi(0);
        multi.setDataMgr(this);
        if (multi.load(path, 0) != 0)
            return nullptr;
        return multi.asIMpxFrame(index);
    }
    if (typeId == ZV_FTYPE_PIXEL_LOG) {
        TpxPixels* pixels = new (std::nothrow) TpxPixels(0, &zvCore);
        if (!pixels)
            return nullptr;
        IMpxFrame* frame = nullptr;
        if (pixels->load(path, index) == 0)
            frame = pixels->asIMpxFrame(0);
        delete pixels;
        return frame;
    }
    if (typeId == ZV_FTYPE_ZARVO_RAW_DATA) {
        IData* data = createDataFromZarvoRawDataFile(path);
        // A null object skips the load and is returned as the failure. An object whose load fails
        // is destroyed here, because the caller never sees it.
        if (data && data->load(path, index) != 0) {
            zvLogMsg(0, "Loading data from file %s failed.", nz(path));
            data->destroy();
            return nullptr;
        }
        return data;
    }
    if (typeId == ZV_FTYPE_TPX3_PIXELS || typeId == ZV_FTYPE_TPX3_PIXELS_ASCII) {
        Tpx3Pixels* pixels = new (std::nothrow) Tpx3Pixels(&zvCore);
        if (!pixels)
            return nullptr;
        // The whole file is one data object, so the index is not passed on and just appears in the
        // log line. This agrees with dataCountInFile, which answers 1 for these types.
        if (pixels->load(path, 0) != 0) {
            delete pixels;
            return nullptr;
        }
        Guard guard(sync);
        addData(pixels);
        if (logFrameStats)
            zvLogMsg(0, "LoadTpx3Pixels(file=%s, index=%d, id=%u): DataCount=%u", nz(path), static_cast<int>(index),
                     pixels->dataID(), registeredFrameCount());
        return pixels;
    }
    return loadFrame(path, index);
}

// Shares the work with dataCountInFile: pixel logs are counted there and most other built-in types
// here. Each function handles its own types before calling the other, which keeps the two from
// calling each other without end. Failures are reported as 0.
uint32_t DataMgr::frameCountInFile(const char* path) const
{
    // Without the manager's lock, as loadFrame.
    const uint32_t typeId = fileTypeIDFromFileName(path);
    const std::string ext = plainFileExt(path);
    if (typeId > ZV_FTYPE_EXTERNAL) {
        IFileType* type = fileTypeFromFileName(path);
        return type ? type->frameCountInFile(path) : 0;
    }
    if (typeId == ZV_FTYPE_PIXEL_LOG)
        return dataCountInFile(path);
    if (ext == ZV_EXT_COMP_TPXSTREAM) {
        CompTpxStreams reader(const_cast<DataMgr*>(this), 1);
        const int count = reader.getCountInFile(path);
        return count > 0 ? static_cast<uint32_t>(count) : 0;
    }
    if (ext == ZV_EXT_BINARY_MULTI_FRAME) {
        BinaryMultiMpxFrame multi(0);
        const uint64_t count = multi.getCountInFile(path);
        // A 64-bit count is capped instead of cut: 5,000,000,000 frames give 4,294,967,295, where
        // a plain cast would give 705,032,704.
        return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    }
    if (typeId == ZV_FTYPE_CLUSTER_LOG) {
        // A load counts first: an index a stopped replace emptied is rebuilt here where it may
        // be (else the log is scanned).
        struct stat st;
        if (path && ::stat((std::string(path) + ".idx").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            (void)ClusterLogFile::buildIndex(path);
        const int count = ClusterLogFile::frameCountInFile(path);
        return count > 0 ? static_cast<uint32_t>(count) : 0;
    }
    if (typeId == ZV_FTYPE_ZARVO_RAW_DATA) {
        // Counting needs an object of the file's format, which is created for this call and
        // destroyed below without loading the data. Creating it is not a const operation of the
        // manager, hence the cast.
        IData* data = const_cast<DataMgr*>(this)->createDataFromZarvoRawDataFile(path);
        if (!data)
            return 0;
        uint64_t count = 0;
        if (data->canCastToDataFormat(ZV_DATAFORMAT_MULTIFRAME)) {
            // Data of the multi-frame format answer through the multi-frame interface.
            IMultiMpxFrame* multi = static_cast<IMultiMpxFrame*>(data);
            count = multi->getCountInFile(path);
        }
        data->destroy();
        return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    }
    return path ? MpxFrame::getFrameCountInFile(path) : 0;
}

uint32_t DataMgr::dataCountInFile(const char* path) const
{
    // Without the manager's lock, as loadFrame.
    const uint32_t typeId = fileTypeIDFromFileName(path);
    if (typeId > ZV_FTYPE_EXTERNAL) {
        IFileType* type = fileTypeFromFileName(path);
        return type ? type->dataCountInFile(path) : 0;
    }
    // The answer does not depend on the file, which is not opened, so even a missing file gives 1.
    if (typeId == ZV_FTYPE_TPX3_PIXELS || typeId == ZV_FTYPE_TPX3_PIXELS_ASCII)
        return 1;
    if (typeId == ZV_FTYPE_PIXEL_LOG) {
        // A local object is possible because the list is never registered and getCountInFile is
        // the one call made on it; destroy() would delete it and must not be used here. A negative
        // count means failure and becomes 0.
        TpxPixels pixels(0, &zvCore);
        const int count = pixels.getCountInFile(path);
        return count > 0 ? static_cast<uint32_t>(count) : 0;
    }
    return frameCountInFile(path);
}

// ---- saving ---------------------------------------------------------------------------------

int32_t DataMgr::saveData(IData* data, const char* path, uint32_t flags)
{
    IFileType* type = nullptr;
    {
        // The lock covers the lookup alone, so a long write does not stop other threads from
        // registering or finding data. The type must therefore stay registered and alive until the
        // save has ended.
        Guard guard(sync);
        type = fileTypeFromFileNameLocked(path);
    }
    if (!type)
        return ZV_ERR_INVALID_ARG;
    if (!data) {
        zvLogMsg(0, "data cannot be NULL");
        return ZV_ERR_INVALID_ARG;
    }
    StandardFileType* standard = nullptr;
    {
        Guard guard(sync);
        // Standard types are recognised by their pointers and not by extension or identifier, so a
        // type that took over a standard extension is treated as external and does its own saving.
        for (StandardFileType* known : standardTypes)
            if (known == type)
                standard = known;
    }
    if (!standard) {
        // A plug-in's file type (HDF5 among them) may say nothing itself: the failure gets a
        // line in the core log.
        const int32_t rc = type->saveData(data, path, flags);
        if (rc != 0)
            zvLogMsg(0, "Cannot save data to file %s (file type %s, error %d)", nz(path), nz(type->name()),
                     static_cast<int>(rc));
        return rc;
    }
    // A standard type must not be asked to save, since its saveData leads back to this function
    // and would never end. The data writes itself, and the identifier tells it which format to
    // use.
    return data->save(path, standard->id(), flags);
}

} // namespace zv
