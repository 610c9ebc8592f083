// The one reader of recorded frames for the engines' replays: opens a frame file by its
// extension (".zmf" and ".txt" frame files, ".plog" pixel logs, ".bmf" binary multi-frame
// files, ".h5" HDF5 frame files; compared with case) and loads any frame as doubles with its
// size and times, which the engines read from the public fields.
// No locks: one object serves one replay on one thread.
#pragma once

#include <cstdint>
#include <string>

#include "bmffile.h"
#include "databuff.h"
#include "h5file.h"
#include "mpxframefile.h"
#include "plogfile.h"

class FrameFiles {
public:
    FrameFiles();
    FrameFiles(const FrameFiles&) = delete;
    FrameFiles& operator=(const FrameFiles&) = delete;
    virtual ~FrameFiles();

    // 0, or -10 when the reader of the extension cannot open the file (its own last error
    // says why). Any other extension: 0 and nothing opened.
    int openFile(std::string path);
    // 0, or -11 when the reader refuses the frame (an index at or past the frame count
    // included). Without an open file: 0 and nothing loaded.
    int loadFrame(unsigned long index);
    int closeFile();

    enum Kind : uint32_t { KIND_NONE = 0, KIND_FRAME = 1, KIND_BMF = 2, KIND_PLOG = 3, KIND_H5 = 4 };

    Buffer<double> frameData;
    Buffer<unsigned char> rawData;
    uint32_t fileKind = KIND_NONE;
    uint64_t width = 256;
    uint64_t height = 256;
    double acqTime = 0;
    double startTime = 0;
    uint64_t frameCount = 0;

    PlogFile* plog;
    ZmfFile* zmf;
    BMFFile* bmf;
    H5File* h5;

private:
    // Frame times from the items "Acq time" and "Start time" where the frame has them.
    void takeTimes(const FrameMetaDataMap& metaData);
};
