// A property tree over the typed parameters of one parameter list (a device's, a hardware
// device's or a data filter's): one row per parameter with the limits of its type, a choice
// list for parameters with aliases, read-only rows for read-only parameters. An edit is
// written into the parameter at once and the row then shows what the parameter holds. GUI
// thread only; parameter setters run their owner's change function on this thread.
#pragma once

#include "qpropertytreeview.h"

#include <QString>

namespace zv {
class IParam;
class IParamMgr;
} // namespace zv

class QProperty;
class QPropertyModel;

// Colours value cells by the comparison sign in their text and shades the other rows.
class CustomDelegate : public QPropertyDelegate
{
    Q_OBJECT
public:
    explicit CustomDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class QParamsBrowser : public QPropertyTreeView
{
    Q_OBJECT
public:
    explicit QParamsBrowser(QWidget* parent = nullptr);

    // Shows the list's parameters; a null list changes nothing. The list is borrowed: the
    // caller keeps it alive while it is shown, or sets another one before dropping it.
    void setParams(zv::IParamMgr* params);
    // Lets the list go (its owner is going away): the rows stay as they were last shown,
    // refreshes and edits no longer reach any parameter.
    void releaseParams() { paramMgr = nullptr; }
    // Rebuilds every row from the list, in the list's order.
    void loadParams();
    // Brings the parameter's row up to date (and repaints it) when its value differs.
    void refreshParam(zv::IParam* param);
    // refreshParam for every parameter; rebuilds the rows when parameters came or went.
    void refreshParams();

    zv::IParamMgr* params() const { return paramMgr; }
    QPropertyModel* propertyModel() const { return model; }
    // The text of the last refused edit (empty after an accepted one).
    QString lastError() const { return errorText; }

signals:
    // An edit that the parameter refused: the row shows the parameter's value again.
    void paramRefused(const QString& name, const QString& text);

public slots:
    // Writes an edited row into its parameter, then shows what the parameter holds.
    void userChangedData(QProperty* row);

private:
    // The row for param, or null for a type that has no row.
    static QProperty* createRow(zv::IParam* param);
    // Whether the rows name exactly the list's parameters, in order.
    bool rowsMatchList() const;
    void refuse(QProperty* row, const QString& text);

    zv::IParamMgr* paramMgr = nullptr;
    QPropertyModel* model;
    QString errorText;
};
