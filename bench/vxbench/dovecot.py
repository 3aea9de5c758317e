"""One private Dovecot on 127.0.0.1 for the whole bench run: POP3 over
implicit TLS, and with imap=True IMAP over implicit TLS beside it, on the
same mailboxes.

As root, login processes run as dovenull, Dovecot's internal processes as
dovecot and mail as nobody, as the test harness in tests/support does; as a
normal user everything runs as that user without chroot.
"""
import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time

DOVECOT = "/usr/sbin/dovecot"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _user(name, fallback):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return pwd.getpwnam(fallback)


class Dovecot:
    def __init__(self, directory, ca, users, login_per_connection=True, imap=False):
        """users: {name: password}. Call start(); stop() ends it.

        imap: also serve IMAP over implicit TLS (imaps) on `imap_port`.

        login_per_connection: Dovecot's default, a login process (with TLS
        keys of its own) for each connection, so no TLS session can be
        resumed; False is its "performance mode", one login process for
        all connections, which resumes the sessions it issued."""
        self.dir = directory
        self.login_per_connection = login_per_connection
        self.ca = ca
        self.users = dict(users)
        self.root = os.geteuid() == 0
        self.imap = imap
        self.port = 0
        self.imap_port = 0
        self.published = 0
        self.process = None
        if self.root:
            mail = pwd.getpwnam("nobody")
            internal = _user("dovecot", "nobody")
            self.login_user = _user("dovenull", "nobody").pw_name
            os.chmod(directory, 0o711)
        else:
            mail = internal = pwd.getpwuid(os.geteuid())
            self.login_user = mail.pw_name
        self.mail_uid, self.mail_gid = mail.pw_uid, mail.pw_gid
        self.internal_user = internal.pw_name
        self.internal_group = grp.getgrgid(internal.pw_gid).gr_name
        self.internal_uid, self.internal_gid = internal.pw_uid, internal.pw_gid

    def maildir(self, user):
        return os.path.join(self.dir, "mail", user)

    def _chown_mail(self, path):
        if self.root:
            os.chown(path, self.mail_uid, self.mail_gid)

    def _write_config(self):
        d = self.dir
        os.makedirs(os.path.join(d, "mail"), mode=0o755, exist_ok=True)
        lines = []
        for user, password in self.users.items():
            lines.append(f"{user}:{{PLAIN}}{password}:::::\n")
            for sub in ("", "/new", "/cur", "/tmp"):
                p = self.maildir(user) + sub
                os.makedirs(p, mode=0o700, exist_ok=True)
                self._chown_mail(p)
        passwd = os.path.join(d, "passwd")
        fd = os.open(passwd, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.writelines(lines)
        if self.root:
            os.chown(passwd, self.internal_uid, self.internal_gid)
        chroot = "" if self.root else "  chroot =\n"
        login = "" if self.login_per_connection else "  service_count = 0\n"
        conf = f"""base_dir = {d}/run
state_dir = {d}/state
instance_name = vx-bench-{os.getpid()}-{self.port}
log_path = {d}/dovecot.log
protocols = pop3{" imap" if self.imap else ""}
listen = 127.0.0.1
ssl = required
ssl_cert = <{self.ca.cert}
ssl_key = <{self.ca.key}
disable_plaintext_auth = yes
auth_mechanisms = plain
first_valid_uid = {self.mail_uid}
first_valid_gid = {self.mail_gid}
default_internal_user = {self.internal_user}
default_internal_group = {self.internal_group}
default_login_user = {self.login_user}
mail_location = maildir:{d}/mail/%u
mail_max_userip_connections = 100
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {d}/passwd
}}
userdb {{
  driver = passwd-file
  args = {d}/passwd
  default_fields = uid={self.mail_uid} gid={self.mail_gid} home={d}/mail/%u
}}
service pop3-login {{
{chroot}{login}  inet_listener pop3 {{
    port = 0
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {self.port}
    ssl = yes
  }}
}}
"""
        if self.imap:
            conf += f"""service imap-login {{
{chroot}{login}  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {self.imap_port}
    ssl = yes
  }}
}}
"""
        if not self.root:
            conf += "service anvil {\n  chroot =\n}\n"
        with open(os.path.join(d, "dovecot.conf"), "w") as f:
            f.write(conf)

    def start(self):
        for _ in range(3):
            self.port = free_port()
            self.imap_port = free_port() if self.imap else 0
            self._write_config()
            out = open(os.path.join(self.dir, "dovecot.out"), "w")
            self.process = subprocess.Popen([DOVECOT, "-F", "-c", os.path.join(self.dir, "dovecot.conf")],
                                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            for _ in range(1000):
                if self.process.poll() is not None:
                    break
                try:
                    for port in (self.port, self.imap_port) if self.imap else (self.port,):
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.01)
            self.stop()
        raise RuntimeError("Dovecot did not start:\n" + self.log())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None

    def log(self):
        text = ""
        for name in ("dovecot.out", "dovecot.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()[-4000:]
            except OSError:
                pass
        return text

    def publish(self, user, sources):
        """Hard-links each prepared message file into the user's new/.

        Every name is new for the life of the Dovecot: a name it gave a UID
        before, now expunged, would be an "expunged message reappeared" to
        its index (two quick runs within one second made such names)."""
        new = os.path.join(self.maildir(user), "new")
        self.published += 1
        stamp = int(time.time())
        for i, src in enumerate(sources):
            os.link(src, os.path.join(new, f"{stamp}.B{os.getpid()}_{self.published}_{i}.bench"))

    def count(self, user):
        md = self.maildir(user)
        return len(os.listdir(md + "/new")) + len(os.listdir(md + "/cur"))

    def empty(self, user):
        md = self.maildir(user)
        for sub in ("new", "cur"):
            for name in os.listdir(os.path.join(md, sub)):
                os.unlink(os.path.join(md, sub, name))

    def prepare_sources(self, directory):
        """Message files in `directory` become readable by the mail user."""
        if self.root:
            os.chown(directory, self.mail_uid, self.mail_gid)
            for name in os.listdir(directory):
                os.chown(os.path.join(directory, name), self.mail_uid, self.mail_gid)
