#include "data/clusterlogfile.h"

#include "zverrors.h"
#include "zvlog.h"

namespace {

int unavailable(const char* path)
{
    zv::zvLogMsg(0, "Cannot open cluster log file %s (cluster logs are not supported).", path ? path : "");
    return ZV_ERR_NOT_SUPPORTED;
}

} // namespace

int ClusterLogFile::save(const char* path, const void*, const void*, uint8_t, uint8_t, uint32_t, uint32_t, uint32_t,
                         const std::map<std::string, MetaData*>&)
{
    return unavailable(path);
}

int ClusterLogFile::frameCountInFile(const char*)
{
    return -1;
}

bool ClusterLogFile::isTpx3ClusterLog(const char*)
{
    return false;
}

int ClusterLogFile::getFrameDimensions(const char* path, uint64_t, uint32_t*, uint32_t*)
{
    unavailable(path);
    return ZV_ERR_OPEN_FILE;
}

int ClusterLogFile::load(const char* path, uint64_t, double*, double*, uint32_t, uint32_t,
                         std::map<std::string, MetaData*>&)
{
    return unavailable(path);
}
