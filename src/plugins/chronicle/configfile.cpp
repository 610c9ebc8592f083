#include "configfile.h"

#include <QFile>
#include <QSaveFile>

namespace PluginChronicle {

bool readConfigFile(const QString& path, QString& text, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QString("Cannot open file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    // A read that fails half-way must not pass for the file's whole content.
    if (file.error() != QFileDevice::NoError) {
        error = QString("Cannot read file %1: %2").arg(path, file.errorString());
        return false;
    }
    text = QString::fromUtf8(bytes);
    return true;
}

bool saveConfigFile(const QString& path, const QString& text, QString& error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QString("Cannot save file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        error = QString("Cannot save file %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace PluginChronicle
