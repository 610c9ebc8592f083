/*
 * Maps three radio buttons to a number and back; setChoise() moves only the tick, while OK stores
 * choise.
 */
#include "dlgsavedata.h"

#include "ui_dlgsavedata.h"

DlgSaveData::DlgSaveData(QWidget* parent) : QDialog(parent), ui(new Ui_DlgSaveData)
{
    ui->setupUi(this);
}

DlgSaveData::~DlgSaveData() { delete ui; }

void DlgSaveData::setChoise(int choice)
{
    // Array order must match the numbers on_bbOkCancel_accepted() stores.
    QRadioButton* buttons[] = {ui->rbSaveRaw, ui->rbSaveFrame, ui->rbSaveAllFrames};
    if (choice >= 0 && choice < 3)
        buttons[choice]->setChecked(true);
}

void DlgSaveData::on_bbOkCancel_accepted()
{
    if (ui->rbSaveFrame->isChecked())
        choise = 1;
    else if (ui->rbSaveAllFrames->isChecked())
        choise = 2;
    else
        choise = 0;
    // Comes last because accept() emits accepted(), whose slots may read choise.
    accept();
}

void DlgSaveData::on_bbOkCancel_rejected() { reject(); }
