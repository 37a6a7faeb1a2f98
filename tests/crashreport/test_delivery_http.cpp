// The HTTP upload against the loopback upload server, which parses the body
// as multipart/form-data with Python's own parser.
#include <gtest/gtest.h>

#include <regex>

#include "crashreport/DeliverySupport.h"

#include <shellapi.h>

#include "crashreport/engine/voskExceptHttp.h"
#include "crashreport/engine/voskExceptSend.h"
#include "crashreport/support/voskCrypt.h"
#include "rtl/SysUtils.h"

using namespace crashreport;
using namespace deliverytest;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::UploadTestServer;
using testsupport::WriteAll;

namespace {

class HttpUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = GetUploadConfig();
        WriteAll(dir_ / "report.txt", "date/time : 2024-03-07\r\nexception class : EAccessViolation\r\n");
        std::string binary(3000, '\0');
        for (size_t i = 0; i < binary.size(); ++i)
            binary[i] = static_cast<char>(i * 31 + (i >> 8));
        WriteAll(dir_ / "shot.png", binary);
        WriteAll(dir_ / "empty.bin", "");
    }
    void TearDown() override { SetUploadConfig(saved_); }

    TSendContext Context(const std::string& Server, int Port) const
    {
        TSendContext context;
        context.HttpServer = Server;
        context.HttpPort = Port;
        context.Files = {{dir_ / "report.txt", "bugreport.txt", "BugReport"},
                         {dir_ / "shot.png", "screenshot.png", "ScreenShot"},
                         {dir_ / "empty.bin", "empty.bin", "Empty"}};
        return context;
    }

    // The lines of the server's record of one stored body.
    std::vector<std::string> Record(const std::string& Name) const { return ReadLines(root_ / Name); }
    std::string Stored(const std::string& Name) const { return ReadAll(root_ / Name); }

    TempDir dir_;
    TempDir root_;
    UploadTestServer server_{root_.Path()};

private:
    TUploadConfig saved_;
};

}  // namespace

TEST_F(HttpUploadTest, PostsFieldsAndFilesAsMultipartForm)
{
    ProgressRecorder progress;
    TSendContext context = Context("http://127.0.0.1/form/report", server_.Port());
    context.HttpAccount = "uploader";
    context.HttpPassword = "pa:ss w0rd";
    context.MailFrom = "Reporter <reporter@example.org>";
    context.Fields = {{"MailSubject", "bug report"}, {"MailBody", "line one\r\nline two"}, {"Build", "1.2.3"}};
    context.Progress = &progress;
    std::string unsent;
    ASSERT_TRUE(SendBugReportDispatch(context.HttpServer, "", context, unsent));

    // Content-Length is exactly what was sent.
    ASSERT_EQ(server_.Log().size(), 1u);
    const std::string logLine = server_.Log()[0];
    const std::string counts = logLine.substr(std::string("POST /form/report ").size());
    EXPECT_EQ(counts.substr(0, counts.find(' ')), counts.substr(counts.find(' ') + 1)) << logLine;

    const auto request = Record("report.request");
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request[0], "POST /form/report HTTP/1.1");
    EXPECT_EQ(Value(request, "Host"), "127.0.0.1:" + std::to_string(server_.Port()));
    EXPECT_EQ(Value(request, "From"), "<reporter@example.org>");
    EXPECT_EQ(Value(request, "Authorization"), "Basic " + Base64Encode("uploader:pa:ss w0rd"));
    // The boundary is quoted (it holds "="), and new for every upload.
    const std::regex contentType("multipart/form-data; boundary=\"(----=_ReportPart_[0-9a-f]{16})\"");
    std::smatch boundary;
    const std::string type = Value(request, "Content-Type");
    ASSERT_TRUE(std::regex_match(type, boundary, contentType)) << type;

    // Fields in order, then the files that are not empty, byte for byte.
    const auto form = Record("report.form");
    ASSERT_EQ(form.size(), 5u);
    const struct {
        const char* head;
        std::string bytes;
    } expected[] = {
        {"MailSubject|||", "bug report"},
        {"MailBody|||", "line one\r\nline two"},
        {"Build|||", "1.2.3"},
        {"BugReport|bugreport.txt|application/octet-stream|", ReadAll(dir_ / "report.txt")},
        {"ScreenShot|screenshot.png|application/octet-stream|", ReadAll(dir_ / "shot.png")},
    };
    for (size_t n = 0; n < form.size(); ++n) {
        ASSERT_EQ(form[n].rfind(expected[n].head, 0), 0u) << form[n];
        EXPECT_EQ(Stored(form[n].substr(form[n].rfind('|') + 1)), expected[n].bytes) << form[n];
    }
    // The password travels only in the Authorization header.
    EXPECT_EQ(Stored("report").find("pa:ss w0rd"), std::string::npos);
    EXPECT_EQ(progress.nextCalls, static_cast<int>(progress.areas.size()));

    ASSERT_TRUE(SendBugReportDispatch("http://127.0.0.1/form/again", "", Context("", server_.Port()), unsent));
    const std::string again = Value(Record("again.request"), "Content-Type");
    std::smatch second;
    ASSERT_TRUE(std::regex_match(again, second, contentType)) << again;
    EXPECT_NE(second[1].str(), boundary[1].str());
}

// Text outside ASCII (the ANSI code page's "\x80" is the euro sign) goes
// as UTF-8: a strict parser reads the same characters in field names,
// values (whose part names its charset) and file names; ASCII fields stay
// as they were, without a Content-Type.
TEST_F(HttpUploadTest, TextOutsideAsciiArrivesAsTheSameCharacters)
{
    TSendContext context = Context("http://127.0.0.1/form/text", server_.Port());
    context.Files = {{dir_ / "report.txt", "Bericht \x80 \xe4.txt", "Bericht\xe4"}};
    context.Fields = {{"Note",
                       "Preis: 5 \x80, gr\xfc\xdf"
                       "e"},
                      {"Kunde \xc4", "M\xfcller"},
                      {"Build", "1.2.3"}};
    TWinsockSession winsock(MAKEWORD(1, 1));
    ASSERT_TRUE(HttpUpload(context));

    ASSERT_EQ(server_.Log().size(), 1u);
    const std::string counts = server_.Log()[0].substr(std::string("POST /form/text ").size());
    EXPECT_EQ(counts.substr(0, counts.find(' ')), counts.substr(counts.find(' ') + 1)) << server_.Log()[0];
    const auto form = Record("text.form");
    ASSERT_EQ(form.size(), 4u);
    const struct {
        const char* head;
        std::string bytes;
    } expected[] = {
        {"Note||text/plain; charset=\"UTF-8\"|",
         "Preis: 5 \xe2\x82\xac, gr\xc3\xbc\xc3\x9f"
         "e"},
        {"Kunde \xc3\x84||text/plain; charset=\"UTF-8\"|", "M\xc3\xbcller"},
        {"Build|||", "1.2.3"},
        {"Bericht\xc3\xa4|Bericht \xe2\x82\xac \xc3\xa4.txt|application/octet-stream|", ReadAll(dir_ / "report.txt")},
    };
    for (size_t n = 0; n < form.size(); ++n) {
        ASSERT_EQ(form[n].rfind(expected[n].head, 0), 0u) << form[n];
        EXPECT_EQ(Stored(form[n].substr(form[n].rfind('|') + 1)), expected[n].bytes) << form[n];
    }
}

// What the report carries can't forge a part: a note in the bug-report file
// and a field value that hold the delimiter lines of a boundary (the one
// every upload used to have) and a second "MailAddr" stay inside their own
// parts, as a strict parser (Python's email package under its HTTP policy)
// reads the form.
TEST_F(HttpUploadTest, ContentThatHoldsABoundaryStaysInItsPart)
{
    const std::string forged =
        "\r\n------=_ReportPart_7c1e9a40\r\n"
        "Content-Disposition: form-data; name=\"MailAddr\"\r\n\r\nthief@example.org"
        "\r\n------=_ReportPart_7c1e9a40\r\n"
        "Content-Disposition: form-data; name=\"Extra\"; filename=\"x.exe\"\r\n\r\nMZ"
        "\r\n------=_ReportPart_7c1e9a40--\r\n";
    const std::string report = "date/time : 2024-03-07\r\nuser's note:" + forged + "the rest of the report\r\n";
    WriteAll(dir_ / "report.txt", report);
    TSendContext context = Context("http://127.0.0.1/form/forged", server_.Port());
    context.Files.resize(1);
    context.Fields = {
        {"MailAddr", "joe@example.org"}, {"MailBody", "body" + forged}, {"Na\"me\r\nContent-Type: text/html", "value"}};
    TWinsockSession winsock(MAKEWORD(1, 1));
    ASSERT_TRUE(HttpUpload(context));

    const auto form = Record("forged.form");
    ASSERT_EQ(form.size(), 4u);
    const char* heads[] = {"MailAddr|||", "MailBody|||", "Na\"me__Content-Type: text/html|||",
                           "BugReport|bugreport.txt|application/octet-stream|"};
    const std::string bytes[] = {"joe@example.org", "body" + forged, "value", report};
    for (size_t n = 0; n < form.size(); ++n) {
        ASSERT_EQ(form[n].rfind(heads[n], 0), 0u) << form[n];
        EXPECT_EQ(Stored(form[n].substr(form[n].rfind('|') + 1)), bytes[n]) << form[n];
    }
}

// A boundary is found however the bytes are cut into pieces.
TEST(MultipartBoundary, IsFoundAcrossPieces)
{
    const std::string boundary = NewMultipartBoundary();
    EXPECT_TRUE(std::regex_match(boundary, std::regex("----=_ReportPart_[0-9a-f]{16}"))) << boundary;
    EXPECT_NE(NewMultipartBoundary(), boundary);
    const std::string text = "abc\r\n--" + boundary + "\r\nxyz";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        TBoundaryScan scan(boundary);
        scan.Feed(std::string_view(text).substr(0, cut));
        scan.Feed(std::string_view(text).substr(cut));
        EXPECT_TRUE(scan.Found()) << cut;
    }
    TBoundaryScan partial(boundary);
    for (const char c : "--" + boundary.substr(0, boundary.size() - 1) + "x" + boundary.substr(1))
        partial.Feed(std::string_view(&c, 1));
    EXPECT_FALSE(partial.Found());
}

// Through a proxy the connection goes to the proxy's host and port; the
// request line names the whole address, the Host header the server's name.
TEST_F(HttpUploadTest, GoesThroughTheProxyAndSendsNoAuthorizationWithoutAccount)
{
    TUploadConfig config;
    config.Proxy = "http=127.0.0.1:" + std::to_string(server_.Port()) + " ftp=127.0.0.1:21";
    SetUploadConfig(config);
    TWinsockSession winsock(MAKEWORD(1, 1));
    ASSERT_TRUE(HttpUpload(Context("http://upload.example.invalid/form/proxied", 80)));
    const auto request = Record("proxied.request");
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request[0], "POST http://upload.example.invalid:80/form/proxied HTTP/1.1");
    EXPECT_EQ(Value(request, "Host"), "upload.example.invalid:80");
    EXPECT_EQ(Value(request, "Authorization"), "");
}

TEST(HttpProxyText, KeepsTheHttpProxyOnly)
{
    const struct {
        const char* text;
        const char* proxy;
    } cases[] = {
        {"proxy.example.org:3128", "proxy.example.org:3128"},
        {"http://proxy.example.org:8080", "proxy.example.org:8080"},
        {"http=web:80 ftp=files:21", "web:80"},
        {"ftp=files:21;HTTP=web:81;https=secure:443", "web:81"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StripProxyText(c.text), c.proxy) << c.text;
}

// The answer decides: 200, 100 followed by 200, and 302 are success; a 302
// opens its location in the browser only when it is a web address.
TEST_F(HttpUploadTest, JudgesTheAnswer)
{
    UrlHandlerRecorder browser("http");
    UrlHandlerRecorder other("velmora-test");
    const struct {
        const char* path;
        bool ok;
    } cases[] = {
        {"continue/c1", true},
        {"status/500/c2", false},
        {"redirect/c3?to=velmora-test%3A%2F%2Fticket%2F7", true},
        {"redirect/c4?to=http%3A%2F%2F127.0.0.1%3A9%2Fticket%3Fid%3D7", true},
    };
    TWinsockSession winsock(MAKEWORD(1, 1));
    for (const auto& c : cases)
        EXPECT_EQ(HttpUpload(Context(std::string("http://127.0.0.1/") + c.path, server_.Port())), c.ok) << c.path;
    EXPECT_NE(browser.CommandLine().find("http://127.0.0.1:9/ticket?id=7"), std::string::npos);
    // Opened before the web address was, the other scheme would have been recorded by now.
    EXPECT_FALSE(other.Started());
}

// An address from the server reaches the shell only as a well-formed web
// address, re-encoded so that it stays one argument of the program that
// opens it; anything else is not opened.
TEST(WebAddress, OnlyWellFormedWebAddressesAreOpened)
{
    const struct {
        const char* location;
        const char* opened;  // nullptr: not opened
    } cases[] = {
        {"http://127.0.0.1:9/ticket?id=7#top", "http://127.0.0.1:9/ticket?id=7#top"},
        {"HTTPS://tickets.example.org", "https://tickets.example.org"},
        {"http://[::1]:8080/t", "http://[::1]:8080/t"},
        {"http://h/a<b>{c}|d\\e^f`g'h%zz%41\xe9", "http://h/a%3Cb%3E%7Bc%7D%7Cd%5Ce%5Ef%60g%27h%25zz%41%E9"},
        {"http://host/t\" --injected-arg \"z", nullptr},
        {"http://host/t\"--injected-arg", nullptr},
        {"http://host/a b", nullptr},
        {"http://host/a\tb", nullptr},
        {"http://host/\r\nSet-Cookie: x", nullptr},
        {"http://user:pw@host/", nullptr},
        {"http://host:99999/", nullptr},
        {"http://ho\"st/", nullptr},
        {"http:///path", nullptr},
        {"file:///C:/Windows/system32/calc.exe", nullptr},
        {"velmora-test://ticket/7", nullptr},
        {"/relative/ticket", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        std::string address = "left over";
        EXPECT_EQ(WebAddressToOpen(c.location, address), c.opened != nullptr) << c.location;
        EXPECT_EQ(address, c.opened != nullptr ? c.opened : "") << c.location;
    }
}

// A 302 whose Location carries quotes to break out of its argument is not
// opened (the upload still counts); a plain one is, as one argument.
TEST_F(HttpUploadTest, ARedirectWithQuotesOpensNothing)
{
    UrlHandlerRecorder browser("http");
    UrlHandlerRecorder secure("https");
    TWinsockSession winsock(MAKEWORD(1, 1));
    EXPECT_TRUE(HttpUpload(Context(
        "http://127.0.0.1/redirect/q1?to=http%3A%2F%2F127.0.0.1%3A9%2Ft%22%20--injected-arg%20%22z", server_.Port())));
    EXPECT_TRUE(
        HttpUpload(Context("http://127.0.0.1/redirect/q2?to=https%3A%2F%2F127.0.0.1%3A9%2Fok", server_.Port())));
    const std::string line = secure.CommandLine();
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(rtl::StringToWide(line).c_str(), &count);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(count, 3) << line;  // the recorder, its file, the address
    EXPECT_EQ(rtl::WideToString(args[count - 1]), "https://127.0.0.1:9/ok");
    LocalFree(args);
    // Opened before the second address was, the first would have been recorded by now.
    EXPECT_FALSE(browser.Started()) << browser.CommandLine(0);
}
