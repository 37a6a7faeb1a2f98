// Peers and helpers of the report delivery tests: the loopback SMTP server
// (aiosmtpd) and DNS responder (dnslib) of tests/servers, settings given by
// the test, a progress window that records what it was told, the stand-in
// MAPI library and the command recorder registered as a URL handler.
//
// Every delivery test of this executable runs with the public hosts of the
// delivery code (ping host, root name servers, the machine's DNS servers,
// the system proxy) pointed at loopback: see DeliverySupport.cpp.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/support/voskNVPrgrAlert.h"
#include "webtransfer/LoopbackServer.h"

namespace deliverytest {

// A folder of a server's own, made before the server starts.
struct ServerFolder {
    testsupport::TempDir folder;
};

// tests/servers/smtpserver.py; Options: "--auth", "user:pw", "--drop-in-data", ...
class SmtpTestServer : private ServerFolder, public testsupport::LoopbackServer {
public:
    explicit SmtpTestServer(const std::vector<std::string>& Options = {});
    // The delivered mails so far: the lines of each mail-N.txt summary.
    std::vector<std::vector<std::string>> Mails() const;
    // mail-N.<suffix>, or the file a summary line names.
    std::string MailFile(const std::string& Name) const;
};

// tests/servers/dnsserver.py on the given loopback addresses (one port for
// all), answering from ZoneJson.
class DnsTestServer : private ServerFolder, public testsupport::LoopbackServer {
public:
    DnsTestServer(const std::string& ZoneJson, const std::vector<std::string>& Addresses);

private:
    std::vector<std::string> Arguments(const std::string& Zone, const std::vector<std::string>& Addresses);
};

// tests/servers/hostilepeer.py: an SMTP or HTTP peer on 127.0.0.1 that holds
// a send in the given mode ("smtp-drip", "http-continue", ...).
class HostilePeer : public testsupport::LoopbackServer {
public:
    explicit HostilePeer(const std::string& Mode);
};

// The value of the first "key: value" line, or of every such line.
std::string Value(const std::vector<std::string>& Lines, const std::string& Key);
std::vector<std::string> Values(const std::vector<std::string>& Lines, const std::string& Key);
// Waits (bounded) for a file to exist.
bool WaitForFile(const std::string& Path, DWORD TimeoutMs = 20000);
// The lines of a text file.
std::vector<std::string> ReadLines(const std::string& Path);

// Settings given by the test; names it does not set keep the built-in defaults.
class TestSettings : public crashreport::TIVESettings {
public:
    TestSettings();
    TestSettings& Text(const std::string& Name, const std::string& Value);
    TestSettings& Flag(const std::string& Name, bool Value);
    TestSettings& Number(const std::string& Name, int Value);

protected:
    const crashreport::TSettingRecord* FindRecord(const std::string& Name, bool UseDefaults, uint8_t Type,
                                                  bool Create) override;

private:
    crashreport::TSettingRecord& Set(const std::string& Name, uint8_t Type);
    struct Entry {
        std::string name, text;
        crashreport::TSettingRecord record{};
    };
    std::map<std::string, Entry> entries_;
};

// A progress window without a window: records the areas and the moves.
class ProgressRecorder : public crashreport::IProgressAlert {
public:
    struct Area {
        std::string caption;
        int64_t weight;
    };
    std::vector<Area> areas;
    int nextCalls = 0;
    int closeCalls = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** Object) override
    {
        *Object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    std::string STDMETHODCALLTYPE GetCaption() override { return {}; }
    void STDMETHODCALLTYPE SetCaption(const std::string&) override {}
    int STDMETHODCALLTYPE GetPosition() override { return 0; }
    void STDMETHODCALLTYPE SetPosition(int) override {}
    void STDMETHODCALLTYPE AddArea(const std::string& Caption, int64_t Weight) override
    {
        areas.push_back({Caption, Weight});
    }
    void STDMETHODCALLTYPE ClearAreas() override
    {
        areas.clear();
        nextCalls = 0;
    }
    void STDMETHODCALLTYPE NextArea() override { ++nextCalls; }
    int STDMETHODCALLTYPE GetArea() override { return nextCalls; }
    void STDMETHODCALLTYPE SetArea(int) override {}
    void STDMETHODCALLTYPE ProcessMessages() override {}
    bool STDMETHODCALLTYPE Show(HWND, bool) override { return true; }
    void STDMETHODCALLTYPE Close() override { ++closeCalls; }
};

// The stand-in MAPI library records into a folder of the test and answers
// the given result; the variables are removed again on destruction.
class MapiRecorder {
public:
    explicit MapiRecorder(unsigned long Result = 0);
    ~MapiRecorder();
    MapiRecorder(const MapiRecorder&) = delete;
    MapiRecorder& operator=(const MapiRecorder&) = delete;
    // The summaries of the messages it received, in order.
    std::vector<std::vector<std::string>> Messages() const;
    std::string File(const std::string& Name) const { return folder_ / Name; }

private:
    testsupport::TempDir folder_;
};

// Registers the command recorder as the handler of a URL scheme ("mailto",
// "http", or one of the test's own), writing into a file of its own; the
// prefix's own handler comes back on destruction.
class UrlHandlerRecorder {
public:
    explicit UrlHandlerRecorder(const std::string& Scheme);
    ~UrlHandlerRecorder();
    UrlHandlerRecorder(const UrlHandlerRecorder&) = delete;
    UrlHandlerRecorder& operator=(const UrlHandlerRecorder&) = delete;
    // The recorded command line, once the handler ran (bounded wait); empty if not.
    std::string CommandLine(DWORD TimeoutMs = 20000) const;
    bool Started() const;

private:
    std::string scheme_;
    testsupport::TempDir folder_;
    bool existed_ = false;
    std::string saved_;
};

}  // namespace deliverytest
