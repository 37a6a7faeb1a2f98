// The exception hierarchy of the class-library layer.
//
// Every exception the system raises derives from rtl::Exception, which carries
// the message text and answers its class name (callers log it and compare it,
// as with the original class library's ClassName). Declare new classes with
// RTL_EXCEPTION_CLASS so that ClassName() always matches the C++ name.
#pragma once

#include <exception>
#include <string>

namespace rtl {

class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(std::string message) : message_(std::move(message)) {}
    ~Exception() override = default;

    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    const char* what() const noexcept override { return message_.c_str(); }

    // Name of the most derived class ("Exception", "EzrException", ...).
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    std::string message_;
};

#define RTL_EXCEPTION_CLASS(Name, Base)                                   \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

// Silent exception: ends an operation without an error report.
RTL_EXCEPTION_CLASS(EAbort, Exception);
RTL_EXCEPTION_CLASS(EConvertError, Exception);
RTL_EXCEPTION_CLASS(EInvalidOperation, Exception);
RTL_EXCEPTION_CLASS(EListError, Exception);
RTL_EXCEPTION_CLASS(EStringListError, Exception);
RTL_EXCEPTION_CLASS(EOutOfMemory, Exception);
RTL_EXCEPTION_CLASS(ENotSupported, Exception);

RTL_EXCEPTION_CLASS(EIniFileException, Exception);
RTL_EXCEPTION_CLASS(ERegistryException, Exception);

// Stream errors.
RTL_EXCEPTION_CLASS(EStreamError, Exception);
RTL_EXCEPTION_CLASS(EFileStreamError, EStreamError);
RTL_EXCEPTION_CLASS(EFCreateError, EFileStreamError);
RTL_EXCEPTION_CLASS(EFOpenError, EFileStreamError);
RTL_EXCEPTION_CLASS(EReadError, EStreamError);
RTL_EXCEPTION_CLASS(EWriteError, EStreamError);

// An error reported by the operating system, with its error code.
class EOSError : public Exception {
public:
    EOSError(std::string message, unsigned long errorCode) : Exception(std::move(message)), errorCode_(errorCode) {}
    unsigned long ErrorCode() const noexcept { return errorCode_; }
    const char* ClassName() const noexcept override { return "EOSError"; }

private:
    unsigned long errorCode_;
};

// A file input/output error with the operating system's error code.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, unsigned long errorCode) : Exception(std::move(message)), errorCode_(errorCode) {}
    unsigned long ErrorCode() const noexcept { return errorCode_; }
    const char* ClassName() const noexcept override { return "EInOutError"; }

private:
    unsigned long errorCode_;
};

// A failed runtime assertion: message, source unit and line.
class EAssertionFailed : public Exception {
public:
    EAssertionFailed(const std::string& message, std::string unit, int line)
        : Exception(message + " (" + unit + ", line " + std::to_string(line) + ")"),
          text_(message),
          unit_(std::move(unit)),
          line_(line)
    {
    }
    const std::string& Text() const noexcept { return text_; }
    const std::string& Unit() const noexcept { return unit_; }
    int Line() const noexcept { return line_; }
    const char* ClassName() const noexcept override { return "EAssertionFailed"; }

private:
    std::string text_;
    std::string unit_;
    int line_;
};

// The system's message text for a Windows error code (no trailing line break).
std::string SysErrorMessage(unsigned long errorCode);

// Raises EOSError for the calling thread's last error (or the given code).
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(unsigned long errorCode);

}  // namespace rtl
