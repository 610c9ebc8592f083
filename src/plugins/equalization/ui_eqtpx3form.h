// The form of the Timepix3 equalization window: the equalization page with its settings,
// buttons, table, plot and chip bar, the threshold-calibration and time-of-arrival pages,
// and the status bar under the tabs.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qplot.h"
#include "qsmallwidgets.h"

// Creates the widgets of three tab pages first and gives them their texts in a second step, so
// that the texts can be set again without rebuilding anything. setupUi makes empty labels, boxes
// and tabs, then calls retranslateUi, which finds each row's label through the form layout that
// holds the field. The static helpers spin and table need no instance and also serve the other
// equalization forms, so a change to them shows in those windows too. The pointers are valid only
// after setupUi, and the form owns the widgets through the Qt parent tree.
class Ui_EqTpx3Form
{
public:
    QVBoxLayout* mainLayout;
    QTabWidget* tabWidget;
    QWidget* tabEq;
    QGroupBox* gbRange;
    QCheckBox* chbAutorange;
    QSpinBox* sbFrom;
    QSpinBox* sbTo;
    QSpinBox* sbStep;
    QGroupBox* gbSettings;
    QComboBox* cmbEqType;
    QSpinBox* sbThCount;
    QSpinBox* sbBias;
    QSpinBox* sbMaskStdDev;
    QSpinBox* sbFbk;
    QSpinBox* sbDiscsOn;
    QSpinBox* sbTarget;
    QGroupBox* gbFineTuning;
    QCheckBox* chbFineTuningEnabled;
    QSpinBox* sbLoops;
    QGroupBox* gbAcq;
    QSpinBox* sbCount;
    QDoubleSpinBox* sbTime;
    QSpinBox* sbSpacing;
    QPushButton* btVerify;
    QPushButton* btStart;
    QPushButton* btAbort;
    QTableWidget* tblInfo;
    QPlot* pltDistrib;
    QSwitchableButtonBar* sbbChips;
    QWidget* tabThCalib;
    QGroupBox* gbSettingsThlScan;
    QSpinBox* sbFromThlCalib;
    QSpinBox* sbToThlCalib;
    QSpinBox* sbStepThlCalib;
    QDoubleSpinBox* sbConvElEv;
    QPushButton* btStartThlCalib;
    QPushButton* btAbortThlCalib;
    QPlot* pltThlCalib;
    QTableWidget* tblInfoThCalib;
    QWidget* tabToaCalib;
    QPushButton* pushButton;
    QPushButton* pushButton_2;
    QFancyStatusBar* statusBar;

    // The range is set before the value because QSpinBox clamps: with its default limits of 0 to
    // 99, a start value of 700 would end up as 99. For the same reason an omitted value becomes
    // min when min is above 0. The name must be the one used in any on_<name>_<signal> slot.
    static QSpinBox* spin(QWidget* parent, const char* name, int min, int max, int value = 0)
    {
        auto* box = new QSpinBox(parent);
        box->setObjectName(name);
        box->setRange(min, max);
        box->setValue(value);
        return box;
    }

    // Makes a read-only, two-column table for names and values. Every cell gets an empty item, so
    // callers can use item(r, c)->setText without a null check as long as r is below rows and c is
    // 0 or 1.
    static QTableWidget* table(QWidget* parent, const char* name, int rows)
    {
        auto* t = new QTableWidget(rows, 2, parent);
        t->setObjectName(name);
        t->horizontalHeader()->setVisible(false);
        t->verticalHeader()->setVisible(false);
        t->setShowGrid(false);
        // Lowers the limit that the header would otherwise take from the font, so that rows of 15
        // pixels are possible.
        t->verticalHeader()->setMinimumSectionSize(1);
        t->verticalHeader()->setDefaultSectionSize(15);
        // With both scroll bars off, cells outside the widget cannot be scrolled to by a bar. The
        // caller therefore has to fix the size to rows * 15 by 260, plus the frame.
        t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The two widths add up to the 260 that callers use in setFixedSize; change them together.
        t->setColumnWidth(0, 130);
        t->setColumnWidth(1, 130);
        for (int r = 0; r < rows; ++r) {
            t->setRowHeight(r, 15);
            t->setItem(r, 0, new QTableWidgetItem);
            t->setItem(r, 1, new QTableWidgetItem);
        }
        t->setEditTriggers(QAbstractItemView::NoEditTriggers);
        t->setSelectionMode(QAbstractItemView::NoSelection);
        return t;
    }

    // Run it once per form, before anything reads a member. The order inside matters: widgets
    // first, then the tabs, then the texts, and the slot connections at the end.
    void setupUi(QWidget* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName("EqTpx3Form");
        form->resize(900, 620);
        mainLayout = new QVBoxLayout(form);
        mainLayout->setContentsMargins(4, 4, 4, 0);
        mainLayout->setSpacing(2);
        tabWidget = new QTabWidget(form);
        tabWidget->setObjectName("tabWidget");

        // ---- Equalization page
        tabEq = new QWidget();
        // The page has no parent yet; it comes under the form when addTab takes it over.
        tabEq->setObjectName("tabEq");
        auto* eqLayout = new QHBoxLayout(tabEq);
        auto* left = new QVBoxLayout();

        gbRange = new QGroupBox(tabEq);
        gbRange->setObjectName("gbRange");
        // Installing the layout on the group box is what lets label find it later through the
        // field's parent. Fields of this group must therefore be created with gbRange as their
        // parent, and the same goes for the other groups.
        auto* rangeLayout = new QFormLayout(gbRange);
        chbAutorange = new QCheckBox(gbRange);
        chbAutorange->setObjectName("chbAutorange");
        sbFrom = spin(gbRange, "sbFrom", 0, 2912);
        sbTo = spin(gbRange, "sbTo", 0, 2912);
        sbStep = spin(gbRange, "sbStep", 0, 99);
        rangeLayout->addRow(chbAutorange);
        // The label stays empty here. addRow ties it to the field, and retranslateUi looks it up
        // through that tie to set its text.
        rangeLayout->addRow(new QLabel(rangeLayout->parentWidget()), sbFrom);
        rangeLayout->addRow(new QLabel(rangeLayout->parentWidget()), sbTo);
        rangeLayout->addRow(new QLabel(rangeLayout->parentWidget()), sbStep);
        left->addWidget(gbRange);

        gbSettings = new QGroupBox(tabEq);
        gbSettings->setObjectName("gbSettings");
        auto* settingsLayout = new QFormLayout(gbSettings);
        cmbEqType = new QComboBox(gbSettings);
        cmbEqType->setObjectName("cmbEqType");
        // Two blank entries reserve the indexes 0 and 1, because setItemText in retranslateUi
        // changes existing entries and does not add new ones.
        cmbEqType->addItem(QString());
        cmbEqType->addItem(QString());
        sbThCount = spin(gbSettings, "sbThCount", 0, 100000, 1);
        sbBias = spin(gbSettings, "sbBias", -1000, 1000, 50);
        sbMaskStdDev = spin(gbSettings, "sbMaskStdDev", 1, 100, 10);
        sbFbk = spin(gbSettings, "sbFbk", 0, 255);
        sbDiscsOn = spin(gbSettings, "sbDiscsOn", 0, 255);
        sbTarget = spin(gbSettings, "sbTarget", 0, 2000, 0);
        // The element type is spelled out because a plain braced list of QComboBox and QSpinBox
        // pointers has no common type to deduce. The order of the list is the order of the rows,
        // and each field gets its own empty label.
        for (QWidget* w : std::initializer_list<QWidget*>{cmbEqType, sbThCount, sbBias, sbMaskStdDev, sbFbk, sbDiscsOn,
                                                          sbTarget})
            settingsLayout->addRow(new QLabel(settingsLayout->parentWidget()), w);
        left->addWidget(gbSettings);

        gbFineTuning = new QGroupBox(tabEq);
        gbFineTuning->setObjectName("gbFineTuning");
        auto* fineLayout = new QFormLayout(gbFineTuning);
        chbFineTuningEnabled = new QCheckBox(gbFineTuning);
        chbFineTuningEnabled->setObjectName("chbFineTuningEnabled");
        sbLoops = spin(gbFineTuning, "sbLoops", 0, 15, 5);
        fineLayout->addRow(chbFineTuningEnabled);
        fineLayout->addRow(new QLabel(fineLayout->parentWidget()), sbLoops);
        left->addWidget(gbFineTuning);

        gbAcq = new QGroupBox(tabEq);
        gbAcq->setObjectName("gbAcq");
        auto* acqLayout = new QFormLayout(gbAcq);
        sbCount = spin(gbAcq, "sbCount", 0, 1000);
        sbTime = new QDoubleSpinBox(gbAcq);
        sbTime->setObjectName("sbTime");
        // Set ahead of range and value, so that these are not rounded to the default two decimals.
        sbTime->setDecimals(5);
        sbTime->setRange(0, 1000);
        sbTime->setSingleStep(0.1);
        sbTime->setValue(0.1);
        sbSpacing = spin(gbAcq, "sbSpacing", 0, 99);
        acqLayout->addRow(new QLabel(acqLayout->parentWidget()), sbCount);
        acqLayout->addRow(new QLabel(acqLayout->parentWidget()), sbTime);
        acqLayout->addRow(new QLabel(acqLayout->parentWidget()), sbSpacing);
        left->addWidget(gbAcq);
        left->addStretch(1);

        auto* buttons = new QHBoxLayout();
        btVerify = new QPushButton(tabEq);
        btVerify->setObjectName("btVerify");
        btStart = new QPushButton(tabEq);
        btStart->setObjectName("btStart");
        btAbort = new QPushButton(tabEq);
        btAbort->setObjectName("btAbort");
        buttons->addWidget(btVerify);
        buttons->addWidget(btStart);
        buttons->addWidget(btAbort);
        left->addLayout(buttons);
        eqLayout->addLayout(left);

        auto* right = new QVBoxLayout();
        auto* top = new QHBoxLayout();
        tblInfo = table(tabEq, "tblInfo", 15);
        // 15 rows of 15 pixels give 225, and two columns of 130 give 260; a frame width of 1 makes
        // the table 262 by 227. The row count also appears in the table call and in retranslateUi.
        tblInfo->setFixedSize(260 + 2 * tblInfo->frameWidth(), 15 * 15 + 2 * tblInfo->frameWidth());
        top->addWidget(tblInfo);
        top->addStretch(1);
        right->addLayout(top);
        pltDistrib = new QPlot(tabEq);
        pltDistrib->setObjectName("pltDistrib");
        pltDistrib->setMinimumSize(400, 200);
        right->addWidget(pltDistrib, 1);
        sbbChips = new QSwitchableButtonBar(tabEq);
        sbbChips->setObjectName("sbbChips");
        right->addWidget(sbbChips);
        eqLayout->addLayout(right, 1);
        // The tab gets its title in retranslateUi. Adding the page also moves it and its children
        // into the form's tree.
        tabWidget->addTab(tabEq, QString());

        // ---- Threshold-calibration page
        tabThCalib = new QWidget();
        tabThCalib->setObjectName("tabThCalib");
        auto* thLayout = new QHBoxLayout(tabThCalib);
        auto* thLeft = new QVBoxLayout();
        gbSettingsThlScan = new QGroupBox(tabThCalib);
        gbSettingsThlScan->setObjectName("gbSettingsThlScan");
        auto* thForm = new QFormLayout(gbSettingsThlScan);
        // The start values cover 700 to 1600 in steps of 2, a span of 900 or 450 steps.
        sbFromThlCalib = spin(gbSettingsThlScan, "sbFromThlCalib", 0, 2912, 700);
        sbToThlCalib = spin(gbSettingsThlScan, "sbToThlCalib", 0, 2912, 1600);
        sbStepThlCalib = spin(gbSettingsThlScan, "sbStepThlCalib", 0, 99, 2);
        sbConvElEv = new QDoubleSpinBox(gbSettingsThlScan);
        sbConvElEv->setObjectName("sbConvElEv");
        // The default precision of two decimals is kept, which is enough for the start value 3.61;
        // an entry such as 3.614 would be rounded to 3.61. Negative values are accepted.
        sbConvElEv->setRange(-1000, 1000);
        sbConvElEv->setValue(3.61);
        thForm->addRow(new QLabel(thForm->parentWidget()), sbFromThlCalib);
        thForm->addRow(new QLabel(thForm->parentWidget()), sbToThlCalib);
        thForm->addRow(new QLabel(thForm->parentWidget()), sbStepThlCalib);
        thForm->addRow(new QLabel(thForm->parentWidget()), sbConvElEv);
        thLeft->addWidget(gbSettingsThlScan);
        btStartThlCalib = new QPushButton(tabThCalib);
        btStartThlCalib->setObjectName("btStartThlCalib");
        btAbortThlCalib = new QPushButton(tabThCalib);
        btAbortThlCalib->setObjectName("btAbortThlCalib");
        thLeft->addWidget(btStartThlCalib);
        thLeft->addWidget(btAbortThlCalib);
        tblInfoThCalib = table(tabThCalib, "tblInfoThCalib", 8);
        // Eight rows of 15 pixels make 120, so a frame width of 1 gives 262 by 122. The 8 must
        // match the table call above and the list calibRows.
        tblInfoThCalib->setFixedSize(260 + 2 * tblInfoThCalib->frameWidth(), 8 * 15 + 2 * tblInfoThCalib->frameWidth());
        thLeft->addWidget(tblInfoThCalib);
        thLayout->addLayout(thLeft);
        pltThlCalib = new QPlot(tabThCalib);
        pltThlCalib->setObjectName("pltThlCalib");
        thLayout->addWidget(pltThlCalib, 1);
        tabWidget->addTab(tabThCalib, QString());

        // ---- Time-of-arrival page
        tabToaCalib = new QWidget();
        tabToaCalib->setObjectName("tabToaCalib");
        auto* toaLayout = new QVBoxLayout(tabToaCalib);
        pushButton = new QPushButton(tabToaCalib);
        // Slots are matched by this object name, so renaming it means renaming any
        // on_pushButton_clicked slot as well; a mismatch is not a compile error.
        pushButton->setObjectName("pushButton");
        pushButton_2 = new QPushButton(tabToaCalib);
        pushButton_2->setObjectName("pushButton_2");
        toaLayout->addWidget(pushButton);
        toaLayout->addWidget(pushButton_2);
        toaLayout->addStretch(1);
        tabWidget->addTab(tabToaCalib, QString());

        mainLayout->addWidget(tabWidget, 1);
        statusBar = new QFancyStatusBar(form);
        statusBar->setObjectName("statusBar");
        statusBar->setMinimumHeight(20);
        statusBar->setSizeGripEnabled(false);
        mainLayout->addWidget(statusBar);

        // This has to follow the creation of all fields and the three addTab calls, since it uses
        // every one of those pointers and looks the tabs up by page.
        retranslateUi(form);
        tabWidget->setCurrentIndex(0);
        // Connecting comes last so that all named children are in the tree, and so that the start
        // values and texts set above do not reach slots connected here.
        QMetaObject::connectSlotsByName(form);
    }

    // Sets texts only and creates no widgets, so it can be called again after a language change.
    // Such a call also puts "-" back into the value columns of both tables, which removes the
    // results shown there.
    void retranslateUi(QWidget* form)
    {
        form->setWindowTitle(tr("Equalization"));
        // The tab is found by its page rather than by a fixed number, so the titles stay right if
        // the pages are reordered.
        tabWidget->setTabText(tabWidget->indexOf(tabEq), tr("Equalization"));
        tabWidget->setTabText(tabWidget->indexOf(tabThCalib), tr("Threshold Calibration"));
        tabWidget->setTabText(tabWidget->indexOf(tabToaCalib), tr("ToA Calibration"));
        gbRange->setTitle(tr("Scan range"));
        // Check boxes carry their own text. They were added as rows without a label, so label
        // would find nothing to change for them.
        chbAutorange->setText(tr("Auto range"));
        label(sbFrom, tr("From:"));
        label(sbTo, tr("To:"));
        label(sbStep, tr("Step:"));
        gbSettings->setTitle(tr("Equalization settings"));
        // Only the text of the entry changes; the selected index stays as it was.
        cmbEqType->setItemText(0, tr("Noise Edge"));
        cmbEqType->setItemText(1, tr("Noise Edge iToT"));
        label(cmbEqType, tr("Type:"));
        label(sbThCount, tr("TH Count:"));
        label(sbBias, tr("Bias:"));
        label(sbMaskStdDev, tr("Mask Std.Dev.:"));
        label(sbFbk, tr("FBK:"));
        label(sbDiscsOn, tr("Discs1On"));
        label(sbTarget, tr("Target THL:"));
        gbFineTuning->setTitle(tr("Fine Tuning"));
        chbFineTuningEnabled->setText(tr("Enabled"));
        label(sbLoops, tr("Loop Count:"));
        gbAcq->setTitle(tr("Acquisition options"));
        label(sbCount, tr("Count:"));
        label(sbTime, tr("Time:"));
        label(sbSpacing, tr("Spacing:"));
        btVerify->setText(tr("Verify"));
        btStart->setText(tr("Start"));
        btAbort->setText(tr("Abort"));
        const char* rows[] = {"Operation:", "Progress:", "Time:", "Thl:", "Adj. Bits.:", "Subacq:", "Loop:",
                              "Masked:", "Not Found Pixels:", "Mean Min:", "Std.Dev. Min:", "Mean Max:",
                              "Std.Dev. Max:", "Mean Eq.:", "Std.Dev. Eq.:"};
        for (int r = 0; r < 15; ++r) {
            // table created the items, so item() is not null here; rows must keep exactly as many
            // texts as the loop counts.
            tblInfo->item(r, 0)->setText(tr(rows[r]));
            tblInfo->item(r, 1)->setText("-");
        }
        gbSettingsThlScan->setTitle(tr("Settings"));
        label(sbFromThlCalib, tr("From:"));
        label(sbToThlCalib, tr("To:"));
        label(sbStepThlCalib, tr("Step:"));
        label(sbConvElEv, tr("Convertion from e- to eV"));
        btStartThlCalib->setText(tr("Start"));
        btAbortThlCalib->setText(tr("Abort"));
        // The position in the list is the table row: 0 to 3 are the four Thl entries, 4 and 5 are
        // A and B in e-, and 6 and 7 are A and B in keV. Code that writes results by row number
        // depends on this order.
        const char* calibRows[] = {"Thl (1000 e-)", "Thl (2000 e-)", "Thl (4000 e-)", "Thl (8000 e-)",
                                   "A (e-)",        "B (e-)",        "A (keV)",       "B (keV)"};
        for (int r = 0; r < 8; ++r) {
            tblInfoThCalib->item(r, 0)->setText(tr(calibRows[r]));
            tblInfoThCalib->item(r, 1)->setText("-");
        }
        pushButton->setText(tr("calibrateTestPulses"));
        pushButton_2->setText(tr("doMeasurement"));
    }

private:
    // The context is separate from those of the other equalization forms, so a shared text such as
    // "Start" has its own translation entry here.
    static QString tr(const char* text) { return QCoreApplication::translate("EqTpx3Form", text); }
    // The label of a field in its group's form layout.
    static void label(QWidget* field, const QString& text)
    {
        // Goes from the field to its group box and from there to the installed layout. A field
        // without a parent, or one whose parent has no form layout, ends in nullptr and the call
        // does nothing.
        auto* layout = field->parentWidget() ? qobject_cast<QFormLayout*>(field->parentWidget()->layout()) : nullptr;
        if (!layout)
            return;
        // labelForField returns a plain QWidget, or null when the field has no label in this
        // layout. The cast covers both cases, so a field without a label is skipped silently.
        if (auto* l = qobject_cast<QLabel*>(layout->labelForField(field)))
            l->setText(text);
    }
};
