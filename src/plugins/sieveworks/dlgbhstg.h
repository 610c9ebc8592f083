// The beam-hardening filter's settings window: the list of masks (from frame files, dropped
// files or the device's measured frames) with their name, thickness and time, whole
// configurations loaded from and saved to XML files, the bad-pixel map's files and the
// filter's options. Closing it sorts the masks by thickness and writes the filter's settings
// file. Modeless, without parent, kept by its filter. GUI thread only.
#pragma once

#include <QStringList>
#include <QWidget>

#include <memory>

namespace Ui {
class DlgBHStg;
}
namespace zv {
class IZarvo;
}

namespace PluginSieveworks {

class BHFilter;

class DlgBHStg : public QWidget {
    Q_OBJECT

public:
    DlgBHStg(QWidget* parent, BHFilter* filter, zv::IZarvo* core);
    ~DlgBHStg() override;

    void showDialog();
    // The table as the filter's masks are now.
    void loadMasks();
    // One mask from all frames of the files (thickness 1.0).
    void addFiles(const QStringList& paths);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private slots:
    void onMaskCellChanged(int row, int column);
    void on_btAddFile_clicked();
    void on_btAddMeas_clicked();
    void on_btRemove_clicked();
    void on_btRemoveAll_clicked();
    void on_btLoadBH_clicked();
    void on_btSaveBH_clicked();
    void on_btLoadBadPixels_clicked();
    void on_btSaveBadPixels_clicked();
    void on_chbInterpolate_clicked();
    void on_chbZeroPixels_clicked();
    void on_chbTDI_clicked();
    void on_btClose_clicked();

private:
    std::unique_ptr<Ui::DlgBHStg> ui;
    BHFilter* mFilter;
    zv::IZarvo* mCore;
};

} // namespace PluginSieveworks
