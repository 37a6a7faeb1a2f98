// Print, restart and close: printing through a target that draws pages into
// bitmaps, and a host program that restarts or closes itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptActions.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "rtl/Handles.h"

using namespace crashreport;

namespace {

// One printed page: the rows of ink (top, bottom), the rightmost inked
// column, and the document's name.
struct TPage {
    // Each band is a run of inked rows: the first inked row and the first white row after it.
    std::vector<std::pair<int, int>> Bands;
    // The start values make the first inked pixel set both; a blank page keeps them unchanged.
    int Left = 1 << 30, Right = -1;
};

// Prints into a memory bitmap as large as the screen and reads each page
// back when it ends.
class TBitmapPrinter final : public TPrintTarget {
public:
    HDC Choose(HWND) override
    {
        // A cancel yields no device context, as a dismissed print dialog would.
        if (Cancel)
            return nullptr;
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        ReleaseDC(nullptr, screen);
        Width = GetDeviceCaps(dc, HORZRES);
        Height = GetDeviceCaps(dc, VERTRES);
        // Pixels per centimetre from HORZSIZE in millimetres, rounded, e.g. 1920 pixels over 508
        // mm gives 1920*10/508 = 37.8, plus 0.5, so 38.
        Centimetre = static_cast<int>(Width * 10.0 / GetDeviceCaps(dc, HORZSIZE) + 0.5);
        BITMAPINFO info{};
        // The negative height makes the DIB top-down, so row y starts at pixels_[y * Width], one
        // 32-bit value per pixel.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), Width, -Height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        bitmap_ = CreateDIBSection(dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&pixels_), nullptr, 0);
        // The previous bitmap is kept so Release can select it back before the DIB section is
        // deleted.
        old_ = SelectObject(dc, bitmap_);
        return dc;
    }
    bool StartDocument(HDC, const std::string& Name) override
    {
        Document = Name;
        return true;
    }
    bool StartPage(HDC Dc) override
    {
        // Each page starts white, so ink from the last page is not read again.
        PatBlt(Dc, 0, 0, Width, Height, WHITENESS);
        return true;
    }
    void EndPage(HDC) override
    {
        // GDI may batch drawing; flushing makes it reach the pixels before they are read.
        GdiFlush();
        TPage page;
        int top = -1;
        // The extra pass at y == Height reads no pixels, so a band running to the last row is
        // still closed.
        for (int y = 0; y <= Height; ++y) {
            bool ink = false;
            for (int x = 0; y < Height && x < Width; ++x) {
                // Any colour but white counts as ink; the mask ignores the unused top byte.
                if ((pixels_[y * Width + x] & 0xFFFFFF) != 0xFFFFFF) {
                    ink = true;
                    page.Left = std::min(page.Left, x);
                    page.Right = std::max(page.Right, x);
                }
            }
            if (ink && top < 0)
                top = y;
            if (!ink && top >= 0) {
                page.Bands.push_back({top, y});
                top = -1;
            }
        }
        Pages.push_back(page);
    }
    void EndDocument(HDC) override { ++Documents; }
    void Release(HDC Dc) override
    {
        SelectObject(Dc, old_);
        DeleteObject(bitmap_);
        DeleteDC(Dc);
        ++Releases;
    }

    bool Cancel = false;
    int Width = 0, Height = 0, Centimetre = 0;
    std::string Document;
    std::vector<TPage> Pages;
    int Documents = 0, Releases = 0;

private:
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    uint32_t* pixels_ = nullptr;
};

// Sets the target for the test's lifetime.
class Printing : public ::testing::Test {
protected:
    // PrintBugReport prints through printer_ during each test; TearDown clears the target.
    void SetUp() override { SetPrintTarget(&printer_); }
    void TearDown() override { SetPrintTarget(nullptr); }
    TBitmapPrinter printer_;
};

}  // namespace

TEST_F(Printing, ALongReportGoesOnFurtherPagesWithoutSplittingALine)
{
    std::string report;
    for (int n = 0; n < 200; ++n)
        report += (n == 0 ? "" : "\r\n") + std::string("line ") + std::to_string(1000 + n) + " mark & mark";
    auto settings = NewSettings(GetModuleHandleA(nullptr));
    ASSERT_TRUE(settings->WriteStr("PrintBtnTxt", "Crash report of %appname%"));
    PrintBugReport(report, nullptr, settings.get());
    settings->Reload();

    EXPECT_EQ(printer_.Document, "Crash report of test_crashreport.exe");
    EXPECT_EQ(printer_.Documents, 1);
    EXPECT_EQ(printer_.Releases, 1);
    ASSERT_GE(printer_.Pages.size(), 2u);
    // Every line is one band of ink on one page; all pages but the last are
    // filled alike; no band reaches the bottom margin.
    size_t lines = 0;
    // The first page's band count is the reference for a full page.
    const size_t perPage = printer_.Pages[0].Bands.size();
    for (size_t n = 0; n < printer_.Pages.size(); ++n) {
        const TPage& page = printer_.Pages[n];
        SCOPED_TRACE(n);
        ASSERT_FALSE(page.Bands.empty());
        lines += page.Bands.size();
        if (n + 1 < printer_.Pages.size())
            EXPECT_EQ(page.Bands.size(), perPage);
        else
            EXPECT_LE(page.Bands.size(), perPage);
        EXPECT_EQ(page.Bands.front().first, printer_.Pages[0].Bands.front().first);  // from the top margin
        EXPECT_GE(page.Bands.front().first, printer_.Centimetre);
        // Two centimetres above the bottom edge stay free.
        EXPECT_LE(page.Bands.back().second, printer_.Height - 2 * printer_.Centimetre);
        EXPECT_GE(page.Left, 2 * printer_.Centimetre);
    }
    // One band per line across all pages shows that no line was split over pages or merged with
    // another.
    EXPECT_EQ(lines, 200u);
}

TEST_F(Printing, LongLinesWrapInsideTheMargins)
{
    std::string words;
    // Sixty repetitions make one line of 600 characters, which must wrap.
    for (int n = 0; n < 60; ++n)
        words += "wrap mark ";
    PrintBugReport(words + "\r\n\r\nend", nullptr, nullptr);  // the caller's settings
    EXPECT_EQ(printer_.Document, "print bug report");
    ASSERT_EQ(printer_.Pages.size(), 1u);
    const TPage& page = printer_.Pages[0];
    EXPECT_GE(page.Bands.size(), 3u);
    EXPECT_LT(page.Right, printer_.Width - printer_.Centimetre);  // inside the right margin
    EXPECT_GE(page.Left, 2 * printer_.Centimetre);

    // A cancelled choice prints nothing.
    printer_.Pages.clear();
    printer_.Cancel = true;
    PrintBugReport("text", nullptr, nullptr);
    EXPECT_TRUE(printer_.Pages.empty());
    EXPECT_EQ(printer_.Releases, 1);
}

namespace {

// The quotes keep a binary directory that contains spaces as one argument.
std::string Host() { return "\"" + testsupport::BinaryDir() + "\\tests\\crhost.exe\""; }

}  // namespace

TEST(Actions, RestartHandsTheHistoryToTheNewProcess)
{
    testsupport::TempDir dir;
    const std::string file = dir / "restart.txt";
    // The host exits with 2 after starting its successor.
    EXPECT_EQ(testsupport::RunWindows(Host() + " restart \"" + file + "\""), 2);
    // The new process writes its line once it has taken the block over.
    std::string text;
    // Polls every 10 ms for up to 6000 tries, about a minute, until the new process has written
    // "child".
    for (int n = 0; n < 6000 && text.find("child") == std::string::npos; ++n) {
        Sleep(10);
        text = testsupport::FileExists(file) ? testsupport::ReadAll(file) : "";
    }
    std::istringstream lines(text);
    std::string word, found;
    unsigned long parent = 0, child = 0, old = 0;
    lines >> word >> parent;
    EXPECT_EQ(word, "parent");
    // The words between the numbers are read and discarded; only the last, "history", is checked
    // before the stamps.
    lines >> word >> child >> word >> found >> word >> old >> word;
    EXPECT_EQ(word, "history") << text;
    EXPECT_NE(child, parent);
    char expected[64];
    // The expected name ends with the child's process id in lower-case hex.
    std::snprintf(expected, sizeof expected, "voskExceptRestart$%lx", child);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(old, parent);
    for (int n = 0; n < kExceptionHistoryLength; ++n) {
        long long stamp = 0;
        lines >> stamp;
        // The handed-over stamps are read in order, each one less than the last, starting from
        // 13300000000.
        EXPECT_EQ(stamp, 13300000000LL - n);
    }
}

TEST(Actions, CloseEndsWithExitCodeOne) { EXPECT_EQ(testsupport::RunWindows(Host() + " close"), 1); }

TEST(Actions, NoHandOverWithoutARestart)
{
    // This history was not handed over by a restart, so TakeRestartHandOver answers false and
    // leaves its entries unchanged.
    TExceptionHistory history{1, 2};
    EXPECT_FALSE(TakeRestartHandOver(history));
    EXPECT_EQ(history[1], 2);
}
