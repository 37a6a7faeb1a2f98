#include "crashreport/engine/voskExceptSmtp.h"

#include <algorithm>
#include <cstdio>

#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskNVPrgrAlert.h"

namespace crashreport {

namespace {

// A reply longer than this is no SMTP reply.
constexpr size_t kMaxReply = 64 * 1024;
// Base64 lines of 76 characters hold 57 bytes.
constexpr int kAttachmentLine = 57;
// Attachment lines go out in pieces of up to this size.
constexpr size_t kSendPiece = 1024;
// Files are read in blocks of this size when they are checked for a boundary.
constexpr size_t kScanBlock = 64 * 1024;
// Boundaries tried for one body: each one occurs in it by chance about
// once in 2^64.
constexpr int kBoundaryAttempts = 8;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

// The sender: "MailFrom", or the first of the recipients.
std::string SenderOf(const std::string& Recipients, const TSendContext& Context)
{
    return Context.MailFrom.empty() ? SubStr(TidyRecipients(Recipients), 1, ',') : Context.MailFrom;
}

// The header block: To, From, Subject, Date and Message-ID, each name and
// subject in the form receivers parse (encoded words, folded lines).
std::string MailHeaders(const std::string& List, const std::string& From, const std::string& Subject)
{
    return "To: " + HeaderAddressList(List, 76 - 4) + "\r\nFrom: " + HeaderMailbox(From, 76 - 6) +
           "\r\nSubject: " + EncodeMailSubject(Subject) + "\r\nDate: " + SmtpDateText() +
           "\r\nMessage-ID: " + SmtpMessageId() + "\r\nMIME-Version: 1.0\r\n";
}

// The text part's headers: ASCII text labelled ISO-8859-1 (as it always
// was), text with other characters as UTF-8.
std::string TextPartHeaders(bool Utf8)
{
    return std::string("Content-Type: text/plain; charset=\"") + (Utf8 ? "utf-8" : "iso-8859-1") +
           "\"\r\nContent-Transfer-Encoding: 8bit\r\n";
}

// The message text after the headers: the body alone, or the multipart
// body with the attachments. False when a send or an attachment failed.
bool SendMessageText(TConnection& Connection, const TSendContext& Context, bool& EndsLine)
{
    const bool utf8 = HasEightBit(Context.MailBody);
    const std::string body = StuffMailText(Utf8Text(Context.MailBody));
    bool anyFile = false;
    for (const TSendFile& file : Context.Files)
        anyFile = anyFile || SendFileSize(file.FileName) >= 0;
    if (!anyFile) {
        if (!SmtpSend(Connection, TextPartHeaders(utf8) + "\r\n" + body))
            return false;
        EndsLine = body.empty() || body.ends_with("\r\n");
        AdvanceProgress(Context);
        return true;
    }
    // Base64 parts can't hold the boundary ("=_"): the text and the names
    // are checked.
    std::string names;
    for (const TSendFile& file : Context.Files)
        names += file.SendAsName + "\n";
    const std::string boundary = ChooseMultipartBoundary(body + "\n" + names, {});
    if (boundary.empty())
        return false;
    const std::string preamble = "Content-Type: multipart/mixed; boundary=\"" + boundary +
                                 "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--" + boundary +
                                 "\r\n" + TextPartHeaders(utf8) + "\r\n" + body + "\r\n";
    if (!SmtpSend(Connection, preamble))
        return false;
    AdvanceProgress(Context);
    for (const TSendFile& file : Context.Files)
        if (SendFileSize(file.FileName) >= 0 && !SendAttachmentPart(Connection, file, boundary, Context))
            return false;
    EndsLine = true;
    return SmtpSend(Connection, "--" + boundary + "--\r\n");
}

// The session after the connection stands. Returns whether the server
// accepted the message; Drop is set when the connection must end without
// QUIT (the server is inside the message text).
bool RunSession(TConnection& Connection, const std::string& Recipients, const TSendContext& Context, bool& Drop)
{
    const std::string computer = GetComputerNameText();
    bool authLogin = false;
    if (!SmtpCommand(Connection, "EHLO " + computer, "250", &authLogin) &&
        !SmtpCommand(Connection, "HELO " + computer, "250"))
        return Drop = true, false;
    AdvanceProgress(Context);

    const std::string from = SenderOf(Recipients, Context);
    if (!Context.SmtpAccount.empty() || !Context.SmtpPassword.empty()) {
        if (!authLogin || !SmtpCommand(Connection, "AUTH LOGIN", "334") ||
            !SmtpCommand(Connection, Base64Encode(Context.SmtpAccount), "334") ||
            !SmtpCommand(Connection, Base64Encode(Context.SmtpPassword), "235"))
            return false;
    }
    AdvanceProgress(Context);
    if (!SmtpCommand(Connection, "MAIL FROM:" + EnvelopeAddress(from), "250"))
        return false;
    AdvanceProgress(Context);

    const std::string list = TidyRecipients(Recipients);
    int accepted = 0;
    for (int n = 1, count = list.empty() ? 0 : SubStrCount(list, ','); n <= count; ++n)
        if (SmtpCommand(Connection, "RCPT TO:" + EnvelopeAddress(SubStr(list, n, ',')), "250"))
            ++accepted;
    AdvanceProgress(Context);
    if (accepted == 0)
        return false;
    if (Context.MailSubject.empty() && Context.MailBody.empty()) {
        SmtpCommand(Connection, "RSET", "250");
        return false;
    }

    if (!SmtpCommand(Connection, "DATA", "354"))
        return false;
    AdvanceProgress(Context);
    // From here on the server collects the message text: any failure must
    // end the connection without the terminating line, else the server would
    // deliver a truncated mail.
    Drop = true;
    if (!SmtpSend(Connection, MailHeaders(list, from, Context.MailSubject)))
        return false;
    AdvanceProgress(Context);
    bool endsLine = true;
    if (!SendMessageText(Connection, Context, endsLine))
        return false;
    // The terminating line "." must begin a line of its own.
    if (!SmtpCommand(Connection, endsLine ? "." : "\r\n.", "250"))
        return false;
    Drop = false;
    AdvanceProgress(Context);
    return true;
}

// What a session moves: the texts and the attachments in Base64.
int64_t SessionBytes(const TSendContext& Context)
{
    int64_t bytes = static_cast<int64_t>(Context.MailBody.size() + Context.MailSubject.size());
    for (const TSendFile& file : Context.Files)
        bytes += std::max<int64_t>(SendFileSize(file.FileName), 0) * 4 / 3;
    return bytes;
}

}  // namespace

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

bool ScanFileForBoundary(const std::string& FileName, int64_t Size, TBoundaryScan& Scan)
{
    rtl::FileHandle file(CreateFileA(FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        return false;
    std::string block(kScanBlock, '\0');
    for (int64_t done = 0; Size < 0 || done < Size;) {
        const auto wanted = static_cast<DWORD>(
            Size < 0 ? block.size() : std::min<int64_t>(static_cast<int64_t>(block.size()), Size - done));
        DWORD got = 0;
        if (!ReadFile(file.get(), block.data(), wanted, &got, nullptr))
            return false;
        if (got == 0)
            return Size < 0;
        Scan.Feed(std::string_view(block.data(), got));
        done += got;
    }
    return true;
}

std::string ChooseMultipartBoundary(std::string_view Text, const std::vector<TSendFile>& Files)
{
    for (int attempt = 0; attempt < kBoundaryAttempts; ++attempt) {
        const std::string boundary = NewMultipartBoundary();
        TBoundaryScan scan(boundary);
        scan.Feed(Text);
        for (const TSendFile& file : Files)
            if (!scan.Found())
                ScanFileForBoundary(file.FileName, -1, scan);
        if (!scan.Found())
            return boundary;
    }
    OutputDebugStringA("voskExcept: every multipart boundary tried occurs in the report's content; nothing is sent");
    return {};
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

bool SmtpConnect(const std::string& Server, int Port, TConnection& Connection, const TSendContext& Context)
{
    in_addr address;
    if (Port <= 0 || Port > 65535 || !ResolveHost(Server, address))
        return false;
    AdvanceProgress(Context);
    if (!Connection.Connect(address, Port))
        return false;
    AdvanceProgress(Context);
    return true;
}

bool SmtpSend(TConnection& Connection, std::string_view Text) { return Connection.Send(Text); }

bool SmtpReadReply(TConnection& Connection, std::string_view ExpectedCode, bool* AuthLogin)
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
            // The code, then the end of the line, a blank or "-".
            const size_t code = ExpectedCode.size();
            if (first &&
                (!line.starts_with(ExpectedCode) || (line.size() > code && line[code] != ' ' && line[code] != '-')))
                return false;
            first = false;
            if (AuthLogin != nullptr && !*AuthLogin)
                NoteAuthLogin(line, *AuthLogin);
            if (line.size() < 4 || line[3] != '-')
                return true;
        }
        if (reply.size() > kMaxReply)
            return false;
        char piece[1024];
        const int received = Connection.Receive(piece, sizeof piece);
        if (received <= 0)
            return false;
        reply.append(piece, static_cast<size_t>(received));
    }
}

bool SmtpCommand(TConnection& Connection, std::string_view Command, std::string_view ExpectedCode, bool* AuthLogin)
{
    if (!Command.empty() && !SmtpSend(Connection, std::string(Command) + "\r\n"))
        return false;
    return SmtpReadReply(Connection, ExpectedCode, AuthLogin);
}

bool SendAttachmentPart(TConnection& Connection, const TSendFile& File, const std::string& Boundary,
                        const TSendContext& Context)
{
    rtl::FileHandle file(CreateFileA(File.FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size))
        return false;
    if (size.QuadPart == 0)
        return true;
    const std::string header = "--" + Boundary + "\r\nContent-Type: " + ContentTypeOf(File.FileName) + "; " +
                               MimeParameter("name", File.SendAsName) +
                               "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; " +
                               MimeParameter("filename", File.SendAsName) + "\r\n\r\n";
    if (!SmtpSend(Connection, header))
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
                SmtpSend(Connection, "\r\n");
            return false;
        }
        for (DWORD at = 0; at < got; at += kAttachmentLine) {
            const int len = static_cast<int>(std::min<DWORD>(kAttachmentLine, got - at));
            out += Base64EncodeBuf(block.data() + at, len);
            out += "\r\n";
            if (out.size() + 78 > kSendPiece) {
                if (!SmtpSend(Connection, out))
                    return false;
                out.clear();
            }
        }
        done += got;
        SetProgressPosition(Context, static_cast<int>(done * 1000 / size.QuadPart));
    }
    if (!out.empty() && !SmtpSend(Connection, out))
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
    TConnection connection(GetDeliveryLimits().SessionMs(SessionBytes(Context)));
    if (server.empty() || !SmtpConnect(server, Context.SmtpPort, connection, Context))
        return false;
    if (!SmtpReadReply(connection, "220"))
        return false;
    bool drop = false;
    const bool accepted = RunSession(connection, Recipients, Context, drop);
    if (drop)
        return false;  // the connection closes without another word
    // The message stands once accepted: a lost QUIT answer does not undo it,
    // so the caller never sends it again on another channel.
    if (SmtpCommand(connection, "QUIT", "221"))
        AdvanceProgress(Context);
    return accepted;
}

}  // namespace crashreport
