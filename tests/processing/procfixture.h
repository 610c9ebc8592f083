// Helpers of the processing-library tests: a private scratch folder and whole-file reads and
// writes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace proctest {

// Owns one uniquely named folder for its lifetime; files made in it go with it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv_proc_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern then holds the real name; on
        // failure the path stays empty.
        dir = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir()
    {
        // With an error code remove_all reports failures without throwing, which a destructor must
        // not do.
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return dir + "/" + name; }
    const std::string& path() const { return dir; }

private:
    std::string dir;
};

// A file that cannot be opened reads as "", just like an empty one.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    const std::string text = readText(path);
    // Each char converts modulo 256, so -1 becomes 255.
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace proctest
