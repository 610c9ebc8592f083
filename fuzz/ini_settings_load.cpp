// The INI settings store loading arbitrary bytes from a file, then everything the core does
// with a loaded main file: typed reads, path lists, and a save and reload.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/inisettings.h"

namespace {

std::string makeTempFile()
{
    char name[] = "/tmp/zv_fuzz_ini_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        abort();
    close(fd);
    return name;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        abort();
    if (size && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
}

void exercise(const zv::SettingsIni& ini)
{
    for (const char* path : {"Hwlibs", "Hwlibs:Hwlib", "Plugins", "Plugins:Plugin", "", ":", "Settings:Splash"})
        ini.getPathItems(path);
    for (const char* key : {"Splash", "LogRotateCount", "Tpx3CoarseCoeff", "ZarvoIni", ""}) {
        ini.getInt("Settings", key, 10);
        ini.getDouble("Settings", key, 160.0);
        ini.getBool("Settings", key, true);
        ini.getString("Settings", key, "");
        ini.itemExists("Settings", key);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string input = makeTempFile();
    static const std::string output = makeTempFile();
    // The store reads and writes by path, so the scratch files must exist while it runs;
    // remove them when the process ends so that no run leaves them behind.
    static const bool cleanupRegistered = [] {
        return atexit([] {
            unlink(input.c_str());
            unlink(output.c_str());
        }) == 0;
    }();
    (void)cleanupRegistered;
    writeFile(input, data, size);

    zv::SettingsIni ini(input.c_str());
    if (ini.load() != 0)
        return 0;
    exercise(ini);
    ini.setString("Hwlibs", "Hwlibs", "hwlibs/extra.so");
    ini.setFilePath(output.c_str());
    if (ini.save() != 0)
        abort(); // the output file exists and is writable: saving must succeed
    zv::SettingsIni back(output.c_str());
    if (back.load() != 0)
        abort(); // what the store wrote it must read again
    exercise(back);
    return 0;
}
