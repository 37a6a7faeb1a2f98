// Defaults, items and the collection of the transfer component.
#include <gtest/gtest.h>

#include "webtransfer/EventLog.h"
#include "webtransfer/WebTransfer.h"

using namespace testsupport;
using namespace webtransfer;

TEST(WebTransferComponent, DefaultsOfPropertiesAndTexts)
{
    TWebTransfer t;
    EXPECT_EQ(t.Agent, "WebTransfer");
    EXPECT_EQ(t.Proxy + t.ProxyUserID + t.ProxyPassword, "");
    EXPECT_EQ(t.Timeout, 0);
    EXPECT_FALSE(t.FTPPassive || t.HTTPKeepAliveAuthentication || t.CreateUniqueFilenames || t.AlwaysOnTop);
    EXPECT_TRUE(t.ShowDialog && t.ShowDialogOnTop && t.ShowServer && t.ShowFileName && t.DlgShowCancel);
    EXPECT_FALSE(t.ShowTime || t.ShowElapsedTime || t.ShowCompletion || t.ShowOpenFile || t.ShowOpenFolder ||
                 t.DlgShowCloseBtn);
    const std::string texts[] = {t.DlgCaption,       t.DlgDwnload,          t.DlgUpload,        t.DlgCopying,
                                 t.DlgCompleted,     t.DlgFileLabel,        t.DlgProgressLabel, t.DlgRateLabel,
                                 t.DlgTimeLabel,     t.DlgElapsedTimeLabel, t.DlgFileOfLabel,   t.DlgFromServerLabel,
                                 t.DlgToServerLabel, t.DlgCancel,           t.DlgClose,         t.DlgOpenFile,
                                 t.DlgOpenFolder,    t.DlgTimeSec,          t.DlgTimeMin};
    const std::string expected[] = {"Downloading",
                                    "Downloading",
                                    "Uploading",
                                    "Copying",
                                    "completed",
                                    "File :",
                                    "Progress :",
                                    "Transfer rate :",
                                    "Estimated time left :",
                                    "Elapsed time :",
                                    "of",
                                    "from",
                                    "to",
                                    "Cancel",
                                    "Close",
                                    "Open file",
                                    "Open folder",
                                    "sec",
                                    "minutes"};
    for (size_t i = 0; i < std::size(texts); ++i)
        EXPECT_EQ(texts[i], expected[i]) << i;
    EXPECT_EQ(t.Version(), "2.4.1.0");
    t.SetVersion("9");
    EXPECT_EQ(t.Version(), "2.4.1.0");
    EXPECT_EQ(t.Items().Count(), 0);
    EXPECT_EQ(t.Items().Owner(), &t);

    TWebTransferItem* item = t.Items().Add();
    EXPECT_EQ(item->FTPPort, 21);
    EXPECT_EQ(item->Protocol, TWebTransferProtocol::wpHttp);
    EXPECT_EQ(item->HTTPCommand, TWebTransferHTTPCommand::hcPost);
    EXPECT_EQ(item->Authenticate, TWebTransferAuthentication::waNever);
    EXPECT_TRUE(item->Active);
    EXPECT_FALSE(item->CopyNewerOnly || item->Succeeded || item->NotNewer || item->Cancelled);
    EXPECT_EQ(item->FileDate, 0);
}

TEST(WebTransferComponent, ItemsAssignAndCount)
{
    TWebTransfer t;
    t.ShowDialog = false;
    TWebTransferItem* a = t.Items().Add();
    a->URL = "u";
    a->TargetDir = "d";
    a->HTTPUserID = "user";
    a->FTPPort = 2121;
    a->Protocol = TWebTransferProtocol::wpFtp;
    a->Succeeded = true;
    TWebTransferItem* b = t.Items().Add();
    b->Assign(*a);
    EXPECT_EQ(b->URL, "u");
    EXPECT_EQ(b->HTTPUserID, "user");
    EXPECT_EQ(b->FTPPort, 2121);
    EXPECT_EQ(b->Protocol, TWebTransferProtocol::wpFtp);
    EXPECT_FALSE(b->Succeeded) << "results are not copied";
    EXPECT_EQ(b->Index(), 1);
    b->Active = false;
    EXPECT_EQ(t.Items().CountActive(), 1);

    // An FTP item without a host cannot connect.
    EventLog log(t);
    t.Execute();
    EXPECT_FALSE(a->Succeeded);
    EXPECT_EQ(Join(log.Problems()), "Error 6\nErrorInfo 6 Cannot connect to FTP server \n");
    t.Items().Delete(0);
    EXPECT_EQ(t.Items().Count(), 1);
    EXPECT_EQ(b->Index(), 0);
}

TEST(WebTransferComponent, UrlAndPathHelpers)
{
    EXPECT_EQ(UrlFileName("a/b\\c.txt"), "c.txt");
    EXPECT_EQ(UrlFileName("http://h/x/f.zip?v=1"), "f.zip?v=1");
    EXPECT_EQ(UrlHostName("http://host:81/a/b"), "host:81");
    EXPECT_EQ(UrlHostName("file://server\\share/x"), "server");
    EXPECT_EQ(TWebTransfer::UrlHostPart("http://u:p@host:81/a@b"), "host:81");
    EXPECT_EQ(TWebTransfer::UrlHostPart("http://host/a@b"), "host");
    EXPECT_EQ(JoinPath("", "n"), "n");
    EXPECT_EQ(JoinPath("C:\\d\\", "n"), "C:\\d\\n");
    EXPECT_EQ(JoinPath("C:\\d", "n"), "C:\\d\\n");
}

// Only the password of a URL's user part becomes "***", wherever the URL
// stands in a text; everything else stays as written.
TEST(WebTransferComponent, HideUrlPasswordsShowsNoPassword)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"http://User:PassWORD@host:81/a", "http://User:***@host:81/a"},
        {"Unable to download \"ftp://u:p@h/x\". Also http://v:q@k",
         "Unable to download \"ftp://u:***@h/x\". Also http://v:***@k"},
        {"http://u:p@ss:w@host/a?b=c", "http://u:***@host/a?b=c"},  // an "@" of the password too
        {"http://user@host/a", "http://user@host/a"},               // no password
        {"http://host:81/a@b:c", "http://host:81/a@b:c"},           // "@" and ":" of the path
        {"mail a@b:c, see http://h", "mail a@b:c, see http://h"},
        {"http://u:@host", "http://u:***@host"},
        {"no url at all", "no url at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HideUrlPasswords(c.text), c.shown) << c.text;
}
