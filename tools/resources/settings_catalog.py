"""The crash reporter's settings as a catalogue: every setting with its type,
its default and one line on what it does.

The defaults are read from the engine's own table (SettingsDefaults in
src/crashreport/engine/voskExceptSettings.cpp), so that this list and the
library never differ; the descriptions are kept here.
"""

import os
import re

ENGINE_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "src", "crashreport",
                            "engine", "voskExceptSettings.cpp")

_GROUPS = {"F1": "the first exception-class group (F1Classes)",
           "F2": "the second exception-class group (F2Classes)",
           "Gn": "exceptions of no group"}
_BUTTONS = ("Send", "Save", "Print", "Show", "Continue", "Restart", "Close")

DESCRIPTIONS = {
    "Enabled": "turns the reporter on for this module (hooks, report thread, freeze watch); off: it stays passive",
    "NoSettings": "these settings are not this module's own: another module's (NoSettings off) apply instead",
    "CheckFileCrc": "at start-up refuses a module whose file no longer matches its header checksum (BitFaultMsg)",
    "CheckFreeze": "watches the main thread and reports it when it answers no messages for FreezeTimeout seconds",
    "FreezeTimeout": "seconds without an answer after which the main thread counts as frozen",
    "AutoSave": "saves every report to the bug-report file (BugRepFile) on its own",
    "AutoSaveIfNotSent": "with AutoSave: saves only the reports that were not sent",
    "AutoSend": "sends every report on its own, by the delivery settings (UploadViaHttp ... MailViaMailto)",
    "AutoSendBox": "shows the progress window (SendBoxTitle) also for a send that runs on its own",
    "AutoClip": "copies every finished report to the clipboard",
    "PauseThreads": "stops the program's other threads at their next message-loop call while a report is shown",
    "PlWaitBox": "shows the please-wait box (PlWaitTitle, PlWaitText) while a report is put together",
    "AutoContinue": "continues the program after a report when it can (preselects the continue button)",
    "AutoRestart": "restarts the program after a report: 0 never, 1 always, n > 1 after ten exceptions within n s",
    "AutoClose": "closes the program after a report: 0 never, 1 always, n > 1 after ten exceptions within n s",
    "AutoDelay": "kept for stored settings; the reporter does not read it",
    "FocusedBtn": "the dialog button that has the focus: 0 send, 1 save, 2 print, 3 show, 4 continue, 5 restart, "
                  "6 close",
    "SendAssis": "the assistant (Assistant1, ...) the send button runs before sending; empty: none",
    "SaveAssis": "the assistant the save button runs before saving; empty: none",
    "PrintAssis": "the assistant the print button runs before printing; empty: none",
    "AutoShowBugRep": "opens the dialog with the report's tabs already shown",
    "UglyBtns": "kept for stored settings; the reporter does not read it",
    "MailAddr": "the report's recipients, separated by \",\" or \";\" (\"Name <address>\" allowed)",
    "SendInBackgr": "sends on a thread of its own, so that the dialog or program goes on meanwhile",
    "MailAsSmtpServer": "channel: mails the report straight to each recipient's mail server (found over DNS, port 25)",
    "MailAsSmtpClient": "channel: mails the report through the SMTP server SmtpServer",
    "UploadViaHttp": "channel: uploads the report as a multipart form POST to HttpServer",
    "MailViaMapi": "channel: hands the report to the system's mail program (Simple MAPI) when the above fail",
    "MailViaMailto": "channel: last, opens a mailto link (subject and body, no attachments) in the mail program",
    "SmtpServer": "the SMTP server of MailAsSmtpClient (host name or address)",
    "SmtpPort": "the SMTP server's port",
    "SmtpAccount": "the account for SMTP AUTH LOGIN; empty: no authentication",
    "SmtpPassword": "the SMTP account's password (written in plain text, stored enciphered)",
    "HttpServer": "the upload address of UploadViaHttp: host and path, e.g. \"reports.example.com/upload\"",
    "HttpPort": "the upload server's port",
    "HttpAccount": "the account for the upload's Basic authorization; empty with HttpPassword: none",
    "HttpPassword": "the upload account's password (written in plain text, stored enciphered)",
    "AttachBugRep": "attaches the report to mails and uploads (field \"BugReport\")",
    "AttachBugRepFile": "attaches the whole bug-report file (the saved reports and this one) instead of this report alone",
    "DelBugRepFile": "takes what was sent out of the bug-report file once a direct channel delivered it (the file "
                     "goes when nothing else was saved meanwhile; not after a hand-over to a mail program)",
    "BugRepSendAs": "the attached report's file name",
    "BugRepZip": "packs the attached report into a zip of this name; empty: sent as it is",
    "ScrShotDepth": "attaches a screenshot (field \"ScreenShot\"): 0 none, 1 grey, 2-5 colour within 50-300 KB, "
                    "more: colour",
    "ScrShotAppOnly": "the screenshot shows only the program's own windows",
    "ScrShotSendAs": "the attached screenshot's file name",
    "ScrShotZip": "packs the screenshot into a zip of this name (the report's zip too when the names agree)",
    "AddAttachs": "further attachments: \"|\"-separated items file>send-as name>zip>field name",
    "MailFrom": "the sender of mails and uploads; empty: \"voskExcept\" and the first recipient",
    "AddFields": "further report fields (and upload form fields): \"|\"-separated items name=value",
    "BugRepFile": "the bug-report file: beside the program unless a full path; %appname% and %modname% allowed",
    "AppendBugReps": "collects reports in the bug-report file; off: the file holds the last report only",
    "BugRepFileSize": "bytes at which the bug-report file drops its oldest reports; 0: no limit",
    "NoDupExcepts": "a repeated exception report replaces the earlier one and counts it (\"count\" line)",
    "NoDupFreezes": "a repeated freeze report replaces the earlier one and counts it",
    "DupExceptDef": "what makes exception reports equal: 0 the first call-stack checksum, 1 the first two, "
                    "2 all three",
    "DupFreezeDef": "what makes freeze reports equal: 0 the first call-stack checksum, 1 the first two, 2 all three",
    "ListThreads": "the report lists every thread of the process, not only the faulting and the main thread",
    "CpuRegs": "the report has the \"cpu registers\" section",
    "StackDump": "the report has the \"stack dump\" section",
    "ShowDisAsm": "the report has the \"disassembling\" section around the fault",
    "HideUglyItems": "leaves call-stack lines without a source line out of the traces",
    "ShowRelAddrs": "call-stack lines show the distance from their routine's start (\"+$1a\")",
    "ShowRelLines": "call-stack lines show the distance from their routine's first line (\"+3\")",
    "FormatDisAsm": "lines the disassembly's operands up in a column",
    "LimitDisAsm": "instructions shown before and after the faulting one; 0: the whole routine",
    "Plugins": "the report's extra sections, \"|\"-separated: modules, processes, hardware",
    "TitleBar": "the dialog's title",
    "ExceptMsg": "the dialog's message for an exception",
    "FrozenMsg": "the dialog's message for a frozen main thread",
    "BitFaultMsg": "the message of the file check (CheckFileCrc)",
    "OkBtnTxt": "the short box's OK button",
    "DetailsBtnTxt": "the short box's details button",
    "PlWaitTitle": "the please-wait box's title",
    "PlWaitText": "the please-wait box's text",
    "MailSubj": "the mail's subject (%exceptMsg%, %exceptClass% ... expanded)",
    "MailBody": "the mail's text (%bugReport% puts the report into it)",
    "SendBoxTitle": "the send progress window's title",
    "PrepAttMsg": "send progress: preparing the attachments",
    "MxLookMsg": "send progress: looking up the recipient's mail server",
    "ConnMsg": "send progress: connecting",
    "AuthMsg": "send progress: logging in",
    "SendMailMsg": "send progress: sending the mail",
    "FieldMsg": "send progress: sending the upload's form fields",
    "SendAttMsg": "send progress: sending the attachments",
    "SendFinalMsg": "send progress: finishing",
    "SendFailMsg": "the message when no channel delivered the report",
    "VersionVar": "offset from the module's base of a text variable that names its version (%modversion%); 0: "
                  "none",
}
for _button in _BUTTONS:
    DESCRIPTIONS[_button + "BtnVis"] = "shows the dialog's %s button" % _button.lower()
    DESCRIPTIONS[_button + "BtnTxt"] = "the %s button's caption" % _button.lower()
for _group, _what in _GROUPS.items():
    if _group != "Gn":
        DESCRIPTIONS[_group + "Classes"] = "exception classes of this group, comma-separated (base classes count)"
    DESCRIPTIONS[_group + "NoBugRep"] = "no report for %s" % _what
    DESCRIPTIONS[_group + "NoScrShot"] = "no screenshot for %s" % _what
    DESCRIPTIONS[_group + "NoHandlers"] = "no registered handlers run for %s" % _what
    DESCRIPTIONS[_group + "NoSuspend"] = "no thread pausing (PauseThreads) for %s" % _what
    DESCRIPTIONS[_group + "ShowCfg"] = ("the dialog for %s: 0 full, 1 assistant (Assis), 2 box with OK and "
                                        "details, 3 box with OK, 4 none" % _what)
    DESCRIPTIONS[_group + "Assis"] = "the assistant shown for %s with ShowCfg 1" % _what

# Names the reporter reads that are not in its defaults table: empty unless
# a module's settings carry them.
EXTRA = (
    ("MinDebugInfo", "text", '""', "the stamp of the full debug information beside the module, for reduced "
                                   "debug information inside it"),
    ("Assistant1, 2, ...", "text", '""', "an assistant: \"|\"-separated name, title and its pages in order"),
)


class CatalogError(Exception):
    pass


def _c_text(literal):
    return re.sub(r"\\(.)", r"\1", literal)


def engine_defaults(path=ENGINE_TABLE):
    """The rows of the engine's SettingsDefaults table in order:
    (name, type letter t/i/b, number, text)."""
    try:
        with open(path, encoding="utf-8") as f:
            source = f.read()
    except OSError as e:
        raise CatalogError("cannot read the engine's defaults table: %s" % e)
    table = re.search(r"SettingsDefaults\[[^\]]*\]\s*=\s*\{(.*?)\n\};", source, re.S)
    if not table:
        raise CatalogError("%s: no SettingsDefaults table" % path)
    rows = re.findall(r'\{"(\w+)",\s*([tib]),\s*(-?\d+),\s*"((?:[^"\\]|\\.)*)"\}', table.group(1))
    return [(name, kind, int(number), _c_text(text)) for name, kind, number, text in rows]


def listing(kinds):
    """The lines of --list: name, type, default, description; kinds gives the
    type in which a setting is written (b, i or t)."""
    names = {"b": "boolean", "i": "number", "t": "text"}
    rows = []
    for name, kind, number, text in engine_defaults():
        written = kinds.get(name)
        if written is None or name not in DESCRIPTIONS:
            raise CatalogError("setting %s of the engine's table is not described here" % name)
        if written == "t":
            default = '"%s"' % text
        elif written == "b":
            default = "true" if number else "false"
        else:
            default = str(number)
        rows.append((name, names[written], default, DESCRIPTIONS[name]))
    rows.extend(EXTRA)
    width = max(len(r[0]) for r in rows)
    lines = []
    for name, kind, default, what in rows:
        lines.append("%-*s  %-7s  %s" % (width, name, kind, default))
        lines.append("%*s%s" % (width + 2, "", what))
    return lines
