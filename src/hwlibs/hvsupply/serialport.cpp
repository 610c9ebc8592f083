#include "serialport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

speed_t speedOf(uint32_t baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B9600;
    }
}

// Waits up to ms for the descriptor to become readable: 1 readable, 0 not, -1 failed.
int waitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, ms);
    if (rc < 0)
        return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

} // namespace

SerialPort::~SerialPort()
{
    if (opened)
        close();
}

int SerialPort::open(const std::string& path, bool applyDefaults)
{
    const int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        return -1;
    fd = descriptor;
    opened = true;
    if (applyDefaults)
        setSerialParameters(9600, 8, 0, 1);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

int SerialPort::setSerialParameters(uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits)
{
    termios t;
    memset(&t, 0, sizeof(t));
    if (tcgetattr(fd, &t) != 0)
        fprintf(stderr, "Cannot get attr: %ld, %s\n", long(fd), strerror(errno));
    if (cfsetispeed(&t, speedOf(baud)) != 0)
        fprintf(stderr, "Cannot set speed in: %ld, %s\n", long(fd), strerror(errno));
    if (cfsetospeed(&t, speedOf(baud)) != 0)
        fprintf(stderr, "Cannot set speed out: %ld, %s\n", long(fd), strerror(errno));
    t.c_cflag |= CREAD | CLOCAL;
    t.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP);
    t.c_oflag &= ~(OPOST | ONLCR);
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_cflag &= ~(CSTOPB | PARENB | PARODD);
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    if (parity == 1)
        t.c_cflag |= PARENB | PARODD;
    else if (parity == 2)
        t.c_cflag |= PARENB;
    if (dataBits != 5) {
        t.c_cflag &= ~CSIZE;
        t.c_cflag |= dataBits == 6 ? CS6 : dataBits == 7 ? CS7 : CS8;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        fprintf(stderr, "Cannot set options : %ld, %s\n", long(fd), strerror(errno));
    return 0;
}

int SerialPort::send(const uint8_t* data, size_t length)
{
    if (fd < 0)
        return -1;
    return int(::write(fd, data, length));
}

int SerialPort::receive(uint8_t* buffer, size_t size, size_t count, double timeout)
{
    const size_t n = size < count ? size : count;
    if (n == 0 || !buffer)
        return 0;
    if (fd < 0)
        return -2;
    const double deadline = nowSeconds() + timeout;
    size_t total = 0;
    while (total < n) {
        int waitMs;
        if (total == 0) {
            const double left = deadline - nowSeconds();
            if (left <= 0)
                return -1;
            waitMs = int(left * 1000) + 1;
        } else {
            waitMs = kSilenceMs;
        }
        const int ready = waitReadable(fd, waitMs);
        if (ready < 0)
            return -2;
        if (ready == 0) {
            if (total > 0)
                break;
            continue;
        }
        const ssize_t got = ::read(fd, buffer + total, n - total);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -2;
        }
        if (got == 0) {
            // End of file: the other side of the line has gone.
            if (total > 0)
                break;
            return -2;
        }
        total += size_t(got);
    }
    if (total < size)
        buffer[total] = 0;
    return int(total);
}

std::string SerialPort::receiveLine(double timeout)
{
    const double deadline = nowSeconds() + timeout;
    while (true) {
        const size_t at = lineBuffer.find('\n');
        if (at != std::string::npos) {
            std::string line = lineBuffer.substr(0, at);
            lineBuffer.erase(0, at + 1);
            return line;
        }
        const double left = deadline - nowSeconds();
        if (left <= 0 || fd < 0)
            return std::string();
        if (waitReadable(fd, int(left * 1000) + 1) <= 0)
            continue;
        char chunk[100];
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got > 0)
            lineBuffer.append(chunk, size_t(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return std::string();
    }
}

int SerialPort::flushInput()
{
    if (fd < 0)
        return -1;
    lineBuffer.clear();
    return tcflush(fd, TCIFLUSH) == 0 ? 0 : -1;
}

int SerialPort::close()
{
    if (fd < 0)
        return 0;
    const int rc = ::close(fd);
    fd = -1;
    opened = false;
    return rc;
}
