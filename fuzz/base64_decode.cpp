// Base64 text from files and settings values is untrusted: decoding must never read or write
// out of bounds, and whatever decodes must survive a round trip. The first two bytes pick the
// block's character limit and the destination size for the file reader; the same text also
// goes through the typed-value parser.
#include "typedvalues.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One scratch file per process, removed again at exit.
struct TempFile {
    std::string path = "/tmp/zv_fuzz_base64_" + std::to_string(getpid());
    ~TempFile() { std::remove(path.c_str()); }
};

const std::string& tempPath()
{
    static const TempFile file;
    return file.path;
}

void decodeText(const std::string& text)
{
    std::string out;
    int rc = base64::decode(text, out);
    if (rc != 0 && rc != -1)
        __builtin_trap();
    // Decoded bytes encode to a text that decodes to the same bytes.
    std::string enc, back;
    base64::encode(out, enc);
    if (enc.size() != base64::getEncodedStreamLength(out.size()) || base64::getDecodedStreamLength(enc) != out.size())
        __builtin_trap();
    if (base64::decode(enc, back) != 0 || back != out)
        __builtin_trap();
}

void decodeFile(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const uint64_t limit = data[0] * 4u;
    const uint64_t destSize = data[1];
    {
        std::ofstream out(tempPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 2), std::streamsize(size - 2));
    }
    std::ifstream in(tempPath(), std::ios::binary);
    // Guard bytes behind the destination catch any write past its size.
    std::vector<uint8_t> dest(destSize + 16, 0xA5);
    int64_t n = base64::decodeFromFile(in, limit, dest.data(), destSize);
    if (n < -1 || n > int64_t(destSize))
        __builtin_trap();
    for (size_t i = destSize; i < dest.size(); ++i)
        if (dest[i] != 0xA5)
            __builtin_trap();
}

void parseTyped(const std::string& text, uint8_t selector)
{
    const _DataType type = _DataType(selector % 14);
    const uint64_t count = (selector >> 4) + 1;
    std::vector<uint64_t> values(count + 2, 0); // 8 bytes an element covers every type
    getDataFromString(type, values.data(), count, text.c_str());
    char buf[64];
    getStringFromData(type == DT_STRING ? DT_CHAR : type, values.data(), count, buf, sizeof buf, selector & 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    decodeText(text);
    decodeFile(data, size);
    if (size > 0)
        parseTyped(std::string(reinterpret_cast<const char*>(data + 1), size - 1), data[0]);
    return 0;
}
