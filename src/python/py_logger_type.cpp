/*
 * Gives Python scripts a handle on a logger: each method parses its arguments, acts on the logger
 * and returns a new reference, and failures leave as C++ exceptions. Every method goes through
 * loggerOf first, which throws when the object holds no logger. The object also keeps two levels
 * of its own; setDebug(False) starts from the first, so init and setLevel store it. The type is
 * built during static initialisation, and initLogger then hands out objects that each hold a share
 * of their logger.
 */
#include "py_logger_type.h"

#include <new>

namespace Py {

namespace {

Logger& loggerOf(TLogger* self)
{
    if (!self->logger)
        throw RuntimeError("InternalLogger object has no logger: use the object handed out for a logger name");
    return *self->logger;
}

PyObject* newBool(bool value)
{
    return PyBool_FromLong(value ? 1 : 0);
}

PyObject* newText(const std::string& text)
{
    // The length is passed along, so a zero byte inside the text does not cut it short. Text that
    // is not valid UTF-8 gives null here and leaves through the throw below.
    PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!result)
        throw PyError("PyUnicode_FromStringAndSize");
    return result;
}

PyObject* Logger_init(TLogger* self, PyObject* args, PyObject* kwargs)
{
    Logger& lg = loggerOf(self);
    static const char* const keywords[] = {"logFile", "level", "console", "notime", "rotateFile", "createFile", nullptr};
    const char* logFile = nullptr;
    int level = Log::ERROR;
    int console = 0;
    int notime = 0;
    int rotateFile = 1;
    int createFile = 1;
    // Only logFile is required, and an empty string selects the default path: a logger named net
    // writes to logs/net.log under the current directory. With a path alone, the level is 40, the
    // console is off and both file flags are on.
    ArgParseTupleAndKeywords(args, kwargs, "s|iiiii", keywords, &logFile, &level, &console, &notime, &rotateFile,
                             &createFile);
    lg.initLogger(logFile, level, console != 0, notime != 0, rotateFile != 0, createFile != 0);
    lg.log(Log::DEBUG, "Init logger", logFile, lg.level());
    self->level = lg.level();
    self->consoleLevel = lg.consoleLevel();
    Py_RETURN_NONE;
}

PyObject* Logger_log(TLogger* self, PyObject* args)
{
    Logger& lg = loggerOf(self);
    int level = 0;
    const char* text = nullptr;
    ArgParseTuple(args, "is", &level, &text);
    // The text is the only argument, so it is never used as a format: a {} in a script's message
    // is logged as it stands.
    lg.log(level, text);
    Py_RETURN_NONE;
}

PyObject* Logger_getLastError(TLogger* self)
{
    Logger& lg = loggerOf(self);
    std::string text = lg.lastError();
    // The logger's own error text wins; the file log's last message is a fallback. It is copied
    // while sync is held, and the hold ends before the Python string is made.
    if (text.empty() && lg.fileLog()) {
        SyncHold hold(lg.fileLog()->sync);
        text = lg.fileLog()->lastMessage;
    }
    return newText(text);
}

PyObject* Logger_name(TLogger* self)
{
    return newText(loggerOf(self).name());
}

PyObject* Logger_fileName(TLogger* self)
{
    const Logger* current = &loggerOf(self);
    // Climbs to the nearest logger that has a file log. When the whole chain has none, the answer
    // is the top logger's configured path, which may be empty. The raw pointer stays valid because
    // each logger owns a share of its parent.
    while (true) {
        if (current->fileLog())
            return newText(current->fileLog()->filePath);
        if (!current->parent())
            return newText(current->path().string());
        current = current->parent().get();
    }
}

PyObject* Logger_setNoTime(TLogger* self, PyObject* args)
{
    Logger& lg = loggerOf(self);
    int noTime = 1;
    ArgParseTuple(args, "|i", &noTime);
    lg.setNoTime(noTime != 0);
    Py_RETURN_NONE;
}

PyObject* Logger_isNoTime(TLogger* self)
{
    return newBool(loggerOf(self).noTime());
}

PyObject* Logger_setDebug(TLogger* self, PyObject* args)
{
    Logger& lg = loggerOf(self);
    int debug = 1;
    ArgParseTuple(args, "|i", &debug);
    // Switching debug off returns to the remembered level, but never below WARN: 40 stays 40,
    // while 10 becomes 30. In both directions the empty path below moves file output to the
    // default path.
    Log::Level level = debug ? Log::DEBUG : static_cast<Log::Level>(std::max(self->level, int(Log::WARN)));
    lg.initLogger("", level, debug != 0, false, true, true);
    Py_RETURN_NONE;
}

PyObject* Logger_setLevel(TLogger* self, PyObject* args)
{
    Logger& lg = loggerOf(self);
    int level = 0;
    int onlyConsole = 0;
    ArgParseTuple(args, "i|i", &level, &onlyConsole);
    // Stores the level in force before the change, not the new one. After init at 40, setLevel(10)
    // keeps 40 here, and setDebug(False) goes back to 40.
    self->level = lg.level();
    lg.setLevel(level, onlyConsole == 0);
    Py_RETURN_NONE;
}

PyObject* Logger_getLevel(TLogger* self)
{
    return PyLong_FromLong(loggerOf(self).level());
}

PyObject* Logger_setConsole(TLogger* self, PyObject* args)
{
    Logger& lg = loggerOf(self);
    int console = 1;
    ArgParseTuple(args, "|i", &console);
    const bool on = console != 0;
    if (on != lg.console()) {
        lg.setConsole(on);
        lg.log(Log::DEBUG, "Changed console to", on);
    }
    Py_RETURN_NONE;
}

PyObject* Logger_isConsole(TLogger* self)
{
    return newBool(loggerOf(self).console());
}

PyObject* Logger_setConsoleLevel(TLogger* self, PyObject* args)
{
    Logger& lg = loggerOf(self);
    int level = 0;
    ArgParseTuple(args, "i", &level);
    self->consoleLevel = lg.consoleLevel();
    // With false only the file log's threshold stays put; the logger's general level moves
    // together with the console level, so getLevel reports the new value too.
    lg.setLevel(level, false);
    Py_RETURN_NONE;
}

PyObject* Logger_getConsoleLevel(TLogger* self)
{
    return PyLong_FromLong(loggerOf(self).consoleLevel());
}

// The shared pointer lives inside memory that Python allocated: it is constructed when an
// object gets its logger and destroyed when the object goes.
void releaseLogger(TLogger* self)
{
    // Python frees raw memory without running C++ destructors, so without this call the object's
    // share of the logger would never be given back.
    self->logger.~shared_ptr<Logger>();
    ObjectDefinition<TLogger>::default_dealloc(self);
}

PyTypeObject* makeLoggerType()
{
    _logger._addMethod<&Logger_init>("init", "Init logger")
        ._addMethod<&Logger_log>("log", "Write internal log")
        ._addMethod<&Logger_getLastError>("getLastError", "getLastError() -> str")
        ._addMethod<&Logger_name>("name", "Get logger name")
        ._addMethod<&Logger_fileName>("fileName", "Get logger file name")
        ._addMethod<&Logger_setNoTime>("setNoTime", "setNoTime(notime: bool = True)")
        ._addMethod<&Logger_isNoTime>("isNoTime", "isNoTime() -> bool")
        ._addMethod<&Logger_setDebug>("setDebug", "setDebug(debug: bool = True)")
        ._addMethod<&Logger_setLevel>("setLevel", "setLevel(level: int, onlyConsole: bool = False)")
        ._addMethod<&Logger_getLevel>("getLevel", "getLevel() -> int")
        ._addMethod<&Logger_setConsole>("setConsole", "setConsole(consoleOn: bool = True)")
        ._addMethod<&Logger_isConsole>("isConsole", "isConsole() -> bool")
        ._addMethod<&Logger_setConsoleLevel>("setConsoleLevel", "setConsoleLevel(level: int)")
        ._addMethod<&Logger_getConsoleLevel>("getConsoleLevel", "getConsoleLevel() -> int");
    _logger.setDeallocFunc(&releaseLogger);
    return _logger.createType();
}

} // namespace

ObjectDefinition<TLogger> _logger("InternalLogger", "Internal logger", "python");
// Must stay below _logger: objects in one source unit are initialised in order of definition, and
// makeLoggerType adds the methods to _logger.
PyTypeObject* LoggerType = makeLoggerType();

PyObject* initLogger(const std::shared_ptr<Logger>& logger)
{
    if (!logger) {
        PyErr_SetString(PyExc_ValueError, "No logger");
        return nullptr;
    }
    const std::string name = logger->name();
    // Matching goes by name, not by pointer, so a live object is reused for any logger of the same
    // name.
    return _logger.init_if([&name](TLogger* object) { return object->logger && object->logger->name() == name; },
                           nullptr,
                           [&logger](PyObject*, TLogger* object) {
                               // No constructor has run on this memory, so the pointer is built in
                               // place; an assignment would need a valid shared pointer there
                               // already.
                               new (&object->logger) std::shared_ptr<Logger>(logger);
                               object->level = logger->level();
                               object->consoleLevel = logger->consoleLevel();
                           },
                           false);
}

PyObject* initLogger(const char* name)
{
    return initLogger(Logger::getLogger(name ? name : "", Log::NOTSET, nullptr));
}

} // namespace Py
