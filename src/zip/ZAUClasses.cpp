#include "zip/ZAUClasses.h"

#include "zip/ZAUSystem.h"
#include "zip/ZAUSysUtils.h"

namespace zip {

TUniFileStream::TUniFileStream(const std::wstring& fileName, uint16_t mode) : fileName_(fileName)
{
    if (mode == fmUniCreate) {
        handle_ = WideFileCreate(fileName);
        if (handle_ == INVALID_HANDLE_VALUE)
            throw rtl::EFCreateError("Cannot create file " + WideStringToStringEx(WideExpandFileName(fileName), 0));
    } else {
        handle_ = WideFileOpen(fileName, mode);
        if (handle_ == INVALID_HANDLE_VALUE)
            throw rtl::EFOpenError("Cannot open file " + WideStringToStringEx(WideExpandFileName(fileName), 0));
    }
}

TUniFileStream::~TUniFileStream() { Close(); }

void TUniFileStream::Close()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

std::unique_ptr<TUniFileStream> TUniFileStream::CreateNew(const std::wstring& fileName, DWORD access, DWORD share,
                                                          DWORD flags)
{
    const HANDLE handle = ::CreateFileW(fileName.c_str(), access, share, nullptr, CREATE_NEW, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        return std::unique_ptr<TUniFileStream>(new TUniFileStream(handle, fileName));
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        return nullptr;
    throw rtl::EFCreateError("Cannot create file " + WideStringToStringEx(WideExpandFileName(fileName), 0));
}

}  // namespace zip
