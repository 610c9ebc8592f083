/*
 * Links the filter list of the manager to the one filter the controller applies. onFiltersChanged
 * copies the manager's pointers into mFilters in the order of the combo box, so a combo index is
 * also an index into mFilters. Each selection or click on the check box hands the controller the
 * chosen filter, or null when filtering is off. The panel never deletes a filter; groups are
 * created and removed through the manager, after which the list is read again. The two dialogs
 * edit a filter's parameters or the members of a group.
 */
#include "pnlfilters.h"

#include <QInputDialog>

#include "devctrlmpx.h"
#include "pnlimageprops.h"
#include "ui_dlgfiltergroup.h"
#include "ui_dlgfilterstg.h"
#include "ui_pnlfilters.h"
#include "zv/IDev.h"
#include "zv/IZarvo.h"

namespace PluginDevhelm {

namespace {

// Null when the controller, its zarvo or the manager is missing; callers test the result before
// use.
zv::IDataFilterMgr* filterMgr(DevCtrlMpx* ctrl) { return ctrl && ctrl->zarvo() ? ctrl->zarvo()->filterMgr() : nullptr; }

std::vector<zv::IDataFilter*> deviceFilters(zv::IDataFilterMgr* mgr, zv::IDev* dev)
{
    if (!mgr)
        return {};
    zv::PtrList<zv::IDataFilter*> list;
    mgr->deviceFilterList(dev, true, &list);
    return list.vect();
}

} // namespace

PnlFilters::PnlFilters(QWidget* parent, DevCtrlMpx* ctrl) : QWidget(parent), ui(new Ui_PnlFilters), mCtrl(ctrl)
{
    initPanelResources();
    ui->setupUi(this);
    if (ctrl)
        connect(ctrl, &DevCtrlMpx::sigFiltersChanged, this, &PnlFilters::onFiltersChanged);
    onFiltersChanged();
    // Needed for an empty list: it equals the initial mFilters, so onFiltersChanged returns early
    // and the buttons would keep the state the form gave them.
    on_cmbFilter_currentIndexChanged(mFilters.empty() ? -1 : 0);
    if (ctrl && ctrl->dev() && ctrl->dev()->deviceType() == ZV_DEVTYPE_DATADEV)
        ui->chbFilterOn->setEnabled(false);
}

PnlFilters::~PnlFilters() { delete ui; }

void PnlFilters::onFiltersChanged()
{
    std::vector<zv::IDataFilter*> list = deviceFilters(filterMgr(mCtrl), mCtrl ? mCtrl->dev() : nullptr);
    // Compares pointers and order, not names. An unchanged list keeps the user's selection, and a
    // repeated notification costs nothing.
    if (list == mFilters)
        return;
    mFilters = list;
    {
        // Clearing and filling would otherwise report index changes while the combo box is only
        // partly filled. The slot is called once below instead, with index 0 after a refill, or -1
        // for an empty list.
        const QSignalBlocker block(ui->cmbFilter);
        ui->cmbFilter->clear();
        for (zv::IDataFilter* f : mFilters)
            ui->cmbFilter->addItem(QString::fromUtf8(f->filterName().c_str()));
    }
    on_cmbFilter_currentIndexChanged(ui->cmbFilter->currentIndex());
}

void PnlFilters::on_cmbFilter_currentIndexChanged(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= mFilters.size()) {
        ui->btFilterStg->setEnabled(false);
        ui->btFilterGroupRemove->setEnabled(false);
        // Without a valid selection the controller must drop its filter too, as the old one may no
        // longer exist.
        mFilter = nullptr;
        if (mCtrl)
            mCtrl->setFilter(nullptr);
        return;
    }
    mFilter = mFilters[static_cast<size_t>(index)];
    ui->btFilterStg->setEnabled(true);
    // Only groups can be removed from here; other filters keep the button disabled.
    ui->btFilterGroupRemove->setEnabled(mFilter->filterType() == ZV_DATAFILTER_GROUP);
    // With the check box off, the choice is remembered in mFilter but not applied;
    // on_chbFilterOn_clicked applies it later.
    if (mCtrl)
        mCtrl->setFilter(ui->chbFilterOn->isChecked() ? mFilter : nullptr);
}

void PnlFilters::on_chbFilterOn_clicked()
{
    if (mCtrl)
        mCtrl->setFilter(ui->chbFilterOn->isChecked() ? mFilter : nullptr);
}

void PnlFilters::on_btFilterStg_clicked()
{
    if (!mFilter)
        return;
    // The group test comes first, so a group always gets the group dialog, and the cast below
    // relies on it. Other filters show their own window if they have one, else the generic
    // parameter tree.
    if (mFilter->filterType() == ZV_DATAFILTER_GROUP) {
        DlgFilterGroup dialog(this);
        dialog.editFilterGroup(mCtrl ? mCtrl->zarvo() : nullptr, mCtrl ? mCtrl->dev() : nullptr,
                               static_cast<zv::IDataFilterGroup*>(mFilter));
    } else if (mFilter->hasConfigGUI()) {
        mFilter->showConfigGUI();
    } else {
        DlgFilterStg dialog(this);
        dialog.editFilterParams(mFilter->parameters());
    }
}

void PnlFilters::on_btFilterGroupAdd_clicked()
{
    const QString name = QInputDialog::getText(this, "Add Group", "New Group Name", QLineEdit::Normal, QString());
    zv::IDataFilterMgr* mgr = filterMgr(mCtrl);
    // Cancelling the input gives an empty string, so it ends here just like an empty name.
    if (name.isEmpty() || !mgr)
        return;
    mgr->createFilterGroup(name.toUtf8().constData());
    onFiltersChanged();
}

void PnlFilters::on_btFilterGroupRemove_clicked()
{
    zv::IDataFilterMgr* mgr = filterMgr(mCtrl);
    if (!mFilter || !mgr)
        return;
    zv::IDataFilter* victim = mFilter;
    // The controller lets go first: the manager destroys the group inside the call.
    if (mCtrl)
        mCtrl->setFilter(nullptr);
    mFilter = nullptr;
    // Groups belong to no device (the manager lists them for every one, as this panel adds
    // them): asking for the device's own filter list refused them.
    if (victim->filterType() == ZV_DATAFILTER_GROUP)
        mgr->removeFilter(victim);
    else
        mgr->removeDeviceFilter(mCtrl ? mCtrl->dev() : nullptr, victim);
    onFiltersChanged();
    ui->cmbFilter->setCurrentIndex(mFilters.empty() ? -1 : 0);
    // setCurrentIndex emits nothing when the index stays the same, and onFiltersChanged does
    // nothing when the list did not change. The explicit call sets mFilter, the buttons and the
    // controller's filter again in both cases.
    on_cmbFilter_currentIndexChanged(ui->cmbFilter->currentIndex());
}

// ---------------------------------------------------------------------------------------

DlgFilterStg::DlgFilterStg(QWidget* parent) : QDialog(parent), ui(new Ui_DlgFilterStg) { ui->setupUi(this); }

DlgFilterStg::~DlgFilterStg() { delete ui; }

void DlgFilterStg::editFilterParams(zv::IParamMgr* params)
{
    ui->tvParams->setParams(params);
    exec();
}

} // namespace PluginDevhelm

DlgFilterGroup::DlgFilterGroup(QWidget* parent) : QDialog(parent), ui(new Ui_DlgFilterGroup) { ui->setupUi(this); }

DlgFilterGroup::~DlgFilterGroup() { delete ui; }

void DlgFilterGroup::editFilterGroup(zv::IZarvo* zarvo, zv::IDev* dev, zv::IDataFilterGroup* group)
{
    mZarvo = zarvo;
    mGroup = group;
    zv::IDataFilterMgr* mgr = zarvo ? zarvo->filterMgr() : nullptr;
    // The lists are only appended to, so a dialog object serves one edit.
    for (zv::IDataFilter* f : PluginDevhelm::deviceFilters(mgr, dev))
        if (f->filterType() != ZV_DATAFILTER_GROUP)
            ui->lsAllFilters->addItem(QString::fromUtf8(f->filterName().c_str()));
    if (group)
        for (const std::string& name : group->filters())
            ui->lsFilterInGroup->addItem(QString::fromUtf8(name.c_str()));
    exec();
}

void DlgFilterGroup::on_btAdd_clicked()
{
    // Names are copied without a check for duplicates, so a filter can stand in the group's list
    // more than once.
    for (QListWidgetItem* item : ui->lsAllFilters->selectedItems())
        ui->lsFilterInGroup->addItem(item->text());
}

// Deleting a QListWidgetItem also takes it out of its list.
void DlgFilterGroup::on_btRemove_clicked() { qDeleteAll(ui->lsFilterInGroup->selectedItems()); }

void DlgFilterGroup::on_bbOkCancel_accepted()
{
    if (mGroup) {
        // The group is emptied and filled again from the list, so its order becomes the order
        // shown. Cancel never gets here and leaves the group as it was.
        mGroup->removeAllFilters();
        for (int i = 0; i < ui->lsFilterInGroup->count(); ++i)
            mGroup->addFilter(ui->lsFilterInGroup->item(i)->text().toUtf8().constData());
    }
    close();
}

void DlgFilterGroup::on_bbOkCancel_rejected() { close(); }
