/*
 * Moves raw configuration bytes between a caller's buffer and a file, and turns each failure into
 * a negative code plus a text in mLastError. Saving goes through a replacement file that takes
 * effect at commit; loading settles the size completely before the first byte reaches the buffer.
 * A success does not clear the text, so it means something only after a negative code.
 */
#include "pixcfg/bpcfile.h"

#include <sys/stat.h>

#include <cstdio>

#include "replacefile.h"
#include "strutils.h"

namespace zv {

int BpcFile::save(const char* path, const unsigned char* data, unsigned long size)
{
    if (!path) {
        mLastError = "Cannot open file ";
        return -1;
    }
    // Through a temporary beside the file: a failed write leaves the old configuration.
    ReplaceFile file(path, /*sync*/ true);
    if (!file.open()) {
        mLastError = str::format("Cannot open file %s (%s)", path, file.error().c_str());
        return -1;
    }
    // With size 0 the write is skipped but the commit still runs, since an empty save is not an
    // error here.
    if ((size && !file.write(data, size)) || !file.commit()) {
        mLastError = str::format("Writing file \"%s\" failed (%s)", path, file.error().c_str());
        return -2;
    }
    return 0;
}

int BpcFile::load(const char* path, unsigned char* buffer, unsigned long capacity, unsigned long blockSize)
{
    struct stat st;
    if (!path || ::stat(path, &st) != 0) {
        mLastError = str::format("File \"%s\" does not exists", path ? path : "");
        return -1;
    }

    // Stays -1 if the open or the seek fails, so one test below covers both.
    long size = -1;
    FILE* f = std::fopen(path, "rb");
    if (f) {
        if (std::fseek(f, 0, SEEK_END) == 0)
            size = std::ftell(f);
        std::fclose(f);
    }
    if (size < 0) {
        mLastError = str::format("Cannot get file \"%s\" size", path);
        return -2;
    }
    // An empty file would "load" without changing anything and hide a truncated copy.
    if (size == 0) {
        mLastError = str::format("File \"%s\" is empty", path);
        return -6;
    }
    // With a capacity of 131072 and blocks of 65536, a size of 65536 passes, 100000 ends in -7 and
    // 131073 in -3.
    if (static_cast<unsigned long>(size) > capacity) {
        mLastError = str::format("Buffer too small (%u < %ld)", static_cast<unsigned>(capacity), size);
        return -3;
    }
    // Part of a chip would leave that chip half old and half new.
    if (blockSize && static_cast<unsigned long>(size) != capacity && static_cast<unsigned long>(size) % blockSize) {
        mLastError = str::format("File \"%s\" size (%ld) is not a whole number of chip configurations (%lu bytes each)",
                                 path, size, blockSize);
        return -7;
    }

    f = std::fopen(path, "rb");
    if (!f) {
        mLastError = str::format("Cannot open file %s", path);
        return -4;
    }
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), f);
    std::fclose(f);
    if (got < static_cast<size_t>(size)) {
        mLastError = str::format("Reading file \"%s\" failed", path);
        return -5;
    }
    return 0;
}

} // namespace zv
