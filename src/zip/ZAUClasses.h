// The archiver's wide file stream: a handle stream over a file opened by its
// UTF-16 name. It owns the handle and closes it when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Streams.h"

namespace zip {

constexpr uint16_t fmUniCreate = 0xFFFF;

class TUniFileStream : public rtl::THandleStream {
public:
    // mode 0xFFFF creates the file (EFCreateError "Cannot create file <name>"
    // on failure); any other mode opens an existing file with the class
    // library's access and sharing bits (EFOpenError "Cannot open file <name>").
    TUniFileStream(const std::wstring& fileName, uint16_t mode);
    ~TUniFileStream() override;
    // Creates a file that is not there yet, with the given access, sharing,
    // attributes and flags: null when something of that name exists (a link
    // too, which is never followed), EFCreateError on any other failure.
    static std::unique_ptr<TUniFileStream> CreateNew(const std::wstring& fileName,
                                                     DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = 0,
                                                     DWORD flags = FILE_ATTRIBUTE_NORMAL);
    // Closes the file before the stream goes.
    void Close();

    const std::wstring& FileName() const noexcept { return fileName_; }

private:
    TUniFileStream(HANDLE handle, const std::wstring& fileName) : rtl::THandleStream(handle), fileName_(fileName) {}
    std::wstring fileName_;
};

// A stream whose reads and writes report the full count without touching
// data, whose seeks report position 0 and whose size setters do nothing.
class TNullStream : public rtl::TStream {
public:
    int32_t Read(void*, int32_t count) override { return count; }
    int32_t Write(const void*, int32_t count) override { return count; }
    int64_t Seek(int64_t, rtl::TSeekOrigin) override { return 0; }
    int64_t GetSize() override { return 0; }
    void SetSize(int64_t) override {}
};

}  // namespace zip
