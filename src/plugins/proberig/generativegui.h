// A widget that builds the setting and result widgets of a test window from the entries of a
// test description. Each entry ("type", "parent", "label", "min", "max", "default", "tip")
// becomes a container in the named parent holding an optional caption and the widget; names
// are "<test key>:<parameter key>" (with "Container" and "Label" for container and
// caption), so that the window finds a parameter's widget again by name. Every change of a
// generated spin box or line edit runs updateParamOnSignal.
//
// Failures are logged to the test log and raised as std::runtime_error (throwAndLogRunTime);
// the JSON library's own errors for members of the wrong kind pass through. Widgets built
// before a failure stay. GUI thread only.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QObject;

namespace gengui {

class GenerativeGui : public QWidget
{
    Q_OBJECT
public:
    explicit GenerativeGui(QWidget* parent = nullptr);

    // Runs when a generated spin box or line edit changes; sender() is that widget.
    virtual void updateParamOnSignal() = 0;

    // Every member of section (object members in key order, array elements by index); null
    // builds nothing.
    void addWidgets(const nlohmann::json& section, const std::string& prefix);
    // One entry. "widget data is not json object"; "JSON data must contain a 'type' key"; an
    // unknown type is only a warning. A container whose "parent" names no widget of this form
    // is deleted again ("child or parent are nullptr").
    void createWidget(const std::string& key, const nlohmann::json& entry, const std::string& prefix);
    void createSpinBox(const std::string& key, const nlohmann::json& entry, QWidget* container, const std::string& prefix);
    void createLineEdit(const std::string& key, const nlohmann::json& entry, QWidget* container, const std::string& prefix);
    void createLabel(const std::string& key, const nlohmann::json& entry, QWidget* container, const std::string& prefix);
    void addLabelToContainer(const std::string& key, const nlohmann::json& entry, QWidget* container,
                             const std::string& prefix);
    // Appends child to parent's layout, giving parent a vertical box layout when it has none.
    static void addWidget(QWidget* child, QWidget* parent);
    void connectWidget(QObject* object);
    // Takes the widget out of its parent's layout and deletes it; a widget whose parent has no
    // layout is left alone.
    static void removeWidget(QWidget* widget);

    static std::string createParamWidgetName(const std::string& key, const std::string& prefix);
    static std::string createParamContainerName(const std::string& key, const std::string& prefix);
    static std::string createParamLabelName(const std::string& key, const std::string& prefix);
    // The name split at every ":" (test key, parameter key), empty parts kept.
    static std::vector<std::string> parseParamWidgetName(const std::string& name);
};

} // namespace gengui
