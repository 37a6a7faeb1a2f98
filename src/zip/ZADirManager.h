// The central directory of an open archive, held in memory: finding and
// reading the end records (with ZIP64), loading every central entry with its
// name and extra fields, correcting local-header offsets of archives with
// data in front of the first entry, rebuilding the directory from local
// headers when there is no usable end record, and writing it back.
//
// Lifecycle: the archiver creates one manager per open archive over its
// stream (which the manager never owns), calls ReadDirectory for an existing
// archive, reads items while extracting, and frees it when closing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtl/Streams.h"
#include "zip/ZAFormat.h"
#include "zip/ZAUWideStrings.h"

namespace zip {

class TZABaseArchiver;

// One entry of the directory.
struct TZADirItem {
    TZACentralHeader CentralDir;
    std::wstring Name;
    std::vector<TZAExtraField> ExtraFields;
    uint8_t AESStrength = 0;  // 0 classic cipher or none, 1/2/3 AES-128/192/256
    bool HasZip64 = false;
    uint64_t UncompSize64 = 0;
    uint64_t CompSize64 = 0;
    uint64_t RelOffsetLH64 = 0;
    uint32_t DiskNumberStart64 = 0;
    bool UpdateFlag = false;
    std::string Comment;
    int32_t UpdateValue = 0;
    bool Processed = false;
    uint16_t RealMethod = 0;
    uint8_t CompressionLevel = 0;
    uint8_t Operation = 0;
    // Recovery found neither the entry's data descriptor nor, in its data,
    // sizes and a CRC-32 it could check: decoding the entry fails.
    bool SizesUnknown = false;
    // Of an entry pending in an update: the file it is made from and the
    // password it is encrypted with.
    std::wstring SourceFileName;
    std::string Password;

    // The effective values: the 64-bit ones where the header field carries
    // its escape value.
    uint64_t CompressedSize() const;
    uint64_t UncompressedSize() const;
    uint64_t LocalHeaderOffset() const;
    // The name ends in "/" or "\".
    bool HasFolderName() const;
    // Either size is not zero.
    bool HoldsData() const;
    bool IsDirectory() const;
};

// Hash of wide keys to list indices: h := rotl(h, 2) xor c per code unit.
class TZAStringHash {
public:
    explicit TZAStringHash(size_t buckets);
    void Add(const std::wstring& key, int32_t value);
    void Remove(const std::wstring& key);
    int32_t ValueOf(const std::wstring& key) const;  // -1 when absent
    size_t BucketCount() const { return buckets_.size(); }
    static uint32_t HashOf(const std::wstring& key);

private:
    struct Node {
        std::wstring key;
        int32_t value;
    };
    std::vector<std::vector<Node>> buckets_;
};

// A string list with hashed look-ups of whole strings and of names.
class TZAHashedStringList : public TUniStringList {
public:
    int Add(const std::wstring& s) override;
    void Put(int index, const std::wstring& s) override;
    int IndexOf(const std::wstring& s) const override;
    int IndexOfName(const std::wstring& name) const override;
    void Clear() override;

protected:
    void Changed() override;

private:
    std::wstring KeyOf(const std::wstring& s) const;
    std::wstring NameKeyOf(const std::wstring& s) const;
    mutable std::unique_ptr<TZAStringHash> valueHash_;
    mutable std::unique_ptr<TZAStringHash> nameHash_;
    mutable bool valueHashValid_ = false;
    mutable bool nameHashValid_ = false;
};

class TZADirArray {
public:
    int Count() const { return count_; }
    void SetCount(int n);
    TZADirItem GetItem(int index) const;  // zeGetItemOutOfBounds
    TZADirItem* ItemPointer(int index);   // zeItemPointerOutOfBounds
    const TZADirItem* ItemPointer(int index) const;
    void SetItem(int index, const TZADirItem& item);        // zeSetItemOutOfBounds, zeNameHashSetItem
    void SetItemName(int index, const std::wstring& name);  // zeNameHashSetName
    void Delete(int index);                                 // zeDeleteItemOutOfBounds
    void Assign(const TZADirArray& other);
    void ClearProcessed();
    void Clear();
    // Index of the item with this name (case-insensitive), -1 when none.
    int IndexOfName(const std::wstring& name) const { return names_.IndexOf(name); }

private:
    std::vector<TZADirItem> items_;
    TZAHashedStringList names_;
    int count_ = 0;
    int step_ = 500;
};

class TZADirManager {
public:
    TZADirManager(rtl::TStream* stream, bool inMemory, TZABaseArchiver* owner);
    TZADirManager(const TZADirManager&) = delete;
    TZADirManager& operator=(const TZADirManager&) = delete;

    // Reads the directory; false when no end record was found and nothing
    // could be recovered (the caller raises).
    void ReadDirectory();
    void WriteDirectory(rtl::TStream& stream, bool append);
    // The central directory record of an item (its name, extra and comment
    // lengths brought up to date).
    std::string CentralRecord(TZADirItem& item) const;
    // The end records (ZIP64 ones where needed) for a directory of dirSize
    // bytes starting at dirPos on volume dirVolume; they are written at
    // dirEnd of volume volume.
    std::string EndRecords(int64_t dirPos, int64_t dirSize, int64_t dirEnd, uint32_t volume, uint32_t dirVolume);
    // Position of the end record of the archiver's set, or -1. With
    // RecoverDamaged on, "not found" still lets reading go on.
    int64_t FindEndRecord();
    void ResetEndRecord();
    // The archive stream after a volume switch.
    void SetStream(rtl::TStream* stream) { stream_ = stream; }

    TZADirArray& Items() { return items_; }
    const TZADirArray& Items() const { return items_; }
    TZADirArray& NewItems() { return newItems_; }
    const TZAEndRecord& EndRecord() const { return endRecord_; }
    const TZAZip64EndRecord& Zip64EndRecord() const { return zip64End_; }
    bool IsZip64() const { return isZip64_; }
    bool EndRecordFound() const { return endRecordFound_; }
    bool Recovered() const { return recovered_; }
    int64_t BaseOffset() const { return baseOffset_; }
    int64_t ArchiveSize() const { return archiveSize_; }
    int64_t CentralDirPosition() const { return centralDirPosition_; }
    // Bytes behind the end record and its comment, which no record holds.
    int64_t TrailingBytes() const { return trailingBytes_; }
    // The end records count fewer entries than the directory holds (with
    // RecoverDamaged on, every entry of the directory was read; off, opening
    // fails).
    bool CountDisagrees() const { return countDisagrees_; }
    const std::string& Comment() const { return comment_; }
    // The last volume's number (0 for a single-volume archive).
    uint32_t LastVolume() const { return lastVolume_; }

private:
    // The steps of ReadDirectory: the end records (false when they count
    // entries the ZIP64 way without ZIP64 records), the directory's bytes
    // from a volume set or from in front of the end records, its records.
    bool ReadEndRecords(int64_t endPos, int64_t streamSize);
    // Position of the ZIP64 end record that the locator at locatorPos
    // names, -1 when there is none.
    int64_t FindZip64EndRecord(int64_t locatorPos, int64_t streamSize);
    std::string ReadDirectoryFromVolumes(int64_t endPos, uint64_t dirSize, uint64_t count);
    std::string ReadDirectoryBeforeEnd(int64_t endPos, uint64_t dirSize, uint64_t count);
    // Central records follow each other from one position exactly up to
    // the other.
    bool RecordsRunUpTo(int64_t from, int64_t to);
    void ParseDirectory(const std::string& dir, uint64_t count);
    void Recover();
    // One entry of the recovery at a local header: the item, and the end of
    // the entry (behind its data and descriptor), -1 when that is not known,
    // kCutEntry when the header runs past the end of the file.
    static constexpr int64_t kCutEntry = -2;
    int64_t RecoverEntry(int64_t hit, int64_t size, TZADirItem& item);
    // A streamed entry's sizes and CRC-32 from its data descriptor, else from
    // its data (MeasureFromData); the end of the entry, or -1.
    int64_t RecoverStreamedSizes(TZADirItem& item, int64_t dataStart, int64_t size);
    // The descriptor at the position, when it counts dataLength bytes of data
    // and the next record follows it: its values into the item and the
    // position behind it, else -1.
    int64_t TakeDescriptor(TZADirItem& item, int64_t at, uint64_t dataLength, int64_t size);
    // The bytes in front of the first local header found are an entry with a
    // damaged signature.
    bool DamagedEntryInFront(int64_t first);
    // A local header, or what EndsEntries accepts, at the position.
    bool RecordAt(int64_t at, int64_t size);
    // The end of the file or a record that follows the entries is at the
    // position.
    bool EndsEntries(int64_t at, int64_t size);
    // Recovery of a streamed entry without a readable data descriptor: its
    // sizes and CRC-32 from inflating its data, checked against the CRC-32
    // left behind it. The position behind what was used, or -1.
    int64_t MeasureFromData(TZADirItem& item, int64_t dataStart, int64_t size);
    void ParseName(TZADirItem& item, const std::string& rawName);
    void InterpretExtraFields(TZADirItem& item);
    void FixBaseOffset(int64_t endRecordPosition);
    // Raises zeArchiveDamaged when two entries share bytes.
    void RefuseOverlaps();
    uint32_t LocalSignature() const;
    uint32_t CentralSignature() const;

    rtl::TStream* stream_;
    bool inMemory_;
    bool foreignStream_ = false;
    TZABaseArchiver* owner_;
    TZADirArray items_;
    TZADirArray newItems_;
    std::string comment_;
    TZAZip64Locator locator_;
    TZAZip64EndRecord zip64End_;
    TZAEndRecord endRecord_;
    int64_t baseOffset_ = 0;
    bool endRecordFound_ = false;
    bool recovered_ = false;
    bool countDisagrees_ = false;
    bool isZip64_ = false;
    int64_t zip64EndPos_ = -1;
    int64_t archiveSize_ = 0;
    int64_t centralDirPosition_ = 0;
    int64_t trailingBytes_ = 0;
    uint32_t lastVolume_ = 0;
};

}  // namespace zip
