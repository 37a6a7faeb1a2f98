#include "crashreport/engine/voskExceptSmtp.h"

#include <algorithm>
#include <cstdio>

#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskNVPrgrAlert.h"

namespace crashreport {

const char kMultipartBoundary[] = "----=_ReportPart_7c1e9a40";

namespace {

constexpr DWORD kReplyWaitMs = 7000;
constexpr size_t kSendPiece = 1024;
// A reply longer than this is no SMTP reply.
constexpr size_t kMaxReply = 64 * 1024;
// Base64 lines of 76 characters hold 57 bytes.
constexpr int kAttachmentLine = 57;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whether the socket becomes readable within the wait.
bool WaitReadable(SOCKET Socket, DWORD WaitMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Socket, &set);
    timeval timeout{static_cast<long>(WaitMs / 1000), static_cast<long>(WaitMs % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &timeout) == 1;
}

// Examines one reply line for the AUTH LOGIN announcement ("=" counts as a blank).
void NoteAuthLogin(std::string_view Line, bool& AuthLogin)
{
    if (Line.size() < 5)
        return;
    std::string text(Line.substr(4));
    std::replace(text.begin(), text.end(), '=', ' ');
    if (TextBeginsWith("AUTH ", text) && PosText(" LOGIN ", text.substr(4) + " ") > 0)
        AuthLogin = true;
}

std::string ContentTypeOf(const std::string& FileName)
{
    return IsTextEqual(RightStr(FileName, 4), ".png") ? "image/png" : "application/octet-stream";
}

// The session after the connection stands. Returns whether the server
// accepted the message; Drop is set when the connection must end without
// QUIT (the server is inside the message text).
bool RunSession(SOCKET Socket, const std::string& Recipients, const TSendContext& Context, bool& Drop)
{
    const std::string computer = GetComputerNameText();
    bool authLogin = false;
    if (!SmtpCommand(Socket, "EHLO " + computer, "250", &authLogin) && !SmtpCommand(Socket, "HELO " + computer, "250"))
        return Drop = true, false;
    AdvanceProgress(Context);

    const std::string from = Context.MailFrom.empty() ? Recipients : Context.MailFrom;
    if (!Context.SmtpAccount.empty() || !Context.SmtpPassword.empty()) {
        if (!authLogin || !SmtpCommand(Socket, "AUTH LOGIN", "334") ||
            !SmtpCommand(Socket, Base64Encode(Context.SmtpAccount), "334") ||
            !SmtpCommand(Socket, Base64Encode(Context.SmtpPassword), "235"))
            return false;
    }
    AdvanceProgress(Context);
    if (!SmtpCommand(Socket, "MAIL FROM:" + FormatMailAddress(from, false), "250"))
        return false;
    AdvanceProgress(Context);

    const std::string list = TidyRecipients(Recipients);
    int accepted = 0;
    for (int n = 1, count = list.empty() ? 0 : SubStrCount(list, ','); n <= count; ++n)
        if (SmtpCommand(Socket, "RCPT TO:" + FormatMailAddress(SubStr(list, n, ','), false), "250"))
            ++accepted;
    AdvanceProgress(Context);
    if (accepted == 0)
        return false;
    if (Context.MailSubject.empty() && Context.MailBody.empty()) {
        SmtpCommand(Socket, "RSET", "250");
        return false;
    }

    if (!SmtpCommand(Socket, "DATA", "354"))
        return false;
    AdvanceProgress(Context);
    // From here on the server collects the message text: any failure must
    // end the connection without the terminating line, else the server would
    // deliver a truncated mail.
    Drop = true;
    const std::string headers = "To: " + FormatMailAddress(list, true) + "\r\nFrom: " + FormatMailAddress(from, true) +
                                "\r\nSubject: " + EncodeMailSubject(Context.MailSubject) +
                                "\r\nDate: " + SmtpDateText() + "\r\nMessage-ID: " + SmtpMessageId() + "\r\n";
    if (!SmtpSend(Socket, headers))
        return false;
    AdvanceProgress(Context);

    const std::string body = StuffMailText(Context.MailBody);
    bool endsLine = true;
    bool anyFile = false;
    for (const TSendFile& file : Context.Files)
        anyFile = anyFile || SendFileSize(file.FileName) >= 0;
    if (!anyFile) {
        if (!SmtpSend(Socket, "\r\n" + body))
            return false;
        endsLine = body.empty() || body.ends_with("\r\n");
        AdvanceProgress(Context);
    } else {
        const std::string boundary = kMultipartBoundary;
        const std::string preamble =
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
            "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--" + boundary +
            "\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body +
            "\r\n";
        if (!SmtpSend(Socket, preamble))
            return false;
        AdvanceProgress(Context);
        for (const TSendFile& file : Context.Files)
            if (SendFileSize(file.FileName) >= 0 && !SendAttachmentPart(Socket, file, Context))
                return false;
        if (!SmtpSend(Socket, "--" + boundary + "--\r\n"))
            return false;
    }
    // The terminating line "." must begin a line of its own.
    if (!SmtpCommand(Socket, endsLine ? "." : "\r\n.", "250"))
        return false;
    Drop = false;
    AdvanceProgress(Context);
    return true;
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

void AddProgressArea(const TSendContext& Context, const char* CaptionName, int64_t Weight)
{
    if (Context.Progress == nullptr)
        return;
    const std::string caption =
        CaptionName != nullptr && Context.Settings != nullptr ? Context.Settings->ReadStr(CaptionName) : "";
    Context.Progress->AddArea(caption, Weight);
}

void AdvanceProgress(const TSendContext& Context)
{
    if (Context.Progress == nullptr)
        return;
    Context.Progress->NextArea();
    Context.Progress->ProcessMessages();
}

void SetProgressPosition(const TSendContext& Context, int Position)
{
    if (Context.Progress != nullptr)
        Context.Progress->SetPosition(Position);
}

int64_t SendFileSize(const std::string& FileName)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (FileName.empty() || !GetFileAttributesExA(FileName.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return -1;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string FormatMailAddress(const std::string& Text, bool Full)
{
    const size_t open = Text.find('<');
    if (open == std::string::npos)
        return "<" + Text + ">";
    return Full ? Text : Text.substr(open);
}

std::string TidyRecipients(const std::string& Recipients)
{
    std::string list = Recipients;
    std::replace(list.begin(), list.end(), ';', ',');
    TidySeparatedList(list, ',');
    return list;
}

std::string QEncode(std::string_view Text, const TCharSet& Charset, char EscapeChar)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(Text.size() * 3);
    for (const char c : Text) {
        const auto byte = static_cast<uint8_t>(c);
        if (Charset.test(byte)) {
            result += EscapeChar;
            result += kHex[byte >> 4];
            result += kHex[byte & 15];
        } else {
            result += c;
        }
    }
    return result;
}

std::string EncodeMailSubject(const std::string& Subject)
{
    static const TCharSet kEncoded = ~MakeCharSet("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return "=?ISO-8859-1?Q?" + QEncode(Subject, kEncoded, '=') + "?=";
}

std::string StuffMailText(std::string_view Text)
{
    std::string result;
    result.reserve(Text.size() + Text.size() / 16 + 2);
    bool lineStart = true;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r' || c == '\n') {
            // CR LF, a lone LF and a lone CR all end a line.
            if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
                ++i;
            result += "\r\n";
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.')
            result += '.';
        result += c;
        lineStart = false;
    }
    return result;
}

std::string SmtpDateText()
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    char text[48];
    std::snprintf(text, sizeof text, "%u %s %04u %02u:%02u:%02u UT", t.wDay, kMonths[(t.wMonth + 11) % 12], t.wYear,
                  t.wHour, t.wMinute, t.wSecond);
    return text;
}

std::string SmtpMessageId()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    char text[48];
    std::snprintf(text, sizeof text, "<%08lx%08lx@voskExcept>", static_cast<unsigned long>(now.dwHighDateTime),
                  static_cast<unsigned long>(now.dwLowDateTime));
    return text;
}

bool SmtpConnect(const std::string& Server, int Port, TSocket& Socket, const TSendContext& Context)
{
    in_addr address;
    if (Port <= 0 || Port > 65535 || !ResolveHost(Server, address))
        return false;
    AdvanceProgress(Context);
    TSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s)
        return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<u_short>(Port));
    target.sin_addr = address;
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return false;
    AdvanceProgress(Context);
    Socket = std::move(s);
    return true;
}

bool SmtpSend(SOCKET Socket, std::string_view Text)
{
    while (!Text.empty()) {
        const int sent = send(Socket, Text.data(), static_cast<int>(std::min(Text.size(), kSendPiece)), 0);
        if (sent <= 0)
            return false;
        Text.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool SmtpReadReply(SOCKET Socket, std::string_view ExpectedCode, bool* AuthLogin)
{
    std::string reply;
    size_t lineStart = 0;
    bool first = true;
    for (;;) {
        // Whole lines only: a line split across two packets is read once whole.
        for (size_t end; (end = reply.find('\n', lineStart)) != std::string::npos; lineStart = end + 1) {
            std::string_view line(reply.data() + lineStart, end - lineStart);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (first && (line.size() <= ExpectedCode.size() || line.substr(0, ExpectedCode.size()) != ExpectedCode))
                return false;
            first = false;
            if (AuthLogin != nullptr && !*AuthLogin)
                NoteAuthLogin(line, *AuthLogin);
            if (line.size() < 4 || line[3] != '-')
                return true;
        }
        if (reply.size() > kMaxReply || !WaitReadable(Socket, kReplyWaitMs))
            return false;
        char piece[1024];
        const int received = recv(Socket, piece, sizeof piece, 0);
        if (received <= 0)
            return false;
        reply.append(piece, static_cast<size_t>(received));
    }
}

bool SmtpCommand(SOCKET Socket, std::string_view Command, std::string_view ExpectedCode, bool* AuthLogin)
{
    if (!Command.empty() && !SmtpSend(Socket, std::string(Command) + "\r\n"))
        return false;
    return SmtpReadReply(Socket, ExpectedCode, AuthLogin);
}

bool SendAttachmentPart(SOCKET Socket, const TSendFile& File, const TSendContext& Context)
{
    rtl::FileHandle file(CreateFileA(File.FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size))
        return false;
    if (size.QuadPart == 0)
        return true;
    const std::string header =
        std::string("--") + kMultipartBoundary + "\r\nContent-Type: " + ContentTypeOf(File.FileName) + "; name=\"" +
        File.SendAsName + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
        File.SendAsName + "\"\r\n\r\n";
    if (!SmtpSend(Socket, header))
        return false;
    // Whole lines go out in pieces of up to 1024 bytes (13 lines of 78).
    constexpr int kLinesPerRead = 13 * 16;
    std::string block(static_cast<size_t>(kAttachmentLine * kLinesPerRead), '\0');
    std::string out;
    int64_t done = 0;
    while (done < size.QuadPart) {
        const DWORD wanted =
            static_cast<DWORD>(std::min<int64_t>(static_cast<int64_t>(block.size()), size.QuadPart - done));
        DWORD got = 0;
        if (!ReadFile(file.get(), block.data(), wanted, &got, nullptr) || got != wanted) {
            // Ends the line begun, if any; the part is incomplete either way.
            if (done > 0)
                SmtpSend(Socket, "\r\n");
            return false;
        }
        for (DWORD at = 0; at < got; at += kAttachmentLine) {
            const int len = static_cast<int>(std::min<DWORD>(kAttachmentLine, got - at));
            out += Base64EncodeBuf(block.data() + at, len);
            out += "\r\n";
            if (out.size() + 78 > kSendPiece) {
                if (!SmtpSend(Socket, out))
                    return false;
                out.clear();
            }
        }
        done += got;
        SetProgressPosition(Context, static_cast<int>(done * 1000 / size.QuadPart));
    }
    if (!out.empty() && !SmtpSend(Socket, out))
        return false;
    AdvanceProgress(Context);
    return true;
}

void PlanSmtpProgress(bool NeedsLookup, const TSendContext& Context)
{
    if (NeedsLookup)
        AddProgressArea(Context, "MxLookMsg", 500);
    AddProgressArea(Context, "ConnMsg", 100);
    AddProgressArea(Context, nullptr, 100);
    AddProgressArea(Context, nullptr, 200);
    AddProgressArea(Context, "AuthMsg", 200);
    AddProgressArea(Context, "SendMailMsg", 100);
    for (int n = 0; n < 4; ++n)
        AddProgressArea(Context, nullptr, 100);
    for (const TSendFile& file : Context.Files)
        if (const int64_t size = SendFileSize(file.FileName); size > 0)
            AddProgressArea(Context, "SendAttMsg", 3 * ((size + kAttachmentLine - 1) / kAttachmentLine));
    AddProgressArea(Context, "SendFinalMsg", 500);
    AddProgressArea(Context, nullptr, 100);
}

bool SmtpSendMail(const std::string& Recipients, const TSendContext& Context)
{
    std::string server = Context.SmtpServer;
    if (server.empty()) {
        server = MxLookup(Recipients);
        AdvanceProgress(Context);
    }
    TSocket socket;
    if (server.empty() || !SmtpConnect(server, Context.SmtpPort, socket, Context))
        return false;
    if (!SmtpReadReply(socket.get(), "220"))
        return false;
    bool drop = false;
    const bool accepted = RunSession(socket.get(), Recipients, Context, drop);
    if (drop)
        return false;  // the socket closes without another word
    // The message stands once accepted: a lost QUIT answer does not undo it,
    // so the caller never sends it again on another channel.
    if (SmtpCommand(socket.get(), "QUIT", "221"))
        AdvanceProgress(Context);
    return accepted;
}

}  // namespace crashreport
