// A table of rows with a tick box in each row's first cell, for choosing several items.
#pragma once

#include <QDialog>
#include <QList>

namespace Ui {
class DlgMultipleChoice;
}

class DlgMultipleChoice : public QDialog {
    Q_OBJECT

public:
    // Result codes.
    static constexpr int RESULT_OK = 0;
    static constexpr int RESULT_CANCEL = 1;
    static constexpr int RESULT_REFRESH = 2;

    explicit DlgMultipleChoice(QWidget* parent = nullptr);
    ~DlgMultipleChoice() override;

    // Shows the "|"-separated column names and cells (rows of as many cells as there are
    // columns; an incomplete last row is left out) modally. A row is ticked at the start when
    // selected holds a non-zero flag for it; rows beyond the list start unticked. On OK the
    // flags of the rows the list covers become 1 (ticked) or 0; on Cancel, on Refresh and
    // when the window is closed the list stays as it was. Returns the result code. flags is
    // not read.
    int showMultipleChoiceDialog(const QString& title, const QString& message, const QString& columns,
                                 const QString& items, QList<int>& selected, int flags);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_btOK_clicked();
    void on_btCancel_clicked();
    void on_btSelectAll_clicked();
    void on_btSelectNone_clicked();
    void on_btRefresh_clicked();

private:
    void setAllTicks(bool ticked);
    void finish(int code);

    Ui::DlgMultipleChoice* ui;
    int mResult = RESULT_CANCEL;
};
