#!/usr/bin/env python3
"""Moves C++ sources to the std::expected-shaped names of base::Result.

  x.ok() / x->ok()            -> x.has_value() / x->has_value()
  TRY(e);  as a statement     -> TRY_VOID(e);
  TRY_WRAP(e, V);             -> TRY_WRAP_VOID(e, V);
  TRY_MAP(e, f);              -> TRY_MAP_VOID(e, f);
and drops the forwarding ok() members of base/include/base/result.h, then
formats the changed files with clang-format.

TRY used as an expression (its value taken) is left alone. Safe to run again:
a tree already moved is left unchanged. Usage, from the repository root:
  python3 scripts/house/expected_names.py [paths...]   (default: the tracked C++ files)
"""
import re
import subprocess
import sys

EXTENSIONS = (".h", ".cc", ".cpp", ".hpp", ".mm")
OK_CALL = re.compile(r"(\.|->)ok\(\)")
TRY_CALL = re.compile(r"\b(TRY|TRY_WRAP|TRY_MAP)\(")
STATEMENT_BEFORE = set(";{})")
FORWARD = re.compile(r"^.*\bbool ok\(\) const \{ return has_value\(\); \}.*\n", re.M)


def shadow(text):
    """The text with comments, string and character literals blanked, same length."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"):
                i += 1  # a digit separator (1'000)
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            for k in range(i + 1, j - 1):
                if out[k] != "\n":
                    out[k] = " "
            i = j
            continue
        else:
            i += 1
            continue
        for k in range(i, j):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def closing_paren(code, open_index):
    depth = 0
    for k in range(open_index, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def is_statement(code, start, end):
    before = code[:start].rstrip()
    if not (before == "" or before[-1] in STATEMENT_BEFORE or re.search(r"\b(else|do)$", before)):
        return False
    after = code[end + 1 :].lstrip()
    return after.startswith(";")


def migrate(text):
    code = shadow(text)
    edits = []  # (position, old, new)
    for m in OK_CALL.finditer(code):
        edits.append((m.start(), m.group(0), m.group(1) + "has_value()"))
    for m in TRY_CALL.finditer(code):
        close = closing_paren(code, m.end() - 1)
        if close >= 0 and is_statement(code, m.start(), close):
            edits.append((m.start(), m.group(1) + "(", m.group(1) + "_VOID("))
    for position, old, new in sorted(edits, reverse=True):
        assert text[position : position + len(old)] == old
        text = text[:position] + new + text[position + len(old) :]
    return text


def main(paths):
    if not paths:
        listed = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True).stdout.split()
        paths = [p for p in listed if p.endswith(EXTENSIONS) and "node_modules/" not in p]
    changed = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        moved = migrate(text)
        if path.replace("\\", "/").endswith("base/result.h"):
            moved = FORWARD.sub("", moved)
        if moved != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(moved)
            changed.append(path)
    # Longer names can push lines past the column limit.
    if changed:
        subprocess.run(["clang-format", "-i", *changed], check=True)
    print(f"expected_names: {len(changed)} file(s) changed")


if __name__ == "__main__":
    main(sys.argv[1:])
