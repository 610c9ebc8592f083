// The particle spectra panel (energy, size and timeline plots with one line per class, which
// can float in a window of its own) and the message log of the education device view. GUI
// thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <deque>
#include <utility>

#include "databuff.h"

class QFrame;
class QCheckBox;
class QTextEdit;
class QToolButton;
class QLabelWithIcon;
class QCloseTabWidget;
class QWPlot;

namespace PluginTutorlens {

// One count-rate sample: start time in seconds and the tracks since the previous sample.
using RatePoint = std::pair<double, unsigned int>;
using RateSeries = std::deque<RatePoint>;

class PnlSpectra : public QWidget
{
    Q_OBJECT
public:
    explicit PnlSpectra(QWidget* parent);
    ~PnlSpectra() override;

    // Five spectra and five series each, indexed by particle class; read only during the call.
    void updateSpectra(Buffer<unsigned int>* sizeSpectra, Buffer<unsigned int>* energySpectra,
                       RateSeries* countRateSeries);
    void showPanel(bool show);
    void undock();
    void dock();
    bool isUndocked() const { return mUndocked; }

    QLabelWithIcon* lSpectra = nullptr;
    QFrame* frame = nullptr;
    QCloseTabWidget* tabWidget = nullptr;
    QWPlot* pltEnergy = nullptr;
    QWPlot* pltSize = nullptr;
    QWPlot* pltTimeline = nullptr;

private:
    bool mUndocked = false;
};

class MsgPanel : public QWidget
{
    Q_OBJECT
public:
    explicit MsgPanel(QWidget* parent);

    void logMsg(int type, QString text);
    bool openOnMessage() const;

    QToolButton* btClear = nullptr;
    QCheckBox* chbOpen = nullptr;
    QTextEdit* txtLog = nullptr;

public slots:
    void on_btClear_clicked();
};

} // namespace PluginTutorlens
