#include "settingbounds.h"

#include "strutils.h"

bool settingInRange(const std::string& file, const char* key, double value, double low, double high,
                    std::string* reason)
{
    if (value >= low && value <= high)
        return true;
    if (reason)
        *reason = str::format("%s: %s %g is out of range (%g to %g); the setting is not used", file.c_str(),
                              key ? key : "", value, low, high);
    return false;
}
