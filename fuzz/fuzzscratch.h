// The private folder of a fuzz target's process, for the inputs that must come from a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace fuzzscratch {

// $TMPDIR/zv_fuzz_<tag>.XXXXXX (/tmp without TMPDIR), made on first use (later tags are
// ignored) and removed at exit; a run that ends in a crash leaves it in the folder its caller
// gave.
// The name is never destroyed, so that the exit handler can still use it after static
// objects are gone.
inline const std::string& dir(const char* tag)
{
    static const std::string* made = [tag] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv_fuzz_" + tag + ".XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*made, ec);
        });
        return new std::string(name.data());
    }();
    return *made;
}

// Writes the bytes as the whole file; any failure stops the run.
inline void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || (size && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        std::abort();
}

} // namespace fuzzscratch
