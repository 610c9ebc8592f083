#include "updatecheck.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "sockets.h"

namespace PluginRefresher {

std::string percentEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string updateQuery(const std::string& version)
{
    return "updatecheck.php?zarvover=" + percentEncode(version) + "&os=1";
}

std::string rawRequest(const std::string& target, const std::string& host)
{
    return "GET /" + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

bool parseHostPort(const std::string& text, std::string& host, unsigned short& port)
{
    const size_t colon = text.rfind(':');
    std::string name = text.substr(0, colon);
    unsigned long number = 80;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5)
            return false;
        for (char c : digits)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        number = std::strtoul(digits.c_str(), nullptr, 10);
        if (number == 0 || number > 65535)
            return false;
    }
    if (name.empty())
        return false;
    for (char c : name)
        if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
            return false;
    host = name;
    port = static_cast<unsigned short>(number);
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class LineEnd { Line, Closed, Quiet, ByteLimit, Deadline };

// The next line as the socket's line reader hands it out (the text before "\n", a "\r" kept,
// NUL bytes dropped), but read one byte at a time so that nothing past the byte bound is
// taken from the socket. bytes counts what was taken during the whole reply.
LineEnd readLine(TCPSocket& socket, std::string& line, Clock::time_point replyStart, size_t& bytes)
{
    line.clear();
    const auto lineStart = Clock::now();
    for (;;) {
        if (bytes >= REPLY_MAX_BYTES)
            return LineEnd::ByteLimit;
        const double total = REPLY_DEADLINE_S - secondsSince(replyStart);
        if (total <= 0)
            return LineEnd::Deadline;
        const double wait = REPLY_LINE_TIMEOUT_S - secondsSince(lineStart);
        if (wait <= 0)
            return LineEnd::Quiet;
        char c = 0;
        const int got = socket.recv(&c, 1, std::min(total, wait));
        if (got == 0)
            return LineEnd::Closed;
        if (got == -10)
            continue; // which of the two waits ran out is decided above
        if (got < 0)
            return LineEnd::Quiet;
        ++bytes;
        if (c == '\n')
            return LineEnd::Line;
        if (c != '\0')
            line += c;
    }
}

} // namespace

std::vector<std::string> getResponse(const std::string& host, unsigned short port, const std::string& target,
                                     const std::string& until, ReplyRead* read)
{
    ReplyRead local;
    ReplyRead& result = read ? *read : local;
    result = ReplyRead();
    std::vector<std::string> lines;
    TCPSocket socket;
    if (socket.connect(host, port, 2.0) != 0)
        return lines;
    const std::string request = rawRequest(target, host);
    if (socket.send(request.data(), int(request.size()), 1.0) != int(request.size())) {
        result.end = ReplyEnd::SendFailed;
        return lines;
    }
    const auto start = Clock::now();
    // Once the host has closed, every further read gives an empty line at once.
    bool closed = false;
    int empty = 0;
    std::string line;
    result.end = ReplyEnd::Closed;
    while (empty < 21) {
        if (lines.size() >= REPLY_MAX_LINES) {
            if (!closed)
                result.end = ReplyEnd::LineLimit;
            break;
        }
        if (closed) {
            line.clear();
        } else {
            const LineEnd got = readLine(socket, line, start, result.bytes);
            if (got == LineEnd::Closed) {
                closed = true;
            } else if (got != LineEnd::Line) {
                result.end = got == LineEnd::Quiet       ? ReplyEnd::Quiet
                             : got == LineEnd::ByteLimit ? ReplyEnd::ByteLimit
                                                         : ReplyEnd::Deadline;
                break;
            }
        }
        if (line.empty())
            ++empty;
        lines.push_back(line);
        if (!until.empty() && line.find(until) != std::string::npos) {
            result.end = ReplyEnd::Decided;
            break;
        }
    }
    return lines;
}

std::string replyCutText(const ReplyRead& read)
{
    switch (read.end) {
    case ReplyEnd::ByteLimit:
        return "reply cut after " + std::to_string(REPLY_MAX_BYTES) + " bytes";
    case ReplyEnd::LineLimit:
        return "reply cut after " + std::to_string(REPLY_MAX_LINES) + " lines";
    case ReplyEnd::Deadline:
        return "reply not complete within " + std::to_string(int(REPLY_DEADLINE_S)) + " s, cut after " +
               std::to_string(read.bytes) + " bytes";
    default:
        return std::string();
    }
}

bool updateAvailable(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        if (line.find("ZV_UPDATE=1") != std::string::npos)
            return true;
    return false;
}

std::string newVersion(const std::vector<std::string>& lines)
{
    static const std::string key = "ZV_UPDATE_VER=";
    for (const std::string& line : lines) {
        const size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        std::string rest = line.substr(at + key.size());
        const char* space = " \t\r\n\v\f";
        const size_t first = rest.find_first_not_of(space);
        if (first == std::string::npos)
            return "";
        return rest.substr(first, rest.find_last_not_of(space) - first + 1);
    }
    return "";
}

} // namespace PluginRefresher
