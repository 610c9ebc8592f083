// Written in place tail first: for a file whose readers scan it for the lines that begin its
// records (a log), the old bytes beyond the mark are cut first and the new ones come from the
// end backwards, a page at a time (a kill ends a write between pages). At every moment the
// file is its first keep bytes (the mark), zeros, then a tail of the new content: a reader
// finds only whole records of the new content.
#include "replacefile_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zv::parts {

bool writeTailFirst(int from, int to, off_t keep, off_t size)
{
    constexpr off_t kPage = 4096;
    char page[kPage];
    if (ftruncate(to, keep) != 0 || ftruncate(to, std::max(keep, size)) != 0)
        return false;
    for (off_t end = size; end > keep;) {
        const off_t begin = std::max(keep, (end - 1) / kPage * kPage);
        if (!readAll(from, page, size_t(end - begin), begin) || !writeAll(to, page, size_t(end - begin), begin))
            return false;
        end = begin;
    }
    return true;
}

} // namespace zv::parts
