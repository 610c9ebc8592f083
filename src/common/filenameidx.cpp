#include "filenameidx.h"

namespace {

// Where the extension starts, or the length of the path when it has none.
size_t extensionStart(const std::string& path)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path.size();
    return dot;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::string getFileNameIdxStr(const char* path)
{
    if (!path)
        return std::string();
    std::string text(path);
    size_t end = extensionStart(text);
    size_t start = end;
    while (start > 0 && isDigit(text[start - 1]))
        --start;
    return text.substr(start, end - start);
}

std::string getFileNameWithoutIdx(const char* path)
{
    if (!path)
        return std::string();
    std::string text(path);
    size_t end = extensionStart(text);
    size_t start = end;
    while (start > 0 && (isDigit(text[start - 1]) || text[start - 1] == '.'))
        --start;
    return text.substr(0, start) + text.substr(end);
}
