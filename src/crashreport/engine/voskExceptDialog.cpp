#include "crashreport/engine/voskExceptDialog.h"

#include <commctrl.h>

#include <algorithm>
#include <cctype>

#include "crashreport/engine/voskExceptActions.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptObject.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Forms.h"
#include "rtl/Handles.h"

namespace crashreport {

// ---------------------------------------------------------------------------
// The report as tabs of list views

namespace {

std::vector<std::string> SectionLines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

bool IsNoteLine(const std::string& Line) { return TrimmedStr(Line).starts_with(">>"); }

TReportRow NoteRow(const std::string& Line) { return {TReportRowKind::Note, {TrimmedStr(Line)}}; }

// The blanks (0-based) in front of the columns that the lines line up: a
// blank, or the line's end, in every line, a character right after it in
// at least one line, and at least half of the lines reaching past it (so
// that blanks inside the last column of one long line are no columns).
// Blanks that only indent the lines cut nothing.
std::vector<size_t> LayoutCuts(const std::vector<const std::string*>& Lines)
{
    size_t width = 0, indent = std::string::npos;
    for (const std::string* line : Lines) {
        width = std::max(width, line->size());
        indent = std::min(indent, line->find_first_not_of(' '));
    }
    std::vector<size_t> cuts;
    for (size_t p = indent + 2; p < width; ++p) {
        bool blank = true, text = false;
        size_t reaching = 0;
        for (const std::string* line : Lines) {
            if (p - 1 < line->size() && (*line)[p - 1] != ' ') {
                blank = false;
                break;
            }
            if (p < line->size()) {
                ++reaching;
                text = text || (*line)[p] != ' ';
            }
        }
        if (blank && text && reaching * 2 >= Lines.size())
            cuts.push_back(p - 1);
    }
    return cuts;
}

// Cuts a line at the given blanks into Cuts.size() + 1 cells, trimmed. A
// cut whose character is not a blank is passed over: the text running
// across it stays in its cell, and the cell after it stays empty.
std::vector<std::string> CutLine(const std::string& Line, const std::vector<size_t>& Cuts)
{
    std::vector<std::string> cells(Cuts.size() + 1);
    size_t start = 0, column = 0;
    for (size_t k = 0; k < Cuts.size(); ++k) {
        const size_t cut = Cuts[k];
        if (cut >= Line.size())
            break;
        if (Line[cut] != ' ' || cut < start)
            continue;
        cells[column] = TrimmedStr(std::string_view(Line).substr(start, cut - start));
        start = cut + 1;
        column = k + 1;
    }
    if (start < Line.size())
        cells[column] = TrimmedStr(std::string_view(Line).substr(start));
    return cells;
}

std::vector<const std::string*> LayoutLines(const std::vector<std::string>& Lines)
{
    std::vector<const std::string*> layout;
    for (const std::string& line : Lines)
        if (!IsNoteLine(line) && !TrimmedStr(line).empty())
            layout.push_back(&line);
    return layout;
}

// The rows of a section whose lines line up in columns: cut where the
// layout (or Cuts, when given) puts the columns, at most MaxCuts of them.
std::vector<TReportRow> LaidOutRows(const std::vector<std::string>& Lines, std::vector<size_t> Cuts, size_t MaxCuts)
{
    if (Cuts.empty())
        Cuts = LayoutCuts(LayoutLines(Lines));
    if (Cuts.size() > MaxCuts)
        Cuts.resize(MaxCuts);
    std::vector<TReportRow> rows;
    for (const std::string& line : Lines)
        rows.push_back(IsNoteLine(line) ? NoteRow(line) : TReportRow{TReportRowKind::Cells, CutLine(line, Cuts)});
    return rows;
}

bool IsLineNumber(const std::string& Cell, bool Relative)
{
    size_t i = 0;
    if (Relative) {
        if (Cell.empty() || Cell[0] != '+')
            return false;
        i = 1;
    }
    if (i < Cell.size() && Cell[i] == '-')
        ++i;
    if (i == Cell.size())
        return false;
    for (; i < Cell.size(); ++i)
        if (Cell[i] < '0' || Cell[i] > '9')
            return false;
    return true;
}

// The call-stack columns of the list.
struct TStackColumns {
    int Rel = -1, Module, Unit, Line, RelLine = -1, Function, Count;
    TStackColumns(bool RelAddrs, bool RelLines)
    {
        int n = 1;
        if (RelAddrs)
            Rel = n++;
        Module = n++;
        Unit = n++;
        Line = n++;
        if (RelLines)
            RelLine = n++;
        Function = n++;
        Count = n;
    }
};

// One run of trace lines between notes: every trace of a thread (its own
// and that of its creation) has a layout of its own. The columns found are
// the address, the relative address, the module, then the unit, the line
// and the relative line where they hold anything, and the routine (the
// rest of the line). A line of an address without debug information
// ("XXXXXXXX +0 ???") shows "???" as its module.
void AddTraceBlock(const std::vector<std::string>& Lines, const TStackColumns& Columns, std::vector<TReportRow>& Rows)
{
    auto unknown = [](const std::string& Line) { return TrimmedStr(Line).ends_with("???"); };
    std::vector<const std::string*> layout;
    for (const std::string& line : Lines)
        if (!unknown(line) && !TrimmedStr(line).empty())
            layout.push_back(&line);
    const std::vector<size_t> cuts = LayoutCuts(layout);
    std::vector<std::vector<std::string>> cells;
    for (const std::string* line : layout)
        cells.push_back(CutLine(*line, cuts));

    // Where each column found goes.
    const int found = static_cast<int>(cuts.size()) + 1;
    std::vector<int> target(found, Columns.Function);
    auto numeric = [&](int Column, bool Relative) {
        bool any = false;
        for (const auto& row : cells) {
            if (row[Column].empty())
                continue;
            if (!IsLineNumber(row[Column], Relative))
                return false;
            any = true;
        }
        return any;
    };
    int next = 0;
    target[next++] = 0;
    if (Columns.Rel >= 0 && next < found)
        target[next++] = Columns.Rel;
    if (next < found)
        target[next++] = Columns.Module;
    bool unit = false, line = false, relLine = false;
    for (; next < found - 1; ++next) {
        if (!line && !relLine && numeric(next, false)) {
            target[next] = Columns.Line;
            line = true;
        } else if (Columns.RelLine >= 0 && !relLine && numeric(next, true)) {
            target[next] = Columns.RelLine;
            relLine = true;
        } else if (!unit && !line && !relLine) {
            target[next] = Columns.Unit;
            unit = true;
        } else {
            break;  // the routine's name, blanks and all
        }
    }

    size_t laid = 0;
    for (const std::string& text : Lines) {
        TReportRow row{TReportRowKind::Cells, std::vector<std::string>(Columns.Count)};
        if (unknown(text) || TrimmedStr(text).empty()) {
            const std::string trimmed = TrimmedStr(text);
            const int words = SubStrCount(trimmed, ' ');
            int n = 1;
            row.Cells[0] = SubStr(trimmed, n++, ' ');
            if (Columns.Rel >= 0 && n <= words && SubStr(trimmed, n, ' ').starts_with("+"))
                row.Cells[Columns.Rel] = SubStr(trimmed, n++, ' ');
            for (; n <= words; ++n)
                if (std::string word = SubStr(trimmed, n, ' '); !word.empty())
                    row.Cells[Columns.Module] += (row.Cells[Columns.Module].empty() ? "" : " ") + word;
        } else {
            const std::vector<std::string>& cut = cells[laid++];
            for (int c = 0; c < found; ++c) {
                std::string& cell = row.Cells[target[c]];
                if (!cut[c].empty())
                    cell += (cell.empty() ? "" : " ") + cut[c];
            }
        }
        Rows.push_back(std::move(row));
    }
}

void AddTraceRows(const std::string& Text, const TStackColumns& Columns, std::vector<TReportRow>& Rows)
{
    std::vector<std::string> block;
    for (const std::string& line : SectionLines(Text)) {
        if (!IsNoteLine(line)) {
            block.push_back(line);
            continue;
        }
        AddTraceBlock(block, Columns, Rows);
        block.clear();
        Rows.push_back(NoteRow(line));
    }
    AddTraceBlock(block, Columns, Rows);
}

bool IsHexAddress(const std::string& Text)
{
    if (Text.size() != 8)
        return false;
    for (char c : Text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "004015e0  mov dword ptr [eax], $2a  ; line 76, <-- exception"
TReportTab DisassemblyTab(const std::vector<std::string>& Lines)
{
    TReportTab tab;
    for (const std::string& line : Lines) {
        if (IsNoteLine(line)) {
            tab.Rows.push_back(NoteRow(line));
            continue;
        }
        const std::string trimmed = TrimmedStr(line);
        const size_t blank = trimmed.find(' ');
        std::string first = trimmed.substr(0, blank), code, comment;
        if (blank != std::string::npos) {
            const std::string rest = trimmed.substr(blank + 1);
            const size_t semicolon = rest.find(';');
            code = TrimmedStr(rest.substr(0, semicolon));
            if (semicolon != std::string::npos)
                comment = TrimmedStr(rest.substr(semicolon + 1));
        }
        tab.Rows.push_back({TReportRowKind::Cells, {first, code, comment}});
    }
    bool address = true;
    for (const TReportRow& row : tab.Rows)
        if (row.Kind == TReportRowKind::Cells && !row.Cells[0].empty()) {
            address = IsHexAddress(row.Cells[0]);
            break;
        }
    tab.Columns = ParseColumnTitles(std::string(address ? "address|" : "line|") + "asm code|comments");
    return tab;
}

TReportTab SectionTab(const std::string& Name, const std::string& Text)
{
    const std::vector<std::string> lines = SectionLines(Text);
    TReportTab tab;
    if (IsTextEqual(Name, "cpu registers")) {
        tab.Name = "cpu regs";
        tab.Columns = ParseColumnTitles("reg.|content");
        for (const std::string& line : lines) {
            const size_t equals = line.find(" = ");
            if (IsNoteLine(line) || equals == std::string::npos)
                tab.Rows.push_back(NoteRow(line));
            else
                tab.Rows.push_back(
                    {TReportRowKind::Cells, {TrimmedStr(line.substr(0, equals)), TrimmedStr(line.substr(equals + 3))}});
        }
        return tab;
    }
    if (IsTextEqual(Name, "disassembling")) {
        tab = DisassemblyTab(lines);
        tab.Name = "disasm";
        return tab;
    }
    tab.Name = Name;
    if (IsTextEqual(Name, "stack dump")) {
        tab.Columns = ParseColumnTitles("address|data - hexadecimal|data - chars");
        tab.Rows = LaidOutRows(lines, {9, 60}, 2);
    } else if (IsTextEqual(Name, "modules")) {
        tab.Columns = ParseColumnTitles("^handle|file name| version|path");
        tab.Rows = LaidOutRows(lines, {}, 3);
    } else if (IsTextEqual(Name, "processes")) {
        static const char* const kSets[] = {"^id|file name|priority|path", "^id|file name|session|priority|path",
                                            "^id|file name|gdi objects|user objects|priority|path",
                                            "^id|file name|session|gdi objects|user objects|priority|path"};
        const size_t cuts = std::clamp<size_t>(LayoutCuts(LayoutLines(lines)).size(), 3, 6);
        tab.Columns = ParseColumnTitles(kSets[cuts - 3]);
        tab.Rows = LaidOutRows(lines, {}, cuts);
    } else {
        tab.Columns = {TReportColumn{Name}};
        for (const std::string& line : lines)
            tab.Rows.push_back({TReportRowKind::Cells, {TrimmedStr(line)}});
    }
    return tab;
}

}  // namespace

std::vector<TReportColumn> ParseColumnTitles(const std::string& Titles)
{
    std::vector<TReportColumn> columns;
    const int count = SubStrCount(Titles, '|');
    for (int n = 1; n <= count; ++n) {
        std::string title = SubStr(Titles, n, '|');
        if (n == count && title.empty() && n > 1)
            break;
        TReportColumn column;
        if (title.starts_with("^")) {
            column.Flagged = true;
            title.erase(0, 1);
        }
        if (title.starts_with(" ")) {
            column.RightAligned = true;
            title.erase(0, 1);
        }
        column.Title = title;
        columns.push_back(column);
    }
    return columns;
}

std::vector<TReportTab> ReportTabs(const TFieldPairs& Header, const TFieldPairs& Sections, bool ShowRelAddrs,
                                   bool ShowRelLines)
{
    std::vector<TReportTab> tabs;
    TReportTab general{"general", ParseColumnTitles("description|value"), {}};
    for (const auto& [name, value] : Header) {
        // As the report's text shows it: on one line, without runs of blanks.
        std::string text = value;
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        ReplaceStr(text, "  ", " ", true);
        general.Rows.push_back({TReportRowKind::Cells, {name, text}});
    }
    tabs.push_back(std::move(general));

    const TStackColumns columns(ShowRelAddrs, ShowRelLines);
    std::string titles = "^address";
    if (ShowRelAddrs)
        titles += "|^ rel.";
    titles += "|module|unit| line";
    if (ShowRelLines)
        titles += "| rel.";
    titles += "|function";
    TReportTab stacks{"call stack", ParseColumnTitles(titles), {}};
    size_t next = 0;
    for (; next < Sections.size() && Sections[next].first.find('$') != std::string::npos; ++next) {
        stacks.Rows.push_back({TReportRowKind::Heading, {Sections[next].first}});
        AddTraceRows(Sections[next].second, columns, stacks.Rows);
    }
    if (next >= 2)
        stacks.Name += "s";
    tabs.push_back(std::move(stacks));

    for (; next < Sections.size(); ++next)
        tabs.push_back(SectionTab(Sections[next].first, Sections[next].second));
    return tabs;
}

// ---------------------------------------------------------------------------
// Texts of the dialog, the console and the web page

namespace {

// A setting's text with its variables expanded for this exception.
std::string ExceptionText(TIVEException& Exception, const char* Setting)
{
    const std::string raw = Exception.ReadRawStr(Setting);
    const std::string report = PosText("%bugReport%", raw) > 0 ? Exception.GetBugReportEx(false) : std::string();
    return ExpandSettingVars(Exception.GetModule(), raw, Exception.GetExceptClass(), report,
                             Exception.GetExceptMessage());
}

std::string MessageText(TIVEException& Exception)
{
    return ExceptionText(Exception, Exception.GetKind() == kKindFrozen ? "FrozenMsg" : "ExceptMsg");
}

std::string HtmlText(const std::string& Text)
{
    std::string html;
    for (char c : Text) {
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        default:
            html += c;
        }
    }
    return html;
}

}  // namespace

std::string ExceptionWebPage(IVEException& Exception)
{
    auto report = rtl::QueryIntf<IVEHandlerReport>(&Exception);
    TIVESettings* settings = report ? report->GetSettings() : nullptr;
    const std::string message = Exception.GetExceptMessage(), className = Exception.GetExceptClass();
    const std::string title =
        settings != nullptr
            ? ExpandSettingVars(Exception.GetModule(), settings->ReadRawStr("TitleBar"), className, "", message)
            : std::string();
    const std::string show = settings != nullptr ? settings->ReadStr("ShowBtnTxt") : std::string("show bug report");
    std::string page = "<html>\r\n<head><title>" + HtmlText(title) + "</title></head>\r\n<body>\r\n";
    page += "<div style=\"font-family:Tahoma,'MS Sans Serif';font-size:13pt\">\r\n";
    page += "<p>" + HtmlText(message) + "</p>\r\n<p>" + HtmlText(className) + "</p>\r\n</div>\r\n";
    page += "<form>\r\n<input type=\"button\" value=\"continue application\" onclick=\"history.back()\">\r\n";
    page += "<input type=\"button\" value=\"" + HtmlText(show) +
            "\" onclick=\"document.getElementById('bugReport').style.display='block'\">\r\n";
    page +=
        "<br>\r\n<textarea id=\"bugReport\" name=\"bugReport\" cols=\"80\" rows=\"20\" readonly "
        "style=\"display:none\">" +
        HtmlText(Exception.GetBugReport()) + "</textarea>\r\n</form>\r\n</body>\r\n</html>\r\n";
    return page;
}

// ---------------------------------------------------------------------------
// The dialog window

namespace {

constexpr UINT kAnimationTimer = 777;
constexpr UINT kAnimationMs = 10;
constexpr int kRefreshTicks = 10;  // the report is looked at every 100 ms
constexpr int kHotSteps = 6;
constexpr int kMargin = 10;
constexpr int kMessageWidth = 340;
constexpr int kTabMinWidth = 600;
constexpr int kTabHeight = 300;

enum : int { kSend, kSave, kPrint, kShow, kContinue, kRestart, kClose, kOk, kDetails, kButtonKinds };
constexpr int kButtonIdBase = 100;
const char* const kButtonSettings[7] = {"Send", "Save", "Print", "Show", "Continue", "Restart", "Close"};
const char* const kButtonImages[7] = {"veisend",     "veisave",    "veiprint", "veishow",
                                      "veicontinue", "veirestart", "veiclose"};

struct TBoxButton {
    HWND Wnd = nullptr;
    std::string Caption;
    rtl::ImageList Image;
    bool Visible = false, Enabled = true;
    int Hot = 0;  // 0 .. kHotSteps, moved a step a tick towards the mouse
};

rtl::Font MakeFont(int Height, const char* Face, int Weight = FW_NORMAL)
{
    return rtl::Font(CreateFontA(Height, 0, 0, 0, Weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, Face));
}

// A bitmap resource as an image list of one image, transparent where it has
// the colour of its top left pixel; nil when the module has none.
rtl::ImageList LoadImageResource(HINSTANCE Module, const char* Name)
{
    if (FindResourceA(Module, Name, MAKEINTRESOURCEA(2) /* RT_BITMAP */) == nullptr)
        return {};
    rtl::GdiObject bitmap(LoadImageA(Module, Name, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    BITMAP info{};
    if (!bitmap || GetObjectA(bitmap.get(), sizeof info, &info) == 0)
        return {};
    COLORREF key = CLR_DEFAULT;
    if (rtl::DeviceContext dc{CreateCompatibleDC(nullptr)}) {
        HGDIOBJ old = SelectObject(dc.get(), bitmap.get());
        key = GetPixel(dc.get(), 0, 0);
        SelectObject(dc.get(), old);
    }
    rtl::ImageList list(ImageList_Create(info.bmWidth, std::abs(info.bmHeight), ILC_COLOR32 | ILC_MASK, 1, 0));
    if (list && ImageList_AddMasked(list.get(), static_cast<HBITMAP>(bitmap.get()), key) < 0)
        list.reset();
    return list;
}

SIZE ImageSize(HIMAGELIST Image)
{
    int cx = 0, cy = 0;
    if (Image != nullptr)
        ImageList_GetIconSize(Image, &cx, &cy);
    return {cx, cy};
}

COLORREF Blend(COLORREF A, COLORREF B, int Step, int Steps)
{
    auto mix = [&](int a, int b) { return a + (b - a) * Step / Steps; };
    return RGB(mix(GetRValue(A), GetRValue(B)), mix(GetGValue(A), GetGValue(B)), mix(GetBValue(A), GetBValue(B)));
}

// The header fields or sections of the report as they stand.
TFieldPairs FieldPairs(IVEFields& List)
{
    try {
        return FieldsSnapshot(List);
    } catch (...) {
        return {};
    }
}

class TExceptionBox {
public:
    TExceptionBox(TIVEException& Exception, const TExceptionDialogDelegate& Engine, int Kind, bool FirstRun,
                  bool ShowReport)
        : exception_(Exception), engine_(Engine), kind_(Kind), firstRun_(FirstRun), showReport_(ShowReport)
    {
    }
    ~TExceptionBox();
    TExceptionBox(const TExceptionBox&) = delete;
    TExceptionBox& operator=(const TExceptionBox&) = delete;

    // Shows the dialog and runs its loop; true when the full report was
    // asked for.
    bool Run();

private:
    bool Create();
    void MakeFonts();
    void MakeButtons();
    void MakeTabs();
    void Place();
    void FillTabs();
    std::string SelectedTabName() const;
    void AddTab(const TReportTab& Tab, HDC DC);
    std::vector<int> AddColumns(HWND List, const TReportTab& Tab, HDC DC);
    void AddRows(HWND List, const TReportTab& Tab);
    void SizeLists();
    void ShowTab(int Index);
    bool IsOwnWindow(HWND Window) const;
    bool HandleKey(const MSG& Msg);
    // The button that has the focus, else the one preset for it.
    int DefaultButton() const;
    void Click(int Button);
    void RequestFullReport();
    void Animate();
    void DrawButton(const DRAWITEMSTRUCT& Item);
    LRESULT DrawListRow(NMLVCUSTOMDRAW& Draw);

    static LRESULT __stdcall BoxProc(void* Self, HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
    static LRESULT __stdcall TabProc(void* Self, HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
    LRESULT WindowMessage(UINT Message, WPARAM WParam, LPARAM LParam);
    LRESULT TabMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

    TIVEException& exception_;
    const TExceptionDialogDelegate& engine_;
    const int kind_;
    const bool firstRun_;
    const bool showReport_;
    HINSTANCE instance_ = nullptr;
    bool registered_ = false;
    HWND wnd_ = nullptr;
    void* wndThunk_ = nullptr;
    HWND message_ = nullptr;
    std::string messageText_;
    rtl::Font messageFont_, fixedFont_, smallFont_, headingFont_;
    rtl::ImageList bigImage_, cantContinueImage_;
    // The buttons are drawn on this bitmap first (the device context goes
    // first, after its first object is back).
    rtl::Bitmap memoryBitmap_;
    rtl::DeviceContext memoryDc_;
    HGDIOBJ memoryOld_ = nullptr;
    SIZE memorySize_{0, 0};
    TBoxButton buttons_[kButtonKinds];
    int focused_ = -1;
    HWND tab_ = nullptr;
    void* tabThunk_ = nullptr;
    WNDPROC tabOriginal_ = nullptr;
    std::vector<HWND> lists_;
    std::vector<std::string> tabNames_;
    int listsWidth_ = 0;  // what the widest list wants
    std::string shownReport_;
    int ticks_ = 0;
    bool acting_ = false;
    bool detailsRequested_ = false;
};

TExceptionBox::~TExceptionBox()
{
    if (wnd_ != nullptr && IsWindow(wnd_))
        DestroyWindow(wnd_);
    if (wndThunk_ != nullptr)
        VirtualFree(wndThunk_, 0, MEM_RELEASE);
    if (tabThunk_ != nullptr)
        VirtualFree(tabThunk_, 0, MEM_RELEASE);
    if (registered_)
        UnregisterClassA(kDialogWindowClass, instance_);
    if (memoryDc_ && memoryOld_ != nullptr)
        SelectObject(memoryDc_.get(), memoryOld_);
}

void TExceptionBox::MakeFonts()
{
    messageFont_ = MakeFont(-11, "Tahoma");
    if (messageFont_ && !FontHasFace(messageFont_.get(), "Tahoma"))
        messageFont_ = MakeFont(-12, "MS Sans Serif");
    headingFont_ = MakeFont(-11, "Tahoma", FW_BOLD);
    fixedFont_ = MakeFont(-11, "Courier New");
    smallFont_ = MakeFont(-8, "Small Fonts");
}

bool TExceptionBox::Create()
{
    instance_ = rtl::ModuleInstance();
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;  // each window gets its box's routine
    wc.hInstance = instance_;
    wc.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512) /* IDC_ARROW */);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kDialogWindowClass;
    registered_ = RegisterClassA(&wc) != 0;  // a box of another thread may hold it: fine

    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);

    const std::string title = ExceptionText(exception_, "TitleBar");
    wnd_ = CreateWindowExA(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, kDialogWindowClass, title.c_str(),
                           WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, 100, 100, 100, 100, nullptr, nullptr,
                           instance_, nullptr);
    if (wnd_ == nullptr)
        return false;
    wndThunk_ = MakeMethodThunk(this, reinterpret_cast<void*>(&TExceptionBox::BoxProc));
    if (wndThunk_ == nullptr)
        return false;
    SetWindowLongPtrA(wnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(wndThunk_));
    if (HMENU menu = GetSystemMenu(wnd_, FALSE)) {
        for (UINT command : {SC_SIZE, SC_MAXIMIZE, SC_RESTORE, SC_MINIMIZE})
            DeleteMenu(menu, command, MF_BYCOMMAND);
    }

    MakeFonts();
    messageText_ = MessageText(exception_);
    message_ = CreateWindowExA(0, "STATIC", messageText_.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0,
                               10, 10, wnd_, nullptr, instance_, nullptr);
    SendMessageA(message_, WM_SETFONT, reinterpret_cast<WPARAM>(messageFont_.get()), FALSE);
    bigImage_ = LoadImageResource(instance_, "VEIBIG");

    MakeButtons();
    if (showReport_)
        MakeTabs();
    FillTabs();
    Place();
    return true;
}

void TExceptionBox::MakeButtons()
{
    TIVEException& e = exception_;
    if (kind_ != kBoxFull) {
        buttons_[kOk].Visible = true;
        buttons_[kOk].Caption = e.ReadStr("OkBtnTxt");
        buttons_[kDetails].Visible = kind_ == kBoxOkDetails;
        buttons_[kDetails].Caption = e.ReadStr("DetailsBtnTxt");
        focused_ = kOk;
    } else {
        for (int b = kSend; b <= kClose; ++b) {
            buttons_[b].Visible = e.ReadBool(std::string(kButtonSettings[b]) + "BtnVis");
            buttons_[b].Caption = e.ReadStr(std::string(kButtonSettings[b]) + "BtnTxt");
            buttons_[b].Image = LoadImageResource(instance_, kButtonImages[b]);
        }
        // The report on show makes its button pointless.
        if (showReport_)
            buttons_[kShow].Visible = false;
        const bool canContinue = e.GetCanContinue();
        if (!canContinue && (buttons_[kRestart].Visible || buttons_[kClose].Visible)) {
            buttons_[kContinue].Enabled = false;
            cantContinueImage_ = LoadImageResource(instance_, "veicantContinue");
        }
        // The automatic action that is due gets the focus.
        focused_ = e.ReadOrdinal("FocusedBtn");
        if (engine_.IsAutoActionDue(e.ReadOrdinal("AutoClose")) && buttons_[kClose].Visible)
            focused_ = kClose;
        else if (engine_.IsAutoActionDue(e.ReadOrdinal("AutoRestart")) && buttons_[kRestart].Visible)
            focused_ = kRestart;
        else if (e.ReadBool("AutoContinue") && buttons_[kContinue].Visible && canContinue)
            focused_ = kContinue;
    }
    if (focused_ < 0 || focused_ >= kButtonKinds || !buttons_[focused_].Visible || !buttons_[focused_].Enabled) {
        focused_ = -1;
        for (int b = 0; b < kButtonKinds && focused_ < 0; ++b)
            if (buttons_[b].Visible && buttons_[b].Enabled)
                focused_ = b;
    }
    for (int b = 0; b < kButtonKinds; ++b) {
        TBoxButton& button = buttons_[b];
        if (!button.Visible)
            continue;
        button.Wnd = CreateWindowExA(
            0, "BUTTON", button.Caption.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 0, 0, 10, 10, wnd_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonIdBase + b)), instance_, nullptr);
        SendMessageA(button.Wnd, WM_SETFONT, reinterpret_cast<WPARAM>(messageFont_.get()), FALSE);
        EnableWindow(button.Wnd, button.Enabled);
    }
}

void TExceptionBox::MakeTabs()
{
    tab_ =
        CreateWindowExA(WS_EX_CONTROLPARENT, WC_TABCONTROLA, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_CLIPCHILDREN,
                        0, 0, 10, 10, wnd_, nullptr, instance_, nullptr);
    if (tab_ == nullptr)
        return;
    tabThunk_ = MakeMethodThunk(this, reinterpret_cast<void*>(&TExceptionBox::TabProc));
    if (tabThunk_ == nullptr) {
        DestroyWindow(tab_);
        tab_ = nullptr;
        return;
    }
    tabOriginal_ =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(tab_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(tabThunk_)));
    SendMessageA(tab_, WM_SETFONT, reinterpret_cast<WPARAM>(smallFont_.get() ? smallFont_.get() : messageFont_.get()),
                 FALSE);
}

void TExceptionBox::Place()
{
    HDC dc = GetDC(wnd_);
    HGDIOBJ oldFont = SelectObject(dc, messageFont_.get());
    const SIZE big = ImageSize(bigImage_.get());
    const int textX = kMargin + (big.cx > 0 ? big.cx + kMargin : 0);

    int imageWidth = 0, imageHeight = 0, captionWidth = 0, captionHeight = 0, count = 0;
    for (const TBoxButton& button : buttons_) {
        if (!button.Visible)
            continue;
        ++count;
        RECT r{0, 0, 0, 0};
        DrawTextA(dc, button.Caption.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE);
        captionWidth = std::max<int>(captionWidth, r.right);
        captionHeight = std::max<int>(captionHeight, r.bottom);
        const SIZE image = ImageSize(button.Image.get());
        imageWidth = std::max<int>(imageWidth, image.cx);
        imageHeight = std::max<int>(imageHeight, image.cy);
    }
    if (count > 0 && buttons_[kContinue].Visible)
        imageHeight = std::max<int>(imageHeight, ImageSize(cantContinueImage_.get()).cy);
    const int buttonWidth = captionWidth + (imageWidth > 0 ? imageWidth + 8 : 0) + 24;
    const int buttonHeight = std::max({23, imageHeight + 8, captionHeight + 8});
    const int columnHeight = count > 0 ? count * buttonHeight + (count - 1) * 4 : 0;

    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    int textWidth = kMessageWidth;
    int clientWidth = textX + textWidth + (count > 0 ? 2 * kMargin + buttonWidth : 0) + kMargin;
    if (tab_ != nullptr) {
        // As wide as the widest list wants, up to three quarters of the screen.
        const int tabWidth = std::max(kTabMinWidth, std::min<int>(listsWidth_, (area.right - area.left) * 3 / 4));
        if (clientWidth < tabWidth + 2 * kMargin) {
            textWidth += tabWidth + 2 * kMargin - clientWidth;
            clientWidth = tabWidth + 2 * kMargin;
        }
    }
    RECT text{0, 0, textWidth, 0};
    DrawTextA(dc, messageText_.c_str(), -1, &text, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, oldFont);
    ReleaseDC(wnd_, dc);

    const int topHeight = std::max({static_cast<int>(big.cy), static_cast<int>(text.bottom), columnHeight});
    MoveWindow(message_, textX, kMargin, textWidth, text.bottom, FALSE);
    int y = kMargin;
    for (TBoxButton& button : buttons_) {
        if (!button.Visible)
            continue;
        MoveWindow(button.Wnd, clientWidth - kMargin - buttonWidth, y, buttonWidth, buttonHeight, FALSE);
        y += buttonHeight + 4;
    }
    int clientHeight = kMargin + topHeight + kMargin;
    if (tab_ != nullptr) {
        MoveWindow(tab_, kMargin, clientHeight, clientWidth - 2 * kMargin, kTabHeight, FALSE);
        SizeLists();
        clientHeight += kTabHeight + kMargin;
    }

    RECT frame{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(wnd_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(wnd_, GWL_EXSTYLE)));
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    const int x = std::max<int>(area.left, area.left + (area.right - area.left - width) / 2);
    const int top = std::max<int>(area.top, area.top + (area.bottom - area.top - height) / 2);
    SetWindowPos(wnd_, nullptr, x, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TExceptionBox::FillTabs()
{
    if (tab_ == nullptr)
        return;
    const std::string selected = SelectedTabName();
    shownReport_ = exception_.GetBugReportEx(false);
    const std::vector<TReportTab> tabs =
        ReportTabs(FieldPairs(*exception_.GetHeaderFields()), FieldPairs(*exception_.GetSections()),
                   exception_.ReadBool("ShowRelAddrs"), exception_.ReadBool("ShowRelLines"));

    SendMessageA(tab_, WM_SETREDRAW, FALSE, 0);
    for (HWND list : lists_)
        DestroyWindow(list);
    lists_.clear();
    tabNames_.clear();
    SendMessageA(tab_, TCM_DELETEALLITEMS, 0, 0);

    HDC dc = GetDC(tab_);
    listsWidth_ = 0;
    int select = 0;
    for (const TReportTab& tab : tabs) {
        // The tab shown before stays selected.
        if (tab.Name == selected)
            select = static_cast<int>(tabNames_.size());
        AddTab(tab, dc);
    }
    ReleaseDC(tab_, dc);
    SizeLists();
    SendMessageA(tab_, TCM_SETCURSEL, select, 0);
    ShowTab(select);
    SendMessageA(tab_, WM_SETREDRAW, TRUE, 0);
    RedrawWindow(tab_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

std::string TExceptionBox::SelectedTabName() const
{
    const int index = static_cast<int>(SendMessageA(tab_, TCM_GETCURSEL, 0, 0));
    return index >= 0 && index < static_cast<int>(tabNames_.size()) ? tabNames_[index] : std::string();
}

// One tab with its list view: the columns sized to what they hold, then the
// rows.
void TExceptionBox::AddTab(const TReportTab& Tab, HDC DC)
{
    const int index = static_cast<int>(tabNames_.size());
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<char*>(Tab.Name.c_str());
    SendMessageA(tab_, TCM_INSERTITEMA, index, reinterpret_cast<LPARAM>(&item));
    tabNames_.push_back(Tab.Name);

    HWND list =
        CreateWindowExA(WS_EX_CLIENTEDGE, WC_LISTVIEWA, "",
                        WS_CHILD | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER, 0, 0,
                        10, 10, tab_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(index + 1)), instance_, nullptr);
    lists_.push_back(list);
    if (list == nullptr)
        return;
    SendMessageA(list, WM_SETFONT, reinterpret_cast<WPARAM>(fixedFont_.get()), FALSE);
    SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    const std::vector<int> widths = AddColumns(list, Tab, DC);
    int listWidth = GetSystemMetrics(SM_CXVSCROLL) + 8;
    for (int width : widths)
        listWidth += width + 14;
    listsWidth_ = std::max(listsWidth_, listWidth);
    AddRows(list, Tab);
}

// The columns of a tab's list, each as wide as its widest cell (and, unless
// flagged, its title); answers the widths.
std::vector<int> TExceptionBox::AddColumns(HWND List, const TReportTab& Tab, HDC DC)
{
    std::vector<int> widths(Tab.Columns.size(), 0);
    HGDIOBJ old = SelectObject(DC, fixedFont_.get());
    for (const TReportRow& row : Tab.Rows)
        if (row.Kind == TReportRowKind::Cells)
            for (size_t c = 0; c < row.Cells.size() && c < widths.size(); ++c) {
                SIZE size{0, 0};
                GetTextExtentPoint32A(DC, row.Cells[c].c_str(), static_cast<int>(row.Cells[c].size()), &size);
                widths[c] = std::max<int>(widths[c], size.cx);
            }
    SelectObject(DC, smallFont_.get() ? smallFont_.get() : messageFont_.get());
    for (size_t c = 0; c < Tab.Columns.size(); ++c) {
        const TReportColumn& column = Tab.Columns[c];
        if (!column.Flagged) {
            SIZE size{0, 0};
            GetTextExtentPoint32A(DC, column.Title.c_str(), static_cast<int>(column.Title.size()), &size);
            widths[c] = std::max<int>(widths[c], size.cx + 8);
        }
        LVCOLUMNA col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        col.fmt = column.RightAligned ? LVCFMT_RIGHT : LVCFMT_LEFT;
        col.cx = widths[c] + 14;
        col.pszText = const_cast<char*>(column.Title.c_str());
        SendMessageA(List, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&col));
    }
    SelectObject(DC, old);
    return widths;
}

// The rows of a tab's list; each row's kind goes with it, for drawing.
void TExceptionBox::AddRows(HWND List, const TReportTab& Tab)
{
    int rowIndex = 0;
    for (const TReportRow& row : Tab.Rows) {
        LVITEMA entry{};
        entry.mask = LVIF_TEXT | LVIF_PARAM;
        entry.iItem = rowIndex++;
        entry.lParam = static_cast<LPARAM>(row.Kind);
        entry.pszText = const_cast<char*>(row.Cells.empty() ? "" : row.Cells[0].c_str());
        const int at = static_cast<int>(SendMessageA(List, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&entry)));
        for (size_t c = 1; c < row.Cells.size() && c < Tab.Columns.size(); ++c) {
            LVITEMA cell{};
            cell.iSubItem = static_cast<int>(c);
            cell.pszText = const_cast<char*>(row.Cells[c].c_str());
            SendMessageA(List, LVM_SETITEMTEXTA, at, reinterpret_cast<LPARAM>(&cell));
        }
    }
}

// The lists fill the tab control's display area.
void TExceptionBox::SizeLists()
{
    RECT client;
    GetClientRect(tab_, &client);
    SendMessageA(tab_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&client));
    for (HWND list : lists_)
        if (list != nullptr)
            MoveWindow(list, client.left, client.top, client.right - client.left, client.bottom - client.top, FALSE);
}

void TExceptionBox::ShowTab(int Index)
{
    for (size_t n = 0; n < lists_.size(); ++n)
        if (lists_[n] != nullptr)
            ShowWindow(lists_[n], static_cast<int>(n) == Index ? SW_SHOW : SW_HIDE);
}

bool TExceptionBox::Run()
{
    if (!Create())
        return false;
    SetTimer(wnd_, kAnimationTimer, kAnimationMs, nullptr);
    if (firstRun_)
        MessageBeep(MB_ICONHAND);
    ShowWindow(wnd_, SW_SHOW);
    if (IsIconic(wnd_))
        ShowWindow(wnd_, SW_RESTORE);
    BringWindowToTop(wnd_);
    SetForegroundWindow(wnd_);
    if (focused_ >= 0)
        SetFocus(buttons_[focused_].Wnd);

    MSG msg;
    while (IsWindow(wnd_)) {
        BOOL got;
        {
            const TLongWait answer;  // what the user does next
            got = GetMessageA(&msg, nullptr, 0, 0);
        }
        if (got == 0 || got == -1) {
            if (got == 0)
                PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop outside
            break;
        }
        if (IsOwnWindow(msg.hwnd)) {
            if (msg.message == WM_KEYDOWN && HandleKey(msg))
                continue;
            if (IsDialogMessageA(wnd_, &msg))
                continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return detailsRequested_;
}

bool TExceptionBox::IsOwnWindow(HWND Window) const
{
    return Window != nullptr && (Window == wnd_ || IsChild(wnd_, Window));
}

bool TExceptionBox::HandleKey(const MSG& Msg)
{
    switch (Msg.wParam) {
    case VK_ESCAPE:
        PostMessageA(wnd_, WM_CLOSE, 0, 0);
        return true;
    case VK_F1: {
        bool handled = false;
        CallHandlers(wnd_, kStageAction, kActionHelp, handled, &exception_);
        return true;
    }
    case 'C':
        if (GetKeyState(VK_CONTROL) >= 0)
            return false;
        CopyTextToClipboard(tab_ != nullptr ? exception_.GetBugReportEx(false) : exception_.GetExceptMessage());
        return true;
    default:
        return false;
    }
}

int TExceptionBox::DefaultButton() const
{
    const HWND focus = GetFocus();
    for (int b = 0; b < kButtonKinds; ++b)
        if (buttons_[b].Wnd != nullptr && buttons_[b].Wnd == focus)
            return b;
    return focused_;
}

void TExceptionBox::Click(int Button)
{
    // An action that shows windows of its own (a send, an assistant) runs a
    // message loop; clicks meanwhile wait for it.
    if (acting_ || Button < 0 || Button >= kButtonKinds || !buttons_[Button].Visible || !buttons_[Button].Enabled)
        return;
    acting_ = true;
    switch (Button) {
    case kSend:
        exception_.Send(wnd_);
        break;
    case kSave:
        exception_.Save(wnd_);
        break;
    case kPrint:
        exception_.Print(wnd_);
        break;
    case kShow:
    case kDetails:
        exception_.ShowFullReport(wnd_);
        break;
    case kContinue:
        exception_.Continue(wnd_);
        break;
    case kRestart:
        exception_.Restart(wnd_);
        break;
    case kClose:
        exception_.Close(wnd_);
        break;
    case kOk:
        PostMessageA(wnd_, WM_CLOSE, 0, 0);
        break;
    }
    acting_ = false;
}

void TExceptionBox::RequestFullReport()
{
    // The full report shows already, or this kind of box has no details.
    if (tab_ != nullptr || !(kind_ == kBoxFull || kind_ == kBoxOkDetails))
        return;
    bool handled = false;
    CallHandlers(wnd_, kStageAction, kActionShowBugReport, handled, &exception_);
    if (handled)
        return;
    detailsRequested_ = true;
    DestroyWindow(wnd_);
}

void TExceptionBox::Animate()
{
    POINT cursor;
    HWND under = GetCursorPos(&cursor) ? WindowFromPoint(cursor) : nullptr;
    for (TBoxButton& button : buttons_) {
        if (button.Wnd == nullptr)
            continue;
        const int target = button.Wnd == under && button.Enabled ? kHotSteps : 0;
        if (button.Hot != target) {
            button.Hot += button.Hot < target ? 1 : -1;
            InvalidateRect(button.Wnd, nullptr, FALSE);
        }
    }
    if (tab_ != nullptr && ++ticks_ >= kRefreshTicks) {
        ticks_ = 0;
        if (exception_.GetBugReportEx(false) != shownReport_)
            PostMessageA(wnd_, kDialogRebuild, 0, 0);
    }
}

void TExceptionBox::DrawButton(const DRAWITEMSTRUCT& Item)
{
    const int index = static_cast<int>(Item.CtlID) - kButtonIdBase;
    if (index < 0 || index >= kButtonKinds)
        return;
    const TBoxButton& button = buttons_[index];
    const int width = Item.rcItem.right - Item.rcItem.left, height = Item.rcItem.bottom - Item.rcItem.top;
    if (!memoryDc_) {
        memoryDc_.reset(CreateCompatibleDC(Item.hDC));
        if (!memoryDc_)
            return;
    }
    if (memorySize_.cx < width || memorySize_.cy < height) {
        rtl::Bitmap bitmap(CreateCompatibleBitmap(Item.hDC, std::max<int>(width, memorySize_.cx),
                                                  std::max<int>(height, memorySize_.cy)));
        if (!bitmap)
            return;
        HGDIOBJ previous = SelectObject(memoryDc_.get(), bitmap.get());
        if (memoryOld_ == nullptr)
            memoryOld_ = previous;
        memoryBitmap_ = std::move(bitmap);  // the one it replaces is no longer selected
        memorySize_ = {std::max<LONG>(width, memorySize_.cx), std::max<LONG>(height, memorySize_.cy)};
    }
    HDC dc = memoryDc_.get();
    const bool pressed = (Item.itemState & ODS_SELECTED) != 0;
    const bool disabled = (Item.itemState & ODS_DISABLED) != 0;
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    COLORREF fill = Blend(face, RGB(255, 255, 255), button.Hot, kHotSteps * 2);
    if (pressed)
        fill = Blend(face, GetSysColor(COLOR_BTNSHADOW), 1, 2);
    RECT r{0, 0, width, height};
    {
        const rtl::GdiObject background(CreateSolidBrush(face));
        FillRect(dc, &r, static_cast<HBRUSH>(background.get()));
    }
    const rtl::GdiObject brush(CreateSolidBrush(fill));
    const rtl::GdiObject pen(CreatePen(
        PS_SOLID, 1,
        button.Hot > 0 ? Blend(GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_HIGHLIGHT), button.Hot, kHotSteps)
                       : GetSysColor(COLOR_BTNSHADOW)));
    HGDIOBJ oldBrush = SelectObject(dc, brush.get()), oldPen = SelectObject(dc, pen.get());
    RoundRect(dc, 0, 0, width, height, 5, 5);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);

    const int shift = pressed ? 1 : 0;
    int x = 8 + shift;
    HIMAGELIST image = index == kContinue && cantContinueImage_.get() ? cantContinueImage_.get() : button.Image.get();
    if (image != nullptr) {
        const SIZE size = ImageSize(image);
        ImageList_Draw(image, 0, dc, x, (height - size.cy) / 2 + shift, ILD_TRANSPARENT);
        x += size.cx + 8;
    }
    RECT text{x, shift, width - 4 + shift, height + shift};
    HGDIOBJ oldFont = SelectObject(dc, messageFont_.get());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    UINT format = DT_SINGLELINE | DT_VCENTER | DT_LEFT;
    if (Item.itemState & ODS_NOACCEL)
        format |= DT_HIDEPREFIX;
    DrawTextA(dc, button.Caption.c_str(), -1, &text, format);
    SelectObject(dc, oldFont);
    if ((Item.itemState & ODS_FOCUS) && !(Item.itemState & ODS_NOFOCUSRECT)) {
        RECT focus{3, 3, width - 3, height - 3};
        DrawFocusRect(dc, &focus);
    }
    BitBlt(Item.hDC, Item.rcItem.left, Item.rcItem.top, width, height, dc, 0, 0, SRCCOPY);
}

// Thread names and notes span their row.
LRESULT TExceptionBox::DrawListRow(NMLVCUSTOMDRAW& Draw)
{
    if (Draw.nmcd.dwDrawStage == CDDS_PREPAINT)
        return CDRF_NOTIFYITEMDRAW;
    if (Draw.nmcd.dwDrawStage != CDDS_ITEMPREPAINT)
        return CDRF_DODEFAULT;
    const auto kind = static_cast<TReportRowKind>(Draw.nmcd.lItemlParam);
    if (kind == TReportRowKind::Cells)
        return CDRF_DODEFAULT;
    HWND list = Draw.nmcd.hdr.hwndFrom;
    const int item = static_cast<int>(Draw.nmcd.dwItemSpec);
    RECT r{LVIR_BOUNDS, 0, 0, 0};
    SendMessageA(list, LVM_GETITEMRECT, item, reinterpret_cast<LPARAM>(&r));
    char text[1024] = {};
    LVITEMA entry{};
    entry.pszText = text;
    entry.cchTextMax = sizeof text;
    SendMessageA(list, LVM_GETITEMTEXTA, item, reinterpret_cast<LPARAM>(&entry));
    const bool heading = kind == TReportRowKind::Heading;
    HBRUSH brush = GetSysColorBrush(heading ? COLOR_BTNFACE : COLOR_WINDOW);
    FillRect(Draw.nmcd.hdc, &r, brush);
    HGDIOBJ oldFont = SelectObject(Draw.nmcd.hdc, heading ? headingFont_.get() : fixedFont_.get());
    SetBkMode(Draw.nmcd.hdc, TRANSPARENT);
    SetTextColor(Draw.nmcd.hdc, GetSysColor(heading ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    r.left += 4;
    DrawTextA(Draw.nmcd.hdc, text, -1, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(Draw.nmcd.hdc, oldFont);
    return CDRF_SKIPDEFAULT;
}

LRESULT __stdcall TExceptionBox::BoxProc(void* Self, HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    try {
        return static_cast<TExceptionBox*>(Self)->WindowMessage(Message, WParam, LParam);
    } catch (...) {
        return DefWindowProcA(Window, Message, WParam, LParam);
    }
}

LRESULT __stdcall TExceptionBox::TabProc(void* Self, HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    try {
        return static_cast<TExceptionBox*>(Self)->TabMessage(Window, Message, WParam, LParam);
    } catch (...) {
        return 0;
    }
}

LRESULT TExceptionBox::WindowMessage(UINT Message, WPARAM WParam, LPARAM LParam)
{
    switch (Message) {
    case kDialogRebuild:
        FillTabs();
        return 0;
    case kDialogShowFullReport:
        RequestFullReport();
        return 0;
    case kDialogClose:
        DestroyWindow(wnd_);
        return 0;
    case WM_COMMAND: {
        const int id = LOWORD(WParam);
        if (id == IDCANCEL) {
            PostMessageA(wnd_, WM_CLOSE, 0, 0);
        } else if (id == IDOK) {
            Click(DefaultButton());
        } else if (HIWORD(WParam) == BN_CLICKED) {
            Click(id - kButtonIdBase);
        }
        return 0;
    }
    case DM_GETDEFID: {
        // What Enter clicks.
        const int button = DefaultButton();
        return button >= 0 ? MAKELRESULT(kButtonIdBase + button, DC_HASDEFID) : 0;
    }
    case WM_DRAWITEM:
        DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(LParam));
        return TRUE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(LParam);
        if (header->hwndFrom == tab_ && header->code == static_cast<UINT>(TCN_SELCHANGE))
            ShowTab(static_cast<int>(SendMessageA(tab_, TCM_GETCURSEL, 0, 0)));
        return 0;
    }
    case WM_TIMER:
        if (WParam == kAnimationTimer)
            Animate();
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(wnd_, &paint);
        if (bigImage_.get())
            ImageList_Draw(bigImage_.get(), 0, dc, kMargin, kMargin, ILD_TRANSPARENT);
        EndPaint(wnd_, &paint);
        return 0;
    }
    case WM_DESTROY:
        KillTimer(wnd_, kAnimationTimer);
        if (tab_ != nullptr && tabOriginal_ != nullptr)
            SetWindowLongPtrA(tab_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(tabOriginal_));
        break;
    default:
        break;
    }
    return DefWindowProcA(wnd_, Message, WParam, LParam);
}

LRESULT TExceptionBox::TabMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    if (Message == WM_NOTIFY) {
        auto* header = reinterpret_cast<NMHDR*>(LParam);
        if (header->code == static_cast<UINT>(NM_CUSTOMDRAW) &&
            std::find(lists_.begin(), lists_.end(), header->hwndFrom) != lists_.end())
            return DrawListRow(*reinterpret_cast<NMLVCUSTOMDRAW*>(LParam));
    }
    return CallWindowProcA(tabOriginal_, Window, Message, WParam, LParam);
}

// The report assistant of the class group ("Assis"); false when there is none.
bool RunReportAssistant(TIVEException& Exception)
{
    const std::string name = Exception.GetAssistantName();
    INVAssistant* loaded = nullptr;
    if (name.empty() || !Exception.GetAssistant(name, &loaded) || loaded == nullptr)
        return false;
    auto assistant = rtl::TIntfRef<INVAssistant>::Attach(loaded);
    uint8_t result;
    {
        const TLongWait pages;  // the user goes through them
        result = assistant->ShowModal(nullptr);
    }
    if (result == kNVResultContinue)
        WriteAssistantOutput(assistant.get(), &Exception);
    Exception.StoreAssistantValues(assistant.get());
    return true;
}

}  // namespace

void ShowExceptionBox(TIVEException& Exception, const TExceptionDialogDelegate& Engine, int BoxKind, bool FirstRun)
{
    try {
        // No window from inside a loader call (a module's entry point).
        if (LoaderLockOwnedByThisThread()) {
            MessageBeep(MB_ICONHAND);
            return;
        }
        bool details;
        {
            TExceptionBox box(Exception, Engine, BoxKind, FirstRun, Exception.ReadBool("AutoShowBugRep"));
            details = box.Run();
        }
        if (details && (BoxKind == kBoxFull || BoxKind == kBoxOkDetails)) {
            Exception.WriteBool("AutoShowBugRep", true);
            Exception.WriteBool("AutoContinue", false);
            Exception.WriteOrdinal("AutoRestart", 0);
            Exception.WriteOrdinal("AutoClose", 0);
            TExceptionBox box(Exception, Engine, kBoxFull, false, true);
            box.Run();
        }
    } catch (...) {
    }
}

void ShowExceptionDialog(TIVEException& Exception, const TExceptionDialogDelegate& Engine)
{
    try {
        if (Engine.IsConsole()) {
            if (Engine.ServesWebExtension())
                WriteStandardOutput("Content-Type: text/html\r\n\r\n" + ExceptionWebPage(Exception));
            else
                WriteStandardOutput(MessageText(Exception) + "\r\n");
            return;
        }
        const int kind = Exception.GetDialogKind();
        if (kind == kDialogAssistant && RunReportAssistant(Exception))
            return;
        if (kind <= kDialogAssistant)
            ShowExceptionBox(Exception, Engine, kBoxFull);
        else if (kind == kDialogOkDetails)
            ShowExceptionBox(Exception, Engine, kBoxOkDetails);
        else if (kind == kDialogOk)
            ShowExceptionBox(Exception, Engine, kBoxOk);
    } catch (...) {
    }
}

}  // namespace crashreport
