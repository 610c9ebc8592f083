/*
 * Holds one constant table per chip family and the checks that read a script's text against them.
 * A caller looks up the family by device type, finds the parameter in its table and passes that
 * entry with the text to the value check. Nothing here keeps state or touches a window, so the
 * functions can run on any thread.
 */
#include "eqscript.h"

#include <QString>

#include <cmath>

#include "zv/IDev.h"

namespace PluginEqualization {
namespace script {

namespace {

// Shared by the Medipix2/Timepix and Timepix2 tables, so a name added here is offered for both.
const std::vector<std::string> kStatistics = {"Masked", "MeanMin", "StdDevMin", "MeanMax",
                                              "StdDevMax", "MeanEq", "StdDevEq", kLastError};

// The third value of an entry counts for Choice alone: TimepixMode takes 0 or 1.
const Family kMpx2 = {
    "Medipix2/Timepix",
    true,
    {{"ThCount", Kind::Integer, 0},   {"ThlCoarse", Kind::Integer, 0},     {"TimepixMode", Kind::Choice, 1},
     {"ResetPixCfg", Kind::Flag, 0},  {"Count", Kind::Integer, 0},         {"Time", Kind::Number, 0},
     {"Spacing", Kind::Integer, 0},   {"AutoRange", Kind::Flag, 0},        {"From", Kind::Integer, 0},
     {"To", Kind::Integer, 0},        {"Step", Kind::Integer, 0},          {"FbkOptimization", Kind::Flag, 0},
     {"ThlAdjust", Kind::Flag, 0},    {"FbkTarget", Kind::Integer, 0},     {"Fbk1", Kind::Integer, 0},
     {"Fbk2", Kind::Integer, 0},      {"ThaCount", Kind::Integer, 0},      {"ThaTime", Kind::Number, 0},
     {"ThaPixelCount", Kind::Integer, 0}, {"ThaRepeat", Kind::Integer, 0}, {"ThaDecThl", Kind::Integer, 0}},
    kStatistics,
};

const Family kTpx2 = {
    "Timepix2",
    true,
    {{"ThCount", Kind::Integer, 0},    {"Count", Kind::Integer, 0},         {"Bias", Kind::Integer, 0},
     {"Time", Kind::Number, 0},        {"Spacing", Kind::Integer, 0},       {"AutoRange", Kind::Flag, 0},
     {"AnalogMasking", Kind::Flag, 0}, {"From", Kind::Integer, 0},          {"To", Kind::Integer, 0},
     {"Step", Kind::Integer, 0},       {"EnableLoops", Kind::Flag, 0},      {"LoopCount", Kind::Integer, 0},
     {"MaskNotFound", Kind::Flag, 0},  {"MaskStdDev", Kind::Integer, 0}},
    kStatistics,
};

// The Timepix3 window's runs are driven from scripts; its parameters and statistics are not.
const Family kTpx3 = {"Timepix3", true, {}, {kLastError}};

// The Medipix3 window is only shown and hidden from scripts.
const Family kMpx3 = {"Medipix3", false, {}, {}};

bool readInt(const std::string& text, int* value)
{
    // Zero is a valid number, so success is told by ok and not by the value.
    bool ok = false;
    *value = QString::fromStdString(text).toInt(&ok, 10);
    return ok;
}

} // namespace

const Family* family(int deviceType)
{
    // The pointers lead to constants of this file: callers neither free them nor need to copy
    // them.
    switch (deviceType) {
    case ZV_DEVTYPE_MPX2: return &kMpx2;
    case ZV_DEVTYPE_MPX3: return &kMpx3;
    case ZV_DEVTYPE_TPX3: return &kTpx3;
    case ZV_DEVTYPE_TPX2: return &kTpx2;
    default: return nullptr;
    }
}

std::string checkValue(const Param& param, const std::string& text)
{
    int whole = 0;
    switch (param.kind) {
    case Kind::Integer:
    case Kind::Flag:
        // A flag is not limited to 0 and 1; "5" passes as well.
        if (readInt(text, &whole))
            return {};
        return "takes a whole number, not '" + text + "'";
    case Kind::Number: {
        bool ok = false;
        const double v = QString::fromStdString(text).toDouble(&ok);
        // "nan" and "inf" parse as doubles but are refused here.
        if (ok && std::isfinite(v))
            return {};
        return "takes a number, not '" + text + "'";
    }
    case Kind::Choice:
        if (readInt(text, &whole) && whole >= 0 && whole <= param.lastChoice)
            return {};
        return "takes a whole number from 0 to " + std::to_string(param.lastChoice) + ", not '" + text + "'";
    }
    return {};
}

bool splitResultName(const std::string& text, std::string* name, int* chip)
{
    *name = text;
    *chip = 0;
    // Text without a closing or an opening bracket is a plain name for chip 0, which is no error.
    if (text.empty() || text.back() != ']')
        return true;
    const size_t open = text.find('[');
    if (open == std::string::npos)
        return true;
    *name = text.substr(0, open);
    // For "MeanEq[1]" the length is 9 - 6 - 2 = 1, the digit alone. "MeanEq[]" leaves an empty
    // text and returns false, with the name already cut. Whether the chip exists is not checked
    // here.
    return readInt(text.substr(open + 1, text.size() - open - 2), chip);
}

std::string joinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name is joined with "and", so two names give "A and B" without a comma.
        if (i > 0)
            text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

} // namespace script
} // namespace PluginEqualization
