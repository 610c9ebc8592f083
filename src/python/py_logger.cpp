/*
 * Keeps a process-wide table of named loggers and sends each message to the console, to a file
 * log, or to both. Requests for a logger end in one lookup under the registry mutex, which creates
 * the logger on first use and lets it start from its parent's settings. Messages, exception
 * reports and finished streams are filtered by level in _log, prefixed there with the chain of
 * logger names, then written. A file log can be shared between a parent and its children, so
 * closing or retuning it concerns the whole family.
 */
#include "py_logger.h"

#include "threads.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace Py {

namespace Log {

const std::unordered_map<int, const char*> _LEVEL_TO_COLOR = {
    {NOTSET, "\33[30m"}, {TRACE, "\33[97m"}, {DEBUG, "\33[32m"}, {INFO, "\33[34m"},
    {WARN, "\33[33m"},   {ERROR, "\33[31m"}, {CRIT, "\33[91m"},  {ALERT, "\33[91m"},
};

const std::unordered_map<std::string, Level> _STRING_TO_LEVEL = {
    {"", NOTSET},  {"alert", ALERT}, {"critical", CRIT}, {"crit", CRIT}, {"error", ERROR}, {"err", ERROR},
    {"warning", WARN}, {"warn", WARN}, {"info", INFO}, {"dbg", DEBUG}, {"debug", DEBUG}, {"trace", TRACE},
};

const char* levelName(int level)
{
    switch (level) {
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARN: return "WARN";
    case ERROR: return "ERROR";
    case CRIT: return "CRIT";
    case ALERT: return "ALERT";
    default: return "NOTSET";
    }
}

// A level without a colour of its own gets the reset sequence, so the text appended after it stays
// valid.
const char* levelColor(int level)
{
    auto it = _LEVEL_TO_COLOR.find(level);
    return it == _LEVEL_TO_COLOR.end() ? RESET_COLOR : it->second;
}

// Case does not matter: "Err" becomes "err" and gives ERROR. An unknown name gives NOTSET, just as
// the empty string does, so a caller cannot tell a typo from no level.
Level levelFromString(const std::string& name)
{
    std::string lower(name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = _STRING_TO_LEVEL.find(lower);
    return it == _STRING_TO_LEVEL.end() ? NOTSET : it->second;
}

} // namespace Log

namespace {

// The registry outlives every static object that may still ask for a logger or remove
// one while the process ends, so it is made once and never destroyed.
struct Registry
{
    std::unordered_map<std::string, std::shared_ptr<Logger>> loggers;
    std::mutex mutex;
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// File levels of the file log: 0 "FATAL", 1 "ERR", 2 "MSG", 3 "DBG".
int fileThresholdFor(int level)
{
    // Tested from the highest level down, so the first match wins: ERROR gives LL_ERR, DEBUG up to
    // just below ERROR gives LL_DBG, and what lies below DEBUG gives LL_MSG.
    if (level >= Log::CRIT)
        return LL_FATAL;
    if (level >= Log::ERROR)
        return LL_ERR;
    if (level >= Log::DEBUG)
        return LL_DBG;
    return LL_MSG;
}

} // namespace

// Takes no lock itself; hold _m_mutex() for as long as the returned map or an iterator into it is
// used.
std::unordered_map<std::string, std::shared_ptr<Logger>>& Logger::_m_loggers()
{
    return registry().loggers;
}

std::mutex& Logger::_m_mutex()
{
    return registry().mutex;
}

// With a parent, its settings are copied once here, NOTSET means "take the parent's level", and
// the noTime argument is ignored. Without one, the console starts switched off.
Logger::Logger(const std::string& name, int level, std::shared_ptr<Logger> parent, bool noTime)
    : m_parent(std::move(parent)), m_name(name)
{
    if (m_parent)
        m_fileLog = m_parent->m_fileLog;
    m_path = StdPath::currentPath();
    m_path.add(normalize_path_separator("logs")).add(fmt::format("{}.log", m_name));
    if (m_parent) {
        m_level = level == Log::NOTSET ? m_parent->m_level : level;
        m_console = m_parent->m_console;
        m_consoleLevel = m_parent->m_consoleLevel;
        m_noTime = m_parent->m_noTime;
    } else {
        m_level = level;
        m_console = false;
        m_consoleLevel = level;
        m_noTime = noTime;
    }
    setLevel(static_cast<Log::Level>(m_level), true);
}

Logger::~Logger()
{
    if (m_fileLog && m_fileLog.use_count() == 1)
        m_fileLog.reset();
}

std::shared_ptr<Logger> Logger::getLogger(const std::string& name, Log::Level level, const char* parentName)
{
    std::shared_ptr<Logger> parent;
    // The parent is resolved, and created if missing, before the second lookup, since each lookup
    // takes the non-recursive mutex for itself. A null or empty name means no parent.
    if (parentName && *parentName)
        parent = _getLogger(parentName, Log::NOTSET, nullptr);
    return _getLogger(name, level, parent);
}

std::shared_ptr<Logger> Logger::_getLogger(std::string name, int level, std::shared_ptr<Logger> parent)
{
    if (name.empty())
        name = "python";
    std::lock_guard<std::mutex> lock(_m_mutex());
    auto& loggers = _m_loggers();
    auto it = loggers.find(name);
    // Level and parent count only when the name is new; an existing logger comes back unchanged.
    // The constructor runs with the mutex held, so nothing it reaches may ask for a logger.
    if (it == loggers.end())
        it = loggers.emplace(name, std::make_shared<Logger>(name, level, std::move(parent), false)).first;
    return it->second;
}

void Logger::_removeLogger(const std::shared_ptr<Logger>& logger)
{
    if (!logger)
        return;
    std::lock_guard<std::mutex> lock(_m_mutex());
    auto& loggers = _m_loggers();
    auto it = loggers.find(logger->m_name);
    // The pointer is compared too, so a stale handle cannot remove a newer logger registered under
    // the same name.
    if (it != loggers.end() && it->second == logger)
        loggers.erase(it);
}

void Logger::_closeAll()
{
    std::lock_guard<std::mutex> lock(_m_mutex());
    // The loggers stay registered and usable; without a file log, _log simply skips the file. The
    // log object itself goes away when its last holder lets go.
    for (auto& entry : _m_loggers())
        entry.second->m_fileLog.reset();
}

void Logger::applyFileThreshold(int level)
{
    // Needs m_fileLog to be set. The new threshold affects every logger sharing that file log.
    SyncHold hold(m_fileLog->sync);
    m_fileLog->logLevel = fileThresholdFor(level);
}

void Logger::reportFormatError(const char* what)
{
    std::cerr << "Format error: " << what << std::endl;
}

void Logger::_log(int level, std::string text)
{
    // Stored before the level checks, so the last error is kept even when neither output accepts
    // the message.
    if (level >= Log::ERROR)
        m_lastError = text;
    // The two outputs have separate thresholds: with m_consoleLevel ERROR and m_level DEBUG, a
    // DEBUG message can reach the file but not the console.
    const bool toConsole = m_console && level >= m_consoleLevel;
    const bool toFile = m_fileLog && level >= m_level;
    if (!toConsole && !toFile)
        return;
    const std::string message = " " + _getLoggerItent() + text;
    if (toConsole) {
        std::string line;
        if (!m_noTime)
            line = "(" + getLastTime() + ") ";
        line += Log::levelColor(level);
        line += Log::levelName(level);
        line += Log::RESET_COLOR;
        line += message;
        std::cout << line << std::endl;
    }
    if (toFile) {
        LogLevel fileLevel;
        std::string fileText;
        // Levels below ERROR all go out as LL_MSG, so their name is put into the text: INFO "hi"
        // from logger "python" becomes "[INFO]  [python] hi".
        if (level < Log::ERROR) {
            fileLevel = LL_MSG;
            fileText = fmt::format("[{}] {}", Log::levelName(level), message);
        } else {
            fileLevel = level < Log::CRIT ? LL_ERR : LL_FATAL;
            fileText = message;
        }
        if (m_noTime) {
            // The file log writes no-time text as it is; the line end keeps one message a line.
            m_fileLog->logNoTime(fileLevel, fileText + "\n");
        } else {
            m_fileLog->log(0, fileLevel, fileText);
        }
    }
}

void Logger::exception(const std::string& title, const std::string& message, bool withStack,
                       Py::source_location location)
{
    std::string text = title + " " + message + "\n" +
                       fmt::format("File: {}:{}:{} - {}", location.file_name(), location.line(), location.column(),
                                   location.function_name());
    if (withStack)
        text += "\n" + getStackTrace(true);
    log(Log::CRIT, text);
}

void Logger::exception(const std::string& title, const std::exception& error, bool withStack,
                       Py::source_location location)
{
    // Hands the caller's location on, so the report names that place and not this function.
    exception(title, std::string(error.what()), withStack, location);
}

std::string Logger::getLastTime()
{
    timeval now;
    gettimeofday(&now, nullptr);
    time_t secs = now.tv_sec;
    tm parts;
    localtime_r(&secs, &parts);
    char buf[64];
    strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &parts);
    // Microseconds are cut, not rounded, to three padded digits: 45678 gives ".045".
    return fmt::format("{}.{:03d}", buf, static_cast<int>(now.tv_usec / 1000));
}

std::string Logger::_getLoggerItent() const
{
    // Recurses to the root first, so the outermost name leads: "gui" under "python" gives
    // "[python] [gui] ".
    std::string tag = m_parent ? m_parent->_getLoggerItent() : std::string();
    return tag + "[" + m_name + "] ";
}

Logger::Stream::Stream(Logger* logger, Log::Level level, bool flag, const std::string& text)
    : StdStringStream(text, nullptr), m_logger(logger), m_level(level)
{
    (void)flag;
}

// The collected text is emitted once, when the stream dies; the raw logger pointer must therefore
// still be valid then. With a null logger it goes to standard output, unfiltered.
Logger::Stream::~Stream()
{
    const std::string text = str().str();
    if (m_logger)
        m_logger->log(m_level, text);
    else
        std::cout << text << std::endl;
}

// Defined last so that the level tables above are initialised before it. The registry holds a
// second reference, so this logger survives the destruction of this pointer at exit.
std::shared_ptr<Logger> logger = Logger::getLogger("python", Log::NOTSET, nullptr);

} // namespace Py
