// A simulated motor-controller box behind an FTDI chip of the chip simulator: a bus of
// boards, each with two motor channels, answering the ASCII commands ("*I", V, P, S, N, F,
// c, j, u) and sending reports (position, mode, plug-in, unplugging) as the firmware does.
// Tests add boards, plug motors, push raw lines and read back the commands that came.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftdisim.h"

namespace motorsim {

struct SimMotor {
    std::string id = std::string(16, 'F');
    int32_t par[36] = {0};
    double coeff = 0;
    double unitPos = 0;
    std::string name;
};

struct SimBoard {
    int twia = 0;
    std::string firmware = "20200202";
    SimMotor motor[2];
};

class MotorBus : public ftdisim::Handler {
public:
    void received(ftdisim::Chip& chip, const uint8_t* data, size_t size) override;

    void addBoard(int twia, const std::string& firmware = "20200202");
    // Runs f on the board under the bus lock.
    SimBoard& board(int twia);
    std::mutex& lock() { return mMutex; }

    // Every command received, in order, and clearing them.
    std::vector<std::string> commands();
    void clearCommands();

    // How long a move takes before its position and idle reports come.
    double moveMs = 30;
    // A line sent ahead of every reply (a report that overtakes it); empty: none.
    std::string interleave;

    // The reply or report lines of the firmware.
    static std::string motorLine(int twia, int channel, int number, const std::string& text);
    static std::string numberText(int32_t value);
    static std::string hexPairs(const std::string& text);
    static std::string doubleText(double value);

private:
    void execute(ftdisim::Chip& chip, const std::string& command);
    std::string motorValue(const SimBoard& b, int channel, int number);
    void send(ftdisim::Chip& chip, const std::string& text, double delayMs = 0);

    std::mutex mMutex;
    std::string mPending;
    std::map<int, SimBoard> mBoards;
    std::vector<std::string> mCommands;
};

} // namespace motorsim
