#!/usr/bin/python3
"""A private SMTP server for the tests (aiosmtpd), on 127.0.0.1.

Every accepted message becomes a file msg-<n>.eml in --dir: the lines
"MAIL FROM:<addr>", "MAIL OPTION:<param>" (one per parameter of MAIL, such
as SIZE=123) and "RCPT TO:<addr>" (one per recipient), an empty line, then
the data exactly as received (after dot-unstuffing).

Modes: starttls (STARTTLS offered and required before MAIL/AUTH), tls
(implicit TLS from the first byte), plain (no TLS at all). With --user, AUTH
PLAIN/LOGIN is offered (only under TLS, except in plain mode) and required.
--refuse ADDR answers RCPT TO:<ADDR> with 550. --end-reply N=HOW scripts the
reply to the end of the N-th message's data (counting every DATA, 1 first):
"late:SECONDS" keeps the message and says 250 only after SECONDS, "huge"
keeps it and says 250 with a 1 MB line (beyond RFC 5321's 512), a reply
code such as "552" or "451" refuses it (not kept). --late-mail N=SECONDS
answers the N-th MAIL (counting every MAIL, 1 first) only after SECONDS.
--refuse-data FILE: while FILE holds "N CODE" with N > 0, the next DATA is
answered with CODE (after the whole message was received) and not kept, and
N is decremented. Prints "READY <port>" once listening (port 0 lets the
kernel choose); SIGTERM stops it.
"""
import argparse
import base64
import asyncio
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, directory, refuse, end_replies=None, late_mail=None, refuse_data_file=None):
        self.directory = directory
        self.refuse = set(a.lower() for a in refuse)
        self.end_replies = end_replies or {}
        self.refuse_data_file = refuse_data_file
        self.count = 0
        self.attempts = 0
        self.late_mail = late_mail or {}
        self.mails = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.mails += 1
        if self.mails in self.late_mail:
            await asyncio.sleep(self.late_mail[self.mails])
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    def refused_data(self):
        """The reply for a DATA that is to be refused, or None."""
        if not self.refuse_data_file or not os.path.exists(self.refuse_data_file):
            return None
        with open(self.refuse_data_file) as f:
            parts = f.read().split()
        if len(parts) != 2 or int(parts[0]) <= 0:
            return None
        with open(self.refuse_data_file, "w") as f:
            f.write("%d %s" % (int(parts[0]) - 1, parts[1]))
        return "%s %s.0.0 refused after DATA (test server)" % (parts[1], parts[1][0])

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refuse:
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        refused = self.refused_data()
        if refused:
            return refused
        self.attempts += 1
        how = self.end_replies.get(self.attempts, "")
        if how[:1].isdigit():
            return "%s %s.0.0 refused at the end of the data (scripted)" % (how, how[0])
        reply = await self.keep(envelope)
        if how.startswith("late:"):
            await asyncio.sleep(float(how[5:]))
        elif how == "huge":
            reply += " " + "x" * (1024 * 1024)
        return reply

    async def keep(self, envelope):
        self.count += 1
        name = "msg-%d.eml" % self.count
        head = "MAIL FROM:<%s>\n" % envelope.mail_from
        head += "".join("MAIL OPTION:%s\n" % o for o in envelope.mail_options)
        head += "".join("RCPT TO:<%s>\n" % r for r in envelope.rcpt_tos)
        tmp = os.path.join(self.directory, "." + name)
        with open(tmp, "wb") as f:
            f.write(head.encode() + b"\n" + envelope.original_content)
        os.rename(tmp, os.path.join(self.directory, name))
        return "250 OK queued as %d" % self.count


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", choices=["starttls", "tls", "plain"], default="starttls")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password-file", help="file holding the expected password")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--token-file", help="file holding the OAuth2 token that XOAUTH2 and OAUTHBEARER accept")
    p.add_argument("--auth-log", help="file to which each login's mechanism and verdict are appended")
    p.add_argument("--echo-password", action="store_true",
                   help="a refused login's 535 reply carries the password it was given, byte for byte")
    p.add_argument("--end-reply", action="append", default=[])
    p.add_argument("--late-mail", action="append", default=[])
    p.add_argument("--refuse-data", help='file holding "N CODE": refuse the next N DATA with CODE')
    a = p.parse_args()
    late_mail = {}
    for spec in a.late_mail:
        n, seconds = spec.split("=", 1)
        late_mail[int(n)] = float(seconds)
    end_replies = {}
    for spec in a.end_reply:
        n, how = spec.split("=", 1)
        end_replies[int(n)] = how

    password = None
    if a.password_file:
        with open(a.password_file, "rb") as f:
            password = f.read().rstrip(b"\n")

    def note(mechanism, ok):
        if a.auth_log:
            with open(a.auth_log, "a") as log:
                log.write("%s %s\n" % (mechanism, "ok" if ok else "refused"))

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and a.user is not None
              and password is not None
              and auth_data.login == a.user.encode() and auth_data.password == password)
        note(mechanism, ok)
        if not ok and a.echo_password and isinstance(auth_data, LoginPassword):
            # A hostile server: the secret back in its reply, as raw bytes.
            server._writer.write(b"535 5.7.8 refused: " + auth_data.password + b" is wrong\r\n")
            return AuthResult(success=False, handled=True)
        return AuthResult(success=ok, handled=False)

    context = None
    if a.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)

    handler = Handler(a.dir, a.refuse, end_replies, late_mail, a.refuse_data)
    with_auth = a.user is not None
    if a.token_file:
        with open(a.token_file, "rb") as f:
            token = f.read().rstrip(b"\n")
        user = a.user.encode()

        def token_login(mechanism, accepts):
            async def login(server, args):
                if len(args) > 1:
                    try:
                        raw = base64.b64decode(args[1], validate=True)
                    except ValueError:
                        raw = b""
                else:
                    raw = await server.challenge_auth("", encode_to_b64=False)   # decoded already
                ok = accepts(raw)
                note(mechanism, ok)
                return AuthResult(success=ok, handled=False, auth_data=user)
            return login

        bearer = b"auth=Bearer " + token + b"\x01\x01"
        # RFC 4954 allows AUTH lines of 12288 octets; tokens need them.
        SMTP.line_length_limit = 12288
        handler.auth_XOAUTH2 = token_login(
            "XOAUTH2", lambda raw: raw == b"user=" + user + b"\x01" + bearer)
        # RFC 7628: "n,a=USER," then host and port, then the token.
        handler.auth_OAUTHBEARER = token_login(
            "OAUTHBEARER", lambda raw: raw.startswith(b"n,a=" + user + b",\x01") and raw.endswith(b"\x01" + bearer))

    def factory():
        kwargs = dict(hostname="vx-test-smtp", decode_data=False,
                      authenticator=authenticator if with_auth else None,
                      auth_required=with_auth,
                      auth_require_tls=(a.mode == "starttls"))
        if a.mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True)
        return SMTP(handler, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=a.port,
        ssl=context if a.mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print("READY %d" % port, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
