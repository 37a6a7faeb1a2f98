// The blocking WinInet calls of one HTTP request on a thread of the request's
// own: the send (which also reads the answer's status line and headers) and
// each read of the body. The download then waits for each call no longer
// than its deadline, whatever pace the server keeps: a server that sends a
// byte now and then keeps a call going for as long as it does (every byte
// starts the receive time-out anew), and nothing ends such a call from the
// outside (under Wine, closing a handle from another thread does not end a
// call blocked on it).
//
// Lifecycle: Start takes over the request's handles and starts the thread,
// which holds the module. The owner runs one call at a time and waits for it
// (pumping messages) until it returns or the time given passes; it reads the
// answer's headers through Handle() only between calls, and lets go with
// Release() on every path. The thread closes the handles and ends once it has
// been let go and its running call (one the owner gave up waiting for) has
// returned, so no handle is closed while a call may still use it. While no
// call runs the thread waits for the next one or its release, at most until
// the end of the time the owner has the thread for (its download's deadline,
// past which it runs no call); then it ends, leaving the handles to the
// owner's release.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <string>
#include <vector>

#include "rtl/Handles.h"
#include "webtransfer/WebTransferShared.h"

namespace webtransfer {

class HttpCallThread {
public:
    // Takes over the request's handles for lifetimeMs at most; null (the
    // handles left with the caller, GetLastError telling why) when no thread
    // could be started.
    static HttpCallThread* Start(HttpRequest& request, DWORD lifetimeMs);

    HINTERNET Handle() const noexcept { return request_.get(); }
    // HttpSendRequestA with the extra header lines. False when it failed or
    // waitMs passed first (error: the call's error, or ERROR_INTERNET_TIMEOUT).
    bool Send(const std::string& header, DWORD waitMs, DWORD& error);
    // InternetReadFile of up to size bytes into the thread's buffer; data
    // points there until the next call. False as for Send.
    bool Read(DWORD size, DWORD waitMs, const char*& data, DWORD& count, DWORD& error);
    // The owner lets go (see the lifecycle above).
    void Release() noexcept;

private:
    enum class Call { Send, Read };
    HttpCallThread(HMODULE module, DWORD lifetimeMs);
    ~HttpCallThread() = default;
    bool Run(Call call, DWORD waitMs, DWORD& error);
    static DWORD WINAPI ThreadProc(void* param);
    void Serve();
    void Drop() noexcept;

    HttpRequest request_;
    HMODULE module_;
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
    DWORD count_ = 0;
    DWORD error_ = 0;
    bool result_ = false;
};

}  // namespace webtransfer
