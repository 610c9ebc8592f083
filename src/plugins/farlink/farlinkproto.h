// The remote-control text protocol: request lines "NAME(arg, arg, ...)" and their pieces.
#pragma once

#include <string>
#include <vector>

namespace PluginFarlink {

// Longest request line a client may send; a longer one drops the client.
constexpr size_t MAX_REQUEST_LINE = 64 * 1024;

// The line without trailing spaces, carriage returns and line feeds.
std::string trimRequest(const std::string& line);

// Splits the argument text at the delimiter; a double-quoted argument may hold the
// delimiter. An unfinished quoted argument is dropped.
std::vector<std::string> tokenizeQuotedString(const std::string& text, char delimiter);

// A request split into its upper-cased command name and its arguments; false for a line
// without "(", which gets no reply.
bool parseRequest(const std::string& line, std::string& name, std::vector<std::string>& args);

// Whole number or decimal at the start of the text ("12abc" gives 12); def when none.
int readInt(const std::string& text, int def);
double readDouble(const std::string& text, double def);

// A file name from a client is refused when it holds control characters, is absolute or
// has a ".." part ("/" and "\\" both separate parts).
bool isSafeFileName(const std::string& name);

// The path that a client's file name stands for in the output folder (an absolute folder).
// False, with path empty, when the name is refused: isSafeFileName refuses it, it names the
// folder itself, or it leads out of the folder through a symbolic link. An empty name means
// "no file" and stays empty.
bool resolveFileName(const std::string& folder, const std::string& name, std::string& path);

} // namespace PluginFarlink
