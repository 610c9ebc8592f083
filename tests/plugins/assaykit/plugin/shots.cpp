// Screenshots for a person to look at (run under an X server): the "Measurements" window of
// the plug-in loaded from "zarvo.ini" with a Timepix3 and a Medipix2 device, and the frame
// chooser over a file of three frames with the second one previewed.
// Usage: assaykit_shots <dir>.
#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "eqhost.h"
#include "qdlgchooseframefromfile.h"
#include "qmpxframepanel.h"
#include "ui_qdlgchooseframefromfile.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    setenv("ZV_HOST_DEVICES", "tpx3,mpx2", 1);
    if (!makeTestDir())
        return 1;
    QApplication app(argc, argv);
    const std::string failed = startCore();
    if (!failed.empty()) {
        fprintf(stderr, "%s\n", failed.c_str());
        removeTestDir();
        return 1;
    }
    const zv::IMenuItem* item = childEntry(core()->zarvoMenu(), "Measurement");
    std::vector<QWidget*> windows = windowsOfClass("PluginAssaykit::MainWindow");
    if (!item || windows.empty()) {
        fprintf(stderr, "no menu item or window\n");
        return 1;
    }
    item->callFunc();
    QWidget* window = windows.front();
    spin(300);
    bool saved = true;
    const QString measurements = QString::fromStdString(out + "/assaykit_measurements.png");
    saved = window->grab().save(measurements) && saved;
    printf("%s\n", measurements.toUtf8().constData());

    // Three frames of a gradient whose steepness grows with the frame number.
    const std::string file = out + "/assaykit_three.zmf";
    std::remove(file.c_str());
    for (int k = 0; k < 3; ++k) {
        zv::IMpxFrame* frame = core()->dataMgr()->createFrame(64, 64, ZV_FRAMETYPE_U32);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                frame->dataU32()[y * 64 + x] = (x + y) * uint32_t(k + 1) + ((x / 8 + y / 8) % 2) * 40;
        frame->save(file.c_str(), ZV_FTYPE_MULTI_FRAME, 0);
        frame->destroy();
    }
    const QString chooserShot = QString::fromStdString(out + "/assaykit_chooser.png");
    QDlgChooseFrameFromFile chooser;
    QTimer::singleShot(300, [&] {
        chooser.ui->sbFrame->setValue(2);
        QTimer::singleShot(300, [&] {
            saved = chooser.grab().save(chooserShot) && saved;
            printf("%s\n", chooserShot.toUtf8().constData());
            chooser.ui->bbOkCancel->button(QDialogButtonBox::Ok)->click();
        });
    });
    const int chosen = chooser.chooseFrame(core(), QString::fromStdString(file));
    printf("chosen %d\n", chosen);
    exitCore();
    removeTestDir();
    return saved && chosen == 1 ? 0 : 1;
}
