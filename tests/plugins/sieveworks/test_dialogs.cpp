// The settings dialog and its colour-mode dialog, driven through their buttons with the
// modal windows answered by bounded scripts; screenshots when SW_SHOTS_DIR names a folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <filesystem>

#include "dlgffstg.h"
#include "modalscript.h"
#include "swfilters.h"
#include "zv/ISettings.h"

using namespace swtest;
using namespace devhelmtest;
using PluginSieveworks::DlgFFColor;
using PluginSieveworks::DlgFFStg;
using PluginSieveworks::FFFilter;

namespace {

// findChild searches the whole widget tree below parent, so nested group boxes do not matter. A
// wrong name or widget type records a failure but does not stop the test. The null pointer is
// still returned, and most callers use it at once, so the name must be an object name that exists
// in the dialog.
template <class W>
W* child(QWidget* parent, const char* name)
{
    W* w = parent->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The marker text keeps a missing field apart from an empty one: a test that expects "" still
// fails when the edit is not there.
QString fieldText(QWidget* parent, const char* name)
{
    QLineEdit* edit = child<QLineEdit>(parent, name);
    return edit ? edit->text() : QString("<missing>");
}

// Saves a picture of the widget when the environment names a folder for them.
void shot(QWidget* w, const char* name)
{
    const QByteArray dir = qgetenv("SW_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// Writes the values as a binary file and loads it into the given channel, counted from 0. These
// are finished coefficients, so {1, 1} arrives as 1 and 1, and two values are enough whatever the
// device's size.
void loadFfc(FFFilter& f, const std::string& path, const std::vector<double>& values, int channel)
{
    writeDoubles(path, values);
    // A fatal assertion needs a function returning void. It leaves only this helper, so the
    // calling test runs on after a failed load.
    ASSERT_EQ(f.loadCoefficientsFromFile(path.c_str(), true, channel), 0);
}

} // namespace

// Walks one dialog through the filter's options in order. Each block starts from the state the one
// before it left, so moving a click changes what the later checks must expect.
TEST(FlatFieldDialogs, SettingsDialogShowsTheFilterAndChangesItAtOnce)
{
    const std::string dir = freshDir("dlg");
    FFPtr f = newFF();
    loadFfc(*f, dir + "/zero.ffc", {1, 1}, 0);
    loadFfc(*f, dir + "/one.ffc", {1, 1}, 1);
    // Both rules on (as settings may hold them): the dialog shows "Zero pixels".
    zv::ISettings* s = core()->createSettings((dir + "/s.xml").c_str(), ZV_STGTYPE_XML);
    // The two values are set in memory and handed to the filter directly; nothing here saves
    // s.xml.
    s->setBool("FF", "UseZeroPixels", true);
    s->setBool("FF", "UseFFCoeffs", true);
    f->loadFromSettings(s);
    s->destroy();

    // The dialog works on the filter through a plain pointer. Being declared after f, it is
    // destroyed before it.
    DlgFFStg dialog(nullptr, f.get());
    EXPECT_EQ(dialog.windowTitle(), "Flat-field Filter Settings");
    EXPECT_EQ(dialog.size(), QSize(874, 614));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 5000));
    shot(&dialog, "ff_settings");
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH0"), QString::fromStdString(dir + "/zero.ffc"));
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH1"), QString::fromStdString(dir + "/one.ffc"));
    EXPECT_EQ(fieldText(&dialog, "edMaskData"), "<Zero pixels>");
    EXPECT_TRUE(child<QRadioButton>(&dialog, "rbZeroPixels")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(&dialog, "chbInterpolate")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(&dialog, "chbDevMask")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(&dialog, "chbTDI")->isChecked());

    // click() flips a box, so the results here depend on the states checked just above: TDI goes
    // from off to on, interpolation and device mask from on to off.
    child<QCheckBox>(&dialog, "chbTDI")->click();
    EXPECT_TRUE(f->isUsingTDI());
    child<QCheckBox>(&dialog, "chbInterpolate")->click();
    EXPECT_FALSE(f->interpolateBadAndMaskedPixels());
    child<QCheckBox>(&dialog, "chbDevMask")->click();
    EXPECT_FALSE(f->useDeviceMaskForBadPixels());
    // Both rules were on until now. Choosing one in the dialog must switch the other off in the
    // filter as well, hence the check of both getters.
    child<QRadioButton>(&dialog, "rbBadFF")->click();
    EXPECT_TRUE(f->useFFCoeffsForBadPixels());
    EXPECT_FALSE(f->useZeroPixelsForBadPixels());
    EXPECT_EQ(fieldText(&dialog, "edMaskData"), "<Bad FF pixels>");
    child<QRadioButton>(&dialog, "rbZeroPixels")->click();
    EXPECT_TRUE(f->useZeroPixelsForBadPixels());
    EXPECT_EQ(fieldText(&dialog, "edMaskData"), "<Zero pixels>");

    // A cancelled mask file changes nothing, and the boxes keep showing the filter's options.
    {
        // The script has to exist before the click, because the click does not return until the
        // modal file dialog is closed. The braces end the script before the results are checked.
        ModalScript script;
        script.then(cancelDialog());
        child<QRadioButton>(&dialog, "rbMaskFile")->click();
    }
    EXPECT_TRUE(f->useZeroPixelsForBadPixels());
    // Qt checks a radio button as soon as it is clicked, so after the cancel the dialog has to
    // move the mark back to the rule the filter still uses.
    EXPECT_TRUE(child<QRadioButton>(&dialog, "rbZeroPixels")->isChecked());
    // A chosen mask file: its name is the mask source and every box follows the filter.
    const uint64_t n = pixelDevice(ZV_DEVTYPE_MPX2)->pixelCount();
    // The click on chbDevMask turned this option off, so it is turned on again straight in the
    // filter. The box expected to be unchecked below then shows that loading a mask file switches
    // the option off, as a box that follows the filter would otherwise be checked.
    f->setUseDeviceMaskForBadPixels(true);
    // The mask holds one number for each pixel of the device: 1 for the pixel with index 1 and 0
    // for the rest.
    writeAscii(dir + "/mask.txt", n, [](size_t i) { return i == 1 ? 1 : 0; });
    {
        ModalScript script;
        script.then(chooseFiles(QString::fromStdString(dir), {"mask.txt"}));
        child<QRadioButton>(&dialog, "rbMaskFile")->click();
    }
    EXPECT_EQ(f->badPixelsSource(), dir + "/mask.txt");
    EXPECT_EQ(fieldText(&dialog, "edMaskData"), QString::fromStdString(dir + "/mask.txt"));
    EXPECT_FALSE(child<QCheckBox>(&dialog, "chbDevMask")->isChecked());
    EXPECT_TRUE(child<QRadioButton>(&dialog, "rbMaskFile")->isChecked());

    // "reset all" empties the filter and both channel fields.
    child<QPushButton>(&dialog, "btResetCoeffAll")->click();
    EXPECT_TRUE(f->getCoeffsBuff().empty());
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH0"), "");
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH1"), "");
    dialog.close();
}

// Follows loads through two dialogs bound to one filter: a load in the colour dialog, then loads
// in the settings dialog while the colour dialog is closed but still exists.
TEST(FlatFieldDialogs, ColourDialogLoadsItsChannelOnly)
{
    const std::string dir = freshDir("colour_dlg");
    FFPtr f = newFF();
    loadFfc(*f, dir + "/zero.ffc", {1, 1}, 0);
    writeDoubles(dir + "/three.ffc", {2, 2, 2});
    DlgFFStg dialog(nullptr, f.get());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 5000));
    QString colourField3, colourField0, colourTitle;
    {
        // Both steps are queued before the button is clicked, in the order in which their windows
        // open. The second runs while the first is still waiting inside its own click on the load
        // button.
        ModalScript script(8000);
        script.then(stepOn<DlgFFColor>("load channel 4", [&](DlgFFColor* colour) {
            colourTitle = colour->windowTitle();
            colourField0 = fieldText(colour, "edCoeffsDataCH0");
            shot(colour, "ff_colour");
            // Opens the file dialog, answered by the next step.
            child<QPushButton>(colour, "btCoeffLoadCH3")->click();
            // Reached only once the file dialog has closed, so the field already shows the result
            // of the load.
            colourField3 = fieldText(colour, "edCoeffsDataCH3");
            // Index 0 is left out because it was loaded before the dialog opened, and index 3
            // because it was loaded just now.
            for (int ch : {1, 2, 4, 5, 6, 7})
                EXPECT_EQ(fieldText(colour, ("edCoeffsDataCH" + std::to_string(ch)).c_str()), "") << ch;
            // The colour dialog is modal too: without this click the one on btOpenColorMode would
            // not return.
            child<QPushButton>(colour, "btCloseButton")->click();
        }));
        script.then(stepOn<QFileDialog>("choose three.ffc", [&](QFileDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Load Flat-field coefficients");
            EXPECT_EQ(d->nameFilters(), (QStringList{"All coefficients (*.txt *.ffc *.zmf)",
                                                     "Flat-field coefficients - binary (*.ffc)",
                                                     "Flat-field coefficients - ASCII matrix (*.txt)"}));
            d->setDirectory(QString::fromStdString(dir));
            // The bare name is resolved against the directory set just before. The edit is found
            // by the object name it has in Qt's own file dialog, so a native dialog would not do
            // here.
            d->findChild<QLineEdit*>("fileNameEdit")->setText("\"three.ffc\"");
            // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
            // the file dialog's own version still runs.
            static_cast<QDialog*>(d)->accept();
        }));
        child<QPushButton>(&dialog, "btOpenColorMode")->click();
    }
    EXPECT_EQ(colourTitle, "Dialog");
    EXPECT_EQ(colourField0, QString::fromStdString(dir + "/zero.ffc"));
    EXPECT_EQ(colourField3, QString::fromStdString(dir + "/three.ffc"));
    EXPECT_EQ(f->loadedCoefficientsFileOrDescr(3), dir + "/three.ffc");
    // Three values set this file apart from zero.ffc, which has two, so the size shows which file
    // reached the channel.
    EXPECT_EQ(f->getCoeffsBuff().at(3).size, 3u);
    // The settings dialog's two fields are those of channels 1 and 2.
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH0"), QString::fromStdString(dir + "/zero.ffc"));
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH1"), "");

    // The closed colour dialog stays bound: "reset all" leaves its texts, later loads reach it.
    ASSERT_NE(dialog.colorDialog(), nullptr);
    child<QPushButton>(&dialog, "btResetCoeffAll")->click();
    EXPECT_EQ(fieldText(dialog.colorDialog(), "edCoeffsDataCH3"), QString::fromStdString(dir + "/three.ffc"));
    {
        ModalScript script;
        script.then(chooseFiles(QString::fromStdString(dir), {"zero.ffc"}));
        child<QPushButton>(&dialog, "btCoeffLoadCH1")->click();
    }
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH1"), QString::fromStdString(dir + "/zero.ffc"));
    EXPECT_EQ(fieldText(dialog.colorDialog(), "edCoeffsDataCH1"), QString::fromStdString(dir + "/zero.ffc"));
    // A failed load leaves the fields as they were and says why.
    writeText(dir + "/bad.ffc", "");
    QString title, text;
    {
        ModalScript script;
        // A refused file opens two windows in turn, the file dialog and then the message, and each
        // needs its own step.
        script.then(chooseFiles(QString::fromStdString(dir), {"bad.ffc"}));
        script.then(readMessage(&title, &text));
        child<QPushButton>(&dialog, "btCoeffLoadCH1")->click();
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(title, "Load Flat-field coefficients");
    // Only the end is compared, since the reason comes last in the message, after the general
    // text.
    EXPECT_TRUE(text.endsWith(QString::fromStdString("Could not load FF coefficients binary from file " + dir + "/bad.ffc")))
        << text.toStdString();
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH1"), QString::fromStdString(dir + "/zero.ffc"));
    dialog.close();
}

// Checks the full wording of the messages, first for a refused file and then for a device without
// measured frames. In both cases the filter must stay as it was.
TEST(FlatFieldDialogs, FailedLoadsAndMeasuredFramesSayWhy)
{
    const std::string dir = freshDir("why_dlg");
    FFPtr f = newFF();
    loadFfc(*f, dir + "/kept.ffc", {1, 1}, 0);
    // Text that is neither a frame file nor a matrix of the device's pixels.
    writeText(dir + "/notes.txt", "not a frame\n");
    DlgFFStg dialog(nullptr, f.get());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 5000));
    QString title, text;
    {
        ModalScript script;
        script.then(chooseFiles(QString::fromStdString(dir), {"notes.txt"}));
        script.then(stepOn<QMessageBox>("read and picture the warning", [&](QMessageBox* box) {
            // Title, text and picture are taken before the click on Ok, which closes the box.
            title = box->windowTitle();
            text = box->text();
            shot(box, "ff_load_refused");
            box->button(QMessageBox::Ok)->click();
        }));
        child<QPushButton>(&dialog, "btCoeffLoadCH0")->click();
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(title, "Load Flat-field coefficients");
    // Messages count channels from 1 while widget names and filter calls count from 0, so the
    // button ending in CH0 reports channel 1.
    EXPECT_EQ(text.toStdString(),
              "The coefficients of channel 1 were not loaded.\nCoefficients come from frame files, binary \".ffc\" files "
              "of doubles or ASCII matrices with one number for every pixel of the device.\n\n"
              "Could not load FF coefficients from ascii file " + dir + "/notes.txt");
    EXPECT_EQ(fieldText(&dialog, "edCoeffsDataCH0"), QString::fromStdString(dir + "/kept.ffc"));
    EXPECT_EQ(f->getCoeffsBuff().at(0).size, 2u);
    dialog.close();

    // No frame measured by the device: both buttons say so, the channel stays empty.
    zv::IDevMpx* file = pixelDevice(ZV_DEVTYPE_DATADEV);
    ASSERT_NE(file, nullptr);
    // The cases below rest on this: with a measured frame the buttons could load something and no
    // message would come.
    ASSERT_EQ(file->acqFrameCount(), 0u);
    FFPtr g(new FFFilter(core(), file));
    DlgFFStg unmeasured(nullptr, g.get());
    unmeasured.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&unmeasured, 5000));
    const struct {
        const char* button;
        const char* title;
        const char* heading;
    } cases[] = {
        {"btCoeffLastFrameCH1", "Use last meas. frame", "The coefficients of channel 2 were not taken from the measured frame."},
        {"btCoeffAllFramesCH0", "Use meas. frames", "The coefficients of channel 1 were not taken from the measured frames."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Cleared for each case, so that the message of the case before cannot pass for this one.
        title.clear();
        text.clear();
        {
            ModalScript script;
            script.then(readMessage(&title, &text));
            child<QPushButton>(&unmeasured, c.button)->click();
            EXPECT_FALSE(script.failed());
        }
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text.toStdString(), std::string(c.heading) + "\n\nCannot load flat-field coefficients. No frames measured");
    }
    EXPECT_EQ(fieldText(&unmeasured, "edCoeffsDataCH0"), "");
    EXPECT_EQ(fieldText(&unmeasured, "edCoeffsDataCH1"), "");
    EXPECT_TRUE(g->getCoeffsBuff().empty());
}

// The same button saves twice, and the file kind chosen in the dialog decides between text and
// binary. The dialog itself is never shown, as click() works on hidden buttons too.
TEST(FlatFieldDialogs, SaveButtonWritesTheChosenKind)
{
    const std::string dir = freshDir("save_dlg");
    FFPtr f = newFF();
    loadFfc(*f, dir + "/c.ffc", {1.5, 2.5}, 0);
    DlgFFStg dialog(nullptr, f.get());
    {
        ModalScript script;
        script.then(stepOn<QFileDialog>("save as text", [&](QFileDialog* d) {
            d->selectNameFilter("Flat-field coefficients - ASCII matrix (*.txt)");
            d->setDirectory(QString::fromStdString(dir));
            d->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(dir + "/out.txt"));
            static_cast<QDialog*>(d)->accept();
        }));
        child<QPushButton>(&dialog, "btCoeffSaveCH0")->click();
    }
    // Six decimals and a space after each value. A line break comes only after 256 values, so two
    // values stay on one line.
    EXPECT_EQ(readText(dir + "/out.txt"), "1.500000 2.500000 ");
    {
        ModalScript script;
        script.then(stepOn<QFileDialog>("save as binary", [&](QFileDialog* d) {
            d->selectNameFilter("Flat-field coefficients - binary (*.ffc)");
            d->setDirectory(QString::fromStdString(dir));
            d->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(dir + "/out.ffc"));
            static_cast<QDialog*>(d)->accept();
        }));
        child<QPushButton>(&dialog, "btCoeffSaveCH0")->click();
    }
    // Two doubles of 8 bytes each, with no header.
    EXPECT_EQ(std::filesystem::file_size(dir + "/out.ffc"), 16u);
}

TEST(FlatFieldDialogs, ShowConfigGuiFromAnotherThreadRunsOnTheGuiThreadAndWritesTheFile)
{
    const std::string dir = freshDir("showgui");
    FFPtr f = newFF();
    const std::string path = dir + "/flat.xml";
    zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_XML);
    // This load is the only thing that ties the filter to the path. The settings object is
    // destroyed right after it, yet the file is expected there once the dialog has closed.
    f->loadFromSettings(s);
    s->destroy();
    loadFfc(*f, dir + "/c.ffc", {1, 2}, 0);
    bool sawDialog = false;
    {
        ModalScript script;
        script.then(stepOn<DlgFFStg>("close the settings", [&](DlgFFStg* d) {
            sawDialog = d->windowTitle() == "Flat-field Filter Settings";
            child<QPushButton>(d, "btClose")->click();
        }));
        // The call blocks its own thread until the dialog is closed, while the script's step
        // answers the dialog on the GUI thread.
        ASSERT_TRUE(offGuiThread([&] { f->showConfigGUI(); }, 15000));
    }
    EXPECT_TRUE(sawDialog);
    ASSERT_TRUE(std::filesystem::exists(path));
    zv::ISettings* back = core()->createSettings(path.c_str(), ZV_STGTYPE_XML);
    ASSERT_EQ(back->load(), 0);
    // Read through a new settings object, so the value comes from the file. The default of 0
    // differs from the expected 2, so a missing key fails the test.
    EXPECT_EQ(back->getInt("FF", "CoeffsSize", 0), 2);
    back->destroy();
}
