/*
 * Runs a Timepix3 device's tests from a window and shows, checks and saves their results. Start
 * copies the manager's test keys into pendingTests; startNext hands one test at a time to the
 * worker thread, whose finishing signal brings onFinishedTest back on the GUI thread to show and
 * save the results and start the next. The flag running spans such a whole round, while deviceGone
 * bars new starts for good. Results, settings and check marks find their widgets through object
 * names built from test key and parameter key, so both sides must build these names alike.
 */
#include "proberigtpx3form.h"
#include "startclickguard.h"

#include <QFile>
#include <QLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QSpinBox>

#include <exception>
#include <fstream>

#include "digtesttpx3.h"
#include "proberigmgr.h"
#include "qmyfiledialog.h"
#include "testdescription.h"
#include "testlog.h"
#include "testparams.h"
#include "ui_proberigtpx3form.h"
#include "qfancytoolwindow.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"

namespace PluginProberig {

namespace {

// Reads the text as UTF-8.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Has to equal the test's own defaultKey(): enableDigTest adds the test with an empty key, yet
// looks it up and removes it under this one.
const char* const kDigTest = "DIGTEST";
const char* const kPassedStyle = "QWidget { background-color : #CCFFCC; border-radius: 15px; padding: 5px; }";
const char* const kFailedStyle = "QWidget { background-color : #FFCCCC; border-radius: 15px; padding: 5px; }";
const char* const kStatusPassedStyle = "QWidget { background-color : #CCFFCC; border-radius: 10px; padding: 5px; }";
const char* const kStatusFailedStyle = "QWidget { background-color : #FFCCCC; border-radius: 10px; padding: 5px; }";
const char* const kIntervalStyle = "QLabel { font-style: italic; font-size: 8pt; }";
const char* const kMessageStyle = "color: white;";
const char* const kMessageErrorStyle = "color: rgb(255, 60, 0);";

// Results that the window shows in a view of its own rather than in a generated widget: the
// test's show-result function fills the view, and the view's group carries the check mark.
struct OwnView {
    const char* widgetName; // as createParamWidgetName names it
    const char* groupName;
};
// An entry's widget name must begin with the test key and a colon, because clearCheckResults picks
// a test's views by that prefix.
const OwnView kOwnViews[] = {{"DIGTEST:frameBadPixels", "grpFrame"}};

// Null means that the result is shown by a generated widget.
const OwnView* ownViewOf(const std::string& widgetName)
{
    for (const OwnView& view : kOwnViews)
        if (widgetName == view.widgetName)
            return &view;
    return nullptr;
}

// The group's own frame only: its children keep their looks.
QString groupMarkStyle(const char* groupName, bool passed)
{
    // The two-argument arg fills both places of %1 in one pass: for grpFrame and a passed check
    // the rule starts with "QGroupBox#grpFrame { background-color : #CCFFCC".
    return QStringLiteral("QGroupBox#%1 { background-color : %2; border-radius: 15px; margin-top: 1.4em; } "
                          "QGroupBox#%1::title { subcontrol-origin: margin; left: 8px; }")
        .arg(QString::fromLatin1(groupName), passed ? QStringLiteral("#CCFFCC") : QStringLiteral("#FFCCCC"));
}

} // namespace

ProberigTpx3Form::ProberigTpx3Form(QWidget* parent, zv::IZarvo* core) : ProberigDevForm(parent, core, nullptr, nullptr) {}

ProberigTpx3Form::~ProberigTpx3Form()
{
    if (!stopTests(30000) && thread) {
        // A test that does not end cannot be waited for any longer: its thread, the manager
        // and the tests are left to it rather than destroyed under it.
        logError("ProberigTpx3Form - test still running at close; its thread is left to end on its own");
        // The window deletes its child objects when it is destroyed, and Qt does not allow a
        // running QThread to be deleted. Without a parent the thread outlives the window and is
        // deleted after it has finished.
        thread->setParent(nullptr);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        // Turns the delete below into a no-op, which keeps the tests alive for the thread still
        // using them.
        mgr = nullptr;
    } else if (thread) {
        // Qt's wait orders the thread's end before this too, but only through its own locks,
        // which a thread checker does not see; the thread's own lock says it plainly.
        std::lock_guard<std::mutex> ended(thread->runLock);
    }
    // Destroys the tests too, which is why the thread must have ended or mgr must have been
    // cleared by now.
    delete mgr;
    delete ui;
}

// For the closing window, on the GUI thread. Returns false when the test outlasts timeoutMs, and
// true at once when nothing runs.
bool ProberigTpx3Form::stopTests(int timeoutMs)
{
    if (!thread || !thread->isRunning())
        return true;
    // Emptied before the abort, so that a finishing signal still waiting in the event queue finds
    // nothing more to start.
    pendingTests.clear();
    if (mgr)
        mgr->abort();
    return thread->wait(QDeadlineTimer(timeoutMs));
}

// Unlike stopTests this may run on any thread, so it leaves pendingTests alone. The flag stays set
// afterwards: on_btStart_clicked, startNext and onFinishedTest all read it before starting
// anything. False means that the test was still running after boundMs.
bool ProberigTpx3Form::stopForRemoval(int boundMs)
{
    // The GUI thread owns the list of tests still to start: the flag keeps it from starting
    // them, and the running test is asked to end, the device's operation with it.
    deviceGone = true;
    if (!thread || !thread->isRunning())
        return true;
    if (mgr)
        mgr->abort();
    if (device)
        device->abortOperation();
    return thread->wait(QDeadlineTimer(boundMs));
}

void ProberigTpx3Form::init(zv::IDev* dev)
{
    // A null device counts as type 0 and is refused like a device of a wrong type, before anything
    // has been created.
    const int type = dev ? dev->deviceType() : 0;
    if (type != ZV_DEVTYPE_TPX3)
        throwAndLogRunTime("device is not TPX3:" + std::to_string(type) + " (should be 3)");
    ui = new Ui_ProberigTpx3Form();
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    device = dynamic_cast<zv::IDevTpx3*>(dev);
    mgr = new zv::ProberigMgr();
    // As a child of the window the thread object is destroyed after the destructor's body, thus
    // after the manager and its tests.
    thread = new TestThread(this);
    // The order matters: the tests need the manager and the widgets of the form, and the signals
    // come last so that filling the window does not set off its own handlers. An exception skips
    // the steps after it and is only logged; init itself then returns normally.
    try {
        setupGui();
        setupDefaultTests();
        loadConfig();
        connectSignals();
    } catch (const std::exception& error) {
        logError(std::string("init failed: ") + error.what());
    }
}

void ProberigTpx3Form::setupGui()
{
    setWindowTitle(qtext("Device tests (" + (device ? device->fullName() : std::string()) + ")"));
    progressBar = new QFancyProgressBar();
    timeLabel = new QLabel("Time: -");
    timeLabel->setStyleSheet("color: white;");
    auto* line = new QVLine();
    line->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // What became of a run that the window cannot show otherwise (an output file that could
    // not be written); the test log has the details.
    messageLabel = new QLabel();
    messageLabel->setObjectName("lbMessage");
    messageLabel->setStyleSheet(kMessageStyle);
    // Stretch 1 gives the message all the room that the permanent widgets at the right leave over.
    ui->statusBar->addWidget(messageLabel, 1);
    ui->statusBar->addPermanentWidget(timeLabel);
    ui->statusBar->addPermanentWidget(line);
    ui->statusBar->addPermanentWidget(progressBar);
    ui->mpxFrame->keepAspectRatio(true);
}

void ProberigTpx3Form::setupDefaultTests() { enableDigTest(true); }

void ProberigTpx3Form::loadConfig()
{
    const nlohmann::json config = jsonConfig(0);
    // Walks down by pointer instead of copying each level; config must therefore live until the
    // loop over the tests is done.
    const nlohmann::json* level = &config;
    for (const char* member : {"tpx3", "tests"}) {
        // Checked before the index below, since operator[] on a const json object requires the
        // member to exist.
        if (!level->is_object() || !level->contains(member))
            throwAndLogRunTime(std::string("section ") + member + " does not exist in the config file");
        level = &(*level)[member];
    }
    // A "tests" member that is not an array adds no widgets and is not an error, whereas a missing
    // section throws.
    if (!level->is_array())
        return;
    for (const nlohmann::json& test : *level)
        addProberigToGui(test);
}

void ProberigTpx3Form::addProberigToGui(const nlohmann::json& test)
{
    if (!test.is_object() || !test.contains("name"))
        throwAndLogRunTime("did not found name in the section");
    // The section's name serves as the test key; handDefaultsToTest finds a test's defaults by
    // comparing the same member.
    const std::string key = test.at("name").get<std::string>();
    if (test.contains("settings"))
        addWidgets(test.at("settings"), key);
    if (test.contains("results"))
        addWidgets(test.at("results"), key);
}

void ProberigTpx3Form::handDefaultsToTest(const std::string& testKey)
{
    // The stored description: the window's labels show these same values as text.
    const nlohmann::json config = jsonConfig(1);
    // A missing section is no error here, unlike in loadConfig: the test simply keeps its own
    // initial settings.
    if (!config.contains("tpx3") || !config["tpx3"].contains("tests") || !config["tpx3"]["tests"].is_array())
        return;
    for (const nlohmann::json& test : config["tpx3"]["tests"]) {
        if (!test.is_object() || test.value("name", std::string()) != testKey || !test.contains("settings") ||
            !test["settings"].is_object())
            continue;
        // For example "count": {"default": 5} becomes updateParam<int>(testKey, "count", 5).
        for (const auto& setting : test["settings"].items()) {
            if (!setting.value().is_object() || !setting.value().contains("default"))
                continue;
            const nlohmann::json& initial = setting.value()["default"];
            // Only whole numbers and strings are passed on; for a default of any other kind, such
            // as a fraction or a boolean, the test's own value stays.
            if (initial.is_number_integer())
                mgr->updateParam<int>(testKey, setting.key(), initial.get<int>());
            else if (initial.is_string())
                mgr->updateParam<std::string>(testKey, setting.key(), initial.get<std::string>());
        }
    }
}

// The on_..._clicked slots do not appear here because setupUi connects them by name; renaming such
// a slot or its button cuts the connection.
void ProberigTpx3Form::connectSignals()
{
    // Emitted on the worker thread while the window lives on the GUI thread, so Qt queues the call
    // and onFinishedTest may touch widgets.
    connect(thread, &TestThread::sigFinished, this, &ProberigTpx3Form::onFinishedTest);
    connect(ui->chkDigTest, &QCheckBox::toggled, this, &ProberigTpx3Form::enableDigTest);
    connect(ui->leOutFile, &QLineEdit::editingFinished, this,
            [this] { setResultsFilePath(ui->leOutFile->text().toStdString()); });
    connect(ui->chkCheckFile, &QCheckBox::toggled, ui->gbCheck, &QWidget::setEnabled);
    // Ticking the box only opens the group; checking itself starts with on_btCheckLoad_clicked.
    // Clearing the box ends it.
    connect(ui->chkCheckFile, &QCheckBox::toggled, this, &ProberigTpx3Form::disableCheck);
    connect(ui->chkOutFile, &QCheckBox::toggled, ui->gbOut, &QWidget::setEnabled);
}

// Calling it again with the same value neither adds nor removes a test, so loadCheckResults can go
// through it for a test that is already there.
void ProberigTpx3Form::enableDigTest(bool on)
{
    if (on && !mgr->contains(kDigTest)) {
        auto* test = new DigTestTpx3(device);
        // The try covers the add alone: a refused test is still ours to delete, but once add has
        // returned the manager owns it and a delete here would be a second one.
        try {
            mgr->add(test, "");
        } catch (...) {
            delete test;
            throw;
        }
        showResultFunctions[kDigTest] = &ProberigTpx3Form::showResultsDigTest;
        // Checking is the window's state (off until a check file is loaded), not the test's
        // own default.
        test->setDoCheck(checking);
        // Must follow the add, because updateParam looks the test up in the manager.
        handDefaultsToTest(kDigTest);
    } else if (!on && mgr->contains(kDigTest)) {
        mgr->remove(kDigTest);
    }
    ui->tabDigTest->setEnabled(on);
    ui->lbDigTestStatus->setEnabled(on);
}

// With allow set, enable = true is the idle state (Start and tabs on, Abort off) and enable =
// false the running one (only Abort on). Without allow all three are off, whatever enable says.
void ProberigTpx3Form::enableGui(bool enable, bool allow)
{
    ui->btStart->setEnabled(enable && allow);
    ui->tabWidget->setEnabled(enable && allow);
    ui->btAbort->setEnabled(allow && !enable);
}

void ProberigTpx3Form::on_btStart_clicked()
{
    // The running flag is tested rather than the thread, which is also stopped for a moment
    // between two tests of a round.
    if (!mgr || mgr->getTestKeys().empty() || running || deviceGone)
        return;
    enableGui(false, true);
    showMessage(false, QString());
    start();
}

void ProberigTpx3Form::showMessage(bool error, const QString& text)
{
    // The label exists only once setupGui has created it.
    if (!messageLabel)
        return;
    messageLabel->setText(text);
    messageLabel->setStyleSheet(error ? kMessageErrorStyle : kMessageStyle);
}

void ProberigTpx3Form::start()
{
    const std::vector<std::string> keys = mgr->getTestKeys();
    if (keys.empty()) {
        logWarning("missing tests to be started\n");
        return;
    }
    // A copy of the keys, so tests added during the round wait for the next Start.
    pendingTests = keys;
    running = true;
    startNext();
}

void ProberigTpx3Form::startNext()
{
    if (pendingTests.empty() || deviceGone)
        return;
    const std::string key = pendingTests.front();
    // Taken off before the run: with A and B pending, A is started and B is what onFinishedTest
    // finds left.
    pendingTests.erase(pendingTests.begin());
    // Set before the start, since run() reads it on the new thread. The thread must have ended its
    // previous run: QThread::start does nothing on a running one.
    thread->test = mgr->getTest(key);
    thread->start(QThread::InheritPriority);
}

// Only asks the tests to stop. The buttons are switched back by onFinishedTest, once the run has
// really ended.
void ProberigTpx3Form::on_btAbort_clicked()
{
    if (mgr)
        mgr->abort();
}

void ProberigTpx3Form::onFinishedTest(const QString& testKey)
{
    // The thread has emitted its last signal; it ends right after, and the next test needs
    // it ended before it can start again.
    thread->wait(QDeadlineTimer(5000));
    const std::string key = testKey.toStdString();
    // Tells the handler below which of the two steps failed, and so which message to show.
    bool saving = false;
    // An exception stays inside this block, so a result that cannot be shown or saved does not
    // keep the remaining tests from running or the window from becoming idle.
    try {
        showResults(key);
        if (!resultsFilePath.empty() && ui->chkOutFile->isChecked()) {
            saving = true;
            saveResults(key);
            showMessage(false, qtext("Results saved to " + resultsFilePath));
        }
    } catch (const std::exception& error) {
        logError("showing or saving the results of " + key + " failed: " + error.what());
        showMessage(true, saving ? qtext("Results not saved to " + resultsFilePath + ": " + error.what())
                                 : qtext("Cannot show the results of " + key + ": " + error.what()));
    }
    // If the wait above ran out, the thread cannot be started again and no further signal would
    // come; the rest of the round is then dropped and the window returns to idle.
    if (!pendingTests.empty() && !thread->isRunning() && !deviceGone) {
        startNext();
        return;
    }
    pendingTests.clear();
    running = false;
    enableGui(true, true);
}

void ProberigTpx3Form::showResults(const std::string& testKey)
{
    auto function = showResultFunctions.find(testKey);
    if (function == showResultFunctions.end()) {
        logError("key " + testKey + " was not found in map of show result functions");
        return;
    }
    if (!mgr->contains(testKey)) {
        logError("can not get results (nullptr) of test: " + testKey);
        return;
    }
    // Missing results are logged but do not end the method: the test's own view and the check
    // marks are still brought up to date.
    if (dt::ParamMgr* results = mgr->getTest(testKey)->getResults())
        updateGuiWithParams(results, testKey);
    else
        logError("can not get results (nullptr) of test: " + testKey);
    (this->*(function->second))();
    // One of the two always runs, so marks left from an earlier checked run do not stay beside
    // results that were not checked.
    if (mgr->doCheck(testKey))
        showCheckOutput(testKey);
    else
        clearCheckResults(testKey);
}

void ProberigTpx3Form::showResultsDigTest()
{
    // Null both when the test has been removed and when the key holds a test of another class.
    auto* test = mgr->contains(kDigTest) ? dynamic_cast<DigTestTpx3*>(mgr->getTest(kDigTest)) : nullptr;
    if (!test) {
        logError("digital test is inCheck (nullptr) to show its results");
        return;
    }
    zv::IMpxFrame* frame = test->getFrameBadPixels();
    if (!frame)
        return;
    size_t count = 0;
    double* values = test->getFrameBadPixelsData(&count);
    // Keeps the view from reading past the buffer: a frame of 256 by 256 needs at least 65536
    // values. The cast makes the product a size_t.
    if (values && count >= size_t(frame->width()) * frame->height())
        ui->mpxFrame->setData(values, frame->width(), frame->height());
    ui->mpxFrame->keepAspectRatio(true);
}

// Merges, because the tests of a round write to the same file one after another and a replacing
// write would drop the earlier ones. Goes through the manager's save, not its saveResults.
void ProberigTpx3Form::saveResults(const std::string& testKey) { mgr->save(testKey, true); }

// Serves the results of a run as well as settings read from a check file. A value without a
// matching widget costs a warning, not the rest of the list.
void ProberigTpx3Form::updateGuiWithParams(dt::ParamMgr* params, const std::string& testKey)
{
    if (!params)
        throwAndLogRunTime("params are nullptr");
    for (const std::string& key : params->paramKeys()) {
        const std::string name = createParamWidgetName(key, testKey);
        // The test's show-result function fills these, so the absence of a generated widget
        // deserves no warning.
        if (ownViewOf(name))
            continue;
        QWidget* widget = findChild<QWidget*>(qtext(name));
        if (!widget) {
            logWarning("widget with object name " + name + " was not found to be updated");
            continue;
        }
        // A list of ints has no display text; it is skipped like a widget the window lacks.
        std::string text;
        try {
            text = params->getParamValueAsString(key);
        } catch (const std::exception& error) {
            logWarning(error.what());
            continue;
        }
        if (auto* label = qobject_cast<QLabel*>(widget))
            label->setText(qtext(text));
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            edit->setText(qtext(text));
        else if (auto* spin = qobject_cast<QSpinBox*>(widget))
            spin->setValue(dt::convertToNumber<int>(text));
        else
            logWarning("unknown type of qt object");
    }
}

void ProberigTpx3Form::updateParamOnSignal()
{
    // sender() is set only while a signal is being delivered. A direct call gets null, hence an
    // empty name, and is expected to fail the check of the parts below.
    QObject* source = sender();
    const std::string name = source ? source->objectName().toStdString() : std::string();
    const std::vector<std::string> parts = parseParamWidgetName(name);
    if (parts.size() < 2)
        throwAndLogRunTime("sender name does not include all needed keys - test and param key: " + name);
    // The widget's class decides the stored type, text or int, the same two types that
    // handDefaultsToTest uses.
    if (auto* edit = qobject_cast<QLineEdit*>(source))
        mgr->updateParam<std::string>(parts[0], parts[1], edit->text().toStdString());
    else if (auto* spin = qobject_cast<QSpinBox*>(source))
        mgr->updateParam<int>(parts[0], parts[1], spin->value());
    else
        throwAndLogRunTime("unknown type of widget");
}

void ProberigTpx3Form::on_btOutFile_clicked()
{
    const QString chosen = QMyFileDialog::getSaveFileName(nullptr, "Save as", QString(), "*.json");
    ui->leOutFile->setText(chosen);
    // Called explicitly because setText does not emit editingFinished. An empty choice clears the
    // path, and onFinishedTest then saves nothing.
    setResultsFilePath(chosen.toStdString());
}

void ProberigTpx3Form::setResultsFilePath(const std::string& path)
{
    // The window's copy decides whether to save and appears in the messages; the manager's copy is
    // the one used for writing. Both have to change together.
    resultsFilePath = path;
    mgr->setResultsFilePath(path);
}

// ---- Check results ------------------------------------------------------------------------

void ProberigTpx3Form::on_btCheckFile_clicked()
{
    ui->leCheckFile->setText(QMyFileDialog::getOpenFileName(nullptr, "Select files", QString(), "*.json"));
}

void ProberigTpx3Form::on_btCheckLoad_clicked()
{
    ui->btCheckLoad->setEnabled(false);
    // Both are needed: setDoCheck reaches the tests present now, while the flag is what
    // enableDigTest gives to a test that the load below may add.
    checking = true;
    mgr->setDoCheck(true);
    try {
        loadCheckResults("");
    } catch (const std::exception& error) {
        logError(std::string("failed to load check results ") + error.what());
    }
    ui->btCheckLoad->setEnabled(true);
}

void ProberigTpx3Form::loadCheckResults(std::string path)
{
    if (path.empty())
        path = ui->leCheckFile->text().toStdString();
    if (path.empty()) {
        QMessageBox::warning(this, "Warning", "Missing path for check file.", QMessageBox::Ok);
        logError("file path is empty, nothing to load");
        return;
    }
    checkResultsFilePath = path;
    // Has to come before the loop, in which the tests load their check results and
    // updateTestGuiFromJson reads the file again by its path.
    mgr->setCheckResultsFilePath(path);
    std::ifstream in(path);
    if (!in.is_open()) {
        logError("can not open check results: " + path);
        return;
    }
    // Parsed here only to list the entries. Malformed JSON throws, which on_btCheckLoad_clicked
    // catches and logs.
    const nlohmann::json document = nlohmann::json::parse(in);
    std::vector<std::string> keys;
    if (document.is_object()) {
        for (const auto& member : document.items())
            keys.push_back(member.key());
    } else if (document.is_array()) {
        // Array entries are keyed by position: two entries give "0" and "1".
        for (size_t i = 0; i < document.size(); ++i)
            keys.push_back(std::to_string(i));
    }
    for (const std::string& key : keys) {
        // First, because the manager's loadCheckResults throws for a key it does not hold.
        enableTest(key);
        mgr->loadCheckResults(key);
        updateTestGuiFromJson(key);
    }
}

void ProberigTpx3Form::enableTest(const std::string& testKey)
{
    if (testKey.empty())
        throwAndLogRunTime("ProberigTpx3Form::enableTest - empty test key");
    // The exception also ends the loop in loadCheckResults: entries before this key stay loaded,
    // those after it are not read.
    if (testKey != kDigTest)
        throwAndLogRunTime("ProberigTpx3Form::enableTest - unknown test key");
    enableDigTest(true);
}

// Needs checkResultsFilePath to be set. The three lists can be local, as the widgets receive only
// text made from them.
void ProberigTpx3Form::updateTestGuiFromJson(const std::string& testKey)
{
    dt::ParamMgr settings;
    settings.loadFromJson(checkResultsFilePath, {testKey, "settings"});
    updateGuiWithParams(&settings, testKey);
    dt::ParamMgr intervals;
    intervals.loadFromJson(checkResultsFilePath, {testKey, "intervals"});
    dt::ParamMgr results;
    results.loadFromJson(checkResultsFilePath, {testKey, "results"});
    showCheckResultsInGuiResults(&intervals, &results, testKey);
}

void ProberigTpx3Form::showCheckResultsInGuiResults(dt::ParamMgr* intervals, dt::ParamMgr* checkResults,
                                                    const std::string& testKey)
{
    if (testKey.empty())
        throwAndLogRunTime("testKey is empty");
    if (!intervals)
        throwAndLogRunTime("intervals in nullptr");
    if (!checkResults)
        throwAndLogRunTime("check results in nullptr");
    // The intervals decide what is shown: an expected result without an interval gets no label. An
    // expected value of 100 with an interval of 5 reads "100 ± 5".
    for (const std::string& key : intervals->paramKeys()) {
        const std::string text =
            checkResults->getParamValueAsString(key) + " \u00b1 " + intervals->getParamValueAsString(key);
        const std::string intervalName = createParamIntervalName(key, testKey);
        // A label from an earlier load is reused, so loading twice does not stack up labels.
        if (auto* label = findChild<QLabel*>(qtext(intervalName))) {
            label->setText(qtext(text));
            continue;
        }
        const std::string containerName = createParamContainerName(key, testKey);
        QWidget* container = findChild<QWidget*>(qtext(containerName));
        if (!container) {
            logWarning("container with object name " + containerName + " was not found to be updated");
            continue;
        }
        auto* label = new QLabel(container);
        label->setStyleSheet(kIntervalStyle);
        // The name lets the next load find this label and clearCheckResults remove it.
        label->setObjectName(qtext(intervalName));
        label->setText(qtext(text));
        addWidget(label, container);
    }
}

void ProberigTpx3Form::showCheckOutput(const std::string& testKey)
{
    if (!mgr->doCheck(testKey))
        return;
    if (dt::ParamMgr* output = mgr->getTest(testKey)->getCheckOutput()) {
        showCheckOutputInParams(output, testKey);
        showTestStatus(testKey);
    } else {
        logError("can not get check output (nullptr) of test: " + testKey);
    }
}

void ProberigTpx3Form::showCheckOutputInParams(dt::ParamMgr* checkOutput, const std::string& testKey)
{
    if (!checkOutput)
        throwAndLogRunTime("params are nullptr");
    if (testKey.empty())
        throwAndLogRunTime("test key is empty");
    for (const std::string& key : checkOutput->paramKeys()) {
        const bool passed = checkOutput->getValue<bool>(key);
        // Such a result has no generated container, so its group takes the colour instead.
        if (const OwnView* view = ownViewOf(createParamWidgetName(key, testKey))) {
            if (auto* group = findChild<QWidget*>(view->groupName))
                group->setStyleSheet(groupMarkStyle(view->groupName, passed));
            continue;
        }
        const std::string name = createParamContainerName(key, testKey);
        QWidget* container = findChild<QWidget*>(qtext(name));
        if (!container) {
            logWarning("widget with object name " + name + " was not found to be updated");
            continue;
        }
        // This style names QWidget, so it colours the widgets inside the container as well.
        container->setStyleSheet(passed ? kPassedStyle : kFailedStyle);
    }
}

void ProberigTpx3Form::showTestStatus(const std::string& testKey)
{
    if (testKey.empty())
        throwAndLogRunTime("testKey is nullptr");
    // The label is fixed because enableTest accepts no key other than kDigTest.
    QLabel* status = ui->lbDigTestStatus;
    // The order counts: doCheck throws for a key that the manager does not hold. The question mark
    // stands for no verdict.
    if (!mgr->contains(testKey) || !mgr->doCheck(testKey)) {
        status->setText("?");
        status->setStyleSheet("");
    } else if (mgr->successful(testKey)) {
        status->setText("ok");
        status->setStyleSheet(kStatusPassedStyle);
    } else {
        status->setText("fail");
        status->setStyleSheet(kStatusFailedStyle);
    }
}

void ProberigTpx3Form::clearCheckResults(const std::string& testKey)
{
    if (testKey.empty())
        throwAndLogRunTime("testKey is nullptr");
    showTestStatus(testKey);
    const QString key = qtext(testKey);
    // rfind from position 0 compares the beginning only: "DIGTEST:" matches
    // "DIGTEST:frameBadPixels". The colon keeps a key from matching a longer one that merely
    // starts with it.
    for (const OwnView& view : kOwnViews)
        if (std::string(view.widgetName).rfind(testKey + ":", 0) == 0)
            if (auto* group = findChild<QWidget*>(view.groupName))
                group->setStyleSheet("");
    // The list is complete before the loop begins, so removing labels does not disturb the walk.
    const QList<QWidget*> widgets = findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        // The comparison is case-sensitive: "lbDigTestStatus" does not contain "DIGTEST", so the
        // status label keeps the look it was given above.
        if (!widget->objectName().contains(key))
            continue;
        widget->setStyleSheet("");
        if (widget->objectName().contains("Interval"))
            removeWidget(widget);
    }
}

std::string ProberigTpx3Form::createParamIntervalName(const std::string& key, const std::string& prefix)
{
    // clearCheckResults recognises the labels to remove by this suffix; change both together.
    return createParamWidgetName(key, prefix) + "Interval";
}

void ProberigTpx3Form::disableCheck(bool checked)
{
    if (checked)
        return;
    // The flag covers tests added later, the call below those present. Marks already on screen
    // stay until the next showResults clears them.
    checking = false;
    mgr->setDoCheck(false);
}

} // namespace PluginProberig
