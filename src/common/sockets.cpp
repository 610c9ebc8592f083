#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

namespace {

using Clock = std::chrono::steady_clock;

// Fills addr with the first IPv4 address of host and the port. A name that does not
// resolve leaves address and port 0 and returns false.
bool resolve(const std::string& host, unsigned short port, sockaddr_in& addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    addr.sin_port = htons(port);
    freeaddrinfo(found);
    return true;
}

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &a, text, sizeof(text)))
        return std::string();
    return text;
}

// Seconds as a time-out for ppoll; nonsense (negative, NaN) waits not at all, and very
// large values are capped so that the conversion cannot overflow.
timespec toTimespec(double seconds)
{
    if (!(seconds > 0))
        seconds = 0;
    if (seconds > 1e9)
        seconds = 1e9;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L)
        ts.tv_nsec = 999999999L;
    return ts;
}

// One readiness wait on fd. Returns 1 ready (errors and hang-ups count as ready, so the
// following send or receive reports them), 0 when the time ran out, -1 when the wait
// failed. A signal does not end the wait early: it goes on for the time that is left.
// poll rather than select, because select cannot take descriptors above FD_SETSIZE.
int waitFor(int fd, short events, double seconds)
{
    if (fd < 0)
        return -1;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e9) : 0.0);
    pollfd p{};
    p.fd = fd;
    p.events = events;
    for (;;) {
        timespec ts = toTimespec(std::chrono::duration<double>(deadline - Clock::now()).count());
        p.revents = 0;
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        if (p.revents & POLLNVAL)
            return -1;
        return 1;
    }
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What is left of the time-out, for the next wait, so that a call ends at its time-out
// and not one whole time-out after it.
double secondsLeft(Clock::time_point start, double timeout)
{
    double left = timeout - secondsSince(start);
    return left > 0 ? left : 0;
}

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Socket

Socket::Socket(int type, int protocol) : mDescriptor(::socket(AF_INET, type, protocol)) {}

Socket::Socket(int descriptor) : mDescriptor(descriptor) {}

Socket::~Socket()
{
    if (mDescriptor >= 0)
        ::close(mDescriptor);
    mDescriptor = -1;
}

std::string Socket::getLocalAddress()
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(mDescriptor, reinterpret_cast<sockaddr*>(&addr), &len) < 0 || addr.sin_family != AF_INET)
        return std::string();
    return dotted(addr.sin_addr);
}

unsigned short Socket::getLocalPort()
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(mDescriptor, reinterpret_cast<sockaddr*>(&addr), &len) < 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

int Socket::setLocalPort(unsigned short port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(mDescriptor, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0)
        return -1;
    return 0;
}

int Socket::setLocalAddressAndPort(const std::string& address, unsigned short port)
{
    sockaddr_in addr;
    if (!resolve(address, port, addr))
        return -1;
    if (::bind(mDescriptor, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0)
        return -1;
    return 0;
}

int Socket::cleanUp()
{
    return 0;
}

// ---------------------------------------------------------------------------------------
// CommunicatingSocket

CommunicatingSocket::CommunicatingSocket(int type, int protocol) : Socket(type, protocol) {}

CommunicatingSocket::CommunicatingSocket(int descriptor) : Socket(descriptor) {}

int CommunicatingSocket::setNonBlocking()
{
    int flags = fcntl(mDescriptor, F_GETFL, 0);
    if (flags < 0)
        return -1;
    if (fcntl(mDescriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

int CommunicatingSocket::connect(const std::string& host, unsigned short port, double timeout)
{
    sockaddr_in addr;
    if (!resolve(host, port, addr))
        return -12;
    if (setNonBlocking() != 0)
        return -12;
    if (::connect(mDescriptor, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -12;
    int w = waitFor(mDescriptor, POLLOUT, timeout);
    if (w < 0)
        return -12;
    if (w == 0)
        return -10;
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(mDescriptor, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0)
        return -12;
    return 0;
}

int CommunicatingSocket::send(const void* data, int length, double timeout)
{
    if (length > 0 && !data)
        return -11;
    const auto start = Clock::now();
    const char* bytes = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        int w = waitFor(mDescriptor, POLLOUT, secondsLeft(start, timeout));
        if (w < 0)
            return -13;
        if (w > 0) {
            size_t piece = static_cast<size_t>(length - sent);
            if (piece > 65536)
                piece = 65536;
            // Never blocking here: a blocking descriptor whose peer reads nothing would
            // otherwise hold this call for as long as the peer likes.
            ssize_t n = ::send(mDescriptor, bytes + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (!wouldBlock(errno))
                    return -11;
            } else if (n == 0) {
                return 0;
            } else {
                sent += static_cast<int>(n);
            }
        }
        // Everything out counts as success, however late the last piece went.
        if (sent < length && secondsSince(start) > timeout)
            return -10;
    }
    if (trafficCallback)
        trafficCallback(data, length, 0);
    return length < 0 ? 0 : length;
}

int CommunicatingSocket::sendLine(std::string text, double timeout)
{
    text += "\n";
    return send(text.data(), static_cast<int>(text.size()), timeout);
}

int CommunicatingSocket::recv(void* buffer, int length, double timeout, int* received)
{
    if (received)
        *received = 0;
    if (length > 0 && !buffer)
        return -11;
    const auto start = Clock::now();
    char* bytes = static_cast<char*>(buffer);
    int got = 0;
    while (got < length) {
        int w = waitFor(mDescriptor, POLLIN, secondsLeft(start, timeout));
        if (w < 0)
            return -13;
        if (w > 0) {
            ssize_t n = ::recv(mDescriptor, bytes + got, static_cast<size_t>(length - got), MSG_DONTWAIT);
            if (n < 0) {
                if (!wouldBlock(errno))
                    return -11;
            } else if (n == 0) {
                return 0;
            } else {
                got += static_cast<int>(n);
                if (received)
                    *received = got;
            }
        }
        if (got < length && secondsSince(start) > timeout)
            return -10;
    }
    if (trafficCallback)
        trafficCallback(buffer, length, 1);
    return length < 0 ? 0 : length;
}

int CommunicatingSocket::getLine(std::string& line, double timeout)
{
    size_t lf = mPending.find('\n');
    if (lf != std::string::npos) {
        line.assign(mPending, 0, lf);
        mPending.erase(0, lf + 1);
        return 0;
    }
    line.swap(mPending);
    mPending.clear();

    const auto start = Clock::now();
    char piece[512];
    for (;;) {
        int w = waitFor(mDescriptor, POLLIN, secondsLeft(start, timeout));
        if (w < 0)
            return -13;
        if (w > 0) {
            std::memset(piece, 0, sizeof(piece));
            ssize_t n = ::recv(mDescriptor, piece, 510, MSG_DONTWAIT);
            if (n < 0) {
                if (!wouldBlock(errno))
                    return -11;
            } else if (n == 0) {
                return 0;
            } else {
                // Peers speak text: a NUL byte is dropped, and what follows it in the
                // piece (further lines among it) is read on as if it had not been there.
                size_t len = keepNulBytes ? static_cast<size_t>(n)
                                          : static_cast<size_t>(std::remove(piece, piece + n, '\0') - piece);
                const char* end = static_cast<const char*>(std::memchr(piece, '\n', len));
                if (end) {
                    size_t before = static_cast<size_t>(end - piece);
                    line.append(piece, before);
                    mPending.assign(end + 1, len - before - 1);
                } else {
                    line.append(piece, len);
                }
                // A peer that never ends its line must not make us hold unbounded memory.
                if (line.size() > MAX_LINE_LENGTH) {
                    line.resize(MAX_LINE_LENGTH);
                    return -11;
                }
                if (end)
                    return 0;
            }
        }
        if (secondsSince(start) > timeout)
            return -10;
    }
}

int CommunicatingSocket::recvReady(double timeout)
{
    int w = waitFor(mDescriptor, POLLIN, timeout);
    if (w < 0)
        return -12;
    if (w == 0)
        return -10;
    return 0;
}

std::string CommunicatingSocket::getForeignAddress()
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(mDescriptor, reinterpret_cast<sockaddr*>(&addr), &len) < 0 || addr.sin_family != AF_INET)
        return std::string();
    return dotted(addr.sin_addr);
}

unsigned short CommunicatingSocket::getForeignPort()
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(mDescriptor, reinterpret_cast<sockaddr*>(&addr), &len) < 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------
// TCPSocket, TCPServerSocket

TCPSocket::TCPSocket() : CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP) {}

TCPSocket::TCPSocket(int descriptor) : CommunicatingSocket(descriptor) {}

TCPServerSocket::TCPServerSocket() : Socket(SOCK_STREAM, IPPROTO_TCP) {}

int TCPServerSocket::startServer(unsigned short port, int backlog)
{
    int bound = setLocalPort(port);
    return setListen(backlog) + bound;
}

int TCPServerSocket::setReuseAddress()
{
    int on = 1;
    return setsockopt(mDescriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ? -1 : 0;
}

int TCPServerSocket::setListen(int backlog)
{
    return ::listen(mDescriptor, backlog) < 0 ? -1 : 0;
}

TCPSocket* TCPServerSocket::accept()
{
    int fd;
    do {
        fd = ::accept(mDescriptor, nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    TCPSocket* client = new (std::nothrow) TCPSocket(fd);
    if (!client)
        ::close(fd);
    return client;
}

// ---------------------------------------------------------------------------------------
// UDPSocket

UDPSocket::UDPSocket() : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP)
{
    setBroadcast();
    setNonBlocking();
}

UDPSocket::UDPSocket(unsigned short port) : UDPSocket()
{
    setLocalPort(port);
}

UDPSocket::UDPSocket(const std::string& address, unsigned short port) : UDPSocket()
{
    setLocalAddressAndPort(address, port);
}

int UDPSocket::setBroadcast()
{
    int on = 1;
    return setsockopt(mDescriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0 ? -1 : 0;
}

int UDPSocket::disconnect()
{
    sockaddr_in addr{};
    addr.sin_family = AF_UNSPEC;
    if (::connect(mDescriptor, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 && errno != EAFNOSUPPORT)
        return -1;
    return 0;
}

int UDPSocket::sendTo(const void* buffer, int length, const std::string& address, unsigned short port)
{
    if (length < 0 || (length > 0 && !buffer))
        return -1;
    sockaddr_in addr;
    if (!resolve(address, port, addr))
        return -1;
    ssize_t n = ::sendto(mDescriptor, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    return n == length ? 0 : -1;
}

int UDPSocket::recvFrom(void* buffer, int size, std::string& address, unsigned short& port, double timeout)
{
    int ready = recvReady(timeout);
    if (ready != 0)
        return ready;
    if (size < 0 || (size > 0 && !buffer))
        return -1;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(mDescriptor, buffer, static_cast<size_t>(size), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return -1;
    address = dotted(from.sin_addr);
    port = ntohs(from.sin_port);
    return static_cast<int>(n);
}

int UDPSocket::setMulticastTTL(unsigned char ttl)
{
    return setsockopt(mDescriptor, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) < 0 ? -1 : 0;
}

namespace {

int membership(int fd, int option, const std::string& group, const char* interface)
{
    ip_mreq req{};
    if (inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr) != 1)
        return -1;
    if (interface) {
        if (inet_pton(AF_INET, interface, &req.imr_interface) != 1)
            return -1;
    } else {
        req.imr_interface.s_addr = htonl(INADDR_ANY);
    }
    return setsockopt(fd, IPPROTO_IP, option, &req, sizeof(req)) < 0 ? -1 : 0;
}

} // namespace

int UDPSocket::joinGroup(const std::string& group)
{
    return membership(mDescriptor, IP_ADD_MEMBERSHIP, group, nullptr);
}

int UDPSocket::joinGroup(const std::string& group, const std::string& interface)
{
    return membership(mDescriptor, IP_ADD_MEMBERSHIP, group, interface.c_str());
}

int UDPSocket::leaveGroup(const std::string& group)
{
    return membership(mDescriptor, IP_DROP_MEMBERSHIP, group, nullptr);
}

int UDPSocket::leaveGroup(const std::string& group, const std::string& interface)
{
    return membership(mDescriptor, IP_DROP_MEMBERSHIP, group, interface.c_str());
}

int UDPSocket::setResusePort()
{
    int on = 1;
    return setsockopt(mDescriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ? -1 : 0;
}
