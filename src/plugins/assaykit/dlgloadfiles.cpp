/*
 * Turns two file names typed or picked by the user into two sorted series and passes them to the
 * scan engine. The button slots only fill the edit fields and record how the dialog was closed;
 * the work happens in showDialog once the modal run is over. There getFiles expands each name into
 * the files that share its stem and extension, ordered by the number that ends their names. The
 * same number drives the comparator that turns both lists round when the reverse box is ticked.
 */
#include "dlgloadfiles.h"

#include <QDir>

#include <algorithm>
#include <string>
#include <vector>

#include "fileutils.h"
#include "filenameidx.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "thlscanmgr.h"
#include "ui_dlgloadfiles.h"

namespace PluginAssaykit {
namespace ThlScan {

namespace {

// The base name without its extension (the text from the last '.' of the name).
QString stemOf(const QString& path)
{
    // Without a slash lastIndexOf gives -1, so the whole path is taken as the name.
    QString name = path.mid(path.lastIndexOf('/') + 1);
    const int dot = name.lastIndexOf('.');
    return dot >= 0 ? name.left(dot) : name;
}

} // namespace

double FilesThlToKevComparator::number(const QString& path)
{
    const QString stem = stemOf(QString(path).replace('\\', '/'));
    // Walks back from the end over digits and dots: "thl_12.5" stops at the underscore and leaves
    // "12.5". A run such as "1.2.3" is no number, fails the conversion below and gives -1.
    int begin = int(stem.size());
    while (begin > 0 && (stem[begin - 1].isDigit() || stem[begin - 1] == '.'))
        --begin;
    QString digits = stem.mid(begin);
    // Dots before the first digit belong to the name ("ob_.5" reads 5, "ob_." none).
    while (!digits.isEmpty() && digits.front() == '.')
        digits.remove(0, 1);
    if (digits.isEmpty())
        return -1;
    bool ok = false;
    const double value = digits.toDouble(&ok);
    return ok ? value : -1;
}

// Strictly greater, as the sort needs: equal numbers count as equivalent, and the stable sort
// keeps their order.
bool FilesThlToKevComparator::operator()(const QString& a, const QString& b) const { return number(a) > number(b); }

DlgLoadFiles::DlgLoadFiles(QWidget* parent) : QDialog(parent), ui(new Ui_DlgLoadFiles)
{
    ui->setupUi(this);
}

DlgLoadFiles::~DlgLoadFiles() { delete ui; }

bool DlgLoadFiles::showDialog(ThlScanMgr* engine)
{
    exec();
    // Cleared before the choice is looked at, so a cancelled run leaves no lists or outcome of an
    // earlier one.
    openBeamPaths.clear();
    samplePaths.clear();
    outcome = ThlScanMgr::LoadOutcome();
    if (accepted && engine) {
        // A named first file that begins no series (mistyped, gone) is handed on as it is, so
        // that the load says why it gave nothing.
        auto series = [](const QString& first) {
            QList<QString> files = getFiles(first);
            if (files.isEmpty() && !first.trimmed().isEmpty())
                files.append(first.trimmed());
            return files;
        };
        openBeamPaths = series(ui->edOpen->text());
        samplePaths = series(ui->edSample->text());
        if (ui->chbReverse->isChecked()) {
            std::stable_sort(openBeamPaths.begin(), openBeamPaths.end(), FilesThlToKevComparator());
            std::stable_sort(samplePaths.begin(), samplePaths.end(), FilesThlToKevComparator());
        }
        // Called even when a list is empty; what came of the load is in outcome, while the return
        // value tells only whether OK was chosen.
        outcome = engine->loadFromFiles(openBeamPaths, samplePaths);
    }
    return accepted;
}

// The named file only supplies folder, stem and extension; nothing here drops files numbered below
// it. A name without a folder gives an empty series.
QList<QString> DlgLoadFiles::getFiles(const QString& firstFile)
{
    QList<QString> series;
    const std::string path = QString(firstFile).replace('\\', '/').toStdString();
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos)
        return series;
    const std::string name = path.substr(slash + 1);
    std::string stem = getFileNameWithoutIdx(name.c_str());
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder, so "/run.2/thl" has no extension.
    const std::string ext = dot != std::string::npos && dot > slash ? path.substr(dot + 1) : std::string();
    // The stem loses its extension and the dot before it.
    if (!ext.empty() && stem.size() >= ext.size() + 1)
        stem.resize(stem.size() - ext.size() - 1);
    // With the stem "thl_" and the extension "txt" the mask is "thl_*.txt".
    const std::string mask = stem + "*." + ext;
    std::vector<std::string> files;
    if (listFilesInDir(getFileDir(path).c_str(), mask.c_str(), true, true, files) != 0)
        return series;
    for (const std::string& f : files)
        series.append(QString::fromStdString(f));
    // Ascending by number, not in the folder's order.
    std::stable_sort(series.begin(), series.end(), [](const QString& a, const QString& b) {
        return FilesThlToKevComparator::number(a) < FilesThlToKevComparator::number(b);
    });
    return series;
}

void DlgLoadFiles::on_btOpen_clicked()
{
    const QString file = QMyFileDialog::getOpenFileName(this, tr("Open Beam File"), QLastDir("thlscan"),
                                                        tr("Files (*.txt *.zmf)"));
    // A cancelled file dialog returns an empty name and leaves the field as it was.
    if (!file.isEmpty())
        ui->edOpen->setText(QDir::toNativeSeparators(file));
}

void DlgLoadFiles::on_btSample_clicked()
{
    const QString file =
        QMyFileDialog::getOpenFileName(this, tr("Sample File"), QLastDir("thlscan"), tr("Files (*.txt *.zmf)"));
    if (!file.isEmpty())
        ui->edSample->setText(QDir::toNativeSeparators(file));
}

void DlgLoadFiles::on_bbOKCancel_accepted()
{
    accepted = true;
    QDialog::accept();
}

void DlgLoadFiles::on_bbOKCancel_rejected() { reject(); }

// Also clears the flag that an earlier OK left set, as the same dialog object can be shown again.
void DlgLoadFiles::reject()
{
    accepted = false;
    QDialog::reject();
}

} // namespace ThlScan
} // namespace PluginAssaykit
