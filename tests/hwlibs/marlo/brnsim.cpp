/*
 * Simulates a readout board on two loopback TCP connections, one for nine-byte register commands
 * and one for framed data packets. One thread polls the sockets, acts on complete packets while
 * holding mu, and queues the replies, which it sends once mu is released. Register writes drive
 * the rest: they start SPI transfers to simulated slaves, chip readouts and acquisitions. A second
 * thread waits for stream starts and sends frames on the data connection at the pace of the
 * exposure time. Both threads share the registers, chip settings and records under mu, and the
 * accessors return copies, so a test can look while the board runs.
 */
#include "brnsim.h"

#include "mpx3stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace brnsim {

namespace {

// Port 0 lets the kernel pick a free port, so several boards can run side by side. getsockname
// then reads back the chosen number, which goes to the caller in host byte order.
int listenOn(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 4);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Big-endian read: 00 00 00 17 gives 23. Each byte is widened before its shift, since a plain byte
// of 0x80 or more shifted by 24 would not fit an int.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Replies computed under the lock and sent after it, so a late reply holds no one up.
struct Pending {
    Conn conn;
    std::vector<uint8_t> bytes;
    // Empty when the reply goes out unchanged.
    std::optional<Fault> fault;
};
// Points to the vector inside run() for as long as that loop lives. Being thread local, it is set
// on that thread alone, so reply() must be called from there and not from the streamer.
thread_local std::vector<Pending>* tPending = nullptr;

} // namespace

// The flash starts erased, with all bits set. The pipe, the listeners and both port numbers are
// ready before the threads start, because run() uses them without further checks.
Board::Board(Options options) : flash(FLASH_SIZE, 0xFF), mOptions(options)
{
    // Gives the channels distinct values: channel 3 holds 0x300 + 0x23 + 3 = 0x326.
    for (size_t i = 0; i < adc.size(); ++i)
        adc[i] = uint16_t(0x100 * i + 0x23 + i);
    regs[4][5] = 0x03; // the bias controller's clock divider
    ::pipe(mWake);
    mCommandListen = listenOn(&mCommandPort);
    mDataListen = listenOn(&mDataPort);
    if (!mOptions.listenData) {
        // The port stays bound but nobody listens: connecting is refused.
        ::close(mDataListen);
        // -1 keeps run() from polling the closed descriptor and the destructor from closing it
        // again.
        mDataListen = -1;
    }
    mThread = std::thread([this] { run(); });
    mStreamer = std::thread([this] { streamer(); });
}

// The flags are set first, then each thread is woken and joined. The descriptors are closed last,
// when neither thread can use them any more.
Board::~Board()
{
    mStop = true;
    mStreamAbort = true;
    {
        // Taking mu before the notify means the streamer is either already waiting or will still
        // see mStop when it checks. Without the lock the wake-up could fall between its check and
        // its wait and be lost.
        std::lock_guard<std::mutex> hold(mu);
        mStreamWake.notify_all();
    }
    mStreamer.join();
    // The byte makes the pipe readable, so poll() returns at once instead of running out its 50
    // ms.
    const char c = 0;
    (void)!::write(mWake[1], &c, 1);
    mThread.join();
    for (int fd : {mCommandListen, mDataListen, mCommandFd, mDataFd, mWake[0], mWake[1]})
        if (fd >= 0)
            ::close(fd);
}

// Faults are tried in the order they were added, and each is used up by one reply; see reply().
void Board::addFault(const Fault& fault)
{
    std::lock_guard<std::mutex> hold(mu);
    mFaults.push_back(fault);
}

// Shuts the connection down but leaves closing to run(), which then reads an end of stream, closes
// the descriptor and counts the close. Gives up quietly after 400 tries of 5 ms, about two
// seconds.
void Board::closeCommand()
{
    // The connection may still wait in the listener's queue: give the thread time to take it.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> hold(mu);
            if (mCommandFd >= 0) {
                ::shutdown(mCommandFd, SHUT_RDWR);
                return;
            }
        }
        // Sleeps with mu released, as run() needs it to accept the connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Works as closeCommand() does, except that closing the data connection is not counted.
void Board::closeData()
{
    // The connection may still wait in the listener's queue: give the thread time to take it.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> hold(mu);
            if (mDataFd >= 0) {
                ::shutdown(mDataFd, SHUT_RDWR);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns true once count commands have been handled since the board was built. The count is
// checked before the deadline, so a timeout of 0 still succeeds if the commands are already there.
bool Board::waitCommands(size_t count, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mu);
            if (mCommandCount >= count)
                return true;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<RegWrite> Board::writes()
{
    std::lock_guard<std::mutex> hold(mu);
    return mWrites;
}

std::vector<DataPacket> Board::packets()
{
    std::lock_guard<std::mutex> hold(mu);
    return mPackets;
}

std::vector<SpiTransfer> Board::spi()
{
    std::lock_guard<std::mutex> hold(mu);
    return mSpi;
}

std::vector<uint8_t> Board::adcControls()
{
    std::lock_guard<std::mutex> hold(mu);
    return mAdcControls;
}

int Board::commandAccepts()
{
    std::lock_guard<std::mutex> hold(mu);
    return mCommandAccepts;
}

int Board::commandCloses()
{
    std::lock_guard<std::mutex> hold(mu);
    return mCommandCloses;
}

// Empties the four record lists only. The command, accept and close counters run on, so a later
// waitCommands() must still ask for the total since construction.
void Board::clearRecords()
{
    std::lock_guard<std::mutex> hold(mu);
    mWrites.clear();
    mPackets.clear();
    mSpi.clear();
    mAdcControls.clear();
}

// Call with mu held. The descriptor is passed by reference so that the member becomes -1 in the
// same step and nobody picks up a closed number.
void Board::closeFd(int& fd, bool command)
{
    ::close(fd);
    fd = -1;
    if (command)
        ++mCommandCloses;
}

void Board::run()
{
    std::vector<Pending> pending;
    tPending = &pending;
    while (!mStop) {
        // Room for the largest set: the wake pipe, two listeners and two connections.
        pollfd fds[5];
        int n = 0;
        fds[n++] = {mWake[0], POLLIN, 0};
        // Positions in fds, or -1 for a socket that is not polled in this round.
        int iCl = -1, iDl = -1, iC = -1, iD = -1;
        int commandFd, dataFd;
        {
            // A copy of the descriptors as polled. They are compared with the members further
            // down, after a new connection may have replaced them.
            std::lock_guard<std::mutex> hold(mu);
            commandFd = mCommandFd;
            dataFd = mDataFd;
        }
        if (mCommandListen >= 0) {
            iCl = n;
            fds[n++] = {mCommandListen, POLLIN, 0};
        }
        if (mDataListen >= 0) {
            iDl = n;
            fds[n++] = {mDataListen, POLLIN, 0};
        }
        if (commandFd >= 0) {
            iC = n;
            fds[n++] = {commandFd, POLLIN, 0};
        }
        if (dataFd >= 0) {
            iD = n;
            fds[n++] = {dataFd, POLLIN, 0};
        }
        // The timeout also bounds how long a change of mStop can go unnoticed.
        if (::poll(fds, nfds_t(n), 50) <= 0)
            continue;
        if (mStop)
            break;
        auto accepted = [](int listenFd) {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd >= 0) {
                // A peer that stops reading blocks a send for two seconds at most, so the sending
                // thread can still come to an end.
                timeval tv{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            }
            return fd;
        };
        std::unique_lock<std::mutex> hold(mu);
        if (iCl >= 0 && (fds[iCl].revents & POLLIN)) {
            const int fd = accepted(mCommandListen);
            if (fd >= 0) {
                // A new connection replaces the old one, and the replaced one counts as a close.
                if (mCommandFd >= 0)
                    closeFd(mCommandFd, true);
                mCommandFd = fd;
                // Half a packet left over from the old connection must not be joined to the first
                // bytes of the new one.
                mCommandBuf.clear();
                ++mCommandAccepts;
            }
        }
        if (iDl >= 0 && (fds[iDl].revents & POLLIN)) {
            const int fd = accepted(mDataListen);
            if (fd >= 0) {
                if (mDataFd >= 0)
                    closeFd(mDataFd, false);
                mDataFd = fd;
                mDataBuf.clear();
            }
        }
        uint8_t chunk[65536];
        // Hang-ups and errors go through recv() too, whose result then closes the socket; left
        // alone, they would make poll() return at once in every round. If the connection was
        // replaced above, these events belong to the old one and are skipped. The new descriptor
        // was opened before the old was closed, so their numbers differ.
        if (iC >= 0 && (fds[iC].revents & (POLLIN | POLLHUP | POLLERR)) && mCommandFd == commandFd) {
            // mu is held here, so the call must not block.
            const ssize_t got = ::recv(mCommandFd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got <= 0) {
                closeFd(mCommandFd, true);
            } else {
                mCommandBuf.insert(mCommandBuf.end(), chunk, chunk + got);
                size_t at = 0;
                // A packet is 0x55, command, peripheral, register, four value bytes and 0xAA. Of
                // 20 bytes received in step, two packets are handled and two bytes stay in the
                // buffer for the next round.
                while (mCommandBuf.size() - at >= 9) {
                    if (mCommandBuf[at] != 0x55 || mCommandBuf[at + 8] != 0xAA) {
                        ++at; // out of step: look for the next packet start
                        continue;
                    }
                    handleCommand(&mCommandBuf[at]);
                    at += 9;
                }
                // Erased once after the loop, since handleCommand() reads straight from the
                // buffer.
                mCommandBuf.erase(mCommandBuf.begin(), mCommandBuf.begin() + long(at));
            }
        }
        if (iD >= 0 && (fds[iD].revents & (POLLIN | POLLHUP | POLLERR)) && mDataFd == dataFd) {
            const ssize_t got = ::recv(mDataFd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got <= 0) {
                closeFd(mDataFd, false);
            } else {
                mDataBuf.insert(mDataBuf.end(), chunk, chunk + got);
                size_t at = 0;
                // A packet has a 16-byte header with marks at bytes 8 and 15, then the payload,
                // then 16 more bytes. The length field at bytes 11 to 14 holds the payload size
                // minus one: 23 means 24 payload bytes and 56 bytes in total.
                while (mDataBuf.size() - at >= 16) {
                    const uint8_t* h = &mDataBuf[at];
                    if (h[8] != 0x55 || h[15] != 0xAA) {
                        // Out of step: moves on by one byte until both marks fit.
                        ++at;
                        continue;
                    }
                    const size_t len = size_t(be32(h + 11)) + 1;
                    // The packet is not complete yet; it stays in the buffer until the rest
                    // arrives.
                    if (mDataBuf.size() - at < len + 32)
                        break;
                    handleData(h, h + 16, len);
                    at += len + 32;
                }
                mDataBuf.erase(mDataBuf.begin(), mDataBuf.begin() + long(at));
            }
        }
        // From here on a delay or a slow send holds up this thread, but not the tests or the
        // streamer.
        hold.unlock();
        for (Pending& p : pending) {
            int fd;
            {
                std::lock_guard<std::mutex> h2(mu);
                fd = p.conn == Conn::Command ? mCommandFd : mDataFd;
            }
            // The connection may have closed in the same round, after the reply was queued; the
            // reply is then dropped.
            if (fd < 0)
                continue;
            size_t count = p.bytes.size();
            bool closeAfter = false;
            // The parts of a fault combine in a fixed order: delay, corrupt, shorten, repeat,
            // close. A corrupted byte beyond the kept length is therefore never seen by the peer.
            if (p.fault) {
                const Fault& f = *p.fault;
                if (f.delayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
                if (f.corruptIndex >= 0 && size_t(f.corruptIndex) < p.bytes.size())
                    p.bytes[size_t(f.corruptIndex)] ^= f.corruptXor;
                if (f.keep >= 0 && size_t(f.keep) < count)
                    count = size_t(f.keep);
                closeAfter = f.close;
            }
            // A reply sent twice goes out in one piece, as a board repeating itself at once.
            if (count > 0 && p.fault && p.fault->twice) {
                // Shortened before it is doubled, so the repeat follows the cut: a six-byte reply
                // with keep 4 goes out as eight bytes.
                p.bytes.resize(count);
                const std::vector<uint8_t> again = p.bytes;
                p.bytes.insert(p.bytes.end(), again.begin(), again.end());
                count *= 2;
            }
            // MSG_NOSIGNAL turns a send to a closed peer into an error return; SIGPIPE would by
            // default end the whole test process.
            if (count > 0)
                (void)!::send(fd, p.bytes.data(), count, MSG_NOSIGNAL);
            if (closeAfter)
                ::shutdown(fd, SHUT_RDWR);
        }
        pending.clear();
    }
    tPending = nullptr;
}

// Queues a reply with the first fault listed for this connection, if there is one. Needs mu held,
// as it changes mFaults.
void Board::reply(Conn conn, std::vector<uint8_t> bytes)
{
    Pending p{conn, std::move(bytes), std::nullopt};
    for (auto it = mFaults.begin(); it != mFaults.end(); ++it) {
        if (it->conn != conn)
            continue;
        // The fault lets this reply pass and counts down: skip 2 spares two replies and hits the
        // third. The search stops here, so later faults for the same connection wait until this
        // one is used up.
        if (it->skip > 0) {
            --it->skip;
            break;
        }
        p.fault = *it;
        mFaults.erase(it);
        break;
    }
    tPending->push_back(std::move(p));
}

// Command 0x00 reads a register and gets a six-byte reply. Any other code writes, and 0x03 also
// gets an acknowledgement. Call with mu held and nine readable bytes.
void Board::handleCommand(const uint8_t* p)
{
    ++mCommandCount;
    const uint8_t cmd = p[1], perif = p[2], reg = p[3];
    const uint32_t value = be32(p + 4);
    if (cmd == 0x00) {
        // A register outside the table reads as 0; the cases below replace stored values with live
        // ones.
        uint32_t v = perif < 8 && reg < 16 ? regs[perif][reg] : 0;
        if (perif == 2 && reg == 0) {
            // Reads as 1 while an exposure runs or waits for its trigger, and for as long as a
            // stream job is pending, including its late frames.
            const bool exposing = chips.neverEnds || mExposureWaitsTrigger ||
                                  std::chrono::steady_clock::now() < mExposureEnd || mStreamJob;
            v = exposing ? 1 : 0;
        } else if (perif == 0 && reg == 0)
            v = firmware;
        else if (perif == 0 && reg == 2)
            v = gpioRead;
        else if (perif == 3 && (reg == 0 || reg == 1)) {
            // The bridge's shift register: the last four bytes the slaves answered, and the
            // four before them.
            const size_t skip = reg == 0 ? 0 : 4;
            v = 0;
            for (size_t i = 0; i < 4; ++i) {
                const size_t back = skip + i + 1;
                // The newest byte lands lowest: after answers 11 22 33 44, register 0 reads
                // 0x11223344. Positions before the first answer read as 0.
                const uint8_t b = mHistory.size() >= back ? mHistory[mHistory.size() - back] : 0;
                v |= uint32_t(b) << (8 * i);
            }
        }
        reply(Conn::Command, {0x55, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 0xAA});
        return;
    }
    // Recorded before the range check, so writes to registers outside the table show up too.
    mWrites.push_back({cmd, perif, reg, value});
    if (perif < 8 && reg < 16)
        regs[perif][reg] = value;
    // Chooses the target of the data packets that follow; handleData() looks at it.
    if (perif == 0 && reg == 0)
        mDataPerif = uint8_t(value);
    if (perif == 3 && reg == 0)
        mSpiSettings = value;
    if (perif == 3 && reg == 2)
        mSpiWord1 = value;
    // Writing this register starts the transfer, so the settings and the second word must have
    // been written before. Settings of 0x08200000 select slave 8 and two bytes.
    if (perif == 3 && reg == 1) {
        const uint8_t cs = uint8_t((mSpiSettings >> 24) & 0x1F);
        const size_t n = (mSpiSettings >> 20) & 0xF;
        if (cs != 0 && n > 0 && n <= 8) {
            std::vector<uint8_t> tx(n);
            // Bytes leave highest first, the first four from this value and the rest from the
            // second word: two bytes of 0x12340000 are 12 34.
            for (size_t i = 0; i < n; ++i)
                tx[i] = i < 4 ? uint8_t(value >> (24 - 8 * i)) : uint8_t(mSpiWord1 >> (24 - 8 * (i - 4)));
            mSpi.push_back({cs, mSpiSettings & 0xFFFF, false, tx});
            const std::vector<uint8_t> rx = spiExchange(cs, tx);
            mHistory.insert(mHistory.end(), rx.begin(), rx.end());
            // Reads look back eight bytes at most, so keeping the last eight loses nothing.
            if (mHistory.size() > 64)
                mHistory.erase(mHistory.begin(), mHistory.end() - 8);
        }
    }
    if (perif == 1 && reg == 3 && value == 1) {
        // The erase reads both counters with the OMR registers set to 12 bits: 32 bytes.
        const uint32_t omr0h = regs[1][6];
        // The two bits are stored in swapped order: bit 6 is the low one and bit 5 the high one.
        // Depth 2 therefore means bit 5 set and bit 6 clear.
        const unsigned depth = ((omr0h >> 6) & 1) | ((omr0h >> 5) & 1) << 1;
        const bool erase = (regs[1][2] >> 24) == 2 && depth == 2;
        reply(Conn::Data, readoutStream(erase));
    }
    if (perif == 2 && reg == 1)
        startAcquisition(value);
    // Ends whatever is running: a timed exposure is over now, one waiting for a trigger is
    // dropped, and a stream job is woken to see the abort.
    if (perif == 2 && reg == 2) {
        ++chips.aborts;
        mExposureEnd = std::chrono::steady_clock::now();
        mExposureWaitsTrigger = false;
        chips.neverEnds = false;
        if (mStreamJob) {
            mStreamAbort = true;
            mStreamWake.notify_all();
        }
    }
    // Echoes the peripheral and register. Data replies caused by the same write are already queued
    // ahead of it.
    if (cmd == 0x03)
        reply(Conn::Command, {0x55, 0x00, 0x00, perif, reg, 0xAA});
}

// Bit 0 of header byte 9 asks for an acknowledgement; bit 1 turns a write to the chips into a read
// back. The target is the one last chosen by a command, so that command must come first. Call with
// mu held.
void Board::handleData(const uint8_t* header, const uint8_t* payload, size_t n)
{
    DataPacket rec{header[9], mDataPerif, regs[1][4], std::vector<uint8_t>(header, header + n + 32),
                   std::vector<uint8_t>(payload, payload + n)};
    mPackets.push_back(rec);
    const bool ack = header[9] & 1;
    const bool fill = !(header[9] & 2);
    if (mDataPerif == 3) {
        const uint8_t cs = uint8_t((mSpiSettings >> 24) & 0x1F);
        if (cs != 0 && ((mSpiSettings >> 16) & 0xFF) == 0x24) {
            std::vector<uint8_t> tx(payload, payload + n);
            mSpi.push_back({cs, mSpiSettings & 0xFFFF, true, tx});
            std::vector<uint8_t> rx = spiExchange(cs, tx);
            // Pads with zeros to the next multiple of 16, with at least one byte added: 20 bytes
            // become 32, and 16 become 32 as well.
            rx.resize((n / 16 + 1) * 16, 0);
            reply(Conn::Data, std::move(rx));
        }
    } else if (mDataPerif == 1 && fill) {
        if (n == 24 && payload[2] == 48) {
            const uint8_t b = payload[4];
            // The top three bits come out in reverse order: 0x80 gives mode 1, 0x40 gives 2 and
            // 0x60 gives 6. The mode stays set and decides how the next writes are recorded.
            mOmrMode = uint8_t((b >> 7 & 1) | (b >> 6 & 1) << 1 | (b >> 5 & 1) << 2);
            chips.omrModes.push_back(mOmrMode);
        } else if (mOmrMode == 1) {
            chips.dacStreams.emplace_back(regs[1][4], std::vector<uint8_t>(payload, payload + n));
        } else if (mOmrMode == 2 || mOmrMode == 6) {
            chips.counterWrites.emplace_back(mOmrMode, n);
        }
    } else if (mDataPerif == 1 && !fill) {
        std::vector<uint8_t> back = readBack(n);
        if (!back.empty())
            reply(Conn::Data, std::move(back));
    }
    // Queued last, so the acknowledgement follows any data the packet asked for.
    if (ack)
        reply(Conn::Data, std::vector<uint8_t>(16, 0xAC));
}

// Answers for the lowest selected channel only. An empty result means that nothing is sent back.
std::vector<uint8_t> Board::readBack(size_t n)
{
    const uint32_t word = regs[1][4];
    int channel = -1;
    for (int c = 0; c < 5; ++c)
        if (word & (1u << c)) {
            channel = c;
            break;
        }
    // Only a channel whose data output is enabled sends anything.
    if (channel < 0 || !(word & (0x100u << channel)))
        return {};
    const ChannelSpec& spec = channels[size_t(channel)];
    // Each 46 bytes asked for come back as 48: n = 92 makes two parts and 96 bytes. Parts beyond
    // the second, or without a chip behind them, stay zero.
    const size_t parts = n / 46;
    std::vector<uint8_t> out(n + 2 * parts, 0);
    for (size_t k = 0; k < parts && k < 2; ++k) {
        uint8_t* part = &out[48 * k];
        if (spec.answerOnes) {
            std::memset(part, 0xFF, 48);
            continue;
        }
        if (int(k) >= spec.chips)
            continue;
        part[0] = spec.chips == 2 ? 0x50 : 0x10;
        part[22] = spec.id[k][0];
        part[23] = spec.id[k][1];
        part[24] = spec.id[k][2];
        part[32] = 0x5A;
        part[33] = 0xC3;
        part[34] = 0x0F;
        part[35] = 0x81;
    }
    return out;
}

// Returns as many bytes as were sent, as SPI shifts both ways at once. An unknown slave answers
// zeros. Needs mu held, as the slaves keep state between transfers.
std::vector<uint8_t> Board::spiExchange(uint8_t cs, const std::vector<uint8_t>& tx)
{
    std::vector<uint8_t> rx(tx.size(), 0);
    if (tx.empty())
        return rx;
    if (cs == 2 && tx.size() == 2) {
        // The converter answers each transfer with the conversion the one before asked for.
        mAdcControls.push_back(tx[0]);
        // The channel number shares the first byte with the top four bits: channel 3 at 0x326
        // answers 33 26.
        const uint16_t v = adc[size_t(mAdcPrevChannel)] & 0xFFF;
        rx[0] = uint8_t(mAdcPrevChannel << 4 | v >> 8);
        rx[1] = uint8_t(v);
        // The channel number straddles both bytes: 01 80 asks for channel 3, and its value comes
        // with the next transfer.
        mAdcPrevChannel = int((tx[0] & 7) << 1 | (tx[1] >> 7));
        return rx;
    }
    if (cs == 8) {
        if (cpu.present)
            return cpuExchange(tx);
        // Without a CPU each byte comes back inverted, so tests can tell every position.
        for (size_t i = 0; i < tx.size(); ++i)
            rx[i] = uint8_t(~tx[i]);
        return rx;
    }
    if (cs == 1)
        return biasExchange(tx);
    if (cs == 4) {
        if (tx[0] == 0x9F) {
            rx[0] = 0xFF;
            for (size_t i = 1; i < 4 && i < rx.size(); ++i)
                rx[i] = jedec[i - 1];
        } else if (tx[0] == 0x03 && tx.size() >= 4) {
            const uint32_t at = uint32_t(tx[1]) << 16 | uint32_t(tx[2]) << 8 | tx[3];
            for (size_t i = 4; i < tx.size(); ++i) {
                const size_t k = size_t(at) + (i - 4);
                // Past the end of the stored contents the parameter flash reads as erased, where
                // the other flash wraps round.
                rx[i] = k < paramFlash.size() ? paramFlash[k] : 0xFF;
            }
        }
        return rx;
    }
    if (cs != 16)
        return rx;
    const uint8_t command = tx[0];
    const uint32_t address = tx.size() >= 4 ? (uint32_t(tx[1]) << 16 | uint32_t(tx[2]) << 8 | tx[3]) : 0;
    const bool busy = stuckBusy || mBusyPolls > 0;
    // Each status read uses up one busy poll, after the answer is formed. With eraseBusyPolls at
    // 3, three reads say busy and the fourth says ready; stuckBusy never lets go.
    if (command == 0x05) {
        if (tx.size() >= 2)
            rx[1] = uint8_t((busy ? 1 : 0) | (mWriteEnabled ? 2 : 0));
        if (mBusyPolls > 0)
            --mBusyPolls;
        return rx;
    }
    if (busy)
        return rx; // a flash at work ignores everything but its status
    switch (command) {
    case 0x9F:
        rx[0] = 0xFF;
        for (size_t i = 1; i < 4 && i < rx.size(); ++i)
            rx[i] = jedec[i - 1];
        break;
    case 0x06:
        mWriteEnabled = true;
        break;
    case 0xD8:
        if (mWriteEnabled && tx.size() >= 4) {
            // Any address inside a 64 KiB sector erases all of it: 0x12345 clears 0x10000 to
            // 0x1FFFF.
            const uint32_t sector = address & ~0xFFFFu;
            std::memset(&flash[sector % FLASH_SIZE], 0xFF, 0x10000);
            erasedSectors.push_back(sector);
            mBusyPolls = eraseBusyPolls;
        }
        // The enable is spent even if the command was too short to do anything, so each erase or
        // program needs its own 0x06.
        mWriteEnabled = false;
        break;
    case 0x02:
        if (mWriteEnabled && tx.size() >= 4) {
            const uint32_t page = address & ~0xFFu;
            for (size_t i = 4; i < tx.size(); ++i) {
                // The address wraps within its 256-byte page: four bytes from 0x1FE land at 0x1FE,
                // 0x1FF, 0x100 and 0x101.
                const uint32_t at = (page | ((address + uint32_t(i - 4)) & 0xFF)) % FLASH_SIZE;
                // Programming can only clear bits: 0x3C over 0xF0 leaves 0x30. Fresh data needs an
                // erase first.
                flash[at] &= tx[i];
            }
            mBusyPolls = pageBusyPolls;
        }
        mWriteEnabled = false;
        break;
    case 0x03:
        for (size_t i = 4; i < tx.size(); ++i)
            rx[i] = flash[(address + (i - 4)) % FLASH_SIZE];
        break;
    case 0x66:
        mResetEnabled = true;
        break;
    case 0x99:
        // Counts a reset only if 0x66 came before; each 0x99 uses the enable up.
        if (mResetEnabled)
            ++resets;
        mResetEnabled = false;
        break;
    default:
        break;
    }
    return rx;
}

namespace {

// Text starts at byte 2 and is cut where the transfer ends. No terminator is added.
void putText(std::vector<uint8_t>& rx, const std::string& text)
{
    for (size_t i = 0; i < text.size() && 2 + i < rx.size(); ++i)
        rx[2 + i] = uint8_t(text[i]);
}

// Lowest byte first: 0x11223344 goes out as 44 33 22 11. Bytes past the end are dropped.
void putLe32(std::vector<uint8_t>& rx, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4 && at + i < rx.size(); ++i)
        rx[at + i] = uint8_t(v >> (8 * i));
}

// Written whole or not at all, so a short transfer never carries half a mark.
void putAck(std::vector<uint8_t>& rx, size_t at)
{
    if (at + 1 < rx.size()) {
        rx[at] = 0xCD;
        rx[at + 1] = 0xAB;
    }
}

} // namespace

// The first byte selects the request, and the answer fills the same transfer from a fixed offset.
// Needs at least one byte, which spiExchange() ensures.
std::vector<uint8_t> Board::cpuExchange(const std::vector<uint8_t>& tx)
{
    std::vector<uint8_t> rx(tx.size(), 0);
    cpu.requests.push_back(tx);
    auto le32At = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v |= uint32_t(at + i < tx.size() ? tx[at + i] : 0) << (8 * i);
        return v;
    };
    switch (tx[0]) {
    case 0x02: if (rx.size() > 2) rx[2] = cpu.status; break;
    case 0x03: putText(rx, cpu.names); break;
    case 0x04: putText(rx, cpu.values); break;
    case 0x05:
        putText(rx, cpu.version);
        // Sets the top bit of the second character, so the text is no longer plain ASCII.
        if (cpu.versionInvalid && rx.size() > 3)
            rx[3] |= 0x80;
        break;
    case 0x06: putText(rx, cpu.statusText); break;
    case 0x08: putText(rx, cpu.deviceInfo); break;
    case 0x10: putLe32(rx, 2, cpu.slot); break;
    case 0x11: putLe32(rx, 10, cpu.headerStatus); break;
    case 0x12: {
        cpu.chunkLengths.push_back(tx.size());
        // The words start at byte 2: a 264-byte transfer carries (264 - 8) / 4 = 64 of them. They
        // are only held here until 0x14 accepts them, and a new chunk replaces them.
        const size_t m = tx.size() == 14 ? 1 : (tx.size() - 8) / 4;
        cpu.pendingWords.clear();
        for (size_t i = 0; i < m; ++i)
            cpu.pendingWords.push_back(le32At(2 + 4 * i));
        break;
    }
    case 0x14:
        // A refused chunk answers zeros and adds nothing to firmwareWords, so sending it again
        // does not store it twice.
        if (cpu.chunkFailures > 0) {
            --cpu.chunkFailures;
            break;
        }
        rx[2] = tx[1];
        putAck(rx, 4);
        cpu.firmwareWords.insert(cpu.firmwareWords.end(), cpu.pendingWords.begin(), cpu.pendingWords.end());
        cpu.pendingWords.clear();
        break;
    case 0x13: if (cpu.completeAck) putAck(rx, 4); break;
    case 0x20:
        // Low byte first: 2C 01 records 300.
        cpu.biasRequests.push_back(int(tx[1] | tx[2] << 8));
        if (!cpu.refuseBias)
            putAck(rx, 6);
        break;
    case 0x21: {
        const float v = tx[1] == 2 ? cpu.senseCurrent : cpu.senseVolts;
        uint32_t bits;
        // Sends the float's bit pattern, not a rounded number: 1.0 is 0x3F800000 and goes out as
        // 00 00 80 3F.
        std::memcpy(&bits, &v, sizeof bits);
        putLe32(rx, 3, bits);
        break;
    }
    case 0x80:
        if (tx.size() > 1 && (tx[1] == 3 || tx[1] == 4))
            cpu.powerRequests.push_back(tx[1]);
        break;
    case 0xFF:
        // A positive count gives that many unfinished answers and then success; a negative one
        // never finishes.
        if (cpu.unfinishedPolls != 0) {
            if (cpu.unfinishedPolls > 0)
                --cpu.unfinishedPolls;
            break;
        }
        rx[2] = 1;
        putAck(rx, 4);
        break;
    default:
        break;
    }
    return rx;
}

// Two-byte transfers are recorded as codes, even with no module present. Six-byte ones are
// commands if they start with 0xAA, and reads otherwise. The mode set by a command stays and
// shapes the reads after it.
std::vector<uint8_t> Board::biasExchange(const std::vector<uint8_t>& tx)
{
    std::vector<uint8_t> rx(tx.size(), 0);
    if (tx.size() == 2) {
        biasModule.codes.push_back(tx[0]);
        return rx;
    }
    if (!biasModule.present || tx.size() != 6)
        return rx;
    if (tx[0] == 0xAA) {
        biasModule.frames.push_back(tx);
        if (tx[1] == 4)
            biasModule.mode = tx[2];
        return rx;
    }
    const uint8_t mode = biasModule.mode;
    rx[0] = mode;
    if (mode == 5) {
        const uint8_t seq[4] = {0x42, 0x49, 0x41, 0x53};
        std::memcpy(&rx[2], seq, 4);
    } else if (mode < 5) {
        // Two 16-bit values, low byte first. A mode above 5 gets only its own number back,
        // followed by zeros.
        rx[2] = uint8_t(biasModule.values[mode][0]);
        rx[3] = uint8_t(biasModule.values[mode][0] >> 8);
        rx[4] = uint8_t(biasModule.values[mode][1]);
        rx[5] = uint8_t(biasModule.values[mode][1] >> 8);
    }
    return rx;
}

// ---- chips and acquisitions ----------------------------------------------------------------

void Board::trigger()
{
    // A waiting exposure takes the trigger and starts its clock now. Otherwise the trigger is
    // saved in hwTriggers for the next triggered start or streamed frame.
    std::lock_guard<std::mutex> hold(mu);
    if (mExposureWaitsTrigger) {
        mExposureWaitsTrigger = false;
        mExposureEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(exposureSeconds() * 1000));
    } else {
        ++chips.hwTriggers;
    }
    mStreamWake.notify_all();
}

// Joins a 48-bit tick count from two registers, at 125 million ticks a second. maxExposureMs caps
// it to keep tests quick: 250,000,000 ticks are 2 s, but 0.1 s with a cap of 100.
double Board::exposureSeconds() const
{
    const uint64_t ticks = uint64_t(regs[2][4] & 0xFFFF) << 32 | regs[2][3];
    return std::min(double(ticks) / 1.25e8, chips.maxExposureMs / 1000.0);
}

// Builds one frame in one of three layouts: deserialised rows behind a single header, 256 lines
// that each have a header, or raw chip streams. Whatever is not filled in stays zero. Call with mu
// held, as it reads registers and chip settings.
std::vector<uint8_t> Board::frameBytes(uint64_t size, bool deser, bool tdi, uint32_t counter, bool crw)
{
    std::vector<uint8_t> out(size, 0);
    const uint64_t ticks = uint64_t(regs[2][4] & 0xFFFF) << 32 | regs[2][3];
    const uint32_t word = regs[1][4];
    std::vector<int> channelList;
    for (int c = 0; c < 5; ++c)
        if ((word & (1u << c)) && channels[size_t(c)].chips > 0)
            channelList.push_back(c);
    const bool two = regs[1][11] == 1;
    const size_t perChannel = two ? 2 : 1;
    // Counts that are missing or of the wrong size give a blank chip. With numbered set, the frame
    // number is added to each pixel and wraps at 12 bits, so 0xFFF in frame 1 becomes 0; this lets
    // a reader tell frames apart.
    auto codesOf = [&](size_t chip) {
        std::vector<uint32_t> v(MPX3_CHIP_PIXELS, 0);
        if (chip < chips.counts.size() && chips.counts[chip].size() == MPX3_CHIP_PIXELS)
            v = chips.counts[chip];
        for (auto& x : v)
            x = (x + (chips.numbered ? mFrameNumber : 0)) & 0xFFF;
        convertCountsMpx3(v.data(), v.size(), 12, true, false);
        return v;
    };
    // One row of a chip as the deserialiser sends it: two 12-bit codes in three bytes.
    auto packRow = [](const std::vector<uint32_t>& v, size_t r, uint8_t* b) {
        for (size_t k = 0; k < 128; ++k) {
            // Codes 0xABC and 0xDEF become AB CD EF, so 256 pixels fill 384 bytes.
            const uint32_t e = v[r * 256 + 2 * k], o = v[r * 256 + 2 * k + 1];
            b[3 * k] = uint8_t(e >> 4);
            b[3 * k + 1] = uint8_t((e & 0xF) << 4 | o >> 8);
            b[3 * k + 2] = uint8_t(o);
        }
    };
    if (deser && !tdi) {
        for (int i = 2; i <= 6 && size > 6; ++i)
            out[size_t(i)] = uint8_t(ticks >> (8 * (6 - i)));
        for (size_t a = 0; a < channelList.size() && !two; ++a) {
            // Chips are numbered by their place among the active channels: if only channels 1 and
            // 3 are active, they show chips 0 and 1.
            const std::vector<uint32_t> v = codesOf(a);
            for (size_t r = 0; r < 256; ++r) {
                // A row has five slots of 384 bytes whether or not a channel is active. Row 1 of
                // channel 2 starts at 8 + 1920 + 768 = 2696.
                const size_t at = 8 + r * 1920 + size_t(channelList[a]) * 384;
                if (at + 384 > out.size())
                    break;
                packRow(v, r, &out[at]);
            }
        }
        return out;
    }
    if (deser && tdi) {
        const size_t rowBytes = size / 256;
        const uint64_t lineTicks = ticks;
        std::vector<std::vector<uint32_t>> codes;
        for (size_t a = 0; a < channelList.size(); ++a)
            codes.push_back(codesOf(a));
        for (size_t r = 0; r < 256; ++r) {
            uint8_t* row = &out[r * rowBytes];
            // Each line carries its own 48-bit value, one higher than the line before, with the
            // highest byte first.
            const uint64_t t = lineTicks + r;
            for (int i = 2; i < 8; ++i)
                row[i] = uint8_t(t >> (8 * (7 - i)));
            for (size_t a = 0; a < channelList.size(); ++a) {
                const std::vector<uint32_t>& v = codes[a];
                packRow(v, r, row + 8 + size_t(channelList[a]) * 384);
            }
        }
        return out;
    }
    // Raw chip streams of one 12-bit counter, one chip per channel: header, then the channels'
    // serialized images interleaved byte by byte.
    for (int i = 2; i <= 6 && size > 6; ++i)
        out[size_t(i)] = uint8_t(ticks >> (8 * (6 - i)));
    const size_t a = channelList.size();
    // In these cases the frame has the right size and header but no image.
    if (a == 0 || two || counter >= 2)
        return out;
    const size_t at = 8 + 16 * a - (crw ? 13 : 0);
    std::vector<uint8_t> image(MPX3_STREAM_12BIT_SIZE);
    for (size_t c = 0; c < a; ++c) {
        const std::vector<uint32_t> v = codesOf(c * perChannel);
        serializeMpx3(v.data(), v.size(), image.data(), image.size(), true, false);
        // With three channels, channel 1 puts its bytes at offsets 1, 4, 7 and so on. The size
        // check cuts an image that does not fit.
        for (size_t k = 0; k < image.size() && at + c + k * a < out.size(); ++k)
            out[at + c + k * a] = image[k];
    }
    return out;
}

// Builds the answer at once when the readout is commanded. An erase gives 32 zero bytes and does
// not use up a frame number.
std::vector<uint8_t> Board::readoutStream(bool erase)
{
    ++chips.readouts;
    if (erase) {
        ++chips.erases;
        return std::vector<uint8_t>(32, 0);
    }
    ++mFrameNumber;
    const uint32_t stg = regs[1][2];
    const bool deser = regs[1][12] & (1u << 24);
    const uint32_t counter = stg >> 24;
    const bool crw = (regs[1][6] >> 12) & 1;
    uint64_t size;
    if (deser) {
        size = uint64_t(regs[1][13]) + 33;
    } else {
        uint64_t n = 0;
        for (int c = 0; c < 5; ++c)
            if (regs[1][4] & (1u << c))
                ++n;
        const unsigned s = regs[1][11] == 1 ? 1 : 0;
        // With s = 1 the bytes per channel double for the second chip; counter 2 doubles the total
        // again.
        uint64_t p = n * ((uint64_t(stg & 0xFFFFFF) / 8 + (crw ? 0 : 13)) << s);
        if (counter == 2)
            p *= 2;
        // Rounds p + 32 to the nearest multiple of 16, halves upwards. One channel with 786432
        // bits has p = 98304 + 13 = 98317; adding 32 gives 98349, which becomes 98352.
        size = 16 * uint64_t((p + 32) / 16.0 + 0.5);
    }
    return frameBytes(size, deser, false, counter, crw);
}

// Bit 24 asks for a stream and bit 25 for triggers. A single exposure only sets its end time, or
// waits for trigger() if none is saved.
void Board::startAcquisition(uint32_t value)
{
    chips.starts.push_back(value);
    if (!(value & (1u << 24))) {
        if (value & (1u << 25)) {
            if (chips.hwTriggers > 0) {
                --chips.hwTriggers;
            } else {
                mExposureWaitsTrigger = true;
                return;
            }
        }
        mExposureEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(exposureSeconds() * 1000));
        return;
    }
    // The field holds the number of frames minus one: 0x01000009 starts ten untriggered frames.
    mStreamFrames = (value & 0xFFFFFF) + 1;
    mStreamTrigger = (value & (1u << 25)) != 0;
    // Clears the abort of an earlier run, which would otherwise stop the new job before its first
    // frame.
    mStreamAbort = false;
    mStreamJob = true;
    ++mStreamStarts;
    mStreamWake.notify_all();
}

// Enter with mu held. It is released during the send and held again on return, so the caller must
// check shared state anew. The frame is counted even if the send fails.
void Board::sendLateFrame(std::unique_lock<std::mutex>& hold, uint64_t size, bool deser, bool tdi)
{
    ++mFrameNumber;
    const std::vector<uint8_t> bytes = frameBytes(size, deser, tdi, regs[1][2] >> 24, false);
    const int fd = mDataFd;
    hold.unlock();
    size_t sent = 0;
    while (fd >= 0 && sent < bytes.size()) {
        const ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k <= 0)
            break;
        sent += size_t(k);
    }
    hold.lock();
    ++chips.framesSent;
    ++chips.lateFramesSent;
}

// Runs one job at a time: frame by frame, then any late frames, then back to waiting. mu is
// released only in the waits and while sending, so commands get through in between.
void Board::streamer()
{
    std::unique_lock<std::mutex> hold(mu);
    for (;;) {
        mStreamWake.wait(hold, [this] { return mStreamJob || mStop; });
        if (mStop)
            return;
        // Lets the waits below notice a newer start, which clears mStreamAbort and could hide the
        // abort from them.
        const uint64_t job = mStreamStarts;
        const bool deser = regs[1][12] & (1u << 24);
        const bool tdi = deser && (regs[1][12] & 0xFFFFFF) == 383;
        // Without the deserialiser the frames are empty: nothing is sent, but they are still
        // counted.
        const uint64_t b = deser ? uint64_t(regs[1][13]) + 33 : 0;
        const uint32_t lines = tdi ? 256 : 1;
        // In line mode the requested number counts lines: 1024 make four frames of 256, and 1000
        // make three.
        const uint32_t frames = mStreamFrames / lines;
        uint32_t f = 0;
        for (; f < frames && !mStreamAbort && !mStop; ++f) {
            if (mStreamTrigger) {
                mStreamWake.wait(hold, [this] { return chips.hwTriggers > 0 || mStreamAbort || mStop; });
                if (mStreamAbort || mStop)
                    break;
                --chips.hwTriggers;
            }
            // framesSent is not reset at a start, so the limit counts across jobs.
            if (chips.silentAfter >= 0 && chips.framesSent >= chips.silentAfter) {
                // The frame never comes: nothing more until the run is aborted.
                mStreamWake.wait(hold,
                                 [this, job] { return mStreamAbort.load() || mStop.load() || mStreamStarts != job; });
                break;
            }
            // A line-mode frame takes 256 exposures.
            const auto wait = std::chrono::milliseconds(int(exposureSeconds() * 1000 * lines));
            // The condition keeps a notify from trigger() from cutting the exposure short; only an
            // abort or a shutdown does.
            mStreamWake.wait_for(hold, wait, [this] { return mStreamAbort.load() || mStop.load(); });
            if (mStreamAbort || mStop)
                break;
            ++mFrameNumber;
            std::vector<uint8_t> bytes = frameBytes(b * lines, deser, tdi, regs[1][2] >> 24, false);
            // The index counts from 0. Both copies go out as one block but count as one frame.
            if (chips.repeatStreamed == chips.framesSent) {
                const std::vector<uint8_t> again = bytes;
                bytes.insert(bytes.end(), again.begin(), again.end());
            }
            // Half a frame, then nothing until the run is aborted: the read hangs mid-frame.
            const bool cut = chips.shortStreamed == chips.framesSent;
            if (cut)
                bytes.resize(bytes.size() / 2);
            // Read under mu, then used without it, so a stop command can be handled while a slow
            // reader holds up the send.
            const int fd = mDataFd;
            hold.unlock();
            size_t sent = 0;
            while (fd >= 0 && sent < bytes.size()) {
                const ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (k <= 0)
                    break;
                sent += size_t(k);
            }
            hold.lock();
            ++chips.framesSent;
            if (cut) {
                mStreamWake.wait(hold,
                                 [this, job] { return mStreamAbort.load() || mStop.load() || mStreamStarts != job; });
                break;
            }
        }
        // If the last frame went out before the stop, f equals frames and nothing follows.
        if (f < frames && mStreamAbort && !mStop && chips.lateAfterStopMs >= 0) {
            // The frame under way when the stop came still goes out, late.
            const auto late = std::chrono::milliseconds(chips.lateAfterStopMs);
            // Waits for shutdown alone: mStreamAbort is already set and would end the wait at
            // once.
            mStreamWake.wait_for(hold, late, [this] { return mStop.load(); });
            if (!mStop) {
                sendLateFrame(hold, b * lines, deser, tdi);
            }
        }
        if (f < frames && mStreamAbort && !mStop && chips.streamAfterStopMs >= 0) {
            const auto stoppedAt = std::chrono::steady_clock::now();
            // At least 1 ms, so that a zero exposure does not send frames without a pause.
            const auto wait = std::chrono::milliseconds(std::max(1, int(exposureSeconds() * 1000 * lines)));
            while (!mStop && std::chrono::steady_clock::now() - stoppedAt <
                                 std::chrono::milliseconds(chips.streamAfterStopMs)) {
                mStreamWake.wait_for(hold, wait, [this] { return mStop.load(); });
                // Checked again after the wait, so no frame starts past the limit: with 10 ms
                // exposures and a limit of 35 ms, about three frames follow the stop.
                if (mStop || std::chrono::steady_clock::now() - stoppedAt >=
                                 std::chrono::milliseconds(chips.streamAfterStopMs))
                    break;
                sendLateFrame(hold, b * lines, deser, tdi);
            }
        }
        // A start that came while this job ended is the next job.
        if (mStreamStarts == job)
            mStreamJob = false;
    }
}

} // namespace brnsim
