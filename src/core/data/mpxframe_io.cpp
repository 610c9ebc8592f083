// Saving and loading frames. Until the frame files are built these report -1026 and leave
// the frame as it was.
#include "data/mpxframe.h"
#include "zverrors.h"

namespace zv {

int MpxFrame::load(const char* path, uint32_t index)
{
    return notAvailable("load");
}

int MpxFrame::initFromFile(const char* path, uint32_t index)
{
    return load(path, index);
}

int MpxFrame::save(const char* path, uint32_t fileType, uint32_t flags)
{
    return notAvailable("save");
}

} // namespace zv
