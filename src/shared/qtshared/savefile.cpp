/*
 * Puts bytes or an encoded picture in place of a file and returns the reason of a failure, empty
 * on success. A picture is encoded in memory first, so one that cannot be encoded never reaches
 * the file; its bytes then go the way of plain data. Each outcome is also kept per thread.
 */
#include "savefile.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>

namespace zv {

namespace {
thread_local QString tLastSaveError;
}

QString saveFileData(const QString& path, const QByteArray& data, bool sync)
{
    QString reason;
    if (path.isEmpty()) {
        reason = QStringLiteral("no file name");
    } else {
        SaveFile file(QFile::encodeName(path).toStdString(), sync);
        // Stops at the first step that fails, so a partly written file is never committed.
        if (!file.open() || !file.write(data.constData(), size_t(data.size())) || !file.commit())
            reason = QString::fromLocal8Bit(file.error().c_str());
    }
    // Stored on success too: the empty reason clears an earlier failure.
    setLastSaveError(reason);
    return reason;
}

QString saveImageFile(const QImage& image, const QString& path, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const QByteArray suffix = QFileInfo(path).suffix().toLatin1();
    // Without a format, "run.jpg" is encoded as jpg and "run" as PNG.
    if (!image.save(&buffer, format ? format : (suffix.isEmpty() ? "PNG" : suffix.constData()))) {
        const QString reason = QStringLiteral("the picture cannot be encoded as %1")
                                   .arg(QString::fromLatin1(format ? QByteArray(format) : suffix));
        setLastSaveError(reason);
        return reason;
    }
    return saveFileData(path, bytes);
}

QString lastSaveError() { return tLastSaveError; }

void setLastSaveError(const QString& reason) { tLastSaveError = reason; }

QString saveFailedText(const QString& path, const QString& reason)
{
    return QStringLiteral("Cannot save %1: %2").arg(path, reason);
}

} // namespace zv
