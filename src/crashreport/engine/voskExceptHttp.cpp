#include "crashreport/engine/voskExceptHttp.h"

#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskStrings.h"

namespace crashreport {

namespace {

constexpr size_t kReplyPiece = 5120;
// Interim answers ("100 Continue") passed over at the most.
constexpr int kMaxInterimAnswers = 8;
constexpr size_t kMaxReplyHeader = 64 * 1024;
constexpr size_t kFileBlock = 1024;

// "user:password@host" loses its user information: it belongs in no host
// name, Host header or name lookup.
std::string WithoutUserInfo(const std::string& Host)
{
    const size_t at = Host.rfind('@');
    return at == std::string::npos ? Host : Host.substr(at + 1);
}

bool IsDecimal(const std::string& Text)
{
    return !Text.empty() && Text.size() <= 5 &&
           std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host:port" into its parts; Port stays as it is without a decimal port.
void SplitHostPort(const std::string& Text, std::string& Host, int& Port)
{
    const size_t colon = Text.find(':');
    Host = Text.substr(0, colon);
    if (colon == std::string::npos)
        return;
    std::string port = Text.substr(colon + 1);
    port = port.substr(0, port.find(':'));
    if (IsDecimal(port))
        Port = std::stoi(port);
}

// Text of the form goes as UTF-8: names in their quoted strings as they
// stand (as browsers send them, and as receivers read them), a field's
// value with its charset named when it holds more than ASCII.
std::string FieldPart(const std::string& Boundary, const std::string& Name, const std::string& Value)
{
    return "\r\n--" + Boundary + "\r\nContent-Disposition: form-data; name=" + QuotedString(Utf8Text(Name)) +
           (HasEightBit(Value) ? "\r\nContent-Type: text/plain; charset=UTF-8" : "") + "\r\n\r\n" + Utf8Text(Value);
}

std::string FilePartHeader(const std::string& Boundary, const TSendFile& File)
{
    return "\r\n--" + Boundary + "\r\nContent-Disposition: form-data; name=" + QuotedString(Utf8Text(File.FieldName)) +
           "; filename=" + QuotedString(Utf8Text(File.SendAsName)) +
           "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string ClosingLine(const std::string& Boundary) { return "\r\n--" + Boundary + "--\r\n"; }

// The status of an answer: its second blank-separated word.
std::string StatusOf(const std::string& Reply)
{
    const size_t lineEnd = Reply.find("\r\n");
    const std::string line = Reply.substr(0, lineEnd);
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return {};
    const size_t start = line.find_first_not_of(' ', blank);
    if (start == std::string::npos)
        return {};
    return line.substr(start, line.find(' ', start) - start);
}

bool IsHostChar(char C)
{
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
           C == '_';
}

bool IsHexDigit(char C) { return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'); }

// "host", "host:port" or "[v6 address]:port", without user information.
bool IsAuthority(std::string_view Authority)
{
    std::string_view host = Authority;
    if (const size_t colon = Authority.rfind(':');
        colon != std::string_view::npos && Authority.find(']', colon) == std::string_view::npos) {
        const std::string port(Authority.substr(colon + 1));
        if (!IsDecimal(port) || std::stoi(port) == 0 || std::stoi(port) > 65535)
            return false;
        host = Authority.substr(0, colon);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
    return !host.empty() && std::all_of(host.begin(), host.end(), IsHostChar);
}

// The rest of an address (path, query, fragment) as the shell may get it:
// what an address may hold stands as it is, every other byte as %XX (also a
// "%" that begins no escape, and the quote "'").
std::string EncodedAddressRest(std::string_view Rest)
{
    static const std::string_view kKept = "-._~!$&()*+,;=:@/?#";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    for (size_t n = 0; n < Rest.size(); ++n) {
        const char c = Rest[n];
        const bool escape = c == '%' && n + 2 < Rest.size() && IsHexDigit(Rest[n + 1]) && IsHexDigit(Rest[n + 2]);
        if (IsHostChar(c) || kKept.find(c) != std::string_view::npos || escape) {
            result += c;
        } else {
            const auto byte = static_cast<uint8_t>(c);
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 15];
        }
    }
    return result;
}

}  // namespace

bool WebAddressToOpen(const std::string& Location, std::string& Address)
{
    Address.clear();
    // Quotes, blanks and control characters end no address well: they could
    // end the argument that carries it to the program that opens it.
    const bool plain = std::none_of(Location.begin(), Location.end(), [](char c) {
        const auto byte = static_cast<uint8_t>(c);
        return byte <= ' ' || byte == 0x7F || c == '"';
    });
    const size_t schemeEnd = Location.find("://");
    const std::string scheme = LowCaseStr(Location.substr(0, schemeEnd));
    if (!plain || schemeEnd == std::string::npos || (scheme != "http" && scheme != "https"))
        return false;
    const size_t restStart = Location.find_first_of("/?#", schemeEnd + 3);
    const std::string_view authority = std::string_view(Location).substr(
        schemeEnd + 3, restStart == std::string::npos ? std::string::npos : restStart - schemeEnd - 3);
    if (!IsAuthority(authority))
        return false;
    Address = scheme + "://" + std::string(authority);
    if (restStart != std::string::npos)
        Address += EncodedAddressRest(std::string_view(Location).substr(restStart));
    return true;
}

void SetUploadConfig(const TUploadConfig& Config) { TGuardedConfig<TUploadConfig>::Of().Set(Config); }

TUploadConfig GetUploadConfig() { return TGuardedConfig<TUploadConfig>::Of().Get(); }

bool GetSystemProxy(std::string& Proxy)
{
    Proxy.clear();
    rtl::ModuleHandle wininet(LoadLibraryA("wininet.dll"));
    if (!wininet)
        return false;
    using TQueryOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD*);
    const auto query =
        reinterpret_cast<TQueryOption>(reinterpret_cast<void*>(GetProcAddress(wininet.get(), "InternetQueryOptionA")));
    if (query == nullptr)
        return false;
    constexpr DWORD kOptionProxy = 38;
    struct TProxyInfo {
        DWORD AccessType;
        const char* Proxy;
        const char* ProxyBypass;
    };
    DWORD size = 0;
    query(nullptr, kOptionProxy, nullptr, &size);
    if (size < sizeof(TProxyInfo))
        return false;
    std::vector<uint8_t> buffer(size);
    if (!query(nullptr, kOptionProxy, buffer.data(), &size))
        return false;
    const auto* info = reinterpret_cast<const TProxyInfo*>(buffer.data());
    constexpr DWORD kAccessProxy = 3;
    if (info->AccessType == kAccessProxy && info->Proxy != nullptr)
        Proxy = TrimmedStr(info->Proxy);
    return !Proxy.empty();
}

std::string StripProxyText(const std::string& Text)
{
    std::string rest = Text;
    if (const size_t scheme = rest.find("://"); scheme != std::string::npos)
        rest.erase(0, scheme + 3);
    if (const int http = PosText("http=", rest); http > 0) {
        rest.erase(0, static_cast<size_t>(http) + 4);
        rest = rest.substr(0, rest.find_first_of(" ;"));
    }
    return rest;
}

bool CheckHttpStatus(const std::string& Reply)
{
    const std::string status = StatusOf(Reply);
    if (status == "302") {
        const std::string head = Reply.substr(0, Reply.find("\r\n\r\n"));
        if (const int at = PosText("\r\nLocation: ", head); at > 0) {
            const size_t start = static_cast<size_t>(at) + 11;
            const std::string location =
                TrimmedStr(std::string_view(head).substr(start, head.find("\r\n", start) - start));
            std::string address;
            if (WebAddressToOpen(location, address))
                ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
            else
                OutputDebugStringA(
                    "voskExcept: the upload's answer names no well-formed web address; it is not opened");
        }
        return true;
    }
    return status == "200";
}

bool ReadHttpReply(TConnection& Connection)
{
    std::string reply;
    bool closed = false;
    for (int interim = 0;;) {
        // Interim answers ("100 Continue") come before the real one; a peer
        // that sends nothing else gets a failure.
        while (StatusOf(reply) == "100") {
            const size_t end = reply.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            reply.erase(0, end + 4);
            if (++interim > kMaxInterimAnswers)
                return false;
        }
        const bool headComplete = reply.find("\r\n\r\n") != std::string::npos;
        if (reply.find("\r\n") != std::string::npos && StatusOf(reply) != "100" &&
            (headComplete || closed || reply.size() > kMaxReplyHeader))
            return CheckHttpStatus(reply);
        if (closed || reply.size() > kMaxReplyHeader)
            return false;
        char piece[kReplyPiece];
        const int received = Connection.Receive(piece, sizeof piece);
        if (received < 0)
            return false;
        if (received == 0)
            closed = true;
        else
            reply.append(piece, static_cast<size_t>(received));
    }
}

bool UploadAttachmentPart(TConnection& Connection, const TSendFile& File, int64_t Size, const std::string& Boundary,
                          const TSendContext& Context)
{
    rtl::FileHandle file(CreateFileA(File.FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    if (Size <= 0)
        return true;
    if (!SmtpSend(Connection, FilePartHeader(Boundary, File)))
        return false;
    // A file that came to hold the boundary since it was checked ends the
    // upload before the boundary is sent.
    TBoundaryScan scan(Boundary);
    char block[kFileBlock];
    for (int64_t done = 0; done < Size;) {
        const DWORD wanted = static_cast<DWORD>(std::min<int64_t>(sizeof block, Size - done));
        DWORD got = 0;
        if (!ReadFile(file.get(), block, wanted, &got, nullptr) || got != wanted)
            return false;
        scan.Feed(std::string_view(block, got));
        if (scan.Found() || !SmtpSend(Connection, std::string_view(block, got)))
            return false;
        done += got;
        SetProgressPosition(Context, static_cast<int>(done * 1000 / Size));
    }
    return true;
}

namespace {

// The form of one upload: the fields as one text, the files that exist with
// their sizes, and the length of the body the server counts.
struct TUploadForm {
    struct TPart {
        const TSendFile* File;
        int64_t Size;
    };
    std::string Boundary;  // occurs nowhere in the fields, names and files
    std::string Fields;
    std::vector<TPart> Parts;
    int64_t ContentLength = 0;
};

// False when no boundary could be found that the content does not hold.
bool BuildUploadForm(const TSendContext& Context, TUploadForm& Form)
{
    std::string text;
    for (const auto& [name, value] : Context.Fields)
        text += Utf8Text(name) + "\n" + Utf8Text(value) + "\n";
    for (const TSendFile& file : Context.Files)
        text += Utf8Text(file.SendAsName) + "\n" + Utf8Text(file.FieldName) + "\n";
    Form.Boundary = ChooseMultipartBoundary(text, Context.Files);
    if (Form.Boundary.empty())
        return false;
    for (const auto& [name, value] : Context.Fields)
        Form.Fields += FieldPart(Form.Boundary, name, value);
    // Every part begins with CR LF; the first of them ends the header block,
    // so the body the server counts is everything sent after it.
    Form.ContentLength = static_cast<int64_t>(Form.Fields.size() + ClosingLine(Form.Boundary).size()) - 2;
    for (const TSendFile& file : Context.Files) {
        const int64_t size = SendFileSize(file.FileName);
        if (size < 0)
            continue;
        Form.Parts.push_back({&file, size});
        if (size > 0)
            Form.ContentLength += static_cast<int64_t>(FilePartHeader(Form.Boundary, file).size()) + size;
    }
    return true;
}

void PlanUploadProgress(const TSendContext& Context, const TUploadForm& Form)
{
    AddProgressArea(Context, "ConnMsg", 100);
    AddProgressArea(Context, nullptr, 100);
    AddProgressArea(Context, "FieldMsg", 100 + static_cast<int64_t>(Form.Fields.size()));
    for (const TUploadForm::TPart& part : Form.Parts)
        if (part.Size > 0)
            AddProgressArea(Context, "SendAttMsg",
                            (static_cast<int64_t>(FilePartHeader(Form.Boundary, *part.File).size()) + part.Size) / 16);
    AddProgressArea(Context, nullptr, 100);
    AddProgressArea(Context, "SendFinalMsg", 500);
}

// Where the upload goes: the server's host and port (the Host header), the
// path, and the host and port connected to (the proxy's, when there is one).
struct TUploadTarget {
    std::string Host;
    int Port = 0;
    std::string Path;
    std::string ConnectHost;
    int ConnectPort = 0;
    bool ThroughProxy = false;
};

// "scheme://host/path": the host (without user information, perhaps with
// its own port) and the path ("/" when there is none). False without a host.
bool ResolveUploadTarget(const TSendContext& Context, TUploadTarget& Target)
{
    const std::string address = StripProxyText(Context.HttpServer);
    const size_t slash = address.find('/');
    Target.Path = slash == std::string::npos ? "/" : address.substr(slash);
    Target.Port = Context.HttpPort;
    SplitHostPort(WithoutUserInfo(address.substr(0, slash)), Target.Host, Target.Port);
    if (Target.Host.empty())
        return false;
    Target.ConnectHost = Target.Host;
    Target.ConnectPort = Target.Port;
    const TUploadConfig config = GetUploadConfig();
    std::string proxy = config.Proxy;
    if (proxy.empty() && config.UseSystemProxy)
        GetSystemProxy(proxy);
    proxy = WithoutUserInfo(StripProxyText(proxy));
    Target.ThroughProxy = !proxy.empty();
    if (Target.ThroughProxy)
        SplitHostPort(proxy, Target.ConnectHost, Target.ConnectPort);
    return true;
}

// The request line and the header block (a proxy takes the whole address
// in the request line).
// The boundary is quoted: it holds "=", which a token may not.
std::string UploadRequestHead(const TSendContext& Context, const TUploadTarget& Target, const TUploadForm& Form)
{
    const std::string hostPort = Target.Host + ":" + std::to_string(Target.Port);
    const std::string target = Target.ThroughProxy ? "http://" + hostPort + Target.Path : Target.Path;
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + hostPort +
                       "\r\nConnection: close\r\nPragma: no-cache\r\nUser-Agent: voskExcept/3.0\r\n"
                       "Content-Type: multipart/form-data; boundary=\"" +
                       Form.Boundary + "\"\r\nContent-Length: " + std::to_string(Form.ContentLength) + "\r\n";
    if (!Context.MailFrom.empty())
        head += "From: " + EnvelopeAddress(Context.MailFrom) + "\r\n";
    if (!Context.HttpAccount.empty() || !Context.HttpPassword.empty())
        head += "Authorization: Basic " + Base64Encode(Context.HttpAccount + ":" + Context.HttpPassword) + "\r\n";
    return head;
}

// The file parts and the closing line; false when a part or the closing
// line could not be sent whole.
bool SendUploadFiles(TConnection& Connection, const TSendContext& Context, const TUploadForm& Form)
{
    for (const TUploadForm::TPart& part : Form.Parts) {
        if (!UploadAttachmentPart(Connection, *part.File, part.Size, Form.Boundary, Context)) {
            SmtpSend(Connection, ClosingLine(Form.Boundary));
            return false;
        }
        if (part.Size > 0)
            AdvanceProgress(Context);
    }
    return SmtpSend(Connection, ClosingLine(Form.Boundary));
}

}  // namespace

bool HttpUpload(const TSendContext& Context)
{
    TUploadForm form;
    if (!BuildUploadForm(Context, form))
        return false;
    PlanUploadProgress(Context, form);
    AdvanceProgress(Context);  // onto the first area of the upload
    TUploadTarget target;
    if (!ResolveUploadTarget(Context, target))
        return false;
    TConnection connection(GetDeliveryLimits().SessionMs(form.ContentLength));
    if (!SmtpConnect(target.ConnectHost, target.ConnectPort, connection, Context))
        return false;
    if (!SmtpSend(connection, UploadRequestHead(Context, target, form) + form.Fields))
        return false;
    AdvanceProgress(Context);
    if (!SendUploadFiles(connection, Context, form))
        return false;
    AdvanceProgress(Context);
    const bool accepted = ReadHttpReply(connection);
    AdvanceProgress(Context);
    return accepted;
}

}  // namespace crashreport
