/*
 * Builds output file names by string work alone: no folder is made and no file is looked up. The
 * builders split a path at the dot extensionDot finds and put their text in front of it, so the
 * extension stays last. A series name is made in two passes, the series index first and the frame
 * index on that result. There is no shared state, so calls may come in any order.
 */
#include "outputnames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zv {

namespace {

constexpr size_t MAX_NAME = 4095;

std::string padded(uint32_t value, uint32_t digits)
{
    // digits is a minimum width: 7 with 3 digits gives "007", 1234 with 3 stays "1234". The cap of
    // 20 keeps the text within the buffer whatever width is asked for.
    char number[32];
    snprintf(number, sizeof(number), "%0*u", static_cast<int>(std::min<uint32_t>(digits, 20)), value);
    return number;
}

} // namespace

size_t extensionDot(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return dot;
    const size_t slash = path.rfind('/');
    // A dot in a folder's name is no extension: "run.d/frame" has none.
    if (slash != std::string::npos && slash > dot)
        return std::string::npos;
    return dot;
}

uint32_t decimalDigits(uint32_t n)
{
    // log10 of 0 is minus infinity, which has no integer value.
    if (n == 0)
        return 1;
    return static_cast<uint32_t>(std::floor(std::log10(static_cast<float>(n)))) + 1;
}

std::string getFileNameIdx(const std::string& path, uint32_t index, uint32_t digits, const char* prefix,
                           const char* suffix)
{
    const size_t dot = extensionDot(path);
    const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    std::string result = stem + (prefix ? prefix : "") + padded(index, digits) + (suffix ? suffix : "") + extension;
    // A name cut short would write somewhere the caller never asked for.
    if (result.size() > MAX_NAME)
        return std::string();
    return result;
}

// With "/data/run.zbf", series 3 of 2 digits and frame 7 of 3, the result is
// "/data/03/run_007.zbf" in directory form, otherwise "/data/run_r03_007.zbf".
std::string getRepeatAcqIndexFileName(const std::string& fileName, uint32_t repeatIndex, uint32_t repeatDigits,
                                      bool inDirectory, uint32_t frameIndex, uint32_t frameDigits,
                                      uint32_t frameCount)
{
    std::string name = fileName;
    if (repeatDigits > 0) {
        if (inDirectory) {
            const size_t slash = fileName.rfind('/');
            const std::string dir = slash == std::string::npos ? std::string() : fileName.substr(0, slash);
            const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
            name = dir + (dir.empty() ? "" : "/") + padded(repeatIndex, repeatDigits) + "/" + base;
            if (name.size() > MAX_NAME)
                return std::string();
        } else {
            name = getFileNameIdx(fileName, repeatIndex, repeatDigits, "_r", nullptr);
        }
    }
    // An empty name means the first pass was too long; indexing it would turn that refusal into a
    // plausible "_007".
    if (!name.empty() && frameDigits != 0 && frameCount >= 2)
        name = getFileNameIdx(name, frameIndex, frameDigits, "_", nullptr);
    return name;
}

std::string safeFileNamePart(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        if (c == '/' || c == '\\')
            c = '_';
    // Separators are gone by now, so "../a" arrives as ".._a" and leaves as "___a". The length
    // never changes.
    for (size_t at = result.find(".."); at != std::string::npos; at = result.find("..", at))
        result.replace(at, 2, "__");
    return result;
}

std::string getFileNameWithSuffix(const char* path, const char* suffix)
{
    const std::string text = path ? path : "";
    // Only the suffix is cleaned; the caller's path keeps its folders.
    const std::string safe = safeFileNamePart(suffix ? suffix : "");
    const size_t dot = extensionDot(text);
    std::string result = dot == std::string::npos ? text + safe : text.substr(0, dot) + safe + text.substr(dot);
    if (result.size() > MAX_NAME)
        result.resize(MAX_NAME);
    return result;
}

} // namespace zv
