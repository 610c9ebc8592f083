// The measurement manager object of the measurement plug-in: the measurement window owns one
// and hands it to every measurement view it creates, which keeps the pointer. It holds no
// state of its own yet. GUI thread only.
#pragma once

#include <QObject>

namespace PluginAssaykit {

class Runbook : public QObject
{
    Q_OBJECT
public:
    // Without a parent: the measurement window deletes it after its views are gone.
    Runbook();
    ~Runbook() override;
};

} // namespace PluginAssaykit
