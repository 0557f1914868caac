#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fetches packages of one Debian release (its C library, and what a probe
host, an OpenSSL or a program built against that release needs) from the
registry this machine's apt already uses, and unpacks them into
DEST/SUITE/root, for building against that release and running programs
under its loader.

apt's ordinary client runs with a configuration of its own inside DEST: its
own sources list, package lists and cache. The system's apt configuration is
only read, for the registry's address, and never changed. A completed tree is
kept and reused.

    fetch_release.py [--required] DEST SUITE PACKAGE...

Without the registry it prints "Skipped: ..." and exits 0, unless --required
is given or LOADINTERPOSER_COMPAT_REQUIRED is set, when it fails."""
import glob
import os
import re
import shutil
import subprocess
import sys


def system_codename():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


def registry():
    """The address of the archive that serves the system's own release, and
    the keyring the system's apt checks it with (None: apt's own trusted
    keys)."""
    codename = system_codename()
    # deb822 sources: stanzas of "Key: value" lines.
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if line.startswith(("#", " ", "\t")) or ":" not in line:
                        continue
                    key, value = line.split(":", 1)
                    fields[key.strip()] = value.split()
                if "deb" in fields.get("Types", []) and codename in fields.get("Suites", []):
                    # A keyring file; a key written into the stanza is not one.
                    signed_by = fields.get("Signed-By", [])
                    keyring = signed_by[0] if len(signed_by) == 1 and signed_by[0].startswith("/") else None
                    return fields["URIs"][0], keyring
    # One-line sources: deb [options] URI SUITE COMPONENTS...
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                options = re.search(r"\[([^]]*)\]", line)
                words = re.sub(r"\[[^]]*\]", "", line).split()
                if len(words) >= 3 and words[0] == "deb" and words[2] == codename:
                    keyring = None
                    for option in (options.group(1).split() if options else []):
                        if option.startswith("signed-by="):
                            keyring = option.split("=", 1)[1]
                    return words[1], keyring
    return None, None


def registry_address():
    return registry()[0]


def apt(config_dir, *args, cwd=None):
    options = [
        "-o", f"Dir::Etc::SourceList={config_dir}/sources.list",
        "-o", "Dir::Etc::SourceParts=/dev/null",
        "-o", f"Dir::State::Lists={config_dir}/lists",
        "-o", f"Dir::Cache={config_dir}/cache",
        "-o", "Dir::State::status=/dev/null",
        "-o", "APT::Sandbox::User=root",
        "-o", "Acquire::Retries=2",
        "-qq",
    ]
    return subprocess.run(["apt-get", *options, *args], cwd=cwd, capture_output=True, text=True)


def make_paths_relative(root):
    """Absolute symbolic links point into the machine; repoint them into the
    tree, so the linker and the loader stay inside it."""
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                target = os.readlink(path)
                if target.startswith("/"):
                    os.unlink(path)
                    os.symlink(os.path.relpath(root + target, dirpath), path)


def fetch(dest, suite, packages):
    work = os.path.join(dest, suite)
    root = os.path.join(work, "root")
    stamp = os.path.join(work, "complete")
    wanted = " ".join(sorted(packages))
    # Trees unpacked before apt checked the release's signature are not reused.
    stamp_text = wanted + "\nsignature checked\n"
    if os.path.exists(stamp) and open(stamp).read() == stamp_text:
        print(f"{suite}: cached in {root}")
        return None

    address, keyring = registry()
    if address is None:
        return "no Debian registry in the system's apt sources"
    config = os.path.join(work, "apt")
    debs = os.path.join(work, "debs")
    for d in (f"{config}/lists/partial", f"{config}/cache/archives/partial", debs):
        os.makedirs(d, exist_ok=True)
    with open(f"{config}/sources.list", "w") as f:
        # Checked as the system checks its own release: what is unpacked
        # here is built into shipped programs and run by the tests.
        signed_by = f" [signed-by={keyring}]" if keyring else ""
        f.write(f"deb{signed_by} {address} {suite} main\n")
    r = apt(config, "update")
    if r.returncode != 0:
        return f"apt-get update of {suite} from {address} failed: {r.stderr.strip()}"
    for old in glob.glob(f"{debs}/*.deb"):
        os.unlink(old)
    r = apt(config, "download", *packages, cwd=debs)
    if r.returncode != 0:
        return f"apt-get download {wanted} from {suite} failed: {r.stderr.strip()}"

    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for deb in sorted(glob.glob(f"{debs}/*.deb")):
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    make_paths_relative(root)
    # The linker script of libc.so names the loader under /lib64, which the
    # package makes only when it is installed.
    loader_link = os.path.join(root, "lib64", "ld-linux-x86-64.so.2")
    if not os.path.lexists(loader_link):
        loaders = glob.glob(f"{root}/lib/x86_64-linux-gnu/ld-*.so*") + \
            glob.glob(f"{root}/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2")
        if loaders:
            os.makedirs(os.path.dirname(loader_link), exist_ok=True)
            os.symlink(os.path.relpath(loaders[0], os.path.dirname(loader_link)), loader_link)
    with open(stamp, "w") as f:
        f.write(stamp_text)
    print(f"{suite}: {wanted} unpacked into {root}")
    return None


def main(argv):
    required = len(argv) > 1 and argv[1] == "--required"
    if required:
        argv = argv[:1] + argv[2:]
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    dest, suite, packages = argv[1], argv[2], argv[3:]
    try:
        problem = fetch(dest, suite, packages)
    except (OSError, subprocess.CalledProcessError) as e:
        problem = str(e)
    if problem is None:
        return 0
    if required or os.environ.get("LOADINTERPOSER_COMPAT_REQUIRED"):
        print(f"could not download {suite}: {problem}", file=sys.stderr)
        return 1
    print(f"Skipped: could not download {suite}: {problem}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
