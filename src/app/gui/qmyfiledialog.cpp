#include "qmyfiledialog.h"

#include "qtutils.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace {

const char* const KEY_DEFAULT_DIR = "DefaultOpenFileDir";
const char* const KEY_SELECTED_FILTER = "SelectedFilter";

QSettings settings()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Korvane"), QStringLiteral("Zarvo"));
}

// The caller's key when dir is "::" followed by it, else an empty text.
QString callerKey(const QString& dir)
{
    return dir.startsWith(QLatin1String("::")) ? dir.mid(2) : QString();
}

// A save dialog whose default suffix is that of the filter selected when the name is taken:
// a filter selected without the user's hand (selectNameFilter) emits no filterSelected, and a
// stale suffix would give the name another type's extension.
class SuffixFollowingDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    void accept() override
    {
        setDefaultSuffix(QMyFileDialog::suffixOfFilter(selectedNameFilter()));
        QFileDialog::accept();
    }
};

} // namespace

QString QMyFileDialog::startFolder(const QString& dir)
{
    QSettings store = settings();
    QString folder = dir;
    if (dir.startsWith(QLatin1String("::")))
        folder = store.value(callerKey(dir)).toString();
    if (folder.isEmpty())
        folder = store.value(KEY_DEFAULT_DIR).toString();
    return folder;
}

void QMyFileDialog::rememberFolder(const QString& dir, const QString& chosenFile)
{
    QSettings store = settings();
    const QString folder = QFileInfo(chosenFile).absolutePath();
    if (dir.startsWith(QLatin1String("::")))
        store.setValue(callerKey(dir), folder);
    store.setValue(KEY_DEFAULT_DIR, folder);
}

QString QMyFileDialog::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter, QString* selectedFilter, QFileDialog::Options options)
{
    const QString name =
        QFileDialog::getOpenFileName(parent, caption, startFolder(dir), filter, selectedFilter, options);
    if (name.isEmpty())
        return QString();
    rememberFolder(dir, name);
    return QDir::toNativeSeparators(name);
}

QStringList QMyFileDialog::getOpenFileNames(QWidget* parent, const QString& caption, const QString& dir,
                                            const QString& filter, QString* selectedFilter,
                                            QFileDialog::Options options)
{
    const QStringList names =
        QFileDialog::getOpenFileNames(parent, caption, startFolder(dir), filter, selectedFilter, options);
    if (names.isEmpty())
        return QStringList();
    rememberFolder(dir, names.first());
    QStringList result;
    for (const QString& name : names)
        result.append(QDir::toNativeSeparators(name));
    return result;
}

QString QMyFileDialog::getOpenFileDirectoryName(QWidget* parent, const QString& caption, const QString& dir)
{
    QFileDialog dialog(parent, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowTitle(caption);
    dialog.setDirectory(startFolder(dir));
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return QString();
    rememberFolder(dir, chosen.first());
    return chosen.first();
}

QString QMyFileDialog::getOpenDirectoryName(QWidget* parent, const QString& caption, const QString& dir,
                                           QFileDialog::Options options)
{
    const QString name = QFileDialog::getExistingDirectory(parent, caption, startFolder(dir), options);
    if (name.isEmpty())
        return QString();
    // The folder holding the chosen one, so that the next dialog shows it beside its siblings.
    rememberFolder(dir, QDir::cleanPath(name));
    return QDir::toNativeSeparators(name);
}

QString QMyFileDialog::suffixOfFilter(const QString& filter)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(".*\\(\\*\\.(.*)\\)")));
    const QRegularExpressionMatch match = pattern.match(filter);
    if (!match.hasMatch())
        return QString();
    // "Images (*.png *.jpg)" captures "png *.jpg": only the first pattern names a suffix.
    QString suffix = match.captured(1).section(QLatin1Char(' '), 0, 0);
    if (suffix.contains(QLatin1Char('*')) || suffix.contains(QLatin1Char('?')) || suffix.contains(QLatin1Char('[')))
        return QString();
    return suffix;
}

QString QMyFileDialog::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter, QString* selectedFilter, QFileDialog::Options options,
                                       const QString& defaultName)
{
    QString chosenFilter;
    if (selectedFilter && !selectedFilter->isEmpty())
        chosenFilter = *selectedFilter;
    else
        chosenFilter = settings().value(KEY_SELECTED_FILTER).toString();

    QString startPath = startFolder(dir);
    if (!defaultName.isEmpty()) {
        // The remembered value is a folder: the name goes inside it. Only a start path that
        // names a file gives way to the folder holding it; taking the parent of a folder made
        // every save start one level higher than the one before.
        const QFileInfo start(startPath);
        const QString folder = startPath.isEmpty() || start.isDir() ? startPath : start.absolutePath();
        startPath = folder.isEmpty() ? defaultName
                                     : QDir::toNativeSeparators(QDir(folder).absolutePath() + QLatin1Char('/') + defaultName);
    }

    // A dialog object rather than the static call: its default suffix follows the chosen
    // filter, so the question about overwriting a file asks about the name that is saved.
    SuffixFollowingDialog dialog(parent, caption, startPath, filter);
    dialog.setOptions(options);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!chosenFilter.isEmpty())
        dialog.selectNameFilter(chosenFilter);
    dialog.setDefaultSuffix(suffixOfFilter(dialog.selectedNameFilter()));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog](const QString& selected) { dialog.setDefaultSuffix(suffixOfFilter(selected)); });

    QString name;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        name = dialog.selectedFiles().first();
    if (name.isEmpty())
        return QString();

    // A typed extension that another filter names ("run.h5" under "ASCII Frame (*.txt)")
    // saves in that filter's type: the callers pick the type by the filter handed back.
    chosenFilter = saveFilterForName(dialog.nameFilters(), dialog.selectedNameFilter(), name);
    QSettings store = settings();
    if (dir.startsWith(QLatin1String("::")))
        store.setValue(callerKey(dir), QFileInfo(name).absolutePath());
    if (!chosenFilter.isEmpty()) {
        store.setValue(KEY_SELECTED_FILTER, chosenFilter);
        const QString suffix = suffixOfFilter(chosenFilter);
        if (QFileInfo(name).suffix().isEmpty() && !suffix.isEmpty())
            name += QLatin1Char('.') + suffix;
    }
    store.setValue(KEY_DEFAULT_DIR, QFileInfo(name).absolutePath());
    if (selectedFilter)
        *selectedFilter = chosenFilter;
    return QDir::toNativeSeparators(name);
}
