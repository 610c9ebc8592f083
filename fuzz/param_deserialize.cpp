// "PARM" blocks come from device memory, configuration files and peers: the reader must
// refuse anything malformed with a code and never touch bytes outside the input, and the
// parameters it accepted must be usable and write out to a block that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "params/parammgr.h"
#include "zverrors.h"

namespace {

std::vector<uint8_t> write(const zv::ParamMgr& list)
{
    std::vector<uint8_t> bytes(list.serializeSize());
    if (list.serializeToBuffer(bytes.data(), bytes.size()) != 0)
        abort();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zv::ParamMgr list;
    int rc = list.deserializeFromBuffer(data, size);
    if (rc != 0 && rc != ZV_ERR_BUFFER_SMALL && rc != ZV_ERR_OPERATION_FAILED)
        abort();

    // A failed record keeps the ones before it; they must be as sound as a full list.
    const std::vector<uint8_t> written = write(list);
    zv::ParamMgr again;
    if (again.deserializeFromBuffer(written.data(), written.size()) != 0 || write(again) != written)
        abort();
    if (again.paramsKeys() != list.paramsKeys())
        abort();

    // Item counts and value lengths of the input need not agree: every access stays inside
    // the value that came.
    zv::PtrList<zv::IParam*> params;
    list.paramList(&params);
    for (zv::IParam* p : params.vect()) {
        p->getString();
        p->getI32();
        p->getDouble();
        p->getBOOL();
        p->setString("1 2 3 true");
        p->setI64(-1);
        p->getString();
    }
    return 0;
}
