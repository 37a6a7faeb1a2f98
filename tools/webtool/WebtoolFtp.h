// The FTP and HTTP upload commands of webtool:
//   webtool ftp-get URL TARGETDIR      (a mask such as *.txt in the last segment: every match)
//   webtool ftp-put FILE URL           (a mask in FILE: every match; URL ending in "/": the folder)
//   webtool ftp-list URL MASK
//   webtool ftp-delete URL
//   webtool ftp-test HOST[:PORT]
//   webtool upload FILE URL [--put]
// FTP URLs are ftp://[user:password@]host[:port]/path; the FTP commands take
// --user U --password P (overriding the URL's) and --passive, every command
// --dialog. Events and the result are printed as "webtool get" prints them.
#pragma once

#include <string>

#include "webtransfer/WebTransfer.h"

namespace webtool {

bool IsFtpOrUploadCommand(const std::string& command);
// Prints the usage of every webtool command on standard error; answers 2.
int Usage();
// Exit code 0 when the item succeeded, 1 when it failed, 2 on a usage error.
int RunFtpOrUploadCommand(int argc, char** argv, void (*assignPrinters)(webtransfer::TWebTransfer&),
                          void (*print)(const std::string&));

}  // namespace webtool
