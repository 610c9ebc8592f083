// The progress of a task made of several sub-tasks as one percentage, reported in steps so
// that a long scan can drive a progress bar without flooding it. Each sub-task has a maximum
// and a current value; the total is the mean of the sub-task percentages.
//
// Compiled into every plug-in that uses it. No lock: one thread updates the progress (the
// run's worker); the report hook runs on that thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "databuff.h"

class ProgressCalc
{
public:
    typedef void (*ProgressFunc)(double progress, void* user);

    ProgressCalc() = default;
    ProgressCalc(const ProgressCalc&) = delete;
    ProgressCalc& operator=(const ProgressCalc&) = delete;
    virtual ~ProgressCalc() = default;

    // The least rise of the total, in percent points, reported without being forced.
    virtual void setReportStep(double step);
    // count sub-progresses, each of maximum 100 and value 0; index, total and last report
    // back to 0. Nothing is reported. The only operation that allocates.
    virtual void setSubProgressCount(size_t count);
    // Indexes at or above the count are ignored.
    virtual void setSubProgressMaxCount(size_t index, double maximum);
    virtual void setCurrentSubProgressMaxCount(double maximum);
    // Sets the value (an index at or above the count changes nothing), then recomputes.
    virtual void setSubProgressValue(size_t index, double value, bool forceReport);
    virtual void setCurrentSubProgressValue(double value, bool forceReport);
    // Fills the sub-progress, moves the current index on by one and reports.
    virtual void setSubProgressFinished(size_t index);
    virtual void setCurrentSubProgressFinished();
    // Computes and stores the total and reports it when it rose by the report step since
    // the last report, or when forced. A fall is reported only when forced.
    virtual void calcProgress(bool forceReport);
    virtual void setCallback(ProgressFunc func, void* user);
    // The report hook: calls the callback with (progress, user) when one is set.
    virtual void reportProgress(double progress);
    virtual void setCurrentSubIndex(size_t index);
    // The current sub-progress in percent; 0 once the index has passed the count.
    virtual double currentSubProgress();
    virtual double totalProgress();
    virtual size_t currentSubIndex() const;

protected:
    // A sub-progress in percent. One of maximum 0 counts 0 until it is finished and 100
    // after, so no NaN reaches a progress bar.
    double subPercent(size_t index) const;

    size_t mCount = 0;
    size_t mCurrent = 0;
    double mTotal = 0.0;
    double mReportStep = 0.1;
    double mLastReported = 0.0;
    Buffer<double> mMaxima;
    Buffer<double> mValues;
    ProgressFunc mCallback = nullptr;
    void* mUser = nullptr;
    // Which sub-progresses a finishing operation has filled.
    Buffer<uint8_t> mFinished;
};
