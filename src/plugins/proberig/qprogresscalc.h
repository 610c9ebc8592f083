// A progress calculator that reports through a Qt signal instead of a callback: the worker
// updates it on its own thread and the GUI thread receives sigProgress queued.
#pragma once

#include <QMetaType>
#include <QObject>

#include "progresscalc.h"

class QProgressCalc : public QObject, public ProgressCalc
{
    Q_OBJECT

public:
    // No parent: the run that owns it keeps it for its life.
    Q_INVOKABLE QProgressCalc() : QObject(nullptr) {}

    // Emits sigProgress; the callback of the plain calculator is not called.
    virtual void reportProgress(double progress) override;

signals:
    // On the thread that updates the progress; the total in percent.
    void sigProgress(double progress);
};

Q_DECLARE_METATYPE(QProgressCalc*)
