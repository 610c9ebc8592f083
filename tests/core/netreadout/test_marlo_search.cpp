// The SSDP search. Most cases aim the search datagrams at a unicast responder on the
// loopback interface (the search takes the group and port as parameters); one case uses
// real multicast where the machine routes it.
#include "fakeboard.h"
#include "marlotest.h"

#include "sockets.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const std::string SEARCH_TEXT = "M-SEARCH * HTTP/1.1\r\n"
                                "ST: upnp:rootdevice\r\n"
                                "MX: 1000\r\n"
                                "MAN: \"ssdp:discover\"\r\n"
                                "HOST: 239.255.255.250:1900\r\n";

TEST(MarloSearch, FindsAnsweringBoardsOnceEach)
{
    ASSERT_EQ(SEARCH_TEXT.size(), 102u);
    fake::SsdpResponder responder;
    responder.setAnswers({"HTTP/1.1 200 OK\r\nSERVER: GigExpedite2 1.0\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nSERVER: some printer\r\n\r\n"});
    TestableMarlo dev;
    // The same interface twice stands for a board seen on two interfaces; it answers every
    // datagram, twice per search.
    const std::vector<std::string> found = dev.searchDevices({"127.0.0.1", "127.0.0.1"}, "127.0.0.1", responder.port());
    EXPECT_EQ(found, std::vector<std::string>{"127.0.0.1"});
    std::lock_guard<std::mutex> lock(responder.mu);
    EXPECT_EQ(responder.received, std::vector<std::string>(4, SEARCH_TEXT));
}

TEST(MarloSearch, AnswersWithoutTheMarkerAreIgnoredAndTheSearchIsLogged)
{
    TempDir dir;
    const std::string logPath = dir.file("search.log");
    fake::SsdpResponder responder;
    // The marker hides behind a zero byte: only the text before it counts.
    std::string answer = "HTTP/1.1 200 OK\r\nSERVER: lamp\r\n";
    answer += '\0';
    answer += "GigExpedite";
    responder.setAnswers({answer});
    TestableMarlo dev(logPath);
    EXPECT_TRUE(dev.searchDevices({"127.0.0.1"}, "127.0.0.1", responder.port()).empty());

    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    const std::string rcLine = "[DBG]: rc=" + std::to_string(answer.size());
    for (const std::string& piece : {std::string("LOG OPENED"), std::string("[DBG]: Local IPS:"),
                                     std::string("[DBG]: IP: 127.0.0.1"), rcLine,
                                     std::string("[DBG]: Response from 127.0.0.1:"), std::string("SERVER: lamp"),
                                     std::string("[DBG]: rc=-10")})
        EXPECT_NE(log.find(piece), std::string::npos) << piece << "\n" << log;
    EXPECT_EQ(log.find("GigExpedite"), std::string::npos);
}

TEST(MarloSearch, NoLocalAddressNoDatagram)
{
    fake::SsdpResponder responder;
    TestableMarlo dev;
    EXPECT_TRUE(dev.searchDevices({}, "127.0.0.1", responder.port()).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(responder.mu);
    EXPECT_TRUE(responder.received.empty());
}

// A host that answers without pause must not keep the search going: it ends while the
// flood still runs.
TEST(MarloSearch, EndsWhileAnswersKeepArriving)
{
    fake::SsdpResponder responder;
    responder.setAnswers({"GigExpedite flood"}, true);
    TestableMarlo dev;
    const std::vector<std::string> found = dev.searchDevices({"127.0.0.1"}, "127.0.0.1", responder.port());
    EXPECT_EQ(found, std::vector<std::string>{"127.0.0.1"});
    const int sentAtReturn = responder.floodSent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(sentAtReturn, 0);
    EXPECT_GT(responder.floodSent.load(), sentAtReturn);
}

// The search on the real SSDP group, answered by a responder on this machine through the
// multicast loop-back.
TEST(MarloSearch, RealMulticastGroup)
{
    std::string local;
    for (const std::string& a : getLocalIPAddresses())
        if (a.rfind("127.", 0) != 0) {
            local = a;
            break;
        }
    if (local.empty())
        GTEST_SKIP() << "no IPv4 address besides loopback";
    fake::SsdpResponder responder(MarloCtrlDev::SSDP_GROUP, local);
    if (!responder.joined())
        GTEST_SKIP() << "cannot join " << MarloCtrlDev::SSDP_GROUP << " on " << local;
    {
        UDPSocket probe(local, 0);
        if (probe.sendTo("probe", 5, MarloCtrlDev::SSDP_GROUP, responder.port()) != 0)
            GTEST_SKIP() << "no multicast route from " << local;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(responder.mu);
        if (responder.received.empty())
            GTEST_SKIP() << "multicast datagrams do not loop back on " << local;
        responder.received.clear();
    }
    responder.setAnswers({"HTTP/1.1 200 OK\r\nSERVER: GigExpedite\r\n\r\n"});
    TestableMarlo dev;
    const std::vector<std::string> found = dev.searchDevices({local}, MarloCtrlDev::SSDP_GROUP, responder.port());
    EXPECT_EQ(found, std::vector<std::string>{local});
    std::lock_guard<std::mutex> lock(responder.mu);
    ASSERT_FALSE(responder.received.empty());
    EXPECT_EQ(responder.received[0], SEARCH_TEXT);
}

} // namespace
