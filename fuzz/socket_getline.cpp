// Feeds arbitrary bytes from a peer that then hangs up through the socket line reader and
// checks that the lines it hands out put the bytes (but NULs) back together.
#include "sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Everything must fit in the pair's buffers, as the peer writes before we read.
    if (size > 32768)
        size = 32768;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::abort();
    CommunicatingSocket ours(sv[0]);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(sv[1], data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    close(sv[1]);

    // NUL bytes are dropped; the lines are exactly the pieces of the rest between line feeds,
    // and once the peer is gone every further call gives an empty line.
    std::string sent(reinterpret_cast<const char*>(data), size);
    sent.erase(std::remove(sent.begin(), sent.end(), '\0'), sent.end());
    std::vector<std::string> expected;
    size_t from = 0;
    for (size_t lf; (lf = sent.find('\n', from)) != std::string::npos; from = lf + 1)
        expected.push_back(sent.substr(from, lf - from));
    expected.push_back(sent.substr(from));
    expected.push_back(std::string());

    // Each call uses up a line feed or a piece of at most 510 bytes, so this many calls
    // reach the end whatever the bytes are.
    const size_t calls = expected.size() + size / 510 + 2;
    size_t total = 0;
    for (size_t i = 0; i < calls; ++i) {
        std::string line = "junk";
        if (ours.getLine(line, 1.0) != 0)
            std::abort();
        if (line.find('\n') != std::string::npos)
            std::abort();
        total += line.size();
        if (total > size)
            std::abort();
        if (i < expected.size() && line != expected[i])
            std::abort();
        if (i >= expected.size() && !line.empty())
            std::abort();
    }
    return 0;
}
