// Bitmap object and screen capture of the crash reporter: bitmaps read from
// BMP files written here, windows of this process (and one of a helper
// process) painted in solid colours and captured from the screen, BMP files
// parsed back and PNG files checked by Python.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/PngDecode.h"
#include "crashreport/support/voskNVBitmap.h"
#include "rtl/Handles.h"

using namespace crashreport;
using pngtest::Rgb;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

struct Releaser {
    void operator()(INVBitmap* b) const { b->Release(); }
};
using BitmapPtr = std::unique_ptr<INVBitmap, Releaser>;

constexpr Rgb kWhite{255, 255, 255}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 160, 0}, kYellow{255, 255, 0};

uint32_t U32(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
uint16_t U16(const std::string& s, size_t at)
{
    uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// The BMP file image of a bitmap with its fields checked, and its pixels
// read from the top left as the image shows.
class ParsedBmp {
public:
    explicit ParsedBmp(std::string bytes) : bytes_(std::move(bytes))
    {
        if (bytes_.size() < 54) {
            ADD_FAILURE() << "BMP of " << bytes_.size() << " bytes";
            return;
        }
        width_ = static_cast<int32_t>(U32(bytes_, 18));
        height_ = static_cast<int32_t>(U32(bytes_, 22));
        const uint32_t image = static_cast<uint32_t>(width_) * 4 * static_cast<uint32_t>(height_);
        EXPECT_EQ(bytes_.substr(0, 2), "BM");
        EXPECT_EQ(U32(bytes_, 2), image + 54);
        EXPECT_EQ(U16(bytes_, 6), 0);
        EXPECT_EQ(U16(bytes_, 8), 0);
        EXPECT_EQ(U32(bytes_, 10), 54u);
        EXPECT_EQ(U32(bytes_, 14), 40u);
        EXPECT_GT(height_, 0);  // bottom-up
        EXPECT_EQ(U16(bytes_, 26), 1);
        EXPECT_EQ(U16(bytes_, 28), 32);
        EXPECT_EQ(U32(bytes_, 30), static_cast<uint32_t>(BI_RGB));
        EXPECT_EQ(U32(bytes_, 34), image);
        EXPECT_EQ(bytes_.size(), image + 54);
        ok_ = bytes_.size() == image + 54;
    }
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Ok() const { return ok_; }
    Rgb At(int x, int y) const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data()) + 54 +
                        (static_cast<size_t>(height_ - 1 - y) * width_ + x) * 4;
        return {p[2], p[1], p[0]};
    }
    uint8_t Reserved(int x, int y) const
    {
        return static_cast<uint8_t>(bytes_[54 + (static_cast<size_t>(height_ - 1 - y) * width_ + x) * 4 + 3]);
    }

private:
    std::string bytes_;
    int width_ = 0, height_ = 0;
    bool ok_ = false;
};

// A 24-bit bottom-up BMP file (rows padded to 4 bytes). Pixel (x, y) counts
// y from the top.
std::string Bmp24(int w, int h, const std::function<Rgb(int, int)>& colour)
{
    const int stride = (w * 3 + 3) & ~3;
    const uint32_t image = static_cast<uint32_t>(stride * h);
    std::string out(54 + image, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, 54 + image);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    put16(26, 1);
    put16(28, 24);
    put32(34, image);
    for (int y = 0; y < h; ++y) {
        const int row = h - 1 - y;
        for (int x = 0; x < w; ++x) {
            const Rgb c = colour(x, y);
            char* p = &out[54 + static_cast<size_t>(row) * stride + x * 3];
            p[0] = static_cast<char>(c.b);
            p[1] = static_cast<char>(c.g);
            p[2] = static_cast<char>(c.r);
        }
    }
    return out;
}

bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }

// Distinct colours per pixel of a small image, so that a flipped, shifted or
// swapped pixel shows.
Rgb Pattern(int x, int y) { return {x * 40 + 10, y * 50 + 20, (x + y) * 17 % 256}; }

BitmapPtr LoadFromBytes(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    WriteAll(dir / name, bytes);
    return BitmapPtr(LoadBitmapFile(dir / name));
}

// ---- windows painted in solid colours ----

constexpr char kWindowClass[] = "voskNVBitmapTestWindow";
constexpr char kCoverTitle[] = "voskNVBitmap test cover";
constexpr char kCoverEnv[] = "VOSK_BITMAP_TEST_COVER";

LRESULT CALLBACK SolidWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        const auto colour = static_cast<COLORREF>(GetWindowLongPtrA(window, GWLP_USERDATA));
        HBRUSH brush = CreateSolidBrush(colour);
        RECT r;
        GetClientRect(window, &r);
        FillRect(dc, &r, brush);
        DeleteObject(brush);
        EndPaint(window, &ps);
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void RegisterSolidClass()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = SolidWndProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);  // a second registration fails harmlessly
}

void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// A borderless top-level window at a screen rectangle, filled with a colour.
// Topmost, so that windows of tests running beside this one on the same
// display stay below it.
class SolidWindow {
public:
    SolidWindow(RECT r, Rgb c, DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST, const char* title = "")
    {
        RegisterSolidClass();
        window_ = CreateWindowExA(exStyle, kWindowClass, title, WS_POPUP, r.left, r.top, r.right - r.left,
                                  r.bottom - r.top, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        EXPECT_NE(window_, nullptr);
        SetWindowLongPtrA(window_, GWLP_USERDATA, static_cast<LONG_PTR>(RGB(c.r, c.g, c.b)));
        ShowWindow(window_, SW_SHOWNOACTIVATE);
        UpdateWindow(window_);
        PumpMessages();
    }
    ~SolidWindow()
    {
        if (IsWindow(window_))
            DestroyWindow(window_);
        PumpMessages();
    }
    SolidWindow(const SolidWindow&) = delete;
    SolidWindow& operator=(const SolidWindow&) = delete;
    HWND Handle() const { return window_; }

private:
    HWND window_ = nullptr;
};

// True when Upper lies above Lower in the Z-order.
bool IsAbove(HWND Upper, HWND Lower)
{
    for (HWND above = GetWindow(Lower, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV))
        if (above == Upper)
            return true;
    return false;
}

// Captures until Check accepts the bitmap (the display may show painted
// windows a little later), at most about ten seconds; answers the last one.
BitmapPtr CaptureWhen(bool ownWindowsOnly, const std::function<bool(const ParsedBmp&)>& check)
{
    BitmapPtr last;
    for (int attempt = 0; attempt < 200; ++attempt) {
        PumpMessages();
        last.reset(CaptureScreen(ownWindowsOnly));
        if (last && check(ParsedBmp(last->AsBmpStr())))
            return last;
        Sleep(50);
    }
    return last;
}

// Keeps the cursor off the test windows: it is drawn into every capture.
void ParkCursor() { SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1); }

// A window of another process: this test program started again to run only
// the cover helper below, which shows a green topmost window at the
// rectangle passed in the environment, signals the event named there once
// the window shows, and keeps it until it is closed.
class CoverProcess {
public:
    explicit CoverProcess(RECT r)
    {
        char exe[MAX_PATH];
        GetModuleFileNameA(nullptr, exe, MAX_PATH);
        const std::string shownName = "voskNVBitmapCoverShown." + std::to_string(GetCurrentProcessId());
        shown_.reset(CreateEventA(nullptr, TRUE, FALSE, shownName.c_str()));
        EXPECT_TRUE(shown_);
        const std::string rect = std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
                                 " " + std::to_string(r.bottom) + " " + shownName;
        SetEnvironmentVariableA(kCoverEnv, rect.c_str());
        std::string cmd = std::string("\"") + exe +
                          "\" --gtest_also_run_disabled_tests --gtest_filter=BitmapCoverHelper.DISABLED_ShowCover";
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        started_ = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
        SetEnvironmentVariableA(kCoverEnv, nullptr);
        EXPECT_TRUE(started_);
        // The window is found as soon as it exists; it counts (and shows)
        // only once it is visible, which the helper signals.
        const HANDLE waits[] = {shown_.get(), pi_.hProcess};
        if (started_ && shown_ && WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0)
            window_ = FindWindowA(kWindowClass, kCoverTitle);
        EXPECT_NE(window_, nullptr) << "the cover window did not show";
    }
    ~CoverProcess()
    {
        if (!started_)
            return;
        if (window_ != nullptr)
            PostMessageA(window_, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(pi_.hProcess, 10000) != WAIT_OBJECT_0)
            TerminateProcess(pi_.hProcess, 1);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    CoverProcess(const CoverProcess&) = delete;
    CoverProcess& operator=(const CoverProcess&) = delete;
    HWND Window() const { return window_; }

private:
    rtl::KernelHandle shown_;
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
    HWND window_ = nullptr;
};

}  // namespace

// Runs only in the helper process that CoverProcess starts.
TEST(BitmapCoverHelper, DISABLED_ShowCover)
{
    const char* rect = std::getenv(kCoverEnv);
    ASSERT_NE(rect, nullptr);
    RECT r{};
    char shownName[64] = {};
    ASSERT_EQ(sscanf(rect, "%ld %ld %ld %ld %63s", &r.left, &r.top, &r.right, &r.bottom, shownName), 5);
    SolidWindow cover(r, kGreen, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kCoverTitle);
    SetWindowPos(cover.Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ASSERT_TRUE(IsWindowVisible(cover.Handle()));
    rtl::KernelHandle shown(OpenEventA(EVENT_MODIFY_STATE, FALSE, shownName));
    ASSERT_TRUE(shown);
    SetEvent(shown.get());
    // Until the test closes the window; bounded in case the test dies.
    const DWORD start = GetTickCount();
    while (IsWindow(cover.Handle()) && GetTickCount() - start < 60000) {
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 500, QS_ALLINPUT) == WAIT_OBJECT_0)
            PumpMessages();
    }
}

TEST(BitmapZoom, BoxFittingSizes)
{
    struct Case {
        int sw, sh, bw, bh, w, h;
    };
    const Case cases[] = {
        {200, 100, 100, 100, 100, 50},                                       // wider than the box: the width rules
        {200, 100, 300, 300, 300, 150},                                      // enlarged the same way
        {100, 200, 100, 100, 50, 100},                                       // taller: the height rules
        {200, 100, 400, 100, 200, 100},                                      // box wider than the image's shape
        {200, 100, 400, 200, 400, 200},                                      // the same shape: the box itself
        {200, 100, 50, 25, 50, 25},     {3, 7, 10, 10, 4, 10},               // divisions round down
        {7, 3, 10, 10, 10, 4},          {1000, 1, 10, 10, 10, 1},            // a thin strip keeps one row
        {1, 1000, 10, 10, 1, 10},       {40000, 30000, 800, 600, 800, 600},  // shifted sizes beyond 16 bits
    };
    for (const Case& c : cases) {
        int w = -1, h = -1;
        ASSERT_TRUE(ZoomSize(c.sw, c.sh, c.bw, c.bh, w, h)) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
        EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
        EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
    }
    int w, h;
    EXPECT_FALSE(ZoomSize(0, 10, 10, 10, w, h));
    EXPECT_FALSE(ZoomSize(10, 10, 10, 0, w, h));
    EXPECT_FALSE(ZoomSize(10, 10, -5, 10, w, h));
}

TEST(BitmapZoom, ResamplesIntoANewBitmap)
{
    TempDir dir;
    // Left half red, right half blue.
    BitmapPtr source =
        LoadFromBytes(dir, "halves.bmp", Bmp24(200, 100, [](int x, int) { return x < 100 ? kRed : kBlue; }));
    ASSERT_TRUE(source);
    BitmapPtr zoomed(source->Zoom(100, 100));
    ASSERT_TRUE(zoomed);
    const ParsedBmp z(zoomed->AsBmpStr());
    ASSERT_TRUE(z.Ok());
    EXPECT_EQ(z.Width(), 100);
    EXPECT_EQ(z.Height(), 50);
    // The resampler may lose a step or two of a uniform colour.
    EXPECT_TRUE(Near(z.At(5, 5), kRed)) << z.At(5, 5).r;
    EXPECT_TRUE(Near(z.At(94, 44), kBlue)) << z.At(94, 44).b;
    EXPECT_TRUE(Near(z.At(45, 25), kRed));
    EXPECT_TRUE(Near(z.At(54, 25), kBlue));
    EXPECT_EQ(z.Reserved(5, 5), 0);
    // The source is left as it was.
    EXPECT_EQ(source->GetWidth(), 200);
    EXPECT_EQ(ParsedBmp(source->AsBmpStr()).At(150, 50), kBlue);

    EXPECT_EQ(source->Zoom(0, 100), nullptr);
    EXPECT_EQ(source->Zoom(100, -1), nullptr);
}

TEST(BitmapFile, LoadsAndWritesBmpImages)
{
    TempDir dir;
    // 5 pixels of 3 bytes: the file's rows carry padding that must not leak
    // into the 32-bit rows.
    BitmapPtr b = LoadFromBytes(dir, "pattern.bmp", Bmp24(5, 3, Pattern));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetWidth(), 5);
    EXPECT_EQ(b->GetHeight(), 3);
    const std::string image = b->AsBmpStr();
    const ParsedBmp p(image);
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p.Width(), 5);
    EXPECT_EQ(p.Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(p.At(x, y), Pattern(x, y)) << x << "," << y;
            EXPECT_EQ(p.Reserved(x, y), 0) << x << "," << y;
        }

    // SaveBmp writes exactly that image, replacing a longer file, and it
    // reads back the same.
    WriteAll(dir / "saved.bmp", std::string(5000, 'x'));
    ASSERT_TRUE(b->SaveBmp(dir / "saved.bmp"));
    EXPECT_EQ(ReadAll(dir / "saved.bmp"), image);
    BitmapPtr again(LoadBitmapFile(dir / "saved.bmp"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->AsBmpStr(), image);
}

TEST(BitmapFile, SavesPngThatDecodes)
{
    TempDir dir;
    const auto quarters = [](int x, int y) { return y < 10 ? (x < 15 ? kRed : kBlue) : (x < 15 ? kWhite : kYellow); };
    BitmapPtr b = LoadFromBytes(dir, "quarters.bmp", Bmp24(30, 20, quarters));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->SavePng(dir / "shot.png", 0));
    const std::string png = ReadAll(dir / "shot.png");
    EXPECT_EQ(png, b->BitmapToPng(0));
    const pngtest::Decoded d = pngtest::Decode(png);
    ASSERT_EQ(d.width, 30);
    ASSERT_EQ(d.height, 20);
    EXPECT_EQ(d.depth, 8);
    for (int y = 0; y < 20; y += 3)
        for (int x = 0; x < 30; x += 4)
            EXPECT_EQ(d.Colour(x, y), quarters(x, y)) << x << "," << y;
    // Size class 1: the grey image.
    EXPECT_EQ(pngtest::Decode(b->BitmapToPng(1)).depth, 4);
}

TEST(BitmapFile, FailuresAnswerByResult)
{
    TempDir dir;
    BitmapPtr b = LoadFromBytes(dir, "pattern.bmp", Bmp24(5, 3, Pattern));
    ASSERT_TRUE(b);
    // A folder that doesn't exist, and a name that is a folder.
    const std::string missing = dir / "no such folder\\shot.bmp";
    EXPECT_FALSE(b->SaveBmp(missing));
    EXPECT_FALSE(b->SavePng(dir / "no such folder\\shot.png", 0));
    EXPECT_FALSE(testsupport::FileExists(missing));
    CreateDirectoryA((dir / "folder.bmp").c_str(), nullptr);
    EXPECT_FALSE(b->SaveBmp(dir / "folder.bmp"));
    EXPECT_TRUE(testsupport::DirExists(dir / "folder.bmp"));

    EXPECT_EQ(LoadBitmapFile(dir / "missing.bmp"), nullptr);
    WriteAll(dir / "text.bmp", "this is not a bitmap, just some text in a file");
    EXPECT_EQ(LoadBitmapFile(dir / "text.bmp"), nullptr);
    EXPECT_EQ(LoadBitmapFile(""), nullptr);
}

TEST(BitmapFile, DrawCopiesTheWholeBitmapIntoADeviceContext)
{
    TempDir dir;
    BitmapPtr b = LoadFromBytes(dir, "pattern.bmp", Bmp24(5, 3, Pattern));
    ASSERT_TRUE(b);
    // A white 10 x 8 top-down DIB as the target.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 10;
    info.bmiHeader.biHeight = -8;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(target, nullptr);
    HGDIOBJ old = SelectObject(dc, target);
    std::memset(bits, 0xFF, 10 * 8 * 4);
    EXPECT_TRUE(b->Draw(dc, 3, 2));
    GdiFlush();
    auto at = [&](int x, int y) {
        const auto* p = static_cast<const uint8_t*>(bits) + (y * 10 + x) * 4;
        return Rgb{p[2], p[1], p[0]};
    };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool inside = x >= 3 && x < 8 && y >= 2 && y < 5;
            EXPECT_EQ(at(x, y), inside ? Pattern(x - 3, y - 2) : kWhite) << x << "," << y;
        }
    SelectObject(dc, old);
    DeleteObject(target);
    DeleteDC(dc);
}

TEST(BitmapCapture, OwnWindowsAndTheWholeScreen)
{
    ParkCursor();
    SolidWindow red(RECT{100, 100, 300, 250}, kRed);
    SolidWindow blue(RECT{350, 180, 450, 280}, kBlue);

    // Own windows only: the box around both, white where neither shows.
    BitmapPtr own = CaptureWhen(true, [](const ParsedBmp& p) {
        return p.Ok() && p.Width() == 350 && p.Height() == 180 && p.At(10, 10) == kRed && p.At(260, 90) == kBlue;
    });
    ASSERT_TRUE(own);
    const ParsedBmp p(own->AsBmpStr());
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p.Width(), 350);
    EXPECT_EQ(p.Height(), 180);
    struct Probe {
        int x, y;
        Rgb colour;
    };
    const Probe probes[] = {
        {0, 0, kRed},      {199, 149, kRed},  {200, 10, kWhite},  // the red window's corners and its right
        {250, 80, kBlue},  {349, 179, kBlue}, {249, 80, kWhite},  // the blue one's
        {10, 150, kWhite}, {300, 20, kWhite}, {100, 170, kWhite},
    };
    for (const Probe& probe : probes)
        EXPECT_EQ(p.At(probe.x, probe.y), probe.colour) << probe.x << "," << probe.y;

    // The whole screen: the size of the virtual screen, the windows where
    // they are.
    BitmapPtr screen = CaptureWhen(
        false, [](const ParsedBmp& s) { return s.Ok() && s.At(100, 100) == kRed && s.At(400, 200) == kBlue; });
    ASSERT_TRUE(screen);
    const ParsedBmp s(screen->AsBmpStr());
    EXPECT_EQ(s.Width(), GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_EQ(s.Height(), GetSystemMetrics(SM_CYVIRTUALSCREEN));
    const int x0 = GetSystemMetrics(SM_XVIRTUALSCREEN), y0 = GetSystemMetrics(SM_YVIRTUALSCREEN);
    EXPECT_EQ(s.At(100 - x0, 100 - y0), kRed);
    EXPECT_EQ(s.At(299 - x0, 249 - y0), kRed);
    EXPECT_EQ(s.At(400 - x0, 200 - y0), kBlue);
}

// A window reaching beyond the screen's edge: the box stops at the edge.
TEST(BitmapCapture, OwnWindowsBoxStopsAtTheScreenEdge)
{
    ParkCursor();
    const int x0 = GetSystemMetrics(SM_XVIRTUALSCREEN), y0 = GetSystemMetrics(SM_YVIRTUALSCREEN);
    SolidWindow blue(RECT{x0 - 50, y0 + 300, x0 + 100, y0 + 400}, kBlue);
    BitmapPtr own = CaptureWhen(true, [](const ParsedBmp& p) { return p.Ok() && p.At(0, 0) == kBlue; });
    ASSERT_TRUE(own);
    const ParsedBmp p(own->AsBmpStr());
    EXPECT_EQ(p.Width(), 100);
    EXPECT_EQ(p.Height(), 100);
    EXPECT_EQ(p.At(0, 0), kBlue);
    EXPECT_EQ(p.At(99, 99), kBlue);
}

TEST(BitmapCapture, AnotherProgramsWindowOverOursLeavesWhite)
{
    ParkCursor();
    SolidWindow red(RECT{100, 100, 300, 250}, kRed);
    // Not to be activated, which would raise it over the cover: the system
    // activates another window when the active one of a program closes.
    EnableWindow(red.Handle(), FALSE);
    CoverProcess cover(RECT{200, 50, 400, 150});
    ASSERT_NE(cover.Window(), nullptr);
    ASSERT_TRUE(IsAbove(cover.Window(), red.Handle()));
    // The other window is not counted: the box is the red window alone, and
    // where the cover lies over it the capture is white.
    BitmapPtr own =
        CaptureWhen(true, [](const ParsedBmp& p) { return p.Ok() && p.At(10, 10) == kRed && p.At(150, 100) == kRed; });
    ASSERT_TRUE(own);
    const ParsedBmp p(own->AsBmpStr());
    EXPECT_EQ(p.Width(), 200);
    EXPECT_EQ(p.Height(), 150);
    EXPECT_EQ(p.At(99, 49), kRed);
    EXPECT_EQ(p.At(100, 49), kWhite);
    EXPECT_EQ(p.At(199, 0), kWhite);
    EXPECT_EQ(p.At(100, 50), kRed);
    EXPECT_EQ(p.At(0, 149), kRed);

    // The whole screen shows the cover.
    BitmapPtr screen = CaptureWhen(false, [](const ParsedBmp& s) { return s.Ok() && s.At(250, 60) == kGreen; });
    EXPECT_TRUE(IsAbove(cover.Window(), red.Handle()));
    ASSERT_TRUE(screen);
    EXPECT_EQ(ParsedBmp(screen->AsBmpStr()).At(250, 60), kGreen);
}

TEST(BitmapCapture, NoWindowShowingYieldsNil)
{
    ParkCursor();
    SolidWindow red(RECT{100, 100, 300, 250}, kRed);
    ShowWindow(red.Handle(), SW_MINIMIZE);
    PumpMessages();
    EXPECT_EQ(CaptureScreen(true), nullptr);
    ShowWindow(red.Handle(), SW_HIDE);
    PumpMessages();
    EXPECT_EQ(CaptureScreen(true), nullptr);
}

// The cursor is drawn at its screen position less its hot spot, moved to
// the capture's origin.
TEST(BitmapCapture, DrawsTheCursor)
{
    SolidWindow red(RECT{100, 100, 300, 250}, kRed);
    const auto countNotRed = [](const ParsedBmp& p, int x0, int y0) {
        int n = 0;
        for (int y = y0; y < y0 + 32; ++y)
            for (int x = x0; x < x0 + 32; ++x)
                n += p.At(x, y) == kRed ? 0 : 1;
        return n;
    };
    for (const bool ownOnly : {true, false}) {
        SCOPED_TRACE(ownOnly ? "own windows" : "whole screen");
        const int origin = ownOnly ? 100 : 0;
        ParkCursor();
        BitmapPtr plain = CaptureWhen(
            ownOnly, [&](const ParsedBmp& p) { return p.Ok() && p.At(150 - origin, 150 - origin) == kRed; });
        ASSERT_TRUE(plain);
        EXPECT_EQ(countNotRed(ParsedBmp(plain->AsBmpStr()), 150 - origin, 150 - origin), 0);

        // The system shows the cursor that the foreground window's thread
        // set; tests running beside this one may take the foreground for a
        // while, so this is tried until the cursor shows (bounded).
        int left = 0, top = 0;
        BitmapPtr shot;
        for (int attempt = 0; attempt < 100; ++attempt) {
            SetForegroundWindow(red.Handle());
            SetCursor(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW)));
            SetCursorPos(150, 150);
            PumpMessages();
            CURSORINFO ci{};
            ci.cbSize = sizeof(ci);
            ICONINFO icon{};
            if (GetCursorInfo(&ci) && ci.hCursor != nullptr && GetIconInfo(ci.hCursor, &icon)) {
                DeleteObject(icon.hbmMask);
                DeleteObject(icon.hbmColor);
                left = 150 - static_cast<int>(icon.xHotspot) - origin;
                top = 150 - static_cast<int>(icon.yHotspot) - origin;
                shot.reset(CaptureScreen(ownOnly));
                if (shot && countNotRed(ParsedBmp(shot->AsBmpStr()), left, top) > 20)
                    break;
            }
            Sleep(50);
        }
        ASSERT_TRUE(shot);
        const ParsedBmp p(shot->AsBmpStr());
        EXPECT_GT(countNotRed(p, left, top), 20);
        // Nothing is drawn above or left of the cursor's image.
        EXPECT_EQ(p.At(left - 1, top - 1), kRed);
        EXPECT_EQ(p.At(left - 1, top + 10), kRed);
        EXPECT_EQ(p.At(left + 10, top - 1), kRed);
    }
    ParkCursor();
}
