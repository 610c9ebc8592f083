// A dark column of large tabs (icon above a bold caption) at the left of a window, selecting
// the page of a stacked area beside it, and a tab widget that announces its closing.
// GUI thread only.
#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

class QPainter;
class QStackedLayout;
class QVBoxLayout;

// One tab's data; owned by the bar.
class FancyTab : public QObject
{
    Q_OBJECT
public:
    FancyTab(const QIcon& icon, const QString& text, QObject* parent = nullptr)
        : QObject(parent), icon(icon), text(text)
    {
    }

    QIcon icon;
    QString text;
    QString toolTip;
    bool enabled = true;
};

class QFancyTabBar : public QWidget
{
    Q_OBJECT
public:
    explicit QFancyTabBar(QWidget* parent = nullptr);
    ~QFancyTabBar() override;

    void addTab(const QIcon& icon, const QString& text);
    // An index outside 0 ... count appends.
    void insertTab(int index, const QIcon& icon, const QString& text);
    // Deletes the tab at index; indexes outside the tabs are ignored.
    void removeTab(int index);
    // Selects an enabled tab and emits currentChanged at once; otherwise nothing.
    void setCurrentIndex(int index);
    int getCurrentIndex() const { return currentIndex; }
    void setTabEnabled(int index, bool enabled);
    bool isTabEnabled(int index) const;
    void setTabText(int index, const QString& text);
    QString tabText(int index) const;
    void setTabToolTip(int index, const QString& text);
    QString tabToolTip(int index) const;
    int count() const { return static_cast<int>(tabs.size()); }

    // The font the captions are drawn and measured in.
    QFont captionFont() const;
    QSize tabSizeHint(bool minimum = false) const;
    QRect tabRect(int index) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    int hoverIndex = -1;
    int currentIndex = -1;
    QList<FancyTab*> tabs;
    QTimer selectTimer;

signals:
    void currentChanged(int index);

public slots:
    void emitCurrentIndex();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool validIndex(int index) const { return index >= 0 && index < tabs.size(); }
    int tabAt(const QPoint& pos) const;
    void paintTab(QPainter* painter, int index) const;
    QStyle* ownStyle = nullptr;
};

class QFancyTabWidget : public QWidget
{
    Q_OBJECT
public:
    explicit QFancyTabWidget(QWidget* parent = nullptr);

    void addTab(QWidget* page, const QIcon& icon, const QString& label);
    void insertTab(int index, QWidget* page, const QIcon& icon, const QString& label);
    // Takes the page out of the stack (without deleting it) and deletes its tab; the current
    // index stays as it was. Indexes outside the tabs are ignored.
    void removeTab(int index);
    void setBackgroundBrush(const QBrush& brush);
    void addCornerWidget(QWidget* widget);
    void insertCornerWidget(int position, QWidget* widget);
    // The items of the corner area's layout, its leading stretch included.
    int cornerWidgetCount() const;
    void setTabToolTip(int index, const QString& toolTip);
    void setTabText(int index, const QString& text);
    // A caption that may be long (a device's name): one wider than kMaxCaptionWidth is
    // shortened in its middle, and the whole text is the tab's tool tip, so that the tabs never
    // widen the window beyond a small or scaled screen.
    void setTabCaption(int index, const QString& text);
    static constexpr int kMaxCaptionWidth = 150;
    void setTabEnabled(int index, bool enabled);
    bool isTabEnabled(int index) const;
    int currentIndex() const;
    bool isSelectionWidgetVisible() const;
    // The page at index, or null.
    QWidget* widget(int index) const;
    // The page's index, or -1.
    int widgetIndex(QWidget* page) const;

    QColor baseColor(bool lightColored) const;
    QColor highlightColor(bool lightColored) const;
    QColor shadowColor(bool lightColored) const;
    QColor borderColor(bool lightColored) const;
    void verticalGradient(QPainter* painter, const QRect& spanRect, const QRect& clipRect, bool lightColored) const;
    void verticalGradientHelper(QPainter* painter, const QRect& spanRect, const QRect& rect,
                                bool lightColored) const;

    QFancyTabBar* tabBar;
    QWidget* cornerWidgetArea;
    QStackedLayout* modesStack;
    QWidget* selectionWidget;
    QColor sidebarColor{42, 42, 42};
    // Flat fill of the side column instead of the gradient; owners set it and repaint.
    bool drawGradient = true;

signals:
    void currentAboutToShow(int index);
    void currentChanged(int index);

public slots:
    void setCurrentIndex(int index);
    void setSelectionWidgetVisible(bool visible);

private slots:
    void showWidget(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A standard tab widget that announces when it is closed.
class QCloseTabWidget : public QTabWidget
{
    Q_OBJECT
public:
    explicit QCloseTabWidget(QWidget* parent = nullptr) : QTabWidget(parent) {}

signals:
    void sigOnClose();

protected:
    void closeEvent(QCloseEvent* event) override;
};
