/*
 * Tests the filter manager against the fakes: registering filters, looking them up, chaining them
 * in groups, and storing both settings and groups. The fixture gives each test a temporary folder,
 * a core that names it as the configuration folder, an event manager and a FilterMgr on top.
 * Filters made by its helper write their calls to a shared log and their results' releases to a
 * shared list, while a listener counts "FiltersChanged" events. Tests act through the manager or a
 * group, then compare return codes, that log, the list, the counter and the files in the folder. A
 * filter's life passes to the manager once it is added, whereas data objects are deleted by the
 * tests.
 */
#include "filtermgr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "eventmgr.h"
#include "fakes.h"
#include "settings/SettingsXml.h"

namespace {

using fakes::Data;
using fakes::Dev;
using fakes::Filter;

// Reads the bytes unchanged. A file that can't be opened gives an empty string, just like an empty
// file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The stream is closed when the function returns, so the manager can
// read the text right after the call.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Returns a vector of its own, so it can be compared after the local list is gone. The filters in
// it still belong to the manager and become invalid once it destroys them.
std::vector<zv::IDataFilter*> listAll(const zv::FilterMgr& mgr)
{
    zv::PtrList<zv::IDataFilter*> list;
    mgr.filterList(&list);
    return list.vect();
}

// With general set, filters added through addFilter() are asked for as well as the device's own.
std::vector<zv::IDataFilter*> listFor(const zv::FilterMgr& mgr, const zv::IDev* dev, bool general)
{
    zv::PtrList<zv::IDataFilter*> list;
    mgr.deviceFilterList(dev, general, &list);
    return list.vect();
}

class FilterMgrTest : public ::testing::Test {
protected:
    // The event passes a long as user value; here it carries the address of the fixture's counter,
    // turned back into a pointer.
    static void onChanged(long, long user) { ++*reinterpret_cast<int*>(user); }

    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        // The manager must exist before the listener is added, because its constructor creates the
        // event that the next step names.
        mgr = std::make_unique<zv::FilterMgr>(&core, &events);
        ASSERT_GT(events.addEventListener("FiltersChanged", &FilterMgrTest::onChanged, reinterpret_cast<long>(&changes)),
                  0);
    }

    // Made with new because the manager ends a filter through destroy(), which deletes it. Until
    // an add call succeeds, the filter still belongs to the test.
    Filter* filter(const std::string& name, double offset, zv::IDev* dev = nullptr)
    {
        auto* f = new Filter(name, offset, &log, dev);
        f->released = &released;
        return f;
    }

    // Declared before the manager, which still reports to them while it ends.
    fakes::TempDir dir;
    fakes::Zarvo core{dir.path()};
    EventMgrN events;
    int changes = 0;
    std::vector<std::string> log;
    std::vector<Data*> released;
    // Last member, so it is destroyed first, while the log that its filters write to is still
    // there.
    std::unique_ptr<zv::FilterMgr> mgr;
};

TEST_F(FilterMgrTest, ConstructorCreatesTheChangeEvent)
{
    // A second manager on the same event manager finds the event taken.
    EXPECT_EQ(events.createEvent("FiltersChanged", nullptr, EVENT_SYNC), ZV_ERR_EVENT_EXISTS);
}

TEST_F(FilterMgrTest, FiltersAreListedGloballyAndPerDevice)
{
    Dev camA("CamA"), camB("CamB"), idle("Idle");
    Filter* flat = filter("Flat", 1);
    Filter* bound = filter("Bound", 2, &camB); // a general filter that says it works for camB
    Filter* binA = filter("Bin", 3, &camA);
    Filter* binB = filter("Bin", 4, &camB);
    ASSERT_EQ(mgr->addFilter(flat), 0);
    ASSERT_EQ(mgr->addFilter(bound), 0);
    ASSERT_EQ(mgr->addDeviceFilter(&camA, binA), 0);
    ASSERT_EQ(mgr->addDeviceFilter(&camB, binB), 0);
    // One event for each of the four additions, whether general or bound to a device.
    EXPECT_EQ(changes, 4);
    zv::IDataFilterGroup* group = mgr->createFilterGroup("Bin");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(changes, 4); // making a group fires nothing

    EXPECT_EQ(mgr->filterCount(), 5u);
    // The order counts: general filters first, then those of the devices, then groups.
    EXPECT_EQ(listAll(*mgr), (std::vector<zv::IDataFilter*>{flat, bound, binA, binB, group}));

    // Bound is missing because its device() is camB. Flat names no device, so it is listed for
    // either camera.
    EXPECT_EQ(listFor(*mgr, &camA, true), (std::vector<zv::IDataFilter*>{flat, binA, group}));
    EXPECT_EQ(listFor(*mgr, &camB, true), (std::vector<zv::IDataFilter*>{flat, bound, binB, group}));
    EXPECT_EQ(listFor(*mgr, &camA, false), (std::vector<zv::IDataFilter*>{binA, group}));
    // A device without filters of its own lists nothing, not even the groups.
    EXPECT_TRUE(listFor(*mgr, &idle, false).empty());
    EXPECT_EQ(listFor(*mgr, &idle, true), (std::vector<zv::IDataFilter*>{flat, group}));
    EXPECT_TRUE(listFor(*mgr, nullptr, true).empty());

    // The group counts too: binA and the group make 2. For a device without its own filters the
    // groups are left out and the count is 0.
    EXPECT_EQ(mgr->deviceFilterCount(&camA), 2u);
    EXPECT_EQ(mgr->deviceFilterCount(&idle), 0u);
    EXPECT_EQ(mgr->deviceFilterCount(nullptr), 0u);

    // Groups win over filters of the same name.
    EXPECT_EQ(mgr->filterByName("Bin"), group);
    EXPECT_EQ(mgr->filterByName("Flat"), flat);
    // Lookup is case sensitive, unlike the settings file names, which ignore case.
    EXPECT_EQ(mgr->filterByName("flat"), nullptr);
    EXPECT_EQ(mgr->filterByName(nullptr), nullptr);
    EXPECT_EQ(mgr->deviceFilterByName(&camA, "Bin"), group);
    EXPECT_EQ(mgr->deviceFilterByName(&camA, "Flat"), nullptr); // not one of camA's own
    EXPECT_EQ(mgr->deviceFilterByName(&idle, "Bin"), nullptr);
    EXPECT_EQ(mgr->deviceFilterByName(nullptr, "Bin"), nullptr);

    // Removing a group does fire the event, although creating one did not. With the group gone,
    // the name "Bin" leads to camB's own filter again.
    ASSERT_EQ(mgr->removeFilter(group), 0);
    EXPECT_EQ(mgr->deviceFilterByName(&camB, "Bin"), binB);
    EXPECT_EQ(changes, 5);
}

TEST_F(FilterMgrTest, RefusalsChangeNothing)
{
    Dev cam("Cam"), other("Other");
    Filter* owned = filter("Owned", 1, &cam);
    ASSERT_EQ(mgr->addDeviceFilter(&cam, owned), 0);
    // On the stack on purpose: a refused filter stays with the caller, and destroying it would
    // delete memory that did not come from new.
    Filter stranger("Stranger", 0);
    // Built directly and not through createFilterGroup(), so the manager it refers to does not
    // have it in its lists.
    zv::FilterGroup foreignGroup(mgr.get(), "Foreign");
    // Adding Owned has already fired once; start again so that the refusals can be checked against
    // zero.
    changes = 0;

    struct Case {
        const char* what;
        std::function<int()> call;
    };
    // The calls capture the locals by reference and run in the loop below, one after the other on
    // the same manager. A refusal that changed something would also show in the checks after the
    // loop.
    const std::vector<Case> cases = {
        {"addFilter null", [&] { return mgr->addFilter(nullptr); }},
        {"addDeviceFilter null filter", [&] { return mgr->addDeviceFilter(&cam, nullptr); }},
        {"addDeviceFilter null device", [&] { return mgr->addDeviceFilter(nullptr, &stranger); }},
        {"removeFilter null", [&] { return mgr->removeFilter(nullptr); }},
        {"removeFilter unknown", [&] { return mgr->removeFilter(&stranger); }},
        {"removeFilter unknown group", [&] { return mgr->removeFilter(&foreignGroup); }},
        {"removeDeviceFilter null filter", [&] { return mgr->removeDeviceFilter(&cam, nullptr); }},
        {"removeDeviceFilter null device", [&] { return mgr->removeDeviceFilter(nullptr, owned); }},
        {"removeDeviceFilter device without filters", [&] { return mgr->removeDeviceFilter(&other, owned); }},
        {"removeDeviceFilter unknown filter", [&] { return mgr->removeDeviceFilter(&cam, &stranger); }},
        {"removeDeviceFilter unknown group", [&] { return mgr->removeDeviceFilter(&cam, &foreignGroup); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), ZV_ERR_INVALID_ARG) << c.what;
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(listAll(*mgr), (std::vector<zv::IDataFilter*>{owned}));
    EXPECT_EQ(listFor(*mgr, &cam, false), (std::vector<zv::IDataFilter*>{owned}));
    EXPECT_TRUE(log.empty()); // nothing destroyed

    ASSERT_EQ(mgr->removeDeviceFilter(&cam, owned), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"destroy Owned"}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(mgr->filterCount(), 0u);
}

TEST_F(FilterMgrTest, GroupsApplyTheirMembersInOrder)
{
    Dev cam("Cam");
    ASSERT_EQ(mgr->addFilter(filter("Plus1", 1)), 0);
    ASSERT_EQ(mgr->addFilter(filter("Plus10", 10)), 0);
    // Shares its name with a general filter but adds 1000 instead of 10, so the sum tells which of
    // the two was used.
    Filter* camPlus10 = filter("Plus10", 1000, &cam);
    ASSERT_EQ(mgr->addDeviceFilter(&cam, camPlus10), 0);
    zv::IDataFilterGroup* group = mgr->createFilterGroup("Chain");
    ASSERT_EQ(group->addFilter("Plus1"), 0);
    ASSERT_EQ(group->addFilter("Plus10"), 0);
    ASSERT_EQ(group->addFilter("Plus1"), 0); // a name may occur more than once
    EXPECT_EQ(group->filters(), (std::vector<std::string>{"Plus1", "Plus10", "Plus1"}));
    EXPECT_EQ(group->filterType(), ZV_DATAFILTER_GROUP);
    EXPECT_EQ(group->filterName(), "Chain");
    log.clear();

    // The chain gives 5 + 1 + 10 + 1 = 17. The three steps make three new objects: 6 and 16 are
    // intermediate, 17 is returned.
    Data input(5, &released);
    zv::IData* out = group->applyFilter(&input, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<Data*>(out)->value, 17);
    EXPECT_EQ(log, (std::vector<std::string>{"apply Plus1", "apply Plus10", "apply Plus1"}));
    // Both intermediate results were released, the input and the result were not.
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(input.refs, 1);
    EXPECT_EQ(static_cast<Data*>(out)->refs, 1);
    // The result was not released and so is not in the list; deleting it here and the list's
    // entries below frees each object once.
    delete static_cast<Data*>(out);
    for (Data* d : released)
        delete d;
    released.clear();

    // Bound to a device, a member name prefers that device's filter.
    auto* pointer = static_cast<zv::FilterGroup*>(group)->filterPointerForDevice(&cam);
    // Asking twice for the same device must give the same object, not a new one each time.
    EXPECT_EQ(pointer, static_cast<zv::FilterGroup*>(group)->filterPointerForDevice(&cam));
    EXPECT_EQ(pointer->device(), &cam);
    out = pointer->applyFilter(&input, 0);
    ASSERT_NE(out, nullptr);
    // 5 + 1 + 1000 + 1: Plus10 now comes from cam, while Plus1 falls back to the general filter as
    // cam has none of that name.
    EXPECT_EQ(static_cast<Data*>(out)->value, 1007);
    delete static_cast<Data*>(out);
    for (Data* d : released)
        delete d;
    released.clear();

    // In place: every member on the same data; the first failure stops the chain.
    log.clear();
    EXPECT_EQ(group->applyFilterReplace(&input, 0), 0);
    EXPECT_EQ(input.value, 17);
    // The lookup gives the general Plus10, which is the one the unbound group uses, and not cam's
    // filter of the same name.
    static_cast<Filter*>(mgr->filterByName("Plus10"))->replaceCode = -7;
    log.clear();
    EXPECT_EQ(group->applyFilterReplace(&input, 0), -7);
    // Plus1 has already changed the data when Plus10 fails; the third member, Plus1 again, is not
    // reached.
    EXPECT_EQ(log, (std::vector<std::string>{"replace Plus1", "replace Plus10"}));

    EXPECT_TRUE(group->isDataSupported(&input));
    // One member that rejects the data is enough for the group to reject it.
    static_cast<Filter*>(mgr->filterByName("Plus1"))->supported = false;
    EXPECT_FALSE(group->isDataSupported(&input));
}

TEST_F(FilterMgrTest, GroupChainStopsAtTheFirstFailure)
{
    Filter* first = filter("First", 1);
    Filter* second = filter("Second", 2);
    ASSERT_EQ(mgr->addFilter(first), 0);
    ASSERT_EQ(mgr->addFilter(second), 0);
    zv::IDataFilterGroup* group = mgr->createFilterGroup("G");
    ASSERT_EQ(group->addFilter("First"), 0);
    ASSERT_EQ(group->addFilter("Second"), 0);
    Data input(0, &released);

    first->fail = true;
    log.clear();
    EXPECT_EQ(group->applyFilter(&input, 0), nullptr);
    // Second must not be called without a result from First.
    EXPECT_EQ(log, (std::vector<std::string>{"apply First"}));

    // A later failure releases the result that came before it.
    first->fail = false;
    second->fail = true;
    EXPECT_EQ(group->applyFilter(&input, 0), nullptr);
    ASSERT_EQ(released.size(), 1u);
    // First made 0 + 1 before Second failed. No caller receives that object, so the group has to
    // release it. The earlier failed run added nothing to made, which is why back() is the right
    // one.
    EXPECT_EQ(released[0], first->made.back());
    delete released[0];

    // Members are resolved on every use: removed names are skipped.
    second->fail = false;
    // This destroys the filter, so first must not be used from here on. The group keeps the name,
    // finds no filter for it and runs Second alone: 0 + 2 = 2.
    ASSERT_EQ(mgr->removeFilter(first), 0);
    zv::IData* out = group->applyFilter(&input, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<Data*>(out)->value, 2);
    delete static_cast<Data*>(out);

    // An empty group changes nothing and supports everything.
    zv::IDataFilterGroup* empty = mgr->createFilterGroup("Empty");
    // Null here does not mean that a member failed; there was no step to make a new object. The
    // in-place call reports success for the same group.
    EXPECT_EQ(empty->applyFilter(&input, 0), nullptr);
    EXPECT_EQ(empty->applyFilterReplace(&input, 0), 0);
    EXPECT_TRUE(empty->isDataSupported(&input));
}

TEST_F(FilterMgrTest, GroupMembersMustExistAndNotLeadBack)
{
    ASSERT_EQ(mgr->addFilter(filter("Plain", 1)), 0);
    zv::IDataFilterGroup* a = mgr->createFilterGroup("A");
    zv::IDataFilterGroup* b = mgr->createFilterGroup("B");
    zv::IDataFilterGroup* c = mgr->createFilterGroup("C");
    // Builds the chain C -> B -> A, so that adding C to A below would close a circle over two
    // steps.
    ASSERT_EQ(b->addFilter("A"), 0);
    ASSERT_EQ(c->addFilter("B"), 0);

    EXPECT_EQ(a->addFilter(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(a->addFilter("Missing"), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(a->addFilter("A"), ZV_ERR_INVALID_ARG); // itself
    EXPECT_EQ(a->addFilter("C"), ZV_ERR_INVALID_ARG); // C -> B -> A
    EXPECT_EQ(a->addFilter("Plain"), 0);
    // The four refused names must have left no trace in the list.
    EXPECT_EQ(a->filters(), (std::vector<std::string>{"Plain"}));

    EXPECT_EQ(a->removeFilter("Missing"), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(a->removeFilter(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(a->removeFilter("Plain"), 0);
    EXPECT_EQ(a->filterCount(), 0u);
    // The name is added twice so that removeAllFilters() has to clear more than one entry.
    ASSERT_EQ(a->addFilter("Plain"), 0);
    ASSERT_EQ(a->addFilter("Plain"), 0);
    EXPECT_EQ(a->removeAllFilters(), 0);
    EXPECT_EQ(a->filterCount(), 0u);
}

TEST_F(FilterMgrTest, CyclesFromTheFileAreBrokenWhenApplied)
{
    // addFilter() refuses circles, so the file is the way to get one: A holds Plus1 and B, and B
    // holds A. It has to be written before onStart(), which reads it.
    writeFile(dir.file("filters.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xml>\n"
                                       "<FilterGroups><f0>A</f0><f1>B</f1></FilterGroups>\n"
                                       "<A><f0>Plus1</f0><f1>B</f1></A>\n<B><f0>A</f0></B>\n</xml>\n");
    ASSERT_EQ(mgr->addFilter(filter("Plus1", 1)), 0);
    mgr->onStart();
    zv::IDataFilter* a = mgr->filterByName("A");
    // Reading accepts the circle; it is noticed on use.
    ASSERT_NE(a, nullptr);
    Data input(0, &released);
    // Each kind of use must come back with its own sign of failure instead of calling itself
    // without end.
    EXPECT_EQ(a->applyFilter(&input, 0), nullptr);
    EXPECT_EQ(a->applyFilterReplace(&input, 0), ZV_ERR_INVALID_ARG);
    EXPECT_FALSE(a->isDataSupported(&input));
    // Plus1 stands before the circle in A and may have made a result by then. The test leaves the
    // number open and deletes whatever was released.
    for (Data* d : released)
        delete d;
}

TEST_F(FilterMgrTest, GroupNamesMustBeStorable)
{
    // A group's members are stored in an XML section that bears the group's name, so the name must
    // be a valid element name: no leading digit, "-" or ".", no space or "/". "FilterGroups" is
    // refused because the list of groups uses that section itself.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"Flat_field-2.v", true}, {"_x", true}, {":ns", true}, {"\xc3\xa4rger", true},
        {"", false},           {"1st", false}, {"a/b", false}, {"a b", false},
        {"<x>", false},        {"-x", false},  {".x", false},  {"FilterGroups", false},
    };
    for (const auto& [name, valid] : cases) {
        zv::IDataFilterGroup* group = mgr->createFilterGroup(name);
        EXPECT_EQ(group != nullptr, valid) << name;
    }
    EXPECT_EQ(mgr->createFilterGroup(nullptr), nullptr);
    // The four valid names and nothing else; the refused ones left no group behind.
    EXPECT_EQ(mgr->filterCount(), 4u);
}

TEST_F(FilterMgrTest, GroupsAreSavedAndReadBack)
{
    ASSERT_EQ(mgr->addFilter(filter("Flat", 1)), 0);
    ASSERT_EQ(mgr->addFilter(filter("Bin", 2)), 0);
    // Created first and removed again before saving, so that its place would show up as a gap in
    // the numbering.
    zv::IDataFilterGroup* gone = mgr->createFilterGroup("Gone");
    zv::IDataFilterGroup* first = mgr->createFilterGroup("First");
    zv::IDataFilterGroup* empty = mgr->createFilterGroup("Empty");
    ASSERT_EQ(first->addFilter("Bin"), 0);
    ASSERT_EQ(first->addFilter("Flat"), 0);
    ASSERT_EQ(first->addFilter("Bin"), 0);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(mgr->removeFilter(gone), 0);

    // SaveSettings false leaves the file alone.
    writeFile(dir.file("filters.xml"), "old");
    core.settings.setBool("Settings", "SaveSettings", false);
    mgr->saveSettings();
    EXPECT_EQ(readFile(dir.file("filters.xml")), "old");

    core.settings.setBool("Settings", "SaveSettings", true);
    mgr->saveSettings();
    zv::SettingsXml saved(dir.file("filters.xml").c_str());
    // Loading also proves that the old text, which was not XML, was replaced as a whole.
    ASSERT_EQ(saved.load(), 0);
    // Numbered without gaps although a group was removed.
    EXPECT_EQ(saved.getPathItems("FilterGroups"), (std::vector<std::string>{"f0", "f1"}));
    EXPECT_EQ(saved.getString("FilterGroups", "f0", ""), "First");
    EXPECT_EQ(saved.getString("FilterGroups", "f1", ""), "Empty");
    // The order and the repeated name must survive: f0 Bin, f1 Flat, f2 Bin.
    EXPECT_EQ(saved.getPathItems("First"), (std::vector<std::string>{"f0", "f1", "f2"}));
    EXPECT_EQ(saved.getString("First", "f1", ""), "Flat");
    EXPECT_FALSE(saved.itemExists("Gone", "f0"));

    // A new manager reads the groups back in order (member names are not checked).
    EventMgrN otherEvents;
    fakes::Zarvo otherCore(dir.path());
    // Needs an event manager of its own, since the event name is already taken in the fixture's.
    // It has no filters, so its complete list consists of the groups read from the file.
    zv::FilterMgr reread(&otherCore, &otherEvents);
    reread.onStart();
    std::vector<zv::IDataFilter*> groups = listAll(reread);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]->filterName(), "First");
    EXPECT_EQ(static_cast<zv::IDataFilterGroup*>(groups[0])->filters(), (std::vector<std::string>{"Bin", "Flat", "Bin"}));
    EXPECT_EQ(groups[1]->filterName(), "Empty");
    EXPECT_EQ(static_cast<zv::IDataFilterGroup*>(groups[1])->filterCount(), 0u);
}

TEST_F(FilterMgrTest, UnusableFiltersFileGivesNoGroups)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"missing", ""},
        {"not xml", "this is not <xml"},
        {"truncated", "<?xml version=\"1.0\"?>\n<xml><FilterGroups><f0>A</f0>"},
        {"binary", std::string("\0\x01\xff<xml>", 8)},
        {"no groups section", "<xml><A><f0>x</f0></A></xml>"},
    };
    for (const auto& [what, text] : cases) {
        // Clears away the file of the case before, without which "missing" would depend on the
        // order of the cases.
        std::filesystem::remove(dir.file("filters.xml"));
        // The label decides: one that starts with "m" writes no file. Keep that letter free when
        // adding a case that needs its text written.
        if (*what != 'm')
            writeFile(dir.file("filters.xml"), text);
        EventMgrN ev;
        zv::FilterMgr fresh(&core, &ev);
        fresh.onStart();
        EXPECT_EQ(fresh.filterCount(), 0u) << what;
    }

    // Listed groups without a section are empty; empty values and invalid names are skipped.
    writeFile(dir.file("filters.xml"), "<xml><FilterGroups><f0>A</f0><f1></f1><f2>1bad</f2><f3>B</f3></FilterGroups>"
                                       "<B><f0>x</f0><f1></f1><f2>y</f2></B></xml>");
    EventMgrN ev;
    zv::FilterMgr fresh(&core, &ev);
    fresh.onStart();
    std::vector<zv::IDataFilter*> groups = listAll(fresh);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]->filterName(), "A");
    EXPECT_EQ(static_cast<zv::IDataFilterGroup*>(groups[0])->filterCount(), 0u);
    EXPECT_EQ(static_cast<zv::IDataFilterGroup*>(groups[1])->filters(), (std::vector<std::string>{"x", "y"}));
}

TEST_F(FilterMgrTest, FilterSettingsLiveInTheirOwnFiles)
{
    Dev cam("Cam");
    // The "/" would point into a subfolder if it went into a file name unchanged.
    cam.fullNameOverride = "Cam/1 W0005";
    // Loaded at registration from the file named after the filter (and the device).
    zv::SettingsXml seed(dir.file("flat.xml").c_str());
    seed.setDouble("Filter", "Offset", 4.5);
    ASSERT_EQ(seed.save(), 0);
    Filter* flat = filter("Flat", 1);
    ASSERT_EQ(mgr->addFilter(flat), 0);
    EXPECT_EQ(flat->loadedOffset, 4.5);

    Filter* binCam = filter("BIN/2", 2, &cam);
    ASSERT_EQ(mgr->addDeviceFilter(&cam, binCam), 0);
    // -1.0 and not the initial -2.0, so loading did take place and found no key.
    EXPECT_EQ(binCam->loadedOffset, -1.0); // no file yet: defaults

    // Names differing only in case share one file.
    Filter* flatUpper = filter("FLAT", 3);
    ASSERT_EQ(mgr->addFilter(flatUpper), 0);
    EXPECT_EQ(flatUpper->loadedOffset, 4.5);

    // removeFilter saves; removeDeviceFilter does not.
    ASSERT_EQ(mgr->removeFilter(flat), 0);
    zv::SettingsXml flatFile(dir.file("flat.xml").c_str());
    ASSERT_EQ(flatFile.load(), 0);
    // The filter's own offset of 1 replaces the 4.5 from the seed, since loading had not changed
    // that offset.
    EXPECT_EQ(flatFile.getDouble("Filter", "Offset", 0), 1.0);
    ASSERT_EQ(mgr->removeDeviceFilter(&cam, binCam), 0);
    // The filter part of the name is in lower case, the device part keeps its case, and "/" turns
    // into "_" in both: "BIN/2" and "Cam/1 W0005" give this name.
    EXPECT_FALSE(exists(dir.file("bin_2_Cam_1 W0005.xml")));

    // A filter that writes nothing leaves its file as it was.
    flatUpper->writesSettings = false;
    ASSERT_EQ(mgr->removeFilter(flatUpper), 0);
    zv::SettingsXml still(dir.file("flat.xml").c_str());
    ASSERT_EQ(still.load(), 0);
    // Still the value that Flat stored; had FLAT written its offset, it would be 3.
    EXPECT_EQ(still.getDouble("Filter", "Offset", 0), 1.0);

    // At exit every remaining filter is saved, device filters under the device's name with
    // "/" kept out of the file name.
    Filter* again = filter("BIN/2", 9, &cam);
    ASSERT_EQ(mgr->addDeviceFilter(&cam, again), 0);
    changes = 0;
    mgr->onExit();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(mgr->filterCount(), 0u);
    zv::SettingsXml binFile(dir.file("bin_2_Cam_1 W0005.xml").c_str());
    ASSERT_EQ(binFile.load(), 0);
    EXPECT_EQ(binFile.getDouble("Filter", "Offset", 0), 9.0);
    // SaveSettings is not set in this test, and the list of groups is written nonetheless.
    EXPECT_TRUE(exists(dir.file("filters.xml")));
}

TEST_F(FilterMgrTest, ClearingAndDestroyingReleaseEverything)
{
    Dev cam("Cam");
    ASSERT_EQ(mgr->addFilter(filter("One", 1)), 0);
    ASSERT_EQ(mgr->addDeviceFilter(&cam, filter("Two", 2, &cam)), 0);
    ASSERT_NE(mgr->createFilterGroup("G"), nullptr);
    changes = 0;
    mgr->clearFilterGroups();
    // One event for the clearing; the two filters must survive it.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(mgr->filterCount(), 2u);
    // Takes the general filter and the device's in one go and fires once, not once for each.
    mgr->clearFilters();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(mgr->filterCount(), 0u);
    EXPECT_EQ(mgr->deviceFilterCount(&cam), 0u);
    EXPECT_TRUE(exists(dir.file("one.xml")));
    // cam has no name override, so the device part is its name and the default serial 7.
    EXPECT_TRUE(exists(dir.file("two_Cam 7.xml")));

    ASSERT_EQ(mgr->addFilter(filter("Three", 3)), 0);
    // The destroy notes of One and Two are in the log by now and would spoil the comparison below.
    log.clear();
    mgr.reset(); // the destructor destroys without writing "filters.xml"
    EXPECT_EQ(log, (std::vector<std::string>{"destroy Three"}));
    EXPECT_FALSE(exists(dir.file("filters.xml")));
    // The filter's own settings are saved even on this way out; just the list of groups is not.
    EXPECT_TRUE(exists(dir.file("three.xml")));
}

} // namespace
