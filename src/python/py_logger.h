// Named loggers of the Python binding framework: coloured console lines on standard output
// and an optional log file written through FileLog. Every piece of code that asks for the
// same name gets the same logger. Logging never touches the Python interpreter (only the
// text of an object-holder argument asks Python for it), so it needs no GIL.
#pragma once

#include "py_strings.h"

#include "filelog.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include "py_source_location.h"
#include <string>
#include <type_traits>
#include <unordered_map>

namespace Py {

namespace Log {

enum Level : int
{
    NOTSET = 0,
    TRACE = 5,
    DEBUG = 10,
    INFO = 20,
    WARN = 30,
    ERROR = 40,
    CRIT = 50,
    ALERT = 60,
};

// Console escape sequence per level; a value that is not a key takes the reset sequence.
extern const std::unordered_map<int, const char*> _LEVEL_TO_COLOR;
// Lower-case level names ("err", "warning", ...) to levels; "" is NOTSET.
extern const std::unordered_map<std::string, Level> _STRING_TO_LEVEL;

constexpr const char* RESET_COLOR = "\33[0m";

// The printed name of a level value; any value that is not a level prints as "NOTSET".
const char* levelName(int level);
// The console colour of a level value.
const char* levelColor(int level);
// A level name in any letter case ("Debug", "WARN"); an unknown name gives NOTSET.
Level levelFromString(const std::string& name);

inline std::ostream& operator<<(std::ostream& out, Level level)
{
    return out << levelName(level);
}

} // namespace Log

class Logger
{
public:
    // Use getLogger: a logger made directly is not in the registry.
    Logger(const std::string& name, int level, std::shared_ptr<Logger> parent, bool noTime);
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The registered logger of that name ("python" for an empty one), made on first use
    // with the level under the named parent (itself made with level 0 when missing). A
    // logger that exists is returned unchanged. Never null. Any thread.
    static std::shared_ptr<Logger> getLogger(const std::string& name, Log::Level level = Log::NOTSET,
                                             const char* parentName = nullptr);
    static std::shared_ptr<Logger> _getLogger(std::string name, int level, std::shared_ptr<Logger> parent);

    // Takes the logger out of the registry when the registered one is this object (the
    // owner of a type or module definition lets its logger go at unload).
    static void _removeLogger(const std::shared_ptr<Logger>& logger);

    // Builds the message and emits it. With two or more arguments and a first text that
    // holds "{}", the rest is formatted into it; otherwise all arguments are joined with
    // blanks. A format that does not fit its arguments is reported on standard error and
    // the joined text is logged instead.
    template <typename L, typename... Args>
    void log(L level, const Args&... args)
    {
        static_assert(sizeof...(Args) > 0, "log needs a message");
        _log(static_cast<int>(level), buildText(args...));
    }

    // Emits one finished message at the level: console and/or file, as their thresholds let.
    void _log(int level, std::string text);

    // Reports an exception at CRIT: title, message, the source location and, when asked,
    // the calling thread's stack.
    void exception(const std::string& title, const std::string& message, bool withStack,
                   Py::source_location location = Py::source_location::current());
    void exception(const std::string& title, const std::exception& error, bool withStack,
                   Py::source_location location = Py::source_location::current());

    // Configures the output. A null file writes no file; an empty one writes to the
    // default path ("logs" in the current directory, "<name>.log"); a text is the path.
    // The level change is reported as a number for int and as its name for Log::Level.
    template <typename L>
    void initLogger(const char* file, L level, bool console, bool noTime, bool rotateFile, bool createFile);
    // The same with the path; an empty path keeps the logger's own and writes no file.
    // File output opens a FileLog on the path (shared with the parent when the parent logs
    // to the same path), creating the path's folder (one level) when missing.
    template <typename L>
    void initLogger(StdPath path, L level, bool console, bool noTime, bool fileWanted, bool rotateFile,
                    bool createFile);

    // Sets the level and the console level; with toFile the file log's own threshold
    // follows. A change is logged at DEBUG.
    template <typename L>
    void setLevel(L level, bool toFile);

    const std::string& name() const { return m_name; }
    const StdPath& path() const { return m_path; }
    int level() const { return m_level; }
    bool console() const { return m_console; }
    void setConsole(bool on) { m_console = on; }
    int consoleLevel() const { return m_consoleLevel; }
    void setConsoleLevel(int level) { m_consoleLevel = level; }
    bool noTime() const { return m_noTime; }
    void setNoTime(bool on) { m_noTime = on; }
    const std::string& lastError() const { return m_lastError; }
    void setLastError(const std::string& text) { m_lastError = text; }
    const std::shared_ptr<Logger>& parent() const { return m_parent; }
    const std::shared_ptr<FileLog>& fileLog() const { return m_fileLog; }
    // Lets go of the file log; the file closes when its last owner lets go.
    void releaseFileLog() { m_fileLog.reset(); }

    // Local time "dd/mm/yyyy hh:mm:ss.mmm" of the console lines.
    static std::string getLastTime();
    // "[parent] [name] " down from the top logger.
    std::string _getLoggerItent() const;

    // Exit hook: every registered logger lets go of its file log. Harmless twice.
    static void _closeAll();

    static std::unordered_map<std::string, std::shared_ptr<Logger>>& _m_loggers();
    static std::mutex& _m_mutex();

    template <typename... Args>
    static std::string format_args(const std::string& format, const Args&... args)
    {
        return fmt::format(fmt::runtime(format), args...);
    }

    // A string stream bound to a logger: its text is logged as one message when the stream
    // ends (to standard output without a logger).
    class Stream;

private:
    template <typename First, typename... Rest>
    static std::string buildText(const First& first, const Rest&... rest)
    {
        if constexpr (sizeof...(Rest) > 0 && (fmt::is_formattable<Rest>::value && ...)) {
            if (hasTextPlaceholder(first)) {
                try {
                    return fmt::format(fmt::runtime(formatText(first)), rest...);
                } catch (const fmt::format_error& e) {
                    reportFormatError(e.what());
                }
            }
        }
        return StdString::join(" ", first, rest...).str();
    }

    template <typename T>
    static bool hasTextPlaceholder(const T& value)
    {
        if constexpr (std::is_convertible_v<const T&, const char*>) {
            const char* text = value;
            return text && std::string_view(text).find("{}") != std::string_view::npos;
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string_view(value).find("{}") != std::string_view::npos;
        } else if constexpr (std::is_same_v<T, StdString>) {
            return value.str().find("{}") != std::string::npos;
        } else {
            return false;
        }
    }

    template <typename T>
    static std::string_view formatText(const T& value)
    {
        if constexpr (std::is_same_v<T, StdString>)
            return value.str();
        else
            return std::string_view(value);
    }

    static void reportFormatError(const char* what);
    void applyFileThreshold(int level);

    std::shared_ptr<FileLog> m_fileLog;
    std::shared_ptr<Logger> m_parent;
    std::string m_name;
    StdPath m_path;
    int m_level = Log::NOTSET;
    bool m_console = false;
    int m_consoleLevel = Log::NOTSET;
    bool m_noTime = false;
    std::string m_lastError;
};

class Logger::Stream : public StdStringStream
{
public:
    // `flag` is kept for the callers that pass it; it does not change the text.
    Stream(Logger* logger, Log::Level level, bool flag, const std::string& text = std::string());
    ~Stream() override;

private:
    Logger* m_logger;
    Log::Level m_level;
};

// The framework's default logger "python" (level 0, no console, no file).
extern std::shared_ptr<Logger> logger;

// Closes the loggers' files at the end of the program, or of the library holding this code
// when a plug-in is unloaded. A static object's destructor is tied to the library it belongs
// to; a function given to std::atexit is not always (ThreadSanitizer's runtime keeps it for the
// process exit, when an unloaded plug-in's code is gone). One in every source unit that
// includes this header; closing more than once is harmless.
struct CloseLoggersAtExit {
    ~CloseLoggersAtExit() { Logger::_closeAll(); }
};
static const CloseLoggersAtExit closeLoggersAtExit{};

template <typename L>
void Logger::setLevel(L level, bool toFile)
{
    const int previousLevel = m_level;
    const int previousConsole = m_consoleLevel;
    m_level = m_consoleLevel = static_cast<int>(level);
    if (m_fileLog && toFile)
        applyFileThreshold(m_level);
    if (m_level != previousLevel || m_consoleLevel != previousConsole)
        log(Log::DEBUG, toFile ? "Changed log level to:" : "Changed console log level to:", level);
}

template <typename L>
void Logger::initLogger(const char* file, L level, bool console, bool noTime, bool rotateFile, bool createFile)
{
    StdPath path;
    if (file && *file) {
        path = StdPath(normalize_path_separator(file));
    } else {
        path = StdPath::currentPath();
        path.add(normalize_path_separator("logs")).add(fmt::format("{}.log", m_name));
    }
    initLogger(path, level, console, noTime, file != nullptr, rotateFile, createFile);
}

template <typename L>
void Logger::initLogger(StdPath path, L level, bool console, bool noTime, bool fileWanted, bool rotateFile,
                        bool createFile)
{
    // The no-time flag changes only through setNoTime.
    (void)noTime;
    if (path.empty())
        fileWanted = false;
    if (fileWanted) {
        path.createDirIfNoExists();
    } else {
        rotateFile = false;
        createFile = false;
    }
    if (!path.empty())
        m_path = path;
    const bool consoleChanged = console != m_console;
    m_console = console;
    // The file log's threshold follows the level whenever a file is wanted, so a file
    // opened with the console off still gets every line the level lets through.
    setLevel(level, fileWanted);
    // Reported once the new level holds: a logger set up at WARN printed this DEBUG line
    // to standard output under the level it had before.
    if (consoleChanged)
        log(Log::DEBUG, "Changed console to", console);
    if (!fileWanted) {
        m_fileLog.reset();
        return;
    }
    if (!m_parent || std::filesystem::path(m_parent->m_path) != std::filesystem::path(m_path)) {
        m_fileLog = std::make_shared<FileLog>(m_path.string(), true, false, rotateFile, createFile);
        setLevel(level, true);
    } else if (m_parent->m_fileLog) {
        m_fileLog = m_parent->m_fileLog;
    }
}

} // namespace Py

template <>
struct fmt::formatter<Py::Log::Level> : fmt::formatter<fmt::string_view>
{
    template <typename Ctx>
    auto format(Py::Log::Level level, Ctx& ctx) const
    {
        return fmt::formatter<fmt::string_view>::format(Py::Log::levelName(level), ctx);
    }
};

template <>
struct fmt::formatter<StdString> : fmt::formatter<fmt::string_view>
{
    template <typename Ctx>
    auto format(const StdString& text, Ctx& ctx) const
    {
        return fmt::formatter<fmt::string_view>::format(text.str(), ctx);
    }
};

template <typename T>
struct StringConvertor;

template <>
struct StringConvertor<Py::Log::Level>
{
    static std::string to_str(Py::Log::Level level) { return Py::Log::levelName(level); }
};
