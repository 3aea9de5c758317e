#!/usr/bin/env python3
"""Every include of one of our headers names it by its path from the top of
the tree, in angle brackets: <mailservice/pop3/Pop3Session.h>,
<kit/app/BMessage.h>, <tests/support/TempDir.h>.

The build finds a header only through the target that owns its directory
(vx_room in cmake/Vexamund.cmake), so an include from a room that is not
linked fails to compile. Two things would slip past that and are refused
here: a quoted include (the compiler looks beside the including file
first, so "../imap/ImapSession.h" reaches any room), and an include
directory added by hand (target_include_directories outside vx_room).

Usage: include_paths.py TOP  -- lists every such include and every hand-made
include directory under TOP. It first runs itself on a small sample with
both kinds of fault and a sound file, so that a scanner that finds nothing
cannot pass.
"""
import os
import re
import sys
import tempfile

SOURCE_DIRS = ("app", "bench", "kit", "mailservice", "tests", "tools")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
INCLUDE_DIRECTORIES = re.compile(r"\btarget_include_directories\s*\(")
ROOM_FUNCTION = os.path.join("cmake", "Vexamund.cmake")


def tree_files(top):
    for base in SOURCE_DIRS + ("cmake",):
        for folder, subfolders, names in os.walk(os.path.join(top, base)):
            subfolders[:] = sorted(d for d in subfolders if not d.startswith("build") and d != "corpus")
            for name in sorted(names):
                yield os.path.relpath(os.path.join(folder, name), top)
    if os.path.exists(os.path.join(top, "CMakeLists.txt")):
        yield "CMakeLists.txt"


def faults(top):
    files = list(tree_files(top))
    headers = {}
    for path in files:
        if path.endswith((".h", ".hpp")):
            headers.setdefault(os.path.basename(path), []).append(path)
    found = []
    for name, paths in sorted(headers.items()):
        if len(paths) > 1:
            found.append(f"{paths[0]}: two of our headers are named {name}: {', '.join(paths)}")
    for path in files:
        full = os.path.join(top, path)
        if path.endswith(SOURCE_SUFFIXES):
            with open(full, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    bracket, name = match.groups()
                    ours = headers.get(os.path.basename(name))
                    if bracket == '"':
                        want = f" (write <{ours[0]}>)" if ours else ""
                        found.append(f'{path}:{number}: quoted include "{name}"{want}')
                    elif ours and name != ours[0] and (name == os.path.basename(name) or ours[0].endswith("/" + name)):
                        found.append(f"{path}:{number}: <{name}> is ours: write <{ours[0]}>")
        elif os.path.basename(path) == "CMakeLists.txt" or path.endswith(".cmake"):
            if path == ROOM_FUNCTION:
                continue
            with open(full, encoding="utf-8", errors="replace") as script:
                for number, line in enumerate(script, 1):
                    if INCLUDE_DIRECTORIES.search(line.split("#", 1)[0]):
                        found.append(f"{path}:{number}: an include directory by hand: use vx_room()")
    return found


def self_test():
    sample = {
        "kit/app/BMessage.h": "#pragma once\n",
        "mailservice/pop3/Pop3Session.h": "#pragma once\n#include <kit/app/BMessage.h>\n#include <vector>\n",
        "mailservice/pop3/Pop3Session.cpp": '#include "Pop3Session.h"\n#include <BMessage.h>\n',
        "mailservice/CMakeLists.txt": 'target_include_directories(x PUBLIC "${dir}")\n# target_include_directories(\n',
    }
    with tempfile.TemporaryDirectory() as top:
        for path, text in sample.items():
            os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
            with open(os.path.join(top, path), "w") as out:
                out.write(text)
        found = faults(top)
    expected = [
        'mailservice/pop3/Pop3Session.cpp:1: quoted include "Pop3Session.h" (write <mailservice/pop3/Pop3Session.h>)',
        "mailservice/pop3/Pop3Session.cpp:2: <BMessage.h> is ours: write <kit/app/BMessage.h>",
        "mailservice/CMakeLists.txt:1: an include directory by hand: use vx_room()",
    ]
    if sorted(found) != sorted(expected):
        print("include_paths.py: the scanner is broken; on its sample it found:", *found, sep="\n  ")
        return False
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if not self_test():
        return 1
    found = faults(sys.argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) outside the one form: see the top of tests/include_paths.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
