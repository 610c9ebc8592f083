#include "dacpanel.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devctrlmpx.h"
#include "qsmallwidgets.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"

// Outside any namespace: the macro names a function of the global namespace.
static void initDacPanelResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(dacpanel);
        return true;
    }();
    (void)done;
}

void Ui_DacPanel::setupUi(QWidget* form)
{
    if (form->objectName().isEmpty())
        form->setObjectName("DacPanel");
    form->resize(594, 218);
    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setContentsMargins(5, 5, 5, 5);
    widget_2 = new QWidget(form);
    widget_2->setObjectName("widget_2");
    horizontalLayout->addWidget(widget_2);

    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    gridLayout->setHorizontalSpacing(10);
    gridLayout->setContentsMargins(-1, -1, 0, -1);

    saChips = new QHorizontalScrollArea(form);
    saChips->setObjectName("saChips");
    saChips->setFrameShape(QFrame::NoFrame);
    saChips->setLineWidth(0);
    saChips->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    saChips->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    saChips->setWidgetResizable(true);
    saChips->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    saChipsContent = new QWidget();
    saChipsContent->setObjectName("saChipsContent");
    horizontalLayout_2 = new QHBoxLayout(saChipsContent);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    sbbChips = new QSwitchableButtonBar(saChipsContent);
    sbbChips->setObjectName("sbbChips");
    horizontalLayout_2->addWidget(sbbChips);
    saChips->setWidget(saChipsContent);
    gridLayout->addWidget(saChips, 0, 0, 1, 1);

    chbRelative = new QCheckBox(form);
    chbRelative->setObjectName("chbRelative");
    gridLayout->addWidget(chbRelative, 0, 1, 1, 1);

    btResetDacs = new QToolButton(form);
    btResetDacs->setObjectName("btResetDacs");
    btResetDacs->setIcon(QIcon(":/devhelm/toolbar2/icons/reset.png"));
    gridLayout->addWidget(btResetDacs, 0, 2, 1, 1);

    saDacs = new QAdjustingScrollArea(form);
    saDacs->setObjectName("saDacs");
    QSizePolicy expanding(QSizePolicy::Expanding, QSizePolicy::Expanding);
    expanding.setVerticalStretch(1);
    saDacs->setSizePolicy(expanding);
    saDacs->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    saDacs->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    saDacs->setWidgetResizable(true);
    scrollAreaWidgetContents = new QWidget();
    scrollAreaWidgetContents->setObjectName("scrollAreaWidgetContents");
    saDacs->setWidget(scrollAreaWidgetContents);
    gridLayout->addWidget(saDacs, 1, 0, 1, 3);

    verticalSpacer = new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout->addItem(verticalSpacer, 2, 0, 1, 2);

    horizontalLayout->addLayout(gridLayout);
    horizontalLayout->setStretch(1, 1);

    retranslateUi(form);
    QMetaObject::connectSlotsByName(form);
}

void Ui_DacPanel::retranslateUi(QWidget* form)
{
    form->setWindowTitle(QWidget::tr("Form"));
    chbRelative->setText(QWidget::tr("Relative"));
    btResetDacs->setToolTip(QWidget::tr("Set DACs to default values"));
    btResetDacs->setText(QWidget::tr("..."));
}

namespace PluginDevhelm {

namespace {

// The living panels by listener key. A device may still be running a listener that was
// removed on another thread, so the listener never dereferences its datum directly: it looks
// the panel up and emits while holding the lock, and a destructor that removes the panel
// waits for it.
std::recursive_mutex gPanelsLock;
std::map<long, DacPanel*> gPanels;
long gNextKey = 0;

constexpr const char* kDacsChanged = "DacsChanged";
constexpr const char* kChangedStyle = "background-color: #ffd3a1;";

} // namespace

DacPanel::DacPanel(QWidget* parent, zv::IDevMpx* device, DevCtrlMpx* controller)
    : QWidget(parent), mForm(new Ui_DacPanel), mDevice(device), mController(controller)
{
    initDacPanelResources();
    mForm->setupUi(this);
    {
        std::lock_guard<std::recursive_mutex> hold(gPanelsLock);
        mListenerKey = ++gNextKey;
        gPanels[mListenerKey] = this;
    }
    if (mDevice)
        mDevice->registerEvent(kDacsChanged, &DacPanel::dacsChangedListener, mListenerKey);
    connect(this, &DacPanel::sigDacsChanged, this, &DacPanel::onDacsChanged);
    setupGui();
}

DacPanel::~DacPanel()
{
    if (mDevice)
        mDevice->unregisterEvent(kDacsChanged, &DacPanel::dacsChangedListener, mListenerKey);
    {
        std::lock_guard<std::recursive_mutex> hold(gPanelsLock);
        gPanels.erase(mListenerKey);
    }
    delete mForm;
}

void DacPanel::dacsChangedListener(long, long user)
{
    std::lock_guard<std::recursive_mutex> hold(gPanelsLock);
    auto found = gPanels.find(user);
    if (found != gPanels.end())
        emit found->second->sigDacsChanged();
}

void DacPanel::setupGui()
{
    zv::IMpxDacs* dacs = mDevice ? mDevice->dacs() : nullptr;
    const int chips = mDevice ? static_cast<int>(mDevice->chipCount()) : 0;
    const std::vector<std::string> names = dacs ? dacs->names() : std::vector<std::string>();
    const bool several = chips > 1;

    mForm->chbRelative->setVisible(several);
    for (int c = 1; c <= chips; ++c)
        mForm->sbbChips->addButton(QString("Chip %1").arg(c));
    connect(mForm->sbbChips, &QSwitchableButtonBar::sigButtonChange, this, &DacPanel::onChipChange);

    auto* container = new QWidget();
    container->setObjectName("wgDacs");
    auto* columns = new QHBoxLayout(container);
    for (size_t k = 0; k < names.size(); ++k) {
        auto* column = new QVBoxLayout();
        auto* label = new QLabel(QString::fromStdString(names[k]), container);
        column->addWidget(label);
        auto* box = new QSpinBox(container);
        box->setMinimum(0);
        box->setMaximum(std::max(0, dacs->maxValue(static_cast<unsigned>(k))));
        box->setKeyboardTracking(false);
        box->setToolTip(QString("%1 in DAC steps (0 to %2)").arg(QString::fromStdString(names[k])).arg(box->maximum()));
        column->addWidget(box);
        mSpinBoxes.append(box);
        if (several) {
            auto* all = new QCheckBox("All", container);
            column->addWidget(all);
            mAllBoxes.append(all);
        }
        columns->addLayout(column);
        auto* separator = new QFrame(container);
        separator->setFixedWidth(2);
        separator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        separator->setStyleSheet("background-color: #c0c0c0;");
        columns->addWidget(separator);
        connect(box, &QSpinBox::valueChanged, this, &DacPanel::onDacChange);
    }
    columns->setContentsMargins(5, 5, 5, 5);
    container->setContentsMargins(0, 0, 0, 0);
    container->adjustSize();
    if (several)
        mForm->saDacs->setMinimumHeight(container->height() + 2);
    mForm->saDacs->setWidget(container);
    mForm->scrollAreaWidgetContents = container;
    container->installEventFilter(mForm->saDacs);
    loadDacValues();
}

void DacPanel::loadDacValues()
{
    zv::IMpxDacs* dacs = mDevice ? mDevice->dacs() : nullptr;
    if (!dacs)
        return;
    for (int k = 0; k < mSpinBoxes.size(); ++k) {
        QSpinBox* box = mSpinBoxes[k];
        const QSignalBlocker quiet(box);
        // A value the set refuses to give (negative code) leaves the box as it was.
        const int value = dacs->dac(static_cast<unsigned>(k), mCurrentChip);
        if (value >= 0)
            box->setValue(value);
        box->setStyleSheet(QString());
    }
}

void DacPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!mUpdating)
        loadDacValues();
}

void DacPanel::onDacsChanged()
{
    if (isVisible() && !mUpdating)
        loadDacValues();
}

void DacPanel::onChipChange(int chip)
{
    mCurrentChip = chip;
    loadDacValues();
}

void DacPanel::on_btResetDacs_clicked()
{
    if (zv::IMpxDacs* dacs = mDevice ? mDevice->dacs() : nullptr)
        dacs->setDefault();
}

void DacPanel::onDacChange(int value)
{
    auto* box = qobject_cast<QSpinBox*>(sender());
    const int dac = static_cast<int>(mSpinBoxes.indexOf(box));
    if (dac < 0)
        return;
    box->setStyleSheet(kChangedStyle);
    writeDac(dac, value);
}

void DacPanel::writeDac(int dac, int value)
{
    zv::IMpxDacs* dacs = mDevice ? mDevice->dacs() : nullptr;
    if (!dacs || !mController)
        return;
    const unsigned k = static_cast<unsigned>(dac);
    const int chips = static_cast<int>(mDevice->chipCount());
    if (chips == 1) {
        if (value != dacs->dac(k, mCurrentChip))
            mController->setDacValue(dac, mCurrentChip, value, false);
        return;
    }
    if (dac >= mAllBoxes.size() || !mAllBoxes[dac]->isChecked()) {
        mController->setDacValue(dac, mCurrentChip, value, false);
        return;
    }
    const bool relative = mForm->chbRelative->isChecked();
    const int delta = value - dacs->dac(k, mCurrentChip);
    const int maximum = dacs->maxValue(k);
    mUpdating = true;
    for (int chip = 0; chip < chips; ++chip) {
        const int v = relative ? dacs->dac(k, chip) + delta : value;
        mController->setDacValue(dac, chip, std::clamp(v, 0, std::max(0, maximum)), true);
    }
    mUpdating = false;
    mController->setDacValuesToDevice();
}

} // namespace PluginDevhelm
