// Mail-server lookup of the crash reporter: its own small DNS client over
// UDP, used when a report is mailed straight to the recipient's mail
// exchanger. It asks the machine's DNS servers (or a configured list) for
// the MX record of the recipient's domain; on a machine without DNS servers
// it first walks from root name servers down to the domain's name servers.
//
// Replies are read defensively: a datagram whose identifier, response bit or
// question is not those of the query is passed over (someone else's answer,
// or a forged one, does not hide the right one behind it), the response
// code is checked, every read is bounds-checked against the datagram, and
// compression pointers may only point backwards, so a damaged or hostile
// reply can neither crash the reader nor loop it.
//
// Runs on the sending thread; each query listens for its replies at most
// the configured time, however many datagrams arrive. Nothing here raises;
// failures give false or an empty text.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crashreport {

constexpr uint16_t kDnsTypeNS = 2;
constexpr uint16_t kDnsTypeMX = 15;

// Where the lookup sends its queries. The defaults are the machine's own
// DNS servers, two of the published root name servers and port 53.
struct TDnsConfig {
    // With UseServers, Servers replaces the machine's list; an empty list
    // then makes the lookup walk from the root servers.
    bool UseServers = false;
    std::vector<std::string> Servers;
    std::vector<std::string> RootServers{"198.41.0.4", "199.9.14.201"};
    uint16_t Port = 53;
    DWORD ReplyWaitMs = 5000;  // how long one query listens for its replies
};
void SetDnsConfig(const TDnsConfig& Config);
TDnsConfig GetDnsConfig();

// The machine's DNS servers: on Windows 95 and NT before 5.0 from the
// registry ("DhcpNameServer", else "NameServer"), else through the IP
// helper's network parameters (the current server first). False when none.
bool GetDnsServers(std::vector<std::string>& Servers);

// A dotted address, or the first address of the host name.
bool ResolveHost(const std::string& Name, in_addr& Address);

// One query of QueryType for Domain, sent to every server of the list that
// resolves; the first usable reply with answers (for NS also authorities)
// decides. Answers and Authorities receive the target names of the records
// of the asked type. False when no reply gave any.
bool DnsQuery(const std::vector<std::string>& Servers, const std::string& Domain, uint16_t QueryType,
              std::vector<std::string>& Answers, std::vector<std::string>& Authorities);

// The domain of a mail address ("Name <a@mail.example.org>" gives
// "mail.example.org") and its short form (the last three labels).
std::string MailDomain(const std::string& Address);
std::string ShortDomain(const std::string& Domain);

// The mail exchanger's host name for a mail address; empty when none was found.
std::string MxLookup(const std::string& Address);

}  // namespace crashreport
