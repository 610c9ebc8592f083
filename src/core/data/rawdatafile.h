// The raw-data file behind zv::IZarvoRawDataFile (extension "zrd").
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zv/IDataMgr.h"
#include "zv/IParam.h"

namespace zv {

// Header (signature, "HEAD", header size, data format, its name, version, the data's
// parameter list, "DATA", a reserved word), then the data object's own bytes. Made by the
// data manager for one data object (or none, to read a file's format); one thread at a
// time. The data object and the manager are borrowed.
class ZarvoRawDataFile : public IZarvoRawDataFile {
public:
    // Bytes of the fixed fields around the parameter block: 37 before it, 8 after it.
    static constexpr uint64_t kFixedHeaderBytes = 45;
    // The header size field counts the bytes from offset 16 to the end of the parameters.
    static constexpr uint32_t kHeaderSizeBase = 21;
    // Raw transfers move at most this many bytes per call of the stream.
    static constexpr uint64_t kPiece = 0xA00000;

    ZarvoRawDataFile(IDataMgr* manager, IData* data);

    ZarvoRawDataFile(const ZarvoRawDataFile&) = delete;
    ZarvoRawDataFile& operator=(const ZarvoRawDataFile&) = delete;

    int open(const char* path, bool forWriting) override;
    int close() override;
    int writeRawData(const void* bytes, uint64_t size, int64_t offset) override;
    int readRawData(void* bytes, uint64_t size, int64_t offset) override;
    uint64_t rawDataSize() override;
    uint32_t dataFormat() override;
    IParamMgr* dataParameters() override;
    int readMetaDataList(IPtrList<IMetaData*>* list) override;
    int destroy() override;

    // Destroys the parameter list and closes the file.
    virtual ~ZarvoRawDataFile();

    // Where the raw bytes start in the open file.
    uint64_t dataOffset() const { return rawOffset; }

    // Writes the header for data at the start of the open stream. 0 or a negative code.
    int saveHeader(IData* data);
    // Reads and checks the header of the open stream. 0 or a negative code.
    int loadHeader();
    // Writes the ".info" side file from the data object's items. 0 or -1010.
    int saveMetas(const std::string& path, IData* data);
    // Writes one item's line; items longer than 999 bytes are left out.
    void saveMeta(FILE* stream, const IMetaData* item);
    // Writes the printf-style message to the core log and returns code.
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    // Positions the stream for a transfer; offset below 0 keeps the position for reads and
    // goes to the end for writes. 0 or -1014.
    int seekForTransfer(int64_t offset, bool forWrite);

    std::string filePath;
    IDataMgr* dataMgr;
    IData* data;
    IParamMgr* params;
    FILE* file = nullptr;
    uint64_t rawOffset = 0;
    uint64_t fileSize = 0;
    uint32_t formatId = 0;
};

} // namespace zv
