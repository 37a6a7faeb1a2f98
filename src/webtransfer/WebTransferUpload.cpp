// HTTP upload of the transfer component: one local file sent as the body of
// a POST or PUT request, in blocks with progress, over the run's session.
//
// The request is finished (and the server's answer read) only when the whole
// body went out; a cancelled or failed upload closes the request at once, as
// the server would otherwise wait for the rest of the body and the client for
// an answer that never comes.
#include "webtransfer/WebTransfer.h"

#include <windows.h>
#include <wininet.h>

#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransferShared.h"

namespace webtransfer {

namespace {

constexpr DWORD kUploadBlock = 4096;

// Host name and port of a URL's host part ("host:port"); the scheme's port
// when none is written.
void SplitHostPort(const std::string& url, const std::string& hostPart, std::string& host, INTERNET_PORT& port,
                   bool& secure)
{
    secure = rtl::UpperCase(url.substr(0, 8)) == "HTTPS://";
    port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    host = hostPart;
    const size_t colon = host.rfind(':');
    // A bracketed IPv6 address holds colons of its own.
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        const int number = rtl::StrToIntDef(host.substr(colon + 1), -1);
        if (number > 0 && number <= 65535)
            port = static_cast<INTERNET_PORT>(number);
        host.erase(colon);
    }
}

}  // namespace

std::string WinInetErrorText(unsigned long code)
{
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleA("wininet.dll"), code, 0, text, sizeof text, nullptr);
    return std::string(text, length);
}

void TWebTransfer::RaiseInternetError(unsigned long code)
{
    std::string text = rtl::Trim(WinInetErrorText(code));
    if (text.empty())
        text = rtl::SysErrorMessage(code);
    RaiseError(static_cast<int>(code), text);
}

std::string TWebTransfer::UrlPathPart(const std::string& url)
{
    const size_t scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    const size_t at = rest.find('@');
    if (at != std::string::npos)
        rest.erase(0, at + 1);
    const size_t slash = rest.find('/');
    return slash == std::string::npos ? rest : rest.substr(slash);
}

bool TWebTransfer::HttpUploadFile(const std::string& url, const std::string& targetDir,
                                  const std::string& targetFilename, TWebTransferHTTPCommand command)
{
    if (auto* ui = Ui())
        ui->Animate->OpenResource(258);  // a missing clip is ignored
    const std::string name = UrlFileName(url);
    const std::string requestUrl = AddProxyCredentials(url);

    SetTransferLabel(name, DlgFromServerLabel, UrlHostPart(requestUrl));

    const std::string local = JoinPath(targetDir, targetFilename.empty() ? name : targetFilename);
    if (!rtl::FileExists(local))
        return false;

    const std::string hostPart = UrlHostPart(requestUrl);
    const std::string path = UrlPathPart(requestUrl);
    std::string host;
    INTERNET_PORT port = 0;
    bool secure = false;
    SplitHostPort(requestUrl, hostPart, host, port, secure);

    InternetHandle connection(InternetConnectA(static_cast<HINTERNET>(internetSession_), host.c_str(), port, nullptr,
                                               nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    ApplyTimeout(connection.get());
    InternetHandle request;
    if (connection)
        request.reset(HttpOpenRequestA(connection.get(), command == TWebTransferHTTPCommand::hcPut ? "PUT" : "POST",
                                       path.c_str(), nullptr, nullptr, nullptr,
                                       INTERNET_FLAG_NO_CACHE_WRITE | (secure ? INTERNET_FLAG_SECURE : 0), 0));
    if (!request) {
        RaiseError(weCannotConnect, "Cannot connect to server " + hostPart);
        return false;
    }

    rtl::FileHandle file(CreateFileA(local.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        RaiseError(weCannotOpenSource, "Cannot open source file " + local);
        return false;
    }
    LARGE_INTEGER fileSize{};
    GetFileSizeEx(file.get(), &fileSize);
    const auto size = static_cast<uint32_t>(fileSize.QuadPart);

    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = size;
    if (!HttpSendRequestExA(request.get(), &buffers, nullptr, HSR_INITIATE, 0)) {
        RaiseInternetError(GetLastError());
        return false;
    }

    if (!SendUploadBody(request, file.get(), size, local))
        return false;
    if (!HttpEndRequestA(request.get(), nullptr, 0, 0)) {
        RaiseInternetError(GetLastError());
        return false;
    }
    DWORD status = 0, length = sizeof status;
    HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr);
    if (status >= 300) {
        RaiseError(static_cast<int>(status), "Returned http error code " + rtl::IntToStr(status));
        return false;
    }
    return true;
}

bool TWebTransfer::SendUploadBody(InternetHandle& request, HANDLE file, uint32_t size, const std::string& local)
{
    const FlagScope uploading(uploading_);
    uint64_t done = 0;
    const DWORD start = GetTickCount();
    firstStep_ = true;
    std::vector<char> buffer(kUploadBlock);
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(file, buffer.data(), kUploadBlock, &count, nullptr)) {
            RaiseError(weCannotOpenSource, "Cannot open source file " + local);
            return false;
        }
        if (count > 0) {
            DWORD written = 0;
            if (!InternetWriteFile(request.get(), buffer.data(), count, &written) || written != count) {
                RaiseInternetError(GetLastError());
                return false;
            }
            done += count;
            ProgressStep(done, size, start, false);
        }
        if (count < kUploadBlock || CancelRequested)
            break;
    }
    // Only a complete body gets the request finished and its answer read.
    return done == size;
}

}  // namespace webtransfer
