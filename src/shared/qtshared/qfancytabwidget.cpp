/*
 * Builds a tab widget with a vertical strip of icon tabs beside a stack of pages. A press on a tab
 * stores the new index in the bar and starts a zero timer; the signal that follows reaches
 * showWidget, which switches the page between two signals of its own, while setCurrentIndex goes
 * the same way without the timer. Tab and page are linked only by their index, so adding and
 * removing touch both bar and stack. The outer widget paints the shaded background and the bar
 * paints the tabs over it, both with the help of pixmaps kept in the application-wide
 * QPixmapCache.
 */
#include "qfancytabwidget.h"

#include <QCloseEvent>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QStackedLayout>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Measuring and painting both take their font from here; a change in only one of them would make
// captions overflow or be cut too early.
QFont tabFont(QFont font)
{
    font.setPointSizeF(10.0);
    font.setWeight(QFont::Bold);
    return font;
}

// The icon of a tab with a soft drop shadow, cached by icon, state and height.
QPixmap shadowedIcon(const QIcon& icon, int width, int iconH, bool enabled)
{
    // The cache is shared with all other code of the process, hence the prefix; cacheKey() tells
    // icons apart, and a disabled icon gets its own grey entry.
    const QString key = QStringLiteral("icon %0 %1 %2").arg(icon.cacheKey()).arg(enabled ? 0 : 1).arg(iconH);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;

    QPixmap px = icon.pixmap(QSize(width, iconH), QIcon::Normal, QIcon::Off);
    if (px.isNull())
        return QPixmap();
    const int d = static_cast<int>(std::ceil(px.devicePixelRatio()));
    if (!enabled) {
        QImage img = px.toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < img.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = line[x];
                // The weights add up to 32, so white stays 255 * 32 / 32 = 255 and no result can
                // leave 0 ... 255.
                const int g = (11 * qRed(p) + 16 * qGreen(p) + 5 * qBlue(p)) / 32;
                line[x] = qRgba(g, g, g, qAlpha(p));
            }
        }
        const qreal ratio = px.devicePixelRatio();
        px = QPixmap::fromImage(img);
        px.setDevicePixelRatio(ratio);
    }

    QImage silhouette(px.width() + 6 * d, px.height() + ((6 * d) | 1), QImage::Format_ARGB32_Premultiplied);
    silhouette.fill(Qt::transparent);
    {
        QPainter p(&silhouette);
        p.drawPixmap(3 * d, 3 * d, px.width() / px.devicePixelRatio(), px.height() / px.devicePixelRatio(), px);
        // SourceIn keeps the alpha of the icon's shape and replaces its colour with black. The
        // second fill thins the shadow further: an opaque pixel has an alpha of 130 after the
        // first and about 130 * 130 / 255 = 66 after the second.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(silhouette.rect(), QColor(0, 0, 0, 130));
        p.fillRect(silhouette.rect(), QColor(0, 0, 0, 130));
    }

    cached = QPixmap(px.size() + QSize(6 * d, 6 * d));
    cached.fill(Qt::transparent);
    {
        QPainter p(&cached);
        p.drawImage(0, 0, silhouette);
        // The shadow was drawn at (3d, 3d), so with the icon at (4d, d) it shows d to the left and
        // 2d below.
        p.drawPixmap(4 * d, d, px.width() / px.devicePixelRatio(), px.height() / px.devicePixelRatio(), px);
    }
    // Set only after painting: on a pixmap that already has its ratio, the painter would scale the
    // device pixel offsets used above.
    cached.setDevicePixelRatio(px.devicePixelRatio());
    QPixmapCache::insert(key, cached);
    return cached;
}

} // namespace

// ---------------------------------------------------------------- QFancyTabBar

QFancyTabBar::QFancyTabBar(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    ownStyle = QStyleFactory::create(QStringLiteral("windows"));
    if (ownStyle) {
        // A child object, so it ends with the bar; the widget refers to it through a guard.
        ownStyle->setParent(this);
        setStyle(ownStyle);
    }
    setMinimumWidth(44);
    setAttribute(Qt::WA_Hover, true);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    selectTimer.setSingleShot(true);
    // With no delay the timer fires on a later pass of the event loop; presses before that restart
    // it, and one signal carries the last index.
    selectTimer.setInterval(0);
    connect(&selectTimer, &QTimer::timeout, this, &QFancyTabBar::emitCurrentIndex);
}

QFancyTabBar::~QFancyTabBar()
{
    qDeleteAll(tabs);
}

void QFancyTabBar::addTab(const QIcon& icon, const QString& text)
{
    tabs.append(new FancyTab(icon, text));
    updateGeometry();
}

void QFancyTabBar::insertTab(int index, const QIcon& icon, const QString& text)
{
    // An index out of range appends, as QStackedLayout::insertWidget does too, so tab and page
    // still get the same index.
    if (index < 0 || index > tabs.size())
        index = static_cast<int>(tabs.size());
    tabs.insert(index, new FancyTab(icon, text));
    updateGeometry();
}

void QFancyTabBar::removeTab(int index)
{
    if (!validIndex(index))
        return;
    delete tabs.takeAt(index);
    updateGeometry();
    update();
}

void QFancyTabBar::setCurrentIndex(int index)
{
    // Covers an index out of range as well as a disabled tab. Setting the index that is already
    // current emits the signal again.
    if (!isTabEnabled(index))
        return;
    currentIndex = index;
    update();
    emit currentChanged(index);
}

void QFancyTabBar::setTabEnabled(int index, bool enabled)
{
    if (!validIndex(index))
        return;
    tabs[index]->enabled = enabled;
    update(tabRect(index));
}

bool QFancyTabBar::isTabEnabled(int index) const
{
    return validIndex(index) && tabs[index]->enabled;
}

void QFancyTabBar::setTabText(int index, const QString& text)
{
    if (!validIndex(index))
        return;
    tabs[index]->text = text;
    updateGeometry();
    update();
}

QString QFancyTabBar::tabText(int index) const
{
    return validIndex(index) ? tabs[index]->text : QString();
}

void QFancyTabBar::setTabToolTip(int index, const QString& text)
{
    if (validIndex(index))
        tabs[index]->toolTip = text;
}

QString QFancyTabBar::tabToolTip(int index) const
{
    return validIndex(index) ? tabs[index]->toolTip : QString();
}

void QFancyTabBar::emitCurrentIndex()
{
    emit currentChanged(currentIndex);
}

QFont QFancyTabBar::captionFont() const { return tabFont(font()); }

QSize QFancyTabBar::tabSizeHint(bool minimum) const
{
    const QFontMetrics fm(tabFont(font()));
    int width = 0;
    for (const FancyTab* tab : tabs)
        width = qMax(width, fm.horizontalAdvance(tab->text));
    // The width has a floor of 70: a widest caption of 50 gives 70, one of 90 gives 94. The extra
    // 32 in height is for the icon, which the minimum size leaves out; paintTab drops the icon on
    // tabs lower than 37.
    width = qMax(width + 4, 70);
    const int height = fm.height() + 8 + (minimum ? 0 : 32);
    return {width, height};
}

QRect QFancyTabBar::tabRect(int index) const
{
    QSize sh = tabSizeHint();
    // Tabs that do not fit are all shrunk alike: 5 tabs of 56 need 280 pixels, and in a bar of 200
    // each gets 40. The index is taken as it is, so callers check it first.
    if (!tabs.isEmpty() && sh.height() * tabs.size() > height())
        sh.setHeight(height() / static_cast<int>(tabs.size()));
    return {0, index * sh.height(), sh.width(), sh.height()};
}

QSize QFancyTabBar::sizeHint() const
{
    const QSize sh = tabSizeHint();
    return {sh.width(), sh.height() * static_cast<int>(tabs.size())};
}

QSize QFancyTabBar::minimumSizeHint() const
{
    const QSize sh = tabSizeHint(true);
    return {sh.width(), sh.height() * static_cast<int>(tabs.size())};
}

int QFancyTabBar::tabAt(const QPoint& pos) const
{
    for (int i = 0; i < tabs.size(); ++i)
        if (tabRect(i).contains(pos))
            return i;
    return -1;
}

bool QFancyTabBar::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = tabAt(help->pos());
        if (index >= 0 && !tabs[index]->toolTip.isEmpty()) {
            QToolTip::showText(help->globalPos(), tabs[index]->toolTip, this);
            return true;
        }
    }
    return QWidget::event(event);
}

void QFancyTabBar::mouseMoveEvent(QMouseEvent* event)
{
    const int index = tabAt(event->position().toPoint());
    if (index != hoverIndex) {
        hoverIndex = index;
        update();
    }
}

void QFancyTabBar::leaveEvent(QEvent*)
{
    hoverIndex = -1;
    update();
}

void QFancyTabBar::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    const int index = tabAt(event->position().toPoint());
    if (index < 0 || !tabs[index]->enabled)
        return;
    currentIndex = index;
    update();
    // Emitted from the event loop, after this handler has returned.
    selectTimer.start();
}

void QFancyTabBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The current tab comes last because its edge lines reach into its neighbours, from top - 2 to
    // bottom + 1, where their captions or icons could cover them.
    for (int i = 0; i < tabs.size(); ++i)
        if (i != currentIndex)
            paintTab(&painter, i);
    if (validIndex(currentIndex))
        paintTab(&painter, currentIndex);
}

void QFancyTabBar::paintTab(QPainter* painter, int index) const
{
    if (!validIndex(index)) {
        qWarning("invalid index");
        return;
    }
    painter->save();
    const FancyTab* tab = tabs[index];
    const QRect rect = tabRect(index);
    const bool selected = index == currentIndex;
    const bool enabled = tab->enabled;
    const int w = rect.width();
    const int top = rect.top();
    const int bottom = rect.bottom();
    const int h = rect.height();

    if (selected) {
        QLinearGradient grad(0, 0, w - 1, 0);
        grad.setColorAt(0, QColor(255, 255, 255, 140));
        grad.setColorAt(1, QColor(255, 255, 255, 210));
        painter->fillRect(QRect(QPoint(0, top), QPoint(w - 1, bottom - 1)), grad);
        painter->setPen(QColor(0, 0, 0, 110));
        painter->drawLine(1, top - 1, w - 1, top - 1);
        painter->drawLine(0, bottom, w - 1, bottom);
        painter->setPen(QColor(0, 0, 0, 40));
        painter->drawLine(0, top, 0, bottom);
        painter->setPen(QColor(255, 255, 255, 50));
        painter->drawLine(0, top - 2, w - 1, top - 2);
        painter->drawLine(0, bottom + 1, w - 1, bottom + 1);
        painter->setPen(QColor(255, 255, 255, 40));
        painter->drawLine(0, top, w - 1, top);
        painter->drawLine(w - 1, top + 1, w - 1, bottom - 1);
        painter->drawLine(0, bottom - 1, w - 1, bottom - 1);
    }

    painter->setFont(tabFont(painter->font()));
    const bool tall = h >= 37;
    const QRect textRect = rect.translated(0, tall ? -2 : 1);
    int flags = Qt::AlignCenter | Qt::TextWordWrap;
    if (tall)
        flags |= Qt::AlignBottom;

    QColor mainPen;
    if (enabled) {
        // This first pass is a shade: the main text goes over it one pixel higher, after
        // translate(0, -1). A disabled tab gets no shade, and its opacity of 0.7 also dims the
        // icon drawn before the main text.
        painter->setPen(selected ? QColor(255, 255, 255, 160) : QColor(0, 0, 0, 110));
        painter->drawText(textRect, flags, tab->text);
        mainPen = selected ? QColor(60, 60, 60) : QColor(255, 255, 255);
    } else {
        mainPen = selected ? QColor(255, 255, 255) : QColor(255, 255, 255, 120);
        painter->setOpacity(0.7);
    }

    if (tall) {
        const int tH = painter->boundingRect(QRect(QPoint(0, 0), size()), Qt::TextWordWrap, tab->text).height();
        const int iconBottom = bottom - tH;
        // The icon takes what the wrapped caption leaves. A tab of 56 at top 0 with a caption of
        // 16 has bottom 55, iconBottom 39 and iconH 42; a caption of many lines can bring iconH to
        // zero or less, and then no icon is drawn.
        const int iconH = iconBottom - top + 3;
        if (iconH > 0 && !tab->icon.isNull()) {
            const QPixmap px = shadowedIcon(tab->icon, w, iconH, enabled);
            if (!px.isNull()) {
                const int W = qRound(px.width() / px.devicePixelRatio());
                const int H = qRound(px.height() / px.devicePixelRatio());
                // The last - 1 offsets the uneven margins of shadowedIcon, 4 at the left and 2 at
                // the right for a ratio of 1: with w = 70 and a 32 pixel icon in a 38 pixel
                // pixmap, x = 34 - 18 - 1 = 15, so the icon starts at 19 and has 19 pixels free on
                // each side.
                const int x = (w - 1) / 2 - (W - 1) / 2 - 1;
                const int y = (top - 2 + iconBottom) / 2 - (H - 1) / 2 + 2;
                painter->drawPixmap(x, y, px);
            }
        }
    }

    painter->translate(0, -1);
    painter->setPen(mainPen);
    painter->drawText(textRect, flags, tab->text);
    painter->restore();
}

// ---------------------------------------------------------------- QFancyTabWidget

QFancyTabWidget::QFancyTabWidget(QWidget* parent) : QWidget(parent)
{
    tabBar = new QFancyTabBar(this);

    selectionWidget = new QWidget(this);
    selectionWidget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* selectionLayout = new QVBoxLayout(selectionWidget);
    selectionLayout->setSpacing(0);
    selectionLayout->setContentsMargins(0, 0, 0, 0);
    selectionLayout->addWidget(tabBar, 1);

    cornerWidgetArea = new QWidget(this);
    cornerWidgetArea->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    cornerWidgetArea->setAutoFillBackground(false);
    auto* cornerLayout = new QVBoxLayout(cornerWidgetArea);
    cornerLayout->setSpacing(0);
    cornerLayout->setContentsMargins(0, 0, 0, 0);
    // The stretch is item 0 of this layout: it pushes widgets added later to the bottom, and it
    // counts in the positions of insertCornerWidget and in cornerWidgetCount, which gives 1 when
    // no widget was added.
    cornerLayout->addStretch();
    selectionLayout->addWidget(cornerWidgetArea, 0);

    modesStack = new QStackedLayout;

    auto* main = new QHBoxLayout(this);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(1);
    main->addWidget(selectionWidget);
    main->addLayout(modesStack);

    connect(tabBar, &QFancyTabBar::currentChanged, this, &QFancyTabWidget::showWidget);
}

void QFancyTabWidget::addTab(QWidget* page, const QIcon& icon, const QString& label)
{
    modesStack->addWidget(page);
    tabBar->addTab(icon, label);
}

void QFancyTabWidget::insertTab(int index, QWidget* page, const QIcon& icon, const QString& label)
{
    modesStack->insertWidget(index, page);
    tabBar->insertTab(index, icon, label);
}

void QFancyTabWidget::removeTab(int index)
{
    if (index < 0 || index >= tabBar->count())
        return;
    // The page is only taken out of the stack, not deleted; it stays with its parent widget, and
    // the caller decides what becomes of it.
    if (QWidget* page = modesStack->widget(index))
        modesStack->removeWidget(page);
    tabBar->removeTab(index);
}

void QFancyTabWidget::setBackgroundBrush(const QBrush& brush)
{
    QPalette pal = tabBar->palette();
    pal.setBrush(QPalette::Mid, brush);
    tabBar->setPalette(pal);
    pal = cornerWidgetArea->palette();
    pal.setBrush(QPalette::Mid, brush);
    cornerWidgetArea->setPalette(pal);
}

void QFancyTabWidget::addCornerWidget(QWidget* widget)
{
    cornerWidgetArea->layout()->addWidget(widget);
}

void QFancyTabWidget::insertCornerWidget(int position, QWidget* widget)
{
    static_cast<QVBoxLayout*>(cornerWidgetArea->layout())->insertWidget(position, widget);
}

int QFancyTabWidget::cornerWidgetCount() const
{
    return cornerWidgetArea->layout()->count();
}

void QFancyTabWidget::setTabToolTip(int index, const QString& toolTip)
{
    tabBar->setTabToolTip(index, toolTip);
}

void QFancyTabWidget::setTabText(int index, const QString& text)
{
    tabBar->setTabText(index, text);
}

void QFancyTabWidget::setTabCaption(int index, const QString& text)
{
    const QFontMetrics metrics(tabBar->captionFont());
    // Measured in the font the tabs are painted with. The limit keeps one long name from widening
    // the whole bar, since the widest caption sets the width; the full text goes to the tool tip,
    // and the bar's tabText gives the shortened one.
    tabBar->setTabText(index, metrics.elidedText(text, Qt::ElideMiddle, kMaxCaptionWidth));
    tabBar->setTabToolTip(index, text);
}

void QFancyTabWidget::setTabEnabled(int index, bool enabled)
{
    tabBar->setTabEnabled(index, enabled);
}

bool QFancyTabWidget::isTabEnabled(int index) const
{
    return tabBar->isTabEnabled(index);
}

int QFancyTabWidget::currentIndex() const
{
    return tabBar->currentIndex;
}

void QFancyTabWidget::setCurrentIndex(int index)
{
    if (index < 0)
        return;
    // The bar emits at once, so the page has changed when this returns; for a disabled tab or an
    // index out of range nothing changes.
    tabBar->setCurrentIndex(index);
}

void QFancyTabWidget::setSelectionWidgetVisible(bool visible)
{
    selectionWidget->setVisible(visible);
}

bool QFancyTabWidget::isSelectionWidgetVisible() const
{
    return selectionWidget->isVisible();
}

QWidget* QFancyTabWidget::widget(int index) const
{
    return modesStack->widget(index);
}

int QFancyTabWidget::widgetIndex(QWidget* page) const
{
    return modesStack->indexOf(page);
}

void QFancyTabWidget::showWidget(int index)
{
    // The first signal comes while the old page is still current, so a receiver can prepare the
    // new one; the second comes once the stack has switched.
    emit currentAboutToShow(index);
    modesStack->setCurrentIndex(index);
    emit currentChanged(index);
}

QColor QFancyTabWidget::baseColor(bool lightColored) const
{
    return lightColored ? sidebarColor.lighter(230) : sidebarColor;
}

QColor QFancyTabWidget::highlightColor(bool lightColored) const
{
    QColor c = baseColor(lightColored);
    const double factor = lightColored ? 1.06 : 1.16;
    // setHsv accepts saturation and value only up to 255: a value of 250 times 1.06 is 265 and is
    // cut to 255. A grey has hue -1, which setHsv takes.
    c.setHsv(c.hue(), qBound(0, c.saturation(), 255), qBound(0, static_cast<int>(c.value() * factor), 255));
    c.setAlpha(255);
    return c;
}

QColor QFancyTabWidget::shadowColor(bool lightColored) const
{
    QColor c = baseColor(lightColored);
    c.setHsv(c.hue(), qBound(0, static_cast<int>(c.saturation() * 1.1), 255),
             qBound(0, static_cast<int>(c.value() * 0.7), 255));
    c.setAlpha(255);
    return c;
}

QColor QFancyTabWidget::borderColor(bool lightColored) const
{
    QColor c = baseColor(lightColored);
    c.setHsv(c.hue(), c.saturation(), c.value() / 2);
    c.setAlpha(255);
    return c;
}

void QFancyTabWidget::verticalGradientHelper(QPainter* painter, const QRect& spanRect, const QRect& rect,
                                             bool lightColored) const
{
    if (drawGradient) {
        // The colours run across the strip, from the highlight at its right edge to the shadow at
        // its left; the rows do not differ.
        QLinearGradient grad(spanRect.topRight(), spanRect.topLeft());
        grad.setColorAt(0, highlightColor(lightColored).lighter(117));
        grad.setColorAt(1, shadowColor(lightColored).darker(109));
        painter->fillRect(rect, grad);
    } else {
        painter->fillRect(rect, QColor(75, 75, 75));
    }
    painter->setPen(QColor(255, 255, 255, 80));
    painter->drawLine(rect.right() - 1, rect.top(), rect.right() - 1, rect.bottom());
    if (tabBar->isVisible()) {
        painter->setPen(QColor(0, 0, 0, 90));
        painter->drawLine(rect.topLeft(), rect.bottomLeft());
    }
}

void QFancyTabWidget::verticalGradient(QPainter* painter, const QRect& spanRect, const QRect& clipRect,
                                       bool lightColored) const
{
    // Sizes, base colour and the gradient switch are part of the key, so changing one of them
    // paints a new pixmap and old entries need no removal.
    const QString key = QString::asprintf("mh_vertical %d %d %d %d %d %d", spanRect.width(), spanRect.height(),
                                          clipRect.width(), clipRect.height(),
                                          static_cast<int>(baseColor(lightColored).rgb()), drawGradient ? 1 : 0);
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        pixmap = QPixmap(clipRect.size());
        QPainter p(&pixmap);
        verticalGradientHelper(&p, spanRect, QRect(0, 0, clipRect.width(), clipRect.height()), lightColored);
        p.end();
        QPixmapCache::insert(key, pixmap);
    }
    painter->drawPixmap(clipRect.topLeft(), pixmap);
}

void QFancyTabWidget::paintEvent(QPaintEvent*)
{
    if (!selectionWidget->isVisible())
        return;
    QPainter painter(this);
    // Reaches one pixel past the strip, into the spacing the constructor gives the layout, so that
    // the border line at rect.right() does not fall on the tabs.
    QRect rect = selectionWidget->geometry().adjusted(0, 0, 1, 0);
    rect = QStyle::visualRect(layoutDirection(), this->rect(), rect);
    verticalGradient(&painter, rect, rect, true);
    painter.setPen(borderColor(false));
    painter.drawLine(rect.topRight(), rect.bottomRight());
    painter.setPen(QColor(255, 255, 255, 40));
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
}

void QCloseTabWidget::closeEvent(QCloseEvent* event)
{
    // Emitted before the base handles the event, so directly connected receivers run while the
    // widget is still there to be read.
    emit sigOnClose();
    QTabWidget::closeEvent(event);
}
