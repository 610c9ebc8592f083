// The form of the Medipix2/Timepix equalization window: the settings groups on the left, the
// buttons, the statistics table, the distribution plot and the chip bar on the right, and the
// status bar under them.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qmydoublespinbox.h"
#include "qplot.h"
#include "qsmallwidgets.h"

// Holds the window's widgets and builds them in setupUi. It is a plain class, not a widget: the
// owner keeps an instance, calls setupUi once with the form, and then reaches the controls through
// the public pointers.
class Ui_EqMpx2Form
{
public:
    // The pointers have no value until setupUi has run, so nothing may read them earlier. The
    // widgets belong to their Qt parents and go with the form, which is why this class deletes
    // nothing.
    QComboBox* cmbEqualize;
    QComboBox* cmbEqType;
    QSpinBox* sbThCount;
    QCheckBox* chbThlCoarse;
    QSpinBox* sbThlCoarse;
    QComboBox* cmbTpxMode;
    QCheckBox* chbResetPixCfg;
    QCheckBox* chbDigitalTest;
    QSpinBox* sbCount;
    QMyDoubleSpinBox* sbTime;
    QSpinBox* sbSpacing;
    QCheckBox* chbAutorange;
    QSpinBox* sbFrom;
    QSpinBox* sbTo;
    QSpinBox* sbStep;
    QGroupBox* gbFBK;
    QSpinBox* sbFBK1;
    QSpinBox* sbFBKTarget;
    QSpinBox* sbFBK2;
    QGroupBox* gbThAdj;
    QSpinBox* sbThaAcqCount;
    QMyDoubleSpinBox* sbThaAcqTime;
    QSpinBox* sbThaPixelCount;
    QSpinBox* sbThaRepeat;
    QSpinBox* sbThaDecThl;
    QPlot* pltDistrib;
    QTableWidget* tblInfo;
    QPushButton* btStart;
    QPushButton* btAbort;
    QPushButton* btRollback;
    QPushButton* btVerify;
    QScrollArea* scrollArea;
    QSwitchableButtonBar* sbbChips;
    QFancyStatusBar* statusBar;

    static QSpinBox* spin(QWidget* parent, const char* name, int min, int max, int value)
    {
        auto* box = new QSpinBox(parent);
        box->setObjectName(name);
        // The range must come before the value. A new QSpinBox allows 0 to 99 and clamps what it
        // is given, so 5000 set first would become 99.
        box->setRange(min, max);
        box->setValue(value);
        return box;
    }

    static QMyDoubleSpinBox* doubleSpin(QWidget* parent, const char* name, int decimals, double min, double max)
    {
        auto* box = new QMyDoubleSpinBox(parent);
        box->setObjectName(name);
        // Decimals come before the range, because a double spin box rounds its limits to the
        // decimals it has: with two of them a minimum of 0.000001 would turn into 0.
        box->setDecimals(decimals);
        box->setRange(min, max);
        box->setSingleStep(0.1);
        // The start value is the same for each box made here, so a new box needs a range that
        // contains 0.1.
        box->setValue(0.1);
        return box;
    }

    // Returns the box and, through layout, the form layout installed on it. The caller creates its
    // controls with the box as parent and adds them to that layout as rows.
    static QGroupBox* group(QWidget* parent, const char* name, const char* title, QFormLayout*& layout)
    {
        auto* box = new QGroupBox(tr(title), parent);
        box->setObjectName(name);
        layout = new QFormLayout(box);
        layout->setContentsMargins(6, 4, 6, 4);
        layout->setVerticalSpacing(2);
        return box;
    }

    void setupUi(QWidget* form)
    {
        // A name the caller has already given the form is kept.
        if (form->objectName().isEmpty())
            form->setObjectName("EqMpx2Form");
        form->setWindowTitle(tr("Equalization"));
        form->resize(900, 640);
        auto* mainLayout = new QVBoxLayout(form);
        mainLayout->setContentsMargins(4, 4, 4, 0);
        mainLayout->setSpacing(2);
        // Has no parent yet; it is attached to mainLayout at the end, once both columns are
        // filled.
        auto* columns = new QHBoxLayout();
        auto* left = new QVBoxLayout();
        left->setSpacing(2);

        QFormLayout* eqLayout;
        QGroupBox* gbEq = group(form, "gbEqSettings", "Equalization settings", eqLayout);
        cmbEqualize = new QComboBox(gbEq);
        // Object names repeat the member names, since connectSlotsByName finds the widgets by
        // them; renaming a widget means changing both, and the slot that goes with it.
        cmbEqualize->setObjectName("cmbEqualize");
        cmbEqualize->addItem(tr("THL"));
        cmbEqType = new QComboBox(gbEq);
        cmbEqType->setObjectName("cmbEqType");
        // The order fixes what currentIndex() returns: 0 for the noise edge, 1 for two peaks. New
        // entries belong at the end if existing indexes are to keep their meaning.
        cmbEqType->addItems({tr("Noise Edge"), tr("Two Peaks")});
        sbThCount = spin(gbEq, "sbThCount", 1, 1000000, 5000);
        chbThlCoarse = new QCheckBox(tr("THL Coarse:"), gbEq);
        chbThlCoarse->setObjectName("chbThlCoarse");
        sbThlCoarse = spin(gbEq, "sbThlCoarse", 0, 255, 8);
        cmbTpxMode = new QComboBox(gbEq);
        cmbTpxMode->setObjectName("cmbTpxMode");
        cmbTpxMode->addItems({tr("Medipix"), tr("ToT")});
        chbResetPixCfg = new QCheckBox(tr("Reset pixel configuration"), gbEq);
        chbResetPixCfg->setObjectName("chbResetPixCfg");
        chbDigitalTest = new QCheckBox(tr("Digital test"), gbEq);
        chbDigitalTest->setObjectName("chbDigitalTest");
        chbDigitalTest->setChecked(true);
        eqLayout->addRow(tr("Equalize:"), cmbEqualize);
        eqLayout->addRow(tr("Type:"), cmbEqType);
        eqLayout->addRow(tr("TH Count:"), sbThCount);
        // The check box takes the place of the row's label, so the option and its value share one
        // line.
        eqLayout->addRow(chbThlCoarse, sbThlCoarse);
        eqLayout->addRow(tr("Timepix Mode:"), cmbTpxMode);
        // A row with a single widget spans the label and the field column.
        eqLayout->addRow(chbResetPixCfg);
        eqLayout->addRow(chbDigitalTest);
        left->addWidget(gbEq);

        QFormLayout* acqLayout;
        QGroupBox* gbAcq = group(form, "gbAcq", "Acquisition options", acqLayout);
        sbCount = spin(gbAcq, "sbCount", 0, 100000, 1);
        // Shows the count of 1 but keeps the user from changing it; code can still set the value.
        sbCount->setEnabled(false);
        // Six decimals are needed to show and enter the minimum of 0.000001.
        sbTime = doubleSpin(gbAcq, "sbTime", 6, 0.000001, 1000);
        sbSpacing = spin(gbAcq, "sbSpacing", 0, 99, 4);
        acqLayout->addRow(tr("Count:"), sbCount);
        acqLayout->addRow(tr("Time:"), sbTime);
        acqLayout->addRow(tr("Spacing:"), sbSpacing);
        left->addWidget(gbAcq);

        QFormLayout* rangeLayout;
        QGroupBox* gbRange = group(form, "gbRange", "Scan range", rangeLayout);
        chbAutorange = new QCheckBox(tr("Auto range"), gbRange);
        chbAutorange->setObjectName("chbAutorange");
        sbFrom = spin(gbRange, "sbFrom", 0, 1024, 670);
        sbTo = spin(gbRange, "sbTo", 0, 1024, 1000);
        sbStep = spin(gbRange, "sbStep", 0, 99, 4);
        rangeLayout->addRow(chbAutorange);
        rangeLayout->addRow(tr("From:"), sbFrom);
        rangeLayout->addRow(tr("To:"), sbTo);
        rangeLayout->addRow(tr("Step:"), sbStep);
        left->addWidget(gbRange);

        QFormLayout* fbkLayout;
        gbFBK = group(form, "gbFBK", "FBK Optimization", fbkLayout);
        // A checkable group disables its children while it is unchecked, so the three boxes must
        // have gbFBK as parent to follow the switch.
        gbFBK->setCheckable(true);
        gbFBK->setChecked(true);
        sbFBK1 = spin(gbFBK, "sbFBK1", 0, 255, 154);
        sbFBKTarget = spin(gbFBK, "sbFBKTarget", 1, 1024, 750);
        sbFBK2 = spin(gbFBK, "sbFBK2", 0, 255, 161);
        fbkLayout->addRow(tr("FBK1:"), sbFBK1);
        fbkLayout->addRow(tr("Target THL:"), sbFBKTarget);
        fbkLayout->addRow(tr("FBK2:"), sbFBK2);
        left->addWidget(gbFBK);

        QFormLayout* thaLayout;
        gbThAdj = group(form, "gbThAdj", "Threshold Adjustement", thaLayout);
        gbThAdj->setCheckable(true);
        gbThAdj->setChecked(true);
        sbThaAcqCount = spin(gbThAdj, "sbThaAcqCount", 1, 1000, 20);
        // Three decimals match the minimum of 0.001; a smaller minimum would need more decimals as
        // well.
        sbThaAcqTime = doubleSpin(gbThAdj, "sbThaAcqTime", 3, 0.001, 1000);
        sbThaPixelCount = spin(gbThAdj, "sbThaPixelCount", 1, 99000, 300);
        sbThaRepeat = spin(gbThAdj, "sbThaRepeat", 1, 100, 25);
        sbThaDecThl = spin(gbThAdj, "sbThaDecThl", 1, 100, 3);
        thaLayout->addRow(tr("Acq. Count:"), sbThaAcqCount);
        thaLayout->addRow(tr("Acq. Time:"), sbThaAcqTime);
        thaLayout->addRow(tr("Pixel Count:"), sbThaPixelCount);
        thaLayout->addRow(tr("Repeat"), sbThaRepeat);
        thaLayout->addRow(tr("Dec. THL:"), sbThaDecThl);
        left->addWidget(gbThAdj);
        // Takes up the spare height, so the groups stay packed at the top when the window grows.
        left->addStretch(1);
        columns->addLayout(left);

        auto* right = new QVBoxLayout();
        auto* top = new QHBoxLayout();
        // The number 14 comes back in the fill loop and in the two height limits below, and the
        // array of labels must have as many entries. A new row means changing all of them.
        tblInfo = new QTableWidget(14, 2, form);
        tblInfo->setObjectName("tblInfo");
        tblInfo->horizontalHeader()->setVisible(false);
        tblInfo->verticalHeader()->setVisible(false);
        tblInfo->setShowGrid(false);
        tblInfo->setColumnWidth(0, 120);
        // The label column keeps its 120 pixels and the value column takes the rest; this works
        // although the header is hidden.
        tblInfo->horizontalHeader()->setStretchLastSection(true);
        // Lowered first, because a header doesn't make sections smaller than its minimum and the
        // rows are to be 20 pixels high.
        tblInfo->verticalHeader()->setMinimumSectionSize(15);
        tblInfo->verticalHeader()->setDefaultSectionSize(20);
        tblInfo->setEditTriggers(QAbstractItemView::NoEditTriggers);
        tblInfo->setSelectionMode(QAbstractItemView::NoSelection);
        const char* rows[] = {"Operation:", "Progress:", "Time:", "Thl:", "Adj. Bits.:", "Subacq:", "Masked:",
                              "Mean Min:", "Std.Dev. Min:", "Mean Max:", "Std.Dev. Max:", "Mean Eq.:",
                              "Std.Dev. Eq.:", "Optim distance:"};
        for (int r = 0; r < 14; ++r) {
            tblInfo->setRowHeight(r, 20);
            tblInfo->setItem(r, 0, new QTableWidgetItem(tr(rows[r])));
            // The table owns its items. Each value cell gets one here, so code that updates a
            // value finds an item and needs to change only its text.
            tblInfo->setItem(r, 1, new QTableWidgetItem("-"));
        }
        // Exactly the height of 14 rows plus the frame at top and bottom: with a frame of 1 pixel,
        // 282. The same number as minimum and maximum keeps the height fixed while the width can
        // grow.
        tblInfo->setMinimumSize(280, 14 * 20 + 2 * tblInfo->frameWidth());
        tblInfo->setMaximumHeight(14 * 20 + 2 * tblInfo->frameWidth());
        top->addWidget(tblInfo, 1);
        auto* buttons = new QVBoxLayout();
        btStart = new QPushButton(tr("Start"), form);
        btStart->setObjectName("btStart");
        btAbort = new QPushButton(tr("Abort"), form);
        btAbort->setObjectName("btAbort");
        btRollback = new QPushButton(tr("Rollback"), form);
        btRollback->setObjectName("btRollback");
        btVerify = new QPushButton(tr("Verify"), form);
        btVerify->setObjectName("btVerify");
        for (QPushButton* b : {btStart, btAbort, btRollback, btVerify})
            buttons->addWidget(b);
        // Keeps the four buttons at the top beside the taller table.
        buttons->addStretch(1);
        top->addLayout(buttons);
        right->addLayout(top);
        pltDistrib = new QPlot(form);
        pltDistrib->setObjectName("pltDistrib");
        pltDistrib->setMinimumSize(400, 200);
        // The plot is the one stretching item of the right column and so gets all additional
        // height.
        right->addWidget(pltDistrib, 1);
        scrollArea = new QScrollArea(form);
        scrollArea->setObjectName("scrollArea");
        scrollArea->setMaximumHeight(40);
        // The area is at most 40 pixels high, where a vertical scroll bar would only take room.
        // The horizontal one keeps its default and appears when the chips need more width.
        scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Lets the chip bar fill the width of the area instead of staying at its own size hint.
        scrollArea->setWidgetResizable(true);
        scrollArea->setFrameShape(QFrame::NoFrame);
        // Created without a parent because setWidget below hands it to the scroll area, which then
        // owns it.
        sbbChips = new QSwitchableButtonBar();
        sbbChips->setObjectName("sbbChips");
        scrollArea->setWidget(sbbChips);
        right->addWidget(scrollArea);
        // The stretch of 1 gives additional width to the right column; the settings keep the width
        // they need.
        columns->addLayout(right, 1);
        mainLayout->addLayout(columns, 1);

        statusBar = new QFancyStatusBar(form);
        statusBar->setObjectName("statusBar");
        statusBar->setMinimumHeight(20);
        statusBar->setSizeGripEnabled(false);
        mainLayout->addWidget(statusBar);
        // Must stay last. It looks among the form's children for the names in slots such as
        // on_btStart_clicked, so a widget created or named after this call would not be connected.
        QMetaObject::connectSlotsByName(form);
    }

private:
    // Stands in for QObject::tr, which a plain class lacks. Translations are looked up by this
    // context name together with the text, so changing either loses the existing translation.
    static QString tr(const char* text) { return QCoreApplication::translate("EqMpx2Form", text); }
};
