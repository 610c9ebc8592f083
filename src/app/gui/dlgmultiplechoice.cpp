#include "dlgmultiplechoice.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QTableWidgetItem>

#include "ui_dlgmultiplechoice.h"

DlgMultipleChoice::DlgMultipleChoice(QWidget* parent) : QDialog(parent), ui(new Ui::DlgMultipleChoice)
{
    ui->setupUi(this);
}

DlgMultipleChoice::~DlgMultipleChoice()
{
    delete ui;
}

int DlgMultipleChoice::showMultipleChoiceDialog(const QString& title, const QString& message, const QString& columns,
                                                const QString& items, QList<int>& selected, int)
{
    setWindowTitle(title);
    ui->lMessage->setText(message);
    ui->twItems->clear();

    const QStringList names = columns.split(QLatin1Char('|'));
    const QStringList cells = items.split(QLatin1Char('|'));
    const int columnCount = static_cast<int>(names.size());
    const int rowCount = static_cast<int>(cells.size()) / columnCount;
    ui->twItems->setColumnCount(columnCount);
    ui->twItems->setRowCount(rowCount);
    ui->twItems->setHorizontalHeaderLabels(names);
    for (int row = 0; row < rowCount; ++row) {
        for (int column = 0; column < columnCount; ++column) {
            auto* cell = new QTableWidgetItem(cells[row * columnCount + column]);
            if (column == 0) {
                cell->setFlags(cell->flags() | Qt::ItemIsUserCheckable);
                const bool ticked = row < selected.size() && selected[row] != 0;
                cell->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
            }
            ui->twItems->setItem(row, column, cell);
        }
    }
    ui->twItems->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    mResult = RESULT_CANCEL;
    exec();

    if (mResult == RESULT_OK) {
        const int covered = std::min(rowCount, static_cast<int>(selected.size()));
        for (int row = 0; row < covered; ++row)
            selected[row] = ui->twItems->item(row, 0)->checkState() == Qt::Checked ? 1 : 0;
    }
    return mResult;
}

void DlgMultipleChoice::closeEvent(QCloseEvent* event)
{
    // Closing by the window manager keeps the preset result: cancelled.
    QDialog::closeEvent(event);
}

void DlgMultipleChoice::finish(int code)
{
    mResult = code;
    close();
}

void DlgMultipleChoice::on_btOK_clicked()
{
    finish(RESULT_OK);
}

void DlgMultipleChoice::on_btCancel_clicked()
{
    finish(RESULT_CANCEL);
}

void DlgMultipleChoice::on_btRefresh_clicked()
{
    finish(RESULT_REFRESH);
}

void DlgMultipleChoice::on_btSelectAll_clicked()
{
    setAllTicks(true);
}

void DlgMultipleChoice::on_btSelectNone_clicked()
{
    setAllTicks(false);
}

void DlgMultipleChoice::setAllTicks(bool ticked)
{
    for (int row = 0; row < ui->twItems->rowCount(); ++row) {
        if (QTableWidgetItem* cell = ui->twItems->item(row, 0))
            cell->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }
}
