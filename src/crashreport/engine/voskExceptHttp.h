// HTTP upload of the crash reporter: one HTTP/1.1 POST of type
// multipart/form-data over its own TCP connection (voskExceptSmtp.h's
// connection code), a form field per report field and a file field per
// attachment, optionally through the web proxy and with Basic
// authorization. A redirect answer (302) to a web address opens that
// address in the user's browser, so that a server can show a page after the
// upload.
//
// Runs on the sending thread; the whole upload is one session of the
// connection's limits (voskExceptConnection.h), whose deadline grows with
// the size of the body. Windows Sockets must be started by the caller.
// Nothing here raises.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "crashreport/engine/voskExceptSmtp.h"

namespace crashreport {

// Which proxy the upload uses: with UseSystemProxy the system's web proxy
// setting, unless Proxy is given, which then serves instead (both in the
// system setting's form, "host:port" or "http=host:port ftp=...").
struct TUploadConfig {
    bool UseSystemProxy = true;
    std::string Proxy;
};
void SetUploadConfig(const TUploadConfig& Config);
TUploadConfig GetUploadConfig();

// The WinInet proxy setting; false (and empty) when WinInet is missing or
// no proxy is set.
bool GetSystemProxy(std::string& Proxy);
// Drops everything up to and including "://"; from a list with "http=" only
// the first word after it (ended by a blank or ";") is kept.
std::string StripProxyText(const std::string& Text);

// Reads the server's answer (waiting at most the reply wait for each piece),
// passing over a few interim "100" answers, and judges it with
// CheckHttpStatus. False when the connection's deadline passes first.
bool ReadHttpReply(TConnection& Connection);
// True for status 200 and for 302; a 302's Location is opened in the
// browser when WebAddressToOpen takes it, and never otherwise (a debugger
// line says so).
bool CheckHttpStatus(const std::string& Reply);
// A web address from the network as it may be opened: a well-formed http://
// or https:// address (a host name or address, perhaps a port, no user
// information) without quotes, blanks or control characters anywhere; what
// follows the host is re-encoded (every byte an address may not hold, a
// lone "%" and "'" as %XX). False, and Address empty, for anything else.
bool WebAddressToOpen(const std::string& Location, std::string& Address);

// Sends one file part of Size bytes (nothing for an empty file) of the body
// of Boundary, moving the progress position per block. False when the file
// can't be read whole, a send fails, or the file holds the boundary (it
// changed since the boundary was chosen; the boundary is not sent).
bool UploadAttachmentPart(TConnection& Connection, const TSendFile& File, int64_t Size, const std::string& Boundary,
                          const TSendContext& Context);

// Uploads the context's fields and files to its HTTP server (through a proxy
// the request line carries the whole address), as one body whose boundary
// (quoted in the header) occurs in none of them. True when the server
// answered 200 or 302.
bool HttpUpload(const TSendContext& Context);

}  // namespace crashreport
