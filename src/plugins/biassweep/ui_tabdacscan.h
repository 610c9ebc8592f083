// The form of the DAC scan tab, built in code.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include "qchiptoolbar.h"
#include "qplot.h"

// Holds the widget pointers of the tab; setupUi must run before any of them is read, and the form
// owns the widgets and deletes them. The left column stacks the range, acquisition and plot
// settings above the start button, and the scan plot fills the right. Signals are left to the
// owner of the form, so ticking a box here changes no other widget by itself.
class Ui_TabDacScan
{
public:
    QGridLayout* gridLayout;
    QGroupBox* groupBox_5;
    QComboBox* dcmbDac;
    QSpinBox* dsbFrom;
    QSpinBox* dsbTo;
    QSpinBox* dsbStep;
    QGroupBox* groupBox_7;
    QSpinBox* dsbCount;
    // A free text field without a validator: it can hold text that is no number, so the reader has
    // to check the conversion.
    QLineEdit* dedTime;
    QSpinBox* dsbSpacing;
    QCheckBox* dchbIntegral;
    QCheckBox* dchbTestPulses;
    QPushButton* dbtnTestPulses;
    QCheckBox* dchbOutput;
    QLineEdit* dedOutput;
    QPushButton* dbtnBrowse;
    QGroupBox* groupBox_8;
    QComboBox* dcmbPlotType;
    // The odd spelling is repeated in the object name, so a rename must change both, along with
    // any lookup by name.
    QCheckBox* dchbIngoreMasked;
    QCheckBox* dchbHoldLines;
    QCheckBox* dchbDifferential;
    QComboBox* cmbSubFrame;
    QCheckBox* dchbInvert;
    QPushButton* dbtnClear;
    QPushButton* btClearLastLine;
    QPushButton* btSaveData;
    QPushButton* dbtnStartAbort;
    QGroupBox* groupBox_6;
    QPlot* dpltPlot;
    QChipToolBar* dwidgetChipBar;

    void setupUi(QWidget* form)
    {
        form->setObjectName("TabDacScan");
        gridLayout = new QGridLayout(form);
        gridLayout->setObjectName("gridLayout");
        gridLayout->setContentsMargins(0, 0, 0, 0);
        // These helpers capture nothing and take the parent as an argument, so one set serves all
        // the group boxes. Labels get no object name and no pointer in the class, as they are not
        // changed after this.
        auto label = [](const char* text, QWidget* parent) { return new QLabel(QString::fromUtf8(text), parent); };
        auto spin = [](const char* name, int lo, int hi, int value, QWidget* parent) {
            auto* box = new QSpinBox(parent);
            box->setObjectName(name);
            // Range before value: a new QSpinBox ends at 99 and would turn the starting 255 of the
            // To box into 99.
            box->setRange(lo, hi);
            box->setValue(value);
            return box;
        };
        auto check = [](const char* name, const char* text, QWidget* parent) {
            auto* box = new QCheckBox(QString::fromUtf8(text), parent);
            box->setObjectName(name);
            return box;
        };
        auto button = [](const char* name, const char* text, QWidget* parent) {
            auto* b = new QPushButton(QString::fromUtf8(text), parent);
            b->setObjectName(name);
            return b;
        };

        groupBox_5 = new QGroupBox(QStringLiteral("Range"), form);
        groupBox_5->setObjectName("groupBox_5");
        auto* range = new QGridLayout(groupBox_5);
        // Rows close together, so that the settings and Start fit a screen of 600 points high.
        range->setVerticalSpacing(3);
        // The list is left empty here; the DAC names have to be added before a selection can be
        // read, and until then the current index is -1.
        dcmbDac = new QComboBox(groupBox_5);
        dcmbDac->setObjectName("dcmbDac");
        dsbFrom = spin("dsbFrom", 0, 3000, 0, groupBox_5);
        // The end may go up to 3500 while the start stops at 3000. The two boxes do not limit each
        // other, so a start above the end can be entered.
        dsbTo = spin("dsbTo", 0, 3500, 255, groupBox_5);
        // At least 1, so that a scan adding the step to its position always moves on.
        dsbStep = spin("dsbStep", 1, 1024, 1, groupBox_5);
        range->addWidget(label("Dac:", groupBox_5), 0, 0);
        range->addWidget(dcmbDac, 0, 1);
        range->addWidget(label("From:", groupBox_5), 1, 0);
        range->addWidget(dsbFrom, 1, 1);
        range->addWidget(label("To:", groupBox_5), 2, 0);
        range->addWidget(dsbTo, 2, 1);
        range->addWidget(label("Step:", groupBox_5), 3, 0);
        range->addWidget(dsbStep, 3, 1);

        groupBox_7 = new QGroupBox(QStringLiteral("Acquisition"), form);
        groupBox_7->setObjectName("groupBox_7");
        auto* acq = new QGridLayout(groupBox_7);
        acq->setVerticalSpacing(3);
        dsbCount = spin("dsbCount", 1, 1024, 1, groupBox_7);
        dedTime = new QLineEdit(QStringLiteral("0.1"), groupBox_7);
        dedTime->setObjectName("dedTime");
        // The narrow field leaves room for count and time side by side in the first row of the
        // four-column grid.
        dedTime->setMaximumWidth(50);
        // Allows 0 to 1024, a wider range than the 1 to 256 of the test-pulse dialog, so a value
        // carried from here to there can be cut: 500 would show as 256.
        dsbSpacing = spin("dsbSpacing", 0, 1024, 1, groupBox_7);
        dchbIntegral = check("dchbIntegral", "Integral", groupBox_7);
        dchbTestPulses = check("dchbTestPulses", "Test pulses", groupBox_7);
        dbtnTestPulses = button("dbtnTestPulses", "...", groupBox_7);
        dbtnTestPulses->setMaximumWidth(30);
        dchbOutput = check("dchbOutput", "Output:", groupBox_7);
        dedOutput = new QLineEdit(groupBox_7);
        dedOutput->setObjectName("dedOutput");
        dbtnBrowse = button("dbtnBrowse", "...", groupBox_7);
        dbtnBrowse->setMaximumWidth(30);
        acq->addWidget(label("Count:", groupBox_7), 0, 0);
        acq->addWidget(dsbCount, 0, 1);
        acq->addWidget(label("Time:", groupBox_7), 0, 2);
        acq->addWidget(dedTime, 0, 3);
        acq->addWidget(label("Spacing:", groupBox_7), 1, 0);
        acq->addWidget(dsbSpacing, 1, 1);
        acq->addWidget(dchbIntegral, 1, 2, 1, 2);
        // Spans three columns so that its "..." button falls in column 3, right below the time
        // field and in line with the browse button of the next row.
        acq->addWidget(dchbTestPulses, 2, 0, 1, 3);
        acq->addWidget(dbtnTestPulses, 2, 3);
        acq->addWidget(dchbOutput, 3, 0);
        acq->addWidget(dedOutput, 3, 1, 1, 2);
        acq->addWidget(dbtnBrowse, 3, 3);

        groupBox_8 = new QGroupBox(QStringLiteral("Plot"), form);
        groupBox_8->setObjectName("groupBox_8");
        auto* plot = new QGridLayout(groupBox_8);
        plot->setVerticalSpacing(3);
        dcmbPlotType = new QComboBox(groupBox_8);
        dcmbPlotType->setObjectName("dcmbPlotType");
        // The order fixes the indexes: Total is 0, Median 1 and Mean 2. Code that goes by the
        // index depends on it, so a new entry belongs at the end.
        dcmbPlotType->addItems({QStringLiteral("Total"), QStringLiteral("Median"), QStringLiteral("Mean")});
        dchbIngoreMasked = check("dchbIngoreMasked", "Ignore masked", groupBox_8);
        // The one box of this form that starts ticked; the others keep the unticked state of a new
        // QCheckBox.
        dchbIngoreMasked->setChecked(true);
        dchbHoldLines = check("dchbHoldLines", "Hold lines", groupBox_8);
        dchbDifferential = check("dchbDifferential", "Differential", groupBox_8);
        cmbSubFrame = new QComboBox(groupBox_8);
        cmbSubFrame->setObjectName("cmbSubFrame");
        // The single starting entry gives the box a valid selection, index 0, before any other sub
        // frame is added.
        cmbSubFrame->addItem(QStringLiteral("Frame"));
        dchbInvert = check("dchbInvert", "Invert y axis", groupBox_8);
        dbtnClear = button("dbtnClear", "Clear", groupBox_8);
        btClearLastLine = button("btClearLastLine", "Clear last line", groupBox_8);
        btSaveData = button("btSaveData", "Save data...", groupBox_8);
        plot->addWidget(dcmbPlotType, 0, 0, 1, 2);
        plot->addWidget(dchbIngoreMasked, 1, 0);
        plot->addWidget(dchbHoldLines, 1, 1);
        plot->addWidget(dchbDifferential, 2, 0);
        plot->addWidget(dchbInvert, 2, 1);
        plot->addWidget(label("Sub frame:", groupBox_8), 3, 0);
        plot->addWidget(cmbSubFrame, 3, 1);
        plot->addWidget(dbtnClear, 4, 0);
        plot->addWidget(btClearLastLine, 4, 1);
        plot->addWidget(btSaveData, 5, 0, 1, 2);

        dbtnStartAbort = button("dbtnStartAbort", "Start", form);

        groupBox_6 = new QGroupBox(QStringLiteral("Scan"), form);
        groupBox_6->setObjectName("groupBox_6");
        auto* scan = new QVBoxLayout(groupBox_6);
        dpltPlot = new QPlot(groupBox_6);
        dpltPlot->setObjectName("dpltPlot");
        dwidgetChipBar = new QChipToolBar(groupBox_6);
        dwidgetChipBar->setObjectName("dwidgetChipBar");
        // The plot alone has a stretch factor, so it grows with the window while the chip bar
        // keeps its height.
        scan->addWidget(dpltPlot, 1);
        scan->addWidget(dwidgetChipBar);

        gridLayout->addWidget(groupBox_5, 0, 0);
        gridLayout->addWidget(groupBox_7, 1, 0);
        gridLayout->addWidget(groupBox_8, 2, 0);
        gridLayout->addWidget(dbtnStartAbort, 3, 0);
        // Five rows, one more than the left column uses: the plot box also covers the empty row 4.
        gridLayout->addWidget(groupBox_6, 0, 1, 5, 1);
        gridLayout->setColumnStretch(1, 1);
        // Row 4 holds nothing on the left and takes all the spare height, which keeps the settings
        // and the start button packed at the top instead of spread out.
        gridLayout->setRowStretch(4, 1);
    }
};
