#include "helpfile.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

#include <utility>

namespace {

UrlOpener& urlOpener()
{
    static UrlOpener opener;
    return opener;
}

} // namespace

QUrl helpFileUrl(const char* appDir)
{
    return QUrl::fromLocalFile(QString::fromUtf8(appDir ? appDir : ".") + "/help/ZarvoPro.pdf");
}

QString helpFileProblem(const QString& path)
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("The help file %1 was not found.").arg(shown);
    // A folder of that name, or a file the user may not read, would leave the viewer with an
    // error of its own or none at all; opening it here is what the viewer would do.
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("The help file %1 cannot be read.").arg(shown);
    return {};
}

bool openHelpFile(QWidget* parent, const QUrl& url, const std::function<void(const QString&)>& log)
{
    // Without the file, or without a program to show it, the desktop says nothing a user sees.
    QString problem = helpFileProblem(url.toLocalFile());
    if (problem.isEmpty()) {
        const UrlOpener& opener = urlOpener();
        const bool opened = opener ? opener(url) : QDesktopServices::openUrl(url);
        if (opened)
            return true;
        problem = QStringLiteral("No program could be started to show the help file %1.")
                      .arg(QDir::toNativeSeparators(url.toLocalFile()));
    }
    if (log)
        log(problem);
    QMessageBox::warning(parent, QStringLiteral("Help"), problem);
    return false;
}

UrlOpener setHelpUrlOpener(UrlOpener opener)
{
    return std::exchange(urlOpener(), std::move(opener));
}
