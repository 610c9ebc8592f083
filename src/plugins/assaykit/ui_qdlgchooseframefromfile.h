// The form of the frame chooser: the preview panel above the frame number and Ok / Cancel.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QSpacerItem>
#include <QSpinBox>

#include "qmpxframepanel.h"

// Creates the widgets in setupUi(), sets their texts through retranslateUi() and connects the
// dialog's slots by object name last, in that order. The members have no value before setupUi();
// from then on the dialog owns what they point to.
class Ui_QDlgChooseFrameFromFile
{
public:
    QGridLayout* gridLayout;
    QMpxFramePanel* framePanel;
    QLabel* label;
    QSpinBox* sbFrame;
    QSpacerItem* horizontalSpacer;
    QDialogButtonBox* bbOkCancel;

    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName("QDlgChooseFrameFromFile");
        dialog->resize(568, 494);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName("gridLayout");
        framePanel = new QMpxFramePanel(dialog);
        framePanel->setObjectName("framePanel");
        // Spans the three columns that the row below divides among label, number and spacer.
        gridLayout->addWidget(framePanel, 0, 0, 1, 3);
        label = new QLabel(dialog);
        label->setObjectName("label");
        gridLayout->addWidget(label, 1, 0, 1, 1);
        sbFrame = new QSpinBox(dialog);
        sbFrame->setObjectName("sbFrame");
        // Frame numbers count from 1 here, and 1 is the sole choice until the dialog raises the
        // maximum; a larger value set before that is cut to 1.
        sbFrame->setMinimum(1);
        sbFrame->setMaximum(1);
        gridLayout->addWidget(sbFrame, 1, 1, 1, 1);
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        gridLayout->addItem(horizontalSpacer, 1, 2, 1, 1);
        bbOkCancel = new QDialogButtonBox(dialog);
        bbOkCancel->setObjectName("bbOkCancel");
        bbOkCancel->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        gridLayout->addWidget(bbOkCancel, 2, 0, 1, 3);
        retranslateUi(dialog);
        QMetaObject::connectSlotsByName(dialog);
    }

    // Leaves the frame number and its range alone, so it can run again at any time after
    // setupUi().
    void retranslateUi(QDialog* dialog)
    {
        dialog->setWindowTitle(QCoreApplication::translate("QDlgChooseFrameFromFile", "Choose Frame"));
        label->setText(QCoreApplication::translate("QDlgChooseFrameFromFile", "Frame:"));
    }
};
