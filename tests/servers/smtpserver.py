#!/usr/bin/python3
"""Loopback SMTP server for tests (aiosmtpd).

Listens on 127.0.0.1 (ephemeral port; written to --port-file atomically).
Every delivered message is stored under --root as mail-N.eml (the message
as the server received it, dots already unstuffed) with a summary
mail-N.txt, one "key: value" line each:
  mail-from: ADDRESS           rcpt-to: ADDRESS (one per recipient)
  header-<name>: RAW VALUE     (To, From, Subject, Date, Message-ID, MIME-Version;
                               folded lines joined)
  The message as Python's email package reads it under its default policy:
  subject: DECODED SUBJECT
  from: DISPLAY NAME|ADDRESS   to: DISPLAY NAME|ADDRESS (one per address)
  defect: WHERE: DEFECT        (one per defect the parser found, if any)
  body: mail-N.body            (the text, Content-Transfer-Encoding undone)
  body-charset: CHARSET        (the text's, as its Content-Type names it)
  part: FILENAME|CONTENT-TYPE|mail-N.part-K   (one per attachment, decoded)
The summary is written in UTF-8 after the message files, by rename, so a
summary that exists is complete.

Options:
  --root DIR            where messages are stored
  --log FILE            one line per command: "EHLO", "AUTH LOGIN", "MAIL ...",
                        "RCPT ...", "DATA", "RSET", "QUIT", and "delivered N" /
                        "dropped"; "ended" when a connection is over and all
                        it brought was handled
  --auth USER:PASSWORD  announce "AUTH=LOGIN PLAIN" and take these credentials
  --drop-in-data        answer DATA, read one line of the message, drop the connection
  --drop-at-quit        accept the message, drop the connection at QUIT unanswered
  --stop-file FILE, --max-lifetime S, --parent-pid PID: see serverlife.py
"""

import argparse
import asyncio
import email
import email.policy
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from serverlife import Lifetime, add_lifetime_args, publish_port


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Recorder:
    def __init__(self, opts):
        self.opts = opts
        self.count = 0

    def log(self, line):
        if self.opts.log:
            with open(self.opts.log, "a") as f:
                f.write(line + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.opts.auth:
            # The "=" form of the announcement, as some servers send it.
            responses = [r for r in responses if not r.startswith("250-AUTH")]
            responses.insert(len(responses) - 1, "250-AUTH=LOGIN PLAIN")
        return responses

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = self.count
        root = self.opts.root
        base = os.path.join(root, "mail-%d" % n)
        content = envelope.content
        write_atomic(base + ".eml", content)
        raw = email.message_from_bytes(content, policy=email.policy.compat32)
        msg = email.message_from_bytes(content, policy=email.policy.default)
        lines = ["mail-from: %s" % envelope.mail_from]
        lines += ["rcpt-to: %s" % r for r in envelope.rcpt_tos]
        for name in ("To", "From", "Subject", "Date", "Message-ID", "MIME-Version"):
            if raw[name] is not None:
                lines.append("header-%s: %s" % (name.lower(), raw[name].replace("\r", "").replace("\n", "")))
        if msg["Subject"] is not None:
            lines.append("subject: %s" % msg["Subject"])
        for name in ("From", "To"):
            header = msg[name]
            for address in (header.addresses if header is not None else ()):
                lines.append("%s: %s|%s" % (name.lower(), address.display_name, address.addr_spec))
        defects = [("message", d) for d in msg.defects]
        for name in msg.keys():
            defects += [(name, d) for d in getattr(msg[name], "defects", ())]
        lines += ["defect: %s: %r" % item for item in defects]
        parts = list(msg.walk()) if msg.is_multipart() else [msg]
        k = 0
        for part in parts:
            if part.is_multipart():
                continue
            defects = [("part", d) for d in part.defects]
            lines += ["defect: %s: %r" % item for item in defects]
            payload = part.get_payload(decode=True) or b""
            filename = part.get_filename()
            if filename is None:
                write_atomic(base + ".body", payload)
                lines.append("body: mail-%d.body" % n)
                lines.append("body-charset: %s" % part.get_content_charset())
            else:
                k += 1
                write_atomic(base + ".part-%d" % k, payload)
                lines.append("part: %s|%s|mail-%d.part-%d" % (filename, part.get_content_type(), n, k))
        write_atomic(base + ".txt", ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))
        self.log("delivered %d" % n)
        return "250 OK"


class TestSMTP(SMTP):
    async def _handle_client(self):
        try:
            await super()._handle_client()
        finally:
            self.event_handler.log("ended")

    async def smtp_EHLO(self, arg):
        self.event_handler.log("EHLO")
        await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        self.event_handler.log("HELO")
        await super().smtp_HELO(arg)

    async def smtp_AUTH(self, arg):
        self.event_handler.log("AUTH " + arg.split()[0] if arg else "AUTH")
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self.event_handler.log("MAIL " + arg)
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self.event_handler.log("RCPT " + arg)
        await super().smtp_RCPT(arg)

    async def smtp_RSET(self, arg):
        self.event_handler.log("RSET")
        await super().smtp_RSET(arg)

    async def smtp_DATA(self, arg):
        self.event_handler.log("DATA")
        if self.event_handler.opts.drop_in_data:
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            await self._reader.readline()
            self.event_handler.log("dropped")
            self.transport.abort()
            return
        await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        self.event_handler.log("QUIT")
        if self.event_handler.opts.drop_at_quit:
            self.transport.abort()
            return
        await super().smtp_QUIT(arg)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--auth")
    parser.add_argument("--drop-in-data", action="store_true")
    parser.add_argument("--drop-at-quit", action="store_true")
    add_lifetime_args(parser)
    opts = parser.parse_args()
    recorder = Recorder(opts)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and opts.auth is not None and
              auth_data.login.decode() + ":" + auth_data.password.decode() == opts.auth)
        return AuthResult(success=ok, handled=False)

    def factory():
        if opts.auth:
            return TestSMTP(recorder, hostname="testmail", authenticator=authenticate, auth_require_tls=False,
                            auth_required=True)
        return TestSMTP(recorder, hostname="testmail")

    async def run():
        server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", 0)
        publish_port(opts, server.sockets[0].getsockname()[1])
        lifetime = Lifetime(opts)
        while not lifetime.over():
            await asyncio.sleep(0.05)
        server.close()

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
