#!/usr/bin/python3
"""The tests' SMTP server (tests/support/smtp_server.py, aiosmtpd) with one
more behaviour for the fault runs: --refuse-data FILE. While FILE holds
"N CODE" with N > 0, the next DATA is answered with CODE (after the whole
message was received) and not kept, and N is decremented. Every other
option and the "READY <port>" line are those of smtp_server.py.
"""
import os
import sys

sys.path.insert(0, os.environ["VX_TEST_SUPPORT_DIR"])
import smtp_server  # noqa: E402

refuse_file = None
if "--refuse-data" in sys.argv:
    i = sys.argv.index("--refuse-data")
    refuse_file = sys.argv[i + 1]
    del sys.argv[i:i + 2]

accept = smtp_server.Handler.handle_DATA


async def handle_DATA(self, server, session, envelope):
    if refuse_file and os.path.exists(refuse_file):
        with open(refuse_file) as f:
            parts = f.read().split()
        if parts and int(parts[0]) > 0:
            with open(refuse_file, "w") as f:
                f.write("%d %s" % (int(parts[0]) - 1, parts[1]))
            code = parts[1]
            return "%s %s.0.0 refused after DATA (fault run)" % (code, code[0])
    return await accept(self, server, session, envelope)


smtp_server.Handler.handle_DATA = handle_DATA
sys.exit(smtp_server.main())
