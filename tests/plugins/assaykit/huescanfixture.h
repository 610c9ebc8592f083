// A spectral-imaging view of one simulated device, with helpers that build Timepix3 clusters
// from the view's own clusterer pools.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "huescanhost.h"
#include "runbook.h"
#include "ui_viewhuescan.h"
#include "viewhuescan.h"
#include "zv/ISettings.h"

namespace hstest {

struct Hit {
    int x;
    int y;
    float value;
};

// A cluster of the hits at time toa (ns), with its volume and centroid computed.
inline t3cl::Cluster* makeCluster(PluginAssaykit::ViewHuescan& view, const std::vector<Hit>& hits, double toa)
{
    t3cl::Cluster* cluster = view.mClusterer.createCluster();
    for (const Hit& h : hits)
        cluster->insertAsLast(view.mClusterer.createPixel(uint32_t(h.y) * 256u + uint32_t(h.x), h.value, toa));
    view.analyzeClusterProp(cluster);
    return cluster;
}

class HuescanView : public ::testing::Test
{
protected:
    // A view of the first device of that type (10: the file device).
    PluginAssaykit::ViewHuescan* open(int deviceType)
    {
        zv::IDev* device = deviceOfType(deviceType);
        EXPECT_NE(device, nullptr) << "no device of type " << deviceType;
        view.reset(new PluginAssaykit::ViewHuescan(nullptr, core(), &runbook, device));
        return view.get();
    }
    // A prepared Timepix3 view (0 to 5000 keV in 10 keV steps unless the settings say other).
    PluginAssaykit::ViewHuescan* prepared(double from = 0, double to = 5000, int bins = 500)
    {
        open(ZV_DEVTYPE_TPX3);
        view->setParameters(from, to, bins, 1, true);
        EXPECT_TRUE(view->prepareData()) << view->statusText().toStdString();
        return view.get();
    }
    void TearDown() override
    {
        if (view && view->mSettings) {
            // The settings of one test must not reach the next view of the same device.
            view->mSettings->destroy();
            view->mSettings = nullptr;
        }
        view.reset();
    }

    PluginAssaykit::Runbook runbook;
    std::unique_ptr<PluginAssaykit::ViewHuescan> view;
};

} // namespace hstest
