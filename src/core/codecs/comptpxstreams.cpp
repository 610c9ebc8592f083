#include "comptpxstreams.h"

#include <sys/stat.h>

#include "zverrors.h"

CompTpxStreams::CompTpxStreams(zv::IDataMgr* manager, uint32_t chips) : dataMgr(manager), chipCount(chips) {}

CompTpxStreams::~CompTpxStreams() = default;

int CompTpxStreams::load(const char* path, uint32_t)
{
    struct stat info;
    if (!path || ::stat(path, &info) != 0)
        return ZV_ERR_OPEN_FILE;
    return ZV_ERR_NOT_SUPPORTED;
}

zv::IMpxFrame* CompTpxStreams::loadedMpxFrame()
{
    return frame;
}

int CompTpxStreams::getCountInFile(const char*)
{
    return -1;
}
