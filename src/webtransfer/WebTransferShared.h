// Pieces shared by the transfer routines of the component (HTTP, file
// share, FTP, upload): the owner of a WinInet handle, an HTTP request with its
// connection, and the download target that is removed unless the transfer
// completed.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <string>

#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "webtransfer/WebTransfer.h"

namespace webtransfer {

struct InternetHandleTraits {
    using Handle = HINTERNET;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { InternetCloseHandle(h); }
};

class HttpCallThread;  // WebTransferCalls.h

// One HTTP request with the connection it runs on (closing the connection
// would end the request, so the request goes first). When its blocking
// calls run on a thread of their own (WebTransferCalls.h), that thread holds
// the handles, and reset() lets go of it.
struct HttpRequest {
    InternetHandle connection;  // null for a request opened from a URL alone
    InternetHandle request;
    HttpCallThread* calls = nullptr;

    HttpRequest() = default;
    HttpRequest(HttpRequest&& other) noexcept;
    HttpRequest& operator=(HttpRequest&& other) noexcept;
    ~HttpRequest() { reset(); }

    explicit operator bool() const noexcept { return request || calls != nullptr; }
    HINTERNET get() const noexcept;
    void reset() noexcept;
};

// A target file created (or truncated) for writing and removed again unless
// Keep() was called. A file that could not be opened is never removed.
class TargetFile {
public:
    explicit TargetFile(std::string path) : path_(std::move(path))
    {
        handle_.reset(CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        keep_ = !handle_;
    }
    ~TargetFile()
    {
        if (!keep_)
            Remove();
    }
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;
    bool IsOpen() const noexcept { return static_cast<bool>(handle_); }
    // Writes all bytes; false (with the system's error in *error) when they did not all go.
    bool Write(const void* data, DWORD count, DWORD* error)
    {
        DWORD written = 0;
        if (!WriteFile(handle_.get(), data, count, &written, nullptr)) {
            *error = GetLastError();
            return false;
        }
        if (written != count) {
            *error = ERROR_HANDLE_DISK_FULL;
            return false;
        }
        return true;
    }
    void Close() noexcept { handle_.reset(); }
    void Keep() noexcept
    {
        Close();
        keep_ = true;
    }
    void Remove() noexcept
    {
        Close();
        if (!keep_)
            DeleteFileA(path_.c_str());
        keep_ = true;
    }

private:
    std::string path_;
    rtl::FileHandle handle_;
    bool keep_ = false;
};

// Sets a flag for the lifetime of the object.
class FlagScope {
public:
    explicit FlagScope(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace webtransfer
