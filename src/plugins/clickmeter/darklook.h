// The particle viewer's dark look for the whole application: Qt's Fusion style, a dark
// palette (the same in every colour group) and blue tooltips. GUI thread.
#pragma once

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>

namespace PluginClickmeter {

inline QPalette darkPalette()
{
    const QColor window(49, 52, 60), text(201, 203, 207);
    const struct {
        QPalette::ColorRole role;
        QColor color;
    } roles[] = {
        {QPalette::Window, window},          {QPalette::Button, window},
        {QPalette::AlternateBase, window},   {QPalette::WindowText, text},
        {QPalette::Text, text},              {QPalette::ButtonText, text},
        {QPalette::ToolTipBase, text},       {QPalette::ToolTipText, text},
        {QPalette::Base, QColor(23, 21, 27)}, {QPalette::BrightText, QColor(Qt::red)},
        {QPalette::Link, QColor(42, 130, 218)}, {QPalette::Highlight, QColor(38, 64, 88)},
        {QPalette::HighlightedText, QColor(Qt::white)},
    };
    QPalette palette;
    // Roles missing from the table keep what the default-constructed palette holds.
    for (const auto& r : roles)
        palette.setBrush(r.role, QBrush(r.color, Qt::SolidPattern));
    return palette;
}

inline void applyDarkLook()
{
    // The cast gives null when there is no application object or only a core application without
    // widgets; nothing is changed then.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    // darkPalette gives tooltip text and background the same grey, so it is this sheet's colours
    // that keep the text readable.
    app->setStyleSheet(
        QStringLiteral("QToolTip { color: #ffffff; background-color: #2a82da; border: 1px solid white; }"));
    // The factory returns null for a style it cannot create; the current style then stays and the
    // palette is still applied. setStyle takes ownership of the new style.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
    QApplication::setPalette(darkPalette());
}

} // namespace PluginClickmeter
