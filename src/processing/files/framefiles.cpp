/*
 * Gives the replays one way to read four kinds of frame file. openFile() picks a reader by
 * extension and notes it in fileKind; loadFrame() and closeFile() then switch on that value. A
 * loaded frame is converted to doubles in frameData, with its size and times in the public fields
 * beside it, where the next load replaces them. closeFile() closes just the reader that fileKind
 * names, so call it before opening a file of another kind.
 */
#include "framefiles.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

bool endsWith(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

} // namespace

// All four readers exist for the object's whole life, so the switches on fileKind need no null
// test.
FrameFiles::FrameFiles() : plog(new PlogFile), zmf(new ZmfFile), bmf(new BMFFile), h5(new H5File) {}

FrameFiles::~FrameFiles()
{
    delete plog;
    delete zmf;
    delete bmf;
    delete h5;
}

int FrameFiles::openFile(std::string path)
{
    if (endsWith(path, ".zmf") || endsWith(path, ".txt")) {
        // The kind is noted before the open, so after -10 it still names the reader whose last
        // error tells the cause.
        fileKind = KIND_FRAME;
        if (zmf->open(path.c_str()) != 0)
            return -10;
        frameCount = zmf->frameCount();
    } else if (endsWith(path, ".plog")) {
        fileKind = KIND_PLOG;
        if (plog->open(path.c_str()) != 0)
            return -10;
        frameCount = plog->frameCount;
    } else if (endsWith(path, ".bmf")) {
        fileKind = KIND_BMF;
        if (bmf->open(path.c_str()) != 0)
            return -10;
        frameCount = bmf->frameCount;
    } else if (endsWith(path, ".h5")) {
        fileKind = KIND_H5;
        if (h5->openForReading(path.c_str(), hdfjournal::kReaderWaitMs) != 0)
            return -10;
        // The listed count leaves out a last frame whose group is not whole.
        frameCount = h5->listedFrameCount("");
    }
    return 0;
}

void FrameFiles::takeTimes(const FrameMetaDataMap& metaData)
{
    double value = 0;
    // A missing item leaves its field as it was.
    if (metaDataDouble(metaData, "Acq time", &value))
        acqTime = value;
    if (metaDataDouble(metaData, "Start time", &value))
        startTime = value;
}

int FrameFiles::loadFrame(unsigned long index)
{
    switch (fileKind) {
    case KIND_FRAME: {
        // Without this test the cast below would wrap, and index 4294967296 would load frame 0.
        if (index > UINT32_MAX)
            return -11;
        FrameMetaDataMap meta;
        unsigned w = 0, h = 0;
        const int rc = zmf->loadFrameDouble(unsigned(index), frameData, w, h, meta);
        if (rc == 0) {
            width = w;
            height = h;
            takeTimes(meta);
        }
        // The map owns its items through raw pointers, so it is cleared after a failed load as
        // well.
        clearMetaData(meta);
        return rc == 0 ? 0 : -11;
    }
    case KIND_PLOG: {
        width = 256;
        height = 256;
        frameData.resize(65536);
        // Pixels that the reader does not write must read as 0, not as values of the frame before.
        std::memset(frameData.data, 0, 65536 * sizeof(double));
        std::map<std::string, std::string> meta;
        return plog->loadFrame(index, frameData.data, 65536, &startTime, &acqTime, meta) == 0 ? 0 : -11;
    }
    case KIND_BMF: {
        // Refused before the array is made: only a frame the file holds bounds its size.
        const uint64_t w = bmf->width, h = bmf->height;
        // Both factors come from 32-bit values, so the 64-bit product cannot overflow.
        const uint64_t pixels = w * h;
        // An element takes at least one byte, so a frame cannot have more pixels than pixel bytes.
        if (index >= bmf->frameCount || pixels > bmf->frameSize())
            return -11;
        const uint8_t type = bmf->elementType();
        // The reader copies the stored bytes: room for pixels 16-bit units, which holds
        // elements of up to 16 bits; wider ones it refuses.
        std::unique_ptr<short[]> array;
        try {
            array.reset(new short[pixels ? pixels : 1]);
        } catch (const std::bad_alloc&) {
            return -11;
        }
        if (bmf->loadFrame(index, array.get(), pixels, &startTime, &acqTime) != 0)
            return -11;
        // Set only after the read succeeded: a refused frame leaves the size, times and pixels of
        // the one before.
        width = w;
        height = h;
        frameData.resize(pixels);
        if (type == DT_CHAR || type == DT_BYTE) {
            // 8-bit frames fill the first half of the array, one byte a pixel.
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(array.get());
            // The explicit signed cast is needed because the sign of plain char depends on the
            // platform: byte 0xFF gives -1 as DT_CHAR and 255 as DT_BYTE.
            for (uint64_t i = 0; i < pixels; ++i)
                frameData.data[i] = type == DT_CHAR ? double(static_cast<signed char>(bytes[i])) : double(bytes[i]);
        } else if (type == DT_U16) {
            // The bytes 0xFF 0xFF give 65535 here and -1 in the signed branch below.
            const unsigned short* values = reinterpret_cast<const unsigned short*>(array.get());
            for (uint64_t i = 0; i < pixels; ++i)
                frameData.data[i] = double(values[i]);
        } else {
            for (uint64_t i = 0; i < pixels; ++i)
                frameData.data[i] = double(array[i]);
        }
        return 0;
    }
    case KIND_H5: {
        FrameMetaDataMap meta;
        _DataType type = DT_UNKNOWN;
        unsigned w = 0, h = 0;
        const int rc = index <= UINT32_MAX ? h5->loadFrame("", unsigned(index), rawData, type, w, h, meta) : -4;
        if (rc != 0) {
            clearMetaData(meta);
            return -11;
        }
        width = w;
        height = h;
        const uint64_t pixels = uint64_t(w) * h;
        // T appears in no parameter and cannot be deduced, so each case names it through
        // operator().
        auto fill = [&]<typename T>() {
            frameData.resize(pixels);
            const T* from = reinterpret_cast<const T*>(rawData.data);
            for (uint64_t i = 0; i < pixels; ++i)
                frameData.data[i] = double(from[i]);
        };
        switch (type) {
        case DT_DOUBLE: fill.template operator()<double>(); break;
        case DT_I16: fill.template operator()<int16_t>(); break;
        case DT_I32: fill.template operator()<int32_t>(); break;
        case DT_U32: fill.template operator()<uint32_t>(); break;
        case DT_U64: fill.template operator()<uint64_t>(); break;
        default: break;
        }
        takeTimes(meta);
        clearMetaData(meta);
        return 0;
    }
    default:
        return 0;
    }
}

int FrameFiles::closeFile()
{
    switch (fileKind) {
    case KIND_FRAME: zmf->close(); break;
    case KIND_BMF: bmf->close(); break;
    case KIND_PLOG: plog->close(); break;
    case KIND_H5: h5->close(); break;
    default: break;
    }
    // With KIND_NONE a second close does nothing and a later loadFrame() loads nothing.
    fileKind = KIND_NONE;
    frameCount = 0;
    return 0;
}
