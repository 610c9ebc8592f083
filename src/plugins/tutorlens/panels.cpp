/*
 * Sets up the spectra panel as a plain widget whose update does nothing.
 */
#include "panels.h"

#include "devctrlmpx.h"

namespace PluginTutorlens {

PnlSpectra::PnlSpectra(QWidget* parent) : QWidget(parent) {}

void PnlSpectra::updateSpectra(Buffer<unsigned int>*, Buffer<unsigned int>*, RateSeries*) {}

} // namespace PluginTutorlens
