// The modal dialog behind "Save Data...": which of three things to save (0 the raw acquired
// data, 1 the frame as shown, 2 every measured frame as shown). It only reports the choice.
#pragma once

#include <QDialog>

class Ui_DlgSaveData;

class DlgSaveData : public QDialog
{
    Q_OBJECT
public:
    explicit DlgSaveData(QWidget* parent = nullptr);
    ~DlgSaveData() override;

    // Ticks the radio button of choice 0, 1 or 2; other values change nothing.
    void setChoise(int choice);

    Ui_DlgSaveData* ui;
    // The ticked button when the dialog was last accepted; 0 until then.
    int choise = 0;

public slots:
    void on_bbOkCancel_accepted();
    void on_bbOkCancel_rejected();
};
