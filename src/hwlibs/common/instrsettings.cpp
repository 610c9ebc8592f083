/*
 * Reads settings from an INI file, loading it afresh on each call, so a changed file counts from
 * the next read on.
 */
#include "instrsettings.h"

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

namespace {

// SI_GenericCase makes section and key names match without regard to ASCII case.
typedef CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> Ini;

} // namespace

bool settingsFileReadable(const std::string& path)
{
    Ini ini;
    return ini.LoadFile(path.c_str()) >= 0;
}

bool settingsBoolKey(const std::string& path, const char* key, bool def)
{
    Ini ini;
    if (ini.LoadFile(path.c_str()) < 0)
        return def;
    return ini.GetBoolValue("Settings", key, def);
}

std::string settingsTextKey(const std::string& path, const char* key, const std::string& def)
{
    Ini ini;
    if (ini.LoadFile(path.c_str()) < 0)
        return def;
    return ini.GetValue("Settings", key, def.c_str());
}
