// The frame viewer's readings of untrusted bytes: a metadata item's value shown as text (first
// byte the element type, the rest the value) and a frame-group id turned into the name and
// index the data manager is asked for (the same bytes as the id).
#include "filesmodel.h"
#include "framesmodel.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // A copy of exactly the value's bytes, so reading one byte too many is caught.
    std::vector<uint8_t> value(data + 1, data + size);
    Slideview::MetaDataModel::toVariant(value.empty() ? nullptr : value.data(), data[0], value.size());
    QByteArray name;
    unsigned int index = 0;
    const QByteArray id(reinterpret_cast<const char*>(data), qsizetype(size));
    if (Slideview::HDF5Loader::dataNameOf("run.h5", id, name, index) && !name.startsWith("run.h5"))
        __builtin_trap();
    return 0;
}
