/*
 * Finds and drives a network-attached board: a multicast search and short TCP queries list the
 * boards, and one open connection then carries commands for GPIO, registers, the SPI flash and the
 * FPGA. A request starts with a command byte that the reply has to echo, followed by a zero
 * status, and header numbers travel most significant byte first. Flash and FPGA work is built from
 * GPIO switching through exchange plus SPI transfers through spiReadWrite. They share mSocket: a
 * failed exchange closes it, and later commands fail until open is called again. configureFromFile
 * parses its file into mBitstream before it sends anything.
 */
#include "marloctrldev.h"
#include "marloproto.h"

#include "filelog.h"
#include "sockets.h"
#include "zverrors.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Fixed values of the protocol and the search.
constexpr double SEARCH_WAIT_S = 1.0;
// Answers already queued at the search deadline are still read, but a host that keeps
// sending must not hold the search: reading stops here whatever arrives.
constexpr double SEARCH_HARD_LIMIT_S = 2.0;
constexpr double DATAGRAM_WAIT_S = 0.2;
constexpr int DATAGRAM_MAX = 1000;
constexpr int DATAGRAM_BUFFER = 2000;
constexpr double INFO_CONNECT_TIMEOUT_S = 2.0;
constexpr double INFO_EXCHANGE_TIMEOUT_S = 1.0;
constexpr double GPIO_TIMEOUT_S = 1.0;
constexpr double FLASH_CMD_TIMEOUT_S = 1.0;
constexpr double FPGA_READY_POLL_S = 0.1;
constexpr double FPGA_BLOCK_TIMEOUT_S = 1.0;
constexpr uint32_t FLASH_PAGE = 256;
// A multiple of 4, so a block is 15,000 whole words, and with the 12-byte header it stays below
// the board's 65,536-byte request limit.
constexpr uint32_t FPGA_BLOCK = 60000;
constexpr int SPI_FLASH_CHANNEL = 2;
constexpr int SPI_FPGA_CHANNEL = 15;
// The largest request the board takes is 65,536 bytes: a 12-byte header and the words.
constexpr int SPI_ORIG_MAX_WORDS = (65536 - 12) / 4;
// Keeps 12 + 4 * words inside an int.
constexpr int SPI_MAX_WORDS = (INT_MAX - 12) / 4;

// The board repeats these values in byte 0 of its reply, which is how a reply is matched to its
// request.
constexpr uint8_t CMD_GET_GUID = 0xEA;
constexpr uint8_t CMD_SET_GUID = 0xEB;
constexpr uint8_t CMD_GPIO = 0xEC;
constexpr uint8_t CMD_SPI_GPIO = 0xED;
constexpr uint8_t CMD_SPI = 0xEE;
constexpr uint8_t CMD_REBOOT = 0xF1;
constexpr uint8_t CMD_WRITE_REG = 0xF6;
constexpr uint8_t CMD_READ_REG = 0xF7;
constexpr uint8_t CMD_INTERRUPT = 0xF8;

// Commands of the SPI flash chip itself, sent as payload inside CMD_SPI requests.
constexpr uint8_t FLASH_WRITE_ENABLE = 0x06;
constexpr uint8_t FLASH_WRITE_DISABLE = 0x04;
constexpr uint8_t FLASH_READ_STATUS = 0x05;
constexpr uint8_t FLASH_SECTOR_ERASE = 0xD8;
constexpr uint8_t FLASH_FAST_READ = 0x0B;
constexpr uint8_t FLASH_PAGE_PROGRAM = 0x02;

// GPIO words that route the SPI master to the flash, and back.
constexpr uint32_t GPIO_FLASH[3] = {0xF, 0x16, 0x16};
constexpr uint32_t GPIO_IDLE[3] = {0xF, 0x1F, 0x1F};

const char SEARCH_DATAGRAM[] = "M-SEARCH * HTTP/1.1\r\n"
                               "ST: upnp:rootdevice\r\n"
                               "MX: 1000\r\n"
                               "MAN: \"ssdp:discover\"\r\n"
                               "HOST: 239.255.255.250:1900\r\n";

void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p)
{
    // The bytes are widened before the shift: as a plain int, a first byte of 0x80 or more would
    // be shifted into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Flash commands carry 24-bit addresses, most significant byte first, behind the command.
void commandWithAddress(uint8_t* out, uint8_t command, uint32_t address)
{
    out[0] = command;
    // Address bits above 24 are dropped; 0x012345 goes out as 01 23 45.
    out[1] = static_cast<uint8_t>(address >> 16);
    out[2] = static_cast<uint8_t>(address >> 8);
    out[3] = static_cast<uint8_t>(address);
}

// The 12-byte header of an SPI request: command, channel, bits per word and final flag as
// one byte each (the low byte), then the transmit and receive word counts.
void spiHeader(uint8_t* out, int channel, int bitsPerWord, int final, uint32_t txWords, uint32_t rxWords)
{
    out[0] = CMD_SPI;
    out[1] = static_cast<uint8_t>(channel);
    out[2] = static_cast<uint8_t>(bitsPerWord);
    out[3] = static_cast<uint8_t>(final);
    put32(out + 4, txWords);
    put32(out + 8, rxWords);
}

double secondsSince(Clock::time_point t)
{
    // The steady clock does not jump when the system time is set, so time-outs keep their length.
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool validPort(int port)
{
    return port >= 0 && port <= 65535;
}

// The length must not be zero; the callers get here only while bytes remain. With a range of 0 to
// 50 and 256 of 1024 bytes left, the result is 0.75 * 50 = 37.5. As it is asked before a piece is
// moved, the end value itself is not reported.
double progressAt(double start, double end, uint32_t remaining, uint32_t length)
{
    return start + (1.0 - static_cast<double>(remaining) / static_cast<double>(length)) * (end - start);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Free functions

std::vector<std::string> getLocalIPAddresses()
{
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Interfaces without an address have a null ifa_addr, so this test must come before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        const in_addr& addr = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (inet_ntop(AF_INET, &addr, text, sizeof(text)))
            result.emplace_back(text);
    }
    freeifaddrs(list);
    return result;
}

std::string guidToHex(const uint8_t guid[16])
{
    // Three characters for a byte, 48 in all, with a space also after the last one: 0x0A becomes
    // "0A ".
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(48);
    for (int i = 0; i < 16; ++i) {
        text += digits[guid[i] >> 4];
        text += digits[guid[i] & 0xF];
        text += ' ';
    }
    return text;
}

std::string guidToStr(const uint8_t guid[16])
{
    std::string text;
    // The text ends at the first zero byte. The bytes 4D 2D 31 00 give "M?1".
    for (int i = 0; i < 16 && guid[i] != 0; ++i) {
        const uint8_t c = guid[i];
        // ASCII only, whatever the locale says.
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        text += alnum ? static_cast<char>(c) : '?';
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Protocol pieces

namespace marlo {

int parseDeviceInfo(const std::string& address, const uint8_t* b, size_t length, MarloDevInfo& info)
{
    // The length must match exactly, because the GUID is found at a fixed offset behind the
    // information reply; on -1 info is left untouched.
    if (!b || length != INFO_AND_GUID_SIZE)
        return -1;
    info.address = address;
    info.infoByte1 = b[1];
    info.infoByte2 = b[2];
    info.infoHalf4 = get16(b + 4);
    info.infoHalf6 = get16(b + 6);
    for (int i = 0; i < 4; ++i)
        info.infoWords8[i] = get32(b + 8 + 4 * i);
    info.presence = get16(b + 24);
    info.infoHalf26 = get16(b + 26);
    std::memcpy(info.infoBytes28, b + 28, 4);
    std::memcpy(info.infoBytes32, b + 32, 2);
    // The identifier reply follows: echo, status, two bytes, then the GUID.
    std::memcpy(info.guid, b + INFO_REPLY_SIZE + 4, 16);
    info.guidHex = guidToHex(info.guid);
    info.guidStr = guidToStr(info.guid);
    // The last three GUID bytes form the serial number: 00 01 2C gives 300.
    info.serial = (uint32_t(info.guid[13]) << 16) | (uint32_t(info.guid[14]) << 8) | uint32_t(info.guid[15]);
    return 0;
}

int MemoryReader::next()
{
    return mPos < mSize ? mData[mPos++] : -1;
}

size_t MemoryReader::read(uint8_t* out, size_t count)
{
    size_t n = std::min(count, mSize - mPos);
    if (n)
        std::memcpy(out, mData + mPos, n);
    mPos += n;
    return n;
}

int FileReader::next()
{
    int c = std::fgetc(mFile);
    return c == EOF ? -1 : c;
}

size_t FileReader::read(uint8_t* out, size_t count)
{
    return count ? std::fread(out, 1, count, mFile) : 0;
}

// Walks the file tag by tag until the 'e' field, whose bytes are the configuration data. Returns 0
// with the data in out, -1 when the input ends without an 'e' field, and ZV_ERR_MARLO_BAD_FILE for
// a field with an impossible or cut-off length; out is empty after a failure.
int parseBitstream(ByteReader& in, uint64_t fileSize, std::vector<uint8_t>& out)
{
    out.clear();
    for (;;) {
        const int tag = in.next();
        if (tag < 0)
            return -1;
        switch (tag) {
        case 'a':
        case 'c':
        case 'd': {
            // Design name, date and time: checked for shape, not kept.
            uint8_t lenBytes[2];
            if (in.read(lenBytes, 2) != 2)
                return ZV_ERR_MARLO_BAD_FILE;
            const uint32_t len = get16(lenBytes);
            if (len > fileSize)
                return ZV_ERR_MARLO_BAD_FILE;
            if (len == 0)
                break;
            std::vector<uint8_t> text(len);
            if (in.read(text.data(), len) != len)
                return ZV_ERR_MARLO_BAD_FILE;
            // A zero is accepted in the last position only, so a text field has to be one whole
            // string: with a length of 5 the first four bytes must be non-zero.
            if (std::memchr(text.data(), 0, len - 1))
                return ZV_ERR_MARLO_BAD_FILE;
            break;
        }
        case 'b': {
            // The part name is read as one line of at most length - 1 characters; its last
            // byte (the terminating zero) is left to the tag loop, which passes over it.
            uint8_t lenBytes[2];
            if (in.read(lenBytes, 2) != 2)
                return ZV_ERR_MARLO_BAD_FILE;
            const uint32_t len = get16(lenBytes);
            if (len > 16)
                return ZV_ERR_MARLO_BAD_FILE;
            for (uint32_t i = 0; i + 1 < len; ++i) {
                const int c = in.next();
                if (c < 0 || c == '\n')
                    break;
            }
            break;
        }
        case 'e': {
            uint8_t lenBytes[4];
            if (in.read(lenBytes, 4) != 4)
                return ZV_ERR_MARLO_BAD_FILE;
            const uint32_t len = get32(lenBytes);
            // Checked before the resize: a damaged 32-bit length could otherwise ask for up to 4
            // GiB.
            if (len > fileSize)
                return ZV_ERR_MARLO_BAD_FILE;
            out.resize(len);
            if (in.read(out.data(), len) != len) {
                out.clear();
                return ZV_ERR_MARLO_BAD_FILE;
            }
            return 0;
        }
        default:
            // The leading header and anything else between fields.
            break;
        }
    }
}

} // namespace marlo

// ---------------------------------------------------------------------------------------
// MarloCtrlDev

MarloCtrlDev::MarloCtrlDev(const std::string& logFileName) : mLogFileName(logFileName) {}

MarloCtrlDev::~MarloCtrlDev()
{
    close();
}

// --- Discovery ---

std::vector<MarloDevInfo> MarloCtrlDev::listDevices()
{
    return listDevices(std::vector<std::string>(), true);
}

std::vector<MarloDevInfo> MarloCtrlDev::listDevices(const std::vector<std::string>& addresses, bool search)
{
    std::vector<std::string> all;
    if (search)
        all = sendBroadcastAndGetDeviceIPs();
    all.insert(all.end(), addresses.begin(), addresses.end());
    return queryDevices(std::move(all), INFO_PORT);
}

std::vector<MarloDevInfo> MarloCtrlDev::queryDevices(std::vector<std::string> addresses, int port)
{
    // unique drops neighbouring duplicates alone, so the list has to be sorted first. The boards
    // are then asked one after another, and each silent address can cost the full connect
    // time-out.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::vector<MarloDevInfo> boards;
    for (const std::string& address : addresses) {
        MarloDevInfo info = getDeviceInfo(address, port);
        // The presence word decides: a reply that carries zero there keeps the address out of the
        // list even though it answered.
        if (info.presence != 0)
            boards.push_back(std::move(info));
    }
    return boards;
}

std::vector<std::string> MarloCtrlDev::sendBroadcastAndGetDeviceIPs()
{
    return searchDevices(getLocalIPAddresses(), SSDP_GROUP, SSDP_PORT);
}

// Searches from one local address at a time, with a socket of its own for each. The time adds up:
// an address takes at least 1 second and at most about 2.
std::vector<std::string> MarloCtrlDev::searchDevices(const std::vector<std::string>& localAddresses,
                                                     const std::string& group, unsigned short port)
{
    std::unique_ptr<FileLog> log;
    if (!mLogFileName.empty()) {
        log = std::make_unique<FileLog>(mLogFileName, true, false, false, false);
        log->logLevel = LL_DBG;
        log->log(0, LL_DBG, "Local IPS:\n");
        for (const std::string& local : localAddresses)
            log->log(0, LL_DBG, "IP: %s\n", local.c_str());
    }

    // A board reachable through two interfaces still appears once, and the result comes out in
    // text order.
    std::set<std::string> found;
    for (const std::string& local : localAddresses) {
        UDPSocket udp;
        udp.setResusePort();
        udp.setLocalAddressAndPort(local, 0);
        int last = udp.joinGroup(group, local);
        const int datagramLength = static_cast<int>(sizeof(SEARCH_DATAGRAM) - 1);
        // Datagrams get lost; the board answers each copy, and the set keeps one.
        udp.sendTo(SEARCH_DATAGRAM, datagramLength, group, port);
        udp.sendTo(SEARCH_DATAGRAM, datagramLength, group, port);

        const auto start = Clock::now();
        for (;;) {
            const double elapsed = secondsSince(start);
            // last starts as the result of joinGroup and then holds that of the latest receive, so
            // once the second is over the first receive that fails ends the loop.
            if (last < 0 && elapsed >= SEARCH_WAIT_S)
                break;
            if (elapsed >= SEARCH_HARD_LIMIT_S)
                break;
            char buffer[DATAGRAM_BUFFER];
            std::memset(buffer, 0, sizeof(buffer));
            std::string from;
            unsigned short fromPort = 0;
            // Shortened near the hard limit: at 1.9 s the wait is 0.1 s.
            const double wait = std::min(DATAGRAM_WAIT_S, SEARCH_HARD_LIMIT_S - elapsed);
            last = udp.recvFrom(buffer, DATAGRAM_MAX, from, fromPort, wait);
            if (log) {
                log->log(0, LL_DBG, "rc=%d\n", last);
                if (last > 0) {
                    log->log(0, LL_DBG, "Response from %s:%d:\n", from.c_str(), fromPort);
                    log->log(0, LL_DBG, "%s\n", buffer);
                }
            }
            if (last > 0) {
                // The buffer is twice the datagram size, so the text always ends in a zero.
                if (std::strstr(buffer, "GigExpedite"))
                    found.insert(from);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        udp.leaveGroup(group, local);
    }
    return std::vector<std::string>(found.begin(), found.end());
}

// Uses a socket of its own, so a connection held in mSocket is not disturbed. The early returns
// hand back info as it was constructed, without an error code; queryDevices goes by the presence
// word.
MarloDevInfo MarloCtrlDev::getDeviceInfo(const std::string& address, int port)
{
    MarloDevInfo info;
    // The port is later cut to 16 bits, where 65616 would silently become 80.
    if (!validPort(port))
        return info;
    TCPSocket socket;
    if (socket.connect(address, static_cast<unsigned short>(port), INFO_CONNECT_TIMEOUT_S) != 0)
        return info;

    // Board information and identifier in one write; the board answers both back to back.
    const uint8_t request[8] = {0xF0, 0, 0, 0, CMD_GET_GUID, 0, 0, 0};
    if (socket.send(request, sizeof(request), INFO_EXCHANGE_TIMEOUT_S) != static_cast<int>(sizeof(request)))
        return info;
    uint8_t reply[marlo::INFO_AND_GUID_SIZE];
    const int expected = static_cast<int>(sizeof(reply));
    if (socket.recv(reply, expected, INFO_EXCHANGE_TIMEOUT_S) != expected)
        return info;
    marlo::parseDeviceInfo(address, reply, sizeof(reply), info);

    // The GPIO word is an extra: when this exchange fails, the board information read above is
    // still returned. Offset 16 is the fourth word of the reply, the same one getGPIOValue
    // returns.
    uint8_t gpioRequest[16] = {CMD_GPIO};
    if (socket.send(gpioRequest, sizeof(gpioRequest), INFO_EXCHANGE_TIMEOUT_S) == static_cast<int>(sizeof(gpioRequest))) {
        uint8_t gpioReply[20];
        if (socket.recv(gpioReply, sizeof(gpioReply), INFO_EXCHANGE_TIMEOUT_S) == static_cast<int>(sizeof(gpioReply)))
            info.gpioWord = get32(gpioReply + 16);
    }
    return info;
}

// --- Connection ---

int MarloCtrlDev::open(const std::string& address, int port, double timeout)
{
    // A previous connection is dropped even if the new one then fails. mSocket stays allocated
    // after a failed open, so a non-null pointer does not mean that the board is connected.
    close();
    mSocket = new TCPSocket();
    if (!validPort(port))
        return ZV_ERR_MARLO_OPEN;
    if (mSocket->connect(address, static_cast<unsigned short>(port), timeout) != 0)
        return ZV_ERR_MARLO_OPEN;
    return 0;
}

int MarloCtrlDev::close()
{
    // Can be called twice in a row, since deleting null does nothing. The null pointer is what
    // makes later commands fail at once.
    delete mSocket;
    mSocket = nullptr;
    return 0;
}

int MarloCtrlDev::send(const void* data, int length, double timeout)
{
    if (!mSocket || length < 0)
        return ZV_ERR_MARLO_SEND;
    // Anything short of the full length counts as a failure, but unlike exchange this leaves the
    // connection open.
    if (mSocket->send(data, length, timeout) != length)
        return ZV_ERR_MARLO_SEND;
    return length;
}

int MarloCtrlDev::receive(void* buffer, int length, double timeout)
{
    if (!mSocket || length < 0)
        return ZV_ERR_MARLO_RECV;
    if (mSocket->recv(buffer, length, timeout) != length)
        return ZV_ERR_MARLO_RECV;
    return length;
}

int MarloCtrlDev::sendReceive(const void* request, int requestLength, void* reply, int replyLength, bool wait,
                              double timeout)
{
    const int sent = send(request, requestLength, timeout);
    if (sent < 0)
        return sent;
    // Clears the echo byte, so that after a failed receive the caller does not find the echo of an
    // earlier reply in its buffer.
    if (reply && replyLength > 0)
        static_cast<uint8_t*>(reply)[0] = 0;
    if (!wait)
        return sent;
    return receive(reply, replyLength, timeout);
}

// --- SPI ---

int MarloCtrlDev::spiReadWrite(int channel, const uint8_t* tx, uint8_t* rx, int bitsPerWord, int wordCount,
                               bool final, bool wait, double timeout)
{
    // Words take 4 bytes in the message whatever bitsPerWord says, and the bytes pass through
    // unchanged in both directions. A null tx sends no words and a null rx asks for none. A
    // 256-byte flash page is 64 words, which makes a request of 12 + 256 = 268 bytes and a reply
    // of 4.
    if (!mSocket || wordCount < 0 || wordCount > SPI_MAX_WORDS)
        return ZV_ERR_MARLO_SEND;
    const uint32_t txWords = tx ? static_cast<uint32_t>(wordCount) : 0;
    const uint32_t rxWords = rx ? static_cast<uint32_t>(wordCount) : 0;
    std::vector<uint8_t> request(12 + 4 * size_t(txWords));
    spiHeader(request.data(), channel, bitsPerWord, final ? 1 : 0, txWords, rxWords);
    if (txWords)
        std::memcpy(request.data() + 12, tx, 4 * size_t(txWords));
    const int requestLength = static_cast<int>(request.size());
    if (mSocket->send(request.data(), requestLength, timeout) != requestLength)
        return ZV_ERR_MARLO_SEND;
    // The reply still arrives later; the caller has to take it from the connection with receive
    // before the next command, or that one would read it as its own.
    if (!wait)
        return 0;

    std::vector<uint8_t> reply(4 + 4 * size_t(rxWords));
    reply[0] = 0;
    const int replyLength = static_cast<int>(reply.size());
    if (mSocket->recv(reply.data(), replyLength, timeout) != replyLength)
        return ZV_ERR_MARLO_RECV;
    // After a wrong echo or a non-zero status the connection is closed, so that bytes left over
    // cannot be taken for the next reply. A failed send or receive above leaves it open.
    if (reply[0] != CMD_SPI || reply[1] != 0) {
        close();
        return ZV_ERR_MARLO_REPLY;
    }
    if (rxWords)
        std::memcpy(rx, reply.data() + 4, 4 * size_t(rxWords));
    return 0;
}

// Takes the words as numbers and turns them to and from network byte order, where spiReadWrite
// copies raw bytes. It also differs in its results: the request length when it does not wait, -1
// for a missing or wrong reply, and no close on failure.
int MarloCtrlDev::spiReadWriteOrig(int channel, int bitsPerWord, const uint32_t* tx, uint32_t* rx, int wordCount,
                                   int final, bool wait, double timeout)
{
    if (!mSocket || wordCount < 0 || wordCount > SPI_MAX_WORDS || (tx && wordCount > SPI_ORIG_MAX_WORDS))
        return ZV_ERR_MARLO_SEND;
    const uint32_t txWords = tx ? static_cast<uint32_t>(wordCount) : 0;
    const uint32_t rxWords = rx ? static_cast<uint32_t>(wordCount) : 0;
    std::vector<uint8_t> request(12 + 4 * size_t(txWords));
    spiHeader(request.data(), channel, bitsPerWord, final, txWords, rxWords);
    for (uint32_t i = 0; i < txWords; ++i)
        put32(request.data() + 12 + 4 * i, tx[i]);
    const int requestLength = static_cast<int>(request.size());
    if (mSocket->send(request.data(), requestLength, timeout) != requestLength)
        return ZV_ERR_MARLO_SEND;
    if (!wait)
        return requestLength;

    std::vector<uint8_t> reply(4 + 4 * size_t(rxWords));
    reply[0] = 0;
    const int replyLength = static_cast<int>(reply.size());
    // A short or late reply would leave the caller's words half filled with stale data.
    if (mSocket->recv(reply.data(), replyLength, timeout) != replyLength)
        return -1;
    if (reply[0] != CMD_SPI || reply[1] != 0)
        return -1;
    for (uint32_t i = 0; i < rxWords; ++i)
        rx[i] = get32(reply.data() + 4 + 4 * i);
    return 0;
}

// --- Command exchanges ---

int MarloCtrlDev::exchange(const uint8_t* request, int requestLength, uint8_t* reply, int replyLength,
                           double timeout)
{
    // One fixed-size request and reply, the base of the GPIO, GUID, register and reboot commands.
    // reply must have room for at least 2 bytes, the echo and the status. A failure on the way
    // closes the connection, because a late reply would otherwise be read as the answer to the
    // next command.
    if (!mSocket)
        return ZV_ERR_MARLO_RECV;
    if (mSocket->send(request, requestLength, timeout) != requestLength) {
        close();
        return ZV_ERR_MARLO_RECV;
    }
    reply[0] = 0;
    if (mSocket->recv(reply, replyLength, timeout) != replyLength) {
        close();
        return ZV_ERR_MARLO_RECV;
    }
    if (reply[0] != request[0] || reply[1] != 0) {
        close();
        return ZV_ERR_MARLO_REPLY;
    }
    return 0;
}

int MarloCtrlDev::spiSetGetGPIO(uint32_t word1, uint32_t word2, uint32_t word3, uint32_t* readBack, double timeout)
{
    uint8_t request[16] = {CMD_SPI_GPIO};
    put32(request + 4, word1);
    put32(request + 8, word2);
    put32(request + 12, word3);
    uint8_t reply[8];
    int rc = exchange(request, sizeof(request), reply, sizeof(reply), timeout);
    if (rc != 0)
        return rc;
    // The read-back word follows the 4-byte reply header; after an error the caller's variable
    // keeps its old value.
    if (readBack)
        *readBack = get32(reply + 4);
    return 0;
}

int MarloCtrlDev::getGPIO(uint32_t* word1, uint32_t* word2, uint32_t* word3, uint32_t* word4, double timeout)
{
    // The zero bytes after the command make this a pure read; setGPIO puts a 1 in byte 2.
    uint8_t request[16] = {CMD_GPIO};
    uint8_t reply[20];
    int rc = exchange(request, sizeof(request), reply, sizeof(reply), timeout);
    if (rc != 0)
        return rc;
    uint32_t* outs[4] = {word1, word2, word3, word4};
    // Null pointers mark words the caller does not want, as getGPIOValue does for the first three.
    for (int i = 0; i < 4; ++i)
        if (outs[i])
            *outs[i] = get32(reply + 4 + 4 * i);
    return 0;
}

int MarloCtrlDev::getGPIOValue(double timeout)
{
    uint32_t word4 = 0;
    int rc = getGPIO(nullptr, nullptr, nullptr, &word4, timeout);
    if (rc != 0)
        return rc;
    return static_cast<int>(word4);
}

int MarloCtrlDev::setGPIO(uint32_t word1, uint32_t word2, uint32_t word3, int flag, double timeout)
{
    // Byte 1 carries the flag as 0 or 1. The reply has the same 20 bytes as for getGPIO and must
    // be read in full to keep the connection in step, though its words are not used.
    uint8_t request[16] = {CMD_GPIO, static_cast<uint8_t>(flag != 0 ? 1 : 0), 1, 0};
    put32(request + 4, word1);
    put32(request + 8, word2);
    put32(request + 12, word3);
    uint8_t reply[20];
    return exchange(request, sizeof(request), reply, sizeof(reply), timeout);
}

int MarloCtrlDev::getGUID(uint8_t guid[16], double timeout)
{
    const uint8_t request[4] = {CMD_GET_GUID, 0, 0, 0};
    uint8_t reply[20];
    int rc = exchange(request, sizeof(request), reply, sizeof(reply), timeout);
    if (rc != 0)
        return rc;
    std::memcpy(guid, reply + 4, 16);
    return 0;
}

int MarloCtrlDev::setGUID(const uint8_t guid[16], double timeout)
{
    uint8_t request[20] = {CMD_SET_GUID, 0, 0, 0};
    std::memcpy(request + 4, guid, 16);
    uint8_t reply[4];
    return exchange(request, sizeof(request), reply, sizeof(reply), timeout);
}

int MarloCtrlDev::writeRegister(unsigned reg, uint16_t value, double timeout)
{
    // Register numbers have 7 bits; a larger one is refused before anything is sent. Writing
    // 0x1234 to register 5 sends F6 05 12 34.
    if (reg > 127)
        return -1;
    uint8_t request[4] = {CMD_WRITE_REG, static_cast<uint8_t>(reg)};
    put16(request + 2, value);
    uint8_t reply[4];
    return exchange(request, sizeof(request), reply, sizeof(reply), timeout);
}

int MarloCtrlDev::readRegister(unsigned reg, uint16_t* value, double timeout)
{
    if (reg > 127)
        return ZV_ERR_MARLO_ARG;
    const uint8_t request[4] = {CMD_READ_REG, static_cast<uint8_t>(reg), 0, 0};
    uint8_t reply[4];
    int rc = exchange(request, sizeof(request), reply, sizeof(reply), timeout);
    if (rc != 0)
        return rc;
    if (value)
        *value = get16(reply + 2);
    return 0;
}

int MarloCtrlDev::reboot(double timeout)
{
    // Success means that the board acknowledged the command, not that it is running again.
    const uint8_t request[4] = {CMD_REBOOT, 0, 0, 0};
    uint8_t reply[4];
    return exchange(request, sizeof(request), reply, sizeof(reply), timeout);
}

int MarloCtrlDev::setInterrupt(double timeout)
{
    const uint8_t request[4] = {CMD_INTERRUPT, 0, 0, 0};
    uint8_t reply[4];
    return exchange(request, sizeof(request), reply, sizeof(reply), timeout);
}

// --- SPI flash ---

int MarloCtrlDev::enterFlashGpio()
{
    // When this fails, exchange has closed the connection or there was none, so callers return
    // without restoring the lines.
    return spiSetGetGPIO(GPIO_FLASH[0], GPIO_FLASH[1], GPIO_FLASH[2], nullptr, GPIO_TIMEOUT_S);
}

void MarloCtrlDev::restoreFlashGpio()
{
    // Best effort on every way out: after a failure the connection may already be gone.
    spiSetGetGPIO(GPIO_IDLE[0], GPIO_IDLE[1], GPIO_IDLE[2], nullptr, GPIO_TIMEOUT_S);
}

int MarloCtrlDev::flashCommand(const uint8_t* bytes, int bitsPerWord, bool final, double timeout)
{
    uint8_t word[4] = {0, 0, 0, 0};
    // 8 bits take one byte and 32 bits take four; unused bytes of the word stay zero. With final
    // false the next transfer continues the same flash command, as the data after an address does.
    std::memcpy(word, bytes, static_cast<size_t>(std::min(bitsPerWord / 8, 4)));
    return spiReadWrite(SPI_FLASH_CHANNEL, word, nullptr, bitsPerWord, 1, final, true, timeout);
}

int MarloCtrlDev::waitFlashReady(double timeout)
{
    const auto start = Clock::now();
    // At least one status read, so that a zero time-out still sees a flash that is done.
    for (;;) {
        // 16 bits: 8 for the command and 8 in which the flash answers.
        const uint8_t tx[4] = {FLASH_READ_STATUS, 0, 0, 0};
        uint8_t rx[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        int rc = spiReadWrite(SPI_FLASH_CHANNEL, tx, rx, 16, 1, true, true, FLASH_CMD_TIMEOUT_S);
        if (rc != 0)
            return rc;
        // The 8 status bits are the last ones clocked in, so they land in the word's byte 3.
        if ((rx[3] & 0x01) == 0)
            return 0;
        // Reached while bit 0, the flash's busy bit, is set: a status of 0x03 polls on, 0x02 is
        // done.
        if (secondsSince(start) >= timeout)
            return ZV_ERR_MARLO_TIMEOUT;
    }
}

int MarloCtrlDev::eraseFlashSector(uint32_t address, double timeout)
{
    int rc = enterFlashGpio();
    if (rc != 0)
        return rc;
    // The flash accepts an erase only after a write enable. The steps are chained through rc, so
    // after an error the rest is skipped, while the GPIO lines are put back in either case.
    const uint8_t enable[1] = {FLASH_WRITE_ENABLE};
    rc = flashCommand(enable, 8, true, FLASH_CMD_TIMEOUT_S);
    if (rc == 0) {
        uint8_t erase[4];
        commandWithAddress(erase, FLASH_SECTOR_ERASE, address);
        rc = flashCommand(erase, 32, true, FLASH_CMD_TIMEOUT_S);
    }
    if (rc == 0)
        rc = waitFlashReady(timeout);
    if (rc == 0) {
        const uint8_t disable[1] = {FLASH_WRITE_DISABLE};
        rc = flashCommand(disable, 8, true, FLASH_CMD_TIMEOUT_S);
    }
    restoreFlashGpio();
    return rc;
}

int MarloCtrlDev::readFlash(uint32_t address, uint8_t* buffer, uint32_t length, double timeout,
                            const ProgressFunc& progress, const AbortFunc& abort, double progressStart,
                            double progressEnd)
{
    if (length > 0 && !buffer)
        return ZV_ERR_MARLO_ARG;
    int rc = enterFlashGpio();
    if (rc != 0)
        return rc;
    uint32_t remaining = length;
    uint8_t* out = buffer;
    while (remaining > 0) {
        // Asked between pieces, so buffer already holds the pieces read so far when -1 comes back.
        if (abort && abort()) {
            restoreFlashGpio();
            return -1;
        }
        if (progress)
            progress(progressAt(progressStart, progressEnd, remaining, length));
        // A piece ends at a 256-byte boundary: 100 bytes from 0x1F0 are read as 16 and then 84.
        const uint32_t chunk = std::min(FLASH_PAGE - (address & 0xFF), remaining);

        // A one-byte transfer with final set ends whatever transfer was left open, so that the
        // read command starts fresh.
        const uint8_t deselect[1] = {0x00};
        rc = flashCommand(deselect, 8, true, timeout);
        if (rc != 0)
            break;
        uint8_t read[4];
        commandWithAddress(read, FLASH_FAST_READ, address);
        rc = flashCommand(read, 32, false, timeout);
        if (rc != 0)
            break;
        // Fast read needs one dummy byte between the address and the data.
        const uint8_t dummy[1] = {0x00};
        rc = flashCommand(dummy, 8, false, timeout);
        if (rc != 0)
            break;

        // Whole 32-bit words, the last one running past the chunk when it is not a multiple
        // of 4 (the flash reads on, the extra bytes are dropped); a chunk under 4 bytes is
        // one short word whose bits land in its last bytes. The caller's buffer only ever
        // gets the chunk itself.
        uint8_t scratch[FLASH_PAGE];
        // For 84 bytes this is 21 words and for 5 bytes it is 2 words, of which 3 bytes are
        // dropped. The largest piece, 256 bytes, fills scratch exactly.
        if (chunk >= 4) {
            rc = spiReadWrite(SPI_FLASH_CHANNEL, nullptr, scratch, 32, static_cast<int>((chunk + 3) / 4), true, true,
                              timeout);
            if (rc != 0)
                break;
            std::memcpy(out, scratch, chunk);
        } else {
            rc = spiReadWrite(SPI_FLASH_CHANNEL, nullptr, scratch, static_cast<int>(chunk * 8), 1, true, true,
                              timeout);
            if (rc != 0)
                break;
            // With 3 bytes left, scratch[1] to scratch[3] hold them.
            std::memcpy(out, scratch + 4 - chunk, chunk);
        }
        address += chunk;
        out += chunk;
        remaining -= chunk;
    }
    restoreFlashGpio();
    return rc;
}

// Programming can only turn ones into zeros, so the area has to be erased beforehand with
// eraseFlashSector; nothing here does it.
int MarloCtrlDev::writeFlash(uint32_t address, const uint8_t* data, uint32_t length, double timeout,
                             const ProgressFunc& progress, const AbortFunc& abort, double progressStart,
                             double progressEnd)
{
    if (length > 0 && !data)
        return ZV_ERR_MARLO_ARG;
    int rc = enterFlashGpio();
    if (rc != 0)
        return rc;
    // Keeps the error that ended the loop, as rc is reused for the closing write disable.
    int pageRc = 0;
    uint32_t remaining = length;
    const uint8_t* in = data;
    while (remaining > 0) {
        if (abort && abort()) {
            restoreFlashGpio();
            return -1;
        }
        if (progress)
            progress(progressAt(progressStart, progressEnd, remaining, length));
        // A page program wraps around inside its 256-byte page, so a piece never crosses one.
        const uint32_t chunk = std::min(FLASH_PAGE - (address & 0xFF), remaining);

        // The flash drops its write-enable latch after a page program, so the command is repeated
        // for each page.
        const uint8_t enable[1] = {FLASH_WRITE_ENABLE};
        rc = flashCommand(enable, 8, true, FLASH_CMD_TIMEOUT_S);
        if (rc != 0) {
            restoreFlashGpio();
            return rc;
        }
        uint8_t program[4];
        commandWithAddress(program, FLASH_PAGE_PROGRAM, address);
        pageRc = flashCommand(program, 32, false, timeout);
        if (pageRc != 0)
            break;
        // Words are 4 bytes; 0xFF programs nothing, so the padding leaves the flash as it is.
        uint8_t page[FLASH_PAGE];
        std::memset(page, 0xFF, sizeof(page));
        std::memcpy(page, in, chunk);
        pageRc = spiReadWrite(SPI_FLASH_CHANNEL, page, nullptr, 32, static_cast<int>((chunk + 3) / 4), true, true,
                              timeout);
        if (pageRc != 0)
            break;
        rc = waitFlashReady(timeout);
        // A time-out takes the common way out with the write disable; a failed status read returns
        // at once.
        if (rc == ZV_ERR_MARLO_TIMEOUT) {
            pageRc = rc;
            break;
        }
        if (rc != 0) {
            restoreFlashGpio();
            return rc;
        }
        address += chunk;
        in += chunk;
        remaining -= chunk;
    }
    const uint8_t disable[1] = {FLASH_WRITE_DISABLE};
    rc = flashCommand(disable, 8, true, FLASH_CMD_TIMEOUT_S);
    restoreFlashGpio();
    // The error that stopped the loop wins over the result of the write disable.
    return pageRc != 0 ? pageRc : rc;
}

// --- FPGA ---

int MarloCtrlDev::loadFromFile(const std::string& path)
{
    if (path.empty())
        return ZV_ERR_MARLO_ARG;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return ZV_ERR_MARLO_NO_FILE;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return ZV_ERR_MARLO_BAD_FILE;
    // A directory opens for reading here but has no size to check the fields against.
    if (::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        return ZV_ERR_MARLO_BAD_FILE;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    std::fclose(file);

    // From here on the previous bitstream is gone, even if reopening or parsing fails; the
    // failures above leave it in place.
    mBitstream.clear();
    mBitstream.shrink_to_fit();
    file = std::fopen(path.c_str(), "rb");
    if (!file)
        return ZV_ERR_MARLO_REOPEN;
    marlo::FileReader reader(file);
    // Parsed into a local vector, so mBitstream receives complete data or stays empty.
    std::vector<uint8_t> bitstream;
    const int rc = marlo::parseBitstream(reader, fileSize, bitstream);
    std::fclose(file);
    if (rc == 0)
        mBitstream.swap(bitstream);
    return rc;
}

int MarloCtrlDev::configureFromFile(const std::string& path, double timeout)
{
    int rc = loadFromFile(path);
    if (rc < 0)
        return rc;

    // Program-line sequence that puts the FPGA into configuration mode.
    const uint32_t sequence[3][3] = {{0xF, 0x16, 0x16}, {0xF, 0x16, 0x1E}, {0xF, 0x16, 0x1F}};
    for (const auto& words : sequence) {
        rc = spiSetGetGPIO(words[0], words[1], words[2], nullptr, GPIO_TIMEOUT_S);
        if (rc != 0)
            return rc;
    }

    // The board sets bit 1 of the read-back once the FPGA takes data. A ready bit seen on
    // the last poll counts even when that poll ended just past the deadline.
    const auto start = Clock::now();
    bool ready = false;
    for (;;) {
        uint32_t readBack = 0;
        // Repeats the last step of the sequence, so the lines keep their state while the read-back
        // is polled. An answer that takes longer than 0.1 s ends the whole call, since exchange
        // then fails.
        rc = spiSetGetGPIO(0xF, 0x16, 0x1F, &readBack, FPGA_READY_POLL_S);
        if (rc != 0)
            return rc;
        if (readBack & 0x2) {
            ready = true;
            break;
        }
        if (secondsSince(start) >= timeout)
            break;
    }
    if (!ready)
        return ZV_ERR_MARLO_TIMEOUT;

    const uint8_t* data = mBitstream.data();
    size_t remaining = mBitstream.size();
    // Strictly greater, so the last block is not left empty when the size is a multiple of 60,000:
    // 120,000 bytes go as one block here and one below. The blocks sent here leave the final flag
    // off, as the transfer must go on.
    while (remaining > FPGA_BLOCK) {
        rc = spiReadWrite(SPI_FPGA_CHANNEL, data, nullptr, 32, FPGA_BLOCK / 4, false, true, FPGA_BLOCK_TIMEOUT_S);
        if (rc != 0)
            return rc;
        data += FPGA_BLOCK;
        remaining -= FPGA_BLOCK;
    }
    // The last block goes as whole words; a bitstream whose length is not a multiple of 4
    // is padded with zeros rather than losing its last bytes.
    std::vector<uint8_t> last((remaining + 3) / 4 * 4, 0);
    // 10 remaining bytes become 12 here, sent as 3 words.
    if (remaining)
        std::memcpy(last.data(), data, remaining);
    rc = spiReadWrite(SPI_FPGA_CHANNEL, last.data(), nullptr, 32, static_cast<int>(last.size() / 4), true, true,
                      FPGA_BLOCK_TIMEOUT_S);
    if (rc != 0)
        return rc;

    uint32_t readBack = 0;
    // The first pass puts the lines into the idle state; its read-back is overwritten, and the
    // second one is judged.
    for (int i = 0; i < 2; ++i) {
        rc = spiSetGetGPIO(GPIO_IDLE[0], GPIO_IDLE[1], GPIO_IDLE[2], &readBack, GPIO_TIMEOUT_S);
        if (rc != 0)
            return rc;
    }
    // The board reports a configured FPGA with bits 1 and 2 of the second read-back.
    return (readBack & 0x6) == 0x6 ? 0 : ZV_ERR_MARLO_REPLY;
}
