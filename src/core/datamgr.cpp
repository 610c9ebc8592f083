#include "datamgr.h"

#include <new>

#include "data/mpxframe.h"

namespace zv {

DataMgr::DataMgr() = default;

DataMgr::~DataMgr() = default;

IMpxFrame* DataMgr::createFrame(uint32_t width, uint32_t height, uint8_t type)
{
    Guard guard(sync);
    MpxFrame* frame = new (std::nothrow) MpxFrame(nextDataId);
    if (!frame)
        return nullptr;
    frame->setDataMgr(this);
    if (frame->init(width, height, type) != 0) {
        delete frame;
        return nullptr;
    }
    addData(frame);
    return frame;
}

int32_t DataMgr::removeData(const IData* data)
{
    if (!data)
        return 0;
    Guard guard(sync);
    // dataID() is not a const operation of the interface; reading it changes nothing.
    dataTable.erase(const_cast<IData*>(data)->dataID());
    return 0;
}

int32_t DataMgr::addData(IData* data, uint32_t* id)
{
    Guard guard(sync);
    const uint32_t newId = nextDataId++;
    dataTable[newId] = data;
    data->setDataID(newId);
    if (id)
        *id = newId;
    return 0;
}

uint32_t DataMgr::getDataCount()
{
    Guard guard(sync);
    return static_cast<uint32_t>(dataTable.size());
}

} // namespace zv
