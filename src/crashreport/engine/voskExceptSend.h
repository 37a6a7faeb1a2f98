// Sending a bug report: the report (and the screenshot, when there is one)
// is written into files of a temporary folder, the configured extra
// attachments are added, what the settings ask to zip is zipped, and the
// delivery channels are tried in a fixed order: exactly one direct channel
// (HTTP upload, SMTP straight to the recipient's mail exchanger, or SMTP
// through a configured server) when the internet answers, then Simple MAPI,
// then a mailto link handed to the user's mail program. When all fail, a
// message says so (not in silent sends).
//
// A send in the background runs on a thread of its own, which owns its
// request and shows the progress window. Nothing here raises.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSmtp.h"

namespace crashreport {

struct INVBitmap;
struct IVEAttachments;

struct TSendRequest {
    std::string BugReport;
    INVBitmap* Screenshot = nullptr;  // may be nil; the send keeps its own reference
    HWND ParentWindow = nullptr;
    bool Silent = false;  // no dialogs, no failure message, no mailto
    // The report's settings (usually its exception object): the channels,
    // the texts, "AddFields", "AddAttachs" and the bug-report file.
    TSettingsRef Settings;
    // The report has been saved into the bug-report file already: an
    // attached copy of the file ("AttachBugRepFile") carries it as it is.
    bool ReportInFile = false;
    // Told once a direct channel delivered the report. A hand-over to the
    // user's mail program (Simple MAPI, mailto) is not told: it cannot prove
    // that the report went, so the report is kept as one not sent, and the
    // bug-report file is not deleted ("DelBugRepFile").
    std::function<void()> OnSent;
    // Told on the send thread of a send in the background once it has
    // ended, whatever came of it (after OnSent and the bug-report file's
    // change).
    std::function<void()> OnEnded;
};

// Whether the internet is reached: the host that is pinged, a switch that
// skips the test (then the internet counts as reached), and what answers
// whether the system is connected to a network (nil: WinInet's connected
// state). The host is one of the published root name servers by default.
struct TReachabilityConfig {
    std::string PingHost = "193.0.14.129";
    bool AssumeAvailable = false;
    bool (*NetworkConnected)() = nullptr;
};
void SetReachabilityConfig(const TReachabilityConfig& Config);
TReachabilityConfig GetReachabilityConfig();

// Sends the report. In the background (unless the calling thread owns the
// loader lock) the answer only says whether the send thread started; ThreadHandle,
// when given, then receives the thread's handle (the caller closes it).
// Otherwise the answer says whether a channel delivered the report or the
// user's mail program took it over. With "AttachBugRepFile" the file is
// attached as it will be once the report is saved into it; after a direct
// channel delivered it, "DelBugRepFile" takes what was sent out of the file
// (the file goes when nothing else was saved into it meanwhile).
bool SendBugReport(const TSendRequest& Request, bool Background, HANDLE* ThreadHandle = nullptr);

// The files of a send: every attachment whose file exists; attachments that
// name the same zip file (case-insensitive) are packed into that zip file in
// TempFolder and sent as one file in place of the first of them.
std::vector<TSendFile> PrepareAttachments(IVEAttachments& Attachments, const std::string& TempFolder);

// Runs one direct channel: the upload when HttpServer is set, else SMTP to
// Recipients (through Context.SmtpServer for all of them at once, else one
// session per recipient, each to its own mail exchanger). Unsent receives
// the recipients that did not get the mail ("," between them). Starts
// Windows Sockets and plans the progress areas.
bool SendBugReportDispatch(const std::string& HttpServer, const std::string& Recipients, const TSendContext& Context,
                           std::string& Unsent);

// True when the configuration says so, the ping host answers, or the
// system reports a network connection (an echo may be dropped on the way
// while the channels get through); with TryDialUp a dial-up connection is
// attempted when none of these holds.
bool InternetAvailable(bool TryDialUp);
// One echo request to Host (a dotted address or a host name) through the
// system's ICMP service, which needs no rights; true when it is answered
// within a second.
bool PingHost(const std::string& Host);

// Results of MapiSendMail.
enum TMapiResult { kMapiFailed = 0, kMapiSent = 1, kMapiCancelled = 2 };
// Simple MAPI mail; a main thread that the reporter paused runs during the call.
TMapiResult MapiSendMail(const std::string& Recipients, const std::string& Subject, const std::string& Body,
                         bool Silent, HWND ParentWindow, const std::vector<TSendFile>& Files);
// The mailto link of a mail ("mailto:" recipients "?subject=" ... "&body=" ...).
std::string MailtoLink(const std::string& Recipients, const std::string& Subject, const std::string& Body);
// Starts the user's mail program with the mailto link; true when it started.
bool MailtoSend(const std::string& Recipients, const std::string& Subject, const std::string& Body);

}  // namespace crashreport
