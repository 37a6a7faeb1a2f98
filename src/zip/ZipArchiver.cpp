#include "zip/ZipArchiver.h"

#include <windows.h>

#include <exception>

#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "zip/ZADialogs.h"
#include "zip/ZAStrFunc.h"
#include "zip/ZAUClasses.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAUSystem.h"
#include "zip/ZAUtils.h"

namespace zip {

namespace {

constexpr uint16_t kOpenReadWriteDenyWrite = 34;
constexpr uint16_t kOpenReadDenyNone = 64;
// The attribute bits that Windows files take from an archive; archives from
// Unix tools carry mode bits in the high half that must not be applied.
constexpr uint32_t kFileAttributeMask =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

rtl::CriticalSection& ArchiverLock()
{
    static rtl::CriticalSection lock;
    return lock;
}

std::wstring Replace(std::wstring s, wchar_t from, wchar_t to)
{
    for (wchar_t& c : s)
        if (c == from)
            c = to;
    return s;
}

std::wstring Widen(const std::string& s) { return StringToWideStringEx(s, 0); }

// The mask test of one name against one mask.
bool NameMatchesMask(std::wstring name, std::wstring mask)
{
    if (mask.empty())
        return false;
    size_t star = mask.find(L"*.*");
    if (star != std::wstring::npos)
        mask.replace(star, 3, L"*");
    bool noExtension = false;
    if (!mask.empty() && mask.back() == L'.') {
        mask.pop_back();
        noExtension = true;
    }
    if (!name.empty() && name.back() == L'.')
        name.pop_back();
    if (!MatchesMask(name, mask, true))
        return false;
    if (noExtension) {
        const std::wstring ext = WideExtractFileExt(WideExtractFileName(Replace(name, L'/', L'\\')));
        return ext.empty() || ext == L".";
    }
    return true;
}

// An entry name that would land outside the base folder: a drive or any
// ":", a leading separator (also UNC), a ".." component, or a device name.
bool IsUnsafeEntryName(const std::wstring& name)
{
    if (name.find(L':') != std::wstring::npos)
        return true;
    if (!name.empty() && (name[0] == L'\\' || name[0] == L'/'))
        return true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = name.size();
        std::wstring part = name.substr(start, end - start);
        // Windows drops trailing dots and blanks of a component, so ". ."
        // forms such as ".. " count as well.
        while (!part.empty() && (part.back() == L' ' || part.back() == L'.') && part != L"..")
            part.pop_back();
        if (part == L"..")
            return true;
        // Device names (CON, NUL, COM1, ...) open a device, not a file.
        if (rtl::IsDeviceFileName(part))
            return true;
        start = end + 1;
    }
    return false;
}

bool IsInsideFolder(const std::wstring& path, const std::wstring& folder)
{
    const std::wstring full = WideUpperCase(WideExpandFileName(path));
    const std::wstring base = WideUpperCase(WideIncludeTrailingBackslash(WideExpandFileName(folder)));
    return full.size() > base.size() && full.compare(0, base.size(), base) == 0;
}

bool IsSameFolder(const std::wstring& path, const std::wstring& folder)
{
    return WideUpperCase(WideIncludeTrailingBackslash(WideExpandFileName(path))) ==
           WideUpperCase(WideIncludeTrailingBackslash(WideExpandFileName(folder)));
}

}  // namespace

void ZipArchiverInitialize() { (void)ArchiverLock(); }
void ZipArchiverFinalize() {}

// --- construction ----------------------------------------------------------------

TZABaseArchiver::TZABaseArchiver(rtl::TComponent* owner) : rtl::TComponent(owner)
{
    SetCompressionLevel(TZACompressionLevel::clFastest);
}

TZABaseArchiver::~TZABaseArchiver()
{
    try {
        CloseArchive();
    } catch (...) {
    }
}

TZipArchiver::TZipArchiver(rtl::TComponent* owner) : TZABaseArchiver(owner)
{
    SignatureSet = 1;
    Zip64Mode = TZip64Mode::zmDisabled;
}

void TZipArchiver::SetPassword(const std::string& value)
{
    if (password_.empty())
        EncryptionMethod = TZACryptoAlgorithm::caPkzipClassic;
    password_ = value;
}

void TZABaseArchiver::SetPassword(const std::string& value) { password_ = value; }

void TZABaseArchiver::SetCompressionLevel(TZACompressionLevel level)
{
    compressionLevel_ = level;
    compressionMode_ = static_cast<uint8_t>(ModeFromLevel(level));
}

void TZABaseArchiver::SetCompressionMode(uint8_t mode)
{
    if (mode >= 10)
        throw EZAException(zeInvalidCompressionMode, this);
    compressionMode_ = mode;
    compressionLevel_ = LevelFromMode(mode);
}

std::wstring TZABaseArchiver::CurrentVersion() const { return L" 5.01"; }

void TZABaseArchiver::SetSpanningMode(TZASpanningMode mode)
{
    if (active_)
        throw rtl::Exception("Cannot set spanning mode on open archive");
    spanningMode_ = mode;
}

int TZABaseArchiver::FileCount() const { return dirManager_ ? dirManager_->Items().Count() : 0; }

// --- opening and closing -----------------------------------------------------------

void TZABaseArchiver::OpenArchive()
{
    uint16_t mode = fmUniCreate;
    if (!inMemory_) {
        if (WideExtractFileName(FileName).empty())
            throw EZAException(zeBlankFileNameOnCreate, this);
        if (WideFileExists(FileName)) {
            rtl::FileHandle probe(WideFileOpen(FileName, kOpenReadWriteDenyWrite));
            mode = probe ? kOpenReadWriteDenyWrite : kOpenReadDenyNone;
        }
    }
    OpenArchive(mode);
}

void TZABaseArchiver::FreeArchiveStream()
{
    if (!callerStream_)
        ownedStream_.reset();
    archiveStream_ = nullptr;
}

void TZABaseArchiver::OpenArchive(uint16_t mode)
{
    if (!inMemory_ && WideExtractFileName(FileName).empty())
        throw EZAException(zeBlankFileNameOnOpen, this);
    if (mode < fmUniCreate && !WideFileExists(FileName) && spanningMode_ != TZASpanningMode::smSpanning &&
        !IsRemovableDrive(FileName))
        throw EZAException(zeArchiveNotFound, {FileName}, this);
    if (mode < fmUniCreate && inMemory_)
        throw EZAException(zeInMemoryCreateOnly, {FileName}, this);
    CloseArchive();
    callerStream_ = false;
    openMode_ = mode;

    if (mode < fmUniCreate) {
        spanningMode_ = TZASpanningMode::smNone;
        volumeInfo_.Reset();
        try {
            // Opens the file (or the last volume of its set) and detects
            // spanned and split sets.
            OpenExistingArchive();
            if (!RecoverDamaged && dirManager_->FindEndRecord() < 0)
                throw EZAException(zeNotAnArchive, this);
            dirManager_->ReadDirectory();
        } catch (...) {
            dirManager_.reset();
            FreeArchiveStream();
            throw;
        }
    } else {
        if (!inMemory_ && spanningMode_ != TZASpanningMode::smNone) {
            // A new volume set starts with its first volume.
            volumeInfo_.Reset();
            TZAVolumeNumberInfo first;
            first.SetFirst();
            SwitchVolume(first);
        } else if (!inMemory_) {
            try {
                ownedStream_ = std::make_unique<TUniFileStream>(FileName, fmUniCreate);
            } catch (const rtl::EStreamError&) {
                throw EZAException(zeCannotCreateFile, {FileName}, this);
            }
        } else {
            ownedStream_ = std::make_unique<rtl::TMemoryStream>();
        }
        if (ownedStream_)
            archiveStream_ = ownedStream_.get();
        const bool load = inMemory_ && !FileName.empty() && WideFileExists(FileName);
        std::wstring savedName = FileName;
        if (inMemory_ && !load)
            FileName.clear();  // nothing to load into memory
        dirManager_ = std::make_unique<TZADirManager>(archiveStream_, inMemory_, this);
        FileName = savedName;
        if (load && archiveStream_->Size() > 0)
            dirManager_->ReadDirectory();
    }
    active_ = true;
    if (AfterOpen)
        AfterOpen(this);
}

void TZABaseArchiver::CloseArchive()
{
    if (active_) {
        try {
            // Pending changes are committed; a new archive that got no
            // entries still becomes a valid (empty) zip file.
            if (UpdateLevel > 0 && dirManager_ && archiveStream_)
                Commit();
        } catch (...) {
        }
        try {
            if (archiveStream_ && dirManager_ && archiveStream_->Size() == 0)
                dirManager_->WriteDirectory(*archiveStream_, false);
        } catch (...) {
        }
        active_ = false;
    }
    FreeArchiveStream();
    dirManager_.reset();
}

void TZABaseArchiver::SetInMemory(bool value)
{
    if (value == inMemory_)
        return;
    if (!active_) {
        inMemory_ = value;
        return;
    }
    if (!value) {
        if (FileName.empty())
            throw EZAException(zeBlankFileNameOnSave, this);
        {
            TUniFileStream file(FileName, fmUniCreate);
            archiveStream_->SetPosition(0);
            file.CopyFrom(*archiveStream_, 0);
        }
        CloseArchive();
        inMemory_ = false;
        OpenArchive();
    } else {
        CloseArchive();
        inMemory_ = true;
        OpenArchive(fmUniCreate);
    }
}

// --- selection -------------------------------------------------------------------

bool TZABaseArchiver::ItemMatches(const TZADirItem& item, const TInternalSearchRec& search) const
{
    std::wstring stored = item.Name;
    if (!stored.empty() && (stored.back() == L'\\' || stored.back() == L'/'))
        stored.pop_back();
    if (!options_.Recurse) {
        const std::wstring itemFolder = WideExtractFilePath(Replace(stored, L'/', L'\\'));
        const std::wstring maskFolder = WideExtractFilePath(Replace(search.Mask, L'/', L'\\'));
        if (WideUpperCase(itemFolder) != WideUpperCase(maskFolder))
            return false;
    }
    const std::wstring namePart = WideExtractFileName(Replace(stored, L'/', L'\\'));
    if (!NameMatchesMask(stored, search.Mask) && !NameMatchesMask(namePart, search.Mask))
        return false;
    if (!search.ExclusionMask.empty() && NameMatchesMask(stored, search.ExclusionMask))
        return false;
    constexpr uint32_t special = 0x2 | 0x4 | 0x8 | 0x10;
    return (item.CentralDir.ExternalAttributes & special & ~search.SearchAttr) == 0;
}

void TZABaseArchiver::FillRecord(const TZADirItem& item, TZAArchiveItem& record) const
{
    std::wstring name = Replace(item.Name, L'/', L'\\');
    if (!name.empty() && name.back() == L'\\')
        name.pop_back();
    record.FileName = WideExtractFileName(name);
    record.StoredPath = WideExtractFilePath(name);
    record.CompressedSize = static_cast<int64_t>(item.CompressedSize());
    record.UncompressedSize = static_cast<int64_t>(item.UncompressedSize());
    if (record.UncompressedSize > 0) {
        record.CompressionRate =
            (1.0 - static_cast<double>(record.CompressedSize) / static_cast<double>(record.UncompressedSize)) * 100.0;
        if (record.CompressionRate < 0)
            record.CompressionRate = 0;
    } else {
        record.CompressionRate = 100;
    }
    record.Encrypted = item.CentralDir.Flags & kFlagEncrypted;
    record.LastModFileTime = item.CentralDir.Time;
    record.LastModFileDate = item.CentralDir.Date;
    record.CRC = item.CentralDir.Crc32;
    record.ExternalFileAttributes = item.CentralDir.ExternalAttributes;
    record.Comment = item.Comment;
}

bool TZABaseArchiver::FindFirst(const std::wstring& fileMask, TZAArchiveItem& record, const std::wstring& exclusionMask,
                                uint32_t searchAttr)
{
    std::wstring mask = fileMask;
    if (options_.StorePath != TZAStorePathMode::spFullPathWithDrive)
        mask.erase(0, WideExtractFileDrive(mask).size());
    mask = Replace(mask, L'\\', L'/');
    if (mask.size() > 260)
        mask.resize(260);
    record.Handle = TInternalSearchRec();
    record.Handle.Mask = mask;
    record.Handle.Wildcards = mask.find_first_of(L"*?") != std::wstring::npos;
    record.Handle.SearchAttr = searchAttr;
    record.Handle.ExclusionMask = exclusionMask;
    record.Handle.CurrentItem = 0;
    return FindNext(record);
}

bool TZABaseArchiver::FindNext(TZAArchiveItem& record)
{
    if (!dirManager_)
        return false;
    const TZADirArray& items = dirManager_->Items();
    for (int i = record.Handle.CurrentItem; i < items.Count(); ++i) {
        const TZADirItem& item = *items.ItemPointer(i);
        if (ItemMatches(item, record.Handle)) {
            FillRecord(item, record);
            record.Handle.CurrentItem = i + 1;  // the next search starts behind it
            return true;
        }
    }
    record.Handle.CurrentItem = items.Count();
    return false;
}

void TZABaseArchiver::SelectItems(const std::wstring& fileMask, uint32_t searchAttr, const std::wstring& exclusionMask)
{
    if (!active_)
        throw EZAException(zeArchiveNotOpen, this);
    if (UpdateLevel > 0)
        throw EZAException(zeUpdateNotEnded, this);
    TZADirArray& items = dirManager_->Items();
    items.ClearProcessed();
    TZAArchiveItem record;
    for (bool found = FindFirst(fileMask, record, exclusionMask, searchAttr); found; found = FindNext(record))
        items.ItemPointer(record.Handle.CurrentItem - 1)->Processed = true;
}

void TZABaseArchiver::ExtractFiles(const std::wstring& fileMask, uint32_t searchAttr, const std::wstring& exclusionMask)
{
    SelectItems(fileMask, searchAttr, exclusionMask);
    ProcessItems(poExtract);
}

void TZABaseArchiver::TestFiles(const std::wstring& fileMask, uint32_t searchAttr, const std::wstring& exclusionMask)
{
    SelectItems(fileMask, searchAttr, exclusionMask);
    ProcessItems(poTest);
}

// --- the processing driver -----------------------------------------------------------

void TZABaseArchiver::ProcessItems(TZAProcessOperation operation)
{
    std::exception_ptr failure;
    {
        rtl::CriticalSectionLock guard(ArchiverLock().native());
        TZADirArray& items = dirManager_->Items();
        ProcessedCount = 0;
        SelectedCount = 0;
        lastFolder_.clear();
        removableDrive_.clear();
        for (int i = 0; i < items.Count(); ++i)
            SelectedCount += items.ItemPointer(i)->Processed ? 1 : 0;
        Cancel = false;
        ProgressEnabled = true;
        TZAAction action = fxaIgnore;

        DoOnOverallProgress(0.0, operation, ppStart, Cancel);
        if (!Cancel) {
            for (int i = 0; i < items.Count() && !Cancel; ++i) {
                if (!items.ItemPointer(i)->Processed)
                    continue;
                items.ItemPointer(i)->Operation = operation;
                do {
                    action = fxaIgnore;
                    const std::wstring name = Replace(items.ItemPointer(i)->Name, L'/', L'\\');
                    try {
                        bool confirm = true;
                        DoOnConfirmProcessFile(name, operation, confirm);
                        if (!confirm)
                            break;
                        if (startDir_.empty())
                            startDir_ = WideGetCurrentDir();
                        const std::wstring target = WideIncludeTrailingBackslash(BaseDir.empty() ? startDir_ : BaseDir);
                        DoOnFileProgress(name, 0.0, operation, ppStart, Cancel);
                        if (Cancel)
                            break;
                        if (operation == poExtract)
                            ExtractItem(i, name, target);
                        else
                            TestItem(i);
                        const bool before = Cancel;
                        DoOnFileProgress(name, 100.0, operation, ppEnd, Cancel);
                        Cancel = Cancel || before;
                        if (Cancel)
                            break;
                        ++ProcessedCount;
                    } catch (const EZAException& e) {
                        DoOnProcessFileFailure(name, operation, e.NativeError(), e.MessageIndex(), Widen(e.Message()),
                                               action);
                        if (action == fxaAbort)
                            failure = std::current_exception();
                    }
                } while (action == fxaRetry);
                if (action == fxaAbort)
                    break;
            }
            const bool before = Cancel;
            DoOnOverallProgress(100.0, operation, ppEnd, Cancel);
            Cancel = Cancel || before;
        }
        if ((Cancel || action == fxaAbort) && UpdateLevel > 0)
            UpdateLevel = 0;
    }
    // An aborted run must not look like a successful one.
    if (failure)
        std::rethrow_exception(failure);
}

bool TZABaseArchiver::IsRemovableTarget(const std::wstring& path)
{
    const std::wstring drive = WideUpperCase(WideExtractFileDrive(WideExpandFileName(path)));
    if (drive != removableDrive_) {
        removableDrive_ = drive;
        removable_ = IsRemovableDrive(path);
    }
    return removable_;
}

void TZABaseArchiver::TestItem(int index)
{
    if (dirManager_->Items().ItemPointer(index)->IsDirectory())
        return;
    TNullStream sink;
    DecodeItem(index, sink);
}

void TZABaseArchiver::ExtractItem(int index, const std::wstring& itemName, const std::wstring& targetFolder)
{
    const TZADirItem item = dirManager_->Items().GetItem(index);
    uint32_t attributes = item.CentralDir.ExternalAttributes;
    std::wstring name = itemName;
    DoOnExtractFile(name, attributes, item.Comment);
    // A stored name must stay below the target folder; only a handler's
    // explicit rename may place the file elsewhere.
    const bool renamed = name != itemName;
    const bool unsafe = IsUnsafeEntryName(name);
    // A folder entry of the target folder itself ("./", as bsdtar writes
    // one) has nothing to make.
    if (!renamed && !unsafe && item.IsDirectory() && IsSameFolder(targetFolder + name, targetFolder))
        return;
    if (!renamed && (unsafe || (!name.empty() && !IsInsideFolder(targetFolder + name, targetFolder))))
        throw EZAException(zeUnsafeEntryName, {itemName}, this);
    const bool fullPath = name.find(L':') != std::wstring::npos || name.find(L"\\\\") != std::wstring::npos;
    const std::wstring folder = fullPath ? std::wstring() : targetFolder;
    bool inMadeFolder = false;

    if (!options_.CreateDirs) {
        name = WideExtractFileName(name);
    } else {
        // A folder entry makes its own folder, also when its name lacks the
        // trailing separator.
        const bool folderEntry = item.IsDirectory() && !name.empty();
        const std::wstring dir = folder + WideExtractFilePath(folderEntry ? WideIncludeTrailingBackslash(name) : name);
        // Entries of one folder usually follow each other: the folder made
        // or found last needs no second look.
        if (!dir.empty() && dir != lastFolder_) {
            lastFolderMade_ = !WideDirectoryExists(dir);
            if (lastFolderMade_ && !WideForceDirectories(dir))
                throw EZAException(zeCannotCreateDirectory, {dir}, this);
            lastFolder_ = dir;
        }
        inMadeFolder = lastFolderMade_ && dir == lastFolder_;
    }
    if (item.IsDirectory())
        return;

    std::wstring path = folder + name;
    // A file in a folder this run made is there only when an entry of the
    // run wrote it: the overwrite rules need no look at the path before.
    std::unique_ptr<TUniFileStream> out = inMadeFolder ? CreateOutputFile(path, true) : nullptr;
    if (!out) {
        if (!MayReplaceFile(itemName, path, item))
            return;
        out = CreateOutputFile(path, false);
    }
    WriteExtractedFile(index, item, path, attributes, *out);
}

std::unique_ptr<TUniFileStream> TZABaseArchiver::CreateOutputFile(const std::wstring& path, bool onlyNew)
{
    try {
        if (onlyNew)
            return TUniFileStream::CreateNew(path);
        return std::make_unique<TUniFileStream>(path, fmUniCreate);
    } catch (const rtl::Exception&) {
        throw EZAException(zeCannotCreateFile, {path}, this);
    }
}

bool TZABaseArchiver::MayReplaceFile(const std::wstring& itemName, std::wstring& path, const TZADirItem& item)
{
    const int32_t existing = WideFileGetAttr(path);
    if (existing == -1 || (existing & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    if (!options_.ReplaceReadOnly && (existing & FILE_ATTRIBUTE_READONLY))
        return false;
    const int32_t itemTime =
        static_cast<int32_t>((static_cast<uint32_t>(item.CentralDir.Date) << 16) | item.CentralDir.Time);
    switch (options_.OverwriteMode) {
    case TZAOverwriteMode::omPrompt: {
        bool confirm = true;
        DoOnConfirmOverwrite(itemName, path, confirm);
        if (!confirm)
            return false;
        break;
    }
    case TZAOverwriteMode::omAlways:
        break;
    case TZAOverwriteMode::omNever:
        return false;
    case TZAOverwriteMode::omIfNewer:
        if (WideFileAge(path) >= itemTime)
            return false;
        break;
    case TZAOverwriteMode::omIfOlder:
        if (WideFileAge(path) <= itemTime)
            return false;
        break;
    }
    WideFileSetAttr(path, 0);
    WideDeleteFile(path);
    return true;
}

void TZABaseArchiver::WriteExtractedFile(int index, const TZADirItem& item, const std::wstring& path,
                                         uint32_t attributes, TUniFileStream& out)
{
    std::exception_ptr failure;
    try {
        DecodeItem(index, out);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool kept = !(SkipFile || Cancel || failure);
    // The time, and the attributes of a file that stays, in one call on the
    // open handle: no second look-up of the path.
    FILE_BASIC_INFO info{};
    FILETIME utc;
    if (DosDateTimeToFileTimeUtc(
            static_cast<int32_t>((static_cast<uint32_t>(item.CentralDir.Date) << 16) | item.CentralDir.Time), utc)) {
        info.LastWriteTime.LowPart = utc.dwLowDateTime;
        info.LastWriteTime.HighPart = static_cast<LONG>(utc.dwHighDateTime);
    }
    if (kept && options_.SetAttributes)
        info.FileAttributes =
            (attributes & kFileAttributeMask) != 0 ? attributes & kFileAttributeMask : FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(out.Handle(), FileBasicInfo, &info, sizeof info);
    if (options_.FlushBuffers && IsRemovableTarget(path))
        ::FlushFileBuffers(out.Handle());
    out.Close();
    if (!kept)
        WideDeleteFile(path);
    if (failure)
        std::rethrow_exception(failure);
}

// --- event dispatchers ---------------------------------------------------------------

void TZABaseArchiver::DoOnOverallProgress(double progress, TZAProcessOperation operation, TZAProgressPhase phase,
                                          bool& cancel)
{
    cancel = false;
    if (OnOverallProgress)
        OnOverallProgress(this, progress, operation, phase, cancel);
}

void TZABaseArchiver::DoOnFileProgress(const std::wstring& fileName, double progress, TZAProcessOperation operation,
                                       TZAProgressPhase phase, bool& cancel)
{
    cancel = false;
    if (OnFileProgress)
        OnFileProgress(this, Replace(fileName, L'/', L'\\'), progress, operation, phase, cancel);
}

void TZABaseArchiver::DoOnCopyTempFileProgress(double progress, TZAProgressPhase phase, bool& cancel)
{
    cancel = false;
    if (OnCopyTempFileProgress)
        OnCopyTempFileProgress(this, progress, phase, cancel);
}

void TZABaseArchiver::DoOnConfirmOverwrite(const std::wstring& sourceFileName, std::wstring& destFileName,
                                           bool& confirm)
{
    if (OnConfirmOverwrite) {
        OnConfirmOverwrite(this, sourceFileName, destFileName, confirm);
        return;
    }
    const std::string text = ZAFormat(SConfirmOverwrite, {destFileName, sourceFileName});
    switch (ZAMessageDlg(Widen(text), TZAMsgDlgType::mtConfirmation, mbYes | mbNo | mbNoToAll | mbYesToAll)) {
    case mrYes:
        confirm = true;
        break;
    case mrNoToAll:
        confirm = false;
        options_.OverwriteMode = TZAOverwriteMode::omNever;
        break;
    case mrYesToAll:
        confirm = true;
        options_.OverwriteMode = TZAOverwriteMode::omAlways;
        break;
    default:
        confirm = false;
    }
}

void TZABaseArchiver::DoOnConfirmProcessFile(const std::wstring& fileName, TZAProcessOperation operation, bool& confirm)
{
    confirm = true;
    if (OnConfirmProcessFile)
        OnConfirmProcessFile(this, fileName, operation, confirm);
}

void TZABaseArchiver::DoOnPassword(const std::wstring& fileName, std::string& newPassword, bool& skipFile)
{
    if (OnPassword) {
        newPassword = password_;
        OnPassword(this, fileName, newPassword, skipFile);
        return;
    }
    std::string text;
    if (ZAPasswordDlg(Widen(ZAFormat(SPasswordTitle, {fileName})), Widen(SPasswordPrompt), text)) {
        SetPassword(text);
        newPassword = text;
        skipFile = false;
    } else {
        skipFile = true;
    }
}

void TZABaseArchiver::DoOnProcessFileFailure(const std::wstring& fileName, TZAProcessOperation operation,
                                             int nativeError, int errorCode, const std::wstring& errorMessage,
                                             TZAAction& action)
{
    action = fxaIgnore;
    if (OnProcessFileFailure) {
        OnProcessFileFailure(this, fileName, operation, nativeError, errorCode, errorMessage, action);
        return;
    }
    if (nativeError == 45) {
        action = fxaAbort;
        return;
    }
    TZAModalResult result;
    if (nativeError == 61)
        result = ZAMessageDlg(errorMessage, TZAMsgDlgType::mtWarning, mbAbort | mbIgnore);
    else
        result = ZAMessageDlg(Widen(ZAFormat(SProcessFileFailure, {errorMessage})), TZAMsgDlgType::mtWarning,
                              mbAbort | mbRetry | mbIgnore);
    action = result == mrRetry ? fxaRetry : result == mrIgnore ? fxaIgnore : fxaAbort;
}

// Volume requests: each computes the volume's file name first; the
// defaults ask for disks only while spanning.
void TZABaseArchiver::DoOnRequestBlankVolume(int volumeNumber, std::wstring& volumeFileName, bool& cancel)
{
    cancel = false;
    volumeFileName = GetVolumeFileName(FileName, volumeNumber, false);
    if (OnRequestBlankVolume)
        OnRequestBlankVolume(this, volumeNumber + 1, volumeFileName, cancel);
    else if (spanningMode_ == TZASpanningMode::smSpanning)
        cancel = ZAMessageDlg(Widen(ZAFormat(SRequestBlankDisk, {int64_t(volumeNumber + 1)})),
                              TZAMsgDlgType::mtConfirmation, mbOK | mbCancel) != mrOk;
}

void TZABaseArchiver::DoOnRequestFirstVolume(std::wstring& volumeFileName, bool& cancel)
{
    cancel = false;
    volumeFileName = GetVolumeFileName(FileName, 0, !OnRequestFirstVolume);
    if (OnRequestFirstVolume) {
        OnRequestFirstVolume(this, volumeFileName, cancel);
    } else if (spanningMode_ == TZASpanningMode::smSpanning) {
        cancel = ZAMessageDlg(Widen(SRequestFirstDisk), TZAMsgDlgType::mtConfirmation, mbOK | mbCancel) != mrOk;
        volumeFileName = GetVolumeFileName(FileName, 0, true);
    } else
        cancel = !WideFileExists(volumeFileName) && openMode_ != fmUniCreate;
}

void TZABaseArchiver::DoOnRequestLastVolume(std::wstring& volumeFileName, bool& cancel)
{
    cancel = false;
    volumeFileName = GetVolumeFileName(FileName, -1, false);
    if (OnRequestLastVolume) {
        OnRequestLastVolume(this, volumeFileName, cancel);
    } else if (spanningMode_ == TZASpanningMode::smSpanning) {
        cancel = ZAMessageDlg(Widen(SRequestLastDisk), TZAMsgDlgType::mtConfirmation, mbOK | mbCancel) != mrOk;
        while (!cancel && !WideFileExists(volumeFileName))
            cancel = ZAMessageDlg(Widen(ZAFormat(SFileNotFoundOnDisk, {volumeFileName})), TZAMsgDlgType::mtConfirmation,
                                  mbOK | mbCancel) != mrOk;
    } else {
        cancel = !WideFileExists(volumeFileName);
    }
}

void TZABaseArchiver::DoOnRequestMiddleVolume(int volumeNumber, std::wstring& volumeFileName, bool& cancel)
{
    cancel = false;
    volumeFileName = GetVolumeFileName(FileName, volumeNumber, true);
    if (OnRequestMiddleVolume) {
        OnRequestMiddleVolume(this, volumeNumber + 1, volumeFileName, cancel);
        return;
    }
    if (spanningMode_ == TZASpanningMode::smSpanning)
        cancel = ZAMessageDlg(Widen(ZAFormat(SRequestMiddleDisk, {int64_t(volumeNumber + 1)})),
                              TZAMsgDlgType::mtConfirmation, mbOK | mbCancel) != mrOk;
    else
        cancel = !WideFileExists(volumeFileName);
    volumeFileName = GetVolumeFileName(FileName, volumeNumber, true);
}

void TZABaseArchiver::DoOnDiskFull(int volumeNumber, const std::wstring& volumeFileName, bool& cancel)
{
    cancel = true;
    if (OnDiskFull) {
        cancel = false;
        OnDiskFull(this, volumeNumber + 1, volumeFileName, cancel);
    } else if (spanningMode_ == TZASpanningMode::smSpanning) {
        ULARGE_INTEGER freeBytes{};
        const std::wstring drive =
            WideIncludeTrailingBackslash(WideExtractFileDrive(WideExpandFileName(volumeFileName)));
        ::GetDiskFreeSpaceExW(drive.c_str(), &freeBytes, nullptr, nullptr);
        cancel = ZAMessageDlg(Widen(ZAFormat(SDiskFull, {spanningOptions_.VolumeSizeOf(volumeNumber),
                                                         static_cast<int64_t>(freeBytes.QuadPart)})),
                              TZAMsgDlgType::mtConfirmation, mbOK | mbCancel) != mrOk;
    }
}

void TZABaseArchiver::DoOnStoreFile(std::wstring& fileName, uint32_t& fileAttr, std::string& comment,
                                    const std::wstring& originalFileName)
{
    if (!OnStoreFile)
        return;
    std::wstring name = Replace(fileName, L'/', L'\\');
    OnStoreFile(this, name, fileAttr, comment, originalFileName);
    fileName = Replace(name, L'\\', L'/');
}

void TZABaseArchiver::DoOnExtractFile(std::wstring& fileName, uint32_t& fileAttr, const std::string& comment)
{
    fileName = Replace(fileName, L'/', L'\\');
    if (OnExtractFile)
        OnExtractFile(this, fileName, fileAttr, comment);
}

}  // namespace zip
