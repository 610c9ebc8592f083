// The update check of the update-manager plug-in without Qt: the query, the raw HTTP request
// over a core socket, and the reading of the update host's reply.
#pragma once

#include <string>
#include <vector>

namespace PluginRefresher {

// Every byte other than an ASCII letter, digit, '-', '.', '_' or '~' as "%XX" (upper case).
std::string percentEncode(const std::string& text);
// "updatecheck.php?zarvover=<encoded version>&os=1" (the request target without its "/").
std::string updateQuery(const std::string& version);
// The one block the check sends: request line and Host header only.
std::string rawRequest(const std::string& target, const std::string& host);

// "host" or "host:port" (port 1-65535, default 80). False, with host and port untouched, for
// an empty host or a port that is not a number in range.
bool parseHostPort(const std::string& text, std::string& host, unsigned short& port);

// Connects (2 s), sends the request (1 s) and collects the reply lines, each read with a 1 s
// time-out, until a read fails or 21 empty lines were read. Empty when the connection or the
// send failed.
std::vector<std::string> getResponse(const std::string& host, unsigned short port, const std::string& target);

// Whether a line holds "ZV_UPDATE=1"; the lines are looked at in order.
bool updateAvailable(const std::vector<std::string>& lines);
// The first line holding "ZV_UPDATE_VER=": the text after the key, trimmed. Empty when none.
std::string newVersion(const std::vector<std::string>& lines);

} // namespace PluginRefresher
