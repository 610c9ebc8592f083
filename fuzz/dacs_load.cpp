// ".dacs" files are edited by hand and come from other installations: the reader must stay
// inside the caller's buffer, refuse more values than it holds leaving it as it was, and
// whatever it accepts must write out and read back to the same values. A DAC set loading the
// file answers 0 or its read error, and a failed load changes none of its values.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dacs/tpx3dacs.h"
#include "fileutils.h"
#include "pixcfg/bpcfile.h"
#include "zverrors.h"

namespace {

// A private directory, removed when the process ends normally; the set chooses the form by
// the extension, so the file needs a real name. The path is never freed: the exit handler
// that removes the directory runs after static objects are gone.
const std::string& scratchDir()
{
    static const std::string* dir = [] {
        char name[] = "/tmp/zv_fuzz_dacs.XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        const std::string* path = new std::string(name);
        std::atexit([] { std::filesystem::remove_all(scratchDir()); });
        return path;
    }();
    return *dir;
}

// Just enough of a two-chip Timepix3 device to build a set to copy from.
class StubDevice : public zv::Tpx3DacsOwner {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static StubDevice device;
    static zv::Tpx3Dacs own(&device);
    static zv::Tpx3Dacs copy(nullptr, own);

    const std::string in = scratchDir() + "/in.dacs";
    const std::string out = scratchDir() + "/out.dacs";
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

    const std::vector<uint16_t> before(copy.raw(), copy.raw() + copy.count());
    const int rc = copy.iface()->loadFromFile(in.c_str());
    if (rc != 0 && rc != ZV_ERR_READ_FILE)
        std::abort();
    if (rc != 0 && !std::equal(before.begin(), before.end(), copy.raw()))
        std::abort();
    return 0;
}
