#!/usr/bin/env python3
"""A small OAuth2 token-introspection endpoint (RFC 7662) on 127.0.0.1.

Usage: oauth2_introspection.py PORT TOKEN USER LOG

POST /introspect with token=T answers {"active": true, "username": USER}
when T is TOKEN, else {"active": false}. Each request's token verdict is
appended to LOG ("good" or "bad"), so a test can see the server asked.
"""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

PORT, TOKEN, USER, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 65536)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        token = form.get("token", [""])[0]
        good = token == TOKEN
        with open(LOG, "a") as log:
            log.write(("good" if good else "bad") + "\n")
        body = json.dumps({"active": True, "username": USER} if good else {"active": False}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
