/*
 * Builds the bare frame of a window, a blank widget over a status bar with a menu bar on top, and
 * puts the device's full name in its title.
 */
#include "pendingviews.h"

#include <QLabel>
#include <QMenuBar>
#include <QVBoxLayout>

#include "qfancystatusbar.h"
#include "zv/IDev.h"

namespace PluginAssaykit {

namespace {

// A null device gives an empty name, so the title then reads "Radiography ()".
QString deviceName(zv::IDev* device) { return device ? QString::fromStdString(device->fullName()) : QString(); }

} // namespace

// The device is read here for the title and not kept; the two unnamed parameters are ignored.
ViewRadiography::ViewRadiography(QWidget* parent, zv::IZarvo*, Runbook*, zv::IDev* device) : QMainWindow(parent)
{
    setObjectName("PluginAssaykit__ViewRadiography");
    resize(1059, 618);
    auto* central = new QWidget(this);
    central->setObjectName("centralwidget");
    auto* layout = new QVBoxLayout(central);
    layout->setObjectName("verticalLayout");
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* widget = new QWidget(central);
    widget->setObjectName("widget");
    // Stretch 1 gives the blank widget the spare height, so the status bar stays a strip below it.
    layout->addWidget(widget, 1);
    auto* status = new QFancyStatusBar(central);
    status->setObjectName("widget_2");
    layout->addWidget(status);
    setCentralWidget(central);
    auto* bar = new QMenuBar(this);
    bar->setObjectName("menubar");
    setMenuBar(bar);
    setWindowTitle(tr("Radiography (%1)").arg(deviceName(device)));
}

} // namespace PluginAssaykit
