"""A scripted POP3 server on 127.0.0.1 (plain TCP) with a huge listing.

It lists COUNT messages of 1,000 bytes with fixed UIDLs, answers USER,
PASS, CAPA (UIDL, PIPELINING), DELE and QUIT with +OK and RETR with -ERR:
the bench gives the client a record in which every listed message was
delivered before, so the listing, the record's lookups, the DELEs and the
record's compaction are what is measured. Run it as a process:

    python3 -m vxbench.listing_server COUNT

It prints its port once it listens, then serves one connection at a time
until SIGTERM. uidl(n) is the UIDL of message n, for writing the record.
"""
import signal
import socket
import sys


def uidl(n):
    return f"{(n * 2654435761) % 0xffffffff:08x}{n:08x}"


def _answers(count):
    listing = ["+OK\r\n"] + [f"{n} 1000\r\n" for n in range(1, count + 1)] + [".\r\n"]
    uidls = ["+OK\r\n"] + [f"{n} {uidl(n)}\r\n" for n in range(1, count + 1)] + [".\r\n"]
    return {
        b"CAPA": b"+OK\r\nUIDL\r\nPIPELINING\r\nUSER\r\n.\r\n",
        b"USER": b"+OK\r\n",
        b"PASS": b"+OK\r\n",
        b"LIST": "".join(listing).encode(),
        b"UIDL": "".join(uidls).encode(),
        b"DELE": b"+OK\r\n",
        b"RETR": b"-ERR not here\r\n",
        b"NOOP": b"+OK\r\n",
        b"QUIT": b"+OK bye\r\n",
    }


def _serve(conn, answers):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(b"+OK ready\r\n")
    pending = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        pending += data
        lines = pending.split(b"\r\n")
        pending = lines.pop()
        out = []
        for line in lines:
            verb = line.split(b" ", 1)[0].upper()
            out.append(answers.get(verb, b"-ERR unknown\r\n"))
            if verb == b"QUIT":
                conn.sendall(b"".join(out))
                return
        if out:
            conn.sendall(b"".join(out))


def main():
    count = int(sys.argv[1])
    answers = _answers(count)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        print(s.getsockname()[1], flush=True)
        while True:
            conn, _ = s.accept()
            with conn:
                try:
                    _serve(conn, answers)
                except OSError:
                    pass


if __name__ == "__main__":
    main()
