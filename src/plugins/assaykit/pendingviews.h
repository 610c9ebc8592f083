// The radiography view, which no module makes: its button stays hidden. GUI thread only.
#pragma once

#include <QMainWindow>
#include <QString>

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class Runbook;

// The radiography view: no module ever makes one, its button stays hidden.
class ViewRadiography : public QMainWindow
{
    Q_OBJECT
public:
    ViewRadiography(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
};

} // namespace PluginAssaykit
