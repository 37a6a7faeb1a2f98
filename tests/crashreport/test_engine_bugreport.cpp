// The bug report text: its pieces (duration texts, processor count, stack
// dump rows, the header's padding and the sections' lines), and whole
// reports of real faults made by crreport_host.exe (a program built with our
// debug information), checked against the program's own record of the fault
// and against addr2line and objdump on the program's file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/ToolListings.h"
#include "crashreport/engine/voskExceptBugReport.h"

using namespace crashreport;

namespace {

// --- pieces of the text --------------------------------------------------------

TEST(BugReportText, DurationTexts)
{
    // Each case pairs a count of seconds with the exact text expected. Zero and negative counts
    // both give an empty text. Every unit's word is singular for one and plural otherwise, and is
    // followed by a blank, so even a one-unit text ends in a blank.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, ""},
        {-5, ""},
        {1, "1 second "},
        {59, "59 seconds "},
        {60, "1 minute "},
        {61, "1 minute 1 second "},
        {3599, "59 minutes 59 seconds "},
        {3600, "1 hour "},
        {3600 + 120 + 5, "1 hour 2 minutes "},  // seconds go once hours count
        {86400, "1 day "},
        {2 * 86400 + 3 * 3600 + 59, "2 days 3 hours "},
    };
    // Streaming the seconds into the failure message shows which case failed, since all cases
    // share one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

// Builds a report from header fields and sections, then compares it with the whole expected text
// at once. This pins down the padding, the blank line between parts, and the absence of a final
// CRLF.
TEST(BugReportText, RenderingPadsLabelsAndKeepsSectionLines)
{
    // The message mixes CRLF, lone CR, lone LF and runs of blanks. The expected value shows each
    // of these becoming a single blank, so a header value always stays on one line.
    const TFieldPairs fields{
        {"date/time", "2024-01-02, 03:04:05, 6ms"},
        {"exception message", "two\r\nlines  and\rmore\nblanks"},
        {"x", "1"},
    };
    // The empty middle line of the first section must come out as "." because an empty line
    // separates sections, and RunHost below relies on that. The trailing blanks and tab of "third"
    // are dropped. "cpu registers" gains a colon in the output, while the thread name, which
    // already contains one, is kept as given.
    const TFieldPairs sections{
        {"main thread ($1a2c): <suspended>", "first\r\n\r\nthird   \t"},
        {"cpu registers", "eax = 00000001"},
    };
    // The longest label ("exception message", 17) and one blank: 18.
    EXPECT_EQ(RenderBugReport(fields, sections),
              "date/time         : 2024-01-02, 03:04:05, 6ms\r\n"
              "exception message : two lines and more blanks\r\n"
              "x                 : 1\r\n"
              "\r\n"
              "main thread ($1a2c): <suspended>\r\n"
              "first\r\n"
              ".\r\n"
              "third\r\n"
              "\r\n"
              "cpu registers:\r\n"
              "eax = 00000001");
}

// A row holds 16 bytes: an 8-digit address, two blanks, eight "xx " groups, "- ", eight more
// groups, one blank, then the characters. That puts the characters at column 61.
TEST(BugReportText, StackDumpRows)
{
    // Bytes 0x3e to 0x51 are all printable, so only the blank planted below shows as a dot.
    uint8_t bytes[20];
    for (int n = 0; n < 20; ++n)
        bytes[n] = static_cast<uint8_t>(0x3e + n);
    bytes[3] = 0x20;  // a blank shows as "."
    // The second row has 4 bytes, ending at column 21 ("0012ff10  4e 4f 50 51"). The 40 blanks
    // fill the 12 missing groups, the dropped "- " and the separator, reaching column 61. The last
    // row carries no CRLF.
    EXPECT_EQ(StackDumpText(0x12ff00, bytes, 20),
              "0012ff00  3e 3f 40 20 42 43 44 45 - 46 47 48 49 4a 4b 4c 4d  >?@.BCDEFGHIJKLM\r\n"
              "0012ff10  4e 4f 50 51" +
                  std::string(40, ' ') + "NOPQ");
    // A region that ends inside a row ends the dump with that row; the
    // missing bytes keep their columns.
    EXPECT_EQ(StackDumpText(0x12ff00, bytes, 9),
              "0012ff00  3e 3f 40 20 42 43 44 45 - 46" + std::string(23, ' ') + ">?@.BCDEF");
    // At most 20 rows.
    std::vector<uint8_t> many(1000, 0x41);
    // 1000 bytes would need 63 rows at 16 bytes a row; the text is capped at 20.
    EXPECT_EQ(testsupport::SplitLines(StackDumpText(0x1000, many.data(), 1000)).size(), 20u);
}

// Processor keys of a test key of the current user.
class ProcessorKeys : public ::testing::Test {
protected:
    // The process id in the key name keeps test processes that run at the same time from sharing
    // one key.
    const std::string key_ = "Software\\LauncherTests\\Processors" + std::to_string(GetCurrentProcessId());
    // Deleting the whole tree after each test means every test starts with no processor keys at
    // all.
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str()); }
    // Creates the numbered subkey and stores a REG_SZ name. The size counts the terminating NUL,
    // as REG_SZ data includes it.
    void Name(int Index, const std::string& Name)
    {
        HKEY k = nullptr;
        // An ASSERT inside this void helper returns only from the helper; the calling test
        // continues.
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, (key_ + "\\" + std::to_string(Index)).c_str(), &k), ERROR_SUCCESS);
        RegSetValueExA(k, "ProcessorNameString", 0, REG_SZ, reinterpret_cast<const BYTE*>(Name.c_str()),
                       static_cast<DWORD>(Name.size() + 1));
        RegCloseKey(k);
    }
};

TEST_F(ProcessorKeys, CountsNamedKeysUpToSixteen)
{
    std::string label, value;
    // With no processor keys at all, ProcessorField reports nothing and returns false.
    EXPECT_FALSE(ProcessorField(HKEY_CURRENT_USER, key_, label, value));
    // Leading, trailing and repeated blanks in the name are collapsed in the value.
    Name(0, "  Some   CPU  @ 2GHz ");
    ASSERT_TRUE(ProcessorField(HKEY_CURRENT_USER, key_, label, value));
    EXPECT_EQ(label, "processor");
    EXPECT_EQ(value, "Some CPU @ 2GHz");
    // Keys 0 and 1 are named, key 2 is empty, so key 3 is not counted. The result is "2x" with the
    // plural label, and the name comes from key 0.
    Name(1, "Some CPU");
    Name(2, "");  // an empty name ends the count
    Name(3, "Some CPU");
    ASSERT_TRUE(ProcessorField(HKEY_CURRENT_USER, key_, label, value));
    EXPECT_EQ(label, "processors");
    EXPECT_EQ(value, "2x Some CPU @ 2GHz");
    // Naming key 2 joins keys 0 through 19 into one unbroken run of 20, but the count stops at 16.
    for (int n = 2; n < 20; ++n)
        Name(n, "Some CPU");
    ASSERT_TRUE(ProcessorField(HKEY_CURRENT_USER, key_, label, value));
    EXPECT_EQ(value, "16x Some CPU @ 2GHz");
}

// --- reports of real faults ----------------------------------------------------

std::string HostPath() { return testsupport::BinaryDir() + "\\tests\\crreport_host.exe"; }

// A section is named by the line after an empty line and holds every line up to the next empty
// one.
struct Section {
    std::string name;
    std::vector<std::string> lines;
};

// A report and the host's record of the fault, taken apart.
struct Report {
    // The raw report text as read from the file; empty when the host wrote no report.
    std::string text;
    // Labels have their padding blanks stripped; values are everything after the first ": ".
    std::vector<std::pair<std::string, std::string>> header;  // label, value
    // The header lines are kept unparsed so the padding of each label can be checked.
    std::vector<std::string> headerLines;
    std::vector<Section> sections;
    // Fact values are keyed by the text before "="; a line without "=" is keyed whole with an
    // empty value. A repeated key keeps its last value.
    std::map<std::string, std::string> facts;
    // Every fact line in file order, needed for facts that are not key=value pairs or whose order
    // matters.
    std::vector<std::string> factLines;
    // Stays -1 only if RunHost never sets it.
    int exitCode = -1;

    // Returns a placeholder instead of throwing, so a missing field fails a comparison with a
    // readable value. One test expects that placeholder for an absent exception class.
    std::string Field(const std::string& Label) const
    {
        for (const auto& [label, value] : header)
            if (label == Label)
                return value;
        return "<missing " + Label + ">";
    }
    // Matches by prefix (rfind at position 0) and returns the first matching section, or null.
    const Section* Find(const std::string& Prefix) const
    {
        for (const Section& s : sections)
            if (s.name.rfind(Prefix, 0) == 0)
                return &s;
        return nullptr;
    }
    // Fact values are read as hex. A missing name makes at() throw std::out_of_range, and a
    // non-numeric value makes stoul throw.
    uint32_t Fact(const std::string& Name) const { return std::stoul(facts.at(Name), nullptr, 16); }
};

// The first word of Arguments is the mode, and the quoted output path goes right after it. For
// example, "av --param \"two words\"" runs "\"<host>\" av \"<dir>\\report.txt\" --param \"two
// words\"".
Report RunHost(const std::string& Arguments)
{
    testsupport::TempDir dir;
    const std::string out = dir / "report.txt";
    Report r;
    const std::string mode = Arguments.substr(0, Arguments.find(' '));
    r.exitCode =
        testsupport::RunWindows("\"" + HostPath() + "\" " + mode + " \"" + out + "\"" + Arguments.substr(mode.size()));
    // Without a report file, only exitCode is filled in, and Field then answers "<missing ...>"
    // for every label.
    if (!testsupport::FileExists(out))
        return r;
    r.text = testsupport::ReadAll(out);
    // The facts file is optional; if it is missing, facts and factLines stay empty.
    if (testsupport::FileExists(out + ".facts"))
        for (const std::string& line : testsupport::SplitLines(testsupport::ReadAll(out + ".facts"))) {
            r.factLines.push_back(line);
            const size_t eq = line.find('=');
            r.facts[eq == std::string::npos ? line : line.substr(0, eq)] =
                eq == std::string::npos ? "" : line.substr(eq + 1);
        }
    // The header runs to the first empty line, each section to the next one.
    std::vector<std::string> lines;
    // Splits on CRLF. A text without a final CRLF ends with its last line, while an empty text
    // gives a single empty line.
    for (size_t at = 0;;) {
        const size_t end = r.text.find("\r\n", at);
        lines.push_back(r.text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    size_t n = 0;
    // Header lines run until the first empty line. The label is the text before ": " with trailing
    // blanks removed, and a line without ": " becomes a label with an empty value.
    for (; n < lines.size() && !lines[n].empty(); ++n) {
        r.headerLines.push_back(lines[n]);
        const size_t colon = lines[n].find(": ");
        std::string label = lines[n].substr(0, colon);
        while (!label.empty() && label.back() == ' ')
            label.pop_back();
        r.header.emplace_back(label, colon == std::string::npos ? "" : lines[n].substr(colon + 2));
    }
    // The header loop stopped on an empty line, so the first line seen here is empty and a section
    // exists before any line is appended to back().
    for (; n < lines.size(); ++n) {
        if (lines[n].empty()) {
            // An empty line at the very end opens no section.
            if (n + 1 < lines.size())
                r.sections.push_back({lines[++n], {}});
            continue;
        }
        r.sections.back().lines.push_back(lines[n]);
    }
    return r;
}

// Lowercase hex without padding behind a "$", e.g. 0x1a2c gives "$1a2c", matching the report's
// thread names and process id.
std::string HexId(uint32_t Id)
{
    std::ostringstream s;
    s << std::hex << Id;
    return "$" + s.str();
}

// Eight zero-padded lowercase hex digits, e.g. 0x12ff00 gives "0012ff00". Twelve chars hold the 8
// digits and the NUL.
std::string Hex8(uint32_t Value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08x", Value);
    return text;
}

// One line of a trace: address, +rel, module, unit, line, +relline, routine.
struct TraceLine {
    uint32_t address = 0;
    std::string module, unit, routine;
    int line = 0;
};

// Reads each line as whitespace-separated fields and keeps only frames whose module is the host
// program. The relative offsets are read and dropped, and only the first token after them is taken
// as the routine.
std::vector<TraceLine> HostItems(const Section& S)
{
    std::vector<TraceLine> items;
    for (const std::string& text : S.lines) {
        std::istringstream in(text);
        TraceLine t;
        std::string address, rel, relLine;
        in >> address >> rel >> t.module;
        if (t.module != "crreport_host.exe")
            continue;
        in >> t.unit >> t.line >> relLine >> t.routine;
        // The address is parsed as hex only after the module matched, so lines from other modules
        // are never parsed.
        t.address = std::stoul(address, nullptr, 16);
        items.push_back(t);
    }
    return items;
}

// A single av run is made once for the whole suite and shared by its tests through av_, so all of
// them read the same report.
class FaultReports : public ::testing::Test {
protected:
    // The quoted two-word parameter checks that the command line field keeps the quoting intact.
    static void SetUpTestSuite() { av_ = new Report(RunHost("av --param \"two words\"")); }
    static void TearDownTestSuite()
    {
        delete av_;
        av_ = nullptr;
    }
    static Report* av_;
};
Report* FaultReports::av_ = nullptr;

TEST_F(FaultReports, HeaderFieldsInOrderWithTheirPadding)
{
    const Report& r = *av_;
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.header.empty()) << r.text;
    // Every label padded to the longest one and a blank.
    size_t width = 0;
    // The width is that of the longest label; each line's ": " must then sit at width + 1, e.g. 18
    // for "exception message".
    for (const auto& field : r.header)
        width = std::max(width, field.first.size());
    for (const std::string& line : r.headerLines)
        EXPECT_EQ(line.find(": "), width + 1) << line;

    // The labels, in the fixed order; those marked optional depend on the machine.
    const std::vector<std::pair<std::string, bool>> order{{"date/time", true},
                                                          {"computer name", true},
                                                          {"wts client name", false},
                                                          {"user name", true},
                                                          {"registered owner", false},
                                                          {"operating system", true},
                                                          {"system language", true},
                                                          {"system up time", true},
                                                          {"program up time", true},
                                                          {"processor", false},
                                                          {"processors", false},
                                                          {"physical memory", true},
                                                          {"system resources", false},
                                                          {"free disk space", true},
                                                          {"display mode", true},
                                                          {"process id", true},
                                                          {"allocated memory", true},
                                                          {"command line", true},
                                                          {"executable", true},
                                                          {"exec. date/time", true},
                                                          {"version", false},
                                                          {"compiled with", true},
                                                          {"voskExcept version", true},
                                                          {"hostinfo", true},
                                                          {"ticket", true},
                                                          {"build flavour", true},
                                                          {"crreport_host.exe.vosk", true},
                                                          {"callstack crc", true},
                                                          {"exception number", true},
                                                          {"exception class", true},
                                                          {"exception message", true}};
    // Walks the fixed order alongside the header. Skipping a required label fails, and a label
    // found nowhere at or after the current position, whether unknown, out of order or repeated,
    // stops the test.
    size_t at = 0;
    for (const auto& [label, value] : r.header) {
        while (at < order.size() && order[at].first != label) {
            EXPECT_FALSE(order[at].second) << "missing " << order[at].first;
            ++at;
        }
        ASSERT_LT(at, order.size()) << "unexpected or out of order: " << label;
        ++at;
    }

    EXPECT_TRUE(std::regex_match(r.Field("date/time"), std::regex(R"(\d{4}-\d\d-\d\d, \d\d:\d\d:\d\d, \d{1,3}ms)")))
        << r.Field("date/time");
    // The pid fact is decimal, while the report shows it as "$" and lowercase hex.
    EXPECT_EQ(r.Field("process id"), HexId(std::stoul(r.facts.at("pid"))));
    EXPECT_EQ(r.Field("executable"), HostPath());
    EXPECT_EQ(r.Field("command line"), r.facts.at("commandline"));
    EXPECT_NE(r.Field("command line").find("--param \"two words\""), std::string::npos);
    // The host's start lies a day and half an hour back (in milliseconds of
    // the counter).
    EXPECT_EQ(r.Field("program up time"), "1 day");
    EXPECT_EQ(r.Field("voskExcept version"), "3.0l");
    EXPECT_EQ(r.Field("hostinfo"), "report host");
    EXPECT_EQ(r.Field("ticket"), "T-42");
    EXPECT_EQ(r.Field("exception class"), "EAccessViolation");
    // The message names the faulting address and the write to address 0.
    EXPECT_EQ(r.Field("exception message"),
              "Access violation at address " + Hex8(r.Fact("eip")) + ". Write of address 00000000");
    // Three "$" values of 8 digits joined by ", " make 3*9 + 2*2 = 31 characters, the length
    // checked by later tests.
    EXPECT_TRUE(
        std::regex_match(r.Field("callstack crc"), std::regex(R"(\$[0-9a-f]{8}, \$[0-9a-f]{8}, \$[0-9a-f]{8})")))
        << r.Field("callstack crc");
    EXPECT_NE(r.Field("crreport_host.exe.vosk").find("ReportHost.cpp"), std::string::npos);
}

TEST_F(FaultReports, ThreadSectionsFaultingThreadFirst)
{
    const Report& r = *av_;
    ASSERT_GE(r.sections.size(), 3u) << r.text;
    // The faulting worker comes first and the main thread second; the idle helper only has to
    // appear somewhere.
    EXPECT_EQ(r.sections[0].name, "crash worker (" + HexId(r.Fact("worker")) + "):");
    EXPECT_EQ(r.sections[1].name, "main thread (" + HexId(r.Fact("main")) + "):");
    EXPECT_NE(r.Find("idle helper (" + HexId(r.Fact("idle")) + "):"), nullptr);
    // The report thread is hidden.
    for (const Section& s : r.sections)
        EXPECT_EQ(s.name.find(HexId(r.Fact("reporter")) + ")"), std::string::npos) << s.name;

    // The faulting thread's trace: the program's routines, innermost first,
    // at addr2line's lines (the fault's own address, then the calls).
    const std::vector<TraceLine> items = HostItems(r.sections[0]);
    ASSERT_GE(items.size(), 3u) << r.text;
    const char* const routines[] = {"FaultAccess", "CrashWorkerBody", "CrashWorker@4"};
    std::vector<uint32_t> sites;
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(items[n].routine, std::string("{anonymous}::") + routines[n]);
        EXPECT_EQ(items[n].unit, "ReportHost.cpp");
        // For calling frames the recorded address follows the call. Subtracting 1 points inside
        // the call instruction, so addr2line gives the calling line; the innermost frame is the
        // fault address itself.
        sites.push_back(n == 0 ? items[n].address : items[n].address - 1);
    }
    EXPECT_EQ(items[0].address, r.Fact("eip"));
    // The first trace line starts with the fault address in 8 hex digits.
    EXPECT_EQ(r.sections[0].lines[0].substr(0, 8), Hex8(r.Fact("eip")));
    // The expected source lines come from addr2line on the host file, one per site, in the same
    // order.
    const auto expected = tooltest::Addr2Line(tooltest::LinkedBase(HostPath()), HostPath(), sites);
    ASSERT_EQ(expected.size(), 3u);
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(expected[n].File, "ReportHost.cpp");
        EXPECT_EQ(items[n].line, expected[n].Line) << routines[n];
    }
}

TEST_F(FaultReports, RegistersStackAndDisassemblyOfTheFault)
{
    const Report& r = *av_;
    const Section* registers = r.Find("cpu registers:");
    ASSERT_NE(registers, nullptr) << r.text;
    // The register section is expected to have exactly 9 lines; four of them are checked against
    // the host's facts.
    ASSERT_EQ(registers->lines.size(), 9u);
    for (const char* name : {"eip", "esp", "ebp", "eax"}) {
        bool found = false;
        for (const std::string& line : registers->lines)
            found = found || line == std::string(name) + " = " + Hex8(r.Fact(name));
        EXPECT_TRUE(found) << name;
    }

    // The first rows read back the words at the stack pointer.
    const Section* dump = r.Find("stack dump:");
    ASSERT_NE(dump, nullptr);
    ASSERT_GE(dump->lines.size(), 2u);
    // The stack fact holds the bytes as "xx " groups, 48 characters per 16 bytes. Row r compares
    // columns 10–33 and 36–59 of its line, which skips the "- " separator, with characters 48*r to
    // 48*r+47.
    const std::string& bytes = r.facts.at("stack");
    for (int row = 0; row < 2; ++row) {
        const std::string& line = dump->lines[row];
        // Each row's address is the stack pointer plus 16 per row.
        EXPECT_EQ(line.substr(0, 10), Hex8(r.Fact("esp") + 16 * row) + "  ");
        EXPECT_EQ(line.substr(10, 24) + line.substr(36, 24), bytes.substr(48 * row, 48)) << line;
        EXPECT_EQ(line.substr(34, 2), "- ");
    }

    // The faulting instruction as objdump lists it.
    const Section* disasm = r.Find("disassembling:");
    ASSERT_NE(disasm, nullptr);
    std::string marked;
    for (const std::string& line : disasm->lines)
        if (line.find("<-- exception") != std::string::npos)
            marked = line;
    ASSERT_EQ(marked.substr(0, 8), Hex8(r.Fact("eip"))) << marked;
    // The instruction text runs from column 10 up to the first ';'.
    const std::string ours = marked.substr(10, marked.find(';') - 10);
    const std::string at = "--start-address=0x" + Hex8(r.Fact("eip"));
    // A range of eip to eip+16 makes objdump list the faulting instruction first.
    const std::string to = "--stop-address=0x" + Hex8(r.Fact("eip") + 16);
    const auto listing = tooltest::Objdump({at, to, testsupport::UnixPathOf(HostPath())});
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing[0].Address, r.Fact("eip"));
    // Both texts go through the same normalisation before they are compared, so only the
    // instruction itself has to match.
    EXPECT_EQ(tooltest::NormalInstruction(ours), tooltest::NormalInstruction(listing[0].Text));
}

TEST_F(FaultReports, CallstackCrcIdentifiesTheFault)
{
    // A second av run must give the same crc, while a divide fault must give a different one.
    const Report again = RunHost("av");
    const Report other = RunHost("div");
    ASSERT_EQ(again.exitCode, 0);
    ASSERT_EQ(other.exitCode, 0);
    EXPECT_EQ(again.Field("callstack crc").size(), 31u);
    EXPECT_EQ(again.Field("callstack crc"), av_->Field("callstack crc"));
    EXPECT_EQ(other.Field("exception class"), "EDivByZero");
    // The first 9 characters are "$" and the first value, so that value alone must differ as well
    // as the whole field.
    EXPECT_NE(other.Field("callstack crc").substr(0, 9), av_->Field("callstack crc").substr(0, 9));
    EXPECT_NE(other.Field("callstack crc"), av_->Field("callstack crc"));
}

// The operating system of the host's Windows version in the Wine prefix.
TEST(ProcessReports, OperatingSystemOfTheWindowsVersion)
{
    // Wine reads a per-program Version value under AppDefaults, which sets the Windows version the
    // host sees.
    const std::string key = "Software\\Wine\\AppDefaults\\crreport_host.exe";
    const struct {
        const char* version;
        const char* text;
    } cases[] = {
        {"winxp", "Windows XP Service Pack 3 build 2600"},
        {"vista", "Windows Vista Service Pack 2 build 6002"},
    };
    for (const auto& c : cases) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, key.c_str(), &k), ERROR_SUCCESS);
        RegSetValueExA(k, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.version),
                       static_cast<DWORD>(std::strlen(c.version) + 1));
        RegCloseKey(k);
        const Report r = RunHost("process");
        // The key is removed after each run so the next case and other tests see the default
        // version again.
        RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
        EXPECT_EQ(r.Field("operating system"), c.text);
    }
}

// A report of the process leaves the calling thread out without renaming it.
TEST(ProcessReports, CallerLeftOutKeepsItsName)
{
    // A process report has no exception, so the exception class is absent and Field returns its
    // placeholder.
    const Report r = RunHost("process");
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.Field("exception message"), "The application seems to be frozen.");
    EXPECT_EQ(r.Field("exception class"), "<missing exception class>");
    // The host's fact holds the main thread's name, showing it is still named even though no
    // section uses that name.
    EXPECT_EQ(r.facts.at("mainname").rfind("main thread ($", 0), 0u);
    for (const Section& s : r.sections)
        EXPECT_EQ(s.name.find("main thread"), std::string::npos) << s.name;
    EXPECT_EQ(r.Find("cpu registers"), nullptr);
}

TEST(FaultReportCompletion, AbortLeavesAShorterWellFormedReport)
{
    // Passing --abort makes the av report stop partway through.
    const Report r = RunHost("av --abort");
    ASSERT_EQ(r.exitCode, 0);
    // The plug-in section that was running when the abort came is finished;
    // the sections after it are left out.
    const Section* gate = r.Find("gate:");
    ASSERT_NE(gate, nullptr) << r.text;
    EXPECT_EQ(gate->lines, std::vector<std::string>{"gate passed"});
    // The gate section, finished with its one line, must be the last section of the report.
    EXPECT_EQ(&r.sections.back(), gate);
    for (const char* name : {"cpu registers", "stack dump", "disassembling"})
        EXPECT_EQ(r.Find(name), nullptr) << name;
    // The callstack crc is still complete, 31 characters, even though the report was cut short.
    EXPECT_EQ(r.Field("callstack crc").size(), 31u);
    for (const Section& s : r.sections)
        for (const std::string& line : s.lines)
            EXPECT_EQ(line.find("will be calculated soon"), std::string::npos) << s.name;
}

// Completed on demand after the idle thread ended: it shows as ended.
TEST(FaultReportCompletion, ThreadThatEndedIsShownAsEnded)
{
    // Passing --gone makes the idle helper end before the report is completed.
    const Report r = RunHost("av --gone");
    ASSERT_EQ(r.exitCode, 0);
    const Section* idle = r.Find("idle helper (");
    ASSERT_NE(idle, nullptr) << r.text;
    // The second of the two lines marks the ended thread; the faulting thread's trace still starts
    // at the fault.
    ASSERT_EQ(idle->lines.size(), 2u) << r.text;
    EXPECT_EQ(idle->lines[1], ">> thread has ended");
    EXPECT_EQ(HostItems(r.sections[0]).at(0).routine, "{anonymous}::FaultAccess");
}

// The dialog asked for the full report, then the close action: the stage-1
// handlers, the dialog's close message, the automatic save of the complete
// report, exit code 1.
TEST(ExceptionActions, CloseSavesTheReportAndEndsTheProcess)
{
    // The close action ends the host with exit code 1, after the report has been saved.
    const Report r = RunHost("close");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.text.rfind("date/time", 0), 0u) << r.text;
    EXPECT_EQ(r.Field("exception class"), "EConvertError");
    EXPECT_EQ(r.Field("exception message"), "no such number");
    // These fact lines have no "=", so factLines gives the message and action numbers in the order
    // the host recorded them.
    EXPECT_EQ(r.factLines, (std::vector<std::string>{"message 1802", "action 10", "message 1803", "action 1"}));
}

}  // namespace
