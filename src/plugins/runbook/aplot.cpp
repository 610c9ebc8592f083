#include "aplot.h"

#include "qtutils.h"

#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QTextStream>
#include <QWheelEvent>

#include "savefile.h"

APlot::APlot(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags)
{
    setFrameShape(QFrame::StyledPanel);
    repaint();
    lastGeometry = geometry();
    createBasicLayout();
    dataArea->addNewLayer();
    connect(this, &QWidget::customContextMenuRequested, this, &APlot::onShowContextMenu);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setFrameStyle(QFrame::NoFrame);
    grid->setMainGridColor(QColor(40, 40, 40));
    grid->setSubGridColor(QColor(40, 40, 40));
    for (AAxis* axis : {xAxis, yAxis}) {
        axis->labelColor = QColor(180, 180, 180);
        axis->lineColor = QColor(100, 100, 100);
    }
}

APlot::~APlot() { clearAllItems(); }

void APlot::createBasicLayout()
{
    xAxis = new AAxis(this, AAxis::Bottom);
    yAxis = new AAxis(this, AAxis::Left);
    topAxis = new AAxis(this, AAxis::Top);
    rightAxis = new AAxis(this, AAxis::Right);
    grid = new AGrid(xAxis, yAxis);
    title = new ALabel("Graph Title", ALabel::Horizontal);
    bottomLabel = new ALabel("Axis X", ALabel::Horizontal);
    leftLabel = new ALabel("Axis Y", ALabel::Vertical);
    topLabel = new ALabel("Axis X", ALabel::Horizontal);
    rightLabel = new ALabel("Axis Y", ALabel::Vertical);
    dataArea = new ADataArea(this, xAxis, yAxis);
    bottomLegend = new ALegend(ALegend::Horizontal);
    rightLegend = new ALegend(ALegend::Vertical);

    auto* group = new ALayoutItemGroup;
    group->addItem(grid);
    group->addItem(dataArea);

    auto* layer = new ALayer;
    layers.append(layer);
    layer->setGrid(6, 7);
    layer->setItem(2, 0, title);
    layer->setItem(2, 1, topLabel);
    layer->setItem(2, 2, topAxis);
    layer->setItem(0, 3, leftLabel);
    layer->setItem(1, 3, yAxis);
    layer->setItem(2, 3, group);
    layer->setItem(3, 3, rightAxis);
    layer->setItem(4, 3, rightLabel);
    layer->setItem(5, 3, rightLegend);
    layer->setItem(2, 4, xAxis);
    layer->setItem(2, 5, bottomLabel);
    layer->setItem(2, 6, bottomLegend);

    for (ALayoutItem* hidden : std::initializer_list<ALayoutItem*>{title, bottomLabel, leftLabel, topLabel, rightLabel, topAxis, rightAxis})
        hidden->setVisible(false);
    bottomLegend->setVisible(true);
    rightLegend->setVisible(true);
    setMouseTracking(true);
}

void APlot::clear()
{
    // The legends only point at data layers: detach them before the layers go.
    if (bottomLegend)
        bottomLegend->dataLayer = nullptr;
    if (rightLegend)
        rightLegend->dataLayer = nullptr;
    if (dataArea)
        dataArea->clear();
}

void APlot::clearAllItems()
{
    clear();
    qDeleteAll(layers);
    layers.clear();
    xAxis = yAxis = topAxis = rightAxis = nullptr;
    grid = nullptr;
    dataArea = nullptr;
    title = bottomLabel = leftLabel = topLabel = rightLabel = nullptr;
    bottomLegend = rightLegend = nullptr;
    hoveredItem = dragItem = nullptr;
}

ALayoutItem* APlot::itemAtCoords(int x, int y) const
{
    for (ALayer* layer : layers)
        for (ALayoutItem* item : layer->cells)
            if (item && item->rect.contains(x, y))
                return item;
    return nullptr;
}

void APlot::paintEvent(QPaintEvent* e)
{
    QFrame::paintEvent(e);
    QPainter painter(this);
    QRect r(QPoint(1, 1), QPoint(width() - 2, height() - 2));
    painter.fillRect(r, QBrush(painter.background().color(), Qt::SolidPattern));
    QRect area(QPoint(1 + marginLeft, 1 + marginTop), QPoint(width() - 2 - marginRight, height() - 2 - marginBottom));
    bool force = geometry() != lastGeometry;
    for (ALayer* layer : layers) {
        layer->adjustSizes(&painter, area, force);
        for (ALayoutItem* item : layer->cells)
            if (item && item->visible)
                item->paint(&painter);
    }
    lastGeometry = geometry();
}

void APlot::mousePressEvent(QMouseEvent* e)
{
    QWidget::mousePressEvent(e);
    if (!mouseEnabled)
        return;
    int x = int(e->position().x()), y = int(e->position().y());
    buttonDown = true;
    if (ALayoutItem* item = itemAtCoords(x, y)) {
        item->mousePressed(x, y, e->button());
        item->mouseDraggingStart(x, y, e->button());
        dragItem = item;
    }
}

void APlot::mouseMoveEvent(QMouseEvent* e)
{
    QWidget::mouseMoveEvent(e);
    if (!mouseEnabled)
        return;
    int x = int(e->position().x()), y = int(e->position().y());
    if (buttonDown && dragItem)
        dragItem->mouseDragging(x, y, e->button());
    ALayoutItem* item = itemAtCoords(x, y);
    if (item != hoveredItem && hoveredItem)
        hoveredItem->mouseLeave();
    if (item)
        item->mouseEnter();
    hoveredItem = item;
}

void APlot::mouseReleaseEvent(QMouseEvent* e)
{
    QWidget::mouseReleaseEvent(e);
    if (!mouseEnabled)
        return;
    int x = int(e->position().x()), y = int(e->position().y());
    ALayoutItem* item = itemAtCoords(x, y);
    if (item && buttonDown) {
        item->mouseDraggingStop(x, y, e->button());
        item->mouseReleased(x, y, e->button());
    }
    buttonDown = false;
    dragItem = nullptr;
}

void APlot::mouseDoubleClickEvent(QMouseEvent* e)
{
    QWidget::mouseDoubleClickEvent(e);
    if (!mouseEnabled)
        return;
    int x = int(e->position().x()), y = int(e->position().y());
    if (ALayoutItem* item = itemAtCoords(x, y))
        item->mouseDoubleClick(x, y, e->button());
}

void APlot::wheelEvent(QWheelEvent* e)
{
    QWidget::wheelEvent(e);
    if (!mouseEnabled)
        return;
    int x = int(e->position().x()), y = int(e->position().y());
    if (ALayoutItem* item = itemAtCoords(x, y))
        item->mouseWheelEvent(x, y, e->angleDelta().y());
}

void APlot::onShowContextMenu(const QPoint& pos)
{
    QMenu menu;
    menu.addAction("Save to file...");
    if (!menu.exec(mapToGlobal(pos)))
        return;
    const QString png = "PNG Image (*.png)";
    QString filter;
    const QStringList filters{"ASCII (*.txt)", "ASCII Vertical (*.vtxt)", png};
    QString name = QFileDialog::getSaveFileName(nullptr, "Save plot to file", QString(), filters.join(";;"), &filter);
    // A cancelled dialog saves nothing.
    if (name.isEmpty())
        return;
    // "plot.png" typed under "ASCII" is saved as a picture.
    filter = saveFilterForName(filters, filter, name);
    if (!saveToFile(name, filter == png))
        QMessageBox::warning(this, "Save plot to file", zv::saveFailedText(name, zv::lastSaveError()));
}

bool APlot::saveToFile(QString fileName, bool image)
{
    if (fileName.isEmpty())
        return false;
    if (image) {
        QPixmap pixmap(size());
        render(&pixmap, QPoint(0, 0));
        return zv::saveImageFile(pixmap.toImage(), fileName).isEmpty();
    }
    QByteArray text;
    QTextStream out(&text, QIODevice::WriteOnly);
    QList<ADLine*> lines;
    if (dataArea)
        for (ADLayer* layer : dataArea->layers)
            lines += layer->lines;
    if (fileName.endsWith("vtxt")) {
        qsizetype n = 0;
        for (ADLine* line : lines)
            n = std::max(n, line->points.size());
        for (qsizetype i = 0; i < n; ++i) {
            for (ADLine* line : lines) {
                if (i < line->points.size())
                    out << line->points[i].x << '\t' << line->points[i].y << '\t';
                else
                    out << "\t\t";
            }
            out << '\n';
        }
    } else {
        for (ADLine* line : lines) {
            for (const ADPoint& p : line->points)
                out << p.x << '\t';
            out << '\n';
            for (const ADPoint& p : line->points)
                out << p.y << '\t';
            out << '\n';
        }
    }
    out.flush();
    return zv::saveFileData(fileName, text).isEmpty();
}
