#!/usr/bin/env python3
"""Acceptance of -k= on a real tree, the Lua 5.4 sources (not a CTest test:
it needs the sources, a compiler and make).

    lua_acceptance.py --exe TESVO --lua LUA_SOURCE_FOLDER

LUA_SOURCE_FOLDER holds Lua's Makefile and src/ (Debian: `apt-get source
lua5.4` with a deb-src line, or the tarball from lua.org).  Each check runs
on a fresh copy; the given folder is never changed.

1. `tesvo -c "-k=code;comments" lua_Debug lua_DebugInfo` on the copy: it
   builds, the renamed names are in its code, and its debugger still
   prompts "lua_debug> " (the string the rename without -k= would change);
   the copy's own `make test` and a script over the debug library pass.
2. `tesvo -k=code lua_State lua_StateX` on another copy: each source file,
   preprocessed with its comments kept (`gcc -E -C`), is the original
   preprocessed with `#define lua_State lua_StateX` in front: the rename
   changed exactly the code tokens, no literal and no comment.

Exits 77 (a skip) with the reason when the sources or a tool are missing.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

DEBUG_SCRIPT = r"""
local info = debug.getinfo(1, "Sl")
assert(info.currentline == 2 and info.short_src)
local lines = 0
debug.sethook(function() lines = lines + 1 end, "l")
for i = 1, 3 do local _ = i end
debug.sethook()
assert(lines >= 3, lines)
local function f(a, b) return debug.getlocal(1, 2) end
local name, value = f(1, 2)
assert(name == "b" and value == 2)
assert(debug.traceback("x"):find("stack traceback"))
print("debug library ok")
"""


def skip(reason):
    print("skipped:", reason)
    sys.exit(SKIP)


def tesvo(exe, cwd, *args):
    proc = subprocess.run([exe, *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        sys.exit("FAIL: tesvo %s: %s" % (" ".join(args), proc.stdout.decode()))
    return proc.stdout.decode()


def build_and_test(exe, lua, work):
    tree = os.path.join(work, "renamed")
    shutil.copytree(lua, tree)
    out = tesvo(exe, tree, "-c", "-k=code;comments", "lua_Debug", "lua_DebugInfo")
    print(out.splitlines()[-1])
    src = os.path.join(tree, "src")
    with open(os.path.join(src, "lua.h"), encoding="latin-1") as f:
        if "struct lua_DebugInfo" not in f.read():
            sys.exit("FAIL: lua.h does not declare struct lua_DebugInfo")
    with open(os.path.join(src, "ldblib.c"), encoding="latin-1") as f:
        if '"lua_debug> "' not in f.read():
            sys.exit('FAIL: the string "lua_debug> " of ldblib.c was changed')
    subprocess.run(["make", "-s", "-j4", "linux"], cwd=tree, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["make", "-s", "test"], cwd=tree, check=True)
    lua_exe = os.path.join(src, "lua")
    proc = subprocess.run([lua_exe, "-e", DEBUG_SCRIPT], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        sys.exit("FAIL: the debug library: %s" % proc.stdout.decode())
    print(proc.stdout.decode().strip())
    proc = subprocess.run([lua_exe, "-e", "debug.debug()"], input=b"print(1 + 1)\ncont\n",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    if proc.stderr != b"lua_debug> lua_debug> " or proc.stdout != b"2\n":
        sys.exit("FAIL: the debugger's prompt: %r %r" % (proc.stdout, proc.stderr))
    print("debugger prompt ok: %r" % proc.stderr)


def preprocessed(path, include, prelude=""):
    with open(path, "rb") as f:
        source = prelude.encode() + f.read()
    proc = subprocess.run(["gcc", "-E", "-C", "-P", "-x", "c", "-I", include, "-"],
                          input=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True)
    return proc.stdout


def code_only(exe, lua, work):
    tree = os.path.join(work, "code")
    shutil.copytree(lua, tree)
    print(tesvo(exe, tree, "-k=code", "lua_State", "lua_StateX").splitlines()[-1])
    src, new = os.path.join(lua, "src"), os.path.join(tree, "src")
    checked = 0
    for name in sorted(os.listdir(src)):
        if not name.endswith(".c"):
            continue
        expected = preprocessed(os.path.join(src, name), src,
                                "#define lua_State lua_StateX\n")
        if expected != preprocessed(os.path.join(new, name), new):
            sys.exit("FAIL: %s: the rename differs from the preprocessor's" % name)
        checked += 1
    print("code-only rename as the preprocessor sees it: %d files" % checked)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--lua", required=True)
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)
    if not os.path.isfile(os.path.join(args.lua, "src", "ldblib.c")):
        skip("no Lua sources at %s (apt-get source lua5.4, or lua.org)" % args.lua)
    for tool in ("make", "gcc"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    with tempfile.TemporaryDirectory(prefix="tesvo-lua-") as work:
        build_and_test(exe, os.path.abspath(args.lua), work)
        code_only(exe, os.path.abspath(args.lua), work)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
