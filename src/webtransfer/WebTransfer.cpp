/*
 * Runs a list of transfer items (HTTP download, file-share copy, HTTP upload and the FTP kinds)
 * and shows their progress on a form built at run time. Execute goes to ProcessItems, which builds
 * the form, opens one WinInet session when an active item needs it, and hands each active item to
 * RunItem. RunItem dispatches by protocol and writes the outcome back into the item. Downloads and
 * copies prepare their target through ChooseTarget or PrepareTarget and DateCheck, then move the
 * data through CopyBlocks, which calls ProgressStep for the form, the events and message pumping.
 * Because the form frees itself when closed, its controls are reached only through Ui().
 */
#include "webtransfer/WebTransfer.h"

#include <windows.h>
#include <shellapi.h>
#include <wininet.h>
#include <winnetwk.h>

#include <algorithm>
#include <cmath>

#include "rtl/DateTime.h"
#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransferShared.h"

namespace webtransfer {

namespace {

// HTTP reads start at 4 KiB and grow while the data comes quickly: WinInet
// fills each buffer before it returns, and a call costs far more than the
// bytes it moves, so fast servers get large reads (throughput). A read that
// was slow starts the reads over at 4 KiB, and 4 KiB reads take only what
// has come: a slow server's bytes are seen (progress) as they come.
constexpr DWORD kHttpBlock = 4096;
// Ten doublings take a read from 4 KiB to this 4 MiB cap. A read that lasts between kFastReadMs
// and kSlowReadMs keeps its current size.
constexpr DWORD kHttpBlockMax = 4 * 1024 * 1024;
constexpr DWORD kFastReadMs = 100;
constexpr DWORD kSlowReadMs = 250;
// File-share copies read this fixed amount each time and never resize their reads.
constexpr int kCopyBlock = 16384;

// Rounds to the nearest integer, halves to even.
int64_t RoundHalfEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

// A date of the calendar, 0 for what is no date (a failed conversion).
TDateTime DateOf(const SYSTEMTIME& time)
{
    // A conversion that raises EConvertError answers 0. DateCheck then treats that date as no
    // newer than any stored positive date.
    try {
        return rtl::SystemTimeToDateTime(time);
    } catch (const rtl::EConvertError&) {
        return 0;
    }
}

}  // namespace

// --- Helpers -------------------------------------------------------------------

std::string UrlFileName(const std::string& s)
{
    std::string name = s;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    slash = name.rfind('\\');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    return name;
}

std::string UrlHostName(const std::string& url)
{
    const size_t scheme = url.find("://");
    std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    return host.substr(0, host.find('\\'));
}

std::string HideUrlPasswords(const std::string& text)
{
    std::string result;
    size_t from = 0;
    // Each pass copies the text up to just after "://" and then masks the password of that URL, if
    // it has one. The next "://" is searched from where the copying stopped.
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", from)) {
        // The user part ends at the last "@" before the path, query or
        // fragment, or before the end of the URL (a blank or a quote).
        const size_t start = scheme + 3;
        // When nothing ends the URL, end is the text's size, so the '@' search below covers the
        // rest of the text.
        const size_t end = std::min(text.find_first_of("/\\?# \t\r\n\"'", start), text.size());
        const size_t at = text.rfind('@', end - 1);
        const size_t colon = text.find(':', start);
        result += text.substr(from, start - from);
        from = start;
        if (at != std::string::npos && at >= start && colon < at) {
            result += text.substr(start, colon + 1 - start) + "***";
            from = at;
        }
    }
    return result + text.substr(from);
}

// Adds a '\' only when the folder lacks one, so "C:\d" and "C:\d\" both give "C:\d\f". An empty
// folder leaves the name as it is.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '\\')
        return folder + name;
    return folder + "\\" + name;
}

// Creates the folders from the outermost missing one inward: for "C:\a\b" with neither folder
// present, it creates C:\a and then C:\a\b. Texts shorter than 3 characters, such as "C:", count
// as existing. The answer is true only when this folder was created and its parents succeeded.
bool ForceFolders(const std::string& path)
{
    std::string folder = path;
    if (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    if (folder.size() < 3 || rtl::DirectoryExists(folder))
        return true;
    // With no '\' left, the parent equals the folder, which stops the recursion.
    const size_t slash = folder.rfind('\\');
    const std::string parent = slash == std::string::npos ? folder : folder.substr(0, slash);
    bool ok = true;
    if (parent != folder)
        ok = ForceFolders(parent);
    return CreateDirectoryA(folder.c_str(), nullptr) != 0 && ok;
}

// Tries "name(1).ext", "name(2).ext" and so on, and answers the first name for which
// GetFileAttributesA fails. "C:\d\a.txt" gives "C:\d\a(1).txt" when that name is free.
std::string UniqueFileName(const std::string& path)
{
    const std::string stem = rtl::ChangeFileExt(path, "");
    const std::string extension = rtl::ExtractFileExt(path);
    for (int n = 1;; ++n) {
        std::string candidate = stem + "(" + rtl::IntToStr(n) + ")" + extension;
        if (GetFileAttributesA(candidate.c_str()) == INVALID_FILE_ATTRIBUTES)
            return candidate;
    }
}

TDateTime SystemTimeToDateTime(const SYSTEMTIME& time)
{
    // A SYSTEMTIME that is all zero, as HttpDownload leaves it when the server sends no
    // Last-Modified, stands for the current time. Such a file therefore counts as newer than any
    // stored past date.
    if (time.wYear == 0 && time.wMonth == 0)
        return rtl::Now();
    return DateOf(time);
}

TDateTime FileTimeToDateTime(const FILETIME& time)
{
    SYSTEMTIME system{};
    FileTimeToSystemTime(&time, &system);
    return DateOf(system);
}

// Uses decimal units: 999 gives "999 bytes", 1500 gives "1.50 Kb" and 2500000 gives "2.50 Mb".
std::string FormatByteCount(uint32_t n)
{
    if (n < 1000)
        return rtl::IntToStr(n) + " bytes";
    if (n < 1000000)
        return rtl::Format("%.2f", {n / 1000.0}) + " Kb";
    return rtl::Format("%.2f", {n / 1000000.0}) + " Mb";
}

// Uses the same steps as FormatByteCount. A negative rate falls into the first branch.
std::string FormatRate(int32_t n)
{
    if (n < 1000)
        return rtl::IntToStr(n) + " bytes/sec";
    if (n < 1000000)
        return rtl::Format("%.2f", {n / 1000.0}) + " Kb/sec";
    return rtl::Format("%.2f", {n / 1000000.0}) + " Mb/sec";
}

std::string FormatTimeLeft(uint32_t elapsedMs, uint64_t done, uint64_t total, const std::string& secText,
                           const std::string& minText)
{
    // With a known remainder, the time left is scaled from the elapsed time. For example, 30000 ms
    // for 25 of 100 bytes gives 30000*75/25 = 90000 ms, which is 90 s, and 1.5 rounds to 2
    // minutes, so the text is "2 <minText>.". Without a remainder the elapsed time itself is
    // shown, which is how the elapsed label calls this.
    double ms = elapsedMs;
    if (done > 0 && total > 0 && total > done)
        ms = static_cast<double>(elapsedMs) * static_cast<double>(total - done) / static_cast<double>(done);
    const int64_t seconds = RoundHalfEven(ms / 1000.0);
    const int64_t minutes = RoundHalfEven(static_cast<double>(seconds) / 60.0);
    const int64_t hours = RoundHalfEven(static_cast<double>(minutes) / 60.0);
    // The rounding sets the thresholds: up to 30 s the text is in seconds, because 0.5 minute
    // rounds to 0. From 31 minutes on, hours are shown, and 90 minutes gives "1h 30".
    if (minutes == 0 && hours == 0)
        return rtl::IntToStr(seconds) + " " + secText + ".";
    if (hours > 0)
        return rtl::IntToStr(minutes / 60) + "h " + rtl::IntToStr(minutes % 60);
    return rtl::IntToStr(minutes) + " " + minText + ".";
}

// --- Items ---------------------------------------------------------------------

void TWebTransferItem::Assign(const TWebTransferItem& source)
{
    // Copies the settings only. The results (NewFileDate, Succeeded, Cancelled, NotNewer) and the
    // owning collection stay as they are.
    Active = source.Active;
    Authenticate = source.Authenticate;
    CopyNewerOnly = source.CopyNewerOnly;
    DisplayURL = source.DisplayURL;
    FileDate = source.FileDate;
    FTPHost = source.FTPHost;
    FTPUserID = source.FTPUserID;
    FTPPassword = source.FTPPassword;
    FTPPort = source.FTPPort;
    HTTPCommand = source.HTTPCommand;
    Protocol = source.Protocol;
    TargetDir = source.TargetDir;
    TargetFilename = source.TargetFilename;
    URL = source.URL;
    HTTPUserID = source.HTTPUserID;
    HTTPPassword = source.HTTPPassword;
}

// Found by a linear search of the owning list. An item without a collection answers -1.
int TWebTransferItem::Index() const { return collection_ != nullptr ? collection_->IndexOf(this) : -1; }

TWebTransferItem* TWebTransferItems::Add()
{
    // The list owns each item. The pointer returned here stays valid until Delete removes that
    // item.
    items_.push_back(std::make_unique<TWebTransferItem>(this));
    return items_.back().get();
}

void TWebTransferItems::Delete(int index)
{
    if (index < 0 || index >= Count())
        throw rtl::EListError("List index out of bounds (" + rtl::IntToStr(index) + ")");
    // Erasing destroys the item and moves every later item down one index.
    items_.erase(items_.begin() + index);
}

int TWebTransferItems::IndexOf(const TWebTransferItem* item) const noexcept
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == item)
            return static_cast<int>(i);
    return -1;
}

int TWebTransferItems::CountActive() const noexcept
{
    // Gives the "of m" count in FileCountPrefix, which matches FileNumber because FileNumber also
    // counts only active items.
    return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const auto& item) { return item->Active; }));
}

// --- Component -----------------------------------------------------------------

TWebTransfer::TWebTransfer(rtl::TComponent* owner)
    : rtl::TComponent(owner), items_(std::make_unique<TWebTransferItems>(this))
{
}

TWebTransfer::~TWebTransfer()
{
    // The items are destroyed here in the body, before the other members and the TComponent base.
    items_.reset();
    // A progress form still owned goes with the component (TComponent).
}

std::string TWebTransfer::AddProxyCredentials(const std::string& url) const
{
    if (rtl::UpperCase(url.substr(0, 7)) == "HTTP://" && !ProxyUserID.empty() && !ProxyPassword.empty())
        return "http://" + ProxyUserID + ":" + ProxyPassword + "@" + url.substr(7);
    return url;
}

std::string TWebTransfer::UrlHostPart(const std::string& url)
{
    const size_t scheme = url.find("://");
    std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
    const size_t slash = host.find('/');
    const size_t at = host.find('@');
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
        host.erase(0, at + 1);
    return host.substr(0, host.find('/'));
}

unsigned long TWebTransfer::NetAddConnection(const std::string& remoteName, const std::string& user,
                                             const std::string& password)
{
    // With an empty local name the share is connected without a drive letter. The answer is the
    // system's code, 0 on success.
    NETRESOURCEA resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpLocalName = const_cast<char*>("");
    resource.lpRemoteName = const_cast<char*>(remoteName.c_str());
    resource.lpProvider = const_cast<char*>("");
    return WNetAddConnection2A(&resource, password.c_str(), user.c_str(), 0);
}

unsigned long TWebTransfer::NetCancelConnection(const std::string& remoteName)
{
    // The TRUE argument cancels the connection even while files on it are open.
    return WNetCancelConnection2A(remoteName.c_str(), CONNECT_UPDATE_PROFILE, TRUE);
}

TWebTransferDialogControls* TWebTransfer::Ui() noexcept { return dialogLink_ ? &dialog_ : nullptr; }

const TWebTransferDialogControls* TWebTransfer::DialogControls() const noexcept
{
    // The form frees itself on close (caFree), so the raw pointers in dialog_ are used only while
    // dialogLink_ still holds the form.
    return dialogLink_ ? &dialog_ : nullptr;
}

void TWebTransfer::Execute() { ProcessItems(); }

void TWebTransfer::ProcessItems()
{
    BuildProgressDialog();
    // Closes the session on every way out of the run, including an exception.
    struct SessionEnd {
        TWebTransfer& transfer;
        ~SessionEnd() { transfer.CloseSession(); }
    } sessionEnd{*this};
    OpenSession();
    // Counts the active items started so far; FileCountPrefix shows it as "n of m".
    FileNumber = 0;
    // A connection kept between FTP items belongs to this run's session.
    FtpCloseKeptConnection();
    // Declared after sessionEnd, so it is destroyed first and the kept FTP connection closes
    // before the session does.
    struct FtpRunEnd {
        TWebTransfer& transfer;
        ~FtpRunEnd() { transfer.FtpCloseKeptConnection(); }
    } ftpRunEnd{*this};

    try {
        for (int i = 0; i < items_->Count(); ++i) {
            TWebTransferItem& item = *items_->Items(i);
            if (!item.Active)
                continue;
            ++FileNumber;
            if (OnFileStart)
                OnFileStart(this, i);
            RunItem(i, item);
            // A cancelled item gets no OnFileDone, and no later item runs.
            if (CancelRequested)
                break;
            if (OnFileDone)
                OnFileDone(this, i);
        }
    } catch (...) {
        // The run stops here; the form goes, the exception reaches the caller.
        TransferFinished = true;
        if (auto* ui = Ui())
            ui->Form->Close();
        dialogLink_.Reset();
        throw;
    }
    // Both handles are closed before FinishProgressDialog fires OnCopyDone. The guards repeat the
    // closing afterwards.
    FtpCloseKeptConnection();
    CloseSession();
    FinishProgressDialog();
}

void TWebTransfer::CloseSession() noexcept
{
    // The raw pointer is cleared before the owner drops the handle, so a repeated call does
    // nothing more.
    internetSession_ = nullptr;
    sessionOwner_.reset();
}

void TWebTransfer::OpenSession()
{
    // A run of file-share items only needs no WinInet session.
    bool needsSession = false;
    for (int i = 0; i < items_->Count(); ++i)
        if (items_->Items(i)->Active && items_->Items(i)->Protocol != TWebTransferProtocol::wpFile)
            needsSession = true;
    if (!needsSession)
        return;
    // A non-empty Proxy names the proxy; otherwise the system's configured settings apply.
    const bool named = !Proxy.empty();
    HINTERNET session = InternetOpenA(Agent.c_str(), named ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_PRECONFIG,
                                      named ? Proxy.c_str() : nullptr, nullptr, 0);
    // A failed InternetOpenA ends this call without an error.
    if (session == nullptr)
        return;
    // When the last owner of the handle goes, InternetCloseHandle closes it.
    sessionOwner_.reset(session, [](void* handle) { InternetCloseHandle(static_cast<HINTERNET>(handle)); });
    internetSession_ = session;
    // The session's time-outs; every connection the run opens gets them too
    // (WebTransferHttp.cpp), since not every system passes them on.
    ApplyTimeout(session);
}

void TWebTransfer::RunItem(int index, TWebTransferItem& item)
{
    // Sets only the form caption; any other protocol value keeps the caption as it was.
    switch (item.Protocol) {
    case TWebTransferProtocol::wpHttp:
    case TWebTransferProtocol::wpFtp:
    case TWebTransferProtocol::wpMultiFtp:
        SetCaption(DlgDwnload + " ...");
        break;
    case TWebTransferProtocol::wpFile:
        SetCaption(DlgCopying + " ...");
        break;
    case TWebTransferProtocol::wpFtpUpload:
    case TWebTransferProtocol::wpHttpUpload:
    case TWebTransferProtocol::wpMultiFtpUpload:
        SetCaption(DlgUpload + " ...");
        break;
    default:
        break;
    }
    // The URL shown during the item has its password masked.
    CurrentUrl = HideUrlPasswords(item.URL);
    // Starts from the item's stored date. DateCheck may replace it with the server's date, and it
    // is stored back as NewFileDate.
    TDateTime workingDate = item.FileDate;
    bool notNewer = false;
    bool result = false;
    switch (item.Protocol) {
    case TWebTransferProtocol::wpHttp:
        result = HttpDownload(index, item.URL, item.DisplayURL, item.TargetDir, item.TargetFilename, item.CopyNewerOnly,
                              workingDate, notNewer, item.Authenticate, item.HTTPUserID, item.HTTPPassword);
        break;
    case TWebTransferProtocol::wpFile:
        result = FileShareCopy(index, item.URL, item.TargetDir, item.TargetFilename, item.CopyNewerOnly, workingDate,
                               notNewer, item.FTPHost, item.FTPUserID, item.FTPPassword, item.FTPPort);
        break;
    case TWebTransferProtocol::wpHttpUpload:
        result = HttpUploadFile(item.URL, item.TargetDir, item.TargetFilename, item.HTTPCommand);
        break;
    // The FTP kinds, downloads and uploads alike, go to FtpItem.
    default:
        result = FtpItem(index, item, workingDate, notNewer);
        break;
    }
    item.NewFileDate = workingDate;
    // An item counts as succeeded only when its transfer reported success and no cancel was
    // requested.
    item.Succeeded = result && !CancelRequested;
    item.Cancelled = CancelRequested;
    item.NotNewer = notNewer;
}

// --- Progress form -----------------------------------------------------------

void TWebTransfer::BuildProgressDialog()
{
    // A form of an earlier run that is still open (with its Close button) goes first.
    if (auto* old = Ui())
        delete old->Form;
    // Fresh controls, so no pointer into an earlier form survives.
    dialog_ = TWebTransferDialogControls{};
    // The component owns the form. Once shown, the form also frees itself when closed.
    auto* form = new rtl::TForm(this);
    dialog_.Form = form;
    dialogLink_ = rtl::TFormLink(form);

    const int width = 300;
    // With both time rows on, extra is 40, so the height is 228 plus the caption height and the
    // buttons sit at 180 (with the file name) or 160.
    int extra = (ShowTime ? 20 : 0) + (ShowElapsedTime ? 20 : 0);
    int height = extra + 188 + GetSystemMetrics(SM_CYCAPTION);
    const int buttonTop = extra + (ShowFileName ? 140 : 120);
    form->SetPosition(rtl::TPosition::poScreenCenter);
    form->SetBorderStyle(rtl::TFormBorderStyle::bsDialog);
    // The user may close the form only when the close button is shown or the run has finished.
    form->OnCloseQuery = [this] { return DlgShowCloseBtn || TransferFinished; };
    form->OnClose = [](rtl::TCloseAction& action) { action = rtl::TCloseAction::caFree; };
    if (ShowDialogOnTop)
        form->SetFormStyle(rtl::TFormStyle::fsStayOnTop);

    const auto makeLabel = [&](int top, const std::string& text, bool visible) {
        auto* label = new rtl::TLabel(*form);
        label->SetAutoSize(false);
        label->SetBounds(10, top, width - 20, 16);
        label->SetCaption(text);
        label->SetVisible(visible);
        return label;
    };
    // The file label shares its row with the first row of the other layout: the rows start at 80
    // with a file name and at 60 without one, each 20 pixels lower than the last.
    dialog_.FileLabel = makeLabel(80, DlgFileLabel, ShowFileName);
    const int base = ShowFileName ? 80 : 60;
    dialog_.ProgressLabel = makeLabel(base + 20, DlgProgressLabel, true);
    dialog_.RateLabel = makeLabel(base + 40, DlgRateLabel, true);
    dialog_.TimeLabel = makeLabel(base + 60, DlgTimeLabel, ShowTime);
    dialog_.ElapsedLabel = makeLabel(base + 80, DlgElapsedTimeLabel, ShowElapsedTime);

    dialog_.Animate = new rtl::TAnimate(*form);
    dialog_.Animate->SetBounds(10, 0, width - 20, 50);
    dialog_.Animate->OpenResource(257);  // a missing clip is ignored
    dialog_.Animate->SetActive(true);

    AddDialogButtons(width, buttonTop);
    // Without a Cancel button the button row is not needed, so the form loses 20 pixels.
    if (!DlgShowCancel)
        height -= 20;

    dialog_.ProgressBar = new rtl::TProgressBar(*form);
    dialog_.ProgressBar->SetBounds(10, 60, width - 20, 12);

    form->SetBorderIcons(DlgShowCloseBtn ? rtl::biSystemMenu : 0);
    form->SetBounds(0, 0, width, height);
    form->SetCaption(DlgCaption + " ...");
    // Cancel flags and the cached progress texts are reset for each run.
    CancelRequested = false;
    lastRate_.clear();
    lastTimeLeft_.clear();
    lastElapsed_.clear();

    if (ShowDialog) {
        if (OnBeforeDialogShow)
            OnBeforeDialogShow(this, form);
        // Ui() is checked again because OnBeforeDialogShow runs first.
        if (auto* ui = Ui()) {
            ui->Form->Show();
            // Makes the form topmost at its current position and size.
            if (AlwaysOnTop)
                SetWindowPos(ui->Form->Handle(), HWND_TOPMOST, ui->Form->Left(), ui->Form->Top(), ui->Form->Width(),
                             ui->Form->Height(), 0);
        }
    }
}

void TWebTransfer::AddDialogButtons(int width, int buttonTop)
{
    rtl::TForm& form = *dialog_.Form;
    // The buttons are aligned to the right: Cancel at 215, Open folder at 130, and Open file at
    // 130, or at 45 when the folder button is also shown.
    const int buttonWidth = 75, buttonHeight = 25;
    dialog_.CancelButton = new rtl::TButton(form);
    dialog_.CancelButton->SetBounds(width - buttonWidth - 10, buttonTop, buttonWidth, buttonHeight);
    dialog_.CancelButton->SetCaption(DlgCancel);
    dialog_.CancelButton->SetCancel(true);
    dialog_.CancelButton->OnClick = [this] { CancelClick(); };
    dialog_.CancelButton->SetVisible(DlgShowCancel);
    // Set before the first item runs, so OnCloseQuery refuses closing until the run finishes
    // unless DlgShowCloseBtn is set.
    TransferFinished = false;
    if (ShowOpenFolder) {
        dialog_.OpenFolderButton = new rtl::TButton(form);
        dialog_.OpenFolderButton->SetBounds(width - 2 * buttonWidth - 20, buttonTop, buttonWidth, buttonHeight);
        dialog_.OpenFolderButton->SetCaption(DlgOpenFolder);
        // Stays disabled until FinishProgressDialog enables it after a run that was not cancelled.
        dialog_.OpenFolderButton->SetEnabled(false);
        dialog_.OpenFolderButton->OnClick = [this] { OpenFolderClick(); };
    }
    if (ShowOpenFile) {
        int left = width - 2 * buttonWidth - 20;
        if (ShowOpenFolder)
            left -= buttonWidth + 10;
        dialog_.OpenFileButton = new rtl::TButton(form);
        dialog_.OpenFileButton->SetBounds(left, buttonTop, buttonWidth, buttonHeight);
        dialog_.OpenFileButton->SetCaption(DlgOpenFile);
        dialog_.OpenFileButton->SetEnabled(false);
        dialog_.OpenFileButton->OnClick = [this] { OpenFileClick(); };
    }
}

void TWebTransfer::FinishProgressDialog()
{
    // With no open buttons there is nothing left for the form to offer, so it closes before
    // OnCopyDone.
    if (!ShowOpenFile && !ShowOpenFolder) {
        TransferFinished = true;
        if (auto* ui = Ui())
            ui->Form->Close();  // frees itself
        if (OnCopyDone)
            OnCopyDone(this);
        return;
    }
    // In this case OnCopyDone runs while the form still shows the run, and the form then stays
    // open with Cancel relabelled Close.
    if (OnCopyDone)
        OnCopyDone(this);
    TransferFinished = true;
    if (auto* ui = Ui()) {
        ui->CancelButton->SetCaption(DlgClose);
        ui->Animate->SetActive(false);
        if (!CancelRequested) {
            if (ui->OpenFileButton != nullptr)
                ui->OpenFileButton->SetEnabled(true);
            if (ui->OpenFolderButton != nullptr)
                ui->OpenFolderButton->SetEnabled(true);
        }
    }
}

void TWebTransfer::CancelClick()
{
    if (OnCopyCancel)
        OnCopyCancel(this);
    // CopyBlocks sees the flag at its next pass and stops. Closing is allowed only if OnCloseQuery
    // agrees.
    CancelRequested = true;
    if (auto* ui = Ui())
        ui->Form->Close();
}

void TWebTransfer::OpenFileClick()
{
    // Opens the target most recently chosen by ChooseTarget or CopyFromShare.
    ShellExecuteA(nullptr, "open", LastTargetFile.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (auto* ui = Ui())
        ui->Form->Close();
}

void TWebTransfer::OpenFolderClick()
{
    ShellExecuteA(nullptr, "open", LastTargetDir.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (auto* ui = Ui())
        ui->Form->Close();
}

void TWebTransfer::SetFileLabel(const std::string& text)
{
    if (auto* ui = Ui())
        ui->FileLabel->SetCaption(text);
}

void TWebTransfer::SetCaption(const std::string& text)
{
    if (auto* ui = Ui())
        ui->Form->SetCaption(text);
}

std::string TWebTransfer::FileCountPrefix() const
{
    // The prefix appears when the list holds two or more items, active or not, for example "2 of 3
    // : ".
    if (items_->Count() < 2)
        return std::string();
    return rtl::IntToStr(FileNumber) + " " + DlgFileOfLabel + " " + rtl::IntToStr(items_->CountActive()) + " : ";
}

void TWebTransfer::ProgressStep(uint64_t done, uint32_t total, uint32_t startTick, bool copy)
{
    // The form is refreshed at most every 50 ms (and always at the first and
    // the last block): redrawing costs more than a fast block takes.
    const DWORD now = GetTickCount();
    // Unsigned tick subtraction stays right when GetTickCount wraps. A copy of unknown size
    // refreshes on every step, including its final step with no data.
    const bool refresh =
        now - lastUiRefresh_ >= 50 || firstStep_ || (total > 0 && done >= total) || (copy && total == 0);
    auto* ui = refresh ? Ui() : nullptr;
    if (ui != nullptr) {
        lastUiRefresh_ = now;
        firstStep_ = false;
        if (total > 0)
            ui->ProgressBar->SetPosition(static_cast<int>(RoundHalfEven(static_cast<double>(done) / total * 100.0)));
        else if (copy)
            ui->ProgressBar->SetPosition(100);
        std::string progress = DlgProgressLabel + " " + FormatByteCount(static_cast<uint32_t>(done));
        if (total > 0)
            progress += " " + DlgFileOfLabel + " " + FormatByteCount(total);
        ui->ProgressLabel->SetCaption(progress);
        if (ShowCompletion)
            ui->Form->SetCaption((copy         ? DlgCopying
                                  : uploading_ ? DlgUpload
                                               : DlgDwnload) +
                                 " : " + rtl::IntToStr(ui->ProgressBar->Position()) + "% " + DlgCompleted);
        const uint32_t elapsed = now - startTick;
        // Adding 1 ms avoids dividing by zero at the first tick. For example, 50000 bytes in 999
        // ms gives 50000/1000*1000 = 50000, shown as "50.00 Kb/sec".
        const auto rate = static_cast<int32_t>(RoundHalfEven(static_cast<double>(done) / (elapsed + 1.0) * 1000.0));
        lastRate_ = FormatRate(rate);
        ui->RateLabel->SetCaption(DlgRateLabel + " " + lastRate_);
        lastTimeLeft_ = FormatTimeLeft(elapsed, done, total, DlgTimeSec, DlgTimeMin);
        ui->TimeLabel->SetCaption(DlgTimeLabel + " " + lastTimeLeft_);
        lastElapsed_ = FormatTimeLeft(elapsed, 0, total, DlgTimeSec, DlgTimeMin);
        ui->ElapsedLabel->SetCaption(DlgElapsedTimeLabel + " " + lastElapsed_);
    }
    // Fires on every step, not only on the steps that refresh the form.
    if (OnCopyProgress)
        OnCopyProgress(this, FileNumber, static_cast<uint32_t>(done), total);
    // Lets the form repaint and Cancel be clicked during a loop that would otherwise block the
    // thread.
    rtl::ProcessMessages();
}

void TWebTransfer::RaiseError(int code, const std::string& text)
{
    // Only reports through the events; nothing is thrown, and callers return false after it.
    if (OnError)
        OnError(this, code);
    if (OnErrorInfo)
        OnErrorInfo(this, code, text);
}

// Asks whether an existing target may be overwritten and, with unique names
// on, moves to a free name beside it; creates the target's folder. Answers
// false when the overwrite was refused.
bool TWebTransfer::PrepareTarget(std::string& target)
{
    if (rtl::FileExists(target)) {
        bool allow = true;
        // The handler may clear allow to keep the existing file, which ends the item.
        if (OnCopyOverWrite)
            OnCopyOverWrite(this, target, allow);
        if (!allow)
            return false;
        // With unique names on, the new data goes to a free "(n)" name and the existing file
        // stays.
        if (CreateUniqueFilenames)
            target = UniqueFileName(target);
    }
    ForceFolders(rtl::ExtractFilePath(target));
    return true;
}

bool TWebTransfer::ChooseTarget(const std::string& targetDir, const std::string& targetFilename,
                                const std::string& sourceName, std::string& target)
{
    // An empty target name takes the source's file name.
    target = JoinPath(targetDir, targetFilename.empty() ? sourceName : targetFilename);
    LastTargetFile = target;
    LastTargetDir = targetDir;
    return PrepareTarget(target);
}

bool TWebTransfer::DateCheck(int index, TDateTime serverDate, bool copyNewerOnly, TDateTime& workingDate,
                             bool& notNewer, const std::string& tgtfile)
{
    // A handler decides on its own and copyNewerOnly is then ignored; workingDate still becomes
    // the server's date.
    if (OnFileDateCheck) {
        workingDate = serverDate;
        bool allow = true;
        OnFileDateCheck(this, index, serverDate, allow);
        return allow;
    }
    if (copyNewerOnly) {
        // An equal date also counts as not newer: a stored 45000.5 against a server's 45000.25 or
        // 45000.5 skips the copy. A server date of 0 always skips it.
        if (serverDate <= workingDate) {
            notNewer = true;
            workingDate = serverDate;
            if (OnNoNewFileFound)
                OnNoNewFileFound(this, tgtfile, workingDate, serverDate);
            return false;
        }
        workingDate = serverDate;
    }
    return true;
}

// --- Copies ------------------------------------------------------------------

TWebTransfer::CopyEnd TWebTransfer::CopyBlocks(const BlockCopy& copy, uint64_t& done)
{
    // Sets firstStep_ so the first block always refreshes the form.
    done = 0;
    const DWORD start = GetTickCount();
    firstStep_ = true;
    while (!CancelRequested) {
        const char* data = nullptr;
        DWORD count = 0;
        if (!copy.Read(data, count))
            return CopyEnd::ReadFailed;
        if (count > 0 && !copy.Write(data, count))
            return CopyEnd::WriteFailed;
        // Without StepAtEnd, the empty read that ends the data gives no progress step.
        if (count == 0 && !copy.StepAtEnd)
            break;
        done += count;
        ProgressStep(done, copy.Total, start, copy.CopyProgress);
        if (count == 0)
            break;
    }
    // A cancel seen during the last step's message pumping still reports Cancelled.
    return CancelRequested ? CopyEnd::Cancelled : CopyEnd::Complete;
}

// --- HTTP download -------------------------------------------------------------

bool TWebTransfer::HttpDownload(int index, std::string url, const std::string& displayUrl, const std::string& targetDir,
                                const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate,
                                bool& notNewer, TWebTransferAuthentication authenticate, std::string user,
                                std::string password)
{
    notNewer = false;
    // The file name is taken before the proxy credentials are added to the URL.
    const std::string name = UrlFileName(url);
    // Events, captions and error texts get the URL without the proxy
    // credentials and without the password it carries itself.
    const std::string publicUrl = HideUrlPasswords(url);
    url = AddProxyCredentials(url);

    std::string label = DlgFileLabel + " " + FileCountPrefix() + (displayUrl.empty() ? name : displayUrl);
    // UrlHostPart drops the credentials that the proxy prefix added.
    if (ShowServer)
        label += " " + DlgFromServerLabel + " " + UrlHostPart(url);
    SetFileLabel(label);
    // Paints the new label before the request, which may block.
    rtl::ProcessMessages();

    downloadStart_ = GetTickCount();
    FailureReason = 0;
    // On failure OpenHttpRequest answers an empty request and the item ends.
    HttpRequest request = OpenHttpRequest(url, publicUrl, authenticate, user, password);
    if (!request)
        return false;
    if (copyNewerOnly || OnFileDateCheck) {
        SYSTEMTIME modified{};
        DWORD size = sizeof modified;
        // Without a usable header, the zeroed time becomes the current time (see
        // SystemTimeToDateTime), so the file counts as newer.
        if (!HttpQueryInfoA(request.get(), HTTP_QUERY_LAST_MODIFIED | HTTP_QUERY_FLAG_SYSTEMTIME, &modified, &size,
                            nullptr))
            modified = SYSTEMTIME{};
        const TDateTime serverDate = SystemTimeToDateTime(modified);
        if (!DateCheck(index, serverDate, copyNewerOnly, workingDate, notNewer, name))
            return false;
    }

    std::string target;
    if (!ChooseTarget(targetDir, targetFilename, name, target))
        return false;
    TargetFile file(target);
    if (!file.IsOpen()) {
        // The request handle is released before the error events run.
        request.reset();
        RaiseError(weCannotCreateTarget, "Cannot create file " + target);
        return false;
    }
    return ReceiveHttpBody(request, file, publicUrl);
}

bool TWebTransfer::ReceiveHttpBody(HttpRequest& request, TargetFile& file, const std::string& publicUrl)
{
    const HINTERNET handle = request.get();
    DWORD total = 0;
    DWORD size = sizeof total;
    // Without a length, total is 0: progress shows no size and no short-body check is made.
    if (!HttpQueryInfoA(handle, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &total, &size, nullptr))
        total = 0;
    DWORD block = kHttpBlock;
    std::vector<char> buffer;
    DWORD writeError = 0;
    DWORD readError = 0;
    BlockCopy copy;
    copy.Read = [&](const char*& data, DWORD& count) {
        rtl::ProcessMessages();
        // A body that comes too slowly ends as a failed read at the deadline.
        readError = ERROR_INTERNET_TIMEOUT;
        const DWORD readStart = GetTickCount();
        // The flag is set only at the 4 KiB size, the reads that take just what has arrived.
        if (DeadlinePassed() || !ReadBody(request, buffer, block, block == kHttpBlock, data, count, readError))
            return false;
        const DWORD readMs = GetTickCount() - readStart;
        // A full 4 KiB read in under 100 ms doubles to 8 KiB and keeps doubling while reads stay
        // full and fast, up to 4 MiB.
        if (count == block && readMs < kFastReadMs && block < kHttpBlockMax)
            block *= 2;
        else if (readMs > kSlowReadMs)
            block = kHttpBlock;
        return true;
    };
    copy.Write = [&](const char* data, DWORD count) { return file.Write(data, count, &writeError); };
    copy.Total = total;
    uint64_t done = 0;
    const CopyEnd end = CopyBlocks(copy, done);
    if (end == CopyEnd::WriteFailed) {
        // The target is removed before the error leaves the run.
        file.Remove();
        // A failed write raises EInOutError with the write's system code, instead of only
        // reporting an error.
        throw rtl::EInOutError(rtl::SysErrorMessage(writeError), writeError);
    }
    if (CancelRequested) {
        // A cancelled download leaves no partial file.
        file.Remove();
        // RunItem still records the item as not succeeded because a cancel was requested.
        return done > 0;
    }
    // For example, with a Content-Length of 1000 and only 600 bytes received, the file is removed
    // and FailureReason becomes ERROR_INTERNET_CONNECTION_ABORTED.
    if (end == CopyEnd::ReadFailed || (total > 0 && done < total)) {
        // A body that ended short of its announced length, or a failed read,
        // is no download: the partial file goes and the error is reported.
        file.Remove();
        FailureReason = end == CopyEnd::ReadFailed ? readError : static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED);
        RaiseError(weReadSource, "Error reading source file " + publicUrl);
        return false;
    }
    // Only a complete body keeps the file; the other ways out remove it.
    file.Keep();
    return done > 0;
}

// --- File-share copy -----------------------------------------------------------

// The network connection of a file share for one copy; nothing to do for a
// copy without share host. A connection still open when the object goes
// (an exception passing through) is cancelled without events.
class TWebTransfer::ShareConnection {
public:
    ShareConnection(TWebTransfer& owner, const std::string& host) : owner_(owner), host_(host) {}
    ~ShareConnection()
    {
        if (open_) {
            try {
                owner_.NetCancelConnection(host_);
            } catch (...) {
            }
        }
    }
    ShareConnection(const ShareConnection&) = delete;
    ShareConnection& operator=(const ShareConnection&) = delete;

    bool Open(const std::string& user, const std::string& password)
    {
        // With no host nothing is connected and Open answers true. With a host, only a system
        // answer of 0 counts as connected.
        open_ = !host_.empty() && owner_.NetAddConnection(host_, user, password) == 0;
        return host_.empty() || open_;
    }
    // Cancels the connection; false when that failed.
    bool Close()
    {
        if (!open_)
            return true;
        // Cleared first, so the destructor does not cancel the connection a second time.
        open_ = false;
        return owner_.NetCancelConnection(host_) == 0;
    }

private:
    TWebTransfer& owner_;
    const std::string host_;
    bool open_ = false;
};

bool TWebTransfer::FileShareCopy(int index, const std::string& url, const std::string& targetDir,
                                 const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate,
                                 bool& notNewer, const std::string& ftpHost, const std::string& ftpUserId,
                                 const std::string& ftpPassword, int /*ftpPort*/)
{
    notNewer = false;
    if (auto* ui = Ui()) {
        // The system's clip for copying files, when the system has it.
        ui->Animate->OpenModuleResource(GetModuleHandleA("shell32.dll"), 160);
        ui->Animate->SetActive(true);
    }
    // Without a share host, the source's folder is shown as the server.
    std::string label = DlgFileLabel + " " + FileCountPrefix() + UrlFileName(url) + " " + DlgFromServerLabel + " " +
                        (!ftpHost.empty() ? ftpHost : rtl::ExtractFilePath(url));
    SetFileLabel(label);

    ShareConnection share(*this, ftpHost);
    if (!share.Open(ftpUserId, ftpPassword)) {
        if (OnConnectError)
            OnConnectError(this);
        return false;
    }
    bool result = CopyFromShare(index, url, targetDir, targetFilename, copyNewerOnly, workingDate, notNewer, ftpHost);
    // A failing disconnect makes the item fail even when the copy itself succeeded.
    if (!share.Close()) {
        if (OnConnectError)
            OnConnectError(this);
        result = false;
    }
    return result;
}

bool TWebTransfer::CopyFromShare(int index, const std::string& url, const std::string& targetDir,
                                 const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate,
                                 bool& notNewer, const std::string& ftpHost)
{
    std::string source = !ftpHost.empty() ? ftpHost + "\\" + url : url;
    if (rtl::UpperCase(source.substr(0, 7)) == "FILE://")
        source.erase(0, 7);
    std::string target = JoinPath(targetDir, targetFilename.empty() ? UrlFileName(url) : targetFilename);
    LastTargetFile = target;
    LastTargetDir = targetDir;
    // The two paths are compared exactly as written; different spellings of the same file are not
    // caught here.
    if (source == target) {
        RaiseError(weIdenticalFiles, "Cannot copy identical files " + source);
        return false;
    }
    rtl::FileHandle in(CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in) {
        RaiseError(weCannotOpenSource, "Cannot open source file " + source);
        return false;
    }
    // The source's last-write time is converted to local time before DateCheck compares it.
    if (copyNewerOnly || OnFileDateCheck) {
        FILETIME written{}, local{};
        GetFileTime(in.get(), nullptr, nullptr, &written);
        FileTimeToLocalFileTime(&written, &local);
        if (!DateCheck(index, FileTimeToDateTime(local), copyNewerOnly, workingDate, notNewer, source))
            return false;
    }
    LARGE_INTEGER size{};
    // Seeking to the end gives the size. Only a failed seek raises this error; a source of 0 bytes
    // goes on with size 0.
    if (!SetFilePointerEx(in.get(), LARGE_INTEGER{}, &size, FILE_END)) {
        RaiseError(weZeroLengthSource, "Zero length source file " + source);
        return false;
    }
    // Back to the start for reading.
    SetFilePointerEx(in.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN);
    if (!PrepareTarget(target))
        return false;
    TargetFile out(target);
    if (!out.IsOpen()) {
        RaiseError(weCannotCreateTarget, "Cannot create target file " + target);
        return false;
    }
    // Clears any cancel left over from an earlier item.
    CancelRequested = false;
    std::vector<char> buffer(kCopyBlock);
    DWORD writeError = 0;
    BlockCopy copy;
    // Reads into the one 16 KiB buffer. A read of 0 bytes ends the copy.
    copy.Read = [&](const char*& data, DWORD& count) {
        data = buffer.data();
        return ReadFile(in.get(), buffer.data(), kCopyBlock, &count, nullptr) != 0;
    };
    copy.Write = [&](const char* data, DWORD count) { return out.Write(data, count, &writeError); };
    copy.Total = static_cast<uint32_t>(size.QuadPart);
    copy.CopyProgress = true;
    // The final step with no data refreshes the form one last time and sets the bar to 100 for a
    // source of unknown size.
    copy.StepAtEnd = true;
    uint64_t done = 0;
    switch (CopyBlocks(copy, done)) {
    case CopyEnd::ReadFailed:
        out.Remove();
        RaiseError(weReadSource, "Error reading source file " + source);
        return false;
    case CopyEnd::WriteFailed:
        out.Remove();
        RaiseError(weWriteTarget, "Error writing to destination file " + target);
        return false;
    // Covers both Complete and Cancelled, and both report success.
    default:
        // A cancelled copy keeps what it has copied so far.
        out.Keep();
        return true;
    }
}

}  // namespace webtransfer
