// Stand-ins for the measurement views that are not built yet (triggered measurement): each
// is an empty top-level window titled with its measurement and its device, so that the
// "Measurements" window, the device menus and the core menu work end to end. GUI thread only.
#pragma once

#include <QMainWindow>
#include <QString>

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class Runbook;

class PendingView : public QMainWindow
{
    Q_OBJECT
public:
    // The title is the measurement's name, followed by the device's full name in brackets
    // when there is a device.
    PendingView(QWidget* parent, zv::IDev* device, const QString& measurement, const char* objectName);
};

// Works with several devices: the device argument is not used.
class ViewTriggerMeas : public PendingView
{
    Q_OBJECT
public:
    ViewTriggerMeas(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
};

// The radiography view: no module ever makes one, its button stays hidden.
class ViewRadiography : public QMainWindow
{
    Q_OBJECT
public:
    ViewRadiography(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
};

} // namespace PluginAssaykit
