#include "paramdesc.h"

#include <climits>
#include <regex>

namespace PluginDevhelm {

namespace {

// The content of the first "[...]" holding at least one character; false when there is none.
bool bracketContent(const std::string& description, std::string* content)
{
    static const std::regex bracket(R"(\[([^\]]+)\])");
    std::smatch match;
    if (!std::regex_search(description, match, bracket))
        return false;
    *content = match[1].str();
    return true;
}

const std::regex& rangePattern()
{
    static const std::regex range(R"((\d+)\.\.(\d+))");
    return range;
}

// Decimal digits as an int, saturating at INT_MAX.
int saturatedNumber(const std::string& digits)
{
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(value);
}

} // namespace

int getParamType(const std::string& description)
{
    std::string s;
    if (!bracketContent(description, &s))
        return ParamKindNone;
    if (s == "true|false")
        return ParamKindBool;
    if (s == "0|1" || s == "log 0|log 1")
        return ParamKindBinary;
    if (s == "string")
        return ParamKindString;
    if (std::regex_search(s, rangePattern()))
        return ParamKindRange;
    if (s.find('|') != std::string::npos)
        return ParamKindChoice;
    return ParamKindNone;
}

std::vector<std::string> parseParamValues(const std::string& description)
{
    std::vector<std::string> values;
    std::string s;
    if (!bracketContent(description, &s))
        return values;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t bar = s.find('|', start);
        const size_t end = bar == std::string::npos ? s.size() : bar;
        if (end > start)
            values.push_back(s.substr(start, end - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return values;
}

bool parseParamRange(const std::string& description, int* lower, int* upper)
{
    std::string s;
    std::smatch match;
    if (!bracketContent(description, &s) || !std::regex_search(s, match, rangePattern()))
        return false;
    if (lower)
        *lower = saturatedNumber(match[1].str());
    if (upper)
        *upper = saturatedNumber(match[2].str());
    return true;
}

} // namespace PluginDevhelm
