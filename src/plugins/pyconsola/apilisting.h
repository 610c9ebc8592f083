// The API listing of the Function List window as read from its text: the object blocks,
// their method entries with information texts, and the constants. Plain data, no widgets.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

struct ApiListing
{
    QList<QString> objects;
    QHash<QString, QList<QString>> objectFuncs;
    QList<QString> functions;
    QList<QString> constants;
    QHash<QString, QString> funcInfo;
    void parse(const QString& text);
};

// The entries of list whose key contains text in any letter case: the part after ": " for
// an entry that has one, the whole entry otherwise; an empty text keeps every entry.
QList<QString> filterApiList(const QString& text, const QList<QString>& list);
