#include "h5filetype.h"

#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "framemetadata.h"
#include "h5file.h"
#include "hdf.h"
#include "hdfjournal.h"
#include "namelock.h"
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    unsigned char head[8] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return n == ssize_t(sizeof head) && std::memcmp(head, signature, sizeof head) == 0;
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

// The pixels of a frame of a stored type, or null (with *ok false) for another type.
void* storablePixels(zv::IMpxFrame* frame, bool* ok)
{
    *ok = true;
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: return frame->dataI16(0);
    case ZV_FRAMETYPE_U32: return frame->dataU32(0);
    case ZV_FRAMETYPE_U64: return frame->dataU64(0);
    case ZV_FRAMETYPE_DOUBLE: return frame->dataDouble(0);
    default: *ok = false; return nullptr;
    }
}

// A sub-frame's group name: HDF5 names hold no '/', and "." names the parent.
std::string subFrameGroupName(const std::string& name, size_t index, const std::vector<std::string>& taken)
{
    std::string safe = name;
    for (char& c : safe)
        if (c == '/')
            c = '_';
    if (safe.empty() || safe == "." || safe == "..")
        safe = "SubFrame_" + std::to_string(index);
    for (const std::string& t : taken)
        if (t == safe)
            return safe + "_" + std::to_string(index);
    return safe;
}

int writePixels(HDF& hdf, const std::string& group, uint8_t type, const void* pixels, unsigned width, unsigned height)
{
    const size_t n = size_t(width) * height;
    int status = hdf.setU32(group + "/Width", width);
    status |= hdf.setU32(group + "/Height", height);
    const std::string data = group + "/Data";
    switch (type) {
    case ZV_FRAMETYPE_I16: status |= hdf.setI16Buff(data, static_cast<const short*>(pixels), n); break;
    case ZV_FRAMETYPE_U32: status |= hdf.setU32Buff(data, static_cast<const unsigned*>(pixels), n); break;
    case ZV_FRAMETYPE_U64: status |= hdf.setU64Buff(data, static_cast<const unsigned long long*>(pixels), n); break;
    default: status |= hdf.setDoubleBuff(data, static_cast<const double*>(pixels), n); break;
    }
    return status;
}

// The sub-frames stored in a frame group, in their stored order; those without a readable
// size or Data of a stored type are passed over.
std::vector<H5FrameFileType::Pixels> readSubFrames(HDF& hdf, const std::string& group)
{
    std::vector<std::pair<int, H5FrameFileType::Pixels>> found;
    const std::string base = group + "/SubFrames";
    if (!hdf.isGroup(base))
        return {};
    for (const std::string& name : hdf.subItems(base)) {
        const std::string at = base + "/" + name;
        H5FrameFileType::Pixels sub;
        sub.name = name;
        sub.width = hdf.getU32(at + "/Width", 0);
        sub.height = hdf.getU32(at + "/Height", 0);
        const uint64_t n = uint64_t(sub.width) * sub.height;
        if (n == 0 || n > UINT32_MAX)
            continue;
        const std::string data = at + "/Data";
        int rc = -1;
        switch (hdf.type(data)) {
        case DT_I16:
            sub.frameType = ZV_FRAMETYPE_I16;
            sub.pixels.resize(n * 2);
            rc = hdf.getI16Buff(data, reinterpret_cast<short*>(sub.pixels.data()), n);
            break;
        case DT_U32:
            sub.frameType = ZV_FRAMETYPE_U32;
            sub.pixels.resize(n * 4);
            rc = hdf.getU32Buff(data, reinterpret_cast<unsigned*>(sub.pixels.data()), n);
            break;
        case DT_U64:
            sub.frameType = ZV_FRAMETYPE_U64;
            sub.pixels.resize(n * 8);
            rc = hdf.getU64Buff(data, reinterpret_cast<unsigned long long*>(sub.pixels.data()), n);
            break;
        case DT_DOUBLE:
            sub.frameType = ZV_FRAMETYPE_DOUBLE;
            sub.pixels.resize(n * 8);
            rc = hdf.getDoubleBuff(data, reinterpret_cast<double*>(sub.pixels.data()), n);
            break;
        default: break;
        }
        if (rc != 0)
            continue;
        // The name the sub-frame had is the group's; the place among them is its Index.
        const int index = hdf.getI32(at + "/Index", INT_MAX);
        found.emplace_back(index, std::move(sub));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<H5FrameFileType::Pixels> out;
    for (auto& f : found)
        out.push_back(std::move(f.second));
    return out;
}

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
    if (!QFileInfo(QString::fromStdString(file)).isFile())
        return 0;
    // A save at work is waited for here, without the library's lock, once and briefly.
    auto reading = std::make_unique<hdfjournal::Guard>();
    if (!reading->open(file, false, hdfjournal::kReaderWaitMs)) {
        refuseRead(file, reading->error());
        return 0;
    }
    if (!reading->beginsAsHdf5())
        return 0;
    std::lock_guard<std::mutex> hold(hdfLock());
    QuietHdf5 quiet;
    H5File h5;
    if (h5.openForReading(file.c_str(), 0, std::move(reading)) != 0)
        return 0;
    const size_t n = h5.listedFrameCount(base.empty() ? "/" : base.c_str());
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

void H5FrameFileType::refuseRead(const std::string& file, const std::string& reason) const
{
    if (mZarvo && !reason.empty())
        mZarvo->logMsg("assaykit", 0, "Cannot read HDF5 file %s (%s)", file.c_str(), reason.c_str());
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
    bool storable = false;
    void* pixels = storablePixels(frame, &storable);
    if (!storable)
        return -1005;
    if (!pixels && frame->size() > 0)
        return -1005;
    // The sub-frames the frame shows go with it; one without a stored form refuses the save
    // before anything is written.
    const std::vector<zv::IMpxFrame*> subs = frame->subFrames();
    std::vector<void*> subPixels;
    for (zv::IMpxFrame* sub : subs) {
        bool ok = false;
        subPixels.push_back(storablePixels(sub, &ok));
        if (!ok || (!subPixels.back() && sub->size() > 0))
            return -1005;
    }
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
    // Another program adding to the file waits until this frame is in (and this one for it).
    zv::NameLock lock(file);
    if (!lock.held())
        return refuse(-1010, file, lock.error());
    // An existing file that is not HDF5 stays as it is. A new file (or an empty one, all a
    // save of an earlier build killed at its start left) is written beside and takes the name
    // only once its frame is whole: no empty file, nor one of half a frame, is ever left there
    // to be taken for a saved one.
    const QFileInfo info(QString::fromStdString(file));
    const bool anew = !info.exists() || (info.isFile() && info.size() == 0);
    if (!anew && !isHdf5File(file))
        return refuse(-1010, file, "not an HDF5 file");
    QuietHdf5 quiet;
    // The sub-frames go into the frame's group in the same open, before the frame's Data that
    // makes it listed: a kill at any moment leaves the frames that were there, or those and
    // this one with all its sub-frames.
    const H5File::GroupWriter writeSubFrames = [&](HDF& hdf, const std::string& group) {
        int status = 0;
        std::vector<std::string> taken;
        for (size_t i = 0; status == 0 && i < subs.size(); ++i) {
            taken.push_back(subFrameGroupName(subs[i]->frameName(), i, taken));
            const std::string at = group + "/SubFrames/" + taken.back();
            status |= hdf.setI32(at + "/Index", int(i));
            status |= writePixels(hdf, at, subs[i]->frameType(), subPixels[i], subs[i]->width(), subs[i]->height());
        }
        return status == 0;
    };
    H5File h5;
    if (h5.open(file.c_str(), anew) != 0) {
        h5.abandon();
        return refuse(-1010, file, h5.lastError());
    }
    if (h5.saveFrame(base.c_str(), pixels, _DataType(type), frame->width(), frame->height(), meta.map, 0,
                     subs.empty() ? H5File::GroupWriter() : writeSubFrames) != 0) {
        const std::string reason = h5.lastError();
        // The frame's group is gone again: the old file keeps the frames it had.
        if (anew)
            h5.abandon();
        else
            h5.close();
        return refuse(-1012, file, reason);
    }
    // What the library still holds reaches the file at the close, so a full disk shows there
    // (a new file is then dropped, an old one put back as it was through its journal).
    if (h5.close() != 0)
        return refuse(-1012, file, h5.lastError());
    return 0;
}

int32_t H5FrameFileType::refuse(int32_t code, const std::string& file, const std::string& reason) const
{
    if (mZarvo)
        mZarvo->logMsg("assaykit", 0, "Cannot write HDF5 file %s (%s)", file.c_str(),
                       reason.empty() ? "the HDF5 library refused the write" : reason.c_str());
    return code;
}

H5FrameFileType::Loaded::~Loaded() { clearMetaData(metaData); }

bool H5FrameFileType::readFrame(const std::string& path, uint32_t index, Loaded* out, std::string* why)
{
    std::string file, base;
    splitPath(path, &file, &base);
    Buffer<unsigned char> bytes;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    {
        if (!QFileInfo(QString::fromStdString(file)).isFile())
            return false;
        // Read only: a save at work is waited for here, without the library's lock, once and
        // briefly; then the load says so. The shared lock held meanwhile keeps writers out.
        auto reading = std::make_unique<hdfjournal::Guard>();
        if (!reading->open(file, false, hdfjournal::kReaderWaitMs)) {
            if (why)
                *why = reading->error();
            return false;
        }
        if (!reading->beginsAsHdf5())
            return false;
        std::lock_guard<std::mutex> hold(hdfLock());
        QuietHdf5 quiet;
        H5File h5;
        if (h5.openForReading(file.c_str(), 0, std::move(reading)) != 0)
            return false;
        if (h5.loadFrame(base.c_str(), index, bytes, type, width, height, out->metaData) != 0)
            return false;
        out->subFrames = readSubFrames(*h5.openFile(), base + "/Frame_" + std::to_string(index));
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
    std::string why;
    if (!path || !mManager || !readFrame(path, index, &loaded, &why)) {
        if (path)
            refuseRead(path, why);
        return nullptr;
    }
    zv::IMpxFrame* frame = mManager->createFrame(loaded.width, loaded.height, loaded.frameType);
    if (!frame)
        return nullptr;
    if (frame->setData(loaded.pixels.data(), loaded.pixels.size()) != 0) {
        frame->destroy();
        return nullptr;
    }
    for (const H5FrameFileType::Pixels& stored : loaded.subFrames) {
        zv::IMpxFrame* sub = frame->addSubFrame(stored.name.c_str());
        if (!sub || sub->init(stored.width, stored.height, stored.frameType) != 0 ||
            sub->setData(stored.pixels.data(), stored.pixels.size()) != 0) {
            frame->destroy();
            return nullptr;
        }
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
    auto* type = new H5FrameFileType(manager, zarvo);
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
