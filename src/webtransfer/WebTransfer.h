// The transfer component: a list of files moved one after the other in the
// calling thread, over WinInet (HTTP) or by plain file reads from a path or a
// Windows file share, with a progress form and events for every step.
//
// One run is one Execute(): it builds the progress form (shown only with
// ShowDialog), opens a WinInet session when an item needs one, runs every
// active item and closes the form. The message queue is pumped after every
// block, so CancelCopy() from an event handler or a host callback stops the
// run at the next block. Failures are reported through the events and the
// items' Succeeded flags; the one exception that leaves Execute is an
// rtl::EInOutError for a failed write of a downloaded block (the partial
// target is removed first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Component.h"
#include "rtl/DateTime.h"
#include "rtl/Forms.h"
#include "rtl/Handles.h"
#include "rtl/StringList.h"
#include "webtransfer/WebTransferFtp.h"

namespace webtransfer {

using rtl::TDateTime;

enum class TWebTransferProtocol : uint8_t {
    wpHttp,
    wpFtp,
    wpFile,
    wpFtpUpload,
    wpHttpUpload,
    wpMultiFtp,
    wpMultiFtpUpload,
    wpFtpDelete,
    wpFtpList,
    wpFtpTest
};
enum class TWebTransferHTTPCommand : uint8_t { hcPost, hcPut };
enum class TWebTransferAuthentication : uint8_t { waNever, waAlways, waAuto };

// Codes of OnError and OnErrorInfo for a failed transfer step. An HTTP
// status of 300 or more and a WinInet error code are reported as they are.
enum TWebTransferErrorCode : int {
    weIdenticalFiles = 0,      // "Cannot copy identical files "
    weCannotOpenSource = 1,    // "Cannot open source file "
    weZeroLengthSource = 2,    // "Zero length source file "
    weCannotCreateTarget = 3,  // "Cannot create target file ", "Cannot create file "
    weReadSource = 4,          // "Error reading source file "
    weWriteTarget = 5,         // "Error writing to destination file "
    weCannotConnect = 6,       // "Cannot connect to FTP server ", "Cannot connect to server "
};

class TWebTransfer;
class TWebTransferItems;
class TargetFile;
struct InternetHandleTraits;  // WebTransferShared.h
using InternetHandle = rtl::UniqueHandle<InternetHandleTraits>;
struct HttpRequest;  // WebTransferShared.h

// The most redirects one HTTP download follows; the answer after the last of
// them fails the download as an HTTP error of its status.
constexpr int kMaxRedirects = 10;

class TWebTransferItem {
public:
    explicit TWebTransferItem(TWebTransferItems* collection) : collection_(collection) {}
    virtual ~TWebTransferItem() = default;
    TWebTransferItem(const TWebTransferItem&) = delete;
    TWebTransferItem& operator=(const TWebTransferItem&) = delete;

    // Copies the published fields (not the results of a run).
    void Assign(const TWebTransferItem& source);
    TWebTransferItems* Collection() const noexcept { return collection_; }
    int Index() const;

    // Published.
    std::string URL;
    std::string TargetDir;
    std::string TargetFilename;  // empty: the last segment of the URL
    std::string DisplayURL;
    std::string FTPHost;
    std::string FTPUserID;
    std::string FTPPassword;
    std::string HTTPUserID;
    std::string HTTPPassword;
    int FTPPort = 21;
    TWebTransferProtocol Protocol = TWebTransferProtocol::wpHttp;
    TWebTransferHTTPCommand HTTPCommand = TWebTransferHTTPCommand::hcPost;
    TWebTransferAuthentication Authenticate = TWebTransferAuthentication::waNever;
    bool Active = true;
    bool CopyNewerOnly = false;
    TDateTime FileDate = 0;

    // Results of the last run that reached the item.
    bool Succeeded = false;
    bool NotNewer = false;
    TDateTime NewFileDate = 0;
    bool Cancelled = false;
    // Filled by a listing (wpFtpList), replaced at every listing; null before.
    std::unique_ptr<rtl::TStringList> FTPFileList;
    std::unique_ptr<TFileDetailItems> FTPFileDetails;

private:
    TWebTransferItems* collection_;
};

class TWebTransferItems {
public:
    explicit TWebTransferItems(TWebTransfer* owner) : owner_(owner) {}
    TWebTransferItems(const TWebTransferItems&) = delete;
    TWebTransferItems& operator=(const TWebTransferItems&) = delete;

    TWebTransfer* Owner() const noexcept { return owner_; }
    TWebTransferItem* Add();
    TWebTransferItem* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
    TWebTransferItem* operator[](int index) const { return Items(index); }
    int Count() const noexcept { return static_cast<int>(items_.size()); }
    void Clear() noexcept { items_.clear(); }
    void Delete(int index);
    int IndexOf(const TWebTransferItem* item) const noexcept;
    int CountActive() const noexcept;

private:
    TWebTransfer* owner_;
    std::vector<std::unique_ptr<TWebTransferItem>> items_;
};

// Event types (the sender is the component).
using TWebTransferFileStart = std::function<void(TWebTransfer* sender, int idx)>;
using TWebTransferFileDone = std::function<void(TWebTransfer* sender, int idx)>;
using TWebTransferProgress = std::function<void(TWebTransfer* sender, int fileidx, uint32_t size, uint32_t totsize)>;
using TWebTransferThreadDone = std::function<void(TWebTransfer* sender)>;
using TWebTransferError = std::function<void(TWebTransfer* sender, int errorCode)>;
using TWebTransferErrorInfo = std::function<void(TWebTransfer* sender, int errorCode, const std::string& errorInfo)>;
using TWebTransferURLNotFound = std::function<void(TWebTransfer* sender, const std::string& url)>;
using TWebTransferConnectError = std::function<void(TWebTransfer* sender)>;
using TWebTransferCancel = std::function<void(TWebTransfer* sender)>;
using TWebTransferOverwrite = std::function<void(TWebTransfer* sender, const std::string& tgtfile, bool& allow)>;
using TWebTransferFileDateCheck = std::function<void(TWebTransfer* sender, int idx, TDateTime newdate, bool& allow)>;
using TWebTransferNoNewFile =
    std::function<void(TWebTransfer* sender, const std::string& tgtfile, TDateTime curdate, TDateTime newdate)>;
using TWebTransferBeforeDialogShow = std::function<void(TWebTransfer* sender, rtl::TForm* dialog)>;
using TWebTransferMultiFTPFileDone = std::function<void(TWebTransfer* sender, const std::string& filename)>;
using TWebRemoveFileDone = std::function<void(TWebTransfer* sender, int idx)>;
using TWebRemoveFileFailed = std::function<void(TWebTransfer* sender, int idx)>;

// The controls of the progress form of the current (or last) run.
struct TWebTransferDialogControls {
    rtl::TForm* Form = nullptr;
    rtl::TProgressBar* ProgressBar = nullptr;
    rtl::TLabel* FileLabel = nullptr;
    rtl::TLabel* ProgressLabel = nullptr;
    rtl::TLabel* RateLabel = nullptr;
    rtl::TLabel* TimeLabel = nullptr;
    rtl::TLabel* ElapsedLabel = nullptr;
    rtl::TButton* CancelButton = nullptr;
    rtl::TButton* OpenFileButton = nullptr;
    rtl::TButton* OpenFolderButton = nullptr;
    rtl::TAnimate* Animate = nullptr;
};

class TWebTransfer : public rtl::TComponent {
public:
    explicit TWebTransfer(rtl::TComponent* owner = nullptr);
    ~TWebTransfer() override;

    // Runs every active item; see the header comment.
    void Execute();
    // Stops the current transfer at its next block and ends the run after it.
    void CancelCopy() noexcept { CancelRequested = true; }

    TWebTransferItems& Items() noexcept { return *items_; }
    // "2.4.1.0"; writes are ignored.
    std::string Version() const { return "2.4.1.0"; }
    void SetVersion(const std::string&) {}

    // The progress form's controls while the form exists, else nullptr.
    const TWebTransferDialogControls* DialogControls() const noexcept;

    // Published properties.
    std::string Agent = "WebTransfer";
    std::string Proxy;
    std::string ProxyUserID;
    std::string ProxyPassword;
    // Seconds; > 0: the connect, send and receive time-out of every request
    // (one blocking call waits no longer).
    int Timeout = 0;
    // Seconds; > 0: the longest one HTTP download may take from its first
    // request to its last block, redirects and logins included, whatever
    // pace the server keeps: no blocking call of it is waited for past the
    // deadline (WebTransferCalls.h).
    int Deadline = 0;
    bool FTPPassive = false;
    bool HTTPKeepAliveAuthentication = false;
    bool CreateUniqueFilenames = false;
    bool AlwaysOnTop = false;
    bool ShowDialog = true;
    bool ShowDialogOnTop = true;
    bool ShowServer = true;
    bool ShowFileName = true;
    bool ShowTime = false;
    bool ShowElapsedTime = false;
    bool ShowCompletion = false;
    bool ShowOpenFile = false;
    bool ShowOpenFolder = false;
    bool DlgShowCancel = true;
    bool DlgShowCloseBtn = false;
    std::string DlgCaption = "Downloading";
    std::string DlgDwnload = "Downloading";
    std::string DlgUpload = "Uploading";
    std::string DlgCopying = "Copying";
    std::string DlgCompleted = "completed";
    std::string DlgFileLabel = "File :";
    std::string DlgProgressLabel = "Progress :";
    std::string DlgRateLabel = "Transfer rate :";
    std::string DlgTimeLabel = "Estimated time left :";
    std::string DlgElapsedTimeLabel = "Elapsed time :";
    std::string DlgFileOfLabel = "of";
    std::string DlgFromServerLabel = "from";
    std::string DlgToServerLabel = "to";
    std::string DlgCancel = "Cancel";
    std::string DlgClose = "Close";
    std::string DlgOpenFile = "Open file";
    std::string DlgOpenFolder = "Open folder";
    std::string DlgTimeSec = "sec";
    std::string DlgTimeMin = "minutes";

    // Events.
    TWebTransferFileStart OnFileStart;
    TWebTransferFileDone OnFileDone;
    TWebTransferProgress OnCopyProgress;
    TWebTransferThreadDone OnCopyDone;
    TWebTransferError OnError;
    TWebTransferErrorInfo OnErrorInfo;
    TWebTransferURLNotFound OnURLNotFound;
    TWebTransferConnectError OnConnectError;
    TWebTransferCancel OnCopyCancel;
    TWebTransferOverwrite OnCopyOverWrite;
    TWebTransferFileDateCheck OnFileDateCheck;
    TWebTransferNoNewFile OnNoNewFileFound;
    TWebTransferBeforeDialogShow OnBeforeDialogShow;
    TWebTransferMultiFTPFileDone OnMultiFTPFileDone;
    TWebRemoveFileDone OnRemovedFile;
    TWebRemoveFileFailed OnRemovedFileFailed;

    // Run state (readable between and during runs).
    int FileNumber = 0;  // 1-based number of the active item now running
    bool CancelRequested = false;
    std::string LastTargetFile;
    std::string LastTargetDir;
    // The URL (or path) of the item now running, as a person may see it:
    // without the passwords it may carry.
    std::string CurrentUrl;
    bool TransferFinished = false;
    // Why the running HTTP download failed, where the system tells it: the
    // WinInet or system error code (ERROR_INTERNET_TIMEOUT for a deadline
    // passed, ERROR_INTERNET_CONNECTION_ABORTED for a connection that ended
    // without an answer or before the whole body), set before OnURLNotFound
    // and before the error events of a failed read; 0 otherwise.
    unsigned long FailureReason = 0;

    // An http URL with the proxy credentials put in ("http://user:password@...").
    std::string AddProxyCredentials(const std::string& url) const;
    // The host (with port) of a URL, without credentials.
    static std::string UrlHostPart(const std::string& url);
    // The path of a URL from its first "/" after the host (the host itself when there is none).
    static std::string UrlPathPart(const std::string& url);

protected:
    // Network connection of a file share (WNetAddConnection2A and
    // WNetCancelConnection2A); answer the system's result code.
    virtual unsigned long NetAddConnection(const std::string& remoteName, const std::string& user,
                                           const std::string& password);
    virtual unsigned long NetCancelConnection(const std::string& remoteName);

private:
    void ProcessItems();
    // The run's WinInet session, when an active item needs one.
    void OpenSession();
    void CloseSession() noexcept;
    // Runs one active item and stores its results.
    void RunItem(int index, TWebTransferItem& item);
    void BuildProgressDialog();
    void AddDialogButtons(int width, int buttonTop);
    void FinishProgressDialog();
    void CancelClick();
    void OpenFileClick();
    void OpenFolderClick();
    bool HttpDownload(int index, std::string url, const std::string& displayUrl, const std::string& targetDir,
                      const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate, bool& notNewer,
                      TWebTransferAuthentication authenticate, std::string user, std::string password);
    // The request of an HTTP download (WebTransferHttp.cpp), following
    // redirects up to kMaxRedirects and asking for a login where the item
    // says so; null (with the events fired) when there is none.
    HttpRequest OpenHttpRequest(const std::string& url, const std::string& publicUrl,
                                TWebTransferAuthentication authenticate, std::string& user, std::string& password);
    // One request of a download (not sent once the Deadline has passed) and
    // the status of its answer; null when no answer came, error telling why.
    HttpRequest RequestAnswer(const std::string& url, const std::string& header, unsigned long flags,
                              unsigned long& status, unsigned long& error);
    // One GET of url with the extra header lines; null (GetLastError tells
    // why) when no answer came.
    HttpRequest SendHttpRequest(const std::string& url, const std::string& header, unsigned long flags);
    // Gives a connection (or session) handle the Timeout for its requests.
    void ApplyTimeout(void* handle) const;
    // Whether the running HTTP download has passed its Deadline.
    bool DeadlinePassed() const;
    // Milliseconds left to the running download before its Deadline (0 once
    // passed; INFINITE without one).
    unsigned long RemainingMs() const;
    // A failed call's error as it should be told (see WebTransferHttp.cpp).
    unsigned long CallError(unsigned long error, unsigned long startTick) const;
    // Sends a request and reads its answer's headers, waiting no longer
    // than the Deadline; false (GetLastError tells why) when no answer came.
    bool SendRequest(HttpRequest& request, const std::string& header);
    // Reads up to size bytes of a request's body, waiting no longer than the
    // Deadline; data points to them. False when the read failed or the
    // deadline came first: error tells why.
    // With available, only what has come (at least one byte) is read.
    bool ReadBody(HttpRequest& request, std::vector<char>& buffer, unsigned long size, bool available,
                  const char*& data, unsigned long& count, unsigned long& error);
    // The body of an HTTP download into its target file.
    bool ReceiveHttpBody(HttpRequest& request, TargetFile& file, const std::string& publicUrl);
    bool FileShareCopy(int index, const std::string& url, const std::string& targetDir,
                       const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate, bool& notNewer,
                       const std::string& ftpHost, const std::string& ftpUserId, const std::string& ftpPassword,
                       int ftpPort);
    // The copy of a file-share item once its share is connected.
    bool CopyFromShare(int index, const std::string& url, const std::string& targetDir,
                       const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate, bool& notNewer,
                       const std::string& ftpHost);
    class ShareConnection;

    // The block loop of every copy (HTTP and FTP downloads, file-share
    // copies, FTP uploads): reads blocks until the source ends, the run is
    // cancelled or a read or write fails, with a progress step after every
    // block. What happens to the target is the caller's: a cancelled HTTP
    // download removes its partial file, FTP and file-share copies keep it.
    struct BlockCopy {
        // Reads the next block; false when the read failed. An empty block ends the copy.
        std::function<bool(const char*& data, DWORD& count)> Read;
        // Writes a block; false when the write failed.
        std::function<bool(const char* data, DWORD count)> Write;
        uint32_t Total = 0;         // the expected size for the progress, 0 when unknown
        bool CopyProgress = false;  // progress steps of a file copy (see ProgressStep)
        bool StepAtEnd = false;     // the last, empty read also makes a progress step
    };
    enum class CopyEnd { Complete, Cancelled, ReadFailed, WriteFailed };
    CopyEnd CopyBlocks(const BlockCopy& copy, uint64_t& done);
    std::string FileCountPrefix() const;
    void SetFileLabel(const std::string& text);
    void SetCaption(const std::string& text);
    void ProgressStep(uint64_t done, uint32_t total, uint32_t startTick, bool copy);
    void RaiseError(int code, const std::string& text);
    // Applies a date check; false when the transfer must not go on.
    bool PrepareTarget(std::string& target);
    // The download target in targetDir (named after the source unless the
    // item names it), remembered as the last target and prepared as above.
    bool ChooseTarget(const std::string& targetDir, const std::string& targetFilename, const std::string& sourceName,
                      std::string& target);
    bool DateCheck(int index, TDateTime serverDate, bool copyNewerOnly, TDateTime& workingDate, bool& notNewer,
                   const std::string& tgtfile);
    // The live dialog controls, or nullptr once the form has freed itself.
    TWebTransferDialogControls* Ui() noexcept;

    // FTP transfers (WebTransferFtp.cpp).
    struct FtpKey {
        std::string host, user, password;
        int port = 0;
        bool operator==(const FtpKey&) const = default;
    };
    class FtpConnection;
    // File label: DlgFileLabel, the file count, the name and, with ShowServer,
    // the direction label and the server; messages are pumped.
    void SetTransferLabel(const std::string& name, const std::string& directionLabel, const std::string& server);
    // Runs an item of one of the FTP protocols.
    bool FtpItem(int index, TWebTransferItem& item, TDateTime& workingDate, bool& notNewer);
    // Whether the item's connection stays open for the next item.
    bool FtpKeepConnection(int index) const;
    // Closes a connection kept from an earlier item and forgets its key and folder.
    void FtpCloseKeptConnection() noexcept;
    bool FtpGet(int index, const std::string& url, const std::string& targetDir, const std::string& targetFilename,
                bool copyNewerOnly, TDateTime& workingDate, bool& notNewer, const FtpKey& key, bool keep,
                bool showLabel);
    bool FtpPut(int index, const std::string& url, const std::string& targetDir, const std::string& targetFilename,
                bool copyNewerOnly, TDateTime& workingDate, bool& notNewer, const FtpKey& key, bool keep);
    // The data of an FTP download into its target, and of an upload from its
    // source; both close the remote file and check the server's answer.
    bool FtpReceive(InternetHandle& remote, TargetFile& file, uint64_t size, const std::string& url,
                    const std::string& target);
    bool FtpSend(HANDLE source, InternetHandle& remote, const std::string& url);
    bool FtpMultiGet(TWebTransferItem& item, bool& notNewer, const FtpKey& key, bool keep);
    bool FtpMultiPut(int index, TWebTransferItem& item, TDateTime& workingDate, bool& notNewer, const FtpKey& key);
    bool FtpDelete(int index, const TWebTransferItem& item, const FtpKey& key, bool keep);
    bool FtpList(TWebTransferItem& item, const FtpKey& key);
    bool FtpTest(const FtpKey& key, bool keep);
    // OnError and OnErrorInfo for a failed WinInet call: its code and message
    // text (the system's text for codes that WinInet has none for).
    void RaiseInternetError(unsigned long code);
    // HTTP upload (WebTransferUpload.cpp).
    bool HttpUploadFile(const std::string& url, const std::string& targetDir, const std::string& targetFilename,
                        TWebTransferHTTPCommand command);
    // Sends the file as the request's body; false (with the error reported
    // where there is one) unless all of it went.
    bool SendUploadBody(InternetHandle& request, HANDLE file, uint32_t size, const std::string& local);

    std::unique_ptr<TWebTransferItems> items_;
    TWebTransferDialogControls dialog_;
    rtl::TFormLink dialogLink_;
    void* internetSession_ = nullptr;  // HINTERNET during a run
    // Owns that session; a request's call thread that outlives the run (a
    // call given up) shares it, so the session closes after its requests.
    std::shared_ptr<void> sessionOwner_;
    std::string lastRate_, lastTimeLeft_, lastElapsed_;
    uint32_t lastUiRefresh_ = 0;  // tick of the last refresh of the form
    bool firstStep_ = false;      // the next progress step is a transfer's first
    // The FTP connection kept open for the next item and its key.
    void* ftpKeptConnection_ = nullptr;
    FtpKey ftpKeptKey_;
    bool uploading_ = false;      // progress steps are of an upload (caption)
    uint32_t downloadStart_ = 0;  // tick at which the running HTTP download began
};

// Text formatting of the progress form (decimal units; the locale's decimal separator).
std::string FormatByteCount(uint32_t n);
std::string FormatRate(int32_t bytesPerSecond);
std::string FormatTimeLeft(uint32_t elapsedMs, uint64_t done, uint64_t total, const std::string& secText = "sec",
                           const std::string& minText = "minutes");

// Helpers of the unit.
std::string UrlFileName(const std::string& s);
std::string UrlHostName(const std::string& url);
// The text with the password of every URL in it ("scheme://user:password@host")
// shown as "***"; the rest stays as it is.
std::string HideUrlPasswords(const std::string& text);
std::string JoinPath(const std::string& folder, const std::string& name);
bool ForceFolders(const std::string& path);
std::string UniqueFileName(const std::string& path);
// A zero year and month stand for "now" (a missing Last-Modified header).
TDateTime SystemTimeToDateTime(const SYSTEMTIME& time);
TDateTime FileTimeToDateTime(const FILETIME& time);
// The system's message text for a WinInet error code (empty when there is none).
std::string WinInetErrorText(unsigned long code);

}  // namespace webtransfer
