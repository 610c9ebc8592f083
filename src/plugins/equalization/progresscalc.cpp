/*
 * Keeps a value and a maximum per sub-task and condenses them into one mean percentage. Setting a
 * value or finishing a sub-task ends in calcProgress, which stores the total and passes it to the
 * reportProgress hook when it has risen far enough or the caller forces it. setSubProgressCount
 * comes first in a run, since it sizes the three arrays the other operations index.
 */
#include "progresscalc.h"

void ProgressCalc::setReportStep(double step) { mReportStep = step; }

void ProgressCalc::setSubProgressCount(size_t count)
{
    mCount = count;
    mMaxima.resize(count);
    mValues.resize(count);
    mFinished.resize(count);
    for (size_t i = 0; i < count; ++i) {
        mMaxima.data[i] = 100.0;
        mValues.data[i] = 0.0;
        mFinished.data[i] = 0;
    }
    mLastReported = 0.0;
    mCurrent = 0;
    mTotal = 0.0;
}

void ProgressCalc::setSubProgressMaxCount(size_t index, double maximum)
{
    if (index < mCount)
        mMaxima.data[index] = maximum;
}

void ProgressCalc::setCurrentSubProgressMaxCount(double maximum) { setSubProgressMaxCount(mCurrent, maximum); }

void ProgressCalc::setSubProgressValue(size_t index, double value, bool forceReport)
{
    if (index < mCount)
        mValues.data[index] = value;
    calcProgress(forceReport);
}

void ProgressCalc::setCurrentSubProgressValue(double value, bool forceReport)
{
    setSubProgressValue(mCurrent, value, forceReport);
}

void ProgressCalc::setSubProgressFinished(size_t index)
{
    if (index < mCount) {
        mValues.data[index] = mMaxima.data[index];
        mFinished.data[index] = 1;
    }
    // The index moves on whichever sub-task was finished, so callers that finish out of order set
    // it themselves with setCurrentSubIndex.
    ++mCurrent;
    calcProgress(true);
}

void ProgressCalc::setCurrentSubProgressFinished() { setSubProgressFinished(mCurrent); }

double ProgressCalc::subPercent(size_t index) const
{
    const double maximum = mMaxima.data[index];
    if (maximum == 0.0)
        return mFinished.data[index] ? 100.0 : 0.0;
    return mValues.data[index] / maximum * 100.0;
}

void ProgressCalc::calcProgress(bool forceReport)
{
    double total = 0.0;
    if (mCount) {
        // With two sub-tasks, one finished and one at 50 of 200, the total is (100 + 25) / 2 =
        // 62.5.
        for (size_t i = 0; i < mCount; ++i)
            total += subPercent(i);
        total /= static_cast<double>(mCount);
    }
    mTotal = total;
    // The rise is measured from the last reported total, not the last computed one, so small rises
    // add up: with a step of 0.1, three rises of 0.04 give one report, at 0.12.
    if (total - mLastReported >= mReportStep || forceReport) {
        mLastReported = total;
        reportProgress(total);
    }
}

void ProgressCalc::setCallback(ProgressFunc func, void* user)
{
    mCallback = func;
    mUser = user;
}

void ProgressCalc::reportProgress(double progress)
{
    if (mCallback)
        mCallback(progress, mUser);
}

void ProgressCalc::setCurrentSubIndex(size_t index) { mCurrent = index; }

double ProgressCalc::currentSubProgress() { return mCurrent < mCount ? subPercent(mCurrent) : 0.0; }

double ProgressCalc::totalProgress() { return mTotal; }

size_t ProgressCalc::currentSubIndex() const { return mCurrent; }
