// Small helpers of the archiver: compression-mode tables, the zip CRC-32,
// the classic PKWARE cipher, drive tests, removal of empty folder trees and
// the stored name of a file path.
#pragma once

#include <cstdint>
#include <string>

namespace zip {

enum class TZACompressionLevel : uint8_t { clNone, clFastest, clNormal, clMax };
enum class TZAStorePathMode : uint8_t { spNoPath, spRelativePath, spFullPath, spFullPathWithDrive };

TZACompressionLevel LevelFromMode(int mode);
int ModeFromLevel(TZACompressionLevel level);
uint32_t BufferSizeForMode(int mode);
void ZlibHeaderForMode(int mode, uint8_t header[2]);

// The reflected CRC-32 step (polynomial 0xEDB88320) without initial or final
// inversion: start from 0xFFFFFFFF and complement at the end.
uint32_t UpdateCrc32(uint32_t crc, const void* buffer, int64_t length);
void FillBuffer(void* buffer, uint8_t value, size_t count);

// Key state of the classic PKWARE cipher.
struct TZAPkzipKeys {
    uint32_t Key0 = 0, Key1 = 0, Key2 = 0;
};
void InitKeys(TZAPkzipKeys& keys, const std::string& password);
void UpdateKeys(TZAPkzipKeys& keys, uint8_t plain);
uint8_t StreamByte(const TZAPkzipKeys& keys);
void EncryptHeader(TZAPkzipKeys& keys, const std::string& password, uint8_t header[12]);
void EncryptBuffer(uint8_t* buffer, size_t count, TZAPkzipKeys& keys);
void DecryptBuffer(uint8_t* buffer, size_t count, TZAPkzipKeys& keys);

bool IsFloppyDrive(const std::wstring& path);
bool IsRemovableDrive(const std::wstring& path);
// path carries a trailing separator; files are never deleted.
bool RemoveEmptyDirectoryTree(const std::wstring& path);

// The name under which a file is stored ("/" separators).
std::wstring StoredName(const std::wstring& fileName, const std::wstring& baseDir, TZAStorePathMode mode,
                        const std::wstring& defaultDir);

}  // namespace zip
