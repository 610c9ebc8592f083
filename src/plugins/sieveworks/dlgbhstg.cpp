/*
 * Shows the filter's masks as table rows and passes edits, buttons and dropped files on to the
 * filter, keeping no copy of the masks. Row i of the table stands for element i of the filter's
 * mask list, so the operations here that add, remove or load masks end in loadMasks, which
 * rebuilds the table. The file button and the drop handler meet in addFiles. Closing the window
 * sorts and saves, and showDialog reads the masks afresh before the window appears again.
 */
#include "dlgbhstg.h"

#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTableWidgetItem>
#include <QUrl>

#include <string>
#include <vector>

#include "bhfilter.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_dlgbhstg.h"
#include "zv/IDataMgr.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginSieveworks {

namespace {

const char* const BH_CONFIG_FILTER = "BH Config (*.xml)";

} // namespace

DlgBHStg::DlgBHStg(QWidget* parent, BHFilter* filter, zv::IZarvo* core)
    : QWidget(parent), ui(std::make_unique<Ui::DlgBHStg>()), mFilter(filter), mCore(core)
{
    ui->setupUi(this);
    // setupUi connects the slots named on_object_signal by their names. This slot does not follow
    // that pattern, so it is connected by hand.
    connect(ui->twMasks, &QTableWidget::cellChanged, this, &DlgBHStg::onMaskCellChanged);
}

// Defined here, where Ui::DlgBHStg is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
DlgBHStg::~DlgBHStg() = default;

void DlgBHStg::showDialog()
{
    // The masks may have a new order since the last showing, because closing sorts them.
    loadMasks();
    // setChecked does not emit clicked, so filling the boxes does not call the filter back.
    ui->chbInterpolate->setChecked(mFilter->isInterpolateBadPixelsEnabled());
    ui->chbZeroPixels->setChecked(mFilter->isUseZeroPixelsAsBadEnabled());
    show();
    raise();
    activateWindow();
}

void DlgBHStg::loadMasks()
{
    // setItem emits cellChanged. Without the block, onMaskCellChanged would write each displayed
    // text back into its mask, and a thickness of 1.2345678, shown as 1.23457, would lose digits
    // merely by being displayed.
    const QSignalBlocker block(ui->twMasks);
    ui->twMasks->setRowCount(0);
    const std::vector<BHMask*>& masks = mFilter->masks();
    for (size_t i = 0; i < masks.size(); ++i) {
        const int row = static_cast<int>(i);
        ui->twMasks->insertRow(row);
        ui->twMasks->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(masks[i]->name)));
        ui->twMasks->setItem(row, 1, new QTableWidgetItem(QString::number(masks[i]->thickness, 'g', 6)));
        auto* time = new QTableWidgetItem(QString::number(masks[i]->acqTime, 'g', 6));
        // A converted mask's time no longer matters.
        if (masks[i]->logarithmed)
            time->setFlags(time->flags() & ~Qt::ItemIsEditable);
        // The table takes ownership of the items, and setRowCount(0) deletes them at the next
        // reload.
        ui->twMasks->setItem(row, 2, time);
    }
}

// Writes an edited cell straight into the filter's mask through the reference that masks()
// returns. The column numbers must match the order in which loadMasks fills the row: name,
// thickness, time.
void DlgBHStg::onMaskCellChanged(int row, int column)
{
    std::vector<BHMask*>& masks = mFilter->masks();
    // Also covers a row that no longer has a mask behind it.
    if (row < 0 || static_cast<size_t>(row) >= masks.size())
        return;
    const QTableWidgetItem* item = ui->twMasks->item(row, column);
    if (!item)
        return;
    BHMask* mask = masks[static_cast<size_t>(row)];
    switch (column) {
    case 0:
        mask->name = item->text().toStdString();
        break;
    case 1:
        mask->thickness = decimalValue(item->text());
        break;
    case 2:
        mask->acqTime = decimalValue(item->text());
        break;
    default:
        break;
    }
}

// Passes all paths to the filter in one call, so they form a single mask, and reloads the table
// only when that succeeds.
void DlgBHStg::addFiles(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    std::vector<std::string> files;
    for (const QString& path : paths)
        files.push_back(QDir::toNativeSeparators(path).toUtf8().toStdString());
    double acqTime = BHFilter::AUTO;
    zv::IDataMgr* mgr = mCore ? mCore->dataMgr() : nullptr;
    // Only the first file decides. If it is not a frame file, or there is no data manager to ask,
    // the user enters one acquisition time, which then applies to the whole list.
    if (!mgr || !mgr->isFrameFile(files.front().c_str())) {
        acqTime = QInputDialog::getDouble(this, "Acquisition time", "Please enter acquisition frame of the mask", 0, 0,
                                          2147483647, 1, nullptr, Qt::WindowFlags(), 1);
        // Cancelling the input returns its initial value, 0, so it ends here just like an entered
        // 0. With one decimal place the smallest time accepted is 0.1.
        if (acqTime == 0) {
            QMessageBox::critical(this, "Invalid acq. time", "Acquisition time must be greather that 0", QMessageBox::Ok);
            return;
        }
    }
    if (mFilter->addMaskFromFiles(files, 1.0, acqTime) != 0) {
        QMessageBox::critical(this, "Error loading mask", "Could not load the mask", QMessageBox::Ok);
        return;
    }
    loadMasks();
}

void DlgBHStg::on_btAddFile_clicked()
{
    const QStringList names =
        QFileDialog::getOpenFileNames(this, "Add mask from file", QString(), "Frames (*.txt *.zmf)");
    if (!names.isEmpty())
        addFiles(names);
}

void DlgBHStg::on_btAddMeas_clicked()
{
    mFilter->addMaskFromAcqData(1.0);
    loadMasks();
}

void DlgBHStg::on_btRemove_clicked()
{
    // The row number serves as the mask's index, which holds because loadMasks inserts one row per
    // mask in list order.
    const int row = ui->twMasks->currentRow();
    // No current row is -1, which no mask index matches.
    if (mFilter->removeMask(static_cast<unsigned>(row)) != 0)
        QMessageBox::critical(this, "Cannot remove", "Cannot remove row", QMessageBox::Ok);
    loadMasks();
}

void DlgBHStg::on_btRemoveAll_clicked()
{
    mFilter->removeAllMasks();
    loadMasks();
}

void DlgBHStg::on_btLoadBH_clicked()
{
    const QString name = QMyFileDialog::getOpenFileName(nullptr, "Load BH config", QLastDir("bh/load"), BH_CONFIG_FILTER);
    if (name.isEmpty() || !mCore)
        return;
    const QByteArray path = QDir::toNativeSeparators(name).toUtf8();
    zv::ISettings* store = mCore->createSettings(path.constData(), ZV_STGTYPE_XML);
    if (!store)
        return;
    // The store is only needed for this transfer: it reads the file, the filter takes its settings
    // from it, and then it is destroyed here.
    store->load();
    mFilter->loadFromSettings(store);
    store->destroy();
    loadMasks();
}

void DlgBHStg::on_btSaveBH_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(nullptr, "Save BH config", QLastDir("bh/save"), BH_CONFIG_FILTER);
    if (name.isEmpty() || !mCore)
        return;
    saveFilterSettingsFile(mCore, QDir::toNativeSeparators(name).toUtf8().toStdString(), mFilter);
}

void DlgBHStg::on_btLoadBadPixels_clicked()
{
    const QString name =
        QMyFileDialog::getOpenFileName(nullptr, "Load Bad Pixels", QLastDir("bh/badpixload"), "Data Files (*.txt *.zmf)");
    if (!name.isEmpty())
        mFilter->loadBadPixelsFromFile(name.toUtf8().constData());
}

void DlgBHStg::on_btSaveBadPixels_clicked()
{
    const QString name =
        QMyFileDialog::getSaveFileName(nullptr, "Save Bad Pixels", QLastDir("bh/badpixsave"), "ASCII Matrix (*.txt)");
    if (!name.isEmpty())
        mFilter->saveBadPixelsToFile(name.toUtf8().constData());
}

// By the time clicked arrives the box has already changed, so isChecked gives the new state.
void DlgBHStg::on_chbInterpolate_clicked() { mFilter->setInterpolateBadPixelsEnabled(ui->chbInterpolate->isChecked()); }
void DlgBHStg::on_chbZeroPixels_clicked() { mFilter->setUseZeroPixelsAsBad(ui->chbZeroPixels->isChecked()); }
void DlgBHStg::on_chbTDI_clicked() { mFilter->setTDI(ui->chbTDI->isChecked()); }
void DlgBHStg::on_btClose_clicked() { close(); }

void DlgBHStg::closeEvent(QCloseEvent* event)
{
    // A close event for a window that is already hidden neither sorts nor saves. Sorting changes
    // the mask indexes without rebuilding the table, which is why showDialog has to reload it.
    if (isVisible()) {
        mFilter->sortMasks();
        mFilter->saveToSettingsFile();
    }
    QWidget::closeEvent(event);
}

void DlgBHStg::dragEnterEvent(QDragEnterEvent* event)
{
    // A drag has to be accepted here, otherwise Qt does not deliver the drop.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void DlgBHStg::dropEvent(QDropEvent* event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        paths << url.toLocalFile();
    addFiles(paths);
}

} // namespace PluginSieveworks
