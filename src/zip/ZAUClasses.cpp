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

TUniFileStream::~TUniFileStream()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        ::CloseHandle(handle_);
}

}  // namespace zip
