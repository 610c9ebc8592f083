/*
 * Implements what the chip families' windows share, so that a derived form only has to feed it.
 * Progress goes through the job reporter to the device window, distribution points go into the
 * plot one by one, and a failed run ends in a message box. The script helpers turn bad text into 0
 * instead of reporting an error, so text that must be refused has to be checked before it gets
 * here.
 */
#include "eqmpxform.h"

#include <QDateTime>
#include <QMessageBox>
#include <QPalette>
#include <QTableWidget>

#include <algorithm>
#include <cmath>

#include "devicejobs.h"
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "qplot.h"

namespace PluginEqualization {

EqMpxForm::EqMpxForm(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* /*settings*/)
    : QWidget(parent), mCore(core), mJob(device)
{
}

EqMpxForm::~EqMpxForm() = default;

void EqMpxForm::reportJob(double percent) { mJob.report(QStringLiteral("Equalization"), percent); }

void EqMpxForm::endJob() { mJob.end(); }

double EqMpxForm::nowSeconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QString EqMpxForm::elapsedText(double start) { return QString("%1 s").arg(nowSeconds() - start, 0, 'f', 1); }

void EqMpxForm::colourInfoTable(QTableWidget* table, int rows, std::initializer_list<int> firstColourRows)
{
    // A base colour of lightness 127 or less counts as a dark theme; darker(200) then halves the
    // brightness of both row colours.
    const bool dark = palette().color(QPalette::Base).lightness() <= 127;
    for (int r = 0; r < rows && r < table->rowCount(); ++r) {
        const bool first = std::find(firstColourRows.begin(), firstColourRows.end(), r) != firstColourRows.end();
        QColor colour = first ? QColor(251, 212, 185) : QColor(250, 250, 185);
        if (dark)
            colour = colour.darker(200);
        for (int c = 0; c < 2; ++c)
            if (QTableWidgetItem* item = table->item(r, c))
                item->setBackground(colour);
    }
}

void EqMpxForm::addStatusWidgets(QFancyStatusBar* statusBar, bool progressFirst)
{
    mProgressBar = new QFancyProgressBar(this);
    mLabelTime = new QLabel("Time: -", this);
    mLabelThl = new QLabel("THL: -", this);
    mLabelTime->setStyleSheet("color: white;");
    mLabelThl->setStyleSheet("color: white;");
    if (progressFirst) {
        statusBar->addPermanentWidget(mProgressBar);
        statusBar->addPermanentWidget(new QVLine(this));
    }
    statusBar->addPermanentWidget(mLabelTime);
    statusBar->addPermanentWidget(new QVLine(this));
    statusBar->addPermanentWidget(mLabelThl);
    if (!progressFirst) {
        statusBar->addPermanentWidget(new QVLine(this));
        statusBar->addPermanentWidget(mProgressBar);
    }
}

void EqMpxForm::plotDistribPoint(QPlot* plot, int chip, int type, int thl, double value)
{
    // Points of a chip without a layer, or with a negative type, are dropped silently.
    if (chip < 0 || chip >= plot->layers.size() || type < 0)
        return;
    QPlotLayer* layer = plot->layers[chip];
    QPlotLine* line;
    if (layer->lines.size() > type) {
        line = layer->lines[type];
    } else {
        // The new line takes the next free position, whatever type says. Types therefore have to
        // arrive in ascending order from 0 for a line's position to equal its type.
        line = new QPlotLine();
        line->setDrawStyle(QPlotLine::DrawStyle(2));
        layer->addLine(line);
    }
    bool found = false;
    for (QPlotPoint& point : line->points) {
        if (point.x != thl)
            continue;
        found = true;
        // Minimum, maximum and range are worked out again only when the value really changed.
        if (point.y != value) {
            point.y = value;
            line->updateMinMaxY();
            line->checkAutoRange();
        }
        break;
    }
    if (!found)
        line->addPoint(double(thl), value);
    plot->update();
}

void EqMpxForm::showFailureBox(const QString& error)
{
    const QString text = QString("Equalization failed: %1").arg(error);
    zvwin::reportJobEnd(mCore, "equalization", text, [this, text] {
        // show() returns at once, so the box lives on the heap: it deletes itself on closing, or
        // goes with this window as its parent.
        auto* box = new QMessageBox(QMessageBox::Critical, "Error", text, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
    });
}

int EqMpxForm::scriptInt(const QString& text)
{
    bool ok = false;
    // Trailing letters and values beyond an int clear ok too, so "12a" gives 0.
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

double EqMpxForm::scriptNumber(const QString& text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok && std::isfinite(v) ? v : 0.0;
}

QString EqMpxForm::resultName(const char* name, int* chip)
{
    QString text = QString::fromUtf8(name ? name : "");
    *chip = 0;
    if (text.endsWith(']')) {
        // "MeanEq[1]" has 9 characters and its bracket at 6, so mid(7, 1) yields "1" and the name
        // becomes "MeanEq".
        const int open = text.indexOf('[');
        if (open < 0)
            return text;
        *chip = scriptInt(text.mid(open + 1, text.size() - open - 2));
        text = text.left(open);
    }
    return text;
}

} // namespace PluginEqualization
