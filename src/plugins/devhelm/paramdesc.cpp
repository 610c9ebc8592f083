/*
 * Reads the bracketed value set out of a parameter description in two steps: bracketContent cuts
 * out the text of the first non-empty group, then the public functions classify that text or split
 * it up. All three public functions go through bracketContent, so the kind, the value list and the
 * range of one description come from the same group. No state is kept between calls.
 */
#include "paramdesc.h"

#include <climits>

namespace PluginDevhelm {

namespace {

// The content of the first "[...]" holding at least one character; false when there is none.
// Scanned by hand: descriptions come from hardware libraries, and a pattern matcher recurses
// once per character.
bool bracketContent(const std::string& description, std::string* content)
{
    // An empty pair is skipped and the search goes on: "Mode [] [0..4]" yields "0..4". An opening
    // bracket with no closing one after it ends the search.
    for (size_t open = description.find('['); open != std::string::npos; open = description.find('[', open + 1)) {
        const size_t close = description.find(']', open + 1);
        if (close == std::string::npos)
            return false;
        if (close > open + 1) {
            *content = description.substr(open + 1, close - open - 1);
            return true;
        }
    }
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first "<digits>..<digits>" in s: the positions and lengths of both numbers.
bool findRange(const std::string& s, size_t* lower, size_t* lowerLength, size_t* upper, size_t* upperLength)
{
    // Takes whole runs of digits, so a failed run is skipped in one go and the scan never moves
    // back. In "1.5..8" the run "1" is followed by one dot only, so the match is 5 and 8.
    size_t i = 0;
    while (i < s.size()) {
        if (!isDigit(s[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < s.size() && isDigit(s[end]))
            ++end;
        if (end + 2 < s.size() && s[end] == '.' && s[end + 1] == '.' && isDigit(s[end + 2])) {
            size_t last = end + 2;
            while (last < s.size() && isDigit(s[last]))
                ++last;
            *lower = i;
            *lowerLength = end - i;
            *upper = end + 2;
            *upperLength = last - (end + 2);
            return true;
        }
        i = end;
    }
    return false;
}

// Decimal digits as an int, saturating at INT_MAX.
int saturatedNumber(const std::string& digits)
{
    // Checking after each digit keeps value far below the long long limit, however long the run
    // is.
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
    // Exact texts are tested before the general patterns, since "true|false" and "0|1" also hold a
    // bar. A range wins over a bar: "0..4|9" is ParamKindRange.
    if (s == "true|false")
        return ParamKindBool;
    if (s == "0|1" || s == "log 0|log 1")
        return ParamKindBinary;
    if (s == "string")
        return ParamKindString;
    size_t a, al, b, bl;
    if (findRange(s, &a, &al, &b, &bl))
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
    // With "a||b" the empty piece between the bars is dropped, giving "a" and "b". After a
    // trailing bar start equals the size, and the last pass adds nothing.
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
    size_t a, al, b, bl;
    // The positions are set only when findRange succeeds, so both outputs stay untouched on
    // failure. Either pointer may be null.
    if (!bracketContent(description, &s) || !findRange(s, &a, &al, &b, &bl))
        return false;
    if (lower)
        *lower = saturatedNumber(s.substr(a, al));
    if (upper)
        *upper = saturatedNumber(s.substr(b, bl));
    return true;
}

} // namespace PluginDevhelm
