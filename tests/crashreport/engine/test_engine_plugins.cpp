// The engine's own report plug-ins in the report of a real fault of the
// console test host: the sections "modules", "processes" and "hardware",
// their columns lined up as the exception dialog cuts them, and their
// values held against what this process finds of the host.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "HostProcess.h"
#include "common/TestSupport.h"

using namespace hosttest;

namespace {

struct TSection {
    std::string Name;
    std::vector<std::string> Lines;
};

// The sections of a report: after the header, each one after an empty line.
std::vector<TSection> Sections(const std::string& Text)
{
    std::vector<TSection> sections;
    const std::vector<std::string> lines = testsupport::SplitLines(Text);
    bool header = true;
    for (size_t n = 0; n < lines.size(); ++n) {
        if (lines[n].empty()) {
            header = false;
            if (n + 1 < lines.size() && !lines[n + 1].empty())
                sections.push_back({lines[++n], {}});
        } else if (!header && !sections.empty()) {
            sections.back().Lines.push_back(lines[n]);
        }
    }
    return sections;
}

// The cells of a line of lined-up columns (two or more blanks apart) with
// the column each starts in.
std::vector<std::pair<size_t, std::string>> Cells(const std::string& Line)
{
    std::vector<std::pair<size_t, std::string>> cells;
    size_t at = Line.find_first_not_of(' ');
    while (at != std::string::npos) {
        size_t end = Line.find("  ", at);
        cells.emplace_back(at, Line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : Line.find_first_not_of(' ', end);
    }
    return cells;
}

std::string Lower(std::string S)
{
    std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return S;
}

const TSection* Find(const std::vector<TSection>& Sections, const std::string& Name)
{
    for (const TSection& s : Sections)
        if (s.Name == Name)
            return &s;
    return nullptr;
}

std::string FileVersionText(const std::string& File)
{
    DWORD handle = 0;
    std::vector<char> info(GetFileVersionInfoSizeA(File.c_str(), &handle));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    if (info.empty() || !GetFileVersionInfoA(File.c_str(), 0, static_cast<DWORD>(info.size()), info.data()) ||
        !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &size))
        return {};
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

TEST(EnginePlugins, ReportOfAFaultHoldsModulesProcessesAndHardware)
{
    HostCopy copy(false);
    Host host(copy.Exe(), copy.Args("load av-worker"));
    ASSERT_EQ(host.Wait(), 0u);
    const std::string text = testsupport::ReadAll(copy.Report());
    const std::vector<TSection> sections = Sections(text);

    // After the thread sections, before the registers, in the order of the
    // default setting "Plugins".
    std::vector<std::string> names;
    for (const TSection& s : sections)
        names.push_back(s.Name);
    const auto modulesAt = std::find(names.begin(), names.end(), "modules:");
    ASSERT_NE(modulesAt, names.end()) << text;
    ASSERT_LE(modulesAt + 4, names.end());
    EXPECT_EQ(std::vector<std::string>(modulesAt, modulesAt + 4),
              (std::vector<std::string>{"modules:", "processes:", "hardware:", "cpu registers:"}));
    EXPECT_NE((modulesAt - 1)->find("($"), std::string::npos) << *(modulesAt - 1);

    // Modules: handle, file name, version (right-aligned), path, each
    // column starting where it starts in every line.
    const TSection& modules = *Find(sections, "modules:");
    char system[MAX_PATH];
    GetSystemDirectoryA(system, MAX_PATH);
    const std::string kernel32 = std::string(system) + "\\kernel32.dll";
    const std::string library = HostDir() + "\\Launcher.dll";
    size_t pathColumn = 0, versionEnd = 0;
    int found = 0;
    for (const std::string& line : modules.Lines) {
        SCOPED_TRACE(line);
        const auto cells = Cells(line);
        ASSERT_GE(cells.size(), 3u);
        EXPECT_EQ(cells[0].first, 0u);
        EXPECT_EQ(cells[0].second.size(), 8u);
        EXPECT_EQ(cells[0].second.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(cells[1].first, 10u);
        pathColumn = pathColumn == 0 ? cells.back().first : pathColumn;
        EXPECT_EQ(cells.back().first, pathColumn);
        const std::string path = Lower(cells.back().second), name = cells[1].second;
        EXPECT_EQ(Lower(name), path.substr(path.rfind('\\') + 1));
        if (path == Lower(copy.Exe()) || path == Lower(library))
            ++found;
        if (path == Lower(kernel32)) {
            ++found;
            ASSERT_EQ(cells.size(), 4u);
            EXPECT_EQ(cells[2].second, FileVersionText(kernel32));
            versionEnd = cells[2].first + cells[2].second.size();
        }
    }
    EXPECT_EQ(found, 3) << text;
    for (const std::string& line : modules.Lines)
        if (const auto cells = Cells(line); cells.size() == 4) {
            EXPECT_EQ(cells[2].first + cells[2].second.size(), versionEnd) << line;
        }

    // Processes: id, file name, session, priority, path, in the columns of
    // the host's own line (a process on its way in or out may have neither
    // name nor path).
    const TSection& processes = *Find(sections, "processes:");
    char hostId[16];
    std::snprintf(hostId, sizeof hostId, "$%lx", host.Pid());
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(host.Pid(), &session));
    const auto hostLine = std::find_if(processes.Lines.begin(), processes.Lines.end(), [&](const std::string& line) {
        return line.starts_with(hostId + std::string("  "));
    });
    ASSERT_NE(hostLine, processes.Lines.end()) << text;
    const auto cells = Cells(*hostLine);
    ASSERT_EQ(cells.size(), 5u) << *hostLine;
    EXPECT_EQ(cells[1].second, "crashhost.exe");
    EXPECT_EQ(cells[2].second, std::to_string(session));
    EXPECT_EQ(Lower(cells[4].second), Lower(copy.Exe()));
    for (const std::string& line : processes.Lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line[0], '$');
        for (size_t c = 1; c < cells.size(); ++c)
            if (cells[c].first < line.size()) {
                EXPECT_EQ(line.substr(cells[c].first - 2, 2), "  ");
            }
        const std::string priority =
            line.substr(std::min(line.size(), cells[3].first), cells[4].first - cells[3].first);
        EXPECT_EQ(priority.find_first_not_of("0123456789 "), std::string::npos);
    }

    // Hardware: processor, memory, the display, the system's drive.
    const TSection& hardware = *Find(sections, "hardware:");
    ASSERT_FALSE(hardware.Lines.empty());
    EXPECT_TRUE(hardware.Lines[0].starts_with("processor: ")) << hardware.Lines[0];
    EXPECT_NE(hardware.Lines[0].find(" logical processor"), std::string::npos) << hardware.Lines[0];
    const auto has = [&](const std::string& Start) {
        return std::any_of(hardware.Lines.begin(), hardware.Lines.end(),
                           [&](const std::string& line) { return line.starts_with(Start); });
    };
    EXPECT_TRUE(has("physical memory: ")) << text;
    EXPECT_TRUE(has("display adapter: ")) << text;
    EXPECT_TRUE(has(std::string("drive ") + system[0] + ": fixed, ")) << text;
}

}  // namespace
