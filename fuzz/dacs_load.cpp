// ".dacs" files are edited by hand and come from other installations: the reader must stay
// inside the caller's buffer, refuse more values than it holds leaving it as it was, and
// whatever it accepts must write out and read back to the same values. A DAC set loading the
// file answers 0, its read error or the range error of a value its chips cannot take. A
// refused load changes none of its values; an accepted one leaves only values in range, which
// save and load again unchanged, and the set's next write succeeds.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dacs/tpx2dacs.h"
#include "dacs/tpx3dacs.h"
#include "fileutils.h"
#include "fuzzscratch.h"
#include "pixcfg/bpcfile.h"
#include "zverrors.h"

namespace {

// Just enough of a two-chip device of either family; its writes succeed, so a failed write
// can only be one the set itself refuses.
template <class Owner>
class StubDevice : public Owner {
public:
    bool isBusy() override { return false; }
    int lockDevice() override { return 0; }
    int unlockDevice(bool) override { return 0; }
    int registerEvent(const char*, zv::DevEventFunc, long) override { return 0; }
    int unregisterEvent(const char*, zv::DevEventFunc, long) override { return 0; }
    int logErrorV(int code, const char*, va_list) override { return code; }
    uint32_t chipCount() override { return 2; }
    int chipIDsList(zv::IStrList* ids) override
    {
        ids->add("A");
        ids->add("B");
        return 0;
    }
    bool isPolarityPositive(int) override { return true; }
    int analogDac(unsigned, unsigned, double* value, bool) override
    {
        *value = 0;
        return 0;
    }
    int setDac(uint32_t, uint32_t, uint16_t, bool) override { return 0; }
};

std::vector<uint16_t> valuesOf(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

// Loads the file into set and into a copy of it without a device, and checks both.
template <class Set>
void loadInto(Set& set, const std::string& in, const std::string& out, uint32_t changedDac)
{
    Set copy(nullptr, set);
    for (zv::DacsIface* target : {static_cast<zv::DacsIface*>(&set), static_cast<zv::DacsIface*>(&copy)}) {
        const std::vector<uint16_t> before = valuesOf(*target);
        const int rc = target->iface()->loadFromFile(in.c_str());
        if (rc != 0) {
            if ((rc != ZV_ERR_READ_FILE && rc != ZV_ERR_INVALID_ARG) || valuesOf(*target) != before)
                std::abort();
            continue;
        }
        const std::vector<uint16_t> loaded = valuesOf(*target);
        const uint32_t perChip = target->dacCountPerChip();
        for (size_t i = 0; i < loaded.size(); ++i) {
            if (loaded[i] > target->iface()->maxValue(static_cast<unsigned>(i % perChip)))
                std::abort();
        }
        Set again(nullptr, set);
        if (target->iface()->saveToFile(out.c_str()) != 0 || again.iface()->loadFromFile(out.c_str()) != 0 ||
            valuesOf(again) != loaded)
            std::abort();
    }
    // Nothing the chips cannot take was left behind: the next change is written.
    const int value = set.iface()->dac(changedDac, 0) == 1 ? 2 : 1;
    if (set.iface()->setDac(changedDac, 0, value) != 0 || set.iface()->setToDevice() != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The set chooses the form by the extension, so the files need real names.
    const std::string& dir = fuzzscratch::dir("dacs");
    const std::string in = dir + "/in.dacs";
    const std::string out = dir + "/out.dacs";
    if (writeBinary(in.c_str(), data, size, false) != 0)
        std::abort();

    constexpr uint16_t kUntouched = 0xABCD;
    for (uint32_t capacity : {0u, 1u, 19u, 38u}) {
        // One element more than the capacity shows a write past the end.
        std::vector<uint16_t> buffer(capacity + 1, kUntouched);
        zv::BpcFile file;
        const int rc = file.loadDacs(in.c_str(), buffer.data(), capacity);
        if (buffer[capacity] != kUntouched)
            std::abort();
        if (rc == -2) {
            for (uint16_t v : buffer) {
                if (v != kUntouched)
                    std::abort();
            }
            continue;
        }
        if (rc != 0)
            std::abort();
        if (capacity == 0)
            continue;
        // Written as one chip of capacity DACs and read again: the same values.
        const std::vector<std::string> names(capacity, "D");
        if (file.saveDacs(out.c_str(), buffer.data(), capacity, names) != 0)
            std::abort();
        std::vector<uint16_t> again(capacity, 0);
        if (file.loadDacs(out.c_str(), again.data(), capacity) != 0 ||
            !std::equal(again.begin(), again.end(), buffer.begin()))
            std::abort();
    }

    static StubDevice<zv::Tpx3DacsOwner> tpx3Device;
    static zv::Tpx3Dacs tpx3(&tpx3Device);
    static StubDevice<zv::Tpx2DacsOwner> tpx2Device;
    static zv::Tpx2Dacs tpx2(&tpx2Device);
    loadInto(tpx3, in, out, ZV_TPX3_IBIAS_IKRUM);
    loadInto(tpx2, in, out, ZV_TPX2_IKRUM);
    return 0;
}
