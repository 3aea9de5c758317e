#!/usr/bin/env python3
"""scripts/install-deps: what it says about the system's dovecot service.

When a run installs Dovecot, Debian's dovecot-core enables the system's
dovecot service; the script's last line says so and how to stop it, and the
script itself still calls no systemctl. A run that does not install Dovecot
says nothing about it.

The package tools are stand-ins on PATH: dpkg-query answers from a list of
installed packages, apt-get adds what it is asked to install to that list
(unless told to fail one), sudo and systemctl record every call, and id
answers the uid of the case. Root is told the command without sudo (which a
minimal Debian does not have), anyone else with it.
"""
import os
import stat
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
SCRIPT = os.path.join(ROOT, "scripts", "install-deps")

STANDINS = {
    "dpkg-query": """#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE
for last; do :; done
if grep -qx "$last" "$VX_STATE/installed"; then printf 'install ok installed'; exit 0; fi
exit 1
""",
    "apt-get": """#!/bin/sh
echo "apt-get $*" >> "$VX_STATE/calls"
[ "$1" = install ] || exit 0
for p; do
  case "$p" in -*|install) continue ;; esac
  grep -qx "$p" "$VX_STATE/refused" 2>/dev/null && continue
  echo "$p" >> "$VX_STATE/installed"
done
echo "Setting up the packages."
""",
    "sudo": """#!/bin/sh
echo "sudo $*" >> "$VX_STATE/calls"
exec "$@"
""",
    "id": """#!/bin/sh
[ "$1" = -u ] && { echo "$VX_UID"; exit 0; }
exit 1
""",
    "systemctl": """#!/bin/sh
echo "systemctl $*" >> "$VX_STATE/calls"
exit 1
""",
}

NOTE = "install-deps: Debian enabled the system's dovecot service"
STOP = {0: "'systemctl disable --now dovecot'", 1000: "'sudo systemctl disable --now dovecot'"}

# name, uid, arguments, installed before, refused by apt-get, whether the note is the last line
CASES = [
    ("root: a run that installs Dovecot", 0, [], [], [], True),
    ("a user: a run that installs Dovecot", 1000, [], [], [], True),
    ("Dovecot was there already", 1000, [], ["dovecot-core", "dovecot-pop3d"], [], False),
    ("the build set has no Dovecot", 0, ["--build"], [], [], False),
    ("Dovecot could not be installed", 1000, [], [], ["dovecot-core"], False),
    ("only dovecot-pop3d was missing", 0, [], ["dovecot-core"], [], False),
]


def run_case(name, uid, args, before, refused):
    with tempfile.TemporaryDirectory(prefix="vx-install-deps-") as tmp:
        bin_dir = os.path.join(tmp, "bin")
        state = os.path.join(tmp, "state")
        os.mkdir(bin_dir)
        os.mkdir(state)
        for tool, text in STANDINS.items():
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        with open(os.path.join(state, "installed"), "w") as f:
            f.write("".join(p + "\n" for p in before))
        with open(os.path.join(state, "refused"), "w") as f:
            f.write("".join(p + "\n" for p in refused))
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), VX_STATE=state, VX_UID=str(uid))
        r = subprocess.run([SCRIPT] + args, env=env, capture_output=True, text=True, timeout=30)
        calls = open(os.path.join(state, "calls")).read() if os.path.exists(os.path.join(state, "calls")) else ""
        return r, calls


def main():
    failures = []
    for name, uid, args, before, refused, note_expected in CASES:
        r, calls = run_case(name, uid, args, before, refused)
        lines = r.stdout.splitlines()
        last = lines[-1] if lines else ""
        problems = []
        if r.returncode != 0:
            problems.append("exit status %d: %s" % (r.returncode, r.stderr))
        if "apt-get install" not in calls:
            problems.append("apt-get install was not called: " + calls)
        if "systemctl" in calls:
            problems.append("it called systemctl: " + calls)
        if ("sudo apt-get install" in calls) != (uid != 0):
            problems.append("apt-get install %s sudo for uid %d: %s" % ("without" if uid else "with", uid, calls))
        if note_expected:
            if not (last.startswith(NOTE) and last.endswith(STOP[uid])):
                problems.append("the last line is not the note about the dovecot service: %r" % last)
        elif any(NOTE in line for line in lines):
            problems.append("it speaks of the dovecot service: %r" % r.stdout)
        if problems:
            failures.append("%s:\n  %s\n  output:\n%s" % (name, "\n  ".join(problems), r.stdout))
        else:
            print("ok: %s" % name)
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
