/*
 * Saves a settings store, logs the store's error text for a nonzero result and returns -1 silently
 * for a null store.
 */
#include "settingsfile.h"

#include <QDebug>
#include <QString>

#include "zv/ISettings.h"

namespace PluginAssaykit {

int saveSettingsFile(zv::ISettings* settings)
{
    if (!settings)
        return -1;
    const int rc = settings->save();
    if (rc != 0)
        qDebug().noquote() << QStringLiteral("Cannot save the settings: %1").arg(QString::fromUtf8(settings->getLastError()));
    return rc;
}

} // namespace PluginAssaykit
