// The update check of the update-manager plug-in without Qt: the query, the raw HTTP request
// over a core socket, and the reading of the update host's reply.
#pragma once

#include <cstddef>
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

// Bounds of the reading of the update host's reply. A real reply is a status line, a few
// headers and two short key lines; a host that sends more, or keeps sending, is cut off.
constexpr size_t REPLY_MAX_BYTES = 64 * 1024;
constexpr size_t REPLY_MAX_LINES = 100;
// The whole reading of the reply, after the request went out (connect and send have their
// own 2 s and 1 s on top).
constexpr double REPLY_DEADLINE_S = 5.0;
// Longest wait for the next line.
constexpr double REPLY_LINE_TIMEOUT_S = 1.0;

// Why the reading of a reply ended.
enum class ReplyEnd {
    NoConnection, // the connection failed
    SendFailed,   // the request did not go out
    Closed,       // the host closed the connection (after the 21 empty lines below)
    Quiet,        // no further line within the line time-out, or a receive error
    Decided,      // the line holding the key the caller waited for
    ByteLimit,    // REPLY_MAX_BYTES taken from the socket
    LineLimit,    // REPLY_MAX_LINES collected
    Deadline,     // REPLY_DEADLINE_S passed
};
struct ReplyRead {
    ReplyEnd end = ReplyEnd::NoConnection;
    size_t bytes = 0; // bytes taken from the socket
};

// Connects (2 s), sends the request (1 s) and collects the reply lines, each read with a 1 s
// time-out, until a read fails or 21 empty lines were read, or, when until is not empty, up
// to and with the first line holding until. Never takes more than REPLY_MAX_BYTES from the
// socket nor collects more than REPLY_MAX_LINES, and ends at REPLY_DEADLINE_S; a line cut
// by a bound is dropped. Empty when the connection or the send failed. How the reading
// ended goes to read when it is not null.
std::vector<std::string> getResponse(const std::string& host, unsigned short port, const std::string& target,
                                     const std::string& until = std::string(), ReplyRead* read = nullptr);
// The log text for a reply cut off by a bound ("reply cut after 100 lines" and the like);
// empty for the other ends.
std::string replyCutText(const ReplyRead& read);

// Whether a line holds "ZV_UPDATE=1"; the lines are looked at in order.
bool updateAvailable(const std::vector<std::string>& lines);
// The first line holding "ZV_UPDATE_VER=": the text after the key, trimmed. Empty when none.
std::string newVersion(const std::vector<std::string>& lines);

} // namespace PluginRefresher
