/*
 * Loads three logging switches from an INI file into the caller's variables, whose present values
 * serve as defaults for absent keys; a null path leaves them untouched.
 */
#include "achipdev.h"

#include <sys/stat.h>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

void readChipDevSettings(const char* path, bool* debugLog, bool* logRotate, bool* rawLog)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path) < 0)
        return;
    *debugLog = ini.GetBoolValue("Settings", "DebugLog", *debugLog);
    *logRotate = ini.GetBoolValue("Settings", "LogRotate", *logRotate);
    *rawLog = ini.GetBoolValue("Settings", "RawLog", *rawLog);
}
