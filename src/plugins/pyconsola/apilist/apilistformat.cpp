#include "apilistformat.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <vector>

namespace apilist {

namespace {

std::string trim(const std::string& text)
{
    size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(start, end - start);
}

std::string stripped(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '*' || c == '&'; }), text.end());
    return trim(text);
}

bool isIdentifier(const std::string& text)
{
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

} // namespace

std::string listingType(const std::string& given)
{
    std::string type = trim(given);
    while (type.rfind("const ", 0) == 0)
        type = trim(type.substr(6));
    static const std::set<std::string> ints = {"u8",  "u16",    "u32",      "u64",    "i8",     "i16",   "i32",
                                               "i64", "int",    "unsigned", "size_t", "long",   "DEVID", "DATAID",
                                               "MENUITEMID", "uint32_t", "int32_t", "uint64_t", "short", "byte",
                                               "char"};
    static const std::set<std::string> arrays = {"byte", "i16", "u16", "u32", "double", "i32", "u8", "i64"};
    if (type.rfind("IPtrList<", 0) == 0) {
        const size_t close = type.find('>');
        std::string inner = close == std::string::npos ? std::string() : type.substr(9, close - 9);
        inner = stripped(inner);
        while (inner.rfind("const ", 0) == 0)
            inner = trim(inner.substr(6));
        return "list<" + (isIdentifier(inner) ? inner : std::string("object")) + ">";
    }
    const size_t stars = static_cast<size_t>(std::count(type.begin(), type.end(), '*'));
    const std::string base = stripped(type);
    if (base == "char" && stars >= 1)
        return "string";
    if (stars >= 1 && arrays.count(base))
        return "array<" + base + ">";
    if (ints.count(base))
        return "int";
    if (base == "bool")
        return "bool";
    if (base == "double" || base == "float")
        return "float";
    if (base == "string" || base == "std::string")
        return "string";
    if (isIdentifier(base) && std::isupper(static_cast<unsigned char>(base[0])))
        return base;
    return "object";
}

std::string methodLine(const std::string& name, const std::string& doc)
{
    std::string params;
    const std::string head = name + "(";
    const size_t at = doc.find(head);
    if (at != std::string::npos) {
        size_t depth = 0, i = at + head.size();
        size_t end = std::string::npos;
        for (; i < doc.size(); ++i) {
            if (doc[i] == '(' || doc[i] == '<')
                ++depth;
            else if (doc[i] == '>' && depth)
                --depth;
            else if (doc[i] == ')') {
                if (!depth) {
                    end = i;
                    break;
                }
                --depth;
            }
        }
        if (end != std::string::npos)
            params = doc.substr(at + head.size(), end - at - head.size());
    }
    // Split at the commas outside angle brackets.
    std::vector<std::string> parts;
    std::string part;
    int angle = 0;
    for (char c : params) {
        if (c == '<')
            ++angle;
        else if (c == '>')
            --angle;
        if (c == ',' && angle <= 0) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    std::string out = "object " + name + "(";
    bool first = true;
    int unnamed = 0;
    for (std::string p : parts) {
        p = trim(p);
        const size_t eq = p.find('=');
        if (eq != std::string::npos)
            p = trim(p.substr(0, eq));
        if (p.empty())
            continue;
        // The name is the last identifier; what stands before it is the type.
        size_t cut = p.size();
        while (cut > 0 && (std::isalnum(static_cast<unsigned char>(p[cut - 1])) || p[cut - 1] == '_'))
            --cut;
        std::string param = p.substr(cut);
        std::string type = trim(p.substr(0, cut));
        if (type.empty() || type == "const") {
            type = p;
            param = "value" + (unnamed ? std::to_string(unnamed) : std::string());
            ++unnamed;
        }
        if (!isIdentifier(param))
            param = "value";
        out += (first ? "" : ", ") + listingType(type) + " " + param;
        first = false;
    }
    return out + ")";
}

std::string constantLine(const std::string& name, long value, const char* text)
{
    std::string line = "#define " + name;
    const size_t column = 8 + 40;
    line += std::string(line.size() < column ? column - line.size() : 1, ' ');
    if (text) {
        line += '"';
        for (const char* c = text; *c; ++c) {
            if (*c == '"' || *c == '\\')
                line += '\\';
            line += (*c == '\n' || *c == '\r') ? ' ' : *c;
        }
        line += '"';
    } else {
        line += std::to_string(value);
    }
    return line;
}

} // namespace apilist
