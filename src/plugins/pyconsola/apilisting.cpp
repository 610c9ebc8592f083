#include "apilisting.h"

#include <QStringList>

void ApiListing::parse(const QString& text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString current;
    bool haveObject = false;
    QList<QString> currentFuncs;
    QString comment;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (!raw.startsWith(QLatin1Char(' ')) && !raw.startsWith(QLatin1Char('#'))) {
            if (haveObject)
                objectFuncs[current] = currentFuncs;
            // Method lines before the first header belong to no object: never to this one.
            currentFuncs.clear();
            current = line;
            haveObject = true;
            objects.append(current);
            comment.clear();
        } else if (line.startsWith(QLatin1String("#define"))) {
            QString rest = line.mid(8);
            if (!line.startsWith(QLatin1String("#define ")))
                rest.clear();
            const qsizetype next = rest.indexOf(QLatin1String("#define "));
            if (next >= 0)
                rest = rest.left(next);
            constants.append(rest);
        } else if (line.startsWith(QLatin1Char('#'))) {
            comment += line + QLatin1Char('\n');
        } else {
            const QString entry = current + QStringLiteral(": ") + line;
            functions.append(entry);
            currentFuncs.append(entry);
            funcInfo[entry] = current + QStringLiteral(":\n") + line + QLatin1Char('\n') + comment;
            comment.clear();
        }
    }
    if (haveObject)
        objectFuncs[current] = currentFuncs;
}

QList<QString> filterApiList(const QString& text, const QList<QString>& list)
{
    const QString needle = text.toLower();
    QList<QString> result;
    for (const QString& entry : list) {
        const qsizetype split = entry.indexOf(QStringLiteral(": "));
        // The part after the first ": " (the signature of a function entry).
        const QString key = split >= 0 ? entry.split(QStringLiteral(": ")).value(1) : entry;
        if (key.toLower().contains(needle))
            result.append(entry);
    }
    return result;
}

