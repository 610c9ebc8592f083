/*
 * Builds the main window and its two dialogs in code and turns what the user does into calls on
 * Runbook. Widgets and actions get object names first, then connectSlotsByName ties them to the
 * on_... slots, so object names and slot names have to change together. The tool strip and the
 * large Preview buttons feed the same actions, whose slots ask for input and pass it to Runbook.
 * Runbook answers by adding or removing tabs here, and a change of the current tab refreshes
 * currentProject and the Save state. The working directory travels from the settings store through
 * workingDir into the New Measurement dialog and back.
 */
#include "mainwindow.h"

#include "ampxframe.h"
#include "apanels.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "runbook.h"
#include "windowfit.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "zv/IDev.h"
#include "zv/ISettings.h"

// Outside any namespace: the macro names a function of the global namespace.
static void initRunbookResources()
{
    // The icon paths under :/runbook/res resolve only once this resource is registered, so setupUi
    // and both dialog constructors call this before they create any icon.
    Q_INIT_RESOURCE(runbook);
}

namespace PluginRunbook {

namespace {

// Used for the Preview tab and for a project tab whose module gives a null icon.
const char* const DOCUMENT_ICON = ":/runbook/res/document-block.png";

// The Qt settings the remembering file dialogs use.
QSettings rememberedDirs()
{
    // Both uses in on_btBrowse_clicked are temporaries, so a changed value is written out when the
    // QSettings object dies at the end of that statement.
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Korvane"), QStringLiteral("Zarvo"));
}

// The parent owns the button, but the caller still has to place it in a layout.
QToolButton* bigButton(QWidget* parent, const char* name, const QString& text, const char* icon)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(text);
    button->setIcon(QIcon(QString::fromLatin1(icon)));
    QFont font = button->font();
    font.setPointSize(13);
    button->setFont(font);
    button->setIconSize(QSize(24, 32));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return button;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MainWindow

void MainWindowForm::setupUi(QMainWindow* window)
{
    initRunbookResources();
    window->setObjectName(QStringLiteral("PluginRunbook__MainWindow"));
    window->resize(1320, 780);
    window->setWindowTitle(QStringLiteral("Zarvo Measurements 1.5.0"));

    // The window is the parent of the actions made here: it deletes them, and connectSlotsByName
    // finds them among its children by these names.
    auto action = [window](const char* name, const char* text, const char* icon) {
        auto* a = new QAction(window);
        a->setObjectName(QString::fromLatin1(name));
        a->setText(QString::fromLatin1(text));
        a->setIcon(QIcon(QString::fromLatin1(icon)));
        return a;
    };
    acNewMeas = action("acNewMeas", "New Measurement", ":/runbook/res/blue-document.png");
    acOpenMeas = action("acOpenMeas", "Open", ":/runbook/res/folder_open.png");
    acSaveMeas = action("acSaveMeas", "Save", ":/runbook/res/disk_black.png");
    acSettings = action("acSettings", "Settings", ":/runbook/res/gear.png");
    acSettings->setToolTip(QStringLiteral("Settings"));

    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    auto* central = new QGridLayout(centralwidget);
    central->setContentsMargins(0, 5, 0, 0);
    central->setSpacing(0);
    tabWidget = new ATabWidget(centralwidget);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));
    tabWidget->setIconSize(QSize(16, 32));
    // Since the user can drag tabs, Preview may sit at any index. The slots therefore compare
    // widgets with tabPreview and do not rely on index 0.
    tabWidget->setMovable(true);
    tabWidget->setTabBarAutoHide(false);
    central->addWidget(tabWidget, 0, 0);

    // Created without a parent; addTab further down hands it to the tab widget.
    tabPreview = new QWidget;
    tabPreview->setObjectName(QStringLiteral("tabPreview"));
    auto* preview = new QGridLayout(tabPreview);
    preview->setContentsMargins(0, 0, 0, 0);
    preview->setSpacing(0);

    pnlMiddle = new QWidget(tabPreview);
    pnlMiddle->setObjectName(QStringLiteral("pnlMiddle"));
    auto* middle = new QGridLayout(pnlMiddle);
    middle->setContentsMargins(5, 5, 5, 5);
    middle->setSpacing(5);
    frmPreview = new AMpxFrame(pnlMiddle);
    frmPreview->setObjectName(QStringLiteral("frmPreview"));
    middle->addWidget(frmPreview, 0, 0);
    // All spare height goes to the preview frame, so the button row below keeps its natural
    // height.
    middle->setRowStretch(0, 1);
    widget_5 = new QWidget(pnlMiddle);
    widget_5->setObjectName(QStringLiteral("widget_5"));
    auto* row = new QHBoxLayout(widget_5);
    row->addStretch();
    tbNewMeas = bigButton(widget_5, "tbNewMeas", QStringLiteral("  New Measurement"), ":/runbook/res/blue-document.png");
    tbOpenMeas =
        bigButton(widget_5, "tbOpenMeas", QStringLiteral("  Open Measurement"), ":/runbook/res/folder_open.png");
    row->addWidget(tbNewMeas);
    row->addWidget(tbOpenMeas);
    row->addStretch();
    middle->addWidget(widget_5, 1, 0);
    preview->addWidget(pnlMiddle, 1, 0);

    sidePanel = new ASidePanel(tabPreview);
    sidePanel->setObjectName(QStringLiteral("sidePanel"));
    // Its panels' designed width, which gives way on a narrow screen before the preview scrolls.
    setWishedMinimumSize(sidePanel, QSize(320, 0));
    sidePanel->setMaximumWidth(250);
    // Starts in row 0, column 1 and spans three rows, so it runs beside pnlMiddle (row 1) and ends
    // above the status bar, which takes both columns of row 3. Row 1 alone stretches, which leaves
    // the empty rows 0 and 2 without height.
    preview->addWidget(sidePanel, 0, 1, 3, 1);

    sbPreview = new AStatusBar(tabPreview);
    sbPreview->setObjectName(QStringLiteral("sbPreview"));
    sbPreview->setMinimumHeight(25);
    preview->addWidget(sbPreview, 3, 0, 1, 2);
    preview->setRowStretch(1, 1);

    tabWidget->addTab(tabPreview, QIcon(QString::fromLatin1(DOCUMENT_ICON)), QStringLiteral("Preview"));
    tabWidget->setCurrentIndex(0);
    window->setCentralWidget(centralwidget);

    menubar = new QMenuBar(window);
    menubar->setObjectName(QStringLiteral("menubar"));
    menuFile = new QMenu(QStringLiteral("File"), menubar);
    menuFile->setObjectName(QStringLiteral("menuFile"));
    menubar->addMenu(menuFile);
    window->setMenuBar(menubar);

    // Has to come last: it matches existing children by object name, for example acNewMeas with
    // on_acNewMeas_triggered. A child created or named after this call stays unconnected. The
    // Preview tab was added earlier, so its currentChanged signal does not reach the slot.
    QMetaObject::connectSlotsByName(window);
}

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, Runbook* runbook)
    : QMainWindow(parent)
    , ui(new MainWindowForm)
    , mCore(core)
    , mRunbook(runbook)
{
    // The order matters: setupGui works on the widgets and actions that setupUi creates.
    ui->setupUi(this);
    setupGui();
}

MainWindow::~MainWindow() = default;

// Finishes the window with the parts that depend on Runbook or on signals. The dark look comes
// after the panels and the tool strip, because setLook visits only the descendants that exist when
// it runs.
void MainWindow::setupGui()
{
    setupTopToolbar();
    // The tab slot was not yet connected when Preview became current, so the initial state is set
    // by hand: Preview has nothing to save.
    ui->acSaveMeas->setEnabled(false);
    ui->frmPreview->keepAspectRatio(true);
    for (const char* caption : {"Histogram & Range", "Image Info", "X-Ray"}) {
        auto* panel = new QWidget;
        panel->setWindowTitle(QString::fromUtf8(caption));
        panel->setMinimumHeight(150);
        ui->sidePanel->addPanel(panel);
    }
    if (mRunbook)
        mRunbook->setDarkLook(this);
    // This gives Preview a close button as well; onTabCloseRequest ignores requests for that tab.
    ui->tabWidget->setTabsClosable(true);
    // The large buttons only trigger the actions, so a click here and one on the tool strip run
    // the same slot.
    connect(ui->tbNewMeas, &QToolButton::clicked, ui->acNewMeas, &QAction::trigger);
    connect(ui->tbOpenMeas, &QToolButton::clicked, ui->acOpenMeas, &QAction::trigger);
    connect(ui->tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow::onTabCloseRequest);
}

void MainWindow::setupTopToolbar()
{
    auto* strip = new QWidget(ui->tabWidget);
    auto* layout = new QHBoxLayout(strip);
    layout->setContentsMargins(2, 0, 0, 5);
    layout->setSpacing(0);
    addTopToolbarButton(layout, QStringLiteral("New Measurement"), QStringLiteral(":/runbook/res/blue-document.png"),
                        ui->acNewMeas);
    addTopToolbarButton(layout, QStringLiteral("Open Measurement"), QStringLiteral(":/runbook/res/folder_open.png"),
                        ui->acOpenMeas);
    addTopToolbarButton(layout, QStringLiteral("Save Measurement"), QStringLiteral(":/runbook/res/save.png"),
                        ui->acSaveMeas);
    addTopToolbarButton(layout, QStringLiteral("Settings"), QStringLiteral(":/runbook/res/gear.png"),
                        ui->acSettings);
    ui->tabWidget->setCornerWidget(strip, Qt::TopLeftCorner);

    auto* logo = new QLabel(ui->tabWidget);
    logo->setPixmap(QPixmap(QStringLiteral(":/runbook/res/korvane.png")));
    logo->setFixedSize(200, 40);
    logo->setAlignment(Qt::AlignCenter);
    ui->tabWidget->setCornerWidget(logo, Qt::TopRightCorner);
}

// The button starts without a parent and gets one when the layout adds it to the strip. The action
// stays owned by the window, so disabling acSaveMeas greys its button too.
void MainWindow::addTopToolbarButton(QHBoxLayout* layout, const QString& toolTip, const QString& iconPath,
                                     QAction* action)
{
    auto* button = new QToolButton;
    button->setIconSize(QSize(30, 30));
    button->setToolTip(toolTip);
    button->setIcon(QIcon(iconPath));
    // From here on the action's icon, text, tool tip and enabled state govern the button.
    button->setDefaultAction(action);
    layout->addWidget(button);
}

void MainWindow::initialize()
{
    loadSettings();
}

// Fills workingDir from the store, with an empty string when nothing was stored. Without a manager
// or a store the member keeps its value.
void MainWindow::loadSettings()
{
    zv::ISettings* store = mRunbook ? mRunbook->settings() : nullptr;
    if (store)
        workingDir = QString::fromStdString(store->getString("NewMeasDialog", "WorkingDir", ""));
}

void MainWindow::exit()
{
    saveSettings();
}

// Puts workingDir into the store. RunbookPlugin::onClose reaches this through exit() and saves the
// store afterwards, so the call must come before that save and before the window is deleted.
void MainWindow::saveSettings()
{
    zv::ISettings* store = mRunbook ? mRunbook->settings() : nullptr;
    if (store)
        store->setString("NewMeasDialog", "WorkingDir", workingDir.toUtf8().constData());
}

// Appends the tab at the end without making it current, because QTabWidget selects an added tab by
// itself only when it is the first, and Preview is already there. The tab widget becomes the
// parent of the page.
void MainWindow::addModuleTab(QWidget* widget, QString title, QIcon icon)
{
    if (!widget)
        return;
    if (icon.isNull())
        icon = QIcon(QString::fromLatin1(DOCUMENT_ICON));
    ui->tabWidget->addTab(widget, icon, title);
}

// An unknown widget gives index -1 and nothing happens. Removing the current tab makes another one
// current, so on_tabWidget_currentChanged runs before this returns.
void MainWindow::removeTab(QWidget* widget)
{
    const int index = ui->tabWidget->indexOf(widget);
    if (index >= 0)
        ui->tabWidget->removeTab(index);
}

QWidget* MainWindow::currentTab()
{
    return ui->tabWidget->currentWidget();
}

// Asks the user only when there is a real choice: with no supported device the answer is null,
// with one it is that device, and from two upwards a list is shown. The caller must handle null.
zv::IDev* MainWindow::getSupportedDevice(IMeasModule* module)
{
    if (!module || !mRunbook)
        return nullptr;
    const QList<zv::IDev*> supported = module->supportedDevices(mRunbook->devices());
    if (supported.isEmpty())
        return nullptr;
    if (supported.size() == 1)
        return supported.first();
    // Names and devices share their positions, so a null device still adds an entry, an empty one.
    // Skipping it would shift each later name onto the wrong device.
    QStringList names;
    for (zv::IDev* dev : supported)
        names.append(dev ? QString::fromStdString(dev->fullName()) : QString());
    // A cancelled choice answers with the first entry, which keeps the first device.
    const QString chosen = QInputDialog::getItem(this, QStringLiteral("Selected device"),
                                                 QStringLiteral("Select device"), names, 0, false);
    const qsizetype index = names.indexOf(chosen);
    // The list is not editable, so the answer is normally one of the names; the fallback to 0
    // keeps at() inside its range if it is not.
    return supported.at(index >= 0 ? index : 0);
}

// Only asks Runbook to close the project. The tab goes away from within closeProject, through
// removeTab, so it stays in place when the project refuses to close.
void MainWindow::onTabCloseRequest(int index)
{
    QWidget* widget = ui->tabWidget->widget(index);
    if (!widget || widget == ui->tabPreview || !mRunbook)
        return;
    mRunbook->closeProject(widget);
}

// Keeps two things in step with the visible tab: the Save action, enabled for every tab but
// Preview, and currentProject, which the Settings dialog uses. The index is ignored because the
// widget itself is what Runbook looks projects up by.
void MainWindow::on_tabWidget_currentChanged(int)
{
    QWidget* current = ui->tabWidget->currentWidget();
    ui->acSaveMeas->setEnabled(current && current != ui->tabPreview);
    // Preview matches no project, so this becomes null there. The pointer is borrowed;
    // closeProject drops the project from its list before the tab is removed, so this lookup
    // cannot return a project that is being closed.
    currentProject = mRunbook ? mRunbook->projectFromWindow(current) : nullptr;
}

// Collects module, directory and device, in that order, and creates the project only when all
// three are there.
void MainWindow::on_acNewMeas_triggered()
{
    DlgNewMeas dialog(this, mRunbook);
    dialog.setWorkingDir(workingDir);
    if (mRunbook)
        mRunbook->setDarkLook(&dialog);
    const int result = dialog.exec();
    // Copied before the result is checked, so a directory typed in and then dismissed with the
    // Cancel button is offered again next time.
    workingDir = dialog.workingDir;
    // OK can be pressed with no module picked or with an empty directory; both end here without a
    // project.
    if (result != QDialog::Accepted || !dialog.selectedModule || workingDir.isEmpty())
        return;
    // The device is asked for after the dialog has closed, as it depends on the chosen module.
    // Null means that the module supports none of the present devices.
    zv::IDev* device = getSupportedDevice(dialog.selectedModule);
    if (device && mRunbook)
        mRunbook->newProject(dialog.selectedModule, workingDir, device, QMap<QString, QVariant>());
}

void MainWindow::on_acOpenMeas_triggered()
{
    const QString path = QMyFileDialog::getOpenFileName(this, QStringLiteral("Open Measurement"),
                                                        QLastDir(QStringLiteral("/runbook/openmeas")), QString(),
                                                        nullptr, QFileDialog::Options());
    // The temporary byte array lives until the call returns, and openProject turns the UTF-8 back
    // into a QString. The pointer must not be kept beyond the call.
    if (!path.isEmpty() && mRunbook)
        mRunbook->openProject(path.toUtf8().constData());
}

void MainWindow::on_acSaveMeas_triggered()
{
    // The tab is read before the file dialog opens, so the project saved is the one that was in
    // front when Save was chosen.
    QWidget* current = currentTab();
    if (!mRunbook || !current || current == ui->tabPreview)
        return;
    const QString path = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save Measurement"),
                                                        QLastDir(QStringLiteral("/runbook/savemeas")), QString(),
                                                        nullptr, QFileDialog::Options(), QString());
    // An empty path means that the user cancelled the file dialog.
    if (path.isEmpty())
        return;
    // Zero means saved. Any other value is either -1, when no project belongs to the tab, or the
    // code the project itself returned.
    const int result = mRunbook->saveProject(current, path.toUtf8().constData());
    // A lost measurement must not pass unnoticed: the project's own code is shown.
    if (result != 0)
        QMessageBox::warning(this, QStringLiteral("Save Measurement"),
                             QStringLiteral("The measurement could not be saved to %1 (code %2).")
                                 .arg(QDir::toNativeSeparators(path))
                                 .arg(result));
}

void MainWindow::on_acSettings_triggered()
{
    DlgStg dialog(this, mRunbook);
    if (mRunbook)
        mRunbook->setDarkLook(&dialog);
    // From Preview currentProject is null, and the flag makes the dialog show the preview page in
    // place of the project page.
    dialog.openSettings(currentProject, currentTab() == ui->tabPreview);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // This window is the program: closing it ends the whole program.
    QCoreApplication::quit();
    QMainWindow::closeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// DlgNewMeas

DlgNewMeas::DlgNewMeas(QWidget* parent, Runbook* runbook)
    : QDialog(parent)
    , mRunbook(runbook)
{
    initRunbookResources();
    setObjectName(QStringLiteral("PluginRunbook__DlgNewMeas"));
    resize(682, 533);
    setWindowTitle(QStringLiteral("New Measurement"));
    auto* grid = new QGridLayout(this);
    auto* label2 = new QLabel(QStringLiteral("Measurements:"), this);
    label2->setObjectName(QStringLiteral("label_2"));
    auto* label3 = new QLabel(QStringLiteral("Description:"), this);
    label3->setObjectName(QStringLiteral("label_3"));
    lwModules = new QListWidget(this);
    lwModules->setObjectName(QStringLiteral("lwModules"));
    txDesc = new QTextEdit(this);
    txDesc->setObjectName(QStringLiteral("txDesc"));
    auto* label = new QLabel(QStringLiteral("Working directory:"), this);
    label->setObjectName(QStringLiteral("label"));
    edWorkingDir = new QLineEdit(this);
    edWorkingDir->setObjectName(QStringLiteral("edWorkingDir"));
    btBrowse = new QToolButton(this);
    btBrowse->setObjectName(QStringLiteral("btBrowse"));
    btBrowse->setText(QStringLiteral("..."));
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    grid->addWidget(label2, 0, 0);
    grid->addWidget(label3, 0, 1);
    grid->addWidget(lwModules, 1, 0);
    grid->addWidget(txDesc, 1, 1, 1, 2);
    grid->addWidget(label, 2, 0);
    grid->addWidget(edWorkingDir, 3, 0, 1, 2);
    grid->addWidget(btBrowse, 3, 2);
    grid->addWidget(buttonBox, 4, 0, 1, 3);
    // Runs after the children have their names, for the same reason as in MainWindowForm::setupUi.
    QMetaObject::connectSlotsByName(this);
    fillModules();
    // The list would take the first focus and make its first row current, which OK would then
    // take for a choice: no row is chosen until the user picks one.
    edWorkingDir->setFocus();
}

DlgNewMeas::~DlgNewMeas() = default;

// Lists only the modules that support at least one present device. The items and the modules list
// are filled in the same pass, so row n of the list widget is modules[n]; sorting or filtering one
// of them alone would break that link.
void DlgNewMeas::fillModules()
{
    const QIcon fallback(QStringLiteral(":/runbook/res/block.png"));
    const QList<IMeasModule*> usable = mRunbook ? mRunbook->modulesForCurrentDevices() : QList<IMeasModule*>();
    for (IMeasModule* module : usable) {
        QIcon icon = module->icon();
        lwModules->addItem(new QListWidgetItem(icon.isNull() ? fallback : icon, module->name()));
        modules.append(module);
    }
}

// Fills only the line edit. The workingDir member, which the main window reads, is set from that
// text by the two button slots.
void DlgNewMeas::setWorkingDir(QString dir)
{
    edWorkingDir->setText(dir);
}

// Row -1, meaning no current row, leaves the earlier selection and its description in place.
void DlgNewMeas::on_lwModules_currentRowChanged(int row)
{
    if (row >= 0 && row < modules.size())
        selectedModule = modules.at(row);
    if (selectedModule) {
        // append adds to the existing text, so the previous module's description has to be cleared
        // first.
        txDesc->clear();
        txDesc->append(selectedModule->description());
    }
}

// The button box is not connected to accept(), so this slot is what closes the dialog on OK. It
// takes over the edited text before done() ends exec().
void DlgNewMeas::on_buttonBox_accepted()
{
    workingDir = edWorkingDir->text();
    // With no row picked this is -1 and selectedModule stays as it was, null if no row was ever
    // current.
    const int row = lwModules->currentRow();
    if (row >= 0 && row < modules.size())
        selectedModule = modules.at(row);
    done(QDialog::Accepted);
}

// Hands the text over on Cancel too, because the main window copies workingDir back whatever the
// result is.
void DlgNewMeas::on_buttonBox_rejected()
{
    workingDir = edWorkingDir->text();
    done(QDialog::Rejected);
}

// Opens the folder dialog at the last folder chosen here, not at the one in the line edit.
// Cancelling returns an empty string and changes nothing.
void DlgNewMeas::on_btBrowse_clicked()
{
    const QString key = QStringLiteral("/runbook/newmeasworkdir");
    const QString start = rememberedDirs().value(key).toString();
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Working directory"), start);
    if (dir.isEmpty())
        return;
    // Stored at once, so the folder is remembered even if the New Measurement dialog is cancelled
    // later. The stored form keeps forward slashes; only the shown text uses the platform's
    // separators.
    rememberedDirs().setValue(key, dir);
    edWorkingDir->setText(QDir::toNativeSeparators(dir));
}

// ---------------------------------------------------------------------------------------------
// DlgStg

DlgStg::DlgStg(QWidget* parent, Runbook* runbook)
    : QDialog(parent)
    , mRunbook(runbook)
{
    initRunbookResources();
    setObjectName(QStringLiteral("PluginRunbook__DlgStg"));
    resize(796, 523);
    setWindowTitle(QStringLiteral("Settings"));
    auto* grid = new QGridLayout(this);

    lwList = new QListWidget(this);
    lwList->setObjectName(QStringLiteral("lwList"));
    lwList->setMaximumWidth(150);
    lwList->setIconSize(QSize(32, 32));
    lwList->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The order of the entries must match the first three pages added below, since a row number is
    // used as a page index.
    for (const char* entry : {"General", "Detector", "Project"})
        lwList->addItem(new QListWidgetItem(QIcon(QStringLiteral(":/runbook/res/icon_gear.png")),
                                            QString::fromLatin1(entry)));

    swTabs = new QStackedWidget(this);
    swTabs->setObjectName(QStringLiteral("swTabs"));
    // A page's index follows from the order of these calls: pgGeneral 0, pgDetector 1, pgProject
    // 2, pagePreview 3. swTabs becomes the parent of the page.
    auto page = [this](const char* name) {
        auto* w = new QWidget;
        w->setObjectName(QString::fromLatin1(name));
        swTabs->addWidget(w);
        return w;
    };
    // Fills a page with a tab widget holding one titled tab and returns that tab, so that the
    // caller can put controls on it.
    auto tabbed = [](QWidget* pageWidget, const char* tabsName, const char* tabName, const char* title) {
        auto* box = new QVBoxLayout(pageWidget);
        auto* tabs = new QTabWidget(pageWidget);
        tabs->setObjectName(QString::fromLatin1(tabsName));
        auto* tab = new QWidget;
        tab->setObjectName(QString::fromLatin1(tabName));
        tabs->addTab(tab, QString::fromLatin1(title));
        box->addWidget(tabs);
        return tab;
    };
    QWidget* general = tabbed(page("pgGeneral"), "twGeneral", "tabGeneral", "General");
    auto* options = new QVBoxLayout(general);
    chbAutoStart = new QCheckBox(QStringLiteral("Open on Zarvo startup"), general);
    chbAutoStart->setObjectName(QStringLiteral("chbAutoStart"));
    chbMaximized = new QCheckBox(QStringLiteral("Open Maximized"), general);
    chbMaximized->setObjectName(QStringLiteral("chbMaximized"));
    options->addWidget(chbAutoStart);
    options->addWidget(chbMaximized);
    options->addStretch();
    tabbed(page("pgDetector"), "twDetector", "tabDetector", "Detector Configuration");
    // Left empty apart from its layout, because openSettings places the project's own settings
    // widget here while the dialog is open.
    pgProject = page("pgProject");
    projectLayout = new QGridLayout(pgProject);
    projectLayout->setContentsMargins(2, 2, 2, 2);
    tabbed(page("pagePreview"), "twPreview", "tabPreview", "Preview Settings");
    // Page 3 is the preview page, which has no list entry of its own. It shows until an entry is
    // picked.
    swTabs->setCurrentIndex(3);

    bbOkCancel = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    bbOkCancel->setObjectName(QStringLiteral("bbOkCancel"));
    grid->addWidget(lwList, 0, 0);
    grid->addWidget(swTabs, 0, 1);
    grid->addWidget(bbOkCancel, 1, 0, 1, 2);
    QMetaObject::connectSlotsByName(this);
}

DlgStg::~DlgStg() = default;

void DlgStg::on_lwList_currentRowChanged(int row)
{
    // Row -1 is reported when no entry is current. With four pages, row 2 opened from Preview
    // gives 4 - 1 = 3, while opened from a project it stays 2.
    if (row < 0 || row >= swTabs->count())
        return;
    // From the Preview tab there is no project: "Project" shows the preview's page.
    swTabs->setCurrentIndex(openedFromPreview && row == 2 ? swTabs->count() - 1 : row);
}

// Saves nothing itself: openSettings stores the options once exec() has returned Accepted.
void DlgStg::on_bbOkCancel_accepted()
{
    done(QDialog::Accepted);
}

void DlgStg::on_bbOkCancel_rejected()
{
    done(QDialog::Rejected);
}

// Has Runbook reload the store first, then copies the two options into the check boxes. Without a
// store the boxes stay as they are.
void DlgStg::loadSettingsToGui()
{
    if (mRunbook)
        mRunbook->loadSettings();
    zv::ISettings* store = mRunbook ? mRunbook->settings() : nullptr;
    if (!store)
        return;
    // The box's present state is the default, so a missing key leaves it unchanged.
    chbAutoStart->setChecked(store->getBool("Settings", "AutoStart", chbAutoStart->isChecked()));
    chbMaximized->setChecked(store->getBool("Settings", "Maximized", chbMaximized->isChecked()));
}

// Writes both options into the store before asking Runbook to save it; the other order would leave
// the new values out of the save. RunbookPlugin::initialize reads the same two keys, so section
// and key names must agree in both places.
void DlgStg::saveSettingsFromGui()
{
    zv::ISettings* store = mRunbook ? mRunbook->settings() : nullptr;
    if (store) {
        store->setBool("Settings", "AutoStart", chbAutoStart->isChecked());
        store->setBool("Settings", "Maximized", chbMaximized->isChecked());
    }
    if (mRunbook)
        mRunbook->saveSettings();
}

// Borrows the project's settings widget for the time of one exec(). The page is loaded and
// inserted before, then told the result, taken out and detached after. The project may be null, or
// have no settings object or no widget; the general options work regardless.
bool DlgStg::openSettings(IMeasProject* project, bool fromPreview)
{
    openedFromPreview = fromPreview;
    IMeasProjectStg* pageObject = project ? project->settings() : nullptr;
    QWidget* added = nullptr;
    if (pageObject && pageObject->widget()) {
        pageObject->loadSettingsToGui();
        added = pageObject->widget();
        if (added) {
            // The caller styled the dialog before this widget was in it, so the widget needs its
            // own call.
            if (mRunbook)
                mRunbook->setDarkLook(added);
            projectLayout->addWidget(added, 0, 0);
        }
    }
    loadSettingsToGui();
    // The list would take the first focus and, with it, select "General": the preview's page
    // stays up until the user picks an entry.
    if (QPushButton* ok = bbOkCancel->button(QDialogButtonBox::Ok))
        ok->setFocus();
    const bool accepted = exec() == QDialog::Accepted;
    // Called for OK and Cancel alike, with the result as argument, and while the widget is still
    // in the dialog.
    if (pageObject)
        pageObject->closeSettings(accepted);
    if (added) {
        // The page belongs to the project: out of the dialog before the dialog dies.
        projectLayout->removeWidget(added);
        // removeWidget only takes the widget out of the layout; pgProject remains its parent until
        // this line, and would delete it together with the dialog.
        added->setParent(nullptr);
    }
    if (accepted)
        saveSettingsFromGui();
    return accepted;
}

} // namespace PluginRunbook
