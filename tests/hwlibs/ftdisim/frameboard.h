// The common part of the board models that speak 6-byte frames (0x55, command, three data
// bytes, check byte = XOR of bytes 1-4): parsing the host's frames and the data blocks that
// follow some of them out of the byte stream (bytes outside a frame and frames with a wrong
// check byte are skipped and counted), recording every command with its block, and building
// reply frames. Each board model says how long a frame's block is and answers.
#pragma once

#include "ftdisim.h"

#include <mutex>
#include <vector>

namespace ftdisim {

struct Frame {
    uint8_t command = 0;
    uint8_t d[3] = {0, 0, 0};
    std::vector<uint8_t> block;
};

class FrameBoard : public Handler {
public:
    void received(Chip& chip, const uint8_t* data, size_t size) override;
    void flushed(Chip&) override;

    static std::vector<uint8_t> frame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2);

    // The model's lock: tests change a board's settings under it.
    std::recursive_mutex& lock() { return mMutex; }
    std::vector<Frame> commands() const;
    void clearCommands();
    size_t invalidFrames() const;

protected:
    // A frame from the host, already recorded, under the lock: the length of the data block
    // that follows it (0: none).
    virtual size_t onFrame(Chip& chip, const Frame& f) = 0;
    // The frame again with its complete block (recorded with it), under the lock.
    virtual void onBlock(Chip& chip, const Frame& f) = 0;
    // Clears what the subclass records besides the commands (clearCommands).
    virtual void clearRecords() {}

    mutable std::recursive_mutex mMutex;

private:
    std::vector<uint8_t> mPending;
    size_t mBlockWanted = 0;
    Frame mBlockFrame;
    std::vector<Frame> mCommands;
    size_t mInvalid = 0;
};

} // namespace ftdisim
