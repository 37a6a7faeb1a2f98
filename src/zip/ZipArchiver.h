// The zip archiver component: opening an archive, selecting entries by mask,
// the processing driver with its events, writing each entry to its file and
// decoding entry data (stored, deflated through zlib, classic PKWARE cipher,
// size and CRC-32 checks).
//
// Lifecycle: Create (not active) -> OpenArchive (active, directory read) ->
// any number of ExtractFiles / TestFiles runs -> CloseArchive (not active);
// destruction closes. All failures are raised as EZAException. Every event
// goes through its virtual dispatcher, which applies a default (possibly a
// dialog) when no handler is assigned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtl/Component.h"
#include "rtl/Streams.h"
#include "zip/ZAConst.h"
#include "zip/ZADirManager.h"
#include "zip/ZAOptions.h"
#include "zip/ZAUWideStrings.h"

// The platform headers define GetFreeSpace as a 16-bit era macro; the
// archiver has a method of that name.
#include <windows.h>
#undef GetFreeSpace

namespace zip {

enum class TZASpanningMode : uint8_t { smNone, smSpanning, smSplitting };
enum class TZip64Mode : uint8_t { zmDisabled, zmAuto, zmAlways };
enum class TZACryptoAlgorithm : uint8_t { caPkzipClassic, caAES_128, caAES_192, caAES_256 };

// Operation codes of the processing driver and the writer.
enum TZAProcessOperation : uint8_t {
    poMove = 1,
    poDelete = 2,
    poUpdate = 3,
    poExtract = 4,
    poTest = 5,
    poCopyA = 6,
    poCopyB = 7,
    poCopyC = 8
};
enum TZAProgressPhase : uint8_t { ppStart = 0, ppProcess = 1, ppEnd = 2 };
enum TZAAction : uint8_t { fxaRetry = 0, fxaIgnore = 1, fxaAbort = 2 };

struct TInternalSearchRec {
    int32_t CurrentItem = 0;
    std::wstring Mask;  // at most 260 code units
    bool Wildcards = false;
    uint32_t SearchAttr = 0;
    std::wstring ExclusionMask;
    uint8_t UseLists = 0;
};

// One entry found by FindFirst / FindNext.
struct TZAArchiveItem {
    std::wstring FileName;    // name without path
    std::wstring StoredPath;  // path part, "\" separators
    int64_t CompressedSize = 0;
    int64_t UncompressedSize = 0;
    double CompressionRate = 0;
    bool Encrypted = false;
    uint16_t LastModFileTime = 0;
    uint16_t LastModFileDate = 0;
    uint32_t CRC = 0;
    uint32_t ExternalFileAttributes = 0;
    std::string Comment;
    TInternalSearchRec Handle;
};

class TZABaseArchiver;
class TAESCryptoTransform;
class TUniFileStream;

using TZAFileProgressEvent =
    std::function<void(TZABaseArchiver* Sender, const std::wstring& FileName, double Progress,
                       TZAProcessOperation Operation, TZAProgressPhase ProgressPhase, bool& Cancel)>;
using TZAProgressEvent = std::function<void(TZABaseArchiver* Sender, double Progress, TZAProcessOperation Operation,
                                            TZAProgressPhase ProgressPhase, bool& Cancel)>;
using TZACopyTempFileProgressEvent =
    std::function<void(TZABaseArchiver* Sender, double Progress, TZAProgressPhase ProgressPhase, bool& Cancel)>;
using TZAConfirmOverwriteEvent = std::function<void(TZABaseArchiver* Sender, const std::wstring& SourceFileName,
                                                    std::wstring& DestFileName, bool& Confirm)>;
using TZAConfirmProcessFileEvent = std::function<void(TZABaseArchiver* Sender, const std::wstring& FileName,
                                                      TZAProcessOperation Operation, bool& Confirm)>;
using TNotifyEvent = std::function<void(TZABaseArchiver* Sender)>;
using TZAOnPasswordEvent = std::function<void(TZABaseArchiver* Sender, const std::wstring& FileName,
                                              std::string& NewPassword, bool& SkipFile)>;
using TZAProcessFileFailureEvent =
    std::function<void(TZABaseArchiver* Sender, const std::wstring& FileName, TZAProcessOperation Operation,
                       int NativeError, int ErrorCode, const std::wstring& ErrorMessage, TZAAction& Action)>;
using TZAOnRequestBlankVolumeEvent =
    std::function<void(TZABaseArchiver* Sender, int VolumeNumber, std::wstring& VolumeFileName, bool& Cancel)>;
using TZAOnRequestFirstVolumeEvent =
    std::function<void(TZABaseArchiver* Sender, std::wstring& VolumeFileName, bool& Cancel)>;
using TZAOnRequestLastVolumeEvent = TZAOnRequestFirstVolumeEvent;
using TZAOnRequestMiddleVolumeEvent = TZAOnRequestBlankVolumeEvent;
using TZAOnDiskFullEvent =
    std::function<void(TZABaseArchiver* Sender, int VolumeNumber, const std::wstring& VolumeFileName, bool& Cancel)>;
using TZAOnStoreFileEvent = std::function<void(TZABaseArchiver* Sender, std::wstring& FileName, uint32_t& FileAttr,
                                               std::string& Comment, const std::wstring& OriginalFileName)>;
using TZAOnExtractFileEvent = std::function<void(TZABaseArchiver* Sender, std::wstring& FileName, uint32_t& FileAttr,
                                                 const std::string& Comment)>;

class TZABaseArchiver : public rtl::TComponent {
public:
    explicit TZABaseArchiver(rtl::TComponent* owner = nullptr);
    ~TZABaseArchiver() override;

    // --- published properties ---
    bool ExtractCorruptedFiles = false;
    TZACompressionLevel CompressionLevel() const { return compressionLevel_; }
    void SetCompressionLevel(TZACompressionLevel level);
    uint8_t CompressionMode() const { return compressionMode_; }
    void SetCompressionMode(uint8_t mode);  // zeInvalidCompressionMode for 10 and more
    std::wstring CurrentVersion() const;
    const std::string& Password() const { return password_; }
    virtual void SetPassword(const std::string& value);
    std::wstring FileName;
    std::wstring BaseDir;
    std::wstring TempDir;
    std::wstring SFXStub;
    TZASpanningMode SpanningMode() const { return spanningMode_; }
    void SetSpanningMode(TZASpanningMode mode);
    TZASpanningOptions& SpanningOptions() { return spanningOptions_; }
    TZAOptions& Options() { return options_; }
    const TZAOptions& Options() const { return options_; }
    TUniStringList& FileMasks() { return fileMasks_; }
    TUniStringList& ExclusionMasks() { return exclusionMasks_; }
    TUniStringList& NoCompressionMasks() { return noCompressionMasks_; }
    void SetFileMasks(const TWideStrings& masks) { fileMasks_.Assign(masks); }
    void SetExclusionMasks(const TWideStrings& masks) { exclusionMasks_.Assign(masks); }
    void SetNoCompressionMasks(const TWideStrings& masks) { noCompressionMasks_.Assign(masks); }
    bool InMemory() const { return inMemory_; }
    void SetInMemory(bool value);
    TZip64Mode Zip64Mode = TZip64Mode::zmAuto;
    bool UnicodeFilenames = true;
    TZACryptoAlgorithm EncryptionMethod = TZACryptoAlgorithm::caPkzipClassic;

    TZAFileProgressEvent OnFileProgress;
    TZAProgressEvent OnOverallProgress;
    TZACopyTempFileProgressEvent OnCopyTempFileProgress;
    TZAConfirmOverwriteEvent OnConfirmOverwrite;
    TZAConfirmProcessFileEvent OnConfirmProcessFile;
    TNotifyEvent AfterOpen;
    TZAOnPasswordEvent OnPassword;
    TZAProcessFileFailureEvent OnProcessFileFailure;
    TZAOnRequestBlankVolumeEvent OnRequestBlankVolume;
    TZAOnRequestFirstVolumeEvent OnRequestFirstVolume;
    TZAOnRequestLastVolumeEvent OnRequestLastVolume;
    TZAOnRequestMiddleVolumeEvent OnRequestMiddleVolume;
    TZAOnDiskFullEvent OnDiskFull;
    TZAOnStoreFileEvent OnStoreFile;
    TZAOnExtractFileEvent OnExtractFile;

    // --- operations ---
    void OpenArchive();
    void OpenArchive(uint16_t mode);
    void ExtractFiles(const std::wstring& fileMask = L"*.*", uint32_t searchAttr = ZASearchAllAttributes,
                      const std::wstring& exclusionMask = L"");
    // Decodes every selected entry without writing it (size and CRC checks).
    void TestFiles(const std::wstring& fileMask = L"*.*", uint32_t searchAttr = ZASearchAllAttributes,
                   const std::wstring& exclusionMask = L"");
    void CloseArchive();
    bool FindFirst(const std::wstring& fileMask, TZAArchiveItem& record, const std::wstring& exclusionMask = L"",
                   uint32_t searchAttr = ZASearchAllAttributes);
    bool FindNext(TZAArchiveItem& record);

    bool Active() const { return active_; }
    int FileCount() const;
    TZADirManager* DirManager() { return dirManager_.get(); }
    rtl::TStream* ArchiveStream() { return archiveStream_; }

    // --- state read by the directory manager and the decoder ---
    uint8_t SignatureSet = 0;
    bool RecoverDamaged = true;
    int32_t UpdateLevel = 0;
    bool Cancel = false;
    bool SkipFile = false;
    bool ProgressEnabled = false;
    int64_t BytesDone = 0;
    int64_t BytesTotal = 0;
    int32_t ProcessedCount = 0;
    int32_t SelectedCount = 0;

    // Decodes item index into output (a null output stream tests it).
    void DecodeItem(int index, rtl::TStream& output);

    // --- volume sets (ZAVolumes.cpp) ---
    // The file name of volume index (zero-based; -1 the last volume) of the
    // set whose archive is called name.
    std::wstring GetVolumeFileName(const std::wstring& name, int index, bool checkExists) const;
    static bool IsExeName(const std::wstring& name);
    // Replaces the archive stream by the file name, opened with OpenMode.
    void OpenVolumeFile(const std::wstring& name);
    // Makes the requested volume the open one, asking for it through the
    // volume events; a cancelled request raises zeVolumeRequestCancelled.
    void SwitchVolume(const TZAVolumeNumberInfo& requested);
    // Free bytes available to the caller on the drive of name.
    static int64_t GetFreeSpace(const std::wstring& name);
    // Writes count bytes into stream, moving on to new volumes while
    // spanning or splitting; answers the bytes written. stream follows the
    // archive stream to each new volume.
    int64_t WriteAcrossVolumes(rtl::TStream* tempStream, int64_t keepTogether, const void* buffer, int64_t count,
                               rtl::TStream*& stream);
    // The same, raising zeWriteError when fewer than count bytes were written.
    void WriteAcrossVolumesChecked(rtl::TStream* tempStream, int64_t keepTogether, const void* buffer, int64_t count,
                                   rtl::TStream*& stream);
    // Copies count bytes of source (-1: from its position to its end)
    // through WriteAcrossVolumesChecked.
    void CopyToVolumes(bool showProgress, rtl::TStream& source, int64_t count, rtl::TStream*& stream);
    // Reads from the archive stream, continuing at the start of the next
    // volume when the current one ends; answers the bytes read.
    int32_t ReadAcrossVolumes(void* buffer, int32_t count);
    TZAVolumeNumberInfo& VolumeInfo() { return volumeInfo_; }
    const std::wstring& VolumeFileName() const { return volumeFileName_; }
    uint16_t OpenMode() const { return openMode_; }

    // --- updates (ZAWriter.cpp) ---
    // Selects a file for adding: a new entry, or the update of the entry of
    // the same stored name. Nothing is written before Commit.
    void AddFile(const std::wstring& fileName);
    // Selects the entries matching the mask for deletion; answers how many.
    int DeleteFiles(const std::wstring& fileMask);
    // Writes the pending changes into the archive (CloseArchive calls it):
    // the new archive is written beside the old one and takes its place
    // once whole, so that the archive is the old one or the new one at any
    // moment; on failure the archive stays as it was and the error is
    // raised. An archive opened read-only is refused (zeReadOnlyMode).
    void Commit();
    // Operation 3: rebuilds item index of the new directory from the file.
    void UpdateItemFromFile(int index, const std::wstring& fileName);
    // Operation 2: removes item index from the new directory.
    void DeleteItem(int index);
    // The compression method of new entries: deflated or stored for
    // the zip archiver, 0xFFFF for the base class.
    virtual uint16_t MethodWord() const { return 0xFFFF; }
    // Applies the overwrite rule of extraction to a file that would update
    // item index: true when the file may replace the entry.
    bool FilePassesOverwriteRule(const std::wstring& fileName, const TZADirItem& item);

    // --- event dispatchers (defaults when no handler is assigned) ---
    virtual void DoOnOverallProgress(double progress, TZAProcessOperation operation, TZAProgressPhase phase,
                                     bool& cancel);
    virtual void DoOnFileProgress(const std::wstring& fileName, double progress, TZAProcessOperation operation,
                                  TZAProgressPhase phase, bool& cancel);
    virtual void DoOnCopyTempFileProgress(double progress, TZAProgressPhase phase, bool& cancel);
    virtual void DoOnConfirmOverwrite(const std::wstring& sourceFileName, std::wstring& destFileName, bool& confirm);
    virtual void DoOnConfirmProcessFile(const std::wstring& fileName, TZAProcessOperation operation, bool& confirm);
    virtual void DoOnPassword(const std::wstring& fileName, std::string& newPassword, bool& skipFile);
    virtual void DoOnProcessFileFailure(const std::wstring& fileName, TZAProcessOperation operation, int nativeError,
                                        int errorCode, const std::wstring& errorMessage, TZAAction& action);
    virtual void DoOnRequestBlankVolume(int volumeNumber, std::wstring& volumeFileName, bool& cancel);
    virtual void DoOnRequestFirstVolume(std::wstring& volumeFileName, bool& cancel);
    virtual void DoOnRequestLastVolume(std::wstring& volumeFileName, bool& cancel);
    virtual void DoOnRequestMiddleVolume(int volumeNumber, std::wstring& volumeFileName, bool& cancel);
    virtual void DoOnDiskFull(int volumeNumber, const std::wstring& volumeFileName, bool& cancel);
    virtual void DoOnStoreFile(std::wstring& fileName, uint32_t& fileAttr, std::string& comment,
                               const std::wstring& originalFileName);
    virtual void DoOnExtractFile(std::wstring& fileName, uint32_t& fileAttr, const std::string& comment);

protected:
    // Opens an existing archive file, detecting spanned and split sets.
    void OpenExistingArchive();
    void ClassifyVolumes(int64_t endRecordPosition);
    void BeginUpdate();
    // Commit of a new spanned or split set: every entry is made in a
    // temporary file and then copied across the volumes.
    void CommitToVolumes();
    TZADirItem MakeItemFromFile(const std::wstring& fileName, bool& made);
    // Writes item index of the new directory from its source; false when
    // nothing was written (cancelled).
    bool WriteNewEntry(int index, rtl::TStream& target);
    // Copies the old data of item index, saved from savedStart on.
    void CopyEntry(int index, rtl::TStream& saved, int64_t savedStart, rtl::TStream& target);
    // Compresses (method 0 or 8) and encrypts size bytes of source into
    // target; false when cancelled.
    bool CompressEntry(rtl::TStream& source, int64_t size, const TZADirItem& item, uint16_t method,
                       TAESCryptoTransform* aes, TZAPkzipKeys* keys, rtl::TStream& target, uint32_t& crc,
                       uint64_t& compressed);
    void ProcessItems(TZAProcessOperation operation);
    void ExtractItem(int index, const std::wstring& name, const std::wstring& targetFolder);
    // Applies the overwrite rule to an existing file at path and removes it
    // when it may be replaced; false when the file stays. A confirmation
    // handler may change path.
    bool MayReplaceFile(const std::wstring& itemName, std::wstring& path, const TZADirItem& item);
    // The output file at path, created; with onlyNew, null when a file is
    // there already.
    std::unique_ptr<TUniFileStream> CreateOutputFile(const std::wstring& path, bool onlyNew);
    // Decodes item index into a new file at path with the item's time and
    // attributes; the file goes again when the entry fails or is skipped.
    void WriteExtractedFile(int index, const TZADirItem& item, const std::wstring& path, uint32_t attributes,
                            TUniFileStream& out);
    void TestItem(int index);
    void SelectItems(const std::wstring& fileMask, uint32_t searchAttr, const std::wstring& exclusionMask);
    bool ItemMatches(const TZADirItem& item, const TInternalSearchRec& search) const;
    void FillRecord(const TZADirItem& item, TZAArchiveItem& record) const;
    void FreeArchiveStream();

    std::string password_;
    bool active_ = false;
    bool callerStream_ = false;
    bool inMemory_ = false;
    std::wstring startDir_;
    std::wstring volumeFileName_;
    TZAVolumeNumberInfo volumeInfo_;
    uint16_t openMode_ = 0;
    uint16_t methodWord_ = 0;
    TZACompressionLevel compressionLevel_ = TZACompressionLevel::clFastest;
    uint8_t compressionMode_ = 1;
    TZASpanningMode spanningMode_ = TZASpanningMode::smNone;
    TZASpanningOptions spanningOptions_;
    TZAOptions options_;
    TUniStringList fileMasks_;
    TUniStringList exclusionMasks_;
    TUniStringList noCompressionMasks_;
    std::unique_ptr<TZADirManager> dirManager_;
    rtl::TStream* archiveStream_ = nullptr;
    std::unique_ptr<rtl::TStream> ownedStream_;
    // Decoding buffers, kept between entries.
    std::vector<uint8_t> inBuffer_;
    std::vector<uint8_t> outBuffer_;
    // Per-run caches of the extraction: the folder made or found last, and
    // whether the target drive is removable.
    std::wstring lastFolder_;
    bool lastFolderMade_ = false;  // by this run: its files are all new
    std::wstring removableDrive_;
    bool removable_ = false;

private:
    // The steps of decoding one entry (ZADecode.cpp) and of writing one new
    // entry (ZAWriter.cpp).
    class EntryDecoder;
    class EntryWriter;
    class EntryCompressor;
    // The new archive that a commit writes beside the old one (ZAWriter.cpp).
    class NewArchive;

    // --- commit steps (ZAWriter.cpp) ---
    // Counts the entries a commit writes (SelectedCount, BytesTotal) and
    // fires the start event; false when the event cancels the commit.
    bool StartCommit();
    // Runs write() for one entry; an EZAException goes, after undo(), to
    // the failure event: retried while it asks so, raised again on abort,
    // else the entry counts as not written. Answers whether it was written.
    bool WriteEntryHandlingFailure(const std::wstring& name, const std::function<bool()>& write,
                                   const std::function<void()>& undo);
    // The number of leading entries a commit keeps in place, and the
    // position from which it writes the rest. An entry stays only when
    // every entry that is rewritten lies behind it in the file.
    int KeptEntries(int64_t& writePos) const;
    // Writes the new directory's entries from first on at the position of
    // target (the new archive): copied from the old archive or made anew.
    void RewriteEntries(int first, rtl::TStream& target);
    // Writes count bytes on one volume (moving on to the next first unless
    // they fit); answers that volume and the offset of the bytes on it.
    std::pair<uint32_t, int64_t> WriteKeptTogether(const void* data, int64_t count, rtl::TStream*& stream);
    void WriteEntriesToVolumes(rtl::TStream*& stream);
    void WriteDirectoryToVolumes(rtl::TStream*& stream);
    // Gives the last volume of a split set the archive's own name.
    void NameLastVolume();

    bool IsRemovableTarget(const std::wstring& path);
    void WriteWithRetry(rtl::TStream& output, const uint8_t* data, uint32_t count);
    void FireDecodeProgress(const std::wstring& name, TZAProcessOperation operation);
};

class TZipArchiver : public TZABaseArchiver {
public:
    explicit TZipArchiver(rtl::TComponent* owner = nullptr);
    void SetPassword(const std::string& value) override;
    uint16_t MethodWord() const override { return compressionMode_ != 0 ? kMethodDeflated : kMethodStored; }
};

// Process-wide start-up and shut-down of the archiver unit (its lock).
void ZipArchiverInitialize();
void ZipArchiverFinalize();

}  // namespace zip
