// The script that answers modal windows in these tests: a save name typed while the dialog's
// name field has the keyboard focus (as it has once the window is active, which a loaded
// machine lets happen before the first step runs) still saves; a window of the wrong kind, a
// window its step leaves open, a window no step is left for and a step whose window never
// comes each fail the test with the step and the window named, and the windows are closed
// within the bound instead of waiting for ever.
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "modalscript.h"

using namespace devhelmtest;

namespace {

QString saveDialog()
{
    return QFileDialog::getSaveFileName(nullptr, "Save calibration matrices", QString(), QString(), nullptr,
                                        QFileDialog::DontUseNativeDialog);
}

// Runs step once the dialog's window is active and its name field has the focus.
ModalStep withFocusedName(ModalStep step)
{
    auto act = step.act;
    step.act = [act](QWidget* w) {
        w->activateWindow();
        QTest::qWaitForWindowActive(w, 2000);
        auto* edit = w->findChild<QLineEdit*>("fileNameEdit");
        edit->setFocus();
        EXPECT_TRUE(edit->hasFocus()) << "the name field should have the focus";
        act(w);
    };
    return step;
}

} // namespace

TEST(ModalScript, SaveNameCountsWhileTheNameFieldHasTheFocus)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("cal.txt");
    QString saved;
    {
        ModalScript script;
        script.then(withFocusedName(typeSaveName(path)));
        saved = saveDialog();
        EXPECT_EQ(script.pending(), 0u);
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(saved, path);
}

TEST(ModalScript, UnansweredWindowsFailNamingTheStepAndAreClosed)
{
    struct Case {
        const char* what;
        std::function<void(ModalScript&)> steps;
        const char* failure;
    };
    const Case cases[] = {
        {"a box step given a file dialog",
         [](ModalScript& s) { s.then(onWindow<QMessageBox>([](QMessageBox* box) { box->accept(); })); },
         "modal step \"answer the QMessageBox\" expected a QMessageBox but saw QFileDialog 'Save calibration matrices'"},
        {"a step that leaves its window open", [](ModalScript& s) { s.then(stepOn<QFileDialog>("look", [](QFileDialog*) {})); },
         "modal step \"look\" left QFileDialog 'Save calibration matrices' open"},
        {"no step left", [](ModalScript&) {}, "no modal step left for QFileDialog 'Save calibration matrices'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QElapsedTimer clock;
        clock.start();
        QString saved = "unset";
        EXPECT_NONFATAL_FAILURE(
            {
                ModalScript script(300);
                c.steps(script);
                saved = saveDialog();
            },
            c.failure);
        EXPECT_TRUE(saved.isEmpty()) << "the dialog is rejected";
        EXPECT_LT(clock.elapsed(), 3000) << "closed within the bound";
    }
}

TEST(ModalScript, AStepWhoseWindowNeverCameFails)
{
    EXPECT_NONFATAL_FAILURE(
        {
            ModalScript script;
            script.then(cancelDialog());
        },
        "modal step \"cancel\": its QDialog never came");
    // One that may not come is no failure.
    ModalScript script;
    script.then(optional(cancelDialog()));
    EXPECT_EQ(script.pending(), 1u);
}
