// Saving and loading frames: the writer chosen by file type or extension, sub-frames, PNG
// export, loading from frame files.
#include <lodepng.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/clusterlogfile.h"
#include "data/mpxframe.h"
#include "data/mpxframefile.h"
#include "data/tpxpixels.h"
#include "datamgr.h"
#include "replacefile.h"
#include "typedvalues.h"
#include "zv/IDataMgr.h"
#include "zvcore.h"
#include "zverrors.h"

namespace zv {

namespace {

// Bits that are or-ed into the caller's save flags, so they must not overlap the ZV_FRAMESAVE_
// bits tested beside them. They combine: the multi-frame extension yields 0x10 | 0x01 = 17.
constexpr uint32_t kSaveAscii = 0x01;
constexpr uint32_t kSaveAppend = 0x10;

// Lets a null path reach std::string and %s as an empty text; both are undefined for a null
// pointer.
const char* nz(const char* text)
{
    return text ? text : "";
}

// Gives the text after the dot without the dot itself, so "run.txt" yields "txt". A path without
// an extension, or a null one, yields an empty string.
std::string extensionOf(const char* path)
{
    const std::string text = nz(path);
    const size_t dot = extensionDot(text);
    return dot == std::string::npos ? std::string() : text.substr(dot + 1);
}

// The cast is unchecked, so every entry of the list must really be an MpxFrame.
std::vector<MpxFrame*> framesOf(const std::vector<IMpxFrame*>& frames)
{
    std::vector<MpxFrame*> result;
    for (IMpxFrame* frame : frames)
        result.push_back(static_cast<MpxFrame*>(frame));
    return result;
}

} // namespace

uint32_t MpxFrame::detectFileTypeByExt(const char* path)
{
    const std::string ext = extensionOf(path);
    if (ext == ZV_EXT_ASCII_FRAME)
        return kSaveAscii;
    if (ext == ZV_EXT_BINARY_FRAME)
        return ZV_FRAMESAVE_BINARY;
    if (ext == ZV_EXT_MULTI_FRAME)
        return kSaveAppend | kSaveAscii;
    // For an image the no-sub-frames bit is the whole answer, and save() compares for equality
    // with it to recognise PNG.
    if (ext == ZV_EXT_PNG)
        return ZV_FRAMESAVE_NOSUBFRAMES;
    return 0;
}

uint32_t MpxFrame::getFrameCountInFile(const char* path)
{
    uint32_t count = 0;
    // The result code is dropped; count starts at 0, so a failed read that leaves it untouched
    // looks like a file with no frames.
    MpxFrameFile::getFrameCount(path, &count);
    return count;
}

bool MpxFrame::isValidFrameFile(const char* path)
{
    return MpxFrameFile::isValidFrameFile(path);
}

// ---- saving ---------------------------------------------------------------------------------

int MpxFrame::save(const char* path, uint32_t fileType, uint32_t flags)
{
    // Held until the file is written, so pixels, items and sub-frames stay consistent with each
    // other. The nested calls that lock this frame again rely on the lock being recursive.
    Guard guard(sync);
    // Plug-in file types do their own writing through the data manager.
    const bool registered = fileType > ZV_FTYPE_EXTERNAL ||
                            (fileType == ZV_FTYPE_AUTODETECT && dataMgr &&
                             dataMgr->fileTypeIDFromFileName(path) > ZV_FTYPE_EXTERNAL);
    // Only the two log extensions are turned into a type here, and only when no plug-in type
    // claimed the path. Frame and PNG extensions stay on autodetect and are resolved in the switch
    // below.
    if (!registered && fileType == ZV_FTYPE_AUTODETECT) {
        const std::string ext = extensionOf(path);
        if (ext == ZV_EXT_PIXEL_LOG)
            fileType = ZV_FTYPE_PIXEL_LOG;
        else if (ext == ZV_EXT_CLUSTER_LOG)
            fileType = ZV_FTYPE_CLUSTER_LOG;
    }
    if (registered) {
        // Reached only with an explicit external type: the autodetect half of the test already
        // requires a manager.
        if (!dataMgr)
            return logError(ZV_ERR_UNKNOWN_FILE_TYPE, "Unsupported file type (%u) for Mpxframe.", fileType);
        return dataMgr->saveData(this, path, flags);
    }

    switch (fileType) {
    case ZV_FTYPE_AUTODETECT: {
        const uint32_t detected = detectFileTypeByExt(path);
        if (detected == 0)
            return logError(ZV_ERR_FILE_TYPE_DETECT, "Cannot autodetect file type for file (%s)", nz(path));
        // This path writes the frame itself and no sub-frames, unlike an explicit ZV_FTYPE_PNG,
        // which goes through savePng.
        if (detected == ZV_FRAMESAVE_NOSUBFRAMES)
            return saveToPng(this, path);
        // The multi-frame extension forces appending but leaves the encoding to the caller: flags
        // 0 become 0x11, while flags with the binary bit (2) become 0x12 and stay binary.
        if (detected & kSaveAppend) {
            flags |= kSaveAppend;
            if (!(flags & ZV_FRAMESAVE_BINARY))
                flags |= kSaveAscii;
        } else {
            flags |= detected;
        }
        return saveFrameFile(path, fileType, flags);
    }
    case ZV_FTYPE_ASCII_FRAME: return saveFrameFile(path, fileType, flags | kSaveAscii);
    case ZV_FTYPE_BINARY_FRAME: return saveFrameFile(path, fileType, flags | ZV_FRAMESAVE_BINARY);
    case ZV_FTYPE_MULTI_FRAME:
        flags |= kSaveAppend;
        if (!(flags & ZV_FRAMESAVE_BINARY))
            flags |= kSaveAscii;
        return saveFrameFile(path, fileType, flags);
    case ZV_FTYPE_CLUSTER_LOG: return saveClusterLog(path);
    case ZV_FTYPE_PIXEL_LOG: return savePixelLog(path);
    case ZV_FTYPE_PNG: return savePng(path, flags);
    default: return logError(ZV_ERR_UNKNOWN_FILE_TYPE, "Unsupported file type (%u) for Mpxframe.", fileType);
    }
}

int MpxFrame::saveMainFrame(const char* path, uint32_t flags)
{
    return MpxFrameFile::save(path, pixels.data, type, flags, frameWidth, frameHeight, metaItems);
}

int MpxFrame::saveFrameFile(const char* path, uint32_t fileType, uint32_t flags)
{
    if ((flags & ZV_FRAMESAVE_NOSUBFRAMES) || subFrames.empty())
        return saveMainFrame(path, flags);
    // Results are added up and a failed sub-frame does not stop the others. Callers can test the
    // sum against 0, but it need not be a single error code.
    int result = 0;
    // Each sub-frame goes through its own save() with the same path and flags, so nested
    // sub-frames follow the same rule. The main frame, if written, comes last.
    if (flags & ZV_FRAMESAVE_SUBFRAMES_ONEFILE) {
        for (MpxFrame* sub : framesOf(subFrames))
            result += sub->save(path, fileType, flags);
        // In a multi-frame file the sub-frames are the frames of the file.
        if (!(flags & kSaveAppend))
            result += saveMainFrame(path, flags);
        return result;
    }
    // Each sub-frame gets its own file, with "_" and its name as suffix, such as "_ToA"; distinct
    // names are what keep the files apart. The temporary strings live until the save call returns,
    // so their c_str() pointers stay valid.
    for (MpxFrame* sub : framesOf(subFrames))
        result += sub->save(getFileNameWithSuffix(path, ("_" + sub->name).c_str()).c_str(), fileType, flags);
    if (flags & ZV_FRAMESAVE_SUBFRAMES_SAVEMAINFRAME)
        result += saveMainFrame(path, flags);
    return result;
}

int MpxFrame::savePng(const char* path, uint32_t flags)
{
    if ((flags & ZV_FRAMESAVE_NOSUBFRAMES) || subFrames.empty())
        return saveToPng(this, path);
    // Two images failing with -1012 return -2024, so only the comparison with 0 is meaningful.
    int result = 0;
    for (MpxFrame* sub : framesOf(subFrames))
        result += saveToPng(sub, getFileNameWithSuffix(path, ("_" + sub->name).c_str()).c_str());
    return result;
}

int MpxFrame::saveClusterLog(const char* path)
{
    // Without a recognised pair of sub-frames the log is made from this frame's own pixels, and
    // the second array stays null.
    const void* first = pixels.data;
    const void* second = nullptr;
    uint32_t firstType = type;
    uint32_t secondType = type;
    if (subFrames.size() >= 2) {
        MpxFrame* a = static_cast<MpxFrame*>(subFrames[0]);
        MpxFrame* b = static_cast<MpxFrame*>(subFrames[1]);
        // Only the first sub-frame's name decides the roles, by exact match. With "ToA" then
        // "ToT", the values come from the second and the times from the first; with "ToT" first
        // the order is kept.
        const bool timeFirst = a->name == "ToA" || a->name == "Time";
        const bool energyFirst = a->name == "iToT" || a->name == "ToT" || a->name == "Energy";
        if (timeFirst || energyFirst) {
            // The writer reads width x height values from each array.
            if (a->size() != size() || b->size() != size())
                return logError(ZV_ERR_INVALID_ARG, "Sub-frame sizes do not match the frame size (%u x %u)", frameWidth,
                                frameHeight);
            MpxFrame* values = timeFirst ? b : a;
            MpxFrame* times = timeFirst ? a : b;
            // Each array travels with its own type, because the two sub-frames may hold different
            // pixel types.
            first = values->pixels.data;
            firstType = values->type;
            second = times->pixels.data;
            secondType = times->type;
        }
    }
    return ClusterLogFile::save(path, first, second, static_cast<uint8_t>(firstType), static_cast<uint8_t>(secondType),
                                0, frameWidth, frameHeight, metaItems);
}

int MpxFrame::savePixelLog(const char* path)
{
    // The list lives only for this call, and only this frame's own pixels are handed over, not
    // those of sub-frames.
    TpxPixels pixelList(0, &zvCore);
    return pixelList.saveFrameToPixelLog(path, pixels.data, static_cast<uint8_t>(type), frameWidth, frameHeight,
                                         metaItems);
}

int MpxFrame::saveToPng(MpxFrame* frame, const char* path)
{
    // A null frame and an unknown frame type both return 0 without writing anything.
    if (!frame)
        return 0;
    const uint64_t count = frame->size();
    // The accessor must match the frame type, as it selects the template instance. Everything is
    // called on frame rather than this, so width, height and limits belong to the frame being
    // drawn.
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: return frame->saveBuffToPng(frame->dataI16(), count, frame->min(), frame->max(), path);
    case ZV_FRAMETYPE_U32: return frame->saveBuffToPng(frame->dataU32(), count, frame->min(), frame->max(), path);
    case ZV_FRAMETYPE_DOUBLE:
        return frame->saveBuffToPng(frame->dataDouble(), count, frame->min(), frame->max(), path);
    case ZV_FRAMETYPE_U64: return frame->saveBuffToPng(frame->dataU64(), count, frame->min(), frame->max(), path);
    default: return 0;
    }
}

template <typename T>
int MpxFrame::saveBuffToPng(const T* values, uint64_t count, double minimum, double maximum, const char* path)
{
    // A null pointer is accepted only when there are no pixels to read.
    if (!values && count)
        return logError(ZV_ERR_EMPTY, "Frame is empty.");
    std::vector<unsigned char> image;
    try {
        // Four bytes per pixel. count must equal frameWidth * frameHeight, since the encoder reads
        // that many pixels from the image.
        image.resize(count * 4);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for PNG image",
                        static_cast<unsigned long long>(count * 4));
    }
    // With limits 10 and 20 the scale is 25.5, so 15 gives 127.5 and is cut to 127, and 20 gives
    // 255. A flat frame gets scale 0 instead of a division by zero and comes out black.
    const double scale = maximum > minimum ? 255.0 / (maximum - minimum) : 0.0;
    for (uint64_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(values[i]);
        // Values can lie outside the limits, since the statistics skip masked pixels while
        // ignore-masked is on. Those below stay 0 and those above become 255, which keeps the cast
        // within a byte.
        unsigned char k = 0;
        // Not a number compares false everywhere; it stays black instead of converting an
        // undefined value.
        if (v > maximum)
            k = 255;
        else if (v >= minimum && maximum > minimum)
            k = static_cast<unsigned char>(std::trunc((v - minimum) * scale));
        unsigned char* pixel = &image[i * 4];
        pixel[0] = k;
        pixel[1] = k;
        pixel[2] = k;
        pixel[3] = 255;
    }
    // Encoded in memory, then written through a temporary: the encoder's own file write is
    // not checked, and a full disk would leave a cut image in place of the old one.
    unsigned char* png = nullptr;
    size_t pngSize = 0;
    const unsigned rc = lodepng_encode_memory(&png, &pngSize, image.data(), frameWidth, frameHeight, LCT_RGBA, 8);
    // Takes over the encoder's malloc'ed buffer before rc is looked at, so each return below frees
    // it; a null pointer is not passed to free.
    std::unique_ptr<unsigned char, decltype(&std::free)> encoded(png, &std::free);
    if (rc != 0)
        return logError(ZV_ERR_WRITE_FILE, "Cannot write PNG file %s (%s)", nz(path), lodepng_error_text(rc));
    std::string reason;
    if (replaceFileContents(nz(path), encoded.get(), pngSize, false, &reason) != 0)
        return logError(ZV_ERR_WRITE_FILE, "Cannot write PNG file %s (%s)", nz(path), reason.c_str());
    return 0;
}

// The template body is in this source file, so other sources can link only to the types
// instantiated here. The list matches the cases in saveToPng.
template int MpxFrame::saveBuffToPng<int16_t>(const int16_t*, uint64_t, double, double, const char*);
template int MpxFrame::saveBuffToPng<uint32_t>(const uint32_t*, uint64_t, double, double, const char*);
template int MpxFrame::saveBuffToPng<uint64_t>(const uint64_t*, uint64_t, double, double, const char*);
template int MpxFrame::saveBuffToPng<double>(const double*, uint64_t, double, double, const char*);

// ---- loading --------------------------------------------------------------------------------

int MpxFrame::initFromFile(const char* path, uint32_t index)
{
    return load(path, index);
}

// Reads into the frame's buffer, checks the result, and only then sets type and size. A failed
// load leaves the frame empty; the earlier pixels do not come back.
int MpxFrame::load(const char* path, uint32_t index)
{
    Guard guard(sync);
    // Drops pixels and mask but keeps items and sub-frames; the loader is then given the same item
    // map.
    clear(false, false);
    uint32_t fileType = DT_UNKNOWN;
    uint32_t width = 0;
    uint32_t height = 0;
    int rc = 0;
    try {
        rc = MpxFrameFile::load(path, index, pixels, &fileType, &width, &height, metaItems);
        // Descriptors may name "float", which no frame holds: such pixels become doubles.
        if (rc == 0 && fileType == DT_FLOAT) {
            // The product is taken in 64 bits so large sides cannot wrap, and the exact size match
            // keeps the loop below inside the buffer.
            const uint64_t count = uint64_t(width) * height;
            if (pixels.size != count * sizeof(float)) {
                rc = ZV_ERR_FILE_FORMAT;
            } else {
                double* converted = new double[count ? count : 1];
                for (uint64_t i = 0; i < count; ++i) {
                    float value;
                    // Copied bytewise because the buffer is plain bytes, with no float objects to
                    // point at.
                    std::memcpy(&value, pixels.data + i * sizeof(float), sizeof(value));
                    converted[i] = value;
                }
                // Replaced only after the loop, which still reads the old buffer. Four pixels go
                // from 16 to 32 bytes.
                pixels.adopt(reinterpret_cast<uint8_t*>(converted), count * sizeof(double));
                fileType = ZV_FRAMETYPE_DOUBLE;
            }
        }
    } catch (const std::bad_alloc&) {
        clear(false, false);
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory for frame loading from file %s", nz(path));
    }
    // Held times from before the load may no longer match the items, so they return to their
    // initial -1.
    acqTimeHeld = -1;
    startTimeHeld = -1;
    uint64_t bytes = 0;
    // The order matters: the type must be known before its byte size is computed, and that size
    // must be set before it is compared. A 256 x 256 frame of 16-bit pixels must hold exactly
    // 131072 bytes. A code from the loader is passed on unchanged.
    if (rc == 0 && (!frameTypeSize(fileType) || !checkedByteSize(width, height, fileType, &bytes) || pixels.size != bytes))
        rc = logError(ZV_ERR_FILE_FORMAT, "Invalid file (%s) format (%s)", nz(path), "unexpected frame data");
    if (rc != 0) {
        // Size and pixels must agree in every state the frame can be left in.
        clear(false, false);
        return rc;
    }
    type = fileType;
    frameWidth = width;
    frameHeight = height;
    // Cannot wrap in 32 bits, because the check above limits the whole frame to less than 4 GiB.
    pixelCount = width * height;
    // Has to follow the new width and height, from which the whole-frame region is taken.
    resetStatsRegions();
    // The item's bytes need not end in a zero, so the length is bounded by the item size; "abc"
    // plus a zero, size 4, gives "abc". An item without data clears the name, and without the item
    // the name is not touched here.
    auto nameItem = metaItems.find("Frame name");
    if (nameItem != metaItems.end()) {
        const MetaData* item = nameItem->second;
        name = item->data() ? std::string(static_cast<const char*>(item->data()),
                                          strnlen(static_cast<const char*>(item->data()), item->size()))
                            : std::string();
    }
    return 0;
}

} // namespace zv
