#include "boardlist.h"

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace HwMarlo {

namespace {

constexpr uint32_t kMaxSerial = 0xFFFFFF;

std::string trimmed(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Decimal digits only, at most max: no sign, no blanks, no hexadecimal, so that "-1" or
// "7x" never turn into a port or serial that nobody wrote.
bool decimal(const std::string& text, uint32_t max, uint32_t* value)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > max)
        return false;
    *value = uint32_t(v);
    return true;
}

// The entry of one value, or the reason it is refused.
std::string parseEntry(const std::string& value, BoardEntry* entry)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(value);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            return "\"" + word + "\" is not a field=value pair";
        const std::string key = lower(word.substr(0, eq));
        static const std::set<std::string> known{"address", "command", "data", "serial", "type", "control", "name"};
        if (!known.count(key))
            return "unknown field \"" + word.substr(0, eq) + "\"";
        if (fields.count(key))
            return "field " + key + " given twice";
        fields[key] = word.substr(eq + 1);
    }
    static const char* const required[] = {"address", "command", "data", "serial", "type"};
    static const char* const what[] = {"address", "command port", "data port", "serial", "type"};
    for (size_t i = 0; i < 5; ++i)
        if (!fields.count(required[i]) || fields[required[i]].empty())
            return std::string("missing ") + what[i];
    entry->address = fields["address"];
    const struct {
        const char* key;
        uint32_t max;
        uint32_t min;
        uint32_t* out;
        const char* what;
    } numbers[] = {{"command", 65535, 1, &entry->commandPort, "command port"},
                   {"data", 65535, 1, &entry->dataPort, "data port"},
                   {"control", 65535, 1, &entry->controlPort, "control port"},
                   {"serial", kMaxSerial, 0, &entry->serial, "serial"}};
    for (const auto& n : numbers) {
        const auto it = fields.find(n.key);
        if (it == fields.end())
            continue;
        uint32_t v = 0;
        if (!decimal(it->second, n.max, &v) || v < n.min)
            return std::string(n.what) + " \"" + it->second + "\" is out of range (" + std::to_string(n.min) + "-" +
                   std::to_string(n.max) + ")";
        *n.out = v;
    }
    uint32_t type = 0;
    if (!decimal(fields["type"], 255, &type) || (type != 20 && type != 23))
        return "type \"" + fields["type"] + "\" is neither 20 nor 23";
    entry->hwType = uint8_t(type);
    if (fields.count("name"))
        entry->name = fields["name"];
    return "";
}

} // namespace

BoardList parseBoardList(const std::string& text)
{
    BoardList list;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    bool inBoards = false;
    std::map<std::string, int> endpoints;
    std::map<uint32_t, int> serials;
    while (std::getline(in, raw)) {
        ++lineNo;
        // A byte-order mark or a CR of a file written elsewhere is no part of the entry.
        if (lineNo == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
            raw.erase(0, 3);
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            inBoards = close != std::string::npos && lower(trimmed(line.substr(1, close - 1))) == "boards";
            continue;
        }
        if (!inBoards)
            continue;
        auto problem = [&](const std::string& reason) {
            list.problems.push_back("line " + std::to_string(lineNo) + ": " + reason + ": " + line);
        };
        const size_t eq = line.find('=');
        if (eq == std::string::npos || lower(trimmed(line.substr(0, eq))) != "board") {
            problem("not a \"Board = ...\" entry");
            continue;
        }
        BoardEntry entry;
        entry.line = lineNo;
        const std::string reason = parseEntry(line.substr(eq + 1), &entry);
        if (!reason.empty()) {
            problem(reason);
            continue;
        }
        const std::string endpoint = lower(entry.address) + ":" + std::to_string(entry.commandPort);
        if (endpoints.count(endpoint)) {
            problem("the same board as line " + std::to_string(endpoints[endpoint]));
            continue;
        }
        if (serials.count(entry.serial)) {
            problem("serial " + std::to_string(entry.serial) + " already listed at line " +
                    std::to_string(serials[entry.serial]));
            continue;
        }
        endpoints[endpoint] = lineNo;
        serials[entry.serial] = lineNo;
        if (entry.name.empty())
            entry.name = "Brennor MPX3";
        list.boards.push_back(entry);
    }
    return list;
}

BoardList readBoardList(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseBoardList(text.str());
}

} // namespace HwMarlo
