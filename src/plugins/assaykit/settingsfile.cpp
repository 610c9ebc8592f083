#include "settingsfile.h"

#include <QDebug>
#include <QFile>
#include <QString>

#include "zv/ISettings.h"
#include "zv/containers.h"

namespace PluginAssaykit {

int saveSettingsFile(zv::ISettings* settings)
{
    if (!settings)
        return -1;
    zv::String path;
    settings->getFilePathStr(&path);
    if (path.get() && *path.get() && !QFile::exists(QString::fromUtf8(path.get()))) {
        QFile file(QString::fromUtf8(path.get()));
        if (!file.open(QIODevice::WriteOnly))
            qDebug().noquote() << QStringLiteral("Cannot create the settings file %1").arg(QString::fromUtf8(path.get()));
    }
    const int rc = settings->save();
    if (rc != 0)
        qDebug().noquote() << QStringLiteral("Cannot save the settings: %1").arg(QString::fromUtf8(settings->getLastError()));
    return rc;
}

} // namespace PluginAssaykit
