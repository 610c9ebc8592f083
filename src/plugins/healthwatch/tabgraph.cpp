#include "tabgraph.h"
#include "startclickguard.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "mainwindow.h"
#include "qplot.h"
#include "typedvalues.h"
#include "zv/IDev.h"
#include "zv/IParam.h"
#include "zv/containers.h"

namespace PluginHealthwatch {

namespace {

// The palette index of the colour, or -1.
int paletteIndex(const QColor& color)
{
    for (int i = 0; i < TabGraph::COLOR_COUNT; ++i)
        if (color == QColor::fromRgb(QPlot::COLORS[i]))
            return i;
    return -1;
}

} // namespace

TabGraph::TabGraph(QWidget* parent, zv::IDev* device, zv::IZarvo* core)
    : QWidget(parent), device(device), timer(new QTimer(this)), core(core), plot(new QPlot(this)),
      layout(new QHBoxLayout(this))
{
    plot->setObjectName("plot");
    // A sample every 100 ms; each parameter in its own unit.
    plot->setAxisTitles("Sample (100 ms apart)", "Value (in the parameter's unit)");
    setupLeftSide();
    plot->addEmptyLayer();
    layout->addWidget(plot, 2);
    connect(timer, &QTimer::timeout, this, &TabGraph::onTimer);
}

TabGraph::~TabGraph()
{
    running = false;
    timer->stop();
    delete timer;
    delete plot;
}

void TabGraph::setupLeftSide()
{
    auto* left = new QVBoxLayout;
    auto* listGrid = new QGridLayout;
    paramList = new QListWidget(this);
    paramList->setObjectName("paramList");
    paramList->setSelectionMode(QAbstractItemView::NoSelection);
    btClear = new QPushButton("Clear plot", this);
    btClear->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    listGrid->addWidget(paramList, 0, 0, 1, 3);
    listGrid->addWidget(btClear, 1, 0);
    left->addLayout(listGrid);

    auto* buttons = new QGridLayout;
    btStart = new QPushButton("Start", this);
    btStart->setObjectName("btStart");
    btStop = new QPushButton("Stop", this);
    btStop->setObjectName("btStop");
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(btStart);
    StartButtonHold::install(btStop);
    buttons->addWidget(btStart, 0, 0);
    buttons->addWidget(btStop, 0, 1);
    left->addLayout(buttons);
    left->addWidget(new QWidget(this), 1);
    layout->addLayout(left, 1);

    if (zv::IParamMgr* params = device ? device->parameters() : nullptr) {
        zv::PtrList<zv::IParam*> list;
        params->paramList(&list);
        for (uint32_t i = 0; i < list.size(); ++i) {
            zv::IParam* param = list.get(i);
            auto* item = new QListWidgetItem(QString::fromUtf8(param->name()), paramList);
            if (param->type() == DT_STRING) {
                item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable));
            } else {
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                item->setCheckState(Qt::Unchecked);
            }
        }
    }

    connect(btStart, &QPushButton::clicked, this, &TabGraph::onStartButton);
    connect(btStop, &QPushButton::clicked, this, &TabGraph::onStopButton);
    connect(paramList, &QListWidget::itemClicked, this, &TabGraph::onItemSelected);
    connect(btClear, &QPushButton::clicked, this, &TabGraph::onClearGraph);
}

void TabGraph::setupRightSide()
{
    plot->addEmptyLayer();
    layout->addWidget(plot, 2);
}

double TabGraph::getValue(zv::IParam* param)
{
    if (!param)
        return 0.0;
    switch (param->type()) {
    case DT_CHAR: return static_cast<double>(param->getChar());
    case DT_BYTE: return static_cast<double>(param->getByte());
    case DT_I16: return static_cast<double>(param->getI16());
    case DT_U16: return static_cast<double>(param->getU16());
    case DT_I32: return static_cast<double>(param->getI32());
    case DT_U32: return static_cast<double>(param->getU32());
    case DT_I64: return static_cast<double>(param->getI64());
    case DT_U64: return static_cast<double>(param->getU64());
    case DT_FLOAT: return static_cast<double>(param->getFloat());
    case DT_DOUBLE: return param->getDouble();
    case DT_BOOL: return param->getBOOL() ? 1.0 : 0.0;
    default: return 0.0;
    }
}

int TabGraph::getFreeColorIndex() const
{
    for (int i = 0; i < COLOR_COUNT; ++i)
        if (!colorUsed[size_t(i)])
            return i;
    return -1;
}

void TabGraph::setItemColor(QListWidgetItem* item, int index)
{
    if (!item || index < 0 || index >= COLOR_COUNT)
        return;
    item->setBackground(QBrush(QColor::fromRgb(QPlot::COLORS[index]), Qt::SolidPattern));
}

void TabGraph::onItemSelected(QListWidgetItem* item)
{
    if (!item || !(item->flags() & Qt::ItemIsUserCheckable))
        return;
    const QColor color = item->background().color();
    if (item->checkState() == Qt::Checked) {
        // A click on the text of an item that is already plotted keeps its colour.
        if (color.alpha() > 0 && paletteIndex(color) >= 0)
            return;
        const int index = getFreeColorIndex();
        if (index >= 0) {
            setItemColor(item, index);
            colorUsed[size_t(index)] = true;
        } else {
            item->setBackground(QBrush(Qt::black, Qt::SolidPattern));
        }
    } else {
        const int index = paletteIndex(color);
        if (index >= 0)
            colorUsed[size_t(index)] = false;
        item->setBackground(QBrush(Qt::transparent, Qt::SolidPattern));
    }
}

void TabGraph::resetPlot()
{
    plot->clear();
    plot->addEmptyLayer();
    plot->repaint();
    sampleCounter = 0;
}

void TabGraph::onStartButton()
{
    if (!device || DeviceLink::isGone(link))
        return;
    if (!running)
        resetPlot();
    if (plot->layers.isEmpty())
        plot->addEmptyLayer();
    QPlotLayer* layer = plot->layers.first();
    firstLine = int(layer->lines.size());
    plottedNames.clear();
    for (int i = 0; i < paramList->count(); ++i) {
        QListWidgetItem* item = paramList->item(i);
        if (!(item->flags() & Qt::ItemIsUserCheckable) || item->checkState() != Qt::Checked)
            continue;
        plottedNames.push_back(item->text().toUtf8().toStdString());
        const QColor color = item->background().color();
        layer->addLine(new QPlotLine(), &color);
    }
    running = true;
    timer->start(100);
}

void TabGraph::detachDevice()
{
    running = false;
    timer->stop();
    device = nullptr;
    btStart->setEnabled(false);
}

void TabGraph::onTimer()
{
    if (!running)
        return;
    const auto hold = DeviceLink::hold(link);
    if (DeviceLink::isGone(link)) {
        detachDevice();
        return;
    }
    zv::IParamMgr* params = device ? device->parameters() : nullptr;
    QPlotLayer* layer = plot->layers.isEmpty() ? nullptr : plot->layers.first();
    if (params && layer) {
        for (size_t i = 0; i < plottedNames.size(); ++i) {
            const qsizetype line = firstLine + qsizetype(i);
            // A parameter removed meanwhile is skipped; the other lines go on.
            zv::IParam* param = params->get(plottedNames[i].c_str());
            if (param && line < layer->lines.size())
                layer->lines[line]->addPoint(double(sampleCounter), getValue(param));
        }
    }
    ++sampleCounter;
    plot->repaint();
}

void TabGraph::onStopButton()
{
    running = false;
    timer->stop();
}

void TabGraph::onClearGraph()
{
    if (running)
        return;
    resetPlot();
}

} // namespace PluginHealthwatch
