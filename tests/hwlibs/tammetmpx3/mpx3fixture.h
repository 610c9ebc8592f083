// A simulated Tammet Medipix3 readout on the FTDI bus, with logs in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ftdidev.h"
#include "ftdisim.h"
#include "mpx3board.h"

namespace mpx3test {

constexpr const char* kName = "Brennor Tammet M3W: 0123 A";

inline std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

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
        // Simulator and device class both keep state in statics, so a chip plugged or a name
        // looked up by an earlier test in the same process would otherwise still be there.
        ftdisim::reset();
        FtdiDev::mNameToVidPid.clear();
        char tmpl[] = "/tmp/zv_mpx3XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why the template is a writable
        // array and not a string literal.
        dir = mkdtemp(tmpl);
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, kName);
        board = std::make_shared<ftdisim::Mpx3Board>();
        // A flash operation reports busy once by default. Tests of a flash that stays busy set
        // this to -1.
        board->flash().busyPolls = 1;
        chip->setHandler(board);
        ftdisim::plug(chip);
    }
    void TearDown() override
    {
        ftdisim::reset();
        // Derived fixtures call this TearDown last, after closing their device and logs, so no
        // open file lies in the folder.
        std::system(("rm -rf " + dir).c_str());
    }

    // The commands of one peripheral and command number, in order.
    std::vector<ftdisim::Packet> commands(uint8_t peripheral, uint8_t command) const
    {
        // The packets are copied, so a later clearCommands() leaves the result intact.
        std::vector<ftdisim::Packet> out;
        for (const ftdisim::Packet& p : board->commands())
            if (p.peripheral == peripheral && p.command == command)
                out.push_back(p);
        return out;
    }

    std::string dir;
    std::shared_ptr<ftdisim::Chip> chip;
    std::shared_ptr<ftdisim::Mpx3Board> board;
};

} // namespace mpx3test
