#include "updatecheck.h"

#include <cctype>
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

std::vector<std::string> getResponse(const std::string& host, unsigned short port, const std::string& target)
{
    std::vector<std::string> lines;
    TCPSocket socket;
    if (socket.connect(host, port, 2.0) != 0)
        return lines;
    const std::string request = rawRequest(target, host);
    if (socket.send(request.data(), int(request.size()), 1.0) != int(request.size()))
        return lines;
    int empty = 0;
    std::string line;
    while (empty < 21) {
        if (socket.getLine(line, 1.0) != 0)
            break;
        if (line.empty())
            ++empty;
        lines.push_back(line);
    }
    return lines;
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
