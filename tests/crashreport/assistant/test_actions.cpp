// Page actions: handlers named "Unit.Routine" in a page resource are found
// through the debug information the build writes beside this program and
// must have the handler's calling form; every action reaches them while an
// assistant of three pages runs; a handler may end the assistant and drop the
// last reference to it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "AssistantTest.h"
#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptForms.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskNVAssistant.h"

using namespace crashreport;
using namespace assistanttest;
using testsupport::FindChild;
using testsupport::FindChildByText;
using testsupport::PostClick;
using testsupport::TypeText;
using testsupport::Watcher;

namespace {

struct TRecord {
    INVForm* Form;
    uint8_t Action;
    INVItem* Item;
    void* Tag;
};
constexpr LONG kMaxRecords = 512;
TRecord g_Records[kMaxRecords];
volatile LONG g_RecordCount = 0;

}  // namespace

// The handlers the pages name. In this program's debug information the first
// is "test_actions.RecordAction@16" (unit: the source file's name; routine:
// the name with its stdcall suffix), which pages may name without the
// suffix; it has the calling form of page handlers. "test_actions.WrongForm"
// has the same body as a plain C routine, "test_actions.PlainStdcall@16" as a
// stdcall routine that removes all four arguments.
extern "C" void NVACTIONCALL RecordAction(INVForm* Form, uint8_t Action, INVItem* Item, void* Tag)
{
    const LONG n = g_RecordCount;
    if (n < kMaxRecords) {
        g_Records[n] = TRecord{Form, Action, Item, Tag};
        g_RecordCount = n + 1;
    }
}

extern "C" void WrongForm(INVForm* Form, uint8_t Action, INVItem* Item, void* Tag)
{
    const LONG n = g_RecordCount;
    if (n < kMaxRecords) {
        g_Records[n] = TRecord{Form, Action, Item, Tag};
        g_RecordCount = n + 1;
    }
}

extern "C" void __stdcall PlainStdcall(INVForm* Form, uint8_t Action, INVItem* Item, void* Tag)
{
    const LONG n = g_RecordCount;
    if (n < kMaxRecords) {
        g_Records[n] = TRecord{Form, Action, Item, Tag};
        g_RecordCount = n + 1;
    }
}

// Handlers in a namespace: "test_actions.pagehandlers::Ignore@16", with an
// overload of a plain calling form before it that the bare name also names.
namespace pagehandlers {
void Ignore(int) {}
void NVACTIONCALL Ignore(INVForm*, uint8_t, INVItem*, void*) {}
}  // namespace pagehandlers

namespace {

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }

void NVACTIONCALL EndFromHandler(INVForm* Form, uint8_t Action, INVItem* Item, void*);

// One recorded action as (page, action, item); "-" for no item.
using TEvent = std::tuple<std::string, int, std::string>;

std::vector<TEvent> Events(bool WithTimerTicks)
{
    std::vector<TEvent> events;
    for (LONG i = 0; i < g_RecordCount; ++i) {
        const TRecord& r = g_Records[i];
        if (!WithTimerTicks && r.Action == kNVActionItem && r.Item == nullptr)
            continue;
        events.emplace_back(r.Form->GetName(), r.Action, r.Item != nullptr ? r.Item->GetName() : "-");
    }
    return events;
}

bool HasEvent(const TEvent& Event)
{
    const std::vector<TEvent> events = Events(true);
    return std::find(events.begin(), events.end(), Event) != events.end();
}

}  // namespace

class AssistantActions : public ::testing::Test {
protected:
    void SetUp() override { g_RecordCount = 0; }
};

// The names are those the build's debug information gives this program's
// routines, with no map written by the test.
TEST_F(AssistantActions, HandlersByNameWithTheirCallingForm)
{
    // The routines are in the debug information under the names the pages
    // use: those of other calling forms are refused for their form, not their
    // name; the bare overload name is the plain overload's own.
    const TMapFilePtr map = FindModuleMap(nullptr);
    ASSERT_TRUE(map->Valid());
    EXPECT_EQ(map->FindPublicAddress(true, "test_actions", "RecordAction@16", true),
              Addr(reinterpret_cast<void*>(&RecordAction)));
    EXPECT_EQ(map->FindPublicAddress(true, "test_actions", "WrongForm", true),
              Addr(reinterpret_cast<void*>(&WrongForm)));
    EXPECT_EQ(map->FindPublicAddress(true, "test_actions", "PlainStdcall@16", true),
              Addr(reinterpret_cast<void*>(&PlainStdcall)));
    void (*const plainIgnore)(int) = pagehandlers::Ignore;
    EXPECT_EQ(map->FindPublicAddress(true, "test_actions", "pagehandlers::Ignore", true),
              Addr(reinterpret_cast<void*>(plainIgnore)));

    const auto record = reinterpret_cast<TNVActionHandler>(&RecordAction);
    const TNVActionHandler ignore = pagehandlers::Ignore;
    const struct {
        const char* Name;
        TNVActionHandler Expected;
    } cases[] = {
        // With or without the stdcall suffix; case ignored.
        {"test_actions.RecordAction", record},
        {"test_actions.RecordAction@16", record},
        {"TEST_ACTIONS.recordaction", record},
        {"test_actions.RecordAction@8", nullptr},
        {"test_actions.{anonymous}::EndFromHandler", EndFromHandler},
        {"test_actions.pagehandlers::Ignore", ignore},
        {"test_actions.pagehandlers::Ignore@16", ignore},
        // A handler whose code goes on after its return (branches, the
        // destructors and catch of its exception handling).
        {"voskExceptForms.crashreport::HandleContactForm", HandleContactForm},
        {"voskExceptForms.crashreport::HandleContactForm@16", HandleContactForm},
        // Other calling forms: a plain return, and "ret 16".
        {"test_actions.WrongForm", nullptr},
        {"test_actions.PlainStdcall", nullptr},
        {"test_actions.PlainStdcall@16", nullptr},
        // Names that don't lead to a routine of the unit.
        {"test_actions.cpp.RecordAction", nullptr},
        {"test_actions.Missing", nullptr},
        {"test_pages.RecordAction", nullptr},
        {"RecordAction@16", nullptr},
        {"test_actions.@16", nullptr},
        {"test_actions.", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveActionHandler(c.Name), c.Expected) << c.Name;

    // The two built-in names select the engine's handlers, whatever they are.
    const TNVActionHandler contact = ContactFormHandler, screenshot = ScreenshotFormHandler;
    ContactFormHandler = nullptr;
    ScreenshotFormHandler = record;
    EXPECT_EQ(ResolveActionHandler("VOSKEXCEPT.handlecontactform"), nullptr);
    EXPECT_EQ(ResolveActionHandler("voskExcept.HandleScreenshotForm"), record);
    ContactFormHandler = contact;
    ScreenshotFormHandler = screenshot;

    // Pages take what their "OnAction" names.
    EXPECT_EQ(LoadPages({"Step3"})->GetForm(0)->GetOnAction(), record);
    EXPECT_EQ(LoadPages({"WrongForm"})->GetForm(0)->GetOnAction(), nullptr);
}

namespace {

int g_HookTag = 0;
IUnknown* g_HookData = nullptr;

// The engine's creation hook: gives every page of the assistant a second
// handler with a tag of its own.
void CreationHook(INVAssistant* Assistant, IUnknown* Data)
{
    g_HookData = Data;
    SetAssistantActionHandler(Assistant, reinterpret_cast<TNVActionHandler>(&RecordAction), &g_HookTag);
}

}  // namespace

// The page's own handler gets the page's data as its tag, the assistant's
// handler (set by the creation hook) its own tag, in that order.
TEST_F(AssistantActions, CreationHookAndAssistantHandler)
{
    TProbe data;
    AssistantCreatedHook = CreationHook;
    rtl::TIntfRef<INVAssistant> assistant = LoadPages({"Step3", "WrongForm"}, &data);
    AssistantCreatedHook = nullptr;
    EXPECT_EQ(g_HookData, &data);
    // The hook runs once the pages are made: their created actions came
    // before it, so the assistant's handler sees the pages' later actions.
    ASSERT_EQ(g_RecordCount, 1);
    EXPECT_EQ(g_Records[0].Tag, static_cast<void*>(&data));
    Watcher watcher([] {
        for (int page = 0; page < 2; ++page) {
            HWND window = WaitForPage("Report");
            PostClick(FindChildByText(window, "Button", "Skip"));
            Eventually([&] { return !IsWindow(window); });
        }
        CloseAllPages();
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), kNVResultContinue);
    const std::vector<TEvent> expected{{"Step3", kNVActionCreated, "-"},        {"Step3", kNVActionShow, "-"},
                                       {"Step3", kNVActionShow, "-"},           {"Step3", kNVActionItem, "SkipBtn"},
                                       {"Step3", kNVActionItem, "SkipBtn"},     {"Step3", kNVActionClosed, "-"},
                                       {"Step3", kNVActionClosed, "-"},         {"WrongForm", kNVActionShow, "-"},
                                       {"WrongForm", kNVActionItem, "SkipBtn"}, {"WrongForm", kNVActionClosed, "-"}};
    EXPECT_EQ(Events(true), expected);
    for (LONG i = 1; i < g_RecordCount; ++i) {
        const bool pageHandler = g_Records[i].Form->GetName() == "Step3" && (i % 2) == 1;
        EXPECT_EQ(g_Records[i].Tag, pageHandler ? static_cast<void*>(&data) : static_cast<void*>(&g_HookTag)) << i;
    }
}

// Three pages: page 1 is skipped after a timer tick and a click on each kind
// of item, page 2 is cancelled after typing; page 3 is never shown.
TEST_F(AssistantActions, EveryActionReachesTheHandler)
{
    TProbe data;
    rtl::TIntfRef<INVAssistant> assistant = LoadPages({"Step1", "Step2", "Step3"}, &data);
    ASSERT_TRUE(assistant);
    bool pageTwoSeen = false;
    Watcher watcher([&] {
        HWND page = WaitForPage("Report");
        if (page == nullptr || !Eventually([] { return HasEvent({"Step1", kNVActionItem, "-"}); })) {
            CloseAllPages();
            return;
        }
        PostClick(FindChildByText(page, "Button", "More..."));
        const RECT logo = ChildRect(FindChildByText(page, "Static", "Logo"));
        PostMouseClick(page, POINT{(logo.left + logo.right) / 2, (logo.top + logo.bottom) / 2});
        PostClick(FindChildByText(page, "Button", "I am sure"));
        PostClick(FindChildByText(page, "Button", "Skip"));
        Eventually([&] { return !IsWindow(page); });
        HWND second = WaitForPage("Report");
        if (second != nullptr && second != page) {
            pageTwoSeen = true;
            TypeText(FindChild(second, "Edit"), "because");
            PostClick(FindChildByText(second, "Button", "Cancel"));
            Eventually([&] { return !IsWindow(second); });
        }
        CloseAllPages();
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), kNVResultCancel);
    EXPECT_TRUE(pageTwoSeen);

    const std::vector<TEvent> expected{
        {"Step1", kNVActionCreated, "-"}, {"Step2", kNVActionCreated, "-"},    {"Step3", kNVActionCreated, "-"},
        {"Step1", kNVActionShow, "-"},    {"Step1", kNVActionItem, "MoreBtn"}, {"Step1", kNVActionItem, "Logo"},
        {"Step1", kNVActionItem, "Sure"}, {"Step1", kNVActionItem, "SkipBtn"}, {"Step1", kNVActionClosed, "-"},
        {"Step2", kNVActionShow, "-"},    {"Step2", kNVActionItem, "Reason"},  {"Step2", kNVActionItem, "CancelBtn"},
        {"Step2", kNVActionClosed, "-"}};
    EXPECT_EQ(Events(false), expected);
    for (LONG i = 0; i < g_RecordCount; ++i)
        EXPECT_EQ(g_Records[i].Tag, static_cast<void*>(&data)) << i;

    EXPECT_EQ(assistant->GetForm(0)->GetModalResult(), kNVResultSkip);
    EXPECT_EQ(assistant->GetForm(1)->GetModalResult(), kNVResultCancel);
    EXPECT_EQ(assistant->GetForm(2)->GetModalResult(), kNVResultNone);
    EXPECT_TRUE(assistant->GetForm(0)->FindCheckBox("Sure")->GetChecked());
}

namespace {

rtl::TIntfRef<INVAssistant>* g_Held = nullptr;

// Drops the caller's last reference to the assistant and closes the page.
void NVACTIONCALL EndFromHandler(INVForm* Form, uint8_t Action, INVItem* Item, void*)
{
    if (Action == kNVActionItem && Item != nullptr && Item->GetName() == "MoreBtn") {
        g_Held->reset();
        Form->Close();
    }
}

}  // namespace

// The assistant and its pages go as soon as nothing holds them; their
// windows never outlive them, and an item kept beyond its page is harmless.
TEST_F(AssistantActions, HandlerEndsTheAssistant)
{
    TProbe data;
    rtl::TIntfRef<INVAssistant> assistant = LoadPages({"Step1", "Step2"}, &data);
    ASSERT_TRUE(assistant);
    for (int i = 0; i < 2; ++i)
        assistant->GetForm(i)->SetOnAction(EndFromHandler);
    rtl::TIntfRef<INVEdit> kept = assistant->GetForm(1)->FindEdit("Reason");
    INVAssistant* running = assistant.get();
    g_Held = &assistant;
    Watcher watcher([&] {
        if (HWND page = WaitForPage("Report"))
            PostClick(FindChildByText(page, "Button", "More..."));
        Eventually([] { return FindWindowA(kPageClass, nullptr) == nullptr; });
        CloseAllPages();
    });
    EXPECT_EQ(running->ShowModal(nullptr), kNVResultCancel);
    EXPECT_FALSE(assistant);
    EXPECT_EQ(data.Refs(), 1);  // no page holds the data any more
    EXPECT_EQ(FindWindowA(kPageClass, nullptr), nullptr);
    EXPECT_EQ(kept->GetHandle(), nullptr);
    kept->SetText("later");
    EXPECT_EQ(kept->GetText(), "later");
}
