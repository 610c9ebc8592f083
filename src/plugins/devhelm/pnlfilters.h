// The "Filters" panel (chooses the filter the controller applies to every shown frame, opens
// its settings, adds and removes filter groups) and its two dialogs: "Filter Settings", a
// property tree of a filter's parameters, and "Filter Group Settings", the filters of a group
// in order. GUI thread only.
#pragma once

#include <QDialog>
#include <QWidget>

#include <vector>

#include "zv/IDataFilter.h"

class Ui_PnlFilters;
class Ui_DlgFilterStg;
class Ui_DlgFilterGroup;

namespace zv {
class IZarvo;
class IDev;
class IParamMgr;
} // namespace zv

namespace PluginDevhelm {

class DevCtrlMpx;

class PnlFilters : public QWidget
{
    Q_OBJECT
public:
    PnlFilters(QWidget* parent, DevCtrlMpx* ctrl);
    ~PnlFilters() override;

    zv::IDataFilter* currentFilter() const { return mFilter; }
    const std::vector<zv::IDataFilter*>& filterList() const { return mFilters; }
    Ui_PnlFilters* form() const { return ui; }

public slots:
    void onFiltersChanged();
    void on_cmbFilter_currentIndexChanged(int index);
    void on_chbFilterOn_clicked();
    void on_btFilterStg_clicked();
    void on_btFilterGroupAdd_clicked();
    void on_btFilterGroupRemove_clicked();

private:
    Ui_PnlFilters* ui;
    DevCtrlMpx* mCtrl;
    zv::IDataFilter* mFilter = nullptr;
    std::vector<zv::IDataFilter*> mFilters;
};

class DlgFilterStg : public QDialog
{
    Q_OBJECT
public:
    explicit DlgFilterStg(QWidget* parent);
    ~DlgFilterStg() override;
    // Shows the parameters (edited in place) and runs the dialog.
    void editFilterParams(zv::IParamMgr* params);
    Ui_DlgFilterStg* form() const { return ui; }

private:
    Ui_DlgFilterStg* ui;
};

} // namespace PluginDevhelm

class DlgFilterGroup : public QDialog
{
    Q_OBJECT
public:
    explicit DlgFilterGroup(QWidget* parent);
    ~DlgFilterGroup() override;
    // Fills the lists with the device's filters (groups left out) and the group's members,
    // and runs the dialog; OK writes the right-hand list into the group.
    void editFilterGroup(zv::IZarvo* zarvo, zv::IDev* dev, zv::IDataFilterGroup* group);
    Ui_DlgFilterGroup* form() const { return ui; }

public slots:
    void on_btAdd_clicked();
    void on_btRemove_clicked();
    void on_bbOkCancel_accepted();
    void on_bbOkCancel_rejected();

private:
    Ui_DlgFilterGroup* ui;
    zv::IZarvo* mZarvo = nullptr;
    zv::IDataFilterGroup* mGroup = nullptr;
};
