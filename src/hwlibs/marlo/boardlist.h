// The boards a user lists in the [Boards] section of "marlo.ini", one line per board:
//
//     [Boards]
//     Board = address=192.168.0.70 command=50000 data=50001 serial=7 type=23
//     Board = address=lab-readout-2 command=50000 data=50001 serial=12 type=20 control=20481 name=BRNM3L
//
// Fields are separated by blanks, in any order, each once: address (a dotted IPv4 address
// or a host name), command and data (the board's TCP ports, 1-65535), serial (the board's
// serial number, 0-16777215: three bytes of its identifier), type (20 or 23). Optional:
// control (the board controller's TCP port, 20481 unless the board is reached through a
// forwarded port) and name (the device name, without blanks; a name with "BRNM3L" selects
// that model). Lines starting with ";" or "#" and empty lines are skipped.
//
// Nothing here touches the network; the library resolves and tries the boards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace HwMarlo {

struct BoardEntry {
    int line = 0; // in the file, from 1
    std::string address;
    uint32_t commandPort = 0;
    uint32_t dataPort = 0;
    uint32_t controlPort = 20481;
    uint32_t serial = 0;
    uint8_t hwType = 0;
    std::string name;
};

struct BoardList {
    std::vector<BoardEntry> boards;
    // One text per entry that was skipped: "line <n>: <reason>: <the line>".
    std::vector<std::string> problems;
};

// The [Boards] entries of an INI text (the section and key names in any case). A missing section gives an empty list; an entry with a missing, unknown,
// repeated or out-of-range field, or one that repeats an earlier board's address and
// command port or its serial, is left out with its problem.
BoardList parseBoardList(const std::string& text);

// The same for a file; a file that cannot be read gives an empty list (no problem: a user
// without boards has no file).
BoardList readBoardList(const std::string& path);

} // namespace HwMarlo
