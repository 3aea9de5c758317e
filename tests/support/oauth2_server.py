#!/usr/bin/env python3
"""A small scripted OAuth2 authorization server for the tests, on 127.0.0.1.

Usage: oauth2_server.py DIR TLS_PORT PLAIN_PORT CERT KEY CLIENT_ID USER REFRESH_TOKEN

TLS_PORT (HTTPS with CERT and KEY) serves the endpoints of a provider:
  POST /token      grant_type=refresh_token (RFC 6749 section 6),
                   urn:ietf:params:oauth:grant-type:device_code (RFC 8628),
                   authorization_code with its PKCE code_verifier (RFC 7636)
  POST /device     the device authorization request (RFC 8628 section 3.1)
  GET  /authorize  the browser's sign-in: answers 302 to the redirect_uri
                   (which must be http://127.0.0.1:PORT/) with a code bound
                   to the code_challenge (S256 only), or with an error
It starts knowing one refresh token, REFRESH_TOKEN, for CLIENT_ID.
PLAIN_PORT (HTTP) serves what Dovecot and the test SMTP server ask:
  POST /introspect  token=T (RFC 7662): {"active": true, "username": USER}
                    for an access token this server issued that has not
                    expired or been revoked, else {"active": false}

DIR/control.json, read again for every token request (missing: defaults),
scripts the behaviour:
  "expires_in": N        lifetime of new access tokens (default 3600)
  "rotate": true         every refresh issues a new refresh token and
                         forgets the one it was given
  "revoke_refresh": true every refresh token is refused (invalid_grant)
  "revoke_access": G     when G (a number) is new: every access token
                         issued so far becomes inactive
  "client_secret": S     the client must send client_secret=S
  "device": "pending"    (default) the device code waits for the user;
            "approve"    the user signed in; "deny" refused (access_denied);
            "expire"     the code ran out (expired_token)
  "interval": N          the polling interval the device grant asks for
                         (default 1); every slow_down answer adds 5 s to it
                         (RFC 8628 section 3.5); a poll sooner than that is
                         answered slow_down and logged "device too fast"
  "device_expires_in": N the device code's lifetime (default 600)
  "device_answer": {...} fields put into the device authorization answer
                         as they are (any JSON value, e.g. a hostile
                         "interval" or "expires_in"; null leaves one out)
  "authorize": "deny"    the browser's sign-in is refused (access_denied)
  "mode": "slow"         answers after 30 s
          "stall"        never answers (the connection is held open)
          "trickle"      sends an answer a byte a second, never finishing
          "trickle_body" sends the header of an answer, then its body a
                         byte a second, never finishing
          "garbage"      answers 200 with a text that is no JSON
          "huge"         answers 200 with 10 MB of JSON
          "echo"         refuses, quoting the refresh token and client secret
          "drop"         closes the connection without an answer
          "no_token"     answers 200 {"token_type": "Bearer"}
Written here: DIR/token.log, one line per token request ("refresh ok",
"refresh invalid_grant", "refresh invalid_client", or the mode);
DIR/issued, every token issued, one per line (so a test can look for them
where they must not be); DIR/introspection.log, "good" or "bad" per token
asked about.
"""
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR, TLS_PORT, PLAIN_PORT, CERT, KEY, CLIENT_ID, USER, FIRST_REFRESH = sys.argv[1:9]
lock = threading.Lock()
refresh_tokens = {FIRST_REFRESH}
access_tokens = {}  # token -> expiry (time.time())
devices = {}  # device_code -> {"user_code", "last_poll"}
codes = {}  # authorization code -> {"challenge", "redirect_uri"}
revoked_generation = [0]


def revoke_access(c):
    """Under lock: a new revoke_access generation ends every token issued so far."""
    generation = int(c.get("revoke_access", 0))
    if generation > revoked_generation[0]:
        revoked_generation[0] = generation
        access_tokens.clear()


def control():
    try:
        with open(os.path.join(DIR, "control.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def append(name, line):
    with open(os.path.join(DIR, name), "a") as f:
        f.write(line + "\n")


def issue(prefix):
    token = prefix + secrets.token_urlsafe(24)
    append("issued", token)
    return token


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def form(self):
        length = min(int(self.headers.get("Content-Length", "0") or 0), 65536)
        return {k: v[0] for k, v in urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace")).items()}

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class TokenHandler(Handler):
    def do_POST(self):
        form = self.form()
        c = control()
        mode = c.get("mode", "normal")
        try:
            if mode != "normal":
                append("token.log", mode)
            if mode == "slow":
                time.sleep(30)
            if mode == "stall":
                time.sleep(3600)
                return
            if mode in ("trickle", "trickle_body"):
                header = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                data = header + b'{"access_token": "' + b"x" * 100000
                start = len(header) if mode == "trickle_body" else 1
                self.wfile.write(data[:start])
                for at in range(start, len(data)):
                    time.sleep(1)
                    self.wfile.write(data[at:at + 1])
                return
            if mode == "drop":
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if mode == "garbage":
                return self.answer(200, b"<html>surprise</html>", "text/html")
            if mode == "huge":
                size = 10 * 1024 * 1024
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b'{"access_token": "' + b"x" * (size - 22) + b'"}'
                for at in range(0, size, 65536):
                    self.wfile.write(chunk[at:at + 65536])
                return
            if mode == "echo":
                return self.answer(400, {"error": "invalid_request",
                                         "error_description": "bad request: refresh_token=" +
                                         form.get("refresh_token", "") + " client_secret=" +
                                         form.get("client_secret", "")})
            if mode == "no_token":
                return self.answer(200, {"token_type": "Bearer"})
            grant = form.get("grant_type", "")
            kind = {"refresh_token": "refresh", "authorization_code": "code",
                    "urn:ietf:params:oauth:grant-type:device_code": "device"}.get(grant, "")
            if self.path == "/device":
                kind = "device authorization"
            elif self.path != "/token" or not kind:
                return self.answer(400, {"error": "unsupported_grant_type"})
            if form.get("client_id") != CLIENT_ID or form.get("client_secret", "") != c.get("client_secret", ""):
                append("token.log", kind + " invalid_client")
                return self.answer(401, {"error": "invalid_client", "error_description": "unknown client"})
            if self.path == "/device":
                return self.device_authorization(c)
            if kind == "device":
                return self.device_poll(form, c)
            if kind == "code":
                return self.code_exchange(form, c)
            with lock:
                revoke_access(c)
                old = form.get("refresh_token", "")
                if c.get("revoke_refresh") or old not in refresh_tokens:
                    append("token.log", "refresh invalid_grant")
                    return self.answer(400, {"error": "invalid_grant",
                                             "error_description": "Token has been expired or revoked."})
                reply = {"token_type": "Bearer", "expires_in": int(c.get("expires_in", 3600)),
                         "access_token": issue("at-"), "scope": form.get("scope", "")}
                access_tokens[reply["access_token"]] = time.time() + reply["expires_in"]
                if c.get("rotate"):
                    refresh_tokens.discard(old)
                    reply["refresh_token"] = issue("rt-")
                    refresh_tokens.add(reply["refresh_token"])
            append("token.log", "refresh ok")
            self.answer(200, reply)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (as it must on a huge answer)

    def grant(self, c, kind):
        """Under lock: a new access and refresh token, answered."""
        reply = {"token_type": "Bearer", "expires_in": int(c.get("expires_in", 3600)),
                 "access_token": issue("at-"), "refresh_token": issue("rt-")}
        access_tokens[reply["access_token"]] = time.time() + reply["expires_in"]
        refresh_tokens.add(reply["refresh_token"])
        append("token.log", kind + " ok")
        self.answer(200, reply)

    def device_authorization(self, c):
        device_code = secrets.token_urlsafe(16)
        user_code = secrets.token_hex(2).upper() + "-" + secrets.token_hex(2).upper()
        with lock:
            devices[device_code] = {"user_code": user_code, "last_poll": time.time(),
                                    "interval": int(c.get("interval", 1))}
        append("user_codes", user_code)
        append("token.log", "device authorization ok")
        reply = {"device_code": device_code, "user_code": user_code,
                 "verification_uri": "https://127.0.0.1:%s/activate" % TLS_PORT,
                 "expires_in": int(c.get("device_expires_in", 600)),
                 "interval": int(c.get("interval", 1))}
        for name, value in c.get("device_answer", {}).items():
            if value is None:
                reply.pop(name, None)
            else:
                reply[name] = value
        self.answer(200, reply)

    def device_poll(self, form, c):
        with lock:
            device = devices.get(form.get("device_code", ""))
            if device is None:
                append("token.log", "device invalid_grant")
                return self.answer(400, {"error": "invalid_grant"})
            now = time.time()
            early = now - device["last_poll"] < device["interval"] - 0.05
            device["last_poll"] = now
            if early:
                append("token.log", "device too fast")
                device["interval"] += 5
                return self.answer(400, {"error": "slow_down"})
            state = c.get("device", "pending")
            if state == "approve":
                del devices[form["device_code"]]
                return self.grant(c, "device")
            error = {"pending": "authorization_pending", "deny": "access_denied",
                     "expire": "expired_token", "slow_down": "slow_down"}.get(state, "authorization_pending")
            if error == "slow_down":
                device["interval"] += 5
            append("token.log", "device " + error)
            return self.answer(400, {"error": error})

    def code_exchange(self, form, c):
        import base64
        import hashlib
        with lock:
            code = codes.pop(form.get("code", ""), None)
            verifier = form.get("code_verifier", "").encode()
            challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
            if code is None or code["challenge"] != challenge or code["redirect_uri"] != form.get("redirect_uri"):
                append("token.log", "code invalid_grant")
                return self.answer(400, {"error": "invalid_grant"})
            return self.grant(c, "code")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        redirect = query.get("redirect_uri", "")
        if (url.path != "/authorize" or query.get("client_id") != CLIENT_ID or
                query.get("response_type") != "code" or query.get("code_challenge_method") != "S256" or
                not redirect.startswith("http://127.0.0.1:")):
            append("token.log", "authorize refused")
            return self.answer(400, b"bad authorization request", "text/plain")
        state = query.get("state", "")
        if control().get("authorize") == "deny":
            append("token.log", "authorize access_denied")
            target = redirect + "?" + urllib.parse.urlencode({"error": "access_denied", "state": state})
        else:
            code = secrets.token_urlsafe(16)
            with lock:
                codes[code] = {"challenge": query.get("code_challenge", ""), "redirect_uri": redirect}
            append("token.log", "authorize ok")
            target = redirect + "?" + urllib.parse.urlencode({"code": code, "state": state})
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()


class IntrospectionHandler(Handler):
    def do_POST(self):
        token = self.form().get("token", "")
        c = control()
        with lock:
            revoke_access(c)
            good = time.time() < access_tokens.get(token, 0)
        append("introspection.log", "good" if good else "bad")
        self.answer(200, {"active": True, "username": USER} if good else {"active": False})


def serve(server):
    server.daemon_threads = True
    server.serve_forever()


tls = ThreadingHTTPServer(("127.0.0.1", int(TLS_PORT)), TokenHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
tls.socket = context.wrap_socket(tls.socket, server_side=True)
plain = ThreadingHTTPServer(("127.0.0.1", int(PLAIN_PORT)), IntrospectionHandler)
threading.Thread(target=serve, args=(plain,), daemon=True).start()
serve(tls)
