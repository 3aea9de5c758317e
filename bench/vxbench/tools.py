"""The fetching tools, each set up the same way: implicit TLS to Dovecot on
localhost, the bench CA as the only trust anchor, delivery into a Maildir,
and every message deleted on the server.

Passwords go into files of mode 0600 (the peers' own configuration files)
or through standard input; they are test passwords of the private Dovecot.
"""
import os
import re
import pwd
import shutil
import signal
import socket
import subprocess
import time

from .measure import Outcome, timed, vm_hwm_kb


class Target:
    def __init__(self, port, user, password, ca_file, host="localhost", protocol="pop3", pop3_port=None):
        """protocol: "pop3" or "imap" (both implicit TLS on `port`);
        pop3_port: the same mailbox over POP3, for the service's POP3 row
        beside the IMAP ones."""
        self.host, self.port, self.user, self.password, self.ca_file = host, port, user, password, ca_file
        self.protocol = protocol
        self.pop3_port = pop3_port if pop3_port else (port if protocol == "pop3" else None)

    def imap(self):
        return self.protocol == "imap"


def _private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


def make_maildir(path):
    shutil.rmtree(path, ignore_errors=True)
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(path, sub), mode=0o700)
    return path


# The MDA fetchmail hands each message to. fetchmail cannot write a Maildir
# itself; procmail is the quickest of Debian's Maildir MDAs here (5 ms a
# message against 7.5 ms for maildrop, both with one fsync: see
# docs/bench.md).
def _procmail_rc(rundir, dest):
    return _private(os.path.join(rundir, "procmailrc"), f":0\n{dest}/\n")


class Limit:
    """The limit reader; with writers > 1 the parallel limit ("limit-parallel")."""

    WRITERS = 8   # as many as the service's writers for small messages

    def __init__(self, binary, writers=1):
        self.binary, self.writers = binary, writers
        self.name = "limit" if writers == 1 else "limit-parallel"

    def fetch(self, t, dest, rundir):
        return timed([self.binary, "--port", str(t.port), "--user", t.user, "--ca", t.ca_file,
                      "--maildir", dest, "--name", t.host, "--writers", str(self.writers)],
                     os.path.join(rundir, self.name + ".log"), (t.password + "\n").encode())

    def poll(self, targets, rundir):
        """Checks every target's account one after another (all on one
        server, with one password), leaving the mail there. The outcome's
        `resumed` is how many TLS handshakes resumed a session."""
        t = targets[0]
        users = _private(os.path.join(rundir, "limit-users"), "".join(f"{x.user}\n" for x in targets))
        log = os.path.join(rundir, "limit-poll.log")
        mark = f"--- run {time.monotonic()}\n"
        with open(log, "a") as f:
            f.write(mark)
        out = timed([self.binary, "--port", str(t.port), "--ca", t.ca_file, "--name", t.host, "--poll-users", users],
                    log, (t.password + "\n").encode())
        out.resumed = None
        if not out.error:
            with open(log, errors="replace") as f:
                text = f.read().split(mark, 1)[-1]
            m = re.search(r"^polled (\d+) accounts, (\d+) messages, (\d+) resumed", text, re.M)
            if not m or int(m.group(1)) != len(targets):
                out.error = f"the limit did not poll {len(targets)} accounts (see {log})"
            else:
                out.resumed = int(m.group(3))
        return out


class Maild:
    """vexamund-maild, started fresh for each run so VmHWM is that run's."""

    def __init__(self, binary, client):
        self.binary, self.client = binary, client
        self.process = None
        self.socket = None

    def start(self, rundir, dest, ca_file, settings=""):
        """settings: more lines for the service's configuration file."""
        state = os.path.join(rundir, "maild-state")
        shutil.rmtree(state, ignore_errors=True)
        config = _private(os.path.join(rundir, "maild.toml"),
                          f'maildir = "{dest}"\nca_file = "{ca_file}"\nstate_dir = "{state}"\n'
                          f'outbox = "{rundir}/outbox"\nsent = "{rundir}/sent"\nkeep_on_server = false\n'
                          + settings)
        self.socket = os.path.join(rundir, "maild.sock")
        self.log_path = os.path.join(rundir, "maild.log")
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen([self.binary, "--config", config, "--socket", self.socket],
                                        stdout=log, stderr=log, start_new_session=True)
        for _ in range(1000):
            if self.process.poll() is not None:
                raise RuntimeError(f"vexamund-maild exited with {self.process.returncode}; see {rundir}/maild.log")
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("vexamund-maild did not come up")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def tls_counts(self):
        """(handshakes, resumed) from the line the service logs when it
        stops (the last one in its log), or None."""
        found = None
        try:
            with open(self.log_path, errors="replace") as f:
                for line in f:
                    m = re.search(r"TLS handshakes: (\d+), (\d+) of them resumed", line)
                    if m:
                        found = (int(m.group(1)), int(m.group(2)))
        except OSError:
            pass
        return found

    def env(self):
        env = dict(os.environ)
        env["VEXAMUND_MAIL_SOCKET"] = self.socket
        return env


class Vexamund:
    """vexamund-maild driven through the five calls by vx-bench-fetch; the
    account's host is `imaps://HOST:PORT` for an IMAP target. With
    over_pop3 ("vexamund-maild pop3s") it fetches an IMAP case's mailbox
    over POP3 instead: the service's own POP3 time beside its IMAP time."""

    def __init__(self, maild_binary, client, over_pop3=False):
        self.maild_binary, self.client = maild_binary, client
        self.over_pop3 = over_pop3
        self.name = "vexamund-maild pop3s" if over_pop3 else "vexamund-maild"

    def fetch(self, t, dest, rundir):
        if self.over_pop3:
            host = f"{t.host}:{t.pop3_port}"
        elif t.imap():
            host = f"imaps://{t.host}:{t.port}"
        else:
            host = f"{t.host}:{t.port}"
        maild = Maild(self.maild_binary, self.client)
        maild.start(rundir, dest, t.ca_file)
        try:
            out = timed([self.client, "--user", t.user, "--host", host],
                        os.path.join(rundir, "vx-bench-fetch.log"), (t.password + "\n").encode(),
                        env=maild.env())
            out.rss_kb = vm_hwm_kb(maild.process.pid)
        finally:
            maild.stop()
        return out


class Mpop:
    name = "mpop"

    @staticmethod
    def _config(rundir, dest, targets):
        text = (f"defaults\ntls on\ntls_starttls off\ntls_trust_file {targets[0].ca_file}\n"
                f"keep off\nonly_new off\nuidls_file {rundir}/mpop-uidls\n"
                f"delivery maildir {dest}\n\n")
        for t in targets:
            text += (f"account {t.user}\nhost {t.host}\nport {t.port}\nuser {t.user}\n"
                     f"password {t.password}\n\n")
        return _private(os.path.join(rundir, "mpoprc"), text)

    def fetch(self, t, dest, rundir):
        return timed(["mpop", "-C", self._config(rundir, dest, [t]), "-q", t.user],
                     os.path.join(rundir, "mpop.log"))

    def poll(self, targets, dest, rundir):
        return timed(["mpop", "-C", self._config(rundir, dest, targets), "-q", "-a"],
                     os.path.join(rundir, "mpop.log"))


class Fetchmail:
    name = "fetchmail"

    @staticmethod
    def _config(rundir, dest, targets):
        mda = f"/usr/bin/procmail -m {_procmail_rc(rundir, dest)}"
        text = "set no bouncemail\nset no syslog\n\n"
        for t in targets:
            text += (f'poll "{t.host}" service {t.port} protocol {t.protocol}\n'
                     f'  user "{t.user}" there with password "{t.password}" is "{os.environ.get("USER", "root")}" here\n'
                     f'  ssl sslcertck sslcertfile "{t.ca_file}"\n'
                     f'  nokeep fetchall\n  mda "{mda}"\n\n')
        return _private(os.path.join(rundir, "fetchmailrc"), text)

    def _run(self, rc, rundir):
        home = os.path.join(rundir, "fetchmail-home")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home, mode=0o700)
        env = dict(os.environ, FETCHMAILHOME=home)
        # Exit 1 is fetchmail's "no mail" (the empty poll cycle).
        return timed(["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "--silent",
                      "--pidfile", os.path.join(home, "fetchmail.pid")],
                     os.path.join(rundir, "fetchmail.log"), env=env, ok_codes=(0, 1))

    def fetch(self, t, dest, rundir):
        return self._run(self._config(rundir, dest, [t]), rundir)

    def poll(self, targets, dest, rundir):
        return self._run(self._config(rundir, dest, targets), rundir)


class Getmail:
    name = "getmail"

    @staticmethod
    def _user_line(dest):
        # getmail refuses to deliver as root: as root its delivery process
        # runs as nobody, which then owns the Maildir.
        if os.geteuid() != 0:
            return ""
        nobody = pwd.getpwnam("nobody")
        for d in (dest, *(os.path.join(dest, s) for s in ("tmp", "new", "cur"))):
            os.chown(d, nobody.pw_uid, nobody.pw_gid)
        return "user = nobody\n"

    def fetch(self, t, dest, rundir):
        home = os.path.join(rundir, "getmail-home")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home, mode=0o700)
        retriever = ("SimpleIMAPSSLRetriever\nmailboxes = (\"INBOX\",)" if t.imap()
                     else "SimplePOP3SSLRetriever")
        rc = _private(os.path.join(home, "getmailrc"),
                      f"[retriever]\ntype = {retriever}\n"
                      f"server = {t.host}\nport = {t.port}\nusername = {t.user}\npassword = {t.password}\n"
                      f"ca_certs = {t.ca_file}\n\n"
                      f"[destination]\ntype = Maildir\npath = {dest}/\n{self._user_line(dest)}\n"
                      "[options]\ndelete = true\nread_all = true\nverbose = 0\nmessage_log_syslog = false\n")
        return timed(["getmail", "--rcfile", rc, "--getmaildir", home], os.path.join(rundir, "getmail.log"))


class Mbsync:
    """isync's mbsync pulling the IMAP INBOX into the Maildir (IMAP only).

    mbsync synchronises two stores; it has no "fetch and delete". The
    channel pulls new messages far to near (`Sync Pull`) with a fresh sync
    state each run, so every message on the server is new to it. Deleting
    on the server takes a second run: the bench marks every pulled message
    trashed (the Maildir `T` flag, which is what deleting it in a mail
    reader does) and runs the channel again with `Sync Push Flags` and
    `Expunge Far`, which flags the far copies \\Deleted and expunges them.
    The outcome's `pull_seconds` is the first run alone."""
    name = "mbsync"

    @staticmethod
    def _config(t, dest, rundir):
        state = os.path.join(rundir, "mbsync-state")
        shutil.rmtree(state, ignore_errors=True)
        os.makedirs(state, mode=0o700)
        return _private(os.path.join(rundir, "mbsyncrc"),
                        f"IMAPAccount bench\nHost {t.host}\nPort {t.port}\nUser {t.user}\nPass {t.password}\n"
                        f"SSLType IMAPS\nCertificateFile {t.ca_file}\n\n"
                        "IMAPStore far\nAccount bench\n\n"
                        f"MaildirStore near\nPath {dest}/\nInbox {dest}\n\n"
                        "Channel pull\nFar :far:\nNear :near:\nSync Pull\nCreate None\nExpunge None\n"
                        f"SyncState {state}/\n\n"
                        "Channel delete\nFar :far:\nNear :near:\nSync Push Flags\nCreate None\nExpunge Far\n"
                        f"SyncState {state}/\n")

    @staticmethod
    def _trash_all(dest):
        for sub in ("new", "cur"):
            d = os.path.join(dest, sub)
            for name in os.listdir(d):
                base, sep, flags = name.partition(":2,")
                if "T" not in flags:
                    os.rename(os.path.join(d, name),
                              os.path.join(dest, "cur", base + ":2," + "".join(sorted(flags + "T"))))

    @staticmethod
    def _untrash_all(dest):
        d = os.path.join(dest, "cur")
        for name in os.listdir(d):
            base, sep, flags = name.partition(":2,")
            if sep and "T" in flags:
                os.rename(os.path.join(d, name), os.path.join(d, base + ":2," + flags.replace("T", "")))

    def fetch(self, t, dest, rundir):
        if not t.imap():
            return Outcome(0.0, 0, "mbsync fetches over IMAP only")
        rc = self._config(t, dest, rundir)
        log = os.path.join(rundir, "mbsync.log")
        pull = timed(["mbsync", "-c", rc, "-q", "pull"], log)
        if pull.error:
            return pull
        started = time.monotonic()
        self._trash_all(dest)
        marked = time.monotonic() - started
        delete = timed(["mbsync", "-c", rc, "-q", "delete"], log)
        # The check then sees the messages as delivered, not as trashed.
        self._untrash_all(dest)
        out = Outcome(pull.seconds + marked + delete.seconds, max(pull.rss_kb, delete.rss_kb), delete.error)
        out.pull_seconds = pull.seconds
        return out
