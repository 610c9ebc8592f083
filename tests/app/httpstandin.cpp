/*
 * Runs a small HTTP server on a loopback port, on one background thread that serves connections
 * strictly one after another. Each request is read up to its announced length and recorded, then
 * either answered with the handler's string or handed to the streamer, which writes to the socket
 * itself. The stop flag ends the loop, and the destructor sets it before joining.
 */
#include "httpstandin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace httptest {

StandIn::StandIn(Handler handler) : mHandler(std::move(handler))
{
    listen();
}

StandIn::StandIn(Streamer streamer) : mStreamer(std::move(streamer))
{
    listen();
}

void StandIn::listen()
{
    mListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(mListen, 8);
    socklen_t len = sizeof addr;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    // Started last, since run uses the listening socket at once.
    mThread = std::thread([this] { run(); });
}

StandIn::~StandIn()
{
    mStop = true;
    // Joined before any descriptor is closed, because run uses mListen and appends to mOpen
    // without a lock.
    mThread.join();
    for (int fd : mOpen)
        ::close(fd);
    ::close(mListen);
}

std::vector<std::string> StandIn::requests()
{
    std::lock_guard<std::mutex> guard(mLock);
    return mRequests;
}

void StandIn::run()
{
    while (!mStop) {
        pollfd p{mListen, POLLIN, 0};
        // The short wait lets the loop notice mStop within about 50 ms when no client connects.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept(mListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string head;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until && !mStop) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            head.append(buf, size_t(n));
        }
        // The body that the Content-Length header announces, read within the same bound.
        const size_t end = head.find("\r\n\r\n");
        const size_t at = head.find("Content-Length: ");
        if (end != std::string::npos && at != std::string::npos && at < end) {
            // With the blank line at 60 and a length of 10, want is 60 + 4 + 10 = 74 bytes. The 16
            // skips "Content-Length: ", and stoul stops at the line end. Body bytes that came with
            // the head already count.
            const size_t want = end + 4 + std::stoul(head.substr(at + 16));
            while (head.size() < want && std::chrono::steady_clock::now() < until && !mStop) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0)
                    continue;
                char buf[65536];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, size_t(n));
            }
        }
        {
            // Recorded before the answer goes out, so a client that has its answer will find its
            // request in requests().
            std::lock_guard<std::mutex> guard(mLock);
            mRequests.push_back(head);
        }
        if (mStreamer) {
            mStreamer(fd, head, mStop);
            ::close(fd);
            continue;
        }
        bool keepOpen = false;
        const std::string answer = mHandler(head, keepOpen);
        size_t sent = 0;
        while (sent < answer.size()) {
            // send may take only part of the answer, so the loop continues from sent. MSG_NOSIGNAL
            // turns a client that hung up into an error return instead of a SIGPIPE that would end
            // the process.
            const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        if (keepOpen)
            mOpen.push_back(fd);
        else
            ::close(fd);
    }
}

} // namespace httptest
