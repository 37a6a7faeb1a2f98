// An 8-bit text file for output, line by line with CR LF line ends.
//
// Lifecycle: Assign a name (or give it to the constructor), then Rewrite
// (create or empty the file) or Append (open an existing file at its end);
// Write/WriteLn collect text in a small buffer that goes to the file when it
// fills, on Flush and on Close. The destructor closes the file and ignores
// errors. Others may read the file while it is open, nobody else may write.
//
// Every failure raises EInOutError with an error code: the operating
// system's code of the failed call (2 file not found, 3 path not found,
// 5 access denied, 6 invalid handle, 32 sharing violation, 112 disk full,
// ...), or 101 "Disk write error" when the system took fewer bytes than
// given and 103 "File not open" for a write to a closed file.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Handles.h"

namespace rtl {

class TTextFile {
public:
    explicit TTextFile(std::string fileName = "");
    ~TTextFile();
    TTextFile(const TTextFile&) = delete;
    TTextFile& operator=(const TTextFile&) = delete;

    void Assign(const std::string& fileName);
    const std::string& FileName() const noexcept { return fileName_; }
    bool IsOpen() const noexcept { return static_cast<bool>(handle_); }

    void Rewrite();
    void Append();

    void Write(const std::string& text);
    void WriteLn(const std::string& text = "");
    void Flush();
    // Flushes and closes; the handle is released even when the flush fails.
    void Close();

    // Size of the open file in bytes, pending buffered text included.
    int64_t FileSize() const;

private:
    void Open(DWORD disposition, bool atEnd);
    void WriteOut(const char* data, size_t size);

    std::string fileName_;
    FileHandle handle_;
    std::string buffer_;
};

}  // namespace rtl
