#include "rtl/Exceptions.h"

#include <windows.h>

namespace rtl {

std::string SysErrorMessage(unsigned long errorCode)
{
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                        nullptr, errorCode, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) {
        text.assign(buffer, length);
        // Like the class library: no trailing blanks, line breaks or full stop.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
            text.pop_back();
    }
    if (buffer != nullptr)
        LocalFree(buffer);
    return text;
}

void RaiseLastOSError() { RaiseLastOSError(GetLastError()); }

void RaiseLastOSError(unsigned long errorCode)
{
    if (errorCode != 0)
        throw EOSError("System Error.  Code: " + std::to_string(errorCode) + ".\r\n" + SysErrorMessage(errorCode),
                       errorCode);
    throw EOSError("A call to an OS function failed", 0);
}

}  // namespace rtl
