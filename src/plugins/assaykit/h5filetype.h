// The data manager's file type for the extension "h5": frames with their metadata in HDF5
// files through the processing library's H5File. A path may name a group after a colon:
// "run.h5:scan" holds its frames as /scan/Frame_0, /scan/Frame_1, ... in the order saved, a
// plain "run.h5" as /Frame_0, ... Saving appends the next frame of the group; a missing file is
// created on saving only. Frames of 16-bit, unsigned 32-bit, 64-bit and double pixels are
// stored as they are; a stored frame of signed 32-bit pixels comes back as doubles. A frame's
// sub-frames (the "ToT" and "ToA" of a Timepix3 cluster-log frame, say) are stored in its
// group, each as SubFrames/<name> with Width, Height, Index (its place among them) and Data,
// and come back as sub-frames in that order.
//
// Any thread: every call opens the file for itself, and the calls are serialised, because the
// HDF5 library and its error printing are shared by the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zv/IDataMgr.h"

class FrameMetaData;

namespace zv {
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class H5FrameFileType : public zv::IFileType
{
public:
    explicit H5FrameFileType(zv::IDataMgr* manager, zv::IZarvo* zarvo = nullptr) : mManager(manager), mZarvo(zarvo) {}
    virtual ~H5FrameFileType() = default;

    bool isDataSupported(zv::IData* data) const override;
    bool isDataFormatSupported(uint32_t format) const override;
    bool isMultiDataInSingleFileSupported() const override { return true; }
    uint32_t dataCountInFile(const char* path) const override { return frameCountInFile(path); }
    // 0 for a missing, foreign or unreadable file or group.
    uint32_t frameCountInFile(const char* path) const override;
    // 0; -1005 no frame or no path, or a frame or sub-frame of a type without a stored form
    // (nothing is written); -1010 the file cannot be opened or made; -1012 the frame cannot be
    // written (nothing of it is left in the file).
    int32_t saveData(zv::IData* data, const char* path, uint32_t flags) override;
    // A new registered frame with the stored metadata and, from "Acq time" and "Start time",
    // its times; null for a missing or foreign file, a missing frame or unreadable pixels.
    zv::IData* loadData(const char* path, uint32_t index) override;
    uint32_t id() const override { return mId; }
    const char* name() const override { return "HDF5 frame file"; }
    const char* extension() const override { return "h5"; }
    zv::IParamMgr* parameters() const override { return nullptr; }
    void setID(uint32_t id) override { mId = id; }

    // Pixels of a frame type, exactly width x height elements of it.
    struct Pixels {
        std::string name;             // of a sub-frame
        unsigned width = 0;
        unsigned height = 0;
        uint8_t frameType = 0;        // ZV_FRAMETYPE_*
        std::vector<uint8_t> pixels;
    };
    // A stored frame as the loader takes it: pixels of a frame type (signed 32-bit ones
    // widened to doubles), its sub-frames in their order and the metadata (items owned by
    // the map, freed with the object).
    struct Loaded {
        unsigned width = 0;
        unsigned height = 0;
        uint8_t frameType = 0;        // ZV_FRAMETYPE_*
        std::vector<uint8_t> pixels;  // exactly width x height elements of frameType
        std::vector<Pixels> subFrames;
        std::map<std::string, FrameMetaData*> metaData;
        Loaded() = default;
        Loaded(const Loaded&) = delete;
        Loaded& operator=(const Loaded&) = delete;
        ~Loaded();
    };
    // Frame index of path ("file" or "file:group"): true with out filled; false for a missing
    // or foreign file, a missing frame, no pixels of a stored type or more than 2^32 pixels.
    // why (when given) is told why the file could not be read (a save at work).
    static bool readFrame(const std::string& path, uint32_t index, Loaded* out, std::string* why = nullptr);

    // The file part and the group's base path of path ("a.h5:g" gives "a.h5" and "/g"; no
    // group gives an empty base path).
    static void splitPath(const std::string& path, std::string* file, std::string* basePath);

private:
    // A failed save's reason, in the core log (where the save's caller finds it): 'code.
    int32_t refuse(int32_t code, const std::string& file, const std::string& reason) const;
    // Logs why a count or load could not read the file (a save at work, a damaged journal).
    void refuseRead(const std::string& file, const std::string& reason) const;

    zv::IDataMgr* mManager;
    zv::IZarvo* mZarvo = nullptr;
    uint32_t mId = 0;
};

// Registers one file type for "h5" with the core's data manager, unless a type is registered
// for it already. 0, or the manager's code. Any thread; a second call does nothing.
int registerH5FileType(zv::IZarvo* zarvo);
// Removes and frees the type registerH5FileType registered, before the library that holds
// its code goes; nothing without one. No call of the type may be running then.
void unregisterH5FileType();

} // namespace PluginAssaykit
