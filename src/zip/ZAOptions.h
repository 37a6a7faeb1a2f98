// The archiver's persistent option objects, the volume-size table and the
// bookkeeping of volume numbers.
#pragma once

#include <cstdint>

#include "zip/ZAUtils.h"

namespace zip {

enum class TZAFileShareMode : uint8_t {
    smShareCompat,
    smShareExclusive,
    smShareDenyWrite,
    smShareDenyRead,
    smShareDenyNone
};
enum class TZAOverwriteMode : uint8_t { omPrompt, omAlways, omNever, omIfNewer, omIfOlder };

// The search attributes that select every entry: read-only, hidden, system,
// volume label, directory, archive, normal, compressed and not content
// indexed (the attribute bits of the file system).
constexpr uint32_t ZASearchAllAttributes =
    0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0080 | 0x0800 | 0x2000;
static_assert(ZASearchAllAttributes == 0x28BF);

class TZAOptions {
public:
    TZAStorePathMode StorePath = TZAStorePathMode::spRelativePath;
    bool Recurse = true;
    TZAFileShareMode ShareMode = TZAFileShareMode::smShareDenyNone;
    TZAOverwriteMode OverwriteMode = TZAOverwriteMode::omAlways;
    bool CreateDirs = true;
    bool ReplaceReadOnly = true;
    bool SetAttributes = true;
    uint32_t SearchAttr = ZASearchAllAttributes;
    bool FlushBuffers = true;
    bool OEMFileNames = true;

    void Assign(const TZAOptions& source) { *this = source; }
};

enum class TZAVolumeSize : uint8_t {
    vsAutoDetect,
    vsCustom,
    vs1_44MB,
    vs100MB,
    vs200MB,
    vs250MB,
    vs600MB,
    vs650MB,
    vs700MB,
    vs4700MB
};

class TZASpanningOptions {
public:
    bool AdvancedNaming = false;
    int64_t FirstVolumeSize = 0;
    TZAVolumeSize VolumeSize = TZAVolumeSize::vsAutoDetect;
    int64_t CustomVolumeSize() const { return customVolumeSize_; }
    void SetCustomVolumeSize(int64_t value) { customVolumeSize_ = value < 65536 ? 65536 : value; }
    bool Unpublished = false;  // copied by Assign, read by the volume code

    void Assign(const TZASpanningOptions& source) { *this = source; }
    // Bytes of the given volume (-1: no limit).
    int64_t VolumeSizeOf(int volumeNumber) const;

private:
    int64_t customVolumeSize_ = 0;
};

class TZAVolumeNumberInfo {
public:
    enum State : int32_t { vnsFirst = 0, vnsLast = 1, vnsNumbered = 2, vnsUnknown = 3 };
    int32_t VolumeState = vnsUnknown;
    int32_t VolumeNumber = -1;
    int32_t LastVolumeNumber = -1;

    void Reset() { *this = TZAVolumeNumberInfo(); }
    bool IsFirst() const { return VolumeNumber == 0; }
    void SetFirst()
    {
        VolumeNumber = 0;
        VolumeState = vnsFirst;
    }
    bool IsLast() const { return LastVolumeNumber != -1 ? VolumeNumber == LastVolumeNumber : VolumeState == vnsLast; }
    void SetLast()
    {
        VolumeNumber = LastVolumeNumber;
        VolumeState = vnsLast;
    }
    void SetNumber(int32_t n)
    {
        VolumeNumber = n;
        VolumeState = vnsNumbered;
    }
    static bool SameVolume(const TZAVolumeNumberInfo& a, const TZAVolumeNumberInfo& b);
};

}  // namespace zip
