#include "zip/ZADirManager.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "zip/ZAConst.h"
#include "zip/ZAInflate.h"
#include "zip/ZAUClasses.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAUSystem.h"
#include "zip/ZipArchiver.h"

namespace zip {

namespace {

// Native code of a damaged directory.

std::string ReadBytes(rtl::TStream& stream, int64_t position, size_t count)
{
    std::string out(count, '\0');
    stream.SetPosition(position);
    if (count > 0 && stream.Read(out.data(), static_cast<int32_t>(count)) != static_cast<int32_t>(count))
        throw EZAException(zeArchiveDamaged);
    return out;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Finds the next signature at or after from; -1 when none before limit.
int64_t ScanFor(rtl::TStream& stream, uint32_t signature, int64_t from, int64_t limit, size_t chunk)
{
    std::vector<uint8_t> buffer(chunk);
    int64_t pos = from;
    while (pos + 4 <= limit) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(chunk), limit - pos));
        stream.SetPosition(pos);
        const int32_t got = stream.Read(buffer.data(), count);
        if (got < 4)
            return -1;
        for (int32_t i = 0; i + 4 <= got; ++i)
            if (buffer[static_cast<size_t>(i)] == (signature & 0xFF) && GetU32(buffer.data() + i) == signature)
                return pos + i;
        if (got < count)
            return -1;
        pos += got - 3;  // chunks overlap by the signature length
    }
    return -1;
}

}  // namespace

// --- TZADirItem ------------------------------------------------------------------

uint64_t TZADirItem::CompressedSize() const
{
    return CentralDir.CompressedSize == 0xFFFFFFFF && HasZip64 ? CompSize64 : CentralDir.CompressedSize;
}

uint64_t TZADirItem::UncompressedSize() const
{
    return CentralDir.UncompressedSize == 0xFFFFFFFF && HasZip64 ? UncompSize64 : CentralDir.UncompressedSize;
}

uint64_t TZADirItem::LocalHeaderOffset() const
{
    return CentralDir.LocalHeaderOffset == 0xFFFFFFFF && HasZip64 ? RelOffsetLH64 : CentralDir.LocalHeaderOffset;
}

bool TZADirItem::HasFolderName() const { return !Name.empty() && (Name.back() == L'/' || Name.back() == L'\\'); }

bool TZADirItem::HoldsData() const { return CompressedSize() != 0 || UncompressedSize() != 0; }

bool TZADirItem::IsDirectory() const
{
    // Some makers set the folder attribute on files: an entry that holds data
    // is a folder only by its name.
    return HasFolderName() || ((CentralDir.ExternalAttributes & FILE_ATTRIBUTE_DIRECTORY) && !HoldsData());
}

// --- TZAStringHash ---------------------------------------------------------------

TZAStringHash::TZAStringHash(size_t buckets) : buckets_(std::max<size_t>(buckets, 1)) {}

uint32_t TZAStringHash::HashOf(const std::wstring& key)
{
    uint32_t h = 0;
    for (wchar_t c : key)
        h = ((h << 2) | (h >> 30)) ^ static_cast<uint16_t>(c);
    return h;
}

void TZAStringHash::Add(const std::wstring& key, int32_t value)
{
    auto& bucket = buckets_[HashOf(key) % buckets_.size()];
    bucket.insert(bucket.begin(), Node{key, value});
}

void TZAStringHash::Remove(const std::wstring& key)
{
    auto& bucket = buckets_[HashOf(key) % buckets_.size()];
    for (auto it = bucket.begin(); it != bucket.end(); ++it)
        if (it->key == key) {
            bucket.erase(it);
            return;
        }
}

int32_t TZAStringHash::ValueOf(const std::wstring& key) const
{
    for (const Node& node : buckets_[HashOf(key) % buckets_.size()])
        if (node.key == key)
            return node.value;
    return -1;
}

// --- TZAHashedStringList ---------------------------------------------------------

std::wstring TZAHashedStringList::KeyOf(const std::wstring& s) const { return CaseSensitive() ? s : WideLowerCase(s); }

std::wstring TZAHashedStringList::NameKeyOf(const std::wstring& s) const
{
    size_t p = s.find(NameValueSeparator);
    return KeyOf(p == std::wstring::npos ? std::wstring() : s.substr(0, p));
}

int TZAHashedStringList::Add(const std::wstring& s)
{
    BeginUpdate();
    int index = TUniStringList::Add(s);
    EndUpdate();
    nameHashValid_ = false;
    if (valueHashValid_) {
        if (index != GetCount() - 1) {
            valueHashValid_ = false;  // a sorted insert moved later indices
        } else {
            valueHash_->Add(KeyOf(s), index);
            if (static_cast<size_t>(GetCount()) > 5 * valueHash_->BucketCount())
                valueHashValid_ = false;
        }
    }
    return index;
}

void TZAHashedStringList::Put(int index, const std::wstring& s)
{
    const std::wstring old = Get(index);
    BeginUpdate();
    TUniStringList::Put(index, s);
    EndUpdate();
    nameHashValid_ = false;
    if (valueHashValid_) {
        valueHash_->Remove(KeyOf(old));
        valueHash_->Add(KeyOf(s), index);
    }
}

int TZAHashedStringList::IndexOf(const std::wstring& s) const
{
    if (!valueHashValid_) {
        valueHash_ = std::make_unique<TZAStringHash>(std::max(GetCount(), 1000));
        for (int i = GetCount() - 1; i >= 0; --i)  // head insertion: the first index wins
            valueHash_->Add(KeyOf(Get(i)), i);
        valueHashValid_ = true;
    }
    return valueHash_->ValueOf(KeyOf(s));
}

int TZAHashedStringList::IndexOfName(const std::wstring& name) const
{
    if (!nameHashValid_) {
        nameHash_ = std::make_unique<TZAStringHash>(256);
        for (int i = GetCount() - 1; i >= 0; --i) {
            const std::wstring s = Get(i);
            if (s.find(NameValueSeparator) != std::wstring::npos)
                nameHash_->Add(NameKeyOf(s), i);
        }
        nameHashValid_ = true;
    }
    return nameHash_->ValueOf(KeyOf(name));
}

void TZAHashedStringList::Clear()
{
    TUniStringList::Clear();
    valueHash_.reset();
    nameHash_.reset();
    valueHashValid_ = nameHashValid_ = false;
}

void TZAHashedStringList::Changed()
{
    if (updateCount_ == 0) {
        valueHashValid_ = false;
        nameHashValid_ = false;
    }
    TUniStringList::Changed();
}

// --- TZADirArray -----------------------------------------------------------------

void TZADirArray::SetCount(int n)
{
    if (n < 0)
        n = 0;
    if (n == 0) {
        items_.clear();
        items_.shrink_to_fit();
        count_ = 0;
        return;
    }
    if (n > static_cast<int>(items_.capacity())) {
        step_ = std::min(step_ * 2, 10000);
        items_.reserve(std::max<size_t>(items_.capacity() + static_cast<size_t>(step_), static_cast<size_t>(n)));
    }
    if (n > count_)
        items_.resize(static_cast<size_t>(n));
    count_ = n;
}

TZADirItem TZADirArray::GetItem(int index) const
{
    if (index < 0 || index >= count_)
        throw EZAException(zeGetItemOutOfBounds);
    return items_[static_cast<size_t>(index)];
}

TZADirItem* TZADirArray::ItemPointer(int index)
{
    if (index < 0 || index >= count_)
        throw EZAException(zeItemPointerOutOfBounds);
    return &items_[static_cast<size_t>(index)];
}

const TZADirItem* TZADirArray::ItemPointer(int index) const
{
    if (index < 0 || index >= count_)
        throw EZAException(zeItemPointerOutOfBounds);
    return &items_[static_cast<size_t>(index)];
}

void TZADirArray::SetItem(int index, const TZADirItem& item)
{
    if (index < 0 || index >= count_)
        throw EZAException(zeSetItemOutOfBounds);
    items_[static_cast<size_t>(index)] = item;
    const std::wstring key = WideLowerCase(item.Name);
    if (names_.Count() < index + 1) {
        if (index != names_.Count())
            throw EZAException(zeNameHashSetItem);
        names_.Add(key);
    } else {
        names_.Put(index, key);
    }
}

void TZADirArray::SetItemName(int index, const std::wstring& name)
{
    ItemPointer(index)->Name = name;
    const std::wstring key = WideLowerCase(name);
    if (names_.Count() < index + 1) {
        if (index != names_.Count())
            throw EZAException(zeNameHashSetName);
        names_.Add(key);
    } else {
        names_.Put(index, key);
    }
}

void TZADirArray::Delete(int index)
{
    if (index < 0 || index >= count_)
        throw EZAException(zeDeleteItemOutOfBounds);
    items_.erase(items_.begin() + index);
    if (index < names_.Count())
        names_.Delete(index);
    --count_;
}

void TZADirArray::Assign(const TZADirArray& other)
{
    Clear();
    SetCount(other.Count());
    for (int i = 0; i < other.Count(); ++i)
        SetItem(i, other.items_[static_cast<size_t>(i)]);
}

void TZADirArray::ClearProcessed()
{
    for (int i = 0; i < count_; ++i)
        items_[static_cast<size_t>(i)].Processed = false;
}

void TZADirArray::Clear()
{
    SetCount(0);
    names_.Clear();
}

// --- TZADirManager ---------------------------------------------------------------

TZADirManager::TZADirManager(rtl::TStream* stream, bool inMemory, TZABaseArchiver* owner)
    : stream_(stream), inMemory_(inMemory), owner_(owner)
{
    foreignStream_ = owner_ == nullptr || stream_ != owner_->ArchiveStream();
    ResetEndRecord();
    if (inMemory_ && owner_ && !owner_->FileName.empty() && stream_) {
        // An in-memory archive with a file name starts from that file.
        TUniFileStream file(owner_->FileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
        stream_->SetSize(0);
        stream_->SetPosition(0);
        stream_->CopyFrom(file, 0);
        baseOffset_ = file.Size();
    }
}

uint32_t TZADirManager::LocalSignature() const { return kLocalSig[endRecord_.Signature == kEndSigAlternative ? 0 : 1]; }

uint32_t TZADirManager::CentralSignature() const
{
    return kCentralSig[endRecord_.Signature == kEndSigAlternative ? 0 : 1];
}

void TZADirManager::ResetEndRecord()
{
    items_.Clear();
    endRecord_ = TZAEndRecord();
    endRecord_.Signature = (owner_ && owner_->SignatureSet == 0) ? kEndSigAlternative : kEndSigStandard;
}

int64_t TZADirManager::FindEndRecord()
{
    int64_t pos = -1;
    if (!owner_ || owner_->SignatureSet == 1) {
        pos = FindEndRecordPosition(*stream_, kEndSigStandard);
    } else {
        pos = FindEndRecordPosition(*stream_, kEndSigAlternative);
        if (pos < 0)
            pos = FindEndRecordPosition(*stream_, kEndSigStandard);
    }
    return pos;
}

void TZADirManager::ParseName(TZADirItem& item, const std::string& rawName)
{
    // Flag bit 11: the name is UTF-8 (a valid Unicode name field still wins,
    // it is read afterwards).
    if ((item.CentralDir.Flags & kFlagUtf8Name) && Utf8Decode(rawName, item.Name))
        return;
    const bool oem = !owner_ || owner_->Options().OEMFileNames;
    item.Name = StringToWideStringEx(rawName, oem ? CP_OEMCP : 0);
}

void TZADirManager::InterpretExtraFields(TZADirItem& item)
{
    TZACentralHeader& h = item.CentralDir;
    // Values a short ZIP64 field does not reach keep their escape values.
    item.UncompSize64 = h.UncompressedSize;
    item.CompSize64 = h.CompressedSize;
    item.RelOffsetLH64 = h.LocalHeaderOffset;
    item.DiskNumberStart64 = h.DiskNumberStart;
    for (const TZAExtraField& field : item.ExtraFields) {
        const uint8_t* p = field.Data.data();
        const size_t size = field.Data.size();
        if (field.Id == kExtraZip64) {
            size_t pos = 0;
            if (h.UncompressedSize == 0xFFFFFFFF && pos + 8 <= size) {
                item.UncompSize64 = GetU64(p + pos);
                pos += 8;
            }
            if (h.CompressedSize == 0xFFFFFFFF && pos + 8 <= size) {
                item.CompSize64 = GetU64(p + pos);
                pos += 8;
            }
            if (h.LocalHeaderOffset == 0xFFFFFFFF && pos + 8 <= size) {
                item.RelOffsetLH64 = GetU64(p + pos);
                pos += 8;
            }
            if (h.DiskNumberStart == 0xFFFF && pos + 2 <= size)
                item.DiskNumberStart64 = GetU16(p + pos);
            item.HasZip64 = true;
        } else if (field.Id == kExtraUnicodeName) {
            if (size >= 8 && std::memcmp(p, "NUCX", 4) == 0) {
                const uint32_t units = GetU32(p + 4);
                if (units <= (size - 8) / 2) {
                    std::wstring name(units, L'\0');
                    for (uint32_t i = 0; i < units; ++i)
                        name[i] = static_cast<wchar_t>(GetU16(p + 8 + 2 * i));
                    item.Name = name;
                }
            }
        } else if (field.Id == kExtraAES && h.VersionNeeded < kVersionAlternative && size >= 7) {
            const uint8_t strength = p[4];
            if (strength >= 1 && strength <= 3)
                item.AESStrength = strength;
            item.RealMethod = GetU16(p + 5);
        }
    }
}

void TZADirManager::ReadDirectory()
{
    ResetEndRecord();
    baseOffset_ = 0;
    isZip64_ = false;
    zip64EndPos_ = -1;
    recovered_ = false;
    countDisagrees_ = false;
    trailingBytes_ = 0;
    const int64_t streamSize = stream_->Size();
    archiveSize_ = streamSize;

    const int64_t endPos = FindEndRecord();
    endRecordFound_ = endPos >= 0;
    if (endRecordFound_ && !ReadEndRecords(endPos, streamSize))
        endRecordFound_ = false;
    if (!endRecordFound_) {
        Recover();
        return;
    }
    if (endRecord_.DiskNumber == 0xFFFF && isZip64_ && locator_.TotalDisks == 0)
        throw EZAException(zeArchiveDamaged);  // a set of no volumes
    lastVolume_ = endRecord_.DiskNumber != 0xFFFF ? endRecord_.DiskNumber : isZip64_ ? locator_.TotalDisks - 1 : 0;
    const uint64_t dirSize = isZip64_ ? zip64End_.CentralDirSize : endRecord_.CentralDirSize;
    const uint64_t count = isZip64_ ? zip64End_.EntriesCentralDir : endRecord_.EntriesCentralDir;
    const bool multiVolume = owner_ && owner_->SpanningMode() != TZASpanningMode::smNone;
    const std::string dir =
        multiVolume ? ReadDirectoryFromVolumes(endPos, dirSize, count) : ReadDirectoryBeforeEnd(endPos, dirSize, count);
    ParseDirectory(dir, count);
    // The end record's own count, where it is not the ZIP64 escape, must
    // agree with the directory too.
    if (isZip64_ && endRecord_.EntriesCentralDir != 0xFFFF &&
        endRecord_.EntriesCentralDir != static_cast<uint64_t>(items_.Count())) {
        if (!owner_ || !owner_->RecoverDamaged)
            throw EZAException(zeArchiveDamaged);
        countDisagrees_ = true;
    }
    if (!multiVolume && (!owner_ || !owner_->RecoverDamaged)) {
        uint64_t sum = 0;
        for (int i = 0; i < items_.Count(); ++i)
            sum += items_.ItemPointer(i)->CompressedSize();
        if (sum > static_cast<uint64_t>(streamSize))
            throw EZAException(zeArchiveDamaged);
    }
    if (lastVolume_ == 0) {
        FixBaseOffset(endPos);
        if (!multiVolume)
            RefuseOverlaps();
    }
}

bool TZADirManager::ReadEndRecords(int64_t endPos, int64_t streamSize)
{
    const std::string raw = ReadBytes(*stream_, endPos, kEndRecordSize);
    endRecord_.Parse(Bytes(raw));
    // A comment that runs past the end of the file is cut to the file.
    endRecord_.CommentLength = static_cast<uint16_t>(
        std::min<int64_t>(endRecord_.CommentLength, streamSize - endPos - static_cast<int64_t>(kEndRecordSize)));
    comment_ = ReadBytes(*stream_, endPos + kEndRecordSize, endRecord_.CommentLength);
    // Bytes behind the record and its comment (padding to a block size, say)
    // belong to no record and are left alone.
    trailingBytes_ = streamSize - endPos - static_cast<int64_t>(kEndRecordSize) - endRecord_.CommentLength;
    if (endPos > static_cast<int64_t>(kZip64LocatorSize)) {
        const int64_t locatorPos = endPos - static_cast<int64_t>(kZip64LocatorSize);
        const std::string locator = ReadBytes(*stream_, locatorPos, kZip64LocatorSize);
        if (GetU32(Bytes(locator)) == kZip64LocatorSig) {
            locator_.Parse(Bytes(locator));
            zip64EndPos_ = FindZip64EndRecord(locatorPos, streamSize);
            if (zip64EndPos_ < 0)
                throw EZAException(zeZip64EndRecordNotFound);
            zip64End_.Parse(Bytes(ReadBytes(*stream_, zip64EndPos_, kZip64EndSize)));
            isZip64_ = true;
        }
    }
    // A ZIP64 entry count without the ZIP64 records.
    return isZip64_ || endRecord_.EntriesCentralDir != 0xFFFF;
}

int64_t TZADirManager::FindZip64EndRecord(int64_t locatorPos, int64_t streamSize)
{
    auto recordAt = [&](int64_t at) {
        return at >= 0 && at + static_cast<int64_t>(kZip64EndSize) <= streamSize &&
               GetU32(Bytes(ReadBytes(*stream_, at, 4))) == kZip64EndSig;
    };
    // The locator's offset counts from the start of the archive. Bytes put
    // in front of an archive (a self-extractor or script stub) shift every
    // record: the record then ends where the locator starts, which is where
    // the writer puts it.
    if (locator_.EndRecordOffset <= static_cast<uint64_t>(streamSize) &&
        recordAt(static_cast<int64_t>(locator_.EndRecordOffset)))
        return static_cast<int64_t>(locator_.EndRecordOffset);
    const int64_t behind = locatorPos - static_cast<int64_t>(kZip64EndSize);
    if (recordAt(behind) && static_cast<uint64_t>(behind) > locator_.EndRecordOffset)
        return behind;
    return -1;
}

std::string TZADirManager::ReadDirectoryFromVolumes(int64_t endPos, uint64_t dirSize, uint64_t count)
{
    // A volume set: the directory starts at its stored offset on the volume
    // that holds it and may run on into the following volumes.
    const uint32_t dirVolume = endRecord_.StartDiskNumber != 0xFFFF ? endRecord_.StartDiskNumber
                               : isZip64_                           ? zip64End_.StartDiskNumber
                                                                    : 0;
    const auto dirPos = isZip64_ ? zip64End_.CentralDirOffset : static_cast<uint64_t>(endRecord_.CentralDirOffset);
    // Untrusted values: at least 46 bytes per entry, a volume of the set,
    // and on the volume of the end records, room in front of them.
    const auto dirEnd = static_cast<uint64_t>(isZip64_ ? zip64EndPos_ : endPos);
    if (count > dirSize / kCentralHeaderSize || dirVolume > lastVolume_ ||
        (dirVolume == lastVolume_ && (dirPos > dirEnd || dirSize > dirEnd - dirPos)))
        throw EZAException(zeArchiveDamaged);
    TZAVolumeNumberInfo& current = owner_->VolumeInfo();
    current.LastVolumeNumber = static_cast<int32_t>(lastVolume_);
    if (current.VolumeState == TZAVolumeNumberInfo::vnsLast)
        current.VolumeNumber = static_cast<int32_t>(lastVolume_);
    TZAVolumeNumberInfo wanted;
    wanted.LastVolumeNumber = static_cast<int32_t>(lastVolume_);
    if (dirVolume == lastVolume_)
        wanted.SetLast();
    else if (dirVolume == 0)
        wanted.SetFirst();
    else
        wanted.SetNumber(static_cast<int32_t>(dirVolume));
    owner_->SwitchVolume(wanted);
    stream_ = owner_->ArchiveStream();
    if (dirPos > static_cast<uint64_t>(stream_->Size()))
        throw EZAException(zeArchiveDamaged);
    centralDirPosition_ = static_cast<int64_t>(dirPos);
    stream_->SetPosition(static_cast<int64_t>(dirPos));
    // Record by record, so that what is held in memory is what the volumes
    // hold, never what the end record claims: the directory's records, then
    // at most the directory's digital signature.
    std::string dir;
    uint64_t records = 0;
    auto read = [&](size_t n) {
        const size_t at = dir.size();
        dir.resize(at + n);
        if (n > 0 && owner_->ReadAcrossVolumes(dir.data() + at, static_cast<int32_t>(n)) != static_cast<int32_t>(n))
            throw EZAException(zeArchiveDamaged);
        return reinterpret_cast<const uint8_t*>(dir.data() + at);
    };
    while (dir.size() < dirSize) {
        const uint64_t left = dirSize - dir.size();
        if (left < 6)
            throw EZAException(zeArchiveDamaged);
        const uint8_t* head = read(6);
        if (GetU32(head) == kDigitalSignatureSig && records >= count && GetU16(head + 4) == left - 6) {
            read(GetU16(head + 4));
            break;
        }
        if (GetU32(head) != CentralSignature() || left < kCentralHeaderSize)
            throw EZAException(zeArchiveDamaged);
        head = read(kCentralHeaderSize - 6) - 6;
        const uint64_t rest = static_cast<uint64_t>(GetU16(head + 28)) + GetU16(head + 30) + GetU16(head + 32);
        if (rest > left - kCentralHeaderSize)
            throw EZAException(zeArchiveDamaged);
        read(static_cast<size_t>(rest));
        ++records;
    }
    stream_ = owner_->ArchiveStream();
    return dir;
}

std::string TZADirManager::ReadDirectoryBeforeEnd(int64_t endPos, uint64_t dirSize, uint64_t count)
{
    // The directory lies directly before the end records; its stored offset
    // is not used, so data added in front of the archive does not matter.
    const int64_t dirEnd = isZip64_ ? zip64EndPos_ : endPos;
    // Untrusted values: the directory must fit in front of the end records
    // and hold at least 46 bytes per entry.
    if (dirEnd < 0 || dirSize > static_cast<uint64_t>(dirEnd) || count > dirSize / kCentralHeaderSize)
        throw EZAException(zeArchiveDamaged);
    int64_t dirPos = dirEnd - static_cast<int64_t>(dirSize);
    // A stored offset in front of that means bytes put in front of the
    // archive, unless directory records run from there without a gap up to
    // it: then the directory starts there, and the end records count too
    // few of its entries.
    const uint64_t stored = isZip64_ ? zip64End_.CentralDirOffset : endRecord_.CentralDirOffset;
    if (stored < static_cast<uint64_t>(dirPos) && RecordsRunUpTo(static_cast<int64_t>(stored), dirPos)) {
        if (!owner_ || !owner_->RecoverDamaged)
            throw EZAException(zeArchiveDamaged);
        dirPos = static_cast<int64_t>(stored);
        countDisagrees_ = true;
    }
    centralDirPosition_ = dirPos;
    return ReadBytes(*stream_, dirPos, static_cast<size_t>(dirEnd - dirPos));
}

bool TZADirManager::RecordsRunUpTo(int64_t from, int64_t to)
{
    uint8_t head[kCentralHeaderSize];
    while (from + static_cast<int64_t>(kCentralHeaderSize) <= to) {
        stream_->SetPosition(from);
        if (stream_->Read(head, kCentralHeaderSize) != static_cast<int32_t>(kCentralHeaderSize) ||
            GetU32(head) != CentralSignature())
            return false;
        from += static_cast<int64_t>(kCentralHeaderSize) + GetU16(head + 28) + GetU16(head + 30) + GetU16(head + 32);
    }
    return from == to;
}

void TZADirManager::ParseDirectory(const std::string& dir, uint64_t count)
{
    const uint8_t* base = Bytes(dir);
    size_t pos = 0;
    // A whole central record at pos: its size, else 0.
    auto recordSize = [&]() -> size_t {
        if (pos + kCentralHeaderSize > dir.size() || GetU32(base + pos) != CentralSignature())
            return 0;
        const size_t total =
            kCentralHeaderSize + GetU16(base + pos + 28) + GetU16(base + pos + 30) + GetU16(base + pos + 32);
        return pos + total <= dir.size() ? total : 0;
    };
    items_.SetCount(static_cast<int>(count));
    for (int i = 0;; ++i) {
        if (i >= static_cast<int>(count)) {
            // The directory holds more records than the end record counts:
            // the count is damaged. Recovery reads every record there.
            if (recordSize() == 0)
                break;
            if (!owner_ || !owner_->RecoverDamaged)
                throw EZAException(zeArchiveDamaged);
            countDisagrees_ = true;
            items_.SetCount(i + 1);
        }
        const size_t total = recordSize();
        if (total == 0)
            throw EZAException(zeArchiveDamaged);
        TZADirItem item;
        item.CentralDir.Parse(base + pos);
        TZACentralHeader& h = item.CentralDir;
        item.RealMethod = h.Method;
        const char* p = dir.data() + pos + kCentralHeaderSize;
        ParseName(item, std::string(p, h.NameLength));
        item.ExtraFields = ParseExtraFields(base + pos + kCentralHeaderSize + h.NameLength, h.ExtraLength);
        InterpretExtraFields(item);
        item.Comment.assign(p + h.NameLength + h.ExtraLength, h.CommentLength);
        items_.SetItem(i, item);
        pos += total;
    }
}

void TZADirManager::FixBaseOffset(int64_t endRecordPosition)
{
    if (items_.Count() == 0) {
        baseOffset_ = endRecordPosition;
        return;
    }
    const TZADirItem& first = *items_.ItemPointer(0);
    const uint32_t signature = LocalSignature();
    int64_t from =
        static_cast<int64_t>(std::min<uint64_t>(first.LocalHeaderOffset(), static_cast<uint64_t>(endRecordPosition)));
    baseOffset_ = 0;
    const uint64_t storedDirOffset = isZip64_ ? zip64End_.CentralDirOffset : endRecord_.CentralDirOffset;
    const bool bytesInFront = static_cast<uint64_t>(centralDirPosition_) > storedDirOffset;
    while (true) {
        const int64_t hit = ScanFor(*stream_, signature, from, endRecordPosition, 10000);
        if (hit < 0)
            break;
        // A header at the start of the file is entry 0's, unless the
        // directory lies behind where the end record says (bytes in front):
        // then the archive may lie inside another one's data, whose first
        // header is compared like any other.
        if (hit == 0 && !bytesInFront) {
            baseOffset_ = 0;
            break;
        }
        if (hit + static_cast<int64_t>(kLocalHeaderSize) <= endRecordPosition) {
            const std::string raw = ReadBytes(*stream_, hit, kLocalHeaderSize);
            TZALocalHeader local;
            local.Parse(Bytes(raw));
            const TZACentralHeader& c = first.CentralDir;
            // With a data descriptor the local header carries no CRC and
            // sizes; a size escaped in either header is in its ZIP64 field.
            const bool descriptor = local.Flags & kFlagDataDescriptor;
            auto sameSize = [](uint32_t a, uint32_t b) { return a == b || a == 0xFFFFFFFF || b == 0xFFFFFFFF; };
            if (local.VersionNeeded == c.VersionNeeded && local.Flags == c.Flags && local.Method == c.Method &&
                local.Time == c.Time && local.Date == c.Date &&
                (descriptor || (local.Crc32 == c.Crc32 && sameSize(local.CompressedSize, c.CompressedSize) &&
                                sameSize(local.UncompressedSize, c.UncompressedSize)))) {
                baseOffset_ = hit;
                break;
            }
        }
        from = hit + 1;
    }
    for (int i = 0; i < items_.Count(); ++i) {
        const TZADirItem& item = *items_.ItemPointer(i);
        if (item.CompressedSize() == 0)
            continue;
        if (item.LocalHeaderOffset() < static_cast<uint64_t>(baseOffset_)) {
            for (int k = 0; k < items_.Count(); ++k) {
                TZADirItem& shifted = *items_.ItemPointer(k);
                if ((shifted.CentralDir.ExternalAttributes & FILE_ATTRIBUTE_DIRECTORY) && !shifted.HoldsData())
                    continue;
                if (shifted.CentralDir.LocalHeaderOffset == 0xFFFFFFFF && shifted.HasZip64)
                    shifted.RelOffsetLH64 += static_cast<uint64_t>(baseOffset_);
                else
                    shifted.CentralDir.LocalHeaderOffset += static_cast<uint32_t>(baseOffset_);
            }
        }
        break;
    }
}

void TZADirManager::RefuseOverlaps()
{
    // Each entry that is read (folders are not) spans its local header and
    // its data, cut at the directory as decoding cuts it. Two entries on one
    // local header, or data running over another entry's header, make the
    // same bytes extract more than once: the pattern of a zip bomb.
    struct Span {
        uint64_t start, end;
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(items_.Count()));
    const uint32_t signature = LocalSignature();
    const auto dataLimit = static_cast<uint64_t>(centralDirPosition_);
    uint8_t raw[kLocalHeaderSize];
    for (int i = 0; i < items_.Count(); ++i) {
        const TZADirItem& item = *items_.ItemPointer(i);
        const uint64_t start = item.LocalHeaderOffset();
        if (item.IsDirectory() || start + kLocalHeaderSize > dataLimit)
            continue;
        stream_->SetPosition(static_cast<int64_t>(start));
        if (stream_->Read(raw, kLocalHeaderSize) != static_cast<int32_t>(kLocalHeaderSize) || GetU32(raw) != signature)
            continue;  // no local header there: decoding the entry fails
        const uint64_t dataStart = start + kLocalHeaderSize + GetU16(raw + 26) + GetU16(raw + 28);
        const uint64_t end = std::min(dataLimit, dataStart + std::min<uint64_t>(item.CompressedSize(), dataLimit));
        spans.push_back({start, std::max(end, start + kLocalHeaderSize)});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].start < spans[i - 1].end)
            throw EZAException(zeArchiveDamaged);
}

void TZADirManager::Recover()
{
    items_.Clear();
    recovered_ = true;
    if (owner_ && owner_->SpanningMode() == TZASpanningMode::smSpanning)
        throw EZAException(zeSpannedArchiveDamaged);
    const int64_t size = stream_->Size();
    archiveSize_ = size;
    // Entries follow each other: where an entry read whole ends, the next
    // local header starts, or what ends the entries. Anything else there is
    // an entry that cannot be read, and the archive is damaged rather than
    // read without it. Bytes in front of the first entry are a stub, unless
    // they are an entry themselves.
    int64_t pos = 0;
    int64_t expected = -1;  // the end of the entry read last, when known
    while (true) {
        const int64_t hit = ScanFor(*stream_, LocalSignature(), pos, size, 65535);
        if (expected >= 0 && hit != expected) {
            if (!EndsEntries(expected, size))
                throw EZAException(zeArchiveDamaged);
            break;
        }
        if (hit < 0)
            break;
        if (items_.Count() == 0 && hit > 0 && DamagedEntryInFront(hit))
            throw EZAException(zeArchiveDamaged);
        TZADirItem item;
        const int64_t end = RecoverEntry(hit, size, item);
        if (end == kCutEntry) {
            // A header cut by the end of the file: an entry where one was
            // expected, else a signature that happens to stand in data.
            if (expected >= 0)
                throw EZAException(zeArchiveDamaged);
            pos = hit + 4;
            continue;
        }
        const int index = items_.Count();
        items_.SetCount(index + 1);
        items_.SetItem(index, item);
        // Continue behind the entry's data when its size is known, so that
        // archives stored inside the archive do not show as entries.
        expected = end;
        pos = end >= 0 ? end : hit + 4;
    }
    if (items_.Count() == 0)
        throw EZAException(zeNotAnArchive);  // neither an end record nor a local header: not an archive
}

int64_t TZADirManager::RecoverEntry(int64_t hit, int64_t size, TZADirItem& item)
{
    if (hit + static_cast<int64_t>(kLocalHeaderSize) > size)
        return kCutEntry;
    const std::string raw = ReadBytes(*stream_, hit, kLocalHeaderSize);
    TZALocalHeader local;
    local.Parse(Bytes(raw));
    const int64_t nameEnd = hit + static_cast<int64_t>(kLocalHeaderSize) + local.NameLength + local.ExtraLength;
    if (nameEnd > size)
        return kCutEntry;
    TZACentralHeader& h = item.CentralDir;
    h = CentralHeaderFromLocal(local);
    h.Signature = CentralSignature();
    h.LocalHeaderOffset = static_cast<uint32_t>(hit);
    item.RealMethod = local.Method;
    const std::string tail =
        ReadBytes(*stream_, hit + static_cast<int64_t>(kLocalHeaderSize), local.NameLength + local.ExtraLength);
    ParseName(item, tail.substr(0, local.NameLength));
    item.ExtraFields = ParseExtraFields(Bytes(tail) + local.NameLength, local.ExtraLength);
    InterpretExtraFields(item);
    // Local headers carry no attributes: only a name ending in a separator
    // makes a folder; any other entry, empty or not, is a file.
    h.ExternalAttributes = item.HasFolderName() ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (local.Flags & kFlagDataDescriptor)
        return RecoverStreamedSizes(item, nameEnd, size);
    const uint64_t end = static_cast<uint64_t>(nameEnd) + item.CompressedSize();
    return end <= static_cast<uint64_t>(size) ? static_cast<int64_t>(end) : -1;
}

int64_t TZADirManager::RecoverStreamedSizes(TZADirItem& item, int64_t dataStart, int64_t size)
{
    // The entry's descriptor is the first one that counts its data, from the
    // data's start to the descriptor.
    for (int64_t from = dataStart;;) {
        const int64_t d = ScanFor(*stream_, kDescriptorSig, from, size, 65535);
        if (d < 0)
            break;
        if (const int64_t end = TakeDescriptor(item, d, static_cast<uint64_t>(d - dataStart), size); end >= 0)
            return end;
        from = d + 1;
    }
    if (const int64_t end = MeasureFromData(item, dataStart, size); end >= 0)
        return end;
    item.SizesUnknown = true;
    return -1;
}

int64_t TZADirManager::TakeDescriptor(TZADirItem& item, int64_t at, uint64_t dataLength, int64_t size)
{
    // 32-bit sizes (16 bytes) or ZIP64 sizes (24 bytes): the form whose
    // compressed size is the data's length and behind which the next record
    // starts. (The low half of a ZIP64 size reads like a 32-bit one.)
    const std::string desc = ReadBytes(*stream_, at, static_cast<size_t>(std::min<int64_t>(size - at, 24)));
    const uint8_t* p = Bytes(desc);
    TZACentralHeader& h = item.CentralDir;
    const auto small = static_cast<int64_t>(kDescriptorSize), large = small + 8;
    if (desc.size() >= kDescriptorSize && GetU32(p + 8) == dataLength && RecordAt(at + small, size)) {
        h.Crc32 = GetU32(p + 4);
        h.CompressedSize = GetU32(p + 8);
        h.UncompressedSize = GetU32(p + 12);
        return at + small;
    }
    if (desc.size() >= 24 && GetU64(p + 8) == dataLength && RecordAt(at + large, size)) {
        h.Crc32 = GetU32(p + 4);
        item.CompSize64 = GetU64(p + 8);
        item.UncompSize64 = GetU64(p + 16);
        item.HasZip64 = true;
        h.CompressedSize = item.CompSize64 >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(item.CompSize64);
        h.UncompressedSize = item.UncompSize64 >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(item.UncompSize64);
        return at + large;
    }
    return -1;
}

bool TZADirManager::DamagedEntryInFront(int64_t first)
{
    // What lies in front of the first local header is a stub, unless it is
    // an entry whose signature alone is damaged: its header's lengths and
    // sizes (or its data descriptor) lead exactly up to that first header.
    if (first < static_cast<int64_t>(kLocalHeaderSize))
        return false;
    TZALocalHeader local;
    local.Parse(Bytes(ReadBytes(*stream_, 0, kLocalHeaderSize)));
    const auto dataStart = static_cast<int64_t>(kLocalHeaderSize) + local.NameLength + local.ExtraLength;
    if (!(local.Flags & kFlagDataDescriptor))
        return dataStart + static_cast<int64_t>(local.CompressedSize) == first;
    const auto descriptor = static_cast<int64_t>(kDescriptorSize);
    if (first - descriptor < dataStart)
        return false;
    const std::string desc = ReadBytes(*stream_, first - descriptor, kDescriptorSize);
    return GetU32(Bytes(desc)) == kDescriptorSig && GetU32(Bytes(desc) + 8) == first - descriptor - dataStart;
}

bool TZADirManager::RecordAt(int64_t at, int64_t size)
{
    if (EndsEntries(at, size))
        return true;
    uint8_t word[4];
    stream_->SetPosition(at);
    return stream_->Read(word, 4) == 4 && GetU32(word) == LocalSignature();
}

bool TZADirManager::EndsEntries(int64_t at, int64_t size)
{
    // The end of the file, or a record that follows the entries: the
    // directory, the end records, the archive extra data record or the
    // directory's digital signature.
    uint8_t word[4];
    if (at + 4 > size)
        return true;
    stream_->SetPosition(at);
    if (stream_->Read(word, 4) != 4)
        return true;
    const uint32_t signature = GetU32(word);
    return signature == CentralSignature() || signature == kEndSigStandard || signature == kEndSigAlternative ||
           signature == kZip64EndSig || signature == kZip64LocatorSig || signature == kArchiveExtraDataSig ||
           signature == kDigitalSignatureSig;
}

int64_t TZADirManager::MeasureFromData(TZADirItem& item, int64_t dataStart, int64_t size)
{
    // Only deflate data shows where it ends, and only without a cipher.
    TZACentralHeader& h = item.CentralDir;
    if (h.Method != kMethodDeflated || (h.Flags & kFlagEncrypted))
        return -1;
    const TZADeflatedExtent extent = MeasureDeflated(*stream_, dataStart, size);
    if (!extent.Ended || extent.Compressed >= 0xFFFFFFFF || extent.Uncompressed >= 0xFFFFFFFF)
        return -1;
    // What is left of the descriptor behind the data must hold the same
    // CRC-32 (after the signature, or without it).
    const int64_t dataEnd = dataStart + static_cast<int64_t>(extent.Compressed);
    const int64_t left = std::min<int64_t>(size - dataEnd, 8);
    const std::string tail = ReadBytes(*stream_, dataEnd, static_cast<size_t>(left));
    const size_t crcAt = left >= 4 && GetU32(Bytes(tail)) == kDescriptorSig ? 4 : 0;
    if (tail.size() < crcAt + 4 || GetU32(Bytes(tail) + crcAt) != extent.Crc32)
        return -1;
    h.Crc32 = extent.Crc32;
    h.CompressedSize = static_cast<uint32_t>(extent.Compressed);
    h.UncompressedSize = static_cast<uint32_t>(extent.Uncompressed);
    // Behind the CRC-32 come the sizes, 32-bit or ZIP64 ones, as far as the
    // file holds them.
    const int64_t afterCrc = dataEnd + static_cast<int64_t>(crcAt) + 4;
    return RecordAt(afterCrc + 8, size) || !RecordAt(afterCrc + 16, size) ? afterCrc + 8 : afterCrc + 16;
}

std::string TZADirManager::CentralRecord(TZADirItem& item) const
{
    const bool oem = !owner_ || owner_->Options().OEMFileNames;
    TZACentralHeader& h = item.CentralDir;
    std::vector<uint8_t> zip64;
    auto add64 = [&](uint64_t v) {
        uint8_t b[8];
        PutU64(b, v);
        zip64.insert(zip64.end(), b, b + 8);
    };
    if (h.UncompressedSize == 0xFFFFFFFF)
        add64(item.UncompSize64);
    if (h.CompressedSize == 0xFFFFFFFF)
        add64(item.CompSize64);
    if (h.LocalHeaderOffset == 0xFFFFFFFF)
        add64(item.RelOffsetLH64);
    if (h.DiskNumberStart == 0xFFFF) {
        uint8_t b[4];
        PutU32(b, item.DiskNumberStart64);
        zip64.insert(zip64.end(), b, b + 4);
    }
    std::string extra;
    if (!zip64.empty()) {
        uint8_t head[4];
        PutU16(head, kExtraZip64);
        PutU16(head + 2, static_cast<uint16_t>(zip64.size()));
        extra.append(reinterpret_cast<char*>(head), 4);
        extra.append(reinterpret_cast<char*>(zip64.data()), zip64.size());
    }
    for (const TZAExtraField& field : item.ExtraFields) {
        if (field.Id == kExtraZip64)
            continue;
        uint8_t head[4];
        PutU16(head, field.Id);
        PutU16(head + 2, static_cast<uint16_t>(field.Data.size()));
        extra.append(reinterpret_cast<char*>(head), 4);
        extra.append(reinterpret_cast<const char*>(field.Data.data()), field.Data.size());
    }
    const std::string name = WideStringToStringEx(item.Name, oem ? CP_OEMCP : 0);
    h.NameLength = static_cast<uint16_t>(name.size());
    h.ExtraLength = static_cast<uint16_t>(extra.size());
    h.CommentLength = static_cast<uint16_t>(item.Comment.size());
    uint8_t header[kCentralHeaderSize];
    h.Serialize(header);
    return std::string(reinterpret_cast<char*>(header), kCentralHeaderSize) + name + extra + item.Comment;
}

std::string TZADirManager::EndRecords(int64_t dirPos, int64_t dirSize, int64_t dirEnd, uint32_t volume,
                                      uint32_t dirVolume)
{
    const int64_t count = items_.Count();
    endRecord_.DiskNumber = static_cast<uint16_t>(std::min<uint32_t>(volume, 0xFFFF));
    endRecord_.StartDiskNumber = static_cast<uint16_t>(std::min<uint32_t>(dirVolume, 0xFFFF));
    endRecord_.EntriesOnDisk = endRecord_.EntriesCentralDir = static_cast<uint16_t>(count >= 0xFFFF ? 0xFFFF : count);
    endRecord_.CentralDirSize = static_cast<uint32_t>(std::min<int64_t>(dirSize, 0xFFFFFFFF));
    endRecord_.CentralDirOffset = static_cast<uint32_t>(std::min<int64_t>(dirPos, 0xFFFFFFFF));
    endRecord_.CommentLength = static_cast<uint16_t>(comment_.size());
    std::string out;
    if (dirEnd >= 0xFFFFFFFF || count >= 0xFFFF || volume >= 0xFFFF) {
        TZAZip64EndRecord record;
        record.DiskNumber = volume;
        record.StartDiskNumber = dirVolume;
        record.EntriesOnDisk = record.EntriesCentralDir = static_cast<uint64_t>(count);
        record.CentralDirSize = static_cast<uint64_t>(dirSize);
        record.CentralDirOffset = static_cast<uint64_t>(dirPos);
        TZAZip64Locator locator;
        locator.StartDiskNumber = volume;
        locator.EndRecordOffset = static_cast<uint64_t>(dirEnd);
        locator.TotalDisks = volume + 1;
        uint8_t buffer[kZip64EndSize + kZip64LocatorSize];
        record.Serialize(buffer);
        locator.Serialize(buffer + kZip64EndSize);
        out.append(reinterpret_cast<char*>(buffer), sizeof(buffer));
    }
    uint8_t end[kEndRecordSize];
    endRecord_.Serialize(end);
    out.append(reinterpret_cast<char*>(end), kEndRecordSize);
    return out + comment_;
}

void TZADirManager::WriteDirectory(rtl::TStream& stream, bool append)
{
    int64_t dirPos = stream.Size();
    if (!append) {
        rtl::TStream* saved = stream_;
        stream_ = &stream;
        const int64_t endPos = FindEndRecord();
        stream_ = saved;
        if (endPos >= 0) {
            const std::string raw = ReadBytes(stream, endPos, kEndRecordSize);
            TZAEndRecord old;
            old.Parse(Bytes(raw));
            int64_t dirEnd = endPos;
            uint64_t dirSize = old.CentralDirSize;
            // A ZIP64 archive keeps its end record and locator between the
            // directory and the end record.
            constexpr int64_t zip64Records = static_cast<int64_t>(kZip64EndSize + kZip64LocatorSize);
            if (endPos >= zip64Records) {
                const std::string tail = ReadBytes(stream, endPos - zip64Records, static_cast<size_t>(zip64Records));
                if (GetU32(Bytes(tail)) == kZip64EndSig && GetU32(Bytes(tail) + kZip64EndSize) == kZip64LocatorSig) {
                    TZAZip64EndRecord record;
                    record.Parse(Bytes(tail));
                    dirEnd = endPos - zip64Records;
                    dirSize = record.CentralDirSize;
                }
            }
            dirPos = static_cast<int64_t>(std::max<int64_t>(0, dirEnd - static_cast<int64_t>(dirSize)));
        }
    }
    stream.SetSize(dirPos);
    stream.SetPosition(dirPos);
    for (int i = 0; i < items_.Count(); ++i) {
        const std::string record = CentralRecord(*items_.ItemPointer(i));
        stream.WriteBuffer(record.data(), static_cast<int32_t>(record.size()));
    }
    const int64_t dirEnd = stream.Position();
    const std::string end = EndRecords(dirPos, dirEnd - dirPos, dirEnd, 0, 0);
    stream.WriteBuffer(end.data(), static_cast<int32_t>(end.size()));
}

}  // namespace zip
