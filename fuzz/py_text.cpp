// File names and message texts reach the Python framework from scripts: any bytes. A path
// must survive the trip to wide characters and back unchanged, and a message text used as a
// format (placeholders, braces, "%s") must never throw out of the logger or crash it.
#include "py_logger.h"
#include "py_strings.h"

#include <cstdint>
#include <string>

namespace {

std::shared_ptr<Py::Logger> fuzzLogger()
{
    // No console and no file: only the message building runs.
    static std::shared_ptr<Py::Logger> lg = Py::Logger::getLogger("fuzz_text", Py::Log::DEBUG, nullptr);
    return lg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Paths: UTF-8 text and stray bytes come back byte for byte.
    StdPath path(text);
    StdPath back;
    back.add(path.wstring());
    if (!text.empty() && text.find('\\') == std::string::npos && text.find('\0') == std::string::npos &&
        text[0] != '/' && back.string() != text)
        __builtin_trap();
    if (utf8ToWide(wideToUtf8(utf8ToWide(text))) != utf8ToWide(text))
        __builtin_trap();

    // Messages: as a format with arguments, and joined. Format texts are the program's own;
    // a width of their spec ("{:>999999999}") is taken as asked, so specs are left out here.
    auto lg = fuzzLogger();
    if (text.find(':') == std::string::npos)
        lg->log(Py::Log::ERROR, text, 1, "two", true);
    lg->log(Py::Log::ERROR, text);
    // The joined text of one argument is the text and its separator, with blank ends dropped
    // (a text of blanks only keeps them, separator included).
    if (lg->lastError().size() > text.size() + 1)
        __builtin_trap();

    // Stripping never grows a text.
    const std::string set = size > 2 ? text.substr(0, 2) : std::string(" ");
    if (StdString(text).lstrip(set).rstrip(set).str().size() > text.size())
        __builtin_trap();
    return 0;
}
