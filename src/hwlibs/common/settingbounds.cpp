/*
 * Checks a settings value or a saved parameter against inclusive bounds and, on a refusal, words
 * the reason if the caller passed a string for it.
 */
#include "settingbounds.h"

#include "strutils.h"
#include "zv/IParam.h"

bool settingInRange(const std::string& file, const char* key, double value, double low, double high,
                    std::string* reason)
{
    // Both comparisons fail for a NaN, so it is refused like any value out of range.
    if (value >= low && value <= high)
        return true;
    if (reason)
        *reason = str::format("%s: %s %g is out of range (%g to %g); the setting is not used", file.c_str(),
                              key ? key : "", value, low, high);
    return false;
}

bool paramInRange(zv::IParam* param, int32_t low, int32_t high, std::string* reason)
{
    // An absent parameter has no value to refuse.
    if (!param)
        return true;
    const int32_t value = param->getI32();
    if (value >= low && value <= high)
        return true;
    if (reason)
        *reason = str::format("%s %d is out of range (%d to %d); the value is not taken", param->name(),
                              static_cast<int>(value), static_cast<int>(low), static_cast<int>(high));
    return false;
}
