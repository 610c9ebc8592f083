// The Medipix2/Timepix and Timepix3 device-settings dialogs on the simulated devices: what
// they show on opening, what OK and Cancel write, the energy calibration files (export,
// load, the two warnings with each family's title, short and non-numeric files, dotted
// folders, NaN sums), the IKrum range, several selected chips, the all-chips polarity, and a
// device that another thread keeps locked.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "devhelmhost.h"
#include "dlgdevstgmpx2.h"
#include "dlgdevstgtpx3.h"
#include "modalscript.h"
#include "pnlchiplayout.h"
#include "qsmallwidgets.h"
#include "simcontrol.h"
#include "ui_dlgdevstgmpx2.h"
#include "ui_dlgdevstgtpx3.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"

using namespace devhelmtest;
using PluginDevhelm::CalibMatrices;
using PluginDevhelm::DlgDevStgMpx2;
using PluginDevhelm::DlgDevStgTpx3;
using PluginDevhelm::withoutExtension;

namespace {

// These casts give null when the simulated device is of another family. Repeated calls lead to the
// same device, so whatever a test writes stays there for the next one; that is why several tests
// read the values first and write them back at the end.
zv::IDevMpx2* timepix() { return dynamic_cast<zv::IDevMpx2*>(timepixDevice()); }
zv::IDevTpx3* tpx3() { return dynamic_cast<zv::IDevTpx3*>(timepix3Device()); }
zv::IDevTpx3* tpx3Chips3() { return dynamic_cast<zv::IDevTpx3*>(timepix3Device3Chips()); }

// The file dialogs remember folders in a user store of their own for the test.
class DlgDevStg : public ::testing::Test
{
protected:
    // A failed assertion here makes GoogleTest skip the test body, so no dialog runs without its
    // two folders.
    void SetUp() override
    {
        ASSERT_TRUE(settingsDir.isValid() && files.isValid());
        // The path counts for QSettings objects made after this call, so it has to be set before a
        // dialog is created. It holds for the whole process; the next test's SetUp points it to a
        // new folder.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    }
    QString file(const QString& name) const { return files.filePath(name); }
    // A matrix file of count values value(i).
    void writeMatrix(const QString& name, int count, const std::function<QString(int)>& value)
    {
        // Values stand 256 to a line: i = 255 ends the first line, i = 256 starts the second.
        // 65536 values give 256 full lines, 65535 leave the last line one value short. The stream
        // closes on return, so the dialog finds a complete file.
        std::ofstream out(file(name).toStdString());
        for (int i = 0; i < count; ++i)
            out << value(i).toStdString() << ((i % 256 == 255) ? "\n" : " ");
    }

    // Both folders are deleted with the fixture, so no matrix file or remembered folder is carried
    // from one test to the next.
    QTemporaryDir settingsDir;
    QTemporaryDir files;
};

// Clicks row (alone, or added to the selection) as a user would.
void clickRow(QTableWidget* table, int row, bool add)
{
    // Select adds to what is already selected, so a plain click has to clear the old selection
    // first.
    if (!add)
        table->clearSelection();
    table->selectionModel()->select(table->model()->index(row, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Changing the selection from code emits no clicked signal. The signal is invoked by name so
    // that the slots connected to it run, and it comes last because they may read the selection.
    QMetaObject::invokeMethod(table, "clicked", Q_ARG(QModelIndex, table->model()->index(row, 0)));
}

// setText emits no editingFinished and is not held back by a validator, so the signal is raised by
// hand once the text is in. The dialog then handles it like an edit ended with Enter or by leaving
// the field.
void finishEdit(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    QMetaObject::invokeMethod(edit, "editingFinished");
}

// Every matrix value of chip 0 of either family.
template <class Dev>
CalibMatrices readCalib(Dev* dev, int chip)
{
    // The device receives bare pointers, so each of the four matrices must have room for all
    // pixels before the call.
    CalibMatrices m;
    dev->calibrationDataAbct(chip, m.a.data(), m.b.data(), m.c.data(), m.t.data());
    return m;
}

// Matrix a is a ramp and the other three are constant: base 5 gives a[10] = 15, b = 10, c = 15 and
// t = 20. Base 0 is not an empty calibration, since a still runs from 0 to 65535.
template <class Dev>
void setCalib(Dev* dev, int chip, double base)
{
    CalibMatrices m;
    for (int i = 0; i < CalibMatrices::PIXELS; ++i) {
        m.a[size_t(i)] = base + i;
        m.b[size_t(i)] = 2 * base;
        m.c[size_t(i)] = 3 * base;
        m.t[size_t(i)] = 4 * base;
    }
    // A fatal assertion leaves just this function, not the test that called it, and it needs the
    // void return type. The failure is still recorded for the test.
    ASSERT_EQ(dev->setCalibrationDataAbct(chip, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
}

} // namespace

// The dot is looked for in the last path component, with slash and backslash both as separators,
// and a dot at its start belongs to the name. "/data/.cal.txt" loses ".txt" and keeps ".cal";
// "dir.v2/file" has its one dot in the folder and stays whole.
TEST(WithoutExtension, CutsOnlyTheLastComponentsExtension)
{
    const std::pair<QString, QString> cases[] = {
        {"/data/cal.txt", "/data/cal"},
        {"a.b.c", "a.b"},
        {"abc", "abc"},
        {"dir.v2/file", "dir.v2/file"},
        {"/x/dir.v2/m_a.txt", "/x/dir.v2/m_a"},
        {".cal", ".cal"},
        {"/data/.cal", "/data/.cal"},
        {"/data/.cal.txt", "/data/.cal"},
        {"C:\\dir.v2\\file", "C:\\dir.v2\\file"},
        {"name.", "name"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(withoutExtension(path), expected) << path.toStdString();
}

// Opening must fill the form from the device without a click. The coefficient fields already show
// chip 0, so the first chip has to be selected from the start.
TEST_F(DlgDevStg, Mpx2OpensWithTheDevicesValues)
{
    zv::IDevMpx2* dev = timepix();
    ASSERT_NE(dev, nullptr);
    const double oldDelay = dev->afterSetDacDelay();
    // The device counts in seconds, the spin box in milliseconds: 0.0125 s is 12.5 ms and shows as
    // 12, not rounded up to 13.
    ASSERT_EQ(dev->setAfterSetDacDelay(0.0125), 0);
    DlgDevStgMpx2 dialog(nullptr, dev);
    Ui_DlgDevStgMpx2* ui = dialog.form();
    EXPECT_EQ(dialog.windowTitle(), "More Detector Settings");
    EXPECT_EQ(ui->sbDacDelay->value(), 12) << "whole milliseconds";
    EXPECT_EQ(ui->tbTab->currentIndex(), 0);
    EXPECT_EQ(ui->tbTab->tabText(2), "Layout");

    QTableWidget* info = ui->tblDevInfo;
    // More rows may follow, but the first five have a fixed order, which the name and value lists
    // below mirror.
    ASSERT_GE(info->rowCount(), 5);
    zv::_DevInfo devInfo{};
    dev->deviceInfo(&devInfo);
    const QStringList names = {"Full Name:", "Device Serial:", "Chip Type:", "Calibration:", "Maximal Bias:"};
    // The bias is expected with six significant digits. The texts are built from what the device
    // reports, so the test does not depend on a particular serial number or bias limit.
    const QStringList values = {QString::fromStdString(dev->fullName()), QString::number(devInfo.serial), "Timepix",
                                dev->hasCalibration() ? "Yes" : "No", QString::number(dev->biasMax(), 'g', 6)};
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(info->item(row, 0)->text(), names[row]);
        EXPECT_EQ(info->item(row, 1)->text(), values[row]);
    }
    EXPECT_EQ(info->editTriggers(), QAbstractItemView::NoEditTriggers);

    QTableWidget* chips = ui->tblChips;
    ASSERT_EQ(chips->rowCount(), 1);
    // The table counts chips from 1, while the device calls count them from 0.
    EXPECT_EQ(chips->item(0, 0)->text(), "1");
    EXPECT_EQ(chips->item(0, 1)->text(), QString::fromStdString(dev->chipIDs().at(0)));
    EXPECT_EQ(chips->horizontalHeaderItem(0)->text(), "Chip Index");
    EXPECT_EQ(chips->columnWidth(0), 90);

    double a = 0, b = 0, w = 0, t = 0;
    uint16_t k = 0;
    ASSERT_EQ(dev->thresholdCalibCoeffs(0, &a, &b, &w, &t, &k), 0);
    EXPECT_EQ(ui->edCoeffA->text(), QString::number(a, 'g', 6));
    // K is widened to double for this format. Its largest value, 65535, has five digits, so six
    // significant digits print it in full.
    EXPECT_EQ(ui->edCoeffK->text(), QString::number(k, 'g', 6));
    EXPECT_EQ(ui->chbPolarity->isChecked(), dev->isPolarityPositive(0));
    EXPECT_EQ(dialog.chipLayoutPanel()->chipCount(), 1u);
    dev->setAfterSetDacDelay(oldDelay);
}

TEST_F(DlgDevStg, Mpx2OkWritesTheEditsAndCancelNothing)
{
    zv::IDevMpx2* dev = timepix();
    double a0 = 0, b0 = 0, w0 = 0, t0 = 0;
    uint16_t k0 = 0;
    // The values found here serve twice: to prove that Cancel wrote nothing, and to put the shared
    // device back at the end.
    ASSERT_EQ(dev->thresholdCalibCoeffs(0, &a0, &b0, &w0, &t0, &k0), 0);
    const double delay0 = dev->afterSetDacDelay();
    const bool polarity0 = dev->isPolarityPositive(0);

    // Cancel: nothing reaches the device.
    {
        // This dialog ends with its block, so the next one starts again from the device's values
        // and not from these edits.
        DlgDevStgMpx2 dialog(nullptr, dev);
        finishEdit(dialog.form()->edCoeffA, "9.5");
        dialog.form()->sbDacDelay->setValue(777);
        dialog.form()->bbOKCancel->button(QDialogButtonBox::Cancel)->click();
        double a = 0, b = 0, w = 0, t = 0;
        uint16_t k = 0;
        dev->thresholdCalibCoeffs(0, &a, &b, &w, &t, &k);
        // An exact comparison fits here, because an untouched value reads back as the same double.
        EXPECT_EQ(a, a0);
        EXPECT_EQ(dev->afterSetDacDelay(), delay0);
    }

    // OK: delay, coefficients (K truncated, a comma read as the decimal point), polarity.
    {
        DlgDevStgMpx2 dialog(nullptr, dev);
        Ui_DlgDevStgMpx2* ui = dialog.form();
        ui->sbDacDelay->setValue(25);
        finishEdit(ui->edCoeffA, "1,5");
        finishEdit(ui->edCoeffB, "-2.25");
        finishEdit(ui->edCoeffW, "3");
        // The fraction is cut, not rounded: 1234.9 must arrive as 1234, not 1235.
        finishEdit(ui->edCoeffK, "1234.9");
        // click() toggles the box and emits clicked as a user's click does; setChecked would not
        // emit clicked.
        ui->chbPolarity->click();
        // T is still being typed when OK is pressed.
        dialog.show();
        // A widget on a hidden tab page cannot take the focus, so the page with the coefficients
        // has to be in front before setFocus.
        ui->tbTab->setCurrentIndex(1);
        dialog.activateWindow();
        ui->edCoeffT->setFocus();
        // No editingFinished is raised after this setText, so nothing has told the dialog that the
        // edit is complete. OK has to fetch 4.75 from the edit that has the focus.
        ui->edCoeffT->setText("4.75");
        QApplication::processEvents();
        // Whether the window becomes active depends on the window system, so T is checked below
        // only if the edit really had the focus.
        const bool focused = ui->edCoeffT->hasFocus();
        ui->bbOKCancel->button(QDialogButtonBox::Ok)->click();
        EXPECT_FALSE(dialog.isVisible());
        double a = 0, b = 0, w = 0, t = 0;
        uint16_t k = 0;
        ASSERT_EQ(dev->thresholdCalibCoeffs(0, &a, &b, &w, &t, &k), 0);
        EXPECT_DOUBLE_EQ(a, 1.5);
        EXPECT_DOUBLE_EQ(b, -2.25);
        EXPECT_DOUBLE_EQ(w, 3);
        if (focused)
            EXPECT_DOUBLE_EQ(t, 4.75) << "the value being typed is taken";
        EXPECT_EQ(k, 1234);
        EXPECT_DOUBLE_EQ(dev->afterSetDacDelay(), 0.025);
        EXPECT_EQ(dev->isPolarityPositive(0), !polarity0);
    }
    dev->setThresholdCalibCoeffs(0, a0, b0, w0, t0, k0);
    dev->setAfterSetDacDelay(delay0);
    dev->setPolarityPositive(0, polarity0);
}

TEST_F(DlgDevStg, Mpx2IkrumAbove65535IsRefused)
{
    zv::IDevMpx2* dev = timepix();
    double a0 = 0, b0 = 0, w0 = 0, t0 = 0;
    uint16_t k0 = 0;
    ASSERT_EQ(dev->thresholdCalibCoeffs(0, &a0, &b0, &w0, &t0, &k0), 0);
    DlgDevStgMpx2 dialog(nullptr, dev);
    Ui_DlgDevStgMpx2* ui = dialog.form();
    // The validator does not take it from the keyboard ...
    QString typed = "70000";
    // validate takes the cursor position by reference; 5 is the end of "70000". Both Intermediate
    // and Invalid count as a refusal here.
    int pos = 5;
    EXPECT_NE(ui->edCoeffK->validator->validate(typed, pos), QValidator::Acceptable);
    // ... and a value that arrives anyway is not stored: the edit shows the chip's value.
    for (const char* bad : {"70000", "65535.5", "-1", "1e9"}) {
        // setText gets past the validator, so the slot has to check the range itself. 65535.5 is
        // refused although cutting its fraction would leave 65535: the limit applies to the number
        // as typed. Squeezed into 16 bits unchecked, 70000 would turn into 4464.
        ui->edCoeffK->setText(bad);
        dialog.on_edCoeffK_editingFinished();
        // The dialog keeps K as a double and the device takes it as 16 bits on OK, so the range
        // must already hold for the stored value.
        EXPECT_EQ(dialog.chipData().at(0).k, double(k0)) << bad;
        EXPECT_EQ(ui->edCoeffK->text(), QString::number(k0)) << bad;
    }
    // The limit itself belongs to the range and must reach the device unchanged.
    ui->edCoeffK->setText("65535");
    dialog.on_edCoeffK_editingFinished();
    EXPECT_EQ(dialog.chipData().at(0).k, 65535.0);
    dialog.on_bbOKCancel_accepted();
    double a = 0, b = 0, w = 0, t = 0;
    uint16_t k = 0;
    dev->thresholdCalibCoeffs(0, &a, &b, &w, &t, &k);
    EXPECT_EQ(k, 65535);
    dev->setThresholdCalibCoeffs(0, a0, b0, w0, t0, k0);
}

// Export and load through the files, for both families: the export of a matrix 0 ... 65535
// as "cal.txt" gives cal_a.txt ... cal_t.txt of 256 lines; after the device's matrices are
// cleared, loading the four files restores them and "Loaded:" says so.
TEST_F(DlgDevStg, CalibrationFilesRoundTripForBothFamilies)
{
    // Both dialogs are handled as plain QDialog and their widgets are looked up by object name, so
    // the two forms must share the names used below.
    struct Family {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> open;
        std::function<void(double)> set;
        std::function<CalibMatrices()> read;
    };
    const Family families[] = {
        {"Medipix2", [] { return std::unique_ptr<QDialog>(new DlgDevStgMpx2(nullptr, timepix())); },
         [](double base) { setCalib(timepix(), 0, base); }, [] { return readCalib(timepix(), 0); }},
        {"Timepix3", [] { return std::unique_ptr<QDialog>(new DlgDevStgTpx3(nullptr, tpx3())); },
         [](double base) { setCalib(tpx3(), 0, base); }, [] { return readCalib(tpx3(), 0); }},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        // Base 0 puts the ramp into a and zeros into b, c and t. The sum is not zero, so the
        // dialog reports a calibration.
        family.set(0);
        std::unique_ptr<QDialog> dialog = family.open();
        auto* loaded = dialog->findChild<QLabel*>("lCalibration");
        auto* save = dialog->findChild<QPushButton*>("btSaveCalib");
        auto* load = dialog->findChild<QPushButton*>("btLoadCalib");
        EXPECT_EQ(loaded->text(), "YES");
        EXPECT_TRUE(save->isEnabled());

        // The part names come from the chosen path without its extension, and the dot in the
        // folder must survive: "Medipix2.v2/cal.txt" becomes "Medipix2.v2/cal_a.txt".
        const QString folder = file(QString(family.name) + ".v2");
        ASSERT_TRUE(QDir().mkpath(folder));
        // click() returns after the file dialog is closed, so the answer has to be queued before
        // it. No step left pending proves that the dialog came up and took it.
        ModalScript exporting;
        exporting.then(typeSaveName(folder + "/cal.txt"));
        save->click();
        EXPECT_EQ(exporting.pending(), 0u);
        for (const char* part : {"_a.txt", "_b.txt", "_c.txt", "_t.txt"})
            EXPECT_TRUE(QFile::exists(folder + "/cal" + part)) << part;
        QFile a(folder + "/cal_a.txt");
        ASSERT_TRUE(a.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = a.readAll().split('\n');
        EXPECT_EQ(lines.size(), 257) << "256 lines and the last line feed";
        EXPECT_TRUE(lines.first().startsWith("0.000000 1.000000 2.000000")) << lines.first().left(40).toStdString();
        // Exactly 256 fields also rule out a trailing blank, with which split would return 257.
        EXPECT_EQ(lines.first().split(' ').size(), 256);

        // All-zero matrices: no calibration to show, nothing to export.
        family.set(0);
        CalibMatrices zeros;
        if (std::string(family.name) == "Medipix2")
            timepix()->setCalibrationDataAbct(0, zeros.a.data(), zeros.b.data(), zeros.c.data(), zeros.t.data());
        else
            tpx3()->setCalibrationDataAbct(0, zeros.a.data(), zeros.b.data(), zeros.c.data(), zeros.t.data());
        // A new dialog is needed to show the cleared matrices. The assignment deletes the former
        // dialog with its widgets, so the three pointers must be looked up again.
        dialog = family.open();
        loaded = dialog->findChild<QLabel*>("lCalibration");
        save = dialog->findChild<QPushButton*>("btSaveCalib");
        load = dialog->findChild<QPushButton*>("btLoadCalib");
        EXPECT_EQ(loaded->text(), "NO");
        EXPECT_FALSE(save->isEnabled());

        // The four files from a folder with a dot in its name load again.
        ModalScript loading;
        loading.then(chooseFiles(folder, {"cal_a.txt", "cal_b.txt", "cal_c.txt", "cal_t.txt"}));
        load->click();
        EXPECT_EQ(loading.pending(), 0u);
        // The device is read although OK was not pressed: loading writes the matrices at once,
        // while edited coefficients wait for OK.
        const CalibMatrices back = family.read();
        // Pixel 65535 is the last value of the last line, so the file was read to its end.
        EXPECT_EQ(back.a[65535], 65535.0);
        EXPECT_EQ(back.b[7], 0.0);
        EXPECT_EQ(loaded->text(), "YES");
        EXPECT_TRUE(save->isEnabled());
    }
}

// The two warnings, with each family's own title and wording; a failed load changes nothing
// in the device.
TEST_F(DlgDevStg, LoadWarningsKeepTheDevicesMatrices)
{
    writeMatrix("m_a.txt", 65536, [](int i) { return QString::number(i); });
    writeMatrix("m_b.txt", 65536, [](int) { return "1"; });
    writeMatrix("m_c.txt", 65536, [](int) { return "2"; });
    writeMatrix("m_t.txt", 65536, [](int) { return "3"; });
    writeMatrix("short_t.txt", 65535, [](int) { return "3"; });
    // Value 300 stands in the second line, at column 44 counted from 0. The failure thus comes
    // after many good numbers and after three good files.
    writeMatrix("word_t.txt", 65536, [](int i) { return i == 300 ? QString("x12") : QString("3"); });
    struct Family {
        const char* name;
        QString title, failText;
        std::function<std::unique_ptr<QDialog>()> open;
        std::function<CalibMatrices()> read;
        std::function<void(double)> set;
    };
    // The plural differs, "matrixes" for one family and "matrices" for the other, and the texts
    // are compared exactly, so the two dialogs cannot share one wording.
    const Family families[] = {
        {"Medipix2", "Calibration matrixes", "Could not load the calibration matrixes.",
         [] { return std::unique_ptr<QDialog>(new DlgDevStgMpx2(nullptr, timepix())); },
         [] { return readCalib(timepix(), 0); }, [](double base) { setCalib(timepix(), 0, base); }},
        {"Timepix3", "Calibration matrices", "Could not load the calibration matrices.",
         [] { return std::unique_ptr<QDialog>(new DlgDevStgTpx3(nullptr, tpx3())); },
         [] { return readCalib(tpx3(), 0); }, [](double base) { setCalib(tpx3(), 0, base); }},
    };
    struct Case {
        const char* what;
        QStringList files; // empty: the file dialog is cancelled
        // Picks the expected text: true for the failed load, false for the request to select four
        // files, which also follows a cancelled file dialog.
        bool fourFiles;
    };
    const Case cases[] = {
        {"three files", {"m_a.txt", "m_b.txt", "m_c.txt"}, false},
        {"cancelled", {}, false},
        {"a short file", {"m_a.txt", "m_b.txt", "m_c.txt", "short_t.txt"}, true},
        {"a word among the numbers", {"m_a.txt", "m_b.txt", "m_c.txt", "word_t.txt"}, true},
    };
    for (const Family& family : families) {
        // Base 5 differs from the files where it is checked: the device holds a[10] = 15 and t[10]
        // = 20, the files would bring 10 and 3. A load that wrote some matrices before failing
        // would be noticed.
        family.set(5);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(family.name) + ", " + c.what);
            std::unique_ptr<QDialog> dialog = family.open();
            QString title, text;
            ModalScript user;
            // One click leads to two windows, the file dialog and then the warning, so both
            // answers are queued beforehand.
            user.then(c.files.isEmpty() ? cancelDialog() : chooseFiles(files.path(), c.files))
                .then(readMessage(&title, &text));
            dialog->findChild<QPushButton*>("btLoadCalib")->click();
            EXPECT_EQ(user.pending(), 0u);
            EXPECT_EQ(title, family.title);
            EXPECT_EQ(text, c.fourFiles ? family.failText : QString("Please select 4 calibration files."));
            const CalibMatrices kept = family.read();
            EXPECT_EQ(kept.a[10], 15.0) << "the device keeps its matrices";
            EXPECT_EQ(kept.t[10], 20.0);
        }
        // Endings a, b, c and x: t stays zeros.
        writeMatrix("m_x.txt", 65536, [](int) { return "9"; });
        std::unique_ptr<QDialog> dialog = family.open();
        ModalScript user;
        // Four files satisfy the count, and each goes to a matrix by the letter that ends its
        // name. None claims t and x is not used, so t goes from 20 to 0, not to 9, while c goes
        // from 15 to 2.
        user.then(chooseFiles(files.path(), {"m_a.txt", "m_b.txt", "m_c.txt", "m_x.txt"}));
        dialog->findChild<QPushButton*>("btLoadCalib")->click();
        EXPECT_EQ(user.pending(), 0u);
        const CalibMatrices loaded = family.read();
        EXPECT_EQ(loaded.a[300], 300.0);
        EXPECT_EQ(loaded.c[300], 2.0);
        EXPECT_EQ(loaded.t[300], 0.0);
    }
}

// A matrix whose sum is not a number counts as a calibration.
TEST_F(DlgDevStg, NanMatrixCountsAsLoaded)
{
    // The check works on sums. A NaN makes the sum NaN, which is unequal to zero and so counts; 1
    // and -1 add up to 0 and do not count, although neither is zero.
    CalibMatrices m;
    m.c[17] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(m.anyNonZero());
    CalibMatrices cancelling;
    cancelling.a[0] = 1;
    cancelling.a[1] = -1;
    EXPECT_FALSE(cancelling.anyNonZero());

    // The text "nan" has to be read as a number, unlike "x12" above. The other values are zero, so
    // the NaN alone decides the label.
    writeMatrix("n_a.txt", 65536, [](int i) { return i == 5 ? QString("nan") : QString("0"); });
    for (const char* part : {"n_b.txt", "n_c.txt", "n_t.txt"})
        writeMatrix(part, 65536, [](int) { return "0"; });
    DlgDevStgMpx2 dialog(nullptr, timepix());
    ModalScript user;
    user.then(chooseFiles(files.path(), {"n_a.txt", "n_b.txt", "n_c.txt", "n_t.txt"}));
    dialog.form()->btLoadCalib->click();
    EXPECT_EQ(user.pending(), 0u);
    EXPECT_EQ(dialog.form()->lCalibration->text(), "YES");
    EXPECT_TRUE(dialog.form()->btSaveCalib->isEnabled());
}

// Three chips: a coefficient typed with two rows selected goes to both and the fields keep
// showing the last single chip; two positive chips and one negative show the all-chips box
// partially checked, and one click makes all three positive on OK.
TEST_F(DlgDevStg, Tpx3SeveralChipsAndTheAllChipsPolarity)
{
    zv::IDevTpx3* dev = tpx3Chips3();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->chipCount(), 3u);
    ASSERT_EQ(dev->setPolarityPositive(0, true), 0);
    ASSERT_EQ(dev->setPolarityPositive(1, true), 0);
    ASSERT_EQ(dev->setPolarityPositive(2, false), 0);
    double coeffs[3][2] = {};
    for (int i = 0; i < 3; ++i)
        dev->thresholdCalibCoeffs(i, &coeffs[i][0], &coeffs[i][1]);

    DlgDevStgTpx3 dialog(nullptr, dev);
    Ui_DlgDevStgTpx3* ui = dialog.form();
    ASSERT_EQ(ui->tblChips->rowCount(), 3);
    const std::vector<std::string> ids = dev->chipIDs();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ui->tblChips->item(i, 0)->text(), QString::number(i + 1));
        EXPECT_EQ(ui->tblChips->item(i, 1)->text(), QString::fromStdString(ids.at(size_t(i))));
    }
    EXPECT_EQ(ui->chbPolarity->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(ui->tblDevInfo->item(2, 1)->text(), "Timepix 3");

    // With row 1 alone, the 8 must go to chip 1. Row 2 joins afterwards, so the next edit goes to
    // chips 1 and 2.
    clickRow(ui->tblChips, 1, false);
    finishEdit(ui->edTimeWalkMax, "8");
    clickRow(ui->tblChips, 2, true);
    const QString shown = ui->edTimeWalkMax->text();
    finishEdit(ui->edCoeffA, "2.5");
    EXPECT_EQ(ui->edTimeWalkMax->text(), shown) << "the fields stay while two rows are selected";
    EXPECT_EQ(dialog.chipData().at(1).a, 2.5);
    EXPECT_EQ(dialog.chipData().at(2).a, 2.5);
    EXPECT_EQ(dialog.chipData().at(0).a, coeffs[0][0]);
    // Load and Save need one chip.
    ModalScript none;
    // The optional step stands by: a file dialog that came up after all would be cancelled instead
    // of blocking the test. Still pending afterwards, it shows that none appeared.
    none.then(optional(cancelDialog()));
    ui->btLoadCalib->click();
    EXPECT_EQ(none.pending(), 1u) << "no file dialog with two chips selected";

    // A click on the partially checked box leads to checked and sets every chip, including chip 2,
    // which was negative; its own box shows that once its row is selected alone.
    ui->chbPolarity->click();
    EXPECT_EQ(ui->chbPolarity->checkState(), Qt::Checked);
    clickRow(ui->tblChips, 2, false);
    EXPECT_TRUE(ui->chbChipPolarity->isChecked());
    // The two boxes follow each other: one chip turned negative makes the all-chips box partial
    // again, and turning it back completes it.
    ui->chbChipPolarity->click();
    EXPECT_EQ(ui->chbPolarity->checkState(), Qt::PartiallyChecked);
    ui->chbChipPolarity->click();
    EXPECT_EQ(ui->chbPolarity->checkState(), Qt::Checked);

    ui->bbOKCancel->button(QDialogButtonBox::Ok)->click();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(dev->isPolarityPositive(i)) << i;
    double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, max = 0;
    dev->thresholdCalibCoeffs(2, &a, &b);
    EXPECT_EQ(a, 2.5);
    dev->timeWalkCorrCoeffs(1, &c, &d, &e, &f, &max);
    EXPECT_EQ(max, 8.0);
    for (int i = 0; i < 3; ++i)
        dev->setThresholdCalibCoeffs(i, coeffs[i][0], coeffs[i][1]);
}

TEST_F(DlgDevStg, Tpx3ReadoutOptionsGoToTheDeviceOnOk)
{
    zv::IDevTpx3* dev = tpx3();
    // For both settings the combo index equals the device's code, so the two are compared directly
    // without a table.
    const uint8_t vco = dev->VCO(), gray = dev->grayCounter();
    const bool toa = dev->isConvertToaTimeEnabled();
    DlgDevStgTpx3 dialog(nullptr, dev);
    Ui_DlgDevStgTpx3* ui = dialog.form();
    EXPECT_EQ(ui->cmbVCO->currentIndex(), vco);
    EXPECT_EQ(ui->cmbGrayCounter->currentIndex(), gray);
    EXPECT_EQ(ui->chbConvertToa->isChecked(), toa);
    EXPECT_EQ(ui->tbTab->tabText(1), "Chips");
    ui->cmbVCO->setCurrentIndex(ZV_TPX3_VCO_DISABLED);
    ui->cmbGrayCounter->setCurrentIndex(ZV_TPX3_GRAYCNT_ENABLED);
    // The opposite of the device's value is chosen, so a write that did not happen would be
    // noticed.
    ui->chbConvertToa->setChecked(!toa);
    ui->bbOKCancel->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(dev->VCO(), ZV_TPX3_VCO_DISABLED);
    EXPECT_EQ(dev->grayCounter(), ZV_TPX3_GRAYCNT_ENABLED);
    EXPECT_EQ(dev->isConvertToaTimeEnabled(), !toa);
    dev->setVCO(vco);
    dev->setGrayCounter(gray);
    dev->setConvertToaTime(toa);
}

// Another thread holds the device's busy lock: both dialogs open (the coefficients the
// device does not answer show as 0), and OK leaves the device's values as they were.
TEST_F(DlgDevStg, ABusyDeviceKeepsItsValues)
{
    zv::IDevMpx2* mpx2 = timepix();
    zv::IDevTpx3* dev3 = tpx3();
    double a0 = 0, b0 = 0, w0 = 0, t0 = 0;
    uint16_t k0 = 0;
    ASSERT_EQ(mpx2->thresholdCalibCoeffs(0, &a0, &b0, &w0, &t0, &k0), 0);
    const double delay0 = mpx2->afterSetDacDelay();
    const uint8_t vco0 = dev3->VCO();

    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        // The lock belongs to the thread that takes it, so a second thread has to hold it and also
        // has to release it. The flag is set even if a lock failed, which keeps the test from
        // waiting in vain; the -1024 expected below then tells whether the Medipix2 device is
        // really held.
        const bool ok = mpx2->lockDevice() == 0 && dev3->lockDevice() == 0;
        locked = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ok) {
            mpx2->unlockDevice(false);
            dev3->unlockDevice(false);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return locked.load(); }));
    EXPECT_EQ(mpx2->setAfterSetDacDelay(0.5), -1024) << "the device is busy for this thread";
    {
        // Both dialogs live and end while the lock is held, so none of their writes can arrive
        // after the release.
        DlgDevStgMpx2 dialog(nullptr, mpx2);
        dialog.form()->sbDacDelay->setValue(999);
        finishEdit(dialog.form()->edCoeffA, "77");
        dialog.on_bbOKCancel_accepted();
        DlgDevStgTpx3 dialog3(nullptr, dev3);
        // The next code modulo 3 is a valid choice that differs from the present one: 2 becomes 0.
        dialog3.form()->cmbVCO->setCurrentIndex((vco0 + 1) % 3);
        dialog3.on_bbOKCancel_accepted();
    }
    // The reads below need the lock to be free, so the holder is joined first.
    release = true;
    holder.join();
    double a = 0, b = 0, w = 0, t = 0;
    uint16_t k = 0;
    ASSERT_EQ(mpx2->thresholdCalibCoeffs(0, &a, &b, &w, &t, &k), 0);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(mpx2->afterSetDacDelay(), delay0);
    EXPECT_EQ(dev3->VCO(), vco0);
}

// A device that lists no chips: nothing is selected, the fields stay empty, Load and Save do
// nothing, the Timepix3 box shows the device-wide polarity, and OK still works.
TEST_F(DlgDevStg, ADeviceListingNoChips)
{
    zv::IDevMpx* devices[] = {timepixDevice(), timepix3Device()};
    for (zv::IDevMpx* dev : devices) {
        simhw::ISimDev* sim = simhw::control(dev->privateInterface());
        ASSERT_NE(sim, nullptr);
        // The list is kept to be put back at the end of the pass, because the device is shared
        // with other tests.
        const std::vector<std::string> ids = sim->pixelSetup()->chipIds;
        sim->pixelSetup()->chipIds.clear();
        // Proves that the change reached the device's own chip list; otherwise the dialogs would
        // open with chips.
        ASSERT_TRUE(dev->chipIDs().empty());
        std::unique_ptr<QDialog> dialog;
        if (dev == timepixDevice())
            dialog.reset(new DlgDevStgMpx2(nullptr, timepix()));
        else
            dialog.reset(new DlgDevStgTpx3(nullptr, tpx3()));
        auto* table = dialog->findChild<QTableWidget*>("tblChips");
        EXPECT_TRUE(table->selectedItems().isEmpty());
        EXPECT_TRUE(dialog->findChild<QLineEdit*>("edCoeffA")->text().isEmpty());
        // With no chip to show, the label reads "No"; with one it reads "YES" or "NO".
        EXPECT_EQ(dialog->findChild<QLabel*>("lCalibration")->text(), "No");
        ModalScript none;
        none.then(optional(cancelDialog()));
        dialog->findChild<QPushButton*>("btLoadCalib")->click();
        dialog->findChild<QPushButton*>("btSaveCalib")->click();
        EXPECT_EQ(none.pending(), 1u) << "no file dialog without a chip";
        // The box is looked up for both families but compared for Timepix3 alone. Index -1 asks
        // for the polarity of the whole device.
        if (auto* polarity = dialog->findChild<QCheckBox*>("chbPolarity"); dev == timepix3Device())
            EXPECT_EQ(polarity->isChecked(), dev->isPolarityPositive(-1));
        dialog->findChild<QDialogButtonBox*>("bbOKCancel")->button(QDialogButtonBox::Ok)->click();
        EXPECT_FALSE(dialog->isVisible());
        sim->pixelSetup()->chipIds = ids;
    }
}
