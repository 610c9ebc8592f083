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

double decimalValue(const QString& text, bool* ok)
{
    QString t = text.trimmed();
    const qsizetype commas = t.count(QLatin1Char(','));
    bool read = commas == 0 || (commas == 1 && !t.contains(QLatin1Char('.')));
    double v = 0;
    if (read) {
        t.replace(QLatin1Char(','), QLatin1Char('.'));
        QLocale c = QLocale::c();
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        v = c.toDouble(t, &read);
    }
    if (ok)
        *ok = read;
    return read ? v : 0;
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
    // The fields show their numbers as the C locale does ("0.5"); a typed decimal comma is
    // the same point.
    const double v = decimalValue(text, &ok);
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

namespace {

// The patterns of a filter: the words inside its last parentheses, or the whole text when it
// has none (as the file dialogs read it).
QStringList filterPatterns(const QString& filter)
{
    const qsizetype open = filter.lastIndexOf(QLatin1Char('('));
    const qsizetype close = filter.lastIndexOf(QLatin1Char(')'));
    const QString inside = open >= 0 && close > open ? filter.mid(open + 1, close - open - 1) : filter;
    return inside.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The extension of a plain "*.ext" pattern ("ext"), or "" for any other pattern.
QString plainExtension(const QString& pattern)
{
    if (!pattern.startsWith(QLatin1String("*.")) || pattern.size() < 3)
        return QString();
    const QString rest = pattern.mid(2);
    for (QChar c : rest)
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('['))
            return QString();
    return rest;
}

bool nameHasExtension(const QString& fileName, const QString& extension)
{
    return fileName.size() > extension.size() + 1 &&
           fileName.endsWith(QLatin1Char('.') + extension, Qt::CaseInsensitive);
}

// 1: the name ends in one of the filter's plain extensions; 0: it does not; -1: the filter
// holds a pattern of wild cards, which any name may match.
int filterTakesName(const QString& filter, const QString& fileName)
{
    const QStringList patterns = filterPatterns(filter);
    bool wild = false;
    for (const QString& pattern : patterns) {
        const QString extension = plainExtension(pattern);
        if (extension.isEmpty())
            wild = true;
        else if (nameHasExtension(fileName, extension))
            return 1;
    }
    return wild ? -1 : 0;
}

} // namespace

QString saveFilterForName(const QStringList& filters, const QString& chosen, const QString& name)
{
    const QString fileName = name.section(QLatin1Char('/'), -1);
    if (filterTakesName(chosen, fileName) != 0)
        return chosen;
    for (const QString& filter : filters) {
        if (filter != chosen && filterTakesName(filter, fileName) == 1)
            return filter;
    }
    return chosen;
}
