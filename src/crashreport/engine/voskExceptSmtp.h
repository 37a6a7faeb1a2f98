// The crash reporter's SMTP client: one plain TCP session (no TLS) that
// mails a bug report as one MIME multipart message, the report text as body
// and the attachments in Base64, optionally after AUTH LOGIN. Without a
// configured server the mail goes straight to the recipient's mail
// exchanger (voskExceptDns.h).
//
// Also home of what the report's delivery channels share beyond the
// connection (voskExceptConnection.h): the send context (the settings'
// values, the files and the progress window of one send), the connection
// code and the choice of a multipart boundary. The HTTP upload (voskExceptHttp.h)
// builds on them. Every session is bounded: each step by its time-out and
// the whole by a deadline that grows with the size of the mail.
//
// Runs on the sending thread; Windows Sockets must be started by the caller
// (TWinsockSession). Nothing here raises; every routine answers false on
// failure. No routine writes a credential into a text other than the
// protocol's own field for it.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crashreport/engine/voskExceptConnection.h"
#include "crashreport/engine/voskExceptMime.h"
#include "crashreport/support/voskStrings.h"

namespace crashreport {

struct IProgressAlert;
class TIVESettings;

// One file of a send: the file on disk, the name the receiver sees, and the
// form field it is uploaded as.
struct TSendFile {
    std::string FileName;
    std::string SendAsName;
    std::string FieldName;
};

// The inputs of one delivery, filled by the dispatcher from the settings.
struct TSendContext {
    std::string SmtpServer;  // empty: the recipient's mail exchanger
    int SmtpPort = 25;
    std::string SmtpAccount;
    std::string SmtpPassword;
    std::string MailFrom;  // empty: the recipients text
    std::string MailSubject;
    std::string MailBody;

    std::string HttpServer;  // such as "http://host/path"
    int HttpPort = 80;
    std::string HttpAccount;
    std::string HttpPassword;
    std::vector<std::pair<std::string, std::string>> Fields;  // form fields of the upload

    std::vector<TSendFile> Files;
    IProgressAlert* Progress = nullptr;  // may be nil
    TIVESettings* Settings = nullptr;    // captions of the progress areas; nil: none
};

// Progress of a send: an area with the caption of the named setting (nil or
// unset: no caption), the next area, the position inside the area. All do
// nothing without a progress window; the first two also let its thread
// handle its messages.
void AddProgressArea(const TSendContext& Context, const char* CaptionName, int64_t Weight);
void AdvanceProgress(const TSendContext& Context);
void SetProgressPosition(const TSendContext& Context, int Position);

// File size, or -1 when the file can't be opened.
int64_t SendFileSize(const std::string& FileName);

// A boundary for one multipart body (NewMultipartBoundary) that occurs
// nowhere in Text nor in the bytes of Files (those that can be read), so
// that no value or file can end its part or forge another; empty when every
// boundary tried occurs there.
std::string ChooseMultipartBoundary(std::string_view Text, const std::vector<TSendFile>& Files);
// Feeds the first Size bytes of a file (all of it for -1) to Scan; false
// when it can't be read.
bool ScanFileForBoundary(const std::string& FileName, int64_t Size, TBoundaryScan& Scan);

// Mail text ready for the DATA phase: every line ends in CR LF, and every line
// that begins with "." gets a second one (the receiver removes it again).
std::string StuffMailText(std::string_view Text);
// "7 Mar 2024 09:05:01 UT" (UTC now).
std::string SmtpDateText();
// "<" + the system time as a file time in 16 hexadecimal digits + "@voskExcept>".
std::string SmtpMessageId();

// Connects to Server (dotted address or host name) and Port, advancing
// the progress once after resolving and once after connecting.
bool SmtpConnect(const std::string& Server, int Port, TConnection& Connection, const TSendContext& Context);
// Sends all of Text.
bool SmtpSend(TConnection& Connection, std::string_view Text);
// Reads one reply, waiting at most the reply wait for each piece, up to its
// last line ("250 OK", and "250" without text). True when the reply begins
// with ExpectedCode. With AuthLogin given, a line announcing AUTH with LOGIN
// among its mechanisms ("AUTH LOGIN PLAIN", "AUTH=LOGIN") sets it.
bool SmtpReadReply(TConnection& Connection, std::string_view ExpectedCode, bool* AuthLogin = nullptr);
// Sends Command + CR LF when Command is not empty, then reads the reply.
bool SmtpCommand(TConnection& Connection, std::string_view Command, std::string_view ExpectedCode,
                 bool* AuthLogin = nullptr);

// Sends one attachment as a Base64 part of the multipart body of Boundary
// (nothing for an empty file). False when the file can't be read whole or a
// send fails.
bool SendAttachmentPart(TConnection& Connection, const TSendFile& File, const std::string& Boundary,
                        const TSendContext& Context);
// Adds the progress areas of one session.
void PlanSmtpProgress(bool NeedsLookup, const TSendContext& Context);

// Mails the report to Recipients (";" or "," between addresses), within
// the deadline of a session of its size. True when the server accepted the
// message. A failure after the message text was begun drops the
// connection without the terminating ".", so the server delivers nothing.
bool SmtpSendMail(const std::string& Recipients, const TSendContext& Context);

}  // namespace crashreport
