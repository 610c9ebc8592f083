// Rebuilds the two frame lists of a threshold-scan engine from files written earlier: for each
// list the user names the first file of a series, the dialog finds the series in that file's
// folder (ascending by the number that ends each name, or descending with "Reverse") and hands
// both series to the engine. GUI thread only; showDialog runs modally.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include "thlscanmgr.h"

namespace PluginAssaykit {
namespace ThlScan {

class Ui_DlgLoadFiles;

// Orders paths by the decimal number that ends their base name (thl_12.5.txt: 12.5,
// ob_0010.txt: 10), the largest first; a name without a number counts as -1.
struct FilesThlToKevComparator {
    bool operator()(const QString& a, const QString& b) const;
    static double number(const QString& path);
};

class DlgLoadFiles : public QDialog
{
    Q_OBJECT
public:
    explicit DlgLoadFiles(QWidget* parent);
    ~DlgLoadFiles() override;

    // Runs the dialog; on OK loads the series into the engine. Whether OK was chosen.
    bool showDialog(ThlScanMgr* engine);
    // The series of files that the first file begins, ascending by number; empty when the
    // folder or the mask gives none.
    static QList<QString> getFiles(const QString& firstFile);

    Ui_DlgLoadFiles* ui;
    bool accepted = false;
    // The series the last OK handed to the engine, and what the engine made of them.
    QList<QString> openBeamPaths;
    QList<QString> samplePaths;
    ThlScanMgr::LoadOutcome outcome;

public slots:
    void on_btOpen_clicked();
    void on_btSample_clicked();
    void on_bbOKCancel_accepted();
    void on_bbOKCancel_rejected();

protected:
    // Escape and the window's close button count as Cancel.
    void reject() override;
};

} // namespace ThlScan
} // namespace PluginAssaykit
