#include "rtl/Streams.h"

#include <algorithm>
#include <cstring>

namespace rtl {

int64_t TStream::GetSize()
{
    const int64_t position = Seek(0, TSeekOrigin::soCurrent);
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* buffer, int32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int32_t got = Read(bytes, count);
        if (got <= 0)
            throw EReadError("Stream read error");
        bytes += got;
        count -= got;
    }
}

void TStream::WriteBuffer(const void* buffer, int32_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const int32_t put = Write(bytes, count);
        if (put <= 0)
            throw EWriteError("Stream write error");
        bytes += put;
        count -= put;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr int32_t kChunk = 256 * 1024;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, kChunk)));
    int64_t copied = 0;
    while (copied < count) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - copied, kChunk));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        copied += n;
    }
    return copied;
}

// --- THandleStream ----------------------------------------------------------

int32_t THandleStream::Read(void* buffer, int32_t count)
{
    DWORD got = 0;
    if (count <= 0 || !ReadFile(handle_, buffer, static_cast<DWORD>(count), &got, nullptr))
        return 0;
    return static_cast<int32_t>(got);
}

int32_t THandleStream::Write(const void* buffer, int32_t count)
{
    DWORD put = 0;
    if (count <= 0 || !WriteFile(handle_, buffer, static_cast<DWORD>(count), &put, nullptr))
        return 0;
    return static_cast<int32_t>(put);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin)
{
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER result;
    result.QuadPart = -1;
    if (!SetFilePointerEx(handle_, distance, &result, static_cast<DWORD>(origin)))
        return -1;
    return result.QuadPart;
}

void THandleStream::SetSize(int64_t newSize)
{
    const int64_t position = Position();
    SetPosition(newSize);
    if (!SetEndOfFile(handle_))
        RaiseLastOSError();
    if (position < newSize)
        SetPosition(position);
}

// --- TFileStream ------------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, uint32_t mode) : fileName_(fileName)
{
    if ((mode & fmCreate) == fmCreate) {
        handle_ = CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + SysErrorMessage(code));
        }
        return;
    }
    static const DWORD access[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD share[5] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
    const uint32_t accessIndex = mode & 3;
    const uint32_t shareIndex = (mode & 0xF0) >> 4;
    if (accessIndex > 2 || shareIndex > 4)
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + SysErrorMessage(ERROR_INVALID_PARAMETER));
    handle_ = CreateFileA(fileName.c_str(), access[accessIndex], share[shareIndex], nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + SysErrorMessage(code));
    }
}

TFileStream::~TFileStream()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
}

// --- TMemoryStream ----------------------------------------------------------

int32_t TMemoryStream::Read(void* buffer, int32_t count)
{
    const int64_t size = GetSize();
    if (count <= 0 || position_ >= size)
        return 0;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - position_));
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0 || position_ < 0)
        return 0;
    const int64_t end = position_ + count;
    if (end > GetSize())
        data_.resize(static_cast<size_t>(end));
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    switch (origin) {
    case TSeekOrigin::soBeginning:
        position_ = offset;
        break;
    case TSeekOrigin::soCurrent:
        position_ += offset;
        break;
    case TSeekOrigin::soEnd:
        position_ = GetSize() + offset;
        break;
    }
    return position_;
}

void TMemoryStream::SetSize(int64_t newSize)
{
    data_.resize(static_cast<size_t>(newSize));
    if (position_ > newSize)
        position_ = newSize;
}

void TMemoryStream::Clear()
{
    data_.clear();
    position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream)
{
    stream.SetPosition(0);
    const int64_t size = stream.Size();
    SetSize(size);
    if (size > 0)
        stream.ReadBuffer(data_.data(), static_cast<int32_t>(size));
    position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName)
{
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& stream)
{
    if (!data_.empty())
        stream.WriteBuffer(data_.data(), static_cast<int32_t>(data_.size()));
}

void TMemoryStream::SaveToFile(const std::string& fileName)
{
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

}  // namespace rtl
