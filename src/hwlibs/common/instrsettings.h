// Keys of section "Settings" of an instrument library's INI file; a missing file or key
// gives the default.
#pragma once

#include <string>

bool settingsFileReadable(const std::string& path);
bool settingsBoolKey(const std::string& path, const char* key, bool def);
std::string settingsTextKey(const std::string& path, const char* key, const std::string& def);
