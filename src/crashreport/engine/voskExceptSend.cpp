#include "crashreport/engine/voskExceptSend.h"

#include <ipexport.h>
#include <mapi.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptFields.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHttp.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskNVBitmap.h"
#include "crashreport/support/voskNVPrgrAlert.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskZip.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"

namespace crashreport {

namespace {

constexpr DWORD kPingWaitMs = 1000;
constexpr size_t kMaxCommandLine = 32766;
// The report's copy in a send folder when "BugRepFile" names no file.
constexpr const char* kDefaultReportCopy = "bugreport.txt";

// Owns one reference of a reference-counted object.
template <typename T>
class TRef {
public:
    explicit TRef(T* Object = nullptr, bool AddRef = false) : object_(Object)
    {
        if (object_ != nullptr && AddRef)
            object_->AddRef();
    }
    ~TRef()
    {
        if (object_ != nullptr)
            object_->Release();
    }
    TRef(const TRef&) = delete;
    TRef& operator=(const TRef&) = delete;
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    void reset(T* Object)
    {
        if (object_ != nullptr)
            object_->Release();
        object_ = Object;
    }

private:
    T* object_;
};

void MakeNotTopMost(HWND Window)
{
    if (Window != nullptr && (GetWindowLongA(Window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0)
        SetWindowPos(Window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// A folder of its own for one send inside the reporter's temporary folder.
bool MakeSendFolder(std::string& Folder)
{
    std::string base;
    if (!GetReporterTempFolder(base))
        return false;
    static LONG counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = base + "send" + UIntToHexPad(GetCurrentProcessId(), 0).substr(1) + "-" +
                                 UIntToHexPad(static_cast<uint32_t>(InterlockedIncrement(&counter)), 0).substr(1) +
                                 "\\";
        if (CreateDirectoryA(name.c_str(), nullptr)) {
            Folder = name;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

void DeleteSendFolder(const std::string& Folder)
{
    if (!Folder.empty())
        DeleteFolderFiles(Folder);
}

// The value of a report header line that begins with Name and a blank.
std::string ReportLineValue(const std::string& Report, const std::string& Name)
{
    for (size_t start = 0; start < Report.size();) {
        size_t end = Report.find("\r\n", start);
        if (end == std::string::npos)
            end = Report.size();
        const std::string_view line(Report.data() + start, end - start);
        if (line.size() > Name.size() && line.substr(0, Name.size()) == Name && line[Name.size()] == ' ') {
            const size_t colon = line.find(':');
            return colon == std::string_view::npos ? std::string() : TrimmedStr(line.substr(colon + 1));
        }
        start = end + 2;
    }
    return {};
}

// Puts the exception's class and message and the report into a mail text,
// in one pass, so that no inserted text is expanded again.
std::string ExpandReportVars(const std::string& Text, const std::string& ExceptClass, const std::string& ExceptMsg,
                             const std::string& BugReport)
{
    const std::pair<const char*, const std::string*> vars[] = {
        {"%exceptClass%", &ExceptClass}, {"%exceptMsg%", &ExceptMsg}, {"%bugReport%", &BugReport}};
    std::string result;
    for (size_t at = 0; at < Text.size();) {
        bool replaced = false;
        for (const auto& [name, value] : vars) {
            const size_t len = std::char_traits<char>::length(name);
            if (Text[at] == '%' && IsTextEqual(std::string_view(Text).substr(at, len), name)) {
                result += *value;
                at += len;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            result += Text[at++];
    }
    return result;
}

// The progress window of a send, shown unless the send is silent and
// "AutoSendBox" is off; the areas it expects until the dispatch plans its own.
IProgressAlert* OpenSendProgress(TIVESettings& Settings, const TSendRequest& Request, bool Http, bool Mx, bool Smtp,
                                 bool Attachments)
{
    IProgressAlert* progress = NewProgressAlert(Settings.ReadStr("SendBoxTitle"), nullptr, "");
    if (progress == nullptr)
        return nullptr;
    TSendContext context;
    context.Progress = progress;
    context.Settings = &Settings;
    AddProgressArea(context, "PrepAttMsg", 100);
    if (Mx)
        AddProgressArea(context, "MxLookMsg", 100);
    if (Http || Mx || Smtp)
        AddProgressArea(context, "ConnMsg", 100);
    if (Mx || Smtp) {
        AddProgressArea(context, "AuthMsg", 200);
        AddProgressArea(context, "SendMailMsg", 100);
    }
    if (Http)
        AddProgressArea(context, "FieldMsg", 100);
    if (Attachments)
        AddProgressArea(context, "SendAttMsg", 100);
    AddProgressArea(context, "SendFinalMsg", 100);
    if (!Request.Silent || Settings.ReadBool("AutoSendBox"))
        progress->Show(Request.ParentWindow, !Request.Silent);
    return progress;
}

// What one send is to carry and where: the mail's texts (the report's
// variables expanded) and the channels switched on.
struct TSendPlan {
    std::string Recipients, From, Subject, Body;
    bool ViaHttp = false, ViaMx = false, ViaSmtp = false, ViaMapi = false, ViaMailto = false;

    bool Direct() const { return ViaHttp || ViaMx || ViaSmtp; }
    bool WithFiles() const { return Direct() || ViaMapi; }
};

TSendPlan PlanSend(TIVESettings& Settings, const std::string& BugReport)
{
    TSendPlan plan;
    plan.Recipients = TidyRecipients(Settings.ReadStr("MailAddr"));
    plan.From = Settings.ReadStr("MailFrom");
    if (plan.From.empty() && !plan.Recipients.empty())
        plan.From = "voskExcept " + EnvelopeAddress(SubStr(plan.Recipients, 1, ','));
    const std::string exceptClass = ReportLineValue(BugReport, "exception class");
    // A report without a message (a freeze) reads "Unknown", as in the settings' own texts.
    std::string exceptMsg = ReportLineValue(BugReport, "exception message");
    if (exceptMsg.empty())
        exceptMsg = "Unknown";
    plan.Subject = ExpandReportVars(Settings.ReadStr("MailSubj"), exceptClass, exceptMsg, BugReport);
    plan.Body = ExpandReportVars(Settings.ReadStr("MailBody"), exceptClass, exceptMsg, BugReport);
    plan.ViaHttp = Settings.ReadBool("UploadViaHttp");
    plan.ViaMx = Settings.ReadBool("MailAsSmtpServer");
    plan.ViaSmtp = Settings.ReadBool("MailAsSmtpClient");
    plan.ViaMapi = Settings.ReadBool("MailViaMapi");
    plan.ViaMailto = Settings.ReadBool("MailViaMailto");
    return plan;
}

// The files of one send in a folder of its own: the bug-report file (or the
// report under its name) and where it came from.
struct TSendFolder {
    std::string Folder;
    std::string BugReportFile;  // the bug-report file itself, when it was attached
    bool BugReportFileAttached = false;
    TReportFileCopy Taken;  // what the attached copy took of it
};

// Adds the report and the screenshot, written into the send folder. The
// report goes as the bug-report file will be once it is saved (its copy
// with the report), or alone when the file is not attached or not there.
void AttachReportFiles(const TSendRequest& Request, IVEAttachments& Attachments, TSendFolder& Send)
{
    TIVESettings& settings = *Request.Settings;
    if (settings.ReadBool("AttachBugRep")) {
        const std::string name = GetBugReportFileName(settings);
        std::string copyName = SettingFileName(name, "BugRepFile");
        if (copyName.empty())
            copyName = kDefaultReportCopy;
        const std::string file = Send.Folder + copyName;
        const std::string original = ExpandFileName(name);
        Send.BugReportFileAttached =
            settings.ReadBool("AttachBugRepFile") && CopyReportFile(original, Request.BugReport, Request.ReportInFile,
                                                                    ReportFileOptionsOf(settings), file, Send.Taken);
        if (Send.BugReportFileAttached ||
            SaveBugReport(file, Request.BugReport, Request.ParentWindow, settings, true)) {
            Attachments.Add(file, settings.ReadStr("BugRepSendAs"), settings.ReadStr("BugRepZip"), "BugReport");
            Send.BugReportFile = original;
        }
    }
    if (Request.Screenshot != nullptr) {
        const std::string file = Send.Folder + "screenShot.png";
        if (Request.Screenshot->SavePng(file, settings.ReadInt("ScrShotDepth")))
            Attachments.Add(file, settings.ReadStr("ScrShotSendAs"), settings.ReadStr("ScrShotZip"), "ScreenShot");
    }
}

// The files of the send (the report, the screenshot, "AddAttachs", zipped as
// the settings say) and its progress window, shown unless the send is silent.
IProgressAlert* PrepareSendFiles(const TSendRequest& Request, const TSendPlan& Plan, TSendContext& Context,
                                 TSendFolder& Send)
{
    TIVESettings& settings = *Request.Settings;
    rtl::TIntfRef<IVEAttachments> attachments = NewAttachments();
    if (MakeSendFolder(Send.Folder))
        AttachReportFiles(Request, *attachments, Send);
    for (const TAttachmentItem& item : AttachmentsSnapshot(*settings.GetAddAttachs()))
        attachments->Add(item.FileName, item.SendAsFileName, item.ZipFile, item.FieldName);
    IProgressAlert* progress =
        OpenSendProgress(settings, Request, Plan.ViaHttp, Plan.ViaMx, Plan.ViaSmtp, attachments->GetCount() > 0);
    Context.Progress = progress;
    Context.Files = PrepareAttachments(*attachments, Send.Folder);
    return progress;
}

// The upload's form: a copy of "AddFields" and the mail's texts.
void AddUploadFields(TIVESettings& Settings, const TSendPlan& Plan, TSendContext& Context)
{
    rtl::TIntfRef<IVEFields> fields = Settings.GetAddFields()->Clone();
    const std::pair<const char*, const std::string*> mailFields[] = {{"MailFrom", &Plan.From},
                                                                     {"MailSubject", &Plan.Subject},
                                                                     {"MailBody", &Plan.Body},
                                                                     {"MailAddr", &Plan.Recipients}};
    for (const auto& [name, value] : mailFields)
        if (!value->empty())
            fields->SetValue(name, *value);
    for (auto& field : FieldsSnapshot(*fields))
        Context.Fields.push_back(std::move(field));
}

// Exactly one direct channel, the first one switched on, when the internet
// answers. Unsent: the recipients it did not reach.
bool SendDirect(TIVESettings& Settings, const TSendPlan& Plan, TSendContext& Context, std::string& Unsent)
{
    Unsent = Plan.Recipients;
    if (!Plan.Direct())
        return false;
    std::string httpServer;
    bool ready = false;
    if (Plan.ViaHttp) {
        httpServer = Settings.ReadStr("HttpServer");
        Context.HttpPort = Settings.ReadInt("HttpPort");
        Context.HttpAccount = Settings.ReadStr("HttpAccount");
        Context.HttpPassword = Settings.ReadStr("HttpPassword");
        ready = !httpServer.empty();
    } else if (Plan.ViaMx) {
        Context.SmtpPort = 25;
        ready = !Plan.Recipients.empty();
    } else {
        Context.SmtpServer = Settings.ReadStr("SmtpServer");
        Context.SmtpPort = Settings.ReadInt("SmtpPort");
        Context.SmtpAccount = Settings.ReadStr("SmtpAccount");
        Context.SmtpPassword = Settings.ReadStr("SmtpPassword");
        ready = !Context.SmtpServer.empty() && !Plan.Recipients.empty();
    }
    bool sent = false;
    if (ready && InternetAvailable(true))
        sent = SendBugReportDispatch(httpServer, Plan.Recipients, Context, Unsent);
    if (Plan.ViaHttp && !sent)
        Unsent = Plan.Recipients;
    return sent;
}

// When the direct channel did not deliver: Simple MAPI (with the files),
// then a mailto link (not in silent sends); the send folder goes before the
// link. True when one of them took the mail over; Cancelled when the user
// cancelled the MAPI mail.
bool SendByMailProgram(const TSendRequest& Request, const TSendPlan& Plan, const TSendContext& Context,
                       const std::string& Unsent, TSendFolder& Send, bool& Cancelled)
{
    bool handedOver = false;
    Cancelled = false;
    if (Plan.ViaMapi) {
        const TMapiResult result =
            MapiSendMail(Unsent, Plan.Subject, Plan.Body, Request.Silent, Request.ParentWindow, Context.Files);
        handedOver = result == kMapiSent;
        Cancelled = result == kMapiCancelled;
    }
    DeleteSendFolder(Send.Folder);
    if (!handedOver && !Cancelled && Plan.ViaMailto && !Request.Silent) {
        MakeNotTopMost(Request.ParentWindow);
        handedOver = MailtoSend(Unsent, Plan.Subject, Plan.Body);
    }
    return handedOver;
}

// The whole send on the calling thread; true when a channel delivered it or
// the user's mail program took it over.
bool SendNow(const TSendRequest& Request)
{
    if (!Request.Settings)
        return false;
    TIVESettings& settings = *Request.Settings;
    const TSendPlan plan = PlanSend(settings, Request.BugReport);
    TSendContext context;
    context.Settings = &settings;
    context.MailFrom = plan.From;
    context.MailSubject = plan.Subject;
    context.MailBody = plan.Body;
    TSendFolder send;
    TRef<IProgressAlert> progress;
    if (plan.WithFiles())
        progress.reset(PrepareSendFiles(Request, plan, context, send));
    AddUploadFields(settings, plan, context);

    std::string unsent;
    const bool delivered = SendDirect(settings, plan, context, unsent);
    if (progress.get() != nullptr)
        progress->Close();
    bool cancelled = false, handedOver = false;
    if (delivered)
        DeleteSendFolder(send.Folder);
    else
        handedOver = SendByMailProgram(Request, plan, context, unsent, send, cancelled);
    if (!delivered && !handedOver && !cancelled && !Request.Silent)
        MessageBoxA(Request.ParentWindow, settings.ReadStr("SendFailMsg").c_str(), settings.ReadStr("TitleBar").c_str(),
                    MB_OK | MB_ICONERROR);
    // Only a direct channel proves what arrived: a mail program may drop the
    // attachments (or never get any, through mailto). After a hand-over the
    // report counts as not sent and the bug-report file stays.
    if (delivered) {
        if (Request.OnSent)
            Request.OnSent();
        if (send.BugReportFileAttached && settings.ReadBool("DelBugRepFile"))
            RemoveDeliveredReports(send.BugReportFile, send.Taken);
    }
    return delivered || handedOver;
}

DWORD WINAPI SendThread(void* Parameter)
{
    TSendRequest* request = static_cast<TSendRequest*>(Parameter);
    try {
        SetThreadName(GetCurrentThreadId(), "voskExcept send");
        SendNow(*request);
    } catch (...) {
    }
    try {
        if (request->OnEnded)
            request->OnEnded();
    } catch (...) {
    }
    if (request->Screenshot != nullptr)
        request->Screenshot->Release();
    delete request;
    return 0;
}

// An echo handle of the system's ICMP service, closed with its library's routine.
class TIcmpHandle {
public:
    using TClose = BOOL(WINAPI*)(HANDLE);
    TIcmpHandle(HANDLE Handle, TClose Close) : handle_(Handle), close_(Close) {}
    ~TIcmpHandle()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            close_(handle_);
    }
    TIcmpHandle(const TIcmpHandle&) = delete;
    TIcmpHandle& operator=(const TIcmpHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
    TClose close_;
};

// Whether the system reports a connection to a network (WinInet's
// connected state); the configuration may answer in its place.
bool NetworkConnected(const TReachabilityConfig& Config)
{
    if (Config.NetworkConnected != nullptr)
        return Config.NetworkConnected();
    rtl::ModuleHandle wininet(LoadLibraryA("wininet.dll"));
    if (!wininet)
        return false;
    using TConnectedState = BOOL(WINAPI*)(DWORD*, DWORD);
    const auto connected = reinterpret_cast<TConnectedState>(
        reinterpret_cast<void*>(GetProcAddress(wininet.get(), "InternetGetConnectedState")));
    DWORD flags = 0;
    return connected != nullptr && connected(&flags, 0) != FALSE;
}

}  // namespace

void SetReachabilityConfig(const TReachabilityConfig& Config) { TGuardedConfig<TReachabilityConfig>::Of().Set(Config); }

TReachabilityConfig GetReachabilityConfig() { return TGuardedConfig<TReachabilityConfig>::Of().Get(); }

bool SendBugReport(const TSendRequest& Request, bool Background, HANDLE* ThreadHandle)
{
    if (ThreadHandle != nullptr)
        *ThreadHandle = nullptr;
    try {
        if (Background && !LoaderLockOwnedByThisThread()) {
            MakeNotTopMost(Request.ParentWindow);
            auto request = std::make_unique<TSendRequest>(Request);
            if (request->Screenshot != nullptr)
                request->Screenshot->AddRef();
            DWORD id = 0;
            rtl::KernelHandle thread(StartModuleThread(SendThread, request.get(), false, &id));
            if (thread) {
                request.release();
                if (ThreadHandle != nullptr)
                    *ThreadHandle = thread.release();
                return true;
            }
            if (request->Screenshot != nullptr)
                request->Screenshot->Release();
        }
        // Bounded by the send's own deadline (or the user's mail program).
        const TLongWait sending;
        return SendNow(Request);
    } catch (...) {
        return false;
    }
}

std::vector<TSendFile> PrepareAttachments(IVEAttachments& Attachments, const std::string& TempFolder)
{
    struct TEntry {
        std::string FileName, FieldName, ZipName, SendAsName;
    };
    std::vector<TEntry> entries;
    for (const TAttachmentItem& item : AttachmentsSnapshot(Attachments)) {
        if (SendFileSize(item.FileName) < 0)
            continue;
        // No name of the settings reaches beyond the send folder, nor gives
        // the receiver a path: the zip and the send-as names are bare names.
        std::string sendAs = SettingFileName(item.SendAsFileName, "an attachment's send-as name");
        if (sendAs.empty())
            sendAs = BareFileName(item.FileName);
        entries.push_back(
            {item.FileName, item.FieldName, SettingFileName(item.ZipFile, "an attachment's zip file"), sendAs});
    }

    std::vector<TSendFile> files;
    std::vector<bool> done(entries.size());
    for (size_t n = 0; n < entries.size(); ++n) {
        const TEntry& e = entries[n];
        if (done[n])
            continue;
        if (e.ZipName.empty() || TempFolder.empty()) {
            files.push_back({e.FileName, e.SendAsName, e.FieldName});
            continue;
        }
        // Every later attachment that names the same zip file goes in with it.
        std::vector<size_t> members;
        std::vector<std::wstring> paths, names;
        for (size_t m = n; m < entries.size(); ++m)
            if (IsTextEqual(entries[m].ZipName, e.ZipName)) {
                members.push_back(m);
                paths.push_back(rtl::StringToWide(entries[m].FileName));
                names.push_back(rtl::StringToWide(entries[m].SendAsName));
            }
        const std::string zipFile = TempFolder + e.ZipName;
        if (ZipFiles(rtl::StringToWide(zipFile), paths, names)) {
            for (const size_t m : members)
                done[m] = true;
            files.push_back({zipFile, e.ZipName, RemoveExtension(e.ZipName)});
        } else {
            files.push_back({e.FileName, e.SendAsName, e.FieldName});
        }
    }
    return files;
}

bool SendBugReportDispatch(const std::string& HttpServer, const std::string& Recipients, const TSendContext& Context,
                           std::string& Unsent)
{
    const std::string recipients = TidyRecipients(Recipients);
    Unsent = recipients;
    TWinsockSession winsock(MAKEWORD(1, 1));
    if (!winsock.Started())
        return false;
    if (Context.Progress != nullptr) {
        Context.Progress->ClearAreas();
        std::string caption = Context.Settings != nullptr ? Context.Settings->ReadStr("PrepAttMsg") : "";
        Context.Progress->AddArea(caption.empty() ? "Prepare attachments..." : caption, 1000);
    }
    bool sent = false;
    if (!HttpServer.empty()) {
        TSendContext upload = Context;
        upload.HttpServer = HttpServer;
        sent = HttpUpload(upload);
        if (sent)
            Unsent.clear();
    } else if (!recipients.empty() && !Context.SmtpServer.empty()) {
        PlanSmtpProgress(false, Context);
        AdvanceProgress(Context);
        sent = SmtpSendMail(recipients, Context);
        if (sent)
            Unsent.clear();
    } else if (!recipients.empty()) {
        // Each recipient through its own mail exchanger; the ones not reached
        // are left for the next channel.
        std::string missed;
        for (int n = 1, count = SubStrCount(recipients, ','); n <= count; ++n) {
            const std::string recipient = SubStr(recipients, n, ',');
            PlanSmtpProgress(true, Context);
            AdvanceProgress(Context);
            if (!SmtpSendMail(recipient, Context))
                missed += (missed.empty() ? "" : ",") + recipient;
        }
        Unsent = missed;
        sent = missed.empty();
    }
    if (Context.Progress != nullptr)
        Context.Progress->Close();
    return sent;
}

bool PingHost(const std::string& Host)
{
    TWinsockSession winsock(MAKEWORD(2, 1));
    in_addr address;
    if (!winsock.Started() || !ResolveHost(Host, address))
        return false;
    // The echo of the IP helper (of icmp.dll on older systems) needs no
    // rights, where a raw socket needs an administrator.
    for (const char* name : {"iphlpapi.dll", "icmp.dll"}) {
        rtl::ModuleHandle library(LoadLibraryA(name));
        if (!library)
            continue;
        using TCreate = HANDLE(WINAPI*)();
        using TSendEcho = DWORD(WINAPI*)(HANDLE, IPAddr, void*, WORD, IP_OPTION_INFORMATION*, void*, DWORD, DWORD);
        const auto create =
            reinterpret_cast<TCreate>(reinterpret_cast<void*>(GetProcAddress(library.get(), "IcmpCreateFile")));
        const auto sendEcho =
            reinterpret_cast<TSendEcho>(reinterpret_cast<void*>(GetProcAddress(library.get(), "IcmpSendEcho")));
        const auto close = reinterpret_cast<TIcmpHandle::TClose>(
            reinterpret_cast<void*>(GetProcAddress(library.get(), "IcmpCloseHandle")));
        if (create == nullptr || sendEcho == nullptr || close == nullptr)
            continue;
        const TIcmpHandle icmp(create(), close);
        if (icmp.get() == INVALID_HANDLE_VALUE)
            return false;
        uint32_t request[6];
        std::fill(std::begin(request), std::end(request), 0xDEADBEEFu);
        // Room for the answer, its data and an ICMP error message.
        alignas(8) uint8_t reply[sizeof(ICMP_ECHO_REPLY) + sizeof request + 8 + 64];
        const DWORD answers =
            sendEcho(icmp.get(), address.s_addr, request, sizeof request, nullptr, reply, sizeof reply, kPingWaitMs);
        return answers > 0 && reinterpret_cast<const ICMP_ECHO_REPLY*>(reply)->Status == IP_SUCCESS;
    }
    return false;
}

bool InternetAvailable(bool TryDialUp)
{
    const TReachabilityConfig config = GetReachabilityConfig();
    if (config.AssumeAvailable || PingHost(config.PingHost))
        return true;
    // An echo may be dropped on the way (many firewalls drop ICMP) while the
    // channels' own connections get through: on a connected network they
    // are tried, each bounded by its own time-outs.
    if (NetworkConnected(config))
        return true;
    if (!TryDialUp || LoaderLockOwnedByThisThread())
        return false;
    rtl::ModuleHandle wininet(LoadLibraryA("wininet.dll"));
    if (!wininet)
        return false;
    using TAttemptConnect = DWORD(WINAPI*)(DWORD);
    const auto attempt = reinterpret_cast<TAttemptConnect>(
        reinterpret_cast<void*>(GetProcAddress(wininet.get(), "InternetAttemptConnect")));
    return attempt != nullptr && attempt(0) == ERROR_SUCCESS && (PingHost(config.PingHost) || NetworkConnected(config));
}

TMapiResult MapiSendMail(const std::string& Recipients, const std::string& Subject, const std::string& Body,
                         bool Silent, HWND ParentWindow, const std::vector<TSendFile>& Files)
{
    if (LoaderLockOwnedByThisThread())
        return kMapiFailed;
    rtl::ModuleHandle mapi(LoadLibraryA("mapi32.dll"));
    if (!mapi)
        return kMapiFailed;
    const auto sendMail =
        reinterpret_cast<LPMAPISENDMAIL>(reinterpret_cast<void*>(GetProcAddress(mapi.get(), "MAPISendMail")));
    if (sendMail == nullptr)
        return kMapiFailed;

    // "Name <address>" gives the name and the address; a plain address is both.
    const std::string list = TidyRecipients(Recipients);
    std::vector<std::string> names, addresses;
    for (int n = 1, count = list.empty() ? 0 : SubStrCount(list, ','); n <= count; ++n) {
        const std::string entry = SubStr(list, n, ',');
        const size_t open = entry.find('<');
        const size_t close = entry.find('>', open == std::string::npos ? 0 : open);
        if (open != std::string::npos && close != std::string::npos) {
            names.push_back(TrimmedStr(std::string_view(entry).substr(0, open)));
            addresses.push_back("SMTP:" + entry.substr(open + 1, close - open - 1));
        } else {
            names.push_back(entry);
            addresses.push_back("SMTP:" + entry);
        }
    }
    std::vector<MapiRecipDesc> recips(names.size());
    for (size_t n = 0; n < names.size(); ++n) {
        recips[n].ulRecipClass = MAPI_TO;
        recips[n].lpszName = names[n].data();
        recips[n].lpszAddress = addresses[n].data();
    }
    std::vector<std::string> paths, titles;
    for (const TSendFile& file : Files) {
        paths.push_back(file.FileName);
        titles.push_back(file.SendAsName);
    }
    std::vector<MapiFileDesc> attachments(Files.size());
    for (size_t n = 0; n < Files.size(); ++n) {
        attachments[n].nPosition = static_cast<ULONG>(-1);
        attachments[n].lpszPathName = paths[n].data();
        attachments[n].lpszFileName = titles[n].data();
    }
    std::string subject = Subject, body = Body;
    MapiMessage message{};
    message.lpszSubject = subject.data();
    message.lpszNoteText = body.data();
    message.nRecipCount = static_cast<ULONG>(recips.size());
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = static_cast<ULONG>(attachments.size());
    message.lpFiles = attachments.empty() ? nullptr : attachments.data();
    const FLAGS flags = Silent && !recips.empty() ? 0 : MAPI_LOGON_UI | MAPI_DIALOG;

    const bool topMost = ParentWindow != nullptr && (GetWindowLongA(ParentWindow, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    if (topMost)
        MakeNotTopMost(ParentWindow);
    // The mail program may need the main thread's messages.
    const bool mainPaused = ResumeMainThreadTemporarily();
    const ULONG result = sendMail(0, reinterpret_cast<ULONG_PTR>(ParentWindow), &message, flags, 0);
    if (mainPaused)
        RepauseMainThread();
    if (topMost)
        SetWindowPos(ParentWindow, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return result == SUCCESS_SUCCESS ? kMapiSent : result == MAPI_USER_ABORT ? kMapiCancelled : kMapiFailed;
}

std::string MailtoLink(const std::string& Recipients, const std::string& Subject, const std::string& Body)
{
    static const TCharSet kEscaped = MakeCharSet("\n\r \"#%&+<>?");
    return "mailto:" + TidyRecipients(Recipients) + "?subject=" + QEncode(Subject, kEscaped, '%') +
           "&body=" + QEncode(Body, kEscaped, '%');
}

bool MailtoSend(const std::string& Recipients, const std::string& Subject, const std::string& Body)
{
    std::string command = ReadRegString(HKEY_CLASSES_ROOT, "mailto\\shell\\open\\command", "");
    if (command.size() > MAX_PATH)
        command.resize(MAX_PATH);
    char expanded[MAX_PATH * 4];
    const DWORD length = ExpandEnvironmentStringsA(command.c_str(), expanded, sizeof expanded);
    if (length > 0 && length <= sizeof expanded)
        command = expanded;
    command = TrimmedStr(command);
    if (command.empty())
        return false;
    const std::string link = MailtoLink(Recipients, Subject, Body);
    if (!ReplaceStr(command, "%1", link)) {
        if (command.back() != ' ')
            command += ' ';
        command += link;
    }
    // A command line holds at most 32766 characters; no escape is cut in half.
    if (command.size() > kMaxCommandLine) {
        size_t cut = kMaxCommandLine;
        if (command[cut - 1] == '%')
            cut -= 1;
        else if (command[cut - 2] == '%')
            cut -= 2;
        command.resize(cut);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    const rtl::KernelHandle thread(process.hThread), child(process.hProcess);
    return true;
}

}  // namespace crashreport
