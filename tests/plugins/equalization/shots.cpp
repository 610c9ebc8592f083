// A screenshot of the equalization window for a person to look at (run under an X server):
// the window the Timepix3 device's menu item "Equalization" opens, still the common base of
// the family forms. Usage: equalization_shots <dir>.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <string>

#include "eqhost.h"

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
    QApplication app(argc, argv);
    const std::string failed = startCore();
    if (!failed.empty()) {
        fprintf(stderr, "%s\n", failed.c_str());
        removeTestDir();
        return 1;
    }
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
    const zv::IMenuItem* item = menuEntry(device, "Equalization");
    if (!item) {
        fprintf(stderr, "no menu item\n");
        return 1;
    }
    item->callFunc();
    std::vector<QWidget*> forms = windowsOfClass("PluginEqualization::EqMpxForm");
    if (forms.size() != 1) {
        fprintf(stderr, "%zu windows\n", forms.size());
        return 1;
    }
    QWidget* form = forms[0];
    form->move(20, 20);
    spin(500);
    form->grab().save(QString::fromStdString(out + "/equalization_window.png"));
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(out + "/equalization_screen.png"));
    printf("window %dx%d visible %d\n", form->width(), form->height(), form->isVisible() ? 1 : 0);
    exitCore();
    removeTestDir();
    return 0;
}
