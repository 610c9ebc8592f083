#include "qtutils.h"

#include "zverrors.h"

#include <QLocale>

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

QString numberRangeError(const QString& field, const QString& shown, double min, double max)
{
    const auto bound = [](double v) { return QString::number(v, 'g', 10); };
    QString range;
    if (std::isfinite(min) && std::isfinite(max))
        range = QStringLiteral("a number from %1 to %2").arg(bound(min), bound(max));
    else if (std::isfinite(min))
        range = QStringLiteral("a number of at least %1").arg(bound(min));
    else if (std::isfinite(max))
        range = QStringLiteral("a number of at most %1").arg(bound(max));
    else
        range = QStringLiteral("a finite number");
    return QStringLiteral("%1: \"%2\" is not %3").arg(field, shown, range);
}

bool finiteNumberInRange(const QString& text, const QString& field, double min, double max, double* value,
                         QString* error)
{
    bool ok = false;
    // The C locale, as the fields show their numbers: "0.5" everywhere.
    const double v = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(v) || v < min || v > max) {
        if (error)
            *error = numberRangeError(field, text.trimmed(), min, max);
        return false;
    }
    if (value)
        *value = v;
    return true;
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
