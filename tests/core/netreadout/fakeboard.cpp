#include "fakeboard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace fake {

namespace {

// Waits for fd to become ready, 50 ms at a time, until stop is set. true when ready.
bool waitReady(int fd, short events, const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, 50);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Reads exactly n bytes; false on end of stream, error or stop.
bool readExact(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop)
{
    size_t got = 0;
    while (got < n) {
        if (!waitReady(fd, POLLIN, stop))
            return false;
        ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
        if (r == 0)
            return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t n, const std::atomic<bool>& stop)
{
    size_t sent = 0;
    while (sent < n) {
        if (!waitReady(fd, POLLOUT, stop))
            return false;
        ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        sent += size_t(r);
    }
    return true;
}

std::string localAddressOf(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::string();
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return text;
}

size_t requestLength(uint8_t command)
{
    switch (command) {
    case 0xEA:
    case 0xF0:
    case 0xF1:
    case 0xF6:
    case 0xF7:
    case 0xF8:
        return 4;
    case 0xEB:
        return 20;
    case 0xEC:
    case 0xED:
        return 16;
    case 0xEE:
        return 12; // plus the transmit words
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Board

Board::Board(const std::string& bindAddress)
{
    mListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr);
    addr.sin_port = 0;
    ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(mListen, 8);
    socklen_t len = sizeof(addr);
    getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    info[24] = 0;
    info[25] = 1; // present
    mThread = std::thread([this] { run(); });
}

Board::~Board()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mListen >= 0)
        ::close(mListen);
}

std::vector<std::vector<uint8_t>> Board::requestsCopy()
{
    std::lock_guard<std::mutex> lock(mu);
    return requests;
}

std::vector<SpiTransfer> Board::spiCopy()
{
    std::lock_guard<std::mutex> lock(mu);
    return spi;
}

void Board::run()
{
    while (!mStop.load()) {
        if (!waitReady(mListen, POLLIN, mStop))
            break;
        int fd = ::accept(mListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++mConnections;
        {
            std::lock_guard<std::mutex> lock(mu);
            std::string local = localAddressOf(fd);
            acceptedOn.push_back(local);
            if (onAccept)
                onAccept(local);
        }
        serve(fd);
        ::close(fd);
    }
}

void Board::serve(int fd)
{
    bool muted = false;
    for (;;) {
        std::vector<uint8_t> request(1);
        if (!readExact(fd, request.data(), 1, mStop))
            return;
        size_t length = requestLength(request[0]);
        if (length == 0)
            return; // unknown command: hang up like a confused board
        request.resize(length);
        if (!readExact(fd, request.data() + 1, length - 1, mStop))
            return;
        if (request[0] == 0xEE) {
            uint32_t txWords = get32(request.data() + 4);
            if (txWords > (1u << 20))
                return;
            request.resize(12 + 4 * size_t(txWords));
            if (txWords && !readExact(fd, request.data() + 12, 4 * size_t(txWords), mStop))
                return;
        }

        std::vector<uint8_t> reply;
        Mode act = Mode::Normal;
        size_t shortLen = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(request);
            reply = handle(request);
            if (misbehaveCommand == 0 || misbehaveCommand == request[0])
                act = mode;
            shortLen = shortLength;
        }
        if (muted)
            continue;
        switch (act) {
        case Mode::Normal:
            break;
        case Mode::BadEcho:
            reply[0] ^= 0x5A;
            break;
        case Mode::Status1:
            reply[1] = 1;
            break;
        case Mode::ShortReply:
            reply.resize(std::min(shortLen, reply.size()));
            muted = true;
            break;
        case Mode::Silent:
            reply.clear();
            break;
        case Mode::Endless: {
            std::vector<uint8_t> junk(4096, 0xAA);
            while (writeAll(fd, junk.data(), junk.size(), mStop)) {
            }
            return;
        }
        }
        if (!reply.empty() && !writeAll(fd, reply.data(), reply.size(), mStop))
            return;
    }
}

std::vector<uint8_t> Board::handle(const std::vector<uint8_t>& q)
{
    std::vector<uint8_t> r;
    switch (q[0]) {
    case 0xF0:
        r.assign(info, info + 36);
        break;
    case 0xEA:
        r.assign(4, 0);
        r.insert(r.end(), guid, guid + 16);
        break;
    case 0xEB:
        std::memcpy(guid, q.data() + 4, 16);
        r.assign(4, 0);
        break;
    case 0xEC:
        if (q[2] == 1) {
            for (int i = 0; i < 3; ++i)
                gpio[i] = get32(q.data() + 4 + 4 * i);
            gpioFlag = q[1];
        }
        r.assign(20, 0);
        for (int i = 0; i < 4; ++i)
            put32(r.data() + 4 + 4 * i, gpio[i]);
        break;
    case 0xED: {
        std::vector<uint32_t> w = {get32(q.data() + 4), get32(q.data() + 8), get32(q.data() + 12)};
        spiGpio.push_back(w);
        uint32_t readBack = 0;
        if (w == std::vector<uint32_t>{0xF, 0x16, 0x1E}) {
            mFpgaDone = false;
            mReadyPolls = 0;
            fpgaData.clear();
        } else if (w == std::vector<uint32_t>{0xF, 0x16, 0x1F}) {
            ++mReadyPolls;
            readBack = mReadyPolls >= readyAfterPolls ? 0x2 : 0;
        } else if (w == std::vector<uint32_t>{0xF, 0x1F, 0x1F}) {
            readBack = (mFpgaDone && !refuseConfig) ? 0x6 : 0x2;
        }
        r.assign(8, 0);
        put32(r.data() + 4, readBack);
        break;
    }
    case 0xEE:
        return handleSpi(q);
    case 0xF1:
        ++reboots;
        r.assign(4, 0);
        break;
    case 0xF6:
        registers[q[1] & 0x7F] = uint16_t((q[2] << 8) | q[3]);
        r.assign(4, 0);
        break;
    case 0xF7:
        r.assign(4, 0);
        put16(r.data() + 2, registers[q[1] & 0x7F]);
        break;
    case 0xF8:
        ++interrupts;
        r.assign(4, 0);
        break;
    }
    r[0] = q[0];
    return r;
}

std::vector<uint8_t> Board::handleSpi(const std::vector<uint8_t>& q)
{
    SpiTransfer t;
    t.channel = q[1];
    t.bits = q[2];
    t.final = q[3];
    t.txWords = get32(q.data() + 4);
    t.rxWords = get32(q.data() + 8);
    t.tx.assign(q.begin() + 12, q.end());
    spi.push_back(t);

    std::vector<uint8_t> r(4 + 4 * size_t(t.rxWords), 0);
    r[0] = 0xEE;
    if (t.channel == 2) {
        // Bits go out from the word's first byte; the bits clocked in end at its last byte.
        const int bytesPerWord = std::clamp((t.bits + 7) / 8, 1, 4);
        const uint32_t words = std::max(t.txWords, t.rxWords);
        for (uint32_t w = 0; w < words; ++w) {
            uint8_t in[4] = {0, 0, 0, 0};
            for (int b = 0; b < bytesPerWord; ++b) {
                uint8_t out = w < t.txWords ? t.tx[4 * w + b] : 0;
                in[4 - bytesPerWord + b] = flashClock(out);
            }
            if (w < t.rxWords)
                std::memcpy(r.data() + 4 + 4 * w, in, 4);
        }
        if (t.final)
            flashEndTransaction();
    } else if (t.channel == 15) {
        fpgaData.insert(fpgaData.end(), t.tx.begin(), t.tx.end());
        if (t.final)
            mFpgaDone = true;
    } else {
        // Any other channel loops the transmitted words back.
        const size_t n = std::min(t.tx.size(), r.size() - 4);
        std::copy(t.tx.begin(), t.tx.begin() + long(n), r.begin() + 4);
    }
    return r;
}

uint8_t Board::flashClock(uint8_t mosi)
{
    const size_t pos = mFlashMosi.size();
    mFlashMosi.push_back(mosi);
    if (pos == 0)
        return 0xFF;
    const uint8_t command = mFlashMosi[0];
    if (command == 0x05) {
        const bool busy = alwaysBusy || mBusyLeft > 0;
        return uint8_t((busy ? 1 : 0) | (mWriteEnabled ? 2 : 0));
    }
    if (command == 0x0B && pos >= 5) {
        uint32_t address = (uint32_t(mFlashMosi[1]) << 16) | (uint32_t(mFlashMosi[2]) << 8) | mFlashMosi[3];
        return flash[(address + pos - 5) & (flash.size() - 1)];
    }
    return 0xFF;
}

void Board::flashEndTransaction()
{
    if (mFlashMosi.empty())
        return;
    const uint8_t command = mFlashMosi[0];
    const bool busy = alwaysBusy || mBusyLeft > 0;
    const size_t n = mFlashMosi.size();
    const uint32_t address =
        n >= 4 ? (uint32_t(mFlashMosi[1]) << 16) | (uint32_t(mFlashMosi[2]) << 8) | mFlashMosi[3] : 0;
    switch (command) {
    case 0x06:
        if (!busy)
            mWriteEnabled = true;
        break;
    case 0x04:
        mWriteEnabled = false;
        break;
    case 0x05:
        ++statusReads;
        if (mBusyLeft > 0)
            --mBusyLeft;
        break;
    case 0xD8:
        if (mWriteEnabled && !busy && n >= 4) {
            const uint32_t sector = address & ~0xFFFFu & uint32_t(flash.size() - 1);
            std::fill(flash.begin() + sector, flash.begin() + sector + 0x10000, 0xFF);
            erasedSectors.push_back(sector);
            mBusyLeft = busyReads;
            if (busyAfterErases >= 0 && int(erasedSectors.size()) >= busyAfterErases)
                alwaysBusy = true;
        }
        mWriteEnabled = false;
        break;
    case 0x02:
        if (mWriteEnabled && !busy && n >= 4) {
            // A real page program wraps around inside its page.
            for (size_t i = 4; i < n; ++i) {
                uint32_t a = (address & ~0xFFu) | ((address + uint32_t(i - 4)) & 0xFF);
                flash[a & (flash.size() - 1)] &= mFlashMosi[i];
            }
            mBusyLeft = busyReads;
        }
        mWriteEnabled = false;
        break;
    default:
        break;
    }
    mFlashMosi.clear();
}

// ---------------------------------------------------------------------------------------
// SsdpResponder

SsdpResponder::SsdpResponder(const std::string& group, const std::string& interface)
{
    mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    if (!group.empty() && !interface.empty()) {
        ip_mreq req{};
        inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr);
        inet_pton(AF_INET, interface.c_str(), &req.imr_interface);
        mJoined = setsockopt(mFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) == 0;
    }
    mThread = std::thread([this] { run(); });
}

SsdpResponder::~SsdpResponder()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    ::close(mFd);
}

void SsdpResponder::setAnswers(std::vector<std::string> texts, bool flooding)
{
    std::lock_guard<std::mutex> lock(mu);
    answers = std::move(texts);
    flood = flooding;
}

void SsdpResponder::run()
{
    sockaddr_in last{};
    bool haveSender = false;
    bool flooding = false;
    while (!mStop.load()) {
        pollfd p{mFd, POLLIN, 0};
        int r = poll(&p, 1, flooding ? 0 : 50);
        if (r > 0) {
            char buffer[2048];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = ::recvfrom(mFd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                char text[INET_ADDRSTRLEN] = {0};
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
                std::vector<std::string> toSend;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    received.emplace_back(buffer, size_t(n));
                    senders.emplace_back(text);
                    toSend = answers;
                    flooding = flood;
                }
                last = from;
                haveSender = true;
                for (const std::string& a : toSend)
                    ::sendto(mFd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
            }
        }
        if (flooding && haveSender) {
            std::string a;
            {
                std::lock_guard<std::mutex> lock(mu);
                a = answers.empty() ? std::string("x") : answers[0];
            }
            ::sendto(mFd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&last), sizeof(last));
            ++floodSent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

} // namespace fake
