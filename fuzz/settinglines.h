// Inputs that fill a settings store: one "section|key|value" a line. The value is the rest
// of the line, bars included; a line without two bars is passed over.
#pragma once

#include <string>

namespace settinglines {

template <class Fn>
void forEach(const std::string& text, Fn&& fn)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t first = line.find('|');
        size_t second = first == std::string::npos ? first : line.find('|', first + 1);
        if (second != std::string::npos)
            fn(line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

} // namespace settinglines
