// Frame files. Until the readers and writers are built every operation reports -1026, so
// that no caller mistakes a missing file for a written one.
#include "data/mpxframefile.h"

#include <cstdarg>

#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

int notAvailable()
{
    return MpxFrameFile::logError(ZV_ERR_NOT_SUPPORTED, "Frame files are not available.");
}

} // namespace

int MpxFrameFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zvLogMsgV(0, format, args);
    va_end(args);
    return code;
}

int MpxFrameFile::save(const char*, const void*, uint32_t, uint32_t, uint32_t, uint32_t, const MetaDataMap&) { return notAvailable(); }
int MpxFrameFile::load(const char*, uint32_t, Buffer<uint8_t>&, uint32_t*, uint32_t*, uint32_t*, MetaDataMap&) { return notAvailable(); }
int MpxFrameFile::getFrameCount(const char*, uint32_t* count) { if (count) *count = 0; return notAvailable(); }
bool MpxFrameFile::isValidFrameFile(const char*) { return false; }
int MpxFrameFile::getFileNames(const char*, std::string& d, std::string& s, std::string& i) { d.clear(); s.clear(); i.clear(); return notAvailable(); }
int MpxFrameFile::guessFileType(const char*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, bool) { return notAvailable(); }
int MpxFrameFile::detectType(const char*, uint32_t*, uint32_t*, uint64_t, bool) { return notAvailable(); }
int MpxFrameFile::getIndexItem(const char*, uint32_t, IndexItem*, IndexItem*) { return notAvailable(); }
int MpxFrameFile::getCurrentIndexItem(const char*, IndexItem*) { return -1; }
int MpxFrameFile::updateIndexFile(const char*, const IndexItem&) { return notAvailable(); }
int MpxFrameFile::readDesc(const char*, uint32_t, int64_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, MetaDataMap&) { return notAvailable(); }
int MpxFrameFile::writeDesc(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const MetaDataMap&) { return notAvailable(); }
int MpxFrameFile::loadData(const char*, uint32_t, uint32_t, int64_t, int64_t, Buffer<uint8_t>&, uint32_t, uint32_t) { return notAvailable(); }
int MpxFrameFile::writeAsciiMatrix(const char*, bool, const void*, uint32_t, uint32_t, uint32_t) { return notAvailable(); }
int MpxFrameFile::writeAsciiSparse(const char*, bool, bool, const void*, uint32_t, uint32_t, uint32_t) { return notAvailable(); }
int MpxFrameFile::writeBinary(const char*, bool, const void*, uint64_t) { return notAvailable(); }
int MpxFrameFile::writeBinarySparse(const char*, bool, bool, const void*, uint32_t, uint32_t, uint32_t) { return notAvailable(); }
int MpxFrameFile::readAsciiMatrix(const char*, int64_t, void*, uint32_t, uint32_t, uint32_t) { return notAvailable(); }
int MpxFrameFile::readAsciiSparse(const char*, bool, int64_t, void*, uint64_t, uint32_t, uint32_t, uint32_t) { return notAvailable(); }
int MpxFrameFile::readBinary(const char*, int64_t, void*, uint64_t) { return notAvailable(); }
int MpxFrameFile::readBinarySparse(const char*, bool, int64_t, int64_t, void*, uint64_t, uint32_t, uint32_t, uint32_t) { return notAvailable(); }
int MpxFrameFile::strToType(const char*, uint32_t*) { return -1; }
int MpxFrameFile::strToFormat(const char*, uint32_t*) { return -1; }
int MpxFrameFile::readDescHeader(FILE*, char*, int32_t*) { return -1; }
int MpxFrameFile::writeDescHeader(FILE*, char, int32_t) { return -1; }
int MpxFrameFile::getLineItemsCount(FILE*, uint32_t*) { return -1; }
int MpxFrameFile::getLinesCount(const char*, uint64_t*) { return -1; }
int MpxFrameFile::getSparseDim(FILE*, uint32_t*, uint32_t*) { return -1; }
int MpxFrameFile::getSparseDim(FILE*, uint64_t*) { return -1; }

std::string getFileNameWithoutExt(const char* text) { return text ? text : ""; }
std::string changeFileExt(const char* path, const char*) { return path ? path : ""; }
std::string changeFileExt(const std::string& path, const std::string&) { return path; }

} // namespace zv
