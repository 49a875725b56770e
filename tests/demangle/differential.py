#!/usr/bin/env python3
"""Compare xol-demangle with llvm-cxxfilt on a list of mangled names.

    differential.py FILTER CORPUS [--show BUCKET] [--max N] [--check]

Both programs read the corpus (one name a line) and print each name
demangled, or unchanged when they cannot demangle it.  Our output is first
mapped to llvm-cxxfilt's spelling where the two demanglers deliberately print
the same thing differently (lambda and unnamed-type names, clone suffixes,
{parm#N}, the TLS and reference-temporary texts, "decltype (", __vector(N),
...).  Every name then falls in one bucket:

  equal        same text
  we-fail      only llvm-cxxfilt demangles it
  llvm-fails   only we demangle it
  differ       both demangle it, to different texts; sub-sorted into
               "differ-expr" (the text holds an expression or literal, whose
               spacing and parenthesising differ by design) and "differ"

With --check the exit status is 1 when any name lands in "differ" or
"we-fail" outside the names listed in the known-differences file next to
this script.
"""
import os
import re
import subprocess
import sys


def clone_groups(m):
    parts = re.findall(r" \[clone ([^\]]*)\]", m.group(0))
    return " (" + "".join(parts) + ")"


def lambda_sub(m):
    args, n = m.group(1), int(m.group(2))
    return "'lambda%s'(%s)" % ("" if n == 1 else str(n - 2), args)


def unnamed_sub(m):
    n = int(m.group(1))
    return "'unnamed%s'" % ("" if n == 1 else str(n - 2))


def parm_sub(m):
    n = int(m.group(1))
    return "fp" if n == 1 else "fp%d" % (n - 2)


RULES = [
    (re.compile(r"(?: \[clone [^\]]*\])+"), clone_groups),
    (re.compile(r"\{lambda\(((?:[^{}]|\{[^{}]*\})*?)\)#(\d+)\}"), lambda_sub),
    (re.compile(r"\{unnamed type#(\d+)\}"), unnamed_sub),
    (re.compile(r"\{parm#(\d+)\}"), parm_sub),
    (re.compile(r"\{default arg#\d+\}::"), ""),
    (re.compile(r"reference temporary #\d+ for "), "reference temporary for "),
    (re.compile(r"TLS init function for "), "thread-local initialization routine for "),
    (re.compile(r"TLS wrapper function for "), "thread-local wrapper routine for "),
    (re.compile(r"decltype \("), "decltype("),
    (re.compile(r" __vector\(([^)]*)\)"), r" vector[\1]"),
    (re.compile(r"decltype\(nullptr\)"), "std::nullptr_t"),
    (re.compile(r"operator(<<?) <"), r"operator\1<"),
]

EXPR_HINT = re.compile(r"\(\w[\w:]*\)-?\[|\(\(|\)\)|\.\.\.|\bfp\d*\b|sizeof|alignof|decltype|[<(,] ?&|\)[-+*/%^|&<>=!]|new |delete ")


def normalise(text):
    for pattern, repl in RULES:
        text = pattern.sub(repl, text)
    return text


def run(cmd, data):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout.decode(
        "utf-8", "replace").split("\n")


def main():
    args = sys.argv[1:]
    show, limit, check = None, 20, False
    if "--show" in args:
        i = args.index("--show"); show = args[i + 1]; del args[i:i + 2]
    if "--max" in args:
        i = args.index("--max"); limit = int(args[i + 1]); del args[i:i + 2]
    if "--check" in args:
        args.remove("--check"); check = True
    filt, corpus = args
    data = open(corpus, "rb").read()
    names = data.decode("utf-8", "replace").split("\n")
    ours = run([filt], data)
    theirs = run([os.environ.get("LLVM_CXXFILT", "llvm-cxxfilt")], data)
    known = set()
    kpath = os.path.join(os.path.dirname(os.path.abspath(__file__)), "known-differences.txt")
    if os.path.exists(kpath):
        for line in open(kpath):
            line = line.split("#", 1)[0].strip()
            if line:
                known.add(line)
    buckets = {}
    for name, o, t in zip(names, ours, theirs):
        if not name:
            continue
        o = normalise(o)
        if o == t:
            b = "equal"
        elif o == name:
            b = "we-fail"
        elif t == name:
            b = "llvm-fails"
        elif EXPR_HINT.search(t) or EXPR_HINT.search(o):
            b = "differ-expr"
        else:
            b = "differ"
        buckets.setdefault(b, []).append((name, o, t))
    for b in ("equal", "we-fail", "llvm-fails", "differ-expr", "differ"):
        print("%-12s %d" % (b, len(buckets.get(b, []))))
    if show:
        for name, o, t in buckets.get(show, [])[:limit]:
            i = 0
            while i < min(len(o), len(t)) and o[i] == t[i]:
                i += 1
            start = max(0, i - 60)
            print("\n%s\n  ours: ...%s\n  llvm: ...%s" % (name, o[start:i + 80], t[start:i + 80]))
    if check:
        bad = [n for b in ("differ", "we-fail") for n, _, _ in buckets.get(b, []) if n not in known]
        for n in bad[:limit]:
            print("unexplained:", n)
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
