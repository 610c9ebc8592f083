// Screenshots of the controller's file operations: a frame saved as a PNG picture the way
// "Save" writes it (value 0 at the lower left, a bright marker in the first row), the
// multi-frame layout question and the "Error" box of a failed save.
#include <QApplication>
#include <QTabBar>
#include <QTimer>

#include <string>

#include "devhelmhost.h"
#include "qmpxframe.h"
#include "zv/IDataMgr.h"

namespace {

class ShotFilesCtrl : public devhelmtest::TestCtrl
{
public:
    using TestCtrl::TestCtrl;
    using DevCtrlMpx::showErrorBox;
};

// Grabs the modal dialog that the next call opens, then closes it.
void grabNextModal(const std::string& file)
{
    QTimer::singleShot(400, [file] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            w->grab().save(QString::fromStdString(file));
            w->close();
        }
    });
}

} // namespace

void filesShots(const std::string& out)
{
    zv::IZarvo* core = devhelmtest::core();
    QMpxFrame frame;
    QTabBar tabs;
    frame.resize(400, 400);
    ShotFilesCtrl ctrl(core, devhelmtest::simDevice(), &frame, &tabs);
    zv::IMpxFrame* f = devhelmtest::makeFrame(128, 96, ZV_FRAMETYPE_U32, 0);
    uint32_t* v = f->dataU32();
    for (unsigned y = 0; y < 96; ++y)
        for (unsigned x = 0; x < 128; ++x)
            v[x + 128 * y] = y < 6 && x < 40 ? 800 : x + 2 * y;
    f->incRefCount();
    ctrl.setFrame(f);
    frame.setRange(0, 400);
    ctrl.saveFrame(f, (out + "/devhelm_saved_frame.png").c_str(), core->dataMgr()->fileTypeFromID(ZV_FTYPE_PNG), 0, true);
    f->decRefCount();

    grabNextModal(out + "/devhelm_multiframe_type.png");
    ctrl.getMultiFrameTypeFlags();
    grabNextModal(out + "/devhelm_save_error.png");
    ctrl.showErrorBox("Cannot save /data/run/plain/run0.txt (error -1012).");
}
