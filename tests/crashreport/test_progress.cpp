// The progress window: weighted areas read back from its controls, on the
// test's own thread and on a worker thread that owns the window.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "crashreport/support/voskNVPrgrAlert.h"
#include "rtl/Handles.h"

using crashreport::IProgressAlert;
using crashreport::NewProgressAlert;
using testsupport::FindChild;
using testsupport::WindowText;

namespace {

constexpr char kClass[] = "prgrAlertWndClass";

struct Releaser {
    void operator()(IProgressAlert* alert) const { alert->Release(); }
};
using AlertPtr = std::unique_ptr<IProgressAlert, Releaser>;

AlertPtr NewAlert(const std::string& caption, HMODULE module = GetModuleHandleA(nullptr),
                  const std::string& bitmap = "NOPICTURE")
{
    AlertPtr alert(NewProgressAlert(caption, module, bitmap));
    EXPECT_TRUE(alert);
    return alert;
}

// Read without blocking on a busy window thread.
int BarPos(HWND window)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutA(FindChild(window, PROGRESS_CLASSA), PBM_GETPOS, 0, 0, SMTO_BLOCK, 5000, &result);
    return static_cast<int>(result);
}
std::string Text(HWND window) { return WindowText(FindChild(window, "Static")); }

// Waits (bounded) until the check holds, pumping this thread's messages.
template <typename Check>
bool Eventually(Check check, DWORD timeoutMs = 10000)
{
    const DWORD start = GetTickCount();
    while (!check()) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(10);
    }
    return true;
}

}  // namespace

TEST(ProgressAlert, BarFollowsTheWeightedAreas)
{
    AlertPtr alert = NewAlert("Sending report");
    alert->AddArea("Packing", 1000);
    alert->AddArea("Sending", 3000);
    ASSERT_TRUE(alert->Show(nullptr, false));
    HWND window = FindWindowA(kClass, "Sending report");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Text(window), "Packing");
    EXPECT_EQ(FindChild(window, "Button"), nullptr);  // no picture resource
    EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE) & 0x89, 0x89);

    struct Step {
        int area, position, bar;
        const char* text;
    };
    const Step steps[] = {
        {0, 500, 125, "Packing"},   {1, 500, 625, "Sending"},  {1, 0, 250, "Sending"},
        {1, 1000, 1000, "Sending"}, {0, 1000, 250, "Packing"}, {0, 0, 0, "Packing"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "area " << step.area << " position " << step.position);
        alert->SetArea(step.area);
        alert->SetPosition(step.position);
        EXPECT_EQ(alert->GetArea(), step.area);
        EXPECT_EQ(alert->GetPosition(), step.position);
        EXPECT_EQ(BarPos(window), step.bar);
        EXPECT_EQ(Text(window), step.text);
    }

    // One past the last area: all done, the last area stays current.
    alert->SetArea(2);
    EXPECT_EQ(alert->GetArea(), 1);
    EXPECT_EQ(BarPos(window), 1000);
    EXPECT_EQ(Text(window), "Sending");
    // Beyond that, or negative: ignored.
    alert->SetPosition(500);
    for (int index : {5, -1, 3}) {
        alert->SetArea(index);
        EXPECT_EQ(alert->GetArea(), 1);
        EXPECT_EQ(BarPos(window), 625);
    }
    alert->SetArea(0);
    alert->NextArea();
    EXPECT_EQ(alert->GetArea(), 1);
    EXPECT_EQ(alert->GetPosition(), 0);

    // A second Show changes nothing.
    EXPECT_FALSE(alert->Show(nullptr, true));
    EXPECT_EQ(FindWindowA(kClass, "Sending report"), window);

    alert->SetCaption("Sending report (2)");
    EXPECT_EQ(alert->GetCaption(), "Sending report (2)");
    EXPECT_EQ(WindowText(window), "Sending report (2)");

    // The user's close request is swallowed; Close destroys the window.
    SendMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window));
    alert->Close();
    EXPECT_FALSE(IsWindow(window));
}

TEST(ProgressAlert, AreaCaptionsAndDefaults)
{
    // An empty caption repeats the one before it; the first stays empty.
    AlertPtr alert = NewAlert("Captions");
    alert->AddArea("", 1000);
    alert->AddArea("Tracing the stack", 1000);
    alert->AddArea("", 1000);
    alert->SetArea(1);
    alert->SetPosition(500);  // kept until the window shows it
    ASSERT_TRUE(alert->Show(nullptr, true));
    HWND window = FindWindowA(kClass, "Captions");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(BarPos(window), 500);
    EXPECT_EQ(Text(window), "Tracing the stack");
    alert->NextArea();
    EXPECT_EQ(Text(window), "Tracing the stack");
    alert->SetArea(0);
    EXPECT_EQ(Text(window), "");

    // Without areas or weight the bar stays at 0.
    alert->ClearAreas();
    EXPECT_EQ(alert->GetArea(), 0);
    alert->SetPosition(700);
    EXPECT_EQ(BarPos(window), 0);
    alert->Close();

    // A window shown without areas waits under one default area; it can be
    // shown again after Close.
    AlertPtr wait = NewAlert("Waiting");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(wait->Show(nullptr, false));
        HWND shown = FindWindowA(kClass, "Waiting");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(Text(shown), "Please wait...");
        wait->SetPosition(400);
        EXPECT_EQ(BarPos(shown), 400);
        wait->Close();
        EXPECT_FALSE(IsWindow(shown));
    }
}

TEST(ProgressAlert, DrivenFromAnotherThreadThatOwnsNoWindow)
{
    // The window and its owner live on a worker thread. The test thread
    // moves the areas while the worker is busy (not pumping): that must not
    // wait for the worker. Then the worker pumps and the test thread closes.
    AlertPtr alert = NewAlert("Worker progress");
    alert->AddArea("Packing", 1000);
    alert->AddArea("Sending", 3000);
    rtl::KernelHandle shown(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle resume(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle finish(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<HWND> owner{nullptr};
    std::atomic<DWORD> workerId{0};
    std::atomic<bool> resumedInTime{false}, showResult{false}, finishedInTime{false};

    std::thread worker([&] {
        HWND ownerWindow = CreateWindowExA(0, "Static", "Worker owner", WS_POPUP | WS_VISIBLE, 10, 10, 50, 50, nullptr,
                                           nullptr, GetModuleHandleA(nullptr), nullptr);
        owner = ownerWindow;
        workerId = GetCurrentThreadId();
        showResult = alert->Show(ownerWindow, false);
        SetEvent(shown.get());
        resumedInTime = WaitForSingleObject(resume.get(), 10000) == WAIT_OBJECT_0;
        // Pump (bounded) until the test thread is done with the windows.
        const DWORD start = GetTickCount();
        HANDLE done = finish.get();
        while (GetTickCount() - start < 20000) {
            if (MsgWaitForMultipleObjects(1, &done, FALSE, 50, QS_ALLINPUT) == WAIT_OBJECT_0) {
                finishedInTime = true;
                break;
            }
            // The alert pumps only while its window exists; the owner's
            // messages (Close enables it from the test thread) need a pump too.
            alert->ProcessMessages();
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&msg);
        }
        DestroyWindow(ownerWindow);
    });

    ASSERT_EQ(WaitForSingleObject(shown.get(), 10000), WAIT_OBJECT_0);
    HWND window = FindWindowA(kClass, "Worker progress");
    EXPECT_TRUE(showResult);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), workerId.load());
    EXPECT_EQ(GetWindow(window, GW_OWNER), owner.load());
    EXPECT_FALSE(IsWindowEnabled(owner.load()));

    // From this thread, while the worker does not pump.
    alert->SetArea(1);
    alert->SetPosition(500);
    alert->ProcessMessages();  // not the window's thread: nothing
    SetEvent(resume.get());
    EXPECT_TRUE(Eventually([&] { return BarPos(window) == 625 && Text(window) == "Sending"; }));
    alert->SetArea(2);
    EXPECT_TRUE(Eventually([&] { return BarPos(window) == 1000; }));

    // Close from here: the worker destroys the window; the owner is enabled.
    alert->Close();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(IsWindowEnabled(owner.load()));
    SetEvent(finish.get());
    worker.join();
    EXPECT_TRUE(resumedInTime);
    EXPECT_TRUE(finishedInTime);
}

namespace {

// A copy of this executable that carries bitmap resources, loaded as data.
class PictureModule {
public:
    explicit PictureModule(const testsupport::TempDir& dir) : path_(dir / "pictures.exe")
    {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        EXPECT_TRUE(CopyFileA(self, path_.c_str(), FALSE));
        HANDLE update = BeginUpdateResourceA(path_.c_str(), FALSE);
        EXPECT_NE(update, nullptr);
        // A 32 x 32 picture of 32-bit pixels with alpha behind its header.
        picture_.resize(40 + 32 * 32 * 4);
        BITMAPINFOHEADER header{};
        header.biSize = 40;
        header.biWidth = 32;
        header.biHeight = 32;
        header.biPlanes = 1;
        header.biBitCount = 32;
        header.biCompression = BI_RGB;
        header.biSizeImage = 32 * 32 * 4;
        memcpy(picture_.data(), &header, 40);
        for (int i = 0; i < 32 * 32; ++i) {
            uint8_t* p = picture_.data() + 40 + i * 4;
            p[0] = static_cast<uint8_t>(i);
            p[1] = static_cast<uint8_t>(i * 3);
            p[2] = static_cast<uint8_t>(i * 7);
            p[3] = static_cast<uint8_t>(i * 5);  // every alpha from 0 to 255
        }
        std::vector<uint8_t> wrongSize(picture_.begin(), picture_.end() - 4);
        UpdateResourceA(update, MAKEINTRESOURCEA(2), "VEISEND32", 0, picture_.data(),
                        static_cast<DWORD>(picture_.size()));
        UpdateResourceA(update, MAKEINTRESOURCEA(2), "VEIBROKEN", 0, wrongSize.data(),
                        static_cast<DWORD>(wrongSize.size()));
        // The right size, but headers that describe other pixels.
        for (const auto& [name, width, height, bits] :
             {std::tuple{"VEISMALL", 16, 16, 32}, std::tuple{"VEIPALETTE", 32, 32, 8}}) {
            std::vector<uint8_t> other = picture_;
            BITMAPINFOHEADER h = header;
            h.biWidth = width;
            h.biHeight = height;
            h.biBitCount = static_cast<WORD>(bits);
            memcpy(other.data(), &h, 40);
            UpdateResourceA(update, MAKEINTRESOURCEA(2), name, 0, other.data(), static_cast<DWORD>(other.size()));
        }
        EXPECT_TRUE(EndUpdateResourceA(update, FALSE));
        module_ = LoadLibraryExA(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        EXPECT_NE(module_, nullptr);
    }
    ~PictureModule()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    HMODULE Module() const { return module_; }
    const uint8_t* Pixels() const { return picture_.data() + 40; }

private:
    std::string path_;
    std::vector<uint8_t> picture_;
    HMODULE module_ = nullptr;
};

// Has the window draw its picture button into a 32 x 32 DIB prefilled with
// 0x11 and answers the DIB's bytes.
std::vector<uint8_t> DrawPictureOf(HWND window)
{
    HWND button = FindChild(window, "Button");
    BITMAPINFO bmi{};
    bmi.bmiHeader = BITMAPINFOHEADER{40, 32, 32, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    rtl::GdiObject dib(CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
    memset(bits, 0x11, 32 * 32 * 4);
    HGDIOBJ old = SelectObject(dc, dib.get());
    DRAWITEMSTRUCT item{ODT_BUTTON, 0, 0, ODA_DRAWENTIRE, 0, button, dc, RECT{0, 0, 32, 32}, 0};
    EXPECT_EQ(SendMessageA(window, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&item)), 1);
    GdiFlush();
    std::vector<uint8_t> out(static_cast<uint8_t*>(bits), static_cast<uint8_t*>(bits) + 32 * 32 * 4);
    SelectObject(dc, old);
    DeleteDC(dc);
    return out;
}

}  // namespace

TEST(ProgressAlert, PictureIsBlendedOverTheButtonFace)
{
    testsupport::TempDir dir;
    PictureModule pictures(dir);
    ASSERT_NE(pictures.Module(), nullptr);

    AlertPtr alert = NewAlert("With picture", pictures.Module(), "VEISEND32");
    ASSERT_TRUE(alert->Show(nullptr, false));
    HWND window = FindWindowA(kClass, "With picture");
    ASSERT_NE(window, nullptr);
    HWND button = FindChild(window, "Button");
    ASSERT_NE(button, nullptr);
    RECT r;
    GetWindowRect(button, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, 9);
    EXPECT_EQ(r.top, 9);
    EXPECT_EQ(r.right - r.left, 32);
    EXPECT_EQ(r.bottom - r.top, 32);
    GetWindowRect(FindChild(window, "Static"), &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, 51);  // the text moves right of the picture

    const std::vector<uint8_t> drawn = DrawPictureOf(window);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const int faceBgr[3] = {GetBValue(face), GetGValue(face), GetRValue(face)};
    int wrong = 0;
    for (int i = 0; i < 32 * 32; ++i) {
        const uint8_t* source = pictures.Pixels() + i * 4;
        const int a = source[3] + 1;
        for (int c = 0; c < 3; ++c)
            wrong += drawn[i * 4 + c] != (faceBgr[c] * (256 - a) + source[c] * a) / 256;
        wrong += drawn[i * 4 + 3] != 0;
    }
    EXPECT_EQ(wrong, 0);
    alert->Close();

    // A picture of the wrong size leaves an empty button.
    AlertPtr broken = NewAlert("Broken picture", pictures.Module(), "VEIBROKEN");
    ASSERT_TRUE(broken->Show(nullptr, false));
    window = FindWindowA(kClass, "Broken picture");
    ASSERT_NE(FindChild(window, "Button"), nullptr);
    EXPECT_EQ(DrawPictureOf(window), std::vector<uint8_t>(32 * 32 * 4, 0x11));
}

// A header that describes other pixels than 32 x 32 x 32 bits: the picture is
// drawn as the header says, from the bytes the resource holds, and a header
// without alpha pixels draws nothing.
TEST(ProgressAlert, PictureHeaderOfAnotherShape)
{
    testsupport::TempDir dir;
    PictureModule pictures(dir);
    ASSERT_NE(pictures.Module(), nullptr);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const int faceBgr[3] = {GetBValue(face), GetGValue(face), GetRValue(face)};

    AlertPtr small = NewAlert("Small picture", pictures.Module(), "VEISMALL");
    ASSERT_TRUE(small->Show(nullptr, false));
    const std::vector<uint8_t> drawn = DrawPictureOf(FindWindowA(kClass, "Small picture"));
    // The 16 x 16 pixels (rows bottom-up) land in the top left quarter of the
    // 32 x 32 target; the rest stays as it was.
    int wrong = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const uint8_t* target = drawn.data() + (y * 32 + x) * 4;  // target rows bottom-up too
            if (y < 16 || x >= 16) {
                wrong += target[0] != 0x11 || target[1] != 0x11 || target[2] != 0x11;
                continue;
            }
            const uint8_t* source = pictures.Pixels() + ((y - 16) * 16 + x) * 4;
            const int a = source[3] + 1;
            for (int c = 0; c < 3; ++c)
                wrong += target[c] != (faceBgr[c] * (256 - a) + source[c] * a) / 256;
        }
    }
    EXPECT_EQ(wrong, 0);
    small->Close();

    AlertPtr palette = NewAlert("Palette picture", pictures.Module(), "VEIPALETTE");
    ASSERT_TRUE(palette->Show(nullptr, false));
    EXPECT_EQ(DrawPictureOf(FindWindowA(kClass, "Palette picture")), std::vector<uint8_t>(32 * 32 * 4, 0x11));
}

TEST(ProgressAlert, PlacedAtTheBottomRightOrCentred)
{
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    for (bool activate : {false, true}) {
        SCOPED_TRACE(activate);
        AlertPtr alert = NewAlert("Placement");
        alert->AddArea("Short", 1);
        ASSERT_TRUE(alert->Show(nullptr, activate));
        HWND window = FindWindowA(kClass, "Placement");
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(IsWindowVisible(window));
        RECT r;
        GetWindowRect(window, &r);
        // The text box is at least 220 wide; the window adds margins and frames.
        EXPECT_EQ(r.right - r.left, 220 + 22 + 2 * GetSystemMetrics(SM_CXDLGFRAME));
        if (activate) {
            EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - (r.right - r.left)) / 2);
            EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - (r.bottom - r.top)) / 2);
        } else {
            EXPECT_EQ(r.right, work.right - 2);
            EXPECT_EQ(r.bottom, work.bottom - 2);
        }
        alert->Close();
    }
}
