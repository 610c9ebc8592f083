// Simulated boards for the tests of the board-access kit and the FPGA-board library: a fixture
// that empties the registry around each test, a temporary folder with dummy bitfiles, and a
// Timepix USB 3 model that records the pipe transfers it sees.
#pragma once

#include "okfpsim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace simtest {

// A Timepix USB 3 board that remembers the pipe transfers: their lengths and the buffers
// the kit handed over.
class RecordingModel : public okfpsim::TpxUsb3Model {
public:
    using TpxUsb3Model::TpxUsb3Model;
    long pipeIn(unsigned endpoint, const uint8_t* data, size_t length) override
    {
        inBuffers.push_back(data);
        inLengths.push_back(length);
        inData.assign(data, data + length);
        return TpxUsb3Model::pipeIn(endpoint, data, length);
    }
    long pipeOut(unsigned endpoint, uint8_t* data, size_t length, size_t blockSize) override
    {
        outBuffers.push_back(data);
        outLengths.push_back(length);
        return TpxUsb3Model::pipeOut(endpoint, data, length, blockSize);
    }
    std::vector<const uint8_t*> inBuffers;
    std::vector<size_t> inLengths;
    std::vector<uint8_t> inData;   // the whole blocks of the last pipe-in
    std::vector<uint8_t*> outBuffers;
    std::vector<size_t> outLengths;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class SimBoards : public ::testing::Test {
protected:
    void SetUp() override
    {
        okfpsim::Registry::instance().clear();
        okfpsim::Registry::registerFamily("recording", [](const okfpsim::BoardSpec& s) {
            return std::make_unique<RecordingModel>(s);
        });
        char tmpl[] = "/tmp/zv_okfp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        bitfile = dir + "/vessatpx.rbf";
        writeFile(bitfile, "dummy design");
    }
    void TearDown() override
    {
        okfpsim::Registry::instance().clear();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    static okfpsim::BoardSpec spec(const std::string& serial, const std::string& deviceId = "Elvask TPW: 0042",
                                   const std::string& family = "recording")
    {
        okfpsim::BoardSpec s;
        s.serial = serial;
        s.deviceId = deviceId;
        s.family = family;
        s.majorVersion = 1;
        s.minorVersion = 4;
        return s;
    }
    std::shared_ptr<okfpsim::Board> addBoard(const okfpsim::BoardSpec& s)
    {
        auto b = okfpsim::Registry::instance().addBoard(s);
        EXPECT_NE(b, nullptr) << okfpsim::Registry::instance().lastError();
        return b;
    }

    std::string dir;
    std::string bitfile;
};

} // namespace simtest
