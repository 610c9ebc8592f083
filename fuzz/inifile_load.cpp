// INI files are edited by hand and copied between machines: any bytes must load without a
// crash, and whatever loads must be readable, countable and writable again.
#include "inifile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Scratch files per process, removed again at exit.
struct TempFiles {
    std::string in = "/tmp/zv_fuzz_ini_in_" + std::to_string(getpid());
    std::string out = "/tmp/zv_fuzz_ini_out_" + std::to_string(getpid());
    ~TempFiles()
    {
        std::remove(in.c_str());
        std::remove(out.c_str());
    }
};

const std::string& tempPath(const char* tag)
{
    static const TempFiles files;
    return tag[0] == 'i' ? files.in : files.out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(tempPath("in").c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    IniFile ini(tempPath("in"), "=");
    if (ini.load() != 0)
        return 0;
    int32_t headers = ini.getSectionCount();
    if (headers < 0)
        __builtin_trap();
    std::vector<IniItem> top = ini.getSectionItems("!");
    for (const IniItem& item : top) {
        ini.getInt(item.section, item.key, -1);
        ini.getDouble(item.section, item.key, -1.0);
        ini.getBool(item.section, item.key, false);
        if (!ini.itemExists(item.section, item.key))
            __builtin_trap();
    }
    if (ini.save(tempPath("out").c_str()) != 0)
        __builtin_trap();
    IniFile again(tempPath("out"), "=");
    if (again.load() != 0)
        __builtin_trap();
    again.getSectionCount();
    return 0;
}
