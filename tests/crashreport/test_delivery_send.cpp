// Sending a report over its channels: the direct channel (against the
// loopback SMTP and upload servers), the stand-in MAPI library and the
// recorder registered as the mailto handler, in their fixed order.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "crashreport/DeliverySupport.h"
#include "crashreport/engine/HostProcess.h"
#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptSend.h"
#include "crashreport/support/voskNVBitmap.h"

using namespace crashreport;
using namespace deliverytest;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

const std::string kReport =
    "date/time          : 2024-03-07, 10:00:00\r\n"
    "exception class    : EAccessViolation\r\n"
    "exception message  : Access violation at address $00401000.\r\n";

// Answers and records every message box this process shows while it lives.
class MessageBoxWatch {
public:
    MessageBoxWatch() : thread_([this] { Run(); }) {}
    ~MessageBoxWatch() { Stop(); }
    std::vector<std::string> Seen()
    {
        Stop();
        return seen_;
    }

private:
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    void Run()
    {
        while (!stop_) {
            EnumWindows(Found, reinterpret_cast<LPARAM>(this));
            Sleep(20);
        }
    }
    static BOOL CALLBACK AddText(HWND Child, LPARAM Text)
    {
        char buffer[512] = {};
        GetWindowTextA(Child, buffer, sizeof buffer);
        *reinterpret_cast<std::string*>(Text) += std::string(buffer) + "\n";
        return TRUE;
    }
    static BOOL CALLBACK Found(HWND Window, LPARAM Param)
    {
        auto* self = reinterpret_cast<MessageBoxWatch*>(Param);
        DWORD process = 0;
        GetWindowThreadProcessId(Window, &process);
        char className[64] = {};
        GetClassNameA(Window, className, sizeof className);
        if (process != GetCurrentProcessId() || !IsWindowVisible(Window) || std::string(className) != "#32770" ||
            !self->answered_.insert(Window).second)
            return TRUE;
        std::string text;
        EnumChildWindows(Window, AddText, reinterpret_cast<LPARAM>(&text));
        self->seen_.push_back(text);
        PostMessageA(Window, WM_COMMAND, IDOK, 0);
        return TRUE;
    }

    std::atomic<bool> stop_{false};
    std::set<HWND> answered_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

// Settings of a send: mail to one recipient with the report variables in
// subject and body, the bug-report file in Folder, every channel off until a
// test switches it on.
rtl::TIntfRef<TestSettings> MailSettings(const TempDir& Folder)
{
    rtl::TIntfRef<TestSettings> settings(new TestSettings);
    settings->Text("MailAddr", "joe@example.org")
        .Text("MailSubj", "Crash: %exceptClass%")
        .Text("MailBody", "%exceptMsg%%LF%%bugReport%")
        .Text("TitleBar", "Delivery test")
        .Text("SendFailMsg", "Sending failed.")
        .Text("BugRepFile", Folder / "app-bugs.txt")
        .Flag("MailViaMapi", false)
        .Flag("MailViaMailto", false);
    return settings;
}

class SendReport : public ::testing::Test {
protected:
    void SetUp() override { savedReach_ = GetReachabilityConfig(); }
    void TearDown() override
    {
        SetReachabilityConfig(savedReach_);
        SetDnsConfig(savedDns_);
    }

    // The reporter's send folders left behind.
    static int SendFoldersLeft()
    {
        std::string folder;
        if (!GetReporterTempFolder(folder))
            return 0;
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((folder + "send*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return 0;
        int count = 0;
        do
            ++count;
        while (FindNextFileA(find, &data));
        FindClose(find);
        return count;
    }

    TempDir dir_;

private:
    TReachabilityConfig savedReach_;
    TDnsConfig savedDns_ = GetDnsConfig();
};

}  // namespace

namespace {

bool NoNetwork() { return false; }
bool Network() { return true; }

}  // namespace

// The echo goes through the system's ICMP service; an echo that is not
// answered leaves the answer to whether the system has a network connection.
TEST(Reachability, PingsTheConfiguredHostThenAsksTheSystem)
{
    const TReachabilityConfig saved = GetReachabilityConfig();
    EXPECT_TRUE(PingHost("127.0.0.1"));
    EXPECT_TRUE(PingHost("127.0.0.5"));
    EXPECT_FALSE(PingHost(""));
    const struct {
        const char* pingHost;
        bool assume;
        bool (*network)();
        bool available;
    } cases[] = {
        {"", false, &NoNetwork, false},
        {"", false, &Network, true},
        {"", true, &NoNetwork, true},
        {"127.0.0.1", false, &NoNetwork, true},
    };
    for (const auto& c : cases) {
        TReachabilityConfig config;
        config.PingHost = c.pingHost;
        config.AssumeAvailable = c.assume;
        config.NetworkConnected = c.network;
        SetReachabilityConfig(config);
        EXPECT_EQ(InternetAvailable(false), c.available) << c.pingHost << " " << c.assume;
    }
    SetReachabilityConfig(saved);
}

// Exactly one direct channel (the first switched on, when the internet
// answers), then MAPI, then mailto; every channel runs at most once, and
// only the final failure of a send that is not silent is shown.
TEST_F(SendReport, KeepsTheChannelOrder)
{
    SmtpTestServer smtp;
    const std::string live = "127.0.0.1";
    const struct {
        const char* name;
        bool upload;     // "UploadViaHttp" on, to a port nothing listens on
        bool smtpOn;     // "MailAsSmtpClient" on
        bool smtpWorks;  // else its port refuses
        int mapiResult;  // -1: "MailViaMapi" off
        bool mailto;     // "MailViaMailto" on
        bool silent;
        int reach;  // 2: the ping host answers; 1: it does not, but the network is connected; 0: offline
        bool sent;
        int mails;
        int mapiCalls;
        bool mailtoStarted;
        bool box;
    } cases[] = {
        {"upload fails, MAPI next (not SMTP)", true, true, true, 0, false, true, 2, true, 0, 1, false, false},
        {"SMTP delivers", false, true, true, 0, true, false, 2, true, 1, 0, false, false},
        {"no echo on a network: SMTP delivers", false, true, true, 0, false, true, 1, true, 1, 0, false, false},
        {"offline: no direct channel", false, true, true, 0, false, true, 0, true, 0, 1, false, false},
        {"direct and MAPI fail, mailto", false, true, false, 2, true, false, 2, true, 0, 1, true, false},
        {"MAPI cancelled", false, true, false, 1, true, false, 2, false, 0, 1, false, false},
        {"all fail", false, true, false, 2, false, false, 2, false, 0, 1, false, true},
        {"all fail silently", false, true, false, 2, true, true, 2, false, 0, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mailsBefore = smtp.Mails().size();
        auto settings = MailSettings(dir_);
        settings->Flag("UploadViaHttp", c.upload)
            .Text("HttpServer", "http://127.0.0.1:1/upload")
            .Flag("MailAsSmtpClient", c.smtpOn)
            .Text("SmtpServer", live)
            .Number("SmtpPort", c.smtpWorks ? smtp.Port() : 1)
            .Flag("MailViaMapi", c.mapiResult >= 0)
            .Flag("MailViaMailto", c.mailto);
        TReachabilityConfig reach;
        reach.PingHost = c.reach == 2 ? "127.0.0.1" : "";
        reach.NetworkConnected = c.reach == 1 ? &Network : &NoNetwork;
        SetReachabilityConfig(reach);
        MapiRecorder mapi(c.mapiResult >= 0 ? static_cast<unsigned long>(c.mapiResult) : 0);
        UrlHandlerRecorder mailto("mailto");
        MessageBoxWatch boxes;
        TSendRequest request;
        request.BugReport = kReport;
        request.Silent = c.silent;
        request.Settings = settings;
        EXPECT_EQ(SendBugReport(request, false), c.sent);

        const auto seen = boxes.Seen();
        EXPECT_EQ(smtp.Mails().size() - mailsBefore, static_cast<size_t>(c.mails));
        EXPECT_EQ(mapi.Messages().size(), static_cast<size_t>(c.mapiCalls));
        if (c.mailtoStarted) {
            EXPECT_NE(mailto.CommandLine().find("mailto:joe@example.org?subject=Crash:%20EAccessViolation"),
                      std::string::npos);
        } else {
            EXPECT_FALSE(mailto.Started());
        }
        ASSERT_EQ(seen.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_NE(seen[0].find("Sending failed."), std::string::npos) << seen[0];
        }
        EXPECT_EQ(SendFoldersLeft(), 0);
    }
}

// The MAPI mail: recipients with and without a name, the report variables
// expanded, attachments that share a zip file packed into it, the
// bug-report file attached as it will be with the report. A mail program
// cannot prove that the files went with the mail: the report counts as not
// sent, and the bug-report file stays.
TEST_F(SendReport, MapiGetsTheMailWithZippedAttachments)
{
    WriteAll(dir_ / "app-bugs.txt", "earlier reports\r\n");
    WriteAll(dir_ / "extra.log", "extra lines");
    auto settings = MailSettings(dir_);
    settings->Text("MailAddr", "Joe Smith <joe@example.org>; ann@example.org")
        .Flag("MailViaMapi", true)
        .Flag("AttachBugRepFile", true)
        .Flag("DelBugRepFile", true)
        .Text("BugRepSendAs", "bugreport.txt")
        .Text("BugRepZip", "report.zip")
        .Text("ScrShotSendAs", "screenshot.png")
        .Text("ScrShotZip", "REPORT.ZIP")
        .Text("AddAttachs", dir_ / "extra.log" + ">extra.log>>Extra");
    INVBitmap* screenshot = CaptureScreen(false);
    ASSERT_NE(screenshot, nullptr);
    int sentCalls = 0;
    TSendRequest request;
    request.BugReport = kReport;
    request.Screenshot = screenshot;
    request.Silent = true;
    request.Settings = settings;
    request.OnSent = [&] { ++sentCalls; };
    MapiRecorder mapi;
    EXPECT_TRUE(SendBugReport(request, false));
    screenshot->Release();

    const auto messages = mapi.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    EXPECT_EQ(Value(m, "flags"), "0");  // silent, with recipients: no dialog
    EXPECT_EQ(Value(m, "subject"), "Crash: EAccessViolation");
    EXPECT_EQ(ReadAll(mapi.File(Value(m, "body"))), "Access violation at address $00401000.\r\n" + kReport);
    EXPECT_EQ(Values(m, "recipient"),
              (std::vector<std::string>{"1|Joe Smith|SMTP:joe@example.org", "1|ann@example.org|SMTP:ann@example.org"}));
    const auto files = Values(m, "file");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("|report.zip|"), std::string::npos) << files[0];
    EXPECT_EQ(files[0].rfind("-1|", 0), 0u);
    EXPECT_NE(files[1].find("|extra.log|"), std::string::npos) << files[1];
    EXPECT_EQ(ReadAll(mapi.File(files[1].substr(files[1].rfind('|') + 1))), "extra lines");

    // The zip holds the bug-report file's copy with the report, and the
    // screenshot, under their send-as names.
    const std::string zip = testsupport::UnixPathOf(mapi.File(files[0].substr(files[0].rfind('|') + 1)));
    std::string listing, content;
    ASSERT_EQ(testsupport::RunHost("/usr/bin/unzip", {"-Z1", zip}, "", &listing), 0);
    EXPECT_EQ(listing, "bugreport.txt\nscreenshot.png\n");
    ASSERT_EQ(testsupport::RunHost("/usr/bin/unzip", {"-p", zip, "bugreport.txt"}, "", &content), 0);
    EXPECT_EQ(content, "earlier reports\r\n" + kReport + "\r\n\r\n");

    EXPECT_EQ(sentCalls, 0);
    EXPECT_EQ(ReadAll(dir_ / "app-bugs.txt"), "earlier reports\r\n");
    EXPECT_EQ(SendFoldersLeft(), 0);
}

// The bug-report file goes with the report that caused the send: the copy
// attached holds the file's earlier reports and this one. Delivered by a
// direct channel (upload or SMTP), the report counts as sent and what was
// sent leaves the file; a send that fails leaves the file as it was.
TEST_F(SendReport, TheBugReportFileGoesWithItsOwnReport)
{
    const std::string earlier =
        "date/time          : 2024-03-06, 09:00:00\r\n"
        "exception class    : EDivByZero\r\n"
        "exception message  : Division by zero.\r\n\r\n";
    TempDir root;
    testsupport::UploadTestServer upload(root.Path());
    SmtpTestServer smtp;
    for (const bool http : {true, false}) {
        for (const bool up : {true, false}) {
            SCOPED_TRACE(std::string(http ? "upload" : "SMTP") + (up ? ", receiver up" : ", receiver down"));
            WriteAll(dir_ / "app-bugs.txt", earlier);
            const size_t mails = smtp.Mails().size();
            auto settings = MailSettings(dir_);
            settings->Flag("AttachBugRepFile", true)
                .Flag("DelBugRepFile", true)
                .Flag("UploadViaHttp", http)
                .Text("HttpServer", "http://127.0.0.1/form/carried")
                .Number("HttpPort", up ? upload.Port() : 1)
                .Flag("MailAsSmtpClient", !http)
                .Text("SmtpServer", "127.0.0.1")
                .Number("SmtpPort", up ? smtp.Port() : 1);
            int sentCalls = 0;
            TSendRequest request;
            request.BugReport = kReport;
            request.Silent = true;
            request.Settings = settings;
            request.OnSent = [&] { ++sentCalls; };
            EXPECT_EQ(SendBugReport(request, false), up);
            EXPECT_EQ(sentCalls, up ? 1 : 0);
            const std::string carried = earlier + kReport + "\r\n\r\n";
            if (!up) {
                EXPECT_EQ(ReadAll(dir_ / "app-bugs.txt"), earlier);
            } else if (http) {
                const auto form = ReadLines(root / "carried.form");
                ASSERT_FALSE(form.empty());
                EXPECT_EQ(form.back().rfind("BugReport|bugreport.txt|", 0), 0u) << form.back();
                EXPECT_EQ(ReadAll(root / form.back().substr(form.back().rfind('|') + 1)), carried);
            } else {
                ASSERT_EQ(smtp.Mails().size(), mails + 1);
                const std::string part = Value(smtp.Mails().back(), "part");
                EXPECT_EQ(part.rfind("bugreport.txt|", 0), 0u) << part;
                EXPECT_EQ(ReadAll(smtp.MailFile(part.substr(part.rfind('|') + 1))), carried);
            }
            if (up) {
                EXPECT_FALSE(testsupport::FileExists(dir_ / "app-bugs.txt"));
            }
            EXPECT_EQ(SendFoldersLeft(), 0);
        }
    }
}

// File names from the settings and the attachments are bare names when they
// are joined to the send folder or written into a zip: names with "/" and
// ".." put nothing outside the folders, the zips' entries carry no path,
// and a name that names no file gives way to the file's own.
TEST_F(SendReport, NamesFromTheSettingsStayInTheirFolders)
{
    std::string temp;
    ASSERT_TRUE(GetReporterTempFolder(temp));
    const std::string systemTemp = ExtractFolder(temp.substr(0, temp.size() - 1));
    const std::string escapes[] = {systemTemp + "escaped.zip", systemTemp + "other.zip", temp + "escaped.zip",
                                   temp + "other.zip", temp + "escaped-copy.txt"};
    for (const std::string& file : escapes)
        DeleteFileA(file.c_str());
    WriteAll(dir_ / "extra.log", "extra lines");
    WriteAll(dir_ / "extra2.log", "more lines");
    auto settings = MailSettings(dir_);
    settings->Flag("MailViaMapi", true)
        .Text("BugRepFile", dir_ / "sub/../../escaped-copy.txt")
        .Text("BugRepSendAs", "../..\\../report.txt")
        .Text("BugRepZip", "../../escaped.zip")
        .Text("AddAttachs",
              dir_ / "extra.log" + ">..\\..\\evil.log>a/../../other.zip>Extra|" + dir_ / "extra2.log" + ">..>>Extra2");
    MapiRecorder mapi;
    TSendRequest request;
    request.BugReport = kReport;
    request.Silent = true;
    request.Settings = settings;
    EXPECT_TRUE(SendBugReport(request, false));

    for (const std::string& file : escapes)
        EXPECT_FALSE(testsupport::FileExists(file)) << file;
    const auto messages = mapi.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto files = Values(messages[0], "file");
    ASSERT_EQ(files.size(), 3u);
    const struct {
        const char* name;
        const char* entries;  // the zip's listing, "" for no zip
    } expected[] = {{"escaped.zip", "report.txt\n"}, {"other.zip", "evil.log\n"}, {"extra2.log", ""}};
    for (size_t n = 0; n < files.size(); ++n) {
        const std::string& line = files[n];
        const size_t name = line.find('|', line.find('|') + 1) + 1;
        EXPECT_EQ(line.substr(name, line.find('|', name) - name), expected[n].name) << line;
        if (*expected[n].entries == 0)
            continue;
        std::string listing;
        const std::string zip = testsupport::UnixPathOf(mapi.File(line.substr(line.rfind('|') + 1)));
        ASSERT_EQ(testsupport::RunHost("/usr/bin/unzip", {"-Z1", zip}, "", &listing), 0);
        EXPECT_EQ(listing, expected[n].entries);
    }
    EXPECT_EQ(SendFoldersLeft(), 0);
}

// A zip name that names a device ("BugRepZip" NUL, an attachment's
// "COM1.zip") is no zip name: the files go as they are, whole, and nothing
// is written to the device (the null device would swallow the report, a
// serial port hold the send).
TEST_F(SendReport, DeviceNamesAreNoZipNames)
{
    TempDir root;
    testsupport::UploadTestServer upload(root.Path());
    WriteAll(dir_ / "extra.log", "extra lines");
    WriteAll(dir_ / "more.log", "more lines");
    auto settings = MailSettings(dir_);
    settings->Flag("UploadViaHttp", true)
        .Text("HttpServer", "http://127.0.0.1/form/sent")
        .Number("HttpPort", upload.Port())
        .Text("BugRepZip", "NUL")
        .Text("AddAttachs", dir_ / "extra.log" + ">>COM1.zip>Extra|" + dir_ / "more.log" + ">>lpt1 .ZIP>More");
    TSendRequest request;
    request.BugReport = kReport;
    request.Silent = true;
    request.Settings = settings;
    EXPECT_TRUE(SendBugReport(request, false));
    std::vector<std::string> files;
    for (const std::string& line : ReadLines(root / "sent.form"))
        if (line.find("|application/octet-stream|") != std::string::npos)
            files.push_back(line.substr(0, line.rfind('|')) + "=" + ReadAll(root / line.substr(line.rfind('|') + 1)));
    EXPECT_EQ(files,
              (std::vector<std::string>{"BugReport|bugreport.txt|application/octet-stream=" + kReport + "\r\n\r\n",
                                        "Extra|extra.log|application/octet-stream=extra lines",
                                        "More|more.log|application/octet-stream=more lines"}));
    EXPECT_EQ(SendFoldersLeft(), 0);
}

// The upload's form: the "AddFields" of the settings, then the mail's texts
// (the sender made from the first recipient), then the report as a file.
TEST_F(SendReport, UploadCarriesTheFieldsAndTheReport)
{
    TempDir root;
    testsupport::UploadTestServer upload(root.Path());
    auto settings = MailSettings(dir_);
    settings->Flag("UploadViaHttp", true)
        .Text("HttpServer", "http://127.0.0.1/form/sent")
        .Number("HttpPort", upload.Port())
        .Text("AddFields", "Build=1.2.3|Customer=  ACME  ")
        .Text("MailBody", "%exceptMsg%");
    TSendRequest request;
    request.BugReport = kReport;
    request.Silent = true;
    request.Settings = settings;
    EXPECT_TRUE(SendBugReport(request, false));
    const auto form = ReadLines(root / "sent.form");
    std::vector<std::string> names;
    for (const std::string& line : form)
        names.push_back(line.substr(0, line.find('|', line.find('|') + 1)));
    EXPECT_EQ(names, (std::vector<std::string>{"Build|", "Customer|", "MailFrom|", "MailSubject|", "MailBody|",
                                               "MailAddr|", "BugReport|bugreport.txt"}));
    const auto field = [&](size_t n) { return ReadAll(root / form[n].substr(form[n].rfind('|') + 1)); };
    EXPECT_EQ(field(1), "ACME");
    EXPECT_EQ(field(2), "voskExcept <joe@example.org>");
    EXPECT_EQ(field(4), "Access violation at address $00401000.");
    EXPECT_EQ(field(6), kReport + "\r\n\r\n");  // as the bug-report file keeps it
}

// With only mailto on nothing is attached: the mail program gets subject
// and body in the link, the bug-report file stays, and the report counts as
// not sent.
TEST_F(SendReport, MailtoOnlyHandsSubjectAndBodyToTheMailProgram)
{
    WriteAll(dir_ / "app-bugs.txt", "earlier reports\r\n");
    auto settings = MailSettings(dir_);
    settings->Text("MailSubj", "Crash & burn: %exceptClass%")
        .Text("MailBody", "See #1")
        .Flag("MailViaMailto", true)
        .Flag("DelBugRepFile", true);
    UrlHandlerRecorder mailto("mailto");
    int sentCalls = 0;
    TSendRequest request;
    request.BugReport = kReport;
    request.Settings = settings;
    request.OnSent = [&] { ++sentCalls; };
    EXPECT_TRUE(SendBugReport(request, false));
    EXPECT_NE(mailto.CommandLine().find("\"mailto:joe@example.org?subject=Crash%20%26%20burn:%20EAccessViolation"
                                        "&body=See%20%231\""),
              std::string::npos)
        << mailto.CommandLine();
    EXPECT_EQ(sentCalls, 0);
    EXPECT_EQ(ReadAll(dir_ / "app-bugs.txt"), "earlier reports\r\n");
}

TEST(MailtoLink, EscapesWhatALinkCannotCarry)
{
    EXPECT_EQ(MailtoLink(" a@x.org ; b@y.org ", "A&B \"c\" <d>?", "1+1=2%\r\n#"),
              "mailto:a@x.org,b@y.org?subject=A%26B%20%22c%22%20%3Cd%3E%3F&body=1%2B1=2%25%0D%0A%23");
}

// Straight to each recipient's mail exchanger: a recipient whose exchanger
// can't be found is left for the next channel, the others are not mailed again.
TEST_F(SendReport, RecipientsNotReachedAreLeftForTheNextChannel)
{
    DnsTestServer dns(R"([{"name": "good.test", "type": "MX", "answer": [["MX", 10, "127.0.0.1"]]}])", {"127.0.0.2"});
    TDnsConfig config;
    config.UseServers = true;
    config.Servers = {"127.0.0.2"};
    config.Port = static_cast<uint16_t>(dns.Port());
    SetDnsConfig(config);
    SmtpTestServer smtp;
    TSendContext context;
    context.SmtpPort = smtp.Port();
    context.MailSubject = "bug report";
    context.MailBody = "text";
    std::string unsent;
    EXPECT_FALSE(SendBugReportDispatch("", "a@good.test, b@bad.test; c@good.test", context, unsent));
    EXPECT_EQ(unsent, "b@bad.test");
    EXPECT_EQ(smtp.Mails().size(), 2u);
}

// In the background the send runs on a thread of its own, which the caller
// may wait for.
TEST_F(SendReport, SendsInTheBackground)
{
    SmtpTestServer smtp;
    auto settings = MailSettings(dir_);
    settings->Flag("MailAsSmtpClient", true).Text("SmtpServer", "127.0.0.1").Number("SmtpPort", smtp.Port());
    std::atomic<DWORD> sentOn{0};
    TSendRequest request;
    request.BugReport = kReport;
    request.Settings = settings;
    request.OnSent = [&] { sentOn = GetCurrentThreadId(); };
    HANDLE thread = nullptr;
    ASSERT_TRUE(SendBugReport(request, true, &thread));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(smtp.Mails().size(), 1u);
    EXPECT_NE(sentOn.load(), 0u);
    EXPECT_NE(sentOn.load(), GetCurrentThreadId());
}

// Whole programs (the dialog host, closed from its dialog) that send their
// report with "AutoSend" in the background while the ping host does not
// answer: to the upload server the report arrives; a peer that holds the
// send does not keep the program from ending once closing has waited its
// time, and the report is then saved as one not sent.
TEST_F(SendReport, ProgramsSendOrEndInBoundedTime)
{
    TempDir root;
    testsupport::UploadTestServer upload(root.Path());
    HostilePeer hostile("http-drip");
    const struct {
        const char* name;
        int port;
        const char* finishWait;  // closing waits this long for the send
        bool arrives;
    } cases[] = {
        {"upload server", upload.Port(), "30000", true},
        {"peer that holds the send", hostile.Port(), "3000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        const std::vector<std::string> args = {run / "out.txt",
                                               "--ping",
                                               "",
                                               "--finish-wait",
                                               c.finishWait,
                                               "AutoSend=true",
                                               "SendInBackgr=true",
                                               "UploadViaHttp=true",
                                               "HttpServer=http://127.0.0.1/form/crash",
                                               "HttpPort=" + std::to_string(c.port),
                                               "MailViaMapi=false",
                                               "MailViaMailto=false",
                                               "AutoSave=true",
                                               "AutoSaveIfNotSent=true",
                                               "BugRepFile=" + run / "saved.txt",
                                               "wait",
                                               "click",
                                               "close bug report",
                                               "gone"};
        std::string command = "\"" + testsupport::BinaryDir() + "\\tests\\crdialog_host.exe\"";
        for (const std::string& arg : args)
            command += " \"" + arg + "\"";
        std::string output;
        EXPECT_EQ(testsupport::RunWindows(command, run.Path(), &output, 180000), 1) << output;
        const std::string saved = testsupport::FileExists(run / "saved.txt") ? ReadAll(run / "saved.txt") : "";
        if (c.arrives) {
            const auto form = ReadLines(root / "crash.form");
            ASSERT_FALSE(form.empty());
            EXPECT_EQ(form.back().rfind("BugReport|bugreport.txt|", 0), 0u) << form.back();
            EXPECT_EQ(saved, "");
        } else {
            const auto log = hostile.Log();
            EXPECT_NE(std::find(log.begin(), log.end(), "request"), log.end());
            EXPECT_NE(saved.find("exception class"), std::string::npos) << saved.substr(0, 200);
        }
    }
}

namespace {

// Runs the dialog host (a whole program that faults and sends its report as
// the engine does) in Folder with the settings and steps of Args; its exit
// code, and the process id its output notes.
int RunDialogHost(const std::string& Folder, const std::vector<std::string>& Args, std::string& Pid)
{
    std::string command = "\"" + testsupport::BinaryDir() + "\\tests\\crdialog_host.exe\" \"" + Folder + "\\out.txt\"";
    for (const std::string& arg : Args)
        command += " \"" + arg + "\"";
    std::string output;
    const int code = testsupport::RunWindows(command, Folder, &output, 180000);
    const std::string out = testsupport::FileExists(Folder + "\\out.txt") ? ReadAll(Folder + "\\out.txt") : "";
    const size_t at = out.find(" pid=");
    Pid = at == std::string::npos ? "" : out.substr(at + 5, out.find(' ', at + 5) - at - 5);
    return code;
}

// Whole programs, each run a program of its own (a ctest entry of their own).
class SendReportPrograms : public SendReport {};

// The "process id" lines of the reports in Text, as decimal numbers.
std::vector<std::string> ReportProcesses(const std::string& Text)
{
    std::vector<std::string> ids;
    for (size_t at = 0; (at = Text.find("\r\nprocess id", at)) != std::string::npos; ++at) {
        const size_t dollar = Text.find('$', at);
        ids.push_back(std::to_string(std::stoul(Text.substr(dollar + 1, 8), nullptr, 16)));
    }
    return ids;
}

}  // namespace

// Two failures of a program that sends every report ("AutoSend") and keeps
// those not sent, with the bug-report file attached and deleted once sent
// (the shipped defaults): the first while the receiver is down, the second
// once it is up. The second send carries its own report after the first
// one (or, with repeats counted, its own with the count); nothing is lost
// and nothing is sent in place of the report that caused the send. Without
// "AutoSaveIfNotSent" the second report is also saved after its send.
TEST_F(SendReportPrograms, TwoFailuresReceiverDownThenUp)
{
    TempDir root;
    testsupport::UploadTestServer upload(root.Path());
    SmtpTestServer smtp;
    const struct {
        const char* name;
        bool http;
        bool repeatsCounted;  // "NoDupExcepts"
        bool saveIfNotSent;   // "AutoSaveIfNotSent"
        bool mapi;            // "MailViaMapi": a mail program that takes every mail over
    } cases[] = {
        {"upload, repeats counted, MAPI after it", true, true, true, true},
        {"SMTP", false, false, true, false},
        {"upload, every report saved", true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        MapiRecorder mapi;
        const size_t mails = smtp.Mails().size();
        std::vector<std::string> pids;
        for (const bool up : {false, true}) {
            TempDir out;
            const std::vector<std::string> args = {
                "--finish-wait",
                "30000",
                "AutoSend=true",
                "UploadViaHttp=" + std::string(c.http ? "true" : "false"),
                "HttpServer=http://127.0.0.1/form/crash",
                "HttpPort=" + std::to_string(up && c.http ? upload.Port() : 1),
                "MailAsSmtpClient=" + std::string(c.http ? "false" : "true"),
                "MailAddr=joe@example.org",
                "SmtpServer=127.0.0.1",
                "SmtpPort=" + std::to_string(up && !c.http ? smtp.Port() : 1),
                "MailViaMapi=" + std::string(c.mapi ? "true" : "false"),
                "MailViaMailto=false",
                "NoDupExcepts=" + std::string(c.repeatsCounted ? "true" : "false"),
                "AutoSaveIfNotSent=" + std::string(c.saveIfNotSent ? "true" : "false"),
                "BugRepFile=" + run / "saved.txt",
                "wait",
                "click",
                "close bug report",
                "gone"};
            std::string pid;
            EXPECT_EQ(RunDialogHost(out.Path(), args, pid), 1);
            pids.push_back(pid);
            if (!up) {
                // Not sent (at most handed to the mail program): kept.
                EXPECT_EQ(ReportProcesses(ReadAll(run / "saved.txt")), std::vector<std::string>{pid});
                EXPECT_EQ(mapi.Messages().size(), c.mapi ? 1u : 0u);
            }
        }
        EXPECT_EQ(mapi.Messages().size(), c.mapi ? 1u : 0u);
        std::string carried;
        if (c.http) {
            const auto form = ReadLines(root / "crash.form");
            ASSERT_FALSE(form.empty());
            EXPECT_EQ(form.back().rfind("BugReport|bugreport.txt|", 0), 0u) << form.back();
            carried = ReadAll(root / form.back().substr(form.back().rfind('|') + 1));
            DeleteFileA((root / "crash.form").c_str());
        } else {
            ASSERT_EQ(smtp.Mails().size(), mails + 1);
            const std::string part = Value(smtp.Mails().back(), "part");
            EXPECT_EQ(part.rfind("bugreport.txt|", 0), 0u) << part;
            carried = ReadAll(smtp.MailFile(part.substr(part.rfind('|') + 1)));
        }
        if (c.repeatsCounted) {
            EXPECT_EQ(ReportProcesses(carried), std::vector<std::string>{pids[1]});
            EXPECT_EQ(GetReportField(carried, "count"), "2") << carried.substr(0, 1500);
        } else {
            EXPECT_EQ(ReportProcesses(carried), pids);
        }
        if (c.saveIfNotSent) {
            EXPECT_FALSE(testsupport::FileExists(run / "saved.txt"));
        } else {
            EXPECT_EQ(ReportProcesses(ReadAll(run / "saved.txt")), std::vector<std::string>{pids[1]});
        }
    }
}

// A report handed to the user's mail program from the dialog (Simple MAPI,
// or mailto; the send in the background, which closing waits for) keeps the
// bug-report file and is saved into it: neither can prove that the file
// went with the mail.
TEST_F(SendReportPrograms, AHandOverToTheMailProgramKeepsTheFileAndTheReport)
{
    for (const bool mapiOn : {true, false}) {
        SCOPED_TRACE(mapiOn ? "Simple MAPI" : "mailto");
        TempDir run, out;
        const std::string earlier =
            "date/time          : 2024-03-06, 09:00:00\r\n"
            "exception class    : EDivByZero\r\n\r\n";
        WriteAll(run / "saved.txt", earlier);
        MapiRecorder mapi;
        UrlHandlerRecorder mailto("mailto");
        const std::vector<std::string> args = {"MailAddr=joe@example.org",
                                               "MailViaMapi=" + std::string(mapiOn ? "true" : "false"),
                                               "MailViaMailto=true",
                                               "BugRepFile=" + run / "saved.txt",
                                               "wait",
                                               "click",
                                               "send bug report",
                                               "click",
                                               "close bug report",
                                               "gone"};
        std::string pid;
        EXPECT_EQ(RunDialogHost(out.Path(), args, pid), 1);
        if (mapiOn) {
            const auto messages = mapi.Messages();
            ASSERT_EQ(messages.size(), 1u);
            ASSERT_EQ(Values(messages[0], "file").size(), 1u);
        } else {
            EXPECT_NE(mailto.CommandLine().find("mailto:joe@example.org"), std::string::npos);
        }
        const std::string saved = ReadAll(run / "saved.txt");
        EXPECT_EQ(saved.rfind(earlier, 0), 0u) << saved.substr(0, 300);
        EXPECT_EQ(ReportProcesses(saved), std::vector<std::string>{pid});
    }
}

namespace {

// A copy of the test hosts' library whose settings are the docs' upload
// example (tools/resources/examples/http-upload.settings), sent to Port of
// 127.0.0.1 and, should the upload fail, to no mail program.
class UploadExampleLibrary {
public:
    explicit UploadExampleLibrary(int Port)
    {
        std::string settings = ReadAll(testsupport::SourceDir() + "\\tools\\resources\\examples\\http-upload.settings");
        const std::pair<std::string, std::string> changes[] = {
            {"HttpServer = reports.example.com/crash/upload", "HttpServer = 127.0.0.1/form/crash"},
            {"HttpPort = 80", "HttpPort = " + std::to_string(Port)},
            {"MailViaMapi = true", "MailViaMapi = false"},
        };
        for (const auto& [from, to] : changes) {
            const size_t at = settings.find(from);
            if (at == std::string::npos)
                throw std::runtime_error("the upload example lacks " + from);
            settings.replace(at, from.size(), to);
        }
        WriteAll(dir_ / "upload.settings", settings);
        if (!CopyFileA((hosttest::HostDir() + "\\Launcher.dll").c_str(), Path().c_str(), FALSE) ||
            testsupport::RunHost(
                "/usr/bin/python3",
                {testsupport::UnixPathOf(testsupport::SourceDir() + "\\tools\\resources\\settings_resource.py"),
                 testsupport::UnixPathOf(dir_ / "upload.settings"), "--into", testsupport::UnixPathOf(Path())}) != 0)
            throw std::runtime_error("cannot write the upload example into the library");
    }
    std::string Path() const { return dir_ / "Launcher.dll"; }

private:
    TempDir dir_;
};

size_t Posts(const testsupport::UploadTestServer& Server)
{
    size_t posts = 0;
    for (const std::string& line : Server.Log())
        posts += line.rfind("POST ", 0) == 0 ? 1 : 0;
    return posts;
}

}  // namespace

// The docs' upload example (its settings, the send in the background as
// "SendInBackgr" has it by default) in a program whose worker thread faults
// and which ends right after, three runs in a row, each ending another way:
// a return from main, exit() and ExitProcess. Each upload arrives with the
// report of its own run (the first one with a report saved earlier), and
// nothing delivered stays in the bug-report file: no report is sent twice.
TEST_F(SendReportPrograms, ASendInTheBackgroundEndsBeforeTheProgram)
{
    TempDir root;
    testsupport::UploadTestServer upload(root.Path());
    UploadExampleLibrary library(upload.Port());
    hosttest::HostCopy copy(false);
    const std::string earlier =
        "date/time          : 2024-03-06, 09:00:00\r\n"
        "exception class    : EDivByZero\r\n"
        "process id         : $7\r\n\r\n";
    WriteAll(copy.Report(), earlier);
    const struct {
        const char* What;
        const char* Steps;
        DWORD ExitCode;
    } ends[] = {
        {"return from main", "", 0},
        {"exit()", " exit 5", 5},
        {"ExitProcess", " exit-process 6", 6},
    };
    size_t posts = 0;
    for (const auto& e : ends) {
        SCOPED_TRACE(e.What);
        hosttest::Host host(copy.Exe(),
                            "--lib \"" + library.Path() + "\" load scenario loopback-delivery av-worker" + e.Steps);
        EXPECT_EQ(host.Wait(), e.ExitCode);
        EXPECT_EQ(hosttest::LineStarting(host.Lines(), "av-worker="), "av-worker=ended");
        ASSERT_EQ(Posts(upload), ++posts);
        const auto form = ReadLines(root / "crash.form");
        const auto part = std::find_if(form.begin(), form.end(),
                                       [](const std::string& Line) { return Line.rfind("BugReport|", 0) == 0; });
        ASSERT_NE(part, form.end());
        std::vector<std::string> expected = {std::to_string(host.Pid())};
        if (posts == 1)
            expected.insert(expected.begin(), "7");
        EXPECT_EQ(ReportProcesses(ReadAll(root / part->substr(part->rfind('|') + 1))), expected);
        EXPECT_FALSE(testsupport::FileExists(copy.Report())) << ReadAll(copy.Report()).substr(0, 300);
    }
}
