// The library's boundary: every export and interface method runs its body
// through these helpers so that no C++ exception ever leaves the library, and
// wide-string results are handed out as the binary interface requires.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace boundary {

// Runs body(); any exception becomes the given fallback result.
template <typename Body, typename Result>
Result Guard(Body&& body, Result fallback) noexcept
{
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// Runs body() for a method without result; any exception is dropped.
template <typename Body>
void GuardVoid(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

// Stores text as the new value of a BSTR out parameter: a non-null old value is
// freed first. A null pointer is ignored.
void SetBstrResult(BSTR* result, const std::wstring& text) noexcept;

// A BSTR's text (a null BSTR is empty).
std::wstring FromBstr(BSTR text);

// A failure that must reach the caller as a structured exception: the code of
// the public header and the message. Kept in a fixed buffer so that nothing
// of ours is left to destroy while the exception passes our frames.
class PendingRaise {
public:
    void Set(unsigned long code, const std::string& message) noexcept;
    bool IsSet() const noexcept { return code_ != 0; }
    // Raises the structured exception when one is pending. Call it only after
    // every C++ object of the export's body has been destroyed.
    void RaiseIfSet() const;

private:
    unsigned long code_ = 0;
    char message_[1024] = {};
};

}  // namespace boundary
