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

}  // namespace crashreport
