// Assistant pages read from this executable's resources, shown as real
// windows and driven as a person would: layout, the mandatory edit and the
// Continue button, keyboard moves, Escape, damaged and missing pages.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "AssistantTest.h"
#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/support/voskNVAssistant.h"
#include "crashreport/support/voskTools.h"
#include "rtl/ResourceModules.h"

using namespace crashreport;
using namespace assistanttest;
using testsupport::FindChild;
using testsupport::FindChildByText;
using testsupport::TypeText;
using testsupport::Watcher;
using testsupport::WindowText;

namespace {

std::string NameOf(const rtl::TIntfRef<INVItem>& Item) { return Item ? Item->GetName() : "<nil>"; }

}  // namespace

TEST(AssistantPage, ItemsFromTheResource)
{
    rtl::TIntfRef<INVAssistant> assistant = LoadPages({"Details"});
    ASSERT_TRUE(assistant);
    ASSERT_EQ(assistant->GetFormCount(), 1);
    rtl::TIntfRef<INVForm> form = assistant->GetForm(0);
    EXPECT_EQ(form->GetName(), "Details");
    EXPECT_EQ(form->GetTitle(), "Report");
    EXPECT_EQ(form->GetMessage(), "Tell us what happened");
    EXPECT_EQ(assistant->FormByName("details").get(), form.get());

    std::vector<std::string> names;
    for (int i = 0; i < form->GetItemCount(); ++i)
        names.push_back(NameOf(form->GetItem(i)));
    EXPECT_EQ(names, (std::vector<std::string>{"ContinueBtn", "SkipBtn", "CancelBtn", "WhatLbl", "WhatEdit", "NotesLbl",
                                               "NotesEdit", "CopyCheck", "PublicCheck"}));
    EXPECT_FALSE(form->GetItem(9));
    EXPECT_FALSE(form->GetItem(-1));

    // The old name of the Cancel button reaches it; the others keep their
    // default captions.
    EXPECT_EQ(form->GetCancelButton()->GetCaption(), "Stop");
    EXPECT_EQ(form->GetContinueButton()->GetCaption(), "Next >");
    EXPECT_EQ(form->GetSkipButton()->GetCaption(), "Skip");

    rtl::TIntfRef<INVEdit> notes = form->FindEdit("NotesEdit");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->GetText(), "a\r\nb");  // "%LF%" in capitals
    EXPECT_EQ(notes->GetLines(), 3);
    EXPECT_TRUE(notes->GetOptional());
    EXPECT_EQ(notes->GetOutputType(), 1);
    EXPECT_EQ(notes->GetOutputName(), "Notes");
    rtl::TIntfRef<INVCheckBox> copy = form->FindCheckBox("CopyCheck");
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->GetChecked());
    EXPECT_EQ(form->FindLabel("WhatLbl")->GetCaption(), "What did you do?");

    // Found by name only as their own kind.
    EXPECT_FALSE(form->FindEdit("CopyCheck"));
    EXPECT_FALSE(form->FindCheckBox("Nothing"));
    EXPECT_TRUE(form->FindButton("CancelBtn"));

    // A one-line edit takes no own section.
    rtl::TIntfRef<INVEdit> what = form->FindEdit("WhatEdit");
    what->SetOutputType(1);
    EXPECT_EQ(what->GetOutputType(), 0);
    notes->SetOutputType(0);
    EXPECT_EQ(notes->GetOutputType(), 0);
}

TEST(AssistantPage, BooleanProperties)
{
    rtl::TIntfRef<INVForm> form = LoadPages({"Flags"})->GetForm(0);
    const struct {
        const char* Name;
        const char* Caption;
        bool Enabled;
    } cases[] = {{"Upper", "upper", true},
                 {"Two", "two", false},
                 {"One", "one", true},
                 {"Off", "off", false},
                 {"Word", "word", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        rtl::TIntfRef<INVCheckBox> item = form->FindCheckBox(c.Name);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetEnabled(), c.Enabled);
    }

    // Disabled items are created disabled and never take the focus.
    std::vector<bool> windows;
    std::string focus;
    Watcher watcher([&] {
        if (HWND page = WaitForPage("Report")) {
            for (const auto& c : cases)
                windows.push_back(IsWindowEnabled(FindChildByText(page, "Button", c.Caption)) != 0);
            focus = WindowText(FocusOf(page));
        }
        CloseAllPages();
    });
    EXPECT_EQ(form->ShowModal(nullptr), kNVResultCancel);
    ASSERT_EQ(windows.size(), std::size(cases));
    for (size_t i = 0; i < windows.size(); ++i)
        EXPECT_EQ(windows[i], cases[i].Enabled) << cases[i].Name;
    EXPECT_EQ(focus, "upper");
}

// The page as a person meets it: the buttons and fields where they belong,
// Continue only once the mandatory edit holds text, Tab and Shift+Tab around
// the items, Escape to cancel.
TEST(AssistantPage, LayoutMandatoryEditKeyboardAndEscape)
{
    rtl::TIntfRef<INVForm> form = LoadPages({"Details"})->GetForm(0);
    struct Seen {
        SIZE client{};
        RECT next{}, skip{}, stop{}, whatLbl{}, whatEdit{}, notesLbl{}, notesEdit{}, copy{}, publish{};
        bool continueAtFirst = true, continueTyped = false, continueCleared = true;
        std::vector<std::string> focusRing;
    } seen;
    Watcher watcher([&] {
        HWND page = WaitForPage("Report");
        if (page != nullptr) {
            seen.client = ClientSize(page);
            HWND next = FindChildByText(page, "Button", "Next >");
            seen.next = ChildRect(next);
            seen.skip = ChildRect(FindChildByText(page, "Button", "Skip"));
            seen.stop = ChildRect(FindChildByText(page, "Button", "Stop"));
            seen.whatLbl = ChildRect(FindChildByText(page, "Static", "What did you do?"));
            seen.notesLbl = ChildRect(FindChildByText(page, "Static", "Notes:"));
            HWND what = FindChild(page, "Edit", 0);
            seen.whatEdit = ChildRect(what);
            seen.notesEdit = ChildRect(FindChild(page, "Edit", 1));
            seen.copy = ChildRect(FindChildByText(page, "Button", "Send me a copy"));
            seen.publish = ChildRect(FindChildByText(page, "Button", "Make it public"));

            seen.continueAtFirst = IsWindowEnabled(next) != 0;
            TypeText(what, "I clicked Save");
            seen.continueTyped = IsWindowEnabled(next) != 0;
            TypeText(what, "");
            seen.continueCleared = IsWindowEnabled(next) != 0;
            TypeText(what, "again");

            // The focus starts in the first field; Tab goes round, Continue
            // included now that it is enabled, Shift+Tab back.
            auto focusText = [&] {
                HWND focus = FocusOf(page);
                return focus == what                         ? std::string("<what>")
                       : focus == FindChild(page, "Edit", 1) ? "<notes>"
                                                             : WindowText(focus);
            };
            seen.focusRing.push_back(focusText());
            for (bool shift : {false, false, false, false, false, false, false, true, true}) {
                const std::string before = focusText();
                PressKey(VK_TAB, shift);
                Eventually([&] { return focusText() != before; }, 3000);
                seen.focusRing.push_back(focusText());
            }
            PressKey(VK_ESCAPE);
            Eventually([&] { return !IsWindow(page); }, 5000);
        }
        CloseAllPages();
    });
    EXPECT_EQ(form->ShowModal(nullptr), kNVResultCancel);
    EXPECT_EQ(form->GetModalResult(), kNVResultCancel);

    EXPECT_FALSE(seen.continueAtFirst);
    EXPECT_TRUE(seen.continueTyped);
    EXPECT_FALSE(seen.continueCleared);
    EXPECT_EQ(seen.focusRing, (std::vector<std::string>{"<what>", "<notes>", "Send me a copy", "Make it public",
                                                        "Next >", "Skip", "Stop", "<what>", "Stop", "Skip"}));

    // Owner-drawn default buttons 32 high, 9 above the bottom: Continue and
    // Skip side by side on the left, Cancel on the right.
    const int bottom = seen.client.cy - 9;
    EXPECT_EQ(seen.next.left, 8);
    EXPECT_EQ(seen.next.bottom, bottom);
    EXPECT_EQ(seen.next.bottom - seen.next.top, 32);
    EXPECT_GE(seen.next.right - seen.next.left, 85);
    EXPECT_EQ(seen.skip.left, seen.next.right);
    EXPECT_EQ(seen.skip.bottom, bottom);
    EXPECT_EQ(seen.stop.right, seen.client.cx - 8);
    EXPECT_EQ(seen.stop.bottom, bottom);
    EXPECT_GE(seen.client.cx, 315);

    // Fields from (21, 40) down, as wide as the page less 46: a caption label
    // 2 higher, its edit 4 below it inside a 2-pixel frame; the next caption
    // and field 8 below (a repeated caption-and-field pattern); the check boxes
    // 12 below the three-line edit and 8 apart; the buttons 24 below the last
    // field.
    EXPECT_EQ(seen.whatLbl.left, 21);
    EXPECT_EQ(seen.whatLbl.top, 38);
    EXPECT_EQ(seen.whatLbl.right - seen.whatLbl.left, seen.client.cx - 46);
    EXPECT_EQ(seen.whatEdit.left, 23);
    EXPECT_EQ(seen.whatEdit.top, seen.whatLbl.bottom + 4 + 2);
    EXPECT_EQ(seen.whatEdit.right - seen.whatEdit.left, seen.client.cx - 46);
    EXPECT_EQ(seen.notesLbl.top, seen.whatEdit.bottom + 2 + 8 - 2);
    EXPECT_EQ(seen.notesEdit.top, seen.notesLbl.bottom + 4 + 2);
    const int line = seen.whatEdit.bottom - seen.whatEdit.top - 2;
    EXPECT_EQ(seen.notesEdit.bottom - seen.notesEdit.top, 3 * line + 2);
    EXPECT_EQ(seen.copy.left, 21);
    EXPECT_EQ(seen.copy.top, seen.notesEdit.bottom + 2 + 12);
    EXPECT_EQ(seen.publish.top, seen.copy.bottom + 8);
    EXPECT_EQ(seen.next.top, seen.publish.bottom + 24);

    // Cancelled: the typed text is not taken over.
    EXPECT_EQ(form->FindEdit("WhatEdit")->GetText(), "");
}

// Enter moves on from a one-line edit and a check box, stays in a multi-line
// edit, and clicks a default button; continuing keeps what was typed.
TEST(AssistantPage, EnterMovesOnAndContinues)
{
    rtl::TIntfRef<INVForm> form = LoadPages({"Details"})->GetForm(0);
    std::vector<std::string> focus;
    Watcher watcher([&] {
        HWND page = WaitForPage("Report");
        if (page != nullptr) {
            HWND what = FindChild(page, "Edit", 0), notes = FindChild(page, "Edit", 1);
            TypeText(what, "typed");
            auto step = [&](WORD key) {
                const HWND before = FocusOf(page);
                PressKey(key);
                Eventually([&] { return FocusOf(page) != before; }, 3000);
                const HWND now = FocusOf(page);
                focus.push_back(now == what ? "<what>" : now == notes ? "<notes>" : WindowText(now));
            };
            step(VK_RETURN);  // to the notes
            step(VK_TAB);     // Enter in the notes would add a line
            step(VK_RETURN);  // from check box to check box
            step(VK_RETURN);  // and on to Continue
            PressKey(VK_RETURN);
            Eventually([&] { return !IsWindow(page); }, 5000);
        }
        CloseAllPages();
    });
    EXPECT_EQ(form->ShowModal(nullptr), kNVResultContinue);
    EXPECT_EQ(focus, (std::vector<std::string>{"<notes>", "Send me a copy", "Make it public", "Next >"}));
    EXPECT_EQ(form->FindEdit("WhatEdit")->GetText(), "typed");
    EXPECT_EQ(form->FindEdit("NotesEdit")->GetText(), "a\r\nb");
}

// A value type pages don't take stops the reading with a message; a page
// without a resource has only its default buttons.
TEST(AssistantPage, DamagedAndMissingPages)
{
    const std::string expected = "Internal error: Invalid assistant resource ($a).";
    bool shown = false;
    Watcher watcher([&] {
        HWND box = testsupport::WaitForWindow("voskExcept", "#32770");
        if (box == nullptr)
            return;
        shown = FindChildByText(box, "Static", expected) != nullptr;
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    });
    rtl::TIntfRef<INVAssistant> assistant = LoadPages({"Broken", "NoSuchPage"});
    ASSERT_TRUE(assistant);
    EXPECT_TRUE(shown);
    ASSERT_EQ(assistant->GetFormCount(), 2);
    for (int i = 0; i < 2; ++i) {
        rtl::TIntfRef<INVForm> form = assistant->GetForm(i);
        EXPECT_EQ(form->GetItemCount(), 3) << form->GetName();
        EXPECT_EQ(form->GetMessage(), "");
    }
}

// A module's resource module serves every page when it holds the first one;
// otherwise the module's own pages are read.
TEST(AssistantPage, PagesFromTheResourceModule)
{
    testsupport::TempDir dir;
    HMODULE self = GetModuleHandleA(nullptr);
    const std::string copy = dir / "pages.exe";
    ASSERT_TRUE(CopyFileA(GetModuleFileNameText(self).c_str(), copy.c_str(), FALSE));
    // Its only page, "Details", is this program's page "Step3".
    std::string step3 = LoadResourceData(self, MAKEINTRESOURCEA(10), "TVESTEP3");
    ASSERT_FALSE(step3.empty());
    HANDLE update = BeginUpdateResourceA(copy.c_str(), TRUE);
    ASSERT_NE(update, nullptr);
    UpdateResourceA(update, MAKEINTRESOURCEA(10), "TVEDETAILS", 0, step3.data(), static_cast<DWORD>(step3.size()));
    ASSERT_TRUE(EndUpdateResourceA(update, FALSE));
    HMODULE resources = LoadLibraryExA(copy.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(resources, nullptr);
    rtl::RegisterResourceModule(self, resources);

    rtl::TIntfRef<INVAssistant> fromResources = LoadPages({"Details", "Flags"});
    EXPECT_EQ(fromResources->GetForm(0)->GetMessage(), "Third step");
    EXPECT_EQ(fromResources->GetForm(1)->GetItemCount(), 3);  // not in the resource module
    EXPECT_EQ(LoadPages({"Flags"})->GetForm(0)->GetItemCount(), 8);

    rtl::RegisterResourceModule(self, nullptr);
    FreeLibrary(resources);
}
