// Class names and message texts of raised objects, sentence endings and the
// clipboard.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "crashreport/engine/voskExceptText.h"
#include "crashreport/support/voskTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"

using namespace crashreport;

namespace {

// Derives from the class library's root object but is not an exception.
class TPlainObject : public rtl::TObject {};
// An exception of the class library that also carries a second base.
class ETwoBases : public rtl::TObject, public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

}  // namespace

TEST(EngineText, ClassNamesAndMessages)
{
    // Control characters are dropped and outer whitespace is trimmed: "  broken\x01 value \t"
    // becomes "broken value".
    VoskException vosk("  broken\x01 value \t");
    BcbTermination termination("terminated");
    rtl::EAbort abort("Operation aborted");
    // A message of only whitespace reads as "Unknown".
    rtl::EConvertError blank("   \t ");
    // CR LF and DEL stay in the message as they are.
    rtl::Exception multiLine("line one\r\nline two\x7f");
    std::runtime_error standard("standard text");
    TPlainObject plain;
    ETwoBases twoBases("second base");
    const int number = 42;

    const struct {
        const void* Object;
        const std::type_info* Type;
        const char* ClassName;
        const char* Message;
    } cases[] = {
        {&vosk, nullptr, "VoskException", "broken value"},
        {&termination, nullptr, "BcbTermination", "terminated"},
        {&abort, nullptr, "EAbort", "Operation aborted"},
        {&blank, nullptr, "EConvertError", "Unknown"},
        {&multiLine, nullptr, "Exception", "line one\r\nline two\x7f"},
        // Raised from outside the class library: the class name is the message.
        {&standard, nullptr, "runtime_error", "runtime_error"},
        {&plain, nullptr, "TPlainObject", "TPlainObject"},
        {&twoBases, &typeid(ETwoBases), "ETwoBases", "second base"},
        {static_cast<const rtl::Exception*>(&twoBases), nullptr, "ETwoBases", "second base"},
        {&number, &typeid(int), "int", "int"},
        {nullptr, nullptr, "Unknown", "Unknown"},
        {"not an object", nullptr, "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetExceptClassName(c.Object, c.Type), c.ClassName) << c.ClassName;
        EXPECT_EQ(GetExceptMessage(c.Object, c.Type), c.Message) << c.ClassName;
    }
}

TEST(EngineText, InheritanceByName)
{
    BcbTermination termination("x");
    rtl::EFOpenError open("cannot open");
    std::runtime_error standard("x");
    const struct {
        const void* Object;
        const char* Name;
        bool Expected;
    } cases[] = {
        {&termination, "BcbTermination", true},
        {&termination, "VoskException", true},
        {&termination, "TObject", true},
        {&termination, "Exception", false},
        {&open, "EStreamError", true},
        {&open, "Exception", true},
        {&open, "exception", true},
        {&open, "estreamerror", false},
        {&open, "EFCreateError", false},
        {&standard, "Exception", false},
        {&standard, "exception", true},
        {nullptr, "Exception", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InheritsFromName(c.Object, c.Name), c.Expected) << c.Name;
}

TEST(EngineText, EndSentence)
{
    const struct {
        const char* Text;
        const char* Expected;
    } cases[] = {
        {"Access violation", "Access violation."},
        {"Stop!!", "Stop."},
        {"Done.", "Done."},
        {"Why?", "Why?."},
        {"Wait...!", "Wait."},
        {"", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EndSentence(c.Text), c.Expected) << c.Text;
    // A trailing NUL is dropped before the ending is checked.
    EXPECT_EQ(EndSentence(std::string("Zero.\0", 6)), "Zero.");
}

TEST(EngineText, CopyTextToClipboard)
{
    const std::string text = "bug report\r\nline 2";
    CopyTextToClipboard(text);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_TEXT);
    std::string read;
    if (data != nullptr) {
        // Reads the CF_TEXT data as a NUL-terminated string while the handle is locked.
        read = static_cast<const char*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    EXPECT_EQ(read, text);
}
