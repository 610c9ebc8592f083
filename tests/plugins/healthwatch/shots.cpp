// Screenshots of the device monitor window for a person to look at (run under an X server):
// the "Parameters" tab of the Timepix device, and the "Graphs" tab after sixty samples of
// three ticked parameters that the program changes between the samples, and both once the
// device has gone. Usage: healthwatch_shots <dir>.
#include <QListWidget>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <string>

#include "eqhost.h"
#include "mainwindow.h"
#include "tabgraph.h"
#include "zv/IParam.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    return shotsMain(argc, argv, [](const std::string& out) {
        zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
        const zv::IMenuItem* item = menuEntry(device, "Device monitor");
        if (!item) {
            fprintf(stderr, "no menu item\n");
            return 1;
        }
        zv::IParamMgr* params = device->parameters();
        zv::IParam* temp = params->createDouble("Temperature", "Chip temperature", 41.0, nullptr, 0, 0);
        zv::IParam* ready = params->createBOOL("Ready", "Device ready", 1, nullptr, 0, 0);
        item->callFunc();
        auto* window = static_cast<PluginHealthwatch::MainWindow*>(windowsOfClass("PluginHealthwatch::MainWindow").front());
        spin(300);
        window->grab().save(QString::fromStdString(out + "/healthwatch_params.png"));

        window->tabs->setCurrentIndex(1);
        PluginHealthwatch::TabGraph* graph = window->tabGraph;
        for (const char* name : {"Gain", "Temperature", "Ready"}) {
            QListWidgetItem* it = graph->paramList->findItems(name, Qt::MatchExactly).front();
            it->setCheckState(Qt::Checked);
            graph->onItemSelected(it);
        }
        graph->onStartButton();
        graph->timer->stop();
        for (int i = 0; i < 60; ++i) {
            temp->setDouble(41.0 + 6.0 * std::sin(i / 8.0));
            ready->setBOOL((i / 10) % 2 == 0);
            params->get("Gain")->setI32(i / 15);
            graph->onTimer();
        }
        spin(300);
        window->grab().save(QString::fromStdString(out + "/healthwatch_graphs.png"));
        // The same window once its device has gone: the plot stays, Start is off.
        window->stopForRemoval(5000);
        spin(300);
        window->grab().save(QString::fromStdString(out + "/healthwatch_removed.png"));
        window->tabs->setCurrentIndex(0);
        spin(100);
        window->grab().save(QString::fromStdString(out + "/healthwatch_removed_params.png"));
        window->hide();
        return 0;
    });
}
