#include "dlgmdgrid.h"
#include "savefile.h"

#include <QFile>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStringList>
#include <QTableWidgetItem>

#include <algorithm>

#include "mdgrid.h"
#include "qmpxframe.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_dlgmdgrid.h"

namespace PluginAssaykit {

namespace {

const char* const gridDirKey = "/assaykit/dlggrid";

} // namespace

DlgMdGrid::DlgMdGrid(QWidget* parent) : QDialog(parent), ui(new Ui_DlgMdGrid)
{
    ui->setupUi(this);
    ui->btDefine->setProperty("on", false);
    // The areas drawn are the fields of the sample, not a range selection: the range stays
    // that of the whole frame while they are drawn.
    ui->mpxPanel->mRangeFromSelection = false;
    limitSize();
}

DlgMdGrid::~DlgMdGrid() { delete ui; }

bool DlgMdGrid::showDialog(double* data, int width, int height, Grid* edited)
{
    grid = edited;
    if (grid)
        showSize(grid->columns, grid->rows);
    if (data && width > 0 && height > 0)
        ui->mpxPanel->setData(data, unsigned(width), unsigned(height));
    ui->mpxPanel->setAutoRange(1);
    // Shown before the modal run, so that the areas land on a laid-out frame: modal from the
    // start, as exec cannot make a window modal once it is visible.
    setWindowModality(Qt::ApplicationModal);
    show();
    fillGrid();
    fillGridWithValues();
    fillSelectionRects();
    return exec() == QDialog::Accepted;
}

void DlgMdGrid::showSize(int columns, int rows)
{
    {
        const QSignalBlocker quietW(ui->sbGridW), quietH(ui->sbGridH);
        // Both maxima first, so that neither value is cut by the other's old one.
        ui->sbGridW->setMaximum(int(Grid::maxPoints));
        ui->sbGridH->setMaximum(int(Grid::maxPoints));
        ui->sbGridW->setValue(columns);
        ui->sbGridH->setValue(rows);
    }
    limitSize();
    fillGrid();
}

void DlgMdGrid::limitSize()
{
    // A table of columns x rows items is built on every change: beyond what a grid file may
    // hold it would only take the memory and time of the machine.
    const QSignalBlocker quietW(ui->sbGridW), quietH(ui->sbGridH);
    ui->sbGridW->setMaximum(std::max<int>(1, int(Grid::maxPoints / ui->sbGridH->value())));
    ui->sbGridH->setMaximum(std::max<int>(1, int(Grid::maxPoints / ui->sbGridW->value())));
}

void DlgMdGrid::fillGrid()
{
    QTableWidget* table = ui->twGrid;
    table->clear();
    const int columns = ui->sbGridW->value(), rows = ui->sbGridH->value();
    table->setColumnCount(columns);
    table->setRowCount(rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            table->setItem(r, c, new QTableWidgetItem(QStringLiteral("%1,%2").arg(c).arg(r)));
}

void DlgMdGrid::fillGridWithValues()
{
    if (!grid)
        return;
    const auto text = [](double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); };
    for (int r = 0; r < grid->rows; ++r) {
        for (int c = 0; c < grid->columns; ++c) {
            const qsizetype index = qsizetype(r) * grid->columns + c;
            // A file that ended early holds fewer fields than its size: the rest keep their
            // column and row.
            if (index >= grid->points.size() || r >= ui->twGrid->rowCount() || c >= ui->twGrid->columnCount())
                continue;
            const GridPoint& p = grid->points[index];
            ui->twGrid->item(r, c)->setText(QStringLiteral("%1,%2").arg(text(p.value1), text(p.value2)));
        }
    }
}

void DlgMdGrid::fillSelectionRects()
{
    areas.clear();
    if (grid)
        for (const GridPoint& p : grid->points)
            areas.append(p.area);
    ui->mpxPanel->mFrame->image->setSelectionRects(areas);
}

bool DlgMdGrid::getValuesFromGui()
{
    const int columns = ui->sbGridW->value(), rows = ui->sbGridH->value();
    if (areas.size() != qsizetype(columns) * rows) {
        QMessageBox::warning(this, QString(), "Areas count does not correspond to grid dimensions!");
        return false;
    }
    QList<GridPoint> points;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const QTableWidgetItem* item = ui->twGrid->item(r, c);
            const QString text = item ? item->text() : QString();
            const QStringList parts = text.split(',', Qt::KeepEmptyParts);
            bool ok1 = false, ok2 = false;
            GridPoint point;
            if (parts.size() == 2) {
                point.value1 = parts[0].trimmed().toDouble(&ok1);
                point.value2 = parts[1].trimmed().toDouble(&ok2);
            }
            if (!ok1 || !ok2) {
                QMessageBox::warning(this, QString(),
                                     QStringLiteral("Invalid data in grid [%1, %2] = \"%3\"").arg(c).arg(r).arg(text));
                return false;
            }
            point.area = areas[qsizetype(r) * columns + c];
            points.append(point);
        }
    }
    if (!grid)
        return false;
    grid->columns = columns;
    grid->rows = rows;
    grid->points = points;
    return true;
}

void DlgMdGrid::on_sbGridW_valueChanged(int)
{
    limitSize();
    fillGrid();
}

void DlgMdGrid::on_sbGridH_valueChanged(int)
{
    limitSize();
    fillGrid();
}

void DlgMdGrid::on_btDefine_clicked()
{
    QMpxImage* image = ui->mpxPanel->mFrame->image;
    if (!ui->btDefine->property("on").toBool()) {
        ui->btDefine->setText("Finish");
        ui->btDefine->setProperty("on", true);
        image->clearSelectRects();
        image->update();
        image->zoomOnDrag = false;
    } else {
        ui->btDefine->setText("Define areas");
        ui->btDefine->setProperty("on", false);
        image->zoomOnDrag = true;
        areas = image->selectionRects;
    }
}

void DlgMdGrid::on_btLoad_clicked()
{
    const QString name = QMyFileDialog::getOpenFileName(this, QString(), QLastDir(gridDirKey), QString());
    if (name.isEmpty() || !grid)
        return;
    grid->loadFromFile(QFile::encodeName(name).constData());
    showSize(grid->columns, grid->rows);
    fillGridWithValues();
    fillSelectionRects();
}

void DlgMdGrid::on_btSave_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QString(), QLastDir(gridDirKey), QString());
    if (name.isEmpty() || !grid || !getValuesFromGui())
        return;
    if (!grid->saveToFile(QFile::encodeName(name).constData()))
        QMessageBox::warning(this, QString(), zv::saveFailedText(name, zv::lastSaveError()));
}

void DlgMdGrid::on_bbOkCancel_accepted()
{
    if (getValuesFromGui())
        accept();
}

void DlgMdGrid::on_bbOkCancel_rejected() { reject(); }

} // namespace PluginAssaykit
