// Frames in an HDF5 file: frame n under the base path P is the group P/Frame_n with the
// one-element datasets Width, Height (u32), AcqTime, StartTime (double), the pixels as the
// contiguous one-dimensional dataset Data (width x height elements, row after row) and a
// MetaData group of one dataset per metadata item.
//
// One thread uses an object at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "databuff.h"
#include "framemetadata.h"
#include "hdf.h"
#include "proctext.h"

class H5File {
public:
    H5File() = default;
    H5File(const H5File&) = delete;
    H5File& operator=(const H5File&) = delete;
    virtual ~H5File();

    // Opens the file for reading and writing (a missing one is created); a file held before
    // is closed first. anew: a new file written beside the one at path (none there, or one
    // given up), which takes the name only at close(), so that no half-made file ever stands
    // there. 0, or -1.
    int open(const char* path, bool anew = false);
    // Opens an existing file for reading only (a count or a load): nothing is written, no time
    // changes. A writer at work is waited for up to waitMs, then -1 with lastError() "a save of
    // <path> is at work". 0, or -1.
    // held: a guard of the file opened for reading already (the wait done), taken over.
    int openForReading(const char* path, int waitMs, std::unique_ptr<hdfjournal::Guard> held = nullptr);
    // Flushes and closes the file (a file opened anew then takes its name). 0, or -1 when what
    // was written could not all reach it (lastError says why; a file opened anew is dropped);
    // nothing without a file.
    int close();
    // Closes the file as it stands; a file opened anew is dropped, and the name keeps what it
    // had. Harmless without a file.
    void abandon();
    // The frames Frame_0 ... Frame_{n-1} that stand without a gap under the base path; 0
    // without a file. Costs a few lookups, not a walk of the group.
    size_t frameCount(const char* basePath) const;
    // The frames a reader lists: frameCount less the last frame when its group does not hold
    // it whole (a save stopped part-way), which the next save replaces.
    size_t listedFrameCount(const char* basePath) const;
    // Whether the group holds a whole frame: a width, a height and Data of exactly width x
    // height elements.
    bool holdsWholeFrame(const std::string& group) const;

    // Loads frame number frame under the base path: width, height, the element type (the
    // type code of its Data, 11 without Data) and the pixels as bytes of that type (signed
    // 16-bit, 32-bit, unsigned 32-bit and 64-bit and double Data; others leave the buffer as
    // it was) and the frame's metadata (items the caller owns). 0; -2 no file; -3 width or
    // height 0, or a Data that cannot be read at width x height; -4 no such frame.
    int loadFrame(const char* basePath, unsigned frame, Buffer<unsigned char>& data, _DataType& type, unsigned& width,
                  unsigned& height, FrameMetaDataMap& metaData);
    // Writes what a caller keeps in a frame's group beyond this layout (a frame's sub-frames)
    // into the open file: false when a write failed.
    using GroupWriter = std::function<bool(HDF& hdf, const std::string& frameGroup)>;
    // Appends a frame of signed 16-bit, 32-bit, unsigned 32-bit or 64-bit or double pixels
    // as the next frame number under the base path. The compression level is not used: Data
    // stays contiguous. extra (when given) writes into the frame's group before its Data, the
    // item that makes the frame listed, so that a listed frame holds all of it. 0; -2 no file;
    // -5 another type (nothing written), a frame group that is already there, or a write that
    // failed (the last error names it; nothing of the frame is left).
    int saveFrame(const char* basePath, void* data, _DataType type, unsigned width, unsigned height,
                  FrameMetaDataMap& metaData, uint8_t compressLevel = 0, const GroupWriter& extra = {});
    // The open file, for a caller that reads what it keeps in a frame's group beyond this
    // layout; null without a file. Owned by this object.
    HDF* openFile() const { return hdf.get(); }

    void loadMetaDataFromHDF(std::string framePath, FrameMetaDataMap& metaData);
    // Writes the items; false when any write failed (the others are still written).
    bool addMetaDataToHDF(std::string framePath, FrameMetaDataMap& metaData);

    const std::string& lastError() const { return lastErrorText; }
    int logError(int code, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    std::unique_ptr<HDF> hdf;
    std::string path; // of the open file
    mutable std::string lastErrorText;
    // The frame this open saved last, whole: the count it leaves, told at the close.
    bool saved = false;
    std::string savedBase;
    size_t savedCount = 0;
};
