// How a window names the file it shows. A window that shows what it loaded from a file says
// which file in its status bar: the file's name, with the full path on hover. A load that
// fails leaves the name of what is still shown and says why; a window whose content is
// replaced by a new measurement drops the name, so that it never names a file it no longer
// shows.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

namespace loadedfile {

// "File: frame.txt", or for several files "Files: ob_001.txt and 9 more"; kind names what the
// files hold where a window shows more than one kind ("Open beam: ob.zmf"). Empty without
// paths.
QString text(const QStringList& paths, const QString& kind = QString());
// The full paths in the system's notation, one a line.
QString toolTip(const QStringList& paths);
// "Cannot load /data/frame.txt: reason", with the path as given (the reason without a final
// full stop; without a reason "Cannot load /data/frame.txt").
QString failure(const QString& path, const QString& reason);
// Why path gave nothing to show, as far as the file system tells: "no such file", "the file
// cannot be read", "it is a folder", or otherwise (default: it holds no frame this program
// reads).
QString reasonFor(const QString& path, const QString& otherwise = QString());

// A status-bar label naming the files a window shows; hidden while it names none.
class Label : public QLabel
{
    Q_OBJECT
public:
    explicit Label(QWidget* parent = nullptr, const QString& kind = QString());
    // Names paths (none: hides).
    void setFiles(const QStringList& paths);
    void clearFiles() { setFiles({}); }
    const QStringList& files() const { return mFiles; }

private:
    QString mKind;
    QStringList mFiles;
};

} // namespace loadedfile
