#include "zip/ZAWriter.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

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
    explicit Deflater(int level)
    {
        ok_ = deflateInit(&stream_, level) == Z_OK;
    }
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

// Removes the temporary file when the commit ends, on every path.
class TempFile {
public:
    explicit TempFile(const std::wstring& folder)
    {
        char dir[255 + 1] = {};
        std::string base = WideStringToStringEx(folder, 0);
        if (base.empty()) {
            ::GetTempPathA(sizeof dir - 1, dir);
            base = dir;
        }
        char name[261] = {};
        if (::GetTempFileNameA(base.c_str(), "FC", 0, name) == 0)
            throw EZAException(zeCannotCreateFile, {StringToWideStringEx(base, 0)});
        name_ = StringToWideStringEx(name, 0);
        stream_ = std::make_unique<TUniFileStream>(name_, rtl::fmOpenReadWrite | rtl::fmShareExclusive);
    }
    ~TempFile()
    {
        stream_.reset();
        WideDeleteFile(name_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    rtl::TStream& Stream() { return *stream_; }

private:
    std::wstring name_;
    std::unique_ptr<TUniFileStream> stream_;
};

// Copies count bytes of source from sourcePos to the current position of
// target; both may be the same stream.
void CopyRange(rtl::TStream& source, int64_t sourcePos, rtl::TStream& target, int64_t count)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), 1 << 20)));
    int64_t targetPos = target.Position();
    while (count > 0) {
        const auto piece = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(buffer.size())));
        source.SetPosition(sourcePos);
        source.ReadBuffer(buffer.data(), piece);
        target.SetPosition(targetPos);
        target.WriteBuffer(buffer.data(), piece);
        sourcePos += piece;
        targetPos += piece;
        count -= piece;
    }
}

uint32_t ShareFlags(TZAFileShareMode mode)
{
    switch (mode) {
    case TZAFileShareMode::smShareCompat: return rtl::fmShareCompat;
    case TZAFileShareMode::smShareExclusive: return rtl::fmShareExclusive;
    case TZAFileShareMode::smShareDenyWrite: return rtl::fmShareDenyWrite;
    case TZAFileShareMode::smShareDenyRead: return rtl::fmShareDenyRead;
    case TZAFileShareMode::smShareDenyNone: return rtl::fmShareDenyNone;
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
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const TZAExtraField& f) {
                                    return std::find(ids.begin(), ids.end(), f.Id) != ids.end();
                                }),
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
    case TZAOverwriteMode::omAlways: return true;
    case TZAOverwriteMode::omNever: return false;
    case TZAOverwriteMode::omIfNewer: return WideFileAge(fileName) > itemTime;
    case TZAOverwriteMode::omIfOlder: return WideFileAge(fileName) < itemTime;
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

void TZABaseArchiver::Commit()
{
    if (UpdateLevel < 1)
        return;
    if (spanningMode_ != TZASpanningMode::smNone) {
        CommitToVolumes();
        return;
    }
    UpdateLevel = 0;
    ProcessedCount = 0;
    SelectedCount = 0;
    Cancel = false;
    ProgressEnabled = true;

    TZADirArray& oldItems = dirManager_->Items();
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

    // The leading entries that stay as they are. An entry stays only when
    // every entry that is rewritten lies behind it in the file.
    int prefix = 0;
    const int common = std::min(oldItems.Count(), newItems.Count());
    while (prefix < common && !newItems.ItemPointer(prefix)->Processed &&
           WideLowerCase(oldItems.ItemPointer(prefix)->Name) == WideLowerCase(newItems.ItemPointer(prefix)->Name))
        ++prefix;
    const int64_t endOfEntries = dirManager_->Recovered() ? archiveStream_->Size()
                                 : oldItems.Count() == 0  ? dirManager_->BaseOffset()
                                                          : dirManager_->CentralDirPosition();
    int64_t writePos = endOfEntries;
    while (true) {
        writePos = endOfEntries;
        for (int i = prefix; i < oldItems.Count(); ++i)
            writePos = std::min<int64_t>(writePos, static_cast<int64_t>(oldItems.ItemPointer(i)->LocalHeaderOffset()));
        int kept = 0;
        while (kept < prefix &&
               static_cast<int64_t>(oldItems.ItemPointer(kept)->LocalHeaderOffset()) < writePos)
            ++kept;
        if (kept == prefix)
            break;
        prefix = kept;
    }

    bool cancel = false;
    DoOnOverallProgress(0.0, poUpdate, ppStart, cancel);
    if (cancel) {
        Cancel = true;
        return;
    }

    rtl::TStream& archive = *archiveStream_;
    // Everything from the write position on is saved, so that the archive
    // can be put back byte for byte when the commit fails.
    std::unique_ptr<TempFile> temp;
    const int64_t savedSize = archive.Size() - writePos;
    if (savedSize > 0) {
        temp = std::make_unique<TempFile>(TempDir);
        CopyRange(archive, writePos, temp->Stream(), savedSize);
    }
    TZADirArray savedOld;
    savedOld.Assign(oldItems);

    auto putBack = [&]() {
        try {
            oldItems.Assign(savedOld);
            newItems.Assign(savedOld);
            archive.SetSize(writePos);
            archive.SetPosition(writePos);
            if (temp)
                CopyRange(temp->Stream(), 0, archive, savedSize);
        } catch (...) {
        }
    };

    try {
        archive.SetSize(writePos);
        archive.SetPosition(writePos);
        TZAAction action = fxaIgnore;
        std::exception_ptr failure;
        for (int i = prefix; i < newItems.Count() && !Cancel;) {
            TZADirItem& item = *newItems.ItemPointer(i);
            const bool copy = !item.Processed || item.Operation == poCopyA || item.Operation == poCopyB ||
                              item.Operation == poCopyC;
            const std::wstring name = item.Name;
            bool removed = false;
            do {
                action = fxaIgnore;
                const int64_t entryStart = archive.Position();
                bool wrote = false;
                try {
                    if (copy) {
                        CopyEntry(i, temp ? temp->Stream() : archive, temp ? writePos : 0, archive);
                        wrote = true;
                    } else {
                        wrote = WriteNewEntry(i, archive);
                        if (wrote)
                            ++ProcessedCount;
                    }
                } catch (const EZAException& e) {
                    archive.SetSize(entryStart);
                    archive.SetPosition(entryStart);
                    DoOnProcessFileFailure(name, poUpdate, e.NativeError(), e.MessageIndex(),
                                           StringToWideStringEx(e.Message(), 0), action);
                    if (action == fxaAbort)
                        failure = std::current_exception();
                    if (action != fxaIgnore)
                        continue;
                }
                if (!wrote && !Cancel) {
                    // Nothing written: the old data stays, or the entry goes.
                    archive.SetSize(entryStart);
                    archive.SetPosition(entryStart);
                    if (oldItems.IndexOfName(name) >= 0 && !copy) {
                        item.Processed = false;
                        CopyEntry(i, temp ? temp->Stream() : archive, temp ? writePos : 0, archive);
                    } else {
                        newItems.Delete(i);
                        removed = true;
                    }
                }
            } while (action == fxaRetry);
            if (action == fxaAbort)
                break;
            if (!removed)
                ++i;
        }
        if (failure)
            std::rethrow_exception(failure);
        if (Cancel) {
            putBack();
            return;
        }
        oldItems.Assign(newItems);
        dirManager_->WriteDirectory(archive, true);
        newItems.Clear();
        const bool before = Cancel;
        DoOnOverallProgress(100.0, poUpdate, ppEnd, cancel);
        Cancel = before || cancel;
    } catch (...) {
        putBack();
        throw;
    }
}

void TZABaseArchiver::CommitToVolumes()
{
    TZADirArray& oldItems = dirManager_->Items();
    TZADirArray& newItems = dirManager_->NewItems();
    UpdateLevel = 0;
    // A volume set is written once, as a whole.
    if (oldItems.Count() > 0 || openMode_ != fmUniCreate)
        throw EZAException(zeMultiVolumeModification, this);
    ProcessedCount = 0;
    SelectedCount = newItems.Count();
    Cancel = false;
    ProgressEnabled = true;
    bool cancel = false;
    DoOnOverallProgress(0.0, poUpdate, ppStart, cancel);
    if (cancel) {
        Cancel = true;
        return;
    }

    rtl::TStream* stream = archiveStream_;
    // Moves to the next volume unless count bytes fit into this one, so that
    // headers and records never straddle two volumes.
    auto keepTogether = [&](const void* data, int64_t count) {
        WriteAcrossVolumesChecked(nullptr, 0, data, count, stream);
        return std::make_pair(static_cast<uint32_t>(std::max(volumeInfo_.VolumeNumber, 0)),
                              stream->Position() - count);
    };
    if (stream->Size() == 0) {
        uint8_t marker[4];
        PutU32(marker, kDescriptorSig);  // the mark of a multi-volume set
        keepTogether(marker, 4);
    }

    TempFile entry(TempDir);
    rtl::TStream& temp = entry.Stream();
    for (int i = 0; i < newItems.Count() && !Cancel;) {
        TZAAction action = fxaIgnore;
        bool wrote = false;
        do {
            action = fxaIgnore;
            temp.SetSize(0);
            temp.SetPosition(0);
            try {
                wrote = WriteNewEntry(i, temp);
            } catch (const EZAException& e) {
                DoOnProcessFileFailure(newItems.ItemPointer(i)->Name, poUpdate, e.NativeError(), e.MessageIndex(),
                                       StringToWideStringEx(e.Message(), 0), action);
                if (action == fxaAbort)
                    throw;
            }
        } while (action == fxaRetry);
        if (!wrote) {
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
        const auto [volume, offset] = keepTogether(header.data(), static_cast<int64_t>(header.size()));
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
    if (Cancel)
        return;

    oldItems.Assign(newItems);
    newItems.Clear();
    uint32_t dirVolume = static_cast<uint32_t>(std::max(volumeInfo_.VolumeNumber, 0));
    int64_t dirPos = stream->Position();
    int64_t dirSize = 0;
    for (int i = 0; i < oldItems.Count(); ++i) {
        const std::string record = dirManager_->CentralRecord(*oldItems.ItemPointer(i));
        dirSize += static_cast<int64_t>(record.size());
        const auto [volume, offset] = keepTogether(record.data(), static_cast<int64_t>(record.size()));
        if (i == 0) {
            dirVolume = volume;
            dirPos = offset;
        }
    }
    // The end records are built for the volume they land on.
    const uint32_t volumeBefore = static_cast<uint32_t>(std::max(volumeInfo_.VolumeNumber, 0));
    std::string end = dirManager_->EndRecords(dirPos, dirSize, stream->Position(), volumeBefore, dirVolume);
    const auto [endVolume, endOffset] = keepTogether(end.data(), static_cast<int64_t>(end.size()));
    if (endVolume != volumeBefore) {
        // They moved on to a fresh volume: rewrite them with its number.
        end = dirManager_->EndRecords(dirPos, dirSize, endOffset, endVolume, dirVolume);
        stream->SetSize(endOffset);
        stream->SetPosition(endOffset);
        stream->WriteBuffer(end.data(), static_cast<int32_t>(end.size()));
    }
    if (spanningMode_ == TZASpanningMode::smSplitting) {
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
    DoOnOverallProgress(100.0, poUpdate, ppEnd, cancel);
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

bool TZABaseArchiver::WriteNewEntry(int index, rtl::TStream& target)
{
    TZADirItem& item = *dirManager_->NewItems().ItemPointer(index);
    const std::wstring name = item.Name;
    bool cancel = false;
    DoOnFileProgress(name, 0.0, poUpdate, ppStart, cancel);
    if (cancel) {
        Cancel = true;
        return false;
    }

    std::unique_ptr<TUniFileStream> source;
    int64_t size = 0;
    const bool folder = item.IsDirectory();
    if (!folder) {
        const std::wstring& path = item.SourceFileName;
        if (path.size() >= 260 && path.find(L"\\\\?\\") == std::wstring::npos)
            throw EZAException(zeFileNameTooLong, {path}, this);
        try {
            source = std::make_unique<TUniFileStream>(
                path, static_cast<uint16_t>(rtl::fmOpenRead | ShareFlags(options_.ShareMode)));
        } catch (const rtl::Exception&) {
            throw EZAException(zeCannotOpenFile, {path}, this);
        }
        size = source->Size();
    }

    const int64_t offset = target.Position();
    const bool offsetNeeds64 = offset >= static_cast<int64_t>(kEscape32) || Zip64Mode == TZip64Mode::zmAlways;
    const bool sizeNeeds64 = size > 0xFFFFFFFELL;
    const bool zip64 = offsetNeeds64 || sizeNeeds64;
    if (zip64 && Zip64Mode == TZip64Mode::zmDisabled)
        throw EZAException(sizeNeeds64 ? zeZip64SizeNotEnabled : zeZip64OffsetNotEnabled, {name}, this);

    const bool alternative = SignatureSet == 0;
    const bool encrypted = !folder && !item.Password.empty();
    const bool aes = encrypted && !alternative && EncryptionMethod != TZACryptoAlgorithm::caPkzipClassic;
    const uint16_t method = size == 0 ? kMethodStored : item.CentralDir.Method;
    uint16_t version;
    if (zip64)
        version = alternative ? 0x412D : 45;
    else if (alternative)
        version = kVersionAlternative;
    else
        version = options_.OEMFileNames ? 20 : 0x0B14;

    std::unique_ptr<TAESCryptoTransform> transform;
    if (aes) {
        const int keyBits = 64 + 64 * static_cast<int>(EncryptionMethod);
        transform = std::make_unique<TAESCryptoTransform>(keyBits, method, 2);
        transform->Init(ctEncrypt);
        transform->SetPassword(item.Password);
    }

    // Local header with the sizes still open; they are filled in below.
    const std::string rawName = WideStringToStringEx(name, options_.OEMFileNames ? CP_OEMCP : 0);
    RemoveFields(item, {kExtraZip64, kExtraUnicodeName, kExtraAES});
    std::vector<uint8_t> extra;
    if (zip64)
        AppendField(extra, kExtraZip64, std::vector<uint8_t>(16, 0));
    if (UnicodeFilenames) {
        TZAExtraField field;
        field.Id = kExtraUnicodeName;
        field.Data = TUnicodeExtendedInfo::Build(name);
        AppendField(extra, field.Id, field.Data);
        item.ExtraFields.push_back(field);
    }
    if (transform) {
        uint32_t header = 0;
        TZAExtraField field;
        transform->GetExtraField(header, field.Data);
        field.Id = static_cast<uint16_t>(header & 0xFFFF);
        AppendField(extra, field.Id, field.Data);
        item.ExtraFields.push_back(field);
    }
    TZALocalHeader local;
    local.Signature = kLocalSig[alternative ? 0 : 1];
    local.VersionNeeded = version;
    local.Flags = item.CentralDir.Flags;
    local.Method = aes ? kMethodAES : method;
    local.Time = item.CentralDir.Time;
    local.Date = item.CentralDir.Date;
    local.CompressedSize = local.UncompressedSize = zip64 ? kEscape32 : 0;
    local.NameLength = static_cast<uint16_t>(rawName.size());
    local.ExtraLength = static_cast<uint16_t>(extra.size());
    uint8_t raw[kLocalHeaderSize];
    local.Serialize(raw);
    target.WriteBuffer(raw, kLocalHeaderSize);
    if (!rawName.empty())
        target.WriteBuffer(rawName.data(), static_cast<int32_t>(rawName.size()));
    if (!extra.empty())
        target.WriteBuffer(extra.data(), static_cast<int32_t>(extra.size()));

    uint32_t crc = 0;
    uint64_t compressed = 0;
    if (source) {
        std::unique_ptr<TZAPkzipKeys> keys;
        if (encrypted && !aes)
            keys = std::make_unique<TZAPkzipKeys>();
        if (!CompressEntry(*source, size, item, method, transform.get(), keys.get(), target, crc, compressed))
            return false;
    }
    if (compressed > 0xFFFFFFFEULL && !zip64)
        throw EZAException(zeZip64SizeNotEnabled, {name}, this);

    // The final values, in the local header and in the central item.
    const int64_t end = target.Position();
    local.Crc32 = crc;
    if (!zip64) {
        local.CompressedSize = static_cast<uint32_t>(compressed);
        local.UncompressedSize = static_cast<uint32_t>(size);
    }
    local.Serialize(raw);
    target.SetPosition(offset);
    target.WriteBuffer(raw, kLocalHeaderSize);
    if (zip64) {
        uint8_t sizes[16];
        PutU64(sizes, static_cast<uint64_t>(size));
        PutU64(sizes + 8, compressed);
        target.SetPosition(offset + static_cast<int64_t>(kLocalHeaderSize + rawName.size()) + 4);
        target.WriteBuffer(sizes, 16);
    }
    target.SetPosition(end);

    TZACentralHeader& h = item.CentralDir;
    h.VersionMadeBy = h.VersionNeeded = version;
    // An AES entry carries method 99 in its central entry too, so that
    // other tools look for the AES field; the real method is in that field.
    h.Method = aes ? kMethodAES : method;
    item.RealMethod = method;
    item.AESStrength = aes ? static_cast<uint8_t>(EncryptionMethod) : 0;
    h.Crc32 = crc;
    item.HasZip64 = zip64;
    if (zip64) {
        h.CompressedSize = h.UncompressedSize = kEscape32;
        item.CompSize64 = compressed;
        item.UncompSize64 = static_cast<uint64_t>(size);
    } else {
        h.CompressedSize = static_cast<uint32_t>(compressed);
        h.UncompressedSize = static_cast<uint32_t>(size);
    }
    if (offsetNeeds64) {
        h.LocalHeaderOffset = kEscape32;
        item.RelOffsetLH64 = static_cast<uint64_t>(offset);
    } else {
        h.LocalHeaderOffset = static_cast<uint32_t>(offset);
    }
    DoOnFileProgress(name, 100.0, poUpdate, ppEnd, cancel);
    return true;
}

bool TZABaseArchiver::CompressEntry(rtl::TStream& source, int64_t size, const TZADirItem& item, uint16_t method,
                                    TAESCryptoTransform* aes, TZAPkzipKeys* keys, rtl::TStream& target,
                                    uint32_t& crc, uint64_t& compressed)
{
    const int mode = item.CompressionLevel;
    const auto inSize =
        static_cast<uint32_t>(std::max<int64_t>(1, std::min<int64_t>(BufferSizeForMode(mode), size)));
    std::vector<uint8_t> in(inSize);
    compressed = 0;

    uint32_t runningCrc = 0xFFFFFFFF;
    const int64_t start = source.Position();
    if (keys) {
        // The last byte of the classic encryption header is the high byte of
        // the CRC-32, so the CRC is computed before the data is written.
        int64_t done = 0;
        while (done < size) {
            const int32_t got =
                source.Read(in.data(), static_cast<int32_t>(std::min<int64_t>(inSize, size - done)));
            if (got <= 0)
                break;
            runningCrc = UpdateCrc32(runningCrc, in.data(), got);
            done += got;
        }
        source.SetPosition(start);
        uint8_t header[kClassicHeaderSize];
        SecureRandomBuffer(header, kClassicHeaderSize - 1);
        header[kClassicHeaderSize - 1] = static_cast<uint8_t>(~runningCrc >> 24);
        EncryptHeader(*keys, item.Password, header);
        WriteWithRetry(target, header, kClassicHeaderSize);
        compressed += kClassicHeaderSize;
        runningCrc = 0xFFFFFFFF;
    } else if (aes) {
        const std::vector<uint8_t> header = aes->GetHeader();
        WriteWithRetry(target, header.data(), static_cast<uint32_t>(header.size()));
        compressed += header.size();
    }

    std::vector<uint8_t> encrypted;
    auto emit = [&](const uint8_t* data, uint32_t count) {
        if (count == 0)
            return;
        const uint8_t* out = data;
        if (keys || aes) {
            encrypted.assign(data, data + count);
            if (keys)
                EncryptBuffer(encrypted.data(), count, *keys);
            else
                aes->EncryptBuffer(encrypted.data(), 0, encrypted.data(), 0, static_cast<int32_t>(count));
            out = encrypted.data();
        }
        WriteWithRetry(target, out, count);
        compressed += count;
    };

    BytesDone = 0;
    int64_t readTotal = 0;
    bool cancelled = false;
    auto progress = [&]() {
        bool cancel = false;
        const double fraction = size > 0 ? static_cast<double>(readTotal) / static_cast<double>(size) : 1.0;
        DoOnFileProgress(item.Name, fraction * 100.0, poUpdate, ppProcess, cancel);
        if (!cancel && SelectedCount > 0)
            DoOnOverallProgress((ProcessedCount + fraction) / SelectedCount * 100.0, poUpdate, ppProcess, cancel);
        if (cancel) {
            Cancel = true;
            cancelled = true;
        }
    };

    if (method == kMethodDeflated) {
        Deflater deflater(std::min(mode, 9));
        if (!deflater.Ok())
            throw EZAException(zeInvalidData, this);
        const uint32_t outSize = (inSize + inSize / 10 + 267) & ~255u;
        std::vector<uint8_t> out(outSize);
        // zlib frames the deflate data with a 2-byte header and a 4-byte
        // Adler-32 trailer; a zip entry holds the raw deflate data only.
        uint32_t headerLeft = 2;
        std::vector<uint8_t> held;  // the last 4 bytes seen, possibly the trailer
        auto take = [&](const uint8_t* data, uint32_t count) {
            const uint32_t skip = std::min(headerLeft, count);
            headerLeft -= skip;
            data += skip;
            count -= skip;
            held.insert(held.end(), data, data + count);
            if (held.size() > 4) {
                const auto ready = static_cast<uint32_t>(held.size() - 4);
                emit(held.data(), ready);
                held.erase(held.begin(), held.begin() + ready);
            }
        };
        z_stream& z = deflater.Stream();
        bool finished = false;
        while (!finished && !cancelled) {
            int32_t got = 0;
            if (readTotal < size)
                got = source.Read(in.data(), static_cast<int32_t>(std::min<int64_t>(inSize, size - readTotal)));
            if (got < 0)
                got = 0;
            readTotal += got;
            runningCrc = UpdateCrc32(runningCrc, in.data(), got);
            const bool last = got == 0 || readTotal >= size;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(got);
            int result = Z_OK;
            do {
                z.next_out = out.data();
                z.avail_out = outSize;
                result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
                if (result == Z_STREAM_ERROR)
                    throw EZAException(zeInvalidData, this);
                take(out.data(), outSize - z.avail_out);
            } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
            finished = last;
            BytesDone = readTotal;
            if (ProgressEnabled)
                progress();
        }
    } else {
        while (readTotal < size && !cancelled) {
            const int32_t got =
                source.Read(in.data(), static_cast<int32_t>(std::min<int64_t>(inSize, size - readTotal)));
            if (got <= 0)
                break;
            readTotal += got;
            runningCrc = UpdateCrc32(runningCrc, in.data(), got);
            emit(in.data(), static_cast<uint32_t>(got));
            BytesDone = readTotal;
            if (ProgressEnabled)
                progress();
        }
    }
    if (cancelled)
        return false;
    if (readTotal != size)
        throw EZAException(zeInvalidCompressedSize, {size, readTotal}, this);
    if (aes) {
        const std::vector<uint8_t> code = aes->GetAuthCode();
        WriteWithRetry(target, code.data(), static_cast<uint32_t>(code.size()));
        compressed += code.size();
    }
    crc = ~runningCrc;
    return true;
}

}  // namespace zip
