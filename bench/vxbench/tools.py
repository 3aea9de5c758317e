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
    def __init__(self, port, user, password, ca_file, host="localhost"):
        self.host, self.port, self.user, self.password, self.ca_file = host, port, user, password, ca_file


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
    """vexamund-maild driven through the five calls by vx-bench-fetch."""
    name = "vexamund-maild"

    def __init__(self, maild_binary, client):
        self.maild_binary, self.client = maild_binary, client

    def fetch(self, t, dest, rundir):
        maild = Maild(self.maild_binary, self.client)
        maild.start(rundir, dest, t.ca_file)
        try:
            out = timed([self.client, "--user", t.user, "--host", f"{t.host}:{t.port}"],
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
            text += (f'poll "{t.host}" service {t.port} protocol pop3\n'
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
        rc = _private(os.path.join(home, "getmailrc"),
                      "[retriever]\ntype = SimplePOP3SSLRetriever\n"
                      f"server = {t.host}\nport = {t.port}\nusername = {t.user}\npassword = {t.password}\n"
                      f"ca_certs = {t.ca_file}\n\n"
                      f"[destination]\ntype = Maildir\npath = {dest}/\n{self._user_line(dest)}\n"
                      "[options]\ndelete = true\nread_all = true\nverbose = 0\nmessage_log_syslog = false\n")
        return timed(["getmail", "--rcfile", rc, "--getmaildir", home], os.path.join(rundir, "getmail.log"))
