#include "qprogresscalc.h"

namespace {
// Known by name from the start, so that a form or a queued connection can make or carry one
// without a first use in code.
[[maybe_unused]] const int registeredProgressCalc = qRegisterMetaType<QProgressCalc*>("QProgressCalc*");
} // namespace

void QProgressCalc::reportProgress(double progress) { emit sigProgress(progress); }
