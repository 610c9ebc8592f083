// Where a failure was thrown or caught: std::source_location where the standard library has
// it, and the same members from the compiler's built-ins where it does not (clang before 15
// with libstdc++, used for the fuzzing builds).
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace Py {
using source_location = std::source_location;
} // namespace Py

#else
#include <cstdint>

namespace Py {

class source_location
{
public:
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept
    {
        source_location location;
        location.m_file = file;
        location.m_function = function;
        location.m_line = line;
        location.m_column = column;
        return location;
    }

    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr const char* function_name() const noexcept { return m_function; }
    constexpr uint_least32_t line() const noexcept { return m_line; }
    constexpr uint_least32_t column() const noexcept { return m_column; }

private:
    const char* m_file = "";
    const char* m_function = "";
    uint_least32_t m_line = 0;
    uint_least32_t m_column = 0;
};

} // namespace Py
#endif
