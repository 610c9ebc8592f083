// The calibration-grid dialog: the user sets columns x rows, types "value1,value2" into each
// field's cell, drags the fields' areas on the calibration frame in grid order (row after row)
// and loads or saves grid files. The grid handed to showDialog is edited in place, also by Load
// and Save and when the dialog is then cancelled: callers hand in a copy. GUI thread only.
#pragma once

#include <QDialog>
#include <QList>
#include <QRect>

class Ui_DlgMdGrid;

namespace PluginAssaykit {

struct Grid;

class DlgMdGrid : public QDialog
{
    Q_OBJECT
public:
    explicit DlgMdGrid(QWidget* parent = nullptr);
    ~DlgMdGrid() override;

    // Shows the width x height frame (the caller keeps it) and the grid, runs the dialog and
    // returns whether it was closed with OK.
    bool showDialog(double* data, int width, int height, Grid* grid);

    // Clears the table to the spin boxes' size, each cell reading its column and row.
    void fillGrid();
    // The grid's values into the table, for the fields the grid holds.
    void fillGridWithValues();
    // The grid's areas become the areas shown on the frame.
    void fillSelectionRects();
    // Takes size, values and areas into the grid; false (a warning shown, the grid unchanged)
    // when the areas do not match the size or a cell is not two numbers.
    bool getValuesFromGui();

    Ui_DlgMdGrid* ui;
    Grid* grid = nullptr;
    QList<QRect> areas;

public slots:
    void on_sbGridW_valueChanged(int value);
    void on_sbGridH_valueChanged(int value);
    void on_btDefine_clicked();
    void on_btLoad_clicked();
    void on_btSave_clicked();
    void on_bbOkCancel_accepted();
    void on_bbOkCancel_rejected();

private:
    // Keeps columns x rows within what a grid file may hold.
    void limitSize();
    // Sets both spin boxes without a table refill per box.
    void showSize(int columns, int rows);
};

} // namespace PluginAssaykit
