// The remote-control text protocol: request lines "NAME(arg, arg, ...)" and their pieces.
#pragma once

#include <string>
#include <vector>

#include "heldfolder.h"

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

// Splits a client's file name into its folder part ("" for none) and its last part; false
// when the last part is empty, "." or "..".
bool splitFileName(const std::string& name, std::string& folder, std::string& leaf);

// Folders opened without following links, private folders and the move out of them.
using zv::makePrivateFolder;
using zv::moveOutOfPrivateFolder;
using zv::openFolderBeneath;

// The names in folder (a descriptor) that are symbolic links and begin with prefix.
std::vector<std::string> linksStartingWith(int folder, const std::string& prefix);

// The symbolic links at names a run whose names begin with stem may make in folder: those
// names, the folders of a repeated run's series (names of digits only) and the run's names
// in such a folder ("000/run_1.txt").
std::vector<std::string> linksAtRunNames(int folder, const std::string& stem);

} // namespace PluginFarlink
