// What a network readout board answers is whatever its two connections carry. Byte 0 picks an
// operation, byte 1 how many 6-byte replies go to the command connection; the rest of the
// input is what the board sends there and on the data connection, after which it stops
// sending. Every operation must end (an answer that ran out is a failure, never a wait past
// it), build nothing from missing bytes and leave the shared state in range.
#include "brncmdmgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int listenOn(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0)
        abort();
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void feed(int fd, const uint8_t* bytes, size_t length)
{
    if (length > 0 && ::send(fd, bytes, length, MSG_NOSIGNAL) != ssize_t(length))
        abort();
    ::shutdown(fd, SHUT_WR);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static uint16_t commandPort = 0, dataPort = 0;
    static const int commandListen = listenOn(&commandPort);
    static const int dataListen = listenOn(&dataPort);
    // Both answers stay within what the loopback buffers take without a reader.
    const size_t rest = std::min<size_t>(size - 2, 60000);
    const size_t commandBytes = std::min<size_t>(rest, size_t(data[1]) * 6);
    const uint8_t* commandAnswer = data + 2;
    const uint8_t* dataAnswer = commandAnswer + commandBytes;
    const size_t dataBytes = rest - commandBytes;

    using namespace HwMarlo;
    BrnCmdMgr mgr(nullptr);
    if (mgr.open("127.0.0.1", commandPort, dataPort, 1.0) != 0)
        abort();
    const int commandFd = ::accept(commandListen, nullptr, nullptr);
    const int dataFd = ::accept(dataListen, nullptr, nullptr);
    if (commandFd < 0 || dataFd < 0)
        abort();
    feed(commandFd, commandAnswer, commandBytes);
    feed(dataFd, dataAnswer, dataBytes);

    const uint8_t selector = data[0];
    unsigned char buffer[512] = {};
    switch (selector % 13) {
    case 0: {
        const int64_t v = mgr.readRegister(1, selector >> 4);
        if (v > 0xFFFFFFFFLL || (v < 0 && v != -103 && v != -104))
            abort();
        break;
    }
    case 1: {
        const int rc = mgr.writeRegister(1, 4, 0x0505);
        if (rc != 0 && rc != -103 && rc != -104 && rc != -105)
            abort();
        break;
    }
    case 2: {
        const std::string text = mgr.readFirmware();
        if (!text.empty() && text.size() != 27)
            abort();
        break;
    }
    case 3:
        mgr.getOMRStream(selector >> 4 & 3, selector & 0x80, CHAN_BOARD, buffer);
        break;
    case 4: {
        mgr.activeChannels = {0x02};
        mgr.twoChipsPerChannel = selector & 0x80;
        std::string first = "none", second = "none";
        if (mgr.readChipID(0, &first, &second) == 0 && (first.size() != 9 || (mgr.twoChipsPerChannel && second.size() != 9)))
            abort();
        break;
    }
    case 5:
        mgr.detectChannelsAndChipCount(31);
        if (mgr.activeChannels.size() > 5 || mgr.activeChannelCount != mgr.activeChannels.size() ||
            (mgr.chipsPerChannel != 1 && mgr.chipsPerChannel != 2) ||
            mgr.twoChipsPerChannel != (mgr.chipsPerChannel == 2))
            abort();
        break;
    case 6:
    case 7: {
        const size_t n = selector % 13 == 6 ? 1 + (selector >> 5) : 9 + (selector >> 3);
        unsigned char tx[64] = {0x9F};
        size_t got = 0;
        if (mgr.spiReadWrite(tx, buffer, n, &got, SPI_CS_CPU, 50, true, 0) == 0 && got != n)
            abort();
        break;
    }
    case 8: {
        uint16_t v = 0;
        if (mgr.getADC(selector, &v) == 0 && v > 0xFFF)
            abort();
        break;
    }
    case 9:
        mgr.isMarloFlashConnected();
        break;
    case 10:
        mgr.marloFlashReadData(0x1000, buffer, 1 + (selector >> 4) * 30);
        break;
    case 11:
        mgr.marloFlashWritePage(0x1000, buffer, selector >> 4);
        break;
    default:
        mgr.marloFlashEraseSector(0x20000);
        break;
    }
    mgr.close();
    ::close(commandFd);
    ::close(dataFd);
    return 0;
}
