/*
 * Implements the time-bounded TCP connection that the report channels share, together with the
 * Winsock session guard, the session-length arithmetic and the process-wide delivery limits. Every
 * connect, send and receive waits only through WaitFor, which uses select and cuts each step's
 * wait to what is left of the session deadline. Once the deadline has passed, WaitFor answers
 * false at once, so every later operation fails.
 */
#include "crashreport/engine/voskExceptConnection.h"

#include <algorithm>

namespace crashreport {

namespace {

constexpr size_t kSendPiece = 1024;

bool MakeNonBlocking(SOCKET Socket)
{
    u_long on = 1;
    return ioctlsocket(Socket, FIONBIO, &on) == 0;
}

}  // namespace

TWinsockSession::TWinsockSession(WORD Version) noexcept
{
    WSADATA data;
    started_ = WSAStartup(Version, &data) == 0;
}

TWinsockSession::~TWinsockSession()
{
    if (started_)
        WSACleanup();
}

DWORD TDeliveryLimits::SessionMs(int64_t Bytes) const
{
    // The rate is at least 1 to avoid division by zero. For example, 30 MB (31457280 bytes) at
    // 16384 bytes per second takes 1920000 ms, plus the 300000 ms base, which gives 2220000 ms,
    // about 37 minutes. The result is capped to fit a positive DWORD.
    const int64_t rate = std::max<DWORD>(SessionBytesPerSecond, 1);
    const int64_t total = static_cast<int64_t>(SessionBaseMs) + std::max<int64_t>(Bytes, 0) * 1000 / rate;
    return static_cast<DWORD>(std::min<int64_t>(total, 0x7FFFFFFF));
}

void SetDeliveryLimits(const TDeliveryLimits& Limits) { TGuardedConfig<TDeliveryLimits>::Of().Set(Limits); }

TDeliveryLimits GetDeliveryLimits() { return TGuardedConfig<TDeliveryLimits>::Of().Get(); }

DWORD TDeadline::Remaining() const noexcept
{
    // Unsigned subtraction keeps the elapsed time right even when GetTickCount wraps around.
    const DWORD passed = GetTickCount() - start_;
    return passed >= length_ ? 0 : length_ - passed;
}

DWORD TDeadline::Within(DWORD StepMs) const noexcept { return std::min(StepMs, Remaining()); }

TConnection::TConnection(DWORD SessionMs, const TDeliveryLimits& Limits) : deadline_(SessionMs), limits_(Limits) {}

TConnection::TConnection(TSocket Socket, DWORD SessionMs, const TDeliveryLimits& Limits)
    : deadline_(SessionMs), limits_(Limits)
{
    // If the socket cannot be made non-blocking, the by-value Socket closes it when the
    // constructor ends, and the connection stays unconnected.
    if (Socket && MakeNonBlocking(Socket.get()))
        socket_ = std::move(Socket);
}

bool TConnection::WaitFor(bool Write, DWORD StepMs)
{
    const DWORD wait = deadline_.Within(StepMs);
    if (!socket_ || wait == 0)
        return false;
    fd_set set, failed;
    FD_ZERO(&set);
    FD_ZERO(&failed);
    FD_SET(socket_.get(), &set);
    FD_SET(socket_.get(), &failed);
    timeval timeout{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000) * 1000};
    // The wait uses either the read set or the write set; a refused connect or a failure shows up
    // in the exception set.
    const int ready = select(0, Write ? nullptr : &set, Write ? &set : nullptr, &failed, &timeout);
    return ready > 0 && FD_ISSET(socket_.get(), &set) && !FD_ISSET(socket_.get(), &failed);
}

bool TConnection::Connect(const in_addr& Address, int Port)
{
    // Any earlier socket is dropped first, so every failure path below leaves Connected() false.
    socket_.reset();
    if (Port <= 0 || Port > 65535)
        return false;
    TSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s || !MakeNonBlocking(s.get()))
        return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<u_short>(Port));
    target.sin_addr = Address;
    // A non-blocking connect normally reports WSAEWOULDBLOCK, and completion is checked after the
    // wait.
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
        return false;
    socket_ = std::move(s);
    // A refused connection shows as an exception (or as writable with an error).
    int error = 0;
    int length = sizeof error;
    if (!WaitFor(true, limits_.ConnectMs) ||
        getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error != 0) {
        socket_.reset();
        return false;
    }
    return true;
}

bool TConnection::Send(std::string_view Text)
{
    while (!Text.empty()) {
        if (!socket_)
            return false;
        const int sent = send(socket_.get(), Text.data(), static_cast<int>(std::min(Text.size(), kSendPiece)), 0);
        if (sent > 0) {
            Text.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        // WSAEWOULDBLOCK means the send buffer is full, so the loop waits for room. Any other
        // error, a zero count or a time-out fails the send.
        if (sent == 0 || WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(true, limits_.SendWaitMs))
            return false;
    }
    return true;
}

int TConnection::Receive(char* Buffer, int Size)
{
    for (;;) {
        if (!WaitFor(false, limits_.ReplyWaitMs))
            return -1;
        const int received = recv(socket_.get(), Buffer, Size, 0);
        if (received >= 0)
            return received;
        // A would-block after select reported ready loops back into another bounded wait.
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return -1;
    }
}

}  // namespace crashreport
