// The form of the threshold-scan file-loading dialog: the first file of the open-beam and of
// the sample series, "Reverse" and OK / Cancel.
#pragma once

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QToolButton>
#include <QVBoxLayout>

namespace PluginAssaykit {
namespace ThlScan {

// Builds the dialog's widgets once through setupUi() and keeps bare pointers to the ones its user
// needs. The pointers have no value before that call; afterwards the dialog owns the widgets
// through Qt's parent chain and deletes them with itself. Both series get the same group of
// controls from one local helper, and the sample group gains one more box.
class Ui_DlgLoadFiles
{
public:
    QLineEdit* edOpen;
    QToolButton* btOpen;
    QCheckBox* chbOpenSingle;
    QLineEdit* edSample;
    QToolButton* btSample;
    QCheckBox* chbSampleSingle;
    QCheckBox* chbReverse;
    QDialogButtonBox* bbOKCancel;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("PluginAssaykit__ThlScan__DlgLoadFiles");
        dialog->resize(480, 220);
        auto* layout = new QVBoxLayout(dialog);
        // The widget pointers come in by reference, so each call fills the members of its own
        // series. The grid is returned for callers that add further controls to the group.
        auto group = [&](const char* name, const QString& title, QLineEdit*& edit, const char* editName,
                         QToolButton*& browse, const char* browseName, QCheckBox*& single, const char* singleName) {
            auto* box = new QGroupBox(title, dialog);
            box->setObjectName(name);
            auto* grid = new QGridLayout(box);
            grid->addWidget(new QLabel(QCoreApplication::translate("DlgLoadFiles", "First file:"), box), 0, 0);
            edit = new QLineEdit(box);
            edit->setObjectName(editName);
            grid->addWidget(edit, 0, 1);
            browse = new QToolButton(box);
            browse->setObjectName(browseName);
            browse->setText("...");
            grid->addWidget(browse, 0, 2);
            single = new QCheckBox(QCoreApplication::translate("DlgLoadFiles", "Single files"), box);
            single->setObjectName(singleName);
            // Checked before any slot is connected by name, so this start state triggers none of
            // them.
            single->setChecked(true);
            grid->addWidget(single, 1, 1);
            layout->addWidget(box);
            return grid;
        };
        group("gbOpen", QCoreApplication::translate("DlgLoadFiles", "Open Beam Files"), edOpen, "edOpen", btOpen,
              "btOpen", chbOpenSingle, "chbOpenSingle");
        QGridLayout* sample = group("gbSample", QCoreApplication::translate("DlgLoadFiles", "Sample Files"), edSample,
                                    "edSample", btSample, "btSample", chbSampleSingle, "chbSampleSingle");
        // Made without a parent; addWidget() below hands it to the sample box, next to "Single
        // files" and under the browse button.
        chbReverse = new QCheckBox(QCoreApplication::translate("DlgLoadFiles", "Reverse"));
        chbReverse->setObjectName("chbReverse");
        chbReverse->setChecked(true);
        sample->addWidget(chbReverse, 1, 2);
        bbOKCancel = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
        bbOKCancel->setObjectName("bbOKCancel");
        layout->addWidget(bbOKCancel);
        dialog->setWindowTitle(QCoreApplication::translate("DlgLoadFiles", "Load Data Files"));
        // Connects slots named on_<object name>_<signal> of the dialog to its children. It finds
        // the children by object name, so it has to come after every setObjectName() above, and
        // renaming a widget silently cuts its slot off.
        QMetaObject::connectSlotsByName(dialog);
    }
};

} // namespace ThlScan
} // namespace PluginAssaykit
