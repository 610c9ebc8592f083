// The holder through which a per-device window receives its plug-in settings store. Windows
// read and write the store directly through the held pointer; the holder only decides who
// ends the store.
#pragma once

#include "zv/ISettings.h"

class QISettings
{
public:
    // Takes the store (may be null); with owner set, the holder ends it with destroy().
    QISettings(zv::ISettings* settings, bool owner) : settings(settings), owner(owner) {}
    QISettings(const QISettings&) = delete;
    QISettings& operator=(const QISettings&) = delete;
    virtual ~QISettings()
    {
        if (owner && settings)
            settings->destroy();
    }

    zv::ISettings* settings;
    bool owner;
};
