// The SMTP client against a real SMTP server on loopback (aiosmtpd), and its
// reply reader against scripted replies.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "crashreport/DeliverySupport.h"
#include "crashreport/engine/voskExceptSend.h"
#include "crashreport/engine/voskExceptSmtp.h"
#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskPng.h"

using namespace crashreport;
using namespace deliverytest;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

std::string Unix(std::string Text)
{
    std::string out;
    for (size_t i = 0; i < Text.size(); ++i)
        if (!(Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n'))
            out += Text[i];
    return out;
}

// A small real PNG.
std::string PngBytes()
{
    std::vector<uint8_t> pixels(16 * 8 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7);
    return BitmapToPng(pixels.data(), 16, 8, 0);
}

// Waits (bounded) until the server has handled Count connections to the end.
void WaitForConnectionsEnded(const SmtpTestServer& Server, int Count)
{
    for (int waited = 0; waited < 20000; waited += 20) {
        const auto log = Server.Log();
        if (std::count(log.begin(), log.end(), "ended") >= Count)
            return;
        Sleep(20);
    }
    FAIL() << "the SMTP server did not see the connection end";
}

TSendContext MailContext(const SmtpTestServer& Server)
{
    TSendContext context;
    context.SmtpServer = "127.0.0.1";
    context.SmtpPort = Server.Port();
    context.MailFrom = "Reporter <reporter@example.org>";
    context.MailSubject = "bug report";
    context.MailBody = "report follows";
    return context;
}

}  // namespace

TEST(SmtpClient, MailsReportAndAttachmentsThatDecodeByteForByte)
{
    SmtpTestServer server;
    TempDir dir;
    const std::string report = "date/time : 2024-03-07\r\n.\r\n.hidden line\r\n..two dots\r\nend";
    WriteAll(dir / "report.txt", report);
    WriteAll(dir / "shot.png", PngBytes());
    WriteAll(dir / "empty.bin", "");
    std::string hundred(100, '\0');
    for (size_t i = 0; i < hundred.size(); ++i)
        hundred[i] = static_cast<char>(255 - i);
    WriteAll(dir / "hundred.bin", hundred);

    ProgressRecorder progress;
    TSendContext context = MailContext(server);
    context.MailBody = "Lines that begin with a dot:\r\n.\r\n.profile\r\n..\nlast line";
    context.Files = {{dir / "report.txt", "bugreport.txt", "BugReport"},
                     {dir / "shot.png", "screenshot.png", "ScreenShot"},
                     {dir / "empty.bin", "empty.bin", "empty"},
                     {dir / "hundred.bin", "hundred.bin", "hundred"}};
    context.Progress = &progress;
    std::string unsent;
    ASSERT_TRUE(SendBugReportDispatch("", " a@example.org ; b@example.org;", context, unsent));
    EXPECT_EQ(unsent, "");

    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    const auto& mail = mails[0];
    // The envelope carries the bare addresses in angle brackets.
    const auto log = server.Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "MAIL FROM:<reporter@example.org>"), log.end());
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("RCPT", 0) == 0; }), 2);
    EXPECT_NE(std::find(log.begin(), log.end(), "RCPT TO:<a@example.org>"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "RCPT TO:<b@example.org>"), log.end());
    EXPECT_EQ(Value(mail, "header-to"), "<a@example.org>, <b@example.org>");
    EXPECT_EQ(Values(mail, "defect"), std::vector<std::string>{});
    EXPECT_EQ(Value(mail, "header-from"), "Reporter <reporter@example.org>");
    EXPECT_EQ(Value(mail, "header-subject"), "=?ISO-8859-1?Q?bug=20report?=");
    EXPECT_EQ(Value(mail, "subject"), "bug report");
    EXPECT_TRUE(std::regex_match(
        Value(mail, "header-date"),
        std::regex(
            "[1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} UT")))
        << Value(mail, "header-date");
    EXPECT_TRUE(std::regex_match(Value(mail, "header-message-id"), std::regex("<[0-9a-f]{16}@voskExcept>")));
    // The dots the client doubled are gone again: the text arrives as written.
    EXPECT_EQ(Unix(ReadAll(server.MailFile(Value(mail, "body")))), Unix(context.MailBody));

    const auto parts = Values(mail, "part");
    ASSERT_EQ(parts.size(), 3u);  // the empty file is no part of the mail
    const struct {
        const char* prefix;
        std::string bytes;
    } expected[] = {{"bugreport.txt|application/octet-stream|", report},
                    {"screenshot.png|image/png|", ReadAll(dir / "shot.png")},
                    {"hundred.bin|application/octet-stream|", hundred}};
    for (size_t n = 0; n < parts.size(); ++n) {
        ASSERT_EQ(parts[n].rfind(expected[n].prefix, 0), 0u) << parts[n];
        EXPECT_EQ(ReadAll(server.MailFile(parts[n].substr(parts[n].rfind('|') + 1))), expected[n].bytes) << parts[n];
    }
    // 100 bytes are two Base64 lines, of 76 and 60 characters.
    const std::string raw = ReadAll(server.MailFile("mail-1.eml"));
    const size_t start = raw.find("\r\n\r\n", raw.find("filename=\"hundred.bin\"")) + 4;
    EXPECT_EQ(raw.substr(start, 76 + 2 + 60 + 2),
              Base64Encode(hundred.substr(0, 57)) + "\r\n" + Base64Encode(hundred.substr(57)) + "\r\n");

    // One area per step and per attachment that is sent, and every area finished once.
    int attachmentAreas = 0;
    for (const auto& area : progress.areas)
        attachmentAreas += area.weight == 3 * ((100 + 56) / 57) ? 1 : 0;
    EXPECT_GE(attachmentAreas, 1);
    EXPECT_EQ(progress.nextCalls, static_cast<int>(progress.areas.size()));
}

// Names, subjects and texts as the receiver's parser reads them: the same
// characters (the ANSI code page's "\x80" is the euro sign; the receiver's
// summary is UTF-8). Display names and a long subject outside ASCII as
// encoded words (at most 75 characters each, on lines of at most 76, no
// character split), file names with quotes and 8-bit letters, the text with
// its charset, and a name typed into the contact form that tries to add an
// address or a header.
TEST(SmtpClient, NamesAndSubjectArriveIntact)
{
    TempDir dir;
    WriteAll(dir / "a.txt", "one");
    WriteAll(dir / "b.txt", "two");
    std::string subject = "Fehler in J\xf6rgs Programm:", received = "Fehler in J\xc3\xb6rgs Programm:";
    while (subject.size() < 1500) {
        subject += " EAccessViolation \xe0 \x80 $0040a1b2 (\"x\")";
        received += " EAccessViolation \xc3\xa0 \xe2\x82\xac $0040a1b2 (\"x\")";
    }
    const struct {
        const char* name;
        std::string mailFrom;
        const char* from;      // display name|address, as the receiver reads it
        const char* envelope;  // the server's log of MAIL
    } cases[] = {
        {"8-bit name", "J\xf6rg M\xfcller \x80 <joerg@example.org>",
         "J\xc3\xb6rg M\xc3\xbcller \xe2\x82\xac|joerg@example.org", "MAIL FROM:<joerg@example.org>"},
        {"quoted name", "\"Smith, \\\"Doc\\\"\" <doc@example.org>", "Smith, \"Doc\"|doc@example.org",
         "MAIL FROM:<doc@example.org>"},
        {"contact form", MailboxText("Eve <eve@evil.example>\r\nBcc: victim@example.org", "eve@example.org"),
         "Eve eve@evil.example Bcc: victim@example.org|eve@example.org", "MAIL FROM:<eve@example.org>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server;
        TSendContext context = MailContext(server);
        context.MailFrom = c.mailFrom;
        context.MailSubject = subject;
        context.MailBody =
            "Preis: 5 \x80, gr\xfc\xdf"
            "e";
        context.Files = {{dir / "a.txt", "bug \"report\" \\ 1.txt", "a"},
                         {dir / "b.txt", "r\xe9sum\xe9 \x80.txt", "b"}};
        {
            TWinsockSession winsock(MAKEWORD(1, 1));
            ASSERT_TRUE(SmtpSendMail("Ann Lee <ann@example.org>; bob@example.org", context));
        }
        const auto mails = server.Mails();
        ASSERT_EQ(mails.size(), 1u);
        const auto& mail = mails[0];
        EXPECT_EQ(Values(mail, "defect"), std::vector<std::string>{});
        EXPECT_EQ(Value(mail, "from"), c.from);
        EXPECT_EQ(Values(mail, "to"), (std::vector<std::string>{"Ann Lee|ann@example.org", "|bob@example.org"}));
        EXPECT_EQ(Value(mail, "subject"), received);
        EXPECT_EQ(Value(mail, "body-charset"), "utf-8");
        EXPECT_EQ(ReadAll(server.MailFile(Value(mail, "body"))),
                  "Preis: 5 \xe2\x82\xac, gr\xc3\xbc\xc3\x9f"
                  "e");
        const auto parts = Values(mail, "part");
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].substr(0, parts[0].find('|')), "bug \"report\" \\ 1.txt");
        EXPECT_EQ(parts[1].substr(0, parts[1].find('|')), "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac.txt");
        const auto log = server.Log();
        EXPECT_NE(std::find(log.begin(), log.end(), c.envelope), log.end());
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("RCPT", 0) == 0; }),
                  2);

        // The header lines as sent: no line too long, no word too long, nothing injected.
        const std::string raw = ReadAll(server.MailFile("mail-1.eml"));
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        EXPECT_EQ(head.find("\nBcc:"), std::string::npos);
        size_t lines = 0;
        for (size_t start = 0; start < head.size(); ++lines) {
            const size_t end = std::min(head.find("\r\n", start), head.size());
            const std::string line = head.substr(start, end - start);
            if (line.find("=?") != std::string::npos) {
                EXPECT_LE(line.size(), 76u) << line;
            }
            start = end + 2;
        }
        EXPECT_GT(lines, 1500u / 75u);
        const std::regex word("=\\?[^?]*\\?Q\\?[^?]*\\?=");
        for (auto it = std::sregex_iterator(head.begin(), head.end(), word); it != std::sregex_iterator(); ++it)
            EXPECT_LE(it->length(), 75) << it->str();
    }
}

// A mail text that holds the delimiter lines of a boundary (the one every
// mail used to have) forges no part: the receiver's parser finds the text
// whole and the one attachment, and the message's own boundary is new.
TEST(SmtpClient, ATextThatHoldsABoundaryForgesNoPart)
{
    SmtpTestServer server;
    TempDir dir;
    WriteAll(dir / "report.txt", "the report");
    const std::string forged =
        "user's note:\r\n------=_ReportPart_7c1e9a40\r\n"
        "Content-Type: application/octet-stream; name=\"x.exe\"\r\n"
        "Content-Disposition: attachment; filename=\"x.exe\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nTVo=\r\n"
        "------=_ReportPart_7c1e9a40--\r\nthe rest of the note";
    TSendContext context = MailContext(server);
    context.MailBody = forged;
    context.Files = {{dir / "report.txt", "bugreport.txt", "BugReport"}};
    {
        TWinsockSession winsock(MAKEWORD(1, 1));
        ASSERT_TRUE(SmtpSendMail("a@example.org", context));
    }
    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(Values(mails[0], "defect"), std::vector<std::string>{});
    EXPECT_EQ(ReadAll(server.MailFile(Value(mails[0], "body"))), forged);
    const auto parts = Values(mails[0], "part");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].substr(0, parts[0].find('|')), "bugreport.txt");
    const std::string raw = ReadAll(server.MailFile("mail-1.eml"));
    EXPECT_TRUE(std::regex_search(raw, std::regex("boundary=\"----=_ReportPart_[0-9a-f]{16}\"")));
}

// Address and parameter texts: whatever a name holds, the envelope gets the
// bare address and a header line a phrase, a quoted string or encoded words.
TEST(MailTexts, AddressesAndParameters)
{
    const struct {
        const char* text;
        const char* envelope;
        const char* header;
    } addresses[] = {
        {"joe@example.org", "<joe@example.org>", "<joe@example.org>"},
        {"Joe Smith <joe@example.org>", "<joe@example.org>", "Joe Smith <joe@example.org>"},
        {"Smith, Joe <joe@example.org>", "<joe@example.org>", "\"Smith, Joe\" <joe@example.org>"},
        {"\"Joe \\\"JJ\\\"\" <joe@example.org>", "<joe@example.org>", "\"Joe \\\"JJ\\\"\" <joe@example.org>"},
        {"J\xf6rg \x80 <j@example.org>", "<j@example.org>", "=?UTF-8?Q?J=C3=B6rg=20=E2=82=AC?= <j@example.org>"},
        {"Eve <e@example.org>\r\nRCPT TO:<v@example.net>", "<e@example.org>", "Eve <e@example.org>"},
        {" j oe@exam\tple.org\r\n", "<joe@example.org>", "<joe@example.org>"},
    };
    for (const auto& a : addresses) {
        EXPECT_EQ(EnvelopeAddress(a.text), a.envelope) << a.text;
        EXPECT_EQ(HeaderMailbox(a.text), a.header) << a.text;
    }
    EXPECT_EQ(MailboxText("Eve <x@evil.example>\r\nBcc: v@example.net", "e@example.org"),
              "Eve x@evil.example Bcc: v@example.net <e@example.org>");
    EXPECT_EQ(MimeParameter("filename", "a \"b\" \\ c.txt"), "filename=\"a \\\"b\\\" \\\\ c.txt\"");
    EXPECT_EQ(MimeParameter("filename", "r\xe9sum\xe9 (1).txt"), "filename*=UTF-8''r%C3%A9sum%C3%A9%20%281%29.txt");
    // ASCII keeps its label; a word ends before a character, never inside it.
    EXPECT_EQ(EncodeHeaderWords("bug report", 75), "=?ISO-8859-1?Q?bug=20report?=");
    EXPECT_EQ(EncodeHeaderWords("a\x80\x80", 22), "=?UTF-8?Q?a=E2=82=AC?=\r\n =?UTF-8?Q?=E2=82=AC?=");
    EXPECT_EQ(QuotedString("a\r\nb"), "\"a__b\"");
}

TEST(SmtpClient, AuthLoginIsUsedOnlyWhenTheServerOffersIt)
{
    const struct {
        bool serverAuth;
        const char* password;
        bool sent;
        const char* authCommand;  // what the server saw of AUTH, "" for nothing
    } cases[] = {
        {true, "s3cret", true, "AUTH LOGIN"},
        {true, "wrong", false, "AUTH LOGIN"},
        {false, "s3cret", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serverAuth ? "AUTH server, " : "plain server, ") + c.password);
        SmtpTestServer server(c.serverAuth ? std::vector<std::string>{"--auth", "user:s3cret"}
                                           : std::vector<std::string>{});
        TSendContext context = MailContext(server);
        context.SmtpAccount = "user";
        context.SmtpPassword = c.password;
        {
            TWinsockSession winsock(MAKEWORD(1, 1));
            EXPECT_EQ(SmtpSendMail("a@example.org", context), c.sent);
        }
        WaitForConnectionsEnded(server, 1);
        const auto log = server.Log();
        EXPECT_EQ(server.Mails().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(std::count(log.begin(), log.end(), "AUTH LOGIN"), *c.authCommand != 0 ? 1 : 0);
        // A session that can't authenticate sends no mail and ends politely.
        if (!c.sent) {
            EXPECT_TRUE(
                std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("MAIL", 0) == 0; }));
            EXPECT_NE(std::find(log.begin(), log.end(), "QUIT"), log.end());
        } else {
            const std::string raw = ReadAll(server.MailFile("mail-1.eml"));
            EXPECT_EQ(raw.find("s3cret"), std::string::npos);
            EXPECT_EQ(raw.find(Base64Encode("s3cret")), std::string::npos);
        }
    }
}

// A failure inside the message text drops the connection without the final
// "." (nothing truncated is delivered); a message once accepted counts as
// sent even when the server drops the connection at QUIT.
TEST(SmtpClient, FailureInsideDataDeliversNothing)
{
    TempDir dir;
    WriteAll(dir / "locked.txt", std::string(5000, 'x'));
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool lockAttachment;
        bool sent;
    } cases[] = {
        {"unreadable attachment", {}, true, false},
        {"server drops in DATA", {"--drop-in-data"}, false, false},
        {"server drops at QUIT", {"--drop-at-quit"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(c.options);
        TSendContext context = MailContext(server);
        context.Files = {{dir / "locked.txt", "locked.txt", "locked"}};
        HANDLE lock = INVALID_HANDLE_VALUE;
        if (c.lockAttachment)
            lock = CreateFileA((dir / "locked.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        {
            TWinsockSession winsock(MAKEWORD(1, 1));
            EXPECT_EQ(SmtpSendMail("a@example.org", context), c.sent);
        }
        if (lock != INVALID_HANDLE_VALUE)
            CloseHandle(lock);
        WaitForConnectionsEnded(server, 1);
        EXPECT_EQ(server.Mails().size(), c.sent ? 1u : 0u);
    }
}

// Replies arrive in pieces that split lines anywhere, with or without text
// after the code; AUTH LOGIN is found on any line, in both announcement forms.
TEST(SmtpClient, ReadsRepliesAcrossPackets)
{
    const struct {
        std::vector<std::string> pieces;
        const char* code;
        bool ok;
        bool authLogin;
    } cases[] = {
        {{"250-SIZE 1000\r\n", "250 OK\r\n"}, "250", true, false},
        {{"2", "50 OK\r\n"}, "250", true, false},
        {{"250-host\r\n250-AUTH=LOGIN PLAIN\r\n25", "0 HELP\r\n"}, "250", true, true},
        {{"250-host\r\n250-AUTH PLAIN LOGIN\r\n250 OK\r\n"}, "250", true, true},
        {{"250-host\r\n250 AUTH LOGIN\r\n"}, "250", true, true},
        {{"250-host\r\n250-AUTH PLAIN XLOGIN\r\n250 OK\r\n"}, "250", true, false},
        {{"550 5.1.1 unknown\r\n"}, "250", false, false},
        {{"250-SIZE 1000\r\n"}, "250", false, false},  // the connection ends before the last line
        {{"250\r\n"}, "250", true, false},
        {{"250-host\r\n", "250\r\n"}, "250", true, false},
        {{"2500 OK\r\n"}, "250", false, false},
        {{"25\r\n"}, "250", false, false},
    };
    TWinsockSession winsock(MAKEWORD(2, 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces.front());
        TSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        TSocket raw(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        ASSERT_EQ(connect(raw.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        TConnection client(std::move(raw), 60000);
        TSocket peer(accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(peer);
        std::thread writer([&] {
            for (const std::string& piece : c.pieces) {
                send(peer.get(), piece.data(), static_cast<int>(piece.size()), 0);
                Sleep(30);  // separate packets, most of the time
            }
            shutdown(peer.get(), SD_SEND);
        });
        bool authLogin = false;
        EXPECT_EQ(SmtpReadReply(client, c.code, &authLogin), c.ok);
        EXPECT_EQ(authLogin, c.authLogin);
        writer.join();
    }
}
