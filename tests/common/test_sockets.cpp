#include "sockets.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Generous bound for "ended near its time-out": the point is that a call never hangs, not
// how fast it is.
constexpr double kSlack = 3.0;

// A listener on 127.0.0.1 with an ephemeral port, one connected client and the accepted
// end. The accepted end is a blocking descriptor, as servers get it.
struct TcpPair {
    TCPServerSocket server;
    std::unique_ptr<TCPSocket> client = std::make_unique<TCPSocket>();
    std::unique_ptr<TCPSocket> accepted;
    unsigned short port = 0;

    void open(int backlog = 4)
    {
        ASSERT_EQ(server.setLocalAddressAndPort("127.0.0.1", 0), 0);
        ASSERT_EQ(server.setListen(backlog), 0);
        port = server.getLocalPort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(client->connect("127.0.0.1", port, 2.0), 0);
        accepted.reset(server.accept());
        ASSERT_NE(accepted, nullptr);
    }
};

// A socket pair: our end as a CommunicatingSocket, the peer as a raw descriptor that the
// test writes to and closes.
struct LinePair {
    std::unique_ptr<CommunicatingSocket> ours;
    int peer = -1;

    LinePair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            ours = std::make_unique<CommunicatingSocket>(sv[0]);
            peer = sv[1];
        }
    }
    ~LinePair() { closePeer(); }
    void write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(peer, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    void closePeer()
    {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }
};

TEST(Sockets, ConnectAcceptAndAddresses)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    EXPECT_EQ(p.client->getForeignAddress(), "127.0.0.1");
    EXPECT_EQ(p.client->getForeignPort(), p.port);
    EXPECT_EQ(p.client->getLocalAddress(), "127.0.0.1");
    EXPECT_EQ(p.accepted->getForeignPort(), p.client->getLocalPort());
    EXPECT_EQ(p.accepted->getLocalPort(), p.port);
    EXPECT_EQ(Socket::cleanUp(), 0);

    // Nothing can be read from an unconnected socket's peer.
    TCPSocket lone;
    EXPECT_EQ(lone.getForeignAddress(), "");
    EXPECT_EQ(lone.getForeignPort(), 0);
}

TEST(Sockets, ConnectToClosedPortIsRefused)
{
    // A bound port that nobody listens on answers with a reset.
    TCPSocket holder;
    ASSERT_EQ(holder.setLocalAddressAndPort("127.0.0.1", 0), 0);
    unsigned short port = holder.getLocalPort();
    ASSERT_NE(port, 0);

    TCPSocket client;
    EXPECT_EQ(client.connect("127.0.0.1", port, 2.0), -12);
}

TEST(Sockets, ConnectTimesOutWhenNobodyAnswers)
{
    // A listener whose accept queue is full drops further connection requests without an
    // answer, which looks like a host that does not answer.
    TCPServerSocket server;
    ASSERT_EQ(server.setLocalAddressAndPort("127.0.0.1", 0), 0);
    ASSERT_EQ(server.setListen(0), 0);
    unsigned short port = server.getLocalPort();

    std::vector<std::unique_ptr<TCPSocket>> clients;
    const double timeout = 0.3;
    for (int i = 0; i < 16; ++i) {
        auto c = std::make_unique<TCPSocket>();
        auto start = Clock::now();
        int r = c->connect("127.0.0.1", port, timeout);
        double took = secondsSince(start);
        if (r == -10) {
            EXPECT_GE(took, timeout * 0.9);
            EXPECT_LT(took, timeout + kSlack);
            return;
        }
        ASSERT_EQ(r, 0) << "attempt " << i;
        clients.push_back(std::move(c));
    }
    GTEST_SKIP() << "this system answers every connection request to a full accept queue";
}

TEST(Sockets, SendAndRecvMoveAllBytesAndReportTraffic)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.open());

    // (length, direction); the two ends report from two threads.
    static std::mutex seenLock;
    static std::vector<std::pair<int, int>> seen;
    seen.clear();
    auto record = [](const void*, int length, int direction) {
        std::lock_guard<std::mutex> hold(seenLock);
        seen.emplace_back(length, direction);
    };

    std::vector<char> out(200000);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(i * 7 + 3);
    p.client->trafficCallback = record;
    p.accepted->trafficCallback = record;

    int sent = -100;
    std::thread sender([&] { sent = p.client->send(out.data(), static_cast<int>(out.size()), 5.0); });
    std::vector<char> in(out.size());
    int received = -1;
    int r = p.accepted->recv(in.data(), static_cast<int>(in.size()), 5.0, &received);
    sender.join();

    EXPECT_EQ(sent, 200000);
    EXPECT_EQ(r, 200000);
    EXPECT_EQ(received, 200000);
    EXPECT_EQ(in, out);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(200000, 0)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(200000, 1)), seen.end());

    // sendLine adds the line feed; recv without a count pointer reports through its result.
    EXPECT_EQ(p.client->sendLine("hi", 1.0), 3);
    char three[3];
    EXPECT_EQ(p.accepted->recv(three, 3, 1.0), 3);
    EXPECT_EQ(std::string(three, 3), "hi\n");
}

TEST(Sockets, RecvReportsPeerCloseAndWhatArrived)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    ASSERT_EQ(p.client->send("abcd", 4, 1.0), 4);
    p.client.reset();

    char buf[10];
    int received = -1;
    EXPECT_EQ(p.accepted->recv(buf, 10, 2.0, &received), 0);
    EXPECT_EQ(received, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(Sockets, SilentPeerEndsReadsAtTheirTimeOut)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    const double timeout = 0.5;

    char buf[16];
    int received = -1;
    auto start = Clock::now();
    EXPECT_EQ(p.accepted->recv(buf, 16, timeout, &received), -10);
    double took = secondsSince(start);
    EXPECT_EQ(received, 0);
    EXPECT_GE(took, timeout * 0.9);
    EXPECT_LT(took, timeout + kSlack);

    EXPECT_EQ(p.accepted->recvReady(0.1), -10);

    // A partial line stays with the caller after the time-out and is not read again.
    ASSERT_EQ(p.client->send("par", 3, 1.0), 3);
    std::string line;
    start = Clock::now();
    EXPECT_EQ(p.accepted->getLine(line, timeout), -10);
    took = secondsSince(start);
    EXPECT_EQ(line, "par");
    EXPECT_GE(took, timeout * 0.9);
    EXPECT_LT(took, timeout + kSlack);
    ASSERT_EQ(p.client->send("tial\n", 5, 1.0), 5);
    EXPECT_EQ(p.accepted->recvReady(1.0), 0);
    EXPECT_EQ(p.accepted->getLine(line, 1.0), 0);
    EXPECT_EQ(line, "tial");
}

TEST(Sockets, TricklingPeerCannotStretchALineRead)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            p.client->send("x", 1, 1.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::string line;
    auto start = Clock::now();
    int r = p.accepted->getLine(line, 0.5);
    double took = secondsSince(start);
    stop = true;
    trickle.join();
    EXPECT_EQ(r, -10);
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of('x'), std::string::npos);
    EXPECT_LT(took, 0.5 + kSlack);
}

TEST(Sockets, SendToAPeerThatReadsNothingTimesOut)
{
    // Our end is a blocking descriptor with a small send buffer, as an accepted connection
    // may be: without care a send into the full buffer waits for as long as the peer keeps
    // silent.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    CommunicatingSocket ours(sv[0]);
    std::vector<char> big(4 * 1024 * 1024, 'z');
    auto start = Clock::now();
    EXPECT_EQ(ours.send(big.data(), static_cast<int>(big.size()), 0.5), -10);
    EXPECT_LT(secondsSince(start), 0.5 + kSlack);
    ::close(sv[1]);
}

TEST(Sockets, SendToAClosedPeerFailsWithoutSignal)
{
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    p.client.reset();
    // The first sends may still be taken by the system; once the reset arrives they fail,
    // and the process must not be killed by a broken-pipe signal on the way.
    int r = 0;
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = p.accepted->send("data", 4, 1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(r, -11);
}

struct LineStep {
    double timeout;
    int code;
    std::string line;
};

struct LineCase {
    const char* name;
    std::string sent;
    bool closeAfter;
    std::vector<LineStep> steps;
    bool keepNulBytes = false;
};

TEST(Sockets, GetLineSplitsWhatArrives)
{
    const std::string longLine(1500, 'a');
    const std::vector<LineCase> cases = {
        {"two lines in one piece, the second from what is pending", "one\ntwo\n", false,
         {{1.0, 0, "one"}, {0.0, 0, "two"}, {0.2, -10, ""}}},
        {"no line end, then close", "abc", true, {{1.0, 0, "abc"}, {1.0, 0, ""}}},
        {"CR before LF stays", "line\r\nnext\n", false, {{1.0, 0, "line\r"}, {1.0, 0, "next"}}},
        {"a long line is joined from pieces", longLine + "\ntail", true,
         {{1.0, 0, longLine}, {1.0, 0, "tail"}, {1.0, 0, ""}}},
        {"empty lines", "\n\nx\n", false, {{1.0, 0, ""}, {1.0, 0, ""}, {1.0, 0, "x"}}},
        // A NUL byte is dropped; nothing after it in the same piece is lost.
        {"NUL inside a line", std::string("ab\0cd\nef\n", 9), true, {{1.0, 0, "abcd"}, {1.0, 0, "ef"}, {1.0, 0, ""}}},
        {"NUL before the line end, complete lines after it",
         std::string("X\0\nGUI_ISRUNNING(0)\nGUI_ISRUNNING(0)\n", 37), false,
         {{1.0, 0, "X"}, {0.0, 0, "GUI_ISRUNNING(0)"}, {0.0, 0, "GUI_ISRUNNING(0)"}, {0.2, -10, ""}}},
        {"NULs only, then a line", std::string("\0\0\0x\n", 5), false, {{1.0, 0, "x"}, {0.2, -10, ""}}},
        {"NUL in what is pending", std::string("a\nb\0\0c\n\0", 8), true,
         {{1.0, 0, "a"}, {0.0, 0, "bc"}, {1.0, 0, ""}}},
        // An owner that must refuse what holds a NUL keeps them.
        {"NULs kept", std::string("ab\0cd\nb\0\0c\n\0", 12), true,
         {{1.0, 0, std::string("ab\0cd", 5)}, {0.0, 0, std::string("b\0\0c", 4)}, {1.0, 0, std::string(1, '\0')},
          {1.0, 0, ""}},
         true},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinePair pair;
        ASSERT_NE(pair.ours, nullptr);
        pair.ours->keepNulBytes = c.keepNulBytes;
        pair.write(c.sent);
        if (c.closeAfter)
            pair.closePeer();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            std::string line = "junk";
            EXPECT_EQ(pair.ours->getLine(line, c.steps[i].timeout), c.steps[i].code) << "step " << i;
            EXPECT_EQ(line, c.steps[i].line) << "step " << i;
        }
    }
}

TEST(Sockets, GetLineRefusesEndlessLines)
{
    LinePair pair;
    ASSERT_NE(pair.ours, nullptr);
    const size_t total = CommunicatingSocket::MAX_LINE_LENGTH + 1000;
    std::thread writer([&] {
        pair.write(std::string(total, 'y') + "\nafter\n");
    });
    std::string line;
    int r = pair.ours->getLine(line, 10.0);
    // Drain so the writer can finish before we join it.
    std::string rest;
    while (rest != "after" && pair.ours->getLine(rest, 2.0) == 0 && !rest.empty()) {
    }
    writer.join();
    EXPECT_EQ(r, -11);
    EXPECT_EQ(line.size(), CommunicatingSocket::MAX_LINE_LENGTH);
    EXPECT_EQ(rest, "after");
}

// A server that closed its connection first leaves it in TIME_WAIT on its port: a plain
// bind to that port fails for about a minute, while the next run of a server that reuses
// the address (every run does) binds at once; reuse still never lets two servers listen on
// one port.
TEST(Sockets, ReuseAddressBindsOverTimeWaitButNotOverAListener)
{
    unsigned short port = 0;
    {
        TcpPair pair;
        ASSERT_EQ(pair.server.setReuseAddress(), 0);
        pair.open();
        port = pair.port;
        pair.accepted.reset(); // the server's end closes first
        std::string line;
        EXPECT_EQ(pair.client->getLine(line, 2.0), 0); // the peer's close
        pair.client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    TCPServerSocket plain;
    EXPECT_EQ(plain.setLocalAddressAndPort("127.0.0.1", port), -1);
    TCPServerSocket reusing;
    EXPECT_EQ(reusing.setReuseAddress(), 0);
    ASSERT_EQ(reusing.setLocalAddressAndPort("127.0.0.1", port), 0);
    ASSERT_EQ(reusing.setListen(4), 0);
    TCPServerSocket second;
    EXPECT_EQ(second.setReuseAddress(), 0);
    EXPECT_EQ(second.setLocalAddressAndPort("127.0.0.1", port), -1);
}

TEST(Sockets, StartServerAddsUpBindAndListen)
{
    TCPServerSocket first;
    ASSERT_EQ(first.startServer(0, 4), 0);
    unsigned short port = first.getLocalPort();
    ASSERT_NE(port, 0);

    // Bind fails on the taken port, listen works: -1.
    TCPServerSocket second;
    EXPECT_EQ(second.startServer(port, 4), -1);
    EXPECT_EQ(first.setListen(8), 0);

    // Both fail on a socket the system could not create: -2. Run where no descriptor can be
    // opened, in a child process so the limit stays there.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        TCPServerSocket broken;
        _exit(broken.startServer(0, 4) == -2 && broken.setListen(1) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Sockets, UdpDatagramsOnLoopback)
{
    UDPSocket receiver("127.0.0.1", 0);
    unsigned short port = receiver.getLocalPort();
    ASSERT_NE(port, 0);
    UDPSocket sender("127.0.0.1", 0);
    ASSERT_NE(sender.getLocalPort(), 0);

    char buf[64];
    std::string from;
    unsigned short fromPort = 0;
    auto start = Clock::now();
    EXPECT_EQ(receiver.recvFrom(buf, sizeof(buf), from, fromPort, 0.3), -10);
    EXPECT_LT(secondsSince(start), 0.3 + kSlack);

    ASSERT_EQ(sender.sendTo("hello", 5, "127.0.0.1", port), 0);
    EXPECT_EQ(receiver.recvFrom(buf, sizeof(buf), from, fromPort, 2.0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, sender.getLocalPort());

    // A datagram longer than the buffer is cut.
    ASSERT_EQ(sender.sendTo("0123456789", 10, "127.0.0.1", port), 0);
    EXPECT_EQ(receiver.recvFrom(buf, 4, from, fromPort, 2.0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(receiver.recvReady(0.1), -10) << "the rest of a cut datagram is gone";

    EXPECT_EQ(sender.setBroadcast(), 0);
    EXPECT_EQ(sender.setResusePort(), 0);
    EXPECT_EQ(sender.disconnect(), 0);
    EXPECT_EQ(receiver.joinGroup("not a group"), -1);
    EXPECT_EQ(receiver.leaveGroup("239.255.77.1", "not an address"), -1);
}

TEST(Sockets, UdpMulticastOnLoopback)
{
    const std::string group = "239.255.77.13";
    UDPSocket receiver;
    ASSERT_EQ(receiver.setResusePort(), 0);
    ASSERT_EQ(receiver.setLocalPort(0), 0);
    unsigned short port = receiver.getLocalPort();
    if (receiver.joinGroup(group, "127.0.0.1") != 0)
        GTEST_SKIP() << "this machine does not let the loopback interface join a multicast group";

    // Sent from the loopback address with a time-to-live of 0, the datagram goes out on the
    // loopback interface and never leaves this host.
    UDPSocket sender("127.0.0.1", 0);
    ASSERT_EQ(sender.setMulticastTTL(0), 0);
    if (sender.sendTo("mc", 2, group, port) != 0)
        GTEST_SKIP() << "this machine does not route multicast datagrams over loopback";
    char buf[8];
    std::string from;
    unsigned short fromPort = 0;
    int r = receiver.recvFrom(buf, sizeof(buf), from, fromPort, 1.0);
    if (r == -10)
        GTEST_SKIP() << "multicast datagrams are not delivered back over loopback here";
    ASSERT_EQ(r, 2);
    EXPECT_EQ(std::string(buf, 2), "mc");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(receiver.leaveGroup(group, "127.0.0.1"), 0);
    EXPECT_EQ(receiver.leaveGroup(group, "127.0.0.1"), -1) << "not a member any more";
}

} // namespace
