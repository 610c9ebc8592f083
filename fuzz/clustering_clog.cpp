// The clog reader of the clustering replay; see clustering_replay.h.
#include "clustering_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return clusterfuzz::run(clusterfuzz::Reader::ClusterLog, "in.clog", data, size);
}
