// The crash reporter's own exception class. It deliberately does not derive
// from rtl::Exception: the crash reporter must keep working when the class
// library's exception machinery is what failed, so its one exception class
// stands on the plain object root and carries nothing but its message.
#pragma once

#include <string>

#include "rtl/Object.h"

namespace crashreport {

class VoskException : public rtl::TObject {
public:
    explicit VoskException(std::string Msg) : Message(std::move(Msg)) {}
    // Thrown objects must be copyable; TObject itself is not.
    VoskException(const VoskException& other) : rtl::TObject(), Message(other.Message) {}
    VoskException& operator=(const VoskException& other)
    {
        Message = other.Message;
        return *this;
    }

    std::string Message;
};

// Raised where a C++ termination is turned into a crash report.
class BcbTermination : public VoskException {
public:
    using VoskException::VoskException;
};

// What the report shows of an exception of another C++ runtime of the
// process (one of the program's own), whose object this module's runtime
// cannot type: the class name read from that runtime's type information,
// and the message read from the object.
class ForeignCppException : public VoskException {
public:
    ForeignCppException(std::string ClassName, std::string Msg)
        : VoskException(std::move(Msg)), ForeignClassName(std::move(ClassName))
    {
    }
    std::string ForeignClassName;
};

}  // namespace crashreport
