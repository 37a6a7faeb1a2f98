#include "crashreport/DeliverySupport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptHttp.h"
#include "crashreport/engine/voskExceptSend.h"

using namespace crashreport;
using namespace testsupport;

namespace deliverytest {

namespace {

// No test of this executable reaches a host outside this machine: the ping
// goes to loopback, the lookup never asks the machine's own DNS servers and
// walks from a loopback "root" that nothing answers, and the upload ignores
// the system proxy. Tests that change this set it back afterwards.
class LoopbackOnly : public ::testing::Environment {
public:
    void SetUp() override
    {
        TDnsConfig dns;
        dns.UseServers = true;
        dns.RootServers = {"127.0.0.9"};
        SetDnsConfig(dns);
        TReachabilityConfig reach;
        reach.PingHost = "127.0.0.1";
        SetReachabilityConfig(reach);
        TUploadConfig upload;
        upload.UseSystemProxy = false;
        SetUploadConfig(upload);
    }
};
::testing::Environment* const kLoopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

std::vector<std::string> SplitLines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::istringstream in(Text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

SmtpTestServer::SmtpTestServer(const std::vector<std::string>& Options)
    : LoopbackServer("smtpserver.py", [&] {
          std::vector<std::string> args{"--root", UnixPathOf(folder.Path())};
          args.insert(args.end(), Options.begin(), Options.end());
          return args;
      }())
{
}

std::vector<std::vector<std::string>> SmtpTestServer::Mails() const
{
    std::vector<std::vector<std::string>> mails;
    for (int n = 1; FileExists(folder / ("mail-" + std::to_string(n) + ".txt")); ++n)
        mails.push_back(ReadLines(folder / ("mail-" + std::to_string(n) + ".txt")));
    return mails;
}

std::string SmtpTestServer::MailFile(const std::string& Name) const { return folder / Name; }

DnsTestServer::DnsTestServer(const std::string& ZoneJson, const std::vector<std::string>& Addresses)
    : LoopbackServer("dnsserver.py", Arguments(ZoneJson, Addresses))
{
}

std::vector<std::string> DnsTestServer::Arguments(const std::string& Zone, const std::vector<std::string>& Addresses)
{
    const std::string file = folder / "zone.json";
    WriteAll(file, Zone);
    std::vector<std::string> args{"--zone", UnixPathOf(file)};
    for (const std::string& address : Addresses) {
        args.push_back("--listen");
        args.push_back(address);
    }
    return args;
}

HostilePeer::HostilePeer(const std::string& Mode) : LoopbackServer("hostilepeer.py", {"--mode", Mode}) {}

std::string Value(const std::vector<std::string>& Lines, const std::string& Key)
{
    const std::vector<std::string> all = Values(Lines, Key);
    return all.empty() ? std::string() : all.front();
}

std::vector<std::string> Values(const std::vector<std::string>& Lines, const std::string& Key)
{
    std::vector<std::string> values;
    const std::string prefix = Key + ": ";
    for (const std::string& line : Lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            values.push_back(line.substr(prefix.size()));
    return values;
}

bool WaitForFile(const std::string& Path, DWORD TimeoutMs)
{
    for (DWORD waited = 0; !FileExists(Path); waited += 20) {
        if (waited >= TimeoutMs)
            return false;
        Sleep(20);
    }
    return true;
}

std::vector<std::string> ReadLines(const std::string& Path) { return SplitLines(ReadAll(Path)); }

TestSettings::TestSettings() : TIVESettings(GetModuleHandleA(nullptr), false) {}

TSettingRecord& TestSettings::Set(const std::string& Name, uint8_t Type)
{
    Entry& e = entries_[Name];
    e.name = Name;
    e.record = {};
    e.record.Name = e.name.data();
    e.record.Type = Type;
    return e.record;
}

TestSettings& TestSettings::Text(const std::string& Name, const std::string& Value)
{
    TSettingRecord& record = Set(Name, kSettingText);
    std::string& text = entries_[Name].text;
    text = Value;
    record.TextValue = text.empty() ? nullptr : text.data();
    return *this;
}

TestSettings& TestSettings::Flag(const std::string& Name, bool Value)
{
    Set(Name, kSettingBool).BoolValue = Value ? 1 : 0;
    return *this;
}

TestSettings& TestSettings::Number(const std::string& Name, int Value)
{
    Set(Name, kSettingInt).IntValue = Value;
    return *this;
}

const TSettingRecord* TestSettings::FindRecord(const std::string& Name, bool UseDefaults, uint8_t Type, bool Create)
{
    if (const auto it = entries_.find(Name); it != entries_.end())
        return &it->second.record;
    return TIVESettings::FindRecord(Name, UseDefaults, Type, Create);
}

MapiRecorder::MapiRecorder(unsigned long Result)
{
    SetEnvironmentVariableA("VELMORA_TEST_MAPI_DIR", folder_.Path().c_str());
    SetEnvironmentVariableA("VELMORA_TEST_MAPI_RESULT", std::to_string(Result).c_str());
}

MapiRecorder::~MapiRecorder()
{
    SetEnvironmentVariableA("VELMORA_TEST_MAPI_DIR", nullptr);
    SetEnvironmentVariableA("VELMORA_TEST_MAPI_RESULT", nullptr);
}

std::vector<std::vector<std::string>> MapiRecorder::Messages() const
{
    std::vector<std::vector<std::string>> messages;
    for (int n = 1; FileExists(folder_ / ("message-" + std::to_string(n) + ".txt")); ++n)
        messages.push_back(ReadLines(folder_ / ("message-" + std::to_string(n) + ".txt")));
    return messages;
}

namespace {

// The default value of a key of HKEY_CLASSES_ROOT; false when the key is missing.
bool ReadClassCommand(const std::string& Key, std::string& Value)
{
    HKEY raw = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, Key.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS)
        return false;
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1;
    if (RegQueryValueExA(raw, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS)
        Value = buffer;
    RegCloseKey(raw);
    return true;
}

void WriteClassValue(const std::string& Key, const char* Name, const std::string& Value)
{
    HKEY raw = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, Key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(raw, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Value.c_str()),
                   static_cast<DWORD>(Value.size() + 1));
    RegCloseKey(raw);
}

}  // namespace

// Wine keeps URL handlers in HKEY_CLASSES_ROOT only (no per-user classes),
// so the prefix's own handler is replaced for the test and put back after.
UrlHandlerRecorder::UrlHandlerRecorder(const std::string& Scheme) : scheme_(Scheme)
{
    const std::string command =
        "\"" + BinaryDir() + "\\tests\\cmdrecorder.exe\" \"" + (folder_ / "cmdline.txt") + "\" \"%1\"";
    existed_ = ReadClassCommand(Scheme + "\\shell\\open\\command", saved_);
    if (!existed_)
        WriteClassValue(Scheme, "URL Protocol", "");
    WriteClassValue(Scheme + "\\shell\\open\\command", nullptr, command);
}

UrlHandlerRecorder::~UrlHandlerRecorder()
{
    if (existed_)
        WriteClassValue(scheme_ + "\\shell\\open\\command", nullptr, saved_);
    else
        RegDeleteTreeA(HKEY_CLASSES_ROOT, scheme_.c_str());
}

std::string UrlHandlerRecorder::CommandLine(DWORD TimeoutMs) const
{
    const std::string file = folder_ / "cmdline.txt";
    return WaitForFile(file, TimeoutMs) ? ReadAll(file) : std::string();
}

bool UrlHandlerRecorder::Started() const { return FileExists(folder_ / "cmdline.txt"); }

}  // namespace deliverytest
