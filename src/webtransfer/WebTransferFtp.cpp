// FTP items of the transfer component: download and upload of one file,
// download and upload of every file matching a mask, deletion, listing into
// the item and a connection test, all over the run's WinInet session.
//
// Connections: an item whose next item is also a single-file FTP download
// or upload with the same host, port, user and password leaves its
// connection open for that item (the "kept" connection); every other
// routine closes its connection when it ends. A routine that moves a kept
// connection to another remote folder moves it back before handing it on,
// so relative paths of the next item mean the same as on a new connection.
#include "webtransfer/WebTransfer.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "rtl/FileUtils.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransferShared.h"

namespace webtransfer {

namespace {

constexpr DWORD kFtpBlock = 4096;

bool IsSingleFileFtp(TWebTransferProtocol protocol)
{
    return protocol == TWebTransferProtocol::wpFtp || protocol == TWebTransferProtocol::wpFtpUpload;
}

// The remote folder of a path: up to and including its last "/" (empty when there is none).
std::string RemoteFolder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Slashes(const std::string& path) { return rtl::StringReplace(path, "\\", "/", rtl::rfReplaceAll); }

// Closes a remote file and answers whether the server confirmed the transfer:
// false (with the server's reply in *reply) when it answered with a failure
// code, as after a data connection that broke off.
bool CloseRemoteFile(InternetHandle& remote, std::string* reply)
{
    remote.reset();
    DWORD error = 0;
    char text[1024] = {};
    DWORD length = sizeof text;
    if (!InternetGetLastResponseInfoA(&error, text, &length))
        return true;
    *reply = rtl::Trim(std::string(text, std::min<DWORD>(length, sizeof text)));
    return !(reply->size() >= 3 && (reply->front() == '4' || reply->front() == '5') &&
             isdigit(static_cast<unsigned char>((*reply)[1])) && isdigit(static_cast<unsigned char>((*reply)[2])));
}

// Looks a remote file up in the connection's folder.
bool FindRemoteFile(HINTERNET connection, const std::string& name, WIN32_FIND_DATAA& found)
{
    HINTERNET find = FtpFindFirstFileA(connection, name.c_str(), &found, INTERNET_FLAG_RELOAD, 0);
    if (find == nullptr)
        return false;
    InternetCloseHandle(find);
    return true;
}

}  // namespace

// The connection of one FTP routine: the kept connection when the key
// matches (and the routine may reuse it), else a new one. Released on
// destruction: handed on as the kept connection with the keep flag (back in
// the folder it was in), closed without.
class TWebTransfer::FtpConnection {
public:
    FtpConnection(TWebTransfer& owner, const FtpKey& key, bool mayReuse, bool keep)
        : owner_(owner), key_(key), keep_(keep)
    {
        if (mayReuse && owner.ftpKeptConnection_ != nullptr && owner.ftpKeptKey_ == key) {
            handle_ = static_cast<HINTERNET>(owner.ftpKeptConnection_);
            owner.ftpKeptConnection_ = nullptr;
            return;
        }
        owner.FtpCloseKeptConnection();
        const bool anonymous = key.user.empty() || key.password.empty();
        handle_ = InternetConnectA(static_cast<HINTERNET>(owner.internetSession_), key.host.c_str(),
                                   static_cast<INTERNET_PORT>(key.port), anonymous ? nullptr : key.user.c_str(),
                                   anonymous ? nullptr : key.password.c_str(), INTERNET_SERVICE_FTP,
                                   owner.FTPPassive ? INTERNET_FLAG_PASSIVE : 0, 0);
        if (handle_ == nullptr)
            owner.RaiseError(weCannotConnect, "Cannot connect to FTP server " + key.host);
    }
    ~FtpConnection() { Release(); }
    FtpConnection(const FtpConnection&) = delete;
    FtpConnection& operator=(const FtpConnection&) = delete;

    HINTERNET Handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // Changes the remote folder (remembering the first folder for the release).
    bool ChangeDir(const std::string& folder)
    {
        SaveDir();
        return FtpSetCurrentDirectoryA(handle_, folder.c_str()) != 0;
    }
    // Changes into the folder, creating its missing segments one by one.
    bool ForceDir(const std::string& folder)
    {
        if (folder.empty() || ChangeDir(folder))
            return true;
        const std::string path = Slashes(folder);
        if (path.front() == '/' && !ChangeDir("/"))
            return false;
        for (size_t start = 0; start <= path.size();) {
            size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string segment = path.substr(start, end - start);
            start = end + 1;
            if (segment.empty() || ChangeDir(segment))
                continue;
            if (!FtpCreateDirectoryA(handle_, segment.c_str()) || !ChangeDir(segment))
                return false;
        }
        return true;
    }
    // Back to the folder the connection was in before the first change.
    void RestoreDir() noexcept
    {
        if (saved_)
            FtpSetCurrentDirectoryA(handle_, savedDir_.empty() ? "/" : savedDir_.c_str());
        saved_ = false;
    }
    // Makes this the kept connection from now on (released with the keep flag).
    void KeepFromNowOn() noexcept { keep_ = true; }

    void Release() noexcept
    {
        if (handle_ == nullptr)
            return;
        if (keep_) {
            RestoreDir();
            owner_.FtpCloseKeptConnection();
            owner_.ftpKeptConnection_ = handle_;
            owner_.ftpKeptKey_ = key_;
        } else {
            InternetCloseHandle(handle_);
            owner_.ftpKeptKey_ = FtpKey{};
        }
        handle_ = nullptr;
    }

private:
    void SaveDir()
    {
        if (saved_)
            return;
        char folder[MAX_PATH + 1] = {};
        DWORD length = MAX_PATH;
        savedDir_ = FtpGetCurrentDirectoryA(handle_, folder, &length) ? std::string(folder) : std::string();
        saved_ = true;
    }

    TWebTransfer& owner_;
    FtpKey key_;
    bool keep_;
    HINTERNET handle_ = nullptr;
    bool saved_ = false;
    std::string savedDir_;
};

void TWebTransfer::SetTransferLabel(const std::string& name, const std::string& directionLabel,
                                    const std::string& server)
{
    std::string label = DlgFileLabel + " " + FileCountPrefix() + name;
    if (ShowServer)
        label += " " + directionLabel + " " + server;
    SetFileLabel(label);
    rtl::ProcessMessages();
}

void TWebTransfer::FtpCloseKeptConnection() noexcept
{
    if (ftpKeptConnection_ != nullptr)
        InternetCloseHandle(static_cast<HINTERNET>(ftpKeptConnection_));
    ftpKeptConnection_ = nullptr;
    ftpKeptKey_ = FtpKey{};
}

bool TWebTransfer::FtpKeepConnection(int index) const
{
    if (index + 1 >= items_->Count())
        return false;
    const TWebTransferItem& item = *items_->Items(index);
    const TWebTransferItem& next = *items_->Items(index + 1);
    return IsSingleFileFtp(item.Protocol) && IsSingleFileFtp(next.Protocol) && next.Active &&
           item.FTPHost == next.FTPHost && item.FTPPort == next.FTPPort && item.FTPUserID == next.FTPUserID &&
           item.FTPPassword == next.FTPPassword;
}

bool TWebTransfer::FtpItem(int index, TWebTransferItem& item, TDateTime& workingDate, bool& notNewer)
{
    const FtpKey key{item.FTPHost, item.FTPUserID, item.FTPPassword, item.FTPPort};
    const bool keep = FtpKeepConnection(index);
    switch (item.Protocol) {
    case TWebTransferProtocol::wpFtp:
        return FtpGet(index, item.URL, item.TargetDir, item.TargetFilename, item.CopyNewerOnly, workingDate, notNewer,
                      key, keep, true);
    case TWebTransferProtocol::wpFtpUpload:
        return FtpPut(index, item.URL, item.TargetDir, item.TargetFilename, item.CopyNewerOnly, workingDate, notNewer,
                      key, keep);
    case TWebTransferProtocol::wpMultiFtp:
        return FtpMultiGet(item, notNewer, key, keep);
    case TWebTransferProtocol::wpMultiFtpUpload:
        return FtpMultiPut(index, item, workingDate, notNewer, key);
    case TWebTransferProtocol::wpFtpDelete:
        return FtpDelete(index, item, key, keep);
    case TWebTransferProtocol::wpFtpList:
        return FtpList(item, key);
    case TWebTransferProtocol::wpFtpTest:
        return FtpTest(key, keep);
    default:
        return false;
    }
}

bool TWebTransfer::FtpGet(int index, const std::string& url, const std::string& targetDir,
                          const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate, bool& notNewer,
                          const FtpKey& key, bool keep, bool showLabel)
{
    notNewer = false;
    const std::string name = UrlFileName(url);
    if (showLabel)
        SetTransferLabel(name, DlgFromServerLabel, key.host);

    FtpConnection connection(*this, key, true, keep);
    if (!connection)
        return false;
    // A folder that cannot be entered is not looked for elsewhere.
    const std::string folder = RemoteFolder(url);
    if (!folder.empty() && !connection.ChangeDir(folder)) {
        if (OnURLNotFound)
            OnURLNotFound(this, url);
        return false;
    }
    uint64_t size = 0;
    WIN32_FIND_DATAA found{};
    if (FindRemoteFile(connection.Handle(), name, found)) {
        size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        if ((copyNewerOnly || OnFileDateCheck) &&
            !DateCheck(index, FileTimeToDateTime(found.ftLastWriteTime), copyNewerOnly, workingDate, notNewer, name))
            return false;
    }
    InternetHandle remote(FtpOpenFileA(connection.Handle(), name.c_str(), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0));
    if (!remote) {
        if (OnURLNotFound)
            OnURLNotFound(this, url);
        return false;
    }
    if (size == 0) {
        DWORD high = 0;
        const DWORD low = FtpGetFileSize(remote.get(), &high);
        if (low != INVALID_FILE_SIZE)
            size = (static_cast<uint64_t>(high) << 32) | low;
    }
    std::string target;
    if (!ChooseTarget(targetDir, targetFilename, name, target))
        return false;
    TargetFile file(target);
    if (!file.IsOpen()) {
        RaiseError(weCannotCreateTarget, "Cannot create target file " + target);
        return false;
    }
    return FtpReceive(remote, file, size, url, target);
}

bool TWebTransfer::FtpReceive(InternetHandle& remote, TargetFile& file, uint64_t size, const std::string& url,
                              const std::string& target)
{
    std::vector<char> buffer(kFtpBlock);
    DWORD writeError = 0;
    BlockCopy copy;
    copy.Read = [&](const char*& data, DWORD& count) {
        data = buffer.data();
        return InternetReadFile(remote.get(), buffer.data(), kFtpBlock, &count) != 0;
    };
    copy.Write = [&](const char* data, DWORD count) { return file.Write(data, count, &writeError); };
    copy.Total = static_cast<uint32_t>(size);
    uint64_t done = 0;
    const CopyEnd end = CopyBlocks(copy, done);
    if (end == CopyEnd::WriteFailed) {
        file.Remove();
        RaiseError(weWriteTarget, "Error writing to destination file " + target);
        return false;
    }
    std::string reply;
    const bool confirmed = CloseRemoteFile(remote, &reply);
    if (CancelRequested) {
        // A cancelled download keeps what it has so far (the item is not
        // succeeded and says it was cancelled); the run ends after this item.
        file.Keep();
        return true;
    }
    if (end == CopyEnd::ReadFailed || done < size || !confirmed) {
        // Fewer bytes than the server listed, or a broken transfer: no download.
        file.Remove();
        RaiseError(weReadSource, "Error reading source file " + url);
        return false;
    }
    file.Keep();
    return true;
}

bool TWebTransfer::FtpPut(int index, const std::string& url, const std::string& targetDir,
                          const std::string& targetFilename, bool copyNewerOnly, TDateTime& workingDate, bool& notNewer,
                          const FtpKey& key, bool keep)
{
    notNewer = false;
    const std::string remoteName = targetFilename.empty() ? UrlFileName(url) : targetFilename;
    SetTransferLabel(UrlFileName(url), DlgToServerLabel, key.host);

    FtpConnection connection(*this, key, true, keep);
    if (!connection)
        return false;
    if (!connection.ForceDir(targetDir))
        return false;

    // The source is opened before the remote file: a missing source must not
    // truncate the remote file of that name.
    rtl::FileHandle source(CreateFileA(url.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source) {
        if (OnURLNotFound)
            OnURLNotFound(this, url);
        RaiseError(weCannotOpenSource, "Cannot open source file " + url);
        return false;
    }
    WIN32_FIND_DATAA found{};
    if (FindRemoteFile(connection.Handle(), remoteName, found)) {
        if (copyNewerOnly || OnFileDateCheck) {
            // The remote file's date is the date to beat; the source's
            // last-write time (UTC, as servers list theirs) the new one.
            FILETIME written{};
            GetFileTime(source.get(), nullptr, nullptr, &written);
            workingDate = FileTimeToDateTime(found.ftLastWriteTime);
            if (!DateCheck(index, FileTimeToDateTime(written), copyNewerOnly, workingDate, notNewer, remoteName))
                return false;
        }
        bool allow = true;
        if (OnCopyOverWrite)
            OnCopyOverWrite(this, remoteName, allow);
        if (!allow)
            return false;
    }
    InternetHandle remote(
        FtpOpenFileA(connection.Handle(), remoteName.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0));
    if (!remote) {
        if (OnURLNotFound)
            OnURLNotFound(this, remoteName);
        return false;
    }
    return FtpSend(source.get(), remote, url);
}

bool TWebTransfer::FtpSend(HANDLE source, InternetHandle& remote, const std::string& url)
{
    LARGE_INTEGER size{};
    GetFileSizeEx(source, &size);
    const FlagScope uploading(uploading_);
    std::vector<char> buffer(kFtpBlock);
    DWORD writeError = 0;
    BlockCopy copy;
    copy.Read = [&](const char*& data, DWORD& count) {
        data = buffer.data();
        return ReadFile(source, buffer.data(), kFtpBlock, &count, nullptr) != 0;
    };
    copy.Write = [&](const char* data, DWORD count) {
        DWORD written = 0;
        if (InternetWriteFile(remote.get(), data, count, &written) && written == count)
            return true;
        writeError = GetLastError();
        return false;
    };
    copy.Total = static_cast<uint32_t>(size.QuadPart);
    uint64_t done = 0;
    switch (CopyBlocks(copy, done)) {
    case CopyEnd::ReadFailed:
        RaiseError(weReadSource, "Error reading source file " + url);
        return false;
    case CopyEnd::WriteFailed:
        RaiseInternetError(writeError);
        return false;
    default:
        break;
    }
    std::string reply;
    if (!CloseRemoteFile(remote, &reply) && !CancelRequested) {
        RaiseError(ERROR_INTERNET_EXTENDED_ERROR, reply);
        return false;
    }
    return true;
}

bool TWebTransfer::FtpMultiGet(TWebTransferItem& item, bool& notNewer, const FtpKey& key, bool keep)
{
    const std::string url = Slashes(item.URL);
    const std::string folder = RemoteFolder(url);
    const std::string mask = UrlFileName(url);

    // The listing connection also carries the downloads (each moves into the
    // listed folder and back).
    FtpConnection connection(*this, key, false, false);
    if (!connection)
        return false;
    if (!folder.empty() && !connection.ChangeDir(folder)) {
        if (OnURLNotFound)
            OnURLNotFound(this, item.URL);
        return false;
    }
    std::vector<std::string> names;
    {
        WIN32_FIND_DATAA found{};
        HINTERNET find = FtpFindFirstFileA(connection.Handle(), mask.c_str(), &found, INTERNET_FLAG_RELOAD, 0);
        if (find != nullptr) {
            do {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    names.emplace_back(found.cFileName);
            } while (InternetFindNextFileA(find, &found));
            InternetCloseHandle(find);
        }
    }
    connection.KeepFromNowOn();
    connection.Release();

    bool result = true;
    const std::string count = rtl::IntToStr(static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size() && !CancelRequested; ++i) {
        std::string label =
            rtl::IntToStr(static_cast<int>(i) + 1) + " " + DlgFileOfLabel + " " + count + " : " + names[i];
        if (ShowServer)
            label += " " + DlgFromServerLabel + " " + key.host;
        SetFileLabel(label);
        TDateTime workingDate = item.FileDate;
        if (!FtpGet(static_cast<int>(i), folder + names[i], item.TargetDir, names[i], item.CopyNewerOnly, workingDate,
                    notNewer, key, true, false))
            result = false;
        if (OnMultiFTPFileDone)
            OnMultiFTPFileDone(this, names[i]);
    }
    // The listing connection stays open only when the next item wants it.
    if (!keep)
        FtpCloseKeptConnection();
    return result;
}

bool TWebTransfer::FtpMultiPut(int index, TWebTransferItem& item, TDateTime& workingDate, bool& notNewer,
                               const FtpKey& key)
{
    {
        FtpConnection connection(*this, key, false, false);
        if (!connection || !connection.ForceDir(item.TargetDir))
            return false;
        // The uploads below use this connection.
        connection.KeepFromNowOn();
    }

    bool result = true;
    const std::string folder = rtl::ExtractFilePath(item.URL);
    WIN32_FIND_DATAA found{};
    rtl::FindHandle find(FindFirstFileA(item.URL.c_str(), &found));
    if (find) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                continue;
            const std::string name = found.cFileName;
            if (!FtpPut(index, folder + name, item.TargetDir, name, item.CopyNewerOnly, workingDate, notNewer, key,
                        true))
                result = false;
            if (OnMultiFTPFileDone)
                OnMultiFTPFileDone(this, name);
        } while (!CancelRequested && FindNextFileA(find.get(), &found));
    }
    FtpCloseKeptConnection();
    return result;
}

bool TWebTransfer::FtpDelete(int index, const TWebTransferItem& item, const FtpKey& key, bool keep)
{
    SetTransferLabel(UrlFileName(item.URL), DlgToServerLabel, key.host);

    FtpConnection connection(*this, key, true, keep);
    if (!connection)
        return false;
    if (!item.TargetDir.empty() && !connection.ChangeDir(item.TargetDir))
        return false;
    const std::string name = item.TargetFilename.empty() ? UrlFileName(item.URL) : item.TargetFilename;
    if (FtpDeleteFileA(connection.Handle(), name.c_str())) {
        if (OnRemovedFile)
            OnRemovedFile(this, index);
    } else if (OnRemovedFileFailed) {
        OnRemovedFileFailed(this, index);
    }
    return true;
}

bool TWebTransfer::FtpList(TWebTransferItem& item, const FtpKey& key)
{
    const std::string url = Slashes(item.URL);
    const std::string mask = UrlFileName(url);
    SetTransferLabel(mask, DlgFromServerLabel, key.host);

    FtpConnection connection(*this, key, false, false);
    if (!connection)
        return false;
    const std::string folder = RemoteFolder(url);
    if (!folder.empty() && !connection.ChangeDir(folder)) {
        if (OnURLNotFound)
            OnURLNotFound(this, item.URL);
        return false;
    }
    item.FTPFileList = std::make_unique<rtl::TStringList>();
    item.FTPFileDetails = std::make_unique<TFileDetailItems>();
    WIN32_FIND_DATAA found{};
    HINTERNET find = FtpFindFirstFileA(connection.Handle(), mask.c_str(), &found, INTERNET_FLAG_RELOAD, 0);
    if (find != nullptr) {
        do {
            item.FTPFileList->Add(found.cFileName);
            TFileDetailItem* detail = item.FTPFileDetails->Add();
            detail->Attributes = found.dwFileAttributes;
            detail->Name = found.cFileName;
            detail->SizeLow = found.nFileSizeLow;
            detail->SizeHigh = found.nFileSizeHigh;
            detail->LastWriteTime = found.ftLastWriteTime;
            SetFileLabel(std::string("1 ") + found.cFileName);
        } while (InternetFindNextFileA(find, &found));
        InternetCloseHandle(find);
    }
    return true;
}

bool TWebTransfer::FtpTest(const FtpKey& key, bool keep)
{
    if (auto* ui = Ui())
        ui->Animate->OpenResource(258);  // a missing clip is ignored
    FtpConnection connection(*this, key, true, keep);
    return static_cast<bool>(connection);
}

}  // namespace webtransfer
