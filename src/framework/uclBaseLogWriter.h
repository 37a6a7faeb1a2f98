// The abstract log writer: the interface through which the launcher writes
// its log, and the event through which a writer reports its failures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/uzrLogFileComponent.h"
#include "framework/uclBaseClasses.h"

using TzrLogEvent = std::function<void(EzrLogFileExceptionClass exceptionClass, int code, const std::string& message)>;

// Kinds of Log and the entry types they write.
constexpr uint8_t lkError = 0;          // "Error"
constexpr uint8_t lkCriticalError = 1;  // "Critical Error"
constexpr uint8_t lkWarning = 2;        // "Warning"
constexpr uint8_t lkInformation = 3;    // "Information" (as any other value)

class TzrAbsLogWriter : public TzrObject {
public:
    TzrLogEvent OnLog;

    // Fires OnLog when assigned.
    virtual void DoLog(EzrLogFileExceptionClass exceptionClass, int code, const std::string& message);
    virtual std::string GetFileName() = 0;
    virtual bool IsInitialized() { return true; }
    virtual bool GetSuppressExceptions() = 0;
    virtual void SetSuppressExceptions(bool value) = 0;
    virtual void Flush() = 0;
    virtual void Initialize() {}
    virtual void Log(const std::string& p_ActType, const std::string& p_Text, uint8_t p_Kind) = 0;
};
