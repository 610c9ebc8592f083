/*
 * Plots tracks per particle class in three tabs (energy, size, rate over time) and keeps a
 * coloured text log. The constructor puts four lines into the first layer of each plot, and
 * updateSpectra finds them again by position, so class c of the incoming arrays is line c - 1.
 * undock and dock move the single tab widget between the panel's frame and a window of its own,
 * and mUndocked tells showPanel and the destructor which of the two holds it. The message log
 * works independently of the plots.
 */
#include "spectrapanels.h"

#include <algorithm>

#include <QCheckBox>
#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "imagepanels.h"
#include "qfancytabwidget.h"
#include "qsmallwidgets.h"
#include "qwplot.h"

// Stands outside the namespaces because Q_INIT_RESOURCE declares the resource function where it is
// used; inside a namespace the name would not match the generated one and linking would fail.
static void initTutorlensQrcForSpectra() { Q_INIT_RESOURCE(tutorlens); }

namespace PluginTutorlens {

namespace {

QWDLayer* firstLayer(QWPlot* plot)
{
    return plot && plot->dataArea && !plot->dataArea->dataLayers.isEmpty() ? plot->dataArea->dataLayers.first()
                                                                             : nullptr;
}

// Line k (class k + 1) of the plot's first layer, or null.
QWDLine* lineOf(QWPlot* plot, int k)
{
    QWDLayer* layer = firstLayer(plot);
    // Only the upper end is checked, so k must not be negative; the callers pass 0 to 3.
    if (!layer || k >= int(layer->items.size()))
        return nullptr;
    // An item of another kind gives null here, so callers treat it like a missing line and skip
    // it.
    return dynamic_cast<QWDLine*>(layer->items[k]);
}

} // namespace

PnlSpectra::PnlSpectra(QWidget* parent) : QWidget(parent)
{
    initTutorlensQrcForSpectra();
    setObjectName("PluginTutorlens__PnlSpectra");
    setWindowTitle("Form");
    resize(258, 272);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    lSpectra = new QLabelWithIcon(this);
    lSpectra->setObjectName("lSpectra");
    lSpectra->setText(QStringLiteral(" Spectra"));
    lSpectra->setMinimumHeight(20);
    styleHeader(lSpectra);
    frame = new QFrame(this);
    frame->setObjectName("frame");
    frame->setMinimumHeight(190);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Plain);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(lSpectra);
    outer->addWidget(frame);
    tabWidget = new QCloseTabWidget(frame);
    tabWidget->setObjectName("tabWidget");
    tabWidget->setWindowTitle(QStringLiteral("Spectra"));
    tabWidget->setTabPosition(QTabWidget::South);
    tabWidget->setDocumentMode(true);
    frameLayout->addWidget(tabWidget);
    // The page starts without a parent and addTab() makes the tab widget its owner, so the page
    // and the plot in it go with the tab widget, also while that floats.
    auto addPlot = [&](const char* tab, const char* name, const QString& text, const QString& x, const QString& y) {
        auto* page = new QWidget;
        page->setObjectName(tab);
        auto* l = new QVBoxLayout(page);
        l->setContentsMargins(0, 0, 0, 0);
        auto* plot = new QWPlot(page);
        plot->setObjectName(name);
        l->addWidget(plot);
        plot->setAxisTitles(x, y);
        tabWidget->addTab(page, text);
        return plot;
    };
    const QString tracks = QStringLiteral("Tracks");
    pltEnergy = addPlot("tab_2", "pltEnergy", QStringLiteral("Energy [keV]"), QStringLiteral("Energy (keV)"), tracks);
    pltSize = addPlot("tab_3", "pltSize", QStringLiteral("Size [pix]"), QStringLiteral("Size (pixels)"), tracks);
    pltTimeline = addPlot("tab_4", "pltTimeline", QStringLiteral("Timeline"), QStringLiteral("Time (s)"),
                          QStringLiteral("Tracks per interval"));
    tabWidget->setCurrentIndex(0);

    const QList<QString> names = {"Alpha", "Electron", "Muon", "Dot"};
    for (QWPlot* plot : {pltEnergy, pltSize, pltTimeline}) {
        QWDLayer* layer = firstLayer(plot);
        if (!layer)
            continue;
        // Two zero points give every line a valid range of 0 to 1 before the first data come. The
        // lines must be created here, since updateSpectra only fills lines that exist.
        for (int k = 0; k < 4; ++k) {
            QWDLine* line = layer->addLine(nullptr, nullptr);
            line->addPoint(0, 0, false);
            line->addPoint(1, 0, false);
            line->minX = 0;
            line->maxX = 1;
            line->onNewData();
        }
        plot->legendBottom->setDataLayerAndLegends(layer, names);
        plot->legendBottom->visible = true;
        plot->legendBottom->fullWidth = true;
        plot->legendRight->visible = plot == pltTimeline;
        plot->update();
        plot->setFrameStyle(0);
    }
    pltTimeline->axisBottom->setAutoRange(true, true);
    pltTimeline->axisLeft->setAutoRange(true, true);
    // Lightness runs from 0 to 255, so 127 and below counts as a dark theme. The energy plot
    // decides for all three, and each grid then takes its own background made 50 percent brighter.
    if (pltEnergy->grid && pltEnergy->grid->backgroundColor().lightness() <= 127)
        for (QWPlot* plot : {pltEnergy, pltSize, pltTimeline}) {
            const QColor lighter = plot->grid->backgroundColor().lighter(150);
            plot->grid->setMainGridColor(lighter);
            plot->grid->setSubGridColor(lighter);
        }

    lSpectra->rightIconLabel->setPixmap(QPixmap(QStringLiteral(":/qlabelwithicon/undock.png")));
    lSpectra->rightIconLabel->setToolTip(QStringLiteral("Undock"));
    // The tooltip rule is appended to the label's present style sheet; setting it alone would
    // discard the style already there.
    lSpectra->rightIconLabel->setStyleSheet(lSpectra->rightIconLabel->styleSheet() +
                                            "QToolTip {  background-color: white;  color: black;  border: black solid 1px }");
    lSpectra->rightIconLabel->show();
    connect(lSpectra, &QLabelWithIcon::rightIconClicked, lSpectra, [this] { undock(); }, Qt::DirectConnection);
    // Closing the floating window is what docks it again. The direct connection runs dock() inside
    // the close handling, which is why dock() has to queue a second show.
    connect(tabWidget, &QCloseTabWidget::sigOnClose, tabWidget, [this] { dock(); }, Qt::DirectConnection);
}

PnlSpectra::~PnlSpectra()
{
    // A floating tab widget has no parent: it goes with the panel.
    if (mUndocked)
        delete tabWidget;
}

void PnlSpectra::updateSpectra(Buffer<unsigned int>* sizeSpectra, Buffer<unsigned int>* energySpectra,
                               RateSeries* countRateSeries)
{
    // While the tabs can't be seen, because they or a parent are hidden, the data of the call are
    // not drawn. The curves catch up with the first call after they are visible again.
    if (!tabWidget->isVisible())
        return;
    // Entry 0 of the arrays is never drawn as a class; for the energies its size only caps how
    // many bins are read.
    for (int c = 1; c <= 4; ++c) {
        if (energySpectra) {
            const Buffer<unsigned int>& e = energySpectra[c];
            const uint64_t n = std::min(energySpectra[0].size, e.size);
            int64_t top = -1;
            // Searches from the end for the last filled bin, so the axis stops where the data
            // stop. Bins 0, 3, 0, 5, 0 give top = 3, points 0 to 3 and maxX = 4. An all-zero
            // spectrum leaves top at -1 and the line keeps its former curve.
            for (uint64_t b = n; b-- > 0;)
                if (e.data[b]) {
                    top = int64_t(b);
                    break;
                }
            if (QWDLine* line = lineOf(pltEnergy, c - 1); line && top >= 0) {
                line->clear();
                for (int64_t b = 0; b <= top; ++b)
                    line->addPoint(double(b), double(e.data[b]), false);
                line->minX = 0;
                line->maxX = double(top + 1);
                line->onNewData();
            }
        }
        // Unlike the energies, sizes are drawn over the whole buffer with its trailing zeros. An
        // empty buffer leaves the old curve in place.
        if (sizeSpectra && sizeSpectra[c].size > 0) {
            if (QWDLine* line = lineOf(pltSize, c - 1)) {
                line->clear();
                for (uint64_t b = 0; b < sizeSpectra[c].size; ++b)
                    line->addPoint(double(b), double(sizeSpectra[c].data[b]), false);
                line->minX = 0;
                line->maxX = double(sizeSpectra[c].size);
                line->onNewData();
            }
        }
    }
    if (countRateSeries)
        for (int c = 1; c <= 4; ++c) {
            const RateSeries& s = countRateSeries[c];
            QWDLine* line = lineOf(pltTimeline, c - 1);
            if (s.empty() || !line)
                continue;
            line->clear();
            // Times are drawn relative to the first sample the series still holds: starts of 12.0
            // and 13.5 s appear at 0 and 1.5. Each class has its own origin.
            const double t0 = s.front().first;
            for (size_t i = 0; i < s.size(); ++i)
                line->addPoint(s[i].first - t0, double(s[i].second), i + 1 == s.size());
        }
    pltEnergy->update();
    pltSize->update();
    pltTimeline->update();
}

// Showing brings up only the place that holds the plots, so a floating panel doesn't reappear
// empty in the main window. Hiding covers both places.
void PnlSpectra::showPanel(bool show)
{
    if (show) {
        if (mUndocked)
            tabWidget->show();
        else
            this->show();
    } else {
        hide();
        if (mUndocked)
            tabWidget->hide();
    }
}

void PnlSpectra::undock()
{
    if (mUndocked)
        return;
    frame->layout()->removeWidget(tabWidget);
    // Without a parent the widget becomes a top-level window. Changing the parent or the window
    // flags hides a widget in Qt, so show() has to come after both.
    tabWidget->setParent(nullptr);
    tabWidget->setWindowFlag(Qt::Tool, true);
    tabWidget->move(QCursor::pos());
    tabWidget->show();
    mUndocked = true;
    hide();
}

void PnlSpectra::dock()
{
    if (!mUndocked)
        return;
    show();
    tabWidget->setWindowFlag(Qt::Tool, false);
    // Adding it to the layout makes the frame its parent again, and with that the frame its owner.
    frame->layout()->addWidget(tabWidget);
    tabWidget->show();
    // Docking runs inside the window's close, which hides the widget once it returns: show
    // it again after that.
    QMetaObject::invokeMethod(tabWidget, "show", Qt::QueuedConnection);
    mUndocked = false;
}

// ---- Messages

MsgPanel::MsgPanel(QWidget* parent) : QWidget(parent)
{
    initTutorlensQrcForSpectra();
    setObjectName("PluginTutorlens__MsgPanel");
    setWindowTitle("Form");
    resize(788, 182);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    auto* top = new QHBoxLayout;
    btClear = new QToolButton(this);
    btClear->setObjectName("btClear");
    btClear->setText(QStringLiteral("..."));
    btClear->setToolTip(QStringLiteral("Clear Log"));
    btClear->setIcon(QIcon(QStringLiteral(":/tutorlens/toolbar/icons/broom.png")));
    chbOpen = new QCheckBox(QStringLiteral("Open when new message"), this);
    chbOpen->setObjectName("chbOpen");
    chbOpen->setChecked(true);
    top->addWidget(btClear);
    top->addStretch();
    top->addWidget(chbOpen);
    layout->addLayout(top);
    txtLog = new QTextEdit(this);
    txtLog->setObjectName("txtLog");
    layout->addWidget(txtLog);
    // Connects by object name: on_btClear_clicked is bound to the child named "btClear". It must
    // run after the children have been created and named, and renaming either side silently breaks
    // the button.
    QMetaObject::connectSlotsByName(this);
}

void MsgPanel::logMsg(int type, QString text)
{
    // The colour applies to text added from now on, so earlier lines keep theirs. Type 1 is drawn
    // in red and any other type in the normal text colour of the palette.
    txtLog->setTextColor(type == 1 ? QColor(Qt::red) : palette().color(QPalette::Current, QPalette::Text));
    txtLog->append(text);
    if (chbOpen->isChecked())
        show();
}

bool MsgPanel::openOnMessage() const { return chbOpen->isChecked(); }

void MsgPanel::on_btClear_clicked() { txtLog->clear(); }

} // namespace PluginTutorlens
