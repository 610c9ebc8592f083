#include "qprogresscalc.h"

void QProgressCalc::reportProgress(double progress) { emit sigProgress(progress); }
