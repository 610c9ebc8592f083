// Binds plain variables of an owner (int, double, bool, std::string) to rows of a property
// tree: the owner declares each parameter once and gets a grouped editor, live write-back of
// every committed edit into the variable, and storage of every value in a settings store
// under section = group name, key = parameter name. GUI thread only; nothing is locked.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <map>
#include <string>

#include "qproperty.h"
#include "qpropertymodel.h"

namespace zv {
class ISettings;
}

class QGuiParams : public QObject
{
    Q_OBJECT
public:
    QGuiParams();
    ~QGuiParams() override;

    // The group row of that name, made (and announced to views) on first use.
    QEmptyProperty* getGroupOrCreate(const char* group);

    // Group and parameter names must not contain "_" (the key is group + "_" + name).
    void addInt(const char* group, const char* name, const char* label, int* variable, int minimum, int maximum,
                bool editable);
    void addDouble(const char* group, const char* name, const char* label, double* variable, double minimum,
                   double maximum, bool editable);
    void addBool(const char* group, const char* name, const char* label, bool* variable, bool editable);
    void addString(const char* group, const char* name, const char* label, std::string* variable, bool editable);

    // Editable rows into their variables.
    void getFromGui();
    // Every variable into its row.
    void setToGuiImpl();
    // setToGuiImpl, then a refresh of the model and a repaint of the view.
    void setToGui();
    void clear();
    void saveToSettings(zv::ISettings* settings);
    void loadFromSettings(zv::ISettings* settings);

    QPointer<QWidget> treeView;
    QPropertyModel model;
    std::map<QProperty*, std::string> propertyKeys;
    std::map<std::string, QProperty*> properties;
    std::map<std::string, void*> variables;
    std::map<std::string, QEmptyProperty*> groups;

public slots:
    void onDataChangedByEditor(QProperty* row);

private:
    void addRow(const char* group, const char* name, QProperty* row, void* variable);
    void repaintView();
};
