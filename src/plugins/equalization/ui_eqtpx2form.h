// The form of the Timepix2 equalization window: one page "Equalization" with the settings
// groups on the left, the table in the middle, the plot on the right, the buttons and the
// chip bar below, and the status bar under the page.
#pragma once

#include "ui_eqtpx3form.h"

// Builds the window around a single tab page and keeps pointers to the controls that are read or
// updated later. The group boxes are only local variables in setupUi, so outside it they can be
// reached just by object name. Spin boxes and the table come from the static helpers of
// Ui_EqTpx3Form, whose header also brings in the Qt classes used here. The pointers are unset
// before setupUi runs, and the widgets belong to the form through their Qt parents.
class Ui_EqTpx2Form
{
public:
    QTabWidget* tabWidget;
    QWidget* tabEq;
    QComboBox* cmbEqType;
    QSpinBox* sbThCount;
    QSpinBox* sbBias;
    QSpinBox* sbMaskStdDev;
    QCheckBox* chbAnalogMasking;
    QCheckBox* chbMaskNotFound;
    QSpinBox* sbCount;
    QDoubleSpinBox* sbTime;
    QSpinBox* sbSpacing;
    QCheckBox* chbAutorange;
    QSpinBox* sbFrom;
    QSpinBox* sbTo;
    QSpinBox* sbStep;
    QCheckBox* chbFineTuningEnabled;
    QSpinBox* sbLoops;
    QPushButton* btVerify;
    QPushButton* btStart;
    QPushButton* btAbort;
    QTableWidget* tblInfo;
    QPlot* pltDistrib;
    QSwitchableButtonBar* sbbChips;
    QFancyStatusBar* statusBar;

    // Hands back two things: the box as the result and its new form layout through the reference,
    // which the caller then fills with rows. The title is passed untranslated, as tr is applied
    // inside.
    static QGroupBox* group(QWidget* parent, const char* name, const char* title, QFormLayout*& layout)
    {
        auto* box = new QGroupBox(tr(title), parent);
        box->setObjectName(name);
        layout = new QFormLayout(box);
        return box;
    }

    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName("EqTpx2Form");
        form->setWindowTitle(tr("Equalization"));
        form->resize(1000, 560);
        auto* mainLayout = new QVBoxLayout(form);
        mainLayout->setContentsMargins(4, 4, 4, 0);
        mainLayout->setSpacing(2);
        tabWidget = new QTabWidget(form);
        tabWidget->setObjectName("tabWidget");
        // Created without a parent; addTab further down puts the page into the tab widget, which
        // then owns it. Everything built on tabEq joins the form's tree only at that point.
        tabEq = new QWidget();
        tabEq->setObjectName("tabEq");
        auto* page = new QVBoxLayout(tabEq);
        auto* columns = new QHBoxLayout();
        auto* left = new QVBoxLayout();

        // Left unset on purpose, because group assigns it on the next line; do not use it before
        // that call.
        QFormLayout* eqLayout;
        QGroupBox* gbSettings = group(tabEq, "gbSettings", "Equalization settings", eqLayout);
        cmbEqType = new QComboBox(gbSettings);
        cmbEqType->setObjectName("cmbEqType");
        // Code that goes by index depends on this order: Noise Edge is 0 and Noise Edge iToT is 1.
        cmbEqType->addItems({tr("Noise Edge"), tr("Noise Edge iToT")});
        sbThCount = Ui_EqTpx3Form::spin(gbSettings, "sbThCount", 0, 100000, 1);
        sbBias = Ui_EqTpx3Form::spin(gbSettings, "sbBias", -1000, 1000, 50);
        sbMaskStdDev = Ui_EqTpx3Form::spin(gbSettings, "sbMaskStdDev", 1, 100, 10);
        chbAnalogMasking = new QCheckBox(tr("Analog masking"), gbSettings);
        chbAnalogMasking->setObjectName("chbAnalogMasking");
        // The one check box on this page that starts checked.
        chbAnalogMasking->setChecked(true);
        chbMaskNotFound = new QCheckBox(tr("Mask not found pixels"), gbSettings);
        chbMaskNotFound->setObjectName("chbMaskNotFound");
        eqLayout->addRow(tr("Type:"), cmbEqType);
        eqLayout->addRow(tr("TH Count:"), sbThCount);
        eqLayout->addRow(tr("Bias:"), sbBias);
        eqLayout->addRow(tr("Mask Std.Dev.:"), sbMaskStdDev);
        eqLayout->addRow(chbAnalogMasking);
        eqLayout->addRow(chbMaskNotFound);
        left->addWidget(gbSettings);

        QFormLayout* acqLayout;
        QGroupBox* gbAcq = group(tabEq, "gbAcq", "Acquisition options", acqLayout);
        // Zero is both the lower limit and the start value, so whoever reads the count has to
        // handle 0. The same holds for sbSpacing below.
        sbCount = Ui_EqTpx3Form::spin(gbAcq, "sbCount", 0, 1000, 0);
        sbTime = new QDoubleSpinBox(gbAcq);
        sbTime->setObjectName("sbTime");
        // Five decimals let times down to 0.00001 be entered; with the default of two, 0.001 would
        // be rounded to 0. The minimum here is 0, so a zero time is accepted.
        sbTime->setDecimals(5);
        sbTime->setRange(0, 1000);
        sbTime->setSingleStep(0.1);
        sbTime->setValue(0.1);
        sbSpacing = Ui_EqTpx3Form::spin(gbAcq, "sbSpacing", 0, 99, 0);
        acqLayout->addRow(tr("Count:"), sbCount);
        acqLayout->addRow(tr("Time:"), sbTime);
        acqLayout->addRow(tr("Spacing:"), sbSpacing);
        left->addWidget(gbAcq);

        QFormLayout* rangeLayout;
        QGroupBox* gbRange = group(tabEq, "gbRange", "Scan range", rangeLayout);
        chbAutorange = new QCheckBox(tr("Auto range"), gbRange);
        chbAutorange->setObjectName("chbAutorange");
        // Both ends and the step start at 0, and nothing here keeps From below To.
        sbFrom = Ui_EqTpx3Form::spin(gbRange, "sbFrom", 0, 2912, 0);
        sbTo = Ui_EqTpx3Form::spin(gbRange, "sbTo", 0, 2912, 0);
        sbStep = Ui_EqTpx3Form::spin(gbRange, "sbStep", 0, 99, 0);
        rangeLayout->addRow(chbAutorange);
        rangeLayout->addRow(tr("From:"), sbFrom);
        rangeLayout->addRow(tr("To:"), sbTo);
        rangeLayout->addRow(tr("Step:"), sbStep);
        left->addWidget(gbRange);

        QFormLayout* fineLayout;
        QGroupBox* gbFineTuning = group(tabEq, "gbFineTuning", "Fine Tuning", fineLayout);
        chbFineTuningEnabled = new QCheckBox(tr("Enabled"), gbFineTuning);
        chbFineTuningEnabled->setObjectName("chbFineTuningEnabled");
        sbLoops = Ui_EqTpx3Form::spin(gbFineTuning, "sbLoops", 0, 15, 5);
        fineLayout->addRow(chbFineTuningEnabled);
        fineLayout->addRow(tr("Loop Count:"), sbLoops);
        left->addWidget(gbFineTuning);
        left->addStretch(1);
        columns->addLayout(left);

        tblInfo = Ui_EqTpx3Form::table(tabEq, "tblInfo", 15);
        // The helper turns the scroll bars off, so the size must show all cells: two columns of
        // 130 wide and 15 rows of 15, or 225, high. With a frame width of 1 that is 262 by 227. A
        // new row needs the 15 changed here, in the table call and in the loop.
        tblInfo->setFixedSize(260 + 2 * tblInfo->frameWidth(), 15 * 15 + 2 * tblInfo->frameWidth());
        const char* rows[] = {"Operation:", "Progress:", "Time:", "Thl:", "Adj. Bits.:", "Subacq:", "Loop:",
                              "Masked:", "Not Found Pixels:", "Mean Min:", "Std.Dev. Min:", "Mean Max:",
                              "Std.Dev. Max:", "Mean Eq.:", "Std.Dev. Eq.:"};
        for (int r = 0; r < 15; ++r) {
            // The helper has already put an item into every cell, so item() is not null for rows 0
            // to 14.
            tblInfo->item(r, 0)->setText(tr(rows[r]));
            tblInfo->item(r, 1)->setText("-");
        }
        auto* middle = new QVBoxLayout();
        middle->addWidget(tblInfo);
        // The table has a fixed height, so the stretch takes up the space below it and keeps it at
        // the top.
        middle->addStretch(1);
        columns->addLayout(middle);
        pltDistrib = new QPlot(tabEq);
        pltDistrib->setObjectName("pltDistrib");
        pltDistrib->setMinimumSize(400, 200);
        columns->addWidget(pltDistrib, 1);
        page->addLayout(columns, 1);

        auto* bottom = new QHBoxLayout();
        btVerify = new QPushButton(tr("Verify"), tabEq);
        btVerify->setObjectName("btVerify");
        btStart = new QPushButton(tr("Start"), tabEq);
        btStart->setObjectName("btStart");
        btAbort = new QPushButton(tr("Abort"), tabEq);
        btAbort->setObjectName("btAbort");
        bottom->addWidget(btVerify);
        bottom->addWidget(btStart);
        bottom->addWidget(btAbort);
        sbbChips = new QSwitchableButtonBar(tabEq);
        sbbChips->setObjectName("sbbChips");
        // The stretch factor gives the chip bar the width left over by the three buttons.
        bottom->addWidget(sbbChips, 1);
        page->addLayout(bottom);
        // The page must be added before connectSlotsByName runs, since that call searches only the
        // form's descendants and would otherwise miss the buttons on tabEq.
        tabWidget->addTab(tabEq, tr("Equalization"));
        mainLayout->addWidget(tabWidget, 1);

        statusBar = new QFancyStatusBar(form);
        statusBar->setObjectName("statusBar");
        statusBar->setMinimumHeight(20);
        statusBar->setSizeGripEnabled(false);
        mainLayout->addWidget(statusBar);
        QMetaObject::connectSlotsByName(form);
    }

private:
    // The context string is the lookup key in the translation files; a text with no entry under it
    // is shown as written in the code.
    static QString tr(const char* text) { return QCoreApplication::translate("EqTpx2Form", text); }
};
