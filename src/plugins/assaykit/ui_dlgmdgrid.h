// The form of the calibration-grid dialog: the frame on the left, the grid size, its table of
// values and the area and file buttons on the right, Ok / Cancel below them.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "qmpxframepanel.h"

// Creates the widgets in setupUi() and sets their texts in retranslateUi(), which setupUi() calls
// once everything exists. The members are plain pointers without a value until then; the dialog
// owns the widgets and layouts and deletes them, so the form must not be used after its dialog is
// gone. The form supplies only the look and the object names, by which the dialog's slots are
// connected at the end.
class Ui_DlgMdGrid
{
public:
    QGridLayout* gridLayout;
    QGroupBox* gbImage;
    QVBoxLayout* imageLayout;
    QMpxFramePanel* mpxPanel;
    QGroupBox* groupBox;
    QVBoxLayout* gridBoxLayout;
    QHBoxLayout* sizeLayout;
    QSpinBox* sbGridW;
    QLabel* label_8;
    QSpinBox* sbGridH;
    QTableWidget* twGrid;
    QHBoxLayout* buttonLayout;
    QPushButton* btDefine;
    QPushButton* btLoad;
    QPushButton* btSave;
    QDialogButtonBox* bbOkCancel;

    void setupUi(QDialog* dialog)
    {
        // A name the caller has already given to the dialog is kept.
        if (dialog->objectName().isEmpty())
            dialog->setObjectName("PluginAssaykit__DlgMdGrid");
        dialog->resize(843, 449);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName("gridLayout");

        gbImage = new QGroupBox(dialog);
        gbImage->setObjectName("gbImage");
        imageLayout = new QVBoxLayout(gbImage);
        mpxPanel = new QMpxFramePanel(gbImage);
        mpxPanel->setObjectName("mpxPanel");
        imageLayout->addWidget(mpxPanel);
        // Spans both rows, so the image stands beside the grid box and the buttons below it.
        gridLayout->addWidget(gbImage, 0, 0, 2, 1);

        groupBox = new QGroupBox(dialog);
        groupBox->setObjectName("groupBox");
        gridBoxLayout = new QVBoxLayout(groupBox);
        // Has no parent yet; addLayout() further down puts it into the group box's layout. The
        // widgets added to it name groupBox as their parent themselves.
        sizeLayout = new QHBoxLayout();
        sbGridW = new QSpinBox(groupBox);
        sbGridW->setObjectName("sbGridW");
        // A grid has at least one column; the upper end stays at QSpinBox's default of 99. The
        // same holds for the height.
        sbGridW->setMinimum(1);
        sizeLayout->addWidget(sbGridW);
        label_8 = new QLabel(groupBox);
        label_8->setObjectName("label_8");
        label_8->setAlignment(Qt::AlignCenter);
        sizeLayout->addWidget(label_8);
        sbGridH = new QSpinBox(groupBox);
        sbGridH->setObjectName("sbGridH");
        sbGridH->setMinimum(1);
        sizeLayout->addWidget(sbGridH);
        gridBoxLayout->addLayout(sizeLayout);
        // Starts with no rows or columns: the two size boxes are not tied to the table here, so
        // their values shape it only through code outside the form.
        twGrid = new QTableWidget(groupBox);
        twGrid->setObjectName("twGrid");
        twGrid->horizontalHeader()->setVisible(false);
        twGrid->horizontalHeader()->setDefaultSectionSize(80);
        twGrid->verticalHeader()->setVisible(false);
        gridBoxLayout->addWidget(twGrid);
        buttonLayout = new QHBoxLayout();
        btDefine = new QPushButton(groupBox);
        btDefine->setObjectName("btDefine");
        buttonLayout->addWidget(btDefine);
        btLoad = new QPushButton(groupBox);
        btLoad->setObjectName("btLoad");
        buttonLayout->addWidget(btLoad);
        btSave = new QPushButton(groupBox);
        btSave->setObjectName("btSave");
        buttonLayout->addWidget(btSave);
        gridBoxLayout->addLayout(buttonLayout);
        gridLayout->addWidget(groupBox, 0, 1, 1, 1);

        bbOkCancel = new QDialogButtonBox(dialog);
        bbOkCancel->setObjectName("bbOkCancel");
        bbOkCancel->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        gridLayout->addWidget(bbOkCancel, 1, 1, 1, 1);
        // Equal factors share spare width evenly between the image and the grid when the dialog
        // grows.
        gridLayout->setColumnStretch(0, 1);
        gridLayout->setColumnStretch(1, 1);

        // Comes after the last widget is created, since it dereferences the members.
        retranslateUi(dialog);
        QMetaObject::connectSlotsByName(dialog);
    }

    // Touches texts only, so it can run again after a language change without altering the grid
    // size or the table's values. The context string is part of the key under which translations
    // are looked up; changing it loses them. The texts of Ok and Cancel come from Qt.
    void retranslateUi(QDialog* dialog)
    {
        dialog->setWindowTitle(QCoreApplication::translate("PluginAssaykit::DlgMdGrid", "Dialog"));
        gbImage->setTitle(QCoreApplication::translate("PluginAssaykit::DlgMdGrid", "Image"));
        groupBox->setTitle(QCoreApplication::translate("PluginAssaykit::DlgMdGrid", "Grid"));
        label_8->setText(QCoreApplication::translate("PluginAssaykit::DlgMdGrid", "x"));
        btDefine->setText(QCoreApplication::translate("PluginAssaykit::DlgMdGrid", "Define areas"));
        btLoad->setText(QCoreApplication::translate("PluginAssaykit::DlgMdGrid", "Load..."));
        btSave->setText(QCoreApplication::translate("PluginAssaykit::DlgMdGrid", "Save..."));
    }
};
