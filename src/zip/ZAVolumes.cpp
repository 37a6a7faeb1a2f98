// Multi-volume archives: naming the volume files of spanned and split sets,
// detecting a set when an existing archive is opened, switching the archive
// stream between volumes while reading and writing (asking for disks through
// the volume events), free-space checks, and writing across volume limits.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "zip/ZAUClasses.h"
#include "zip/ZAUSystem.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAUtils.h"
#include "zip/ZipArchiver.h"

namespace zip {

namespace {

std::wstring Numbered(const wchar_t* format, int value)
{
    wchar_t buffer[16];
    std::swprintf(buffer, 16, format, value);
    return buffer;
}

// Restores RecoverDamaged when detection ends, on every path.
class RecoverDamagedOff {
public:
    explicit RecoverDamagedOff(bool& flag) : flag_(flag), saved_(flag) { flag_ = false; }
    ~RecoverDamagedOff() { flag_ = saved_; }
    RecoverDamagedOff(const RecoverDamagedOff&) = delete;
    RecoverDamagedOff& operator=(const RecoverDamagedOff&) = delete;

private:
    bool& flag_;
    bool saved_;
};

// Which file a stream reads: its volume's serial number and the file's
// index on it.
struct TFileIdentity {
    bool known = false;
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const TFileIdentity& o) const
    {
        return known == o.known && volume == o.volume && high == o.high && low == o.low;
    }
};

TFileIdentity IdentityOf(rtl::TStream* stream)
{
    TFileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info{};
    if (auto* file = dynamic_cast<rtl::THandleStream*>(stream);
        file && ::GetFileInformationByHandle(file->Handle(), &info))
        identity = {true, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return identity;
}

TZAVolumeNumberInfo LastVolumeRequest(int32_t lastNumber = -1)
{
    TZAVolumeNumberInfo info;
    info.LastVolumeNumber = lastNumber;
    info.SetLast();
    return info;
}

}  // namespace

bool TZABaseArchiver::IsExeName(const std::wstring& name)
{
    return WideLowerCase(WideExtractFileExt(name)).find(L".exe") != std::wstring::npos;
}

std::wstring TZABaseArchiver::GetVolumeFileName(const std::wstring& name, int index, bool checkExists) const
{
    const std::wstring folder = WideExtractFilePath(name);
    const std::wstring ext = WideExtractFileExt(name);
    std::wstring base = WideExtractFileName(name);
    base.resize(base.size() - ext.size());
    const bool sfx = (dirManager_ && dirManager_->BaseOffset() != 0) || !SFXStub.empty() || IsExeName(name);

    if (index < 0)
        return sfx && spanningMode_ == TZASpanningMode::smSplitting ? folder + base + L".ZIP" : name;
    if (spanningMode_ == TZASpanningMode::smSpanning) {
        const std::wstring extension = sfx ? L".exe" : ext;
        const std::wstring advanced = folder + base + L"_" + Numbered(L"%.3u", index + 1) + extension;
        const std::wstring plain = folder + base + extension;
        const bool useAdvanced = spanningOptions_.AdvancedNaming;
        std::wstring result = useAdvanced ? advanced : plain;
        if (checkExists && !WideFileExists(result)) {
            const std::wstring other = useAdvanced ? plain : advanced;
            if (WideFileExists(other))
                result = other;
        }
        return result;
    }
    if (spanningMode_ == TZASpanningMode::smSplitting) {
        if (index == 0 && sfx)
            return folder + base + L".exe";
        if (spanningOptions_.AdvancedNaming)
            return folder + base + L"_" + Numbered(L"%.3u", index + 1) + ext;
        return folder + base + L".Z" + Numbered(L"%.2d", index + 1);
    }
    return name;
}

void TZABaseArchiver::OpenVolumeFile(const std::wstring& name)
{
    FreeArchiveStream();
    try {
        ownedStream_ = std::make_unique<TUniFileStream>(name, openMode_);
    } catch (const rtl::EStreamError&) {
        throw EZAException(openMode_ == fmUniCreate ? zeCannotCreateFile : zeCannotOpenFile, {name}, this);
    }
    callerStream_ = false;
    archiveStream_ = ownedStream_.get();
    volumeFileName_ = name;
    if (dirManager_)
        dirManager_->SetStream(archiveStream_);
}

int64_t TZABaseArchiver::GetFreeSpace(const std::wstring& name)
{
    using GetFreeSpaceFn = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
    static const auto fn = reinterpret_cast<GetFreeSpaceFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetDiskFreeSpaceExA")));
    if (!fn)
        return -1;
    const std::wstring drive = WideExtractFileDrive(WideExpandFileName(name));
    const std::string root = WideStringToStringEx(WideIncludeTrailingBackslash(drive), 0);
    ULARGE_INTEGER available{};
    if (!fn(root.empty() ? nullptr : root.c_str(), &available, nullptr, nullptr))
        return -1;
    return static_cast<int64_t>(std::min<uint64_t>(available.QuadPart, std::numeric_limits<int64_t>::max()));
}

void TZABaseArchiver::SwitchVolume(const TZAVolumeNumberInfo& requested)
{
    TZAVolumeNumberInfo wanted = requested;
    if (wanted.LastVolumeNumber == -1)
        wanted.LastVolumeNumber = volumeInfo_.LastVolumeNumber;

    if (spanningMode_ == TZASpanningMode::smNone) {
        if (!archiveStream_)
            OpenVolumeFile(FileName);
        volumeInfo_ = wanted;
        return;
    }

    if (openMode_ == fmUniCreate) {
        FreeArchiveStream();
        const int number = std::max(wanted.VolumeNumber, 0);
        const int64_t limit = spanningOptions_.VolumeSizeOf(number);
        std::wstring name;
        bool cancel = false;
        while (true) {
            name = FileName;
            DoOnRequestBlankVolume(number, name, cancel);
            if (cancel)
                break;
            const int64_t freeBytes = GetFreeSpace(name);
            if (freeBytes > 65536 && (limit <= 0 || spanningMode_ != TZASpanningMode::smSpanning || freeBytes >= limit))
                break;
            DoOnDiskFull(number, name, cancel);
            if (cancel)
                break;
        }
        if (cancel)
            throw EZAException(zeVolumeRequestCancelled, this);
        OpenVolumeFile(name);
        if (spanningMode_ == TZASpanningMode::smSpanning) {
            const std::wstring root = WideIncludeTrailingBackslash(WideExtractFileDrive(WideExpandFileName(name)));
            const std::wstring label = L"pkback# " + Numbered(L"%.3d", number + 1);
            ::SetVolumeLabelW(root.c_str(), label.c_str());  // a failed label does not matter
        }
        volumeInfo_ = wanted;
        return;
    }

    if (archiveStream_ && TZAVolumeNumberInfo::SameVolume(volumeInfo_, wanted))
        return;
    while (true) {
        std::wstring name = FileName;
        bool cancel = false;
        if (wanted.IsFirst())
            DoOnRequestFirstVolume(name, cancel);
        else if (wanted.VolumeState == TZAVolumeNumberInfo::vnsLast || wanted.IsLast())
            DoOnRequestLastVolume(name, cancel);
        else
            DoOnRequestMiddleVolume(wanted.VolumeNumber, name, cancel);
        if (cancel)
            throw EZAException(zeVolumeRequestCancelled, this);
        if (archiveStream_ && name == volumeFileName_ && spanningMode_ != TZASpanningMode::smSpanning) {
            volumeInfo_ = wanted;
            return;
        }
        if (WideFileExists(name)) {
            OpenVolumeFile(name);
            volumeInfo_ = wanted;
            return;
        }
    }
}

int32_t TZABaseArchiver::ReadAcrossVolumes(void* buffer, int32_t count)
{
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < count) {
        const int32_t got = archiveStream_->Read(p + total, count - total);
        total += std::max(got, 0);
        if (total >= count || spanningMode_ == TZASpanningMode::smNone)
            break;
        // The current volume ended: the data goes on at the start of the next.
        if (volumeInfo_.IsLast() || volumeInfo_.VolumeNumber < 0)
            break;
        TZAVolumeNumberInfo next;
        next.LastVolumeNumber = volumeInfo_.LastVolumeNumber;
        if (volumeInfo_.VolumeNumber + 1 == volumeInfo_.LastVolumeNumber)
            next.SetLast();
        else
            next.SetNumber(volumeInfo_.VolumeNumber + 1);
        const TFileIdentity ended = IdentityOf(archiveStream_);
        SwitchVolume(next);
        // The next volume is another file (or another disk's): a volume
        // answered by the file that just ended (a disk of a spanned set named
        // like the archive, on a drive whose disk is never changed) holds
        // nothing more of the data, however many volumes the set claims.
        if (ended.known && ended == IdentityOf(archiveStream_))
            break;
        archiveStream_->SetPosition(0);
    }
    return total;
}

// --- detection when an existing archive is opened ----------------------------------

void TZABaseArchiver::ClassifyVolumes(int64_t endRecordPosition)
{
    const bool removable = IsRemovableDrive(FileName);
    if (endRecordPosition < 0) {
        spanningMode_ = removable ? TZASpanningMode::smSpanning : TZASpanningMode::smNone;
        return;
    }
    uint8_t raw[kEndRecordSize];
    archiveStream_->SetPosition(endRecordPosition);
    archiveStream_->ReadBuffer(raw, kEndRecordSize);
    TZAEndRecord end;
    end.Parse(raw);
    const int number = end.DiskNumber;
    if (number == 0) {
        spanningMode_ = TZASpanningMode::smNone;
        return;
    }
    spanningMode_ = TZASpanningMode::smSplitting;
    if (WideFileExists(GetVolumeFileName(FileName, number - 1, false)))
        return;
    const bool naming = spanningOptions_.AdvancedNaming;
    spanningOptions_.AdvancedNaming = !naming;
    if (WideFileExists(GetVolumeFileName(FileName, number - 1, false)))
        return;
    spanningOptions_.AdvancedNaming = naming;
    if (IsExeName(FileName) || (number <= 0 && !removable))
        spanningMode_ = TZASpanningMode::smNone;
    else
        spanningMode_ = TZASpanningMode::smSpanning;
}

void TZABaseArchiver::OpenExistingArchive()
{
    RecoverDamagedOff recoverOff(RecoverDamaged);
    int64_t endPos = -1;
    bool classified = false;
    if (IsExeName(FileName)) {
        volumeInfo_.Reset();
        SwitchVolume(LastVolumeRequest());
        dirManager_ = std::make_unique<TZADirManager>(archiveStream_, false, this);
        endPos = dirManager_->FindEndRecord();
        if (endPos >= 0) {
            ClassifyVolumes(endPos);
            classified = true;
        } else {
            spanningMode_ = TZASpanningMode::smSplitting;
            if (WideFileExists(GetVolumeFileName(FileName, -1, false))) {
                volumeInfo_.Reset();
                SwitchVolume(LastVolumeRequest());
            }
            spanningMode_ = TZASpanningMode::smNone;
        }
    }
    if (!classified) {
        do {
            volumeInfo_.Reset();
            if (!WideFileExists(FileName) && IsRemovableDrive(FileName))
                spanningMode_ = TZASpanningMode::smSpanning;
            SwitchVolume(LastVolumeRequest());
            dirManager_ = std::make_unique<TZADirManager>(archiveStream_, false, this);
            endPos = dirManager_->FindEndRecord();
            ClassifyVolumes(endPos);
        } while (endPos < 0 && spanningMode_ != TZASpanningMode::smNone);
    }
}

// --- writing across volumes -------------------------------------------------------

int64_t TZABaseArchiver::WriteAcrossVolumes(rtl::TStream* tempStream, int64_t keepTogether, const void* buffer,
                                            int64_t count, rtl::TStream*& stream)
{
    const auto* p = static_cast<const uint8_t*>(buffer);
    auto plainWrite = [](rtl::TStream& target, const uint8_t* data, int64_t n) {
        int64_t done = 0;
        while (done < n) {
            const auto piece = static_cast<int32_t>(std::min<int64_t>(n - done, 0x40000000));
            const int32_t got = target.Write(data + done, piece);
            if (got <= 0)
                break;
            done += got;
        }
        return done;
    };
    if (spanningMode_ == TZASpanningMode::smNone)
        return plainWrite(*stream, p, count);

    int64_t written = 0;
    while (written < count) {
        const int64_t tempSize = tempStream ? tempStream->Size() : 0;
        const int64_t limit = spanningOptions_.VolumeSizeOf(std::max(volumeInfo_.VolumeNumber, 0));
        const int64_t freeBytes = GetFreeSpace(volumeFileName_) - tempSize;
        // Without a size limit the free space of the disk decides.
        int64_t room = limit == -1 ? freeBytes : std::min(limit - stream->Size() - tempSize, freeBytes);
        if (room < 0)
            return written;
        const int64_t remaining = count - written;
        const bool freshVolume = stream->Size() == 0 && tempSize == 0;
        if (keepTogether == -1 || keepTogether + remaining <= room || freshVolume) {
            const int64_t n = std::min(room, remaining);
            const int64_t done = plainWrite(tempStream ? *tempStream : *stream, p + written, n);
            written += done;
            if (done < n)
                return written;
        }
        if (written < count) {
            if (tempStream) {
                tempStream->SetPosition(0);
                stream->CopyFrom(*tempStream, 0);
                tempStream->SetSize(0);
                tempStream->SetPosition(0);
            }
            if (spanningMode_ == TZASpanningMode::smSpanning)
                if (auto* file = dynamic_cast<rtl::THandleStream*>(stream))
                    ::FlushFileBuffers(file->Handle());
            TZAVolumeNumberInfo next;
            next.SetNumber(std::max(volumeInfo_.VolumeNumber, 0) + 1);
            SwitchVolume(next);
            stream = archiveStream_;
        }
    }
    return written;
}

void TZABaseArchiver::WriteAcrossVolumesChecked(rtl::TStream* tempStream, int64_t keepTogether, const void* buffer,
                                                int64_t count, rtl::TStream*& stream)
{
    if (WriteAcrossVolumes(tempStream, keepTogether, buffer, count, stream) < count)
        throw EZAException(zeWriteError, this);
}

void TZABaseArchiver::CopyToVolumes(bool showProgress, rtl::TStream& source, int64_t count, rtl::TStream*& stream)
{
    if (count < 0)
        count = source.Size() - source.Position();
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(1000000, count))));
    bool cancel = false;
    if (showProgress) {
        DoOnCopyTempFileProgress(0.0, ppStart, cancel);
        if (cancel)
            return;
    }
    int64_t done = 0;
    while (done < count) {
        const auto piece = static_cast<int32_t>(std::min<int64_t>(count - done, static_cast<int64_t>(buffer.size())));
        source.ReadBuffer(buffer.data(), piece);
        WriteAcrossVolumesChecked(nullptr, -1, buffer.data(), piece, stream);
        done += piece;
        if (showProgress) {
            DoOnCopyTempFileProgress(static_cast<double>(done) * 100.0 / static_cast<double>(count), ppProcess, cancel);
            if (cancel)
                return;
        }
    }
    if (showProgress)
        DoOnCopyTempFileProgress(100.0, ppEnd, cancel);
}

}  // namespace zip
