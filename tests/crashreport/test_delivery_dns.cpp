// The mail-server lookup against a DNS responder on loopback (dnslib),
// reached through the server list the test gives the lookup.
#include <gtest/gtest.h>

#include <algorithm>

#include "crashreport/DeliverySupport.h"
#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptSmtp.h"

using namespace crashreport;
using namespace deliverytest;

namespace {

class DnsLookup : public ::testing::Test {
protected:
    void SetUp() override { saved_ = GetDnsConfig(); }
    void TearDown() override { SetDnsConfig(saved_); }

    // The lookup asks these servers (or, with none, walks from Roots).
    static void UseServers(const DnsTestServer& Server, const std::vector<std::string>& Servers,
                           const std::vector<std::string>& Roots = {})
    {
        TDnsConfig config;
        config.UseServers = true;
        config.Servers = Servers;
        if (!Roots.empty())
            config.RootServers = Roots;
        config.Port = static_cast<uint16_t>(Server.Port());
        SetDnsConfig(config);
    }

private:
    TDnsConfig saved_;
};

}  // namespace

TEST(MailDomain, ShortDomainKeepsTheLastThreeLabels)
{
    const struct {
        const char* address;
        const char* domain;
        const char* shortDomain;
    } cases[] = {
        {"joe@mail.dept.example.org", "mail.dept.example.org", "dept.example.org"},
        {"Joe <joe@dept.example.org>", "dept.example.org", "dept.example.org"},
        {"joe@example.org", "example.org", "example.org"},
        {"no address", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MailDomain(c.address), c.domain) << c.address;
        EXPECT_EQ(ShortDomain(MailDomain(c.address)), c.shortDomain) << c.address;
    }
}

// The machine's own list is only read here, never asked.
TEST(MailDomain, MachineDnsServersAreDottedAddresses)
{
    std::vector<std::string> servers;
    GetDnsServers(servers);
    for (size_t n = 0; n < servers.size(); ++n) {
        EXPECT_NE(inet_addr(servers[n].c_str()), INADDR_NONE) << servers[n];
        EXPECT_EQ(std::count(servers.begin(), servers.end(), servers[n]), 1) << servers[n];
    }
}

// The full domain is asked first, then its short form; the exchanger's name
// comes through a compression pointer into the question.
TEST_F(DnsLookup, AsksTheFullDomainThenTheShortOne)
{
    DnsTestServer dns(R"([{"name": "dept.example.org", "type": "MX",
                           "answer": [["MX", 10, "mx1.dept.example.org"], ["MX", 20, "mx2.example.net"]]}])",
                      {"127.0.0.2"});
    UseServers(dns, {"127.0.0.2"});
    EXPECT_EQ(MxLookup("Joe <joe@mail.dept.example.org>"), "mx1.dept.example.org");
    EXPECT_EQ(dns.Log(),
              (std::vector<std::string>{"127.0.0.2 MX mail.dept.example.org", "127.0.0.2 MX dept.example.org"}));
}

// Damaged replies are refused without a crash and without taking anything
// from them; a good reply from another server still counts.
TEST_F(DnsLookup, RefusesDamagedReplies)
{
    DnsTestServer dns(R"([
        {"name": "good.test", "type": "MX", "answer": [["MX", 10, "mx.good.test"]]},
        {"name": "wrongid.test", "type": "MX", "answer": [["MX", 10, "mx.wrongid.test"]], "damage": "wrong-id"},
        {"name": "query.test", "type": "MX", "answer": [["MX", 10, "mx.query.test"]], "damage": "not-response"},
        {"name": "failed.test", "type": "MX", "answer": [["MX", 10, "mx.failed.test"]], "damage": "error-code"},
        {"name": "short.test", "type": "MX", "answer": [["MX", 10, "mx.short.test"]], "damage": "short-record"},
        {"name": "loop.test", "type": "MX", "damage": "pointer-loop"},
        {"server": "127.0.0.2", "name": "mixed.test", "type": "MX", "damage": "pointer-loop"},
        {"server": "127.0.0.3", "name": "mixed.test", "type": "MX", "answer": [["MX", 10, "mx.mixed.test"]]}
    ])",
                      {"127.0.0.2", "127.0.0.3"});
    UseServers(dns, {"127.0.0.2"});
    const struct {
        const char* domain;
        const char* exchanger;
    } cases[] = {
        {"good.test", "mx.good.test"}, {"wrongid.test", ""}, {"query.test", ""},
        {"failed.test", ""},           {"short.test", ""},   {"loop.test", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MxLookup(std::string("a@") + c.domain), c.exchanger) << c.domain;

    UseServers(dns, {"127.0.0.2", "127.0.0.3"});
    EXPECT_EQ(MxLookup("a@mixed.test"), "mx.mixed.test");
}

// Without DNS servers the lookup walks from the root servers to the domain's
// own name servers and asks them.
TEST_F(DnsLookup, WalksFromTheRootsWithoutDnsServers)
{
    DnsTestServer dns(R"([
        {"server": "127.0.0.3", "name": "example.org", "type": "NS", "authority": [["NS", "127.0.0.4"]]},
        {"server": "127.0.0.4", "name": "example.org", "type": "NS", "answer": [["NS", "127.0.0.5"]]},
        {"server": "127.0.0.5", "name": "example.org", "type": "MX", "answer": [["MX", 10, "mx.example.org"]]}
    ])",
                      {"127.0.0.3", "127.0.0.4", "127.0.0.5"});
    UseServers(dns, {}, {"127.0.0.3"});
    EXPECT_EQ(MxLookup("joe@example.org"), "mx.example.org");
    EXPECT_EQ(dns.Log(), (std::vector<std::string>{"127.0.0.3 NS example.org", "127.0.0.4 NS example.org",
                                                   "127.0.0.5 MX example.org"}));
}

// Without a configured SMTP server the mail goes to the exchanger the
// responder names.
TEST_F(DnsLookup, MailGoesToTheExchangerFound)
{
    DnsTestServer dns(R"([{"name": "example.org", "type": "MX", "answer": [["MX", 10, "127.0.0.1"]]}])", {"127.0.0.2"});
    UseServers(dns, {"127.0.0.2"});
    SmtpTestServer smtp;
    TSendContext context;
    context.SmtpPort = smtp.Port();
    context.MailSubject = "bug report";
    context.MailBody = "text";
    TWinsockSession winsock(MAKEWORD(1, 1));
    EXPECT_TRUE(SmtpSendMail("joe@example.org", context));
    const auto mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(Value(mails[0], "header-to"), "<joe@example.org>");
}
