// The form of the analog scan tab, built in code.
#pragma once

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include "qchiptoolbar.h"
#include "qplot.h"

// Holds plain pointers to the widgets of the tab, which setupUi creates. They have no value until
// setupUi has run, and the widgets belong to the form, so they die with it and the pointers must
// not be used after that. No signal is connected here; the class only builds, names and arranges.
class Ui_TabAnalogScan
{
public:
    QGridLayout* gridLayout_5;
    QGroupBox* groupBox;
    QListWidget* alstDacs;
    QPushButton* abtCheckAll;
    QPushButton* abtClearAll;
    QGroupBox* groupBox_2;
    // The two ends are independent boxes: the form accepts From 500 with To 255, so code that
    // reads them must cope with an empty range.
    QSpinBox* asbFrom;
    QSpinBox* asbTo;
    QSpinBox* asbStep;
    QCheckBox* chbDefaultDacs;
    QGroupBox* groupBox_3;
    QCheckBox* achbOutput;
    QLineEdit* aedOutput;
    QPushButton* abtBrowse;
    QPushButton* abtStartAbort;
    QGroupBox* groupBox_4;
    QPlot* apltPlot;
    QChipToolBar* awidgetChipBar;

    void setupUi(QWidget* form)
    {
        form->setObjectName("TabAnalogScan");
        gridLayout_5 = new QGridLayout(form);
        gridLayout_5->setObjectName("gridLayout_5");
        // No margin of its own, so the group boxes reach the edges of the form.
        gridLayout_5->setContentsMargins(0, 0, 0, 0);

        groupBox = new QGroupBox(QStringLiteral("DACs"), form);
        groupBox->setObjectName("groupBox");
        auto* dacsLayout = new QGridLayout(groupBox);
        alstDacs = new QListWidget(groupBox);
        alstDacs->setObjectName("alstDacs");
        abtCheckAll = new QPushButton(QStringLiteral("Check all"), groupBox);
        abtCheckAll->setObjectName("abtCheckAll");
        abtClearAll = new QPushButton(QStringLiteral("Clear all"), groupBox);
        abtClearAll->setObjectName("abtClearAll");
        // The list spans both columns, and the two buttons share the row below it.
        dacsLayout->addWidget(alstDacs, 0, 0, 1, 2);
        dacsLayout->addWidget(abtCheckAll, 1, 0);
        dacsLayout->addWidget(abtClearAll, 1, 1);

        groupBox_2 = new QGroupBox(QStringLiteral("Scan Range"), form);
        groupBox_2->setObjectName("groupBox_2");
        auto* rangeLayout = new QGridLayout(groupBox_2);
        // Uses groupBox_2 and rangeLayout from the enclosing scope, so both must exist before the
        // first call. The range is set before the value because a new QSpinBox ends at 99 and
        // would cut the 255 of the To box.
        auto spin = [&](const char* name, const char* label, int row, int lo, int hi, int value) {
            auto* box = new QSpinBox(groupBox_2);
            box->setObjectName(name);
            box->setRange(lo, hi);
            box->setValue(value);
            rangeLayout->addWidget(new QLabel(QString::fromUtf8(label), groupBox_2), row, 0);
            rangeLayout->addWidget(box, row, 1);
            return box;
        };
        asbFrom = spin("asbFrom", "From:", 0, 0, 1024, 0);
        asbTo = spin("asbTo", "To:", 1, 0, 3000, 255);
        // The lower limit of 1 keeps a step of 0 out, with which a scan would never advance.
        asbStep = spin("asbStep", "Step:", 2, 1, 1024, 1);
        chbDefaultDacs = new QCheckBox(QStringLiteral("Default DACs"), groupBox_2);
        chbDefaultDacs->setObjectName("chbDefaultDacs");
        chbDefaultDacs->setChecked(true);
        rangeLayout->addWidget(chbDefaultDacs, 3, 0, 1, 2);

        groupBox_3 = new QGroupBox(QStringLiteral("Output"), form);
        groupBox_3->setObjectName("groupBox_3");
        auto* outLayout = new QGridLayout(groupBox_3);
        achbOutput = new QCheckBox(QStringLiteral("Output file:"), groupBox_3);
        achbOutput->setObjectName("achbOutput");
        aedOutput = new QLineEdit(groupBox_3);
        aedOutput->setObjectName("aedOutput");
        // The path and its button start disabled to match the unticked box above. Nothing in
        // setupUi links them, so the owner of the form has to enable them when the box is ticked.
        aedOutput->setEnabled(false);
        abtBrowse = new QPushButton(QStringLiteral("..."), groupBox_3);
        abtBrowse->setObjectName("abtBrowse");
        abtBrowse->setEnabled(false);
        abtBrowse->setMaximumWidth(30);
        outLayout->addWidget(achbOutput, 0, 0, 1, 2);
        outLayout->addWidget(aedOutput, 1, 0);
        outLayout->addWidget(abtBrowse, 1, 1);

        abtStartAbort = new QPushButton(QStringLiteral(" Start "), form);
        abtStartAbort->setObjectName("abtStartAbort");

        groupBox_4 = new QGroupBox(QStringLiteral("Scan"), form);
        groupBox_4->setObjectName("groupBox_4");
        auto* scanLayout = new QVBoxLayout(groupBox_4);
        apltPlot = new QPlot(groupBox_4);
        apltPlot->setObjectName("apltPlot");
        awidgetChipBar = new QChipToolBar(groupBox_4);
        awidgetChipBar->setObjectName("awidgetChipBar");
        // With the only stretch factor in this box, the plot takes the spare height and the chip
        // bar keeps its natural one.
        scanLayout->addWidget(apltPlot, 1);
        scanLayout->addWidget(awidgetChipBar);

        gridLayout_5->addWidget(groupBox, 0, 0);
        gridLayout_5->addWidget(groupBox_2, 1, 0);
        gridLayout_5->addWidget(groupBox_3, 2, 0);
        gridLayout_5->addWidget(abtStartAbort, 3, 0);
        // Spans rows 0 to 3, beside all four items of the left column. A new row on the left needs
        // a larger span here.
        gridLayout_5->addWidget(groupBox_4, 0, 2, 4, 1);
        // Extra width goes to the plot column, extra height to the row with the DAC list; the
        // other settings keep their size.
        gridLayout_5->setColumnStretch(2, 1);
        gridLayout_5->setRowStretch(0, 1);
    }
};
