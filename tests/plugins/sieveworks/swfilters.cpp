/*
 * Writes and reads whole files in binary mode, so the bytes on disk are exactly those given, on
 * platforms that translate line ends too.
 */
#include "swfilters.h"

#include <fstream>
#include <sstream>

namespace swtest {

void writeDoubles(const std::string& path, const std::vector<double>& values, size_t extraBytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
    // Four values and 3 extra bytes give 35 bytes, a length no whole number of doubles has.
    for (size_t i = 0; i < extraBytes; ++i)
        out.put('\x7f');
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace swtest
