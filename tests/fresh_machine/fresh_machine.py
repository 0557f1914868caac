#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Follows the README's first screen on a fresh machine: a minimal root of a
Debian release, debootstrapped from the registry this machine's apt uses,
into which this source tree is copied. The README's blocks marked
<!-- fresh-machine: NAME --> are read from the README itself and run there
in their order, as root, in the tree's top directory, each as one shell
script that stops at its first failing line.

    fresh_machine.py [--stop-after NAME | --resume-after NAME] SUITE SOURCE WORK

--stop-after makes the root and runs the blocks up to NAME, keeping WORK;
--resume-after runs the blocks after NAME in the root that left, so that the
set-up's downloads can run while other work does. The root is the root of a private mount namespace, with /proc, /sys and
/dev, as a machine's is, so nothing stays mounted on this machine; WORK is removed afterwards. apt is
told to assume yes, as a user answering its question would. Needs root,
unshare, debootstrap and the registry; a missing one fails the check,
naming it."""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import fetch_release  # noqa: E402  (the registry's address, as the compatibility suite reads it)

MARKER = re.compile(r"^<!-- fresh-machine: ([a-z-]+) -->$")


def blocks(readme):
    """The marked blocks, in the README's order, as (name, text)."""
    found = []
    lines = open(readme, encoding="utf-8").read().splitlines()
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            raise SystemExit(f"{readme}:{i + 1}: the marker {m.group(1)} is not followed by a code block")
        end = next((j for j in range(i + 2, len(lines)) if lines[j].startswith("```")), None)
        if end is None:
            raise SystemExit(f"{readme}:{i + 2}: the block {m.group(1)} does not end")
        found.append((m.group(1), "\n".join(lines[i + 2:end]) + "\n"))
    return found


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main(argv):
    stop_after = resume_after = None
    if len(argv) == 6 and argv[1] in ("--stop-after", "--resume-after"):
        stop_after, resume_after = (argv[2], None) if argv[1] == "--stop-after" else (None, argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    suite, source, work = argv[1], os.path.abspath(argv[2]), os.path.abspath(argv[3])
    if os.geteuid() != 0:
        raise SystemExit("a fresh root needs root")
    for tool in ("debootstrap", "unshare", "pivot_root", "git"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed")
    mirror = fetch_release.registry_address()
    if mirror is None:
        raise SystemExit("no registry for this machine's release in its apt sources")
    steps = blocks(os.path.join(source, "README.md"))
    names = [name for name, _ in steps]
    if not steps:
        raise SystemExit("the README marks no fresh-machine blocks")
    for named in (stop_after, resume_after):
        if named is not None and named not in names:
            raise SystemExit(f"the README has no fresh-machine block {named}")
    print("the README's blocks, in order:", ", ".join(names), flush=True)

    root = os.path.join(work, "root")
    made = os.path.join(work, "made-through")
    keep = False
    if resume_after is not None:
        # The root --stop-after left, which ran the blocks through that one.
        if not os.path.exists(made) or open(made).read() != resume_after:
            raise SystemExit(f"{work} holds no root that ran the README through {resume_after}")
        steps = steps[names.index(resume_after) + 1:]
        return run_blocks(suite, root, steps, work, keep)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        if subprocess.run(["debootstrap", "--variant=minbase", suite, root, mirror]).returncode != 0:
            return 1
        # The tree as a user's checkout holds it: its files, no build trees.
        tree = os.path.join(root, "root", "loadinterposer")
        files = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                               check=True, capture_output=True).stdout.split(b"\0")
        for name in (f.decode() for f in files if f):
            if not os.path.lexists(os.path.join(source, name)):
                continue  # deleted in the work tree
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(tree, name), follow_symlinks=False)
        with open(os.path.join(root, "etc", "apt", "apt.conf.d", "90assume-yes"), "w") as f:
            f.write('APT::Get::Assume-Yes "true";\n')
        if stop_after is not None:
            steps = steps[:names.index(stop_after) + 1]
        status = run_blocks(suite, root, steps, work, True)
        if status == 0 and stop_after is not None:
            with open(made, "w") as f:
                f.write(stop_after)
            keep = True
        return status
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def run_blocks(suite, root, steps, work, keep):
    """Runs the blocks in the root, each as its own shell with -e; the first
    that fails ends the run, naming it. WORK is removed after, unless kept."""
    try:
        script_dir = os.path.join(root, "fresh-machine")
        shutil.rmtree(script_dir, ignore_errors=True)
        os.makedirs(script_dir)
        for i, (name, text) in enumerate(steps):
            with open(os.path.join(script_dir, f"{i}-{name}.sh"), "w") as f:
                f.write(text)
        inner = "cd /root/loadinterposer\n"
        for i, (name, _) in enumerate(steps):
            inner += (f"echo '== fresh machine ({suite}): {name}'\n"
                      f"sh -e /fresh-machine/{i}-{name}.sh || "
                      f"{{ echo 'fresh machine ({suite}): the README block {name} failed'; exit 1; }}\n")
        # The root becomes the namespace's own root (pivot_root, as container
        # runtimes do), not a chroot: below a chroot, a process that makes a
        # mount namespace of its own sees its files by paths outside its root.
        mounts = (f"mount --bind {quoted(root)} {quoted(root)} && "
                  f"mount -t proc proc {quoted(root)}/proc && mount -t sysfs sysfs {quoted(root)}/sys && "
                  f"mount --rbind /dev {quoted(root)}/dev && mkdir {quoted(root)}/.host && cd {quoted(root)} && "
                  f"pivot_root . .host && /.host/usr/bin/umount -l /.host && rmdir /.host && "
                  f"exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "
                  f"HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/sh -c {quoted(inner)}")
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", mounts]).returncode
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
