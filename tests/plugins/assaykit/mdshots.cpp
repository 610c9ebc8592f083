// A screenshot of the material-decomposition window for a person to look at: a 3 x 3
// calibration grid on a synthetic calibration pair of the simulated Timepix, its items in the
// calibration plot, a decomposed sample with material 1 shown, and a selected region whose
// statistics fill the labels. Run under an X server; writes md_view.png into the folder given
// as the first argument (default: the working folder).
#include <QApplication>
#include <QDir>

#include <cmath>
#include <cstdio>

#include "huescanhost.h"
#include "mdgrid.h"
#include "qmdcalibgrid.h"
#include "runbook.h"
#include "ui_viewmaterialdecom.h"
#include "viewmaterialdecom.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

using PluginAssaykit::FrameRef;

int main(int argc, char** argv)
{
    if (!hstest::makeTestDir())
        return 1;
    int rc = 0;
    {
        QApplication app(argc, argv);
        const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
        const std::string started = hstest::startCore();
        if (!started.empty()) {
            fprintf(stderr, "core: %s\n", started.c_str());
            return 1;
        }
        PluginAssaykit::Runbook runbook;
        {
            zv::IDev* device = hstest::deviceOfType(ZV_DEVTYPE_MPX2);
            PluginAssaykit::ViewMaterialDecom view(nullptr, hstest::core(), &runbook, device);
            view.show();
            zv::IDataMgr* m = hstest::core()->dataMgr();
            const uint32_t w = 256, h = 256;
            // Calibration (signals above the open beam): 3 x 3 fields of 40 x 40 pixels; material 1 along the columns and
            // material 2 along the rows change both thresholds' signals, not in proportion.
            FrameRef cal[2] = {FrameRef(m->createFrame(w, h, ZV_FRAMETYPE_DOUBLE)),
                               FrameRef(m->createFrame(w, h, ZV_FRAMETYPE_DOUBLE))};
            cal[0]->fillWithValue(0);
            cal[1]->fillWithValue(0);
            PluginAssaykit::Grid grid;
            grid.columns = grid.rows = 3;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) {
                    PluginAssaykit::GridPoint p;
                    p.area = QRect(20 + c * 80, 20 + r * 80, 40, 40);
                    p.value1 = c;
                    p.value2 = r;
                    grid.points.append(p);
                    for (int y = p.area.top(); y <= p.area.bottom(); ++y)
                        for (int x = p.area.left(); x <= p.area.right(); ++x) {
                            const double noise = std::sin(x * 0.7 + y * 1.3) * 0.4;
                            cal[0]->dataDouble()[size_t(y) * w + x] = 20 * c + 6 * r + c * r + noise;
                            cal[1]->dataDouble()[size_t(y) * w + x] = 8 * c + 18 * r + 0.5 * c * r - noise;
                        }
                }
            view.grid = grid;
            view.calibPair[0] = std::move(cal[0]);
            view.calibPair[1] = std::move(cal[1]);
            view.calculateCalibItems();
            view.ui->frGrid->setItems(view.calibItems, grid.columns, grid.rows);
            // The sample: a wedge of material 1 across, a step of material 2 down.
            FrameRef s[2] = {FrameRef(m->createFrame(w, h, ZV_FRAMETYPE_DOUBLE)),
                             FrameRef(m->createFrame(w, h, ZV_FRAMETYPE_DOUBLE))};
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const double a = 2.0 * x / w, b = y < h / 2 ? 0.5 : 1.5;
                    s[0]->dataDouble()[size_t(y) * w + x] = 20 * a + 6 * b + a * b;
                    s[1]->dataDouble()[size_t(y) * w + x] = 8 * a + 18 * b + 0.5 * a * b;
                }
            view.samplePair[0] = std::move(s[0]);
            view.samplePair[1] = std::move(s[1]);
            view.ui->sbSmooth->setValue(5);
            view.createMaterialFrames();
            view.ui->rbSelSampleCorr->setChecked(true);
            view.showFrame();
            const QList<QRect> rects = {QRect(100, 100, 30, 30)};
            view.ui->mpxPanel->mFrame->image->setSelectionRects(rects);
            view.onSelectionRectsChanged(rects);
            hstest::spin(400);
            if (!view.grab().save(out + "/md_view.png"))
                rc = 2;
        }
        hstest::exitCore();
    }
    hstest::removeTestDir();
    return rc;
}
