// The value sets that hardware libraries write at the end of a parameter's description, in
// square brackets: "Wait for trigger ready [true|false]", "Master device index [0..4]",
// "Trigger out active level [log 0|log 1]". The settings dialog picks its editor from them.
#pragma once

#include <string>
#include <vector>

namespace PluginDevhelm {

// Editor kinds of a bracketed value set.
enum ParamKind {
    ParamKindBool = 0, // exactly "true|false": check box
    ParamKindBinary = 1, // exactly "0|1" or "log 0|log 1": choice list
    ParamKindRange = 2, // holds "<digits>..<digits>": spin box
    ParamKindChoice = 3, // holds a '|': choice list
    ParamKindString = 4, // exactly "string": text field
    ParamKindNone = 5 // no bracket, or none of the above: not shown
};

// The kind of the first bracketed group of the description (ParamKind values).
int getParamType(const std::string& description);
// The texts between the '|' of the first bracketed group, empty pieces left out; empty
// without a group.
std::vector<std::string> parseParamValues(const std::string& description);
// The numbers of the first "<digits>..<digits>" inside the first bracketed group; false
// when there is none. Numbers too large for an int read as INT_MAX.
bool parseParamRange(const std::string& description, int* lower, int* upper);

} // namespace PluginDevhelm
