// Entry decoding: reads one entry of the open archive and writes its
// uncompressed data into a stream, with password check, decryption, stored
// or deflated data, progress events and the size and CRC-32 checks.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "zip/ZAEntryCipher.h"
#include "zip/ZAUtils.h"
#include "zip/ZipArchiver.h"

namespace zip {

namespace {

constexpr uint32_t kChunk = 1048576;
constexpr uint32_t kStoredPiece = 65535;
constexpr int kInvalidData = 8;

// Ends the inflater on every path.
class Inflater {
public:
    Inflater()
    {
        stream_.zalloc = Z_NULL;
        stream_.zfree = Z_NULL;
        stream_.opaque = Z_NULL;
        ok_ = inflateInit(&stream_) == Z_OK;
    }
    ~Inflater()
    {
        if (ok_)
            inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool Ok() const { return ok_; }
    z_stream& Stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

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
            throw EZAException(46, this);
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

void TZABaseArchiver::DecodeItem(int index, rtl::TStream& output)
{
    if (!dirManager_ || index < 0 || index >= dirManager_->Items().Count())
        throw EZAException(16, this);
    const TZADirItem item = dirManager_->Items().GetItem(index);
    const bool multiVolume = spanningMode_ != TZASpanningMode::smNone;
    if (multiVolume) {
        // The entry starts on its own volume of the set.
        const uint32_t disk = item.CentralDir.DiskNumberStart != 0xFFFF ? item.CentralDir.DiskNumberStart
                              : dirManager_->IsZip64()                  ? item.DiskNumberStart64
                                                                         : 0;
        TZAVolumeNumberInfo wanted;
        wanted.LastVolumeNumber = static_cast<int32_t>(dirManager_->LastVolume());
        if (disk == dirManager_->LastVolume())
            wanted.SetLast();
        else
            wanted.SetNumber(static_cast<int32_t>(disk));
        SwitchVolume(wanted);
    }
    int64_t archiveSize = archiveStream_->Size();

    // Local header: only its name and extra lengths are used; sizes, CRC and
    // flags come from the central directory, which also holds them for
    // entries written with a data descriptor.
    const uint64_t headerPos = item.LocalHeaderOffset();
    if (headerPos + (multiVolume ? 0 : kLocalHeaderSize) > static_cast<uint64_t>(archiveSize))
        throw EZAException(kInvalidData, this);
    uint8_t raw[kLocalHeaderSize];
    archiveStream_->SetPosition(static_cast<int64_t>(headerPos));
    if (ReadAcrossVolumes(raw, kLocalHeaderSize) != static_cast<int32_t>(kLocalHeaderSize))
        throw EZAException(kInvalidData, this);
    TZALocalHeader local;
    local.Parse(raw);
    if (local.Signature != kLocalSig[0] && local.Signature != kLocalSig[1])
        throw EZAException(kInvalidData, this);
    int64_t dataStart =
        static_cast<int64_t>(headerPos + kLocalHeaderSize) + local.NameLength + local.ExtraLength;
    if (multiVolume) {
        // Name and extra field may run on into the next volume.
        std::vector<uint8_t> skip(static_cast<size_t>(local.NameLength) + local.ExtraLength);
        if (!skip.empty() && ReadAcrossVolumes(skip.data(), static_cast<int32_t>(skip.size())) !=
                                 static_cast<int32_t>(skip.size()))
            throw EZAException(kInvalidData, this);
        dataStart = archiveStream_->Position();
        archiveSize = archiveStream_->Size();
    }
    rtl::TStream& archive = *archiveStream_;

    const bool encrypted = item.CentralDir.Flags & 1;
    std::unique_ptr<TZAEntryCipher> cipher;
    if (encrypted) {
        if (item.CentralDir.VersionNeeded < kVersionAlternative && item.AESStrength >= 1 && item.AESStrength <= 3) {
            TZAAESCipherFactory factory = AESCipherFactory();
            if (!factory)
                throw EZAException(kInvalidData, this);  // no AES transform in this build
            cipher = factory(64 + 64 * item.AESStrength, item);
        } else {
            cipher = CreateClassicCipher();
        }
    }

    uint64_t compressed = item.CompressedSize();
    const uint64_t expected = item.UncompressedSize();
    int64_t dataEnd = archiveSize;
    if (!multiVolume && dirManager_->EndRecordFound())
        dataEnd = std::min<int64_t>(dataEnd, dirManager_->CentralDirPosition());
    if (dataStart > dataEnd)
        throw EZAException(kInvalidData, this);
    if (!multiVolume)  // in a set the data may run on into the next volumes
        compressed = std::min<uint64_t>(compressed, static_cast<uint64_t>(dataEnd - dataStart));

    BytesDone = 0;
    BytesTotal = expected == 0 ? 2 : static_cast<int64_t>(expected);
    SkipFile = false;

    switch (item.RealMethod) {
    case 0:
    case 8:
        break;
    case 9:
        throw EZAException(55, this);
    default:
        throw EZAException(kInvalidData, this);
    }

    const std::wstring name = item.Name;
    const auto operation = item.Operation != 0 ? static_cast<TZAProcessOperation>(item.Operation) : poExtract;
    if (cipher) {
        const uint64_t overhead = cipher->HeaderSize() + cipher->TrailerSize();
        if (compressed < overhead)
            throw EZAException(kInvalidData, this);
        compressed -= overhead;
        while (true) {
            archive.SetPosition(dataStart);
            if (cipher->CheckPassword(archive, password_, item))
                break;
            std::string newPassword = password_;
            DoOnPassword(name, newPassword, SkipFile);
            if (SkipFile)
                return;
            if (newPassword != password_)
                SetPassword(newPassword);
        }
        archive.SetPosition(dataStart + cipher->HeaderSize());
    } else {
        archive.SetPosition(dataStart);
    }

    if (inBuffer_.size() < kChunk + 2)
        inBuffer_.resize(kChunk + 2);
    // An entry with an authentication code is checked by that code alone; its
    // CRC-32 is not computed.
    const bool authenticated = cipher && cipher->TrailerSize() > 0;
    uint32_t crc = 0xFFFFFFFF;
    uint64_t consumed = 0;
    uint64_t written = 0;
    bool failed = false;

    std::unique_ptr<Inflater> inflater;
    if (item.RealMethod == 8) {
        inflater = std::make_unique<Inflater>();
        if (!inflater->Ok())
            throw EZAException(kInvalidData, this);
        if (outBuffer_.size() < kChunk)
            outBuffer_.resize(kChunk);
    }
    bool streamEnded = false;
    bool first = true;
    while (consumed < compressed && !Cancel && !streamEnded) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(compressed - consumed, kChunk));
        uint8_t* in = inBuffer_.data() + 2;
        if (ReadAcrossVolumes(in, static_cast<int32_t>(count)) != static_cast<int32_t>(count))
            throw EZAException(kInvalidData, this);
        consumed += count;
        if (cipher)
            cipher->Decrypt(in, count);
        if (!inflater) {
            for (uint32_t pos = 0; pos < count && !Cancel; pos += kStoredPiece) {
                const uint32_t piece = std::min(kStoredPiece, count - pos);
                if (!authenticated)
                    crc = UpdateCrc32(crc, in + pos, piece);
                BytesDone += piece;
                written += piece;
                FireDecodeProgress(name, operation);
                WriteWithRetry(output, in + pos, piece);
            }
            continue;
        }
        z_stream& z = inflater->Stream();
        if (first) {
            // Two zlib header bytes in front of the raw deflate data let the
            // zlib-format inflater take it.
            in -= 2;
            in[0] = 0x78;
            in[1] = 0x01;
            z.next_in = in;
            z.avail_in = count + 2;
            first = false;
        } else {
            z.next_in = in;
            z.avail_in = count;
        }
        do {
            z.next_out = outBuffer_.data();
            z.avail_out = static_cast<uInt>(outBuffer_.size());
            const int result = inflate(&z, Z_NO_FLUSH);
            if (result < 0 && result != Z_BUF_ERROR) {
                failed = true;
                streamEnded = true;
                break;
            }
            const auto produced = static_cast<uint32_t>(outBuffer_.size() - z.avail_out);
            if (produced > 0) {
                if (!authenticated)
                    crc = UpdateCrc32(crc, outBuffer_.data(), produced);
                BytesDone += produced;
                written += produced;
                FireDecodeProgress(name, operation);
                WriteWithRetry(output, outBuffer_.data(), produced);
            }
            // The end of the deflate data: the zlib trailer it lacks is not
            // needed, sizes and CRC-32 are checked below.
            if (result == Z_STREAM_END) {
                streamEnded = true;
                break;
            }
            if (result == Z_BUF_ERROR)
                break;
        } while ((z.avail_in > 0 || z.avail_out == 0) && !Cancel);
    }
    if (Cancel)
        return;

    if (written != expected)
        failed = true;
    if (!SkipFile && !failed) {
        if (authenticated) {
            // In a set the trailer follows the data on the volume now open.
            if (!multiVolume)
                archiveStream_->SetPosition(dataStart + cipher->HeaderSize() + static_cast<int64_t>(compressed));
            if (!cipher->Verify(*archiveStream_))
                failed = true;
        } else if (~crc != item.CentralDir.Crc32) {
            failed = true;
        }
    }
    if (failed && !Cancel && !ExtractCorruptedFiles && !SkipFile)
        throw EZAException(kInvalidData, this);
}

}  // namespace zip
