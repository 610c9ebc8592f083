// Shared pieces of the network readout tests.
#pragma once

#include "devices/netreadout/marloctrldev.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// Opens the internal seams (search with a chosen group and port, queries on a chosen port,
// the loaded bitstream) to the tests.
class TestableMarlo : public MarloCtrlDev
{
public:
    explicit TestableMarlo(const std::string& log = std::string()) : MarloCtrlDev(log) {}
    using MarloCtrlDev::loadedBitstream;
    using MarloCtrlDev::queryDevices;
    using MarloCtrlDev::searchDevices;
};

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv_netreadout_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};
