// A simulated Tammet Timepix3 readout on the FTDI bus, with a device log in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "filelog.h"
#include "ftdidev.h"
#include "ftdisim.h"
#include "tpx3board.h"

namespace tpx3test {

constexpr const char* kName = "Tammet Tpx3: 0042 A";

// Each int is cut to its low 8 bits, so call sites can list plain literals: 0x1A4 would become
// 0xA4.
inline std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// A path that cannot be opened gives an empty text and no error, so a test of the log fails at its
// own expectation.
inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class BoardFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        // The name map is static and outlives a test, so entries of an earlier one are dropped
        // here.
        FtdiDev::mNameToVidPid.clear();
        // mkdtemp overwrites the six X in place, so this must be a writable array.
        char tmpl[] = "/tmp/zv_tpx3XXXXXX";
        dir = mkdtemp(tmpl);
        logPath = dir + "/dev.log";
        log.reset(new FileLog(logPath, true, false, false, true));
        log->logLevel = LL_DBG;
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, kName);
        board = std::make_shared<ftdisim::Tpx3Board>();
        chip->setHandler(board);
        ftdisim::plug(chip);
    }
    void TearDown() override
    {
        // The log closes its file before the folder is removed.
        log.reset();
        ftdisim::reset();
        std::system(("rm -rf " + dir).c_str());
    }
    std::string logText() { return readFile(logPath); }

    std::string dir, logPath;
    std::unique_ptr<FileLog> log;
    std::shared_ptr<ftdisim::Chip> chip;
    std::shared_ptr<ftdisim::Tpx3Board> board;
};

} // namespace tpx3test
