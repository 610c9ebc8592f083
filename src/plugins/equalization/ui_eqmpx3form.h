// The form of the Medipix3 equalization window: the settings groups on the left, the table,
// the buttons, the chip bar and the plot on the right, and the status bar under them.
#pragma once

#include "ui_eqtpx3form.h"

// Builds the window's widgets in one pass and keeps plain pointers to them, through which settings
// can be read and results written. The pointers hold nothing usable until setupUi has run. The Qt
// parent tree under the form owns the widgets and deletes them with it, so the pointers must not
// outlive the form. Integer boxes come from the static helper of Ui_EqTpx3Form, while check and tr
// supply this form's own translation context. Object names repeat the member names because the
// last step of setupUi connects slots by them.
class Ui_EqMpx3Form
{
public:
    QGroupBox* gbSettings;
    QComboBox* cmbEqTh;
    QSpinBox* sbThlLevel;
    QSpinBox* sbEqTarget;
    QSpinBox* sbLoops;
    QCheckBox* chbCSM;
    QCheckBox* chbColor;
    QCheckBox* chbCentroid;
    QCheckBox* chbResetPixCfg;
    QCheckBox* chbSpacingFineTune;
    QCheckBox* chbMask;
    QCheckBox* chbOptimizeDacDisc;
    QGroupBox* gbAcq;
    QDoubleSpinBox* sbTime;
    QSpinBox* sbAcqCount;
    QSpinBox* sbSpacing;
    QGroupBox* gbRange;
    QCheckBox* chbAutorange;
    QSpinBox* sbFrom;
    QSpinBox* sbTo;
    QSpinBox* sbStep;
    QTableWidget* tblInfo;
    QPushButton* btStart;
    QPushButton* btAbort;
    QSwitchableButtonBar* sbbChips;
    QPlot* pltDistrib;
    QFancyStatusBar* statusBar;

    // Takes the untranslated text, since tr is applied inside; the box starts unchecked and
    // belongs to parent.
    static QCheckBox* check(QWidget* parent, const char* name, const char* text)
    {
        auto* box = new QCheckBox(tr(text), parent);
        box->setObjectName(name);
        return box;
    }

    // Run it once per form: a QWidget holds only one top-level layout. Texts are translated as the
    // widgets are built, so the translator has to be installed before this call.
    void setupUi(QWidget* form)
    {
        // A name the caller has already given the form is kept.
        if (form->objectName().isEmpty())
            form->setObjectName("EqMpx3Form");
        form->setWindowTitle(tr("Form"));
        form->resize(1000, 640);
        auto* mainLayout = new QVBoxLayout(form);
        mainLayout->setContentsMargins(4, 4, 4, 0);
        mainLayout->setSpacing(2);
        auto* columns = new QHBoxLayout();
        auto* left = new QVBoxLayout();

        gbSettings = new QGroupBox(tr("Equalization settings"), form);
        gbSettings->setObjectName("gbSettings");
        auto* eq = new QFormLayout(gbSettings);
        cmbEqTh = new QComboBox(gbSettings);
        cmbEqTh->setObjectName("cmbEqTh");
        // The position in this list is the combo box index (THL 0, THH 1, Both 2), so reordering
        // the entries changes what currentIndex() means.
        cmbEqTh->addItems({tr("THL"), tr("THH"), tr("Both")});
        sbThlLevel = Ui_EqTpx3Form::spin(gbSettings, "sbThlLevel", 0, 512, 10);
        sbEqTarget = Ui_EqTpx3Form::spin(gbSettings, "sbEqTarget", 0, 512, 0);
        sbLoops = Ui_EqTpx3Form::spin(gbSettings, "sbLoops", 0, 255, 0);
        eq->addRow(tr("Equalize"), cmbEqTh);
        eq->addRow(tr("Threshold level:"), sbThlLevel);
        eq->addRow(tr("Equalization target:"), sbEqTarget);
        eq->addRow(tr("Fine tuning loops:"), sbLoops);
        chbCSM = check(gbSettings, "chbCSM", "Charge summing");
        chbColor = check(gbSettings, "chbColor", "Color mode");
        chbCentroid = check(gbSettings, "chbCentroid", "Centroid equalization");
        chbResetPixCfg = check(gbSettings, "chbResetPixCfg", "Reset PixCfg");
        chbSpacingFineTune = check(gbSettings, "chbSpacingFineTune", "Spacing in fine tuning");
        chbMask = check(gbSettings, "chbMask", "Mask found pixels");
        chbOptimizeDacDisc = check(gbSettings, "chbOptimizeDacDisc", "Optimize DacDisc");
        // A row added without a label spans both columns of the form layout; the order in this
        // list is the order on screen.
        for (QCheckBox* b : {chbCSM, chbColor, chbCentroid, chbResetPixCfg, chbSpacingFineTune, chbMask, chbOptimizeDacDisc})
            eq->addRow(b);
        left->addWidget(gbSettings);

        gbAcq = new QGroupBox(tr("Acquisition options"), form);
        gbAcq->setObjectName("gbAcq");
        auto* acq = new QFormLayout(gbAcq);
        sbTime = new QDoubleSpinBox(gbAcq);
        sbTime->setObjectName("sbTime");
        // The decimals must come before the range, because QDoubleSpinBox rounds its limits to the
        // current precision. At the default two decimals the minimum 0.0001 would become 0.00 and
        // a zero time could be entered.
        sbTime->setDecimals(5);
        sbTime->setRange(0.0001, 1000);
        sbTime->setSingleStep(0.1);
        sbTime->setValue(0.1);
        sbAcqCount = Ui_EqTpx3Form::spin(gbAcq, "sbAcqCount", 1, 100, 1);
        sbSpacing = Ui_EqTpx3Form::spin(gbAcq, "sbSpacing", 1, 99, 1);
        acq->addRow(tr("Time:"), sbTime);
        acq->addRow(tr("Count:"), sbAcqCount);
        acq->addRow(tr("Spacing:"), sbSpacing);
        left->addWidget(gbAcq);

        gbRange = new QGroupBox(tr("Scan range"), form);
        gbRange->setObjectName("gbRange");
        auto* range = new QFormLayout(gbRange);
        chbAutorange = check(gbRange, "chbAutorange", "Auto range");
        // No order is enforced between From and To, so a reader of the two values must accept
        // either one as the larger.
        sbFrom = Ui_EqTpx3Form::spin(gbRange, "sbFrom", 0, 2912, 0);
        sbTo = Ui_EqTpx3Form::spin(gbRange, "sbTo", 0, 2912, 0);
        sbStep = Ui_EqTpx3Form::spin(gbRange, "sbStep", 0, 99, 0);
        range->addRow(chbAutorange);
        range->addRow(tr("From:"), sbFrom);
        range->addRow(tr("To:"), sbTo);
        range->addRow(tr("Step:"), sbStep);
        // What each number holds: the scans step the threshold DACs themselves (never keV),
        // and a pixel responds when its summed count exceeds the threshold level.
        const struct {
            // QAbstractSpinBox is the common base that lets the double box sbTime share the table
            // with the integer boxes. The pointers are copied when the array is built, so it has
            // to stay after the creation of the last box listed.
            QAbstractSpinBox* box;
            // The leading blank separates number and unit: sbThlLevel starts out showing "10
            // counts". value() still returns the bare 10.
            const char* suffix;
            const char* tip;
        } units[] = {
            {sbThlLevel, " counts", "Summed count of the Count frames above which a pixel counts as responding"},
            {sbEqTarget, " DAC", "Threshold position the pixels are equalized to, in threshold DAC steps"},
            {sbLoops, " loops", "Number of fine-tuning loops after the equalization"},
            {sbTime, " s", "Acquisition time of one frame, in seconds"},
            {sbAcqCount, " frames", "Frames summed at each threshold step"},
            {sbSpacing, " px", "Spacing of the pixel sub-grids scanned one after another, in pixels"},
            {sbFrom, " DAC", "One end of the threshold scan, in threshold DAC steps"},
            {sbTo, " DAC", "The other end of the threshold scan, in threshold DAC steps"},
            {sbStep, " DAC", "Threshold step of the coarse scans, in threshold DAC steps"},
        };
        for (const auto& u : units) {
            // setSuffix belongs to the two concrete spin box classes and not to their base, hence
            // the casts; the tool tip needs none, as it comes from QWidget.
            if (auto* spin = qobject_cast<QSpinBox*>(u.box))
                spin->setSuffix(tr(u.suffix));
            else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(u.box))
                dspin->setSuffix(tr(u.suffix));
            u.box->setToolTip(tr(u.tip));
        }
        left->addWidget(gbRange);
        left->addStretch(1);
        columns->addLayout(left);

        auto* right = new QVBoxLayout();
        auto* top = new QHBoxLayout();
        // The 22 rows must agree with the number of texts in rows and with the bound of the loop
        // that fills them.
        tblInfo = new QTableWidget(22, 2, form);
        tblInfo->setObjectName("tblInfo");
        tblInfo->setHorizontalHeaderLabels({tr("Item"), tr("Value")});
        tblInfo->horizontalHeader()->setVisible(false);
        tblInfo->verticalHeader()->setVisible(false);
        tblInfo->setShowGrid(false);
        tblInfo->horizontalHeader()->setDefaultSectionSize(130);
        // Without an explicit minimum the header derives one from the font, which could exceed the
        // wanted row height of 20.
        tblInfo->verticalHeader()->setMinimumSectionSize(15);
        tblInfo->verticalHeader()->setDefaultSectionSize(20);
        tblInfo->setEditTriggers(QAbstractItemView::NoEditTriggers);
        tblInfo->setSelectionMode(QAbstractItemView::NoSelection);
        const char* rows[] = {"Equalize:", "Operation:", "Progress:", "Time:", "Thl:", "Adj. Bits.:", "Subacq:", "Loop:",
                              "Masked:", "Not Found Pixels:", "Mean Disc1:", "Std.Dev. Disc1:", "Mean Disc2:",
                              "Std.Dev. Disc2:", "Mean Max:", "Std.Dev. Max:", "Mean Min:", "Std. Dev. Min:",
                              "Mean Int.:", "Std. Dev. Int:", "Mean Eq.:", "Std. Dev. Eq:"};
        for (int r = 0; r < 22; ++r) {
            tblInfo->setItem(r, 0, new QTableWidgetItem(tr(rows[r])));
            // Each value cell gets an item at once, so item(r, 1) is not null and later updates
            // need only setText. The table owns the items.
            tblInfo->setItem(r, 1, new QTableWidgetItem("-"));
        }
        // Two columns of 130 make 260, plus 2 pixels to spare and the frame on both sides: a frame
        // width of 1 gives 264.
        tblInfo->setFixedWidth(262 + 2 * tblInfo->frameWidth());
        top->addWidget(tblInfo);
        auto* buttons = new QVBoxLayout();
        btStart = new QPushButton(tr("Start"), form);
        btStart->setObjectName("btStart");
        btAbort = new QPushButton(tr("Abort"), form);
        btAbort->setObjectName("btAbort");
        buttons->addWidget(btStart);
        buttons->addWidget(btAbort);
        buttons->addStretch(1);
        top->addLayout(buttons);
        right->addLayout(top, 1);
        sbbChips = new QSwitchableButtonBar(form);
        sbbChips->setObjectName("sbbChips");
        right->addWidget(sbbChips);
        columns->addLayout(right);
        pltDistrib = new QPlot(form);
        pltDistrib->setObjectName("pltDistrib");
        pltDistrib->setMinimumSize(400, 300);
        // Only the plot has a stretch factor among the columns, so it takes the extra width when
        // the window grows.
        columns->addWidget(pltDistrib, 1);
        mainLayout->addLayout(columns, 1);

        statusBar = new QFancyStatusBar(form);
        statusBar->setObjectName("statusBar");
        statusBar->setMinimumHeight(20);
        statusBar->setSizeGripEnabled(false);
        mainLayout->addWidget(statusBar);
        // This must stay last: it matches slots named like on_btStart_clicked against the object
        // names of children already in the tree. It also means that the start values set above do
        // not trigger such slots.
        QMetaObject::connectSlotsByName(form);
    }

private:
    static QString tr(const char* text) { return QCoreApplication::translate("EqMpx3Form", text); }
};
