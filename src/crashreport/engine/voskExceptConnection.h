// What the report's network channels (SMTP, HTTP upload, DNS lookup) share:
// the socket owner, the Windows Sockets session, process-wide configuration
// values, and the connection with its time limits.
//
// A report is sent from a program that has just failed, often while it is
// being closed, so no peer may hold a send for ever: every connect, send and
// receive of a TConnection waits at most its step's time (TDeliveryLimits)
// and never past the deadline of the whole session. A peer that stops
// reading, answers one byte at a time or never ends its reply ends the
// session with a failure once the deadline has passed. The sockets are
// non-blocking; all waits are select() calls with a time-out.
//
// Nothing here raises; every routine answers false (or -1) on failure.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "rtl/Handles.h"

namespace crashreport {

struct TSocketTraits {
    using Handle = SOCKET;
    static Handle Invalid() noexcept { return INVALID_SOCKET; }
    static void Close(Handle h) noexcept { ::closesocket(h); }
};
using TSocket = rtl::UniqueHandle<TSocketTraits>;

// Windows Sockets started for the lifetime of the object.
class TWinsockSession {
public:
    explicit TWinsockSession(WORD Version) noexcept;
    ~TWinsockSession();
    TWinsockSession(const TWinsockSession&) = delete;
    TWinsockSession& operator=(const TWinsockSession&) = delete;
    bool Started() const noexcept { return started_; }

private:
    bool started_ = false;
};

// A process-wide configuration value, read and replaced under a lock (the
// send threads read it while a caller may set it). One per type: Of<T>().
template <typename T>
class TGuardedConfig {
public:
    static TGuardedConfig& Of()
    {
        static TGuardedConfig config;
        return config;
    }

    T Get() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return value_;
    }
    void Set(const T& Value)
    {
        std::lock_guard<std::mutex> lock(lock_);
        value_ = Value;
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

// Connecting to a server.
constexpr DWORD kConnectWaitMs = 20000;
// Each wait for the next piece of a reply.
constexpr DWORD kReplyWaitMs = 7000;
// Each wait for the peer to take more of what is sent.
constexpr DWORD kSendWaitMs = 30000;
// A whole session: this much time, plus the time its data takes at the
// slowest rate it is given room for (an upload of 30 MB: about 37 minutes).
constexpr DWORD kSessionBaseMs = 5 * 60 * 1000;
constexpr DWORD kSessionBytesPerSecond = 16 * 1024;
// Closing the program waits this long for a report being sent in the
// background; then the report is treated as not sent.
constexpr DWORD kFinishSendWaitMs = 30000;

// The time limits of delivery (the named constants above by default).
struct TDeliveryLimits {
    DWORD ConnectMs = kConnectWaitMs;
    DWORD ReplyWaitMs = kReplyWaitMs;
    DWORD SendWaitMs = kSendWaitMs;
    DWORD SessionBaseMs = kSessionBaseMs;
    DWORD SessionBytesPerSecond = kSessionBytesPerSecond;
    DWORD FinishSendWaitMs = kFinishSendWaitMs;

    // The deadline of a session that moves Bytes of data.
    DWORD SessionMs(int64_t Bytes) const;
};
void SetDeliveryLimits(const TDeliveryLimits& Limits);
TDeliveryLimits GetDeliveryLimits();

// A point in time, a number of milliseconds from its making.
class TDeadline {
public:
    explicit TDeadline(DWORD Ms) noexcept : start_(GetTickCount()), length_(Ms) {}
    // Milliseconds left, 0 once passed.
    DWORD Remaining() const noexcept;
    // A step's wait, cut to what is left.
    DWORD Within(DWORD StepMs) const noexcept;

private:
    DWORD start_;
    DWORD length_;
};

// One TCP connection of a session, bounded by the session's deadline.
class TConnection {
public:
    // SessionMs: how long the whole session may take from now.
    explicit TConnection(DWORD SessionMs, const TDeliveryLimits& Limits = GetDeliveryLimits());
    // Takes over a connected socket (made non-blocking).
    TConnection(TSocket Socket, DWORD SessionMs, const TDeliveryLimits& Limits = GetDeliveryLimits());

    // Connects to Address and Port (network byte order address).
    bool Connect(const in_addr& Address, int Port);
    bool Connected() const noexcept { return static_cast<bool>(socket_); }
    // Sends all of Text, in pieces of at most 1024 bytes.
    bool Send(std::string_view Text);
    // Receives up to Size bytes: the count, 0 when the peer closed the
    // connection, -1 on an error or when nothing came within the reply wait.
    int Receive(char* Buffer, int Size);
    void Close() noexcept { socket_.reset(); }

private:
    bool WaitFor(bool Write, DWORD StepMs);

    TSocket socket_;
    TDeadline deadline_;
    TDeliveryLimits limits_;
};

}  // namespace crashreport
