#!/usr/bin/env python3
"""Checks the rendered manual pages.

  check_man_pages.py --groff GROFF --pages PAGE... [--program PAGE=EXE]...
                     [--settings PAGE=Settings.cpp]

Every page must render with `groff -ww -z -man` without a single warning.
With --program, every option that EXE --help prints must appear in PAGE,
and so must every subcommand it lists and every option of SUBCOMMAND --help. With --settings, every key that the settings
reader accepts must be described in PAGE as "key =".
"""
import argparse
import os
import re
import subprocess
import sys


def render_text(groff, page):
    # A wide line keeps options whole (no break after a hyphen).
    out = subprocess.run([groff, "-man", "-Tascii", "-P-cbou", "-rLL=400n", page],
                         capture_output=True, text=True, timeout=60)
    return out.stdout


def options_of(help_text):
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", help_text))


def subcommands_of(help_text):
    """The names under CLI11's "Subcommands:" heading."""
    names, inside = [], False
    for line in help_text.splitlines():
        if re.match(r"^Subcommands:\s*$", line, re.I):
            inside = True
        elif inside and re.match(r"^  (\S+)", line):
            names.append(line.split()[0])
        elif inside and line.strip() and not line.startswith(" "):
            inside = False
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--groff", required=True)
    parser.add_argument("--pages", nargs="+", required=True)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--settings", action="append", default=[])
    args = parser.parse_args()

    failures = []
    by_name = {os.path.basename(p): p for p in args.pages}
    for page in args.pages:
        if not os.path.isfile(page):
            failures.append(f"{page}: missing")
            continue
        run = subprocess.run([args.groff, "-ww", "-z", "-man", page],
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0 or run.stderr.strip():
            failures.append(f"{page}: groff -ww -z -man: exit {run.returncode}\n{run.stderr}")
        text = render_text(args.groff, page)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"):
            if not re.search(rf"^{section}$", text, re.M):
                failures.append(f"{page}: no {section} section")
        print(f"rendered {os.path.basename(page)}: {len(text.splitlines())} lines")

    for entry in args.program:
        name, exe = entry.split("=", 1)
        text = render_text(args.groff, by_name[name])
        calls = [[exe, "--help"]]
        main_help = subprocess.run(calls[0], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL).stdout
        for sub in subcommands_of(main_help):
            if not re.search(rf"^\s*{re.escape(sub)}\b", text, re.M):
                failures.append(f"{name}: subcommand {sub} is not described")
            calls.append([exe, sub, "--help"])
        for call in calls:
            run = subprocess.run(call, capture_output=True, text=True, timeout=60,
                                 stdin=subprocess.DEVNULL)
            if run.returncode != 0:
                failures.append(f"{' '.join(call)}: exit {run.returncode}\n{run.stderr}")
                continue
            found = options_of(run.stdout)
            if not found:
                failures.append(f"{' '.join(call)}: printed no option")
            for option in sorted(found):
                if option not in text:
                    failures.append(f"{name}: option {option} (from {' '.join(call[1:])}) is not described")
            print(f"{' '.join(call[1:])}: {' '.join(sorted(found))}")

    for entry in args.settings:
        name, source = entry.split("=", 1)
        text = render_text(args.groff, by_name[name])
        with open(source, encoding="utf-8") as f:
            keys = re.findall(r'k == "([a-z_]+)"', f.read())
        if not keys:
            failures.append(f"{source}: the settings keys were not found (does it still read them as k == \"...\"?)")
        for key in keys:
            if not re.search(rf"^\s*({key} = |\[\[{key}\]\])", text, re.M):
                failures.append(f"{name}: settings key {key} is not described")
        print(f"settings keys: {' '.join(keys)}")

    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
