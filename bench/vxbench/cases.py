"""The bench cases and the suite that runs them."""
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

from . import mailgen, measure
from .dovecot import Dovecot, free_port
from .listing_server import uidl as listing_uidl
from .measure import Outcome, timed, vm_hwm_kb
from .pki import TestCa
from .tools import Fetchmail, Getmail, Limit, Maild, Mbsync, Mpop, Target, Vexamund, make_maildir

MB = 1024 * 1024
ACCOUNT_TYPE = "application/x-vnd.qel.vexamund.account"


class Result:
    """One tool in one case: its runs and what they moved."""

    def __init__(self, case, tool, messages=0, total_bytes=0):
        self.case, self.tool = case, tool
        self.messages, self.total_bytes = messages, total_bytes
        self.outcomes = []
        self.extra = {}          # case-specific figures (the window case)
        self.note = None

    def failed(self):
        return any(o.error for o in self.outcomes)

    def errors(self):
        return [o.error for o in self.outcomes if o.error]

    def median(self):
        good = [o.seconds for o in self.outcomes if not o.error]
        return statistics.median(good) if good else None

    def peak_rss_kb(self):
        return max((o.rss_kb for o in self.outcomes), default=0)


class FetchCase:
    def __init__(self, name, label, count, size, delay_ms=0, tools=None, imap=False):
        """tools: the tools that run the case (None: all that speak its
        protocol); imap: fetched over IMAPS instead of POP3S."""
        self.name, self.label, self.count, self.size, self.delay_ms = name, label, count, size, delay_ms
        self.tools = tools
        self.imap = imap

    def runs_tool(self, name):
        if self.tools is not None:
            return name in self.tools
        return name in IMAP_TOOLS if self.imap else name not in IMAP_ONLY


# fetchmail and getmail would need 3 and 7 minutes a run for the many
# small messages (120 and 50 messages a second in the 2,000 case).
MANY_TOOLS = ("vexamund-maild", "limit", "limit-parallel", "mpop")
# The IMAP cases: the same Dovecot mailbox over IMAPS, and the service's own
# POP3 fetch of it beside (the limit reader and mpop speak POP3 only).
IMAP_TOOLS = ("vexamund-maild", "vexamund-maild pop3s", "fetchmail", "getmail", "mbsync")
IMAP_ONLY = ("vexamund-maild pop3s", "mbsync")


def fetch_cases(quick):
    if quick:
        return [FetchCase("small", "200 × 10 KB", 200, 10 * 1024),
                FetchCase("many", "2,000 × 10 KB", 2000, 10 * 1024, tools=MANY_TOOLS),
                FetchCase("large", "20 × 1 MB", 20, MB),
                FetchCase("huge", "1 × 20 MB", 1, 20 * MB),
                FetchCase("small-delay", "100 × 10 KB, +20 ms each way", 100, 10 * 1024, 20),
                FetchCase("imap-small", "IMAP 200 × 10 KB", 200, 10 * 1024, imap=True),
                FetchCase("imap-large", "IMAP 20 × 1 MB", 20, MB, imap=True),
                FetchCase("imap-huge", "IMAP 1 × 20 MB", 1, 20 * MB, imap=True)]
    return [FetchCase("small", "2,000 × 10 KB", 2000, 10 * 1024),
            FetchCase("many", "20,000 × 10 KB", 20000, 10 * 1024, tools=MANY_TOOLS),
            FetchCase("large", "200 × 1 MB", 200, MB),
            FetchCase("huge", "1 × 100 MB", 1, 100 * MB),
            FetchCase("small-delay", "2,000 × 10 KB, +20 ms each way", 2000, 10 * 1024, 20),
            FetchCase("imap-small", "IMAP 2,000 × 10 KB", 2000, 10 * 1024, imap=True),
            FetchCase("imap-large", "IMAP 200 × 1 MB", 200, MB, imap=True),
            FetchCase("imap-huge", "IMAP 1 × 100 MB", 1, 100 * MB, imap=True)]


class Suite:
    POLL_ACCOUNTS = 50
    POLL_DELAY_MS = 20          # each way, as in the delayed fetch case
    POLL_DELAY_QUICK_ACCOUNTS = 10

    def __init__(self, work, build_dir, quick, runs, only_cases=None, only_tools=None, serial=False):
        self.work, self.build, self.quick, self.runs = work, build_dir, quick, runs
        self.only_cases, self.only_tools = only_cases, only_tools
        self.password = "bench-" + os.urandom(6).hex()
        self.dovecot = None
        self.dovecot_resuming = None
        self.xvfb = None
        self.display = None
        self.proxies = []
        self.limit_bin = None
        self.parallel_delay = not quick and not serial

    def _bin(self, rel):
        path = os.path.join(self.build, rel)
        return path if os.access(path, os.X_OK) else None

    def _wanted_case(self, name):
        return not self.only_cases or name in self.only_cases

    def _wanted_tool(self, name):
        return not self.only_tools or any(name.startswith(t) for t in self.only_tools)

    @staticmethod
    def say(text):
        print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)

    # ---- set-up -----------------------------------------------------------
    def _start_dovecot(self, imap):
        self.ca = TestCa(os.path.join(self.work, "ca"))
        users = {"bench": self.password, "delay0": self.password, "delay1": self.password,
                 "delay2": self.password}
        for i in range(1, self.POLL_ACCOUNTS + 1):
            users[f"poll{i:02d}"] = self.password
        d = os.path.join(self.work, "dovecot")
        os.makedirs(d)
        self.dovecot = Dovecot(d, self.ca, users, imap=imap)
        self.dovecot.start()
        self.say(f"Dovecot on 127.0.0.1:{self.dovecot.port} (pop3s)" +
                 (f" and 127.0.0.1:{self.dovecot.imap_port} (imaps)" if imap else ""))

    def _resuming_dovecot(self):
        """A second Dovecot, for the poll accounts only, with one login
        process for all connections, so TLS sessions can be resumed."""
        if not self.dovecot_resuming:
            users = {f"poll{i:02d}": self.password for i in range(1, self.POLL_ACCOUNTS + 1)}
            d = os.path.join(self.work, "dovecot-resuming")
            os.makedirs(d)
            self.dovecot_resuming = Dovecot(d, self.ca, users, login_per_connection=False)
            self.dovecot_resuming.start()
            self.say(f"Dovecot with one login process on 127.0.0.1:{self.dovecot_resuming.port} (pop3s)")
        return self.dovecot_resuming

    def _start_xvfb(self):
        if self.xvfb:
            return self.display
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten",
                                      "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        self.display = ":" + number
        return self.display

    def _start_proxy(self, delay_ms, target_port=None):
        port = free_port()
        proxy = subprocess.Popen([sys.executable, "-m", "vxbench.delay_proxy", str(port),
                                  str(target_port or self.dovecot.port), str(delay_ms)],
                                 cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                 stdout=subprocess.PIPE, start_new_session=True)
        self.proxies.append(proxy)
        if proxy.stdout.readline().strip() != b"ready":
            raise RuntimeError("the delay proxy did not start")
        return proxy, port

    def _stop_proxy(self, proxy):
        if proxy and proxy.poll() is None:
            proxy.send_signal(signal.SIGTERM)
            try:
                proxy.wait(10)
            except subprocess.TimeoutExpired:
                proxy.kill()
                proxy.wait()

    def close(self):
        for proxy in self.proxies:
            self._stop_proxy(proxy)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
            self.xvfb = None
        if self.dovecot:
            self.dovecot.stop()
        if self.dovecot_resuming:
            self.dovecot_resuming.stop()

    # ---- cases ------------------------------------------------------------
    def run(self):
        measure.TIMER = self._bin("bench/timer/vx-bench-time")
        if not measure.TIMER:
            raise RuntimeError("vx-bench-time is not built")
        cases = [c for c in fetch_cases(self.quick) if self._wanted_case(c.name)]
        self._start_dovecot(imap=any(c.imap for c in cases))
        results = []
        maild_bin = self._bin("mailservice/vexamund-maild")
        fetch_bin = self._bin("bench/fetch/vx-bench-fetch")
        limit_bin = self._bin("bench/limit/vx-bench-limit")
        self.limit_bin = limit_bin
        fetch_tools = []
        if maild_bin and fetch_bin:
            fetch_tools.append(Vexamund(maild_bin, fetch_bin))
            fetch_tools.append(Vexamund(maild_bin, fetch_bin, over_pop3=True))
        if limit_bin:
            fetch_tools.append(Limit(limit_bin))
            fetch_tools.append(Limit(limit_bin, writers=Limit.WRITERS))
        fetch_tools += [Mpop(), Fetchmail(), Getmail(), Mbsync()]
        fetch_tools = [t for t in fetch_tools if self._wanted_tool(t.name)]
        # The delay case is bound by round trips, not by the CPU. In full
        # runs it goes on lanes of its own beside the other cases: one for
        # vexamund-maild, the limit and mpop, alternating as everywhere, and
        # one each for fetchmail and getmail, which need about four minutes
        # a run there. Each lane has its own Dovecot user and Maildir.
        lanes = []
        lane_results = []
        if self.parallel_delay:
            slow = ("fetchmail", "getmail")
            for c in [c for c in cases if c.delay_ms]:
                case_tools = [t for t in fetch_tools if c.runs_tool(t.name)]
                groups = [[t for t in case_tools if t.name not in slow]]
                groups += [[t] for t in case_tools if t.name in slow]
                for n, group in enumerate(g for g in groups if g):
                    lanes.append(threading.Thread(target=self._lane, args=(c, group, f"delay{n}", lane_results)))
            cases = [c for c in cases if not c.delay_ms]
        for lane in lanes:
            lane.start()
        try:
            for case in cases:
                tools = [t for t in fetch_tools if case.runs_tool(t.name)]
                results += self._fetch_case(case, tools)
            if self._wanted_case("listing") and maild_bin and fetch_bin and self._wanted_tool("vexamund"):
                results += self._listing_case(maild_bin, fetch_bin)
            poll_label = f"poll cycle, {self.POLL_ACCOUNTS} empty accounts"
            if self._wanted_case("poll"):
                results += self._poll_case(maild_bin, fetch_bin, self.dovecot, "poll", poll_label)
            if self._wanted_case("poll-resume"):
                results += self._poll_case(maild_bin, fetch_bin, self._resuming_dovecot(), "poll-resume",
                                           poll_label + ", server resumes TLS")
            if self._wanted_case("poll-delay"):
                results += self._poll_delay_case(maild_bin, fetch_bin)
            if self._wanted_case("window"):
                results += self._window_case()
        finally:
            for lane in lanes:
                lane.join()
        order = [t.name for t in fetch_tools]
        lane_results.sort(key=lambda r: order.index(r.tool) if r.tool in order else len(order))
        return results + lane_results

    def _lane(self, case, tools, user, results):
        try:
            results.extend(self._fetch_case(case, tools, user))
        except Exception as e:   # reported in the table, not lost with the thread
            self.say(f"lane {user} of {case.name} stopped: {e!r}")
            for t in tools:
                r = Result(case.label, t.name)
                r.outcomes.append(Outcome(0.0, 0, f"lane stopped: {e!r}"))
                results.append(r)

    def _fetch_case(self, case, tools, user="bench"):
        self.say(f"case {case.name}: making {case.count} messages of {case.size} bytes")
        cache = os.path.join(self.work, "messages", f"{case.name}-{user}")
        sources, expected = mailgen.make_messages(cache, case.name, case.count, case.size)
        self.dovecot.prepare_sources(cache)
        total = sum(os.path.getsize(p) for p in sources)
        proxy = None
        port = self.dovecot.port
        if case.delay_ms:
            proxy, port = self._start_proxy(case.delay_ms)
        if case.imap:
            target = Target(self.dovecot.imap_port, user, self.password, self.ca.ca_file, protocol="imap",
                            pop3_port=self.dovecot.port)
        else:
            target = Target(port, user, self.password, self.ca.ca_file)
        results = {t.name: Result(case.label, t.name, case.count, total) for t in tools}
        dest = os.path.join(self.work, "inbox-" + user)
        try:
            # One untimed fetch first, so Dovecot's login and auth processes
            # are up and the message files are in the page cache for all
            # (the limit's over POP3, the service's over IMAP).
            warm = next((t for t in tools if t.name == ("vexamund-maild" if case.imap else "limit")), None)
            if warm:
                self.dovecot.empty(user)
                self.dovecot.publish(user, sources)
                make_maildir(dest)
                rundir = os.path.join(self.work, "logs", f"{case.name}-{user}", "warm-up")
                os.makedirs(rundir, exist_ok=True)
                warm.fetch(target, dest, rundir)
            for run in range(self.runs):
                shift = run % len(tools)
                for tool in tools[shift:] + tools[:shift]:
                    rundir = os.path.join(self.work, "logs", f"{case.name}-{user}", tool.name)
                    os.makedirs(rundir, exist_ok=True)
                    self.dovecot.empty(user)
                    self.dovecot.publish(user, sources)
                    make_maildir(dest)
                    os.sync()
                    out = tool.fetch(target, dest, rundir)
                    if not out.error:
                        out.error = mailgen.check_maildir(dest, expected)
                    left = self.dovecot.count(user)
                    if not out.error and left:
                        out.error = f"{left} messages left on the server"
                    if out.error and not os.path.exists(os.path.join(rundir, "failed-inbox")):
                        shutil.copytree(dest, os.path.join(rundir, "failed-inbox"))
                    results[tool.name].outcomes.append(out)
                    self.say(f"  {case.name} run {run + 1}/{self.runs} {tool.name}: {out.seconds:.3f} s, "
                             f"{out.rss_kb / 1024:.1f} MB" + (f"  FAILED: {out.error}" if out.error else ""))
            for r in results.values():
                pulls = [o.pull_seconds for o in r.outcomes if not o.error and hasattr(o, "pull_seconds")]
                if pulls:
                    r.extra["pull alone, median s"] = statistics.median(pulls)
        finally:
            self._stop_proxy(proxy)
            shutil.rmtree(dest, ignore_errors=True)
            self.dovecot.empty(user)
            shutil.rmtree(cache, ignore_errors=True)
        return list(results.values())

    def _listing_case(self, maild_bin, fetch_bin):
        """The service against a scripted listing of a million messages,
        every one delivered before (its record names them all) and never
        deleted: it sends a DELE for each and then saves an empty record.
        The peers keep their records in formats of their own and would
        fetch all the messages; only the service runs this case."""
        count = 100000 if self.quick else 1000000
        label = f"listing of {count:,} delivered before"
        result = Result(label, "vexamund-maild", count, 0)
        self.say(f"case listing: a scripted server listing {count} messages")
        server = subprocess.Popen([sys.executable, "-m", "vxbench.listing_server", str(count)],
                                  cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                  stdout=subprocess.PIPE, start_new_session=True)
        self.proxies.append(server)
        try:
            port = int(server.stdout.readline())
            record_text = "vexamund-uidl 1\n" + "".join(f"{listing_uidl(n)}\n" for n in range(1, count + 1))
            key = hashlib.sha256(f"bench@127.0.0.1:{port}".encode()).hexdigest()
            rundir = os.path.join(self.work, "logs", "listing", "vexamund-maild")
            os.makedirs(rundir, exist_ok=True)
            dest = os.path.join(self.work, "inbox-listing")
            for run in range(self.runs):
                make_maildir(dest)
                maild = Maild(maild_bin, fetch_bin)
                maild.start(rundir, dest, self.ca.ca_file, "allow_plaintext = true\n")
                try:
                    state = os.path.join(rundir, "maild-state")
                    os.makedirs(state, mode=0o700, exist_ok=True)
                    record = os.path.join(state, key + ".uidl")
                    fd = os.open(record, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    with os.fdopen(fd, "w") as f:
                        f.write(record_text)
                    os.sync()
                    out = timed([fetch_bin, "--user", "bench", "--host", f"pop3://127.0.0.1:{port}"],
                                os.path.join(rundir, "vx-bench-fetch.log"), (self.password + "\n").encode(),
                                env=maild.env())
                    out.rss_kb = vm_hwm_kb(maild.process.pid)
                finally:
                    maild.stop()
                if not out.error:
                    with open(record) as f:
                        left = f.read().splitlines()[1:]
                    if left:
                        out.error = f"{len(left)} UIDLs left in the record"
                result.outcomes.append(out)
                self.say(f"  listing run {run + 1}/{self.runs} vexamund-maild: {out.seconds:.3f} s, "
                         f"{out.rss_kb / 1024:.1f} MB" + (f"  FAILED: {out.error}" if out.error else ""))
            shutil.rmtree(dest, ignore_errors=True)
        finally:
            self._stop_proxy(server)
        return [result]

    def _install_utility(self, binary, port, count):
        base = os.path.join(self.work, "poll-install")
        shutil.rmtree(base, ignore_errors=True)
        accounts = os.path.join(base, "Accounts")
        os.makedirs(accounts)
        exe = os.path.join(base, "vexamund")
        shutil.copy2(binary, exe)
        for i in range(1, count + 1):
            path = os.path.join(accounts, f"poll{i:02d}")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.close(fd)
            for name, value in (("mime_type", ACCOUNT_TYPE), ("username", f"poll{i:02d}"),
                                ("host", f"localhost:{port}"), ("password", self.password),
                                ("real_name", f"Poll {i}"), ("reply_to", f"poll{i:02d}@bench.invalid")):
                os.setxattr(path, f"user.{name}", value.encode())
        return exe

    def _check_poll_output(self, log_path, mark, accounts):
        with open(log_path, errors="replace") as f:
            lines = f.read().split(mark, 1)[-1].splitlines()
        polled = sum(1 for l in lines if l.startswith("Polling "))
        other = [l for l in lines[1:] if not l.startswith(("Polling ", "Accounts Path is:",
                                                              "No Account named 'Default'"))]
        if polled != accounts or other:
            return f"polled {polled} of {accounts}; other reports: {other[:3]}"
        return None

    def _poll_delay_case(self, maild_bin, fetch_bin):
        """The poll cycle through the delay proxy, against the Dovecot that
        resumes TLS sessions: its own work per account is the least, so
        what the case shows is each client's round trips."""
        accounts = self.POLL_DELAY_QUICK_ACCOUNTS if self.quick else self.POLL_ACCOUNTS
        dovecot = self._resuming_dovecot()
        proxy, port = self._start_proxy(self.POLL_DELAY_MS, dovecot.port)
        try:
            return self._poll_case(maild_bin, fetch_bin, dovecot, "poll-delay",
                                   f"poll cycle, {accounts} empty accounts, server resumes TLS, "
                                   f"+{self.POLL_DELAY_MS} ms each way", port=port, accounts=accounts)
        finally:
            self._stop_proxy(proxy)

    def _poll_case(self, maild_bin, fetch_bin, dovecot, name, label, port=None, accounts=None):
        """port: where the tools connect (a proxy's), else the Dovecot's;
        accounts: how many of the poll accounts (all by default)."""
        port = port or dovecot.port
        accounts = accounts or self.POLL_ACCOUNTS
        targets = [Target(port, f"poll{i:02d}", self.password, self.ca.ca_file) for i in range(1, accounts + 1)]
        utility = self._bin("app/vexamund")
        dest = os.path.join(self.work, "poll-inbox")
        make_maildir(dest)
        rundir = os.path.join(self.work, "logs", name)
        os.makedirs(rundir, exist_ok=True)
        runners = []
        maild = None
        if utility and maild_bin:
            maild = Maild(maild_bin, fetch_bin)
            maild.start(rundir, dest, self.ca.ca_file)
            exe = self._install_utility(utility, port, accounts)
            display = self._start_xvfb()

            def utility_run(headless):
                env = maild.env()
                if headless:
                    env["VEXAMUND_HEADLESS"] = "1"
                    env.pop("DISPLAY", None)
                else:
                    env.pop("VEXAMUND_HEADLESS", None)
                    env["DISPLAY"] = display
                env.pop("WAYLAND_DISPLAY", None)
                log = os.path.join(rundir, "vexamund-headless.log" if headless else "vexamund-xvfb.log")
                mark = f"--- run {time.monotonic()}\n"
                with open(log, "a") as f:
                    f.write(mark)
                out = timed([exe], log, env=env, cwd=os.path.dirname(exe))
                if not out.error:
                    out.error = self._check_poll_output(log, mark, accounts)
                return out

            runners.append(("vexamund (headless)", lambda: utility_run(True)))
            runners.append(("vexamund (Xvfb)", lambda: utility_run(False)))
        else:
            self.say("poll: vexamund or vexamund-maild not built; only the peers run")
        runners.append(("fetchmail", lambda: Fetchmail().poll(targets, dest, rundir)))
        runners.append(("mpop", lambda: Mpop().poll(targets, dest, rundir)))
        if self.limit_bin:
            runners.append(("limit", lambda: Limit(self.limit_bin).poll(targets, rundir)))
        runners = [r for r in runners if self._wanted_tool(r[0])]
        results = {name: Result(label, name, 0, 0) for name, _ in runners}
        limit_resumed = []
        try:
            for run in range(self.runs):
                shift = run % len(runners)
                for name, fn in runners[shift:] + runners[:shift]:
                    out = fn()
                    case = label
                    if not out.error and (os.listdir(os.path.join(dest, "new")) or
                                          any(dovecot.count(t.user) for t in targets)):
                        out.error = "mail appeared in an empty poll"
                    results[name].outcomes.append(out)
                    if getattr(out, "resumed", None) is not None:
                        limit_resumed.append(out.resumed)
                    self.say(f"  {case} run {run + 1}/{self.runs} {name}: {out.seconds:.3f} s, "
                             f"{out.rss_kb / 1024:.1f} MB" + (f"  FAILED: {out.error}" if out.error else ""))
        finally:
            if maild:
                maild.stop()
        counts = maild.tls_counts() if maild else None
        if counts:
            handshakes, resumed = counts
            rate = f"{resumed} of {handshakes} ({100 * resumed / handshakes:.0f} %)" if handshakes else "no handshakes"
            self.say(f"{label}: TLS sessions resumed by vexamund-maild: {rate}")
            for variant in ("vexamund (headless)", "vexamund (Xvfb)"):
                if variant in results:
                    results[variant].extra["TLS sessions resumed"] = rate
                    break
        if limit_resumed and "limit" in results:
            handshakes = len(limit_resumed) * accounts
            resumed = sum(limit_resumed)
            rate = f"{resumed} of {handshakes} ({100 * resumed / handshakes:.0f} %)"
            self.say(f"{label}: TLS sessions resumed by the limit: {rate}")
            results["limit"].extra["TLS sessions resumed"] = rate
        return list(results.values())

    def _window_case(self):
        binary = self._bin("bench/window/vx-bench-window")
        if not binary:
            self.say("window: vx-bench-window not built; case left out")
            r = Result("window", "vexamund window")
            r.note = "left out: vx-bench-window not built"
            return [r]
        display = self._start_xvfb()
        env = dict(os.environ, DISPLAY=display)
        env.pop("VEXAMUND_HEADLESS", None)
        rundir = os.path.join(self.work, "logs", "window")
        os.makedirs(rundir, exist_ok=True)
        result = Result("window", "vexamund window")
        samples = []
        for run in range(self.runs):
            out_path = os.path.join(rundir, f"run{run}.json")
            out = timed([binary, "--reports", "2000" if self.quick else "10000", "--json", out_path],
                        os.path.join(rundir, "window.log"), env=env)
            if not out.error:
                with open(out_path) as f:
                    samples.append(json.load(f))
            result.outcomes.append(out)
            self.say(f"  window run {run + 1}/{self.runs}: {out.seconds:.3f} s" +
                     (f"  FAILED: {out.error}" if out.error else ""))
        for key, first in (samples[0].items() if samples else ()):
            if isinstance(first, (int, float)):
                result.extra[key] = statistics.median(s[key] for s in samples)
            else:
                result.extra[key] = first
        return [result]
