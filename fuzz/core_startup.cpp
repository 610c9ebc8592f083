// The core started on an arbitrary main ini file, then shut down and freed, over and over
// in one process: every key the start-up reads (directories excepted), the library lists,
// rotation with any LogRotateCount, the runtime log.
//
// The start-up writes where the file tells it and loads what it lists, so a fixed block in
// front of the input pins every directory to a scratch folder (the store answers the first
// value of a key), and lines that could name a library are dropped: nothing outside the
// scratch folder is ever touched.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zvcore.h"

namespace {

// The scratch folder of this process, removed again when the process ends.
struct Scratch {
    Scratch()
    {
        char pattern[] = "/tmp/zv_fuzz_core_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            abort();
        dir = made;
    }
    ~Scratch()
    {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
    }
    std::string dir;
};

const std::string& scratch()
{
    static Scratch folder;
    return folder.dir;
}

// A line whose value ends like a library name (after trailing blanks) could be loaded.
bool namesLibrary(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    auto endsWith = [&](const char* tail) {
        std::string t(tail);
        return line.size() >= t.size() && line.compare(line.size() - t.size(), t.size(), t) == 0;
    };
    return endsWith("so") || endsWith("dylib");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = scratch();
    std::string ini = "[Settings]\n"
                      "UseAppDataDir = false\n"
                      "ZarvoIniInAppDataDir = false\n"
                      "ZarvoIni =\n"
                      "AppDataDir = " + dir + "\n"
                      "ConfigsDir = " + dir + "/configs\n"
                      "LogsDir = " + dir + "/logs\n"
                      "FactoryDir = " + dir + "/factory\n"
                      "LogToStdout = false\n";
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        std::string line = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!namesLibrary(line))
            ini += line + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string path = dir + "/zarvo.ini";
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        abort();
    fwrite(ini.data(), 1, ini.size(), file);
    fclose(file);

    std::string option = "-i";
    std::string program = "fuzz";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    zv::zvCore.initialize(3, argv);
    zv::zvCore.exit();
    zv::zvCore.freeManagers();

    // Keep the generation folders from piling up across runs.
    std::error_code error;
    std::filesystem::remove_all(dir + "/logs", error);
    return 0;
}
