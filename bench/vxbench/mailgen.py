"""Test messages with a body hash in their header, and the check of a Maildir.

Each message carries a unique Message-ID and X-Bench-Body-SHA256, the hash
of its body with line ends taken as LF and trailing newlines dropped, so a
tool may add its own header lines or turn CRLF into LF and still pass, but
any change to the body fails. Bodies have lines starting with a dot, so a
tool that gets dot-stuffing wrong fails too.
"""
import base64
import hashlib
import os
import random

_EOL = b"\r\n"


def _normal_body(body):
    return body.replace(b"\r\n", b"\n").rstrip(b"\n")


def _body(size, rng):
    # Base64 text in 76-column lines; every 37th line starts with a dot
    # ("..", ". text" and a lone "." line among them).
    raw = base64.b64encode(rng.randbytes(size * 3 // 4 + 100))
    lines = []
    total = 0
    i = 0
    while total < size:
        off = (i * 76) % (len(raw) - 80)
        line = raw[off:off + 76]
        if i % 37 == 5:
            line = b"." + line[1:]
        elif i % 37 == 17:
            line = b".." + line[2:]
        elif i % 211 == 100:
            line = b"."
        lines.append(line)
        total += len(line) + 2
        i += 1
    return _EOL.join(lines) + _EOL


def make_messages(directory, case, count, size, seed=1):
    """Writes `count` messages of about `size` bytes into `directory`.

    Returns (paths, expected) where expected maps Message-ID to body hash.
    """
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(f"{case}-{seed}")
    paths, expected = [], {}
    for n in range(count):
        mid = f"<{case}.{n}.{seed}@bench.invalid>"
        head_guess = 400
        body = _body(max(size - head_guess, 64), rng)
        digest = hashlib.sha256(_normal_body(body)).hexdigest()
        head = _EOL.join([
            b"Return-Path: <sender@bench.invalid>",
            b"From: Bench Sender <sender@bench.invalid>",
            b"To: bench@bench.invalid",
            f"Subject: bench {case} message {n + 1} of {count}".encode(),
            b"Date: Fri, 18 Dec 2026 09:00:00 +0000",
            f"Message-ID: {mid}".encode(),
            f"X-Bench-Body-SHA256: {digest}".encode(),
            b"MIME-Version: 1.0",
            b"Content-Type: text/plain; charset=us-ascii",
        ]) + _EOL + _EOL
        path = os.path.join(directory, f"m{n:06d}.eml")
        with open(path, "wb") as f:
            f.write(head)
            f.write(body)
        paths.append(path)
        expected[mid] = digest
    return paths, expected


def _headers(head):
    fields = {}
    name = None
    for line in head.split(b"\n"):
        if line[:1] in (b" ", b"\t") and name:
            fields[name] += b" " + line.strip()
            continue
        key, sep, value = line.partition(b":")
        if sep:
            name = key.strip().lower()
            fields.setdefault(name, value.strip())
    return {k: v.strip() for k, v in fields.items()}


def check_maildir(maildir, expected):
    """None when new/ + cur/ hold exactly the expected messages intact,
    else a text saying what is wrong."""
    seen = {}
    problems = []
    for sub in ("new", "cur"):
        d = os.path.join(maildir, sub)
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                data = f.read().replace(b"\r\n", b"\n")
            head, sep, body = data.partition(b"\n\n")
            if not sep:
                problems.append(f"{sub}/{name}: no header end")
                continue
            h = _headers(head)
            mid = h.get(b"message-id", b"").decode(errors="replace")
            digest = h.get(b"x-bench-body-sha256", b"").decode(errors="replace")
            if mid in seen:
                problems.append(f"{mid} delivered twice")
            seen[mid] = True
            if expected.get(mid) is None:
                problems.append(f"{sub}/{name}: unexpected message {mid!r}")
            elif digest != expected[mid] or hashlib.sha256(body.rstrip(b"\n")).hexdigest() != digest:
                problems.append(f"{mid}: body changed")
    missing = len(set(expected) - set(seen))
    if missing:
        problems.append(f"{missing} of {len(expected)} messages missing")
    if problems:
        return "; ".join(problems[:5]) + (f" (+{len(problems) - 5} more)" if len(problems) > 5 else "")
    return None
