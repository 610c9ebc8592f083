// Text and path values of the Python binding framework: joined message texts, a separated
// string stream, and file-system paths that always use "/" as separator. Plain values with
// no shared state; one object is used by one thread at a time.
#pragma once

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>

// How one value is written into a joined text (StdString::join, StdStringStream): bool as
// "true"/"false", a null text as nothing, anything else through its operator<<. Further
// kinds (levels, captured errors, object holders, Qt strings) give an operator<< in their
// own namespace; it is found through the value's type when the join is instantiated.
inline void writeJoinValue(std::ostream& out, bool value)
{
    out << (value ? "true" : "false");
}

inline void writeJoinValue(std::ostream& out, const char* value)
{
    if (value)
        out << value;
}

inline void writeJoinValue(std::ostream& out, char* value)
{
    writeJoinValue(out, static_cast<const char*>(value));
}

template <typename T>
void writeJoinValue(std::ostream& out, const T& value)
{
    out << value;
}

class StdString
{
public:
    StdString() = default;
    StdString(std::string text) : m_text(std::move(text)) {}
    StdString(const char* text) : m_text(text ? text : "") {}

    // Every value followed by the separator, then the separator's characters stripped
    // from both ends ("a 5" for (" ", "a", 5)).
    template <typename... Args>
    static StdString join(const std::string& separator, const Args&... values)
    {
        std::ostringstream out;
        ((writeJoinValue(out, values), out << separator), ...);
        StdString result(out.str());
        result.lstrip(separator).rstrip(separator);
        return result;
    }

    // Drop leading (trailing) characters that are in the set. A text made only of such
    // characters, or an empty set, leaves the text unchanged.
    StdString& lstrip(const std::string& characters);
    StdString& rstrip(const std::string& characters);

    StdString& assign(const std::string& text);

    const std::string& str() const { return m_text; }
    const char* c_str() const { return m_text.c_str(); }
    operator const std::string&() const { return m_text; }
    bool operator==(const StdString& other) const = default;

private:
    std::string m_text;
};

inline std::ostream& operator<<(std::ostream& out, const StdString& text)
{
    return out << text.str();
}

// A string stream that writes the separator after the first text and after every value;
// str() strips the separator's characters from both ends again.
class StdStringStream : public std::stringstream
{
public:
    StdStringStream(const std::string& firstText = std::string(), const char* separator = nullptr);

    template <typename T>
    StdStringStream& operator<<(const T& value)
    {
        writeJoinValue(static_cast<std::ostream&>(*this), value);
        if (m_separator)
            static_cast<std::ostream&>(*this) << m_separator;
        return *this;
    }

    StdString str() const;

private:
    const char* m_separator; // not owned
};

// Copy of the text with every backslash replaced by "/".
std::string normalize_path_separator(const char* text);

// A file-system path whose text uses "/" separators. Wide texts convert as UTF-8 both ways;
// bytes that are not UTF-8 travel as the wide characters U+DC80..U+DCFF, so any path
// survives a round trip.
class StdPath : public std::filesystem::path
{
public:
    StdPath() = default;
    StdPath(const char* text) : std::filesystem::path(text ? text : "") {}
    StdPath(const std::string& text) : std::filesystem::path(text) {}
    StdPath(const std::filesystem::path& other) : std::filesystem::path(other) {}
    StdPath(const StdPath& other) = default;
    virtual ~StdPath() = default;

    // Append one element; a separator is inserted as needed and an absolute argument
    // replaces the path. The text forms are normalised to "/" first.
    virtual StdPath& add(const char* text);
    virtual StdPath& add(const std::string& text);
    virtual StdPath& add(const std::wstring& text);
    virtual StdPath& add(const std::filesystem::path& other);

    // The process's current working directory.
    static StdPath currentPath();
    // std::filesystem::absolute of the path.
    StdPath abs() const;
    // Rewrites the text with "/" separators.
    void updatePath();
    // Takes the other path's text with every backslash turned into "/".
    StdPath& operator=(const StdPath& other);

    // The parent path's text.
    std::string dirName() const;
    // True when something exists at dirName() (a plain file too) or the directory was
    // created now; one level only. An empty dirName() is the current directory. File-system
    // errors are thrown as std::filesystem::filesystem_error.
    bool createDirIfNoExists() const;
    // The text decoded from UTF-8.
    std::wstring wstring() const;
};

// UTF-8 <-> wide conversions behind StdPath; exposed for the tests.
std::string wideToUtf8(const std::wstring& text);
std::wstring utf8ToWide(const std::string& text);
