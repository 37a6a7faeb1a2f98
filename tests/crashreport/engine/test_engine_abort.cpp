// The abort path's readers of a GCC runtime's exception, held against the
// runtime of this program (the same layout as the program's own runtimes):
// the type and message of what is caught, the message from what() for a
// class that is no runtime_error, nothing for what is no thrown object; and
// the exception in flight found on a stack as a throw call leaves it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "crashreport/engine/voskExceptAbort.h"

using namespace crashreport;

namespace {

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }

class OwnWhat : public std::exception {
public:
    const char* what() const noexcept override { return "told by what()"; }
};

struct TCaught {
    uint32_t Object = 0;
    uint32_t Type = 0;
};

// Inside a catch block: the thrown object and its type.
TCaught Current()
{
    TCaught c;
    const std::exception_ptr current = std::current_exception();
    std::memcpy(&c.Object, &current, sizeof c.Object);
    c.Type = Addr(abi::__cxa_current_exception_type());
    return c;
}

template <typename TThrow>
TAbortReport ReadWhileCaught(TThrow Throw, TCaught& Caught)
{
    TAbortReport report;
    try {
        Throw();
    } catch (...) {
        Caught = Current();
        EXPECT_TRUE(ReadThrownException(Caught.Object, Caught.Type, report));
        // Of another type it is not taken.
        TAbortReport other;
        EXPECT_FALSE(ReadThrownException(Caught.Object, Caught.Type + 4, other));
    }
    return report;
}

// A real return address: the one of the call of this routine.
__attribute__((noinline)) uint32_t ReturnAddress() { return Addr(__builtin_return_address(0)); }

}  // namespace

TEST(AbortPath, ThrownObjectsAreReadThroughTheRuntimesTypeInformation)
{
    struct Case {
        const char* Name;
        void (*Throw)();
        const char* Type;
        const char* Message;
    };
    const Case cases[] = {
        {"runtime_error", [] { throw std::runtime_error("a runtime error"); }, "St13runtime_error", "a runtime error"},
        {"derived from logic_error", [] { throw std::out_of_range("out of range"); }, "St12out_of_range",
         "out of range"},
        {"own what()", [] { throw OwnWhat(); }, "N12_GLOBAL__N_17OwnWhatE", "told by what()"},
        {"no class", [] { throw 42; }, "i", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TCaught caught;
        const TAbortReport report = ReadWhileCaught(c.Throw, caught);
        EXPECT_TRUE(report.Exception);
        EXPECT_EQ(report.TypeName, c.Type);
        EXPECT_EQ(report.Message, c.Message);
    }

    // What is no object the runtime has taken for handling.
    std::string plain(200, 'x');
    TAbortReport report;
    EXPECT_FALSE(ReadThrownException(Addr(plain.data()) + 100, 0, report));
    EXPECT_FALSE(ReadThrownException(0x100, 0, report));
    EXPECT_FALSE(report.Exception);
}

TEST(AbortPath, ExceptionInFlightIsFoundOnTheStack)
{
    try {
        throw std::runtime_error("in flight");
    } catch (...) {
        const TCaught caught = Current();
        const uint32_t ret = ReturnAddress();
        // The throw call's return address with the object and the type
        // above it, among other values; the report starts at the call.
        uint32_t stack[16] = {};
        stack[2] = Addr(stack);  // values that mean nothing
        stack[3] = 0x12345678;
        stack[6] = ret;
        stack[7] = caught.Object;
        stack[8] = caught.Type;
        TAbortReport report;
        ASSERT_TRUE(FindExceptionInFlight(Addr(stack), Addr(stack + 16), report));
        EXPECT_EQ(report.TypeName, "St13runtime_error");
        EXPECT_EQ(report.Message, "in flight");
        EXPECT_EQ(Addr(report.Address), ret - 5);  // the call instruction (E8 rel32)
        EXPECT_EQ(report.StackPointer, Addr(stack + 7));

        // Without the call: a pointer to the object still gives the
        // exception, without a place to start from.
        stack[6] = 0;
        TAbortReport loose;
        ASSERT_TRUE(FindExceptionInFlight(Addr(stack), Addr(stack + 16), loose));
        EXPECT_EQ(loose.TypeName, "St13runtime_error");
        EXPECT_EQ(loose.Address, nullptr);

        // Nothing of it: nothing found.
        stack[7] = stack[8] = 0;
        TAbortReport none;
        EXPECT_FALSE(FindExceptionInFlight(Addr(stack), Addr(stack + 16), none));
    }
}
