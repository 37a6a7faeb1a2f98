// The boundary guard: an exception becomes the routine's result, and its text
// is recorded first (the launcher object records into its log).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/Boundary.h"
#include "framework/uclBaseClasses.h"

TEST(BoundaryGuard, ASwallowedExceptionIsRecordedAndTheFallbackAnswered)
{
    // Each case throws a different kind of value. The expected line is the routine name followed
    // by the exception's kind and text, and a thrown value of an unknown type gets a fixed text.
    const struct {
        void (*raise)();
        std::string line;
    } cases[] = {
        {[] { throw EzrException("Configuration file not found."); },
         "Exception in IzrLauncher.Launch: EzrException: Configuration file not found."},
        {[] { throw std::runtime_error("disk gone"); }, "Exception in IzrLauncher.Launch: std::exception: disk gone"},
        {[] { throw 42; }, "Exception in IzrLauncher.Launch: unknown exception"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        auto record = [&](const std::string& line) {
            lines.push_back(line);
            return true;
        };
        // The routine never returns normally, so Guard must answer the fallback 7 and record
        // exactly one line.
        const int result = boundary::Guard(
            "IzrLauncher.Launch",
            [&]() -> int {
                c.raise();
                return 1;
            },
            7, record);
        EXPECT_EQ(result, 7);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST(BoundaryGuard, ARecorderThatFailsOrThrowsLeavesTheResultAlone)
{
    int calls = 0;
    auto refuse = [&](const std::string&) {
        ++calls;
        return false;  // no log: the line goes to the debugger output
    };
    auto fail = [&](const std::string&) -> bool {
        ++calls;
        throw std::runtime_error("log full");
    };
    // A recorder that answers false or throws still leaves the fallback as the result, and the
    // recorder's own throw does not escape GuardVoid.
    EXPECT_EQ(boundary::Guard(
                  "GetLauncherInterface", []() -> int { throw std::bad_alloc(); }, -1, refuse),
              -1);
    boundary::GuardVoid(
        "GetLauncherInterface", [] { throw std::logic_error("x"); }, fail);
    EXPECT_EQ(calls, 2);
    // A routine that returns normally gives its own value and never calls the recorder, so the
    // count stays at 2.
    EXPECT_EQ(boundary::Guard(
                  "IzrLauncher.Initialize", [] { return 3; }, -1, refuse),
              3);
    EXPECT_EQ(calls, 2);
}
