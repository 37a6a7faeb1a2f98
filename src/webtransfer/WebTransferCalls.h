// The blocking WinInet calls of one HTTP request on a thread of the request's
// own: the send (which also reads the answer's status line and headers) and
// each read of the body. The download then waits for each call no longer
// than its deadline, whatever pace the server keeps: a server that sends a
// byte now and then keeps a call going for as long as it does (every byte
// starts the receive time-out anew), and nothing ends such a call from the
// outside (under Wine, closing a handle from another thread does not end a
// call blocked on it).
//
// The owner's cancel flag is looked at while it waits (after every message it
// pumps, and at least every kCancelLookMs): once it is set, the running call
// is given up at once, whatever the server does. A read may first wait for
// data to arrive (InternetQueryDataAvailable) and then take only what is
// there, so that it returns as soon as some bytes came: the owner asks for
// that while the server sends slowly, so that progress is seen byte by byte
// and a call given up ends with the server's next byte or its silence limit
// rather than when a whole block has come. (A fast server's reads take whole
// blocks: a wait for what is there costs more than the bytes it moves.)
//
// Lifecycle: Start takes over the request's handles and a share of the
// session they belong to, and starts the thread, which holds the module. The owner runs one call at a time and waits
// for it (pumping messages) until it returns or the time given passes; it reads the answer's headers through Handle()
// only between calls, and lets go with Release() on every path. The thread closes the handles and ends once it has been
// let go and its running call (one the owner gave up waiting for) has returned, so no handle is closed while a call may
// still use it; the session closes after them, when its last share goes. While no call runs the thread waits for the
// next one or its release, at most until the end of the time the owner has the thread for (its download's deadline,
// past which it runs no call); then it ends, leaving the handles to the
// owner's release.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <memory>
#include <string>
#include <vector>

#include "rtl/Handles.h"
#include "webtransfer/WebTransferShared.h"

namespace webtransfer {

class HttpCallThread {
public:
    // Takes over the request's handles for lifetimeMs at most, with a share
    // of their session; cancel is the owner's flag (it outlives every wait
    // of the owner). Null (the handles left with the caller, GetLastError
    // telling why) when no thread could be started.
    static HttpCallThread* Start(HttpRequest& request, std::shared_ptr<void> session, DWORD lifetimeMs,
                                 const bool& cancel);

    HINTERNET Handle() const noexcept { return request_.get(); }
    // HttpSendRequestA with the extra header lines. False when it failed,
    // waitMs passed first or the owner cancelled (error: the call's error,
    // ERROR_INTERNET_TIMEOUT or ERROR_INTERNET_OPERATION_CANCELLED).
    bool Send(const std::string& header, DWORD waitMs, DWORD& error);
    // Up to size bytes of the body into the thread's buffer (with
    // available: as many as have come, at least one, none at the end;
    // without: size bytes unless the body ends first); data points there
    // until the next call. False as for Send.
    bool Read(DWORD size, bool available, DWORD waitMs, const char*& data, DWORD& count, DWORD& error);
    // The owner lets go (see the lifecycle above).
    void Release() noexcept;

private:
    enum class Call { Send, Read };
    HttpCallThread(HMODULE module, DWORD lifetimeMs, const bool& cancel);
    ~HttpCallThread() = default;
    bool Run(Call call, DWORD waitMs, DWORD& error);
    static DWORD WINAPI ThreadProc(void* param);
    void Serve();
    // The body read of the thread (with available_: waits for data, then
    // reads what came).
    bool ReadBody();
    void Drop() noexcept;

    std::shared_ptr<void> session_;  // closes after the request's handles
    HttpRequest request_;
    HMODULE module_;
    const bool& cancel_;      // the owner's; read on the owner's thread only
    DWORD start_;             // tick at which the thread began
    DWORD lifetimeMs_;        // how long after it the owner may run a call
    rtl::KernelHandle go_;    // a call, or the release, is there for the thread
    rtl::KernelHandle done_;  // the call has returned
    volatile LONG refs_ = 2;  // the owner's and the thread's
    volatile LONG released_ = 0;
    bool gaveUp_ = false;  // a call was given up: no further call runs
    Call call_ = Call::Send;
    std::string header_;
    std::vector<char> buffer_;
    DWORD size_ = 0;
    bool available_ = false;
    DWORD count_ = 0;
    DWORD error_ = 0;
    bool result_ = false;
};

}  // namespace webtransfer
