/*
 * Checks the Base64 encoder and the login prompt. A table of inputs and expected outputs covers
 * the encoder's padding cases. The prompt tests pass a callback to a Watcher, which finds the form
 * by caption, types a user name and password, and ends the form in one of five ways. Meanwhile the
 * test runs LoginPrompt and then checks its answer and the strings it was given by reference. A
 * last test builds the form directly and checks its layout.
 */
#include <gtest/gtest.h>

#include "common/DialogDriver.h"
#include "webtransfer/WtBase64.h"
#include "webtransfer/WtLogin.h"

using namespace testsupport;
using webtransfer::EncodeBase64;

// A last group of one byte gives two characters plus "==", and a last group of two bytes gives
// three characters plus "=". A full group of three gives four characters with no padding. Empty
// input gives empty output.
TEST(Base64, EncodesGroupsAndPadding)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"user:secret", "dXNlcjpzZWNyZXQ="},
        {":pw", "OnB3"},
        {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeBase64(c.in), c.out) << c.in;
}

namespace {

// Answers the login form that appears with the given caption.
void AnswerLogin(const std::string& caption, const std::string& user, const std::string& password,
                 const std::string& how)
{
    // The caption must be the one LoginPrompt was given. The edits are picked by their order among
    // the Edit children: index 0 is the user name and index 1 is the password.
    HWND form = WaitForWindow(caption, rtl::TForm::WindowClassName());
    ASSERT_NE(form, nullptr) << caption;
    TypeText(FindChild(form, "Edit", 0), user);
    TypeText(FindChild(form, "Edit", 1), password);
    // A `how` that matches none of these types both values but leaves the form open.
    if (how == "ok")
        PostClick(FindChildByText(form, "Button", "OK"));
    else if (how == "cancel")
        PostClick(FindChildByText(form, "Button", "Cancel"));
    else if (how == "close")
        PostMessageA(form, WM_CLOSE, 0, 0);
    else if (how == "enter")
        PostMessageA(FindChild(form, "Edit", 1), WM_KEYDOWN, VK_RETURN, 0);
    else if (how == "escape")
        PostMessageA(FindChild(form, "Edit", 0), WM_KEYDOWN, VK_ESCAPE, 0);
}

}  // namespace

TEST(LoginPrompt, OkAndEnterTakeTheTypedValues)
{
    // Return is expected to act like OK, which fits Button1 being the default button with mrOk in
    // FormLayout.
    for (const char* how : {"ok", "enter"}) {
        // The fields start with values other than the typed ones, so the checks show that the
        // values were replaced.
        std::string user = "old", password = "oldpw";
        bool answer = false;
        {
            Watcher watcher([&] { AnswerLogin("Connect to example", "joe", "p@ss word", how); });
            answer = webtransfer::LoginPrompt("Connect to example", user, password);
        }
        EXPECT_TRUE(answer) << how;
        EXPECT_EQ(user, "joe") << how;
        EXPECT_EQ(password, "p@ss word") << how;
    }
}

TEST(LoginPrompt, CancelEscapeAndCloseBoxKeepTheCallersValues)
{
    // Escape relies on Button2 being the cancel button, and the close box goes through WM_CLOSE.
    for (const char* how : {"cancel", "escape", "close"}) {
        std::string user = "old", password = "oldpw";
        // The answer starts as true, so a false result can only come from LoginPrompt.
        bool answer = true;
        {
            Watcher watcher([&] { AnswerLogin("Connect to other", "joe", "x", how); });
            answer = webtransfer::LoginPrompt("Connect to other", user, password);
        }
        EXPECT_FALSE(answer) << how;
        EXPECT_EQ(user, "old") << how;
        EXPECT_EQ(password, "oldpw") << how;
    }
}

TEST(LoginPrompt, FormLayout)
{
    webtransfer::TWtLoginForm form(nullptr);
    EXPECT_EQ(form.Width(), 328);
    EXPECT_EQ(form.Height(), 223);
    EXPECT_EQ(form.Edit1->Text(), "");
    EXPECT_EQ(form.Edit2->PasswordChar(), '*');
    // Checks that the password character reached the native edit control, not only the property.
    EXPECT_EQ(SendMessageA(form.Edit2->Handle(), EM_GETPASSWORDCHAR, 0, 0), '*');
    EXPECT_EQ(form.Label1->Caption(), "&User name: ");
    EXPECT_EQ(form.Label2->Caption(), "&Password:");
    EXPECT_TRUE(form.Button1->Default());
    EXPECT_EQ(form.Button1->ModalResult(), rtl::mrOk);
    EXPECT_TRUE(form.Button2->Cancel());
    EXPECT_EQ(form.Button2->ModalResult(), rtl::mrCancel);
    EXPECT_EQ(form.Image1->Width(), 320);
    EXPECT_EQ(form.Image1->Height(), 60);
}
