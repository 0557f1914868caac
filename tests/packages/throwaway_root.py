#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the Debian packages that Packages.Make built in throwaway roots made
from the registry this machine's apt uses, never on the machine itself:

    throwaway_root.py autopkgtest OUT SOURCE WORK
        debootstraps a minimal root of this machine's release into WORK and
        runs the source package's autopkgtest tests (SOURCE/debian/tests)
        against the packages in OUT, in that root;
    throwaway_root.py piuparts OUT PREVIOUS WORK
        has piuparts install and purge the packages in OUT in a root of its
        own, and upgrade to them from the previous release's packages in
        PREVIOUS, which it is served as a local repository.

Needs root, debootstrap, autopkgtest, piuparts and the registry; a missing
one fails the check, naming it."""
import glob
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import fetch_release  # noqa: E402  (the registry's address, as the compatibility suite reads it)

PACKAGES = ["libloadinterposer", "loadinterposer", "libloadinterposer-dev"]


def debs(out):
    found = [d for d in sorted(glob.glob(os.path.join(out, "*.deb"))) if "-dbgsym_" not in d]
    if len(found) != len(PACKAGES):
        raise SystemExit(f"expected the packages {PACKAGES} in {out}, found {found}")
    return found


def needs(*tools):
    if os.geteuid() != 0:
        raise SystemExit("a throwaway root needs root")
    for tool in tools:
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed")
    mirror = fetch_release.registry_address()
    if mirror is None:
        raise SystemExit("no registry for this machine's release in its apt sources")
    return mirror, fetch_release.system_codename()


def run(argv):
    print("+", " ".join(argv), flush=True)
    return subprocess.run(argv).returncode


def autopkgtest(out, source, work):
    mirror, codename = needs("debootstrap", "autopkgtest")
    root = os.path.join(work, "root")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if run(["debootstrap", "--variant=minbase", codename, root, mirror]) != 0:
        return 1
    try:
        # 0: every test passed; anything else (a skip included) fails.
        return run(["autopkgtest", *debs(out), source + "/", "--", "chroot", root])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def piuparts(out, previous, work):
    mirror, codename = needs("piuparts", "dpkg-scanpackages")
    repo = os.path.join(work, "repo")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(repo)
    older = sorted(glob.glob(os.path.join(previous, "*.deb")))
    if not older:
        raise SystemExit(f"no packages of the previous release in {previous}")
    for deb in older:
        shutil.copy(deb, repo)
    with open(os.path.join(repo, "Packages"), "w") as index:
        subprocess.run(["dpkg-scanpackages", "."], cwd=repo, stdout=index, check=True)
    try:
        # Given package files, piuparts installs and purges them, then
        # installs what its repositories know of them (the previous
        # release) and upgrades that to them.
        return run(["piuparts", "-m", mirror, "-d", codename, "--bindmount=" + repo,
                    f"--extra-repo=deb [trusted=yes] file:{repo} ./", *debs(out)])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if len(argv) == 5 and argv[1] == "autopkgtest":
        return autopkgtest(argv[2], argv[3], argv[4])
    if len(argv) == 5 and argv[1] == "piuparts":
        return piuparts(argv[2], argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
