// The serial flash and the board that speaks the 9-byte command packets.
#include "ftdisim.h"

#include <algorithm>

namespace ftdisim {

// Fresh flash reads as erased. Page program can only clear bits, so memory that started at zero
// could not be programmed.
SpiFlash::SpiFlash(size_t size) : mMemory(size, 0xFF) {}

// Writes straight into the memory, past the write-enable and busy rules that transfer() keeps. A
// block reaching beyond the end grows the flash, and a gap before it reads 0xFF.
void SpiFlash::load(size_t address, const std::vector<uint8_t>& bytes)
{
    if (address + bytes.size() > mMemory.size())
        mMemory.resize(address + bytes.size(), 0xFF);
    std::copy(bytes.begin(), bytes.end(), mMemory.begin() + long(address));
}

void SpiFlash::erase()
{
    std::fill(mMemory.begin(), mMemory.end(), 0xFF);
}

// The result has the requested size in every case; positions beyond the memory stay 0xFF.
std::vector<uint8_t> SpiFlash::read(size_t address, size_t size) const
{
    std::vector<uint8_t> out(size, 0xFF);
    for (size_t i = 0; i < size && address + i < mMemory.size(); ++i)
        out[i] = mMemory[address + i];
    return out;
}

// Models one chip-select cycle in full duplex: in[i] is what the flash drives while out[i] is
// sent, so both have the same length. Bytes with nothing to say, and refused instructions, read
// 0xFF.
std::vector<uint8_t> SpiFlash::transfer(const std::vector<uint8_t>& out)
{
    std::vector<uint8_t> in(out.size(), 0xFF);
    if (out.empty())
        return in;
    // The 24-bit address is sent high byte first: 01 23 45 is 0x012345. The cases that use it
    // check the length first, so the zero for a short command never reaches the memory.
    const auto address = [&] {
        if (out.size() < 4)
            return size_t(0);
        return size_t(out[1]) << 16 | size_t(out[2]) << 8 | out[3];
    };
    const bool busy = mBusyLeft != 0;
    switch (out[0]) {
    case 0x05: // status: repeated for every byte after the instruction
        for (size_t i = 1; i < out.size(); ++i)
            in[i] = uint8_t((mBusyLeft != 0 ? 0x01 : 0) | (mWriteEnabled ? 0x02 : 0));
        // Busy time is counted in status transactions, not in milliseconds, and drops after the
        // answer is filled. With busyPolls at 3, three polls report busy and the fourth reports
        // ready, however many bytes each one clocks.
        if (mBusyLeft > 0)
            --mBusyLeft;
        break;
    case 0x03: // read: the bytes after the 4 command bytes
        if (busy || out.size() < 4)
            break;
        for (size_t i = 4; i < out.size(); ++i) {
            const size_t at = address() + i - 4;
            in[i] = at < mMemory.size() ? mMemory[at] : 0xFF;
        }
        break;
    case 0x06:
        if (!busy)
            mWriteEnabled = true;
        break;
    case 0x04:
        mWriteEnabled = false;
        break;
    case 0x02: // page program: bits can only be cleared, and the address wraps in its page
        if (busy || !mWriteEnabled || out.size() < 4)
            break;
        for (size_t i = 4; i < out.size(); ++i) {
            const size_t page = address() & ~size_t(0xFF);
            // A program starting at 0x12FE with four data bytes writes 0x12FE, 0x12FF, 0x1200 and
            // 0x1201.
            const size_t at = page | ((address() + i - 4) & 0xFF);
            if (at < mMemory.size())
                mMemory[at] &= out[i];
        }
        mWriteEnabled = false;
        mBusyLeft = busyPolls;
        break;
    case 0xD8:
        if (busy || !mWriteEnabled || out.size() < 4)
            break;
        // Clears the whole 64 KiB block around the address: 0x012345 erases 0x010000 to 0x01FFFF,
        // stopping early where the memory ends.
        for (size_t at = address() & ~size_t(0xFFFF), end = at + 0x10000; at < end && at < mMemory.size(); ++at)
            mMemory[at] = 0xFF;
        mWriteEnabled = false;
        mBusyLeft = busyPolls;
        break;
    case 0xC7:
        if (busy || !mWriteEnabled)
            break;
        erase();
        mWriteEnabled = false;
        mBusyLeft = busyPolls;
        break;
    default:
        break;
    }
    return in;
}

// Chunks may split or join packets anywhere, so bytes collect in mPending until a packet is whole.
// The mutex must be recursive, because onCommand() locks it again on this thread.
void PacketBoard::received(Chip& chip, const uint8_t* data, size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPending.insert(mPending.end(), data, data + size);
    size_t at = 0;
    while (true) {
        // Find the start of a packet; what comes before is garbage.
        while (at < mPending.size() && mPending[at] != 0x55) {
            ++at;
            ++mGarbage;
        }
        if (mPending.size() - at < 9)
            break;
        const uint8_t* p = mPending.data() + at;
        // Only the false start byte is skipped, not all nine bytes, so a real packet beginning
        // inside them is still found.
        if (p[8] != 0xAA) {
            ++at;
            ++mGarbage;
            continue;
        }
        Packet packet;
        packet.flags = p[1];
        packet.peripheral = p[2];
        packet.command = p[3];
        std::copy(p + 4, p + 8, packet.d);
        size_t blockSize = (packet.flags & 0x01) ? packet.value() : 0;
        // Leaves at on the header, so the packet is parsed again from its start when more bytes
        // arrive.
        if (mPending.size() - at - 9 < blockSize)
            break; // the block is still coming
        packet.block.assign(p + 9, p + 9 + blockSize);
        at += 9 + blockSize;
        // Logged before the handler runs, so commands() also lists packets that an override treats
        // in its own way.
        mCommands.push_back(packet);
        onCommand(chip, packet);
    }
    mPending.erase(mPending.begin(), mPending.begin() + long(at));
}

void PacketBoard::flushed(Chip&)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPending.clear();
}

// Replies are queued in a fixed order: echo, SPI answer, scripted reply.
void PacketBoard::onCommand(Chip& chip, const Packet& packet)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mEcho) {
        const uint8_t echo[9] = {0x55, packet.flags, packet.peripheral, packet.command, packet.d[0],
                                 packet.d[1], packet.d[2], packet.d[3], 0xAA};
        chip.reply(echo, sizeof echo);
    }
    if (packet.peripheral == 4 && packet.command == 2)
        mChipSelect = packet.d[3];
    // The block goes to the device chosen by the latest select packet, so the select has to come
    // before the data.
    if (packet.peripheral == 4 && packet.command == 0 && (packet.flags & 0x01)) {
        const std::vector<uint8_t> in =
            mChipSelect == kFlashSelect ? mFlash.transfer(packet.block) : spiDevice(mChipSelect, packet.block);
        chip.reply(in);
    }
    // The first matching script answers and the search ends, so scripts for the same command play
    // in the order they were added. A count of 0 or less never runs out.
    for (auto it = mScripts.begin(); it != mScripts.end(); ++it) {
        if (it->peripheral != packet.peripheral || it->command != packet.command)
            continue;
        chip.reply(it->reply, it->delayMs);
        if (it->times > 0 && --it->times == 0)
            mScripts.erase(it);
        break;
    }
}

std::vector<uint8_t> PacketBoard::spiDevice(uint8_t, const std::vector<uint8_t>& out)
{
    return std::vector<uint8_t>(out.size(), 0);
}

void PacketBoard::script(uint8_t peripheral, uint8_t command, std::vector<uint8_t> reply, int times, double delayMs)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mScripts.push_back({peripheral, command, std::move(reply), times, delayMs});
}

void PacketBoard::setEcho(bool echo)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mEcho = echo;
}

std::vector<Packet> PacketBoard::commands() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mCommands;
}

void PacketBoard::clearCommands()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mCommands.clear();
}

size_t PacketBoard::garbageBytes() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mGarbage;
}

uint8_t PacketBoard::chipSelect() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mChipSelect;
}

} // namespace ftdisim
