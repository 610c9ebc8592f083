#include "h5filetype.h"

#include <QFileInfo>

#include <cstring>
#include <mutex>
#include <vector>

#include "framemetadata.h"
#include "h5file.h"
#include "mhdf.h"
#include "zv/IData.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginAssaykit {

namespace {

// The first bytes of every HDF5 file without a user block: opening anything else for
// writing would make the library replace it.
bool isHdf5File(const std::string& path)
{
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char head[8] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return n == sizeof head && std::memcmp(head, signature, sizeof head) == 0;
}

// A frame group's base path, for H5File: the group after a colon with a leading slash.
std::string baseOf(const std::string& group)
{
    if (group.empty())
        return std::string();
    return group[0] == '/' ? group : "/" + group;
}

// Serialises every use of the HDF5 library by this type (its state and error printing are
// the process's).
std::mutex& hdfLock()
{
    static std::mutex lock;
    return lock;
}

struct MetaDataHolder {
    FrameMetaDataMap map;
    ~MetaDataHolder() { clearMetaData(map); }
};

} // namespace

void H5FrameFileType::splitPath(const std::string& path, std::string* file, std::string* basePath)
{
    // The group follows the last colon after the last folder separator.
    const size_t slash = path.rfind('/');
    const size_t colon = path.rfind(':');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
        *file = path.substr(0, colon);
        *basePath = baseOf(path.substr(colon + 1));
    } else {
        *file = path;
        basePath->clear();
    }
}

bool H5FrameFileType::isDataSupported(zv::IData* data) const
{
    return data && data->canCastToDataFormat(ZV_DATAFORMAT_FRAME);
}

bool H5FrameFileType::isDataFormatSupported(uint32_t format) const { return format == ZV_DATAFORMAT_FRAME; }

uint32_t H5FrameFileType::frameCountInFile(const char* path) const
{
    if (!path)
        return 0;
    std::string file, base;
    splitPath(path, &file, &base);
    std::lock_guard<std::mutex> hold(hdfLock());
    if (!QFileInfo(QString::fromStdString(file)).isFile() || !isHdf5File(file))
        return 0;
    QuietHdf5 quiet;
    H5File h5;
    if (h5.open(file.c_str()) != 0)
        return 0;
    const size_t n = h5.frameCount(base.empty() ? "/" : base.c_str());
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

int32_t H5FrameFileType::saveData(zv::IData* data, const char* path, uint32_t)
{
    zv::IMpxFrame* frame = data && data->canCastToDataFormat(ZV_DATAFORMAT_FRAME) ? data->asIMpxFrame(0) : nullptr;
    if (!frame || !path || !*path)
        return -1005;
    std::string file, base;
    splitPath(path, &file, &base);
    if (file.empty())
        return -1005;
    const uint8_t type = frame->frameType();
    void* pixels = nullptr;
    switch (type) {
    case ZV_FRAMETYPE_I16: pixels = frame->dataI16(0); break;
    case ZV_FRAMETYPE_U32: pixels = frame->dataU32(0); break;
    case ZV_FRAMETYPE_U64: pixels = frame->dataU64(0); break;
    case ZV_FRAMETYPE_DOUBLE: pixels = frame->dataDouble(0); break;
    default: return -1005;
    }
    if (!pixels && frame->size() > 0)
        return -1005;
    MetaDataHolder meta;
    zv::StrList names;
    frame->metaDataNamesList(&names);
    for (uint32_t k = 0; k < names.size(); ++k)
        if (const zv::IMetaData* item = frame->metaData(names.get(k)))
            putMetaData(meta.map, new FrameMetaData(item->name(), item->desc(), _DataType(item->type()), item->data(),
                                                    size_t(item->size())));
    // The frame's own times go with it where no item says otherwise.
    const double acq = frame->acqTime(), start = frame->startTime();
    if (!meta.map.count("Acq time"))
        putMetaData(meta.map, new FrameMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, sizeof acq));
    if (!meta.map.count("Start time"))
        putMetaData(meta.map, new FrameMetaData("Start time", "Acquisition start time", DT_DOUBLE, &start,
                                                sizeof start));
    std::lock_guard<std::mutex> hold(hdfLock());
    // An existing file that is not HDF5 stays as it is.
    if (QFileInfo::exists(QString::fromStdString(file)) && !isHdf5File(file))
        return -1010;
    QuietHdf5 quiet;
    H5File h5;
    if (h5.open(file.c_str()) != 0)
        return -1010;
    if (h5.saveFrame(base.c_str(), pixels, _DataType(type), frame->width(), frame->height(), meta.map) != 0)
        return -1012;
    return 0;
}

H5FrameFileType::Loaded::~Loaded() { clearMetaData(metaData); }

bool H5FrameFileType::readFrame(const std::string& path, uint32_t index, Loaded* out)
{
    std::string file, base;
    splitPath(path, &file, &base);
    Buffer<unsigned char> bytes;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    {
        std::lock_guard<std::mutex> hold(hdfLock());
        if (!QFileInfo(QString::fromStdString(file)).isFile() || !isHdf5File(file))
            return false;
        QuietHdf5 quiet;
        H5File h5;
        if (h5.open(file.c_str()) != 0)
            return false;
        if (h5.loadFrame(base.c_str(), index, bytes, type, width, height, out->metaData) != 0)
            return false;
    }
    const uint64_t count = uint64_t(width) * height;
    size_t elementSize = 0;
    uint8_t frameType = ZV_FRAMETYPE_DOUBLE;
    switch (type) {
    case DT_I16: elementSize = 2, frameType = ZV_FRAMETYPE_I16; break;
    case DT_U32: elementSize = 4, frameType = ZV_FRAMETYPE_U32; break;
    case DT_I32: elementSize = 4; break;
    case DT_U64: elementSize = 8, frameType = ZV_FRAMETYPE_U64; break;
    case DT_DOUBLE: elementSize = 8; break;
    default: return false; // a frame without pixels of a stored type
    }
    if (count == 0 || count > UINT32_MAX || bytes.size < count * elementSize)
        return false;
    if (type == DT_I32) {
        out->pixels.resize(count * sizeof(double));
        for (uint64_t i = 0; i < count; ++i) {
            int32_t v = 0;
            std::memcpy(&v, bytes.data + i * 4, 4);
            const double d = v;
            std::memcpy(out->pixels.data() + i * sizeof(double), &d, sizeof d);
        }
    } else {
        out->pixels.assign(bytes.data, bytes.data + count * elementSize);
    }
    out->width = width;
    out->height = height;
    out->frameType = frameType;
    return true;
}

zv::IData* H5FrameFileType::loadData(const char* path, uint32_t index)
{
    Loaded loaded;
    if (!path || !mManager || !readFrame(path, index, &loaded))
        return nullptr;
    zv::IMpxFrame* frame = mManager->createFrame(loaded.width, loaded.height, loaded.frameType);
    if (!frame)
        return nullptr;
    if (frame->setData(loaded.pixels.data(), loaded.pixels.size()) != 0) {
        frame->destroy();
        return nullptr;
    }
    for (const auto& [key, item] : loaded.metaData)
        if (item)
            frame->addMetaData(item->name(), item->desc(), uint8_t(item->type()), item->data(), item->size());
    double acq = 0, start = 0;
    if (metaDataDouble(loaded.metaData, "Acq time", &acq))
        frame->setAcqTime(acq);
    if (metaDataDouble(loaded.metaData, "Start time", &start))
        frame->setStartTime(start);
    frame->setFrameName(path);
    return frame;
}

namespace {

// The type this library registered, with its manager; guarded by typeLock.
std::mutex typeLock;
H5FrameFileType* ownType = nullptr;
zv::IDataMgr* ownTypeManager = nullptr;

} // namespace

int registerH5FileType(zv::IZarvo* zarvo)
{
    zv::IDataMgr* manager = zarvo ? zarvo->dataMgr() : nullptr;
    if (!manager)
        return -1005;
    std::lock_guard<std::mutex> hold(typeLock);
    if (ownType || manager->fileTypeIDFromFileName("x.h5") != 0)
        return 0;
    auto* type = new H5FrameFileType(manager);
    const int rc = manager->registerFileType("h5", type);
    if (rc != 0) {
        delete type;
        return rc;
    }
    ownType = type;
    ownTypeManager = manager;
    return 0;
}

void unregisterH5FileType()
{
    std::lock_guard<std::mutex> hold(typeLock);
    if (!ownType)
        return;
    ownTypeManager->unregisterFileType("h5", ownType);
    delete ownType;
    ownType = nullptr;
    ownTypeManager = nullptr;
}

} // namespace PluginAssaykit
