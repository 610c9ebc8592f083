// The parameter-description parser and the acquisition-settings dialog: trigger rows built
// from a device's parameters, the trigger list against the device's modes, the records it
// writes back on OK and leaves alone on Cancel, the test-pulse rows of the families and the
// file-type options.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <climits>

#include "devhelmhost.h"
#include "dlgacqstg.h"
#include "modalscript.h"
#include "paramdesc.h"
#include "simplug.h"
#include "ui_dlgacqstg.h"
#include "zv/IParam.h"

using namespace devhelmtest;
using PluginDevhelm::AcqParams;
using PluginDevhelm::DlgAcqStg;

namespace {

// OK (or Cancel) on the settings dialog once it runs, after edit.
void answerDialog(ModalScript& script, bool ok, std::function<void(DlgAcqStg*)> edit = {})
{
    // Only queues the step; it runs when a DlgAcqStg is open, so callers queue it before
    // showDialog. edit is copied because the step outlives this call, but locals that edit
    // captures by reference must live until showDialog returns.
    script.then(onWindow<DlgAcqStg>([ok, edit](DlgAcqStg* dialog) {
        // Calling an empty std::function throws, so the default, no edit, is skipped.
        if (edit)
            edit(dialog);
        QDialogButtonBox* box = dialog->form()->bbOKCancel;
        // Clicks the real button instead of calling accept or reject, so the dialog's own button
        // wiring is tested too.
        box->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    }));
}

// A Timepix device that drives the trigger and supports hardware start and stop,
// compression and TDI (modes 0x33), with three trigger parameters, a trigger parameter
// without a value set and a parameter of another kind. Unplugged again at the end.
class TriggerMaster : public ::testing::Test
{
protected:
    // Used for plugging in and for unplugging, so it must differ from the serial of any other
    // device plugged in at the same time.
    static constexpr uint32_t kSerial = 3801;

    void SetUp() override
    {
        lib = simLibrary();
        ASSERT_NE(lib, nullptr);
        // The core learns of this device only at refreshDevices below, so the modes and the
        // trigger-master flag are in place before it first looks at the device.
        simhw::ISimDev* sim = lib->addFamilyDeviceOnRefresh("mpx2", "SimMaster", kSerial);
        ASSERT_NE(sim, nullptr);
        sim->pixelSetup()->familyAcqModes = 0x33;
        sim->pixelSetup()->familyTriggerMaster = true;
        ASSERT_EQ(core()->refreshDevices(), 0);
        zv::PtrList<zv::IDev*> devices;
        core()->deviceList(&devices);
        // The full name may go on after the given one, so only its beginning is compared; rfind
        // with position 0 tests just that prefix.
        for (uint32_t i = 0; i < devices.size(); ++i)
            if (devices.get(i)->fullName().rfind("SimMaster", 0) == 0)
                dev = dynamic_cast<zv::IDevMpx*>(devices.get(i));
        ASSERT_NE(dev, nullptr);
        zv::IParamMgr* params = dev->parameters();
        ASSERT_NE(params, nullptr);
        // The order of these calls matters: the first test expects its rows, and the entries of
        // triggerEditors, in the same order.
        params->createBOOL("TrgWait", "Wait for trigger ready [true|false]", 0, nullptr, 0, 0);
        params->createByte("TrgOutLevel", "Trigger out active level [log 0|log 1]", 0, nullptr, 0, 0);
        params->createByte("TriggerMasterIndex", "Master device index [0..4]", 2, nullptr, 0, 0);
        // This description has no bracketed values, so it is of kind 5 and gets no row. The next
        // one has a range, but its name does not begin with Trg or Trigger, so it gets none
        // either.
        params->createByte("TrgNoSet", "Trigger delay in clocks", 0, nullptr, 0, 0);
        params->createByte("MasterIndexCopy", "Not a trigger setting [0..4]", 0, nullptr, 0, 0);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, hence the null check. The unplug
        // waits for the GUI thread, so it must not run on it.
        if (lib)
            offGuiThread([this] { lib->unplug(kSerial); });
    }

    simhw::ISimHwLib* lib = nullptr;
    // Belongs to the core and is valid only until TearDown unplugs the device.
    zv::IDevMpx* dev = nullptr;
};

QStringList rowLabels(DlgAcqStg* dialog)
{
    QStringList labels;
    // The cast relies on the group box having a grid layout. Reading starts at row 1, so row 0 is
    // not reported, and positions without an item or with another widget than a label are passed
    // over.
    auto* grid = static_cast<QGridLayout*>(dialog->form()->gbTrigger->layout());
    for (int row = 1; row < grid->rowCount(); ++row)
        if (QLayoutItem* item = grid->itemAtPosition(row, 0))
            if (auto* label = qobject_cast<QLabel*>(item->widget()))
                labels << label->text();
    return labels;
}

} // namespace

TEST(ParamDescription, KindsValuesAndRanges)
{
    // Kind 0 is exactly true|false, 1 a 0|1 pair with or without "log", 2 a range, 3 any other
    // choice, 4 the word string and 5 everything else. Spaces and case count, so "[ true|false]"
    // is of kind 3.
    struct Case {
        const char* description;
        int kind;
        std::vector<std::string> values;
    };
    // Empty parts are dropped: "[a||b]" gives two values and "[|a|]" one, still as a choice. Only
    // the first bracket with content counts, so "[x] and [0|1]" gives just x, while an empty "[]"
    // is passed over for the next.
    const Case cases[] = {
        {"Master device [true|false]", 0, {"true", "false"}},
        {"Trigger out active level [0|1]", 1, {"0", "1"}},
        {"Trigger out active level [log 0|log 1]", 1, {"log 0", "log 1"}},
        {"Settings of trigger [log 0|log 1|rising edge|falling edge]", 3,
         {"log 0", "log 1", "rising edge", "falling edge"}},
        {"Master device index [0..4]", 2, {"0..4"}},
        {"Name [string]", 4, {"string"}},
        {"Spaced [ true|false]", 3, {" true", "false"}},
        {"Case matters [True|False]", 3, {"True", "False"}},
        {"Empty []", 5, {}},
        {"No upper [1..]", 5, {"1.."}},
        {"Doubled [a||b]", 3, {"a", "b"}},
        {"Ends [|a|]", 3, {"a"}},
        {"First only [x] and [0|1]", 5, {"x"}},
        {"No brackets at all", 5, {}},
        {"Unclosed [0|1", 5, {}},
        {"Empty first [] then [0|1]", 1, {"0", "1"}},
        {"Nested [[a|b]", 3, {"[a", "b"}},
        {"Dots [12...5]", 5, {"12...5"}},
        {"", 5, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PluginDevhelm::getParamType(c.description), c.kind) << c.description;
        EXPECT_EQ(PluginDevhelm::parseParamValues(c.description), c.values) << c.description;
    }

    // Descriptions of any length are read without recursion.
    const std::string longChoice = "Long [" + std::string(1000000, 'a') + "|b]";
    EXPECT_EQ(PluginDevhelm::getParamType(longChoice), 3);
    EXPECT_EQ(PluginDevhelm::parseParamValues(longChoice).size(), 2u);
    // Guards against a search that starts again at each bracket: with 200000 unclosed brackets
    // before 200000 digits it would read about 60 billion characters.
    const std::string unclosed = std::string(200000, '[') + std::string(200000, '1');
    EXPECT_EQ(PluginDevhelm::getParamType(unclosed), 5);

    struct Range {
        const char* description;
        bool found;
        int lower, upper;
    };
    // Numbers too large for an int stop at INT_MAX, text around the range is ignored, and
    // "1..2..3" gives its first two numbers. Three dots are no range, and neither is "0..4"
    // outside brackets.
    const Range ranges[] = {{"Master device index [0..4]", true, 0, 4},
                            {"Delay [10..1000]", true, 10, 1000},
                            {"Huge [0..99999999999999999999]", true, 0, INT_MAX},
                            {"Inside text [from 3..7 clocks]", true, 3, 7},
                            {"Second of two [a..b 1..2..3]", true, 1, 2},
                            {"Dots [12...5]", false, -1, -1},
                            {"No upper [1..]", false, -1, -1},
                            {"Outside 0..4 [a|b]", false, -1, -1}};
    for (const Range& r : ranges) {
        // Preset to -1, the value expected for descriptions without a range, so a half-read one
        // such as "[1..]" must not leave its 1 in lower.
        int lower = -1, upper = -1;
        EXPECT_EQ(PluginDevhelm::parseParamRange(r.description, &lower, &upper), r.found) << r.description;
        EXPECT_EQ(lower, r.lower) << r.description;
        EXPECT_EQ(upper, r.upper) << r.description;
    }
}

TEST(DlgAcqStg, TriggerListMappingAndLabels)
{
    // mode: list index; index: mode
    const std::pair<unsigned, int> modes[] = {{0, 0},  {1, 1},  {2, 2},    {3, 3},    {0x17, 3},
                                              {0x4, 0}, {0x8, 0}, {0x12, 2}, {0x31, 1}};
    // The index follows the two lowest bits of the mode and ignores the others: 0x17 is binary
    // 10111, whose last two bits give 3, while 0x4 and 0x8 give 0.
    for (const auto& [mode, index] : modes)
        EXPECT_EQ(DlgAcqStg::getTriggerIndexFromMode(mode), index) << mode;
    // Indexes outside the list, including -1 for no choice, fall back to mode 0.
    const std::pair<int, uint32_t> indexes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {-1, 0}, {4, 0}};
    for (const auto& [index, mode] : indexes)
        EXPECT_EQ(DlgAcqStg::getModeFromTriggerIndex(index), mode) << index;
    // The prefix Trg or Trigger is removed and the rest split before its capitals, so TrgIn2Level
    // becomes "In2 Level". The match is case-sensitive: trgLower keeps its prefix. A name that is
    // only the prefix leaves an empty label.
    const std::pair<const char*, const char*> labels[] = {{"TrgWait", "Wait"},
                                                          {"TrgOutLevel", "Out Level"},
                                                          {"TriggerMasterIndex", "Master Index"},
                                                          {"trgLower", "trg Lower"},
                                                          {"TrgIn2Level", "In2 Level"},
                                                          {"Trigger", ""}};
    for (const auto& [name, label] : labels)
        EXPECT_EQ(DlgAcqStg::triggerParamLabel(name), label) << name;
}

TEST_F(TriggerMaster, RowsModeAndParametersWrittenOnOk)
{
    ModalScript script;
    TestCtrl ctrl(core(), dev, nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    // The hardware bits 0x03, the software-start bit 0x04 and the compression bit 0x10 together.
    p.mode = 0x17;
    p.type = 0;
    ctrl.setAcqParams(p);

    DlgAcqStg dialog(nullptr, &ctrl);
    // Filled while the dialog runs and checked after it has closed.
    QStringList labels;
    bool listEnabled = false, compressionShown = false, compressionTicked = false, tdiShown = false;
    int shownIndex = -1;
    QString waitText, waitTextAfter;
    answerDialog(script, true, [&](DlgAcqStg* d) {
        Ui_DlgAcqStg* f = d->form();
        labels = rowLabels(d);
        shownIndex = f->cmbTrigger->currentIndex();
        listEnabled = f->cmbTrigger->isEnabled();
        // isHidden looks at the box's own flag, so the answer does not depend on which tab is in
        // front, as isVisible would.
        compressionShown = !f->chbDataCompression->isHidden();
        compressionTicked = f->chbDataCompression->isChecked();
        tdiShown = !f->chbTDIReadout->isHidden();
        // A failed ASSERT here leaves only this lambda; OK is still clicked afterwards, so the
        // dialog closes and the test does not hang.
        ASSERT_EQ(d->triggerEditors().size(), 3);
        auto* wait = qobject_cast<QCheckBox*>(d->triggerEditors()[0].widget);
        auto* level = qobject_cast<QComboBox*>(d->triggerEditors()[1].widget);
        auto* index = qobject_cast<QSpinBox*>(d->triggerEditors()[2].widget);
        ASSERT_TRUE(wait && level && index);
        // Read before and after ticking, because the box's text has to follow its state.
        waitText = wait->text();
        wait->setChecked(true);
        waitTextAfter = wait->text();
        EXPECT_EQ(level->count(), 2);
        EXPECT_EQ(level->itemText(1), "log 1");
        level->setCurrentIndex(1);
        // The limits come from "[0..4]" in the description, the value 2 from the parameter itself.
        EXPECT_EQ(index->minimum(), 0);
        EXPECT_EQ(index->maximum(), 4);
        EXPECT_EQ(index->value(), 2);
        index->setValue(3);
    });
    // Blocks until the queued step clicks OK, and returns true only for OK.
    ASSERT_TRUE(dialog.showDialog());
    EXPECT_EQ(labels, QStringList({"Wait", "Out Level", "Master Index"}));
    EXPECT_EQ(shownIndex, 3);
    EXPECT_EQ(dialog.form()->cmbTrigger->currentText(), "Started & Stopped by HW Trigger");
    EXPECT_TRUE(listEnabled);
    EXPECT_TRUE(compressionShown);
    EXPECT_TRUE(compressionTicked);
    EXPECT_TRUE(tdiShown);
    EXPECT_EQ(waitText, "No");
    EXPECT_EQ(waitTextAfter, "Yes");
    // The software-start bit is gone, the hardware bits and compression stay: 0x13.
    EXPECT_EQ(ctrl.acqParams().mode, 19u);
    // OK writes to the device's own parameters as well as to the controller: the tick as true, the
    // chosen list entry as its index 1 and the spin box as its number 3.
    zv::IParamMgr* params = dev->parameters();
    EXPECT_TRUE(params->get("TrgWait")->getBOOL());
    EXPECT_EQ(params->get("TrgOutLevel")->getByte(), 1);
    EXPECT_EQ(params->get("TriggerMasterIndex")->getByte(), 3);

    // Cancel changes neither the records nor the parameters.
    answerDialog(script, false, [](DlgAcqStg* d) {
        // Changes a mode, a device parameter and a record of the controller, so that Cancel is
        // tested on each kind of value.
        d->form()->cmbTrigger->setCurrentIndex(0);
        static_cast<QCheckBox*>(d->triggerEditors()[0].widget)->setChecked(false);
        d->form()->sbDelay->setValue(7);
    });
    DlgAcqStg again(nullptr, &ctrl);
    EXPECT_FALSE(again.showDialog());
    // Still the 0x13 that the first dialog stored, not the 0 that the first list entry stands for.
    EXPECT_EQ(ctrl.acqParams().mode, 19u);
    EXPECT_DOUBLE_EQ(ctrl.acqParams().repeatDelay, 0);
    EXPECT_TRUE(params->get("TrgWait")->getBOOL());
}

TEST_F(TriggerMaster, RangesAboveAByteAndValuesOutsideTheList)
{
    ModalScript script;
    zv::IParamMgr* params = dev->parameters();
    // A byte holds at most 255, so 0..1000 has to be cut to 0..255, and 300..400 shrinks to the
    // single value 255. The edge parameter holds 7, although its list has only the entries 0 and
    // 1.
    params->createByte("TrgDelay", "Delay in clocks [0..1000]", 200, nullptr, 0, 0);
    params->createByte("TrgHigh", "Only high values [300..400]", 0, nullptr, 0, 0);
    params->createByte("TrgEdge", "Edge [rising|falling]", 7, nullptr, 0, 0);
    TestCtrl ctrl(core(), dev, nullptr, nullptr);
    int delayMax = -1, highMin = -1, highMax = -1, edgeIndex = 0;
    answerDialog(script, true, [&](DlgAcqStg* d) {
        for (const DlgAcqStg::ParamWidget& pw : d->triggerEditors()) {
            // Found by name, since the fixture's own three rows are among the editors too.
            const std::string name = pw.param->name();
            if (name == "TrgDelay") {
                auto* box = static_cast<QSpinBox*>(pw.widget);
                delayMax = box->maximum();
                box->setValue(box->maximum());
            } else if (name == "TrgHigh") {
                highMin = static_cast<QSpinBox*>(pw.widget)->minimum();
                highMax = static_cast<QSpinBox*>(pw.widget)->maximum();
            } else if (name == "TrgEdge") {
                edgeIndex = static_cast<QComboBox*>(pw.widget)->currentIndex();
            }
        }
    });
    ASSERT_TRUE(DlgAcqStg(nullptr, &ctrl).showDialog());
    EXPECT_EQ(delayMax, 255);
    EXPECT_EQ(highMin, 255);
    EXPECT_EQ(highMax, 255);
    // The upper limit set in the box arrives whole in the byte; a limit left at 1000 would not
    // have fitted.
    EXPECT_EQ(params->get("TrgDelay")->getByte(), 255);
    // A stored value beyond the list shows no choice and is kept.
    EXPECT_EQ(edgeIndex, -1);
    EXPECT_EQ(params->get("TrgEdge")->getByte(), 7);
}

TEST(DlgAcqStg, RecordsOfANonMasterTimepix)
{
    ModalScript script;
    zv::IDevMpx* dev = timepixDevice();
    // The disabled list and the mode stored below depend on this, so the test stops if the device
    // does drive the trigger.
    ASSERT_FALSE(dev->isTriggerMaster());
    TestCtrl ctrl(core(), dev, nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 2; // test pulses: the spacing box edits the test-pulse spacing
    p.mode = 0;
    // The two spacings differ, so the test can tell which one the box shows and which one OK
    // changes.
    p.spacing = 5;
    p.tpSpacing = 8;
    // Above the largest choice: the dialog shows 10, and OK stores 10 in place of 12.
    p.repeatDigits = 12;
    p.repeatFlags = 0x05;
    p.repeatDelay = 1.5;
    p.fileName = "run.txt";
    p.outputFlags = 0x24;
    ctrl.setAcqParams(p);
    PluginDevhelm::TpParams tp = ctrl.tpParams();
    // The record holds seconds and the box shows microseconds, so 1e-4 appears as 100.
    tp.mpx2.period = 1e-4;
    tp.mpx2.count = 7;
    ctrl.setTpParams(tp);

    QString digits, output, next;
    int spacing = 0;
    double periodUs = 0;
    bool listEnabled = true, fileBoxesShown = true, calibrationShown = false;
    answerDialog(script, true, [&](DlgAcqStg* d) {
        Ui_DlgAcqStg* f = d->form();
        digits = f->cmbFileDigits->currentText();
        output = f->cmbFileOutput->currentText();
        next = f->cmbFileNext->currentText();
        spacing = f->sbSpacing->value();
        listEnabled = f->cmbTrigger->isEnabled();
        fileBoxesShown = !f->wgtMpxFrameFileStg->isHidden();
        calibrationShown = !f->chbCalibrateData->isHidden();
        // The test-pulse editors differ between device families, so they are looked up by object
        // name; a null result stops the edit before it is used.
        auto* period = d->findChild<QDoubleSpinBox*>("sbTpPeriod");
        ASSERT_NE(period, nullptr);
        periodUs = period->value();
        f->sbSpacing->setValue(9);
        d->findChild<QSpinBox*>("sbTpCount")->setValue(11);
    });
    ASSERT_TRUE(DlgAcqStg(nullptr, &ctrl).showDialog());
    EXPECT_EQ(digits, "10");
    EXPECT_EQ(output, "Same file");
    EXPECT_EQ(next, "Continue series");
    EXPECT_EQ(spacing, 8);
    EXPECT_FALSE(listEnabled);
    EXPECT_FALSE(fileBoxesShown);
    EXPECT_TRUE(calibrationShown);
    EXPECT_DOUBLE_EQ(periodUs, 100);

    const AcqParams& after = ctrl.acqParams();
    EXPECT_EQ(after.mode, 1u); // started by hardware trigger, as the list shows
    EXPECT_EQ(after.repeatDigits, 10u);
    EXPECT_EQ(after.repeatFlags, 0x05u);
    // The 9 typed into the shared box lands in the test-pulse spacing, and the normal spacing
    // keeps its 5.
    EXPECT_EQ(after.tpSpacing, 9u);
    EXPECT_EQ(after.spacing, 5u);
    EXPECT_DOUBLE_EQ(after.repeatDelay, 1.5);
    EXPECT_EQ(after.outputFlags, 0x24u); // not a multi-frame file: kept
    const PluginDevhelm::TpParamsMpx2 stored = ctrl.tpParams().mpx2;
    const double period = stored.period;
    const uint32_t count = stored.count;
    // The period was not edited, so it has to survive the way to microseconds and back unchanged.
    EXPECT_DOUBLE_EQ(period, 1e-4);
    EXPECT_EQ(count, 11u);
}

TEST(DlgAcqStg, MultiFrameFileOptionsAndOtherFileTypes)
{
    ModalScript script;
    TestCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    // The cases below rest on this extension being known as a multi-frame file.
    ASSERT_EQ(ctrl.fileTypeFromFileName("run.zmf"), uint32_t(ZV_FTYPE_MULTI_FRAME));
    struct Case {
        const char* name;
        bool boxesShown;
        uint32_t stored;
    };
    // Binary and no-description ticked before; the dialog ticks sparse and clears binary.
    const Case cases[] = {{"run.zmf", true, 0x24}, {"run.txt", false, 0x22}, {"run.unknownext", false, 0x22}, {"", false, 0x22}};
    for (const Case& c : cases) {
        AcqParams p = ctrl.acqParams();
        p.fileName = c.name;
        // Set again for each case, because OK in the first one leaves 0x24 in the controller.
        p.outputFlags = 0x22;
        ctrl.setAcqParams(p);
        bool shown = false, binary = false, noDsc = false;
        answerDialog(script, true, [&](DlgAcqStg* d) {
            Ui_DlgAcqStg* f = d->form();
            shown = !f->wgtMpxFrameFileStg->isHidden();
            binary = f->chbMpxFrameBinary->isChecked();
            noDsc = f->chbMpxFrameNoDSC->isChecked();
            // Done for every case, even with the boxes hidden, to show that hidden boxes do not
            // reach the stored flags.
            f->chbMpxFrameBinary->setChecked(false);
            f->chbMpxFrameSparse->setChecked(true);
        });
        ASSERT_TRUE(DlgAcqStg(nullptr, &ctrl).showDialog()) << c.name;
        EXPECT_EQ(shown, c.boxesShown) << c.name;
        if (c.boxesShown) {
            EXPECT_TRUE(binary);
            EXPECT_TRUE(noDsc);
        }
        EXPECT_EQ(ctrl.acqParams().outputFlags, c.stored) << c.name;
    }
}

TEST(DlgAcqStg, TestPulseRowsOfTheFamilies)
{
    ModalScript script;
    struct Case {
        zv::IDevMpx* dev;
        // Object names of the editors that the family's test-pulse group must contain; other
        // editors there are not reported.
        std::vector<const char*> editors;
        bool calibration;
    };
    const Case cases[] = {
        {simDevice(), {"sbTpCount", "sbTpPeriod", "sbTpCharge1", "sbTpCharge2", "chbTpManual"}, false},
        {timepix3Device(),
         {"sbTpCount", "sbTpPeriod", "sbTpPhase", "sbTpCharge", "chbTpManual", "chbTpExternal", "chbTpDigital"},
         true},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.dev, nullptr);
        TestCtrl ctrl(core(), c.dev, nullptr, nullptr);
        std::vector<bool> found;
        bool calibrationShown = false;
        answerDialog(script, true, [&](DlgAcqStg* d) {
            for (const char* name : c.editors)
                found.push_back(d->form()->gbTP->findChild<QWidget*>(name) != nullptr);
            calibrationShown = !d->form()->chbCalibrateData->isHidden();
            // Runs only where the family has a phase box, and stays within its limit when that is
            // below 3.
            if (auto* phase = d->findChild<QSpinBox*>("sbTpPhase"))
                phase->setValue(std::min(3, phase->maximum()));
        });
        ASSERT_TRUE(DlgAcqStg(nullptr, &ctrl).showDialog()) << c.dev->deviceType();
        // Also fails if the step never ran, since found would then be empty.
        EXPECT_EQ(found, std::vector<bool>(c.editors.size(), true)) << c.dev->deviceType();
        EXPECT_EQ(calibrationShown, c.calibration) << c.dev->deviceType();
    }
}

TEST(DlgAcqStg, DeviceOutsideTheFamiliesShowsNothing)
{
    TestCtrl ctrl(core(), fileDevice(), nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.repeatDigits = 12;
    ctrl.setAcqParams(p);
    DlgAcqStg dialog(nullptr, &ctrl);
    // No answer is queued, because showDialog has to return false at once without opening
    // anything.
    EXPECT_FALSE(dialog.showDialog());
    EXPECT_FALSE(dialog.isVisible());
    // Not even cut to 10, as OK does in the Timepix test: the records stay untouched.
    EXPECT_EQ(ctrl.acqParams().repeatDigits, 12u);
    // A dialog without a controller is refused in the same way.
    EXPECT_FALSE(DlgAcqStg(nullptr, nullptr).showDialog());
}
