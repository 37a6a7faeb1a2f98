#include <gtest/gtest.h>

#include <stdexcept>

#include "common/DialogDriver.h"
#include "rtl/Forms.h"

using namespace testsupport;

namespace {

// Posts a message to the form's window and lets the queue run.
void PostAndPump(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
{
    PostMessageA(window, message, wParam, lParam);
    rtl::ProcessMessages();
}

}  // namespace

// A form that frees itself on close is gone for its link, and its owner does
// not free it a second time.
TEST(Forms, SelfFreeingFormIsSeenAsGoneByLinksAndOwner)
{
    rtl::TComponent owner;
    auto* form = new rtl::TForm(&owner);
    auto* button = new rtl::TButton(*form);
    button->SetCaption("Go");
    form->OnClose = [](rtl::TCloseAction& action) { action = rtl::TCloseAction::caFree; };
    rtl::TFormLink link(form);
    form->Show();
    ASSERT_EQ(owner.ComponentCount(), 1);

    // Closed from inside its own message: freed right after that message.
    bool clicked = false;
    button->OnClick = [&] {
        clicked = true;
        form->Close();
        EXPECT_TRUE(link) << "still alive inside its own handler";
    };
    PostAndPump(form->Handle(), WM_COMMAND, MAKEWPARAM(button->Id(), BN_CLICKED),
                reinterpret_cast<LPARAM>(button->Handle()));
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(link);
    EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(Forms, CloseQueryRefusesAndCloseBoxRunsTheProtocol)
{
    auto* form = new rtl::TForm(nullptr);
    bool mayClose = false;
    form->OnCloseQuery = [&] { return mayClose; };
    form->OnClose = [](rtl::TCloseAction& action) { action = rtl::TCloseAction::caFree; };
    rtl::TFormLink link(form);
    form->Show();
    PostAndPump(form->Handle(), WM_CLOSE);
    ASSERT_TRUE(link);
    EXPECT_TRUE(form->Visible());
    mayClose = true;
    form->Close();  // outside any message of its own: freed at once
    EXPECT_FALSE(link);
}

TEST(Forms, HandlerExceptionStaysInsideTheWindowProcedure)
{
    std::string reported;
    rtl::Application().OnException = [&](const std::string& text) { reported = text; };
    rtl::TForm form(nullptr);
    auto* button = new rtl::TButton(form);
    button->OnClick = [] { throw std::runtime_error("handler failed"); };
    PostAndPump(form.Handle(), WM_COMMAND, MAKEWPARAM(button->Id(), BN_CLICKED),
                reinterpret_cast<LPARAM>(button->Handle()));
    EXPECT_EQ(reported, "handler failed");
    rtl::Application().OnException = nullptr;
}

TEST(Forms, ModalResultFromButtonsKeysAndCloseBox)
{
    const struct {
        const char* how;
        int expected;
    } cases[] = {{"ok", rtl::mrOk},         {"cancel", rtl::mrCancel}, {"enter", rtl::mrOk},
                 {"escape", rtl::mrCancel}, {"close", rtl::mrCancel},  {"other", 7}};
    for (const auto& c : cases) {
        rtl::TForm form(nullptr);
        form.SetCaption("Modal test");
        form.SetBorderStyle(rtl::TFormBorderStyle::bsDialog);
        auto* edit = new rtl::TEdit(form);
        edit->SetBounds(10, 10, 100, 21);
        auto* ok = new rtl::TButton(form);
        ok->SetCaption("OK");
        ok->SetDefault(true);
        ok->SetModalResult(rtl::mrOk);
        auto* cancel = new rtl::TButton(form);
        cancel->SetCaption("Cancel");
        cancel->SetCancel(true);
        cancel->SetModalResult(rtl::mrCancel);
        auto* other = new rtl::TButton(form);
        other->SetCaption("Other");
        other->OnClick = [&] { form.SetModalResult(7); };
        const std::string how = c.how;
        int result = -1;
        {
            Watcher watcher([&] {
                HWND window = WaitForWindow("Modal test", rtl::TForm::WindowClassName());
                ASSERT_NE(window, nullptr);
                if (how == "ok")
                    PostClick(FindChildByText(window, "Button", "OK"));
                else if (how == "cancel")
                    PostClick(FindChildByText(window, "Button", "Cancel"));
                else if (how == "other")
                    PostClick(FindChildByText(window, "Button", "Other"));
                else if (how == "enter")
                    PostMessageA(FindChild(window, "Edit"), WM_KEYDOWN, VK_RETURN, 0);
                else if (how == "escape")
                    PostMessageA(FindChild(window, "Edit"), WM_KEYDOWN, VK_ESCAPE, 0);
                else
                    PostMessageA(window, WM_CLOSE, 0, 0);
            });
            result = form.ShowModal();
        }
        EXPECT_EQ(result, c.expected) << how;
        EXPECT_FALSE(form.Visible()) << how;
    }
}
