// Entry decoding: reads one entry of the open archive and writes its
// uncompressed data into a stream, with password check, decryption, stored
// or deflated data, progress events and the size and CRC-32 checks.
#include <algorithm>
#include <vector>

#include "zip/ZAEntryCipher.h"
#include "zip/ZAInflate.h"
#include "zip/ZAUtils.h"
#include "zip/ZipArchiver.h"

namespace zip {

namespace {

constexpr uint32_t kChunk = 1048576;
constexpr uint32_t kStoredPiece = 65535;

}  // namespace

void TZABaseArchiver::WriteWithRetry(rtl::TStream& output, const uint8_t* data, uint32_t count)
{
    while (true) {
        const int64_t before = output.Position();
        if (output.Write(data, static_cast<int32_t>(count)) == static_cast<int32_t>(count))
            return;
        bool cancel = true;
        try {
            DoOnDiskFull(-1, FileName, cancel);
        } catch (...) {
            cancel = true;
        }
        if (cancel) {
            // A short write that is not retried fails the entry through the
            // failure handling (retry, skip or abort) instead of ending the
            // run as if it had been cancelled by the user.
            throw EZAException(zeWriteError, this);
        }
        output.SetPosition(before);
    }
}

void TZABaseArchiver::FireDecodeProgress(const std::wstring& name, TZAProcessOperation operation)
{
    if (!ProgressEnabled)
        return;
    const double fraction = BytesTotal > 0 ? static_cast<double>(BytesDone) / static_cast<double>(BytesTotal) : 0;
    bool cancel = false;
    DoOnFileProgress(name, fraction * 100.0, operation, ppProcess, cancel);
    Cancel = Cancel || cancel;
    if (Cancel)
        return;
    const double overall =
        SelectedCount > 0 ? (static_cast<double>(ProcessedCount) + fraction) / SelectedCount * 100.0 : 0;
    DoOnOverallProgress(overall, operation, ppProcess, cancel);
    Cancel = Cancel || cancel;
}

// Decodes one entry in named steps: find the entry's data, open its cipher
// (asking for the password until it fits or the entry is skipped), then pass
// the data through the cipher, the inflater and the size and CRC-32 checks
// into the output.
class TZABaseArchiver::EntryDecoder {
public:
    EntryDecoder(TZABaseArchiver& archiver, const TZADirItem& item, rtl::TStream& output)
        : a_(archiver),
          item_(item),
          output_(output),
          name_(item.Name),
          operation_(item.Operation != 0 ? static_cast<TZAProcessOperation>(item.Operation) : poExtract),
          multiVolume_(archiver.spanningMode_ != TZASpanningMode::smNone)
    {
    }

    void Run()
    {
        if (item_.SizesUnknown)
            Invalid();
        FindData();
        CreateCipher();
        LimitData();
        a_.BytesDone = 0;
        a_.BytesTotal = item_.UncompressedSize() == 0 ? 2 : static_cast<int64_t>(item_.UncompressedSize());
        a_.SkipFile = false;
        CheckMethod();
        if (!OpenCipher())
            return;
        PassData();
        if (a_.Cancel)
            return;
        CheckResult();
    }

private:
    [[noreturn]] void Invalid() const { throw EZAException(zeInvalidData, &a_); }

    // Moves to the entry's volume and reads its local header: only the name
    // and extra lengths are used; sizes, CRC and flags come from the central
    // directory, which also holds them for entries with a data descriptor.
    void FindData()
    {
        if (multiVolume_)
            SwitchToEntryVolume();
        archiveSize_ = a_.archiveStream_->Size();
        const uint64_t headerPos = item_.LocalHeaderOffset();
        if (headerPos + (multiVolume_ ? 0 : kLocalHeaderSize) > static_cast<uint64_t>(archiveSize_))
            Invalid();
        uint8_t raw[kLocalHeaderSize];
        a_.archiveStream_->SetPosition(static_cast<int64_t>(headerPos));
        if (a_.ReadAcrossVolumes(raw, kLocalHeaderSize) != static_cast<int32_t>(kLocalHeaderSize))
            Invalid();
        TZALocalHeader local;
        local.Parse(raw);
        if (local.Signature != kLocalSig[0] && local.Signature != kLocalSig[1])
            Invalid();
        dataStart_ = static_cast<int64_t>(headerPos + kLocalHeaderSize) + local.NameLength + local.ExtraLength;
        if (multiVolume_) {
            // Name and extra field may run on into the next volume.
            std::vector<uint8_t> skip(static_cast<size_t>(local.NameLength) + local.ExtraLength);
            if (!skip.empty() && a_.ReadAcrossVolumes(skip.data(), static_cast<int32_t>(skip.size())) !=
                                     static_cast<int32_t>(skip.size()))
                Invalid();
            dataStart_ = a_.archiveStream_->Position();
            archiveSize_ = a_.archiveStream_->Size();
        }
    }

    // The entry starts on its own volume of the set.
    void SwitchToEntryVolume()
    {
        const TZADirManager& dir = *a_.dirManager_;
        const uint32_t disk = item_.CentralDir.DiskNumberStart != 0xFFFF ? item_.CentralDir.DiskNumberStart
                              : dir.IsZip64()                            ? item_.DiskNumberStart64
                                                                         : 0;
        if (disk > dir.LastVolume())
            Invalid();  // a volume the set does not have
        TZAVolumeNumberInfo wanted;
        wanted.LastVolumeNumber = static_cast<int32_t>(dir.LastVolume());
        if (disk == dir.LastVolume())
            wanted.SetLast();
        else
            wanted.SetNumber(static_cast<int32_t>(disk));
        a_.SwitchVolume(wanted);
    }

    void CreateCipher()
    {
        if (!(item_.CentralDir.Flags & kFlagEncrypted))
            return;
        if (item_.CentralDir.VersionNeeded < kVersionAlternative && item_.AESStrength >= 1 && item_.AESStrength <= 3) {
            TZAAESCipherFactory factory = AESCipherFactory();
            if (!factory)
                Invalid();  // no AES transform in this build
            cipher_ = factory(64 + 64 * item_.AESStrength, item_);
        } else {
            cipher_ = CreateClassicCipher();
        }
    }

    // The data ends at the directory (or the end of the archive); in a set
    // it may run on into the next volumes.
    void LimitData()
    {
        compressed_ = item_.CompressedSize();
        int64_t dataEnd = archiveSize_;
        if (!multiVolume_ && a_.dirManager_->EndRecordFound())
            dataEnd = std::min<int64_t>(dataEnd, a_.dirManager_->CentralDirPosition());
        if (dataStart_ > dataEnd)
            Invalid();
        if (!multiVolume_)
            compressed_ = std::min<uint64_t>(compressed_, static_cast<uint64_t>(dataEnd - dataStart_));
    }

    void CheckMethod() const
    {
        switch (item_.RealMethod) {
        case kMethodStored:
        case kMethodDeflated:
            return;
        case kMethodDeflate64:
            throw EZAException(zeDeflate64NotSupported, &a_);
        default:
            Invalid();
        }
    }

    // Positions the archive at the data; with a cipher, asks for the
    // password until it fits. False when the entry is skipped.
    bool OpenCipher()
    {
        rtl::TStream& archive = *a_.archiveStream_;
        if (!cipher_) {
            archive.SetPosition(dataStart_);
            return true;
        }
        const uint64_t overhead = cipher_->HeaderSize() + cipher_->TrailerSize();
        if (compressed_ < overhead)
            Invalid();
        compressed_ -= overhead;
        while (true) {
            archive.SetPosition(dataStart_);
            if (cipher_->CheckPassword(archive, a_.password_, item_))
                break;
            std::string newPassword = a_.password_;
            a_.DoOnPassword(name_, newPassword, a_.SkipFile);
            if (a_.SkipFile)
                return false;
            if (newPassword != a_.password_)
                a_.SetPassword(newPassword);
        }
        archive.SetPosition(dataStart_ + cipher_->HeaderSize());
        return true;
    }

    // Reads the data in chunks, decrypts them and stores or inflates them
    // into the output.
    void PassData()
    {
        if (a_.inBuffer_.size() < kChunk + 2)
            a_.inBuffer_.resize(kChunk + 2);
        // An entry with an authentication code is checked by that code alone;
        // its CRC-32 is not computed.
        authenticated_ = cipher_ && cipher_->TrailerSize() > 0;
        if (item_.RealMethod == kMethodDeflated) {
            inflater_ = std::make_unique<TZAInflater>();
            if (!inflater_->Ok())
                Invalid();
            if (a_.outBuffer_.size() < kChunk)
                a_.outBuffer_.resize(kChunk);
        }
        uint64_t consumed = 0;
        bool first = true;
        while (consumed < compressed_ && !a_.Cancel && !streamEnded_) {
            const auto count = static_cast<uint32_t>(std::min<uint64_t>(compressed_ - consumed, kChunk));
            uint8_t* in = a_.inBuffer_.data() + 2;
            if (a_.ReadAcrossVolumes(in, static_cast<int32_t>(count)) != static_cast<int32_t>(count))
                Invalid();
            consumed += count;
            if (cipher_)
                cipher_->Decrypt(in, count);
            if (inflater_)
                Inflate(in, count, first);
            else
                Store(in, count);
            first = false;
        }
    }

    void Store(const uint8_t* in, uint32_t count)
    {
        for (uint32_t pos = 0; pos < count && !a_.Cancel; pos += kStoredPiece)
            Emit(in + pos, std::min(kStoredPiece, count - pos));
    }

    // in has two free bytes in front of it.
    void Inflate(uint8_t* in, uint32_t count, bool first)
    {
        z_stream& z = inflater_->Stream();
        if (first) {
            // Two zlib header bytes in front of the raw deflate data let the
            // zlib-format inflater take it.
            in -= 2;
            in[0] = 0x78;
            in[1] = 0x01;
            count += 2;
        }
        z.next_in = in;
        z.avail_in = count;
        std::vector<uint8_t>& out = a_.outBuffer_;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int result = inflate(&z, Z_NO_FLUSH);
            if (result < 0 && result != Z_BUF_ERROR) {
                failed_ = true;
                streamEnded_ = true;
                return;
            }
            const auto produced = static_cast<uint32_t>(out.size() - z.avail_out);
            if (produced > 0)
                Emit(out.data(), produced);
            // The end of the deflate data: the zlib trailer it lacks is not
            // needed, sizes and CRC-32 are checked afterwards.
            if (result == Z_STREAM_END) {
                streamEnded_ = true;
                return;
            }
            if (result == Z_BUF_ERROR)
                return;
        } while ((z.avail_in > 0 || z.avail_out == 0) && !a_.Cancel);
    }

    void Emit(const uint8_t* data, uint32_t count)
    {
        if (!authenticated_)
            crc_ = UpdateCrc32(crc_, data, count);
        a_.BytesDone += count;
        written_ += count;
        a_.FireDecodeProgress(name_, operation_);
        a_.WriteWithRetry(output_, data, count);
    }

    // Sizes, then the cipher's check or the CRC-32.
    void CheckResult()
    {
        if (written_ != item_.UncompressedSize())
            failed_ = true;
        if (!a_.SkipFile && !failed_) {
            if (authenticated_) {
                // In a set the trailer follows the data on the volume now open.
                if (!multiVolume_)
                    a_.archiveStream_->SetPosition(dataStart_ + cipher_->HeaderSize() +
                                                   static_cast<int64_t>(compressed_));
                if (!cipher_->Verify(*a_.archiveStream_))
                    failed_ = true;
            } else if (~crc_ != item_.CentralDir.Crc32) {
                failed_ = true;
            }
        }
        if (failed_ && !a_.Cancel && !a_.ExtractCorruptedFiles && !a_.SkipFile)
            Invalid();
    }

    TZABaseArchiver& a_;
    const TZADirItem& item_;
    rtl::TStream& output_;
    const std::wstring name_;
    const TZAProcessOperation operation_;
    const bool multiVolume_;
    int64_t archiveSize_ = 0;
    int64_t dataStart_ = 0;
    uint64_t compressed_ = 0;
    std::unique_ptr<TZAEntryCipher> cipher_;
    std::unique_ptr<TZAInflater> inflater_;
    uint32_t crc_ = 0xFFFFFFFF;
    uint64_t written_ = 0;
    bool authenticated_ = false;
    bool failed_ = false;
    bool streamEnded_ = false;
};

void TZABaseArchiver::DecodeItem(int index, rtl::TStream& output)
{
    if (!dirManager_ || index < 0 || index >= dirManager_->Items().Count())
        throw EZAException(zeDecodeIndexOutOfBounds, this);
    const TZADirItem item = dirManager_->Items().GetItem(index);
    EntryDecoder(*this, item, output).Run();
}

}  // namespace zip
