// The library's boundary: every export and interface method runs its body
// through these helpers so that no C++ exception ever leaves the library, and
// wide-string results are handed out as the binary interface requires.
//
// A guard that swallows an exception records its text first, as one line
// "Exception in <routine>: <class>: <message>": through the caller's record
// function (the launcher object writes it to its log as an Error entry), or
// to the debugger output when the caller has none or it could not record.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace boundary {

// A record function that records nothing (the line goes to the debugger).
struct NoRecord {
    bool operator()(const std::string&) const noexcept { return false; }
};

// Inside a catch handler: the line that describes the exception in flight.
std::string SwallowedLine(const char* routine);
// Writes one line to the debugger output.
void ToDebugger(const char* line) noexcept;

// Inside a catch handler: records the exception in flight through record
// (bool(const std::string&), true when it recorded), else to the debugger.
template <typename Record>
void RecordSwallowed(const char* routine, Record& record) noexcept
{
    try {
        const std::string line = SwallowedLine(routine);
        bool recorded = false;
        try {
            recorded = record(line);
        } catch (...) {
        }
        if (!recorded)
            ToDebugger(line.c_str());
    } catch (...) {
        ToDebugger("Exception at the library boundary");
    }
}

// Runs body(); any exception is recorded and becomes the given fallback result.
template <typename Body, typename Result, typename Record = NoRecord>
Result Guard(const char* routine, Body&& body, Result fallback, Record&& record = Record{}) noexcept
{
    try {
        return body();
    } catch (...) {
        RecordSwallowed(routine, record);
        return fallback;
    }
}

// Runs body() for a routine without result; any exception is recorded and dropped.
template <typename Body, typename Record = NoRecord>
void GuardVoid(const char* routine, Body&& body, Record&& record = Record{}) noexcept
{
    try {
        body();
    } catch (...) {
        RecordSwallowed(routine, record);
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
