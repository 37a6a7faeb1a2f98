/*
 * Buffers text for one output file and hands it to the system in pieces of at least 4 KiB. Rewrite
 * and Append both go through Open, which closes any earlier file first. Write adds to buffer_ and
 * flushes once the buffer reaches kBufferSize. Flush passes the buffer to WriteOut, which calls
 * WriteFile until every byte is taken. Close flushes and then drops the handle, and each failure
 * leaves through RaiseIOError as EInOutError.
 */
#include "rtl/TextFile.h"

namespace rtl {

namespace {

constexpr size_t kBufferSize = 4096;
constexpr unsigned long kDiskWriteError = 101;
constexpr unsigned long kFileNotOpen = 103;

// Codes 101 and 103 get fixed texts. Any other code takes the system's message, and "I/O error
// <code>" when the system has no text for it.
[[noreturn]] void RaiseIOError(unsigned long code)
{
    if (code == kDiskWriteError)
        throw EInOutError("Disk write error", code);
    if (code == kFileNotOpen)
        throw EInOutError("File not open", code);
    std::string text = SysErrorMessage(code);
    if (text.empty())
        text = "I/O error " + std::to_string(code);
    throw EInOutError(text, code);
}

}  // namespace

TTextFile::TTextFile(std::string fileName) : fileName_(std::move(fileName)) {}

TTextFile::~TTextFile()
{
    // Close can throw while flushing, and a destructor must not let that out, so the error is
    // dropped here.
    try {
        Close();
    } catch (...) {
        // Nothing more can be done for the text that did not reach the file.
    }
}

void TTextFile::Assign(const std::string& fileName)
{
    // Text still buffered for the old name reaches the old file before the name changes.
    Close();
    fileName_ = fileName;
}

void TTextFile::Rewrite() { Open(CREATE_ALWAYS, false); }

void TTextFile::Append() { Open(OPEN_EXISTING, true); }

void TTextFile::Open(DWORD disposition, bool atEnd)
{
    Close();
    // The handle is held in a local until the seek to the end succeeds. A failing Append therefore
    // leaves the object closed, since the local closes the file on the throw.
    FileHandle handle(CreateFileA(fileName_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle)
        RaiseIOError(GetLastError());
    if (atEnd) {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(handle.get(), zero, nullptr, FILE_END))
            RaiseIOError(GetLastError());
    }
    handle_ = std::move(handle);
}

void TTextFile::Write(const std::string& text)
{
    if (!handle_)
        RaiseIOError(kFileNotOpen);
    buffer_ += text;
    // The whole buffer goes out at once. For example, 4000 pending bytes plus a 200-byte write
    // make 4200, and all 4200 are written.
    if (buffer_.size() >= kBufferSize)
        Flush();
}

// The CR LF is appended before buffering, so the line and its end always reach the file together.
void TTextFile::WriteLn(const std::string& text) { Write(text + "\r\n"); }

void TTextFile::Flush()
{
    if (!handle_)
        RaiseIOError(kFileNotOpen);
    if (buffer_.empty())
        return;
    // The text leaves the buffer whether or not the system takes it, so that
    // a failing file reports each write once instead of piling text up.
    std::string pending;
    pending.swap(buffer_);
    WriteOut(pending.data(), pending.size());
}

void TTextFile::WriteOut(const char* data, size_t size)
{
    // WriteFile may take fewer bytes than offered, so the rest is written again from the new
    // position. A call that takes 0 bytes is reported as 101 instead of looping forever.
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle_.get(), data, static_cast<DWORD>(size), &written, nullptr))
            RaiseIOError(GetLastError());
        if (written == 0)
            RaiseIOError(kDiskWriteError);
        data += written;
        size -= written;
    }
}

void TTextFile::Close()
{
    if (!handle_)
        return;
    // On a failed flush the handle and the pending text are both dropped before the error is
    // rethrown, so a later Close or the destructor does not try again.
    try {
        Flush();
    } catch (...) {
        handle_.reset();
        buffer_.clear();
        throw;
    }
    handle_.reset();
}

int64_t TTextFile::FileSize() const
{
    if (!handle_)
        RaiseIOError(kFileNotOpen);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size))
        RaiseIOError(GetLastError());
    // Text still in the buffer counts as if it were written: 1000 bytes on disk plus 50 buffered
    // give 1050.
    return size.QuadPart + static_cast<int64_t>(buffer_.size());
}

}  // namespace rtl
