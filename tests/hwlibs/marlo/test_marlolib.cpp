// The board list of "marlo.ini" (a table of entries and what becomes of each) and the
// side-by-side first contact with the boards on the loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "boardlist.h"
#include "boardprobe.h"
#include "hostnames.h"

using namespace HwMarlo;

TEST(BoardList, EntriesAndTheirProblems)
{
    struct Case {
        const char* line;
        const char* problem; // null: accepted
    } cases[] = {
        {"Board = address=10.0.0.2 command=50000 data=50001 serial=7 type=23", nullptr},
        {"board=ADDRESS=lab-2 COMMAND=1 data=65535 serial=16777215 type=20 control=2000 name=BRNM3L-x", nullptr},
        {"Board = address=10.0.0.3 data=50001 serial=8 type=23", "missing command port"},
        {"Board = address=10.0.0.3 command=50000 serial=8 type=23", "missing data port"},
        {"Board = command=1 data=2 serial=8 type=23", "missing address"},
        {"Board = address= command=1 data=2 serial=8 type=23", "missing address"},
        {"Board = address=10.0.0.3 command=1 data=2 type=23", "missing serial"},
        {"Board = address=10.0.0.3 command=1 data=2 serial=8", "missing type"},
        {"Board = address=10.0.0.3 command=0 data=2 serial=8 type=23", "command port \"0\" is out of range (1-65535)"},
        {"Board = address=10.0.0.3 command=65536 data=2 serial=8 type=23",
         "command port \"65536\" is out of range (1-65535)"},
        {"Board = address=10.0.0.3 command=1 data=-2 serial=8 type=23", "data port \"-2\" is out of range (1-65535)"},
        {"Board = address=10.0.0.3 command=1 data=2 control=0x10 serial=8 type=23",
         "control port \"0x10\" is out of range (1-65535)"},
        {"Board = address=10.0.0.3 command=1 data=2 serial=16777216 type=23",
         "serial \"16777216\" is out of range (0-16777215)"},
        {"Board = address=10.0.0.3 command=1 data=2 serial=99999999999 type=23",
         "serial \"99999999999\" is out of range (0-16777215)"},
        {"Board = address=10.0.0.3 command=1 data=2 serial=8 type=22", "type \"22\" is neither 20 nor 23"},
        {"Board = address=10.0.0.3 command=1 data=2 serial=8 type=23 speed=fast", "unknown field \"speed\""},
        {"Board = address=10.0.0.3 command=1 command=2 data=2 serial=8 type=23", "field command given twice"},
        {"Board = address=10.0.0.3 1 2 8 23", "\"1\" is not a field=value pair"},
        {"Detector = address=10.0.0.3 command=1 data=2 serial=8 type=23", "not a \"Board = ...\" entry"},
        // The first entry's board and serial again (it is line 4 of the text).
        {"Board = address=10.0.0.2 command=50000 data=1 serial=9 type=23", "the same board as line 4"},
        {"Board = address=10.0.0.9 command=50000 data=1 serial=7 type=23", "serial 7 already listed at line 4"},
    };
    std::string text = "[Settings]\nBoard = address=1.1.1.1 command=1 data=1 serial=1 type=23\n[ Boards ]\r\n";
    for (const Case& c : cases)
        text += std::string(c.line) + "\r\n";
    text += "; a comment\n# another\n\n[Other]\nBoard = nothing\n";
    const BoardList list = parseBoardList(text);

    ASSERT_EQ(list.boards.size(), 2u);
    const BoardEntry& a = list.boards[0];
    EXPECT_EQ(a.line, 4);
    EXPECT_EQ(a.address, "10.0.0.2");
    EXPECT_EQ(a.commandPort, 50000u);
    EXPECT_EQ(a.dataPort, 50001u);
    EXPECT_EQ(a.controlPort, 20481u);
    EXPECT_EQ(a.serial, 7u);
    EXPECT_EQ(a.hwType, 23);
    EXPECT_EQ(a.name, "Brennor MPX3");
    const BoardEntry& b = list.boards[1];
    EXPECT_EQ(b.address, "lab-2");
    EXPECT_EQ(b.commandPort, 1u);
    EXPECT_EQ(b.dataPort, 65535u);
    EXPECT_EQ(b.controlPort, 2000u);
    EXPECT_EQ(b.serial, 16777215u);
    EXPECT_EQ(b.hwType, 20);
    EXPECT_EQ(b.name, "BRNM3L-x");

    std::vector<std::string> expected;
    int line = 3;
    for (const Case& c : cases) {
        ++line;
        if (c.problem)
            expected.push_back("line " + std::to_string(line) + ": " + c.problem + ": " + c.line);
    }
    EXPECT_EQ(list.problems, expected);
}

TEST(BoardList, NoSectionNoFileAndAByteOrderMark)
{
    EXPECT_TRUE(parseBoardList("").boards.empty());
    EXPECT_TRUE(parseBoardList("[Settings]\nDebugLog = true\n").problems.empty());
    const BoardList missing = readBoardList("/nonexistent/folder/marlo.ini");
    EXPECT_TRUE(missing.boards.empty());
    EXPECT_TRUE(missing.problems.empty());
    const BoardList bom =
        parseBoardList("\xEF\xBB\xBF[Boards]\nBoard = address=10.0.0.1 command=1 data=2 serial=3 type=20\n");
    ASSERT_EQ(bom.boards.size(), 1u);
    EXPECT_EQ(bom.boards[0].line, 2);
}

namespace {

// A loopback port: refusing (bound only), silent (listening, nobody answers), or answering
// (a thread that accepts once and answers the first 9 bytes with 6).
struct Port {
    enum Kind { Refusing, Silent, Answering };
    explicit Port(Kind kind)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (kind != Refusing)
            ::listen(fd, 8);
        if (kind == Answering)
            server = std::thread([this] {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                unsigned char request[9];
                size_t got = 0;
                while (got < sizeof request) {
                    const ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
                    if (n <= 0)
                        break;
                    got += size_t(n);
                }
                const unsigned char reply[6] = {0x55, 0x12, 0x15, 0x03, 0x21, 0xAA};
                if (got == sizeof request && request[0] == 0x55 && request[8] == 0xAA)
                    (void)!::send(c, reply, sizeof reply, MSG_NOSIGNAL);
                ::close(c);
            });
    }
    ~Port()
    {
        ::shutdown(fd, SHUT_RDWR);
        if (server.joinable())
            server.join();
        ::close(fd);
    }
    int fd = -1;
    uint16_t port = 0;
    std::thread server;
};

} // namespace

TEST(BoardProbe, SideBySideWithinOneBound)
{
    Port answering(Port::Answering), refusing(Port::Refusing);
    std::vector<std::unique_ptr<Port>> silent;
    std::vector<ProbeTarget> targets{{"127.0.0.1", answering.port}, {"127.0.0.1", refusing.port}};
    // More silent boards than one group holds: two groups, two bounds.
    for (size_t i = 0; i < kProbeGroup + 10; ++i) {
        silent.push_back(std::make_unique<Port>(Port::Silent));
        targets.push_back({"127.0.0.1", silent.back()->port});
    }
    const size_t named = targets.size();
    if (kBoardsByHostName) {
        targets.push_back({"no-such-board.invalid", 1});
        targets.push_back({"localhost", refusing.port});
    }
    const auto begin = std::chrono::steady_clock::now();
    const std::vector<ProbeResult> r = probeBoards(targets, 2.0, 0.5);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(r.size(), targets.size());
    EXPECT_TRUE(r[0].answered) << r[0].failure;
    EXPECT_EQ(r[0].address, "127.0.0.1");
    EXPECT_FALSE(r[1].answered);
    EXPECT_EQ(r[1].failure, "Connection refused");
    for (size_t i = 2; i < named; ++i) {
        EXPECT_FALSE(r[i].answered);
        EXPECT_EQ(r[i].failure, "no reply within the time-out") << i;
    }
    if (kBoardsByHostName) {
        EXPECT_FALSE(r[named].answered);
        EXPECT_TRUE(r[named].address.empty());
        EXPECT_TRUE(r[named].failure == "the host name does not resolve" ||
                    r[named].failure == "the host name did not resolve in time")
            << r[named].failure;
        EXPECT_EQ(r[named + 1].address, "127.0.0.1");
        EXPECT_EQ(r[named + 1].failure, "Connection refused");
    }
    // Two groups of half a second, and at most the lookups' two seconds before them.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 5.0);
}
