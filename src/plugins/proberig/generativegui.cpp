/*
 * Turns JSON entries into named Qt widgets and wires the editable ones to updateParamOnSignal().
 * addWidgets() splits a section into entries, and createWidget() makes a container for each, lets
 * the method for its type fill it, and puts it into the layout of the parent the entry names.
 * Parents are looked up by object name, so a parent must exist before the entries that refer to
 * it. Widget, container and caption names all derive from one key and prefix, which ties them
 * together.
 */
#include "generativegui.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "testlog.h"

namespace gengui {

namespace {

// The length is passed along, so the conversion does not depend on a terminating zero.
QString qtext(const std::string& text) { return QString::fromUtf8(text.c_str(), int(text.size())); }

} // namespace

GenerativeGui::GenerativeGui(QWidget* parent) : QWidget(parent) {}

void GenerativeGui::addWidgets(const nlohmann::json& section, const std::string& prefix)
{
    if (section.is_null())
        return;
    if (section.is_object()) {
        // Each member value is taken as an entry of its own, so a single entry belongs in
        // createWidget(), not here.
        for (const auto& member : section.items())
            createWidget(member.key(), member.value(), prefix);
    } else if (section.is_array()) {
        // Array elements have no key, so the index serves: with prefix "DIGTEST" the first widget
        // is named "DIGTEST:0".
        for (size_t i = 0; i < section.size(); ++i)
            createWidget(std::to_string(i), section[i], prefix);
    } else {
        // A plain value such as a number or string ends up in createWidget(), which rejects it as
        // not being an object.
        createWidget("", section, prefix);
    }
}

void GenerativeGui::createWidget(const std::string& key, const nlohmann::json& entry, const std::string& prefix)
{
    if (!entry.is_object())
        throwAndLogRunTime("widget data is not json object");
    if (!entry.contains("type"))
        throwAndLogRunTime("JSON data must contain a 'type' key");
    // "parent" is required: at() throws the JSON library's exception when it is missing.
    const std::string parentName = entry.at("parent").get<std::string>();
    // The search covers descendants at any depth but not this form itself. A null result is not
    // caught here; addWidget() below throws for it.
    QWidget* parent = findChild<QWidget*>(qtext(parentName), Qt::FindChildrenRecursively);
    const std::string type = entry.at("type").get<std::string>();
    // Owned here until it is in its parent's layout: a failure on the way deletes it, so no
    // widget without a parent is left behind.
    std::unique_ptr<QWidget> container(new QWidget(parent));
    if (type == "QSpinBox")
        createSpinBox(key, entry, container.get(), prefix);
    else if (type == "QLineEdit")
        createLineEdit(key, entry, container.get(), prefix);
    else if (type == "QLabel")
        createLabel(key, entry, container.get(), prefix);
    else {
        logWarning("createWidget - unknown type " + type);
        return;
    }
    // For key "maxCountBadPixels" and prefix "DIGTEST" this gives
    // "DIGTEST:maxCountBadPixelsContainer".
    container->setObjectName(qtext(createParamContainerName(key, prefix)));
    addWidget(container.get(), parent);
    // From here the Qt parent alone owns the container. Releasing before addWidget() would leak it
    // when the parent was not found.
    container.release();
}

void GenerativeGui::createSpinBox(const std::string& key, const nlohmann::json& entry, QWidget* container,
                                  const std::string& prefix)
{
    if (!container)
        throwAndLogRunTime("container in nullptr");
    // The layout must be installed before the caption is added, or addWidget() would give the
    // container a vertical box and the caption would sit above the field.
    auto* layout = new QHBoxLayout(container);
    auto* spin = new QSpinBox(container);
    // Named before it is connected, because the setters below can already trigger
    // updateParamOnSignal(), which may look at the name.
    spin->setObjectName(qtext(createParamWidgetName(key, prefix)));
    connectWidget(spin);
    // The range comes before the value, since a spin box clamps to its current range. With "max"
    // 1000 and "default" 500, setting the value first would leave 99, Qt's initial maximum.
    if (entry.contains("min"))
        spin->setMinimum(entry.at("min").get<int>());
    if (entry.contains("max"))
        spin->setMaximum(entry.at("max").get<int>());
    if (entry.contains("default"))
        spin->setValue(entry.at("default").get<int>());
    if (entry.contains("tip"))
        spin->setToolTip(qtext(entry.at("tip").get<std::string>()));
    // The caption is appended first so that it stands to the left of the field in a left-to-right
    // layout.
    addLabelToContainer(key, entry, container, prefix);
    layout->addWidget(spin);
}

void GenerativeGui::createLineEdit(const std::string& key, const nlohmann::json& entry, QWidget* container,
                                   const std::string& prefix)
{
    if (!container)
        throwAndLogRunTime("container in nullptr");
    auto* layout = new QHBoxLayout(container);
    auto* edit = new QLineEdit(container);
    edit->setObjectName(qtext(createParamWidgetName(key, prefix)));
    // Already connected when the default is set, so a non-empty default runs updateParamOnSignal()
    // while the form is still being built.
    connectWidget(edit);
    if (entry.contains("default"))
        edit->setText(qtext(entry.at("default").get<std::string>()));
    if (entry.contains("tip"))
        edit->setToolTip(qtext(entry.at("tip").get<std::string>()));
    addLabelToContainer(key, entry, container, prefix);
    layout->addWidget(edit);
}

void GenerativeGui::createLabel(const std::string& key, const nlohmann::json& entry, QWidget* container,
                                const std::string& prefix)
{
    if (!container)
        throwAndLogRunTime("container in nullptr");
    auto* layout = new QHBoxLayout(container);
    auto* label = new QLabel(container);
    // Named like an input so it can be found and its text updated, but not connected:
    // connectWidget() throws for anything except line edits and spin boxes.
    label->setObjectName(qtext(createParamWidgetName(key, prefix)));
    if (entry.contains("default"))
        label->setText(qtext(entry.at("default").get<std::string>()));
    addLabelToContainer(key, entry, container, prefix);
    layout->addWidget(label);
}

void GenerativeGui::addLabelToContainer(const std::string& key, const nlohmann::json& entry, QWidget* container,
                                        const std::string& prefix)
{
    if (!container)
        throwAndLogRunTime("container in nullptr");
    auto* caption = new QLabel(container);
    caption->setObjectName(qtext(createParamLabelName(key, prefix)));
    if (entry.contains("label")) {
        caption->setText(qtext(entry.at("label").get<std::string>()) + ":");
        addWidget(caption, container);
    } else {
        // Without a "label" entry the caption would remain a child of the container outside any
        // layout, so it is deleted.
        delete caption;
    }
}

void GenerativeGui::addWidget(QWidget* child, QWidget* parent)
{
    if (!child || !parent)
        throwAndLogRunTime("child or parent are nullptr");
    // Constructing a layout with a parent installs it there, so the pointer need not be kept. An
    // existing layout of any kind is reused.
    if (!parent->layout())
        new QVBoxLayout(parent);
    parent->layout()->addWidget(child);
}

void GenerativeGui::connectWidget(QObject* object)
{
    if (!object)
        throwAndLogRunTime("widget is nullptr");
    // With this form as context object, Qt drops the connection when either the form or the widget
    // is destroyed.
    if (auto* edit = qobject_cast<QLineEdit*>(object))
        connect(edit, &QLineEdit::textChanged, this, [this] { updateParamOnSignal(); });
    else if (auto* spin = qobject_cast<QSpinBox*>(object))
        connect(spin, &QSpinBox::valueChanged, this, [this] { updateParamOnSignal(); });
    else
        throwAndLogRunTime("unknown type of widget");
}

void GenerativeGui::removeWidget(QWidget* widget)
{
    if (!widget)
        throwAndLogRunTime("widget is nullptr");
    QWidget* parent = widget->parentWidget();
    if (!parent || !parent->layout())
        return;
    // Taking a widget out of a layout does not delete it. The delete below is immediate and takes
    // the widget's children along, so do not call this from one of its own signals.
    parent->layout()->removeWidget(widget);
    delete widget;
}

std::string GenerativeGui::createParamWidgetName(const std::string& key, const std::string& prefix)
{
    // "DIGTEST" and "maxCountBadPixels" give "DIGTEST:maxCountBadPixels"; without a prefix the key
    // stands alone, with no colon.
    return prefix.empty() ? key : prefix + ":" + key;
}

std::string GenerativeGui::createParamContainerName(const std::string& key, const std::string& prefix)
{
    return createParamWidgetName(key, prefix) + "Container";
}

std::string GenerativeGui::createParamLabelName(const std::string& key, const std::string& prefix)
{
    return createParamWidgetName(key, prefix) + "Label";
}

// Reverses createParamWidgetName() only for keys and prefixes without a colon; one inside a key
// yields an extra part. A name built without a prefix gives a single part.
std::vector<std::string> GenerativeGui::parseParamWidgetName(const std::string& name) { return splitString(name, ":"); }

} // namespace gengui
