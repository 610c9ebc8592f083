#include "configfile.h"

#include <QFile>

#include "filesave.h"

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
    // Configuration the program reads at its next start: forced to the disk before it
    // replaces the old one.
    zv::SaveFile file(QFile::encodeName(path).toStdString(), true);
    const QByteArray bytes = text.toUtf8();
    if (!file.open() || !file.write(bytes.constData(), size_t(bytes.size())) || !file.commit()) {
        error = QString("Cannot save file %1: %2").arg(path, QString::fromLocal8Bit(file.error().c_str()));
        return false;
    }
    return true;
}

} // namespace PluginChronicle
