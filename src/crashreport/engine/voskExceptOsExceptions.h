// What an operating-system exception becomes for the report: an object of
// the class of its exception code (EAccessViolation, EDivByZero,
// EStackOverflow, ...), with its message.
#pragma once

#include <windows.h>

#include <memory>

#include "rtl/Exceptions.h"

namespace crashreport {

class EExternal : public rtl::Exception {
public:
    using rtl::Exception::Exception;
    const char* ClassName() const noexcept override { return "EExternal"; }
};
RTL_EXCEPTION_CLASS(EExternalException, EExternal);
RTL_EXCEPTION_CLASS(EAccessViolation, EExternal);
RTL_EXCEPTION_CLASS(EStackOverflow, EExternal);
RTL_EXCEPTION_CLASS(EPrivilege, EExternal);
RTL_EXCEPTION_CLASS(EIntError, EExternal);
RTL_EXCEPTION_CLASS(EDivByZero, EIntError);
RTL_EXCEPTION_CLASS(EIntOverflow, EIntError);
RTL_EXCEPTION_CLASS(EMathError, EExternal);
RTL_EXCEPTION_CLASS(EZeroDivide, EMathError);
RTL_EXCEPTION_CLASS(EOverflow, EMathError);
RTL_EXCEPTION_CLASS(EUnderflow, EMathError);
RTL_EXCEPTION_CLASS(EInvalidOp, EMathError);

// The object an operating-system exception is reported as.
std::unique_ptr<EExternal> OsExceptionObject(const EXCEPTION_RECORD& Record);

}  // namespace crashreport
