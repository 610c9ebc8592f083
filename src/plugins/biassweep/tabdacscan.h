// The "DAC Scan" tab of the DAC-scans window: the counting sweep's page.
#pragma once

#include <QWidget>

class QISettings;
namespace zv {
class IZarvo;
class IDev;
} // namespace zv

namespace PluginBiassweep {

class TabDacScan : public QWidget
{
    Q_OBJECT
public:
    explicit TabDacScan(QWidget* parent = nullptr) : QWidget(parent) { setObjectName("TabDacScan"); }

    void initialize(zv::IZarvo* /*core*/, zv::IDev* /*device*/, QISettings* /*settings*/) {}

signals:
    void sigStatusBarProgress(QString dacName, QString dacValue, double progress);
};

} // namespace PluginBiassweep
