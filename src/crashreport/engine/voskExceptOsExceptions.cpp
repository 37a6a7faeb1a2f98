/*
 * Turns an operating-system exception record into an exception object of the class matching its
 * code, with a message. An access violation's message names the faulting address and, when one is
 * found, its module. When the record carries them, it also gives the kind of access and the
 * address touched. Codes without a class of their own become EExternalException, carrying the code
 * in hex.
 */
#include "crashreport/engine/voskExceptOsExceptions.h"

#include <cstdio>
#include <string>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

namespace {

std::string Hex8(uint32_t Value)
{
    // Eight hex digits and the terminator fit, and the value comes out zero-padded and upper-case.
    char text[12];
    std::snprintf(text, sizeof text, "%08X", Value);
    return text;
}

std::string AccessViolationText(const EXCEPTION_RECORD& Record)
{
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Record.ExceptionAddress));
    std::string text = "Access violation at address " + Hex8(address);
    HMODULE module = nullptr;
    std::string file;
    if (FindModuleOfAddress(Record.ExceptionAddress, module, file))
        text += " in module '" + ExtractName(file) + "'";
    if (Record.NumberParameters >= 2) {
        // The first parameter is the kind of access and the second the address touched. A kind of
        // 1 reads as a write, 8 as execution, and anything else as a read. So a write to address 0
        // ends in ". Write of address 00000000".
        const ULONG_PTR access = Record.ExceptionInformation[0];
        text += std::string(". ") +
                (access == 1   ? "Write"
                 : access == 8 ? "Execution"
                               : "Read") +
                " of address " + Hex8(static_cast<uint32_t>(Record.ExceptionInformation[1]));
    }
    return text;
}

}  // namespace

std::unique_ptr<EExternal> OsExceptionObject(const EXCEPTION_RECORD& Record)
{
    switch (Record.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
        return std::make_unique<EAccessViolation>(AccessViolationText(Record));
    case EXCEPTION_STACK_OVERFLOW:
        return std::make_unique<EStackOverflow>("Stack overflow");
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return std::make_unique<EDivByZero>("Division by zero");
    case EXCEPTION_INT_OVERFLOW:
        return std::make_unique<EIntOverflow>("Integer overflow");
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        return std::make_unique<EZeroDivide>("Floating point division by zero");
    case EXCEPTION_FLT_OVERFLOW:
        return std::make_unique<EOverflow>("Floating point overflow");
    case EXCEPTION_FLT_UNDERFLOW:
        return std::make_unique<EUnderflow>("Floating point underflow");
    case EXCEPTION_FLT_INVALID_OPERATION:
    // Four floating point codes share one class and one message.
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_INEXACT_RESULT:
        return std::make_unique<EInvalidOp>("Invalid floating point operation");
    case EXCEPTION_PRIV_INSTRUCTION:
        return std::make_unique<EPrivilege>("Privileged instruction");
    default:
        // For code 0x12345678 the message is "External exception 12345678".
        return std::make_unique<EExternalException>("External exception " + Hex8(Record.ExceptionCode));
    }
}

}  // namespace crashreport
