/*
 * Turns metadata items into a readable text file. writeInfoFile opens a replacement file, writes
 * the heading, passes each item in turn to writeBlock and commits only if every step returned 0.
 * The first error ends the loop, and its reason is put into the caller's error string.
 */
#include "infofile.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <new>

#include "replacefile.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace infofile {

int writeBlock(FILE* file, const zv::IMetaData* item)
{
    if (!file)
        return ZV_ERR_WRITE_FILE;
    if (!item)
        return 0;
    const uint8_t type = item->type();
    // Must precede the look-ups in sizeofType and typeNames, which are indexed by this value.
    if (type >= DT_UNKNOWN)
        return 0;
    const uint64_t size = item->size();
    // Taken from the item's full size, so the printed count can exceed what a cut value text
    // shows.
    const uint64_t count = size / sizeofType[type];

    std::unique_ptr<char[]> text(new (std::nothrow) char[kValueTextSize]);
    if (!text)
        return ZV_ERR_NO_MEMORY;
    const void* values = item->data();
    std::unique_ptr<char[]> terminated;
    if (type == DT_STRING && values) {
        // A string item holds its bytes without a guaranteed terminating zero; the printer
        // reads up to one, so hand it a terminated copy that cannot run past the item.
        const size_t n = size < kValueTextSize ? size_t(size) : kValueTextSize - 1;
        // A 5-byte string gets 6 bytes with the zero at index 5; a 20000-byte one is cut to 16383
        // plus the zero.
        terminated.reset(new (std::nothrow) char[n + 1]);
        if (!terminated)
            return ZV_ERR_NO_MEMORY;
        std::memcpy(terminated.get(), values, n);
        terminated[n] = '\0';
        values = terminated.get();
    }
    getStringFromData(_DataType(type), values, count, text.get(), kValueTextSize, true);
    if (text[0] == '\0')
        return 0;
    const int written = std::fprintf(file, "\"%s\" (\"%s\"):\n%s[%u]\n%s\n\n", item->name(), item->desc(),
                                     typeNames[type], unsigned(count), text.get());
    return written < 0 ? ZV_ERR_WRITE_FILE : 0;
}

int writeInfoFile(const char* infoPath, const zv::IMetaData* const* items, size_t count, std::string* error)
{
    const std::string path = infoPath ? infoPath : "";
    // The reason is appended after formatting, so a very long path can be cut without losing it.
    auto fail = [&](int code, const char* format, const std::string& reason) {
        if (error) {
            char text[4096];
            std::snprintf(text, sizeof text, format, path.c_str());
            *error = std::string(text) + " (" + reason + ")";
        }
        return code;
    };
    // Through a temporary beside the file: a failed write leaves the old info file.
    zv::ReplaceFile file(path);
    if (!infoPath || !file.open())
        return fail(ZV_ERR_OPEN_FILE, "Cannot save data to info file %s", infoPath ? file.error() : std::string("no file name"));
    int rc = std::fputs("[FileInfo]\n", file.file()) < 0 ? ZV_ERR_WRITE_FILE : 0;
    // A null items array acts as a list of null items, leaving just the heading.
    for (size_t i = 0; rc == 0 && i < count; ++i)
        rc = writeBlock(file.file(), items ? items[i] : nullptr);
    if (rc == 0 && !file.commit())
        rc = ZV_ERR_WRITE_FILE;
    if (rc) {
        // Read before abandon(), whose own work could change errno; EIO stands in when errno is 0.
        const std::string reason = file.error().empty() ? std::strerror(errno ? errno : EIO) : file.error();
        file.abandon();
        // An out-of-memory result from writeBlock also reaches the caller as ZV_ERR_WRITE_FILE.
        return fail(ZV_ERR_WRITE_FILE, "Cannot save to info file %s", reason);
    }
    return 0;
}

} // namespace infofile
