// IPv4 sockets for the network readouts, the update check, remote control and the
// instruments that speak TCP: a TCP client and server and UDP with broadcast and multicast.
//
// These classes never throw and never log: every failure is a return value. Time-outs are
// seconds as a double (fractions allowed). Host names resolve to the first IPv4 address the
// resolver returns.
//
// Codes:
//    0  success; for send also "nothing was taken", for recv and getLine also "the peer
//       closed the connection"
//   -1  binding, an option, a datagram or a multicast operation failed
//  -10  the time-out passed
//  -11  sending or receiving failed (also: a line longer than MAX_LINE_LENGTH)
//  -12  connecting failed (connect), or waiting failed (recvReady)
//  -13  waiting failed (send, recv, getLine)
//
// No operation closes the descriptor on failure; the object stays usable and its destructor
// closes it. The classes take no lock: one object belongs to one thread at a time, different
// objects may be used on different threads at once.
#pragma once

#include <cstddef>
#include <string>

// Owns one descriptor and closes it when it ends. Only the derived classes are made.
class Socket {
public:
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Local address in dotted decimal form; empty when it cannot be read.
    std::string getLocalAddress();
    // Local port; 0 when it cannot be read.
    unsigned short getLocalPort();
    // Binds to any local address and the port (0 picks a free one). 0, or -1.
    int setLocalPort(unsigned short port);
    // Binds to the address (dotted or a name) and the port. 0, or -1.
    int setLocalAddressAndPort(const std::string& address, unsigned short port);
    // Nothing to release on this platform; kept for callers written for others. Returns 0.
    static int cleanUp();

protected:
    // Creates an IPv4 socket of the type and protocol; the descriptor is -1 when the
    // system refuses.
    Socket(int type, int protocol);
    // Adopts an open descriptor, which this object closes from now on.
    explicit Socket(int descriptor);
    // Closes the descriptor and sets it to -1. Not virtual: delete through the class made.
    ~Socket();

    int mDescriptor;
};

// Called with the bytes of every completed send (direction 0) and recv (direction 1).
typedef void (*SocketTrafficCallback)(const void* data, int length, int direction);

// A socket that exchanges data, with time-outs and line reading.
//
// Every wait ends at the call's time-out, and sends and receives never block on their own,
// so a peer that is silent, reads nothing or trickles bytes cannot hold a call much past
// its time-out.
class CommunicatingSocket : public Socket {
public:
    // Longest line getLine collects; a peer that sends more without a line feed gets -11.
    static constexpr size_t MAX_LINE_LENGTH = 1024 * 1024;

    // A socket of the type and protocol, with no callback and nothing pending.
    CommunicatingSocket(int type, int protocol);
    // Adopts an open descriptor (a connected socket, one end of a socket pair).
    explicit CommunicatingSocket(int descriptor);

    // Switches the descriptor to non-blocking mode. 0, or -1.
    int setNonBlocking();

    // Connects to the host and port; the descriptor stays non-blocking afterwards.
    // 0 connected, -10 no answer within the time-out, -12 refused, unresolvable or failed.
    int connect(const std::string& host, unsigned short port, double timeout);

    // Sends all length bytes in pieces of at most 65,536 bytes, with no broken-pipe signal.
    // Returns length when all went out; 0 when the system took nothing; -10, -11 or -13.
    int send(const void* data, int length, double timeout);
    // Sends the text and one line feed through send; the same results.
    int sendLine(std::string text, double timeout);

    // Receives exactly length bytes. Returns length when the buffer is full; 0 when the
    // peer closed first; -10, -11 or -13. When received is not null it holds the bytes
    // received so far, also after a failure.
    int recv(void* buffer, int length, double timeout, int* received = nullptr);

    // Reads the next line: the bytes before the next line feed (a CR before it stays).
    // Bytes behind the line feed are kept for the next call, which then returns at once
    // when they hold a whole line. NUL bytes are dropped (kept with keepNulBytes); the bytes
    // around them are kept.
    // 0 with the line; 0 with what arrived before when the peer closed (empty once nothing
    // is left); -10 on time-out, -11 when receiving failed or the line grew past
    // MAX_LINE_LENGTH, -13 when waiting failed. After -10 and -11 the line holds what
    // arrived so far (at most MAX_LINE_LENGTH bytes); it is not kept for the next call.
    int getLine(std::string& line, double timeout);

    // One wait for data to read. 0 readable (or the peer closed), -10 nothing in time,
    // -12 the wait failed.
    int recvReady(double timeout);

    // The peer's address in dotted decimal form and its port; empty and 0 when unknown.
    std::string getForeignAddress();
    unsigned short getForeignPort();

    // Set directly by the owner; null after construction.
    SocketTrafficCallback trafficCallback = nullptr;
    // Set directly by the owner that must see a NUL byte in a line to refuse it (a name that
    // would lose it would name another file); false after construction.
    bool keepNulBytes = false;

private:
    // Bytes received after the last line feed that getLine handed out.
    std::string mPending;
};

// TCP client; also the connection that TCPServerSocket::accept hands out.
class TCPSocket : public CommunicatingSocket {
public:
    // An unconnected TCP stream socket.
    TCPSocket();
    // Adopts an accepted connection.
    explicit TCPSocket(int descriptor);
};

// A listening TCP socket.
class TCPServerSocket : public Socket {
public:
    // A TCP stream socket, neither bound nor listening.
    TCPServerSocket();

    // Binds to any local address and the port, then listens with the backlog. 0 when both
    // worked, -1 when one of them failed, -2 when both failed.
    int startServer(unsigned short port, int backlog);
    // Lets the bind take a port whose earlier connections still linger in TIME_WAIT (a
    // server started again right after it ended), when that earlier server set this too;
    // a port another socket listens on stays refused. Call before binding. 0, or -1.
    int setReuseAddress();
    // Listens again with another backlog. 0, or -1.
    int setListen(int backlog);
    // Waits without limit for the next connection. Returns a new TCPSocket that the caller
    // deletes, or null when accepting failed.
    TCPSocket* accept();
};

// Datagrams with broadcast and multicast. Every constructor allows broadcast and switches
// the socket to non-blocking mode; a failed bind in a constructor is not reported (check
// getLocalPort when it matters).
class UDPSocket : public CommunicatingSocket {
public:
    // Not bound.
    UDPSocket();
    // Bound to any local address and the port.
    explicit UDPSocket(unsigned short port);
    // Bound to the address and the port.
    UDPSocket(const std::string& address, unsigned short port);

    // Allows broadcast datagrams. 0, or -1.
    int setBroadcast();
    // Dissolves a datagram association. 0 (also when the system answers that the address
    // family is not supported), or -1.
    int disconnect();
    // Sends one datagram to the address and port. 0 when all bytes went out, else -1.
    int sendTo(const void* buffer, int length, const std::string& address, unsigned short port);
    // Waits up to the time-out for a datagram (-10, or -12 when waiting failed), then
    // receives one of at most size bytes (a longer one is cut) and stores the sender's
    // dotted address and port. Returns the byte count, or -1 when receiving failed.
    int recvFrom(void* buffer, int size, std::string& address, unsigned short& port, double timeout);
    // Time-to-live of outgoing multicast datagrams (0 keeps them on this host). 0, or -1.
    int setMulticastTTL(unsigned char ttl);
    // Joins the IPv4 multicast group (dotted decimal) on any interface, or on the interface
    // that has the given address. 0, or -1.
    int joinGroup(const std::string& group);
    int joinGroup(const std::string& group, const std::string& interface);
    // Leaves the group, in the same two forms. 0, or -1.
    int leaveGroup(const std::string& group);
    int leaveGroup(const std::string& group, const std::string& interface);
    // Allows the local address to be reused (SO_REUSEADDR). 0, or -1.
    int setResusePort();
};
