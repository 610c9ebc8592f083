// A simulated Timepix2 board for the tests of its command manager and device: a fixture that
// adds one "tpx2" board and reaches its model, and count matrices to load into the chip.
#pragma once

#include "fpdev.h"
#include "simboards.h"
#include "tpx2model.h"

#include <random>
#include <vector>

namespace tpx2test {

inline okfpsim::BoardSpec tpx2Spec(const std::string& serial = "T2X0001")
{
    okfpsim::BoardSpec s;
    s.serial = serial;
    s.deviceId = "Daskor T2X";
    s.family = "tpx2";
    s.firmwareWord = 0x12310825;
    return s;
}

// Counts below `limit` in a fixed pseudo-random pattern.
inline std::vector<uint16_t> countMatrix(unsigned seed, uint16_t limit)
{
    std::mt19937 gen(seed);
    std::vector<uint16_t> v(65536);
    for (auto& x : v)
        x = uint16_t(gen() % limit);
    return v;
}

class Tpx2Sim : public simtest::SimBoards {
protected:
    okfpsim::Tpx2Model& model() { return board->modelAs<okfpsim::Tpx2Model>(); }
    std::shared_ptr<okfpsim::Board> board;
};

} // namespace tpx2test
