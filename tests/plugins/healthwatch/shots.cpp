// Screenshots of the device monitor window for a person to look at (run under an X server):
// the "Parameters" tab of the Timepix device, and the "Graphs" tab after sixty samples of
// three ticked parameters that the program changes between the samples. Usage:
// healthwatch_shots <dir>.
#include <QApplication>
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
    if (argc < 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    if (!makeTestDir())
        return 1;
    int result = 1;
    {
        QApplication app(argc, argv);
        const std::string failed = startCore();
        zv::IDev* device = failed.empty() ? deviceOfType(ZV_DEVTYPE_MPX2) : nullptr;
        const zv::IMenuItem* item = menuEntry(device, "Device monitor");
        if (!item) {
            fprintf(stderr, "no menu item %s\n", failed.c_str());
            removeTestDir();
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
        window->hide();
        exitCore();
        result = 0;
    }
    removeTestDir();
    return result;
}
