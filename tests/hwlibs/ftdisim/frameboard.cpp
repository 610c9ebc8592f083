// The frame parsing shared by the 6-byte frame board models.
#include "frameboard.h"

#include <algorithm>

namespace ftdisim {

// Cuts the host's byte stream into checked 6-byte frames and the data blocks that follow them,
// records both and hands them to the board model. Unfinished input waits in mPending between
// writes, and mBlockWanted tells whether the next bytes belong to a block or a frame.
std::vector<uint8_t> FrameBoard::frame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2)
{
    return {0x55, command, d0, d1, d2, uint8_t(command ^ d0 ^ d1 ^ d2)};
}

std::vector<Frame> FrameBoard::commands() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mCommands;
}

void FrameBoard::clearCommands()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mCommands.clear();
    clearRecords();
}

size_t FrameBoard::invalidFrames() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mInvalid;
}

// A flush drops a half-received frame or block, so the next byte is read as a possible frame
// start. Recorded commands stay.
void FrameBoard::flushed(Chip&)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPending.clear();
    mBlockWanted = 0;
}

void FrameBoard::received(Chip& chip, const uint8_t* data, size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPending.insert(mPending.end(), data, data + size);
    size_t at = 0;
    while (at < mPending.size()) {
        // Block bytes are taken unparsed, so a 0x55 inside a block starts no frame. A block may
        // arrive over several writes; onBlock runs once it is complete.
        if (mBlockWanted) {
            const size_t take = std::min(mBlockWanted, mPending.size() - at);
            mBlockFrame.block.insert(mBlockFrame.block.end(), mPending.begin() + long(at),
                                     mPending.begin() + long(at + take));
            at += take;
            mBlockWanted -= take;
            if (mBlockWanted == 0) {
                mCommands.back().block = mBlockFrame.block;
                onBlock(chip, mBlockFrame);
            }
            continue;
        }
        if (mPending[at] != 0x55) {
            ++at;
            continue;
        }
        if (mPending.size() - at < 6)
            break;
        const uint8_t* p = mPending.data() + at;
        // After a wrong check byte only the 0x55 is skipped, as a real frame may start within
        // these six bytes.
        if (uint8_t(p[1] ^ p[2] ^ p[3] ^ p[4]) != p[5]) {
            ++mInvalid;
            ++at;
            continue;
        }
        Frame f;
        f.command = p[1];
        std::copy(p + 2, p + 5, f.d);
        at += 6;
        // Recorded before onFrame, so the model finds the command already in the list.
        mCommands.push_back(f);
        mBlockWanted = onFrame(chip, f);
        mBlockFrame = f;
    }
    mPending.erase(mPending.begin(), mPending.begin() + long(at));
}

} // namespace ftdisim
