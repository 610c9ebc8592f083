/*
 * Replaces a store's file as a whole and turns values into the texts the stores keep. Both
 * replaceStoreFile overloads open a ReplaceFile, fill it and commit it; a step that fails ends in
 * storeWriteFailed, which builds the error line and picks the result. copyBase64Item undoes
 * base64Text for the getBuffer methods and gives a failure twice, as a code and as text in
 * lastError.
 */
#include "settings/SettingsCommon.h"
#include "cnumbers.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv::stg {

namespace {

// opened picks both the wording and the result, so the two cannot disagree: false gives "Cannot
// open file" with OpenFailed, true gives "Cannot write file" with WriteFailed.
StoreWrite storeWriteFailed(ReplaceFile& file, bool opened, const std::string& path, std::string& lastError)
{
    file.abandon();
    // A write callback can answer false without the file having recorded an error, so the reason
    // needs a fallback text.
    const std::string reason = file.error().empty() ? "write failed" : file.error();
    lastError = (opened ? "Cannot write file " : "Cannot open file ") + path + " (" + reason + ")";
    zvLogMsg(0, "%s", lastError.c_str());
    return opened ? StoreWrite::WriteFailed : StoreWrite::OpenFailed;
}

} // namespace

StoreWrite replaceStoreFile(const std::string& path, const std::function<bool(ReplaceFile&)>& write,
                            std::string& lastError)
{
    ReplaceFile file(path, /*sync*/ true);
    const bool opened = file.open();
    // The chain stops at the first failure, so content whose callback answered false is never
    // committed over the old file.
    if (opened && write(file) && file.commit())
        return StoreWrite::Done;
    return storeWriteFailed(file, opened, path, lastError);
}

StoreWrite replaceStoreFile(const std::string& path, const void* bytes, size_t size, std::string& lastError)
{
    ReplaceFile file(path, /*sync*/ true);
    const bool opened = file.open(false);
    // The same bytes are there already: nothing is written or synced again (also where no
    // new copy could be made).
    if (opened ? file.holds(bytes, size) : sameFileContents(path, bytes, size)) {
        file.abandon();
        return StoreWrite::Done;
    }
    if (opened && file.write(bytes, size) && file.commit())
        return StoreWrite::Done;
    return storeWriteFailed(file, opened, path, lastError);
}


namespace {

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char* format, ...)
{
    const cnum::Scope numbers;
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the argument list it is given, so the second pass needs its own copy,
    // taken before the first pass runs.
    va_list again;
    va_copy(again, args);
    // With no buffer this pass only measures: "%f" of 1.5 gives 8, the length of "1.500000".
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length means a formatting error and yields an empty text.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

} // namespace

std::string intText(int32_t value)
{
    // The longest value, "-2147483648", takes 11 characters and the terminator.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return text;
}

std::string doubleText(double value)
{
    // "%f" of a large double runs to over 300 digits; let the formatter size it.
    return formatText("%f", value);
}

std::string base64Text(const void* data, uint64_t size)
{
    std::string text;
    if (data && size > 0)
        base64::encode(std::string(static_cast<const char*>(data), size), text);
    return text;
}

int32_t copyBase64Item(const std::string& text, const char* section, const char* key, void* data,
                       uint64_t* size, bool sizeBeforeDataCheck, std::string& lastError)
{
    if (text.empty()) {
        lastError = formatText("Item %s/%s not found", nz(section), nz(key));
        return ZV_ERR_METADATA_NOT_FOUND;
    }
    // A null size is refused for every store; a null data is refused here only when
    // sizeBeforeDataCheck is false, and otherwise after the size was reported.
    if (!size || (!sizeBeforeDataCheck && !data)) {
        lastError = "Supplied buffer cannot be NULL.";
        return ZV_ERR_BUFFER_SMALL;
    }
    std::string bytes;
    // A value that stops decoding part-way would otherwise hand out a truncated buffer as
    // if it were whole.
    if (base64::decode(text, bytes) != 0) {
        lastError = formatText("Item %s/%s is not valid Base64", nz(section), nz(key));
        return ZV_ERR_CORRUPT_DATA;
    }
    // The capacity is saved first because *size then takes the needed size, even when the call
    // fails. For "AQID" and a capacity of 2, *size becomes 3 and nothing is copied.
    uint64_t capacity = *size;
    *size = bytes.size();
    if (capacity < bytes.size()) {
        lastError = formatText("Supplied buffer too small (%" PRIu64 " < %" PRIu64 ") for item %s/%s.",
                                capacity, static_cast<uint64_t>(bytes.size()), nz(section), nz(key));
        return ZV_ERR_BUFFER_SMALL;
    }
    if (!data) {
        lastError = "Supplied buffer cannot be NULL.";
        return ZV_ERR_BUFFER_SMALL;
    }
    if (!bytes.empty())
        memcpy(data, bytes.data(), bytes.size());
    return 0;
}

} // namespace zv::stg
