// The requests of an HTTP download: each runs on a connection of its own
// that carries the component's time-outs, redirects are followed here (at
// most kMaxRedirects of them) rather than inside WinInet, and a login is
// asked for where the item says so.
//
// WinInet follows redirects without limit when left to it, and the time-outs
// of a session do not reach the requests that InternetOpenUrlA makes on every
// system; a connection of our own is where both are under control.
#include "webtransfer/WebTransfer.h"

#include <windows.h>
#include <wininet.h>

#include "rtl/SysUtils.h"
#include "webtransfer/WebTransferCalls.h"
#include "webtransfer/WebTransferShared.h"
#include "webtransfer/WtBase64.h"
#include "webtransfer/WtLogin.h"

namespace webtransfer {

namespace {

// The URL as a person should see it: without "user:password@" in front of the host.
std::string WithoutCredentials(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = url.find('/', hostStart);
    const size_t at = url.find('@', hostStart);
    if (at == std::string::npos || (slash != std::string::npos && at > slash))
        return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

bool IsRedirect(DWORD status)
{
    return status == HTTP_STATUS_MOVED || status == HTTP_STATUS_REDIRECT || status == HTTP_STATUS_REDIRECT_METHOD ||
           status == HTTP_STATUS_REDIRECT_KEEP_VERB || status == 308;
}

bool IsHttpUrl(const std::string& url)
{
    const std::string scheme = rtl::LowerCase(url.substr(0, url.find("://") + 3));
    return scheme == "http://" || scheme == "https://";
}

// The absolute http or https URL that a redirect answer points to; empty
// when it names none.
std::string RedirectTarget(HINTERNET request, const std::string& base)
{
    char location[INTERNET_MAX_URL_LENGTH] = {};
    DWORD size = sizeof location;
    if (!HttpQueryInfoA(request, HTTP_QUERY_LOCATION, location, &size, nullptr))
        return std::string();
    char combined[INTERNET_MAX_URL_LENGTH] = {};
    DWORD length = sizeof combined;
    if (!InternetCombineUrlA(base.c_str(), location, combined, &length, ICU_NO_ENCODE))
        return std::string();
    const std::string target(combined, length);
    return IsHttpUrl(target) ? target : std::string();
}

// Scheme and host (with port) of a URL, for comparing origins.
std::string Origin(const std::string& url)
{
    return rtl::LowerCase(url.substr(0, url.find("://")) + "://" + TWebTransfer::UrlHostPart(url));
}

}  // namespace

void TWebTransfer::ApplyTimeout(void* handle) const
{
    if (handle == nullptr || Timeout <= 0)
        return;
    DWORD ms = static_cast<DWORD>(Timeout) * 1000;
    for (DWORD option :
         {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT})
        InternetSetOptionA(static_cast<HINTERNET>(handle), option, &ms, sizeof ms);
}

bool TWebTransfer::DeadlinePassed() const
{
    return Deadline > 0 && GetTickCount() - downloadStart_ >= static_cast<DWORD>(Deadline) * 1000;
}

unsigned long TWebTransfer::RemainingMs() const
{
    if (Deadline <= 0)
        return INFINITE;
    const DWORD limit = static_cast<DWORD>(Deadline) * 1000;
    const DWORD elapsed = GetTickCount() - downloadStart_;
    return elapsed < limit ? limit - elapsed : 0;
}

unsigned long TWebTransfer::CallError(unsigned long error, unsigned long startTick) const
{
    // Some systems hand on the socket's own error (WSAETIMEDOUT,
    // WSAECONNABORTED, WSAECONNRESET), which WinInet has no text for.
    constexpr DWORD kSocketTimedOut = 10060, kSocketAborted = 10053, kSocketReset = 10054;
    if (error == kSocketTimedOut)
        return ERROR_INTERNET_TIMEOUT;
    if (error == kSocketAborted)
        error = ERROR_INTERNET_CONNECTION_ABORTED;
    if (error == kSocketReset)
        return ERROR_INTERNET_CONNECTION_RESET;
    // Wine reports a server that stays silent past the time-out as an
    // aborted connection.
    const DWORD waited = GetTickCount() - startTick;
    if (error == ERROR_INTERNET_CONNECTION_ABORTED && Timeout > 0 && waited >= static_cast<DWORD>(Timeout) * 900)
        return ERROR_INTERNET_TIMEOUT;
    return error;
}

bool TWebTransfer::SendRequest(HttpRequest& request, const std::string& header)
{
    // The request's blocking calls run on a thread of its own, waited for no
    // longer than the deadline and not at all once the run is cancelled
    // (WebTransferCalls.h); without that thread, in the caller's.
    request.calls = HttpCallThread::Start(request, sessionOwner_, RemainingMs(), CancelRequested);
    if (request.calls == nullptr)
        return HttpSendRequestA(request.get(), header.empty() ? nullptr : header.c_str(),
                                static_cast<DWORD>(header.size()), nullptr, 0) != 0;
    DWORD error = 0;
    const bool sent = request.calls->Send(header, RemainingMs(), error);
    SetLastError(error);
    return sent;
}

bool TWebTransfer::ReadBody(HttpRequest& request, std::vector<char>& buffer, unsigned long size, bool available,
                            const char*& data, unsigned long& count, unsigned long& error)
{
    const DWORD start = GetTickCount();
    DWORD read = 0;
    bool ok = false;
    if (request.calls != nullptr) {
        ok = request.calls->Read(size, available, RemainingMs(), data, read, error);
    } else {
        if (buffer.size() < size)
            buffer.resize(size);
        data = buffer.data();
        ok = InternetReadFile(request.get(), buffer.data(), size, &read) != 0;
        error = ok ? 0 : GetLastError();
    }
    count = read;
    if (!ok)
        error = CallError(error, start);
    return ok;
}

HttpRequest TWebTransfer::SendHttpRequest(const std::string& url, const std::string& header, unsigned long flags)
{
    const auto session = static_cast<HINTERNET>(internetSession_);
    const char* const extra = header.empty() ? nullptr : header.c_str();
    HttpRequest result;
    if (!IsHttpUrl(url)) {
        // Other schemes (ftp://) are WinInet's own business, as they always were.
        result.request.reset(
            InternetOpenUrlA(session, url.c_str(), extra, static_cast<DWORD>(header.size()), flags, 0));
        return result;
    }
    char host[INTERNET_MAX_HOST_NAME_LENGTH] = {}, user[INTERNET_MAX_USER_NAME_LENGTH] = {},
         password[INTERNET_MAX_PASSWORD_LENGTH] = {}, path[INTERNET_MAX_URL_LENGTH] = {},
         query[INTERNET_MAX_URL_LENGTH] = {};
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    parts.lpszUserName = user;
    parts.dwUserNameLength = sizeof user;
    parts.lpszPassword = password;
    parts.dwPasswordLength = sizeof password;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof path;
    parts.lpszExtraInfo = query;
    parts.dwExtraInfoLength = sizeof query;
    if (!InternetCrackUrlA(url.c_str(), 0, 0, &parts))
        return result;
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    // Credentials written into the URL go with the connection, as WinInet
    // does with them when it opens the URL itself.
    result.connection.reset(InternetConnectA(session, host, parts.nPort, user[0] != '\0' ? user : nullptr,
                                             password[0] != '\0' ? password : nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!result.connection)
        return result;
    ApplyTimeout(result.connection.get());
    const std::string object = std::string(path[0] != '\0' ? path : "/") + query;
    result.request.reset(HttpOpenRequestA(result.connection.get(), "GET", object.c_str(), nullptr, nullptr, nullptr,
                                          flags | INTERNET_FLAG_NO_AUTO_REDIRECT | (secure ? INTERNET_FLAG_SECURE : 0),
                                          0));
    if (result.request && !SendRequest(result, header)) {
        const DWORD error = GetLastError();
        result.reset();
        SetLastError(error);
    }
    return result;
}

HttpRequest TWebTransfer::RequestAnswer(const std::string& url, const std::string& header, unsigned long flags,
                                        unsigned long& status, unsigned long& error)
{
    status = 0;
    error = CancelRequested ? ERROR_INTERNET_OPERATION_CANCELLED : ERROR_INTERNET_TIMEOUT;
    if (CancelRequested || DeadlinePassed())
        return HttpRequest();
    const DWORD sendStart = GetTickCount();
    HttpRequest request = SendHttpRequest(url, header, flags);
    error = GetLastError();
    if (!request) {
        error = CallError(error, sendStart);
        return request;
    }
    DWORD size = sizeof status;
    HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr);
    if (status == 0 && IsHttpUrl(url)) {
        // No status line: the server closed the connection without an answer.
        request.reset();
        error = ERROR_INTERNET_CONNECTION_ABORTED;
    }
    return request;
}

HttpRequest TWebTransfer::OpenHttpRequest(const std::string& url, const std::string& publicUrl,
                                          TWebTransferAuthentication authenticate, std::string& user,
                                          std::string& password)
{
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
    if (HTTPKeepAliveAuthentication)
        flags |= INTERNET_FLAG_KEEP_CONNECTION;
    const std::string loginCaption = "Connect to " + UrlHostName(WithoutCredentials(publicUrl));
    if (authenticate == TWebTransferAuthentication::waAlways && (user.empty() || password.empty())) {
        if (!LoginPrompt(loginCaption, user, password))
            return HttpRequest();
    }
    std::string current = url;
    int redirects = 0;
    for (;;) {
        // The login belongs to the server it was given for: a redirect to
        // another one does not take it along.
        std::string header;
        if ((!user.empty() || !password.empty()) && Origin(current) == Origin(url))
            header = "Authorization: Basic " + EncodeBase64(user + ":" + password) + "\r\n\r\n";
        DWORD status = 0, error = 0;
        HttpRequest request = RequestAnswer(current, header, flags, status, error);
        rtl::ProcessMessages();
        if (!request && CancelRequested)
            return HttpRequest();  // a cancelled run is no failure to tell of
        if (!request) {
            FailureReason = error;
            if (OnURLNotFound)
                OnURLNotFound(this, publicUrl);
            return HttpRequest();
        }
        if (IsRedirect(status) && redirects < kMaxRedirects) {
            const std::string target = RedirectTarget(request.get(), current);
            if (!target.empty()) {
                ++redirects;
                current = AddProxyCredentials(target);
                continue;
            }
        }
        if (status == HTTP_STATUS_DENIED && authenticate != TWebTransferAuthentication::waNever) {
            request.reset();
            if (!LoginPrompt(loginCaption, user, password))
                return HttpRequest();
            continue;
        }
        if (status >= 300) {
            request.reset();
            RaiseError(static_cast<int>(status), "Returned http error code " + rtl::IntToStr(status));
            return HttpRequest();
        }
        return request;
    }
}

}  // namespace webtransfer
