#!/usr/bin/env python3
"""Links this build's own programs and shared library again with xol-link.

    relink-self.py --build DIR [--out DIR | --in-place | --restore] [--all | TARGET...]

Each TARGET (a ninja target of the build: xol-dump, libxol.so.1.0.0,
tests/test-elflink, ...; by default the four test clients and the shared
library) is linked from the objects and archives its own link used.  The
link line is the one ninja runs; the compiler driver shows (-###) the
ld.lld command it would run, and that command goes to xol-link with what
xol-link does not do itself done here: -l and -L become file names, the
GNU linker scripts that stand for libc.so, libm.so and libgcc_s.so become
the files they name, and options that change nothing a test checks
(--build-id) are left out.

--out DIR writes the programs there (the default: a new temporary
directory) and runs a smoke check of each client: it must do what the
ld.lld-linked one does on the same input.  --in-place replaces the
build's own files (the originals are kept in DIR/relink-originals, which
--restore puts back), so that ctest runs the suite on the relinked
programs.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

DEFAULT_TARGETS = ["xol-dump", "xol-copy", "xol-lines", "xol-link", "libxol.so.1.0.0"]


def all_targets(build):
    """Every program and shared library the build links."""
    found = []
    with open(os.path.join(build, "build.ninja")) as f:
        for line in f:
            m = re.match(r"build ([^ :|]+)[^:]*: C(?:XX)?_(?:EXECUTABLE|SHARED_LIBRARY)_LINKER", line)
            if m:
                found.append(m.group(1))
    return found


def fail(why):
    sys.exit("relink-self: " + why)


NINJA = "ninja"


def link_command(build, target):
    """The compiler-driver command ninja links TARGET with."""
    text = subprocess.run([NINJA, "-C", build, "-t", "commands", target], check=True,
                          capture_output=True, text=True).stdout
    for line in reversed(text.splitlines()):
        for part in line.split("&&"):
            words = shlex.split(part)
            if words and words[0].endswith(("clang++", "clang")) and "-o" in words and \
                    words[words.index("-o") + 1] == target:
                return words
    fail("no link command for %s" % target)


def linker_command(build, driver):
    """The ld.lld command line the driver runs for DRIVER's link."""
    run = subprocess.run(driver + ["-###"], cwd=build, capture_output=True, text=True)
    for line in run.stderr.splitlines():
        words = shlex.split(line)
        if words and os.path.basename(words[0]) in ("ld.lld", "ld"):
            return words[1:]
    fail("the driver shows no linker command for: %s" % " ".join(driver))


def script_inputs(path, search):
    """The files a GNU linker script of GROUP/INPUT/AS_NEEDED lines names,
    or None when PATH is not such a script."""
    with open(path, "rb") as f:
        head = f.read(4)
        if head == b"\x7fELF" or head == b"!<ar":
            return None
        text = (head + f.read()).decode("utf-8", "replace")
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    files = []
    for body in re.findall(r"(?:GROUP|INPUT)\s*\((.*?)\)\s*(?=GROUP|INPUT|OUTPUT|$)", text, re.S):
        as_needed = False
        for word in re.findall(r"AS_NEEDED\s*\(|\)|[^\s()]+", body):
            if word.startswith("AS_NEEDED"):
                as_needed = True
            elif word == ")":
                as_needed = False
            elif word.startswith("-l"):
                files.append((find_library(word[2:], search, False), as_needed))
            else:
                if not os.path.isabs(word):
                    # A bare name is looked for in the search directories.
                    found = [os.path.join(d, word) for d in search
                             if os.path.exists(os.path.join(d, word))]
                    if not found:
                        fail("%s: cannot find %s" % (path, word))
                    word = found[0]
                files.append((word, as_needed))
    if not files:
        fail("%s: neither an object, an archive nor a linker script of inputs" % path)
    return files


def find_library(name, search, static):
    for d in search:
        for suffix in ([".a"] if static else [".so", ".a"]):
            p = os.path.join(d, "lib" + name + suffix)
            if os.path.exists(p):
                return p
    fail("cannot find -l%s" % name)


def translate(args, build):
    """xol-link's arguments for ld.lld's ARGS."""
    search = [a[2:] for a in args if a.startswith("-L") and len(a) > 2]
    out, static = [], False
    i = 0

    def add_file(path, as_needed=False):
        expanded = script_inputs(path, search)
        if expanded is None:
            if as_needed:
                out.append("--as-needed")
            out.append(path)
            if as_needed:
                out.append("--no-as-needed")
            return
        for p, need in expanded:
            add_file(p, as_needed or need)

    while i < len(args):
        a = args[i]
        i += 1
        if a.startswith("-L"):
            continue
        if a in ("--build-id", "--no-undefined") or a.startswith("--build-id="):
            # A build note, and a check of a library's undefined symbols
            # that xol-link does not make.
            continue
        if a in ("-Bstatic", "-static"):
            static = True
            if a == "-static":
                out.append(a)
            continue
        if a == "-Bdynamic":
            static = False
            continue
        if a.startswith("-l"):
            name = a[2:] if len(a) > 2 else args[i]
            i += 0 if len(a) > 2 else 1
            add_file(find_library(name, search, static))
            continue
        if a == "-z" and args[i] not in ("now", "lazy"):
            fail("-z %s: not known to this script" % args[i])
        if a in ("-o", "-m", "-dynamic-linker", "--dynamic-linker", "-soname", "-h", "-rpath",
                 "-e", "-u", "-z"):
            out += [a, args[i]]
            i += 1
            continue
        if a.startswith("-"):
            out.append(a)
            continue
        add_file(a if os.path.isabs(a) else os.path.join(build, a))
    return out


def relink(build, xol_link, target, dest):
    args = translate(linker_command(build, link_command(build, target)), build)
    o = args.index("-o")
    args[o + 1] = dest
    run = subprocess.run([xol_link] + args, cwd=build, capture_output=True, text=True)
    if run.returncode != 0 or not os.path.exists(dest):
        fail("xol-link failed for %s (status %d):\n%s\n%s" %
             (target, run.returncode, " ".join(shlex.quote(a) for a in [xol_link] + args),
              run.stderr))
    return args


def same(cmd_a, cmd_b, cwd, env=None):
    """Whether two commands give the same output and status."""
    a = subprocess.run(cmd_a, cwd=cwd, capture_output=True, env=env)
    b = subprocess.run(cmd_b, cwd=cwd, capture_output=True, env=env)
    if (a.returncode, a.stdout) != (b.returncode, b.stdout):
        print("differ: %s (status %d) and %s (status %d)" %
              (" ".join(cmd_a), a.returncode, " ".join(cmd_b), b.returncode))
        return False
    return True


def smoke(build, out):
    """Each relinked client does what the build's own one does."""
    ok = True
    orig = lambda t: os.path.join(build, t)
    ours = lambda t: os.path.join(out, t)
    obj = os.path.join(build, "CMakeFiles/xol-dump.dir/tools/xol-dump.cc.o")
    lib = os.path.join(build, "libxol.a")
    with tempfile.TemporaryDirectory() as tmp:
        for args in (["--json", "--demangle", obj], ["--private", "/bin/ls"], [lib]):
            ok &= same([orig("xol-dump")] + args, [ours("xol-dump")] + args, tmp)
        a, b = os.path.join(tmp, "a.o"), os.path.join(tmp, "b.o")
        subprocess.run([orig("xol-copy"), obj, a], check=True)
        ok &= subprocess.run([ours("xol-copy"), obj, b]).returncode == 0 and \
            open(a, "rb").read() == open(b, "rb").read()
        text = subprocess.run(["llvm-nm", "--defined-only", obj], capture_output=True,
                              text=True).stdout
        addresses = [w.split()[0] for w in text.splitlines() if " T " in w][:50]
        ok &= same([orig("xol-lines"), "--inlines", "--section", ".text", obj] + addresses,
                   [ours("xol-lines"), "--inlines", "--section", ".text", obj] + addresses, tmp)
        # The relinked xol-link links the relinked xol-dump once more.
        if os.path.exists(ours("xol-dump.args")):
            args = open(ours("xol-dump.args")).read().split("\n")
            again = os.path.join(tmp, "xol-dump")
            args[args.index("-o") + 1] = again
            run = subprocess.run([ours("xol-link")] + args, cwd=build)
            ok &= run.returncode == 0 and same([orig("xol-dump"), obj], [again, obj], tmp)
        if os.path.exists(ours("libxol.so.1.0.0")):
            soname = os.path.join(out, "libxol.so.1")
            if not os.path.lexists(soname):
                os.symlink("libxol.so.1.0.0", soname)
            env = dict(os.environ, LD_LIBRARY_PATH=out)
            client = os.path.join(build, "tests/headers/xol_c_client")
            ok &= subprocess.run([client], env=env, stdout=subprocess.DEVNULL).returncode == 0
            ok &= subprocess.run(["sh", os.path.join(os.path.dirname(__file__),
                                                     "../headers/exports_check.sh"),
                                  ours("libxol.so.1.0.0"),
                                  os.path.join(os.path.dirname(__file__), "../../cmake/exports")]
                                 ).returncode == 0
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--xol-link", help="the linker (default: BUILD/xol-link)")
    ap.add_argument("--out")
    ap.add_argument("--in-place", action="store_true")
    ap.add_argument("--restore", action="store_true")
    ap.add_argument("--no-smoke", action="store_true")
    ap.add_argument("--all", action="store_true", help="every program and library of the build")
    ap.add_argument("--ninja", default="ninja", help="the build's ninja")
    ap.add_argument("targets", nargs="*")
    args = ap.parse_args()
    global NINJA
    NINJA = args.ninja
    build = os.path.abspath(args.build)
    keep = os.path.join(build, "relink-originals")
    if args.restore:
        for root, _, files in os.walk(keep):
            for f in files:
                rel = os.path.relpath(os.path.join(root, f), keep)
                shutil.copy2(os.path.join(root, f), os.path.join(build, rel))
        shutil.rmtree(keep, ignore_errors=True)
        return
    xol_link = os.path.abspath(args.xol_link or os.path.join(build, "xol-link"))
    targets = all_targets(build) if args.all else args.targets or DEFAULT_TARGETS
    out = os.path.abspath(args.out) if args.out else None
    if args.in_place:
        # The linker in use stays the original while the others change.
        os.makedirs(keep, exist_ok=True)
        saved = os.path.join(keep, "xol-link")
        if not os.path.exists(saved):
            shutil.copy2(os.path.join(build, "xol-link"), saved)
        xol_link = saved if args.xol_link is None else xol_link
    elif out is None:
        out = tempfile.mkdtemp(prefix="relink-self-")
    if out is not None:
        os.makedirs(out, exist_ok=True)
    for t in targets:
        if args.in_place:
            dest = os.path.join(build, t)
            backup = os.path.join(keep, t)
            if not os.path.exists(backup):
                os.makedirs(os.path.dirname(backup), exist_ok=True)
                shutil.copy2(dest, backup)
            tmp = dest + ".relink"
            relink(build, xol_link, t, tmp)
            os.replace(tmp, dest)
        else:
            dest = os.path.join(out, os.path.basename(t))
            used = relink(build, xol_link, t, dest)
            with open(dest + ".args", "w") as f:
                f.write("\n".join(used))
        print("relinked %s" % t)
    if out is not None and not args.no_smoke:
        if not smoke(build, out):
            fail("a relinked program does not do what the original does")
        print("smoke checks passed in %s" % out)


if __name__ == "__main__":
    main()
