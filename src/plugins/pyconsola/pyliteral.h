// Texts that the scripting host puts into Python code it composes (paths, module names),
// written as Python string literals that give back exactly the text, whatever it holds.
#pragma once

#include <QString>

namespace pyconsola {

// The text between quote characters with backslashes, both quote kinds, line ends, tabs
// and every other control character escaped.
inline QString pyStringLiteral(const QString& text, QChar quote = QLatin1Char('"'))
{
    QString out;
    out.reserve(text.size() + 2);
    out += quote;
    for (QChar c : text) {
        const ushort u = c.unicode();
        switch (u) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\'': out += QLatin1String("\\'"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029 || u == 0x85)
                out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += quote;
    return out;
}

} // namespace pyconsola
