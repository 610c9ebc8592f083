// Counts and times that a library reads from its settings file: each has a bound, since a
// value beyond it would hold a device (a pause of years, retries without end) or size a
// buffer or a loop by a number an edit made huge.
#pragma once

#include <string>

// True when value lies within [low, high]. Otherwise false and *reason says so, naming the
// file, the key and the value ("<file>: <key> <value> is out of range (<low> to <high>); the
// setting is not used").
bool settingInRange(const std::string& file, const char* key, double value, double low, double high,
                    std::string* reason);
