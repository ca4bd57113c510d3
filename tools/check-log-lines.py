#!/usr/bin/env python3
"""Fails when the code whose log lines users drive has a plain log call nobody reviewed.

Every line a user can make the daemon write over and over goes through logUserLine (charged to
that user's bytes) or BoundedLines, or a throttle that counts what it holds back; only lines no
user can repeat at will are written plainly. This lists every plain call (logLine, a print to
standard error, std::cerr, perror, the trace) of the files in SCOPE, each as

    <file> | <call> | <format as written>

and compares them with tools/log-lines-reviewed.txt, which holds the same lines, grouped under
comments that say why each may stay plain. A call not listed there fails the check: bound it, or
add it to the list under the reason that holds for it. A listed call no longer in the code fails
too, so that the list stays the code's. Line numbers are not part of an entry: moving code
changes nothing, changing a text asks for a new look.

    tools/check-log-lines.py           check
    tools/check-log-lines.py --print   the entries of the code as it is now
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REVIEWED = os.path.join(ROOT, "tools", "log-lines-reviewed.txt")
# The monitors, the guards and their refresh paths, the control server and its handlers, and the
# quarantine store: where a user's files, mounts, processes, sockets and records reach a line.
SCOPE = [
    "daemon/monitors",
    "daemon/protection",
    "daemon/service/ControlServer.cpp",
    "daemon/service/ControlSocket.cpp",
    "daemon/service/ListingHandlers.cpp",
    "daemon/service/ManualScan.cpp",
    "daemon/service/QuarantineStore.cpp",
]

# A call, and which of its arguments is the text to show (None: the first string after it).
CALLS = [
    ("logLine", re.compile(r"\blogLine\s*\("), 1),
    ("fprintf", re.compile(r"\b(?:std::)?v?fprintf\s*\(\s*stderr\s*,"), 0),
    ("fputs", re.compile(r"\b(?:std::)?fputs\s*\("), 0),
    ("cerr", re.compile(r"\bstd::cerr\b"), None),
    ("perror", re.compile(r"\bperror\s*\("), 0),
    ("debugTrace", re.compile(r"\bdebugTrace(?:Wide)?\s*\("), 0),
    ("write", re.compile(r"\b(?:::)?write\s*\(\s*(?:2|STDERR_FILENO)\s*,"), 0),
]

STRING = re.compile(r'L?"(?:[^"\\\n]|\\.)*"')


def without_comments(text):
    """The text with its comments blanked out (strings and line breaks kept)."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = len(text) if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == '"' or c == "'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(text, start):
    """The top-level arguments of the call whose "(" is at or after start."""
    i = text.index("(", start) + 1
    depth, current, found = 0, [], []
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            current.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                found.append("".join(current))
                return found
            depth -= 1
        elif c == "," and depth == 0:
            found.append("".join(current))
            current = []
            i += 1
            continue
        current.append(c)
        i += 1
    return found


def shown(argument):
    """The text of an argument: its string literals joined as written, else its code."""
    literals = STRING.findall(argument)
    if literals and STRING.sub("", argument).strip() == "":
        return "".join(s[s.index('"') + 1:-1] for s in literals)
    return " ".join(argument.split())


def entries_of(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as source:
        text = without_comments(source.read())
    found = []
    for name, pattern, index in CALLS:
        for match in pattern.finditer(text):
            if name == "cerr":
                rest = text[match.end():text.find(";", match.end())]
                literal = STRING.search(rest)
                found.append((match.start(), name, shown(literal.group(0)) if literal else " ".join(rest.split())))
                continue
            args = arguments(text, match.start())
            if name == "fputs":
                if len(args) < 2 or args[1].strip() not in ("stderr",):
                    continue
            if name == "fprintf" or name == "write":
                # The stream (or descriptor) was matched already: the text is the next argument.
                args = args[1:]
            if len(args) <= index:
                continue
            found.append((match.start(), name, shown(args[index])))
    return [f"{path} | {name} | {text}" for _, name, text in sorted(found)]


def code_entries():
    files = []
    for scope in SCOPE:
        full = os.path.join(ROOT, scope)
        if os.path.isdir(full):
            for folder, _, names in os.walk(full):
                files += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names if n.endswith((".cpp", ".h"))]
        elif os.path.exists(full):
            files.append(scope)
    entries = []
    for path in sorted(files):
        entries += entries_of(path)
    return entries


def reviewed_entries():
    with open(REVIEWED, encoding="utf-8") as listed:
        return [line.rstrip("\n") for line in listed if line.strip() and not line.startswith("#")]


def main():
    entries = code_entries()
    if "--print" in sys.argv[1:]:
        print("\n".join(entries))
        return 0
    reviewed = reviewed_entries()
    unreviewed = list(entries)
    stale = []
    for entry in reviewed:
        if entry in unreviewed:
            unreviewed.remove(entry)
        else:
            stale.append(entry)
    for entry in unreviewed:
        print(f"log lines: a plain log call nobody reviewed: {entry}", file=sys.stderr)
    for entry in stale:
        print(f"log lines: reviewed, but no longer in the code: {entry}", file=sys.stderr)
    if unreviewed:
        print("log lines: a line a user can repeat goes through logUserLine or BoundedLines (foundation/UserLines.h) "
              "or a throttle with a count, its paths cut; a line no user can repeat is added to "
              "tools/log-lines-reviewed.txt under the reason that holds for it", file=sys.stderr)
    if unreviewed or stale:
        return 1
    print(f"log lines: all {len(entries)} plain log calls of the users' code are reviewed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
