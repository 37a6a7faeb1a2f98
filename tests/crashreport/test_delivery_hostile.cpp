// Every send ends in bounded time, whatever its peer does: hostile SMTP,
// HTTP and DNS peers on loopback (tests/servers/hostilepeer.py and
// dnsserver.py) against short delivery limits. Each send runs on a thread
// of its own, which the test waits for with a bound far above the limits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "crashreport/DeliverySupport.h"
#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptHttp.h"
#include "crashreport/engine/voskExceptSmtp.h"

using namespace crashreport;
using namespace deliverytest;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

// Far above the limits below: a send still running then hangs.
constexpr auto kBound = std::chrono::seconds(60);

class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        TDeliveryLimits limits;
        limits.ConnectMs = 3000;
        limits.ReplyWaitMs = 2000;
        limits.SendWaitMs = 2000;
        limits.SessionBaseMs = 6000;
        limits.SessionBytesPerSecond = 0x7FFFFFFF;
        SetDeliveryLimits(limits);
        // More than the socket buffers of both ends hold.
        WriteAll(dir_ / "big.bin", std::string(12 << 20, 'x'));
    }
    void TearDown() override
    {
        SetDeliveryLimits(savedLimits_);
        SetDnsConfig(savedDns_);
    }

    // The send's result, once it ended within the bound.
    static bool EndsInTime(const std::function<bool()>& Send, bool& Result)
    {
        std::future<bool> done = std::async(std::launch::async, [&] {
            TWinsockSession winsock(MAKEWORD(1, 1));
            return Send();
        });
        if (done.wait_for(kBound) != std::future_status::ready)
            return false;
        Result = done.get();
        return true;
    }

    TempDir dir_;

private:
    TDeliveryLimits savedLimits_ = GetDeliveryLimits();
    TDnsConfig savedDns_ = GetDnsConfig();
};

}  // namespace

TEST_F(HostilePeers, SmtpSessionsEndWithinTheirBound)
{
    const struct {
        const char* mode;
        bool attachment;
    } cases[] = {
        {"smtp-stop-reading", true},  // stops reading after 354, amid a large attachment
        {"smtp-drip", false},         // a greeting one byte at a time, for ever
        {"smtp-endless", false},      // "220-" lines, for ever
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HostilePeer peer(c.mode);
        TSendContext context;
        context.SmtpServer = "127.0.0.1";
        context.SmtpPort = peer.Port();
        context.MailSubject = "bug report";
        context.MailBody = "text";
        if (c.attachment)
            context.Files = {{dir_ / "big.bin", "big.bin", "big"}};
        bool sent = true;
        ASSERT_TRUE(EndsInTime([&] { return SmtpSendMail("a@example.org", context); }, sent));
        EXPECT_FALSE(sent);
        EXPECT_FALSE(peer.Log().empty());  // the peer was reached
    }
}

TEST_F(HostilePeers, HttpUploadsEndWithinTheirBound)
{
    const struct {
        const char* mode;
        bool attachment;
    } cases[] = {
        {"http-stop-reading", true},  // reads the headers, then nothing amid a large body
        {"http-drip", false},         // an answer one byte at a time, never ending its header
        {"http-continue", false},     // "100 Continue", again and again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HostilePeer peer(c.mode);
        TSendContext context;
        context.HttpServer = "http://127.0.0.1/report";
        context.HttpPort = peer.Port();
        context.Fields = {{"Build", "1.2.3"}};
        if (c.attachment)
            context.Files = {{dir_ / "big.bin", "big.bin", "Big"}};
        bool sent = true;
        ASSERT_TRUE(EndsInTime([&] { return HttpUpload(context); }, sent));
        EXPECT_FALSE(sent);
        EXPECT_FALSE(peer.Log().empty());
    }
}

// A reply that is not the answer to the query (another identifier) does not
// hide the right one behind it; replies that never come or are never right
// end the query at its time-out.
TEST_F(HostilePeers, DnsQueriesListenForTheRightReplyUntilTheirTimeOut)
{
    DnsTestServer dns(R"([
        {"name": "late.test", "type": "MX", "answer": [["MX", 10, "mx.late.test"]], "damage": "wrong-id-first"},
        {"name": "flood.test", "type": "MX", "answer": [["MX", 10, "mx.flood.test"]], "damage": "wrong-id-flood"},
        {"name": "silent.test", "type": "MX", "damage": "no-reply"}
    ])",
                      {"127.0.0.2"});
    TDnsConfig config;
    config.UseServers = true;
    config.Servers = {"127.0.0.2"};
    config.Port = static_cast<uint16_t>(dns.Port());
    config.ReplyWaitMs = 3000;
    SetDnsConfig(config);
    const struct {
        const char* domain;
        const char* exchanger;  // "" for none
    } cases[] = {{"late.test", "mx.late.test"}, {"flood.test", ""}, {"silent.test", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        std::vector<std::string> answers, authorities;
        bool found = false;
        ASSERT_TRUE(
            EndsInTime([&] { return DnsQuery(config.Servers, c.domain, kDnsTypeMX, answers, authorities); }, found));
        EXPECT_EQ(found, *c.exchanger != 0);
        EXPECT_EQ(answers, *c.exchanger != 0 ? std::vector<std::string>{c.exchanger} : std::vector<std::string>{});
    }
}
