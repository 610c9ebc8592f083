// A serial line through the POSIX terminal interface: raw (non-canonical) 8N1-style lines at
// a chosen rate, writes as they are, and reads that end a short silence after the first
// bytes arrived. One object is used by one thread at a time (its owner locks around it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SerialPort {
public:
    SerialPort() = default;
    // Closes the descriptor when the port was opened.
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the node for reading and writing, not as controlling terminal, non-blocking;
    // with applyDefaults 9600 baud, 8 data bits, no parity, 1 stop bit. 0, or -1.
    int open(const std::string& path, bool applyDefaults);
    // Raw line: receiver on, modem lines ignored, no translation or processing of input and
    // output, no echo, no signals, non-canonical reads; the size bits are cleared before
    // the data bits are set (6, 7, else 8; 5 keeps them), parity 1 odd, 2 even, stop bits 2
    // two. Attribute failures are printed to standard error. 0.
    int setSerialParameters(uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits);
    // Writes the bytes: the system's result (bytes written, or -1).
    int send(const uint8_t* data, size_t length);
    // Reads at most min(size, count) bytes: waits up to timeout seconds for the first ones,
    // then returns once the line has been silent for a few milliseconds or all have come.
    // The bytes received (a 0 byte is stored after them when there is room); -1 when
    // nothing came in time; -2 when reading failed.
    int receive(uint8_t* buffer, size_t size, size_t count, double timeout);
    // The next line without its line feed; "" when none is complete within the time-out
    // (the bytes stay for the next call).
    std::string receiveLine(double timeout);
    // Drops what has arrived and not been read yet. 0, or -1.
    int flushInput();
    // Closes the descriptor: the system's result (0 when it was not open).
    int close();
    bool isOpen() const { return opened; }

    // Silence that ends a receive once data came.
    static constexpr int kSilenceMs = 20;

private:
    int fd = -1;
    bool opened = false;
    std::string lineBuffer;
};
