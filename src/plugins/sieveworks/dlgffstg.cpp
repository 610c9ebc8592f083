/*
 * Turns the clicks of the flat-field dialogs into calls of the filter and then reads the filter
 * again to show the result. The colour-mode dialog has no loading or saving code of its own: its
 * buttons call the same coefficient methods of the main dialog, with channels 0 to 7. Those
 * methods run the filter under an ErrorCapture, so that a failure can be explained with the texts
 * logged during the call. Channels count from 0 in the code and from 1 in the messages.
 */
#include "dlgffstg.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include "fffilter.h"
#include "filterbase.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_dlgffcolor.h"
#include "ui_dlgffstg.h"

namespace PluginSieveworks {

namespace {

const char* const LOAD_FILTERS = "All coefficients (*.txt *.ffc *.zmf);;"
                                 "Flat-field coefficients - binary (*.ffc);;"
                                 "Flat-field coefficients - ASCII matrix (*.txt)";
// The file dialog returns the chosen filter as its whole text, which is compared with this one.
// The binary entries in LOAD_FILTERS and SAVE_FILTERS must therefore match it character for
// character, or a binary choice would no longer be recognised.
const char* const BINARY_FILTER = "Flat-field coefficients - binary (*.ffc)";
const char* const SAVE_FILTERS = "Flat-field coefficients - binary (*.ffc);;"
                                 "Flat-field coefficients - ASCII matrix (*.txt)";
// Must equal the binary entry of MASK_FILTERS for the same reason.
const char* const MASK_BINARY_FILTER = "Flat-field bad pixels mask - binary (*.ffm)";
const char* const MASK_FILTERS = "Flat-field bad pixels mask - ASCII matrix (*.txt);;"
                                 "Flat-field bad pixels mask - binary (*.ffm)";

// A warning that says why a call of the filter failed: the heading, then the texts the filter
// logged meanwhile (or the fallback when it logged none).
void warnFailure(QWidget* parent, const QString& title, const QString& heading, const ErrorCapture& capture,
                 const QString& fallback)
{
    // With two logged texts the message is the heading, an empty line and then one line for each
    // text.
    QStringList lines;
    for (const std::string& text : capture.texts())
        lines << QString::fromStdString(text);
    if (lines.isEmpty())
        lines << fallback;
    QMessageBox::warning(parent, title, heading + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n')));
}

} // namespace

DlgFFStg::DlgFFStg(QWidget* parent, FFFilter* filter) : QDialog(parent), ui(new Ui::DlgFFStg), mFilter(filter)
{
    ui->setupUi(this);
    // The filter may already hold coefficients when the dialog is created, so the fields start
    // with their source texts.
    setTextToCoeffData(0, ui->edCoeffsDataCH0);
    setTextToCoeffData(1, ui->edCoeffsDataCH1);
    showOptions();
}

// Ui::DlgFFStg is only declared in the header; the unique_ptr can delete it only where the type is
// complete.
DlgFFStg::~DlgFFStg() = default;

void DlgFFStg::showOptions()
{
    // Clicks alone reach the filter; setting the boxes here runs none of their slots.
    const QSignalBlocker b1(ui->chbInterpolate), b2(ui->chbTDI), b3(ui->chbDevMask), b4(ui->rbBadFF),
        b5(ui->rbZeroPixels), b6(ui->rbMaskFile);
    ui->chbInterpolate->setChecked(mFilter->interpolateBadAndMaskedPixels());
    ui->chbTDI->setChecked(mFilter->isUsingTDI());
    ui->chbDevMask->setChecked(mFilter->useDeviceMaskForBadPixels());
    // The three buttons show one choice taken from two flags: zero pixels goes before the
    // flat-field coefficients, and the mask file stands for neither of them.
    if (mFilter->useZeroPixelsForBadPixels())
        ui->rbZeroPixels->setChecked(true);
    else if (mFilter->useFFCoeffsForBadPixels())
        ui->rbBadFF->setChecked(true);
    else
        ui->rbMaskFile->setChecked(true);
    ui->edMaskData->setText(QString::fromStdString(mFilter->badPixelsSource()));
}

// Accepts a null field, which is what coeffsField returns for a channel it has no field for.
void DlgFFStg::setTextToCoeffData(int channel, QLineEdit* edit)
{
    if (edit)
        edit->setText(QString::fromStdString(mFilter->loadedCoefficientsFileOrDescr(channel)));
}

// Channels 0 and 1 can be visible in both dialogs and are refreshed in both; channel 5, for
// example, has a field only in the colour dialog.
void DlgFFStg::setTextCoeffsData(int channel)
{
    if (mColorDlg)
        setTextToCoeffData(channel, mColorDlg->coeffsField(channel));
    if (channel == 0)
        setTextToCoeffData(0, ui->edCoeffsDataCH0);
    else if (channel == 1)
        setTextToCoeffData(1, ui->edCoeffsDataCH1);
}

// Loads one or more files into a channel. The filter gets the whole list in a single call, and its
// return code tells a complete failure from a partial one.
void DlgFFStg::coeffLoad(int channel)
{
    QString selected;
    const QStringList names = QFileDialog::getOpenFileNames(this, "Load Flat-field coefficients", QString(),
                                                            LOAD_FILTERS, &selected);
    // Cancelling gives an empty list and leaves the channel as it was.
    if (names.isEmpty())
        return;
    std::vector<std::string> files;
    for (const QString& name : names)
        files.push_back(QDir::toNativeSeparators(name).toUtf8().toStdString());
    // Has to exist before the filter is called, because it collects what is logged during the
    // call.
    ErrorCapture capture;
    const int rc = mFilter->loadCoefficientsFromFile(files, selected != BINARY_FILTER, channel);
    if (rc == 0) {
        setTextCoeffsData(channel);
        return;
    }
    // -1: nothing was loaded. Another code: a later file failed and the channel holds what the
    // files before it gave, which its fields then show.
    if (rc != -1)
        setTextCoeffsData(channel);
    // Channel 0 appears as channel 1 in the text.
    const QString heading = rc == -1 ? QStringLiteral("The coefficients of channel %1 were not loaded.").arg(channel + 1)
                                     : QStringLiteral("Not every file was loaded into channel %1.").arg(channel + 1);
    warnFailure(this, QStringLiteral("Load Flat-field coefficients"),
                heading + QStringLiteral("\nCoefficients come from frame files, binary \".ffc\" files of doubles or ASCII "
                                         "matrices with one number for every pixel of the device."),
                capture, QStringLiteral("No frame could be read from %1.").arg(names.join(QStringLiteral(", "))));
}

void DlgFFStg::coeffSave(int channel)
{
    QString selected;
    const QString name = QMyFileDialog::getSaveFileName(nullptr, "Save Flat-field coefficients", QLastDir("ff/save"),
                                                        SAVE_FILTERS, &selected, {}, QString());
    if (name.isEmpty())
        return;
    ErrorCapture capture;
    const int rc = mFilter->saveCoefficientsToFile(name.toUtf8().constData(), selected != BINARY_FILTER, channel);
    // Stricter than loading: a return code of 0 still counts as a failure when the filter logged
    // an error meanwhile.
    if (rc != 0 || !capture.texts().empty())
        warnFailure(this, QStringLiteral("Save Flat-field coefficients"),
                    QStringLiteral("The coefficients of channel %1 were not saved.").arg(channel + 1), capture,
                    QStringLiteral("Cannot write %1 (error %2).").arg(name).arg(rc));
}

// Shared by the buttons for all frames and for the last frame; the flag selects both the filter's
// behaviour and the wording of the warning.
void DlgFFStg::coeffFromAcquisition(int channel, bool allFrames)
{
    ErrorCapture capture;
    if (mFilter->loadCoefficientsFromAcquisition(allFrames, channel) == 0) {
        setTextCoeffsData(channel);
        return;
    }
    warnFailure(this, allFrames ? QStringLiteral("Use meas. frames") : QStringLiteral("Use last meas. frame"),
                QStringLiteral("The coefficients of channel %1 were not taken from the measured %2.")
                    .arg(channel + 1)
                    .arg(allFrames ? QStringLiteral("frames") : QStringLiteral("frame")),
                capture, QStringLiteral("No measured frame could be used."));
}

void DlgFFStg::coeffAllFrames(int channel) { coeffFromAcquisition(channel, true); }

void DlgFFStg::coeffLastFrame(int channel) { coeffFromAcquisition(channel, false); }

// These slots are connected through their names by setupUi. Renaming a slot or its button breaks
// the connection without a compile error.
void DlgFFStg::on_btCoeffLoadCH0_clicked() { coeffLoad(0); }
void DlgFFStg::on_btCoeffLoadCH1_clicked() { coeffLoad(1); }
void DlgFFStg::on_btCoeffSaveCH0_clicked() { coeffSave(0); }
void DlgFFStg::on_btCoeffSaveCH1_clicked() { coeffSave(1); }
void DlgFFStg::on_btCoeffAllFramesCH0_clicked() { coeffAllFrames(0); }
void DlgFFStg::on_btCoeffAllFramesCH1_clicked() { coeffAllFrames(1); }
void DlgFFStg::on_btCoeffLastFrameCH0_clicked() { coeffLastFrame(0); }
void DlgFFStg::on_btCoeffLastFrameCH1_clicked() { coeffLastFrame(1); }

void DlgFFStg::on_chbTDI_clicked() { mFilter->useTDI(ui->chbTDI->isChecked()); }
void DlgFFStg::on_chbInterpolate_clicked() { mFilter->setInterpolateBadMaskedPixels(ui->chbInterpolate->isChecked()); }

void DlgFFStg::on_chbDevMask_clicked()
{
    mFilter->setUseDeviceMaskForBadPixels(ui->chbDevMask->isChecked());
    // The source text depends on the filter's options, so it is read again after the change.
    ui->edMaskData->setText(QString::fromStdString(mFilter->badPixelsSource()));
}

void DlgFFStg::on_rbBadFF_clicked()
{
    mFilter->setUseFFCoeffsForBadPixels(ui->rbBadFF->isChecked());
    // The buttons are set from the filter, not from the click, so they show the option that is
    // really in force.
    showOptions();
}

void DlgFFStg::on_rbZeroPixels_clicked()
{
    mFilter->setUseZeroPixelsForBadPixels(true);
    showOptions();
}

// The click marks this button before a file has been chosen. After a cancel the filter is
// unchanged, and showOptions moves the mark back to the option in use.
void DlgFFStg::on_rbMaskFile_clicked()
{
    QString selected;
    const QString name = QMyFileDialog::getOpenFileName(nullptr, "Load Flat-field bad pixel mask", QLastDir("ff/save"),
                                                        MASK_FILTERS, &selected, {});
    if (!name.isEmpty())
        mFilter->loadBadPixelMaskFromFile(name.toUtf8().constData(), selected != MASK_BINARY_FILTER);
    // Whatever the outcome, the boxes show the options the filter now has.
    showOptions();
}

void DlgFFStg::on_btOpenColorMode_clicked()
{
    // Destroys the previous dialog before the new one is built; assignment alone would do it the
    // other way round. Building it anew also makes it read all eight source texts from the filter
    // again.
    mColorDlg.reset();
    mColorDlg = std::make_unique<DlgFFColor>(nullptr, this);
    // Blocks until the dialog is closed. Meanwhile mColorDlg is set, so setTextCoeffsData reaches
    // its fields after each load.
    mColorDlg->exec();
}

void DlgFFStg::on_btResetCoeffAll_clicked()
{
    // Only the fields of this dialog need clearing: the colour dialog is modal, so it cannot be
    // open now, and its next opening creates a new one.
    mFilter->clearAllFilters();
    ui->edCoeffsDataCH0->clear();
    ui->edCoeffsDataCH1->clear();
}

void DlgFFStg::on_btClose_clicked() { close(); }

// ---- colour mode ----------------------------------------------------------------------------

DlgFFColor::DlgFFColor(QWidget* parent, DlgFFStg* stg) : QDialog(parent), ui(new Ui::DlgFFColor), mStg(stg)
{
    ui->setupUi(this);
    // The form must name its widgets by channel: for n = 3 these are btCoeffLoadCH3,
    // btCoeffSaveCH3, btCoeffLastFrameCH3 and btCoeffAllFramesCH3.
    for (int n = 0; n < 8; ++n) {
        const QString suffix = QString::number(n);
        auto* load = findChild<QPushButton*>("btCoeffLoadCH" + suffix);
        auto* save = findChild<QPushButton*>("btCoeffSaveCH" + suffix);
        auto* last = findChild<QPushButton*>("btCoeffLastFrameCH" + suffix);
        auto* all = findChild<QPushButton*>("btCoeffAllFramesCH" + suffix);
        // n is captured by value so that each button keeps its own channel; a reference would
        // dangle once the loop is over. mStg stays valid because that dialog owns this one.
        connect(load, &QPushButton::clicked, this, [this, n] { mStg->coeffLoad(n); });
        connect(save, &QPushButton::clicked, this, [this, n] { mStg->coeffSave(n); });
        connect(last, &QPushButton::clicked, this, [this, n] { mStg->coeffLastFrame(n); });
        connect(all, &QPushButton::clicked, this, [this, n] { mStg->coeffAllFrames(n); });
        // The field is passed directly because the main dialog's mColorDlg is not yet set while
        // this constructor runs, so setTextCoeffsData would not find it.
        mStg->setTextToCoeffData(n, coeffsField(n));
    }
}

DlgFFColor::~DlgFFColor() = default;

QLineEdit* DlgFFColor::coeffsField(int channel) const
{
    // The form's channels are 0 to 7, and callers must be ready for null outside that range.
    if (channel < 0 || channel > 7)
        return nullptr;
    return findChild<QLineEdit*>("edCoeffsDataCH" + QString::number(channel));
}

void DlgFFColor::on_btCloseButton_clicked() { close(); }

} // namespace PluginSieveworks
