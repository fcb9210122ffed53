#!/usr/bin/env python3
"""Builds the .deb with CPack, checks it with lintian, installs it with apt,
runs the installed tesvo once on a small tree, finds its man page with
`man -w` and its shell completions where each shell looks, and removes the
package again.

    check_package.py --cpack CPACK --config BUILD/CPackConfig.cmake --source SRC

It installs a package on this machine, so it needs root; it exits 77 (a
skip) otherwise.  A tesvo package installed before is replaced and removed.
Runs from several build trees take turns through a lock file.
"""
import argparse
import fcntl
import glob
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

# Lintian tags that are accepted, each with its reason.  Every other
# warning or error fails the test.
ACCEPTED_TAGS = {
}

LOCK = os.path.join("/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir(),
                    "tesvo-package-test.lock")


class Failure(Exception):
    pass


def step(text):
    print("==", text, flush=True)


def run(args, **kwargs):
    """Runs `args`, shows its output, fails on a non-zero exit code."""
    print("$", " ".join(args), flush=True)
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, **kwargs)
    out = proc.stdout.decode(errors="replace")
    sys.stdout.write(out)
    if proc.returncode != 0:
        raise Failure("%s exited with %d" % (args[0], proc.returncode))
    return out


def installed_version():
    proc = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "tesvo"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    words = proc.stdout.decode().split()
    if proc.returncode == 0 and words[:3] == ["install", "ok", "installed"]:
        return words[3]
    return None


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"] + list(args),
               env=env)


def build_package(options, out_dir):
    step("building the .deb")
    run([options.cpack, "-G", "DEB", "--config", options.config, "-B", out_dir])
    debs = glob.glob(os.path.join(out_dir, "*.deb"))
    if len(debs) != 1:
        raise Failure("expected one .deb in %s, found %r" % (out_dir, debs))
    # apt reads the file as its own unprivileged user.
    os.chmod(debs[0], 0o644)
    return debs[0]


def check_lintian(deb):
    step("lintian")
    args = ["lintian", "--fail-on", "error,warning", "--info", "--display-info"]
    if ACCEPTED_TAGS:
        args += ["--suppress-tags", ",".join(sorted(ACCEPTED_TAGS))]
    run(args + [deb])


def check_installed_tool():
    step("running the installed tesvo")
    tool = shutil.which("tesvo")
    if tool != "/usr/bin/tesvo":
        raise Failure("tesvo on PATH is %r, not /usr/bin/tesvo" % tool)
    with tempfile.TemporaryDirectory() as tree:
        tree = os.path.realpath(tree)
        files = {
            "a.c": (b"int old;\n", b"int new;\n"),
            "sub/b.h": (b"old older\n", b"new older\n"),
            "notes.txt": (b"old\n", b"old\n"),
        }
        for name, (before, _) in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "wb") as f:
                f.write(before)
        out = run([tool, "old", "new"], cwd=tree)
        for line in ("replaced: %s/a.c" % tree, "replaced: %s/sub/b.h" % tree,
                     "replaced 2 files."):
            if line not in out.splitlines():
                raise Failure("the output lacks the line %r" % line)
        for name, (_, after) in files.items():
            with open(os.path.join(tree, name), "rb") as f:
                if f.read() != after:
                    raise Failure("%s does not hold %r" % (name, after))


def check_documents(source):
    step("man page and documents")
    page = run(["man", "-w", "tesvo"]).strip()
    if page != "/usr/share/man/man1/tesvo.1.gz":
        raise Failure("man -w tesvo gives %r" % page)
    with gzip.open(page) as installed, open(os.path.join(source, "docs/tesvo.1"), "rb") as own:
        if installed.read() != own.read():
            raise Failure("%s is not docs/tesvo.1" % page)
    with open("/usr/share/doc/tesvo/copyright") as f:
        copyright_text = f.read()
    with open(os.path.join(source, "LICENSE")) as f:
        license_lines = [line.strip() for line in f if line.strip()]
    missing = [line for line in license_lines[2:] if line not in copyright_text]
    if missing:
        raise Failure("the copyright file lacks license lines: %r" % missing)


# Where Debian's shells look for a package's completions, and the file of
# completions/ that each is.
COMPLETIONS = {
    "/usr/share/bash-completion/completions/tesvo": "tesvo.bash",
    "/usr/share/zsh/vendor-completions/_tesvo": "_tesvo",
    "/usr/share/fish/vendor_completions.d/tesvo.fish": "tesvo.fish",
}


def check_completions(source):
    step("shell completions")
    for path, own in COMPLETIONS.items():
        with open(path, "rb") as installed, \
                open(os.path.join(source, "completions", own), "rb") as f:
            if installed.read() != f.read():
                raise Failure("%s is not completions/%s" % (path, own))
    loader = "/usr/share/bash-completion/bash_completion"
    if os.path.exists(loader):
        # bash-completion finds it by the command's name, as on a Tab.
        out = run(["bash", "-c", "source %s && __load_completion tesvo && complete -p tesvo"
                   % loader])
        if "-F _tesvo" not in out:
            raise Failure("bash-completion does not load the completion of tesvo")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--source", required=True)
    options = parser.parse_args()

    if os.geteuid() != 0:
        print("skipped: installing the package needs root "
              "(run as root, as CI does, to check the package)")
        return SKIP
    for tool in ("lintian", "apt-get", "dpkg-query", "man"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (scripts/install-deps.sh installs it)" % tool)
            return 1

    out_dir = tempfile.mkdtemp(prefix="tesvo-package-")
    os.chmod(out_dir, 0o755)
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        installed = False
        try:
            deb = build_package(options, out_dir)
            check_lintian(deb)
            before = installed_version()
            if before:
                print("note: tesvo %s was installed; it is replaced and removed" % before)
            step("installing")
            installed = True
            apt_get("install", os.path.abspath(deb))
            if installed_version() is None:
                raise Failure("apt-get install left tesvo not installed")
            check_installed_tool()
            check_documents(options.source)
            check_completions(options.source)
        except Failure as failure:
            print("FAIL:", failure)
            return 1
        finally:
            if installed:
                step("removing")
                try:
                    apt_get("purge", "tesvo")
                except Failure as failure:
                    print("FAIL:", failure)
                    return 1
            shutil.rmtree(out_dir, ignore_errors=True)
        leftovers = [p for p in ["/usr/bin/tesvo", "/usr/share/man/man1/tesvo.1.gz",
                                 "/usr/share/doc/tesvo"] + list(COMPLETIONS)
                     if os.path.lexists(p)]
        if installed_version() is not None or leftovers:
            print("FAIL: the package was not removed whole: %r" % leftovers)
            return 1
    print("the package builds, is lintian-clean, installs, runs and goes away")
    return 0


if __name__ == "__main__":
    sys.exit(main())
