// The dark look of the measurement manager apart from images and plots: its palette, the tab
// widget, the two collapsible edge panels, the captioned foldable container and the status bar
// whose toggle buttons open one widget at a time. GUI thread only.
#pragma once

#include "qfancystatusbar.h"

#include <QLabel>
#include <QList>
#include <QPalette>
#include <QPointer>
#include <QRect>
#include <QScrollArea>
#include <QStatusBar>
#include <QString>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

// Makes the pictures of the tab close button and of the fold arrows, and the toggle button's
// border images of the shared widget library, available; harmless to call again. The
// constructors below call it.
void initDarkWidgetResources();

class QDarkStyle
{
public:
    // The dark palette, the same in every colour group; roles not listed keep Qt's defaults.
    static QPalette palette();
};

// A panel at the right edge of a window: a column of captioned panels in a scroll area, folded
// away to a 10-pixel strip by a click on the handle in the middle of that strip.
class ASidePanel : public QWidget
{
    Q_OBJECT
public:
    explicit ASidePanel(QWidget* parent = nullptr);

    // Adds widget (the panel takes it over) below the panels already added, captioned with
    // its window title.
    void addPanel(QWidget* widget);
    // Expands or collapses as a click on the handle does, without repainting.
    void toggle(bool expand);

    bool hovered = false;
    bool expanded = true;
    QRect handleRect;
    QScrollArea* scrollArea = nullptr;
    // The minimum width the panel had before it collapsed, given back on expansion.
    int savedMinimumWidth = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setExpanded(bool expand);
    QWidget* content_ = nullptr;
};

// The same panel at the bottom edge, its handle strip along the top; it shows and hides the
// child widgets its owner gives it.
class ABottomPanel : public QWidget
{
    Q_OBJECT
public:
    explicit ABottomPanel(QWidget* parent = nullptr);
    void toggle(bool expand);

    bool hovered = false;
    bool expanded = true;
    QRect handleRect;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setExpanded(bool expand);
};

// A container with a 23-pixel caption bar; a click in the bar folds the inner widget away.
class QCollapsiblePanel : public QWidget
{
public:
    explicit QCollapsiblePanel(QWidget* parent = nullptr);

    // Remembers widget and adds it to the layout (which makes it a child of the panel).
    void setWidget(QWidget* widget);
    // Folds (true) or unfolds the inner widget; without an inner widget only the flag changes.
    void collapsePanel(bool collapse);

    bool collapsed = false;
    QWidget* widget = nullptr;
    QVBoxLayout* layout = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The tab widget of the dark windows. Its class name is part of its style sheet.
class ATabWidget : public QTabWidget
{
    Q_OBJECT
public:
    explicit ATabWidget(QWidget* parent = nullptr);

    // The style sheets as set at construction, tab bar first.
    static QString tabBarStyleSheet();
    static QString tabWidgetStyleSheet();

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ATabBar : public QWidget
{
    Q_OBJECT
public:
    explicit ATabBar(QWidget* parent = nullptr) : QWidget(parent) {}
};

// A checkable status-bar button with a number, a title and an optional count badge: the shared
// library's toggle button, under the names the dark windows use for its texts.
class AToggleButton : public QFancyToggleButton
{
    Q_OBJECT
public:
    AToggleButton(int number, const QString& title, QWidget* parent = nullptr);

    QString& numberText = idText;
    QString& title = text;
};

// The status bar of the dark windows: each button opens its widget, at most one at a time. The
// widgets stay owned by their owners. The shared bar, painted in shades of the palette's window
// colour and with dark buttons.
class AStatusBar : public QFancyStatusBar
{
    Q_OBJECT
public:
    explicit AStatusBar(QWidget* parent = nullptr);

protected:
    QFancyToggleButton* newButton(int number, const QString& title) override;
    void paintEvent(QPaintEvent* event) override;
};
