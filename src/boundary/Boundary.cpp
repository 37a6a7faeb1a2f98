#include "boundary/Boundary.h"

#include <cstring>

#include "rtl/Exceptions.h"

namespace boundary {

std::string SwallowedLine(const char* routine)
{
    std::string text;
    try {
        throw;
    } catch (const rtl::Exception& e) {
        text = std::string(e.ClassName()) + ": " + e.Message();
    } catch (const std::exception& e) {
        text = std::string("std::exception: ") + e.what();
    } catch (...) {
        text = "unknown exception";
    }
    return "Exception in " + std::string(routine) + ": " + text;
}

void ToDebugger(const char* line) noexcept
{
    ::OutputDebugStringA(line);
    ::OutputDebugStringA("\n");
}

void SetBstrResult(BSTR* result, const std::wstring& text) noexcept
{
    if (result == nullptr)
        return;
    if (*result != nullptr)
        SysFreeString(*result);
    *result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::wstring FromBstr(BSTR text)
{
    if (text == nullptr)
        return std::wstring();
    return std::wstring(text, SysStringLen(text));
}

void PendingRaise::Set(unsigned long code, const std::string& message) noexcept
{
    code_ = code;
    const size_t n = message.size() < sizeof message_ - 1 ? message.size() : sizeof message_ - 1;
    std::memcpy(message_, message.data(), n);
    message_[n] = '\0';
}

void PendingRaise::RaiseIfSet() const
{
    if (code_ == 0)
        return;
    const ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(message_);
    RaiseException(code_, EXCEPTION_NONCONTINUABLE, 1, &argument);
}

}  // namespace boundary
