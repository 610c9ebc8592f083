// The plug-in seen through the core: which devices get which filters in which order, the
// filters' fixed answers, and the binning filter.
#include <gtest/gtest.h>

#include <cmath>

#include "binning2x2.h"
#include "ibhfilter.h"
#include "iffilter.h"
#include "simhwlib/simcontrol.h"
#include "swfilters.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IParam.h"
#include "zv/IZvPlugin.h"

using namespace swtest;

namespace {

std::vector<std::string> filterNames(zv::IDev* device)
{
    zv::PtrList<zv::IDataFilter*> list;
    // The names keep the order in which the filter manager lists the filters, and the first test
    // compares that order too.
    core()->filterMgr()->deviceFilterList(device, false, &list);
    std::vector<std::string> names;
    for (zv::IDataFilter* f : list.vect())
        names.push_back(f->filterName());
    return names;
}

} // namespace

TEST(SieveworksPlugin, PixelDevicesGetTheFiltersInOrderAndTheMotorNone)
{
    zv::IPlugin* plugin = core()->plugin("sieveworks");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->description(), "Plugin that manages filters");
    EXPECT_EQ(plugin->privateInterface(), nullptr);
    const std::vector<std::string> expected{"Flat-Field", "Beam-hardening", "Binning 2x2", "AdaptiveFF"};
    int pixelDevices = 0;
    for (zv::IDev* device : devices()) {
        const int type = device->deviceType();
        SCOPED_TRACE(device->fullName());
        if (type == ZV_DEVTYPE_MOTOR) {
            EXPECT_EQ(core()->filterMgr()->deviceFilterCount(device), 0u);
            EXPECT_TRUE(filterNames(device).empty());
            continue;
        }
        // Any other kind of device stops the test, so a new type has to be given its expected
        // filters here.
        ASSERT_TRUE(type == ZV_DEVTYPE_MPX2 || type == ZV_DEVTYPE_MPX3 || type == ZV_DEVTYPE_DATADEV);
        ++pixelDevices;
        EXPECT_EQ(filterNames(device), expected);
        // Each device has filters of its own, bound to it.
        for (const std::string& name : expected)
            EXPECT_EQ(registered(device, name.c_str())->device(), device);
    }
    // Without this count the loop would also pass with no pixel devices at all. The motor check
    // below does the same for the other branch.
    EXPECT_EQ(pixelDevices, 3);
    ASSERT_NE(deviceOfType(ZV_DEVTYPE_MOTOR), nullptr);
    // The same filter name on two devices means two separate instances.
    EXPECT_NE(registered(deviceOfType(ZV_DEVTYPE_MPX2), "Flat-Field"),
              registered(deviceOfType(ZV_DEVTYPE_MPX3), "Flat-Field"));
}

TEST(SieveworksPlugin, FiltersAnswerTheirFixedQuestions)
{
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    zv::IDataFilter* ff = registered(device, "Flat-Field");
    zv::IDataFilter* bin = registered(device, "Binning 2x2");
    ASSERT_TRUE(ff && bin);
    EXPECT_EQ(ff->filterType(), ZV_DATAFILTER_NORMAL);
    EXPECT_EQ(bin->filterType(), ZV_DATAFILTER_NORMAL);
    EXPECT_EQ(ff->filterDescription(), "Flat-field correction of frame");
    EXPECT_EQ(bin->filterDescription(), "Binning 2x2");
    EXPECT_TRUE(ff->hasConfigGUI());
    EXPECT_FALSE(bin->hasConfigGUI());
    EXPECT_EQ(bin->privateInterface(), nullptr);
    zv::IObject* object = ff->privateInterface();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getObjectID(), 1442418610u);
    EXPECT_STREQ(object->getObjectName(), "FlatFieldFilterInterface");
    zv::IDataFilter* bh = registered(device, "Beam-hardening");
    ASSERT_NE(bh, nullptr);
    EXPECT_EQ(bh->filterType(), ZV_DATAFILTER_NORMAL);
    EXPECT_EQ(bh->filterDescription(), "Beam-hardening correction of frame");
    EXPECT_TRUE(bh->hasConfigGUI());
    // Beam-hardening has no parameters, which is why the loop over copies below, where a parameter
    // manager is required, leaves it out.
    EXPECT_EQ(bh->parameters(), nullptr);
    zv::IObject* bhObject = bh->privateInterface();
    ASSERT_NE(bhObject, nullptr);
    EXPECT_EQ(bhObject->getObjectID(), 1442418600u);
    EXPECT_STREQ(bhObject->getObjectName(), "BHFilterInterface");

    FramePtr frame = frameOf(2, 2, {1, 2, 3, 4});
    EXPECT_TRUE(ff->isDataSupported(frame.get()));
    // A multi-frame stands for data that these filters do not handle. The copying call returns
    // null, while the in-place call returns 0, so unsupported data does not count as an error
    // there.
    zv::IData* multi = core()->dataMgr()->createBinaryMultiFrame();
    ASSERT_NE(multi, nullptr);
    EXPECT_FALSE(bin->isDataSupported(multi));
    EXPECT_EQ(bin->applyFilter(multi, 0), nullptr);
    EXPECT_EQ(bin->applyFilterReplace(multi, 0), 0);
    EXPECT_EQ(ff->applyFilter(multi, 0), nullptr);
    EXPECT_EQ(ff->applyFilterReplace(multi, 0), 0);
    // A raw pointer, not a FramePtr, so it has to be destroyed by hand.
    multi->destroy();

    for (zv::IDataFilter* f : {ff, bin}) {
        zv::IDataFilter* copy = f->createNewInstance();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->filterName(), f->filterName());
        EXPECT_EQ(copy->device(), device);
        // The original and the copy are both checked, since a new instance has to come with its
        // own version parameter.
        for (zv::IParamMgr* params : {f->parameters(), copy->parameters()}) {
            ASSERT_NE(params, nullptr);
            EXPECT_EQ(params->count(), 1u);
            zv::IParam* version = params->get("Version");
            ASSERT_NE(version, nullptr);
            EXPECT_EQ(version->getString(), "1.0");
            EXPECT_TRUE(version->flags() & ZV_PAR_READONLY);
        }
        // Each instance has a parameter manager of its own, so the one of the registered filter
        // does not depend on the copy destroyed next.
        EXPECT_NE(copy->parameters(), f->parameters());
        copy->destroy();
    }
}

TEST(SieveworksBinning, SumsBlocksIntoDoublesAndLeavesTheInput)
{
    zv::IDataFilter* bin = registered(deviceOfType(ZV_DEVTYPE_MPX2), "Binning 2x2");
    FramePtr input = frameOf(2, 2, {1, 2, 3, 4}, ZV_FRAMETYPE_U32);
    // Binning has no coefficients, so the channel index makes no difference: 5 works here and -1
    // below.
    FramePtr out = asFrame(bin->applyFilter(input.get(), 5));
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), input.get());
    EXPECT_EQ(out->frameType(), ZV_FRAMETYPE_DOUBLE);
    // The sum 1 + 2 + 3 + 4 = 10 is written to all four pixels of the block, so the frame keeps
    // its size.
    EXPECT_EQ(valuesOf(out.get()), (std::vector<double>{10, 10, 10, 10}));
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(valuesOf(input.get()), (std::vector<double>{1, 2, 3, 4}));

    // In place: the frame itself becomes doubles; 16-bit sums beyond the type's range stay exact.
    FramePtr big = frameOf(2, 2, {30000, 30000, 30000, 30000}, ZV_FRAMETYPE_I16);
    EXPECT_EQ(bin->applyFilterReplace(big.get(), -1), 0);
    EXPECT_EQ(big->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(valuesOf(big.get()), (std::vector<double>(4, 120000)));

    FramePtr ones = frameOf(256, 256, std::vector<double>(65536, 1), ZV_FRAMETYPE_U32);
    FramePtr fours = asFrame(bin->applyFilter(ones.get(), 0));
    ASSERT_TRUE(fours);
    EXPECT_EQ(fours->width(), 256u);
    EXPECT_EQ(fours->height(), 256u);
    EXPECT_EQ(valuesOf(fours.get()), std::vector<double>(65536, 4));
}

TEST(SieveworksBinning, OddLastColumnAndRowStayAsTheyAre)
{
    zv::IDataFilter* bin = registered(deviceOfType(ZV_DEVTYPE_MPX2), "Binning 2x2");
    // 3 x 3: one full block, the last column and row untouched.
    FramePtr input = frameOf(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(bin->applyFilterReplace(input.get(), 0), 0);
    // The full block gives 1 + 2 + 4 + 5 = 12. Pixels 3, 6, 7, 8 and 9 have no complete block and
    // keep their values.
    EXPECT_EQ(valuesOf(input.get()), (std::vector<double>{12, 12, 3, 12, 12, 6, 7, 8, 9}));
    // A single row has no second row to pair with, so no block is ever complete.
    FramePtr row = frameOf(5, 1, {1, 2, 3, 4, 5});
    ASSERT_EQ(bin->applyFilterReplace(row.get(), 0), 0);
    EXPECT_EQ(valuesOf(row.get()), (std::vector<double>{1, 2, 3, 4, 5}));
    // Both settings calls accept a null pointer here and report success.
    EXPECT_EQ(bin->saveToSettings(nullptr), 0);
    EXPECT_EQ(bin->loadFromSettings(nullptr), 0);
}

// A device unplugged after a measurement: its four filters stay with the filter manager (they
// may still be shown, and are saved at the exit) but no longer reach the device: what would
// read its measured frames says there are none, frames still pass through.
TEST(SieveworksPlugin, FiltersOfARemovedDeviceLetItGoAndStayUsable)
{
    // The device is not plugged back in at the end, and the first test of this suite counts three
    // pixel devices, so this test has to stay behind that one.
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX3);
    ASSERT_NE(device, nullptr);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    ASSERT_NE(mpx, nullptr);
    // The measurement comes first so that there are frames to read. The -1 answers below then come
    // from the removal and not from a device that never measured.
    ASSERT_EQ(mpx->doSimpleAcquisition(1, 0.001, 0, nullptr), 0) << mpx->lastError();
    zv::IDataFilter* ff = registered(device, "Flat-Field");
    zv::IDataFilter* bh = registered(device, "Beam-hardening");
    zv::IDataFilter* bin = registered(device, "Binning 2x2");
    zv::IDataFilter* aff = registered(device, "AdaptiveFF");
    ASSERT_TRUE(ff && bh && bin && aff);
    for (zv::IDataFilter* f : {ff, bh, bin, aff})
        EXPECT_EQ(f->device(), mpx);
    zv::_DevInfo info{};
    // The serial number has to be fetched while the device is still there. After the unplug its
    // pointer is not used again.
    device->deviceInfo(&info);
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    ASSERT_TRUE(offGuiThread([&] { lib->unplug(info.serial); }, 20000));
    // The core no longer lists the device, so the checks below see the state after the removal.
    ASSERT_EQ(deviceOfType(ZV_DEVTYPE_MPX3), nullptr);

    for (zv::IDataFilter* f : {ff, bh, bin, aff})
        EXPECT_EQ(f->device(), nullptr) << f->filterName();
    // The cast is not checked at run time, and the assertion below catches only null. It relies on
    // the private interface really being of this type.
    auto* iff = static_cast<IFFFilter*>(ff->privateInterface());
    auto* ibh = static_cast<IBHFilter*>(bh->privateInterface());
    ASSERT_TRUE(iff && ibh);
    EXPECT_EQ(iff->loadCoefficientsFromAcquisition(false, 0), -1);
    EXPECT_EQ(ibh->addMaskFromAcqData(1.0), -1);
    FramePtr frame = frameOf(4, 4, std::vector<double>(16, 1.0));
    // Binning needs nothing from the device, so it still returns a full frame of 16 pixels.
    FramePtr binned = asFrame(bin->applyFilter(frame.get(), 0));
    ASSERT_TRUE(binned);
    EXPECT_EQ(binned->size(), 16u);
    zv::IDataFilter* copy = ff->createNewInstance();
    ASSERT_NE(copy, nullptr);
    // A copy takes over the device of its source, which is now null, where the copies made earlier
    // were bound to a live device.
    EXPECT_EQ(copy->device(), nullptr);
    copy->destroy();
}
