#include "zip/ZAWriter.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <exception>
#include <memory>

#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "zip/ZACryptUtil.h"
#include "zip/ZACryptoTransform.h"
#include "zip/ZAUClasses.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAUSystem.h"
#include "zip/ZAUtils.h"
#include "zip/ZipArchiver.h"

namespace zip {

namespace {

constexpr uint32_t kNucxTag = 0x5843554E;  // "NUCX"
constexpr uint32_t kClassicHeaderSize = 12;
constexpr uint32_t kEscape32 = 0xFFFFFFFF;

// Ends the deflater on every path.
class Deflater {
public:
    explicit Deflater(int level) { ok_ = deflateInit(&stream_, level) == Z_OK; }
    ~Deflater()
    {
        if (ok_)
            deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool Ok() const { return ok_; }
    z_stream& Stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

// Names tried for a file of the commit's own before it gives up, and the
// names beside an archive that a commit looks at for leftovers at most,
// whatever was planted in that folder.
constexpr int kNameAttempts = 16;
constexpr int kMaxLeftoversLooked = 64;
// ".<8 hex digits>.tmp" behind the archive's name: the new archive file.
constexpr size_t kNewArchiveSuffixLength = 13;

uint32_t RandomNumber()
{
    uint8_t bytes[4];
    SecureRandomBuffer(bytes, sizeof bytes);
    return GetU32(bytes);
}

// A scratch file of the commit (each entry of a volume set is made in one
// before it is copied across the volumes) in the folder given, else in the
// system's temporary folder: made anew under a name of its own, never opened
// where something stood at that name, and removed by the system when it is
// closed, also when the process is ended part way.
class TempFile {
public:
    explicit TempFile(const std::wstring& folder)
    {
        std::wstring base = folder;
        if (base.empty()) {
            wchar_t dir[MAX_PATH + 1] = {};
            ::GetTempPathW(MAX_PATH, dir);
            base = dir;
        }
        for (int attempt = 0; attempt < kNameAttempts && !stream_; ++attempt) {
            wchar_t name[MAX_PATH + 1] = {};
            // A number of our own: the name is made, not the file.
            const UINT unique = RandomNumber() % 0xFFFF + 1;
            if (::GetTempFileNameW(base.c_str(), L"FC", unique, name) == 0)
                break;
            try {
                stream_ = TUniFileStream::CreateNew(name, GENERIC_READ | GENERIC_WRITE, 0,
                                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
            } catch (const rtl::EStreamError&) {
                break;
            }
        }
        if (!stream_)
            throw EZAException(zeCannotCreateFile, {base});
    }
    rtl::TStream& Stream() { return *stream_; }

private:
    std::unique_ptr<TUniFileStream> stream_;
};

// Copies count bytes of source from sourcePos to the current position of
// target.
void CopyRange(rtl::TStream& source, int64_t sourcePos, rtl::TStream& target, int64_t count)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), 1 << 20)));
    source.SetPosition(sourcePos);
    while (count > 0) {
        const auto piece = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(buffer.size())));
        source.ReadBuffer(buffer.data(), piece);
        target.WriteBuffer(buffer.data(), piece);
        count -= piece;
    }
}

// Whether name is the name of a new archive file beside the archive called
// base: base, ".", 8 hexadecimal digits, ".tmp".
bool IsNewArchiveName(const std::wstring& name, const std::wstring& base)
{
    if (name.size() != base.size() + kNewArchiveSuffixLength ||
        WideUpperCase(name.substr(0, base.size())) != WideUpperCase(base))
        return false;
    const std::wstring suffix = name.substr(base.size());
    for (size_t i = 1; i <= 8; ++i)
        if (!std::iswxdigit(suffix[i]))
            return false;
    return suffix[0] == L'.' && WideUpperCase(suffix.substr(9)) == L".TMP";
}

// Renames the file that the handle (opened with DELETE access) refers to
// over path.
bool RenameThroughHandle(HANDLE file, const std::wstring& path)
{
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, path.c_str(), rename->FileNameLength);
    return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
}

uint32_t ShareFlags(TZAFileShareMode mode)
{
    switch (mode) {
    case TZAFileShareMode::smShareCompat:
        return rtl::fmShareCompat;
    case TZAFileShareMode::smShareExclusive:
        return rtl::fmShareExclusive;
    case TZAFileShareMode::smShareDenyWrite:
        return rtl::fmShareDenyWrite;
    case TZAFileShareMode::smShareDenyRead:
        return rtl::fmShareDenyRead;
    case TZAFileShareMode::smShareDenyNone:
        return rtl::fmShareDenyNone;
    }
    return rtl::fmShareDenyNone;
}

void AppendField(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& data)
{
    uint8_t head[4];
    PutU16(head, id);
    PutU16(head + 2, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), head, head + 4);
    out.insert(out.end(), data.begin(), data.end());
}

void RemoveFields(TZADirItem& item, std::initializer_list<uint16_t> ids)
{
    auto& fields = item.ExtraFields;
    fields.erase(
        std::remove_if(fields.begin(), fields.end(),
                       [&](const TZAExtraField& f) { return std::find(ids.begin(), ids.end(), f.Id) != ids.end(); }),
        fields.end());
}

int32_t NowAsDosDateTime()
{
    FILETIME utc;
    ::GetSystemTimeAsFileTime(&utc);
    return FileTimeToDosDateTime32(utc);
}

}  // namespace

// --- TUnicodeExtendedInfo ------------------------------------------------------------

bool TUnicodeExtendedInfo::LoadFromBuffer(const uint8_t* data, size_t size)
{
    rtl::TMemoryStream stream;
    if (size > 0)
        stream.WriteBuffer(data, static_cast<int32_t>(size));
    return LoadFromStream(stream);
}

bool TUnicodeExtendedInfo::LoadFromStream(rtl::TStream& stream)
{
    stream.SetPosition(0);
    uint8_t head[8];
    if (stream.Read(head, 4) != 4)
        return false;
    const auto tag = static_cast<int32_t>(GetU32(head));
    if (tag < 0 || static_cast<uint32_t>(tag) != kNucxTag)
        return false;
    if (stream.Read(head + 4, 4) != 4)
        return false;
    const uint32_t units = GetU32(head + 4);
    if (units > static_cast<uint64_t>(stream.Size() - 8) / 2)
        return false;
    std::vector<uint8_t> raw(static_cast<size_t>(units) * 2);
    if (!raw.empty())
        stream.ReadBuffer(raw.data(), static_cast<int32_t>(raw.size()));
    name_.assign(units, L'\0');
    for (uint32_t i = 0; i < units; ++i)
        name_[i] = static_cast<wchar_t>(GetU16(raw.data() + 2 * i));
    return true;
}

std::vector<uint8_t> TUnicodeExtendedInfo::Build(const std::wstring& name)
{
    std::vector<uint8_t> data(8 + 2 * name.size());
    PutU32(data.data(), kNucxTag);
    PutU32(data.data() + 4, static_cast<uint32_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        PutU16(data.data() + 8 + 2 * i, static_cast<uint16_t>(name[i]));
    return data;
}

// --- selecting changes ---------------------------------------------------------------

void TZABaseArchiver::BeginUpdate()
{
    if (!active_)
        throw EZAException(zeArchiveNotOpen, this);
    if (UpdateLevel <= 0) {
        TZADirArray& items = dirManager_->NewItems();
        items.Assign(dirManager_->Items());
        for (int i = 0; i < items.Count(); ++i) {
            items.ItemPointer(i)->Processed = false;
            items.ItemPointer(i)->Operation = 0;
        }
        UpdateLevel = 1;
    }
}

TZADirItem TZABaseArchiver::MakeItemFromFile(const std::wstring& fileName, bool& made)
{
    made = false;
    TZADirItem item;
    if (startDir_.empty())
        startDir_ = WideGetCurrentDir();
    std::wstring stored = StoredName(fileName, BaseDir, options_.StorePath, startDir_);
    if (stored.empty())
        return item;
    int32_t dosTime = WideFileAge(fileName);
    if (dosTime == -1)
        dosTime = NowAsDosDateTime();
    int32_t attr = WideFileGetAttr(fileName);
    const bool folder = attr != -1 && (attr & FILE_ATTRIBUTE_DIRECTORY);
    if (attr == -1)
        attr = FILE_ATTRIBUTE_ARCHIVE;
    if (folder && stored.back() != L'/')
        stored += L'/';
    auto attributes = static_cast<uint32_t>(attr);
    std::string comment;
    DoOnStoreFile(stored, attributes, comment, fileName);

    const bool alternative = SignatureSet == 0;
    TZACentralHeader& h = item.CentralDir;
    h.Signature = kCentralSig[alternative ? 0 : 1];
    h.VersionMadeBy = options_.OEMFileNames ? 20 : 0x0B14;
    h.VersionNeeded = alternative ? kVersionAlternative : h.VersionMadeBy;
    h.Flags = password_.empty() ? 0 : kFlagEncrypted;
    h.Method = MethodWord();
    h.Time = static_cast<uint16_t>(dosTime & 0xFFFF);
    h.Date = static_cast<uint16_t>(static_cast<uint32_t>(dosTime) >> 16);
    h.Crc32 = 0xFFFFFFFF;
    h.ExternalAttributes = attributes;
    if (folder) {
        h.Method = kMethodStored;
        h.Crc32 = 0;
        h.Flags = kFlagDeflateOption;
    }
    item.RealMethod = h.Method;
    item.Name = stored;
    item.Comment = comment;
    item.UpdateFlag = true;
    item.Password = password_;
    item.SourceFileName = fileName;
    item.CompressionLevel = folder ? 0 : compressionMode_;
    made = true;
    return item;
}

bool TZABaseArchiver::FilePassesOverwriteRule(const std::wstring& fileName, const TZADirItem& item)
{
    const int32_t attr = WideFileGetAttr(fileName);
    if (!options_.ReplaceReadOnly && attr != -1 && (attr & FILE_ATTRIBUTE_READONLY))
        return false;
    const auto itemTime =
        static_cast<int32_t>((static_cast<uint32_t>(item.CentralDir.Date) << 16) | item.CentralDir.Time);
    switch (options_.OverwriteMode) {
    case TZAOverwriteMode::omPrompt: {
        bool confirm = true;
        std::wstring dest = item.Name;
        DoOnConfirmOverwrite(fileName, dest, confirm);
        return confirm;
    }
    case TZAOverwriteMode::omAlways:
        return true;
    case TZAOverwriteMode::omNever:
        return false;
    case TZAOverwriteMode::omIfNewer:
        return WideFileAge(fileName) > itemTime;
    case TZAOverwriteMode::omIfOlder:
        return WideFileAge(fileName) < itemTime;
    }
    return true;
}

void TZABaseArchiver::AddFile(const std::wstring& fileName)
{
    BeginUpdate();
    bool made = false;
    TZADirItem item = MakeItemFromFile(fileName, made);
    if (!made)
        return;
    TZADirArray& items = dirManager_->NewItems();
    const int existing = items.IndexOfName(item.Name);
    if (existing >= 0) {
        if (FilePassesOverwriteRule(fileName, *items.ItemPointer(existing)))
            UpdateItemFromFile(existing, fileName);
        return;
    }
    item.Processed = true;
    item.Operation = poUpdate;
    const int index = items.Count();
    items.SetCount(index + 1);
    items.SetItem(index, item);
}

void TZABaseArchiver::UpdateItemFromFile(int index, const std::wstring& fileName)
{
    TZADirArray& items = dirManager_->NewItems();
    if (index < 0 || index >= items.Count())
        throw EZAException(zeUpdateIndexOutOfBounds, this);
    if (UpdateLevel <= 0)
        throw EZAException(zeUpdateNotStarted, this);
    bool made = false;
    TZADirItem item = MakeItemFromFile(fileName, made);
    if (!made)
        return;
    item.Name = items.ItemPointer(index)->Name;  // the entry keeps its stored name
    item.Processed = true;
    item.Operation = poUpdate;
    items.SetItem(index, item);
}

void TZABaseArchiver::DeleteItem(int index)
{
    TZADirArray& items = dirManager_->NewItems();
    if (index < 0 || index >= items.Count())
        throw EZAException(zeDeleteIndexOutOfBounds, this);
    if (UpdateLevel <= 0)
        throw EZAException(zeDeleteUpdateNotStarted, this);
    items.Delete(index);
}

int TZABaseArchiver::DeleteFiles(const std::wstring& fileMask)
{
    BeginUpdate();
    TZAArchiveItem record;
    FindFirst(fileMask, record);  // fills the search state of the mask
    TZADirArray& items = dirManager_->NewItems();
    int deleted = 0;
    for (int i = items.Count() - 1; i >= 0; --i) {
        if (ItemMatches(*items.ItemPointer(i), record.Handle)) {
            DeleteItem(i);
            ++deleted;
        }
    }
    return deleted;
}

// --- committing --------------------------------------------------------------------

bool TZABaseArchiver::StartCommit()
{
    ProcessedCount = 0;
    SelectedCount = 0;
    Cancel = false;
    ProgressEnabled = true;
    TZADirArray& newItems = dirManager_->NewItems();
    int64_t totalBytes = 0;
    for (int i = 0; i < newItems.Count(); ++i) {
        const TZADirItem& item = *newItems.ItemPointer(i);
        if (item.Processed) {
            totalBytes += static_cast<int64_t>(item.UncompressedSize());
            ++SelectedCount;
        }
    }
    BytesTotal = totalBytes;
    bool cancel = false;
    DoOnOverallProgress(0.0, poUpdate, ppStart, cancel);
    if (cancel)
        Cancel = true;
    return !cancel;
}

bool TZABaseArchiver::WriteEntryHandlingFailure(const std::wstring& name, const std::function<bool()>& write,
                                                const std::function<void()>& undo)
{
    TZAAction action = fxaIgnore;
    do {
        action = fxaIgnore;
        try {
            return write();
        } catch (const EZAException& e) {
            undo();
            DoOnProcessFileFailure(name, poUpdate, e.NativeError(), e.MessageIndex(),
                                   StringToWideStringEx(e.Message(), 0), action);
            if (action == fxaAbort)
                throw;
        }
    } while (action == fxaRetry);
    return false;
}

int TZABaseArchiver::KeptEntries(int64_t& writePos) const
{
    const TZADirArray& oldItems = dirManager_->Items();
    const TZADirArray& newItems = dirManager_->NewItems();
    int prefix = 0;
    const int common = std::min(oldItems.Count(), newItems.Count());
    while (prefix < common && !newItems.ItemPointer(prefix)->Processed &&
           WideLowerCase(oldItems.ItemPointer(prefix)->Name) == WideLowerCase(newItems.ItemPointer(prefix)->Name))
        ++prefix;
    const int64_t endOfEntries = dirManager_->Recovered() ? archiveStream_->Size()
                                 : oldItems.Count() == 0  ? dirManager_->BaseOffset()
                                                          : dirManager_->CentralDirPosition();
    while (true) {
        writePos = endOfEntries;
        for (int i = prefix; i < oldItems.Count(); ++i)
            writePos = std::min<int64_t>(writePos, static_cast<int64_t>(oldItems.ItemPointer(i)->LocalHeaderOffset()));
        int kept = 0;
        while (kept < prefix && static_cast<int64_t>(oldItems.ItemPointer(kept)->LocalHeaderOffset()) < writePos)
            ++kept;
        if (kept == prefix)
            return prefix;
        prefix = kept;
    }
}

// The archive that a commit writes: for an archive file a new file beside
// it, in its folder, named "<archive>.<8 hex digits>.tmp" and made anew
// (never opened where something stood at that name); for an in-memory
// archive a new memory stream. The old archive is read, never written:
// once the new file is whole and on the disk, it takes the old one's place
// in one step (renamed over it through its own handle), so that whatever
// stops a commit, the archive is the old one or the new one. A new file
// that does not take its place goes with the commit; one that a process
// ended part way left behind goes at the next commit of that archive.
class TZABaseArchiver::NewArchive {
public:
    explicit NewArchive(TZABaseArchiver& archiver) : a_(archiver)
    {
        if (a_.inMemory_) {
            memory_ = std::make_unique<rtl::TMemoryStream>();
            return;
        }
        path_ = WideExpandFileName(a_.FileName);
        RemoveLeftovers();
        std::wstring name;
        for (int attempt = 0; attempt < kNameAttempts && !file_; ++attempt) {
            wchar_t number[9];
            std::swprintf(number, 9, L"%08X", RandomNumber());
            name = path_ + L"." + number + L".tmp";
            try {
                // Shared for reading only, as an open archive is.
                file_ = TUniFileStream::CreateNew(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ);
            } catch (const rtl::EStreamError&) {
                break;
            }
        }
        if (!file_)
            throw EZAException(zeCannotCreateFile, {name}, &a_);
    }
    ~NewArchive()
    {
        if (file_) {
            // It did not take the old one's place.
            FILE_DISPOSITION_INFO gone{TRUE};
            ::SetFileInformationByHandle(file_->Handle(), FileDispositionInfo, &gone, sizeof gone);
        }
    }
    NewArchive(const NewArchive&) = delete;
    NewArchive& operator=(const NewArchive&) = delete;

    rtl::TStream& Stream() { return file_ ? static_cast<rtl::TStream&>(*file_) : *memory_; }

    // Puts the new archive in the old one's place, where it is the
    // archiver's open archive from then on. The old archive's file is closed
    // first; when it stays, it is open again and the failure raised.
    void TakePlace()
    {
        if (file_) {
            const HANDLE file = file_->Handle();
            if (!::FlushFileBuffers(file))
                throw EZAException(zeWriteError, &a_);
            KeepAttributes(file);
            // Open again as an archive file that exists, never created anew.
            a_.openMode_ = rtl::fmOpenReadWrite | rtl::fmShareDenyWrite;
            a_.FreeArchiveStream();
            if (!RenameThroughHandle(file, path_)) {
                a_.OpenVolumeFile(path_);
                throw EZAException(zeCannotCreateOutputFile, {path_}, &a_);
            }
            // The rename on the disk too before the commit ends, as a move
            // written through would be.
            ::FlushFileBuffers(file);
            a_.volumeFileName_ = path_;
            a_.ownedStream_ = std::move(file_);
        } else {
            a_.ownedStream_ = std::move(memory_);
        }
        a_.callerStream_ = false;
        a_.archiveStream_ = a_.ownedStream_.get();
        a_.dirManager_->SetStream(a_.archiveStream_);
    }

private:
    // The new file keeps the old one's creation time and its hidden, system
    // and archive attributes.
    void KeepAttributes(HANDLE file)
    {
        const auto* old = dynamic_cast<rtl::THandleStream*>(a_.archiveStream_);
        FILE_BASIC_INFO info{};
        if (!old || !::GetFileInformationByHandleEx(old->Handle(), FileBasicInfo, &info, sizeof info))
            return;
        FILE_BASIC_INFO kept{};
        kept.CreationTime = info.CreationTime;
        kept.FileAttributes = info.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        ::SetFileInformationByHandle(file, FileBasicInfo, &kept, sizeof kept);
    }

    // Removes the new files that commits ended part way left beside the
    // archive: files of the user's own only. One that a commit still writes
    // is open and stays; so does a link, or a file of another account.
    void RemoveLeftovers()
    {
        const std::wstring folder = WideExtractFilePath(path_);
        const std::wstring base = WideExtractFileName(path_);
        WIN32_FIND_DATAW data;
        rtl::FindHandle find(::FindFirstFileW((path_ + L".*.tmp").c_str(), &data));
        if (!find)
            return;
        int looked = 0;
        do {
            if (IsNewArchiveName(data.cFileName, base))
                rtl::DeleteOwnFile(folder + data.cFileName);
        } while (++looked < kMaxLeftoversLooked && ::FindNextFileW(find.get(), &data));
    }

    TZABaseArchiver& a_;
    std::wstring path_;
    std::unique_ptr<TUniFileStream> file_;
    std::unique_ptr<rtl::TMemoryStream> memory_;
};

void TZABaseArchiver::Commit()
{
    if (UpdateLevel < 1)
        return;
    if (spanningMode_ != TZASpanningMode::smNone) {
        CommitToVolumes();
        return;
    }
    UpdateLevel = 0;
    if (!inMemory_ && openMode_ != fmUniCreate && (openMode_ & 3) == rtl::fmOpenRead)
        throw EZAException(zeReadOnlyMode, this);
    if (!StartCommit())
        return;
    int64_t writePos = 0;
    const int kept = KeptEntries(writePos);

    TZADirArray& oldItems = dirManager_->Items();
    TZADirArray& newItems = dirManager_->NewItems();
    TZADirArray before;
    before.Assign(oldItems);
    auto restore = [&] {
        oldItems.Assign(before);
        newItems.Assign(before);
    };
    try {
        NewArchive target(*this);
        // What stands in front of the write position stays as it is.
        CopyRange(*archiveStream_, 0, target.Stream(), writePos);
        RewriteEntries(kept, target.Stream());
        if (Cancel) {
            restore();
            return;
        }
        oldItems.Assign(newItems);
        dirManager_->WriteDirectory(target.Stream(), true);
        target.TakePlace();
    } catch (const rtl::EWriteError&) {
        restore();
        throw EZAException(zeWriteError, this);
    } catch (...) {
        restore();
        throw;
    }
    // The directory as the new archive holds it.
    dirManager_->ReadDirectory();
    newItems.Clear();
    const bool cancelled = Cancel;
    bool cancel = false;
    DoOnOverallProgress(100.0, poUpdate, ppEnd, cancel);
    Cancel = cancelled || cancel;
}

void TZABaseArchiver::RewriteEntries(int first, rtl::TStream& target)
{
    TZADirArray& newItems = dirManager_->NewItems();
    rtl::TStream& old = *archiveStream_;
    for (int i = first; i < newItems.Count() && !Cancel;) {
        TZADirItem& item = *newItems.ItemPointer(i);
        const bool copy =
            !item.Processed || item.Operation == poCopyA || item.Operation == poCopyB || item.Operation == poCopyC;
        const std::wstring name = item.Name;
        const int64_t entryStart = target.Position();
        auto rewind = [&] {
            target.SetSize(entryStart);
            target.SetPosition(entryStart);
        };
        const bool wrote = WriteEntryHandlingFailure(
            name,
            [&] {
                if (copy) {
                    CopyEntry(i, old, 0, target);
                    return true;
                }
                const bool written = WriteNewEntry(i, target);
                if (written)
                    ++ProcessedCount;
                return written;
            },
            rewind);
        if (!wrote && !Cancel) {
            // Nothing written: the old data stays, or the entry goes.
            rewind();
            if (dirManager_->Items().IndexOfName(name) >= 0 && !copy) {
                item.Processed = false;
                CopyEntry(i, old, 0, target);
            } else {
                newItems.Delete(i);
                continue;
            }
        }
        ++i;
    }
}

std::pair<uint32_t, int64_t> TZABaseArchiver::WriteKeptTogether(const void* data, int64_t count, rtl::TStream*& stream)
{
    WriteAcrossVolumesChecked(nullptr, 0, data, count, stream);
    return {static_cast<uint32_t>(std::max(volumeInfo_.VolumeNumber, 0)), stream->Position() - count};
}

void TZABaseArchiver::CommitToVolumes()
{
    UpdateLevel = 0;
    // A volume set is written once, as a whole.
    if (dirManager_->Items().Count() > 0 || openMode_ != fmUniCreate)
        throw EZAException(zeMultiVolumeModification, this);
    if (!StartCommit())
        return;
    rtl::TStream* stream = archiveStream_;
    if (stream->Size() == 0) {
        uint8_t marker[4];
        PutU32(marker, kDescriptorSig);  // the mark of a multi-volume set
        WriteKeptTogether(marker, 4, stream);
    }
    WriteEntriesToVolumes(stream);
    if (Cancel)
        return;
    dirManager_->Items().Assign(dirManager_->NewItems());
    dirManager_->NewItems().Clear();
    WriteDirectoryToVolumes(stream);
    if (spanningMode_ == TZASpanningMode::smSplitting)
        NameLastVolume();
    bool cancel = false;
    DoOnOverallProgress(100.0, poUpdate, ppEnd, cancel);
}

void TZABaseArchiver::WriteEntriesToVolumes(rtl::TStream*& stream)
{
    TZADirArray& newItems = dirManager_->NewItems();
    TempFile entry(TempDir);
    rtl::TStream& temp = entry.Stream();
    auto clear = [&] {
        temp.SetSize(0);
        temp.SetPosition(0);
    };
    for (int i = 0; i < newItems.Count() && !Cancel;) {
        clear();
        if (!WriteEntryHandlingFailure(
                newItems.ItemPointer(i)->Name, [&] { return WriteNewEntry(i, temp); }, clear)) {
            newItems.Delete(i);
            continue;
        }
        // The local header stays on one volume; the data may run on.
        uint8_t raw[kLocalHeaderSize];
        temp.SetPosition(0);
        temp.ReadBuffer(raw, kLocalHeaderSize);
        TZALocalHeader local;
        local.Parse(raw);
        std::vector<uint8_t> header(kLocalHeaderSize + local.NameLength + local.ExtraLength);
        temp.SetPosition(0);
        temp.ReadBuffer(header.data(), static_cast<int32_t>(header.size()));
        const auto [volume, offset] = WriteKeptTogether(header.data(), static_cast<int64_t>(header.size()), stream);
        CopyToVolumes(false, temp, -1, stream);
        TZADirItem& item = *newItems.ItemPointer(i);
        item.CentralDir.DiskNumberStart = static_cast<uint16_t>(std::min<uint32_t>(volume, 0xFFFF));
        item.DiskNumberStart64 = volume;
        if (offset >= static_cast<int64_t>(kEscape32)) {
            item.CentralDir.LocalHeaderOffset = kEscape32;
            item.RelOffsetLH64 = static_cast<uint64_t>(offset);
            item.HasZip64 = true;
        } else {
            item.CentralDir.LocalHeaderOffset = static_cast<uint32_t>(offset);
        }
        ++ProcessedCount;
        ++i;
    }
}

void TZABaseArchiver::WriteDirectoryToVolumes(rtl::TStream*& stream)
{
    TZADirArray& items = dirManager_->Items();
    uint32_t dirVolume = static_cast<uint32_t>(std::max(volumeInfo_.VolumeNumber, 0));
    int64_t dirPos = stream->Position();
    int64_t dirSize = 0;
    for (int i = 0; i < items.Count(); ++i) {
        const std::string record = dirManager_->CentralRecord(*items.ItemPointer(i));
        dirSize += static_cast<int64_t>(record.size());
        const auto [volume, offset] = WriteKeptTogether(record.data(), static_cast<int64_t>(record.size()), stream);
        if (i == 0) {
            dirVolume = volume;
            dirPos = offset;
        }
    }
    // The end records are built for the volume they land on.
    const uint32_t volumeBefore = static_cast<uint32_t>(std::max(volumeInfo_.VolumeNumber, 0));
    std::string end = dirManager_->EndRecords(dirPos, dirSize, stream->Position(), volumeBefore, dirVolume);
    const auto [endVolume, endOffset] = WriteKeptTogether(end.data(), static_cast<int64_t>(end.size()), stream);
    if (endVolume != volumeBefore) {
        // They moved on to a fresh volume: rewrite them with its number.
        end = dirManager_->EndRecords(dirPos, dirSize, endOffset, endVolume, dirVolume);
        stream->SetSize(endOffset);
        stream->SetPosition(endOffset);
        stream->WriteBuffer(end.data(), static_cast<int32_t>(end.size()));
    }
}

void TZABaseArchiver::NameLastVolume()
{
    // The last volume of a split set carries the archive's own name.
    const std::wstring last = GetVolumeFileName(FileName, -1, false);
    const std::wstring current = volumeFileName_;
    FreeArchiveStream();
    if (current != last) {
        WideDeleteFile(last);
        if (!WideRenameFile(current, last))
            throw EZAException(zeCannotCreateOutputFile, {last}, this);
    }
    openMode_ = rtl::fmOpenRead | rtl::fmShareDenyNone;
    OpenVolumeFile(last);
}

void TZABaseArchiver::CopyEntry(int index, rtl::TStream& saved, int64_t savedStart, rtl::TStream& target)
{
    TZADirItem& item = *dirManager_->NewItems().ItemPointer(index);
    const int oldIndex = dirManager_->Items().IndexOfName(item.Name);
    if (oldIndex < 0)
        throw EZAException(zeCopiedItemNotFound, this);
    const TZADirItem& old = *dirManager_->Items().ItemPointer(oldIndex);
    const int64_t from = static_cast<int64_t>(old.LocalHeaderOffset()) - savedStart;
    if (from < 0)
        throw EZAException(zeInvalidData, this);
    uint8_t raw[kLocalHeaderSize];
    saved.SetPosition(from);
    saved.ReadBuffer(raw, kLocalHeaderSize);
    TZALocalHeader local;
    local.Parse(raw);
    int64_t length = static_cast<int64_t>(kLocalHeaderSize) + local.NameLength + local.ExtraLength +
                     static_cast<int64_t>(old.CompressedSize());
    if (local.Flags & kFlagDataDescriptor) {
        // The data descriptor follows the data; its signature is optional.
        uint8_t sig[4] = {};
        saved.SetPosition(from + length);
        const bool hasSignature = saved.Read(sig, 4) == 4 && GetU32(sig) == kDescriptorSig;
        length += (hasSignature ? 4 : 0) + (old.HasZip64 ? 20 : 12);
    }
    const int64_t offset = target.Position();
    CopyRange(saved, from, target, length);
    item = old;
    item.Processed = false;
    if (offset >= static_cast<int64_t>(kEscape32) || old.HasZip64) {
        item.CentralDir.LocalHeaderOffset = kEscape32;
        item.RelOffsetLH64 = static_cast<uint64_t>(offset);
        item.HasZip64 = true;
    } else {
        item.CentralDir.LocalHeaderOffset = static_cast<uint32_t>(offset);
    }
}

// Writes one new entry in named steps: open its source, plan its headers
// (ZIP64, version, method, cipher), write the local header with the sizes
// still open, compress and encrypt the data, then fill in the final values
// in the local header and in the central item.
class TZABaseArchiver::EntryWriter {
public:
    EntryWriter(TZABaseArchiver& archiver, TZADirItem& item, rtl::TStream& target)
        : a_(archiver), item_(item), target_(target), name_(item.Name)
    {
    }

    bool Run()
    {
        bool cancel = false;
        a_.DoOnFileProgress(name_, 0.0, poUpdate, ppStart, cancel);
        if (cancel) {
            a_.Cancel = true;
            return false;
        }
        OpenSource();
        Plan();
        WriteLocalHeader();
        uint32_t crc = 0;
        uint64_t compressed = 0;
        if (source_ && !Compress(crc, compressed))
            return false;
        if (compressed > 0xFFFFFFFEULL && !zip64_)
            throw EZAException(zeZip64SizeNotEnabled, {name_}, &a_);
        PatchLocalHeader(crc, compressed);
        FillCentralEntry(crc, compressed);
        a_.DoOnFileProgress(name_, 100.0, poUpdate, ppEnd, cancel);
        return true;
    }

private:
    void OpenSource()
    {
        if (item_.IsDirectory())
            return;
        const std::wstring& path = item_.SourceFileName;
        if (path.size() >= 260 && path.find(L"\\\\?\\") == std::wstring::npos)
            throw EZAException(zeFileNameTooLong, {path}, &a_);
        try {
            source_ = std::make_unique<TUniFileStream>(
                path, static_cast<uint16_t>(rtl::fmOpenRead | ShareFlags(a_.options_.ShareMode)));
        } catch (const rtl::Exception&) {
            throw EZAException(zeCannotOpenFile, {path}, &a_);
        }
        size_ = source_->Size();
    }

    void Plan()
    {
        offset_ = target_.Position();
        offsetNeeds64_ = offset_ >= static_cast<int64_t>(kEscape32) || a_.Zip64Mode == TZip64Mode::zmAlways;
        const bool sizeNeeds64 = size_ > 0xFFFFFFFELL;
        zip64_ = offsetNeeds64_ || sizeNeeds64;
        if (zip64_ && a_.Zip64Mode == TZip64Mode::zmDisabled)
            throw EZAException(sizeNeeds64 ? zeZip64SizeNotEnabled : zeZip64OffsetNotEnabled, {name_}, &a_);

        alternative_ = a_.SignatureSet == 0;
        encrypted_ = !item_.IsDirectory() && !item_.Password.empty();
        aes_ = encrypted_ && !alternative_ && a_.EncryptionMethod != TZACryptoAlgorithm::caPkzipClassic;
        method_ = size_ == 0 ? kMethodStored : item_.CentralDir.Method;
        if (zip64_)
            version_ = alternative_ ? 0x412D : 45;
        else if (alternative_)
            version_ = kVersionAlternative;
        else
            version_ = a_.options_.OEMFileNames ? 20 : 0x0B14;
        if (aes_) {
            const int keyBits = 64 + 64 * static_cast<int>(a_.EncryptionMethod);
            transform_ = std::make_unique<TAESCryptoTransform>(keyBits, method_, 2);
            transform_->Init(ctEncrypt);
            transform_->SetPassword(item_.Password);
        }
    }

    // The extra fields of the local header; the Unicode name and the AES
    // field also go into the central item.
    std::vector<uint8_t> ExtraFields()
    {
        RemoveFields(item_, {kExtraZip64, kExtraUnicodeName, kExtraAES});
        std::vector<uint8_t> extra;
        if (zip64_)
            AppendField(extra, kExtraZip64, std::vector<uint8_t>(16, 0));
        if (a_.UnicodeFilenames) {
            TZAExtraField field;
            field.Id = kExtraUnicodeName;
            field.Data = TUnicodeExtendedInfo::Build(name_);
            AppendField(extra, field.Id, field.Data);
            item_.ExtraFields.push_back(field);
        }
        if (transform_) {
            uint32_t header = 0;
            TZAExtraField field;
            transform_->GetExtraField(header, field.Data);
            field.Id = static_cast<uint16_t>(header & 0xFFFF);
            AppendField(extra, field.Id, field.Data);
            item_.ExtraFields.push_back(field);
        }
        return extra;
    }

    // The local header with the sizes still open; they are filled in later.
    void WriteLocalHeader()
    {
        rawName_ = WideStringToStringEx(name_, a_.options_.OEMFileNames ? CP_OEMCP : 0);
        const std::vector<uint8_t> extra = ExtraFields();
        local_.Signature = kLocalSig[alternative_ ? 0 : 1];
        local_.VersionNeeded = version_;
        local_.Flags = item_.CentralDir.Flags;
        local_.Method = aes_ ? kMethodAES : method_;
        local_.Time = item_.CentralDir.Time;
        local_.Date = item_.CentralDir.Date;
        local_.CompressedSize = local_.UncompressedSize = zip64_ ? kEscape32 : 0;
        local_.NameLength = static_cast<uint16_t>(rawName_.size());
        local_.ExtraLength = static_cast<uint16_t>(extra.size());
        uint8_t raw[kLocalHeaderSize];
        local_.Serialize(raw);
        target_.WriteBuffer(raw, kLocalHeaderSize);
        if (!rawName_.empty())
            target_.WriteBuffer(rawName_.data(), static_cast<int32_t>(rawName_.size()));
        if (!extra.empty())
            target_.WriteBuffer(extra.data(), static_cast<int32_t>(extra.size()));
    }

    bool Compress(uint32_t& crc, uint64_t& compressed)
    {
        std::unique_ptr<TZAPkzipKeys> keys;
        if (encrypted_ && !aes_)
            keys = std::make_unique<TZAPkzipKeys>();
        return a_.CompressEntry(*source_, size_, item_, method_, transform_.get(), keys.get(), target_, crc,
                                compressed);
    }

    void PatchLocalHeader(uint32_t crc, uint64_t compressed)
    {
        const int64_t end = target_.Position();
        local_.Crc32 = crc;
        if (!zip64_) {
            local_.CompressedSize = static_cast<uint32_t>(compressed);
            local_.UncompressedSize = static_cast<uint32_t>(size_);
        }
        uint8_t raw[kLocalHeaderSize];
        local_.Serialize(raw);
        target_.SetPosition(offset_);
        target_.WriteBuffer(raw, kLocalHeaderSize);
        if (zip64_) {
            uint8_t sizes[16];
            PutU64(sizes, static_cast<uint64_t>(size_));
            PutU64(sizes + 8, compressed);
            target_.SetPosition(offset_ + static_cast<int64_t>(kLocalHeaderSize + rawName_.size()) + 4);
            target_.WriteBuffer(sizes, 16);
        }
        target_.SetPosition(end);
    }

    void FillCentralEntry(uint32_t crc, uint64_t compressed)
    {
        TZACentralHeader& h = item_.CentralDir;
        h.VersionMadeBy = h.VersionNeeded = version_;
        // An AES entry carries method 99 in its central entry too, so that
        // other tools look for the AES field; the real method is in that field.
        h.Method = aes_ ? kMethodAES : method_;
        item_.RealMethod = method_;
        item_.AESStrength = aes_ ? static_cast<uint8_t>(a_.EncryptionMethod) : 0;
        h.Crc32 = crc;
        item_.HasZip64 = zip64_;
        if (zip64_) {
            h.CompressedSize = h.UncompressedSize = kEscape32;
            item_.CompSize64 = compressed;
            item_.UncompSize64 = static_cast<uint64_t>(size_);
        } else {
            h.CompressedSize = static_cast<uint32_t>(compressed);
            h.UncompressedSize = static_cast<uint32_t>(size_);
        }
        if (offsetNeeds64_) {
            h.LocalHeaderOffset = kEscape32;
            item_.RelOffsetLH64 = static_cast<uint64_t>(offset_);
        } else {
            h.LocalHeaderOffset = static_cast<uint32_t>(offset_);
        }
    }

    TZABaseArchiver& a_;
    TZADirItem& item_;
    rtl::TStream& target_;
    const std::wstring name_;
    std::unique_ptr<TUniFileStream> source_;
    int64_t size_ = 0;
    int64_t offset_ = 0;
    bool offsetNeeds64_ = false;
    bool zip64_ = false;
    bool alternative_ = false;
    bool encrypted_ = false;
    bool aes_ = false;
    uint16_t method_ = kMethodStored;
    uint16_t version_ = 0;
    std::unique_ptr<TAESCryptoTransform> transform_;
    std::string rawName_;
    TZALocalHeader local_;
};

bool TZABaseArchiver::WriteNewEntry(int index, rtl::TStream& target)
{
    return EntryWriter(*this, *dirManager_->NewItems().ItemPointer(index), target).Run();
}

// Compresses (stored or deflated) and encrypts one entry's data into the
// target, with progress events; keeps the CRC-32 and the bytes written.
class TZABaseArchiver::EntryCompressor {
public:
    EntryCompressor(TZABaseArchiver& archiver, rtl::TStream& source, int64_t size, const TZADirItem& item,
                    TAESCryptoTransform* aes, TZAPkzipKeys* keys, rtl::TStream& target)
        : a_(archiver),
          source_(source),
          size_(size),
          item_(item),
          aes_(aes),
          keys_(keys),
          target_(target),
          inSize_(static_cast<uint32_t>(
              std::max<int64_t>(1, std::min<int64_t>(BufferSizeForMode(item.CompressionLevel), size)))),
          in_(inSize_)
    {
    }

    bool Run(uint16_t method, uint32_t& crc, uint64_t& compressed)
    {
        WriteCipherHeader();
        a_.BytesDone = 0;
        if (method == kMethodDeflated)
            Deflate();
        else
            Store();
        compressed = compressed_;
        if (cancelled_)
            return false;
        if (readTotal_ != size_)
            throw EZAException(zeInvalidCompressedSize, {size_, readTotal_}, &a_);
        if (aes_) {
            const std::vector<uint8_t> code = aes_->GetAuthCode();
            a_.WriteWithRetry(target_, code.data(), static_cast<uint32_t>(code.size()));
            compressed += code.size();
        }
        crc = ~crc_;
        return true;
    }

private:
    void WriteCipherHeader()
    {
        if (keys_) {
            // The last byte of the classic encryption header is the high byte
            // of the CRC-32, so the CRC is computed before the data is written.
            const int64_t start = source_.Position();
            int64_t done = 0;
            while (done < size_) {
                const int32_t got = ReadSource(done);
                if (got <= 0)
                    break;
                crc_ = UpdateCrc32(crc_, in_.data(), got);
                done += got;
            }
            source_.SetPosition(start);
            uint8_t header[kClassicHeaderSize];
            SecureRandomBuffer(header, kClassicHeaderSize - 1);
            header[kClassicHeaderSize - 1] = static_cast<uint8_t>(~crc_ >> 24);
            EncryptHeader(*keys_, item_.Password, header);
            a_.WriteWithRetry(target_, header, kClassicHeaderSize);
            compressed_ += kClassicHeaderSize;
            crc_ = 0xFFFFFFFF;
        } else if (aes_) {
            const std::vector<uint8_t> header = aes_->GetHeader();
            a_.WriteWithRetry(target_, header.data(), static_cast<uint32_t>(header.size()));
            compressed_ += header.size();
        }
    }

    // Reads the next block of the source after done bytes.
    int32_t ReadSource(int64_t done)
    {
        return source_.Read(in_.data(), static_cast<int32_t>(std::min<int64_t>(inSize_, size_ - done)));
    }

    // Encrypts (when the entry is encrypted) and writes compressed data.
    void Write(const uint8_t* data, uint32_t count)
    {
        if (count == 0)
            return;
        const uint8_t* out = data;
        if (keys_ || aes_) {
            encrypted_.assign(data, data + count);
            if (keys_)
                EncryptBuffer(encrypted_.data(), count, *keys_);
            else
                aes_->EncryptBuffer(encrypted_.data(), 0, encrypted_.data(), 0, static_cast<int32_t>(count));
            out = encrypted_.data();
        }
        a_.WriteWithRetry(target_, out, count);
        compressed_ += count;
    }

    void Progress()
    {
        a_.BytesDone = readTotal_;
        if (!a_.ProgressEnabled)
            return;
        bool cancel = false;
        const double fraction = size_ > 0 ? static_cast<double>(readTotal_) / static_cast<double>(size_) : 1.0;
        a_.DoOnFileProgress(item_.Name, fraction * 100.0, poUpdate, ppProcess, cancel);
        if (!cancel && a_.SelectedCount > 0)
            a_.DoOnOverallProgress((a_.ProcessedCount + fraction) / a_.SelectedCount * 100.0, poUpdate, ppProcess,
                                   cancel);
        if (cancel) {
            a_.Cancel = true;
            cancelled_ = true;
        }
    }

    void Store()
    {
        while (readTotal_ < size_ && !cancelled_) {
            const int32_t got = ReadSource(readTotal_);
            if (got <= 0)
                break;
            readTotal_ += got;
            crc_ = UpdateCrc32(crc_, in_.data(), got);
            Write(in_.data(), static_cast<uint32_t>(got));
            Progress();
        }
    }

    void Deflate()
    {
        Deflater deflater(std::min<int>(item_.CompressionLevel, 9));
        if (!deflater.Ok())
            throw EZAException(zeInvalidData, &a_);
        const uint32_t outSize = (inSize_ + inSize_ / 10 + 267) & ~255u;
        std::vector<uint8_t> out(outSize);
        z_stream& z = deflater.Stream();
        bool finished = false;
        while (!finished && !cancelled_) {
            int32_t got = 0;
            if (readTotal_ < size_)
                got = ReadSource(readTotal_);
            if (got < 0)
                got = 0;
            readTotal_ += got;
            crc_ = UpdateCrc32(crc_, in_.data(), got);
            const bool last = got == 0 || readTotal_ >= size_;
            z.next_in = in_.data();
            z.avail_in = static_cast<uInt>(got);
            int result = Z_OK;
            do {
                z.next_out = out.data();
                z.avail_out = outSize;
                result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
                if (result == Z_STREAM_ERROR)
                    throw EZAException(zeInvalidData, &a_);
                TakeDeflated(out.data(), outSize - z.avail_out);
            } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
            finished = last;
            Progress();
        }
    }

    // zlib frames the deflate data with a 2-byte header and a 4-byte
    // Adler-32 trailer; a zip entry holds the raw deflate data only.
    void TakeDeflated(const uint8_t* data, uint32_t count)
    {
        const uint32_t skip = std::min(headerLeft_, count);
        headerLeft_ -= skip;
        data += skip;
        count -= skip;
        held_.insert(held_.end(), data, data + count);
        if (held_.size() > 4) {
            const auto ready = static_cast<uint32_t>(held_.size() - 4);
            Write(held_.data(), ready);
            held_.erase(held_.begin(), held_.begin() + ready);
        }
    }

    TZABaseArchiver& a_;
    rtl::TStream& source_;
    const int64_t size_;
    const TZADirItem& item_;
    TAESCryptoTransform* aes_;
    TZAPkzipKeys* keys_;
    rtl::TStream& target_;
    const uint32_t inSize_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> encrypted_;
    uint32_t crc_ = 0xFFFFFFFF;
    uint64_t compressed_ = 0;
    int64_t readTotal_ = 0;
    bool cancelled_ = false;
    uint32_t headerLeft_ = 2;
    std::vector<uint8_t> held_;  // the last 4 bytes seen, possibly the trailer
};

bool TZABaseArchiver::CompressEntry(rtl::TStream& source, int64_t size, const TZADirItem& item, uint16_t method,
                                    TAESCryptoTransform* aes, TZAPkzipKeys* keys, rtl::TStream& target, uint32_t& crc,
                                    uint64_t& compressed)
{
    return EntryCompressor(*this, source, size, item, aes, keys, target).Run(method, crc, compressed);
}

}  // namespace zip
