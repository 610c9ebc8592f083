#include "loadedfile.h"

#include <QDir>
#include <QFileInfo>

namespace loadedfile {

QString text(const QStringList& paths, const QString& kind)
{
    if (paths.isEmpty())
        return QString();
    const QString name = QFileInfo(paths.first()).fileName();
    if (paths.size() == 1)
        return QStringLiteral("%1: %2").arg(kind.isEmpty() ? QStringLiteral("File") : kind, name);
    return QStringLiteral("%1: %2 and %3 more")
        .arg(kind.isEmpty() ? QStringLiteral("Files") : kind, name)
        .arg(paths.size() - 1);
}

QString toolTip(const QStringList& paths)
{
    QStringList native;
    for (const QString& p : paths)
        native.append(QDir::toNativeSeparators(QFileInfo(p).absoluteFilePath()));
    return native.join(QLatin1Char('\n'));
}

QString failure(const QString& path, const QString& reason)
{
    QString why = reason.trimmed();
    while (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    // The whole path: a failure is read once, and files of one name may lie in several folders.
    const QString name = QDir::toNativeSeparators(path);
    return why.isEmpty() ? QStringLiteral("Cannot load %1").arg(name) : QStringLiteral("Cannot load %1: %2").arg(name, why);
}

QString reasonFor(const QString& path, const QString& otherwise)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("no such file");
    if (info.isDir())
        return QStringLiteral("it is a folder");
    if (!info.isReadable())
        return QStringLiteral("the file cannot be read");
    return otherwise.isEmpty() ? QStringLiteral("it holds no frame this program reads") : otherwise;
}

Label::Label(QWidget* parent, const QString& kind) : QLabel(parent), mKind(kind)
{
    setObjectName(QStringLiteral("lLoadedFile"));
    // A long name gives way before the status bar widens the window past a small screen; the
    // tool tip holds it whole.
    setMinimumWidth(1);
    hide();
}

void Label::setFiles(const QStringList& paths)
{
    mFiles = paths;
    setText(loadedfile::text(paths, mKind));
    setToolTip(loadedfile::toolTip(paths));
    setVisible(!paths.isEmpty());
}

} // namespace loadedfile
