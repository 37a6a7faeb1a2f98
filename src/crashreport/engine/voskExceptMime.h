// Mail addresses and header texts as mail receivers parse them: the
// envelope and header forms of an address, display names and subjects as
// encoded words (the Q encoding, at most 75 characters a word, folded onto
// lines of their own; ASCII text labelled ISO-8859-1, text with other
// characters converted from the ANSI code page to UTF-8 and labelled so),
// and parameter values (file names) as quoted strings with escapes or, for
// text outside printable ASCII, as UTF-8 in the charset'd form of RFC 2231.
//
// Address texts come from the settings and from what a user typed into the
// contact form: whatever they hold, no CR, LF, "<" or ">" of theirs reaches
// an envelope address or a header line. Nothing here raises.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "crashreport/support/voskStrings.h"

namespace crashreport {

// A mailbox: "Name <address>" or a bare address.
struct TMailbox {
    std::string Name;     // the display name, without quotes; may be empty
    std::string Address;  // without angle brackets
};
// Reads "Name <address>", "\"Name\" <address>" or "address". The address
// keeps no blank, control character, "<" or ">"; the name no control
// character, "<" or ">" (a line break becomes a blank).
TMailbox ParseMailbox(const std::string& Text);

// "Name <address>" of a name and an address as typed (the contact form):
// what ParseMailbox reads back as that name and address.
std::string MailboxText(const std::string& Name, const std::string& Address);

// The envelope form: "<address>".
std::string EnvelopeAddress(const std::string& Text);
// The header form: "<address>", or the display name (as it stands, as a
// quoted string or as encoded words, whichever it needs) and "<address>".
// FirstLineRoom: what is left of the header line where it begins.
std::string HeaderMailbox(const std::string& Text, size_t FirstLineRoom = 75);
// The recipients list with "," between addresses: every ";" becomes ",", and
// blanks, control characters and empty fields around the separators and at
// the ends are removed.
std::string TidyRecipients(const std::string& Recipients);
// The header form of a list of addresses ("," or ";" between them), joined
// by ", " and folded before an address that would make the line too long.
// FirstLineRoom: what the field name leaves of the first line.
std::string HeaderAddressList(const std::string& Recipients, size_t FirstLineRoom);

// Whether Text holds a byte outside ASCII.
bool HasEightBit(std::string_view Text);
// Text of the ANSI code page as UTF-8 (ASCII text as it stands).
std::string Utf8Text(std::string_view Text);

// Every byte of Charset becomes EscapeChar and two upper-case hexadecimal digits.
std::string QEncode(std::string_view Text, const TCharSet& Charset, char EscapeChar);
// Text as encoded words "=?ISO-8859-1?Q?...?=" (ASCII text) or
// "=?UTF-8?Q?...?=" (text with other characters, in UTF-8) of at most 75
// characters, joined by CR LF and a blank; the first one fits into
// FirstLineRoom characters (at least one encoded character each; no
// character is split between two words).
std::string EncodeHeaderWords(std::string_view Text, size_t FirstLineRoom);
// The value of the Subject header: its encoded words, folded.
std::string EncodeMailSubject(const std::string& Subject);

// A parameter of a MIME header ("name", "filename"): Name="Value" with "\"
// and "\"" escaped, or, when the value holds a byte outside printable ASCII,
// Name*=UTF-8''Value of the value in UTF-8, with such bytes (and the
// specials) as %XX.
std::string MimeParameter(const std::string& Name, const std::string& Value);
// A quoted string: "\"" Value "\"" with "\" and "\"" escaped; control
// characters (which no quoted string may hold) become "_".
std::string QuotedString(const std::string& Value);

// A new boundary for a multipart body: "----=_ReportPart_" and 16
// hexadecimal digits, different for every call. "=_" can't occur in Base64
// or quoted-printable text. The caller checks that it occurs nowhere in the
// body's own text (TBoundaryScan) and takes another one when it does.
std::string NewMultipartBoundary();

// Looks for a boundary in bytes fed piece by piece (a piece may end amid it).
class TBoundaryScan {
public:
    explicit TBoundaryScan(std::string Boundary) : boundary_(std::move(Boundary)) {}
    void Feed(std::string_view Piece);
    bool Found() const { return found_; }

private:
    std::string boundary_;
    std::string tail_;  // the last bytes fed, one fewer than the boundary
    bool found_ = false;
};

}  // namespace crashreport
