// webtool get URL TARGETDIR [--user U --password P] [--dialog]
// (and the FTP and upload commands of WebtoolFtp.h)
//
// Downloads (http:// and https:// URLs) or copies (paths, file:// and UNC
// names) one file into TARGETDIR with the transfer component, printing every
// event with its arguments, one per line, and finally the item's success
// flag. Exit code 0 when the item succeeded, 1 when it failed, 2 on a usage
// error or an exception.
#include <cstdio>
#include <exception>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransfer.h"
#include "WebtoolFtp.h"

using namespace webtransfer;

namespace {

void Print(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return rtl::SameText(text.substr(0, prefix.size()), prefix);
}

void AssignPrinters(TWebTransfer& t)
{
    t.OnFileStart = [](TWebTransfer*, int idx) { Print("FileStart idx=" + std::to_string(idx)); };
    t.OnFileDone = [](TWebTransfer*, int idx) { Print("FileDone idx=" + std::to_string(idx)); };
    t.OnCopyProgress = [](TWebTransfer*, int fileidx, uint32_t size, uint32_t totsize) {
        Print("CopyProgress fileidx=" + std::to_string(fileidx) + " size=" + std::to_string(size) +
              " totsize=" + std::to_string(totsize));
    };
    t.OnCopyDone = [](TWebTransfer*) { Print("CopyDone"); };
    t.OnError = [](TWebTransfer*, int code) { Print("Error ErrorCode=" + std::to_string(code)); };
    t.OnErrorInfo = [](TWebTransfer*, int code, const std::string& info) {
        Print("ErrorInfo ErrorCode=" + std::to_string(code) + " ErrorInfo=" + info);
    };
    t.OnURLNotFound = [](TWebTransfer*, const std::string& url) { Print("URLNotFound url=" + url); };
    t.OnConnectError = [](TWebTransfer*) { Print("ConnectError"); };
    t.OnCopyCancel = [](TWebTransfer*) { Print("CopyCancel"); };
    t.OnCopyOverWrite = [](TWebTransfer*, const std::string& target, bool& allow) {
        Print("CopyOverWrite tgtfile=" + target + " allow=" + (allow ? "1" : "0"));
    };
    t.OnNoNewFileFound = [](TWebTransfer*, const std::string& target, TDateTime current, TDateTime server) {
        Print("NoNewFileFound tgtfile=" + target + " curdate=" + std::to_string(current) +
              " newdate=" + std::to_string(server));
    };
    t.OnBeforeDialogShow = [](TWebTransfer*, rtl::TForm* dialog) {
        Print("BeforeDialogShow ADialog=" + dialog->Caption());
    };
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && webtool::IsFtpOrUploadCommand(argv[1]))
        return webtool::RunFtpOrUploadCommand(argc, argv, AssignPrinters, Print);
    if (argc < 4 || std::string(argv[1]) != "get")
        return webtool::Usage();
    const std::string url = argv[2];
    const std::string targetDir = argv[3];
    std::string user, password;
    bool dialog = false;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--user" && i + 1 < argc)
            user = argv[++i];
        else if (arg == "--password" && i + 1 < argc)
            password = argv[++i];
        else if (arg == "--dialog")
            dialog = true;
        else
            return webtool::Usage();
    }
    try {
        TWebTransfer transfer;
        transfer.ShowDialog = dialog;
        AssignPrinters(transfer);
        TWebTransferItem* item = transfer.Items().Add();
        item->URL = url;
        item->TargetDir = targetDir;
        const bool web = StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
        item->Protocol = web ? TWebTransferProtocol::wpHttp : TWebTransferProtocol::wpFile;
        item->HTTPUserID = user;
        item->HTTPPassword = password;
        // With the dialog a 401 brings up the login form.
        item->Authenticate = dialog ? TWebTransferAuthentication::waAuto : TWebTransferAuthentication::waNever;
        transfer.Execute();
        Print(std::string("Succeeded=") + (item->Succeeded ? "1" : "0"));
        return item->Succeeded ? 0 : 1;
    } catch (const rtl::Exception& error) {
        Print(std::string("Exception ") + error.ClassName() + ": " + error.Message());
    } catch (const std::exception& error) {
        Print(std::string("Exception: ") + error.what());
    }
    return 2;
}
