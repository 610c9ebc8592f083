// The run-length coded matrix of the Tammet parallel readout (ostrel firmware) is whatever the
// board sends: the expansion never writes past the matrix it is given, reports no more bytes
// than fit, refuses every record that would not fit, and what it writes repeats each record's
// four bytes, exactly as the portable loop does. The first byte sets the size of the matrix (in
// 4-byte groups).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "umpx2dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t groups = size ? data[0] : 0;
    const uint8_t* records = data + (size ? 1 : 0);
    const size_t length = size ? size - 1 : 0;
    // Guard bytes behind the matrix catch a write past it.
    std::vector<uint8_t> out(groups * 4 + 16, 0xA5);
    size_t written = 0;
    const int rc = HwTammet::UMpx2Dev::expandRunLength(records, length, out.data(), groups * 4, &written);
    if ((rc != 0 && rc != -1) || written > groups * 4 || written % 4 != 0)
        abort();
    for (size_t i = groups * 4; i < out.size(); ++i)
        if (out[i] != 0xA5)
            abort();
    // Each record's bytes, in order, up to where the expansion stopped.
    size_t at = 0;
    for (size_t r = 0; r + 8 <= length && at < written; r += 8) {
        uint32_t n;
        std::memcpy(&n, records + r, 4);
        for (uint64_t k = 0; k <= n && at < written; ++k, at += 4)
            if (std::memcmp(out.data() + at, records + r + 4, 4) != 0)
                abort();
    }
    if (rc == 0 && at != written)
        abort();
    // The portable loop leaves the same code, count and bytes as the vector paths.
    std::vector<uint8_t> plain(groups * 4 + 16, 0xA5);
    size_t plainWritten = 0;
    if (HwTammet::UMpx2Dev::expandRunLengthPlain(records, length, plain.data(), groups * 4, &plainWritten) != rc ||
        plainWritten != written || plain != out)
        abort();
    return 0;
}
