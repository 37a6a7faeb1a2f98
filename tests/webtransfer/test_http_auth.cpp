// Basic authorization, the login prompt and the proxy settings of HTTP
// downloads. WinInet keeps credentials it has seen, so every scenario has a
// server of its own.
#include <gtest/gtest.h>

#include <memory>

#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "webtransfer/EventLog.h"
#include "webtransfer/HttpTestServer.h"
#include "webtransfer/WebTransfer.h"
#include "webtransfer/WtBase64.h"

using namespace testsupport;
using namespace webtransfer;

namespace {

const std::string kGoodAuth = "Basic " + EncodeBase64("joe:secret");

class HttpAuth : public ::testing::Test {
protected:
    void SetUp() override { WriteAll(served_ / "file.txt", "protected\n"); }

    std::unique_ptr<HttpTestServer> StartServer(bool needsLogin = true)
    {
        HttpTestServer::Options options;
        if (needsLogin) {
            options.user = "joe";
            options.password = "secret";
        }
        return std::make_unique<HttpTestServer>(served_.Path(), options);
    }

    std::unique_ptr<TWebTransfer> MakeTransfer(const HttpTestServer& server, TWebTransferAuthentication how,
                                               const std::string& user = "", const std::string& password = "")
    {
        auto transfer = std::make_unique<TWebTransfer>();
        transfer->ShowDialog = false;
        TWebTransferItem* item = transfer->Items().Add();
        item->URL = server.Url("file.txt");
        item->TargetDir = target_.Path();
        item->Authenticate = how;
        item->HTTPUserID = user;
        item->HTTPPassword = password;
        return transfer;
    }

    // Answers the login form from a watcher thread; "" cancels it.
    static void AnswerLogin(const std::string& caption, const std::string& user, const std::string& password,
                            bool* seen, bool* onTop = nullptr)
    {
        HWND form = WaitForWindow(caption, rtl::TForm::WindowClassName());
        *seen = form != nullptr;
        if (form == nullptr)
            return;
        if (onTop != nullptr)
            *onTop = (GetWindowLongA(form, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        if (user.empty()) {
            PostClick(FindChildByText(form, "Button", "Cancel"));
            return;
        }
        TypeText(FindChild(form, "Edit", 0), user);
        TypeText(FindChild(form, "Edit", 1), password);
        PostClick(FindChildByText(form, "Button", "OK"));
    }

    static std::string Caption(const HttpTestServer& server)
    {
        return "Connect to 127.0.0.1:" + std::to_string(server.Port());
    }

    TempDir served_;
    TempDir target_;
};

}  // namespace

TEST_F(HttpAuth, WithoutCredentialsAndWaNeverThe401IsAnError)
{
    auto server = StartServer();
    auto transfer = MakeTransfer(*server, TWebTransferAuthentication::waNever);
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_FALSE(transfer->Items()[0]->Succeeded);
    EXPECT_EQ(Join(log.Problems()), "Error 401\nErrorInfo 401 Returned http error code 401\n");
    EXPECT_FALSE(FileExists(target_ / "file.txt"));
}

TEST_F(HttpAuth, CredentialsOfTheItemGoWithTheFirstRequest)
{
    auto server = StartServer();
    auto transfer = MakeTransfer(*server, TWebTransferAuthentication::waNever, "joe", "secret");
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_TRUE(transfer->Items()[0]->Succeeded) << Join(log.Lines);
    EXPECT_EQ(ReadAll(target_ / "file.txt"), "protected\n");
    const auto requests = server->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "GET /file.txt " + kGoodAuth);
}

TEST_F(HttpAuth, EmptyUserWithPasswordStillSendsTheHeader)
{
    auto server = StartServer(false);
    auto transfer = MakeTransfer(*server, TWebTransferAuthentication::waNever, "", "pw");
    transfer->Execute();
    EXPECT_TRUE(transfer->Items()[0]->Succeeded);
    ASSERT_FALSE(server->Requests().empty());
    EXPECT_EQ(server->Requests()[0], "GET /file.txt Basic " + EncodeBase64(":pw"));
}

TEST_F(HttpAuth, LoginPromptOn401WithWaAuto)
{
    auto server = StartServer();
    auto transfer = MakeTransfer(*server, TWebTransferAuthentication::waAuto);
    transfer->ShowDialog = true;  // the stay-on-top progress form must not hide the login
    EventLog log(*transfer);
    bool seen = false, onTop = false;
    {
        Watcher watcher([&] { AnswerLogin(Caption(*server), "joe", "secret", &seen, &onTop); });
        transfer->Execute();
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(onTop);
    TWebTransferItem* item = transfer->Items()[0];
    EXPECT_TRUE(item->Succeeded) << Join(log.Lines);
    EXPECT_EQ(ReadAll(target_ / "file.txt"), "protected\n");
    EXPECT_EQ(item->HTTPUserID, "") << "the login does not change the item";
    const auto requests = server->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front(), "GET /file.txt -");
    EXPECT_EQ(requests.back(), "GET /file.txt " + kGoodAuth);
}

TEST_F(HttpAuth, CancelledLoginEndsTheItemWithoutEvents)
{
    auto server = StartServer();
    auto transfer = MakeTransfer(*server, TWebTransferAuthentication::waAuto);
    EventLog log(*transfer);
    bool seen = false;
    {
        Watcher watcher([&] { AnswerLogin(Caption(*server), "", "", &seen); });
        transfer->Execute();
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(transfer->Items()[0]->Succeeded);
    EXPECT_EQ(Join(log.Problems()), "");
    EXPECT_FALSE(FileExists(target_ / "file.txt"));
}

TEST_F(HttpAuth, WaAlwaysAsksBeforeTheFirstRequest)
{
    auto server = StartServer();
    auto transfer = MakeTransfer(*server, TWebTransferAuthentication::waAlways, "joe", "");
    bool seen = false;
    {
        Watcher watcher([&] { AnswerLogin(Caption(*server), "joe", "secret", &seen); });
        transfer->Execute();
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(transfer->Items()[0]->Succeeded);
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /file.txt " + kGoodAuth);

    // Cancelled before any request: nothing reaches the server.
    auto cancelled = MakeTransfer(*server, TWebTransferAuthentication::waAlways);
    EventLog log(*cancelled);
    {
        Watcher watcher([&] { AnswerLogin(Caption(*server), "", "", &seen); });
        cancelled->Execute();
    }
    EXPECT_FALSE(cancelled->Items()[0]->Succeeded);
    EXPECT_EQ(Join(log.Problems()), "");
    EXPECT_EQ(server->Requests().size(), 1u);
}

// Proxy credentials are put into the URL for WinInet, never into what a
// person or a log sees: the login caption and the events.
TEST_F(HttpAuth, ProxyCredentialsStayOutOfCaptionsAndEvents)
{
    auto server = StartServer();
    auto transfer = MakeTransfer(*server, TWebTransferAuthentication::waAuto);
    transfer->ProxyUserID = "proxyuser";
    transfer->ProxyPassword = "proxypass";
    EXPECT_EQ(transfer->AddProxyCredentials("HtTp://host/x"), "http://proxyuser:proxypass@host/x");
    EXPECT_EQ(transfer->AddProxyCredentials("ftp://host/x"), "ftp://host/x");
    bool seen = false;
    {
        // The server refuses the URL's credentials, so the prompt comes.
        Watcher watcher([&] { AnswerLogin(Caption(*server), "", "", &seen); });
        transfer->Execute();
    }
    EXPECT_TRUE(seen) << "caption without credentials";

    std::string refusedUrl;
    {
        TempDir empty;
        HttpTestServer gone(empty.Path());
        refusedUrl = gone.Url("x.bin");
    }
    transfer->Items()[0]->URL = refusedUrl;
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_EQ(Join(log.Problems()), "URLNotFound " + refusedUrl + "\n");
}

TEST_F(HttpAuth, NamedProxyCarriesTheRequest)
{
    // The test server also answers requests in proxy form (absolute URLs).
    // (Wine's WinInet does not answer a proxy's 407 with the credentials in
    // the URL, so the proxy here asks for none.)
    auto proxy = StartServer(false);
    auto transfer = std::make_unique<TWebTransfer>();
    transfer->ShowDialog = false;
    transfer->Proxy = "127.0.0.1:" + std::to_string(proxy->Port());
    transfer->ProxyUserID = "pu";
    transfer->ProxyPassword = "pp";
    TWebTransferItem* item = transfer->Items().Add();
    item->URL = "http://files.example.invalid/file.txt";
    item->TargetDir = target_.Path();
    EventLog log(*transfer);
    transfer->Execute();
    EXPECT_TRUE(item->Succeeded) << Join(log.Lines);
    EXPECT_EQ(ReadAll(target_ / "file.txt"), "protected\n");
    const auto requests = proxy->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].rfind("GET http://files.example.invalid", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("/file.txt"), std::string::npos) << requests[0];
}
