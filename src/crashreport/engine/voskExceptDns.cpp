/*
 * Finds the mail exchanger of an e-mail address's domain by speaking DNS over UDP directly.
 * MxLookup takes the domain from the address and picks name servers: the configured ones, the
 * system's from the registry or IP Helper, or else a walk down from the configured root servers.
 * It then asks them with DnsQuery. DnsQuery builds one query, sends it to every server that
 * resolves, and collects replies until the configured reply wait ends; ParseReply, ReadName and
 * ReadRecords check each reply against the query and take out the target names. The configuration
 * is read through GetDnsConfig at each query, so a SetDnsConfig call applies to the lookups after
 * it.
 */
#include "crashreport/engine/voskExceptDns.h"

#include <iptypes.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "crashreport/engine/voskExceptConnection.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// Size of the receive buffer; a longer datagram fails with WSAEMSGSIZE and counts as that server's
// reply.
constexpr size_t kDnsMessageMax = 512;
// Header size in bytes; the question starts here, and SameQuestion compares from here on.
constexpr size_t kDnsHeader = 12;
// Checked in BuildQuery against the text plus two bytes, and in ReadName against the summed label
// bytes.
constexpr size_t kDnsNameMax = 255;
// Upper bound on referral steps in WalkToNameServers.
constexpr int kWalkRounds = 10;

// Reads big-endian (network order); P must have two readable bytes.
uint16_t Get16(const uint8_t* P) { return static_cast<uint16_t>((P[0] << 8) | P[1]); }

// Appends in network order, high byte first: 0x0100 becomes the bytes 1 and 0.
void Put16(std::string& S, uint16_t Value)
{
    S += static_cast<char>(Value >> 8);
    S += static_cast<char>(Value & 0xFF);
}

// A fresh query identifier for every query.
uint16_t NextQueryId()
{
    // Seeded once from the tick count and process ID; InterlockedIncrement gives concurrent
    // callers distinct counter values, and each value is scrambled down to 16 bits.
    static LONG counter = static_cast<LONG>(GetTickCount() ^ (GetCurrentProcessId() << 8));
    return static_cast<uint16_t>(InterlockedIncrement(&counter) * 40503u >> 7);
}

// The query: header (recursion desired), the name as labels, type, class IN.
bool BuildQuery(const std::string& Domain, uint16_t QueryType, uint16_t Id, std::string& Query)
{
    Query.clear();
    // Header fields in order: identifier, flags, one question, and zero answer, authority and
    // additional records.
    Put16(Query, Id);
    Put16(Query, 0x0100);
    Put16(Query, 1);
    Put16(Query, 0);
    Put16(Query, 0);
    Put16(Query, 0);
    // One trailing dot is dropped, so "a.b." and "a.b" give the same query.
    std::string name = Domain;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    // The two extra bytes are the first label's length byte and the closing zero. A 253-character
    // name passes; 254 fails.
    if (name.empty() || name.size() + 2 > kDnsNameMax)
        return false;
    // The loop runs while start <= size so that the label after the last dot is written; start =
    // size + 1 ends it. A leading dot, two dots in a row or a label over 63 bytes gives false.
    for (size_t start = 0; start <= name.size();) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        const size_t len = dot - start;
        if (len == 0 || len > 63)
            return false;
        Query += static_cast<char>(len);
        Query.append(name, start, len);
        start = dot + 1;
    }
    // The zero root label ends the name, then come the type and class IN (1).
    Query += '\0';
    Put16(Query, QueryType);
    Put16(Query, 1);
    return true;
}

// Reads the name at Pos: labels, or a compression pointer to an earlier
// place of the message. Pointers may only point backwards and the name may
// not grow beyond 255 bytes, so loops end. End receives the position after
// the name as it stands at Pos.
bool ReadName(const uint8_t* Msg, size_t Size, size_t Pos, std::string* Name, size_t& End)
{
    size_t at = Pos;
    bool jumped = false;
    size_t length = 0;
    // Caps the steps at 256 on top of the backward-only rule for pointers.
    for (int steps = 0; steps < 256; ++steps) {
        if (at >= Size)
            return false;
        const uint8_t len = Msg[at];
        // Top two bits set: a compression pointer whose low 14 bits are an offset from the message
        // start.
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= Size)
                return false;
            const size_t target = static_cast<size_t>((len & 0x3F) << 8 | Msg[at + 1]);
            if (target >= at)
                return false;
            // End is set only at the first pointer, so the caller continues after those two bytes,
            // not after the name they lead to.
            if (!jumped)
                End = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        // Any label type other than a plain length or a pointer is rejected.
        if ((len & 0xC0) != 0)
            return false;
        if (len == 0) {
            if (!jumped)
                End = at + 1;
            return true;
        }
        // Each label adds its bytes plus its length byte: labels "mx" and "a" add 3 and 2.
        if (at + 1 + len > Size || (length += len + 1u) > kDnsNameMax)
            return false;
        if (Name != nullptr) {
            // Labels are appended with dots between them, so callers pass an empty string.
            if (!Name->empty())
                *Name += '.';
            Name->append(reinterpret_cast<const char*>(Msg + at + 1), len);
        }
        at += 1 + len;
    }
    return false;
}

// Reads Count resource records from Pos on; the target names of the records
// of Type go to Names (an MX record's after its 2-byte preference).
bool ReadRecords(const uint8_t* Msg, size_t Size, size_t& Pos, int Count, uint16_t Type,
                 std::vector<std::string>* Names)
{
    for (int n = 0; n < Count; ++n) {
        size_t after = 0;
        // Each record has an owner name, then type (2), class (2), TTL (4) and data length (2):
        // ten bytes, with the type at after and the length at after + 8.
        if (!ReadName(Msg, Size, Pos, nullptr, after) || after + 10 > Size)
            return false;
        const uint16_t type = Get16(Msg + after);
        const size_t dataLength = Get16(Msg + after + 8);
        const size_t data = after + 10;
        if (data + dataLength > Size)
            return false;
        if (Names != nullptr && type == Type) {
            const size_t skip = Type == kDnsTypeMX ? 2 : 0;
            std::string name;
            size_t end = 0;
            // The target name must end inside the record's data. An empty (root) name is read but
            // not kept.
            if (dataLength <= skip || !ReadName(Msg, Size, data + skip, &name, end) || end > data + dataLength)
                return false;
            if (!name.empty())
                Names->push_back(name);
        }
        // Pos moves past every record, including those of other types, so the authority section is
        // read right after the answers.
        Pos = data + dataLength;
    }
    return true;
}

// What a datagram on the query's socket is.
enum class TReply { NotOurs, Refused, Usable };

// Whether the reply repeats the question of the query (the name in any case).
bool SameQuestion(const uint8_t* Msg, size_t Size, const std::string& Query)
{
    // The question count must be one. Everything after the header (name, type, class) is compared
    // byte by byte.
    if (Size < Query.size() || Get16(Msg + 4) != 1)
        return false;
    for (size_t n = kDnsHeader; n < Query.size(); ++n) {
        const auto a = static_cast<uint8_t>(Query[n]);
        const uint8_t b = Msg[n];
        // Only letters in the query may differ in case; length bytes, type and class must match
        // exactly.
        if (a != b && !(std::isalpha(a) && std::tolower(a) == std::tolower(b)))
            return false;
    }
    return true;
}

// Checks a reply against the query: one with another identifier or
// question, or no response at all, is not the answer to it (someone else's,
// or forged) and is passed over. A reply to it that is refused or damaged
// gives nothing. From a usable one the answers and, for NS, the
// authorities are read.
TReply ParseReply(const uint8_t* Msg, size_t Size, const std::string& Query, uint16_t QueryType,
                  std::vector<std::string>& Answers, std::vector<std::string>& Authorities)
{
    // Passed over: too short, a different identifier, the response bit clear, or another question.
    if (Size < kDnsHeader || Get16(Msg) != Get16(reinterpret_cast<const uint8_t*>(Query.data())) ||
        (Msg[2] & 0x80) == 0 || !SameQuestion(Msg, Size, Query))
        return TReply::NotOurs;
    // The low four bits of byte 3 are the response code; any nonzero code gives Refused.
    if ((Msg[3] & 0x0F) != 0)
        return TReply::Refused;
    const int answers = Get16(Msg + 6);
    const int authorities = Get16(Msg + 8);
    // Records start right after the question, which is as long as the query's because SameQuestion
    // matched.
    size_t pos = Query.size();
    std::vector<std::string> found, referred;
    if (!ReadRecords(Msg, Size, pos, answers, QueryType, &found))
        return TReply::Refused;
    if (QueryType == kDnsTypeNS && !ReadRecords(Msg, Size, pos, authorities, kDnsTypeNS, &referred))
        return TReply::Refused;
    // Answers and Authorities change only here, so a damaged reply leaves them as they were.
    Answers = std::move(found);
    Authorities = std::move(referred);
    return TReply::Usable;
}

bool SameAddress(const sockaddr_in& A, const sockaddr_in& B)
{
    // Compares the address and port only; the family is not looked at.
    return A.sin_addr.s_addr == B.sin_addr.s_addr && A.sin_port == B.sin_port;
}

std::vector<std::string> SplitServerText(const std::string& Text)
{
    const char sep = Text.find(',') != std::string::npos ? ',' : ' ';
    std::vector<std::string> servers;
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find(sep, start);
        if (end == std::string::npos)
            end = Text.size();
        std::string item = TrimmedStr(std::string_view(Text).substr(start, end - start));
        if (!item.empty())
            servers.push_back(item);
        start = end + 1;
    }
    return servers;
}

bool DnsServersFromRegistry(std::vector<std::string>& Servers)
{
    // The key path is chosen by OsDescription's Is9x.
    const std::string key = std::string("System\\CurrentControlSet\\Services\\") +
                            (OsDescription().Is9x ? "VxD\\MSTCP" : "Tcpip\\Parameters");
    std::string text = ReadRegString(HKEY_LOCAL_MACHINE, key, "DhcpNameServer");
    // DhcpNameServer wins; NameServer is read only when it is empty or blank.
    if (TrimmedStr(text).empty())
        text = ReadRegString(HKEY_LOCAL_MACHINE, key, "NameServer");
    Servers = SplitServerText(text);
    return !Servers.empty();
}

bool DnsServersFromIpHelper(std::vector<std::string>& Servers)
{
    // The library and GetNetworkParams are found at run time; if either is missing, the result is
    // false.
    rtl::ModuleHandle library(LoadLibraryA("IpHlpApi.dll"));
    if (!library)
        return false;
    using TGetNetworkParams = DWORD(WINAPI*)(FIXED_INFO*, ULONG*);
    const auto getParams =
        reinterpret_cast<TGetNetworkParams>(reinterpret_cast<void*>(GetProcAddress(library.get(), "GetNetworkParams")));
    if (getParams == nullptr)
        return false;
    ULONG size = 0;
    // The first call with no buffer asks only for the needed size; zero means no result.
    getParams(nullptr, &size);
    if (size == 0)
        return false;
    size *= 2;
    std::vector<uint8_t> buffer(size);
    auto* info = reinterpret_cast<FIXED_INFO*>(buffer.data());
    if (getParams(info, &size) != ERROR_SUCCESS)
        return false;
    auto text = [](const IP_ADDR_STRING& Entry) {
        // strnlen stops at the array's end, so an unterminated entry stays inside it.
        return std::string(Entry.IpAddress.String, strnlen(Entry.IpAddress.String, sizeof Entry.IpAddress.String));
    };
    std::string first;
    // The current server goes first, and the list below skips entries equal to it.
    if (info->CurrentDnsServer != nullptr)
        first = text(*info->CurrentDnsServer);
    if (!first.empty())
        Servers.push_back(first);
    // The list lies inside the buffer; a link outside it is not followed.
    const IP_ADDR_STRING* entry = &info->DnsServerList;
    // At most 64 list entries are taken.
    for (int n = 0; entry != nullptr && n < 64; ++n) {
        const std::string server = text(*entry);
        if (!server.empty() && server != first)
            Servers.push_back(server);
        entry = entry->Next;
        const auto* raw = reinterpret_cast<const uint8_t*>(entry);
        if (raw < buffer.data() || raw + sizeof(IP_ADDR_STRING) > buffer.data() + buffer.size())
            break;
    }
    return !Servers.empty();
}

// From the root servers down to the domain's own name servers.
std::vector<std::string> WalkToNameServers(const std::vector<std::string>& Roots, const std::string& Domain)
{
    std::vector<std::string> servers = Roots;
    // Each round asks the current servers for the domain's NS records and follows the referral
    // they give.
    for (int round = 0; round < kWalkRounds; ++round) {
        std::vector<std::string> answers, authorities;
        if (!DnsQuery(servers, Domain, kDnsTypeNS, answers, authorities))
            return {};
        // An answer comes from servers that know the domain, so those names are returned.
        if (!answers.empty())
            return answers;  // the domain's servers, named by one of them
        // For NS, DnsQuery succeeds only with answers or authorities, so authorities is not empty
        // here. A referral repeating the same servers ends the walk, and those servers are
        // returned, as after the last round.
        if (authorities == servers)
            break;
        servers = std::move(authorities);
    }
    return servers;
}

}  // namespace

// Stored behind the guarded config; DnsQuery and MxLookup each take their own copy per call.
void SetDnsConfig(const TDnsConfig& Config) { TGuardedConfig<TDnsConfig>::Of().Set(Config); }

TDnsConfig GetDnsConfig() { return TGuardedConfig<TDnsConfig>::Of().Get(); }

bool GetDnsServers(std::vector<std::string>& Servers)
{
    Servers.clear();
    const uint8_t kind = OsDescription().Kind;
    // The registry is read for the Kind values listed; every other Kind uses the IP Helper
    // library.
    if (kind == 1 || kind == 2 || kind == 7 || kind == 8)
        return DnsServersFromRegistry(Servers);
    return DnsServersFromIpHelper(Servers);
}

bool ResolveHost(const std::string& Name, in_addr& Address)
{
    if (Name.empty())
        return false;
    const unsigned long dotted = inet_addr(Name.c_str());
    if (dotted != INADDR_NONE) {
        Address.s_addr = dotted;
        return true;
    }
    const hostent* host = gethostbyname(Name.c_str());
    // Only an IPv4 result is used, and only its first address.
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list == nullptr ||
        host->h_addr_list[0] == nullptr)
        return false;
    std::memcpy(&Address, host->h_addr_list[0], sizeof Address);
    return true;
}

bool DnsQuery(const std::vector<std::string>& Servers, const std::string& Domain, uint16_t QueryType,
              std::vector<std::string>& Answers, std::vector<std::string>& Authorities)
{
    Answers.clear();
    Authorities.clear();
    const TDnsConfig config = GetDnsConfig();
    const uint16_t id = NextQueryId();
    std::string query;
    if (!BuildQuery(Domain, QueryType, id, query))
        return false;
    TSocket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to any local address and a port the system picks, so replies to every send arrive on
    // this one socket.
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return false;

    std::vector<sockaddr_in> asked;
    for (const std::string& server : Servers) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(config.Port);
        // Servers that don't resolve, or whose send is short, are left out of asked and so are not
        // waited for.
        if (!ResolveHost(server, target.sin_addr))
            continue;
        if (sendto(socket.get(), query.data(), static_cast<int>(query.size()), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target) == static_cast<int>(query.size()))
            asked.push_back(target);
    }

    // One reply per server asked at the most, all within the reply wait;
    // datagrams from elsewhere, and replies that are not the answer to this
    // query, are passed over while the time lasts.
    const TDeadline deadline(config.ReplyWaitMs);
    size_t replies = 0;
    // With no server asked, the loop does not run and the result is false.
    while (replies < asked.size()) {
        const DWORD wait = deadline.Remaining();
        if (wait == 0)
            break;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket.get(), &set);
        // The remaining milliseconds are split into seconds and microseconds: 2500 ms gives 2 s
        // and 500000 µs.
        timeval timeout{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000) * 1000};
        // A timeout or a select error ends the wait.
        if (select(0, &set, nullptr, nullptr, &timeout) != 1)
            break;
        uint8_t reply[kDnsMessageMax];
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int received = recvfrom(socket.get(), reinterpret_cast<char*>(reply), sizeof reply, 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            // A server that is not listening (port unreachable) or a datagram
            // longer than a DNS message over UDP may be: that one is done.
            const int error = WSAGetLastError();
            if (error != WSAECONNRESET && error != WSAEMSGSIZE)
                break;
            ++replies;
            continue;
        }
        // Datagrams from an address not asked are dropped without counting as a reply.
        if (std::none_of(asked.begin(), asked.end(), [&](const sockaddr_in& a) { return SameAddress(a, from); }))
            continue;
        const TReply kind = ParseReply(reply, static_cast<size_t>(received), query, QueryType, Answers, Authorities);
        if (kind == TReply::NotOurs)
            continue;
        ++replies;
        // Success needs names: answers, or for NS a referral. A usable reply with none counts as
        // that server's reply and is cleared.
        if (kind == TReply::Usable && (!Answers.empty() || (QueryType == kDnsTypeNS && !Authorities.empty())))
            return true;
        Answers.clear();
        Authorities.clear();
    }
    return false;
}

std::string MailDomain(const std::string& Address)
{
    const size_t at = Address.find('@');
    if (at == std::string::npos)
        return {};
    std::string domain = Address.substr(at + 1);
    const size_t close = domain.find_first_of(">,; ");
    if (close != std::string::npos)
        domain.resize(close);
    return domain;
}

std::string ShortDomain(const std::string& Domain)
{
    // Keeps the last three labels: "a.b.c.d.e" gives "c.d.e"; names with at most two dots come
    // back unchanged.
    size_t cut = std::string::npos;
    int dots = 0;
    for (size_t n = Domain.size(); n-- > 0;)
        if (Domain[n] == '.' && ++dots == 3) {
            cut = n;
            break;
        }
    return cut == std::string::npos ? Domain : Domain.substr(cut + 1);
}

std::string MxLookup(const std::string& Address)
{
    const std::string domain = MailDomain(Address);
    if (domain.empty())
        return {};
    const std::string shortDomain = ShortDomain(domain);
    // A Winsock 1.1 session lasts for the whole lookup.
    TWinsockSession winsock(MAKEWORD(1, 1));
    if (!winsock.Started())
        return {};
    const TDnsConfig config = GetDnsConfig();
    std::vector<std::string> servers = config.Servers;
    // Without UseServers, the system's servers replace the configured list (GetDnsServers clears
    // it first). If none are found, the walk from the roots uses the short domain.
    if (!config.UseServers)
        GetDnsServers(servers);
    if (servers.empty())
        servers = WalkToNameServers(config.RootServers, shortDomain);
    std::vector<std::string> answers, authorities;
    // The full domain is asked first, then the short one if it differs. A successful MX query
    // always has answers, so front() has an element.
    if (DnsQuery(servers, domain, kDnsTypeMX, answers, authorities) ||
        (shortDomain != domain && DnsQuery(servers, shortDomain, kDnsTypeMX, answers, authorities)))
        return answers.front();
    return {};
}

}  // namespace crashreport
