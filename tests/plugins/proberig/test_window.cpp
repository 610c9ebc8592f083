// The device-test plug-in on a core started in the test program (the simulated hardware
// library's Timepix3, whose broken pixels are set through its controls, and a Timepix that
// gets no window): the form builder, the Timepix3 test window with its runs, output files and
// check files, and the plug-in's private interface. Offscreen; every wait is bounded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "eqhost.h"
#include "modalscript.h"
#include "proberig.h"
#include "proberigmgr.h"
#include "proberigtpx3form.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "tempdir.h"
#include "ui_proberigtpx3form.h"
#include "zv/ISettings.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;
using devhelmtest::ModalScript;
using PluginProberig::ProberigTpx3Form;
using nlohmann::json;

namespace {

// Whole style sheets, compared character by character, so a change of spacing or colour in the
// window's own strings has to be repeated here. The first pair belongs to the result containers
// (radius 15), the kStatus pair to the status label (radius 10).
const char* const kPassed = "QWidget { background-color : #CCFFCC; border-radius: 15px; padding: 5px; }";
const char* const kFailed = "QWidget { background-color : #FFCCCC; border-radius: 15px; padding: 5px; }";
const char* const kStatusPassed = "QWidget { background-color : #CCFFCC; border-radius: 10px; padding: 5px; }";
const char* const kStatusFailed = "QWidget { background-color : #FFCCCC; border-radius: 10px; padding: 5px; }";
// Item 2 of the devices the host declares.
constexpr uint32_t kTpx3Serial = simhw::DECLARED_FIRST_SERIAL + 2;

// The lookup runs once, at the first call, and its result is kept for the whole program; a null
// result would be kept as well, so callers check it.
simhw::ISimHwLib* simLibrary()
{
    static simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    return lib;
}

// Null when the library has no control interface, when it has no device with this serial number,
// or when the device is not a SimTpx3Dev. ProberigWindow::SetUp turns each of these into a test
// failure before the pointer is used.
simhw::SimTpx3Dev* tpx3Chips()
{
    simhw::ISimDev* sim = simLibrary() ? simLibrary()->device(kTpx3Serial) : nullptr;
    return sim ? dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice()) : nullptr;
}

// A builder whose hook records the value of the widget that ran it.
class Builder : public gengui::GenerativeGui
{
public:
    // Entries name their parent by object name, so these children stand for the places in a form
    // where generated widgets go. Neither gets a layout here; wgBare stays without one, which
    // NamesAndRemoval relies on. Both belong to the builder and are deleted with it.
    Builder()
    {
        auto* parent = new QWidget(this);
        parent->setObjectName("wgDigTestSetGen");
        auto* bare = new QWidget(this);
        bare->setObjectName("wgBare");
    }
    // sender() is set only while a signal is being delivered, so the kind and value of the widget
    // are read here and not later. A spin box T:k set to 3 is recorded as "T:k=3". A sender of
    // another kind, or a direct call without a sender, is recorded as "?", which makes the
    // comparisons of the list fail visibly.
    void updateParamOnSignal() override
    {
        QObject* source = sender();
        if (auto* spin = qobject_cast<QSpinBox*>(source))
            hooks.push_back(source->objectName().toStdString() + "=" + std::to_string(spin->value()));
        else if (auto* edit = qobject_cast<QLineEdit*>(source))
            hooks.push_back(source->objectName().toStdString() + "=" + edit->text().toStdString());
        else
            hooks.push_back("?");
    }
    template <class W>
    W* named(const char* name) const
    {
        return findChild<W*>(name);
    }
    // One element per call of the hook, in call order; the tests compare the whole list, so an
    // extra or repeated call counts as a failure too.
    std::vector<std::string> hooks;
};

struct ProberigBuilder : prbtest::InTempDir {
    // Looks for the level and message with their separators anywhere in logText(). The end is left
    // open, so a caller may give only the beginning of a long message, and an entry from an
    // earlier step of the test is found as well.
    bool logged(const std::string& level, const std::string& message) const
    {
        return logText().find("  -  " + level + "  -  " + message) != std::string::npos;
    }
};

// A window of the test program's own for the core's Timepix3, in a folder of its own.
struct ProberigWindow : prbtest::InTempDir {
    // The simulated chips outlive a single test, so the broken pixels are cleared before the
    // window exists. A failed ASSERT leaves only this function; googletest then skips the test
    // body but still calls TearDown, which is why TearDown has to cope with null chips.
    void SetUp() override
    {
        InTempDir::SetUp();
        ASSERT_NE(core(), nullptr);
        device = deviceOfType(ZV_DEVTYPE_TPX3);
        ASSERT_NE(device, nullptr);
        chips = tpx3Chips();
        ASSERT_NE(chips, nullptr);
        chips->brokenPixels.clear();
        window = std::make_unique<ProberigTpx3Form>(nullptr, core());
        window->init(device);
        ui = window->form();
        ASSERT_NE(ui, nullptr);
    }
    void TearDown() override
    {
        // The window goes first: its end waits for a running test thread, so nothing reads the
        // broken pixels or writes into the folder once the lines below change them.
        window.reset();
        if (chips)
            chips->brokenPixels.clear();
        InTempDir::TearDown();
    }
    // Start and the end of the run (bounded); false when it did not end.
    bool run()
    {
        // click() on a disabled button does nothing, and Start without tests starts nothing; in
        // both cases no run is under way and the result is true at once. True therefore means
        // "nothing is running now", and callers look at labels or the log to see what the run did.
        ui->btStart->click();
        return waitUntil([&] { return !window->intfIsRunning(); }, 20000);
    }
    template <class W>
    W* named(const std::string& name) const
    {
        return window->findChild<W*>(QString::fromStdString(name));
    }
    std::string text(const std::string& name) const
    {
        // A label that is not there gives a text naming it instead of a null access, so the
        // comparison fails with the name in its message. style() does the same for widgets.
        auto* label = named<QLabel>(name);
        return label ? label->text().toStdString() : "<no label " + name + ">";
    }
    std::string style(const std::string& name) const
    {
        // Searched as a plain QWidget, so that containers and the group box grpFrame are found as
        // well as labels.
        auto* widget = named<QWidget>(name);
        return widget ? widget->styleSheet().toStdString() : "<no widget " + name + ">";
    }
    bool logged(const std::string& level, const std::string& message) const
    {
        return logText().find("  -  " + level + "  -  " + message) != std::string::npos;
    }
    // A check file for the digital test with intervals of 2 around these results.
    void writeCheck(const std::string& name, int bad, int good)
    {
        // Bad 1 and good 65535 give a file that accepts up to 3 bad pixels and at least 65533 good
        // ones. It holds no frameBadPixels entry, so only the two counts are judged, not where the
        // bad pixels lie.
        writeText(name, R"({"DIGTEST": {"intervals": {"countBadPixels": 2, "countGoodPixels": 2}, "results": {
            "countBadPixels": )" + std::to_string(bad) + R"(, "countGoodPixels": )" + std::to_string(good) +
                            R"(}, "settings": {"maxCountBadPixels": 10}}})");
    }
    // Ticking the box comes first because it enables the group gbCheck, and a click on a disabled
    // button would be lost. The path needs no editingFinished signal here: Load takes the text
    // that the field holds at the click.
    void loadCheck(const std::string& file)
    {
        ui->chkCheckFile->setChecked(true);
        ui->leCheckFile->setText(QString::fromStdString(path(file)));
        ui->btCheckLoad->click();
    }

    // The device comes from the core and the chips from the simulated library; the fixture deletes
    // neither. Only the window is owned here, and ui is obtained from it, so ui must not be used
    // after window.reset().
    zv::IDev* device = nullptr;
    simhw::SimTpx3Dev* chips = nullptr;
    std::unique_ptr<ProberigTpx3Form> window;
    Ui_ProberigTpx3Form* ui = nullptr;
};

// The static_cast has no check at run time: it holds because the plug-in loaded under this name
// returns its own ProberigPlugin object as private interface. Null when the core, the plug-in or
// the interface is not there.
PluginProberig::ProberigPlugin* plugin()
{
    zv::IPlugin* loaded = core() ? core()->plugin("Device tests") : nullptr;
    zv::IObject* object = loaded ? loaded->privateInterface() : nullptr;
    return object ? static_cast<PluginProberig::ProberigPlugin*>(object) : nullptr;
}

// Found by class name, whoever created them. The plug-in tests expect exactly 0 or 1 window, which
// works because ProberigWindow destroys its own window in TearDown.
std::vector<QWidget*> testWindows() { return windowsOfClass("PluginProberig::ProberigTpx3Form"); }

} // namespace

// ---- the form builder ---------------------------------------------------------------------

TEST_F(ProberigBuilder, EntriesBecomeNamedWidgets)
{
    Builder builder;
    const json settings = json::parse(R"({"maxCountBadPixels": {"parent": "wgDigTestSetGen", "type": "QSpinBox",
        "label": "Max count of bad pixels", "min": 0, "max": 65536, "default": 10, "tip": "maximal count of bad pixels"}})");
    // The section and the entry's key form the object name "DIGTEST:maxCountBadPixels"; the
    // container and the caption carry the same name with "Container" and "Label" appended. The
    // rest of the program finds the widgets by these names only, so they are as binding as an
    // interface.
    builder.addWidgets(settings, "DIGTEST");
    auto* container = builder.named<QWidget>("DIGTEST:maxCountBadPixelsContainer");
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->parentWidget()->objectName(), "wgDigTestSetGen");
    auto* caption = builder.named<QLabel>("DIGTEST:maxCountBadPixelsLabel");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "Max count of bad pixels:");
    auto* spin = builder.named<QSpinBox>("DIGTEST:maxCountBadPixels");
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->parentWidget(), container);
    EXPECT_EQ(spin->minimum(), 0);
    EXPECT_EQ(spin->maximum(), 65536);
    EXPECT_EQ(spin->value(), 10);
    EXPECT_EQ(spin->toolTip(), "maximal count of bad pixels");
    // Caption first, then the widget.
    ASSERT_EQ(container->layout()->count(), 2);
    EXPECT_EQ(container->layout()->itemAt(0)->widget(), caption);
    EXPECT_EQ(container->layout()->itemAt(1)->widget(), spin);
    // Setting range and default of a new spin box must reach the hook exactly once, with the final
    // value; this is how a default gets to the test without any user input.
    EXPECT_EQ(builder.hooks, (std::vector<std::string>{"DIGTEST:maxCountBadPixels=10"}));
}

TEST_F(ProberigBuilder, EntryVariants)
{
    // Each case carries a single check, so an entry with two things to verify is listed twice.
    struct Case {
        const char* entry;
        const char* widget;   // object name of the widget, "" when none is left
        bool caption;         // a caption label is left
        std::string check;    // "min=2", "value=1", "tip=", "text=..." or ""
        std::vector<std::string> hooks;
    };
    // Numbers are converted, not refused: a minimum of 2.9 is cut to 2, and a default of true
    // counts as 1. With both in one entry the 1 lies below the minimum and the spin box raises it
    // to 2, so the hook reports 2; without a minimum it stays 1. A label ignores its tip and runs
    // no hook.
    const std::vector<Case> cases = {
        {R"({"parent": "wgDigTestSetGen", "type": "QSpinBox", "default": 3})", "T:k", false, "value=3", {"T:k=3"}},
        {R"({"parent": "wgDigTestSetGen", "type": "QSpinBox", "min": 2.9, "default": true})", "T:k", false, "min=2",
         {"T:k=2"}},
        {R"({"parent": "wgDigTestSetGen", "type": "QSpinBox", "min": 2.9, "default": true})", "T:k", false, "value=2",
         {"T:k=2"}},
        {R"({"parent": "wgDigTestSetGen", "type": "QSpinBox", "default": true})", "T:k", false, "value=1", {"T:k=1"}},
        {R"({"parent": "wgDigTestSetGen", "type": "QLabel", "label": "Bad", "default": "-", "tip": "no tip"})", "T:k", true,
         "tip=", {}},
        {R"({"parent": "wgDigTestSetGen", "type": "QLineEdit", "default": "abc", "tip": "t"})", "T:k", false, "text=abc",
         {"T:k=abc"}},
        {R"({"parent": "wgDigTestSetGen", "type": "QCheckBox", "label": "x"})", "", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Builder builder;
        // The builder is new for every case, because all cases use the same name T:k and would
        // otherwise find each other's widgets and hook records.
        builder.createWidget("k", json::parse(c.entry), "T");
        QWidget* widget = builder.named<QWidget>(c.widget);
        // The unknown type is the one case that leaves nothing behind. children() lists layouts as
        // well as widgets, so a size of 0 also shows that the parent was left without a layout,
        // and that the container is gone at once and not at a later turn of the event loop.
        if (std::string(c.widget).empty()) {
            EXPECT_EQ(builder.named<QWidget>("T:kContainer"), nullptr);
            EXPECT_EQ(builder.named<QWidget>("wgDigTestSetGen")->children().size(), 0);
            continue;
        }
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(builder.named<QLabel>("T:kLabel") != nullptr, c.caption);
        EXPECT_EQ(builder.hooks, c.hooks);
        if (c.check == "min=2") {
            EXPECT_EQ(qobject_cast<QSpinBox*>(widget)->minimum(), 2);
        }
        if (c.check.rfind("value=", 0) == 0) {
            // substr(6) drops the six characters of "value=", so "value=3" is compared as 3.
            EXPECT_EQ(qobject_cast<QSpinBox*>(widget)->value(), std::stoi(c.check.substr(6)));
        }
        if (c.check == "tip=") {
            EXPECT_EQ(widget->toolTip(), "");
            // Labels only display: changing the text must not run the hook, as there is nothing
            // for the user to edit.
            qobject_cast<QLabel*>(widget)->setText("changed");
            EXPECT_TRUE(builder.hooks.empty());
        }
        if (c.check == "text=abc") {
            EXPECT_EQ(qobject_cast<QLineEdit*>(widget)->text(), "abc");
        }
    }
    EXPECT_TRUE(logged("WARNING", "createWidget - unknown type QCheckBox"));
}

TEST_F(ProberigBuilder, FailuresStopTheSectionAndLeaveNoOrphans)
{
    Builder builder;
    // A widget without a parent counts as top-level, so a container that lost its way before being
    // put into a parent would raise this number, although findChild on the builder could not see
    // it.
    const size_t topLevel = QApplication::topLevelWidgets().size();
    // An array instead of an object: the index serves as key, giving T:0 to T:4. The unknown type
    // at index 1 is only skipped with a warning, while the 5 at index 3 is no object and throws.
    // Entries 0 and 2 therefore remain, and entry 4 is not reached.
    const json section = json::parse(R"([
        {"parent": "wgDigTestSetGen", "type": "QLabel", "default": "a"},
        {"parent": "wgDigTestSetGen", "type": "QCheckBox"},
        {"parent": "wgDigTestSetGen", "type": "QLabel", "default": "c"},
        5,
        {"parent": "wgDigTestSetGen", "type": "QLabel", "default": "e"}])");
    EXPECT_EQ(prbtest::thrownText([&] { builder.addWidgets(section, "T"); }), "widget data is not json object");
    EXPECT_NE(builder.named<QLabel>("T:0"), nullptr);
    EXPECT_EQ(builder.named<QWidget>("T:1Container"), nullptr);
    EXPECT_NE(builder.named<QLabel>("T:2"), nullptr);
    EXPECT_EQ(builder.named<QLabel>("T:4"), nullptr);
    EXPECT_TRUE(logged("ERROR", "throwAndLogRunTime  -  widget data is not json object"));

    // Two of the messages are the JSON library's own: its exceptions come out of createWidget
    // unchanged, so callers have to expect them besides the builder's runtime errors.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"({"parent": "wgDigTestSetGen"})", "JSON data must contain a 'type' key"},
        {R"({"parent": "nowhere", "type": "QLabel", "label": "x"})", "child or parent are nullptr"},
        {R"({"type": "QLabel"})", "[json.exception.out_of_range.403] key 'parent' not found"},
        {R"({"parent": "wgDigTestSetGen", "type": "QSpinBox", "min": "low"})",
         "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const auto& [entry, message] : failures)
        EXPECT_EQ(prbtest::thrownText([&] { builder.createWidget("x", json::parse(entry), "T"); }), message) << entry;
    // No container of a failed entry is left, with a parent or without one.
    EXPECT_EQ(builder.named<QWidget>("T:xContainer"), nullptr);
    EXPECT_EQ(builder.named<QWidget>("T:x"), nullptr);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), topLevel);
    // Null builds nothing; a lone value is one entry without a key.
    builder.addWidgets(nullptr, "T");
    EXPECT_EQ(prbtest::thrownText([&] { builder.addWidgets(json(7), "T"); }), "widget data is not json object");

    EXPECT_EQ(prbtest::thrownText([&] { builder.connectWidget(nullptr); }), "widget is nullptr");
    // Created only after the count of top-level widgets was compared, since a label without a
    // parent would itself raise that count by one.
    QLabel label;
    EXPECT_EQ(prbtest::thrownText([&] { builder.connectWidget(&label); }), "unknown type of widget");
    EXPECT_EQ(prbtest::thrownText([&] { gengui::GenerativeGui::addWidget(nullptr, &label); }), "child or parent are nullptr");
    EXPECT_EQ(prbtest::thrownText([&] { gengui::GenerativeGui::removeWidget(nullptr); }), "widget is nullptr");
    EXPECT_EQ(prbtest::thrownText([&] { builder.createLabel("k", json::object(), nullptr, "T"); }), "container in nullptr");
}

TEST_F(ProberigBuilder, NamesAndRemoval)
{
    using G = gengui::GenerativeGui;
    // The name is split at the colon. "a:" still gives two parts, the second one empty, whereas
    // "x" gives a single part; the window uses this difference to refuse widgets whose name holds
    // no test key.
    const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
        {"DIGTEST:x", {"DIGTEST", "x"}}, {"x", {"x"}}, {"a:", {"a", ""}}, {"DIGTEST:maxCountBadPixels", {"DIGTEST", "maxCountBadPixels"}}};
    for (const auto& [name, parts] : names)
        EXPECT_EQ(G::parseParamWidgetName(name), parts) << name;
    // An empty section adds no colon, so the plain key remains as name.
    EXPECT_EQ(G::createParamWidgetName("k", ""), "k");
    EXPECT_EQ(G::createParamContainerName("k", ""), "kContainer");
    EXPECT_EQ(G::createParamLabelName("k", "T"), "T:kLabel");

    Builder builder;
    auto* bare = builder.named<QWidget>("wgBare");
    // A QPointer turns null as soon as its object is destroyed, which lets the test see a deletion
    // without touching freed memory. This label lies in a parent without a layout, and
    // removeWidget leaves it alone; the label stays with its parent.
    QPointer<QLabel> kept = new QLabel(bare);
    G::removeWidget(kept);
    EXPECT_FALSE(kept.isNull());
    builder.createWidget("k", json::parse(R"({"parent": "wgDigTestSetGen", "type": "QLabel"})"), "T");
    QPointer<QWidget> container = builder.named<QWidget>("T:kContainer");
    ASSERT_FALSE(container.isNull());
    // The generated container sits in its parent's layout, and here removal also deletes. The
    // pointer is null directly after the call, with no event loop in between, so callers must not
    // use the container or its children afterwards.
    G::removeWidget(container);
    EXPECT_TRUE(container.isNull());
}

// ---- the Timepix3 window ------------------------------------------------------------------

TEST_F(ProberigWindow, SetUpBuildsTheFormFromTheDescription)
{
    EXPECT_EQ(window->windowTitle().toStdString(), "Device tests (" + device->fullName() + ")");
    EXPECT_EQ(window->objectName(), "ProberigTpx3Form");
    // In the window's built-in description the limit is a label, not a spin box, so text() can
    // read it; the builder tests above use a spin box under the same name.
    EXPECT_EQ(text("DIGTEST:maxCountBadPixels"), "10");
    EXPECT_EQ(text("DIGTEST:maxCountBadPixelsLabel"), "Max count of bad pixels:");
    EXPECT_EQ(named<QWidget>("DIGTEST:maxCountBadPixelsContainer")->parentWidget(), ui->wgDigTestSetGen);
    QLayout* results = ui->wgDigTestResGen->layout();
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->count(), 2);
    EXPECT_EQ(results->itemAt(0)->widget()->objectName(), "DIGTEST:countBadPixelsContainer");
    EXPECT_EQ(results->itemAt(1)->widget()->objectName(), "DIGTEST:countGoodPixelsContainer");
    EXPECT_EQ(text("DIGTEST:countBadPixels"), "-");
    EXPECT_EQ(text("DIGTEST:countGoodPixelsLabel"), "Good pixels:");
    EXPECT_EQ(ui->chkDigTest->text(), "Digital test");
    EXPECT_TRUE(ui->chkDigTest->isChecked());
    EXPECT_FALSE(ui->chkEqVar->isEnabled());
    EXPECT_EQ(ui->tabWidget->tabText(0), "Digital test");
    EXPECT_TRUE(ui->btStart->isEnabled());
    EXPECT_FALSE(ui->btAbort->isEnabled());
    EXPECT_FALSE(ui->gbCheck->isEnabled());
    EXPECT_FALSE(ui->gbOut->isEnabled());
    EXPECT_EQ(ui->lbDigTestStatus->text(), "?");
    // The status bar's labels: the run's message (empty), then the time.
    QLabel* time = nullptr;
    // The time label has no name known here, so the first label of the status bar other than
    // lbMessage is taken. A further label placed ahead of it would be picked up instead.
    for (QLabel* label : ui->statusBar->findChildren<QLabel*>())
        if (label->objectName() != "lbMessage" && !time)
            time = label;
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(named<QLabel>("lbMessage")->text(), "");
    EXPECT_EQ(time->text(), "Time: -");
    EXPECT_EQ(window->manager()->getTestKeys(), (std::vector<std::string>{"DIGTEST"}));
    // The window's setting reached the test.
    EXPECT_EQ(window->manager()->getTest("DIGTEST")->getParams()->getValue<int>("maxCountBadPixels"), 0);
    ui->chkCheckFile->setChecked(true);
    EXPECT_TRUE(ui->gbCheck->isEnabled());
    ui->chkOutFile->setChecked(true);
    EXPECT_TRUE(ui->gbOut->isEnabled());

    // Another kind of device is refused before anything is built.
    ProberigTpx3Form other(nullptr, core());
    // The message gives the type of the refused device, 1, and the type wanted, 3. form() stays
    // null afterwards, so the type is checked before the form is created.
    EXPECT_EQ(prbtest::thrownText([&] { other.init(deviceOfType(ZV_DEVTYPE_MPX2)); }), "device is not TPX3:1 (should be 3)");
    EXPECT_EQ(other.form(), nullptr);
}

TEST_F(ProberigWindow, RunShowsResultsAndFrameAndSavesThem)
{
    // Two broken pixels of 256 x 256 leave 65536 - 2 = 65534 good ones.
    chips->brokenPixels = {3, 400};
    ui->chkOutFile->setChecked(true);
    ui->leOutFile->setText(QString::fromStdString(path("out.json")));
    // setText() does not emit editingFinished, which a user's Enter or change of focus would;
    // without this line the window would not take over the path.
    emit ui->leOutFile->editingFinished();
    EXPECT_EQ(window->resultsPath(), path("out.json"));
    ui->btStart->click();
    // No events are processed between the click and these checks, so the running state and the
    // buttons have to change within the click itself. A second Start is thus blocked from the
    // first moment.
    EXPECT_TRUE(window->intfIsRunning());
    EXPECT_FALSE(ui->btStart->isEnabled());
    EXPECT_TRUE(ui->btAbort->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !window->intfIsRunning(); }, 20000));
    EXPECT_TRUE(ui->btStart->isEnabled());
    EXPECT_FALSE(ui->btAbort->isEnabled());
    EXPECT_EQ(text("DIGTEST:countGoodPixels"), "65534");
    EXPECT_EQ(text("DIGTEST:countBadPixels"), "2");
    EXPECT_TRUE(ui->mpxFrame->mHasData);
    // The frame marks a bad pixel with 1 and a good one with 0, so a maximum of 1 shows that the
    // bad pixels arrived in the display.
    EXPECT_EQ(ui->mpxFrame->mDataMax, 1.0);
    // The run used the limit the window shows.
    auto* test = window->manager()->getTest("DIGTEST");
    EXPECT_EQ(test->getParams()->getValue<int>("maxCountBadPixels"), 10);

    const std::string saved = readText(path("out.json"));
    // Compared as text because parsing would hide the layout: four spaces per level and keys in
    // alphabetical order. The interval saved for a count is 0, so a saved run used as check file
    // accepts only the very same number.
    EXPECT_EQ(saved.rfind("{\n    \"DIGTEST\": {\n        \"intervals\": {\n            \"countBadPixels\": 0,", 0), 0u);
    const json document = json::parse(saved);
    EXPECT_EQ(document["DIGTEST"]["results"]["countBadPixels"], 2);
    EXPECT_EQ(document["DIGTEST"]["results"]["frameBadPixels"].size(), 65536u);
    EXPECT_EQ(document["DIGTEST"]["settings"]["maxCountBadPixels"], 10);
    // The file ends with the closing brace, without a line break after it.
    EXPECT_EQ(saved.back(), '}');
}

TEST_F(ProberigWindow, CancelledOutputDialogEmptiesThePath)
{
    ui->chkOutFile->setChecked(true);
    ui->leOutFile->setText(QString::fromStdString(path("out.json")));
    emit ui->leOutFile->editingFinished();
    {
        // A modal dialog keeps click() from returning until it is closed, so the step that cancels
        // it has to be queued beforehand.
        ModalScript script;
        script.then(devhelmtest::cancelDialog());
        ui->btOutFile->click();
    }
    EXPECT_EQ(ui->leOutFile->text(), "");
    EXPECT_EQ(window->resultsPath(), "");
    // The output box is still ticked here; the empty path alone keeps the run from writing a file.
    ASSERT_TRUE(run());
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(ProberigWindow, StartWithoutTestsDoesNothing)
{
    // Unticking takes the test out of the manager and does not just hide its tab, so Start finds
    // an empty list.
    ui->chkDigTest->setChecked(false);
    EXPECT_TRUE(window->manager()->getTestKeys().empty());
    EXPECT_FALSE(ui->tabDigTest->isEnabled());
    ui->btStart->click();
    EXPECT_FALSE(window->intfIsRunning());
    EXPECT_TRUE(ui->btStart->isEnabled());
    EXPECT_FALSE(ui->btAbort->isEnabled());
    // Checked again: a new test with the window's setting.
    ui->chkDigTest->setChecked(true);
    EXPECT_TRUE(ui->tabDigTest->isEnabled());
    ASSERT_TRUE(run());
    EXPECT_EQ(text("DIGTEST:countGoodPixels"), "65536");
    EXPECT_EQ(window->manager()->getTest("DIGTEST")->getParams()->getValue<int>("maxCountBadPixels"), 10);
}

TEST_F(ProberigWindow, CheckFileMarksResults)
{
    // With no broken pixels the run gives 0 bad and 65536 good, each 1 away from the expected
    // value and thus within the interval of 2.
    writeCheck("check.json", 1, 65535);
    loadCheck("check.json");
    EXPECT_TRUE(ui->btCheckLoad->isEnabled());
    EXPECT_EQ(text("DIGTEST:countBadPixelsInterval"), "1 \u00b1 2");
    EXPECT_EQ(text("DIGTEST:countGoodPixelsInterval"), "65535 \u00b1 2");
    EXPECT_EQ(named<QLabel>("DIGTEST:countBadPixelsInterval")->parentWidget()->objectName(),
              "DIGTEST:countBadPixelsContainer");
    // Loaded again: updated, not added.
    writeCheck("check.json", 3, 65533);
    ui->btCheckLoad->click();
    EXPECT_EQ(text("DIGTEST:countBadPixelsInterval"), "3 \u00b1 2");
    EXPECT_EQ(window->findChildren<QLabel*>("DIGTEST:countBadPixelsInterval").size(), 1);
    // Back to 1 ± 2 before the run: the file just loaded accepts 1 to 5 bad pixels, and the 0 of
    // this run would fail it.
    writeCheck("check.json", 1, 65535);
    ui->btCheckLoad->click();

    ASSERT_TRUE(run());
    EXPECT_EQ(style("DIGTEST:countBadPixelsContainer"), kPassed);
    EXPECT_EQ(style("DIGTEST:countGoodPixelsContainer"), kPassed);
    EXPECT_EQ(ui->lbDigTestStatus->text(), "ok");
    EXPECT_EQ(ui->lbDigTestStatus->styleSheet(), kStatusPassed);

    // Four bad pixels are 3 away from the expected 1, and 65532 good ones are 3 away from 65535;
    // both exceed the interval of 2.
    chips->brokenPixels = {1, 2, 3, 4};
    ASSERT_TRUE(run());
    EXPECT_EQ(style("DIGTEST:countBadPixelsContainer"), kFailed);
    EXPECT_EQ(style("DIGTEST:countGoodPixelsContainer"), kFailed);
    EXPECT_EQ(ui->lbDigTestStatus->text(), "fail");
    EXPECT_EQ(ui->lbDigTestStatus->styleSheet(), kStatusFailed);

    // Unchecking the file switches checking off: the next run clears the marks.
    ui->chkCheckFile->setChecked(false);
    EXPECT_FALSE(ui->gbCheck->isEnabled());
    // The marks and interval labels are judged only after this run, because unticking the box
    // leaves them to the next run to clear.
    ASSERT_TRUE(run());
    EXPECT_EQ(style("DIGTEST:countBadPixelsContainer"), "");
    EXPECT_EQ(named<QLabel>("DIGTEST:countBadPixelsInterval"), nullptr);
    EXPECT_EQ(ui->lbDigTestStatus->text(), "?");
    EXPECT_EQ(ui->lbDigTestStatus->styleSheet(), "");
    // Checking the box again does not switch checking on; only Load does.
    ui->chkCheckFile->setChecked(true);
    ASSERT_TRUE(run());
    EXPECT_EQ(ui->lbDigTestStatus->text(), "?");
}

TEST_F(ProberigWindow, BadCheckFilesAreLoggedAndLeaveTheWindowUsable)
{
    struct Case {
        std::string text;
        std::string logged; // after "failed to load check results "
    };
    // The cases go from a wrong test key over a broken document and wrong nesting to values of the
    // wrong type. Parser errors are given only by their beginning, since the rest of the text
    // depends on the position in the file. An array has no named keys, yet it ends as an unknown
    // key, not as an empty one.
    const std::vector<Case> cases = {
        {R"({"OTHER": {"intervals": {}, "results": {}, "settings": {}}})", "ProberigTpx3Form::enableTest - unknown test key"},
        {R"({"": {}})", "ProberigTpx3Form::enableTest - empty test key"},
        {"not json", "[json.exception.parse_error.101]"},
        {R"({"DIGTEST": {"intervals": {}, "results": {}, "settings": 5}})", "Nesting level 'settings' is not an object."},
        {R"({"DIGTEST": {"results": {}, "settings": {}}})", "Nesting level 'intervals' does not exist."},
        {R"({"DIGTEST": 5})", "Nesting level 'intervals' does not exist."},
        {R"({"DIGTEST": {"intervals": {"countBadPixels": [1]}, "results": {"countBadPixels": 1}, "settings": {}}})",
         "Unsupported parameter type or invalid cast for parameter: countBadPixels"},
        {R"({"DIGTEST": {"intervals": {"other": 1}, "results": {}, "settings": {}}})", "Parameter other not found."},
        {R"([1])", "ProberigTpx3Form::enableTest - unknown test key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeText("check.json", c.text);
        loadCheck("check.json");
        EXPECT_TRUE(logged("ERROR", "failed to load check results " + c.logged)) << logText();
        // Load must be usable again after every failure, or the user could not try another file.
        EXPECT_TRUE(ui->btCheckLoad->isEnabled());
    }
    // A file that cannot be opened.
    ui->leCheckFile->setText(QString::fromStdString(path("missing.json")));
    ui->btCheckLoad->click();
    EXPECT_TRUE(logged("ERROR", "can not open check results: " + path("missing.json")));
    // An empty path asks for one.
    ui->leCheckFile->setText("");
    QString title, message;
    {
        ModalScript script;
        // The warning is modal, so the step that reads and closes it is queued before the click.
        // The same condition is both shown and logged, with different texts.
        script.then(devhelmtest::readMessage(&title, &message));
        ui->btCheckLoad->click();
    }
    EXPECT_EQ(title, "Warning");
    EXPECT_EQ(message, "Missing path for check file.");
    EXPECT_TRUE(logged("ERROR", "file path is empty, nothing to load"));

    // An output file that cannot be written is logged; the window goes on.
    ui->chkOutFile->setChecked(true);
    // The folder "no" does not exist, so opening the file fails with ENOENT. The path is set
    // directly here and needs no signal from the line edit.
    window->setResultsFilePath(path("no/out.json"));
    ASSERT_TRUE(run());
    EXPECT_TRUE(logged("ERROR", "showing or saving the results of DIGTEST failed: Cannot save file: " + path("no/out.json") +
                                    ": " + std::strerror(ENOENT)));
    EXPECT_TRUE(ui->btStart->isEnabled());
    // The results are shown even though saving them failed, so a bad path does not cost the user
    // the measurement.
    EXPECT_EQ(text("DIGTEST:countGoodPixels"), "65536");
}

TEST_F(ProberigWindow, OutputFileOutcomeIsShownInTheWindow)
{
    auto* message = named<QLabel>("lbMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), "");
    ui->chkOutFile->setChecked(true);
    window->setResultsFilePath(path("out.json"));
    ASSERT_TRUE(run());
    EXPECT_EQ(message->text().toStdString(), "Results saved to " + path("out.json"));
    EXPECT_EQ(message->styleSheet(), "color: white;");

    // A file that cannot be written: the window says so, not only the test log.
    window->setResultsFilePath(path("no/out.json"));
    ASSERT_TRUE(run());
    EXPECT_EQ(message->text().toStdString(),
              "Results not saved to " + path("no/out.json") + ": Cannot save file: " + path("no/out.json") +
                  ": " + std::strerror(ENOENT));
    EXPECT_EQ(message->styleSheet(), "color: rgb(255, 60, 0);");
    EXPECT_EQ(text("DIGTEST:countGoodPixels"), "65536");
    // The next run starts without the old message; without an output file nothing is said.
    ui->chkOutFile->setChecked(false);
    ASSERT_TRUE(run());
    EXPECT_EQ(message->text(), "");
}

TEST_F(ProberigWindow, FrameOfBadPixelsIsUpdatedAndMarkedByTheCheck)
{
    // A saved run is the reference: its results hold the frame of bad pixels value by value.
    chips->brokenPixels = {3, 400};
    ui->chkOutFile->setChecked(true);
    window->setResultsFilePath(path("reference.json"));
    ASSERT_TRUE(run());
    EXPECT_FALSE(logged("WARNING", "widget with object name DIGTEST:frameBadPixels was not found to be updated"))
        << logText();
    // Saving is switched off before the further runs, which would otherwise overwrite the
    // reference with their own results.
    ui->chkOutFile->setChecked(false);
    loadCheck("reference.json");

    // The saved intervals are 0, so this passes only because the same pixels, 3 and 400, are
    // broken again.
    ASSERT_TRUE(run());
    EXPECT_EQ(style("DIGTEST:countBadPixelsContainer"), kPassed);
    // The selector names grpFrame, so the colour stays on the group box and does not spread to the
    // widgets inside it, unlike the plain QWidget rule of the containers.
    EXPECT_EQ(style("grpFrame"), "QGroupBox#grpFrame { background-color : #CCFFCC; border-radius: 15px; margin-top: 1.4em; } "
                                  "QGroupBox#grpFrame::title { subcontrol-origin: margin; left: 8px; }");
    EXPECT_EQ(ui->lbDigTestStatus->text(), "ok");

    // As many bad pixels, elsewhere: the counts pass, the frame does not, and shows it.
    chips->brokenPixels = {5, 600};
    ASSERT_TRUE(run());
    EXPECT_EQ(style("DIGTEST:countBadPixelsContainer"), kPassed);
    EXPECT_EQ(style("DIGTEST:countGoodPixelsContainer"), kPassed);
    EXPECT_EQ(style("grpFrame"), "QGroupBox#grpFrame { background-color : #FFCCCC; border-radius: 15px; margin-top: 1.4em; } "
                                  "QGroupBox#grpFrame::title { subcontrol-origin: margin; left: 8px; }");
    EXPECT_EQ(ui->lbDigTestStatus->text(), "fail");
    EXPECT_TRUE(ui->mpxFrame->mHasData);
    EXPECT_EQ(ui->mpxFrame->mDataMax, 1.0);

    // Checking off: the mark goes with the others.
    ui->chkCheckFile->setChecked(false);
    ASSERT_TRUE(run());
    EXPECT_EQ(style("grpFrame"), "");
    EXPECT_EQ(ui->lbDigTestStatus->text(), "?");
    EXPECT_FALSE(logged("WARNING", "widget with object name DIGTEST:frameBadPixels")) << logText();
}

TEST_F(ProberigWindow, FailingDeviceEndsTheRunAndTheWindowGoesOn)
{
    ASSERT_TRUE(run());
    EXPECT_EQ(text("DIGTEST:countGoodPixels"), "65536");
    // The simulated failure stays in force until the list is cleared. That happens only after
    // run() has returned, when the test thread no longer calls the device, and before the last
    // run, which has to succeed again.
    chips->fail("readPixelCfg", -1008, "no answer");
    ASSERT_TRUE(run());
    chips->failing.clear();
    // The run's failure reaches the log instead of ending the program on the test thread.
    EXPECT_TRUE(logged("ERROR", "test run failed: DigTestTpx3::start - digital test failed ("));
    EXPECT_TRUE(logged("ERROR", "can not get results (nullptr) of test: DIGTEST"));
    EXPECT_TRUE(ui->btStart->isEnabled());
    EXPECT_FALSE(ui->btAbort->isEnabled());
    ASSERT_TRUE(run());
    EXPECT_EQ(text("DIGTEST:countGoodPixels"), "65536");
}

// A test that shows the settings list the window's widgets fill.
class SettingsProbe : public AProberig
{
public:
    SettingsProbe() : AProberig(nullptr) {}
    void readParams() override {}
    void abort() override {}
    void createResults() override {}
    void createParams() override {}
    void createCheckIntervals() override {}
    std::string defaultKey() override { return "PROBE"; }
    dt::ParamMgr* list() const { return settings.get(); }
};

TEST_F(ProberigWindow, EditableSettingsReachTheTestAndShownValuesFollowThem)
{
    auto* probe = new SettingsProbe;
    // An empty key files the test under its defaultKey(), PROBE. The section given to addWidgets
    // has to be the same word, since the window finds the test by the part of the widget name
    // before the colon.
    window->manager()->add(probe, "");
    // The built-in description holds only labels; editable entries report their changes.
    window->addWidgets(json::parse(R"({"limit": {"parent": "wgDigTestSetGen", "type": "QSpinBox", "max": 100},
        "name": {"parent": "wgDigTestSetGen", "type": "QLineEdit", "default": "first"}})"), "PROBE");
    ASSERT_NE(probe->list(), nullptr);
    // Nothing has been typed yet: the default alone passed through the hook into the test's list,
    // creating the entry "name" there.
    EXPECT_EQ(probe->list()->getValue<std::string>("name"), "first");
    auto* spinBox = named<QSpinBox>("PROBE:limit");
    ASSERT_NE(spinBox, nullptr);
    // The change emits valueChanged, which runs the window's hook before setValue() returns; no
    // event loop is needed before the list is read.
    spinBox->setValue(7);
    EXPECT_EQ(probe->list()->getValue<int>("limit"), 7);

    // Shown values pass on to the test as well; a text that is no number puts 0 into a spin box.
    dt::ParamMgr shown;
    shown.create<std::string>("limit", "abc", "");
    shown.create<std::string>("name", "second", "");
    shown.create<std::string>("missing", "x", "");
    // The spin box stands at 7, so setting it to 0 is a real change and emits the signal that
    // carries the 0 on to the test. The entry "missing" has no widget and yields a warning only,
    // without disturbing the other two.
    window->updateGuiWithParams(&shown, "PROBE");
    EXPECT_EQ(spinBox->value(), 0);
    EXPECT_EQ(probe->list()->getValue<int>("limit"), 0);
    EXPECT_EQ(named<QLineEdit>("PROBE:name")->text(), "second");
    EXPECT_EQ(probe->list()->getValue<std::string>("name"), "second");
    EXPECT_TRUE(logged("WARNING", "widget with object name PROBE:missing was not found to be updated"));
    EXPECT_EQ(prbtest::thrownText([&] { window->updateGuiWithParams(nullptr, "PROBE"); }), "params are nullptr");

    // A widget whose name carries no test key, or the key of no test, cannot reach a test.
    window->addWidgets(json::parse(R"({"bare": {"parent": "wgDigTestSetGen", "type": "QSpinBox"}})"), "");
    EXPECT_EQ(prbtest::thrownText([&] { named<QSpinBox>("bare")->setValue(3); }),
              "sender name does not include all needed keys - test and param key: bare");
    window->addWidgets(json::parse(R"({"x": {"parent": "wgDigTestSetGen", "type": "QSpinBox"}})"), "OTHER");
    EXPECT_EQ(prbtest::thrownText([&] { named<QSpinBox>("OTHER:x")->setValue(3); }), "test key OTHER is missing in the tests");
}

// A test that holds its run until it is released or aborted (bounded), counting its runs.
class HeldTest : public AProberig
{
public:
    // order is shared by all tests of a run and belongs to the caller; it has to outlive the
    // thread that runs start().
    HeldTest(std::string key, std::atomic<int>* order) : AProberig(nullptr), key(std::move(key)), order(order) {}
    void readParams() override {}
    void start() override
    {
        // start() runs on the test thread while the main thread watches, which is why the shared
        // members are atomic. position is written before running is cleared, so whoever sees the
        // end also finds the position. The limit of 10 seconds ends the loop even when no one
        // releases it.
        running = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        position = ++*order;
        running = false;
    }
    // Only sets the flag; start() sees it at its next look, about 2 ms later, and ends by itself
    // on its own thread.
    void abort() override { released = true; }
    void createResults() override {}
    void createParams() override {}
    void createCheckIntervals() override {}
    std::string defaultKey() override { return key; }

    std::string key;
    std::atomic<int>* order;
    std::atomic<bool> released{false};
    std::atomic<bool> running{false};
    std::atomic<int> position{0};
};

TEST_F(ProberigWindow, TestsRunOneAfterAnotherAndTheEndWaitsForThem)
{
    // Declared in the test body and used until window.reset() below has waited for the thread, so
    // no test counts in it after it is gone.
    std::atomic<int> order{0};
    auto* first = new HeldTest("AAA", &order);
    auto* second = new HeldTest("BBB", &order);
    window->manager()->add(first, "");
    window->manager()->add(second, "");
    ui->btStart->click();
    ASSERT_TRUE(waitUntil([&] { return first->running.load(); }));
    EXPECT_TRUE(window->intfIsRunning());
    // Time for a wrongly started second test to show itself; without it the next check could pass
    // merely because it came too early.
    spin(50);
    EXPECT_FALSE(second->running);
    first->released = true;
    // The next test starts once the first has ended, on the same thread.
    ASSERT_TRUE(waitUntil([&] { return second->running.load(); }));
    EXPECT_EQ(first->position, 1);
    EXPECT_TRUE(window->intfIsRunning());
    EXPECT_FALSE(ui->btStart->isEnabled());
    // The window's end asks the running test to stop and waits for its thread.
    window.reset();
    // The window has no display function for a key such as AAA; it logs this and goes on with the
    // next test.
    EXPECT_TRUE(logged("ERROR", "key AAA was not found in map of show result functions"));
}

// ---- the plug-in and its private interface ------------------------------------------------

// The device-test interface as a caller declares it that knows only the published slot order
// (identity, destructor pair, initialize, createViewAndAdd, privateInterface, then the
// operations), not the plug-in's header: its calls land wherever the plug-in's table has them.
// Outside an unnamed namespace, so that the compiler cannot conclude that no class derives
// from it and turn the calls into calls of the pure functions.
namespace published {

// A virtual call is made by position in the table, so the order of these declarations is the
// content of the class: adding, removing or moving one shifts every call after it. The parameters
// have to agree too, as nothing checks them. No object of this class is created, and none is
// deleted through it.
class PublishedDeviceTests
{
public:
    virtual uint32_t getObjectID() = 0;
    virtual const char* getObjectName() = 0;
    virtual ~PublishedDeviceTests() = default;
    virtual int initialize(zv::IZarvo* core) = 0;
    virtual void* createViewAndAdd(zv::IDev* device) = 0;
    virtual zv::IObject* privateInterface() = 0;
    virtual void showWindow(zv::IDev* device, bool show) = 0;
    virtual void start(zv::IDev* device) = 0;
    virtual void abort(zv::IDev* device) = 0;
    virtual bool isRunning(zv::IDev* device) = 0;
    virtual void setParameter(zv::IDev* device, const char* name, const char* value) = 0;
};

} // namespace published


TEST(ProberigPlugin, InterfaceShowsStartsAndAnswers)
{
    PluginProberig::ProberigPlugin* prb = plugin();
    ASSERT_NE(prb, nullptr);
    EXPECT_EQ(prb->getObjectID(), 123456789u);
    EXPECT_STREQ(prb->getObjectName(), "Device tests");
    zv::IPlugin* loaded = core()->plugin("Device tests");
    ASSERT_NE(loaded, nullptr);
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    zv::IDev* mpx2 = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(tpx3, nullptr);
    ASSERT_NE(mpx2, nullptr);
    EXPECT_NE(menuEntry(tpx3, "Device tests"), nullptr);
    EXPECT_EQ(menuEntry(mpx2, "Device tests"), nullptr);

    // Start before a window exists does nothing.
    prb->start(tpx3);
    // Gives anything the call might have queued a chance to run, so that the empty list below
    // means something.
    spin(100);
    EXPECT_TRUE(testWindows().empty());
    EXPECT_FALSE(prb->isRunning(tpx3));

    // Hidden when asked so, even with AutoStart on.
    zv::ISettings* store = core()->createPluginSettings("Device tests", tpx3, ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    zv::String storePath;
    store->getFilePathStr(&storePath);
    // Append mode creates the file if there is none and leaves existing content alone. It is
    // closed at once, before the store writes to the same path.
    std::ofstream(storePath.str(), std::ios::app).close();
    store->setBool("Settings", "AutoStart", true);
    // Saved and destroyed before the window is asked for, so that the plug-in finds AutoStart in
    // the file when it creates the window.
    store->save();
    store->destroy();
    prb->showWindow(tpx3, false);
    ASSERT_TRUE(waitUntil([] { return testWindows().size() == 1; }));
    QWidget* window = testWindows().front();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Device tests (" + tpx3->fullName() + ")");

    // The Timepix must get no window, and the second request for the Timepix3 must show the hidden
    // window and not make another: the count below stays at 1.
    prb->showWindow(mpx2, true);
    prb->showWindow(tpx3, true);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    EXPECT_EQ(testWindows().size(), 1u);

    auto* good = window->findChild<QLabel*>("DIGTEST:countGoodPixels");
    ASSERT_NE(good, nullptr);
    // Still "-", so no run has delivered results so far, in spite of AutoStart. The 65536 awaited
    // below can therefore only come from the start() that follows.
    EXPECT_EQ(good->text(), "-");
    prb->start(tpx3);
    ASSERT_TRUE(waitUntil([&] { return good->text() == "65536"; }, 20000));
    // Waited for separately, because the results may be on display slightly before the run counts
    // as ended.
    ASSERT_TRUE(waitUntil([&] { return !prb->isRunning(tpx3); }, 20000));
    // With no run in progress abort() has nothing to stop, and neither call may disturb the
    // results shown.
    prb->abort(tpx3);
    prb->setParameter(tpx3, "x", "y");
    spin(50);
    EXPECT_EQ(good->text(), "65536");
    EXPECT_FALSE(prb->isRunning(mpx2));
}

// The calls go through a class the object is not of, on purpose: the sanitizer's check of the
// dynamic type is left out here (it would report exactly what the test means to do).
__attribute__((no_sanitize("vptr"))) void callThroughThePublishedOrder()
{
    // The ASSERT macros return from the enclosing function, which must be void for that; the test
    // that calls this one has nothing left to do afterwards.
    zv::IPlugin* loaded = core() ? core()->plugin("Device tests") : nullptr;
    ASSERT_NE(loaded, nullptr);
    zv::IObject* object = loaded->privateInterface();
    ASSERT_NE(object, nullptr);
    // The cast keeps the address as it is. It works only as long as the IObject pointer handed out
    // also leads to the table that holds the operations; the last check of this function compares
    // the plug-in's own conversion with this address.
    auto* published = reinterpret_cast<published::PublishedDeviceTests*>(object);
    EXPECT_EQ(published->getObjectID(), 123456789u);
    EXPECT_STREQ(published->getObjectName(), "Device tests");
    EXPECT_EQ(published->privateInterface(), object);
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(tpx3, nullptr);
    // showWindow makes (or shows) the device's window, hidden and shown as asked.
    published->showWindow(tpx3, true);
    // Exactly one window is expected whether the plug-in made it in an earlier test of this
    // program or makes it now, so the test can also run alone.
    ASSERT_TRUE(waitUntil([] { return testWindows().size() == 1 && testWindows().front()->isVisible(); }));
    QWidget* window = testWindows().front();
    published->showWindow(tpx3, false);
    ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    published->showWindow(tpx3, true);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    // start runs the window's test, which the window shows; the window stays.
    auto* good = window->findChild<QLabel*>("DIGTEST:countGoodPixels");
    ASSERT_NE(good, nullptr);
    // An earlier run in the same program may have left 65536 here, and the wait below would then
    // end before the new run had delivered anything.
    good->setText("-");
    published->start(tpx3);
    ASSERT_TRUE(waitUntil([&] { return good->text() == "65536"; }, 20000));
    // Asked here, not in a lambda (which the sanitizer's exemption would not cover).
    bool running = true;
    // At most 2000 rounds of spin(10), about 20 seconds. running starts as true, so the plug-in is
    // asked at least once, and the loop ends at the first "no".
    for (int i = 0; i < 2000 && running; ++i) {
        running = published->isRunning(tpx3);
        if (running)
            spin(10);
    }
    ASSERT_FALSE(running);
    EXPECT_EQ(testWindows().size(), 1u);
    EXPECT_EQ(testWindows().front(), window);
    published->abort(tpx3);
    published->setParameter(tpx3, "x", "y");
    spin(50);
    EXPECT_EQ(testWindows().size(), 1u);
    // The plug-in's own view of the same object agrees.
    EXPECT_EQ(static_cast<zv::IObject*>(plugin()), object);
}

TEST(ProberigPlugin, ACallerBuiltToThePublishedSlotOrderReachesEachOperation) { callThroughThePublishedOrder(); }
