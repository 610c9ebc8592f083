#include "helpfile.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QApplication>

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

namespace {

QString noViewerProblem(const QUrl& url)
{
    return QStringLiteral("No program could be started to show the help file %1.")
        .arg(QDir::toNativeSeparators(url.toLocalFile()));
}

void reportProblem(QWidget* parent, const QString& problem, const std::function<void(const QString&)>& log)
{
    if (log)
        log(problem);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Help"), problem, QMessageBox::Ok, parent);
    // The path is there to be copied into a viewer the user starts by hand.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

// The desktop's launcher hands the file on and returns at once, successful also when no
// program on the desktop shows PDF files: its answer comes as its exit status, which a
// detached start never sees. So it runs as a child whose end is watched; a failure then gets
// the same warning as a file that is missing.
bool launchWithDesktop(QWidget* parent, const QUrl& url, const std::function<void(const QString&)>& log)
{
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (launcher.isEmpty())
        return QDesktopServices::openUrl(url);
    auto* process = new QProcess(qApp);
    QPointer<QWidget> owner = parent;
    const bool hadParent = parent != nullptr;
    QObject::connect(process, &QProcess::finished, process,
                     [process, owner, hadParent, url, log](int exitCode, QProcess::ExitStatus status) {
                         process->deleteLater();
                         // Killed (by the program's exit among others): nothing to tell.
                         if (status != QProcess::NormalExit || exitCode == 0 || QCoreApplication::closingDown())
                             return;
                         // A window closed meanwhile takes its log with it.
                         if (hadParent && !owner)
                             return;
                         reportProblem(owner, noViewerProblem(url), log);
                     });
    process->setProgram(launcher);
    process->setArguments({url.toString()});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted(5000)) {
        delete process;
        return false;
    }
    return true;
}

} // namespace

bool openHelpFile(QWidget* parent, const QUrl& url, const std::function<void(const QString&)>& log)
{
    // Without the file, or without a program to show it, the desktop says nothing a user sees.
    QString problem = helpFileProblem(url.toLocalFile());
    if (problem.isEmpty()) {
        const UrlOpener& opener = urlOpener();
        const bool opened = opener ? opener(url) : launchWithDesktop(parent, url, log);
        if (opened)
            return true;
        problem = noViewerProblem(url);
    }
    reportProblem(parent, problem, log);
    return false;
}

UrlOpener setHelpUrlOpener(UrlOpener opener)
{
    return std::exchange(urlOpener(), std::move(opener));
}
