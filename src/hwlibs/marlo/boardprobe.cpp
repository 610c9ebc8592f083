#include "boardprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace HwMarlo {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

Clock::time_point after(double seconds)
{
    return Clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
}

// A lookup that the resolver could not give up stays in its hands: its record and name
// must outlive this library's call, so they are left allocated on purpose.
struct Lookup {
    gaicb request{};
    addrinfo hints{};
    std::string name;
};

void resolveAll(const std::vector<ProbeTarget>& targets, std::vector<ProbeResult>& results, double seconds)
{
    std::vector<Lookup*> lookups(targets.size(), nullptr);
    std::vector<gaicb*> list;
    for (size_t i = 0; i < targets.size(); ++i) {
        in_addr numeric{};
        if (inet_pton(AF_INET, targets[i].host.c_str(), &numeric) == 1) {
            results[i].address = targets[i].host;
            continue;
        }
        auto* l = new Lookup;
        l->name = targets[i].host;
        l->hints.ai_family = AF_INET;
        l->hints.ai_socktype = SOCK_STREAM;
        l->request.ar_name = l->name.c_str();
        l->request.ar_request = &l->hints;
        lookups[i] = l;
        list.push_back(&l->request);
    }
    if (list.empty())
        return;
    if (getaddrinfo_a(GAI_NOWAIT, list.data(), int(list.size()), nullptr) != 0) {
        for (size_t i = 0; i < targets.size(); ++i)
            if (lookups[i]) {
                results[i].failure = "the host name cannot be looked up";
                delete lookups[i];
            }
        return;
    }
    const auto end = after(seconds);
    for (;;) {
        bool pending = false;
        for (gaicb* r : list)
            pending = pending || gai_error(r) == EAI_INPROGRESS;
        if (!pending || msLeft(end) == 0)
            break;
        const int ms = msLeft(end);
        timespec wait{ms / 1000, long(ms % 1000) * 1000000L};
        gai_suspend(list.data(), int(list.size()), &wait);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        Lookup* l = lookups[i];
        if (!l)
            continue;
        int rc = gai_error(&l->request);
        if (rc == EAI_INPROGRESS && gai_cancel(&l->request) != EAI_CANCELED) {
            results[i].failure = "the host name did not resolve in time";
            continue; // still the resolver's: left allocated
        }
        rc = gai_error(&l->request);
        if (rc == 0 && l->request.ar_result) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(l->request.ar_result->ai_addr);
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            results[i].address = text;
        } else {
            results[i].failure = "the host name does not resolve";
        }
        if (l->request.ar_result)
            freeaddrinfo(l->request.ar_result);
        delete l;
    }
}

struct Attempt {
    size_t index;
    int fd = -1;
    enum { Connecting, Replying, Done } state = Connecting;
    uint8_t reply[6] = {};
    size_t got = 0;
};

void probeGroup(const std::vector<ProbeTarget>& targets, std::vector<ProbeResult>& results,
                const std::vector<size_t>& group, double seconds)
{
    // A read of the firmware word (top periphery, register 0), which every board answers.
    static const uint8_t request[9] = {0x55, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0xAA};
    std::vector<Attempt> attempts;
    for (size_t index : group) {
        Attempt a{index};
        a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(targets[index].port);
        if (a.fd < 0 || inet_pton(AF_INET, results[index].address.c_str(), &to.sin_addr) != 1) {
            results[index].failure = "no socket";
            if (a.fd >= 0)
                ::close(a.fd);
            continue;
        }
        if (::connect(a.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            results[index].failure = std::strerror(errno);
            ::close(a.fd);
            continue;
        }
        attempts.push_back(a);
    }
    const auto end = after(seconds);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Attempt*> owners;
        for (Attempt& a : attempts)
            if (a.state != Attempt::Done) {
                fds.push_back({a.fd, short(a.state == Attempt::Connecting ? POLLOUT : POLLIN), 0});
                owners.push_back(&a);
            }
        if (fds.empty() || msLeft(end) == 0)
            break;
        if (::poll(fds.data(), nfds_t(fds.size()), msLeft(end)) < 0 && errno != EINTR)
            break;
        for (size_t k = 0; k < fds.size(); ++k) {
            Attempt& a = *owners[k];
            ProbeResult& r = results[a.index];
            if (!fds[k].revents)
                continue;
            if (a.state == Attempt::Connecting) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    r.failure = std::strerror(error);
                    a.state = Attempt::Done;
                } else if (::send(a.fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
                    r.failure = "the request could not be sent";
                    a.state = Attempt::Done;
                } else {
                    a.state = Attempt::Replying;
                }
                continue;
            }
            const ssize_t n = ::recv(a.fd, a.reply + a.got, sizeof a.reply - a.got, MSG_DONTWAIT);
            if (n > 0) {
                a.got += size_t(n);
                if (a.got == sizeof a.reply) {
                    r.answered = true;
                    a.state = Attempt::Done;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.failure = "the connection was closed without a reply";
                a.state = Attempt::Done;
            }
        }
    }
    for (Attempt& a : attempts) {
        if (a.state == Attempt::Connecting)
            results[a.index].failure = "no connection within the time-out";
        else if (a.state == Attempt::Replying)
            results[a.index].failure = "no reply within the time-out";
        ::close(a.fd);
    }
}

} // namespace

std::vector<ProbeResult> probeBoards(const std::vector<ProbeTarget>& targets, double resolveSeconds,
                                     double answerSeconds)
{
    std::vector<ProbeResult> results(targets.size());
    resolveAll(targets, results, resolveSeconds);
    std::vector<size_t> group;
    for (size_t i = 0; i <= targets.size(); ++i) {
        if (i < targets.size() && !results[i].address.empty())
            group.push_back(i);
        if (!group.empty() && (group.size() == kProbeGroup || i == targets.size())) {
            probeGroup(targets, results, group, answerSeconds);
            group.clear();
        }
    }
    return results;
}

} // namespace HwMarlo
