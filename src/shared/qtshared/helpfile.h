// The program's manual: the PDF file "help/ZarvoPro.pdf" in the application directory,
// shown with the desktop's viewer from every Help action.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

// The manual's local-file URL under appDir (null: the current folder). A local-file URL,
// because the folder name may hold blanks, "#" or "%", which a text glued after "file:///"
// would turn into something else.
QUrl helpFileUrl(const char* appDir);

// Why the file at path cannot be shown ("The help file /x/help/ZarvoPro.pdf was not found."),
// or an empty text when it exists and can be read.
QString helpFileProblem(const QString& path);

// Shows the manual at url: a missing or unreadable file, or a desktop that starts no viewer,
// gives a warning that names the file, on parent, and the same text to log (may be empty).
// True when the viewer was asked to open it. GUI thread only.
bool openHelpFile(QWidget* parent, const QUrl& url, const std::function<void(const QString&)>& log = {});

// What asks the desktop to open a URL (QDesktopServices::openUrl unless replaced); tests put
// their own here so that no viewer starts. An empty function restores the desktop's. Returns
// the one it replaced.
using UrlOpener = std::function<bool(const QUrl&)>;
UrlOpener setHelpUrlOpener(UrlOpener opener);
