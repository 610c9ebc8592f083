// Feeds arbitrary bytes as an ASCII matrix file to the matrix reader and to the line and
// dimension counters that callers run on the same files before reading them.
#include "fileutils.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The file is unlinked at once and reached through its descriptor, so that no run leaves it
// behind, however the fuzzer ends.
const std::string& scratchPath()
{
    static const std::string path = [] {
        char name[] = "/tmp/zv_fuzz_matrix.XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            std::abort();
        unlink(name);
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = scratchPath();
    if (writeBinary(path.c_str(), data, size, false) != 0)
        std::abort();

    const uint64_t count = 64;
    std::vector<double> buffer(count + 1);
    for (_DataType type : {DT_BYTE, DT_I16, DT_U16, DT_I32, DT_U32, DT_DOUBLE, DT_FLOAT, DT_U64}) {
        int r = readAsciiMatrix(path.c_str(), type, count, buffer.data());
        if (r != 0 && r != -2 && r != -4)
            std::abort();
        if ((type == DT_FLOAT || type == DT_U64) != (r == -4))
            std::abort();
    }
    if (readAsciiMatrix(path.c_str(), DT_U32, 0, buffer.data()) != 0)
        std::abort();

    uint32_t columns = 0, rows = 0;
    if (getAsciiMatrixDimensions(path.c_str(), &columns, &rows) != 0)
        std::abort();
    uint64_t all = getNumberOfLinesInFile(path.c_str(), false);
    uint64_t nonEmpty = getNumberOfLinesInFile(path.c_str(), true);
    if (nonEmpty > all || rows != nonEmpty || all > size || (columns > 0 && rows == 0))
        std::abort();
    return 0;
}
