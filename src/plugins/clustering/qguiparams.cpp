/*
 * Keeps each parameter in two places, an owner's variable and a tree row, and copies between them.
 * The add functions register both under one key; the key leads to the row and the variable, and
 * the row leads back to its key. A committed edit arrives from the model's signal and goes into
 * the variable, while changes the owner makes in code reach the row through setToGui. Saving reads
 * the rows, and loading fills the rows first and the variables from them. The variables are held
 * by bare address, so they must outlive their registration.
 */
#include "qguiparams.h"

#include "strutils.h"
#include "zv/ISettings.h"

namespace {

// The row's class is the sole record of the variable's type: it picks the cast applied to the
// untyped pointer.
enum class Kind { Int, Double, Bool, String, Other };

// The double row class derives from the integer one, so it has to be asked first.
Kind kindOf(const QProperty* row)
{
    if (dynamic_cast<const QDoubleProperty*>(row))
        return Kind::Double;
    if (dynamic_cast<const QIntegerProperty*>(row))
        return Kind::Int;
    if (dynamic_cast<const QBoolProperty*>(row))
        return Kind::Bool;
    if (dynamic_cast<const QStringProperty*>(row))
        return Kind::String;
    return Kind::Other;
}

// The row's value; a boolean row's display text is "Yes"/"No", so its raw value is read.
QVariant rowValue(const QProperty* row)
{
    if (kindOf(row) == Kind::Bool)
        return row->getValue();
    return row->data(1, Qt::DisplayRole);
}

void storeInto(const QProperty* row, void* variable)
{
    const QVariant value = rowValue(row);
    switch (kindOf(row)) {
    case Kind::Int:
        *static_cast<int*>(variable) = value.toInt();
        break;
    case Kind::Double:
        *static_cast<double*>(variable) = value.toDouble();
        break;
    case Kind::Bool:
        *static_cast<bool*>(variable) = value.toBool();
        break;
    case Kind::String:
        *static_cast<std::string*>(variable) = value.toString().toUtf8().toStdString();
        break;
    case Kind::Other:
        break;
    }
}

QString fromUtf8(const std::string& text)
{
    // Up to the first NUL, as a C string would end.
    return QString::fromUtf8(text.c_str());
}

// Section and key of a parameter key: its first two pieces cut at "_".
std::pair<std::string, std::string> sectionAndKey(const std::string& key)
{
    // "Filter_MinSize" gives section "Filter" and key "MinSize". Further pieces are dropped, so
    // "A_b_c" and "A_b_d" would share one stored entry, hence the ban on "_" in names.
    const std::vector<std::string> parts = str::split(key, "_", false);
    return {parts.empty() ? std::string() : parts[0], parts.size() > 1 ? parts[1] : std::string()};
}

} // namespace

QGuiParams::QGuiParams()
{
    connect(&model, &QPropertyModel::onDataChangedByEditor, this, &QGuiParams::onDataChangedByEditor);
}

QGuiParams::~QGuiParams() = default;

QEmptyProperty* QGuiParams::getGroupOrCreate(const char* group)
{
    const std::string name = group ? group : "";
    auto found = groups.find(name);
    if (found != groups.end())
        return found->second;
    auto* row = new QEmptyProperty(QString::fromUtf8(name.c_str()));
    groups[name] = row;
    model.addProperty(row, QString::fromUtf8(name.c_str()), QString(), true);
    return row;
}

void QGuiParams::addRow(const char* group, const char* name, QProperty* row, void* variable)
{
    QEmptyProperty* parent = getGroupOrCreate(group);
    const std::string key = std::string(group ? group : "") + "_" + (name ? name : "");
    // When a key is registered again, the earlier row loses its way back to the key, so an edit of
    // it no longer reaches a variable.
    auto old = properties.find(key);
    if (old != properties.end())
        propertyKeys.erase(old->second);
    // These entries are made together and cleared together. The lookups by variables[key] rely on
    // that: a missing key would yield a null pointer to write through.
    properties[key] = row;
    variables[key] = variable;
    propertyKeys[row] = key;
    parent->addChild(row);
}

// The variable is read at once for the row's first value, so it must be set before the call. The
// range goes to the row alone; the variable is not checked against it here.
void QGuiParams::addInt(const char* group, const char* name, const char* label, int* variable, int minimum,
                        int maximum, bool editable)
{
    addRow(group, name, new QIntegerProperty(QString::fromUtf8(label), *variable, minimum, maximum, editable),
           variable);
}

void QGuiParams::addDouble(const char* group, const char* name, const char* label, double* variable,
                           double minimum, double maximum, bool editable)
{
    addRow(group, name, new QDoubleProperty(QString::fromUtf8(label), *variable, minimum, maximum, 1, editable),
           variable);
}

void QGuiParams::addBool(const char* group, const char* name, const char* label, bool* variable, bool editable)
{
    addRow(group, name, new QBoolProperty(QString::fromUtf8(label), *variable, editable), variable);
}

void QGuiParams::addString(const char* group, const char* name, const char* label, std::string* variable,
                           bool editable)
{
    addRow(group, name, new QStringProperty(QString::fromUtf8(label), fromUtf8(*variable), editable), variable);
}

void QGuiParams::getFromGui()
{
    // Read-only rows are passed over, so a variable the owner updates is not overwritten by the
    // older value on display.
    for (auto& [key, row] : properties)
        if (row->isEditable())
            storeInto(row, variables[key]);
}

void QGuiParams::setToGuiImpl()
{
    for (auto& [key, row] : properties) {
        void* variable = variables[key];
        switch (kindOf(row)) {
        case Kind::Int:
            row->setValue(QVariant(*static_cast<int*>(variable)));
            break;
        case Kind::Double:
            row->setValue(QVariant(*static_cast<double*>(variable)));
            break;
        case Kind::Bool:
            row->setValue(QVariant(*static_cast<bool*>(variable)));
            break;
        case Kind::String:
            row->setValue(QVariant(fromUtf8(*static_cast<std::string*>(variable))));
            break;
        case Kind::Other:
            break;
        }
    }
}

void QGuiParams::repaintView()
{
    // The guarded pointer turns null when the view is destroyed, so the parameters can outlive
    // their view.
    if (treeView)
        treeView->repaint();
}

void QGuiParams::setToGui()
{
    setToGuiImpl();
    model.setDataChanged();
    repaintView();
}

void QGuiParams::clear()
{
    // The maps hold bare row pointers, so they are emptied before the model lets go of its rows.
    // The owner's variables keep their values.
    propertyKeys.clear();
    properties.clear();
    variables.clear();
    groups.clear();
    model.clear();
}

void QGuiParams::saveToSettings(zv::ISettings* settings)
{
    if (!settings)
        return;
    // What gets stored is the row's value. A variable changed in code needs setToGui first: with 5
    // in an editable variable and 3 still in its row, this call puts 3 back and 3 is saved.
    getFromGui();
    for (auto& [key, row] : properties) {
        const QVariant value = rowValue(row);
        const auto [section, name] = sectionAndKey(key);
        switch (kindOf(row)) {
        case Kind::Int:
            settings->setInt(section.c_str(), name.c_str(), value.toInt());
            break;
        case Kind::Double:
            settings->setDouble(section.c_str(), name.c_str(), value.toDouble());
            break;
        case Kind::Bool:
            settings->setBool(section.c_str(), name.c_str(), value.toBool());
            break;
        case Kind::String:
            settings->setString(section.c_str(), name.c_str(), value.toString().toUtf8().constData());
            break;
        case Kind::Other:
            break;
        }
    }
}

void QGuiParams::loadFromSettings(zv::ISettings* settings)
{
    // The variables go into the rows first, so that each present value can serve as the default
    // for its entry in the store. Without a store this still brings the rows up to date.
    setToGuiImpl();
    if (settings) {
        for (auto& [key, row] : properties) {
            const QVariant current = rowValue(row);
            const auto [section, name] = sectionAndKey(key);
            switch (kindOf(row)) {
            case Kind::Int:
                row->setValue(settings->getInt(section.c_str(), name.c_str(), current.toInt()));
                break;
            case Kind::Double:
                row->setValue(settings->getDouble(section.c_str(), name.c_str(), current.toDouble()));
                break;
            case Kind::Bool:
                row->setValue(settings->getBool(section.c_str(), name.c_str(), current.toBool()));
                break;
            case Kind::String: {
                // The default's bytes belong to a temporary that ends with this statement, so the
                // result is copied into a string of its own before use.
                const std::string text = settings->getString(section.c_str(), name.c_str(),
                                                             current.toString().toUtf8().constData());
                row->setValue(QString::fromUtf8(text.c_str()));
                break;
            }
            case Kind::Other:
                break;
            }
        }
        // Carries the loaded values on into the variables of editable rows.
        getFromGui();
    }
    model.setDataChanged();
    repaintView();
}

void QGuiParams::onDataChangedByEditor(QProperty* row)
{
    if (!row || !row->isEditable())
        return;
    // Rows that were never registered as parameters, such as group rows, have no key and are
    // ignored.
    auto found = propertyKeys.find(row);
    if (found == propertyKeys.end())
        return;
    storeInto(row, variables[found->second]);
}
