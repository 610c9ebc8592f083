/*
 * Runs the device's digital test and turns its outcome into counts, a bad-pixel frame and a result
 * list. start() takes the limit from the settings, calls the device, stores what came back, builds
 * the results and, if checking is on, judges them. That order matters, because createResults()
 * reads the counts and the frame, and check() reads the results. The test holds one reference to
 * the latest frame, plus a buffer of its values that backs the pointer handed to callers.
 */
#include "digtesttpx3.h"

#include <exception>

#include "databuff.h"
#include "testlog.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"

DigTestTpx3::DigTestTpx3(zv::IDevTpx3* device) : AProberig(device) {}

DigTestTpx3::~DigTestTpx3() { releaseFrame(); }

// Gives back the test's reference and nulls the pointer, so calling it again does nothing.
// Clearing the buffer ends the validity of pointers from getFrameBadPixelsData().
void DigTestTpx3::releaseFrame()
{
    if (frameBadPixels)
        frameBadPixels->decRefCount();
    frameBadPixels = nullptr;
    frameValues.clear();
}

void DigTestTpx3::readParams()
{
    if (!settings)
        throwAndLogRunTime("can not load params, because non was given/set");
    // A list without this entry leaves the current limit as it is.
    if (!settings->hasParam("maxCountBadPixels"))
        return;
    // Read into a local first, so a failed conversion does not touch the limit.
    int value = 0;
    try {
        value = settings->getValue<int>("maxCountBadPixels");
    } catch (const std::exception& error) {
        throwAndLogRunTime(std::string("can not load params: ") + error.what());
    }
    maxCountBadPixels = value;
}

void DigTestTpx3::start()
{
    if (settings)
        readParams();
    unsigned good = 0;
    unsigned bad = 0;
    zv::IMpxFrame* frame = nullptr;
    const int rc = device ? device->doDigitalTest(&good, &bad, &frame) : -1005;
    // The previous frame goes whether or not the run succeeded, and before the member takes the
    // new one; otherwise its reference would be lost.
    releaseFrame();
    if (rc != 0) {
        // Stale counts and the previous frame would read as this run's outcome.
        if (frame)
            frame->decRefCount();
        countGoodPixels = 0;
        countBadPixels = 0;
        results.reset();
        checkOutput.reset();
        isSuccessful = false;
        const std::string text = device ? device->lastError() : std::string("no device");
        throwAndLogRunTime("DigTestTpx3::start - digital test failed (" + std::to_string(rc) + "): " + text);
    }
    countGoodPixels = good;
    countBadPixels = bad;
    // Takes over the reference the device returned, without adding one. It has to be set before
    // createResults(), which throws when there is no frame.
    frameBadPixels = frame;
    createResults();
    if (checkOnRun)
        check();
}

bool DigTestTpx3::check()
{
    // Without expected results the limit alone decides. With them the base check sets the flag
    // first, and the limit can then only turn it to false.
    isSuccessful = true;
    if (checkResults)
        AProberig::check();
    // The limit itself already fails: with maxCountBadPixels 5, 4 bad pixels pass and 5 do not.
    if (countBadPixels >= static_cast<uint32_t>(maxCountBadPixels)) {
        isSuccessful = false;
        return false;
    }
    return isSuccessful;
}

void DigTestTpx3::createResults()
{
    auto list = std::make_unique<dt::ParamMgr>();
    list->create<int>("countGoodPixels", static_cast<int>(countGoodPixels), "count of good pixels");
    list->create<int>("countBadPixels", static_cast<int>(countBadPixels), "count of bad pixels");
    list->create<std::vector<double>>("frameBadPixels", getFrameBadPixelsDataVec(), "frame of bad pixels");
    // Installed only once all three entries exist; an absent or empty frame throws above and
    // leaves the old list.
    results = std::move(list);
}

void DigTestTpx3::createParams()
{
    auto list = std::make_unique<dt::ParamMgr>();
    list->create<int>("maxCountBadPixels", maxCountBadPixels, "maximal count of bad pixels");
    settings = std::move(list);
}

void DigTestTpx3::createCheckIntervals()
{
    auto list = std::make_unique<dt::ParamMgr>();
    // The counts get an interval of 0. The frame gets none, so check() hands a null interval to
    // its comparison.
    list->create<int>("countGoodPixels", 0, "");
    list->create<int>("countBadPixels", 0, "");
    intervals = std::move(list);
}

double* DigTestTpx3::getFrameBadPixelsData(size_t* count)
{
    if (!frameBadPixels) {
        logWarning("can not return data of frame with bad pixels, because frame does not exist (test was not run?)");
        return nullptr;
    }
    zv::DataBuff<double> values;
    // A failed copy is treated as an empty frame, which getFrameBadPixelsDataVec() reports by
    // throwing.
    if (frameBadPixels->dataCopy(&values, ZV_FRAMETYPE_DOUBLE) != 0)
        values.resize(0);
    frameValues.assign(values.data(), values.data() + values.size());
    if (count)
        *count = frameValues.size();
    return frameValues.data();
}

std::vector<double> DigTestTpx3::getFrameBadPixelsDataVec()
{
    // Starts at 0 because the call below leaves it unwritten when there is no frame, and the error
    // text prints it.
    size_t count = 0;
    const double* values = getFrameBadPixelsData(&count);
    if (!values || count == 0)
        throwAndLogRunTime("data of bad pixel frame are nulltr or 0 dataSize:" + std::to_string(count));
    return std::vector<double>(values, values + count);
}

void DigTestTpx3::setMaxCountBadPixels(int value)
{
    logInfo("DigTestTpx3::setMaxCountBadPixels " + std::to_string(value));
    maxCountBadPixels = value;
}
