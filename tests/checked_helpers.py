#!/usr/bin/env python3
"""Every call of a test helper that asserts inside is checked.

An ASSERT_* (or FAIL()) in a helper function only returns from the helper:
the test goes on after it unless the caller checks, with
ASSERT_NO_FATAL_FAILURE(helper(...)) or `if (HasFatalFailure()) return;`
right after the call. Helpers shared between files return
[[nodiscard]] testing::AssertionResult instead, which the compiler checks
everywhere but inside a gtest macro: ASSERT_NO_FATAL_FAILURE(service.Start())
expands in gtest's own header, where the compiler keeps quiet, and throws
the result away (the failure it carries is never reported). So a call of a
function that returns a result ([[nodiscard]], or a testing::AssertionResult)
is also listed when it is the whole statement, bare or wrapped in
ASSERT_NO_FATAL_FAILURE / EXPECT_NO_FATAL_FAILURE: check it with ASSERT_TRUE.

Usage: checked_helpers.py DIR  -- scans the .cpp and .h files under DIR and
lists each call statement of such a helper that nothing checks, and each
result thrown away. It first runs itself on a small sample with unchecked
calls and checked ones, so that a scanner that finds nothing cannot pass.
"""
import os
import re
import sys

TEST_HEAD = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(")
GTEST_HOOK = re.compile(r"\b(SetUp|TearDown|SetUpTestSuite|TearDownTestSuite|SetUpTestCase|TearDownTestCase)\s*\(")
NOT_A_FUNCTION = re.compile(r"^(for|while|if|switch|do|else|try|catch|return)\b|\b(struct|class|namespace|enum|union)\b[^()]*$")
FUNCTION_NAME = re.compile(r"(?:(\w+)::)?(~?\w+)\s*\([^{}]*\)\s*(?:const\s*)?(?:override\s*)?(?:noexcept\s*)?(?::[^{}]*)?$")
BARRIER = "test body, gtest hook or lambda"
ASSERTS = re.compile(r"\b(ASSERT_\w+|FAIL|GTEST_FAIL)\s*\(")


def blank(text):
    """Comments, string and character literals and preprocessor lines
    replaced by spaces; line breaks kept so that line numbers hold."""
    out, i, n = [], 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and text[i:].lstrip(" \t").startswith("#"):
            j = i
            while True:
                j = text.find("\n", j)
                if j < 0:
                    j = n
                    break
                if text[j - 1] != "\\":
                    break
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        at_line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif re.match(r'R"([^(\s]*)\(', text[i:i + 20]) and (i == 0 or not text[i - 1].isalnum()):
            delimiter = re.match(r'R"([^(\s]*)\(', text[i:]).group(1)
            j = text.find(")" + delimiter + '"', i)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum() and text[i - 1] not in "uUL8"):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def head_before(code, brace):
    """The text of the declaration or statement that opens at `brace`."""
    k, depth = brace - 1, 0
    while k >= 0:
        ch = code[k]
        if ch == ")":
            depth += 1
        elif ch == "(":
            depth -= 1
        elif depth == 0 and ch in ";{}":
            break
        k -= 1
    head = " ".join(code[k + 1:brace].split())
    return re.sub(r"^((public|private|protected)\s*:\s*)+", "", head)


def asserting_helpers(code):
    """(class, name) of each function body in `code` that asserts; class is
    None for a free function. Test bodies, gtest hooks and lambdas are not
    helpers."""
    helpers = set()
    stack = []  # per open brace: None (a block), BARRIER, or [class, name, asserts]
    classes = []  # class names open around the braces, for methods defined inline
    for m in re.finditer(r"[{}]|" + ASSERTS.pattern, code):
        token = m.group(0)
        if token == "{":
            head = head_before(code, m.start())
            entry = None
            klass = re.search(r"\b(?:class|struct)\s+(\w+)[^()]*$", head)
            if klass:
                classes.append((len(stack), klass.group(1)))
            elif (TEST_HEAD.search(head) or GTEST_HOOK.search(head)
                  or re.search(r"\]\s*(\([^)]*\))?\s*(mutable\s*)?(->\s*[\w:<>]+\s*)?$", head)):
                entry = BARRIER
            elif not (NOT_A_FUNCTION.search(head) or head.endswith(("=", ",", "(", "return"))):
                named = FUNCTION_NAME.search(head)
                if named and re.match(r"^(static\s+|inline\s+|virtual\s+)*void\b", head):
                    owner = named.group(1) or (classes[-1][1] if classes else None)
                    entry = [owner, named.group(2), False]
            stack.append(entry)
        elif token == "}":
            if stack:
                entry = stack.pop()
                if entry is not None and entry is not BARRIER and entry[2]:
                    helpers.add((entry[0], entry[1]))
            if classes and classes[-1][0] == len(stack):
                classes.pop()
        else:
            # The innermost function-like body is the one the ASSERT leaves.
            innermost = next((e for e in reversed(stack) if e is not None), None)
            if innermost is not None and innermost is not BARRIER:
                innermost[2] = True
    return helpers


def unchecked_calls(code, names):
    """(line, name) of each call statement of a name in `names` that is
    neither wrapped nor followed by a HasFatalFailure() check."""
    found = []
    for name in names:
        call = re.compile(r"(^|[;{}]|\)|\belse)(\s*)((?:\w+\s*(?:\.|->)\s*)*)" + re.escape(name) + r"\s*\(", re.M)
        for m in call.finditer(code):
            start = m.end() - 1
            depth, j = 0, start
            while j < len(code):
                if code[j] == "(":
                    depth += 1
                elif code[j] == ")":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            rest = code[j + 1:]
            if not rest.lstrip().startswith(";"):
                continue  # part of a larger expression, or a definition
            after = rest.lstrip()[1:].lstrip()
            if after.startswith("if (HasFatalFailure())") or after.startswith("if (::testing::Test::HasFatalFailure())"):
                continue
            before = code[:m.start(2)].rstrip()
            if before.endswith(("void", "static", "inline")) or re.search(r"\b(void|static|inline)\s*$", before):
                continue
            found.append((code.count("\n", 0, start) + 1, name))
    return found


# A function that hands back a result the caller must look at: marked
# [[nodiscard]], or returning a testing::AssertionResult.
NODISCARD = re.compile(r"\[\[nodiscard\]\][^;{}=()]*?\b(\w+)\s*\(")
ASSERTION_RESULT = re.compile(r"\bAssertionResult\s+(?:\w+\s*::\s*)*(\w+)\s*\(")
NO_FATAL_FAILURE = re.compile(r"\b(?:ASSERT|EXPECT)_NO_FATAL_FAILURE\s*\(")


def result_functions(code):
    """Names of the functions declared or defined in `code` that return a
    result the caller must check."""
    names = {m.group(1) for m in NODISCARD.finditer(code)}
    names |= {m.group(1) for m in ASSERTION_RESULT.finditer(code)}
    return names - {"operator"}


def closing_paren(code, start):
    """Index of the ')' that closes the '(' at `start` (len(code) if none)."""
    depth = 0
    for j in range(start, len(code)):
        if code[j] == "(":
            depth += 1
        elif code[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return len(code)


def discarded_results(code, names):
    """(line, name, wrapped) of each statement that is nothing but a call of a
    name in `names`, bare or as the whole of a NO_FATAL_FAILURE check."""
    found = []
    whole_call = re.compile(r"^\s*(?:\w+\s*(?:\.|->|::)\s*)*(\w+)\s*\(")
    for m in NO_FATAL_FAILURE.finditer(code):
        end = closing_paren(code, m.end() - 1)
        argument = code[m.end():end]
        call = whole_call.match(argument)
        if not call or call.group(1) not in names:
            continue
        call_end = closing_paren(argument, call.end() - 1)
        if argument[call_end + 1:].strip() == "":
            found.append((code.count("\n", 0, m.start()) + 1, call.group(1), True))
    for name in names:
        bare = re.compile(r"(^|[;{}]|\belse)(\s*)((?:\w+\s*(?:\.|->)\s*)*)" + re.escape(name) + r"\s*\(", re.M)
        for m in bare.finditer(code):
            # A statement starts after ; { } ) (an if or a loop), a label or
            # else; anything else before the name is a declaration's type.
            before = code[:m.start(2)].rstrip()
            if before and not (before[-1] in ";{})" or re.search(r"(\belse|[^:]:)$", before)):
                continue
            end = closing_paren(code, m.end() - 1)
            if code[end + 1:].lstrip().startswith(";"):
                found.append((code.count("\n", 0, m.start(2) + len(m.group(2))) + 1, name, False))
    return found


SAMPLE = """
#include <gtest/gtest.h>
namespace {
void Prepare(int n) { ASSERT_GT(n, 0); }
class Holder {
public:
    void Fill(int n) { ASSERT_GT(n, 0) << "fill"; }
};
TEST(Sample, Calls)
{
    Holder h;
    ASSERT_NO_FATAL_FAILURE(Prepare(1));
    Prepare(2);
    h.Fill(3);
    ASSERT_NO_FATAL_FAILURE(h.Fill(4));
    Prepare(5);
    if (HasFatalFailure())
        return;
    for (int i = 6; i < 7; ++i) Prepare(i);
    auto check = [] { ASSERT_TRUE(true); };
    check();
}
class Service {
public:
    [[nodiscard]] ::testing::AssertionResult Start();
};
::testing::AssertionResult Same(int a, int b)
{
    return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << a << " != " << b;
}
TEST(Sample, Results)
{
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.Start());
    ASSERT_TRUE(service.Start());
    EXPECT_NO_FATAL_FAILURE(Same(1, 2));
    Same(3, 4);
    EXPECT_TRUE(Same(5, 5));
    ::testing::AssertionResult kept = Same(6, 6);
    ASSERT_NO_FATAL_FAILURE(Prepare(Same(7, 7) ? 1 : 0));
}
}
"""


def scan(files):
    """files: {path: text}. Returns 'path:line: ...' for each unchecked call."""
    codes = {path: blank(text) for path, text in files.items()}
    by_file = {path: asserting_helpers(code) for path, code in codes.items()}
    results_by_file = {path: result_functions(code) for path, code in codes.items()}
    problems = []
    for path, code in codes.items():
        names = {name for _, name in by_file[path]}
        results = set(results_by_file[path])
        # Helpers defined in a .cpp that this file reaches through the .h of
        # the same name, and results declared in that .h or defined in its .cpp.
        for other, helpers in by_file.items():
            header = os.path.splitext(os.path.basename(other))[0] + ".h"
            if other == path or not re.search(r'#include\s*[<"]' + re.escape(header), files[path]):
                continue
            if other.endswith(".cpp"):
                names |= {name for _, name in helpers}
            results |= results_by_file[other]
        names = {n for n in names if not n.startswith("~")}
        for line, name in unchecked_calls(code, sorted(names)):
            problems.append(f"{path}:{line}: {name}() asserts inside; check the call with "
                            f"ASSERT_NO_FATAL_FAILURE({name}(...))")
        for line, name, wrapped in discarded_results(code, sorted(results)):
            how = "ASSERT_NO_FATAL_FAILURE throws it away" if wrapped else "the statement throws it away"
            problems.append(f"{path}:{line}: {name}() returns a result and {how}; check it with "
                            f"ASSERT_TRUE({name}(...))")
    return sorted(problems)


def main():
    sample = scan({"sample.cpp": SAMPLE})
    expected = ["sample.cpp:13: Prepare()", "sample.cpp:14: Fill()", "sample.cpp:19: Prepare()",
                "sample.cpp:34: Start()", "sample.cpp:36: Same()", "sample.cpp:37: Same()"]
    if sorted(re.split(r" (?:asserts|returns)", p)[0] for p in sample) != sorted(expected):
        print("the scanner does not find the sample's unchecked calls:\n  " + "\n  ".join(sample or ["(none)"]))
        return 1
    root = sys.argv[1]
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith((".cpp", ".h")):
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    files[os.path.relpath(path, os.path.dirname(root))] = f.read()
    problems = scan(files)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
