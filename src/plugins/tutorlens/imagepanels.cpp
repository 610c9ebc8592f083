#include "imagepanels.h"

#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSlider>
#include <QTabBar>
#include <QTableWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>
#include <sstream>

#include "devctrlmpx.h"
#include "qmpxframe.h"
#include "qplot.h"
#include "qsmallwidgets.h"
#include "zv/ISettings.h"
#include "qtutils.h"

namespace PluginTutorlens {

namespace {

const char* kHeaderStyle =
    "background-color: qlineargradient(spread:pad, x1:0.467, y1:0.943182, x2:0.500091, y2:0.079, stop:0 rgba(68, "
    "8, 1, 255), stop:1 rgba(102, 0, 0, 255));\ncolor: white;";

// A header above a styled frame; returns the frame.
QFrame* headedPanel(QWidget* panel, QLabelWithIcon*& header, const QString& title, const char* frameName)
{
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header = new QLabelWithIcon(panel);
    header->setObjectName(QString::fromLatin1(frameName).replace("pnl", "l"));
    header->setText(title);
    header->setMinimumHeight(20);
    styleHeader(header);
    auto* frame = new QFrame(panel);
    frame->setObjectName(frameName);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Plain);
    layout->addWidget(header);
    layout->addWidget(frame);
    return frame;
}

void initTable(QTableWidget* table, const QStringList& labels)
{
    table->setColumnCount(2);
    table->setRowCount(int(labels.size()));
    table->horizontalHeader()->setVisible(false);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setShowGrid(false);
    table->setFrameShape(QFrame::NoFrame);
    for (int i = 0; i < labels.size(); ++i) {
        table->setItem(i, 0, new QTableWidgetItem(labels[i]));
        table->setItem(i, 1, new QTableWidgetItem(QStringLiteral("0")));
    }
}

void setCell(QTableWidget* table, int row, const QString& text)
{
    if (QTableWidgetItem* item = table->item(row, 1))
        item->setText(text);
}

} // namespace

void styleHeader(QLabelWithIcon* header)
{
    QFont font = header->font();
    font.setWeight(QFont::Bold);
    header->setFont(font);
    header->setStyleSheet(kHeaderStyle);
    header->textLabel->setStyleSheet(kHeaderStyle);
    header->iconLabel->setStyleSheet(kHeaderStyle);
    header->rightIconLabel->setStyleSheet(kHeaderStyle);
}

// ---- Image properties

PnlImageProps::PnlImageProps(QWidget* parent, QMpxFrame* frameView, DevCtrlMpx* controller)
    : QWidget(parent), mCtrl(controller), mFrameView(frameView)
{
    setObjectName("PluginTutorlens__PnlImageProps");
    setWindowTitle("Form");
    resize(248, 81);
    QFrame* frame = headedPanel(this, lImageProperties, QStringLiteral(" Image Properties"), "pnlImageProperties");
    lImageProperties->setObjectName("lImageProperties");
    frame->setLineWidth(1);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(5);
    auto* label7 = new QLabel(QStringLiteral("Min:"), frame);
    label7->setObjectName("label_7");
    edMin = new QFocusLineEdit(QStringLiteral("0"), frame);
    edMin->setObjectName("edMin");
    auto* label4 = new QLabel(QStringLiteral("Max:"), frame);
    label4->setObjectName("label_4");
    edMax = new QFocusLineEdit(QStringLiteral("1"), frame);
    edMax->setObjectName("edMax");
    slMin = new QSlider(Qt::Horizontal, frame);
    slMin->setObjectName("slMin");
    slMin->setRange(0, 1000);
    slMin->setValue(0);
    slMax = new QSlider(Qt::Horizontal, frame);
    slMax->setObjectName("slMax");
    slMax->setRange(0, 1000);
    slMax->setValue(1000);
    auto* spare = new QWidget(frame);
    spare->setObjectName("widget");
    grid->addWidget(label7, 0, 0);
    grid->addWidget(edMin, 0, 1);
    grid->addWidget(label4, 0, 2);
    grid->addWidget(edMax, 0, 3);
    grid->addWidget(slMin, 1, 0, 1, 2);
    grid->addWidget(slMax, 1, 2, 1, 2);
    grid->addWidget(spare, 2, 0, 1, 4);
    setTabOrder(edMin, edMax);
    setTabOrder(edMax, slMin);
    setTabOrder(slMin, slMax);
    QMetaObject::connectSlotsByName(this);
    connect(edMin, &QFocusLineEdit::focused, this, &PnlImageProps::onMinFocused);
    connect(edMax, &QFocusLineEdit::focused, this, &PnlImageProps::onMaxFocused);
    connect(edMin, &QLineEdit::textChanged, this, &PnlImageProps::onMinEditChanged);
    connect(edMax, &QLineEdit::textChanged, this, &PnlImageProps::onMaxEditChanged);
}

PnlImageProps::~PnlImageProps() = default;

QString PnlImageProps::doubleToStringNice(double value)
{
    std::ostringstream out;
    out.precision(8);
    out << value;
    if (out.fail())
        return QString();
    return QString::fromStdString(out.str());
}

void PnlImageProps::setTextFieldBg(bool set)
{
    QString style;
    if (set)
        style = palette().color(QPalette::Current, QPalette::Base).lightness() > 127
                    ? QStringLiteral("background-color: #e3f5bc;")
                    : QStringLiteral("background-color: #455c14;");
    edMin->setStyleSheet(style);
    edMax->setStyleSheet(style);
}

void PnlImageProps::applyRange()
{
    if (mFrameView)
        mFrameView->setRange(mMin, mMax);
    emit sigRangeChanged(mMin, mMax);
}

void PnlImageProps::setAutoRange(zv::IMpxFrame* frame, zv::Region* region, int minPosition, int maxPosition)
{
    if (!frame || !mSliderDriven || mMode == AutoRangeTracking)
        return;
    const double mn = frame->fractile(minPosition / 1000.0, 256, region);
    const double mx = frame->fractile(maxPosition / 1000.0, 256, region);
    const bool a = edMin->blockSignals(true), b = edMax->blockSignals(true);
    edMin->setText(doubleToStringNice(mn));
    edMax->setText(doubleToStringNice(mx));
    edMin->blockSignals(a);
    edMax->blockSignals(b);
    mMin = mn;
    mMax = mx;
    applyRange();
}

void PnlImageProps::onFrameChanged(zv::IMpxFrame* frame, zv::Region* region)
{
    mFrame.reset(frame);
    if (region) {
        mRegion = *region;
        mRegionPtr = &mRegion;
    } else {
        mRegionPtr = nullptr;
    }
    if (frame)
        setAutoRange(frame, mRegionPtr, slMin->value(), slMax->value());
}

void PnlImageProps::on_slMin_sliderMoved(int position)
{
    mSliderDriven = true;
    setTextFieldBg(true);
    if (mFrame)
        setAutoRange(mFrame.get(), mRegionPtr, position, slMax->value());
}

void PnlImageProps::on_slMax_sliderMoved(int position)
{
    if (mMode == AutoRangeTracking) {
        edMax->setText(doubleToStringNice(position));
        return;
    }
    mSliderDriven = true;
    setTextFieldBg(true);
    if (mFrame)
        setAutoRange(mFrame.get(), mRegionPtr, slMin->value(), position);
}

void PnlImageProps::onMinFocused(bool)
{
    mSliderDriven = false;
    setTextFieldBg(false);
}

void PnlImageProps::onMaxFocused(bool)
{
    mSliderDriven = false;
    setTextFieldBg(false);
}

void PnlImageProps::onMinEditChanged(QString text)
{
    bool ok = false;
    const double value = decimalValue(text, &ok);
    if (!ok || !std::isfinite(value))
        return;
    mMin = value;
    applyRange();
}

void PnlImageProps::onMaxEditChanged(QString text)
{
    bool ok = false;
    const double value = decimalValue(text, &ok);
    if (!ok || !std::isfinite(value))
        return;
    if (mMode == AutoRangeTracking) {
        const bool blocked = slMax->blockSignals(true);
        slMax->setValue(int(value));
        slMax->blockSignals(blocked);
    }
    mMax = value;
    applyRange();
}

void PnlImageProps::setMode(AutoRangeMode mode)
{
    if (mode == mMode) {
        return;
    }
    mMode = mode;
    if (mode == AutoRangeTracking) {
        mSavedMinPos = slMin->value();
        mSavedMaxPos = slMax->value();
        mSavedMin = mMin;
        mSavedMax = mMax;
        mSavedSliderDriven = mSliderDriven;
        slMin->setEnabled(false);
        slMin->setValue(0);
        edMin->setEnabled(false);
        edMin->setText(QStringLiteral("0"));
        edMax->setText(doubleToStringNice(mTrackingMax));
        slMax->setMaximum(int(mTrackingSliderMax));
        const bool blocked = slMax->blockSignals(true);
        slMax->setValue(int(mTrackingMax));
        slMax->blockSignals(blocked);
        mSliderDriven = false;
        setTextFieldBg(false);
    } else {
        mTrackingMax = slMax->value();
        slMax->setMaximum(1000);
        slMin->setEnabled(true);
        edMin->setEnabled(true);
        if (mSavedSliderDriven) {
            mSliderDriven = true;
            slMin->setValue(mSavedMinPos);
            slMax->setValue(mSavedMaxPos);
            setTextFieldBg(true);
            if (mFrame)
                setAutoRange(mFrame.get(), mRegionPtr, mSavedMinPos, slMax->value());
        } else {
            // The saved range is restored as a whole before the edits apply it again.
            const double savedMin = mSavedMin, savedMax = mSavedMax;
            mMin = savedMin;
            mMax = savedMax;
            edMin->setText(doubleToStringNice(savedMin));
            edMax->setText(doubleToStringNice(savedMax));
            mMin = savedMin;
            mMax = savedMax;
        }
    }
}

void PnlImageProps::loadSettings()
{
    if (mCtrl && mCtrl->mEduSettings)
        mTrackingSliderMax = mCtrl->mEduSettings->getDouble("Settings", "TrackingMaxRange", 1000.0);
}

// ---- Image information

PnlImageInfo::PnlImageInfo(QWidget* parent, DevCtrlMpx* controller) : QWidget(parent), mCtrl(controller)
{
    setObjectName("PluginTutorlens__PnlImageInfo");
    setWindowTitle("Form");
    resize(258, 185);
    QFrame* frame = headedPanel(this, lImgInfo, QStringLiteral(" Image Info"), "pnlImgInfoFrame");
    lImgInfo->setObjectName("lImgInfo");
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    tabWidget = new QTabWidget(frame);
    tabWidget->setObjectName("tabWidget");
    tabWidget->setTabPosition(QTabWidget::South);
    tabWidget->setDocumentMode(true);
    auto* info = new QFrame;
    info->setObjectName("pnlImgInfo");
    info->setFrameShape(QFrame::NoFrame);
    auto* infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(0, 0, 0, 0);
    tbImageInfo = new QTableWidget(info);
    tbImageInfo->setObjectName("tbImageInfo");
    tbImageInfo->setMinimumHeight(120);
    infoLayout->addWidget(tbImageInfo);
    initTable(tbImageInfo, {"[X,Y]:", "Count:", "Min:", "Max:", "Pixel Count:", "Total:", "Mean:"});
    setCell(tbImageInfo, 0, QStringLiteral("[10,10]"));
    tbImageInfo->verticalHeader()->setMinimumSectionSize(19);
    tbImageInfo->verticalHeader()->setDefaultSectionSize(19);
    tbCounts = new QTableWidget;
    tbCounts->setObjectName("tbCounts");
    tbCounts->setMinimumHeight(135);
    initTable(tbCounts, {"Total:", "Alphas:", "Electrons:", "Muons:", "Dots:"});
    tbCounts->verticalHeader()->setDefaultSectionSize(20);
    tabWidget->addTab(info, QStringLiteral("Info"));
    tabWidget->addTab(tbCounts, QStringLiteral("Tracks"));
    tabWidget->setCurrentIndex(0);
    tabWidget->tabBar()->hide();
    layout->addWidget(tabWidget);
}

void PnlImageInfo::updateStatistics(zv::IMpxFrame* frame, zv::Region* region)
{
    if (!isVisible() || !frame)
        return;
    auto num = [](double v) { return QString::number(v, 'g', 6); };
    setCell(tbImageInfo, 2, num(frame->min(region)));
    setCell(tbImageInfo, 3, num(frame->max(region)));
    setCell(tbImageInfo, 4, QString::number(frame->nonZeroCount(region)));
    setCell(tbImageInfo, 5, num(frame->sum(region)));
    setCell(tbImageInfo, 6, num(frame->mean(region)));
    if (!mCtrl)
        return;
    mCtrl->clusterTypeCounts(mCounts, region);
    for (int k = 0; k < 5; ++k)
        setCell(tbCounts, k, QString::number(mCounts[k]));
}

void PnlImageInfo::updateCoordinates(int x, int y, double value)
{
    setCell(tbImageInfo, 0, QStringLiteral("[%1, %2]").arg(x).arg(y));
    setCell(tbImageInfo, 1, QString::number(value, 'g', 6));
}

void PnlImageInfo::onMpxFrameMouseLeave()
{
    setCell(tbImageInfo, 0, QStringLiteral("[-, -]"));
    setCell(tbImageInfo, 1, QStringLiteral("0"));
}

void PnlImageInfo::onModeChange(int mode)
{
    if (mode != 0) {
        tabWidget->tabBar()->show();
    } else {
        tabWidget->setCurrentIndex(0);
        tabWidget->tabBar()->hide();
    }
}

// ---- Histogram

PnlHistogram::PnlHistogram(QWidget* parent) : QWidget(parent)
{
    setObjectName("PluginTutorlens__PnlHistogram");
    setWindowTitle("Form");
    resize(258, 148);
    QFrame* frame = headedPanel(this, lHistogram, QStringLiteral(" Histogram"), "pnlHistogram");
    lHistogram->setObjectName("lHistogram");
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    plotHistogram = new QPlot(frame);
    plotHistogram->setObjectName("plotHistogram");
    plotHistogram->setMinimumHeight(130);
    plotHistogram->setAxisTitles(QStringLiteral("Pixel value (counts)"), QStringLiteral("Pixels"));
    layout->addWidget(plotHistogram);
}

void PnlHistogram::updateHistogram(zv::IMpxFrame* frame, double min, double max, zv::Region* region)
{
    if (!isVisible() || !frame || plotHistogram->layers.isEmpty())
        return;
    const double hi = min == max ? max + 1 : max;
    double counts[2048];
    frame->histogram(min, hi, 2048, counts, region);
    QPlotLayer* layer = plotHistogram->layers.first();
    layer->clear();
    auto* line = new QPlotLine(min, (hi - min) / 2048, 2048, counts);
    line->setDrawStyle(QPlotLine::Bars);
    layer->addLine(line, nullptr);
    plotHistogram->setAutoRange(false, true);
    plotHistogram->setRangeX(min, hi);
}

} // namespace PluginTutorlens
