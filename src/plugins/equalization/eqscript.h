// What each chip family's equalization window takes from scripts: whether its runs can be
// driven, the names of its parameters with the kind of value each takes, and the names of its
// results. The plug-in checks a script's call against it on the script's own thread, before
// the call is posted to the window (which may not even exist yet), so that a call that cannot
// be carried out is answered with its reason instead of doing nothing.
#pragma once

#include <string>
#include <vector>

namespace PluginEqualization {
namespace script {

enum class Kind {
    Integer, // a base-10 whole number that fits an int
    Flag,    // the same, true when not 0
    Number,  // a finite floating-point number
    Choice,  // a whole number from 0 to the parameter's last choice
};

struct Param {
    const char* name;
    Kind kind;
    int lastChoice; // Choice only
};

struct Family {
    const char* name; // as a user knows the family, e.g. "Medipix2/Timepix"
    // Whether start, abort, isRunning and saveDistribToFile act on the window.
    bool runs;
    std::vector<Param> params;        // empty: the window takes no parameters
    std::vector<std::string> results; // empty: the window gives no results
};

// The name of the result every family with runs gives: why the last run or start failed.
inline constexpr const char* kLastError = "LastError";

// The family of a device type, or null for a type without an equalization window.
const Family* family(int deviceType);

// Empty when the text is a value of the parameter's kind, else why not ("takes a whole
// number, not 'x'").
std::string checkValue(const Param& param, const std::string& text);

// A result name split as the windows read it ("MeanEq[1]": "MeanEq" and chip 1). False when
// the brackets hold no whole number.
bool splitResultName(const std::string& text, std::string* name, int* chip);

// "A, B and C" of the names, for messages.
std::string joinNames(const std::vector<std::string>& names);

} // namespace script
} // namespace PluginEqualization
