/*
 * Runs the blocking WinInet send and body reads of one HTTP request on a worker thread, and moves
 * and resets the request's handles. The owner's Send or Read stores the call's inputs, signals
 * go_, then pumps messages while it waits on done_. Serve, on the worker, runs the call, stores
 * result_ and error_, and signals done_. Two references decide who deletes the object: the owner
 * drops one in Release, the thread drops the other when Serve ends.
 */
#include "webtransfer/WebTransferCalls.h"

#include <algorithm>
#include <new>
#include <utility>

#include "rtl/Forms.h"

namespace webtransfer {

// Takes the thread pointer and leaves the other request's pointer null, so the moved-from
// request's reset does not release the thread.
HttpRequest::HttpRequest(HttpRequest&& other) noexcept
    : connection(std::move(other.connection)),
      request(std::move(other.request)),
      calls(std::exchange(other.calls, nullptr))
{
}

HttpRequest& HttpRequest::operator=(HttpRequest&& other) noexcept
{
    if (this != &other) {
        // Lets go of what this request held first, so the thread and handles it owned are not
        // leaked when overwritten.
        reset();
        connection = std::move(other.connection);
        request = std::move(other.request);
        calls = std::exchange(other.calls, nullptr);
    }
    return *this;
}

// While a call thread owns the handles, the request handle is the thread's, so header queries
// through get() reach it.
HINTERNET HttpRequest::get() const noexcept { return calls != nullptr ? calls->Handle() : request.get(); }

void HttpRequest::reset() noexcept
{
    if (calls != nullptr)
        std::exchange(calls, nullptr)->Release();
    request.reset();
    connection.reset();
}

namespace {

// How often a wait for a call looks at the owner's cancel flag when no
// message comes.
constexpr DWORD kCancelLookMs = 100;

}  // namespace

// Both events auto-reset, so each SetEvent is taken by exactly one wait.
HttpCallThread::HttpCallThread(HMODULE module, DWORD lifetimeMs, const bool& cancel)
    : module_(module),
      cancel_(cancel),
      start_(GetTickCount()),
      lifetimeMs_(lifetimeMs),
      go_(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      done_(CreateEventA(nullptr, FALSE, FALSE, nullptr))
{
}

HttpCallThread* HttpCallThread::Start(HttpRequest& request, std::shared_ptr<void> session, DWORD lifetimeMs,
                                      const bool& cancel)
{
    HMODULE module = nullptr;
    // Getting the handle from ThreadProc's address adds a reference to this module, so the module
    // stays loaded while the thread's code runs. FreeLibraryAndExitThread drops that reference on
    // the thread's success path, and FreeLibrary drops it below on failure.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ThreadProc), &module))
        return nullptr;
    auto* calls = new (std::nothrow) HttpCallThread(module, lifetimeMs, cancel);
    if (calls != nullptr && calls->go_ && calls->done_) {
        calls->session_ = std::move(session);
        calls->request_ = std::move(request);
        rtl::KernelHandle thread(CreateThread(nullptr, 0, &ThreadProc, calls, 0, nullptr));
        if (thread)
            return calls;
        // The thread never started, so the handles go back to the caller.
        request = std::move(calls->request_);
    }
    // With the object built, the failure came from CreateEventA or CreateThread; its error is kept
    // across the delete and FreeLibrary.
    const DWORD error = calls != nullptr ? GetLastError() : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    delete calls;
    FreeLibrary(module);
    SetLastError(error);
    return nullptr;
}

bool HttpCallThread::Send(const std::string& header, DWORD waitMs, DWORD& error)
{
    header_ = header;
    return Run(Call::Send, waitMs, error);
}

bool HttpCallThread::Read(DWORD size, bool available, DWORD waitMs, const char*& data, DWORD& count, DWORD& error)
{
    // The buffer only grows. Count is zeroed so that a failed call reports no bytes.
    if (buffer_.size() < size)
        buffer_.resize(size);
    size_ = size;
    available_ = available;
    count = 0;
    if (!Run(Call::Read, waitMs, error))
        return false;
    data = buffer_.data();
    count = count_;
    return true;
}

bool HttpCallThread::Run(Call call, DWORD waitMs, DWORD& error)
{
    // Preset so that a false return without another error reports a time-out, including every call
    // after a give-up.
    error = ERROR_INTERNET_TIMEOUT;
    if (gaveUp_)
        return false;
    call_ = call;
    SetEvent(go_.get());
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        const DWORD left = elapsed < waitMs ? waitMs - elapsed : 0;
        const HANDLE done = done_.get();
        const DWORD wait = MsgWaitForMultipleObjects(1, &done, FALSE, std::min(left, kCancelLookMs), QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0) {
            error = result_ ? 0 : error_;
            return result_;
        }
        if (wait == WAIT_OBJECT_0 + 1)
            rtl::ProcessMessages();
        const bool cancelled = cancel_;
        // Example: with waitMs 250 and no messages, the waits last 100, 100, then 50; that last
        // one times out with left at 50, which is at most 100, so the call is given up. A pumped
        // message loops on, and any other wait result counts as timed out.
        const bool timedOut = left == 0 || (wait == WAIT_TIMEOUT ? left <= kCancelLookMs : wait != WAIT_OBJECT_0 + 1);
        if (cancelled || timedOut) {
            // Given up: the call goes on, and its result is nobody's.
            gaveUp_ = true;
            if (cancelled)
                error = ERROR_INTERNET_OPERATION_CANCELLED;
            return false;
        }
    }
}

void HttpCallThread::Release() noexcept
{
    // Set before go_ is signalled, so a thread woken by it sees the release; a thread busy in a
    // call sees it at its next wait.
    InterlockedExchange(&released_, 1);
    SetEvent(go_.get());
    Drop();
}

void HttpCallThread::Drop() noexcept
{
    if (InterlockedDecrement(&refs_) == 0)
        delete this;  // the handles close here, after every call
}

DWORD WINAPI HttpCallThread::ThreadProc(void* param)
{
    auto* calls = static_cast<HttpCallThread*>(param);
    // Read before Drop, which may delete the object.
    const HMODULE module = calls->module_;
    calls->Serve();
    calls->Drop();
    FreeLibraryAndExitThread(module, 0);
}

void HttpCallThread::Serve()
{
    // Ends with the owner's release, or once the owner's time is over.
    for (;;) {
        const DWORD elapsed = GetTickCount() - start_;
        const DWORD left = elapsed < lifetimeMs_ ? lifetimeMs_ - elapsed : 0;
        // A wait that times out (the lifetime is over) or fails also ends the thread.
        if (WaitForSingleObject(go_.get(), left) != WAIT_OBJECT_0 || released_)
            return;
        const HINTERNET handle = request_.get();
        if (call_ == Call::Send) {
            const char* const extra = header_.empty() ? nullptr : header_.c_str();
            result_ = HttpSendRequestA(handle, extra, static_cast<DWORD>(header_.size()), nullptr, 0) != 0;
        } else {
            result_ = ReadBody();
        }
        // Read on this thread right after the call; SetEvent then hands result_ and error_ to the
        // owner.
        error_ = result_ ? 0 : GetLastError();
        SetEvent(done_.get());
    }
}

bool HttpCallThread::ReadBody()
{
    // WinInet fills a read's whole buffer before it returns; what has come
    // is read instead, once something has (none available: the end).
    DWORD available = 0;
    if (available_ && !InternetQueryDataAvailable(request_.get(), &available, 0, 0))
        return false;
    // Example: with size_ 4096 and 300 bytes available, the read takes 300. With 0 available, or
    // without available_, it asks for size_.
    const DWORD size = available > 0 && available < size_ ? available : size_;
    return InternetReadFile(request_.get(), buffer_.data(), size, &count_) != 0;
}

}  // namespace webtransfer
