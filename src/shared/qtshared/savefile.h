// Saving a window's results so that a failed save never destroys the file that was there:
// the bytes go to a temporary beside the file, every write, the flush and the close are
// checked, and only then is it renamed over the old name (zv::SaveFile). The reason of a
// failure is the system's text ("No space left on device", "Read-only file system", "Is a
// directory"), shown beside the file name.
#pragma once

#include <QByteArray>
#include <QString>

#include "filesave.h"

class QImage;

namespace zv {

// Replaces the file at path with data; empty, or the reason. sync: forced to the disk first
// (settings that must survive a power cut).
QString saveFileData(const QString& path, const QByteArray& data, bool sync = false);

// The image encoded as format (by default as path's suffix names it) replacing the file at
// path; empty, or the reason.
QString saveImageFile(const QImage& image, const QString& path, const char* format = nullptr);

// The reason of the last failed save of this thread made by a save function that answers
// only true or false; empty after a successful one.
QString lastSaveError();
void setLastSaveError(const QString& reason);

// "Cannot save <path>: <reason>", for boxes and logs.
QString saveFailedText(const QString& path, const QString& reason);

} // namespace zv
