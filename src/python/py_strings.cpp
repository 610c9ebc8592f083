/*
 * Trims and joins separated texts, converts between UTF-8 and wide text, and keeps path texts on
 * "/" separators. The wide, string and C-string forms of add hand over to one another in that
 * order, so the text is normalised in a single place before it is appended. Both conversions share
 * one escape range for undecodable bytes, and the order of their range tests keeps a byte path
 * intact through wide text and back.
 */
#include "py_strings.h"

#include <algorithm>

StdString& StdString::lstrip(const std::string& characters)
{
    size_t first = m_text.find_first_not_of(characters);
    // An empty set finds position 0, so nothing is erased; npos means that no character would
    // remain.
    if (first != std::string::npos)
        m_text.erase(0, first);
    return *this;
}

StdString& StdString::rstrip(const std::string& characters)
{
    size_t last = m_text.find_last_not_of(characters);
    // With an empty set the last character is found and erase starts at size(), which is allowed
    // and removes nothing.
    if (last != std::string::npos)
        m_text.erase(last + 1);
    return *this;
}

StdString& StdString::assign(const std::string& text)
{
    m_text = text;
    return *this;
}

StdStringStream::StdStringStream(const std::string& firstText, const char* separator)
    : m_separator(separator)
{
    // The cast bypasses this class's own operator<<, which would add the separator itself and
    // double it with the write below.
    static_cast<std::ostream&>(*this) << firstText;
    if (m_separator)
        static_cast<std::ostream&>(*this) << m_separator;
}

StdString StdStringStream::str() const
{
    // The base class is named because a plain str() would call this method again without end.
    StdString text(std::stringstream::str());
    if (m_separator)
        text.lstrip(m_separator).rstrip(m_separator);
    return text;
}

std::string normalize_path_separator(const char* text)
{
    std::string result(text ? text : "");
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

namespace {

// Wide characters that carry one byte that was not UTF-8 (the same escape Python uses for
// undecodable file names).
constexpr wchar_t escapeFirst = 0xDC80;
constexpr wchar_t escapeLast = 0xDCFF;

// Does not check cp: the caller replaces surrogates and values above U+10FFFF first. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at text[i] and its code point; 0 when the byte
// does not start one (overlong forms, surrogates and values above U+10FFFF included).
size_t decodeUtf8(const std::string& text, size_t i, uint32_t& cp)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    size_t len;
    // Smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is refused
    // as overlong.
    uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Tested before any continuation byte is read, so a sequence cut off by the end of the text is
    // refused.
    if (i + len > text.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refusing surrogates keeps the escape unambiguous: ED B2 80 would decode to U+DC80, which
    // wideToUtf8 writes back as the single byte 80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

std::string wideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const uint32_t cp = static_cast<uint32_t>(wc);
        // Must come before the surrogate test, whose range includes the escapes; otherwise U+DCE9
        // would become U+FFFD instead of the byte E9.
        if (wc >= escapeFirst && wc <= escapeLast)
            out += char(cp - 0xDC00);
        else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            appendUtf8(out, 0xFFFD);
        else
            appendUtf8(out, cp);
    }
    return out;
}

std::wstring utf8ToWide(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = decodeUtf8(text, i, cp);
        if (len == 0) {
            // Bytes below 0x80 always decode, so the result stays within U+DC80 to U+DCFF. Only
            // one byte is consumed: FF 41 gives U+DCFF and then "A".
            out += wchar_t(0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out += wchar_t(cp);
            i += len;
        }
    }
    return out;
}

StdPath& StdPath::add(const char* text)
{
    // A null or empty text still appends an empty element, which turns "a" into "a/".
    std::filesystem::path::operator/=(normalize_path_separator(text));
    return *this;
}

StdPath& StdPath::add(const std::string& text)
{
    return add(text.c_str());
}

StdPath& StdPath::add(const std::wstring& text)
{
    return add(wideToUtf8(text));
}

StdPath& StdPath::add(const std::filesystem::path& other)
{
    // Appended as it is: backslashes in the other path stay until updatePath or an assignment
    // rewrites them.
    std::filesystem::path::operator/=(other);
    return *this;
}

StdPath StdPath::currentPath()
{
    StdPath result(std::filesystem::current_path());
    result.updatePath();
    return result;
}

StdPath StdPath::abs() const
{
    StdPath result(std::filesystem::absolute(*this));
    result.updatePath();
    return result;
}

void StdPath::updatePath()
{
    // The normalised text is a separate copy, so the path is not assigned from its own storage.
    std::filesystem::path::operator=(normalize_path_separator(native().c_str()));
}

StdPath& StdPath::operator=(const StdPath& other)
{
    // Copy construction, unlike this assignment, keeps the other path's text unchanged.
    if (this != &other)
        std::filesystem::path::operator=(normalize_path_separator(other.native().c_str()));
    return *this;
}

std::string StdPath::dirName() const
{
    return parent_path().string();
}

bool StdPath::createDirIfNoExists() const
{
    const std::string dir = dirName();
    // A bare file name lives in the current directory, which exists.
    if (dir.empty())
        return true;
    const std::filesystem::file_status st = std::filesystem::status(dir);
    if (st.type() != std::filesystem::file_type::none && st.type() != std::filesystem::file_type::not_found)
        return true;
    // For "a/b/c.txt" this makes "a/b"; when "a" is missing as well, it throws.
    return std::filesystem::create_directory(dir);
}

std::wstring StdPath::wstring() const
{
    return utf8ToWide(native());
}
