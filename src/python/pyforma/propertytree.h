// "PropertyTreeView": a two-level property editor for scripts over a QPropertyTreeView of
// the widget library. Group heading rows hold typed value rows (int, float, bool, text, a
// choice among texts) that the user edits in place; scripts add, set and read rows, and the
// member `changed` is called with (group, name, value) for each edit made in the view.
//
// The view object owns a model of its own. Its two maps (group name -> heading row, and
// "group_name" -> value row) point into the model's tree and are guarded by the object's
// mutex; the model, the rows and the view are touched on the GUI thread only.
#pragma once

#include "controls.h"

#include "qproperty.h"
#include "qpropertymodel.h"
#include "qpropertytreeview.h"

#include <QMutex>
#include <QObject>
#include <QPointer>

#include <map>
#include <string>

class SPropertyTreeView;

struct TPropertyTreeView
{
    PyObject_HEAD
    QPropertyTreeView* widget;
    // Owned; made, and deleted, on the GUI thread. The model belongs to the relay.
    SPropertyTreeView* relay;
    QPropertyModel* model;
    // Owned; guards groups and items.
    QMutex* mutex;
    std::map<std::string, QEmptyProperty*>* groups;
    std::map<std::string, QProperty*>* items;
    // The script's callback; null while unset.
    PyObject* changed;
};

// The tree's companion: it makes the tree's model (on the view's thread, where the view
// reports the user's edits), turns the model's report of an edited cell into a call of
// `changed` with (group, name, value), and, when the tree lets go of it, takes the model off
// the view and deletes it there, never while the view paints it on another thread.
class SPropertyTreeView : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SPropertyTreeView(TPropertyTreeView* tree);
    ~SPropertyTreeView() override;

    QPointer<QPropertyTreeView> view;
    // Owned.
    QPropertyModel* model;
    // One callback call at a time.
    QMutex callMutex;

public slots:
    void onChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight);
};

extern WidgetObjectDef<TPropertyTreeView> _propTreeView;

// New reference, or null with the Python error set. GIL held.
PyObject* initPropertyTreeView(QWidget* widget);
void PropertyTreeView_pydealloc(TPropertyTreeView* self);
