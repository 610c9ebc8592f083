#include "qtutils.h"

#include "zverrors.h"

#include <cmath>

QString separeGroups(QString text, QChar separator)
{
    const int dot = text.indexOf('.');
    int n = dot < 0 ? static_cast<int>(text.size()) : dot;
    while (n >= 4) {
        n -= 3;
        text.insert(n, separator);
    }
    return text;
}

QString timeToStr(double seconds)
{
    // Nothing sensible to show for a negative, endless or unknown duration: start at zero,
    // and keep the conversions below within their integer range.
    if (!(seconds >= 0))
        seconds = 0;
    seconds = std::min(seconds, 1e15);
    const auto h = static_cast<long long>(seconds / 3600);
    const auto m = static_cast<long long>((seconds - 3600.0 * h) / 60);
    const auto s = static_cast<long long>(seconds - 3600.0 * h - 60.0 * m);
    const auto tenths = static_cast<long long>((seconds - static_cast<long long>(seconds)) * 10);
    return QStringLiteral("%1:%2:%3.%4")
        .arg(h)
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'))
        .arg(tenths);
}
