#!/usr/bin/env python3
"""Makes the crash reporter's settings resource from readable settings lines.

    settings_resource.py SETTINGS OUTPUT
    settings_resource.py SETTINGS --into MODULE
    settings_resource.py --list

SETTINGS holds one setting per line, "name = value". Blank lines and lines
that begin with "#" or ";" are ignored. A setting that the reporter knows is
written with its own type:
  boolean   true/false, yes/no, on/off or 1/0
  number    a decimal number (or 0x and hexadecimal digits)
  text      the rest of the line, blanks around it removed; or a text in
            double quotes, in which \\" stands for a quote, \\\\ for a
            backslash and \\r, \\n and \\t for carriage return, line feed and
            tab (write "%LF%" for a line break that the reporter expands)
An unknown name ("Assistant1", settings of later versions) takes the type of
its value: boolean words, then numbers, else text. A setting left out keeps
its default ("--list" shows them all).

"SmtpPassword" and "HttpPassword" are given in plain text; they are stored
enciphered for their server and account ("SmtpServer"/"SmtpAccount",
"HttpServer"/"HttpAccount", from the same file), as the reporter reads them.

OUTPUT ending in ".rc" gets a resource script statement ("TVOSKEXCEPT
RCDATA", for windres or any resource compiler) for modules built with it;
any other name gets the binary component stream itself.

--into MODULE writes the resource into a built 32-bit module (a DLL or an
executable), replacing the settings it carries, and sets the module's header
checksum, which the reporter's file check ("CheckFileCrc") compares with the
file. Sign the module afterwards, if it is signed.

--list prints every setting: its name, type, default and what it does.
"""

import base64
import ctypes
import ctypes.util
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import component_stream as cs  # noqa: E402
import pe_resources  # noqa: E402
import settings_catalog  # noqa: E402

RESOURCE_NAME = "TVOSKEXCEPT"
CLASS_NAME = "TVoskExcept"
OBJECT_NAME = "voskExcept"

# The settings the reporter knows, by kind: b boolean, i integer (ordinals
# included), t text.
KINDS = {}
for _kind, _names in {
    "b": """Enabled NoSettings CheckFileCrc CheckFreeze AutoSave AutoSaveIfNotSent AutoSend AutoSendBox
            AutoClip PauseThreads PlWaitBox AutoContinue SendBtnVis SaveBtnVis PrintBtnVis ShowBtnVis
            ContinueBtnVis RestartBtnVis CloseBtnVis AutoShowBugRep UglyBtns SendInBackgr MailAsSmtpServer
            MailAsSmtpClient UploadViaHttp MailViaMapi MailViaMailto AttachBugRep AttachBugRepFile
            DelBugRepFile ScrShotAppOnly AppendBugReps NoDupExcepts NoDupFreezes ListThreads CpuRegs
            StackDump ShowDisAsm HideUglyItems ShowRelAddrs ShowRelLines FormatDisAsm F1NoBugRep
            F1NoScrShot F1NoHandlers F1NoSuspend F2NoBugRep F2NoScrShot F2NoHandlers F2NoSuspend
            GnNoBugRep GnNoScrShot GnNoHandlers GnNoSuspend""",
    "i": """FreezeTimeout AutoRestart AutoClose AutoDelay FocusedBtn SmtpPort HttpPort ScrShotDepth
            BugRepFileSize DupExceptDef DupFreezeDef LimitDisAsm F1ShowCfg F2ShowCfg GnShowCfg VersionVar""",
    "t": """SendAssis SaveAssis PrintAssis MailAddr SmtpServer SmtpAccount SmtpPassword HttpServer
            HttpAccount HttpPassword BugRepSendAs BugRepZip ScrShotSendAs ScrShotZip AddAttachs MailFrom
            AddFields BugRepFile Plugins F1Classes F1Assis F2Classes F2Assis GnAssis TitleBar ExceptMsg
            FrozenMsg BitFaultMsg SendBtnTxt SaveBtnTxt PrintBtnTxt ShowBtnTxt ContinueBtnTxt
            RestartBtnTxt CloseBtnTxt OkBtnTxt DetailsBtnTxt PlWaitTitle PlWaitText MailSubj MailBody
            SendBoxTitle PrepAttMsg MxLookMsg ConnMsg AuthMsg SendMailMsg FieldMsg SendAttMsg
            SendFinalMsg SendFailMsg MinDebugInfo""",
}.items():
    for _name in _names.split():
        KINDS[_name] = _kind

BOOL_WORDS = {"true": True, "yes": True, "on": True, "1": True,
              "false": False, "no": False, "off": False, "0": False}

# Stored passwords: the setting, its server and its account, and the two
# initial counters of the string cipher's counter mode (server layer outside).
PASSWORDS = (("SmtpPassword", "SmtpServer", "SmtpAccount"), ("HttpPassword", "HttpServer", "HttpAccount"))
SERVER_COUNTER = 0x000000005A3C91E4
ACCOUNT_COUNTER = 0x000000002B7D4F16


class SettingsError(Exception):
    pass


def unquote(text, where):
    if len(text) < 2 or not text.endswith('"'):
        raise SettingsError("%s: text without its closing quote" % where)
    out, i, body = [], 0, text[1:-1]
    escapes = {'"': '"', "\\": "\\", "r": "\r", "n": "\n", "t": "\t"}
    while i < len(body):
        c = body[i]
        if c == "\\":
            if i + 1 >= len(body) or body[i + 1] not in escapes:
                raise SettingsError("%s: unknown escape in %s" % (where, text))
            out.append(escapes[body[i + 1]])
            i += 2
        elif c == '"':
            raise SettingsError("%s: a quote inside a text must be written \\\"" % where)
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_int(text):
    if re.fullmatch(r"[+-]?\d+", text):
        return int(text)
    if re.fullmatch(r"[+-]?0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    return None


def typed_value(name, raw, where):
    quoted = raw.startswith('"')
    text = unquote(raw, where) if quoted else raw
    kind = KINDS.get(name)
    if kind is None and not quoted:
        if text.lower() in ("true", "false", "yes", "no", "on", "off"):
            kind = "b"
        elif parse_int(text) is not None:
            kind = "i"
    if kind == "b":
        if text.lower() not in BOOL_WORDS:
            raise SettingsError("%s: %s takes true or false, not %r" % (where, name, text))
        return BOOL_WORDS[text.lower()]
    if kind == "i":
        value = parse_int(text)
        if value is None or not -2**31 <= value < 2**31:
            raise SettingsError("%s: %s takes a 32-bit number, not %r" % (where, name, text))
        return value
    return text


def parse_settings(lines, source="settings"):
    """The settings of the lines as (name, value) pairs in their order."""
    settings = []
    for number, line in enumerate(lines, 1):
        where = "%s:%d" % (source, number)
        stripped = line.strip()
        if not stripped or stripped[0] in "#;":
            continue
        name, equals, raw = stripped.partition("=")
        name, raw = name.strip(), raw.strip()
        if not equals or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise SettingsError("%s: expected \"name = value\", got %r" % (where, stripped))
        settings.append((name, typed_value(name, raw, where)))
    return settings


class Blowfish:
    """The Blowfish block function and key schedule of the host's libcrypto."""

    _lib = None

    def __init__(self, key):
        lib = Blowfish.library()
        self._key = ctypes.create_string_buffer(4 * (18 + 4 * 256))
        key = key or b"\0"  # the reporter takes an empty key as one zero byte
        lib.BF_set_key(self._key, len(key), key)

    @classmethod
    def library(cls):
        if cls._lib is None:
            path = ctypes.util.find_library("crypto") or "libcrypto.so.3"
            cls._lib = ctypes.CDLL(path)
            cls._lib.BF_set_key.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
            cls._lib.BF_encrypt.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        return cls._lib

    def encrypt_block(self, block):
        data = (ctypes.c_uint32 * 2)(int.from_bytes(block[:4], "big"), int.from_bytes(block[4:], "big"))
        Blowfish.library().BF_encrypt(data, self._key)
        return data[0].to_bytes(4, "big") + data[1].to_bytes(4, "big")


def counter_layer(data, key, counter):
    """One layer of the reporter's stored-value cipher: padded to whole
    blocks (n bytes of value n), then XORed with the counter-mode key
    stream. The counter's memory bytes read big-endian are incremented
    before each block."""
    pad = 8 - len(data) % 8
    data = bytearray(data + bytes([pad]) * pad)
    cipher = Blowfish(key)
    value = int.from_bytes(counter.to_bytes(8, "little"), "big")
    for offset in range(0, len(data), 8):
        value = (value + 1) % 2**64
        stream = cipher.encrypt_block(value.to_bytes(8, "big"))
        for i in range(8):
            data[offset + i] ^= stream[i]
    return bytes(data)


def encipher_password(password, account, server):
    inner = counter_layer(password.encode(cs.ANSI), account.encode(cs.ANSI), ACCOUNT_COUNTER)
    outer = counter_layer(inner, server.encode(cs.ANSI), SERVER_COUNTER)
    return base64.b64encode(outer).decode("ascii")


def store_passwords(settings):
    first = {}
    for name, value in settings:
        first.setdefault(name, value)
    stored = []
    for name, value in settings:
        for password, server, account in PASSWORDS:
            if name == password and value:
                value = encipher_password(str(value), str(first.get(account, "")), str(first.get(server, "")))
        stored.append((name, value))
    return stored


def encodable(value):
    """Texts outside the ANSI code page go as UTF-8 (the reader converts)."""
    if isinstance(value, str):
        try:
            value.encode(cs.ANSI)
        except UnicodeEncodeError:
            return cs.Utf8Str(value)
    return value


def resource_stream(settings):
    properties = [(name, encodable(value)) for name, value in store_passwords(settings)]
    return cs.stream(cs.Object(CLASS_NAME, OBJECT_NAME, properties))


def write_output(data, source, target):
    if target.lower().endswith(".rc"):
        with open(target, "w", encoding="ascii") as f:
            f.write("// Made by settings_resource.py from %s.\n" % os.path.basename(source))
            f.write(cs.rc_rcdata(RESOURCE_NAME, data))
    else:
        with open(target, "wb") as f:
            f.write(data)


def main(argv):
    args = argv[1:]
    try:
        if args == ["--list"]:
            print("\n".join(settings_catalog.listing(KINDS)))
            return 0
        if len(args) == 2 and not args[0].startswith("-") and not args[1].startswith("-"):
            source, target, module = args[0], args[1], None
        elif len(args) == 3 and args[1] == "--into" and not args[0].startswith("-"):
            source, target, module = args[0], None, args[2]
        else:
            sys.stderr.write(__doc__)
            return 2
        with open(source, encoding="utf-8-sig") as f:
            data = resource_stream(parse_settings(f, source))
        if module is None:
            write_output(data, source, target)
        else:
            pe_resources.write_resource(module, pe_resources.RT_RCDATA, RESOURCE_NAME, data)
    except (OSError, SettingsError, settings_catalog.CatalogError, pe_resources.PeError) as e:
        sys.stderr.write("settings_resource: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
