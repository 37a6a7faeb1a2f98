/*
 * Runs one FTP or HTTP upload command of webtool as a single transfer item. RunFtpOrUploadCommand
 * turns exceptions into exit code 2 around RunCommand. RunCommand reads the arguments with
 * ReadCommandArgs and creates a TWebTransfer with the caller's printers and three more handlers.
 * It then fills its only item through SetUpUploadItem or SetUpFtpItem, executes it, and prints any
 * FTP listing and the success flag. SetUpFtpItem gets host, port, credentials and path from
 * ParseFtpUrl.
 */
#include "WebtoolFtp.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/SysUtils.h"

using namespace webtransfer;

namespace webtool {

namespace {

// The exact, case-sensitive names IsFtpOrUploadCommand accepts; "get" is not among them, so main
// handles it itself.
const char* const kCommands[] = {"ftp-get", "ftp-put", "ftp-list", "ftp-delete", "ftp-test", "upload"};

// A '*' or '?' in a name selects the multi-file FTP protocols.
bool HasMask(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// The parts of ftp://[user:password@]host[:port]/path (also without the scheme).
struct FtpUrl {
    std::string host, user, password, path;
    int port = 21;
};

FtpUrl ParseFtpUrl(const std::string& url)
{
    FtpUrl parts;
    std::string rest = url;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest.erase(0, scheme + 3);
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    parts.path = slash == std::string::npos ? std::string() : rest.substr(slash);
    // The last '@' ends the credentials, so a password may contain '@'. The first ':' in the
    // credentials splits user from password, so a password may also contain ':'.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = authority.substr(0, at);
        authority.erase(0, at + 1);
        const size_t colon = credentials.find(':');
        parts.user = credentials.substr(0, colon);
        if (colon != std::string::npos)
            parts.password = credentials.substr(colon + 1);
    }
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        // A port StrToIntDef cannot read becomes 21, the same as no port.
        parts.port = rtl::StrToIntDef(authority.substr(colon + 1), 21);
        authority.erase(colon);
    }
    parts.host = authority;
    return parts;
}

// Prints only when the transfer filled FTPFileDetails; a failed or non-list item prints nothing.
void PrintListing(const TWebTransferItem& item, void (*print)(const std::string&))
{
    if (!item.FTPFileDetails)
        return;
    for (int i = 0; i < item.FTPFileDetails->Count(); ++i) {
        const TFileDetailItem& entry = *item.FTPFileDetails->Items(i);
        // The size is joined from its two 32-bit halves, e.g. SizeHigh 1 and SizeLow 5 give
        // 4294967301.
        const uint64_t size = (static_cast<uint64_t>(entry.SizeHigh) << 32) | entry.SizeLow;
        print("Entry name=" + entry.Name + " size=" + std::to_string(size) +
              ((entry.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? " folder" : ""));
    }
}

}  // namespace

int Usage()
{
    std::fprintf(stderr,
                 "usage: webtool get URL TARGETDIR [--user U --password P] [--dialog]\n"
                 "       webtool ftp-get URL TARGETDIR | ftp-put FILE URL | ftp-list URL MASK | ftp-delete URL |\n"
                 "               ftp-test HOST[:PORT]   [--user U --password P] [--passive] [--dialog]\n"
                 "       webtool upload FILE URL [--put] [--dialog]\n");
    return 2;
}

bool IsFtpOrUploadCommand(const std::string& command)
{
    for (const char* name : kCommands)
        if (command == name)
            return true;
    return false;
}

namespace {

// The command line of one command: its positional arguments and options.
struct CommandArgs {
    std::string command;
    std::vector<std::string> positional;
    std::string user, password;
    bool userGiven = false, passwordGiven = false, passive = false, put = false, dialog = false;
};

// False for an option this command does not take or a wrong number of
// positional arguments.
bool ReadCommandArgs(int argc, char** argv, CommandArgs& args)
{
    // argv[1] must exist; main calls this only when argc is at least 2.
    args.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // A trailing --user or --password with no value reaches the "--" branch and makes the
        // command line invalid.
        if (arg == "--user" && i + 1 < argc) {
            args.user = argv[++i];
            args.userGiven = true;
        } else if (arg == "--password" && i + 1 < argc) {
            args.password = argv[++i];
            args.passwordGiven = true;
        } else if (arg == "--passive") {
            args.passive = true;
        } else if (arg == "--put" && args.command == "upload") {
            args.put = true;
        } else if (arg == "--dialog") {
            args.dialog = true;
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            args.positional.push_back(arg);
        }
    }
    // ftp-delete and ftp-test take one positional argument, every other command two, so "ftp-list
    // URL" without a mask is a usage error.
    const size_t wanted = args.command == "ftp-delete" || args.command == "ftp-test" ? 1 : 2;
    return args.positional.size() == wanted;
}

void SetUpUploadItem(const CommandArgs& args, TWebTransferItem& item)
{
    item.Protocol = TWebTransferProtocol::wpHttpUpload;
    item.URL = args.positional[1];
    item.TargetDir = rtl::ExtractFilePath(args.positional[0]);
    item.TargetFilename = rtl::ExtractFileName(args.positional[0]);
    item.HTTPCommand = args.put ? TWebTransferHTTPCommand::hcPut : TWebTransferHTTPCommand::hcPost;
}

void SetUpFtpItem(const CommandArgs& args, TWebTransferItem& item)
{
    const std::string& command = args.command;
    const bool upload = command == "ftp-put";
    // ftp-put reads its URL from the second positional argument, the others from the first. For
    // ftp-test that is HOST[:PORT], which ParseFtpUrl reads as an authority with an empty path.
    FtpUrl url = ParseFtpUrl(command == "ftp-test" ? args.positional[0] : args.positional[upload ? 1 : 0]);
    item.FTPHost = url.host;
    item.FTPPort = url.port;
    // An option that is given wins even when its value is empty; only an absent option falls back
    // to the URL's credentials.
    item.FTPUserID = args.userGiven ? args.user : url.user;
    item.FTPPassword = args.passwordGiven ? args.password : url.password;
    if (command == "ftp-get") {
        item.Protocol = HasMask(UrlFileName(url.path)) ? TWebTransferProtocol::wpMultiFtp : TWebTransferProtocol::wpFtp;
        item.URL = url.path;
        item.TargetDir = args.positional[1];
    } else if (upload) {
        const std::string& file = args.positional[0];
        item.Protocol = HasMask(rtl::ExtractFileName(file)) ? TWebTransferProtocol::wpMultiFtpUpload
                                                            : TWebTransferProtocol::wpFtpUpload;
        item.URL = file;
        // With path "/in/b.txt" the folder is "/in/" and the name "b.txt". With "/in/" the name
        // stays empty. A masked upload keeps only the folder.
        const size_t slash = url.path.rfind('/');
        item.TargetDir = slash == std::string::npos ? url.path : url.path.substr(0, slash + 1);
        if (item.Protocol == TWebTransferProtocol::wpFtpUpload && slash != std::string::npos)
            item.TargetFilename = url.path.substr(slash + 1);
    } else if (command == "ftp-list") {
        item.Protocol = TWebTransferProtocol::wpFtpList;
        std::string folder = url.path;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        item.URL = folder + args.positional[1];
    } else if (command == "ftp-delete") {
        item.Protocol = TWebTransferProtocol::wpFtpDelete;
        const size_t slash = url.path.rfind('/');
        // The folder keeps its trailing '/'; a path without any '/' gives an empty folder.
        item.TargetDir = slash == std::string::npos ? std::string() : url.path.substr(0, slash + 1);
        item.URL = url.path;
    } else {
        item.Protocol = TWebTransferProtocol::wpFtpTest;
    }
}

int RunCommand(int argc, char** argv, void (*assignPrinters)(TWebTransfer&), void (*print)(const std::string&))
{
    CommandArgs args;
    if (!ReadCommandArgs(argc, argv, args))
        return Usage();

    TWebTransfer transfer;
    transfer.ShowDialog = args.dialog;
    transfer.FTPPassive = args.passive;
    // The caller's printers are assigned first; the three handlers below add the multi-file and
    // delete events, which those printers do not set.
    assignPrinters(transfer);
    transfer.OnMultiFTPFileDone = [print](TWebTransfer*, const std::string& name) {
        print("MultiFTPFileDone Filename=" + name);
    };
    transfer.OnRemovedFile = [print](TWebTransfer*, int idx) { print("RemovedFile idx=" + std::to_string(idx)); };
    transfer.OnRemovedFileFailed = [print](TWebTransfer*, int idx) {
        print("RemovedFileFailed idx=" + std::to_string(idx));
    };
    TWebTransferItem* item = transfer.Items().Add();
    if (args.command == "upload")
        SetUpUploadItem(args, *item);
    else
        SetUpFtpItem(args, *item);

    transfer.Execute();
    // The listing is printed after Execute so it holds the server's entries.
    PrintListing(*item, print);
    print(std::string("Succeeded=") + (item->Succeeded ? "1" : "0"));
    return item->Succeeded ? 0 : 1;
}

}  // namespace

int RunFtpOrUploadCommand(int argc, char** argv, void (*assignPrinters)(TWebTransfer&),
                          void (*print)(const std::string&))
{
    try {
        // Any exception is printed in the "webtool get" format and gives exit code 2.
        return RunCommand(argc, argv, assignPrinters, print);
    } catch (const rtl::Exception& error) {
        print(std::string("Exception ") + error.ClassName() + ": " + error.Message());
    } catch (const std::exception& error) {
        print(std::string("Exception: ") + error.what());
    }
    return 2;
}

}  // namespace webtool
