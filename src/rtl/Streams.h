// Byte streams of the class-library layer: the abstract TStream with its
// buffer helpers, streams over a Windows handle and over a file, and an
// in-memory stream. Positions and sizes are 64-bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Handles.h"

namespace rtl {

enum class TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Read and Write answer the number of bytes moved (short at the end).
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    virtual int64_t GetSize();
    virtual void SetSize(int64_t newSize);

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    int64_t Size() { return GetSize(); }

    // Exact transfers: EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);

    // Copies count bytes from source (the whole source from its start when 0);
    // answers the number of bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over a handle that the caller owns.
class THandleStream : public TStream {
public:
    explicit THandleStream(HANDLE handle) : handle_(handle) {}
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    HANDLE Handle() const noexcept { return handle_; }

protected:
    THandleStream() = default;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Open modes of TFileStream (access in the low nibble, sharing above it).
constexpr uint32_t fmOpenRead = 0x0000;
constexpr uint32_t fmOpenWrite = 0x0001;
constexpr uint32_t fmOpenReadWrite = 0x0002;
constexpr uint32_t fmShareCompat = 0x0000;
constexpr uint32_t fmShareExclusive = 0x0010;
constexpr uint32_t fmShareDenyWrite = 0x0020;
constexpr uint32_t fmShareDenyRead = 0x0030;
constexpr uint32_t fmShareDenyNone = 0x0040;
constexpr uint32_t fmCreate = 0xFF00;

// A stream over a file that it opens and closes itself. Failures raise
// EFCreateError "Cannot create file \"<name>\". <system text>" or
// EFOpenError "Cannot open file \"<name>\". <system text>".
class TFileStream : public THandleStream {
public:
    TFileStream(const std::string& fileName, uint32_t mode);
    ~TFileStream() override;
    const std::string& FileName() const noexcept { return fileName_; }

private:
    std::string fileName_;
};

// A growable stream in memory.
class TMemoryStream : public TStream {
public:
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
    void SetSize(int64_t newSize) override;

    void Clear();
    const uint8_t* Memory() const noexcept { return data_.data(); }
    uint8_t* Memory() noexcept { return data_.data(); }
    std::vector<uint8_t>& Data() noexcept { return data_; }
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);
    void SaveToStream(TStream& stream);
    void SaveToFile(const std::string& fileName);

private:
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
};

}  // namespace rtl
