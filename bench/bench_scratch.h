// A scratch folder of a benchmark's own under /tmp, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

class BenchScratch
{
public:
    // tag names the benchmark in the folder's name.
    explicit BenchScratch(const std::string& tag)
    {
        std::string name = "/tmp/zv_bench_" + tag + ".XXXXXX";
        if (!mkdtemp(name.data()))
            std::abort();
        dir = name;
    }
    ~BenchScratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchScratch(const BenchScratch&) = delete;
    BenchScratch& operator=(const BenchScratch&) = delete;

    std::string path(const char* name) const { return dir + "/" + name; }

    std::string dir;
};
