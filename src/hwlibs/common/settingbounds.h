// Counts and times that a library reads from its settings file: each has a bound, since a
// value beyond it would hold a device (a pause of years, retries without end) or size a
// buffer or a loop by a number an edit made huge.
#pragma once

#include <cstdint>
#include <string>

namespace zv {
class IParam;
}

// True when value lies within [low, high]. Otherwise false and *reason says so, naming the
// file, the key and the value ("<file>: <key> <value> is out of range (<low> to <high>); the
// setting is not used").
bool settingInRange(const std::string& file, const char* key, double value, double low, double high,
                    std::string* reason);

// The same for a saved I32 parameter that a device configuration sets (a count that goes to
// a register field of the library's width): true when its value lies within [low, high],
// else false and *reason says so ("<name> <value> is out of range (<low> to <high>); the value
// is not taken").
bool paramInRange(zv::IParam* param, int32_t low, int32_t high, std::string* reason);

// The register fields of the pre-shutter counts: the Tammet and Brennor Medipix2 boards take
// 24 bits of the clock count and 16 of the delay, the Vessa boards 16 bits of the count and
// of the divider.
constexpr int32_t kPreShutterCount24 = 0xFFFFFF;
constexpr int32_t kPreShutterField16 = 0xFFFF;
