// A stand-in for the update host on 127.0.0.1 (a port chosen by the system): it records each
// request it gets and answers through a handler; every wait is bounded.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

class StandIn {
public:
    // Gets the request (head and the body its Content-Length announces) and returns the bytes to send;
    // keepOpen set: the connection stays open after the answer until the stand-in ends.
    using Handler = std::function<std::string(const std::string& request, bool& keepOpen)>;
    explicit StandIn(Handler handler);
    // Takes each connection after its request was read, in place of a handler's answer: sends
    // on fd as it likes, every wait bounded and ending once stop is set; fd is closed after.
    using Streamer = std::function<void(int fd, const std::string& request, const std::atomic<bool>& stop)>;
    explicit StandIn(Streamer streamer);
    ~StandIn();
    unsigned short port() const { return mPort; }
    std::vector<std::string> requests();

private:
    void run();
    void listen();
    Handler mHandler;
    Streamer mStreamer;
    int mListen = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::vector<std::string> mRequests;
    std::vector<int> mOpen;
    std::thread mThread;
};

} // namespace httptest
